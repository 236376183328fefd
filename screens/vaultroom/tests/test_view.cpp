// The settings screen driven through its real widgets: the database mode and the fields it shows,
// the server's start and stop with a real client session, the connection test against a real
// server, the restore of a chosen backup, the database folder with its exit dialog, and the
// module loaded from the screens folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QTabWidget>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "config/settings_files.h"
#include "database/database.h"
#include "database/queries.h"
#include "phrasebook/phrasebook.h"
#include "server/server.h"
#include "server_thread/server_thread.h"
#include "testkit/confirm_keys.h"
#include "testkit/settings_lock.h"
#include "testkit/testkit.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/palette.h"
#include "ui/screen_context.h"
#include "ui/screen_modules.h"
#include "ui/screen_plugin.h"
#include "ui/widgets.h"
#include "vaultkeeper/backups.h"
#include "vaultkeeper/cloud.h"
#include "vaultkeeper/settings.h"
#include "vaultroom/core/vaultroom_core.h"
#include "vaultroom/view/vaultroom_view.h"
#include "vaultroom_env.h"

namespace fs = std::filesystem;
using vaultroom_test::sql;

namespace {

QString en(const char* key) { return QString::fromStdString(phrasebook::get_t(key, "en")); }

// A page with the screen on it; the window close that the exit buttons ask for is counted.
struct Screen {
    ui::Page page;
    vaultroom::VaultroomView* view = nullptr;
    int closes = 0;
    QString picked;  // what the folder picker answers
    int picks = 0;   // how often the folder picker was asked

    QString picker_start;  // the folder the picker was asked to open at
    QStringList opened;    // web pages opened
    explicit Screen(const vaultkeeper::PlatformProbe* platform = nullptr) {
        vaultroom::Hooks hooks;
        hooks.platform = platform;
        hooks.open_url = [this](const QUrl& url) { opened << url.toString(); };
        hooks.close_window = [this] { ++closes; };
        hooks.pick_folder = [this](QWidget*, const QString&, const QString& start) {
            picker_start = start;
            ++picks;
            return picked;
        };
        view = new vaultroom::VaultroomView(&page, hooks);
        page.push_view("/backup", view);
        page.resize(1200, 900);
        page.show();
    }
    template <class T>
    T* find(const char* name) const {
        T* w = view->findChild<T*>(name);
        if (!w) qFatal("no widget %s", name);
        return w;
    }
    QLineEdit* edit(const char* name) const { return find<ui::TextField>(name)->edit(); }
    // Shown when its tab is in front (the network card stands on the second tab).
    bool shown(const char* name) const {
        find<QTabWidget>("tabs_control")->setCurrentIndex(1);
        return find<QWidget>(name)->isVisibleTo(view);
    }
    QDialog* dialog(const char* name) const {
        for (QDialog* d : page.dialogs())
            if (d->objectName() == name && d->isVisible()) return d;
        return nullptr;
    }
    QString notice() const { return page.current_notice() ? page.current_notice()->text() : QString(); }
    void click(const char* name) { QTest::mouseClick(find<QPushButton>(name), Qt::LeftButton); }
    void type(const char* field, const QString& text) {
        QLineEdit* e = edit(field);
        // The whole text selected and deleted, then the new one typed (Backspace is also the
        // window's back key on some platforms).
        e->setFocus();
        e->selectAll();
        if (!e->text().isEmpty()) QTest::keyClick(e, Qt::Key_Delete);
        QTest::keyClicks(e, text);
    }
};

// A client session on this installation's server that leaves one row uncommitted.
std::unique_ptr<database::RemoteDatabaseConnection> pending_session(int port, const std::string& token) {
    auto c = std::make_unique<database::RemoteDatabaseConnection>(
        (config::DB_ROOT() / "Virure_zaz.db").string(), "http://127.0.0.1:" + std::to_string(port), token);
    c->open();
    c->execute("INSERT INTO t VALUES ('pending')");
    return c;
}

// A macOS whose Google Drive volume is mounted or not.
// A look at the volumes may hang on a network mount: it is counted when made on the UI thread.
struct FakeMac : vaultkeeper::PlatformProbe {
    std::atomic<bool> mounted = false;
    mutable std::atomic<int> on_ui_thread = 0;
    void note_thread() const {
        if (QThread::currentThread() == QCoreApplication::instance()->thread()) ++on_ui_thread;
    }
    std::string system_name() const override { return "Darwin"; }
    std::vector<Volume> volumes() const override {
        note_thread();
        return {};
    }
    bool exists(const std::string& path) const override {
        note_thread();
        return mounted && path == "/Volumes/GoogleDrive";
    }
    std::optional<std::string> environment(const std::string&) const override { return std::nullopt; }
};

// Whether this installation's server takes sessions with `token` (waits, bounded, for it to listen).
bool serves_sessions(int port, const std::string& token) {
    return testkit::eventually([&] {
        try {
            pending_session(port, token)->rollback();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    });
}

}  // namespace

class TestVaultroomView : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void init();
    void cleanup();
    void mode_radio_stores_the_mode_and_shows_the_fields_of_the_mode_data();
    void mode_radio_stores_the_mode_and_shows_the_fields_of_the_mode();
    void start_serves_a_client_and_stop_rolls_back_and_stores_local();
    void builtin_token_warning_and_empty_token_refused_while_running();
    void connection_test_with_a_right_and_a_wrong_token();
    void restore_of_a_chosen_backup_while_the_server_runs();
    void restore_is_disabled_in_client_mode();
    void a_restore_that_fails_gives_the_focus_back_to_its_button();
    void a_restore_waiting_for_a_held_store_says_it_waits_data();
    void a_restore_waiting_for_a_held_store_says_it_waits();
    void a_start_on_a_taken_port_tells_why_in_both_languages();
    void typing_in_a_server_field_is_stored_after_a_pause_and_on_leaving();
    void a_port_that_does_not_read_is_said_and_never_stored();
    void the_fields_that_read_are_stored_while_the_port_is_refused();
    void a_mode_that_is_not_stored_shows_the_stored_one_and_says_why();
    void a_field_change_the_writer_gives_up_is_told_and_taken_back();
    void database_folder_change_warns_of_missing_files_and_exits();
    void an_unwritable_database_folder_is_refused();
    void backup_location_cloud_and_local();
    void module_loads_from_the_screens_folder();
    void tabs_read_an_ampersand_as_itself();
    void cards_are_white_before_and_after_a_dialog();
    void every_setting_control_shows_the_stored_value_when_its_write_fails();
    void the_window_language_is_the_one_the_screen_is_given();

  private:
    // One data folder for the whole run: the process's server keeps the folder it first served.
    vaultroom_test::DataFolder* folder_ = nullptr;
};

void TestVaultroomView::initTestCase() { folder_ = new vaultroom_test::DataFolder(); }

void TestVaultroomView::init() {
    folder_->write_settings(R"({"language": "en"})");
    for (const auto& entry : fs::directory_iterator(folder_->dir))
        if (entry.path().extension() == ".db") fs::remove(entry.path());
    fs::remove_all(config::BACKUP_DIR());
    fs::create_directories(config::BACKUP_DIR());
    config::reload();
}

void TestVaultroomView::cleanup() {
    if (vaultroom::server_running()) vaultroom::stop_server(std::chrono::seconds(5));
    // A choice the screen stored is on disk before the next case writes the file as another program.
    settings::flush();
}

