// The salary engine, posting, settings file and texts of the outlays screen, on real stores in
// local mode and in client mode against the network server.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "casestore/casestore.h"
#include "database/queries.h"
#include "pdf_probe.h"
#include "spendsheet/core/salary_core.h"
#include "store_env/store_env.h"
#include "workstations.h"

using namespace casestore_test;
using formats::DateTime;
using spendsheet::Job;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

casestore::HistoryRow invoice(long long id, double total, int delivered, int paid,
                              std::string technician = "") {
    casestore::HistoryRow r;
    r.id = id;
    r.invoice_num = "N" + std::to_string(id);
    r.total = total;
    r.is_delivered = delivered;
    r.paid = paid;
    r.technician = std::move(technician);
    return r;
}

Job stored(long long id, long long inv, double price, long long qty = 1, long long paid = 0) {
    return Job{id, inv, "Ann", "Crown", qty, price, paid};
}

}  // namespace

TEST(SpendsheetTexts, DatesShadesAndTechnicians) {
    struct DateCase {
        DateTime dt;
        const char* lang;
        const char* system;
        const char* expected;
    };
    for (const auto& c : std::vector<DateCase>{{{2026, 1, 1}, "uk", "US", "Jan 01, 2026"},
                                               {{2025, 12, 31}, "en", "ISO", "31 Dec 2025"},
                                               {{2025, 12, 31}, "uk", "ISO", "31 гру 2025"},
                                               {{2025, 3, 5, 23, 59}, "de", "ISO", "05 бер 2025"},
                                               {{2025, 3, 5}, "en", "US", "Mar 05, 2025"}})
        EXPECT_EQ(spendsheet::format_date_for_display(c.dt, c.lang, c.system), c.expected) << c.expected;
    EXPECT_EQ(spendsheet::format_date_for_display(std::nullopt, "uk", "US"), "");
    EXPECT_EQ(spendsheet::stored_date_for_display("2024-03-05", "en", "ISO"), "05 Mar 2024");
    EXPECT_EQ(spendsheet::stored_date_for_display("", "en", "ISO"), "");
    EXPECT_EQ(spendsheet::stored_date_for_display("garbage-date-x", "en", "ISO"), "garbage-da");

    struct ShadeCase {
        const char* shade;
        const char* lang;
        const char* expected;
    };
    const char* record = R"({"cervical": "A2", "body": "", "incisal": "B1", "transparency": "Так"})";
    for (const auto& c :
         std::vector<ShadeCase>{{record, "uk", "Шийка: A2 | Ріжучий край: B1 | Прозорість: Так"},
                                {record, "en", "Cervical: A2 | Incisal: B1 | Transparency: Yes"},
                                {R"({"transparency": "Yes"})", "uk", "Прозорість: Так"},
                                {R"({"transparency": "Ні"})", "en", "Transparency: No"},
                                {R"({"transparency": ""})", "en", ""},
                                {"{}", "en", ""},
                                {R"({"cervical": null})", "en", ""},
                                {"A2", "en", "A2"},
                                {"Cervical: A2 | Body: A3", "en", "Cervical: A2 | Body: A3"},
                                {"[1, 2]", "en", "[1, 2]"},
                                {"", "en", ""}})
        EXPECT_EQ(spendsheet::format_shade_phrasebook(c.shade, c.lang), c.expected) << c.shade;

    EXPECT_EQ(spendsheet::technician_list(" Ann,Bob , ,Cid"),
              (std::vector<std::string>{"Ann", "Bob", "Cid"}));
    EXPECT_EQ(spendsheet::technician_list(" , ,"), (std::vector<std::string>{"N/A"}));
    EXPECT_EQ(spendsheet::technician_list(""), (std::vector<std::string>{"N/A"}));
}

TEST(SpendsheetPeriods, MonthShifts) {
    struct Case {
        DateTime start;
        int delta;
        DateTime first, last;
    };
    for (const auto& c : std::vector<Case>{{{2025, 1, 15}, -1, {2024, 12, 1}, {2024, 12, 31}},
                                           {{2025, 12, 1}, 1, {2026, 1, 1}, {2026, 1, 31}},
                                           {{2024, 1, 31}, 1, {2024, 2, 1}, {2024, 2, 29}},
                                           {{2025, 3, 15}, -1, {2025, 2, 1}, {2025, 2, 28}},
                                           {{2025, 3, 15}, 1, {2025, 4, 1}, {2025, 4, 30}},
                                           {{2025, 1, 1}, -13, {2023, 12, 1}, {2023, 12, 31}}}) {
        auto p = spendsheet::shift_month(c.start, c.delta);
        EXPECT_EQ(p.start, c.first);
        EXPECT_EQ(p.end, c.last);
    }
    auto now = spendsheet::month_of({2024, 2, 10, 14, 30});
    EXPECT_EQ(now.start, (DateTime{2024, 2, 1}));
    EXPECT_EQ(now.end, (DateTime{2024, 2, 29}));
}

