// Second workstations for the tests of read-then-write store actions: the real network server on
// 127.0.0.1 serving a test's data folder, and helper programs started as processes of their own,
// either on that folder (local mode) or as clients of the server.
#pragma once

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process_helpers.h"
#include "server/server.h"
#include "store_env/store_env.h"

namespace casestore_test {

// The network server serving `root` (its two data files) on a free loopback port until destroyed.
class ServedFolder {
  public:
    explicit ServedFolder(const fs::path& root) {
        server::ServerOptions options;
        options.db_root = root;
        options.settings_file = root / "backup_settings.json";
        options.console = [](const std::string&) {};
        app_ = std::make_unique<server::App>(options);
        port_ = app_->bind("127.0.0.1", 0);
        if (port_ <= 0) throw std::runtime_error("the server did not bind");
        thread_ = std::thread([this] { app_->serve(); });
    }
    ~ServedFolder() {
        app_->stop();
        thread_.join();
    }
    ServedFolder(const ServedFolder&) = delete;
    ServedFolder& operator=(const ServedFolder&) = delete;
    int port() const { return port_; }

  private:
    std::unique_ptr<server::App> app_;
    std::thread thread_;
    int port_ = 0;
};

// Where a helper process runs: on the data folder itself, or as a client of the server.
enum class Seat { local, client };

// A folder whose settings make a helper process a client of the server on `port`.
inline fs::path client_seat(const fs::path& dir, int port) {
    fs::create_directories(dir / "bundle");
    formats::json settings = {{"database_mode", "client"}, {"server_ip", "127.0.0.1"}, {"server_port", port}};
    StoreEnv::write_file(dir / "backup_settings.json", formats::json_indented(settings));
    return dir;
}

// Starts `args` with QUORVEL_BASE_DIR at `folder`; its output goes to `log`.
inline std::unique_ptr<Child> start_at(const fs::path& folder, std::vector<std::string> args,
                                       const fs::path& log) {
    return std::make_unique<Child>(
        std::move(args),
        std::vector<std::string>{"QUORVEL_BASE_DIR=" + folder.string(),
                                 "QUORVEL_BUNDLE_DIR=" + (folder / "bundle").string()},
        log.string());
}

}  // namespace casestore_test
