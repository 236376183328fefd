// The local connection: one SQLite connection on a data file, with cursors that behave the way the
// program's data code expects (implicit transaction before data changes, rowcount, lastrowid).
//
// A thread keeps the connections of its last blocks open for its next ones: opening a file and
// reading its schema again is much of a short read's cost, and a kept connection's page cache stays
// valid while no one writes. A kept connection is used again only while it is sound to do so:
//   - its path still names the file it has open, in the state the connection's last block left it
//     (device, inode, size, modification time to the nanosecond and the header's change counter): a
//     file replaced by a rename (a restore of a damaged store, another program) or copied over in
//     place is opened anew, as is one another process changed (SQLite alone would trust its cached
//     pages over a copy whose header happens to carry the same change counter). Such a connection is
//     closed without folding its log into the file now at the name, and so is every other kept
//     connection of that file, whichever thread kept it;
//   - it is this process's (a child made by fork never uses its parent's connections);
//   - it holds no transaction and no statement: every block ends with its transaction rolled back
//     or committed, so an idle kept connection holds no lock of the file.
// What another connection or process commits in between is seen as with a new connection: SQLite
// reads the file's change counter at the start of every transaction and drops its cached pages (and
// its schema) when the file has changed.
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "database/connection_internal.h"
#include "database/store_file.h"

namespace database {

namespace {

// The connection's handle, shared with its cursors so that they see the close.
struct Handle {
    sqlite3* db = nullptr;
};

sqlite3* live(const std::shared_ptr<Handle>& h) {
    if (!h->db) throw DatabaseError("Cannot operate on a closed database.");
    return h->db;
}

void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string message = err ? err : sqlite3_errmsg(db);
        sqlite3_free(err);
        throw DatabaseError(message);
    }
}

// Before INSERT, UPDATE, DELETE, REPLACE or SAVEPOINT a transaction is begun when none is open, so
// that the block's data changes commit or roll back together. It takes the write lock at once: two
// writers (other processes, the server's sessions) then wait for each other through the busy
// time-out, where a read lock that later needs upgrading would fail at once.
void begin_if_needed(sqlite3* db, std::string_view sql) {
    if (sqlite3_get_autocommit(db) && opens_write_work(sql)) exec(db, "BEGIN IMMEDIATE");
}

// The connections blocks are using now. An end of the program that gives up the work still under way
// interrupts them (their transactions roll back, as a killed process's would) and lets no block
// begin after it: no read is left holding the log back from being folded into the file.
class BlocksUnderWay {
  public:
    void add(sqlite3* db) {
        std::lock_guard lock(mutex_);
        open_.push_back(db);
    }
    void remove(sqlite3* db) {
        std::lock_guard lock(mutex_);
        std::erase(open_, db);
    }
    void end_all() {
        std::lock_guard lock(mutex_);
        ending = true;
        for (sqlite3* db : open_) sqlite3_interrupt(db);
    }
    std::atomic<bool> ending{false};

  private:
    std::mutex mutex_;
    std::vector<sqlite3*> open_;
};

BlocksUnderWay& blocks_under_way() {
    static auto* blocks = new BlocksUnderWay();
    return *blocks;
}

void refuse_if_ending() {
    if (blocks_under_way().ending.load(std::memory_order_relaxed))
        throw DatabaseError("interrupted: the program is ending");
}

class LocalCursor : public detail::BufferedCursor {
  public:
    LocalCursor(std::shared_ptr<Handle> handle, bool named) : handle_(std::move(handle)), named_(named) {}

    void execute(std::string_view sql, const Params& params) override {
        std::vector<Row> rows;
        execute_each(sql, params, [&](Row&& row) { rows.push_back(std::move(row)); });
        rows_ = std::move(rows);
    }

    // The rows of the last statement stay until this one has run.
    void execute_each(std::string_view sql, const Params& params,
                      const std::function<void(Row&&)>& sink) override {
        sqlite3* db = live(handle_);
        refuse_if_ending();
        begin_if_needed(db, sql);
        PreparedStatement statement(db, sql);
        std::shared_ptr<const std::vector<std::string>> columns;
        if (named_) {
            std::vector<std::string> names;
            for (int i = 0, n = statement.column_count(); i < n; ++i)
                names.push_back(statement.column_name(i));
            columns = std::make_shared<const std::vector<std::string>>(std::move(names));
        }
        StatementResult r = statement.run(params, 0, [&](std::vector<Value>&& values) {
            sink(Row(columns, std::move(values), named_ ? Row::Naming::local : Row::Naming::none));
        });
        rows_.clear();
        index_ = 0;
        if (r.columns.empty()) {
            description_.reset();
        } else {
            description_ = std::move(r.columns);
        }
        rowcount_ = r.changes_rows ? r.changes : -1;
        if (r.inserts_row) lastrowid_ = r.last_insert_rowid;
    }

