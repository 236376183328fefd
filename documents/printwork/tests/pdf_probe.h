// Test helpers: a QGuiApplication for the fonts, test resources (fonts, generated tooth and QR
// pictures, a fixed clock), and reading written PDFs back with poppler's pdftotext / pdftoppm.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>
#include <array>
#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "printwork/printwork.h"

namespace probe {

// Every needle stands in the text / none of them does; a failure shows the whole text.
inline void expect_all(const std::string& text, const std::vector<std::string>& needles) {
    for (const auto& n : needles)
        EXPECT_NE(text.find(n), std::string::npos) << "missing: " << n << "\n" << text;
}
inline void expect_none(const std::string& text, const std::vector<std::string>& needles) {
    for (const auto& n : needles)
        EXPECT_EQ(text.find(n), std::string::npos) << "unexpected: " << n << "\n" << text;
}

inline void ensure_app() {
    static int argc = 1;
    static char name[] = "test_printwork";
    static char* argv[] = {name, nullptr};
    if (!QGuiApplication::instance()) new QGuiApplication(argc, argv);
}

inline std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    pclose(pipe);
    return out;
}

inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The text of a PDF, pages separated by form feeds; "-layout" keeps each printed row on one line.
inline std::string pdf_text(const std::string& path, bool layout = true) {
    return run(std::string("pdftotext ") + (layout ? "-layout " : "") + quoted(path) + " - 2>/dev/null");
}

inline std::vector<std::string> pdf_pages(const std::string& path) {
    std::vector<std::string> pages;
    std::string text = pdf_text(path);
    size_t start = 0;
    for (size_t pos; (pos = text.find('\f', start)) != std::string::npos; start = pos + 1)
        pages.push_back(text.substr(start, pos - start));
    return pages;
}

// One word of a page with its box in millimetres from the page's top-left corner.
struct Word {
    int page = 0;
    std::string text;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

inline std::vector<Word> pdf_words(const std::string& path) {
    const std::string html = run("pdftotext -bbox " + quoted(path) + " - 2>/dev/null");
    std::vector<Word> words;
    int page = 0;
    const std::regex word_re(
        R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
    std::istringstream lines(html);
    std::string line;
    constexpr double mm = 25.4 / 72.0;
    while (std::getline(lines, line)) {
        if (line.find("<page ") != std::string::npos) ++page;
        std::smatch m;
        if (std::regex_search(line, m, word_re)) {
            std::string text = m[5];
            for (auto [from, to] : {std::pair<std::string, std::string>{"&amp;", "&"},
                                    {"&lt;", "<"},
                                    {"&gt;", ">"},
                                    {"&quot;", "\""},
                                    {"&apos;", "'"}}) {
                for (size_t p; (p = text.find(from)) != std::string::npos;) text.replace(p, from.size(), to);
            }
            words.push_back({page, text, std::stod(m[1]) * mm, std::stod(m[2]) * mm, std::stod(m[3]) * mm,
                             std::stod(m[4]) * mm});
        }
    }
    return words;
}

// Page `page` (from 1) rendered at `dpi`.
inline QImage render_page(const std::string& pdf, const std::string& dir, int page, int dpi) {
    const std::string prefix = dir + "/render";
    run("pdftoppm -r " + std::to_string(dpi) + " -f " + std::to_string(page) + " -l " + std::to_string(page) +
        " -png -singlefile " + quoted(pdf) + " " + quoted(prefix));
    return QImage(QString::fromStdString(prefix + ".png"));
}

inline int count(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (size_t p = haystack.find(needle); p != std::string::npos;
         p = haystack.find(needle, p + needle.size()))
        ++n;
    return n;
}

// Resources for tests: the shipped fonts, tooth pictures made on the fly as solid dark-green
// images named by tooth key, a QR picture when asked for, and a fixed clock.
struct TestResources {
    QTemporaryDir dir;
    bool with_qr = false;

    std::string path(const std::string& name) const {
        return dir.filePath(QString::fromStdString(name)).toStdString();
    }

    void make_tooth_pictures(const std::vector<std::string>& keys) {
        QDir().mkpath(dir.filePath("teeth"));
        for (const auto& k : keys) {
            QImage img(20, 40, QImage::Format_RGB32);
            img.fill(QColor(0, 90, 0));
            img.save(dir.filePath(QString::fromStdString("teeth/" + k + ".png")));
        }
    }

    printwork::Resources resources() {
        ensure_app();
        printwork::Resources r;
        r.fonts = {std::string(QUORVEL_SOURCE_DIR) + "/assets/DejaVuSans.ttf",
                   std::string(QUORVEL_SOURCE_DIR) + "/assets/DejaVuSansMono-Bold.ttf"};
        const std::string teeth = path("teeth");
        r.tooth_image = [teeth](const std::string& tooth, const std::string&) -> std::optional<std::string> {
            const std::string p = teeth + "/" + tooth + ".png";
            if (QFile::exists(QString::fromStdString(p))) return p;
            return std::nullopt;
        };
        if (with_qr) {
            QImage qr(60, 90, QImage::Format_RGB32);
            qr.fill(Qt::black);
            qr.save(dir.filePath("mycode.png"));
        }
        const std::string qr_file = path("mycode.png");
        const bool qr = with_qr;
        r.qr_path = [qr, qr_file]() -> std::optional<std::string> {
            if (qr) return qr_file;
            return std::nullopt;
        };
        r.now = [] {
            std::tm tm{};
            tm.tm_year = 2026 - 1900;
            tm.tm_mon = 11;
            tm.tm_mday = 13;
            tm.tm_hour = 15;
            tm.tm_min = 4;
            tm.tm_sec = 5;
            return tm;
        };
        return r;
    }
};

}  // namespace probe
