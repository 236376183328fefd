// A read over all of a large store beside another workstation's saves, through the real server: the
// read goes in slices and the saves go on between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "casestore/casestore.h"
#include "database/queries.h"
#include "store_env/store_env.h"

using namespace casestore_test;

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// One workstation opens the history over all time (the cards' sums of every invoice) while another
// records a payment every 50 ms. No save waits for the whole read: each is stored within about a
// second, and the saves go on all through the read. The sums read are those of every invoice.
TEST(LongReads, SavesOfAnotherWorkstationGoOnWhileTheHistoryIsReadOverAllTime) {
    StoreEnv env(Mode::client);
    const database::Stores stores = env.stores();
    casestore::init_casestore(stores.history(), true);
    constexpr long long kInvoices = 250'000;
    {
        Sql db(env.history_path());
        db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(kInvoices) +
                ") INSERT INTO invoices (id, invoice_num, date, clinic, doctor, total, discount, paid, "
                "paid_amount) SELECT i, 'N' || i, '2024-01-01 09:00', 'Smile', 'Dr. Lee', 90.0, 10, 0, 0.0 "
                "FROM n");
        db.exec(
            "INSERT INTO invoice_items (invoice_id, work_type, price, quantity, total_item) SELECT id, "
            "'Crown', "
            "100.0, 1, 100.0 FROM invoices");
    }
    const casestore::HistoryFilter all_time;

    std::atomic<bool> reading{true};
    auto read = std::async(std::launch::async, [&] {
        const auto start = clock_type::now();
        casestore::HistoryTotals totals = casestore::get_history_totals(stores.history(), all_time);
        reading = false;
        return std::make_pair(totals, seconds_since(start));
    });
    int saves_during_read = 0;
    double longest = 0;
    for (long long id = 1; reading && id <= kInvoices; ++id) {
        const auto start = clock_type::now();
        casestore::update_paid_status(stores.history(), id, 1, 90.0);
        longest = std::max(longest, seconds_since(start));
        if (reading) ++saves_during_read;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto [totals, took] = read.get();
    EXPECT_EQ(totals.count, kInvoices);
    EXPECT_DOUBLE_EQ(totals.summary.paid + totals.summary.unpaid, 90.0 * kInvoices);
    EXPECT_DOUBLE_EQ(totals.summary.discounts, 10.0 * kInvoices);
    EXPECT_EQ(totals.sole_doctor, "Dr. Lee");
    EXPECT_EQ(totals.sole_clinic, "Smile");
    // A save that waited for the whole read would wait as long as the read.
    EXPECT_LT(longest, 1.5) << "the read took " << took << " s; saves during it: " << saves_during_read;
    // At least one save got through in every second of the read.
    EXPECT_GE(saves_during_read, static_cast<int>(took))
        << "the read took " << took << " s; longest save " << longest << " s";
}

}  // namespace
