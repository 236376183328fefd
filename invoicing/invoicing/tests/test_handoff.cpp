// A stored invoice handed to the editor by the history screen and by the dashboard, loaded into a
// draft and saved unchanged, on a real history store in local and client mode: what is stored
// afterwards equals what was stored before, field by field and to the cent.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include "benchroom/core/bench_core.h"
#include "casebook/core/documents.h"
#include "casebook/core/history_load.h"
#include "casebook/core/rules.h"
#include "casestore/casestore.h"
#include "config/config.h"
#include "invoicing/handoff.h"
#include "invoicing/loading.h"
#include "invoicing/publish.h"
#include "invoicing/saving.h"
#include "invoicing/totals.h"
#include "printwork/printwork.h"
#include "store_env/store_env.h"
#include "testkit/testkit.h"

using namespace casestore_test;
using database::Value;
using invoicing::json;

namespace {

// The quantity is text, as in the entry itself; fields not set here keep their defaults.
invoicing::TechWorkEntry work(const char* tech, const char* proc, const char* qty, double price) {
    invoicing::TechWorkEntry e;
    e.tech = tech;
    e.proc = proc;
    e.qty = qty;
    e.price = price;
    return e;
}

// The total is quantity times price, left unrounded: 3 at 33.335 gives about 100.005. The money
// tests rely on such sub-cent totals reaching the save.
invoicing::InvoiceItem item(const char* name, const char* teeth, long long qty, double price,
                            std::vector<invoicing::TechWorkEntry> tech = {}) {
    invoicing::InvoiceItem i;
    i.name = name;
    i.teeth = teeth;
    // An empty string leaves the tooth map empty. Otherwise the whole string becomes one key, so
    // callers pass a single tooth number.
    if (*teeth) i.teeth_dict.set(teeth, "C");
    i.qty = qty;
    i.price = price;
    i.total = price * static_cast<double>(qty);
    i.tech_data = std::move(tech);
    // Reads the member, since the parameter has just been moved from. An item without work keeps
    // an empty summary.
    if (!i.tech_data.empty()) i.tech_summary = invoicing::tech_summary_text(i.tech_data);
    return i;
}

// Fills every header field the round trip must bring back, with a decimal comma in the expenses so
// that the stored figure depends on how that text is read. Items go in last, in the order given.
void compose(invoicing::InvoiceDraft& draft, const std::vector<invoicing::InvoiceItem>& items,
             const std::string& discount) {
    draft.set_clinic({.name = "Smile Dent", .address = "Kyiv, Main 1"});
    draft.set_doctor("Dr Oleh");
    draft.set_patient("Petrenko Anna");
    draft.set_notes("left side");
    draft.set_expenses("12,5");
    draft.set_discount_text(discount);
    draft.set_stage_date(invoicing::Stage::received, "03.03.2025");
    draft.set_stage_date(invoicing::Stage::tryin, "07.03.2025");
    for (const auto& i : items) draft.append_item(i);
}

// Everything stored of one invoice, ids aside.
struct Stored {
    // Rows are kept as raw cells, one vector per table, so the defaulted comparison covers every
    // selected column, the row count and the row order.
    std::vector<std::vector<Value>> invoice, items, jobs;
    bool operator==(const Stored&) const = default;
};
// GoogleTest finds this through argument-dependent lookup and uses it when a comparison fails:
// cells are split by bars, rows by line breaks and tables by dashes.
void PrintTo(const Stored& s, std::ostream* os) {
    for (const auto* table : {&s.invoice, &s.items, &s.jobs}) {
        for (const auto& row : *table) {
            for (const auto& v : row) {
                database::PrintTo(v, os);
                *os << " | ";
            }
            *os << "\n";
        }
        *os << "--\n";
    }
}

// Runs each test once per store mode. The env member is constructed before SetUp, so the stores
// that from_config names there are already those of this test.
class Handoff : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override { casestore::init_casestore(database::Stores::from_config().history(), true); }

