// store_file: what the start-up asks of a local store file before it sets the store up.
#pragma once

#include <string>

namespace database {

// Why SQLite can only read the local store file at `path` (its words for a read-only database: the
// file or its disk is read-only, or another user of the computer owns it), or empty when it can be
// written or does not exist yet. Opens the file without creating or changing it. Never throws.
std::string store_write_problem(const std::string& path);

}  // namespace database
