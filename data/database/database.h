// database: the one way every part of the program reaches its two data files.
//
// A block opens a connection on one data file, hands it to the caller's work and ends it:
//   - outside client mode, a local SQLite connection held under the file path's lock (blocks on one
//     path run one after another; the lock is NOT re-entrant: never open a second block on the same
//     path from inside a block);
//   - in client mode (a client Store, see stores.h), one session on the network database server,
//     which runs the whole block as one transaction.
// The store says which kind a block is. A normal end commits; an error rolls back and passes on
// to the caller; the connection is always ended (a local one is kept open by its thread for the
// thread's next block on the same file while the path still names that file; it holds no
// transaction and no lock in between).
//
//   int n = database::get_safe_db_connection(stores.main(), [&](database::Connection& conn) {
//       conn.execute("INSERT INTO t (name, qty) VALUES (?, ?)", {"Crown", 2});
//       auto row = conn.execute("SELECT COUNT(*) FROM t").fetchone();
//       return static_cast<int>(row->at(0).as_int());
//   });
//
//   database::get_safe_db_connection(store, [&](database::Connection& conn) {
//       for (const database::Row& r : conn.execute("SELECT id, name FROM t").fetchall())
//           use(r["id"].as_int(), r["name"].text_or(""));
//   }, {.named_rows = true});
//
// Errors: database::DatabaseError for everything SQLite or the local connection reports (misuse such
// as a wrong number of parameters included); database::RemoteError for every failure of a client
// session (it is not a DatabaseError). Anything the caller's work throws passes on unchanged.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "database/stores.h"

struct sqlite3;
struct sqlite3_stmt;

