// A workstation's long read through the server goes in slices in one snapshot, and asks for each
// slice ahead of itself: the server runs the next slice's statement while the workstation reads the
// reply of the one before. Whatever is asked ahead, the read gives what one read on the file gives,
// and a reply kept ahead serves only the very request it was kept for.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "casestore/casestore.h"
#include "database/connection_internal.h"
#include "database/queries.h"
#include "database/request_count.h"
#include "store_env/store_env.h"

using namespace casestore_test;

namespace {

// Enough invoices that a read over all of them, or over four years of them, goes in three slices or
// more through the server (its first slices walk 5,000 rows, then sixteen times as many), some of
// them without a date.
constexpr long long kInvoices = 150'000;

void fill(const std::string& history) {
    Sql db(history);
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(kInvoices) +
            ") INSERT INTO invoices (id, invoice_num, date, clinic, doctor, patient, total, discount, paid, "
            "paid_amount) SELECT i, 'N' || i, CASE WHEN i % 997 = 0 THEN NULL ELSE printf('%04d-%02d-%02d "
            "%02d:%02d', 2020 + i % 5, 1 + i % 12, 1 + i % 28, i % 24, i % 60) END, 'Smile ' || (i % 7), "
            "'Dr. Lee', 'P' || i, i % 250 + 0.5, i % 3, i % 3 = 1, 0.0 FROM n");
    db.exec(
        "INSERT INTO invoice_items (invoice_id, work_type, price, quantity, total_item) SELECT id, 'Crown', "
        "10.0, 1, 10.0 FROM invoices");
    db.exec("INSERT INTO internal_numbers SELECT id, id + 7 FROM invoices");
}

std::string rows_text(const std::vector<casestore::HistoryRow>& rows) {
    std::string text;
    for (const auto& r : rows)
        text += std::to_string(r.id) + "|" + r.date + "|" + r.patient + "|" + std::to_string(r.total) + "|" +
                std::to_string(r.paid) + "\n";
    return text;
}

// The same store on the file and through the server.
struct TwoWays {
    StoreEnv env{Mode::client};
    database::Stores client = env.stores();
    database::Stores local = database::Stores::local(env.main_path(), env.history_path());
    TwoWays() {
        casestore::init_casestore(local.history(), true);
        fill(env.history_path());
    }
};

database::detail::AheadCounts kept_since(const database::detail::AheadCounts& before) {
    const database::detail::AheadCounts now = database::detail::replies_kept_ahead();
    return {now.taken - before.taken, now.passed_over - before.passed_over};
}

// A road that reads the history in slices, and the replies kept ahead it takes at least (0: none
// at all).
struct Road {
    const char* name;
    std::function<std::string(const database::Store&)> read;
    std::uint64_t least_taken;
};

const std::vector<Road>& roads() {
    static const casestore::HistoryFilter all_time;
    static const casestore::HistoryFilter years = [] {
        casestore::HistoryFilter f;
        f.date_from = formats::DateTime{.year = 2021, .month = 1, .day = 1};
        f.date_to = formats::DateTime{.year = 2024, .month = 12, .day = 31};
        return f;
    }();
    static const std::vector<Road> all = {
        {"ReportRowsOverAllTime",
         [](const database::Store& s) { return rows_text(casestore::get_filtered_history(s, all_time)); }, 1},
        {"ReportRowsOfFourYears",
         [](const database::Store& s) { return rows_text(casestore::get_filtered_history(s, years)); }, 1},
        {"CardsOverAllTime",
         [](const database::Store& s) {
             const casestore::HistoryTotals t = casestore::get_history_totals(s, all_time);
             return std::to_string(t.count) + " " + std::to_string(t.summary.paid) + " " +
                    std::to_string(t.summary.unpaid) + " " + std::to_string(t.summary.discounts) + " " +
                    std::to_string(t.moved);
         },
         1},
        // Two statements a slice, as a salary reads: the report's rows with each slice's items.
        {"ReportRowsWithEachSlicesItems",
         [](const database::Store& s) {
             casestore::InvoiceParts invoices;
             database::SliceParts<std::vector<std::string>> items;
             std::vector<database::Walk> walks;
             casestore::add_filtered_invoice_walks(
                 s, all_time, walks, invoices, 20'000,
                 [&](database::Connection& conn, const std::string& condition, const database::Params& params,
                     std::size_t walk, std::size_t slice) {
                     std::vector<std::string>& part = items.fresh(walk, slice);
                     conn.cursor().execute_each(
                         "SELECT invoice_id, work_type FROM invoice_items WHERE invoice_id IN (SELECT id "
                         "FROM "
                         "invoices WHERE " +
                             condition + ") ORDER BY invoice_id",
                         params, [&](database::Row&& row) {
                             part.push_back(row.at(0).text_or("") + " " + row.at(1).text_or(""));
                         });
                 });
             database::read_one_state(s, walks);
             std::string text;
             invoices.each([&](std::vector<casestore::HistoryRow>& part) { text += rows_text(part); });
             items.each([&](std::vector<std::string>& part) {
                 for (const std::string& item : part) text += item + "\n";
             });
             return text;
         },
         2},
        {"InternalNumbers",
         [](const database::Store& s) {
             std::string text;
             for (const auto& [id, number] : casestore::read_internal_numbers_map(s))
                 text += std::to_string(id) + "=" + number + "\n";
             return text;
         },
         1},
        {"ListsFirstPage",
         [](const database::Store& s) {
             return rows_text(casestore::get_history_page(s, all_time, 0, 50).rows);
         },
         0},
    };
    return all;
}

