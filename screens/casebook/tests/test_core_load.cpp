// The store reads of one reload, in local mode and in client mode against the real server: the
// rows, the internal numbers and the card sums, which follow the table's own search.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "casebook/core/history_load.h"
#include "config/config.h"
#include "phrasebook/phrasebook.h"
#include "printwork/printwork.h"
#include "store_env/store_env.h"

using namespace casestore_test;
using namespace casebook;

namespace {

struct Seed {
    long long id;
    const char* date;
    const char* patient;
    double total;
    int paid;
    double paid_amount, discount;
    long long internal;
    const char* tryin;
};
const Seed SEEDS[] = {
    {1, "2025-03-01 09:00", "Ann", 1000, 1, 0, 0, 1, ""},
    {2, "2025-03-10 10:00", "Bob", 500, 0, 0, 50, 2, "01.03.2025"},
    {3, "2025-03-20 11:00", "Cid", 800, 2, 300, -40, 7, "01.03.2025"},
    {4, "2025-03-31 23:59", "Dan", 200, 0, 0, 0, 4, ""},
    {5, "2025-02-28 12:00", "Eve", 999, 1, 0, 0, 5, ""},
};

// The card sums of the seeds in March, worked out from the rows: received (a paid invoice's total,
// a partly paid one's amount received), owed (an unpaid invoice's total, the rest of a partly paid
// one), discounts and surcharges.
database::FinancialSummary march_sums() {
    database::FinancialSummary s;
    for (const Seed& seed : SEEDS) {
        if (std::string(seed.date).rfind("2025-03-", 0) != 0) continue;
        if (seed.paid == 1) {
            s.paid += seed.total;
        } else if (seed.paid == 2) {
            s.paid += seed.paid_amount;
            s.unpaid += seed.total - seed.paid_amount;
        } else {
            s.unpaid += seed.total;
        }
        if (seed.discount > 0) s.discounts += seed.discount;
        if (seed.discount < 0) s.surcharges -= seed.discount;
    }
    return s;
}

class HistoryLoadTest : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override {
        casestore::init_casestore(database::Stores::from_config().history(), true);
        Sql db(env.history_path());
        for (const auto& s : SEEDS) {
            db.rows(
                "INSERT INTO invoices (id, invoice_num, date, clinic, doctor, patient, total, paid, "
                "paid_amount, "
                "discount, technician, notes, date_tryin, is_delivered) "
                "VALUES (?, ?, ?, 'Smile', 'Dr', ?, ?, ?, ?, ?, 'N/A', '', ?, 0)",
                {s.id, "N" + std::to_string(s.id), s.date, s.patient, s.total, s.paid, s.paid_amount,
                 s.discount, s.tryin});
            db.rows("INSERT INTO internal_numbers VALUES (?, ?)", {s.id, s.internal});
        }
        casestore::add_outlay(database::Stores::from_config().history(), DateTime{2025, 3, 15}, "Gypsum",
                              120);
        casestore::add_outlay(database::Stores::from_config().history(), DateTime{2025, 2, 15}, "Wax", 30);
    }

    HistoryQuery march(std::string search = "", std::string payment = "all") const {
        HistoryQuery q;
        q.date_from = DateTime{2025, 3, 1};
        q.date_to = DateTime{2025, 3, 31};
        q.search = std::move(search);
        q.payment = std::move(payment);
        q.today = DateTime{2025, 3, 5};
        return q;
    }

    static std::vector<long long> ids(const std::vector<HistoryRow>& rows) {
        std::vector<long long> out;
        for (const auto& r : rows) out.push_back(r.id);
        return out;
    }

    StoreEnv env{GetParam()};
};

}  // namespace

