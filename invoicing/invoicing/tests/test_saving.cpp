// The save actions' store work on a real history store, in local and in client mode.
#include <gtest/gtest.h>

#include <functional>

#include "casestore/casestore.h"
#include "invoicing/loading.h"
#include "invoicing/saving.h"
#include "store_env/store_env.h"

using namespace casestore_test;
using database::Value;
using invoicing::json;

namespace {

// Runs each test once for each mode that modes() returns. The tests write starting rows through a
// plain SQL connection, call the save action, then read the tables back, so what they check is
// what really reached the store.
class Saving : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override { casestore::init_casestore(database::Stores::from_config().history(), true); }

    // A stored invoice (id 5) with two jobs of Ivan/Model (the first paid by outlay 7) and one of
    // Olha/Glaze (paid without outlay).
    void seed(int paid, double paid_amount) {
        // Call this once per store: a second call would add an existing column and insert id 5
        // again. A store made by init_casestore has no tech_data column on invoice_items, so it is
        // added here.
        Sql db(env.history_path());
        db.exec("ALTER TABLE invoice_items ADD COLUMN tech_data TEXT");
        // The insert goes through rows() because paid and paid_amount are bound to the two
        // question marks.
        db.rows(
            "INSERT INTO invoices (id, invoice_num, date, clinic, total, paid, paid_amount, is_sent, "
            "is_delivered) VALUES (5, '250101120000', '2025-01-01 12:00', 'Smile', 100, ?, ?, 1, 1)",
            {paid, paid_amount});
        db.exec("INSERT INTO internal_numbers VALUES (5, 42)");
        db.exec(
            "INSERT INTO invoice_items (invoice_id, work_type, tooth_numbers, quantity, price, total_item) "
            "VALUES (5, 'Old', '11', 1, 100, 100)");
        // The three jobs cover the three kinds of mark a rewrite has to carry over: paid with an
        // outlay, unpaid, and paid with a null outlay. The first two share technician and process,
        // so that pair alone can't tell them apart.
        db.exec(
            "INSERT INTO technician_jobs (invoice_id, tech_name, process, qty, price, is_paid_to_tech, "
            "outlay_id) VALUES (5, 'Ivan', 'Model', 1, 10, 1, 7), (5, 'Ivan', 'Model', 1, 10, 0, NULL), "
            "(5, 'Olha', 'Glaze', 1, 5, 1, NULL)");
    }

    // Builds the new content for a save. The items add up to 60 whatever total is passed, so the
    // caller sets the discount through total: 40 means a discount of 20, 80 a surcharge of 20. The
    // spaces in the doctor's name are there to be tidied by the save.
    static database::NewInvoice invoice(double total) {
        database::NewInvoice inv;
        inv.clinic_info = {{"name", "Smile"}, {"address", "Main st"}};
        inv.doctor = "  Dr   Oleh ";
        inv.patient = "Ann";
        inv.total = total;
        // The second item's total is a text with a decimal comma. It has to be read as 10 for the
        // discounts expected below, which start from a sum of 60.
        inv.items = json::parse(R"([{"name": "Crown", "teeth": "11", "qty": 1, "price": 50.0, "total": 50.0},
                                     {"name": "Inlay", "teeth": "21", "qty": 1, "price": 10.0, "total": "10,0"}])");
        // Three Ivan/Model jobs meet two stored ones, so one has no mark to inherit; it also lacks
        // a price, which is stored as 0. Olha's process differs from her stored one, so that pair
        // finds no match.
        inv.tech_data = json::parse(R"([{"tech": "Ivan", "proc": "Model", "qty": "1", "price": 10.0},
                                        {"tech": "Ivan", "proc": "Model", "qty": "1", "price": 10.0},
                                        {"tech": "Ivan", "proc": "Model", "qty": "1"},
                                        {"tech": "Olha", "proc": "Polish", "qty": "2", "price": 5.0}])");
        return inv;
    }

    // googletest sets the parameter before it constructs the fixture, so GetParam() can be used in
    // this initializer. The member exists before SetUp runs and outlives the test body.
    StoreEnv env{GetParam()};
};