class EveryRoad : public ::testing::TestWithParam<std::size_t> {};

// Every road that reads the history in slices, each a test of its own (a long read each, twice: each
// has a time limit of its own and runs beside the others): through the server it gives what the file
// gives, a read over all of a large store takes replies kept ahead for its later slices and passes
// none over, and a read that stops at a page asks nothing ahead.
TEST_P(EveryRoad, ReadsWhatOneReadOnTheFileReads) {
    const Road& road = roads().at(GetParam());
    TwoWays store;
    const std::string on_file = road.read(store.local.history());
    ASSERT_GT(on_file.size(), 20u);
    const database::detail::AheadCounts before = database::detail::replies_kept_ahead();
    EXPECT_EQ(road.read(store.client.history()), on_file);
    const database::detail::AheadCounts kept = kept_since(before);
    if (road.least_taken > 0)
        EXPECT_GE(kept.taken, road.least_taken);
    else
        EXPECT_EQ(kept.taken, 0u);
    EXPECT_EQ(kept.passed_over, 0u);
}

INSTANTIATE_TEST_SUITE_P(ReadsAskedAhead, EveryRoad, ::testing::Range<std::size_t>(0, roads().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(roads().at(info.param).name);
                         });

// A walk of our own over a table of 100,000 rows, in one snapshot through the server.
struct TableWalk {
    TwoWays store;
    TableWalk() {
        Sql(store.env.history_path())
            .exec(
                "CREATE TABLE walked (id INTEGER PRIMARY KEY, word TEXT); WITH RECURSIVE n(i) AS (SELECT 1 "
                "UNION ALL SELECT i + 1 FROM n WHERE i < 100000) INSERT INTO walked SELECT i, 'w' || i FROM "
                "n");
    }
    std::vector<database::Walk> walks(const decltype(database::Walk::read)& read) const {
        std::vector<database::Walk> w(1);
        w[0].from = "walked";
        w[0].key = {"id"};
        w[0].read = read;
        return w;
    }
};

// A slice whose statement differs from the one asked ahead (here: it names the slice's own number)
// is sent by the read itself; no reply kept for another request stands in for its own.
TEST(ReadsAskedAhead, AReplyKeptAheadServesOnlyTheRequestItWasKeptFor) {
    TableWalk table;
    std::map<std::size_t, std::vector<long long>> slices;  // each slice's number as its rows tell it
    long long rows = 0;
    auto walks = table.walks([&](database::Connection& conn, const std::string& condition,
                                 const database::Params& params, std::size_t slice) {
        auto& told = slices[slice];
        told.clear();
        conn.cursor().execute_each(
            "SELECT id, " + std::to_string(slice) + " FROM walked WHERE " + condition + " ORDER BY id",
            params, [&](database::Row&& row) {
                told.push_back(row.at(1).int_or(-1));
                ++rows;
            });
    });
    const database::detail::AheadCounts before = database::detail::replies_kept_ahead();
    database::read_one_state(table.store.client.history(), walks);
    const database::detail::AheadCounts kept = kept_since(before);
    ASSERT_GE(slices.size(), 3u);
    for (const auto& [slice, told] : slices)
        for (long long number : told) ASSERT_EQ(number, static_cast<long long>(slice));
    EXPECT_EQ(rows, 100000);
    EXPECT_EQ(kept.taken, 0u);
    EXPECT_GT(kept.passed_over, 0u);
}

