// Times the history store's queries on a store of 100,000 invoices with realistic items and
// technicians' jobs: the filtered history (one month; all time with a search text), the financial
// summary for the same filters and the save of one new invoice. Prints the figures.
//
//   bench_history_store [invoices]   (default 100000)
#include "casestore/casestore.h"
#include "config/config.h"
#include "database/database.h"
#include "database/queries.h"

#ifdef BENCH_WITH_SERVER
#include "server/server.h"
#endif

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* const PATIENTS[] = {"Іваненко Олег",  "Петренко Марія",  "Коваль Андрій", "Smith John",
                                "Шевченко Ірина", "Бондаренко Юлія", "Kowalski Jan",  "Ткаченко Віктор",
                                "Мельник Софія",  "Brown Emma"};
const char* const CLINICS[] = {"Smile Dent", "Дента Плюс", "White Tooth", "Клініка Усмішка", "OrthoLine"};
const char* const DOCTORS[] = {"Dr Oleh", "Др. Білик", "Dr Adams", "Др. Кравець", "Dr Novak", "Др. Савчук"};
const char* const TECHS[] = {"Іван", "Ольга", "Петро", "Марта"};
const char* const SERVICES[] = {"Crown", "Коронка E.max", "Inlay", "Вінір", "Bridge", "Імплант"};
const char* const PROCESSES[] = {"Model", "Моделювання", "Glaze", "Фрезерування", "Wax"};

void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

