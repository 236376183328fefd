// settings_worker ROUNDS TAG: ROUNDS times saves the app settings (currency TAG) on the profile
// table of QUORVEL_BASE_DIR's main file, in the mode its settings choose, then empties the table
// again under the write lock so that the next save starts from no profile row. Prints "duplicate"
// whenever it finds more than one profile row. The workstation tests run two of these at once.
#include <cstdlib>
#include <iostream>

#include "config/config.h"
#include "database/database.h"
#include "database/queries.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: settings_worker ROUNDS TAG" << std::endl;
        return 2;
    }
    const long long rounds = std::atoll(argv[1]);
    const std::string tag = argv[2];
    config::reload();
    for (long long i = 0; i < rounds; ++i) {
        database::save_app_settings(database::Stores::from_config().main(), tag, "en", "ISO");
        database::get_safe_db_connection(database::Stores::from_config().main(),
                                         [&](database::Connection& conn) {
                                             auto row =
                                                 conn.execute("SELECT COUNT(*) FROM My_Info").fetchone();
                                             if (row && (*row)[0].int_or(0) > 1)
                                                 std::cout << "duplicate" << std::endl;
                                             conn.execute("DELETE FROM My_Info");
                                         },
                                         {.write_lock = true});
    }
    return 0;
}
