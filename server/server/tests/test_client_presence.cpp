// A session lives while its client is there, judged by what the client did: the bytes of a reply it
// takes on a slow link, the requests it sends on connections of its own; readers and waiting begins
// never take writers' places.
#include <sqlite3.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"
#include "testkit/competitor.h"
#include "testkit/testkit.h"

namespace {

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point start) {
    return std::chrono::duration<double>(steady::now() - start).count();
}

// A connection to the server whose side takes what it is sent in small pieces (a small receive
// buffer, as a weak link's); -1 when none was made.
int small_window_connection(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

// A request of the protocol as an HTTP/1.1 client writes it that says nothing of its connection
// (`closing`: that says "Connection: close").
std::string request_text(const std::string& target, const std::string& body, bool closing = false) {
    return "POST " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: " + std::string(config::DEFAULT_API_TOKEN) +
           (closing ? "\r\nConnection: close" : "") +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

struct RawReply {
    int status = 0;
    json body;
    std::size_t bytes = 0;  // of the body
};

// Sends one request on `fd` and reads its whole reply, at most `bytes_per_second` (0: as fast as it
// comes); nullopt when the connection ended first.
std::optional<RawReply> exchange(int fd, const std::string& target, const std::string& body,
                                 double bytes_per_second = 0, bool closing = false) {
    const std::string request = request_text(target, body, closing);
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return std::nullopt;
    std::string got;
    char piece[2048];
    const auto start = steady::now();
    for (;;) {
        const std::size_t head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            const std::size_t at = got.find("Content-Length: ");
            if (at == std::string::npos || at > head_end) return std::nullopt;
            const std::size_t length = std::stoul(got.substr(at + 16));
            if (got.size() >= head_end + 4 + length) {
                RawReply r;
                r.status = std::stoi(got.substr(9, 3));
                r.body = json::parse(got.substr(head_end + 4, length), nullptr, false);
                r.bytes = length;
                return r;
            }
        }
        // The link's pace: the next piece is taken once what came so far has had its time.
        if (bytes_per_second > 0)
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(
                            static_cast<double>(got.size()) / bytes_per_second)));
        const ssize_t n = recv(fd, piece, sizeof piece, 0);
        if (n <= 0) return std::nullopt;
        got.append(piece, static_cast<std::size_t>(n));
    }
}

// One request on a connection of its own, closed after its reply without a word (HTTP/1.1 allows
// it: a client or a proxy that keeps no connection).
std::optional<RawReply> exchange_once(int port, const std::string& target, const std::string& body = "") {
    const int fd = connect_loopback(port, 60);
    if (fd < 0) return std::nullopt;
    std::optional<RawReply> r = exchange(fd, target, body);
    close(fd);
    return r;
}

// A statement whose reply is about `rows` times 112 bytes.
std::string numbered_rows(int rows) {
    return json{{"sql", "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                            std::to_string(rows) + ") SELECT i, printf('%0100d', i) FROM n"},
                {"params", json::array()}}
        .dump();
}

std::string statement(const std::string& sql) { return json{{"sql", sql}, {"params", json::array()}}.dump(); }

