// config: the folders, data-file paths and network values of this installation, decided once at
// start, plus the tooth maps and small file and display utilities.
#pragma once

#include <filesystem>
#include <string>

namespace config {

namespace fs = std::filesystem;

// The one built-in default access token (25 characters of ASCII letters, digits and "_").
// config, the settings accessors and the network server all use this value.
extern const char* const DEFAULT_API_TOKEN;

// Decides every folder and value once (thread-safe; later calls return at once).
// Throws std::runtime_error when DATA_DIR, TEMP_DIR or BACKUP_DIR cannot be created.
void load();

// Runs the loading steps again. For tests, which point the folders elsewhere through the
// QUORVEL_BASE_DIR environment variable before calling it.
void reload();

// Folders and paths (each calls load() first).
const fs::path& BUNDLE_DIR();
const fs::path& BASE_DIR();
const fs::path& SETTINGS_DIR();
const fs::path& DB_ROOT();
const std::string& DB_PATH();
const std::string& DB_HISTORY_PATH();
const fs::path& DATA_DIR();
const fs::path& TEMP_DIR();
const fs::path& BACKUP_DIR();
const fs::path& FONT_REGULAR();
const fs::path& FONT_BOLD();
const fs::path& INTERNAL_TEETH_DIR();
const fs::path& TEETH_DIR();
const std::string& EXCEL_FILE_PATH();

// Network values. The offline screen's network dialog may replace them while the program runs,
// so they are returned by value and guarded internally.
std::string DATABASE_MODE();
std::string SERVER_IP();
int SERVER_PORT();
std::string API_TOKEN();
std::string SERVER_URL();
void set_network_values(const std::string& ip, int port, const std::string& token);

}  // namespace config
