// The one confirmation dialog of the screens, driven as people use it: Enter, Escape, a click on
// Cancel, a second press while the action is busy; in each of its looks and button orders.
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
    void enter_confirms_and_cancel_does_not();
    void busy_action_takes_no_second_press();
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

void TestConfirmDialog::enter_confirms_and_cancel_does_not() {
    for (const Case& c : kCases) {
        ui::Page page;
        page.show();
        enum class Key { enter_on_dialog, enter_on_cancel, escape, click_cancel };
        for (Key key : {Key::enter_on_dialog, Key::enter_on_cancel, Key::escape, Key::click_cancel}) {
            auto* dialog = new ui::ConfirmDialog(options_of(c));
            QSignalSpy confirmed(dialog, &ui::ConfirmDialog::confirmed);
            QSignalSpy rejected(dialog, &QDialog::rejected);
            page.open_dialog(dialog, "probe", true, false);
            QVERIFY2(QTest::qWaitForWindowExposed(dialog), c.name);
            // A question without a field opens with its action focused: Enter confirms.
            QVERIFY2(dialog->focusWidget() == dialog->action(), c.name);
            switch (key) {
                case Key::enter_on_dialog:
                    QTest::keyClick(dialog->focusWidget(), Qt::Key_Return);
                    QVERIFY2(confirmed.count() == 1 && rejected.isEmpty(), c.name);
                    // The screen closes it when its work is done; it stays open until then.
                    QVERIFY2(dialog->isVisible(), c.name);
                    dialog->close();
                    break;
                case Key::enter_on_cancel:  // a focused Cancel is what Enter presses
                    dialog->cancel()->setFocus();
                    QTest::keyClick(dialog->cancel(), Qt::Key_Return);
                    QVERIFY2(confirmed.isEmpty() && rejected.count() == 1, c.name);
                    break;
                case Key::escape:
                    QTest::keyClick(dialog, Qt::Key_Escape);
                    QVERIFY2(confirmed.isEmpty() && rejected.count() == 1, c.name);
                    break;
                case Key::click_cancel:
                    QTest::mouseClick(dialog->cancel(), Qt::LeftButton);
                    QVERIFY2(confirmed.isEmpty() && rejected.count() == 1, c.name);
                    break;
            }
            QTRY_VERIFY2(!dialog->isVisible(), c.name);
        }
    }
}

void TestConfirmDialog::busy_action_takes_no_second_press() {
    for (const Case& c : kCases) {
        ui::Page page;
        page.show();
        auto* dialog = new ui::ConfirmDialog(options_of(c));
        QSignalSpy confirmed(dialog, &ui::ConfirmDialog::confirmed);
        QObject::connect(dialog, &ui::ConfirmDialog::confirmed, dialog,
                         [dialog] { dialog->set_busy(true, "Deleting"); });
        page.open_dialog(dialog, "probe", true, false);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QTest::keyClick(dialog->focusWidget(), Qt::Key_Return);
        QTest::keyClick(dialog, Qt::Key_Return);
        QTest::mouseClick(dialog->action(), Qt::LeftButton);
        QVERIFY2(confirmed.count() == 1, c.name);
        QVERIFY2(!dialog->action()->isEnabled(), c.name);
        dialog->set_busy(false);
        QVERIFY2(dialog->action()->isEnabled(), c.name);
        QVERIFY2(dialog->action()->text() == "DELETE", c.name);
        QTest::mouseClick(dialog->action(), Qt::LeftButton);
        QVERIFY2(confirmed.count() == 2, c.name);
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
