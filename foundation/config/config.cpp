#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "config/config_internal.h"
#include "config/console.h"
#include "config/folder_check.h"
#include "config/host.h"
#include "config/settings_files.h"
#include "formats/formats.h"
#include "replace_file/replace_file.h"

namespace config {

const char* const DEFAULT_API_TOKEN = "QVX_Bench_Shared_Key_7193";

FolderError::FolderError(fs::path folder, std::string reason)
    : std::runtime_error("Cannot create folder " + folder.string() + ": " + reason),
      folder_(std::move(folder)),
      reason_(std::move(reason)) {}

FolderProblem::FolderProblem(fs::path folder, std::error_code error, bool exists)
    : FolderError(std::move(folder), error.message()), error_(error), exists_(exists) {}

const char* const SETTINGS_FILE_NAME = "backup_settings.json";

namespace {

struct State {
    fs::path bundle_dir, base_dir, settings_dir, db_root;
    std::string db_path, db_history_path;
    fs::path data_dir, temp_dir, backup_dir;
    fs::path font_regular, font_bold, internal_teeth_dir, teeth_dir;
    std::string excel_file_path;
    std::string database_mode;
    std::optional<UnusableFolder> unusable_db_root;
    std::optional<UnusableFolder> unusable_teeth_dir;
    std::vector<KeptOldBytes> kept_old_bytes;
};

struct Network {
    std::string ip;
    int port = 8000;
    std::string token;
};

std::mutex g_load_mutex;
std::atomic<bool> g_loaded{false};
State g_state;

std::mutex g_network_mutex;
Network g_network;

const char* env_value(const char* name) { return std::getenv(name); }

fs::path executable_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path();
    return exe.parent_path();
}

// Creates one folder whose parent must exist; an existing folder is accepted.
void create_folder(const fs::path& dir) {
    std::error_code ec;
    fs::create_directory(dir, ec);
    if (ec) throw FolderProblem(dir, ec, false);
}

void create_folder_with_parents(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw FolderProblem(dir, ec, false);
}

// A folder the program writes from its start on must take files: one that exists but is read-only,
// or lies on a full disk, is refused as one that cannot be made (checked as a stored database
// folder is).
void check_writable(const fs::path& dir) {
    if (const std::error_code failure = folder_write_failure(dir)) throw FolderProblem(dir, failure, true);
}

// The interface language the settings file names, for a start-up that cannot go on; empty when the
// file cannot be read or names none.
std::string language_in(const fs::path& settings_file) {
    auto data = internal::read_json_file(settings_file);
    if (!data || !data->is_object()) return {};
    auto it = data->find("language");
    return it != data->end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::tuple<std::string, std::string, int, std::string> network_from(const fs::path& settings_file) {
    std::string mode = "local";
    std::string ip = "127.0.0.1";
    int port = 8000;
    std::string token = DEFAULT_API_TOKEN;
    std::error_code ec;
    if (!fs::exists(settings_file, ec)) return {mode, ip, port, token};
    auto data = internal::read_json_file(settings_file);
    if (!data || !data->is_object()) return {mode, ip, port, token};
    // Values are taken in this order; a port that does not convert ends the reading. Texts are
    // taken as stored; another JSON value is taken in its JSON text form.
    auto text_of = [](const formats::json& v) {
        return v.is_string() ? v.get<std::string>() : formats::json_compact(v);
    };
    if (auto it = data->find("database_mode"); it != data->end()) mode = text_of(*it);
    if (auto it = data->find("server_ip"); it != data->end()) ip = text_of(*it);
    if (auto it = data->find("server_port"); it != data->end()) {
        auto v = formats::json_to_int(*it);
        if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
            return {mode, ip, port, token};
        port = static_cast<int>(*v);
    }
    if (auto it = data->find("api_token"); it != data->end()) token = text_of(*it);
    return {mode, ip, port, token};
}

void load_folders(State& s, const internal::RunFolders& folders);

void do_load() {
    State s;
    auto folders = internal::decide_run_folders(executable_dir(), &env_value);
    try {
        load_folders(s, folders);
    } catch (FolderProblem& e) {
        e.set_language(language_in(folders.settings_dir / SETTINGS_FILE_NAME));
        throw;
    }
}

void load_folders(State& s, const internal::RunFolders& folders) {
    s.bundle_dir = folders.bundle_dir;
    s.base_dir = folders.base_dir;
    s.settings_dir = folders.settings_dir;
    if (folders.installed) {
        create_folder_with_parents(s.base_dir);
        create_folder_with_parents(s.settings_dir);
    }

    s.db_root = internal::db_root_for(s.settings_dir, s.base_dir);
    if (s.db_root != s.base_dir) {
        // A stored database folder that cannot be written would lock the program out: this run
        // works in the default folder, and the start-up says so and offers the storage screen.
        std::error_code failure = folder_write_failure(s.db_root);
        for (const char* sub : {"Data", "Backups"}) {
            std::error_code ec;
            if (!failure && !fs::create_directory(s.db_root / sub, ec) && ec) failure = ec;
        }
        if (failure) {
            s.unusable_db_root = UnusableFolder{s.db_root, failure.message(), failure};
            s.db_root = s.base_dir;
        }
    }

    auto [mode, ip, port, token] = network_from(s.settings_dir / SETTINGS_FILE_NAME);
    s.database_mode = mode;

    s.db_path = (s.db_root / "Virure_zaz.db").string();
    s.db_history_path = (s.db_root / "Invoices_history.db").string();

    s.data_dir = s.db_root / "Data";
    create_folder(s.data_dir);
    s.temp_dir = s.base_dir / "Temp";
    create_folder(s.temp_dir);
    s.backup_dir = s.db_root / "Backups";
    create_folder(s.backup_dir);
    // The settings, the hidden-sums file and the default stores live in the settings folder; the
    // day's backup, the documents and the temporary files in the others. A stored database folder
    // was checked above.
    for (const fs::path& dir : {s.settings_dir, s.data_dir, s.temp_dir, s.backup_dir}) check_writable(dir);
    // A write over a file in place keeps a copy of the file's old bytes here until it is done: what
    // a killed run left unfinished is undone before anything reads the files.
    // One for each user: two users may share a settings folder.
    replace_file::set_journal_folder(s.settings_dir / (".unfinished-writes-" + std::to_string(::geteuid())));
    // A file that another writer wrote since is left as it is, with its old bytes kept beside.
    const replace_file::Recovery recovery = replace_file::recover();
    if (recovery.put_back > 0)
        console::line("[FILES] files put back as they were before an unfinished write: ",
                      std::to_string(recovery.put_back));
    for (const replace_file::Recovery::Kept& kept : recovery.kept) {
        console::line("[FILES] ",
                      kept.file.string() +
                          " was written by another program after an unfinished write; it is left as it "
                          "is and its bytes before that write are kept in " +
                          kept.copy.string());
        s.kept_old_bytes.push_back(KeptOldBytes{kept.file, kept.copy});
    }
    // The copies of the shipped tooth pictures that the chart and the documents show (the shipped
    // ones are only read). Without them the pictures are missing but the program works: a folder
    // that cannot be made or take files is kept to be told, and the loading goes on.
    s.internal_teeth_dir = s.bundle_dir / "teeth";
    s.teeth_dir = s.db_root / "teeth";
    {
        std::error_code failure;
        if (!fs::create_directories(s.teeth_dir, failure) && !failure && !fs::is_directory(s.teeth_dir))
            failure = std::make_error_code(std::errc::not_a_directory);
        if (!failure) failure = folder_write_failure(s.teeth_dir);
        if (failure) s.unusable_teeth_dir = UnusableFolder{s.teeth_dir, failure.message(), failure};
    }

    s.font_regular = s.bundle_dir / "DejaVuSans.ttf";
    s.font_bold = s.bundle_dir / "DejaVuSansMono-Bold.ttf";

    internal::sync_teeth(s.internal_teeth_dir, s.teeth_dir);

    s.excel_file_path = internal::excel_file_for(s.db_root, s.base_dir).string();

    g_state = std::move(s);
    std::lock_guard lock(g_network_mutex);
    g_network = Network{ip, port, token};
}

const State& state() {
    load();
    return g_state;
}

}  // namespace

namespace internal {

RunFolders decide_run_folders(const fs::path& exe_dir, const char* (*env)(const char*)) {
    RunFolders f;
    const char* bundle = env("QUORVEL_BUNDLE_DIR");
    const char* base = env("QUORVEL_BASE_DIR");
    bool development;
    if (bundle && *bundle) {
        f.bundle_dir = bundle;
        development = true;
    } else if (fs::is_directory(exe_dir / "assets")) {
        f.bundle_dir = exe_dir / "assets";
        development = true;
    } else {
        f.bundle_dir = (exe_dir / ".." / "share" / "quorvel" / "assets").lexically_normal();
        development = false;
    }
    if (base && *base) {
        f.base_dir = base;
    } else if (development) {
        f.base_dir = f.bundle_dir;
    } else {
        const char* xdg = env("XDG_DATA_HOME");
        const char* home = env("HOME");
        fs::path data_home;
        if (xdg && *xdg && fs::path(xdg).is_absolute())
            data_home = xdg;
        else
            data_home = fs::path(home && *home ? home : ".") / ".local" / "share";
        f.base_dir = data_home / "Quorvel";
        f.installed = true;
    }
    f.settings_dir = f.base_dir;
    return f;
}

std::optional<formats::json> read_json_file(const fs::path& path) {
    SettingsFile read = read_settings_file(path);
    if (read.state != SettingsFile::State::ok) return std::nullopt;
    return std::move(read.value);
}

fs::path db_root_for(const fs::path& settings_dir, const fs::path& base_dir) {
    std::error_code ec;
    fs::path file = settings_dir / SETTINGS_FILE_NAME;
    if (!fs::exists(file, ec)) return base_dir;
    auto data = read_json_file(file);
    if (!data || !data->is_object()) return base_dir;
    auto it = data->find("custom_db_path");
    if (it == data->end() || !it->is_string()) return base_dir;
    const auto& custom = it->get_ref<const std::string&>();
    if (!custom.empty() && fs::exists(fs::path(custom), ec)) return fs::path(custom);
    return base_dir;
}

namespace {

// "*.xlsx" entries of the folder in listing order (hidden names excluded, as a shell glob does);
// a folder that cannot be listed has none.
std::vector<fs::path> workbooks_in(const fs::path& directory) {
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(directory, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() > 5 && name.front() != '.' && name.ends_with(".xlsx")) found.push_back(it->path());
    }
    return found;
}

}  // namespace

fs::path excel_file_for(const fs::path& db_root, const fs::path& base_dir) {
    std::error_code ec;
    if (fs::exists(db_root / "Sample.xlsx", ec) || !workbooks_in(db_root).empty())
        return find_excel_file(db_root);
    return find_excel_file(base_dir);
}

}  // namespace internal

