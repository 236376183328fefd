// Sessions: one SQLite connection per session, prepared like a local block and kept in one open
// transaction until the client commits or rolls back, or the session idles out.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <iostream>
#include <mutex>
#include <random>

#include "database/database.h"
#include "server/server_internal.h"

namespace server::detail {

namespace {

using ordered_json = nlohmann::ordered_json;

std::string new_session_id() {
    static std::mutex m;
    static std::random_device device;
    std::lock_guard guard(m);
    unsigned char b[16];
    for (int i = 0; i < 16; i += 4) {
        unsigned int r = device();
        for (int k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(r >> (8 * k));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0F];
    }
    return out;
}

// Sessions reach the two data files only: no other database may be attached, no extension loaded.
int authorize(void*, int action, const char* arg1, const char* arg2, const char*, const char*) {
    switch (action) {
        case SQLITE_ATTACH:
        case SQLITE_DETACH:
            return SQLITE_DENY;
        case SQLITE_FUNCTION:
            if (arg2 && sqlite3_stricmp(arg2, "load_extension") == 0) return SQLITE_DENY;
            return SQLITE_OK;
        default:
            return SQLITE_OK;
    }
    (void)arg1;
}

void exec_or_throw(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string message = err ? err : sqlite3_errmsg(db);
        sqlite3_free(err);
        throw database::DatabaseError(message);
    }
}

// Closes the connection; throws DatabaseError when SQLite refuses (the handle is released anyway).
void close_connection(sqlite3* db) {
    if (sqlite3_close(db) != SQLITE_OK) {
        std::string message = sqlite3_errmsg(db);
        sqlite3_close_v2(db);
        throw database::DatabaseError(message);
    }
}

database::Value bind_value(const nlohmann::json& v, std::size_t position) {
    using t = nlohmann::json::value_t;
    switch (v.type()) {
        case t::null:
            return {};
        case t::boolean:
            return v.get<bool>();
        case t::number_integer:
            return v.get<long long>();
        case t::number_unsigned: {
            auto u = v.get<unsigned long long>();
            if (u > static_cast<unsigned long long>(LLONG_MAX))
                throw database::DatabaseError("Error binding parameter " + std::to_string(position) +
                                              ": integer too large for SQLite INTEGER");
            return static_cast<long long>(u);
        }
        case t::number_float:
            return v.get<double>();
        case t::string:
            return v.get<std::string>();
        default:
            throw database::DatabaseError("Error binding parameter " + std::to_string(position) + ": type '" +
                                          (v.is_array() ? "list" : "dict") + "' is not supported");
    }
}

ordered_json to_json(const database::Value& v) {
    if (v.is_null()) return nullptr;
    if (v.is_int()) return v.as_int();
    if (v.is_real()) return v.as_real();
    return v.as_text();
}

}  // namespace

SessionTable::~SessionTable() { close_all(); }

