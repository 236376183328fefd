// Requests that would harm the files or hold the server: each is refused with its status, and a good
// session on the same server works right after it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include "server_fixture.h"
#include "testkit/locale.h"
#include "testkit/testkit.h"

namespace {

class Hardening : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = make_temp_dir("hardening");
        settings = dir / "backup_settings.json";
        server::ServerLimits limits = request_driven_limits();
        limits.statement_time = testkit::sanitized ? 5 : 0.5;  // sanitizers slow every statement down
        limits.max_result = 1u << 20;
        limits.max_body = 64u << 10;
        limits.read_timeout = 1;
        srv = std::make_unique<RunningServer>(dir, settings, 1, limits);
    }
    void TearDown() override {
        srv.reset();
        fs::remove_all(dir);
    }

    // A whole good session: it must work after whatever came before.
    void expect_good_session(const std::string& after) {
        Wire w(srv->port());
        std::string sid = w.begin();
        EXPECT_EQ(w.execute(sid, "CREATE TABLE IF NOT EXISTS good (v)").status, 200) << after;
        EXPECT_EQ(w.execute(sid, "INSERT INTO good VALUES (?)", json::array({after})).status, 200) << after;
        EXPECT_EQ(w.commit(sid).status, 200) << after;
        ++good;
        std::string check = w.begin();
        EXPECT_EQ(w.execute(check, "SELECT COUNT(*) FROM good").body["rows"][0][0], good) << after;
        w.rollback(check);
    }

    fs::path dir;
    fs::path settings;
    std::unique_ptr<RunningServer> srv;
    int good = 0;
};

