// The stores' write-ahead logs folded into their files whenever the program is not writing, a
// leftover log of another file set aside, and what killed writes left beside a store swept away.
#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <locale>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/console.h"
#include "config/folder_check.h"
#include "database/connection_internal.h"
#include "database/database.h"
#include "database/store_file.h"

namespace database {

namespace {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

std::atomic<long long> idle_ms{2000};

struct LogState {
    bool exists = false;
    off_t size = 0;
    struct timespec mtime {};
};

LogState log_state(const std::string& store) {
    struct stat st {};
    if (::stat((store + "-wal").c_str(), &st) != 0) return {};
    return {true, st.st_size, st.st_mtim};
}

// How long ago the log was last written (its modification time against the clock of now).
std::chrono::milliseconds since_written(const LogState& log) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long ms = (static_cast<long long>(now.tv_sec) - log.mtime.tv_sec) * 1000 +
                         (now.tv_nsec - log.mtime.tv_nsec) / 1000000;
    return std::chrono::milliseconds(ms);
}

// Whether any process (this one too) has the store's log open: each connection of SQLite holds a
// read lock on the log index's "dead man switch" byte (offset 128 of the -shm file) while it has the
// log open. Read from the kernel's list of locks: opening and closing a file of the store here would
// drop the locks this process's connections hold on it. True when it cannot be told.
bool log_open_anywhere(const std::string& store) {
    struct stat shm {};
    if (::stat((store + "-shm").c_str(), &shm) != 0) return false;
    std::ifstream locks("/proc/locks");
    if (!locks) return true;
    for (std::string line; std::getline(locks, line);) {
        std::istringstream in(line);
        std::string number, kind, advisory, mode, pid, file, from, to;
        in >> number >> kind;
        if (kind == "->") in >> kind;  // a waiting lock
        in >> advisory >> mode >> pid >> file >> from >> to;
        unsigned major_id = 0, minor_id = 0;
        unsigned long long inode = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%llu", &major_id, &minor_id, &inode) != 3) continue;
        if (inode != shm.st_ino || major_id != major(shm.st_dev) || minor_id != minor(shm.st_dev)) continue;
        const unsigned long long first = std::strtoull(from.c_str(), nullptr, 10);
        const unsigned long long last = to == "EOF" ? ~0ull : std::strtoull(to.c_str(), nullptr, 10);
        if (first <= 128 && 128 <= last) return true;
    }
    return false;
}

// The two bytes of the file header that say which journal the file keeps (offsets 18 and 19):
// 1 and 1 a rollback journal, 2 and 2 the write-ahead log. Read through the connection's own file
// handle, without a transaction and without opening the log. False when they cannot be read.
bool header_versions(sqlite3* db, unsigned char& write, unsigned char& read) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods)
        return false;
    unsigned char header[20];
    if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK) return false;
    if (std::memcmp(header, "SQLite format 3", 16) != 0) return false;
    write = header[18];
    read = header[19];
    return true;
}

