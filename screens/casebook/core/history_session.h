// casebook history session: the state of one history screen without a widget. The filters, the
// shown page and the places of its ends, the pager's count, the card sums, the generations that
// tell a stale read from the current one, and the queue of payment and delivery writes.
//
// The view asks the session what to read (a Reload, a PageRead, a SumsRefresh carry their query and
// generation), runs the read on a worker, and hands the result back; the session keeps it only when
// no newer read has overtaken it (apply_... gives false and changes nothing otherwise). The view
// then draws what the session holds: rows(), pager(), card_values(), outlays_boxes().
//
//   HistorySession session(now);
//   HistorySession::Reload reload = session.begin_reload(now);       // on the UI thread
//   HistoryPageLoad page = load_history_page(reload.query, 1, dir);  // on a worker
//   if (session.apply_reload_page(reload, std::move(page))) draw();  // back on the UI thread
//
// The store writes of the queue run one after the other, in the order they were queued:
//   session.queue_write(w); if (auto next = session.next_write()) run(*next);
//   ... run ended: session.write_ended(); then again next_write().
//
// Nothing here reads a store or a file, or keeps a clock: callers pass "now". Threads: one thread
// (the screen's); the values it hands out are copies that a worker may use.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "casebook/core/actions.h"
#include "casebook/core/history_load.h"

namespace casebook {

// One of the two include-outlays boxes of the cards: on the paid card or on the total card.
enum class OutlaysBox { paid, total };

// How the include-outlays boxes show: usable or not, and ticked or not.
struct OutlaysBoxes {
    bool usable = false;
    bool paid_checked = false;
    bool total_checked = false;
};

// What the pager shows: its label ("2 / 6", or "2 / …" while the list's count is read), which of
// its buttons can be pressed and whether it shows at all.
struct PagerState {
    std::string label;
    bool first = false;
    bool prev = false;
    bool next = false;
    bool last = false;
    bool visible = false;
};

class HistorySession {
  public:
    // Starts on the calendar month of `now`, every payment state and stage, no search, both outlays
    // choices made.
    explicit HistorySession(const DateTime& now);

    // ---- Filters -------------------------------------------------------------------------------
    const Period& period() const { return period_; }
    bool all_time() const { return all_time_; }
    const std::string& search_text() const { return search_; }
    const std::string& payment() const { return payment_; }
    const StageFilter& stage() const { return stage_; }
    void set_period(const Period& period) { period_ = period; }
    void set_all_time(bool all_time) { all_time_ = all_time; }
    // The search text as typed (the query trims it); the next reload reads with it.
    void set_search_text(std::string typed) { search_ = std::move(typed); }
    void set_payment(std::string payment) { payment_ = std::move(payment); }
    void set_stage(const StageFilter& stage) { stage_ = stage; }
    // Whether the card of `key` shows itself chosen: the card of the payment filter, the total card
    // for any filter no other card names.
    bool card_marked(std::string_view key) const;
    // A tick or untick of an include-outlays box. While the search holds text outlays are never
    // subtracted: the tick is refused (false; the box shows unticked) and the choice made before
    // is kept. Otherwise the choice is kept (true; the caller reloads).
    bool choose_outlays(OutlaysBox box, bool checked);
    // Back to the month of `now`, no search, no all-time, every stage and payment state; the
    // outlays choices stay.
    void reset_filters(const DateTime& now);
    // The filters as the store reads them, on `today`.
    HistoryQuery query(const DateTime& today) const;
    // The include-outlays boxes as they show since the last reload (or the last refused tick).
    const OutlaysBoxes& outlays_boxes() const { return boxes_; }

    // ---- The profile and the number mode ------------------------------------------------------
    // Takes the profile's currency, language and tooth system ("$", "en", "US" for none).
    void apply_profile(const database::LabProfile& profile);
    const std::string& lang() const { return lang_; }
    const std::string& currency() const { return currency_; }
    const std::string& tooth_system() const { return tooth_system_; }
    const std::string& num_mode() const { return num_mode_; }
    void set_num_mode(std::string mode) { num_mode_ = std::move(mode); }
    // Switches to the other number mode and gives it.
    const std::string& toggle_num_mode();

    // ---- Reloads -------------------------------------------------------------------------------
    // One reload: page 1 of the filters, then the totals.
    struct Reload {
        int generation = 0;
        HistoryQuery query;
    };
    // Starts a reload for the filters of `now`: every read started before is stale from here on,
    // the pager waits for the new first page, and the outlays boxes show what the filters allow.
    Reload begin_reload(const DateTime& now);
    bool is_current(const Reload& reload) const { return reload.generation == generation_; }
    // Page 1 of the reload: it becomes the shown list, of a count not known yet. False when stale.
    bool apply_reload_page(const Reload& reload, HistoryPageLoad page);
    // Page 1 could not be read: the shown list stays, the pager is usable again. False when stale.
    bool reload_page_failed(const Reload& reload);
    // The reload's totals could not be read: the cards show no figure until a read gets through
    // (the sums of other filters must not pass for these). False when stale.
    bool totals_failed(const Reload& reload);
    // The reload's count, sums and sole doctor and clinic; the report buttons follow them and the
    // hidden keys. False when stale.
    bool apply_totals(const Reload& reload, const HistoryTotalsLoad& totals,
                      const std::vector<std::string>& hidden_keys);
    // The report buttons of the last applied totals, and who the send button promises.
    const ReportButtons& report_buttons() const { return buttons_; }
    ReportRecipient report_recipient() const { return {buttons_.doctor, buttons_.clinic}; }

