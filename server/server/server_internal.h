// The session table of the server: what the four session routes do, apart from HTTP.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "database/database.h"
#include "server/server.h"
#include "server/server_http.h"

struct sqlite3;

namespace server::detail {

// An error reply: status and the "detail" text.
struct HttpError {
    int status;
    std::string detail;
};

// A text appended to `out` as JSON, exactly as the JSON library writes it in the compact form with
// invalid UTF-8 replaced (the form of every reply of the server).
void append_json_text(std::string& out, std::string_view text);

// A statement's reply ({"columns":[...],"rows":[[...],...],"lastrowid":...,"rowcount":...}) written
// as its rows are read, without a tree of them and without making their values. The first rows are
// written as they come; once the reply is large, its rows are copied as they lie into batches that
// helper threads write while the statement steps on, each batch to a text of its own, put together
// in the rows' order at the end. A batch the helpers are too far behind to take is written by the
// statement's own thread: it never waits for them.
class StatementReplyWriter {
  public:
    explicit StatementReplyWriter(const std::vector<std::string>& columns);
    ~StatementReplyWriter();
    StatementReplyWriter(const StatementReplyWriter&) = delete;
    StatementReplyWriter& operator=(const StatementReplyWriter&) = delete;
    void add_row(const database::RowColumns& row);
    // The reply's text; throws what a helper met (the memory for a batch's text).
    std::string finish(std::optional<long long> lastrowid, long long rowcount) &&;

  private:
    class Helpers;
    void hand_on_batch();

    std::string text_;  // the reply's head and the rows written as they came
    bool any_row_ = false;
    std::string batch_;     // the rows not yet handed on, copied as they lay
    bool batches_ = false;  // the rows go on in batches
    std::unique_ptr<Helpers> helpers_;
};

// The detail of a 503 reply: nothing ran, the client may try again.
inline constexpr const char* BUSY = "busy";

// The open sessions and the admission to the data files. Safe to call from any number of worker
// threads: the table has its own lock, held only briefly; each session has a lock of its own, held
// while its statement, commit or rollback runs. No request holds anything that another session's
// requests need, so a wait for a file never holds up the rest of the server.
class SessionTable {
  public:
    explicit SessionTable(const ServerOptions& options)
        : options_(options), max_result_(options.limits.max_result) {}
    ~SessionTable();

    // The largest request body whose statement may be answered at once (try_execute_at_once), and
    // the time such a statement may run.
    static constexpr std::size_t kLongestAtOnce = 64u << 10;
    static constexpr std::chrono::microseconds kAtOnceBudget{500};

    // The cap on a statement's result from now on (ServerLimits::max_result).
    void set_max_result(std::size_t bytes) { max_result_ = bytes; }

    // Each throws HttpError for a refusal. A begin that names itself (`begin_id`, the client's
    // own name for it; empty: none) and finds the session an earlier begin of that name opened,
    // with nothing run in it yet, answers with that session: the earlier reply was lost.
    // `connection` is the request's connection (none: not watched). A begin whose client closes it
    // while the begin waits for its file leaves the line (503, heard by nobody); a session whose
    // client has gone away (client_gone) is rolled back by the clean-up.
    //
    // A begin that says it only reads (`reads_only`) on a file that keeps the write-ahead log opens a
    // session beside the line of writers: it waits for no turn and holds none, its transaction reads
    // one snapshot of the file however long it runs and holds off no writer, it may change nothing,
    // and its reply says "read_only": true. On a file with a rollback journal it is an ordinary
    // session, whose reply says nothing of it. Such readers have a budget of their own
    // (ServerLimits::max_read_sessions), apart from the writers' sessions and the line.
    //
    // A begin that says its client keeps its connection through the block (`keeps_connection`) makes
    // that connection's close, after a reply and with nothing heard since, its client gone.
    nlohmann::ordered_json begin_session(const std::string& db_name, const std::string& begin_id = {},
                                         std::shared_ptr<ConnectionWatch> connection = nullptr,
                                         bool reads_only = false, bool keeps_connection = false);
    // The reply's JSON text (see StatementReplyWriter).
    std::string execute_sql(const std::string& session_id, const std::string& sql,
                            const nlohmann::json& params,
                            std::shared_ptr<ConnectionWatch> connection = nullptr);
    // A request of the session has begun to arrive on `connection`: the session's client is there.
    void heard_from(const std::string& session_id, std::shared_ptr<ConnectionWatch> connection);
    // The same for a statement that can be answered at once, on a thread that must not wait: a
    // query (it changes nothing) of a session that no other request uses, that ends within
    // `budget`, and whose text is not known to run far past it (known_slow). nullopt when it
    // cannot be answered so (the statement is then left as it was before, to be run by
    // execute_sql); throws HttpError as execute_sql does.
    std::optional<std::string> try_execute_at_once(const std::string& session_id, const std::string& sql,
                                                   const nlohmann::json& params,
                                                   std::chrono::microseconds budget,
                                                   std::shared_ptr<ConnectionWatch> connection = nullptr);
    // A commit of a session that a commit ended a short while ago (ENDED_KEPT) answers as that one
    // did: its reply may have been lost, and the client asks again.
    nlohmann::ordered_json commit_session(const std::string& session_id);
    nlohmann::ordered_json rollback_session(const std::string& session_id);
    void cleanup_inactive_sessions();
    // Rolls back and closes every open session and turns waiting begins away (the server is
    // stopping); begins are refused until reopen().
    void close_all();
    void reopen();
    // The start's look at the two files it serves: another program's file at a store's name is
    // refused to every begin from then on (database::refuse_store), and said on the console.
    void refuse_foreign_stores();
    std::size_t size() const;
    std::size_t waiting() const;  // begins waiting for their file
    // Sessions begun so far: read-only ones in a snapshot (`readers`), or those in the line.
    std::size_t begun(bool readers) const { return readers ? begun_readers_.load() : begun_writers_.load(); }

