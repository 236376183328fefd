// The pure rules of the history screen: stages, sums, money and date texts, periods, paging, the
// texts of a table row and the card values.
#include <gtest/gtest.h>

#include <cmath>

#include "casebook/core/rules.h"

using namespace casebook;

namespace {

// Checks pure functions by feeding them small literal tables and hand-built rows, then comparing
// the exact values and texts they return; no store or clock is touched. The current day is passed
// in as an argument, and the fixed date here stands for it wherever a stage or a row text depends
// on today, so the results do not change with the calendar. The cases build on one another: date
// parsing and stage classification decide which rows are summed, and the money, date and
// technician cost rules reappear inside the row texts and the cards. The cost of a technicians
// list is computed by two routes, a fast scan and a full parse, which must agree wherever the scan
// gives an answer. Each test builds its own data, so the tests can run in any order.
const DateTime TODAY{2025, 3, 5};

// Builds a row with just the money fields set. `paid` is a code, not a flag: 0 unpaid, 1 paid in
// full, 2 paid in part with the sum in `paid_amount`. A negative `discount` is a surcharge. The
// stage dates stay empty, so such a row classifies as pending until a test sets `is_delivered`.
HistoryRow row_with(double total, int paid, double paid_amount = 0.0, double discount = 0.0) {
    HistoryRow r;
    r.total = total;
    r.paid = paid;
    r.paid_amount = paid_amount;
    r.discount = discount;
    return r;
}

}  // namespace

// The stages are tried from the last to the first: the delivered flag, then the delivery, try-in
// and received dates, and a date counts once it is today or earlier. With today at 5 March, a
// try-in on the 4th and a delivery on the 6th give try-in, because the delivery has not come yet.
TEST(Stages, ClassificationFollowsTheLatestStageReached) {
    struct Case {
        const char *rec, *tryin, *del;
        int delivered;
        DeliveryStage want;
    } cases[] = {
        {"", "", "", 1, DeliveryStage::delivered},
        {"01.03.2025", "", "05.03.2025", 0, DeliveryStage::delivery},  // delivery day is today
        {"", "04.03.2025", "06.03.2025", 0, DeliveryStage::tryin},     // delivery tomorrow
        {"06.03.2025", "", "", 0, DeliveryStage::pending},             // only a future date
        {"2025-03-01", "", "", 0, DeliveryStage::received},            // the other stored form
        {"01.03.2025", "5/3/2025", "05-03-2025", 0,
         DeliveryStage::received},                                     // unreadable dates count as none
        {"01.03.2025", "", "01.03.2025", 2, DeliveryStage::delivery},  // only 1 means delivered
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_delivery_stage(c.rec, c.tryin, c.del, c.delivered, TODAY), c.want)
            << c.rec << "|" << c.tryin << "|" << c.del << "|" << c.delivered;
}

