// The HTTP face of the server: routes, request validation, the token check and the error replies.
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "database/database.h"
#include "formats/formats.h"
#include "server/server_http.h"
#include "server/server_internal.h"
#include "vaultkeeper/settings.h"

namespace server {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using detail::HttpReply;
using detail::HttpRequest;

std::string dump(const ordered_json& j) {
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

HttpReply json_reply(int status, const ordered_json& body) { return {status, dump(body), false}; }

HttpReply detail_reply(int status, const std::string& detail) {
    ordered_json body;
    body["detail"] = detail;
    return json_reply(status, body);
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

// The most values a statement can be given: SQLite's own bound on a statement's variables (a
// statement cannot use more, so more could never be bound).
int sqlite_variable_limit() {
    static const int limit = [] {
        int n = 32766;  // SQLite's default, should no connection open
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
            SQLITE_OK)
            n = sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
        sqlite3_close(db);
        return n;
    }();
    return limit;
}

// A statement's body as JSON, read with a bound on the values it may hold: each value becomes a
// node many times its text, so a body of tiny values is refused as it is read, before the rest of
// them are made. "params" may hold as many values as a statement can use; the whole body a few more
// (its object, its "sql", its list). Sets `too_many` (and returns a discarded value) when it holds more.
json parse_statement_body(const std::string& text, bool& too_many) {
    struct TooMany {};
    const auto most_params = static_cast<std::size_t>(sqlite_variable_limit());
    const std::size_t most = most_params + 8;
    std::size_t made = 0;
    std::size_t params = 0;
    bool in_params = false;
    too_many = false;
    json::parser_callback_t count = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1) in_params = parsed == "params";
        if (event == json::parse_event_t::value || event == json::parse_event_t::array_start ||
            event == json::parse_event_t::object_start) {
            if (++made > most || (in_params && depth == 2 && ++params > most_params)) throw TooMany{};
        }
        return true;
    };
    try {
        return json::parse(text, count, false);
    } catch (const TooMany&) {
        too_many = true;
        return json(json::value_t::discarded);
    }
}

constexpr const char* kTooManyValues = "SQL Execution Error: too many SQL variables";

bool is_session_route(const std::string& path) {
    return path == "/api/session/begin" || path == "/api/session/execute" || path == "/api/session/commit" ||
           path == "/api/session/rollback";
}

double wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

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
    std::shared_ptr<detail::HttpServer> http;
    bool active = false;  // from a successful bind to the end of its serve
    int bind_errno = 0;   // of the last failed bind, 0 after a successful one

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

    // Whether a Connection header's list holds "close".
    static bool says_close(const std::string& value) {
        std::size_t at = 0;
        while (at <= value.size()) {
            std::size_t end = value.find(',', at);
            if (end == std::string::npos) end = value.size();
            std::size_t a = at, b = end;
            while (a < b && (value[a] == ' ' || value[a] == '\t')) ++a;
            while (b > a && (value[b - 1] == ' ' || value[b - 1] == '\t')) --b;
            if (formats::ascii_iequal(value.substr(a, b - a), "close")) return true;
            at = end + 1;
        }
        return false;
    }

    // Runs before the body is read: compressed bodies are refused, and so is a request for no route
    // and a session request whose token is wrong, so nothing of such a request is read or parsed.
    // A ping is answered here when it comes with a body, which nothing reads.
    std::optional<HttpReply> screen(const HttpRequest& req) {
        std::string encoding = req.header("Content-Encoding");
        if (!encoding.empty() && encoding != "identity")
            return detail_reply(415, "Compressed request bodies are not accepted");
        if (!(req.method == "POST" && is_session_route(req.path))) {
            const bool bodiless =
                req.header("Transfer-Encoding").empty() &&
                (req.header("Content-Length").empty() || req.header("Content-Length") == "0");
            if (is_ping(req) && bodiless) return std::nullopt;
            return route(req);
        }
        std::optional<std::string> token;
        try {
            token = token_cache.get(options.settings_file);
        } catch (const std::exception& e) {
            return detail_reply(500, std::string("Failed to read the access token: ") + e.what());
        }
        // A missing X-Token, or one with an empty value, is an empty token: refused like any other
        // wrong one.
        if (!token || token->empty() || !same_token(req.header("X-Token"), *token))
            return detail_reply(401, "Unauthorized: Invalid API Token");
        if (req.connection && says_close(req.header("Connection"))) req.connection->mark_closes_after_reply();
        // The session's client is there, on this connection, even while its body is still coming.
        if (req.has_param("session_id")) sessions.heard_from(req.param("session_id"), req.connection);
        return std::nullopt;
    }

    // Runs a session route whose token has passed: shape checks (422), then the handler.
    HttpReply session_route(const HttpRequest& req, const char* param, bool with_body,
                            const std::function<std::string(const std::string&, const json&)>& handler) {
        ordered_json problems = ordered_json::array();
        if (!req.has_param(param))
            problems.push_back(field_error("missing", {"query", param}, "Field required"));
        json body;
        if (with_body) {
            if (nested_deeper_than(req.body, options.limits.max_json_depth))
                return detail_reply(400, "Request body nested too deeply");
            bool too_many = false;
            body = parse_statement_body(req.body, too_many);
            if (too_many) return detail_reply(400, kTooManyValues);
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
            return json_reply(422, reply);
        }
        try {
            std::string text = handler(req.param(param), body);
            if (text.size() > database::MAX_REPLY_BYTES)
                throw detail::HttpError{400, "SQL Execution Error: the result is larger than " +
                                                 std::to_string(database::MAX_REPLY_BYTES >> 20) + " MiB"};
            return {200, std::move(text), false};
        } catch (const detail::HttpError& e) {
            return detail_reply(e.status, e.detail);
        }
    }

    // A statement answered on the connection's own thread when it can be at once: a query of a
    // well-formed request, on a session no other request uses, ending within a short budget. The
    // rest (and every refusal but an unknown session) goes to a worker as before.
    std::optional<HttpReply> at_once(const HttpRequest& req) {
        if (req.method != "POST" || req.path != "/api/session/execute") return std::nullopt;
        if (req.body.size() > detail::SessionTable::kLongestAtOnce || !req.has_param("session_id"))
            return std::nullopt;
        if (nested_deeper_than(req.body, options.limits.max_json_depth)) return std::nullopt;
        bool too_many = false;
        json body = parse_statement_body(req.body, too_many);
        if (body.is_discarded() || !body.is_object()) return std::nullopt;
        auto sql = body.find("sql");
        if (sql == body.end() || !sql->is_string()) return std::nullopt;
        auto params = body.find("params");
        if (params != body.end() && !params->is_null() && !params->is_array()) return std::nullopt;
        try {
            std::optional<std::string> text =
                sessions.try_execute_at_once(req.param("session_id"), sql->get_ref<const std::string&>(),
                                             params != body.end() ? *params : json(nullptr),
                                             detail::SessionTable::kAtOnceBudget, req.connection);
            if (!text || text->size() > database::MAX_REPLY_BYTES) return std::nullopt;
            return HttpReply{200, std::move(*text), false};
        } catch (const detail::HttpError& e) {
            return detail_reply(e.status, e.detail);
        }
    }

    // The routes. Pings and unknown paths are answered at once; the session routes, which may wait
    // for a data file or run SQL, by a worker.
    static bool is_ping(const HttpRequest& req) {
        return req.path == "/api/ping" && (req.method == "GET" || req.method == "HEAD");
    }

    HttpReply route(const HttpRequest& req) {
        if (is_ping(req)) {
            ordered_json reply;
            reply["status"] = "pong";
            reply["time"] = wall_clock();
            return json_reply(200, reply);
        }
        if (req.method == "POST") {
            if (req.path == "/api/session/begin")
                return session_route(
                    req, "db_name", false, [this, &req](const std::string& name, const json&) {
                        return dump(sessions.begin_session(name, req.param("begin_id"), req.connection,
                                                           req.param("read_only") == "1",
                                                           req.param("keeps_connection") == "1"));
                    });
            if (req.path == "/api/session/execute")
                return session_route(
                    req, "session_id", true, [this, &req](const std::string& sid, const json& body) {
                        // The values are read where they lie: a second copy of them would double
                        // what the request holds.
                        static const json none(nullptr);
                        auto params = body.find("params");
                        return sessions.execute_sql(sid, body["sql"].get_ref<const std::string&>(),
                                                    params != body.end() ? *params : none, req.connection);
                    });
            if (req.path == "/api/session/commit")
                return session_route(req, "session_id", false, [this](const std::string& sid, const json&) {
                    return dump(sessions.commit_session(sid));
                });
            if (req.path == "/api/session/rollback")
                return session_route(req, "session_id", false, [this](const std::string& sid, const json&) {
                    return dump(sessions.rollback_session(sid));
                });
        }
        return detail_reply(404, "Not Found");
    }

    std::shared_ptr<detail::HttpServer> make_http() {
        detail::HttpRoutes routes;
        routes.screen = [this](const HttpRequest& req) { return screen(req); };
        routes.needs_worker = [](const HttpRequest& req) {
            return req.method == "POST" && is_session_route(req.path);
        };
        routes.handle = [this](const HttpRequest& req) { return route(req); };
        routes.at_once = [this](const HttpRequest& req) { return at_once(req); };
        // Enough workers for every admitted or waiting session and for the requests beside them.
        return std::make_shared<detail::HttpServer>(
            options.limits, options.keep_alive_timeout,
            options.limits.max_sessions + options.limits.max_waiting + 64, std::move(routes));
    }
};

App::App(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

App::~App() {
    stop();
    impl_->sessions.close_all();
}

int App::bind(const std::string& host, int port) {
    // The start looks at the files it is to serve: another program's file at a store's name is
    // refused to every session, so that no client's set-up writes into it.
    impl_->sessions.refuse_foreign_stores();
    auto http = impl_->make_http();
    int bound = http->bind(host, port);
    std::lock_guard guard(impl_->http_lock);
    impl_->bind_errno = http->bind_errno();
    if (bound <= 0) return -1;
    impl_->sessions.reopen();
    impl_->http = http;
    impl_->active = true;
    return bound;
}

int App::bind_errno() const {
    std::lock_guard guard(impl_->http_lock);
    return impl_->bind_errno;
}

bool App::serve() {
    std::shared_ptr<detail::HttpServer> http;
    {
        std::lock_guard guard(impl_->http_lock);
        http = impl_->http;
    }
    if (!http) return false;
    bool ok = http->serve();
    bool current = false;
    {
        std::lock_guard guard(impl_->http_lock);
        current = impl_->http == http;  // not yet replaced by a newer start
        if (current) {
            impl_->http.reset();
            impl_->active = false;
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
    if (impl_->http) impl_->http->stop();
}

bool App::is_running() const {
    std::lock_guard guard(impl_->http_lock);
    return impl_->http && impl_->http->is_running();
}

std::size_t App::session_count() const { return impl_->sessions.size(); }

std::size_t App::waiting_begins() const { return impl_->sessions.waiting(); }

App::SessionsBegun App::sessions_begun() const {
    return {impl_->sessions.begun(true), impl_->sessions.begun(false)};
}

void App::set_max_result(std::size_t bytes) { impl_->sessions.set_max_result(bytes); }

App& app() {
    static App* the_app = new App(default_options());
    return *the_app;
}

}  // namespace server
