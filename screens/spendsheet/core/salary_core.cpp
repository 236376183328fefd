// The outlays and salaries screen's rules and store work.
#include "spendsheet/core/salary_core.h"

#include <regex>
#include <set>
#include <system_error>
#include <variant>

#include "config/config.h"
#include "database/database.h"
#include "database/queries.h"
#include "database/write_outcome.h"
#include "formats/record_values.h"
#include "phrasebook/phrasebook.h"
#include "phrasebook/shade_line.h"

namespace spendsheet {

namespace fs = std::filesystem;
using formats::DateTime;

namespace {

// Pads a single digit with a zero, 5 to "05", and leaves 12 as "12", so that days line up in both
// date forms.
std::string two_digits(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// The pattern is compiled once, on the first call, and shared by later ones. For "Ann (Crown x2
// @150)" the groups are 1 "Ann", 2 "Crown", 3 "2" and 4 "150"; without the "@" part group 4 stays
// unmatched.
const std::regex& part_pattern() {
    // Group 4 takes any run of digits and dots, so "1.2.3" matches too. Whether it is a number is
    // decided later, in fallback_jobs.
    static const std::regex re(R"(^(.*?)\s*\((.*?)\s*x(\d+)(?:\s*@([\d\.]+))?\)$)");
    return re;
}

// Accepts a number or a text that reads as one. A NULL or other text throws instead of counting as
// some default, since a guessed quantity would change the salary unnoticed.
long long stored_qty(const database::Value& v) {
    if (v.is_number()) return v.int_or(1);
    if (v.is_text())
        if (auto n = formats::parse_int(v.as_text())) return *n;
    throw SalaryDataError("a stored job quantity is no number");
}

// The price counterpart of stored_qty. Both are used by the salary's read and by the check before
// posting, so the two sides compare values converted the same way.
double stored_price(const database::Value& v) {
    if (v.is_number()) return v.real_or(0.0);
    if (v.is_text())
        if (auto n = formats::parse_real(v.as_text())) return *n;
    throw SalaryDataError("a stored job price is no number");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Texts

std::string format_date_for_display(const std::optional<DateTime>& dt, std::string_view lang,
                                    std::string_view tooth_system) {
    if (!dt) return {};
    if (tooth_system == "US") {
        const auto& months = phrasebook::get_list("months", "en");
        // Months count from 1 and the list from 0: March, month 3, is entry 2.
        return months.at(dt->month - 1) + " " + two_digits(dt->day) + ", " + std::to_string(dt->year);
    }
    const auto& months = phrasebook::get_list("months", lang);
    return two_digits(dt->day) + " " + months.at(dt->month - 1) + " " + std::to_string(dt->year);
}

std::string stored_date_for_display(std::string_view stored, std::string_view lang,
                                    std::string_view tooth_system) {
    // Cuts off a time part: "2025-03-05 14:30" becomes "2025-03-05". A shorter text is taken
    // whole.
    std::string head(stored.substr(0, 10));
    auto d = formats::parse_date(head, "%Y-%m-%d");
    return d ? format_date_for_display(d, lang, tooth_system) : head;
}

std::string format_shade_phrasebook(std::string_view shade, std::string_view lang) {
    return phrasebook::shade_line(shade, lang);
}

std::vector<std::string> technician_list(std::string_view technicians_text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    // For "Ann, Bob" (8 characters) the first pass ends at the comma at 3 and goes on at 4. The
    // second finds no comma, takes the rest and sets the position to 9, which ends the loop. The
    // "<=" allows a last pass over an empty piece, which is dropped.
    while (pos <= technicians_text.size()) {
        auto comma = technicians_text.find(',', pos);
        if (comma == std::string_view::npos) comma = technicians_text.size();
        auto name = formats::trim(technicians_text.substr(pos, comma - pos));
        if (!name.empty()) out.push_back(name);
        pos = comma + 1;
    }
    if (out.empty()) out.push_back("N/A");
    return out;
}

// ---------------------------------------------------------------------------------------------
// Salary engine

std::vector<TechnicianPart> technician_parts(std::string_view technician_text) {
    // Holds at least one part on return: an empty text gives a single empty, unmatched part. Parts
    // that don't fit the pattern are kept with `matched` false, so callers must test it before
    // using the groups.
    std::vector<TechnicianPart> out;
    std::string text(technician_text);
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto sep = text.find(" + ", pos);
        TechnicianPart part;
        part.text = formats::trim(text.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos));
        std::smatch m;
        // The match refers to characters inside part.text, so that text must stay unchanged until
        // the groups are copied out below; the part is moved only afterwards.
        if (std::regex_match(part.text, m, part_pattern())) {
            part.matched = true;
            part.name = formats::trim(m[1].str());
            part.process = formats::trim(m[2].str());
            // The quantity stays text here. fallback_jobs turns it into a number and reports one
            // that doesn't fit.
            part.qty = m[3].str();
            if (m[4].matched) part.price = m[4].str();
        }
        out.push_back(std::move(part));
        if (sep == std::string::npos) break;
        // Skips the three characters of " + ": in "Ann + Bob" the separator is at 3 and the next
        // part starts at 6.
        pos = sep + 3;
    }
    return out;
}

std::vector<Job> fallback_jobs(std::string_view technician_text, const std::string& tech,
                               long long invoice_id, std::string_view lang) {
    std::vector<Job> out;
    std::string text(technician_text);
    // The price 0 makes this a percent job, and the missing id tells compute_salary that no row
    // exists for it yet.
    if (formats::trim(text) == tech) {
        out.push_back(
            Job{std::nullopt, invoice_id, tech, phrasebook::get_t("full_invoice_percent", lang), 1, 0.0, 0});
        return out;
    }
    // Without a parenthesis no part can match the pattern, so the split is spared. "Ann + Bob"
    // therefore gives no job to either name.
    if (text.find('(') == std::string::npos) return out;
    for (const auto& part : technician_parts(text)) {
        // Names are compared exactly after trimming, so a different letter case is a different
        // technician.
        if (!part.matched || part.name != tech) continue;
        double price = 0.0;
        // A part without a price, or with price 0, keeps 0.0 and is paid as a percentage of the
        // invoice total.
        if (part.price) {
            auto p = formats::parse_real(*part.price);
            if (!p)
                throw SalaryDataError("the price \"" + *part.price + "\" of a technician text is no number");
            if (*p > 0) price = *p;
        }
        // The pattern lets only digits through, so a failure here means a number out of range.
        auto qty = formats::parse_int(part.qty);
        if (!qty) throw SalaryDataError("a technician text quantity is too large");
        out.push_back(Job{std::nullopt, invoice_id, tech, part.process, *qty, price, 0});
    }
    return out;
}

namespace {

// The jobs of `tech` in one invoice: its stored jobs when the technician has any there, else those
// of its technician text. `fallback` holds the latter when they are used.
const std::vector<Job>& invoice_jobs(const SalaryInputs& inputs, const casestore::HistoryRow& inv,
                                     const SalaryQuery& query, std::vector<Job>& fallback) {
    // An entry wins even when all its jobs are already paid. Falling back to the technician text
    // in that case would offer the same work for payment a second time.
    auto stored = inputs.jobs_by_invoice.find(inv.id);
    if (stored != inputs.jobs_by_invoice.end()) return stored->second;
    // The result refers either into `inputs` or to the caller's `fallback`, so that vector must
    // live, unchanged, as long as the jobs are used.
    fallback = fallback_jobs(inv.technician, query.tech, inv.id, query.lang);
    return fallback;
}

// Custom percents are looked up by invoice number, not by id. A custom percent of 0 applies as
// well; only a missing entry takes the query's percent.
double invoice_percent(const casestore::HistoryRow& inv, const SalaryQuery& query) {
    auto custom = query.custom_percents.find(inv.invoice_num);
    return custom != query.custom_percents.end() ? custom->second : query.percent;
}

}  // namespace

// With percent 10, an invoice of 1000 with two unpaid percent jobs and an invoice of 500 with one
// job of 150 x 2 give total_work 1500, percent_base 1000, fixed 300 and salary 10 / 100 x 1000 +
// 300 = 400.
SalaryResult compute_salary(const SalaryInputs& inputs, const SalaryQuery& query) {
    SalaryResult r;
    // Percent bases by the percent applied, so that without per-invoice percents the salary is
    // exactly (percent / 100) x base + fixed. The amounts in whole kopecks, each rounded once, summed
    // as integers.
    std::map<double, long long> base_by_percent;
    long long total_work = 0, fixed = 0, percent_base = 0;
    for (const auto& inv : inputs.invoices) {
        const bool ready = inv.is_delivered == 1 && (query.condition != "delivered_paid" || inv.paid == 1);
        if (!ready) continue;
        std::vector<Job> fallback;
        const auto& jobs = invoice_jobs(inputs, inv, query, fallback);
        const double percent = invoice_percent(inv, query);
        // Both flags start anew for each invoice, so its total enters the gross sum and the
        // percent base at most once each, whatever the number of jobs.
        bool counted_gross = false, counted_percent = false;
        for (const auto& job : jobs) {
            // Drops jobs marked paid and also those with the mark -1, which read_salary_inputs
            // sets for an unreadable mark.
            if (job.is_paid_to_tech != 0) continue;
            // The id decides how posting settles the job: a stored row is marked paid, a fallback
            // job is inserted as a new row.
            if (job.id) {
                r.unpaid_job_ids.push_back(*job.id);
                r.basis.jobs.push_back({*job.id, job.qty, job.price});
            } else {
                r.fallback_jobs_to_create.push_back(job);
            }
            // Reached only for an unpaid job, so an invoice whose jobs are all paid adds neither
            // to the gross total nor to the basis.
            if (!counted_gross) {
                total_work += database::kopecks(inv.total);
                counted_gross = true;
                r.basis.invoices.push_back({inv.id, inv.total, inv.paid, inv.is_delivered, inv.technician});
            }
            // One invoice can feed both branches: a priced job adds price x quantity to the fixed
            // part, while a percent job beside it still brings in the whole invoice total.
            if (job.price > 0) {
                fixed += database::kopecks(job.price * static_cast<double>(job.qty));
            } else if (!counted_percent) {
                percent_base += database::kopecks(inv.total);
                base_by_percent[percent] += database::kopecks(inv.total);
                counted_percent = true;
            }
        }
    }
    // Summed in the order percent part first, then fixed, as (percent / 100) x base + fixed.
    double percent_part = 0.0;
    // The products stay unrounded until the final round2. 10% of 100.04 and 15% of 100.03 are
    // 10.004 and 15.0045, together 25.0085 and so 25.01; rounding each first would give 25.00.
    for (const auto& [pct, base] : base_by_percent) percent_part += pct / 100.0 * database::money_of(base);
    r.fixed = database::money_of(fixed);
    r.percent_base = database::money_of(percent_base);
    r.total_work = database::money_of(total_work);
    r.salary = formats::round2(percent_part + r.fixed);
    return r;
}

// The lines point into `inputs.invoices`, so the inputs must outlive the result and that vector
// must not be changed while the lines are in use.
WorkDetails work_details(const SalaryInputs& inputs, const SalaryQuery& query) {
    WorkDetails d;
    long long total = 0;
    for (const auto& inv : inputs.invoices) {
        const bool delivered = inv.is_delivered == 1;
        const bool ready = delivered && (query.condition == "delivered" || inv.paid == 1);
        std::vector<Job> fallback;
        const auto& jobs = invoice_jobs(inputs, inv, query, fallback);
        const double percent = invoice_percent(inv, query);
        for (const auto& job : jobs) {
            // A mark of -1 passes here, though compute_salary drops it, so a listed job need not
            // be part of the salary.
            if (job.is_paid_to_tech == 1) continue;
            // The limit mirrors compute_salary: price above 0 is a priced job, anything else a
            // percent job.
            SalaryLine line{&inv, job, delivered, ready, job.price <= 0, 0.0, 0.0, 0.0};
            if (line.percent_job) {
                line.percent = percent;
                line.work_sum = inv.total;
                if (ready) line.salary = inv.total * (percent / 100.0);
            } else {
                line.work_sum = job.price * static_cast<double>(job.qty);
                if (ready) line.salary = line.work_sum;
            }
            // Each line is rounded to kopecks before adding. Lines of 10.004 and 15.0045 total
            // 25.00 here, where compute_salary, rounding the sum, gives 25.01.
            total += database::kopecks(line.salary);
            d.lines.push_back(std::move(line));
        }
    }
    d.total = database::money_of(total);
    return d;
}

SalaryInputs read_salary_inputs(const database::Stores& stores, const std::string& tech,
                                const SalaryPeriod& period) {
    // The invoices of the period that can hold work of the technician (a stored job of theirs, or a
    // technician text naming them: the fallback jobs come from it), and their jobs, read together a
    // slice of the period at a time and in one state: a save of an invoice writes its jobs again
    // under new ids, so a slice reads an invoice and its jobs in the same block, and an invoice saved
    // meanwhile counts once, as it was or as it is. A salary over all time is read at any size, and
    // other workstations' saves go on between the slices. The "+" keeps the technician's index out:
    // the jobs are found by their invoices.
    casestore::HistoryFilter filter;
    filter.date_from = period.from;
    filter.date_to = period.to;
    filter.work_of = tech;
    casestore::InvoiceParts invoices;
    database::SliceParts<std::vector<Job>> jobs;
    std::vector<database::Walk> walks;
    casestore::add_filtered_invoice_walks(
        stores.history(), filter, walks, invoices, 20'000,
        [&](database::Connection& conn, const std::string& condition, const database::Params& params,
            std::size_t walk, std::size_t slice) {
            // Jobs are gathered in a separate part for each walk and slice and are put together
            // only after read_one_state has returned.
            std::vector<Job>& part = jobs.fresh(walk, slice);
            database::Params all;
            all.reserve(params.size() + 1);
            all.insert(all.end(), params.begin(), params.end());
            // The technician goes last because the "?" for the name follows those inside
            // `condition`.
            all.emplace_back(std::string(tech));
            conn.cursor().execute_each(
                "SELECT invoice_id, id, tech_name, process, qty, price, is_paid_to_tech FROM technician_jobs "
                "WHERE invoice_id IN (SELECT id FROM invoices WHERE " +
                    condition + ") AND +tech_name = ? ORDER BY invoice_id, id",
                all, [&](database::Row&& row) {
                    Job job;
                    job.invoice_id = row.at(0).int_or(0);
                    // Sets the id on every stored job, which is what tells it from a fallback job
                    // later.
                    job.id = row.at(1).int_or(0);
                    job.tech_name = row.at(2).text_or(tech);
                    // The process column may hold NULL, text or a number; NULL is shown as "-" and
                    // a number is written out as text.
                    job.process = row.at(3).is_null()   ? "-"
                                  : row.at(3).is_text() ? row.at(3).as_text()
                                                        : formats::g_text(row.at(3).real_or(0));
                    job.qty = stored_qty(row.at(4));
                    job.price = stored_price(row.at(5));
                    // A NULL or text mark is neither paid nor unpaid: it never counts.
                    job.is_paid_to_tech = row.at(6).is_number() ? row.at(6).int_or(-1) : -1;
                    part.push_back(std::move(job));
                });
        });
    database::read_one_state(stores.history(), walks);
    SalaryInputs in;
    // An invoice gets a map entry only when it has at least one job of the technician.
    // invoice_jobs relies on this: an empty entry would hide the fallback jobs. The query's order
    // keeps the jobs of one invoice in id order.
    jobs.each([&](std::vector<Job>& part) {
        for (Job& job : part) in.jobs_by_invoice[job.invoice_id].push_back(std::move(job));
    });
    invoices.each([&](std::vector<casestore::HistoryRow>& part) {
        for (casestore::HistoryRow& invoice : part) in.invoices.push_back(std::move(invoice));
    });
    return in;
}

// ---------------------------------------------------------------------------------------------
// Posting

PostingPlan posting_plan(const SalaryResult& result, const std::string& tech, const SalaryPeriod& period,
                         const std::string& condition) {
    // The values are given in the order of PostingPlan's members, so a member added or moved there
    // must be matched here.
    return {tech, period, condition, result.unpaid_job_ids, result.fallback_jobs_to_create, result.basis};
}

bool plan_matches(const PostingPlan& plan, const std::string& tech, const SalaryPeriod& period,
                  const std::string& condition) {
    return plan.tech == tech && plan.period == period && plan.condition == condition;
}

std::string salary_purpose(std::string_view lang, const std::string& tech, const std::string& start_text,
                           const std::string& end_text) {
    return phrasebook::get_t("salary_prefix", lang) + " " + tech + " (" + start_text + " / " + end_text + ")";
}

namespace {

// "?,?,?" for `n` values.
std::string placeholders_for(std::size_t n) {
    // Gives an empty text for n = 0; the callers here test for an empty list before building their
    // IN clause.
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
    return out;
}

// Whether the stored figures are still those `basis` holds, read as the salary read them.
bool basis_unchanged(database::Cursor& cur, const SalaryBasis& basis) {
    if (!basis.jobs.empty()) {
        database::Params ids;
        for (const auto& job : basis.jobs) ids.push_back(job.id);
        // Rows may come back in any order, so they are keyed by id and looked up from the basis.
        std::map<long long, SalaryBasis::JobFigures> stored;
        for (const auto& row : cur.execute("SELECT id, qty, price FROM technician_jobs WHERE id IN (" +
                                               placeholders_for(ids.size()) + ")",
                                           ids)
                                   .fetchall()) {
            const long long id = row.at(0).int_or(0);
            stored[id] = {id, stored_qty(row.at(1)), stored_price(row.at(2))};
        }
        // A job whose row is gone counts as changed, just like one with another quantity or price.
        for (const auto& job : basis.jobs)
            if (auto it = stored.find(job.id); it == stored.end() || !(it->second == job)) return false;
    }
    if (!basis.invoices.empty()) {
        database::Params ids;
        for (const auto& invoice : basis.invoices) ids.push_back(invoice.id);
        std::map<long long, SalaryBasis::InvoiceFigures> stored;
        for (const auto& row :
             cur.execute("SELECT id, total, paid, is_delivered, technician FROM invoices WHERE id IN (" +
                             placeholders_for(ids.size()) + ")",
                         ids)
                 .fetchall()) {
            const long long id = row.at(0).int_or(0);
            // Figures are compared exactly, so a total that differs by one kopeck is a change. For
            // fallback jobs, which have no id to compare, the technician text is what shows that
            // their source was edited.
            stored[id] = {id, row.at(1).real_or(0.0), static_cast<int>(row.at(2).int_or(0)),
                          static_cast<int>(row.at(3).int_or(0)), formats::stored_text(row.at(4).variant())};
        }
        for (const auto& invoice : basis.invoices)
            if (auto it = stored.find(invoice.id); it == stored.end() || !(it->second == invoice))
                return false;
    }
    return true;
}

}  // namespace

long long post_salary(const database::Stores& stores, const PostingPlan& plan, const std::string& purpose,
                      double amount, const DateTime& today) {
    // The checks below read what decides the writes: the block holds the write lock from its start.
    // The largest outlay id before the posting: its outlay, above it, tells a posting whose commit's
    // outcome was unknown (outlay and jobs are stored together or not at all).
    const std::string day = formats::format_date(today, "%Y-%m-%d");
    // Shared by both callbacks: the writing one fills it in, and the other holds its own pointer
    // to read it when the commit's outcome has to be found out.
    auto before = std::make_shared<long long>(0);
    return database::write_once<long long>(
        stores.history(),
        [&](database::Connection& conn) {
            auto cur = conn.cursor();
            *before = cur.execute("SELECT COALESCE(MAX(id), 0) FROM outlays").fetchone()->at(0).int_or(0);
            // The amount was computed from these figures: another workstation that changed one of
            // them meanwhile made it stale.
            if (!basis_unchanged(cur, plan.basis)) throw StalePosting("the work was changed meanwhile");
            // A fallback job stands for an invoice on which the technician has no stored job; once
            // another workstation has posted it, the invoice has one and the plan is stale.
            std::set<std::pair<long long, std::string>> fallback_invoices;
            // Several fallback jobs of one invoice collapse into one pair, so each invoice is
            // queried once.
            for (const auto& job : plan.fallback_jobs)
                fallback_invoices.emplace(job.invoice_id, job.tech_name);
            for (const auto& [invoice_id, tech] : fallback_invoices) {
                if (cur.execute(
                           "SELECT 1 FROM technician_jobs WHERE invoice_id = ? AND tech_name = ? LIMIT 1",
                           {invoice_id, tech})
                        .fetchone())
                    throw StalePosting("some of the jobs were paid meanwhile");
            }
            // The outlay goes in before the jobs because they store its id. A later throw has to
            // undo this row too, which is why all the writes share one block.
            cur.execute("INSERT INTO outlays (date, purpose, amount) VALUES (?, ?, ?)",
                        {day, purpose, amount});
            auto outlay_id = cur.lastrowid();
            if (!outlay_id) throw database::DatabaseError("the outlay row got no id");
            if (!plan.job_ids.empty()) {
                // The outlay id comes first, as its "?" in SET stands before those of the IN list.
                database::Params params{*outlay_id};
                params.insert(params.end(), plan.job_ids.begin(), plan.job_ids.end());
                // The condition on the mark makes the row count tell: with three planned jobs, one
                // of them paid elsewhere, only two rows change and the posting is refused.
                cur.execute("UPDATE technician_jobs SET is_paid_to_tech = 1, outlay_id = ? WHERE id IN (" +
                                placeholders_for(plan.job_ids.size()) + ") AND is_paid_to_tech = 0",
                            params);
                // An UPDATE touches a row once even if its id is listed twice, so {7, 7, 9} must
                // be expected to change 2 rows, not 3.
                std::set<long long> distinct(plan.job_ids.begin(), plan.job_ids.end());
                if (cur.rowcount() != static_cast<long long>(distinct.size()))
                    throw StalePosting("some of the jobs were paid meanwhile");
            }
            // These rows are stored already paid. From then on the invoice has a stored job of the
            // technician, so invoice_jobs no longer reads the text and the work isn't offered
            // again.
            if (!plan.fallback_jobs.empty()) {
                std::vector<database::Params> rows;
                for (const auto& job : plan.fallback_jobs)
                    rows.push_back(
                        {job.invoice_id, job.tech_name, job.process, job.qty, job.price, *outlay_id});
                cur.executemany(
                    "INSERT INTO technician_jobs (invoice_id, tech_name, process, qty, price, "
                    "is_paid_to_tech, outlay_id) VALUES (?, ?, ?, ?, ?, 1, ?)",
                    rows);
            }
            return *outlay_id;
        },
        [before, day, purpose, amount](database::Connection& conn) -> std::optional<long long> {
            // Looks above the remembered id only, so an older outlay with the same day, purpose
            // and amount isn't taken for this one.
            return casestore::outlay_stored_after(conn, *before, day, purpose, amount);
        });
}

// ---------------------------------------------------------------------------------------------
// Salary settings

SalarySettings load_salary_settings(const fs::path& file) {
    SalarySettings s;
    auto obj = config::read_salary_settings(file);
    if (!obj) return s;
    // A key with a value of the wrong type is passed over like a missing one and leaves the
    // default; the other key is still read.
    if (auto it = obj->find("salary_all_time"); it != obj->end() && it->is_boolean())
        s.all_time = it->get<bool>();
    if (auto it = obj->find("salary_cond"); it != obj->end() && it->is_string())
        s.condition = it->get<std::string>();
    return s;
}

std::exception_ptr save_salary_setting(const fs::path& file, const std::string& key,
                                       const formats::json& value) {
    return config::set_salary_setting(file, key, value);
}

bool add_salary_setting(const fs::path& file, const std::string& key, const formats::json& value) {
    auto outcome = config::add_salary_setting(file, key, value);
    // Any outcome other than a bool becomes false, so the caller can't tell a key already held
    // from a write that failed. The type test must come first, as std::get throws on another
    // alternative.
    return std::holds_alternative<bool>(outcome) && std::get<bool>(outcome);
}

}  // namespace spendsheet
