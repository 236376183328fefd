// Where the keyboard stands, and what a screen reader hears, around the window's dialogs, driven by
// the keys a user presses: a question whose work waits for a store another workstation holds keeps
// the keyboard on its busy action (a second press and Escape change nothing) and the window tells
// how it ended; a saved dialog gives the keyboard back to the control that opened it; letters typed
// on a closed dropdown are heard as the box with its new value; a reader that reviews the whole window
// meanwhile ends nothing. Both languages, a temp data folder, the
// real stores and screen modules, offscreen. Run inside atspi_session.py (a display with a window
// manager and a real AT-SPI bus) the keys come from the display's keyboard and a screen reader in
// another process says what it hears.
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QChildEvent>
#include <QComboBox>
#include <QDate>
#include <QDialog>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "mainwindow/shell.h"
#include "phrasebook/phrasebook.h"
#include "seeded_window.h"
#include "store_env/store_env.h"
#include "testkit/atspi_bus.h"
#include "testkit/competitor.h"
#include "testkit/dropdown_pick.h"
#include "testkit/keyboard.h"
#include "testkit/settle.h"
#include "ui/confirm_dialog.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/widgets.h"

using realwindow::where;
using realwindow::Window;
using testkit::with_focus;

namespace {

QString tr_key(const char* key, const char* lang) {
    return QString::fromStdString(phrasebook::get_t(key, lang));
}

// The window in the language `lang`, switched to when it shows another one.
bool in_language(Window& w, const char* lang) {
    // The screens take the language once the window has read the stored profile again.
    return w.shell->context().language == lang || (w.switch_language(lang) && testkit::settle());
}

// A key as a user presses it: its Qt key, its name on the display's keyboard (x_keys.py) and the
// text it types.
struct Key {
    Qt::Key key;
    const char* on_display;
    char text = 0;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
};
const Key kTab{Qt::Key_Tab, "Tab"};
const Key kSpace{Qt::Key_Space, "space", ' '};
const Key kEscape{Qt::Key_Escape, "Escape"};
const Key kReturn{Qt::Key_Return, "Return"};
const Key kSelectAll{Qt::Key_A, "Ctrl+a", 0, Qt::ControlModifier};

// The bound of every wait for what the window shows: a screen's reads, a dialog, the focus, what a
// reader hears. A wait ends as soon as its state stands; a machine kept busy by other work stretches
// everything before it.
constexpr int kWait = static_cast<int>(testkit::competitor_bound(testkit::kDisplayWait / 1000.0) * 1000);

// Presses `key` where the keyboard is: on the bus from the display's keyboard, as a user's keys come
// (they arrive a moment later); else on the focused widget.
bool press(const Key& key) {
    if (testkit::on_bus()) return testkit::press_on_display({QString::fromLatin1(key.on_display)});
    QWidget* focus = QApplication::focusWidget();
    if (!focus) focus = QApplication::activeWindow();
    if (!focus) return false;
    if (key.text)
        QTest::keyClick(focus, key.text);
    else
        QTest::keyClick(focus, key.key, key.modifiers);
    return true;
}

// Types `word` (lower-case letters and digits), as press does.
bool type(const QString& word) {
    for (const QChar c : word) {
        const QByteArray name = QString(c).toLatin1();
        if (!press(Key{Qt::Key_unknown, name.constData(), c.toLatin1()})) return false;
    }
    return true;
}

// The dialog tagged `tag`, once it stands open, active as a window manager makes a new window.
QDialog* open_dialog(const Window& w, const char* tag) {
    QDialog* found = nullptr;
    if (!QTest::qWaitFor(
            [&] {
                found = w.page->dialog_tagged(QString::fromLatin1(tag));
                return found && found->isVisible();
            },
            kWait))
        return nullptr;
    if (QApplication::activeWindow() != found) found->activateWindow();
    return QTest::qWaitForWindowActive(found, kWait) ? found : nullptr;
}

// The screen at `route`, shown anew (its lists read again), its reads done.
bool on_screen(Window& w, const char* route) {
    w.page->go(QStringLiteral("/"));
    w.page->go(QString::fromLatin1(route));
    return QTest::qWaitFor([&] { return w.page->route() == QLatin1String(route) && w.page->top_view(); },
                           kWait) &&
           testkit::settle();
}

// A fault unless the object holding the focus on the bus stands on `widget` (and, when `role` is
// given, has that role and the name `name`); none off the bus.
QString bus_focus_on(const QWidget* widget, const char* role = nullptr, const QString& name = {}) {
    if (!testkit::on_bus()) return {};
    // A tab read again makes its controls anew: the widget then gone, the one the keyboard is on
    // stands in its place (the caller found the keyboard on it).
    const QPointer<QWidget> held(const_cast<QWidget*>(widget));
    auto standing = [&]() -> QWidget* { return held ? held.data() : QApplication::focusWidget(); };
    QJsonObject focused;
    const bool on_it = QTest::qWaitFor(
        [&] {
            focused = testkit::focused_on_bus();
            const QWidget* now = standing();
            if (!now) return false;
            // Where the widget stands now: a layout may still be moving it.
            const QRect place(now->mapToGlobal(QPoint(0, 0)), now->size());
            return place.contains(testkit::heard_place(focused).center()) &&
                   (!role || (focused.value("role").toString() == QLatin1String(role) &&
                              focused.value("name").toString() == name));
        },
        kWait);
    if (on_it) return {};
    return QStringLiteral("the reader finds the focus on %1 '%2', not on %3")
        .arg(focused.value("role").toString(), focused.value("name").toString(), where(standing()));
}

// Runs `act`; on the bus, what a reader heard take the focus meanwhile, in order ("role 'name'"; an
// object gone by the time it was asked is heard as "(gone)").
QStringList heard_during(const std::function<void()>& act) {
    if (!testkit::on_bus()) {
        act();
        return {};
    }
    QString why;
    QStringList told;
    for (const QJsonValue v : testkit::every_focus(act, &why)) {
        const QJsonObject o = v.toObject();
        told << o.value("role").toString() + " '" + o.value("name").toString() + "'";
    }
    return told;
}

// Every notice the page shows while the log lives, its text as it is shown: a notice stands only a
// while, and a loaded machine may not look before it goes.
class NoticeLog : public QObject {
  public:
    explicit NoticeLog(QWidget* page) : page_(page) { page->installEventFilter(this); }
    ~NoticeLog() override {
        if (page_) page_->removeEventFilter(this);
    }
    // Whether a notice shown so far, or the one shown now, holds the line `line`.
    bool told(const QString& line, const QString& now) const {
        for (const QString& text : texts_ + QStringList{now})
            if (text.split(QLatin1Char('\n')).contains(line)) return true;
        return false;
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ChildPolished)
            if (auto* notice = qobject_cast<ui::Notice*>(static_cast<QChildEvent*>(event)->child()))
                texts_ << notice->text();
        return QObject::eventFilter(watched, event);
    }

