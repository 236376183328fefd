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

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/spawn.h"

// A running child; killed (SIGKILL) and reaped when it goes out of scope unforeseen.
class Child {
  public:
    // Runs args[0] with args, the environment with `env` ("NAME=value") in place of the variables of
    // those names (testkit::spawn), standard output and error into `log`. Throws when it cannot start.
    Child(std::vector<std::string> args, const std::vector<std::string>& env, const std::string& log)
        : pid_(testkit::spawn(std::move(args), env, log)) {}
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
