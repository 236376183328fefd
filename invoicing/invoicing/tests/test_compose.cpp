// Composing items on the draft without a window: adding, merging, shades, technicians' work and
// templates, taking an item back, clearing and reloading.
#include <gtest/gtest.h>

#include "invoicing/composer.h"

using namespace invoicing;

namespace {

// A price-list key holds the service name, a dash and the price as shown. The part before the dash
// becomes the item's name, while the price charged comes from the value stored beside the key.
const std::string CROWN = "Crown \u2014 $ 100";
const std::string SCAN = "Scan \u2014 $ 12,50";

// The prices mix numbers, text with a currency sign and decimal comma, and text that is no number,
// so that each way of reading a price has a service. The single doctor is the one the draft is
// expected to hold after loading or clearing.
ClinicContext clinic(const std::string& name = "Smile") {
    ClinicContext c;
    c.name = name;
    c.prices = {{CROWN, 100}, {SCAN, "$ 12,50"}, {"Wax \u2014 $ ?", "abc"}, {"Plain", 40.5}};
    c.doctors = {"Dr A"};
    c.address = "Main st";
    return c;
}

// Pairs a draft with the composer that works on it: tests act through the composer and read the
// outcome from the draft. `draft` must stay declared before `composer`, because members are
// initialised in that order and the composer is built from the draft.
struct Fixture {
    InvoiceDraft draft;
    Composer composer{draft};
    Fixture() {
        draft.set_currency("$");
        composer.load_clinic(clinic());
    }
    // Adds to the current selection instead of replacing it, so repeated calls pile up. It writes
    // the selection directly and does not go through a chart click.
    void mark(std::initializer_list<std::pair<const char*, const char*>> teeth) {
        ToothMap m = draft.selection();
        for (auto [k, v] : teeth) m.set(k, v);
        draft.set_selection(m);
    }
    // Accepts a merge as well as a new item, so tests that care about the difference call
    // `add_item` themselves. The result refers to the last item of the draft; a test that needs it
    // after the list changes takes a copy.
    const InvoiceItem& add(const std::string& service) {
        composer.choose_service(service);
        EXPECT_NE(composer.add_item(), Composer::AddOutcome::no_service);
        return draft.items().back();
    }
};

// Makes a template entry whose quantity is meant per tooth: `is_pt` is 1, and the same base is
// stored as text in `qty` and as a number in `base_qty`. Callers set `is_pt` back to 0 for work
// with a fixed quantity.
TechWorkEntry per_tooth(const char* tech, const char* proc, int base, double price) {
    TechWorkEntry e;
    e.tech = tech;
    e.proc = proc;
    e.qty = std::to_string(base);
    e.price = price;
    e.is_pt = 1;
    e.base_qty = base;
    return e;
}

}  // namespace

TEST(AddItem, CountedTeethInChartOrderAndQuantities) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> teeth;
        bool fixed;
        const char* teeth_text;
        long long qty;
        std::size_t dict_size;
    };
    // The text lists teeth in chart order, not in click order. The quantity is the number of teeth
    // not typed E, with 1 as the least, or 1 when fixed. `dict_size` counts E teeth too: 21, 22 as
    // E and 11 give a quantity of 2 but three stored teeth.
    const Case cases[] = {
        {"FDI clicks 21, 11, 12", {{"21", "C"}, {"11", "C"}, {"12", "C"}}, false, "12, 11, 21", 3, 3},
        {"an E tooth is kept but not counted",
         {{"21", "C"}, {"22", "E"}, {"11", "C"}},
         false,
         "11, 21",
         2,
         3},
        {"fixed quantity",
         {{"21", "C"}, {"11", "C"}, {"31", "C"}, {"41", "C"}},
         true,
         "11, 21, 41, 31",
         1,
         4},
        {"only E teeth count as none", {{"21", "E"}}, true, "", 1, 1},
        {"a tooth on no row goes last", {{"3", "C"}, {"21", "C"}}, false, "21, 3", 2, 2},
        {"primary teeth take their successors' slots", {{"61", "C"}, {"55", "C"}}, false, "55, 61", 2, 2},
    };
    for (const Case& c : cases) {
        Fixture f;
        // `mark` takes an initializer list, which a vector cannot turn into, so the teeth go in
        // one by one. That also keeps the click order of the case.
        for (auto [k, v] : c.teeth) f.mark({{k, v}});
        f.draft.set_fixed_qty(c.fixed);
        const InvoiceItem& item = f.add(CROWN);
        EXPECT_EQ(item.teeth, c.teeth_text) << c.what;
        EXPECT_EQ(item.qty, c.qty) << c.what;
        EXPECT_EQ(item.teeth_dict.size(), c.dict_size) << c.what;
        // With only an E tooth the quantity is 1, so the total is still one full price.
        EXPECT_DOUBLE_EQ(item.total, 100.0 * c.qty) << c.what;
        EXPECT_EQ(item.name, "Crown") << c.what;
        // The selection is cleared for the next item.
        EXPECT_TRUE(f.draft.selection().empty()) << c.what;
        // The fixed quantity belongs to the item just added; left on, it would hold the next item
        // at 1 too.
        EXPECT_FALSE(f.draft.fixed_qty()) << c.what;
        EXPECT_FALSE(f.draft.selected_service()) << c.what;
    }
}

