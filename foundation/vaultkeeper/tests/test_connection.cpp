// The connection test against the real server and against a scripted one, all on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <random>
#include <thread>

#include "config/config.h"
#include "phrasebook/phrasebook.h"
#include "server/server.h"
#include "testkit/hostile_http.h"
#include "testkit/memory.h"
#include "vaultkeeper/connection_test.h"

namespace fs = std::filesystem;
using vaultkeeper::test_api_connection;

namespace {

class RealServer {
  public:
    RealServer()
        : dir_(fs::temp_directory_path() / ("quorvel_conn_" + std::to_string(std::random_device{}()))) {
        fs::create_directories(dir_);
        server::ServerOptions o;
        o.db_root = dir_;
        o.settings_file = dir_ / "backup_settings.json";  // absent: the built-in token is in force
        o.console = [](const std::string&) {};
        o.keep_alive_timeout = 1;
        app_ = std::make_unique<server::App>(o);
        port_ = app_->bind("127.0.0.1", 0);
        thread_ = std::thread([this] { app_->serve(); });
    }
    ~RealServer() {
        app_->stop();
        thread_.join();
        fs::remove_all(dir_);
    }
    int port() const { return port_; }
    server::App& app() { return *app_; }

  private:
    fs::path dir_;
    std::unique_ptr<server::App> app_;
    std::thread thread_;
    int port_ = 0;
};

TEST(ConnectionTest, AcceptsAWorkingServerAndTellsARefusedToken) {
    RealServer server;
    EXPECT_EQ(test_api_connection("127.0.0.1", server.port(), config::DEFAULT_API_TOKEN, "en"),
              std::make_pair(true, std::string()));
    EXPECT_EQ(
        test_api_connection("127.0.0.1", std::to_string(server.port()), config::DEFAULT_API_TOKEN, "en"),
        std::make_pair(true, std::string()));
    EXPECT_EQ(server.app().session_count(), 0u) << "the probe's session is rolled back";

    for (const std::string token : {"wrong", ""}) {
        auto [ok, message] = test_api_connection("127.0.0.1", server.port(), token, "en");
        EXPECT_FALSE(ok) << token;
        EXPECT_EQ(message, phrasebook::get_t("server_token_rejected", "en")) << token;
    }
}

TEST(ConnectionTest, UnexpectedRepliesAndFailures) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string message;  // exact, or the start of the error text when `prefix`
        bool prefix;
    };
    // An HTTP service that answers, but not as this program's server: said so in the window's
    // language, never in the service's or the JSON reader's words.
    const std::string not_server = phrasebook::get_t("store_not_server", "en");
    auto status = [](long long code, int port) {
        return phrasebook::get_t("server_http_error", "en",
                                 {{"address", "127.0.0.1:" + std::to_string(port)}, {"status", code}});
    };
    const Case cases[] = {
        {"not found", 404, R"({"detail":"Not Found"})", "404", false},
        {"server error", 500, "oops", "500", false},
        {"no status", 200, R"({"time": 1.5})", not_server, false},
        {"other status", 200, R"({"status": "ok"})", not_server, false},
        {"not JSON", 200, "pong", not_server, false},
        {"a list", 200, R"(["pong"])", not_server, false},
    };
    for (const Case& c : cases) {
        httplib::Server fake;
        fake.set_keep_alive_timeout(1);
        fake.Get("/api/ping", [&](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            res.set_content(c.body, "application/json");
        });
        int port = fake.bind_to_any_port("127.0.0.1");
        std::thread t([&] { fake.listen_after_bind(); });
        auto [ok, message] = test_api_connection("127.0.0.1", port, "any", "en");
        while (!fake.is_running()) std::this_thread::yield();
        fake.stop();
        t.join();
        EXPECT_FALSE(ok) << c.name;
        if (c.prefix)
            EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.name << ": " << message;
        else if (c.status != 200)
            EXPECT_EQ(message, status(c.status, port)) << c.name;
        else
            EXPECT_EQ(message, c.message) << c.name;
    }

    // A service that answers the ping as the server does and a session with other JSON, and one that
    // does not speak HTTP at all: not this program's server, in the window's language.
    {
        testkit::HostileHttp other_json([](const std::string& path) {
            return testkit::HostileAnswer::body(path == "/api/ping" ? R"({"status": "pong"})"
                                                                    : R"({"result": "ok"})");
        });
        testkit::HostileHttp not_http(
            [](const std::string&) { return testkit::HostileAnswer::raw_text("SSH-2.0-OpenSSH_9.6\r\n"); });
        for (const int port : {other_json.port(), not_http.port()})
            for (const char* lang : {"uk", "en"})
                EXPECT_EQ(test_api_connection("127.0.0.1", port, "any", lang),
                          std::make_pair(false, phrasebook::get_t("store_not_server", lang)))
                    << port << " " << lang;
    }

    // Nothing listening: said so at once, in the window's words.
    auto [ok, message] = test_api_connection("127.0.0.1", 1, "any", "en");
    EXPECT_FALSE(ok);
    EXPECT_EQ(message, phrasebook::get_t("server_not_answering", "en", {{"address", "127.0.0.1:1"}}));
}

