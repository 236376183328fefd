// Times the reads of a large laboratory that grow with the store, over all time, on the benchmark's
// history store (five years, 1-3 items and 1-3 jobs per item): the list of every invoice read in
// pages and consumed as it comes (the period report's road, its rows summed), the report's rows
// held whole, and one technician's salary over all time. In client mode against the network server
// on 127.0.0.1, beside the local figure; in client mode also what one statement of the whole list
// gives (the server refuses a result over its cap), beside the same statement read locally. The peak memory
// of the process (client and server in one in client mode) is printed beside each read. Locally also
// the list read as it was read before its pages went straight from the statement to the invoices
// (each page fetched whole as rows first), beside the road of today. Prints the figures.
//
//   bench_large_reads [sizes...]   (default 1M)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <optional>
#include <utility>

#include "bench_store.h"
#include "casebook/core/history_load.h"
#include "casestore/casestore.h"
#include "database/database.h"
#include "database/queries.h"
#include "formats/record_values.h"
#include "list_pages_before.h"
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

// The list read as it was read before its local pages went straight from the statement to the
// invoices: each page fetched whole as rows, then each row turned into an invoice. The same
// statements and the same turning of values into fields as the list's own road.
void old_road(const database::Store& store, const std::function<void(casestore::HistoryRow&&)>& sink) {
    const std::string select =
        "SELECT id, invoice_num, date, clinic, address, doctor, doctor_email, patient, total, paid, is_sent, "
        "discount, expenses, technician, notes, currency, date_received, date_tryin, date_delivered, "
        "is_delivered, tech_data, paid_amount FROM invoices WHERE 1=1";
    auto text = [](database::Value&& v) {
        return v.is_text() ? std::get<std::string>(std::move(v).release())
                           : formats::stored_text(v.variant());
    };
    bench::list_pages_before(store, select, 2, [&](database::Row&& row) {
        std::vector<database::Value> v = std::move(row).release_values();
        v.resize(22);
        casestore::HistoryRow h;
        h.id = v[0].int_or(0);
        h.invoice_num = text(std::move(v[1]));
        h.date = text(std::move(v[2]));
        h.clinic = text(std::move(v[3]));
        h.address = text(std::move(v[4]));
        h.doctor = text(std::move(v[5]));
        h.doctor_email = text(std::move(v[6]));
        h.patient = text(std::move(v[7]));
        h.total = v[8].real_or(0.0);
        h.paid = static_cast<int>(v[9].int_or(0));
        h.is_sent = static_cast<int>(v[10].int_or(0));
        h.discount = v[11].real_or(0.0);
        h.expenses = v[12].real_or(0.0);
        h.technician = text(std::move(v[13]));
        h.notes = text(std::move(v[14]));
        h.currency = text(std::move(v[15]));
        h.date_received = text(std::move(v[16]));
        h.date_tryin = text(std::move(v[17]));
        h.date_delivered = text(std::move(v[18]));
        h.is_delivered = static_cast<int>(v[19].int_or(0));
        h.tech_data = text(std::move(v[20]));
        h.paid_amount = v[21].real_or(0.0);
        sink(std::move(h));
    });
}

// `work` measured in a child process, which starts from this one's heap.
Figure measure_in_child(const std::function<void()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const Figure f = measure(work);
        const ssize_t written = ::write(fds[1], &f, sizeof f);
        ::_exit(written == sizeof f ? 0 : 1);
    }
    ::close(fds[1]);
    Figure f;
    if (child < 0 || ::read(fds[0], &f, sizeof f) != sizeof f) f = {};
    ::close(fds[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return f;
}

struct Figures {
    Figure paged, old_paged, new_paged, report, salary;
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
    if (mode == casestore_test::Mode::local) {
        // Old road beside new, each in a child process of its own (the same heap to start from, so
        // the one measured second does not reuse what the first one freed), three times in turn;
        // the quickest run and the lowest peak of each.
        auto road = [&](bool old) {
            return [&, old] {
                long long rows = 0;
                double sum = 0.0;
                auto sink = [&](casestore::HistoryRow&& row) {
                    ++rows;
                    sum += row.total;
                };
                if (old)
                    old_road(stores.history(), sink);
                else
                    casestore::for_each_filtered_invoice(stores.history(), {}, sink);
                if (rows != f.rows || sum != f.sum) std::printf("  a road read %lld rows, %.2f\n", rows, sum);
            };
        };
        Figure best_old{1e18, LONG_MAX}, best_new{1e18, LONG_MAX};
        for (int i = 0; i < 3; ++i)
            for (bool old : {true, false}) {
                const Figure one = measure_in_child(road(old));
                Figure& best = old ? best_old : best_new;
                best.ms = std::min(best.ms, one.ms);
                best.peak_mib = std::min(best.peak_mib, one.peak_mib);
            }
        f.old_paged = best_old;
        f.new_paged = best_new;
    }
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
    database::set_up_process_memory();  // as the programs do
    const std::vector<long long> sizes = bench::sizes_from(argc, argv, 1, {1000000});
    for (long long count : sizes) {
        const auto store = bench::cached_history_store(count);
        std::printf("All-time reads of %s invoices (%.0f MB store), one run each\n",
                    bench::size_label(count).c_str(), bench::fs::file_size(store) / 1e6);
        const Figures local = run(casestore_test::Mode::local, store);
        const Figures client = run(casestore_test::Mode::client, store);
        print("every invoice in pages, summed as read", client.paged, local.paged);
        std::printf(
            "  %-40s local, pages fetched whole then turned: %.0f ms (peak +%ld MiB); straight: %.0f ms "
            "(peak +%ld MiB)\n",
            "the same, local, old road beside new", local.old_paged.ms, local.old_paged.peak_mib,
            local.new_paged.ms, local.new_paged.peak_mib);
        print("the period report's rows, held whole", client.report, local.report);
        print("one technician's salary over all time", client.salary, local.salary);
        std::printf("  rows %lld / %lld, sums %s / %s, salary %s / %s (client / local)\n", client.rows,
                    local.rows, formats::fixed_text(client.sum).c_str(),
                    formats::fixed_text(local.sum).c_str(), formats::fixed_text(client.salary_amount).c_str(),
                    formats::fixed_text(local.salary_amount).c_str());
    }
    return 0;
}
