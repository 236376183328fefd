// Where each document starts a new page of its own (notes, payment, QR picture, rows) and the
// geometry of the report's and the work sheet's rows, measured on the written PDFs.
#include <gtest/gtest.h>

#include <QDir>
#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>

#include "pdf_probe.h"
#include "printwork/printwork.h"

namespace {

using printwork::PDFInvoice;

// Half of the margin kept around each limit: cases whose measured position lies this close to the
// limit are not judged (text boxes are measured to a few tenths of a millimetre).
constexpr double undecided = 1.0;

struct Words {
    std::vector<probe::Word> all;
    explicit Words(const std::string& pdf) : all(probe::pdf_words(pdf)) {}

    // The n-th (from 0) word with this text, in reading order; fails the test when missing.
    const probe::Word& find(const std::string& text, int n = 0) const {
        for (const auto& w : all)
            if (w.text == text && n-- == 0) return w;
        ADD_FAILURE() << "no word " << text;
        static const probe::Word none;
        return none;
    }
    // The first word with this text whose left edge lies between x_from and x_to.
    const probe::Word& find_in(const std::string& text, double x_from, double x_to) const {
        for (const auto& w : all)
            if (w.text == text && w.x0 >= x_from && w.x0 <= x_to) return w;
        ADD_FAILURE() << "no word " << text << " between x " << x_from << " and " << x_to;
        static const probe::Word none;
        return none;
    }
    const probe::Word* last(const std::string& text) const {
        const probe::Word* found = nullptr;
        for (const auto& w : all)
            if (w.text == text) found = &w;
        return found;
    }
    int pages() const { return all.empty() ? 0 : all.back().page; }
};

double mid(const probe::Word& w) { return (w.y0 + w.y1) / 2; }

// Checks one block that begins with `spacing` below `y_before` and moves to a new page when the
// cursor is then below `limit`. `heading` is the block's first word and `half` half the height of
// the cell it stands in. Returns +1 (new page), 0 (same page) or -1 (too close to judge).
int check_block(const char* what, double y_before, int page_before, const probe::Word& heading,
                double spacing, double limit, double half) {
    const double y = y_before + spacing;
    if (std::abs(y - limit) < undecided) return -1;
    if (y > limit) {
        EXPECT_EQ(heading.page, page_before + 1) << what << " at " << y;
        EXPECT_NEAR(mid(heading), 10 + half, 0.6) << what << " starts the new page at the top margin";
        return 1;
    }
    EXPECT_EQ(heading.page, page_before) << what << " at " << y;
    EXPECT_NEAR(mid(heading), y + half, 0.6) << what;
    return 0;
}

database::LabProfile profile() {
    return {.name = "Bright Smile Lab",
            .address = "12 Main St",
            .phone = "+1 555 0100",
            .email = "lab@example.com",
            .payment = "Bank of Test SWIFT: BOFTUS33",
            .language = "en",
            .tooth_system = "US"};
}

TEST(PageLimits, InvoiceNotesAt240AndPaymentAt220) {
    std::set<int> notes_outcomes, payment_outcomes;
    for (bool with_notes : {true, false}) {
        for (int n = 6; n <= 21; ++n) {
            SCOPED_TRACE(std::to_string(n) + (with_notes ? " items with notes" : " items"));
            probe::TestResources res;
            printwork::InvoiceArgs a;
            a.output_path = res.path("inv.pdf");
            a.my_info = profile();
            a.clinic_info = {"Smile_Dent", "5 Clinic Rd"};
            a.doctor = "Dr. Ivanenko";
            a.patient = "Petrenko";
            for (int i = 0; i < n; ++i) a.items.push_back({"Crown", "11", "1", 10.0, 10.0, ""});
            a.total_sum = 10.0 * n;
            a.inv_num = "1";
            if (with_notes) a.notes = "Handle with care";
            PDFInvoice(res.resources()).generate(a);
            const Words words(a.output_path);
            // The grand total cell is 10 high; its text stands in its middle.
            const probe::Word& total = words.find("GRAND");
            double y = mid(total) + 5;
            int page = total.page;
            if (with_notes) {
                const probe::Word& heading = words.find("NOTES:");
                const int outcome = check_block("notes", y, page, heading, 8, 240, 3);
                if (outcome >= 0) notes_outcomes.insert(outcome);
                // Heading 6 high, then one line of 5.
                y = mid(heading) + 3 + 5;
                page = heading.page;
            }
            const int outcome = check_block("payment", y, page, words.find("PAYMENT"), 10, 220, 3.5);
            if (outcome >= 0) payment_outcomes.insert(outcome);
        }
    }
    // Both sides of each limit were seen.
    EXPECT_EQ(notes_outcomes, (std::set<int>{0, 1}));
    EXPECT_EQ(payment_outcomes, (std::set<int>{0, 1}));
}

printwork::ReportRow report_row(int i) {
    return {i, "INV" + std::to_string(i), "2025-01-15 10:00", "Dr. Bondar", "Patient", 100.0, 1, 0.0, 0.0};
}

TEST(PageLimits, ReportPaymentAndQrPictureAt230) {
    std::set<int> payment_outcomes, qr_outcomes;
    for (int n = 6; n <= 14; ++n) {
        SCOPED_TRACE(std::to_string(n) + " invoices");
        probe::TestResources res;
        res.with_qr = true;
        printwork::ReportArgs a;
        a.output_path = res.path("report.pdf");
        a.my_info = profile();
        for (int i = 1; i <= n; ++i) a.invoices.push_back(report_row(i));
        PDFInvoice(res.resources()).generate_report(a);
        const Words words(a.output_path);
        const probe::Word& total = words.find("GRAND");
        const probe::Word& heading = words.find("PAYMENT");
        const int outcome = check_block("payment", mid(total) + 5, total.page, heading, 10, 230, 3.5);
        if (outcome >= 0) payment_outcomes.insert(outcome);

        // The payment text is two lines of 5 below the 7 high heading; the picture follows 2
        // lower, then 2 more on the same page or at the top margin of a new one.
        const probe::Word& last_line = words.find("BOFTUS33");
        EXPECT_NEAR(mid(last_line), mid(heading) + 3.5 + 5 + 2.5, 0.6);
        const double y = mid(last_line) + 2.5 + 2;
        if (std::abs(y - 230) < undecided) continue;
        const int qr_page = y > 230 ? last_line.page + 1 : last_line.page;
        const QImage page = probe::render_page(a.output_path, res.path(""), qr_page, 200);
        ASSERT_FALSE(page.isNull());
        double top = -1;
        const double scan_from = qr_page == last_line.page ? last_line.y1 + 0.5 : 0;
        for (int py = int(scan_from * 200 / 25.4); py < page.height() && top < 0; ++py)
            if (page.pixelColor(int(35 * 200 / 25.4), py).lightness() < 40) top = py * 25.4 / 200;
        ASSERT_GT(top, 0) << "no picture on page " << qr_page;
        EXPECT_NEAR(top, y > 230 ? 10 : y + 2, 0.3);
        qr_outcomes.insert(y > 230 ? 1 : 0);
    }
    EXPECT_EQ(payment_outcomes, (std::set<int>{0, 1}));
    EXPECT_EQ(qr_outcomes, (std::set<int>{0, 1}));
}

printwork::InternalArgs sheet(const std::string& path) {
    printwork::InternalArgs a;
    a.output_path = path;
    a.my_info = profile();
    a.clinic_info = {"Smile_Dent", "5 Clinic Rd"};
    a.doctor = "Dr. Ivanenko";
    a.patient = "Petrenko";
    a.inv_num = "1";
    return a;
}

TEST(PageLimits, WorkSheetNotesAt250) {
    std::set<int> lab_outcomes, notes_outcomes;
    for (bool with_lab_notes : {true, false}) {
        for (int n = 14; n <= 21; ++n) {
            SCOPED_TRACE(std::to_string(n) + (with_lab_notes ? " items with lab notes" : " items"));
            probe::TestResources res;
            printwork::InternalArgs a = sheet(res.path("sheet.pdf"));
            for (int i = 0; i < n; ++i)
                a.items.push_back({"Crown" + std::to_string(i), "11", "1", 0.0, 0.0, ""});
            if (with_lab_notes) a.lab_notes = "Check";
            PDFInvoice(res.resources()).generate_internal(a);
            const Words words(a.output_path);
            // The last works row is 8 high with its name 1 below its top.
            const probe::Word& last_row = words.find("Crown" + std::to_string(n - 1));
            double y = mid(last_row) - 3 - 1 + 8;
            int page = last_row.page;
            if (with_lab_notes) {
                const probe::Word& heading = words.find("NOTES", 0);
                const int outcome = check_block("lab notes", y, page, heading, 10, 250, 3.5);
                if (outcome >= 0) lab_outcomes.insert(outcome);
                y = mid(heading) + 3.5 + 6;  // the title 7 high, one line of 6
                page = heading.page;
            }
            const int outcome = check_block("notes lines", y, page, words.find("LABORATORY"), 10, 250, 4);
            if (outcome >= 0) notes_outcomes.insert(outcome);
        }
    }
    EXPECT_EQ(lab_outcomes, (std::set<int>{0, 1}));
    EXPECT_EQ(notes_outcomes, (std::set<int>{0, 1}));
}

TEST(PageLimits, WorkSheetRowsBreakAt270WithoutRepeatingHeaders) {
    probe::TestResources res;
    printwork::InternalArgs a = sheet(res.path("long.pdf"));
    std::vector<printwork::TechEntry> entries;
    for (int i = 0; i < 40; ++i) {
        a.items.push_back({"Work" + std::to_string(i), "11", "1", 0.0, 0.0, ""});
        entries.push_back({"Crown", "0", "Tech" + std::to_string(i), "Step", "1"});
    }
    a.tech_data = entries;
    PDFInvoice(res.resources()).generate_internal(a);
    const Words words(a.output_path);
    const std::string text = probe::pdf_text(a.output_path);
    EXPECT_EQ(probe::count(text, "Teeth"), 1);
    EXPECT_EQ(probe::count(text, "Technical Process"), 1);
    EXPECT_EQ(probe::count(text, "RELATED TO:"), 1);

    // Works rows are 8 high (name 1 below the top), technicians' rows 6 (text in the middle).
    struct Table {
        std::string prefix;
        double top_offset, row_h;
    };
    for (const Table& t : {Table{"Work", 1 + 3, 8}, Table{"Tech", 3, 6}}) {
        SCOPED_TRACE(t.prefix);
        int breaks = 0;
        for (int i = 0; i < 40; ++i) {
            const probe::Word& w = words.find(t.prefix + std::to_string(i));
            const double top = mid(w) - t.top_offset;
            EXPECT_LE(top + t.row_h, 270 + 0.6) << i;
            if (i + 1 == 40) break;
            const probe::Word& next = words.find(t.prefix + std::to_string(i + 1));
            if (next.page != w.page) {
                ++breaks;
                EXPECT_GT(top + 2 * t.row_h, 270 - 0.6) << "broke too early after " << i;
                EXPECT_NEAR(mid(next) - t.top_offset, 10, 0.6) << "row " << i + 1 << " starts its page";
            } else {
                EXPECT_NEAR(mid(next) - mid(w), t.row_h, 0.6) << i;
            }
        }
        EXPECT_GE(breaks, 1);
    }
}

TEST(RowGeometry, TechnicianColumnsFillTheTallestText) {
    probe::TestResources res;
    PDFInvoice pdf(res.resources());
    const std::string proc =
        "Framework milling, sintering, glazing and polishing of the anatomic zirconia crown with "
        "staining in several firings, fitting on the model";
    pdf.set_font(false, 9);
    ASSERT_EQ(pdf.count_lines(110, " " + proc), 3) << "the process text must take three lines";
    printwork::InternalArgs a = sheet(res.path("tech.pdf"));
    a.items = {{"Crown", "11", "1", 0.0, 0.0, ""}};
    a.tech_data = std::vector<printwork::TechEntry>{{std::nullopt, std::nullopt, "Ann", proc, "2"},
                                                    {std::nullopt, std::nullopt, "Bob", "Glaze", "1"}};
    pdf.generate_internal(a);
    const Words words(a.output_path);
    // Ann's row is 18 high: her one line is 18 high, the process lines 6 each.
    const double ann = mid(words.find("Ann"));
    const double row_top = ann - 9;
    EXPECT_NEAR(mid(words.find("Framework")), row_top + 3, 0.6);
    EXPECT_NEAR(mid(words.find("model")), row_top + 15, 0.6);
    EXPECT_NEAR(mid(words.find_in("2", 170, 200)), row_top + 9, 0.6);
    EXPECT_NEAR(mid(words.find("Bob")), row_top + 18 + 3, 0.6);
}

TEST(RowGeometry, TechnicianRowFillsRestartUnderEachGroupRow) {
    probe::TestResources res;
    printwork::InternalArgs a = sheet(res.path("groups.pdf"));
    a.items = {{"Crown", "11", "1", 0.0, 0.0, ""}};
    auto entry = [](std::optional<std::string> svc, std::string tech) {
        return printwork::TechEntry{svc, "0", tech, "Step", "1"};
    };
    a.tech_data = std::vector<printwork::TechEntry>{entry(std::nullopt, "T0"), entry(std::nullopt, "T1"),
                                                    entry("Alpha", "T2"),      entry(std::nullopt, "T3"),
                                                    entry("Beta", "T4"),       entry(std::nullopt, "T5")};
    PDFInvoice(res.resources()).generate_internal(a);
    const Words words(a.output_path);
    const QImage page = probe::render_page(a.output_path, res.path(""), 1, 100);
    ASSERT_FALSE(page.isNull());
    auto colour_at = [&](double y_mm) {
        const QColor c = page.pixelColor(int(150 * 100 / 25.4), int(y_mm * 100 / 25.4));
        return std::array<int, 3>{c.red(), c.green(), c.blue()};
    };
    using Rgb3 = std::array<int, 3>;
    const Rgb3 white{255, 255, 255}, header_blue{225, 235, 245}, grey{240, 240, 240};
    // Rows above the first group take the header's fill; under a group row the grey one, and
    // the row right after a group row is unfilled.
    const std::pair<const char*, Rgb3> rows[] = {{"T0", white}, {"T1", header_blue}, {"T2", white},
                                                 {"T3", grey},  {"T4", white},       {"T5", grey}};
    for (const auto& [tech, want] : rows) EXPECT_EQ(colour_at(mid(words.find(tech))), want) << tech;
    // Group rows are filled grey across the whole width.
    for (const char* service : {"ALPHA", "BETA"})
        EXPECT_EQ(colour_at(mid(words.find(service))), grey) << service;
}

TEST(RowGeometry, ReportColumnsFollowTheDiscountSwitch) {
    struct Case {
        std::optional<double> discount;
        double patient_x, total_right;
        bool discount_column;
    };
    // Cells put their text 1 inside the border; the totals are right-aligned at 200.
    const Case cases[] = {{std::nullopt, 121, 199, false}, {0.0, 121, 199, false}, {25.0, 106, 199, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.discount ? std::to_string(*c.discount) : "short row");
        probe::TestResources res;
        printwork::ReportArgs a;
        a.output_path = res.path("cols.pdf");
        a.my_info = profile();
        printwork::ReportRow row = report_row(1);
        row.discount = c.discount;
        row.patient = "Koval";
        a.invoices = {row};
        PDFInvoice(res.resources()).generate_report(a);
        const Words words(a.output_path);
        EXPECT_NEAR(words.find("Koval").x0, c.patient_x, 0.6);
        EXPECT_NEAR(words.find("Dr.").x0, 66, 0.6);
        EXPECT_NEAR(words.find("100.00").x1, c.total_right, 0.6);
        if (c.discount_column) {
            EXPECT_NEAR(words.find("25.00").x1, 174, 0.6);  // the discount column ends at 175
        } else {
            EXPECT_EQ(words.last("Adj."), nullptr);
        }
    }
}

TEST(RowGeometry, ReportRowsGrowForLongNamesAndPartPayments) {
    probe::TestResources res;
    PDFInvoice pdf(res.resources());
    const std::string doctor = "Dr. Oleksandra Kovalenko-Shevchenko of the Central Dental Clinic";
    pdf.set_font(false, 10);
    ASSERT_EQ(pdf.count_lines(55, doctor), 3);
    printwork::ReportArgs a;
    a.output_path = res.path("rows.pdf");
    a.my_info = profile();
    a.invoices = {report_row(1), report_row(2), report_row(3)};
    a.invoices[0].doctor = doctor;
    a.invoices[1].paid = 2;
    a.invoices[1].total = 1000.0;
    a.invoices[1].paid_amount = 400.0;
    a.invoices[0].date = "2025-01-01 10:00";
    a.invoices[1].date = "2025-01-02 10:00";
    a.invoices[2].date = "2025-01-03 10:00";
    pdf.generate_report(a);
    const Words words(a.output_path);
    // Date texts stand in the middle of their rows; the first row is 24 high.
    auto date = [&](const std::string& day) { return mid(words.find_in(day, 10, 35)); };
    const double row1 = date("01,") - 12;
    // Three doctor lines of 5, centred in the row.
    EXPECT_NEAR(mid(words.find("Oleksandra")), row1 + 4.5 + 2.5, 0.6);
    EXPECT_NEAR(mid(words.find("Clinic")), row1 + 4.5 + 12.5, 0.6);
    // The partly paid row is 16 high: the total over the paid amount, as a 9 high pair.
    const double row2 = row1 + 24;
    EXPECT_NEAR(date("02,"), row2 + 8, 0.6);
    EXPECT_NEAR(mid(words.find_in("000.00", 175, 200)), row2 + 3.5 + 2.5, 0.6);
    EXPECT_NEAR(mid(words.find_in("paid", 175, 200)), row2 + 3.5 + 5 + 2, 0.6);
    EXPECT_NEAR(date("03,"), row2 + 16 + 4, 0.6);
}

TEST(ReportDetails, StatusFilterLabels) {
    struct Case {
        std::string filter, lang, label;
    };
    const Case cases[] = {
        {"all", "en", "Status Filter: ALL"},
        {"Paid", "en", "Status Filter: PAID"},
        {"UNPAID", "en", "Status Filter: DEBT"},
        {"discount", "en", "Status Filter: DISCOUNT"},
        {"surcharge", "en", "Status Filter: SURCHARGE"},
        {"", "en", "Status Filter: ALL"},
        {"overdue", "en", "Status Filter: ALL"},
        {"unpaid", "uk", "Фільтр статусу: БОРГ"},
        {"surcharge", "uk", "Фільтр статусу: НАДБАВКИ"},
    };
    for (const auto& c : cases) {
        probe::TestResources res;
        printwork::ReportArgs a;
        a.output_path = res.path("filter.pdf");
        a.my_info = profile();
        a.my_info.language = c.lang;
        a.current_payment_filter = c.filter;
        PDFInvoice(res.resources()).generate_report(a);
        EXPECT_NE(probe::pdf_text(a.output_path).find(c.label), std::string::npos)
            << c.filter << "/" << c.lang;
    }
}

}  // namespace

