// The window as a screen reader in another process finds it over the AT-SPI bus: the program runs
// on the xcb platform with Qt's bridge, and atspi_client.py reads it and acts on it. Run by
// atspi_session.py, which gives the process a display and a private session bus of its own.
// A temp data folder, the real stores and screen modules.
#include <QApplication>
#include <QComboBox>
#include <QDate>
#include <QDialog>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

#include "config/config.h"
#include "mainwindow/editor.h"
#include "mainwindow/screen_table.h"
#include "mainwindow/services.h"
#include "mainwindow/shell.h"
#include "phrasebook/phrasebook.h"
#include "store_env/store_env.h"
#include "testkit/settle.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/screen_modules.h"
#include "ui/widgets.h"

namespace {

QString tr_key(const char* key, const char* lang) {
    return QString::fromStdString(phrasebook::get_t(key, lang));
}

// What the assistive tool answered: its exit status and what it printed.
struct Answer {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the tool against this process. The event loop keeps running meanwhile: the bridge answers
// the tool's questions on this thread.
Answer ask_bus(const QStringList& args) {
    QProcess tool;
    tool.start(QStringLiteral("/usr/bin/python3"),
               QStringList{QStringLiteral(QUORVEL_ATSPI_DIR "/atspi_client.py")} + args);
    Answer answer;
    if (!tool.waitForStarted(10000)) return answer;
    // An event loop of its own, not a polling wait: each question of the tool is answered at once.
    auto wait_for_end = [&tool](int msecs) {
        QEventLoop loop;
        QObject::connect(&tool, &QProcess::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(msecs, &loop, &QEventLoop::quit);
        if (tool.state() != QProcess::NotRunning) loop.exec();
    };
    wait_for_end(120000);
    if (tool.state() != QProcess::NotRunning) {
        tool.kill();
        wait_for_end(5000);
        return answer;
    }
    answer.status = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    answer.out = tool.readAllStandardOutput();
    answer.err = tool.readAllStandardError();
    return answer;
}

// A widget by its object name, or its nearest named parent's, with its class.
QString where(QWidget* widget) {
    const QString kind = QLatin1String(widget->metaObject()->className());
    for (QObject* o = widget; o; o = o->parent())
        if (!o->objectName().isEmpty()) return o->objectName() + (o == widget ? QString() : " / " + kind);
    return kind;
}

QString pid() { return QString::number(QApplication::applicationPid()); }

// What a walk of the program's windows over the bus found: how many windows and controls, and the
// controls that carry no name (a window: no title of its own; a check box: another one's name).
struct Walk {
    bool ok = false;
    int controls = 0;
    int windows = 0;
    QStringList unnamed;
};

Walk walk_bus() {
    Walk walk;
    const Answer answer = ask_bus({QStringLiteral("names"), pid()});
    if (answer.status != 0) {
        walk.unnamed << QString::fromUtf8(answer.err);
        return walk;
    }
    const QJsonObject found = QJsonDocument::fromJson(answer.out).object();
    walk.ok = true;
    walk.controls = found.value("controls").toInt();
    walk.windows = found.value("windows").toInt();
    for (const QJsonValue fault : found.value("unnamed").toArray()) {
        const QJsonObject f = fault.toObject();
        // The widget under the fault's middle names it in this program's own terms.
        QString widget;
        const QJsonArray box = f.value("extents").toArray();
        if (box.size() == 4) {
            const QRect shape(box[0].toInt(), box[1].toInt(), box[2].toInt(), box[3].toInt());
            QWidget* at = QApplication::widgetAt(shape.center());
            while (at && QRect(at->mapToGlobal(QPoint(0, 0)), at->size()) != shape) at = at->parentWidget();
            widget = at ? where(at) : QStringLiteral("?");
        }
        walk.unnamed << QStringLiteral("%1 > %2 [%3] %4")
                            .arg(f.value("window").toString(), f.value("role").toString(), widget,
                                 f.value("where").toString());
    }
    return walk;
}

struct Window {
    std::unique_ptr<ui::ScreenModules> screens;
    std::unique_ptr<ui::Page> page;
    mainwindow::Shell* shell = nullptr;
    explicit Window(const QString& screens_dir) {
        screens = std::make_unique<ui::ScreenModules>(screens_dir);
        page = std::make_unique<ui::Page>();
        shell = new mainwindow::Shell(page.get(), mainwindow::default_services(), screens.get());
        page->resize(1400, 1000);
        page->show();
    }
    bool start() {
        QSignalSpy done(shell, &mainwindow::Shell::started);
        shell->run_startup();
        return done.wait(30000);
    }
    template <class T>
    T* find(const QString& name) const {
        return page->findChild<T*>(name);
    }
    QString notice() const { return page->current_notice() ? page->current_notice()->text() : QString(); }
    // Chooses `lang` in the settings dialog and saves; returns when the window has re-labelled.
    bool switch_language(const char* lang) {
        QTest::mouseClick(find<QWidget>("nav_settings"), Qt::LeftButton);
        QDialog* dlg = page->dialog_tagged("settings_dlg");
        if (!dlg) return false;
        dlg->findChild<ui::Dropdown*>("settings_language")->set_value(lang);
        QTest::mouseClick(dlg->findChild<QPushButton*>("settings_save"), Qt::LeftButton);
        // A held notice (what a reload took from the draft) keeps its place; the confirmation joins it.
        return QTest::qWaitFor(
            [&] { return notice().split(QLatin1Char('\n')).contains(tr_key("settings_saved", lang)); },
            15000);
    }
};

// A dialog of the window, and how a user opens it (true once it stands open).
struct DialogCase {
    const char* route;
    const char* what;
    std::function<bool(Window&)> open;
};

bool click(QWidget* widget) {
    if (!widget) return false;
    QTest::mouseClick(widget, Qt::LeftButton);
    return true;
}

// Clicks the control `name` once the screen shows it enabled (screens build after their reads).
bool click(const Window& w, const char* name) {
    QWidget* found = nullptr;
    QTest::qWaitFor(
        [&] {
            found = w.find<QWidget>(QString::fromLatin1(name));
            return found && found->isVisible() && found->isEnabled();
        },
        15000);
    return click(found && found->isVisible() ? found : nullptr);
}

// The dialog that stands open over the window, once it does (the page's or one of a screen's own).
QDialog* open_dialog(const Window&) {
    QDialog* found = nullptr;
    QTest::qWaitFor(
        [&] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<QDialog*>(top); d && d->isVisible()) found = d;
            return found != nullptr;
        },
        15000);
    return found;
}

void close_dialogs(const Window& w) {
    for (QDialog* d : w.page->dialogs()) w.page->remove_dialogs_tagged(d->property("dialog_tag").toString());
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(top); d && d->isVisible()) d->close();
    QTest::qWaitFor([&] { return w.page->dialogs().empty(); }, 5000);
}