TEST(SpendsheetSalary, FallbackJobsFromTheTechnicianText) {
    struct Case {
        const char* text;
        const char* tech;
        std::vector<Job> expected;
    };
    std::vector<Case> cases = {
        {"Ann", "Ann", {Job{std::nullopt, 7, "Ann", "Full invoice (%).", 1, 0.0, 0}}},
        {"  Ann  ", "Ann", {Job{std::nullopt, 7, "Ann", "Full invoice (%).", 1, 0.0, 0}}},
        {"Ann + Bob", "Ann", {}},
        {"Ann (Crown x2 @150) + Bob (Crown x1)", "Ann", {Job{std::nullopt, 7, "Ann", "Crown", 2, 150.0, 0}}},
        {"Ann (Crown x2 @150) + Bob (Crown x1)", "Bob", {Job{std::nullopt, 7, "Bob", "Crown", 1, 0.0, 0}}},
        {"Ann (Crown x1 @0) + Ann (Model x3 @12.5)",
         "Ann",
         {Job{std::nullopt, 7, "Ann", "Crown", 1, 0.0, 0}, Job{std::nullopt, 7, "Ann", "Model", 3, 12.5, 0}}},
        {"N/A", "N/A", {Job{std::nullopt, 7, "N/A", "Full invoice (%).", 1, 0.0, 0}}},
        {"Annie (Crown x1)", "Ann", {}},
        {"Ann (Crown x2 @ 150)", "Ann", {}},  // the price must follow "@" at once
        {"", "Ann", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(spendsheet::fallback_jobs(c.text, c.tech, 7, "en"), c.expected) << c.text;
    EXPECT_EQ(spendsheet::fallback_jobs("Ann", "Ann", 1, "uk")[0].process, "Весь інвойс (%).");
    EXPECT_THROW(spendsheet::fallback_jobs("Ann (Crown x1 @1.2.3)", "Ann", 7, "en"),
                 spendsheet::SalaryDataError);
}

// The salary rule over invoices and stored jobs, without a store.
TEST(SpendsheetSalary, RuleTable) {
    struct Case {
        const char* name;
        spendsheet::SalaryInputs in;
        std::string condition;
        double percent;
        double work, salary;
        std::vector<long long> ids;
        std::size_t fallbacks;
    };
    std::vector<Case> cases = {
        {"the Parts' example: percent 500 and fixed 150 x 2",
         {{invoice(1, 500, 1, 0), invoice(2, 300, 1, 0)},
          {{1, {stored(11, 1, 0)}}, {2, {stored(12, 2, 150, 2)}}}},
         "delivered",
         10,
         800.0,
         350.0,
         {11, 12},
         0},
        {"two percent jobs of one invoice enter the base once",
         {{invoice(1, 1000, 1, 0)}, {{1, {stored(11, 1, 0), stored(12, 1, -1)}}}},
         "delivered",
         10,
         1000,
         100.0,
         {11, 12},
         0},
        {"fixed and percent on one invoice: total once in work and base",
         {{invoice(1, 500, 1, 0)}, {{1, {stored(11, 1, 150, 2), stored(12, 1, 0)}}}},
         "delivered",
         10,
         500,
         350.0,
         {11, 12},
         0},
        {"delivered_paid skips unpaid and partly paid invoices",
         {{invoice(1, 500, 1, 0), invoice(2, 300, 1, 2), invoice(3, 200, 1, 1)},
          {{1, {stored(11, 1, 0)}}, {2, {stored(12, 2, 0)}}, {3, {stored(13, 3, 0)}}}},
         "delivered_paid",
         10,
         200,
         20.0,
         {13},
         0},
        {"delivered counts unpaid invoices, never undelivered ones",
         {{invoice(1, 500, 1, 0), invoice(2, 300, 0, 1)}, {{1, {stored(11, 1, 0)}}, {2, {stored(12, 2, 0)}}}},
         "delivered",
         10,
         500,
         50.0,
         {11},
         0},
        {"paid jobs contribute nothing, the text is not read",
         {{invoice(1, 500, 1, 0, "Ann")}, {{1, {stored(11, 1, 0, 1, 1)}}}},
         "delivered",
         10,
         0,
         0.0,
         {},
         0},
        {"fallback from the text when no stored job exists",
         {{invoice(1, 400, 1, 0, "Ann (Crown x2 @150) + Bob (Crown x1)"), invoice(2, 250, 1, 0, " Ann ")},
          {}},
         "delivered",
         10,
         650,
         325.0,
         {},
         2},
        {"rounding to 2 places: 12.5 % of 0.1 + fixed 0.2",
         {{invoice(1, 0.1, 1, 0)}, {{1, {stored(11, 1, 0), stored(12, 1, 0.2)}}}},
         "delivered",
         12.5,
         0.1,
         0.21,
         {11, 12},
         0},
        {"rounding an exact half on its binary value: 1.005 stays 1.00",
         {{invoice(1, 1.005, 1, 0)}, {{1, {stored(11, 1, 0)}}}},
         "delivered",
         100,
         1.0,
         1.0,
         {11},
         0},
        {"a job with no paid mark (NULL) never counts",
         {{invoice(1, 500, 1, 0)}, {{1, {stored(11, 1, 0, 1, -1)}}}},
         "delivered",
         10,
         0,
         0.0,
         {},
         0},
    };
    for (const auto& c : cases) {
        auto r = spendsheet::compute_salary(c.in, {.tech = "Ann",
                                                   .condition = c.condition,
                                                   .percent = c.percent,
                                                   .custom_percents = {},
                                                   .lang = "en"});
        EXPECT_EQ(r.total_work, c.work) << c.name;
        EXPECT_EQ(formats::fixed_text(r.salary), formats::fixed_text(c.salary)) << c.name;
        EXPECT_EQ(r.unpaid_job_ids, c.ids) << c.name;
        EXPECT_EQ(r.fallback_jobs_to_create.size(), c.fallbacks) << c.name;
    }
}

// The work-details dialog's rows and total, against figures worked out by hand: each percent job
// earns its invoice's percent, a job without a paid mark is listed and earns, only a mark of 1
// leaves a job out; the panel's rule over the same work counts each invoice once.
TEST(SpendsheetSalary, WorkDetailsRowsAndTotal) {
    using Lines = std::vector<std::pair<double, double>>;  // (amount, salary) per row
    struct Case {
        const char* name;
        spendsheet::SalaryInputs in;
        std::string condition;
        std::map<std::string, double> custom;
        Lines rows;
        double total;  // the dialog's
        double rule;   // the panel's
    };
    const spendsheet::SalaryInputs two_percent_jobs{
        {invoice(1, 900, 1, 0), invoice(2, 300, 1, 0)},
        {{1, {stored(11, 1, 0), stored(12, 1, -5)}}, {2, {stored(13, 2, 355, 2)}}}};
    const std::vector<Case> cases = {
        {"two percent jobs of one invoice: 90.00 on each row",
         two_percent_jobs,
         "delivered",
         {},
         {{900, 90}, {900, 90}, {710, 710}},
         890,
         800},
        {"an invoice's own percent applies to both of its rows",
         two_percent_jobs,
         "delivered",
         {{"N1", 12.5}},
         {{900, 112.5}, {900, 112.5}, {710, 710}},
         935,
         822.5},
        {"an empty paid mark is listed and earns; a mark of 1 is left out",
         {{invoice(1, 500, 1, 0)},
          {{1, {stored(11, 1, 0, 1, -1), stored(12, 1, 40, 2, 1), stored(13, 1, 25, 2, -1)}}}},
         "delivered",
         {},
         {{500, 50}, {50, 50}},
         100,
         0},
        {"not ready: listed at 0.00, nothing added",
         {{invoice(1, 700, 0, 0), invoice(2, 400, 1, 2)}, {{1, {stored(11, 1, 0)}}, {2, {stored(12, 2, 0)}}}},
         "delivered_paid",
         {},
         {{700, 0}, {400, 0}},
         0,
         0},
        {"another condition: the dialog asks for paid, the rule does not",
         {{invoice(1, 400, 1, 0)}, {{1, {stored(11, 1, 0)}}}},
         "someday",
         {},
         {{400, 0}},
         0,
         40},
        {"the technician text: a bare name and a priced part",
         {{invoice(1, 250, 1, 0, " Ann "), invoice(2, 400, 1, 0, "Ann (Crown x2 @150) + Ann (Model x1)")},
          {}},
         "delivered",
         {},
         {{250, 25}, {300, 300}, {400, 40}},
         365,
         365},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const spendsheet::SalaryQuery query{.tech = "Ann",
                                            .condition = c.condition,
                                            .percent = 10,
                                            .custom_percents = c.custom,
                                            .lang = "en"};
        const auto d = spendsheet::work_details(c.in, query);
        Lines rows;
        for (const auto& l : d.lines) rows.emplace_back(l.work_sum, l.salary);
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(formats::fixed_text(d.total), formats::fixed_text(c.total));
        EXPECT_EQ(formats::fixed_text(spendsheet::compute_salary(c.in, query).salary),
                  formats::fixed_text(c.rule));
    }
}

// ---------------------------------------------------------------------------------------------
// Store: reading, posting, deleting (local and client mode)

class SpendsheetStore : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override { casestore::init_casestore(database::Stores::from_config().history(), true); }

    void add_invoice(long long id, const std::string& date, double total, int delivered, int paid,
                     const std::string& technician) {
        Sql db(env.history_path());
        db.rows(
            "INSERT INTO invoices (id, invoice_num, date, total, paid, is_delivered, technician) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            {id, "N" + std::to_string(id), date, total, paid, delivered, technician});
    }
    long long add_job(long long inv, const std::string& tech, double price, long long qty = 1) {
        Sql db(env.history_path());
        db.rows(
            "INSERT INTO technician_jobs (invoice_id, tech_name, process, qty, price, is_paid_to_tech) "
            "VALUES (?, ?, 'Crown', ?, ?, 0)",
            {inv, tech, qty, price});
        return db.value("SELECT MAX(id) FROM technician_jobs").as_int();
    }
    spendsheet::SalaryResult compute(const spendsheet::SalaryPeriod& period = {}, std::string lang = "uk") {
        return spendsheet::compute_salary(
            spendsheet::read_salary_inputs(database::Stores::from_config(), "Ann", period),
            {.tech = "Ann", .condition = "delivered", .percent = 10, .custom_percents = {}, .lang = lang});
    }

    StoreEnv env{GetParam()};
};

TEST_P(SpendsheetStore, PeriodAndJobsReadFromTheStore) {
    add_invoice(1, "2025-03-01 09:00", 500, 1, 0, "");
    add_invoice(2, "2025-03-31 23:10", 300, 1, 0, "");
    add_invoice(3, "2025-04-01 08:00", 900, 1, 0, "Ann");
    add_job(1, "Ann", 0);
    add_job(2, "Ann", 150, 2);
    add_job(2, "ann", 999);  // another name: matched exactly
    auto march = compute({DateTime{2025, 3, 1, 17}, DateTime{2025, 3, 31, 0}});
    EXPECT_EQ(march.total_work, 800.0);
    EXPECT_EQ(march.salary, 350.0);
    auto all = compute();
    EXPECT_EQ(all.salary, 440.0);
    EXPECT_EQ(all.fallback_jobs_to_create.size(), 1u);
}

TEST_P(SpendsheetStore, PostingMarksJobsStoresFallbacksAndASecondRunGivesZero) {
    add_invoice(1, "2025-03-01 09:00", 500, 1, 0, "");
    add_invoice(2, "2025-03-02 09:00", 400, 1, 0, "Ann (Model x2 @50) + Bob (Crown x1)");
    long long j1 = add_job(1, "Ann", 0);
    long long j2 = add_job(1, "Ann", 20, 3);
    auto r = compute({}, "en");
    EXPECT_EQ(r.salary, 210.0);
    auto plan = spendsheet::posting_plan(r, "Ann", {}, "delivered");
    auto purpose = spendsheet::salary_purpose("en", "Ann", "Mar 01, 2025", "Mar 31, 2025");
    EXPECT_EQ(purpose, "Salary: Ann (Mar 01, 2025 / Mar 31, 2025)");
    EXPECT_EQ(spendsheet::salary_purpose("uk", "Ann", "01 бер 2025", "31 бер 2025"),
              "Зарплата: Ann (01 бер 2025 / 31 бер 2025)");
    long long outlay = spendsheet::post_salary(database::Stores::from_config(), plan, purpose, r.salary,
                                               {2025, 4, 2, 15, 30});

    Sql db(env.history_path());
    EXPECT_EQ(db.rows("SELECT date, purpose, amount FROM outlays"),
              (std::vector<std::vector<database::Value>>{{"2025-04-02", purpose, 210.0}}));
    EXPECT_EQ(
        db.rows("SELECT id, is_paid_to_tech, outlay_id FROM technician_jobs ORDER BY id"),
        (std::vector<std::vector<database::Value>>{{j1, 1, outlay}, {j2, 1, outlay}, {j2 + 1, 1, outlay}}));
    EXPECT_EQ(db.rows("SELECT invoice_id, tech_name, process, qty, price FROM technician_jobs WHERE id = ?",
                      {j2 + 1}),
              (std::vector<std::vector<database::Value>>{{2, "Ann", "Model", 2, 50.0}}));

    auto again = compute({}, "en");
    EXPECT_EQ(formats::fixed_text(again.salary), "0.00");
    EXPECT_TRUE(again.unpaid_job_ids.empty());
    EXPECT_TRUE(again.fallback_jobs_to_create.empty());

    // Deleting the salary outlay returns its jobs, the inserted ones included.
    casestore::delete_outlay_record(database::Stores::from_config().history(), outlay);
    EXPECT_EQ(compute({}, "en").salary, 210.0);
}

// A posting whose jobs were paid meanwhile (another installation posted them) stores nothing:
// neither the outlay nor any job mark nor the fallback jobs.
TEST_P(SpendsheetStore, PostingIsAllOrNothing) {
    add_invoice(1, "2025-03-01 09:00", 500, 1, 0, "");
    add_invoice(2, "2025-03-02 09:00", 400, 1, 0, "Ann");
    long long j1 = add_job(1, "Ann", 0);
    long long j2 = add_job(1, "Ann", 20);
    auto plan = spendsheet::posting_plan(compute(), "Ann", {}, "delivered");
    Sql db(env.history_path());
    db.rows("UPDATE technician_jobs SET is_paid_to_tech = 1 WHERE id = ?", {j2});
    EXPECT_ANY_THROW(
        spendsheet::post_salary(database::Stores::from_config(), plan, "Salary: Ann", 70.0, {2025, 4, 2}));
    EXPECT_EQ(db.count("outlays"), 0);
    EXPECT_EQ(db.count("technician_jobs"), 2);
    EXPECT_EQ(db.value("SELECT is_paid_to_tech FROM technician_jobs WHERE id = ?", {j1}), database::Value(0));

    // A failing fallback insert (its invoice is gone, the foreign key refuses it) also undoes the
    // outlay and the marks.
    db.rows("UPDATE technician_jobs SET is_paid_to_tech = 0 WHERE id = ?", {j2});
    auto plan2 = spendsheet::posting_plan(compute(), "Ann", {}, "delivered");
    ASSERT_EQ(plan2.fallback_jobs.size(), 1u);
    plan2.fallback_jobs[0].invoice_id = 999;
    EXPECT_ANY_THROW(
        spendsheet::post_salary(database::Stores::from_config(), plan2, "Salary: Ann", 70.0, {2025, 4, 2}));
    EXPECT_EQ(db.count("outlays"), 0);
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM technician_jobs WHERE is_paid_to_tech = 1"), database::Value(0));
}

// Another workstation changes a figure the salary was computed from after this one computed it: a
// job's price or quantity, an invoice's total (a percent job's base), its delivery or payment, or
// the technician text its fallback work comes from. The posting stores nothing then, neither the
// outlay nor any mark; computed again it posts the new figures.
TEST_P(SpendsheetStore, APostingFromFiguresChangedElsewhereStoresNothing) {
    const struct Case {
        const char* what;
        const char* change;  // run on the store by the other workstation
        double then;         // the salary computed after it
    } cases[] = {
        {"a job's price", "UPDATE technician_jobs SET price = 30 WHERE price = 20", 130.0},
        {"a job's quantity", "UPDATE technician_jobs SET qty = 2 WHERE price = 20", 140.0},
        {"an invoice's total", "UPDATE invoices SET total = 600 WHERE id = 1", 130.0},
        {"an invoice's delivery", "UPDATE invoices SET is_delivered = 0 WHERE id = 2", 70.0},
        {"a technician text", "UPDATE invoices SET technician = 'Ann (Model x1 @55)' WHERE id = 2", 125.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sql db(env.history_path());
        db.exec("DELETE FROM technician_jobs; DELETE FROM outlays; DELETE FROM invoices");
        add_invoice(1, "2025-03-01 09:00", 500, 1, 0, "");
        add_invoice(2, "2025-03-02 09:00", 400, 1, 0, "Ann (Model x1 @50)");
        add_job(1, "Ann", 0);
        add_job(1, "Ann", 20);
        const spendsheet::SalaryResult read = compute();
        ASSERT_EQ(read.salary, 120.0);  // 10 % of 500, 20 and 50
        const auto plan = spendsheet::posting_plan(read, "Ann", {}, "delivered");

        db.exec(c.change);
        EXPECT_ANY_THROW(spendsheet::post_salary(database::Stores::from_config(), plan, "Salary: Ann",
                                                 read.salary, {2025, 4, 2}));
        EXPECT_EQ(db.count("outlays"), 0);
        EXPECT_EQ(db.value("SELECT COUNT(*) FROM technician_jobs WHERE is_paid_to_tech <> 0"),
                  database::Value(0));
        EXPECT_EQ(db.count("technician_jobs"), 2);

        const spendsheet::SalaryResult again = compute();
        EXPECT_EQ(again.salary, c.then);
        spendsheet::post_salary(database::Stores::from_config(),
                                spendsheet::posting_plan(again, "Ann", {}, "delivered"), "Salary: Ann",
                                again.salary, {2025, 4, 2});
        EXPECT_EQ(db.rows("SELECT amount FROM outlays"),
                  (std::vector<std::vector<database::Value>>{{c.then}}));
    }
}

// Two workstations show Bob's salary, whose work comes from the invoices' technician text (no
// stored jobs yet). The other one (a process on the same folder, or a client of the server) posts
// it first; this one's plan is stale then and its posting is refused whole: one outlay, one job.
TEST(SpendsheetWorkstations, ASalaryFromTheTechnicianTextIsPostedOnce) {
    for (Seat seat : {Seat::local, Seat::client}) {
        SCOPED_TRACE(seat == Seat::local ? "a second process on the folder" : "a client of the server");
        StoreEnv env{Mode::local};
        casestore::init_casestore(database::Stores::from_config().history(), true);
        Sql db(env.history_path());
        db.rows(
            "INSERT INTO invoices (id, invoice_num, date, total, paid, is_delivered, technician) VALUES "
            "(1, 'N1', '2025-03-01 09:00', 1000, 0, 1, 'Bob'), "
            "(2, 'N2', '2025-03-02 09:00', 400, 0, 1, 'Bob (Crown x2 @50) + Bob (Polish x1 @10)')");
        auto stale = spendsheet::compute_salary(
            spendsheet::read_salary_inputs(database::Stores::from_config(), "Bob", {}),
            {"Bob", "delivered", 10.0, {}, "en"});
        ASSERT_EQ(stale.fallback_jobs_to_create.size(), 3u);
        auto plan = spendsheet::posting_plan(stale, "Bob", {}, "delivered");

        std::unique_ptr<ServedFolder> server;
        fs::path other = env.dir();
        if (seat == Seat::client) {
            server = std::make_unique<ServedFolder>(env.dir());
            other = client_seat(env.dir() / "client", server->port());
        }
        auto worker = start_at(other, {SALARY_WORKER, "Bob"}, env.dir() / "worker.log");
        EXPECT_TRUE(worker->exited_cleanly());
        auto lines = lines_of((env.dir() / "worker.log").string());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("posted ", 0), 0u) << lines[0];

        EXPECT_ANY_THROW(spendsheet::post_salary(database::Stores::from_config(), plan, "Salary: Bob",
                                                 stale.salary, {2025, 4, 2}));
        EXPECT_EQ(db.count("outlays"), 1);
        EXPECT_EQ(
            db.rows("SELECT invoice_id, process, qty, is_paid_to_tech FROM technician_jobs ORDER BY id"),
            (std::vector<std::vector<database::Value>>{
                {2, "Crown", 2, 1}, {2, "Polish", 1, 1}, {1, "Full invoice (%).", 1, 1}}));
        server.reset();
    }
}

TEST_P(SpendsheetStore, APlanIsBoundToItsTechnicianPeriodAndCondition) {
    spendsheet::SalaryPeriod march{DateTime{2025, 3, 1}, DateTime{2025, 3, 31}};
    auto plan = spendsheet::posting_plan({}, "Ann", march, "delivered");
    EXPECT_TRUE(spendsheet::plan_matches(plan, "Ann", march, "delivered"));
    EXPECT_FALSE(spendsheet::plan_matches(plan, "Bob", march, "delivered"));
    EXPECT_FALSE(spendsheet::plan_matches(plan, "Ann", {}, "delivered"));
    EXPECT_FALSE(spendsheet::plan_matches(plan, "Ann", march, "delivered_paid"));
}

// The work sheet of an invoice opened from the work-details dialog: technicians' work item by
// item, the lab notes, and the invoice's technician text when no item carries work.
TEST_P(SpendsheetStore, InternalWorkSheet) {
    static int argc = 1;
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    static auto* app = QGuiApplication::instance() ? nullptr : new QGuiApplication(argc, argv);
    (void)app;
    for (const char* font : {"DejaVuSans.ttf", "DejaVuSansMono-Bold.ttf"})
        fs::copy_file(fs::path(QUORVEL_SOURCE_DIR) / "assets" / font, env.dir() / "bundle" / font,
                      fs::copy_options::overwrite_existing);
    database::reset_my_info_schema_check();
    database::get_my_info(database::Stores::from_config().main());
    database::save_app_settings(database::Stores::from_config().main(), "$", "en", "ISO");
    database::NewInvoice inv;
    inv.clinic_info = {{"name", "Smile"}, {"address", "Main st"}};
    inv.patient = "Petrenko";
    inv.total = 150;
    inv.lab_notes = "check the bite";
    inv.technician = "Anna (Crown x2 @150.5) + Bob";
    inv.items = formats::json::parse(R"([
        {"name": "Crown", "teeth": "11, 12", "qty": 2, "price": 50.0, "total": 100.0,
         "shade": "{\"cervical\": \"A2\"}", "teeth_dict": {"11": "C", "12": "C"},
         "tech_data": [{"tech": "Ivan", "proc": "Glaze", "qty": 2}]}])");
    auto saved = database::save_to_history(database::Stores::from_config().history(), inv);
    ASSERT_TRUE(saved.id);
    auto rows = casestore::get_filtered_history(database::Stores::from_config().history());
    ASSERT_EQ(rows.size(), 1u);
    // The laboratory is the profile passed in (as stored, but for its name); the sheet reads none of
    // its own.
    database::LabProfile lab = database::get_my_info(database::Stores::from_config().main());
    lab.name = "Context Lab";
    auto path = spendsheet::write_internal_sheet(database::Stores::from_config(), rows[0], "en", "ISO", lab);
    EXPECT_EQ(fs::path(path).filename().string(), "Invoice_Internal_" + rows[0].invoice_num + ".pdf");
    auto text = probe::pdf_text(path);
    for (const char* expected :
         {"CONTEXT LAB", "Ivan", "Glaze", "check the bite", "Cervical: A2", "PATIENT: PETRENKO"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    EXPECT_EQ(text.find("Anna"), std::string::npos);
    EXPECT_EQ(text.find(formats::upper(database::get_my_info(database::Stores::from_config().main()).name)),
              std::string::npos);

    // Without item work the technician text is read: Anna's process, Bob's whole invoice.
    Sql(env.history_path()).exec("UPDATE invoice_items SET tech_data = NULL");
    auto text2 = probe::pdf_text(
        spendsheet::write_internal_sheet(database::Stores::from_config(), rows[0], "en", "ISO", lab));
    for (const char* expected : {"Anna", "Crown", "Bob", "Full invoice (%)."})
        EXPECT_NE(text2.find(expected), std::string::npos) << expected << "\n" << text2;
}

INSTANTIATE_TEST_SUITE_P(Modes, SpendsheetStore, ::testing::ValuesIn(modes()),
                         [](const auto& info) { return mode_name(info.param); });

// A technician's salary over two years and over all time in a laboratory whose invoices of a
// period take more than the server's cap on one statement's result (lowered here to 12 MiB; 6,000
// invoices of 4 KiB, some without a date): in client mode the invoices and the jobs are read in pages,
// and the salary is the local one, which is the sum its rule gives.
TEST(SpendsheetLargeReads, ASalaryLargerThanTheServersResultCapIsTheLocalOne) {
    StoreEnv env{Mode::client};
    const database::Stores client = env.stores();
    const database::Stores local = database::Stores::local(env.main_path(), env.history_path());
    casestore::init_casestore(local.history(), true);
    {
        Sql db(env.history_path());
        // Ann's work: a stored percent job on every even invoice, her name as the technician text of
        // every third odd one (a whole-invoice job); the rest is Bob's.
        db.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
            "INSERT INTO invoices (id, invoice_num, date, total, paid, is_delivered, technician, tech_data) "
            "SELECT i, 'N' || i, CASE WHEN i % 500 = 1 THEN NULL ELSE printf('%04d-%02d-%02d 09:%02d', "
            "2022 + i % 3, 1 + i % 12, 1 + i % 28, i % 4) END, i % 250 + 0.5, 1, 1, "
            "CASE WHEN i % 2 = 1 AND i % 3 = 0 THEN 'Ann' ELSE 'Bob' END, hex(randomblob(2048)) FROM n");
        db.exec(
            "INSERT INTO technician_jobs (invoice_id, tech_name, process, qty, price, is_paid_to_tech) "
            "SELECT id, 'Ann', 'Crown', 1, 0, 0 FROM invoices WHERE id % 2 = 0");
    }
    SharedServerResultCap cap(12u << 20);
    const spendsheet::SalaryQuery query{
        .tech = "Ann", .condition = "delivered", .percent = 10, .custom_percents = {}, .lang = "en"};
    struct Case {
        const char* what;
        spendsheet::SalaryPeriod period;
        const char* bounds;  // the invoices of the period, as SQL
    };
    const Case cases[] = {
        {"all time", {}, "1"},
        {"two years", {DateTime{2023, 1, 1}, DateTime{2024, 12, 31}}, "date >= '2023' AND date < '2025'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto here =
            spendsheet::compute_salary(spendsheet::read_salary_inputs(local, "Ann", c.period), query);
        const auto remote =
            spendsheet::compute_salary(spendsheet::read_salary_inputs(client, "Ann", c.period), query);
        const double base =
            Sql(env.history_path())
                .value(std::string("SELECT SUM(total) FROM invoices WHERE (id % 2 = 0 OR id % 3 = 0) AND ") +
                       c.bounds)
                .as_real();
        EXPECT_NEAR(here.salary, base / 10, 0.01);
        EXPECT_EQ(remote.salary, here.salary);
        EXPECT_EQ(remote.total_work, here.total_work);
        EXPECT_EQ(remote.unpaid_job_ids, here.unpaid_job_ids);
        EXPECT_EQ(remote.fallback_jobs_to_create.size(), here.fallback_jobs_to_create.size());
    }
}

namespace {

// Another workstation saving invoices 1 and 1400 again (their jobs deleted and inserted anew, under
// higher ids) once, as the read of a technician's jobs starts its second page: hooked into every
// SQLite connection this process opens (the test server's sessions too), it runs as the statement
// of that page, or the session that will run it, begins, before either reads or locks the file.
class SaveBetweenJobPages {
  public:
    explicit SaveBetweenJobPages(std::string history) : history_(std::move(history)) {
        log_ = Sql(history_).value("PRAGMA journal_mode") == database::Value("wal");
        armed_ = this;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&SaveBetweenJobPages::hook));
    }
    ~SaveBetweenJobPages() {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&SaveBetweenJobPages::hook));
        armed_ = nullptr;
    }
    SaveBetweenJobPages(const SaveBetweenJobPages&) = delete;
    SaveBetweenJobPages& operator=(const SaveBetweenJobPages&) = delete;
    bool saved() const { return saved_; }

  private:
    static int hook(sqlite3* db, char**, const void*) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &SaveBetweenJobPages::statement, nullptr);
        return SQLITE_OK;
    }
    static int statement(unsigned, void*, void* stmt, void*) {
        SaveBetweenJobPages* self = armed_;
        const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        if (!self || !text || self->saved_) return 0;
        const std::string_view sql(text);
        const bool jobs_page = sql.starts_with("SELECT") && sql.find("FROM technician_jobs") != sql.npos;
        // A local page's statement before it reads, or a session's begin before it locks: the file
        // is free for the other workstation's save then. With the write-ahead log a reader holds off
        // no writer: the save comes between two pages of one read.
        const bool free =
            sql.starts_with("BEGIN") ||
            (jobs_page &&
             (self->log_ || sqlite3_get_autocommit(sqlite3_db_handle(static_cast<sqlite3_stmt*>(stmt)))));
        if (self->pages_ > 0 && free) {
            self->saved_ = true;
            Sql(self->history_)
                .exec(
                    "BEGIN IMMEDIATE;"
                    "INSERT INTO technician_jobs (invoice_id, tech_name, process, qty, price, "
                    "is_paid_to_tech) "
                    "SELECT invoice_id, tech_name, process, qty, price, is_paid_to_tech FROM technician_jobs "
                    "WHERE invoice_id IN (1, 1400) ORDER BY id;"
                    "DELETE FROM technician_jobs WHERE invoice_id IN (1, 1400) AND id NOT IN "
                    "(SELECT id FROM technician_jobs ORDER BY id DESC LIMIT 2);"
                    "COMMIT;");
        }
        if (jobs_page) ++self->pages_;
        return 0;
    }

    static inline std::atomic<SaveBetweenJobPages*> armed_{nullptr};
    std::string history_;
    bool log_ = false;  // the file keeps the write-ahead log
    std::atomic<int> pages_{0};
    std::atomic<bool> saved_{false};
};

}  // namespace

