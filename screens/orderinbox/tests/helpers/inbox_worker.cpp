// inbox_worker PORT [MEETING]: imports the received orders once from the IMAP server on
// localhost:PORT into the store of QUORVEL_BASE_DIR, with the mailbox of its profile. Prints
// "<stored count>" or the failure text. The workstation tests run two of these at once; with a
// MEETING folder, each stops between its first "already recorded" read and its first write until the
// other has got as far too (or two seconds have passed, as they must when the store makes the second
// wait for the first), so that a read the other's write could make stale is taken at the worst time.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "config/config.h"
#include "orderinbox/core/inbox_core.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::cerr << "usage: inbox_worker PORT [MEETING]" << std::endl;
        return 2;
    }
    if (argc == 3) {
        const fs::path meeting = argv[2];
        orderinbox::set_store_pause([meeting] {
            fs::create_directories(meeting);
            std::ofstream(meeting / std::to_string(::getpid())).put('1');
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (std::chrono::steady_clock::now() < until) {
                auto arrived = std::distance(fs::directory_iterator(meeting), fs::directory_iterator());
                if (arrived >= 2) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    config::reload();
    // The mail account as this workstation's window reads it from its profile.
    const database::Stores stores = database::Stores::from_config();
    orderinbox::ScanResult r = orderinbox::scan(stores, database::get_my_info(stores.main()), "en",
                                                orderinbox::Endpoint{"localhost", std::atol(argv[1])});
    if (!r.ok) {
        std::cout << r.message << std::endl;
        return 1;
    }
    std::cout << r.count << std::endl;
    return 0;
}
