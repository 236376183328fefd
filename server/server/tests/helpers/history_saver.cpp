// history_saver COUNT TAG: saves COUNT invoices through save_to_history, one block each, in the mode
// that the settings of QUORVEL_BASE_DIR choose (local, or client of a server). Prints one line per
// save: "saved <id> <external number> <patient>" when save_to_history reported it done, "failed
// <patient>" otherwise; before them "store <mode> <history file>", where the settings sent the saves.
// The concurrency tests run several of these at once.
#include <cstdlib>
#include <iostream>
#include <string>

#include "config/config.h"
#include "database/queries.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: history_saver COUNT TAG" << std::endl;
        return 2;
    }
    const int count = std::atoi(argv[1]);
    const std::string tag = argv[2];
    config::reload();
    std::cout << "store " << config::DATABASE_MODE() << " " << config::DB_HISTORY_PATH() << std::endl;
    for (int i = 0; i < count; ++i) {
        database::NewInvoice inv;
        const std::string patient = tag + "-" + std::to_string(i);
        inv.clinic_info = {{"name", "Clinic " + tag}, {"address", "Street 1"}};
        inv.doctor = "Dr. Test";
        inv.patient = patient;
        inv.total = 150.0;
        formats::json job = {{"tech", "Tech " + tag}, {"proc", "Milling"}, {"qty", 1}, {"price", 20.0}};
        inv.items = formats::json::array({
            {{"name", "Crown"},
             {"teeth", "11"},
             {"qty", 1},
             {"price", 100.0},
             {"total", 100.0},
             {"tech_data", formats::json::array({job})}},
            {{"name", "Inlay"}, {"teeth", "12"}, {"qty", 1}, {"price", 50.0}, {"total", 50.0}},
        });
        database::SavedInvoice saved =
            database::save_to_history(database::Stores::from_config().history(), inv);
        if (saved)
            std::cout << "saved " << *saved.id << " " << *saved.invoice_num << " " << patient << std::endl;
        else
            std::cout << "failed " << patient << std::endl;
    }
    return 0;
}