  private:
    QPointer<QWidget> page_;
    QStringList texts_;
};

// Runs the event loop until `done` holds, the reader `reader` has ended or `msecs` have passed;
// whether `done` holds. The loop wakes at once for each question the reader asks the window and each
// line it writes: a polling wait answers each question only at its next turn, and a reader that
// walks the whole window, one question after another, then takes as long as its questions times
// that turn.
bool with_reader_until(QProcess& reader, const std::function<bool()>& done, int msecs) {
    if (done()) return true;
    if (reader.state() == QProcess::NotRunning) return false;
    QEventLoop loop;
    QObject::connect(&reader, &QProcess::readyReadStandardOutput, &loop, [&] {
        if (done()) loop.quit();
    });
    QObject::connect(&reader, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(msecs, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

// Every window of its own a widget shows while the log lives, other than a dialog or a popup, by
// name: a widget shown before it has its place in a screen. A window manager maps it and hands it the
// keyboard for the moment it lives, and the window's keyboard may not come back.
class StrayWindows : public QObject {
  public:
    explicit StrayWindows(const QWidget* main) : main_(main) { qApp->installEventFilter(this); }
    ~StrayWindows() override { qApp->removeEventFilter(this); }
    const QStringList& shown() const { return shown_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && watched->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(watched);
            const Qt::WindowType type = widget->windowType();
            if (widget->isWindow() && widget != main_ && !qobject_cast<QDialog*>(widget) &&
                type != Qt::Popup && type != Qt::ToolTip)
                shown_ << where(widget);
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    const QWidget* main_;
    QStringList shown_;
};

// Whether a reader heard an object that was gone.
bool heard_gone(const QStringList& heard) {
    return std::any_of(heard.begin(), heard.end(),
                       [](const QString& one) { return one.startsWith(QLatin1String("(gone)")); });
}

// The stored roster of technicians.
QString stored_roster() {
    return QString::fromStdString(
        casestore_test::Sql(config::DB_PATH()).value("SELECT technicians FROM My_Info").as_text());
}

// Whether the main store holds the clinic `name` (its table).
bool clinic_stored(const char* name) {
    return casestore_test::Sql(config::DB_PATH())
               .value("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                      {std::string(name)})
               .as_int() == 1;
}

void seed_stores() {
    casestore_test::Sql main(config::DB_PATH());
    for (const char* clinic : {"City_Dent", "Aurora_Dent"})
        main.exec(std::string("CREATE TABLE \"") + clinic +
                  "\" (id INTEGER PRIMARY KEY, \"Work\" TEXT, \"Unit Price (USD)\" REAL, \"Address\" TEXT, "
                  "\"Doctor\" TEXT, \"Doctor Email\" TEXT);"
                  "INSERT INTO \"" +
                  clinic + "\" (\"Work\", \"Unit Price (USD)\") VALUES ('Crown', 120)");
    casestore_test::Sql history(config::DB_HISTORY_PATH());
    history.create_history_tables();
}

}  // namespace

class TestDialogKeyboard : public QObject {
    Q_OBJECT
    QTemporaryDir base_;
    std::unique_ptr<Window> w_;

  private slots:
    void initTestCase();
    void cleanupTestCase() { w_.reset(); }
    void a_question_at_work_keeps_the_keyboard_and_the_window_tells_its_end();
    void a_saved_dialog_gives_the_keyboard_back_to_its_control();
    void letters_on_a_closed_dropdown_are_heard_on_the_box();
    void a_reader_reviewing_the_window_meanwhile_ends_nothing();
    void a_technician_dialog_gives_the_keyboard_back_to_its_control();
};

void TestDialogKeyboard::initTestCase() {
    QVERIFY(seededwindow::prepare(base_));
    seed_stores();
    QVERIFY((w_ = seededwindow::start()) != nullptr);
}

// Database screen: a clinic picked, its Delete by the keys, Tab to DELETE, Space while another
// workstation's write holds the main store; the outlays: an outlay's delete likewise, the history
// store held. The action says it is deleting and keeps the keyboard; a second Space and Escape
// leave the dialog waiting. Once the store is free the delete is stored, the dialog closes, the
// window says so and the keyboard stands where the user goes on from.
void TestDialogKeyboard::a_question_at_work_keeps_the_keyboard_and_the_window_tells_its_end() {
    Window& w = *w_;
    const struct Case {
        const char* what;
        std::function<void()> seed;               // what the question removes, stored anew
        std::function<QWidget*(Window&)> opener;  // the control that asks, on its screen
        const char* tag;                          // the question's
        const std::string& (*store)();            // the store the work writes, held meanwhile
        std::function<bool()> removed;            // the store no longer holds it
        std::function<QString(const char* lang)> told;
        std::function<QWidget*(Window&)> next;  // where the keyboard goes on from
    } cases[] = {
        {"clinic",
         [] {
             casestore_test::Sql(config::DB_PATH())
                 .exec("CREATE TABLE IF NOT EXISTS \"Bright_Smile\" (id INTEGER PRIMARY KEY, \"Work\" TEXT)");
         },
         [](Window& win) -> QWidget* {
             if (!on_screen(win, "/clinicdesk")) return nullptr;
             auto* clinics = win.shown<ui::Dropdown>("clinic_dropdown");
             int row = -1;
             for (int i = 0; clinics && i < clinics->combo()->count(); ++i)
                 if (clinics->combo()->itemText(i).endsWith(QLatin1String("Bright Smile"))) row = i;
             if (row < 0 || !testkit::pick_by_mouse(clinics->combo(), row)) return nullptr;
             return win.shown<QToolButton>("delete_clinic_btn");
         },
         "clinicdesk_overlay", config::DB_PATH,
         [] {
             return casestore_test::Sql(config::DB_PATH())
                        .value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'Bright_Smile'")
                        .as_int() == 0;
         },
         [](const char* lang) {
             return QString::fromStdString(
                 phrasebook::get_t("clinicdesk_clinic_deleted", lang, {{"name", "Bright Smile"}}));
         },
         [](Window& win) -> QWidget* {
             auto* clinics = win.shown<ui::Dropdown>("clinic_dropdown");
             return clinics ? clinics->combo() : nullptr;
         }},
        {"outlay",
         [] {
             casestore_test::Sql(config::DB_HISTORY_PATH())
                 .rows("INSERT INTO outlays (date, purpose, amount) VALUES (?, 'Held outlay', 7)",
                       {QDate::currentDate().toString(Qt::ISODate).toStdString()});
         },
         [](Window& win) -> QWidget* {
             if (!on_screen(win, "/outlays")) return nullptr;
             auto* table = win.shown<QTableView>("outlays_table");
             if (!table || !QTest::qWaitFor([&] { return table->model()->rowCount() > 0; }, kWait))
                 return nullptr;
             for (int row = 0; row < table->model()->rowCount(); ++row)
                 if (table->model()->index(row, 1).data().toString() == QLatin1String("Held outlay"))
                     if (QWidget* cell = table->indexWidget(table->model()->index(row, 3)))
                         return cell->objectName() == QLatin1String("delete_outlay_btn")
                                    ? cell
                                    : cell->findChild<QWidget*>(QStringLiteral("delete_outlay_btn"));
             return nullptr;
         },
         "del_outlay_dlg", config::DB_HISTORY_PATH,
         [] {
             return casestore_test::Sql(config::DB_HISTORY_PATH())
                        .value("SELECT COUNT(*) FROM outlays WHERE purpose = 'Held outlay'")
                        .as_int() == 0;
         },
         [](const char* lang) { return tr_key("outlay_deleted", lang); },
         // The row that took its place, or the control that adds outlays once none is left.
         [](Window& win) -> QWidget* {
             auto* table = win.shown<QTableView>("outlays_table");
             return table && table->model()->rowCount() > 0 ? static_cast<QWidget*>(table)
                                                            : win.shown<QWidget>("outlay_header");
         }},
    };
    for (const char* lang : {"uk", "en"}) {
        QVERIFY(in_language(w, lang));
        for (const Case& c : cases) {
            const QString what = QStringLiteral("%1, %2").arg(QLatin1String(c.what), QLatin1String(lang));
            c.seed();
            QWidget* opener = with_focus(c.opener(w));
            QVERIFY2(opener, qPrintable(what));
            QVERIFY(testkit::settle());
            QVERIFY(press(kSpace));
            auto* question = qobject_cast<ui::ConfirmDialog*>(open_dialog(w, c.tag));
            QVERIFY2(question, qPrintable(what));
            QTRY_VERIFY2(QApplication::focusWidget() == question->cancel(),
                         qPrintable(what + ": the keyboard is on " + where(QApplication::focusWidget())));
            QVERIFY(press(kTab));
            QTRY_VERIFY2(question->focusWidget() == question->action(), qPrintable(what));

            // Another workstation writes: its block holds the store until it ends.
            casestore_test::Sql other(c.store());
            other.exec("BEGIN IMMEDIATE");
            QVERIFY(press(kSpace));
            const QString busy = tr_key("status_deleting", lang);
            QTRY_VERIFY2(question->busy(), qPrintable(what + ": the action is not busy"));
            QAccessibleInterface* action = QAccessible::queryAccessibleInterface(question->action());
            QVERIFY2(
                QApplication::focusWidget() == question->action() && action->text(QAccessible::Name) == busy,
                qPrintable(what + ": the keyboard is on " + where(QApplication::focusWidget()) + " '" +
                           QAccessible::queryAccessibleInterface(QApplication::focusWidget())
                               ->text(QAccessible::Name) +
                           "'"));
            const QString heard = bus_focus_on(question->action(), "push button", busy);
            QVERIFY2(heard.isEmpty(), qPrintable(what + ": " + heard));

            // About a second later, Space again, then Escape: the question waits for its work.
            QTest::qWait(1000);
            QVERIFY(press(kSpace));
            QVERIFY(press(kEscape));
            QVERIFY2(!QTest::qWaitFor(
                         [&] {
                             return !question->isVisible() ||
                                    QApplication::focusWidget() != question->action();
                         },
                         2000),
                     qPrintable(what + ": a second press or Escape was taken"));
            QVERIFY2(!c.removed(), qPrintable(what));

            // What a reader hears from here on: nothing that is gone before the keyboard rests.
            // The window's word that the delete ended, read as it shows (a notice stands a while).
            const NoticeLog notices(w.page.get());
            const auto tells_end = [&] {
                return notices.told(QStringLiteral("✅ ") + c.told(lang), w.notice()) ||
                       notices.told(c.told(lang), w.notice());
            };
            const QStringList ending = heard_during([&] {
                other.exec("ROLLBACK");
                (void)QTest::qWaitFor(
                    [&] {
                        return tells_end() && !question->isVisible() && c.removed() && c.next(w) &&
                               QApplication::focusWidget() == c.next(w);
                    },
                    kWait);
            });
            QTRY_VERIFY2_WITH_TIMEOUT(!question->isVisible() && c.removed(),
                                      qPrintable(what + ": the window says " + w.notice()), kWait);
            QVERIFY2(!heard_gone(ending), qPrintable(what + ": heard " + ending.join(", ")));
            QTRY_VERIFY2(tells_end(), qPrintable(what + ": the window says " + w.notice()));
            QWidget* next = c.next(w);
            QVERIFY2(next, qPrintable(what));
            QTRY_VERIFY2(QApplication::focusWidget() == next,
                         qPrintable(what + ": the keyboard is on " + where(QApplication::focusWidget())));
            const QString after = bus_focus_on(next);
            QVERIFY2(after.isEmpty(), qPrintable(what + ": " + after));
        }
    }
}

// The clinics screen's name dialogs, saved with Enter, by the pointer and by the keys: the keyboard
// is back on the control that opened the dialog ("Add clinic"; a clinic's rename and a profile
// field's tile, made anew with the tab the save shows), where the next Space opens the same dialog;
// the reader finds it there too.
void TestDialogKeyboard::a_saved_dialog_gives_the_keyboard_back_to_its_control() {
    Window& w = *w_;
    const struct Case {
        const char* what;
        const char* clinic;  // shown first; none: the laboratory's profile
        const char* opener;
        bool by_keys;
        const char* title;  // the dialog's
        const char* typed;  // in place of the field's text, then Enter
        std::function<bool(const char* typed)> stored;
    } cases[] = {
        {"add, pointer", nullptr, "add_clinic_btn", false, "add_clinic_title", "nova",
         [](const char* typed) { return clinic_stored(typed); }},
        {"add, keys", nullptr, "add_clinic_btn", true, "add_clinic_title", "vega",
         [](const char* typed) { return clinic_stored(typed); }},
        {"rename, keys", "Orion Dent", "rename_clinic_btn", true, "rename_clinic_title", "lyra",
         [](const char* typed) { return clinic_stored(typed); }},
        {"profile field, keys", nullptr, "tile_My Phone", true, "update_title", "5550101",
         [](const char* typed) {
             return casestore_test::Sql(config::DB_PATH())
                        .value("SELECT \"My Phone\" FROM My_Info")
                        .as_text() == typed;
         }},
    };
    for (const char* lang : {"uk", "en"}) {
        QVERIFY(in_language(w, lang));
        for (const Case& c : cases) {
            const QString what = QStringLiteral("%1, %2").arg(QLatin1String(c.what), QLatin1String(lang));
            const QString typed = QString::fromLatin1(c.typed) + QLatin1String(lang);
            if (c.clinic)
                casestore_test::Sql(config::DB_PATH())
                    .exec(std::string("CREATE TABLE IF NOT EXISTS \"") +
                          QString::fromLatin1(c.clinic).replace(' ', '_').toStdString() +
                          "\" (id INTEGER PRIMARY KEY, \"Work\" TEXT)");
            QVERIFY2(on_screen(w, "/clinicdesk"), qPrintable(what));
            if (c.clinic) {
                QComboBox* clinics = w.shown<ui::Dropdown>("clinic_dropdown")->combo();
                int row = -1;
                for (int i = 0; i < clinics->count(); ++i)
                    if (clinics->itemText(i).endsWith(QLatin1String(c.clinic))) row = i;
                QVERIFY2(row >= 0 && testkit::pick_by_keys(clinics, row), qPrintable(what));
            }
            QWidget* opener = w.shown<QWidget>(c.opener);
            QVERIFY2(opener, qPrintable(what));
            if (c.by_keys) {
                QVERIFY(with_focus(opener));
                QVERIFY(press(kSpace));
            } else {
                w.page->activateWindow();
                QVERIFY(QTest::qWaitForWindowActive(w.page.get(), kWait));
                testkit::move_through_window(opener, opener->rect().center());
                testkit::click_through_window(opener, opener->rect().center());
            }
            QDialog* dialog = open_dialog(w, "clinicdesk_overlay");
            QVERIFY2(dialog, qPrintable(what));
            auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("dialog_field"));
            QTRY_VERIFY2(QApplication::focusWidget() == field, qPrintable(what));
            QVERIFY(press(kSelectAll));
            QVERIFY(type(typed));
            QTRY_COMPARE(field->text(), typed);
            QVERIFY(press(kReturn));
            QTRY_VERIFY2_WITH_TIMEOUT(!dialog->isVisible() && c.stored(qPrintable(typed)), qPrintable(what),
                                      kWait);
            QVERIFY(testkit::settle());
            // The control itself, or the one that stands in its place in the tab shown now.
            QTRY_VERIFY2((opener = w.shown<QWidget>(c.opener)) && QApplication::focusWidget() == opener,
                         qPrintable(what + ": the keyboard is on " + where(QApplication::focusWidget())));
            const QString heard = bus_focus_on(opener);
            QVERIFY2(heard.isEmpty(), qPrintable(what + ": " + heard));

            // The next Space opens the same dialog; Escape there, and the keyboard is back again.
            QVERIFY(press(kSpace));
            QDialog* again = open_dialog(w, "clinicdesk_overlay");
            QVERIFY2(again && again->windowTitle() == tr_key(c.title, lang),
                     qPrintable(what + ": Space opened " +
                                (again ? again->windowTitle() : QStringLiteral("nothing"))));
            QTRY_VERIFY(QApplication::focusWidget() ==
                        again->findChild<QLineEdit*>(QStringLiteral("dialog_field")));
            QVERIFY(press(kEscape));
            QTRY_VERIFY2(!again->isVisible(), qPrintable(what));
            // The tab may be read again meanwhile (the rename's own reload, late on a slow machine):
            // the control that stands in the opener's place then has the keyboard.
            QTRY_VERIFY2((opener = w.shown<QWidget>(c.opener)) && QApplication::focusWidget() == opener,
                         qPrintable(what + ": after Escape on " + where(QApplication::focusWidget())));
        }
    }
}

// Three closed dropdowns take a letter typed on them (the editor's clinic and technician, the
// laboratory's prices technician): the reader hears the box again, with the entry the letter found
// as its value, and no entry of the list that does not show.
void TestDialogKeyboard::letters_on_a_closed_dropdown_are_heard_on_the_box() {
    if (!testkit::on_bus()) QSKIP("what a reader hears is read on the bus");
    Window& w = *w_;
    const struct Case {
        const char* what;
        const char* route;
        int tab;  // of the screen's tab widget; -1 for none
        const char* dropdown;
        const char* first;  // shown before, picked by the pointer
        const char* letter;
        const char* found;
    } cases[] = {
        {"editor's clinic", "/", -1, "clinic_dropdown", "Aurora Dent", "c", "City Dent"},
        {"editor's technician", "/", -1, "technician_dropdown", "Anna", "b", "Bob"},
        {"prices' technician", "/laboratory", 1, "tech_dd", "Anna", "b", "Bob"},
        // Its entries begin with an emblem: the letter finds the clinic by its name.
        {"database screen's clinic", "/clinicdesk", -1, "clinic_dropdown", "🏢 Aurora Dent", "c",
         "🏢 City Dent"},
    };
    for (const char* lang : {"uk", "en"}) {
        QVERIFY(in_language(w, lang));
        for (const Case& c : cases) {
            const QString what = QStringLiteral("%1, %2").arg(QLatin1String(c.what), QLatin1String(lang));
            QVERIFY2(on_screen(w, c.route), qPrintable(what));
            if (c.tab >= 0) {
                auto* tabs = w.shown<QTabWidget>("benchroom_tabs");
                QVERIFY2(tabs, qPrintable(what));
                tabs->setCurrentIndex(c.tab);
            }
            auto* dropdown = w.shown<ui::Dropdown>(c.dropdown);
            QVERIFY2(dropdown, qPrintable(what));
            QComboBox* combo = dropdown->combo();
            int first = -1;
            QTRY_VERIFY2((first = combo->findText(QString::fromUtf8(c.first))) >= 0, qPrintable(what));
            QVERIFY2(testkit::pick_by_mouse(combo, first) && combo->currentIndex() == first,
                     qPrintable(what));
            QVERIFY(testkit::settle());
            QVERIFY2(with_focus(combo), qPrintable(what));
            QVERIFY(testkit::settle());
            QString why;
            const QJsonArray heard = testkit::every_focus(
                [&] {
                    press(Key{Qt::Key_unknown, c.letter, c.letter[0]});
                    (void)QTest::qWaitFor([&] { return combo->currentText() == QString::fromUtf8(c.found); },
                                          kWait);
                },
                &why);
            QCOMPARE(combo->currentText(), QString::fromUtf8(c.found));
            QStringList told;
            bool hidden_entry = false;
            for (const QJsonValue v : heard) {
                const QJsonObject o = v.toObject();
                told << o.value("role").toString() + " '" + o.value("name").toString() + "'";
                hidden_entry = hidden_entry || o.value("role").toString() == QLatin1String("list item");
            }
            const QJsonObject last = heard.isEmpty() ? QJsonObject() : heard.last().toObject();
            QStringList value;
            for (const QJsonValue v : last.value("selected").toArray()) value << v.toString();
            QVERIFY2(
                !hidden_entry && last.value("role").toString() == QLatin1String("combo box") &&
                    testkit::heard_place(last) == QRect(combo->mapToGlobal(QPoint(0, 0)), combo->size()) &&
                    value == QStringList{QString::fromUtf8(c.found)},
                qPrintable(what + ": heard " + told.join(", ") + " (value [" + value.join(", ") + "]) " +
                           why));
        }
    }
}

// A screen reader that reviews the whole window every half second (every shown object, cells
// included) while the user types letters on closed dropdowns (each moves the box to another entry;
// on the clinics screen another clinic's tab replaces the shown one) and renames clinics by the keys:
// the program goes on, the reader keeps reading it, and the focus is heard where the keyboard is.
void TestDialogKeyboard::a_reader_reviewing_the_window_meanwhile_ends_nothing() {
    if (!testkit::on_bus()) QSKIP("the reader walks the window on the bus");
    Window& w = *w_;
    QProcess reader;
    QByteArray said;
    QVERIFY2(testkit::start_reader(reader, {QStringLiteral("walk-on"), testkit::bus_pid()}, said),
             reader.readAllStandardError().constData());
    auto walks = [&] {
        said += reader.readAllStandardOutput();
        return said.count('\n') - 1;
    };
    // A walk asks the window of every object it meets, one question after another: a sanitizer
    // build answers each a good deal later.
    const int walk_bound_ms = int(60000 * (testkit::sanitized ? testkit::kSanitizerSlowdown : 1.0));
    // The reader has walked the window through at least twice since `from`.
    auto walked_since = [&](qsizetype from) {
        return with_reader_until(
            reader, [&] { return walks() >= from + 2; }, walk_bound_ms);
    };
    // What the reader is at: how far it walked, whether it still runs, what it complained of.
    auto reader_state = [&] {
        return QStringLiteral("%1 walks, %2; %3")
            .arg(walks())
            .arg(reader.state() == QProcess::NotRunning ? QStringLiteral("ended") : QStringLiteral("running"))
            .arg(QString::fromUtf8(reader.readAllStandardError().right(800)));
    };
    const struct Letters {
        const char* route;
        int tab;  // of the screen's tab widget; -1 for none
        const char* dropdown;
        const char* letters;  // typed one by one, each finding another entry
    } boxes[] = {
        {"/", -1, "clinic_dropdown", "cac"},
        {"/", -1, "technician_dropdown", "bab"},
        {"/laboratory", 1, "tech_dd", "bab"},
        {"/clinicdesk", -1, "clinic_dropdown", "mmm"},
    };
    casestore_test::Sql(config::DB_PATH())
        .exec("CREATE TABLE IF NOT EXISTS \"Vega_Dent\" (id INTEGER PRIMARY KEY, \"Work\" TEXT)");
    QString name = QStringLiteral("Vega Dent");
    for (const char* lang : {"uk", "en"}) {
        QVERIFY(in_language(w, lang));
        for (const Letters& b : boxes) {
            const QString what = QStringLiteral("%1 on %2, %3").arg(b.dropdown, b.route, lang);
            QVERIFY2(on_screen(w, b.route), qPrintable(what));
            if (b.tab >= 0) w.shown<QTabWidget>("benchroom_tabs")->setCurrentIndex(b.tab);
            auto* dropdown = w.shown<ui::Dropdown>(b.dropdown);
            QVERIFY2(dropdown, qPrintable(what));
            QComboBox* combo = dropdown->combo();
            QVERIFY2(with_focus(combo), qPrintable(what));
            const qsizetype before = walks();
            for (const char* letter = b.letters; *letter; ++letter)
                QVERIFY(press(Key{Qt::Key_unknown, std::string(1, *letter).c_str(), *letter}));
            QVERIFY2(walked_since(before),
                     qPrintable(what + ": the reader stopped reading: " + reader_state()));
            QVERIFY(testkit::settle());
            QTRY_VERIFY2(QApplication::focusWidget() == combo,
                         qPrintable(what + ": the keyboard is on " + where(QApplication::focusWidget())));
            const QString heard = bus_focus_on(combo);
            QVERIFY2(heard.isEmpty(), qPrintable(what + ": " + heard));
        }
        // The clinic renamed by the keys (once in each language): its tab is made anew under the reader.
        {
            const QString typed = QStringLiteral("walk") + QLatin1String(lang);
            const QString what = QStringLiteral("rename to %1").arg(typed);
            QVERIFY2(on_screen(w, "/clinicdesk"), qPrintable(what));
            QComboBox* clinics = w.shown<ui::Dropdown>("clinic_dropdown")->combo();
            int row = -1;
            for (int i = 0; i < clinics->count(); ++i)
                if (clinics->itemText(i).endsWith(name)) row = i;
            QVERIFY2(row >= 0 && testkit::pick_by_keys(clinics, row), qPrintable(what));
            QWidget* opener = w.shown<QWidget>("rename_clinic_btn");
            QVERIFY2(opener && with_focus(opener), qPrintable(what));
            const qsizetype before = walks();
            QVERIFY(press(kSpace));
            QDialog* dialog = open_dialog(w, "clinicdesk_overlay");
            QVERIFY2(dialog, qPrintable(what));
            auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("dialog_field"));
            QTRY_VERIFY2(QApplication::focusWidget() == field, qPrintable(what));
            QVERIFY(press(kSelectAll));
            QVERIFY(type(typed));
            QTRY_COMPARE(field->text(), typed);
            QVERIFY(press(kReturn));
            QTRY_VERIFY2_WITH_TIMEOUT(!dialog->isVisible() && clinic_stored(qPrintable(typed)),
                                      qPrintable(what), kWait);
            QVERIFY2(walked_since(before),
                     qPrintable(what + ": the reader stopped reading: " + reader_state()));
            QVERIFY(testkit::settle());
            QTRY_VERIFY2(
                (opener = w.shown<QWidget>("rename_clinic_btn")) && QApplication::focusWidget() == opener,
                qPrintable(what + ": the keyboard is on " + where(QApplication::focusWidget())));
            const QString heard = bus_focus_on(opener);
            QVERIFY2(heard.isEmpty(), qPrintable(what + ": " + heard));
            name = typed;
        }
    }
    // It ends once its walk under way is done.
    reader.closeWriteChannel();
    QVERIFY2(with_reader_until(
                 reader, [&] { return reader.state() == QProcess::NotRunning; }, walk_bound_ms),
             qPrintable(reader_state()));
    QVERIFY2(reader.exitStatus() == QProcess::NormalExit && reader.exitCode() == 0,
             reader.readAllStandardError().constData());
}

// Laboratory, the technicians' prices: a technician added, renamed and deleted by the keys, each
// dialog opened by Space on its button and ended by Enter or Space on its action. The tab is made anew
// with the changed roster: the keyboard is back on the button of the same name there, never on "Go
// back", and the reader hears it there with nothing gone before it; the delete tells it ended.
void TestDialogKeyboard::a_technician_dialog_gives_the_keyboard_back_to_its_control() {
    Window& w = *w_;
    const struct Case {
        const char* what;
        const char* opener;
        const char* typed;  // the name typed, then Enter; none: a question, answered on its action
    } cases[] = {
        {"add", "btn_add_tech", "zed"},
        {"rename", "btn_rename_tech", "zoe"},
        {"delete", "btn_delete_tech", nullptr},
    };
    for (const char* lang : {"uk", "en"}) {
        QVERIFY(in_language(w, lang));
        QVERIFY(on_screen(w, "/laboratory"));
        auto* tabs = w.shown<QTabWidget>("benchroom_tabs");
        QVERIFY(tabs);
        tabs->setCurrentIndex(1);
        QVERIFY(testkit::settle());
        for (const Case& c : cases) {
            const QString what = QStringLiteral("%1, %2").arg(QLatin1String(c.what), QLatin1String(lang));
            const QString typed = c.typed ? QString::fromLatin1(c.typed) + QLatin1String(lang) : QString();
            // The technician the change acts on: the one added before, shown in the box.
            const QString shown = w.shown<ui::Dropdown>("tech_dd")->combo()->currentText();
            QWidget* opener = with_focus(w.shown<QWidget>(c.opener));
            QVERIFY2(opener, qPrintable(what));
            QVERIFY(press(kSpace));
            QDialog* dialog = open_dialog(w, "benchroom_roster");
            QVERIFY2(dialog, qPrintable(what));
            if (c.typed) {
                auto* field = dialog->findChild<ui::TextField*>(QStringLiteral("tech_name_field"));
                QVERIFY2(field, qPrintable(what));
                QTRY_VERIFY2(QApplication::focusWidget() == field->edit(), qPrintable(what));
                QVERIFY(press(kSelectAll));
                QVERIFY(type(typed));
                QTRY_COMPARE(field->text(), typed);
            } else {
                auto* question = qobject_cast<ui::ConfirmDialog*>(dialog);
                QVERIFY2(question, qPrintable(what));
                QTRY_VERIFY2(QApplication::focusWidget() == question->cancel(), qPrintable(what));
                QVERIFY(press(kTab));
                QTRY_VERIFY2(question->focusWidget() == question->action(), qPrintable(what));
            }
            // The delete's end told, read as it shows (a notice stands a while).
            const QString end_told = c.typed
                                         ? QString()
                                         : QString::fromStdString(phrasebook::get_t(
                                               "bench_tech_deleted", lang, {{"name", shown.toStdString()}}));
            const NoticeLog notices(w.page.get());
            const StrayWindows strays(w.page.get());
            const auto tells_end = [&] { return end_told.isEmpty() || notices.told(end_told, w.notice()); };
            const QStringList heard = heard_during([&] {
                press(c.typed ? kReturn : kSpace);
                (void)QTest::qWaitFor(
                    [&] {
                        QWidget* again = w.shown<QWidget>(c.opener);
                        return tells_end() && !dialog->isVisible() && again &&
                               QApplication::focusWidget() == again;
                    },
                    kWait);
            });
            QTRY_VERIFY2_WITH_TIMEOUT(!dialog->isVisible(), qPrintable(what), kWait);
            QTRY_VERIFY2(tells_end(),
                         qPrintable(what + ": the window says " + w.notice() + "; the roster stored is " +
                                    stored_roster() + "; heard " + heard.join(", ")));
            const QStringList roster = stored_roster().split(QStringLiteral(", "));
            QVERIFY2(c.typed ? roster.contains(typed) : !roster.contains(shown),
                     qPrintable(what + ": the roster stored is " + roster.join(", ")));
            // The button of the same name in the tab made anew.
            QTRY_VERIFY2((opener = w.shown<QWidget>(c.opener)) && QApplication::focusWidget() == opener,
                         qPrintable(what + ": the keyboard is on " + where(QApplication::focusWidget())));
            const QString on_it = bus_focus_on(opener);
            QVERIFY2(on_it.isEmpty(), qPrintable(what + ": " + on_it));
            QVERIFY2(!heard_gone(heard), qPrintable(what + ": heard " + heard.join(", ")));
            QVERIFY2(strays.shown().isEmpty(),
                     qPrintable(what + ": shown as windows of their own: " + strays.shown().join(", ")));
        }
    }
}

QTEST_MAIN(TestDialogKeyboard)
#include "test_dialog_keyboard.moc"