// A salary over all time whose jobs take two pages, while another workstation saves two invoices
// again between them (the jobs deleted and inserted anew under higher ids: one invoice read on the
// first page, one on the second). Each job counts once, so the salary is what the store held before
// and after the save, locally and through the server.
TEST(SpendsheetLargeReads, InvoicesSavedBetweenTwoPagesOfJobsCountOnce) {
    for (const Mode mode : modes()) {
        SCOPED_TRACE(mode_name(mode));
        StoreEnv env{mode};
        const database::Stores stores = env.stores();
        casestore::init_casestore(database::Stores::local(env.main_path(), env.history_path()).history(),
                                  true);
        Sql(env.history_path())
            .exec(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
                "INSERT INTO invoices (id, invoice_num, date, total, paid, is_delivered, technician) "
                "SELECT i, 'N' || i, printf('2024-%02d-%02d 10:00', 1 + i % 12, 1 + i % 28), 100, 1, 1, "
                "'Ann' FROM n;"
                "INSERT INTO technician_jobs (invoice_id, tech_name, process, qty, price, is_paid_to_tech) "
                "SELECT id, 'Ann', 'Crown', 1, 10, 0 FROM invoices ORDER BY id;");
        const spendsheet::SalaryQuery query{
            .tech = "Ann", .condition = "delivered", .percent = 10, .custom_percents = {}, .lang = "en"};
        SaveBetweenJobPages save(env.history_path());
        spendsheet::SalaryResult result;
        std::size_t jobs = 0;
        std::set<long long> invoices_with_jobs;
        // A thread of its own: its connections are new, so the hook is in every one of them.
        std::thread([&] {
            const spendsheet::SalaryInputs inputs = spendsheet::read_salary_inputs(stores, "Ann", {});
            for (const auto& [invoice, list] : inputs.jobs_by_invoice) {
                jobs += list.size();
                invoices_with_jobs.insert(invoice);
            }
            result = spendsheet::compute_salary(inputs, query);
        }).join();
        EXPECT_TRUE(save.saved());
        EXPECT_EQ(Sql(env.history_path()).count("technician_jobs"), 1500);
        EXPECT_EQ(jobs, 1500u);
        EXPECT_EQ(invoices_with_jobs.size(), 1500u);
        EXPECT_EQ(result.salary, 15000.0);
        EXPECT_EQ(std::set<long long>(result.unpaid_job_ids.begin(), result.unpaid_job_ids.end()).size(),
                  result.unpaid_job_ids.size());
    }
}

