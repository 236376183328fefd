// Reading the price workbook as the import reads it (every sheet, then each as a table): the time
// and the peak memory it takes for a 60,000-row price sheet of shared strings and numbers, and for a
// sheet of a million rows; and updating it as the export does (the price sheet written over, its
// widths and fonts set, the workbook saved). Each run is a child process of its own, so that its
// peak memory is its own; the figures are the median time of the runs and the highest peak above
// the child's start.
//
//   bench_workbook [RUNS]     (3 by default)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testkit/memory.h"
#include "workbook/workbook.h"
#include "workbook/workbook_package.h"

namespace {

namespace fs = std::filesystem;
using workbook::detail::Part;

const char* const MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const char* const REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

std::string xml_text(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else
            out += c;
    }
    return out;
}

// A workbook of the sheet "My Info" and one price sheet, written as a spreadsheet program writes
// one: texts in the shared strings, a style on every cell.
void write_workbook(const fs::path& file, const std::string& sheet_xml,
                    const std::vector<std::string>& shared) {
    std::string sst = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst xmlns=\"") + MAIN_NS +
                      "\" count=\"" + std::to_string(shared.size()) + "\">";
    for (const auto& s : shared) sst += "<si><t>" + xml_text(s) + "</t></si>";
    sst += "</sst>";
    const std::string info =
        std::string("<?xml version=\"1.0\"?><worksheet xmlns=\"") + MAIN_NS +
        "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>My Name</t></is></c>"
        "</row><row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>Lab</t></is></c></row>"
        "</sheetData></worksheet>";
    const std::vector<Part> parts = {
        {"[Content_Types].xml",
         "<?xml version=\"1.0\"?><Types "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" "
         "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>"},
        {"_rels/.rels", std::string("<?xml version=\"1.0\"?><Relationships "
                                    "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                                    "<Relationship Id=\"rId1\" Type=\"") +
                            REL_NS + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
        {"xl/workbook.xml",
         std::string("<?xml version=\"1.0\"?><workbook xmlns=\"") + MAIN_NS + "\" xmlns:r=\"" + REL_NS +
             "\"><sheets><sheet name=\"My Info\" sheetId=\"1\" r:id=\"rId1\"/>"
             "<sheet name=\"Smile Dental\" sheetId=\"2\" r:id=\"rId2\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         std::string("<?xml version=\"1.0\"?><Relationships "
                     "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                     "<Relationship Id=\"rId1\" Type=\"") +
             REL_NS + "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" +
             REL_NS + "/worksheet\" Target=\"worksheets/sheet2.xml\"/><Relationship Id=\"rId3\" Type=\"" +
             REL_NS + "/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>"},
        {"xl/worksheets/sheet1.xml", info},
        {"xl/worksheets/sheet2.xml", sheet_xml},
        {"xl/sharedStrings.xml", sst}};
    std::vector<const Part*> order;
    for (const auto& p : parts) order.push_back(&p);
    std::ofstream(file, std::ios::binary) << workbook::detail::write_zip(order);
}

std::string cell(const std::string& ref, const std::string& body, const char* type = nullptr) {
    std::string out = "<c r=\"" + ref + "\" s=\"1\"";
    if (type) out += std::string(" t=\"") + type + "\"";
    return out + "><v>" + body + "</v></c>";
}

// 60,000 services of a clinic: Work, Unit Price (USD), Address, Doctor, Doctor Email.
void price_sheet(const fs::path& file) {
    std::vector<std::string> shared = {"Work",
                                       "Unit Price (USD)",
                                       "Address",
                                       "Doctor",
                                       "Doctor Email",
                                       "вул. Шевченка 12, Київ",
                                       "Doctor: Ivan Petrenko",
                                       "ivan@smile.example"};
    std::string xml = std::string("<?xml version=\"1.0\"?><worksheet xmlns=\"") + MAIN_NS + "\"><sheetData>";
    xml += "<row r=\"1\">";
    for (int c = 0; c < 5; ++c) xml += cell(std::string(1, char('A' + c)) + "1", std::to_string(c), "s");
    xml += "</row>";
    for (int r = 2; r <= 60'001; ++r) {
        const std::string n = std::to_string(r);
        shared.push_back("Коронка E.max, позиція " + n);
        xml += "<row r=\"" + n + "\" spans=\"1:5\">" + cell("A" + n, std::to_string(shared.size() - 1), "s") +
               cell("B" + n, std::to_string(100 + r % 900) + ".5") + cell("C" + n, "5", "s") +
               cell("D" + n, "6", "s") + cell("E" + n, "7", "s") + "</row>";
    }
    xml += "</sheetData></worksheet>";
    write_workbook(file, xml, shared);
}