    // ---- Pages ---------------------------------------------------------------------------------
    // One page read of the shown list.
    struct PageRead {
        int generation = 0;
        HistoryQuery query;  // the shown list's filters
        PageRequest request;
    };
    // The page a pager action ("first", "prev", "next", "last") leads to; none when it stays on
    // the shown page, and for "last" while the list's count is not known.
    std::optional<int> page_for(std::string_view action) const;
    // Starts reading `page` of the shown list: a neighbour from the shown page's ends, the last
    // page from the list's far end. None while a reload reads its first page (the list is being
    // replaced). An earlier page read becomes stale.
    std::optional<PageRead> begin_page(int page);
    bool is_current(const PageRead& read) const { return read.generation == page_generation_; }
    // The page read: it is shown. False when stale.
    bool apply_page(const PageRead& read, HistoryPageLoad page);
    PagerState pager() const;

    // ---- The shown page ------------------------------------------------------------------------
    const std::vector<HistoryRow>& rows() const { return rows_; }
    const HistoryRow* find(long long id) const { return find_row(rows_, id); }
    // The shown row's payment or delivery as written (or set back); false when it is not shown.
    bool patch_paid(long long id, const PaymentState& state, std::optional<double> total = std::nullopt) {
        return casebook::patch_paid(rows_, id, state, total);
    }
    bool patch_delivered(long long id, int is_delivered) {
        return casebook::patch_delivered(rows_, id, is_delivered);
    }
    const InternalNumbers& internal_numbers() const { return internal_numbers_; }
    // Whether the patient folder of the invoice on the shown page holds something.
    bool has_media(const std::string& invoice_num) const { return media_.count(invoice_num) > 0; }
    int page() const { return page_; }
    // The rows of the whole list as the last totals counted them, and whether they are known.
    long long row_count() const { return row_count_; }
    bool count_known() const { return count_known_; }
    // What the texts of a shown row depend on. It points into the session: use it before the next
    // page is applied.
    RowContext row_context(const DateTime& today) const;

    // ---- Card sums -----------------------------------------------------------------------------
    // A refresh of the sums after a write, for the filters of that moment.
    struct SumsRefresh {
        int reload = 0;
        int refresh = 0;
        HistoryQuery query;
    };
    SumsRefresh begin_sums_refresh(const DateTime& today);
    // Stale once a reload or a later refresh started.
    bool is_current(const SumsRefresh& refresh) const {
        return refresh.reload == generation_ && refresh.refresh == sums_generation_;
    }
    bool apply_sums_refresh(const SumsRefresh& refresh, const CardSums& sums);
    // The refresh's sums could not be read: the cards show no figure until a read gets through (the
    // sums before the write must not pass for the store's). False when stale.
    bool sums_refresh_failed(const SumsRefresh& refresh);
    // None until the first reload's totals.
    const std::optional<CardSums>& sums() const { return sums_; }
    // The value text of each card by card key: the sums with the outlays subtracted where the
    // boxes show ticked and the search is empty, the hidden mark for `hidden_keys`; the unread
    // mark while no sums are read (before the first, and after a failed read).
    std::map<std::string, std::string> card_values(const std::vector<std::string>& hidden_keys) const;

    // ---- Writes --------------------------------------------------------------------------------
    // A store write: `work` runs on a worker, `done` back on the screen's thread with the error
    // text (empty on success).
    struct Write {
        std::function<void()> work;
        std::function<void(const std::string& error)> done;
    };
    // Queues a write behind the earlier ones.
    void queue_write(Write write);
    // The write to run now: the oldest queued one, none while one runs or none waits.
    std::optional<Write> next_write();
    // The running write ended (its `done` is the caller's to run).
    void write_ended() { writing_ = false; }
    // Writes queued or running.
    int pending_writes() const { return static_cast<int>(writes_.size()) + (writing_ ? 1 : 0); }

  private:
    // The rows the pager counts: the count once it is read, before that at least the rows up to the
    // shown page and one more when the page is full.
    long long pager_rows() const;
    void show(HistoryPageLoad page, int number);

    // Filters.
    Period period_;
    bool all_time_ = false;
    std::string search_;
    std::string payment_ = "all";
    StageFilter stage_;
    bool include_outlays_paid_ = true;
    bool include_outlays_total_ = true;
    OutlaysBoxes boxes_;

    // Profile and number mode.
    std::string lang_ = "uk";
    std::string currency_ = "$";
    std::string tooth_system_ = "US";
    std::string num_mode_ = "external";

    // Generations: reloads, page reads (reloads included), card refreshes after a write.
    int generation_ = 0;
    int page_generation_ = 0;
    int sums_generation_ = 0;

    // The shown list.
    std::vector<HistoryRow> rows_;
    HistoryQuery shown_query_;  // the filters of the shown list; its pages are read with them
    long long row_count_ = 0;
    bool count_known_ = false;     // false between a reload's first page and its totals
    bool reload_reading_ = false;  // a reload's first page is being read: the pager waits for it
    int page_ = 1;
    std::optional<casestore::HistoryKey> page_first_, page_last_;  // the places of the shown page's ends
    InternalNumbers internal_numbers_;
    std::set<std::string> media_;
    std::optional<CardSums> sums_;
    ReportButtons buttons_;

    // Writes.
    std::deque<Write> writes_;
    bool writing_ = false;
};

}  // namespace casebook
