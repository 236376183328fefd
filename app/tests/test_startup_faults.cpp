// Start-up on a broken installation: a data folder that cannot be made, and a main store that is
// not a database. Real folders, real stores and backups, the real window driven offscreen.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/folder_check.h"
#include "database/database.h"
#include "database/store_file.h"
#include "database/stores.h"
#include "mainwindow/folders.h"
#include "mainwindow/services.h"
#include "mainwindow/shell.h"
#include "phrasebook/phrasebook.h"
#include "replace_file/replace_file.h"
#include "testkit/full_disk.h"
#include "testkit/held_store.h"
#include "testkit/settle.h"
#include "testkit/testkit.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/screen_modules.h"
#include "ui/widgets.h"
#include "vaultkeeper/settings.h"

namespace fs = std::filesystem;

namespace {

QByteArray file_bytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool write_bytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QStringList main_store_backups() {
    return QDir(QString::fromStdString(config::BACKUP_DIR().string()))
        .entryList({QStringLiteral("Backup_Virure_zaz_*")}, QDir::Files, QDir::Name);
}

// The window after one start-up run, without screen modules unless `screens` names their folder
// (the program's modules set up their own tables at start-up).
struct StartedWindow {
    QTemporaryDir screens_dir;
    ui::ScreenModules screens;
    ui::Page page;
    mainwindow::Shell* shell = new mainwindow::Shell(&page, mainwindow::default_services(), &screens);
    bool started = false;
    explicit StartedWindow(const QString& modules = {})
        : screens(modules.isEmpty() ? screens_dir.path() : modules) {
        page.show();
        QSignalSpy done(shell, &mainwindow::Shell::started);
        shell->run_startup();
        started = done.wait(30000);
    }
    ~StartedWindow() { delete shell; }
};

}  // namespace

class TestStartupFaults : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;

  private slots:
    void a_folder_that_cannot_be_made_is_named_in_both_languages();
    void a_data_folder_that_takes_no_files_is_told_with_its_reason();
    void a_main_store_that_is_not_a_database_is_reported_and_kept();
    void a_stored_database_folder_that_cannot_be_used_opens_the_storage_screen();
    void a_tooth_pictures_folder_that_cannot_be_used_is_told_and_the_start_goes_on();
    void a_damaged_settings_file_is_kept_aside_and_told_in_both_languages();
    void a_store_that_cannot_be_set_up_is_told_and_leaves_no_empty_file();
    void another_programs_file_at_a_stores_name_is_told_and_left_as_it_is();
    void a_file_saved_over_a_killed_write_is_left_and_its_old_bytes_told();
    void a_hand_copy_put_back_after_a_crash_is_read_as_copied_and_the_log_told();
};

