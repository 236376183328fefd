// The history screen's session without a widget or a store: which page keys a page read takes after
// a filter change, that a result overtaken by a newer read is dropped, the order of the write queue
// and the card sums following the filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "casebook/core/history_session.h"

using namespace casebook;

namespace {

// The tests play the screen's part by hand: a begin_ call returns a read's request, the test makes
// up its result, and an apply_ or _failed call returns that result with the same request. No
// thread or store is involved, so the order of the calls is the order of events. This fixed moment
// stands in for the clock and makes March 2025 the current month, which the outlays boxes depend
// on.
const DateTime NOW{2025, 3, 15, 10, 0, 0};

// A page of `count` rows with ids from `first_id` down; its ends are keyed by id.
HistoryPageLoad page_of(long long first_id, int count) {
    HistoryPageLoad page;
    for (int i = 0; i < count; ++i) {
        HistoryRow row;
        row.id = first_id - i;
        row.invoice_num = "N" + std::to_string(row.id);
        page.rows.push_back(row);
    }
    // An empty page gets no end keys, since it has no row to read a neighbouring page from.
    if (count > 0) {
        page.first = casestore::HistoryKey{database::Value(std::string("d")), first_id};
        // The last row's id, as the loop above counted it: 1000 with 50 rows gives 951.
        page.last = casestore::HistoryKey{database::Value(std::string("d")), first_id - count + 1};
    }
    return page;
}

// The amounts default to zero for tests that need only the row count.
HistoryTotalsLoad totals_of(long long rows, double paid = 0, double unpaid = 0, double outlays = 0) {
    HistoryTotalsLoad totals;
    totals.rows = rows;
    totals.sums.summary.paid = paid;
    totals.sums.summary.unpaid = unpaid;
    totals.sums.outlays = outlays;
    return totals;
}

// A session showing page 1 of a list of `rows` rows, its count read.
HistorySession shown_list(long long rows) {
    HistorySession session(NOW);
    auto reload = session.begin_reload(NOW);
    // The page holds at most PAGE_SIZE rows however long the list is: 300 rows give ids 1000 to
    // 951, 12 rows give 1000 to 989.
    session.apply_reload_page(reload, page_of(1000, static_cast<int>(std::min<long long>(rows, PAGE_SIZE))));
    // The count arrives separately from the page but under the same reload, so both calls are
    // needed before the last page can be worked out.
    session.apply_totals(reload, totals_of(rows), {});
    return session;
}

// A missing key becomes nullopt, so comparing it with an expected id fails the test instead of
// dereferencing an empty optional.
std::optional<long long> key_id(const std::optional<casestore::HistoryKey>& key) {
    if (!key) return std::nullopt;
    return key->id;
}

}  // namespace

// ---- Page keys ------------------------------------------------------------------------------------

TEST(HistorySession, NeighbourPagesAreReadFromTheShownPagesEnds) {
    HistorySession session = shown_list(300);
    auto next = session.begin_page(2);
    ASSERT_TRUE(next);
    EXPECT_EQ(key_id(next->request.after), 951);  // the last row of page 1
    EXPECT_FALSE(next->request.before);
    // A tail of 0 means the page is not counted from the end of the list; here the key alone
    // places it.
    EXPECT_EQ(next->request.tail, 0);
    ASSERT_TRUE(session.apply_page(*next, page_of(950, PAGE_SIZE)));
    EXPECT_EQ(session.page(), 2);

    auto back = session.begin_page(1);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->request.before);  // page 1 is read by its place, not from a key
    // Page 2 is still the shown page, because the read of page 1 was never applied. Page 6 is not
    // its neighbour, so no shown key leads there.
    auto last = session.begin_page(6);
    ASSERT_TRUE(last);
    // Five full pages come before it, so 300 - 5 * 50 leaves 50 rows to read from the end.
    EXPECT_EQ(last->request.tail, 50);  // the far end of the list
    ASSERT_TRUE(session.apply_page(*last, page_of(750, PAGE_SIZE)));
    auto prev = session.begin_page(5);
    ASSERT_TRUE(prev);
    EXPECT_EQ(key_id(prev->request.before), 750);  // the first row of page 6
    EXPECT_FALSE(prev->request.after);
}