// A partly paid invoice (2) with 50 received becomes paid (1) once the new total is 50 or less,
// and the amount is cut to that total: 40 gives 1 and 40. At 60 it stays 2 with 50. A paid invoice
// stays paid and its amount follows the total both ways, 100 to 80 or to 120. An unpaid one ends
// with amount 0, even if 30 was recorded.
TEST_P(Saving, PaymentStateFollowsTheNewTotal) {
    struct Case {
        int paid;
        double received;
        double total;
        long long want_paid;
        double want_amount;
    };
    for (const Case& c : {Case{2, 50, 40, 1, 40}, Case{2, 50, 50, 1, 50}, Case{2, 50, 60, 2, 50},
                          Case{1, 100, 80, 1, 80}, Case{1, 100, 120, 1, 120}, Case{0, 30, 60, 0, 0}}) {
        // seed() works only once on a store, so each case gets an environment of its own. SetUp
        // ran for the fixture's store alone, which is why the new one is initialised here.
        StoreEnv fresh(GetParam());
        casestore::init_casestore(database::Stores::from_config().history(), true);
        seed(c.paid, c.received);
        invoicing::update_invoice_in_db(database::Stores::from_config().history(), 5, invoice(c.total));
        Sql db(env.history_path());
        auto row = db.rows("SELECT paid, paid_amount, total, discount FROM invoices WHERE id = 5").at(0);
        SCOPED_TRACE("paid " + std::to_string(c.paid) + ", total " + std::to_string(c.total));
        EXPECT_EQ(row[0], Value(c.want_paid));
        EXPECT_EQ(row[1], Value(c.want_amount));
        EXPECT_EQ(row[2], Value(c.total));
        // The stored discount is the items' sum less the total, and it goes negative for a
        // surcharge: total 80 gives -20.
        EXPECT_EQ(row[3], Value(60.0 - c.total));
    }
}

TEST_P(Saving, KeepsNumberDateMarksAndReplacesRows) {
    seed(0, 0);
    invoicing::update_invoice_in_db(database::Stores::from_config().history(), 5, invoice(60));
    Sql db(env.history_path());
    auto row =
        db.rows("SELECT invoice_num, date, is_sent, is_delivered, doctor, address FROM invoices WHERE id = 5")
            .at(0);
    // The first four values are the seeded ones and must survive the rewrite; doctor and address
    // come from the new content, with the doctor's outer and repeated spaces removed.
    EXPECT_EQ(row, (std::vector<Value>{"250101120000", "2025-01-01 12:00", 1, 1, "Dr Oleh", "Main st"}));
    EXPECT_EQ(db.value("SELECT internal_num FROM internal_numbers WHERE invoice_id = 5"), Value(42));
    // The seeded 'Old' row is gone. Items that bring no teeth map or work of their own are stored
    // with an empty object and an empty list, not with null.
    EXPECT_EQ(
        db.rows(
            "SELECT work_type, teeth_dict, tech_data FROM invoice_items WHERE invoice_id = 5 ORDER BY id"),
        (std::vector<std::vector<Value>>{{"Crown", "{}", "[]"}, {"Inlay", "{}", "[]"}}));
    // Each stored mark goes to one new job of its pair: the paid Ivan/Model job once, the unpaid
    // one once, the third new Ivan/Model job is unpaid; Olha's renamed process loses its mark.
    EXPECT_EQ(db.rows("SELECT tech_name, process, price, is_paid_to_tech, outlay_id FROM technician_jobs "
                      "WHERE invoice_id = 5 ORDER BY id"),
              (std::vector<std::vector<Value>>{{"Ivan", "Model", 10.0, 1, 7},
                                               {"Ivan", "Model", 10.0, 0, nullptr},
                                               {"Ivan", "Model", 0.0, 0, nullptr},
                                               {"Olha", "Polish", 5.0, 0, nullptr}}));
}

// seed() is not used here because it adds the very column that the save has to add.
TEST_P(Saving, AddsAMissingItemsWorkColumn) {
    Sql db(env.history_path());
    db.exec("INSERT INTO invoices (id, invoice_num, date, clinic, total) VALUES (5, 'N', 'D', 'Smile', 1)");
    auto cols = db.columns("invoice_items");
    // Guards the premise: if the store already had the column, the test would pass without the
    // save adding anything.
    ASSERT_EQ(std::count(cols.begin(), cols.end(), "tech_data"), 0);
    auto inv = invoice(60);
    // In a raw string the escape stays as typed, so json::parse turns it into a dash. The expected
    // text is raw too, so the column must hold the escape itself, with a space after each comma
    // and colon.
    inv.items[0]["tech_data"] = json::parse(R"([{"tech": "Ivan", "proc": "\u2014"}])");
    invoicing::update_invoice_in_db(database::Stores::from_config().history(), 5, inv);
    EXPECT_EQ(db.value("SELECT tech_data FROM invoice_items WHERE work_type = 'Crown'"),
              Value(R"([{"tech": "Ivan", "proc": "\u2014"}])"));
}

