// Queries answered on the connection's own thread, and those that are not: the same replies either
// way, and a query cut at its short budget (to be run by a worker instead) leaves the session's
// transaction whole.
#include <sqlite3.h>

#include "server_fixture.h"
#include "testkit/testkit.h"

namespace {

class AtOnce : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = make_temp_dir("at_once");
        server = std::make_unique<RunningServer>(dir, dir / "backup_settings.json");
        wire = std::make_unique<Wire>(server->port());
    }
    void TearDown() override {
        wire.reset();
        server.reset();
        fs::remove_all(dir);
    }
    fs::path dir;
    std::unique_ptr<RunningServer> server;
    std::unique_ptr<Wire> wire;
};

// Counts to `n` the slow way: a query that runs for many milliseconds.
std::string counting_to(long long n) {
    return "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " + std::to_string(n) +
           ") SELECT COUNT(*), SUM(i) FROM c";
}

}  // namespace

TEST_F(AtOnce, ALongQueryIsAnsweredWholeAndTheSessionsWorkStays) {
    const std::string sid = wire->begin();
    ASSERT_EQ(wire->execute(sid, "CREATE TABLE t (v)").status, 200);
    ASSERT_EQ(wire->execute(sid, "INSERT INTO t VALUES (?)", json::array({"kept"})).status, 200);
    for (long long n : {10LL, 2000000LL}) {
        SCOPED_TRACE(n);
        auto r = wire->execute(sid, counting_to(n));
        ASSERT_EQ(r.status, 200) << r.text;
        EXPECT_EQ(r.body["rows"], json::array({json::array({n, n * (n + 1) / 2})}));
        // What the session wrote before is still in its transaction.
        auto kept = wire->execute(sid, "SELECT v FROM t");
        EXPECT_EQ(kept.text, R"({"columns":["v"],"rows":[["kept"]],"lastrowid":null,"rowcount":-1})");
    }
    // Failures of queries are answered as before: the statement's error, the session usable.
    auto wrong = wire->execute(sid, "SELECT missing FROM t");
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.body["detail"], "SQL Execution Error: no such column: missing");
    auto unbound = wire->execute(sid, "SELECT ?", json::array({json::array({1})}));
    EXPECT_EQ(unbound.status, 400);
    EXPECT_EQ(wire->execute("no-such-session", "SELECT 1").status, 404);
    EXPECT_EQ(wire->commit(sid).text, R"({"status":"committed"})");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "Virure_zaz.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM t", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
}