// Runs first, before anything in this process has decided the folders.
void TestStartupFaults::a_folder_that_cannot_be_made_is_named_in_both_languages() {
    QVERIFY(dir_.isValid());
    QVERIFY(write_bytes(dir_.filePath("plain_file"), "not a folder"));
    QVERIFY(QDir().mkpath(dir_.filePath("read_only")));
    QVERIFY(QFile::setPermissions(dir_.filePath("read_only"), QFile::ReadOwner | QFile::ExeOwner));
    struct Case {
        const char* name;
        QString base;    // the data home the program is told to use
        QString folder;  // the folder the message must name
        bool needs_permissions;
    };
    const Case cases[] = {
        {"under a plain file", dir_.filePath("plain_file/Quorvel"), dir_.filePath("plain_file/Quorvel/Data"),
         false},
        {"read-only folder", dir_.filePath("read_only"), dir_.filePath("read_only/Data"), true},
    };
    for (const Case& c : cases) {
        // Permissions do not stop the superuser; the plain-file case covers that account.
        if (c.needs_permissions && ::geteuid() == 0) continue;
        qputenv("QUORVEL_BASE_DIR", c.base.toLocal8Bit());
        QString shown;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            shown = box->text();
            box->accept();
        });
        bool ready = true;
        try {
            ready = mainwindow::prepare_folders();
        } catch (...) {
            QFAIL(qPrintable(QString("an exception escaped: %1").arg(c.name)));
        }
        QVERIFY2(!ready, c.name);
        QVERIFY2(!shown.isEmpty(), c.name);
        for (const char* lang : {"uk", "en"}) {
            const QString head = QString::fromStdString(phrasebook::get_t("startup_folder_error", lang))
                                     .section(QStringLiteral("{folder}"), 0, 0);
            QVERIFY2(shown.contains(head), qPrintable(QString("%1 (%2): %3").arg(c.name, lang, shown)));
        }
        QVERIFY2(shown.count(c.folder) == 2, qPrintable(shown));
    }
    QVERIFY(QFile::setPermissions(dir_.filePath("read_only"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    // With a usable folder the same call goes on quietly.
    QVERIFY(QDir().mkpath(dir_.filePath("good")));
    qputenv("QUORVEL_BASE_DIR", dir_.filePath("good").toLocal8Bit());
    QVERIFY(mainwindow::prepare_folders());
    QVERIFY(QDir(QString::fromStdString(config::DATA_DIR().string())).exists());
}

// The data folder exists but takes no file (a disk with free inodes but no free block; a read-only
// disk that already holds the Data, Temp and Backups folders and the settings file), or cannot be
// made (missing above it): the program does not start, and says which folder and why in the language
// the settings file names, else in both, each with the reason in its own words.
void TestStartupFaults::a_data_folder_that_takes_no_files_is_told_with_its_reason() {
    auto said = [](const char* key, const std::string& lang) {
        return QString::fromStdString(phrasebook::get_t(key, lang));
    };
    testkit::FullDisk full(dir_.filePath("full_disk").toStdString());
    auto prepared = [](const char* lang) {
        return [lang](const fs::path& folder) {
            for (const char* sub : {"Data", "Temp", "Backups"}) fs::create_directory(folder / sub);
            std::ofstream(folder / "backup_settings.json") << R"({"language": ")" << lang << R"("})";
        };
    };
    testkit::ReadOnlyDisk read_only_uk(dir_.filePath("ro_uk").toStdString(), prepared("uk"));
    testkit::ReadOnlyDisk read_only_en(dir_.filePath("ro_en").toStdString(), prepared("en"));
    struct Row {
        const char* name;
        bool usable;                     // the case can be made here (mounting needs the superuser)
        QString base;                    // the data folder the program is told to use
        std::vector<std::string> langs;  // the alert's languages
        const char* head_key;
        const char* reason_key;
        QString system_words;  // the system's reason, never in the alert
    };
    const Row rows[] = {
        {"full disk",
         full.made(),
         QString::fromStdString(full.folder().string()),
         {"uk", "en"},
         "startup_folder_unwritable",
         "folder_reason_full",
         QString::fromStdString(std::strerror(ENOSPC))},
        {"read-only, Ukrainian",
         read_only_uk.made(),
         QString::fromStdString(read_only_uk.folder().string()),
         {"uk"},
         "startup_folder_unwritable",
         "folder_reason_read_only",
         QString::fromStdString(std::strerror(EROFS))},
        {"read-only, English",
         read_only_en.made(),
         QString::fromStdString(read_only_en.folder().string()),
         {"en"},
         "startup_folder_unwritable",
         "folder_reason_read_only",
         QString::fromStdString(std::strerror(EROFS))},
        {"missing",
         true,
         dir_.filePath("nowhere/Quorvel"),
         {"uk", "en"},
         "startup_folder_error",
         "folder_reason_missing",
         QString::fromStdString(std::strerror(ENOENT))},
    };
    int tried = 0;
    for (const Row& row : rows) {
        if (!row.usable) continue;
        ++tried;
        qputenv("QUORVEL_BASE_DIR", row.base.toLocal8Bit());
        try {
            config::reload();  // the folders are decided anew by the start-up below
        } catch (const config::FolderError&) {
        }
        QString shown;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            shown = box->text();
            box->accept();
        });
        QVERIFY2(!mainwindow::prepare_folders(), row.name);
        QVERIFY2(shown.contains(row.base), qPrintable(shown));
        QVERIFY2(!shown.contains(row.system_words), qPrintable(shown));
        for (const std::string lang : {"uk", "en"}) {
            const bool spoken = std::find(row.langs.begin(), row.langs.end(), lang) != row.langs.end();
            const QString head = said(row.head_key, lang).section(QStringLiteral("{folder}"), 0, 0);
            const QString reason = "(" + said(row.reason_key, lang) + ")";
            QVERIFY2(shown.contains(head) == spoken && shown.contains(reason) == spoken,
                     qPrintable(QString("%1 (%2): %3").arg(row.name, QString::fromStdString(lang), shown)));
        }
    }
    QVERIFY(tried > 0);
    QVERIFY(QDir().mkpath(dir_.filePath("good")));
    qputenv("QUORVEL_BASE_DIR", dir_.filePath("good").toLocal8Bit());
    config::reload();
}