TEST_F(Hardening, StatementsThatWouldHarmTheFileOrHoldTheServerAre400) {
    struct Case {
        const char* sql;
        const char* detail;  // a part of the "detail" text
        json params = json::array();
    };
    const Case cases[] = {
        {"SELECT zeroblob(500000000)", "too big"},
        {"SELECT length(randomblob(100000000))", "too big"},
        {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c",
         "ran longer than"},
        // Rows of 10 kB: the result passes its limit within a hundred rows, long before the
        // statement's time limit, however slow the build (sanitizers) or the machine.
        {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 100000) "
         "SELECT printf('%.10000c', 'x') FROM c",
         "larger than"},
        {"PRAGMA writable_schema = ON", "not authorized"},
        {"PRAGMA journal_mode = DELETE", "not authorized"},
        {"PRAGMA synchronous = OFF", "not authorized"},
        {"PRAGMA query_only = 1", "not authorized"},
        {"PRAGMA busy_timeout = 600000", "not authorized"},
        {"PRAGMA locking_mode = EXCLUSIVE", "not authorized"},
        {"BEGIN", "not authorized"},
        {"COMMIT", "not authorized"},
        {"ROLLBACK", "not authorized"},
        {"END", "not authorized"},
        {"ATTACH 'other.db' AS other", "not authorized"},
        {"SELECT load_extension('libx')", "not authorized"},
        {"SELECT fts3_tokenizer('simple', x'0000000000000000')", "not authorized"},
        // With a bound argument SQLite allows the function whatever the connection says: it would
        // hand out a code address, and take one that a later virtual table calls.
        {"SELECT hex(fts3_tokenizer(?))", "not authorized", json::array({"simple"})},
        {"SELECT fts3_tokenizer(?, ?)", "not authorized", json::array({"simple", "AAAAAAAA"})},
        {"SELECT fts3_tokenizer('simple', ?)", "not authorized", json::array({"AAAAAAAA"})},
        {"CREATE VIRTUAL TABLE t USING fts3(x, tokenize=simple)", "not authorized"},
        {"CREATE VIRTUAL TABLE t USING fts4(x)", "not authorized"},
        {"UPDATE sqlite_master SET sql = 'CREATE TABLE x (y)' WHERE name = 'good'", "may not be modified"},
    };
    expect_good_session("start");
    for (const Case& c : cases) {
        Wire w(srv->port());
        std::string sid = w.begin();
        auto r = w.execute(sid, c.sql, c.params);
        EXPECT_EQ(r.status, 400) << c.sql;
        EXPECT_NE(detail_of(r).find(c.detail), std::string::npos) << c.sql << ": " << r.text;
        // The session outlives its refused statement; what the routes own still works.
        EXPECT_EQ(w.execute(sid, "SAVEPOINT s").status, 200) << c.sql;
        EXPECT_EQ(w.execute(sid, "RELEASE s").status, 200) << c.sql;
        EXPECT_EQ(w.execute(sid, "PRAGMA foreign_keys = ON").status, 200) << c.sql;
        EXPECT_EQ(w.rollback(sid).status, 200) << c.sql;
        expect_good_session(c.sql);
    }
    // No refused statement changed the file's journal: a connection of its own finds the server's
    // write-ahead log still in use (a rollback journal would be written into the file).
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir / "Virure_zaz.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// A session runs only the pragmas the clients use. Any other, in either spelling (the statement, or
// the pragma's table-valued function with a literal or a bound argument), is refused: some act on the
// whole process, and a heap limit set by one session would fail every later save of every client.
TEST_F(Hardening, SessionsRunOnlyThePragmasTheClientsUse) {
    Wire w(srv->port());
    std::string setup = w.begin();
    ASSERT_EQ(w.execute(setup, "CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY, name TEXT)").status,
              200);
    ASSERT_EQ(w.execute(setup, "CREATE INDEX IF NOT EXISTS items_name ON items (name)").status, 200);
    ASSERT_EQ(w.commit(setup).status, 200);
    struct Case {
        const char* sql;
        json params = json::array();
    };
    const Case refused[] = {
        {"PRAGMA hard_heap_limit = 200000"},
        {"PRAGMA soft_heap_limit = 200000"},
        {"PRAGMA threads = 8"},
        {"PRAGMA cache_size = 1000000"},
        {"PRAGMA hard_heap_limit"},
        {"PRAGMA temp_store = MEMORY"},
        {"PRAGMA foreign_keys = OFF"},
        {"PRAGMA integrity_check"},
        {"PRAGMA main.shrink_memory"},
        {"SELECT * FROM pragma_hard_heap_limit"},
        {"SELECT * FROM pragma_soft_heap_limit"},
        {"SELECT * FROM pragma_integrity_check(?)", json::array({"items"})},
        {"SELECT * FROM pragma_quick_check(?)", json::array({1})},
        {"SELECT * FROM pragma_function_list"},
    };
    for (const Case& c : refused) {
        std::string sid = w.begin();
        auto r = w.execute(sid, c.sql, c.params);
        EXPECT_EQ(r.status, 400) << c.sql << ": " << r.text;
        EXPECT_NE(detail_of(r).find("not authorized"), std::string::npos) << c.sql << ": " << r.text;
        EXPECT_EQ(w.rollback(sid).status, 200) << c.sql;
        expect_good_session(c.sql);
    }
    const Case allowed[] = {
        {"PRAGMA table_info(items)"},
        {"PRAGMA main.table_info('items')"},
        {"PRAGMA table_xinfo(items)"},
        {"PRAGMA index_list(items)"},
        {"PRAGMA index_info(items_name)"},
        {"PRAGMA index_xinfo(items_name)"},
        {"PRAGMA foreign_key_list(items)"},
        {"PRAGMA foreign_keys"},
        {"PRAGMA foreign_keys = ON"},
        {"SELECT name FROM pragma_table_info(?)", json::array({"items"})},
        {"SELECT name FROM pragma_index_list('items')"},
    };
    for (const Case& c : allowed) {
        std::string sid = w.begin();
        auto r = w.execute(sid, c.sql, c.params);
        EXPECT_EQ(r.status, 200) << c.sql << ": " << r.text;
        EXPECT_EQ(w.rollback(sid).status, 200) << c.sql;
    }
    std::string sid = w.begin();
    auto described = w.execute(sid, "SELECT name FROM pragma_table_info(?)", json::array({"items"}));
    EXPECT_EQ(described.body["rows"], json::parse(R"([["id"], ["name"]])")) << described.text;
    w.rollback(sid);
    // Whatever went through, the process's heap stays unlimited for the next test.
    sqlite3_hard_heap_limit64(0);
    sqlite3_soft_heap_limit64(0);
}

