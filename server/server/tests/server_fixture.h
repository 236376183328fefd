// A real server on 127.0.0.1 (free port) over a temporary folder, with an injected clock and the
// console lines collected.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "server/server.h"
#include "testkit/memory.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

inline fs::path make_temp_dir(const std::string& tag) {
    std::random_device rd;
    fs::path dir = fs::temp_directory_path() / ("quorvel_" + tag + "_" + std::to_string(rd()));
    fs::create_directories(dir);
    return dir;
}

// A plain TCP connection to the server on 127.0.0.1:`port`, for tests that write the bytes of a
// request themselves; -1 when it cannot connect. A receive waits at most `wait_seconds`.
inline int connect_loopback(int port, int wait_seconds = 30) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    timeval tv{wait_seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// The server's limits with the clean-up timer slowed down, so that only requests clean up and a test
// decides when by advancing the clock.
inline server::ServerLimits request_driven_limits() {
    server::ServerLimits l;
    l.cleanup_interval = 3600;
    if (testkit::sanitized) l.statement_time = 120;  // statements run many times slower there
    return l;
}

class RunningServer {
  public:
    // `wall_clock`: the server's clock is the real one (advance() then does nothing), for tests whose
    // time-outs pass as they would at a lab.
    explicit RunningServer(fs::path root, fs::path settings, int keep_alive_timeout = 1,
                           server::ServerLimits limits = request_driven_limits(), bool wall_clock = false) {
        server::ServerOptions o;
        o.limits = limits;
        o.db_root = std::move(root);
        o.settings_file = std::move(settings);
        if (!wall_clock) o.clock = [this] { return clock_.load(); };
        o.keep_alive_timeout = keep_alive_timeout;
        o.console = [this](const std::string& line) {
            std::lock_guard g(lines_mutex_);
            lines_.push_back(line);
        };
        app_ = std::make_unique<server::App>(o);
        start();
    }
    ~RunningServer() {
        stop();
        // The server's clean-up timer reads the clock and writes the lines until the server is
        // gone: it goes before them.
        app_.reset();
    }

    void start() {
        port_ = app_->bind("127.0.0.1", 0);
        if (port_ <= 0) throw std::runtime_error("cannot bind");
        thread_ = std::thread([this] { app_->serve(); });
    }
    void stop() {
        if (!thread_.joinable()) return;
        app_->stop();
        thread_.join();
    }

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    server::App& app() { return *app_; }
    void advance(double seconds) { clock_ = clock_.load() + seconds; }
    std::vector<std::string> lines() {
        std::lock_guard g(lines_mutex_);
        return lines_;
    }
    bool printed(const std::string& line) {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

  private:
    std::unique_ptr<server::App> app_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<double> clock_{1'700'000'000.0};
    std::mutex lines_mutex_;
    std::vector<std::string> lines_;
};

// A plain HTTP client for the protocol, independent of the program's own client.
class Wire {
  public:
    explicit Wire(int port, std::string token = config::DEFAULT_API_TOKEN)
        : client_("127.0.0.1", port), token_(std::move(token)) {
        // Long queries run many times slower under a sanitizer, and several times slower on a
        // loaded machine: the library's own 5 s would cut a reply that is on its way.
        client_.set_read_timeout(testkit::sanitized ? 150 : 60, 0);
    }

    struct Reply {
        int status = 0;
        json body;
        std::string text;
    };

    Reply post(const std::string& path, const std::string& body = "", bool with_token = true) {
        httplib::Headers h;
        if (with_token) h.emplace("X-Token", token_);
        auto r = client_.Post(path.c_str(), h, body, "application/json");
        return wrap(r);
    }
    Reply get(const std::string& path, httplib::Headers h = {}) { return wrap(client_.Get(path.c_str(), h)); }

    std::string begin(const std::string& db = "Virure_zaz.db") {
        Reply r = post("/api/session/begin?db_name=" + db);
        if (r.status != 200) throw std::runtime_error("begin failed: " + r.text);
        return r.body["session_id"].get<std::string>();
    }
    Reply execute(const std::string& sid, const std::string& sql, const json& params = json::array()) {
        json body = {{"sql", sql}, {"params", params}};
        return post("/api/session/execute?session_id=" + sid, body.dump());
    }
    Reply commit(const std::string& sid) { return post("/api/session/commit?session_id=" + sid); }
    Reply rollback(const std::string& sid) { return post("/api/session/rollback?session_id=" + sid); }
    void set_token(std::string t) { token_ = std::move(t); }
    // Requests go out on one kept connection (as the program's client sends them) instead of a
    // connection each, closed after its reply.
    void keep_alive() { client_.set_keep_alive(true); }

  private:
    static Reply wrap(const httplib::Result& r) {
        Reply out;
        if (!r) throw std::runtime_error("no reply");
        out.status = r->status;
        out.text = r->body;
        out.body = json::parse(r->body, nullptr, false);
        return out;
    }

    httplib::Client client_;
    std::string token_;
};

inline std::string detail_of(const Wire::Reply& r) {
    return r.body.is_object() && r.body["detail"].is_string() ? r.body["detail"].get<std::string>() : r.text;
}