// Surrounding blanks are trimmed before the cut to ten characters, otherwise "  2025-03-05  "
// would lose its day. The cut explains the fourth case: "5.3.2025 14:30" becomes "5.3.2025 1",
// which is no date, while the same short date alone is read. A day that does not exist, such as 31
// February, gives no date instead of rolling over into March.
TEST(Stages, StageDatesReadTheirFirstTenCharacters) {
    struct Case {
        const char* text;
        std::optional<DateTime> want;
    } cases[] = {
        {"05.03.2025 14:30", DateTime{2025, 3, 5}},
        {"  2025-03-05  ", DateTime{2025, 3, 5}},
        {"5.3.2025", DateTime{2025, 3, 5}},
        {"5.3.2025 14:30", std::nullopt},
        {"5/3/2025", std::nullopt},
        {"05-03-2025", std::nullopt},
        {"31.02.2025", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_stage_date(c.text), c.want) << c.text;
    EXPECT_EQ(stage_from_name("tryin"), DeliveryStage::tryin);
    // "all" is not a stage, so it yields the same nullopt that the summary takes as no stage
    // filter.
    EXPECT_EQ(stage_from_name("all"), std::nullopt);
}

// The four rows cover part payment, full payment with a surcharge, no payment with a discount, and
// overpayment. The second row has paid code 1 and a `paid_amount` of 0, yet adds its whole total
// of 500 to the paid sum: for code 1 the amount field is not consulted.
TEST(Stages, SummaryOfRowsOfTheChosenStage) {
    std::vector<HistoryRow> rows = {row_with(1000, 2, 300), row_with(500, 1, 0, -50), row_with(200, 0, 0, 20),
                                    row_with(1000, 2, 1200)};
    auto s = summary_from_rows(rows, std::nullopt, TODAY);
    EXPECT_DOUBLE_EQ(s.paid, 300 + 500 + 1200);
    // The part-paid row leaves 1000 - 300 = 700, the unpaid one 200, and the overpaid one 1000 -
    // 1200 = -200, so the debt is 700. Clamping each row at zero would give 900. Discounts and
    // surcharges are summed apart and do not change the debt.
    EXPECT_DOUBLE_EQ(s.unpaid, 700 + 200 - 200);  // an over-paid invoice lowers the debt
    EXPECT_DOUBLE_EQ(s.discounts, 20);
    EXPECT_DOUBLE_EQ(s.surcharges, 50);
    EXPECT_EQ(summary_from_rows({}, std::nullopt, TODAY), database::FinancialSummary{});

    // Only the second row now has the flag, and the others have no dates and stay pending, so the
    // filter leaves its 500 paid and its surcharge of 50.
    rows[1].is_delivered = 1;
    auto delivered = summary_from_rows(rows, DeliveryStage::delivered, TODAY);
    EXPECT_EQ(delivered, (database::FinancialSummary{500, 0, 0, 50}));
}

TEST(Texts, Money) {
    struct Case {
        double value;
        const char* want;
    } cases[] = {
        {1234567, "1 234 567"},
        {1234.5, "1 234.50"},
        {-1500, "-1 500"},
        {0, "0"},
        {-0.0, "0"},
        {0.25, "0.25"},
        {12.0, "12"},
        {1000000.5, "1 000 000.50"},
        {999.999, "1 000"},  // its kopecks are whole
    };
    for (const auto& c : cases) EXPECT_EQ(format_money(c.value), c.want) << c.value;
    // NaN has no digits to group, so it is shown as zero.
    EXPECT_EQ(format_money(std::nan("")), "0");
}

// The US form keeps English month names whatever the language, while the ISO form takes them from
// the language.
TEST(Texts, DatesByToothSystemAndLanguage) {
    struct Case {
        const char *system, *lang, *want;
    } cases[] = {
        {"US", "uk", "Mar 05, 2025"},
        {"US", "en", "Mar 05, 2025"},
        {"ISO", "uk", "05 бер 2025"},
        {"ISO", "en", "05 Mar 2025"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_date_for_display(TODAY, c.system, c.lang), c.want);
    // The day is padded to two digits but the year is not padded to four.
    EXPECT_EQ(format_date_for_display(DateTime{987, 12, 1}, "ISO", "en"), "01 Dec 987");
}

// A JSON object is turned into labelled parts joined by " | ", with empty values left out, so
// "body" disappears. The stored "Так" is shown as "Yes" in English.
TEST(Texts, ShadeLine) {
    const char* record = R"({"cervical": "A2", "body": "", "incisal": "B1", "transparency": "Так"})";
    EXPECT_EQ(format_shade_phrasebook(record, "en"), "Cervical: A2 | Incisal: B1 | Transparency: Yes");
    EXPECT_EQ(format_shade_phrasebook("A2", "en"), "A2");
    // This is valid JSON but not an object, so it comes back as it was stored, like the plain text
    // "A2" above. An empty object, by contrast, gives an empty line.
    EXPECT_EQ(format_shade_phrasebook("[1, 2]", "en"), "[1, 2]");
    EXPECT_EQ(format_shade_phrasebook("{}", "en"), "");
    EXPECT_EQ(format_shade_phrasebook(R"({"transparency": "No"})", "en"), "Transparency: No");
}

// The shifted period runs from the first to the last day of the target month, and the starting day
// is not carried over: 31 January plus one month must give February, not spill into March. Shifts
// may cross several years: March 2025 minus 15 months is December 2023.
TEST(Periods, MonthsAndShifts) {
    struct Case {
        DateTime from;
        int delta;
        DateTime start, end;
    } cases[] = {
        {{2025, 1, 17}, -1, {2024, 12, 1}, {2024, 12, 31}},  {{2024, 1, 10}, 1, {2024, 2, 1}, {2024, 2, 29}},
        {{2025, 12, 3}, 1, {2026, 1, 1}, {2026, 1, 31}},     {{2023, 1, 31}, 1, {2023, 2, 1}, {2023, 2, 28}},
        {{2025, 3, 15}, -15, {2023, 12, 1}, {2023, 12, 31}},
    };
    for (const auto& c : cases) {
        Period p = shift_month(c.from, c.delta);
        EXPECT_EQ(p.start, c.start);
        EXPECT_EQ(p.end, c.end);
    }
    DateTime now{2024, 2, 15, 10, 15, 42};
    Period month = month_of(now);
    EXPECT_EQ(month.start, (DateTime{2024, 2, 1, 10, 15, 42}));  // the time of day is kept
    EXPECT_EQ(month.end, (DateTime{2024, 2, 29, 10, 15, 42}));
    // Century years are leap years only when divisible by 400, so 2100 has 28 days in February and
    // 2000 has 29.
    EXPECT_EQ(days_in_month(2100, 2), 28);
    EXPECT_EQ(days_in_month(2000, 2), 29);
    EXPECT_EQ(days_in_month(2025, 4), 30);

    // The period starts at midnight while `now` is 10:15:42, so the comparison goes by date and
    // not by time of day. A period that starts on the 2nd is not the current month, even though it
    // lies inside it.
    EXPECT_TRUE(is_current_month({{2024, 2, 1}, {2024, 2, 29}}, now));
    EXPECT_FALSE(is_current_month({{2024, 2, 2}, {2024, 2, 29}}, now));
    EXPECT_FALSE(is_current_month({{2024, 1, 1}, {2024, 1, 31}}, now));
}

// A page holds 50 rows, so the 51st row opens a second page. An empty list still has one page,
// which keeps the label at "1 / 1" and lets "last" land on page 1.
TEST(Paging, CountsLabelsAndSlices) {
    EXPECT_EQ(page_label(1, 0), "1 / 1");
    EXPECT_EQ(page_label(1, 50), "1 / 1");
    EXPECT_EQ(page_label(1, 51), "1 / 2");
    EXPECT_EQ(page_label(1, 300), "1 / 6");
    struct Case {
        const char* action;
        int page;
        std::size_t rows;
        int want;
    } cases[] = {
        {"next", 1, 51, 2},  {"next", 2, 51, 2},   {"prev", 1, 51, 1},      {"prev", 2, 51, 1},
        {"last", 1, 120, 3}, {"first", 3, 120, 1}, {"sideways", 2, 120, 2}, {"last", 1, 0, 1},
    };
    // Moves stop at the first and last page, and an unknown action leaves the page as it is.
    for (const auto& c : cases) EXPECT_EQ(page_after(c.action, c.page, c.rows), c.want) << c.action << c.page;
    // The slice is a half-open range of row indexes: page 3 starts at (3 - 1) * 50 = 100 and its
    // end is cut from 150 to the 120 rows there are.
    EXPECT_EQ(page_slice(3, 120), (std::pair<std::size_t, std::size_t>{100, 120}));
    EXPECT_EQ(page_slice(2, 51), (std::pair<std::size_t, std::size_t>{50, 51}));
    // A page past the end would start at 150; both ends are cut to 120, which gives an empty slice
    // instead of an index outside the rows.
    EXPECT_EQ(page_slice(4, 120), (std::pair<std::size_t, std::size_t>{120, 120}));
}

TEST(RowTexts, TotalTooltipAndCells) {
    HistoryRow r;
    r.id = 7;
    r.invoice_num = "250305101500";
    r.date = "2025-03-05 10:15";
    r.clinic = "Smile_Dent";
    r.total = 1500;
    r.expenses = 100;
    r.discount = -50;
    r.tech_data = R"([{"tech": "Ivan", "qty": 2, "price": 100}, {"tech": "Olha", "qty": 1, "price": 100}])";
    InternalNumbers internal{{7, 7}};
    RowContext cx;
    // The context holds a pointer to the map, so the map must outlive every use of the context.
    cx.internal_numbers = &internal;
    cx.today = TODAY;
    RowTexts t = row_texts(r, cx);
    // The salary comes from the stored list, 2 * 100 + 1 * 100 = 300, and the profit is 1500 - 300
    // - 100 = 1100. The surcharge of 50 is not part of it.
    EXPECT_EQ(t.total_tooltip,
              "Invoice Total: $ 1 500\nTechnicians Salary: -$ 300\nExpenses (materials): -$ 100\n"
              "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\n"
              "Net Profit: $ 1 100");
    EXPECT_EQ(t.number, "250305101500");
    EXPECT_EQ(t.clinic, "Smile Dent");
    EXPECT_EQ(t.doctor, "-");
    EXPECT_EQ(t.date, "Mar 05, 2025");
    EXPECT_TRUE(t.stage_dates.empty());
    EXPECT_EQ(t.adjustment, Adjustment::surcharge);
    EXPECT_EQ(t.adjustment_text, "+ 50");
    EXPECT_EQ(t.expenses, "100");

    cx.num_mode = "internal";
    // The internal number is padded with zeros to three digits.
    EXPECT_EQ(row_texts(r, cx).number, "007");
    r.id = 8;  // not in the map: the stored number
    EXPECT_EQ(row_texts(r, cx).number, "250305101500");

    // This date form cannot be parsed, so the cell falls back to the stored text without its time.
    // The unreadable try-in date is dropped from the stage dates, which leaves received first and
    // delivery second.
    r.date = "2025/03/05 10:00";
    r.date_received = "05.03.2025";
    r.date_delivered = "2025-03-07";
    r.date_tryin = "5/3/2025";
    r.discount = 12.5;
    r.expenses = 0;
    t = row_texts(r, cx);
    EXPECT_EQ(t.date, "2025/03/05");
    // An ASSERT, because the next check indexes the second element and must not run on a shorter
    // list.
    ASSERT_EQ(t.stage_dates.size(), 2u);
    EXPECT_EQ(t.stage_dates[1],
              (std::pair<DeliveryStage, std::string>{DeliveryStage::delivery, "Mar 07, 2025"}));
    EXPECT_EQ(t.adjustment_text, "- 12.50");
    EXPECT_EQ(t.expenses, "-");
}

// The cost scan gives exactly the parsed list's cost for every shape of stored list: the usual
// ones, the odd ones it hands to the parser, and broken or hostile ones.
TEST(RowTexts, TechniciansListCostScanMatchesTheParsedList) {
    const std::string deep = std::string(70, '[') + std::string(70, ']');
    // Five hundred entries with Cyrillic names and quantities running from 0 to 6. Quarters are
    // exact in binary, so the fractions add no rounding noise of their own.
    const std::string long_list = [] {
        std::string s = "[";
        for (int i = 0; i < 500; ++i)
            s += std::string(i ? ", " : "") + R"({"tech": "Іван", "proc": "Модель", "qty": )" +
                 std::to_string(i % 7) + R"(, "price": )" + std::to_string(i) + ".25}";
        return s + "]";
    }();
    // The entries go from empty and near-empty texts through odd numbers, repeated and escaped
    // keys and bad UTF-8 to truncated lists. The entry built with an explicit length of 25 needs
    // it: the literal ends in a zero byte, which construction from a plain C string would cut off.
    const std::string texts[] = {
        "",
        " ",
        "[]",
        " [ ] ",
        "{}",
        "null",
        "42",
        "\"[]\"",
        "[",
        "]",
        "[{}]",
        "[{},]",
        "[,{}]",
        "[{}}",
        "[{} {}]",
        R"([{"qty": 2, "price": 100}])",
        R"([{"qty": 2, "price": 100}, {"qty": 1}])",
        R"([{"qty": 2, "price": 100}, "x", {"qty": 5, "price": 5}])",
        R"([{"qty": 2, "price": 100}, null, {"qty": 5, "price": 5}])",
        R"([{"qty": 2, "price": 100}, [1], {"qty": 5, "price": 5}])",
        R"([{"qty": null, "price": 100}, {"qty": 5, "price": 5}])",
        R"([{"qty": "3", "price": "2.5"}, {"qty": " 4 ", "price": "1e1"}])",
        R"([{"qty": "x3", "price": 2}, {"qty": 1, "price": 9}])",
        R"([{"qty": "", "price": 2}])",
        R"([{"qty": true, "price": 7}, {"qty": false, "price": 7}, {"qty": 1, "price": true}])",
        R"([{"qty": 1.5e2, "price": -0.25}, {"qty": -0, "price": 3}, {"qty": 0.1, "price": 0.2}])",
        R"([{"qty": 123456789012345678, "price": 1}, {"qty": 12345678901234567890, "price": 1}])",
        R"([{"qty": 99999999999999999999999, "price": 1E-2}])",
        R"([{"qty": 1e400, "price": 1}])",
        R"([{"qty": 1e-400, "price": 1}])",
        R"([{"qty": 2, "price": 1e-310}])",
        R"([{"qty": NaN, "price": 1}])",
        R"([{"qty": Infinity, "price": 1}, {"qty": 2, "price": 2}])",
        R"([{"qty": -Infinity, "price": 1}])",
        R"([{"qty": 01, "price": 1}])",
        R"([{"qty": 1., "price": 1}])",
        R"([{"qty": .5, "price": 1}])",
        R"([{"qty": +1, "price": 1}])",
        R"([{"qty": 1e, "price": 1}])",
        R"([{"qty": -, "price": 1}])",
        R"([{"qty": 0x10, "price": 1}])",
        R"([{"qty": 2, "qty": 3, "price": 10}])",
        R"([{"price": 10, "price": 20, "qty": 1}])",
        R"([{"q\u0074y": 2, "price": 10}])",
        R"([{"qty": "\u0033", "price": 10}])",
        R"([{"tech": "Ol\"ha", "qty": 2, "price": 10}])",
        R"([{"tech": {"name": "Ivan"}, "qty": 2, "price": 10}])",
        R"([{"tech": ["a", "b"], "qty": 2, "price": 10}])",
        R"([{"tech": "Іван", "proc": "Моделювання", "qty": 3, "price": 150.0, "is_pt": 1, "base_qty": 1}])",
        R"([{"tech": "😀", "qty": 1, "price": 1}])",
        "[{\"tech\": \"\xC0\xAF\", \"qty\": 1, \"price\": 1}]",          // an overlong form
        "[{\"tech\": \"\xED\xA0\x80\", \"qty\": 1, \"price\": 1}]",      // a surrogate
        "[{\"tech\": \"\xF4\x90\x80\x80\", \"qty\": 1, \"price\": 1}]",  // above U+10FFFF
        "[{\"tech\": \"\xD0\", \"qty\": 1, \"price\": 1}]",              // cut short
        "[{\"tech\": \"\xD0\"}]",
        "[{\"tech\": \"a\tb\", \"qty\": 1, \"price\": 1}]",  // a control character
        std::string("[{\"qty\": 1, \"price\": 1}]\0", 25),
        "\xEF\xBB\xBF[{\"qty\": 1, \"price\": 1}]",
        R"([{"qty": 1, "price": 1}] x)",
        R"([{"qty": 1, "price": 1}] [])",
        "\t[ {\"qty\"\r\n:\n2 ,\"price\" : 3 } ]\n",
        R"([{"qty": tru, "price": 1}])",
        R"([{"qty": nul})",
        R"([{"qty": 1, "price": 1)",
        R"([{"qty": 1 "price": 1}])",
        R"([{qty: 1}])",
        R"(['qty'])",
        deep,
        long_list,
    };
    int scanned_count = 0;
    for (const std::string& text : texts) {
        const double parsed = tech_list_cost_parsed(text);
        const std::optional<double> scanned = tech_list_cost_scanned(text);
        if (!scanned) continue;  // left to the parser, which gives `parsed` itself
        ++scanned_count;
        // Equality treats -0.0 and 0.0 as the same, so the sign is compared separately. The values
        // themselves are compared exactly, without tolerance, so the scan must also round as the
        // parser does.
        EXPECT_EQ(std::signbit(*scanned), std::signbit(parsed)) << text;
        EXPECT_EQ(*scanned, parsed) << text;
        EXPECT_EQ(format_money(*scanned), format_money(parsed)) << text;
    }
    // A scan that declined every text would skip all the checks in the loop and still pass; this
    // lower bound prevents that.
    EXPECT_GE(scanned_count, 15);
    // The lists the program writes are read by the scan itself.
    for (const std::string& usual :
         {std::string(R"([{"tech": "Іван", "proc": "Моделювання", "qty": 3, "price": 150.0, "is_pt": 1}])"),
          std::string(R"([{"tech": "Анна", "proc": "Глазурування", "qty": "1", "price": 0.0, "is_pt": 0}])"),
          std::string("[]"), long_list})
        EXPECT_TRUE(tech_list_cost_scanned(usual).has_value()) << usual;
}