TEST_P(Saving, FailedRewriteLeavesTheStoreAsItWas) {
    seed(2, 50);
    Sql db(env.history_path());
    // The snapshot takes in every column, so a header change left behind by the failed save, such
    // as the new total of 60 or the new doctor, would show in the comparison.
    auto before = db.rows("SELECT * FROM invoices");
    auto bad = invoice(60);
    bad.items[1].erase("name");  // refused after the header was rewritten
    EXPECT_ANY_THROW(invoicing::update_invoice_in_db(database::Stores::from_config().history(), 5, bad));
    EXPECT_EQ(db.rows("SELECT * FROM invoices"), before);
    EXPECT_EQ(db.count("invoice_items"), 1);
    EXPECT_EQ(db.count("technician_jobs"), 3);

    // Deleted meanwhile: nothing comes back, with or without items.
    db.exec("PRAGMA foreign_keys = ON");
    db.exec("DELETE FROM invoices WHERE id = 5");
    EXPECT_ANY_THROW(
        invoicing::update_invoice_in_db(database::Stores::from_config().history(), 5, invoice(60)));
    // With no items and no work there is no dependent row to insert that could fail on the absent
    // invoice, so the save must notice by itself that the invoice is gone.
    auto empty = invoice(60);
    empty.items = json::array();
    empty.tech_data = nullptr;
    EXPECT_ANY_THROW(invoicing::update_invoice_in_db(database::Stores::from_config().history(), 5, empty));
    EXPECT_EQ(db.count("invoices"), 0);
    EXPECT_EQ(db.count("invoice_items"), 0);
    EXPECT_EQ(db.count("technician_jobs"), 0);
}

// Without an edited invoice the first call inserts and returns the id, number and date it gave.
// Handing these back makes the second call a rewrite of the same row; were it an insert, the count
// would be 2.
TEST_P(Saving, SecondStoreOfAStoredDraftRewrites) {
    auto inv = invoice(60);
    auto first = invoicing::store_invoice(database::Stores::from_config().history(), std::nullopt, inv);
    ASSERT_TRUE(first);
    inv.patient = "Bob";
    auto second =
        invoicing::store_invoice(database::Stores::from_config().history(),
                                 invoicing::EditedInvoice{*first.id, *first.invoice_num, *first.date}, inv);
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.invoice_num, first.invoice_num);
    Sql db(env.history_path());
    EXPECT_EQ(db.count("invoices"), 1);
    EXPECT_EQ(db.value("SELECT patient FROM invoices"), Value("Bob"));
}

TEST_P(Saving, MarksTheOrderProcessed) {
    Sql db(env.history_path());
    db.exec("INSERT INTO received_orders (id, order_num, status) VALUES (3, 'A1', 'New')");
    invoicing::mark_order_processed(database::Stores::from_config().history(), 3, 77);
    invoicing::mark_order_processed(database::Stores::from_config().history(), 99,
                                    77);  // no such order: nothing changes
    auto row = db.rows(
                     "SELECT status, invoice_saved, linked_invoice_id, length(invoice_saved_at) FROM "
                     "received_orders")
                   .at(0);
    // The time of saving differs on each run, so only its length is checked: 19 characters, as in
    // "2025-01-01 12:00:00".
    EXPECT_EQ(row, (std::vector<Value>{"Processed", 1, 77, 19}));
}

