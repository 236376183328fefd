// Every write road of the window through the real server and a proxy that loses the reply to the
// road's COMMIT: asked again, the server answers as the commit ended (told saved, stored once); and
// when the server no longer knows the session (as after a restart) the road reads the store and is
// told saved, stored once, never "failed" for a change the store holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "benchroom/core/bench_core.h"
#include "benchroom_data/benchroom_data.h"
#include "casestore/casestore.h"
#include "clinicdesk/core/desk_rules.h"
#include "clinicdesk/core/desk_store.h"
#include "database/queries.h"
#include "invoicing/publish.h"
#include "invoicing/saving.h"
#include "lossy_proxy/lossy_proxy.h"
#include "orderinbox/core/inbox_core.h"
#include "spendsheet/core/salary_core.h"
#include "stockroom/core/stock_core.h"
#include "store_env/store_env.h"

using namespace casestore_test;

namespace {

using database::Stores;
using testing_proxy::LossyProxy;

database::NewInvoice small_invoice(const std::string& patient) {
    database::NewInvoice inv;
    inv.clinic_info = {{"name", "Smile Dent"}};
    inv.doctor = "Dr. Smith";
    inv.patient = patient;
    inv.total = 100.0;
    inv.currency = "₴";
    inv.items = formats::json::parse(
        R"([{"name": "Crown", "teeth": "21", "qty": 1, "price": 100, "total": 100},
            {"name": "Inlay", "teeth": "36", "qty": 1, "price": 0, "total": 0}])");
    return inv;
}

// One write road: what it needs stored first (made directly), its write (through the proxy), a
// statement of its write block (the commit after it loses its reply), and what the store holds
// once the write is stored once.
struct Road {
    const char* name;
    const char* armed_by;
    std::function<void(const Stores&)> seed;
    std::function<void(const Stores&)> write;
    bool main_store;  // the check reads the main store, else the history store
    const char* check;
    database::Value expected;
};

long long first_invoice_id(const Stores& stores) {
    return casestore::find_invoice_by_number(
               stores.history(), Sql(stores.history_path).value("SELECT invoice_num FROM invoices").as_text())
        ->id;
}

