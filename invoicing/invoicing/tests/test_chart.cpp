// Chart rows, hybrid rows, typed tooth lists, tooth box looks and chart clicks.
#include <gtest/gtest.h>

#include "invoicing/chart.h"

using namespace invoicing;

namespace {
// Joins a row with single spaces so that a whole chart row can be compared as one string. The
// separator is picked while `out` is still without the new key, so the first key gets none and an
// empty row gives an empty string.
std::string joined(const ToothRow& r) {
    std::string out;
    for (const auto& k : r) out += (out.empty() ? "" : " ") + k;
    return out;
}
// Builds a selection from key and type pairs in the order given. Keys and types are plain text, so
// a test can write an expected selection inline and compare whole maps.
ToothMap marked(std::initializer_list<std::pair<const char*, const char*>> entries) {
    ToothMap m;
    for (auto [k, v] : entries) m.set(k, v);
    return m;
}
}  // namespace

TEST(ChartRows, EverySystemAndDentition) {
    // Both rows are listed from the same side of the chart, which is why the lower ones count down
    // first: under US, 1 stands above 32 and 16 above 17.
    const struct {
        const char* system;
        bool primary;
        const char* upper;
        const char* lower;
    } cases[] = {
        {"ISO", false, "18 17 16 15 14 13 12 11 21 22 23 24 25 26 27 28",
         "48 47 46 45 44 43 42 41 31 32 33 34 35 36 37 38"},
        {"ISO", true, "55 54 53 52 51 61 62 63 64 65", "85 84 83 82 81 71 72 73 74 75"},
        {"US", false, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16",
         "32 31 30 29 28 27 26 25 24 23 22 21 20 19 18 17"},
        {"US", true, "A B C D E F G H I J", "T S R Q P O N M L K"},
        // Any system other than "ISO" is Universal.
        {"", false, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16",
         "32 31 30 29 28 27 26 25 24 23 22 21 20 19 18 17"},
        {"iso", true, "A B C D E F G H I J", "T S R Q P O N M L K"},
    };
    for (const auto& c : cases) {
        const ToothRows rows = get_teeth_data(c.system, c.primary);
        EXPECT_EQ(joined(rows.upper), c.upper) << c.system << c.primary;
        EXPECT_EQ(joined(rows.lower), c.lower) << c.system << c.primary;
    }
}

TEST(ChartRows, HybridRows) {
    // With no teeth marked, a hybrid chart has to equal the permanent one, in both rows.
    EXPECT_EQ(get_hybrid_teeth_data("ISO", {}), get_teeth_data("ISO", false));
    EXPECT_EQ(get_hybrid_teeth_data("US", {}), get_teeth_data("US", false));
    // 55 takes the slot of 15, its successor, and it does so even though 15 is marked as well. The
    // other fifteen slots stay as they were.
    const ToothRows fdi = get_hybrid_teeth_data("ISO", marked({{"55", "C"}, {"15", "C"}}));
    EXPECT_EQ(joined(fdi.upper), "18 17 16 55 14 13 12 11 21 22 23 24 25 26 27 28");
    // Keys that are no primary tooth of the system change nothing.
    EXPECT_EQ(get_hybrid_teeth_data("ISO", marked({{"A", "C"}})), get_teeth_data("ISO", false));
    // The reverse mix: an FDI number means nothing to the US chart, so no slot changes.
    EXPECT_EQ(get_hybrid_teeth_data("US", marked({{"55", "C"}})), get_teeth_data("US", false));

    ToothMap all_fdi, all_us;
    const ToothRows primary = get_teeth_data("ISO", true);
    for (const auto* r : {&primary.upper, &primary.lower})
        for (const auto& k : *r) all_fdi.set(k, "C");
    // The US primary teeth are the letters A to T, so a character loop reaches all twenty without
    // reading the rows under test.
    for (char c = 'A'; c <= 'T'; ++c) all_us.set(std::string(1, c), "C");
    const ToothRows full_fdi = get_hybrid_teeth_data("ISO", all_fdi);
    // With every primary tooth marked, ten slots of sixteen change in each row. The three at
    // either end have no primary predecessor and keep their permanent keys.
    EXPECT_EQ(joined(full_fdi.upper), "18 17 16 55 54 53 52 51 61 62 63 64 65 26 27 28");
    EXPECT_EQ(joined(full_fdi.lower), "48 47 46 85 84 83 82 81 71 72 73 74 75 36 37 38");
    const ToothRows full_us = get_hybrid_teeth_data("US", all_us);
    EXPECT_EQ(joined(full_us.upper), "1 2 3 A B C D E F G H I J 14 15 16");
    EXPECT_EQ(joined(full_us.lower), "32 31 30 T S R Q P O N M L K 19 18 17");
}

