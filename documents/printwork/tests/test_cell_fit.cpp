// Amounts stay inside their cells, and tables draw in their own line width: both read back from the
// written PDFs (word boxes from pdftotext, border strokes from a pdftoppm rendering).
#include <gtest/gtest.h>

#include <QImage>

#include "pdf_probe.h"
#include "printwork/printwork.h"

namespace {

using printwork::PDFInvoice;

database::LabProfile profile(const std::string& lang) {
    return {.name = "Lab",
            .address = "Street 1",
            .phone = "1",
            .email = "l@x.test",
            .payment = "IBAN 1",
            .language = lang,
            .tooth_system = "US"};
}

// The invoice's or the work sheet's arguments with a small header; the test adds the rest.
template <class Args>
Args with_header(const std::string& path, const std::string& lang) {
    Args a;
    a.output_path = path;
    a.my_info = profile(lang);
    a.clinic_info = {"Clinic", "Road 5"};
    a.doctor = "Dr. A";
    a.patient = "P";
    return a;
}

// An amount printed in a cell: its words, and the cell's left and right edges in mm.
struct AmountCell {
    std::vector<std::string> words;
    double left, right;
    int occurrences = 1;
};

// Every run of consecutive words that reads `words`, as (first word, last word) boxes.
std::vector<std::pair<probe::Word, probe::Word>> find_runs(const std::vector<probe::Word>& all,
                                                           const std::vector<std::string>& words) {
    std::vector<std::pair<probe::Word, probe::Word>> runs;
    for (size_t i = 0; i + words.size() <= all.size(); ++i) {
        bool match = true;
        for (size_t k = 0; k < words.size() && match; ++k) match = all[i + k].text == words[k];
        if (match) runs.push_back({all[i], all[i + words.size() - 1]});
    }
    return runs;
}

void expect_inside(const std::string& pdf, const std::vector<AmountCell>& cells) {
    const auto words = probe::pdf_words(pdf);
    for (const AmountCell& c : cells) {
        std::string joined;
        for (const auto& w : c.words) joined += w + " ";
        const auto runs = find_runs(words, c.words);
        EXPECT_EQ(static_cast<int>(runs.size()), c.occurrences) << joined;
        for (const auto& [first, last] : runs) {
            EXPECT_GE(first.x0, c.left - 0.05) << joined << "starts left of its cell";
            EXPECT_LE(last.x1, c.right + 0.05) << joined << "ends right of its cell";
        }
    }
}

double word_height(const std::string& pdf, const std::string& text) {
    for (const auto& w : probe::pdf_words(pdf))
        if (w.text == text) return w.y1 - w.y0;
    ADD_FAILURE() << "no word " << text;
    return 0;
}

TEST(AmountCells, InvoiceAmountsShrinkToTheirCellsAndShortOnesKeepTheirSize) {
    probe::TestResources res;
    auto a = with_header<printwork::InvoiceArgs>(res.path("big.pdf"), "uk");
    a.items = {{"Bridge", "11, 12, 13", "7", 1234567.89, 8641975.23, ""},
               {"Post", "14", "1", 60.0, 60.0, ""}};
    a.total_sum = 123450.0;
    a.discount_amount = 8518585.23;
    a.currency = "₴";
    PDFInvoice(res.resources()).generate(a);

    // Columns: price 145-170, total 170-200; totals: label 110-160, amount 160-190.
    expect_inside(a.output_path, {
                                     {{"₴", "1", "234", "567.89"}, 145, 170},
                                     {{"₴", "8", "641", "975.23"}, 170, 200},
                                     {{"₴", "8", "642", "035.23"}, 160, 190},
                                     {{"-₴", "8", "518", "585.23"}, 160, 190},
                                     {{"₴", "123", "450.00"}, 160, 190},
                                 });
    // The label before the grand total keeps its own room.
    const auto words = probe::pdf_words(a.output_path);
    const auto label = find_runs(words, {"ЗАГАЛОМ:"});
    const auto amount = find_runs(words, {"₴", "123", "450.00"});
    ASSERT_EQ(label.size(), 1u);
    ASSERT_EQ(amount.size(), 1u);
    EXPECT_LT(label[0].second.x1, amount[0].first.x0);
    // Only the cells that needed it were set smaller: a short price keeps the table's 10 pt.
    EXPECT_NEAR(word_height(a.output_path, "60.00"), word_height(a.output_path, "Post"), 0.05);
    EXPECT_LT(word_height(a.output_path, "567.89"), word_height(a.output_path, "Post") - 0.2);
}

TEST(AmountCells, ReportRowTotalsAndSummaryShrinkToTheirCells) {
    probe::TestResources res;
    printwork::ReportArgs a;
    a.output_path = res.path("report.pdf");
    a.my_info = profile("en");
    a.invoices = {
        {1, "250102090000", "2025-01-02 09:00", "Dr. A", "P", 1234567.89, 1, std::nullopt, std::nullopt},
        {2, "250103090000", "2025-01-03 09:00", "Dr. B", "Q", 1234567.89, 2, 0.0, 1000000.0},
    };
    a.start_date = std::string("2025-01-01");
    a.end_date = std::string("2025-01-31");
    a.current_payment_filter = "all";
    a.currency = "$";
    PDFInvoice(res.resources()).generate_report(a);

    // No discount column: the total column is 175-200 (the part-paid pair 175-198.5); the summary
    // amounts stand at 160-190.
    expect_inside(a.output_path, {
                                     {{"1", "234", "567.89"}, 175, 200, 2},
                                     {{"paid", "1", "000", "000.00"}, 175, 198.5},
                                     {{"$", "2", "234", "567.89"}, 160, 190},
                                     {{"$", "234", "567.89"}, 160, 190},
                                     {{"$", "2", "469", "135.78"}, 160, 190},
                                 });
}

// The stroke width of the vertical border at x = 10 mm, measured across the first item row of a
// 600 dpi rendering of that spot: the ink of the grey (200) border over the ink of one pixel.
double left_border_width_mm(const std::string& pdf, const std::string& dir, const std::string& row_word) {
    double row_y = -1;
    for (const auto& w : probe::pdf_words(pdf))
        if (w.text == row_word) row_y = (w.y0 + w.y1) / 2;
    if (row_y < 0) {
        ADD_FAILURE() << "no word " << row_word;
        return 0;
    }
    constexpr double px_per_mm = 600 / 25.4;
    const int x0 = static_cast<int>(8 * px_per_mm), width = static_cast<int>(3.5 * px_per_mm);
    const std::string prefix = dir + "/border";
    probe::run("pdftoppm -r 600 -f 1 -l 1 -x " + std::to_string(x0) + " -y " +
               std::to_string(static_cast<int>(row_y * px_per_mm)) + " -W " + std::to_string(width) +
               " -H 1 -gray -singlefile " + probe::quoted(pdf) + " " + probe::quoted(prefix));
    const QImage strip(QString::fromStdString(prefix + ".pgm"));
    if (strip.width() != width) {
        ADD_FAILURE() << "no rendering of " << pdf;
        return 0;
    }
    double ink = 0;
    for (int x = 0; x < strip.width(); ++x) ink += 255 - qGray(strip.pixel(x, 0));
    return ink / (255 - 200) / px_per_mm;
}

TEST(TableLines, EveryTableDrawsInItsOwnLineWidth) {
    // The chart's last tooth (17 under "US") decides what the chart leaves behind: a crossed-out
    // tooth a heavy 0.6 line, an unmarked one a 0.1 hairline.
    const std::vector<std::pair<const char*, printwork::TeethMap>> charts = {
        {"no chart", {}},
        {"last tooth crossed out", {{"8", "C"}, {"17", "X"}}},
        {"last tooth unmarked", {{"8", "C"}}},
    };
    for (const auto& [name, teeth] : charts) {
        SCOPED_TRACE(name);
        probe::TestResources res;
        auto a = with_header<printwork::InvoiceArgs>(res.path("lines.pdf"), "en");
        a.items = {{"Crown", "8", "1", 100.0, 100.0, ""}};
        a.total_sum = 100.0;
        a.tech_teeth_data = teeth;
        PDFInvoice(res.resources()).generate(a);
        EXPECT_NEAR(left_border_width_mm(a.output_path, res.path(""), "Crown"), 0.2, 0.05);

        auto s = with_header<printwork::InternalArgs>(res.path("sheet.pdf"), "en");
        s.items = a.items;
        s.tech_teeth_data = teeth;
        PDFInvoice(res.resources()).generate_internal(s);
        EXPECT_NEAR(left_border_width_mm(s.output_path, res.path(""), "Crown"), 0.2, 0.05);
    }
}

}  // namespace
