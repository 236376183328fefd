// What a store's .db holds by itself, as a lab that copies the file to another computer finds it.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace testkit {

// The rows of `table` in the file at `db` alone: copied without its log into a folder of its own and
// read there; -1 when the copy cannot be read.
inline long long rows_in_file_alone(const std::filesystem::path& db, const std::string& table) {
    namespace fs = std::filesystem;
    const fs::path elsewhere =
        fs::temp_directory_path() / ("quorvel_alone_" + std::to_string(std::random_device{}()));
    std::error_code ec;
    fs::create_directories(elsewhere, ec);
    if (!ec) fs::copy_file(db, elsewhere / "copy.db", ec);
    long long rows = -1;
    sqlite3* h = nullptr;
    if (!ec &&
        sqlite3_open_v2((elsewhere / "copy.db").c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        const std::string sql = "SELECT count(*) FROM \"" + table + "\"";
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            rows = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
    }
    sqlite3_close_v2(h);
    fs::remove_all(elsewhere, ec);
    return rows;
}

}  // namespace testkit