void TestStartupFaults::a_main_store_that_is_not_a_database_is_reported_and_kept() {
    const QString store = QString::fromStdString(config::DB_PATH());
    QByteArray noise(8192, '\0');
    std::mt19937 random(14);
    for (char& c : noise) c = static_cast<char>(random());
    QVERIFY(write_bytes(store, noise));
    // Yesterday's backup of the main store, when it was still sound, must survive the start.
    QVERIFY(QDir().mkpath(QString::fromStdString(config::BACKUP_DIR().string())));
    const QString older_name =
        QStringLiteral("Backup_Virure_zaz_%1.db")
            .arg(QDate::currentDate().addDays(-1).toString(QStringLiteral("yyyy-MM-dd")));
    const QString older = QDir(QString::fromStdString(config::BACKUP_DIR().string())).filePath(older_name);
    QVERIFY(write_bytes(older, QByteArray("SQLite format 3\0", 16) + QByteArray(4080, '\0')));
    const QByteArray older_bytes = file_bytes(older);

    StartedWindow window(QStringLiteral(QUORVEL_SCREENS_DIR));
    QVERIFY(window.started);
    QVERIFY(window.shell->editor());
    ui::Page& page = window.page;

    // A red notice names the file and says it cannot be read, in the window's language; the workshop
    // tables' set-up that failed on it is told beside it, neither taking the other's place.
    // SQLite's words for the damage are never shown: the reason is the program's.
    const QString unreadable = QString::fromStdString(phrasebook::get_t("main_store_unreadable", "uk"))
                                   .replace(QStringLiteral("{file}"), store)
                                   .replace(QStringLiteral("{reason}"),
                                            QString::fromStdString(phrasebook::get_t("store_damaged", "uk")));
    const QString setup = QString::fromStdString(
        phrasebook::get_t("store_setup_failed", "uk",
                          {{"file", fs::path(store.toStdString()).filename().string()},
                           {"folder", fs::path(store.toStdString()).parent_path().string()},
                           {"reason", phrasebook::get_t("store_damaged", "uk")}}));
    auto lines = [&] {
        return page.current_notice() ? page.current_notice()->text().split('\n') : QStringList();
    };
    auto told_unreadable = [&] { return lines().contains(unreadable); };
    QTRY_VERIFY2_WITH_TIMEOUT(lines().contains(setup) && told_unreadable(), qPrintable(lines().join(" | ")),
                              10000);
    QCOMPARE(page.current_notice()->background(), ui::color::RED.q());

    // The file is as it was, and no backup of it was made over the sound older one.
    QCOMPARE(file_bytes(store), noise);
    QCOMPARE(main_store_backups(), QStringList{older_name});
    QCOMPARE(file_bytes(older), older_bytes);
}

// A stored database folder that nobody can write (the superuser included: an immutable folder when
// the file system lets the test mark it, a folder of the kernel's process tree, a file where the
// folder should be, and a folder on a full disk). The start goes on in the default folder, says why in the
// window's language under a title that names what happened, and shows the storage screen; the setting stays.
void TestStartupFaults::a_stored_database_folder_that_cannot_be_used_opens_the_storage_screen() {
    const QString sealed = dir_.filePath("sealed");
    QVERIFY(QDir().mkpath(sealed));
    const QString plain = dir_.filePath("plain_db_folder");
    QVERIFY(write_bytes(plain, "not a folder"));
    QStringList folders{QStringLiteral("/proc/self"), plain};
    if (testkit::set_immutable(sealed.toStdString(), true)) folders << sealed;
    // A disk with free inodes but no free block (where the superuser may mount one of the test's own).
    testkit::FullDisk disk(dir_.filePath("disk").toStdString());
    const QString full = QString::fromStdString(disk.folder().string());
    if (disk.made()) folders << full;
    for (const QString& folder : folders) {
        const QString base = dir_.filePath("base_" + QString::number(folders.indexOf(folder)));
        QVERIFY(QDir().mkpath(base));
        const QByteArray settings =
            QByteArray(R"({"custom_db_path": ")") + folder.toUtf8() + QByteArray(R"("})");
        QVERIFY(write_bytes(QDir(base).filePath("backup_settings.json"), settings));
        qputenv("QUORVEL_BASE_DIR", base.toLocal8Bit());
        config::reload();
        QVERIFY2(mainwindow::prepare_folders(), qPrintable(folder));
        QCOMPARE(QString::fromStdString(config::DB_ROOT().string()), base);

        StartedWindow window;
        QVERIFY(window.started);
        ui::Page& page = window.page;
        QTRY_COMPARE_WITH_TIMEOUT(page.route(), QStringLiteral("/backup"), 10000);
        auto* box = page.findChild<QMessageBox*>(QStringLiteral("db_folder_unusable"));
        QVERIFY2(box && box->isVisible(), qPrintable(folder));
        QVERIFY2(box->text().contains(folder), qPrintable(box->text()));
        auto uk = [](const char* key) { return QString::fromStdString(phrasebook::get_t(key, "uk")); };
        QCOMPARE(box->windowTitle(), uk("db_folder_unusable_title"));
        QCOMPARE(box->button(QMessageBox::Ok)->text(), uk("ok"));
        if (folder == plain)
            QVERIFY2(box->text().contains("(" + uk("folder_reason_not_folder") + ")"),
                     qPrintable(box->text()));
        if (folder == full)
            QVERIFY2(box->text().contains("(" + uk("folder_reason_full") + ")"), qPrintable(box->text()));
        box->accept();
        const QJsonObject kept =
            QJsonDocument::fromJson(file_bytes(QDir(base).filePath("backup_settings.json"))).object();
        QCOMPARE(kept.value(QStringLiteral("custom_db_path")).toString(), folder);
    }
    testkit::set_immutable(sealed.toStdString(), false);
}

