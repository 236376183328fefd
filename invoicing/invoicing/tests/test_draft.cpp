// The draft's change signal and the composer's commands on it, without a window.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <functional>

#include "invoicing/composer.h"

using namespace invoicing;

namespace {
// The connection names no receiver, so it lasts as long as the draft, and the lambda holds this
// recorder's address. A recorder must stay where it was built and outlive the draft's last signal.
struct Recorder {
    explicit Recorder(InvoiceDraft& d) {
        QObject::connect(&d, &InvoiceDraft::changed, [this](InvoiceDraft::Changes c) { seen.push_back(c); });
    }
    std::vector<InvoiceDraft::Changes> seen;
};

// Price and total get the same figure, as for a quantity of one, so a test can read an item's
// share of the subtotal straight from the call. Each pair in teeth maps a tooth number to its work
// type.
InvoiceItem item(const char* name, double total,
                 std::initializer_list<std::pair<const char*, const char*>> teeth = {}) {
    InvoiceItem i;
    i.name = name;
    i.total = total;
    i.price = total;
    for (auto [k, v] : teeth) i.teeth_dict.set(k, v);
    return i;
}
}  // namespace

TEST(InvoiceDraft, SignalsWhatChangedOncePerBatch) {
    InvoiceDraft draft;
    Recorder rec(draft);
    draft.set_patient("Ivanenko");
    draft.set_patient("Ivanenko");  // no change, no signal
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0], InvoiceDraft::Changes(InvoiceDraft::Fields));
    {
        // While the batch is open, changes only gather. Its destructor at the closing brace sends
        // one signal whose flags are the union of what changed, here Items | Discount.
        InvoiceDraft::Batch batch(draft);
        draft.append_item(item("Crown", 100));
        draft.set_discount_text("10%");
        EXPECT_EQ(rec.seen.size(), 1u);
    }
    ASSERT_EQ(rec.seen.size(), 2u);
    EXPECT_EQ(rec.seen[1], InvoiceDraft::Items | InvoiceDraft::Discount);
}

TEST(InvoiceDraft, RemovalByStableId) {
    InvoiceDraft draft;
    Composer composer(draft);
    // The ids are kept because positions shift: once A is gone, B sits at index 0, while its id
    // still finds the same item.
    const auto a = draft.append_item(item("A", 1));
    const auto b = draft.append_item(item("B", 2));
    const auto c = draft.append_item(item("C", 3));
    EXPECT_NE(a, b);
    EXPECT_TRUE(composer.remove_item(a));
    // A second quick click on the same card: the neighbour that moved into its place stays.
    EXPECT_FALSE(composer.remove_item(a));
    ASSERT_EQ(draft.items().size(), 2u);
    EXPECT_EQ(draft.items()[0].id, b);
    EXPECT_EQ(draft.item(c)->name, "C");
    EXPECT_EQ(draft.item(a), nullptr);
}

TEST(Composer, ClinicSelectionKeepsOrDropsItems) {
    InvoiceDraft draft;
    Composer composer(draft);
    draft.append_item(item("Crown", 100));
    // This text carries a service and its price, so it must not outlive a change of clinic:
    // load_clinic below is expected to clear it.
    draft.set_selected_service("Crown — ₴ 100");
    ClinicContext nova;
    nova.name = "Nova";
    nova.doctors = {"Dr A", "Dr B"};
    composer.load_clinic(nova);
    EXPECT_EQ(draft.items().size(), 1u);  // a reload keeps the items
    EXPECT_EQ(draft.doctor(), "Dr A");
    EXPECT_EQ(draft.selected_service(), std::nullopt);
    ClinicContext empty;
    empty.name = "Empty";
    // Unlike load_clinic, select_clinic drops the items. A clinic with no doctors leaves "N/A" as
    // the doctor, where Nova gave the first of its list.
    composer.select_clinic(empty);
    EXPECT_TRUE(draft.items().empty());
    EXPECT_EQ(draft.doctor(), "N/A");
    EXPECT_EQ(composer.totals().subtotal, "₴ 0.00");
}

