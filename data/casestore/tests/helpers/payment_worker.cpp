// payment_worker COMMAND...: another workstation changing stored invoices, in the mode that the
// settings of QUORVEL_BASE_DIR choose. Commands, run in order: "total ID AMOUNT" edits the
// invoice's total, "delete ID" deletes the invoice, "pay ID AMOUNT" records a payment and prints
// "<id> <status> <amount> <total>" (or "<id> gone").
#include <cstdlib>
#include <iostream>
#include <string>

#include "casestore/casestore.h"
#include "config/config.h"
#include "formats/formats.h"

int main(int argc, char** argv) {
    config::reload();
    for (int i = 1; i < argc; ++i) {
        const std::string command = argv[i];
        if (i + 1 >= argc) break;
        const long long id = std::atoll(argv[++i]);
        if (command == "delete") {
            casestore::delete_invoice_record(database::Stores::from_config().history(), id);
            continue;
        }
        if (i + 1 >= argc) break;
        const double amount = std::atof(argv[++i]);
        if (command == "total") {
            database::get_safe_db_connection(
                database::Stores::from_config().history(), [&](database::Connection& conn) {
                    conn.execute("UPDATE invoices SET total = ? WHERE id = ?", {amount, id});
                });
        } else if (command == "pay") {
            auto recorded = casestore::record_payment(database::Stores::from_config().history(), id, amount);
            if (!recorded)
                std::cout << id << " gone" << std::endl;
            else
                std::cout << id << " " << recorded->state.status << " "
                          << formats::float_text(recorded->state.amount) << " "
                          << formats::float_text(recorded->total) << std::endl;
        }
    }
    return 0;
}