// The folder of the tooth pictures' copies cannot be made (a file stands at its name) or takes no
// file (a read-only disk mounted there that already holds a picture): the program starts all the
// same, and a red notice names the folder and the reason in the window's language.
void TestStartupFaults::a_tooth_pictures_folder_that_cannot_be_used_is_told_and_the_start_goes_on() {
    QVERIFY(QDir().mkpath(dir_.filePath("teeth_file")));
    QVERIFY(write_bytes(dir_.filePath("teeth_file/teeth"), "not a folder"));
    QVERIFY(QDir().mkpath(dir_.filePath("teeth_ro/teeth")));
    testkit::ReadOnlyDisk read_only(
        dir_.filePath("teeth_ro/teeth").toStdString(),
        [](const fs::path& folder) { std::ofstream(folder / "11.png") << "png"; });
    const struct Row {
        const char* name;
        bool usable;  // the case can be made here (mounting needs the superuser)
        QString base;
        const char* reason_key;
        int system_error;  // its words are never shown
    } rows[] = {
        {"a file at the folder's name", true, dir_.filePath("teeth_file"), "folder_reason_not_folder",
         EEXIST},
        {"a read-only disk", read_only.made(), dir_.filePath("teeth_ro"), "folder_reason_read_only", EROFS},
    };
    auto uk = [](const char* key) { return QString::fromStdString(phrasebook::get_t(key, "uk")); };
    for (const Row& row : rows) {
        if (!row.usable) continue;
        qputenv("QUORVEL_BASE_DIR", row.base.toLocal8Bit());
        config::reload();
        QPointer<QWidget> alert;
        QTimer::singleShot(0, [&] {
            alert = QApplication::activeModalWidget();
            if (alert) alert->close();
        });
        QVERIFY2(mainwindow::prepare_folders(), row.name);
        QCoreApplication::processEvents();
        QVERIFY2(!alert, row.name);

        StartedWindow window;
        QVERIFY2(window.started && window.shell->editor(), row.name);
        const QString folder = QDir(row.base).filePath(QStringLiteral("teeth"));
        const QString head = uk("teeth_folder_unusable").section(QStringLiteral("{folder}"), 0, 0);
        QTRY_VERIFY_WITH_TIMEOUT(
            window.page.current_notice() && window.page.current_notice()->text().contains(folder), 10000);
        const QString text = window.page.current_notice()->text();
        QVERIFY2(text.startsWith(head) && text.contains("(" + uk(row.reason_key) + ")") &&
                     !text.contains(QString::fromStdString(std::strerror(row.system_error))),
                 qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(row.name), text)));
        QCOMPARE(window.page.current_notice()->background(), ui::color::RED.q());
    }
    QVERIFY(QDir().mkpath(dir_.filePath("after_teeth")));
    qputenv("QUORVEL_BASE_DIR", dir_.filePath("after_teeth").toLocal8Bit());
    config::reload();
}

