// Loading a stored invoice or a received order into a draft, and the service templates, on real
// stores in local and in client mode.
#include <gtest/gtest.h>

#include "casestore/casestore.h"
#include "database/queries.h"
#include "invoicing/loading.h"
#include "store_env/store_env.h"

using namespace casestore_test;
using database::Value;
using invoicing::json;

namespace {

// Each test starts with one clinic price list, templates and process prices in the main store, and
// an empty history. Env is built before SetUp, so its paths are ready there.
class Loading : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override {
        casestore::init_casestore(database::Stores::from_config().history(), true);
        Sql db(env.main_path());
        // A clinic is a table of its own: the name "Smile_Dent" is shown as "Smile Dent", and the
        // rows hold services together with address, doctor and e-mail.
        db.exec(R"~(CREATE TABLE Smile_Dent (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL, )~"
                R"~("Address" TEXT, "Doctor" TEXT, "Doctor Email" TEXT))~");
        // The second row has no address and an empty e-mail, so the clinic's address and its match
        // by e-mail have to come from the first.
        db.exec(
            R"~(INSERT INTO Smile_Dent ("Work", "Unit Price (USD)", "Address", "Doctor", "Doctor Email") )~"
            R"~(VALUES ('Crown', 120, 'Kyiv', 'Dr Oleh', 'oleh@smile.ua'), ('Inlay', 80, NULL, 'Dr Ann', ''))~");
        db.exec(
            "CREATE TABLE Tech_Templates (id INTEGER PRIMARY KEY, service_name TEXT, technician TEXT, "
            "process_name TEXT, qty INTEGER, is_per_tooth INTEGER)");
        // Crown gets one step counted per tooth, one fixed step, and a fixed one with quantity
        // 2.7. SQLite keeps 2.7 as a real even in an INTEGER column, so the reader has to deal
        // with the fraction.
        db.exec(
            "INSERT INTO Tech_Templates (service_name, technician, process_name, qty, is_per_tooth) VALUES "
            "('Crown', 'Ivan', 'Milling', 2, 1), ('Crown', 'Olha', 'Glazing', 1, 0), "
            "('Crown', 'Ivan', 'Milling', 2.7, 0)");
        db.exec(
            "CREATE TABLE Tech_Processes (id INTEGER PRIMARY KEY, technician TEXT, process_name TEXT, price "
            "REAL)");
        // Ivan's Milling is listed twice with different prices, and Olha's Glazing costs 0, which
        // the summary below leaves out.
        db.exec(
            "INSERT INTO Tech_Processes (technician, process_name, price) VALUES "
            "('Ivan', 'Milling', 100), ('Ivan', 'Milling', 150), ('Olha', 'Glazing', 0)");
    }

    StoreEnv env{GetParam()};
};

TEST_P(Loading, TemplatesGiveEachItemItsWork) {
    auto book = invoicing::fetch_all_templates(database::Stores::from_config().main());
    EXPECT_EQ(book.tech_prices.at({"Ivan", "Milling"}), 150.0);  // the later row wins

    // With 3 units the per-tooth step gives 2 x 3 = 6, the fixed step stays 1, and 2.7 becomes 2.
    // The price is written after "@" only where it is not zero.
    auto [summary, entries] = invoicing::build_tech_from_template(book, "Crown", 3);
    EXPECT_EQ(summary, "Ivan (Milling x6 @150.0) + Olha (Glazing x1) + Ivan (Milling x2 @150.0)");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].qty, "6");
    // base_qty keeps the template's own 2 next to the multiplied 6, so the quantity can be worked
    // out again for another number of teeth.
    EXPECT_EQ(entries[0].base_qty, json(2));
    EXPECT_EQ(entries[0].is_pt, 1);
    EXPECT_EQ(entries[2].base_qty, json(2));  // a real quantity is cut toward zero

    // With no teeth the per-tooth step drops to x0 but stays in the list, and the fixed steps do
    // not change.
    EXPECT_EQ(invoicing::build_tech_from_template(book, "Crown", 0).first,
              "Ivan (Milling x0 @150.0) + Olha (Glazing x1) + Ivan (Milling x2 @150.0)");
    // Service names must match exactly: another case or a trailing space finds no template and
    // gives no work.
    for (const char* other : {"crown", "Crown ", "Bridge"})
        EXPECT_TRUE(invoicing::build_tech_from_template(book, other, 2).second.empty()) << other;

    // SQLite stores 'x' as text even in a REAL column. The read must then fail as a whole instead
    // of taking the price as 0.
    Sql(env.main_path())
        .exec("INSERT INTO Tech_Processes (technician, process_name, price) VALUES ('A', 'B', 'x')");
    EXPECT_ANY_THROW(invoicing::fetch_all_templates(database::Stores::from_config().main()));
}

