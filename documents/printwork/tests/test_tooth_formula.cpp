// The tooth formula: rows and cell geometry as the writer reports them, and the drawing itself
// checked by pixel probes on the page rendered with pdftoppm.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <numeric>

#include "pdf_probe.h"
#include "printwork/printwork.h"

namespace {

using printwork::PDFInvoice;
using printwork::TeethMap;
using printwork::ToothCell;

// Picks one jaw's cells by height: jaw 0 lies at start_y and jaw 1 lies 19 lower, which is a cell
// height of 16 plus a gap of 3. The order of the cells is kept, so front() and back() of the
// result are the row's outer ends.
std::vector<ToothCell> row(const std::vector<ToothCell>& cells, int jaw, double start_y) {
    std::vector<ToothCell> out;
    for (const auto& c : cells)
        if (std::abs(c.y - (start_y + 19.0 * jaw)) < 1e-9) out.push_back(c);
    return out;
}

std::vector<std::string> names(const std::vector<ToothCell>& cells) {
    std::vector<std::string> out;
    for (const auto& c : cells) out.push_back(c.tooth);
    return out;
}

// The marked teeth choose the chart: permanent teeth give 16 cells in a row, primary teeth alone
// give 10, and a mix gives 16 with the primary tooth in its successor's place. A number that names
// no tooth, such as 99, gives the row of 10.
TEST(ToothFormula, RowsAndCellWidthsFollowTheMarkedTeeth) {
    struct Case {
        TeethMap teeth;
        std::string system;
        size_t cells_per_row;
        // Left edge of the upper row; 0 leaves it unchecked.
        double first_x;
        std::vector<std::string> upper_row;  // empty: not checked
        std::vector<double> upper_widths;    // empty: not checked
    };
    const std::vector<std::string> iso_upper = {"18", "17", "16", "15", "14", "13", "12", "11",
                                                "21", "22", "23", "24", "25", "26", "27", "28"};
    // These add up to 140, and nine gaps of 0.5 make 144.5, so on a page 210 wide the row starts
    // at (210 - 144.5) / 2 = 32.75. The permanent row is 152 + 7.5 = 159.5 wide and starts at
    // 25.25.
    const std::vector<double> primary_widths = {16, 16, 14, 12, 12, 12, 12, 14, 16, 16};
    const Case cases[] = {
        {{{"11", "C"}}, "ISO", 16, 25.25, iso_upper, {}},
        {{{"8", "C"}, {"30", "Cm"}}, "US", 16, 25.25, {}, {11.5, 11.5, 11.5, 9.5, 9.5, 7.5, 7.5, 7.5}},
        {{{"A", "C"}, {"B", "C"}},
         "US",
         10,
         32.75,
         {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"},
         primary_widths},
        {{{"55", "C"}, {"54", "C"}},
         "ISO",
         10,
         32.75,
         {"55", "54", "53", "52", "51", "61", "62", "63", "64", "65"},
         primary_widths},
        {{{"55", "C"}, {"11", "C"}},
         "ISO",
         16,
         22.5,
         {"18", "17", "16", "55", "14", "13", "12", "11", "21", "22", "23", "24", "25", "26", "27", "28"},
         {}},
        {{{"55", "C"}, {"15", "C"}},
         "ISO",
         16,
         22.5,
         {"18", "17", "16", "55", "14", "13", "12", "11", "21", "22", "23", "24", "25", "26", "27", "28"},
         {}},
        {{{"99", "C"}}, "ISO", 10, 32.75, {}, {}},
        // A digit key of any length is read by its value.
        {{{"123456789012345678901", "C"}}, "ISO", 10, 32.75, {}, {}},
        {{{"00000000000011", "C"}}, "ISO", 16, 25.25, iso_upper, {}},
        {{{"D", "C"}, {"3", "C"}}, "US", 16, 0, {"1", "2", "3", "4", "5", "6", "D", "8"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.system + " " + c.teeth.begin()->first);
        probe::TestResources res;
        PDFInvoice pdf(res.resources());
        pdf.add_page();
        pdf.draw_graphical_formula(60, c.teeth, c.system);
        for (int jaw = 0; jaw < 2; ++jaw) {
            const auto cells = row(pdf.formula_cells(), jaw, 60);
            // This has to be an ASSERT, because front() and back() below must not be called on an
            // empty row.
            ASSERT_EQ(cells.size(), c.cells_per_row);
            // Each row is centred on the page with 0.5 between cells.
            const double end = cells.back().x + cells.back().w;
            // The left margin must equal the right one, and the right one is the page width of 210
            // less the row's end.
            EXPECT_NEAR(cells.front().x, 210 - end, 1e-9);
            for (size_t i = 1; i < cells.size(); ++i)
                EXPECT_NEAR(cells[i].x, cells[i - 1].x + cells[i - 1].w + 0.5, 1e-9);
            for (const auto& cell : cells) {
                // Marks go by the exact name: the key "00000000000011" selects the permanent chart
                // by its value, yet cell "11" is expected to stay unmarked because the map has no
                // key "11".
                EXPECT_EQ(cell.marked, c.teeth.count(cell.tooth) == 1) << cell.tooth;
                EXPECT_DOUBLE_EQ(cell.h, 16);
            }
        }
        const auto upper = row(pdf.formula_cells(), 0, 60);
        if (c.first_x > 0) {
            EXPECT_NEAR(upper.front().x, c.first_x, 1e-9);
        }
        if (!c.upper_row.empty()) {
            auto got = names(upper);
            // A case may list just the start of the row, as the last one does with eight names up
            // to "8", so the drawn names are cut to the same length before comparing.
            got.resize(std::min(got.size(), c.upper_row.size()));
            EXPECT_EQ(got, c.upper_row);
        }
        for (size_t i = 0; i < c.upper_widths.size(); ++i)
            EXPECT_DOUBLE_EQ(upper[i].w, c.upper_widths[i]) << i;
        // A marked permanent tooth replaced by its marked primary predecessor is not drawn.
        if (c.teeth.count("15")) {
            const auto shown = names(upper);
            EXPECT_EQ(std::count(shown.begin(), shown.end(), "15"), 0);
        }
    }
}

// Drawn at 262, the lower row starts at 281 and ends at 281 + 16 = 297, the very bottom of an A4
// page, where automatic page breaks would otherwise start a new one. They must be on again once
// the chart is done.
TEST(ToothFormula, AddsNoPageEvenLowOnThePage) {
    probe::TestResources res;
    PDFInvoice pdf(res.resources());
    pdf.add_page();
    pdf.draw_graphical_formula(262, {{"11", "C"}}, "ISO");
    EXPECT_EQ(pdf.page_count(), 1);
    EXPECT_TRUE(pdf.auto_page_break());
    EXPECT_DOUBLE_EQ(pdf.formula_cells().back().y, 262 + 19);
}

TEST(ToothFormula, APictureNoReaderCanReadEndsTheDocumentUnwritten) {
    probe::TestResources res;
    // Only 11 is marked in the invoice below, but pictures of unmarked teeth are drawn as well, so
    // the broken file of 21 is still reached.
    res.make_tooth_pictures({"11", "21"});
    QFile broken(QString::fromStdString(res.path("teeth/21.png")));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
    broken.write("not a picture");
    broken.close();
    printwork::InvoiceArgs a;
    a.output_path = res.path("broken.pdf");
    a.my_info = {.name = "Lab", .language = "en", .tooth_system = "ISO"};
    a.clinic_info = {"Clinic", ""};
    a.patient = "P";
    a.total_sum = 1.0;
    a.tech_teeth_data = TeethMap{{"11", "C"}};
    // The error has to leave generate before anything stands at the output path, so a caller never
    // finds a half-made invoice there.
    EXPECT_THROW(PDFInvoice(res.resources()).generate(a), std::runtime_error);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(a.output_path)));

    // Without the broken file the same invoice is written, with 11's picture in place.
    QFile::remove(QString::fromStdString(res.path("teeth/21.png")));
    PDFInvoice pdf(res.resources());
    pdf.generate(a);
    EXPECT_TRUE(QFile::exists(QString::fromStdString(a.output_path)));
    for (const auto& cell : pdf.formula_cells()) EXPECT_EQ(cell.picture, cell.tooth == "11") << cell.tooth;
}

// Each picture file is decoded once per process while it stays as it was; a replaced picture is
// read again, in the next document and in the sizes the chart is laid out by.
TEST(ToothFormula, EachPictureIsDecodedOncePerProcessUntilItsFileChanges) {
    probe::TestResources res;
    const std::vector<std::string> teeth = {"11", "12", "21", "22", "31"};
    res.make_tooth_pictures(teeth);
    // Each call uses a new writer, so whatever is saved between charts must be kept outside the
    // document object. The result counts the cells that carry a picture, marked or not.
    auto chart = [&](const std::string& name) {
        PDFInvoice pdf(res.resources());
        pdf.add_page();
        pdf.draw_graphical_formula(40, {{"11", "C"}, {"22", "Br"}}, "ISO");
        pdf.output(res.path(name));
        int pictures = 0;
        for (const auto& cell : pdf.formula_cells()) pictures += cell.picture ? 1 : 0;
        return pictures;
    };
    // The counter covers the whole process, and other tests may have raised it already, so
    // differences from this value are compared.
    const long long before = printwork::PdfDocument::pictures_decoded();
    EXPECT_EQ(chart("first.pdf"), 5);
    EXPECT_EQ(printwork::PdfDocument::pictures_decoded() - before, 5);
    EXPECT_EQ(chart("second.pdf"), 5);
    EXPECT_EQ(chart("third.pdf"), 5);
    EXPECT_EQ(printwork::PdfDocument::pictures_decoded() - before, 5);

    // 12's picture replaced by one of another shape (its time set ahead, as a copy made within
    // the same second may keep it): read again once, and its new size is what the chart uses.
    const std::string twelve = res.path("teeth/12.png");
    QImage wide(30, 10, QImage::Format_RGB32);
    wide.fill(QColor(200, 0, 0));
    ASSERT_TRUE(wide.save(QString::fromStdString(twelve)));
    std::filesystem::last_write_time(twelve,
                                     std::filesystem::last_write_time(twelve) + std::chrono::seconds(5));
    EXPECT_EQ(chart("fourth.pdf"), 5);
    // Five first readings plus one for the replaced file make 6; the four unchanged pictures are
    // not read again.
    EXPECT_EQ(printwork::PdfDocument::pictures_decoded() - before, 6);
    EXPECT_EQ(printwork::PdfDocument::image_pixel_size(twelve), (std::pair<int, int>{30, 10}));
    // Asking for the size uses the picture already decoded for the chart, so the counter stays at
    // 6.
    EXPECT_EQ(printwork::PdfDocument::pictures_decoded() - before, 6);

    // A picture replaced by a file no reader can read fails as it always did.
    QFile broken(QString::fromStdString(twelve));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
    broken.write("not a picture");
    broken.close();
    std::filesystem::last_write_time(twelve,
                                     std::filesystem::last_write_time(twelve) + std::chrono::seconds(10));
    EXPECT_THROW(printwork::PdfDocument::image_pixel_size(twelve), std::runtime_error);
}

TEST(ToothFormula, RenderedChartShowsBordersBadgesCrossesAndGaps) {
    probe::TestResources res;
    res.make_tooth_pictures({"11", "12", "13", "16", "21", "26", "31"});
    PDFInvoice pdf(res.resources());
    pdf.add_page();
    const double start_y = 40;
    // The five marks cover different outcomes: "C" and "Br" have colours of their own, "X" is
    // crossed out, "E" leaves a gap, and "Zz" is a code the chart does not know.
    pdf.draw_graphical_formula(start_y, {{"11", "C"}, {"21", "X"}, {"26", "E"}, {"16", "Zz"}, {"36", "Br"}},
                               "ISO");
    pdf.output(res.path("chart.pdf"));
    const int dpi = 200;
    const QImage page = probe::render_page(res.path("chart.pdf"), res.path(""), 1, dpi);
    ASSERT_FALSE(page.isNull());
    // Turns page millimetres into pixels: at 200 dpi one millimetre is about 7.9 pixels, so x = 20
    // falls in column 157.
    auto px = [&](double x_mm, double y_mm) {
        const QColor c = page.pixelColor(int(x_mm * dpi / 25.4), int(y_mm * dpi / 25.4));
        return std::array<int, 3>{c.red(), c.green(), c.blue()};
    };
    // Each colour channel may differ by up to 12, which leaves room for smoothing at edges in the
    // rendered page.
    auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
        for (int i = 0; i < 3; ++i)
            if (std::abs(got[i] - want[i]) > 12) return false;
        return true;
    };
    std::map<std::string, ToothCell> cells;
    for (const auto& c : pdf.formula_cells()) cells[c.tooth] = c;
    ASSERT_EQ(cells.count("26"), 0u);  // "E" leaves the place empty
    // 32 places less the empty one of 26. The check comes before the lookups below, because
    // indexing the map with a missing name would quietly add a blank cell at 0, 0.
    ASSERT_EQ(cells.size(), 31u);

