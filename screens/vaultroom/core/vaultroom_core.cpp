#include "vaultroom/core/vaultroom_core.h"

#include <climits>
#include <stdexcept>
#include <thread>

#include "config/config.h"
#include "phrasebook/phrasebook.h"
#include "server_thread/server_thread.h"
#include "vaultkeeper/backups.h"
#include "vaultkeeper/settings.h"

namespace vaultroom {

NetworkRows rows_for_mode(std::string_view mode) {
    if (mode == MODE_CLIENT) return {true, true, true, true, false};
    if (mode == MODE_SERVER) return {false, true, true, false, true};
    return {};
}

int port_from_text(std::string_view text) {
    if (text.empty()) return 8000;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 8000;
        value = value * 10 + (c - '0');
        if (value > INT_MAX) value = INT_MAX;
    }
    return static_cast<int>(value);
}

std::vector<std::string> missing_data_files(const fs::path& folder) {
    std::vector<std::string> missing;
    for (const char* name : {vaultkeeper::HISTORY_STORE_NAME, vaultkeeper::MAIN_STORE_NAME}) {
        std::error_code ec;
        if (!fs::exists(folder / name, ec)) missing.emplace_back(name);
    }
    return missing;
}

std::string db_change_message(const std::vector<std::string>& missing, std::string_view lang) {
    const std::string& restart = phrasebook::get_t("restart_warning", lang);
    if (missing.empty()) return restart;
    std::string files;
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

bool server_running() { return server::global_server_thread && server::global_server_thread->is_alive(); }

std::optional<int> running_port() {
    if (!server_running()) return std::nullopt;
    return server::global_server_thread->port();
}

bool token_acceptable(std::string_view token) { return !token.empty() || !server_running(); }

namespace {

void launch(int port) {
    server::global_server_thread = std::make_shared<server::ServerThread>("0.0.0.0", port);
    server::global_server_thread->start();
}

}  // namespace

void start_server(std::string_view ip, int port, std::string_view token) {
    if (token.empty())
        throw std::invalid_argument(
            phrasebook::get_t("server_token_empty", vaultkeeper::get_cached_language()));
    vaultkeeper::set_server_settings(ip, port, token);
    vaultkeeper::set_database_mode(MODE_SERVER);
    launch(port);
}

void stop_server(std::chrono::milliseconds wait) {
    if (server::global_server_thread) {
        server::global_server_thread->stop();
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (server::global_server_thread->is_alive() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        server::global_server_thread.reset();
    }
    vaultkeeper::set_database_mode(MODE_LOCAL);
}

std::optional<int> pause_server(std::chrono::milliseconds limit) {
    if (!server_running()) return std::nullopt;
    auto thread = server::global_server_thread;
    const int port = thread->port();
    thread->stop();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (thread->is_alive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (thread->is_alive()) throw std::runtime_error("the network server did not stop");
    return port;
}

void resume_server(int port) { launch(port); }

}  // namespace vaultroom