// Another workstation that begins a session every second on `db` (each begin waits its turn, and is
// ended at once when it gets one), until stopped.
class BeginsEverySecond {
  public:
    BeginsEverySecond(int port, std::string db) : port_(port), db_(std::move(db)) {
        thread_ = std::thread([this] { run(); });
    }
    ~BeginsEverySecond() { stop(); }
    void stop() {
        {
            std::lock_guard g(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

  private:
    void run() {
        Wire w(port_);
        std::unique_lock lock(lock_);
        while (!stop_) {
            lock.unlock();
            try {
                const Wire::Reply r = w.post("/api/session/begin?db_name=" + db_);
                if (r.status == 200) w.commit(r.body["session_id"].get<std::string>());
            } catch (const std::exception&) {
            }
            lock.lock();
            wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; });
        }
    }
    const int port_;
    const std::string db_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

class ClientPresence : public ::testing::Test {
  protected:
    void start(server::ServerLimits limits = request_driven_limits(), bool wall_clock = false,
               int keep_alive = 1) {
        dir = make_temp_dir("presence");
        srv = std::make_unique<RunningServer>(dir, dir / "backup_settings.json", keep_alive, limits,
                                              wall_clock);
        Wire w(srv->port());
        const std::string sid = w.begin();
        ASSERT_EQ(w.execute(sid, "CREATE TABLE t (v INTEGER)").status, 200);
        ASSERT_EQ(w.commit(sid).status, 200);
    }
    void TearDown() override {
        srv.reset();
        fs::remove_all(dir);
    }
    long long stored() {
        Wire w(srv->port());
        const std::string sid = w.begin();
        const Wire::Reply r = w.execute(sid, "SELECT count(*) FROM t");
        w.commit(sid);
        return r.body["rows"][0][0].get<long long>();
    }
    fs::path dir;
    std::unique_ptr<RunningServer> srv;
};

// A workstation on a weak link reads a reply much larger than what the link holds, at its pace, then
// writes and commits in the same session; its work is stored. The server is as shipped: its clean-up
// timer, its time-outs on the real clock.
struct SlowTake {
    int rows;  // of about 112 bytes of reply each
    double bytes_per_second;
    bool others_begin;  // another workstation begins every second meanwhile
    // The slow read's request says "Connection: close" (as a proxy that keeps no connection does):
    // the server closes the connection once it has handed the reply over, and the rest of the
    // block comes on connections of its own.
    bool closing = false;
};

class SlowLinks : public ClientPresence {
  protected:
    void take_slowly(const SlowTake& c) {
        // The test's own client reads the reply whole before its next request, which in a sanitizer
        // build takes longer than the keep-alive time of an idle connection.
        start(server::ServerLimits{}, true, testkit::sanitized ? 30 : 1);
        const int fd = small_window_connection(srv->port());
        ASSERT_GE(fd, 0);
        std::optional<RawReply> begun =
            exchange(fd, "/api/session/begin?db_name=Virure_zaz.db&keeps_connection=1", "");
        ASSERT_TRUE(begun && begun->status == 200);
        const std::string sid = begun->body["session_id"].get<std::string>();
        std::optional<BeginsEverySecond> other;
        if (c.others_begin) {
            other.emplace(srv->port(), "Virure_zaz.db");
            ASSERT_TRUE(testkit::eventually([&] { return srv->app().waiting_begins() == 1; }));
        }
        const auto asked = steady::now();
        std::optional<RawReply> read = exchange(fd, "/api/session/execute?session_id=" + sid,
                                                numbered_rows(c.rows), c.bytes_per_second, c.closing);
        ASSERT_TRUE(read) << "the reply was cut after " << seconds_since(asked) << " s";
        ASSERT_EQ(read->status, 200);
        EXPECT_EQ(read->body["rows"].size(), static_cast<std::size_t>(c.rows));
        auto ask = [&](const std::string& target, const std::string& body) {
            return c.closing ? exchange_once(srv->port(), target, body) : exchange(fd, target, body);
        };
        const std::optional<RawReply> wrote =
            ask("/api/session/execute?session_id=" + sid, statement("INSERT INTO t VALUES (1)"));
        ASSERT_TRUE(wrote);
        EXPECT_EQ(wrote->status, 200) << wrote->body.dump();
        const std::optional<RawReply> committed = ask("/api/session/commit?session_id=" + sid, "");
        ASSERT_TRUE(committed);
        EXPECT_EQ(committed->status, 200) << committed->body.dump();
        close(fd);
        if (other) other->stop();
        EXPECT_EQ(stored(), 1);
    }
};

// About 400 KB taken at 8 KiB/s while another workstation begins every second: the session lives
// while its client takes the reply, however much of it the kernel took at once, and its silence
// counts from when the client has it all.
TEST_F(SlowLinks, AReplyTakenAt8KiBPerSecondWhileAnotherBeginsKeepsItsSession) {
    take_slowly({3600, 8 * 1024.0, true});
}

// The same through a client that closes after the reply ("Connection: close"), about 200 KB: the
// server has closed its side once the kernel holds the rest, and still counts the session's silence
// from when its client has taken it all.
TEST_F(SlowLinks, AReplyTakenAt8KiBPerSecondOnAConnectionClosedAfterItKeepsItsSession) {
    take_slowly({1800, 8 * 1024.0, true, true});
}

// 6 MB taken at 150 KB/s by a workstation alone: the connection is judged by what its client takes,
// not by a fixed time, so the reply arrives whole and the session is there after it.
TEST_F(SlowLinks, ASixMegabyteReplyTakenAt150KBPerSecondArrivesWhole) {
    take_slowly({54000, 150'000.0, false});
}

// A client that stops taking its reply (it asked for much and reads nothing more) holds nothing for
// long: with the library's time-out off for a reply, its connection is cut after a window in which it
// took nothing, and its session is rolled back as one whose client has gone.
TEST_F(ClientPresence, AClientThatStopsTakingItsReplyIsCutAndItsSessionEnds) {
    server::ServerLimits limits = request_driven_limits();
    limits.body_window = 1.0;
    start(limits);
    const int fd = small_window_connection(srv->port());
    ASSERT_GE(fd, 0);
    const std::optional<RawReply> begun =
        exchange(fd, "/api/session/begin?db_name=Virure_zaz.db&keeps_connection=1", "");
    ASSERT_TRUE(begun && begun->status == 200);
    const std::string sid = begun->body["session_id"].get<std::string>();
    const std::string request = request_text("/api/session/execute?session_id=" + sid, numbered_rows(54000));
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // The clean-up runs at each request; the server's clock stands still, so no time-out of silence
    // ends the session: only its client's connection, cut for taking nothing.
    EXPECT_TRUE(testkit::eventually(
        [&] {
            Wire(srv->port()).rollback("no-such-session");
            return srv->app().session_count() == 0;
        },
        std::chrono::milliseconds(static_cast<int>(1000 * testkit::competitor_bound(15.0)))));
    EXPECT_TRUE(
        srv->printed("[API SERVER] Session " + sid + " was rolled back: its client closed the connection."));
    close(fd);
}

// A client (or a proxy) that keeps no connection and does not say so: each request on a connection
// of its own, closed after its reply, with pauses of two seconds in its block while another
// workstation waits for the file. Its closes say nothing of it: its block is stored whole.
TEST_F(ClientPresence, AClientThatClosesAfterEachReplyKeepsItsBlockThroughPauses) {
    server::ServerLimits limits = request_driven_limits();
    limits.admission_wait = 120.0;
    start(limits);
    const std::optional<RawReply> begun =
        exchange_once(srv->port(), "/api/session/begin?db_name=Virure_zaz.db");
    ASSERT_TRUE(begun && begun->status == 200);
    const std::string sid = begun->body["session_id"].get<std::string>();
    Wire other(srv->port());
    auto next = std::async(std::launch::async,
                           [&] { return other.post("/api/session/begin?db_name=Virure_zaz.db"); });
    ASSERT_TRUE(testkit::eventually([&] { return srv->app().waiting_begins() == 1; }));
    // The user's pause between two steps of the block: two seconds pass, on both clocks.
    auto pause = [&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        srv->advance(2);
    };
    for (const char* sql : {"INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (2)"}) {
        pause();
        const std::optional<RawReply> r =
            exchange_once(srv->port(), "/api/session/execute?session_id=" + sid, statement(sql));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << sql << ": " << r->body.dump();
    }
    pause();
    const std::optional<RawReply> committed =
        exchange_once(srv->port(), "/api/session/commit?session_id=" + sid);
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed->status, 200) << committed->body.dump();
    const Wire::Reply n = next.get();
    ASSERT_EQ(n.status, 200) << n.text;
    EXPECT_EQ(other.commit(n.body["session_id"].get<std::string>()).status, 200);
    EXPECT_EQ(stored(), 2);
}

// Forty workstations begin reads and vanish (each connection closed after the begin's reply). A
// writer is let in at once: readers have places of their own. When the readers' places are all
// taken, another reader is let in within about a second once this program's readers (which say
// they keep their connection) are gone; an older client's silent readers make room after the
// time-out of silence while others want a place.
TEST_F(ClientPresence, ReadersWhoseClientsVanishLeaveWritersAndReadersTheirPlaces) {
    struct Case {
        const char* what;
        const char* fields;
        double clock_passes;  // what the server's clock moves on once a reader has been turned away
    };
    const Case cases[] = {
        {"readers of this program", "&read_only=1&keeps_connection=1", 0},
        {"readers of an older client", "&read_only=1", server::CONTENDED_TIMEOUT + 1},
    };
    constexpr int kReaders = 40;
    server::ServerLimits limits = request_driven_limits();
    limits.max_read_sessions = kReaders;
    start(limits);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < kReaders; ++i) {
            const std::optional<RawReply> r = exchange_once(
                srv->port(), std::string("/api/session/begin?db_name=Virure_zaz.db") + c.fields);
            ASSERT_TRUE(r && r->status == 200) << i;
            ASSERT_EQ(r->body.value("read_only", false), true);
        }
        const auto asked = steady::now();
        Wire writer(srv->port());
        const Wire::Reply w = writer.post("/api/session/begin?db_name=Virure_zaz.db");
        const double waited = seconds_since(asked);
        ASSERT_EQ(w.status, 200) << w.text;
        EXPECT_LT(waited, testkit::competitor_bound(1.0)) << "the writer waited for the readers";
        const std::string wid = w.body["session_id"].get<std::string>();
        ASSERT_EQ(writer.execute(wid, "INSERT INTO t VALUES (1)").status, 200);
        ASSERT_EQ(writer.commit(wid).status, 200);

        // Every reader's place is taken: the next reader is turned away until the vanished ones end.
        const std::string reader_begin = std::string("/api/session/begin?db_name=Virure_zaz.db") + c.fields;
        const std::optional<RawReply> refused = exchange_once(srv->port(), reader_begin);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 503);
        srv->advance(c.clock_passes);
        const auto turned_away = steady::now();
        std::optional<RawReply> in;
        ASSERT_TRUE(testkit::eventually(
            [&] {
                in = exchange_once(srv->port(), reader_begin);
                return in && in->status == 200;
            },
            std::chrono::milliseconds(static_cast<int>(1000 * testkit::competitor_bound(5.0)))));
        EXPECT_LT(seconds_since(turned_away), testkit::competitor_bound(2.0));
        // The vanished readers all end, each once its own time has come: only the new one stays.
        EXPECT_TRUE(testkit::eventually(
            [&] {
                Wire(srv->port()).rollback("no-such-session");  // a request: the clean-up looks
                return srv->app().session_count() == 1u;
            },
            std::chrono::milliseconds(static_cast<int>(1000 * testkit::competitor_bound(5.0)))))
            << srv->app().session_count() << " sessions left";
        Wire(srv->port()).commit(in->body["session_id"].get<std::string>());
        srv->advance(server::SESSION_TIMEOUT + 1);  // the rest end before the next case
        EXPECT_EQ(Wire(srv->port()).rollback("no-such-session").status, 404);
        ASSERT_EQ(srv->app().session_count(), 0u);
    }
}

