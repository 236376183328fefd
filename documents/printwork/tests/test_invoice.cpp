// The client invoice, written and read back with pdftotext.
#include <gtest/gtest.h>

#include <QFile>
#include <algorithm>
#include <cstdlib>

#include "formats/formats.h"
#include "pdf_probe.h"
#include "printwork/printwork.h"
#include "printwork/text_rules.h"

namespace {

using printwork::InvoiceArgs;
using printwork::InvoiceItem;
using printwork::PDFInvoice;

// Strips the leading spaces of a line, then compares it with the prefix at position 0 only, so a
// match further along the line does not count. That is how the payment tests tell a real line
// break from text that merely appears somewhere. A line of spaces alone becomes empty, because
// erasing npos characters removes the whole line.
bool has_line_starting(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        line.erase(0, line.find_first_not_of(' '));
        if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

using probe::expect_all;

// Languages other than "uk" get the English texts but keep the code they were given. The payment
// text is one unbroken string in both profiles, so the separate payment lines the tests look for
// must come from the generator splitting it.
database::LabProfile profile(const std::string& lang, const std::string& system) {
    if (lang == "uk")
        return {.name = "Лабораторія Усмішка",
                .address = "вул. Хрещатик, 1, Київ",
                .phone = "+380 44 000 00 00",
                .email = "lab@usmishka.ua",
                .payment = "ФОП Іваненко ІПН 1234567890 IBAN UA12 3456",
                .language = lang,
                .tooth_system = system};
    return {.name = "Bright Smile Lab",
            .address = "12 Main St, Springfield",
            .phone = "+1 555 0100",
            .email = "lab@example.com",
            .payment = "Bank of Test SWIFT: BOFTUS33 IBAN: US00 1234",
            .language = lang,
            .tooth_system = system};
}

// The amounts disagree on purpose: the two rows add up to 2469 + 60 = 2529 while the total is 900.
// The expected subtotal of 1 000.00 can therefore only come from total plus discount, 900 + 100,
// and not from adding up the rows.
InvoiceArgs sample(const std::string& path, const std::string& lang, const std::string& system,
                   const std::string& currency) {
    InvoiceArgs a;
    a.output_path = path;
    a.my_info = profile(lang, system);
    // The underscore has to come out as a space: the tests expect "Clinic: Smile Dent".
    a.clinic_info = {"Smile_Dent", "5 Clinic Rd"};
    a.doctor = "Dr. Ivanenko";
    a.doctor_email = "doc@clinic.com";
    a.patient = "Petrenko Olena";
    // Prices and sums mix text and doubles, and both must print alike: "2469" becomes "$ 2 469.00"
    // and 60.0 becomes "$ 60.00". The stored shade value "Так" is translated with the invoice's
    // language, so it reads "Yes" in the English one.
    a.items = {
        {"Zirconia crown", "11, 21", "2", 1234.5, "2469", R"({"cervical": "A2", "transparency": "Так"})"},
        {"Temporary crown", "36", "1", "60", 60.0, ""},
    };
    a.total_sum = 900.0;
    a.discount_amount = 100.0;
    a.inv_num = "000123";
    a.date_str = "2025-03-07 14:30";
    a.currency = currency;
    a.lang = lang == "en" ? "uk" : "en";  // never read: the profile decides
    a.date_received = "01.03.2025";
    a.date_delivered = "";
    a.notes = "Handle with care";
    // The key must belong to the numbering in use: 8 in the US system and 11 in ISO are the same
    // upper front tooth.
    a.tech_teeth_data = printwork::TeethMap{{system == "US" ? "8" : "11", "C"}};
    return a;
}

// The strings in expected are looked for in the page text as a whole, while those in payment_lines
// must each open a line of their own.
struct LanguageCase {
    std::string lang, system, currency;
    std::vector<std::string> expected;
    std::vector<std::string> payment_lines;
};

TEST(ClientInvoice, WritesEveryBlockInBothLanguagesAndToothSystems) {
    const LanguageCase cases[] = {
        {"en",
         "US",
         "$",
         {"INVOICE # 000123",
          "BRIGHT SMILE LAB",
          "12 Main St, Springfield",
          "Phone: +1 555 0100",
          "Email: lab@example.com",
          "BILL TO:",
          "Clinic: Smile Dent",
          "Doctor: Dr. Ivanenko",
          "Email: doc@clinic.com",
          "Address: 5 Clinic Rd",
          "Date: Mar 07, 2025",
          "Receive Date: 01.03.2025",
          "PATIENT: PETRENKO OLENA",
          "WORK",
          "Qty",
          "Teeth",
          "Price",
          "Total",
          "Zirconia crown",
          "11, 21",
          "$ 1 234.50",
          "$ 2 469.00",
          "$ 60.00",
          "Shade: Cervical: A2 | Transparency: Yes",
          "SUBTOTAL:",
          "$ 1 000.00",
          "DISCOUNT:",
          "-$ 100.00",
          "GRAND TOTAL:",
          "$ 900.00",
          "WORK NOTES:",
          "Handle with care",
          "PAYMENT METHOD:"},
         {"Bank of Test", "SWIFT: BOFTUS33", "IBAN: US00 1234"}},
        {"uk",
         "ISO",
         "₴",
         {"ІНВОЙС № 000123",
          "ЛАБОРАТОРІЯ УСМІШКА",
          "Тел.: +380 44 000 00 00",
          "РАХУНОК ДЛЯ:",
          "Клініка: Smile Dent",
          "Лікар: Dr. Ivanenko",
          "Адреса: 5 Clinic Rd",
          "Дата: 07 бер 2025",
          "Дата отримання: 01.03.2025",
          "ПАЦІЄНТ: PETRENKO OLENA",
          "РОБОТА",
          "К-сть",
          "Зуби",
          "Ціна",
          "Всього",
          "₴ 1 234.50",
          "Колір: Шийка: A2 | Прозорість: Так",
          "ПРОМІЖНИЙ ПІДСУМОК:",
          "₴ 1 000.00",
          "ЗНИЖКА:",
          "-₴ 100.00",
          "ЗАГАЛОМ:",
          "₴ 900.00",
          "ЗАМІТКИ ДО РОБОТИ:",
          "МЕТОД ОПЛАТИ:"},
         {"ФОП Іваненко", "ІПН 1234567890", "IBAN UA12 3456"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang + "/" + c.system);
        probe::TestResources res;
        const std::string path = res.path("invoice.pdf");
        // The object is kept in a variable because the position of the tooth chart is read from it
        // after generate.
        PDFInvoice pdf(res.resources());
        pdf.generate(sample(path, c.lang, c.system, c.currency));
        const std::string text = probe::pdf_text(path);
        expect_all(text, c.expected);
        for (const auto& l : c.payment_lines) EXPECT_TRUE(has_line_starting(text, l)) << l << "\n" << text;
        EXPECT_EQ(text.find("Date Delivered"), std::string::npos);  // an empty stage date prints nothing
        // The chart was drawn from 5 below the header; the patient line follows 42 below its top.
        ASSERT_FALSE(pdf.formula_cells().empty());
        const auto words = probe::pdf_words(path);
        auto patient = std::find_if(words.begin(), words.end(), [](const probe::Word& w) {
            return w.text == "PATIENT:" || w.text == "ПАЦІЄНТ:";
        });
        ASSERT_NE(patient, words.end());
        const double chart_top = pdf.formula_cells().front().y;
        // The whole word must lie in the 7 high band that begins 42 below the chart's top. With a
        // chart top of 80, that is between 122 and 129.
        EXPECT_GT(patient->y0, chart_top + 42);
        EXPECT_LT(patient->y1, chart_top + 42 + 7);
    }
}

// The args ask for "uk" in every case while the profile varies, so English output shows that the
// profile won. The first and last cases share a language and differ only in tooth system, which
// switches the date between "Mar 07, 2025" and "07 Mar 2025". The "de" case expects the Ukrainian
// texts.
TEST(ClientInvoice, LanguageAndToothSystemComeFromTheProfileOnly) {
    struct Case {
        std::string language, system;
        std::string title, date;
    };
    const Case cases[] = {
        {"en", "US", "INVOICE # 000123", "Date: Mar 07, 2025"},
        {"de", "ISO", "ІНВОЙС № 000123", "Дата: 07 бер 2025"},
        {"en", "ISO", "INVOICE # 000123", "Date: 07 Mar 2025"},
    };
    for (const auto& c : cases) {
        probe::TestResources res;
        InvoiceArgs a = sample(res.path("lang.pdf"), "en", "US", "$");
        a.lang = "uk";
        a.my_info.language = c.language;
        a.my_info.tooth_system = c.system;
        PDFInvoice(res.resources()).generate(a);
        const std::string text = probe::pdf_text(a.output_path);
        expect_all(text, {c.title, c.date});
    }
}

// The subtotal is the grand total plus the signed discount: 900 + 100 = 1000, and 900 + (-50) =
// 850. A negative discount is printed as a surcharge without its minus sign, as "+$ 50.00". A
// discount of zero, or one that is not a number, leaves the grand total alone on the page.
TEST(ClientInvoice, TotalsBlockFollowsTheDiscountSign) {
    struct Case {
        printwork::Number total, discount;
        std::vector<std::string> present, absent;
    };
    const Case cases[] = {
        {900.0, 100.0, {"SUBTOTAL:", "$ 1 000.00", "DISCOUNT:", "-$ 100.00", "$ 900.00"}, {"SURCHARGE:"}},
        {900.0, -50.0, {"SUBTOTAL:", "$ 850.00", "SURCHARGE:", "+$ 50.00", "$ 900.00"}, {"DISCOUNT:"}},
        {"900", 0.0, {"GRAND TOTAL:", "$ 900.00"}, {"SUBTOTAL:", "DISCOUNT:", "SURCHARGE:"}},
        {1234567.891, "not a number", {"$ 1 234 567.89"}, {"SUBTOTAL:", "DISCOUNT:", "SURCHARGE:"}},
    };
    for (const auto& c : cases) {
        probe::TestResources res;
        InvoiceArgs a = sample(res.path("t.pdf"), "en", "US", "$");
        a.total_sum = c.total;
        a.discount_amount = c.discount;
        // Without rows, the amounts found in the text can only come from the totals block.
        a.items.clear();
        PDFInvoice(res.resources()).generate(a);
        const std::string text = probe::pdf_text(a.output_path);
        expect_all(text, c.present);
        for (const auto& n : c.absent) EXPECT_EQ(text.find(n), std::string::npos) << n << "\n" << text;
    }
}

// A bad total or item price must throw before the output file appears. This is stricter than the
// discount, where text that is not a number is accepted and treated as no discount.
TEST(ClientInvoice, RefusesAGrandTotalThatIsNotANumberAndWritesNothing) {
    probe::TestResources res;
    InvoiceArgs a = sample(res.path("bad.pdf"), "en", "US", "$");
    a.total_sum = "n/a";
    EXPECT_THROW(PDFInvoice(res.resources()).generate(a), std::invalid_argument);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(a.output_path)));

    // The total is made valid again so that the second exception can only come from the item's
    // price.
    a.total_sum = 10.0;
    a.items[1].price = "sixty";
    EXPECT_THROW(PDFInvoice(res.resources()).generate(a), std::invalid_argument);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(a.output_path)));
}

