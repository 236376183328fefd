// stock_worker ID COUNT QUANTITY: deducts QUANTITY from material ID COUNT times, one balance change
// each, in the mode that the settings of QUORVEL_BASE_DIR choose (local, or client of a server).
// Prints one line per try: "ok <new balance>", "refused" (not enough stock) or "failed <error>".
// The workstation tests run several of these at once.
#include <cstdlib>
#include <iostream>
#include <string>

#include "config/config.h"
#include "formats/formats.h"
#include "stockroom/core/stock_core.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: stock_worker ID COUNT QUANTITY" << std::endl;
        return 2;
    }
    const long long id = std::atoll(argv[1]);
    const int count = std::atoi(argv[2]);
    const double quantity = std::atof(argv[3]);
    config::reload();
    for (int i = 0; i < count; ++i) {
        try {
            double balance = stockroom::change_balance(database::Stores::from_config(), id, quantity, -1,
                                                       stockroom::now_text());
            std::cout << "ok " << formats::float_text(balance) << std::endl;
        } catch (const stockroom::InsufficientStockError&) {
            std::cout << "refused" << std::endl;
        } catch (const std::exception& e) {
            std::cout << "failed " << e.what() << std::endl;
        }
    }
    return 0;
}