    const ToothCell& t11 = cells["11"];
    const ToothCell& t21 = cells["21"];
    const ToothCell& t16 = cells["16"];
    const ToothCell& t12 = cells["12"];
    const ToothCell& t36 = cells["36"];
    struct Probe {
        std::string what;
        double x, y;
        std::array<int, 3> rgb;
    };
    // Points are in millimetres, taken from the reported cells so that they follow the layout. The
    // gap has no cell of its own, so it is found from its neighbour: 5 past the right edge of 25
    // is 4.5 into the empty place, after the 0.5 between cells.
    const Probe probes[] = {
        {"border of a crown (C)", t11.x, t11.y + 14.5, {66, 165, 245}},
        {"badge frame of C", t11.x + (t11.w - 5) / 2, t11.y + 8, {66, 165, 245}},
        {"picture of an unmarked tooth", t12.x + t12.w / 2, t12.y + 12, {0, 90, 0}},
        {"background below a picture", t12.x + t12.w / 2, t12.y + 15.2, {250, 250, 250}},
        {"cross of X at the centre", t21.x + t21.w / 2, t21.y + 8, {200, 200, 200}},
        {"border of X", t21.x, t21.y + 14.5, {240, 98, 146}},
        {"unknown code takes the colour of C", t16.x + t16.w, t16.y + 14.5, {66, 165, 245}},
        {"lower row border (Br)", t36.x, t36.y + 3, {139, 195, 74}},
        {"gap of E", cells["25"].x + cells["25"].w + 5, start_y + 8, {255, 255, 255}},
        {"page left of the chart", 20, start_y + 8, {255, 255, 255}},
    };
    for (const auto& p : probes) {
        const auto got = px(p.x, p.y);
        EXPECT_TRUE(near(got, p.rgb)) << p.what << ": got " << got[0] << "," << got[1] << "," << got[2];
    }
    // The cross replaces the picture: no picture colour anywhere in the X cell.
    for (double x = t21.x + 1; x < t21.x + t21.w - 1; x += 0.3)
        for (double y = t21.y + 4.5; y < t21.y + 14.5; y += 0.3) ASSERT_FALSE(near(px(x, y), {0, 90, 0}));
    // Numbers and badges are text.
    const std::string text = probe::pdf_text(res.path("chart.pdf"), false);
    // "Zz" must appear as written: an unknown code borrows the colour of "C" but keeps its own
    // text in the badge.
    for (const char* s : {"18", "11", "21", "28", "48", "38", "Zz", "Br"})
        EXPECT_NE(text.find(s), std::string::npos) << s;
}

}  // namespace