void TestStartupFaults::a_damaged_settings_file_is_kept_aside_and_told_in_both_languages() {
    const QString settings = QString::fromStdString(vaultkeeper::SETTINGS_FILE().string());
    const QByteArray client = R"({"database_mode": "client", "server_ip": "10.0.0.7", "server_port": 8123,)"
                              R"( "api_token": "lab-token", "language": "en"})";
    const QByteArray huge = R"({"database_mode": "client", "pad": ")" + QByteArray(3 << 20, 'x') + R"("})";
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* reason_key;
        QString reason_part;  // a part of the reason that names what was found
    };
    const Case cases[] = {
        {"cut short", client.left(client.size() / 2), "settings_reason_not_json", {}},
        {"not JSON", "mode=client\nserver=10.0.0.7\n", "settings_reason_not_json", {}},
        {"empty", "", "settings_reason_empty", {}},
        {"no object", "[1, 2, 3]", "settings_reason_not_object", {}},
        {"too large", huge, "settings_reason_too_large", QString::number(huge.size())},
    };
    for (const Case& c : cases) {
        for (const QString& left :
             QDir(QFileInfo(settings).path()).entryList({"backup_settings.json.damaged*"}))
            QFile::remove(QFileInfo(settings).dir().filePath(left));
        QVERIFY(write_bytes(settings, c.bytes));
        QString shown;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            shown = box->text();
            QCOMPARE(box->objectName(), QStringLiteral("settings_damaged"));
            box->accept();
        });
        QVERIFY2(mainwindow::prepare_folders(), c.name);
        // Both languages say what was found and where the file is kept.
        const QString kept = settings + ".damaged";
        for (const char* lang : {"uk", "en"}) {
            const QString head = QString::fromStdString(phrasebook::get_t("startup_settings_damaged", lang))
                                     .section(QStringLiteral("{file}"), 0, 0);
            const QString reason = QString::fromStdString(phrasebook::get_t(c.reason_key, lang))
                                       .section(QStringLiteral("{"), 0, 0);
            QVERIFY2(shown.contains(head) && shown.contains(reason),
                     qPrintable(QString("%1 (%2): %3").arg(c.name, lang, shown)));
        }
        QVERIFY2(shown.count(kept) == 2, qPrintable(shown));
        if (!c.reason_part.isEmpty()) QVERIFY2(shown.contains(c.reason_part), qPrintable(shown));
        // Kept byte for byte; what the program writes now goes to a new file beside it.
        QCOMPARE(file_bytes(kept), c.bytes);
        QVERIFY2(!QFile::exists(settings), c.name);
        vaultkeeper::set_cached_language("uk");
        QCOMPARE(file_bytes(kept), c.bytes);
        QVERIFY(QFile::exists(settings));
    }

    // A sound client file that a text editor saved with a byte-order mark is read as it is.
    QVERIFY(write_bytes(settings, "\xEF\xBB\xBF" + client));
    bool asked = false;
    QTimer::singleShot(0, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            asked = true;
            box->accept();
        }
    });
    QVERIFY(mainwindow::prepare_folders());
    QVERIFY(!asked);
    config::reload();
    QCOMPARE(config::DATABASE_MODE(), std::string("client"));
    QCOMPARE(config::SERVER_PORT(), 8123);
    QCOMPARE(vaultkeeper::get_server_settings().token, std::string("lab-token"));
    vaultkeeper::set_cached_language("uk");
    QCOMPARE(vaultkeeper::get_database_mode(), std::string("client"));
    QFile::remove(settings);
    config::reload();
}

