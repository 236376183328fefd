// Every write road of the window through the real server and a proxy between them that loses the
// reply to the road's COMMIT (asked again; the server restarted meanwhile; the server away for a blip
// or past the asking), answers it with a gateway's page after the server committed, or answers one
// of the road's statements "busy": each road is told stored and stored once, or told not stored with
// nothing stored; never "failed" for a change the store holds. Reads through the same proxy are told
// as reads that failed.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "benchroom/core/bench_core.h"
#include "benchroom_data/benchroom_data.h"
#include "casestore/casestore.h"
#include "clinicdesk/core/desk_rules.h"
#include "clinicdesk/core/desk_store.h"
#include "database/queries.h"
#include "database/write_outcome.h"
#include "importer/importer.h"
#include "invoicing/publish.h"
#include "invoicing/saving.h"
#include "lossy_proxy/lossy_proxy.h"
#include "mailserver/mailserver.h"
#include "orderinbox/core/inbox_core.h"
#include "phrasebook/phrasebook.h"
#include "spendsheet/core/salary_core.h"
#include "stockroom/core/stock_core.h"
#include "store_env/store_env.h"

using namespace casestore_test;

namespace {
// This workstation's clock: seconds added to the time of day for the thread that sets them, as a
// computer whose clock runs ahead or behind reads it. The server's threads keep the true time, as
// the serving computer's own clock does.
thread_local long long g_clock_shift = 0;
}  // namespace

