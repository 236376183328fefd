// roster_worker PREFIX COUNT: adds the technicians PREFIX1 .. PREFIXCOUNT to the roster one by one,
// then renames PREFIX1 to PREFIX1r and deletes PREFIX2, in the mode that the settings of
// QUORVEL_BASE_DIR choose. Prints one line per change: "ok" or the refusal key. The workstation
// tests run two of these at once.
#include <cstdlib>
#include <iostream>
#include <string>

#include "benchroom/core/bench_core.h"
#include "config/config.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: roster_worker PREFIX COUNT" << std::endl;
        return 2;
    }
    const std::string prefix = argv[1];
    const int count = std::atoi(argv[2]);
    config::reload();
    auto told = [](const benchroom::RosterChange& r) {
        std::cout << (r.refused.empty() ? "ok" : r.refused) << std::endl;
    };
    for (int i = 1; i <= count; ++i)
        told(benchroom::add_technician(database::Stores::from_config(), prefix + std::to_string(i)));
    told(benchroom::rename_technician(database::Stores::from_config(), prefix + "1", prefix + "1r"));
    told(benchroom::delete_technician(database::Stores::from_config(), prefix + "2"));
    return 0;
}
