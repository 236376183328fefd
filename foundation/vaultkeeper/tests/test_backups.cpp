#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/console.h"
#include "server/server.h"
#include "testkit/spawn.h"
#include "testkit/testkit.h"
#include "vaultkeeper/backups.h"
#include "vaultkeeper/settings.h"

namespace fs = std::filesystem;
using namespace vaultkeeper;

namespace {

// 2025-03-14 10:30:00 UTC; the tests run with TZ=UTC so the local date is 2025-03-14.
const TimePoint kMarch14 = std::chrono::system_clock::from_time_t(1741948200);
constexpr std::chrono::hours kDay{24};

class Sqlite {
  public:
    explicit Sqlite(const fs::path& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        sqlite3_busy_timeout(db_, 30000);
    }
    ~Sqlite() { sqlite3_close(db_); }
    void exec(const std::string& sql) {
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    }
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return {"<error>"};
        while (sqlite3_step(stmt) == SQLITE_ROW)
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        sqlite3_finalize(stmt);
        return out;
    }

  private:
    sqlite3* db_ = nullptr;
};

void make_store(const fs::path& path, const std::vector<std::string>& values) {
    Sqlite db(path);
    db.exec("PRAGMA journal_mode=TRUNCATE; CREATE TABLE IF NOT EXISTS t(v TEXT); DELETE FROM t;");
    for (const auto& v : values) db.exec("INSERT INTO t VALUES ('" + v + "')");
}

// The replaced stores kept in `dir` for `prefix`, in the order the restore lists show them.
std::vector<fs::path> replaced_copies(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    for (const auto& r : get_available_backups(dir, prefix))
        if (fs::path(r.path).filename().string().starts_with(prefix + "_replaced_")) out.push_back(r.path);
    return out;
}

std::vector<std::string> values_of(const fs::path& path) {
    return Sqlite(path).rows("SELECT v FROM t ORDER BY rowid");
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void set_mtime(const fs::path& path, TimePoint t) {
    fs::last_write_time(path, std::chrono::file_clock::from_sys(t));
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class BackupsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        root_ = fs::temp_directory_path() / ("qv_backups_" + std::to_string(std::random_device{}()));
        db_root_ = root_ / "db";
        backup_dir_ = root_ / "deep" / "backups";
        fs::create_directories(db_root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    std::vector<std::string> run(TimePoint now) { return run_in(backup_dir_, now); }
    std::vector<std::string> run_in(const fs::path& dir, TimePoint now) {
        testing::internal::CaptureStdout();
        manage_backups(db_root_, dir, now);
        return lines_of(testing::internal::GetCapturedStdout());
    }

    fs::path root_, db_root_, backup_dir_;
};

}  // namespace

TEST(BackupNames, StemIsTheFileNameUpToItsFirstDot) {
    EXPECT_EQ(daily_backup_name("Invoices_history.db", "2025-03-14"),
              "Backup_Invoices_history_2025-03-14.db");
    EXPECT_EQ(daily_backup_name("Virure_zaz.db", "2025-03-14"), "Backup_Virure_zaz_2025-03-14.db");
    EXPECT_EQ(daily_backup_name("a.b.db", "2024-02-29"), "Backup_a_2024-02-29.db");
}

TEST_F(BackupsTest, OneConsistentBackupOfEachStorePerDay) {
    make_store(db_root_ / "Invoices_history.db", {"inv1", "inv2"});
    make_store(db_root_ / "Virure_zaz.db", {"clinic"});
    const TimePoint store_changed = kMarch14 - std::chrono::hours(50);
    set_mtime(db_root_ / "Virure_zaz.db", store_changed);

    const auto first = run(kMarch14);
    const std::string folder = backup_dir_.string();
    EXPECT_EQ(first, (std::vector<std::string>{
                         "Created today's backup in " + folder + ": Backup_Invoices_history_2025-03-14.db",
                         "Created today's backup in " + folder + ": Backup_Virure_zaz_2025-03-14.db"}));
    const fs::path history_backup = backup_dir_ / "Backup_Invoices_history_2025-03-14.db";
    const fs::path main_backup = backup_dir_ / "Backup_Virure_zaz_2025-03-14.db";
    EXPECT_EQ(values_of(history_backup), (std::vector<std::string>{"inv1", "inv2"}));
    EXPECT_EQ(values_of(main_backup), (std::vector<std::string>{"clinic"}));
    // The copy carries the time of the store's last change.
    EXPECT_EQ(fs::last_write_time(main_backup), fs::last_write_time(db_root_ / "Virure_zaz.db"));

    // Later the same day: the store changed, but today's backup stands as it is.
    make_store(db_root_ / "Invoices_history.db", {"inv3"});
    EXPECT_TRUE(run(kMarch14 + std::chrono::hours(13)).empty());
    EXPECT_EQ(values_of(history_backup), (std::vector<std::string>{"inv1", "inv2"}));

    // The first run after local midnight makes the next day's copies.
    EXPECT_EQ(run(kMarch14 + std::chrono::hours(14)).size(), 2u);
    EXPECT_EQ(values_of(backup_dir_ / "Backup_Invoices_history_2025-03-15.db"),
              std::vector<std::string>{"inv3"});
    // No temporary file is left behind: the four backups and the folder's lock file.
    int files = 0;
    for (const auto& e : fs::directory_iterator(backup_dir_)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 5);
    EXPECT_TRUE(fs::is_regular_file(backup_dir_ / ".backups.lock"));
}

TEST_F(BackupsTest, ABackupWaitsForAWriterAndCopiesItsWholeTransaction) {
    make_store(db_root_ / "Invoices_history.db", {"before"});
    std::promise<void> locked;
    std::thread writer([&] {
        Sqlite db(db_root_ / "Invoices_history.db");
        db.exec("BEGIN EXCLUSIVE");
        db.exec("INSERT INTO t VALUES ('during1')");
        locked.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        db.exec("INSERT INTO t VALUES ('during2')");
        db.exec("COMMIT");
    });
    locked.get_future().wait();
    run(kMarch14);
    writer.join();
    EXPECT_EQ(values_of(backup_dir_ / "Backup_Invoices_history_2025-03-14.db"),
              (std::vector<std::string>{"before", "during1", "during2"}));
}

TEST_F(BackupsTest, MissingStoreIsSkippedAndAnExistingFileOfTodaysNameIsKept) {
    make_store(db_root_ / "Virure_zaz.db", {"clinic"});
    fs::create_directories(backup_dir_);
    write_file(backup_dir_ / "Backup_Virure_zaz_2025-03-14.db", "not a database");

    EXPECT_TRUE(run(kMarch14).empty());
    EXPECT_FALSE(fs::exists(backup_dir_ / "Backup_Invoices_history_2025-03-14.db"));
    EXPECT_EQ(read_file(backup_dir_ / "Backup_Virure_zaz_2025-03-14.db"), "not a database");
}

TEST_F(BackupsTest, AFailedCopyIsReportedAndTheOtherStoreIsStillBackedUp) {
    // A history store that is no database cannot be copied; the main store still is.
    write_file(db_root_ / "Invoices_history.db", std::string(8192, 'z'));
    make_store(db_root_ / "Virure_zaz.db", {"clinic"});
    fs::create_directories(backup_dir_);
    write_file(backup_dir_ / "Backup_Virure_zaz_2025-01-01.db", "x");

    const auto lines = run(kMarch14);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("Error creating backup for Invoices_history.db: ", 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), std::string("Error creating backup for Invoices_history.db: ").size());
    EXPECT_EQ(lines[1],
              "Created today's backup in " + backup_dir_.string() + ": Backup_Virure_zaz_2025-03-14.db");
    // Pruning still runs after a failed copy.
    EXPECT_EQ(lines[2], "Deleted old backup: Backup_Virure_zaz_2025-01-01.db");
    EXPECT_EQ(values_of(backup_dir_ / "Backup_Virure_zaz_2025-03-14.db"), std::vector<std::string>{"clinic"});
    // Neither a backup nor a temporary file of the failed copy is left.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(backup_dir_)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".backups.lock", "Backup_Virure_zaz_2025-03-14.db"}));
}

