// The main window on real parts: a temp data folder (QUORVEL_BASE_DIR), the real stores, backups
// and settings file, the real network server on 127.0.0.1 and real widgets driven with QTest.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "config/console.h"
#include "config/settings_files.h"
#include "testkit/competitor.h"
#include "testkit/keyboard.h"
#include "testkit/settings_lock.h"
#include "testkit/settle.h"
#include "testkit/ui_stall.h"
#include "ui/confirm_dialog.h"
#include "window_fixture.h"

using namespace windowtest;
namespace fs = std::filesystem;

class TestMainWindow : public QObject {
    Q_OBJECT
    QTemporaryDir base_;
    QTemporaryDir screens_dir_;

  private slots:
    void initTestCase();
    void display_helpers_table();
    void startup_on_an_empty_folder_reaches_the_editor();
    void no_navigation_button_looks_selected();
    void the_editor_is_styled_once_as_it_starts();
    void router_shows_screens_hands_off_and_reports_missing_modules();
    void hourly_backup_runs_when_the_date_changes();
    void the_days_backup_does_not_hold_up_the_editor();
    void backup_screen_is_guarded();
    void a_screen_that_cannot_be_built_says_so_in_the_windows_language();
    void client_mode_offline_card_and_retry();
    void client_mode_connection_settings_apply_at_once();
    void connection_settings_not_stored_are_told_and_not_used();
    void client_mode_backup_screen_stores_a_new_address_for_the_retry();
    void an_older_hidden_sums_file_never_holds_the_history_screen();
    void server_mode_starts_the_network_server();
    void hourly_backup_retries_after_a_failure();
};

void TestMainWindow::initTestCase() { QVERIFY(prepare_base(base_, screens_dir_)); }

void TestMainWindow::display_helpers_table() {
    const mainwindow::WindowContext en{{}, "en", {}, false};
    const mainwindow::WindowContext uk{{}, "uk", {}, false};
    const auto yes_en = QString::fromStdString(phrasebook::get_t("yes", "en"));
    const auto no_uk = QString::fromStdString(phrasebook::get_t("no", "uk"));
    const auto cerv = QString::fromStdString(phrasebook::get_t("shade_cervical", "en"));
    const auto inc = QString::fromStdString(phrasebook::get_t("shade_incisal", "en"));
    const auto tr_en = QString::fromStdString(phrasebook::get_t("shade_transparency", "en"));
    const auto tr_uk = QString::fromStdString(phrasebook::get_t("shade_transparency", "uk"));
    struct Case {
        const mainwindow::WindowContext* context;
        std::string value;
        QString expected;
    } shades[] = {
        {&en, "", ""},
        {&en, R"({"cervical":"A1","body":"","incisal":"B2","transparency":"Так"})",
         cerv + ": A1 | " + inc + ": B2 | " + tr_en + ": " + yes_en},
        {&uk, R"({"transparency":"No"})", tr_uk + ": " + no_uk},
        {&uk, R"({"transparency":"maybe"})", tr_uk + ": " + no_uk},
        {&en, "{}", ""},
        {&en, "[1, 2]", "[1, 2]"},
        {&en, "Cervical: A1 | Body: A2", "Cervical: A1 | Body: A2"},
    };
    for (const Case& c : shades)
        QCOMPARE(mainwindow::format_shade_phrasebook(*c.context, c.value), c.expected);

    const QDate day(2025, 3, 5);
    QCOMPARE(mainwindow::format_display_date("US", "en", day), QString("Mar 05, 2025"));
    QCOMPARE(mainwindow::format_display_date("US", "uk", day), QString("Mar 05, 2025"));
    QCOMPARE(mainwindow::format_display_date("ISO", "en", day), QString("05 Mar 2025"));

    // A port that does not read is none, never a default in its place.
    const std::pair<QString, std::optional<int>> ports[] = {
        {"8123", 8123},       {"", std::nullopt},      {" 8123", std::nullopt}, {"8a", std::nullopt},
        {"-1", std::nullopt}, {"70000", std::nullopt}, {"0", std::nullopt},     {"65535", 65535}};
    for (const auto& [text, port] : ports) QCOMPARE(mainwindow::parse_port_field(text), port);

    mainwindow::WindowContext s{{}, "en", {}, false};
    s.profile.technicians = " Ann ,, Bob ,Ann";
    auto options = mainwindow::technician_options(s);
    QCOMPARE(int(options.size()), 5);
    QCOMPARE(options[0].first, QString());
    QCOMPARE(options[1].first, QString("MULTIPLE"));
    QCOMPARE(options[2].first, QString("Ann"));
    QCOMPARE(options[3].first, QString("Bob"));
    QCOMPARE(options[4].first, QString("Ann"));
    QCOMPARE(mainwindow::window_title(), QString("Quorvel v2.3.9"));

    const auto clinics = mainwindow::clinic_options(s, {"Bila_Dental", "bila", "Дента_Плюс"});
    QCOMPARE(clinics[0].first, QString("Bila_Dental"));
    QCOMPARE(clinics[0].second, QString("Bila Dental"));
    QCOMPARE(clinics[2].second, QString("Дента Плюс"));
    const auto none = mainwindow::clinic_options(s, {});
    QCOMPARE(none.size(), size_t(1));
    QCOMPARE(none[0].first, QString());
    QCOMPARE(none[0].second, QString::fromStdString(phrasebook::get_t("no_clinics_found", "en")));
}

