// The store's change counter as older clients use it: they read a long list in short blocks, each a
// session of its own that reads qv_change_counter() beside its slice, and read again when two slices
// show different counters. The counter must move at every commit of a change, whichever connection
// made it and whatever happened to the log between (a checkpoint, every connection closing).
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "database/database.h"
#include "database/stores.h"
#include "server_fixture.h"
#include "testkit/testkit.h"

namespace {

constexpr int kInvoices = 200;
constexpr int kUnpaid = 100;  // each invoice's unpaid sum at the start

class ChangeCounter : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = make_temp_dir("change_counter");
        srv = std::make_unique<RunningServer>(dir, dir / "backup_settings.json");
        store = dir / "Virure_zaz.db";
        Wire w(srv->port());
        const std::string sid = w.begin();
        ASSERT_EQ(w.execute(sid, "CREATE TABLE invoices (id INTEGER PRIMARY KEY, unpaid INTEGER)").status,
                  200);
        ASSERT_EQ(w.execute(sid,
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                            "INSERT INTO invoices SELECT i, ? FROM n",
                            {kInvoices, kUnpaid})
                      .status,
                  200);
        ASSERT_EQ(w.commit(sid).status, 200);
    }
    void TearDown() override {
        srv.reset();
        fs::remove_all(dir);
    }

    // One short block as an older client reads it: begin, the counter, one slice of rows, commit.
    // The slice's unpaid sum goes to `sum`.
    static long long block(Wire& w, int after, int count, long long& sum) {
        const std::string sid = w.begin();
        const auto counter = w.execute(sid, "SELECT qv_change_counter()");
        EXPECT_EQ(counter.status, 200) << counter.text;
        const auto slice = w.execute(sid, "SELECT id, unpaid FROM invoices WHERE id > ? ORDER BY id LIMIT ?",
                                     {after, count});
        EXPECT_EQ(slice.status, 200) << slice.text;
        sum = 0;
        for (const auto& row : slice.body["rows"]) sum += row[1].get<long long>();
        EXPECT_EQ(w.commit(sid).status, 200);
        return counter.status == 200 ? counter.body["rows"][0][0].get<long long>() : -1;
    }
    static long long counter(Wire& w) {
        long long sum = 0;
        return block(w, 0, 0, sum);
    }
    // A payment moved from one invoice to another in one session, as a workstation saves it.
    static void move_payment(Wire& w, int from, int to, int amount) {
        const std::string sid = w.begin();
        EXPECT_EQ(
            w.execute(sid, "UPDATE invoices SET unpaid = unpaid - ? WHERE id = ?", {amount, from}).status,
            200);
        EXPECT_EQ(w.execute(sid, "UPDATE invoices SET unpaid = unpaid + ? WHERE id = ?", {amount, to}).status,
                  200);
        EXPECT_EQ(w.commit(sid).status, 200);
    }

    // Every session's connection closes at its end: once the store's last connection has closed,
    // its log is folded and gone.
    void close_the_servers_connections(Wire& w) {
        const std::string sid = w.begin("Invoices_history.db");
        EXPECT_EQ(w.rollback(sid).status, 200);
        EXPECT_TRUE(testkit::eventually([&] { return !fs::exists(store.string() + "-wal"); }));
    }

    fs::path dir;
    fs::path store;
    std::unique_ptr<RunningServer> srv;
};

// A connection of the program's own set-up, open on the store for the test's length.
struct OpenConnection {
    explicit OpenConnection(const fs::path& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        database::prepare_connection(db);
    }
    ~OpenConnection() { sqlite3_close(db); }
    void exec(const char* sql) const {
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3* db = nullptr;
};

}  // namespace