TEST_F(Hardening, RequestsThatWouldHarmTheServerAreRefused) {
    auto raw_post = [this](const std::string& path, const std::string& body, httplib::Headers headers) {
        httplib::Client c("127.0.0.1", srv->port());
        auto r = c.Post(path.c_str(), headers, body, "application/json");
        if (!r) throw std::runtime_error("no reply");
        return std::make_pair(r->status, r->body);
    };
    const httplib::Headers token = {{"X-Token", config::DEFAULT_API_TOKEN}};
    std::string nested = std::string(100, '[') + std::string(100, ']');
    struct Case {
        std::string what;
        std::function<std::pair<int, std::string>(const std::string& sid)> send;
        int status;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"a body beyond the size limit",
         [&](const std::string& sid) {
             json body = {{"sql", "SELECT ?"}, {"params", {std::string(100000, 'x')}}};
             return raw_post("/api/session/execute?session_id=" + sid, body.dump(), token);
         },
         413, "Request Entity Too Large"},
        {"a compressed body",
         [&](const std::string& sid) {
             httplib::Headers h = token;
             h.emplace("Content-Encoding", "gzip");
             return raw_post("/api/session/execute?session_id=" + sid, std::string("\x1f\x8b\x08\x00", 4), h);
         },
         415, "Compressed request bodies are not accepted"},
        {"a body nested too deeply",
         [&](const std::string& sid) {
             return raw_post("/api/session/execute?session_id=" + sid,
                             R"({"sql": "SELECT 1", "params": )" + nested + "}", token);
         },
         400, "Request body nested too deeply"},
        {"a wrong token before a body that is never read",
         [&](const std::string& sid) {
             return raw_post("/api/session/execute?session_id=" + sid, std::string(60000, '{'),
                             {{"X-Token", "wrong"}});
         },
         401, "Unauthorized: Invalid API Token"},
        {"a token file that cannot be read",
         [&](const std::string&) {
             fs::create_directories(settings);  // a folder in its place: the read fails
             auto r = raw_post("/api/session/begin?db_name=Virure_zaz.db", "", token);
             fs::remove(settings);
             return r;
         },
         500, "Failed to read the access token"},
    };
    expect_good_session("start");
    for (const Case& c : cases) {
        Wire w(srv->port());
        std::string sid = w.begin();
        auto [status, body] = c.send(sid);
        EXPECT_EQ(status, c.status) << c.what << ": " << body;
        EXPECT_NE(body.find(c.detail), std::string::npos) << c.what << ": " << body;
        w.rollback(sid);
        expect_good_session(c.what);
    }
}

TEST_F(Hardening, ASlowSenderHoldsNothingAndIsCutOff) {
    int fd = connect_loopback(srv->port());
    ASSERT_GE(fd, 0);
    std::string start = "POST /api/session/begin?db_name=Virure_zaz.db HTTP/1.1\r\nHost: x\r\nX-Tok";
    ASSERT_EQ(send(fd, start.data(), start.size(), 0), static_cast<ssize_t>(start.size()));
    expect_good_session("a slow sender");
    // The server stops waiting for the rest after its read time-out and closes the connection.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    char buf[256];
    ssize_t n = 0;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0) << "the server closed the connection";
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), std::string::npos) << answer;
    close(fd);
    expect_good_session("after the cut");
}