TEST(HistorySession, AFilterChangeReadsPagesOfTheNewListOnly) {
    HistorySession session = shown_list(300);
    // Typed but not yet reloaded: the pages still belong to the shown list.
    session.set_search_text("  007 ");
    // A page read takes the filters of the last reload, while query() takes the current ones with
    // the blanks trimmed. Mixing them would put a page of one list under the count of another.
    EXPECT_EQ(session.begin_page(2)->query.search, "");
    EXPECT_EQ(session.query(NOW).search, "007");

    auto reload = session.begin_reload(NOW);
    EXPECT_EQ(reload.query.search, "007");
    EXPECT_FALSE(session.begin_page(2)) << "no page of the list being replaced is read";
    EXPECT_FALSE(session.pager().next);

    // The new first page runs from id 70 down to 21; its totals are held back to show the state
    // between the two results.
    ASSERT_TRUE(session.apply_reload_page(reload, page_of(70, PAGE_SIZE)));
    EXPECT_EQ(session.page(), 1);
    EXPECT_FALSE(session.count_known());
    EXPECT_EQ(session.pager().label, "1 / \u2026");
    EXPECT_FALSE(session.page_for("last")) << "the last page needs the count";
    // Next is offered without a count because the first page came back full, so more rows may
    // follow.
    EXPECT_EQ(session.page_for("next"), 2);

    auto next = session.begin_page(2);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->query.search, "007");
    EXPECT_EQ(key_id(next->request.after), 21);  // the new first page's last row
    EXPECT_EQ(next->request.tail, 0);            // no count yet: no far end

    ASSERT_TRUE(session.apply_totals(reload, totals_of(60), {}));
    EXPECT_EQ(session.pager().label, "1 / 2");
    EXPECT_EQ(session.page_for("last"), 2);
    // With 60 rows known, page 2 is the last one and holds 60 - 50 = 10 rows, so the same page is
    // now read from the end.
    EXPECT_EQ(session.begin_page(2)->request.tail, 10);
}

TEST(HistorySession, PagerFollowsTheReadsAndTheCount) {
    HistorySession session = shown_list(120);
    PagerState p = session.pager();
    // 120 rows make pages of 50, 50 and 20.
    EXPECT_EQ(p.label, "1 / 3");
    EXPECT_TRUE(p.visible);
    EXPECT_FALSE(p.first || p.prev);
    EXPECT_TRUE(p.next && p.last);
    EXPECT_FALSE(session.page_for("prev"));

    // The request is dropped on purpose: the reload stays unanswered, which is the state checked
    // next.
    session.begin_reload(NOW);
    p = session.pager();
    EXPECT_FALSE(p.next || p.last) << "the pager waits for the new first page";

    HistorySession small = shown_list(12);
    EXPECT_FALSE(small.pager().visible);
    EXPECT_EQ(small.pager().label, "1 / 1");
}

// ---- Stale results ----------------------------------------------------------------------------------

