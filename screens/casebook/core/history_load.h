// casebook history load: the store reads of one reload of the history screen, gathered into one
// call so that the screen runs it on a worker thread and applies the result at once on the UI
// thread.
//
// The table, its pager and the statistic cards share one predicate (casestore's list filter): the
// table reads the page it shows, the pager's count and the cards' sums are SQL aggregates over the
// same filter (the cards over every payment state), so an invoice that the table lists by its
// internal number is also counted, and nothing reads every row of the store. The outlays follow the
// period only.
//
// Every function opens its own connection blocks (local or client mode alike) and throws what the
// store throws (database::DatabaseError, database::RemoteError), so the caller can keep the values
// it showed before and tell the user.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "casebook/core/rules.h"
#include "database/stores.h"

namespace casebook {

// The filters of one reload.
struct HistoryQuery {
    std::optional<DateTime> date_from;  // none while the all-time box is ticked
    std::optional<DateTime> date_to;
    std::string search;  // trimmed; empty for none
    casestore::PaymentFilter payment = "all";
    StageFilter stage;
    DateTime today;
};

// What the statistic cards show before their texts are made.
struct CardSums {
    database::FinancialSummary summary;
    double outlays = 0.0;
    // Other workstations' saves kept changing the store while the sums were read in short blocks:
    // they may show no one state (casestore::HistoryTotals::moved), and the screen says so.
    bool moved = false;
};

// One page of the list as the table shows it.
struct HistoryPageLoad {
    std::vector<HistoryRow> rows;      // period, search, payment and stage filter; newest first
    InternalNumbers internal_numbers;  // of the page's rows
    std::set<std::string> media;       // the page's invoice numbers whose patient folder holds something
    std::optional<casestore::HistoryKey> first, last;  // the places of the first and last rows
};

// How a page is reached. A neighbour of the shown page is read from the date index at the shown
// page's first or last row (a keyset read), the last page from the far end of the list; page 1 and
// any other page by its place in the list.
struct PageRequest {
    int page = 1;                                 // from 1
    std::optional<casestore::HistoryKey> after;   // the page follows this row (the last of page - 1)
    std::optional<casestore::HistoryKey> before;  // the page precedes this row (the first of page + 1)
    long long tail = 0;                           // > 0: the page is the list's last, of this many rows
};

// What the pager, the cards and the send-report button show: SQL aggregates over the list's filter.
struct HistoryTotalsLoad {
    long long rows = 0;  // rows of the list (every page)
    CardSums sums;
    std::optional<std::string> sole_doctor;  // the one doctor and clinic the list names, if one
    std::optional<std::string> sole_clinic;
};

// One reload: the first page and the totals.
struct HistoryLoad : HistoryPageLoad {
    HistoryTotalsLoad totals;
};

// The store filter of a query (its stage included).
casestore::HistoryFilter history_filter(const HistoryQuery& query);

// The rows of page `page` (from 1) of the list, with their internal numbers and folder marks.
// `data_dir` is the parent of the patient folders.
HistoryPageLoad load_history_page(const database::Stores& stores, const HistoryQuery& query, int page,
                                  const std::filesystem::path& data_dir, int page_size = PAGE_SIZE);
// The page that `request` names (the same rows as load_history_page of its number while the list
// stays unchanged).
HistoryPageLoad load_history_page(const database::Stores& stores, const HistoryQuery& query,
                                  const PageRequest& request, const std::filesystem::path& data_dir,
                                  int page_size = PAGE_SIZE);

// The row count, the card sums (the invoices of the period, search and stage of every payment state,
// and the outlays of the period) and the sole doctor and clinic of the list.
HistoryTotalsLoad load_history_totals(const database::Stores& stores, const HistoryQuery& query);

// The card sums alone (load_history_totals' sums).
CardSums load_card_sums(const database::Stores& stores, const HistoryQuery& query);

// One line of the detailed statistics: a work type with its summed quantity (as the store sums it)
// and its summed amount.
struct WorkTypeSum {
    std::string work_type;
    std::string quantity;
    double amount = 0.0;
};

// The invoice items of the invoices saved between the two days (both whole; all time unless both
// are given),
// summed by work type, the largest amount first.
std::vector<WorkTypeSum> load_work_type_sums(const database::Stores& stores,
                                             const std::optional<DateTime>& from,
                                             const std::optional<DateTime>& to);

// The internal numbers of the invoices saved between the two days (each optional).
InternalNumbers load_internal_numbers(const database::Stores& stores, const std::optional<DateTime>& from,
                                      const std::optional<DateTime>& to);

// Page 1 and the totals of one reload. `data_dir` is the parent of the patient folders.
HistoryLoad load_history(const database::Stores& stores, const HistoryQuery& query,
                         const std::filesystem::path& data_dir);

// The rows of a period report: the invoices that the filters select, read again from the store
// (newest first, every page), then narrowed to the delivery stage. Throws when the store fails.
std::vector<HistoryRow> load_report_rows(const database::Stores& stores, const HistoryQuery& query);

struct DocumentResult;
// Writes the period report of `rows` to a new file in the temporary folder, named "Invoice_Report_"
// with the time of day and, when a report of the same second exists, a number, so two reports never
// share a file. `period` is printed also for all time; the laboratory is that of `profile`; the
// number mode is read from the settings file in `base_dir`. Errors are in the result's `error` (the
// phrasebook's texts in `lang`).
DocumentResult write_period_report(const database::Stores& stores, const std::vector<HistoryRow>& rows,
                                   const HistoryQuery& query, const Period& period,
                                   const std::string& currency, const std::filesystem::path& base_dir,
                                   const std::string& lang, const database::LabProfile& profile);

// The one doctor and clinic that the send-report button promised at the last reload.
struct ReportRecipient {
    std::string doctor;
    std::string clinic;
};

// Whether the re-read rows still go to the promised recipient: every row that names a doctor names
// the promised one, and every row that names a clinic names the promised clinic (rows without a
// doctor or clinic count for neither, as when the button was shown).
bool rows_match_recipient(const std::vector<HistoryRow>& rows, const ReportRecipient& to);

// What mailing the period report gave.
struct ReportMailOutcome {
    enum class Status {
        nothing,  // no invoice matches the filters: nothing was written or sent
        sent,     // the mail server accepted the report
        refused,  // the mailer refused or failed: `message` is its text
        failed,   // the report could not be sent at all: `message` says why
    };
    Status status = Status::nothing;
    std::string message;
    std::string path;          // the report file, when one was written
    std::string doctor_email;  // the address of the newest invoice
};

// Sends the period report of `rows` (as load_report_rows gave them) to the recipient at the address
// stored on the newest invoice, from the mail account of `profile`. Refuses, before writing anything,
// rows that no longer go to the recipient (report_recipient_changed) and a missing address ("Doctor
// <name> does not have a valid email address."); a report or mail failure is in the outcome. Blocks
// for the whole mail exchange: call it on a worker. Never throws.
ReportMailOutcome mail_period_report(const database::Stores& stores, const std::vector<HistoryRow>& rows,
                                     const ReportRecipient& to, const HistoryQuery& query,
                                     const Period& period, const std::string& currency,
                                     const std::filesystem::path& base_dir, const std::string& lang,
                                     const database::LabProfile& profile);

}  // namespace casebook
