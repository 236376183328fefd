// The server thread and the automatic start in server mode.
#include "server_thread/server_thread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include "config/config.h"
#include "config/console.h"
#include "server/server.h"
#include "vaultkeeper/settings.h"

namespace server {

// Runs a server application on a background thread and lets others learn how its bind ended.
// start() launches run(), which binds, publishes the outcome through set_bound() and then stays in
// serve() until it is stopped; wait_bound() blocks on that outcome. Both sides share one State
// through a shared_ptr, so a thread left to itself can still write to it. start_server_auto()
// joins these pieces in server mode and keeps the thread in a global pointer guarded by a mutex.
std::shared_ptr<ServerThread> global_server_thread;

namespace {
std::mutex g_global_lock;
}  // namespace

// Hands out a copy of the pointer, so the caller's thread object stays alive even if another
// thread replaces the global one meanwhile.
std::shared_ptr<ServerThread> current_server_thread() {
    std::lock_guard lock(g_global_lock);
    return global_server_thread;
}

void set_current_server_thread(std::shared_ptr<ServerThread> thread) {
    std::lock_guard lock(g_global_lock);
    global_server_thread = std::move(thread);
}

void ServerThread::State::set_bound(int result) {
    {
        std::lock_guard lock(bind_lock);
        // The first result wins: when serve() throws after a good bind, the EIO from run()'s catch
        // leaves the 0 in place.
        if (!bind_result) bind_result = result;
    }
    bind_done.notify_all();
}

std::optional<int> ServerThread::wait_bound(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->bind_lock);
    // The predicate covers a result set before the wait began as well as spurious wake-ups; on a
    // timeout the optional is still empty and is returned so.
    state_->bind_done.wait_for(lock, limit, [&] { return state_->bind_result.has_value(); });
    return state_->bind_result;
}

ServerThread::ServerThread(std::string host, int port) : ServerThread(std::move(host), port, server::app()) {}

ServerThread::ServerThread(std::string host, int port, server::App& app)
    : host_(std::move(host)), port_(port), app_(app) {}

ServerThread::~ServerThread() {
    // Not joinable means never started; a thread that has already ended is still joinable and goes
    // on to the join below.
    if (!thread_.joinable()) return;
    stop();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (state_->alive && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Destroying a joinable std::thread would terminate the process, so it is either detached or
    // joined. A detached run() still uses the application by reference, which must therefore
    // outlive it.
    if (state_->alive)
        thread_.detach();
    else
        thread_.join();
}

void ServerThread::start() {
    if (thread_.joinable()) throw std::logic_error("a server thread is started once");
    // Set before the thread exists, so that a stop() right after start() is not dropped by its
    // check of alive.
    state_->alive = true;
    try {
        thread_ = std::thread(&ServerThread::run, host_, port_, std::ref(app_), state_);
    } catch (...) {
        state_->alive = false;
        throw;
    }
}

void ServerThread::run(std::string host, int port, server::App& app, std::shared_ptr<State> state) {
    try {
        // A stop asked for before the socket was bound is applied once it is.
        if (app.bind(host, port) >= 0) {
            state->set_bound(0);
            if (state->stop_requested) app.stop();
            app.serve();
        } else {
            // A bind_errno of 0 would read as success to the waiters, so EADDRNOTAVAIL takes its
            // place.
            state->set_bound(app.bind_errno() != 0 ? app.bind_errno() : EADDRNOTAVAIL);
        }
    } catch (const std::exception& e) {
        console::line("[SERVER THREAD ERROR] ", e.what());
        state->set_bound(EIO);
    }
    state->alive = false;
}

void ServerThread::stop() {
    // A thread that has ended (or never started) must not stop a newer server of the same application.
    if (!state_->alive) return;
    state_->stop_requested = true;
    app_.stop();
}

std::string get_local_ip() {
    std::string result = "127.0.0.1";
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return result;
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Connecting a datagram socket sends nothing; it only picks the outgoing interface.
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(80);
    inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
    // With no route the connect fails and the loopback address set at the top is returned.
    if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        char text[INET_ADDRSTRLEN] = {0};
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
            inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) && local.sin_addr.s_addr != 0)
            result = text;
    }
    close(fd);
    return result;
}

void start_server_auto() {
    if (config::DATABASE_MODE() != "server") return;
    if (auto running = current_server_thread(); running && running->is_alive()) return;
    try {
        int port = vaultkeeper::get_server_settings().port;
        auto thread = std::make_shared<ServerThread>("0.0.0.0", port);
        thread->start();
        // Reached only if start() did not throw, so a thread that could not be launched never
        // replaces the global one.
        set_current_server_thread(thread);
        // The port is bound inside the server's thread: only then is it known to serve. The start-up
        // does not wait for that; a thread of its own tells the outcome.
        std::thread([thread, port] {
            const std::optional<int> bound = thread->wait_bound(std::chrono::seconds(30));
            if (bound && *bound == 0)
                console::line("[API SERVER] Automatic server started on http://",
                              get_local_ip() + ":" + std::to_string(port));
            else
                console::line("[API SERVER ERROR] Failed to start automatically: ",
                              bound ? "port " + std::to_string(port) + ": " + std::strerror(*bound)
                                    : std::string("the server did not bind its port"));
        }).detach();
    } catch (const std::exception& e) {
        console::line("[API SERVER ERROR] Failed to start automatically: ", e.what());
    }
}

}  // namespace server
