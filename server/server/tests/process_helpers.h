// Child processes of the server tests: the server program and the history savers, started with
// extra environment and their output in a file, ended however the test ends.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

// A running child; killed (SIGKILL) and reaped when it goes out of scope unforeseen.
class Child {
  public:
    // Runs args[0] with args, the environment with `env` ("NAME=value") in place of the variables of
    // those names, standard output and error into `log`. Throws when it cannot start.
    //
    // The variables of `env` replace inherited ones: the C library's getenv takes the first of two
    // entries of one name, so a QUORVEL_BASE_DIR exported in the shell that runs the tests would
    // otherwise send every child to that folder instead of the test's.
    Child(std::vector<std::string> args, std::vector<std::string> env, const std::string& log) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e) {
            const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& mine) {
                return name_of(mine) == name_of(*e);
            });
            if (!replaced) envp.push_back(*e);
        }
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!reaped_) {
            kill(pid_, SIGKILL);
            wait();
        }
    }

    void signal(int sig) { kill(pid_, sig); }
    // Bounds the child's address space from now on: an allocation beyond it fails in the child, as
    // on a machine without more memory. False when the system refuses.
    bool limit_address_space(std::size_t bytes) {
        const rlimit bound{bytes, bytes};
        return prlimit(pid_, RLIMIT_AS, &bound, nullptr) == 0;
    }
    pid_t pid() const { return pid_; }
    // Waits for the end; the wait status.
    int wait() {
        if (!reaped_) {
            waitpid(pid_, &status_, 0);
            reaped_ = true;
        }
        return status_;
    }
    bool exited_cleanly() { return WIFEXITED(wait()) && WEXITSTATUS(status_) == 0; }
    // Whether it has ended (reaped then), without waiting.
    bool ended() {
        if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
        return reaped_;
    }

  private:
    pid_t pid_ = 0;
    int status_ = 0;
    bool reaped_ = false;
};

inline std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}