TEST_F(BackupsTest, ABackupFolderThatCannotBeMadeEndsTheRunWithAnError) {
    make_store(db_root_ / "Virure_zaz.db", {"clinic"});
    write_file(root_ / "deep", "a file where the folder should be");
    testing::internal::CaptureStdout();
    EXPECT_THROW(manage_backups(db_root_, backup_dir_, kMarch14), fs::filesystem_error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(BackupsTest, PruningJudgesOwnBackupsByTheDateInTheirNameAndLeavesEverythingElse) {
    make_store(db_root_ / "Virure_zaz.db", {"clinic"});
    // A store unchanged for two months: today's backup must survive its own run.
    set_mtime(db_root_ / "Virure_zaz.db", kMarch14 - 60 * kDay);
    fs::create_directories(backup_dir_);
    struct Entry {
        const char* name;
        bool kept;
    };
    const Entry entries[] = {
        {"Backup_Virure_zaz_2025-02-12.db", true},         // 30 days before today
        {"Backup_Virure_zaz_2025-02-11.db", false},        // 31 days
        {"Backup_Invoices_history_2024-12-01.db", false},  // the other store ages out alike
        {"Backup_Invoices_history_2025-03-13.db", true},
        {"Backup_Other_2020-01-01.db", true},           // not one of this system's stores
        {"Backup_Virure_zaz_2020-13-45.db", true},      // no calendar date
        {"Backup_Virure_zaz_2020-01-01.db.bak", true},  // not a ".db" backup name
        {"Virure_zaz.db", true},                        // a store in a folder chosen by the user
        {"notes.db", true},
    };
    for (const auto& e : entries) {
        write_file(backup_dir_ / e.name, "x");
        set_mtime(backup_dir_ / e.name, kMarch14 - 400 * kDay);  // file times play no part
    }
    fs::create_directories(backup_dir_ / "Backup_Virure_zaz_2019-01-01.db");

    const auto lines = run(kMarch14);
    for (const auto& e : entries) EXPECT_EQ(fs::exists(backup_dir_ / e.name), e.kept) << e.name;
    EXPECT_TRUE(fs::is_directory(backup_dir_ / "Backup_Virure_zaz_2019-01-01.db"));
    EXPECT_EQ(values_of(backup_dir_ / "Backup_Virure_zaz_2025-03-14.db"), std::vector<std::string>{"clinic"});
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Deleted old backup: Backup_Virure_zaz_2025-02-11.db"),
              1);
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "Deleted old backup: Backup_Invoices_history_2024-12-01.db"),
        1);
    EXPECT_EQ(lines.size(), 3u);
}

