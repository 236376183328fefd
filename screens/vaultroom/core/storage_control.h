// storage_control: what the storage screen's clicks and typing do, without a widget: the backup
// location, the database folder and mode and the network fields are stored, this installation's
// network server is started and stopped, and a backup is restored with the server paused around
// the copy. The view draws the state and forwards its events here; every failure comes back as the
// text of the notice to show.
//
//   auto control = std::make_shared<vaultroom::StorageControl>("en");
//   ui::run_async(view, [control, ip, port, token] { return control->start_server(ip, port, token); },
//                 [](auto r) { if (!r.value->error.empty()) show(r.value->error); });
//
// Threads: the functions marked "worker" wait for the disk or the server's thread; the view runs them
// on a worker, one at a time (it locks its controls meanwhile), and keeps the object alive for
// them through a shared_ptr. The others return at once and may be called on the UI thread: their
// file write is left to the settings writer (config/settings_files.h), and readers of the settings
// see the change at once. server_state, server_port and last_error may be read on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "config/settings_files.h"

namespace vaultroom {

class StorageControl {
  public:
    // `lang`: the language of the error texts.
    explicit StorageControl(std::string lang);

    // The server of this installation as the screen shows it.
    enum class ServerState { stopped, starting, running, stopping };
    ServerState server_state() const;
    // The port the server serves on, while it runs.
    std::optional<int> server_port() const;
    // The text of the last failure of this object's actions, "" when the last one succeeded.
    std::string last_error() const;

    // How an action ended: ok, or the notice's text.
    struct Outcome {
        bool ok = true;
        std::string error;
    };

    // ---- Settings that return at once ----

    // Stores the database mode as chosen (used after a restart). A file that cannot be changed fails
    // at once (the "vault_mode_save_failed" text); else the write is left to the settings writer and
    // how it ended is told to `settled` (empty when stored, else why not).
    Outcome set_database_mode(const std::string& mode, settings::Settled settled = {});
    // Stores the client fields as typed, each one that reads (the port by port_from_text): a port that
    // does not read leaves the stored port as it is, the address and token are stored all the same.
    // An empty token is refused while the server runs (the "server_token_empty" text; nothing
    // stored): every session would be refused. Failures and `settled` as for set_database_mode (the
    // "server_settings_save_failed" text).
    Outcome set_server_fields(const std::string& ip, const std::string& port_text, const std::string& token,
                              settings::Settled settled = {});

    // ---- Worker ----

    // Stores the database folder for the next start, or removes it (nullopt): the "error_generic" text
    // on failure.
    Outcome set_db_folder(const std::optional<std::filesystem::path>& folder);

    // Backups go to the program's own backup folder again.
    Outcome use_local_backups();
    // Backups go to `folder` on a cloud drive; both data files are copied there at once.
    Outcome use_cloud_backups(const std::string& folder);

    // Stores the fields and the mode "server", then serves on all interfaces and `port`, waiting up to
    // `limit` for the bind. `started`: the server serves. A port that cannot be used or a refused
    // start leaves the state stopped with the reason in `error` ("server_port_taken", ...); settings
    // that cannot be stored start nothing ("vault_server_start_not_stored").
    struct Start {
        bool started = false;
        bool stored = false;  // the mode "server" was stored (the radio shows it)
        std::string error;
    };
    Start start_server(const std::string& ip, int port, const std::string& token,
                       std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Stores the mode "local" and ends the server (its sessions are rolled back). A mode that cannot
    // be stored stops nothing ("vault_server_stop_not_stored").
    Outcome stop_server(std::chrono::milliseconds wait = std::chrono::milliseconds(500));

    // Restores the backup file `backup` as `target` (a data file's name) in `root`: a running server
    // stops serving for the copy and serves again once it has ended, copied or not. The error is the
    // notice's. When another connection holds the store's write lock as the copy begins, the copy
    // waits for it, and `waiting` is called first (on the calling thread).
    Outcome restore(const std::filesystem::path& root, const std::string& backup, const std::string& target,
                    const std::function<void()>& waiting = {});

  private:
    Outcome done(Outcome outcome);
    // The sentence `failed_key` in the screen's language, `e`'s own words filling its "{ex}".
    std::string failure(const char* failed_key, const std::exception& e) const;

    std::string lang_;
    std::atomic<ServerState> transition_{ServerState::stopped};  // starting or stopping while it runs
    mutable std::mutex error_lock_;
    std::string last_error_;
};

}  // namespace vaultroom