std::string stamp_now() {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

std::mutex set_aside_mutex;

// ---- what a log belongs to -------------------------------------------------------------------
//
// A log holds pages of the file it was begun on, in the state that file had then; replayed over
// another file (a copy put at the name after a crash) it makes a file that is neither. So when a
// connection of this program sees a log begun (its header's salts, new at every start of a log), it
// writes beside it what the file was then: "<name>-wal-of" holds the salts, the file's device and
// inode and its header's change counter. The file may since have taken some of the log's pages (a
// checkpoint that could not finish): its counter is then one of the counters of the log's copies of
// the first page. A log whose record names another file or another state is not this file's. A log
// no record speaks of (another program's, or one begun before this one ran) is judged as before.

struct LogHeader {
    unsigned char salts[8] = {};
    std::uint32_t page_size = 0;
};

std::uint32_t big_endian(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// The log's header, read by a handle of its own (SQLite holds no lock on the log file itself: closing
// a handle of it drops none of the process's locks). nullopt when there is none to read.
std::optional<LogHeader> log_header(const std::string& wal) {
    const int fd = ::open(wal.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    unsigned char bytes[32];
    const bool read = ::pread(fd, bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes);
    ::close(fd);
    if (!read || (big_endian(bytes) & 0xFFFFFFFEu) != 0x377F0682u) return std::nullopt;
    LogHeader h;
    std::memcpy(h.salts, bytes + 16, sizeof h.salts);
    h.page_size = big_endian(bytes + 8);
    if (h.page_size == 1) h.page_size = 65536;
    return h;
}

// The store's header change counter, read through the connection's own file handle.
std::optional<std::uint32_t> file_counter(sqlite3* db) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods)
        return std::nullopt;
    unsigned char bytes[4];
    if (file->pMethods->xRead(file, bytes, sizeof bytes, 24) != SQLITE_OK) return std::nullopt;
    return big_endian(bytes);
}

struct LogOwner {
    std::string salts;  // hex
    unsigned long long device = 0;
    unsigned long long inode = 0;
    std::uint32_t counter = 0;
};

std::string hex(const unsigned char* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string owner_file(const std::string& store) { return store + "-wal-of"; }

std::optional<LogOwner> read_owner(const std::string& store) {
    std::ifstream in(owner_file(store));
    in.imbue(std::locale::classic());
    std::string word;
    LogOwner o;
    if (!(in >> word) || word != "quorvel-log-of" || !(in >> o.salts >> o.device >> o.inode >> o.counter) ||
        o.salts.size() != 16)
        return std::nullopt;
    return o;
}

std::mutex owners_mutex;
// The salts of the logs this process has recorded, by store path.
std::map<std::string, std::string>& recorded_salts() {
    static auto* salts = new std::map<std::string, std::string>();
    return *salts;
}

// Writes the record of the store's log when the log has been begun anew since the last record.
void record_log_owner(sqlite3* db, const char* schema) {
    const char* name = sqlite3_db_filename(db, schema);
    if (!name || !*name) return;
    const std::string store = name;
    const std::optional<LogHeader> header = log_header(store + "-wal");
    if (!header) return;
    const std::string salts = hex(header->salts, sizeof header->salts);
    std::lock_guard lock(owners_mutex);
    std::string& last = recorded_salts()[store];
    if (last == salts) return;
    struct stat st {};
    const std::optional<std::uint32_t> counter = file_counter(db);
    if (::stat(store.c_str(), &st) != 0 || !counter) return;
    const std::optional<LogOwner> old = read_owner(store);
    if (!old || old->salts != salts) {
        // A half-written record is read as none: the log is then judged as one without a record.
        std::ofstream out(owner_file(store), std::ios::trunc);
        out << "quorvel-log-of " + salts + ' ' + std::to_string(static_cast<unsigned long long>(st.st_dev)) +
                   ' ' + std::to_string(static_cast<unsigned long long>(st.st_ino)) + ' ' +
                   std::to_string(*counter) + '\n';
        if (!out.flush()) return;
    }
    last = salts;
}

// Whether the log beside the connection's file was recorded as begun on another file, or on a state
// of it the file cannot have come to from the log (a copy put back in its place).
bool log_of_another_file(sqlite3* db, const std::string& store) {
    const std::optional<LogOwner> owner = read_owner(store);
    const std::string wal = store + "-wal";
    const std::optional<LogHeader> header = log_header(wal);
    if (!owner || !header || owner->salts != hex(header->salts, sizeof header->salts)) return false;
    struct stat st {};
    if (::stat(store.c_str(), &st) != 0) return false;
    if (static_cast<unsigned long long>(st.st_dev) != owner->device ||
        static_cast<unsigned long long>(st.st_ino) != owner->inode)
        return true;
    const std::optional<std::uint32_t> counter = file_counter(db);
    if (!counter) return false;
    if (*counter == owner->counter) return false;
    // The log's copies of the first page, of this log (its salts): a checkpoint may have put any of
    // them into the file.
    const int fd = ::open(wal.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const off_t frame = 24 + static_cast<off_t>(header->page_size);
    bool reachable = false;
    unsigned char head[24];
    for (off_t at = 32; !reachable && ::pread(fd, head, sizeof head, at) == static_cast<ssize_t>(sizeof head);
         at += frame) {
        if (std::memcmp(head + 8, header->salts, sizeof header->salts) != 0 || big_endian(head) != 1)
            continue;
        unsigned char bytes[4];
        if (::pread(fd, bytes, sizeof bytes, at + 24 + 24) != static_cast<ssize_t>(sizeof bytes)) break;
        reachable = big_endian(bytes) == *counter;
    }
    ::close(fd);
    return !reachable;
}

// The record of a log begun anew, then SQLite's own automatic checkpoint (a log of 1000 pages), which
// a connection's log hook replaces.
int on_commit_to_log(void*, sqlite3* db, const char* schema, int frames) {
    record_log_owner(db, schema);
    if (frames >= 1000) sqlite3_wal_checkpoint(db, schema);
    return SQLITE_OK;
}

// ---- the folding thread ----------------------------------------------------------------------

class LogFolder {
  public:
    LogFolder() {
        instance() = this;
        // A child made by fork has none of the parent's threads: its locks are taken around the
        // fork so that none is left held, and the child starts a thread of its own when it watches.
        ::pthread_atfork([] { instance()->before_fork(); }, [] { instance()->after_fork(false); },
                         [] { instance()->after_fork(true); });
    }

    static LogFolder*& instance() {
        static LogFolder* the_folder = nullptr;
        return the_folder;
    }

    void watch(const std::string& path) {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        const bool added = watched_.emplace(path, Watched{}).second;
        if (!running_) {
            running_ = true;
            std::thread([this] { run(); }).detach();
        }
        if (added) wake_.notify_all();
    }

    std::vector<std::string> paths() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [path, w] : watched_) out.push_back(path);
        return out;
    }

    // Ends the thread, waiting for the look under way.
    void stop() {
        std::unique_lock lock(mutex_);
        stopped_ = true;
        wake_.notify_all();
        wake_.wait(lock, [this] { return !running_; });
    }

  private:
    struct Watched {
        bool swept = false;
        Clock::time_point next_try{};
    };

    void before_fork() {
        mutex_.lock();
        set_aside_mutex.lock();
    }
    void after_fork(bool child) {
        set_aside_mutex.unlock();
        if (child) running_ = false;
        mutex_.unlock();
    }

    void run() {
        std::unique_lock lock(mutex_);
        while (!stopped_) {
            wake_.wait_for(lock, std::chrono::milliseconds(250));
            if (stopped_) break;
            std::vector<std::pair<std::string, Watched>> now(watched_.begin(), watched_.end());
            lock.unlock();
            for (auto& [path, w] : now) look_at(path, w);
            lock.lock();
            for (auto& [path, w] : now)
                if (auto it = watched_.find(path); it != watched_.end()) it->second = w;
        }
        running_ = false;
        wake_.notify_all();
    }

    static void look_at(const std::string& path, Watched& w) {
        if (!w.swept) {
            w.swept = true;
            remove_leftovers_beside(path);
        }
        const LogState log = log_state(path);
        if (!log.exists || log.size == 0) return;
        const auto idle = std::chrono::milliseconds(idle_ms.load());
        if (since_written(log) < idle || Clock::now() < w.next_try) return;
        // Never waits: a reader or a writer that holds the log back has it tried again soon.
        if (!fold_log(path, std::chrono::milliseconds(0)))
            w.next_try = Clock::now() + std::chrono::seconds(1);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, Watched> watched_;
    bool stopped_ = false;
    bool running_ = false;
};

LogFolder& folder() {
    static auto* f = new LogFolder();
    return *f;
}

}  // namespace

void set_log_idle_time(std::chrono::milliseconds idle) { idle_ms = idle.count(); }

namespace {

std::mutex& set_aside_told_mutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::vector<std::string>& set_aside_logs_list() {
    static auto* logs = new std::vector<std::string>();
    return *logs;
}

}  // namespace

bool set_aside_foreign_log(sqlite3* db) {
    const char* name = sqlite3_db_filename(db, "main");
    const std::string path = name ? name : "";
    if (path.empty()) return false;
    std::lock_guard lock(set_aside_mutex);
    const std::string wal = path + "-wal";
    struct stat before {};
    // A log of a header alone (32 bytes) or none holds nothing to replay.
    if (::stat(wal.c_str(), &before) != 0 || before.st_size <= 32) return false;
    unsigned char write = 0, read = 0;
    if (!header_versions(db, write, read)) return false;
    // A file that keeps the log says so in its header before its first log is made, and keeps it
    // until its last log is folded and gone: a file that says it keeps the rollback journal (a
    // backup, a copy made for an import) has been put at the name since that log was written. One
    // that keeps the log may have been put there too: the log's record tells.
    if (log_open_anywhere(path)) return false;
    if ((write != 1 || read != 1) && !log_of_another_file(db, path)) return false;
    const std::string kept = wal + ".set-aside-" + stamp_now() + "-" + std::to_string(::getpid());
    if (::rename(wal.c_str(), kept.c_str()) != 0) return false;
    struct stat moved {};
    if (::stat(kept.c_str(), &moved) != 0 || moved.st_ino != before.st_ino || moved.st_dev != before.st_dev) {
        // Another log took the name in between: it is put back as it was.
        ::rename(kept.c_str(), wal.c_str());
        return false;
    }
    console::line("Set aside a log that does not belong to the file now at its name: ", kept);
    {
        std::lock_guard told(set_aside_told_mutex());
        set_aside_logs_list().push_back(kept);
    }
    return true;
}

namespace detail {

void record_log_owners(sqlite3* db) { sqlite3_wal_hook(db, on_commit_to_log, nullptr); }

}  // namespace detail

std::vector<std::string> logs_set_aside() {
    std::lock_guard told(set_aside_told_mutex());
    return set_aside_logs_list();
}

void watch_log(const std::string& path) {
    if (path.empty()) return;
    folder().watch(path);
}

bool fold_log(const std::string& path, std::chrono::milliseconds wait) {
    if (store_refusal(path)) return true;
    LogState log = log_state(path);
    if (!log.exists || log.size == 0) return true;
    sqlite3* db = nullptr;
    // Never makes a file: a store that has gone is not made anew here.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return false;
    }
    if (set_aside_foreign_log(db)) {
        sqlite3_close_v2(db);
        return true;
    }
    sqlite3_busy_timeout(db, static_cast<int>(wait.count()));
    // A read opens the log; the checkpoint then copies every commit into the file and empties it.
    bool folded = sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (folded) {
        int frames = 0, copied = 0;
        folded =
            sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, &frames, &copied) == SQLITE_OK;
    }
    sqlite3_close_v2(db);
    return folded;
}