// The header shows where one can go, not where one is: no navigation button is drawn in the blue
// of a chosen one.
void TestMainWindow::no_navigation_button_looks_selected() {
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    QVERIFY(QTest::qWaitForWindowExposed(w.page.get()));
    int buttons = 0;
    for (QToolButton* button : w.page->findChildren<QToolButton*>()) {
        if (!button->objectName().startsWith("nav_")) continue;
        ++buttons;
        const QImage shot = button->grab().toImage();
        int blue = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                blue += c.blue() - c.red() > 80 && c.blue() > 120;
            }
        QVERIFY2(blue == 0, qPrintable(QString("%1: %2 blue pixels").arg(button->objectName()).arg(blue)));
    }
    QVERIFY(buttons >= 2);
}

void TestMainWindow::startup_on_an_empty_folder_reaches_the_editor() {
    QVERIFY(!QFile::exists(QString::fromStdString(config::DB_PATH())));
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    QCOMPARE(w.page->windowTitle(), QString("Quorvel v2.3.9"));
    QCOMPARE(w.page->minimumSize(), QSize(1100, 700));
    QCOMPARE(w.page->route(), QString("/"));
    QCOMPARE(w.page->view_count(), 1);
    QCOMPARE(w.page->top_view(), w.editor()->view());
    QVERIFY(w.shell->hourly_timer_active());
    // Both data files and the day's backup of each.
    QVERIFY(QFile::exists(QString::fromStdString(config::DB_PATH())));
    QVERIFY(QFile::exists(QString::fromStdString(config::DB_HISTORY_PATH())));
    // The day's backup runs beside the editor and ends after it, later on a busy machine. Only the
    // finished backups count: a copy under way lies beside them under a name of its own.
    const QDir backup_dir(QString::fromStdString(config::BACKUP_DIR().string()));
    QTRY_COMPARE_WITH_TIMEOUT(backup_dir.entryList({"Backup_*.db"}, QDir::Files).size(), 2, 60000);
    // The editor as a user first sees it: no clinic, the placeholder, the profile's defaults.
    QCOMPARE(w.find<ui::Dropdown>("clinic_dropdown")->options().size(), size_t(1));
    QCOMPARE(w.find<ui::Dropdown>("clinic_dropdown")->options()[0].first, QString());
    QCOMPARE(w.find<ui::Dropdown>("clinic_dropdown")->combo()->currentText(),
             QString::fromStdString(phrasebook::get_t("no_clinics_found", "uk")));
    QCOMPARE(w.find<QLabel>("total_text")->text(), QString("₴ 0.00"));
    QCOMPARE(w.find<QWidget>("type_pickers_row")->findChildren<QToolButton*>().size(), 18);
    QCOMPARE(w.find<mainwindow::TeethRow>("teeth_row1")->tooth_numbers().front(), std::string("18"));
    QCOMPARE(w.find<mainwindow::TeethRow>("teeth_row2")->tooth_numbers().back(), std::string("38"));
    QCOMPARE(w.find<ui::Dropdown>("technician_dropdown")->options().size(), size_t(2));
    QCOMPARE(w.shell->context().language, std::string("uk"));
    // The save road is ready from the start.
    QVERIFY(w.find<QToolButton>("btn_save_only")->isEnabled());
    QVERIFY(w.find<QToolButton>("btn_cancel_clear")->isEnabled());
}

// Counts the style changes each widget is told of.
class StyleChanges : public QObject {
  public:
    std::map<const QObject*, int> count;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::StyleChange) ++count[watched];
        return false;
    }
};

void TestMainWindow::the_editor_is_styled_once_as_it_starts() {
    // Under the window's style sheet a widget is styled anew, with everything beneath it, each time
    // it joins a parent: the editor's view is built from its root down, so that a widget deep in it
    // (a field in a row of a card of the form) is not styled once per level above it. Each widget
    // is told of its style a few times (when it is made, when it joins the view, when a sheet of its
    // own or of its scroll area is set), however deep it stands.
    Window w(screens_dir_.path());
    StyleChanges changes;
    qApp->installEventFilter(&changes);
    QVERIFY(w.start());
    qApp->removeEventFilter(&changes);
    QWidget* view = w.editor()->view();
    QList<QWidget*> widgets = view->findChildren<QWidget*>();
    widgets << view;
    int most = 0;
    QString busiest;
    for (QWidget* widget : widgets) {
        const int n = changes.count[widget];
        if (n > most) {
            most = n;
            busiest = QString("%1 (%2)").arg(widget->metaObject()->className(), widget->objectName());
        }
    }
    QVERIFY2(most <= 4, qPrintable(QString("%1 style changes of %2").arg(most).arg(busiest)));
    // The clinic's list is laid out again at every style change of its box: once is enough.
    QVERIFY(changes.count[w.find<ui::Dropdown>("clinic_dropdown")->combo()] <= 2);
}

