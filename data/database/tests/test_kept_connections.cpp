// A thread keeps its local connections between blocks: what each block reads is still what the file
// holds, after a restore, a copy put over it in place, another process's writes, and a block that
// failed half-way.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "config/config.h"
#include "database/database.h"
#include "testkit/spawn.h"
#include "vaultkeeper/backups.h"

namespace fs = std::filesystem;
using database::Connection;
using database::get_safe_db_connection;

namespace {

// A store of one table `t` holding the given values, written by a connection of its own.
void make_store(const fs::path& file, const std::vector<std::string>& values) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    std::string sql = "CREATE TABLE IF NOT EXISTS t (v TEXT);";
    for (const auto& v : values) sql += "INSERT INTO t VALUES ('" + v + "');";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// Runs `sql` in a process of its own (another workstation on the data folder, started afresh:
// store_worker) and waits for it. The other process writes with a raw connection that does not wait
// for locks: a lock left behind by this process makes it fail.
void in_another_process(const fs::path& file, const std::string& sql) {
    const int status = testkit::run({STORE_WORKER, "exec", file.string(), sql});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process could not write";
}

// The number of this process's open file handles on `file`.
int handles_on(const fs::path& file) {
    int n = 0;
    std::error_code ec;
    const fs::path target = fs::canonical(file, ec);
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(entry.path(), link_ec) == target) ++n;
    }
    return n;
}

class KeptConnections : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("quorvel_kept_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir / "settings");
        setenv("QUORVEL_BASE_DIR", (dir / "settings").c_str(), 1);  // local mode
        config::reload();
        store = dir / "Invoices_history.db";
        make_store(store, {"before"});
    }
    void TearDown() override { fs::remove_all(dir); }

    std::vector<std::string> values() {
        return get_safe_db_connection(database::Store::local(store.string()), [](Connection& c) {
            std::vector<std::string> out;
            for (const auto& row : c.execute("SELECT v FROM t ORDER BY rowid").fetchall())
                out.push_back(row.at(0).as_text());
            return out;
        });
    }

    fs::path dir;
    fs::path store;
};

using Values = std::vector<std::string>;

}  // namespace

// The connection stays open between the blocks of one thread, one handle however many blocks ran,
// and is closed when the thread ends.
TEST_F(KeptConnections, AThreadKeepsOneConnectionAndClosesItAtItsEnd) {
    std::thread worker([&] {
        for (int i = 0; i < 5; ++i) EXPECT_EQ(values(), Values{"before"});
        EXPECT_EQ(handles_on(store), 1);
    });
    worker.join();
    EXPECT_EQ(handles_on(store), 0);
}

// A store replaced by a rename (a damaged store restored, another program's copy put in place): the
// next block reads the file the path names now, not the one its thread kept open.
TEST_F(KeptConnections, AStoreReplacedByARenameIsReadAnew) {
    EXPECT_EQ(values(), Values{"before"});
    const fs::path replacement = dir / "replacement.db";
    make_store(replacement, {"restored"});
    fs::rename(replacement, store);
    EXPECT_EQ(values(), Values{"restored"});
    // And writes land in the file the path names.
    get_safe_db_connection(database::Store::local(store.string()),
                           [](Connection& c) { c.execute("INSERT INTO t VALUES ('after')"); });
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM t", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 2);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

// The 16 bytes of a store's header that SQLite compares to tell whether its cached pages are still
// the file's: the change counter, the page count and the free-list's first page and length.
std::string header_versions(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string header(40, '\0');
    in.read(header.data(), static_cast<std::streamsize>(header.size()));
    return header.substr(24, 16);
}

// Another copy of the store copied over the live file in place (the same inode, as `cp` writes it),
// whose header happens to carry the same change counter: the next block reads the copy, and its
// insert leaves a sound store behind.
TEST_F(KeptConnections, AStoreCopiedOverInPlaceIsReadAnew) {
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE INDEX t_v ON t (v)", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    // Two copies, each changed by one transaction of its own, different from the other's.
    const fs::path copy = dir / "copy.db";
    fs::copy_file(store, copy);
    in_another_process(store, "INSERT INTO t VALUES ('live')");
    in_another_process(copy,
                       "BEGIN; INSERT INTO t VALUES ('copied-1'); INSERT INTO t VALUES ('copied-2'); COMMIT");
    ASSERT_EQ(header_versions(store), header_versions(copy)) << "the two copies must look alike to SQLite";
    // Earlier than the copy below will be, whatever the file system clock's tick.
    fs::last_write_time(store, fs::last_write_time(store) - std::chrono::hours(1));

    EXPECT_EQ(values(), (Values{"before", "live"}));
    {
        std::ifstream in(copy, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream out(store, std::ios::binary | std::ios::in | std::ios::out);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    EXPECT_EQ(values(), (Values{"before", "copied-1", "copied-2"}));
    get_safe_db_connection(database::Store::local(store.string()),
                           [](Connection& c) { c.execute("INSERT INTO t VALUES ('after')"); });
    EXPECT_EQ(values(), (Values{"before", "copied-1", "copied-2", "after"}));

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))), "ok");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