void TestVaultroomView::mode_radio_stores_the_mode_and_shows_the_fields_of_the_mode_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QList<bool>>("shown");  // ip, port, token, test row, server row
    QTest::newRow("local") << "local" << QList<bool>{false, false, false, false, false};
    QTest::newRow("client") << "client" << QList<bool>{true, true, true, true, false};
    QTest::newRow("server") << "server" << QList<bool>{false, true, true, false, true};
}

void TestVaultroomView::mode_radio_stores_the_mode_and_shows_the_fields_of_the_mode() {
    QFETCH(QString, mode);
    QFETCH(QList<bool>, shown);
    const char* rows[] = {"client_ip_input", "client_port_input", "client_token_input", "test_conn_row",
                          "server_control_row"};
    // As built from the stored mode...
    folder_->write_settings(
        QStringLiteral(R"({"language": "en", "database_mode": "%1"})").arg(mode).toStdString());
    {
        Screen s;
        for (int i = 0; i < 5; ++i) QCOMPARE(s.shown(rows[i]), shown[i]);
        QVERIFY(s.find<QRadioButton>(qPrintable("radio_mode_" + mode))->isChecked());
    }
    // ...and after a choice on the radio group, which is stored at once with the restart notice.
    folder_->write_settings(mode == "local" ? R"({"language": "en", "database_mode": "server"})"
                                            : R"({"language": "en"})");
    Screen s;
    s.find<QRadioButton>(qPrintable("radio_mode_" + mode))->click();
    QCOMPARE(QString::fromStdString(vaultkeeper::get_database_mode()), mode);
    QTRY_COMPARE(s.notice(), en("restart_warning_net"));  // once it is on disk
    QVERIFY(folder_->read_settings().find(("\"database_mode\": \"" + mode + "\"").toStdString()) !=
            std::string::npos);
    for (int i = 0; i < 5; ++i) QCOMPARE(s.shown(rows[i]), shown[i]);
    QCOMPARE(config::DATABASE_MODE(), std::string("local"));  // the process keeps its mode
}