void TestMainWindow::router_shows_screens_hands_off_and_reports_missing_modules() {
    std::vector<json> edited;
    std::vector<std::string> orders;
    Window w(screens_dir_.path());
    QObject::connect(w.shell, &mainwindow::Shell::invoice_handed_over,
                     [&](const json& r) { edited.push_back(r); });
    QObject::connect(w.shell, &mainwindow::Shell::order_handed_over,
                     [&](const std::string& o) { orders.push_back(o); });
    QVERIFY(w.start());
    w.find<ui::TextField>("patient_input")->edit()->setText("Ivanenko");

    // A missing module: its notice, the editor stays in front.
    QTest::mouseClick(w.nav("/laboratory"), Qt::LeftButton);
    QCOMPARE(w.notice(), QString("Модуль Laboratory не знайдено"));
    QCOMPARE(w.page->view_count(), 1);
    QCOMPARE(w.page->top_view(), w.editor()->view());

    // A present module: its view on top of the editor; its back button returns to "/".
    QTest::mouseClick(w.nav("/history"), Qt::LeftButton);
    QCOMPARE(w.page->view_count(), 2);
    QCOMPARE(w.page->view_route(1), QString("/history"));
    QVERIFY(w.page->on_keyboard == nullptr);
    // The screen hands an invoice and an order to the editor, then goes back.
    w.page->edit_invoice_data = json{{"id", 7}};
    w.page->prefilled_order_json = R"({"patient":"P"})";
    w.page->processing_order_id = 12;
    QTest::mouseClick(w.page->top_view()->findChild<QPushButton*>("probe_back"), Qt::LeftButton);
    QCOMPARE(w.page->view_count(), 1);
    QTRY_COMPARE(orders.size(), size_t(1));
    QTRY_COMPARE(edited.size(), size_t(1));
    QCOMPARE(edited[0]["id"].get<int>(), 7);
    QVERIFY(w.page->edit_invoice_data.is_null());
    QVERIFY(w.page->prefilled_order_json.empty());
    // The handed order names no known clinic: its load fails and it is no longer being processed.
    QTRY_VERIFY(!w.page->processing_order_id.has_value());
    QCOMPARE(w.find<ui::TextField>("patient_input")->text(), QString("Ivanenko"));

    // Shift is tracked on "/" only.
    QTest::keyPress(w.find<ui::TextField>("patient_input")->edit(), Qt::Key_Shift, Qt::ShiftModifier);
    QCOMPARE(w.shell->context().shift_pressed, true);
    QTest::keyRelease(w.find<ui::TextField>("patient_input")->edit(), Qt::Key_Shift);
    QCOMPARE(w.shell->context().shift_pressed, false);

    // The window's back request from a screen returns to the view below; routes outside the
    // table show the editor alone without a notice.
    const QString last_notice = w.notice();
    w.page->go("/history");
    w.page->request_back();
    QCOMPARE(w.page->route(), QString("/"));
    QCOMPARE(w.page->view_count(), 1);
    w.page->go("/history/");
    QCOMPARE(w.page->view_count(), 1);
    QCOMPARE(w.notice(), last_notice);  // no new notice

    // An open alert dialog goes with the next route change.
    QTest::mouseClick(w.nav("settings"), Qt::LeftButton);
    QCOMPARE(w.page->dialogs().size(), size_t(1));
    w.page->go("/history");
    QCOMPARE(w.page->dialogs().size(), size_t(0));

    // The clinics screen's refresh reloads the clinic list into the editor.
    database::get_safe_db_connection(database::Stores::from_config().main(), [](database::Connection& conn) {
        conn.execute(
            "CREATE TABLE \"Nova_Dent\" (\"Work\" TEXT, \"Unit Price (USD)\" REAL, \"Doctor\" TEXT, "
            "\"Email\" TEXT, \"Address\" TEXT)");
        conn.execute(
            "INSERT INTO \"Nova_Dent\" VALUES ('Crown', 120, 'Dr. Bondar', 'b@nova.ua', 'Lviv, Rynok 1')");
    });
    QTest::mouseClick(w.nav("/clinicdesk"), Qt::LeftButton);
    QCOMPARE(w.page->view_route(1), QString("/clinicdesk"));
    QTest::mouseClick(w.page->top_view()->findChild<QPushButton*>("probe_reload"), Qt::LeftButton);
    QTRY_COMPARE(w.notice(), QString::fromStdString(phrasebook::get_t("db_reloaded", "uk")));
    QCOMPARE(w.find<ui::Dropdown>("clinic_dropdown")->value(),
             QString("Nova Dent"));  // the clinic list gives shown names
    QCOMPARE(w.find<ui::Dropdown>("clinic_dropdown")->combo()->currentText(), QString("Nova Dent"));
    QCOMPARE(w.find<ui::Dropdown>("doctor_selector")->options()[0].first, QString("Dr. Bondar"));
    QVERIFY(w.find<QLabel>("address_display")->text().endsWith("Lviv, Rynok 1"));
    QCOMPARE(w.find<ui::Dropdown>("service_dropdown")->options().size(), size_t(1));
    database::get_safe_db_connection(database::Stores::from_config().main(), [](database::Connection& conn) {
        conn.execute("DROP TABLE \"Nova_Dent\"");
    });
}

