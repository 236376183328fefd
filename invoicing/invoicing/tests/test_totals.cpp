// The invoice total after the discount field and the three texts of the invoice card.
#include <gtest/gtest.h>

#include "invoicing/records.h"
#include "invoicing/totals.h"

using namespace invoicing;

namespace {
std::vector<InvoiceItem> items_of(std::initializer_list<double> totals) {
    std::vector<InvoiceItem> items;
    for (double t : totals) {
        InvoiceItem item;
        item.total = t;
        items.push_back(item);
    }
    return items;
}
}  // namespace

TEST(FinalTotal, DiscountTextsOnASubtotalOf200) {
    const struct {
        const char* text;
        double expected;
    } cases[] = {
        {"", 200.0},        {"10%", 180.0}, {"+15", 215.0},    {"+10%", 220.0},    {"-5", 195.0},
        {"5", 195.0},       {"2,5", 197.5}, {"12.5 %", 175.0}, {"1+5", 200.0},     {"10,5%", 179.0},
        {"abc", 200.0},     {"+", 200.0},   {"5-3", 200.0},    {"1e3", 200.0},     {"0.004", 200.0},
        {"-0,125", 199.88}, {"%", 200.0},   {"250", -50.0},    {"  +15  ", 215.0}, {"-10%", 180.0},
        {"inf", 200.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(final_total(200.0, c.text), c.expected) << '"' << c.text << '"';
        EXPECT_DOUBLE_EQ(get_final_total_value(items_of({150.0, 50.0}), c.text), c.expected) << c.text;
    }
}

// What the discount field takes is what the total and the save read; a text that reads as no
// amount or percent is refused, and the card shows no figure for it.
TEST(FinalTotal, DiscountTextsThatReadAndThatAreRefused) {
    const struct {
        const char* text;
        bool reads;
    } cases[] = {
        {"", true},       {"  ", true},    {"10", true},    {"10,5", true},    {"10.5%", true},
        {"10,5%", true},  {"+5,25", true}, {"-10 %", true}, {"abc", false},    {"5x", false},
        {"1,2,3", false}, {"+", false},    {"%", false},    {"10,5,%", false}, {"inf", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(discount_reads(c.text), c.reads) << '"' << c.text << '"';
        EXPECT_EQ(discount_fault(c.text) == DiscountFault::none, c.reads) << '"' << c.text << '"';
        const TotalTexts texts = total_texts(items_of({150.0, 50.0}), c.text, "$");
        EXPECT_EQ(texts.subtotal, "$ 200.00") << c.text;
        EXPECT_EQ(texts.total == "$ \u2014", !c.reads) << c.text;
        EXPECT_EQ(texts.difference == "$ \u2014", !c.reads) << c.text;
    }
}

// One rule reads the discount: a sign only first, "%" only last, the number by formats::read_decimal
// (no exponent). A "-" or an exponent elsewhere is refused, never dropped: "5-3" is no 53.
TEST(FinalTotal, TheDiscountRuleOnASubtotalOf300) {
    const struct {
        const char* text;
        std::optional<double> total;  // none: refused
        DiscountFault fault;
    } cases[] = {
        {"5-3", {}, DiscountFault::sign_place},
        {"1e3", {}, DiscountFault::number},
        {"-5.551115123125783e-17", {}, DiscountFault::sign_place},
        {"10%5", {}, DiscountFault::percent_place},
        {"+-5", {}, DiscountFault::sign_place},
        {"10,5%", 268.5, DiscountFault::none},
        {"+10%", 330.0, DiscountFault::none},
        {"-10", 290.0, DiscountFault::none},
        {"-0.00000000000005551115123125783", 300.0, DiscountFault::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(discount_reads(c.text), c.total.has_value()) << c.text;
        EXPECT_EQ(discount_fault(c.text), c.fault) << c.text;
        if (c.total) {
            EXPECT_DOUBLE_EQ(final_total(300.0, c.text), *c.total) << c.text;
        }
        const TotalTexts texts = total_texts(items_of({200.0, 100.0}), c.text, "$");
        EXPECT_EQ(texts.total == "$ \u2014", !c.total) << c.text;
    }
}

// The expenses read by the expenses field's rule: an empty text is 0; one the field refuses is none.
TEST(ReadExpenses, AsTheFieldTakesThem) {
    const struct {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"", 0.0},      {" ", 0.0},    {"120,5", 120.5}, {"120.5", 120.5}, {"12,55", 12.55}, {",5", 0.5},
        {"12,555", {}}, {"1,2,3", {}}, {"1e3", {}},      {"-5", {}},       {"abc", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_expenses(c.text), c.value) << '"' << c.text << '"';
}

TEST(FinalTotal, EdgeCases) {
    EXPECT_DOUBLE_EQ(get_final_total_value({}, ""), 0.0);
    EXPECT_DOUBLE_EQ(get_final_total_value({}, "10"), -10.0);
    // Ties go to the even cent of the exact binary value.
    EXPECT_DOUBLE_EQ(get_final_total_value(items_of({0.125}), ""), 0.12);
    EXPECT_DOUBLE_EQ(get_final_total_value(items_of({0.375}), ""), 0.38);
    EXPECT_DOUBLE_EQ(get_final_total_value(items_of({100.0, 50.5}), ""), 150.5);
}

TEST(TotalTexts, SignsColoursAndZero) {
    const struct {
        std::vector<double> totals;
        const char* discount;
        const char* subtotal;
        const char* difference;
        Adjustment kind;
        const char* total;
    } cases[] = {
        {{100, 50}, "15", "₴ 150.00", "- ₴ 15.00", Adjustment::discount, "₴ 135.00"},
        {{100, 50}, "+15", "₴ 150.00", "+ ₴ 15.00", Adjustment::surcharge, "₴ 165.00"},
        // A discount larger than the subtotal: total 0, the whole subtotal as the discount.
        {{100, 50}, "400", "₴ 150.00", "- ₴ 150.00", Adjustment::discount, "₴ 0.00"},
        {{}, "", "₴ 0.00", "₴ 0.00", Adjustment::none, "₴ 0.00"},
        {{}, "+50", "₴ 0.00", "+ ₴ 50.00", Adjustment::surcharge, "₴ 50.00"},
        // 10.1 + 20.2 carries a remainder in the 15th decimal: still the zero text.
        {{10.1, 20.2}, "", "₴ 30.30", "₴ 0.00", Adjustment::none, "₴ 30.30"},
        {{10.1, 20.2}, "+0", "₴ 30.30", "₴ 0.00", Adjustment::none, "₴ 30.30"},
    };
    for (const auto& c : cases) {
        std::vector<InvoiceItem> items;
        for (double t : c.totals) items.push_back(items_of({t}).front());
        const TotalTexts texts = total_texts(items, c.discount, "₴");
        EXPECT_EQ(texts.subtotal, c.subtotal) << c.discount;
        EXPECT_EQ(texts.difference, c.difference) << c.discount;
        EXPECT_EQ(texts.kind, c.kind) << c.discount;
        EXPECT_EQ(texts.total, c.total) << c.discount;
    }
    EXPECT_EQ(total_texts({}, "", "$").subtotal, "$ 0.00");
}

TEST(ReadAmount, NumbersAndTexts) {
    EXPECT_EQ(read_amount(formats::json(12.5)), 12.5);
    EXPECT_EQ(read_amount(formats::json("12,5")), 12.5);
    EXPECT_EQ(read_amount(formats::json(" 7 ")), 7.0);
    EXPECT_EQ(read_amount(formats::json("abc")), std::nullopt);
    EXPECT_EQ(read_amount(formats::json(nullptr)), std::nullopt);
}
