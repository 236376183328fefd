// The one confirmation dialog of the screens, driven as people use it: Enter, Escape, Tab, a click on
// Cancel, a second press and every way out while the action is busy; in each of its looks and button
// orders.
#include <QtTest/qtestspontaneevent.h>

#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include "testkit/shown_text.h"
#include "ui/confirm_dialog.h"
#include "ui/page.h"

using Look = ui::ConfirmOptions::Look;

class TestConfirmDialog : public QObject {
    Q_OBJECT
  private slots:
    void enter_and_escape_keep_tab_reaches_the_action();
    void a_question_that_loses_nothing_confirms_with_enter();
    void ampersands_show_as_written();
    void a_busy_dialog_keeps_the_keyboard_on_its_action();
    void names_and_order_are_the_screens();
};

namespace {
struct Case {
    const char* name;
    Look look;
    bool action_first;
    bool with_text;
};
const Case kCases[] = {
    {"filled, cancel first", Look::filled, false, true},
    {"primary, cancel first", Look::primary, false, true},
    {"red text, action first", Look::red_text, true, true},
    {"filled, action first, no message", Look::filled, true, false},
};

ui::ConfirmOptions options_of(const Case& c) {
    ui::ConfirmOptions o;
    o.title = QStringLiteral("Delete the order?");
    if (c.with_text) o.text = QStringLiteral("This cannot be undone.");
    o.action_text = QStringLiteral("DELETE");
    o.cancel_text = QStringLiteral("CANCEL");
    o.look = c.look;
    o.action_first = c.action_first;
    return o;
}
}  // namespace

void TestConfirmDialog::enter_and_escape_keep_tab_reaches_the_action() {
    enum class Key { enter, escape, click_cancel, tab_enter, tab_space, backtab_enter };
    struct Press {
        const char* name;
        Key key;
        bool confirms;
    };
    const Press presses[] = {
        {"Enter", Key::enter, false},
        {"Escape", Key::escape, false},
        {"click on Cancel", Key::click_cancel, false},
        {"Tab, Enter", Key::tab_enter, true},
        {"Tab, Space", Key::tab_space, true},
        {"Shift+Tab, Enter", Key::backtab_enter, true},
    };
    for (const Case& c : kCases) {
        ui::Page page;
        page.show();
        for (const Press& p : presses) {
            const QByteArray what = QByteArray(c.name) + ": " + p.name;
            auto* dialog = new ui::ConfirmDialog(options_of(c));
            QSignalSpy confirmed(dialog, &ui::ConfirmDialog::confirmed);
            QSignalSpy rejected(dialog, &QDialog::rejected);
            page.open_dialog(dialog, "probe", true, false);
            QVERIFY2(QTest::qWaitForWindowActive(dialog), what);
            // The question opens on the choice that keeps the data.
            QVERIFY2(dialog->focusWidget() == dialog->cancel(), what);
            QWidget* focused = dialog->focusWidget();
            switch (p.key) {
                case Key::enter:
                    QTest::keyClick(focused, Qt::Key_Return);
                    break;
                case Key::escape:
                    QTest::keyClick(focused, Qt::Key_Escape);
                    break;
                case Key::click_cancel:
                    QTest::mouseClick(dialog->cancel(), Qt::LeftButton);
                    break;
                case Key::tab_enter:
                case Key::tab_space:
                case Key::backtab_enter:
                    QTest::keyClick(focused, Qt::Key_Tab,
                                    p.key == Key::backtab_enter ? Qt::ShiftModifier : Qt::NoModifier);
                    QVERIFY2(dialog->focusWidget() == dialog->action(), what);
                    QTest::keyClick(dialog->focusWidget(),
                                    p.key == Key::tab_space ? Qt::Key_Space : Qt::Key_Return);
                    break;
            }
            QVERIFY2(confirmed.count() == (p.confirms ? 1 : 0), what);
            QVERIFY2(rejected.count() == (p.confirms ? 0 : 1), what);
            if (p.confirms) {
                // The screen closes it when its work is done; it stays open until then.
                QVERIFY2(dialog->isVisible(), what);
                dialog->close();
            }
            QTRY_VERIFY2(!dialog->isVisible(), what);
        }
    }
}

void TestConfirmDialog::a_question_that_loses_nothing_confirms_with_enter() {
    for (const Case& c : kCases) {
        ui::Page page;
        page.show();
        ui::ConfirmOptions o = options_of(c);
        o.enter_keeps = false;
        auto* dialog = new ui::ConfirmDialog(o);
        QSignalSpy confirmed(dialog, &ui::ConfirmDialog::confirmed);
        page.open_dialog(dialog, "probe", true, false);
        QVERIFY2(QTest::qWaitForWindowActive(dialog), c.name);
        QVERIFY2(dialog->focusWidget() == dialog->action(), c.name);
        QTest::keyClick(dialog->focusWidget(), Qt::Key_Return);
        QVERIFY2(confirmed.count() == 1, c.name);
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTRY_VERIFY2(!dialog->isVisible(), c.name);
    }
}