// A request that gives its body two lengths is refused: the server and anything in front of it
// could each take another one, and read the rest as a request of its own.
TEST_F(Hardening, ARequestWithTwoContentLengthsIs400) {
    Wire w(srv->port());
    std::string sid = w.begin();
    const std::string token = std::string("X-Token: ") + config::DEFAULT_API_TOKEN + "\r\n";
    const std::string body = R"({"sql": "SELECT 1", "params": []})";
    const std::string smuggled = "GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"two lengths, the first one the body's",
         "POST /api/session/execute?session_id=" + sid + " HTTP/1.1\r\nHost: x\r\n" + token +
             "Content-Length: " + std::to_string(body.size()) + "\r\nContent-Length: " +
             std::to_string(body.size() + smuggled.size()) + "\r\n\r\n" + body + smuggled},
        {"two lengths, the second one the body's",
         "POST /api/session/execute?session_id=" + sid + " HTTP/1.1\r\nHost: x\r\n" + token +
             "Content-Length: " + std::to_string(body.size() + smuggled.size()) +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body + smuggled},
        {"the same length twice", "POST /api/session/execute?session_id=" + sid + " HTTP/1.1\r\nHost: x\r\n" +
                                      token + "Content-Length: " + std::to_string(body.size()) +
                                      "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                      body},
        {"two lengths on the ping",
         "GET /api/ping HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: " +
             std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled},
    };
    for (const Case& c : cases) {
        int fd = connect_loopback(srv->port(), 10);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.bytes.size()));
        std::string answer;
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
        close(fd);
        EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << c.what << ": " << answer;
        EXPECT_NE(answer.find(R"({"detail":"Bad Request"})"), std::string::npos) << c.what << ": " << answer;
        EXPECT_EQ(answer.find("pong"), std::string::npos) << c.what << ": " << answer;
    }
    // Nothing of the refused requests ran: the session is as it was.
    EXPECT_EQ(w.execute(sid, "SELECT 2").body["rows"][0][0], 2);
    EXPECT_EQ(w.rollback(sid).status, 200);
    expect_good_session("two lengths");
}

// A statement that makes SQLite roll the whole transaction back itself ends the session: what it
// did before is undone, and nothing after it may run outside a transaction or be told "committed".
TEST_F(Hardening, ASessionWhoseTransactionTheDatabaseRolledBackIsOver) {
    {
        Wire w(srv->port());
        std::string sid = w.begin();
        ASSERT_EQ(w.execute(sid, "CREATE TABLE t (v TEXT UNIQUE)").status, 200);
        ASSERT_EQ(w.execute(sid, "INSERT INTO t VALUES ('seed')").status, 200);
        ASSERT_EQ(w.commit(sid).status, 200);
    }
    const std::string lost =
        "the database rolled back the session's transaction; the session is over and nothing of it was "
        "committed";
    struct Case {
        const char* what;
        const char* sql;
        const char* error;  // the start of the failing statement's detail
    };
    const Case cases[] = {
        {"an OR ROLLBACK insert that conflicts", "INSERT OR ROLLBACK INTO t VALUES ('seed')",
         "SQL Execution Error: UNIQUE constraint failed: t.v"},
        {"an OR ROLLBACK update that conflicts", "UPDATE OR ROLLBACK t SET v = 'seed' WHERE v = 'A'",
         "SQL Execution Error: UNIQUE constraint failed: t.v"},
        // Stopped at the statement's time limit (half a second here).
        {"a write stopped at its time limit",
         "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT 'n' || x FROM "
         "c",
         "SQL Execution Error: the statement ran longer than"},
    };
    for (const Case& c : cases) {
        for (const bool commit : {true, false}) {
            Wire w(srv->port());
            std::string sid = w.begin();
            ASSERT_EQ(w.execute(sid, "INSERT INTO t VALUES ('A')").status, 200) << c.what;
            auto failed = w.execute(sid, c.sql);
            EXPECT_EQ(failed.status, 400) << c.what;
            EXPECT_EQ(detail_of(failed).rfind(c.error, 0), 0u) << c.what << ": " << failed.text;
            EXPECT_NE(detail_of(failed).find(lost), std::string::npos) << c.what << ": " << failed.text;
            // Every later statement of the session fails, a query too, and none of them is kept.
            for (const char* later : {"INSERT INTO t VALUES ('B')", "SELECT COUNT(*) FROM t"}) {
                auto r = w.execute(sid, later);
                EXPECT_EQ(r.status, 400) << c.what << ", then " << later;
                EXPECT_EQ(detail_of(r), "SQL Execution Error: " + lost) << c.what << ", then " << later;
            }
            if (commit) {
                auto r = w.commit(sid);
                EXPECT_EQ(r.status, 500) << c.what;
                EXPECT_EQ(detail_of(r), "Failed to commit: " + lost) << c.what;
            } else {
                auto r = w.rollback(sid);
                EXPECT_EQ(r.status, 200) << c.what << ": " << r.text;
                EXPECT_EQ(r.body["status"], "rolled_back") << c.what;
            }
            EXPECT_EQ(w.execute(sid, "SELECT 1").status, 404) << c.what;
            EXPECT_EQ(srv->app().session_count(), 0u) << c.what;
            std::string check = w.begin();
            EXPECT_EQ(w.execute(check, "SELECT v FROM t ORDER BY v").body["rows"],
                      json::parse(R"([["seed"]])"))
                << c.what << (commit ? ", committed" : ", rolled back");
            w.rollback(check);
        }
        expect_good_session(c.what);
    }
}

