// stand_in_opener: an "xdg-open" of the test's own, put first on PATH while the object lives, so a
// test sees what the program does when the desktop's opener fails or stays open.
//
//   testkit::StandInOpener opener(3);        // exits 3 at once, as xdg-open does with no viewer
//   testkit::StandInOpener viewer(0, 5);     // stays 5 s, as xdg-open waiting for its viewer
//   opener.started() / opener.ended() / opener.last_path()
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace testkit {

class StandInOpener {
  public:
    explicit StandInOpener(int exit_code, int stay_seconds = 0) {
        char tmpl[] = "/tmp/quorvel-opener-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        const std::string script = dir_ + "/xdg-open";
        {
            std::ofstream out(script);
            out << "#!/bin/sh\n"
                // Written whole, then named: `started` never stands half-written.
                << "printf '%s' \"$1\" > '" << dir_ << "/started.part' && mv '" << dir_ << "/started.part' '"
                << dir_ << "/started'\n"
                << (stay_seconds > 0 ? "sleep " + std::to_string(stay_seconds) + "\n" : std::string())
                << ": > '" << dir_ << "/ended' 2>/dev/null\n"
                << "exit " << exit_code << "\n";
        }
        ::chmod(script.c_str(), 0755);
        const char* path = ::getenv("PATH");
        had_path_ = path != nullptr;
        if (path) old_path_ = path;
        ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
    }
    ~StandInOpener() {
        if (had_path_)
            ::setenv("PATH", old_path_.c_str(), 1);
        else
            ::unsetenv("PATH");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    StandInOpener(const StandInOpener&) = delete;
    StandInOpener& operator=(const StandInOpener&) = delete;

    bool started() const { return std::filesystem::exists(dir_ + "/started"); }
    bool ended() const { return std::filesystem::exists(dir_ + "/ended"); }
    std::string last_path() const {
        std::ifstream in(dir_ + "/started");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    std::string dir_;
    std::string old_path_;
    bool had_path_ = false;
};

}  // namespace testkit
