// concurrent_saves: save_to_history through the real server on loopback by 1, 2, 4 and 8 clients at
// once (each a thread with its own sessions, as separate workstations would be). Prints for each
// count the saves per second in total, the slowest save, and the saves that failed.
//   bench_concurrent_saves [SAVES_PER_CLIENT]   (default 100)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "database/database.h"
#include "database/queries.h"
#include "server/server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Builds an invoice whose total equals its item totals, 100 + 50 = 150. The first item carries one
// technician's job and the second has none.
database::NewInvoice invoice(const std::string& patient) {
    database::NewInvoice inv;
    inv.clinic_info = {{"name", "Bench clinic"}, {"address", "Street 1"}};
    inv.doctor = "Dr. Bench";
    inv.patient = patient;
    inv.total = 150.0;
    formats::json job = {{"tech", "Tech"}, {"proc", "Milling"}, {"qty", 1}, {"price", 20.0}};
    inv.items = formats::json::array({
        {{"name", "Crown"},
         {"teeth", "11"},
         {"qty", 1},
         {"price", 100.0},
         {"total", 100.0},
         {"tech_data", formats::json::array({job})}},
        {{"name", "Inlay"}, {"teeth", "12"}, {"qty", 1}, {"price", 50.0}, {"total", 50.0}},
    });
    return inv;
}

struct Round {
    double seconds = 0;
    double slowest = 0;
    int failed = 0;
};

Round run(int clients, int saves) {
    // One slot per client: each thread writes only to index c, so the counters need no lock. They
    // are added up only after the joins.
    std::vector<double> slowest(clients, 0.0);
    std::vector<int> failed(clients, 0);
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        // The client number is captured by value, because the loop changes c while the threads
        // already run. The rest is shared by reference and outlives them, since run() joins before
        // it returns.
        threads.emplace_back([&, c] {
            for (int i = 0; i < saves; ++i) {
                auto t0 = Clock::now();
                // The measured span covers opening the stores from the configuration and building
                // the invoice as well as the save. Patient names such as "c3-17" differ between
                // all saves of one round.
                bool ok = static_cast<bool>(
                    database::save_to_history(database::Stores::from_config().history(),
                                              invoice("c" + std::to_string(c) + "-" + std::to_string(i))));
                double s = std::chrono::duration<double>(Clock::now() - t0).count();
                slowest[c] = std::max(slowest[c], s);
                if (!ok) ++failed[c];
            }
        });
    }
    // The total time is taken after the last join, so it runs until the slowest client is done and
    // includes starting the threads.
    for (auto& t : threads) t.join();
    Round r;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (int c = 0; c < clients; ++c) {
        r.slowest = std::max(r.slowest, slowest[c]);
        r.failed += failed[c];
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    database::set_up_process_memory();  // as the programs do
    // atoi gives 0 for text that is no number, and max raises that or a negative count to 1, so
    // the later division has work to count.
    const int saves = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    fs::path dir =
        fs::temp_directory_path() / ("quorvel_bench_saves_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir / "served");
    fs::create_directories(dir / "client" / "bundle");

    // Both sides keep a settings file with the installation's own token, as installations do.
    const std::string token = "bench-token-" + std::to_string(std::random_device{}());
    // The stream is a temporary that closes at the end of the statement, so the settings are fully
    // written before the App is built.
    std::ofstream(dir / "served" / "backup_settings.json")
        << R"({"database_mode": "local", "language": "uk", "backup_path": ")" << (dir / "served").string()
        << R"(", "custom_db_path": "", "api_token": ")" << token << R"("})";
    server::ServerOptions options;
    options.db_root = dir / "served";
    options.settings_file = dir / "served" / "backup_settings.json";
    options.console = [](const std::string&) {};
    server::App app(options);
    // Port 0 lets the system pick a free port. The client's settings can only be written after
    // this call, since they need the number it returns.
    int port = app.bind("127.0.0.1", 0);
    if (port <= 0) {
        std::fprintf(stderr, "the server could not bind\n");
        return 1;
    }
    std::thread serving([&] { app.serve(); });

    std::ofstream(dir / "client" / "backup_settings.json")
        << R"({"database_mode": "client", "server_ip": "127.0.0.1", "server_port": )" << port
        << R"(, "api_token": ")" << token << R"("})";
    // The variables must be set before the reload, so that from_config() in the savers finds the
    // client's folder and goes through the server.
    setenv("QUORVEL_BASE_DIR", (dir / "client").c_str(), 1);
    setenv("QUORVEL_BUNDLE_DIR", (dir / "client" / "bundle").c_str(), 1);
    config::reload();
    // Silence the savers' console lines of failures: they are counted.
    std::printf("saves through the server on loopback, %d per client\n", saves);
    std::printf("%8s %12s %12s %8s\n", "clients", "saves/s", "slowest s", "failed");
    for (int clients : {1, 2, 4, 8}) {
        Round r = run(clients, saves);
        // For example, 4 clients with 100 saves each in 2 s give 200 saves/s. Failed saves are
        // part of that figure, so read it with the last column.
        std::printf("%8d %12.1f %12.3f %8d\n", clients, clients * saves / r.seconds, r.slowest, r.failed);
        std::fflush(stdout);
    }
    // The join waits for serve() to return, so the stop has to come first. The folder is removed
    // only once the serving thread has ended.
    app.stop();
    serving.join();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
