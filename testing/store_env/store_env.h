// store_env: the test environment of the stores, a small library the tests share. A temporary data
// folder that config points at, in local mode or in client mode against the real network server on
// 127.0.0.1 (one per test process), plus direct SQLite access to the files for crafting and
// inspecting them.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "database/database.h"
#include "database/history_tables.h"
#include "formats/formats.h"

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

namespace server {
class App;
}

namespace casestore_test {

namespace fs = std::filesystem;

enum class Mode { local, client };

inline std::string mode_name(Mode m) { return m == Mode::local ? "local" : "client"; }

// Both modes: every store case runs on a local file and through the server.
inline std::vector<Mode> modes() { return {Mode::local, Mode::client}; }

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
    // Every table of the history store, empty, as a first start makes them.
    void create_history_tables() {
        namespace t = database::history_tables;
        for (const char* create :
             {t::CREATE_INVOICES, t::CREATE_ITEMS, t::CREATE_JOBS, t::CREATE_NUMBERS, t::CREATE_OUTLAYS,
              t::CREATE_INVENTORY, t::CREATE_INVENTORY_LOGS, t::CREATE_RECEIVED_ORDERS})
            exec(create);
    }
    std::vector<std::string> columns(const std::string& table) {
        std::vector<std::string> out;
        for (auto& r : rows("PRAGMA table_info(\"" + table + "\")")) out.push_back(r[1].as_text());
        return out;
    }

  private:
    sqlite3* db_ = nullptr;
};

// Whether `call` failed with one of the store's own errors (DatabaseError or RemoteError), as a
// caller of the store functions catches them; false when it returned.
inline bool fails_with_store_error(const std::function<void()>& call) {
    try {
        call();
    } catch (const database::DatabaseError&) {
        return true;
    } catch (const database::RemoteError&) {
        return true;
    }
    return false;
}

// A new empty folder under the temporary folder.
fs::path make_temp_dir();

// The port of the test process's shared network server (started on first use).
int shared_server_port();
// That server itself: what it counts (its sessions by kind, say).
server::App& shared_server();

// The shared server's cap on a statement's result (server::ServerLimits::max_result) set to `bytes`
// while the object lives, and back to the server's default afterwards: a store seeded in a test
// crosses a lowered cap at a size that seeds quickly.
class SharedServerResultCap {
  public:
    explicit SharedServerResultCap(std::size_t bytes);
    ~SharedServerResultCap();
    SharedServerResultCap(const SharedServerResultCap&) = delete;
    SharedServerResultCap& operator=(const SharedServerResultCap&) = delete;
};

// The asking after a commit whose reply was lost shortened to `seconds` (and the pause after a failed
// try to a twentieth of a second) while the object lives, for a test of a server away past the asking:
// the program's behaviour, with shorter waits. The timing in force before comes back afterwards.
class BriefAsking {
  public:
    explicit BriefAsking(double seconds) : kept_(database::remote_timing()) {
        database::RemoteTiming brief = kept_;
        brief.commit_ask_for = seconds;
        brief.delay = 0.05;
        database::set_remote_timing(brief);
    }
    ~BriefAsking() { database::set_remote_timing(kept_); }
    BriefAsking(const BriefAsking&) = delete;
    BriefAsking& operator=(const BriefAsking&) = delete;

  private:
    database::RemoteTiming kept_;
};

// Another workstation that saves over and over, `pause` between two saves, on a thread of its own,
// beside a read a test makes: how long each save took, how many were stored while the read ran,
// and the texts of those that failed.
class SavingWorkstation {
  public:
    explicit SavingWorkstation(std::function<void()> save,
                               std::chrono::milliseconds pause = std::chrono::milliseconds(50));
    ~SavingWorkstation();
    SavingWorkstation(const SavingWorkstation&) = delete;
    SavingWorkstation& operator=(const SavingWorkstation&) = delete;

    // The read's span: a save that ends within it was stored while the read ran. A save that
    // began before the read's start and ended within it counts too.
    void read_begins();
    void read_ends();
    // Ends the saving once the save under way is done.
    void stop();

    // The longest a save took (seconds), of those that ran while the read did (one that waited for
    // the read to end too).
    double longest_during_read() const;
    // How long the read ran (seconds; 0 before it ended).
    double read_seconds() const;
    // Whether the saves beside the read went on beside it, not after the whole of it
    // (testkit::went_on_beside with `plain_s`, a bound a plain build keeps on a busy machine).
    bool went_on_beside_read(double plain_s) const;
    int saves_during_read() const;
    int saves() const;
    std::vector<std::string> failures() const;
    // A summary for a failed expectation.
    std::string story() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// Removes what `dir` holds, keeping the folder.
void empty_dir(const fs::path& dir);

// A fresh data folder; config points at it for the life of the object, and stores() hands its files
// to the store functions. In client mode every block
// is a session on the shared server, which serves this folder.
class StoreEnv {
  public:
    explicit StoreEnv(Mode mode);
    ~StoreEnv();
    StoreEnv(const StoreEnv&) = delete;
    StoreEnv& operator=(const StoreEnv&) = delete;

    Mode mode() const { return mode_; }
    const fs::path& dir() const { return dir_; }
    // The files config points at now (a later StoreEnv of the same test points it elsewhere).
    std::string history_path() const { return config::DB_HISTORY_PATH(); }
    std::string main_path() const { return config::DB_PATH(); }
    // This folder's two data files, reached locally or through the shared server as the mode says.
    database::Stores stores() const;

    static void write_file(const fs::path& path, const std::string& text);

  private:
    Mode mode_;
    fs::path dir_;
};

}  // namespace casestore_test
