// Every money sum the history screen shows over all time of a large store (the cards, the outlays
// card, the statistics by work type), locally and through the real server: each amount in whole
// kopecks (rounded once, ties to even), summed as integers, the same figure on both roads, and a
// whole sum shown whole.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "casebook/core/history_load.h"
#include "casebook/core/rules.h"
#include "store_env/store_env.h"

using namespace casestore_test;
using namespace casebook;

namespace {

constexpr long long kBulk = 300'000;  // paid invoices of 12,345.67, one crown each

// The store: the bulk; invoices with amounts of fractions of a kopeck as this program and older
// peers stored them (REAL, a TEXT with a comma, NULL), each with one item of its total; outlays alike.
void fill(const std::string& history) {
    Sql db(history);
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kBulk) +
        ") INSERT INTO invoices (id, invoice_num, date, clinic, doctor, total, discount, paid, paid_amount) "
        "SELECT i, 'N' || i, '2024-01-01 09:00', 'Smile', 'Dr. Lee', 12345.67, 0, 1, 0.0 FROM n");
    db.exec(
        "INSERT INTO invoice_items (invoice_id, work_type, price, quantity, total_item) SELECT id, 'Crown', "
        "12345.67, 1, 12345.67 FROM invoices");
    db.exec("UPDATE invoices SET shown_discount = 0.0");
    // Paid: 0.12 (a tie, to even), 2.67 (just below its tie), 12.34 (a text); owed: 1.00, and nothing
    // for a total that is no number.
    const std::pair<const char*, int> odd[] = {
        {"0.125", 1}, {"2.675", 1}, {"'12,3449'", 1}, {"1.005", 0}, {"NULL", 0}};
    long long id = kBulk;
    for (const auto& [total, paid] : odd) {
        ++id;
        db.exec(
            "INSERT INTO invoices (id, invoice_num, date, clinic, doctor, total, discount, paid, "
            "paid_amount) "
            "VALUES (" +
            std::to_string(id) + ", 'N" + std::to_string(id) + "', '2024-01-02 09:00', 'Smile', 'Dr. Lee', " +
            total + ", 0, " + std::to_string(paid) + ", 0.0)");
        db.exec("INSERT INTO invoice_items (invoice_id, work_type, price, quantity, total_item) VALUES (" +
                std::to_string(id) + ", 'Odd', 1, 1, " + total + ")");
    }
    // 0.12 + 2.67 + 12.34 + 100: 115.13.
    db.exec(
        "INSERT INTO outlays (date, purpose, amount) VALUES ('2024-01-02', 'Wax', 0.125), "
        "('2024-01-02', 'Gypsum', 2.675), ('2024-01-02', 'Gloves', '12,3449'), ('2024-01-02', 'Burs', 100)");
}

class KopeckSums : public ::testing::TestWithParam<Mode> {
  protected:
    StoreEnv env{GetParam()};
};

TEST_P(KopeckSums, EverySumShownIsItsAmountsInWholeKopecks) {
    casestore::init_casestore(database::Stores::local(env.main_path(), env.history_path()).history(), true);
    fill(env.history_path());
    const database::Stores stores = env.stores();
    HistoryQuery all_time;
    all_time.today = DateTime{2025, 6, 1};

    // The cards, as shown.
    const HistoryTotalsLoad totals = load_history_totals(stores, all_time);
    EXPECT_EQ(totals.rows, kBulk + 5);
    CardInputs in;
    in.summary = totals.sums.summary;
    in.outlays = totals.sums.outlays;
    in.currency = "₴";
    const std::map<std::string, std::string> cards = card_texts(in);
    const std::pair<const char*, const char*> shown[] = {
        {"paid", "₴ 3 703 701 015.13"}, {"unpaid", "₴ 1"},       {"discount", "₴ 0"},
        {"surcharge", "+₴ 0"},          {"outlays", "₴ 115.13"}, {"all", "₴ 3 703 701 016.13"},
    };
    for (const auto& [key, text] : shown) EXPECT_EQ(cards.at(key), text) << key;
    // Less the outlays, in kopecks too; a whole sum shows whole.
    in.subtract_from_paid = in.subtract_from_total = true;
    EXPECT_EQ(card_texts(in).at("paid"), "₴ 3 703 700 900");
    EXPECT_EQ(card_texts(in).at("all"), "₴ 3 703 700 901");
    // The figures themselves: the doubles nearest to the kopecks.
    EXPECT_EQ(totals.sums.summary.paid, 3703701015.13);
    EXPECT_EQ(totals.sums.outlays, 115.13);

    // The statistics by work type, largest first.
    const std::vector<WorkTypeSum> by_type = load_work_type_sums(stores, std::nullopt, std::nullopt);
    ASSERT_EQ(by_type.size(), 2u);
    EXPECT_EQ(by_type[0].work_type, "Crown");
    EXPECT_EQ(by_type[0].amount, 3703701000.0);
    EXPECT_EQ(formats::money(by_type[0].amount, "₴"), "₴ 3 703 701 000.00");
    EXPECT_EQ(by_type[1].work_type, "Odd");
    EXPECT_EQ(by_type[1].amount, 16.13);
}

INSTANTIATE_TEST_SUITE_P(Modes, KopeckSums, ::testing::ValuesIn(modes()),
                         [](const auto& info) { return mode_name(info.param); });

// The shown form follows the kopecks a figure holds, not a float's last bits.
TEST(MoneyText, TheFormFollowsTheKopecks) {
    const std::pair<double, const char*> cases[] = {
        {4411340.0, "4 411 340"},
        {4411340.0 + 1e-7, "4 411 340"},  // float noise below a kopeck
        {4411340.0 - 1e-7, "4 411 340"},
        {4411340.004, "4 411 340"},
        {4411340.005, "4 411 340"},     // just below the tie by its binary value
        {4411340.025, "4 411 340.03"},  // just above it
        {0.125, "0.12"},
        {0.004, "0"},
        {-12.5, "-12.50"},
        {1234.5, "1 234.50"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(format_money(value), text) << value;
}

}  // namespace