// Gives every SQLite connection this process opens from now on (the test server's sessions too) the
// function turn(): the next number of one count for the whole process, each time it is called.
class Turns {
  public:
    Turns() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Turns::hook)); }
    ~Turns() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Turns::hook)); }
    Turns(const Turns&) = delete;
    Turns& operator=(const Turns&) = delete;

  private:
    static int hook(sqlite3* db, char**, const void*) {
        return sqlite3_create_function_v2(db, "turn", 0, SQLITE_UTF8, nullptr, &Turns::next, nullptr, nullptr,
                                          nullptr);
    }
    static void next(sqlite3_context* context, int, sqlite3_value**) {
        static std::atomic<long long> count{0};
        sqlite3_result_int64(context, ++count);
    }
};

// The server runs what a read asks ahead after what asked for it: a slice's statement before the
// same statement for the next slice, asked ahead of it (asked at once, the next one could get the
// session first, and the read would wait for both), and of a slice read by two statements, the first
// before the second. Each row tells when the server read it.
TEST(ReadsAskedAhead, TheServerRunsWhatIsAskedAheadAfterWhatAskedForIt) {
    Turns turns;
    TableWalk table;
    for (const int statements : {1, 2}) {
        SCOPED_TRACE(std::to_string(statements) + " statements a slice");
        // Each statement's rows' turns, in the order the read sent them.
        std::map<std::pair<std::size_t, int>, std::vector<long long>> told;
        auto walks = table.walks([&](database::Connection& conn, const std::string& condition,
                                     const database::Params& params, std::size_t slice) {
            for (int s = 0; s < statements; ++s) {
                auto& turns_of = told[{slice, s}];
                turns_of.clear();
                conn.cursor().execute_each(
                    "SELECT id, turn() FROM walked WHERE " + condition + (s == 0 ? "" : " AND id % 2 = 0") +
                        " ORDER BY id",
                    params, [&](database::Row&& row) { turns_of.push_back(row.at(1).int_or(-1)); });
            }
        });
        for (int read = 0; read < 5; ++read) {
            told.clear();
            const database::detail::AheadCounts before = database::detail::replies_kept_ahead();
            database::read_one_state(table.store.client.history(), walks);
            ASSERT_GE(told.size(), 3u * statements);
            EXPECT_GE(kept_since(before).taken, 1u * statements);
            std::size_t rows = 0;
            for (const auto& [which, turns_of] : told) {
                const auto [slice, statement] = which;
                if (statement == 0) rows += turns_of.size();
                ASSERT_FALSE(turns_of.empty());
                const long long first = *std::min_element(turns_of.begin(), turns_of.end());
                // Run after the same statement of the slice before, and after the slice's statement before.
                std::vector<std::pair<std::size_t, int>> befores;
                if (slice > 0) befores.emplace_back(slice - 1, statement);
                if (statement > 0) befores.emplace_back(slice, statement - 1);
                for (const auto& before : befores) {
                    const auto& turns_before = told.at(before);
                    EXPECT_GT(first, *std::max_element(turns_before.begin(), turns_before.end()))
                        << "read " << read << ": statement " << statement << " of slice " << slice
                        << " was run before statement " << before.second << " of slice " << before.first;
                }
            }
            EXPECT_EQ(rows, 100000u);
        }
    }
}

// A read that fails half way, while its next slice is asked ahead, fails with its own error, waits
// for nothing more and leaves its session: the next read and a write through the server go on.
TEST(ReadsAskedAhead, AReadThatFailsHalfWayEndsWithItsOwnError) {
    TableWalk table;
    auto walks = table.walks([&](database::Connection& conn, const std::string& condition,
                                 const database::Params& params, std::size_t slice) {
        conn.cursor().execute_each("SELECT id, word FROM walked WHERE " + condition + " ORDER BY id", params,
                                   [&](database::Row&&) {});
        if (slice == 1) throw std::logic_error("the slice's own failure");
    });
    try {
        database::read_one_state(table.store.client.history(), walks);
        FAIL() << "the read went on";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "the slice's own failure");
    }
    long long count = 0;
    database::get_safe_db_connection(table.store.client.history(), [&](database::Connection& conn) {
        conn.execute("INSERT INTO walked (word) VALUES ('after')");
        count = conn.execute("SELECT COUNT(*) FROM walked").fetchone()->at(0).int_or(0);
    });
    EXPECT_EQ(count, 100001);
}

}  // namespace