// A restore made by the program (into the live file, through SQLite) is read by the next block.
TEST_F(KeptConnections, ARestoreIntoTheLiveFileIsRead) {
    const fs::path backup = dir / "backup.db";
    make_store(backup, {"monday"});
    EXPECT_EQ(values(), Values{"before"});
    const auto [ok, message] = vaultkeeper::restore_backup(dir, backup.string(), "Invoices_history.db",
                                                           std::chrono::system_clock::now());
    ASSERT_TRUE(ok) << message;
    EXPECT_EQ(values(), Values{"monday"});
}

// Another workstation's writes between two blocks are seen by the next block, and a kept connection
// holds no lock that would keep that workstation waiting: not after a block that read, nor after a
// block that wrote and failed half-way with an error that is not the database's.
TEST_F(KeptConnections, AnotherProcessWritesBetweenBlocksAndIsSeen) {
    EXPECT_EQ(values(), Values{"before"});
    in_another_process(store, "INSERT INTO t VALUES ('theirs')");
    EXPECT_EQ(values(), (Values{"before", "theirs"}));

    EXPECT_THROW(get_safe_db_connection(database::Store::local(store.string()),
                                        [](Connection& c) {
                                            c.execute("INSERT INTO t VALUES ('half')");
                                            throw std::runtime_error("not the database's");
                                        }),
                 std::runtime_error);
    in_another_process(store, "INSERT INTO t VALUES ('again')");
    EXPECT_EQ(values(), (Values{"before", "theirs", "again"}));

    // A new table of the other process (a schema change) is read too.
    in_another_process(store, "CREATE TABLE u (w); INSERT INTO u VALUES (7)");
    EXPECT_EQ(get_safe_db_connection(
                  database::Store::local(store.string()),
                  [](Connection& c) { return c.execute("SELECT w FROM u").fetchone()->at(0).as_int(); }),
              7);
}

// A block of another process, run while this one keeps its connection, runs on a connection of that
// process's own; this process's kept connection goes on serving it and reads what the other stored.
TEST_F(KeptConnections, AnotherProcessOpensItsOwn) {
    EXPECT_EQ(values(), Values{"before"});
    const int status =
        testkit::run({STORE_WORKER, "block", store.string(), "INSERT INTO t VALUES ('other')"});
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(values(), (Values{"before", "other"}));
}

// A thread of its own that runs the blocks it is handed, one at a time, and keeps its connections
// between them until it ends.
class OtherThread {
  public:
    OtherThread()
        : thread_([this] {
              std::unique_lock lock(mutex_);
              for (;;) {
                  changed_.wait(lock, [this] { return job_ || ending_; });
                  if (ending_) return;
                  lock.unlock();
                  job_();
                  lock.lock();
                  job_ = nullptr;
                  changed_.notify_all();
              }
          }) {}
    ~OtherThread() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void run(std::function<void()> job) {
        std::unique_lock lock(mutex_);
        job_ = std::move(job);
        changed_.notify_all();
        changed_.wait(lock, [this] { return !job_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> job_;
    bool ending_ = false;
    std::thread thread_;
};

// Another file copied over the store in place while two threads keep a connection of it and its log
// still holds their commits (a window's two workers, 0.3 s after a save): the copy has the store's
// size and modification time, only its header differs. Both threads' next blocks read the copy, the
// log of the file before is not folded into it, and a save after the copy leaves a sound file that
// holds the copy's rows and that save.
TEST_F(KeptConnections, AStoreCopiedOverInPlaceWhileTwoThreadsKeepItIsReadAnewByBoth) {
    const auto insert = [this](const std::string& v) {
        get_safe_db_connection(database::Store::local(store.string()),
                               [&](Connection& c) { c.execute("INSERT INTO t VALUES (?)", {v}); });
    };
    OtherThread other;
    other.run([&] { insert("other thread"); });
    insert("this thread");
    ASSERT_GT(fs::file_size(store.string() + "-wal"), 32u);
    const fs::path copy = dir / "copy.db";
    make_store(copy, {"copied"});
    ASSERT_EQ(fs::file_size(copy), fs::file_size(store))
        << "the copy must look like the store to a size check";
    const auto time = fs::last_write_time(store);
    {
        std::ifstream in(copy, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream out(store, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    fs::last_write_time(store, time);

    EXPECT_EQ(values(), Values{"copied"});
    Values seen_by_other;
    other.run([&] { seen_by_other = values(); });
    EXPECT_EQ(seen_by_other, Values{"copied"});
    other.run([&] { insert("after the copy"); });
    EXPECT_EQ(values(), (Values{"copied", "after the copy"}));

    database::close_kept_connections();
    other.run([] { database::close_kept_connections(); });
    ASSERT_TRUE(database::fold_log(store.string(), std::chrono::seconds(10)));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db,
                           "SELECT (SELECT group_concat(v, ',') FROM (SELECT v FROM t ORDER BY rowid)), "
                           "(SELECT integrity_check FROM pragma_integrity_check)",
                           -1, &stmt, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))),
              "copied,after the copy");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))), "ok");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}
