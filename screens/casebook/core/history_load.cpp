// The store reads of one reload of the history screen.
#include "casebook/core/history_load.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

#include "casebook/core/actions.h"
#include "casebook/core/documents.h"
#include "casebook/core/folders.h"
#include "casebook/core/settings.h"
#include "config/config.h"
#include "database/database.h"
#include "formats/record_values.h"
#include "mailer/mailer.h"
#include "phrasebook/phrasebook.h"

namespace casebook {

namespace {

// The page, totals and report reads all get their conditions here, so one query selects the same
// invoices for each. An empty search and an unchosen stage stay unset. The current day comes from
// the query and not from the clock, so reads of one query cannot differ over midnight.
casestore::HistoryFilter filter_of(const HistoryQuery& q, const casestore::PaymentFilter& payment) {
    casestore::HistoryFilter f;
    f.date_from = q.date_from;
    f.date_to = q.date_to;
    if (!q.search.empty()) f.search_query = q.search;
    f.payment_status = payment;
    if (q.stage) f.stage = std::string(stage_name(*q.stage));
    f.today = q.today;
    return f;
}

}  // namespace

casestore::HistoryFilter history_filter(const HistoryQuery& query) { return filter_of(query, query.payment); }

namespace {

// Common end of the page reads. The rows are moved into `load` first, so the invoice numbers have
// to be gathered from load.rows. Media marks are looked up for the numbers on this page alone.
HistoryPageLoad page_load(casestore::HistoryPage read, const std::filesystem::path& data_dir) {
    HistoryPageLoad load;
    load.rows = std::move(read.rows);
    for (const auto& [id, number] : read.internal_numbers) load.internal_numbers[id] = number;
    load.first = std::move(read.first);
    load.last = std::move(read.last);
    std::set<std::string> numbers;
    for (const auto& row : load.rows) numbers.insert(row.invoice_num);
    load.media = invoices_with_media(data_dir, numbers);
    return load;
}

}  // namespace

HistoryPageLoad load_history_page(const database::Stores& stores, const HistoryQuery& query, int page,
                                  const std::filesystem::path& data_dir, int page_size) {
    // Pages count from 1, and smaller values are read as 1: page 3 with 50 rows a page starts at
    // offset 100. The cast comes before the multiplication, so a high page number does not
    // overflow an int.
    long long offset = static_cast<long long>(std::max(page, 1) - 1) * page_size;
    return page_load(casestore::get_history_page(stores.history(), history_filter(query), offset, page_size),
                     data_dir);
}

HistoryPageLoad load_history_page(const database::Stores& stores, const HistoryQuery& query,
                                  const PageRequest& request, const std::filesystem::path& data_dir,
                                  int page_size) {
    // Picks the read by what the request carries. A neighbouring row lets the store continue from
    // that row, and the offset read is left for requests that give nothing to start from. `after`
    // is tried before `before`, so a request with both moves forward.
    const casestore::HistoryFilter filter = history_filter(query);
    // Page 1 never continues after a row: it has to start at the top of the list, whatever the
    // request still carries.
    if (request.page > 1 && request.after)
        return page_load(
            casestore::get_history_page_next_to(stores.history(), filter, *request.after, true, page_size),
            data_dir);
    if (request.before)
        return page_load(
            casestore::get_history_page_next_to(stores.history(), filter, *request.before, false, page_size),
            data_dir);
    // Reads the end of the list directly. The row count is limited to one page: a tail of 23 with
    // a page size of 50 asks for 23 rows, a tail of 80 for 50.
    if (request.page > 1 && request.tail > 0)
        return page_load(casestore::get_history_tail(stores.history(), filter,
                                                     std::min<long long>(request.tail, page_size)),
                         data_dir);
    return load_history_page(stores, query, request.page, data_dir, page_size);
}

HistoryTotalsLoad load_history_totals(const database::Stores& stores, const HistoryQuery& query) {
    HistoryTotalsLoad out;
    casestore::HistoryTotals totals = casestore::get_history_totals(stores.history(), history_filter(query));
    out.rows = totals.count;
    out.sums.summary = totals.summary;
    out.sums.moved = totals.moved;
    out.sole_doctor = std::move(totals.sole_doctor);
    out.sole_clinic = std::move(totals.sole_clinic);
    // Added up in whole kopecks and turned into money once at the end, so binary fractions cannot
    // pile up: 0.10 and 0.20 add as 10 + 20 = 30 and come back as 0.30. Outlays follow the dates
    // of the query only; search, payment and stage do not narrow them.
    long long outlays = 0;
    for (const auto& outlay : casestore::get_outlays(stores.history(), query.date_from, query.date_to))
        outlays += database::kopecks(outlay.amount);
    out.sums.outlays = database::money_of(outlays);
    return out;
}

CardSums load_card_sums(const database::Stores& stores, const HistoryQuery& query) {
    // Runs the complete totals read and drops the row count and the sole doctor and clinic. A
    // caller that needs those too should call load_history_totals once instead of both.
    return load_history_totals(stores, query).sums;
}

namespace {

// A sum as SQLite's SUM gives it, added up from the sums of parts: NULL for nothing, an integer while
// every part is one (and fits), a real otherwise.
database::Value add_sums(const database::Value& a, const database::Value& b) {
    // Two NULLs give NULL, because `b` is returned as it is.
    if (a.is_null()) return b;
    if (b.is_null()) return a;
    long long whole = 0;
    // 2 and 3 give the integer 5, while 2 and 1.5 give 3.5. Two integers whose sum does not fit
    // fall through to the real addition instead of wrapping around.
    if (a.is_int() && b.is_int() && !__builtin_add_overflow(a.as_int(), b.as_int(), &whole)) return whole;
    return a.real_or(0.0) + b.real_or(0.0);
}

}  // namespace

// Works in two stages. The database groups each slice of invoices by work type, and since one type
// can turn up in many slices, the partial sums are merged here by type. The result is sorted by
// amount, largest first.
std::vector<WorkTypeSum> load_work_type_sums(const database::Stores& stores,
                                             const std::optional<DateTime>& from,
                                             const std::optional<DateTime>& to) {
    // The items' amounts in whole kopecks, summed as integers (database::kopecks_sql).
    const std::string sql = "SELECT w, SUM(q), TOTAL(" + database::kopecks_sql("a") +
                            ") FROM (SELECT i.work_type AS w, i.quantity AS q, " +
                            database::stored_amount_sql("i.total_item") +
                            " AS a\n"
                            "FROM invoice_items i\n"
                            "JOIN invoices h ON i.invoice_id = h.id\n"
                            "WHERE ";
    // A slice's sums by work type. A period walks the date index (the same whole-day bounds as the list
    // and the cards, so the three agree at the edges), all time the invoices by id: in short blocks
    // in one state, so that others' saves go on.
    using Sums = std::vector<std::pair<database::Value, std::pair<database::Value, database::Value>>>;
    // One part per slice keeps the partial results apart until all slices are read; only then are
    // they merged.
    database::SliceParts<Sums> parts;
    std::vector<database::Walk> walks = database::invoice_walks(from, to, false, true, "h");
    // Only the query is set here. The walk supplies condition and parameters, and the rows are
    // read when read_one_state runs it. The alias "h" passed above has to match the one in the SQL
    // text.
    walks.front().read = [&](database::Connection& conn, const std::string& condition,
                             const database::Params& params, std::size_t slice) {
        Sums& part = parts.fresh(0, slice);
        conn.cursor().execute_each(
            sql + condition + database::ROWS_STEP + ") GROUP BY w", params, [&](database::Row&& row) {
                // The columns come in the order of the SELECT: work type, quantity sum, amount in
                // kopecks. The values are moved out of the row, which is not used afterwards.
                std::vector<database::Value> v = std::move(row).release_values();
                part.emplace_back(std::move(v.at(0)), std::make_pair(std::move(v.at(1)), std::move(v.at(2))));
            });
    };
    database::read_one_state(stores.history(), walks);
    // Keyed by the stored value itself and not by its text, so a number and a text that look alike
    // stay two types. A new key starts with a NULL quantity and 0 kopecks, which add_sums and the
    // addition below take as nothing yet.
    std::map<database::Value::Variant, std::pair<database::Value, long long>> by_type;
    parts.each([&](Sums& part) {
        for (auto& [type, sums] : part) {
            auto& into = by_type[type.variant()];
            into.first = add_sums(into.first, sums.first);
            into.second += database::kopecks_of(sums.second);
        }
    });
    std::vector<WorkTypeSum> out;
    for (const auto& [type, sums] : by_type) {
        // A work type that is not stored as text, NULL included, keeps its sums but gets an empty
        // name.
        const std::string* text = std::get_if<std::string>(&type);
        out.push_back({text ? *text : std::string(), formats::stored_text(sums.first.variant()),
                       database::money_of(sums.second)});
    }
    // A stable sort leaves types with equal amounts in the order of the map, so the same data
    // gives the same list each time.
    std::stable_sort(out.begin(), out.end(),
                     [](const WorkTypeSum& a, const WorkTypeSum& b) { return a.amount > b.amount; });
    return out;
}

InternalNumbers load_internal_numbers(const database::Stores& stores, const std::optional<DateTime>& from,
                                      const std::optional<DateTime>& to) {
    // Only the period's numbers, as integers: the rows of a month need a few hundred of them, not a
    // text for every invoice ever saved. A period walks its invoices by the date index, all time the
    // numbers themselves: in short blocks in one state.
    InternalNumbers numbers;
    // One bound is enough to take the period road below; this branch needs both to be absent.
    if (!from && !to) {
        // Walks the number table by invoice id without joining the invoices, as there is no date
        // to test. Rows without an internal number are left out, so a missing key means that the
        // invoice has none.
        database::for_each_row_by_key(
            stores.history(),
            {"n.invoice_id", {"n.internal_num"}, "internal_numbers n", "n.internal_num IS NOT NULL", {}, ""},
            [&](database::Row&& row) { numbers[row.at(0).int_or(0)] = row.at(1).int_or(0); });
        return numbers;
    }
    // As with the work types, each slice fills its own part and the map is built after the walk.
    // The invoices table keeps its own name in this query because no alias is given to
    // invoice_walks.
    database::SliceParts<std::vector<std::pair<long long, long long>>> parts;
    std::vector<database::Walk> walks = database::invoice_walks(from, to, false);
    walks.front().read = [&](database::Connection& conn, const std::string& condition,
                             const database::Params& params, std::size_t slice) {
        auto& part = parts.fresh(0, slice);
        conn.cursor().execute_each(
            "SELECT n.invoice_id, n.internal_num FROM invoices JOIN internal_numbers n ON n.invoice_id = "
            "invoices.id WHERE " +
                condition + " AND n.internal_num IS NOT NULL",
            params,
            [&](database::Row&& row) { part.emplace_back(row.at(0).int_or(0), row.at(1).int_or(0)); });
    };
    database::read_one_state(stores.history(), walks);
    parts.each([&](auto& part) {
        for (const auto& [id, number] : part) numbers[id] = number;
    });
    return numbers;
}

HistoryLoad load_history(const database::Stores& stores, const HistoryQuery& query,
                         const std::filesystem::path& data_dir) {
    HistoryLoad load;
    // The page result is a base of HistoryLoad, so it is assigned to that part alone; the totals
    // are then read with the same query and fill the rest. A reload starts at page 1.
    static_cast<HistoryPageLoad&>(load) = load_history_page(stores, query, 1, data_dir);
    load.totals = load_history_totals(stores, query);
    return load;
}

std::vector<HistoryRow> load_report_rows(const database::Stores& stores, const HistoryQuery& query) {
    // The filter is the one of the list, but no page limits the rows: a report covers every
    // invoice the query selects.
    return casestore::get_filtered_history(stores.history(), history_filter(query));
}

namespace {

printwork::DateValue date_value(const DateTime& d) {
    return std::chrono::year_month_day{std::chrono::year{d.year},
                                       std::chrono::month(static_cast<unsigned>(d.month)),
                                       std::chrono::day(static_cast<unsigned>(d.day))};
}

// A report file of its own: the name is claimed by creating the file under a lock, so two reports
// written within one second get two names.
std::string claim_report_path(const DateTime& now) {
    // Static, so all callers share the one lock. Without it two threads could both find a name
    // free before either had created the file.
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    char stamp[16];
    // At 14:05:09 the stamp is "140509", giving "Report_140509"; a second report of that second
    // becomes "Report_140509_2", a third "Report_140509_3".
    std::snprintf(stamp, sizeof stamp, "%02d%02d%02d", now.hour, now.minute, now.second);
    for (int n = 1;; ++n) {
        std::string name = "Report_" + std::string(stamp) + (n == 1 ? "" : "_" + std::to_string(n));
        std::string path = config::get_temp_pdf_path(name);
        if (std::filesystem::exists(path)) continue;
        // The temporary stream creates an empty file and closes it at once, so the name is taken
        // before the lock is released. The report is written to the same path later.
        std::ofstream(path, std::ios::binary);
        return path;
    }
}

}  // namespace

// Prints the rows it is given and does not read them again, so the report matches what the caller
// selected. The query supplies the payment filter, the time stamp and the bounds of the internal
// numbers; `period` supplies the dates printed as start and end.
DocumentResult write_period_report(const database::Stores& stores, const std::vector<HistoryRow>& rows,
                                   const HistoryQuery& query, const Period& period,
                                   const std::string& currency, const std::filesystem::path& base_dir,
                                   const std::string& lang, const database::LabProfile& profile) {
    DocumentResult result;
    try {
        printwork::ReportArgs args;
        args.my_info = profile;
        for (const auto& row : rows) args.invoices.push_back(printwork::to_report_row(row));
        args.start_date = date_value(period.start);
        args.end_date = date_value(period.end);
        args.current_payment_filter = query.payment;
        args.currency = currency;
        args.lang = lang;
        args.history_store = stores.history();
        args.num_mode = num_mode_of(load_history_settings(config::salary_settings_file(base_dir)));
        // The numbers are read only when the report prints them, and for the whole period, so the
        // map can hold invoices that are not among `rows`.
        if (args.num_mode == "internal") {
            for (const auto& [id, number] : load_internal_numbers(stores, query.date_from, query.date_to)) {
                char text[24];
                // At least three digits: 7 becomes "007", 1234 stays "1234". The buffer holds the
                // longest long long with its sign.
                std::snprintf(text, sizeof text, "%03lld", number);
                args.internal_map[id] = text;
            }
        }
        // Claimed after the settings and numbers are read, so a failure there leaves no empty file
        // behind.
        result.path = claim_report_path(query.today);
        args.output_path = result.path;
        printwork::PDFInvoice pdf;
        pdf.generate_report(args);
    } catch (const std::exception& e) {
        // The path may already be set at this point; the error text decides whether the report
        // counts as written.
        result.error = document_error(e, lang);
    }
    return result;
}

// Guards against mailing one doctor's figures to another. A row with a blank doctor or clinic does
// not object, any other must match exactly, and an empty list matches everyone, so
// mail_period_report tests for that beforehand.
bool rows_match_recipient(const std::vector<HistoryRow>& rows, const ReportRecipient& to) {
    for (const auto& row : rows) {
        if (!row.doctor.empty() && row.doctor != to.doctor) return false;
        if (!row.clinic.empty() && row.clinic != to.clinic) return false;
    }
    return true;
}

// Goes from cheap checks to costly work: rows present, recipient unchanged, address known, and
// only then the report is written and mailed. Each failed step returns with its own message, and
// nothing after it runs.
ReportMailOutcome mail_period_report(const database::Stores& stores, const std::vector<HistoryRow>& rows,
                                     const ReportRecipient& to, const HistoryQuery& query,
                                     const Period& period, const std::string& currency,
                                     const std::filesystem::path& base_dir, const std::string& lang,
                                     const database::LabProfile& profile) {
    using Status = ReportMailOutcome::Status;
    ReportMailOutcome out;
    // Without rows the outcome is returned with its initial status, so callers can tell this case
    // from a failure.
    if (rows.empty()) return out;
    // Set ahead of the work, so that every early return and every exception below reports a
    // failure; only an answer from the mailer replaces it.
    out.status = Status::failed;
    try {
        if (!rows_match_recipient(rows, to)) {
            out.message =
                phrasebook::get_t("report_recipient_changed", lang,
                                  {{"doctor", to.doctor}, {"clinic", detail_text(to.clinic, true)}});
            return out;
        }
        // The first row can stand for all, since the check above found none that names another
        // doctor or clinic. The address is kept in the outcome even when it turns out to be
        // missing.
        out.doctor_email = rows.front().doctor_email;
        if (missing_address(out.doctor_email)) {
            out.message = phrasebook::get_t("report_doctor_without_email", lang, {{"doctor", to.doctor}});
            return out;
        }
        DocumentResult written =
            write_period_report(stores, rows, query, period, currency, base_dir, lang, profile);
        // Kept before the result is tested, so the outcome names the file on failure too, if a
        // path had been claimed by then.
        out.path = written.path;
        if (!written.ok()) {
            out.message = written.error;
            return out;
        }
        auto [sent, message] =
            mailer::send_report_pdf_email(profile.email, profile.password, out.doctor_email, to.doctor,
                                          written.path, profile.to_json(), lang);
        // `refused` means that the report exists but the mailer did not get it accepted, while
        // `failed` covers everything before that and any exception. The mailer's own text goes
        // along in both of its answers.
        out.status = sent ? Status::sent : Status::refused;
        out.message = message;
    } catch (const std::exception& e) {
        out.message = e.what();
    }
    return out;
}

}  // namespace casebook
