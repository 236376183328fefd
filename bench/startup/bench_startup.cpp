// Measures the main window's start-up, from the first step to the routed editor, on a data
// folder with 200 clinics and 100,000 stored invoices. Prints the figures; asserts nothing.
//   bench_startup [--screenshot file.png] [--size WIDTHxHEIGHT]
//   bench_startup --offline [--screenshot file.png]   (client mode, no server: time to the offline card)
#include <sqlite3.h>

#include <QApplication>
#include <QCalendarWidget>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <fstream>
#include <string>

#include "casestore/casestore.h"
#include "config/config.h"
#include "mainwindow/editor.h"
#include "mainwindow/services.h"
#include "mainwindow/shell.h"
#include "mainwindow/teeth_row.h"
#include "ui/page.h"
#include "ui/screen_modules.h"
#include "ui/widgets.h"

namespace {

void exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "seed failed: %s\n", err ? err : "?");
        std::exit(1);
    }
}

const char* const kNames[] = {"Дента_Плюс", "Усмішка", "Білий_Зуб", "Клініка_Ортодент", "Стоматологія_Люкс"};

void seed(int clinics, int invoices) {
    sqlite3* db = nullptr;
    sqlite3_open(config::DB_PATH().c_str(), &db);
    exec(db, "BEGIN");
    for (int c = 0; c < clinics; ++c) {
        const std::string name = c < 5 ? kNames[c] : "Клініка_" + std::to_string(1000 + c);
        exec(db, "CREATE TABLE \"" + name +
                     "\" (\"Work\" TEXT, \"Unit Price (USD)\" REAL, \"Doctor\" TEXT, "
                     "\"Email\" TEXT, \"Address\" TEXT)");
        for (int w = 0; w < 20; ++w)
            exec(db, "INSERT INTO \"" + name + "\" VALUES ('Коронка цирконієва " + std::to_string(w) + "', " +
                         std::to_string(50 + w * 5) + ", 'Др. Коваленко " + std::to_string(w % 3) + "', 'dr" +
                         std::to_string(w % 3) + "@clinic.ua', 'м. Київ, вул. Хрещатик, 22')");
    }
    exec(db, "COMMIT");
    sqlite3_close(db);

    casestore::init_casestore(true);
    sqlite3_open(config::DB_HISTORY_PATH().c_str(), &db);
    exec(db, "BEGIN");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO invoices (invoice_num, date, clinic, doctor, patient, total, paid) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?)",
                       -1, &st, nullptr);
    for (int i = 0; i < invoices; ++i) {
        const std::string num = std::to_string(250101000000LL + i);
        const std::string date =
            "2025-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 9) + " 10:00";
        sqlite3_bind_text(st, 1, num.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, date.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, kNames[i % 5], -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 4, "Др. Коваленко", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 5, "Пацієнт", -1, SQLITE_STATIC);
        sqlite3_bind_double(st, 6, 100.0 + i % 700);
        sqlite3_bind_int(st, 7, i % 3);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    exec(db, "COMMIT");
    sqlite3_close(db);
}

