/*
 * Prepares data folders and settings for store tests, and measures how repeated saves fare while a
 * read runs. StoreEnv points the configuration at a folder, either its own or that of a server
 * shared by the whole process, and stores() opens the databases to match. It changes environment
 * variables and the global configuration, and client-mode environments share one folder, so two
 * environments must not be in use at once. SavingWorkstation repeats a save on its own thread and
 * records the times, which the test relates to its read by calling read_begins() and read_ends().
 */
#include "store_env/store_env.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "server/server.h"
#include "testkit/competitor.h"

namespace casestore_test {
namespace {

// One network server per test process on 127.0.0.1 (a free port), serving one data folder that each
// client-mode environment empties before use. It serves until the process ends.
struct SharedServer {
    fs::path root;
    int port = -1;
    server::App* app = nullptr;

    static SharedServer& get() {
        // The instance is never deleted, because the detached thread goes on using the server
        // until the process ends. If the constructor throws, the next call tries again.
        static SharedServer* instance = new SharedServer();
        return *instance;
    }

  private:
    SharedServer() : root(make_temp_dir()) {
        server::ServerOptions options;
        options.db_root = root;
        options.settings_file = root / "backup_settings.json";
        options.console = [](const std::string&) {};
        app = new server::App(options);
        // Port 0 asks for any free port. Binding happens before the thread starts, so the port is
        // known as soon as get() returns.
        port = app->bind("127.0.0.1", 0);
        if (port <= 0) throw std::runtime_error("server did not bind");
        std::thread([a = app] { a->serve(); }).detach();
        // atexit takes a plain function, so the lambda cannot capture the path and reads it from a
        // static. That static is constructed before the handler is registered and is therefore
        // destroyed after the handler has run.
        static fs::path to_remove = root;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(to_remove, ec);
        });
    }
};

}  // namespace

int shared_server_port() { return SharedServer::get().port; }

server::App& shared_server() { return *SharedServer::get().app; }

// The cap acts on the shared server and so on every client of it in this process.
SharedServerResultCap::SharedServerResultCap(std::size_t bytes) {
    SharedServer::get().app->set_max_result(bytes);
}

SharedServerResultCap::~SharedServerResultCap() {
    // Puts back the default limit, not the value from before, so caps do not nest: the end of an
    // inner one also lifts the outer one.
    SharedServer::get().app->set_max_result(server::ServerLimits{}.max_result);
}

fs::path make_temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "casestore-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

// Keeps the folder itself, which the shared server goes on using as its root. A missing folder
// counts as empty.
void empty_dir(const fs::path& dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
}

// The order matters: the shared folder is emptied before anything is written to it, and the
// variables and the settings file are in place before config::reload(). In local mode the settings
// are an empty object.
StoreEnv::StoreEnv(Mode mode) : mode_(mode) {
    formats::json settings = formats::json::object();
    if (mode == Mode::client) {
        auto& srv = SharedServer::get();
        dir_ = srv.root;
        empty_dir(dir_);
        settings["database_mode"] = "client";
        settings["server_ip"] = "127.0.0.1";
        settings["server_port"] = srv.port;
    } else {
        dir_ = make_temp_dir();
    }
    fs::create_directories(dir_ / "bundle");
    setenv("QUORVEL_BASE_DIR", dir_.c_str(), 1);
    setenv("QUORVEL_BUNDLE_DIR", (dir_ / "bundle").c_str(), 1);
    write_file(dir_ / "backup_settings.json", formats::json_indented(settings));
    config::reload();
}

database::Stores StoreEnv::stores() const {
    if (mode_ == Mode::client)
        return database::Stores::client_of(
            (dir_ / "Virure_zaz.db").string(), (dir_ / "Invoices_history.db").string(),
            "http://127.0.0.1:" + std::to_string(shared_server_port()), config::DEFAULT_API_TOKEN);
    return database::Stores::local((dir_ / "Virure_zaz.db").string(),
                                   (dir_ / "Invoices_history.db").string());
}

StoreEnv::~StoreEnv() {
    std::error_code ec;
    // The shared folder must stay for the next client-mode environment; a local one belongs to
    // this object alone and goes away entirely.
    if (mode_ == Mode::client)
        empty_dir(dir_);
    else
        fs::remove_all(dir_, ec);
}

void StoreEnv::write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Shared by the object and its thread. The mutex guards the read marks, the finished saves and the
// failures; save and pause are set before the thread starts and need no lock.
struct SavingWorkstation::State {
    using clock = std::chrono::steady_clock;
    std::function<void()> save;
    std::chrono::milliseconds pause;
    std::atomic<bool> stopping{false};
    mutable std::mutex m;
    std::optional<clock::time_point> read_start, read_end;
    struct Done {
        clock::time_point started, ended;
    };
    std::vector<Done> done;
    std::vector<std::string> failures;

