// remote_statement: what a statement costs locally and through a client session on loopback.
// Prints the cost of one small INSERT + SELECT pair inside an open block for both, the difference,
// the ratio, and how many TCP connections the client opened to the server (keep-alive: one). Then
// one statement through the server beside a bare round trip of the same HTTP libraries (the floor
// of any request), the two taken in turns with a median of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "bare_round_trip.h"
#include "database/database.h"
#include "server/server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWarmup = 200;
constexpr int kRounds = 3000;

void work(database::Connection& c, int i) {
    c.execute("INSERT INTO bench (name, qty, price) VALUES (?, ?, ?)", {"Crown", i, 12.5});
    auto row = c.execute("SELECT name, qty, price FROM bench WHERE id = ?", {i + 1}).fetchone();
    if (!row) throw std::runtime_error("row missing");
}

double micros_per_round(database::Connection& c) {
    for (int i = 0; i < kWarmup; ++i) work(c, i);
    auto start = Clock::now();
    for (int i = kWarmup; i < kWarmup + kRounds; ++i) work(c, i);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRounds;
}

// Microseconds per call of `work`, over `n` calls.
double micros_each(int n, const std::function<void()>& work) {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) work();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

// `ours` and `bare` taken in turns of `n` calls each (ours, bare, ours, ...), `turns` of each, so
// that a change of the machine's load touches both alike; the median of the turns' means of each (a
// stall of the machine moves one turn, not the median). Microseconds per call.
std::pair<double, double> paired_micros(int turns, int n, const std::function<void()>& ours,
                                        const std::function<void()>& bare) {
    std::vector<double> a, b;
    for (int t = 0; t < turns; ++t) {
        a.push_back(micros_each(n, ours));
        b.push_back(micros_each(n, bare));
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return {a[a.size() / 2], b[b.size() / 2]};
}

// TCP connections on loopback whose server side is `port` (open or just closed).
int connections_to(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    int n = 0;
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", port);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        // Count the server's side of each connection (state 01 established, 06 time-wait).
        if (local.size() > 5 && local.substr(local.size() - 4) == hex && (state == "01" || state == "06"))
            ++n;
    }
    return n;
}

}  // namespace

