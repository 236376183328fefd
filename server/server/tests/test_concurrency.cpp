// Several workstations at once: saves from many processes through the server and on one folder, a
// server killed during saves, waits for a data file that never hold up the rest of the server, and
// abandoned sessions ended by the clean-up timer.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "database/database.h"
#include "process_helpers.h"
#include "server_fixture.h"
#include "testkit/evidence.h"
#include "testkit/testkit.h"

namespace {

using database::Value;

// What the saver processes reported: where their settings sent the saves ("<mode> <history file>",
// one entry for savers that agree) and every save reported done, by invoice id.
struct Reported {
    struct Save {
        std::string number;
        std::string patient;
    };
    std::set<std::string> stores;
    std::map<long long, Save> saved;
    int saved_lines = 0;
    int failed = 0;
};

// A folder whose settings choose the mode of the savers that run in it.
fs::path client_folder(const fs::path& dir, const json& settings) {
    fs::create_directories(dir / "bundle");
    std::ofstream(dir / "backup_settings.json") << settings.dump();
    return dir;
}

std::unique_ptr<Child> start_saver(const fs::path& folder, int count, const std::string& tag) {
    return std::make_unique<Child>(
        std::vector<std::string>{HISTORY_SAVER, std::to_string(count), tag},
        std::vector<std::string>{"QUORVEL_BASE_DIR=" + folder.string(),
                                 "QUORVEL_BUNDLE_DIR=" + (folder / "bundle").string()},
        (folder / (tag + ".log")).string());
}

Reported collect(const fs::path& folder, const std::vector<std::string>& tags) {
    Reported r;
    for (const auto& tag : tags) {
        for (const auto& line : lines_of((folder / (tag + ".log")).string())) {
            std::istringstream in(line);
            std::string word;
            in >> word;
            if (word == "saved") {
                long long id = 0;
                Reported::Save s;
                in >> id >> s.number >> s.patient;
                r.saved[id] = s;
                ++r.saved_lines;
            } else if (word == "failed") {
                ++r.failed;
            } else if (word == "store") {
                std::string where;
                std::getline(in >> std::ws, where);
                r.stores.insert(where);
            }
        }
    }
    return r;
}

Reported run_savers(const fs::path& folder, int processes, int count) {
    std::vector<std::unique_ptr<Child>> savers;
    std::vector<std::string> tags;
    for (int p = 0; p < processes; ++p) {
        tags.push_back("p" + std::to_string(p));
        savers.push_back(start_saver(folder, count, tags.back()));
    }
    for (auto& s : savers) EXPECT_TRUE(s->exited_cleanly());
    return collect(folder, tags);
}

// Every saver sent its saves where the test set it to: the mode and the history file of its folder's
// settings, not those of a folder the environment of the test run names.
void expect_sent_to(const Reported& reported, const std::string& mode, const fs::path& file) {
    EXPECT_EQ(reported.stores, std::set<std::string>{mode + " " + file.string()});
}

// Checks the history store against what was reported: every save reported done is stored whole
// (its invoice with both items, the technician's job and its internal number), no stored invoice is
// half there, no external or internal number is given twice, and the file is intact.
// A copy of the store and its log as the savers left them goes to "as_left" beside it first, for the
// evidence of a failure; the store is opened as it is, never made anew.
void expect_stored_whole(const fs::path& file, const Reported& reported) {
    testkit::copy_store(file, file.parent_path() / "as_left");
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (opened != SQLITE_OK) sqlite3_close(db);
    ASSERT_EQ(opened, SQLITE_OK) << "no store at " << file << " after the saves";
    auto rows = [&](const std::string& sql) { return database::run_statement(db, sql, {}).rows; };
    EXPECT_EQ(rows("PRAGMA integrity_check")[0][0], Value("ok"));

    auto stored = rows(
        "SELECT i.id, i.invoice_num, i.patient, "
        "(SELECT COUNT(*) FROM invoice_items WHERE invoice_id = i.id), "
        "(SELECT COUNT(*) FROM technician_jobs WHERE invoice_id = i.id), "
        "(SELECT COUNT(*) FROM internal_numbers WHERE invoice_id = i.id) FROM invoices i");
    std::map<long long, std::vector<Value>> by_id;
    for (auto& r : stored) {
        EXPECT_EQ(r[3], Value(2)) << "items of invoice " << r[0].as_int();
        EXPECT_EQ(r[4], Value(1)) << "jobs of invoice " << r[0].as_int();
        EXPECT_EQ(r[5], Value(1)) << "internal number of invoice " << r[0].as_int();
        by_id[r[0].as_int()] = r;
    }
    for (const auto& [id, save] : reported.saved) {
        auto it = by_id.find(id);
        ASSERT_NE(it, by_id.end()) << "reported done but not stored: " << save.patient;
        EXPECT_EQ(it->second[1], Value(save.number));
        EXPECT_EQ(it->second[2], Value(save.patient));
    }
    EXPECT_EQ(rows("SELECT COUNT(DISTINCT invoice_num) FROM invoices")[0][0],
              Value((long long)stored.size()));
    EXPECT_EQ(rows("SELECT COUNT(DISTINCT internal_num) FROM internal_numbers")[0][0],
              Value((long long)stored.size()));
    sqlite3_close(db);
}

// How many of this process's open files are `file`: the connections that the server running in this
// process holds to it. A begin opens its connection before it waits for its turn at the file.
int connections_to(const fs::path& file) {
    const fs::path target = fs::weakly_canonical(file);
    int n = 0;
    std::error_code error;
    for (fs::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
        std::error_code gone;  // a descriptor closed meanwhile
        if (fs::read_symlink(it->path(), gone) == target) ++n;
    }
    return n;
}

// Whether a server answers a ping on 127.0.0.1:`port` now.
bool answers_ping(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1);
    c.set_read_timeout(2);
    auto r = c.Get("/api/ping");
    return r && r->status == 200;
}