// The stores cannot be set up: the settings folder on a disk with three blocks free (the folder
// check's one block fits, a store's first page and its journal do not), a main store that cannot be
// written (as one a start with sudo left to root; here read-only for the superuser too), a folder at
// the history store's name. The window comes up and says which file, in which folder and why, in
// its language; the store files the start made and could not fill are not left behind empty.
void TestStartupFaults::a_store_that_cannot_be_set_up_is_told_and_leaves_no_empty_file() {
    ui::ScreenModules present(QStringLiteral(QUORVEL_SCREENS_DIR));
    if (!present.present(QStringLiteral("benchroom")))
        QSKIP("the benchroom module is not part of this build");
    enum class Fault { nearly_full, read_only_main, folder_at_history };
    struct Row {
        const char* name;
        Fault fault;
        const char* lang;
    };
    const Row rows[] = {
        {"nearly full disk, uk", Fault::nearly_full, "uk"},
        {"nearly full disk, en", Fault::nearly_full, "en"},
        {"read-only main store, uk", Fault::read_only_main, "uk"},
        {"read-only main store, en", Fault::read_only_main, "en"},
        {"folder at the history store's name, uk", Fault::folder_at_history, "uk"},
        {"folder at the history store's name, en", Fault::folder_at_history, "en"},
    };
    int tried = 0;
    for (const Row& row : rows) {
        const std::string lang = row.lang;
        const QString tag = QString::number(&row - rows);
        auto settle_language = [&](const fs::path& folder) {
            std::ofstream(folder / "backup_settings.json") << R"({"language": ")" << lang << R"("})";
        };
        std::optional<testkit::NearlyFullDisk> disk;
        std::optional<testkit::ReadOnlyFile> read_only;
        fs::path base = dir_.filePath("stores_" + tag).toStdString();
        if (row.fault == Fault::nearly_full) {
            disk.emplace(base, 3 * 4096, settle_language);
            if (!disk->made()) continue;  // mounting needs the superuser
            base = disk->folder();
        } else {
            fs::create_directories(base);
            settle_language(base);
        }
        // With the history store, the tooth pictures' folder cannot be used either (a file at its
        // name): both are told, neither taking the other's place.
        if (row.fault == Fault::folder_at_history) std::ofstream(base / "teeth") << "not a folder";
        qputenv("QUORVEL_BASE_DIR", QByteArray::fromStdString(base.string()));
        config::reload();
        QVERIFY2(mainwindow::prepare_folders(), row.name);
        const fs::path main_store = config::DB_PATH(), history_store = config::DB_HISTORY_PATH();
        std::vector<std::pair<fs::path, const char*>> told;  // the files the window names, and why
        if (row.fault == Fault::nearly_full) {
            told = {{history_store, "store_disk_full"}, {main_store, "store_disk_full"}};
        } else if (row.fault == Fault::read_only_main) {
            {
                StartedWindow first(QStringLiteral(QUORVEL_SCREENS_DIR));  // the stores as a start made them
                QVERIFY2(first.started, row.name);
            }
            read_only.emplace(main_store);
            if (!read_only->made()) continue;
            told = {{main_store, "store_read_only"}};
        } else {
            fs::create_directory(history_store);
            told = {{history_store, "store_cannot_open"}};
        }
        ++tried;

        StartedWindow window(QStringLiteral(QUORVEL_SCREENS_DIR));
        QVERIFY2(window.started && window.shell->editor(), row.name);
        for (const auto& [file, reason] : told) {
            const QString expected =
                QString::fromStdString(phrasebook::get_t("store_setup_failed", lang,
                                                         {{"file", file.filename().string()},
                                                          {"folder", file.parent_path().string()},
                                                          {"reason", phrasebook::get_t(reason, lang)}}));
            QTRY_VERIFY2_WITH_TIMEOUT(
                window.page.current_notice() &&
                    window.page.current_notice()->text().split('\n').contains(expected),
                qPrintable(QStringLiteral("%1: %2 (shown: %3)")
                               .arg(QLatin1String(row.name), expected,
                                    window.page.current_notice() ? window.page.current_notice()->text()
                                                                 : QStringLiteral("nothing"))),
                10000);
        }
        QCOMPARE(window.page.current_notice()->background(), ui::color::RED.q());
        // What the start made of the stores and could not fill is gone; what stood there before stays.
        for (const fs::path& store : {main_store, history_store}) {
            std::error_code ec;
            QTRY_VERIFY2(
                !fs::is_regular_file(store, ec) || fs::file_size(store, ec) > 0,
                qPrintable(QStringLiteral("%1: %2 is left empty")
                               .arg(QLatin1String(row.name), QString::fromStdString(store.string()))));
        }
        if (row.fault == Fault::read_only_main) QVERIFY(fs::file_size(main_store) > 0);
        if (row.fault == Fault::folder_at_history) {
            QVERIFY(fs::is_directory(history_store));
            const QString teeth = QString::fromStdString(
                phrasebook::get_t("teeth_folder_unusable", lang,
                                  {{"folder", (base / "teeth").string()},
                                   {"reason", phrasebook::get_t("folder_reason_not_folder", lang)}}));
            QVERIFY2(window.page.current_notice()->text().split('\n').contains(teeth),
                     qPrintable(window.page.current_notice()->text()));
        }
    }
    QVERIFY(tried > 0);
    QVERIFY(QDir().mkpath(dir_.filePath("after_stores")));
    qputenv("QUORVEL_BASE_DIR", dir_.filePath("after_stores").toLocal8Bit());
    config::reload();
}

