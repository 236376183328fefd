// A writer made with its defaults takes its fonts, tooth pictures and QR picture from config.
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config.h"
#include "pdf_probe.h"
#include "printwork/printwork.h"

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

}  // namespace