void write_lines(const fs::path& file, const std::vector<std::string>& lines) {
    std::ofstream out(file);
    for (const auto& line : lines) out << line << "\n";
}

// A failed test keeps its folder (the savers' and servers' logs, the stores and "as_left") under the
// build's test folder before it is removed: a failure seen once in many runs can be read afterwards.
class Workstations : public ::testing::Test {
  protected:
    void SetUp() override { dir = make_temp_dir("workstations"); }
    void TearDown() override {
        if (HasFailure()) {
            const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
            std::cerr << "The test's folder is kept in "
                      << testkit::keep_evidence(dir,
                                                std::string(test->test_suite_name()) + "." + test->name())
                      << std::endl;
        }
        fs::remove_all(dir);
    }
    fs::path dir;
};

TEST_F(Workstations, EightClientsSaveThroughTheServerAndEverySaveIsStoredOnce) {
    fs::create_directories(dir / "served");
    server::ServerLimits limits;  // the server as it runs, clean-up timer included
    RunningServer srv(dir / "served", dir / "served" / "backup_settings.json", 5, limits);
    fs::path clients =
        client_folder(dir / "clients",
                      {{"database_mode", "client"}, {"server_ip", "127.0.0.1"}, {"server_port", srv.port()}});

    Reported r = run_savers(clients, 8, 200);
    expect_sent_to(r, "client", clients / "Invoices_history.db");
    EXPECT_EQ(r.saved_lines, 1600);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(r.saved.size(), 1600u) << "an id reported twice";
    expect_stored_whole(dir / "served" / "Invoices_history.db", r);
    EXPECT_EQ(srv.app().session_count(), 0u);
    write_lines(dir / "server.log", srv.lines());
}

TEST_F(Workstations, EightLocalProcessesSaveOnOneFolder) {
    fs::path folder = client_folder(dir / "lab", {{"database_mode", "local"}});
    Reported r = run_savers(folder, 8, 200);
    expect_sent_to(r, "local", folder / "Invoices_history.db");
    EXPECT_EQ(r.saved_lines, 1600);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(r.saved.size(), 1600u);
    expect_stored_whole(folder / "Invoices_history.db", r);
}

