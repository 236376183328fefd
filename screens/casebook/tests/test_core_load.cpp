// The store reads of one reload, in local mode and in client mode against the real server: the
// rows, the internal numbers and the card sums, which follow the table's own search.
#include <gtest/gtest.h>

#include "casebook/core/history_load.h"
#include "config/config.h"
#include "phrasebook/phrasebook.h"
#include "store_env/store_env.h"

using namespace casestore_test;
using namespace casebook;

namespace {

class HistoryLoadTest : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override {
        casestore::init_casestore(true);
        Sql db(env.history_path());
        struct Seed {
            long long id;
            const char* date;
            const char* patient;
            double total;
            int paid;
            double paid_amount, discount;
            long long internal;
            const char* tryin;
        } seeds[] = {
            {1, "2025-03-01 09:00", "Ann", 1000, 1, 0, 0, 1, ""},
            {2, "2025-03-10 10:00", "Bob", 500, 0, 0, 50, 2, "01.03.2025"},
            {3, "2025-03-20 11:00", "Cid", 800, 2, 300, -40, 7, "01.03.2025"},
            {4, "2025-03-31 23:59", "Dan", 200, 0, 0, 0, 4, ""},
            {5, "2025-02-28 12:00", "Eve", 999, 1, 0, 0, 5, ""},
        };
        for (const auto& s : seeds) {
            db.rows(
                "INSERT INTO invoices (id, invoice_num, date, clinic, doctor, patient, total, paid, "
                "paid_amount, "
                "discount, technician, notes, date_tryin, is_delivered) "
                "VALUES (?, ?, ?, 'Smile', 'Dr', ?, ?, ?, ?, ?, 'N/A', '', ?, 0)",
                {s.id, "N" + std::to_string(s.id), s.date, s.patient, s.total, s.paid, s.paid_amount,
                 s.discount, s.tryin});
            db.rows("INSERT INTO internal_numbers VALUES (?, ?)", {s.id, s.internal});
        }
        casestore::add_outlay(DateTime{2025, 3, 15}, "Gypsum", 120);
        casestore::add_outlay(DateTime{2025, 2, 15}, "Wax", 30);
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

TEST_P(HistoryLoadTest, CardSumsEqualTheStoresSums) {
    auto load = load_history(march(), env.dir() / "Data");
    EXPECT_EQ(ids(load.rows), (std::vector<long long>{4, 3, 2, 1}));
    EXPECT_EQ(load.internal_numbers.at(3), 7);
    EXPECT_EQ(load.internal_numbers.count(5), 0u);  // February's invoice is not in March's map
    EXPECT_DOUBLE_EQ(load.sums.outlays, 120);

    Sql db(env.history_path());
    auto sums = db.rows(
        "SELECT SUM(CASE WHEN paid = 1 THEN total WHEN paid = 2 THEN paid_amount ELSE 0 END), "
        "SUM(CASE WHEN paid = 0 THEN total WHEN paid = 2 THEN total - paid_amount ELSE 0 END), "
        "SUM(CASE WHEN discount > 0 THEN discount ELSE 0 END), SUM(CASE WHEN discount < 0 THEN -discount "
        "ELSE 0 END) "
        "FROM invoices WHERE date(date) BETWEEN '2025-03-01' AND '2025-03-31'")[0];
    EXPECT_DOUBLE_EQ(load.sums.summary.paid, sums[0].as_real());
    EXPECT_DOUBLE_EQ(load.sums.summary.unpaid, sums[1].as_real());
    EXPECT_DOUBLE_EQ(load.sums.summary.discounts, sums[2].as_real());
    EXPECT_DOUBLE_EQ(load.sums.summary.surcharges, sums[3].as_real());

    // The payment filter narrows the table, never the sums.
    auto paid = load_history(march("", "paid"), env.dir() / "Data");
    EXPECT_EQ(ids(paid.rows), std::vector<long long>{1});
    EXPECT_EQ(paid.sums.summary, load.sums.summary);
}

TEST_P(HistoryLoadTest, CardsCountWhatTheTableFindsByInternalNumber) {
    auto load = load_history(march("007"), env.dir() / "Data");
    EXPECT_EQ(ids(load.rows), std::vector<long long>{3});
    EXPECT_EQ(load.sums.summary, (database::FinancialSummary{300, 500, 0, 40}));
    EXPECT_DOUBLE_EQ(load.sums.outlays, 120);  // outlays follow the period only
}

TEST_P(HistoryLoadTest, StageFilterNarrowsTheSumsNotTheRows) {
    HistoryQuery q = march();
    q.stage = DeliveryStage::tryin;
    auto load = load_history(q, env.dir() / "Data");
    EXPECT_EQ(load.rows.size(), 4u);
    EXPECT_EQ(load.sums.summary, (database::FinancialSummary{300, 500 + 500, 50, 40}));

    q.date_from.reset();
    q.date_to.reset();
    EXPECT_DOUBLE_EQ(load_card_sums(q).outlays, 150);  // all time
}

INSTANTIATE_TEST_SUITE_P(Modes, HistoryLoadTest, ::testing::ValuesIn(modes()),
                         [](const auto& info) { return mode_name(info.param); });

TEST(HistoryLoadFailure, AnUnreadableStoreReachesTheCaller) {
    StoreEnv env(Mode::local);
    fs::create_directories(env.history_path());  // a folder where the store should be
    HistoryQuery q;
    EXPECT_ANY_THROW(load_history(q, env.dir() / "Data"));
}

TEST_P(HistoryLoadTest, WorkTypesAreSummedLargestFirst) {
    Sql db(env.history_path());
    db.exec(
        "INSERT INTO invoice_items (invoice_id, work_type, quantity, total_item) VALUES "
        "(1, 'Crown', 2, 200), (2, 'Crown', 1, 100.5), (3, 'Inlay', 4, 1000), (5, 'Veneer', 1, 50)");
    auto march = load_work_type_sums(DateTime{2025, 3, 1}, DateTime{2025, 3, 31});
    ASSERT_EQ(march.size(), 2u);
    EXPECT_EQ(march[0].work_type, "Inlay");
    EXPECT_EQ(march[1].work_type, "Crown");
    EXPECT_EQ(march[1].quantity, "3");
    EXPECT_DOUBLE_EQ(march[1].amount, 300.5);
    EXPECT_EQ(load_work_type_sums(std::nullopt, std::nullopt).size(), 3u);
    EXPECT_TRUE(load_work_type_sums(DateTime{2025, 4, 1}, DateTime{2025, 3, 1}).empty());  // inverted period
}

// Invoices saved at midnight on the first day and at 23:59 on the last count as in the list.
TEST_P(HistoryLoadTest, WorkTypesTakeBothEdgeDaysWhole) {
    Sql db(env.history_path());
    db.exec("UPDATE invoices SET date = '2025-03-01 00:00' WHERE id = 1");
    db.exec(
        "INSERT INTO invoice_items (invoice_id, work_type, quantity, total_item) VALUES "
        "(1, 'Crown', 1, 100), (4, 'Crown', 2, 40), (5, 'Veneer', 1, 50)");
    const auto march = load_work_type_sums(DateTime{2025, 3, 1}, DateTime{2025, 3, 31});
    ASSERT_EQ(march.size(), 1u);
    EXPECT_EQ(march[0].quantity, "3");
    EXPECT_DOUBLE_EQ(march[0].amount, 140);
    const auto first_day = load_work_type_sums(DateTime{2025, 3, 1}, DateTime{2025, 3, 1});
    ASSERT_EQ(first_day.size(), 1u);
    EXPECT_DOUBLE_EQ(first_day[0].amount, 100);
}

// The period report reads every matching invoice again (all pages), newest first, narrowed to the
// stage; in client mode through the server like every other read.
TEST_P(HistoryLoadTest, ReportRowsAreEveryMatchingInvoiceNarrowedToTheStage) {
    EXPECT_EQ(ids(load_report_rows(march())), (std::vector<long long>{4, 3, 2, 1}));
    HistoryQuery tryin = march();
    tryin.stage = DeliveryStage::tryin;
    EXPECT_EQ(ids(load_report_rows(tryin)), (std::vector<long long>{3, 2}));
    EXPECT_EQ(ids(load_report_rows(march("bob"))), std::vector<long long>{2});
    EXPECT_EQ(ids(load_report_rows(march("", "unpaid"))), (std::vector<long long>{4, 3, 2}));  // partly paid owes too
    HistoryQuery all_time = march();
    all_time.date_from.reset();
    all_time.date_to.reset();
    EXPECT_EQ(load_report_rows(all_time).size(), 5u);
}

// The report mail refuses, before any file is written, rows that no longer go to the promised
// doctor and clinic and a newest invoice without a usable address.
TEST_P(HistoryLoadTest, ReportMailRefusesBeforeWritingAnything) {
    using Status = ReportMailOutcome::Status;
    const std::string no_address = "Doctor Dr does not have a valid email address.";
    const std::string changed = phrasebook::get_t("report_recipient_changed", "en", {{"doctor", "Dr"}, {"clinic", "Smile"}});
    struct Case {
        const char* name;
        const char* change;  // applied to the store before the rows are read again
        Status status;
        std::string message;
    } cases[] = {
        {"empty address", "UPDATE invoices SET doctor_email = ''", Status::failed, no_address},
        {"nan", "UPDATE invoices SET doctor_email = 'nan'", Status::failed, no_address},
        {"NONE", "UPDATE invoices SET doctor_email = 'NONE'", Status::failed, no_address},
        {"only an older row has one", "UPDATE invoices SET doctor_email = CASE id WHEN 1 THEN 'dr@x.test' ELSE 'None' END",
         Status::failed, no_address},
        {"another doctor", "UPDATE invoices SET doctor_email = 'dr@x.test', doctor = CASE id WHEN 2 THEN 'Dr B' ELSE 'Dr' END",
         Status::failed, changed},
        {"another clinic", "UPDATE invoices SET doctor_email = 'dr@x.test', clinic = CASE id WHEN 3 THEN 'Other' ELSE 'Smile' END",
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
        auto out = mail_period_report(load_report_rows(march()), {"Dr", "Smile"}, march(), period, "$", env.dir(), "en");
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
