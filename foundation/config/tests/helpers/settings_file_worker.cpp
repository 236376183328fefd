// settings_file_worker FILE KEY ROUNDS now|later: sets KEY of the shared settings object in FILE to
// 1, 2, ... ROUNDS, each through an immediate change (now) or a change left to the settings writer
// (later), and waits until everything is on disk. Another program does the same with its own key.
#include <cstdlib>
#include <iostream>
#include <string>

#include "config/config.h"
#include "config/settings_files.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: settings_file_worker FILE KEY ROUNDS now|later" << std::endl;
        return 2;
    }
    const std::filesystem::path file = argv[1];
    const std::string key = argv[2];
    const long long rounds = std::atoll(argv[3]);
    const bool later = std::string(argv[4]) == "later";
    for (long long i = 1; i <= rounds; ++i) {
        auto error =
            later ? config::set_salary_setting_later(file, key, i) : config::set_salary_setting(file, key, i);
        if (error) {
            std::cerr << *error << std::endl;
            return 1;
        }
    }
    settings::flush();
    return 0;
}