TEST(AddItem, PricesAsTheListHoldsThem) {
    // The price is looked up under the key, not read from the key's text: the service missing from
    // the list costs 0.0 although its text says 5. Text that is no number also gives 0.0, and "$
    // 12,50" is read as 12.5.
    const std::pair<std::string, double> cases[] = {
        {CROWN, 100.0}, {SCAN, 12.5}, {"Wax \u2014 $ ?", 0.0}, {"Plain", 40.5}, {"Gone \u2014 $ 5", 0.0}};
    for (const auto& [key, price] : cases) {
        Fixture f;
        EXPECT_DOUBLE_EQ(f.add(key).price, price) << key;
    }
}

TEST(AddItem, WithoutServiceNothingChanges) {
    Fixture f;
    f.mark({{"11", "C"}});
    f.draft.set_shade("{\"body\": \"A3\"}");
    // The missing service has to be noticed before anything is cleared, so that the teeth and
    // shade already entered survive the refused add.
    EXPECT_EQ(f.composer.add_item(), Composer::AddOutcome::no_service);
    EXPECT_TRUE(f.draft.items().empty());
    EXPECT_EQ(f.draft.selection().size(), 1u);
    EXPECT_EQ(f.draft.shade(), "{\"body\": \"A3\"}");
}

TEST(AddItem, ToothlessItemsMergeOnlyWithEqualShades) {
    Fixture f;
    const std::string a3 = shade_record({"", "A3", "", ""});
    f.composer.choose_service(CROWN);
    f.draft.set_shade(a3);
    EXPECT_EQ(f.composer.add_item(), Composer::AddOutcome::added);
    f.composer.choose_service(CROWN);
    // The first add cleared the shade along with the service, so both must be set again for the
    // second item to be equal.
    f.draft.set_shade(a3);
    EXPECT_EQ(f.composer.add_item(), Composer::AddOutcome::merged);
    ASSERT_EQ(f.draft.items().size(), 1u);
    EXPECT_EQ(f.draft.items()[0].qty, 2);
    EXPECT_DOUBLE_EQ(f.draft.items()[0].total, 200.0);
    EXPECT_TRUE(f.draft.shade().empty());

    // Another shade, no shade, or teeth: separate items.
    f.composer.choose_service(CROWN);
    f.draft.set_shade(shade_record({"", "A2", "", ""}));
    EXPECT_EQ(f.composer.add_item(), Composer::AddOutcome::added);
    f.composer.choose_service(CROWN);
    EXPECT_EQ(f.composer.add_item(), Composer::AddOutcome::added);
    f.mark({{"11", "C"}});
    f.add(CROWN);
    f.mark({{"11", "C"}});
    f.add(CROWN);
    // The merged A3 item, the A2 item, the one without shade and the two with tooth 11 make five.
    // The last two are alike in teeth, service and shade and still stay apart, because items with
    // teeth do not merge.
    EXPECT_EQ(f.draft.items().size(), 5u);
}

