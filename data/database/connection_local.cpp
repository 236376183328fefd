// The local connection: one SQLite connection on a data file, with cursors that behave the way the
// program's data code expects (implicit transaction before data changes, rowcount, lastrowid).
//
// A thread keeps the connections of its last blocks open for its next ones: opening a file and
// reading its schema again is much of a short read's cost, and a kept connection's page cache stays
// valid while no one writes. A kept connection is used again only while it is sound to do so:
//   - its path still names the file it has open, in the state the connection's last block left it
//     (device, inode, size and modification time to the nanosecond): a file replaced by a rename (a
//     restore of a damaged store, another program) or copied over in place is opened anew, as is
//     one another process changed (SQLite alone would trust its cached pages over a copy whose
//     header happens to carry the same change counter);
//   - it is this process's (a child made by fork never uses its parent's connections);
//   - it holds no transaction and no statement: every block ends with its transaction rolled back
//     or committed, so an idle kept connection holds no lock of the file.
// What another connection or process commits in between is seen as with a new connection: SQLite
// reads the file's change counter at the start of every transaction and drops its cached pages (and
// its schema) when the file has changed.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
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

// Which file a path names now, and in which state.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    time_t mtime_sec = 0;
    long mtime_nsec = 0;
    bool operator==(const FileIdentity&) const = default;
    bool same_file(const FileIdentity& o) const { return device == o.device && inode == o.inode; }
};

std::optional<FileIdentity> identity_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// SQLite's count of changes of the main file, made by this connection or seen from others; nullopt
// when it cannot be told.
std::optional<unsigned> data_version(sqlite3* db) {
    unsigned version = 0;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK)
        return std::nullopt;
    return version;
}

// The connections one thread keeps between its blocks, by path; the most recently used last.
class KeptConnections {
  public:
    ~KeptConnections() {
        for (Kept& k : kept_)
            if (k.owner == ::getpid()) sqlite3_close_v2(k.db);
    }

    // The kept connection on `path` when it may serve another block (it leaves the list), else null.
    sqlite3* take(const std::string& path, FileIdentity& identity) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->path != path) continue;
            Kept k = std::move(*it);
            kept_.erase(it);
            // A child process must not touch its parent's connection, not even to close it.
            if (k.owner != ::getpid()) return nullptr;
            const std::optional<FileIdentity> now = identity_of(path);
            if (!now || *now != k.identity || !sqlite3_get_autocommit(k.db) ||
                sqlite3_next_stmt(k.db, nullptr)) {
                sqlite3_close_v2(k.db);
                return nullptr;
            }
            identity = k.identity;
            return k.db;
        }
        return nullptr;
    }

    void close_all() {
        for (Kept& k : kept_)
            if (k.owner == ::getpid()) sqlite3_close_v2(k.db);
        kept_.clear();
    }

    void give_back(std::string path, sqlite3* db, FileIdentity identity) {
        if (kept_.size() >= kMostKept) {
            if (kept_.front().owner == ::getpid()) sqlite3_close_v2(kept_.front().db);
            kept_.erase(kept_.begin());
        }
        kept_.push_back({std::move(path), db, identity, ::getpid()});
    }

  private:
    struct Kept {
        std::string path;
        sqlite3* db = nullptr;
        FileIdentity identity;
        pid_t owner = 0;
    };
    // The two data files; a third path (another folder) replaces the one used longest ago.
    static constexpr std::size_t kMostKept = 2;
    std::vector<Kept> kept_;
};

KeptConnections& kept_connections() {
    thread_local KeptConnections kept;
    return kept;
}

class LocalConnection : public Connection {
  public:
    // `keep`: the file's identity when the connection may be kept for the thread's next block on
    // `path`; nullopt to close it at the end.
    LocalConnection(sqlite3* db, std::string path, std::optional<FileIdentity> keep)
        : handle_(std::make_shared<Handle>()), path_(std::move(path)), keep_(keep) {
        handle_->db = db;
        if (keep_) version_ = data_version(db);
        changes_ = sqlite3_total_changes64(db);
    }
    ~LocalConnection() override {
        sqlite3* db = handle_->db;
        if (!db) return;
        handle_->db = nullptr;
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
            const std::optional<FileIdentity> seen = identity_of(path_);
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

void close_kept_connections() { kept_connections().close_all(); }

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
    const std::optional<FileIdentity> before = identity_of(db_path);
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
    const std::optional<FileIdentity> after = identity_of(db_path);
    const bool same_file = before && after && *before == *after;
    return std::make_unique<LocalConnection>(db, db_path, same_file ? after : std::nullopt);
}

}  // namespace detail

}  // namespace database
