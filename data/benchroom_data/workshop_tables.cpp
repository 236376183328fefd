#include "benchroom_data/benchroom_data.h"
#include "config/console.h"
#include "database/write_outcome.h"

namespace benchroom_data {

namespace {
// The main stores whose workshop tables a run of this process has made.
database::StoreFlags g_ready;
}  // namespace

void init_laboratory_db(const database::Store& store, bool force) {
    if (g_ready.has(store) && !force) return;
    g_ready.set(store, false);
    // The program's own upkeep: an end whose outcome stays unknown is made again by the next call.
    const auto made = database::read_keeping_layout(store, [](database::Connection& conn) {
        conn.execute(
            "CREATE TABLE IF NOT EXISTS Tech_Processes (id INTEGER PRIMARY KEY AUTOINCREMENT, technician "
            "TEXT, "
            "process_name TEXT, price REAL)");
        conn.execute(
            "CREATE TABLE IF NOT EXISTS Tech_Templates (id INTEGER PRIMARY KEY AUTOINCREMENT, service_name "
            "TEXT, "
            "technician TEXT, process_name TEXT, qty INTEGER DEFAULT 1, is_per_tooth INTEGER DEFAULT 1)");
        try {
            bool has_column = false;
            for (const auto& r : conn.cursor().execute("PRAGMA table_info(Tech_Templates)").fetchall())
                if (r.at(1).text_or("") == "is_per_tooth") has_column = true;
            if (!has_column)
                conn.execute("ALTER TABLE Tech_Templates ADD COLUMN is_per_tooth INTEGER DEFAULT 1");
        } catch (const std::exception& e) {
            console::line("Помилка оновлення структури БД: ", e.what());
        }
        return std::monostate{};
    });
    if (made.upkeep_stored) g_ready.set(store, true);
}

}  // namespace benchroom_data
