// A read over all of a large store beside another workstation's saves: the read sees one state of
// the store (a snapshot, or slices read again until they agree) and the saves go on beside it; and a
// far key costs nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "casestore/casestore.h"
#include "database/queries.h"
#include "store_env/store_env.h"
#include "testkit/competitor.h"

using namespace casestore_test;

namespace casestore_test {
// The store mode in a parameterised test's name as ctest shows it.
static void PrintTo(Mode mode, std::ostream* out) { *out << mode_name(mode); }
}  // namespace casestore_test

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// One workstation opens the history over all time (the cards' sums of every invoice) while another
// records a payment every 50 ms, on the file and through the server. No save waits for the read:
// each is stored within about a second (a bound generous for a loaded machine), and the saves go on
// all through the read. The sums read are those of every invoice. One entry for each store mode, so
// that each has a time of its own.
class SavesBesideAReadOverAllTime : public ::testing::TestWithParam<Mode> {};

TEST_P(SavesBesideAReadOverAllTime, SavesOfAnotherWorkstationGoOnWhileTheHistoryIsReadOverAllTime) {
    constexpr long long kInvoices = 250'000;
    const Mode mode = GetParam();
    StoreEnv env(mode);
    const database::Stores stores = env.stores();
    casestore::init_casestore(stores.history(), true);
    {
        Sql db(env.history_path());
        db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(kInvoices) +
                ") INSERT INTO invoices (id, invoice_num, date, clinic, doctor, total, discount, paid, "
                "paid_amount) SELECT i, 'N' || i, '2024-01-01 09:00', 'Smile', 'Dr. Lee', 90.0, 10, 0, 0.0 "
                "FROM n");
        db.exec(
            "INSERT INTO invoice_items (invoice_id, work_type, price, quantity, total_item) SELECT id, "
            "'Crown', 100.0, 1, 100.0 FROM invoices");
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
    EXPECT_FALSE(totals.moved);
    EXPECT_EQ(totals.count, kInvoices);
    EXPECT_DOUBLE_EQ(totals.summary.paid + totals.summary.unpaid, 90.0 * kInvoices);
    EXPECT_DOUBLE_EQ(totals.summary.discounts, 10.0 * kInvoices);
    EXPECT_EQ(totals.sole_doctor, "Dr. Lee");
    EXPECT_EQ(totals.sole_clinic, "Smile");
    // A save that waited for the whole read would wait as long as the read.
    EXPECT_TRUE(testkit::went_on_beside(longest, took, 1.5))
        << "the longest save took " << longest << " s; the read took " << took
        << " s; saves during it: " << saves_during_read;
}

INSTANTIATE_TEST_SUITE_P(LongReads, SavesBesideAReadOverAllTime, ::testing::ValuesIn(modes()),
                         [](const auto& info) { return std::string(mode_name(info.param)); });

// `count` unpaid invoices of 10.0 with ids from 1 (each with an item of 10.0), made by bulk SQL.
void fill(const std::string& history, long long count) {
    Sql db(history);
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
        ") INSERT INTO invoices (id, invoice_num, date, clinic, doctor, total, discount, paid, paid_amount) "
        "SELECT i, 'N' || i, '2024-01-01 09:00', 'Smile', 'Dr. Lee', 10.0, 0, 0, 0.0 FROM n");
    db.exec(
        "INSERT INTO invoice_items (invoice_id, work_type, price, quantity, total_item) SELECT id, 'Crown', "
        "10.0, 1, 10.0 FROM invoices");
}

// What one of the history's readers over all time shows of the paid sum (nullopt: it was told that
// the figures moved under it).
struct SumsRead {
    const char* what;
    const char* name;  // in the test's name
    std::function<std::optional<double>(const database::Store&)> paid;
};

