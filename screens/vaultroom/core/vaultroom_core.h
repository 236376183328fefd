// vaultroom_core: the rules of the storage and network settings screen without any widget: which
// network fields each database mode shows, the port typed into a field, the data files a chosen
// database folder lacks, the texts of the screen's status lines and dialogs, and the control of this
// installation's network server (start, stop, and the pause around a restore of a data file).
//
// Errors: the settings writes throw what vaultkeeper throws (std::runtime_error with the file's
// error); start_server throws when the server cannot be set up or started. Everything else here
// does not throw.
// Threads: the server control (start, stop, pause, resume) waits for the server's thread and writes
// the settings file: it runs on a worker, one call at a time (the screen locks its controls
// meanwhile); server_running and running_port may be read anywhere. The other functions are pure.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vaultroom {

namespace fs = std::filesystem;

// The database modes, in the order of the screen's radio group.
inline constexpr const char* MODE_LOCAL = "local";
inline constexpr const char* MODE_CLIENT = "client";
inline constexpr const char* MODE_SERVER = "server";

// The rows of the network card that depend on the database mode. A mode other than the three
// hides all of them.
struct NetworkRows {
    bool ip = false;
    bool port = false;
    bool token = false;
    bool test = false;
    bool server = false;
    bool operator==(const NetworkRows&) const = default;
};
NetworkRows rows_for_mode(std::string_view mode);

// The port typed into a field, by formats::read_port (digits, 1 to 65535); nullopt for any other
// text, which is never stored nor used.
std::optional<int> port_from_text(std::string_view text);

// The data files, in the fixed order "Invoices_history.db", "Virure_zaz.db", that do not exist
// in `folder`.
std::vector<std::string> missing_data_files(const fs::path& folder);

// The message of the restart dialog after a database folder was chosen: with missing files the
// "db_missing_dynamic" text (names joined by ", "), two line breaks and "restart_warning"; else
// "restart_warning" alone.
std::string db_change_message(const std::vector<std::string>& missing, std::string_view lang);

// The status line of the server row: running at http://<host>:<port>, or stopped.
std::string server_status_text(bool running, std::string_view host, int port, std::string_view lang);

// The connection test's status line after the test: success, or the failure with its reason in
// parentheses.
std::string connection_result_text(bool ok, std::string_view message, std::string_view lang);

// The text a failure notice shows: "error_prefix", a blank and the message.
std::string error_text(std::string_view message, std::string_view lang);

// Whether the stored access token is the built-in one every installation shares.
bool uses_builtin_token(std::string_view token);

// ---- This installation's network server ----

// Whether a server thread of this process is alive.
bool server_running();
// The port of the running server thread, or nullopt when none runs.
std::optional<int> running_port();

// How a start ended: serving, or the errno of the bind that failed (EADDRINUSE: the port is taken,
// EACCES: no permission for it), or no answer within the wait (bind_errno stays 0).
struct ServerStart {
    bool ok = false;
    int bind_errno = 0;
};

// A server start or stop whose choice could not be stored: nothing was started or stopped. The
// settings file's error is nested in it (std::nested_exception).
struct ChoiceNotStored : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Stores the server settings and the mode "server" in one change (ChoiceNotStored with the file's
// error when it cannot be stored; nothing started then), starts a server thread on all interfaces and
// `port` and waits (up to `limit`) until it has bound the port or failed to. Refuses an empty token
// (std::invalid_argument, nothing stored or started): the server refuses every session then. Throws
// what the settings write or the server set-up throws.
ServerStart start_server(std::string_view ip, int port, std::string_view token,
                         std::chrono::milliseconds limit = std::chrono::seconds(5));

// The notice of a start that failed, with its reason, in `lang`.
std::string server_start_failure_text(const ServerStart& start, int port, std::string_view lang);

// Stores the mode "local", then asks the running server to end (its open sessions are rolled back
// when its loop ends) and forgets it. A mode that cannot be stored is thrown (ChoiceNotStored)
// before anything is stopped: the server goes on serving. `wait` is how long to wait for the thread before it
// is forgotten.
void stop_server(std::chrono::milliseconds wait = std::chrono::milliseconds(500));

// Whether `token` may be stored now: an empty token is refused while the server runs.
bool token_acceptable(std::string_view token);

// ---- Restore ----

// Before a restore: a running server stops serving; the call waits (up to `limit`) until its
// thread has ended, so its open sessions are rolled back and closed. Returns the port it served
// on, or nullopt when no server ran. The stored mode is not changed. Throws std::runtime_error
// when the server has not ended within `limit` (it is then still asked to end).
std::optional<int> pause_server(std::chrono::milliseconds limit = std::chrono::seconds(10));
// After a restore: serves again on `port` (nothing stored) and waits for the bind as
// start_server does. Throws as start_server.
ServerStart resume_server(int port, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace vaultroom