// The stored list is used when it can be read; otherwise the cost is taken from the "x2 @150"
// parts of the technician text, where a part without a price adds nothing. An element that is not
// an object ends the sum: after "x" the 5 * 5 is not added, and the cost stays 200. The shown text
// is the first name alone, or "-" for an empty text or "N/A".
TEST(RowTexts, TechniciansCostAndText) {
    struct Case {
        const char *tech_data, *technician;
        double cost;
        const char* text;
    } cases[] = {
        {"", "Ivan (Crown x2 @150) + Olha (Glaze x1)", 300, "Ivan"},
        {"", "Ivan (Crown x2 @ 150)", 0, "Ivan"},  // a blank after "@" does not match
        {R"([{"qty": 2, "price": 100}, {"qty": 1}])", "N/A", 200, "-"},
        {"not json", "Ivan (Crown x3 @10)", 30, "Ivan"},
        {R"([{"qty": 2, "price": 100}, "x", {"qty": 5, "price": 5}])", "", 200, "-"},
        {"", "Petro", 0, "Petro"},
        {"", "", 0, "-"},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(technicians_cost(c.tech_data, c.technician), c.cost) << c.technician;
        EXPECT_EQ(technician_text(c.technician), c.text);
    }
    HistoryRow bare;
    bare.total = 1000;
    bare.technician = "Petro";
    bare.currency = "₴";
    RowContext cx;
    cx.today = TODAY;
    std::string tip = row_texts(bare, cx).total_tooltip;
    // A technician is named but no cost can be found, so the tooltip says the pay is a percentage
    // and gives no profit figure, instead of showing a salary of zero and the full total as
    // profit.
    EXPECT_NE(tip.find("Technicians Salary: (percentage-based)"), std::string::npos) << tip;
    EXPECT_NE(tip.find("Net Profit: Requires % calc"), std::string::npos);
    EXPECT_NE(tip.find("Invoice Total: ₴ 1 000"), std::string::npos);
}

