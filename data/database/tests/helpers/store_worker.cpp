// store_worker: another process on a store file, started afresh by the database tests.
//
//   store_worker exec FILE SQL      runs SQL on a raw connection that waits for no lock: exits 0 when it
//                                   ran, 3 when it failed (a lock left behind by the test fails it)
//   store_worker block FILE SQL     runs SQL in one block of the program's own connection context:
//                                   exits 0 when the file is open in this process afterwards, 4 when
//                                   not, 3 when the block failed
//   store_worker crash FILE COUNT [BACKUPS AFTER]
//                                   saves COUNT rows into the table t of FILE, one block each (with
//                                   BACKUPS: then takes the day's backups of FILE's folder into
//                                   BACKUPS and saves AFTER rows more), and is killed (SIGKILL) with
//                                   its commits in the log
//   store_worker copy-crash FILE COPY COUNT
//                                   saves COUNT rows into t of FILE and folds its log, copies FILE to
//                                   COPY by hand, saves 20 rows more and folds the log again, saves 10
//                                   rows more and is killed (SIGKILL) with them in the log: exits 4
//                                   when the first fold failed, 5 when the second, 3 when a save failed
//   store_worker end FILE           holds a long read of t on a thread, saves 5 rows beside it on
//                                   connections of their own (as the serving window's sessions do),
//                                   then ends the program's blocks (database::end_local_blocks) and
//                                   folds the log: exits 0 when all went as the end must have it, 4
//                                   when the read did not begin, 3 when a save beside it failed, 5 when
//                                   the log was folded beside the read, 6 when it was not folded at the
//                                   end, 7 when the read was not given up, 8 when a block began after
//                                   the end
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "config/config.h"
#include "database/database.h"
#include "testkit/testkit.h"
#include "vaultkeeper/backups.h"

namespace fs = std::filesystem;

namespace {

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

void save(const std::string& file, const std::string& value) {
    database::get_safe_db_connection(database::Store::local(file), [&](database::Connection& c) {
        c.execute("CREATE TABLE IF NOT EXISTS t (v TEXT)");
        c.execute("INSERT INTO t VALUES (?)", {value});
    });
}

// Saves, folds, copies and saves again as `copy-crash` tells, then is killed.
[[noreturn]] void copy_then_crash(const std::string& file, const std::string& copy, int count) {
    try {
        for (int i = 0; i < count; ++i) save(file, "before the copy " + std::to_string(i));
        if (!database::fold_log(file, std::chrono::seconds(30))) _exit(4);
        fs::copy_file(file, copy);
        for (int i = 0; i < 20; ++i) save(file, "after the copy " + std::to_string(i));
        if (!database::fold_log(file, std::chrono::seconds(30))) _exit(5);
        for (int i = 0; i < 10; ++i) save(file, "in the log " + std::to_string(i));
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        _exit(3);
    }
    ::raise(SIGKILL);
    _exit(3);
}

// A long read given up by the program's end, as `end` tells; the exit code is the outcome.
[[noreturn]] void end_beside_a_long_read(const std::string& file) {
    std::atomic<bool> reading{false};
    std::atomic<int> outcome{0};
    std::thread reader([&] {
        try {
            database::get_safe_db_connection(database::Store::local(file), [&](database::Connection& c) {
                c.execute("BEGIN");
                c.execute("SELECT count(*) FROM t").fetchall();
                reading = true;
                // Runs until it is given up.
                c.execute(
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                     "SELECT count(*) FROM n, t")
                    .fetchall();
            });
            outcome = 1;
        } catch (const database::DatabaseError&) {
            outcome = 2;
        }
    });
    int code = 0;
    if (!testkit::eventually([&] { return reading.load(); }, std::chrono::seconds(60))) code = 4;
    for (int i = 0; i < 5 && code == 0; ++i) {
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        database::prepare_connection(db);
        const std::string sql = "INSERT INTO t VALUES ('during the read " + std::to_string(i) + "')";
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) code = 3;
        sqlite3_close(db);
    }
    if (code == 0 && database::fold_log(file, std::chrono::milliseconds(0))) code = 5;
    database::close_kept_connections();
    database::end_local_blocks();
    if (code == 0 && !database::fold_log(file, std::chrono::seconds(30))) code = 6;
    if (code != 0) _exit(code);  // the read may still be running
    reader.join();
    if (outcome != 2) code = 7;
    try {
        save(file, "after the end");
        if (code == 0) code = 8;
    } catch (const database::DatabaseError&) {
    }
    _exit(code);
}

int usage() {
    std::cerr << "usage: store_worker exec|block FILE SQL | crash FILE COUNT [BACKUPS AFTER] | "
                 "copy-crash FILE COPY COUNT | end FILE"
              << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string_view mode = argv[1];
    const std::string file = argv[2];
    config::reload();
    if (mode == "exec" && argc == 4) {
        sqlite3* db = nullptr;
        if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return 3;
        const int rc = sqlite3_exec(db, argv[3], nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return rc == SQLITE_OK ? 0 : 3;
    }
    if (mode == "block" && argc == 4) {
        try {
            database::get_safe_db_connection(database::Store::local(file),
                                             [&](database::Connection& c) { c.execute(argv[3]); });
        } catch (const std::exception& e) {
            std::cerr << e.what() << std::endl;
            return 3;
        }
        // SQLite may take up a descriptor this process had left unused.
        return handles_on(file) >= 1 ? 0 : 4;
    }
    if (mode == "crash" && (argc == 4 || argc == 6)) {
        try {
            const int count = std::atoi(argv[3]);
            for (int i = 0; i < count; ++i) save(file, "before " + std::to_string(i));
            if (argc == 6) {
                vaultkeeper::manage_backups(fs::path(file).parent_path(), argv[4],
                                            std::chrono::system_clock::now());
                const int after = std::atoi(argv[5]);
                for (int i = 0; i < after; ++i) save(file, "after " + std::to_string(i));
            }
        } catch (const std::exception& e) {
            std::cerr << e.what() << std::endl;
            return 3;
        }
        ::raise(SIGKILL);
    }
    if (mode == "copy-crash" && argc == 5) copy_then_crash(file, argv[3], std::atoi(argv[4]));
    if (mode == "end" && argc == 3) end_beside_a_long_read(file);
    return usage();
}
