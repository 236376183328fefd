// Test environment of the settings screen: a temporary data folder that config points at, direct
// SQLite access to the data files, a free loopback port and bounded waiting.
#pragma once

#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "config/config.h"

namespace vaultroom_test {

namespace fs = std::filesystem;

// A fresh data folder for config (settings file, data files, Backups) for the life of the object.
struct DataFolder {
    fs::path dir;
    DataFolder() {
        std::string tmpl = (fs::temp_directory_path() / "vaultroom-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        setenv("QUORVEL_BASE_DIR", dir.c_str(), 1);
        config::reload();
    }
    ~DataFolder() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path settings() const { return config::SETTINGS_DIR() / "backup_settings.json"; }
    void write_settings(const std::string& text) const { std::ofstream(settings(), std::ios::trunc) << text; }
    std::string read_settings() const {
        std::ifstream in(settings());
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

// Runs `sql` on the SQLite file at `path` (created when missing); returns the first value of the
// first row as text, or "" when there is none.
inline std::string sql(const fs::path& path, const std::string& statement) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        throw std::runtime_error("cannot open " + path.string());
    sqlite3_busy_timeout(db, 30000);
    std::string result;
    char* err = nullptr;
    auto take = [](void* out, int n, char** values, char**) {
        auto* r = static_cast<std::string*>(out);
        if (r->empty() && n > 0 && values[0]) *r = values[0];
        return 0;
    };
    int rc = sqlite3_exec(db, statement.c_str(), take, &result, &err);
    std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error(message);
    return result;
}

}  // namespace vaultroom_test