// An invoice stored before items kept their own work (or taken over from an older store): its
// technicians' work is its technician text and the jobs read from it, and its items carry none.
TEST_P(Saving, WorkKeptOnlyInTheTechnicianTextSurvivesASaveWithoutChange) {
    // The text and the jobs inserted below describe the same work: Марта has 2 at 150, paid by
    // outlay 7, while Богдан has no price in the text and 0 in his job.
    const std::string text = "Марта (Crown x2 @150) + Богдан (Glaze x1)";
    Sql db(env.history_path());
    db.rows(
        "INSERT INTO invoices (id, invoice_num, date, clinic, address, doctor, patient, total, technician, "
        "currency) VALUES (5, '250101120000', '2025-01-01 12:00', 'Smile', 'Main st', 'Dr A', 'Ann', 300, ?, "
        "'₴')",
        {text});
    db.exec(
        "INSERT INTO invoice_items (invoice_id, work_type, tooth_numbers, quantity, price, total_item) "
        "VALUES (5, 'Crown', '11, 21', 2, 150, 300)");
    db.exec(
        "INSERT INTO technician_jobs (invoice_id, tech_name, process, qty, price, is_paid_to_tech, "
        "outlay_id) VALUES (5, 'Марта', 'Crown', 2, 150, 1, 7), (5, 'Богдан', 'Glaze', 1, 0, 0, NULL)");
    // The job ids are left out of the selection, so a save may delete and reinsert the jobs and
    // still compare equal, provided their order and marks stay.
    const std::string jobs_sql =
        "SELECT tech_name, process, qty, price, is_paid_to_tech, outlay_id FROM technician_jobs WHERE "
        "invoice_id = 5 ORDER BY id";
    const auto jobs = db.rows(jobs_sql);

    // The hand-off the history screen gives the editor: the record's first 21 fields, the items' rows.
    auto as_json = [](const Value& v) -> json {
        // The return type is spelled out because the branches return different types. A value that
        // is no integer, real or text becomes JSON null.
        if (v.is_int()) return v.as_int();
        if (v.is_real()) return v.as_real();
        if (v.is_text()) return v.as_text();
        return nullptr;
    };
    // Reads the store afresh on each call, so a later opening sees what the save before it wrote.
    auto edit_data = [&] {
        json row = json::array(), items = json::array();
        // The values go into plain arrays without names, so the column order is the contract with
        // stored_invoice_content. In the items' query price comes before quantity, the reverse of
        // the insert above.
        const auto record = db.rows(
            "SELECT id, invoice_num, date, clinic, address, doctor, doctor_email, patient, total, paid, "
            "is_sent, discount, expenses, technician, notes, currency, date_received, date_tryin, "
            "date_delivered, is_delivered, tech_data FROM invoices WHERE id = 5");
        for (const Value& v : record.at(0)) row.push_back(as_json(v));
        for (const auto& item :
             db.rows("SELECT work_type, tooth_numbers, price, quantity, total_item, shade, "
                     "teeth_dict FROM invoice_items WHERE invoice_id = 5 ORDER BY id")) {
            json r = json::array();
            for (const Value& v : item) r.push_back(as_json(v));
            items.push_back(r);
        }
        return json{{"row", row}, {"items", items}};
    };
    // Follows the whole path of an edit: stored rows to loaded content, to a draft, through the
    // change, to a record, and back to the store under the draft's own edited invoice. A failed
    // ASSERT_TRUE leaves only this lambda, not the test.
    auto open_and_save = [&](const std::function<void(invoicing::InvoiceDraft&)>& change) {
        auto loaded = invoicing::stored_invoice_content(edit_data());
        ASSERT_TRUE(loaded);
        invoicing::InvoiceDraft draft;
        invoicing::apply_loaded(draft, *loaded);
        change(draft);
        invoicing::store_invoice(database::Stores::from_config().history(), draft.edited_invoice(),
                                 invoicing::stored_invoice_record(draft));
    };

    // Opened and saved unchanged (twice): the text and the jobs, paid marks included, stay.
    for (int round = 0; round < 2; ++round) {
        // The second round starts from what the first one stored, so it also catches a loss that
        // only shows after one save.
        open_and_save([](invoicing::InvoiceDraft&) {});
        EXPECT_EQ(db.value("SELECT technician FROM invoices WHERE id = 5"), Value(text)) << round;
        EXPECT_EQ(db.rows(jobs_sql), jobs) << round;
    }
    // Other fields changed, the technicians left alone: still kept.
    open_and_save([](invoicing::InvoiceDraft& draft) { draft.set_patient("Ann Petrenko"); });
    EXPECT_EQ(db.value("SELECT technician FROM invoices WHERE id = 5"), Value(text));
    EXPECT_EQ(db.rows(jobs_sql), jobs);
    // Technicians given anew: the text and the jobs follow them.
    open_and_save([](invoicing::InvoiceDraft& draft) {
        draft.set_tech_work(
            {invoicing::TechWorkEntry{.tech = "Ivan", .proc = "Model", .qty = "1", .price = 10}},
            "Ivan (Model x1 @10.0)", true);
    });
    EXPECT_EQ(db.value("SELECT technician FROM invoices WHERE id = 5"), Value("Ivan (Model x1 @10.0)"));
    EXPECT_EQ(db.rows("SELECT tech_name, process FROM technician_jobs WHERE invoice_id = 5"),
              (std::vector<std::vector<Value>>{{"Ivan", "Model"}}));
}