// Another program's SQLite file at a store's name (its own table "notes", none of this program's):
// the start, its screens' set-up included, writes nothing into it, says so in the window's language
// naming the file, and shows none of its tables as a clinic. Held by the other program (a
// transaction of its own) for longer than the start's look waits, it is told as a file the start
// could not read, and left as it is also once the other program lets it go.
void TestStartupFaults::another_programs_file_at_a_stores_name_is_told_and_left_as_it_is() {
    struct Row {
        const char* name;
        bool main;  // the main store's name, else the history store's
        const char* lang;
        bool held;  // held by another connection through the start
    };
    const Row rows[] = {
        {"at the main store's name, uk", true, "uk", false},
        {"at the history store's name, en", false, "en", false},
        {"held through the start at the main store's name, uk", true, "uk", true},
        {"held through the start at the main store's name, en", true, "en", true},
    };
    database::set_store_look_wait(std::chrono::milliseconds(300));
    for (const Row& row : rows) {
        const fs::path base = dir_.filePath("foreign_" + QString::number(&row - rows)).toStdString();
        fs::create_directories(base);
        std::ofstream(base / "backup_settings.json") << R"({"language": ")" << row.lang << R"("})";
        qputenv("QUORVEL_BASE_DIR", QByteArray::fromStdString(base.string()));
        config::reload();
        QVERIFY2(mainwindow::prepare_folders(), row.name);
        const fs::path file = row.main ? config::DB_PATH() : config::DB_HISTORY_PATH();
        {
            sqlite3* db = nullptr;
            QCOMPARE(sqlite3_open(file.c_str(), &db), SQLITE_OK);
            QCOMPARE(sqlite3_exec(db,
                                  "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);"
                                  "INSERT INTO notes (body) VALUES ('buy milk'), ('call the lab');",
                                  nullptr, nullptr, nullptr),
                     SQLITE_OK);
            sqlite3_close(db);
        }
        const QByteArray before = file_bytes(QString::fromStdString(file.string()));
        std::optional<testkit::HeldStore> holder;
        if (row.held) {
            holder.emplace(file, false);
            QVERIFY2(holder->held(), row.name);
        }

        StartedWindow window(QStringLiteral(QUORVEL_SCREENS_DIR));
        QVERIFY2(window.started && window.shell->editor(), row.name);
        const std::string reason =
            row.held ? phrasebook::get_t("store_not_looked_at", row.lang,
                                         {{"reason", phrasebook::get_t("store_look_busy", row.lang)}})
                     : phrasebook::get_t("store_not_ours", row.lang);
        const QString expected =
            QString::fromStdString(phrasebook::get_t("store_setup_failed", row.lang,
                                                     {{"file", file.filename().string()},
                                                      {"folder", file.parent_path().string()},
                                                      {"reason", reason}}));
        QTRY_VERIFY2_WITH_TIMEOUT(
            window.page.current_notice() &&
                window.page.current_notice()->text().split('\n').contains(expected),
            qPrintable(QStringLiteral("%1: %2 (shown: %3)")
                           .arg(QLatin1String(row.name), expected,
                                window.page.current_notice() ? window.page.current_notice()->text()
                                                             : QStringLiteral("nothing"))),
            10000);
        QCOMPARE(window.page.current_notice()->background(), ui::color::RED.q());
        // Let go, the file is still left alone: every work of the start has ended by then.
        if (holder) holder->release();
        QVERIFY2(testkit::settle(), row.name);
        auto* clinics = window.page.findChild<ui::Dropdown*>(QStringLiteral("clinic_dropdown"));
        QVERIFY(clinics);
        for (int i = 0; i < clinics->combo()->count(); ++i)
            QVERIFY2(!clinics->combo()->itemText(i).contains(QStringLiteral("notes")), row.name);
        QCOMPARE(file_bytes(QString::fromStdString(file.string())), before);
        // The other store is this program's and was set up as always.
        const fs::path other = row.main ? config::DB_HISTORY_PATH() : config::DB_PATH();
        QVERIFY2(fs::exists(other) && fs::file_size(other) > 0, row.name);
    }
    database::set_store_look_wait(std::chrono::milliseconds(0));
    QVERIFY(QDir().mkpath(dir_.filePath("after_foreign")));
    qputenv("QUORVEL_BASE_DIR", dir_.filePath("after_foreign").toLocal8Bit());
    config::reload();
}