void TestVaultroomView::start_serves_a_client_and_stop_rolls_back_and_stores_local() {
    // The lab's main store (its profile table makes it this program's, which the server serves).
    sql(config::DB_ROOT() / "Virure_zaz.db",
        "CREATE TABLE My_Info (\"My Name\" TEXT); CREATE TABLE t (v TEXT)");
    folder_->write_settings(R"({"language": "en", "database_mode": "server"})");
    Screen s;
    QCOMPARE(s.find<QLabel>("server_status_text")->text(), QString("Server is stopped"));
    const int port = testkit::free_port();
    s.type("client_port_input", QString::number(port));
    s.type("client_token_input", "lab-secret");
    s.click("btn_start_stop_server");
    // The start runs on a worker: meanwhile the server's controls are locked and it says so.
    QVERIFY(!s.find<QPushButton>("btn_start_stop_server")->isEnabled());
    QVERIFY(!s.edit("client_port_input")->isEnabled());
    QVERIFY(!s.find<QRadioButton>("radio_mode_local")->isEnabled());
    QCOMPARE(s.find<QLabel>("server_status_text")->text(), en("server_starting"));

    const QString expected = QStringLiteral("Server is running at: http://%1:%2")
                                 .arg(QString::fromStdString(server::get_local_ip()))
                                 .arg(port);
    QTRY_VERIFY_WITH_TIMEOUT(s.find<QPushButton>("btn_start_stop_server")->isEnabled(), 10000);
    // A free port can be taken by another program between its choice and the start: say so.
    QVERIFY2(s.find<QLabel>("server_status_text")->text() == expected,
             qPrintable(s.find<QLabel>("server_status_text")->text() + " / " + s.notice()));
    QVERIFY(s.find<QPushButton>("btn_start_stop_server")->isEnabled());
    QCOMPARE(s.find<QPushButton>("btn_start_stop_server")->text(), en("btn_stop_server"));
    QCOMPARE(vaultkeeper::get_database_mode(), std::string("server"));
    QCOMPARE(vaultkeeper::get_server_settings().port, port);
    // A client of the lab's network begins a session and leaves a row uncommitted.
    QVERIFY(serves_sessions(port, "lab-secret"));
    auto session = pending_session(port, "lab-secret");
    QCOMPARE(server::app().session_count(), std::size_t(1));

    s.click("btn_start_stop_server");
    QCOMPARE(s.find<QLabel>("server_status_text")->text(), en("server_stopping"));
    QVERIFY(!s.find<QPushButton>("btn_start_stop_server")->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(s.find<QPushButton>("btn_start_stop_server")->isEnabled(), 10000);
    QVERIFY(!vaultroom::server_running());
    QCOMPARE(server::app().session_count(), std::size_t(0));
    QCOMPARE(sql(config::DB_ROOT() / "Virure_zaz.db", "SELECT COUNT(*) FROM t"), std::string("0"));
    QCOMPARE(vaultkeeper::get_database_mode(), std::string("local"));
    QVERIFY(s.find<QRadioButton>("radio_mode_local")->isChecked());
    QVERIFY(!s.shown("server_control_row"));
    QCOMPARE(s.find<QLabel>("server_status_text")->text(), QString("Server is stopped"));
}

void TestVaultroomView::builtin_token_warning_and_empty_token_refused_while_running() {
    folder_->write_settings(R"({"language": "en", "database_mode": "server"})");
    Screen s;
    QCOMPARE(s.edit("client_token_input")->text(), QString(config::DEFAULT_API_TOKEN));
    QVERIFY(!s.shown("server_token_warning"));
    s.type("client_port_input", QString::number(testkit::free_port()));
    s.click("btn_start_stop_server");
    QTRY_VERIFY_WITH_TIMEOUT(
        vaultroom::server_running() && s.find<QPushButton>("btn_start_stop_server")->isEnabled(), 10000);
    // Running with the built-in token: the card says who can use the data and how to set an own one.
    QVERIFY(s.shown("server_token_warning"));
    QCOMPARE(s.find<QLabel>("server_token_warning")->text(), en("server_builtin_token_warning"));
    // Clearing the token is refused while the server runs: the stored one stays.
    s.type("client_token_input", "");
    QCOMPARE(s.notice(), en("server_token_empty"));
    QCOMPARE(vaultkeeper::get_server_settings().token, std::string(config::DEFAULT_API_TOKEN));
    // An own token is stored at once and the warning goes.
    QTest::keyClicks(s.edit("client_token_input"), "own-token");
    QTRY_COMPARE(vaultkeeper::get_server_settings().token, std::string("own-token"));
    QVERIFY(!s.shown("server_token_warning"));
    // Stopped, an empty token may be stored again; a start with it is refused.
    s.click("btn_start_stop_server");
    QTRY_VERIFY_WITH_TIMEOUT(
        !vaultroom::server_running() && s.find<QPushButton>("btn_start_stop_server")->isEnabled(), 10000);
    s.find<QRadioButton>("radio_mode_server")->click();
    s.type("client_token_input", "");
    QTRY_COMPARE(vaultkeeper::get_server_settings().token, std::string());
    s.click("btn_start_stop_server");
    QTRY_VERIFY(s.notice().startsWith("Error starting server: "));
    QVERIFY(!vaultroom::server_running());
}

void TestVaultroomView::connection_test_with_a_right_and_a_wrong_token() {
    // Another installation's server, with its own folder and token.
    vaultroom_test::DataFolder* ours = folder_;
    const fs::path other = ours->dir / "other_lab";
    fs::create_directories(other);
    std::ofstream(other / "backup_settings.json") << R"({"api_token": "their-token"})";
    server::ServerOptions options;
    options.db_root = other;
    options.settings_file = other / "backup_settings.json";
    options.console = [](const std::string&) {};
    server::App app(options);
    const int port = app.bind("127.0.0.1", 0);
    QVERIFY(port > 0);
    std::thread serving([&] { app.serve(); });
    struct Join {
        server::App& app;
        std::thread& thread;
        ~Join() {
            app.stop();
            thread.join();
        }
    } join{app, serving};

    folder_->write_settings(R"({"language": "en", "database_mode": "client"})");
    Screen s;
    s.type("client_ip_input", "127.0.0.1");
    s.type("client_port_input", QString::number(port));
    s.type("client_token_input", "their-token");
    {
        // Every thread of the pool that reads the stores is busy: the test has a pool of its own.
        struct BusyPool {
            std::promise<void> release;
            BusyPool() {
                std::shared_future<void> released = release.get_future().share();
                for (int i = 0; i < QThreadPool::globalInstance()->maxThreadCount(); ++i)
                    QThreadPool::globalInstance()->start([released] { released.wait(); });
            }
            ~BusyPool() {
                release.set_value();
                QThreadPool::globalInstance()->waitForDone();
            }
        } busy;
        s.click("btn_test_conn");
        QCOMPARE(s.find<QLabel>("test_status_text")->text(), en("connection_test_waiting"));
        QTRY_COMPARE_WITH_TIMEOUT(s.find<QLabel>("test_status_text")->text(), en("connection_success"),
                                  20000);
    }

    s.type("client_token_input", "wrong-token");
    s.click("btn_test_conn");
    QTRY_COMPARE_WITH_TIMEOUT(s.find<QLabel>("test_status_text")->text(),
                              en("connection_failed") + " (" + en("server_token_rejected") + ")", 20000);
    QTRY_COMPARE(vaultkeeper::get_server_settings(),
                 (vaultkeeper::ServerSettings{"127.0.0.1", port, "wrong-token"}));  // typed, stored
}

void TestVaultroomView::restore_of_a_chosen_backup_while_the_server_runs() {
    const fs::path store = config::DB_ROOT() / "Virure_zaz.db";
    sql(store, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('today')");
    const fs::path older = config::BACKUP_DIR() / "Backup_Virure_zaz_2026-12-01.db";
    sql(older, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('first of december')");
    sql(config::BACKUP_DIR() / "Backup_Virure_zaz_2026-11-30.db", "CREATE TABLE t (v TEXT)");
    sql(config::BACKUP_DIR() / "Backup_Invoices_history_2026-12-01.db", "CREATE TABLE h (v TEXT)");

    folder_->write_settings(R"({"language": "en", "database_mode": "server", "api_token": "lab-secret"})");
    Screen s;
    const int port = testkit::free_port();
    s.type("client_port_input", QString::number(port));
    s.click("btn_start_stop_server");
    QVERIFY(serves_sessions(port, "lab-secret"));
    QTRY_VERIFY(s.find<QPushButton>("btn_start_stop_server")->isEnabled());
    auto session = pending_session(port, "lab-secret");

    auto* dd = s.find<ui::Dropdown>("dd_clinics");
    QTRY_COMPARE(dd->options().size(), std::size_t(2));
    QVERIFY(dd->options()[0].second.startsWith("Backup_Virure_zaz_2026-12-01.db ("));
    QCOMPARE(s.find<ui::Dropdown>("dd_history")->options().size(), std::size_t(1));
    s.click("btn_restore_clinics");  // nothing chosen: nothing happens
    QVERIFY(!s.dialog("restore_dlg"));
    dd->set_value(QString::fromStdString(older.string()));
    s.click("btn_restore_clinics");
    QDialog* warning = s.dialog("restore_dlg");
    QVERIFY(warning);
    QTest::mouseClick(warning->findChild<QPushButton*>("btn_cancel"), Qt::LeftButton);
    QVERIFY(!s.dialog("restore_dlg"));
    QCOMPARE(sql(store, "SELECT v FROM t"), std::string("today"));
    // Enter, keypad Enter and Escape keep the store too; Tab reaches the restore, Enter starts it.
    for (testkit::Answer keep : testkit::kKeepingAnswers) {
        s.click("btn_restore_clinics");
        QCOMPARE(testkit::answer_by_keys(s.dialog("restore_dlg"), keep), 0);
        QVERIFY2(!s.dialog("restore_dlg"), testkit::answer_name(keep));
        QVERIFY(!s.view->findChild<QWidget*>("restore_progress") ||
                !s.view->findChild<QWidget*>("restore_progress")->isVisibleTo(s.view));
        QCOMPARE(sql(store, "SELECT v FROM t"), std::string("today"));
    }

    s.click("btn_restore_clinics");
    QCOMPARE(testkit::answer_by_keys(s.dialog("restore_dlg"), testkit::Answer::tab_enter), 1);
    // While it runs: both restores and the server's button are locked, and the card says it runs.
    QWidget* progress = s.view->findChild<QWidget*>("restore_progress");
    QVERIFY(progress);
    QVERIFY(progress->isVisibleTo(s.view));
    QCOMPARE(s.find<QLabel>("restore_progress_text")->text(), en("restore_running"));
    QVERIFY(!s.find<QPushButton>("btn_restore_history")->isEnabled());
    QVERIFY(!s.find<QPushButton>("btn_restore_clinics")->isEnabled());
    QVERIFY(!s.find<QPushButton>("btn_start_stop_server")->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(s.dialog("restore_success_dlg"), 20000);
    QVERIFY(!progress->isVisibleTo(s.view));
    QVERIFY(s.find<QPushButton>("btn_restore_history")->isEnabled());
    // The server stopped serving for the copy: the client's session was rolled back, nothing else
    // ran. It serves again at once, on the same port, so the clients keep working.
    QCOMPARE(server::app().session_count(), std::size_t(0));
    QCOMPARE(sql(store, "SELECT group_concat(v) FROM t"), std::string("first of december"));
    QVERIFY(vaultroom::server_running());
    QCOMPARE(vaultroom::running_port(), std::optional<int>(port));
    QCOMPARE(s.find<QLabel>("server_status_text")->text(),
             QString::fromStdString(vaultroom::server_status_text(true, server::get_local_ip(), port, "en")));
    QVERIFY(serves_sessions(port, "lab-secret"));
    // The replaced store is kept under its own name and offered at once in the list.
    QTRY_COMPARE(dd->options().size(), std::size_t(3));
    const QString kept = dd->options()[0].first;
    QVERIFY2(QFileInfo(kept).fileName().startsWith("Backup_Virure_zaz_replaced_"), qPrintable(kept));
    QCOMPARE(sql(kept.toStdString(), "SELECT v FROM t"), std::string("today"));
    QCOMPARE(vaultkeeper::get_database_mode(), std::string("server"));  // serves again after the restart
    QCOMPARE(s.closes, 0);
    QTest::mouseClick(s.dialog("restore_success_dlg")->findChild<QPushButton*>("btn_ok"), Qt::LeftButton);
    QCOMPARE(s.closes, 1);
}

// The copy locks the button that asked for it while its question closes, so the focus cannot go
// back to it then: it goes back once the copy has ended and the button is unlocked.
void TestVaultroomView::a_restore_that_fails_gives_the_focus_back_to_its_button() {
    sql(config::DB_ROOT() / "Virure_zaz.db", "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('today')");
    const fs::path broken = config::BACKUP_DIR() / "Backup_Virure_zaz_2026-12-01.db";
    {
        std::ofstream out(broken, std::ios::binary);
        out << std::string(4096, 'x');
    }
    Screen s;
    s.page.refresh();
    s.page.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&s.page));
    s.find<QTabWidget>("tabs_control")->setCurrentIndex(0);
    auto* dd = s.find<ui::Dropdown>("dd_clinics");
    QTRY_COMPARE(dd->options().size(), std::size_t(1));
    dd->set_value(dd->options()[0].first);
    auto* button = s.find<QPushButton>("btn_restore_clinics");
    QVERIFY(button->isVisible());
    button->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button, Qt::Key_Return);
    QDialog* question = s.dialog("restore_dlg");
    QVERIFY(question);
    QCOMPARE(testkit::answer_by_keys(question, testkit::Answer::tab_enter), 1);
    QTRY_VERIFY_WITH_TIMEOUT(button->isEnabled(), 20000);
    QVERIFY(!s.dialog("restore_success_dlg"));
    QVERIFY(!s.notice().isEmpty());
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(button));
    QCOMPARE(sql(config::DB_ROOT() / "Virure_zaz.db", "SELECT v FROM t"), std::string("today"));
}