// A million rows of one numbered column under its title.
void million_rows(const fs::path& file) {
    std::string xml = std::string("<?xml version=\"1.0\"?><worksheet xmlns=\"") + MAIN_NS + "\"><sheetData>";
    xml += "<row r=\"1\">" + cell("A1", "0", "s") + "</row>";
    for (int r = 2; r <= 1'000'000; ++r) {
        const std::string n = std::to_string(r);
        xml += "<row r=\"" + n + "\">" + cell("A" + n, n) + "</row>";
    }
    xml += "</sheetData></worksheet>";
    write_workbook(file, xml, {"Work"});
}

struct Figures {
    double ms = 0;
    long peak_kib = 0;
    long rows = 0;
};

// The export's update of the price sheet: its rows written over, the widths and fonts set as the
// export sets them, the workbook saved beside the file (to `out`). The rows written.
long export_prices(const fs::path& file, const fs::path& out) {
    auto editor = workbook::Editor::open(file);
    std::vector<workbook::Row> rows = {{std::string("Work"), std::string("Unit Price"),
                                        std::string("Address"), std::string("Doctor"),
                                        std::string("Doctor Email")}};
    for (int r = 2; r <= 60'001; ++r)
        rows.push_back({"Коронка E.max, позиція " + std::to_string(r), 100.5 + r % 900,
                        std::string("вул. Шевченка 12, Київ"), std::string("Doctor: Ivan Petrenko"),
                        std::string("ivan@smile.example")});
    const std::size_t sheet = editor.write_sheet("Smile Dental", rows);
    for (int c = 1; c <= 5; ++c) {
        editor.set_column_width(sheet, workbook::column_letters(c), 20);
        for (std::size_t r = 0; r < rows.size(); ++r)
            editor.set_cell_font(sheet, static_cast<int>(r + 1), c, workbook::Font{"Arial", 13, r == 0});
    }
    editor.save(out);
    return static_cast<long>(rows.size());
}

// One read (or export) in a child process: the time, the peak above its start and the rows of the
// tables (or written).
Figures run_child(const fs::path& file, bool update) {
    int channel[2];
    if (pipe(channel) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        close(channel[0]);
        testkit::reset_peak_memory();
        const long before = testkit::memory_kib("VmRSS");
        const auto t0 = std::chrono::steady_clock::now();
        Figures f;
        if (update) {
            f.rows = export_prices(file, file.parent_path() / "exported.xlsx");
        } else {
            for (const auto& sheet : workbook::read_workbook(file))
                f.rows += static_cast<long>(workbook::as_table(sheet).rows.size());
        }
        f.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        f.peak_kib = testkit::memory_kib("VmHWM") - before;
        if (write(channel[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) _exit(1);
        _exit(0);
    }
    close(channel[1]);
    Figures f;
    const bool got = read(channel[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    close(channel[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the read of %s failed\n", file.c_str());
        std::exit(1);
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const fs::path folder = fs::temp_directory_path() / "quorvel-bench-cache" / "workbook";
    fs::create_directories(folder);
    struct Case {
        const char* what;
        const char* file;
        void (*make)(const fs::path&);
        bool update;
    };
    const Case cases[] = {{"60,000-row price sheet", "prices-60k.xlsx", price_sheet, false},
                          {"1,000,000-row sheet", "rows-1m.xlsx", million_rows, false},
                          {"export of 60,000 rows", "prices-60k.xlsx", price_sheet, true}};
    std::printf("%-24s %10s %12s %10s\n", "workbook", "median ms", "peak MiB", "rows");
    for (const Case& c : cases) {
        const fs::path file = folder / c.file;
        if (!fs::exists(file)) c.make(file);
        std::vector<Figures> figures;
        for (int i = 0; i < runs; ++i) figures.push_back(run_child(file, c.update));
        std::sort(figures.begin(), figures.end(),
                  [](const Figures& a, const Figures& b) { return a.ms < b.ms; });
        long peak = 0;
        for (const auto& f : figures) peak = std::max(peak, f.peak_kib);
        std::printf("%-24s %10.0f %12.1f %10ld\n", c.what, figures[figures.size() / 2].ms, peak / 1024.0,
                    figures.front().rows);
    }
    return 0;
}
