/*
 * Carries out the storage screen's actions by calling vaultkeeper and the free functions of
 * vaultroom, and turns their exceptions into texts for a notice. Each action passes its result
 * through done, which records it as the last error under error_lock_, so another thread can read
 * it. Starting and stopping set transition_ while they run; at other times the server's state
 * comes from whether its thread is alive. A restore keeps a fixed order: pause the server, probe
 * the store's lock, copy, resume, and then report how the copy ended.
 */
#include "vaultroom/core/storage_control.h"

#include <sqlite3.h>

#include <stdexcept>

#include "config/config.h"
#include "config/console.h"
#include "database/database.h"
#include "phrasebook/phrasebook.h"
#include "vaultkeeper/backups.h"
#include "vaultkeeper/settings.h"
#include "vaultroom/core/vaultroom_core.h"

namespace vaultroom {

namespace {

// Marks a server start or stop for the readers of the state while it runs.
class Transition {
  public:
    Transition(std::atomic<StorageControl::ServerState>& state, StorageControl::ServerState during)
        : state_(state) {
        state_ = during;
    }
    // Runs on every way out of the scope, exceptions included. The value stopped means here that
    // nothing is in transition: server_state then asks the server thread, so a successful start
    // shows as running. The earlier value is not put back, so two of these must not overlap.
    ~Transition() { state_ = StorageControl::ServerState::stopped; }