std::vector<Road> roads() {
    const auto invoice = [](const Stores& s) {
        ASSERT_TRUE(database::save_to_history(s.history(), small_invoice("Ivanenko")));
    };
    const auto salary_plan = [](const Stores& s) {
        const spendsheet::SalaryQuery query{.tech = "Ann", .condition = "delivered"};
        const spendsheet::SalaryResult result =
            spendsheet::compute_salary(spendsheet::read_salary_inputs(s, "Ann", {}), query);
        return std::pair{spendsheet::posting_plan(result, "Ann", {}, "delivered"), result.salary};
    };
    return {
        {"outlay added",
         "INSERT INTO outlays",
         {},
         [](const Stores& s) {
             casestore::add_outlay(s.history(), {2025, 3, 1}, "Gypsum", 120.5);
         },
         false,
         "SELECT COUNT(*) FROM outlays WHERE purpose = 'Gypsum' AND amount = 120.5",
         1},
        {"outlay deleted", "DELETE FROM outlays",
         [](const Stores& s) {
             casestore::add_outlay(s.history(), {2025, 3, 1}, "Gypsum", 120.5);
         },
         [](const Stores& s) {
             casestore::delete_outlay_record(s.history(),
                                             Sql(s.history_path).value("SELECT id FROM outlays").as_int());
         },
         false, "SELECT COUNT(*) FROM outlays", 0},
        {"salary posted", "UPDATE technician_jobs SET is_paid_to_tech = 1",
         [](const Stores& s) {
             Sql db(s.history_path);
             db.exec(
                 "INSERT INTO invoices (id, invoice_num, date, total, paid, is_delivered, technician) VALUES "
                 "(1, 'A-1', '2025-03-01 10:00', 500, 0, 1, '')");
             db.exec(
                 "INSERT INTO technician_jobs (invoice_id, tech_name, process, qty, price, is_paid_to_tech) "
                 "VALUES (1, 'Ann', 'Model', 2, 150, 0)");
         },
         [salary_plan](const Stores& s) {
             auto [plan, amount] = salary_plan(s);
             spendsheet::post_salary(s, plan, "Salary: Ann", amount, {2025, 3, 31});
         },
         false,
         "SELECT COUNT(*) FROM outlays o JOIN technician_jobs j ON j.outlay_id = o.id "
         "WHERE o.amount = 300 AND j.is_paid_to_tech = 1",
         1},
        {"stock +1", "UPDATE inventory SET balance",
         [](const Stores& s) {
             stockroom::save_materials(s, {{"Gloves", "pcs", 10.0}}, {}, "2025-01-01 00:00:00");
         },
         [](const Stores& s) {
             stockroom::change_balance(s, stockroom::load_materials(s).at(0).id, 1.0, 1,
                                       "2025-01-02 10:00:00");
         },
         false, "SELECT balance FROM inventory", 11.0},
        {"new material",
         "INSERT INTO inventory (",
         {},
         [](const Stores& s) {
             stockroom::save_materials(s, {{"Wax", "g", 0.0}}, {}, "2025-01-01 00:00:00");
         },
         false,
         "SELECT COUNT(*) FROM inventory WHERE name = 'Wax'",
         1},
        {"material deleted", "DELETE FROM inventory",
         [](const Stores& s) {
             stockroom::save_materials(s, {{"Wax", "g", 0.0}}, {}, "2025-01-01 00:00:00");
         },
         [](const Stores& s) { stockroom::delete_material(s, stockroom::load_materials(s).at(0).id); }, false,
         "SELECT COUNT(*) FROM inventory", 0},
        {"new invoice",
         "INSERT INTO invoice_items",
         {},
         [](const Stores& s) {
             invoicing::SaveSnapshot snap;
             snap.record = small_invoice("Petrenko");
             snap.language = "uk";
             const invoicing::SaveOutcome out = invoicing::save_and_publish(s, snap, {});
             EXPECT_TRUE(out.stored()) << out.store_error;
         },
         false,
         "SELECT COUNT(*) FROM invoices WHERE patient = 'Petrenko'",
         1},
        {"invoice edited", "UPDATE invoices SET clinic", invoice,
         [](const Stores& s) {
             const auto row = casestore::find_invoice_by_number(
                 s.history(), Sql(s.history_path).value("SELECT invoice_num FROM invoices").as_text());
             invoicing::store_invoice(s.history(),
                                      invoicing::EditedInvoice{row->id, row->invoice_num, row->date},
                                      small_invoice("Changed"));
         },
         false,
         "SELECT COUNT(*) FROM invoices i WHERE patient = 'Changed' AND (SELECT COUNT(*) FROM invoice_items "
         "WHERE invoice_id = i.id) = 2",
         1},
        {"paid mark", "UPDATE invoices SET paid", invoice,
         [](const Stores& s) {
             casestore::record_payment(s.history(), first_invoice_id(s), 100.0,
                                       casestore::PaymentState{0, 0.0});
         },
         false, "SELECT paid FROM invoices", 1},
        {"delivery mark", "UPDATE invoices SET is_delivered", invoice,
         [](const Stores& s) { casestore::mark_delivery(s.history(), first_invoice_id(s), 0, 1); }, false,
         "SELECT is_delivered FROM invoices", 1},
        {"sent mark", "UPDATE invoices SET is_sent", invoice,
         [](const Stores& s) { EXPECT_TRUE(casestore::mark_as_sent(s.history(), first_invoice_id(s))); },
         false, "SELECT is_sent FROM invoices", 1},
        {"invoice deleted", "DELETE FROM internal_numbers", invoice,
         [](const Stores& s) { casestore::delete_invoice_record(s.history(), first_invoice_id(s)); }, false,
         "SELECT COUNT(*) FROM invoices", 0},
        {"internal number", "INSERT INTO internal_numbers",
         [invoice](const Stores& s) {
             invoice(s);
             Sql(s.history_path).exec("DELETE FROM internal_numbers");  // an invoice of an older program
         },
         [](const Stores& s) {
             EXPECT_EQ(casestore::read_internal_invoice_number(s.history(), first_invoice_id(s)), "001");
         },
         false, "SELECT COUNT(*) FROM internal_numbers", 1},
        {"order processed", "UPDATE received_orders",
         [](const Stores& s) {
             Sql(s.history_path)
                 .exec("INSERT INTO received_orders (id, order_num, status) VALUES (7, 'O-7', 'New')");
         },
         [](const Stores& s) { invoicing::mark_order_processed(s.history(), 7, 3); }, false,
         "SELECT COUNT(*) FROM received_orders WHERE status = 'Processed' AND linked_invoice_id = 3", 1},
        {"order deleted", "DELETE FROM received_orders",
         [](const Stores& s) {
             Sql(s.history_path)
                 .exec("INSERT INTO received_orders (id, order_num, status) VALUES (7, 'O-7', 'New')");
         },
         [](const Stores& s) { orderinbox::delete_order_row(s, 7); }, false,
         "SELECT COUNT(*) FROM received_orders", 0},
        {"template",
         "INSERT INTO Tech_Templates",
         {},
         [](const Stores& s) {
             EXPECT_FALSE(benchroom::save_template(s, "Crown", {}, {{"Ann", "Model", 1, true}}).has_value());
         },
         true,
         "SELECT COUNT(*) FROM Tech_Templates WHERE service_name = 'Crown'",
         1},
        {"technician prices",
         "INSERT INTO Tech_Processes",
         {},
         [](const Stores& s) {
             EXPECT_TRUE(benchroom::save_prices(s, "Ann", {}, {{"Model", "150"}}).written);
         },
         true,
         "SELECT COUNT(*) FROM Tech_Processes WHERE technician = 'Ann'",
         1},
        {"technician added",
         "UPDATE My_Info SET",
         {},
         [](const Stores& s) { EXPECT_EQ(benchroom::add_technician(s, "Bob").refused, ""); },
         true,
         "SELECT technicians FROM My_Info",
         "Bob"},
        {"profile tile",
         "UPDATE My_Info SET",
         {},
         [](const Stores& s) {
             const clinicdesk::ProfileValues read = clinicdesk::read_profile(s, {});
             EXPECT_TRUE(clinicdesk::save_profile_changes(s, read, {{0, "Smile Lab"}}).written);
         },
         true,
         "SELECT \"My Name\" FROM My_Info",
         "Smile Lab"},
        {"clinic grid", "INSERT INTO \\\"Smile\\\"",
         [](const Stores& s) { clinicdesk::create_clinic(s, "Smile"); },
         [](const Stores& s) {
             const clinicdesk::ClinicGrid read =
                 clinicdesk::grid_rows(clinicdesk::read_clinic_table(s, "Smile"));
             EXPECT_FALSE(clinicdesk::save_clinic_rows(s, "Smile", read,
                                                       {{1, "Crown", 100.0, "Main st.", "Dr. Smith", ""}}, {})
                              .has_value());
         },
         true, "SELECT COUNT(*) FROM \"Smile\"", 1},
        {"clinic added",
         "CREATE TABLE IF NOT EXISTS \\\"Smile\\\"",
         {},
         [](const Stores& s) { clinicdesk::create_clinic(s, "Smile"); },
         true,
         "SELECT COUNT(*) FROM sqlite_master WHERE name = 'Smile'",
         1},
        {"app settings",
         "UPDATE My_Info SET currency",
         {},
         [](const Stores& s) { database::save_app_settings(s.main(), "$", "en", "ISO"); },
         true,
         "SELECT currency FROM My_Info",
         "$"},
    };
}

