// Between two sessions of a file: the next finds nothing of the one before it, a file put at the
// store's name (by a rename, or copied over it in place) is the one it reads and keeps, and once the
// sessions stop the store's log goes.
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "database/database.h"
#include "database/store_file.h"
#include "database/stores.h"
#include "server_fixture.h"
#include "testkit/file_alone.h"
#include "testkit/held_store.h"
#include "testkit/testkit.h"

namespace {

class StoreBetweenSessions : public ::testing::Test {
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
    // A session of the other store: whatever the clean-up closes is closed by then.
    void close_idle_connections(Wire& w) const {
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
// file: it works as on a connection of its own.
TEST_F(StoreBetweenSessions, ASessionFindsNothingOfTheSessionBeforeIt) {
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
        {"the row id and the counts of changes",
         writer({"INSERT INTO notes (text) VALUES ('counted')", "UPDATE notes SET text = text"}),
         [](Wire& w) {
             const std::string sid = w.begin();
             // An insert that inserts nothing answers no row id of another session's.
             const auto ignored = w.execute(sid, "INSERT OR IGNORE INTO notes (id, text) VALUES (1, 'x')");
             EXPECT_EQ(ignored.status, 200) << ignored.text;
             const auto r = w.execute(sid, "SELECT last_insert_rowid(), changes(), total_changes()");
             ASSERT_EQ(r.status, 200) << r.text;
             EXPECT_EQ(r.body["rows"][0], nlohmann::json::parse("[0, 0, 0]")) << r.text;
             EXPECT_EQ(w.commit(sid).status, 200);
         }},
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
TEST_F(StoreBetweenSessions, AFilePutAtTheStoresNameIsTheOneRead) {
    Wire w(srv->port());
    ASSERT_EQ(texts(w), "first");
    put_another_file();
    EXPECT_EQ(texts(w), "from the backup");
}

// A program on the serving computer puts another file at the store's name and saves into it while
// the server still keeps a connection of the file before. That connection, closed once idle, does
// not take the new file's log for its own: the program's commit stays the new file's.
TEST_F(StoreBetweenSessions, AConnectionOfAFileReplacedClosesWithoutTakingTheNewFilesLog) {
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

// Once the sessions stop, the log is folded into the file and removed with the store's last
// connection: the .db alone holds every commit.
TEST_F(StoreBetweenSessions, TheyCloseOnceTheSessionsStopAndTheLogGoesWithThem) {
    Wire w(srv->port());
    const std::string sid = w.begin();
    ASSERT_EQ(w.execute(sid, "INSERT INTO notes (text) VALUES ('second')").status, 200);
    ASSERT_EQ(w.commit(sid).status, 200);
    EXPECT_TRUE(testkit::eventually([&] { return !fs::exists(store.string() + "-wal"); }));
    EXPECT_EQ(count_alone(), 2);
}

// Another file put at the served store's name right after the last session, while a window of the
// serving installation keeps a connection of the store: copied over it in place (`cp` writes into the
// same file) with the log still holding the last sessions' commits, and with it folded; and a copy
// that keeps the log in its header renamed over it. The file put there is the store from then on: the
// sessions after it read it, their saves are told stored and are in the file at the stop, beside
// its own rows. A copy in place has the store's size and modification time (as `cp -p` of a file of
// the same moment leaves it): only its header tells it from the file before.
TEST_F(StoreBetweenSessions, AFilePutAtTheNameAfterASessionIsTheStoreTheNextSavesGoTo) {
    const auto save = [](Wire& w, const std::string& text) {
        const std::string sid = w.begin();
        EXPECT_EQ(w.execute(sid, "INSERT INTO notes (text) VALUES (?)", json::array({text})).status, 200);
        EXPECT_EQ(w.commit(sid).status, 200);
    };
    const auto window_reads = [this] {
        return database::get_safe_db_connection(
            database::Store::local(store.string()), [](database::Connection& c) {
                return c.execute("SELECT group_concat(text, ',') FROM (SELECT text FROM notes ORDER BY id)")
                    .fetchone()
                    ->at(0)
                    .as_text();
            });
    };
    enum class Put { in_place, in_place_log_folded, renamed_in_the_logs_format };
    for (const Put put : {Put::in_place, Put::in_place_log_folded, Put::renamed_in_the_logs_format}) {
        const bool folded = put == Put::in_place_log_folded;
        const bool renamed = put == Put::renamed_in_the_logs_format;
        SCOPED_TRACE(renamed ? "renamed" : folded ? "copied in place, the log folded" : "copied in place");
        const std::string copied = "copy-" + std::to_string(static_cast<int>(put));
        // The copy: another file of the store's tables, with the rollback journal (as backups are),
        // or with the log.
        const fs::path copy = dir / "copy.db";
        fs::remove(copy);
        {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(copy.c_str(), &db), SQLITE_OK);
            const std::string sql = std::string(renamed ? "PRAGMA journal_mode=WAL;" : "") +
                                    "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT);"
                                    "INSERT INTO notes (text) VALUES ('" +
                                    copied + "');";
            ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
        Wire w(srv->port());
        save(w, "before the copy");
        EXPECT_NE(window_reads(), "");  // the window's connection stays open on the store
        save(w, "just before the copy");
        ASSERT_GT(size_of(store.string() + "-wal"), 32);
        if (folded) {
            ASSERT_TRUE(database::fold_log(store.string(), std::chrono::seconds(10)));
            ASSERT_EQ(size_of(store.string() + "-wal"), 0);
        }
        if (renamed) {
            fs::rename(copy, store);
        } else {
            ASSERT_EQ(size_of(copy), size_of(store)) << "the copy must look like the store to a size check";
            const auto time = fs::last_write_time(store);
            {
                std::ifstream in(copy, std::ios::binary);
                const std::string bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
                std::ofstream out(store, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
                out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            }
            fs::last_write_time(store, time);
        }

        save(w, "after the copy");
        save(w, "after the copy again");
        const std::string expected = copied + ",after the copy,after the copy again";
        EXPECT_EQ(texts(w), expected);
        EXPECT_EQ(window_reads(), expected);
        // What the file holds on its own once every connection of it has closed.
        database::close_kept_connections();
        ASSERT_TRUE(database::fold_log(store.string(), std::chrono::seconds(10)));
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "SELECT (SELECT group_concat(text, ',') FROM (SELECT text FROM notes "
                                     "ORDER BY id)), (SELECT integrity_check FROM pragma_integrity_check)",
                                     -1, &stmt, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))), expected);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))), "ok");
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
}

