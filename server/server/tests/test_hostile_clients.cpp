// Clients that try to hold the server or fill its memory without ever finishing a request: endless
// chunked bodies, slow senders, idle kept-alive connections, many connections from one address. A
// good client beside them must still be answered, and the server's memory must stay bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>

#include "process_helpers.h"
#include "server_fixture.h"
#include "testkit/competitor.h"
#include "testkit/memory.h"
#include "testkit/testkit.h"

namespace {

// A TCP connection to 127.0.0.1:port from the loopback address `from` (127.0.0.0/8 is all this
// machine), so that a test can play clients of several addresses. -1 when it cannot connect.
int connect_from(const char* from, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{30, 0};  // no step of these tests may hang
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// What the server sent until it closed the connection (or 30 s passed).
std::string read_until_closed(int fd) {
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    return answer;
}

// A ping of a good client with its own connection; true when it got "pong".
// How long a good client waits for its connection and then for its answer before it gives up.
constexpr int kGiveUpSeconds = 5;

bool good_ping(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(kGiveUpSeconds);
    c.set_read_timeout(kGiveUpSeconds);
    auto r = c.Get("/api/ping");
    return r && r->status == 200 && r->body.find("pong") != std::string::npos;
}

TEST(HostileClients, ChunkedBodiesAreCutAtTheBodyLimitAndTheServerStaysSmall) {
    fs::path dir = make_temp_dir("chunked");
    int port = testkit::free_port();
    Child program(
        {QUORVEL_SERVER_PROGRAM, dir.string(), "--host", "127.0.0.1", "--port", std::to_string(port)},
        {"QUORVEL_BASE_DIR=" + dir.string()}, (dir / "server.log").string());
    ASSERT_TRUE(testkit::eventually([&] { return good_ping(port); }));
    const long idle = testkit::memory_kib("VmRSS", program.pid());
    ASSERT_GT(idle, 0);

    struct Case {
        const char* what;
        std::string head;     // request line and headers, without the blank line
        std::size_t bytes;    // the body the client offers
        const char* refusal;  // what the server answers, if it answers before it cuts
    };
    const std::string token = std::string("X-Token: ") + config::DEFAULT_API_TOKEN + "\r\n";
    const Case cases[] = {
        // No route takes these: refused as soon as their heads are read.
        {"1 GiB to the ping", "POST /api/ping HTTP/1.1\r\nHost: x\r\n", std::size_t{1} << 30, "HTTP/1.1 404"},
        {"1 GiB to a path that is not served", "POST /api/nothing HTTP/1.1\r\nHost: x\r\n",
         std::size_t{1} << 30, "HTTP/1.1 404"},
        {"200 MiB as a statement, with the token",
         "POST /api/session/execute?session_id=x HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
             token,
         std::size_t{200} << 20, "HTTP/1.1 413"},
    };
    const std::string chunk(1 << 20, ' ');
    const std::string framed = "100000\r\n" + chunk + "\r\n";
    for (const Case& c : cases) {
        int fd = connect_from("127.0.0.1", port);
        ASSERT_GE(fd, 0) << c.what;
        std::size_t offered = 0;
        bool open = send_all(fd, c.head + "Transfer-Encoding: chunked\r\n\r\n");
        while (open && offered < c.bytes) {
            open = send_all(fd, framed);
            if (open) offered += chunk.size();
        }
        if (open) send_all(fd, "0\r\n\r\n");
        std::string answer = read_until_closed(fd);
        close(fd);
        EXPECT_LT(offered, c.bytes) << c.what << ": the server read the whole body";
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), std::string::npos)
            << c.what << ": " << answer.substr(0, 200);
        if (!answer.empty())
            EXPECT_EQ(answer.rfind(c.refusal, 0), 0u) << c.what << ": " << answer.substr(0, 200);
        const long peak = testkit::memory_kib("VmHWM", program.pid());
        if (!testkit::sanitized) {  // a sanitizer holds back the freed blocks of the cut bodies
            EXPECT_LT(peak - idle, 100 * 1024)
                << c.what << ": peak " << peak << " KiB, idle " << idle << " KiB";
        }
        EXPECT_TRUE(good_ping(port)) << c.what;
    }
    program.signal(SIGTERM);
    EXPECT_TRUE(program.exited_cleanly());
    fs::remove_all(dir);
}