    // Counts a save by its end alone. With a read from second 10 to 20, a save from 9 to 11 is in,
    // one from 19 to 21 is not. Until the end mark is set, the read counts as still running.
    bool in_read(const Done& d) const {
        return read_start && d.ended >= *read_start && (!read_end || d.ended <= *read_end);
    }
    // A save that waited for the read, or part of it: it ran while the read did.
    bool beside_read(const Done& d) const {
        // For the same read from 10 to 20, a save from 19 to 21 is in, and so is one from 9 to 21
        // that spans it all.
        return read_start && d.ended >= *read_start && (!read_end || d.started <= *read_end);
    }
};

SavingWorkstation::SavingWorkstation(std::function<void()> save, std::chrono::milliseconds pause)
    : state_(std::make_shared<State>()) {
    state_->save = std::move(save);
    state_->pause = pause;
    thread_ = std::thread([s = state_] {
        while (!s->stopping) {
            const auto started = State::clock::now();
            std::string failure;
            // A failed save is noted and the loop carries on. An exception not derived from
            // std::exception would escape the thread and end the process.
            try {
                s->save();
            } catch (const std::exception& e) {
                failure = e.what();
            }
            const auto ended = State::clock::now();
            {
                // Taken only after the save has ended, so a slow save does not hold up
                // read_begins() or the figures.
                std::lock_guard g(s->m);
                if (failure.empty())
                    s->done.push_back({started, ended});
                else
                    s->failures.push_back(failure);
            }
            std::this_thread::sleep_for(s->pause);
        }
    });
}

SavingWorkstation::~SavingWorkstation() { stop(); }

// Returns after the save in progress and the pause behind it are over. A second call does nothing
// more, which lets the destructor follow an explicit stop().
void SavingWorkstation::stop() {
    state_->stopping = true;
    if (thread_.joinable()) thread_.join();
}

void SavingWorkstation::read_begins() {
    std::lock_guard g(state_->m);
    state_->read_start = State::clock::now();
}

void SavingWorkstation::read_ends() {
    std::lock_guard g(state_->m);
    state_->read_end = State::clock::now();
}

// Takes the full length of a save, including any part outside the read; 0 when none overlapped. A
// save still running is not recorded yet, so call stop() first to have it included.
double SavingWorkstation::longest_during_read() const {
    std::lock_guard g(state_->m);
    double longest = 0;
    for (const auto& d : state_->done)
        if (state_->beside_read(d))
            longest = std::max(longest, std::chrono::duration<double>(d.ended - d.started).count());
    return longest;
}

double SavingWorkstation::read_seconds() const {
    std::lock_guard g(state_->m);
    // Gives 0 until both marks are set.
    if (!state_->read_start || !state_->read_end) return 0;
    return std::chrono::duration<double>(*state_->read_end - *state_->read_start).count();
}

bool SavingWorkstation::went_on_beside_read(double plain_s) const {
    // Each of the two calls takes the mutex for itself, so it must not be held here.
    return testkit::went_on_beside(longest_during_read(), read_seconds(), plain_s);
}

// Can be 0 while longest_during_read() is not: a save that spans the whole read overlaps it but
// does not end within it.
int SavingWorkstation::saves_during_read() const {
    std::lock_guard g(state_->m);
    return static_cast<int>(std::count_if(state_->done.begin(), state_->done.end(),
                                          [&](const auto& d) { return state_->in_read(d); }));
}

int SavingWorkstation::saves() const {
    std::lock_guard g(state_->m);
    return static_cast<int>(state_->done.size());
}

std::vector<std::string> SavingWorkstation::failures() const {
    std::lock_guard g(state_->m);
    return state_->failures;
}

std::string SavingWorkstation::story() const {
    std::string read;
    {
        // The block frees the mutex before the calls below, which lock it again; holding it would
        // deadlock, as std::mutex is not recursive. Without both marks the read time stays blank.
        std::lock_guard g(state_->m);
        if (state_->read_start && state_->read_end)
            read = std::to_string(
                std::chrono::duration<double>(*state_->read_end - *state_->read_start).count());
    }
    std::string out = "the read took " + read + " s; saves " + std::to_string(saves()) +
                      ", during the read " + std::to_string(saves_during_read()) + ", the longest of them " +
                      std::to_string(longest_during_read()) + " s";
    for (const std::string& f : failures()) out += "; failed: " + f;
    return out;
}

}  // namespace casestore_test
