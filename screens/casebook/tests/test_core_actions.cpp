// The payment dialog's amount rules, the cache patches and the detail texts.
#include <gtest/gtest.h>

#include "casebook/core/actions.h"

using namespace casebook;

TEST(PaymentAmount, TypedTextReadsByTheRules) {
    struct Case {
        const char* typed;
        double total;
        std::optional<double> amount;
    };
    const Case cases[] = {
        {"", 1500, 0.0},
        {"   ", 1500, 0.0},
        {"0", 1500, 0.0},
        {"1000", 1500, 1000.0},
        {"1,5", 1500, 1.5},
        {"1,000", 1500, 1.0},
        {"1 000", 1500, 1000.0},
        {"2000", 1500, 1500.0},
        {"100", 0, 0.0},
        {"1.000,50", 1500, std::nullopt},
        {"..", 1500, std::nullopt},
        {"12a", 1500, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_paid_amount(c.typed, c.total), c.amount) << c.typed;
}

TEST(PaymentAmount, StateFollowsTheAmount) {
    EXPECT_EQ(payment_state_for(0, 1500), (PaymentState{0, 0.0}));
    EXPECT_EQ(payment_state_for(1500, 1500), (PaymentState{1, 1500.0}));
    EXPECT_EQ(payment_state_for(600, 1500), (PaymentState{2, 600.0}));
    EXPECT_EQ(payment_state_for(0, 0), (PaymentState{0, 0.0}));
    EXPECT_EQ(prefilled_amount(2, 500, 1500), 500.0);
    EXPECT_EQ(prefilled_amount(1, 1500, 1500), 1500.0);
    EXPECT_EQ(prefilled_amount(0, 0, 1500), 1500.0);
}

TEST(PaymentAmount, FieldText) {
    EXPECT_EQ(amount_text(1500.0), "1500");
    EXPECT_EQ(amount_text(1234.5), "1234.50");
    EXPECT_EQ(amount_text(std::nan("")), "0");
}

TEST(CachedRows, PatchTheFirstMatchOnly) {
    std::vector<HistoryRow> rows(3);
    rows[0].id = 4;
    rows[1].id = 7;
    rows[2].id = 7;
    EXPECT_TRUE(patch_paid(rows, 7, {2, 30.0}));
    EXPECT_EQ(rows[1].paid, 2);
    EXPECT_EQ(rows[1].paid_amount, 30.0);
    EXPECT_EQ(rows[2].paid, 0);
    EXPECT_TRUE(patch_delivered(rows, 4, 1));
    EXPECT_EQ(rows[0].is_delivered, 1);
    EXPECT_FALSE(patch_paid(rows, 99, {1, 1.0}));
    EXPECT_FALSE(patch_delivered(rows, 99, 1));
    EXPECT_EQ(toggled_delivery(1), 0);
    EXPECT_EQ(toggled_delivery(0), 1);
    EXPECT_EQ(toggled_delivery(5), 1);
}

TEST(DetailTexts, DashesBlanksAndNotes) {
    EXPECT_EQ(detail_text("Dental_Care", true), "Dental Care");
    EXPECT_EQ(detail_text("Dr_Who"), "Dr_Who");
    EXPECT_EQ(detail_text(""), "-");
    EXPECT_EQ(notes_shown("", "en"), "Not specified");
    EXPECT_EQ(notes_shown("", "uk"), "Не вказано");
    EXPECT_EQ(notes_shown("  ", "en"), "  ");
}