void TestMainWindow::hourly_backup_runs_when_the_date_changes() {
    mainwindow::Services services = mainwindow::default_services();
    auto real_backup = services.manage_backups;
    auto calls = std::make_shared<std::atomic<int>>(0);
    services.manage_backups = [real_backup, calls] {
        ++*calls;
        real_backup();
    };
    ConsoleLines lines;
    QDate today(2025, 3, 5);
    Window w(screens_dir_.path(), services);
    w.shell->set_clock([&] { return today; });
    QVERIFY(w.start());
    QTRY_COMPARE(calls->load(), 1);  // the start-up's own backup
    // Same day: nothing. A backup started there would still run at the next check, or have been
    // counted before the next day's, so the next day's backup orders after it.
    w.shell->hourly_backup_tick();
    today = today.addDays(1);
    w.shell->hourly_backup_tick();
    QTRY_VERIFY(lines.printed("Auto-backup completed for 2025-03-06"));
    QCOMPARE(calls->load(), 2);
    w.shell->hourly_backup_tick();
    today = today.addDays(1);
    w.shell->hourly_backup_tick();
    QTRY_VERIFY(lines.printed("Auto-backup completed for 2025-03-07"));
    QCOMPARE(calls->load(), 3);
}

void TestMainWindow::the_days_backup_does_not_hold_up_the_editor() {
    // A copy that takes as long as the test wants: the editor is built and used meanwhile.
    mainwindow::Services services = mainwindow::default_services();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto running = std::make_shared<std::atomic<int>>(0);
    auto finished = std::make_shared<std::atomic<int>>(0);
    services.manage_backups = [released, running, finished] {
        ++*running;
        released.wait();
        ++*finished;
    };
    Window w(screens_dir_.path(), services);
    QVERIFY(w.start());
    QTRY_COMPARE(running->load(), 1);
    QCOMPARE(finished->load(), 0);
    QCOMPARE(w.page->top_view(), w.editor()->view());
    QTest::keyClicks(w.find<ui::TextField>("patient_input")->edit(), "Ivanenko");
    QCOMPARE(w.find<ui::TextField>("patient_input")->edit()->text(), QString("Ivanenko"));
    release.set_value();
    QTRY_COMPARE(finished->load(), 1);
}

void TestMainWindow::backup_screen_is_guarded() {
    bool fail = true;
    mainwindow_test::StandInScreen backup;
    backup.view = [&]() -> QWidget* {
        if (fail) throw std::runtime_error("vaultkeeper could not be loaded");
        auto* view = new QLabel("backup screen");
        return view;
    };
    Window w(screens_dir_.path());
    w.screens->provide("vaultroom", &backup);
    QVERIFY(w.start());
    QTest::mouseClick(w.nav("/backup"), Qt::LeftButton);
    QCOMPARE(w.notice(), QString("Модуль Backup не знайдено"));
    QCOMPARE(w.page->view_count(), 1);
    fail = false;
    QTest::mouseClick(w.nav("/backup"), Qt::LeftButton);
    QCOMPARE(w.page->view_count(), 2);
    QCOMPARE(qobject_cast<QLabel*>(w.page->top_view())->text(), QString("backup screen"));
}

// A screen whose build fails on its store: the notice names the screen and what failed in the
// window's language, SQLite's reason (a file another program holds) in the window's words after it.
void TestMainWindow::a_screen_that_cannot_be_built_says_so_in_the_windows_language() {
    mainwindow_test::StandInScreen inventory;
    inventory.view = []() -> QWidget* { throw std::runtime_error("database is locked"); };
    Window w(screens_dir_.path());
    w.screens->provide("stockroom", &inventory);
    QVERIFY(w.start());
    const struct {
        const char* lang;
        QString notice;
    } cases[] = {
        {"uk", QString::fromUtf8("Не вдалося відкрити екран 'Склад': ") +
                   QString::fromStdString(phrasebook::get_t("store_file_busy", "uk"))},
        {"en", QStringLiteral("The screen 'Inventory' could not be opened: ") +
                   QString::fromStdString(phrasebook::get_t("store_file_busy", "en"))},
    };
    for (const auto& c : cases) {
        QVERIFY(w.switch_language(c.lang));
        QTest::mouseClick(w.nav("/inventory"), Qt::LeftButton);
        QTRY_COMPARE(w.notice(), c.notice);
        QCOMPARE(w.page->view_count(), 1);
    }
}

