// quorvel-server as a program: started on a temporary folder, driven with the curl command line.
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include "process_helpers.h"
#include "server_fixture.h"
#include "testkit/file_alone.h"
#include "testkit/testkit.h"

namespace {

// Runs a shell command and returns what it printed.
std::string run(const std::string& command) {
    std::string out;
    // Only standard output is read through the pipe; if the pipe can't be opened the result is an
    // empty string, which the callers' text checks then report.
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    // A line longer than 4095 characters arrives in several pieces, which are joined in `out`.
    std::array<char, 4096> buf{};
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    // Waits for the shell to end, so the request is over when `run` returns. The exit status is
    // dropped: a failed curl shows only in the text.
    pclose(p);
    return out;
}

TEST(ServerProgram, AnswersPingAndAWholeSessionFromCurl) {
    fs::path dir = make_temp_dir("program");
    int port = testkit::free_port();
    Child program(
        {QUORVEL_SERVER_PROGRAM, dir.string(), "--host", "127.0.0.1", "--port", std::to_string(port)},
        {"QUORVEL_BASE_DIR=" + dir.string()}, (dir / "server.log").string());

    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    // Ends in a space so that the next argument can follow directly; the single quotes keep the
    // header one shell word.
    const std::string token = std::string("-H 'X-Token: ") + config::DEFAULT_API_TOKEN + "' ";
    std::string ping;
    // Up to 200 tries with 50 ms between them, about 10 s of pauses, since the program needs a
    // moment before it listens.
    for (int i = 0; i < 200 && ping.find("pong") == std::string::npos; ++i) {
        ping = run("curl -s --max-time 2 " + url + "/api/ping");
        if (ping.find("pong") == std::string::npos) usleep(50'000);
    }
    EXPECT_NE(ping.find("\"status\":\"pong\""), std::string::npos) << ping;

    // Parsing without exceptions turns a bad reply into a discarded value, which has no
    // "session_id", so the assertion below fails with a message instead of a throw.
    json begin = json::parse(
        run("curl -s -X POST --data '' " + token + "'" + url + "/api/session/begin?db_name=Virure_zaz.db'"),
        nullptr, false);
    ASSERT_TRUE(begin.contains("session_id")) << begin.dump();
    std::string sid = begin["session_id"];
    // Holds `sid` by reference, so it addresses whichever session `sid` names at the call. The
    // body stands between single quotes in the shell and so must not contain one itself.
    auto execute = [&](const std::string& body) {
        return run("curl -s -X POST " + token + "-H 'Content-Type: application/json' --data '" + body +
                   "' '" + url + "/api/session/execute?session_id=" + sid + "'");
    };
    // The x delimiter is needed because the body holds a parenthesis followed by a quote, which
    // would end a plain raw string early.
    const std::string create = execute(R"x({"sql": "CREATE TABLE t (v TEXT)", "params": null})x");
    EXPECT_EQ(create, R"({"columns":[],"rows":[],"lastrowid":null,"rowcount":-1})");
    const std::string insert = execute(R"x({"sql": "INSERT INTO t VALUES (?)", "params": ["curl"]})x");
    EXPECT_EQ(insert, R"({"columns":[],"rows":[],"lastrowid":1,"rowcount":1})");
    // The commit has to come before the second begin, or the row would not be there for the
    // SELECT.
    EXPECT_EQ(
        run("curl -s -X POST --data '' " + token + "'" + url + "/api/session/commit?session_id=" + sid + "'"),
        R"({"status":"committed"})");

    // A second session sees the committed row.
    json second = json::parse(
        run("curl -s -X POST --data '' " + token + "'" + url + "/api/session/begin?db_name=Virure_zaz.db'"));
    // From here `execute` speaks to the second session.
    sid = second["session_id"];
    const std::string select = execute(R"({"sql": "SELECT v FROM t"})");
    EXPECT_EQ(select, R"({"columns":["v"],"rows":[["curl"]],"lastrowid":null,"rowcount":-1})");

    program.signal(SIGTERM);
    EXPECT_TRUE(program.exited_cleanly()) << "the program ends on SIGTERM";
    EXPECT_TRUE(fs::exists(dir / "Virure_zaz.db"));
    fs::remove_all(dir);
}

// The parameter is the number of the signal sent to the program.
class ProgramQuit : public ::testing::TestWithParam<int> {};

// Saves on both stores, then the signal a shutdown, a terminal or a service manager sends, right
// after the last commit: the program ends by itself, and the two files alone hold every save.
TEST_P(ProgramQuit, TheFilesAloneHoldEverySaveAfterTheSignal) {
    fs::path dir = make_temp_dir("quit");
    int port = testkit::free_port();
    Child program(
        {QUORVEL_SERVER_PROGRAM, dir.string(), "--host", "127.0.0.1", "--port", std::to_string(port)},
        {"QUORVEL_BASE_DIR=" + dir.string()}, (dir / "server.log").string());
    Wire wire(port);
    const bool up = testkit::eventually(
        [&] {
            // An exception from the request counts as "not up yet", so the polling goes on until
            // the 60 s are over.
            try {
                return wire.get("/api/ping").status == 200;
            } catch (const std::exception&) {
                return false;
            }
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(up) << "the program did not answer";
    constexpr int kSaves = 20;
    for (const char* store : {"Virure_zaz.db", "Invoices_history.db"}) {
        std::string sid = wire.begin(store);
        ASSERT_EQ(wire.execute(sid, "CREATE TABLE t (v TEXT)").status, 200);
        // The table is committed in a session of its own, so every insert below is one whole
        // begin, execute and commit.
        ASSERT_EQ(wire.commit(sid).status, 200);
        for (int i = 0; i < kSaves; ++i) {
            sid = wire.begin(store);
            ASSERT_EQ(
                wire.execute(sid, "INSERT INTO t VALUES (?)", json::array({"save " + std::to_string(i)}))
                    .status,
                200);
            ASSERT_EQ(wire.commit(sid).status, 200);
        }
    }
    // A session still open at the signal is rolled back, never half-stored.
    const std::string open = wire.begin("Virure_zaz.db");
    // Had this row been stored, the main store would count 21 rows instead of 20.
    ASSERT_EQ(wire.execute(open, "INSERT INTO t VALUES ('never committed')").status, 200);
    program.signal(GetParam());
    // Waits for the end of the process before the files are read, so the counts are of what it
    // left behind.
    EXPECT_TRUE(program.exited_cleanly()) << "the program ends by itself on the signal";
    EXPECT_EQ(testkit::rows_in_file_alone(dir / "Virure_zaz.db", "t"), kSaves);
    EXPECT_EQ(testkit::rows_in_file_alone(dir / "Invoices_history.db", "t"), kSaves);
    fs::remove_all(dir);
}

// Whether `sig` waits in the process `pid` for a thread to take it (pending for the process or for one
// of its threads).
bool signal_pending(pid_t pid, int sig) {
    // Signal n is bit n - 1 of the kernel's masks: SIGHUP (1) gives 0x1, SIGTERM (15) gives
    // 0x4000.
    const unsigned long long bit = 1ull << (sig - 1);
    std::error_code ec;
    // With `ec` given, a process already gone yields an empty range rather than an exception, and
    // the answer is false.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream status(task.path() / "status");
        // SigPnd is the thread's own mask, ShdPnd the one shared by the process. Both labels are 7
        // characters long, and the hexadecimal number follows them.
        for (std::string line; std::getline(status, line);)
            if ((line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) &&
                (std::stoull(line.substr(7), nullptr, 16) & bit) != 0)
                return true;
    }
    return false;
}

// Started under nohup (as a lab starts it from a terminal it then closes): SIGHUP leaves it serving,
// and SIGTERM still ends it with every save in the file.
TEST(ServerProgram, StartedUnderNohupItKeepsServingWhenItsTerminalCloses) {
    fs::path dir = make_temp_dir("nohup");
    int port = testkit::free_port();
    // nohup sets SIGHUP to ignored and then runs the program in its own place, so the child's pid
    // is the server's and the setting is inherited.
    Child program({"/usr/bin/nohup", QUORVEL_SERVER_PROGRAM, dir.string(), "--host", "127.0.0.1", "--port",
                   std::to_string(port)},
                  {"QUORVEL_BASE_DIR=" + dir.string()}, (dir / "server.log").string());
    Wire wire(port);
    ASSERT_TRUE(testkit::eventually(
        [&] {
            try {
                return wire.get("/api/ping").status == 200;
            } catch (const std::exception&) {
                return false;
            }
        },
        std::chrono::seconds(60)))
        << "the program did not answer";
    // Delivery is not immediate, so the wait below lets the signal take effect first; otherwise
    // the session could succeed before the program had reacted. An ended program also stops the
    // wait.
    program.signal(SIGHUP);
    // Taken by now if anything takes it.
    ASSERT_TRUE(
        testkit::eventually([&] { return program.ended() || !signal_pending(program.pid(), SIGHUP); }));
    std::string sid = wire.begin();
    ASSERT_EQ(wire.execute(sid, "CREATE TABLE t (v TEXT)").status, 200);
    ASSERT_EQ(wire.execute(sid, "INSERT INTO t VALUES ('after the terminal closed')").status, 200);
    ASSERT_EQ(wire.commit(sid).status, 200);
    // Checked before SIGTERM is sent, after which an ended program would prove nothing about
    // SIGHUP.
    EXPECT_FALSE(program.ended()) << "the program ended on SIGHUP";
    program.signal(SIGTERM);
    EXPECT_TRUE(program.exited_cleanly()) << "the program ends on SIGTERM";
    EXPECT_EQ(testkit::rows_in_file_alone(dir / "Virure_zaz.db", "t"), 1);
    fs::remove_all(dir);
}

// The names built here replace the default indexes in the test names. GoogleTest requires them to
// be unique, so a signal added to the list needs a branch of its own: the last one calls every
// other value SIGHUP.
INSTANTIATE_TEST_SUITE_P(Signals, ProgramQuit, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM  ? "SIGTERM"
                                                : info.param == SIGINT ? "SIGINT"
                                                                       : "SIGHUP");
                         });

}  // namespace