// A backup killed half-way leaves its temporary copy and journal, and so does a restore killed while
// it copies what it replaces; the next run removes them, unless the process that writes them is still
// at work (a restore of this process too).
TEST_F(BackupsTest, TheTemporaryCopiesOfAnInterruptedBackupAreRemovedAtTheNextRun) {
    make_store(db_root_ / "Virure_zaz.db", {"clinic"});
    fs::create_directories(backup_dir_);
    const pid_t gone = fork();  // a process that has ended, as one killed during its backup
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const pid_t busy = fork();  // another instance still copying
    if (busy == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(busy, 0);
    const std::string dead = std::to_string(gone), live = std::to_string(busy),
                      own = std::to_string(getpid());
    struct Entry {
        std::string name;
        bool kept;
    };
    const Entry entries[] = {
        {"Backup_Invoices_history_2025-03-14.db.tmp-" + dead + "-0", false},
        {"Backup_Invoices_history_2025-03-14.db.tmp-" + dead + "-0-journal", false},
        // The copy keeps the store's log mark until it is made one whole file: its log and index.
        {"Backup_Invoices_history_2025-03-14.db.tmp-" + dead + "-0-wal", false},
        {"Backup_Invoices_history_2025-03-14.db.tmp-" + dead + "-0-shm", false},
        {"Backup_Virure_zaz_2025-03-14.db.tmp-" + live + "-0-wal", true},
        {"Backup_Virure_zaz_2025-03-13.db.tmp-" + own + "-7", false},
        {"Backup_Virure_zaz_2025-03-14.db.tmp-" + live + "-0", true},
        {"Backup_Virure_zaz_2025-03-14.db.tmp-" + live + "-0-journal", true},
        {"Backup_Virure_zaz_replaced_2025-03-13_10-00-00.db.tmp-" + dead + "-0", false},
        {"Backup_Virure_zaz_replaced_2025-03-13_10-00-00.db.tmp-" + dead + "-0-journal", false},
        {"Backup_Invoices_history_replaced_2025-03-13_10-00-00_2.db.tmp-" + dead + "-3", false},
        {"Backup_Virure_zaz_replaced_2025-03-14_09-00-00.db.tmp-" + own + "-0", true},
        {"Backup_Virure_zaz_replaced_2025-03-14_09-00-00.db.tmp-" + live + "-0", true},
        {"Backup_Other_2025-03-14.db.tmp-" + dead + "-0", true},  // not one of this system's stores
        {"notes.db.tmp-" + dead + "-0", true},
    };
    for (const auto& e : entries) write_file(backup_dir_ / e.name, std::string(4096, 'x'));
    const auto lines = run(kMarch14);
    kill(busy, SIGKILL);
    waitpid(busy, nullptr, 0);
    for (const auto& e : entries) {
        EXPECT_EQ(fs::exists(backup_dir_ / e.name), e.kept) << e.name;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Deleted unfinished backup: " + e.name),
                  e.kept ? 0 : 1)
            << e.name;
    }
    EXPECT_EQ(values_of(backup_dir_ / "Backup_Virure_zaz_2025-03-14.db"), std::vector<std::string>{"clinic"});
}

TEST_F(BackupsTest, TheDatabaseFolderItselfCanHoldTheBackups) {
    make_store(db_root_ / "Invoices_history.db", {"inv"});
    make_store(db_root_ / "Virure_zaz.db", {"clinic"});
    run_in(db_root_, kMarch14 + 40 * kDay);
    run_in(db_root_, kMarch14 + 80 * kDay);  // the first day's backups are now old
    EXPECT_EQ(values_of(db_root_ / "Invoices_history.db"), std::vector<std::string>{"inv"});
    EXPECT_EQ(values_of(db_root_ / "Virure_zaz.db"), std::vector<std::string>{"clinic"});
    EXPECT_FALSE(fs::exists(db_root_ / "Backup_Virure_zaz_2025-04-23.db"));
    EXPECT_TRUE(fs::exists(db_root_ / "Backup_Virure_zaz_2025-06-02.db"));
}

TEST_F(BackupsTest, ListingFiltersByPrefixAndPutsTheNewestDateFirst) {
    fs::create_directories(backup_dir_);
    const struct {
        const char* name;
        TimePoint mtime;
    } files[] = {
        {"Backup_Virure_zaz_2025-03-12.db", kMarch14 - 2 * kDay},
        {"Backup_Virure_zaz_2025-03-14.db", kMarch14 - 50 * std::chrono::hours(1)},
        {"Backup_Virure_zaz_2025-03-13.db", kMarch14 - kDay},
        {"Backup_Invoices_history_2025-03-14.db", kMarch14},
        {"Backup_Virure_zaz_2025-03-11.txt", kMarch14},
    };
    for (const auto& f : files) {
        write_file(backup_dir_ / f.name, "x");
        set_mtime(backup_dir_ / f.name, f.mtime);
    }
    fs::create_directories(backup_dir_ / "Backup_Virure_zaz_2099-01-01.db");

    const auto records = get_available_backups(backup_dir_, "Backup_Virure_zaz");
    std::vector<std::string> names;
    for (const auto& r : records) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Backup_Virure_zaz_2025-03-14.db (2025-03-12 08:30)",
                                               "Backup_Virure_zaz_2025-03-13.db (2025-03-13 10:30)",
                                               "Backup_Virure_zaz_2025-03-12.db (2025-03-12 10:30)"}));
    EXPECT_EQ(records.front().path, (backup_dir_ / "Backup_Virure_zaz_2025-03-14.db").string());
    EXPECT_EQ(get_available_backups(backup_dir_, "Backup_Invoices_history").size(), 1u);
    EXPECT_TRUE(get_available_backups(backup_dir_, "Backup_Nothing").empty());
    EXPECT_TRUE(get_available_backups(root_ / "missing", "Backup_Virure_zaz").empty());
}