TEST(HistorySession, AResultOvertakenByANewerReadIsDropped) {
    HistorySession session = shown_list(300);
    // Four reads are started before any answers. The last reload must make the other three
    // worthless, whatever their kind.
    auto page_read = session.begin_page(2);
    auto sums_refresh = session.begin_sums_refresh(NOW);
    auto older = session.begin_reload(NOW);
    auto newer = session.begin_reload(NOW);

    // Each late result is refused by its return value, and the checks after them prove that it
    // also left the rows and the count alone.
    EXPECT_FALSE(session.apply_reload_page(older, page_of(5, 5)));
    EXPECT_FALSE(session.reload_page_failed(older));
    EXPECT_FALSE(session.apply_totals(older, totals_of(5, 1, 1), {}));
    EXPECT_FALSE(session.apply_page(*page_read, page_of(5, 5)));
    EXPECT_FALSE(session.apply_sums_refresh(sums_refresh, CardSums{{9, 9, 0, 0}, 0}));
    EXPECT_EQ(session.rows().size(), std::size_t(PAGE_SIZE));
    EXPECT_EQ(session.rows().front().id, 1000);
    EXPECT_EQ(session.row_count(), 300);

    EXPECT_TRUE(session.apply_reload_page(newer, page_of(7, 7)));
    EXPECT_EQ(session.rows().front().id, 7);
    EXPECT_TRUE(session.apply_totals(newer, totals_of(7, 3, 4), {}));
    EXPECT_EQ(session.row_count(), 7);

    // Of two page reads and of two refreshes the later wins.
    HistorySession paged = shown_list(300);
    auto first = paged.begin_page(2);
    auto second = paged.begin_page(6);
    EXPECT_FALSE(paged.apply_page(*first, page_of(950, PAGE_SIZE)));
    EXPECT_TRUE(paged.apply_page(*second, page_of(750, PAGE_SIZE)));
    EXPECT_EQ(paged.page(), 6);
    // The later refresh answers first here, so the order of starting decides, not the order of
    // arrival.
    auto early = paged.begin_sums_refresh(NOW);
    auto late = paged.begin_sums_refresh(NOW);
    EXPECT_TRUE(paged.apply_sums_refresh(late, CardSums{{2, 0, 0, 0}, 0}));
    EXPECT_FALSE(paged.apply_sums_refresh(early, CardSums{{1, 0, 0, 0}, 0}));
    EXPECT_DOUBLE_EQ(paged.sums()->summary.paid, 2);
}

TEST(HistorySession, AFailedFirstPageKeepsTheShownListAndFreesThePager) {
    HistorySession session = shown_list(300);
    auto reload = session.begin_reload(NOW);
    // The pending reload blocks paging, so a failure must be reported to the session or the pager
    // would stay blocked.
    EXPECT_FALSE(session.begin_page(2));
    EXPECT_TRUE(session.reload_page_failed(reload));
    EXPECT_EQ(session.rows().front().id, 1000);
    auto next = session.begin_page(2);
    ASSERT_TRUE(next);
    // The old list's end keys survive the failed reload: 951 is still the last row of its page 1.
    EXPECT_EQ(key_id(next->request.after), 951);
}

// ---- Writes ---------------------------------------------------------------------------------------

TEST(HistorySession, WritesRunOneAfterTheOtherInTheirOrder) {
    HistorySession session(NOW);
    std::vector<std::string> ran;
    auto write = [&](std::string name) {
        // The name is captured by value because the parameter is gone by the time the write runs;
        // the log is captured by reference so that all writes share it.
        return HistorySession::Write{[&ran, name] { ran.push_back(name); }, {}};
    };
    // Runs what the session hands out, as the screen's worker would, one at a time.
    auto run_next = [&] {
        auto next = session.next_write();
        if (!next) return false;
        // Until write_ended() is called nothing more is handed out, even with writes waiting. This
        // is what keeps two changes of one invoice from overlapping.
        EXPECT_FALSE(session.next_write()) << "a second write while one runs";
        next->work();
        session.write_ended();
        return true;
    };
    session.queue_write(write("paid 1"));
    auto running = session.next_write();
    ASSERT_TRUE(running);
    session.queue_write(write("delivered 1"));
    session.queue_write(write("paid 2"));
    // The running write counts as pending: one running and two waiting make 3, and it leaves the
    // count only at write_ended().
    EXPECT_EQ(session.pending_writes(), 3);
    EXPECT_FALSE(session.next_write());
    running->work();
    session.write_ended();
    EXPECT_EQ(session.pending_writes(), 2);
    while (run_next()) {
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"paid 1", "delivered 1", "paid 2"}));
    EXPECT_EQ(session.pending_writes(), 0);
    EXPECT_FALSE(session.next_write());
}

// ---- Card sums ------------------------------------------------------------------------------------