const DialogCase DIALOGS[] = {
    {"/", "settings", [](Window& w) { return click(w, "nav_settings") && open_dialog(w); }},
    {"/", "shade", [](Window& w) { return click(w, "shade_display") && open_dialog(w); }},
    {"/", "work split",
     [](Window& w) {
         QComboBox* combo = w.find<ui::Dropdown>("technician_dropdown")->combo();
         const int at = combo->findData(QStringLiteral("MULTIPLE"));
         if (at < 0) return false;
         combo->setCurrentIndex(at);
         emit combo->activated(at);
         return open_dialog(w) != nullptr;
     }},
    // The save road's message dialog (as "Invoice sent" and "Delivery failed"): nothing to save.
    {"/", "save road message", [](Window& w) { return click(w, "btn_save_only") && open_dialog(w); }},
    {"/clinicdesk", "add clinic", [](Window& w) { return click(w, "add_clinic_btn") && open_dialog(w); }},
    {"/clinicdesk", "profile field", [](Window& w) { return click(w, "tile_My Name") && open_dialog(w); }},
    {"/clinicdesk", "rename clinic",
     [](Window& w) {
         // A clinic to rename: added first when there is none.
         if (!QTest::qWaitFor([&] { return w.find<QWidget>("rename_clinic_btn") != nullptr; }, 1000)) {
             QDialog* add = click(w, "add_clinic_btn") ? open_dialog(w) : nullptr;
             if (!add) return false;
             add->findChild<QLineEdit*>("dialog_field")->setText(QStringLiteral("Bus Clinic"));
             click(add->findChild<QPushButton*>("dialog_action"));
             if (!QTest::qWaitFor([&] { return w.find<QWidget>("rename_clinic_btn") != nullptr; }, 15000))
                 return false;
             close_dialogs(w);
         }
         return click(w, "rename_clinic_btn") && open_dialog(w);
     }},
    {"/laboratory", "add technician",
     [](Window& w) {
         if (!QTest::qWaitFor([&] { return w.find<QTabWidget>("benchroom_tabs") != nullptr; }, 15000))
             return false;
         w.find<QTabWidget>("benchroom_tabs")->setCurrentIndex(1);
         return click(w, "btn_add_tech") && open_dialog(w);
     }},
    {"/history", "statistics", [](Window& w) { return click(w, "detailed_stats_btn") && open_dialog(w); }},
};

}  // namespace

class TestAtspiBus : public QObject {
    Q_OBJECT
    QTemporaryDir base_;
    std::unique_ptr<Window> w_;

  private slots:
    void initTestCase();
    void cleanupTestCase() { w_.reset(); }
    void a_history_row_is_edited_through_its_action_on_the_bus();
    void every_screen_and_dialog_names_its_controls_on_the_bus();
};