// Statements of many tiny values, sent at once by an authenticated client: each value would become a
// node many times its text. The server stays within its memory under an address limit, refuses what
// it cannot hold, and goes on serving: another client's save is stored afterwards.
TEST(HostileClients, StatementsOfMillionsOfTinyValuesAtOnceLeaveTheServerServing) {
    fs::path dir = make_temp_dir("tiny_values");
    int port = testkit::free_port();
    Child program(
        {QUORVEL_SERVER_PROGRAM, dir.string(), "--host", "127.0.0.1", "--port", std::to_string(port)},
        {"QUORVEL_BASE_DIR=" + dir.string()}, (dir / "server.log").string());
    // A sanitizer reserves far more address space than the program uses: no limit there.
    if (!testkit::sanitized) {
        ASSERT_TRUE(program.limit_address_space(std::size_t{3} << 30));
    }
    ASSERT_TRUE(testkit::eventually([&] { return good_ping(port); }));
    const long idle = testkit::memory_kib("VmRSS", program.pid());
    ASSERT_GT(idle, 0);

    // About 8 million values in a body just under the 16 MiB limit.
    std::string body = R"({"sql": "SELECT 1", "params": [0)";
    const std::size_t size = (std::size_t{16} << 20) - 64;
    body.reserve(size);
    while (body.size() + 4 < size) body += ",0";
    body += "]}";
    const std::string head = "POST /api/session/execute?session_id=x HTTP/1.1\r\nHost: x\r\nX-Token: " +
                             std::string(config::DEFAULT_API_TOKEN) +
                             "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    std::vector<std::string> answers(12);
    std::vector<std::thread> senders;
    for (auto& answer : answers)
        senders.emplace_back([&] {
            int fd = connect_from("127.0.0.1", port);
            if (fd < 0) return;
            // A refusal may come before the whole body is sent; the rest then goes nowhere.
            if (send_all(fd, head)) send_all(fd, body);
            answer = read_until_closed(fd);
            close(fd);
        });
    for (auto& t : senders) t.join();

    const long peak = testkit::memory_kib("VmHWM", program.pid());
    ASSERT_TRUE(good_ping(port)) << "the server ended; peak " << peak << " KiB";
    for (const std::string& answer : answers) {
        // Refused for its values, or told to come back later; never worked on with them all.
        const bool refused = answer.rfind("HTTP/1.1 400", 0) == 0 &&
                             answer.find("SQL Execution Error: too many SQL variables") != std::string::npos;
        const bool busy = answer.rfind("HTTP/1.1 503", 0) == 0 || answer.empty();
        EXPECT_TRUE(refused || busy) << answer.substr(0, 300);
    }
    if (!testkit::sanitized) {
        EXPECT_LT(peak - idle, 256 * 1024) << "peak " << peak << " KiB, idle " << idle << " KiB";
        std::cout << "twelve statements of " << body.size() / 2 << " values: peak " << (peak - idle) / 1024
                  << " MiB above idle" << std::endl;
    }

    Wire w(port);
    std::string sid = w.begin();
    ASSERT_EQ(w.execute(sid, "CREATE TABLE saves (v TEXT)").status, 200);
    ASSERT_EQ(w.execute(sid, "INSERT INTO saves VALUES (?)", json::array({"after"})).status, 200);
    ASSERT_EQ(w.commit(sid).status, 200);
    std::string check = w.begin();
    EXPECT_EQ(w.execute(check, "SELECT v FROM saves").body["rows"], json::parse(R"([["after"]])"));
    w.rollback(check);

    program.signal(SIGTERM);
    EXPECT_TRUE(program.exited_cleanly());
    fs::remove_all(dir);
}

