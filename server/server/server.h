// server: the network database server. Client installations run their SQL on this installation's two
// data files over HTTP, each block of theirs one session (one transaction on one data file).
//
// Routes: GET /api/ping; POST /api/session/begin?db_name=…, /api/session/execute?session_id=… (JSON
// body {"sql": …, "params": […]}), /api/session/commit?session_id=…, /api/session/rollback?session_id=….
// The four session routes require the header X-Token equal to the installation's access token.
// A begin may name itself (begin_id=…, the client's random text): the same begin sent again, its
// first reply lost, gets the session the first one opened while nothing has run in it; one that says
// keeps_connection=1 tells that its client keeps its connection through the block, so that the
// connection's close is its client gone (other fields are passed over, as older servers pass over
// this one). A commit of a
// session that a commit ended within ENDED_KEPT seconds answers as that commit did (200 "committed",
// or 500 with its failure), so that a client whose commit reply was lost can ask again safely.
// Connections are read and written by a few event threads; the session requests are served side by
// side by a pool of workers, except a query that can be answered at once (it waits for nothing and
// ends within half a millisecond), which its event thread answers itself. Sessions on one data file are
// admitted one at a time: a begin for a file in use waits (at most ServerLimits::admission_wait) for the
// session before it to end, then answers 503 "busy" (nothing ran; clients try again); the line has a
// bound of its own (ServerLimits::max_waiting), and read-only sessions a budget of their own. Sessions
// idle for more than SESSION_TIMEOUT seconds (CONTENDED_TIMEOUT when another begin waits for their
// file or a reader for a reader's place) are rolled back by a clean-up timer and at the next session
// request, and so are those whose client has gone away: it closed the connection of its latest request
// before the reply reached it (or, having said it keeps it, closed it at all, while others wait). A
// session whose statement runs, whose request is still arriving (a body on a slow link) or whose reply
// its client is still taking (until the kernel holds none of it) is never idle. A begin
// whose client closes its connection while it waits for its file leaves the line; a begin never fails
// for a file that another connection holds: it waits for it in the line, then answers 503 "busy". A
// failed statement leaves its session's transaction open, unless SQLite ended the transaction itself (an OR
// ROLLBACK conflict, a write stopped at its time limit): that session's work is undone and it is over, its
// later statements answer 400 and its commit 500, never "committed"; its rollback succeeds. A request whose
// body is framed two ways (two lengths, a length beside a transfer coding), with two Host fields (or, in
// HTTP/1.1, none), whose head holds a NUL byte or a field name that is not a token (a blank before its
// colon), or an HTTP/1.0 request with a transfer coding, is answered 400, one in a transfer coding other than
// chunked 501, as soon as its head is read, and its connection is closed. A body holds its share of what all
// requests may hold at once (ServerLimits::max_held) as its bytes arrive, not by the length its head
// announces, so that slow senders cannot keep others out; a request whose body does not fit beside the others
// is answered 503 "busy" and nothing of it is kept; one for which memory runs out fails alone (503 while it
// is read, 500 once it is worked on), its connection closed. A request's head decides before any of its body
// is read: an unknown route, or a session route without the right token, is answered there and its body never
// counted. A body has no deadline; one that stops arriving (ServerLimits::body_window, body_rate) is cut;
// when the bound is full, an address within its even share gets room from the bodies still arriving of the
// address most beyond its own, which are cut. A Host value that is not one host with an optional port is
// answered 400.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace server {

inline constexpr double SESSION_TIMEOUT = 60.0;
// A session that another begin waits for, and from whose client nothing has been heard for this long
// (no request running, none arriving), is rolled back at the next clean-up: its client has gone (it
// was killed, cut off, or closed without a word). A client that pauses a few seconds between two
// requests, or sends each request on a connection of its own, keeps its session; with the clean-up
// timer's second the file is free within about five seconds of the client's last word.
inline constexpr double CONTENDED_TIMEOUT = 4.0;
// A session that another begin waits for, whose client's connection was closed after its last reply
// and from which nothing has been heard since for this long, is rolled back at the next clean-up:
// its client is gone (killed, or its computer off), and the file is free within about a second of
// the close. A client that sends each request on a connection of its own sends the next at once.
inline constexpr double GONE_TIMEOUT = 1.0;
// How long (seconds) and how many of the outcomes of sessions ended by a commit are kept, so that a
// client whose commit reply was lost can ask again and be told what became of it.
inline constexpr double ENDED_KEPT = 600.0;
inline constexpr std::size_t ENDED_KEPT_COUNT = 4096;
inline constexpr const char* API_TITLE = "Quorvel API Server";

