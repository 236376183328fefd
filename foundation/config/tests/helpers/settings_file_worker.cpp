// settings_file_worker FILE KEY ROUNDS now|later|stop [as=UID]: sets KEY of the shared settings
// object in FILE to 1, 2, ... ROUNDS, each through an immediate change (now) or a change left to the
// settings writer (later), and waits until everything is on disk. Another program does the same with
// its own key. `stop` takes the file's lock for a change and stops itself (SIGSTOP) while holding it,
// as a program halted by a debugger or a frozen desktop would. With as=UID it first becomes that
// user. A failed change is written to the standard error and ends the program with 1.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "config/config.h"
#include "config/settings_files.h"

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::cerr << "usage: settings_file_worker FILE KEY ROUNDS now|later|stop [as=UID]" << std::endl;
        return 2;
    }
    if (argc == 6) {
        const std::string as = argv[5];
        const auto uid = static_cast<uid_t>(std::atol(as.substr(3).c_str()));
        if (as.rfind("as=", 0) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
            std::cerr << "cannot become " << as << std::endl;
            return 2;
        }
    }
    const std::filesystem::path file = argv[1];
    const std::string key = argv[2];
    const long long rounds = std::atoll(argv[3]);
    const std::string mode = argv[4];
    if (mode == "stop") {
        settings::change_now(file, [](const settings::Content&) -> std::optional<std::string> {
            ::raise(SIGSTOP);
            return std::nullopt;
        });
        return 0;
    }
    const bool later = mode == "later";
    for (long long i = 1; i <= rounds; ++i) {
        auto error =
            later ? config::set_salary_setting_later(file, key, i) : config::set_salary_setting(file, key, i);
        if (error) {
            std::cerr << settings::text_of(error) << std::endl;
            return 1;
        }
    }
    settings::flush();
    return 0;
}