    void executemany(std::string_view sql, const std::vector<Params>& rows) override {
        sqlite3* db = live(handle_);
        rows_.clear();
        index_ = 0;
        description_.reset();
        const bool changes = is_data_change(sql);
        refuse_if_ending();
        rowcount_ = -1;
        long long total = 0;
        // Prepared once for the whole batch; an empty batch prepares nothing.
        std::optional<PreparedStatement> statement;
        for (const Params& p : rows) {
            begin_if_needed(db, sql);
            if (!statement) statement.emplace(db, sql);
            StatementResult r = statement->run(p);
            if (changes) total += r.changes;
        }
        // Summed over the rows; an empty batch of data changes changed 0 rows.
        rowcount_ = changes ? total : -1;
    }

  private:
    std::shared_ptr<Handle> handle_;
    bool named_;
};

// Which file a path names now, and in which state: its device, inode, size and modification time to
// the nanosecond, and the change counter in its header. A copy put over the file in place keeps the
// inode; what it rarely keeps all at once is the size, the time and the counter.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    time_t mtime_sec = 0;
    long mtime_nsec = 0;
    std::uint32_t counter = 0;
    bool operator==(const FileIdentity&) const = default;
    bool same_file(const FileIdentity& o) const { return device == o.device && inode == o.inode; }
};

// The header's change counter read through the connection's own file handle (one opened and closed
// here would drop the locks the process's connections hold on the file); nullopt when it cannot be.
std::optional<std::uint32_t> header_counter(sqlite3* db) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods)
        return std::nullopt;
    unsigned char bytes[4] = {};
    const int rc = file->pMethods->xRead(file, bytes, sizeof bytes, 24);
    if (rc == SQLITE_IOERR_SHORT_READ) return 0;  // no header yet
    if (rc != SQLITE_OK) return std::nullopt;
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// The identity of the file at `path` as connection `db` sees it; nullopt when the path names no file,
// or another file than the one `db` has open.
std::optional<FileIdentity> identity_of(const std::string& path, sqlite3* db) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    sqlite3_file* file = nullptr;
    // SQLite's own look at whether its file is still the one at its name (renamed over, removed).
    int moved = 0;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved)
        return std::nullopt;
    const std::optional<std::uint32_t> counter = header_counter(db);
    if (!counter) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, *counter};
}

// SQLite's count of changes of the main file, made by this connection or seen from others; nullopt
// when it cannot be told.
std::optional<unsigned> data_version(sqlite3* db) {
    unsigned version = 0;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK)
        return std::nullopt;
    return version;
}

// Closes a connection whose file may no longer be the one at its name without folding its log into
// that file: the log holds the pages of the file the connection had, and folded into a copy put in
// its place it would undo the copy. The log stays where it is, for the next start to judge.
void close_without_folding(sqlite3* db) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close_v2(db);
}

// The connections the process keeps between blocks, each for the thread that used it last, by path.
// One list for the whole process: a file found replaced by one thread has every kept connection of it
// closed at once, so that no connection of the file before keeps its log open beside the new file
// (the log of the file at a name is shared by every connection on that name).
class KeptConnections;
KeptConnections& kept_connections();

class KeptConnections {
  public:
    KeptConnections() {
        // A child made by fork finds the list's lock as it was: none of the parent's threads holds it.
        ::pthread_atfork([] { kept_connections().mutex_.lock(); }, [] { kept_connections().mutex_.unlock(); },
                         [] { kept_connections().mutex_.unlock(); });
    }

    // The kept connection of this thread on `path` when it may serve another block (it leaves the
    // list), else null. Kept connections of any thread whose file is no longer the one at the name
    // are closed first.
    sqlite3* take(const std::string& path, FileIdentity& identity) {
        std::vector<sqlite3*> replaced;
        sqlite3* found = nullptr;
        {
            std::lock_guard lock(mutex_);
            close_replaced_locked(path, replaced);
            for (auto it = kept_.begin(); it != kept_.end(); ++it) {
                if (it->path != path || it->thread != std::this_thread::get_id() || it->owner != ::getpid())
                    continue;
                found = it->db;
                identity = it->identity;
                kept_.erase(it);
                break;
            }
        }
        for (sqlite3* db : replaced) close_without_folding(db);
        return found;
    }

