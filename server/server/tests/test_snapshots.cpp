// Reads beside the line of writers: a session that says at its begin that it only reads runs in a
// snapshot of a file that keeps the write-ahead log, waits for no writer and holds none; on a file
// with a rollback journal it is an ordinary session. And sessions whose client is there (a reply
// still being read) or gone (its connection closed) are judged by that.
#include <sqlite3.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>

#include "database/database.h"
#include "server_fixture.h"
#include "testkit/testkit.h"

namespace {

class ReadSessions : public ::testing::Test {
  protected:
    void start(server::ServerLimits limits = request_driven_limits()) {
        dir = make_temp_dir("snapshots");
        srv = std::make_unique<RunningServer>(dir, dir / "backup_settings.json", 1, limits);
    }
    void TearDown() override {
        srv.reset();
        database::use_write_ahead_log(true);
        fs::remove_all(dir);
    }
    // A begin that says it only reads.
    Wire::Reply begin_reading(Wire& w, const std::string& db = "Virure_zaz.db") {
        return w.post("/api/session/begin?db_name=" + db + "&read_only=1");
    }
    // A connection to the server that takes what it is sent in small pieces; -1 when none was made.
    int slow_reader() const {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(srv->port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        close(fd);
        return -1;
    }
    // The first 64 KiB of what `fd` receives (less when the connection ends before).
    static std::string first_part(int fd) {
        std::string got;
        char piece[4096];
        while (got.size() < 65536) {
            const ssize_t n = recv(fd, piece, sizeof piece, 0);
            if (n <= 0) break;
            got.append(piece, static_cast<std::size_t>(n));
        }
        return got;
    }
    // A statement whose reply is far larger than what the sockets between hold.
    static std::string large_select() {
        return json{{"sql",
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                     "300000) SELECT i, printf('%0100d', i) FROM n"},
                    {"params", json::array()}}
            .dump();
    }
    fs::path dir;
    std::unique_ptr<RunningServer> srv;
};

// A reader begins while a writer holds the file, reads the state of its begin however much is
// committed meanwhile, lets the writers after it in at once, and may change nothing.
TEST_F(ReadSessions, AReaderSeesOneStateBesideTheLineAndWritesNothing) {
    server::ServerLimits limits = request_driven_limits();
    limits.admission_wait = 30.0;  // a begin that waited for the reader would wait its whole time
    start(limits);
    Wire writer(srv->port());
    const std::string setup = writer.begin();
    ASSERT_EQ(writer.execute(setup, "CREATE TABLE t (v INTEGER)").status, 200);
    ASSERT_EQ(writer.execute(setup, "INSERT INTO t VALUES (1)").status, 200);
    ASSERT_EQ(writer.commit(setup).status, 200);

    const std::string holding = writer.begin();  // holds the file's line
    ASSERT_EQ(writer.execute(holding, "INSERT INTO t VALUES (2)").status, 200);
    Wire reader(srv->port());
    const Wire::Reply begun = begin_reading(reader);
    ASSERT_EQ(begun.status, 200) << begun.text;
    EXPECT_EQ(begun.body.value("read_only", false), true) << begun.text;
    const std::string rid = begun.body["session_id"].get<std::string>();
    auto sum = [&] { return reader.execute(rid, "SELECT sum(v) FROM t").body["rows"][0][0]; };
    EXPECT_EQ(sum(), 1);
    ASSERT_EQ(writer.commit(holding).status, 200);
    // Writers come and go while the reader reads on: it sees the state of its begin throughout.
    for (int i = 0; i < 3; ++i) {
        const std::string next = writer.begin();
        ASSERT_EQ(writer.execute(next, "INSERT INTO t VALUES (10)").status, 200);
        ASSERT_EQ(writer.commit(next).status, 200);
        EXPECT_EQ(sum(), 1);
    }
    struct Refused {
        const char* sql;
    };
    for (const Refused& r : {Refused{"INSERT INTO t VALUES (5)"}, Refused{"DELETE FROM t"},
                             Refused{"CREATE TABLE u (x)"}, Refused{"PRAGMA query_only=0"}}) {
        SCOPED_TRACE(r.sql);
        EXPECT_EQ(reader.execute(rid, r.sql).status, 400);
    }
    EXPECT_EQ(sum(), 1);
    EXPECT_EQ(reader.commit(rid).status, 200);
    const std::string after = writer.begin();
    EXPECT_EQ(writer.execute(after, "SELECT sum(v) FROM t").body["rows"][0][0], 33);
    EXPECT_EQ(writer.commit(after).status, 200);
    EXPECT_EQ(srv->app().session_count(), 0u);
}

// A reader with nobody writing since its begin, where SQLite would let a plain connection write (its
// snapshot is the newest state): it changes nothing all the same, and its commit stores nothing.
TEST_F(ReadSessions, AReaderChangesNothingWithNobodyWritingSinceItsBegin) {
    start();
    Wire writer(srv->port());
    const std::string setup = writer.begin();
    ASSERT_EQ(writer.execute(setup, "CREATE TABLE t (v INTEGER)").status, 200);
    ASSERT_EQ(writer.execute(setup, "INSERT INTO t VALUES (1)").status, 200);
    ASSERT_EQ(writer.commit(setup).status, 200);
    Wire reader(srv->port());
    const Wire::Reply begun = begin_reading(reader);
    ASSERT_EQ(begun.status, 200) << begun.text;
    ASSERT_EQ(begun.body.value("read_only", false), true) << begun.text;
    const std::string rid = begun.body["session_id"].get<std::string>();
    for (const char* sql :
         {"INSERT INTO t VALUES (5)", "UPDATE t SET v = 9", "DELETE FROM t", "CREATE TABLE u (x)"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(reader.execute(rid, sql).status, 400);
    }
    EXPECT_EQ(reader.commit(rid).status, 200);
    const std::string after = writer.begin();
    const Wire::Reply rows = writer.execute(after, "SELECT count(*), sum(v) FROM t");
    EXPECT_EQ(rows.body["rows"][0], json::array({1, 1})) << rows.text;
    EXPECT_EQ(writer.execute(after, "SELECT count(*) FROM sqlite_master WHERE name = 'u'").body["rows"][0][0],
              0);
    EXPECT_EQ(writer.commit(after).status, 200);
}

// On a file that keeps its rollback journal (as one on a network file system does), where a reader
// would hold off every writer's commit, a begin that only reads is an ordinary session in the line:
// its reply says nothing of a snapshot, and it waits for the writer before it.
TEST_F(ReadSessions, OnAFileWithARollbackJournalAReaderIsAnOrdinarySession) {
    database::use_write_ahead_log(false);
    start();
    Wire writer(srv->port());
    const std::string holding = writer.begin();
    ASSERT_EQ(writer.execute(holding, "CREATE TABLE t (v INTEGER)").status, 200);
    Wire reader(srv->port());
    auto begun = std::async(std::launch::async, [&] { return begin_reading(reader); });
    ASSERT_TRUE(testkit::eventually([&] { return srv->app().waiting_begins() == 1; }))
        << "the reader waits in the line";
    ASSERT_EQ(writer.commit(holding).status, 200);
    const Wire::Reply r = begun.get();
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_FALSE(r.body.contains("read_only")) << r.text;
    EXPECT_EQ(reader.commit(r.body["session_id"].get<std::string>()).status, 200);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "Virure_zaz.db").c_str(), &db), SQLITE_OK);
    EXPECT_NE(database::run_statement(db, "PRAGMA journal_mode", {}).rows.at(0).at(0),
              database::Value("wal"));
    sqlite3_close(db);
}

