// quorvel-server as a program: started on a temporary folder, driven with the curl command line.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "server_fixture.h"

extern char** environ;

namespace {

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Runs a shell command and returns what it printed.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf{};
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    pclose(p);
    return out;
}

TEST(ServerProgram, AnswersPingAndAWholeSessionFromCurl) {
    fs::path dir = make_temp_dir("program");
    int port = free_port();
    std::string base = "QUORVEL_BASE_DIR=" + dir.string();
    std::vector<std::string> args = {QUORVEL_SERVER_PROGRAM, dir.string(), "--host", "127.0.0.1", "--port",
                                     std::to_string(port)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(base.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir / "server.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    // The program is ended however the test ends.
    struct Reaper {
        pid_t pid;
        int status = 0;
        bool reaped = false;
        void stop() {
            if (reaped) return;
            kill(pid, SIGTERM);
            waitpid(pid, &status, 0);
            reaped = true;
        }
        ~Reaper() { stop(); }
    } reaper{pid};

    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    const std::string token = std::string("-H 'X-Token: ") + config::DEFAULT_API_TOKEN + "' ";
    std::string ping;
    for (int i = 0; i < 200 && ping.find("pong") == std::string::npos; ++i) {
        ping = run("curl -s --max-time 2 " + url + "/api/ping");
        if (ping.find("pong") == std::string::npos) usleep(50'000);
    }
    EXPECT_NE(ping.find("\"status\":\"pong\""), std::string::npos) << ping;

    json begin = json::parse(
        run("curl -s -X POST --data '' " + token + "'" + url + "/api/session/begin?db_name=Virure_zaz.db'"),
        nullptr, false);
    ASSERT_TRUE(begin.contains("session_id")) << begin.dump();
    std::string sid = begin["session_id"];
    auto execute = [&](const std::string& body) {
        return run("curl -s -X POST " + token + "-H 'Content-Type: application/json' --data '" + body +
                   "' '" + url + "/api/session/execute?session_id=" + sid + "'");
    };
    const std::string create = execute(R"x({"sql": "CREATE TABLE t (v TEXT)", "params": null})x");
    EXPECT_EQ(create, R"({"columns":[],"rows":[],"lastrowid":null,"rowcount":-1})");
    const std::string insert = execute(R"x({"sql": "INSERT INTO t VALUES (?)", "params": ["curl"]})x");
    EXPECT_EQ(insert, R"({"columns":[],"rows":[],"lastrowid":1,"rowcount":1})");
    EXPECT_EQ(
        run("curl -s -X POST --data '' " + token + "'" + url + "/api/session/commit?session_id=" + sid + "'"),
        R"({"status":"committed"})");

    // A second session sees the committed row.
    json second = json::parse(
        run("curl -s -X POST --data '' " + token + "'" + url + "/api/session/begin?db_name=Virure_zaz.db'"));
    sid = second["session_id"];
    const std::string select = execute(R"({"sql": "SELECT v FROM t"})");
    EXPECT_EQ(select, R"({"columns":["v"],"rows":[["curl"]],"lastrowid":null,"rowcount":-1})");

    reaper.stop();
    EXPECT_TRUE(WIFEXITED(reaper.status) && WEXITSTATUS(reaper.status) == 0) << "the program ends on SIGTERM";
    EXPECT_TRUE(fs::exists(dir / "Virure_zaz.db"));
    fs::remove_all(dir);
}

}  // namespace