TEST(AddItem, PerToothTemplateWorkFollowsTheItemQuantityUnlessEditedByHand) {
    struct Case {
        const char* what;
        bool fixed;
        bool hand_edited;
        const char* qty;
        const char* summary;
    };
    // Anna's base of 2 is multiplied by the item quantity: three teeth give 6, while a fixed
    // quantity of 1 leaves 2. Bob's entry is not per tooth and stays at 2 throughout. The summary
    // prints a price for Anna but none for Bob, whose price is 0.
    const Case cases[] = {
        {"three teeth", false, false, "6", "Anna (Crown x6 @150.0) + Bob (Glaze x2)"},
        {"fixed quantity", true, false, "2", "Anna (Crown x2 @150.0) + Bob (Glaze x2)"},
        {"edited by hand", false, true, "2", "Anna (Crown x2 @150.0) + Bob (Glaze x2)"},
    };
    for (const Case& c : cases) {
        Fixture f;
        // `choose_service` hands back a lookup when a template should be fetched. The result must
        // come back with that same lookup, so that the composer can tell whether it still fits the
        // current choice.
        auto lookup = f.composer.choose_service(CROWN);
        ASSERT_TRUE(lookup) << c.what;
        EXPECT_EQ(lookup->work_name, "Crown");
        TechWorkEntry glaze = per_tooth("Bob", "Glaze", 2, 0.0);
        glaze.is_pt = 0;
        ASSERT_TRUE(
            f.composer.apply_template(*lookup, std::vector{per_tooth("Anna", "Crown", 2, 150.0), glaze}));
        // Applied template work shows as the technician choice "MULTIPLE".
        EXPECT_EQ(f.draft.technician(), "MULTIPLE");
        // Saves the same people and quantities the template gave. What changes is the mark that
        // the work was set by hand, and that alone must stop the scaling.
        if (c.hand_edited)
            f.composer.save_distribution({{"Anna", "Crown", "2"}, {"Bob", "Glaze", "2"}},
                                         {{{"Anna", "Crown"}, 150.0}});
        // The teeth are marked after the template has been applied, so the per-tooth quantity can
        // be worked out no earlier than when the item is added.
        f.mark({{"11", "C"}, {"12", "C"}, {"21", "C"}});
        f.draft.set_fixed_qty(c.fixed);
        EXPECT_EQ(f.composer.add_item(), Composer::AddOutcome::added) << c.what;
        const InvoiceItem& item = f.draft.items().back();
        ASSERT_EQ(item.tech_data.size(), 2u) << c.what;
        EXPECT_EQ(item.tech_data[0].qty, c.qty) << c.what;
        EXPECT_EQ(item.tech_data[1].qty, "2") << c.what;
        EXPECT_EQ(item.tech_summary, c.summary) << c.what;
        // The work of the selection is gone; the technician choice shows no technician.
        EXPECT_TRUE(f.draft.tech_work().empty()) << c.what;
        EXPECT_EQ(f.draft.technician(), "") << c.what;
    }
}

