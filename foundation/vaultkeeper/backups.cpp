#include "vaultkeeper/backups.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/console.h"
#include "config/folder_check.h"
#include "formats/formats.h"
#include "replace_file/replace_file.h"
#include "vaultkeeper/settings.h"

namespace vaultkeeper {

namespace {

constexpr std::chrono::seconds kLockWait{30};

std::string stem_of(std::string_view file_name) {
    return std::string(file_name.substr(0, file_name.find('.')));
}

long long seconds_of(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string local_date(TimePoint now) {
    return formats::format_date(formats::local_date_time(seconds_of(now)), "%Y-%m-%d");
}

// Days since 1970-01-01 of a calendar date (proleptic Gregorian).
long long day_number(const formats::DateTime& d) {
    const int y = d.year - (d.month <= 2 ? 1 : 0);
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (d.month + (d.month > 2 ? -3 : 9)) + 2) / 5 + d.day - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Db {
    sqlite3* handle = nullptr;
    std::chrono::steady_clock::time_point waiting_since;  // of the lock being waited for
    ~Db() { sqlite3_close_v2(handle); }
};

// Waits for another connection's lock for up to kLockWait, asking again every 100 microseconds: a
// workstation that saves one block after another leaves its lock free only for a moment between two
// blocks, which SQLite's own waits (growing up to 100 ms) would keep missing.
int wait_for_lock(void* db, int count) {
    auto& waiter = *static_cast<Db*>(db);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) waiter.waiting_since = now;
    if (now - waiter.waiting_since >= kLockWait) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    return 1;
}

std::string db_error(sqlite3* db, int rc) { return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc); }

// Opens `path` with SQLite; empty error text on success.
std::string open_db(Db& db, const fs::path& path, int flags) {
    const int rc = sqlite3_open_v2(path.c_str(), &db.handle, flags, nullptr);
    if (rc != SQLITE_OK) return db_error(db.handle, rc);
    sqlite3_busy_handler(db.handle, wait_for_lock, &db);
    sqlite3_extended_result_codes(db.handle, 1);
    return {};
}

std::atomic<bool> copies_given_up{false};

// Pages copied by one step of a backup: between two steps the copy looks whether it is given up.
constexpr int kPagesPerStep = 1024;

// Copies the database at `source` into the database at `target` (created when missing) with
// SQLite's online backup, so that the copy is a consistent snapshot and writers of either file
// are waited for instead of being copied half-done. Empty text on success, else the error.
std::string sqlite_copy(const fs::path& source, const fs::path& target) {
    Db src, dst;
    if (auto err = open_db(src, source, SQLITE_OPEN_READONLY); !err.empty()) return err;
    if (auto err = open_db(dst, target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); !err.empty()) return err;
    sqlite3_backup* backup = sqlite3_backup_init(dst.handle, "main", src.handle, "main");
    if (!backup) return db_error(dst.handle, SQLITE_ERROR);
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    // The copy is made in steps, all in one read of the source (its transaction held from the first
    // step to the last, so that another connection's commit between two steps does not start the
    // copy over): between two steps it ends when the program gives it up.
    const bool reading = sqlite3_exec(src.handle, "BEGIN; SELECT count(*) FROM sqlite_master;", nullptr,
                                      nullptr, nullptr) == SQLITE_OK;
    if (!reading) sqlite3_exec(src.handle, "ROLLBACK", nullptr, nullptr, nullptr);
    int rc = SQLITE_OK;
    while (true) {
        if (copies_given_up) {
            rc = SQLITE_INTERRUPT;
            break;
        }
        rc = sqlite3_backup_step(backup, kPagesPerStep);
        const int base = rc & 0xff;
        if ((base == SQLITE_BUSY || base == SQLITE_LOCKED) && std::chrono::steady_clock::now() < deadline) {
            sqlite3_sleep(50);
            continue;
        }
        if (rc != SQLITE_OK) break;
    }
    const int finish_rc = sqlite3_backup_finish(backup);
    if (reading) sqlite3_exec(src.handle, "ROLLBACK", nullptr, nullptr, nullptr);
    if (rc != SQLITE_DONE) return sqlite3_errstr(rc);
    if (finish_rc != SQLITE_OK) return db_error(dst.handle, finish_rc);
    // A store with a write-ahead log hands its mark of the log on to the copy, which would then need
    // a log beside it wherever it lies (a backup folder, a stick): the copy is one whole file.
    char* message = nullptr;
    if (sqlite3_exec(dst.handle, "PRAGMA journal_mode=DELETE", nullptr, nullptr, &message) != SQLITE_OK) {
        std::string err = message ? message : db_error(dst.handle, SQLITE_ERROR);
        sqlite3_free(message);
        return err;
    }
    return {};
}

// The log and its index beside a store file.
fs::path log_of(const fs::path& store) { return fs::path(store.string() + "-wal"); }
fs::path log_index_of(const fs::path& store) { return fs::path(store.string() + "-shm"); }

}  // namespace

