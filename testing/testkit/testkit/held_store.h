// A SQLite file held by another program: an exclusive transaction of a second connection, in this
// process or in a second process, from construction until release(). For the tests of what a start
// does with a file it cannot read. Needs SQLite linked into the test.
#pragma once

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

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
        int told[2], go[2];
        if (::pipe(told) != 0) return;
        if (::pipe(go) != 0) {
            ::close(told[0]);
            ::close(told[1]);
            return;
        }
        child_ = ::fork();
        if (child_ == 0) {
            ::close(told[0]);
            ::close(go[1]);
            sqlite3* db = nullptr;
            if (sqlite3_open(file.c_str(), &db) != SQLITE_OK ||
                sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
                ::_exit(2);
            if (::write(told[1], "h", 1) != 1) ::_exit(3);
            // Held until the test closes its end of the pipe (or ends).
            char c;
            while (::read(go[0], &c, 1) > 0) {
            }
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(db);
            ::_exit(0);
        }
        ::close(told[1]);
        ::close(go[0]);
        release_ = go[1];
        char c = 0;
        held_ = child_ > 0 && ::read(told[0], &c, 1) == 1;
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
