// server: the network database server. Client installations run their SQL on this installation's two
// data files over HTTP, each block of theirs one session (one transaction on one data file).
//
// Routes: GET /api/ping; POST /api/session/begin?db_name=…, /api/session/execute?session_id=… (JSON
// body {"sql": …, "params": […]}), /api/session/commit?session_id=…, /api/session/rollback?session_id=….
// The four session routes require the header X-Token equal to the installation's access token.
// Requests are served one at a time; sessions idle for more than SESSION_TIMEOUT seconds are rolled
// back at the next session request.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace server {

inline constexpr double SESSION_TIMEOUT = 60.0;
inline constexpr const char* API_TITLE = "Quorvel API Server";

struct ServerOptions {
    std::filesystem::path db_root;        // folder of the two data files
    std::filesystem::path settings_file;  // the settings file whose "api_token" is the access token
    std::function<double()> clock;        // seconds since the epoch; the wall clock when empty
    std::function<void(const std::string&)> console;  // console lines; standard output when empty
    // Seconds an idle kept-alive client connection stays open. A stop does not wait for them.
    int keep_alive_timeout = 5;
};

// Options from config and vaultkeeper: DB_ROOT and the settings file.
ServerOptions default_options();

// The access token in force, read from the settings file now: the built-in default when the file or
// its "api_token" is missing; nullopt (every session request refused) when the file exists but cannot
// be read or parsed, is not a JSON object, or holds a non-text "api_token".
std::optional<std::string> get_api_token(const std::filesystem::path& settings_file);

// The application object: routes, token check and the table of open sessions. A session table lives
// as long as its App; serving may be started again after a stop.
class App {
  public:
    explicit App(ServerOptions options);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Binds host:port (port 0: any free port) and returns the bound port, or -1 when it cannot.
    int bind(const std::string& host, int port);
    // Serves the bound socket until stop(); returns false when serving failed. When it returns, every
    // open session has been rolled back and closed.
    bool serve();
    // bind + serve.
    bool run(const std::string& host, int port);
    // Asks a bound or running server to end; returns at once. Callable from any thread. Does nothing
    // before bind().
    void stop();
    bool is_running() const;

    // The number of open sessions.
    std::size_t session_count() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process's application object, made with default_options() at the first call; never destroyed.
App& app();

}  // namespace server