// The amounts are the order's own, whatever the clinic's price list holds; the list only names the
// services it lacks.
TEST_P(Loading, ReceivedOrderKeepsItsOwnAmounts) {
    const auto clinics = database::get_all_clinics(database::Stores::from_config().main());
    // The sender's address has spaces around it and a different case, and the clinic name given is
    // a wrong one; the order still goes to the clinic whose e-mail matches.
    auto load = invoicing::read_received_order(database::Stores::from_config().main(), R"({
        "sender_email": " OLEH@smile.ua ", "clinic_name": "Other", "patient_name": "Ann", "doctor_name": "Dr Oleh",
        "date_received": "2025-03-07", "date_tryin": "7.3.2025", "date_delivered": "soon",
        "items": [{"name": "Crown \u2014 $ 100", "qty": "3", "price": "100", "total": 250, "teeth": "11, 12, 13",
                   "teeth_dict": "{\"11\": \"C\"}"},
                  {"name": "Inlay", "qty": 2},
                  {"name": "Splint", "qty": 1, "price": 40, "teeth_dict": "not json"},
                  {"name": "Splint", "price": 40}]})",
                                               clinics, "$");
    ASSERT_EQ(load.outcome, invoicing::OrderLoad::Outcome::loaded) << load.error;
    EXPECT_EQ(load.clinic_by_address, "Smile Dent");
    const auto& c = load.content;
    EXPECT_EQ(c.clinic.name, "Smile Dent");
    EXPECT_EQ(c.doctor, "Dr Oleh");
    EXPECT_FALSE(c.edited);
    // The ISO date and the one without leading zeros both come out as dd.mm.yyyy; text that is no
    // date is kept as it came.
    EXPECT_EQ(c.stage_dates[0], "07.03.2025");
    EXPECT_EQ(c.stage_dates[1], "07.03.2025");
    EXPECT_EQ(c.stage_dates[2], "soon");
    ASSERT_EQ(c.items.size(), 4u);
    // The dash and price after the name are cut off, so the plain "Crown" can find its entry in
    // the price list and its templates.
    EXPECT_EQ(c.items[0].name, "Crown");
    // The order gives this quantity as the text "3"; digits in quotes are read as a number.
    EXPECT_EQ(c.items[0].qty, 3);
    EXPECT_EQ(c.items[0].price, 100.0);  // not the list's 120
    EXPECT_EQ(c.items[0].total, 250.0);  // not recomputed to 300 (nor 360)
    // The map holds the one tooth the order's map names, although the teeth text lists three; the
    // two are not reconciled.
    EXPECT_EQ(c.items[0].teeth_dict.size(), 1u);
    // One entry for each of the three Crown templates.
    EXPECT_EQ(c.items[0].tech_data.size(), 3u);
    EXPECT_EQ(c.items[1].price, 0.0);  // no price and no total in the order: none
    EXPECT_EQ(c.items[1].total, 0.0);
    EXPECT_EQ(c.items[2].price, 40.0);  // not in the list: the order's amounts all the same
    EXPECT_EQ(c.items[2].total, 0.0);
    // A tooth map that cannot be parsed comes out empty and does not stop the order.
    EXPECT_TRUE(c.items[2].teeth_dict.empty());
    // Splint is ordered twice but named once. Inlay is absent because the price list has it, even
    // though the order gives no price for it.
    EXPECT_EQ(load.unpriced, std::vector<std::string>{"Splint"});
}

// A received order clears the teeth marked and the shade chosen before it, so the next item added to
// the order does not take them; a stored invoice leaves the item being composed alone.
TEST_P(Loading, AnOrderClearsTheItemBeingComposed) {
    const auto clinics = database::get_all_clinics(database::Stores::from_config().main());
    auto order = invoicing::read_received_order(database::Stores::from_config().main(),
                                                R"({"clinic_name": "Smile_Dent", "patient_name": "Ann",
        "items": [{"name": "Crown", "qty": 1}]})",
                                                clinics, "$");
    ASSERT_EQ(order.outcome, invoicing::OrderLoad::Outcome::loaded);
    // A copy of the same content with only the flag and the edited invoice changed, so a different
    // result can only come from those two.
    invoicing::LoadedDraft stored = order.content;
    stored.clears_composition = false;
    stored.edited = invoicing::EditedInvoice{5, "250101120000", "2025-01-01 12:00"};
    struct Case {
        const char* name;
        const invoicing::LoadedDraft* load;
        bool cleared;
    };
    for (const Case& c :
         {Case{"received order", &order.content, true}, Case{"stored invoice", &stored, false}}) {
        SCOPED_TRACE(c.name);
        invoicing::InvoiceDraft draft;
        // Sets up an item in the making: a marked tooth, an anchor on it and a shade. The
        // selection and the shade are checked after the load.
        invoicing::ToothMap marked;
        marked.set("21", "C");
        draft.set_selection(marked);
        draft.set_anchor({"21", 0});
        draft.set_shade(R"({"body": "A2"})");
        invoicing::apply_loaded(draft, *c.load);
        EXPECT_EQ(draft.selection().empty(), c.cleared);
        EXPECT_EQ(draft.shade().empty(), c.cleared);
        // Expected in both cases: it shows that the load was applied and that the selection was
        // not kept merely because nothing happened.
        EXPECT_EQ(draft.patient(), "Ann");
    }
}