// ---------------------------------------------------------------------------------------------
// Settings file

TEST(SpendsheetSettings, FileBytes) {
    auto dir = make_temp_dir();
    auto file = dir / "salary_settings.json";
    struct Case {
        std::optional<std::string> before;
        std::string key;
        formats::json value;
        bool written;
        std::string after;
    };
    std::vector<Case> cases = {
        {std::nullopt, "salary_all_time", true, true, R"({"salary_all_time": true})"},
        {R"({"history_num_mode": "internal"})", "salary_all_time", true, true,
         R"({"history_num_mode": "internal", "salary_all_time": true})"},
        {R"({"salary_cond": "delivered", "history_num_mode": "internal", "salary_all_time": true})",
         "salary_cond", "delivered_paid", true,
         R"({"salary_cond": "delivered_paid", "history_num_mode": "internal", "salary_all_time": true})"},
        {R"({"note": "Примітка"})", "salary_all_time", false, true, ""},  // non-ASCII escaped, set below
        {"\xEF\xBB\xBF{\"a\": 1}", "salary_all_time", true, true, R"({"a": 1, "salary_all_time": true})"},
        {"{not json", "salary_all_time", true, false, "{not json"},
        {"[1, 2]", "salary_all_time", true, false, "[1, 2]"},
    };
    cases[3].after = formats::json_compact(formats::json{{"note", "Примітка"}, {"salary_all_time", false}});
    for (const auto& c : cases) {
        fs::remove(file);
        if (c.before) StoreEnv::write_file(file, *c.before);
        EXPECT_EQ(!spendsheet::save_salary_setting(file, c.key, c.value), c.written) << c.after;
        EXPECT_EQ(read_file(file), c.after);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
            << "no temp file left";
    }
    StoreEnv::write_file(file, R"({"salary_all_time": false, "salary_cond": "delivered_paid"})");
    EXPECT_EQ(spendsheet::load_salary_settings(file), (spendsheet::SalarySettings{false, "delivered_paid"}));
    StoreEnv::write_file(file, "{not json");
    EXPECT_EQ(spendsheet::load_salary_settings(file), (spendsheet::SalarySettings{}));
    fs::remove(file);
    EXPECT_EQ(spendsheet::load_salary_settings(file), (spendsheet::SalarySettings{true, "delivered"}));
    fs::remove_all(dir);
}

