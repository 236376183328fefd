// Pieces of config's loading that its own files and tests share. Not part of the interface.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "formats/formats.h"

namespace config::internal {

namespace fs = std::filesystem;

// The folders of one run, decided from where the executable lies and the environment.
struct RunFolders {
    fs::path bundle_dir;
    fs::path base_dir;
    fs::path settings_dir;
    bool installed = false;  // base and settings folders must be created
};

// `exe_dir` is the executable's folder; `env` reads an environment variable (nullptr if unset).
// QUORVEL_BUNDLE_DIR / QUORVEL_BASE_DIR override the bundle and the data folders. Without them:
// an "assets" folder next to the executable is a development run (everything in that folder);
// otherwise an installed run: resources in <exe_dir>/../share/quorvel/assets, data and settings in
// $XDG_DATA_HOME/Quorvel (or $HOME/.local/share/Quorvel).
RunFolders decide_run_folders(const fs::path& exe_dir, const char* (*env)(const char*));

// The whole file read as bytes and parsed; nullopt when it is missing, unreadable or no JSON.
std::optional<formats::json> read_json_file(const fs::path& path);

fs::path db_root_for(const fs::path& settings_dir, const fs::path& base_dir);
void sync_teeth(const fs::path& internal_dir, const fs::path& teeth_dir);
fs::path excel_file_for(const fs::path& db_root, const fs::path& base_dir);

// Whether `name`, a file name in the folder of `file`, is one of the temporary files that
// replace_file_text makes while it writes `file`.
bool is_temporary_file_of(const fs::path& file, std::string_view name);

}  // namespace config::internal
