// Sessions: one SQLite connection per session, prepared like a local block and kept in one open
// transaction until the client commits or rolls back, or the session idles out; then closed. None is
// kept for the next session: a file copied over the store between two sessions would meet a
// connection of the file before it, whose log would be taken for the copy's.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <string_view>
#include <unordered_set>

#include "config/console.h"
#include "config/host.h"
#include "database/database.h"
#include "database/store_file.h"
#include "server/server_internal.h"

namespace server::detail {

namespace {

using ordered_json = nlohmann::ordered_json;

// The longest begin name a client may give (its own are 32 characters).
constexpr std::size_t kLongestBeginId = 64;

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

// Whether a session may run the pragma `name` with the argument `value` (null when none is given).
// Sessions run only the pragmas that the clients use: reading a table's or an index's description,
// and turning foreign keys on (which changes nothing inside a transaction). Every other pragma is
// refused, read or set: several act on the whole process (a heap limit, worker threads) or on the
// connection's set-up, and one session must not change how the others run.
bool allowed_pragma(const char* name, const char* value) {
    static const char* const described[] = {
        "table_info", "table_xinfo", "index_list", "index_info", "index_xinfo", "foreign_key_list",
    };
    if (!name) return false;
    for (const char* d : described)
        if (sqlite3_stricmp(name, d) == 0) return true;
    if (sqlite3_stricmp(name, "foreign_keys") == 0) {
        if (!value) return true;
        for (const char* on : {"on", "1", "true", "yes"})
            if (sqlite3_stricmp(value, on) == 0) return true;
    }
    return false;
}

// Sessions reach the two data files only (no other database attached, no extension loaded), run no
// transaction statement of their own (the routes own the transaction; savepoints stay allowed), and
// leave the connection's set-up as it is.
int authorize(void*, int action, const char* arg1, const char* arg2, const char*, const char*) {
    switch (action) {
        case SQLITE_ATTACH:
        case SQLITE_DETACH:
        case SQLITE_TRANSACTION:
            return SQLITE_DENY;
        case SQLITE_PRAGMA:
            // Both spellings come here: the PRAGMA statement and the pragma's table-valued function
            // (whose arguments may be bound parameters), the latter when it runs.
            return allowed_pragma(arg1, arg2) ? SQLITE_OK : SQLITE_DENY;
        case SQLITE_FUNCTION:
            // fts3_tokenizer hands out and takes code addresses whenever its second argument is a
            // bound parameter, whatever the connection's setting says.
            if (arg2 && (sqlite3_stricmp(arg2, "load_extension") == 0 ||
                         sqlite3_stricmp(arg2, "fts3_tokenizer") == 0))
                return SQLITE_DENY;
            return SQLITE_OK;
        case SQLITE_CREATE_VTABLE:
            // The program makes no virtual table through the API; a module's own arguments (an FTS
            // tokenizer among them) are not for clients to choose.
            return SQLITE_DENY;
        default:
            return SQLITE_OK;
    }
}

using config::steady_ms;

std::int64_t steady_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int millis(double seconds) { return static_cast<int>(seconds * 1000.0); }

// How often a begin waiting for its file looks whether its client has closed the connection.
constexpr std::chrono::milliseconds kWatchEvery{20};

// Why a session ends once SQLite has rolled its transaction back on its own: a later statement
// would run outside any transaction and be kept at once, so the session's promise is gone.
constexpr const char* kTransactionLost =
    "the database rolled back the session's transaction; the session is over and nothing of it was "
    "committed";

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

// The statement's values in their order; a request without a list binds none.
database::Params bind_values(const nlohmann::json& params) {
    database::Params values;
    if (params.is_array()) {
        for (std::size_t i = 0; i < params.size(); ++i) values.push_back(bind_value(params[i], i + 1));
    }
    return values;
}

}  // namespace

SessionTable::~SessionTable() { close_all(); }

double SessionTable::now() const {
    if (options_.clock) return options_.clock();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void SessionTable::say(const std::string& line) const {
    if (options_.console)
        options_.console(line);
    else
        console::line(line);
}

std::size_t SessionTable::size() const {
    std::lock_guard guard(mutex_);
    return sessions_.size();
}

std::size_t SessionTable::waiting() const {
    std::lock_guard guard(mutex_);
    return waiting_;
}

std::shared_ptr<SessionTable::Session> SessionTable::find(const std::string& id) {
    for (const auto& s : sessions_)
        if (s->id == id) return s;
    return nullptr;
}

std::shared_ptr<SessionTable::Session> SessionTable::take(const std::string& id) {
    std::lock_guard guard(mutex_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& s) { return s->id == id; });
    if (it == sessions_.end()) throw HttpError{404, "Session not found or timed out"};
    std::shared_ptr<Session> s = *it;
    sessions_.erase(it);
    return s;
}

std::shared_ptr<SessionTable::Session> SessionTable::unused_named(const std::string& name,
                                                                  const std::string& file) const {
    for (const auto& s : sessions_)
        if (s->begin_id == name && s->file == file && !s->used) return s;
    return nullptr;
}

std::shared_ptr<SessionTable::Session> SessionTable::admit(
    const std::string& file, const std::string& name, const std::shared_ptr<ConnectionWatch>& connection) {
    std::unique_lock lock(mutex_);
    if (stopping_) throw HttpError{503, BUSY};
    FileSlot& slot = files_[file];
    const std::uint64_t ticket = next_ticket_++;
    auto earlier = name.empty() ? slot.named.end() : slot.named.find(name);
    if (earlier != slot.named.end()) {
        // The same begin waits already. Its client asks again only once it has given up on it: this
        // one takes its place in the line, and that one leaves without opening a session nobody uses.
        *std::find(slot.queue.begin(), slot.queue.end(), earlier->second) = ticket;
        earlier->second = ticket;
        turn_.notify_all();
    } else {
        if (!slot.held && slot.queue.empty()) {
            if (writers() >= options_.limits.max_sessions) throw HttpError{503, BUSY};
            slot.held = true;
            return nullptr;
        }
        // The line has a bound of its own: a begin beyond it is told "busy" without waiting.
        if (waiting_ >= options_.limits.max_waiting) throw HttpError{503, BUSY};
        // First come, first served: a begin waits behind those that came before it.
        slot.queue.push_back(ticket);
        if (!name.empty()) slot.named[name] = ticket;
    }
    ++waiting_;
    // A begin waiting tells the holder's session that another wants the file; the waiter's own wait
    // says nothing about the session it then opens.
    const double waited_before = slot.last_wait;
    slot.last_wait = now();
    const double waiting_since = slot.last_wait;
    auto in_line = [&] {
        return std::find(slot.queue.begin(), slot.queue.end(), ticket) != slot.queue.end();
    };
    std::shared_ptr<Session> handed;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(millis(options_.limits.admission_wait));
    const bool watched = connection != nullptr;
    auto ready = [&] {
        // A client that has closed its connection waits for nothing: its place goes to the next.
        if (stopping_ || !in_line() || (watched && connection->gone())) return true;
        // The same begin, let in before this one came, has opened its session meanwhile.
        if (!name.empty() && (handed = unused_named(name, file))) return true;
        return !slot.held && slot.queue.front() == ticket;
    };
    bool turn = ready();
    // A closed connection is not announced: a watched wait looks again every few milliseconds.
    while (!turn && std::chrono::steady_clock::now() < until) {
        const auto next = watched ? std::min(until, std::chrono::steady_clock::now() + kWatchEvery) : until;
        turn = turn_.wait_until(lock, next, ready);
    }
    --waiting_;
    const bool replaced = !in_line();
    const bool granted = !replaced && !stopping_ && (handed || (turn && !(watched && connection->gone())));
    if (!granted)
        slot.last_wait = now();
    else if (slot.last_wait == waiting_since)
        slot.last_wait = waited_before;
    if (!replaced) {
        slot.queue.erase(std::find(slot.queue.begin(), slot.queue.end(), ticket));
        auto mine = name.empty() ? slot.named.end() : slot.named.find(name);
        if (mine != slot.named.end() && mine->second == ticket) slot.named.erase(mine);
    }
    if (replaced || !turn || stopping_ || handed || (watched && connection->gone())) {
        turn_.notify_all();  // the next in line may be free to go now
        if (handed && !replaced && !stopping_) {
            handed->last_active = now();
            handed->take_connection(connection);
            return handed;
        }
        throw HttpError{503, BUSY};
    }
    if (writers() >= options_.limits.max_sessions) {
        turn_.notify_all();
        throw HttpError{503, BUSY};
    }
    slot.held = true;
    return nullptr;
}

std::size_t SessionTable::writers() const {
    return static_cast<std::size_t>(
        std::count_if(sessions_.begin(), sessions_.end(), [](const auto& s) { return !s->reads_only; }));
}

std::size_t SessionTable::readers() const { return sessions_.size() - writers(); }

void SessionTable::release(const std::string& file) {
    {
        std::lock_guard guard(mutex_);
        files_[file].held = false;
    }
    turn_.notify_all();
}

int SessionTable::progress(void* p) {
    auto* s = static_cast<Session*>(p);
    if (s->at_once_until_us != 0 && steady_us() >= s->at_once_until_us) {
        s->over_budget = true;
        return 1;
    }
    if (s->deadline_ms == 0 || steady_ms() < s->deadline_ms) return 0;
    s->overran = true;
    return 1;
}

bool SessionTable::check_transaction(Session& s) {
    if (!s.lost && s.conn && sqlite3_get_autocommit(s.conn)) s.lost = true;
    return s.lost;
}

bool SessionTable::finish(Session& s, const char* statement, std::string& error) {
    std::lock_guard use(s.use);
    if (s.ended) return false;
    s.ended = true;
    sqlite3* conn = s.conn;
    s.conn = nullptr;
    sqlite3_set_authorizer(conn, nullptr, nullptr);  // the routes' own COMMIT / ROLLBACK
    if (!sqlite3_get_autocommit(conn)) {
        try {
            // The connection is the session's own: any row it changed since the begin is the
            // session's change.
            if (std::strcmp(statement, "COMMIT") == 0 && !s.reads_only)
                database::move_change_counter(conn, sqlite3_total_changes64(conn) != s.changes_before);
            exec_or_throw(conn, statement);
        } catch (const std::exception& e) {
            error = e.what();
        }
    } else if (std::strcmp(statement, "COMMIT") == 0) {
        // No transaction left to commit: SQLite has already undone the session's work.
        error = kTransactionLost;
    }
    // Once the transaction has ended the connection holds no lock of the file: the next session
    // may begin while this one's connection is kept or closed. After a failure the close undoes what
    // was not committed, and the file is free only then.
    const bool ended = error.empty() && sqlite3_get_autocommit(conn) != 0;
    if (ended && !s.reads_only) release(s.file);
    try {
        close_connection(conn);
    } catch (const std::exception& e) {
        if (error.empty()) error = e.what();
    }
    if (!ended && !s.reads_only) release(s.file);
    return true;
}

bool SessionTable::client_gone(const Session& s) {
    // It closed before its reply reached it: nothing more will come. A connection closed after its
    // reply says nothing: a client may send each request on a connection of its own.
    const ConnectionWatch* c = s.connection.get();
    return c && c->gone() && c->gave_up();
}

// A request that was answered before it ran (refused for its shape or its size) has arrived too: its
// connection may stay open without a word, which says nothing of the client.
bool SessionTable::arriving(const Session& s) {
    return s.arriving && !s.arriving->gone() && s.arriving->replies() == s.arriving_replies &&
           !s.arriving->replying();
}

bool SessionTable::waited_for(const Session& s) const {
    auto slot = files_.find(s.file);
    return slot != files_.end() && (!slot->second.queue.empty() || slot->second.last_wait >= s.last_active);
}

bool SessionTable::timed_out(const Session& s, double t) const {
    // A session whose statement runs, whose request is still arriving or whose reply its client is
    // still taking has its client there. One that others wait for (a begin for its file, or for a
    // reader's place) may hold it only a short while without a word from its client, and a moment
    // once the connection its client keeps through the block has closed.
    if (s.in_flight != 0 || arriving(s)) return false;
    if (s.replying(steady_ms(), reply_window_ms())) return false;
    const ConnectionWatch* c = s.connection.get();
    // The silence counts from when its client had taken its last reply (see note_replying).
    const double quiet = t - s.last_active;
    if (!(s.reads_only ? readers_wanted(s) : waited_for(s))) return quiet > SESSION_TIMEOUT;
    // The connection of its latest request, which its client said it keeps through the block, closed
    // after its reply (not by the server), and no request came since: its client is gone. Any other
    // client may close its connection after each reply (HTTP/1.1 allows it) and come back.
    if (s.keeps_connection && c && c->gone() && !c->closes_after_reply() &&
        static_cast<double>(steady_ms() - c->gone_since_ms()) / 1000.0 > GONE_TIMEOUT)
        return true;
    return quiet > CONTENDED_TIMEOUT;
}

bool SessionTable::is_expired(const Session& s, double t) const {
    return timed_out(s, t) || (s.in_flight == 0 && !arriving(s) && client_gone(s));
}

std::int64_t SessionTable::reply_window_ms() const { return millis(options_.limits.body_window); }

void SessionTable::note_replying(Session& s, double t) const {
    if (s.replying(steady_ms(), reply_window_ms())) s.last_active = t;
}

bool SessionTable::any_expired() const {
    const double t = now();
    for (const auto& s : sessions_) {
        note_replying(*s, t);
        if (is_expired(*s, t)) return true;
    }
    return false;
}

void SessionTable::cleanup_inactive_sessions() {
    std::vector<std::shared_ptr<Session>> expired;
    std::vector<bool> gone;
    {
        std::lock_guard guard(mutex_);
        double t = now();
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            note_replying(**it, t);
            if (is_expired(**it, t)) {
                expired.push_back(*it);
                gone.push_back(client_gone(**it));
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (std::size_t i = 0; i < expired.size(); ++i) {
        const auto& s = expired[i];
        std::string error;
        if (!finish(*s, "ROLLBACK", error)) continue;
        if (error.empty() && gone[i])
            say("[API SERVER] Session " + s->id + " was rolled back: its client closed the connection.");
        else if (error.empty())
            say("[API SERVER] Session " + s->id + " timed out and was rolled back.");
        else
            say("[API SERVER] Error cleaning up session " + s->id + ": " + error);
    }
}

sqlite3* SessionTable::open_connection(const std::string& path, double lock_wait) {
    const ServerLimits& limits = options_.limits;
    // A connection of this process still open on the file before one put at the name would share its
    // log with this one.
    database::close_kept_connections_of_replaced(path);
    sqlite3* db = nullptr;
    try {
        // A session's connection is used by one request at a time, under the session's lock (its
        // statements, its end, the look at its transaction): it needs no lock of its own, which
        // SQLite would otherwise take at every value a statement reads.
        int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) throw database::DatabaseError(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        // Whoever knows the token can send any SQL: keep the file and the connection whole.
        sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
        sqlite3_limit(db, SQLITE_LIMIT_LENGTH, limits.max_value_length);
        // The set-up reads the file too: it waits no longer than it is given.
        sqlite3_busy_timeout(db, millis(lock_wait));
        database::prepare_connection(db);
    } catch (const std::exception& e) {
        const int code = db ? sqlite3_errcode(db) & 0xFF : SQLITE_OK;
        if (db) sqlite3_close_v2(db);
        // A file held by another connection is no failure of the begin: its turn comes later.
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return nullptr;
        throw HttpError{500, std::string("Failed to begin session: ") + e.what()};
    }
    return db;
}

void SessionTable::begin_transaction(sqlite3* db, Session& session) {
    const ServerLimits& limits = options_.limits;
    // The session's block may write: it takes the write lock now, so that it never meets another
    // writer half-way. Waiting for it longer than the client waits would answer too late.
    sqlite3_busy_timeout(db, millis(limits.begin_lock_wait));  // the set-up's pragma set 30 s
    char* err = nullptr;
    int rc = sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string message = err ? err : sqlite3_errmsg(db);
        sqlite3_free(err);
        sqlite3_close_v2(db);
        if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) throw HttpError{503, BUSY};
        throw HttpError{500, "Failed to begin session: " + message};
    }
    sqlite3_busy_timeout(db, millis(limits.lock_wait));
    sqlite3_set_authorizer(db, authorize, nullptr);
    sqlite3_progress_handler(db, 1000, &SessionTable::progress, &session);
}

bool SessionTable::begin_snapshot(sqlite3* db, Session& session) {
    if (!database::in_write_ahead_log(db)) return false;
    // Nothing of it may write, whatever its client sends: the connection reads only.
    exec_or_throw(db, "PRAGMA query_only=1;");
    exec_or_throw(db, "BEGIN;");
    // The snapshot is taken by the transaction's first read.
    try {
        exec_or_throw(db, "SELECT count(*) FROM sqlite_master WHERE 0;");
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
        throw;
    }
    sqlite3_busy_timeout(db, millis(options_.limits.lock_wait));
    sqlite3_set_authorizer(db, authorize, nullptr);
    sqlite3_progress_handler(db, 1000, &SessionTable::progress, &session);
    session.reads_only = true;
    return true;
}

ordered_json SessionTable::begin_session(const std::string& db_name, const std::string& begin_id,
                                         std::shared_ptr<ConnectionWatch> connection, bool reads_only,
                                         bool keeps_connection) {
    cleanup_inactive_sessions();
    if (db_name != "Virure_zaz.db" && db_name != "Invoices_history.db")
        throw HttpError{400, "Forbidden database file name"};
    // A client names its begin with a short random text; anything else names none.
    const bool named = !begin_id.empty() && begin_id.size() <= kLongestBeginId;
    const std::string name = named ? begin_id : std::string();
    {
        std::lock_guard guard(mutex_);
        if (named) {
            // The same begin again: its first reply was lost. The session it opened holds the file;
            // handing it over spares everyone the wait until it idles out.
            if (std::shared_ptr<Session> s = unused_named(name, db_name)) {
                s->last_active = now();
                s->take_connection(connection);
                ordered_json reply;
                reply["session_id"] = s->id;
                if (s->reads_only) reply["read_only"] = true;
                return reply;
            }
        }
        if (stopping_) throw HttpError{503, BUSY};
        // Readers have a place budget of their own; the writers' cap and the line's bound are the
        // admission's (a reader on a file without snapshots joins the line), looked at here too so
        // that a begin beyond them opens no connection.
        if (reads_only && readers() >= options_.limits.max_read_sessions) {
            last_reader_refusal_ = now();
            throw HttpError{503, BUSY};
        }
        const auto slot = files_.find(db_name);
        const bool waits_already = named && slot != files_.end() && slot->second.named.count(name) != 0;
        if (!reads_only && !waits_already && waiting_ >= options_.limits.max_waiting)
            throw HttpError{503, BUSY};
    }
    const std::string path = (options_.db_root / db_name).string();
    // Another program's file at the store's name, found so at the start: no session reads or writes it.
    if (std::optional<std::string> refusal = database::store_refusal(path))
        throw HttpError{500, "Failed to begin session: " + *refusal};
    if (reads_only) {
        // A reader of a file with the log waits for nobody: it is let in at once, beside the line.
        sqlite3* reader = open_connection(path, options_.limits.begin_lock_wait);
        if (!reader) throw HttpError{503, BUSY};
        auto session = std::make_shared<Session>();
        session->id = new_session_id();
        session->file = db_name;
        if (named) session->begin_id = begin_id;
        bool snapshot = false;
        try {
            snapshot = begin_snapshot(reader, *session);
        } catch (const std::exception& e) {
            sqlite3_close_v2(reader);
            throw HttpError{500, std::string("Failed to begin session: ") + e.what()};
        }
        if (snapshot) {
            session->conn = reader;
            {
                std::lock_guard guard(mutex_);
                const bool full = readers() >= options_.limits.max_read_sessions;
                if (full) last_reader_refusal_ = now();
                if (stopping_ || full) {
                    sqlite3_close_v2(reader);
                    throw HttpError{503, BUSY};
                }
                session->keeps_connection = keeps_connection;
                session->last_active = now();
                session->take_connection(std::move(connection));
                sessions_.push_back(session);
                ++begun_readers_;
            }
            if (named) turn_.notify_all();
            say("[API SERVER] Session " + session->id + " started for " + db_name + " (reads only)");
            ordered_json reply;
            reply["session_id"] = session->id;
            reply["read_only"] = true;
            return reply;
        }
        // A file with a rollback journal: an ordinary session in the line.
        sqlite3_close_v2(reader);
    }
    // Opened before the turn comes, so that the file passes from one session to the next quickly;
    // but a begin never waits for the file outside the line: while another connection keeps readers
    // out, it is opened once the turn has come.
    sqlite3* db = open_connection(path, 0);
    std::shared_ptr<Session> handed;
    try {
        handed = admit(db_name, name, connection);
    } catch (...) {
        if (db) sqlite3_close_v2(db);
        throw;
    }
    if (handed) {
        if (db) sqlite3_close_v2(db);
        ordered_json reply;
        reply["session_id"] = handed->id;
        return reply;
    }
    if (!db) {
        try {
            db = open_connection(path, options_.limits.begin_lock_wait);
        } catch (...) {
            release(db_name);
            throw;
        }
        if (!db) {
            release(db_name);
            throw HttpError{503, BUSY};  // nothing ran: the client asks again
        }
    }
    auto session = std::make_shared<Session>();
    session->id = new_session_id();
    session->file = db_name;
    if (named) session->begin_id = begin_id;
    session->conn = db;
    session->changes_before = sqlite3_total_changes64(db);
    try {
        begin_transaction(db, *session);
    } catch (...) {
        release(db_name);
        throw;
    }
    {
        std::lock_guard guard(mutex_);
        session->keeps_connection = keeps_connection;
        session->last_active = now();
        session->take_connection(std::move(connection));
        sessions_.push_back(session);
        ++begun_writers_;
    }
    if (named) turn_.notify_all();  // the same begin asked again may wait for this session
    say("[API SERVER] Session " + session->id + " started for " + db_name);
    ordered_json reply;
    reply["session_id"] = session->id;
    return reply;
}

std::shared_ptr<SessionTable::Session> SessionTable::mark_running(
    const std::string& session_id, std::shared_ptr<ConnectionWatch> connection) {
    std::shared_ptr<Session> s = find(session_id);
    if (!s) throw HttpError{404, "Session not found or timed out"};
    s->last_active = now();
    if (connection) s->take_connection(std::move(connection));
    s->arriving.reset();  // it has arrived: it runs now
    s->used = true;
    ++s->in_flight;
    return s;
}

SessionTable::InFlight::~InFlight() {
    std::lock_guard guard(table_.mutex_);
    --session_->in_flight;
    session_->last_active = table_.now();
}

void SessionTable::heard_from(const std::string& session_id, std::shared_ptr<ConnectionWatch> connection) {
    std::lock_guard guard(mutex_);
    std::shared_ptr<Session> s = find(session_id);
    // A session already past its time is the clean-up's to end: its own late request does not revive it.
    if (!s || timed_out(*s, now())) return;
    s->last_active = now();
    if (!connection) return;
    s->take_connection(connection);
    s->arriving_replies = connection->replies();
    s->arriving = std::move(connection);
}

std::string SessionTable::execute_sql(const std::string& session_id, const std::string& sql,
                                      const nlohmann::json& params,
                                      std::shared_ptr<ConnectionWatch> connection) {
    cleanup_inactive_sessions();
    std::shared_ptr<Session> s;
    {
        std::lock_guard guard(mutex_);
        s = mark_running(session_id, std::move(connection));
    }
    // A statement that runs long is not idle: its time counts from its end.
    InFlight in_flight(*this, s);
    std::lock_guard use(s->use);
    if (s->ended) throw HttpError{404, "Session not found or timed out"};
    if (s->lost) throw HttpError{400, std::string("SQL Execution Error: ") + kTransactionLost};
    try {
        database::Params values = bind_values(params);
        s->overran = false;
        s->deadline_ms = steady_ms() + millis(options_.limits.statement_time);
        std::optional<StatementReplyWriter> reply;
        database::StatementResult r;
        try {
            const std::int64_t started = steady_us();
            database::PreparedStatement statement(s->conn, sql);
            std::vector<std::string> columns;
            for (int i = 0, n = statement.column_count(); i < n; ++i)
                columns.push_back(statement.column_name(i));
            reply.emplace(columns);
            // Each row is written where the statement holds it: no values made, no tree of the rows.
            r = statement.run_columns(values, max_result_,
                                      [&](const database::RowColumns& row) { reply->add_row(row); });
            ran_on_worker(sql, std::chrono::microseconds(steady_us() - started));
        } catch (const database::DatabaseError&) {
            s->deadline_ms = 0;
            if (s->overran)
                throw database::DatabaseError("the statement ran longer than " +
                                              std::to_string(millis(options_.limits.statement_time) / 1000) +
                                              " s and was stopped");
            throw;
        }
        s->deadline_ms = 0;
        check_transaction(*s);
        return std::move(*reply).finish(
            r.inserts_row ? std::optional<long long>(r.last_insert_rowid) : std::nullopt,
            r.changes_rows ? r.changes : -1);
    } catch (const std::exception& e) {
        std::string detail = std::string("SQL Execution Error: ") + e.what();
        if (check_transaction(*s)) detail += std::string("; ") + kTransactionLost;
        throw HttpError{400, detail};
    }
}

std::optional<std::string> SessionTable::try_execute_at_once(const std::string& session_id,
                                                             const std::string& sql,
                                                             const nlohmann::json& params,
                                                             std::chrono::microseconds budget,
                                                             std::shared_ptr<ConnectionWatch> connection) {
    std::shared_ptr<Session> s;
    {
        std::lock_guard guard(mutex_);
        // A clean-up to make first, or a stopping server: the worker's way.
        if (stopping_ || any_expired()) return std::nullopt;
        s = mark_running(session_id, std::move(connection));
    }
    InFlight in_flight(*this, s);
    std::unique_lock use(s->use, std::try_to_lock);
    if (!use) return std::nullopt;  // another request of the session runs
    if (s->ended) throw HttpError{404, "Session not found or timed out"};
    if (s->lost) return std::nullopt;  // the worker's way tells why
    // A change of rows is the worker's: preparing it here only to learn so would prepare it twice
    // while the session holds the file (the import's statement that puts 2,000 clinics' rows in
    // place takes a tenth of a second to prepare). A savepoint's statements still run here, as
    // SQLite counts them read-only. What runs here is only what SQLite finds read-only once prepared.
    if (database::is_data_change(sql)) return std::nullopt;
    // One that a worker ran in twice the budget or more would cost its budget here and run anew.
    if (known_slow(sql)) return std::nullopt;
    // Whatever fails here (a value that cannot be bound, the statement's own error) is left to the
    // worker's run, which answers it as it always has.
    try {
        database::Params values = bind_values(params);
        database::PreparedStatement statement(s->conn, sql);
        // A statement that changes data is never cut short: an interrupted change would undo the
        // session's whole transaction.
        // (The statement just prepared is the connection's only one: the session's lock is held.)
        sqlite3_stmt* prepared = sqlite3_next_stmt(s->conn, nullptr);
        if (!prepared || sqlite3_next_stmt(s->conn, prepared) || !sqlite3_stmt_readonly(prepared))
            return std::nullopt;
        std::vector<std::string> columns;
        for (int i = 0, n = statement.column_count(); i < n; ++i) columns.push_back(statement.column_name(i));
        StatementReplyWriter reply(columns);
        // The session holds its file's write lock, so a query has no lock to wait for; should it
        // meet one all the same, it fails at once rather than waiting here.
        sqlite3_busy_timeout(s->conn, 0);
        s->over_budget = false;
        s->at_once_until_us = steady_us() + budget.count();
        struct Restore {
            Session& session;
            int lock_wait_ms;
            ~Restore() {
                session.at_once_until_us = 0;
                sqlite3_busy_timeout(session.conn, lock_wait_ms);
            }
        } restore{*s, millis(options_.limits.lock_wait)};
        database::StatementResult r = statement.run_columns(
            values, max_result_, [&](const database::RowColumns& row) { reply.add_row(row); });
        return std::move(reply).finish(
            r.inserts_row ? std::optional<long long>(r.last_insert_rowid) : std::nullopt,
            r.changes_rows ? r.changes : -1);
    } catch (const std::exception&) {
        check_transaction(*s);
        return std::nullopt;
    }
}

bool SessionTable::known_slow(std::string_view sql) const {
    if (!any_slow_) return false;
    const std::size_t key = std::hash<std::string_view>{}(sql);
    std::lock_guard guard(slow_mutex_);
    return slow_.count(key) != 0;
}

void SessionTable::ran_on_worker(std::string_view sql, std::chrono::microseconds took) {
    const bool quick = took < kAtOnceBudget;
    const bool slow = took >= 2 * kAtOnceBudget;
    // One near the budget is left as it is; only a query of a text short enough is answered at once.
    if ((!quick && !slow) || (quick && !any_slow_) || sql.size() > kLongestAtOnce ||
        database::is_data_change(sql))
        return;
    const std::size_t key = std::hash<std::string_view>{}(sql);
    std::lock_guard guard(slow_mutex_);
    if (quick) {
        slow_.erase(key);
        return;
    }
    // Clients send a few hundred texts of their own at most: a table grown past that is started anew.
    if (slow_.size() >= kSlowTexts) slow_.clear();
    slow_.insert(key);
    any_slow_ = true;
}

ordered_json SessionTable::end_session(const std::string& session_id, const char* statement,
                                       const char* failure, const char* done, const char* status) {
    cleanup_inactive_sessions();
    std::shared_ptr<Session> s = take(session_id);
    std::string error;
    if (!finish(*s, statement, error)) throw HttpError{404, "Session not found or timed out"};
    if (!error.empty()) throw HttpError{500, std::string(failure) + error};
    say("[API SERVER] Session " + session_id + " " + done + " successfully.");
    ordered_json reply;
    reply["status"] = status;
    return reply;
}

ordered_json SessionTable::commit_session(const std::string& session_id) {
    cleanup_inactive_sessions();
    static constexpr const char* kFailed = "Failed to commit: ";
    std::shared_ptr<Session> s;
    std::promise<Ended> outcome;
    {
        std::lock_guard guard(mutex_);
        auto it = std::find_if(sessions_.begin(), sessions_.end(),
                               [&](const auto& one) { return one->id == session_id; });
        if (it != sessions_.end()) {
            s = *it;
            sessions_.erase(it);
            // Kept from now on, so that a repeated commit finds it even while this one runs.
            s->ended_by_commit = outcome.get_future().share();
            forget_old_outcomes();
            ended_.push_back({now(), s});
        }
    }
    ordered_json reply;
    reply["status"] = "committed";
    if (!s) {
        std::optional<Ended> earlier = earlier_commit(session_id);
        if (!earlier) throw HttpError{404, "Session not found or timed out"};
        if (!earlier->committed) throw HttpError{500, kFailed + earlier->failure};
        return reply;
    }
    std::string error;
    Ended ended;
    if (!finish(*s, "COMMIT", error)) {
        ended.failure = "the session had ended";
        outcome.set_value(ended);
        throw HttpError{404, "Session not found or timed out"};
    }
    ended.committed = error.empty();
    ended.failure = error;
    outcome.set_value(ended);
    if (!error.empty()) throw HttpError{500, kFailed + error};
    say("[API SERVER] Session " + session_id + " committed successfully.");
    return reply;
}

void SessionTable::forget_old_outcomes() {
    const double t = now();
    while (!ended_.empty() && (ended_.size() >= ENDED_KEPT_COUNT || t - ended_.front().at > ENDED_KEPT))
        ended_.pop_front();
}

std::optional<SessionTable::Ended> SessionTable::earlier_commit(const std::string& id) {
    std::shared_future<Ended> outcome;
    {
        std::lock_guard guard(mutex_);
        forget_old_outcomes();
        for (const Kept& k : ended_)
            if (k.session->id == id) outcome = k.session->ended_by_commit;
    }
    if (!outcome.valid()) return std::nullopt;
    // The first commit may still wait for the file's lock: its outcome is waited for as long.
    const auto wait = std::chrono::milliseconds(millis(options_.limits.lock_wait + 1.0));
    if (outcome.wait_for(wait) != std::future_status::ready) throw HttpError{503, BUSY};
    try {
        return outcome.get();
    } catch (const std::future_error&) {
        return std::nullopt;  // the first commit ended without a word: not known here either
    }
}

ordered_json SessionTable::rollback_session(const std::string& session_id) {
    return end_session(session_id, "ROLLBACK", "Failed to rollback: ", "rolled back", "rolled_back");
}

void SessionTable::close_all() {
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
        open.swap(sessions_);
    }
    turn_.notify_all();
    for (const auto& s : open) {
        std::string error;  // the connection is closed regardless; what was not committed is undone
        finish(*s, "ROLLBACK", error);
        say("[API SERVER] Session " + s->id + " rolled back: the server stopped.");
    }
}

void SessionTable::reopen() {
    std::lock_guard guard(mutex_);
    stopping_ = false;
}

void SessionTable::refuse_foreign_stores() {
    for (const char* name : {"Virure_zaz.db", "Invoices_history.db"}) {
        const std::string path = (options_.db_root / name).string();
        if (std::optional<std::string> refusal = database::refuse_if_not_ours(path))
            say("[API SERVER] " + path + ": " + *refusal +
                "; it is left as it is and no session is begun on it.");
    }
}

}  // namespace server::detail