TEST_P(HistoryLoadTest, CardSumsAreTheRowsSums) {
    auto load = load_history(database::Stores::from_config(), march(), env.dir() / "Data");
    EXPECT_EQ(ids(load.rows), (std::vector<long long>{4, 3, 2, 1}));
    EXPECT_EQ(load.internal_numbers.at(3), 7);
    EXPECT_EQ(load.internal_numbers.count(5), 0u);  // February's invoice is not in March's map
    EXPECT_DOUBLE_EQ(load.totals.sums.outlays, 120);

    const database::FinancialSummary expected = march_sums();
    EXPECT_DOUBLE_EQ(load.totals.sums.summary.paid, expected.paid);
    EXPECT_DOUBLE_EQ(load.totals.sums.summary.unpaid, expected.unpaid);
    EXPECT_DOUBLE_EQ(load.totals.sums.summary.discounts, expected.discounts);
    EXPECT_DOUBLE_EQ(load.totals.sums.summary.surcharges, expected.surcharges);

    // The payment filter narrows the table, never the sums.
    auto paid = load_history(database::Stores::from_config(), march("", "paid"), env.dir() / "Data");
    EXPECT_EQ(ids(paid.rows), std::vector<long long>{1});
    EXPECT_EQ(paid.totals.sums.summary, load.totals.sums.summary);
}

TEST_P(HistoryLoadTest, CardsCountWhatTheTableFindsByInternalNumber) {
    auto load = load_history(database::Stores::from_config(), march("007"), env.dir() / "Data");
    EXPECT_EQ(ids(load.rows), std::vector<long long>{3});
    EXPECT_EQ(load.totals.sums.summary, (database::FinancialSummary{300, 500, 0, 40}));
    EXPECT_DOUBLE_EQ(load.totals.sums.outlays, 120);  // outlays follow the period only
}

// The stage filter is applied by the store before paging: the page, the pager's count and the sums
// all follow it.
TEST_P(HistoryLoadTest, StageFilterNarrowsRowsCountAndSums) {
    HistoryQuery q = march();
    q.stage = DeliveryStage::tryin;
    auto load = load_history(database::Stores::from_config(), q, env.dir() / "Data");
    EXPECT_EQ(ids(load.rows), (std::vector<long long>{3, 2}));
    EXPECT_EQ(load.totals.rows, 2);
    EXPECT_EQ(load.totals.sums.summary, (database::FinancialSummary{300, 500 + 500, 50, 40}));

    q.date_from.reset();
    q.date_to.reset();
    EXPECT_DOUBLE_EQ(load_card_sums(database::Stores::from_config(), q).outlays, 150);  // all time
}

// The pager counts the rows of the payment filter while the cards sum every payment state; the
// send-report button learns the one doctor and clinic of the list from the same aggregate.
TEST_P(HistoryLoadTest, TotalsCountThePaymentFilterAndNameTheSoleDoctor) {
    auto unpaid = load_history_totals(database::Stores::from_config(), march("", "unpaid"));
    EXPECT_EQ(unpaid.rows, 3);  // partly paid owes too
    EXPECT_EQ(unpaid.sums.summary,
              load_history_totals(database::Stores::from_config(), march()).sums.summary);
    EXPECT_EQ(unpaid.sole_doctor, std::optional<std::string>("Dr"));
    EXPECT_EQ(unpaid.sole_clinic, std::optional<std::string>("Smile"));
    {
        Sql db(env.history_path());
        db.exec("UPDATE invoices SET doctor = 'Dr B' WHERE id = 1");  // paid: not in the unpaid list
        db.exec("UPDATE invoices SET clinic = '' WHERE id = 2");      // no clinic: counts for none
    }
    auto again = load_history_totals(database::Stores::from_config(), march("", "unpaid"));
    EXPECT_EQ(again.sole_doctor, std::optional<std::string>("Dr"));
    EXPECT_EQ(again.sole_clinic, std::optional<std::string>("Smile"));
    EXPECT_EQ(load_history_totals(database::Stores::from_config(), march()).sole_doctor, std::nullopt);
    EXPECT_EQ(load_history_totals(database::Stores::from_config(), march("nobody")).rows, 0);
    EXPECT_EQ(load_history_totals(database::Stores::from_config(), march("nobody")).sole_doctor,
              std::nullopt);
}