void TestMainWindow::client_mode_offline_card_and_retry() {
    // Nothing answers on the port until the test's server listens on it.
    testkit::PortHold hold;
    const int port = hold.port();
    write_settings({{"database_mode", "client"}, {"server_ip", "127.0.0.1"}, {"server_port", port}});
    config::reload();
    bool backup_present = false;
    mainwindow_test::StandInScreen backup;
    backup.view = [&]() -> QWidget* {
        if (!backup_present) throw std::runtime_error("vaultroom module not found");
        return new QLabel("backup screen");
    };
    Window w(screens_dir_.path());
    w.screens->provide("vaultroom", &backup);
    QSignalSpy offline(w.shell, &mainwindow::Shell::went_offline);
    QSignalSpy started(w.shell, &mainwindow::Shell::started);
    w.shell->run_startup();
    QCOMPARE(w.shell->loading_text()->text(), QString("Підключення до сервера бази даних..."));
    QCOMPARE(w.find<ui::ProgressRing>("loading_ring")->size(), QSize(50, 50));
    QVERIFY(offline.wait(30000));
    QVERIFY(w.shell->offline_card());
    QCOMPARE(w.page->top_view()->findChild<QWidget*>("error_container"), w.shell->offline_card());
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(port);
    QVERIFY(w.find<QLabel>("offline_desc")->text().contains(url));
    // The wrapped texts are shown whole.
    for (const char* name : {"offline_desc", "offline_error", "offline_title"}) {
        auto* label = w.find<QLabel>(name);
        QTRY_VERIFY2(label->height() >= label->heightForWidth(label->width()), name);
    }
    QVERIFY(w.find<QLabel>("offline_error")
                ->text()
                .startsWith(QString::fromStdString(phrasebook::get_t("db_server_error_detail", "uk"))
                                .section('{', 0, 0)));
    QVERIFY(w.editor() == nullptr);
    QVERIFY(!w.shell->hourly_timer_active());

    // The backup screen is missing: its notice, and the card stays in front with its buttons.
    w.page->go("/backup");
    QCOMPARE(w.notice(), QString("Модуль Backup не знайдено"));
    QCOMPARE(w.page->view_count(), 1);
    QVERIFY(w.page->top_view());
    QCOMPARE(w.page->top_view()->findChild<QWidget*>("error_container"), w.shell->offline_card());
    QVERIFY(w.find<QPushButton>("btn_offline_backup")->isVisible());
    // Once present, the screen opens over the card and the back request returns to the card.
    backup_present = true;
    QTest::mouseClick(w.find<QPushButton>("btn_offline_backup"), Qt::LeftButton);
    QCOMPARE(w.page->view_count(), 2);
    QCOMPARE(qobject_cast<QLabel*>(w.page->top_view())->text(), QString("backup screen"));
    w.page->request_back();
    QCOMPARE(w.page->route(), QString("/"));
    QCOMPARE(w.page->view_count(), 1);
    QCOMPARE(w.page->top_view()->findChild<QWidget*>("error_container"), w.shell->offline_card());

    // A server comes up; retry reaches the editor, with one hourly timer.
    server::ServerThread server("127.0.0.1", port);
    server.start();
    QTRY_VERIFY_WITH_TIMEOUT(server.is_alive(), 10000);
    QTest::mouseClick(w.find<QPushButton>("btn_retry_connection"), Qt::LeftButton);
    QVERIFY(w.find<ui::ProgressRing>("waiting_ring"));
    QCOMPARE(w.find<QLabel>("waiting_text")->text(),
             " " + QString::fromStdString(phrasebook::get_t("status_reconnecting", "uk")));
    QVERIFY(started.wait(30000));
    QVERIFY(w.editor());
    QCOMPARE(w.shell->startup_runs(), 2);
    QVERIFY(w.shell->hourly_timer_active());
    QCOMPARE(w.page->top_view(), w.editor()->view());
    server.stop();
    write_settings({{"database_mode", "local"}});
    config::reload();
}

