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

// A clinic's price list, as the clinics screen and the workbook import make it; nullopt when it
// could not be read.
std::optional<bool> is_price_table(sqlite3* db, const std::string& table) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM pragma_table_info(?) WHERE lower(name) = 'work'", -1, &stmt,
                           nullptr) != SQLITE_OK)
        return std::nullopt;
    sqlite3_bind_text(stmt, 1, table.c_str(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::nullopt;
    return rc == SQLITE_ROW;
}

// What a look at a file found: another program's tables, or why it could not be read although it
// may be a database (another program holds it, the disk failed); neither for a store of this
// system, a file that is not there, or one the set-up itself tells (damaged, not a database, not
// to be opened).
struct Look {
    std::optional<std::string> tables;
    std::optional<std::string> failure;
};

// Whether SQLite's `code` says the file could not be read now, though it may be a database.
bool not_read_now(int code) {
    switch (code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_IOERR:
        case SQLITE_NOMEM:
            return true;
        default:
            return false;
    }
}

std::atomic<long long> look_wait_ms{0};

Look look_at(const std::string& path, std::chrono::milliseconds wait) {
    Look look;
    Db db;
    // Read-only and without a journal of its own: the look leaves the file as it is.
    if (sqlite3_open_v2(path.c_str(), &db.handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return look;
    sqlite3_busy_timeout(db.handle, static_cast<int>(wait.count()));
    const auto failed = [&](int code) {
        if (not_read_now(code)) look.failure = sqlite3_errstr(code);
        return look;
    };
    // One read of the whole look: its schema and its tables' columns as of one moment.
    if (int rc = sqlite3_exec(db.handle, "BEGIN", nullptr, nullptr, nullptr); rc != SQLITE_OK)
        return failed(rc);
    sqlite3_stmt* stmt = nullptr;
    if (int rc = sqlite3_prepare_v2(
            db.handle, "SELECT name FROM sqlite_master WHERE type IN ('table', 'view')", -1, &stmt, nullptr);
        rc != SQLITE_OK)
        return failed(sqlite3_extended_errcode(db.handle));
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
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return failed(rc);
    if (ours || others.empty()) return look;
    for (const std::string& table : others) {
        const std::optional<bool> price = is_price_table(db.handle, table);
        if (!price) return failed(sqlite3_extended_errcode(db.handle));
        if (*price) return look;
    }
    std::string names;
    for (const std::string& table : others) {
        if (names.size() > 200) {
            names += ", ...";
            break;
        }
        names += (names.empty() ? "" : ", ") + table.substr(0, 64);
    }
    look.tables = names;
    return look;
}

std::string store_key(const std::string& path) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(path, ec);
    return ec ? fs::path(path).lexically_normal().string() : key.string();
}

std::mutex refused_mutex;
std::atomic<bool> any_refused{false};
// The files the start could not look at (by key): looked at again as blocks and sessions ask for
// them, one look at a time, until the holder lets go.
std::set<std::string>& not_looked_at() {
    static auto* files = new std::set<std::string>();
    return *files;
}
std::mutex looking_mutex;
// How long a later look waits for the holder: a block or a session asking is not kept long.
constexpr std::chrono::milliseconds kLookAgainWait{200};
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

std::chrono::milliseconds store_look_wait() {
    const long long set = look_wait_ms.load();
    return set > 0 ? std::chrono::milliseconds(set) : std::chrono::milliseconds(10000);
}

void set_store_look_wait(std::chrono::milliseconds wait) { look_wait_ms = wait.count(); }

std::optional<std::string> foreign_store_tables(const std::string& path) {
    return look_at(path, store_look_wait()).tables;
}

namespace {

void refuse_store_with(const std::string& path, const std::string& words) {
    std::lock_guard lock(refused_mutex);
    refused()[store_key(path)] = words;
    any_refused = true;
}

}  // namespace

void refuse_store(const std::string& path, const std::string& tables) {
    refuse_store_with(path, std::string(kNotOurStoreWords) + " (its tables: " + tables + ")");
}

namespace {

// Takes a look at a file the start could not look at, when no other thread is looking: the file is
// the system's from then on, or marked as another program's, or still refused for now.
void look_again(const std::string& path, const std::string& key) {
    std::unique_lock looking(looking_mutex, std::try_to_lock);
    if (!looking.owns_lock()) return;
    {
        std::lock_guard lock(refused_mutex);
        if (!not_looked_at().count(key)) return;
    }
    const Look look = look_at(path, kLookAgainWait);
    if (look.failure) return;
    std::lock_guard lock(refused_mutex);
    not_looked_at().erase(key);
    if (look.tables) {
        refused()[key] = std::string(kNotOurStoreWords) + " (its tables: " + *look.tables + ")";
        return;
    }
    refused().erase(key);
    accepted().insert(key);
}

}  // namespace

std::optional<std::string> store_refusal(const std::string& path) {
    if (!any_refused) return std::nullopt;
    const std::string key = store_key(path);
    bool again = false;
    {
        std::lock_guard lock(refused_mutex);
        again = not_looked_at().count(key) != 0;
    }
    if (again) look_again(path, key);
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
    const Look look = look_at(path, store_look_wait());
    if (look.tables) {
        refuse_store(path, *look.tables);
        std::lock_guard lock(refused_mutex);
        not_looked_at().erase(key);
        return refused()[key];
    }
    // A file held by another program for longer than the look waits is not taken for the system's
    // yet: whose it is is not known, and the set-up would write into it once it is let go. It is
    // looked at again whenever a block or a session asks for it, and taken once the holder lets go.
    if (look.failure) {
        refuse_store_with(path, std::string(kNotLookedAtWords) + ": " + *look.failure);
        std::lock_guard lock(refused_mutex);
        not_looked_at().insert(key);
        return refused()[key];
    }
    // A file put back in its place since an earlier look is this system's again.
    std::lock_guard lock(refused_mutex);
    not_looked_at().erase(key);
    refused().erase(key);
    accepted().insert(key);
    return std::nullopt;
}

}  // namespace database