// The store's stage filter gives, for every kind of stored stage date, the stage the table paints
// (classify_delivery_stage): the same rows in local and client mode.
TEST_P(HistoryLoadTest, StoreStageFilterAgreesWithTheScreensStageRule) {
    struct Dates {
        const char* received;
        const char* tryin;
        const char* delivered;
        database::Value is_delivered;
    } cases[] = {
        {"05.03.2025", "", "", 0},
        {"", "05.03.2025", "", 0},
        {"", "", "05.03.2025", 0},
        {"", "", "06.03.2025", 0},
        {"", "04.03.2025", "06.03.2025", 0},
        {"5.3.2025", "", "", 0},
        {"5.03.2025", "", "", 0},
        {"05.3.2025", "", "", 0},
        {"2025-03-05", "", "", 0},
        {"2025-3-5", "", "", 0},
        {"2025-03-06", "", "", 0},
        {"  04.03.2025  ", "", "", 0},
        {"\u00a004.03.2025\u2003", "", "", 0},
        {"04.03.2025 10:00", "", "", 0},
        {"04.03.2025x", "", "", 0},
        {"04.03.20251", "", "", 0},
        {"5/3/2025", "", "", 0},
        {"31.02.2024", "", "", 0},
        {"29.02.2024", "", "", 0},
        {"29.02.2023", "", "", 0},
        {"29.02.2000", "", "", 0},
        {"29.02.1900", "", "", 0},
        {"00.03.2025", "", "", 0},
        {"05.00.2025", "", "", 0},
        {"05.13.2025", "", "", 0},
        {"05.03.0000", "", "", 0},
        {"123.4.2025", "", "", 0},
        {"05-03-2025", "", "", 0},
        {"", "", "", 0},
        {"", "", "", 1},
        {"", "", "05.03.2025", 1.0},
        {"", "", "05.03.2025", 1.5},
        {"", "", "05.03.2025", "1"},
        {"", "", "05.03.2025", 2},
        {"05.03.2025", "", "", database::Value()},
        {"01.01.2025", "02.02.2025", "03.03.2025", 0},
        {"01.01.2025", "bad", "2025-13-01", 0},
        {"31.12.2024", "", "", 0},
        {"٠٥.٠٣.٢٠٢٥", "", "", 0},
    };
    const DateTime today{2025, 3, 5};
    std::map<DeliveryStage, std::vector<long long>> expected;
    {
        Sql db(env.history_path());
        db.exec("DELETE FROM invoices");
        long long id = 100;
        for (const auto& c : cases) {
            ++id;
            db.rows(
                "INSERT INTO invoices (id, invoice_num, date, clinic, doctor, patient, total, paid, "
                "date_received, "
                "date_tryin, date_delivered, is_delivered) VALUES (?, ?, '2025-03-01 10:00', 'Smile', 'Dr', "
                "'P', "
                "1, 0, ?, ?, ?, ?)",
                {id, "S" + std::to_string(id), c.received, c.tryin, c.delivered, c.is_delivered});
        }
        // The rows as the table reads them, classified by the screen's own rule.
        HistoryQuery all = march();
        for (const auto& row : load_report_rows(database::Stores::from_config(), all))
            expected[stage_of(row, today)].push_back(row.id);
    }
    ASSERT_EQ(std::size(cases), [&] {
        std::size_t n = 0;
        for (const auto& [stage, rows] : expected) n += rows.size();
        return n;
    }());
    for (auto stage : {DeliveryStage::pending, DeliveryStage::received, DeliveryStage::tryin,
                       DeliveryStage::delivery, DeliveryStage::delivered}) {
        SCOPED_TRACE(std::string(stage_name(stage)));
        HistoryQuery q = march();
        q.today = today;
        q.stage = stage;
        EXPECT_EQ(ids(load_report_rows(database::Stores::from_config(), q)), expected[stage]);
        EXPECT_EQ(load_history_totals(database::Stores::from_config(), q).rows,
                  static_cast<long long>(expected[stage].size()));
    }
    EXPECT_FALSE(expected[DeliveryStage::pending].empty());
    EXPECT_FALSE(expected[DeliveryStage::delivered].empty());
}