HealthCheck check_database(const fs::path& path) {
    const auto failed = [](sqlite3* db, int rc) {
        const int base = rc & 0xff;
        const Health health =
            base == SQLITE_CORRUPT || base == SQLITE_NOTADB ? Health::damaged : Health::unknown;
        return HealthCheck{health, db_error(db, rc)};
    };
    Db db;
    int rc = sqlite3_open_v2(path.c_str(), &db.handle, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) return failed(db.handle, rc);
    sqlite3_busy_handler(db.handle, wait_for_lock, &db);
    sqlite3_extended_result_codes(db.handle, 1);
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(db.handle, "PRAGMA quick_check", -1, &stmt, nullptr);
    std::string result;
    if (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        result = text ? text : "";
    }
    const HealthCheck outcome = rc == SQLITE_ROW ? HealthCheck{Health::sound, ""} : failed(db.handle, rc);
    sqlite3_finalize(stmt);
    if (outcome.health != Health::sound) return outcome;
    if (result != "ok") return {Health::damaged, "database check failed: " + result};
    return {Health::sound, ""};
}

namespace {

// A name in the target's folder that no other writer uses and that no listing or pruning takes.
fs::path temporary_beside(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    return target.parent_path() / (target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(counter++));
}

// Writes a consistent copy of `source` to `target` (replacing it) through replace_file, so that
// `target` never holds a partial copy and a replaced file keeps its link, owner, mode and
// attributes.
std::string copy_to_new_file(const fs::path& source, const fs::path& target) {
    replace_file::Options options;
    options.new_mode = 0644;
    options.temporary_name = temporary_beside;
    try {
        replace_file::write_from(
            target,
            [&](const fs::path& temp, int) {
                if (auto err = sqlite_copy(source, temp); !err.empty()) throw std::runtime_error(err);
            },
            options);
    } catch (const std::system_error& e) {
        return e.code().message();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// Writes the database file that `locked` has open, as it lies on disk, to a new file `kept` through
// a temporary file. Only for a connection that holds the file's exclusive lock with nothing written
// yet: no other connection can change the file then, and what is on disk is its last commit. The
// bytes are read through the connection's own file handle, since closing another handle of this
// file would drop the process's locks on it.
std::string copy_locked_file(sqlite3* locked, const fs::path& kept) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(locked, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods)
        return "the store's file cannot be read";
    sqlite3_int64 size = 0;
    if (int rc = file->pMethods->xFileSize(file, &size); rc != SQLITE_OK) return sqlite3_errstr(rc);
    const fs::path temp = temporary_beside(kept);
    const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) return std::strerror(errno);
    std::string err;
    std::vector<char> buffer(1 << 20);
    for (sqlite3_int64 offset = 0; err.empty() && offset < size;) {
        const int chunk = static_cast<int>(std::min<sqlite3_int64>(buffer.size(), size - offset));
        if (int rc = file->pMethods->xRead(file, buffer.data(), chunk, offset); rc != SQLITE_OK) {
            err = sqlite3_errstr(rc);
            break;
        }
        for (int done = 0; done < chunk;) {
            const ssize_t n = ::write(out, buffer.data() + done, chunk - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                err = std::strerror(errno);
                break;
            }
            done += static_cast<int>(n);
        }
        offset += chunk;
    }
    // The copy is the only way back: it is on disk before the store is written over.
    if (err.empty() && ::fsync(out) != 0) err = std::strerror(errno);
    if (::close(out) != 0 && err.empty()) err = std::strerror(errno);
    std::error_code ec;
    if (err.empty()) {
        fs::rename(temp, kept, ec);
        if (ec) err = ec.message();
    }
    if (!err.empty()) fs::remove(temp, ec);
    return err;
}

// Copies the backup at `source` over the live store `target` with SQLite's online backup, and keeps
// the store as it was at that moment in `kept` (when it holds any data), both under one write lock
// of the store: every commit of another connection lands before it (and is in `kept`) or after the
// restore (and is in the restored store), or fails when the lock does not come within its wait.
// `unusable` tells a failure because SQLite cannot use the store's file at all (its header is not a
// database's): no connection can write into it then either.
std::string replace_keeping(const fs::path& source, const fs::path& target, const fs::path& kept,
                            bool& unusable) {
    unusable = false;
    Db src, dst;
    if (auto err = open_db(src, source, SQLITE_OPEN_READONLY); !err.empty()) return err;
    if (auto err = open_db(dst, target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); !err.empty()) return err;
    // A backup of no pages would be written whole by the first step, before anything is kept.
    {
        sqlite3_stmt* stmt = nullptr;
        long long pages = 0;
        if (sqlite3_prepare_v2(src.handle, "PRAGMA page_count", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            pages = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        if (pages <= 0) return "The backup file holds no database";
    }
    sqlite3_backup* backup = sqlite3_backup_init(dst.handle, "main", src.handle, "main");
    if (!backup) return db_error(dst.handle, SQLITE_ERROR);
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    // Steps, waiting for the locks; a step of no pages only takes the store's write lock, which
    // the backup then holds until it is finished.
    auto step = [&](int pages) {
        while (true) {
            const int rc = sqlite3_backup_step(backup, pages);
            const int base = rc & 0xff;
            if ((base == SQLITE_BUSY || base == SQLITE_LOCKED) &&
                std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            return rc;
        }
    };
    int rc = step(0);
    std::string err;
    if (rc != SQLITE_OK) {
        err = sqlite3_errstr(rc);
        unusable = (rc & 0xff) == SQLITE_NOTADB || (rc & 0xff) == SQLITE_CORRUPT;
    } else {
        sqlite3_file* file = nullptr;
        sqlite3_int64 size = 0;
        unsigned char format[2] = {0, 0};  // the file format's write and read versions
        if (sqlite3_file_control(dst.handle, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK && file &&
            file->pMethods && file->pMethods->xFileSize(file, &size) == SQLITE_OK && size >= 100)
            file->pMethods->xRead(file, format, 2, 18);
        // A store without data has nothing to keep. In write-ahead-log mode (format version 2) the
        // file alone is not the store, but readers still see its last commit while the backup holds
        // the write lock: the copy kept is made through SQLite, with the log's commits folded in, as
        // one whole file. A damaged store is copied so too: SQLite copies its pages as they are.
        if (format[0] == 2)
            err = copy_to_new_file(target, kept);
        else if (size > 0)
            err = copy_locked_file(dst.handle, kept);
    }
    if (err.empty()) {
        rc = step(-1);
        if (rc != SQLITE_DONE) err = sqlite3_errstr(rc);
    }
    // Finishing an unfinished backup rolls back what it began: the store stays as it was, and a
    // copy kept of it would only stand in the restore lists as a second one.
    const int finish_rc = sqlite3_backup_finish(backup);
    if (err.empty() && finish_rc != SQLITE_OK) err = db_error(dst.handle, finish_rc);
    if (!err.empty() && rc != SQLITE_DONE) {
        std::error_code ec;
        fs::remove(kept, ec);
    }
    return err;
}

// Matches this system's own backups of the two stores: "Backup_<stem>_<YYYY-MM-DD>.db".
std::optional<formats::DateTime> backup_date(const std::string& file_name) {
    static const std::regex pattern("Backup_(?:" + stem_of(HISTORY_STORE_NAME) + "|" +
                                    stem_of(MAIN_STORE_NAME) + ")_([0-9]{4}-[0-9]{2}-[0-9]{2})\\.db");
    std::smatch match;
    if (!std::regex_match(file_name, match, pattern)) return std::nullopt;
    return formats::parse_date(match[1].str(), "%Y-%m-%d");
}

// The process id in the name of an own backup's temporary copy or its journal
// ("Backup_<stem>_<YYYY-MM-DD>.db.tmp-<pid>-<n>", with "-journal", "-wal" or "-shm" after it: the
// copy holds the store's mark of its log until it is made one whole file), which a copy that was
// killed half-way leaves behind.
std::optional<long> leftover_owner(const std::string& file_name) {
    static const std::regex pattern(
        "Backup_(?:" + stem_of(HISTORY_STORE_NAME) + "|" + stem_of(MAIN_STORE_NAME) +
        ")_[0-9]{4}-[0-9]{2}-[0-9]{2}\\.db\\.tmp-([0-9]{1,9})-[0-9]+(?:-journal|-wal|-shm)?");
    std::smatch match;
    if (!std::regex_match(file_name, match, pattern)) return std::nullopt;
    return std::stol(match[1].str());
}

// The same for a restore's copy of what it replaced
// ("Backup_<stem>_replaced_<YYYY-MM-DD_HH-MM-SS>[_<k>].db.tmp-<pid>-<n>" and its journal or log).
std::optional<long> replaced_leftover_owner(const std::string& file_name) {
    static const std::regex pattern(
        "Backup_(?:" + stem_of(HISTORY_STORE_NAME) + "|" + stem_of(MAIN_STORE_NAME) +
        ")_replaced_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}(?:_[0-9]+)?"
        "\\.db\\.tmp-([0-9]{1,9})-[0-9]+(?:-journal|-wal|-shm)?");
    std::smatch match;
    if (!std::regex_match(file_name, match, pattern)) return std::nullopt;
    return std::stol(match[1].str());
}

// Deletes the own backups dated more than BACKUP_KEEP_DAYS before `today`, and the temporary copies
// that an interrupted backup or restore left (this process's backups' own too: they run under the
// run guard, so none is under way now). Other files, also other ".db" files of a folder the user
// chose, are never touched.
void prune(const fs::path& backup_dir, const formats::DateTime& today) {
    config::remove_killed_leftovers(backup_dir, leftover_owner, true, "Deleted unfinished backup: ");
    config::remove_killed_leftovers(backup_dir, replaced_leftover_owner, false,
                                    "Deleted unfinished backup: ");
    const long long today_number = day_number(today);
    try {
        for (const auto& entry : fs::directory_iterator(backup_dir)) {
            const std::string name = entry.path().filename().string();
            const auto date = backup_date(name);
            if (!date || !entry.is_regular_file()) continue;
            if (today_number - day_number(*date) <= BACKUP_KEEP_DAYS) continue;
            std::error_code ec;
            if (fs::remove(entry.path(), ec) && !ec) {
                console::line("Deleted old backup: ", name);
            } else {
                console::line("Error deleting old backup: ", ec ? ec.message() : "file vanished");
            }
        }
    } catch (const std::exception& e) {
        console::line("Error scanning backup directory: ", e.what());
    }
}

std::string local_minute_text(fs::file_time_type time) {
    const auto sys = std::chrono::file_clock::to_sys(time);
    return formats::format_date(formats::local_date_time(seconds_of(
                                    std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys))),
                                "%Y-%m-%d %H:%M");
}

std::mutex backup_run_guard;

// The lock file beside the backups: the programs that share a backup folder (each workstation of
// a laboratory, started alike in the morning) take their runs in turn through it.
constexpr const char* kBackupLockName = ".backups.lock";

// Holds the backup folder's lock file for one run. A folder where the lock cannot be had (a drive
// that knows no locks) is backed up as before, without it.
class FolderLock {
  public:
    explicit FolderLock(const fs::path& folder) {
        fd_ = ::open((folder / kBackupLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            console::line("Error locking backup directory: ", std::strerror(errno));
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            console::line("Error locking backup directory: ", std::strerror(errno));
            break;
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);  // the lock goes with its file handle
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    int fd_ = -1;
};

}  // namespace

std::string daily_backup_name(std::string_view store_file_name, std::string_view date) {
    return "Backup_" + stem_of(store_file_name) + "_" + std::string(date) + ".db";
}

void give_up_copies() { copies_given_up = true; }

void manage_backups(const fs::path& db_root, const fs::path& backup_dir, TimePoint now) {
    // Runs of this process, and of every program that backs up into this folder, take turns: each
    // looks for today's backup only once the run before it has made it, so it is made once.
    std::lock_guard lock(backup_run_guard);
    fs::create_directories(backup_dir);
    const FolderLock folder_lock(backup_dir);
    const formats::DateTime today = formats::local_date_time(seconds_of(now));
    const std::string date = local_date(now);

    for (const char* store_name : {HISTORY_STORE_NAME, MAIN_STORE_NAME}) {
        const fs::path store = db_root / store_name;
        if (!fs::exists(store)) continue;
        const std::string backup_name = daily_backup_name(store_name, date);
        const fs::path backup = backup_dir / backup_name;
        if (fs::exists(backup)) continue;
        try {
            const auto store_time = fs::last_write_time(store);
            if (auto err = copy_to_new_file(store, backup); !err.empty()) throw std::runtime_error(err);
            // The copy carries the time of the store's last change, which the listing shows.
            std::error_code time_ec;
            fs::last_write_time(backup, store_time, time_ec);
            console::line("Created today's backup in ", backup_dir.string() + ": " + backup_name);
        } catch (const std::exception& e) {
            console::line("Error creating backup for ", std::string(store_name) + ": " + e.what());
        }
    }
    prune(backup_dir, today);
}

void manage_backups() {
    manage_backups(config::DB_ROOT(), get_backup_path(), std::chrono::system_clock::now());
}

std::vector<BackupRecord> get_available_backups(const fs::path& backup_dir, std::string_view prefix) {
    std::vector<BackupRecord> records;
    if (!fs::exists(backup_dir)) return records;
    for (const auto& entry : fs::directory_iterator(backup_dir)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".db") || name.size() < prefix.size() + 3) continue;
        if (!entry.is_regular_file()) continue;
        records.push_back(
            {name + " (" + local_minute_text(entry.last_write_time()) + ")", entry.path().string()});
    }
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.name > b.name; });
    return records;
}

std::vector<BackupRecord> get_available_backups(std::string_view prefix) {
    return get_available_backups(get_backup_path(), prefix);
}

fs::path replaced_copy_path(const fs::path& folder, std::string_view store_file_name, TimePoint now) {
    const std::string stamp =
        formats::format_date(formats::local_date_time(seconds_of(now)), "%Y-%m-%d_%H-%M-%S");
    const std::string head = "Backup_" + stem_of(store_file_name) + "_replaced_" + stamp;
    std::error_code ec;
    fs::path candidate = folder / (head + ".db");
    // Two restores within one second keep both copies.
    for (int n = 2; fs::exists(candidate, ec); ++n)
        candidate = folder / (head + "_" + std::to_string(n) + ".db");
    return candidate;
}

std::pair<bool, std::string> restore_backup(const fs::path& db_root, const std::string& backup_path,
                                            const std::string& target_db_name, TimePoint now) {
    // Only the two stores may be replaced; the name never leads elsewhere.
    if (target_db_name != HISTORY_STORE_NAME && target_db_name != MAIN_STORE_NAME)
        return {false, "Unknown database file: " + target_db_name};
    std::error_code ec;
    if (!fs::is_regular_file(backup_path, ec))
        return {false, "No such file or directory: '" + backup_path + "'"};
    if (const auto check = check_database(backup_path); check.health != Health::sound)
        return {false, check.error};

    const fs::path target = db_root / target_db_name;
    const fs::path kept = replaced_copy_path(fs::path(backup_path).parent_path(), target_db_name, now);
    const bool present = fs::exists(target, ec);
    const HealthCheck target_check = present ? check_database(target) : HealthCheck{Health::sound, ""};
    // A store that cannot be examined now (held by a writer, unreadable) is left alone rather
    // than taken for damaged and replaced underneath its connections.
    if (target_check.health == Health::unknown) return {false, target_check.error};
    // Written through SQLite into the live file, sound or damaged (SQLite copies pages as they are,
    // whatever an index page holds): the store is held under its write lock from the copy kept to
    // the restored content, so no connection of any process or server writes meanwhile, a save
    // told stored before is in the copy kept, and one that waited lands in the restored store.
    // Connections open on the file stay on it and read the restored pages; none is left on a file
    // that no longer bears the name.
    bool unusable = false;
    std::string err = replace_keeping(backup_path, target, kept, unusable);
    if (err.empty()) return {true, ""};
    if (target_check.health == Health::sound || !unusable) return {false, err};
    // A store whose header SQLite cannot read: no connection can read or write it, so nothing can
    // be stored into it meanwhile. Its bytes are kept as they are, with its log beside the copy (the
    // log may be another file's: folding it in would overwrite what the file held), and the file is
    // replaced.
    fs::copy_file(target, kept, fs::copy_options::overwrite_existing, ec);
    if (ec) return {false, ec.message()};
    if (fs::exists(log_of(target), ec)) {
        fs::copy_file(log_of(target), log_of(kept), fs::copy_options::overwrite_existing, ec);
        if (ec) return {false, ec.message()};
    }
    // The old log would be read as the new file's: it goes before the new file takes the name (a
    // copy of it is kept beside the kept store).
    for (const fs::path& old : {log_of(target), log_index_of(target)}) {
        fs::remove(old, ec);
        if (ec) return {false, ec.message()};
    }
    if (auto copy_err = copy_to_new_file(backup_path, target); !copy_err.empty()) return {false, copy_err};
    return {true, ""};
}

std::pair<bool, std::string> restore_backup(const std::string& backup_path,
                                            const std::string& target_db_name) {
    return restore_backup(config::DB_ROOT(), backup_path, target_db_name, std::chrono::system_clock::now());
}

}  // namespace vaultkeeper