// A request for which memory runs out fails alone: it is answered "busy", and the server goes on
// serving the others.
TEST(HostileClients, ARequestThatMemoryCannotHoldFailsAloneAndTheServerGoesOn) {
    if (testkit::sanitized)
        GTEST_SKIP() << "a sanitizer reserves far more address space than the program uses";
    fs::path dir = make_temp_dir("no_memory");
    int port = testkit::free_port();
    // Memory runs out here as its address space does. A heap of a thread of its own reserves its
    // space ahead and fills it later, out of the limit's sight: the program's threads share one heap
    // for this run, so that what the request takes is taken from the limit.
    Child program(
        {QUORVEL_SERVER_PROGRAM, dir.string(), "--host", "127.0.0.1", "--port", std::to_string(port)},
        {"QUORVEL_BASE_DIR=" + dir.string(), "GLIBC_TUNABLES=glibc.malloc.arena_max=1"},
        (dir / "server.log").string());
    ASSERT_TRUE(testkit::eventually([&] { return good_ping(port); }));
    auto save = [&](const std::string& what) {
        Wire w(port);
        std::string sid = w.begin();
        EXPECT_EQ(w.execute(sid, "CREATE TABLE IF NOT EXISTS saves (v TEXT)").status, 200) << what;
        EXPECT_EQ(w.execute(sid, "INSERT INTO saves VALUES (?)", json::array({what})).status, 200) << what;
        EXPECT_EQ(w.commit(sid).status, 200) << what;
    };
    // A first save starts the threads the next ones need; then the server has room for a few more
    // small allocations but not for a body of 16 MiB.
    save("before");
    const long size = testkit::memory_kib("VmSize", program.pid());
    ASSERT_GT(size, 0);
    ASSERT_TRUE(program.limit_address_space((static_cast<std::size_t>(size) << 10) + (std::size_t{8} << 20)));

    std::string body = R"({"sql": "SELECT 1", "params": []})";
    body.insert(body.size() - 1, (std::size_t{16} << 20) - 64 - body.size(), ' ');
    const std::string head =
        "POST /api/session/execute?session_id=x HTTP/1.1\r\nHost: x\r\nX-Token: " +
        std::string(config::DEFAULT_API_TOKEN) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    int fd = connect_from("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    if (send_all(fd, head)) send_all(fd, body);
    const std::string answer = read_until_closed(fd);
    close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer.substr(0, 300);

    ASSERT_TRUE(good_ping(port)) << "the server ended";
    save("after");
    Wire w(port);
    std::string check = w.begin();
    EXPECT_EQ(w.execute(check, "SELECT v FROM saves ORDER BY rowid").body["rows"],
              json::parse(R"([["before"], ["after"]])"));
    w.rollback(check);
    program.signal(SIGTERM);
    EXPECT_TRUE(program.exited_cleanly());
    fs::remove_all(dir);
}

// A statement takes as many values as SQLite lets a statement have, and no more.
TEST(HostileClients, AStatementTakesAtMostSqlitesNumberOfVariables) {
    fs::path dir = make_temp_dir("variables");
    RunningServer srv(dir, dir / "backup_settings.json");
    struct Case {
        int values;
        int status;
        const char* text;  // a part of the reply
    };
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    const int most = sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
    sqlite3_close(db);
    const Case cases[] = {
        {most, 200, "[[7]]"},
        {most + 1, 400, "SQL Execution Error: too many SQL variables"},
        {most * 4, 400, "SQL Execution Error: too many SQL variables"},
    };
    Wire w(srv.port());
    for (const Case& c : cases) {
        std::string sid = w.begin();
        json values = json::array();
        for (int i = 0; i < c.values; ++i) values.push_back(7);
        // The statement's last variable is numbered: it uses exactly `most` of them.
        auto r = w.execute(sid, "SELECT ?" + std::to_string(most), values);
        EXPECT_EQ(r.status, c.status) << c.values << ": " << r.text.substr(0, 300);
        EXPECT_NE(r.text.find(c.text), std::string::npos) << c.values << ": " << r.text.substr(0, 300);
        EXPECT_EQ(w.rollback(sid).status, 200);
    }
    fs::remove_all(dir);
}

// The loads that once left a good client unanswered: idle kept-alive connections, slow senders that
// come back whenever they are dropped, and a sender of one byte at a time, all from one address.
TEST(HostileClients, AGoodClientIsAnsweredWhileOthersHoldConnections) {
    fs::path dir = make_temp_dir("starve");
    server::ServerLimits limits = request_driven_limits();
    limits.read_timeout = 1;
    limits.request_time = 2;
    RunningServer srv(dir, dir / "backup_settings.json", 1, limits);
    const int port = srv.port();
    const char* attacker = "127.0.0.2";

    // 64 kept-alive connections, each pinging more often than the keep-alive time-out, and opened
    // again when the server closes them.
    std::atomic<bool> done{false};
    std::atomic<int> pinging{0};
    std::thread keepers([&] {
        std::vector<int> fds(64, -1);
        const std::string ping = "GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n";
        for (int round = 0; round < 300 && !done; ++round) {  // at most 60 s
            for (int& fd : fds) {
                if (fd < 0) fd = connect_from(attacker, port);
                char buf[4096];
                while (fd >= 0 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
                }
                if (fd >= 0 && send(fd, ping.data(), ping.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
                                   static_cast<ssize_t>(ping.size())) {
                    close(fd);
                    fd = -1;
                }
            }
            ++pinging;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        for (int fd : fds)
            if (fd >= 0) close(fd);
    });
    std::vector<int> idle;
    for (int i = 0; i < 4; ++i) {
        int fd = connect_from(attacker, port);
        if (fd >= 0 && send_all(fd, "GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n")) idle.push_back(fd);
    }
    // 100 slow senders, opened again whenever the server drops them, until the test is done.
    std::atomic<int> reopened{0};
    std::thread slow([&] {
        std::vector<int> fds(100, -1);
        const std::string head = "POST /api/session/begin?db_name=Virure_zaz.db HTTP/1.1\r\nHost: x\r\nX-";
        for (int round = 0; round < 600 && !done; ++round) {  // at most 60 s
            for (int& fd : fds) {
                if (fd < 0) {
                    fd = connect_from(attacker, port);
                    if (fd >= 0 && !send_all(fd, head)) {
                        close(fd);
                        fd = -1;
                    }
                    ++reopened;
                    continue;
                }
                if (send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
                    close(fd);
                    fd = -1;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (int fd : fds)
            if (fd >= 0) close(fd);
    });
    // A sender of one byte at a time, from another address, faster than the read time-out.
    std::atomic<bool> trickle_dropped{false};
    std::thread trickle([&] {
        int fd = connect_from("127.0.0.3", port);
        if (fd < 0) return;
        const std::string request = "POST /api/session/begin?db_name=Virure_zaz.db HTTP/1.1\r\nHost: x\r\n";
        for (int i = 0; i < 300 && !done; ++i) {  // at most 60 s
            if (send(fd, &request[static_cast<std::size_t>(i) % request.size()], 1, MSG_NOSIGNAL) != 1) break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) > 0) {
                char c;
                if (recv(fd, &c, 1, 0) <= 0) {
                    trickle_dropped = true;
                    break;
                }
            }
        }
        close(fd);
    });
    EXPECT_TRUE(testkit::eventually([&] { return reopened >= 100 && pinging >= 5; }));

    int answered = 0;
    for (int i = 0; i < 10; ++i) answered += good_ping(port) ? 1 : 0;
    EXPECT_EQ(answered, 10);
    // An idle kept-alive connection is closed by the server after its keep-alive time-out.
    if (!idle.empty()) {
        std::string seen = read_until_closed(idle.front());
        char c;
        EXPECT_EQ(recv(idle.front(), &c, 1, 0), 0) << seen.substr(0, 200);
    }
    // A whole session of a good client goes through too.
    Wire w(port);
    std::string sid = w.begin();
    EXPECT_EQ(w.execute(sid, "SELECT 1").status, 200);
    EXPECT_EQ(w.commit(sid).status, 200);

    EXPECT_TRUE(testkit::eventually([&] { return trickle_dropped.load(); }, std::chrono::seconds(30)))
        << "a request arriving one byte at a time is cut off at its deadline";
    done = true;
    keepers.join();
    slow.join();
    trickle.join();
    for (int fd : idle) close(fd);
    fs::remove_all(dir);
}

// How long a good client's ping takes on a fresh connection, or nullopt when it is not answered.
std::optional<std::chrono::milliseconds> timed_ping(int port) {
    auto start = std::chrono::steady_clock::now();
    if (!good_ping(port)) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// The loopback address 127.0.0.`n`.
std::string loopback(int n) { return "127.0.0." + std::to_string(n); }

// Whether a good client's ping that took `took` was answered promptly, not starved by other
// clients: a served ping takes milliseconds, a starved one waits for a time-out of seconds (the
// client's own, when the server's are longer). It is judged as a competitor's wait beside that
// time-out (testkit::went_on_beside): under a second on a busy machine, longer in a sanitizer build,
// never half the time-out.
bool prompt(const std::optional<std::chrono::milliseconds>& took) {
    return took && testkit::went_on_beside(std::chrono::duration<double>(*took).count(), kGiveUpSeconds, 1.0);
}

// Connections from many addresses, each address below its cap, must not starve a good client: it is
// answered promptly.

TEST(HostileClients, SlowHeadSendersFromSeveralAddressesDoNotStarveAGoodClient) {
    fs::path dir = make_temp_dir("slow_many");
    RunningServer srv(dir, dir / "backup_settings.json", 2, server::ServerLimits{});
    const int port = srv.port();
    // 4 addresses x 31 connections, each sending a request head one byte every 1.9 s: never silent
    // long enough for the read time-out, never done before the request's deadline.
    const std::string head = "POST /api/session/begin?db_name=Virure_zaz.db HTTP/1.1\r\nHost: x\r\nX-Token: ";
    std::vector<int> slow;
    for (int a = 2; a < 6; ++a)
        for (int i = 0; i < 31; ++i) {
            int fd = connect_from(loopback(a).c_str(), port);
            if (fd >= 0 && send(fd, head.data(), 1, MSG_NOSIGNAL) == 1) slow.push_back(fd);
        }
    ASSERT_EQ(slow.size(), 124u);
    std::atomic<bool> done{false};
    std::thread dribble([&] {
        for (std::size_t sent = 1; !done && sent < head.size(); ++sent) {
            for (int i = 0; i < 19 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (int fd : slow) send(fd, &head[sent], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    });
    // 13 pings over a few of the senders' rounds.
    int prompted = 0;
    std::string times;
    for (int i = 0; i < 13; ++i) {
        auto took = timed_ping(port);
        if (prompt(took)) ++prompted;
        times += took ? std::to_string(took->count()) + " ms " : "unanswered ";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(prompted, 13) << times;
    Wire w(port);
    std::string sid = w.begin();
    EXPECT_EQ(w.execute(sid, "SELECT 1").status, 200);
    EXPECT_EQ(w.commit(sid).status, 200);
    done = true;
    dribble.join();
    for (int fd : slow) close(fd);
    fs::remove_all(dir);
}

// Clients with the token announce bodies of the largest size and send them a byte at a time: what
// they hold of the bodies' shared bound is what they have sent, so another client's saves go on.
TEST(HostileClients, SlowLargeBodiesDoNotFailAnotherClientsSaves) {
    fs::path dir = make_temp_dir("slow_bodies");
    RunningServer srv(dir, dir / "backup_settings.json", 2, server::ServerLimits{});
    const int port = srv.port();
    const server::ServerLimits limits;
    const std::string head =
        "POST /api/session/execute?session_id=x HTTP/1.1\r\nHost: x\r\nX-Token: " +
        std::string(config::DEFAULT_API_TOKEN) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(limits.max_body) +
        "\r\n\r\n{";
    // One more than the bound holds of such bodies, each begun.
    const std::size_t senders = limits.max_held / limits.max_body + 1;
    std::vector<int> slow;
    for (std::size_t i = 0; i < senders; ++i) {
        int fd = connect_from("127.0.0.2", port);
        if (fd >= 0 && send_all(fd, head)) slow.push_back(fd);
    }
    ASSERT_EQ(slow.size(), senders);
    // The server has read their heads by the time a ping after them is answered and a moment more.
    ASSERT_TRUE(good_ping(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::atomic<bool> done{false};
    std::thread dribble([&] {
        while (!done) {
            for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (int fd : slow) send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    });
    Wire w(port);
    for (int save = 0; save < 3; ++save) {
        SCOPED_TRACE(save);
        std::string sid = w.begin();
        ASSERT_FALSE(sid.empty());
        EXPECT_EQ(w.execute(sid, "CREATE TABLE IF NOT EXISTS saves (v INTEGER)").status, 200);
        EXPECT_EQ(w.execute(sid, "INSERT INTO saves VALUES (?)", json::array({save})).status, 200);
        EXPECT_EQ(w.commit(sid).status, 200);
    }
    done = true;
    dribble.join();
    for (int fd : slow) close(fd);
    fs::remove_all(dir);
}

// Sends what it can of `bytes`: a server that has answered and closed cuts it short.
void offer(int fd, const std::string& bytes) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    send_all(fd, bytes);
}

// What the server answers within `seconds`, and whether it closed the connection by then (an end
// of stream, or a reset when bytes of ours were left unread).
struct Heard {
    std::string text;
    bool closed = false;
};
Heard hear(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Heard h;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            h.text.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        h.closed = n == 0 || errno == ECONNRESET;
        return h;
    }
}

// A save of a good client: one session that writes a row and commits; each step's status.
std::vector<int> save_row(Wire& w, int value) {
    auto begun = w.post("/api/session/begin?db_name=Virure_zaz.db");
    if (begun.status != 200) return {begun.status};
    const std::string sid = begun.body["session_id"].get<std::string>();
    return {200, w.execute(sid, "CREATE TABLE IF NOT EXISTS saves (v INTEGER)").status,
            w.execute(sid, "INSERT INTO saves VALUES (?)", json::array({value})).status,
            w.commit(sid).status};
}

// The bounds of bodies as they are, a sixteenth of their size: the same shape with less to send.
server::ServerLimits small_bodies() {
    server::ServerLimits limits;
    limits.max_body /= 16;
    limits.max_held /= 16;
    return limits;
}

// Requests that no route takes, or without the right token, announce bodies of the largest size
// and send half of them at once, from the good client's own address: each is answered as soon as
// its head is read and holds nothing of the bodies' bound, so the good client's saves go through.
TEST(HostileClients, BodiesOfRequestsRefusedByTheirHeadAreNeverHeld) {
    fs::path dir = make_temp_dir("refused_bodies");
    RunningServer srv(dir, dir / "backup_settings.json", 2, small_bodies());
    const int port = srv.port();
    const server::ServerLimits limits = small_bodies();
    const std::string token(config::DEFAULT_API_TOKEN);
    struct Case {
        const char* what;
        std::string head;
        const char* status;
    };
    const Case cases[] = {
        {"a path that does not exist", "POST /api/nothing HTTP/1.1\r\nHost: x\r\nX-Token: " + token + "\r\n",
         "404"},
        {"a session route without the token",
         "POST /api/session/execute?session_id=x HTTP/1.1\r\nHost: x\r\n", "401"},
        {"a session route with a wrong token",
         "POST /api/session/execute?session_id=x HTTP/1.1\r\nHost: x\r\nX-Token: wrong\r\n", "401"},
        {"a session route asked by GET",
         "GET /api/session/begin HTTP/1.1\r\nHost: x\r\nX-Token: " + token + "\r\n", "404"},
        {"a ping with a body", "GET /api/ping HTTP/1.1\r\nHost: x\r\n", "200"},
    };
    const std::string half(limits.max_body / 2 + 1, ' ');
    Wire w(port);
    int value = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string head = c.head + "Content-Length: " + std::to_string(limits.max_body) + "\r\n\r\n";
        std::vector<int> senders;
        for (int i = 0; i < 4; ++i) {
            int fd = connect_loopback(port, 5);
            ASSERT_GE(fd, 0);
            offer(fd, head + half);
            senders.push_back(fd);
        }
        for (int save = 0; save < 3; ++save)
            EXPECT_EQ(save_row(w, ++value), std::vector<int>({200, 200, 200, 200}));
        for (int fd : senders) {
            Heard h = hear(fd, 3);
            EXPECT_EQ(h.text.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << h.text.substr(0, 200);
            EXPECT_TRUE(h.closed);
            close(fd);
        }
    }
    fs::remove_all(dir);
}

// Clients with the token send bodies of the largest size all but their last bytes at once, then a
// byte now and then, and start again whenever they are cut, all from one address: that address holds
// at most its share of the bodies' bound while another waits, so the other address's saves all go
// through.
TEST(HostileClients, BodiesHeldNearlyWholeByOneAddressDoNotFailAnotherAddresssSaves) {
    fs::path dir = make_temp_dir("held_bodies");
    RunningServer srv(dir, dir / "backup_settings.json", 2, small_bodies());
    const int port = srv.port();
    const server::ServerLimits limits = small_bodies();
    const std::string opening = "POST /api/session/execute?session_id=x HTTP/1.1\r\nHost: x\r\nX-Token: " +
                                std::string(config::DEFAULT_API_TOKEN) +
                                "\r\nContent-Length: " + std::to_string(limits.max_body) + "\r\n\r\n{" +
                                std::string(limits.max_body - 65, ' ');
    const std::size_t senders = limits.max_held / limits.max_body + 1;
    std::atomic<bool> done{false};
    std::atomic<int> opened{0};
    std::thread hold([&] {
        std::vector<int> fds(senders, -1);
        for (int round = 0; round < 200 && !done; ++round) {  // at most 60 s
            for (int& fd : fds) {
                if (fd < 0) {
                    fd = connect_from("127.0.0.2", port);
                    if (fd >= 0 && !send_all(fd, opening)) {
                        close(fd);
                        fd = -1;
                    }
                    if (fd >= 0) ++opened;
                } else if (send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
                    close(fd);
                    fd = -1;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        for (int fd : fds)
            if (fd >= 0) close(fd);
    });
    ASSERT_TRUE(testkit::eventually([&] { return opened >= static_cast<int>(senders); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // their bodies have been read
    Wire w(port);
    for (int save = 0; save < 20; ++save) {
        EXPECT_EQ(save_row(w, save), std::vector<int>({200, 200, 200, 200})) << "save " << save;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    done = true;
    hold.join();
    std::string sid = w.begin();
    auto stored = w.execute(sid, "SELECT COUNT(*) FROM saves");
    EXPECT_EQ(stored.body["rows"][0][0], 20) << stored.text;
    w.rollback(sid);
    fs::remove_all(dir);
}

// A body must keep a pace for its size: one that stops short of its end, or comes a byte at a time,
// is cut well before the request's deadline; one that comes steadily, however slowly within the
// pace, is served.
TEST(HostileClients, ABodyThatFallsBehindItsPaceIsCut) {
    fs::path dir = make_temp_dir("pace");
    server::ServerLimits limits = request_driven_limits();
    limits.body_window = 1.0;
    limits.body_rate = 16u << 10;
    limits.request_time = 120;
    limits.read_timeout = 60;
    RunningServer srv(dir, dir / "backup_settings.json", 2, limits);
    Wire w(srv.port());
    const std::string sid = w.begin();
    auto statement = [](std::size_t size) {
        std::string body = R"({"sql": "SELECT 5", "params": []})";
        body.insert(body.size() - 1, size - body.size(), ' ');
        return body;
    };
    struct Case {
        const char* what;
        std::size_t size;
        std::size_t first;  // sent at once
        std::size_t step;   // then this many bytes
        int pause_ms;       // after each pause
        bool served;
    };
    const Case cases[] = {
        {"a body that stops short of its end", 1u << 20, (1u << 20) - 64, 0, 0, false},
        {"a body a byte at a time", 4096, 0, 1, 50, false},
        {"a body well within the pace", 1u << 20, 0, 64u << 10, 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string body = statement(c.size);
        const std::string head = "POST /api/session/execute?session_id=" + sid +
                                 " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Token: " +
                                 std::string(config::DEFAULT_API_TOKEN) +
                                 "\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n";
        int fd = connect_loopback(srv.port(), 30);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, head + body.substr(0, c.first)));
        std::size_t sent = c.first;
        for (int n = 0; c.step > 0 && sent < c.size && n < 100; ++n) {  // at most 5 s of a byte at a time
            std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
            const std::string part = body.substr(sent, c.step);
            if (send(fd, part.data(), part.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(part.size())) break;
            sent += part.size();
        }
        Heard h = hear(fd, 30);
        close(fd);
        if (c.served) {
            EXPECT_EQ(h.text.rfind("HTTP/1.1 200", 0), 0u) << h.text.substr(0, 200);
        } else {
            EXPECT_EQ(h.text.find("HTTP/1.1 200"), std::string::npos) << h.text.substr(0, 200);
            EXPECT_TRUE(h.closed) << "cut before the request's deadline";
        }
    }
    EXPECT_EQ(w.rollback(sid).status, 200);
    fs::remove_all(dir);
}

TEST(HostileClients, IdleKeptAliveConnectionsFromManyAddressesDoNotStarveAGoodClient) {
    fs::path dir = make_temp_dir("idle_many");
    // A long keep-alive time: the idle connections are not closed by their time-out in this test.
    RunningServer srv(dir, dir / "backup_settings.json", 120, request_driven_limits());
    const int port = srv.port();
    // 39 addresses x 31 connections: each asks once and then stays open, idle.
    const std::string ping = "GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<int> idle;
    for (int a = 2; a < 41; ++a)
        for (int i = 0; i < 31; ++i) {
            int fd = connect_from(loopback(a).c_str(), port);
            if (fd < 0) continue;
            send(fd, ping.data(), ping.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            idle.push_back(fd);
        }
    ASSERT_EQ(idle.size(), 39u * 31u);
    // Each has its answer (or was closed to make room) before the good client comes: from then on
    // they only hold their connections.
    std::vector<pollfd> waiting;
    for (int fd : idle) waiting.push_back({fd, POLLIN, 0});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!waiting.empty() && std::chrono::steady_clock::now() < until) {
        if (poll(waiting.data(), waiting.size(), 100) <= 0) continue;
        std::vector<pollfd> still;
        for (pollfd p : waiting) {
            char buf[4096];
            if (!p.revents || recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) < 0)
                still.push_back({p.fd, POLLIN, 0});
        }
        waiting.swap(still);
    }
    int prompted = 0;
    std::string times;
    for (int i = 0; i < 13; ++i) {
        auto took = timed_ping(port);
        if (prompt(took)) ++prompted;
        times += took ? std::to_string(took->count()) + " ms " : "unanswered ";
    }
    EXPECT_EQ(prompted, 13) << times;
    // A whole session of a good client, on connections of its own.
    Wire w(port);
    std::string sid = w.begin();
    EXPECT_EQ(w.execute(sid, "CREATE TABLE t (v)").status, 200);
    EXPECT_EQ(w.execute(sid, "INSERT INTO t VALUES (1)").status, 200);
    EXPECT_EQ(w.commit(sid).status, 200);
    for (int fd : idle) close(fd);
    srv.stop();
    fs::remove_all(dir);
}

// Connections beyond the cap of one address are answered 503 "busy" at once; other addresses are not
// affected, and the address gets its connections back when it closes some.
TEST(HostileClients, ConnectionsOfOneAddressAreCapped) {
    fs::path dir = make_temp_dir("cap");
    server::ServerLimits limits = request_driven_limits();
    limits.max_connections_per_address = 4;
    RunningServer srv(dir, dir / "backup_settings.json", 30, limits);
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        int fd = connect_from("127.0.0.2", srv.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
        char buf[512];
        ASSERT_GT(recv(fd, buf, sizeof buf, 0), 0);  // answered and kept alive
        held.push_back(fd);
    }
    int extra = connect_from("127.0.0.2", srv.port());
    ASSERT_GE(extra, 0);
    std::string refused = read_until_closed(extra);
    close(extra);
    EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
    EXPECT_NE(refused.find(R"({"detail": "busy"})"), std::string::npos) << refused;
    EXPECT_TRUE(good_ping(srv.port())) << "another address is served";

    close(held.back());
    held.pop_back();
    EXPECT_TRUE(testkit::eventually([&] {
        int fd = connect_from("127.0.0.2", srv.port());
        bool ok = fd >= 0 && send_all(fd, "GET /api/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") &&
                  read_until_closed(fd).rfind("HTTP/1.1 200", 0) == 0;
        if (fd >= 0) close(fd);
        return ok;
    }));
    for (int fd : held) close(fd);
    fs::remove_all(dir);
}

}  // namespace