double SessionTable::now() const {
    if (options_.clock) return options_.clock();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void SessionTable::say(const std::string& line) const {
    if (options_.console) {
        options_.console(line);
    } else {
        std::cout << line << std::endl;
    }
}

std::vector<SessionTable::Session>::iterator SessionTable::find(const std::string& id) {
    return std::find_if(sessions_.begin(), sessions_.end(), [&](const Session& s) { return s.id == id; });
}

void SessionTable::cleanup_inactive_sessions() {
    double t = now();
    std::vector<std::string> expired;
    for (const Session& s : sessions_)
        if (t - s.last_active > SESSION_TIMEOUT) expired.push_back(s.id);
    for (const std::string& sid : expired) {
        auto it = find(sid);
        if (it == sessions_.end()) continue;
        sqlite3* conn = it->conn;
        sessions_.erase(it);
        try {
            if (!sqlite3_get_autocommit(conn)) exec_or_throw(conn, "ROLLBACK");
            close_connection(conn);
            conn = nullptr;
            say("[API SERVER] Session " + sid + " timed out and was rolled back.");
        } catch (const std::exception& e) {
            if (conn) sqlite3_close_v2(conn);
            say("[API SERVER] Error cleaning up session " + sid + ": " + e.what());
        }
    }
}

ordered_json SessionTable::begin_session(const std::string& db_name) {
    cleanup_inactive_sessions();
    if (db_name != "Virure_zaz.db" && db_name != "Invoices_history.db")
        throw HttpError{400, "Forbidden database file name"};
    std::string path = (options_.db_root / db_name).string();
    std::string sid = new_session_id();
    sqlite3* db = nullptr;
    try {
        int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
        if (rc != SQLITE_OK) throw database::DatabaseError(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_busy_timeout(db, 30000);
        database::prepare_connection(db);
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
        sqlite3_set_authorizer(db, authorize, nullptr);
        exec_or_throw(db, "BEGIN;");
    } catch (const std::exception& e) {
        if (db) sqlite3_close_v2(db);
        throw HttpError{500, std::string("Failed to begin session: ") + e.what()};
    }
    sessions_.push_back(Session{sid, db, now()});
    say("[API SERVER] Session " + sid + " started for " + db_name);
    ordered_json reply;
    reply["session_id"] = sid;
    return reply;
}

ordered_json SessionTable::execute_sql(const std::string& session_id, const std::string& sql,
                                       const nlohmann::json& params) {
    cleanup_inactive_sessions();
    auto it = find(session_id);
    if (it == sessions_.end()) throw HttpError{404, "Session not found or timed out"};
    it->last_active = now();
    try {
        database::Params values;
        if (params.is_array()) {
            for (std::size_t i = 0; i < params.size(); ++i) values.push_back(bind_value(params[i], i + 1));
        }
        database::StatementResult r = database::run_statement(it->conn, sql, values);
        ordered_json reply;
        reply["columns"] = r.columns;
        ordered_json rows = ordered_json::array();
        for (const auto& row : r.rows) {
            ordered_json items = ordered_json::array();
            for (const auto& v : row) items.push_back(to_json(v));
            rows.push_back(std::move(items));
        }
        reply["rows"] = std::move(rows);
        reply["lastrowid"] = r.inserts_row ? ordered_json(r.last_insert_rowid) : ordered_json(nullptr);
        reply["rowcount"] = r.changes_rows ? r.changes : -1;
        return reply;
    } catch (const std::exception& e) {
        throw HttpError{400, std::string("SQL Execution Error: ") + e.what()};
    }
}

ordered_json SessionTable::end_session(const std::string& session_id, const char* statement,
                                       const char* failure, const char* done, const char* status) {
    cleanup_inactive_sessions();
    auto it = find(session_id);
    if (it == sessions_.end()) throw HttpError{404, "Session not found or timed out"};
    sqlite3* conn = it->conn;
    sessions_.erase(it);
    try {
        if (!sqlite3_get_autocommit(conn)) exec_or_throw(conn, statement);
        sqlite3* c = conn;
        conn = nullptr;
        close_connection(c);
    } catch (const std::exception& e) {
        if (conn) sqlite3_close_v2(conn);  // undoes what was not committed
        throw HttpError{500, std::string(failure) + e.what()};
    }
    say("[API SERVER] Session " + session_id + " " + done + " successfully.");
    ordered_json reply;
    reply["status"] = status;
    return reply;
}

ordered_json SessionTable::commit_session(const std::string& session_id) {
    return end_session(session_id, "COMMIT", "Failed to commit: ", "committed", "committed");
}

ordered_json SessionTable::rollback_session(const std::string& session_id) {
    return end_session(session_id, "ROLLBACK", "Failed to rollback: ", "rolled back", "rolled_back");
}

void SessionTable::close_all() {
    std::vector<Session> open;
    open.swap(sessions_);
    for (Session& s : open) {
        if (!sqlite3_get_autocommit(s.conn)) sqlite3_exec(s.conn, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close_v2(s.conn);
        say("[API SERVER] Session " + s.id + " rolled back: the server stopped.");
    }
}

}  // namespace server::detail