namespace database {

// ---------------------------------------------------------------------------------------------
// Errors

// What SQLite or the local connection reports (including misuse of the API).
class DatabaseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Any failure of a client-mode (remote) connection: transport, refused request, server error.
class RemoteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A client-mode request that never got the server's own answer: it could not be connected to (or
// its name resolved) on any try, or something between the workstation and the server answered in
// its place (a gateway's 502, 503 or 504 while the server behind it is away), which is tried again
// only for a request that stores nothing (a session's begin, its rollback). Nothing was stored.
class ServerUnreachable : public RemoteError {
  public:
    using RemoteError::RemoteError;
};

// A client-mode request that the server answered "busy" (503) on every try. Nothing of it ran.
class ServerBusy : public RemoteError {
  public:
    using RemoteError::RemoteError;
};

// A client-mode request that may have reached the server but whose reply never came (the
// connection closed or the wait ran out after it was sent): it may have run.
class ReplyLost : public RemoteError {
  public:
    using RemoteError::RemoteError;
};

// A client-mode commit whose outcome could not be learned: its reply was lost and the server could
// not say what became of the session (a server that keeps no outcomes, or none reached). The block's
// work may have been stored; the caller shows what the store holds.
class CommitUnknown : public RemoteError {
  public:
    using RemoteError::RemoteError;
};

// A client-mode request that the server refused for its access token (401): nothing of it ran.
class TokenRefused : public RemoteError {
  public:
    using RemoteError::RemoteError;
};

// A client-mode request answered by something that is not this program's server (a reply that is
// not the server's JSON: a web server's page, another program's text). Nothing of the block was
// stored there.
class NotOurServer : public RemoteError {
  public:
    using RemoteError::RemoteError;
};

// A client-mode session that the server no longer knows (it was restarted, or the session waited
// past the server's idle time-out) before its commit arrived: nothing of the block was stored.
class SessionGone : public RemoteError {
  public:
    using RemoteError::RemoteError;
};

// A commit whose outcome was unknown and that a read of the store then answered: nothing of the
// block is stored, so the same write may be sent again (database/write_outcome.h).
class CommitNotStored : public RemoteError {
  public:
    using RemoteError::RemoteError;
};

// A client-mode block that only read (or kept up the layout the next block keeps up again, a
// CREATE ... IF NOT EXISTS) and whose end or a statement's reply did not come as the server's: what it
// read cannot be used. Nothing the user asked for was written, so it is told as a failed read, never
// as a change that may have been stored or that was not; its commit is not asked after.
class ReadFailed : public RemoteError {
  public:
    using RemoteError::RemoteError;
};

// A store's set-up at start-up (its tables, indexes and their upkeep) that failed: names the data
// file; the error that stopped it is nested in it (std::throw_with_nested), and is what a user is
// told (failure_reason).
class SetupFailed : public std::runtime_error {
  public:
    SetupFailed(std::string path, const std::string& what)
        : std::runtime_error(what), path_(std::move(path)) {}
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A read in short blocks that could not see one state of the store: other workstations changed it
// between its blocks faster than it could read the changed parts again (database/queries.h,
// read_in_one_state). Nothing was written; reading again later shows the store as it then stands.
class StoreMoving : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What kind of failure a store error is, for the words a user is told.
enum class FailureKind {
    unreachable,    // the server could not be reached: nothing was stored
    busy,           // the server answered "busy" on every try: nothing was stored
    unknown,        // a commit whose outcome is unknown: it may have been stored
    refused,        // the store (local or the server) refused the work: nothing was stored
    token_refused,  // the server refused the access token: nothing was stored
    not_server,     // the address answers, but not as this program's server: nothing was stored
    reply_lost,     // a statement's reply was lost and its block rolled back: nothing was stored
    session_gone,   // the server no longer knew the session: nothing was stored
    not_stored,     // a commit whose unknown outcome a read of the store answered: nothing was stored
    read_failed,    // a block that only read lost a reply: the data could not be read
    moving,         // a long read saw the store change under it too often: nothing shown, try again
};
// The kind of `error`: ServerUnreachable, ServerBusy, CommitUnknown, TokenRefused, NotOurServer,
// ReplyLost, SessionGone, CommitNotStored, ReadFailed, StoreMoving, and every other error as refused.
FailureKind failure_kind(const std::exception& error);
// Whether `error` is the store's answer that a table it was asked about is not there ("no such
// table"): an answer about the store, unlike a read that did not get through.
bool is_missing_table(const std::exception& error);
// What the failed work was: a change, or a read that changes nothing. A failure on the way to the
// server is told as "nothing was stored" for a change and as "the data was not read" for a read.
enum class Road { change, read };
// Why the store work failed, in `lang` (the window's language), for the user: every kind but a
// refusal is told in the phrasebook's words (the HTTP library's and a foreign server's own words
// are for the console); so is a refusal whose words (`words`, SQLite's from a local file or from the
// server, the server's, the system's or a backup's) are known: a full disk, a file that is read-only
// or busy, one that cannot be opened, a disk error or a damaged file, a table that is not there (a
// clinic renamed or deleted meanwhile), a column named twice, an interrupted statement, a broken
// rule (constraint), a request too large for the server, a session the server ended, a missing
// file, a backup that holds no database. Any other refusal is told as one, its words only as a
// detail line after the program's (words already in the window's language are kept).
std::string failure_reason(FailureKind kind, std::string_view words, std::string_view lang,
                           Road road = Road::change);
// The same for an error; besides, a settings file that another program holds or that cannot be used
// (settings::HeldByAnother, settings::Unusable) and the system's errors a user can act on
// (std::system_error: a full or read-only disk, no permission, a missing folder, a disk error) are
// told in the phrasebook's words. An error with another nested in it (std::throw_with_nested) is told
// by the nested one. Any other error that is not the store's or the system's keeps its words when
// they are known or the program's own, else (library words in a Ukrainian window) is told as work not
// done with them as a detail line.
std::string failure_reason(const std::exception& error, std::string_view lang, Road road = Road::change);
// The same for a caught error: empty for none.
std::string failure_reason(const std::exception_ptr& error, std::string_view lang, Road road = Road::change);

// ---------------------------------------------------------------------------------------------
// Values

// One SQL value: NULL, INTEGER, REAL or TEXT (UTF-8; a BLOB is read as its bytes in the text).
// Built implicitly from the usual C++ types so that parameters read naturally:
//   conn.execute("... WHERE a = ? AND b = ? AND c IS ?", {42, "text", nullptr});
// bool binds as the integer 1 or 0; std::nullopt / nullptr bind NULL.
class Value {
  public:
    using Variant = std::variant<std::monostate, long long, double, std::string>;

    Value() = default;
    Value(std::monostate) {}
    Value(std::nullptr_t) {}
    Value(std::nullopt_t) {}
    template <std::integral T>
    Value(T v) : v_(static_cast<long long>(v)) {}
    template <std::floating_point T>
    Value(T v) : v_(static_cast<double>(v)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    template <class T>
    Value(const std::optional<T>& o) {
        if (o) *this = Value(*o);
    }

    bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
    bool is_int() const { return std::holds_alternative<long long>(v_); }
    bool is_real() const { return std::holds_alternative<double>(v_); }
    bool is_text() const { return std::holds_alternative<std::string>(v_); }
    bool is_number() const { return is_int() || is_real(); }

    // Strict accessors: throw std::bad_variant_access for another kind of value.
    long long as_int() const { return std::get<long long>(v_); }
    const std::string& as_text() const { return std::get<std::string>(v_); }
    // An INTEGER or a REAL as a double; throws std::bad_variant_access otherwise.
    double as_real() const;

    // Lenient accessors: the fallback for NULL and for a value of another kind.
    long long int_or(long long fallback) const;       // INTEGER, or a REAL truncated toward zero
    double real_or(double fallback) const;            // INTEGER or REAL
    std::string text_or(std::string fallback) const;  // TEXT only

    const Variant& variant() const { return v_; }
    // The value itself, moved out (a long text is handed on without a copy).
    Variant release() && { return std::move(v_); }
    bool operator==(const Value& other) const = default;

  private:
    Variant v_;
};

using Params = std::vector<Value>;

// ---------------------------------------------------------------------------------------------
// Rows

// One result row. A plain row is read by position only; a named row (the connection's named_rows
// set before its cursors were made) is also read by column name.
// Local named rows compare names without regard to ASCII letter case and throw std::out_of_range
// for an unknown name; rows of a client session compare names exactly and give NULL for an
// unknown name (the server's rows have always behaved so).
class Row {
  public:
    enum class Naming { none, local, remote };

