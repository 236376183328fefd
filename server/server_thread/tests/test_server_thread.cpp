// The server thread and the automatic start, with the real server on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/console.h"
#include "server/server.h"
#include "server_thread/server_thread.h"
#include "testkit/testkit.h"

namespace fs = std::filesystem;

namespace {

// A listening socket on a free loopback port; closing it frees the port again.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at 0, so the system picks a free one; getsockname below reads back
        // which.
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 1);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    void close_now() {
        if (fd >= 0) close(fd);
        // Makes a second call do nothing, as when the destructor follows an explicit close.
        fd = -1;
    }
    ~Listener() { close_now(); }
};

// A failed connection gives an empty result, so false covers both a refused port and an answer
// other than 200.
bool pings(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1);
    auto r = c.Get("/api/ping");
    return r && r->status == 200;
}

fs::path temp_dir() {
    fs::path d = fs::temp_directory_path() / ("quorvel_vaultroom_" + std::to_string(std::random_device{}()));
    fs::create_directories(d);
    return d;
}

// Three threads use the same application in turn: one stopped while serving, one stopped at once
// after its start, and one whose port is already taken.
TEST(ServerThread, ServesUntilStoppedAndEndsWhenThePortIsTaken) {
    fs::path dir = temp_dir();
    server::ServerOptions o;
    o.db_root = dir;
    o.settings_file = dir / "backup_settings.json";
    o.console = [](const std::string&) {};
    o.keep_alive_timeout = 1;
    server::App app(o);

    testkit::PortHold spare;  // nothing answers there but the threads' servers
    const int port = spare.port();
    {
        server::ServerThread thread("127.0.0.1", port, app);
        EXPECT_FALSE(thread.is_alive());
        thread.start();
        // Needs no polling, because start() sets the flag before it creates the thread.
        EXPECT_TRUE(thread.is_alive());
        EXPECT_TRUE(testkit::eventually([&] { return pings(port); }));
        thread.stop();
        EXPECT_TRUE(testkit::eventually([&] { return !thread.is_alive(); }));
        EXPECT_FALSE(pings(port));
    }

    {
        // A stop right after the start, before the thread has bound its port, still ends it.
        server::ServerThread thread("127.0.0.1", port, app);
        thread.start();
        // No wait comes between the two calls on purpose: the stop may arrive before the bind, and
        // run() then has to find stop_requested once it has bound.
        thread.stop();
        EXPECT_TRUE(testkit::eventually([&] { return !thread.is_alive(); }));
    }

    Listener taken;  // another program holds the port: the thread just ends
    server::ServerThread thread("127.0.0.1", taken.port, app);
    testing::internal::CaptureStdout();
    thread.start();
    EXPECT_TRUE(testkit::eventually([&] { return !thread.is_alive(); }));
    // A failed bind is only recorded in the thread's state; run() prints a line just for an
    // exception, so nothing may appear here.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    fs::remove_all(dir);
}

// The settings screen's stop must not hang while a client keeps an idle pooled connection open.
TEST(ServerThread, StopsWhileAClientKeepsItsConnection) {
    fs::path dir = temp_dir();
    server::ServerOptions o;
    o.db_root = dir;
    o.settings_file = dir / "backup_settings.json";
    o.console = [](const std::string&) {};
    o.keep_alive_timeout = 300;  // far beyond the waits below
    server::App app(o);
    testkit::PortHold spare;  // nothing answers there but the threads' servers
    const int port = spare.port();

    // Held by pointer so that the test can choose the moment of destruction further down.
    auto thread = std::make_unique<server::ServerThread>("127.0.0.1", port, app);
    thread->start();
    ASSERT_TRUE(testkit::eventually([&] { return pings(port); }));
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    // The session is begun and never committed or rolled back, so the stop meets an open session
    // as well as an idle connection.
    auto begun = client.Post("/api/session/begin?db_name=Invoices_history.db",
                             {{"X-Token", config::DEFAULT_API_TOKEN}}, "", "application/json");
    ASSERT_TRUE(begun);
    ASSERT_EQ(begun->status, 200);

    thread->stop();
    EXPECT_TRUE(testkit::eventually([&] { return !thread->is_alive(); }))
        << "the idle connection held the stop";
    // The session left open above must be gone by the time run() has returned.
    EXPECT_EQ(app.session_count(), 0u);

    // Started anew and dropped while the client's connection is idle: the thread ends with it.
    thread = std::make_unique<server::ServerThread>("127.0.0.1", port, app);
    thread->start();
    ASSERT_TRUE(testkit::eventually([&] { return pings(port); }));
    // Gives the client a connection to the new server, which then sits idle during the
    // destruction.
    auto ping = client.Get("/api/ping");
    ASSERT_TRUE(ping);
    // The destructor asks for the stop and polls for up to 3 seconds before it joins or detaches;
    // the ping after it must already fail.
    thread.reset();
    EXPECT_FALSE(pings(port));
    fs::remove_all(dir);
}