fs::path find_excel_file(const fs::path& directory) {
    for (const auto& path : internal::workbooks_in(directory))
        if (path.filename().string().rfind("~$", 0) != 0) return path;
    return directory / "Sample.xlsx";
}

void load() {
    if (g_loaded.load(std::memory_order_acquire)) return;
    std::lock_guard lock(g_load_mutex);
    if (g_loaded.load(std::memory_order_relaxed)) return;
    do_load();
    g_loaded.store(true, std::memory_order_release);
}

void reload() {
    std::lock_guard lock(g_load_mutex);
    g_loaded.store(false, std::memory_order_release);
    do_load();
    g_loaded.store(true, std::memory_order_release);
}

const fs::path& BUNDLE_DIR() { return state().bundle_dir; }
const fs::path& BASE_DIR() { return state().base_dir; }
const fs::path& SETTINGS_DIR() { return state().settings_dir; }
const fs::path& DB_ROOT() { return state().db_root; }
const std::optional<UnusableFolder>& UNUSABLE_DB_ROOT() { return state().unusable_db_root; }

const std::optional<UnusableFolder>& UNUSABLE_TEETH_DIR() { return state().unusable_teeth_dir; }

const std::vector<KeptOldBytes>& KEPT_OLD_BYTES() { return state().kept_old_bytes; }

