// Test environment of the history store: a temporary data folder that config points at, in local
// mode or in client mode against the real network server on 127.0.0.1, plus direct SQLite access to
// the files for crafting and inspecting them.
#pragma once

#include "config/config.h"
#include "database/database.h"
#include "formats/formats.h"
#ifdef CASESTORE_TEST_SERVER
#include "server/server.h"
#endif

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace database {
inline void PrintTo(const Value& v, std::ostream* os) {
    if (v.is_null())
        *os << "NULL";
    else if (v.is_int())
        *os << v.as_int();
    else if (v.is_real())
        *os << formats::float_text(v.as_real());
    else
        *os << '"' << v.as_text() << '"';
}
}  // namespace database

namespace casestore_test {

namespace fs = std::filesystem;

enum class Mode { local, client };

inline std::string mode_name(Mode m) { return m == Mode::local ? "local" : "client"; }

inline std::vector<Mode> modes() {
#ifdef CASESTORE_TEST_SERVER
    return {Mode::local, Mode::client};
#else
    return {Mode::local};
#endif
}

// Direct access to one SQLite file, beside the connection context.
class Sql {
  public:
    explicit Sql(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open " + path);
        sqlite3_busy_timeout(db_, 30000);
    }
    ~Sql() { sqlite3_close(db_); }
    Sql(const Sql&) = delete;
    Sql& operator=(const Sql&) = delete;

    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(msg + " in: " + sql);
        }
    }
    std::vector<std::vector<database::Value>> rows(const std::string& sql,
                                                   const database::Params& params = {}) {
        return database::run_statement(db_, sql, params).rows;
    }
    database::Value value(const std::string& sql, const database::Params& params = {}) {
        auto r = rows(sql, params);
        return r.empty() ? database::Value() : r[0][0];
    }
    long long count(const std::string& table) { return value("SELECT COUNT(*) FROM " + table).as_int(); }
    std::vector<std::string> columns(const std::string& table) {
        std::vector<std::string> out;
        for (auto& r : rows("PRAGMA table_info(\"" + table + "\")")) out.push_back(r[1].as_text());
        return out;
    }

  private:
    sqlite3* db_ = nullptr;
};

inline fs::path make_temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "casestore-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

inline void empty_dir(const fs::path& dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
}

#ifdef CASESTORE_TEST_SERVER
// One network server per test process on 127.0.0.1 (a free port), serving one data folder that each
// client-mode environment empties before use. It serves until the process ends.
struct SharedServer {
    fs::path root;
    int port = -1;
    server::App* app = nullptr;

    static SharedServer& get() {
        static SharedServer* instance = new SharedServer();
        return *instance;
    }

  private:
    SharedServer() : root(make_temp_dir()) {
        server::ServerOptions options;
        options.db_root = root;
        options.settings_file = root / "backup_settings.json";
        options.console = [](const std::string&) {};
        app = new server::App(options);
        port = app->bind("127.0.0.1", 0);
        if (port <= 0) throw std::runtime_error("server did not bind");
        std::thread([a = app] { a->serve(); }).detach();
        static fs::path to_remove = root;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(to_remove, ec);
        });
    }
};
#endif

// A fresh data folder; config points at it for the life of the object. In client mode every block
// is a session on the shared server, which serves this folder.
class StoreEnv {
  public:
    explicit StoreEnv(Mode mode) : mode_(mode) {
        formats::json settings = formats::json::object();
        if (mode == Mode::client) {
#ifdef CASESTORE_TEST_SERVER
            auto& srv = SharedServer::get();
            dir_ = srv.root;
            empty_dir(dir_);
            settings["database_mode"] = "client";
            settings["server_ip"] = "127.0.0.1";
            settings["server_port"] = srv.port;
#else
            throw std::runtime_error("client mode needs the server library");
#endif
        } else {
            dir_ = make_temp_dir();
        }
        fs::create_directories(dir_ / "bundle");
        setenv("QUORVEL_BASE_DIR", dir_.c_str(), 1);
        setenv("QUORVEL_BUNDLE_DIR", (dir_ / "bundle").c_str(), 1);
        write_file(dir_ / "backup_settings.json", formats::json_indented(settings));
        config::reload();
    }
    ~StoreEnv() {
        std::error_code ec;
        if (mode_ == Mode::client)
            empty_dir(dir_);
        else
            fs::remove_all(dir_, ec);
    }
    StoreEnv(const StoreEnv&) = delete;
    StoreEnv& operator=(const StoreEnv&) = delete;

    Mode mode() const { return mode_; }
    const fs::path& dir() const { return dir_; }
    std::string history_path() const { return config::DB_HISTORY_PATH(); }
    std::string main_path() const { return config::DB_PATH(); }

    static void write_file(const fs::path& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

  private:
    Mode mode_;
    fs::path dir_;
};

}  // namespace casestore_test