// Another program holds the store's write lock as the restore begins: the card and a bar say, in
// the window's language, that the restore waits for it; once that program commits, the copy goes on
// and ends as any restore does.
void TestVaultroomView::a_restore_waiting_for_a_held_store_says_it_waits_data() {
    QTest::addColumn<QString>("lang");
    QTest::newRow("uk") << QStringLiteral("uk");
    QTest::newRow("en") << QStringLiteral("en");
}

void TestVaultroomView::a_restore_waiting_for_a_held_store_says_it_waits() {
    QFETCH(QString, lang);
    const fs::path store = config::DB_ROOT() / "Virure_zaz.db";
    sql(store, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('today')");
    sql(config::BACKUP_DIR() / "Backup_Virure_zaz_2026-12-01.db",
        "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('first of december')");
    folder_->write_settings(R"({"language": ")" + lang.toStdString() + R"("})");
    sqlite3* writer = nullptr;
    QCOMPARE(sqlite3_open(store.c_str(), &writer), SQLITE_OK);
    const auto close_writer = qScopeGuard([&] { sqlite3_close(writer); });
    sqlite3_busy_timeout(writer, 30000);
    QCOMPARE(sqlite3_exec(writer, "BEGIN IMMEDIATE; INSERT INTO t VALUES ('meanwhile')", nullptr, nullptr,
                          nullptr),
             SQLITE_OK);
    Screen s;
    auto* dd = s.find<ui::Dropdown>("dd_clinics");
    QTRY_COMPARE(dd->options().size(), std::size_t(1));
    dd->set_value(dd->options()[0].first);
    s.click("btn_restore_clinics");
    QCOMPARE(testkit::answer_by_keys(s.dialog("restore_dlg"), testkit::Answer::tab_enter), 1);
    const QString waiting = QString::fromStdString(phrasebook::get_t("restore_waiting", lang.toStdString()));
    QTRY_COMPARE(s.find<QLabel>("restore_progress_text")->text(), waiting);
    QVERIFY(s.view->findChild<QWidget*>("restore_progress")->isVisibleTo(s.view));
    QCOMPARE(s.notice(), waiting);
    QVERIFY(!s.dialog("restore_success_dlg"));
    QCOMPARE(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    QTRY_VERIFY_WITH_TIMEOUT(s.dialog("restore_success_dlg"), 20000);
    QCOMPARE(sql(store, "SELECT group_concat(v) FROM t"), std::string("first of december"));
}

// Another program listens on the port: the start ends with the reason, in the window's language,
// and the server is shown stopped.
void TestVaultroomView::a_start_on_a_taken_port_tells_why_in_both_languages() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    QCOMPARE(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    for (const char* lang : {"en", "uk"}) {
        folder_->write_settings(std::string(R"({"language": ")") + lang +
                                R"(", "database_mode": "server", "api_token": "lab-secret"})");
        Screen s;
        s.type("client_port_input", QString::number(port));
        s.click("btn_start_stop_server");
        const QString told = QString::fromStdString(
            phrasebook::get_t("server_port_taken", lang, {{"port", static_cast<long long>(port)}}));
        QTRY_COMPARE_WITH_TIMEOUT(s.notice(), told, 10000);
        QVERIFY(!vaultroom::server_running());
        QCOMPARE(s.find<QLabel>("server_status_text")->text(),
                 QString::fromStdString(phrasebook::get_t("server_status_stopped", lang)));
        QVERIFY(s.find<QPushButton>("btn_start_stop_server")->isEnabled());
    }
    ::close(fd);
}

// Twenty characters typed without Enter write the settings file once, after the typing; a screen
// left while typing still stores the last value.
// A client port that does not read is said below the field in the screen's language and never
// stored, neither at leaving the field nor at leaving the screen; one that reads is stored.
void TestVaultroomView::a_port_that_does_not_read_is_said_and_never_stored() {
    for (const char* lang : {"en", "uk"}) {
        folder_->write_settings(std::string(R"({"language": ")") + lang +
                                R"(", "database_mode": "client", "server_port": 8123})");
        const QString hint_text = QString::fromStdString(phrasebook::get_t("port_hint", lang));
        Screen s;
        QVERIFY(s.shown("client_port_input"));  // the network card in front
        auto* hint = s.find<QLabel>("client_port_input_hint");
        for (const char* typed : {"80a", "", "99999", "0"}) {
            s.type("client_port_input", QString::fromLatin1(typed));
            QCOMPARE(s.edit("client_port_input")->text(), QString::fromLatin1(typed));
            QVERIFY2(hint->isVisibleTo(s.view), typed);
            QCOMPARE(hint->text(), hint_text);
            QTest::keyClick(s.edit("client_port_input"), Qt::Key_Tab);  // leaving stores what reads
            QCOMPARE(vaultkeeper::get_server_settings().port, 8123);
        }
        s.type("client_port_input", "9100");
        QVERIFY(!hint->isVisibleTo(s.view));
        QTest::keyClick(s.edit("client_port_input"), Qt::Key_Tab);
        QTRY_COMPARE(vaultkeeper::get_server_settings().port, 9100);
        // Typed, then the screen is left while the text does not read: nothing stored.
        s.type("client_port_input", "80a");
        QPointer<QWidget> view(s.view);
        s.page.clear_views();
        QTRY_VERIFY(!view);
        QCOMPARE(vaultkeeper::get_server_settings().port, 9100);
        settings::flush();  // the next language's file is not written over by this one's change
    }
}