TEST_F(Workstations, AServerKilledDuringSavesLosesNothingReportedDone) {
    fs::path served = dir / "served";
    fs::create_directories(served);
    const int port = testkit::free_port();
    auto start_server = [&](const std::string& log) {
        return std::make_unique<Child>(
            std::vector<std::string>{QUORVEL_SERVER_PROGRAM, served.string(), "--host", "127.0.0.1", "--port",
                                     std::to_string(port)},
            std::vector<std::string>{"QUORVEL_BASE_DIR=" + served.string()}, (dir / log).string());
    };
    // A server that never comes up (the port taken, the program failing) ends the test at once,
    // before any saver spends its retries on a closed port.
    auto serving = [&](Child& server, const std::string& log) {
        const bool up = testkit::eventually([&] { return server.ended() || answers_ping(port); });
        return up && !server.ended() ? ::testing::AssertionSuccess()
                                     : ::testing::AssertionFailure()
                                           << "the server did not start: "
                                           << testing::PrintToString(lines_of((dir / log).string()));
    };
    auto program = start_server("server1.log");
    ASSERT_TRUE(serving(*program, "server1.log"));
    fs::path clients = client_folder(
        dir / "clients", {{"database_mode", "client"}, {"server_ip", "127.0.0.1"}, {"server_port", port}});
    std::vector<std::string> tags = {"k0", "k1", "k2", "k3"};
    std::vector<std::unique_ptr<Child>> savers;
    for (const auto& tag : tags) savers.push_back(start_saver(clients, 150, tag));

    // Kill the server once saves are under way, in the middle of whatever it is doing.
    // Counted, not timed: a busy machine or a sanitizer build stretches how long 40 saves take.
    auto saved_so_far = [&] { return collect(clients, tags).saved_lines; };
    auto savers_ended = [&] {
        return std::all_of(savers.begin(), savers.end(), [](const auto& s) { return s->ended(); });
    };
    testkit::eventually([&] { return saved_so_far() >= 40 || savers_ended(); }, std::chrono::minutes(10));
    EXPECT_GE(saved_so_far(), 40);
    program->signal(SIGKILL);
    program->wait();
    program = start_server("server2.log");
    ASSERT_TRUE(serving(*program, "server2.log"));

    for (auto& s : savers) EXPECT_TRUE(s->exited_cleanly());
    Reported r = collect(clients, tags);
    expect_sent_to(r, "client", clients / "Invoices_history.db");
    EXPECT_EQ(r.saved_lines + r.failed, 600);
    EXPECT_GT(r.saved_lines, 40) << "saves go on after the restart";
    program->signal(SIGTERM);
    EXPECT_TRUE(program->exited_cleanly());
    expect_stored_whole(served / "Invoices_history.db", r);
}

class SessionTurns : public ::testing::Test {
  protected:
    void start(server::ServerLimits limits) {
        dir = make_temp_dir("turns");
        srv = std::make_unique<RunningServer>(dir, dir / "backup_settings.json", 1, limits);
    }
    void TearDown() override {
        srv.reset();
        fs::remove_all(dir);
    }
    fs::path dir;
    std::unique_ptr<RunningServer> srv;
};

TEST_F(SessionTurns, ABeginWaitsForItsFileWhileTheServerServesEveryoneElse) {
    server::ServerLimits limits = request_driven_limits();
    limits.admission_wait = 5.0;
    start(limits);
    Wire holder(srv->port());
    std::string first = holder.begin("Invoices_history.db");
    ASSERT_EQ(holder.execute(first, "CREATE TABLE t (v)").status, 200);
    const fs::path history = dir / "Invoices_history.db";
    const int held = connections_to(history);

    auto waiting = std::async(std::launch::async, [&] {
        Wire other(srv->port());
        std::string sid = other.begin("Invoices_history.db");
        auto r = other.execute(sid, "SELECT COUNT(*) FROM t");
        other.commit(sid);
        return r;
    });
    // The other begin has arrived: it has opened its file, its last step before it queues up
    // behind the holder.
    ASSERT_TRUE(testkit::eventually([&] { return connections_to(history) > held; }));
    EXPECT_NE(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // Meanwhile: pings, the other file, and the holder's own statements and commit are answered.
    Wire side(srv->port());
    EXPECT_EQ(side.get("/api/ping").status, 200);
    std::string main = side.begin("Virure_zaz.db");
    EXPECT_EQ(side.commit(main).status, 200);
    EXPECT_EQ(holder.execute(first, "INSERT INTO t VALUES (1)").status, 200);
    EXPECT_EQ(holder.commit(first).status, 200);

    auto r = waiting.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body["rows"], json::parse("[[1]]")) << "the waiting session sees the holder's commit";
}

TEST_F(SessionTurns, ABeginThatWaitsTooLongIsBusyAndRunsNothing) {
    server::ServerLimits limits = request_driven_limits();
    limits.admission_wait = 0.3;
    start(limits);
    Wire a(srv->port());
    std::string holder = a.begin("Virure_zaz.db");
    auto busy = a.post("/api/session/begin?db_name=Virure_zaz.db");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(detail_of(busy), "busy");
    EXPECT_EQ(srv->app().session_count(), 1u);
    EXPECT_EQ(a.commit(holder).status, 200);
    std::string again = a.begin("Virure_zaz.db");
    EXPECT_EQ(a.commit(again).status, 200);
}