TEST(Cards, TextsHiddenKeysAndOutlays) {
    CardInputs in;
    // The order is paid, unpaid, discounts, surcharges.
    in.summary = {1000, 500, 20, 0};
    in.outlays = 1200;
    in.subtract_from_paid = true;
    in.subtract_from_total = true;
    in.currency = "₴";
    auto texts = card_texts(in);
    // Outlays may push a card below zero: 1000 - 1200 = -200 for paid, and 1000 + 500 - 1200 = 300
    // for all. The discount of 20 does not enter the total.
    EXPECT_EQ(texts["paid"], "₴ -200");
    EXPECT_EQ(texts["all"], "₴ 300");
    EXPECT_EQ(texts["surcharge"], "+₴ 0");
    EXPECT_EQ(texts["outlays"], "₴ 1 200");

    in.search_empty = false;  // a search never subtracts outlays
    // A hidden card keeps its key and shows a fixed row of four dots, so neither the amount nor
    // its length can be seen.
    in.hidden_keys = {"discount", "surcharge"};
    texts = card_texts(in);
    EXPECT_EQ(texts["paid"], "₴ 1 000");
    EXPECT_EQ(texts["all"], "₴ 1 500");
    EXPECT_EQ(texts["discount"], "\u25CF\u25CF\u25CF\u25CF");
    EXPECT_EQ(texts["surcharge"], "\u25CF\u25CF\u25CF\u25CF");
}

