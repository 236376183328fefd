// casebook rules: the pure rules of the history screen, without a window or a data file. The stage
// of an invoice, the period arithmetic, the paging, the money, date and technician texts of a table
// row, the sums of the statistic cards and the decisions that follow the filters.
//
// Every function is synchronous, keeps no state and never throws for the values a HistoryRow can
// hold. Functions that depend on the calendar take "today" or "now" as an argument, so callers (and
// tests) decide the clock.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "casestore/casestore.h"
#include "database/queries.h"
#include "formats/calendar.h"
#include "formats/formats.h"

namespace casebook {

using casestore::HistoryRow;
using formats::DateTime;

// Invoice id -> its internal number (shown with at least three digits).
using InternalNumbers = std::unordered_map<long long, long long>;

// ---------------------------------------------------------------------------------------------
// Delivery stages

enum class DeliveryStage { pending, received, tryin, delivery, delivered };

// "pending", "received", "tryin", "delivery", "delivered".
std::string_view stage_name(DeliveryStage stage);
// The stage of one of those names; nullopt for any other text ("all" included).
std::optional<DeliveryStage> stage_from_name(std::string_view name);

// The stage filter of the screen: nullopt shows every stage ("all").
using StageFilter = std::optional<DeliveryStage>;

// A stage date as the editor stores it: the first ten characters of the trimmed text read as
// "%d.%m.%Y" or, failing that, "%Y-%m-%d". nullopt for an empty text or anything else.
std::optional<DateTime> parse_stage_date(std::string_view text);

// The latest stage reached by `today`: delivered when is_delivered is 1, whatever the dates; then
// delivery, try-in and received by their dates (a date in the future counts as none); else pending.
DeliveryStage classify_delivery_stage(std::string_view date_received, std::string_view date_tryin,
                                      std::string_view date_delivered, int is_delivered,
                                      const DateTime& today);
DeliveryStage stage_of(const HistoryRow& row, const DateTime& today);

// Whether the row passes the stage filter.
bool stage_matches(const HistoryRow& row, const StageFilter& filter, const DateTime& today);

// The four sums of the rows that pass the stage filter: paid (totals of paid invoices and the paid
// amounts of partly paid ones), unpaid (totals of unpaid ones and the rest of partly paid ones),
// discounts (positive discounts) and surcharges (absolute values of negative discounts).
database::FinancialSummary summary_from_rows(const std::vector<HistoryRow>& rows, const StageFilter& filter,
                                             const DateTime& today);

// ---------------------------------------------------------------------------------------------
// Texts

// A whole amount with its thousands apart ("1 234 567", "-1 500", "0"), any other amount with two
// decimals ("1 234.50", "0.25"). Not a finite number: "0".
std::string format_money(double value);

// The date of a period bound or an invoice: "Mar 05, 2025" for the tooth system "US" (English
// month names whatever the language), otherwise "05 бер 2025" / "05 Mar 2025" in `lang`.
std::string format_date_for_display(const DateTime& date, std::string_view tooth_system,
                                    std::string_view lang);

// One line of a stored shade record ("Cervical: A2 | Incisal: B1 | Transparency: Yes"); a text that
// is no JSON object (a plain shade of an older invoice) comes back as it is.
std::string format_shade_phrasebook(std::string_view stored, std::string_view lang);

// ---------------------------------------------------------------------------------------------
// Periods

using formats::days_in_month;
using formats::Period;
using formats::shift_month;
// The calendar month of `now`, each bound keeping the time of day of `now`.
inline Period month_of(const DateTime& now) {
    return formats::month_of(now, formats::MonthBounds::time_of_now);
}
// Whether the period is exactly the current calendar month of `now` (dates only).
bool is_current_month(const Period& period, const DateTime& now);

// ---------------------------------------------------------------------------------------------
// Paging

inline constexpr int PAGE_SIZE = 50;

inline int page_count(std::size_t rows, int page_size = PAGE_SIZE) {
    return formats::page_count(rows, page_size);
}
// The page after a pager action ("first", "prev", "next", "last"); any other text keeps `page`.
int page_after(std::string_view action, int page, std::size_t rows, int page_size = PAGE_SIZE);
// "2 / 7".
std::string page_label(int page, std::size_t rows, int page_size = PAGE_SIZE);
// The positions [first, last) of the page's rows, cut at the end of the list.
std::pair<std::size_t, std::size_t> page_slice(int page, std::size_t rows, int page_size = PAGE_SIZE);

// ---------------------------------------------------------------------------------------------
// The texts of one table row

enum class Adjustment { none, discount, surcharge };

// What a row of the table shows, worked out from the stored invoice. The view only paints it.
struct RowTexts {
    DeliveryStage stage = DeliveryStage::pending;
    std::string number;  // the shown number (internal or external)
    bool bold_number = false;
    // The stage-date lines: (which stage date, its display text); empty when none is set.
    std::vector<std::pair<DeliveryStage, std::string>> stage_dates;
    std::string date;  // the invoice's own date text, shown when there is no stage date
    std::string clinic;
    std::string doctor;
    std::string patient;     // repaired; empty when none
    std::string technician;  // "-" when none
    std::string expenses;    // "-" when 0 or less
    Adjustment adjustment = Adjustment::none;
    std::string adjustment_text;  // "- 50", "+ 50" or "-"
    std::string total;
    std::string total_tooltip;
};

// Everything the texts of a row depend on besides the row.
struct RowContext {
    std::string num_mode = "external";
    const InternalNumbers* internal_numbers = nullptr;
    std::string currency = "$";
    std::string tooth_system = "US";
    std::string lang = "en";
    DateTime today;
};

// The technicians' cost: the quantity times the price of every entry of `tech_data` (a JSON list);
// when that gives 0, the priced parts ("Ivan (Crown x2 @150)") of the legacy technician text.
double technicians_cost(std::string_view tech_data, std::string_view technician);
// The first part of that cost, from the JSON list alone: read by a scan of the numbers it needs
// (nothing when the scan leaves the text to the parser), and (the reference the scan must match)
// from the parsed list.
std::optional<double> tech_list_cost_scanned(std::string_view tech_data);
double tech_list_cost_parsed(std::string_view tech_data);
// The technician cell: the text before the first "(", the whole text, or "-" for none and "N/A".
std::string technician_text(std::string_view technician);
// The shown invoice number in the number mode.
std::string shown_number(const HistoryRow& row, std::string_view num_mode,
                         const InternalNumbers* internal_numbers);
RowTexts row_texts(const HistoryRow& row, const RowContext& context);

// ---------------------------------------------------------------------------------------------
// Statistic cards and the decisions that follow the filters

// The card keys, which are also the names under which their sums can be hidden.
inline constexpr const char* CARD_KEYS[] = {"paid", "unpaid", "discount", "surcharge", "outlays", "all"};
inline constexpr const char* HIDDEN_MARK = "\u25CF\u25CF\u25CF\u25CF";
// A card whose sum has not been read (not yet, or its read failed): no figure, never a zero.
inline constexpr const char* UNREAD_MARK = "\u2014";

struct CardInputs {
    database::FinancialSummary summary;
    double outlays = 0.0;
    bool subtract_from_paid = false;   // the paid card's include-outlays box as shown
    bool subtract_from_total = false;  // the total card's box as shown
    bool search_empty = true;
    std::string currency = "$";
    std::vector<std::string> hidden_keys;
};

// The value text of each card, by card key.
std::map<std::string, std::string> card_texts(const CardInputs& in);

// Whether the include-outlays boxes may be used: only for the plain current month (no all-time,
// no search text, all stages).
bool outlays_boxes_usable(bool all_time, std::string_view search, const StageFilter& stage,
                          const Period& period, const DateTime& now);

// The period report buttons after a reload: the report when "reportbtn" is not hidden, and the
// send button with the one doctor and clinic of the shown rows when they hold one doctor and one
// clinic (rows without a doctor or clinic do not count).
struct ReportButtons {
    bool report_visible = false;
    bool send_visible = false;
    std::string doctor;
    std::string clinic;
};
ReportButtons report_buttons(const std::vector<HistoryRow>& rows, const StageFilter& stage,
                             const std::vector<std::string>& hidden_keys, const DateTime& today);
// The same from the list's aggregates: its row count and the one doctor and clinic it names, if one.
ReportButtons report_buttons(long long rows, const std::optional<std::string>& sole_doctor,
                             const std::optional<std::string>& sole_clinic,
                             const std::vector<std::string>& hidden_keys);

// The number-column header key of a number mode: "table_inv_internal" or "table_inv".
std::string_view number_header_key(std::string_view num_mode);
// The other number mode ("internal" after "external", "external" after anything else).
std::string toggled_num_mode(std::string_view num_mode);

}  // namespace casebook