bool fold_logs(std::chrono::milliseconds wait) {
    bool all = true;
    for (const std::string& path : folder().paths()) all = fold_log(path, wait) && all;
    return all;
}

void stop_log_folding() { folder().stop(); }

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The pid in the name of what a killed write left beside the store named `store_name`: its replaced
// copy "<store>.tmp-<pid>-<n>" with its journal or log ("-journal", "-wal", "-shm"), or a start's
// write probe ".quorvel_write_probe_<pid>"; 0 for any other name.
long leftover_pid(std::string_view file, const std::string& store_name) {
    constexpr std::string_view probe = ".quorvel_write_probe_";
    std::string_view pid;
    if (file.starts_with(probe)) {
        pid = file.substr(probe.size());
    } else {
        const std::string head = store_name + ".tmp-";
        if (!file.starts_with(head)) return 0;
        file.remove_prefix(head.size());
        for (std::string_view suffix : {"-journal", "-wal", "-shm"})
            if (file.ends_with(suffix)) {
                file.remove_suffix(suffix.size());
                break;
            }
        const std::size_t dash = file.find('-');
        if (dash == std::string_view::npos || !all_digits(file.substr(dash + 1))) return 0;
        pid = file.substr(0, dash);
    }
    if (!all_digits(pid) || pid.size() > 9) return 0;
    return std::stol(std::string(pid));
}

}  // namespace

void remove_leftovers_beside(const std::string& path) {
    const fs::path store(path);
    const fs::path dir = store.parent_path().empty() ? fs::path(".") : store.parent_path();
    const std::string name = store.filename().string();
    config::remove_killed_leftovers(
        dir,
        [&](const std::string& file) -> std::optional<long> {
            const long pid = leftover_pid(file, name);
            return pid > 0 ? std::optional<long>(pid) : std::nullopt;
        },
        false, "Deleted what an interrupted write left: ");
}

}  // namespace database