TEST(ParseTeethString, RangesAndSkippedParts) {
    using V = std::vector<long long>;
    // A range comes out in chart order whichever end was typed first, so 21-11 gives 11, 21. The
    // upper row runs into the lower one: 28-38 is 28 followed by the whole lower row. Commas and
    // semicolons both separate, and parts such as x, 4-5-6, -7 and 8- are dropped without stopping
    // the rest. Repeats are kept, and numbers on no chart row, such as 99 or 60, still pass.
    const struct {
        const char* text;
        const char* system;
        V expected;
    } cases[] = {
        {"11-13, 21", "ISO", {13, 12, 11, 21}},
        {"21-11", "ISO", {11, 21}},
        {"28-38", "ISO", {28, 48, 47, 46, 45, 44, 43, 42, 41, 31, 32, 33, 34, 35, 36, 37, 38}},
        {"5-3", "US", {3, 4, 5}},
        {"55-51", "US", {55, 54, 53, 52, 51}},
        {"1, 2;3 ,x, 4-5-6, -7, 8-", "US", {1, 2, 3}},
        {"99", "US", {99}},
        {"", "US", {}},
        {"A, B", "US", {}},
        {"12-12; 12", "ISO", {12, 12}},
        {"60-62", "ISO", {60, 61, 62}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_teeth_string(c.text, c.system), c.expected) << c.text;
}

TEST(ToothBoxLook, WidthsScalesAndJaws) {
    // The row length goes in as well because it changes the look: 54 is 65 wide in a primary row
    // of 10, but 50 in a row of 16.
    auto widths = [](const ToothRow& r, const char* system) {
        std::vector<int> w;
        for (const auto& k : r) w.push_back(tooth_box_look(k, system, r.size()).width);
        return w;
    };
    // These vectors are compared with exact equality on doubles, so a scale that is computed
    // rather than returned as the same constant could fail here by a rounding step.
    auto scales = [](const ToothRow& r, const char* system) {
        std::vector<double> s;
        for (const auto& k : r) s.push_back(tooth_box_look(k, system, r.size()).scale);
        return s;
    };
    const ToothRows fdi = get_teeth_data("ISO", false);
    EXPECT_EQ(widths(fdi.upper, "ISO"),
              (std::vector<int>{50, 50, 50, 42, 42, 34, 34, 34, 34, 34, 34, 42, 42, 50, 50, 50}));
    EXPECT_EQ(scales(fdi.upper, "ISO"), (std::vector<double>{1.1, 1.1, 1.1, 1.1, 1.1, 1.08, 1.1, 1.1, 1.1,
                                                             1.1, 1.08, 1.1, 1.1, 1.1, 1.1, 1.1}));
    // The lower jaw differs from the upper in its front six: the canines 43 and 33 drop to 1.0 and
    // the four incisors between them to 0.9.
    EXPECT_EQ(scales(fdi.lower, "ISO"), (std::vector<double>{1.1, 1.1, 1.1, 1.1, 1.1, 1.0, 0.9, 0.9, 0.9, 0.9,
                                                             1.0, 1.1, 1.1, 1.1, 1.1, 1.1}));
    for (const auto& k : fdi.upper) EXPECT_TRUE(tooth_box_look(k, "ISO", 16).upper) << k;
    for (const auto& k : fdi.lower) EXPECT_FALSE(tooth_box_look(k, "ISO", 16).upper) << k;

    const ToothRows us = get_teeth_data("US", false);
    EXPECT_EQ(widths(us.upper, "US"),
              (std::vector<int>{50, 50, 50, 42, 42, 34, 34, 34, 34, 34, 34, 42, 42, 50, 50, 50}));
    EXPECT_EQ(widths(us.lower, "US"),
              (std::vector<int>{50, 50, 50, 42, 42, 34, 34, 34, 34, 34, 34, 42, 42, 50, 50, 50}));
    // 16 and 17 are neighbours in number but lie in different jaws, so this pair pins the
    // boundary.
    EXPECT_TRUE(tooth_box_look("16", "US", 16).upper);
    EXPECT_FALSE(tooth_box_look("17", "US", 16).upper);
    EXPECT_DOUBLE_EQ(tooth_box_look("8", "US", 16).scale, 1.1);
    // US 24 stands in the slot of FDI 31 and US 27 in that of 43, so their scales must match the
    // ISO lower row above.
    EXPECT_DOUBLE_EQ(tooth_box_look("24", "US", 16).scale, 0.9);
    EXPECT_DOUBLE_EQ(tooth_box_look("27", "US", 16).scale, 1.0);

    const std::vector<int> primary_widths{65, 65, 55, 50, 50, 50, 50, 55, 65, 65};
    for (const char* system : {"ISO", "US"}) {
        const ToothRows p = get_teeth_data(system, true);
        EXPECT_EQ(widths(p.upper, system), primary_widths) << system;
        for (double s : scales(p.upper, system)) EXPECT_DOUBLE_EQ(s, 1.0);
        for (const auto& k : p.upper) EXPECT_TRUE(tooth_box_look(k, system, 10).upper) << k;
        for (const auto& k : p.lower) EXPECT_FALSE(tooth_box_look(k, system, 10).upper) << k;
    }
    // A primary tooth in a permanent slot takes the width of its picture tooth.
    EXPECT_EQ(tooth_box_look("54", "ISO", 16), (ToothBoxLook{50, 1.0, true, true}));
    EXPECT_EQ(tooth_box_look("A", "US", 16).width, 50);  // drawn as 17: a molar
    EXPECT_EQ(tooth_box_look("C", "US", 16).width, 34);  // drawn as 13: a canine
    // Teeth that do not read take base 11 (or 51 for an unknown letter under "US").
    EXPECT_EQ(tooth_box_look("Z", "ISO", 16).width, 34);
    EXPECT_TRUE(tooth_box_look("Z", "US", 16).upper);
}

TEST(ToggleTooth, ClicksAndShiftRanges) {
    const ToothRows rows = get_teeth_data("ISO", false);
    ToothMap sel;
    ChartAnchor anchor;
    // A Shift-click without an earlier click is a plain click.
    toggle_tooth(sel, anchor, rows.upper, 0, "12", "C", true);
    EXPECT_EQ(sel, marked({{"12", "C"}}));
    // A range passes the midline and overwrites types; both ends included.
    sel.set("11", "X");
    toggle_tooth(sel, anchor, rows.upper, 0, "22", "Cm", true);
    EXPECT_EQ(sel, marked({{"12", "Cm"}, {"11", "Cm"}, {"21", "Cm"}, {"22", "Cm"}}));
    // An anchor in the other row: a plain click.
    toggle_tooth(sel, anchor, rows.lower, 1, "41", "C", true);
    // The four upper teeth stay and 41 joins them. The anchor then moves to the clicked tooth
    // together with its row index, 1 for the lower row.
    EXPECT_EQ(sel.size(), 5u);
    EXPECT_EQ(anchor, (ChartAnchor{"41", 1}));
    // A plain click removes a tooth whatever its type, the next one adds the active type.
    toggle_tooth(sel, anchor, rows.upper, 0, "22", "C", false);
    EXPECT_FALSE(sel.contains("22"));
    toggle_tooth(sel, anchor, rows.upper, 0, "22", "C", false);
    EXPECT_EQ(sel.type_of("22"), "C");
    // Ranges chain from the last click, also one that removed a tooth; direction does not matter.
    toggle_tooth(sel, anchor, rows.upper, 0, "25", "C", false);  // removes nothing: adds 25
    toggle_tooth(sel, anchor, rows.upper, 0, "25", "C", false);  // removes 25, anchor stays 25
    toggle_tooth(sel, anchor, rows.upper, 0, "23", "In", true);
    EXPECT_EQ(sel.type_of("25"), "In");
    EXPECT_EQ(sel.type_of("24"), "In");
    EXPECT_EQ(sel.type_of("23"), "In");
    // The range ran from the anchor 25 back to 23, so 22, just outside it, keeps its own type.
    EXPECT_EQ(sel.type_of("22"), "C");
    // An anchor that is no longer in its row forms no range.
    const ToothRows primary = get_teeth_data("ISO", true);
    // The anchor is 23 with row index 0, and this click has row index 0 too. The index alone is
    // therefore not enough: the anchor's key must also be found in the row passed in.
    toggle_tooth(sel, anchor, primary.upper, 0, "53", "C", true);
    EXPECT_EQ(sel.type_of("53"), "C");
    EXPECT_FALSE(sel.contains("54"));
    // The click on 53 became the new anchor, so this range covers 53, 52, 51 and 61.
    toggle_tooth(sel, anchor, primary.upper, 0, "61", "C", true);
    for (const char* k : {"53", "52", "51", "61"}) EXPECT_EQ(sel.type_of(k), "C") << k;
}