// `bench_remote_statement`: every figure. `bench_remote_statement --only statement|bare`: 20000 of
// the one kind of request and nothing else, for a profiler.
int main(int argc, char** argv) {
    const std::string only = argc > 2 && std::string(argv[1]) == "--only" ? argv[2] : "";
    database::set_up_process_memory();  // as the programs do
    fs::path dir = fs::temp_directory_path() / ("quorvel_bench_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir / "local");
    fs::create_directories(dir / "served");
    const char* schema = "CREATE TABLE bench (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER, price REAL)";

    // Local: one block, a local SQLite connection set up as every block is.
    database::DbBlock local_block(database::Store::local((dir / "local" / "Virure_zaz.db").string()));
    local_block.connection().execute(schema);
    double local_us = only.empty() ? micros_per_round(local_block.connection()) : 0.0;
    local_block.commit();

    // Client: the real server on 127.0.0.1 in this process, one session.
    server::ServerOptions options;
    options.db_root = dir / "served";
    options.settings_file = dir / "backup_settings.json";
    options.console = [](const std::string&) {};
    server::App app(options);
    int port = app.bind("127.0.0.1", 0);
    std::thread serving([&] { app.serve(); });
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    const std::string token = server::get_api_token(options.settings_file).value();  // the built-in one
    database::RemoteDatabaseConnection remote("/client/Virure_zaz.db", url, token);
    remote.open();
    remote.execute(schema);
    if (!only.empty()) {
        work(remote, 0);
        bench::BareServer bare_server;
        bench::BareClient bare_client(bare_server.port());
        for (int i = 0; i < 20000; ++i) {
            if (only == "bare")
                bare_client.round_trip();
            else
                remote.execute("SELECT name, qty, price FROM bench WHERE id = ?", {1});
        }
        remote.close();
        app.stop();
        serving.join();
        fs::remove_all(dir);
        return 0;
    }
    double remote_us = micros_per_round(remote);
    int connections = connections_to(port);

    // One statement (a row read by its id) through the session, beside the bare round trip.
    bench::BareServer bare_server;
    bench::BareClient bare_client(bare_server.port());
    auto one_statement = [&] {
        if (!remote.execute("SELECT name, qty, price FROM bench WHERE id = ?", {1}).fetchone())
            throw std::runtime_error("row missing");
    };
    micros_each(kWarmup, one_statement);
    micros_each(kWarmup, [&] { bare_client.round_trip(); });
    const auto [statement_us, bare_us] =
        paired_micros(120, 50, one_statement, [&] { bare_client.round_trip(); });
    // Where the difference lies: the program's client against the bare server, and a bare client
    // sending the same statement to the program's server, each beside the bare pair.
    const std::string bare_url = "http://127.0.0.1:" + std::to_string(bare_server.port());
    auto our_client = [&] {
        database::make_post_request(
            bare_url + "/api/session/execute", {{"X-Token", token}}, {{"session_id", *remote.session_id()}},
            std::string(R"({"sql":"SELECT name, qty, price FROM bench WHERE id = ?","params":[1]})"), 30.0);
    };
    bench::BareClient to_our_server(port, "/api/session/execute?session_id=" + *remote.session_id(),
                                    "X-Token: " + token);
    const auto [client_us, bare_us_2] = paired_micros(60, 50, our_client, [&] { bare_client.round_trip(); });
    const auto [server_us, bare_us_3] = paired_micros(
        60, 50, [&] { to_our_server.round_trip(); }, [&] { bare_client.round_trip(); });
    remote.commit();
    remote.close();

    // Whole blocks: open, one INSERT + SELECT, commit, close.
    auto block_cost = [&](auto&& open_block) {
        auto start = Clock::now();
        const int n = 300;
        for (int i = 0; i < n; ++i) open_block(i);
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
    };
    double local_block_us = block_cost([&](int i) {
        database::DbBlock b(database::Store::local((dir / "local" / "Virure_zaz.db").string()));
        work(b.connection(), kWarmup + kRounds + i);
        b.commit();
    });
    double remote_block_us = block_cost([&](int i) {
        database::RemoteDatabaseConnection c("/client/Virure_zaz.db", url, token);
        c.open();
        work(c, kWarmup + kRounds + i);
        c.commit();
        c.close();
    });

    std::printf("INSERT+SELECT inside an open block (%d rounds)\n", kRounds);
    std::printf("  local  : %8.1f us per pair\n", local_us);
    std::printf("  client : %8.1f us per pair (two requests)\n", remote_us);
    std::printf("  added  : %8.1f us per request (aim < 200)\n", (remote_us - local_us) / 2.0);
    std::printf("  ratio  : %8.1f x\n", remote_us / local_us);
    std::printf("whole block: open, INSERT+SELECT, commit, close\n");
    std::printf("  local  : %8.1f us\n", local_block_us);
    std::printf("  client : %8.1f us\n", remote_block_us);
    std::printf(
        "one statement through the server beside a bare round trip (medians of 120 turns of 50 each)\n");
    std::printf("  statement  : %8.1f us\n", statement_us);
    std::printf("  bare       : %8.1f us (libmicrohttpd + libcurl, a fixed reply)\n", bare_us);
    std::printf("  ratio      : %8.2f x (aim < 2)\n", statement_us / bare_us);
    std::printf("  our client, bare server : %8.1f us (bare %.1f us)\n", client_us, bare_us_2);
    std::printf("  bare client, our server : %8.1f us (bare %.1f us)\n", server_us, bare_us_3);
    std::printf("TCP connections to the server after %d statements: %d (kept alive)\n",
                2 * (kRounds + kWarmup) + 2, connections);

    app.stop();
    serving.join();
    fs::remove_all(dir);
    return 0;
}