// A workbook of two names whose write in place a killed run left unfinished, saved since by another
// program: the start leaves the save as it is, keeps the old bytes in the journal folder and names
// both files in a red notice in the window's language.
void TestStartupFaults::a_file_saved_over_a_killed_write_is_left_and_its_old_bytes_told() {
    const fs::path base = dir_.filePath("kept").toStdString();
    fs::create_directories(base);
    std::ofstream(base / "backup_settings.json") << R"({"language": "en"})";
    qputenv("QUORVEL_BASE_DIR", QByteArray::fromStdString(base.string()));
    config::reload();
    QVERIFY(mainwindow::prepare_folders());
    const fs::path book = base / "Prices.xlsx";
    const QByteArray old_bytes(100 << 10, 'o'), saved(90 << 10, 's');
    QVERIFY(write_bytes(QString::fromStdString(book.string()), old_bytes));
    fs::create_hard_link(book, base / "Prices-link.xlsx");
    const pid_t child = ::fork();
    if (child == 0) {
        replace_file::set_step_hook([](std::string_view step) {
            if (step == "write") ::raise(SIGKILL);
        });
        try {
            replace_file::write(book, std::string(120 << 10, 'n'));
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY2(WIFSIGNALED(status), "the write was not cut short");
    QVERIFY(write_bytes(QString::fromStdString(book.string()), saved));
    config::reload();
    QCOMPARE(config::KEPT_OLD_BYTES().size(), std::size_t{1});
    const fs::path copy = config::KEPT_OLD_BYTES()[0].copy;

    StartedWindow window;
    QVERIFY(window.started && window.shell->editor());
    const QString expected = QString::fromStdString(
        phrasebook::get_t("file_kept_beside", "en", {{"file", book.string()}, {"copy", copy.string()}}));
    QTRY_VERIFY2_WITH_TIMEOUT(
        window.page.current_notice() && window.page.current_notice()->text().split('\n').contains(expected),
        qPrintable(window.page.current_notice() ? window.page.current_notice()->text()
                                                : QStringLiteral("nothing")),
        10000);
    QCOMPARE(window.page.current_notice()->background(), ui::color::RED.q());
    QCOMPARE(file_bytes(QString::fromStdString(book.string())), saved);
    QCOMPARE(file_bytes(QString::fromStdString(copy.string())), old_bytes);
    QVERIFY(QDir().mkpath(dir_.filePath("after_kept")));
    qputenv("QUORVEL_BASE_DIR", dir_.filePath("after_kept").toLocal8Bit());
    config::reload();
}

// The main store copied by hand while the program was idle, then more saves (the log folded into the
// file between them), a crash (kill -9) leaving a log, and the copy put back over the store: the
// start reads the store as the copy, keeps the log whole beside it and names it in a red notice in
// the window's language.
void TestStartupFaults::a_hand_copy_put_back_after_a_crash_is_read_as_copied_and_the_log_told() {
    const fs::path base = dir_.filePath("copy_put_back").toStdString();
    fs::create_directories(base);
    std::ofstream(base / "backup_settings.json") << R"({"language": "en"})";
    qputenv("QUORVEL_BASE_DIR", QByteArray::fromStdString(base.string()));
    config::reload();
    QVERIFY(mainwindow::prepare_folders());
    const fs::path store = config::DB_ROOT() / "Virure_zaz.db";
    const fs::path copy = base / "copy.db";
    const auto save = [&](const std::string& v) {
        database::get_safe_db_connection(
            database::Store::local(store.string()), [&](database::Connection& c) {
                c.execute("CREATE TABLE IF NOT EXISTS My_Info (\"My Name\" TEXT)");
                c.execute("CREATE TABLE IF NOT EXISTS saves (v TEXT)");
                c.execute("INSERT INTO saves VALUES (?)", {v});
            });
    };
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            for (int i = 0; i < 30; ++i) save("before the copy " + std::to_string(i));
            if (!database::fold_log(store.string(), std::chrono::seconds(30))) ::_exit(4);
            fs::copy_file(store, copy);
            for (int i = 0; i < 20; ++i) save("after the copy " + std::to_string(i));
            if (!database::fold_log(store.string(), std::chrono::seconds(30))) ::_exit(5);
            for (int i = 0; i < 10; ++i) save("in the log " + std::to_string(i));
        } catch (...) {
            ::_exit(3);
        }
        ::raise(SIGKILL);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY2(WIFSIGNALED(status), "the saving process did not run through");
    QVERIFY(fs::file_size(store.string() + "-wal") > 32);
    fs::copy_file(copy, store, fs::copy_options::overwrite_existing);

    StartedWindow window;
    QVERIFY(window.started && window.shell->editor());
    const std::vector<std::string> set_aside = database::logs_set_aside();
    QVERIFY(!set_aside.empty());
    const fs::path kept = set_aside.back();
    QCOMPARE(kept.parent_path(), store.parent_path());
    const QString expected =
        QString::fromStdString(phrasebook::get_t("log_set_aside", "en",
                                                 {{"file", "Virure_zaz.db"},
                                                  {"folder", store.parent_path().string()},
                                                  {"log", kept.filename().string()}}));
    QTRY_VERIFY2_WITH_TIMEOUT(
        window.page.current_notice() && window.page.current_notice()->text().split('\n').contains(expected),
        qPrintable(window.page.current_notice() ? window.page.current_notice()->text()
                                                : QStringLiteral("nothing")),
        10000);
    QCOMPARE(window.page.current_notice()->background(), ui::color::RED.q());
    const long long rows =
        database::get_safe_db_connection(database::Store::local(store.string()), [](database::Connection& c) {
            return c.execute("SELECT count(*) FROM saves").fetchone()->at(0).as_int();
        });
    QCOMPARE(rows, 30LL);
    QVERIFY(QDir().mkpath(dir_.filePath("after_copy_put_back")));
    qputenv("QUORVEL_BASE_DIR", dir_.filePath("after_copy_put_back").toLocal8Bit());
    config::reload();
}

QTEST_MAIN(TestStartupFaults)
#include "test_startup_faults.moc"
