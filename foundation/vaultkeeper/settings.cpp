#include "vaultkeeper/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "config/config.h"
#include "config/settings_files.h"
#include "formats/formats.h"

namespace vaultkeeper {

namespace {

using formats::json;

enum class Form { compact, indented };

// The stored object, or nullopt when the file is missing or unreadable or holds no valid JSON.
// A valid JSON value that is no object is returned as it is: getters ignore it, setters refuse it.
std::optional<json> read_settings() {
    config::SettingsFile read = config::read_settings_file(SETTINGS_FILE());
    if (read.state != config::SettingsFile::State::ok) return std::nullopt;
    return std::move(read.value);
}

// The stored object for a getter: nullopt unless the file holds a JSON object.
std::optional<json> read_object() {
    auto data = read_settings();
    if (!data || !data->is_object()) return std::nullopt;
    return data;
}

std::string text_of(const json& value) {
    return value.is_string() ? value.get<std::string>() : formats::json_compact(value);
}

std::string stored_text(std::string_view key, std::string_view fallback) {
    auto data = read_object();
    if (!data) return std::string(fallback);
    auto it = data->find(std::string(key));
    if (it == data->end()) return std::string(fallback);
    return text_of(*it);
}

// Reads the whole object (a missing file counts as empty), lets `change` edit it and writes it back
// in `form`. A file that cannot be read at all, or valid JSON that is no object, is refused and the
// file stays as it is; a file that is not JSON or too large is set aside first. The settings are
// written from workers too (the screen's fields, the server's start and stop): the settings files'
// owner lets one change at a time work on the object the one before left.
template <typename Change>
void update_settings(Form form, Change change, bool later = false, settings::Settled settled = {}) {
    const fs::path file = SETTINGS_FILE();
    // A later change runs again on the settings writer: it owns what it uses.
    auto make = [file, form, change](const settings::Content& current) {
        json data = json::object();
        using State = settings::Content::State;
        if (current.state == State::unreadable)
            throw settings::Unusable("The settings file " + file.string() + " cannot be read");
        if (current.state == State::too_large || (current.state == State::read && !current.json))
            set_aside_damaged_settings();
        else if (current.state == State::read)
            data = *current.json;
        if (!data.is_object())
            throw settings::Unusable("The settings file " + file.string() + " holds no JSON object");
        change(data);
        return std::optional<std::string>(form == Form::compact ? formats::json_compact(data)
                                                                : formats::json_indented(data));
    };
    if (later)
        settings::change_later(file, make, "[SETTINGS] backup_settings.json", std::move(settled));
    else
        settings::change_now(file, make);
}

}  // namespace

fs::path SETTINGS_FILE() { return config::SETTINGS_DIR() / config::SETTINGS_FILE_NAME; }

fs::path get_backup_path() {
    if (auto data = read_object()) {
        auto it = data->find("backup_path");
        if (it != data->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            fs::path stored(it->get<std::string>());
            std::error_code ec;
            if (fs::exists(stored, ec)) return stored;
        }
    }
    const fs::path& dir = config::BACKUP_DIR();
    fs::create_directory(dir);
    return dir;
}

std::string get_backup_mode() { return stored_text("mode", "local"); }

void set_backup_path(const fs::path& new_path, std::string_view mode) {
    update_settings(Form::compact, [&](json& data) {
        data["backup_path"] = new_path.string();
        data["mode"] = std::string(mode);
    });
}

std::optional<fs::path> get_custom_db_path() {
    auto data = read_object();
    if (!data) return std::nullopt;
    auto it = data->find("custom_db_path");
    if (it == data->end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::nullopt;
    fs::path stored(it->get<std::string>());
    std::error_code ec;
    if (!fs::exists(stored, ec)) return std::nullopt;
    return stored;
}

void set_custom_db_path(const std::optional<fs::path>& new_path) {
    update_settings(Form::indented, [&](json& data) {
        if (new_path && !new_path->empty())
            data["custom_db_path"] = new_path->string();
        else
            data.erase("custom_db_path");
    });
}

std::string get_database_mode() { return stored_text("database_mode", "local"); }

void set_database_mode(std::string_view mode) {
    update_settings(Form::indented, [&](json& data) { data["database_mode"] = std::string(mode); });
}

void set_database_mode_later(std::string_view mode, settings::Settled settled) {
    update_settings(
        Form::indented, [mode = std::string(mode)](json& data) { data["database_mode"] = mode; }, true,
        std::move(settled));
}

ServerSettings get_server_settings() {
    ServerSettings s;
    s.token = config::DEFAULT_API_TOKEN;
    auto data = read_object();
    if (!data) return s;
    if (auto it = data->find("server_ip"); it != data->end()) s.ip = text_of(*it);
    if (auto it = data->find("server_port"); it != data->end()) {
        auto port = formats::json_to_int(*it);
        // The first value that cannot be used ends the reading: the token keeps its default.
        if (!port || *port < std::numeric_limits<int>::min() || *port > std::numeric_limits<int>::max())
            return s;
        s.port = static_cast<int>(*port);
    }
    if (auto it = data->find("api_token"); it != data->end()) s.token = text_of(*it);
    return s;
}

void set_server_settings(std::string_view ip, int port, std::string_view token) {
    update_settings(Form::indented, [&](json& data) {
        data["server_ip"] = std::string(ip);
        data["server_port"] = port;
        data["api_token"] = std::string(token);
    });
}

void set_serving(std::string_view ip, int port, std::string_view token) {
    update_settings(Form::indented, [&](json& data) {
        data["server_ip"] = std::string(ip);
        data["server_port"] = port;
        data["api_token"] = std::string(token);
        data["database_mode"] = "server";
    });
}

void set_server_settings_later(std::string_view ip, std::optional<int> port, std::string_view token,
                               settings::Settled settled) {
    update_settings(
        Form::indented,
        [ip = std::string(ip), port, token = std::string(token)](json& data) {
            data["server_ip"] = ip;
            if (port) data["server_port"] = *port;
            data["api_token"] = token;
        },
        true, std::move(settled));
}

void set_server_settings(std::string_view ip, std::string_view port, std::string_view token) {
    auto value = formats::parse_int(port);
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
        throw std::invalid_argument("The port is not an integer: '" + std::string(port) + "'");
    set_server_settings(ip, static_cast<int>(*value), token);
}

std::optional<DamagedSettings> set_aside_damaged_settings() {
    using State = config::SettingsFile::State;
    const fs::path file = SETTINGS_FILE();
    config::SettingsFile read = config::read_settings_file(file);
    DamagedSettings damaged;
    switch (read.state) {
        case State::missing:
        case State::unreadable:
            return std::nullopt;
        case State::ok:
            if (read.value.is_object()) return std::nullopt;
            damaged.kind = DamagedSettings::Kind::not_object;
            break;
        case State::too_large:
            damaged.kind = DamagedSettings::Kind::too_large;
            break;
        case State::invalid:
            damaged.kind = read.size == 0 ? DamagedSettings::Kind::empty : DamagedSettings::Kind::not_json;
            break;
    }
    damaged.file = file;
    damaged.size = read.size;
    fs::path kept = file;
    kept += ".damaged";
    std::error_code ec;
    for (int n = 2; fs::exists(kept, ec) || ec; ++n) {
        kept = file;
        kept += ".damaged-" + std::to_string(n);
        if (n > 1000)
            throw fs::filesystem_error("no free name beside it", file, kept,
                                       std::make_error_code(std::errc::file_exists));
    }
    fs::rename(file, kept);
    damaged.kept_as = kept;
    return damaged;
}

std::string get_cached_language() { return stored_text("language", "uk"); }

void set_cached_language(std::string_view lang) {
    update_settings(Form::indented, [&](json& data) { data["language"] = std::string(lang); });
}

void set_cached_language_later(std::string_view lang, settings::Settled settled) {
    update_settings(
        Form::indented, [lang = std::string(lang)](json& data) { data["language"] = lang; }, true,
        std::move(settled));
}

}  // namespace vaultkeeper