    Row() = default;
    Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values, Naming naming);

    std::size_t size() const { return values_.size(); }
    // Position from 0; a negative position counts from the end. Throws std::out_of_range.
    const Value& at(long long index) const;
    template <std::integral T>
    const Value& operator[](T index) const {
        return at(static_cast<long long>(index));
    }
    // By column name (named rows only; a plain row throws std::logic_error).
    const Value& operator[](std::string_view name) const;
    const Value& operator[](const char* name) const { return (*this)[std::string_view(name)]; }
    bool has(std::string_view name) const;  // whether a column of that name is readable
    bool named() const { return naming_ != Naming::none; }

    // The column names in order (empty for a plain row).
    const std::vector<std::string>& keys() const;
    const std::vector<Value>& values() const { return values_; }
    // The values, moved out of the row (for turning many rows into records without copies).
    std::vector<Value> release_values() && { return std::move(values_); }
    auto begin() const { return values_.begin(); }
    auto end() const { return values_.end(); }

  private:
    std::shared_ptr<const std::vector<std::string>> columns_;
    std::vector<Value> values_;
    Naming naming_ = Naming::none;
};

// ---------------------------------------------------------------------------------------------
// Cursors and connections

// The implementation side of a cursor (local or remote); callers use Cursor.
class CursorImpl {
  public:
    virtual ~CursorImpl() = default;
    virtual void execute(std::string_view sql, const Params& params) = 0;
    virtual void executemany(std::string_view sql, const std::vector<Params>& rows) = 0;
    virtual void execute_each(std::string_view sql, const Params& params,
                              const std::function<void(Row&&)>& sink) = 0;
    virtual std::optional<Row> fetchone() = 0;
    virtual std::vector<Row> fetchall() = 0;
    virtual std::optional<std::vector<std::string>> description() const = 0;
    virtual std::optional<long long> lastrowid() const = 0;
    virtual long long rowcount() const = 0;
};

// A cursor: runs statements with "?" parameters and hands out the rows of the last one.
// A cheap handle; copies share one cursor. Valid only inside the block of its connection.
class Cursor {
  public:
    explicit Cursor(std::shared_ptr<CursorImpl> impl) : impl_(std::move(impl)) {}

    // Runs one statement; returns the cursor itself. Parameters bind to "?" in order.
    Cursor& execute(std::string_view sql, const Params& params = {});
    // Runs the statement once per parameter row, in order; an empty list runs nothing.
    Cursor& executemany(std::string_view sql, const std::vector<Params>& rows);
    // Runs one statement and hands each row to `sink` as it is read, keeping none (a large result
    // becomes records without a second copy of every value); fetchone and fetchall find no rows
    // afterwards. A client-mode cursor receives the whole reply first and then hands its rows on.
    // What the sink throws passes on and ends the statement.
    Cursor& execute_each(std::string_view sql, const Params& params, const std::function<void(Row&&)>& sink);
    // The next row, or nullopt when none is left.
    std::optional<Row> fetchone() { return impl_->fetchone(); }
    // The rows not fetched yet (empty when none is left).
    std::vector<Row> fetchall() { return impl_->fetchall(); }
    // The result's column names; nullopt before any statement. A local cursor gives nullopt after a
    // statement without result columns, a remote one an empty list.
    std::optional<std::vector<std::string>> description() const { return impl_->description(); }
    // The row id of the row inserted by the last INSERT or REPLACE run by execute (nullopt before
    // any); other statements and executemany leave it unchanged.
    std::optional<long long> lastrowid() const { return impl_->lastrowid(); }
    // Rows changed by the last INSERT/UPDATE/DELETE/REPLACE (summed over executemany); -1 otherwise.
    long long rowcount() const { return impl_->rowcount(); }

  private:
    std::shared_ptr<CursorImpl> impl_;
};

// What a block that reads in a snapshot on the server may do ahead of its own statements, on a
// thread of its own (Connection::ask_ahead).
class AskAhead {
  public:
    virtual ~AskAhead() = default;
    // Runs a statement in the block's session now and gives its rows. Throws as a statement would.
    virtual std::vector<Row> rows(std::string_view sql, const Params& params) = 0;
    // Sends the statement in the block's session once the job has returned and the server has run
    // the block's statement that asked for the job; its reply waits for the block's own statement of
    // the very same text and values, which then takes it rather than asking the server again.
    virtual void keep(std::string sql, Params params) = 0;
};

// A connection on one data file, valid for one block only.
class Connection {
  public:
    virtual ~Connection() = default;