// A template read that fails leaves the order's items without work and says why.
TEST_P(Loading, AnOrderWhoseTemplatesCannotBeReadSaysSo) {
    // Only the templates go; the clinic's table stays, so the clinic is still found and the order
    // itself can load.
    Sql(env.main_path()).exec("DROP TABLE Tech_Templates");
    auto order = invoicing::read_received_order(
        database::Stores::from_config().main(),
        R"({"clinic_name": "Smile_Dent", "items": [{"name": "Crown"}]})",
        database::get_all_clinics(database::Stores::from_config().main()), "$");
    ASSERT_EQ(order.outcome, invoicing::OrderLoad::Outcome::loaded);
    EXPECT_FALSE(order.template_error.empty());
    // Guards the access to the first item on the next line.
    ASSERT_EQ(order.content.items.size(), 1u);
    EXPECT_TRUE(order.content.items[0].tech_data.empty());
}

TEST_P(Loading, ReceivedOrderRefusals) {
    const auto clinics = database::get_all_clinics(database::Stores::from_config().main());
    // Without a sender address the clinic is found by its name, so clinic_by_address stays empty.
    // A doctor the clinic does not list and a missing patient both become "N/A".
    auto by_name = invoicing::read_received_order(database::Stores::from_config().main(),
                                                  R"({"clinic_name": "Smile_Dent", "doctor_name": "Nobody"})",
                                                  clinics, "$");
    EXPECT_EQ(by_name.outcome, invoicing::OrderLoad::Outcome::loaded);
    EXPECT_EQ(by_name.content.doctor, "N/A");
    EXPECT_EQ(by_name.clinic_by_address, "");
    EXPECT_EQ(by_name.content.patient, "N/A");

    // Clinic names are compared with case, unlike sender addresses, so "smile dent" finds nothing.
    EXPECT_EQ(invoicing::read_received_order(database::Stores::from_config().main(),
                                             R"({"clinic_name": "smile dent"})", clinics, "$")
                  .outcome,
              invoicing::OrderLoad::Outcome::no_clinic);
    // Text that is not JSON has an outcome of its own, apart from an unknown clinic, and brings a
    // message with it.
    auto broken = invoicing::read_received_order(database::Stores::from_config().main(), "{", clinics, "$");
    EXPECT_EQ(broken.outcome, invoicing::OrderLoad::Outcome::unreadable);
    EXPECT_FALSE(broken.error.empty());
    // A quantity that is no number makes the whole order unreadable; neither a default nor a
    // partial load is used.
    EXPECT_EQ(invoicing::read_received_order(database::Stores::from_config().main(),
                                             R"({"clinic_name": "Smile Dent", "items": [{"qty": "x"}]})",
                                             clinics, "$")
                  .outcome,
              invoicing::OrderLoad::Outcome::unreadable);
    // An order nested deeper than any order file is refused as it is read, before any tree is built.
    auto deep =
        invoicing::read_received_order(database::Stores::from_config().main(),
                                       R"({"clinic_name": "Smile Dent", "items": [{"name": "Crown", "x": )" +
                                           std::string(100000, '[') + std::string(100000, ']') + "}]}",
                                       clinics, "$");
    EXPECT_EQ(deep.outcome, invoicing::OrderLoad::Outcome::unreadable);
    // The message names the limit, which shows that the refusal came from the depth check and not
    // from a parser failing later.
    EXPECT_EQ(deep.error, "nested deeper than 64 levels");

    // The templates cannot be read: the order loads without technicians' work.
    Sql(env.main_path()).exec("DROP TABLE Tech_Templates");
    // Kept for the end of the test, because the table stays dropped for whatever would follow.
    auto no_templates = invoicing::read_received_order(
        database::Stores::from_config().main(),
        R"({"clinic_name": "Smile Dent", "items": [{"name": "Crown"}]})", clinics, "$");
    EXPECT_EQ(no_templates.outcome, invoicing::OrderLoad::Outcome::loaded);
    EXPECT_FALSE(no_templates.template_error.empty());
    EXPECT_TRUE(no_templates.content.items.at(0).tech_data.empty());
}