// A request whose framing or text HTTP says to refuse is answered 400 (501 for a transfer coding we
// do not know) as soon as its head is read, and its connection is closed: nothing of it runs, and
// nothing hidden behind it is read as a request of its own.
TEST_F(Hardening, RequestsThatHttpSaysToRefuseAreAnsweredAtOnceAndTheConnectionCloses) {
    Wire w(srv->port());
    {
        std::string setup = w.begin();
        ASSERT_EQ(w.execute(setup, "CREATE TABLE marks (what TEXT)").status, 200);
        ASSERT_EQ(w.commit(setup).status, 200);
    }
    std::string sid = w.begin();
    const std::string target = "/api/session/execute?session_id=" + sid;
    const std::string token = std::string("X-Token: ") + config::DEFAULT_API_TOKEN + "\r\n";
    const std::string nul(1, '\0');
    auto mark = [](const std::string& what) {
        return json{{"sql", "INSERT INTO marks VALUES (?)"}, {"params", {what}}}.dump();
    };
    auto length = [](const std::string& body) {
        return "Content-Length: " + std::to_string(body.size()) + "\r\n";
    };
    auto chunked = [](const std::string& body) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", body.size());
        return size + body + "\r\n0\r\n\r\n";
    };
    const std::string head = "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + token;
    const std::string hidden = head + length(mark("hidden")) + "\r\n" + mark("hidden");
    const std::string shown = chunked(R"({"sql": "SELECT 1", "params": []})");
    struct Case {
        const char* what;
        std::string bytes;
        const char* status;
    };
    const Case cases[] = {
        {"a length beside chunked, a request hidden in the body",
         head + "Content-Length: " + std::to_string(shown.size() + hidden.size()) +
             "\r\nTransfer-Encoding: chunked\r\n\r\n" + shown + hidden,
         "400"},
        // Field names are read without case in ASCII alone, whatever the process locale (under
        // tr_TR the C library lower-cases "I" to "I").
        {"a length beside chunked, all in capitals",
         head + "CONTENT-LENGTH: " + std::to_string(shown.size() + hidden.size()) +
             "\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n" + shown + hidden,
         "400"},
        {"chunked before a length, a request hidden in the body",
         head + "Transfer-Encoding: chunked\r\n" + length(shown + hidden) + "\r\n" + shown + hidden, "400"},
        // Whitespace between a field's name and its colon: the library takes another field, anything
        // in front of the server may take the body's length.
        {"a blank before a length's colon, beside chunked",
         head + "Content-Length : " + std::to_string(shown.size() + hidden.size()) +
             "\r\nTransfer-Encoding: chunked\r\n\r\n" + shown + hidden,
         "400"},
        {"a blank before a length's colon, the body a request",
         head + "Content-Length : " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden, "400"},
        {"a tab before a length's colon, the body a request",
         head + "Content-Length\t: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden, "400"},
        {"a blank inside a field's name",
         head + "X Token: 1\r\n" + length(mark("blank name")) + "\r\n" + mark("blank name"), "400"},
        // HTTP/1.0 knows no transfer coding: the body has no end both sides agree on.
        {"HTTP/1.0 with chunked, a request behind it",
         "POST " + target + " HTTP/1.0\r\nHost: x\r\n" + token +
             "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(mark("one-oh")) +
             hidden,
         "400"},
        {"a NUL in the request target",
         "POST " + target + nul + "x HTTP/1.1\r\nHost: x\r\n" + token + length(mark("target")) + "\r\n" +
             mark("target"),
         "400"},
        {"a NUL in the method",
         "POST" + nul + "X " + target + " HTTP/1.1\r\nHost: x\r\n" + token + length(mark("method")) + "\r\n" +
             mark("method"),
         "400"},
        {"a NUL in the token's value",
         "POST " + target + " HTTP/1.1\r\nHost: x\r\nX-Token: " + config::DEFAULT_API_TOKEN + nul + "x\r\n" +
             length(mark("token")) + "\r\n" + mark("token"),
         "400"},
        {"a NUL in another field's value",
         head + "Content-Type: application/json" + nul + "; x\r\n" + length(mark("field")) + "\r\n" +
             mark("field"),
         "400"},
        {"a NUL and a CRLF after a field's value",
         head + "Accept: */*" + nul + "\r\n" + length(mark("field end")) + "\r\n" + mark("field end"), "400"},
        {"a line of a NUL alone ending the head early", head + nul + "\r\nContent-Length: 0\r\n\r\n" + hidden,
         "400"},
        // An old form that the library joins in its own way: refused rather than guessed at.
        {"a field folded over two lines",
         head + "X-Folded: a\r\n b\r\n" + length(mark("folded")) + "\r\n" + mark("folded"), "400"},
        // Which host a request is for must be beyond doubt (RFC 9112, section 3.2).
        {"two Host fields", head + "Host: y\r\n" + length(mark("two hosts")) + "\r\n" + mark("two hosts"),
         "400"},
        {"two Host fields of one value",
         head + "Host: x\r\n" + length(mark("same hosts")) + "\r\n" + mark("same hosts"), "400"},
        {"HTTP/1.1 without a Host field",
         "POST " + target + " HTTP/1.1\r\n" + token + length(mark("no host")) + "\r\n" + mark("no host"),
         "400"},
        {"a Host field of two values",
         "POST " + target + " HTTP/1.1\r\nHost: a, b\r\n" + token + length(mark("host list")) + "\r\n" +
             mark("host list"),
         "400"},
        {"a Host field of two words",
         "POST " + target + " HTTP/1.1\r\nHost: a b\r\n" + token + length(mark("host words")) + "\r\n" +
             mark("host words"),
         "400"},
        {"a Host field with a port that is not a number",
         "POST " + target + " HTTP/1.1\r\nHost: a:8x\r\n" + token + length(mark("host port")) + "\r\n" +
             mark("host port"),
         "400"},
        {"HTTP/1.0 with two Host fields",
         "POST " + target + " HTTP/1.0\r\nHost: x\r\nhost: y\r\n" + token + length(mark("one-oh hosts")) +
             "\r\n" + mark("one-oh hosts"),
         "400"},
        {"chunked, identity", head + "Transfer-Encoding: chunked, identity\r\n\r\n" + chunked(mark("list")),
         "501"},
        {"xchunked", head + "Transfer-Encoding: xchunked\r\n\r\n" + chunked(mark("xchunked")), "501"},
        {"chunked, then identity in a second field",
         head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n" + chunked(mark("two")),
         "501"},
    };
    auto exchange = [this](const std::string& bytes, bool& closed) {
        int fd = connect_loopback(srv->port(), 10);
        if (fd < 0) throw std::runtime_error("cannot connect");
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        std::string answer;
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
        // Closed by the server: an end of stream, or a reset when it left bytes of ours unread.
        closed = n == 0 || errno == ECONNRESET;
        close(fd);
        return answer;
    };
    for (const char* name : testkit::machine_text_locales) {
        SCOPED_TRACE(name);
        testkit::ScopedLocale locale(name);
        ASSERT_TRUE(locale.made()) << locale.why_not();
        for (const Case& c : cases) {
            bool closed = false;
            std::string answer = exchange(c.bytes, closed);
            EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << c.what << ": " << answer;
            EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos)
                << c.what << ": one reply only: " << answer;
            EXPECT_TRUE(closed) << c.what;
        }
    }
    // Heads that are odd but well formed are served as before.
    const std::string select = R"({"sql": "SELECT 7", "params": []})";
    const Case served[] = {
        {"bare LF line ends",
         "POST " + target + " HTTP/1.1\nHost: x\nX-Token: " + config::DEFAULT_API_TOKEN + "\n" +
             "Content-Length: " + std::to_string(select.size()) + "\nConnection: close\n\n" + select,
         "200"},
        {"fields without blanks, with tabs, empty, with a trailing blank",
         "POST  " + target + "&x=%41%20b HTTP/1.1\r\nHost:x\r\nX-Token:\t" + config::DEFAULT_API_TOKEN +
             "\r\nX-Empty:\r\nX-Trailing: v \r\n" + length(select) + "Connection: close\r\n\r\n" + select,
         "200"},
        {"chunked alone", head + "Transfer-Encoding: Chunked\r\nConnection: close\r\n\r\n" + chunked(select),
         "200"},
        {"HTTP/1.0 with a length",
         "POST " + target + " HTTP/1.0\r\nHost: x\r\n" + token + length(select) + "\r\n" + select, "200"},
        {"HTTP/1.0 without a Host field",
         "POST " + target + " HTTP/1.0\r\n" + token + length(select) + "\r\n" + select, "200"},
        {"a Host of a name and a port",
         "POST " + target + " HTTP/1.1\r\nHost: lab-server.local:8000\r\n" + token + length(select) +
             "Connection: close\r\n\r\n" + select,
         "200"},
        {"a Host of an IPv6 address and a port",
         "POST " + target + " HTTP/1.1\r\nHost: [::1]:8000\r\n" + token + length(select) +
             "Connection: close\r\n\r\n" + select,
         "200"},
    };
    for (const Case& c : served) {
        bool closed = false;
        std::string answer = exchange(c.bytes, closed);
        EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << c.what << ": " << answer;
        EXPECT_NE(answer.find("[[7]]"), std::string::npos) << c.what << ": " << answer;
    }
    // Nothing of the refused requests ran, the hidden ones included.
    auto marks = w.execute(sid, "SELECT COUNT(*) FROM marks");
    EXPECT_EQ(marks.body["rows"][0][0], 0) << marks.text;
    EXPECT_EQ(w.rollback(sid).status, 200);
    expect_good_session("refused framing");
}