    // A new cursor. Throws (RemoteError "Connection is closed") on a closed remote connection.
    virtual Cursor cursor() = 0;
    // Runs one statement on a new cursor and returns that cursor.
    Cursor execute(std::string_view sql, const Params& params = {});
    // Runs the statement once per parameter row on a new cursor and returns that cursor.
    Cursor executemany(std::string_view sql, const std::vector<Params>& rows);
    // Commits the open transaction; does nothing when none is open. A remote commit that the
    // server does not confirm throws RemoteError.
    virtual void commit() = 0;
    // Discards the open transaction; does nothing when none is open.
    virtual void rollback() = 0;
    // Ends the connection; an open transaction is discarded.
    virtual void close() = 0;

    // Named rows: rows of cursors made afterwards can be read by column name too.
    void set_named_rows(bool named) { named_rows_ = named; }
    bool named_rows() const { return named_rows_; }
    // Whether this is a client-mode (remote) connection.
    virtual bool is_remote() const = 0;
    // Whether the block reads in a snapshot (DbOptions::snapshot granted): its statements see one
    // state of the store however long it runs, and it holds off no writer.
    bool in_snapshot() const { return snapshot_; }
    void set_in_snapshot(bool snapshot) { snapshot_ = snapshot; }

    // A client's block in a snapshot asks ahead of itself: `job` runs on a thread of the block's
    // own, beside its statements and in the same session (the jobs of a block one after another,
    // what they keep in the order kept), so that the server runs the block's next
    // statement while this thread reads the reply of the one before. Every statement sees the one
    // snapshot, so a reply kept ahead is the reply the statement would get now. False where nothing
    // is asked ahead (a local connection, a block not in a snapshot): the caller does the work.
    virtual bool ask_ahead(std::function<void(AskAhead&)> job) { return false; }
    // Calls `watch` with the text and values of each statement the block sends from now on, before
    // it goes, until `watch` returns true (an empty one: none). Only a client's block has any.
    virtual void watch_statements(std::function<bool(std::string_view sql, const Params& params)> watch) {}

  private:
    bool named_rows_ = false;
    bool snapshot_ = false;
};

// ---------------------------------------------------------------------------------------------
// The block

struct DbOptions {
    // Busy time-out in seconds while the local connection is opened and set up; every statement of
    // the block then waits at most 30 s for another connection's lock. Not used in client mode.
    double timeout = 30.0;
    // Rows by column name as well as by position (the same as set_named_rows(true) at once).
    bool named_rows = false;
    // The block reads what decides its writes (a balance, a paid mark, a free number, "already
    // posted"): it takes the file's write lock before its first statement, so that no other
    // connection or process writes between its read and its write. A local block begins with
    // "BEGIN IMMEDIATE" (waiting up to `timeout` for the lock); a client session holds the lock
    // from its start anyway.
    bool write_lock = false;
    // The block is a write (database::write_once sets it): a failure before it changed anything is
    // told as a change that was not stored, never as data that could not be read; a block without
    // it is a read until a statement changes the store.
    bool writes = false;
    // The block is the program's own upkeep (the layout's set-up at start-up, a cache trimmed), not a
    // change someone asked for: the asking after its commit is not told to the window
    // (set_commit_asking_listener).
    bool upkeep = false;
    // The block only reads, and its statements must see one state of the store: a local block begins
    // a transaction ("BEGIN") instead of running each statement on its own; a client session is one
    // transaction anyway.
    bool one_state = false;
    // The block only reads, and asks for a snapshot: every block that writes nothing says so, so that
    // no read, however slow its link, holds a writer. A local file that keeps the write-ahead log is
    // read in a transaction of its own beside the process's other blocks (no path lock, never the
    // write lock), and a client session says at its begin that it only reads, which a server whose
    // file keeps the log confirms by running it in a snapshot beside the line of writers. Whether it
    // was granted is Connection::in_snapshot(); when not, the block is an ordinary block (with
    // one_state, one transaction). Nothing in such a block may write. A read that must see the end of
    // a commit that may still be under way (asking after a write whose reply was lost) is not one:
    // a snapshot may be taken before that commit ends, a block in the line begins after it.
    bool snapshot = false;
};

// One block on a data file as a scoped object. The constructor opens the connection (local store:
// takes the path's lock, opens and sets up the file; client store: begins a server session) and throws when
// it cannot. commit() commits and closes; a DbBlock destroyed without commit() rolls back and closes (errors
// of that clean-up are swallowed). Prefer get_safe_db_connection, which also applies the rules for which
// errors are rolled back and which error reaches the caller.
class DbBlock {
  public:
    explicit DbBlock(const Store& store, DbOptions options = {});
    ~DbBlock();
    DbBlock(const DbBlock&) = delete;
    DbBlock& operator=(const DbBlock&) = delete;