namespace {

// Row fills alternate from an unfilled first row and go on across page breaks. The first `tall`
// rows are taller, so that the row that opens page 2 is odd in one of the runs.
TEST(RowGeometry, FillAlternatesAcrossPages) {
    const int rows = 45;
    const std::string many_teeth = "11, 12, 13, 14, 15, 16, 17, 18, 21, 22, 23, 24, 25, 26, 27, 28, 31, 32";
    struct Case {
        std::string what;
        std::function<std::string(probe::TestResources&, int tall)> write;  // returns the PDF path
        std::string prefix;                                                 // row i shows prefix + i
        double probe_x;                                                     // an empty spot of a row
        QColor filled;
    };
    const Case cases[] = {
        {"invoice",
         [&](probe::TestResources& res, int tall) {
             printwork::InvoiceArgs a;
             a.output_path = res.path("inv.pdf");
             a.my_info = profile();
             a.clinic_info = {"Clinic", ""};
             a.patient = "P";
             for (int i = 0; i < rows; ++i)
                 a.items.push_back(
                     {"Item" + std::to_string(i), i < tall ? many_teeth : "11", "1", 1.0, 1.0, ""});
             a.total_sum = 45.0;
             PDFInvoice(res.resources()).generate(a);
             return a.output_path;
         },
         "Item", 60, QColor(235, 235, 235)},
        {"report",
         [&](probe::TestResources& res, int tall) {
             printwork::ReportArgs a;
             a.output_path = res.path("rep.pdf");
             a.my_info = profile();
             for (int i = 0; i < rows; ++i) {
                 a.invoices.push_back(report_row(i));
                 if (i < tall) a.invoices.back().paid = 2;
             }
             PDFInvoice(res.resources()).generate_report(a);
             return a.output_path;
         },
         "INV", 170, QColor(248, 248, 248)},
        {"work sheet",
         [&](probe::TestResources& res, int tall) {
             printwork::InternalArgs a = sheet(res.path("sheet.pdf"));
             for (int i = 0; i < rows; ++i)
                 a.items.push_back(
                     {"Work" + std::to_string(i), i < tall ? many_teeth : "11", "1", 0.0, 0.0, ""});
             PDFInvoice(res.resources()).generate_internal(a);
             return a.output_path;
         },
         "Work", 90, QColor(240, 240, 240)},
    };
    for (const auto& c : cases) {
        bool odd_opening = false;
        for (int tall = 0; tall <= 2; ++tall) {
            SCOPED_TRACE(c.what + " with " + std::to_string(tall) + " tall rows");
            probe::TestResources res;
            const std::string pdf = c.write(res, tall);
            const Words words(pdf);
            std::map<int, QImage> pages;
            for (int i = 0; i < rows; ++i) {
                const probe::Word& w = words.find(c.prefix + std::to_string(i));
                if (!pages.count(w.page)) {
                    const std::string dir = res.path("p" + std::to_string(w.page));
                    QDir().mkpath(QString::fromStdString(dir));
                    pages[w.page] = probe::render_page(pdf, dir, w.page, 100);
                    if (w.page > 1 && i % 2 == 1) odd_opening = true;
                }
                if (i < tall) continue;  // the text of a tall row is not in its middle
                const QColor got =
                    pages[w.page].pixelColor(int(c.probe_x * 100 / 25.4), int(mid(w) * 100 / 25.4));
                const QColor want = i % 2 ? c.filled : QColor(255, 255, 255);
                EXPECT_LE(std::abs(got.red() - want.red()) + std::abs(got.green() - want.green()) +
                              std::abs(got.blue() - want.blue()),
                          3)
                    << "row " << i << " on page " << w.page;
            }
            EXPECT_GE(pages.size(), 2u);
        }
        EXPECT_TRUE(odd_opening) << c.what << ": no run opened a page with an odd row";
    }
}

}  // namespace