// A hundred workstations begin at once on one file: they wait in the line, which is not counted as
// open sessions, and every one is served in its turn.
TEST_F(ClientPresence, AHundredBeginsAtOnceAreAllServedInTurn) {
    constexpr int kWorkstations = 100;
    server::ServerLimits limits = request_driven_limits();
    limits.admission_wait = testkit::competitor_bound(60.0);
    // A lab's workstations each have an address of their own; here all come from one.
    limits.max_connections_per_address = 4 * kWorkstations;
    start(limits);
    std::vector<std::future<std::string>> saves;
    for (int i = 0; i < kWorkstations; ++i)
        saves.push_back(std::async(std::launch::async, [this, i]() -> std::string {
            Wire w(srv->port());
            const Wire::Reply begun = w.post("/api/session/begin?db_name=Virure_zaz.db");
            if (begun.status != 200) return "begin " + std::to_string(begun.status) + " " + begun.text;
            const std::string sid = begun.body["session_id"].get<std::string>();
            const Wire::Reply wrote = w.execute(sid, "INSERT INTO t VALUES (?)", json::array({i}));
            if (wrote.status != 200) return "insert " + wrote.text;
            const Wire::Reply committed = w.commit(sid);
            return committed.status == 200 ? "" : "commit " + committed.text;
        }));
    int failed = 0;
    std::string first_failure;
    for (auto& s : saves) {
        const std::string outcome = s.get();
        if (outcome.empty()) continue;
        if (failed++ == 0) first_failure = outcome;
    }
    EXPECT_EQ(failed, 0) << "the first: " << first_failure;
    EXPECT_EQ(stored(), kWorkstations);
}

}  // namespace