TEST(HistorySession, CardSumsFollowTheFilters) {
    HistorySession session(NOW);
    EXPECT_EQ(session.card_values({}).at("paid"), UNREAD_MARK);  // before the first sums
    // A hidden card shows the hidden mark even before there is a sum to hide.
    EXPECT_EQ(session.card_values({"paid"}).at("paid"), HIDDEN_MARK);

    auto reload = session.begin_reload(NOW);
    session.apply_reload_page(reload, page_of(3, 3));
    // Totals that could not be read show no figure, never zeros; a read that gets through shows it.
    EXPECT_TRUE(session.totals_failed(reload));
    EXPECT_EQ(session.card_values({}).at("all"), UNREAD_MARK);
    // The same reload is still the newest one, so its totals are accepted after an earlier
    // failure.
    session.apply_totals(reload, totals_of(3, 1000, 500, 150), {});
    // The plain current month: both boxes ticked, the outlays subtracted from paid and total.
    EXPECT_TRUE(session.outlays_boxes().usable);
    EXPECT_EQ(session.card_values({}).at("paid"), "$ 850");
    // 1000 paid + 500 unpaid - 150 outlays = 1350; the paid card shows 1000 - 150 = 850.
    EXPECT_EQ(session.card_values({}).at("all"), "$ 1 350");
    EXPECT_EQ(session.card_values({}).at("unpaid"), "$ 500");

    // The total card's box unticked: subtracted from paid only.
    EXPECT_TRUE(session.choose_outlays(OutlaysBox::total, false));
    EXPECT_EQ(session.card_values({}).at("all"), "$ 1 500");
    EXPECT_EQ(session.card_values({}).at("paid"), "$ 850");

    // Search text subtracts nothing, from the moment it is typed; a tick then is refused.
    session.set_search_text("Ann");
    // No new sums were read: the card is worked out again from the stored 1000, this time without
    // the 150.
    EXPECT_EQ(session.card_values({}).at("paid"), "$ 1 000");
    EXPECT_FALSE(session.choose_outlays(OutlaysBox::total, true));
    EXPECT_FALSE(session.outlays_boxes().total_checked);
    session.begin_reload(NOW);
    EXPECT_FALSE(session.outlays_boxes().usable);

    // Back to no search: the choices made before the search come back.
    session.set_search_text("");
    auto plain = session.begin_reload(NOW);
    EXPECT_TRUE(session.outlays_boxes().paid_checked);
    // The total box stays unticked from the choice made before the search; the tick refused during
    // the search left no trace.
    EXPECT_FALSE(session.outlays_boxes().total_checked);

    // Another month, all time or a stage: the boxes are not usable and nothing is subtracted.
    session.set_period(formats::month_of(DateTime{2025, 2, 15}, formats::MonthBounds::time_of_now));
    auto february = session.begin_reload(NOW);
    EXPECT_FALSE(session.outlays_boxes().usable);
    // February's reload has overtaken this one, so the March sums must not appear under the
    // February filters.
    EXPECT_FALSE(session.apply_totals(plain, totals_of(3, 1000, 500, 150), {}));
    ASSERT_TRUE(session.apply_totals(february, totals_of(2, 200, 100, 40), {}));
    // The full 200, not 200 - 40: the outlays are still shown on their own card but are not
    // subtracted.
    EXPECT_EQ(session.card_values({}).at("paid"), "$ 200");
    EXPECT_EQ(session.card_values({}).at("outlays"), "$ 40");
    // This brings back the current month, so the stage alone makes the boxes unusable below.
    session.reset_filters(NOW);
    session.set_stage(DeliveryStage::tryin);
    session.begin_reload(NOW);
    EXPECT_FALSE(session.outlays_boxes().usable);
}

