// casestore: the history store ("Invoices_history.db"): its schema with the migrations of older
// layouts, and the queries on invoices, payments, delivery, internal numbers, outlays and the day's
// agenda.
//
// Every operation takes the history store it works on (Stores::history()) and opens its own block of
// the connection context on it, so it works the same in local and client mode. Errors follow the rule
// of every store API (database/queries.h): operations marked "throws" pass the error on (a
// database::DatabaseError or database::RemoteError); the neutral forms, marked "never fails", print
// one console line and return a neutral value, and each neutral `get_X` has a `read_X` beside it that
// throws instead, for the callers that show a failure.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"
#include "database/queries.h"
#include "formats/formats.h"

namespace casestore {

// ---------------------------------------------------------------------------------------------
// Schema

// Creates every table, column and index of the history store and migrates older layouts (missing
// columns, item and job tables without ON DELETE CASCADE), numbering invoices that have no internal
// number. All of it runs in one transaction: it completes, or leaves the store as it was.
// Only the first successful call of a process on each store works unless `force`. Throws.
//
// The shown discounts not worked out yet (the first start after an upgrade, figures another version
// cleared, or kept by another version's rule and to be cleared first) are worked out after the set-up
// in short blocks of their own: before the call returns with `FigureWork::now`, behind it on a
// thread of this process with `FigureWork::behind` (the start: the readers work out a figure not
// kept themselves meanwhile). Either way a failure there is left for the next start.
enum class FigureWork { now, behind };
void init_casestore(const database::Store& store, bool force = false, FigureWork figures = FigureWork::now);

// Stops the figures' work behind the set-up on every store and waits for it: a block under way ends
// (committed or rolled back), no other begins. Called as the program closes; a later set-up starts
// the work again.
void stop_background_figures();
// The same for the program's end, waiting until `until` at most: a run whose block has not ended by
// then (a server that does not answer) is left running and not waited for. Returns whether every run
// ended; when not, the process must end without its static objects' destructors (std::_Exit).
bool stop_background_figures(std::chrono::steady_clock::time_point until);
// Whether the figures' work behind the set-up still runs on `store`.
bool background_figures_running(const database::Store& store);
// For tests: while held, the figures' work behind the set-up waits before its next block (a stop
// still ends it).
void hold_background_figures(bool held);

// ---------------------------------------------------------------------------------------------
// Invoice records

// One invoice of the history list, in the order of the list query. Null texts read as empty text,
// null numbers as 0.
struct HistoryRow {
    long long id = 0;
    std::string invoice_num;
    std::string date;  // "%Y-%m-%d %H:%M"
    std::string clinic;
    std::string address;
    std::string doctor;
    std::string doctor_email;
    std::string patient;
    double total = 0.0;
    int paid = 0;  // 0 unpaid, 1 paid, 2 partly paid (with paid_amount)
    int is_sent = 0;
    double discount = 0.0;  // > 0 a discount, < 0 a surcharge
    double expenses = 0.0;
    std::string technician;
    std::string notes;
    std::string currency;
    std::string date_received;  // stage dates "%d.%m.%Y", empty when not set
    std::string date_tryin;
    std::string date_delivered;
    int is_delivered = 0;
    std::string tech_data;  // JSON text of the invoice's technician work entries, or empty
    double paid_amount = 0.0;
};

// "all", "paid", "unpaid" (paid 0 and 2), "discount" or "surcharge"; any other text filters nothing.
using PaymentFilter = std::string;

struct HistoryFilter {
    std::optional<formats::DateTime> date_from;  // inclusive day of the save time
    std::optional<formats::DateTime> date_to;    // inclusive
    std::optional<std::string> search_query;     // terms separated by "," or ";", all must match
    PaymentFilter payment_status = "all";
    // The delivery stage an invoice has reached on `today`: "pending", "received", "tryin",
    // "delivery" or "delivered" (the history screen's stage rule, see stage_filter_clause); none
    // for every stage.
    std::optional<std::string> stage;
    formats::DateTime today;
    // Only the invoices that can hold work of this technician: those with a stored job of theirs, and
    // those whose technicians' text names them. None: every invoice.
    std::optional<std::string> work_of;
};

// The invoices that pass the filter, newest first. A term matches, ignoring letter case in any
// script, inside the patient, external number, clinic, doctor, doctor's e-mail, technicians' text or
// notes, or equals the internal number written with three digits ("007") or plainly ("7"). Read as
// for_each_filtered_invoice reads them. Throws.
std::vector<HistoryRow> get_filtered_history(const database::Store& store, const HistoryFilter& filter = {},
                                             const database::PageBounds& bounds = {});

// The same invoices in the same order, handed to `sink` one at a time: the list read in one state of
// the store in short blocks (database::read_one_state: the date index walked a slice of at most
// `bounds.rows` invoices at a time, each slice a block of its own), so that other workstations'
// saves go on between them, and handed on once the read is known to show one state. Throws the
// store's error and database::StoreMoving; what `sink` throws passes on.
void for_each_filtered_invoice(const database::Store& store, const HistoryFilter& filter,
                               const std::function<void(HistoryRow&&)>& sink,
                               const database::PageBounds& bounds = {});

// The parts of a read of the filtered invoices that goes with other walks in one state.
using InvoiceParts = database::SliceParts<std::vector<HistoryRow>>;
// Adds to `walks` the walks of the invoices that pass `filter`, in the list's order; their slices
// keep their rows in `parts` (which must outlive the read), each slice walking at most `most_rows`.
// `also`, when given, reads more of each slice in its block (walk and slice numbered as in `parts`):
// `condition` selects the slice's invoices among all invoices (a statement of its own, e.g. "...
// WHERE invoice_id IN (SELECT id FROM invoices WHERE " + condition + ")"), the filter aside.
using SliceRead = std::function<void(database::Connection& conn, const std::string& condition,
                                     const database::Params& params, std::size_t walk, std::size_t slice)>;
void add_filtered_invoice_walks(const database::Store& store, const HistoryFilter& filter,
                                std::vector<database::Walk>& walks, InvoiceParts& parts,
                                long long most_rows = 20'000, const SliceRead& also = {});

// The stored invoice `invoice_id` read whole, nullopt when no invoice has that id. Throws.
std::optional<HistoryRow> get_invoice(const database::Store& store, long long invoice_id);

// The invoice stored under the external number `invoice_num` (the latest when an older store holds
// it twice), nullopt when none. Throws.
std::optional<HistoryRow> find_invoice_by_number(const database::Store& store,
                                                 const std::string& invoice_num);

// One page of that list: the rows at positions [offset, offset + limit), newest first, with the
// internal numbers of those rows. Reads only the page (the date index gives the order). Throws.
// The place of one row in that list: its date as stored (NULL kept; NULLs come last) and its id.
struct HistoryKey {
    database::Value date;
    long long id = 0;
};
struct HistoryPage {
    std::vector<HistoryRow> rows;
    std::map<long long, long long> internal_numbers;  // invoice id -> number, for the page's rows
    std::optional<HistoryKey> first, last;            // the keys of the first and last rows
};
HistoryPage get_history_page(const database::Store& store, const HistoryFilter& filter, long long offset,
                             long long limit);
// The `limit` rows of the list right after the row at `key` (`after`) or right before it, newest
// first. A keyset read: the date index is entered at the key, so a far page costs what a near one
// does. Throws.
HistoryPage get_history_page_next_to(const database::Store& store, const HistoryFilter& filter,
                                     const HistoryKey& key, bool after, long long limit);
// The last `limit` rows of the list (the oldest), newest first; read from the far end of the date
// index. Throws.
HistoryPage get_history_tail(const database::Store& store, const HistoryFilter& filter, long long limit);

// What the history screen sums over the filter, in aggregate queries: the number of rows of the
// list (payment filter included), the sums of the invoices of every payment state (the payment
// filter ignored, the rest of the filter kept) and whether the list names one doctor and one clinic
// (rows without a doctor or clinic count for neither). A period or all time of a large store is read
// in short blocks in one state (database::read_in_one_state); when other workstations' saves kept
// changing the store all the while, the figures are those the blocks read last, marked `moved`.
// Throws.
struct HistoryTotals {
    long long count = 0;
    database::FinancialSummary summary;
    std::optional<std::string> sole_doctor;  // set when every named doctor of the list is this one
    std::optional<std::string> sole_clinic;
    bool moved = false;  // the store changed under the read: the figures may show no one state
};
HistoryTotals get_history_totals(const database::Store& store, const HistoryFilter& filter);

// The SQL condition " AND (...)" that keeps the invoices of `stage` reached on `today`, with its
// values appended to `params`: "delivered" when is_delivered is 1; otherwise the latest of the
// delivery, try-in and received dates (each the first ten characters of the trimmed text, read as
// "%d.%m.%Y" or "%Y-%m-%d") that is on or before `today`; "pending" when none is. Plain SQL, so a
// server of any version runs it.
std::string stage_filter_clause(std::string_view stage, const formats::DateTime& today,
                                database::Params& params);

// The SQL expression of a stage date column's day as the number YYYYMMDD, NULL when the column holds
// no day: the text cut of Unicode white space and to its first ten characters, read as "%d.%m.%Y"
// (one or two digits for day and month) or, when `year_first_too`, also as "%Y-%m-%d".
std::string stage_day_sql(std::string_view column, bool year_first_too = true);

// Payment state: 0 with 0 (unpaid), 1 with the total (paid), 2 with the amount received. Throws.
void update_paid_status(const database::Store& store, long long invoice_id, int new_status,
                        double paid_amount = 0.0);

// The payment state an amount received in all gives against a total: 0 with 0 for nothing, 1 with
// the total for the whole total or more, else 2 with the amount.
struct PaymentState {
    int status = 0;
    double amount = 0.0;
    bool operator==(const PaymentState&) const = default;
};
PaymentState payment_state_for(double amount, double total);

// Records that `amount` has been received in all for the invoice: the state is decided against the
// total as stored at this moment (another workstation may have edited the invoice since the screen
// read it), read and written under the write lock. With `as_read` (the paid state the screen showed
// when the amount was typed) nothing is written when the stored state differs from it: another
// workstation recorded a payment meanwhile, and the stored state comes back with `changed_elsewhere`.
// Returns the state stored with that total, or nothing when the invoice is gone (nothing written).
// Throws.
struct RecordedPayment {
    PaymentState state;
    double total = 0.0;
    bool changed_elsewhere = false;
};
std::optional<RecordedPayment> record_payment(const database::Store& store, long long invoice_id,
                                              double amount,
                                              const std::optional<PaymentState>& as_read = std::nullopt);
// Delivery state: 0 or 1. Throws.
void update_delivery_status(const database::Store& store, long long invoice_id, int new_status);
// Sets the delivery state to `new_status` only while the stored one is still `as_read` (checked and
// written under the write lock). Returns the state stored afterwards, with `changed_elsewhere` when
// another workstation had changed it (nothing written); nothing when the invoice is gone. Throws.
struct MarkedDelivery {
    int state = 0;
    bool changed_elsewhere = false;
};
std::optional<MarkedDelivery> mark_delivery(const database::Store& store, long long invoice_id, int as_read,
                                            int new_status);
// Deletes the invoice with its items, technicians' jobs and internal number, and turns a received
// order made into it back into a new order. All or nothing. Throws.
void delete_invoice_record(const database::Store& store, long long invoice_id);

// One stored item (the "invoice item row" of the editor).
struct ItemRow {
    database::Value work_type;
    database::Value tooth_numbers;
    database::Value price;
    database::Value quantity;
    database::Value total_item;
    database::Value shade;       // shade record text
    database::Value teeth_dict;  // JSON text
    database::Value tech_data;   // JSON text
};

// The items of an invoice (empty when it has none). Throws.
std::vector<ItemRow> get_invoice_items(const database::Store& store, long long invoice_id);

// The invoice's laboratory notes, empty when there are none. Throws.
std::string read_lab_notes(const database::Store& store, long long invoice_id);
// Never fails: read_lab_notes, but a failure prints "get_lab_notes error: ..." and gives "".
std::string get_lab_notes(const database::Store& store, long long invoice_id);

// What the edit of a stored invoice reads as stored at its load: the laboratory notes (empty when
// there are none) and the total, discount and expenses as SQLite hands them (a REAL leftover, a
// peer's TEXT, NULL). nullopt when no invoice has that id. Throws.
struct EditCells {
    std::string lab_notes;
    database::Value total, discount, expenses;
};
std::optional<EditCells> read_edit_cells(const database::Store& store, long long invoice_id);

// Marks the invoice as sent by e-mail. Never fails: a failure prints "Error marking as sent: ..."
// and gives false, which its callers show. A mark whose outcome stays unknown (the server away) gives
// false too, and, when `pending` is given, the read that tells later whether it is stored.
bool mark_as_sent(const database::Store& store, long long invoice_id,
                  std::function<bool()>* pending = nullptr);

// ---------------------------------------------------------------------------------------------
// Internal numbers

// The shown form of an internal number: at least three digits (7 -> "007", 1234 -> "1234").
std::string format_internal_number(long long number);

// Invoice id -> shown internal number, for every stored number. Throws.
std::map<long long, std::string> read_internal_numbers_map(const database::Store& store);
// Never fails: read_internal_numbers_map, but a failure prints "Помилка отримання мапи внутрішніх
// номерів: ..." and gives the numbers read before it.
std::map<long long, std::string> get_internal_numbers_map(const database::Store& store);

// Invoice id -> shown internal number, for the invoices of `ids` that have one. Throws.
std::map<long long, std::string> get_internal_numbers(const database::Store& store,
                                                      const std::vector<long long>& ids);

// The invoice's internal number; a new one (the highest stored plus 1, read and written under the
// write lock) when it has none. Throws.
std::string read_internal_invoice_number(const database::Store& store, long long invoice_id);
// Never fails: read_internal_invoice_number, but a failure prints "Помилка генерації внутрішнього
// номера: ..." and gives "???" (the documents print it so).
std::string get_internal_invoice_number(const database::Store& store, long long invoice_id);

// The number to show: the internal number when the number mode ("history_num_mode" of
// "salary_settings.json") is "internal", else `external_num`. Never fails: `external_num` as well
// when the internal number cannot be had.
std::string resolve_invoice_number(const database::Store& store, long long invoice_id,
                                   const std::string& external_num);

// ---------------------------------------------------------------------------------------------
// Outlays and the day's agenda

struct OutlayRow {
    long long id = 0;
    std::string date;  // "%Y-%m-%d"
    std::string purpose;
    double amount = 0.0;
};

// The id of the first outlay above id `before` with these values (`day` as the outlays store it), if
// any: how a write whose commit's outcome was unknown finds the outlay it added.
std::optional<long long> outlay_stored_after(database::Connection& conn, long long before,
                                             const std::string& day, const std::string& purpose,
                                             double amount);

// Stores an outlay on the day of `date` (its time is dropped); returns the new row id. Throws.
long long add_outlay(const database::Store& store, const formats::DateTime& date, const std::string& purpose,
                     double amount);

// The outlays of the days between the bounds (inclusive, each optional), latest day first. Throws.
std::vector<OutlayRow> get_outlays(const database::Store& store,
                                   const std::optional<formats::DateTime>& date_from = std::nullopt,
                                   const std::optional<formats::DateTime>& date_to = std::nullopt);

// Deletes an outlay; the technicians' jobs it paid become unpaid again. Throws.
void delete_outlay_record(const database::Store& store, long long outlay_id);

// One invoice of a day's agenda.
struct AgendaEntry {
    long long id = 0;
    std::string invoice_num;
    std::string clinic;
    std::string doctor;
    std::string patient;
    std::string date_received;
    std::string date_tryin;
    std::string date_delivered;
    int is_delivered = 0;
    std::string technician;
    std::string notes;
};

// The invoices received, tried in or delivered on the day `target_date_str` ("%d.%m.%Y"). Throws.
std::vector<AgendaEntry> read_daily_agenda(const database::Store& store, const std::string& target_date_str);
// Never fails: read_daily_agenda, but a failure prints "Error fetching daily agenda: ..." and gives
// an empty list.
std::vector<AgendaEntry> get_daily_agenda(const database::Store& store, const std::string& target_date_str);

}  // namespace casestore