// Builds a history row of 21 cells, read by position: clinic is 3, doctor 5, total 8, discount 11,
// expenses 12, the work text 13 and the stage dates 16 to 18.
json history_row(const std::string& clinic, const std::string& doctor, json discount, json expenses) {
    json row = json::array({9,
                            "250101120000",
                            "2025-01-01 12:00",
                            clinic,
                            "Old st",
                            doctor,
                            "",
                            "Ann",
                            100.0,
                            0,
                            0,
                            discount,
                            expenses,
                            "Stored text",
                            nullptr,
                            "$",
                            "05.03.2024",
                            "",
                            "2024-03-09",
                            0,
                            ""});
    return row;
}

TEST_P(Loading, StoredInvoiceKeepsClinicDoctorAndWork) {
    // The stored row has a different clinic from the hand-off, so the checks tell the two sources
    // apart: clinic and doctor come from the hand-off, the notes from the store.
    Sql(env.history_path())
        .exec(
            "INSERT INTO invoices (id, invoice_num, date, clinic, total, discount, expenses, lab_notes) "
            "VALUES (9, 'N', 'D', 'X', 100, 10, 25, 'bite')");
    const auto clinics = database::get_all_clinics(database::Stores::from_config().main());
    json work = json::parse(R"([{"tech": "T1", "proc": "Milling", "qty": 2, "price": 150}])");
    // The items add up to 110, which is the stored total of 100 plus the discount of 10, so the
    // two figures agree. The second item's tooth map is deliberately unreadable.
    json items = json::array({json::array({"Crown", "11", 50.0, 2, 100.0, "", "{\"11\": \"C\"}"}),
                              json::array({"Inlay", "", 10.0, 1, 10.0, "", "bad"})});

    auto known = invoicing::read_stored_invoice(
        database::Stores::from_config(),
        {{"row", history_row("Smile_Dent", "Dr Gone", 10, 25)}, {"items", items}, {"tech_data", work}},
        clinics, "$");
    ASSERT_TRUE(known);
    // The clinic is still in the list, so its shown name and its current address replace the "Old
    // st" of the row.
    EXPECT_EQ(known->clinic.name, "Smile Dent");
    EXPECT_EQ(known->clinic.address, "Kyiv");
    EXPECT_EQ(known->doctor, "Dr Gone");  // kept, though the clinic no longer lists it
    EXPECT_EQ(known->lab_notes, "bite");
    EXPECT_EQ(known->discount, "-10.0");
    EXPECT_EQ(known->expenses, "25.0");
    // A stored date is handed on as it is, while the dates of a received order are rewritten to
    // dd.mm.yyyy.
    EXPECT_EQ(known->stage_dates[2], "2024-03-09");
    EXPECT_EQ(known->edited->id, 9);
    EXPECT_EQ(known->edited->number, "250101120000");
    EXPECT_EQ(known->edited->date, "2025-01-01 12:00");
    EXPECT_EQ(known->items[0].tech_data.size(), 1u);  // the invoice's work goes to the first item
    // The first item also takes the row's own text; the summary is not rebuilt from the entries.
    EXPECT_EQ(known->items[0].tech_summary, "Stored text");
    EXPECT_TRUE(known->items[1].tech_data.empty());
    EXPECT_TRUE(known->items[1].teeth_dict.empty());

    // The figures are the store's, as it holds them now.
    Sql(env.history_path())
        .exec("UPDATE invoices SET total = 115.5, discount = -5.5, expenses = 0 WHERE id = 9");
    auto gone = invoicing::read_stored_invoice(
        database::Stores::from_config(),
        {{"row", history_row("Closed Clinic", "Dr X", -5.5, 0)}, {"items", items}}, clinics, "$");
    ASSERT_TRUE(gone);
    // This clinic is not in the list, so its name and address are taken from the row, and the old
    // invoice can still be opened.
    EXPECT_EQ(gone->clinic.name, "Closed Clinic");
    EXPECT_EQ(gone->clinic.address, "Old st");
    EXPECT_EQ(gone->discount, "+5.5");
    EXPECT_EQ(gone->expenses, "");
}