TEST(Decisions, OutlaysBoxesAndReportButtons) {
    DateTime now{2025, 3, 5, 9, 0};
    Period march{{2025, 3, 1}, {2025, 3, 31}};
    // The boxes need a blank search, no chosen stage and the current month as the period; a search
    // made of spaces counts as blank. The checks below break one condition at a time.
    EXPECT_TRUE(outlays_boxes_usable(false, "  ", std::nullopt, march, now));
    EXPECT_FALSE(outlays_boxes_usable(true, "", std::nullopt, march, now));
    EXPECT_FALSE(outlays_boxes_usable(false, "ann", std::nullopt, march, now));
    EXPECT_FALSE(outlays_boxes_usable(false, "", DeliveryStage::tryin, march, now));
    EXPECT_FALSE(outlays_boxes_usable(false, "", std::nullopt, {{2025, 3, 2}, {2025, 3, 31}}, now));

    HistoryRow a, b, c;
    a.doctor = "Dr A";
    a.clinic = "Smile";
    b.clinic = "Smile";  // no doctor: does not count
    c.doctor = "Dr B";
    c.clinic = "Other";
    c.is_delivered = 1;
    // Sending needs exactly one doctor among the rows of the chosen stage. The pending filter
    // drops the delivered row of Dr B, which leaves Dr A; without a stage both doctors remain and
    // the button is hidden.
    auto one = report_buttons({a, b, c}, DeliveryStage::pending, {}, TODAY);
    EXPECT_TRUE(one.send_visible);
    EXPECT_EQ(one.doctor, "Dr A");
    EXPECT_FALSE(report_buttons({a, b, c}, std::nullopt, {}, TODAY).send_visible);
    // Hiding the report button hides the send button too, although this single row names one
    // doctor.
    auto hidden = report_buttons({a}, std::nullopt, {"reportbtn"}, TODAY);
    EXPECT_FALSE(hidden.report_visible);
    EXPECT_FALSE(hidden.send_visible);
    EXPECT_FALSE(report_buttons({}, std::nullopt, {}, TODAY).send_visible);

    EXPECT_EQ(toggled_num_mode("external"), "internal");
    EXPECT_EQ(toggled_num_mode("internal"), "external");
    // Any mode other than "external" switches to "external", so an unknown stored value recovers
    // at the first toggle.
    EXPECT_EQ(toggled_num_mode("odd"), "external");
    EXPECT_EQ(number_header_key("internal"), "table_inv_internal");
}