TEST_F(BackupsTest, RestoreReplacesTheLiveStoreWhileAnotherConnectionHasItOpen) {
    make_store(db_root_ / "Virure_zaz.db", {"monday"});
    run(kMarch14);
    const std::string backup = (backup_dir_ / "Backup_Virure_zaz_2025-03-14.db").string();
    make_store(db_root_ / "Virure_zaz.db", {"tuesday", "wednesday"});

    Sqlite open_connection(db_root_ / "Virure_zaz.db");
    EXPECT_EQ(open_connection.rows("SELECT v FROM t ORDER BY rowid"),
              (std::vector<std::string>{"tuesday", "wednesday"}));

    const auto [ok, message] = restore_backup(db_root_, backup, "Virure_zaz.db", kMarch14);
    EXPECT_TRUE(ok) << message;
    EXPECT_EQ(message, "");
    // The connection that stayed open reads the restored rows, and can go on writing.
    EXPECT_EQ(open_connection.rows("SELECT v FROM t ORDER BY rowid"), std::vector<std::string>{"monday"});
    open_connection.exec("INSERT INTO t VALUES ('thursday')");
    EXPECT_EQ(values_of(db_root_ / "Virure_zaz.db"), (std::vector<std::string>{"monday", "thursday"}));
    // What was replaced is kept beside the backup; the backup itself is unchanged.
    const auto copies = replaced_copies(backup_dir_, "Backup_Virure_zaz");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(values_of(copies[0]), (std::vector<std::string>{"tuesday", "wednesday"}));
    EXPECT_EQ(values_of(backup), std::vector<std::string>{"monday"});
}

// A store in write-ahead-log mode keeps its last commits beside the file until a checkpoint: the
// copy kept by the restore holds them too.
TEST_F(BackupsTest, RestoreKeepsTheLastCommitsOfAStoreInWriteAheadLogMode) {
    make_store(db_root_ / "Virure_zaz.db", {"monday"});
    run(kMarch14);
    const std::string backup = (backup_dir_ / "Backup_Virure_zaz_2025-03-14.db").string();
    Sqlite open_connection(db_root_ / "Virure_zaz.db");
    open_connection.exec(
        "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES ('in the log')");

    const auto [ok, message] = restore_backup(db_root_, backup, "Virure_zaz.db", kMarch14);
    ASSERT_TRUE(ok) << message;
    EXPECT_EQ(open_connection.rows("SELECT v FROM t ORDER BY rowid"), std::vector<std::string>{"monday"});
    const auto copies = replaced_copies(backup_dir_, "Backup_Virure_zaz");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(values_of(copies[0]), (std::vector<std::string>{"monday", "in the log"}));
}

// A store whose last commits are still in its write-ahead log (as the program keeps its stores):
// the day's backup holds every one of them, and is one whole file that needs no log beside it.
TEST_F(BackupsTest, ABackupHoldsTheCommitsInTheLogAndIsOneWholeFile) {
    make_store(db_root_ / "Invoices_history.db", {"monday"});
    Sqlite open_connection(db_root_ / "Invoices_history.db");
    open_connection.exec(
        "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES ('in the log')");
    ASSERT_GT(fs::file_size(db_root_ / "Invoices_history.db-wal"), 0u);
    run(kMarch14);
    const fs::path backup = backup_dir_ / "Backup_Invoices_history_2025-03-14.db";
    ASSERT_TRUE(fs::exists(backup));
    // Read from a copy of the file alone, as a stick or another computer would hold it.
    const fs::path alone = root_ / "alone.db";
    fs::copy_file(backup, alone);
    EXPECT_EQ(values_of(alone), (std::vector<std::string>{"monday", "in the log"}));
    EXPECT_EQ(Sqlite(alone).rows("PRAGMA journal_mode"), std::vector<std::string>{"delete"});
    EXPECT_FALSE(fs::exists(backup.string() + "-wal"));
}

// The program's end gives up the day's backup under way (as the window's end does with work it does
// not wait for): the copy ends at its next step, nothing half-made stands as the day's backup, and the
// store's log can be folded at once. In a process of its own, which ends there.
TEST_F(BackupsTest, ABackupGivenUpEndsWithNothingMadeAndHoldsNoLogBack) {
    const fs::path store = db_root_ / "Invoices_history.db";
    make_store(store, {"monday"});
    // Large enough for its copy to take many steps.
    Sqlite(store).exec(
        "PRAGMA journal_mode=WAL; CREATE TABLE big (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
        "SELECT i + 1 FROM n WHERE i < 10000) INSERT INTO big SELECT randomblob(4000) FROM n;");
    // The backups and the end in another program (a fresh one: backup_worker).
    const int status = testkit::run({BACKUP_WORKER, store.string(), backup_dir_.string(),
                                     std::to_string(std::chrono::system_clock::to_time_t(kMarch14)),
                                     "Backup_Invoices_history_2025-03-14.db"},
                                    {"TZ=UTC"});
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "4: the copy never began, 5: the day's backup was made all the same, "
           "6: the log could not be folded";
}

