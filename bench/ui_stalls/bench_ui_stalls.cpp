// Drives the window's long actions in the real window and prints, for each, the longest gap between
// two turns of the event loop while it ran (a 1 ms timer that is late by that much): a viewer that
// stays open 5 s ("Save & open PDF"), the network server's start, stop and the pause of a restore,
// 20 characters typed into a server field, a restore of a large store and a period report of
// 20,000 invoices. A gap under 100 ms is not noticed; asserts nothing.
//   bench_ui_stalls [--invoices N] [--restore-mb M]
#include <sqlite3.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "bench_store.h"
#include "config/config.h"
#include "database/database.h"
#include "database/queries.h"
#include "invoicing/draft.h"
#include "mainwindow/services.h"
#include "mainwindow/shell.h"
#include "testkit/stand_in_opener.h"
#include "testkit/testkit.h"
#include "ui/page.h"
#include "ui/screen_modules.h"
#include "ui/widgets.h"

namespace {

// The longest time between two ticks of a 1 ms timer while it runs.
class GapMeter : public QObject {
  public:
    GapMeter() {
        timer_.setInterval(1);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            const qint64 now = clock_.nsecsElapsed();
            worst_ = std::max(worst_, now - last_);
            last_ = now;
        });
    }
    void start() {
        clock_.start();
        last_ = 0;
        worst_ = 0;
        timer_.start();
    }
    double stop() {
        timer_.stop();
        worst_ = std::max(worst_, clock_.nsecsElapsed() - last_);
        return worst_ / 1e6;
    }

  private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 worst_ = 0;
};

GapMeter* g_meter = nullptr;

// Runs `act` (as a click would) and turns the loop until `done` holds (at most `limit_ms`), then a
// short while more; prints the longest stall.
void measure(const char* what, const std::function<void()>& act, const std::function<bool()>& done,
             int limit_ms = 60000) {
    QTest::qWait(100);
    g_meter->start();
    QElapsedTimer took;
    took.start();
    act();
    const bool ended = QTest::qWaitFor(done, limit_ms);
    const qint64 ms = took.elapsed();
    QTest::qWait(100);
    const double worst = g_meter->stop();
    std::printf("%-46s longest stall %8.1f ms  (action %6lld ms%s)\n", what, worst,
                static_cast<long long>(ms), ended ? "" : ", did not end");
    std::fflush(stdout);
}

void sql(const std::string& file, const std::string& text) {
    bench::Db db(file);
    db.exec(text);
}

template <class T>
T* find(ui::Page& page, const char* name) {
    T* w = page.findChild<T*>(QString::fromLatin1(name));
    if (!w) std::fprintf(stderr, "no widget %s\n", name);
    return w;
}

}  // namespace

