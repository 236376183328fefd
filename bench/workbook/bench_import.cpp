// The workbook import through the real server beside four workstations that each save every half
// second, as a lab's do: how long the import takes, the longest a save waited, and the saves that
// failed. The store is made in a temporary folder; its clinics' tables are the import's own (a lab
// importing its edited price list again).
//
//   bench_import [WORDS]    (2,000 clinics of 30 rows, then one clinic of 60,000 rows; with WORDS,
//                           the cases whose names hold them, after the first import of their size)
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "database/queries.h"
#include "importer/importer.h"
#include "server/server.h"
#include "workbook/workbook.h"
#include "workbook/workbook_package.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using workbook::detail::Part;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string text_cell(const std::string& text) {
    return "<c t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

// The price workbook of `clinics` clinics of `rows` services each, the prices `base` and up, and a
// column of doctors when `doctor`; written part by part, as a spreadsheet program writes one.
void write_book(const fs::path& file, int clinics, int rows, double base, bool doctor) {
    const std::string main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const std::string rel_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    const std::string head = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
    std::string prices = "<row>" + text_cell("Work") + text_cell("Unit Price") + text_cell("Address") +
                         (doctor ? text_cell("Doctor") : "") + "</row>";
    for (int r = 0; r < rows; ++r)
        prices += "<row>" + text_cell("Crown " + std::to_string(r)) + "<c><v>" +
                  std::to_string(static_cast<int>(base) + r % 50) + "</v></c>" +
                  text_cell("вул. Шевченка 12, Київ") + (doctor ? text_cell("Dr Ivan") : "") + "</row>";
    std::vector<std::pair<std::string, std::string>> sheets = {
        {"My Info", "<row>" + text_cell("My Name") + "</row><row>" + text_cell("Bench Lab") + "</row>"}};
    for (int k = 0; k < clinics; ++k) sheets.emplace_back("Clinic " + std::to_string(k), prices);
    std::string types =
        head +
        R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
        R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
        R"(<Default Extension="xml" ContentType="application/xml"/>)"
        R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)";
    std::string book = head + "<workbook xmlns=\"" + main_ns + "\" xmlns:r=\"" + rel_ns + "\"><sheets>";
    std::string rels =
        head + R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    std::vector<Part> parts;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        book += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
        rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + rel_ns +
                "/worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
        types +=
            "<Override PartName=\"/xl/worksheets/sheet" + n +
            ".xml\" "
            "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
        parts.push_back({"xl/worksheets/sheet" + n + ".xml", head + "<worksheet xmlns=\"" + main_ns +
                                                                 "\"><sheetData>" + sheets[i].second +
                                                                 "</sheetData></worksheet>"});
    }
    parts.push_back({"[Content_Types].xml", types + "</Types>"});
    parts.push_back(
        {"_rels/.rels",
         head +
             R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
             "<Relationship Id=\"rId1\" Type=\"" +
             rel_ns + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"});
    parts.push_back({"xl/workbook.xml", book + "</sheets></workbook>"});
    parts.push_back({"xl/_rels/workbook.xml.rels", rels + "</Relationships>"});
    std::vector<const Part*> order;
    for (const auto& p : parts) order.push_back(&p);
    std::ofstream(file, std::ios::binary) << workbook::detail::write_zip(order);
}

// Four workstations saving their laboratory's settings every half second while they live.
class Savers {
  public:
    explicit Savers(const database::Store& main) {
        for (int w = 0; w < 4; ++w)
            threads_.emplace_back([this, main, w] {
                for (int n = 0; !stop_; ++n) {
                    const auto t0 = Clock::now();
                    try {
                        database::save_app_settings(main, "₴", "en", (n + w) % 2 ? "ISO" : "US");
                    } catch (const std::exception&) {
                        std::lock_guard g(m_);
                        ++failed_;
                    }
                    {
                        std::lock_guard g(m_);
                        longest_ = std::max(longest_, seconds_since(t0));
                        ++saves_;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                }
            });
    }
    ~Savers() { stop(); }
    void stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    double longest() const { return longest_; }
    int failed() const { return failed_; }
    int saves() const { return saves_; }

  private:
    std::atomic<bool> stop_{false};
    std::mutex m_;
    double longest_ = 0;
    int failed_ = 0, saves_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    database::set_up_process_memory();  // as the programs do
    const fs::path dir =
        fs::temp_directory_path() / ("quorvel_bench_import_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir / "served");
    fs::create_directories(dir / "client" / "bundle");
    const std::string token = "bench-token-" + std::to_string(std::random_device{}());
    std::ofstream(dir / "served" / "backup_settings.json")
        << R"({"database_mode": "local", "language": "en", "backup_path": ")" << (dir / "served").string()
        << R"(", "custom_db_path": "", "api_token": ")" << token << R"("})";
    server::ServerOptions options;
    options.db_root = dir / "served";
    options.settings_file = dir / "served" / "backup_settings.json";
    options.console = [](const std::string&) {};
    server::App app(options);
    const int port = app.bind("127.0.0.1", 0);
    if (port <= 0) {
        std::fprintf(stderr, "the server could not bind\n");
        return 1;
    }
    std::thread serving([&] { app.serve(); });
    std::ofstream(dir / "client" / "backup_settings.json")
        << R"({"database_mode": "client", "server_ip": "127.0.0.1", "server_port": )" << port
        << R"(, "api_token": ")" << token << R"("})";
    setenv("QUORVEL_BASE_DIR", (dir / "client").c_str(), 1);
    setenv("QUORVEL_BUNDLE_DIR", (dir / "client" / "bundle").c_str(), 1);
    config::reload();
    const database::Store main = database::Stores::from_config().main();
    database::get_my_info(main);  // the profile table, as the program makes it

    struct Case {
        const char* what;
        int clinics, rows;
        double base;
        bool doctor;
        bool written_otherwise =
            false;  // the tables written anew first, in their form but not the import's text
    };
    // The first import of each size makes the tables; the figures after it are of a lab importing
    // its price list again: every price new, nothing changed, and every clinic's table of a new
    // form (a column more).
    const Case cases[] = {{"2,000 clinics x 30, first import", 2000, 30, 100, false},
                          {"2,000 clinics x 30, every price new", 2000, 30, 200, false},
                          {"2,000 clinics x 30, as stored", 2000, 30, 200, false},
                          {"2,000 clinics x 30, written otherwise", 2000, 30, 300, false, true},
                          {"2,000 clinics x 30, a column more", 2000, 30, 200, true},
                          {"1 clinic x 60,000, first import", 1, 60000, 100, false},
                          {"1 clinic x 60,000, every price new", 1, 60000, 200, false},
                          {"1 clinic x 60,000, as stored", 1, 60000, 200, false}};
    std::printf("the import through the server beside 4 workstations saving every 0.5 s\n");
    std::printf("%-38s %10s %14s %12s %8s %8s\n", "workbook", "import s", "longest save s", "alone s",
                "saves", "failed");
    for (const Case& c : cases) {
        // A first import makes the tables the cases after it start from.
        const std::string what = c.what;
        if (!only.empty() && what.find(only) == std::string::npos &&
            what.find("first import") == std::string::npos)
            continue;
        write_book(config::EXCEL_FILE_PATH(), c.clinics, c.rows, c.base, c.doctor);
        if (c.written_otherwise) {
            // As an older program or a hand writes them: other quotes and letters, the same columns.
            sqlite3* db = nullptr;
            sqlite3_open((dir / "served" / "Virure_zaz.db").c_str(), &db);
            sqlite3_busy_timeout(db, 30000);
            std::string script = "BEGIN;";
            for (int k = 0; k < c.clinics; ++k) {
                const std::string table = "\"Clinic_" + std::to_string(k) + "\"";
                script +=
                    "CREATE TEMP TABLE old_clinic AS SELECT * FROM " + table + "; DROP TABLE " + table +
                    "; CREATE TABLE " + table +
                    " (\"id\" integer primary key, Work text, \"Unit Price (USD)\" real, Address text); "
                    "INSERT INTO " +
                    table + " SELECT * FROM old_clinic; DROP TABLE old_clinic;";
            }
            if (sqlite3_exec(db, (script + "COMMIT;").c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
                std::fprintf(stderr, "the tables could not be written anew: %s\n", sqlite3_errmsg(db));
            sqlite3_close(db);
        }
        double alone = 0;  // the same saves without the import, at the machine's load of the moment
        {
            Savers by_themselves(main);
            std::this_thread::sleep_for(std::chrono::seconds(3));
            by_themselves.stop();
            alone = by_themselves.longest();
        }
        Savers savers(main);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        const auto t0 = Clock::now();
        const auto [ok, message] = importer::migrate_all_sheets(main);
        const double took = seconds_since(t0);
        savers.stop();
        if (!ok) std::fprintf(stderr, "the import failed: %s\n", message.c_str());
        std::printf("%-38s %10.2f %14.2f %12.2f %8d %8d\n", c.what, took, savers.longest(), alone,
                    savers.saves(), savers.failed());
        std::fflush(stdout);
    }
    app.stop();
    serving.join();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
