// The local connection: one SQLite connection on a data file, with cursors that behave the way the
// program's data code expects (implicit transaction before data changes, rowcount, lastrowid).
#include <sqlite3.h>

#include <optional>
#include <unordered_map>

#include "database/connection_internal.h"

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

class LocalConnection : public Connection {
  public:
    explicit LocalConnection(sqlite3* db) : handle_(std::make_shared<Handle>()) { handle_->db = db; }
    ~LocalConnection() override {
        if (handle_->db) sqlite3_close_v2(handle_->db);
    }

    Cursor cursor() override {
        live(handle_);
        return Cursor(std::make_shared<LocalCursor>(handle_, named_rows()));
    }

    void commit() override {
        sqlite3* db = live(handle_);
        if (!sqlite3_get_autocommit(db)) exec(db, "COMMIT");
    }

    void rollback() override {
        sqlite3* db = live(handle_);
        if (!sqlite3_get_autocommit(db)) exec(db, "ROLLBACK");
    }

    void close() override {
        sqlite3* db = handle_->db;
        if (!db) return;
        handle_->db = nullptr;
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
    std::shared_ptr<Handle> handle_;
};

}  // namespace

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
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(db_path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        throw DatabaseError(message);
    }
    sqlite3_busy_timeout(db, static_cast<int>(timeout * 1000.0));
    auto conn = std::make_unique<LocalConnection>(db);
    try {
        prepare_connection(db);
    } catch (const DatabaseError&) {
        try {
            conn->rollback();
        } catch (...) {
        }
        conn->close();
        throw;
    }
    return conn;
}

}  // namespace detail

}  // namespace database