int main(int argc, char** argv) {
    long long invoices = 20000;
    long long restore_mb = 300;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--invoices")
            invoices = bench::parse_size(argv[++i]);
        else if (std::string(argv[i]) == "--restore-mb")
            restore_mb = std::atoll(argv[++i]);
    }
    const bench::fs::path dir = bench::data_folder_with_store(invoices, "ui-stalls");
    setenv("QUORVEL_BUNDLE_DIR", QUORVEL_ASSETS_DIR, 0);
    QApplication app(argc, argv);
    GapMeter meter;
    g_meter = &meter;
    config::reload();

    // A clinic with a price list and a profile, so the editor can save a document.
    const std::string main_store = config::DB_PATH();
    sql(main_store,
        R"~(CREATE TABLE Smile_Dent (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL, )~"
        R"~("Address" TEXT, "Doctor" TEXT, "Doctor Email" TEXT))~");
    sql(main_store,
        R"~(INSERT INTO Smile_Dent ("Work", "Unit Price (USD)", "Address", "Doctor", "Doctor Email") )~"
        R"~(VALUES ('Crown', 120, 'Kyiv, Main 1', 'Dr Oleh', 'oleh@smile.test'))~");
    database::get_my_info(database::Stores::from_config().main());
    sql(main_store, "UPDATE My_Info SET language = 'en'");
    database::reset_my_info_schema_check();

    ui::ScreenModules screens(ui::default_screens_folder());
    ui::Page page;
    auto* shell = new mainwindow::Shell(&page, mainwindow::default_services(), &screens);
    page.show();
    {
        QSignalSpy started(shell, &mainwindow::Shell::started);
        shell->run_startup();
        if (!started.wait(120000)) {
            std::printf("the window did not start\n");
            return 1;
        }
    }
    std::printf("window started on %lld invoices\n", invoices);
    // What the machine alone costs: the same measure over an idle window.
    QElapsedTimer idle;
    measure(
        "idle window, 3 s (the machine's own share)", [&] { idle.start(); },
        [&] { return idle.elapsed() >= 3000; }, 5000);

    // 1. Save & open PDF with a viewer that stays open 5 s.
    {
        invoicing::InvoiceItem crown;
        crown.name = "Crown";
        crown.teeth = "11";
        crown.teeth_dict.set("11", "C");
        crown.price = 120;
        crown.total = 120;
        auto* save_open = find<QToolButton>(page, "btn_save_open");
        // The first save of a run loads the document's fonts too; the second is the usual one.
        for (const char* what :
             {"Save & open PDF, viewer open 5 s", "Save & open PDF again, viewer open 5 s"}) {
            testkit::StandInOpener held(0, 5);
            find<ui::TextField>(page, "patient_input")->edit()->setText("Bench Patient");
            shell->draft().append_item(crown);
            measure(
                what, [&] { save_open->click(); }, [&] { return held.ended(); }, 20000);
        }
    }

    // 2. The network server: start, stop, and typing in its port field.
    page.go("/backup");
    QTest::qWaitFor([&] { return page.findChild<QWidget*>("vaultroom_view") != nullptr; }, 10000);
    auto* port = find<ui::TextField>(page, "client_port_input");
    auto* start_stop = find<QPushButton>(page, "btn_start_stop_server");
    if (port && start_stop) {
        const int free = testkit::free_port();
        port->edit()->setText(QString::number(free));
        measure(
            "server start", [&] { start_stop->click(); }, [&] { return start_stop->isEnabled(); }, 20000);
        measure(
            "server stop", [&] { start_stop->click(); }, [&] { return start_stop->isEnabled(); }, 20000);
        measure(
            "typing 20 characters in a server field",
            [&] {
                port->edit()->setFocus();
                for (int i = 0; i < 20; ++i) {
                    QTest::keyClick(port->edit(), static_cast<char>('0' + i % 10));
                    QApplication::processEvents();
                }
            },
            [] { return true; });
        port->edit()->setText(QString::number(free));
        measure(
            "server start (for the restore)", [&] { start_stop->click(); },
            [&] { return start_stop->isEnabled(); }, 20000);
    }

    // 3. A restore of a large store (the running server pauses first).
    {
        const bench::fs::path backup = config::BACKUP_DIR() / "Backup_Virure_zaz_2026-12-01.db";
        bench::fs::create_directories(backup.parent_path());
        // The laboratory's own store, grown by a table of filler to the size asked for.
        bench::fs::copy_file(main_store, backup, bench::fs::copy_options::overwrite_existing);
        {
            bench::Db db(backup.string());
            db.exec("PRAGMA journal_mode=OFF");
            db.exec("CREATE TABLE IF NOT EXISTS filler (v BLOB)");
            db.exec("BEGIN");
            for (long long i = 0; i < restore_mb; ++i)
                db.exec("INSERT INTO filler VALUES (zeroblob(1048576))");
            db.exec("COMMIT");
        }
        page.go("/");
        QTest::qWait(200);
        page.go("/backup");
        QTest::qWait(500);
        auto* dd = find<ui::Dropdown>(page, "dd_clinics");
        auto* restore = find<QPushButton>(page, "btn_restore_clinics");
        if (dd && restore) {
            QTest::qWaitFor([&] { return !dd->options().empty(); }, 10000);
            dd->set_value(QString::fromStdString(backup.string()));
            restore->click();
            QTest::qWait(200);
            QDialog* confirm = nullptr;
            for (QDialog* d : page.dialogs())
                if (d->objectName() == "restore_dlg") confirm = d;
            auto* yes = confirm ? confirm->findChild<QPushButton*>("btn_confirm_restore") : nullptr;
            if (yes) {
                char label[64];
                std::snprintf(label, sizeof label, "restore of a %lld MB store", restore_mb);
                measure(
                    label, [&] { yes->click(); },
                    [&] {
                        for (QDialog* d : page.dialogs())
                            if (d->objectName() == "restore_success_dlg" && d->isVisible()) return true;
                        return restore->isEnabled();
                    },
                    120000);
            }
        }
        for (QDialog* d : page.dialogs()) d->close();
    }

    // 4. A period report of every invoice (all time).
    {
        testkit::StandInOpener viewer(0);
        page.go("/history");
        QTest::qWaitFor([&] { return page.findChild<QWidget*>("history_view") != nullptr; }, 20000);
        QWidget* view = page.findChild<QWidget*>("history_view");
        auto* all_time = page.findChild<QAbstractButton*>("search_all_time_cb");
        auto* report = find<QPushButton>(page, "generate_report_btn");
        if (view && all_time && report) {
            QSignalSpy reloaded(view, SIGNAL(reloaded()));
            all_time->click();
            reloaded.wait(60000);
            QSignalSpy written(view, SIGNAL(report_written(QString, bool)));
            char label[64];
            std::snprintf(label, sizeof label, "period report of %lld invoices", invoices);
            measure(
                label, [&] { report->click(); }, [&] { return written.count() > 0; }, 120000);
        }
    }

    delete shell;
    bench::fs::remove_all(dir);
    return 0;
}