// A damaged store with a log beside it (another file's, or its own from before the damage): the
// restored store reads as the backup holds it, never with the old log's pages over it, and the kept
// copy of what was replaced holds what SQLite read of the store with that log, as one whole file.
TEST_F(BackupsTest, RestoreOverADamagedStoreLeavesNoOldLogBesideIt) {
    make_store(root_ / "good.db", {"saved"});
    {
        make_store(root_ / "other.db", {"x"});
        Sqlite other(root_ / "other.db");
        other.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
        for (int i = 0; i < 50; ++i) other.exec("INSERT INTO t VALUES ('stale " + std::to_string(i) + "')");
        fs::copy_file(root_ / "other.db-wal", db_root_ / "Invoices_history.db-wal");
    }
    write_file(db_root_ / "Invoices_history.db", std::string(8192, 'z'));
    // What SQLite reads of the store, from a copy of the file and its log.
    fs::copy_file(db_root_ / "Invoices_history.db", root_ / "seen.db");
    fs::copy_file(db_root_ / "Invoices_history.db-wal", root_ / "seen.db-wal");
    const auto seen = values_of(root_ / "seen.db");
    const auto [ok, message] =
        restore_backup(db_root_, (root_ / "good.db").string(), "Invoices_history.db", kMarch14);
    ASSERT_TRUE(ok) << message;
    EXPECT_EQ(values_of(db_root_ / "Invoices_history.db"), std::vector<std::string>{"saved"});
    EXPECT_EQ(Sqlite(db_root_ / "Invoices_history.db").rows("PRAGMA integrity_check"),
              std::vector<std::string>{"ok"});
    const auto copies = replaced_copies(root_, "Backup_Invoices_history");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_FALSE(fs::exists(copies[0].string() + "-wal"));
    const fs::path alone = root_ / "kept_alone.db";
    fs::copy_file(copies[0], alone);
    EXPECT_EQ(values_of(alone), seen);
}

// Restoring yesterday's backup and then this morning's: each replaced store is kept under its own
// name, and both are offered beside the daily backups (newest replaced copy first).
TEST_F(BackupsTest, RestoringTwiceKeepsBothReplacedStoresAndListsThem) {
    make_store(db_root_ / "Virure_zaz.db", {"monday"});
    run(kMarch14);
    const std::string backup = (backup_dir_ / "Backup_Virure_zaz_2025-03-14.db").string();
    struct Step {
        std::vector<std::string> work;  // the store as it is before the restore
        TimePoint at;
    };
    const Step steps[] = {
        {{"tuesday"}, kMarch14 + std::chrono::hours(1)},
        {{"wednesday"}, kMarch14 + std::chrono::hours(2)},
        {{"thursday"}, kMarch14 + std::chrono::hours(2)},  // within the same second
    };
    for (const Step& step : steps) {
        make_store(db_root_ / "Virure_zaz.db", step.work);
        const auto [ok, message] = restore_backup(db_root_, backup, "Virure_zaz.db", step.at);
        ASSERT_TRUE(ok) << message;
        EXPECT_EQ(values_of(db_root_ / "Virure_zaz.db"), std::vector<std::string>{"monday"});
    }
    const auto copies = replaced_copies(backup_dir_, "Backup_Virure_zaz");
    ASSERT_EQ(copies.size(), 3u);
    std::vector<std::vector<std::string>> kept;
    for (const auto& c : copies) kept.push_back(values_of(c));
    EXPECT_EQ(kept, (std::vector<std::vector<std::string>>{{"thursday"}, {"wednesday"}, {"tuesday"}}));

    const auto listed = get_available_backups(backup_dir_, "Backup_Virure_zaz");
    ASSERT_EQ(listed.size(), 4u);
    for (std::size_t i = 0; i < copies.size(); ++i) EXPECT_EQ(listed[i].path, copies[i].string());
    EXPECT_EQ(listed[3].path, backup);
    // The daily pruning leaves them alone, however old.
    run(kMarch14 + std::chrono::hours(24 * 90));
    EXPECT_EQ(replaced_copies(backup_dir_, "Backup_Virure_zaz").size(), 3u);
}

TEST_F(BackupsTest, RestoreRefusesBadInputAndLeavesTheStoreAsItWas) {
    make_store(db_root_ / "Invoices_history.db", {"current"});
    make_store(root_ / "good.db", {"old"});
    write_file(root_ / "junk.db", std::string(4096, 'j'));
    write_file(root_ / "empty.db", "");
    struct Case {
        std::string backup;
        std::string target;
    };
    const Case cases[] = {
        {(root_ / "missing.db").string(), "Invoices_history.db"},
        {(root_ / "junk.db").string(), "Invoices_history.db"},
        {(root_ / "empty.db").string(), "Invoices_history.db"},  // no database in it
        {root_.string(), "Invoices_history.db"},
        {(root_ / "good.db").string(), "../Invoices_history.db"},
        {(root_ / "good.db").string(), "other.db"},
    };
    for (const auto& c : cases) {
        const auto [ok, message] = restore_backup(db_root_, c.backup, c.target, kMarch14);
        EXPECT_FALSE(ok) << c.backup << " -> " << c.target;
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(values_of(db_root_ / "Invoices_history.db"), std::vector<std::string>{"current"});
    }
    EXPECT_FALSE(fs::exists(root_ / "Invoices_history.db"));
}

