// The HTTP layer of the server: the listening socket, the client connections with their limits, and
// the hand-over of whole requests to the routes. Connections are read and written by a few event
// threads, which never wait for a request's work: a request that may wait (for a data file, for
// SQL) is given whole to a worker, and its connection is set aside until the reply is ready; one
// that the routes can answer at once without waiting is answered on the spot.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/server.h"

namespace server::detail {

struct HttpReply {
    int status = 200;
    std::string body;    // JSON text
    bool close = false;  // the connection is closed after the reply
};

// A header or parameter name compared without regard to letter case.
struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// A client connection as the routes see it: whether its client has closed it, since when, and
// whether it did so before a reply it was owed had reached it (it gave up on its request). The layer
// marks it; each request carries its connection's. A client may close its connection after a reply
// and send its next request on a new one: a close alone does not say it has gone away.
class ConnectionWatch {
  public:
    bool gone() const { return gone_ms_.load() != 0; }
    // When the layer saw it closed (steady clock, milliseconds); 0 while it is open.
    std::int64_t gone_since_ms() const { return gone_ms_.load(); }
    // Closed while a request of it was worked on or its reply was on its way.
    bool gave_up() const { return gave_up_.load(); }
    void mark_gone(std::int64_t at_ms, bool owed) {
        if (owed) gave_up_ = true;
        std::int64_t open = 0;
        gone_ms_.compare_exchange_strong(open, at_ms > 0 ? at_ms : 1);
    }
    // The library is sending a reply (queued, not yet wholly handed to the kernel).
    bool replying() const { return replying_.load(); }
    // Replies that the library has wholly handed to the kernel, and when the last was (steady clock,
    // ms; 0: none). The kernel may hold much of the last one still: see delivery().
    std::uint64_t replies() const { return replies_.load(); }
    std::int64_t replied_ms() const { return replied_ms_.load(); }
    // Its client said that it closes the connection after the reply ("Connection: close", as a
    // proxy that keeps no connection does): a close then says nothing of the client.
    bool closes_after_reply() const { return closes_after_reply_.load(); }
    void mark_closes_after_reply() { closes_after_reply_ = true; }
    void mark_replying();
    void mark_replied(std::int64_t at_ms) {
        replied_ms_ = at_ms > 0 ? at_ms : 1;
        ++replies_;
        replying_ = false;
    }

    ~ConnectionWatch();
    // The connection's socket, from its start until just before the layer closes it.
    void attach(int fd);
    void detach();
    // The layer closes the connection with a reply still in the kernel (it said it would close after
    // it): the socket is kept (a handle of its own) so that what the client takes of the reply is
    // still seen, until release(). False when it cannot be kept.
    bool linger();
    void release();
    // Where its replies stand: whether one is still on its way to the client (the library is sending
    // it, or the kernel holds bytes of it that the client has not yet taken, that is acknowledged),
    // how many bytes the client has taken in all, and when it last took some (steady clock, ms; the
    // start of a reply counts). Looks at the socket while a reply may be in the kernel.
    struct Delivery {
        bool pending = false;
        std::uint64_t taken = 0;
        std::int64_t took_ms = 0;
    };
    Delivery delivery();

  private:
    std::atomic<std::int64_t> gone_ms_{0};
    std::atomic<bool> gave_up_{false};
    std::atomic<bool> replying_{false};
    std::atomic<bool> closes_after_reply_{false};
    std::atomic<std::uint64_t> replies_{0};
    std::atomic<std::int64_t> replied_ms_{0};
    std::mutex socket_lock_;  // the socket's fields below
    int fd_ = -1;
    bool lingering_ = false;  // fd_ is our own handle of a socket the layer has closed
    bool drained_ = true;     // the client has taken every byte handed to the kernel
    std::uint64_t taken_ = 0;
    std::int64_t took_ms_ = 0;
};

// One request as the routes see it.
struct HttpRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;                // the first value of each name
    std::map<std::string, std::string, NoCaseLess> headers;  // the first value of each name
    std::string body;
    std::shared_ptr<ConnectionWatch> connection;  // the connection it came on (none when made otherwise)

    bool has_param(const std::string& name) const { return query.count(name) != 0; }
    std::string param(const std::string& name) const;
    std::string header(const std::string& name) const;
};

struct HttpRoutes {
    // Runs once the head has arrived, before any of the body is read: a reply ends the request
    // there (its body stays unread and the connection is closed).
    std::function<std::optional<HttpReply>(const HttpRequest&)> screen;
    // Whether the whole request goes to a worker; otherwise it is answered at once.
    std::function<bool(const HttpRequest&)> needs_worker;
    // The reply to a whole request.
    std::function<HttpReply(const HttpRequest&)> handle;
    // For a request that goes to a worker: its reply when it can be made at once without waiting
    // for anything (on the connection's own thread, sparing the hand-over to a worker and back);
    // nullopt sends it to a worker. Optional.
    std::function<std::optional<HttpReply>(const HttpRequest&)> at_once;
};

class HttpServer {
  public:
    HttpServer(const ServerLimits& limits, int keep_alive_timeout, std::size_t workers, HttpRoutes routes);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens on host:port (0: any free port); the bound port, or -1 with bind_errno().
    int bind(const std::string& host, int port);
    int bind_errno() const { return bind_errno_; }
    // Serves until stop(): false when serving could not start. Before it returns, every request
    // handed to a worker has had its reply, and every connection is closed.
    bool serve();
    // Any thread, at any time after bind().
    void stop();
    bool is_running() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int bind_errno_ = 0;
};

}  // namespace server::detail
