// The history's money sums over a large store, locally and through the server: each amount in whole
// kopecks (rounded once, on its exact binary value, ties to even), summed as integers, so that every
// road gives the same figure to the kopeck and a whole sum is a whole number.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "casestore/casestore.h"
#include "database/queries.h"
#include "store_env/store_env.h"

using namespace casestore_test;

namespace casestore_test {
static void PrintTo(Mode mode, std::ostream* out) { *out << mode_name(mode); }
}  // namespace casestore_test

namespace {

constexpr long long kBulk = 300'000;  // paid invoices of 12,345.67

// Invoices as the program and older peers wrote them, with the kopecks each shows: amounts with
// fractions of a kopeck (ties go to the even kopeck, a value just below or above a tie by its binary
// value), texts with "," or ".", NULL and a text that is no number (nothing).
struct Odd {
    const char* total;        // SQL literal
    int paid;                 // 0, 1 or 2
    const char* paid_amount;  // SQL literal
    const char* items;        // SQL literal of the one item's total: the shown discount's source
    long long paid_kopecks, unpaid_kopecks, discount_kopecks;  // discount < 0: a surcharge
};

const Odd kOdd[] = {
    {"0.125", 1, "0.0", "0.125", 12, 0, 0},             // a tie: the even kopeck
    {"0.375", 1, "0.0", "0.375", 38, 0, 0},             // a tie: the even kopeck
    {"2.675", 1, "0.0", "2.675", 267, 0, 0},            // just below its tie
    {"1.005", 1, "0.0", "1.005", 100, 0, 0},            // just below its tie
    {"0.005", 1, "0.0", "0.005", 1, 0, 0},              // just above its tie
    {"-0.625", 1, "0.0", "-0.625", -62, 0, -62},        // a negative tie, shown as a surcharge
    {"'12,3449'", 1, "0.0", "12.3449", 1234, 0, 0},     // a peer's text with a comma
    {"'7.625'", 1, "0.0", "7.625", 762, 0, 0},          // a text, a tie
    {"NULL", 1, "0.0", "0.0", 0, 0, 0},                 // no total: nothing
    {"'abc'", 1, "0.0", "0.0", 0, 0, 0},                // no number: nothing
    {"100.0", 2, "'33,3349'", "100.0", 3333, 6667, 0},  // part paid, the part a text
    {"0.625", 0, "0.0", "0.625", 0, 62, 0},             // unpaid, a tie
    {"90.0", 0, "0.0", "100.005", 0, 9000, 1000},       // a discount of 10.005: 10.00
    {"110.0", 0, "0.0", "100.0", 0, 11000, -1000},      // a surcharge of 10
};

// The store: the bulk (its shown discounts worked out, as the store's start leaves them), then the odd
// ones (each with one item; their figures left to the readers, as an older peer leaves them).
void fill(const std::string& history) {
    Sql db(history);
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kBulk) +
        ") INSERT INTO invoices (id, invoice_num, date, clinic, doctor, total, discount, paid, paid_amount) "
        "SELECT i, 'N' || i, '2024-01-01 09:00', 'Smile', 'Dr. Lee', 12345.67, 0, 1, 12345.67 FROM n");
    db.exec(
        "INSERT INTO invoice_items (invoice_id, work_type, price, quantity, total_item) SELECT id, 'Crown', "
        "12345.67, 1, 12345.67 FROM invoices");
    db.exec("UPDATE invoices SET shown_discount = 0.0");
    long long id = kBulk;
    for (const Odd& odd : kOdd) {
        ++id;
        db.exec(
            "INSERT INTO invoices (id, invoice_num, date, clinic, doctor, total, discount, paid, "
            "paid_amount) "
            "VALUES (" +
            std::to_string(id) + ", 'N" + std::to_string(id) + "', '2024-01-02 09:00', 'Smile', 'Dr. Lee', " +
            odd.total + ", 0, " + std::to_string(odd.paid) + ", " + odd.paid_amount + ")");
        db.exec("INSERT INTO invoice_items (invoice_id, work_type, price, quantity, total_item) VALUES (" +
                std::to_string(id) + ", 'Odd', 1, 1, " + odd.items + ")");
    }
}

struct Expected {
    long long paid = kBulk * 1'234'567, unpaid = 0, discounts = 0, surcharges = 0;
};

Expected expected() {
    Expected e;
    for (const Odd& odd : kOdd) {
        e.paid += odd.paid_kopecks;
        e.unpaid += odd.unpaid_kopecks;
        (odd.discount_kopecks > 0 ? e.discounts : e.surcharges) += std::abs(odd.discount_kopecks);
    }
    return e;
}

// A reader of the history's sums over all time.
struct SumsRoad {
    const char* name;
    std::function<database::FinancialSummary(const database::Store&)> read;
};

const SumsRoad kRoads[] = {
    {"cards", [](const database::Store& store) { return casestore::get_history_totals(store, {}).summary; }},
    {"financial_summary",
     [](const database::Store& store) { return database::read_financial_summary(store); }},
};

class KopeckSums : public ::testing::TestWithParam<std::tuple<Mode, int>> {};

// Each sum is the double nearest to its exact kopecks: the same on every road, a whole sum whole.
TEST_P(KopeckSums, EverySumIsItsAmountsInWholeKopecks) {
    const auto [mode, which] = GetParam();
    const SumsRoad& road = kRoads[which];
    StoreEnv env(mode);
    casestore::init_casestore(database::Stores::local(env.main_path(), env.history_path()).history(), true);
    fill(env.history_path());
    const database::FinancialSummary s = road.read(env.stores().history());
    const Expected e = expected();
    EXPECT_EQ(s.paid, database::money_of(e.paid)) << std::fixed << s.paid;
    EXPECT_EQ(s.unpaid, database::money_of(e.unpaid)) << std::fixed << s.unpaid;
    EXPECT_EQ(s.discounts, database::money_of(e.discounts)) << std::fixed << s.discounts;
    EXPECT_EQ(s.surcharges, database::money_of(e.surcharges)) << std::fixed << s.surcharges;
}

INSTANTIATE_TEST_SUITE_P(HistorySums, KopeckSums,
                         ::testing::Combine(::testing::ValuesIn(modes()),
                                            ::testing::Range(0, static_cast<int>(std::size(kRoads)))),
                         [](const auto& info) {
                             return mode_name(std::get<0>(info.param)) + "_" +
                                    kRoads[std::get<1>(info.param)].name;
                         });

}  // namespace
