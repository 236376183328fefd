// The program itself, serving the stores of a server installation (offscreen), ended by the signals a
// system shutdown, a terminal or a service manager sends right after its last save: it ends by itself
// and the two store files alone, copied without their logs, hold every save.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "testkit/file_alone.h"
#include "testkit/spawn.h"
#include "testkit/testkit.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The program in a process of its own, its output into `log`; killed if the test leaves it running.
class Program {
  public:
    // The test's folder wins over a QUORVEL_BASE_DIR of the shell that runs the tests.
    Program(const fs::path& base, const fs::path& log)
        : pid_(testkit::spawn({QUORVEL_PROGRAM},
                              {"QUORVEL_BASE_DIR=" + base.string(), "QT_QPA_PLATFORM=offscreen"},
                              log.string())) {}
    ~Program() {
        if (!ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
        }
    }
    void signal(int sig) { ::kill(pid_, sig); }
    // Whether it ended with status 0 within `limit`.
    bool ended_cleanly(std::chrono::seconds limit) {
        ended_ = testkit::eventually([&] { return ::waitpid(pid_, &status_, WNOHANG) == pid_; }, limit);
        return ended_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
    }

  private:
    pid_t pid_ = 0;
    int status_ = 0;
    bool ended_ = false;
};

class WindowQuit : public ::testing::TestWithParam<int> {};

TEST_P(WindowQuit, TheFilesAloneHoldEverySaveAfterTheSignal) {
    const fs::path base =
        fs::temp_directory_path() / ("quorvel_window_quit_" + std::to_string(std::random_device{}()));
    fs::create_directories(base);
    const int port = testkit::free_port();
    std::ofstream(base / "backup_settings.json")
        << json{{"database_mode", "server"}, {"server_port", port}}.dump();
    Program program(base, base / "program.log");
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    const httplib::Headers token{{"X-Token", config::DEFAULT_API_TOKEN}};
    ASSERT_TRUE(testkit::eventually(
        [&] {
            auto r = client.Get("/api/ping");
            return r && r->status == 200;
        },
        std::chrono::seconds(120)))
        << "the window's server did not answer";
    const auto post = [&](const std::string& path, const json& body) {
        auto r = client.Post(path.c_str(), token, body.is_null() ? std::string() : body.dump(),
                             "application/json");
        return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
    };
    constexpr int kSaves = 20;
    for (const char* store : {"Virure_zaz.db", "Invoices_history.db"}) {
        for (int i = -1; i < kSaves; ++i) {
            const json begun = post(std::string("/api/session/begin?db_name=") + store, nullptr);
            ASSERT_TRUE(begun.contains("session_id")) << begun.dump();
            const std::string sid = begun["session_id"];
            const std::string sql =
                i < 0 ? "CREATE TABLE quit_saves (v TEXT)" : "INSERT INTO quit_saves VALUES (?)";
            const json params = i < 0 ? json::array() : json::array({"save " + std::to_string(i)});
            ASSERT_FALSE(
                post("/api/session/execute?session_id=" + sid, {{"sql", sql}, {"params", params}}).is_null());
            ASSERT_FALSE(post("/api/session/commit?session_id=" + sid, nullptr).is_null());
        }
    }
    program.signal(GetParam());
    EXPECT_TRUE(program.ended_cleanly(std::chrono::seconds(120)))
        << "the program ends by itself on the signal";
    EXPECT_EQ(testkit::rows_in_file_alone(base / "Virure_zaz.db", "quit_saves"), kSaves);
    EXPECT_EQ(testkit::rows_in_file_alone(base / "Invoices_history.db", "quit_saves"), kSaves);
    std::error_code ec;
    fs::remove_all(base, ec);
}

INSTANTIATE_TEST_SUITE_P(Signals, WindowQuit, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM  ? "SIGTERM"
                                                : info.param == SIGINT ? "SIGINT"
                                                                       : "SIGHUP");
                         });

}  // namespace
