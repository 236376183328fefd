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
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "config/config.h"
#include "database/database.h"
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

int usage() {
    std::cerr << "usage: store_worker exec|block FILE SQL | crash FILE COUNT [BACKUPS AFTER]" << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage();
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
    return usage();
}
