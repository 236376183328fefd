// remote_statement: what a statement costs locally and through a client session on loopback.
// Prints the cost of one small INSERT + SELECT pair inside an open block for both, the difference,
// the ratio, and how many TCP connections the client opened to the server (keep-alive: one).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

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

int main() {
    database::use_one_heap_for_all_threads();  // as the programs do
    fs::path dir = fs::temp_directory_path() / ("quorvel_bench_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir / "local");
    fs::create_directories(dir / "served");
    const char* schema = "CREATE TABLE bench (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER, price REAL)";

    // Local: one block, a local SQLite connection set up as every block is.
    database::DbBlock local_block(database::Store::local((dir / "local" / "Virure_zaz.db").string()));
    local_block.connection().execute(schema);
    double local_us = micros_per_round(local_block.connection());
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
    double remote_us = micros_per_round(remote);
    remote.commit();
    remote.close();
    int connections = connections_to(port);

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
    std::printf("TCP connections to the server after %d statements: %d (kept alive)\n",
                2 * (kRounds + kWarmup) + 2, connections);

    app.stop();
    serving.join();
    fs::remove_all(dir);
    return 0;
}
