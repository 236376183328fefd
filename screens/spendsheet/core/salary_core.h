// salary_core: the outlays and salaries screen without a window. The date and shade texts, the
// technician list, month periods, the salary engine (one computation for the salary panel and the
// work-details dialog), the salary posting and the salary settings file.
//
//   auto inputs = spendsheet::read_salary_inputs("Ann", period);          // on a worker
//   auto result = spendsheet::compute_salary(inputs, {.tech = "Ann"});    // no store work
//   auto plan = spendsheet::posting_plan(result, "Ann", period, "delivered");
//   spendsheet::post_salary(plan, purpose, result.salary, today);         // one transaction
//
// Store functions open blocks of the connection context on config's DB_HISTORY_PATH, so they work
// the same in local and client mode; they block and belong on a worker thread. They throw what the
// block throws (database::DatabaseError, database::RemoteError) and SalaryDataError for a stored
// value that cannot be read. The rules never touch the store.
#pragma once

#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "casestore/casestore.h"
#include "formats/calendar.h"
#include "formats/formats.h"

namespace spendsheet {

// ---------------------------------------------------------------------------------------------
// Texts

// A date as the screen writes it: "Mar 05, 2025" when `tooth_system` is "US" (English month names
// whatever the language), else "05 бер 2025" / "05 Mar 2025" in `lang`. The time is never written.
std::string format_date_for_display(const std::optional<formats::DateTime>& dt, std::string_view lang,
                                    std::string_view tooth_system);

// A stored date text ("%Y-%m-%d", more may follow) written as above; the first 10 characters
// unchanged when they are no date.
std::string stored_date_for_display(std::string_view stored, std::string_view lang,
                                    std::string_view tooth_system);

// One line of translated shade labels for a stored shade record; text that is not a JSON object
// comes back unchanged.
std::string format_shade_phrasebook(std::string_view shade, std::string_view lang);

// The technicians of the lab profile's text ("Ann, Bob"): split at ",", trimmed, empty pieces
// dropped; {"N/A"} when none is left.
std::vector<std::string> technician_list(std::string_view technicians_text);

// ---------------------------------------------------------------------------------------------
// Periods

using formats::Period;
// The calendar month of `now`: first day to last day, both at 00:00.
inline Period month_of(const formats::DateTime& now) {
    return formats::month_of(now, formats::MonthBounds::midnight);
}
using formats::shift_month;

// The salary's bounds: none when `all_time`.
struct SalaryPeriod {
    std::optional<formats::DateTime> from;
    std::optional<formats::DateTime> to;
    bool operator==(const SalaryPeriod&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Salary engine

// A stored value the salary cannot be computed from (a price or quantity that is no number).
class SalaryDataError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One job of a technician: a stored technician_jobs row (with `id`) or a fallback job read from
// an invoice's technician text (without `id`). A job with price <= 0 is paid as a percentage of
// its invoice's total; the others price x quantity.
struct Job {
    std::optional<long long> id;
    long long invoice_id = 0;
    std::string tech_name;
    std::string process;
    long long qty = 1;
    double price = 0.0;
    long long is_paid_to_tech = 0;
    bool operator==(const Job&) const = default;
};

// The parts of a technician text, split at " + " and trimmed; a part of the form
// "Name (Process xQty @Price)" (the price optional, right after "@") is read into its groups.
struct TechnicianPart {
    std::string text;  // the trimmed part
    bool matched = false;
    std::string name, process, qty;
    std::optional<std::string> price;
};
std::vector<TechnicianPart> technician_parts(std::string_view technician_text);

// The fallback jobs of `tech` in an invoice's technician text: the bare name (trimmed, whole text)
// gives one whole-invoice percent job; "Ann (Crown x2 @ 150) + Bob (Crown x1)" gives one job per
// part naming the technician. A price group that is no number throws SalaryDataError.
std::vector<Job> fallback_jobs(std::string_view technician_text, const std::string& tech,
                               long long invoice_id, std::string_view lang);

// What the salary is computed from: the invoices of the period that can hold the technician's work
// (newest first) and the technician's stored jobs by invoice id.
struct SalaryInputs {
    std::vector<casestore::HistoryRow> invoices;
    std::map<long long, std::vector<Job>> jobs_by_invoice;
};

struct SalaryQuery {
    std::string tech;
    std::string condition = "delivered";  // "delivered_paid" also asks for paid invoices
    double percent = 10.0;                // for percent jobs
    // Percent of one invoice, by invoice number (the work-details dialog's own percents).
    std::map<std::string, double> custom_percents;
    std::string lang = "uk";  // the text of a whole-invoice fallback job
};

// The stored figures a salary was computed from: each counted stored job's quantity and price,
// and each counted invoice's total, paid and delivered states and technician text (which its
// fallback jobs come from).
struct SalaryBasis {
    struct JobFigures {
        long long id = 0;
        long long qty = 1;
        double price = 0.0;
        bool operator==(const JobFigures&) const = default;
    };
    struct InvoiceFigures {
        long long id = 0;
        double total = 0.0;
        int paid = 0;
        int is_delivered = 0;
        std::string technician;
        bool operator==(const InvoiceFigures&) const = default;
    };
    std::vector<JobFigures> jobs;
    std::vector<InvoiceFigures> invoices;
};

struct SalaryResult {
    double total_work = 0.0;  // the totals of the ready invoices with unpaid work, each once (rounded)
    double percent_base = 0.0;
    double fixed = 0.0;
    double salary = 0.0;  // rounded to 2 places
    std::vector<long long> unpaid_job_ids;
    std::vector<Job> fallback_jobs_to_create;
    SalaryBasis basis;
};

// The salary of `query.tech` over `inputs`. An invoice with stored jobs of the technician takes
// those; others their technician text. Only jobs with is_paid_to_tech 0 count; an invoice's total
// enters the percent base once, however many percent jobs it has. The salary is the sum over the
// percents of (percent / 100) x base plus the fixed part, rounded to 2 places. Throws
// SalaryDataError for a technician text price that is no number.
SalaryResult compute_salary(const SalaryInputs& inputs, const SalaryQuery& query);

// One job of the technician as the work-details dialog lists it.
struct SalaryLine {
    const casestore::HistoryRow* invoice = nullptr;  // into SalaryInputs::invoices
    Job job;
    bool delivered = false;
    bool ready = false;  // counts for the salary (delivered, and paid unless the condition is "delivered")
    bool percent_job = false;
    double percent = 0.0;   // the percent applied (percent jobs)
    double work_sum = 0.0;  // price x qty, or the invoice total for a percent job
    double salary = 0.0;    // 0 for a job that is not ready
};

struct WorkDetails {
    std::vector<SalaryLine> lines;  // invoice by invoice, jobs in stored order
    double total = 0.0;             // the sum of the lines' salaries, each in whole kopecks
};

// The work behind a salary, as the work-details dialog shows it: every job of the technician that
// is not marked paid (a mark of 1; an empty mark is listed), ready or not. Each percent job earns
// its invoice's percent of the invoice total, so two percent jobs of one invoice earn it twice;
// per-invoice percents apply to their invoice only. It differs from the rule above on purpose:
// the rule counts only jobs marked 0 and an invoice's total once. Throws SalaryDataError as above.
WorkDetails work_details(const SalaryInputs& inputs, const SalaryQuery& query);

// Reads the technician's stored jobs and the invoices of the period that hold any of them or whose
// technician text names the technician (no other invoice gives them work), both in pages, so a
// salary over all time is read at any size. Throws.
SalaryInputs read_salary_inputs(const database::Stores& stores, const std::string& tech,
                                const SalaryPeriod& period);

// ---------------------------------------------------------------------------------------------
// Posting

// What one posting covers, bound to the technician, period and condition it was computed for.
struct PostingPlan {
    std::string tech;
    SalaryPeriod period;
    std::string condition;
    std::vector<long long> job_ids;
    std::vector<Job> fallback_jobs;
    SalaryBasis basis;  // what the amount was computed from
};
PostingPlan posting_plan(const SalaryResult& result, const std::string& tech, const SalaryPeriod& period,
                         const std::string& condition);
// Whether the plan was computed for these choices (a posting for another selection is refused).
bool plan_matches(const PostingPlan& plan, const std::string& tech, const SalaryPeriod& period,
                  const std::string& condition);

// "Зарплата: Ann (01 бер 2025 / 31 бер 2025)" in `lang`.
std::string salary_purpose(std::string_view lang, const std::string& tech, const std::string& start_text,
                           const std::string& end_text);

// Stores the outlay (dated `today`), marks the plan's stored jobs paid by it and inserts its
// fallback jobs as paid, in one transaction: all of it or nothing. A plan job that is no longer
// unpaid (posted meanwhile elsewhere), or any figure of the plan's basis that is no longer as
// stored (a job's price or quantity, an invoice's total, states or technician text changed
// meanwhile elsewhere), fails the whole posting. Returns the outlay's id. Throws.
long long post_salary(const database::Stores& stores, const PostingPlan& plan, const std::string& purpose,
                      double amount, const formats::DateTime& today);

// A posting refused because the work it was computed from was paid or changed meanwhile elsewhere.
class StalePosting : public database::DatabaseError {
  public:
    using database::DatabaseError::DatabaseError;
};

// ---------------------------------------------------------------------------------------------
// Internal work sheet

// Writes the internal work sheet of a stored invoice (its works without prices, the tooth codes,
// the technicians' work from its items, else its own list, else its technician text, and the lab
// notes) as "Invoice_Internal_<number>.pdf" in the temporary folder, with the laboratory of
// `profile`, and returns the path. The document date is the invoice's date in the screen's form.
// Needs a QGuiApplication. Throws what the store and the document writer throw
// (printwork::OutputError for a file that cannot be written, locked() when a viewer holds it).
std::string write_internal_sheet(const database::Stores& stores, const casestore::HistoryRow& row,
                                 std::string_view lang, std::string_view tooth_system,
                                 const database::LabProfile& profile);

// ---------------------------------------------------------------------------------------------
// Salary settings ("salary_settings.json", shared with other screens' keys)

struct SalarySettings {
    bool all_time = true;
    std::string condition = "delivered";
    bool operator==(const SalarySettings&) const = default;
};

// The file is config::salary_settings_file(). The two keys of the file; the defaults for a missing file, key,
// or a file that is no JSON object.
SalarySettings load_salary_settings(const std::filesystem::path& file);

// Sets one key in the file through config::set_salary_setting (every other key kept in its
// order). A file that exists but holds no JSON object is left alone.
// No failure when it is written, else why nothing was.
std::exception_ptr save_salary_setting(const std::filesystem::path& file, const std::string& key,
                                       const formats::json& value);

// Sets one key only when the file holds none (through config::add_salary_setting): what a build of
// the screen stores, so that it never puts back over what another program stored after the screen
// read the file. False when nothing was written.
bool add_salary_setting(const std::filesystem::path& file, const std::string& key,
                        const formats::json& value);

}  // namespace spendsheet
