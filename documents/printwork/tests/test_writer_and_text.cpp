// The drawing layer (line breaking, its dry run, cursor rules, output) and the shared text rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pdf_probe.h"
#include "printwork/printwork.h"

namespace {

using printwork::After;
using printwork::Align;
using printwork::PdfDocument;

// Exercises the PDF writer through real documents, and the text and JSON helpers through plain
// values. Each Writer test gets its own document with one page already open, so no cursor or font
// state passes between tests. The line-breaking test compares three routes through the writer,
// splitting, counting and drawing, which must give the same number of lines. The output tests
// write files and read them back through the probe helpers. The TextRules and JsonRecords tests
// need no document and compare results with literal values.
class Writer : public ::testing::Test {
  protected:
    // Declared before pdf, so it is built first and destroyed last: the resources the fonts came
    // from outlive the document.
    probe::TestResources res;
    std::unique_ptr<PdfDocument> pdf;
    void SetUp() override {
        pdf = std::make_unique<PdfDocument>(res.resources().fonts);
        pdf->add_page();
    }
};

TEST_F(Writer, LineBreakingAndItsDryRunAgreeWithTheDrawing) {
    struct Case {
        double w;
        bool bold;
        double size;
        std::string text;
        int lines;  // expected; -2: more than one; -1: only the agreement is checked
    };
    // One word with no space to break at and wider than its cell, so the writer has to split
    // inside the word.
    const std::string long_word(120, 'W');
    // An empty text still counts as one line, and the empty line between two newlines counts too,
    // which is why "first\nsecond\n\nfourth" gives 4.
    const Case cases[] = {
        {70, false, 10, " Crown", 1},
        {70, false, 10, "", 1},
        {70, false, 10, "first\nsecond\n\nfourth", 4},
        {20, false, 10, long_word, -2},
        {70, false, 10, " Metal-ceramic crown on implant with individual abutment and gingival mask", -2},
        {50, false, 10, "11, 12, 13, 14, 15, 16, 17, 18, 21, 22, 23, 24, 25, 26, 27, 28", -2},
        {100, false, 8, "  Shade: Cervical: A2 | Body: A3 | Incisal: I1 | Transparency: Yes", -1},
        {85, false, 10, "Адреса: вул. Хрещатик, 22, офіс 5, Київ, 01001, Україна", -1},
        {190, true, 11,
         "Довгий текст нотаток для лабораторії, який займає кілька рядків і має бути "
         "перенесений по словах так само, як його рахує пробний прохід; ще трохи слів "
         "для певності, що рядків більше ніж два.",
         -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Must come before any measuring: the calls below take no font argument and work with the
        // current one.
        pdf->set_font(c.bold, c.size);
        const std::vector<std::string> lines = pdf->split_lines(c.w, c.text);
        EXPECT_EQ(pdf->count_lines(c.w, c.text), static_cast<int>(lines.size()));
        // A case marked -1 enters neither branch, so its line count is checked only against the
        // dry run.
        if (c.lines >= 0) {
            EXPECT_EQ(static_cast<int>(lines.size()), c.lines);
        } else if (c.lines == -2) {
            EXPECT_GT(lines.size(), 1u);
        }
        // Every line fits the cell less its inner spacing, and no word is lost.
        std::string joined;
        for (const std::string& l : lines) {
            // The tiny allowance absorbs floating-point rounding in the summed widths.
            EXPECT_LE(pdf->string_width(l), c.w - 2 * PdfDocument::cell_margin + 1e-9) << l;
            joined += l;
        }
        // Breaking may drop the space or newline at a break, so both sides are compared without
        // them: "first\nsecond" and its two lines both become "firstsecond". Removing these bytes
        // cannot damage Cyrillic text, as UTF-8 never uses ASCII bytes inside a longer character.
        std::string compact_in = c.text, compact_out = joined;
        std::erase_if(compact_in, [](char ch) { return ch == ' ' || ch == '\n'; });
        std::erase_if(compact_out, [](char ch) { return ch == ' ' || ch == '\n'; });
        EXPECT_EQ(compact_out, compact_in);
        // The drawing takes exactly the counted height and returns to its x.
        pdf->set_xy(30, 20);
        pdf->multi_cell(c.w, 5, c.text);
        // Four lines of height 5 starting at 20 end at 40. Starting near the top matters, since a
        // page break would set y back and spoil the sum.
        EXPECT_DOUBLE_EQ(pdf->get_y(), 20 + 5.0 * lines.size());
        EXPECT_DOUBLE_EQ(pdf->get_x(), 30);
    }
}

TEST_F(Writer, CellsMoveTheCursorAndBreakPagesNearTheBottom) {
    pdf->set_xy(40, 50);
    // Without an After argument the cursor moves right by the cell's width, 40 + 30, and y stays.
    pdf->cell(30, 6, "a");
    EXPECT_DOUBLE_EQ(pdf->get_x(), 70);
    EXPECT_DOUBLE_EQ(pdf->get_y(), 50);
    // NextLine goes to the left margin at 10, not back to the 40 where this row began.
    pdf->cell(30, 6, "b", "1", After::NextLine);
    EXPECT_DOUBLE_EQ(pdf->get_x(), 10);
    EXPECT_DOUBLE_EQ(pdf->get_y(), 56);
    pdf->set_xy(40, 60);
    // Below returns to the cell's own x and moves down by its height, 60 + 5.
    pdf->cell(30, 5, "c", "", After::Below);
    EXPECT_DOUBLE_EQ(pdf->get_x(), 40);
    EXPECT_DOUBLE_EQ(pdf->get_y(), 65);

    // A cell ending exactly at 287 stays; one more millimetre goes to a new page, keeping x.
    pdf->set_xy(40, 281);
    // 281 + 6 is exactly 287 and stays; 282 + 6 is 288 and breaks. On the new page y is the top
    // margin, 10, and x is again 40 + 30.
    pdf->cell(30, 6, "fits");
    EXPECT_EQ(pdf->page_count(), 1);
    pdf->set_xy(40, 282);
    pdf->cell(30, 6, "moves");
    EXPECT_EQ(pdf->page_count(), 2);
    EXPECT_DOUBLE_EQ(pdf->get_y(), 10);
    EXPECT_DOUBLE_EQ(pdf->get_x(), 70);
}

TEST_F(Writer, OutputWritesAFileWithExtractableTextOrReportsWhy) {
    pdf->set_font(true, 16);
    pdf->cell(190, 10, "ІНВОЙС № 42 — Зуби", "", After::NextLine, Align::Center);
    pdf->set_font(false, 10);
    pdf->cell(190, 10, "Grand total $ 1 234.50");
    const std::string path = res.path("out.pdf");
    pdf->output(path);
    const std::string text = probe::pdf_text(path);
    // Finding the Cyrillic text shows that the file maps its glyphs back to characters, not just
    // that it draws them.
    EXPECT_NE(text.find("ІНВОЙС № 42 — Зуби"), std::string::npos) << text;
    EXPECT_NE(text.find("Grand total $ 1 234.50"), std::string::npos) << text;
    const std::string fonts = probe::run("pdffonts " + probe::quoted(path));
    EXPECT_NE(fonts.find("DejaVuSansMono-Bold"), std::string::npos) << fonts;
    EXPECT_NE(fonts.find("DejaVuSans"), std::string::npos) << fonts;

    PdfDocument other(res.resources().fonts);
    other.add_page();
    try {
        // The writer is expected to report the missing folders, not to create them. Another
        // exception type would escape the catch and fail the test as well.
        other.output(res.path("missing/folder/out.pdf"));
        FAIL() << "a missing folder must fail";
    } catch (const printwork::OutputError& e) {
        EXPECT_FALSE(e.locked());
    }
}

// A document written over a PDF that is a symbolic link (a shared folder's file) goes where the
// link leads and the link stays; one of two names is written under both. Either keeps the mode and
// the group another user reads it by.
TEST_F(Writer, ADocumentThatIsALinkOrHasTwoNamesIsWrittenWhereItLies) {
    const std::filesystem::path shared = res.path("shared"), target = shared / "doc.pdf";
    std::filesystem::create_directory(shared);
    // Root may give a file to any group number, even one without a name; an ordinary user can only
    // use a group they belong to, so the test then takes its own.
    const gid_t group = ::geteuid() == 0 ? 1001 : ::getegid();
    struct Case {
        const char* what;
        std::string named;
        bool link;
    };
    const Case cases[] = {{"a symbolic link", res.path("linked.pdf"), true},
                          {"a second name", res.path("second.pdf"), false}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Gives each round a new file with a new inode. In the first round there is nothing to
        // remove, which is not an error.
        std::filesystem::remove(target);
        {
            // The inner scope destroys the old document before the new one is written over its
            // file.
            PdfDocument old(res.resources().fonts);
            old.add_page();
            old.cell(100, 10, "Old document");
            old.output(target.string());
        }
        ::chmod(target.c_str(), 0660);
        // Stops the test when the group cannot be set, because the group check at the end would
        // then prove nothing.
        ASSERT_EQ(::chown(target.c_str(), ::geteuid(), group), 0);
        if (c.link)
            std::filesystem::create_symlink(target, c.named);
        else
            std::filesystem::create_hard_link(target, c.named);
        struct stat before {};
        ASSERT_EQ(::stat(target.c_str(), &before), 0);
        // The round number makes the text differ per case, so a match can only come from this
        // round's document.
        const std::string text = "New document " + std::to_string(++round);
        PdfDocument fresh(res.resources().fonts);
        fresh.add_page();
        fresh.cell(100, 10, text);
        fresh.output(c.named);
        // Read through both names: if the writer put a new file in place of the second name, the
        // target would still hold "Old document".
        EXPECT_NE(probe::pdf_text(target.string()).find(text), std::string::npos);
        EXPECT_NE(probe::pdf_text(c.named).find(text), std::string::npos);
        EXPECT_EQ(std::filesystem::is_symlink(c.named), c.link);
        struct stat after {};
        ASSERT_EQ(::stat(target.c_str(), &after), 0);
        // The mask drops the file-type bits that st_mode also carries.
        EXPECT_EQ(after.st_mode & 07777, mode_t{0660});
        EXPECT_EQ(after.st_gid, group);
        // Two hard links are one inode, so writing under both names means keeping it. For a
        // symbolic link the inode is left unchecked.
        if (!c.link) {
            EXPECT_EQ(after.st_ino, before.st_ino);
        }
        // Removes only the extra name; a symbolic link is not followed, so the target stays for
        // the next round.
        std::filesystem::remove(c.named);
    }
}

TEST(TextRules, DatesAmountsShadesAndPayment) {
    // A fixed clock, 1 December 2026, makes the default dates predictable: tm_year counts from
    // 1900 and tm_mon from 0.
    std::tm now{};
    now.tm_year = 2026 - 1900;
    now.tm_mon = 11;
    now.tm_mday = 1;
    struct DateCase {
        std::optional<std::string> in;
        std::string system, lang, out;
    };
    // Text that is no valid date comes back unchanged. "2025-3-7 14:30" is such a case: its first
    // ten characters are "2025-3-7 1", and the whole text does not fit the month/day/year layout
    // either. US dates use English months even when the language is "uk".
    const DateCase dates[] = {
        {"2025-03-07 14:30", "US", "uk", "Mar 07, 2025"}, {"2025-03-07 14:30", "ISO", "uk", "07 бер 2025"},
        {"2025-03-07 14:30", "ISO", "en", "07 Mar 2025"}, {"3/7/2025", "US", "en", "Mar 07, 2025"},
        {"  2025-12-31  ", "ISO", "en", "31 Dec 2025"},   {"07.03.2025", "US", "en", "07.03.2025"},
        {"2025-3-7 14:30", "US", "en", "2025-3-7 14:30"}, {"2025-02-30", "US", "en", "2025-02-30"},
        {std::nullopt, "US", "en", "Dec 01, 2026"},       {"", "ISO", "uk", "01 гру 2026"},
    };
    for (const auto& c : dates)
        EXPECT_EQ(printwork::document_date_text(c.in, c.system, c.lang, now), c.out)
            << c.in.value_or("<absent>");

    EXPECT_EQ(printwork::amount_text(1234567.891), "1 234 567.89");
    EXPECT_EQ(printwork::amount_text(0), "0.00");
    EXPECT_EQ(printwork::amount_text(-3), "-3.00");
    EXPECT_EQ(printwork::money_text(1234.5, "$"), "$ 1 234.50");
    EXPECT_EQ(printwork::money_text(12, "₴"), "₴ 12.00");

    struct ShadeCase {
        std::string in, lang;
        bool translate;
        std::string out;
    };
    // Empty, null, zero and false fields are left out, so a record with nothing else gives an
    // empty text. "{A3" only looks like JSON and is printed as it stands.
    const ShadeCase shades[] = {
        {R"({"cervical": "A2", "body": "", "incisal": "", "transparency": "Так"})", "en", true,
         "Cervical: A2 | Transparency: Yes"},
        {R"({"cervical": "A2", "transparency": "Ні"})", "en", true, "Cervical: A2 | Transparency: No"},
        {R"({"cervical": "A2", "transparency": "Так"})", "en", false, "Cervical: A2 | Transparency: Так"},
        {R"({"body": "A3", "incisal": "I1"})", "uk", true, "Основа: A3 | Ріжучий край: I1"},
        {R"({"cervical": "", "body": null, "incisal": 0, "transparency": false})", "en", true, ""},
        {"🎨 A3", "en", true, "A3"},
        {"{A3", "en", true, "{A3"},
        {"", "en", true, ""},
    };
    for (const auto& c : shades) EXPECT_EQ(printwork::shade_text(c.in, c.lang, c.translate), c.out) << c.in;

    EXPECT_EQ(printwork::payment_text("Bank SWIFT: X IBAN: Y"), "Bank\nSWIFT: X\nIBAN: Y");
    // ЄДРПОУ follows a slash here, not a space, so it stays on the line of ІПН.
    EXPECT_EQ(printwork::payment_text("ФОП Іваненко ІПН/ЄДРПОУ 123 IBAN UA00"),
              "ФОП Іваненко\nІПН/ЄДРПОУ 123\nIBAN UA00");
}

TEST(JsonRecords, ItemsAndTechnicianEntries) {
    using printwork::json;
    const auto item = printwork::item_from_json(json::parse(
        R"({"name": "Crown", "teeth": "11, 21", "qty": 2, "price": "150", "total": 300.0, "shade": null})"));
    EXPECT_EQ(item.qty, "2");
    EXPECT_EQ(item.price.read(), 150.0);
    EXPECT_EQ(item.total.read(), 300.0);
    EXPECT_EQ(item.shade, "");
    // This record lacks the teeth and both amounts; the missing teeth alone are enough to throw.
    EXPECT_THROW(printwork::item_from_json(json::parse(R"({"name": "Crown", "qty": 1})")),
                 std::invalid_argument);

    const auto entries = printwork::tech_entries_from_json(json::parse(
        R"([{"tech": "Ann", "proc": "Frame", "qty": "2", "service": "Crown", "item_idx": 0}, 5, "x",
            {"qty": 1}])"));
    // The 5 and the "x" are not dropped but kept as entries with record false, so later entries
    // keep their positions.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].item_idx, "0");
    EXPECT_FALSE(entries[1].record);
    EXPECT_FALSE(entries[2].record);
    EXPECT_TRUE(entries[3].record);
    EXPECT_EQ(entries[3].tech, std::nullopt);
    EXPECT_THROW(printwork::tech_entries_from_json(json::parse(R"([{"tech": "Ann"}])")),
                 std::invalid_argument);
    // A numeric service is refused, although a numeric item_idx is turned into text.
    EXPECT_THROW(printwork::tech_entries_from_json(json::parse(R"([{"qty": 1, "service": 7}])")),
                 std::invalid_argument);
}

}  // namespace