// The port emptied to be typed anew: the address and token typed meanwhile are stored all the same,
// each on its own, and leaving the screen keeps them; the stored port stays until the field reads.
void TestVaultroomView::the_fields_that_read_are_stored_while_the_port_is_refused() {
    folder_->write_settings(R"({"language": "en", "database_mode": "client", "server_port": 8123})");
    {
        Screen s;
        QVERIFY(s.shown("client_port_input"));
        s.type("client_port_input", "");
        s.type("client_ip_input", "10.0.0.9");
        QTest::keyClick(s.edit("client_ip_input"), Qt::Key_Tab);
        QTRY_COMPARE(vaultkeeper::get_server_settings().ip, std::string("10.0.0.9"));
        s.type("client_token_input", "new-token");
        QPointer<QWidget> view(s.view);
        s.page.clear_views();
        QTRY_VERIFY(!view);
    }
    settings::flush();
    QCOMPARE(vaultkeeper::get_server_settings(),
             (vaultkeeper::ServerSettings{"10.0.0.9", 8123, "new-token"}));
}

// A mode the settings file does not take (nobody can make its lock file, the superuser included):
// the radio group shows the stored mode again and the window says in its language that the mode
// was not stored and why (never in the system's words); no restart is asked for.
void TestVaultroomView::a_mode_that_is_not_stored_shows_the_stored_one_and_says_why() {
    for (const char* lang : {"en", "uk"}) {
        folder_->write_settings(std::string(R"({"language": ")") + lang + R"(", "database_mode": "local"})");
        const std::string before = folder_->read_settings();
        testkit::SettingsLockBlocked blocked(vaultkeeper::SETTINGS_FILE());
        Screen s;
        QVERIFY(s.shown("radio_mode_client"));
        s.find<QRadioButton>("radio_mode_client")->click();
        const QString why = QString::fromStdString(phrasebook::get_t(
            "vault_mode_save_failed", lang, {{"ex", phrasebook::get_t("reason_in_the_way", lang)}}));
        QTRY_COMPARE(s.notice(), why);
        QVERIFY(s.find<QRadioButton>("radio_mode_local")->isChecked());
        QVERIFY(!s.find<QRadioButton>("radio_mode_client")->isChecked());
        QVERIFY(!s.shown("client_ip_input"));
        QCOMPARE(vaultkeeper::get_database_mode(), std::string("local"));
        QCOMPARE(folder_->read_settings(), before);
    }
}

// Another program holds the settings file's lock for longer than a change waits: the port typed
// and left is not told as stored (no restart is asked for); when the writer gives it up, the screen
// says why and shows the stored port again, or, when the screen was left meanwhile, the window says
// it.
void TestVaultroomView::a_field_change_the_writer_gives_up_is_told_and_taken_back() {
    for (const bool leave : {false, true}) {
        folder_->write_settings(R"({"language": "en", "database_mode": "client", "server_port": 8123})");
        testkit::SettingsLockHolder holder(vaultkeeper::SETTINGS_FILE());
        QVERIFY(holder.holds());
        Screen s;
        s.page.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&s.page));
        QVERIFY(s.shown("client_port_input"));
        s.type("client_port_input", "9100");
        QTRY_VERIFY(s.edit("client_port_input")->hasFocus());
        const QString why = QString::fromStdString(phrasebook::get_t(
            "server_settings_save_failed", "en", {{"ex", phrasebook::get_t("settings_held", "en")}}));
        if (leave) {
            QPointer<QWidget> view(s.view);
            s.page.clear_views();
            QTRY_VERIFY(!view);
            QTRY_COMPARE_WITH_TIMEOUT(s.notice(), why, 15000);
        } else {
            QTest::keyClick(s.edit("client_port_input"), Qt::Key_Return);  // typing ended
            QCOMPARE(vaultkeeper::get_server_settings().port, 9100);       // readers see it while it waits
            QTest::qWait(500);
            QVERIFY(s.notice() != en("restart_warning_net"));
            QTRY_COMPARE_WITH_TIMEOUT(s.notice(), why, 15000);
            QCOMPARE(s.edit("client_port_input")->text(), QStringLiteral("8123"));
            QVERIFY(s.notice() != en("restart_warning_net"));
        }
        QCOMPARE(vaultkeeper::get_server_settings().port, 8123);
        holder.release();
    }
}

void TestVaultroomView::typing_in_a_server_field_is_stored_after_a_pause_and_on_leaving() {
    folder_->write_settings(R"({"language": "en", "database_mode": "client"})");
    const fs::path file = vaultkeeper::SETTINGS_FILE();
    {
        Screen s;
        const std::string before = folder_->read_settings();
        s.type("client_ip_input", "192.168.100.200.lab1");  // 20 characters
        QCOMPARE(folder_->read_settings(), before);         // nothing written at each key
        QTRY_COMPARE(vaultkeeper::get_server_settings().ip, std::string("192.168.100.200.lab1"));
        // Typing and leaving the field at once (Tab) stores it too.
        s.type("client_ip_input", "10.0.0.7");
        QTest::keyClick(s.edit("client_ip_input"), Qt::Key_Tab);
        QTRY_COMPARE(vaultkeeper::get_server_settings().ip, std::string("10.0.0.7"));
        // Typing, then the screen is left before the pause ends.
        s.type("client_token_input", "last-value");
        QCOMPARE(vaultkeeper::get_server_settings().token, std::string(config::DEFAULT_API_TOKEN));
        QPointer<QWidget> view(s.view);
        s.page.clear_views();
        QTRY_VERIFY(!view);
    }
    QTRY_COMPARE(vaultkeeper::get_server_settings().token, std::string("last-value"));
}

void TestVaultroomView::restore_is_disabled_in_client_mode() {
    sql(config::BACKUP_DIR() / "Backup_Virure_zaz_2026-12-01.db", "CREATE TABLE t (v TEXT)");
    folder_->write_settings(R"({"language": "en", "database_mode": "client"})");
    config::reload();
    Screen s;
    QCOMPARE(s.find<QLabel>("restore_client_note")->text(), en("restore_client_mode_note"));
    QVERIFY(!s.find<QPushButton>("btn_restore_clinics")->isEnabled());
    QVERIFY(!s.find<QPushButton>("btn_restore_history")->isEnabled());
    QVERIFY(!s.find<ui::Dropdown>("dd_clinics")->isEnabled());
}

// A folder the program cannot write is refused before it is stored, with the folder and the
// reason. The superuser writes through permission bits, so the folders here are ones that nobody
// can add a file to: an immutable folder (when the file system lets the test mark it) and a folder
// of the kernel's process tree.
void TestVaultroomView::an_unwritable_database_folder_is_refused() {
    const fs::path immutable = folder_->dir / "sealed";
    fs::create_directories(immutable);
    struct Case {
        const char* name;
        fs::path folder;
    };
    std::vector<Case> cases{{"process tree", "/proc/self"}};
    if (testkit::set_immutable(immutable.string(), true)) cases.push_back({"immutable", immutable});
    const std::string settings_before = folder_->read_settings();
    for (const Case& c : cases) {
        Screen s;
        s.picked = QString::fromStdString(c.folder.string());
        s.click("btn_change_db");
        QTRY_VERIFY2(s.notice().contains(s.picked), c.name);
        QVERIFY2(s.notice().startsWith(QString::fromStdString(phrasebook::get_t("db_folder_unwritable", "en"))
                                           .section(QStringLiteral("{folder}"), 0, 0)),
                 qPrintable(s.notice()));
        QVERIFY2(!s.dialog("restart_dlg"), c.name);
        QVERIFY2(!vaultkeeper::get_custom_db_path(), c.name);
        QCOMPARE(folder_->read_settings(), settings_before);
        QCOMPARE(s.find<QLabel>("db_path_label")->text(),
                 en("current_db_label") + " " + en("db_default_folder"));
    }
    testkit::set_immutable(immutable.string(), false);
}

