/*
 * Holds the storage screen's rules and drives the network server thread that the server module
 * keeps as the current one. Starting stores the settings and then goes through launch; resuming
 * goes straight to launch, so it stores nothing. Stopping and pausing both ask the thread to end
 * and poll it until a deadline, but stopping stores the local mode first and then forgets the
 * thread, while pausing fails if the thread is still alive. These calls replace the shared current
 * thread in several steps, so they must run one at a time.
 */
#include "vaultroom/core/vaultroom_core.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "config/config.h"
#include "formats/typed_number.h"
#include "phrasebook/phrasebook.h"
#include "server_thread/server_thread.h"
#include "vaultkeeper/backups.h"
#include "vaultkeeper/settings.h"

namespace vaultroom {

NetworkRows rows_for_mode(std::string_view mode) {
    // The values follow the order ip, port, token, test, server: a client shows all but the server
    // row, a server hides the address and the connection test.
    if (mode == MODE_CLIENT) return {true, true, true, true, false};
    if (mode == MODE_SERVER) return {false, true, true, false, true};
    return {};
}

std::optional<int> port_from_text(std::string_view text) { return formats::read_port(text); }

std::vector<std::string> missing_data_files(const fs::path& folder) {
    std::vector<std::string> missing;
    for (const char* name : {vaultkeeper::HISTORY_STORE_NAME, vaultkeeper::MAIN_STORE_NAME}) {
        // With an error code, exists does not throw; a file that cannot be examined, say for lack
        // of access to the folder, gives false and is listed as missing.
        std::error_code ec;
        if (!fs::exists(folder / name, ec)) missing.emplace_back(name);
    }
    return missing;
}

std::string db_change_message(const std::vector<std::string>& missing, std::string_view lang) {
    const std::string& restart = phrasebook::get_t("restart_warning", lang);
    if (missing.empty()) return restart;
    std::string files;
    // The separator goes in only when files already has text, so a and b give "a, b" and a single
    // name stands alone.
    for (const std::string& name : missing) files += (files.empty() ? "" : ", ") + name;
    return phrasebook::get_t("db_missing_dynamic", lang, {{"files", files}}) + "\n\n" + restart;
}

std::string server_status_text(bool running, std::string_view host, int port, std::string_view lang) {
    if (!running) return phrasebook::get_t("server_status_stopped", lang);
    return phrasebook::get_t("server_status_running", lang,
                             {{"host", std::string(host)}, {"port", static_cast<long long>(port)}});
}

std::string connection_result_text(bool ok, std::string_view message, std::string_view lang) {
    if (ok) return phrasebook::get_t("connection_success", lang);
    return phrasebook::get_t("connection_failed", lang) + " (" + std::string(message) + ")";
}

std::string error_text(std::string_view message, std::string_view lang) {
    return phrasebook::get_t("error_prefix", lang) + " " + std::string(message);
}

bool uses_builtin_token(std::string_view token) { return token == config::DEFAULT_API_TOKEN; }

bool server_running() {
    // The local shared pointer keeps the thread object alive between the two tests, even if
    // another thread clears the current one meanwhile.
    auto thread = server::current_server_thread();
    return thread && thread->is_alive();
}

std::optional<int> running_port() {
    // One copy serves both the test and the port, so both speak of the same thread.
    auto thread = server::current_server_thread();
    if (!thread || !thread->is_alive()) return std::nullopt;
    return thread->port();
}

bool token_acceptable(std::string_view token) { return !token.empty() || !server_running(); }

namespace {

ServerStart launch(int port, std::chrono::milliseconds limit) {
    auto thread = std::make_shared<server::ServerThread>("0.0.0.0", port);
    thread->start();
    // Registered before the bind is known, so the thread can already count as running while the
    // wait below goes on.
    server::set_current_server_thread(thread);
    // There are three answers: 0 for a bound port, an errno for a failed bind, and nullopt when
    // limit passes first.
    const std::optional<int> bound = thread->wait_bound(limit);
    if (bound && *bound == 0) return {true, 0};
    // A start told as failed leaves nothing running: the screen shows the server stopped at once.
    thread->stop();
    // Ending the thread has its own two seconds on top of limit: with a limit of 5 seconds, a
    // start that gets no answer can take about 7.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (thread->is_alive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Clears the registration only while it is still this thread's, so another thread registered
    // since is left alone.
    if (server::current_server_thread() == thread) server::set_current_server_thread(nullptr);
    // A wait without an answer becomes 0, which makes server_start_failure_text choose the
    // server_no_answer text.
    return {false, bound.value_or(0)};
}

}  // namespace

ServerStart start_server(std::string_view ip, int port, std::string_view token,
                         std::chrono::milliseconds limit) {
    if (token.empty())
        throw std::invalid_argument(
            phrasebook::get_t("server_token_empty", vaultkeeper::get_cached_language()));
    try {
        vaultkeeper::set_serving(ip, port, token);
    } catch (const std::exception& e) {
        // Gives callers one type by which to recognise a choice that was not stored, with the
        // writer's own error nested in it.
        std::throw_with_nested(ChoiceNotStored(e.what()));
    }
    return launch(port, limit);
}

std::string server_start_failure_text(const ServerStart& start, int port, std::string_view lang) {
    const phrasebook::Args params{{"port", static_cast<long long>(port)}};
    if (start.bind_errno == EADDRINUSE) return phrasebook::get_t("server_port_taken", lang, params);
    if (start.bind_errno == EACCES || start.bind_errno == EPERM)
        return phrasebook::get_t("server_port_denied", lang, params);
    // Other errno values are told in the system's words; EADDRNOTAVAIL, for example, ends up here.
    const std::string reason =
        start.bind_errno != 0 ? std::strerror(start.bind_errno) : phrasebook::get_t("server_no_answer", lang);
    return phrasebook::get_t("server_start_error", lang, {{"ex", reason}});
}

void stop_server(std::chrono::milliseconds wait) {
    // The choice is stored first: a server stopped while the stored mode still says "server" would
    // serve again at the next start, unasked.
    try {
        vaultkeeper::set_database_mode(MODE_LOCAL);
    } catch (const std::exception& e) {
        std::throw_with_nested(ChoiceNotStored(e.what()));
    }
    if (auto thread = server::current_server_thread()) {
        thread->stop();
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (thread->is_alive() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The wait is bounded: a thread still alive at the deadline is forgotten as well, and
        // server_running then answers false.
        server::set_current_server_thread(nullptr);
    }
}

std::optional<int> pause_server(std::chrono::milliseconds limit) {
    auto thread = server::current_server_thread();
    if (!thread || !thread->is_alive()) return std::nullopt;
    // Read before the stop, while the thread has just been seen alive; the restore hands it to
    // resume_server afterwards.
    const int port = thread->port();
    thread->stop();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (thread->is_alive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Unlike in stop_server, running out of time is an error here, because the copy must not begin
    // while sessions could still write. A thread that has ended stays registered until launch
    // replaces it.
    if (thread->is_alive()) throw std::runtime_error("the network server did not stop");
    return port;
}

ServerStart resume_server(int port, std::chrono::milliseconds limit) { return launch(port, limit); }

}  // namespace vaultroom
