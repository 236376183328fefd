// The period report, written and read back with pdftotext.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <thread>

#include "casestore/casestore.h"
#include "database/database.h"
#include "pdf_probe.h"
#include "printwork/printwork.h"

namespace {

using printwork::PDFInvoice;
using printwork::ReportArgs;
using printwork::ReportRow;

using probe::expect_all;
using probe::expect_none;

// "uk" gives the Ukrainian laboratory name and any other language the English one; the remaining
// contact details stay the same. The system argument becomes tooth_system, which also sets the
// date layout: in English, "US" prints "Jan 02, 2025" and "ISO" prints "31 Dec 2025".
database::LabProfile profile(const std::string& lang, const std::string& system) {
    return {.name = lang == "uk" ? "Лабораторія Усмішка" : "Bright Smile Lab",
            .address = "12 Main St",
            .phone = "+1 555 0100",
            .email = "lab@example.com",
            .payment = "Bank of Test SWIFT: BOFTUS33",
            .language = lang,
            .tooth_system = system};
}

// One row for each paid code: 2 counts paid_amount as paid and the rest as owed, 1 counts the full
// total as paid, 0 counts it all as owed. Paid is 400 + 1234.50 = 1634.50 and owed is 600 + 500 =
// 1100. The latest date stands in the middle, so a period taken from the first and last rows would
// wrongly end on Feb 10 instead of Mar 07.
std::vector<ReportRow> mixed_rows() {
    return {
        {1, "250102090000", "2025-01-02 09:00", "Dr. Ivanenko", "Petrenko", 1000.0, 2, 30.0, 400.0},
        {2, "250307143000", "2025-03-07 14:30", "Dr. Shevchenko", "Koval", 1234.5, 1, -30.0, 0.0},
        {3, "250210100000", "2025-02-10 10:00", "Dr. Bondar", "Melnyk", 500.0, 0, std::nullopt, std::nullopt},
    };
}

// Every test in this suite starts from these arguments and then changes single fields, so a new
// value here can shift the expected texts of tests that do not mention it.
ReportArgs sample(const std::string& path, const std::string& lang, const std::string& system) {
    ReportArgs a;
    a.output_path = path;
    a.my_info = profile(lang, system);
    a.invoices = mixed_rows();
    a.start_date = std::string("2025-01-01");
    // This bound is a calendar date while start_date is a string; both forms must print alike, as
    // in "Jan 01, 2025 - Dec 31, 2025" when the report falls back to them.
    a.end_date =
        std::chrono::year_month_day{std::chrono::year{2025}, std::chrono::December, std::chrono::day{31}};
    a.current_payment_filter = "PAID";
    a.currency = lang == "uk" ? "₴" : "$";
    a.num_mode = "internal";
    // Invoice 3 has no entry here, so even in "internal" mode it is listed under its own number
    // 250210100000, while invoice 1 is listed as "007".
    a.internal_map = {{1, "007"}, {2, ""}};
    return a;
}

TEST(PeriodReport, WritesHeaderRowsAndSummaryInBothLanguages) {
    struct Case {
        std::string lang, system;
        std::vector<std::string> expected;
    };
    // A discount is stored as a deduction, so its printed sign is turned round: 30.0 appears as "-
    // 30.00" and -30.0 as "+ 30.00". Thousands are split by a space, and the laboratory name is
    // expected in capitals although the profile holds it in mixed case.
    const Case cases[] = {
        {"en",
         "US",
         {"INVOICES SUMMARY REPORT",
          "BRIGHT SMILE LAB",
          "REPORT DETAILS:",
          "Period: Jan 02, 2025 - Mar 07, 2025",
          "Status Filter: PAID",
          "Total Invoices: 3",
          "Generated: Dec 13, 2026",
          "DETAILED INVOICE LIST",
          "Date",
          "Inv #",
          "Doctor",
          "Patient",
          "Adj.",
          "Total",
          "Jan 02, 2025",
          "007",
          "250307143000",
          "250210100000",
          "- 30.00",
          "+ 30.00",
          "1 000.00",
          "paid 400.00",
          "1 234.50",
          "500.00",
          "TOTAL PAID:",
          "$ 1 634.50",
          "TOTAL DEBT:",
          "$ 1 100.00",
          "GRAND TOTAL:",
          "$ 2 734.50",
          "PAYMENT METHOD:",
          "SWIFT: BOFTUS33"}},
        {"uk",
         "ISO",
         {"ЗВЕДЕНИЙ ЗВІТ ПО ІНВОЙСАХ", "ЛАБОРАТОРІЯ УСМІШКА",
          "ДЕТАЛІ ЗВІТУ:", "Період: 02 січ 2025 - 07 бер 2025", "Фільтр статусу: ОПЛАЧЕНО",
          "Всього інвойсів: 3", "Створено: 13 гру 2026", "ДЕТАЛЬНИЙ СПИСОК ІНВОЙСІВ", "Інвойс №", "Корекція",
          "02 січ 2025", "спл. 400.00", "ВСЬОГО ОПЛАЧЕНО:", "₴ 1 634.50", "ЗАГАЛЬНИЙ БОРГ:", "₴ 1 100.00",
          "ЗАГАЛОМ:", "₴ 2 734.50", "МЕТОД ОПЛАТИ:"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        probe::TestResources res;
        ReportArgs a = sample(res.path("report.pdf"), c.lang, c.system);
        PDFInvoice(res.resources()).generate_report(a);
        const std::string text = probe::pdf_text(a.output_path);
        expect_all(text, c.expected);
        // A 30.00 discount and a 30.00 surcharge net out: no summary discount line.
        expect_none(text, {"TOTAL DISCOUNTS:", "TOTAL EXTRA:", "ЗАГАЛЬНА ЗНИЖКА:", "ЗАГАЛЬНА НАДБАВКА:"});
    }
}

// The column and the summary line follow different rules. One nonzero discount is enough to show
// the "Adj." column, while the summary goes by the sum: above zero it prints "TOTAL DISCOUNTS:"
// with a minus, below zero "TOTAL EXTRA:" with a plus, and at zero neither.
TEST(PeriodReport, DiscountColumnAndSummaryLineFollowTheRows) {
    struct Case {
        std::string lang;
        std::vector<std::optional<double>> discounts;
        std::vector<std::string> present, absent;
    };
    const Case cases[] = {
        {"en",
         {std::nullopt, 0.0, std::nullopt},
         {"TOTAL PAID:"},
         {"Adj.", "TOTAL DISCOUNTS:", "TOTAL EXTRA:"}},
        {"en",
         {1234.5, 0.0, std::nullopt},
         {"Adj.", "- 1 234.50", "TOTAL DISCOUNTS:", "-$ 1 234.50"},
         {"TOTAL EXTRA:"}},
        {"uk",
         {-50.0, 0.0, 0.0},
         {"Корекція", "+ 50.00", "ЗАГАЛЬНА НАДБАВКА:", "+₴ 50.00"},
         {"ЗАГАЛЬНА ЗНИЖКА:"}},
        {"en", {-50.0, std::nullopt, 0.0}, {"TOTAL EXTRA:", "+$ 50.00"}, {"TOTAL DISCOUNTS:"}},
    };
    for (const auto& c : cases) {
        probe::TestResources res;
        ReportArgs a = sample(res.path("d.pdf"), c.lang, "ISO");
        // Discounts are matched to rows by position with no bounds check, so a case must list at
        // least as many values as mixed_rows has rows, which is three.
        for (size_t i = 0; i < a.invoices.size(); ++i) a.invoices[i].discount = c.discounts[i];
        PDFInvoice(res.resources()).generate_report(a);
        const std::string text = probe::pdf_text(a.output_path);
        expect_all(text, c.present);
        expect_none(text, c.absent);
    }
}

// The summary adds each amount as its row shows it, in whole kopecks (rounded once, ties to even):
// amounts with fractions of a kopeck, a tie and values just below a tie by their binary value.
TEST(PeriodReport, SummaryAddsTheAmountsInWholeKopecks) {
    probe::TestResources res;
    ReportArgs a = sample(res.path("kopecks.pdf"), "en", "ISO");
    // 0.125 and 0.625 are exact in binary, so they are true ties and go to 0.12 and 0.62; 2.675
    // and 1.005 are stored slightly low and give 2.67 and 1.00. Adding first and rounding last
    // would give 6.48 paid and 14.43 in all, so the expected 6.46 and 14.41 tell the two methods
    // apart.
    a.invoices = {
        {1, "N1", "2025-01-02 09:00", "Dr. A", "P1", 0.125, 1, 0.125, std::nullopt},
        {2, "N2", "2025-01-03 09:00", "Dr. A", "P2", 2.675, 1, 2.675, std::nullopt},
        {3, "N3", "2025-01-04 09:00", "Dr. A", "P3", 1.005, 1, 1.005, std::nullopt},
        {4, "N4", "2025-01-05 09:00", "Dr. A", "P4", 10.0, 2, std::nullopt, 2.675},
        {5, "N5", "2025-01-06 09:00", "Dr. A", "P5", 0.625, 0, std::nullopt, std::nullopt},
    };
    PDFInvoice(res.resources()).generate_report(a);
    const std::string text = probe::pdf_text(a.output_path);
    // Paid 0.12 + 2.67 + 1.00 + 2.67; owed 7.33 + 0.62; discounts 3.79; all 14.41.
    expect_all(text, {"TOTAL PAID:", "$ 6.46", "TOTAL DEBT:", "$ 7.95", "TOTAL DISCOUNTS:", "-$ 3.79",
                      "GRAND TOTAL:", "$ 14.41"});
}

// A new laboratory's report leaves out the profile's stored defaults, as its invoices do.
TEST(PeriodReport, ANewLaboratoryPrintsNoPlaceholders) {
    probe::TestResources res;
    ReportArgs a = sample(res.path("new.pdf"), "uk", "ISO");
    // This replaces the whole profile, so the "uk" and "ISO" given to sample are dropped too and
    // the defaults decide the language. The patient names checked below do not depend on it.
    a.my_info = database::LabProfile{};
    PDFInvoice(res.resources()).generate_report(a);
    const std::string text = probe::pdf_text(a.output_path);
    // The unwanted texts are read from the profile itself, so the check follows the defaults if
    // they change.
    expect_none(text, {a.my_info.address, a.my_info.phone, a.my_info.payment, "Zelle"});
    expect_all(text, {"Petrenko", "Koval"});
}

TEST(PeriodReport, EmptyListAndUnreadableDatesFallBackToTheFilterBounds) {
    probe::TestResources res;
    ReportArgs a = sample(res.path("empty.pdf"), "en", "US");
    a.invoices.clear();
    // With no rows there are no dates to take a period from, so the filter bounds are printed, and
    // a bound that holds no date prints as "N/A".
    a.end_date = std::monostate{};
    a.current_payment_filter = "whatever";
    a.my_info.payment = "";
    a.my_info.name = "";
    a.my_info.email = "";
    PDFInvoice(res.resources()).generate_report(a);
    std::string text = probe::pdf_text(a.output_path);
    expect_all(text, {"Period: Jan 01, 2025 - N/A", "Status Filter: ALL", "Total Invoices: 0",
                      "TOTAL PAID:", "$ 0.00", "Zelle:", "DENTAL LABORATORY"});
    expect_none(text, {"Adj.", "Email:"});

    ReportArgs b = sample(res.path("dates.pdf"), "en", "US");
    // One unreadable date is enough to give up the period of the rows: the other two alone would
    // give Jan 02 to Feb 10, yet the filter bounds are expected. The row itself keeps the text
    // "yesterday".
    b.invoices[1].date = "yesterday";
    // In "external" mode internal_map is ignored, so invoice 1 is listed as 250102090000 and "007"
    // must not appear.
    b.num_mode = "external";
    PDFInvoice(res.resources()).generate_report(b);
    text = probe::pdf_text(b.output_path);
    expect_all(text, {"Period: Jan 01, 2025 - Dec 31, 2025", "yesterday", "250102090000"});
    expect_none(text, {"007"});
}

TEST(PeriodReport, WorkLinesComeFromTheReaderAndFailuresSkipOnlyThoseLines) {
    probe::TestResources res;
    ReportArgs a = sample(res.path("lines.pdf"), "en", "US");
    a.history_store = database::Store::local("unused");
    // The reader gets an invoice id and returns that invoice's lines. Invoices 1 and 3 receive the
    // same two lines, hence the counts of 2 below, and invoice 2 throws.
    a.work_lines = [](long long id) -> std::vector<printwork::WorkLine> {
        if (id == 2) throw std::runtime_error("store is busy");
        return {{" Zirconia crown ", "11, 21"}, {"Model", ""}};
    };
    // The capture encloses just the report because the comparison below is exact: the failure must
    // be logged once, with the exception's text, and nothing else may reach stdout.
    testing::internal::CaptureStdout();
    PDFInvoice(res.resources()).generate_report(a);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console, "[sub-items error] store is busy\n");
    const std::string text = probe::pdf_text(a.output_path);
    EXPECT_EQ(probe::count(text, "• Zirconia crown"), 2) << text;
    EXPECT_EQ(probe::count(text, "• Model"), 2);
    EXPECT_EQ(probe::count(text, "11, 21"), 2);
    expect_all(text, {"Koval", "TOTAL PAID:"});
}

TEST(PeriodReport, WorkLinesAreReadFromTheHistoryStore) {
    probe::TestResources res;
    const std::string store = res.path("Invoices_history.db");
    // The report later opens this file by its path, and invoice_items is the one table created in
    // it, so the work lines have to come from that table alone.
    database::get_safe_db_connection(database::Store::local(store), [](database::Connection& conn) {
        conn.execute(
            "CREATE TABLE invoice_items (id INTEGER PRIMARY KEY AUTOINCREMENT, invoice_id INTEGER, work_type "
            "TEXT, "
            "tooth_numbers TEXT, price REAL, quantity INTEGER, total_item REAL)");
        // Items of several invoices interleaved, one of an invoice the report does not list.
        conn.executemany("INSERT INTO invoice_items (invoice_id, work_type, tooth_numbers) VALUES (?, ?, ?)",
                         {{3, "Night guard", nullptr},
                          {1, "Emax veneer", "12, 22"},
                          {99, "Other period", "11"},
                          {1, "Wax-up", "12"}});
    });
    ReportArgs a = sample(res.path("store.pdf"), "en", "US");
    a.history_store = database::Store::local(store);
    PDFInvoice(res.resources()).generate_report(a);
    std::string text = probe::pdf_text(a.output_path);
    expect_all(text, {"• Emax veneer", "12, 22", "• Night guard", "• Wax-up"});
    expect_none(text, {"Other period"});
    // Each invoice's lines under its own row, in the order they were stored; rows in the given order.
    const auto at = [&](const char* s) { return text.find(s); };
    // find returns npos, the largest size_t, for a missing text, so a name missing on the left
    // fails its comparison. "Night guard" stands on the right alone, and expect_all above has
    // already checked that it is present.
    EXPECT_LT(at("Petrenko"), at("Emax veneer"));
    EXPECT_LT(at("Emax veneer"), at("Wax-up"));
    EXPECT_LT(at("Wax-up"), at("Koval"));
    EXPECT_LT(at("Koval"), at("Melnyk"));
    EXPECT_LT(at("Melnyk"), at("Night guard"));

    // A store that cannot be opened costs the work lines, not the report.
    a.history_store = database::Store::local(res.path("missing/none.db"));
    a.output_path = res.path("nostore.pdf");
    testing::internal::CaptureStdout();
    PDFInvoice(res.resources()).generate_report(a);
    const std::string console = testing::internal::GetCapturedStdout();
    // Three messages for three invoices: a failed lookup for one row does not stop the next from
    // being tried.
    EXPECT_EQ(probe::count(console, "[sub-items error] "), 3) << console;
    text = probe::pdf_text(a.output_path);
    expect_none(text, {"•"});
    expect_all(text, {"GRAND TOTAL:"});
}

TEST(PeriodReport, TakesTheHistoryStoresRows) {
    casestore::HistoryRow h;
    h.id = 9;
    h.invoice_num = "251231235959";
    h.date = "2025-12-31 23:59";
    h.doctor = "Dr. Melnyk";
    h.patient = "Tkachenko";
    h.total = 750.0;
    h.paid = 2;
    h.discount = -12.5;
    h.paid_amount = 250.0;
    probe::TestResources res;
    ReportArgs a = sample(res.path("history.pdf"), "en", "ISO");
    a.invoices = {printwork::to_report_row(h)};
    PDFInvoice(res.resources()).generate_report(a);
    expect_all(probe::pdf_text(a.output_path),
               {"31 Dec 2025", "251231235959", "Dr. Melnyk", "Tkachenko", "+ 12.50", "750.00", "paid 250.00",
                "TOTAL EXTRA:", "+$ 12.50", "$ 250.00", "$ 500.00"});
}

TEST(PeriodReport, FiveHundredInvoicesRepeatTheHeaderOnEveryPageAndBreakAt270) {
    probe::TestResources res;
    ReportArgs a = sample(res.path("big.pdf"), "en", "US");
    a.invoices.clear();
    for (int i = 1; i <= 500; ++i) {
        // The day i % 28 + 1 stays between 1 and 28, so each date is valid: i = 27 gives "28" and
        // i = 28 gives "01". The much longer doctor name on every 50th row varies what a row has
        // to hold.
        ReportRow r{
            i,
            "INV" + std::to_string(i),
            "2025-01-" + std::string(i % 28 + 1 < 10 ? "0" : "") + std::to_string(i % 28 + 1) + " 10:00",
            i % 50 == 0 ? "Dr. Oleksandra Kovalenko-Shevchenko of the Central Dental Clinic" : "Dr. Bondar",
            "Patient" + std::to_string(i),
            100.0 + i,
            i % 3,
            i % 10 == 0 ? 5.0 : 0.0,
            i % 3 == 2 ? 40.0 : 0.0};
        a.invoices.push_back(r);
    }
    a.num_mode = "external";
    a.history_store = database::Store::local("reader");
    // An empty list stands for an invoice without work lines. Every fourth invoice gets one, with
    // a tooth number kept between 1 and 32 for the "US" system.
    a.work_lines = [](long long id) -> std::vector<printwork::WorkLine> {
        if (id % 4 != 0) return {};
        return {{"Crown", std::to_string(id % 32 + 1)}};
    };
    PDFInvoice(res.resources()).generate_report(a);
    const auto pages = probe::pdf_pages(a.output_path);
    ASSERT_GT(pages.size(), 10u);
    const auto words = probe::pdf_words(a.output_path);

    // The header row heads every page that carries rows, at the top margin from page 2 on.
    std::map<int, int> headers;
    // y grows down the page, so the lowest text has the largest y1. A page's entry starts at 0.0
    // on first use.
    std::map<int, double> lowest;
    std::map<int, int> rows;
    for (const auto& w : words) {
        // The word "Inv" comes from the column title "Inv #". Page 1 is left out of the position
        // check because the title and report details stand above its header.
        if (w.text == "Inv") {
            ++headers[w.page];
            if (w.page > 1) {
                EXPECT_NEAR(w.y0, 13.3, 1.5) << "page " << w.page;
            }
        }
        // The digit test keeps title words such as "INVOICES" from counting as rows. The cast is
        // needed because isdigit is undefined for negative char values.
        if (w.text.rfind("INV", 0) == 0 && w.text.size() > 3 &&
            std::isdigit(static_cast<unsigned char>(w.text[3]))) {
            ++rows[w.page];
            lowest[w.page] = std::max(lowest[w.page], w.y1);
        }
        // A work line sits below its invoice number, so bullets and patient names also count
        // towards the bottom of the page.
        if (w.text == "•" || w.text.rfind("Patient", 0) == 0) lowest[w.page] = std::max(lowest[w.page], w.y1);
    }
    int row_count = 0;
    for (const auto& [page, n] : rows) {
        row_count += n;
        // Indexing the map creates a zero for a page without a header, so a missing header fails
        // here just as a repeated one does.
        EXPECT_EQ(headers[page], 1) << "page " << page;
        EXPECT_LT(lowest[page], 270) << "page " << page;
        // Every full page was filled until the next row (at most 24 high here) would not fit.
        if (page < static_cast<int>(rows.size())) {
            // The bound works out at 241. The last page with rows may be partly empty and is
            // exempt; rows.size() serves as its number because rows start on page 1 and run on
            // without a gap.
            EXPECT_GT(lowest[page], 270 - 24 - 5) << "page " << page;
        }
    }
    EXPECT_EQ(row_count, 500);
    EXPECT_NE(pages.back().find("GRAND TOTAL:"), std::string::npos);
}

TEST(PeriodReport, ReportsBuiltOnWorkerThreadsWhileTheLoopWritesAnother) {
    // The history screen builds reports on a worker thread; writer objects share nothing.
    probe::TestResources res;
    const printwork::Resources resources = res.resources();
    std::vector<ReportArgs> jobs;
    for (int i = 0; i < 3; ++i) {
        jobs.push_back(sample(res.path("thread" + std::to_string(i) + ".pdf"), i % 2 ? "uk" : "en", "US"));
        // A different doctor in each job shows whose data a file holds, so writers that mixed
        // their data would be noticed.
        jobs.back().invoices[0].doctor = "Doctor" + std::to_string(i);
    }
    std::vector<std::thread> workers;
    // Sized before the threads start and not resized afterwards, so each worker can write its own
    // slot without a lock. The jobs are complete by then too, since workers reach them by
    // reference.
    std::vector<std::string> errors(jobs.size());
    for (size_t i = 1; i < jobs.size(); ++i)
        workers.emplace_back([&, i] {
            // An exception leaving a thread function would call std::terminate and end the whole
            // test program, so its text is kept and compared after the join.
            try {
                PDFInvoice(resources).generate_report(jobs[i]);
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    // Job 0 runs on the test's own thread while the workers are busy, which is why the loop above
    // starts at 1.
    PDFInvoice(resources).generate_report(jobs[0]);
    for (auto& w : workers) w.join();
    for (size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(errors[i], "");
        const std::string text = probe::pdf_text(jobs[i].output_path);
        EXPECT_NE(text.find("Doctor" + std::to_string(i)), std::string::npos) << text;
        EXPECT_NE(text.find(i % 2 ? "ЗАГАЛОМ:" : "GRAND TOTAL:"), std::string::npos);
    }
}

}  // namespace