void TestVaultroomView::database_folder_change_warns_of_missing_files_and_exits() {
    const fs::path chosen = folder_->dir / "lab data";
    fs::create_directories(chosen);
    sql(chosen / "Invoices_history.db", "CREATE TABLE h (v TEXT)");
    Screen s;
    QCOMPARE(s.find<QLabel>("db_path_label")->text(), en("current_db_label") + " " + en("db_default_folder"));

    s.picked = QString();  // cancelled: nothing happens
    s.click("btn_change_db");
    QTRY_COMPARE(s.picks, 1);
    QVERIFY(!s.dialog("restart_dlg"));
    QVERIFY(!vaultkeeper::get_custom_db_path());

    s.picked = QString::fromStdString(chosen.string());
    s.click("btn_change_db");
    QTRY_VERIFY(s.dialog("restart_dlg"));
    QDialog* d = s.dialog("restart_dlg");
    QVERIFY(d->isModal());
    QCOMPARE(d->findChild<QLabel*>("dialog_message")->text(),
             QString("Warning! Missing files: Virure_zaz.db. They will be created automatically.\n\n") +
                 en("restart_warning"));
    QCOMPARE(vaultkeeper::get_custom_db_path(), std::optional<fs::path>(chosen));
    QCOMPARE(s.find<QLabel>("db_path_label")->text(), en("current_db_label") + " " + s.picked);
    QCOMPARE(config::DB_ROOT(), folder_->dir);  // the running program keeps its folder
    QCOMPARE(s.closes, 0);
    QTest::mouseClick(d->findChild<QPushButton*>("btn_exit_app"), Qt::LeftButton);
    QCOMPARE(s.closes, 1);

    s.click("btn_reset_db");
    QTRY_VERIFY(s.dialog("restart_dlg") &&
                s.dialog("restart_dlg")->findChild<QLabel*>("dialog_message")->text() ==
                    en("db_reset_success"));
    QVERIFY(!vaultkeeper::get_custom_db_path());
    QVERIFY(folder_->read_settings().find("custom_db_path") == std::string::npos);
    QCOMPARE(s.find<QLabel>("db_path_label")->text(), en("current_db_label") + " " + en("db_default_folder"));
}

void TestVaultroomView::backup_location_cloud_and_local() {
    sql(config::DB_ROOT() / "Virure_zaz.db", "CREATE TABLE t (v TEXT)");
    sql(config::BACKUP_DIR() / "Backup_Virure_zaz_2026-12-01.db", "CREATE TABLE t (v TEXT)");
    FakeMac mac;
    Screen s(&mac);
    QCOMPARE(s.find<QLabel>("path_label")->text(),
             en("current_path_label") + " " + QString::fromStdString(config::BACKUP_DIR().string()));
    QTRY_COMPARE(s.find<ui::Dropdown>("dd_clinics")->options().size(), std::size_t(1));

    // No cloud client: the install dialog; Download opens the page, Check Again keeps it open, Cancel
    // puts the choice back on local and stores nothing.
    s.find<QRadioButton>("radio_backup_cloud")->click();
    QTRY_VERIFY(s.dialog("gdrive_dlg"));
    QDialog* install = s.dialog("gdrive_dlg");
    QTest::mouseClick(install->findChild<QPushButton*>("btn_download"), Qt::LeftButton);
    QCOMPARE(s.opened, QStringList{en("gdrive_download_url")});
    QTest::mouseClick(install->findChild<QPushButton*>("btn_check_again"), Qt::LeftButton);
    QTRY_COMPARE(s.notice(), en("gdrive_not_found_title"));
    QVERIFY(s.dialog("gdrive_dlg"));
    QTest::mouseClick(install->findChild<QPushButton*>("btn_cancel"), Qt::LeftButton);
    QVERIFY(!s.dialog("gdrive_dlg"));
    QVERIFY(s.find<QRadioButton>("radio_backup_local")->isChecked());
    QCOMPARE(vaultkeeper::get_backup_mode(), std::string("local"));

    // The client appears: Check Again opens the picker at the drive; a cancelled picker changes nothing.
    s.find<QRadioButton>("radio_backup_cloud")->click();
    QTRY_VERIFY(s.dialog("gdrive_dlg"));
    mac.mounted = true;
    QTest::mouseClick(s.dialog("gdrive_dlg")->findChild<QPushButton*>("btn_check_again"), Qt::LeftButton);
    QTRY_COMPARE(s.picker_start, QString("/Volumes/GoogleDrive"));
    QTRY_VERIFY(s.find<QRadioButton>("radio_backup_local")->isChecked());
    QCOMPARE(vaultkeeper::get_backup_mode(), std::string("local"));

    // A chosen folder is stored with the mode "cloud" and gets the day's backup at once.
    const fs::path cloud = folder_->dir / "cloud backups";
    fs::create_directories(cloud);
    s.picked = QString::fromStdString(cloud.string());
    s.find<QRadioButton>("radio_backup_cloud")->click();
    QTRY_COMPARE(s.notice(), en("backup_path_saved"));
    QCOMPARE(vaultkeeper::get_backup_mode(), std::string("cloud"));
    QCOMPARE(vaultkeeper::get_backup_path(), cloud);
    QCOMPARE(s.find<QLabel>("path_label")->text(), en("current_path_label") + " " + s.picked);
    QTRY_VERIFY(s.find<ui::Dropdown>("dd_clinics")->options().size() == 1 &&
                s.find<ui::Dropdown>("dd_clinics")->options()[0].first.startsWith(s.picked));

    // Back to local: the default folder, its backups listed again, no notice of its own.
    s.find<QRadioButton>("radio_backup_local")->click();
    QTRY_COMPARE(vaultkeeper::get_backup_mode(), std::string("local"));
    QCOMPARE(vaultkeeper::get_backup_path(), config::BACKUP_DIR());
    QTRY_COMPARE(s.find<ui::Dropdown>("dd_clinics")->options()[0].second.left(31),
                 QString("Backup_Virure_zaz_2026-12-01.db"));
    // Every look at the mounted volumes ran on a worker.
    QCOMPARE(mac.on_ui_thread.load(), 0);
}

