// A writer made with its defaults takes its fonts, tooth pictures and QR picture from config.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "pdf_probe.h"
#include "printwork/printwork.h"
#include "testkit/locale.h"

namespace {

TEST(DefaultResources, FontsToothPicturesAndQrComeFromTheConfiguredFolders) {
    probe::TestResources res;
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(res.path("base"))));
    ::setenv("QUORVEL_BUNDLE_DIR", QUORVEL_SOURCE_DIR "/assets", 1);
    ::setenv("QUORVEL_BASE_DIR", res.path("base").c_str(), 1);
    config::reload();
    ASSERT_TRUE(std::filesystem::exists(config::TEETH_DIR() / "11.png"));
    QImage qr(60, 90, QImage::Format_RGB32);
    qr.fill(Qt::black);
    ASSERT_TRUE(qr.save(QString::fromStdString((config::DB_ROOT() / "mycode.png").string())));

    probe::ensure_app();
    struct Case {
        std::string system;
        printwork::TeethMap teeth;
        std::string marked_slot;  // where the first marked tooth is drawn
    };
    const Case cases[] = {
        {"US", {{"8", "C"}, {"A", "Ci"}}, "A"},
        {"ISO", {{"11", "C"}, {"55", "Ci"}}, "55"},
    };
    for (const auto& c : cases) {
        printwork::PDFInvoice pdf;
        printwork::InvoiceArgs a;
        a.output_path = res.path("default_" + c.system + ".pdf");
        a.my_info = {.name = "Lab", .language = "en", .tooth_system = c.system};
        a.clinic_info = {"Clinic", ""};
        a.patient = "P";
        a.total_sum = 1.0;
        a.tech_teeth_data = c.teeth;
        pdf.generate(a);
        // Every one of the 32 cells found its picture; the primary slot shows the primary tooth.
        ASSERT_EQ(pdf.formula_cells().size(), 32u);
        for (const auto& cell : pdf.formula_cells()) EXPECT_TRUE(cell.picture) << cell.tooth;
        EXPECT_TRUE(
            std::any_of(pdf.formula_cells().begin(), pdf.formula_cells().end(),
                        [&](const printwork::ToothCell& t) { return t.tooth == c.marked_slot && t.marked; }));
        // 32 tooth pictures and the 60 x 90 QR picture are embedded.
        const std::string images = probe::run("pdfimages -list " + probe::quoted(a.output_path));
        int pictures = 0;
        std::istringstream rows(images);
        for (std::string line; std::getline(rows, line);) {
            std::istringstream cols(line);
            std::string page, num, type;
            if (cols >> page >> num >> type && type == "image") ++pictures;
        }
        EXPECT_EQ(pictures, 33) << images;
        EXPECT_NE(images.find("    60    90 "), std::string::npos) << images;
        const std::string fonts = probe::run("pdffonts " + probe::quoted(a.output_path));
        EXPECT_NE(fonts.find("DejaVuSansMono-Bold"), std::string::npos) << fonts;
    }
    ::unsetenv("QUORVEL_BUNDLE_DIR");
    ::unsetenv("QUORVEL_BASE_DIR");
}

// A home whose name is in a non-UTF-8 locale's own bytes (uk_UA.KOI8-U), and its data folder's Temp
// removed while the program runs: the invoice still finds its tooth pictures and QR picture there
// and is written into Temp, made again.
TEST(DefaultResources, ADataFolderNamedInKoi8BytesAndATempFolderRemovedMeanwhile) {
    testkit::ScopedLocale koi8("uk_UA.KOI8-U");
    ASSERT_TRUE(koi8.made()) << koi8.why_not();
    probe::TestResources res;
    // "Оксана" in KOI8-U: not UTF-8, so no UTF-8 reading of the name finds the folder.
    const std::filesystem::path home = std::filesystem::path(res.path("")) / "\xef\xcb\xd3\xc1\xce\xc1";
    const std::filesystem::path base = home / ".local" / "share" / "Quorvel";
    std::filesystem::create_directories(base);
    ::setenv("QUORVEL_BUNDLE_DIR", QUORVEL_SOURCE_DIR "/assets", 1);
    ::setenv("QUORVEL_BASE_DIR", base.c_str(), 1);
    config::reload();
    ASSERT_EQ(config::TEETH_DIR(), base / "teeth");
    ASSERT_TRUE(std::filesystem::exists(config::TEETH_DIR() / "11.png"));
    {
        QImage qr(60, 90, QImage::Format_RGB32);
        qr.fill(Qt::black);
        const std::string qr_at = res.path("mycode.png");
        ASSERT_TRUE(qr.save(QString::fromStdString(qr_at)));
        std::filesystem::copy_file(qr_at, config::DB_ROOT() / "mycode.png");
    }
    probe::ensure_app();
    std::filesystem::remove_all(config::TEMP_DIR());

    printwork::PDFInvoice pdf;
    printwork::InvoiceArgs a;
    a.output_path = config::get_temp_pdf_path("7");
    a.my_info.name = "Lab";
    a.my_info.language = "uk";
    a.my_info.tooth_system = "ISO";
    a.clinic_info = {"Clinic", ""};
    a.patient = "P";
    a.total_sum = 1.0;
    a.tech_teeth_data = printwork::TeethMap{{std::string("11"), std::string("C")}};
    ASSERT_NO_THROW(pdf.generate(a));
    ASSERT_EQ(std::filesystem::path(a.output_path).parent_path(), base / "Temp");
    for (const auto& cell : pdf.formula_cells()) EXPECT_TRUE(cell.picture) << cell.tooth;
    // pdfimages reads the file from a copy at a plain name: the test's own tool is not under test.
    const std::string copy = res.path("copy.pdf");
    std::filesystem::copy_file(a.output_path, copy);
    const std::string images = probe::run("pdfimages -list " + probe::quoted(copy));
    EXPECT_NE(images.find("    60    90 "), std::string::npos) << images;
    ::unsetenv("QUORVEL_BUNDLE_DIR");
    ::unsetenv("QUORVEL_BASE_DIR");
}

}  // namespace