void TestMainWindow::client_mode_connection_settings_apply_at_once() {
    // Nothing ever answers on the dead port; the live one is the test's server's.
    testkit::PortHold dead, live;
    const int dead_port = dead.port();
    const int live_port = live.port();
    server::ServerThread server("127.0.0.1", live_port);
    server.start();
    QTRY_VERIFY_WITH_TIMEOUT(server.is_alive(), 10000);
    write_settings({{"database_mode", "client"}, {"server_ip", "127.0.0.1"}, {"server_port", dead_port}});
    config::reload();
    Window w(screens_dir_.path());
    QSignalSpy offline(w.shell, &mainwindow::Shell::went_offline);
    QSignalSpy started(w.shell, &mainwindow::Shell::started);
    w.shell->run_startup();
    QVERIFY(offline.wait(30000));

    // Cancel changes nothing; each opening is a dialog of its own.
    QTest::mouseClick(w.find<QPushButton>("btn_network_settings"), Qt::LeftButton);
    QDialog* first = w.page->dialogs().back();
    QCOMPARE(first->findChild<ui::TextField*>("port_field")->text(), QString::number(dead_port));
    QTest::mouseClick(first->findChild<QPushButton*>("network_cancel"), Qt::LeftButton);
    QVERIFY(!first->isVisible());
    QCOMPARE(config::SERVER_PORT(), dead_port);
    QTest::mouseClick(w.find<QPushButton>("btn_network_settings"), Qt::LeftButton);
    QCOMPARE(w.page->dialogs().size(), size_t(2));
    QDialog* dlg = w.page->dialogs().back();
    auto* port = dlg->findChild<ui::TextField*>("port_field");
    // A port that does not read is said below the field; the save keeps the dialog and stores nothing.
    auto* hint = dlg->findChild<QLabel*>("port_field_hint");
    QVERIFY(hint);
    for (const char* typed : {"80a", "", "99999", "0"}) {
        port->edit()->setFocus();
        QTest::keyClick(port->edit(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(port->edit(), Qt::Key_Delete);
        QTest::keyClicks(port->edit(), typed);
        QVERIFY2(hint->isVisible(), typed);
        QCOMPARE(hint->text(), uk("port_hint"));
        QTest::mouseClick(dlg->findChild<QPushButton*>("network_save"), Qt::LeftButton);
        QVERIFY2(dlg->isVisible(), typed);
        QCOMPARE(config::SERVER_PORT(), dead_port);
        QCOMPARE(vaultkeeper::get_server_settings().port, dead_port);
    }
    port->edit()->setText(QString::number(live_port));
    QVERIFY(!hint->isVisible());
    QTest::mouseClick(dlg->findChild<QPushButton*>("network_save"), Qt::LeftButton);
    QTRY_COMPARE(config::SERVER_PORT(), live_port);  // once stored
    QCOMPARE(QString::fromStdString(config::SERVER_URL()),
             QStringLiteral("http://127.0.0.1:%1").arg(live_port));
    QVERIFY(started.wait(30000));
    QVERIFY(w.editor());
    std::ifstream in(config::SETTINGS_DIR() / "backup_settings.json");
    const json settings = json::parse(in);
    QCOMPARE(settings["server_port"].get<int>(), live_port);
    QCOMPARE(settings["database_mode"].get<std::string>(), std::string("client"));
    server.stop();
    write_settings({{"database_mode", "local"}});
    config::reload();
}

// The offline card's connection settings while the settings file takes no change: another program
// holds its lock for longer than a change waits, or nobody can make the lock (a folder stands at its
// name). Save leaves the window answering (it never waits for the lock); the dialog stays with what
// was typed, the window says in its language why nothing was stored, and the stored address stays the
// one the next block and the retry use.
void TestMainWindow::connection_settings_not_stored_are_told_and_not_used() {
    testkit::PortHold dead, other;
    const int dead_port = dead.port();
    enum class Fault { held, refused };
    struct Row {
        Fault fault;
        const char* lang;
    };
    const fs::path file = vaultkeeper::SETTINGS_FILE();
    for (const Row row : {Row{Fault::refused, "en"}, Row{Fault::refused, "uk"}, Row{Fault::held, "uk"},
                          Row{Fault::held, "en"}}) {
        const QString name =
            QString("%1, %2").arg(row.fault == Fault::held ? "lock held" : "refused", row.lang);
        write_settings({{"database_mode", "client"},
                        {"server_ip", "127.0.0.1"},
                        {"server_port", dead_port},
                        {"language", row.lang}});
        config::reload();
        Window w(screens_dir_.path());
        QSignalSpy offline(w.shell, &mainwindow::Shell::went_offline);
        w.shell->run_startup();
        QVERIFY2(offline.wait(30000), qPrintable(name));
        const int runs = w.shell->startup_runs();
        std::ifstream before_in(file);
        const std::string before((std::istreambuf_iterator<char>(before_in)),
                                 std::istreambuf_iterator<char>());
        std::optional<testkit::SettingsLockHolder> held;
        std::optional<testkit::SettingsLockBlocked> refused;
        if (row.fault == Fault::held) {
            held.emplace(file);
            QVERIFY2(held->holds(), qPrintable(name));
        } else {
            refused.emplace(file);
        }
        QTest::mouseClick(w.find<QPushButton>("btn_network_settings"), Qt::LeftButton);
        QDialog* dlg = w.page->dialogs().back();
        QLineEdit* port = dlg->findChild<ui::TextField*>("port_field")->edit();
        port->setFocus();
        QTest::keyClick(port, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(port, QString::number(other.port()));
        auto* save = dlg->findChild<QPushButton*>("network_save");
        save->setFocus();
        testkit::UiStall stall;
        QTest::keyClick(save, Qt::Key_Space);
        QTest::qWait(300);
        // What the thread waited for, not its own work, which a busy machine or a sanitizer build stretches.
        QVERIFY2(stall.longest_wait_ms() < testkit::competitor_bound(0.1) * 1000,
                 qPrintable(name + ": " + stall.report()));
        if (row.fault == Fault::held) {
            // While the lock holds the write, Save keeps the keyboard and says it is saving; a second
            // press writes nothing more.
            QVERIFY2(dlg->focusWidget() == save &&
                         save->text() == QString::fromStdString(phrasebook::get_t("status_saving", row.lang)),
                     qPrintable(name + ": the keyboard is on " + dlg->focusWidget()->objectName()));
            QTest::keyClick(save, Qt::Key_Space);
        }
        // Why, in the window's words: never the system's.
        const std::string why =
            phrasebook::get_t(row.fault == Fault::held ? "settings_held" : "reason_in_the_way", row.lang);
        const QString told =
            QString::fromStdString(phrasebook::get_t("error_prefix", row.lang) + " " +
                                   phrasebook::get_t("server_settings_save_failed", row.lang, {{"ex", why}}));
        QTRY_COMPARE_WITH_TIMEOUT(w.notice(), told, 15000);
        QVERIFY2(dlg->isVisible(), qPrintable(name));
        QCOMPARE(port->text(), QString::number(other.port()));
        // Given back: Save, with the keyboard, takes a press again.
        QVERIFY2(save->isEnabled() && dlg->focusWidget() == save &&
                     !dlg->findChild<ui::DialogWork*>(QString(), Qt::FindDirectChildrenOnly)->busy(),
                 qPrintable(name));
        QCOMPARE(config::SERVER_PORT(), dead_port);
        QCOMPARE(vaultkeeper::get_server_settings().port, dead_port);
        QCOMPARE(w.shell->startup_runs(), runs);
        held.reset();
        refused.reset();
        std::ifstream after_in(file);
        QCOMPARE(std::string((std::istreambuf_iterator<char>(after_in)), std::istreambuf_iterator<char>()),
                 before);
    }
    write_settings({{"database_mode", "local"}});
    config::reload();
}

void TestMainWindow::client_mode_backup_screen_stores_a_new_address_for_the_retry() {
    ui::ScreenModules modules(QStringLiteral(QUORVEL_SCREENS_DIR));
    if (!modules.present(QStringLiteral("vaultroom")))
        QSKIP("the vaultroom module is not part of this build");
    // Nothing ever answers on the dead port; the live one is the test's server's.
    testkit::PortHold dead, live;
    const int dead_port = dead.port();
    const int live_port = live.port();
    write_settings({{"database_mode", "client"}, {"server_ip", "127.0.0.1"}, {"server_port", dead_port}});
    config::reload();
    Window w(QStringLiteral(QUORVEL_SCREENS_DIR));
    QSignalSpy offline(w.shell, &mainwindow::Shell::went_offline);
    QSignalSpy started(w.shell, &mainwindow::Shell::started);
    w.shell->run_startup();
    QVERIFY(offline.wait(30000));

    // The backup screen opens over the card, with the client's fields.
    QTest::mouseClick(w.find<QPushButton>("btn_offline_backup"), Qt::LeftButton);
    QWidget* screen = w.page->top_view();
    QCOMPARE(screen->objectName(), QString("vaultroom_view"));
    auto* port = screen->findChild<ui::TextField*>("client_port_input");
    QVERIFY(port && !port->isHidden());
    QCOMPARE(port->text(), QString::number(dead_port));
    server::ServerThread server("127.0.0.1", live_port);
    server.start();
    QTRY_VERIFY_WITH_TIMEOUT(server.is_alive(), 10000);
    port->edit()->setFocus();
    port->edit()->selectAll();
    QTest::keyClicks(port->edit(), QString::number(live_port));
    // Stored after the pause in typing (never at each key), off the UI thread.
    QTRY_COMPARE(vaultkeeper::get_server_settings().port, live_port);

    // Back on the card, the retry checks the stored address and reaches the editor.
    QTest::mouseClick(screen->findChild<QToolButton*>("btn_back"), Qt::LeftButton);
    QCOMPARE(w.page->top_view()->findChild<QWidget*>("error_container"), w.shell->offline_card());
    QTest::mouseClick(w.find<QPushButton>("btn_retry_connection"), Qt::LeftButton);
    QVERIFY(started.wait(30000));
    QVERIFY(w.editor());
    QCOMPARE(config::SERVER_PORT(), live_port);
    server.stop();
    write_settings({{"database_mode", "local"}});
    config::reload();
}

// The history screen's hidden-sums file in the layout older versions write (the password itself in
// its field) while another program holds the settings lock for longer than a change waits: the
// screen, opened by the keys in either language, never holds the window; the password counts at once
// (the hidden sums are hidden); nothing is written while the lock is held, the digest form once it
// is free, and nothing again at a later visit. A visit builds the whole screen on the window's
// thread, work a busy machine stretches: what counts is how long that thread waits.
void TestMainWindow::an_older_hidden_sums_file_never_holds_the_history_screen() {
    ui::ScreenModules modules(QStringLiteral(QUORVEL_SCREENS_DIR));
    if (!modules.present(QStringLiteral("casebook"))) QSKIP("the history module is not part of this build");
    const fs::path file = config::BASE_DIR() / "sys_cache.ini";
    const std::string older = "AbCdEfGhIjKl1234@discount_all@XyZ0123";
    auto file_text = [&] {
        std::ifstream in(file);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const QString dots = QString::fromUtf8("\u25CF\u25CF\u25CF\u25CF");
    Window w(QStringLiteral(QUORVEL_SCREENS_DIR));
    QVERIFY(w.start());
    for (const char* lang : {"uk", "en"}) {
        QVERIFY(w.switch_language(lang));
        settings::change_now(file,
                             [&](const settings::Content&) { return std::optional<std::string>(older); });
        // From the editor, the history screen by Tab and Space; what the window's thread did until
        // the screen shows its sums counts.
        auto visit = [&](const QString& when) {
            const QString name = QString("%1, %2").arg(lang, when);
            w.page->go(QStringLiteral("/"));
            QTRY_VERIFY(w.page->top_view() == w.editor()->view());
            QApplication::setActiveWindow(w.page.get());
            QVERIFY(QTest::qWaitForWindowActive(w.page.get()));
            if (!QApplication::focusWidget()) QTest::keyClick(w.page.get(), Qt::Key_Tab);
            QWidget* nav = w.nav(QStringLiteral("/history"));
            QVERIFY2(QApplication::focusWidget() == nav || testkit::tab_to(nav, true, Qt::NoModifier, 300),
                     qPrintable(name));
            testkit::UiStall stall;
            QTest::keyClick(nav, Qt::Key_Space);
            QWidget* screen = nullptr;
            QTRY_VERIFY((screen = w.page->top_view()) && screen->objectName() == "history_view");
            auto shown = [&](const char* card) {
                auto* frame = screen->findChild<QWidget*>(QString(card) + "_card");
                return frame ? frame->findChild<QLabel*>("value")->text() : QString();
            };
            QTRY_COMPARE(shown("discount"), dots);
            QTest::qWait(300);
            // A sanitizer build's first touches of its shadow memory are waits of their own.
            QVERIFY2(stall.longest_wait_ms() < testkit::competitor_bound(0.1) * 1000,
                     qPrintable(name + ": " + stall.report()));
            QCOMPARE(shown("all"), dots);
            QCOMPARE(screen->findChild<QLabel*>("history_title")->text(),
                     QString::fromStdString(phrasebook::get_t("history_title", lang)));
        };
        {
            testkit::SettingsLockHolder holder(file);
            QVERIFY(holder.holds());
            for (const char* when : {"first visit, lock held", "second visit, lock held"}) {
                visit(when);
                if (QTest::currentTestFailed()) return;
            }
            // The screen hands the rewrite to the writer from a worker of the global pool.
            QVERIFY(testkit::settle());
            settings::flush();  // the writer gives the rewrite up
            QCOMPARE(file_text(), older);
        }
        visit("lock free");
        if (QTest::currentTestFailed()) return;
        QVERIFY(testkit::settle());
        settings::flush();
        const std::string rewritten = file_text();
        QCOMPARE(rewritten.substr(12, 4), std::string("$h1$"));
        QCOMPARE(rewritten.substr(16, 14), std::string("@discount_all@"));
        visit("after the rewrite");
        if (QTest::currentTestFailed()) return;
        QVERIFY(testkit::settle());
        settings::flush();
        QCOMPARE(file_text(), rewritten);
    }
    std::filesystem::remove(file);
    settings::forget(file);
}

void TestMainWindow::server_mode_starts_the_network_server() {
    // Last: the automatic server runs until the process ends.
    const int port = testkit::free_port();
    write_settings({{"database_mode", "server"}, {"server_port", port}});
    config::reload();
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    QVERIFY(w.editor());
    std::pair<bool, std::string> answer;
    QTRY_VERIFY_WITH_TIMEOUT(
        (answer = vaultkeeper::test_api_connection("127.0.0.1", port, config::API_TOKEN())).first, 15000);
    write_settings({{"database_mode", "local"}});
    config::reload();
}

void TestMainWindow::hourly_backup_retries_after_a_failure() {
    // The injected clock drives both the check and the backup's date; the backup is the real one
    // (SQLite's online copy) into a folder of its own.
    QTemporaryDir backups;
    auto day = std::make_shared<std::atomic<long long>>(0);  // noon UTC of the clock's date
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto fail = std::make_shared<std::atomic<bool>>(false);
    mainwindow::Services services = mainwindow::default_services();
    const std::filesystem::path folder = backups.path().toStdString();
    services.manage_backups = [day, calls, fail, folder] {
        ++*calls;
        if (*fail) throw std::runtime_error("backup folder cannot be made");
        vaultkeeper::manage_backups(config::DB_ROOT(), folder, std::chrono::system_clock::from_time_t(*day));
    };
    ConsoleLines lines;
    QDate today(2025, 3, 5);
    auto set_day = [&](QDate d) {
        today = d;
        *day = QDateTime(d, QTime(12, 0), Qt::UTC).toSecsSinceEpoch();
    };
    set_day(today);
    Window w(screens_dir_.path(), services);
    w.shell->set_clock([&] { return today; });
    QVERIFY(w.start());
    QTRY_COMPARE(calls->load(), 1);  // the day's backup runs on its worker once the editor stands
    set_day(today.addDays(1));
    *fail = true;
    w.shell->hourly_backup_tick();
    QTRY_COMPARE(calls->load(), 2);
    // The failed day is tried again at a later check (once the failed run has ended): both
    // stores' backups of the new day.
    *fail = false;
    QTRY_VERIFY((w.shell->hourly_backup_tick(), calls->load() == 3));
    for (const char* name : {"Backup_Invoices_history_2025-03-06.db", "Backup_Virure_zaz_2025-03-06.db"}) {
        const QString path = backups.filePath(name);
        QTRY_VERIFY2(QFile::exists(path), name);  // the copy is renamed into place when whole
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.read(16), QByteArray("SQLite format 3\0", 16));
    }
    // No more that day; a clock set back makes none: the next backup is the next day's.
    QTRY_VERIFY(lines.printed("Auto-backup completed for 2025-03-06"));
    w.shell->hourly_backup_tick();
    set_day(today.addDays(-3));
    w.shell->hourly_backup_tick();
    set_day(QDate(2025, 3, 7));
    w.shell->hourly_backup_tick();
    QTRY_VERIFY(lines.printed("Auto-backup completed for 2025-03-07"));
    QCOMPARE(calls->load(), 4);
}

QTEST_MAIN(TestMainWindow)
#include "test_mainwindow.moc"
