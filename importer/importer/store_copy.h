// The copy of the main store that every import makes before it changes anything.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace importer {

// Name of the copy: "Backup_<stem>_<YYYY-MM-DD>_<HHMMSS>_before_import.db" (local time), so that the
// restore screen lists it with the day's backups of that store.
std::string pre_import_copy_name(const std::string& store_file_name,
                                 std::chrono::system_clock::time_point now);

// Copies the store at `store` into `folder` under pre_import_copy_name through SQLite's online
// backup, then deletes the oldest such copies beyond `keep`. Returns the copy's path.
// Throws std::runtime_error when the copy cannot be made.
std::filesystem::path copy_store_before_import(const std::filesystem::path& store,
                                               const std::filesystem::path& folder,
                                               std::chrono::system_clock::time_point now,
                                               std::size_t keep = 20);

}  // namespace importer