    // Saves a composed draft as a new invoice, since no edited invoice is passed, and returns its
    // id. It throws on failure because an ASSERT needs a function returning void.
    long long store(const std::vector<invoicing::InvoiceItem>& items, const std::string& discount) {
        invoicing::InvoiceDraft draft;
        compose(draft, items, discount);
        auto saved = invoicing::store_invoice(database::Stores::from_config().history(), std::nullopt,
                                              invoicing::stored_invoice_record(draft));
        if (!saved) throw std::runtime_error("not stored");
        return *saved.id;
    }
    // Reads the history file with plain SQL instead of the loaders under test, so a mistake in a
    // loader cannot hide itself. The invoice row includes its id, which an edit must keep. Item
    // and job rows leave their own ids out, but are sorted by them, so their order still counts.
    Stored stored(long long id) {
        Sql db(env.history_path());
        return {db.rows("SELECT * FROM invoices WHERE id = ?", {id}),
                db.rows("SELECT invoice_id, work_type, tooth_numbers, quantity, price, total_item, shade, "
                        "teeth_dict, tech_data FROM invoice_items WHERE invoice_id = ? ORDER BY id",
                        {id}),
                db.rows("SELECT invoice_id, tech_name, process, qty, price, is_paid_to_tech, outlay_id "
                        "FROM technician_jobs WHERE invoice_id = ? ORDER BY id",
                        {id})};
    }
    // Loads the hand-off into a fresh draft the way the editor does and saves it unchanged.
    void load_and_save(const json& handoff) {
        // The clinic list is empty, so name and address can only come from the hand-off's row; the
        // comparison after the save then shows that they were kept.
        auto loaded = invoicing::read_stored_invoice(database::Stores::from_config(), handoff, {}, "$");
        // A failed ASSERT here leaves only this helper; the calling test records the failure and
        // runs on.
        ASSERT_TRUE(loaded);
        invoicing::InvoiceDraft draft;
        invoicing::apply_loaded(draft, *loaded);
        // The draft's edited_invoice names the stored row, so the save goes back to the same
        // invoice instead of adding one.
        invoicing::store_invoice(database::Stores::from_config().history(), draft.edited_invoice(),
                                 invoicing::stored_invoice_record(draft));
    }

    StoreEnv env{GetParam()};
};

TEST_P(Handoff, HistoryAndDashboardHandOverAnInvoiceThatSavesBackUnchanged) {
    // The items differ in what could get lost: two jobs on one item, a job with price 0, an item
    // without teeth or work, and technicians who appear on more than one item.
    const long long id =
        store({item("Crown", "11", 2, 100, {work("Ivan", "Milling", "4", 40), work("Olha", "Glaze", "1", 0)}),
               item("Inlay", "36", 1, 80, {work("Olha", "Model", "1", 15)}), item("Splint", "", 1, 50),
               item("Bridge", "44", 3, 200, {work("Ivan", "Frame", "3", 60)})},
              "5%");
    // Gives the invoice a payment, so the round trip must also bring back the paid status and the
    // amount, which the editor's fields do not show.
    casestore::update_paid_status(database::Stores::from_config().history(), id, 2, 100.0);
    const Stored before = stored(id);
    // Two jobs of Crown, one of Inlay, none of Splint and one of Bridge. Without this check, jobs
    // that were never stored would compare as equal later.
    ASSERT_EQ(before.jobs.size(), 4u);

    // The hand-off is a function, not a value, so each screen reads the store at its turn; the
    // dashboard thus starts from what the history round has saved back.
    struct Screen {
        const char* name;
        std::function<json()> handoff;
    };
    const Screen screens[] = {
        {"history",
         [&] {
             return casebook::edit_record(
                 *casestore::get_invoice(database::Stores::from_config().history(), id),
                 casestore::get_invoice_items(database::Stores::from_config().history(), id));
         }},
        {"dashboard", [&] { return *benchroom::editor_handoff(database::Stores::from_config(), id); }},
    };
    for (const Screen& screen : screens) {
        SCOPED_TRACE(screen.name);
        const json handoff = screen.handoff();
        EXPECT_EQ(handoff, invoicing::read_editor_handoff(database::Stores::from_config().history(),
                                                          id));  // one record, whoever sends it
        load_and_save(handoff);
        // Compared with the state before the first round, so small changes cannot add up unnoticed
        // over the two saves.
        EXPECT_EQ(stored(id), before);
    }
}