// A statement's reply that its client reads slowly, while another begin waits for the file: the
// session lives while its reply is on its way and for the while after it, however long the reply
// took, and its commit is stored.
TEST_F(ReadSessions, AReplyReadSlowlyWhileAnotherBeginWaitsIsStored) {
    server::ServerLimits limits = request_driven_limits();
    limits.admission_wait = 120.0;
    start(limits);
    Wire w(srv->port());
    const std::string setup = w.begin("Invoices_history.db");
    ASSERT_EQ(w.execute(setup, "CREATE TABLE t (v INTEGER)").status, 200);
    ASSERT_EQ(w.commit(setup).status, 200);
    const std::string sid = w.begin("Invoices_history.db");
    ASSERT_EQ(w.execute(sid, "INSERT INTO t VALUES (7)").status, 200);

    // A reply far larger than what the sockets between hold, asked on a connection that takes it in
    // small pieces.
    const int fd = slow_reader();
    ASSERT_GE(fd, 0);
    const std::string body = large_select();
    const std::string request =
        "POST /api/session/execute?session_id=" + sid +
        " HTTP/1.1\r\nHost: x\r\nX-Token: " + std::string(config::DEFAULT_API_TOKEN) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const std::string head = first_part(fd);
    ASSERT_GE(head.size(), 65536u);
    ASSERT_EQ(head.substr(0, 12), "HTTP/1.1 200");

    // Another workstation wants the file, and the clock passes every time-out of silence.
    Wire other(srv->port());
    auto next = std::async(std::launch::async,
                           [&] { return other.post("/api/session/begin?db_name=Invoices_history.db"); });
    ASSERT_TRUE(testkit::eventually([&] { return srv->app().waiting_begins() == 1; }));
    srv->advance(server::CONTENDED_TIMEOUT + 10);
    // A request runs the clean-up before its own work.
    EXPECT_EQ(Wire(srv->port()).rollback("no-such-session").status, 404);

    // The rest of the reply, then the commit.
    std::size_t total = head.size();
    char piece[4096];
    for (ssize_t n; (n = recv(fd, piece, sizeof piece, 0)) > 0;) {
        total += static_cast<std::size_t>(n);
        if (std::string_view(piece, static_cast<std::size_t>(n)).ends_with("}")) break;
    }
    close(fd);
    EXPECT_GT(total, 30'000'000u);
    EXPECT_EQ(Wire(srv->port()).rollback("another-missing-one").status, 404);
    const Wire::Reply committed = w.commit(sid);
    EXPECT_EQ(committed.status, 200) << committed.text;
    const Wire::Reply n = next.get();
    ASSERT_EQ(n.status, 200) << n.text;
    const std::string after = n.body["session_id"].get<std::string>();
    EXPECT_EQ(other.execute(after, "SELECT count(*) FROM t").body["rows"][0][0], 1);
    EXPECT_EQ(other.commit(after).status, 200);
}