  private:
    // How a commit ended a session: committed, or the failure's text.
    struct Ended {
        bool committed = false;
        std::string failure;
    };
    struct Session {
        std::string id;
        std::string file;
        std::string begin_id;  // the client's name of the begin that opened it (may be empty)
        bool used = false;     // a statement was sent to it; guarded by the table's lock
        sqlite3* conn = nullptr;
        long long changes_before = 0;  // the connection's changes when the session began
        double last_active = 0;        // guarded by the table's lock
        // The connection of its latest request; guarded by the table's lock.
        std::shared_ptr<ConnectionWatch> connection;
        // That connection's replies when the request was taken: while the count is still this, a reply
        // on its way there is this session's own; a later one is another request's on the same
        // connection (a client keeps one connection for all its sessions).
        std::uint64_t connection_replies = 0;
        void take_connection(std::shared_ptr<ConnectionWatch> c) {
            connection_replies = c ? c->replies() : 0;
            connection = std::move(c);
        }
        // Its own reply is on its way to its client and the client is taking it: the library is
        // sending it, or the kernel holds bytes of it that the client has not taken, and the client
        // took some within the last `window_ms` (steady clock).
        bool replying(std::int64_t now_ms, std::int64_t window_ms) const {
            if (!connection) return false;
            const std::uint64_t replies = connection->replies();
            const bool sending = connection->replying();
            // Being sent; or handed over whole, with no later reply of the connection sent after it.
            if (!(replies == connection_replies && sending) &&
                !(replies == connection_replies + 1 && !sending))
                return false;
            const ConnectionWatch::Delivery d = connection->delivery();
            return d.pending && now_ms - d.took_ms <= window_ms;
        }
        // The connection of a request of it that has begun to arrive and is not yet worked on (a body
        // still coming); guarded by the table's lock. While it is open the client is there.
        std::shared_ptr<ConnectionWatch> arriving;
        std::uint64_t arriving_replies = 0;  // that connection's replies when the request began to arrive
        bool reads_only = false;             // a read in a snapshot, beside the line (set at its begin)
        bool keeps_connection = false;       // its client keeps its connection through it (set at its begin)
        int in_flight = 0;                   // statements being run; guarded by the table's lock
        std::mutex use;                      // held while the connection runs something
        bool ended = false;                  // guarded by `use`
        // SQLite ended the transaction itself (an OR ROLLBACK conflict, an interrupted write): what
        // the session did is undone, so nothing more may run in it and its commit must fail.
        bool lost = false;                  // guarded by `use`
        std::int64_t deadline_ms = 0;       // the running statement's time limit (steady clock)
        bool overran = false;               // the running statement was stopped at its time limit
        std::int64_t at_once_until_us = 0;  // the budget of a statement run at once (steady clock)
        bool over_budget = false;           // that statement was stopped at its budget
        // The outcome of the commit that ended it, once known.
        std::shared_future<Ended> ended_by_commit;
    };
    // A session a commit ended, kept a while for a repeated commit.
    struct Kept {
        double at = 0;
        std::shared_ptr<Session> session;
    };
    // Admission to one data file: the holder's flag and the waiting begins in arrival order.
    struct FileSlot {
        bool held = false;
        std::deque<std::uint64_t> queue;
        std::map<std::string, std::uint64_t> named;  // the waiting begins that name themselves
        double last_wait = -1;  // when a begin last waited for this file (the table's clock)
    };

    // Marks a statement of the session as running until the mark ends; the session's idle time
    // then counts from the statement's end.
    class InFlight {
      public:
        InFlight(SessionTable& table, std::shared_ptr<Session> session)
            : table_(table), session_(std::move(session)) {}
        ~InFlight();
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;
        Session& session() const { return *session_; }

      private:
        SessionTable& table_;
        std::shared_ptr<Session> session_;
    };
    // Finds the session and marks a statement of it running (table lock held); 404 when absent.
    std::shared_ptr<Session> mark_running(const std::string& session_id,
                                          std::shared_ptr<ConnectionWatch> connection);
    // Whether the session's client has gone away (table lock held): it closed the connection of its
    // latest request before the reply reached it.
    static bool client_gone(const Session& s);
    // Whether a request of the session is arriving on a connection still open (table lock held).
    static bool arriving(const Session& s);
    // Whether a begin waits for the session's file, or did since the session's last request (table
    // lock held).
    bool waited_for(const Session& s) const;
    // Whether a reader's begin was turned away for the readers' budget since the session's last
    // request (table lock held): the readers are then judged as a session others wait for.
    bool readers_wanted(const Session& s) const { return last_reader_refusal_ >= s.last_active; }
    std::size_t readers() const;  // open read-only sessions (table lock held)
    std::size_t writers() const;  // the others (table lock held)

