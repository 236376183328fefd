// The state of one history screen: filters, shown page, generations, card sums and writes.
#include "casebook/core/history_session.h"

namespace casebook {

// Holds the filters, the shown page and the card sums of one history screen, and decides which
// read results may still change them. Each begin_ call copies the filters and a raised counter
// into a ticket; the matching apply_ or _failed call compares the ticket with the counters and
// leaves the state alone when they differ. A reload's ticket must be given back with page 1 before
// its totals, because applying page 1 marks the count unknown again. Page reads then follow the
// filters of the list on screen, while sums follow the filters as they are set. Nothing is locked,
// so all calls belong on one thread.
HistorySession::HistorySession(const DateTime& now) : period_(month_of(now)) {}

// ---- Filters -------------------------------------------------------------------------------------

bool HistorySession::choose_outlays(OutlaysBox box, bool checked) {
    // A reference to the box as drawn, apart from the stored choice: a refused tick clears the box
    // but leaves the choice, so the next reload that finds the boxes usable ticks it again.
    bool& shown = box == OutlaysBox::paid ? boxes_.paid_checked : boxes_.total_checked;
    if (!formats::trim(search_).empty()) {
        shown = false;
        return false;
    }
    (box == OutlaysBox::paid ? include_outlays_paid_ : include_outlays_total_) = checked;
    shown = checked;
    return true;
}

bool HistorySession::card_marked(std::string_view key) const {
    if (payment_ == key) return true;
    // A payment filter that no card names falls back to the total card, so that one card still
    // shows as chosen.
    return key == "all" && payment_ != "paid" && payment_ != "unpaid" && payment_ != "discount" &&
           payment_ != "surcharge";
}

void HistorySession::reset_filters(const DateTime& now) {
    search_.clear();
    all_time_ = false;
    period_ = month_of(now);
    stage_ = std::nullopt;
    payment_ = "all";
}

HistoryQuery HistorySession::query(const DateTime& today) const {
    HistoryQuery q;
    // With all-time set both dates stay empty, and period_ keeps its value for when the box is
    // unticked.
    if (!all_time_) {
        q.date_from = period_.start;
        q.date_to = period_.end;
    }
    q.search = formats::trim(search_);
    q.payment = payment_;
    q.stage = stage_;
    q.today = today;
    return q;
}

// ---- Profile and number mode ---------------------------------------------------------------------

void HistorySession::apply_profile(const database::LabProfile& profile) {
    currency_ = profile.currency.empty() ? "$" : profile.currency;
    lang_ = profile.language.empty() ? "en" : profile.language;
    tooth_system_ = profile.tooth_system.empty() ? "US" : profile.tooth_system;
}

const std::string& HistorySession::toggle_num_mode() {
    num_mode_ = toggled_num_mode(num_mode_);
    return num_mode_;
}

// ---- Reloads -------------------------------------------------------------------------------------

HistorySession::Reload HistorySession::begin_reload(const DateTime& now) {
    boxes_.usable = outlays_boxes_usable(all_time_, search_, stage_, period_, now);
    // The drawn ticks are worked out afresh from the stored choices, so a reload with unusable
    // boxes hides a choice without losing it.
    boxes_.paid_checked = boxes_.usable && include_outlays_paid_;
    boxes_.total_checked = boxes_.usable && include_outlays_total_;
    Reload reload;
    // Raising this counter also makes a running sums refresh stale, since its ticket carries the
    // reload number too.
    reload.generation = ++generation_;
    ++page_generation_;  // a page read of the list being replaced is dropped
    reload.query = query(now);
    // Stays set until this reload's page is applied or reported failed; until then begin_page
    // gives none. A stale result leaves it set, because the newer reload is still reading.
    reload_reading_ = true;
    return reload;
}

bool HistorySession::apply_reload_page(const Reload& reload, HistoryPageLoad page) {
    if (!is_current(reload)) return false;
    reload_reading_ = false;
    // Kept apart from the editable filters: turning a page after a filter was changed, but before
    // a reload, still reads the list on screen.
    shown_query_ = reload.query;
    count_known_ = false;
    show(std::move(page), 1);
    return true;
}

bool HistorySession::reload_page_failed(const Reload& reload) {
    if (!is_current(reload)) return false;
    reload_reading_ = false;
    return true;
}

bool HistorySession::totals_failed(const Reload& reload) {
    if (!is_current(reload)) return false;
    sums_.reset();
    return true;
}

bool HistorySession::apply_totals(const Reload& reload, const HistoryTotalsLoad& totals,
                                  const std::vector<std::string>& hidden_keys) {
    if (!is_current(reload)) return false;
    sums_ = totals.sums;
    row_count_ = totals.rows;
    count_known_ = true;
    buttons_ = casebook::report_buttons(totals.rows, totals.sole_doctor, totals.sole_clinic, hidden_keys);
    return true;
}

// ---- Pages ---------------------------------------------------------------------------------------

long long HistorySession::pager_rows() const {
    if (count_known_) return row_count_;
    // An estimate that is just large enough to enable the next button. With a page size of 50, a
    // full page 3 gives 100 + 50 + 1 = 151 rows, so a page 4 is offered; with 20 rows on it the
    // result is 120 and page 3 counts as the last.
    return static_cast<long long>(page_ - 1) * PAGE_SIZE + static_cast<long long>(rows_.size()) +
           (rows_.size() >= static_cast<std::size_t>(PAGE_SIZE) ? 1 : 0);
}

std::optional<int> HistorySession::page_for(std::string_view action) const {
    // The estimate reaches at most one page ahead, so it cannot tell where the list ends.
    if (action == "last" && !count_known_) return std::nullopt;
    int page = page_after(action, page_, static_cast<std::size_t>(pager_rows()));
    if (page == page_) return std::nullopt;
    return page;
}

std::optional<HistorySession::PageRead> HistorySession::begin_page(int page) {
    if (reload_reading_) return std::nullopt;  // the list shown is being replaced
    PageRead read;
    read.generation = ++page_generation_;
    read.query = shown_query_;
    // A neighbour page is read from the shown page's ends, the last page from the list's far end:
    // neither walks the rows in front of it.
    read.request.page = page;
    const bool full = rows_.size() == static_cast<std::size_t>(PAGE_SIZE);
    // The last row's key is used only from a full page; after a short page the request goes by
    // page number alone.
    if (page == page_ + 1 && full)
        read.request.after = page_last_;
    else if (page == page_ - 1 && page > 1)
        read.request.before = page_first_;
    // Independent of the keys above, so a next page that is also the last carries both. With 120
    // rows and pages of 50, page 3 gets a tail of 120 - 100 = 20.
    if (count_known_ && page > 1 && page == page_count(static_cast<std::size_t>(row_count_)))
        read.request.tail = row_count_ - static_cast<long long>(page - 1) * PAGE_SIZE;
    return read;
}

bool HistorySession::apply_page(const PageRead& read, HistoryPageLoad page) {
    if (!is_current(read)) return false;
    show(std::move(page), read.request.page);
    return true;
}

// Rows, numbers, folder marks and end keys are replaced together, since the next neighbour read
// starts from keys that must belong to the rows shown.
void HistorySession::show(HistoryPageLoad page, int number) {
    rows_ = std::move(page.rows);
    internal_numbers_ = std::move(page.internal_numbers);
    media_ = std::move(page.media);
    page_first_ = std::move(page.first);
    page_last_ = std::move(page.last);
    page_ = number;
}

PagerState HistorySession::pager() const {
    const long long rows = pager_rows();
    const int total = page_count(static_cast<std::size_t>(rows));
    PagerState p;
    p.label = count_known_ ? page_label(page_, static_cast<std::size_t>(rows))
                           : std::to_string(page_) + " / \u2026";
    const bool usable = !reload_reading_;
    p.first = usable && page_ != 1;
    p.prev = usable && page_ != 1;
    p.next = usable && page_ < total;
    p.last = usable && count_known_ && page_ != total;
    // The second condition keeps the pager on screen when the list has shrunk to one page while a
    // later page is shown, so the user can go back.
    p.visible = rows > PAGE_SIZE || page_ > 1;
    return p;
}

RowContext HistorySession::row_context(const DateTime& today) const {
    RowContext cx;
    cx.num_mode = num_mode_;
    cx.internal_numbers = &internal_numbers_;
    cx.currency = currency_;
    cx.tooth_system = tooth_system_;
    cx.lang = lang_;
    cx.today = today;
    return cx;
}

// ---- Card sums -----------------------------------------------------------------------------------

HistorySession::SumsRefresh HistorySession::begin_sums_refresh(const DateTime& today) {
    // The sums belong to the filters of this moment: a reload or a later refresh started since
    // makes them old.
    SumsRefresh refresh;
    // The reload counter is copied, not raised: a refresh does not make a running reload or page
    // read stale.
    refresh.reload = generation_;
    refresh.refresh = ++sums_generation_;
    refresh.query = query(today);
    return refresh;
}

bool HistorySession::apply_sums_refresh(const SumsRefresh& refresh, const CardSums& sums) {
    if (!is_current(refresh)) return false;
    sums_ = sums;
    return true;
}

bool HistorySession::sums_refresh_failed(const SumsRefresh& refresh) {
    if (!is_current(refresh)) return false;
    sums_.reset();
    return true;
}

std::map<std::string, std::string> HistorySession::card_values(
    const std::vector<std::string>& hidden_keys) const {
    CardInputs in;
    in.currency = currency_;
    in.hidden_keys = hidden_keys;
    // The card texts are still built from empty inputs, to get the card keys and to leave hidden
    // cards with their own mark.
    if (!sums_) {
        // Nothing read: no figure, or the hidden mark.
        std::map<std::string, std::string> out = card_texts(in);
        for (auto& [key, text] : out)
            if (text != HIDDEN_MARK) text = UNREAD_MARK;
        return out;
    }
    in.summary = sums_->summary;
    in.outlays = sums_->outlays;
    in.subtract_from_paid = boxes_.paid_checked;
    in.subtract_from_total = boxes_.total_checked;
    in.search_empty = formats::trim(search_).empty();
    return card_texts(in);
}

// ---- Writes --------------------------------------------------------------------------------------

void HistorySession::queue_write(Write write) { writes_.push_back(std::move(write)); }

// Taking a write blocks the queue until write_ended is called, so the caller must call that after
// a failed write too. With A and B queued, the first call gives A, a second gives none, and B
// comes after A has ended.
std::optional<HistorySession::Write> HistorySession::next_write() {
    if (writing_ || writes_.empty()) return std::nullopt;
    writing_ = true;
    Write next = std::move(writes_.front());
    writes_.pop_front();
    return next;
}

}  // namespace casebook