// One application serves every thread in turn: an ended thread's stop leaves the newer one running.
TEST(ServerThread, AnEndedThreadDoesNotStopANewerOne) {
    fs::path dir = temp_dir();
    server::ServerOptions o;
    o.db_root = dir;
    o.settings_file = dir / "backup_settings.json";
    o.console = [](const std::string&) {};
    server::App app(o);
    Listener taken;
    auto ended = std::make_unique<server::ServerThread>("127.0.0.1", taken.port, app);
    ended->start();
    ASSERT_TRUE(testkit::eventually([&] { return !ended->is_alive(); }));

    testkit::PortHold spare;  // nothing answers there but the threads' servers
    const int port = spare.port();
    server::ServerThread running("127.0.0.1", port, app);
    running.start();
    ASSERT_TRUE(testkit::eventually([&] { return pings(port); }));
    // stop() returns early because alive is false; without that check it would call stop() on the
    // application the second thread is serving. The destructor on the next line must leave that
    // server alone too.
    ended->stop();
    ended.reset();
    EXPECT_TRUE(pings(port));
    EXPECT_TRUE(running.is_alive());
    running.stop();
    EXPECT_TRUE(testkit::eventually([&] { return !running.is_alive(); }));
    fs::remove_all(dir);
}

// Checks the form only, so the loopback fallback passes on a computer without a network.
TEST(ServerThread, LocalAddressIsDottedIPv4) {
    std::string ip = server::get_local_ip();
    EXPECT_TRUE(std::regex_match(ip, std::regex(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})"))) << ip;
}

// Walks one process through the modes in order: no start outside server mode, a start on a taken
// port, a good start, a repeated start while one runs, and a start after that one has ended. Each
// step relies on the global thread the step before it left.
TEST(ServerThread, AutomaticStartOnlyInServerMode) {
    fs::path dir = temp_dir();
    setenv("QUORVEL_BASE_DIR", dir.c_str(), 1);
    // Writes the settings and reloads them; mode("local", 5000) stores {"database_mode": "local",
    // "server_port": 5000}. The temporary stream is closed at the end of its statement, so the
    // file is complete before the reload.
    auto mode = [&](const std::string& m, int port) {
        std::ofstream(dir / "backup_settings.json")
            << R"({"database_mode": ")" << m << R"(", "server_port": )" << port << "}";
        config::reload();
    };
    testkit::PortHold spare;  // nothing answers there but the threads' servers
    const int port = spare.port();

    // "Server" is among them because the mode is compared exactly, capitals included.
    for (const char* other : {"local", "client", "Server"}) {
        mode(other, port);
        testing::internal::CaptureStdout();
        server::start_server_auto();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << other;
        EXPECT_FALSE(server::global_server_thread) << other;
    }

    mode("server", port);
    std::mutex lines_lock;
    std::vector<std::string> lines;
    // The sink is called from the detached thread that reports the outcome, hence the lock around
    // the lines.
    auto previous = console::set_sink([&](const std::string& line) {
        std::lock_guard lock(lines_lock);
        lines.push_back(line);
    });
    // Returns a copy made under the lock, so the checks never read the vector while a line is
    // being added.
    auto printed = [&] {
        std::lock_guard lock(lines_lock);
        return lines;
    };
    // The port is taken by another program: no line says that the server started, one tells why.
    {
        Listener taken;
        mode("server", taken.port);
        server::start_server_auto();
        // start_server_auto() returns before the bind has ended, so the line has to be waited for.
        ASSERT_TRUE(testkit::eventually([&] { return !printed().empty(); }));
        EXPECT_EQ(printed().size(), 1u);
        EXPECT_EQ(printed()[0].find("Automatic server started"), std::string::npos) << printed()[0];
        EXPECT_NE(printed()[0].find(std::strerror(EADDRINUSE)), std::string::npos) << printed()[0];
        ASSERT_TRUE(server::global_server_thread);
        // The outcome stays stored, so it can be asked for again after the reporting thread has
        // read it.
        EXPECT_EQ(server::global_server_thread->wait_bound(std::chrono::seconds(5)),
                  std::optional<int>(EADDRINUSE));
        // run() publishes the bind's result before it clears alive. Without this wait the next
        // start_server_auto() could still see a living thread and start nothing.
        EXPECT_TRUE(testkit::eventually([&] { return !server::global_server_thread->is_alive(); }));
        std::lock_guard lock(lines_lock);
        lines.clear();
    }
    mode("server", port);
    server::start_server_auto();
    ASSERT_TRUE(testkit::eventually([&] { return !printed().empty(); }));
    // Comparing the whole list also proves that no second line was printed.
    EXPECT_EQ(printed(), std::vector<std::string>{"[API SERVER] Automatic server started on http://" +
                                                  server::get_local_ip() + ":" + std::to_string(port)});
    console::set_sink(previous);
    ASSERT_TRUE(server::global_server_thread);
    // This copy keeps the first object alive after it is replaced, so the later comparison cannot
    // be fooled by a new object at the same address.
    auto first = server::global_server_thread;
    EXPECT_EQ(first->port(), port);
    EXPECT_EQ(first->host(), "0.0.0.0");
    EXPECT_TRUE(testkit::eventually([&] { return pings(port); }));

    server::start_server_auto();  // one is running: nothing new
    EXPECT_EQ(server::global_server_thread, first);

    first->stop();
    EXPECT_TRUE(testkit::eventually([&] { return !first->is_alive(); }));
    server::start_server_auto();  // the ended thread is replaced
    // The global pointer is replaced before start_server_auto() returns, so only the ping below
    // needs polling.
    EXPECT_NE(server::global_server_thread, first);
    EXPECT_TRUE(testkit::eventually([&] { return pings(port); }));
    server::global_server_thread->stop();
    EXPECT_TRUE(testkit::eventually([&] { return !server::global_server_thread->is_alive(); }));
    // Drops the global reference, so that no server thread object is left over after this test.
    server::global_server_thread.reset();
    fs::remove_all(dir);
}

}  // namespace
