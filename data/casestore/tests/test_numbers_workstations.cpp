// Two workstations number invoices at once (two processes on one folder, and a local process beside a
// client of the real network server): every invoice gets its own internal number.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "casestore/casestore.h"
#include "workstations.h"

namespace {

using namespace casestore_test;

// One worker takes ids 1, 3, 5 up to 299 and the other 2, 4, 6 up to 300, so they share no invoice
// and can only clash over the next free number. What each logs is then compared with the stored
// table.
TEST(NumberWorkstations, ConcurrentNumberingGivesEveryInvoiceItsOwnNumber) {
    const long long invoices = 300;
    for (Seat seat : {Seat::local, Seat::client}) {
        SCOPED_TRACE(seat == Seat::local ? "two processes on one folder" : "a local process beside a client");
        StoreEnv env{Mode::local};
        casestore::init_casestore(database::Stores::from_config().history(), true);
        Sql db(env.history_path());
        db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(invoices) +
                ") INSERT INTO invoices (id, invoice_num, date, total) SELECT i, 'N' || i, '2025-03-01 "
                "09:00', 1 FROM n");
        // Numbering has to start from an empty table, or the maximum checked at the end would not
        // be 300.
        ASSERT_EQ(db.count("internal_numbers"), 0);

        // Declared outside the block of the workers, so the server is still there while the
        // client's process runs and is stopped only after both have ended.
        std::unique_ptr<ServedFolder> server;
        fs::path other = env.dir();
        if (seat == Seat::client) {
            server = std::make_unique<ServedFolder>(env.dir());
            other = client_seat(env.dir() / "client", server->port());
        }
        const std::string last = std::to_string(invoices);
        {
            auto odd = start_at(env.dir(), {NUMBER_WORKER, "1", last, "2"}, env.dir() / "odd.log");
            // Started before the first worker is waited for, so that the two can overlap.
            auto even = start_at(other, {NUMBER_WORKER, "2", last, "2"}, env.dir() / "even.log");
            EXPECT_TRUE(odd->exited_cleanly());
            EXPECT_TRUE(even->exited_cleanly());
        }
        server.reset();

        std::set<std::string> told;
        for (const char* log : {"odd.log", "even.log"})
            for (const auto& line : lines_of((env.dir() / log).string())) {
                std::istringstream in(line);
                long long id = 0;
                std::string number;
                in >> id >> number;
                // The padding to three digits turns a stored 7 into "007", the form in which the
                // worker logs it.
                EXPECT_EQ(
                    db.value("SELECT printf('%03d', internal_num) FROM internal_numbers WHERE invoice_id = ?",
                             {id}),
                    database::Value(number))
                    << line;
                told.insert(number);
            }
        // The set drops repeats, so 300 entries mean that no number was told to two invoices.
        EXPECT_EQ(told.size(), static_cast<std::size_t>(invoices));
        EXPECT_EQ(db.value("SELECT COUNT(DISTINCT internal_num) FROM internal_numbers"),
                  database::Value(invoices));
        EXPECT_EQ(db.value("SELECT MAX(internal_num) FROM internal_numbers"), database::Value(invoices));
    }
}

}  // namespace
