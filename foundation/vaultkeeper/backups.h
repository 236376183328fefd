// vaultkeeper backups: the daily copies of the two data files in the backup folder, their
// listing and the restore of a chosen copy over its data file.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vaultkeeper {

namespace fs = std::filesystem;

using TimePoint = std::chrono::system_clock::time_point;

// The data files in the order they are backed up: the history store, then the main store.
inline constexpr const char* HISTORY_STORE_NAME = "Invoices_history.db";
inline constexpr const char* MAIN_STORE_NAME = "Virure_zaz.db";

// Backups older than this many days (by the date in their name) are deleted.
inline constexpr int BACKUP_KEEP_DAYS = 30;

// One entry of the listing: "name" is the file name followed by its modification time in local
// time, e.g. "Backup_Virure_zaz_2025-03-14.db (2025-03-12 17:40)"; "path" the full path.
struct BackupRecord {
    std::string name;
    std::string path;
};

// The daily backup file name of a store on a local date ("%Y-%m-%d"):
// "Backup_" + stem (file name up to its first ".") + "_" + date + ".db".
std::string daily_backup_name(std::string_view store_file_name, std::string_view date);

// Makes today's backup of each store of `db_root` that has none yet in `backup_dir`, then deletes
// this system's backups of those stores whose date is more than BACKUP_KEEP_DAYS before today.
// `now` gives the local date. Runs take turns through the lock file ".backups.lock" in
// `backup_dir`, also those of other programs, so that each day's backup is made once; a run waits
// for the one before it. A failed copy or deletion is printed and the run goes on; failing to
// create the backup folder or to examine a store throws std::filesystem::filesystem_error.
void manage_backups(const fs::path& db_root, const fs::path& backup_dir, TimePoint now);

// The same with the configured folders (the database folder and the chosen backup folder) and
// the system clock.
void manage_backups();

// Gives up the backups' copies under way and those still to come, for an end of the program that
// does not wait for them: each ends at its next step with nothing made (its temporary file is
// removed by a later start), and its read of the store no longer holds the store's log back.
void give_up_copies();

// The backups in `backup_dir` whose names start with `prefix` and end in ".db", sorted by name,
// newest date first. Empty when the folder does not exist. Errors reading the folder throw.
std::vector<BackupRecord> get_available_backups(const fs::path& backup_dir, std::string_view prefix);
std::vector<BackupRecord> get_available_backups(std::string_view prefix);

// What a look at a database file found: sound, damaged (not a database, or a failed integrity
// check), or not examinable now (missing, locked by a writer, unreadable), which says nothing of
// its state.
enum class Health { sound, damaged, unknown };

struct HealthCheck {
    Health health;
    std::string error;  // empty when sound
};

// Opens the file at `path` read-only and runs SQLite's quick check on it. Never creates or changes
// the file.
HealthCheck check_database(const fs::path& path);

// Where a restore at `now` keeps the store it replaces: in `folder` (the backup's own folder, so
// the restore lists offer it), "Backup_<stem>_replaced_<YYYY-MM-DD_HH-MM-SS>.db" in local time,
// with "_2", "_3", ... added when that name is taken. The daily pruning never removes these.
fs::path replaced_copy_path(const fs::path& folder, std::string_view store_file_name, TimePoint now);

// Copies the backup at `backup_path` over the store `target_db_name` ("Invoices_history.db" or
// "Virure_zaz.db") in `db_root`, through SQLite so that open connections see the restored data; a
// damaged store too (SQLite copies pages as they are). The replaced content is kept first under its
// own name beside the backup (replaced_copy_path), one whole file without a log, so that every
// restore can be undone. The copy kept and the restore are made under one write lock of the store
// (waited for up to 30 s), held from the copy to the restored content: a save of another
// connection, process or server session lands before it and is in the copy kept, or waits and lands
// after the restore in the restored store, or fails. Only a store whose header SQLite cannot read
// (which nothing can write into) has its file replaced instead. A backup file that holds no
// database page is refused. Returns (true, "") or (false, the error's text); on failure the store
// is unchanged.
std::pair<bool, std::string> restore_backup(const fs::path& db_root, const std::string& backup_path,
                                            const std::string& target_db_name, TimePoint now);
std::pair<bool, std::string> restore_backup(const std::string& backup_path,
                                            const std::string& target_db_name);

}  // namespace vaultkeeper
