// settings_contention: 2, 4 and 8 programs change one shared settings file at once, each its own key,
// one change after another with no pause (more than any window does), through the programs' lock
// that every change takes. Prints for each count the slowest single change (what decides whether a
// change reaches the lock's wait limit), the 99th percentile and median of all changes, the changes
// that failed, the wall time of the whole round and the throughput (changes stored per second).
//   bench_settings_contention [CHANGES_PER_PROGRAM]   (default 100)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/settings_files.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One program: waits for the start (its standard input closing), makes its changes and prints each
// change's time in microseconds, then "failed N".
int program(const fs::path& file, const std::string& key, int changes) {
    char go = 0;
    if (::read(STDIN_FILENO, &go, 1) < 0) return 2;
    std::vector<long long> micros;
    int failed = 0;
    for (int i = 1; i <= changes; ++i) {
        const auto start = Clock::now();
        if (config::set_salary_setting(file, key, i)) ++failed;
        micros.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    }
    for (long long m : micros) std::printf("%lld ", m);
    std::printf("\nfailed %d\n", failed);
    return 0;
}

struct Program {
    pid_t pid = -1;
    int out = -1;  // its standard output
};

// `go` is the read end of the start signal; `go_write` its write end, which no program may keep open.
Program start(const std::string& self, const fs::path& file, const std::string& key, int changes, int go,
              int go_write) {
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(go, STDIN_FILENO);
        ::close(go_write);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        const std::string n = std::to_string(changes);
        ::execl(self.c_str(), self.c_str(), "--program", file.c_str(), key.c_str(), n.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    return {pid, out[0]};
}

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

double ms(long long micros) { return static_cast<double>(micros) / 1000.0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--program")
        return program(argv[2], argv[3], std::atoi(argv[4]));
    const int changes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string tmpl = (fs::temp_directory_path() / "quorvel-bench-settings-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path dir = tmpl;

    std::printf("%d changes per program, one after another, on one file in %s\n", changes, dir.c_str());
    std::printf("%-9s %-9s %-13s %-13s %-13s %-9s %-9s %s\n", "programs", "changes", "slowest (ms)",
                "p99 (ms)", "median (ms)", "failed", "wall (s)", "changes/s");
    std::fflush(stdout);
    for (int programs : {2, 4, 8}) {
        const fs::path file = dir / ("salary_settings_" + std::to_string(programs) + ".json");
        int go[2];
        if (::pipe(go) != 0) return 1;
        std::vector<Program> running;
        for (int p = 0; p < programs; ++p)
            running.push_back(start(self, file, "program_" + std::to_string(p), changes, go[0], go[1]));
        ::close(go[0]);
        const auto began = Clock::now();
        ::close(go[1]);  // every program starts at once
        std::vector<long long> all;
        int failed = 0;
        for (Program& r : running) {
            std::istringstream in(read_all(r.out));
            std::string word;
            while (in >> word) {
                if (word == "failed") {
                    int n = 0;
                    in >> n;
                    failed += n;
                } else {
                    all.push_back(std::atoll(word.c_str()));
                }
            }
            ::waitpid(r.pid, nullptr, 0);
        }
        const double wall = std::chrono::duration<double>(Clock::now() - began).count();
        std::sort(all.begin(), all.end());
        if (all.empty()) return 1;
        std::printf("%-9d %-9zu %-13.1f %-13.1f %-13.2f %-9d %-9.2f %.0f\n", programs, all.size(),
                    ms(all.back()), ms(all[all.size() * 99 / 100]), ms(all[all.size() / 2]), failed, wall,
                    static_cast<double>(all.size() - static_cast<std::size_t>(failed)) / wall);
        std::fflush(stdout);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