void remove_killed_leftovers(const fs::path& folder,
                             const std::function<std::optional<long>(const std::string&)>& owner_of,
                             bool own_too, std::string_view told) {
    // A pid on another computer says nothing of this one's processes.
    if (on_shared_file_system(folder.string())) return;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::optional<long> pid = owner_of(name);
        if (!pid || *pid <= 0) continue;
        const bool own = *pid == static_cast<long>(::getpid());
        if (own ? !own_too : !process_gone(*pid)) continue;
        std::error_code file_ec;
        if (!it->is_regular_file(file_ec)) continue;
        if (fs::remove(it->path(), file_ec) && !file_ec && !told.empty())
            console::line(std::string(told), name);
    }
}

namespace {

// Removes the write probes that a start killed half-way left in `folder` (see
// remove_killed_leftovers).
void remove_dead_write_probes(const fs::path& folder) {
    static constexpr std::string_view prefix = ".quorvel_write_probe_";
    remove_killed_leftovers(
        folder,
        [](const std::string& name) -> std::optional<long> {
            if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 9)
                return std::nullopt;
            const std::string digits = name.substr(prefix.size());
            if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
            return std::stol(digits);
        },
        false, {});
}

}  // namespace

std::error_code folder_write_failure(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    remove_dead_write_probes(folder);
    const fs::path probe = folder / (".quorvel_write_probe_" + std::to_string(::getpid()));
    const int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return {errno, std::generic_category()};
    // An empty file needs no block of the disk: a disk with free inodes but no free blocks takes
    // it. One block of real bytes, synced, is what a store's first page needs too.
    static const char block[4096] = {};
    std::error_code failure;
    const ssize_t written = ::write(fd, block, sizeof block);
    if (written < 0)
        failure = {errno, std::generic_category()};
    else if (written != static_cast<ssize_t>(sizeof block))
        failure = std::make_error_code(std::errc::no_space_on_device);
    else if (::fsync(fd) != 0)
        failure = {errno, std::generic_category()};
    ::close(fd);
    if (::unlink(probe.c_str()) != 0 && !failure) return {errno, std::generic_category()};
    return failure;
}