// Every control of the screen that writes a setting, with the settings file refusing the change at
// once (a folder stands where its lock file would be made: the superuser too is stopped) and with
// another program holding its lock through the whole wait: the control shows the stored value again,
// the window says in its language that the change was not stored and why, the file is as it was, and
// the window answered meanwhile (the write never waits on the UI thread). With the file writable,
// each change is stored and nothing is told as failed.
void TestVaultroomView::every_setting_control_shows_the_stored_value_when_its_write_fails() {
    const fs::path chosen = folder_->dir / "chosen data";
    fs::create_directories(chosen);
    const fs::path cloud = folder_->dir / "cloud backups";
    fs::create_directories(cloud);
    auto said = [](const char* key, const std::string& lang, const std::string& why) {
        return QString::fromStdString(phrasebook::get_t(key, lang, {{"ex", why}}));
    };
    auto folder_failed = [](const std::string& lang, const std::string& why) {
        return QString::fromStdString(
            phrasebook::get_t("error_generic", lang,
                              {{"ex", phrasebook::get_t("vault_db_folder_failed", lang, {{"ex", why}})}}));
    };
    auto checked = [](Screen& s, const char* radio) { return s.find<QRadioButton>(radio)->isChecked(); };
    auto text = [](Screen& s, const char* field) { return s.edit(field)->text(); };
    // Typed, left alone past the pause that stores it, then left by Tab.
    auto type_and_leave = [](Screen& s, const char* field, const QString& value) {
        s.type(field, value);
        QTest::qWait(700);
        QTest::keyClick(s.edit(field), Qt::Key_Tab);
    };
    auto start_server = [](Screen& s) {
        s.type("client_port_input", QString::number(testkit::free_port()));
        s.click("btn_start_stop_server");
    };
    auto serving = [](Screen& s) {
        return s.find<QPushButton>("btn_start_stop_server")->isEnabled() && vaultroom::server_running();
    };
    const std::string client =
        R"("database_mode": "client", "server_ip": "10.0.0.1", "server_port": 8123, "api_token": "tok")";
    struct Case {
        const char* name;
        std::string settings;  // the stored keys besides the language
        std::function<void(Screen&)> prepare;
        std::function<void(Screen&)> act;
        std::function<QString(const std::string& lang, const std::string& why)> told;
        std::function<bool(Screen&)> shows_stored;
        std::function<bool(Screen&)> stored_new;  // with the file writable
        const char* field = nullptr;              // a field left once more after the failure was told
    };
    const std::vector<Case> cases{
        {"database mode",
         R"("database_mode": "local")",
         {},
         [](Screen& s) { s.find<QRadioButton>("radio_mode_client")->click(); },
         [&](const std::string& l, const std::string& w) { return said("vault_mode_save_failed", l, w); },
         [&](Screen& s) { return checked(s, "radio_mode_local") && !s.shown("client_ip_input"); },
         [](Screen&) { return vaultkeeper::get_database_mode() == "client"; }},
        {"client address",
         client,
         {},
         [&](Screen& s) { type_and_leave(s, "client_ip_input", "10.0.0.99"); },
         [&](const std::string& l, const std::string& w) {
             return said("server_settings_save_failed", l, w);
         },
         [&](Screen& s) { return text(s, "client_ip_input") == "10.0.0.1"; },
         [](Screen&) { return vaultkeeper::get_server_settings().ip == "10.0.0.99"; },
         "client_ip_input"},
        {"client port",
         client,
         {},
         [&](Screen& s) { type_and_leave(s, "client_port_input", "9100"); },
         [&](const std::string& l, const std::string& w) {
             return said("server_settings_save_failed", l, w);
         },
         [&](Screen& s) { return text(s, "client_port_input") == "8123"; },
         [](Screen&) { return vaultkeeper::get_server_settings().port == 9100; },
         "client_port_input"},
        {"client token",
         client,
         {},
         [&](Screen& s) { type_and_leave(s, "client_token_input", "new-token"); },
         [&](const std::string& l, const std::string& w) {
             return said("server_settings_save_failed", l, w);
         },
         [&](Screen& s) { return text(s, "client_token_input") == "tok"; },
         [](Screen&) { return vaultkeeper::get_server_settings().token == "new-token"; },
         "client_token_input"},
        {"backup location",
         R"("mode": "cloud", "backup_path": ")" + cloud.string() + "\"",
         {},
         [](Screen& s) { s.find<QRadioButton>("radio_backup_local")->click(); },
         [&](const std::string& l, const std::string& w) {
             return QString::fromStdString(
                 vaultroom::error_text(phrasebook::get_t("vault_backup_folder_failed", l, {{"ex", w}}), l));
         },
         [&](Screen& s) { return checked(s, "radio_backup_cloud") && !checked(s, "radio_backup_local"); },
         [](Screen&) { return vaultkeeper::get_backup_mode() == "local"; }},
        {"server start",
         R"("database_mode": "server")",
         {},
         start_server,
         [&](const std::string& l, const std::string& w) {
             return said("vault_server_start_not_stored", l, w);
         },
         [&](Screen& s) {
             return !vaultroom::server_running() &&
                    s.find<QPushButton>("btn_start_stop_server")->text() == s.view->t("btn_start_server");
         },
         serving},
        {"server stop", R"("database_mode": "server")",
         [&](Screen& s) {
             start_server(s);
             QTRY_VERIFY_WITH_TIMEOUT(serving(s), 10000);
         },
         [](Screen& s) { s.click("btn_start_stop_server"); },
         [&](const std::string& l, const std::string& w) {
             return said("vault_server_stop_not_stored", l, w);
         },
         [&](Screen& s) {
             return serving(s) && checked(s, "radio_mode_server") &&
                    s.find<QPushButton>("btn_start_stop_server")->text() == s.view->t("btn_stop_server");
         },
         [](Screen& s) {
             return s.find<QPushButton>("btn_start_stop_server")->isEnabled() &&
                    !vaultroom::server_running() && vaultkeeper::get_database_mode() == "local";
         }},
        {"database folder",
         "\"database_mode\": \"local\"",
         {},
         [&](Screen& s) {
             s.picked = QString::fromStdString(chosen.string());
             s.click("btn_change_db");
         },
         folder_failed,
         [&](Screen& s) {
             return !s.dialog("restart_dlg") &&
                    s.find<QLabel>("db_path_label")->text() ==
                        s.view->t("current_db_label") + " " + s.view->t("db_default_folder");
         },
         [&](Screen& s) {
             return s.dialog("restart_dlg") &&
                    vaultkeeper::get_custom_db_path() == std::optional<fs::path>(chosen);
         }},
        {"database folder reset",
         "\"custom_db_path\": \"" + chosen.string() + "\"",
         {},
         [](Screen& s) { s.click("btn_reset_db"); },
         folder_failed,
         [&](Screen& s) {
             return !s.dialog("restart_dlg") &&
                    s.find<QLabel>("db_path_label")->text() ==
                        s.view->t("current_db_label") + " " + QString::fromStdString(chosen.string());
         },
         [&](Screen& s) { return s.dialog("restart_dlg") && !vaultkeeper::get_custom_db_path(); }},
    };
    enum class Fault { none, refused, held };
    struct Round {
        Fault fault;
        const char* lang;
    };
    QStringList failed;
    for (const Round round : {Round{Fault::refused, "en"}, Round{Fault::refused, "uk"},
                              Round{Fault::held, "uk"}, Round{Fault::none, "en"}}) {
        for (const Case& c : cases) {
            const QString name = QString("%1, %2, %3")
                                     .arg(c.name, round.lang)
                                     .arg(round.fault == Fault::none      ? "writable"
                                          : round.fault == Fault::refused ? "refused at once"
                                                                          : "lock held");
            folder_->write_settings("{\"language\": \"" + std::string(round.lang) + "\", " + c.settings +
                                    "}");
            Screen s;
            s.page.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&s.page));
            s.find<QTabWidget>("tabs_control")
                ->setCurrentIndex(c.name == std::string("backup location") ? 0 : 1);
            if (c.prepare) c.prepare(s);
            const std::string before = folder_->read_settings();
            std::optional<testkit::SettingsLockBlocked> refused;
            std::optional<testkit::SettingsLockHolder> held;
            if (round.fault == Fault::refused) refused.emplace(vaultkeeper::SETTINGS_FILE());
            if (round.fault == Fault::held) {
                held.emplace(vaultkeeper::SETTINGS_FILE());
                QVERIFY2(held->holds(), qPrintable(name));
            }
            // Why, in the window's words: never the system's.
            const std::string why = phrasebook::get_t(
                round.fault == Fault::refused ? "reason_in_the_way" : "settings_held", round.lang);
            const QString told = c.told(round.lang, why);
            // Every row is tried; the rows that fail are named together at the end.
            auto fails = [&](bool ok, const QString& what) {
                if (!ok) failed << name + ": " + what + " (the window says: " + s.notice() + ")";
                return !ok;
            };
            c.act(s);
            QTest::qWait(50);  // what the action left for the event loop has run
            if (round.fault == Fault::none) {
                fails(QTest::qWaitFor([&] { return c.stored_new(s); }, 10000), "not stored");
                settings::flush();
                fails(!s.page.current_notice() ||
                          (s.page.current_notice()->background() != ui::color::RED_700.q() &&
                           s.page.current_notice()->background() != ui::color::RED_600.q()),
                      "told as failed");
            } else if (!(held && fails(!s.notice().startsWith(told), "the window waited for the lock")) &&
                       // The action's outcome first: what a field's write says too may follow it.
                       !fails(QTest::qWaitFor([&] { return s.notice().section('\n', 0, 0) == told; }, 15000),
                              "not told") &&
                       // As long as any failure's notice, long enough to be read out.
                       !fails(s.page.current_notice()->msecs() >= ui::kReadNoticeMs, "told too briefly") &&
                       !fails(QTest::qWaitFor([&] { return c.shows_stored(s); }, 5000),
                              "the stored value not shown")) {
                if (c.field) {
                    // Leaving the field again (Enter) asks for no restart to apply what was not stored.
                    QTest::keyClick(s.edit(c.field), Qt::Key_Return);
                    QTest::qWait(100);
                    fails(s.notice() == told, "a restart asked for");
                }
                fails(folder_->read_settings() == before, "the file changed");
            }
            if (held) held->release();
            refused.reset();
            if (vaultroom::server_running()) vaultroom::stop_server(std::chrono::seconds(5));
            settings::flush();
        }
    }
    for (const QString& row : failed) qWarning().noquote() << row;
    QVERIFY2(failed.isEmpty(), qPrintable(QString::number(failed.size()) + " rows failed, named above"));
}