// The bodies of all requests together are bounded: a body that does not fit beside those being read
// is answered "busy" (nothing ran, the client may try again), and fits once they are done.
TEST_F(Hardening, BodiesBeyondWhatAllRequestsMayHoldAtOnceAreBusy) {
    server::ServerLimits limits = request_driven_limits();
    limits.max_body = 64u << 10;
    limits.max_held = 160u << 10;
    limits.read_timeout = 10;
    limits.body_window = 60;  // the holders below pause mid-body on purpose
    fs::create_directories(dir / "held");
    RunningServer held(dir / "held", settings, 1, limits);
    const std::string token = std::string("X-Token: ") + config::DEFAULT_API_TOKEN + "\r\n";
    // A statement padded to `size` bytes.
    auto statement = [](std::size_t size) {
        std::string body = R"({"sql": "SELECT 5", "params": []})";
        body.insert(body.size() - 1, size - body.size(), ' ');
        return body;
    };
    Wire w(held.port());
    const std::string sid = w.begin();
    auto head = [&](const std::string& framing) {
        return "POST /api/session/execute?session_id=" + sid + " HTTP/1.1\r\nHost: x\r\n" + token +
               "Connection: close\r\n" + framing + "\r\n";
    };
    auto exchange = [&](const std::string& bytes) {
        int fd = connect_loopback(held.port(), 10);
        if (fd < 0) throw std::runtime_error("cannot connect");
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        std::string answer;
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
        close(fd);
        return answer;
    };
    const std::string large = statement(60u << 10);
    const std::string by_length = head("Content-Length: " + std::to_string(large.size()) + "\r\n") + large;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", large.size());
    const std::string chunked = head("Transfer-Encoding: chunked\r\n") + size + large + "\r\n0\r\n\r\n";

    // Two requests whose bodies are still coming hold 120 KiB of the 160. Each asks to be told to go
    // on: once told, its head has been taken in and its share held.
    std::vector<int> holders;
    const std::string asking =
        head("Expect: 100-continue\r\nContent-Length: " + std::to_string(large.size()) + "\r\n");
    for (int i = 0; i < 2; ++i) {
        int fd = connect_loopback(held.port(), 10);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, asking.data(), asking.size(), MSG_NOSIGNAL), static_cast<ssize_t>(asking.size()));
        char buf[256];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        ASSERT_EQ(std::string(buf, static_cast<std::size_t>(n)).rfind("HTTP/1.1 100", 0), 0u);
        const std::string start = large.substr(0, large.size() - 100);
        ASSERT_EQ(send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
        holders.push_back(fd);
    }
    struct Case {
        const char* what;
        std::string bytes;
        const char* status;
    };
    const Case cases[] = {
        {"a body whose length passes what is left", by_length, "HTTP/1.1 503"},
        {"a chunked body that passes what is left", chunked, "HTTP/1.1 503"},
        {"a small statement beside them",
         head("Content-Length: " + std::to_string(statement(200).size()) + "\r\n") + statement(200),
         "HTTP/1.1 200"},
    };
    for (const Case& c : cases) {
        std::string answer = exchange(c.bytes);
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.what << ": " << answer;
        if (answer.rfind("HTTP/1.1 503", 0) == 0) {
            EXPECT_NE(answer.find(R"({"detail":"busy"})"), std::string::npos) << c.what << ": " << answer;
        }
    }
    // The holders end their bodies and are answered; then a large body fits again.
    for (int fd : holders) {
        const std::string rest = large.substr(large.size() - 100);
        send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        std::string answer;
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
        close(fd);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    }
    for (const std::string& bytes : {by_length, chunked})
        EXPECT_TRUE(testkit::eventually([&] { return exchange(bytes).rfind("HTTP/1.1 200", 0) == 0; }));
    EXPECT_EQ(w.rollback(sid).status, 200);
}

TEST_F(Hardening, ASecondServerOnAServedPortFailsToStart) {
    server::ServerOptions o;
    o.db_root = dir;
    o.settings_file = settings;
    o.console = [](const std::string&) {};
    server::App second(o);
    EXPECT_EQ(second.bind("127.0.0.1", srv->port()), -1);
    EXPECT_EQ(second.bind_errno(), EADDRINUSE) << "the reason of the failed bind is kept";
    int other = second.bind("127.0.0.1", 0);
    EXPECT_GT(other, 0);
    EXPECT_EQ(second.bind_errno(), 0) << "a bind that succeeds clears it";
    second.stop();
    expect_good_session("a second server");
}

}  // namespace