// The time of day every library of the process asks for, shifted by g_clock_shift.
extern "C" int clock_gettime(clockid_t clock, struct timespec* time) noexcept {
    using Real = int (*)(clockid_t, struct timespec*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
    const int rc = real(clock, time);
    if (rc == 0 && clock == CLOCK_REALTIME) time->tv_sec += g_clock_shift;
    return rc;
}

namespace {

using database::RemoteTiming;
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

// A road's own answer that it did not store, for writers that return their refusal.
class ToldNotStored : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

void told_if(bool failed, const std::string& why) {
    if (failed) throw ToldNotStored(why);
}

// A write whose outcome a later read of the store tells (`stored`), thrown as the roads throw it.
[[noreturn]] void pending(const std::string& what, std::function<bool()> stored) {
    throw database::PendingWrite<std::monostate>(what, [stored]() -> std::optional<std::monostate> {
        if (stored()) return std::monostate{};
        return std::nullopt;
    });
}

// A mark the editor's save road leaves once the invoice is stored, told as a write.
void told_mark(const invoicing::SaveOutcome& out, const invoicing::MarkOutcome& mark) {
    told_if(!out.stored(), out.store_error);
    if (mark.state == invoicing::MarkOutcome::State::unknown && mark.stored)
        pending("the mark is asked after", mark.stored);
    told_if(mark.state != invoicing::MarkOutcome::State::marked, "not marked: " + mark.error);
}

// The mail server of the save road that sends, and the laboratory's account on it.
mailserver::SmtpServer& smtp() {
    static auto* server = [] {
        static int argc = 1;
        static char name[] = "test_write_roads";
        static char* argv[] = {name, nullptr};
        if (!QGuiApplication::instance()) new QGuiApplication(argc, argv);  // the document's painter
        auto* s = new mailserver::SmtpServer(mailserver::SmtpMode::implicit_tls, "lab@quorvel.test", "pw");
        setenv("QUORVEL_CA_FILE", s->ca_file().c_str(), 1);
        return s;
    }();
    return *server;
}

database::LabProfile mail_profile() {
    database::LabProfile p;
    p.name = "Quorvel Lab";
    p.email = "lab@quorvel.test";
    p.password = "pw";
    p.smtp_server = "127.0.0.1";
    p.smtp_port = smtp().port();
    p.smtp_use_ssl = 1;
    return p;
}

// The editor's "save and send" of a new invoice for `patient`.
invoicing::SaveSnapshot mail_snapshot(const std::string& patient) {
    invoicing::SaveSnapshot snap;
    snap.kind = invoicing::SaveKind::mail;
    snap.record = small_invoice(patient);
    snap.record.doctor_email = "smith@smile.test";
    snap.language = "uk";
    printwork::InvoiceArgs& doc = snap.document;
    doc.clinic_info = {"Smile Dent", "Kyiv"};
    doc.doctor = "Dr. Smith";
    doc.doctor_email = "smith@smile.test";
    doc.patient = patient;
    doc.items = {{"Crown", "21", "1", "100.00", "100.00", ""}};
    doc.total_sum = "100.00";
    return snap;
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
    bool program_own = false;  // the program's own upkeep: never shown as a change being asked after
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
             if (out.store == invoicing::SaveOutcome::Store::unknown && out.find_stored)
                 throw database::PendingWrite<database::SavedInvoice>(out.store_error, out.find_stored);
             told_if(!out.stored(), out.store_error);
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
        {"sent mark (history)", "UPDATE invoices SET is_sent", invoice,
         [](const Stores& s) {
             std::function<bool()> unknown;
             if (casestore::mark_as_sent(s.history(), first_invoice_id(s), &unknown)) return;
             if (!unknown) throw ToldNotStored("not marked");
             pending("the mark is asked after", unknown);
         },
         false, "SELECT is_sent FROM invoices", 1},
        {"sent mark (the editor's save and send)", "UPDATE invoices SET is_sent",
         [](const Stores&) {
             // The document's fonts and pictures.
             setenv("QUORVEL_BUNDLE_DIR", QUORVEL_ASSETS_DIR, 1);
             config::reload();
         },
         [](const Stores& s) {
             const invoicing::SaveOutcome out =
                 invoicing::save_and_publish(s, mail_snapshot("Sydorenko"), mail_profile());
             told_if(!out.mail || !out.mail->first, "not mailed");
             told_mark(out, out.sent_mark);
         },
         false, "SELECT COUNT(*) FROM invoices WHERE patient = 'Sydorenko' AND is_sent = 1", 1},
        {"invoice deleted", "DELETE FROM internal_numbers", invoice,
         [](const Stores& s) { casestore::delete_invoice_record(s.history(), first_invoice_id(s)); }, false,
         "SELECT COUNT(*) FROM invoices", 0},
        {"internal number", "INSERT INTO internal_numbers",
         [invoice](const Stores& s) {
             invoice(s);
             Sql(s.history_path).exec("DELETE FROM internal_numbers");  // an invoice of an older program
         },
         [](const Stores& s) {
             const std::string number =
                 casestore::read_internal_invoice_number(s.history(), first_invoice_id(s));
             told_if(number != "001", "numbered " + number);
         },
         false, "SELECT COUNT(*) FROM internal_numbers", 1},
        {"order processed", "UPDATE received_orders",
         [](const Stores& s) {
             Sql(s.history_path)
                 .exec("INSERT INTO received_orders (id, order_num, status) VALUES (7, 'O-7', 'New')");
         },
         [](const Stores& s) { invoicing::mark_order_processed(s.history(), 7, 3); }, false,
         "SELECT COUNT(*) FROM received_orders WHERE status = 'Processed' AND linked_invoice_id = 3", 1},
        {"order processed (the editor's save)", "UPDATE received_orders",
         [](const Stores& s) {
             Sql(s.history_path)
                 .exec("INSERT INTO received_orders (id, order_num, status) VALUES (7, 'O-7', 'New')");
         },
         [](const Stores& s) {
             invoicing::SaveSnapshot snap;
             snap.record = small_invoice("Koval");
             snap.order_id = 7;
             const invoicing::SaveOutcome out = invoicing::save_and_publish(s, snap, {});
             told_mark(out, out.order_mark);
         },
         false,
         "SELECT COUNT(*) FROM received_orders r JOIN invoices i ON i.id = r.linked_invoice_id "
         "WHERE r.status = 'Processed' AND i.patient = 'Koval'",
         1},
        {"history set-up", "SAVEPOINT init_casestore",
         [invoice](const Stores& s) {
             invoice(s);
             Sql(s.history_path).exec("DELETE FROM internal_numbers");  // an invoice of an older program
         },
         [](const Stores& s) { casestore::init_casestore(s.history(), true); }, false,
         "SELECT COUNT(*) FROM internal_numbers", 1, true},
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
             told_if(benchroom::save_template(s, "Crown", {}, {{"Ann", "Model", 1, true}}).has_value(),
                     "the template was refused");
         },
         true,
         "SELECT COUNT(*) FROM Tech_Templates WHERE service_name = 'Crown'",
         1},
        {"technician prices",
         "INSERT INTO Tech_Processes",
         {},
         [](const Stores& s) {
             told_if(!benchroom::save_prices(s, "Ann", {}, {{"Model", "150"}}).written,
                     "the prices were refused");
         },
         true,
         "SELECT COUNT(*) FROM Tech_Processes WHERE technician = 'Ann'",
         1},
        {"technician added",
         "UPDATE My_Info SET",
         {},
         [](const Stores& s) {
             const std::string refused = benchroom::add_technician(s, "Bob").refused;
             told_if(!refused.empty(), refused);
         },
         true,
         "SELECT technicians FROM My_Info",
         "Bob"},
        {"profile tile",
         "UPDATE My_Info SET",
         {},
         [](const Stores& s) {
             const clinicdesk::ProfileValues read = clinicdesk::read_profile(s, {});
             told_if(!clinicdesk::save_profile_changes(s, read, {{0, "Smile Lab"}}).written,
                     "the profile was refused");
         },
         true,
         "SELECT \"My Name\" FROM My_Info",
         "Smile Lab"},
        {"clinic grid", "INSERT INTO \\\"Smile\\\"",
         [](const Stores& s) { clinicdesk::create_clinic(s, "Smile"); },
         [](const Stores& s) {
             const clinicdesk::ClinicGrid read =
                 clinicdesk::grid_rows(clinicdesk::read_clinic_table(s, "Smile"));
             told_if(clinicdesk::save_clinic_rows(s, "Smile", read,
                                                  {{1, "Crown", 100.0, "Main st.", "Dr. Smith", ""}}, {})
                         .has_value(),
                     "the rows were refused");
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
        {"workbook import", "CREATE TABLE \\\"Smile\\\"",
         [](const Stores& s) {
             // The workbook holds one row of the clinic; the store gets a second after the export,
             // which an import stored takes away again.
             clinicdesk::create_clinic(s, "Smile");
             Sql(s.main_path)
                 .exec(
                     "INSERT INTO \"Smile\" (\"id\", \"Work\", \"Unit Price (USD)\") VALUES (0, 'Crown', "
                     "100)");
             const auto [exported, why] = importer::export_to_excel(s.main());
             ASSERT_TRUE(exported) << why;
             Sql(s.main_path)
                 .exec(
                     "INSERT INTO \"Smile\" (\"id\", \"Work\", \"Unit Price (USD)\") VALUES (1, 'Inlay', "
                     "50)");
         },
         [](const Stores& s) {
             const auto [imported, message] = importer::migrate_all_sheets(s.main());
             told_if(!imported, message);
         },
         true, "SELECT COUNT(*) FROM \"Smile\"", 1},
    };
}

// How the road's write is disturbed on its way.
enum class Loss {
    answered,      // the COMMIT's reply lost, the server asked again answers
    forgotten,     // the COMMIT's reply lost, asked again the server no longer knows the session (404)
    blip,          // the COMMIT's reply lost and the server away a moment, within the asking
    away,          // the COMMIT's reply lost and the server away past the asking; asked once it is back
    gateway_page,  // the COMMIT ran, and a gateway answered with its 504 page
    busy,          // a statement of the road answered "busy" by the server on every try: nothing ran
    restarted,     // the server restarted before the COMMIT arrived (nothing stored); asked again, 404
};

const char* loss_name(Loss loss) {
    switch (loss) {
        case Loss::answered:
            return "AskedAgain";
        case Loss::forgotten:
            return "ServerRestarted";
        case Loss::blip:
            return "ServerAwayAMoment";
        case Loss::away:
            return "ServerAwayPastTheAsking";
        case Loss::gateway_page:
            return "GatewayPageAfterCommit";
        case Loss::busy:
            return "StatementBusy";
        case Loss::restarted:
            return "RestartedBeforeTheCommit";
    }
    return "";
}

// The waits of the protocol, shortened where the behaviour is the same: the asking lasts `ask_for`
// (20 s in the program), the server is away `away` (2 s and 30 s in the program's terms).
struct Waits {
    double ask_for;
    double away;
};

Waits waits_of(Loss loss) {
    if (loss == Loss::blip) return {3.0, 0.6};
    if (loss == Loss::away) return {0.4, 1.5};
    return {3.0, 0.0};
}

// The proxy for one road under `loss`, set up before the write.
std::unique_ptr<LossyProxy> proxy_for(Loss loss, const std::string& armed_by) {
    if (loss == Loss::busy) {
        auto proxy = std::make_unique<LossyProxy>(shared_server_port(), armed_by);
        proxy->answer_instead(503, R"({"detail": "busy"})", false);
        proxy->lose_for(600.0);
        return proxy;
    }
    auto proxy = std::make_unique<LossyProxy>(shared_server_port(), "/api/session/commit", armed_by);
    proxy->forget_lost_session(loss == Loss::forgotten || loss == Loss::restarted);
    proxy->roll_back_lost(loss == Loss::restarted);
    proxy->go_away_on_loss(loss == Loss::blip || loss == Loss::away);
    if (loss == Loss::gateway_page)
        proxy->answer_instead(504, "<html><body><h1>504 Gateway Time-out</h1></body></html>", true);
    return proxy;
}

// Brings the proxy back `seconds` after its loss, from a thread of its own.
class ComesBack {
  public:
    ComesBack(LossyProxy& proxy, double seconds)
        : thread_([&proxy, seconds] {
              while (!proxy.lost()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
              std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
              proxy.set_away(false);
          }) {}
    ~ComesBack() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::thread thread_;
};

// The store's answer to a write left pending: asked until it can be read.
bool stored_when_answered(const std::function<bool()>& probe) {
    for (int i = 0;; ++i) {
        try {
            return probe();
        } catch (const std::exception& e) {
            if (i == 100) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

void make_client_stores(const StoreEnv& env) {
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
}

// The words of an outcome that may be stored, in either language.
bool tells_maybe_stored(const std::string& text) {
    for (const char* lang : {"uk", "en"})
        if (text.find(phrasebook::get_t("store_commit_unknown", lang)) != std::string::npos) return true;
    return false;
}

class WriteRoads : public ::testing::TestWithParam<Loss> {
  protected:
    void SetUp() override {
        RemoteTiming timing;
        timing.delay = 0.05;
        timing.commit_ask_for = waits_of(GetParam()).ask_for;
        timing.commit_ask_first_pause = 0.05;
        timing.commit_ask_longest_pause = 0.25;
        database::set_remote_timing(timing);
    }
    void TearDown() override { database::set_remote_timing(RemoteTiming{}); }
};

TEST_P(WriteRoads, EachRoadIsToldAsStoredOrNotAndStoredOnce) {
    const Loss loss = GetParam();
    // A statement answered "busy" ran nothing, and a server restarted before the COMMIT stored nothing.
    const bool stores = loss != Loss::busy && loss != Loss::restarted;
    for (const Road& road : roads()) {
        SCOPED_TRACE(road.name);
        StoreEnv env{Mode::client};
        const Stores direct = env.stores();
        make_client_stores(env);
        if (road.seed) road.seed(direct);
        Sql db(road.main_store ? env.main_path() : env.history_path());
        const database::Value before = db.value(road.check);

        std::unique_ptr<LossyProxy> proxy = proxy_for(loss, road.armed_by);
        const Stores via =
            Stores::client_of(env.main_path(), env.history_path(), proxy->url(), config::DEFAULT_API_TOKEN);
        std::optional<ComesBack> back;
        if (loss == Loss::blip || loss == Loss::away) back.emplace(*proxy, waits_of(loss).away);
        std::atomic<int> asking_told{0};
        database::set_commit_asking_listener([&](const database::CommitAsking&) { ++asking_told; });
        std::optional<bool> told_stored;
        std::function<bool()> pending;
        try {
            road.write(via);
            told_stored = true;
        } catch (const database::PendingWriteBase& unknown) {
            pending = unknown.stored_probe();
        } catch (const ToldNotStored& refused) {
            EXPECT_FALSE(tells_maybe_stored(refused.what())) << "two contrary sentences: " << refused.what();
            told_stored = false;
        } catch (const std::exception& e) {
            EXPECT_NE(database::failure_kind(e), database::FailureKind::unknown)
                << "told \"may have been stored\": " << e.what();
            told_stored = false;
        }
        if (back) back->join();
        database::set_commit_asking_listener({});
        if (road.program_own)
            EXPECT_EQ(asking_told.load(), 0)
                << "the program's own upkeep shown as a change being asked after";
        if (pending) {
            EXPECT_EQ(loss, Loss::away) << "left pending with the server there";
            told_stored = stored_when_answered(pending);
        }
        EXPECT_TRUE(proxy->lost()) << "the proxy disturbed nothing";
        ASSERT_TRUE(told_stored.has_value());
        // A road may send a write that was not stored once more itself (the new invoice does): then it
        // is told stored, and stored once.
        if (loss != Loss::restarted) {
            EXPECT_EQ(*told_stored, stores) << (stores ? "told not stored" : "told stored");
        }
        EXPECT_EQ(db.value(road.check), *told_stored ? road.expected : before);
    }
}

// A read through the same proxy: the reply to its end (or, for "busy", to its statement) is lost or
// replaced. It is told as a read that failed (or as the server busy), never as a change that was or
// may have been stored, and its end is never asked after.
TEST_P(WriteRoads, ReadsAreToldAsReadsThatFailed) {
    const Loss loss = GetParam();
    struct Read {
        const char* name;
        std::function<void(const Stores&)> read;
    };
    const Read reads[] = {
        {"orders list",
         [](const Stores& s) {
             orderinbox::load_order_page(s, {true, 2025, 3}, "", 1);
         }},
        {"stock", [](const Stores& s) { stockroom::load_materials(s); }},
        {"outlays", [](const Stores& s) { casestore::get_outlays(s.history(), std::nullopt, std::nullopt); }},
        {"clinics", [](const Stores& s) { database::read_all_clinics(s.main()); }},
    };
    StoreEnv env{Mode::client};
    make_client_stores(env);
    stockroom::load_materials(env.stores());  // the stock's tables made
    orderinbox::load_order_page(env.stores(), {true, 2025, 3}, "", 1);
    for (const Read& read : reads) {
        SCOPED_TRACE(read.name);
        std::unique_ptr<LossyProxy> proxy = proxy_for(loss, loss == Loss::busy ? "SELECT" : "");
        const Stores via =
            Stores::client_of(env.main_path(), env.history_path(), proxy->url(), config::DEFAULT_API_TOKEN);
        std::optional<ComesBack> back;
        if (loss == Loss::blip || loss == Loss::away) back.emplace(*proxy, waits_of(loss).away);
        try {
            read.read(via);
            ADD_FAILURE() << "the read must fail";
        } catch (const std::exception& e) {
            const auto expected =
                loss == Loss::busy ? database::FailureKind::busy : database::FailureKind::read_failed;
            EXPECT_EQ(database::failure_kind(e), expected) << e.what();
            for (const char* lang : {"uk", "en"}) {
                const std::string told = database::failure_reason(e, lang);
                EXPECT_FALSE(tells_maybe_stored(told)) << told;
                EXPECT_NE(told, phrasebook::get_t("store_reply_lost", lang));
                EXPECT_NE(told, phrasebook::get_t("store_session_gone", lang));
            }
        }
        EXPECT_TRUE(proxy->lost());
        if (loss != Loss::busy) {
            EXPECT_EQ(proxy->matching_requests(), 1) << "a read's end was asked after";
        }
    }
}

// Identical outlays entered on two workstations while the first one's outcome is unknown end as two
// rows, each told right: the first write is recognised by a mark of its own, never by the values the
// other workstation stored too.
TEST(TwoWorkstations, IdenticalRowsEnteredWhileAnOutcomeIsUnknownEndAsTwoRowsEachToldRight) {
    struct Case {
        const char* what;
        bool first_stored;  // else the server restarted before the first's COMMIT arrived
    };
    RemoteTiming timing;
    timing.delay = 0.05;
    timing.commit_ask_for = 0.3;
    timing.commit_ask_first_pause = 0.05;
    timing.commit_ask_longest_pause = 0.1;
    for (const Case c : {Case{"the first stored", true}, Case{"the first lost to a restart", false}}) {
        SCOPED_TRACE(c.what);
        database::set_remote_timing(timing);
        StoreEnv env{Mode::client};
        make_client_stores(env);
        const Stores second = env.stores();
        LossyProxy proxy(shared_server_port(), "/api/session/commit", "INSERT INTO outlays");
        proxy.go_away_on_loss(true);
        proxy.roll_back_lost(!c.first_stored);
        const Stores first =
            Stores::client_of(env.main_path(), env.history_path(), proxy.url(), config::DEFAULT_API_TOKEN);
        const formats::DateTime day{2025, 3, 1};
        std::function<std::optional<long long>()> find;
        try {
            casestore::add_outlay(first.history(), day, "Gypsum", 120.5);
            ADD_FAILURE() << "the first outlay's outcome must stay unknown while the server is away";
        } catch (const database::PendingWrite<long long>& unknown) {
            find = unknown.finder();
        }
        ASSERT_TRUE(find);
        // Meanwhile the second workstation stores the same outlay.
        const long long second_id = casestore::add_outlay(second.history(), day, "Gypsum", 120.5);
        proxy.set_away(false);
        std::optional<long long> first_id = find();
        if (c.first_stored) {
            ASSERT_TRUE(first_id) << "the first is stored, but told not stored";
        } else {
            EXPECT_FALSE(first_id) << "the first is told stored with the second's row " << *first_id;
            // Told not stored, the first workstation stores it again.
            first_id = casestore::add_outlay(first.history(), day, "Gypsum", 120.5);
        }
        EXPECT_NE(*first_id, second_id);
        Sql db(env.history_path());
        EXPECT_EQ(db.value("SELECT COUNT(*) FROM outlays WHERE purpose = 'Gypsum' AND amount = 120.5"), 2);
        EXPECT_EQ(db.value("SELECT COUNT(*) FROM outlays WHERE id IN (" + std::to_string(*first_id) + ", " +
                           std::to_string(second_id) + ")"),
                  2);
    }
    database::set_remote_timing(RemoteTiming{});
}

// Workstations whose clocks disagree with the serving computer's: a write whose outcome is unknown
// while another workstation makes its first write of the day is told stored once the server answers,
// and is stored once. One that runs 8 days ahead writes after this one's unknown outcome; this one
// runs 3 years behind while its outcome is unknown and a workstation on time writes after it.
TEST(ShiftedClocks, AMarkAgedByTheStoresTimeOutlastsEveryWorkstationsClock) {
    constexpr long long kDay = 24 * 3600;
    struct Case {
        const char* what;
        long long unknown_shift;  // the clock of the workstation whose outcome is unknown
        long long other_shift;    // the clock of the one that writes meanwhile
    };
    const Case cases[] = {
        {"another workstation 8 days ahead", 0, 8 * kDay},
        {"this workstation 3 years behind", -3 * 365 * kDay, 0},
    };
    RemoteTiming timing;
    timing.delay = 0.05;
    timing.commit_ask_for = 0.3;
    timing.commit_ask_first_pause = 0.05;
    timing.commit_ask_longest_pause = 0.1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        database::set_remote_timing(timing);
        StoreEnv env{Mode::client};
        make_client_stores(env);
        LossyProxy proxy(shared_server_port(), "/api/session/commit", "INSERT INTO outlays");
        proxy.go_away_on_loss(true);
        const Stores first =
            Stores::client_of(env.main_path(), env.history_path(), proxy.url(), config::DEFAULT_API_TOKEN);
        // The other workstation is another program: its first write to the store is still to come.
        const fs::path elsewhere = make_temp_dir();
        const Stores other = Stores::client_of((elsewhere / "Virure_zaz.db").string(),
                                               (elsewhere / "Invoices_history.db").string(),
                                               env.stores().server->url(), config::DEFAULT_API_TOKEN);
        const formats::DateTime day{2025, 3, 1};
        std::function<std::optional<long long>()> find;
        g_clock_shift = c.unknown_shift;
        try {
            casestore::add_outlay(first.history(), day, "Gypsum", 120.5);
            ADD_FAILURE() << "the outcome must stay unknown while the server is away";
        } catch (const database::PendingWrite<long long>& unknown) {
            find = unknown.finder();
        }
        g_clock_shift = c.other_shift;
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                          .count() /
                      kDay,
                  (std::time(nullptr) + c.other_shift) / kDay)
            << "this thread's clock is not shifted";
        casestore::add_outlay(other.history(), day, "Wax", 30.0);
        g_clock_shift = 0;
        proxy.set_away(false);
        ASSERT_TRUE(find);
        EXPECT_TRUE(find()) << "stored, but told not stored: its mark was taken for an old one";
        Sql db(env.history_path());
        EXPECT_EQ(db.value("SELECT COUNT(*) FROM outlays WHERE purpose = 'Gypsum'"), 1);
        std::error_code ec;
        fs::remove_all(elsewhere, ec);
    }
    database::set_remote_timing(RemoteTiming{});
}

// The first reply of a block lost on its way back: the begin's, or its first statement's (a SELECT
// in the outlay's save). A read is told as a read that failed, a save as a change that was not
// stored; never one in the other's words.
TEST(FirstReplyLost, EachBlockIsToldInItsOwnWords) {
    struct Case {
        const char* what;
        const char* lose;
        bool save;
    };
    const Case cases[] = {
        {"a read's begin", "/api/session/begin", false},
        {"a save's begin", "/api/session/begin", true},
        {"a read's first statement", "AS amount FROM outlays WHERE 1=1", false},
        {"a save's first statement", "SELECT COALESCE(MAX(id), 0) FROM outlays", true},
    };
    RemoteTiming timing;
    timing.delay = 0.05;
    database::set_remote_timing(timing);
    StoreEnv env{Mode::client};
    make_client_stores(env);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A begin is sent again under its own name; each of its tries loses its reply.
        LossyProxy proxy(shared_server_port(), c.lose);
        proxy.lose_for(600.0);
        const Stores via =
            Stores::client_of(env.main_path(), env.history_path(), proxy.url(), config::DEFAULT_API_TOKEN);
        try {
            if (c.save)
                casestore::add_outlay(via.history(), {2025, 3, 1}, "Gypsum", 120.5);
            else
                casestore::get_outlays(via.history(), std::nullopt, std::nullopt);
            ADD_FAILURE() << "the block must fail";
        } catch (const std::exception& e) {
            EXPECT_TRUE(proxy.lost());
            const auto expected =
                c.save ? database::FailureKind::reply_lost : database::FailureKind::read_failed;
            EXPECT_EQ(database::failure_kind(e), expected) << e.what();
        }
    }
    EXPECT_EQ(Sql(env.history_path()).count("outlays"), 0);
    database::set_remote_timing(RemoteTiming{});
}

INSTANTIATE_TEST_SUITE_P(Losses, WriteRoads,
                         ::testing::Values(Loss::answered, Loss::forgotten, Loss::blip, Loss::away,
                                           Loss::gateway_page, Loss::busy, Loss::restarted),
                         [](const auto& info) { return std::string(loss_name(info.param)); });

}  // namespace