    Connection& connection() { return *conn_; }
    // Normal end: commit, then close. Throws what the commit or the close throws (after rolling back
    // and closing).
    void commit();
    // End after the caller's work failed with `error`: rolls back (always for a client session; for a
    // local connection only when `error` is a DatabaseError), closes, and returns normally so that the
    // caller rethrows its own error; throws instead when the rollback or the close fails.
    void abort(std::exception_ptr error);

  private:
    void close_and_release();
    // Opens a local block in the write-ahead log's snapshot, without the path's lock; false (nothing
    // kept open) when the file keeps a rollback journal.
    bool open_snapshot(const std::string& db_path, const DbOptions& options);

    std::unique_ptr<Connection> conn_;
    std::shared_ptr<void> lock_;  // holds the path's lock for a local block
    bool done_ = false;
};

// Opens a block on `store`, runs work(Connection&) and
// returns its result. A normal end commits; an error rolls back as DbBlock::abort says and passes
// on; the connection is closed in every case, before the error reaches the caller.
template <class F>
decltype(auto) get_safe_db_connection(const Store& store, F&& work, DbOptions options = {}) {
    DbBlock block(store, options);
    using R = std::invoke_result_t<F&, Connection&>;
    try {
        if constexpr (std::is_void_v<R>) {
            std::invoke(work, block.connection());
            block.commit();
        } else {
            R result = std::invoke(work, block.connection());
            block.commit();
            return result;
        }
    } catch (...) {
        block.abort(std::current_exception());
        throw;
    }
}

// get_safe_db_connection for a block that only reads (DbOptions::snapshot): every road that writes
// nothing opens its block so, locally a read transaction that never takes the write lock, in client
// mode a read-only session beside the line of writers.
template <class F>
decltype(auto) read_block(const Store& store, F&& work, DbOptions options = {}) {
    options.snapshot = true;
    return get_safe_db_connection(store, std::forward<F>(work), options);
}

// ---------------------------------------------------------------------------------------------
// The process

// Called first in main(), before any thread starts or any connection opens: how the threads share
// the process's memory (each its own heap, which keeps what a closed connection's page cache freed
// for the next one) and SQLite keeping no count of its memory (a lock every connection's every
// allocation took). Every program and benchmark calls it, and the tests whose verdict is on
// several workstations' waits in one process.
void set_up_process_memory();

// ---------------------------------------------------------------------------------------------
// Shared set-up of every SQLite connection of the program (local blocks and server sessions)

// Registers the Unicode "lower" and "upper" SQL functions (full case mapping; non-text values come
// back unchanged), the search function qv_search and qv_change_counter() (the file's change counter,
// which every commit of a change moves, read inside a transaction only: reads in several blocks ask
// it whether the store changed between them), and runs the pragmas foreign_keys = ON and
// busy_timeout=30000. The file keeps a write-ahead log (journal_mode=WAL, synchronous=FULL): readers
// read in a snapshot of their own, holding off no writer and waiting for none; where the log cannot
// work (a file on a file system shared with other computers, see config::on_shared_file_system) it
// keeps the rollback journal (journal_mode=TRUNCATE, synchronous=NORMAL). A file changes its mode only
// when no other connection has it open: until then it keeps the one it has. Throws DatabaseError.
void prepare_connection(sqlite3* db);

// Whether the connection's file keeps a write-ahead log, so that a transaction that only reads sees
// one state of the store however long it runs, and holds off nobody.
bool in_write_ahead_log(sqlite3* db);

// Before the commit of a transaction that changed the store (`changed`): on a file with the
// write-ahead log, has the commit write the header's page, whose change counter then moves as the
// log is folded into the file, so that qv_change_counter() moves at every such commit even across
// the log's folding (when every connection has closed, or after a checkpoint). The page is written
// as it is (the user version it holds is set again). Nothing on a file with a rollback journal,
// whose every commit moves the counter. Throws DatabaseError.
void move_change_counter(sqlite3* db, bool changed);

// Closes the connections this thread keeps open between its blocks (see the local connection). With
// none open a file with the write-ahead log has its log folded into it when the last connection of
// any program closes: for tools and tests that move or copy a store file, which hold its data then.
void close_kept_connections();
// Gives up the local blocks under way, for an end of the program that does not wait for them: each
// is interrupted (its transaction rolled back, as a killed process's is) and no block begins from
// then on (DatabaseError). Their reads then hold no log back from being folded into its file.
void end_local_blocks();
// Closes the connections kept between blocks (by any thread) whose file is no longer the one at
// `path` as they left it (another put in its place by a rename, or copied over it in place), without
// folding their log into the file now at the name: for every connection about to be opened on
// `path`, which would otherwise share that log with them.
void close_kept_connections_of_replaced(const std::string& path);

// The stores' logs. Every file prepare_connection sets up with the write-ahead log is watched by a
// thread of the process: once its log has not been written for a moment (two seconds), its commits
// are copied into the file and the log is emptied (a truncating checkpoint that never waits for a
// reader or a writer; one that could not be made is tried again a second later). The .db alone then
// holds every commit whenever the program is not writing. The first look at a file also removes what
// killed writes left beside it (remove_leftovers_beside).
void watch_log(const std::string& path);
// Folds the log of the store at `path` into its file now, waiting up to `wait` for readers and
// writers; true when the log is empty afterwards (or there is none). Sets a foreign log aside first.
bool fold_log(const std::string& path, std::chrono::milliseconds wait);
// fold_log on every watched store: for every orderly end of a program. True when all are folded.
bool fold_logs(std::chrono::milliseconds wait);
// Ends the watching thread (at the end of a program, after its last fold).
void stop_log_folding();
// How long a log stays unwritten before it is folded. For tests.
void set_log_idle_time(std::chrono::milliseconds idle);

// Sets aside the log beside `path` when it cannot be the log of the file now at that name: the file
// says in its header that it keeps the rollback journal (a backup or a copy put at the name by hand
// after a crash) while a log with commits lies beside it that no process has open. SQLite would
// replay that log over the file. Or the file keeps the log too, but the record written beside the
// log when it was begun ("<name>-wal-of") names another file, or a state of this one the file cannot
// have come to from that log (a copy put back by hand after a crash). The log is renamed
// "<name>-wal.set-aside-<time>-<pid>" beside it, never deleted. True when a log was set aside. For a
// connection `db` on the store that has read nothing yet (its header is read through the connection's own
// file handle: a handle of its own closed here would drop the locks of the process's other connections on the
// file); prepare_connection does this before its first read.
bool set_aside_foreign_log(sqlite3* db);
// The logs this process has set aside (their names now), the first first: for the window to tell.
std::vector<std::string> logs_set_aside();

// Removes what writes of this system killed half-way left beside the store at `path`, when the
// process named in the file's name is no longer running: a replaced store's temporary copy
// ("<name>.tmp-<pid>-<n>", with "-journal", "-wal" or "-shm" after it) and a start's write probe
// (".quorvel_write_probe_<pid>"). Nothing on a shared file system, whose pids are other computers'.
void remove_leftovers_beside(const std::string& path);

// Whether connections set up from now on put their files in the write-ahead log (the default) or
// keep the rollback journal, as a file on a shared file system does. For tests of that road.
void use_write_ahead_log(bool use);

// The whole result of one statement, read to its end.
struct StatementResult {
    std::vector<std::string> columns;  // empty when the statement has no result columns
    std::vector<std::vector<Value>> rows;
    bool changes_rows = false;        // an INSERT, UPDATE, DELETE or REPLACE
    bool inserts_row = false;         // an INSERT or REPLACE
    long long changes = 0;            // rows changed (meaningful when changes_rows)
    long long last_insert_rowid = 0;  // the connection's last inserted row id afterwards
};

// Runs exactly one statement on `db` with `params` bound to its "?" placeholders in order and reads
// all its rows. Text after the first statement (other than blanks and comments) and a parameter count
// that differs from the placeholders are refused. Starts no transaction. `max_result_bytes` (0: no
// limit) bounds the bytes of the values read; a larger result is refused. Throws DatabaseError.
StatementResult run_statement(sqlite3* db, std::string_view sql, const Params& params,
                              std::size_t max_result_bytes = 0);

// One statement prepared on `db` once and run any number of times, each run with its own
// parameters, as run_statement runs it. Refuses text after the first statement. Not copyable; `db`
// must outlive it. Throws DatabaseError.
// One row of a statement as SQLite holds it while the statement steps, read where it lies: valid
// only during the call it is handed to. Each value is of one of Value's kinds (a blob's bytes are
// read as a text, as Value reads them).
class RowColumns {
  public:
    enum class Kind { null, integer, real, text };
    int size() const { return count_; }
    Kind kind(int i) const;
    long long integer(int i) const;
    double real(int i) const;
    std::string_view text(int i) const;
    // The value at `i` as a Value of its own.
    Value value(int i) const;