// A list of 1,000 invoices read page by page gives what the whole list cut into pages gives: page
// 7 and the last page, with and without a search, a payment filter and a stage filter; and so do
// the pager's steps, each page read next to the one shown (undated invoices last, many sharing a
// save time).
TEST_P(HistoryLoadTest, PagesAreTheWholeListCutIntoPages) {
    {
        Sql db(env.history_path());
        db.exec("DELETE FROM invoices");
        db.exec("DELETE FROM internal_numbers");
        db.exec("BEGIN");
        for (long long id = 1; id <= 1000; ++id) {
            // Many invoices share a save time: the id orders them.
            char date[32];
            std::snprintf(date, sizeof date, "2025-03-%02lld %02lld:00", 1 + id % 28, id % 3);
            db.rows(
                "INSERT INTO invoices (id, invoice_num, date, clinic, doctor, patient, total, paid, "
                "discount, "
                "date_received, date_tryin, is_delivered) VALUES (?, ?, ?, 'Smile', 'Dr', ?, 10, ?, ?, ?, ?, "
                "?)",
                {id, "N" + std::to_string(id), std::string(date), id % 4 ? "Ann" : "Bob", id % 3,
                 id % 5 ? 0.0 : 5.0, id % 2 ? "01.03.2025" : "", id % 7 ? "" : "03.03.2025",
                 id % 11 == 0 ? 1 : 0});
            db.rows("INSERT INTO internal_numbers VALUES (?, ?)", {id, id + 5000});
        }
        // Outside March: invoices without a save time (NULL or empty), which the list shows last,
        // and some of an older month.
        for (long long id = 1001; id <= 1130; ++id) {
            database::Value date =
                id % 3 == 0 ? database::Value() : database::Value(id % 3 == 1 ? "" : "2024-11-02 10:00");
            db.rows(
                "INSERT INTO invoices (id, invoice_num, date, clinic, doctor, patient, total, paid) VALUES "
                "(?, ?, ?, 'Smile', 'Dr', 'Ann', 10, ?)",
                {id, "N" + std::to_string(id), date, id % 2});
            db.rows("INSERT INTO internal_numbers VALUES (?, ?)", {id, id + 5000});
        }
        db.exec("COMMIT");
    }
    struct Case {
        const char* name;
        std::string search;
        std::string payment;
        StageFilter stage;
        bool all_time = false;
    } cases[] = {
        {"everything", "", "all", std::nullopt},
        {"search", "bob", "all", std::nullopt},
        {"unpaid", "", "unpaid", std::nullopt},
        {"received stage", "", "all", DeliveryStage::received},
        {"tryin stage unpaid ann", "ann", "unpaid", DeliveryStage::tryin},
        {"all time, undated last", "", "all", std::nullopt, true},
        {"all time unpaid ann", "ann", "unpaid", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryQuery q = march(c.search, c.payment);
        q.stage = c.stage;
        if (c.all_time) q.date_from = q.date_to = std::nullopt;
        // The old way: every row of the period, narrowed to the stage, then sliced.
        HistoryQuery unstaged = q;
        unstaged.stage.reset();
        std::vector<HistoryRow> all;
        for (auto& row : load_report_rows(database::Stores::from_config(), unstaged))
            if (stage_matches(row, c.stage, q.today)) all.push_back(std::move(row));
        EXPECT_EQ(load_history_totals(database::Stores::from_config(), q).rows,
                  static_cast<long long>(all.size()));
        int last = page_count(all.size());
        for (int page : {1, 7, last}) {
            auto [first, end] = page_slice(page, all.size());
            std::vector<long long> want;
            for (std::size_t i = first; i < end; ++i) want.push_back(all[i].id);
            HistoryPageLoad read =
                load_history_page(database::Stores::from_config(), q, page, env.dir() / "Data");
            EXPECT_EQ(ids(read.rows), want) << "page " << page;
            for (const auto& row : read.rows) EXPECT_EQ(read.internal_numbers.at(row.id), row.id + 5000);
            EXPECT_EQ(read.internal_numbers.size(), read.rows.size());
        }
        // The pager's steps: each next page read from the last row of the one before, the last page
        // from the list's far end, each previous page from the first row of the one after.
        auto want_ids = [&](int page) {
            auto [first, end] = page_slice(page, all.size());
            std::vector<long long> want;
            for (std::size_t i = first; i < end; ++i) want.push_back(all[i].id);
            return want;
        };
        HistoryPageLoad shown = load_history_page(database::Stores::from_config(), q, 1, env.dir() / "Data");
        for (int page = 2; page <= last; ++page) {
            shown = load_history_page(database::Stores::from_config(), q,
                                      PageRequest{page, shown.last, std::nullopt, 0}, env.dir() / "Data");
            EXPECT_EQ(ids(shown.rows), want_ids(page)) << "next to page " << page;
        }
        const long long tail =
            static_cast<long long>(all.size()) - static_cast<long long>(last - 1) * PAGE_SIZE;
        shown = load_history_page(database::Stores::from_config(), q,
                                  PageRequest{last, std::nullopt, std::nullopt, tail}, env.dir() / "Data");
        EXPECT_EQ(ids(shown.rows), want_ids(last)) << "last page";
        for (int page = last - 1; page >= 1; --page) {
            shown = load_history_page(database::Stores::from_config(), q,
                                      PageRequest{page, std::nullopt, shown.first, 0}, env.dir() / "Data");
            EXPECT_EQ(ids(shown.rows), want_ids(page)) << "back to page " << page;
            for (const auto& row : shown.rows) EXPECT_EQ(shown.internal_numbers.at(row.id), row.id + 5000);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, HistoryLoadTest, ::testing::ValuesIn(modes()),
                         [](const auto& info) { return mode_name(info.param); });

TEST(HistoryLoadFailure, AnUnreadableStoreReachesTheCaller) {
    StoreEnv env(Mode::local);
    fs::create_directories(env.history_path());  // a folder where the store should be
    HistoryQuery q;
    EXPECT_ANY_THROW(load_history(database::Stores::from_config(), q, env.dir() / "Data"));
}

TEST_P(HistoryLoadTest, WorkTypesAreSummedLargestFirst) {
    Sql db(env.history_path());
    db.exec(
        "INSERT INTO invoice_items (invoice_id, work_type, quantity, total_item) VALUES "
        "(1, 'Crown', 2, 200), (2, 'Crown', 1, 100.5), (3, 'Inlay', 4, 1000), (5, 'Veneer', 1, 50)");
    auto march =
        load_work_type_sums(database::Stores::from_config(), DateTime{2025, 3, 1}, DateTime{2025, 3, 31});
    ASSERT_EQ(march.size(), 2u);
    EXPECT_EQ(march[0].work_type, "Inlay");
    EXPECT_EQ(march[1].work_type, "Crown");
    EXPECT_EQ(march[1].quantity, "3");
    EXPECT_DOUBLE_EQ(march[1].amount, 300.5);
    EXPECT_EQ(load_work_type_sums(database::Stores::from_config(), std::nullopt, std::nullopt).size(), 3u);
    EXPECT_TRUE(
        load_work_type_sums(database::Stores::from_config(), DateTime{2025, 4, 1}, DateTime{2025, 3, 1})
            .empty());  // inverted period
}

// Invoices saved at midnight on the first day and at 23:59 on the last count as in the list.
TEST_P(HistoryLoadTest, WorkTypesTakeBothEdgeDaysWhole) {
    Sql db(env.history_path());
    db.exec("UPDATE invoices SET date = '2025-03-01 00:00' WHERE id = 1");
    db.exec(
        "INSERT INTO invoice_items (invoice_id, work_type, quantity, total_item) VALUES "
        "(1, 'Crown', 1, 100), (4, 'Crown', 2, 40), (5, 'Veneer', 1, 50)");
    const auto march =
        load_work_type_sums(database::Stores::from_config(), DateTime{2025, 3, 1}, DateTime{2025, 3, 31});
    ASSERT_EQ(march.size(), 1u);
    EXPECT_EQ(march[0].quantity, "3");
    EXPECT_DOUBLE_EQ(march[0].amount, 140);
    const auto first_day =
        load_work_type_sums(database::Stores::from_config(), DateTime{2025, 3, 1}, DateTime{2025, 3, 1});
    ASSERT_EQ(first_day.size(), 1u);
    EXPECT_DOUBLE_EQ(first_day[0].amount, 100);
}

// The period report reads every matching invoice again (all pages), newest first, narrowed to the
// stage; in client mode through the server like every other read.
TEST_P(HistoryLoadTest, ReportRowsAreEveryMatchingInvoiceNarrowedToTheStage) {
    EXPECT_EQ(ids(load_report_rows(database::Stores::from_config(), march())),
              (std::vector<long long>{4, 3, 2, 1}));
    HistoryQuery tryin = march();
    tryin.stage = DeliveryStage::tryin;
    EXPECT_EQ(ids(load_report_rows(database::Stores::from_config(), tryin)), (std::vector<long long>{3, 2}));
    EXPECT_EQ(ids(load_report_rows(database::Stores::from_config(), march("bob"))),
              std::vector<long long>{2});
    EXPECT_EQ(ids(load_report_rows(database::Stores::from_config(), march("", "unpaid"))),
              (std::vector<long long>{4, 3, 2}));  // partly paid owes too
    HistoryQuery all_time = march();
    all_time.date_from.reset();
    all_time.date_to.reset();
    EXPECT_EQ(load_report_rows(database::Stores::from_config(), all_time).size(), 5u);
}

// The report mail refuses, before any file is written, rows that no longer go to the promised
// doctor and clinic and a newest invoice without a usable address.
TEST_P(HistoryLoadTest, ReportMailRefusesBeforeWritingAnything) {
    using Status = ReportMailOutcome::Status;
    const std::string no_address = "Doctor Dr does not have a valid email address.";
    const std::string changed =
        phrasebook::get_t("report_recipient_changed", "en", {{"doctor", "Dr"}, {"clinic", "Smile"}});
    struct Case {
        const char* name;
        const char* change;  // applied to the store before the rows are read again
        Status status;
        std::string message;
    } cases[] = {
        {"empty address", "UPDATE invoices SET doctor_email = ''", Status::failed, no_address},
        {"nan", "UPDATE invoices SET doctor_email = 'nan'", Status::failed, no_address},
        {"NONE", "UPDATE invoices SET doctor_email = 'NONE'", Status::failed, no_address},
        {"only an older row has one",
         "UPDATE invoices SET doctor_email = CASE id WHEN 1 THEN 'dr@x.test' ELSE 'None' END", Status::failed,
         no_address},
        {"another doctor",
         "UPDATE invoices SET doctor_email = 'dr@x.test', doctor = CASE id WHEN 2 THEN 'Dr B' ELSE 'Dr' END",
         Status::failed, changed},
        {"another clinic",
         "UPDATE invoices SET doctor_email = 'dr@x.test', clinic = CASE id WHEN 3 THEN 'Other' ELSE 'Smile' "
         "END",
         Status::failed, changed},
        {"no invoice", "DELETE FROM invoices", Status::nothing, ""},
    };
    const Period period{{2025, 3, 1}, {2025, 3, 31}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Sql db(env.history_path());
            db.exec(c.change);
        }
        auto out = mail_period_report(
            database::Stores::from_config(), load_report_rows(database::Stores::from_config(), march()),
            {"Dr", "Smile"}, march(), period, "$", env.dir(), "en", database::LabProfile{});
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.message, c.message);
        EXPECT_TRUE(out.path.empty());
        for (const auto& entry : fs::directory_iterator(config::TEMP_DIR()))
            EXPECT_NE(entry.path().filename().string().rfind("Invoice_Report_", 0), 0u) << entry.path();
    }
}

TEST(ReportRecipient, RowsWithoutADoctorOrClinicCountForNeither) {
    auto row = [](const char* doctor, const char* clinic) {
        HistoryRow r;
        r.doctor = doctor;
        r.clinic = clinic;
        return r;
    };
    const ReportRecipient to{"Dr A", "Smile"};
    struct Case {
        std::vector<HistoryRow> rows;
        bool match;
    } cases[] = {
        {{row("Dr A", "Smile"), row("", "Smile"), row("Dr A", ""), row("", "")}, true},
        {{row("Dr A", "Smile"), row("Dr a", "Smile")}, false},
        {{row("Dr A", "Smile"), row("Dr A", "Smile ")}, false},
        {{}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(rows_match_recipient(c.rows, to), c.match);
}

// A laboratory whose period and all-time reads are larger than the server's cap on one statement's
// result (lowered here to 12 MiB; 6,000 invoices of 4 KiB each, some without a date): in client mode
// the report's rows and internal numbers are read in pages and are those of a local read of the same
// file, in the same order.
TEST(LargeReads, AReportLargerThanTheServersResultCapIsTheLocalOne) {
    StoreEnv env{Mode::client};
    const database::Stores client = env.stores();
    const database::Stores local = database::Stores::local(env.main_path(), env.history_path());
    casestore::init_casestore(local.history(), true);
    {
        Sql db(env.history_path());
        db.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
            "INSERT INTO invoices (id, invoice_num, date, clinic, doctor, patient, total, paid, technician, "
            "notes, is_delivered) SELECT i, 'N' || i, CASE WHEN i % 500 = 0 THEN NULL ELSE "
            "printf('%04d-%02d-%02d 10:%02d', 2022 + i % 3, 1 + i % 12, 1 + i % 28, i % 4) END, 'Smile', "
            "'Dr', 'P' || i, i % 250 + 0.5, i % 3, 'N/A', hex(randomblob(2048)), 1 FROM n");
        db.exec("INSERT INTO internal_numbers SELECT id, id + 1000 FROM invoices");
        db.exec(
            "INSERT INTO invoice_items (invoice_id, work_type, tooth_numbers) SELECT id, 'Crown ' || id, "
            "'11' "
            "FROM invoices");
    }
    auto figures = [](const std::vector<HistoryRow>& rows) {
        std::vector<std::pair<long long, double>> out;
        for (const auto& r : rows) out.emplace_back(r.id, r.total);
        return out;
    };
    HistoryQuery all_time;
    all_time.today = DateTime{2025, 6, 1};
    HistoryQuery year = all_time;
    year.date_from = DateTime{2023, 1, 1};
    year.date_to = DateTime{2024, 12, 31};
    HistoryQuery unpaid = all_time;
    unpaid.payment = "unpaid";
    const std::pair<const char*, HistoryQuery> cases[] = {
        {"all time", all_time}, {"two years", year}, {"all time, unpaid", unpaid}};
    // A cap above the pages' aim, and one below it (pages refused, then asked for fewer rows).
    for (const std::size_t cap_bytes : {std::size_t{12} << 20, std::size_t{1} << 20}) {
        SCOPED_TRACE(std::to_string(cap_bytes >> 20) + " MiB");
        SharedServerResultCap cap(cap_bytes);
        // The cap is crossed: the whole list in one statement is refused.
        EXPECT_TRUE(fails_with_store_error([&] {
            database::get_safe_db_connection(client.history(), [](database::Connection& conn) {
                conn.execute("SELECT id, notes FROM invoices").fetchall();
            });
        }));
        for (const auto& [what, query] : cases) {
            SCOPED_TRACE(what);
            const auto here = load_report_rows(local, query);
            ASSERT_GT(here.size(), 3000u);
            EXPECT_EQ(figures(load_report_rows(client, query)), figures(here));
        }
        EXPECT_EQ(load_report_rows(client, all_time).size(), 6000u);
        const auto numbers = load_internal_numbers(client, std::nullopt, std::nullopt);
        EXPECT_EQ(numbers.size(), 6000u);
        EXPECT_EQ(numbers, load_internal_numbers(local, std::nullopt, std::nullopt));
        // The report's work lines, a few thousand invoices per block.
        std::vector<long long> every;
        for (const auto& row : load_report_rows(local, all_time)) every.push_back(row.id);
        const auto lines = printwork::read_period_work_lines(client.history(), every);
        ASSERT_EQ(lines.size(), 6000u);
        EXPECT_EQ(lines.at(4321).at(0).work_type, "Crown 4321");
    }
}