// Whatever answers at a wrong address (a download, a stream) is not read beyond a few KB: the probe
// ends at once, holds no more than it must, and says what it got in a few hundred characters.
TEST(ConnectionTest, AHugeOrHostileAnswerIsNotReadBeyondAFewKilobytes) {
    using testkit::HostileAnswer;
    constexpr std::size_t kGiB = std::size_t(1) << 30;
    struct Case {
        const char* name;
        const char* route;  // the request whose answer is hostile; the others are a working server's
        HostileAnswer answer;
        std::string message;  // the start of the message
    };
    const Case cases[] = {
        {"a ping of 1 GiB", "/api/ping", HostileAnswer{200, R"({"status": ")", kGiB, 'p', R"("})"},
         phrasebook::get_t("store_not_server", "en")},
        {"a ping of 1 GiB of no JSON", "/api/ping", HostileAnswer{200, "", kGiB, 'x', ""},
         phrasebook::get_t("store_not_server", "en")},
        {"a refusal of 1 GiB", "/api/ping", HostileAnswer{404, "", kGiB, 'x', ""},
         phrasebook::get_t("server_http_error", "en", {{"address", "127.0.0.1"}}).substr(0, 10)},
        {"a begin of 1 GiB", "/api/session/begin",
         HostileAnswer{200, R"({"session_id": ")", kGiB, 's', R"("})"},
         phrasebook::get_t("store_not_server", "en")},
        {"a ping that is no JSON, under the limit", "/api/ping", HostileAnswer{200, "\"", 4000, 'q', ""},
         phrasebook::get_t("store_not_server", "en")},
    };
    for (const Case& c : cases) {
        testkit::HostileHttp server([&c](const std::string& path) {
            if (path == c.route) return c.answer;
            if (path == "/api/ping") return HostileAnswer::body(R"({"status": "pong"})");
            if (path == "/api/session/begin") return HostileAnswer::body(R"({"session_id": "s1"})");
            return HostileAnswer::body(R"({"status": "rolled_back"})");
        });
        ASSERT_TRUE(testkit::reset_peak_memory());
        const long idle = testkit::memory_kib("VmRSS");
        auto [ok, message] = test_api_connection("127.0.0.1", server.port(), "any", "en");
        const long peak = testkit::memory_kib("VmHWM");
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.name << ": " << message.substr(0, 300);
        EXPECT_LE(message.size(), 300u) << c.name;
        if (!testkit::sanitized) {  // a sanitizer holds back the freed blocks of the cut replies
            EXPECT_LT(peak - idle, 100 * 1024)
                << c.name << ": peak " << peak << " KiB, idle " << idle << " KiB";
        }
    }
}

}  // namespace