  private:
    friend class PreparedStatement;
    RowColumns(sqlite3_stmt* stmt, int count) : stmt_(stmt), count_(count) {}
    sqlite3_stmt* stmt_;
    int count_;
};

class PreparedStatement {
  public:
    PreparedStatement(sqlite3* db, std::string_view sql);
    ~PreparedStatement();
    PreparedStatement(const PreparedStatement&) = delete;
    PreparedStatement& operator=(const PreparedStatement&) = delete;
    StatementResult run(const Params& params, std::size_t max_result_bytes = 0);
    // The same, handing each row to `sink` as it is read instead of keeping it in the result.
    StatementResult run(const Params& params, std::size_t max_result_bytes,
                        const std::function<void(std::vector<Value>&&)>& sink);
    // The same, handing each row to `sink` where it lies, without making its values.
    StatementResult run_columns(const Params& params, std::size_t max_result_bytes,
                                const std::function<void(const RowColumns&)>& sink);
    // The result's columns (known once prepared).
    int column_count() const;
    std::string column_name(int index) const;

  private:
    // Binds `params`, then hands each row to `each` until the statement is done; `result` gets the
    // columns and what the statement changed.
    template <class Each>
    void step(const Params& params, StatementResult& result, Each&& each);

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    bool changes_rows_ = false;
    bool inserts_row_ = false;
};

// Whether the statement's first keyword is INSERT, UPDATE, DELETE or REPLACE (comments and blanks
// skipped).
bool is_data_change(std::string_view sql);

// Whether the statement may change what the store holds in a way someone must be told of: false
// for a read (SELECT, VALUES, EXPLAIN, a WITH that changes nothing, a PRAGMA that reads or sets the
// connection's foreign_keys) and for the layout's upkeep (CREATE ... IF NOT EXISTS), which the next
// block repeats; true for everything else.
bool changes_store(std::string_view sql);

// Whether the statement opens writing work: a data change, or a SAVEPOINT (which groups writes). A
// local connection outside a transaction begins one with the write lock before such a statement.
bool opens_write_work(std::string_view sql);

// Full Unicode case mapping of UTF-8 text, as the SQL functions do it.
std::string unicode_lower(std::string_view utf8);
std::string unicode_upper(std::string_view utf8);

// ---------------------------------------------------------------------------------------------
// Client side of the network database server

// The reply of an HTTP request: status code and body text; json() reads the body.
struct HttpReply {
    long status = 0;
    std::string body;
};

// The largest reply a client accepts from the server (and the most a server's reply may carry).
inline constexpr std::size_t MAX_REPLY_BYTES = 256u << 20;
// The most memory a statement's reply may take on the client: its text and the rows, values and
// texts it unpacks to, together. A reply of many tiny rows unpacks to many times its size.
inline constexpr std::size_t MAX_REPLY_MEMORY = 640u << 20;

// Tries and waits of the requests that a remote connection sends. The defaults are the protocol's.
struct RemoteTiming {
    double session_timeout = 10.0;                  // begin, commit, rollback
    double statement_timeout = 30.0;                // execute
    int max_retries = 3;                            // tries in all
    double delay = 1.0;                             // wait after a failed try
    std::size_t max_reply_bytes = MAX_REPLY_BYTES;  // a larger reply is refused
    // A statement's reply that would take more memory (text and rows together) is refused.
    std::size_t max_reply_memory = MAX_REPLY_MEMORY;
    // A commit whose reply was lost is asked after for this long (seconds from the loss), with
    // pauses between the asks that double from the first to the longest: a network blip, a server
    // paused or restarted within seconds, is outlasted (the server keeps each outcome ten minutes).
    // Only a server that stays away longer, or no longer knows the session, leaves it unknown.
    double commit_ask_for = 20.0;
    double commit_ask_first_pause = 0.1;
    double commit_ask_longest_pause = 2.0;
};

// How the asking after a commit whose reply was lost goes, for a window that waits on it.
struct CommitAsking {
    double waited = 0.0;  // seconds since the reply was lost
    double most = 0.0;    // seconds it is asked for at most
    bool ended = false;   // the asking is over: the outcome is known, or it stays unknown
};
// The one listener of the process to every commit's asking (an empty function: none). It is called
// on the thread of the block that asks (a worker, never the UI thread): as the asking starts, after
// each ask that got no answer, and once as it ends. It must not block.
void set_commit_asking_listener(std::function<void(const CommitAsking&)> listener);
// What a window tells while a commit is asked after, in `lang`: how long so far, of how long at most.
std::string commit_asking_text(const CommitAsking& asking, std::string_view lang);

// What makes make_post_request try again. A connection failure (nothing was sent) always does, and
// so does the server's own 503 "busy" (nothing ran). A time-out while waiting for the reply only when
// `retry_after_timeout`, and any other 502, 503 or 504 (from something between client and server)
// only when `retry_gateway`: a statement or a commit that may have reached the server is never sent
// twice.
struct RetryPolicy {
    int max_retries = 3;
    double delay = 1.0;
    bool retry_after_timeout = true;
    bool retry_gateway = true;
    std::size_t max_reply_bytes = MAX_REPLY_BYTES;  // a larger reply is refused (not tried again)
};

// Sends a POST through the process's one pooled HTTP session (keep-alive, connections shared by all
// threads). Query parameters are URL-encoded; `json_body` (compact JSON text) is sent with
// "Content-Type: application/json" when given. Returns any reply that is not tried again (see
// RetryPolicy). Throws RemoteError with the HTTP client's text for a connection failure or a time-out
// (the latest one seen; ServerUnreachable when no try reached the server or only gateways answered,
// ReplyLost when one may have run), ServerBusy after "busy" on every try, a reply over
// max_reply_bytes, or a 200 reply nested over 32 deep or with an overlong text (refused as it arrives; others
// keep 64 KiB).
HttpReply make_post_request(const std::string& url, const std::map<std::string, std::string>& headers,
                            const std::map<std::string, std::string>& params,
                            const std::optional<std::string>& json_body, double timeout,
                            RetryPolicy retry = {});

namespace detail {
class AheadWorker;
}

// The connection of a client-mode block: one session on the network database server.
class RemoteDatabaseConnection : public Connection {
  public:
    // Sends nothing. `db_name` is the last component of `db_path`.
    RemoteDatabaseConnection(std::string db_path, std::string server_url, std::string token,
                             RemoteTiming timing = {});
    ~RemoteDatabaseConnection() override;