    // Closes the kept connections (of every thread) whose file is no longer the one at `path`.
    void close_replaced(const std::string& path) {
        std::vector<sqlite3*> replaced;
        {
            std::lock_guard lock(mutex_);
            close_replaced_locked(path, replaced);
        }
        for (sqlite3* db : replaced) close_without_folding(db);
    }

    // Closes the calling thread's kept connections.
    void close_own() {
        std::vector<Kept> own;
        {
            std::lock_guard lock(mutex_);
            const auto mine = [](const Kept& k) { return k.thread == std::this_thread::get_id(); };
            std::copy_if(kept_.begin(), kept_.end(), std::back_inserter(own), mine);
            std::erase_if(kept_, mine);
        }
        for (Kept& k : own) close(k);
    }

    void give_back(std::string path, sqlite3* db, FileIdentity identity) {
        thread_local ThreadEnd at_thread_end;  // closes the thread's connections when it ends
        std::optional<Kept> oldest;
        {
            std::lock_guard lock(mutex_);
            std::size_t own = 0;
            for (const Kept& k : kept_) own += k.thread == std::this_thread::get_id() ? 1 : 0;
            if (own >= kMostKept) {
                const auto it = std::find_if(kept_.begin(), kept_.end(), [](const Kept& k) {
                    return k.thread == std::this_thread::get_id();
                });
                oldest = std::move(*it);
                kept_.erase(it);
            }
            kept_.push_back({std::move(path), db, identity, ::getpid(), std::this_thread::get_id()});
        }
        if (oldest) close(*oldest);
    }

  private:
    struct Kept {
        std::string path;
        sqlite3* db = nullptr;
        FileIdentity identity;
        pid_t owner = 0;
        std::thread::id thread;
    };
    struct ThreadEnd {
        ~ThreadEnd();
    };

    // Whether the kept connection still has the file at its name, as its last block left it, and
    // may run another block.
    static bool current(const Kept& k) {
        const std::optional<FileIdentity> now = identity_of(k.path, k.db);
        return now && *now == k.identity && sqlite3_get_autocommit(k.db) && !sqlite3_next_stmt(k.db, nullptr);
    }

    // A child process must not touch its parent's connections, not even to close them.
    static void close(const Kept& k) {
        if (k.owner != ::getpid()) return;
        if (current(k))
            sqlite3_close_v2(k.db);
        else
            close_without_folding(k.db);
    }

    void close_replaced_locked(const std::string& path, std::vector<sqlite3*>& replaced) {
        std::erase_if(kept_, [&](const Kept& k) {
            if (k.path != path || k.owner != ::getpid() || current(k)) return false;
            replaced.push_back(k.db);
            return true;
        });
    }

    // The two data files of each thread; a third path (another folder) replaces the one used longest
    // ago.
    static constexpr std::size_t kMostKept = 2;
    std::mutex mutex_;
    std::vector<Kept> kept_;
};

KeptConnections& kept_connections() {
    // Never destroyed: threads that end after the process's static objects still close theirs.
    static auto* kept = new KeptConnections();
    return *kept;
}

KeptConnections::ThreadEnd::~ThreadEnd() { kept_connections().close_own(); }

class LocalConnection : public Connection {
  public:
    // `keep`: the file's identity when the connection may be kept for the thread's next block on
    // `path`; nullopt to close it at the end.
    LocalConnection(sqlite3* db, std::string path, std::optional<FileIdentity> keep)
        : handle_(std::make_shared<Handle>()), path_(std::move(path)), keep_(keep) {
        handle_->db = db;
        if (keep_) version_ = data_version(db);
        changes_ = sqlite3_total_changes64(db);
        blocks_under_way().add(db);
    }
    ~LocalConnection() override {
        sqlite3* db = handle_->db;
        if (!db) return;
        handle_->db = nullptr;
        blocks_under_way().remove(db);
        if (!hand_back(db)) sqlite3_close_v2(db);
    }

    Cursor cursor() override {
        live(handle_);
        return Cursor(std::make_shared<LocalCursor>(handle_, named_rows()));
    }

