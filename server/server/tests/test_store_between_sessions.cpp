// A session's connection is kept for the next session of its file: the next finds nothing of the one
// before it, a file put at the store's name is the one it reads, and once the sessions stop the
// connections close and the store's log goes.
#include <sqlite3.h>

#include <functional>
#include <string>

#include "database/database.h"
#include "server_fixture.h"
#include "testkit/testkit.h"

namespace {

class KeptConnections : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = make_temp_dir("kept_connections");
        store = dir / "Virure_zaz.db";
        srv = std::make_unique<RunningServer>(dir, dir / "backup_settings.json");
        Wire w(srv->port());
        const std::string sid = w.begin();
        ASSERT_EQ(w.execute(sid, "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT)").status, 200);
        ASSERT_EQ(w.execute(sid, "INSERT INTO notes (text) VALUES ('first')").status, 200);
        ASSERT_EQ(w.commit(sid).status, 200);
    }
    void TearDown() override {
        srv.reset();
        fs::remove_all(dir);
    }
    // The notes' texts in one session, joined by commas; the error's text when the read fails.
    static std::string texts(Wire& w) {
        const std::string sid = w.begin();
        const auto r =
            w.execute(sid, "SELECT group_concat(text, ',') FROM (SELECT text FROM notes ORDER BY id)");
        w.rollback(sid);
        if (r.status != 200) return detail_of(r);
        return r.body["rows"][0][0].is_string() ? r.body["rows"][0][0].get<std::string>() : "";
    }
    // Another file with a notes table at the store's name, in one rename.
    void put_another_file() const {
        const fs::path other = dir / "other.db";
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db,
                               "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT);"
                               "INSERT INTO notes (text) VALUES ('from the backup');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
        fs::rename(other, store);
    }
    // The kept connections are past their time; a request runs the clean-up that closes them (as the
    // server's timer does every quarter of a second at a lab).
    void close_idle_connections(Wire& w) const {
        srv->advance(server::ServerLimits{}.kept_connection_idle + 1);
        const std::string other = w.begin("Invoices_history.db");
        EXPECT_EQ(w.rollback(other).status, 200);
    }
    // The notes the store's file holds read alone (no log beside it), or -1.
    int count_alone() const {
        EXPECT_FALSE(fs::exists(store.string() + "-wal"));
        sqlite3* db = nullptr;
        int n = -1;
        if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT count(*) FROM notes", -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW)
                n = sqlite3_column_int(stmt, 0);
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return n;
    }
    static long long size_of(const fs::path& p) {
        std::error_code ec;
        const auto n = fs::file_size(p, ec);
        return ec ? -1 : static_cast<long long>(n);
    }

    fs::path dir;
    fs::path store;
    std::unique_ptr<RunningServer> srv;
};

}  // namespace

// What one session leaves on its connection, then the next session of the same client on the same
// file (which is handed the connection just kept): it works as on a connection of its own.
TEST_F(KeptConnections, ASessionFindsNothingOfTheSessionBeforeIt) {
    struct Case {
        const char* name;
        std::function<void(Wire&)> first;   // one whole session
        std::function<void(Wire&)> second;  // the next, with its checks
    };
    const auto writer = [](const std::vector<std::string>& statements) {
        return [statements](Wire& w) {
            const std::string sid = w.begin();
            for (const std::string& sql : statements) EXPECT_EQ(w.execute(sid, sql).status, 200) << sql;
            EXPECT_EQ(w.commit(sid).status, 200);
        };
    };
    const Case cases[] = {
        {"a temporary table", writer({"CREATE TEMP TABLE scratch (x)", "INSERT INTO scratch VALUES (1)"}),
         [](Wire& w) {
             const std::string sid = w.begin();
             const auto r = w.execute(sid, "SELECT count(*) FROM scratch");
             EXPECT_EQ(r.status, 400) << r.text;
             EXPECT_NE(detail_of(r).find("no such table"), std::string::npos) << r.text;
             EXPECT_EQ(w.commit(sid).status, 200);
         }},
        {"a temporary trigger on a store's table",
         writer({"CREATE TEMP TRIGGER stamp AFTER INSERT ON notes BEGIN "
                 "UPDATE notes SET text = 'changed' WHERE id = new.id; END"}),
         [&writer](Wire& w) {
             writer({"INSERT INTO notes (text) VALUES ('as typed')"})(w);
             EXPECT_EQ(texts(w), "first,as typed");
         }},
        {"a read-only session",
         [](Wire& w) {
             const auto begun = w.post("/api/session/begin?db_name=Virure_zaz.db&read_only=1");
             ASSERT_EQ(begun.status, 200) << begun.text;
             ASSERT_TRUE(begun.body.value("read_only", false));
             const std::string sid = begun.body["session_id"].get<std::string>();
             EXPECT_EQ(w.execute(sid, "SELECT count(*) FROM notes").status, 200);
             EXPECT_EQ(w.commit(sid).status, 200);
         },
         [&writer](Wire& w) {
             writer({"INSERT INTO notes (text) VALUES ('after a read')"})(w);
             EXPECT_EQ(texts(w), "first,after a read");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wire w(srv->port());
        c.first(w);
        c.second(w);
        writer({"DELETE FROM notes WHERE id > 1"})(w);
    }
}

// Another file put at the store's name while no session is open (a damaged store replaced by a
// backup by hand, or by a program on the serving computer): the next session reads that file, not the
// one the kept connection still has open.
TEST_F(KeptConnections, AFilePutAtTheStoresNameIsTheOneRead) {
    Wire w(srv->port());
    ASSERT_EQ(texts(w), "first");
    put_another_file();
    EXPECT_EQ(texts(w), "from the backup");
}

// A program on the serving computer puts another file at the store's name and saves into it while
// the server still keeps a connection of the file before. That connection, closed once idle, does
// not take the new file's log for its own: the program's commit stays the new file's.
TEST_F(KeptConnections, AConnectionOfAFileReplacedClosesWithoutTakingTheNewFilesLog) {
    Wire w(srv->port());
    ASSERT_EQ(texts(w), "first");
    put_another_file();
    // The program's connection, set up as the program's own, saves and stays open.
    sqlite3* program = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &program), SQLITE_OK);
    database::prepare_connection(program);
    ASSERT_EQ(sqlite3_exec(program, "INSERT INTO notes (text) VALUES ('saved by the program')", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    ASSERT_GT(size_of(store.string() + "-wal"), 0);
    close_idle_connections(w);
    EXPECT_EQ(texts(w), "from the backup,saved by the program");
    sqlite3_close(program);
    // What the new file holds on its own once every connection of it has closed.
    srv.reset();
    EXPECT_EQ(count_alone(), 2);
}

// While sessions follow one another the connections stay open; once none has been taken for a while
// they close, and with the last one the log is folded into the file and removed: the .db alone holds
// every commit.
TEST_F(KeptConnections, TheyCloseOnceTheSessionsStopAndTheLogGoesWithThem) {
    Wire w(srv->port());
    const std::string sid = w.begin();
    ASSERT_EQ(w.execute(sid, "INSERT INTO notes (text) VALUES ('second')").status, 200);
    ASSERT_EQ(w.commit(sid).status, 200);
    EXPECT_TRUE(fs::exists(store.string() + "-wal"));  // a connection is still open on the store
    close_idle_connections(w);
    EXPECT_TRUE(testkit::eventually([&] { return !fs::exists(store.string() + "-wal"); }));
    EXPECT_EQ(count_alone(), 2);
}