// An "&" in a button's text is part of the text: shown and read as written, no mnemonic made of it.
void TestConfirmDialog::ampersands_show_as_written() {
    for (const Case& c : kCases) {
        ui::ConfirmOptions o = options_of(c);
        o.action_text = QStringLiteral("CANCEL & CLEAR");
        o.cancel_text = QStringLiteral("KEEP & GO BACK");
        ui::ConfirmDialog dialog(o);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        for (QPushButton* button : {dialog.action(), dialog.cancel()}) {
            const QString written = button == dialog.action() ? o.action_text : o.cancel_text;
            // Doubled in the widget's text: shown as one "&", no mnemonic made of it.
            QCOMPARE(button->text(), QString(written).replace(QStringLiteral("&"), QStringLiteral("&&")));
            QVERIFY2(button->shortcut().isEmpty(), c.name);
            QAccessibleInterface* read = QAccessible::queryAccessibleInterface(button);
            QVERIFY(read);
            QCOMPARE(read->text(QAccessible::Name), written);
        }
    }
}

// While the screen's work runs the action says so and keeps the keyboard, however it was pressed
// (Tab and Space, a screen reader's press with the keyboard on Cancel); a second press, Escape, Cancel and
// the window's close button change nothing. Given back, it is the action it was, and the keyboard is where it
// stood.
void TestConfirmDialog::a_busy_dialog_keeps_the_keyboard_on_its_action() {
    enum class Press { keys, reader };
    for (const Case& c : kCases)
        for (const Press press : {Press::keys, Press::reader}) {
            const QByteArray what =
                QByteArray(c.name) + (press == Press::keys ? ", keys" : ", a reader's press");
            ui::Page page;
            page.show();
            auto* dialog = new ui::ConfirmDialog(options_of(c));
            QSignalSpy confirmed(dialog, &ui::ConfirmDialog::confirmed);
            QSignalSpy rejected(dialog, &QDialog::rejected);
            QObject::connect(dialog, &ui::ConfirmDialog::confirmed, dialog,
                             [dialog] { dialog->set_busy(true, "Deleting..."); });
            page.open_dialog(dialog, "probe", true, false);
            QVERIFY2(QTest::qWaitForWindowActive(dialog), what);
            if (press == Press::keys) {
                QTest::keyClick(dialog->focusWidget(), Qt::Key_Tab);
                QTest::keyClick(dialog->focusWidget(), Qt::Key_Space);
            } else {
                // A screen reader's press: the keyboard stays on Cancel meanwhile.
                QAccessibleInterface* action = QAccessible::queryAccessibleInterface(dialog->action());
                action->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
            }
            QTRY_VERIFY2(confirmed.count() == 1 && dialog->busy(), what);  // a press that animates the click
            QAccessibleInterface* read = QAccessible::queryAccessibleInterface(dialog->action());
            auto holds = [&] {
                return dialog->isVisible() && dialog->focusWidget() == dialog->action() &&
                       read->text(QAccessible::Name) == "Deleting..." && !dialog->cancel()->isEnabled() &&
                       confirmed.count() == 1 && rejected.count() == 0;
            };
            QVERIFY2(holds(), what);
            for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Escape, Qt::Key_Tab}) {
                QTest::keyClick(dialog->focusWidget(), key);
                QVERIFY2(holds(), what + " after a key " + QByteArray::number(key, 16));
            }
            QTest::mouseClick(dialog->action(), Qt::LeftButton);
            QTest::mouseClick(dialog->cancel(), Qt::LeftButton);
            QCloseEvent by_window;  // the window manager's close button
            QSpontaneKeyEvent::setSpontaneous(&by_window);
            qApp->notify(dialog, &by_window);  // sendEvent would mark it the program's
            QVERIFY2(holds(), what + " after the pointer");

            dialog->set_busy(false);
            QVERIFY2(!dialog->busy() && dialog->cancel()->isEnabled(), what);
            QVERIFY2(dialog->action()->text() == "DELETE" && read->text(QAccessible::Name) == "DELETE", what);
            QVERIFY2(dialog->focusWidget() == (press == Press::keys ? dialog->action() : dialog->cancel()),
                     what);
            QTest::mouseClick(dialog->action(), Qt::LeftButton);
            QVERIFY2(confirmed.count() == 2, what);
            // The screen closes it when its work is done, busy or not.
            QVERIFY2(dialog->close() && !dialog->isVisible(), what);
        }
}

void TestConfirmDialog::names_and_order_are_the_screens() {
    for (const Case& c : kCases) {
        ui::ConfirmOptions o = options_of(c);
        o.name = "delete_confirm_dlg";
        o.action_name = "delete_confirm";
        o.cancel_name = "btn_cancel";
        o.title = testkit::markup_name();  // a clinic's name quoted in the question
        ui::ConfirmDialog dialog(o);
        QCOMPARE(dialog.objectName(), QString("delete_confirm_dlg"));
        QCOMPARE(dialog.findChild<QPushButton*>("delete_confirm"), dialog.action());
        QCOMPARE(dialog.findChild<QPushButton*>("btn_cancel"), dialog.cancel());
        QCOMPARE(dialog.action()->text(), QString("DELETE"));
        QCOMPARE(dialog.windowTitle(), testkit::markup_name());
        const testkit::ShownText shown = testkit::labels_showing(&dialog);
        QVERIFY2(shown.literal == 1 && shown.as_markup.isEmpty(), c.name);
        QCOMPARE(dialog.findChild<QLabel*>("dialog_text") != nullptr, c.with_text);
        dialog.resize(500, 200);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const bool action_left = dialog.action()->x() < dialog.cancel()->x();
        QVERIFY2(action_left == c.action_first, c.name);
    }
}

QTEST_MAIN(TestConfirmDialog)
#include "test_confirm_dialog.moc"