TEST_F(BackupsTest, RestoreOverADamagedOrMissingStore) {
    make_store(root_ / "good.db", {"saved"});
    write_file(db_root_ / "Invoices_history.db", std::string(8192, 'z'));
    auto [ok, message] =
        restore_backup(db_root_, (root_ / "good.db").string(), "Invoices_history.db", kMarch14);
    EXPECT_TRUE(ok) << message;
    EXPECT_EQ(values_of(db_root_ / "Invoices_history.db"), std::vector<std::string>{"saved"});
    const auto copies = replaced_copies(root_, "Backup_Invoices_history");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), std::string(8192, 'z'));

    std::tie(ok, message) = restore_backup(db_root_, (root_ / "good.db").string(), "Virure_zaz.db", kMarch14);
    EXPECT_TRUE(ok) << message;
    EXPECT_EQ(values_of(db_root_ / "Virure_zaz.db"), std::vector<std::string>{"saved"});
}

// A damaged store that is a symbolic link to a store elsewhere, or that has a second name, is
// restored where it lies: the link stays, the other name sees the restored store, and its owner,
// group and mode stay.
TEST_F(BackupsTest, RestoreOverADamagedStoreKeepsItsLinkOwnerAndMode) {
    make_store(root_ / "good.db", {"saved"});
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path real = elsewhere / "history.db", store = db_root_ / "Invoices_history.db";
    const bool superuser = ::geteuid() == 0;
    const uid_t owner = superuser ? 1000 : ::geteuid();
    const gid_t group = superuser ? 1001 : ::getegid();
    struct Case {
        const char* what;
        bool link;
    };
    for (const Case& c : {Case{"a symbolic link", true}, Case{"a second name", false}}) {
        SCOPED_TRACE(c.what);
        fs::remove(store);
        fs::remove(real);
        write_file(real, std::string(8192, 'z'));
        ::chmod(real.c_str(), 0660);
        ASSERT_EQ(::chown(real.c_str(), owner, group), 0);
        if (c.link)
            fs::create_symlink(real, store);
        else
            fs::create_hard_link(real, store);
        auto [ok, message] =
            restore_backup(db_root_, (root_ / "good.db").string(), "Invoices_history.db", kMarch14);
        EXPECT_TRUE(ok) << message;
        EXPECT_EQ(fs::is_symlink(store), c.link);
        EXPECT_EQ(values_of(real), std::vector<std::string>{"saved"});
        EXPECT_EQ(values_of(store), std::vector<std::string>{"saved"});
        struct stat st {};
        ASSERT_EQ(::stat(real.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode_t{0660});
        EXPECT_EQ(st.st_uid, owner);
        EXPECT_EQ(st.st_gid, group);
    }
}

TEST_F(BackupsTest, ConfiguredFoldersServeTheCallsWithoutArguments) {
    const fs::path base = root_ / "base";
    fs::create_directories(base);
    setenv("QUORVEL_BASE_DIR", base.c_str(), 1);
    config::reload();
    const fs::path chosen = root_ / "cloud";
    fs::create_directories(chosen);
    set_backup_path(chosen, "cloud");
    make_store(config::DB_ROOT() / "Virure_zaz.db", {"configured"});

    testing::internal::CaptureStdout();
    manage_backups();
    testing::internal::GetCapturedStdout();
    const auto records = get_available_backups("Backup_Virure_zaz");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(fs::path(records[0].path).parent_path(), chosen);
    EXPECT_EQ(values_of(records[0].path), std::vector<std::string>{"configured"});

    make_store(config::DB_ROOT() / "Virure_zaz.db", {"changed"});
    EXPECT_TRUE(restore_backup(records[0].path, "Virure_zaz.db").first);
    EXPECT_EQ(values_of(config::DB_ROOT() / "Virure_zaz.db"), std::vector<std::string>{"configured"});
    unsetenv("QUORVEL_BASE_DIR");
    config::reload();
}

namespace {

// A pipe whose ends are closed when it goes.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (fd[0] >= 0) close(fd[0]);
        fd[0] = -1;
    }
    void close_write() {
        if (fd[1] >= 0) close(fd[1]);
        fd[1] = -1;
    }
};