TEST(Composer, ChartCommands) {
    InvoiceDraft draft;
    Composer composer(draft);
    Recorder rec(draft);
    draft.append_item(item("Crown", 100, {{"55", "C"}, {"21", "Cm"}}));
    draft.append_item(item("Inlay", 50, {{"21", "In"}}));
    // No type has been set yet, so 15 is marked with the draft's initial type, which the check
    // below shows to be "C". The click on 11 comes after set_active_type and takes "X".
    composer.click_tooth(0, "15", false);
    composer.set_active_type("X");
    composer.click_tooth(0, "11", false);
    // Adds the items' teeth to the two clicked ones. Item order decides a clash: 21 is "Cm" in
    // Crown and "In" in the later Inlay, so "In" stays.
    composer.show_all_teeth();
    EXPECT_TRUE(draft.hybrid_rows());
    EXPECT_EQ(draft.rows().upper[3], "55");            // 55 in the slot of 15
    EXPECT_EQ(draft.selection().type_of("21"), "In");  // a later item wins
    EXPECT_EQ(draft.selection().type_of("15"), "C");   // kept in the selection though not shown
    EXPECT_EQ(draft.selection().type_of("11"), "X");
    // Tested with & because the last signal may carry further flags; both of these must be in the
    // same one.
    EXPECT_TRUE(rec.seen.back() & InvoiceDraft::ChartRows);
    EXPECT_TRUE(rec.seen.back() & InvoiceDraft::Selection);

    composer.switch_dentition();
    EXPECT_TRUE(draft.primary_teeth());
    EXPECT_FALSE(draft.hybrid_rows());
    EXPECT_EQ(draft.rows(), get_teeth_data("ISO", true));
    // The four are 55 and 21 from the items, and 15 and 11 from the clicks.
    EXPECT_EQ(draft.selection().size(), 4u);  // the selection survives the switch
    composer.switch_dentition();
    EXPECT_EQ(draft.rows(), get_teeth_data("ISO", false));

    // The third switch leaves the draft on primary teeth, so that clearing is shown to empty the
    // selection without going back to the permanent rows.
    composer.switch_dentition();
    composer.clear_all_teeth();
    EXPECT_TRUE(draft.selection().empty());
    EXPECT_EQ(draft.rows(), get_teeth_data("ISO", true));  // the rows of the dentition switch
}

TEST(Composer, ResetLeavesAFreshInvoiceOfTheSameClinic) {
    InvoiceDraft draft;
    Composer composer(draft);
    ClinicContext nova;
    nova.name = "Nova";
    nova.doctors = {"Dr A"};
    composer.load_clinic(nova);
    draft.append_item(item("Crown", 100));
    draft.set_patient("P");
    draft.set_discount_text("5");
    draft.set_stage_date(Stage::tryin, "01.02.2025");
    draft.set_edited_invoice(EditedInvoice{7, "250101120000", "2025-01-01 12:00"});
    draft.set_active_type("In");
    draft.set_shade("{\"body\": \"A2\"}");
    draft.set_tech_work({single_technician_entry("Ivan", 1)}, "Ivan", true);
    draft.set_taken_back(true);
    composer.switch_dentition();
    composer.click_tooth(0, "55", false);
    // Connected only after the setup, so the single signal counted below is the one from
    // reset_invoice.
    Recorder rec(draft);
    composer.reset_invoice();
    EXPECT_EQ(rec.seen.size(), 1u);
    EXPECT_TRUE(draft.items().empty());
    EXPECT_EQ(draft.patient(), "");
    EXPECT_EQ(draft.discount_text(), "");
    EXPECT_EQ(draft.stage_date(Stage::tryin), "");
    EXPECT_EQ(draft.edited_invoice(), std::nullopt);
    EXPECT_TRUE(draft.selection().empty());
    EXPECT_EQ(draft.shade(), "");
    EXPECT_TRUE(draft.tech_work().empty());
    EXPECT_FALSE(draft.tech_work_manually_edited());
    EXPECT_FALSE(draft.taken_back());
    EXPECT_FALSE(draft.primary_teeth());
    EXPECT_EQ(draft.rows(), get_teeth_data("ISO", false));
    // From here on come the values a reset keeps: clinic, doctor and active type.
    EXPECT_EQ(draft.clinic().name, "Nova");
    EXPECT_EQ(draft.doctor(), "Dr A");
    EXPECT_EQ(draft.active_type(), "In");
}

// The revision a save road compares counts what a save stores, not the item being composed.
TEST(InvoiceDraft, RevisionCountsWhatASaveStores) {
    struct Case {
        const char* what;
        std::function<void(InvoiceDraft&)> change;
        bool counted;
    };
    // The last row sets the empty name a fresh draft already has, so a setter call that changes
    // nothing must leave the revision alone.
    const Case cases[] = {
        {"patient", [](InvoiceDraft& d) { d.set_patient("Ann"); }, true},
        {"discount", [](InvoiceDraft& d) { d.set_discount_text("10%"); }, true},
        {"item", [](InvoiceDraft& d) { d.append_item(item("Crown", 10)); }, true},
        {"stage date", [](InvoiceDraft& d) { d.set_stage_date(Stage::tryin, "01.02.2025"); }, true},
        {"stored invoice",
         [](InvoiceDraft& d) {
             d.set_edited_invoice(EditedInvoice{3, "n", "d"});
         },
         true},
        {"marked tooth",
         [](InvoiceDraft& d) {
             // The item is built only for its tooth map; it never joins the draft, so just the
             // selection changes.
             d.set_selection(item("x", 0, {{"11", "C"}}).teeth_dict);
         },
         false},
        {"shade", [](InvoiceDraft& d) { d.set_shade("A2"); }, false},
        {"service", [](InvoiceDraft& d) { d.set_selected_service("Crown"); }, false},
        {"the same patient again", [](InvoiceDraft& d) { d.set_patient(""); }, false},
    };
    for (const Case& c : cases) {
        InvoiceDraft draft;
        // Each case gets its own draft, and only a difference in the revision is checked, not how
        // far it moves.
        const auto before = draft.revision();
        c.change(draft);
        EXPECT_EQ(draft.revision() != before, c.counted) << c.what;
    }
}
