// The long reads of a large laboratory through the network server on 127.0.0.1 while other
// workstations save: alone, beside four workstations each recording a payment at a lab's pace (every
// 2, 4, 6 and 8 s), and beside one paying every 50 ms. For each read: its time against its time
// alone, whether it ended in one state (with figures, never "the data kept changing"), and the
// others' longest save meanwhile. Medians of three runs. Alone, also the requests the read sent and
// its time against the same statements read on one local connection to the same file (one
// transaction, each walk one statement).
//
//   bench_reads_at_a_labs_pace [size] [--rollback] [--alone] [--read WORDS]
//       (default 200k; --rollback: the files keep a rollback journal, as on a network folder;
//       --alone: only the reads alone against the same statements on one local connection;
//       --read: only the reads whose description holds WORDS, "report" for the period report)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_store.h"
#include "casebook/core/history_load.h"
#include "casestore/casestore.h"
#include "database/database.h"
#include "database/queries.h"
#include "database/request_count.h"
#include "spendsheet/core/salary_core.h"
#include "store_env/store_env.h"

namespace {

struct Run {
    double ms = 0;
    double longest_ms = 0;  // the others' longest save during the read
    int saves = 0;          // their saves stored during the read
    bool one_state = true;  // the read ended with figures of one state
};

struct Scene {
    const char* what;
    std::vector<std::chrono::milliseconds> pauses;  // one workstation each
};

Run run_beside(const database::Stores& stores, long long invoices, const Scene& scene,
               const std::function<bool()>& read) {
    std::vector<std::unique_ptr<casestore_test::SavingWorkstation>> others;
    std::vector<long long> next(scene.pauses.size(), 0);
    for (std::size_t w = 0; w < scene.pauses.size(); ++w)
        others.push_back(std::make_unique<casestore_test::SavingWorkstation>(
            [&, w] {
                const long long n = next[w]++;
                casestore::update_paid_status(stores.history(), 1 + ((n * 7919 + w * 104729) % invoices),
                                              static_cast<int>(n % 2), 0.0);
            },
            scene.pauses[w]));
    if (!others.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (auto& o : others) o->read_begins();
    Run run;
    const auto t0 = bench::Clock::now();
    try {
        run.one_state = read();
    } catch (const database::StoreMoving&) {
        run.one_state = false;
    }
    run.ms = bench::ms_since(t0);
    for (auto& o : others) {
        o->read_ends();
        o->stop();
        run.longest_ms = std::max(run.longest_ms, o->longest_during_read() * 1000);
        run.saves += o->saves_during_read();
        if (!o->failures().empty()) std::printf("    a saving workstation: %s\n", o->story().c_str());
    }
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Read {
    const char* what;
    std::function<bool(const database::Stores&)> run;  // false: the read ended without one state
};

}  // namespace

int main(int argc, char** argv) {
    database::set_up_process_memory();  // as the programs do
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bool rollback = false, alone_only = false;
    const char* only = "";
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--read") == 0 && i + 1 < argc)
            only = argv[++i];
        else if (std::strcmp(argv[i], "--rollback") == 0)
            rollback = true;
        else if (std::strcmp(argv[i], "--alone") == 0)
            alone_only = true;
        else
            args.push_back(argv[i]);
    }
    const long long count =
        bench::sizes_from(static_cast<int>(args.size()), args.data(), 1, {200000}).front();
    const bench::fs::path cached = bench::cached_history_store(count);
    database::use_write_ahead_log(!rollback);
    casestore_test::StoreEnv env(casestore_test::Mode::client);
    bench::fs::copy_file(cached, env.history_path(), bench::fs::copy_options::overwrite_existing);
    casestore::init_casestore(database::Stores::local(env.main_path(), env.history_path()).history(), true);
    const database::Stores stores = env.stores();
    casestore::init_casestore(stores.history());
    casebook::HistoryQuery search;
    search.search = "Zebra Implant";
    const std::string tech = bench::TECHS[0];
    const Read reads[] = {
        {"the cards over all time",
         [&](const database::Stores& s) { return !casestore::get_history_totals(s.history(), {}).moved; }},
        {"a month's cards (March 2023)",
         [&](const database::Stores& s) {
             casestore::HistoryFilter month;
             month.date_from = formats::DateTime{.year = 2023, .month = 3, .day = 1};
             month.date_to = formats::DateTime{.year = 2023, .month = 3, .day = 31};
             return !casestore::get_history_totals(s.history(), month).moved;
         }},
        {"the statistics' sums by work type, all time",
         [&](const database::Stores& s) {
             casebook::load_work_type_sums(s, std::nullopt, std::nullopt);
             return true;
         }},
        {"one technician's salary over all time",
         [&](const database::Stores& s) {
             spendsheet::read_salary_inputs(s, tech, {});
             return true;
         }},
        {"the period report's rows over all time",
         [&](const database::Stores& s) {
             casebook::load_report_rows(s, {});
             return true;
         }},
        {"a search nothing matches (first page)",
         [&](const database::Stores& s) {
             casebook::load_history_page(s, search, 1, env.dir());
             return true;
         }},
    };
    const Scene scenes[] = {
        {"alone", {}},
        {"4 at a lab's pace",
         {std::chrono::milliseconds(2000), std::chrono::milliseconds(4000), std::chrono::milliseconds(6000),
          std::chrono::milliseconds(8000)}},
        {"1 every 50 ms", {std::chrono::milliseconds(50)}},
    };
    std::printf("Reads of %s invoices through the server (%s), medians of 3\n",
                bench::size_label(count).c_str(), rollback ? "rollback journal" : "write-ahead log");
    std::printf("  %-46s %-18s %10s %8s %10s %9s %6s\n", "read", "others saving", "read ms", "x alone",
                "one state", "save wait", "saves");
    for (const Read& read : alone_only ? std::span<const Read>() : std::span<const Read>(reads)) {
        if (!std::strstr(read.what, only)) continue;
        double alone = 0;
        for (const Scene& scene : scenes) {
            std::vector<double> ms, wait;
            int one_state = 0, saves = 0;
            for (int i = 0; i < 3; ++i) {
                const Run r = run_beside(stores, count, scene, [&] { return read.run(stores); });
                ms.push_back(r.ms);
                wait.push_back(r.longest_ms);
                one_state += r.one_state;
                saves += r.saves;
            }
            const double m = median(ms);
            if (scene.pauses.empty()) alone = m;
            std::printf("  %-46s %-18s %10.0f %8.2f %6d of 3 %7.0f ms %6d\n", read.what, scene.what, m,
                        alone > 0 ? m / alone : 1.0, one_state, median(wait), saves);
        }
    }
    // Alone: the requests each read sends through the server, against the same reads on one local
    // connection to the file (in the log's snapshot each walk is one statement there).
    const database::Stores local = database::Stores::local(env.main_path(), env.history_path());
    std::printf(
        "\nAlone, through the server against the same statements on one local connection, medians of 3\n");
    std::printf("  %-46s %9s %10s %9s %7s\n", "read", "requests", "server ms", "local ms", "ratio");
    for (const Read& read : reads) {
        if (!std::strstr(read.what, only)) continue;
        std::vector<double> server_ms, local_ms;
        std::uint64_t requests = 0;
        for (int i = 0; i < 3; ++i) {
            const std::uint64_t before = database::posts_of_this_thread().requests;
            auto t0 = bench::Clock::now();
            read.run(stores);
            server_ms.push_back(bench::ms_since(t0));
            requests = database::posts_of_this_thread().requests - before;
            t0 = bench::Clock::now();
            read.run(local);
            local_ms.push_back(bench::ms_since(t0));
        }
        const double s = median(server_ms), l = median(local_ms);
        std::printf("  %-46s %9llu %10.0f %9.0f %7.2f\n", read.what,
                    static_cast<unsigned long long>(requests), s, l, l > 0 ? s / l : 0.0);
    }
    return 0;
}
