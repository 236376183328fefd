// Times the history screen's reload on a store of 100,000 invoices over five years: from the
// reload's start to the table filled with page 1 and the cards set, for one month and for all time.
// Prints the figures.
//
//   bench_casebook_reload [invoices] [--screenshot file.png]   (default 100000)
#include <sqlite3.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTableWidget>
#include <QToolButton>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "casebook/view/history_view.h"
#include "casestore/casestore.h"
#include "config/config.h"
#include "ui/page.h"

namespace fs = std::filesystem;

namespace {

const char* const PATIENTS[] = {"Іваненко Олег",  "Петренко Марія",  "Коваль Андрій", "Smith John",
                                "Шевченко Ірина", "Бондаренко Юлія", "Kowalski Jan",  "Ткаченко Віктор",
                                "Мельник Софія",  "Brown Emma"};
const char* const CLINICS[] = {"Smile_Dent", "Дента_Плюс", "White_Tooth", "Клініка_Усмішка", "OrthoLine"};
const char* const DOCTORS[] = {"Dr Oleh", "Др. Білик", "Dr Adams", "Др. Кравець", "Dr Novak"};
const char* const TECHS[] = {"Іван (Коронка x2 @150)", "Ольга (Crown x1 @200) + Петро (Glaze x1 @40)",
                             "Марта", "N/A"};

void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

// Invoices spread evenly over the five years up to the end of March 2025, each with its internal
// number; stage dates, payments and adjustments vary.
void fill(const std::string& path, int count) {
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* inv = nullptr;
    check(
        sqlite3_prepare_v2(
            db,
            "INSERT INTO invoices (id, invoice_num, date, clinic, address, doctor, doctor_email, "
            "patient, total, paid, paid_amount, is_sent, discount, expenses, technician, notes, "
            "currency, date_received, date_tryin, date_delivered, is_delivered, tech_data) "
            "VALUES (?, ?, ?, ?, 'Main st', ?, 'dr@lab.ua', ?, ?, ?, ?, ?, ?, ?, ?, '', '₴', ?, ?, ?, ?, ?)",
            -1, &inv, nullptr),
        db);
    sqlite3_stmt* num = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO internal_numbers VALUES (?, ?)", -1, &num, nullptr), db);
    std::mt19937 gen(42);
    const long long first_day = 18353;  // 2020-04-01 in days since the epoch
    const long long days = 1826;
    for (int i = 1; i <= count; ++i) {
        long long day = first_day + (static_cast<long long>(i) * days) / count;
        time_t secs = static_cast<time_t>(day * 86400 + (gen() % 36000) + 28800);
        std::tm tm{};
        gmtime_r(&secs, &tm);
        char date[32], num_text[32], stage[16];
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", &tm);
        std::strftime(num_text, sizeof num_text, "%y%m%d%H%M%S", &tm);
        std::strftime(stage, sizeof stage, "%d.%m.%Y", &tm);
        std::string number = std::string(num_text) + std::to_string(i % 10);
        double total = 200 + gen() % 3000;
        int paid = static_cast<int>(gen() % 3);
        std::string tech_json = i % 2 ? R"([{"tech": "Іван", "proc": "Model", "qty": 2, "price": 100}])" : "";
        sqlite3_bind_int(inv, 1, i);
        sqlite3_bind_text(inv, 2, number.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(inv, 3, date, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(inv, 4, CLINICS[i % 5], -1, SQLITE_STATIC);
        sqlite3_bind_text(inv, 5, DOCTORS[(i / 5) % 5], -1, SQLITE_STATIC);
        sqlite3_bind_text(inv, 6, PATIENTS[i % 10], -1, SQLITE_STATIC);
        sqlite3_bind_double(inv, 7, total);
        sqlite3_bind_int(inv, 8, paid);
        sqlite3_bind_double(inv, 9, paid == 2 ? total / 2 : 0);
        sqlite3_bind_int(inv, 10, i % 4 == 0);
        sqlite3_bind_double(inv, 11, i % 9 == 0 ? 50 : i % 13 == 0 ? -30 : 0);
        sqlite3_bind_double(inv, 12, i % 6 == 0 ? 120.5 : 0);
        sqlite3_bind_text(inv, 13, TECHS[i % 4], -1, SQLITE_STATIC);
        sqlite3_bind_text(inv, 14, stage, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(inv, 15, i % 3 ? stage : "", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(inv, 16, i % 5 ? "" : stage, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(inv, 17, i % 7 == 0);
        sqlite3_bind_text(inv, 18, tech_json.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(inv), db);
        sqlite3_reset(inv);
        sqlite3_bind_int(num, 1, i);
        sqlite3_bind_int(num, 2, i);
        check(sqlite3_step(num), db);
        sqlite3_reset(num);
    }
    sqlite3_finalize(inv);
    sqlite3_finalize(num);
    check(
        sqlite3_exec(db, "INSERT INTO outlays (date, purpose, amount) VALUES ('2025-03-10', 'Gypsum', 1500)",
                     nullptr, nullptr, nullptr),
        db);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
}

// Milliseconds from the start of `action` to the view's next applied reload.
double time_reload(casebook::HistoryView* view, const std::function<void()>& action) {
    QSignalSpy done(view, &casebook::HistoryView::reloaded);
    QElapsedTimer timer;
    timer.start();
    action();
    if (!done.wait(60000)) {
        std::fprintf(stderr, "reload did not end\n");
        std::exit(1);
    }
    return timer.nsecsElapsed() / 1e6;
}

void report(const char* what, std::vector<double> ms, std::size_t rows) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-34s rows %6zu   median %8.1f ms   best %8.1f ms   worst %8.1f ms\n", what, rows,
                ms[ms.size() / 2], ms.front(), ms.back());
}

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int count = 100000;
    QString screenshot;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--screenshot" && i + 1 < argc)
            screenshot = QString::fromLocal8Bit(argv[++i]);
        else
            count = std::atoi(argv[i]);
    }

    fs::path dir = fs::temp_directory_path() / ("bench-casebook-" + std::to_string(::getpid()));
    fs::create_directories(dir / "bundle");
    setenv("QUORVEL_BASE_DIR", dir.c_str(), 1);
    setenv("QUORVEL_BUNDLE_DIR", (dir / "bundle").c_str(), 1);
    config::reload();
    casestore::init_casestore(true);
    QElapsedTimer fill_timer;
    fill_timer.start();
    fill(config::DB_HISTORY_PATH(), count);
    std::printf("store of %d invoices filled in %.1f s\n", count, fill_timer.elapsed() / 1000.0);

    ui::Page page;
    page.resize(1366, 970);
    casebook::HistoryView::Options options;
    options.now = [] { return casebook::DateTime{2025, 3, 15, 10, 0, 0}; };
    auto* view = new casebook::HistoryView(&page, options);
    QSignalSpy first(view, &casebook::HistoryView::reloaded);
    page.push_view("/history", view);
    page.refresh();
    page.show();
    first.wait(60000);

    const int runs = 7;
    std::vector<double> month, all_time;
    for (int i = 0; i < runs; ++i) month.push_back(time_reload(view, [&] { view->reload(); }));
    std::size_t month_rows = view->dataset().size();
    auto* all_box = view->findChild<QCheckBox*>("search_all_time_cb");
    all_time.push_back(time_reload(view, [&] { all_box->setChecked(true); }));
    for (int i = 1; i < runs; ++i) all_time.push_back(time_reload(view, [&] { view->reload(); }));
    std::size_t all_rows = view->dataset().size();

    // The parts of a reload: the worker's store reads alone, by piece (medians of five runs).
    // The median of five runs.
    auto time_ms = [](const std::function<void()>& work) {
        std::vector<double> ms;
        for (int i = 0; i < 5; ++i) {
            QElapsedTimer t;
            t.start();
            work();
            ms.push_back(t.nsecsElapsed() / 1e6);
        }
        std::sort(ms.begin(), ms.end());
        return ms[2];
    };
    casebook::HistoryQuery q;
    q.date_from = casebook::DateTime{2025, 3, 1};
    q.date_to = casebook::DateTime{2025, 3, 31};
    q.today = casebook::DateTime{2025, 3, 15};
    casestore::HistoryFilter f;
    f.date_from = q.date_from;
    f.date_to = q.date_to;
    std::printf("  month rows query       %8.1f ms\n", time_ms([&] { casestore::get_filtered_history(f); }));
    std::printf("  all-time rows query    %8.1f ms\n", time_ms([&] { casestore::get_filtered_history({}); }));
    std::printf("  month internal numbers %8.1f ms\n",
                time_ms([&] { casebook::load_internal_numbers(q.date_from, q.date_to); }));
    std::printf("  all internal numbers   %8.1f ms\n",
                time_ms([&] { casebook::load_internal_numbers(std::nullopt, std::nullopt); }));
    std::printf("  month store reads      %8.1f ms\n",
                time_ms([&] { casebook::load_history(q, config::DATA_DIR()); }));

    std::vector<double> paging;
    auto* next = view->findChild<QToolButton*>("next_page_btn");
    auto* prev = view->findChild<QToolButton*>("prev_page_btn");
    for (int i = 0; i < runs; ++i) {
        paging.push_back(time_ms([&] { next->click(); }));
        paging.push_back(time_ms([&] { prev->click(); }));
    }
    report("page change (50 rows drawn)", paging, 50);
    report("reload, one month (aim < 100 ms)", month, month_rows);
    report("reload, all time (aim < 500 ms)", all_time, all_rows);
    std::printf("table rows shown: %d\n", view->findChild<QTableWidget*>("history_table")->rowCount());

    if (!screenshot.isEmpty()) {
        time_reload(view, [&] { all_box->setChecked(false); });
        page.grab().save(screenshot);
        std::printf("screenshot: %s\n", qPrintable(screenshot));
    }
    std::error_code ec;
    if (!std::getenv("BENCH_KEEP")) fs::remove_all(dir, ec);
    return 0;
}
