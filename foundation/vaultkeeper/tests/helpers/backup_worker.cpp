// backup_worker STORE BACKUP_DIR NOW BACKUP: another program's end during the day's backups, started
// afresh by the backup tests. Runs the backups of STORE's folder into BACKUP_DIR (NOW: seconds since
// the epoch) on a thread and gives the copies up (vaultkeeper::give_up_copies) once the temporary
// copy of the day's backup BACKUP (its file name) stands in BACKUP_DIR, then saves a row into the
// table t of STORE and folds its log. Exits 0 when all went as the end must have it, 4 when the copy
// never began, 5 when the day's backup was made all the same, 6 when the log could not be folded.
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

#include "vaultkeeper/backups.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: backup_worker STORE BACKUP_DIR NOW BACKUP" << std::endl;
        return 2;
    }
    const fs::path store = argv[1];
    const fs::path backup_dir = argv[2];
    const auto now = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(std::atoll(argv[3])));
    const std::string backup_name = argv[4];
    const std::string temporary = backup_name + ".tmp-";
    std::thread backup([&] { vaultkeeper::manage_backups(store.parent_path(), backup_dir, now); });
    // The copy is under way once its temporary file stands in the folder.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool under_way = false;
    while (!under_way && std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        for (fs::directory_iterator it(backup_dir, ec), end; !ec && it != end; it.increment(ec))
            under_way = under_way || it->path().filename().string().starts_with(temporary);
        if (!under_way) std::this_thread::yield();
    }
    vaultkeeper::give_up_copies();
    backup.join();
    if (!under_way) return 4;
    if (fs::exists(backup_dir / backup_name)) return 5;
    sqlite3* writer = nullptr;
    sqlite3_open(store.c_str(), &writer);
    sqlite3_busy_timeout(writer, 30000);
    char* err = nullptr;
    if (sqlite3_exec(writer, "INSERT INTO t VALUES ('after the end')", nullptr, nullptr, &err) != SQLITE_OK)
        std::cerr << "the save after the end failed: " << (err ? err : "") << std::endl;
    sqlite3_free(err);
    sqlite3_close(writer);
    sqlite3* db = nullptr;
    sqlite3_open(store.c_str(), &db);
    const int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_close(db);
    return rc == SQLITE_OK ? 0 : 6;
}