void TestAtspiBus::initTestCase() {
    if (qEnvironmentVariableIsEmpty("QUORVEL_ATSPI_SESSION"))
        QSKIP("needs the display and buses of atspi_session.py");
    QVERIFY(base_.isValid());
    qputenv("QUORVEL_BASE_DIR", base_.path().toLocal8Bit());
    config::reload();
    w_ = std::make_unique<Window>(QStringLiteral(QUORVEL_SCREENS_DIR));
    QVERIFY(w_->start());
    // One stored invoice of this month, which the history screen lists.
    casestore_test::Sql history(config::DB_HISTORY_PATH());
    history.rows(
        "INSERT INTO invoices (invoice_num, date, clinic, doctor, patient, total) VALUES (?, ?, ?, ?, ?, ?)",
        {std::string("A-17"), QDate::currentDate().toString(Qt::ISODate).toStdString(), std::string("Smile"),
         std::string("Dr Bondar"), std::string("Olena Bus"), 120.0});
}

// The row's actions are offered over the bus under their own names, and running one there does
// what the button does: "Edit invoice" opens the invoice in the editor.
void TestAtspiBus::a_history_row_is_edited_through_its_action_on_the_bus() {
    Window& w = *w_;
    w.page->go(QStringLiteral("/history"));
    QTableView* table = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(
        (table = w.find<QTableView>("history_table")) && table->isVisible() && table->model()->rowCount() > 0,
        15000);
    QVERIFY(testkit::settle());

    const Answer answer = ask_bus({QStringLiteral("act"), pid(), tr_key("edit_invoice", "uk")});
    QVERIFY2(answer.status == 0, answer.out.constData() + QByteArray(" ") + answer.err);
    const QJsonObject found = QJsonDocument::fromJson(answer.out).object();
    QCOMPARE(found.value("role").toString(), QStringLiteral("table cell"));
    QTRY_COMPARE_WITH_TIMEOUT(w.page->route(), QStringLiteral("/"), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(w.shell->draft().edited_invoice(), 15000);
    QCOMPARE(w.find<ui::TextField>("patient_input")->text(), QStringLiteral("Olena Bus"));
}

// Every screen and the dialogs a user opens there, in both languages, walked over the bus as a
// screen reader walks them: every shown, enabled control and every focus stop carries a name, and
// every window a title of its own. The counts are printed per screen and language.
void TestAtspiBus::every_screen_and_dialog_names_its_controls_on_the_bus() {
    Window& w = *w_;
    QStringList report;
    QStringList faults;
    auto count = [&](const QString& where, int windows) {
        QVERIFY(testkit::settle());
        const Walk walk = walk_bus();
        QVERIFY2(walk.ok, qPrintable(walk.unnamed.join('\n')));
        QVERIFY2(walk.windows >= windows, qPrintable(where));
        report << QStringLiteral("%1: %2 controls, %3 unnamed")
                      .arg(where)
                      .arg(walk.controls)
                      .arg(walk.unnamed.size());
        for (const QString& fault : walk.unnamed) faults << where + QStringLiteral(": ") + fault;
    };
    auto show = [&](const QString& route) {
        w.page->go(route);
        if (route == QLatin1String("/"))
            QTRY_VERIFY(w.page->top_view() == w.shell->editor()->view());
        else
            QTRY_VERIFY_WITH_TIMEOUT(w.page->top_view() && w.page->top_view() != w.shell->editor()->view() &&
                                         w.page->top_view()->isVisible(),
                                     15000);
    };
    for (const char* lang : {"uk", "en"}) {
        if (QString::fromStdString(w.shell->context().language) != QLatin1String(lang))
            QVERIFY(w.switch_language(lang));
        show(QStringLiteral("/"));
        count(QStringLiteral("%1 /").arg(lang), 1);
        for (const mainwindow::ScreenEntry& screen : mainwindow::default_screen_table()) {
            const QString route = QString::fromLatin1(screen.route);
            show(route);
            count(QStringLiteral("%1 %2").arg(lang, route), 1);
            if (QTest::currentTestFailed()) return;
            w.page->remove_alert_dialogs();
        }
        for (const DialogCase& dialog : DIALOGS) {
            show(QString::fromLatin1(dialog.route));
            QVERIFY2(dialog.open(w), dialog.what);
            count(QStringLiteral("%1 %2 %3").arg(lang, dialog.route, dialog.what), 2);
            close_dialogs(w);
            if (QTest::currentTestFailed()) return;
        }
    }
    qInfo().noquote() << report.join('\n');
    if (!faults.isEmpty()) qWarning().noquote() << faults.join('\n');
    QCOMPARE(faults.size(), 0);
}

QTEST_MAIN(TestAtspiBus)
#include "test_atspi_bus.moc"
