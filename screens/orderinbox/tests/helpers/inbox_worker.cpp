// inbox_worker PORT: imports the received orders once from the IMAP server on localhost:PORT into
// the store of QUORVEL_BASE_DIR, with the mailbox of its profile. Prints "<stored count>" or the
// failure text. The workstation tests run two of these at once.
#include <cstdlib>
#include <iostream>

#include "config/config.h"
#include "orderinbox/core/inbox_core.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: inbox_worker PORT" << std::endl;
        return 2;
    }
    config::reload();
    orderinbox::ScanResult r = orderinbox::scan("en", orderinbox::Endpoint{"localhost", std::atol(argv[1])});
    if (!r.ok) {
        std::cout << r.message << std::endl;
        return 1;
    }
    std::cout << r.count << std::endl;
    return 0;
}