// Two sessions of one client on its one kept-alive connection: one of them falls silent while a long
// reply of the other is on its way there. The silent one ends at its time-out as it would alone
// (another session's reply says nothing of it), and the one whose reply is on its way lives on.
TEST_F(ReadSessions, AnotherSessionsReplyOnTheSameConnectionDoesNotKeepASilentOneAlive) {
    start();
    const std::string token(config::DEFAULT_API_TOKEN);
    const int fd = slow_reader();
    ASSERT_GE(fd, 0);
    auto ask = [&](const std::string& target, const std::string& body) {
        const std::string request =
            "POST " + target + " HTTP/1.1\r\nHost: x\r\nX-Token: " + token +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        return send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    };
    // A whole reply of known length: its body.
    auto answer = [&]() -> std::optional<json> {
        std::string got;
        char piece[4096];
        for (;;) {
            const std::size_t head_end = got.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const std::size_t at = got.find("Content-Length: ");
                if (at == std::string::npos || at > head_end) return std::nullopt;
                const std::size_t length = std::stoul(got.substr(at + 16));
                if (got.size() >= head_end + 4 + length) return json::parse(got.substr(head_end + 4, length));
            }
            const ssize_t n = recv(fd, piece, sizeof piece, 0);
            if (n <= 0) return std::nullopt;
            got.append(piece, static_cast<std::size_t>(n));
        }
    };
    ASSERT_TRUE(ask("/api/session/begin?db_name=Virure_zaz.db", ""));
    const std::optional<json> silent = answer();
    ASSERT_TRUE(silent && silent->contains("session_id"));
    ASSERT_TRUE(ask("/api/session/begin?db_name=Invoices_history.db", ""));
    const std::optional<json> reading = answer();
    ASSERT_TRUE(reading && reading->contains("session_id"));
    const std::string silent_id = (*silent)["session_id"], reading_id = (*reading)["session_id"];
    // A reply far larger than what the sockets between hold, taken in small pieces: its first part.
    const std::string select = large_select();
    ASSERT_TRUE(ask("/api/session/execute?session_id=" + reading_id, select));
    const std::string head = first_part(fd);
    ASSERT_GE(head.size(), 65536u);
    ASSERT_EQ(head.substr(0, 12), "HTTP/1.1 200");

    // The silent session's time-out passes; a request runs the clean-up before its own work.
    srv->advance(server::SESSION_TIMEOUT + 10);
    EXPECT_EQ(Wire(srv->port()).rollback("no-such-session").status, 404);
    EXPECT_TRUE(testkit::eventually([&] {
        return srv->printed("[API SERVER] Session " + silent_id + " timed out and was rolled back.");
    }));
    EXPECT_EQ(srv->app().session_count(), 1) << "the session whose reply is on its way lives on";
    close(fd);
    EXPECT_EQ(Wire(srv->port()).commit(silent_id).status, 404) << "the silent session was rolled back";
}