// Every commit that changes the store moves the counter an older client reads, and a block that only
// reads leaves it: through the log's life, across its checkpoint and across its folding when every
// connection has closed; commits through the server and of the program's own local connection.
TEST_F(ChangeCounter, MovesAtEveryCommitOfAChangeWhateverHappensToTheLog) {
    struct Case {
        const char* name;
        bool log_kept_open;                        // another connection keeps the log from being folded
        std::function<void(Wire&)> change;         // the commit (or none) between the two reads
        std::function<void(sqlite3*)> afterwards;  // on the connection keeping the log, when there is one
        bool moves;
    };
    const auto through_server = [](Wire& w) { move_payment(w, 1, 2, 5); };
    const auto reads_only = [](Wire& w) {
        long long sum = 0;
        block(w, 0, kInvoices, sum);
    };
    const auto local_connection = [this](Wire&) {
        database::get_safe_db_connection(database::Store::local(store.string()), [](database::Connection& c) {
            c.execute("UPDATE invoices SET unpaid = unpaid + 1 WHERE id = 3");
        });
        database::close_kept_connections();
    };
    const auto nothing = [](sqlite3*) {};
    const auto truncate = [](sqlite3* db) {
        EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    };
    const Case cases[] = {
        {"a server session's commit, the log kept open", true, through_server, nothing, true},
        {"a server session's commit, every connection closed after it", false, through_server, nothing, true},
        {"a server session's commit, then a checkpoint that empties the log", true, through_server, truncate,
         true},
        {"a local connection's commit, the log kept open", true, local_connection, nothing, true},
        {"a local connection's commit, every connection closed after it", false, local_connection, nothing,
         true},
        {"a block that only reads, the log kept open", true, reads_only, nothing, false},
        {"a block that only reads, every connection closed after it", false, reads_only, nothing, false},
    };
    Wire w(srv->port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<OpenConnection> keeping;
        if (c.log_kept_open) keeping.emplace(store);
        const long long before = counter(w);
        c.change(w);
        if (keeping)
            c.afterwards(keeping->db);
        else
            close_the_servers_connections(w);
        const long long after = counter(w);
        if (c.moves)
            EXPECT_NE(after, before);
        else
            EXPECT_EQ(after, before);
        keeping.reset();
        // The log is folded in between the cases: each begins from a store without one.
        close_the_servers_connections(w);
    }
}

// An older client reads the unpaid sums in two slices, each its own block, while a workstation moves
// a payment from an invoice of the first slice to one of the second every 50 ms (the total is the
// same in every state). Each read's first try has a move committed between its two slices: the
// counters tell it, and the read is made again until both slices show one state. With the log kept
// open by another connection (a window of the serving installation), and with every connection
// closing between the blocks.
TEST_F(ChangeCounter, AnOlderClientsShortBlocksShowOneStateWhilePaymentsMove) {
    for (bool log_kept_open : {true, false}) {
        SCOPED_TRACE(log_kept_open ? "the log kept open" : "every connection closing between blocks");
        std::optional<OpenConnection> keeping;
        if (log_kept_open) {
            keeping.emplace(store);
        } else {
            // Every block's connection closes at its end.
            server::ServerLimits limits = request_driven_limits();
            srv.reset();
            srv = std::make_unique<RunningServer>(dir, dir / "backup_settings.json", 1, limits);
        }
        std::atomic<int> moves{0};
        std::atomic<bool> stop{false};
        std::thread mover([&] {
            Wire w(srv->port());
            while (!stop) {
                move_payment(w, 10, kInvoices - 10, 3);
                ++moves;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a lab's fast pace
            }
        });
        Wire reader(srv->port());
        constexpr int kReads = 15;
        int mixed = 0, unseen_moves = 0;
        for (int read = 0; read < kReads; ++read) {
            bool settled = false;
            for (int attempt = 0; attempt < 200 && !settled; ++attempt) {
                long long first = 0, second = 0;
                const long long c1 = block(reader, 0, kInvoices / 2, first);
                if (attempt == 0) {
                    // A move is committed before the second slice is read, one begun after the first
                    // slice was: the mover counts a move once its commit was answered, so the next
                    // count may be of a move committed before the first slice; the one after it began
                    // only after this count was read.
                    const int seen = moves.load();
                    EXPECT_TRUE(testkit::eventually([&] { return moves.load() > seen + 1; },
                                                    std::chrono::seconds(60)));
                }
                const long long c2 = block(reader, kInvoices / 2, kInvoices, second);
                if (attempt == 0 && c1 == c2) ++unseen_moves;
                if (c1 != c2) continue;
                settled = true;
                if (first + second != static_cast<long long>(kInvoices) * kUnpaid) ++mixed;
            }
            EXPECT_TRUE(settled) << "read " << read << " never saw one state";
        }
        stop = true;
        mover.join();
        EXPECT_EQ(mixed, 0) << "reads whose sum is of no state, of " << kReads;
        EXPECT_EQ(unseen_moves, 0) << "moves between two slices that the counter did not show, of " << kReads;
    }
}