// Reads one line from `fd`; false at the end of the stream.
bool read_line(int fd, std::string& line) {
    line.clear();
    char c;
    while (true) {
        const ssize_t n = read(fd, &c, 1);
        if (n == 1 && c == '\n') return true;
        if (n == 1) {
            line += c;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

void write_line(int fd, const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Where a workstation that saves works: on the data folder itself, as a client of this
// installation's network server (which the restore does not stop here), or as a client of the
// quorvel-server program serving the data folder in a process of its own.
enum class Seat { local, client, program };

const char* seat_name(Seat seat) {
    switch (seat) {
        case Seat::local:
            return "a process on the data folder";
        case Seat::client:
            return "a client of the server";
        case Seat::program:
            return "a client of the quorvel-server program";
    }
    return "";
}

// The quorvel-server program serving `db_root` on 127.0.0.1:`port`, ended (SIGTERM) and reaped when
// it goes.
class ServerProgram {
  public:
    ServerProgram(const fs::path& db_root, int port) {
        pid_ = fork();
        if (pid_ == 0) {
            // The test's pipes stay the test's: a saver sees their end when the test closes them.
            for (int fd = 3; fd < 1024; ++fd) close(fd);
            const int quiet = open("/dev/null", O_WRONLY);
            if (quiet >= 0) dup2(quiet, 1);
            setenv("QUORVEL_BASE_DIR", db_root.c_str(), 1);
            const std::string port_text = std::to_string(port);
            execl(QUORVEL_SERVER_PROGRAM, QUORVEL_SERVER_PROGRAM, db_root.c_str(), "--host", "127.0.0.1",
                  "--port", port_text.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~ServerProgram() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    ServerProgram(const ServerProgram&) = delete;
    ServerProgram& operator=(const ServerProgram&) = delete;
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

bool answers_ping(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1, 0);
    auto r = client.Get("/api/ping");
    return r && r->status == 200;
}

// One save as the program's store makes one on the data folder: its own connection, set up as the
// program sets it up, the write lock at the block's start. True when it was told stored.
bool save_locally(const fs::path& store, const std::string& value) {
    sqlite3* db = nullptr;
    if (sqlite3_open(store.c_str(), &db) != SQLITE_OK) _exit(2);
    sqlite3_busy_timeout(db, 30000);
    const std::string sql =
        "PRAGMA journal_mode=TRUNCATE; PRAGMA synchronous=NORMAL; BEGIN IMMEDIATE; INSERT INTO t VALUES ('" +
        value + "'); COMMIT;";
    const bool stored = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);  // what was not committed is rolled back
    return stored;
}

// One save as a client makes one through the server: a session, the statement, the commit. True when
// the commit was answered "committed".
bool save_through(httplib::Client& server, const std::string& value) {
    const httplib::Headers token{{"X-Token", config::DEFAULT_API_TOKEN}};
    auto begun = server.Post("/api/session/begin?db_name=Invoices_history.db", token, "", "application/json");
    if (!begun || begun->status != 200) return false;  // busy: nothing ran
    const std::string id = nlohmann::json::parse(begun->body).at("session_id").get<std::string>();
    const nlohmann::json statement = {{"sql", "INSERT INTO t VALUES (?)"}, {"params", {value}}};
    auto ran =
        server.Post("/api/session/execute?session_id=" + id, token, statement.dump(), "application/json");
    const char* end = ran && ran->status == 200 ? "commit" : "rollback";
    auto ended =
        server.Post("/api/session/" + std::string(end) + "?session_id=" + id, token, "", "application/json");
    return std::string(end) == "commit" && ended && ended->status == 200 &&
           nlohmann::json::parse(ended->body).value("status", "") == "committed";
}

// Another workstation: reads the server's port from `start` (0: it works on the data folder), then
// saves rows "save-<n>" one block after another and reports each save told stored as its number on
// `report`, until `start` reaches its end.
[[noreturn]] void keep_saving(const fs::path& store, int start, int report) {
    std::string port;
    if (!read_line(start, port)) _exit(4);
    std::optional<httplib::Client> server;
    if (port != "0") {
        server.emplace("127.0.0.1", std::stoi(port));
        server->set_read_timeout(30, 0);
    }
    for (int n = 0;; ++n) {
        pollfd stopped{start, POLLIN, 0};
        if (poll(&stopped, 1, 0) > 0) break;
        const std::string value = "save-" + std::to_string(n);
        if (server ? save_through(*server, value) : save_locally(store, value)) {
            const std::string line = std::to_string(n) + "\n";
            if (write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
        }
    }
    _exit(0);
}

}  // namespace

// Damages one page of the index `index` of the store at `path` (its type byte), as a disk's bad sector
// would; the store has no log then. The rows of its tables read as before.
void damage_index_page(const fs::path& path, const std::string& index) {
    long long root = 0, page_size = 0;
    {
        Sqlite db(path);
        root = std::stoll(db.rows("SELECT rootpage FROM sqlite_master WHERE name = '" + index + "'").at(0));
        page_size = std::stoll(db.rows("PRAGMA page_size").at(0));
    }
    ASSERT_FALSE(fs::exists(path.string() + "-wal"));
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((root - 1) * page_size);
    file.put('\x7f');
    ASSERT_TRUE(file.good());
}

// A workstation keeps saving while the user restores a backup over a sound or a damaged store: every
// save that was told stored is found afterwards, either in the store that the restore kept for undo
// (it came before) or in the restored store (it came after), and the copy kept holds it alone,
// without a log beside it. The saves come from another process on the data folder, or from a client
// of this installation's server while it serves.
TEST_F(BackupsTest, EverySaveToldStoredSurvivesARestoreMadeMeanwhile) {
    for (Seat seat : {Seat::local, Seat::client, Seat::program})
        for (bool damaged : {false, true}) {
            SCOPED_TRACE(seat_name(seat));
            SCOPED_TRACE(damaged ? "over a damaged store" : "over a sound store");
            const fs::path db_root =
                root_ / (std::to_string(static_cast<int>(seat)) + (damaged ? "_damaged" : ""));
            const fs::path backups = db_root / "backups";
            fs::create_directories(db_root);
            const fs::path store = db_root / "Invoices_history.db";
            make_store(store, {"monday"});
            // Some megabytes, so that copying the store takes a while.
            Sqlite(store).exec(
                "CREATE TABLE pad(b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                "WHERE i < 500) INSERT INTO pad SELECT randomblob(8000) FROM n");
            // A table of the history store's own: the server serves only this system's stores.
            Sqlite(store).exec("CREATE TABLE invoices (id INTEGER PRIMARY KEY)");
            // An index the saves never touch: its damage leaves them going.
            Sqlite(store).exec(
                "CREATE TABLE notes(x TEXT); CREATE INDEX notes_x ON notes(x); WITH RECURSIVE n(i) AS "
                "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) INSERT INTO notes SELECT "
                "printf('note %05d', i) FROM n");
            testing::internal::CaptureStdout();
            manage_backups(db_root, backups, kMarch14);
            testing::internal::GetCapturedStdout();
            const std::string backup = (backups / "Backup_Invoices_history_2025-03-14.db").string();
            if (damaged) {
                damage_index_page(store, "notes_x");
                ASSERT_EQ(check_database(store).health, Health::damaged);
            }

            Pipe start, report;
            const pid_t saver = fork();
            ASSERT_GE(saver, 0);
            if (saver == 0) {
                start.close_write();
                report.close_read();
                keep_saving(store, start.fd[0], report.fd[1]);
            }
            start.close_read();
            report.close_write();

            std::unique_ptr<server::App> app;
            std::thread serving;
            int port = 0;
            if (seat == Seat::client) {
                server::ServerOptions options;
                options.db_root = db_root;
                options.settings_file = db_root / "backup_settings.json";
                options.console = [](const std::string&) {};
                app = std::make_unique<server::App>(options);
                port = app->bind("127.0.0.1", 0);
                ASSERT_GT(port, 0);
                serving = std::thread([&] { app->serve(); });
            }
            std::optional<ServerProgram> program;
            if (seat == Seat::program) {
                port = testkit::free_port();
                program.emplace(db_root, port);
                ASSERT_TRUE(program->started());
                ASSERT_TRUE(
                    testkit::eventually([&] { return answers_ping(port); }, std::chrono::seconds(60)));
            }
            write_line(start.fd[1], std::to_string(port));

            std::vector<std::string> told;
            auto wait_for_saves = [&](std::size_t count) {
                std::string line;
                while (told.size() < count && read_line(report.fd[0], line)) told.push_back("save-" + line);
            };
            wait_for_saves(20);  // saving is under way
            const auto [ok, message] = restore_backup(db_root, backup, "Invoices_history.db", kMarch14);
            wait_for_saves(told.size() + 20);  // and goes on after the restore
            start.close_write();
            wait_for_saves(SIZE_MAX);
            int status = 0;
            waitpid(saver, &status, 0);
            if (app) {
                app->stop();
                serving.join();
            }
            program.reset();
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            ASSERT_TRUE(ok) << message;

            const auto copies = replaced_copies(backups, "Backup_Invoices_history");
            ASSERT_EQ(copies.size(), 1u);
            // The copy kept is one whole file: read alone, at another name, without a log.
            EXPECT_FALSE(fs::exists(copies[0].string() + "-wal"));
            const fs::path alone = db_root / "kept_alone.db";
            fs::copy_file(copies[0], alone);
            const auto kept = values_of(alone);
            const auto restored = values_of(store);
            std::set<std::string> found(kept.begin(), kept.end());
            found.insert(restored.begin(), restored.end());
            std::vector<std::string> lost;
            for (const auto& save : told)
                if (!found.count(save)) lost.push_back(save);
            EXPECT_TRUE(lost.empty()) << lost.size() << " of " << told.size()
                                      << " saves told stored are lost, first " << lost.front();
            // The restored store holds the backup and what was saved after the restore, and is sound.
            ASSERT_FALSE(restored.empty());
            EXPECT_EQ(restored.front(), "monday");
            EXPECT_EQ(std::count(restored.begin(), restored.end(), told.back()), 1);
            EXPECT_EQ(check_database(store).health, Health::sound) << check_database(store).error;
        }
}

// Programs started at once (every workstation in the morning) make the day's backup of each store
// once between them: the others find it made.
TEST_F(BackupsTest, ProgramsStartingAtOnceMakeTheDaysBackupOnce) {
    for (const char* name : {"Invoices_history.db", "Virure_zaz.db"}) {
        make_store(db_root_ / name, {name});
        Sqlite(db_root_ / name)
            .exec(
                "CREATE TABLE pad(b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                "WHERE i < 500) INSERT INTO pad SELECT randomblob(8000) FROM n");
    }
    constexpr int kPrograms = 8;
    Pipe gate, report;
    std::vector<pid_t> programs;
    for (int i = 0; i < kPrograms; ++i) {
        const pid_t program = fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            gate.close_write();
            report.close_read();
            char c;
            while (read(gate.fd[0], &c, 1) < 0 && errno == EINTR) {
            }  // all start when the gate closes
            int copies = 0;
            console::set_sink([&](const std::string& line) {
                copies += line.starts_with("Created today's backup in ") ? 1 : 0;
            });
            manage_backups(db_root_, backup_dir_, kMarch14);
            const std::string line = std::to_string(copies) + "\n";
            _exit(write(report.fd[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 3);
        }
        programs.push_back(program);
    }
    report.close_write();
    gate.close_write();
    int copies = 0, reports = 0;
    for (std::string line; read_line(report.fd[0], line); ++reports) copies += std::stoi(line);
    for (pid_t program : programs) {
        int status = 0;
        waitpid(program, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(reports, kPrograms);
    EXPECT_EQ(copies, 2) << "copies made of the two stores";
    EXPECT_EQ(values_of(backup_dir_ / "Backup_Invoices_history_2025-03-14.db"),
              std::vector<std::string>{"Invoices_history.db"});
    EXPECT_EQ(values_of(backup_dir_ / "Backup_Virure_zaz_2025-03-14.db"),
              std::vector<std::string>{"Virure_zaz.db"});
    EXPECT_EQ(get_available_backups(backup_dir_, "Backup_").size(), 2u);
}