// Bounds that keep one client from holding the server or its files. Every wait of a request stays
// below the client's reply time-out (10 s for begin and commit, 30 s for a statement), so nothing is
// committed after the client was told that it failed.
struct ServerLimits {
    double admission_wait = 6.0;          // a begin waits this long for its data file, then 503 "busy"
    double begin_lock_wait = 2.0;         // the begin's wait for the file's write lock, then 503 "busy"
    double lock_wait = 8.0;               // a statement's or a commit's wait for a file lock
    double statement_time = 20.0;         // a statement running longer is stopped (400)
    std::size_t max_sessions = 32;        // open sessions of writers; beyond: 503 "busy"
    std::size_t max_read_sessions = 64;   // open read-only sessions, a budget of their own; beyond: 503
    std::size_t max_waiting = 128;        // begins waiting in the line for their file; beyond: 503
    std::size_t max_body = 16u << 20;     // request body bytes (413 beyond)
    std::size_t max_held = 64u << 20;     // body bytes of all requests at once (503 "busy" beyond)
    int max_value_length = 16 << 20;      // SQLITE_LIMIT_LENGTH of a session's connection
    std::size_t max_result = 128u << 20;  // bytes of values a statement may return (400 beyond)
    int max_json_depth = 32;              // nesting of a request body (400 beyond)
    double cleanup_interval = 0.25;       // real seconds between two runs of the idle clean-up timer
    int read_timeout = 5;                 // seconds a client connection may stay silent mid-request
    double request_time = 20.0;           // seconds for a request's line and headers to arrive
    // A body has no deadline: one on a slow link that keeps sending is read to its end (max_body
    // bounds it). One that stops arriving is cut: in every window of body_window seconds it brings
    // body_rate bytes a second (or the rest of it), else its connection is cut and its share of
    // max_held goes back. The rate is a trickle well below any link's: a body that falls below it
    // has stopped, or comes a few bytes at a time to hold the connection. A reply is judged the same
    // way by what its client takes (acknowledges) of it, however long it takes in all; one whose
    // client stops taking it is cut, and its session's client counted gone.
    double body_window = 4.0;
    std::size_t body_rate = 256;
    // Bytes of request line and headers: the library's memory of a connection. Up to 32 KiB it
    // takes that memory from the heap; above, it maps pages for each connection and unmaps them when
    // the connection ends, which stops every thread of the process a moment: a reconnect then costs
    // ten times what it does otherwise.
    std::size_t max_head = 32u << 10;
    // Open connections of one client address (503 beyond). A lab's workstations may all reach the
    // server through one address (a router, a VPN concentrator), each with a connection for each of
    // its threads that sends: a few each, for thirty workstations and more, and still a quarter of
    // max_connections, so that one address cannot hold them all.
    std::size_t max_connections_per_address = 256;
    // Open client connections in all (at most half the process's file handles). Near the bound the
    // connections that wait between requests, then those still sending one, are closed oldest first
    // to make room; at the bound a new client is answered 503 "busy".
    std::size_t max_connections = 1024;
};

struct ServerOptions {
    std::filesystem::path db_root;        // folder of the two data files
    std::filesystem::path settings_file;  // the settings file whose "api_token" is the access token
    std::function<double()> clock;        // seconds since the epoch; the wall clock when empty
    std::function<void(const std::string&)> console;  // console lines; standard output when empty
    // Seconds an idle kept-alive client connection stays open. A stop does not wait for them.
    int keep_alive_timeout = 2;
    ServerLimits limits;
};

// Options from config and vaultkeeper: DB_ROOT and the settings file.
ServerOptions default_options();

// The access token in force, read from the settings file now (config's settings reader): the
// built-in default when the file or its "api_token" is missing; nullopt (every session request
// refused) when the file holds no JSON object or a non-text "api_token". Throws std::runtime_error
// when the file exists but cannot be read (for example, no file handle is left): a server fault,
// not a wrong token.
std::optional<std::string> get_api_token(const std::filesystem::path& settings_file);

// The application object: routes, token check and the table of open sessions. A session table lives
// as long as its App; serving may be started again after a stop.
class App {
  public:
    explicit App(ServerOptions options);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Binds host:port (port 0: any free port) and returns the bound port, or -1 when it cannot.
    int bind(const std::string& host, int port);
    // The errno of the last failed bind (EADDRINUSE: another program listens there), 0 when the
    // last bind succeeded.
    int bind_errno() const;
    // Serves the bound socket until stop(); returns false when serving failed. When it returns, every
    // open session has been rolled back and closed.
    bool serve();
    // bind + serve.
    bool run(const std::string& host, int port);
    // Asks a bound or running server to end; returns at once. Callable from any thread. Does nothing
    // before bind().
    void stop();
    bool is_running() const;

    // The number of open sessions.
    std::size_t session_count() const;
    // The number of begins waiting for their data file.
    std::size_t waiting_begins() const;
    // The sessions begun since the App was made, by kind: read-only ones in a snapshot beside the
    // line of writers, and those in the line (a reader on a file with a rollback journal among them).
    struct SessionsBegun {
        std::size_t readers = 0;
        std::size_t writers = 0;
    };
    SessionsBegun sessions_begun() const;

    // Replaces the cap on a statement's result (ServerLimits::max_result) for the statements that
    // begin from now on; callable from any thread, also while serving.
    void set_max_result(std::size_t bytes);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process's application object, made with default_options() at the first call; never destroyed.
App& app();

}  // namespace server
