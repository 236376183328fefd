// settings_lock: the settings files' lock held, or made impossible to take, for a test. A held lock
// is held by a program of its own (a forked child that locks "<file>.lock" as every program
// changing the file does, and waits), as another window of the program or one stopped in a
// debugger would hold it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace testkit {

// Holds the lock of the settings file `file` from its making until its end.
class SettingsLockHolder {
  public:
    explicit SettingsLockHolder(const std::filesystem::path& file) {
        const std::string lock = file.string() + ".lock";
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only calls that are safe in the child of a program with threads.
            ::close(ready[0]);
            const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            if (::write(ready[1], "1", 1) != 1) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char answer = 0;
        holds_ = pid_ > 0 && ::read(ready[0], &answer, 1) == 1 && answer == '1';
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
