// Parts of the connection context that only its own files share.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "database/database.h"

namespace database::detail {

// The lock of one path text (made on first use, never removed). Not re-entrant.
std::shared_ptr<std::mutex> path_lock(const std::string& db_path);

// Opens `db_path` for reading and writing (creating a missing file) with the given busy time-out and
// the shared set-up. Throws DatabaseError; a connection that fails its set-up is rolled back and
// closed first.
std::unique_ptr<Connection> open_local_connection(const std::string& db_path, double timeout);

// A DatabaseError carrying SQLite's current message for `db`.
[[noreturn]] void throw_sqlite(sqlite3* db, const std::string& prefix = {});

}  // namespace database::detail
