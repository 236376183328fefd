// The HTTP face of the server: routes, request validation, the token check and the error replies.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "database/database.h"
#include "server/server_internal.h"
#include "vaultkeeper/settings.h"

namespace server {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

std::string dump(const ordered_json& j) {
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

void send_json(httplib::Response& res, int status, const ordered_json& body) {
    res.status = status;
    res.set_content(dump(body), "application/json");
}

void send_detail(httplib::Response& res, int status, const std::string& detail) {
    ordered_json body;
    body["detail"] = detail;
    send_json(res, status, body);
}

// A validation problem of the request's shape (answered 422 with the list of problems).
ordered_json field_error(const std::string& type, const std::vector<std::string>& loc,
                         const std::string& msg) {
    ordered_json e;
    e["type"] = type;
    e["loc"] = loc;
    e["msg"] = msg;
    return e;
}

// Compares without leaking through timing where the two texts first differ.
bool same_token(const std::string& given, const std::string& expected) {
    unsigned char diff = given.size() == expected.size() ? 0 : 1;
    std::size_t n = std::max(given.size(), expected.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
        diff |= static_cast<unsigned char>(a ^ b);
    }
    return diff == 0;
}

// Whether the JSON text nests arrays and objects deeper than `limit` (brackets inside strings do not
// count). Checked before parsing, so that no parser ever walks a hostile depth.
bool nested_deeper_than(const std::string& text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// The listening socket's options: the address may be reused after a restart (TIME_WAIT), but a port
// that another server of this program listens on is refused (no SO_REUSEPORT), so a second server
// fails to start instead of sharing the port.
void listening_socket_options(int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

bool is_session_route(const std::string& path) {
    return path == "/api/session/begin" || path == "/api/session/execute" || path == "/api/session/commit" ||
           path == "/api/session/rollback";
}

double wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The worker pool of the HTTP server: one worker per client connection while it is served or kept
// alive. On idle it applies a stop that was asked for before the loop was running.
class Workers : public httplib::ThreadPool {
  public:
    Workers(std::size_t n, std::function<void()> on_idle)
        : httplib::ThreadPool(n), idle_(std::move(on_idle)) {}
    void on_idle() override { idle_(); }

  private:
    std::function<void()> idle_;
};

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The peer's address as text ("" when it cannot be told).
std::string peer_address(int fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {0};
    if (peer.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
    else if (peer.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
    return text;
}

void address_and_port(int fd, bool local, std::string& ip, int& port) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int rc = local ? getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len)
                   : getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (rc != 0) return;
    char text[INET6_ADDRSTRLEN] = {0};
    if (a.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&a);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (a.ss_family == AF_INET6) {
        auto* in = reinterpret_cast<sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        port = ntohs(in->sin6_port);
    }
    ip = text;
}

// One client connection as the HTTP layer reads it. Every request must arrive whole (request line,
// headers and body) within its deadline and within its byte allowance; a read past either fails, and
// the connection is cut: a slow or endless sender holds a worker only that long and never makes the
// server buffer more than the body limit, whatever the request says about its length.
class Connection : public httplib::Stream {
  public:
    Connection(int fd, const ServerLimits& limits, int write_timeout)
        : fd_(fd), limits_(limits), write_timeout_ms_(write_timeout * 1000) {}

    // Waits for the first byte of the next request, at most `idle_seconds`; false when none came, the
    // peer closed, or `stopped` turned true.
    bool wait_for_request(int idle_seconds, const std::function<bool()>& stopped) {
        if (cut_) return false;
        if (begin_ < end_) return true;
        const std::int64_t until = steady_ms() + static_cast<std::int64_t>(idle_seconds) * 1000;
        while (!stopped()) {
            std::int64_t left = until - steady_ms();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            int rc = poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 100)));
            if (rc > 0) return fill(0) > 0;
            if (rc < 0 && errno != EINTR) return false;
        }
        return false;
    }

    // A new request starts: its deadline and its byte allowance start anew.
    void start_request() {
        deadline_ms_ = steady_ms() + static_cast<std::int64_t>(limits_.request_time * 1000.0);
        allowance_ = limits_.max_body + limits_.max_head;
    }
    // Whether the last request overran its allowance (413) or its deadline, after which the
    // connection is closed.
    bool over_size() const { return over_size_; }
    bool cut() const { return cut_; }

    bool is_readable() const override { return begin_ < end_ || wait(POLLIN, read_wait_ms()) > 0; }
    bool is_writable() const override { return wait(POLLOUT, write_timeout_ms_) > 0; }

    ssize_t read(char* ptr, size_t size) override {
        if (cut_) return -1;
        if (begin_ == end_) {
            // A reply the client waits for before it sends on ("100 Continue") goes out first.
            if (!pending_.empty() && !flush()) return -1;
            int wait_ms = read_wait_ms();
            if (wait_ms <= 0 || wait(POLLIN, wait_ms) <= 0) {
                cut_ = true;  // too slow: the rest of the request is not waited for
                return -1;
            }
            ssize_t n = fill(0);
            if (n <= 0) return n;
        }
        size_t n = std::min(size, end_ - begin_);
        if (n > allowance_) {
            over_size_ = cut_ = true;
            return -1;
        }
        allowance_ -= n;
        std::memcpy(ptr, buffer_ + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    // A reply is gathered and sent whole by flush() at the end of its request: the HTTP layer writes
    // the status line and headers apart from the body, and two segments would wake the client twice
    // per request. A larger body goes out as it comes.
    ssize_t write(const char* ptr, size_t size) override {
        if (pending_.size() + size <= kGathered) {
            pending_.append(ptr, size);
            return static_cast<ssize_t>(size);
        }
        if (!flush()) return -1;
        return send_some(ptr, size);
    }

    // Sends what write() gathered; false when the peer cannot take it in time.
    bool flush() {
        std::size_t sent = 0;
        while (sent < pending_.size()) {
            ssize_t n = send_some(pending_.data() + sent, pending_.size() - sent);
            if (n <= 0) {
                pending_.clear();
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        pending_.clear();
        return true;
    }

    // The addresses of a connection do not change: asked of the system once, not at every request.
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        remote_.get(fd_, false, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override { local_.get(fd_, true, ip, port); }
    socket_t socket() const override { return fd_; }

  private:
    // The wait allowed for the next bytes: the read time-out, cut short by the request's deadline.
    int read_wait_ms() const {
        std::int64_t left = deadline_ms_ - steady_ms();
        return static_cast<int>(
            std::max<std::int64_t>(0, std::min<std::int64_t>(left, limits_.read_timeout * 1000)));
    }
    int wait(short events, int ms) const {
        pollfd p{fd_, events, 0};
        int rc;
        do {
            rc = poll(&p, 1, ms);
        } while (rc < 0 && errno == EINTR);
        return rc;
    }
    ssize_t send_some(const char* ptr, size_t size) {
        if (!is_writable()) return -1;
        ssize_t n;
        do {
            n = send(fd_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    ssize_t fill(int) {
        ssize_t n;
        do {
            n = recv(fd_, buffer_, sizeof buffer_, 0);
        } while (n < 0 && errno == EINTR);
        begin_ = 0;
        end_ = n > 0 ? static_cast<size_t>(n) : 0;
        return n;
    }

    int fd_;
    const ServerLimits& limits_;
    int write_timeout_ms_;
    char buffer_[16384];
    size_t begin_ = 0;
    size_t end_ = 0;
    std::int64_t deadline_ms_ = 0;
    std::size_t allowance_ = 0;
    bool over_size_ = false;
    bool cut_ = false;
    static constexpr std::size_t kGathered = 64 * 1024;
    std::string pending_;
    struct Address {
        bool known = false;
        std::string ip;
        int port = 0;
        void get(int fd, bool local, std::string& out_ip, int& out_port) {
            if (!known) address_and_port(fd, local, ip, port);
            known = true;
            out_ip = ip;
            out_port = port;
        }
    };
    mutable Address remote_, local_;
};

// The connection the current worker serves: the error handler tells an overlong body from a
// malformed request by it.
thread_local const Connection* current_connection = nullptr;

// The HTTP server with its own connection loop: connections per client address are capped, an idle
// kept-alive connection is closed after the keep-alive time-out, and each request is read under the
// deadline and the byte allowance of `Connection`. The protocol itself stays the HTTP layer's.
class GuardedServer : public httplib::Server {
  public:
    explicit GuardedServer(const ServerLimits& limits) : limits_(limits) {}

    // Ends the reading side of every client connection: a worker waiting for a request wakes at
    // once; a request being served still gets its reply.
    void wake_clients() {
        std::lock_guard guard(lock_);
        for (const auto& [fd, address] : open_) ::shutdown(fd, SHUT_RD);
    }

    // The HTTP layer listens with a backlog of 5: under a burst of connections a good client's
    // connection attempt would be dropped and retried seconds later. Called after the bind.
    void widen_backlog() {
        socket_t sock = svr_sock_;
        if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
    }

  private:
    bool process_and_close_socket(socket_t sock) override {
        std::string address = peer_address(sock);
        if (!enter(sock, address)) {
            // Over the cap: told at once, as a busy server (clients try again).
            static const std::string busy = R"({"detail": "busy"})";
            std::string reply =
                "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                "Connection: close\r\nContent-Length: " +
                std::to_string(busy.size()) + "\r\n\r\n" + busy;
            send(sock, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
            return false;
        }
        int one = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            Connection connection(sock, limits_, static_cast<int>(write_timeout_sec_));
            current_connection = &connection;
            auto stopped = [this] { return svr_sock_ == INVALID_SOCKET; };
            for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
                if (!connection.wait_for_request(static_cast<int>(keep_alive_timeout_sec_), stopped)) break;
                connection.start_request();
                bool closed = false;
                bool ok = process_request(connection, left == 1 || stopped(), closed, nullptr);
                if (!connection.flush() || !ok || closed || connection.cut()) break;
            }
            current_connection = nullptr;
        }
        leave(sock, address);
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return true;
    }

    bool enter(int fd, const std::string& address) {
        std::lock_guard guard(lock_);
        int& count = per_address_[address];
        if (static_cast<std::size_t>(count) >= limits_.max_connections_per_address) {
            if (count == 0) per_address_.erase(address);
            return false;
        }
        ++count;
        open_[fd] = address;
        return true;
    }
    // Before the socket is closed, so that wake_clients never touches a number already reused.
    void leave(int fd, const std::string& address) {
        std::lock_guard guard(lock_);
        open_.erase(fd);
        if (--per_address_[address] <= 0) per_address_.erase(address);
    }

    const ServerLimits& limits_;
    std::mutex lock_;
    std::map<int, std::string> open_;  // socket -> client address
    std::map<std::string, int> per_address_;
};

// The access token in force, read from the settings file again only when the file may have changed
// since: another file (one renamed into place), another size or another change time. File systems
// stamp changes with a coarse clock, so a file changed shortly before it was read could change again
// under the same stamp: such a reading is not kept, nor is any reading for longer than a second.
class TokenCache {
  public:
    std::optional<std::string> get(const std::filesystem::path& file) {
        struct stat st {};
        const bool present = ::stat(file.c_str(), &st) == 0;
        if (!present && errno != ENOENT) return get_api_token(file);  // the reader tells what is wrong
        Stamp stamp;
        if (present)
            stamp = {
                true, st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard guard(lock_);
            if (kept_ && stamp == stamp_ && now < kept_until_) return token_;
        }
        std::optional<std::string> token = get_api_token(file);
        const std::int64_t read_at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
        std::lock_guard guard(lock_);
        kept_ = !present || read_at - stamp.changed > kSettled;
        stamp_ = stamp;
        token_ = token;
        kept_until_ = now + std::chrono::seconds(1);
        return token;
    }

  private:
    struct Stamp {
        bool present = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modified = 0;
        std::int64_t changed = 0;
        bool operator==(const Stamp&) const = default;
    };
    static std::int64_t nanoseconds(const timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    }
    static constexpr std::int64_t kSettled = 100'000'000;  // well above any coarse clock's step

    std::mutex lock_;
    bool kept_ = false;
    Stamp stamp_;
    std::optional<std::string> token_;
    std::chrono::steady_clock::time_point kept_until_;
};

}  // namespace

std::optional<std::string> get_api_token(const std::filesystem::path& settings_file) {
    config::SettingsFile read = config::read_settings_file(settings_file);
    using State = config::SettingsFile::State;
    switch (read.state) {
        case State::missing:
            return std::string(config::DEFAULT_API_TOKEN);
        case State::unreadable:
            throw std::runtime_error("the settings file cannot be read");
        case State::invalid:
        case State::too_large:
            return std::nullopt;
        case State::ok:
            break;
    }
    if (!read.value.is_object()) return std::nullopt;
    auto it = read.value.find("api_token");
    if (it == read.value.end()) return std::string(config::DEFAULT_API_TOKEN);
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

ServerOptions default_options() {
    ServerOptions o;
    o.db_root = config::DB_ROOT();
    o.settings_file = vaultkeeper::SETTINGS_FILE();
    return o;
}

struct App::Impl {
    explicit Impl(ServerOptions o) : options(std::move(o)), sessions(options) {
        cleaner = std::thread([this] { clean_up_on_a_timer(); });
    }
    ~Impl() {
        {
            std::lock_guard guard(cleaner_lock);
            quit = true;
        }
        cleaner_wake.notify_all();
        cleaner.join();
    }

    ServerOptions options;
    detail::SessionTable sessions;  // guards itself: requests are served side by side
    TokenCache token_cache;         // guards itself

    std::mutex http_lock;  // guards `http` between the UI side and the serving thread
    std::shared_ptr<GuardedServer> http;
    int port = 0;         // the bound port of `http`
    bool active = false;  // from a successful bind to the end of its serve
    std::atomic<bool> stop_requested{false};
    std::atomic<int> bind_errno{0};  // of the last bind

    // The idle clean-up runs on its own, so an abandoned session ends without waiting for a request.
    std::thread cleaner;
    std::mutex cleaner_lock;
    std::condition_variable cleaner_wake;
    bool quit = false;

    void clean_up_on_a_timer() {
        std::unique_lock lock(cleaner_lock);
        auto every = std::chrono::milliseconds(static_cast<int>(options.limits.cleanup_interval * 1000.0));
        while (!cleaner_wake.wait_for(lock, every, [this] { return quit; })) {
            lock.unlock();
            sessions.cleanup_inactive_sessions();
            lock.lock();
        }
    }

    // Runs before the body is read: compressed bodies are refused, and so is a session request whose
    // token is wrong, so nothing of an unauthorised request is read or parsed.
    httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) {
        auto refuse = [&res](int status, const std::string& detail) {
            send_detail(res, status, detail);
            res.set_header("Connection", "close");  // its body, if any, stays unread
            return httplib::Server::HandlerResponse::Handled;
        };
        std::string encoding = req.get_header_value("Content-Encoding");
        if (!encoding.empty() && encoding != "identity")
            return refuse(415, "Compressed request bodies are not accepted");
        if (!is_session_route(req.path)) return httplib::Server::HandlerResponse::Unhandled;
        std::optional<std::string> token;
        try {
            token = token_cache.get(options.settings_file);
        } catch (const std::exception& e) {
            return refuse(500, std::string("Failed to read the access token: ") + e.what());
        }
        // The HTTP layer drops a header with an empty value, so a missing X-Token is an empty token:
        // refused like any other wrong one.
        if (!token || token->empty() || !same_token(req.get_header_value("X-Token"), *token))
            return refuse(401, "Unauthorized: Invalid API Token");
        return httplib::Server::HandlerResponse::Unhandled;
    }

    // Runs a session route whose token has passed: shape checks (422), then the handler.
    void session_route(const httplib::Request& req, httplib::Response& res, const char* param, bool with_body,
                       const std::function<ordered_json(const std::string&, const json&)>& handler) {
        ordered_json problems = ordered_json::array();
        if (!req.has_param(param))
            problems.push_back(field_error("missing", {"query", param}, "Field required"));
        json body;
        if (with_body) {
            if (nested_deeper_than(req.body, options.limits.max_json_depth)) {
                send_detail(res, 400, "Request body nested too deeply");
                return;
            }
            body = json::parse(req.body, nullptr, false);
            if (req.body.empty()) {
                problems.push_back(field_error("missing", {"body"}, "Field required"));
            } else if (body.is_discarded()) {
                problems.push_back(field_error("json_invalid", {"body"}, "JSON decode error"));
            } else if (!body.is_object()) {
                problems.push_back(
                    field_error("model_attributes_type", {"body"}, "Input should be a valid dictionary"));
            } else {
                auto sql = body.find("sql");
                if (sql == body.end())
                    problems.push_back(field_error("missing", {"body", "sql"}, "Field required"));
                else if (!sql->is_string())
                    problems.push_back(
                        field_error("string_type", {"body", "sql"}, "Input should be a valid string"));
                auto params = body.find("params");
                if (params != body.end() && !params->is_null() && !params->is_array())
                    problems.push_back(
                        field_error("list_type", {"body", "params"}, "Input should be a valid list"));
            }
        }
        if (!problems.empty()) {
            ordered_json reply;
            reply["detail"] = problems;
            send_json(res, 422, reply);
            return;
        }
        try {
            ordered_json reply = handler(req.get_param_value(param), body);
            std::string text = dump(reply);
            if (text.size() > database::MAX_REPLY_BYTES)
                throw detail::HttpError{400, "SQL Execution Error: the result is larger than " +
                                                 std::to_string(database::MAX_REPLY_BYTES >> 20) + " MiB"};
            res.status = 200;
            res.set_content(std::move(text), "application/json");
        } catch (const detail::HttpError& e) {
            send_detail(res, e.status, e.detail);
        }
    }

    std::shared_ptr<GuardedServer> make_http() {
        auto s = std::make_shared<GuardedServer>(options.limits);
        GuardedServer* raw = s.get();
        s->new_task_queue = [this, raw] {
            // Enough workers for every admitted or waiting session and for the kept-alive connections
            // of the clients beside them.
            return new Workers(options.limits.max_sessions + 64, [this, raw] {
                if (!stop_requested) return;
                raw->stop();
                raw->wake_clients();
            });
        };
        s->set_idle_interval(0, 100000);
        s->set_keep_alive_max_count(100000);
        s->set_keep_alive_timeout(options.keep_alive_timeout);
        s->set_tcp_nodelay(true);
        s->set_read_timeout(options.limits.read_timeout, 0);
        s->set_write_timeout(options.limits.read_timeout, 0);
        s->set_payload_max_length(options.limits.max_body);
        s->set_socket_options(listening_socket_options);
        s->set_pre_routing_handler(
            [this](const httplib::Request& req, httplib::Response& res) { return screen(req, res); });

        s->Get("/api/ping", [](const httplib::Request&, httplib::Response& res) {
            ordered_json reply;
            reply["status"] = "pong";
            reply["time"] = wall_clock();
            send_json(res, 200, reply);
        });
        s->Post("/api/session/begin", [this](const httplib::Request& req, httplib::Response& res) {
            session_route(req, res, "db_name", false, [this](const std::string& name, const json&) {
                return sessions.begin_session(name);
            });
        });
        s->Post("/api/session/execute", [this](const httplib::Request& req, httplib::Response& res) {
            session_route(req, res, "session_id", true, [this](const std::string& sid, const json& body) {
                json params = body.contains("params") ? body["params"] : json(nullptr);
                return sessions.execute_sql(sid, body["sql"].get<std::string>(), params);
            });
        });
        s->Post("/api/session/commit", [this](const httplib::Request& req, httplib::Response& res) {
            session_route(req, res, "session_id", false, [this](const std::string& sid, const json&) {
                return sessions.commit_session(sid);
            });
        });
        s->Post("/api/session/rollback", [this](const httplib::Request& req, httplib::Response& res) {
            session_route(req, res, "session_id", false, [this](const std::string& sid, const json&) {
                return sessions.rollback_session(sid);
            });
        });
        s->set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (current_connection && current_connection->over_size()) {
                // A body (chunked or not) beyond the limit: refused, and the rest of it never read.
                res.status = 413;
                res.body.clear();
                res.set_header("Connection", "close");
            }
            if (res.body.empty()) {
                ordered_json reply;
                reply["detail"] = res.status == 404   ? "Not Found"
                                  : res.status == 413 ? "Request Entity Too Large"
                                                      : "Bad Request";
                res.set_content(dump(reply), "application/json");
            }
        });
        s->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            send_detail(res, 500, "Internal Server Error");
        });
        return s;
    }
};

App::App(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

App::~App() {
    stop();
    impl_->sessions.close_all();
}

int App::bind(const std::string& host, int port) {
    auto http = impl_->make_http();
    int bound = -1;
    errno = 0;
    if (port == 0)
        bound = http->bind_to_any_port(host);
    else if (http->bind_to_port(host, port))
        bound = port;
    if (bound <= 0) {
        // A failure that left no errno (an address that does not resolve) still reads as one.
        impl_->bind_errno = errno != 0 ? errno : EADDRNOTAVAIL;
        return -1;
    }
    impl_->bind_errno = 0;
    http->widen_backlog();
    impl_->sessions.reopen();
    std::lock_guard guard(impl_->http_lock);
    impl_->http = http;
    impl_->port = bound;
    impl_->active = true;
    impl_->stop_requested = false;
    return bound;
}

int App::bind_errno() const { return impl_->bind_errno; }

bool App::serve() {
    std::shared_ptr<GuardedServer> http;
    {
        std::lock_guard guard(impl_->http_lock);
        http = impl_->http;
    }
    if (!http) return false;
    bool ok = impl_->stop_requested ? true : http->listen_after_bind();
    bool current = false;
    {
        std::lock_guard guard(impl_->http_lock);
        current = impl_->http == http;  // not yet replaced by a newer start
        if (current) {
            impl_->http.reset();
            impl_->active = false;
            impl_->stop_requested = false;
        }
    }
    if (current) {
        // Nothing can end an open session once the server is down: roll them all back now.
        impl_->sessions.close_all();
    }
    return ok;
}

bool App::run(const std::string& host, int port) {
    if (bind(host, port) < 0) return false;
    return serve();
}

void App::stop() {
    std::lock_guard guard(impl_->http_lock);
    if (!impl_->active) return;  // nothing bound: a stale request must not end a later run
    impl_->stop_requested = true;
    if (impl_->http) {
        impl_->http->stop();
        // Only after the listening socket is gone: no new connection can replace the woken ones.
        impl_->http->wake_clients();
    }
}

bool App::is_running() const {
    std::lock_guard guard(impl_->http_lock);
    return impl_->http && impl_->http->is_running();
}

std::size_t App::session_count() const { return impl_->sessions.size(); }

App& app() {
    static App* the_app = new App(default_options());
    return *the_app;
}

}  // namespace server
