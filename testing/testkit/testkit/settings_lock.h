// settings_lock: the settings files' lock held, or made impossible to take, for a test. A held lock
// is held by a program of its own (a shell started beside the test that locks "<file>.lock" as every
// program changing the file does, and waits), as another window of the program or one stopped in a
// debugger would hold it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

extern char** environ;

namespace testkit {

// Holds the lock of the settings file `file` from its making until its end.
//
// The holder is started without a copy of the test's memory (posix_spawn): a forked copy of the
// test would leave every page the test then writes to be copied first, a cost its window's thread
// would pay while it is measured.
class SettingsLockHolder {
  public:
    explicit SettingsLockHolder(const std::filesystem::path& file) {
        const std::string lock = file.string() + ".lock";
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 1);  // its "1" says that it holds the lock
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);    // none of the test's files
        // A lock it makes is made as the program makes it, for its user alone: one that gives others
        // more is not trusted by the program, which makes it anew.
        std::string script = "umask 077 && exec 9<>\"$1\" && flock -x 9 && echo 1 && exec sleep infinity";
        std::string name = "sh", flag = "-c", zero = "settings_lock_holder", path = lock;
        char* argv[] = {name.data(), flag.data(), script.data(), zero.data(), path.data(), nullptr};
        pid_t pid = -1;
        const bool started = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        if (started) pid_ = pid;
        char answer = 0;
        holds_ = started && ::read(ready[0], &answer, 1) == 1 && answer == '1';
        ::close(ready[0]);
    }
    ~SettingsLockHolder() { release(); }
    SettingsLockHolder(const SettingsLockHolder&) = delete;
    SettingsLockHolder& operator=(const SettingsLockHolder&) = delete;

    bool holds() const { return holds_; }
    // Ends the holder (its lock ends with it).
    void release() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        holds_ = false;
    }

  private:
    pid_t pid_ = -1;
    bool holds_ = false;
};

// Makes the settings file `file` impossible to change, for the superuser too: a folder stands where
// its lock file would be made. Reading it still works. Undone by its end.
class SettingsLockBlocked {
  public:
    explicit SettingsLockBlocked(const std::filesystem::path& file) : lock_(file.string() + ".lock") {
        std::filesystem::create_directory(lock_);
    }
    ~SettingsLockBlocked() {
        std::error_code ec;
        std::filesystem::remove_all(lock_, ec);
    }
    SettingsLockBlocked(const SettingsLockBlocked&) = delete;
    SettingsLockBlocked& operator=(const SettingsLockBlocked&) = delete;

  private:
    std::filesystem::path lock_;
};

}  // namespace testkit
