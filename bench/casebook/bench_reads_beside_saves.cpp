// The reads of a large laboratory that walk much of its history store (over all time, or a period
// that covers it), through the network server on 127.0.0.1, while another workstation records a
// payment every 50 ms through the same server: for each read, the road it took before (one block for
// the whole read, or slices of the invoices' id range) beside today's (short blocks by rows, in one
// state), the read's time and the longest the other workstation's payments waited meanwhile. Old and
// new runs take turns; the medians of three runs each are printed.
//
//   bench_reads_beside_saves [size] [store]   (default 1M; the benchmarks' shared store of that size,
//                                              or the history store file `store`)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_store.h"
#include "casebook/core/history_load.h"
#include "casestore/casestore.h"
#include "database/database.h"
#include "database/queries.h"
#include "formats/record_values.h"
#include "list_pages_before.h"
#include "spendsheet/core/salary_core.h"
#include "store_env/store_env.h"

namespace {

using database::Connection;
using database::Params;
using database::Row;
using database::Store;

// ---- The roads before ----------------------------------------------------------------------------

// The slices of the invoices' id range that the all-time sums took before: a slice of ids a block,
// its width sized by the time the one before took.
void old_id_slices(const Store& store,
                   const std::function<void(Connection&, const std::string&, const Params&)>& read) {
    long long width = 20'000;
    std::optional<long long> from, last;
    for (;;) {
        const auto started = bench::Clock::now();
        const bool more = database::get_safe_db_connection(store, [&](Connection& conn) {
            if (!from) {
                auto row = conn.cursor()
                               .execute("SELECT MIN(invoices.id), MAX(invoices.id) FROM invoices")
                               .fetchone();
                if (!row || row->at(0).is_null()) {
                    read(conn, "1", {});
                    return false;
                }
                from = row->at(0).int_or(0);
                last = row->at(1).int_or(0);
            }
            if (*from > *last || *last - *from < width) {
                read(conn, "invoices.id >= ?", {*from});
                return false;
            }
            read(conn, "invoices.id >= ? AND invoices.id < ?", {*from, *from + width});
            return true;
        });
        if (!more) return;
        *from += width;
        const double scale = std::clamp(0.2 / std::max(bench::ms_since(started) / 1000, 1e-3), 0.25, 4.0);
        width = std::clamp(static_cast<long long>(static_cast<double>(width) * scale), 1'000LL, 10'000'000LL);
    }
}

// The cards' statement: the count, the sums of every payment state and the one doctor and clinic.
std::string cards_sql() {
    const std::string shown = database::read_shown_discount_sql(database::DiscountSource::kept);
    return "SELECT COUNT(*), SUM(CASE WHEN paid = 1 THEN total WHEN paid = 2 THEN IFNULL(paid_amount, 0) "
           "ELSE 0 "
           "END), SUM(CASE WHEN paid = 1 THEN 0 WHEN paid = 2 THEN total - IFNULL(paid_amount, 0) ELSE total "
           "END), "
           "SUM(MAX(" +
           shown + ", 0.0)), 0.0 - SUM(MIN(" + shown +
           ", 0.0)), MIN(doctor), MAX(doctor), MIN(clinic), MAX(clinic) FROM invoices WHERE 1=1";
}

double old_cards_all_time(const Store& store) {
    double paid = 0;
    old_id_slices(store, [&](Connection& conn, const std::string& condition, const Params& bounds) {
        paid += conn.cursor().execute(cards_sql() + " AND " + condition, bounds).fetchone()->at(1).real_or(0);
    });
    return paid;
}

double old_cards_period(const Store& store, const formats::DateTime& from, const formats::DateTime& to) {
    std::string sql = cards_sql();
    Params params;
    database::append_day_bounds(sql, params, from, to);
    return database::get_safe_db_connection(store, [&](Connection& conn) {
        return conn.cursor().execute(sql, params).fetchone()->at(1).real_or(0);
    });
}

std::size_t old_work_types(const Store& store, const std::optional<formats::DateTime>& from,
                           const std::optional<formats::DateTime>& to) {
    std::string sql =
        "SELECT i.work_type, SUM(i.quantity), SUM(i.total_item) FROM invoice_items i JOIN invoices h ON "
        "i.invoice_id = h.id";
    Params params;
    if (from || to) {
        std::string bounds;
        database::append_day_bounds(bounds, params, from, to);
        sql += " WHERE i.invoice_id IN (SELECT id FROM invoices WHERE 1=1" + bounds + ")";
    }
    sql += " GROUP BY i.work_type ORDER BY SUM(i.total_item) DESC";
    return database::get_safe_db_connection(
        store, [&](Connection& conn) { return conn.cursor().execute(sql, params).fetchall().size(); });
}

// The list's columns, as its page reads them.
std::string list_columns() {
    return "SELECT id, invoice_num, date, clinic, address, doctor, doctor_email, patient, total, paid, "
           "is_sent, " +
           database::read_shown_discount_sql(database::DiscountSource::kept) +
           ", expenses, technician, notes, currency, date_received, date_tryin, date_delivered, "
           "is_delivered, "
           "tech_data, paid_amount";
}

std::size_t old_search_page(const Store& store, const std::string& term) {
    Params params;
    const std::string clause = database::open_search_clause(store, term, params) + " )";
    params.insert(params.end(), {50, 0});
    const std::string sql =
        list_columns() +
        ", (SELECT n.internal_num FROM internal_numbers n WHERE n.invoice_id = invoices.id) FROM "
        "invoices WHERE 1=1" +
        clause + " ORDER BY date DESC, id DESC LIMIT ? OFFSET ?";
    return database::get_safe_db_connection(
        store, [&](Connection& conn) { return conn.cursor().execute(sql, params).fetchall().size(); });
}

// The invoices of the list in pages under the server's cap, each page a block (its road before).
std::size_t old_list(const Store& store) {
    std::size_t rows = 0;
    bench::list_pages_before(store, list_columns() + " FROM invoices WHERE 1=1", 2, [&](Row&&) { ++rows; });
    return rows;
}

// A technician's jobs in pages of whole invoices, each page a block (their road before).
std::size_t old_jobs(const Store& store, const std::string& tech) {
    const std::string keys =
        "SELECT DISTINCT invoice_id FROM technician_jobs WHERE (+tech_name = ?) AND invoice_id IS NOT NULL";
    const std::string outer =
        "SELECT invoice_id, id, tech_name, process, qty, price, is_paid_to_tech FROM "
        "technician_jobs WHERE (+tech_name = ?) AND invoice_id IN (" +
        keys;
    const std::string rows_order = " ORDER BY invoice_id, id";
    const std::string first = outer + " ORDER BY invoice_id LIMIT ?)" + rows_order;
    const std::string next = outer + " AND invoice_id > ? ORDER BY invoice_id LIMIT ?)" + rows_order;
    database::PagedRead pages;
    std::optional<long long> last;
    std::size_t rows = 0;
    for (;;) {
        Params params{tech, tech};
        if (last) params.emplace_back(*last);
        std::vector<Row> page = pages.next(store, last ? next : first, params, true);
        if (page.empty()) return rows;
        last = page.back().at(0).int_or(0);
        rows += page.size();
        if (pages.ended()) return rows;
    }
}

// ---- Measuring -------------------------------------------------------------------------------------

struct Run {
    double ms = 0;
    double longest_ms = 0;  // the other workstation's longest payment during the read
    int during = 0;         // its payments stored during the read
    bool told = false;      // the read said the store kept changing
};

Run run_beside_payments(const database::Stores& stores, long long invoices,
                        const std::function<void()>& read) {
    long long next = 0;
    casestore_test::SavingWorkstation other([&] {
        casestore::update_paid_status(stores.history(), 1 + (next * 7919) % invoices, next % 2, 0.0);
        ++next;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Run run;
    other.read_begins();
    const auto t0 = bench::Clock::now();
    try {
        read();
    } catch (const database::StoreMoving&) {
        run.told = true;
    }
    run.ms = bench::ms_since(t0);
    other.read_ends();
    other.stop();
    run.longest_ms = other.longest_during_read() * 1000;
    run.during = other.saves_during_read();
    if (!other.failures().empty()) std::printf("    the other workstation: %s\n", other.story().c_str());
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Read {
    const char* what;
    std::function<void()> old_road, new_road;
};

}  // namespace

int main(int argc, char** argv) {
    database::set_up_process_memory();         // as the programs do
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
    const long long count = bench::sizes_from(argc, argv, 1, {1000000}).front();
    const bench::fs::path cached = argc > 2 ? bench::fs::path(argv[2]) : bench::cached_history_store(count);
    casestore_test::StoreEnv env(casestore_test::Mode::client);
    bench::fs::copy_file(cached, env.history_path(), bench::fs::copy_options::overwrite_existing);
    // This process makes the copy current as the program does at start-up: its readers read the kept
    // discount.
    casestore::init_casestore(database::Stores::local(env.main_path(), env.history_path()).history(), true);
    const database::Stores stores = env.stores();
    const Store history = stores.history();
    // The workstation's own start through the server makes its readers read the kept figure too.
    casestore::init_casestore(history);
    const formats::DateTime from{2010, 1, 1}, to{2030, 12, 31};
    const std::string nowhere = "Zebra Implant";
    const std::string tech = bench::TECHS[0];
    casebook::HistoryQuery search;
    search.search = nowhere;
    casebook::HistoryQuery whole_period;
    whole_period.date_from = from;
    whole_period.date_to = to;
    const Read reads[] = {
        {"the cards over all time", [&] { old_cards_all_time(history); },
         [&] { casestore::get_history_totals(history, {}); }},
        {"the cards of 2010-2030 (the whole store)", [&] { old_cards_period(history, from, to); },
         [&] { casebook::load_history_totals(stores, whole_period); }},
        {"the sums by work type over all time", [&] { old_work_types(history, std::nullopt, std::nullopt); },
         [&] { casebook::load_work_type_sums(stores, std::nullopt, std::nullopt); }},
        {"the sums by work type of 2010-2030", [&] { old_work_types(history, from, to); },
         [&] { casebook::load_work_type_sums(stores, from, to); }},
        {"the first page of a search nothing matches", [&] { old_search_page(history, nowhere); },
         [&] { casebook::load_history_page(stores, search, 1, env.dir()); }},
        {"one technician's salary over all time",
         [&] {
             old_jobs(history, tech);
             old_list(history);
         },
         [&] { spendsheet::read_salary_inputs(stores, tech, {}); }},
        {"the period report's rows over all time", [&] { old_list(history); },
         [&] { casebook::load_report_rows(stores, {}); }},
    };
    std::printf(
        "Reads of %s invoices through the server beside a workstation paying every 50 ms (medians of 3)\n",
        bench::size_label(count).c_str());
    std::printf("  %-44s %22s %22s\n", "", "before: read / wait", "now: read / wait");
    for (const Read& read : reads) {
        std::vector<double> old_ms, old_wait, new_ms, new_wait;
        int told = 0, old_during = 0, new_during = 0;
        for (int i = 0; i < 3; ++i) {
            const Run o = run_beside_payments(stores, count, read.old_road);
            const Run n = run_beside_payments(stores, count, read.new_road);
            old_ms.push_back(o.ms);
            old_wait.push_back(o.longest_ms);
            old_during += o.during;
            new_ms.push_back(n.ms);
            new_wait.push_back(n.longest_ms);
            new_during += n.during;
            told += n.told;
        }
        std::printf("  %-44s %9.0f / %7.0f ms   %9.0f / %7.0f ms   payments during: %d / %d%s\n", read.what,
                    median(old_ms), median(old_wait), median(new_ms), median(new_wait), old_during,
                    new_during, told ? (", told as moving " + std::to_string(told) + " of 3").c_str() : "");
    }
    return 0;
}
