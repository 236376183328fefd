// The HTTP face of the server: routes, request validation, the token check and the error replies.
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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

// The local port of a connected TCP socket, or -1 for anything else (a listening socket included).
int accepted_socket_port(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening) return -1;
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return -1;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return -1;
    if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    return -1;
}

// Ends the reading side of every client connection that this process accepted on `port`. The HTTP
// layer keeps a worker waiting on each idle kept-alive connection until the keep-alive time-out, and a
// stop waits for its workers; a closed reading side wakes such a worker at once. A request being
// served still gets its reply, and the worker then sees that the server has stopped.
void wake_client_connections(int port) {
    auto visit = [port](int fd) {
        if (accepted_socket_port(fd) == port) shutdown(fd, SHUT_RD);
    };
#ifdef __linux__
    if (DIR* d = opendir("/proc/self/fd")) {
        std::vector<int> fds;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            fds.push_back(std::atoi(e->d_name));
        }
        closedir(d);
        for (int fd : fds) visit(fd);
        return;
    }
#endif
    long most = sysconf(_SC_OPEN_MAX);
    if (most <= 0 || most > 65536) most = 65536;
    for (int fd = 0; fd < most; ++fd) visit(fd);
}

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

    std::mutex http_lock;  // guards `http` between the UI side and the serving thread
    std::shared_ptr<httplib::Server> http;
    int port = 0;         // the bound port of `http`
    bool active = false;  // from a successful bind to the end of its serve
    std::atomic<bool> stop_requested{false};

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
            token = get_api_token(options.settings_file);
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

    std::shared_ptr<httplib::Server> make_http() {
        auto s = std::make_shared<httplib::Server>();
        httplib::Server* raw = s.get();
        s->new_task_queue = [this, raw] {
            // Enough workers for every admitted or waiting session and for the kept-alive connections
            // of the clients beside them.
            return new Workers(options.limits.max_sessions + 32, [this, raw] {
                if (!stop_requested) return;
                raw->stop();
                std::lock_guard guard(http_lock);
                wake_client_connections(port);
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
    if (port == 0)
        bound = http->bind_to_any_port(host);
    else if (http->bind_to_port(host, port))
        bound = port;
    if (bound <= 0) return -1;
    impl_->sessions.reopen();
    std::lock_guard guard(impl_->http_lock);
    impl_->http = http;
    impl_->port = bound;
    impl_->active = true;
    impl_->stop_requested = false;
    return bound;
}

bool App::serve() {
    std::shared_ptr<httplib::Server> http;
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
        wake_client_connections(impl_->port);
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
