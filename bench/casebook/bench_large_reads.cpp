// Times the reads of a large laboratory that grow with the store, over all time, on the benchmark's
// history store (five years, 1-3 items and 1-3 jobs per item): the list of every invoice read in
// pages and consumed as it comes (the period report's road, its rows summed), the report's rows
// held whole, and one technician's salary over all time. In client mode against the network server
// on 127.0.0.1, beside the local figure; in client mode also what one statement of the whole list
// gives (the server refuses a result over its cap), beside the same statement read locally. The peak memory
// of the process (client and server in one in client mode) is printed beside each read. Prints the figures.
//
//   bench_large_reads [sizes...]   (default 1M)
#include <cstdio>

#include "bench_store.h"
#include "casebook/core/history_load.h"
#include "casestore/casestore.h"
#include "database/database.h"
#include "spendsheet/core/salary_core.h"
#include "store_env/store_env.h"
#include "testkit/memory.h"

namespace {

struct Figure {
    double ms = 0.0;
    long peak_mib = 0;  // above the size before the read
};

Figure measure(const std::function<void()>& work) {
    testkit::reset_peak_memory();
    const long before = testkit::memory_kib("VmRSS");
    const auto t0 = bench::Clock::now();
    work();
    return {bench::ms_since(t0), (testkit::memory_kib("VmHWM") - before) / 1024};
}

struct Figures {
    Figure paged, report, salary;
    long long rows = 0;
    double sum = 0.0, salary_amount = 0.0;
};

Figures run(casestore_test::Mode mode, const bench::fs::path& store) {
    casestore_test::StoreEnv env(mode);
    bench::fs::copy_file(store, env.history_path(), bench::fs::copy_options::overwrite_existing);
    // Nine invoices in ten delivered, so that the salary has work to count.
    bench::Db(env.history_path()).exec("UPDATE invoices SET is_delivered = (id % 10 <> 0)");
    const database::Stores stores = env.stores();
    Figures f;
    // The first walk loads the file's pages; the figures are of a second one.
    casestore::for_each_filtered_invoice(stores.history(), {}, [](casestore::HistoryRow&&) {});
    f.paged = measure([&] {
        f.rows = 0;
        f.sum = 0.0;
        casestore::for_each_filtered_invoice(stores.history(), {}, [&](casestore::HistoryRow&& row) {
            ++f.rows;
            f.sum += row.total;
        });
    });
    casebook::HistoryQuery all_time;
    f.report = measure([&] { casebook::load_report_rows(stores, all_time); });
    const spendsheet::SalaryQuery query{bench::TECHS[0], "delivered", 10.0, {}, "uk"};
    f.salary = measure([&] {
        f.salary_amount =
            spendsheet::compute_salary(spendsheet::read_salary_inputs(stores, bench::TECHS[0], {}), query)
                .salary;
    });
    {
        std::string outcome = "read whole";
        const Figure one = measure([&] {
            try {
                database::get_safe_db_connection(stores.history(), [](database::Connection& conn) {
                    conn.cursor().execute_each("SELECT * FROM invoices ORDER BY date DESC, id DESC", {},
                                               [](database::Row&&) {});
                });
            } catch (const std::exception& e) {
                outcome = e.what();
            }
        });
        std::printf("  %-6s one statement of every invoice (the unpaged read): %.0f ms (peak +%ld MiB), %s\n",
                    casestore_test::mode_name(mode).c_str(), one.ms, one.peak_mib, outcome.c_str());
    }
    return f;
}

void print(const char* what, const Figure& client, const Figure& local) {
    std::printf("  %-40s client %9.0f ms (peak +%5ld MiB)   local %9.0f ms (peak +%5ld MiB)   (x%.1f)\n",
                what, client.ms, client.peak_mib, local.ms, local.peak_mib,
                local.ms > 0 ? client.ms / local.ms : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    database::use_one_heap_for_all_threads();  // as the programs do
    const std::vector<long long> sizes = bench::sizes_from(argc, argv, 1, {1000000});
    for (long long count : sizes) {
        const auto store = bench::cached_history_store(count);
        std::printf("All-time reads of %s invoices (%.0f MB store), one run each\n",
                    bench::size_label(count).c_str(), bench::fs::file_size(store) / 1e6);
        const Figures local = run(casestore_test::Mode::local, store);
        const Figures client = run(casestore_test::Mode::client, store);
        print("every invoice in pages, summed as read", client.paged, local.paged);
        print("the period report's rows, held whole", client.report, local.report);
        print("one technician's salary over all time", client.salary, local.salary);
        std::printf("  rows %lld / %lld, sums %s / %s, salary %s / %s (client / local)\n", client.rows,
                    local.rows, formats::fixed_text(client.sum).c_str(),
                    formats::fixed_text(local.sum).c_str(), formats::fixed_text(client.salary_amount).c_str(),
                    formats::fixed_text(local.salary_amount).c_str());
    }
    return 0;
}
