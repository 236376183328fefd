#include "database/store_file.h"

#include <sqlite3.h>

namespace database {

std::string store_write_problem(const std::string& path) {
    sqlite3* db = nullptr;
    // SQLite opens a file it may not write read-only; a missing file is not made.
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    const bool read_only = rc == SQLITE_OK && sqlite3_db_readonly(db, "main") == 1;
    sqlite3_close_v2(db);
    return read_only ? sqlite3_errstr(SQLITE_READONLY) : std::string();
}

}  // namespace database