TEST(HistorySession, ThePaymentFiltersCardIsMarked) {
    HistorySession session(NOW);
    struct Case {
        const char* payment;
        std::vector<std::string> marked;
    } cases[] = {
        {"all", {"all"}},           {"paid", {"paid"}},           {"unpaid", {"unpaid"}},
        {"discount", {"discount"}}, {"surcharge", {"surcharge"}}, {"partial", {"all"}},
    };
    for (const Case& c : cases) {
        session.set_payment(c.payment);
        std::vector<std::string> marked;
        // Collecting every marked key also catches a second card marked by mistake. Partial
        // payments have no card of their own, so "all" is marked for them.
        for (const char* key : CARD_KEYS)
            if (session.card_marked(key)) marked.push_back(key);
        EXPECT_EQ(marked, c.marked) << c.payment;
    }
}

TEST(HistorySession, ASumsRefreshReadsTheFiltersOfItsMoment) {
    HistorySession session = shown_list(10);
    session.set_payment("unpaid");
    session.set_all_time(true);
    auto refresh = session.begin_sums_refresh(NOW);
    EXPECT_EQ(refresh.query.payment, "unpaid");
    EXPECT_FALSE(refresh.query.date_from);
    // Changing a filter does not overtake a refresh; only starting a newer read does. The result
    // below is therefore still accepted.
    session.set_all_time(false);
    EXPECT_TRUE(session.apply_sums_refresh(refresh, CardSums{{5, 6, 0, 0}, 0}));
    EXPECT_DOUBLE_EQ(session.sums()->summary.unpaid, 6);
}

TEST(HistorySession, ResetKeepsTheOutlaysChoicesAndTheReportButtonsFollowTheTotals) {
    HistorySession session(NOW);
    EXPECT_TRUE(session.choose_outlays(OutlaysBox::paid, false));
    session.set_search_text("x");
    session.set_all_time(true);
    session.set_payment("paid");
    session.set_period(formats::month_of(DateTime{2024, 1, 1}, formats::MonthBounds::time_of_now));
    // The filters return to their defaults, but the outlays choice made at the start is not a
    // filter and has to survive.
    session.reset_filters(NOW);
    HistoryQuery q = session.query(NOW);
    EXPECT_EQ(q.search, "");
    EXPECT_EQ(q.payment, "all");
    EXPECT_EQ(session.period(), month_of(NOW));
    auto reload = session.begin_reload(NOW);
    EXPECT_FALSE(session.outlays_boxes().paid_checked);
    EXPECT_TRUE(session.outlays_boxes().total_checked);

    // One doctor and one clinic for all the rows give the report a recipient, which is what makes
    // the send button visible.
    HistoryTotalsLoad totals = totals_of(4);
    totals.sole_doctor = "Dr A";
    totals.sole_clinic = "Smile";
    ASSERT_TRUE(session.apply_totals(reload, totals, {}));
    EXPECT_TRUE(session.report_buttons().send_visible);
    EXPECT_EQ(session.report_recipient().doctor, "Dr A");
    EXPECT_EQ(session.report_recipient().clinic, "Smile");
    auto hidden = session.begin_reload(NOW);
    // The one hidden key "reportbtn" takes away both report buttons, although the recipient is
    // still known.
    ASSERT_TRUE(session.apply_totals(hidden, totals, {"reportbtn"}));
    EXPECT_FALSE(session.report_buttons().report_visible);
    EXPECT_FALSE(session.report_buttons().send_visible);
}

TEST(HistorySession, TheProfileAndTheNumberModeGiveTheRowContext) {
    HistorySession session(NOW);
    database::LabProfile profile;
    // An empty currency and tooth system fall back to "$" and "US" in the row context, while the
    // language is passed on as set.
    profile.currency = "";
    profile.language = "uk";
    profile.tooth_system = "";
    session.apply_profile(profile);
    EXPECT_EQ(session.toggle_num_mode(), "internal");
    RowContext cx = session.row_context(NOW);
    EXPECT_EQ(cx.num_mode, "internal");
    EXPECT_EQ(cx.currency, "$");
    EXPECT_EQ(cx.lang, "uk");
    EXPECT_EQ(cx.tooth_system, "US");
    // Compared by address: the context points at the session's own numbers and holds no copy, so
    // it must not be used after the session is gone.
    EXPECT_EQ(cx.internal_numbers, &session.internal_numbers());
}