std::string folder_write_error(const fs::path& folder) {
    const std::error_code failure = folder_write_failure(folder);
    return failure ? failure.message() : std::string();
}
const std::string& DB_PATH() { return state().db_path; }
const std::string& DB_HISTORY_PATH() { return state().db_history_path; }
const fs::path& DATA_DIR() { return state().data_dir; }
const fs::path& TEMP_DIR() { return state().temp_dir; }
const fs::path& BACKUP_DIR() { return state().backup_dir; }
const fs::path& FONT_REGULAR() { return state().font_regular; }
const fs::path& FONT_BOLD() { return state().font_bold; }
const fs::path& INTERNAL_TEETH_DIR() { return state().internal_teeth_dir; }
const fs::path& TEETH_DIR() { return state().teeth_dir; }
const fs::path& EXTERNAL_TEETH_DIR() { return state().teeth_dir; }
const std::string& EXCEL_FILE_PATH() { return state().excel_file_path; }

std::string DATABASE_MODE() { return state().database_mode; }

std::string SERVER_IP() {
    load();
    std::lock_guard lock(g_network_mutex);
    return g_network.ip;
}

int SERVER_PORT() {
    load();
    std::lock_guard lock(g_network_mutex);
    return g_network.port;
}

std::string API_TOKEN() {
    load();
    std::lock_guard lock(g_network_mutex);
    return g_network.token;
}

std::string SERVER_URL() {
    load();
    std::lock_guard lock(g_network_mutex);
    return "http://" + g_network.ip + ":" + std::to_string(g_network.port);
}

void set_network_values(const std::string& ip, int port, const std::string& token) {
    load();
    std::lock_guard lock(g_network_mutex);
    g_network = Network{ip, port, token};
}

SettingsFile read_settings_file(const fs::path& file) {
    // Through the settings files' cache: the file is read again only after it changed.
    auto content = settings::read(file);
    SettingsFile out;
    out.size = content->size;
    switch (content->state) {
        case settings::Content::State::missing:
            out.state = SettingsFile::State::missing;
            break;
        case settings::Content::State::unreadable:
            out.state = SettingsFile::State::unreadable;
            break;
        case settings::Content::State::too_large:
            out.state = SettingsFile::State::too_large;
            break;
        case settings::Content::State::read:
            out.state = content->json ? SettingsFile::State::ok : SettingsFile::State::invalid;
            if (content->json) out.value = *content->json;
            break;
    }
    return out;
}

fs::path get_db_root() {
    const auto& s = state();
    return internal::db_root_for(s.settings_dir, s.base_dir);
}

std::tuple<std::string, std::string, int, std::string> load_network_settings() {
    return network_from(state().settings_dir / SETTINGS_FILE_NAME);
}

}  // namespace config
