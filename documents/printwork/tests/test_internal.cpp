// The internal work sheet, written and read back with pdftotext.
#include <gtest/gtest.h>

#include "pdf_probe.h"
#include "printwork/printwork.h"

namespace {

using printwork::InternalArgs;
using printwork::PDFInvoice;
using printwork::TechEntry;

using probe::expect_all;
using probe::expect_none;

// The prices, the laboratory's e-mail and the IBAN are here to be looked for and not found on the
// sheet, so they must stay unlike anything that the sheet does print.
InternalArgs sample(const std::string& path, const std::string& lang, const std::string& system) {
    InternalArgs a;
    a.output_path = path;
    a.my_info = {.name = "Bright Smile Lab",
                 .address = "12 Main St",
                 .phone = "+1 555 0100",
                 .email = "lab@example.com",
                 .payment = "IBAN: X",
                 .language = lang,
                 .tooth_system = system};
    a.clinic_info = {"Smile_Dent", "5 Clinic Rd"};
    a.doctor = "Dr. Ivanenko";
    a.doctor_email = "doc@clinic.com";
    a.patient = "Petrenko";
    a.items = {
        {"Zirconia crown", "11, 21", "2", 999.0, 1998.0, R"({"cervical": "A2", "transparency": "Так"})"},
        {"Model", "", "1", 10.0, 10.0, ""}};
    a.inv_num = "000123";
    a.date_str = "3/7/2025";
    a.date_tryin = "05.03.2025";
    a.internal_num = "007";
    // The first two entries share service and item and so belong under one heading; the third has
    // neither technician nor process but still gets its own.
    a.tech_data = std::vector<TechEntry>{
        {"Zirconia crown", "0", "Ann", "Frame milling", "2"},
        {"Zirconia crown", "0", "Bob", "Ceramic layering", "2"},
        {"Model", "1", std::nullopt, std::nullopt, "1"},
    };
    a.tech_teeth_data =
        printwork::TeethMap{{system == "US" ? "8" : "11", "C"}, {system == "US" ? "9" : "21", "C"}};
    a.lab_notes = "  Check the occlusion  ";
    return a;
}

TEST(WorkSheet, WritesEveryBlockWithoutPricesInBothLanguages) {
    struct Case {
        std::string lang, system;
        std::vector<std::string> expected;
    };
    // The expected texts show what the sheet does to its input: "Smile_Dent" loses its underscore,
    // "3/7/2025" is read as month/day and becomes "Mar 07, 2025" or "07 бер 2025", and the patient
    // is put in capitals. The shade leaves out the part that was not given; its labels follow the
    // language, while the stored value "Так" stays as it is.
    const Case cases[] = {
        {"en",
         "US",
         {"INTERNAL LAB SLIP #007",
          "(INVOICE # 000123)",
          "BRIGHT SMILE LAB",
          "Phone: +1 555 0100",
          "BILL TO:",
          "Clinic: Smile Dent",
          "Doctor: Dr. Ivanenko",
          "Email: doc@clinic.com",
          "Date: Mar 07, 2025",
          "Try-in Date: 05.03.2025",
          "PATIENT: PETRENKO",
          "WORK",
          "Qty",
          "Teeth",
          "Zirconia crown",
          "11, 21",
          "Shade: Cervical: A2 | Transparency: Так",
          "WORK DISTRIBUTION AMONG TECHNICIANS",
          "Technician",
          "Technical Process",
          "RELATED TO: ZIRCONIA CROWN",
          "RELATED TO: MODEL",
          "Frame milling",
          "Ceramic layering",
          "NOTES FOR LAB:",
          "Check the occlusion",
          "LABORATORY NOTES:"}},
        {"uk",
         "ISO",
         {"ВНУТРІШНІЙ ІНВОЙС #007", "(ІНВОЙС № 000123)", "РАХУНОК ДЛЯ:", "Клініка: Smile Dent",
          "Дата: 07 бер 2025", "Дата примірки: 05.03.2025", "ПАЦІЄНТ: PETRENKO", "РОБОТА", "Зуби",
          "Колір: Шийка: A2 | Прозорість: Так", "РОЗПОДІЛ РОБІТ МІЖ ТЕХНІКАМИ", "Технік", "Технічний процес",
          "ВІДНОСИТЬСЯ ДО: ZIRCONIA CROWN", "ЗАМІТКИ ДЛЯ ЛАБОРАТОРІЇ:", "НОТАТКИ ЛАБОРАТОРІЇ:"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        probe::TestResources res;
        InternalArgs a = sample(res.path("sheet.pdf"), c.lang, c.system);
        PDFInvoice pdf(res.resources());
        pdf.generate_internal(a);
        const std::string text = probe::pdf_text(a.output_path);
        expect_all(text, c.expected);
        // No price, currency, payment or laboratory e-mail on the bench's sheet.
        expect_none(text, {"999", "1 998", "$", "lab@example.com", "IBAN", "Price", "Ціна"});
        // The chart has a cell for each of the 32 teeth, though only two are marked.
        EXPECT_EQ(pdf.formula_cells().size(), 32u);
    }
}

TEST(WorkSheet, GroupRowsStartAtEachChangeOfServiceOrItem) {
    struct Case {
        std::vector<TechEntry> entries;
        int groups;
    };
    // Each entry gets its own technician name, which must occur nowhere else on the sheet, because
    // the test counts it over the whole text.
    auto e = [](std::optional<std::string> svc, std::optional<std::string> idx, std::string tech) {
        return TechEntry{svc, idx, tech, "Step", "1"};
    };
    // Headings follow neighbouring entries, not distinct services. In the first case Alpha 1,
    // Alpha 2 and Beta 3 open one each and the entry without a service opens none, giving 3. In
    // the second, Alpha 1 comes back after Beta and is headed again, also 3. In the last, a
    // missing or empty service gives no heading, yet the rows are still printed.
    const Case cases[] = {
        {{e("Alpha", "1", "T1"), e("Alpha", "1", "T2"), e("Alpha", "2", "T3"),
          e(std::nullopt, std::nullopt, "T4"), e("Beta", "3", "T5")},
         3},
        {{e("Alpha", "1", "T1"), e("Beta", "2", "T2"), e("Alpha", "1", "T3")}, 3},
        {{e(std::nullopt, std::nullopt, "T1"), e("", "1", "T2")}, 0},
    };
    // A stored list of elements that are not records: heading and header, no rows.
    {
        probe::TestResources res;
        InternalArgs a = sample(res.path("norecords.pdf"), "en", "US");
        // An empty list leaves the whole block out, as the next test shows, so these elements must
        // not come back from the parser as an empty list.
        a.tech_data = printwork::tech_entries_from_json(printwork::json::parse(R"([1, "x", null])"));
        PDFInvoice(res.resources()).generate_internal(a);
        const std::string text = probe::pdf_text(a.output_path);
        EXPECT_NE(text.find("WORK DISTRIBUTION AMONG TECHNICIANS"), std::string::npos) << text;
        EXPECT_NE(text.find("Technical Process"), std::string::npos);
        EXPECT_EQ(text.find("RELATED TO:"), std::string::npos);
    }
    for (const auto& c : cases) {
        probe::TestResources res;
        InternalArgs a = sample(res.path("groups.pdf"), "en", "US");
        a.tech_data = c.entries;
        PDFInvoice(res.resources()).generate_internal(a);
        const std::string text = probe::pdf_text(a.output_path);
        EXPECT_EQ(probe::count(text, "RELATED TO:"), c.groups) << text;
        // Reading `*entry.tech` relies on the helper above, which always sets a technician.
        for (const auto& entry : c.entries) EXPECT_EQ(probe::count(text, *entry.tech), 1) << *entry.tech;
    }
}

// Empty, blank and unset values are mixed on purpose: an empty internal number drops the "#" from
// the title, an empty entry list drops the technicians' block, and notes of spaces alone drop
// their heading. Without an invoice number the sheet still prints one that is not among these
// arguments. An e-mail reading NONE is printed like any other.
TEST(WorkSheet, OptionalBlocksAndTitleFallbacks) {
    probe::TestResources res;
    InternalArgs a = sample(res.path("bare.pdf"), "en", "ISO");
    a.internal_num = "";
    a.inv_num.reset();
    a.tech_data = std::vector<TechEntry>{};
    a.tech_teeth_data.reset();
    a.lab_notes = "   ";
    a.doctor_email = " NONE";
    PDFInvoice pdf(res.resources());
    pdf.generate_internal(a);
    const std::string text = probe::pdf_text(a.output_path);
    expect_all(text, {"INTERNAL LAB SLIP", "(INVOICE # 1312150405)", "LABORATORY NOTES:", "Email: NONE"});
    expect_none(text, {"#007", "SLIP #", "TECHNICIANS", "NOTES FOR LAB:"});
    EXPECT_TRUE(pdf.formula_cells().empty());

    // Three ruled lines end the sheet: the last is 24 below the notes heading's cell.
    const auto words = probe::pdf_words(a.output_path);
    // The match is on the whole word, so "LAB" in the title does not count.
    auto heading =
        std::find_if(words.begin(), words.end(), [](const probe::Word& w) { return w.text == "LABORATORY"; });
    ASSERT_NE(heading, words.end());
    // The resolution of 100 must agree with the 100 in the conversion below; at that size a pixel
    // is 0.254 mm.
    const QImage page = probe::render_page(a.output_path, res.path(""), 1, 100);
    ASSERT_FALSE(page.isNull());
    auto px = [&](double x_mm, double y_mm) {
        return page.pixelColor(int(x_mm * 100 / 25.4), int(y_mm * 100 / 25.4));
    };
    int rules = 0;
    bool on = false;
    // Steps of 0.1 mm are finer than a pixel, so no pixel row is skipped. A rule seen in several
    // steps counts once, because only the change from light to grey adds to the count. The 40 mm
    // searched leave room beyond the last rule.
    for (double y = heading->y1; y < heading->y1 + 40; y += 0.1) {
        const bool grey = px(100, y).red() < 230;
        if (grey && !on) ++rules;
        on = grey;
    }
    EXPECT_EQ(rules, 3);
}

}  // namespace
