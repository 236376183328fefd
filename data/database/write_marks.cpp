// Write marks: a write of a client block leaves a random mark of its own in the same transaction, so
// that a read after an unknown outcome learns whether that very write is stored (never another
// workstation's write of the same values).
#include <chrono>
#include <mutex>
#include <random>
#include <set>

#include "database/write_outcome.h"

namespace database {

namespace {

// Marks older than this are removed by the first write of a process to the store; a write's outcome
// is asked after for minutes.
constexpr long long kMarkKeptSeconds = 7 * 24 * 3600;

// The store's own time in whole seconds, as SQLite reads the clock where the file is (the serving
// computer in client mode): the workstations' clocks may be days or years apart, and a mark aged by
// the clock of the one that reads it would be removed while its write is still asked after. The
// column stays whole seconds since 1970, as older programs write and compare it.
constexpr const char* kStoreNow = "CAST(strftime('%s', 'now') AS INTEGER)";

long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::mutex marks_mutex;
std::set<std::string> stores_with_marks;  // the paths of the stores this process has marked a write in

void make_mark_table(Connection& conn) {
    conn.execute(std::string("CREATE TABLE IF NOT EXISTS ") + kWriteMarkTable +
                 " (token TEXT PRIMARY KEY, made INTEGER NOT NULL, result)");
}

}  // namespace

const char* const kWriteMarkTable = "sqlitequorvel_write_marks";

std::string new_write_mark() {
    static std::mutex m;
    static std::random_device device;
    static std::mt19937_64 mix(device() ^ (static_cast<unsigned long long>(device()) << 32) ^
                               static_cast<unsigned long long>(now_seconds()));
    std::lock_guard guard(m);
    static const char* hex = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 2; ++i) {
        unsigned long long r = mix() ^ device();
        for (int k = 0; k < 16; ++k, r >>= 4) token += hex[r & 0x0F];
    }
    return token;
}

void leave_write_mark(const Store& store, Connection& conn, const std::string& token, const Value& result) {
    const std::string& key = store.path;
    bool known = false;
    {
        std::lock_guard guard(marks_mutex);
        known = stores_with_marks.count(key) > 0;
    }
    const std::string insert = std::string("INSERT INTO ") + kWriteMarkTable +
                               " (token, made, result) VALUES (?, " + kStoreNow + ", ?)";
    if (!known) {
        // The process's first write to the store: the table made when missing, the old marks removed.
        make_mark_table(conn);
        conn.execute(std::string("DELETE FROM ") + kWriteMarkTable + " WHERE made < " + kStoreNow + " - ?",
                     {kMarkKeptSeconds});
    }
    try {
        conn.execute(insert, {token, result});
    } catch (const std::exception& e) {
        // The table was removed meanwhile (an older program's import drops the tables it does not
        // know): made again in the same transaction.
        if (!known || !is_missing_table(e)) throw;
        make_mark_table(conn);
        conn.execute(insert, {token, result});
    }
    std::lock_guard guard(marks_mutex);
    stores_with_marks.insert(key);
}

WriteMark read_write_mark(Connection& conn, const std::string& token) {
    WriteMark mark;
    if (!conn.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {kWriteMarkTable})
             .fetchone())
        return mark;
    mark.table = true;
    auto row =
        conn.execute(std::string("SELECT result FROM ") + kWriteMarkTable + " WHERE token = ?", {token})
            .fetchone();
    if (!row) return mark;
    mark.found = true;
    mark.result = row->at(0);
    return mark;
}

}  // namespace database