// The screen speaks the window's language (the profile's), whatever the settings file caches: a
// language stored in the profile whose copy in the settings file was not stored.
void TestVaultroomView::the_window_language_is_the_one_the_screen_is_given() {
    folder_->write_settings(R"({"language": "uk"})");
    ui::ScreenModules modules(QStringLiteral(QUORVEL_SCREENS_DIR));
    ui::ScreenPlugin* plugin = modules.find(QStringLiteral("vaultroom"));
    QVERIFY(plugin);
    ui::Page page;
    ui::ScreenContext context(database::Stores::from_config());
    database::LabProfile profile;
    profile.language = "en";
    context.set_profile(profile);
    QWidget* view = plugin->create_view(&page, context);
    page.push_view("/backup", view);
    QCOMPARE(view->findChild<QLabel*>("backup_title")->text(), en("backup_title"));
    QCOMPARE(view->findChild<QPushButton*>("btn_reset_db")->text(), en("btn_reset_db"));
}

void TestVaultroomView::module_loads_from_the_screens_folder() {
    ui::ScreenModules modules(QStringLiteral(QUORVEL_SCREENS_DIR));
    ui::ScreenPlugin* plugin = modules.find(QStringLiteral("vaultroom"));
    QVERIFY(plugin);
    ui::Page page;
    ui::ScreenContext context(database::Stores::from_config());
    database::LabProfile profile;
    profile.language = "en";
    context.set_profile(profile);
    QWidget* view = plugin->create_view(&page, context);
    page.push_view("/backup", view);
    QCOMPARE(view->findChild<QLabel*>("backup_title")->text(), en("backup_title"));
    QTest::mouseClick(view->findChild<QToolButton*>("btn_back"), Qt::LeftButton);
    QCOMPARE(page.route(), QString("/"));
}

void TestVaultroomView::tabs_read_an_ampersand_as_itself() {
    // "Database & Network": the "&" is no keyboard mark, it shows and reads as it is written.
    Screen s;
    QAccessibleInterface* bar =
        QAccessible::queryAccessibleInterface(s.find<QTabWidget>("tabs_control")->tabBar());
    QStringList names;
    for (int i = 0; i < bar->childCount(); ++i)
        if (bar->child(i)->role() == QAccessible::PageTab) names << bar->child(i)->text(QAccessible::Name);
    QCOMPARE(names, (QStringList{en("tab_backups"), en("tab_network")}));
    QVERIFY(en("tab_network").contains('&'));
}

// The cards stand white on the grey screen, their shadow outside them: also after a dialog over the
// screen has closed.
void TestVaultroomView::cards_are_white_before_and_after_a_dialog() {
    sql(config::BACKUP_DIR() / "Backup_Virure_zaz_2026-12-01.db", "CREATE TABLE t (v TEXT)");
    Screen s;
    s.page.refresh();
    QVERIFY(QTest::qWaitForWindowExposed(&s.page));
    auto* tabs = s.find<QTabWidget>("tabs_control");
    // A point in the card's right padding, halfway down, and one just outside its left edge.
    auto look = [&](const char* content, int tab) {
        tabs->setCurrentIndex(tab);
        QWidget* card = s.find<QWidget>(content)->parentWidget();
        const QImage shot = s.view->grab().toImage();
        const QPoint inside = card->mapTo(s.view, QPoint(card->width() - 6, card->height() / 2));
        const QPoint outside = card->mapTo(s.view, QPoint(-30, card->height() / 2));
        return std::pair{QColor(shot.pixel(inside)), QColor(shot.pixel(outside))};
    };
    struct Card {
        const char* content;
        int tab;
    } cards[] = {
        {"card_location", 0}, {"card_restore", 0}, {"db_settings_card", 1}, {"network_settings_card", 1}};
    auto all_white = [&](const char* when) {
        for (const Card& c : cards) {
            const auto [inside, outside] = look(c.content, c.tab);
            QVERIFY2(inside == QColor(Qt::white),
                     qPrintable(QString("%1, %2: %3").arg(when, c.content, inside.name())));
            QVERIFY2(outside != QColor(Qt::white), qPrintable(QString("%1, %2").arg(when, c.content)));
        }
    };
    all_white("built");

    // The restore's question, closed with Escape.
    tabs->setCurrentIndex(0);
    auto* dd = s.find<ui::Dropdown>("dd_clinics");
    QTRY_COMPARE(dd->options().size(), std::size_t(1));
    dd->set_value(dd->options()[0].first);
    s.click("btn_restore_clinics");
    QDialog* question = s.dialog("restore_dlg");
    QVERIFY(question);
    QVERIFY(QTest::qWaitForWindowExposed(question));
    QTest::keyClick(question->focusWidget() ? question->focusWidget() : question, Qt::Key_Escape);
    QTRY_VERIFY(!s.dialog("restore_dlg"));
    all_white("after the restore's question");
}

QTEST_MAIN(TestVaultroomView)
#include "test_view.moc"