// The notes go back into the store with the edit's save: a history store that cannot be read stops
// the load instead of handing over a draft whose notes would be saved empty.
TEST_P(Loading, StoredInvoiceWhoseNotesCannotBeReadIsNotLoaded) {
    // The stores and the clinic list are prepared before the file is replaced, so the failure can
    // only come from the load itself.
    const auto stores = env.stores();
    const json handoff = {{"row", history_row("Smile_Dent", "Dr Oleh", 0, 0)},
                          {"items", json::array({json::array({"Crown", "11", 50.0, 2, 100.0, "", "{}"})})}};
    const std::vector<std::string> clinics{"Smile Dent"};
    fs::remove(env.history_path());
    // The path still exists but holds plain text, which SQLite refuses to read as a database. A
    // file that was merely missing would be a different case.
    StoreEnv::write_file(env.history_path(), "The March invoices are in the drawer.\n");
    EXPECT_THROW(invoicing::read_stored_invoice(stores, handoff, clinics, "$"), std::exception);
}

INSTANTIATE_TEST_SUITE_P(Modes, Loading, ::testing::ValuesIn(modes()),
                         [](const auto& info) { return mode_name(info.param); });

TEST(StoredInvoiceContent, FirstItemTakesInvoiceWorkOnlyWhenNoItemHasItsOwn) {
    json work = json::parse(R"([{"tech": "T1", "proc": "Milling", "qty": 2, "price": 150},
                                {"tech": "T2", "proc": "Glazing", "qty": 1, "price": 0}])");
    json own = json::parse(R"([{"tech": "T3", "proc": "Scan", "qty": 1}])");
    // The eighth cell holds an item's own work as JSON text; the empty string in the plain item
    // means it has none.
    json plain = json::array({"Crown", "11", 50.0, 2, 100.0, "", "{}", ""});
    json with_own = json::array({"Inlay", "21", 10.0, 1, 10.0, "", "{}", formats::json_compact(own)});

    json row = history_row("A", "B", 0, 0);
    // With the stored text empty, the summary has to be built from the entries, both of which go
    // to the first item.
    row[13] = "";
    auto c =
        invoicing::stored_invoice_content({{"row", row}, {"items", {plain, plain}}, {"tech_data", work}});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->items[0].tech_summary, "T1 (Milling x2 @150.0) + T2 (Glazing x1)");
    EXPECT_TRUE(c->items[1].tech_data.empty());

    // One item with work of its own is enough: the invoice's list is then left out altogether, and
    // the first item stays without work.
    c = invoicing::stored_invoice_content({{"row", row}, {"items", {plain, with_own}}, {"tech_data", work}});
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->items[0].tech_data.empty());
    EXPECT_EQ(c->items[1].tech_summary, "T3 (Scan x1)");

    // Hand-offs of another shape load nothing.
    json short_row = row;
    // Drops the last of the 21 cells; a row of 20 is refused.
    short_row.erase(20);
    EXPECT_FALSE(invoicing::stored_invoice_content({{"row", short_row}, {"items", json::array()}}));
    EXPECT_FALSE(invoicing::stored_invoice_content({{"row", row}}));
    // The price cell holds text, so the item and with it the whole hand-off is refused.
    EXPECT_FALSE(invoicing::stored_invoice_content(
        {{"row", row}, {"items", {json::array({"Crown", "11", "x", 1, 1.0})}}}));
}

TEST(ApplyLoaded, PutsTheContentIntoTheDraftInOneChange) {
    invoicing::InvoiceDraft draft;
    // The draft begins with work of its own, to show that loading clears it.
    draft.set_tech_work({invoicing::TechWorkEntry{.tech = "X"}}, "X", false);
    int announced = 0;
    // Connected after that first change, so only signals from apply_loaded are counted. Qt lets
    // the lambda ignore the signal's argument.
    QObject::connect(&draft, &invoicing::InvoiceDraft::changed, [&] { ++announced; });
    invoicing::LoadedDraft loaded;
    loaded.clinic.name = "Closed";
    loaded.doctor = "Dr X";
    loaded.discount = "-10.0";
    // Two items and several fields change in the load, so a count of 1 means that they were sent
    // as one batch.
    loaded.items.resize(2);
    loaded.edited = invoicing::EditedInvoice{3, "N", "D"};
    invoicing::apply_loaded(draft, loaded);
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(draft.clinic().name, "Closed");
    EXPECT_EQ(draft.doctor(), "Dr X");
    EXPECT_EQ(draft.items().size(), 2u);
    EXPECT_TRUE(draft.tech_work().empty());
    EXPECT_EQ(draft.edited_invoice()->id, 3);
}

}  // namespace
