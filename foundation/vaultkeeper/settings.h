// vaultkeeper settings: the accessors of "backup_settings.json" in config's SETTINGS_DIR, the
// one file that holds the backup folder, the database folder and mode, the network server's
// address, port and token, and the cached interface language.
//
// The file is kept by the settings files' owner (config/settings_files.h): getters read it from the
// cache, which is read again only after another program changed the file, and give their defaults
// silently when the file is missing, unreadable, no valid JSON or no object. Setters take the whole
// object, change their keys (unknown keys stay where they are, new keys go to the end), and write
// the whole object to a temporary file in the same folder, synced to disk, that then replaces the
// settings file before they return: call them on a worker. Setters throw
// std::runtime_error when the file holds JSON that is no object (the file is left as it was), cannot
// be read at all, or cannot be written; a file that is not JSON or too large is never written over:
// it is set aside (set_aside_damaged_settings) and a new file is written. No accessor prints anything.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings_files.h"

namespace vaultkeeper {

namespace fs = std::filesystem;

// config::SETTINGS_DIR() / "backup_settings.json".
fs::path SETTINGS_FILE();

// "backup_path" when it is non-empty and exists; else config::BACKUP_DIR(), created when missing
// (throws std::filesystem::filesystem_error when that fails).
fs::path get_backup_path();
// "mode", "local" by default.
std::string get_backup_mode();
// Writes "backup_path" and then "mode"; compact one-line form with non-ASCII escaped.
void set_backup_path(const fs::path& new_path, std::string_view mode = "local");

// "custom_db_path" when it is non-empty and exists, else nullopt. Creates nothing.
std::optional<fs::path> get_custom_db_path();
// A non-empty path is stored; nullopt or an empty path removes the key. Indented form.
void set_custom_db_path(const std::optional<fs::path>& new_path);

// "database_mode", "local" by default; returned as stored, not checked.
std::string get_database_mode();
// Indented form.
void set_database_mode(std::string_view mode);
// The same for the UI thread: readers see the mode at once, the settings writer writes it. Throws
// as set_database_mode for a file that cannot be changed (nothing is queued then); how the write
// ended is told to `settled` on the writer thread (empty when stored, else why not; the file and
// its readers then hold what they held) and a failure goes to the console too.
void set_database_mode_later(std::string_view mode, settings::Settled settled = {});

struct ServerSettings {
    std::string ip = "127.0.0.1";
    int port = 8000;
    std::string token;  // config::DEFAULT_API_TOKEN by default
    bool operator==(const ServerSettings&) const = default;
};
// "server_ip", "server_port" (a real is truncated, a text must hold a decimal integer), "api_token",
// read in this order; the first value that cannot be used leaves it and the rest at their defaults.
ServerSettings get_server_settings();
// Writes "server_ip", "server_port" (as an integer), "api_token" in this order. Indented form.
void set_server_settings(std::string_view ip, int port, std::string_view token);
// The server settings and then "database_mode" "server", in one change: a start is stored whole or
// not at all, and waits for another program's lock once.
void set_serving(std::string_view ip, int port, std::string_view token);
// The same for the UI thread (typing): as set_database_mode_later; of quick changes the last is
// written. Without a port the stored one stays as it is.
void set_server_settings_later(std::string_view ip, std::optional<int> port, std::string_view token,
                               settings::Settled settled = {});
// The same with the port as typed: it must hold a decimal integer, else std::invalid_argument is
// thrown and nothing is written.
void set_server_settings(std::string_view ip, std::string_view port, std::string_view token);

// A settings file that exists but cannot be used, which was moved aside instead of being written over.
struct DamagedSettings {
    enum class Kind { empty, not_json, not_object, too_large };
    Kind kind = Kind::not_json;
    fs::path file;            // where it was (SETTINGS_FILE())
    fs::path kept_as;         // where it is now, beside it
    std::uintmax_t size = 0;  // its size in bytes
};
// When the settings file exists but is empty, holds no valid JSON, holds JSON that is no object, or
// is larger than config::MAX_SETTINGS_FILE_BYTES, renames it to "backup_settings.json.damaged" in
// the same folder (".damaged-2", ".damaged-3"… when that name is taken) and describes it; nothing
// of it is changed. nullopt when the file is missing or sound, or cannot be read at all (it stays).
// Throws std::filesystem::filesystem_error when the rename fails.
std::optional<DamagedSettings> set_aside_damaged_settings();

// "language", "uk" by default; returned as stored.
std::string get_cached_language();
// Indented form.
void set_cached_language(std::string_view lang);
// The same for the UI thread, as set_database_mode_later.
void set_cached_language_later(std::string_view lang, settings::Settled settled = {});

}  // namespace vaultkeeper
