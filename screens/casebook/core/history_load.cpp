// The store reads of one reload of the history screen.
#include "casebook/core/history_load.h"

#include <chrono>
#include <cstdio>
#include <fstream>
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
    long long offset = static_cast<long long>(std::max(page, 1) - 1) * page_size;
    return page_load(casestore::get_history_page(stores.history(), history_filter(query), offset, page_size),
                     data_dir);
}

HistoryPageLoad load_history_page(const database::Stores& stores, const HistoryQuery& query,
                                  const PageRequest& request, const std::filesystem::path& data_dir,
                                  int page_size) {
    const casestore::HistoryFilter filter = history_filter(query);
    if (request.page > 1 && request.after)
        return page_load(
            casestore::get_history_page_next_to(stores.history(), filter, *request.after, true, page_size),
            data_dir);
    if (request.before)
        return page_load(
            casestore::get_history_page_next_to(stores.history(), filter, *request.before, false, page_size),
            data_dir);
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
    out.sole_doctor = std::move(totals.sole_doctor);
    out.sole_clinic = std::move(totals.sole_clinic);
    for (const auto& outlay : casestore::get_outlays(stores.history(), query.date_from, query.date_to))
        out.sums.outlays += outlay.amount;
    return out;
}

CardSums load_card_sums(const database::Stores& stores, const HistoryQuery& query) {
    return load_history_totals(stores, query).sums;
}

std::vector<WorkTypeSum> load_work_type_sums(const database::Stores& stores,
                                             const std::optional<DateTime>& from,
                                             const std::optional<DateTime>& to) {
    std::string sql =
        "SELECT i.work_type, SUM(i.quantity), SUM(i.total_item)\n"
        "FROM invoice_items i\n"
        "JOIN invoices h ON i.invoice_id = h.id";
    database::Params params;
    if (from || to) {
        // The same whole-day bounds as the list and the cards, so the three agree at the edges.
        std::string bounds;
        database::append_day_bounds(bounds, params, from, to);
        sql += " WHERE i.invoice_id IN (SELECT id FROM invoices WHERE 1=1" + bounds + ")";
    }
    sql += " GROUP BY i.work_type ORDER BY SUM(i.total_item) DESC";
    return database::get_safe_db_connection(stores.history(), [&](database::Connection& conn) {
        std::vector<WorkTypeSum> out;
        for (const auto& row : conn.cursor().execute(sql, params).fetchall()) {
            const database::Value& qty = row.at(1);
            out.push_back(
                {row.at(0).text_or(""), formats::stored_text(qty.variant()), row.at(2).real_or(0.0)});
        }
        return out;
    });
}

InternalNumbers load_internal_numbers(const database::Stores& stores, const std::optional<DateTime>& from,
                                      const std::optional<DateTime>& to) {
    // Only the period's numbers, as integers: the rows of a month need a few hundred of them, not a
    // text for every invoice ever saved. All time grows with the store: read in pages.
    database::KeyedQuery numbers_query{
        "n.invoice_id", {"n.internal_num"}, "internal_numbers n", "n.internal_num IS NOT NULL", {}, ""};
    if (from || to) {
        std::string bounds;
        database::append_day_bounds(bounds, numbers_query.params, from, to);
        numbers_query.where += " AND n.invoice_id IN (SELECT id FROM invoices WHERE 1=1" + bounds + ")";
    }
    InternalNumbers numbers;
    database::for_each_row_by_key(stores.history(), numbers_query, [&](database::Row&& row) {
        numbers[row.at(0).int_or(0)] = row.at(1).int_or(0);
    });
    return numbers;
}

HistoryLoad load_history(const database::Stores& stores, const HistoryQuery& query,
                         const std::filesystem::path& data_dir) {
    HistoryLoad load;
    static_cast<HistoryPageLoad&>(load) = load_history_page(stores, query, 1, data_dir);
    load.totals = load_history_totals(stores, query);
    return load;
}

std::vector<HistoryRow> load_report_rows(const database::Stores& stores, const HistoryQuery& query) {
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
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d%02d%02d", now.hour, now.minute, now.second);
    for (int n = 1;; ++n) {
        std::string name = "Report_" + std::string(stamp) + (n == 1 ? "" : "_" + std::to_string(n));
        std::string path = config::get_temp_pdf_path(name);
        if (std::filesystem::exists(path)) continue;
        std::ofstream(path, std::ios::binary);
        return path;
    }
}

}  // namespace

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
        if (args.num_mode == "internal") {
            for (const auto& [id, number] : load_internal_numbers(stores, query.date_from, query.date_to)) {
                char text[24];
                std::snprintf(text, sizeof text, "%03lld", number);
                args.internal_map[id] = text;
            }
        }
        result.path = claim_report_path(query.today);
        args.output_path = result.path;
        printwork::PDFInvoice pdf;
        pdf.generate_report(args);
    } catch (const std::exception& e) {
        result.error = document_error(e, lang);
    }
    return result;
}

bool rows_match_recipient(const std::vector<HistoryRow>& rows, const ReportRecipient& to) {
    for (const auto& row : rows) {
        if (!row.doctor.empty() && row.doctor != to.doctor) return false;
        if (!row.clinic.empty() && row.clinic != to.clinic) return false;
    }
    return true;
}

ReportMailOutcome mail_period_report(const database::Stores& stores, const std::vector<HistoryRow>& rows,
                                     const ReportRecipient& to, const HistoryQuery& query,
                                     const Period& period, const std::string& currency,
                                     const std::filesystem::path& base_dir, const std::string& lang,
                                     const database::LabProfile& profile) {
    using Status = ReportMailOutcome::Status;
    ReportMailOutcome out;
    if (rows.empty()) return out;
    out.status = Status::failed;
    try {
        if (!rows_match_recipient(rows, to)) {
            out.message =
                phrasebook::get_t("report_recipient_changed", lang,
                                  {{"doctor", to.doctor}, {"clinic", detail_text(to.clinic, true)}});
            return out;
        }
        out.doctor_email = rows.front().doctor_email;
        if (missing_address(out.doctor_email)) {
            out.message = phrasebook::get_t("report_doctor_without_email", lang, {{"doctor", to.doctor}});
            return out;
        }
        DocumentResult written =
            write_period_report(stores, rows, query, period, currency, base_dir, lang, profile);
        out.path = written.path;
        if (!written.ok()) {
            out.message = written.error;
            return out;
        }
        auto [sent, message] =
            mailer::send_report_pdf_email(profile.email, profile.password, out.doctor_email, to.doctor,
                                          written.path, profile.to_json(), lang);
        out.status = sent ? Status::sent : Status::refused;
        out.message = message;
    } catch (const std::exception& e) {
        out.message = e.what();
    }
    return out;
}

}  // namespace casebook