// googletest builds test names from this function's result, so mode_name has to give a distinct
// name for each mode, made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Modes, Saving, ::testing::ValuesIn(modes()),
                         [](const auto& info) { return mode_name(info.param); });

// ---- the record gathered from a draft (no store) ----

TEST(StoredRecord, GathersTheDraftAsTheEditorShowsIt) {
    invoicing::InvoiceDraft draft;
    invoicing::ClinicContext clinic;
    clinic.name = "Smile";
    clinic.address = "Main st";
    // One address has outer spaces and capitals, the other is the word NONE in place of an
    // address. The default rule trims and keeps the case, EmailRule::mail also lowers it, and NONE
    // is stored as an empty text.
    clinic.emails = {{"Dr A", "  Dr.A@Smile.ua "}, {"Dr B", " NONE "}};
    draft.set_clinic(clinic);
    draft.set_doctor("Dr A");
    draft.set_expenses("12,5");
    draft.set_discount_text("500");  // larger than the subtotal
    invoicing::InvoiceItem a;
    a.name = "Crown";
    a.total = 100;
    a.tech_data = {invoicing::TechWorkEntry{.tech = "Ivan", .proc = "Model", .qty = "1"}};
    a.tech_summary = "Ivan (Model x1)";
    invoicing::InvoiceItem b;
    b.name = "Inlay";
    b.total = 50;
    b.tech_data = {invoicing::TechWorkEntry{.tech = "Olha", .proc = "Glaze", .qty = "2"}};
    draft.append_item(a);
    draft.append_item(b);
    // Work still being composed, set beside items that have work of their own. The record must
    // take the items' work and ignore this until the items carry none.
    draft.set_tech_work({invoicing::TechWorkEntry{.tech = "X"}}, "X (?)", false);

    auto inv = invoicing::stored_invoice_record(draft);
    // The items sum to 150 and the discount is 500, so the total stops at 0 instead of -350, and
    // the discount worked out from it is 150, not 500.
    EXPECT_EQ(inv.total, 0.0);
    EXPECT_EQ(database::invoice_discount(inv.items, inv.total), 150.0);
    EXPECT_EQ(inv.doctor_email, "Dr.A@Smile.ua");
    EXPECT_EQ(invoicing::stored_invoice_record(draft, invoicing::EmailRule::mail).doctor_email,
              "dr.a@smile.ua");
    EXPECT_EQ(inv.patient, "N/A");
    EXPECT_EQ(inv.expenses, 12.5);
    // Only the first item has a summary text, so it alone makes up the technician text, while
    // tech_data below still gathers the work of both items.
    EXPECT_EQ(inv.technician, "Ivan (Model x1)");
    ASSERT_EQ(inv.tech_data.size(), 2u);
    // Each gathered entry is tied to its item by the item's name and a position counted from 0, so
    // the second item has index 1.
    EXPECT_EQ(inv.tech_data[0]["service"], "Crown");
    EXPECT_EQ(inv.tech_data[1]["item_idx"], 1);
    EXPECT_EQ(inv.clinic_info, json({{"name", "Smile"}, {"address", "Main st"}}));

    draft.set_doctor("Dr B");
    EXPECT_EQ(invoicing::stored_invoice_record(draft).doctor_email, "");
    EXPECT_FALSE(invoicing::usable_mail_address(""));
    // The check is a loose one: an address without a domain still passes.
    EXPECT_TRUE(invoicing::usable_mail_address("x@"));

    // Without any item work the work being composed is stored as it is.
    draft.clear_items();
    a.tech_data.clear();
    a.tech_summary.clear();
    draft.append_item(a);
    inv = invoicing::stored_invoice_record(draft);
    // The composed work set earlier outlives clear_items(). Fields the entry was not given are
    // written as empty texts and a price of 0.
    EXPECT_EQ(inv.tech_data, json::array({json({{"tech", "X"}, {"proc", ""}, {"qty", ""}, {"price", 0.0}})}));
    EXPECT_EQ(inv.technician, "X (?)");
}

}  // namespace
