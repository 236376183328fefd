// The background thread that runs this installation's network database server, and its start at
// program start-up in server mode.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace server {
class App;
}

namespace server {

// Serves the server's application object on host:port in a thread of its own.
class ServerThread {
  public:
    // Uses the process's server application (set up at the first construction). Throws when the
    // server cannot be set up.
    ServerThread(std::string host, int port);
    // Serves `app` instead (tests).
    ServerThread(std::string host, int port, server::App& app);
    // Stops the server and waits a short while for the thread; a thread still busy then is left to
    // end by itself, as a background thread that does not hold the process open.
    ~ServerThread();
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    void start();
    // Sets the exit request and returns at once. Sessions still open are rolled back when the
    // server's loop ends.
    void stop();
    // True from start() until the server's run has returned.
    bool is_alive() const { return state_->alive; }
    // Waits up to `limit` until the thread has bound its port or failed to: 0 when it serves, the
    // errno of the failed bind (server::App::bind_errno) when it cannot, nullopt when it has not
    // tried within `limit`. Blocks: for a worker, never the UI thread.
    std::optional<int> wait_bound(std::chrono::milliseconds limit) const;

    const std::string& host() const { return host_; }
    int port() const { return port_; }

  private:
    // Shared with the thread, which may outlive this object when it is left to end by itself.
    struct State {
        std::atomic<bool> alive{false};
        std::atomic<bool> stop_requested{false};
        std::mutex bind_lock;
        std::condition_variable bind_done;
        std::optional<int> bind_result;  // under bind_lock: 0 bound, else the bind's errno
        void set_bound(int result);
    };
    static void run(std::string host, int port, server::App& app, std::shared_ptr<State> state);

    std::string host_;
    int port_;
    server::App& app_;
    std::thread thread_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The server thread most recently made by this process, or empty. Read and replace it through
// current_server_thread / set_current_server_thread where a worker may start or stop the server.
extern std::shared_ptr<ServerThread> global_server_thread;
std::shared_ptr<ServerThread> current_server_thread();
void set_current_server_thread(std::shared_ptr<ServerThread> thread);

// This computer's IPv4 address on the local network, or "127.0.0.1". Sends nothing; never fails.
std::string get_local_ip();

// At start-up: in server mode, starts the server on the stored port unless one is running, and returns
// at once. Its line ("Automatic server started" once the port is bound, or the failure with its
// reason) is printed from a thread of its own when the bind has ended; never throws.
void start_server_auto();

}  // namespace server