  private:
    std::atomic<StorageControl::ServerState>& state_;
};

// Whether another connection holds the write lock of the store at `path` now (a writer inside its
// transaction): a copy into it waits until the lock is let go.
bool write_lock_held(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    bool held = false;
    // Without SQLITE_OPEN_CREATE a missing file makes the open fail, so the probe creates no store
    // and answers false.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        // With no busy timeout a held lock is reported at once instead of being waited for.
        sqlite3_busy_timeout(db, 0);
        // BEGIN IMMEDIATE asks for the write lock without waiting for a first write, so its result
        // alone tells whether another connection has it.
        const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        // The low byte is the primary result code: the extended code SQLITE_BUSY_SNAPSHOT, 517,
        // gives 517 & 0xff = 5, which is SQLITE_BUSY.
        held = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
        if (rc == SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    // SQLite can hand out a handle even when the open fails, so it is closed on both paths;
    // closing null does nothing.
    sqlite3_close(db);
    return held;
}

}  // namespace

StorageControl::StorageControl(std::string lang) : lang_(std::move(lang)) {}

StorageControl::ServerState StorageControl::server_state() const {
    // Read once, so that the value tested and the value returned agree even when another thread
    // ends the transition in between.
    const ServerState during = transition_;
    if (during != ServerState::stopped) return during;
    return server_running() ? ServerState::running : ServerState::stopped;
}

std::optional<int> StorageControl::server_port() const { return running_port(); }

std::string StorageControl::last_error() const {
    std::lock_guard lock(error_lock_);
    return last_error_;
}

// Splits a failure in two: the raw exception text goes to the console, and the returned phrase
// carries the reason as failure_reason words it. It does not touch last_error_; the callers hand
// the text to done.
std::string StorageControl::failure(const char* failed_key, const std::exception& e) const {
    console::line("[SETTINGS] ", e.what());
    return phrasebook::get_t(failed_key, lang_, {{"ex", database::failure_reason(e, lang_)}});
}

// Returns the outcome unchanged and keeps its text for last_error. A success clears the text of an
// earlier failure.
StorageControl::Outcome StorageControl::done(Outcome outcome) {
    std::lock_guard lock(error_lock_);
    last_error_ = outcome.ok ? std::string() : outcome.error;
    return outcome;
}

StorageControl::Outcome StorageControl::set_database_mode(const std::string& mode,
                                                          settings::Settled settled) {
    try {
        vaultkeeper::set_database_mode_later(mode, std::move(settled));
    } catch (const std::exception& e) {
        return done({false, failure("vault_mode_save_failed", e)});
    }
    // Success means here that the change was accepted; how the write itself ends is told to
    // settled, not to done.
    return done({});
}

StorageControl::Outcome StorageControl::set_server_fields(const std::string& ip, const std::string& port_text,
                                                          const std::string& token,
                                                          settings::Settled settled) {
    // Tested before anything is handed on, so a refused token leaves the address and port unstored
    // too.
    if (!token_acceptable(token)) return done({false, phrasebook::get_t("server_token_empty", lang_)});
    try {
        // Text that is no port becomes nullopt here and does not keep the other two fields from
        // being passed on.
        vaultkeeper::set_server_settings_later(ip, port_from_text(port_text), token, std::move(settled));
    } catch (const std::exception& e) {
        return done({false, failure("server_settings_save_failed", e)});
    }
    return done({});
}

StorageControl::Outcome StorageControl::set_db_folder(const std::optional<std::filesystem::path>& folder) {
    try {
        vaultkeeper::set_custom_db_path(folder);
    } catch (const std::exception& e) {
        // Two phrases are nested: the text from failure fills the ex parameter of error_generic.
        return done({false, phrasebook::get_t("error_generic", lang_,
                                              {{"ex", failure("vault_db_folder_failed", e)}})});
    }
    return done({});
}

StorageControl::Outcome StorageControl::use_local_backups() {
    try {
        vaultkeeper::set_backup_path(config::BACKUP_DIR(), "local");
    } catch (const std::exception& e) {
        return done({false, error_text(failure("vault_backup_folder_failed", e), lang_)});
    }
    return done({});
}

StorageControl::Outcome StorageControl::use_cloud_backups(const std::string& folder) {
    try {
        // The path is set before manage_backups runs; an exception from either step ends in the
        // same phrase.
        vaultkeeper::set_backup_path(folder, "cloud");
        vaultkeeper::manage_backups();
    } catch (const std::exception& e) {
        return done({false, error_text(failure("vault_backup_folder_failed", e), lang_)});
    }
    return done({});
}

StorageControl::Start StorageControl::start_server(const std::string& ip, int port, const std::string& token,
                                                   std::chrono::milliseconds limit) {
    Start start;
    {
        // The inner block ends the transition before done records the result, so a reader that
        // sees the new error no longer finds the state at starting.
        Transition during(transition_, ServerState::starting);
        try {
            const ServerStart s = vaultroom::start_server(ip, port, token, limit);
            // Reached once vaultroom::start_server has returned, which it does only after storing
            // the choice, even if the bind failed. A taken port thus gives stored true, started
            // false and the server_port_taken text.
            start.stored = true;
            start.started = s.ok;
            if (!s.ok) start.error = server_start_failure_text(s, port, lang_);
        } catch (const ChoiceNotStored& e) {
            // ChoiceNotStored derives from std::runtime_error, so its handler must stand before
            // the general one, or this text would never be chosen.
            start.error = failure("vault_server_start_not_stored", e);
        } catch (const std::exception& e) {
            console::line("[API SERVER ERROR] ", e.what());
            start.error =
                phrasebook::get_t("server_start_error", lang_, {{"ex", database::failure_reason(e, lang_)}});
        }
    }
    done({start.started, start.error});
    return start;
}

StorageControl::Outcome StorageControl::stop_server(std::chrono::milliseconds wait) {
    // Lives until the function returns, so done runs while the state still reads stopping.
    Transition during(transition_, ServerState::stopping);
    try {
        vaultroom::stop_server(wait);
    } catch (const ChoiceNotStored& e) {
        return done({false, failure("vault_server_stop_not_stored", e)});
    } catch (const std::exception& e) {
        return done({false, failure("vault_server_stop_failed", e)});
    }
    return done({});
}

StorageControl::Outcome StorageControl::restore(const std::filesystem::path& root, const std::string& backup,
                                                const std::string& target,
                                                const std::function<void()>& waiting) {
    // The server stops serving first: its sessions are rolled back and none writes during the copy.
    // It serves again once the copy has ended, whatever its outcome: the clients of a serving
    // installation must not lose it until the restart the restore asks for.
    std::optional<int> paused;
    // An empty result means that no server ran, and none is started afterwards. If the server does
    // not end in time, pause_server throws and the method returns before the copy.
    try {
        paused = pause_server();
    } catch (const std::exception& e) {
        return done({false, error_text(failure("vault_server_stop_failed", e), lang_)});
    }
    std::pair<bool, std::string> restored{false, {}};
    std::string told;  // the reason already in the window's words
    // The lock is probed only for the two data files, and only when a callback was given. The
    // answer is a snapshot: it decides whether waiting is called, not whether the copy goes ahead.
    if (waiting && (target == vaultkeeper::HISTORY_STORE_NAME || target == vaultkeeper::MAIN_STORE_NAME) &&
        write_lock_held(root / target))
        waiting();
    try {
        restored = vaultkeeper::restore_backup(root, backup, target, std::chrono::system_clock::now());
    } catch (const std::exception& e) {
        // Keeps two wordings: the raw text for the console and, in told, the reason taken from the
        // exception. A copy that fails without throwing leaves told empty, and its reason is then
        // worded from the message.
        restored = {false, e.what()};
        told = database::failure_reason(e, lang_);
    }
    // A resume that fails, by its result or by an exception, is written to the console and leaves
    // the outcome of the copy as it is.
    if (paused) try {
            if (!resume_server(*paused).ok)
                console::line("[API SERVER ERROR] ",
                              "the server did not serve again on port " + std::to_string(*paused));
        } catch (const std::exception& e) {
            console::line("[API SERVER ERROR] ", e.what());
        }
    if (!restored.first) {
        console::line("[RESTORE] ", restored.second);
        // The copy's reason is SQLite's, the system's or the backup's (a file another program holds,
        // a full disk, a file that holds no database): said in the window's language.
        const std::string reason =
            !told.empty() ? told
                          : database::failure_reason(database::FailureKind::refused, restored.second, lang_);
        return done(
            {false, error_text(phrasebook::get_t("vault_restore_failed", lang_, {{"ex", reason}}), lang_)});
    }
    return done({});
}

}  // namespace vaultroom