// Client mode towards a port where nothing listens: the probe fails and the offline card shows.
int run_offline(const QString& screenshot) {
    {
        std::ofstream out(config::SETTINGS_DIR() / "backup_settings.json");
        out << R"({"database_mode": "client", "server_ip": "127.0.0.1", "server_port": 9})";
    }
    config::reload();
    ui::ScreenModules screens(ui::default_screens_folder());
    ui::Page page;
    auto* shell = new mainwindow::Shell(&page, mainwindow::default_services(), &screens);
    page.show();
    QElapsedTimer timer;
    timer.start();
    QSignalSpy offline(shell, &mainwindow::Shell::went_offline);
    shell->run_startup();
    if (!offline.wait(30000)) {
        std::printf("the offline card did not show\n");
        return 1;
    }
    std::printf("start-up to the offline card: %lld ms\n", timer.elapsed());
    if (!screenshot.isEmpty()) {
        QTest::qWait(300);
        page.grab().save(screenshot);
        std::printf("screenshot: %s\n", qPrintable(screenshot));
    }
    delete shell;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QString screenshot;
    QSize size;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--screenshot") screenshot = argv[i + 1];
        if (std::string(argv[i]) == "--size") {
            const QStringList wh = QString(argv[i + 1]).split('x');
            if (wh.size() == 2) size = QSize(wh[0].toInt(), wh[1].toInt());
        }
    }
    QTemporaryDir base;
    qputenv("QUORVEL_BASE_DIR", base.path().toLocal8Bit());
    config::reload();
    bool offline = false;
    for (int i = 1; i < argc; ++i) offline = offline || std::string(argv[i]) == "--offline";
    if (offline) return run_offline(screenshot);

    QElapsedTimer seed_timer;
    seed_timer.start();
    seed(200, 100000);
    std::printf("seeded 200 clinics and 100000 invoices in %lld ms\n", seed_timer.elapsed());

    ui::ScreenModules screens(ui::default_screens_folder());
    ui::Page page;
    mainwindow::Services services = mainwindow::default_services();
    // A fresh process runs the history store's checks once; the seeding above already did, so
    // they are forced to count them.
    services.init_casestore = [] { casestore::init_casestore(true); };
    auto* shell = new mainwindow::Shell(&page, services, &screens);
    page.show();

    QElapsedTimer timer;
    timer.start();
    QSignalSpy started(shell, &mainwindow::Shell::started);
    shell->run_startup();
    if (!started.wait(60000)) {
        std::printf("start-up did not finish\n");
        return 1;
    }
    const qint64 ms = timer.elapsed();
    auto* e = shell->editor();
    auto* service_choice = page.findChild<ui::Dropdown*>("service_dropdown");
    std::printf("start-up to a usable editor: %lld ms (clinics %zu, first clinic's services %d)\n", ms,
                e->all_clinics().size(), service_choice->combo()->count());

    if (!screenshot.isEmpty()) {
        // A composition in progress, as a user would have it on screen: three items, their teeth
        // and the teeth of the next one on the chart.
        invoicing::InvoiceDraft& draft = shell->draft();
        page.findChild<ui::TextField*>("patient_input")->edit()->setText(QStringLiteral("Шевченко Олена"));
        service_choice->combo()->setCurrentIndex(0);
        const char* const items[] = {
            R"J({"name": "Коронка цирконієва 3", "teeth": "12, 11, 21",
                "teeth_dict": {"21": "C", "11": "C", "12": "C"}, "qty": 3, "price": 100.0, "total": 300.0,
                "shade": "{\"cervical\": \"A2\", \"body\": \"A3\", \"transparency\": \"Так\"}",
                "tech_data": [{"tech": "Анна", "proc": "Моделювання", "qty": "3", "price": 150.0, "is_pt": 1,
                               "base_qty": 1},
                              {"tech": "Богдан", "proc": "Глазурування", "qty": "1", "price": 0.0, "is_pt": 0}],
                "tech_summary": "Анна (Моделювання x3 @150.0) + Богдан (Глазурування x1)"})J",
            R"J({"name": "Імплант", "teeth": "36", "teeth_dict": {"36": "i", "46": "X"}, "qty": 1,
                "price": 400.0, "total": 400.0, "shade": "", "tech_data": [],
                "tech_summary": "Ігор (Абатмент x1 @80.0)"})J",
            R"J({"name": "Вкладка", "teeth": "25, 26", "teeth_dict": {"25": "In", "26": "On"}, "qty": 2,
                "price": 85.5, "total": 171.0, "shade": "", "tech_data": [], "tech_summary": ""})J"};
        for (const char* item : items)
            draft.append_item(invoicing::InvoiceItem::from_json(invoicing::json::parse(item)));
        page.findChild<ui::TextField*>("discount_input")->edit()->setText("5%");
        page.findChild<ui::NotesField*>("notes_input")
            ->edit()
            ->setPlainText(QStringLiteral("Зуби 11, 21: цирконій, примірка у вівторок"));
        QTest::mouseClick(page.findChild<QToolButton*>("btn_show_all"), Qt::LeftButton);
        QTest::mouseClick(page.findChild<QToolButton*>("picker_V"), Qt::LeftButton);
        auto* lower = page.findChild<mainwindow::TeethRow*>("teeth_row2");
        QTest::mouseClick(lower->tooth_box("43"), Qt::LeftButton);
        QTest::mouseClick(lower->tooth_box("33"), Qt::LeftButton, Qt::ShiftModifier);
        emit page.findChild<QCalendarWidget*>("dp_received")->clicked(QDate::currentDate());
        if (size.isValid()) page.resize(size);
        QTest::qWait(300);
        page.grab().save(screenshot);
        std::printf("screenshot: %s\n", qPrintable(screenshot));
    }
    delete shell;
    return 0;
}
