// Times a year's salary for one technician: 20,000 unpaid jobs of hers on 10,000 invoices of one
// year (one fixed and one percent job each, other technicians' jobs beside them, a fifth of the
// invoices not delivered). Measures the store read (jobs and invoices), the computation alone,
// both together as the salary panel runs them, and the posting of the result. Local mode, and
// client mode against the network server on 127.0.0.1. Prints the figures.
//
//   bench_spendsheet [jobs]   (default 20000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "casestore/casestore.h"
#include "database/database.h"
#include "spendsheet/core/salary_core.h"
#include "store_env/store_env.h"

using namespace spendsheet;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

template <class F>
double median_ms(int runs, F&& work) {
    std::vector<double> v;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        work();
        v.push_back(ms_since(t0));
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void fill(const std::string& path, int jobs) {
    casestore_test::Sql db(path);
    db.exec("BEGIN");
    const int invoices = jobs / 2;
    for (int i = 1; i <= invoices; ++i) {
        int day = i % 365;
        int month = 1 + day / 31 % 12, mday = 1 + day % 28;
        char date[32];
        std::snprintf(date, sizeof date, "2025-%02d-%02d 10:00", month, mday);
        db.rows(
            "INSERT INTO invoices (id, invoice_num, date, total, paid, is_delivered, technician) VALUES "
            "(?, ?, ?, ?, ?, ?, 'Марта (Crown x1) + Іван (Model x2 @40)')",
            {i, "N" + std::to_string(i), std::string(date), 100.0 + i % 900, i % 3 == 0 ? 1 : 0,
             i % 5 == 0 ? 0 : 1});
        db.rows(
            "INSERT INTO technician_jobs (invoice_id, tech_name, process, qty, price, is_paid_to_tech) "
            "VALUES "
            "(?, 'Марта', 'Crown', 1, 0, 0), (?, 'Марта', 'Model', 2, 40.5, 0), (?, 'Іван', 'Wax', 1, 10, 0)",
            {i, i, i});
    }
    db.exec("COMMIT");
}

void run(casestore_test::Mode mode, int jobs) {
    casestore_test::StoreEnv env(mode);
    casestore::init_casestore(database::Stores::from_config().history(), true);
    fill(env.history_path(), jobs);
    const std::string tech = "Марта";
    const SalaryPeriod year{formats::DateTime{2025, 1, 1}, formats::DateTime{2025, 12, 31}};
    const SalaryQuery query{tech, "delivered", 10.0, {}, "uk"};

    SalaryInputs inputs;
    // The first read after the store was filled also pays for loading its pages; not measured.
    inputs = read_salary_inputs(database::Stores::from_config(), tech, year);
    const double read_ms =
        median_ms(5, [&] { inputs = read_salary_inputs(database::Stores::from_config(), tech, year); });
    SalaryResult result;
    const double compute_ms = median_ms(5, [&] { result = compute_salary(inputs, query); });
    const double panel_ms = median_ms(5, [&] {
        result = compute_salary(read_salary_inputs(database::Stores::from_config(), tech, year), query);
    });
    auto t0 = Clock::now();
    post_salary(database::Stores::from_config(), posting_plan(result, tech, year, "delivered"),
                "Зарплата: Марта", result.salary, {2026, 1, 5});
    const double post_ms = ms_since(t0);
    auto after = compute_salary(read_salary_inputs(database::Stores::from_config(), tech, year), query);

    std::printf(
        "%-6s  %zu invoices, %zu stored jobs of the technician, %zu counted\n",
        casestore_test::mode_name(mode).c_str(), inputs.invoices.size(),
        [&] {
            std::size_t n = 0;
            for (auto& [id, v] : inputs.jobs_by_invoice) n += v.size();
            return n;
        }(),
        result.unpaid_job_ids.size());
    std::printf(
        "        read %.1f ms   compute %.1f ms   read+compute (the panel) %.1f ms   posting %.1f ms\n",
        read_ms, compute_ms, panel_ms, post_ms);
    std::printf("        salary %s, after posting %s\n", formats::fixed_text(result.salary).c_str(),
                formats::fixed_text(after.salary).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    database::set_up_process_memory();  // as the programs do
    int jobs = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (jobs <= 0) jobs = 20000;
    std::printf("A year's salary of one technician with %d jobs (median of 5 runs)\n", jobs);
    for (auto mode : casestore_test::modes()) run(mode, jobs);
    return 0;
}