struct Stmt {
    sqlite3_stmt* s = nullptr;
    sqlite3* db;
    Stmt(sqlite3* d, const char* sql) : db(d) { check(sqlite3_prepare_v2(d, sql, -1, &s, nullptr), d); }
    ~Stmt() { sqlite3_finalize(s); }
    Stmt& text(int i, const std::string& v) {
        sqlite3_bind_text(s, i, v.c_str(), -1, SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& num(int i, double v) {
        sqlite3_bind_double(s, i, v);
        return *this;
    }
    Stmt& integer(int i, long long v) {
        sqlite3_bind_int64(s, i, v);
        return *this;
    }
    void run() {
        check(sqlite3_step(s), db);
        sqlite3_reset(s);
    }
};

// Fills the store directly: invoices over five years, 1-3 items each, 1-3 jobs per item.
void fill(const std::string& path, int count) {
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db);
    // The invoice writers add the items' technicians' work column before their first insert.
    check(sqlite3_exec(db, "ALTER TABLE invoice_items ADD COLUMN tech_data TEXT", nullptr, nullptr, nullptr),
          db);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    Stmt inv(
        db,
        "INSERT INTO invoices (id, invoice_num, date, clinic, address, doctor, doctor_email, patient, total, "
        "paid, paid_amount, discount, currency, technician, notes, date_received, date_tryin, "
        "date_delivered, "
        "tech_data) VALUES (?, ?, ?, ?, 'Kyiv', ?, ?, ?, ?, ?, ?, ?, '₴', ?, ?, ?, ?, ?, ?)");
    Stmt item(
        db,
        "INSERT INTO invoice_items (invoice_id, work_type, tooth_numbers, price, quantity, total_item, "
        "shade, "
        "teeth_dict, tech_data) VALUES (?, ?, '11, 12', ?, 2, ?, '', '{\"11\": \"C\", \"12\": \"C\"}', ?)");
    Stmt job(
        db,
        "INSERT INTO technician_jobs (invoice_id, tech_name, process, qty, price) VALUES (?, ?, ?, 2, 10.0)");
    Stmt num(db, "INSERT INTO internal_numbers (invoice_id, internal_num) VALUES (?, ?)");
    std::mt19937 rng(7);
    auto pick = [&](int n) { return static_cast<int>(rng() % n); };
    long long start = 1577836800;  // 2020-01-01
    long long span = 5LL * 365 * 86400;
    for (int i = 1; i <= count; ++i) {
        long long t = start + span * i / count;
        auto dt = formats::local_date_time(t);
        std::string stage = formats::format_date(dt, "%d.%m.%Y");
        double total = 500.0 + pick(9500);
        int paid = pick(3);
        double discount = pick(5) == 0 ? 50.0 : (pick(10) == 0 ? -25.0 : 0.0);
        std::string tech = TECHS[pick(4)];
        inv.integer(1, i)
            .text(2, formats::format_date(dt, "%y%m%d%H%M%S"))
            .text(3, formats::format_date(dt, "%Y-%m-%d %H:%M"))
            .text(4, CLINICS[pick(5)])
            .text(5, DOCTORS[pick(6)])
            .text(6, "doctor" + std::to_string(pick(50)) + "@clinic.ua")
            .text(7, std::string(PATIENTS[pick(10)]) + " " + std::to_string(i % 997))
            .num(8, total)
            .integer(9, paid)
            .num(10, paid == 2 ? total / 2 : (paid == 1 ? total : 0))
            .num(11, discount)
            .text(12, tech)
            .text(13, pick(4) == 0 ? "термінова робота" : "")
            .text(14, stage)
            .text(15, stage)
            .text(16, stage)
            .text(17, "[{\"tech\": \"" + tech + "\", \"proc\": \"Model\", \"qty\": 2, \"price\": 10.0}]");
        inv.run();
        num.integer(1, i).integer(2, i).run();
        int items = 1 + pick(3);
        for (int k = 0; k < items; ++k) {
            item.integer(1, i).text(2, SERVICES[pick(6)]).num(3, 250).num(4, 500).text(5, "[]").run();
            int jobs = 1 + pick(3);
            for (int j = 0; j < jobs; ++j)
                job.integer(1, i).text(2, TECHS[pick(4)]).text(3, PROCESSES[pick(5)]).run();
        }
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
}

// The median of `runs` timings of `work`, in milliseconds.
double median_ms(int runs, const std::function<void()>& work) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        work();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    std::string tmpl = (fs::temp_directory_path() / "bench-history-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    fs::path dir = tmpl;
    fs::create_directories(dir / "bundle");
    setenv("QUORVEL_BASE_DIR", dir.c_str(), 1);
    setenv("QUORVEL_BUNDLE_DIR", (dir / "bundle").c_str(), 1);
    std::ofstream(dir / "backup_settings.json") << "{}";
    config::reload();

    casestore::init_casestore(true);
    auto t0 = Clock::now();
    fill(config::DB_HISTORY_PATH(), count);
    std::printf("filled %d invoices in %.1f s (%.1f MB)\n", count,
                std::chrono::duration<double>(Clock::now() - t0).count(),
                fs::file_size(config::DB_HISTORY_PATH()) / 1e6);

    casestore::HistoryFilter month;
    month.date_from = formats::DateTime{2023, 3, 1};
    month.date_to = formats::DateTime{2023, 3, 31};
    casestore::HistoryFilter search;
    search.search_query = "коваль";
    size_t month_rows = 0, search_rows = 0;
    const int runs = 15;

    double m_hist = median_ms(runs, [&] { month_rows = casestore::get_filtered_history(month).size(); });
    double s_hist = median_ms(runs, [&] { search_rows = casestore::get_filtered_history(search).size(); });
    casestore::HistoryFilter latin;
    latin.search_query = "smith";
    size_t latin_rows = 0;
    double l_hist = median_ms(runs, [&] { latin_rows = casestore::get_filtered_history(latin).size(); });
    // The same search written plainly, LOWER() on every column and the internal-number probe on every
    // row, for comparison with the form the store uses.
    const std::string plain =
        "SELECT id, invoice_num, date, clinic, address, doctor, doctor_email, patient, total, paid, is_sent, "
        "discount, expenses, technician, notes, currency, date_received, date_tryin, date_delivered, "
        "is_delivered, tech_data, paid_amount FROM invoices WHERE 1=1 AND ( LOWER(patient) LIKE LOWER(?) OR "
        "LOWER(invoice_num) LIKE LOWER(?) OR LOWER(clinic) LIKE LOWER(?) OR LOWER(doctor) LIKE LOWER(?) OR "
        "LOWER(doctor_email) LIKE LOWER(?) OR LOWER(technician) LIKE LOWER(?) OR LOWER(notes) LIKE LOWER(?) "
        "OR EXISTS ( SELECT 1 FROM internal_numbers inn WHERE inn.invoice_id = invoices.id AND ( "
        "printf('%03d', inn.internal_num) = ? OR CAST(inn.internal_num AS TEXT) = ? ) ) ) ORDER BY date DESC";
    database::Params plain_params(7, database::Value("%коваль%"));
    plain_params.push_back("коваль");
    plain_params.push_back("коваль");
    size_t plain_rows = 0;
    double p_hist = median_ms(runs, [&] {
        database::get_safe_db_connection(config::DB_HISTORY_PATH(), [&](database::Connection& conn) {
            plain_rows = conn.execute(plain, plain_params).fetchall().size();
        });
    });
    double m_sum = median_ms(runs, [&] { database::get_financial_summary(month.date_from, month.date_to); });
    double s_sum =
        median_ms(runs, [&] { database::get_financial_summary(std::nullopt, std::nullopt, "коваль"); });

    database::NewInvoice inv;
    inv.clinic_info = {{"name", "Smile Dent"}, {"address", "Kyiv"}};
    inv.doctor = "Dr Oleh";
    inv.patient = "Коваль Андрій";
    inv.total = 950;
    inv.items = formats::json::parse(R"([
        {"name": "Crown", "teeth": "11, 12", "qty": 2, "price": 250.0, "total": 500.0,
         "teeth_dict": {"11": "C", "12": "C"},
         "tech_data": [{"tech": "Іван", "proc": "Model", "qty": 2, "price": 10.0},
                       {"tech": "Ольга", "proc": "Glaze", "qty": 2, "price": 8.0}]},
        {"name": "Inlay", "teeth": "36", "qty": 1, "price": 450.0, "total": 450.0,
         "tech_data": [{"tech": "Петро", "proc": "Mill", "qty": 1, "price": 12.0}]}])");
    bool saved_ok = true;
    double save =
        median_ms(runs, [&] { saved_ok = saved_ok && database::save_to_history(inv).id.has_value(); });

    std::printf("history, one month (%zu rows):            %8.2f ms\n", month_rows, m_hist);
    std::printf("history, all time, search \"коваль\" (%zu rows): %8.2f ms\n", search_rows, s_hist);
    std::printf("history, all time, search \"smith\" (%zu rows): %8.2f ms\n", latin_rows, l_hist);
    std::printf("plain LOWER() search \"коваль\" (%zu rows):    %8.2f ms\n", plain_rows, p_hist);
    std::printf("financial summary, one month:            %8.2f ms\n", m_sum);
    std::printf("financial summary, all time, search:     %8.2f ms\n", s_sum);
    std::printf("save_to_history, one invoice:            %8.2f ms%s\n", save, saved_ok ? "" : " (FAILED)");
#ifdef BENCH_WITH_SERVER
    // The same queries in client mode, through the network server on 127.0.0.1.
    server::ServerOptions options;
    options.db_root = config::DB_ROOT();
    options.settings_file = dir / "server_settings.json";
    options.console = [](const std::string&) {};
    auto* app = new server::App(options);
    int port = app->bind("127.0.0.1", 0);
    if (port > 0) {
        std::thread([app] { app->serve(); }).detach();
        std::ofstream(dir / "backup_settings.json")
            << R"({"database_mode": "client", "server_ip": "127.0.0.1", "server_port": )" << port << "}";
        config::reload();
        std::printf("client mode:\n");
        std::printf("history, one month:                      %8.2f ms\n",
                    median_ms(runs, [&] { casestore::get_filtered_history(month); }));
        std::printf("history, all time, search:               %8.2f ms\n",
                    median_ms(5, [&] { casestore::get_filtered_history(search); }));
        std::printf("financial summary, one month:            %8.2f ms\n", median_ms(runs, [&] {
                        database::get_financial_summary(month.date_from, month.date_to);
                    }));
        std::printf("save_to_history, one invoice:            %8.2f ms\n",
                    median_ms(runs, [&] { database::save_to_history(inv); }));
    }
#endif
    std::error_code ec;
    if (std::getenv("BENCH_KEEP"))
        std::printf("kept %s\n", config::DB_HISTORY_PATH().c_str());
    else
        fs::remove_all(dir, ec);
    return saved_ok ? 0 : 1;
}
