#include "database/store_file.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

namespace database {

namespace {

namespace fs = std::filesystem;

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The tables this system makes in either store, in every version that made them.
bool is_program_table(std::string_view name) {
    static const char* const kTables[] = {"My_Info",
                                          "history",
                                          "invoices",
                                          "invoice_items",
                                          "internal_numbers",
                                          "outlays",
                                          "inventory",
                                          "inventory_logs",
                                          "received_orders",
                                          "received_order_mail",
                                          "received_order_orderless_mail",
                                          "technician_jobs",
                                          "Tech_Processes",
                                          "Tech_Templates",
                                          "sqlitequorvel_write_marks"};
    const std::string folded = ascii_lower(name);
    return std::any_of(std::begin(kTables), std::end(kTables),
                       [&](const char* table) { return folded == ascii_lower(table); });
}

// SQLite's own tables (sqlite_sequence, sqlite_stat1, ...) say nothing of whose file it is.
bool is_sqlites_own(std::string_view name) { return ascii_lower(name).starts_with("sqlite_"); }

struct Db {
    sqlite3* handle = nullptr;
    ~Db() { sqlite3_close_v2(handle); }
};

// A clinic's price list, as the clinics screen and the workbook import make it.
bool is_price_table(sqlite3* db, const std::string& table) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM pragma_table_info(?) WHERE lower(name) = 'work'", -1, &stmt,
                           nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_text(stmt, 1, table.c_str(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
    const bool found = sqlite3_step(stmt) == SQLITE_ROW;
    sqlite3_finalize(stmt);
    return found;
}

std::string store_key(const std::string& path) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(path, ec);
    return ec ? fs::path(path).lexically_normal().string() : key.string();
}

std::mutex refused_mutex;
std::atomic<bool> any_refused{false};
std::map<std::string, std::string>& refused() {
    static auto* files = new std::map<std::string, std::string>();
    return *files;
}
// The files a start of this process took as its stores: what its own blocks and sessions made in
// them since (a server started again over them) never makes them another program's.
std::set<std::string>& accepted() {
    static auto* files = new std::set<std::string>();
    return *files;
}

}  // namespace

std::string store_write_problem(const std::string& path) {
    sqlite3* db = nullptr;
    // SQLite opens a file it may not write read-only; a missing file is not made.
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    const bool read_only = rc == SQLITE_OK && sqlite3_db_readonly(db, "main") == 1;
    sqlite3_close_v2(db);
    return read_only ? sqlite3_errstr(SQLITE_READONLY) : std::string();
}

std::optional<std::string> foreign_store_tables(const std::string& path) {
    Db db;
    // Read-only and without a journal of its own: the look leaves the file as it is.
    if (sqlite3_open_v2(path.c_str(), &db.handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return std::nullopt;
    sqlite3_busy_timeout(db.handle, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db.handle, "SELECT name FROM sqlite_master WHERE type IN ('table', 'view')", -1,
                           &stmt, nullptr) != SQLITE_OK)
        return std::nullopt;
    std::vector<std::string> others;
    bool ours = false;
    int rc = SQLITE_ROW;
    while (!ours && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        const std::string name = text ? text : "";
        if (is_sqlites_own(name)) continue;
        if (is_program_table(name))
            ours = true;
        else
            others.push_back(name);
    }
    sqlite3_finalize(stmt);
    if (ours || (rc != SQLITE_DONE && rc != SQLITE_ROW) || others.empty()) return std::nullopt;
    for (const std::string& table : others)
        if (is_price_table(db.handle, table)) return std::nullopt;
    std::string names;
    for (const std::string& table : others) {
        if (names.size() > 200) {
            names += ", ...";
            break;
        }
        names += (names.empty() ? "" : ", ") + table.substr(0, 64);
    }
    return names;
}

void refuse_store(const std::string& path, const std::string& tables) {
    std::lock_guard lock(refused_mutex);
    refused()[store_key(path)] = std::string(kNotOurStoreWords) + " (its tables: " + tables + ")";
    any_refused = true;
}

std::optional<std::string> store_refusal(const std::string& path) {
    if (!any_refused) return std::nullopt;
    const std::string key = store_key(path);
    std::lock_guard lock(refused_mutex);
    if (auto it = refused().find(key); it != refused().end()) return it->second;
    return std::nullopt;
}

std::optional<std::string> refuse_if_not_ours(const std::string& path) {
    const std::string key = store_key(path);
    {
        std::lock_guard lock(refused_mutex);
        if (accepted().count(key)) return std::nullopt;
    }
    const std::optional<std::string> tables = foreign_store_tables(path);
    if (tables) {
        refuse_store(path, *tables);
        return store_refusal(path);
    }
    // A file put back in its place since an earlier look is this system's again.
    std::lock_guard lock(refused_mutex);
    refused().erase(key);
    accepted().insert(key);
    return std::nullopt;
}

}  // namespace database