const SumsRead kSumsReads[] = {
    {"the cards", "cards",
     [](const database::Store& store) -> std::optional<double> {
         const casestore::HistoryTotals totals = casestore::get_history_totals(store, {});
         if (totals.moved) return std::nullopt;
         return totals.summary.paid;
     }},
    {"the financial summary", "financial_summary",
     [](const database::Store& store) -> std::optional<double> {
         try {
             return database::read_financial_summary(store).paid;
         } catch (const database::StoreMoving&) {
             return std::nullopt;
         }
     }},
};

// A store's journal and how it is reached: one entry each, so that each has a time of its own.
struct Journal {
    bool log;  // the write-ahead log, or a rollback journal
    Mode mode;
    friend void PrintTo(const Journal& journal, std::ostream* out) {
        *out << (journal.log ? "the write-ahead log, " : "a rollback journal, ") << mode_name(journal.mode);
    }
};

// The journal and one of the readers: one entry each, so that each has a time of its own.
class SumsWhilePaymentsAlternate : public ::testing::TestWithParam<std::tuple<Journal, int>> {
  protected:
    void TearDown() override { database::use_write_ahead_log(true); }
};

// Two invoices at the two ends of a large store, one paid and one not, while another workstation
// pays the unpaid one and takes the payment back from the other, over and over, in one save each
// time: the paid sum of every state the store holds is 1000. Every read over all time shows 1000,
// never the sum of no state (0 or 2000), and never ends without figures: in the write-ahead log's
// snapshot, and on a file that keeps a rollback journal (as on a network file system), where the
// read goes in short blocks and, when the store keeps changing, holds the others for one block at
// its end.
TEST_P(SumsWhilePaymentsAlternate, EveryReadOverAllTimeIsOneState) {
    constexpr long long kInvoices = 60'000;
    const auto [journal, which] = GetParam();
    const auto [log, mode] = journal;
    const SumsRead& read = kSumsReads[which];
    database::use_write_ahead_log(log);
    StoreEnv env(mode);
    const database::Stores stores = env.stores();
    casestore::init_casestore(database::Stores::local(env.main_path(), env.history_path()).history(), true);
    fill(env.history_path(), kInvoices);
    Sql(env.history_path())
        .exec("UPDATE invoices SET total = 1000.0 WHERE id IN (1, " + std::to_string(kInvoices) +
              "); UPDATE invoices SET paid = 1, paid_amount = 1000.0 WHERE id = 1");
    {
        Sql db(env.history_path());
        ASSERT_EQ(db.value("PRAGMA journal_mode") == database::Value("wal"), log);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> flips{0};
    std::thread other([&] {
        Sql db(env.history_path());
        while (!stop) {
            db.exec(
                "BEGIN IMMEDIATE; UPDATE invoices SET paid = 1 - paid, paid_amount = 1000.0 - paid_amount "
                "WHERE id IN (1, " +
                std::to_string(kInvoices) + "); COMMIT;");
            ++flips;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // Every save keeps one invoice paid.
    SCOPED_TRACE(read.what);
    std::vector<double> none_state;
    int told = 0;
    // Three reads at least, and on until the other workstation has saved a few times meanwhile
    // (on a loaded machine three short reads may all come before its saves).
    const int flips_before = flips.load();
    for (int i = 0; i < 3 || (flips.load() - flips_before <= 3 && i < 40); ++i) {
        // The other workstation saves between two reads (reads that hold the file in turn with
        // it, on the rollback journal, may otherwise all come first on a busy machine).
        const int seen = flips.load();
        for (int wait = 0; i > 0 && flips.load() == seen && wait < 2000; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A thread of its own: its connections are new, as a worker's are.
        std::optional<double> paid;
        std::thread([&] { paid = read.paid(stores.history()); }).join();
        if (!paid)
            ++told;
        else if (*paid != 1000.0)  // the other invoices are unpaid
            none_state.push_back(*paid);
    }
    EXPECT_TRUE(none_state.empty()) << "sums of no state: " << none_state.size() << ", the first "
                                    << none_state.front();
    EXPECT_EQ(told, 0) << "reads that ended without figures";
    EXPECT_GT(flips.load() - flips_before, 3);
    stop = true;
    other.join();
}

INSTANTIATE_TEST_SUITE_P(
    LongReads, SumsWhilePaymentsAlternate,
    ::testing::Combine(::testing::Values(Journal{true, Mode::local}, Journal{true, Mode::client},
                                         Journal{false, Mode::local}, Journal{false, Mode::client}),
                       ::testing::Range(0, static_cast<int>(std::size(kSumsReads)))),
    [](const auto& info) {
        const Journal& journal = std::get<0>(info.param);
        return std::string(journal.log ? "log_" : "rollback_journal_") + mode_name(journal.mode) + "_" +
               kSumsReads[std::get<1>(info.param)].name;
    });

// Counts the statements run on every SQLite connection this process opens from now on (the test
// server's sessions too) whose text holds `marker`; past `most`, each is interrupted, so that a read
// that would never end fails.
class StatementCount {
  public:
    StatementCount(std::string marker, int most) : marker_(std::move(marker)), most_(most) {
        counting_ = this;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&StatementCount::hook));
    }
    ~StatementCount() {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&StatementCount::hook));
        counting_ = nullptr;
    }
    StatementCount(const StatementCount&) = delete;
    StatementCount& operator=(const StatementCount&) = delete;
    int count() const { return count_; }

  private:
    static int hook(sqlite3* db, char**, const void*) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &StatementCount::statement, nullptr);
        return SQLITE_OK;
    }
    static int statement(unsigned, void*, void* stmt, void*) {
        StatementCount* self = counting_;
        const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        if (!self || !text || std::string_view(text).find(self->marker_) == std::string_view::npos) return 0;
        if (++self->count_ > self->most_)
            sqlite3_interrupt(sqlite3_db_handle(static_cast<sqlite3_stmt*>(stmt)));
        return 0;
    }

    static inline std::atomic<StatementCount*> counting_{nullptr};
    std::string marker_;
    int most_;
    std::atomic<int> count_{0};
};

