// The stores' logs: the .db alone holds every commit once the program is idle, a log left by a
// crash is never replayed over a backup copied back by hand, a log that grew beside a long read
// shrinks again, and what killed writes left beside a store goes at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "database/database.h"
#include "testkit/file_alone.h"
#include "testkit/spawn.h"
#include "testkit/testkit.h"
#include "vaultkeeper/backups.h"

namespace fs = std::filesystem;
using database::Connection;
using database::get_safe_db_connection;

namespace {

// Long enough for the folding thread on a busy machine or under a sanitizer; the wait ends as soon as
// the state is there.
constexpr auto kStateWait = std::chrono::seconds(60);

std::uintmax_t size_or_zero(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

// A pid no process has now: a program that has ended and been reaped.
pid_t dead_pid() {
    const pid_t child = testkit::spawn({"/bin/true"});
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

// The store's saves made by another process (a fresh one: store_worker), killed (kill -9) with its
// commits in the log; `backups`: it takes the day's backups after `count` saves, then saves `after`
// more. Whether it was killed as planned.
bool crashed_after_saves(const fs::path& store, int count, const fs::path& backups = {}, int after = 0) {
    std::vector<std::string> args{STORE_WORKER, "crash", store.string(), std::to_string(count)};
    if (!backups.empty()) {
        args.push_back(backups.string());
        args.push_back(std::to_string(after));
    }
    const int status = testkit::run(args);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

class LogFolding : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("quorvel_logs_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir / "settings");
        setenv("QUORVEL_BASE_DIR", (dir / "settings").c_str(), 1);  // local mode
        config::reload();
        store = dir / "Virure_zaz.db";
    }
    void TearDown() override {
        database::close_kept_connections();
        fs::remove_all(dir);
    }

    void save(const std::string& value) {
        get_safe_db_connection(database::Store::local(store.string()), [&](Connection& c) {
            c.execute("CREATE TABLE IF NOT EXISTS t (v TEXT)");
            c.execute("INSERT INTO t VALUES (?)", {value});
        });
    }
    long long rows() {
        return get_safe_db_connection(database::Store::local(store.string()), [](Connection& c) {
            return c.execute("SELECT count(*) FROM t").fetchone()->at(0).as_int();
        });
    }

    fs::path dir;
    fs::path store;
};

}  // namespace

// Saves, then the program stands idle with its connections open: the .db alone soon holds them all,
// and the log is emptied.
TEST_F(LogFolding, AfterSavesAndAMomentIdleTheFileAloneHoldsThem) {
    for (int i = 0; i < 25; ++i) save("save " + std::to_string(i));
    EXPECT_TRUE(
        testkit::eventually([&] { return testkit::rows_in_file_alone(store, "t") == 25; }, kStateWait))
        << "the file alone holds " << testkit::rows_in_file_alone(store, "t") << " of 25 saves";
    EXPECT_TRUE(testkit::eventually([&] { return size_or_zero(fs::path(store.string() + "-wal")) == 0; },
                                    kStateWait));
    // The program goes on writing into the folded store.
    save("after the fold");
    EXPECT_EQ(rows(), 26);
}

// The program is killed (kill -9) with commits in its log; the day's backup is copied back over the
// store by hand. The store then holds what the backup holds, and the crash's log is kept beside it.
TEST_F(LogFolding, ABackupCopiedBackAfterACrashHoldsAsCopied) {
    const fs::path backups = dir / "Backups";
    ASSERT_TRUE(crashed_after_saves(store, 30, backups, 6)) << "the saving process did not run through";
    const fs::path wal(store.string() + "-wal");
    ASSERT_GT(size_or_zero(wal), 32u) << "the crash left no commits in the log";
    fs::path backup;
    for (const auto& entry : fs::directory_iterator(backups))
        if (entry.path().filename().string().starts_with("Backup_Virure_zaz_")) backup = entry.path();
    ASSERT_FALSE(backup.empty());
    const std::uintmax_t log_size = size_or_zero(wal);

    // As `cp` copies it: over the file in place.
    fs::copy_file(backup, store, fs::copy_options::overwrite_existing);
    EXPECT_EQ(rows(), 30);
    save("after the restore");
    EXPECT_EQ(rows(), 31);
    const long long checked =
        get_safe_db_connection(database::Store::local(store.string()), [](Connection& c) {
            return c.execute("PRAGMA quick_check").fetchone()->at(0).as_text() == "ok" ? 1 : 0;
        });
    EXPECT_EQ(checked, 1);
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with("Virure_zaz.db-wal.set-aside-"))
            kept = fs::file_size(entry.path()) == log_size;
    EXPECT_TRUE(kept) << "the crash's log is kept beside the store, whole";
}

// A copy of the .db made by hand while the program was idle (the file alone, which keeps the log in
// its header), then more saves, the log folded and more saves again, a crash (kill -9) leaving a log,
// and the copy put back: over the file in place, and by a rename. The log was begun on a later state
// of the store than the copy's: the store reads as the copy, whole, and the log is kept beside it
// and told.
TEST_F(LogFolding, AHandCopyInTheLogsFormatPutBackAfterACrashHoldsAsCopied) {
    for (const bool renamed : {false, true}) {
        SCOPED_TRACE(renamed ? "put back by a rename" : "copied back in place");
        fs::remove_all(dir);
        fs::create_directories(dir / "settings");
        const fs::path copy = dir / "copy.db";
        // Another process (a fresh one: store_worker) saves, folds, copies, saves again and is killed.
        const int status = testkit::run({STORE_WORKER, "copy-crash", store.string(), copy.string(), "30"});
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the saving process ended " << status;
        const fs::path wal(store.string() + "-wal");
        ASSERT_GT(size_or_zero(wal), 32u) << "the crash left no commits in the log";
        const std::uintmax_t log_size = size_or_zero(wal);
        const std::size_t told_before = database::logs_set_aside().size();

        if (renamed) {
            fs::rename(copy, store);
        } else {
            fs::copy_file(copy, store, fs::copy_options::overwrite_existing);
        }
        EXPECT_EQ(rows(), 30);
        const long long checked =
            get_safe_db_connection(database::Store::local(store.string()), [](Connection& c) {
                return c.execute("PRAGMA integrity_check").fetchone()->at(0).as_text() == "ok" ? 1 : 0;
            });
        EXPECT_EQ(checked, 1);
        save("after the copy was put back");
        EXPECT_EQ(rows(), 31);
        const std::vector<std::string> told = database::logs_set_aside();
        ASSERT_EQ(told.size(), told_before + 1) << "the log set aside is told";
        EXPECT_EQ(fs::path(told.back()).parent_path(), dir);
        EXPECT_TRUE(fs::path(told.back()).filename().string().starts_with("Virure_zaz.db-wal.set-aside-"));
        EXPECT_EQ(size_or_zero(told.back()), log_size) << "the crash's log is kept beside the store, whole";
        database::close_kept_connections();
    }
}

// A long read holds the log back while saves are told stored; the program's end gives the read up
// (as the window's end does with work it does not wait for): the read ends, no block begins after
// it, and the log is folded, so that the .db alone holds every save. In a process of its own, which
// ends there.
TEST_F(LogFolding, AnEndThatGivesUpALongReadLeavesTheFileWhole) {
    for (int i = 0; i < 10; ++i) save("before the read " + std::to_string(i));
    // The read, the saves beside it and the end in another process (a fresh one: store_worker).
    const int status = testkit::run({STORE_WORKER, "end", store.string()});
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "4: the read did not begin, 5: the log was folded beside the read, "
           "6: the log was not folded at the end, 7: the read was not given up, "
           "8: a block began after the end";
    EXPECT_EQ(testkit::rows_in_file_alone(store, "t"), 15);
}

// A live store's own log is never set aside: a second process's commits in the log are read.
TEST_F(LogFolding, AStoresOwnLogIsReadAsEver) {
    save("first");
    database::close_kept_connections();
    ASSERT_TRUE(crashed_after_saves(store, 5)) << "the saving process did not run through";
    database::close_kept_connections();
    EXPECT_EQ(rows(), 6);
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_FALSE(entry.path().filename().string().starts_with("Virure_zaz.db-wal.set-aside-"));
}

// A long read holds the checkpoint back while a fill writes 20 MB into the log; once the read has
// ended the log returns under 10 MB while the work goes on (without a moment idle).
TEST_F(LogFolding, TheLogShrinksAfterALongReadBesideAFill) {
    save("first");
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string blob(512 * 1024, 'x');
    for (int i = 0; i < 40; ++i) save(blob);
    const fs::path wal(store.string() + "-wal");
    ASSERT_GT(size_or_zero(wal), 10u << 20) << "the read did not hold the log";
    ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(reader);
    int saves = 0;
    EXPECT_TRUE(testkit::eventually(
        [&] {
            save("small " + std::to_string(saves++));
            return size_or_zero(wal) < (10u << 20);
        },
        kStateWait))
        << "the log is " << size_or_zero(wal) << " bytes after " << saves << " saves";
}

// What a killed write left beside the store goes at the next start, when its process has ended;
// what a running process is writing, and other files, stay.
TEST_F(LogFolding, WhatKilledWritesLeftGoesAtTheNextStart) {
    const std::string dead = std::to_string(dead_pid());
    const std::string live = std::to_string(::getppid());
    struct Case {
        std::string name;
        bool stays;
    };
    const Case cases[] = {
        {"Virure_zaz.db.tmp-" + dead + "-0", false},          // a killed restore's copy
        {"Virure_zaz.db.tmp-" + dead + "-3-journal", false},  // its journal
        {"Virure_zaz.db.tmp-" + dead + "-3-wal", false},      // or its log
        {"Virure_zaz.db.tmp-" + dead + "-3-shm", false},
        {".quorvel_write_probe_" + dead, false},     // a killed start's probe
        {"Virure_zaz.db.tmp-" + live + "-0", true},  // a running process's
        {".quorvel_write_probe_" + live, true},
        {"Other.db.tmp-" + dead + "-0", true},  // not this store's
        {"notes.tmp-" + dead + "-0", true},
    };
    for (const Case& c : cases) {
        std::ofstream(dir / c.name) << "bytes";
    }
    save("the start");
    EXPECT_TRUE(testkit::eventually(
        [&] {
            for (const Case& c : cases)
                if (!c.stays && fs::exists(dir / c.name)) return false;
            return true;
        },
        kStateWait));
    for (const Case& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.stays) << c.name;
}
