// The start-up's screen step: the shell prepares the stores of every screen in its table through the
// screen's module, on a worker, and names no screen itself. Stand-in modules show the order, the
// thread and the failures; the real modules show the laboratory screen's workshop tables. The
// history store's figures not worked out yet are worked out behind the start, never before it ends.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>

#include "casestore/casestore.h"
#include "config/config.h"
#include "config/console.h"
#include "console_lines.h"
#include "mainwindow/screen_table.h"
#include "mainwindow/services.h"
#include "mainwindow/shell.h"
#include "standin_screen.h"
#include "store_env/store_env.h"
#include "ui/page.h"
#include "ui/screen_modules.h"

namespace {

using mainwindow_test::StandInScreen;
using windowtest::ConsoleLines;

// A row of the screen table for a module of any name.
mainwindow::ScreenEntry row(const char* route, const char* module) {
    return {route, module, module, nullptr, nullptr, false};
}

bool start(ui::ScreenModules& modules, mainwindow::ScreenTable table,
           mainwindow::Services services = mainwindow::default_services()) {
    services.manage_backups = nullptr;  // the day's backup would outlive the window
    ui::Page page;
    auto* shell = new mainwindow::Shell(&page, std::move(services), &modules, std::move(table));
    page.show();
    QSignalSpy started(shell, &mainwindow::Shell::started);
    shell->run_startup();
    return started.wait(30000);
}

}  // namespace

class TestScreenStartup : public QObject {
    Q_OBJECT
    std::unique_ptr<casestore_test::StoreEnv> env_;

  private slots:
    void init() { env_ = std::make_unique<casestore_test::StoreEnv>(casestore_test::Mode::local); }
    void cleanup() { env_.reset(); }

    void each_screen_prepares_its_stores_on_a_worker() {
        ConsoleLines console;
        std::mutex mutex;
        std::vector<std::string> order;
        auto note = [&](const std::string& what) {
            std::lock_guard lock(mutex);
            order.push_back(what);
        };
        mainwindow::Services services = mainwindow::default_services();
        auto init = services.init_casestore;
        services.init_casestore = [&, init] {
            init();
            note("history store");
        };
        QThread* ui_thread = QThread::currentThread();
        std::atomic<bool> on_ui_thread = false;
        struct Case {
            const char* route;
            const char* module;
            bool fails;
        } cases[] = {{"/alpha", "alpha", false}, {"/beta", "beta", true}, {"/gamma", "gamma", false}};
        std::vector<std::unique_ptr<StandInScreen>> screens;
        ui::ScreenModules modules(env_->dir().c_str());
        mainwindow::ScreenTable table;
        for (const Case& c : cases) {
            auto screen = std::make_unique<StandInScreen>();
            screen->prepare = [&, c] {
                if (QThread::currentThread() == ui_thread) on_ui_thread = true;
                note(c.module);
                if (c.fails) throw std::runtime_error(std::string(c.module) + " could not make its tables");
            };
            modules.provide(c.module, screen.get());
            table.push_back(row(c.route, c.module));
            screens.push_back(std::move(screen));
        }
        // A row whose module is missing has nothing to prepare and stops nothing.
        table.push_back(row("/nothing", "no_such_module"));

        QVERIFY(start(modules, table, services));
        QCOMPARE(order, (std::vector<std::string>{"history store", "alpha", "beta", "gamma"}));
        QVERIFY(!on_ui_thread);
        // A failure is written as the screen worded it; the start-up goes on.
        QVERIFY(console.has("beta could not make its tables"));
    }

    // The laboratory screen's module makes the workshop tables; the shell itself does not.
    void the_workshop_tables_come_with_the_laboratory_screen() {
        ui::ScreenModules modules(QStringLiteral(QUORVEL_SCREENS_DIR));
        QVERIFY2(modules.find("benchroom"), qPrintable(modules.error("benchroom")));
        auto has_table = [&](const char* name) {
            casestore_test::Sql db(env_->main_path());
            return db.value("SELECT COUNT(*) FROM sqlite_master WHERE name = ?", {std::string(name)})
                       .as_int() == 1;
        };
        mainwindow::ScreenTable without;
        for (const auto& entry : mainwindow::default_screen_table())
            if (std::string(entry.module) != "benchroom") without.push_back(entry);
        QVERIFY(start(modules, without));
        QVERIFY(!has_table("Tech_Processes"));

        QVERIFY(start(modules, mainwindow::default_screen_table()));
        QVERIFY(has_table("Tech_Processes"));
        QVERIFY(has_table("Tech_Templates"));
    }

    // The first start after an upgrade from a version without the kept figure: the editor stands
    // while not one figure is worked out yet, and they are worked out behind it. The program's close
    // stops that work, its store as the last block left it.
    void the_editor_stands_before_the_figures_are_worked_out() {
        constexpr int kInvoices = 300;
        const database::Store history = database::Stores::from_config().history();
        {
            casestore_test::Sql db(env_->history_path());
            db.create_history_tables();
            db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(kInvoices) +
                    ") INSERT INTO invoices (id, invoice_num, date, clinic, patient, total, discount, paid) "
                    "SELECT i, 'N' || i, '2024-01-01 10:00', 'Smile', 'P' || i, 90.0, 10, 0 FROM n");
        }
        auto unworked = [&] {
            return casestore_test::Sql(env_->history_path()).count("invoices WHERE shown_discount IS NULL");
        };
        casestore::hold_background_figures(true);
        ui::ScreenModules modules(env_->dir().c_str());
        const bool started = start(modules, {});
        const bool running = casestore::background_figures_running(history);
        const long long left = unworked();
        casestore::hold_background_figures(false);
        QVERIFY(started);
        QVERIFY(running);
        QCOMPARE(left, static_cast<long long>(kInvoices));
        QTRY_VERIFY_WITH_TIMEOUT(!casestore::background_figures_running(history), 60000);
        QCOMPARE(unworked(), 0LL);

        // Cleared again (as another version does) and set up again: the close stops the work.
        casestore_test::Sql(env_->history_path()).exec("UPDATE invoices SET shown_discount = NULL");
        casestore::hold_background_figures(true);
        casestore::init_casestore(history, true, casestore::FigureWork::behind);
        QVERIFY(casestore::background_figures_running(history));
        casestore::stop_background_figures();
        casestore::hold_background_figures(false);
        QVERIFY(!casestore::background_figures_running(history));
        QCOMPARE(unworked(), static_cast<long long>(kInvoices));
    }
};

QTEST_MAIN(TestScreenStartup)
#include "test_screen_startup.moc"