// The serving installation's own blocks meet sessions through the file's write lock: a session
// takes it at its begin, and a begin that cannot get it in time is busy, with nothing run.
TEST_F(SessionTurns, SessionsAndLocalWritersTakeTheWriteLockInTurn) {
    server::ServerLimits limits = request_driven_limits();
    limits.begin_lock_wait = 0.2;
    start(limits);
    Wire w(srv->port());
    std::string setup = w.begin();
    ASSERT_EQ(w.execute(setup, "CREATE TABLE t (v)").status, 200);
    ASSERT_EQ(w.commit(setup).status, 200);

    sqlite3* local = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "Virure_zaz.db").string().c_str(), &local), SQLITE_OK);
    sqlite3_busy_timeout(local, 100);
    ASSERT_EQ(sqlite3_exec(local, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto busy = w.post("/api/session/begin?db_name=Virure_zaz.db");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(detail_of(busy), "busy");
    ASSERT_EQ(sqlite3_exec(local, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);

    std::string sid = w.begin();
    EXPECT_EQ(sqlite3_exec(local, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_BUSY)
        << "the session holds the write lock from its begin";
    EXPECT_EQ(w.execute(sid, "INSERT INTO t VALUES (1)").status, 200);
    EXPECT_EQ(w.commit(sid).status, 200);
    EXPECT_EQ(sqlite3_exec(local, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_exec(local, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(local);
}

// The line has a bound of its own, apart from the open sessions: a begin beyond it is told "busy"
// without waiting, and the one in the line is served in its turn.
TEST_F(SessionTurns, BeyondTheLinesBoundABeginIsBusyWithoutWaiting) {
    server::ServerLimits limits = request_driven_limits();
    limits.admission_wait = 30.0;
    limits.max_waiting = 1;
    start(limits);
    Wire a(srv->port());
    const std::string main = a.begin("Virure_zaz.db");
    auto waiting = std::async(std::launch::async, [&] {
        Wire b(srv->port());
        return b.post("/api/session/begin?db_name=Virure_zaz.db");
    });
    ASSERT_TRUE(testkit::eventually([&] { return srv->app().waiting_begins() == 1; }));
    Wire c(srv->port());
    const Wire::Reply refused = c.post("/api/session/begin?db_name=Virure_zaz.db");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(detail_of(refused), "busy");
    EXPECT_EQ(srv->app().waiting_begins(), 1u) << "refused without waiting, while the other still waits";
    EXPECT_EQ(a.commit(main).status, 200);
    const Wire::Reply answer = waiting.get();
    ASSERT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(a.commit(answer.body["session_id"].get<std::string>()).status, 200);
}

// A named begin whose client gave up while it waited for its file is sent again: the second takes
// the first one's place in the line, so one session is opened when the file comes free, the one the
// client uses, and no session that nobody uses holds the file after it.
TEST_F(SessionTurns, ABeginSentAgainWhileTheFirstWaitsTakesItsPlace) {
    server::ServerLimits limits = request_driven_limits();
    limits.admission_wait = 5.0;
    start(limits);
    Wire holder(srv->port());
    const std::string held = holder.begin("Virure_zaz.db");
    const std::string path = "/api/session/begin?db_name=Virure_zaz.db&begin_id=b7";
    const std::string request = "POST " + path +
                                " HTTP/1.1\r\nHost: x\r\nX-Token: " + std::string(config::DEFAULT_API_TOKEN) +
                                "\r\nContent-Length: 0\r\n\r\n";
    int gone = connect_loopback(srv->port(), 10);
    ASSERT_GE(gone, 0);
    ASSERT_EQ(send(gone, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(testkit::eventually([&] { return srv->app().waiting_begins() == 1; }));
    close(gone);  // its client has given up on it
    auto again = std::async(std::launch::async, [&] {
        Wire w(srv->port());
        return w.post(path);
    });
    EXPECT_NE(again.wait_for(std::chrono::milliseconds(300)), std::future_status::ready)
        << "the begin asked again waits for the file";
    EXPECT_EQ(holder.commit(held).status, 200);

    auto answer = again.get();
    ASSERT_EQ(answer.status, 200) << answer.text;
    const std::string sid = answer.body["session_id"].get<std::string>();
    Wire client(srv->port());
    EXPECT_EQ(client.execute(sid, "SELECT 1").status, 200);
    EXPECT_EQ(client.commit(sid).status, 200);
    EXPECT_EQ(srv->app().session_count(), 0u) << "no session is left open for the first begin";
    auto next = client.post("/api/session/begin?db_name=Virure_zaz.db");
    ASSERT_EQ(next.status, 200) << "another workstation gets the file: " << next.text;
    EXPECT_EQ(client.commit(next.body["session_id"].get<std::string>()).status, 200);
}

// A workstation of this program (it says at its begin that it keeps its connection through the block)
// that sends its begin and then vanishes (its connection closed, nothing asked again) holds the file
// for no one: one whose begin waited for the file gives the file up at once; one whose begin was
// answered, or handed to its connection as it closed, about a second after its connection closed
// while the next waits, not after a time-out of silence.
TEST_F(SessionTurns, AClientThatVanishesAfterItsBeginGivesTheFileUpAtOnce) {
    server::ServerLimits limits;
    limits.cleanup_interval = 0.05;
    start(limits);
    const std::string request =
        "POST /api/session/begin?db_name=Virure_zaz.db&keeps_connection=1 HTTP/1.1\r\nHost: x\r\nX-Token: " +
        std::string(config::DEFAULT_API_TOKEN) + "\r\nContent-Length: 0\r\n\r\n";
    enum class Vanishes { after_its_reply, while_it_waits, before_reading_its_reply };
    struct Case {
        const char* what;
        Vanishes when;
    };
    const Case cases[] = {
        {"answered, then gone", Vanishes::after_its_reply},
        {"gone while it waits for the file", Vanishes::while_it_waits},
        {"gone before reading its reply", Vanishes::before_reading_its_reply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Wire holder(srv->port());
        std::optional<std::string> held;
        if (c.when == Vanishes::while_it_waits) held = holder.begin("Virure_zaz.db");
        int fd = connect_loopback(srv->port(), 10);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        if (c.when == Vanishes::after_its_reply) {
            char reply[512];
            ASSERT_GT(recv(fd, reply, sizeof reply, 0), 0);
            ASSERT_EQ(std::string(reply, 12), "HTTP/1.1 200");
        } else if (c.when == Vanishes::while_it_waits) {
            ASSERT_TRUE(testkit::eventually([&] { return srv->app().waiting_begins() == 1; }));
        }
        close(fd);
        if (held) {
            EXPECT_TRUE(testkit::eventually([&] { return srv->app().waiting_begins() == 0; }))
                << "the vanished begin has left the line";
            ASSERT_EQ(holder.commit(*held).status, 200);
        }
        // The server's clock moves on between the cases, as a real one does.
        srv->advance(0.5);
        const auto asked = std::chrono::steady_clock::now();
        Wire next(srv->port());
        auto begun = std::async(std::launch::async,
                                [&] { return next.post("/api/session/begin?db_name=Virure_zaz.db"); });
        // The server's clock stands still from here: the vanished session's silence never reaches a
        // time-out, and the next begin is let in only because its client is seen gone (at once when
        // it closed before its reply was handed over, about a second after the close otherwise), well
        // within the begin's own wait for its turn.
        auto answer = begun.get();
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        ASSERT_EQ(answer.status, 200) << answer.text << " after " << waited << " s";
        EXPECT_EQ(next.commit(answer.body["session_id"].get<std::string>()).status, 200);
        EXPECT_TRUE(testkit::eventually([&] { return srv->app().session_count() == 0; }));
    }
}

TEST_F(SessionTurns, TheTimerEndsAbandonedSessionsSoonerWhenOthersWait) {
    server::ServerLimits limits;
    limits.cleanup_interval = 0.02;
    limits.admission_wait = 0.2;
    start(limits);
    Wire w(srv->port());
    // Its client is still there (its connection stays open), it just sends nothing.
    w.keep_alive();
    std::string abandoned = w.begin("Invoices_history.db");
    std::string alone = w.begin("Virure_zaz.db");

    // Nobody waits for the main store: 16 s without a request is not yet idle there.
    EXPECT_EQ(w.post("/api/session/begin?db_name=Invoices_history.db").status, 503);
    srv->advance(16.0);
    EXPECT_TRUE(testkit::eventually([&] { return srv->app().session_count() == 1; }))
        << "the waited-for one ends";
    // The line is printed after the session has left the table.
    EXPECT_TRUE(testkit::eventually([&] {
        return srv->printed("[API SERVER] Session " + abandoned + " timed out and was rolled back.");
    }));
    std::string next = w.begin("Invoices_history.db");
    EXPECT_EQ(w.commit(next).status, 200);

    // Without any request, the timer ends the other one after its 60 s.
    srv->advance(45.0);
    EXPECT_TRUE(testkit::eventually([&] { return srv->app().session_count() == 0; }));
    EXPECT_EQ(w.commit(alone).status, 404);
}

}  // namespace
