// A SQLite file held by another program: an exclusive transaction of a second connection, in this
// process or in a second process, from construction until release(). For the tests of what a start
// does with a file it cannot read. Needs SQLite linked into the test.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace testkit {

class HeldStore {
  public:
    // Holds `file` once the constructor returns; held() says whether it could.
    HeldStore(const std::filesystem::path& file, bool second_process) {
        if (!second_process) {
            held_ = sqlite3_open(file.c_str(), &db_) == SQLITE_OK &&
                    sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
            return;
        }
        // A fresh process (this one's threads may have started: it is never forked): Python's own
        // SQLite module holds the file until its standard input ends.
        int told[2], go[2];
        if (::pipe2(told, O_CLOEXEC) != 0) return;
        if (::pipe2(go, O_CLOEXEC) != 0) {
            ::close(told[0]);
            ::close(told[1]);
            return;
        }
        static constexpr const char* kHolder =
            "import sqlite3, sys\n"
            "db = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=0)\n"
            "db.execute('BEGIN EXCLUSIVE')\n"
            "sys.stdout.write('h')\n"  // one byte: the test reads it, then closes its end
            "sys.stdout.flush()\n"
            "sys.stdin.read()\n"
            "db.execute('ROLLBACK')\n";
        char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>("-c"),
                        const_cast<char*>(kHolder), const_cast<char*>(file.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, go[0], 0);
        posix_spawn_file_actions_adddup2(&actions, told[1], 1);
        const bool started = ::posix_spawn(&child_, argv[0], &actions, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(told[1]);
        ::close(go[0]);
        if (!started) {
            child_ = -1;
            ::close(told[0]);
            ::close(go[1]);
            return;
        }
        release_ = go[1];
        char c = 0;
        held_ = ::read(told[0], &c, 1) == 1;
        ::close(told[0]);
    }
    HeldStore(const HeldStore&) = delete;
    HeldStore& operator=(const HeldStore&) = delete;
    ~HeldStore() { release(); }

    bool held() const { return held_; }

    // Lets the file go (the holder's transaction rolled back: the file as it was); returns once it
    // is let go.
    void release() {
        if (db_) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(db_);
            db_ = nullptr;
        }
        if (release_ >= 0) {
            ::close(release_);
            release_ = -1;
        }
        if (child_ > 0) {
            int status = 0;
            ::waitpid(child_, &status, 0);
            child_ = -1;
        }
        held_ = false;
    }

  private:
    sqlite3* db_ = nullptr;
    pid_t child_ = -1;
    int release_ = -1;
    bool held_ = false;
};

}  // namespace testkit
