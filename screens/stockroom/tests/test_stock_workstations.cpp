// Two workstations deducting one material at once: two processes on one data folder, and a local
// process beside a client of the real network server. Every accepted deduction is in the balance
// and in the log, and a balance never goes below zero.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "casestore/casestore.h"
#include "workstations.h"

namespace {

using casestore_test::Mode;
using casestore_test::Seat;
using casestore_test::Sql;
using casestore_test::StoreEnv;
namespace fs = std::filesystem;

// One worker's log counted up; the test later folds the second worker's counts into the first's.
struct Tries {
    int ok = 0;
    int refused = 0;
    std::vector<std::string> failures;
    std::vector<double> balances;  // the new balances reported
};

// The first word of a line decides: "ok 299" counts one success and keeps 299, "refused" counts a
// refusal. Any other line is kept whole as a failure, so unexpected output appears in the
// assertion message.
Tries read_log(const fs::path& log) {
    Tries t;
    for (const auto& line : lines_of(log.string())) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "ok") {
            double b = 0;
            in >> b;
            t.balances.push_back(b);
            ++t.ok;
        } else if (word == "refused") {
            ++t.refused;
        } else {
            t.failures.push_back(line);
        }
    }
    return t;
}

TEST(StockWorkstations, ConcurrentDeductionsAgreeWithBalanceAndLog) {
    struct Case {
        const char* name;
        double start;
        Seat second;
    };
    // The two workers make 600 attempts in all: a start of 1000 covers them and leaves 400, while
    // 300 runs out halfway.
    const Case cases[] = {
        {"two processes on one folder, enough stock", 1000, Seat::local},
        {"two processes on one folder, stock runs out", 300, Seat::local},
        {"a local process beside a client of the server, enough stock", 1000, Seat::client},
        {"a local process beside a client of the server, stock runs out", 300, Seat::client},
    };
    const int per_process = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreEnv env{Mode::local};
        casestore::init_casestore(database::Stores::from_config().history(), true);
        Sql db(env.history_path());
        db.rows("INSERT INTO inventory (name, unit, balance) VALUES ('Wax', 'g', ?)", {c.start});
        const long long id = db.value("SELECT MAX(id) FROM inventory").as_int();

        // Declared outside the branch so that the server outlives both workers; it stays null in
        // the local cases.
        std::unique_ptr<casestore_test::ServedFolder> server;
        fs::path second_seat = env.dir();
        if (c.second == Seat::client) {
            server = std::make_unique<casestore_test::ServedFolder>(env.dir());
            second_seat = casestore_test::client_seat(env.dir() / "client", server->port());
        }
        const std::vector<std::string> args{STOCK_WORKER, std::to_string(id), std::to_string(per_process),
                                            "1"};
        {
            // Both workers are started before either exit is checked, so that their deductions can
            // overlap.
            auto one = casestore_test::start_at(env.dir(), args, env.dir() / "one.log");
            auto two = casestore_test::start_at(second_seat, args, env.dir() / "two.log");
            EXPECT_TRUE(one->exited_cleanly());
            EXPECT_TRUE(two->exited_cleanly());
        }
        server.reset();

        Tries all = read_log(env.dir() / "one.log");
        Tries two = read_log(env.dir() / "two.log");
        all.ok += two.ok;
        all.refused += two.refused;
        all.failures.insert(all.failures.end(), two.failures.begin(), two.failures.end());
        all.balances.insert(all.balances.end(), two.balances.begin(), two.balances.end());
        EXPECT_EQ(all.failures, std::vector<std::string>{});
        // Every attempt must leave an "ok" or "refused" line; one lost silently would bring the
        // sum below 600.
        EXPECT_EQ(all.ok + all.refused, 2 * per_process);

        // Each deduction takes one unit, so the start is also the most that can succeed: 600 of
        // 1000, but 300 of 300.
        const int expected_ok = std::min<int>(2 * per_process, static_cast<int>(c.start));
        const double final_balance = db.value("SELECT balance FROM inventory WHERE id = ?", {id}).as_real();
        EXPECT_EQ(all.ok, expected_ok);
        // Exact comparison of doubles works here because whole numbers this small have no rounding
        // error.
        EXPECT_EQ(final_balance, c.start - all.ok);
        EXPECT_GE(final_balance, 0.0);

        // The log holds one row per accepted deduction, each a step of one down from the last.
        EXPECT_EQ(db.value("SELECT COUNT(*) FROM inventory_logs WHERE item_id = ? AND action_type = 'DEDUCT'",
                           {id}),
                  database::Value(all.ok));
        // TOTAL gives 0.0 over no rows, where SUM would give NULL. With no filter on the action
        // type, a row of another kind with a quantity would also upset the sum.
        EXPECT_EQ(db.value("SELECT TOTAL(quantity) FROM inventory_logs WHERE item_id = ?", {id}).as_real(),
                  c.start - final_balance);
        // A multiset ignores the order of rows but keeps duplicates, so two deductions that
        // started from the same balance would show.
        std::multiset<double> logged;
        for (auto& r : db.rows("SELECT new_balance FROM inventory_logs WHERE item_id = ?", {id}))
            logged.insert(r[0].as_real());
        std::multiset<double> steps;
        // From 300 down to 0 this gives 299, 298, ... 0, which is 300 values; from 1000 it gives
        // 999 to 400.
        for (double b = c.start - 1; b >= final_balance; b -= 1) steps.insert(b);
        EXPECT_EQ(logged, steps);
        // The workers' reports interleave unpredictably, but together they must name each step
        // exactly once.
        EXPECT_EQ(std::multiset<double>(all.balances.begin(), all.balances.end()), steps);
    }
}

}  // namespace