    void commit() override {
        sqlite3* db = live(handle_);
        if (sqlite3_get_autocommit(db)) return;
        move_change_counter(db, sqlite3_total_changes64(db) != changes_);
        exec(db, "COMMIT");
        changes_ = sqlite3_total_changes64(db);
    }

    void rollback() override {
        sqlite3* db = live(handle_);
        if (!sqlite3_get_autocommit(db)) exec(db, "ROLLBACK");
        changes_ = sqlite3_total_changes64(db);
    }

    void close() override {
        sqlite3* db = handle_->db;
        if (!db) return;
        handle_->db = nullptr;
        blocks_under_way().remove(db);
        if (hand_back(db)) return;
        // Closing discards an open transaction. Every statement is finalised by now, so the close
        // cannot be deferred; a failure is still reported.
        if (sqlite3_close(db) != SQLITE_OK) {
            std::string message = sqlite3_errmsg(db);
            sqlite3_close_v2(db);
            throw DatabaseError(message);
        }
    }

    bool is_remote() const override { return false; }

  private:
    // Ends the block's use of `db` by keeping it for the thread's next block, when it can be: its
    // transaction (one the block left open) is rolled back first, as closing would discard it.
    // False when it must be closed instead.
    bool hand_back(sqlite3* db) {
        if (!keep_ || sqlite3_next_stmt(db, nullptr)) return false;
        if (!sqlite3_get_autocommit(db) &&
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK)
            return false;
        if (!sqlite3_get_autocommit(db)) return false;
        // A block that changed the file left it with another size and time: those are what the
        // next block must find. A block that only read left it as it was taken.
        FileIdentity now = *keep_;
        if (!version_ || data_version(db) != version_) {
            const std::optional<FileIdentity> seen = identity_of(path_, db);
            if (!seen || !seen->same_file(*keep_)) return false;
            now = *seen;
        }
        kept_connections().give_back(path_, db, now);
        return true;
    }

    std::shared_ptr<Handle> handle_;
    std::string path_;
    std::optional<FileIdentity> keep_;
    std::optional<unsigned> version_;  // SQLite's data version when the block began
    sqlite3_int64 changes_ = 0;        // the rows changed on the connection by the last commit
};

}  // namespace

void close_kept_connections() { kept_connections().close_own(); }

void end_local_blocks() { blocks_under_way().end_all(); }

void close_kept_connections_of_replaced(const std::string& path) { kept_connections().close_replaced(path); }

namespace detail {

std::shared_ptr<std::mutex> path_lock(const std::string& db_path) {
    static std::mutex table_mutex;
    static auto* db_locks = new std::unordered_map<std::string, std::shared_ptr<std::mutex>>();
    std::lock_guard guard(table_mutex);
    auto& slot = (*db_locks)[db_path];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

std::unique_ptr<Connection> open_local_connection(const std::string& db_path, double timeout) {
    refuse_if_ending();
    // Another program's file at a store's name is never opened for a block: nothing writes into it.
    if (std::optional<std::string> refusal = store_refusal(db_path)) throw DatabaseError(*refusal);
    FileIdentity kept_identity;
    if (sqlite3* db = kept_connections().take(db_path, kept_identity)) {
        // Set up as a new connection is: the four pragmas' effects hold on the kept connection;
        // the two a block might have changed are set again without parsing a statement.
        int on = 0;
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &on);
        sqlite3_busy_timeout(db, 30000);
        return std::make_unique<LocalConnection>(db, db_path, kept_identity);
    }
    // Kept later only when the path named the same file before the open and after the set-up.
    struct stat before {};
    const bool present = ::stat(db_path.c_str(), &before) == 0;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(db_path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        throw DatabaseError(message);
    }
    sqlite3_busy_timeout(db, static_cast<int>(timeout * 1000.0));
    try {
        prepare_connection(db);
    } catch (const DatabaseError&) {
        LocalConnection failed(db, db_path, std::nullopt);
        try {
            failed.rollback();
        } catch (...) {
        }
        failed.close();
        throw;
    }
    const std::optional<FileIdentity> after = identity_of(db_path, db);
    const bool same_file = present && after && after->device == before.st_dev &&
                           after->inode == before.st_ino && after->size == before.st_size &&
                           after->mtime_sec == before.st_mtim.tv_sec &&
                           after->mtime_nsec == before.st_mtim.tv_nsec;
    return std::make_unique<LocalConnection>(db, db_path, same_file ? after : std::nullopt);
}

}  // namespace detail

}  // namespace database