// A session whose last request was answered before it ran (its shape refused) and whose client then
// says nothing, its connection still open, holds the file only for the time-out of silence while
// another waits: the refused request's arrival is over.
TEST_F(ReadSessions, ARequestRefusedBeforeItRanDoesNotKeepItsSessionAlive) {
    server::ServerLimits limits = request_driven_limits();
    limits.admission_wait = 120.0;
    start(limits);
    Wire w(srv->port());
    w.keep_alive();
    const std::string sid = w.begin();
    const Wire::Reply refused = w.post("/api/session/execute?session_id=" + sid, "{\"params\": []}");
    ASSERT_EQ(refused.status, 422) << refused.text;
    Wire other(srv->port());
    auto next = std::async(std::launch::async,
                           [&] { return other.post("/api/session/begin?db_name=Virure_zaz.db"); });
    ASSERT_TRUE(testkit::eventually([&] { return srv->app().waiting_begins() == 1; }));
    srv->advance(server::CONTENDED_TIMEOUT + 1);
    EXPECT_EQ(Wire(srv->port()).rollback("no-such-session").status, 404);
    const Wire::Reply n = next.get();
    ASSERT_EQ(n.status, 200) << n.text;
    EXPECT_EQ(other.commit(n.body["session_id"].get<std::string>()).status, 200);
    EXPECT_EQ(w.commit(sid).status, 404) << "the silent session was rolled back";
}

}  // namespace

// A session's connection takes no lock of its own: statements of one session sent at once on
// several connections (a client that does not wait for its replies) are run one at a time by the
// session's lock, and each is answered whole with its own rows, for a reader and a writer alike.
TEST_F(ReadSessions, OneSessionsStatementsSentAtOnceAreEachAnsweredWhole) {
    start();
    for (const bool reading : {true, false}) {
        SCOPED_TRACE(reading ? "a reader" : "a writer");
        Wire opener(srv->port());
        const Wire::Reply begun =
            reading ? begin_reading(opener) : opener.post("/api/session/begin?db_name=Virure_zaz.db");
        ASSERT_EQ(begun.status, 200) << begun.text;
        const std::string sid = begun.body["session_id"].get<std::string>();
        std::vector<std::future<std::string>> senders;
        for (int t = 0; t < 4; ++t)
            senders.push_back(std::async(std::launch::async, [&, t]() -> std::string {
                Wire w(srv->port());
                w.keep_alive();
                for (int i = t * 1000; i < t * 1000 + 60; ++i) {
                    const Wire::Reply r =
                        w.execute(sid, "SELECT ?, printf('%0300d', ?)", json::array({i, i}));
                    char padded[301];
                    std::snprintf(padded, sizeof padded, "%0300d", i);
                    if (r.status != 200 || r.body["rows"] != json::array({json::array({i, padded})}))
                        return "statement " + std::to_string(i) + ": " + r.text.substr(0, 200);
                }
                return "";
            }));
        for (auto& s : senders) EXPECT_EQ(s.get(), "");
        EXPECT_EQ(opener.rollback(sid).status, 200);
    }
}