    // Begins the session under a name of its own, so that a begin sent again after a lost reply gets
    // the same session. Throws RemoteError "API Server Connection Error: ..." (of the failure's kind;
    // a reply lost or answered by something between is a ReadFailed for a session that is not a
    // write, since a read is all it would have been).
    void open();
    Cursor cursor() override;
    // Throws RemoteError unless the server answers 200 "committed"; the session is forgotten either way.
    // A session that only read ends with one try, its failure a ReadFailed. A try whose reply is lost, or
    // is answered by something between (a 502, 503 or 504 of a gateway, a page that is not the
    // server's JSON), is asked again, with growing pauses for up to
    // RemoteTiming::commit_ask_for (the server answers as the first commit ended); CommitUnknown when
    // the outcome cannot be learned so. SessionGone when the first try finds the session unknown.
    void commit() override;
    void rollback() override;  // never throws
    void close() override;     // never throws; rolls back an open session first
    bool is_remote() const override { return true; }
    bool ask_ahead(std::function<void(AskAhead&)> job) override;
    void watch_statements(std::function<bool(std::string_view sql, const Params& params)> watch) override {
        watch_ = std::move(watch);
    }
    // The server's reply to one statement of the session: a reply kept ahead for the very same
    // request, or the request's own. Throws as make_post_request does.
    HttpReply statement_reply(std::string_view sql, const Params& params);