// A salary over all time of a large store, locally and through the server: the work's total, the
// percent base and the fixed part are each amount in whole kopecks (rounded once, ties to even),
// summed as integers; the details' total is the sum of the salaries as shown. 300,000 delivered
// invoices of 12,345.67, and invoices and fixed jobs with fractions of a kopeck.
class SalaryKopecks : public ::testing::TestWithParam<Mode> {};

TEST_P(SalaryKopecks, SumsAreEachAmountInWholeKopecks) {
    StoreEnv env{GetParam()};
    casestore::init_casestore(database::Stores::local(env.main_path(), env.history_path()).history(), true);
    {
        Sql db(env.history_path());
        db.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000) INSERT INTO "
            "invoices (id, invoice_num, date, total, paid, is_delivered, technician) SELECT i, 'N' || i, "
            "'2024-01-01 09:00', 12345.67, 1, 1, 'Ann' FROM n");
        // Percent work of 0.12, 2.67 and 1.00 (ties and values just below them), and fixed work of
        // 0.12 and 2.67 on invoices of 10.
        db.exec(
            "INSERT INTO invoices (id, invoice_num, date, total, paid, is_delivered, technician) VALUES "
            "(300001, 'P1', '2024-01-02 09:00', 0.125, 1, 1, 'Ann'), (300002, 'P2', '2024-01-02 09:00', "
            "2.675, "
            "1, 1, 'Ann'), (300003, 'P3', '2024-01-02 09:00', 1.005, 1, 1, 'Ann'), (300004, 'F1', "
            "'2024-01-02 09:00', 10, 1, 1, 'Ann'), (300005, 'F2', '2024-01-02 09:00', 10, 1, 1, 'Ann')");
        db.exec(
            "INSERT INTO technician_jobs (invoice_id, tech_name, process, qty, price, is_paid_to_tech) "
            "VALUES "
            "(300004, 'Ann', 'Model', 1, 0.125, 0), (300005, 'Ann', 'Model', 1, 2.675, 0)");
    }
    const spendsheet::SalaryQuery query{
        .tech = "Ann", .condition = "delivered", .percent = 10, .custom_percents = {}, .lang = "en"};
    const spendsheet::SalaryInputs inputs = spendsheet::read_salary_inputs(env.stores(), "Ann", {});
    ASSERT_EQ(inputs.invoices.size(), 300005u);
    const spendsheet::SalaryResult r = spendsheet::compute_salary(inputs, query);
    EXPECT_EQ(r.total_work, 3703701023.79);  // 3,703,701,000 + 0.12 + 2.67 + 1.00 + 10 + 10
    EXPECT_EQ(r.percent_base, 3703701003.79);
    EXPECT_EQ(r.fixed, 2.79);
    EXPECT_EQ(r.salary, 370370103.17);  // 10 % of the base (370,370,100.379), and the fixed part
    // The details' lines: 300,003 percent salaries (1,234.567 each shown 1,234.57) and two fixed.
    const spendsheet::WorkDetails d = spendsheet::work_details(inputs, query);
    EXPECT_EQ(d.total, 370371003.17);  // 300,000 x 1,234.57 + 0.01 + 0.27 + 0.10 + 0.12 + 2.67
}

INSTANTIATE_TEST_SUITE_P(Modes, SalaryKopecks, ::testing::ValuesIn(modes()),
                         [](const auto& info) { return mode_name(info.param); });
