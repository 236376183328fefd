// reconnect: what a reconnect costs. The client drops a kept connection after a second of idle, so a
// save after a pause opens a fresh one. Prints, as medians:
//  - a save (begin, INSERT, commit) on a kept connection, and one after 1.5 s of idle, step by step;
//  - one request on a fresh connection and on a kept one, to our server and to a bare libmicrohttpd
//    server (the library's own floor), taken in turns; the difference is what a reconnect adds.
// `bench_reconnect [idle saves]` (default 20; each waits 1.5 s).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bare_round_trip.h"
#include "database/database.h"
#include "server/server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double micros(const std::function<void()>& work) {
    auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// GET requests on one curl handle: on its kept connection, or each on a connection of its own.
class Getter {
  public:
    Getter(int port, bool fresh) : url_("http://127.0.0.1:" + std::to_string(port) + "/api/ping") {
        curl_ = curl_easy_init();
        curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Getter::drop);
        if (fresh) {
            curl_easy_setopt(curl_, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 1L);
        }
    }
    ~Getter() { curl_easy_cleanup(curl_); }
    void get() {
        long status = 0;
        if (curl_easy_perform(curl_) != CURLE_OK ||
            curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
            throw std::runtime_error("a request failed");
    }

  private:
    static size_t drop(char*, size_t size, size_t count, void*) { return size * count; }
    std::string url_;
    CURL* curl_ = nullptr;
};

// The median of `turns` means of `n` calls of each of `kinds`, taken in turns.
std::vector<double> in_turns(int turns, int n, const std::vector<std::function<void()>>& kinds) {
    std::vector<std::vector<double>> means(kinds.size());
    for (int t = 0; t < turns; ++t)
        for (std::size_t k = 0; k < kinds.size(); ++k)
            means[k].push_back(micros([&] {
                                   for (int i = 0; i < n; ++i) kinds[k]();
                               }) /
                               n);
    std::vector<double> out;
    for (auto& m : means) out.push_back(median(m));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int idle_saves = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    database::set_up_process_memory();
    fs::path dir = fs::temp_directory_path() / ("quorvel_bench_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    server::ServerOptions options;
    options.db_root = dir;
    options.settings_file = dir / "backup_settings.json";
    options.console = [](const std::string&) {};
    server::App app(options);
    const int port = app.bind("127.0.0.1", 0);
    std::thread serving([&] { app.serve(); });
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    const std::string token = server::get_api_token(options.settings_file).value();

    // A save's steps, timed each: its begin, its statement, its commit (the commit waits for the
    // disk, whose time varies far more than a reconnect costs, so the steps are shown apart).
    struct Steps {
        std::vector<double> begin, statement, commit, whole;
    };
    int next = 0;
    auto save = [&](Steps* into) {
        database::RemoteDatabaseConnection c("/client/Virure_zaz.db", url, token);
        const double b = micros([&] { c.open(); });
        const double s = micros([&] { c.execute("INSERT INTO saves (v) VALUES (?)", {next++}); });
        const double m = micros([&] { c.commit(); });
        c.close();
        if (into) {
            into->begin.push_back(b);
            into->statement.push_back(s);
            into->commit.push_back(m);
            into->whole.push_back(b + s + m);
        }
    };
    {
        database::RemoteDatabaseConnection c("/client/Virure_zaz.db", url, token);
        c.open();
        c.execute("CREATE TABLE saves (id INTEGER PRIMARY KEY, v INTEGER)");
        c.commit();
        c.close();
    }
    for (int i = 0; i < 50; ++i) save(nullptr);
    Steps kept, idle;
    for (int i = 0; i < idle_saves; ++i) {
        for (int k = 0; k < 5; ++k) save(&kept);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        save(&idle);
    }

    bench::BareServer bare;
    Getter ours_fresh(port, true), ours_kept(port, false), bare_fresh(bare.port(), true),
        bare_kept(bare.port(), false);
    const auto m = in_turns(60, 40,
                            {[&] { ours_fresh.get(); }, [&] { ours_kept.get(); }, [&] { bare_fresh.get(); },
                             [&] { bare_kept.get(); }});

    // One GET after 1.5 s of idle, on the kept connection and on a fresh one, to each server: what
    // idle costs apart from the reconnect (threads asleep, caches cold).
    std::vector<double> idle_ours_kept, idle_ours_fresh, idle_bare_kept, idle_bare_fresh;
    const std::vector<std::pair<std::vector<double>*, Getter*>> after_idle = {
        {&idle_ours_kept, &ours_kept},
        {&idle_ours_fresh, &ours_fresh},
        {&idle_bare_kept, &bare_kept},
        {&idle_bare_fresh, &bare_fresh}};
    for (int i = 0; i < std::max(1, idle_saves / 2); ++i)
        for (const auto& [into, getter] : after_idle) {
            getter->get();
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            into->push_back(micros([&] { getter->get(); }));
        }

    std::printf("a save through the server on loopback, medians of its steps (us)\n");
    std::printf("                       begin  statement     commit      whole\n");
    std::printf("  kept connection : %9.1f  %9.1f  %9.1f  %9.1f (%zu saves)\n", median(kept.begin),
                median(kept.statement), median(kept.commit), median(kept.whole), kept.whole.size());
    std::printf("  after 1.5 s idle: %9.1f  %9.1f  %9.1f  %9.1f (%zu saves; the client reconnects)\n",
                median(idle.begin), median(idle.statement), median(idle.commit), median(idle.whole),
                idle.whole.size());
    std::printf("  the reconnect adds to the begin: %.1f us\n", median(idle.begin) - median(kept.begin));
    std::printf("one GET on a fresh connection and on a kept one (medians of 60 turns of 40 each)\n");
    std::printf("  our server  : fresh %7.1f us, kept %7.1f us, reconnect adds %7.1f us\n", m[0], m[1],
                m[0] - m[1]);
    std::printf("  bare server : fresh %7.1f us, kept %7.1f us, reconnect adds %7.1f us\n", m[2], m[3],
                m[2] - m[3]);
    std::printf("  ratio of what a reconnect adds, ours to bare: x%.2f\n", (m[0] - m[1]) / (m[2] - m[3]));
    std::printf("one GET after 1.5 s of idle (medians of %zu each)\n", idle_ours_kept.size());
    std::printf("  our server  : fresh %7.1f us, kept %7.1f us\n", median(idle_ours_fresh),
                median(idle_ours_kept));
    std::printf("  bare server : fresh %7.1f us, kept %7.1f us\n", median(idle_bare_fresh),
                median(idle_bare_kept));

    app.stop();
    serving.join();
    fs::remove_all(dir);
    return 0;
}