TEST(ClientInvoice, AFileThatCannotBeReplacedIsReportedAsLockedAndKept) {
    probe::TestResources res;
    InvoiceArgs a = sample(res.path("held.pdf"), "en", "US", "$");
    // The first invoice has to be written before the file is locked: it is the content that must
    // survive the second attempt.
    PDFInvoice(res.resources()).generate(a);
    QFile held(QString::fromStdString(a.output_path));
    const qint64 size = held.size();
    // An immutable file stands for one a viewer holds open (root may write read-only files).
    if (std::system(("chattr +i " + probe::quoted(a.output_path) + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "chattr is not available here";
    // Clears the immutable flag however the test ends, including the early return made by FAIL. It
    // is declared after res and so is destroyed before it, which means the file can be removed
    // again by the time res goes away. It is reached only if setting the flag succeeded.
    struct Unlock {
        std::string path;
        ~Unlock() { std::system(("chattr -i " + probe::quoted(path)).c_str()); }
    } unlock{a.output_path};
    // A different patient makes an overwrite visible in the text even if the file size happened to
    // stay the same.
    a.patient = "Someone Else";
    try {
        PDFInvoice(res.resources()).generate(a);
        FAIL() << "writing over a held file must fail";
    } catch (const printwork::OutputError& e) {
        EXPECT_TRUE(e.locked()) << e.what();
    }
    EXPECT_EQ(held.size(), size);
    EXPECT_NE(probe::pdf_text(a.output_path).find("PETRENKO OLENA"), std::string::npos);
}

// The word "none" hides the doctor's email whatever its case, but the comparison does not trim: "
// none " with spaces around it is printed, whereas a text of spaces alone is not.
TEST(ClientInvoice, DoctorEmailNumberAndPaymentFallbacks) {
    struct Case {
        std::optional<std::string> email;
        bool printed;
    };
    const Case cases[] = {
        {std::nullopt, false}, {"", false}, {"   ", false}, {"NoNe", false}, {" none ", true}};
    for (const auto& c : cases) {
        probe::TestResources res;
        InvoiceArgs a = sample(res.path("e.pdf"), "en", "US", "$");
        a.doctor_email = c.email;
        // The printed flag doubles as a switch between the two numbers that trigger the clock
        // fallback, "0" and no value. The expected 1312150405 reads as day 13, month 12, then
        // 15:04:05.
        a.inv_num = c.printed ? std::optional<std::string>("0") : std::nullopt;
        a.my_info.payment = "";
        PDFInvoice(res.resources()).generate(a);
        const std::string text = probe::pdf_text(a.output_path);
        // The laboratory's own email line accounts for one match, and the doctor's line, when
        // printed, for the second.
        EXPECT_EQ(probe::count(text, "Email:"), c.printed ? 2 : 1) << text;
        // Absent or zero numbers print day, month, hour, minute and second of the clock.
        EXPECT_NE(text.find("INVOICE # 1312150405"), std::string::npos) << text;
        EXPECT_TRUE(has_line_starting(text, "Zelle: lab@example.com")) << text;
    }
}

// A new laboratory's profile holds the store's defaults ("Address not set", an example payment
// address): its documents leave those fields out instead of printing them.
TEST(ClientInvoice, ANewLaboratoryPrintsNoPlaceholders) {
    for (const std::string lang : {"uk", "en"}) {
        SCOPED_TRACE(lang);
        probe::TestResources res;
        InvoiceArgs a = sample(res.path("new.pdf"), lang, "ISO", "₴");
        a.my_info = database::LabProfile{};
        // Replacing the whole profile also dropped the language set by sample, and the profile is
        // where the generator takes it from.
        a.my_info.language = lang;
        PDFInvoice(res.resources()).generate(a);
        const std::string text = probe::pdf_text(a.output_path);
        // The strings are read from the default profile itself, so the check follows the defaults
        // if they change. They must not be empty, because find would match an empty string at
        // position 0 and fail the test.
        for (const std::string placeholder :
             {a.my_info.address, a.my_info.phone, a.my_info.payment, std::string("Zelle"),
              printwork::tr("pdf_phone", lang) + ":", printwork::tr("pdf_payment_method", lang)})
            EXPECT_EQ(text.find(placeholder), std::string::npos) << placeholder << "\n" << text;
        // The name is the one default that is still printed, in capitals. Together with the
        // patient it shows that the page has content and that the missing fields were really left
        // out.
        EXPECT_NE(text.find(formats::upper(a.my_info.name)), std::string::npos) << text;
        EXPECT_NE(text.find("PETRENKO OLENA"), std::string::npos) << text;
    }
}

// Only the payment text differs between the two cases. The long one has enough keywords to be
// split into many lines, which pushes the end of the block down until the picture no longer fits
// below it.
TEST(ClientInvoice, QrPictureFollowsThePaymentBlockOrStartsANewPage) {
    struct Case {
        std::string payment;
        int qr_page;
    };
    const Case cases[] = {
        {"Bank SWIFT: X IBAN: Y", 1},
        {"Bank SWIFT: 1 IBAN: 2 Account 3 Routing 4 Zelle 5 Receiver 6 МФО 7 ЄДРПОУ 8 ІПН 9 Отримувач 10 "
         "Акціонерне 11 IBAN: 12 SWIFT: 13 Account 14",
         2},
    };
    for (const auto& c : cases) {
        probe::TestResources res;
        res.with_qr = true;
        InvoiceArgs a = sample(res.path("qr.pdf"), "en", "US", "$");
        a.my_info.payment = c.payment;
        // Notes and tooth chart are left out to free height, so that the short payment text ends
        // high enough for the picture to stay on page 1.
        a.notes.clear();
        a.tech_teeth_data.reset();
        PDFInvoice(res.resources()).generate(a);
        const std::string images = probe::run("pdfimages -list " + probe::quoted(a.output_path));
        std::istringstream rows(images);
        // Stays 0 when no image of 60 by 90 pixels is listed, and the assertion below then fails.
        // The column titles and the dashed line of the listing never reach stoi, since their
        // fields do not match that size.
        int qr_page = 0;
        for (std::string line; std::getline(rows, line);) {
            std::istringstream cols(line);
            std::string page, num, type, w, h;
            if (cols >> page >> num >> type >> w >> h && w == "60" && h == "90") qr_page = std::stoi(page);
        }
        ASSERT_EQ(qr_page, c.qr_page) << images;
        // The picture is 50 wide at the left margin: its top is 6 below the payment block, or
        // at the top margin of the new page.
        double last_payment_line = 0;
        for (const auto& w : probe::pdf_words(a.output_path))
            if (w.page == 1) last_payment_line = std::max(last_payment_line, w.y1);
        // Pixels are converted to millimetres with 25.4 / 200, so one pixel row is about 0.13 mm,
        // well within the 0.3 allowed below. The scan runs down pixel column 275, which is x 35
        // and crosses the picture.
        const QImage page = probe::render_page(a.output_path, res.path(""), qr_page, 200);
        // On page 1 the scan starts just under the lowest word, otherwise dark letters could be
        // taken for the top of the picture.
        const double scan_from = qr_page == 1 ? last_payment_line + 0.5 : 0;
        double top = -1;
        for (int y = int(scan_from * 200 / 25.4); y < page.height() && top < 0; ++y)
            if (page.pixelColor(int(35 * 200 / 25.4), y).lightness() < 40) top = y * 25.4 / 200;
        ASSERT_GT(top, 0);
        if (c.qr_page == 1) {
            EXPECT_GT(top, last_payment_line + 5);
            EXPECT_LT(top, last_payment_line + 8);
        } else {
            // Shows that the new page was needed: the payment text must have ended below 233 on
            // page 1.
            EXPECT_GT(last_payment_line + 2, 235);
            EXPECT_NEAR(top, 10, 0.3);
        }
    }
}

TEST(ClientInvoice, LongInvoiceBreaksRowsAt270WithoutRepeatingTheHeader) {
    probe::TestResources res;
    InvoiceArgs a = sample(res.path("long.pdf"), "en", "US", "$");
    a.items.clear();
    // The rows alone need at least 51 * 8 + 8 * 13 + 14 = 526, while a page has 260 between 10 and
    // 270, so breaks are certain. Every seventh item carries a shade line.
    for (int i = 1; i <= 60; ++i)
        a.items.push_back({"Item" + std::to_string(i), std::to_string(i % 32 + 1), "1", 10.0, 10.0,
                           i % 7 == 0 ? R"({"body": "A3"})" : ""});
    const std::string long_name = "Anatomic zirconia crown on a titanium base with an individual abutment";
    // Index 29 is item 30, which is not a multiple of 7, so its height depends on the name alone
    // and not on a shade line as well.
    a.items[29].name = long_name;
    a.tech_teeth_data.reset();
    PDFInvoice pdf(res.resources());
    // Measured with the generator's own line counter, so the expected row height follows the real
    // wrapping and not a fixed guess.
    const int long_lines = [&] {
        pdf.set_font(false, 10);
        return pdf.count_lines(70, " " + long_name);
    }();
    ASSERT_GE(long_lines, 2);
    pdf.generate(a);
    const auto pages = probe::pdf_pages(a.output_path);
    ASSERT_GE(pages.size(), 2u);
    EXPECT_EQ(probe::count(probe::pdf_text(a.output_path), "Teeth"), 1);  // the header row is not repeated

    // Row heights: 8 for one line, 13 with a shade line, 6 per line of a longer name + 2.
    auto row_h = [&](int n) { return n == 30 ? 6.0 * long_lines + 2 : (n % 7 == 0 ? 13.0 : 8.0); };
    const auto words = probe::pdf_words(a.output_path);
    // Holds the first word of each row by item number, "Item7" in slot 6. Row 30 has lost its
    // "Item" word to the long name and is recognised by "Anatomic".
    std::vector<const probe::Word*> names(60, nullptr);
    for (const auto& w : words) {
        if (w.text == "Anatomic") names[29] = &w;
        if (w.text.rfind("Item", 0) == 0) names[std::stoi(w.text.substr(4)) - 1] = &w;
    }
    // A row that was not found would be a null pointer in the loops below, so the test has to stop
    // here.
    ASSERT_EQ(std::count(names.begin(), names.end(), nullptr), 0);
    // The first row of page 2 starts at the top margin: that gives the text's offset in its row.
    const auto first_on_2 = std::find_if(names.begin(), names.end(), [](auto* w) { return w->page == 2; });
    ASSERT_NE(first_on_2, names.end());
    const double offset = (*first_on_2)->y0 - 10;
    int breaks = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        const int n = static_cast<int>(i) + 1;
        const double top = names[i]->y0 - offset;
        EXPECT_LE(top + row_h(n), 270 + 0.01) << "item " << n;
        if (i + 1 < names.size() && names[i + 1]->page != names[i]->page) {
            ++breaks;
            // A break is right only if the next row would have crossed 270. With two rows of 8 and
            // a top of 255, 255 + 16 = 271 calls for a break; from 254 the second row ends exactly
            // at 270 and must stay.
            EXPECT_GT(top + row_h(n) + row_h(n + 1), 270) << "broke too early after item " << n;
            EXPECT_NEAR(names[i + 1]->y0 - offset, 10, 0.01) << "item " << n + 1 << " starts its page";
        }
    }
    EXPECT_GE(breaks, 1);
}

}  // namespace
