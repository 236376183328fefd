// number_worker FIRST LAST STEP: asks for the internal number of the invoices FIRST, FIRST+STEP, ...
// up to LAST, in the mode that the settings of QUORVEL_BASE_DIR choose. Prints "<id> <number>" per
// invoice. The workstation tests run two of these at once.
#include <cstdlib>
#include <iostream>

#include "casestore/casestore.h"
#include "config/config.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: number_worker FIRST LAST STEP" << std::endl;
        return 2;
    }
    const long long first = std::atoll(argv[1]), last = std::atoll(argv[2]), step = std::atoll(argv[3]);
    config::reload();
    for (long long id = first; id <= last; id += step)
        std::cout << id << " "
                  << casestore::get_internal_invoice_number(database::Stores::from_config().history(), id)
                  << std::endl;
    return 0;
}
