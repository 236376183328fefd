// The three documents, each with every section filled in, read back word by word with their boxes
// (pdftotext -bbox) and compared with the committed text in tests/golden/. A change in what a
// document prints, or where, shows here as a differing line.
// QUORVEL_WRITE_GOLDEN=1 writes the golden files anew instead of comparing; QUORVEL_KEEP_DOCUMENTS=DIR
// keeps the written PDFs there, to compare their pictures by eye or with pdftoppm.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "pdf_probe.h"
#include "printwork/printwork.h"

namespace {

using printwork::InternalArgs;
using printwork::InvoiceArgs;
using printwork::InvoiceItem;
using printwork::PDFInvoice;
using printwork::ReportArgs;
using printwork::ReportRow;
using printwork::TechEntry;
using printwork::WorkLine;

// The address is long enough to need a second line in its column, so the golden text also holds
// the word boxes of a wrapped address.
database::LabProfile profile(const std::string& lang, const std::string& system) {
    return {.name = lang == "uk" ? "Лабораторія Усмішка" : "Bright Smile Lab",
            .address = "12 Main St, Suite 4, a long address that takes a second line in its column",
            .phone = "+1 555 0100",
            .email = "lab@example.com",
            .payment = "Bank of Test IBAN: UA00 1234 SWIFT: BOFTUS33 Recipient: Bright Smile Lab",
            .language = lang,
            .tooth_system = system};
}

// Item i gets quantity i + 1, price 100 + i and their product as its sum. For i = 2 that is teeth
// "33", quantity 3, price 102, sum 306, with a shade because i is even. Multiples of three carry
// the long tooth list instead, so long and short tooth cells mix on the same pages. The tooth
// strings are plain filler: i = 10 gives "311".
std::vector<InvoiceItem> many_items(int n) {
    std::vector<InvoiceItem> items;
    for (int i = 0; i < n; ++i) {
        const std::string k = std::to_string(i + 1);
        items.push_back({"Zirconia crown on an implant abutment with a long name number " + k,
                         i % 3 == 0 ? "11, 12, 13, 14, 15, 16, 17, 21, 22, 23, 24" : "3" + k, k, 100.0 + i,
                         (100.0 + i) * (i + 1),
                         i % 2 == 0 ? R"({"cervical": "A2", "middle": "A3", "transparency": "Так"})" : ""});
    }
    return items;
}

// The total is a fixed 12345.67 and does not come from the rows, whose sums add up to 11410. Any
// value changed here changes the golden text of the invoices built from it.
InvoiceArgs invoice_case(const std::string& path, const std::string& lang, const std::string& system,
                         double discount, bool teeth) {
    InvoiceArgs a;
    a.output_path = path;
    a.my_info = profile(lang, system);
    a.clinic_info = {"Smile_Dent_Clinic", "5 Clinic Rd, Kyiv, a clinic address that takes two lines"};
    a.doctor = "Dr. Ivanenko";
    // The Ukrainian case passes the word "None" as a present value, not an empty optional, so the
    // golden text records what the invoice does with that word. The optional type is spelled out
    // so that both arms of the choice convert to one type.
    a.doctor_email = lang == "uk" ? std::optional<std::string>("None") : "doc@clinic.com";
    a.patient = "Petrenko Олена";
    a.items = many_items(14);
    a.total_sum = 12345.67;
    a.inv_num = "000123";
    // Two spellings of the same day, 7 March 2025: month/day/year for "US", and year-month-day
    // with a time for other systems.
    a.date_str = system == "US" ? "3/7/2025" : "2025-03-07 10:00";
    a.discount_amount = discount;
    a.currency = lang == "uk" ? "₴" : "$";
    a.date_received = "01.03.2025";
    a.date_tryin = "05.03.2025";
    // The Ukrainian invoice has no delivery date at all, which covers the layout with one date
    // missing.
    a.date_delivered = lang == "uk" ? std::optional<std::string>() : "07.03.2025";
    a.notes = "Please check the occlusion before the try-in.\nSecond line of notes.";
    if (teeth) {
        // Both maps mark the same teeth: 8, 9 and 30 in US numbering are 11, 21 and 46 in the
        // other. Without `teeth` the field stays unset, which is different from an empty map.
        a.tech_teeth_data = system == "US" ? printwork::TeethMap{{"8", "C"}, {"9", "C"}, {"30", "I"}}
                                           : printwork::TeethMap{{"11", "C"}, {"21", "C"}, {"46", "I"}};
    }
    return a;
}

// The Ukrainian sheet leaves both the invoice number and the internal number unset, and without
// `tech` it has neither technician entries nor a tooth chart.
InternalArgs internal_case(const std::string& path, const std::string& lang, const std::string& system,
                           bool tech) {
    InternalArgs a;
    a.output_path = path;
    a.my_info = profile(lang, system);
    a.clinic_info = {"Smile_Dent", "5 Clinic Rd"};
    a.doctor = "Dr. Ivanenko";
    a.doctor_email = "doc@clinic.com";
    a.patient = "Petrenko";
    a.items = many_items(9);
    a.inv_num = lang == "uk" ? std::optional<std::string>() : "000123";
    a.date_str = "3/7/2025";
    a.date_received = "01.03.2025";
    a.date_tryin = "05.03.2025";
    a.date_delivered = "07.03.2025";
    a.internal_num = lang == "uk" ? std::optional<std::string>() : "007";
    if (tech) {
        std::vector<TechEntry> entries;
        // Integer division gives item 0 for entries 0-11, 1 for 12-23 and 2 for 24-29. "Model"
        // therefore spans two items, so its heading is due twice although the service name stays
        // the same. Every fourth entry has a process text long enough to wrap, which makes row
        // heights differ.
        for (int i = 0; i < 30; ++i) {
            const std::string k = std::to_string(i);
            entries.push_back({i < 12 ? "Zirconia crown" : "Model", std::to_string(i / 12), "Technician " + k,
                               i % 4 == 0 ? "Frame milling and a long process description that wraps onto a "
                                            "second line of its column " +
                                                k
                                          : "Ceramic layering " + k,
                               k});
        }
        // An entry with nothing filled in stands between two services, and the one after it names
        // a service but no technician or process. Both keep the handling of missing values in the
        // golden text.
        entries.push_back({std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", false});
        entries.push_back({"Bridge", "5", std::nullopt, std::nullopt, "1"});
        a.tech_data = entries;
        a.tech_teeth_data = system == "US" ? printwork::TeethMap{{"8", "C"}, {"9", "C"}}
                                           : printwork::TeethMap{{"11", "C"}, {"21", "C"}};
    }
    a.lab_notes = "  Check the occlusion  \nand the contacts";
    return a;
}

// Days are padded to two digits and start again after 28: i = 8 gives "09", i = 28 gives "01".
// Months stay within 1-9, so the fixed "0" before them is enough. Rows with i % 3 == 2 carry a
// paid amount of 40 * i, always below their total: for i = 2, 80 of 300.50. Long doctor and
// patient names fall on different rhythms and meet in rows 0 and 35.
std::vector<ReportRow> report_rows(bool discounts) {
    std::vector<ReportRow> rows;
    for (int i = 0; i < 40; ++i) {
        const std::string day = (i % 28 + 1 < 10 ? "0" : "") + std::to_string(i % 28 + 1);
        ReportRow r{
            i + 1,
            "2501" + day + "0900" + std::to_string(i),
            "2025-0" + std::to_string(i % 9 + 1) + "-" + day + " 09:00",
            i % 5 == 0 ? "Dr. Konstantinopoulos-Papadopoulos von Hohenzollern" : "Dr. Ivanenko",
            i % 7 == 0 ? "Maximilian Konstantinopoulos-Papadopoulos" : "Petrenko",
            100.0 * (i + 1) + 0.5,
            i % 3,
            discounts ? std::optional<double>(i % 4 == 0 ? 15.0 : (i % 4 == 1 ? -7.5 : 0.0)) : std::nullopt,
            i % 3 == 2 ? std::optional<double>(40.0 * i) : std::nullopt};
        rows.push_back(r);
    }
    return rows;
}

ReportArgs report_case(const std::string& path, const std::string& lang, const std::string& system,
                       bool discounts) {
    ReportArgs a;
    a.output_path = path;
    a.my_info = profile(lang, system);
    if (!discounts) a.my_info.name = "";
    a.invoices = report_rows(discounts);
    a.start_date = std::string("2025-01-01");
    // The start date is given as text and the end date as a calendar date, so both kinds of value
    // the field accepts are used.
    a.end_date =
        std::chrono::year_month_day{std::chrono::year{2025}, std::chrono::December, std::chrono::day{31}};
    a.current_payment_filter = discounts ? "unpaid" : "whatever";
    a.currency = lang == "uk" ? "₴" : "$";
    a.num_mode = discounts ? "internal" : "external";
    // Internal numbers exist for a few rows only, and row 2 has an empty one, so "internal" mode
    // meets a present, an empty and an absent number.
    a.internal_map = {{1, "007"}, {2, ""}, {5, "I-5"}};
    a.history_store = database::Store::local("unused");
    // The order of the checks matters: 12 divides by both 6 and 4 and must throw, while 4 gives an
    // empty list. Other ids give id % 3 + 1 lines, so id 2 gives three, the second without teeth.
    // The report has to cope with the throw itself, since an exception leaving generate_report
    // would fail the test.
    a.work_lines = [](long long id) -> std::vector<WorkLine> {
        if (id % 6 == 0) throw std::runtime_error("no lines");
        if (id % 4 == 0) return {};
        std::vector<WorkLine> lines;
        for (long long k = 0; k <= id % 3; ++k)
            lines.push_back({"  Crown " + std::to_string(k) + " ", k == 1 ? "" : " 11, 21 "});
        return lines;
    };
    return a;
}

// The bbox listing without the lines that name the producer or the file.
std::string words_of(const std::string& pdf) {
    // Error output is dropped, so a failed pdftotext shows up only as missing text, which
    // compare_with_golden checks for.
    const std::string html = probe::run("pdftotext -bbox " + probe::quoted(pdf) + " - 2>/dev/null");
    std::istringstream in(html);
    std::string out;
    bool body = false;
    for (std::string line; std::getline(in, line);) {
        if (line.find("<body>") != std::string::npos) body = true;
        if (body) out += line + "\n";
    }
    return out;
}

// The path lies in the source tree, so write mode changes the committed files directly.
std::string golden_path(const std::string& name) {
    return std::string(QUORVEL_SOURCE_DIR) + "/documents/printwork/tests/golden/" + name + ".txt";
}

// A failed ASSERT leaves only this function, so the calling loop still goes on to its next case.
void compare_with_golden(const std::string& name, const std::string& pdf) {
    const std::string words = words_of(pdf);
    // The copy is made before any check, so the PDF is kept even when the comparison fails.
    // QFile::copy does not replace an existing file: a PDF kept by an earlier run under the same
    // name stays as it was.
    if (const char* keep = std::getenv("QUORVEL_KEEP_DOCUMENTS"); keep && *keep)
        QFile::copy(QString::fromStdString(pdf),
                    QString::fromStdString(std::string(keep) + "/" + name + ".pdf"));
    // This stands before the write branch so that a PDF without readable text cannot replace a
    // golden file.
    ASSERT_NE(words.find("<word"), std::string::npos) << name << ": no text read back";
    const char* write = std::getenv("QUORVEL_WRITE_GOLDEN");
    if (write && std::string(write) == "1") {
        std::ofstream(golden_path(name), std::ios::binary) << words;
        return;
    }
    std::ifstream in(golden_path(name), std::ios::binary);
    ASSERT_TRUE(in) << "missing golden file " << golden_path(name);
    std::stringstream expected;
    expected << in.rdbuf();
    // Line by line, so that a failure names the first word that moved.
    std::istringstream want(expected.str());
    std::istringstream got(words);
    int line_no = 0;
    for (std::string w, g;; ++line_no) {
        const bool more_w = static_cast<bool>(std::getline(want, w));
        const bool more_g = static_cast<bool>(std::getline(got, g));
        if (!more_w && !more_g) break;
        ASSERT_EQ(more_w ? w : "<end>", more_g ? g : "<end>") << name << ", line " << line_no + 1;
    }
}

TEST(GoldenDocuments, InvoiceReadsAsBefore) {
    probe::TestResources res;
    res.with_qr = true;
    // The chart also marks 30 or 46, which are not in this list.
    res.make_tooth_pictures({"8", "9", "11", "21"});
    struct Case {
        std::string name, lang, system;
        double discount;
        bool teeth;
    };
    // A positive amount, a negative one and zero take the invoice through discount, surcharge and
    // neither. The case name is also the golden file's name, so the two must be renamed together.
    const Case cases[] = {{"invoice_en_discount", "en", "US", 150.0, true},
                          {"invoice_uk_surcharge", "uk", "FDI", -80.0, true},
                          {"invoice_en_plain", "en", "FDI", 0.0, false}};
    for (const auto& c : cases) {
        const std::string pdf = res.path(c.name + ".pdf");
        PDFInvoice(res.resources()).generate(invoice_case(pdf, c.lang, c.system, c.discount, c.teeth));
        compare_with_golden(c.name, pdf);
    }
}

TEST(GoldenDocuments, WorkSheetReadsAsBefore) {
    probe::TestResources res;
    res.make_tooth_pictures({"8", "11"});
    struct Case {
        std::string name, lang, system;
        bool tech;
    };
    const Case cases[] = {{"internal_en_tech", "en", "US", true}, {"internal_uk_plain", "uk", "FDI", false}};
    for (const auto& c : cases) {
        const std::string pdf = res.path(c.name + ".pdf");
        PDFInvoice(res.resources()).generate_internal(internal_case(pdf, c.lang, c.system, c.tech));
        compare_with_golden(c.name, pdf);
    }
}

TEST(GoldenDocuments, ReportReadsAsBefore) {
    probe::TestResources res;
    res.with_qr = true;
    struct Case {
        std::string name, lang, system;
        bool discounts;
    };
    // The flag switches more than discounts: the plain report also has an empty laboratory name,
    // an unknown payment filter and external numbers.
    const Case cases[] = {{"report_en_discounts", "en", "US", true}, {"report_uk_plain", "uk", "FDI", false}};
    for (const auto& c : cases) {
        const std::string pdf = res.path(c.name + ".pdf");
        PDFInvoice(res.resources()).generate_report(report_case(pdf, c.lang, c.system, c.discounts));
        compare_with_golden(c.name, pdf);
    }
}

}  // namespace