// Adding an equal tooth-less item again, or taking an item back and changing its teeth, keeps the
// technicians' work in step with the item's quantity, unless the work was set by hand: a merge
// counts per-item work once per merged item (as two items added apart would), more teeth do not.
TEST(AddItem, MergedAndRetakenItemsKeepTheWorkInStepWithTheQuantity) {
    struct Case {
        const char* what;
        bool hand_edited;
        bool take_back;  // else: a second tooth-less add that merges
        long long qty;
        std::vector<std::string> work_qty;  // Anna (per tooth, base 2), Bob (fixed 2)
    };
    // A merge of two items of quantity 1 adds up both entries, so Anna and Bob each go from 2 to
    // 4. A retaken item with three teeth is scaled from the base instead: Anna has 2 x 3 = 6 and
    // Bob keeps 2. Work set by hand stays at 2 in both situations.
    const Case cases[] = {
        {"merged, template work", false, false, 2, {"4", "4"}},
        {"merged, work set by hand", true, false, 2, {"2", "2"}},
        {"taken back with more teeth, template work", false, true, 3, {"6", "2"}},
        {"taken back with more teeth, work set by hand", true, true, 3, {"2", "2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        // Chooses the service and supplies the work for one add. It has to run again before the
        // second add, since adding an item clears the service and the work from the draft.
        auto give_work = [&] {
            auto lookup = f.composer.choose_service(CROWN);
            TechWorkEntry glaze = per_tooth("Bob", "Glaze", 2, 0.0);
            glaze.is_pt = 0;
            if (lookup)
                f.composer.apply_template(*lookup, std::vector{per_tooth("Anna", "Crown", 2, 150.0), glaze});
            if (c.hand_edited)
                f.composer.save_distribution({{"Anna", "Crown", "2"}, {"Bob", "Glaze", "2"}},
                                             {{{"Anna", "Crown"}, 150.0}});
        };
        give_work();
        if (c.take_back) f.mark({{"11", "C"}});
        ASSERT_EQ(f.composer.add_item(), Composer::AddOutcome::added);
        if (c.take_back) {
            // Taking the item back puts tooth 11 into the selection again, and `mark` adds 12 and
            // 21 to it, so the item returns with three teeth.
            ASSERT_TRUE(f.composer.take_back(f.draft.items().back().id).found);
            f.mark({{"12", "C"}, {"21", "C"}});
            ASSERT_EQ(f.composer.add_item(), Composer::AddOutcome::added);
        } else {
            give_work();
            ASSERT_EQ(f.composer.add_item(), Composer::AddOutcome::merged);
        }
        // One item is left on either path: the merge grew the existing one, and taking back
        // removed the old one before the new add.
        ASSERT_EQ(f.draft.items().size(), 1u);
        const InvoiceItem& item = f.draft.items().back();
        EXPECT_EQ(item.qty, c.qty);
        std::vector<std::string> qtys;
        for (const auto& e : item.tech_data) qtys.push_back(e.qty);
        EXPECT_EQ(qtys, c.work_qty);
        // The stored summary must be rebuilt whenever entry quantities change; otherwise it would
        // still show the numbers from before the merge or the retake.
        EXPECT_EQ(item.tech_summary, tech_summary_text(item.tech_data));
    }

    // A single technician's entry counts the items it was given.
    Fixture f;
    f.composer.choose_technician("Ivan");
    f.composer.choose_service(CROWN);
    f.composer.add_item();
    // The technician is chosen again because the first add emptied the choice. The two entries of
    // quantity 1 then become one entry of 2, not two entries for the same name.
    f.composer.choose_technician("Ivan");
    f.composer.choose_service(CROWN);
    EXPECT_EQ(f.composer.add_item(), Composer::AddOutcome::merged);
    ASSERT_EQ(f.draft.items().back().tech_data.size(), 1u);
    EXPECT_EQ(f.draft.items().back().tech_data[0].qty, "2");
}

TEST(AddItem, BadBaseQuantityChangesNothing) {
    Fixture f;
    auto lookup = f.composer.choose_service(CROWN);
    TechWorkEntry e = per_tooth("Anna", "Crown", 1, 0);
    // `base_qty` can hold text as well as a number, so a stored base may turn out to be
    // unreadable. That comes to light when the quantity is scaled for the item.
    e.base_qty = "two";
    f.composer.apply_template(*lookup, std::vector{e});
    f.mark({{"11", "C"}});
    // The failure must come before the draft is touched: no item is appended, the tooth stays
    // selected and the entry keeps its old quantity, so the user can correct the work and add
    // again.
    EXPECT_THROW(f.composer.add_item(), std::runtime_error);
    EXPECT_TRUE(f.draft.items().empty());
    EXPECT_EQ(f.draft.selection().size(), 1u);
    EXPECT_EQ(f.draft.tech_work()[0].qty, "1");
}

TEST(TechnicianChoice, SingleTechnicianMultipleAndClearing) {
    Fixture f;
    // Starts from hand-set work to show that picking one technician drops both the work and its
    // hand-edited mark.
    f.composer.save_distribution({{"Anna", "Crown", "1"}}, {});
    EXPECT_TRUE(f.draft.tech_work_manually_edited());
    // The return value says whether the distribution dialog should open, which for a plain name is
    // false.
    EXPECT_FALSE(f.composer.choose_technician("Boris"));
    EXPECT_TRUE(f.draft.tech_work().empty());
    EXPECT_FALSE(f.draft.tech_work_manually_edited());
    EXPECT_EQ(f.draft.technician(), "Boris");
    // A single technician keeps the template out and makes the single-technician entry.
    EXPECT_FALSE(f.composer.choose_service(CROWN));
    f.mark({{"11", "C"}, {"21", "C"}});
    f.composer.add_item();
    const InvoiceItem& item = f.draft.items().back();
    // For a single technician the summary is just the name, without service or quantity, and the
    // entry's quantity follows the two marked teeth.
    EXPECT_EQ(item.tech_summary, "Boris");
    ASSERT_EQ(item.tech_data.size(), 1u);
    EXPECT_EQ(item.tech_data[0], single_technician_entry("Boris", 2));
    // "MULTIPLE" opens the dialog and leaves no choice.
    f.composer.choose_technician("Anna");
    EXPECT_TRUE(f.composer.choose_technician("MULTIPLE"));
    EXPECT_EQ(f.draft.technician(), "");
    // Without any technician work an item has none.
    f.add(CROWN);
    EXPECT_TRUE(f.draft.items().back().tech_data.empty());
    EXPECT_EQ(f.draft.items().back().tech_summary, "");
}

TEST(Distribution, CompleteRowsOnlyWithTheirPrices) {
    const TechPrices prices = {{{"Anna", "Crown"}, 150.0}, {{"Bob", "Glaze"}, 0.0}};
    // A row counts when technician, work and quantity are all filled in and the quantity is not
    // zero. Of these eight, the first and the last three pass. Their order is kept, and the
    // repeated Anna row stays a second entry instead of being merged.
    const std::vector<DistributionRow> rows = {
        {"Anna", "Crown", "2"}, {"Anna", "", "1"},       {"", "Crown", "1"},   {"Bob", "Glaze", "0"},
        {"Bob", "Glaze", ""},   {"Bob", "Glaze", "007"}, {"Cid", "Scan", "1"}, {"Anna", "Crown", "2"}};
    auto work = distribution_work(rows, prices);
    ASSERT_EQ(work.size(), 4u);
    EXPECT_EQ(tech_summary_text(work),
              "Anna (Crown x2 @150.0) + Bob (Glaze x007) + Cid (Scan x1) + Anna (Crown x2 @150.0)");
    // The quantity stays as typed, so "007" is not shortened to 7, and it is copied into
    // `base_qty`. With `is_pt` at 0 such work is not scaled by teeth. The text comparison also
    // pins the order of the JSON fields.
    EXPECT_EQ(work[1].to_json().dump(),
              R"({"tech":"Bob","proc":"Glaze","qty":"007","price":0.0,"is_pt":0,"base_qty":"007"})");

    Fixture f;
    f.composer.save_distribution(rows, prices);
    EXPECT_EQ(f.draft.tech_work().size(), 4u);
    EXPECT_TRUE(f.draft.tech_work_manually_edited());
    // Hand-distributed work keeps the next service's template out.
    EXPECT_FALSE(f.composer.choose_service(SCAN));
    // No complete row clears the work.
    f.composer.save_distribution({{"Anna", "", "1"}}, prices);
    EXPECT_TRUE(f.draft.tech_work().empty());
    EXPECT_FALSE(f.draft.tech_work_manually_edited());
    // With the work and its hand-edited mark gone, choosing a service asks for a template again.
    EXPECT_TRUE(f.composer.choose_service(SCAN));
}

TEST(Templates, ALateResultIsDropped) {
    Fixture f;
    auto first = f.composer.choose_service(CROWN);
    auto second = f.composer.choose_service(SCAN);
    ASSERT_TRUE(first && second);
    // Choosing a second service outdates the first lookup, even though neither result has arrived
    // yet.
    EXPECT_FALSE(f.composer.is_current(*first));
    EXPECT_TRUE(f.composer.apply_template(*second, std::vector{per_tooth("Cid", "Scan", 1, 0)}));
    // The older result arrives last and must be refused, or Anna's crown work would replace the
    // scan work that belongs to the current service.
    EXPECT_FALSE(f.composer.apply_template(*first, std::vector{per_tooth("Anna", "Crown", 1, 0)}));
    EXPECT_EQ(f.draft.tech_work_summary(), "Cid (Scan x1)");

    // A technician chosen while a lookup runs wins over its result.
    auto third = f.composer.choose_service(CROWN);
    f.composer.choose_technician("Boris");
    EXPECT_FALSE(f.composer.apply_template(*third, std::vector{per_tooth("Anna", "Crown", 1, 0)}));
    EXPECT_EQ(f.draft.technician(), "Boris");

    // A service without a template clears earlier template work.
    f.composer.choose_technician("");
    auto fourth = f.composer.choose_service(CROWN);
    f.composer.apply_template(*fourth, std::vector{per_tooth("Anna", "Crown", 1, 0)});
    auto fifth = f.composer.choose_service(SCAN);
    ASSERT_TRUE(fifth);  // template work (not hand-edited) is replaced by the next template
    // An empty result is still applied and returns true, because its lookup is current. Its effect
    // is to remove the work the earlier template left behind.
    EXPECT_TRUE(f.composer.apply_template(*fifth, std::nullopt));
    EXPECT_TRUE(f.draft.tech_work().empty());
    EXPECT_EQ(f.draft.technician(), "");
    EXPECT_FALSE(f.composer.choose_service(std::string()));
}

TEST(Shade, RecordTextsInBothLanguages) {
    const std::pair<ShadeChoice, std::string> cases[] = {
        {{}, ""},
        {{"", "A3", "", ""}, R"({"body": "A3"})"},
        {{"A1", "A3", "B1", "Yes"},
         R"({"cervical": "A1", "body": "A3", "incisal": "B1", "transparency": "Yes"})"},
        {{"", "", "", "\u0422\u0430\u043a"}, R"({"transparency": "\u0422\u0430\u043a"})"},
        {{"", "", "", "\u041d\u0456"}, R"({"transparency": "\u041d\u0456"})"},
        {{"3M2", "", "", "No"}, R"({"cervical": "3M2", "transparency": "No"})"},
    };
    for (const auto& [choice, text] : cases) {
        EXPECT_EQ(shade_record(choice), text);
        // Reads back without any labels: the JSON keys do not depend on the language, so a record
        // written under one language opens under another.
        EXPECT_EQ(read_shade_record(text, {}), choice) << text;
    }
    // Equal choices give equal texts, so items merge on them.
    EXPECT_EQ(shade_record({"", "A3", "", ""}), shade_record({"", "A3", "", ""}));
}

TEST(Shade, OlderPlainTextIsReadWithTheCurrentLanguagesLabels) {
    const ShadeLabels uk{"\u0428\u0438\u0439\u043a\u0430", "\u0422\u0456\u043b\u043e",
                         "\u0420\u0456\u0437\u0435\u0446\u044c",
                         "\u041f\u0440\u043e\u0437\u043e\u0440\u0456\u0441\u0442\u044c"};
    const ShadeLabels en{"Cervical", "Body", "Incisal", "Transparency"};
    // The plain form names each part by its label in the language it was written in. It can
    // therefore be split correctly only with the same labels, and a part that is absent, here
    // Incisal, stays empty.
    const std::string older = "Cervical: A1 | Body: A3 | Transparency: Yes";
    EXPECT_EQ(read_shade_record(older, en), (ShadeChoice{"A1", "A3", "", "Yes"}));
    // None of the Ukrainian labels occurs in the text, so the choice is empty rather than partly
    // filled.
    EXPECT_EQ(read_shade_record(older, uk), ShadeChoice{});
    EXPECT_EQ(read_shade_record("A2", en), ShadeChoice{});
    EXPECT_EQ(read_shade_record("42", en), ShadeChoice{});  // JSON, but no object
    // The stored word is offered again just when it equals one of the two words of the current
    // language. The Ukrainian word for yes matches neither "Yes" nor "No", so the choice starts
    // empty.
    EXPECT_EQ(transparency_start("Yes", "Yes", "No"), "Yes");
    EXPECT_EQ(transparency_start("\u0422\u0430\u043a", "Yes", "No"), "");
}

TEST(TakeBack, ThenAddRestoresTheItem) {
    Fixture f;
    // The E tooth is part of the check: it is missing from the item's tooth text but kept in its
    // stored teeth, so it must return to the selection.
    f.mark({{"21", "C"}, {"11", "Cm"}, {"22", "E"}});
    f.draft.set_shade(shade_record({"A1", "A2", "", "Yes"}));
    f.composer.save_distribution({{"Anna", "Crown", "2"}}, {{{"Anna", "Crown"}, 150.0}});
    // A copy, not a reference, because taking the item back removes it from the draft while its
    // content is still needed for comparison.
    const InvoiceItem original = f.add(CROWN);
    // A second item shows that the right one is found by its id and that the other stays in the
    // list.
    f.add(SCAN);

    auto back = f.composer.take_back(original.id);
    EXPECT_TRUE(back.found);
    EXPECT_FALSE(back.lookup);  // hand-given work: no template
    EXPECT_EQ(f.draft.items().size(), 1u);
    EXPECT_TRUE(f.draft.taken_back());
    EXPECT_EQ(f.draft.selected_service(), CROWN);
    EXPECT_EQ(f.draft.selection(), original.teeth_dict);
    EXPECT_EQ(f.draft.shade(), original.shade);
    EXPECT_EQ(f.draft.tech_work(), original.tech_data);
    EXPECT_TRUE(f.draft.tech_work_manually_edited());
    // Work taken back is hand-edited: a new service choice keeps it.
    EXPECT_FALSE(f.composer.choose_service(CROWN));

    EXPECT_EQ(f.composer.add_item(), Composer::AddOutcome::added);
    EXPECT_FALSE(f.draft.taken_back());
    // Compares content and leaves the id out: the item added again has a new one, which is why the
    // old id is not found below.
    EXPECT_TRUE(f.draft.items().back().same_content(original));
    EXPECT_FALSE(f.composer.take_back(original.id).found);
}

TEST(TakeBack, DentitionServiceAndTemplateProposal) {
    Fixture f;
    // 55 is a primary tooth, so taking this item back must also switch the chart to primary teeth;
    // otherwise the selected tooth would not be on it.
    f.mark({{"55", "C"}});
    const InvoiceItem primary = f.add(CROWN);
    f.composer.choose_technician("Boris");
    const InvoiceItem single = f.add("Plain");
    // Has no technician although Boris was chosen before, since adding the previous item emptied
    // that choice.
    const InvoiceItem bare = f.add(SCAN);

    f.composer.take_back(primary.id);
    EXPECT_TRUE(f.draft.primary_teeth());
    EXPECT_TRUE(f.draft.selection().contains("55"));
    f.composer.reset_invoice();

    // An older item with a technician's name and no entries: the name comes back as the choice,
    // shown even when the profile lists no such name.
    InvoiceItem named = single;
    // Clears the entries but leaves the summary "Boris" in place, which is then the one source for
    // the technician's name.
    named.tech_data.clear();
    f.draft.append_item(named);
    // The id is read from the draft after appending, not from the copy that was passed in.
    f.composer.take_back(f.draft.items().back().id);
    EXPECT_EQ(f.draft.technician(), "Boris");
    EXPECT_FALSE(f.draft.primary_teeth());

    // No work at all: the template of the service is proposed again.
    f.composer.reset_invoice();
    f.draft.append_item(bare);
    auto back = f.composer.take_back(f.draft.items().back().id);
    ASSERT_TRUE(back.lookup);
    // The lookup carries the bare service name, the part of the price key before the dash.
    EXPECT_EQ(back.lookup->work_name, "Scan");

    // A service no longer in the price list leaves the service choice as it was.
    f.composer.reset_invoice();
    InvoiceItem gone = bare;
    gone.name = "Gone";
    f.draft.append_item(gone);
    // Chosen beforehand so that an unchanged choice can be told from one that was emptied.
    f.composer.choose_service(CROWN);
    f.composer.take_back(f.draft.items().back().id);
    EXPECT_EQ(f.draft.selected_service(), CROWN);
}

namespace {
// Everything of a draft that clearing resets, as one comparable value.
auto reset_state(const InvoiceDraft& d) {
    // The clinic and doctor are left out because they survive a clearing, and an edited invoice
    // counts just as present or not. Whoever adds a draft field that clearing resets should add it
    // here as well, or a leftover value would go unnoticed.
    return std::make_tuple(d.items().size(), d.patient(), d.discount_text(), d.expenses(), d.notes(),
                           d.lab_notes(), d.include_notes(), d.selection(), d.anchor(), d.primary_teeth(),
                           d.rows(), d.shade(), d.selected_service(), d.technician(), d.tech_work(),
                           d.tech_work_summary(), d.tech_work_manually_edited(), d.fixed_qty(),
                           d.taken_back(), d.stage_date(Stage::received), d.stage_date(Stage::tryin),
                           d.stage_date(Stage::delivered), d.edited_invoice().has_value());
}

// Gives the draft a value in nearly everything a clearing resets. The item comes first, because
// adding it empties the selection, shade, service, technician's work and fixed quantity, which are
// then filled again for an unfinished next item.
void fill(Fixture& f) {
    f.add(CROWN);
    f.draft.set_patient("Ivanenko");
    f.draft.set_discount_text("10%");
    f.draft.set_expenses("5");
    f.draft.set_notes("n");
    f.draft.set_lab_notes("l");
    f.draft.set_include_notes(true);
    f.draft.set_stage_date(Stage::tryin, "01.02.2026");
    f.draft.set_edited_invoice(EditedInvoice{7, "250101120000", "01.01.2026"});
    // The dentition is switched before the click so that the clicked key comes from the primary
    // row now shown. The click goes through the composer, which sets the anchor as well as the
    // selection.
    f.composer.switch_dentition();
    f.composer.click_tooth(0, f.draft.rows().upper.front(), false);
    f.draft.set_shade(shade_record({"A1", "", "", ""}));
    f.draft.set_fixed_qty(true);
    f.composer.choose_service(CROWN);
    f.composer.save_distribution({{"Anna", "Crown", "1"}}, {});
}
}  // namespace

TEST(Clearing, ResetLeavesNoHiddenState) {
    Fixture f, fresh;
    fill(f);
    auto pending = f.composer.choose_service(SCAN);
    f.composer.reset_invoice();
    // Compares with a fixture that was only set up, so clearing must give the state of a draft
    // whose clinic has just been loaded.
    EXPECT_EQ(reset_state(f.draft), reset_state(fresh.draft));
    EXPECT_EQ(f.draft.clinic(), fresh.draft.clinic());
    EXPECT_EQ(f.draft.doctor(), "Dr A");
    // A template read started before the clearing does not bring its work back.
    EXPECT_FALSE(f.composer.apply_template(*pending, std::vector{per_tooth("Anna", "Crown", 1, 0)}));
}

TEST(Reload, KeepsTheDraftAndNamesTheServicesThatAreGone) {
    Fixture f;
    fill(f);
    // Replaces the hand-set work from `fill` with a plain choice of technician, so the reload can
    // be checked to keep that choice.
    f.composer.choose_technician("Boris");
    f.draft.set_edited_invoice(invoicing::EditedInvoice{12, "250101120000", "01.01.2026"});
    const ToothMap selection = f.draft.selection();
    const auto items = f.draft.items();
    const std::string doctor = f.draft.doctor();
    ASSERT_FALSE(items.empty());
    // The draft's clinic read again, without the items' service: the draft stays, the service is named.
    invoicing::ClinicContext again = f.draft.clinic();
    // Replaces the whole price list, so the item's service is no longer in it although the clinic
    // is the same.
    again.prices.clear();
    again.prices.push_back({"Other work \u2014 \u20b4 5", 5});
    const std::vector<std::string> gone = f.composer.reload(again);
    // The missing service is named by the item's name, "Crown", not by its full price-list key.
    EXPECT_EQ(gone, (std::vector<std::string>{items.front().name}));
    EXPECT_EQ(f.draft.items().size(), items.size());
    EXPECT_TRUE(f.draft.edited_invoice());
    EXPECT_EQ(f.draft.technician(), "Boris");
    EXPECT_EQ(f.draft.selection(), selection);
    EXPECT_EQ(f.draft.doctor(), doctor);
    EXPECT_EQ(f.draft.patient(), "Ivanenko");
    EXPECT_EQ(f.draft.clinic().prices.size(), 1u);

    // No clinic read: the clinic context stays.
    const std::string name = f.draft.clinic().name;
    // The price list read before is still in place, so the same service is reported as gone again.
    EXPECT_EQ(f.composer.reload(std::nullopt), gone);
    EXPECT_EQ(f.draft.clinic().name, name);
    EXPECT_EQ(f.draft.items().size(), items.size());

    // A clinic chosen by the user discards the items and ends the edit too.
    Fixture g;
    fill(g);
    // `select_clinic` starts over for another clinic, whereas `load_clinic` further down changes
    // the clinic underneath an existing invoice. Swapping the two would either lose a loaded
    // invoice's items or carry items over to a clinic with other prices.
    g.composer.select_clinic(clinic("Third"));
    EXPECT_TRUE(g.draft.items().empty());
    EXPECT_FALSE(g.draft.edited_invoice());
    // Loading a clinic for a loaded invoice keeps both.
    Fixture h;
    fill(h);
    h.composer.load_clinic(clinic("Third"));
    // The one item is the crown that `fill` added; the teeth and work entered after it were not
    // added as an item.
    EXPECT_EQ(h.draft.items().size(), 1u);
    EXPECT_TRUE(h.draft.edited_invoice());
}
