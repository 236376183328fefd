// spawn: a program started by a test as a fresh process (fork and exec in one call), never a copy of
// the test's own: a child made by fork alone of a process whose threads have started inherits
// whatever locks those threads held at that moment (the C library's, SQLite's, a sanitizer's).
//
//   const pid_t pid = testkit::spawn({HELPER, "exec", file, sql}, {"QUORVEL_BASE_DIR=" + dir});
//   const int status = testkit::run({HELPER, "exec", file, sql});   // its wait status
//
// The variables given replace inherited ones of the same name: the C library's getenv takes the first
// of two entries of one name, so a QUORVEL_BASE_DIR exported in the shell that runs the tests would
// otherwise send the child to that folder instead of the test's.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace testkit {

// This process's environment with `mine` ("NAME=value") in place of the variables of those names.
inline std::vector<std::string> environment_with(const std::vector<std::string>& mine) {
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const bool replaced = std::any_of(mine.begin(), mine.end(),
                                          [&](const std::string& m) { return name_of(m) == name_of(*e); });
        if (!replaced) out.emplace_back(*e);
    }
    out.insert(out.end(), mine.begin(), mine.end());
    return out;
}

// Starts args[0] with `args` and environment_with(`env`); its standard output and error into `log`
// when one is given. Throws when it cannot start.
inline pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& env = {},
                   const std::string& log = {}) {
    std::vector<std::string> environment = environment_with(env);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!log.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

// Runs the program as spawn() starts it and waits for its end: its wait status.
inline int run(std::vector<std::string> args, const std::vector<std::string>& env = {},
               const std::string& log = {}) {
    const pid_t pid = spawn(std::move(args), env, log);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return status;
}

}  // namespace testkit
