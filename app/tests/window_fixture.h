// The window tests' common parts: one window with its shell on the shared temp base folder, the
// set-up of that folder and the probe screens, and the small fixtures the editor's tests share.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCalendarWidget>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLayout>
#include <QListWidget>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QToolButton>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "config/config.h"
#include "config/console.h"
#include "config/settings_files.h"
#include "console_lines.h"
#include "database/database.h"
#include "database/queries.h"
#include "invoicing/composer.h"
#include "invoicing/draft.h"
#include "mainwindow/editor.h"
#include "mainwindow/helpers.h"
#include "mainwindow/services.h"
#include "mainwindow/shell.h"
#include "mainwindow/teeth_row.h"
#include "phrasebook/phrasebook.h"
#include "server_thread/server_thread.h"
#include "standin_screen.h"
#include "testkit/shown_text.h"
#include "testkit/testkit.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/progress_ring.h"
#include "ui/screen_modules.h"
#include "vaultkeeper/backups.h"
#include "vaultkeeper/connection_test.h"
#include "vaultkeeper/settings.h"

using mainwindow::json;

namespace windowtest {

// Points the program at a fresh temp base folder and lets the probe module stand in for the
// history and database screens (the other screens stay missing).
inline bool prepare_base(const QTemporaryDir& base, const QTemporaryDir& screens_dir) {
    if (!base.isValid() || !screens_dir.isValid()) return false;
    qputenv("QUORVEL_BASE_DIR", base.path().toLocal8Bit());
    config::reload();
    return QFile::copy(QStringLiteral(QUORVEL_TEST_SCREENS_DIR "/probe_screen.so"),
                       screens_dir.filePath("casebook.so")) &&
           QFile::copy(QStringLiteral(QUORVEL_TEST_SCREENS_DIR "/probe_screen.so"),
                       screens_dir.filePath("clinicdesk.so"));
}

// Stores `settings` as the whole settings file through the program's settings writer: after every
// change a window left queued, never behind the writer (whose later rename would bring those back).
inline void write_settings(const json& settings) {
    const std::string text = settings.dump(4);
    settings::change_now(config::SETTINGS_DIR() / "backup_settings.json",
                         [&](const settings::Content&) { return std::optional<std::string>(text); });
}

// One window with its shell, started on the shared temp base folder.
struct Window {
    std::unique_ptr<ui::ScreenModules> screens;
    std::unique_ptr<ui::Page> page;
    mainwindow::Shell* shell = nullptr;
    explicit Window(const QString& screens_dir,
                    mainwindow::Services services = mainwindow::default_services(),
                    mainwindow::ScreenTable table = mainwindow::default_screen_table()) {
        screens = std::make_unique<ui::ScreenModules>(screens_dir);
        page = std::make_unique<ui::Page>();
        shell = new mainwindow::Shell(page.get(), std::move(services), screens.get(), std::move(table));
        page->show();
    }
    bool start() {
        QSignalSpy done(shell, &mainwindow::Shell::started);
        shell->run_startup();
        return done.wait(30000);
    }
    mainwindow::Editor* editor() const { return shell->editor(); }
    // The window's controls are found by object name, as the user points at them on screen.
    template <class T>
    T* find(const QString& name) const {
        return page->findChild<T*>(name);
    }
    // The navigation button of a route ("settings" for the settings button) and its label.
    QToolButton* nav(const QString& route) const {
        return find<QToolButton>(route == "settings" ? QStringLiteral("nav_settings")
                                                     : "nav_" + route.mid(1));
    }
    QLabel* nav_label(const QString& route) const {
        return find<QLabel>(route == "settings" ? QStringLiteral("lbl_settings") : "lbl_" + route.mid(1));
    }
    // A stage date of the invoice being composed, by its key ("date_received" ...).
    std::string stage_date(const std::string& key) const {
        using invoicing::Stage;
        return shell->draft().stage_date(key == "date_received" ? Stage::received
                                         : key == "date_tryin"  ? Stage::tryin
                                                                : Stage::delivered);
    }
    QString notice() const { return page->current_notice() ? page->current_notice()->text() : QString(); }
    // Chooses `lang` in the settings dialog and saves; returns when the window has re-labelled.
    bool switch_language(const char* lang) {
        QTest::mouseClick(nav("settings"), Qt::LeftButton);
        QDialog* dlg = page->dialog_tagged("settings_dlg");
        if (!dlg) return false;
        dlg->findChild<ui::Dropdown*>("settings_language")->set_value(lang);
        QTest::mouseClick(dlg->findChild<QPushButton*>("settings_save"), Qt::LeftButton);
        const QString saved = QString::fromStdString(phrasebook::get_t("settings_saved", lang));
        // A held notice (what a reload took from the draft) keeps its place; the confirmation joins it.
        return QTest::qWaitFor([&] { return notice().split(QLatin1Char('\n')).contains(saved); }, 15000);
    }
    // The header's labels that show less than their whole text.
    QStringList cut_nav_labels() const {
        QStringList cut;
        for (QToolButton* button : page->findChildren<QToolButton*>()) {
            if (!button->objectName().startsWith("nav_")) continue;
            auto* label = find<QLabel>("lbl_" + button->objectName().mid(4));
            if (label->width() < label->sizeHint().width() ||
                button->width() < button->layout()->sizeHint().width())
                cut << label->text();
        }
        return cut;
    }
};

// A commit whose reply was lost is asked after for a second only: a server away for longer leaves
// the outcome unknown within the test's wait. The timing comes back as the guard goes.
inline auto asked_briefly() {
    const database::RemoteTiming kept = database::remote_timing();
    database::RemoteTiming brief = kept;
    brief.commit_ask_for = 1.0;
    database::set_remote_timing(brief);
    return qScopeGuard([kept] { database::set_remote_timing(kept); });
}

// A window in client mode on the real server on 127.0.0.1; local mode again once it is gone.
class ClientWindow {
  public:
    explicit ClientWindow(const QString& screens_dir) : port_(hold_.port()) {
        write_settings({{"database_mode", "client"}, {"server_ip", "127.0.0.1"}, {"server_port", port_}});
        config::reload();
        server_.emplace("127.0.0.1", port_);
        server_->start();
        bound_ = server_->wait_bound(std::chrono::seconds(10)) == std::optional<int>(0);
        window_.emplace(screens_dir);
    }
    ~ClientWindow() {
        window_.reset();
        server_.reset();
        write_settings({{"database_mode", "local"}});
        config::reload();
    }
    // The server bound and the window started on it, with its editor.
    bool start() { return bound_ && window_->start() && window_->editor(); }
    Window& window() { return *window_; }
    int port() const { return port_; }
    std::string server_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    testkit::PortHold hold_;
    int port_;
    std::optional<server::ServerThread> server_;
    bool bound_ = false;
    std::optional<Window> window_;
};

// Chooses `key` in a dropdown as a user does (the menu's activation).
inline void choose(ui::Dropdown* dropdown, const QString& key) {
    const int index = dropdown->combo()->findData(key);
    QVERIFY2(index >= 0, qPrintable(key));
    dropdown->combo()->setCurrentIndex(index);
    emit dropdown->combo()->activated(index);
}

inline QString uk(const char* key) { return QString::fromStdString(phrasebook::get_t(key, "uk")); }

// The workshop's tables in the main store: two technicians' prices and the template of "Crown".
inline void make_workshop() {
    database::get_safe_db_connection(database::Stores::from_config().main(), [](database::Connection& conn) {
        conn.execute("DROP TABLE IF EXISTS Tech_Processes");
        conn.execute("DROP TABLE IF EXISTS Tech_Templates");
        conn.execute(
            "CREATE TABLE Tech_Processes (id INTEGER PRIMARY KEY, technician TEXT, process_name TEXT, price "
            "REAL)");
        conn.execute(
            "CREATE TABLE Tech_Templates (id INTEGER PRIMARY KEY, service_name TEXT, technician TEXT, "
            "process_name TEXT, qty INTEGER DEFAULT 1, is_per_tooth INTEGER DEFAULT 1)");
        conn.execute(
            "INSERT INTO Tech_Processes (technician, process_name, price) VALUES "
            "('Anna', 'Crown', 150), ('Anna', 'Model', 20), ('Bob', 'Glaze', 0)");
        conn.execute(
            "INSERT INTO Tech_Templates (service_name, technician, process_name, qty, is_per_tooth) VALUES "
            "('Crown', 'Anna', 'Crown', 2, 1), ('Crown', 'Bob', 'Glaze', 1, 0)");
    });
}

inline invoicing::ClinicContext crown_clinic() {
    invoicing::ClinicContext c;
    c.name = "Smile";
    c.prices = {{"Crown \u2014 \u20b4 100", 100}, {"Scan \u2014 \u20b4 10", 10}};
    c.doctors = {"Dr A"};
    c.address = "Kyiv";
    return c;
}
}  // namespace windowtest