// Hand-offs whose items carry no work of their own (older stores): the invoice's list goes back to
// each item by its position.
TEST(HandoffContent, InvoiceLevelWorkReturnsToItsItems) {
    // The loader reads the row by position: cell 0 is the id, 7 the patient, 8 the total and 13
    // the stored text of the work. That text shows below when the summary is kept and when it is
    // built anew.
    json row = json::array({5,
                            "250101120000",
                            "2025-01-01 12:00",
                            "Smile",
                            "Kyiv",
                            "Dr",
                            "",
                            "Ann",
                            300,
                            0,
                            0,
                            0,
                            0,
                            "old text",
                            "",
                            "$",
                            "",
                            "",
                            "",
                            0,
                            "",
                            0});
    // The cells are name, teeth, price, quantity, total, shade and tooth map. There is no eighth
    // cell, the one that would hold an item's own work.
    json items = json::array({json::array({"Crown", "11", 100, 1, 100, "", "{}"}),
                              json::array({"Inlay", "21", 100, 1, 100, "", "{}"}),
                              json::array({"Splint", "", 100, 1, 100, "", "{}"})});
    // procs_by_item lists the process names expected on each of the three items, in order;
    // first_summary is the work text expected on the first item.
    struct Case {
        const char* name;
        json list;
        std::vector<std::vector<std::string>> procs_by_item;
        std::string first_summary;
    };
    // In the first case P2 and P4 both name position 2 and keep their list order there. An entry
    // with no position, or with 7 where only 0 to 2 exist, goes to the first item, so no work is
    // lost. The first item then keeps the row's "old text"; when all entries find their place, its
    // summary is built from its own entries instead.
    const Case cases[] = {
        {"by position",
         json::parse(R"([{"tech": "A", "proc": "P1", "qty": "1", "service": "Crown", "item_idx": 0},
                         {"tech": "B", "proc": "P2", "qty": "1", "service": "Splint", "item_idx": 2},
                         {"tech": "A", "proc": "P3", "qty": "2", "service": "Inlay", "item_idx": 1},
                         {"tech": "C", "proc": "P4", "qty": "1", "service": "Splint", "item_idx": 2}])"),
         {{"P1"}, {"P3"}, {"P2", "P4"}},
         "A (P1 x1)"},
        {"the invoice's work alone",
         json::parse(R"([{"tech": "A", "proc": "P1", "qty": "1"}, {"tech": "B", "proc": "P2", "qty": "1"}])"),
         {{"P1", "P2"}, {}, {}},
         "old text"},
        {"a position past the items",
         json::parse(R"([{"tech": "A", "proc": "P1", "qty": "1", "item_idx": 1},
                         {"tech": "B", "proc": "P2", "qty": "1", "item_idx": 7}])"),
         {{"P2"}, {"P1"}, {}},
         "old text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded =
            invoicing::stored_invoice_content({{"row", row}, {"items", items}, {"tech_data", c.list}});
        ASSERT_TRUE(loaded);
        // Stops the case here if the count is wrong, since the loop below indexes three items.
        ASSERT_EQ(loaded->items.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            std::vector<std::string> procs;
            for (const auto& e : loaded->items[i].tech_data) {
                procs.push_back(e.proc);
                EXPECT_FALSE(e.item_idx);  // an item's own work carries no position
            }
            EXPECT_EQ(procs, c.procs_by_item[i]) << i;
        }
        EXPECT_EQ(loaded->items[0].tech_summary, c.first_summary);
    }
}