    const std::string& db_name() const { return db_name_; }
    const std::string& server_url() const { return server_url_; }
    const std::string& token() const { return token_; }
    const std::optional<std::string>& session_id() const { return session_id_; }
    const RemoteTiming& timing() const { return timing_; }
    bool closed() const { return closed_; }
    // Notes a statement about to be sent: whether the session has changed the store (changes_store).
    void note_statement(std::string_view sql) {
        if (!changed_ && changes_store(sql)) changed_ = true;
    }
    // Whether a statement of the session may have changed the store; until then the session is a
    // read, whose failures are ReadFailed (or the kind that says nothing was sent) and whose commit
    // is never asked after.
    bool changed() const { return changed_; }
    // The session is a write from its start (DbOptions::writes): its begin's and its statements'
    // failures say nothing was stored, never that nothing could be read.
    void set_writes(bool writes) { writes_ = writes; }
    bool writes() const { return writes_; }
    // The session is the program's own upkeep (DbOptions::upkeep): the asking after its commit is
    // not told to the listener.
    void set_upkeep(bool upkeep) { upkeep_ = upkeep; }
    // The session only reads and asks the server for a snapshot at its begin (DbOptions::snapshot);
    // in_snapshot() tells whether the server confirmed it.
    void set_reads_only(bool reads_only) { reads_only_ = reads_only; }

  private:
    // Asks the server again for the outcome of session `sid`, whose commit's reply was lost
    // (`lost` says how), until it answers; the answer (any but the server's "busy" or a gateway's).
    // Throws CommitUnknown when no answer comes in time or the server no longer knows the session.
    HttpReply ask_after_commit(const std::string& sid, std::string lost);
    // Ends what is asked ahead: the jobs not begun are dropped, the one under way ends first.
    void end_ahead() noexcept;

    std::string db_path_;
    std::string db_name_;
    std::string server_url_;
    std::string token_;
    std::optional<std::string> session_id_;
    RemoteTiming timing_;
    bool closed_ = false;
    bool changed_ = false;
    bool writes_ = false;
    bool upkeep_ = false;
    bool reads_only_ = false;
    std::unique_ptr<detail::AheadWorker> ahead_;
    std::function<bool(std::string_view, const Params&)> watch_;
};

// For tests and tools: the timing that client blocks use (the protocol's defaults unless replaced).
void set_remote_timing(const RemoteTiming& timing);
RemoteTiming remote_timing();

}  // namespace database
