#include "importer/store_copy.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "config/console.h"
#include "config/folder_check.h"
#include "config/host.h"
#include "replace_file/replace_file.h"

namespace importer {

namespace fs = std::filesystem;

namespace {

constexpr const char* SUFFIX = "_before_import.db";

std::string stem_of(const std::string& file_name) { return file_name.substr(0, file_name.find('.')); }

struct Db {
    sqlite3* handle = nullptr;
    ~Db() { sqlite3_close(handle); }
};

void open(Db& db, const fs::path& file, int flags) {
    if (sqlite3_open_v2(file.string().c_str(), &db.handle, flags, nullptr) != SQLITE_OK)
        throw std::runtime_error("Cannot open " + file.string() + ": " +
                                 (db.handle ? sqlite3_errmsg(db.handle) : "out of memory"));
    sqlite3_busy_timeout(db.handle, 30000);
}

// Removes what a killed copy left in `folder`: "<copy>.part-<pid>" of a process that has ended, with
// its journal or log, and a "<copy>.part" of an older version that nothing has written for an hour.
void remove_killed_copies(const fs::path& folder) {
    static const std::regex with_pid(
        "Backup_.+_before_import\\.db\\.part-([0-9]{1,9})(?:-journal|-wal|-shm)?");
    static const std::regex without_pid("Backup_.+_before_import\\.db\\.part(?:-journal|-wal|-shm)?");
    config::remove_killed_leftovers(
        folder,
        [](const std::string& name) -> std::optional<long> {
            std::smatch match;
            if (!std::regex_match(name, match, with_pid)) return std::nullopt;
            return std::stol(match[1].str());
        },
        false, "Deleted an unfinished copy before an import: ");
    // An older version's copy, without a process id: by its age. Not on a folder of other computers,
    // where another computer's import may be writing it.
    if (config::on_shared_file_system(folder.string())) return;
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code file_ec;
        if (!it->is_regular_file(file_ec)) continue;
        bool killed = false;
        if (std::regex_match(name, without_pid)) {
            const auto written = fs::last_write_time(it->path(), file_ec);
            killed = !file_ec && now - written > std::chrono::hours(1);
        }
        if (!killed) continue;
        std::error_code rm;
        if (fs::remove(it->path(), rm) && !rm)
            console::line("Deleted an unfinished copy before an import: ", name);
    }
}

}  // namespace

std::string pre_import_copy_name(const std::string& store_file_name,
                                 std::chrono::system_clock::time_point now) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H%M%S", &local);
    return "Backup_" + stem_of(store_file_name) + "_" + stamp + SUFFIX;
}

fs::path copy_store_before_import(const fs::path& store, const fs::path& folder,
                                  std::chrono::system_clock::time_point now, std::size_t keep) {
    fs::create_directories(folder);
    fs::path target = folder / pre_import_copy_name(store.filename().string(), now);
    // The temporary copy names its process, so that a copy killed half-way is told from one under
    // way and goes with the next copy.
    remove_killed_copies(folder);
    fs::path temp = target;
    temp += ".part-" + std::to_string(::getpid());
    std::error_code ec;
    fs::remove(temp, ec);
    // Whole and synced before it is listed, through the one road that writes files anew.
    replace_file::Options options;
    options.new_mode = 0644;
    options.temporary_name = [&](const fs::path&) { return temp; };
    try {
        replace_file::write_from(
            target,
            [&](const fs::path& made, int) {
                Db source, copy;
                open(source, store, SQLITE_OPEN_READONLY);
                open(copy, made, SQLITE_OPEN_READWRITE);
                sqlite3_backup* backup = sqlite3_backup_init(copy.handle, "main", source.handle, "main");
                if (!backup)
                    throw std::runtime_error("Cannot copy the database: " +
                                             std::string(sqlite3_errmsg(copy.handle)));
                const int rc = sqlite3_backup_step(backup, -1);
                sqlite3_backup_finish(backup);
                if (rc != SQLITE_DONE)
                    throw std::runtime_error("Cannot copy the database: " + std::string(sqlite3_errstr(rc)));
                // The store's mark of its log came along with its pages: the copy is made one whole
                // file, which opens anywhere alone (a read-only folder, a stick) as a day's backup does.
                char* message = nullptr;
                if (sqlite3_exec(copy.handle, "PRAGMA journal_mode=DELETE", nullptr, nullptr, &message) !=
                    SQLITE_OK) {
                    const std::string why = message ? message : sqlite3_errmsg(copy.handle);
                    sqlite3_free(message);
                    throw std::runtime_error("Cannot copy the database: " + why);
                }
            },
            options);
    } catch (const std::system_error&) {
        throw std::runtime_error("Cannot copy the database to " + target.string());
    }

    // Names sort by their time stamp; the oldest copies beyond `keep` go.
    std::string prefix = "Backup_" + stem_of(store.filename().string()) + "_";
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.starts_with(prefix) && name.ends_with(SUFFIX))
            copies.push_back(entry.path());
    }
    std::sort(copies.begin(), copies.end());
    // A copy that was opened in the log's mode (an older version's) goes with its log and index.
    for (std::size_t i = 0; i + keep < copies.size(); ++i)
        for (const char* tail : {"", "-wal", "-shm"}) fs::remove(copies[i].string() + tail, ec);
    return target;
}

}  // namespace importer