// A store of a few invoices and one whose id lies far from theirs (an id given by another program,
// or one near either end of the ids' range): the reads over all time take every invoice once, in a
// few statements, as they do without it.
TEST(LongReads, AFarInvoiceIdCostsNothing) {
    const long long far_ids[] = {1'000'000'000'000LL, -5'000'000'000'000'000'000LL,
                                 9'200'000'000'000'000'000LL};
    for (const Mode mode : modes()) {
        for (const long long far : far_ids) {
            SCOPED_TRACE(mode_name(mode) + ", id " + std::to_string(far));
            StoreEnv env(mode);
            const database::Stores stores = env.stores();
            casestore::init_casestore(database::Stores::local(env.main_path(), env.history_path()).history(),
                                      true);
            fill(env.history_path(), 20);
            Sql(env.history_path())
                .exec(
                    "INSERT INTO invoices (id, invoice_num, date, total, discount, paid, paid_amount) VALUES "
                    "(" +
                    std::to_string(far) + ", 'FAR', '2024-01-02 09:00', 10.0, 0, 1, 10.0)");
            StatementCount statements("FROM invoices", 200);
            std::string failure;
            casestore::HistoryTotals totals;
            database::FinancialSummary summary;
            std::thread([&] {
                try {
                    totals = casestore::get_history_totals(stores.history(), {});
                    summary = database::read_financial_summary(stores.history());
                } catch (const std::exception& e) {
                    failure = e.what();
                }
            }).join();
            EXPECT_EQ(failure, "");
            EXPECT_EQ(totals.count, 21);
            EXPECT_EQ(totals.summary.paid, 10.0);
            EXPECT_EQ(totals.summary.unpaid, 200.0);
            EXPECT_EQ(summary.paid, 10.0);
            EXPECT_EQ(summary.unpaid, 200.0);
            EXPECT_LT(statements.count(), 20);
        }
    }
}

}  // namespace