// The server started while another program holds the lab's main store in a transaction (a store with
// the rollback journal, as a backup put back by hand is) for longer than the start's look waits: no
// session is begun on it while it is held, and once it is let go the sessions are served, without a
// restart.
TEST(StoreHeldAtTheStart, IsServedOnceItIsLetGo) {
    const fs::path dir = make_temp_dir("held_at_start");
    const fs::path store = dir / "Virure_zaz.db";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE My_Info (\"My Name\" TEXT)", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    database::set_store_look_wait(std::chrono::milliseconds(300));
    {
        testkit::HeldStore holder(store, true);
        ASSERT_TRUE(holder.held());
        RunningServer srv(dir, dir / "backup_settings.json");
        Wire w(srv.port());
        EXPECT_NE(w.post("/api/session/begin?db_name=Virure_zaz.db").status, 200)
            << "a held store was begun on";
        holder.release();
        std::string sid;
        ASSERT_TRUE(testkit::eventually([&] {
            const auto r = w.post("/api/session/begin?db_name=Virure_zaz.db");
            if (r.status == 200) sid = r.body["session_id"].get<std::string>();
            return r.status == 200;
        })) << "the store let go is still refused";
        EXPECT_EQ(w.execute(sid, "INSERT INTO My_Info VALUES ('lab')").status, 200);
        EXPECT_EQ(w.commit(sid).status, 200);
    }
    database::set_store_look_wait(std::chrono::milliseconds(0));
    EXPECT_EQ(testkit::rows_in_file_alone(store, "My_Info"), 1);
    fs::remove_all(dir);
}