    double now() const;
    void say(const std::string& line) const;
    std::shared_ptr<Session> find(const std::string& id);  // table lock held
    std::shared_ptr<Session> take(const std::string& id);  // out of the table; 404 when absent
    // The outcome of an earlier commit of `id`, waited for while it runs; nullopt when none is kept.
    std::optional<Ended> earlier_commit(const std::string& id);
    // Drops kept outcomes past ENDED_KEPT and beyond ENDED_KEPT_COUNT (table lock held).
    void forget_old_outcomes();
    // Waits for the file's turn; throws 503 "busy" when it does not come in time. A begin named
    // `name` (empty: none) takes the place of a waiting begin of the same name, which then leaves
    // (503); and while it waits, the session that begin opened (nothing run in it yet) is handed to it
    // instead of the turn: the file is not held for it then.
    std::shared_ptr<Session> admit(const std::string& file, const std::string& name,
                                   const std::shared_ptr<ConnectionWatch>& connection);
    // The session a begin named `name` opened on `file` with nothing run in it, if any (table lock held).
    std::shared_ptr<Session> unused_named(const std::string& name, const std::string& file) const;
    void release(const std::string& file);
    // A session's connection, set up and hardened; 500 when that fails. The set-up reads the file:
    // when another connection holds it in a way that keeps readers out (a writer committing, or one
    // whose changes outgrew its cache), it waits at most `lock_wait` seconds and then gives nullptr.
    sqlite3* open_connection(const std::string& path, double lock_wait);
    // Whether a query of this text is sure to run past the budget of one answered at once: a
    // worker's run of it took twice the budget or more (ran_on_worker). It then goes to a worker
    // straight away, until a worker's run of it takes less than the budget (the machine's load has
    // passed). One near the budget is still tried at once: a worker's answer costs its client a
    // thread's wake-up more. Keyed by the text's hash; a collision only sends a quick statement to a
    // worker.
    bool known_slow(std::string_view sql) const;
    void ran_on_worker(std::string_view sql, std::chrono::microseconds took);
    // Begins the session's transaction with the write lock; closes the connection and answers 503
    // "busy" when the lock does not come in time, 500 for any other failure.
    void begin_transaction(sqlite3* db, Session& session);
    // Begins a read-only session's transaction in the file's snapshot; false (the connection left as
    // it was) when the file keeps a rollback journal, where a reader would hold off the writers.
    bool begin_snapshot(sqlite3* db, Session& session);
    // Takes the session out of the table and ends it with `statement`; a failure answers 500 with
    // `failure` and the error's text.
    nlohmann::ordered_json end_session(const std::string& session_id, const char* statement,
                                       const char* failure, const char* done, const char* status);
    // Ends a session already out of the table: `statement` (COMMIT or ROLLBACK) on its open
    // transaction, then the close, then its file is free again. Sets `error` to the first failure's
    // text; a COMMIT fails when the transaction is no longer open. False when the session had
    // already ended.
    bool finish(Session& session, const char* statement, std::string& error);
    // Marks the session lost when its transaction is no longer open after a statement (`use` held).
    static bool check_transaction(Session& session);
    static int progress(void* session);
    // A session whose reply is still on its way has its client there: its silence begins no earlier
    // than now (table lock held).
    void note_replying(Session& s, double t) const;
    // How long a reply on its way may go without its client taking a byte (ServerLimits::body_window).
    std::int64_t reply_window_ms() const;
    // Whether a clean-up would end a session now (table lock held).
    bool any_expired() const;
    bool is_expired(const Session& s, double t) const;
    // Whether a session has gone without a request longer than it may (table lock held).
    bool timed_out(const Session& s, double t) const;

    const ServerOptions& options_;
    std::atomic<std::size_t> max_result_;  // ServerLimits::max_result, settable while serving
    mutable std::mutex mutex_;             // the table, the slots and the counters
    std::condition_variable turn_;
    std::vector<std::shared_ptr<Session>> sessions_;  // in the order they began
    std::deque<Kept> ended_;                          // sessions commits ended, oldest first
    std::map<std::string, FileSlot> files_;
    std::uint64_t next_ticket_ = 0;
    std::size_t waiting_ = 0;
    double last_reader_refusal_ = -1;  // when a reader's begin was last turned away for the budget
    std::atomic<std::size_t> begun_readers_{0}, begun_writers_{0};
    bool stopping_ = false;
    static constexpr std::size_t kSlowTexts = 4096;
    mutable std::mutex slow_mutex_;
    std::unordered_set<std::size_t> slow_;  // the hashes of queries too slow to answer at once
    std::atomic<bool> any_slow_{false};
};

}  // namespace server::detail