enum class Loss { answered, forgotten };

class WriteRoads : public ::testing::TestWithParam<Loss> {};

TEST_P(WriteRoads, ALostCommitReplyIsToldSavedAndStoredOnce) {
    for (const Road& road : roads()) {
        SCOPED_TRACE(road.name);
        StoreEnv env{Mode::client};
        const Stores direct = env.stores();
        casestore::init_casestore(direct.history(), true);
        {
            // The layout the invoice writers complete on their first save of a store: this process
            // may have checked a store at this path before, in an earlier case.
            Sql history(env.history_path());
            const auto columns = history.columns("invoice_items");
            if (std::find(columns.begin(), columns.end(), "tech_data") == columns.end())
                history.exec("ALTER TABLE invoice_items ADD COLUMN tech_data TEXT");
        }
        database::reset_my_info_schema_check();
        database::get_my_info(direct.main());
        database::save_app_settings(direct.main(), "₴", "uk", "ISO");
        benchroom_data::init_laboratory_db(direct.main(), true);
        if (road.seed) road.seed(direct);

        LossyProxy proxy(shared_server_port(), "/api/session/commit", road.armed_by);
        proxy.forget_lost_session(GetParam() == Loss::forgotten);
        const Stores via =
            Stores::client_of(env.main_path(), env.history_path(), proxy.url(), config::DEFAULT_API_TOKEN);
        try {
            road.write(via);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "told failed: " << e.what();
        }
        EXPECT_TRUE(proxy.lost()) << "the write's commit lost no reply";
        Sql db(road.main_store ? env.main_path() : env.history_path());
        EXPECT_EQ(db.value(road.check), road.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Losses, WriteRoads, ::testing::Values(Loss::answered, Loss::forgotten),
                         [](const auto& info) {
                             return std::string(info.param == Loss::answered ? "AskedAgain"
                                                                             : "ServerRestarted");
                         });

}  // namespace
