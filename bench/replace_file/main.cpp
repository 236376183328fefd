// replace_file: the write of a file of two names (written over in place, behind a synced journal of
// its old bytes) of 1, 10 and 50 MB, and the start's put-back of such a write killed before its
// truncate (the file then compared with what the write could have left). Prints the median of the
// rounds for each, in milliseconds.
//   bench_replace_file [ROUNDS]   (default 5)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "replace_file/replace_file.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string pattern(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>('a' + random() % 26);
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    char name[] = "/tmp/quorvel-bench-replace-XXXXXX";
    if (!::mkdtemp(name)) return 1;
    const fs::path dir = name;
    replace_file::set_journal_folder(dir / "journal");
    const fs::path file = dir / "Prices.xlsx";
    std::printf("%-8s %14s %14s\n", "size", "write (ms)", "put-back (ms)");
    for (std::size_t mb : {1, 10, 50}) {
        const std::string old_bytes = pattern(mb << 20, 1), new_bytes = pattern((mb << 20) - 1000, 2);
        std::vector<double> writes, put_backs;
        for (int r = 0; r < rounds; ++r) {
            fs::remove(dir / "link.xlsx");
            std::ofstream(file, std::ios::binary | std::ios::trunc) << old_bytes;
            fs::create_hard_link(file, dir / "link.xlsx");
            auto start = Clock::now();
            replace_file::write(file, new_bytes);
            writes.push_back(ms_since(start));

            std::ofstream(file, std::ios::binary | std::ios::trunc) << old_bytes;
            const pid_t child = ::fork();
            if (child == 0) {
                replace_file::set_step_hook([](std::string_view step) {
                    if (step == "truncate") ::raise(SIGKILL);
                });
                replace_file::write(file, new_bytes);
                ::_exit(0);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            start = Clock::now();
            replace_file::recover();
            put_backs.push_back(ms_since(start));
        }
        std::printf("%-8s %14.1f %14.1f\n", (std::to_string(mb) + " MB").c_str(), median(writes),
                    median(put_backs));
    }
    fs::remove_all(dir);
    return 0;
}