// Load then save with no change stores the same total, discount and paid amount to the cent.
TEST_P(Handoff, MoneyComesBackToTheCent) {
    // paid chooses the payment made before the round trip: 0 leaves the invoice as stored, 1 pays
    // its stored total and 2 pays 10.0.
    struct Case {
        const char* name;
        std::vector<invoicing::InvoiceItem> items;
        std::string discount;
        int paid;
    };
    // Amounts where rounding at a different step could shift a cent. In the first case 3 x 33.335
    // + 45 x 110 is 5050.005, and 10% off leaves 4545.0045. The 0.004 discount is less than half a
    // cent, and 35 off a subtotal of 20 goes beyond zero.
    const Case cases[] = {
        {"sub-cent price, percent", {item("Crown", "", 3, 33.335), item("Inlay", "", 45, 110.0)}, "10%", 1},
        {"sub-cent price, fixed discount", {item("Crown", "", 3, 33.335)}, "0.004", 1},
        {"sub-cent price, percent surcharge",
         {item("Crown", "", 7, 0.125), item("Veneer", "", 1, 19.999)},
         "+7.5%",
         1},
        {"fixed surcharge", {item("Crown", "", 2, 49.995)}, "+12,34", 2},
        {"no discount, sub-cent total", {item("Crown", "", 1, 100.005)}, "", 1},
        {"discount above the subtotal", {item("Crown", "", 1, 20.0)}, "35", 1},
        {"plain amounts", {item("Crown", "", 2, 150.0)}, "20", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const long long id = store(c.items, c.discount);
        // Pays the total as read back from the store, not one computed here, so the paid amount
        // matches the rounded figure the invoice holds.
        if (c.paid == 1)
            casestore::update_paid_status(
                database::Stores::from_config().history(), id, 1,
                casestore::get_invoice(database::Stores::from_config().history(), id)->total);
        if (c.paid == 2)
            casestore::update_paid_status(database::Stores::from_config().history(), id, 2, 10.0);
        const Stored before = stored(id);
        load_and_save(*invoicing::read_editor_handoff(database::Stores::from_config().history(), id));
        EXPECT_EQ(stored(id), before);
        Sql db(env.history_path());
        // Cell 8 of the row is the total. Asking for it by name as well gives a failure that
        // points at the money alone.
        EXPECT_EQ(db.value("SELECT total FROM invoices WHERE id = ?", {id}), before.invoice[0][8]);
    }
}

// The figures as an older program, a peer or an unrounded subtraction left them, each through the
// loader and the save road: the fields show them in a form they take, and a save that leaves them
// (nothing changed, or only the patient) writes them back as stored, type and all.
TEST_P(Handoff, StoredFiguresSaveBackAsStored) {
    // The first three values go straight into the invoice's cells; the two texts are what the
    // editor's fields must show after the load.
    struct Case {
        const char* name;
        Value expenses, discount, total;
        const char* expenses_shown;
        const char* discount_shown;
    };
    // The items add up to 300, so a total of 300 means no adjustment. Where discount and total
    // disagree, the total decides: 300 - 250 shows as "-50", and 320 as "+20". "10,5%" of 300 is
    // 31.5, which fits 268.5, so that text stays; beside 250 it gives way to "-50". Without a
    // total, the discount cell itself is shown.
    const Case cases[] = {
        {"three decimals", 12.555, 0.0, 300.0, "12.555", ""},
        {"an exact tie", 0.125, 0.0, 300.0, "0.125", ""},
        {"four decimals", 1234.5678, 0.0, 300.0, "1234.5678", ""},
        {"negative", -5.0, 0.0, 300.0, "-5.0", ""},
        {"large", 1e16, 0.0, 300.0, "10000000000000000", ""},
        {"a sum's remainder", 0.1 + 0.2, 0.0, 300.0, "0.30000000000000004", ""},
        {"a peer's text", "12,555", 0.0, 300.0, "12,555", ""},
        {"a leftover discount", Value(), -5.551115123125783e-17, 300.0, "", ""},
        {"a leftover surcharge", 0.0, -2.842170943040401e-14, 300.0, "", ""},
        {"a peer's percent", 25, "10,5%", 268.5, "25.0", "10,5%"},
        {"a peer's amount", "7.5", "30", 270.0, "7.5", "-30.0"},
        {"a discount below a cent", 0.0, 0.004, 300.0, "", ""},
        {"expenses that are no number", "n/a", 0.0, 300.0, "n/a", ""},
        {"expenses with a sign inside", "5-3", 0.0, 300.0, "5-3", ""},
        {"a discount that is no number", 0.0, "abc", 300.0, "", "abc"},
        {"a discount with a sign inside", 0.0, "5-3", 280.0, "", "5-3"},
        {"a total below the items, discount 0", 0.0, 0.0, 250.0, "", "-50"},
        {"a total below the items, no discount", 0.0, Value(), 250.0, "", "-50"},
        {"a total of 0, discount 0", 0.0, 0.0, 0.0, "", "-300"},
        {"a peer's unrounded total", 0.0, 12.555, 287.445, "", "-12.555"},
        {"a peer's percent the total disagrees with", 0.0, "10,5%", 250.0, "", "-50"},
        {"an integer total above the items", 0.0, 0.0, 320, "", "+20"},
        {"no total", 0.0, 20, Value(), "", "-20.0"},
    };
    // One invoice serves all cases: 2 x 100 + 1 x 100 makes the subtotal of 300 that the expected
    // texts are worked out from.
    const long long id = store({item("Crown", "11", 2, 100), item("Inlay", "36", 1, 100)}, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written with plain SQL, because the save road would turn these figures into its own form
        // first.
        Sql(env.history_path())
            .rows("UPDATE invoices SET expenses = ?, discount = ?, total = ? WHERE id = ?",
                  {c.expenses, c.discount, c.total, id});
        // Taken after the update, so the comparison is with the cells as the database holds them,
        // whatever the column types made of the values.
        const Stored before = stored(id);
        // The empty string stands for a save with nothing changed. The second round loads what the
        // first one stored and then changes the patient only.
        for (const char* patient : {"", "Petrenko Anna M."}) {
            SCOPED_TRACE(patient);
            const json handoff =
                *invoicing::read_editor_handoff(database::Stores::from_config().history(), id);
            auto loaded = invoicing::read_stored_invoice(database::Stores::from_config(), handoff, {}, "$");
            ASSERT_TRUE(loaded);
            EXPECT_EQ(loaded->expenses, c.expenses_shown);
            EXPECT_EQ(loaded->discount, c.discount_shown);
            invoicing::InvoiceDraft draft;
            invoicing::apply_loaded(draft, *loaded);
            if (*patient) draft.set_patient(patient);
            // Texts such as "n/a" or "5-3" came from the store, so the field check must let them
            // through; otherwise an old invoice could not be saved again.
            ASSERT_EQ(invoicing::refused_field(draft), invoicing::RefusedField::none);
            invoicing::store_invoice(database::Stores::from_config().history(), draft.edited_invoice(),
                                     invoicing::stored_invoice_record(draft));
            Stored after = stored(id);
            // Cell 7 is the patient. Once the new name is checked, the old one is put back in the
            // copy, so that every other cell can be compared in one go.
            if (*patient) {
                EXPECT_EQ(after.invoice[0][7], Value(patient));
                after.invoice[0][7] = before.invoice[0][7];
            }
            EXPECT_EQ(after, before);
        }
        // Puts the first name back; otherwise the rename would change nothing in the next case and
        // its second round would only repeat the first.
        Sql(env.history_path()).rows("UPDATE invoices SET patient = 'Petrenko Anna' WHERE id = ?", {id});
    }
}

// Every reader of a stored discount outside the editor (the history list and its filter, the cards
// and the statistics, the invoice document of the history, the period report) shows the figure the
// editor shows for the same stored cells, and the editor's own document prints it too. An invoice
// without item rows (an older store's) shows its stored discount, which no item explains; a
// discount above the items gave the whole subtotal; cents are rounded on the exact binary value.
TEST_P(Handoff, ReadersShowTheEditorsDiscount) {
    // QGuiApplication keeps a reference to argc and uses argv for as long as it lives, so these
    // are static: the application outlasts this test.
    static int argc = 1;
    static char name[] = "test_handoff";
    static char* argv[] = {name, nullptr};
    // A process may hold only one application object, and this test runs once per mode, so a later
    // run reuses the first one.
    if (!QGuiApplication::instance()) new QGuiApplication(argc, argv);
    // The fonts and pictures of the documents.
    setenv("QUORVEL_BUNDLE_DIR", QUORVEL_ASSETS_DIR, 1);
    // Comes after setenv, so that the configuration is read again with the bundle directory in
    // place.
    config::reload();

    struct Case {
        const char* name;
        Value discount, total;
        double figure;      // > 0 a discount, < 0 a surcharge
        bool items = true;  // false: the invoice without item rows
    };
    // With items, the figure is 300 minus the total: 300 - 287.445 gives 12.56 in cents, and 300 -
    // 299.875 is exactly 0.125, a true tie that goes to 0.12. A discount of 350 or 400 counts as
    // 300, the whole subtotal. 1.005 has no exact binary form and lies just below the tie, so it
    // gives 1.00.
    const Case cases[] = {
        {"a leftover", -5.551115123125783e-17, 300.0, 0.0},
        {"a leftover of a surcharge", -2.842170943040401e-14, 300.0, 0.0},
        {"a surcharge", -30.0, 330.0, -30.0},
        {"a peer's percent", "10,5%", 268.5, 31.5},
        {"a peer's surcharge in percent", "+10%", 330.0, -30.0},
        {"a peer's amount", "12,5", 287.5, 12.5},
        {"no number", "n/a", 300.0, 0.0},
        {"no discount beside a lower total", Value(), 250.0, 50.0},
        {"0 beside a lower total", 0.0, 250.0, 50.0},
        {"a peer's unrounded total", 12.555, 287.445, 12.56},
        {"a discount above the items", 350.0, 0.0, 300.0},
        {"an exact tie of cents", 0.0, 299.875, 0.12},
        {"no total", 20, Value(), 20.0},
        {"a discount above the items, as typed", 400.0, 0.0, 300.0},
        {"a discount above the items without a total", 400.0, Value(), 300.0},
        {"no items, a stored discount", 100.0, 100.0, 100.0, false},
        {"no items, a stored surcharge", -100.0, 100.0, -100.0, false},
        {"no items, an exact tie of cents as stored", 1.005, 298.995, 1.0, false},
        {"no items, a tie of cents above its binary value", 0.125, 0.0, 0.12, false},
        {"no items, no discount", Value(), 100.0, 0.0, false},
    };
    const auto stores = database::Stores::from_config();
    // Two invoices with the same items; the second then loses its item rows and stands for the
    // older kind. Both stay in the store for all cases.
    const long long with_items = store({item("Crown", "11", 2, 100), item("Inlay", "36", 1, 100)}, "");
    const long long bare = store({item("Crown", "11", 2, 100), item("Inlay", "36", 1, 100)}, "");
    Sql(env.history_path()).rows("DELETE FROM invoice_items WHERE invoice_id = ?", {bare});
    casebook::HistoryQuery all;
    // A fixed day keeps the query's result independent of the date on which the test runs.
    all.today = formats::DateTime{2030, 1, 1};
    // Not const, because listed captures it by reference and looks for whichever invoice the
    // current case has put here.
    long long id = with_items;
    // Tells whether the list under the given payment filter still contains the current invoice.
    auto listed = [&](const char* payment) {
        casebook::HistoryQuery q = all;
        q.payment = payment;
        for (const auto& row : casebook::load_report_rows(stores, q))
            if (row.id == id) return true;
        return false;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        id = c.items ? with_items : bare;
        const double subtotal = c.items ? 300.0 : 0.0;
        // The other invoice shows no discount, so that the sums are this one's.
        Sql(env.history_path())
            .rows("UPDATE invoices SET discount = 0, total = 300 WHERE id = ?",
                  {c.items ? bare : with_items});
        Sql(env.history_path())
            .rows("UPDATE invoices SET discount = ?, total = ? WHERE id = ?", {c.discount, c.total, id});
        // The amount carries no sign; the checks on the documents put "-" or "+" before it
        // according to the figure.
        const std::string amount = formats::fixed_text(std::abs(c.figure), 2);
        database::LabProfile english;
        // The headings searched for below are English, so the lab profile must be English too,
        // whatever the store's own language is.
        english.language = "en";

        // The editor: its card after the load.
        auto loaded = invoicing::read_stored_invoice(
            stores, *invoicing::read_editor_handoff(stores.history(), id), {}, "$");
        ASSERT_TRUE(loaded);
        invoicing::InvoiceDraft draft;
        invoicing::apply_loaded(draft, *loaded);
        // Text that is no amount, such as "n/a", cannot be calculated with, so for it only the
        // other readers are compared.
        if (invoicing::discount_reads(draft.discount_text())) {
            EXPECT_EQ(formats::round2(subtotal - invoicing::final_total(subtotal, draft.discount_text())),
                      c.figure)
                << draft.discount_text();
            const auto card = invoicing::total_texts(draft.items(), draft.discount_text(), "$");
            // The card is checked against the subtotal of 300, which exists only when the invoice
            // has items.
            if (c.items)
                EXPECT_EQ(formats::round2(300.0 - card.shown_total), c.figure) << draft.discount_text();
        }

        // The list, its filter, the cards and the statistics.
        const auto row = casestore::get_invoice(stores.history(), id);
        ASSERT_TRUE(row);
        // The row read from the store already carries the worked-out figure and not the raw cell:
        // an empty discount beside a total of 250 arrives here as 50.
        EXPECT_EQ(row->discount, c.figure);
        const casebook::RowTexts texts = casebook::row_texts(*row, {});
        EXPECT_EQ(texts.adjustment_text, c.figure > 0   ? "- " + casebook::format_money(c.figure)
                                         : c.figure < 0 ? "+ " + casebook::format_money(-c.figure)
                                                        : std::string("-"));
        // Each filter is checked both ways: a figure of 0 must be missing from both lists, and a
        // surcharge must not slip in among the discounts.
        EXPECT_EQ(listed("discount"), c.figure > 0);
        EXPECT_EQ(listed("surcharge"), c.figure < 0);
        // Splits the signed figure into two sums that are never negative: -30 becomes 0 of
        // discounts and 30 of surcharges. The first two members are only placeholders, and the
        // checks below leave them out.
        const database::FinancialSummary expected{0.0, 0.0, std::max(c.figure, 0.0),
                                                  std::max(-c.figure, 0.0)};
        // The same two sums are reached by three roads that must agree: the history's totals, the
        // store's summary query and a summary made from the report rows.
        database::FinancialSummary cards = casebook::load_history_totals(stores, all).sums.summary;
        EXPECT_EQ(std::pair(cards.discounts, cards.surcharges),
                  std::pair(expected.discounts, expected.surcharges));
        database::FinancialSummary statistics = database::read_financial_summary(stores.history());
        EXPECT_EQ(std::pair(statistics.discounts, statistics.surcharges),
                  std::pair(expected.discounts, expected.surcharges));
        statistics = casebook::summary_from_rows(casebook::load_report_rows(stores, all), {}, all.today);
        EXPECT_EQ(std::pair(statistics.discounts, statistics.surcharges),
                  std::pair(expected.discounts, expected.surcharges));

        // Both invoice documents and the period report, read back.
        auto document_says = [&](const std::string& text, const char* what) {
            SCOPED_TRACE(what);
            EXPECT_EQ(text.find("DISCOUNT:") != std::string::npos, c.figure > 0) << text;
            EXPECT_EQ(text.find("SURCHARGE:") != std::string::npos, c.figure < 0) << text;
            if (c.figure != 0) {
                EXPECT_NE(text.find((c.figure > 0 ? "-" : "+") + row->currency + " " + amount),
                          std::string::npos)
                    << text;
            }
        };
        const casebook::DocumentResult history_pdf =
            casebook::write_row_document(stores, *row, casebook::RowDocument::invoice, "en", english);
        ASSERT_TRUE(history_pdf.ok()) << history_pdf.error;
        document_says(testkit::pdf_text(history_pdf.path), "the history's document");
        // The editor saves no invoice without items, so it makes no document of one.
        if (c.items) {
            // This saves the invoice as well as making the document, so the period report below
            // reads the row as the editor has left it. The shade text passes through unchanged.
            const invoicing::SaveOutcome editor_pdf = invoicing::save_and_publish(
                stores,
                invoicing::take_save_snapshot(draft, invoicing::SaveKind::document, "en",
                                              [](const std::string& shade) { return shade; }),
                english);
            ASSERT_TRUE(editor_pdf.stored());
            document_says(testkit::pdf_text(editor_pdf.pdf_path), "the editor's document");
        }

        // The period from 2000 to the start of 2030 takes in both invoices. The other one has no
        // discount, so the report's totals are this invoice's figure.
        const casebook::DocumentResult report =
            casebook::write_period_report(stores, casebook::load_report_rows(stores, all), all,
                                          {formats::DateTime{2000, 1, 1}, formats::DateTime{2030, 1, 1}},
                                          row->currency, env.dir(), "en", english);
        ASSERT_TRUE(report.ok()) << report.error;
        const std::string text = testkit::pdf_text(report.path);
        EXPECT_EQ(text.find("TOTAL DISCOUNTS:") != std::string::npos, c.figure > 0) << text;
        EXPECT_EQ(text.find("TOTAL EXTRA:") != std::string::npos, c.figure < 0) << text;
        if (c.figure != 0) {
            // The figure is expected in two forms: with a space and no currency, and with the
            // currency straight after the sign.
            EXPECT_NE(text.find((c.figure > 0 ? "- " : "+ ") + amount), std::string::npos) << text;
            EXPECT_NE(text.find((c.figure > 0 ? "-" : "+") + row->currency + " " + amount), std::string::npos)
                << text;
        }
        // A surcharge of zero must not be printed as an amount of its own.
        EXPECT_EQ(text.find("+ 0.00"), std::string::npos) << text;
    }
}

// Runs every test of the fixture once per store mode and puts the mode's name into the test's
// name.
INSTANTIATE_TEST_SUITE_P(Modes, Handoff, ::testing::ValuesIn(modes()),
                         [](const auto& info) { return mode_name(info.param); });

}  // namespace
