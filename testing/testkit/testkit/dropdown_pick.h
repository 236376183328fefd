// dropdown_pick: an entry of a combo box picked from its open list as a user picks it, by the pointer
// (a click on the box opens the list, the pointer goes to the entry's rectangle in the open popup
// and clicks it) or by the keys (Alt+Down opens the list, Down and Up go to the entry, Return,
// Return or Enter takes it; Qt's list takes no pick by Space), only real events; and what assistive tools
// read as the box's value.
//
//   QVERIFY(testkit::pick_by_mouse(combo, 2));
//   QVERIFY(testkit::pick_by_keys(combo, 2, testkit::Take::enter));
//   QCOMPARE(testkit::accessible_value(combo), combo->itemText(2));
#pragma once

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QString>
#include <QTest>
#include <QWidget>
#include <QWindow>

namespace testkit {

// The key that takes the entry the open list has reached.
enum class Take { return_key, enter };

// The longest the display may take to reach a state it reaches at once on an idle machine (a list
// shown or closed, an entry reached by a key): a busy machine's display lags by seconds. A wait ends
// as soon as its state is reached, so only a fault waits this long.
inline constexpr int kDisplayWait = 30000;

// Whether the list of `combo` is open.
inline bool list_open(const QComboBox* combo) { return combo->view() && combo->view()->isVisible(); }

// Waits for the list of `combo` to show, and for what its showing told the window system (the
// popup's activation) to have come back, as it has long before a hand or a key moves on.
inline bool wait_list_shown(QComboBox* combo) {
    if (!QTest::qWaitFor([combo] { return list_open(combo); }, kDisplayWait)) return false;
    QTest::qWait(20);
    return list_open(combo);
}

// A click of the left button at `pos` of `widget`, sent to its window as the window system sends it
// (the window hands it to the widget under the pointer, a popup takes it whole).
inline void click_through_window(QWidget* widget, QPoint pos, Qt::MouseButton button = Qt::LeftButton,
                                 Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* top = widget->window();
    QTest::mouseClick(top->windowHandle(), button, modifiers, widget->mapTo(top, pos));
}

// The pointer moved onto `pos` of `widget`, through its window.
inline void move_through_window(QWidget* widget, QPoint pos) {
    QWidget* top = widget->window();
    QTest::mouseMove(top->windowHandle(), widget->mapTo(top, pos));
}

// Clicks the box `combo` and waits for its list to show; false when it does not.
inline bool open_list_by_mouse(QComboBox* combo) {
    if (!combo->isVisible() || !combo->isEnabled() || list_open(combo)) return false;
    move_through_window(combo, combo->rect().center());
    click_through_window(combo, combo->rect().center());
    return wait_list_shown(combo);
}

// Opens the list of `combo` by a click (unless it is open) and clicks the rectangle of its entry `row` in the
// open popup, the pointer first moved there as a hand moves it. True once the list has closed on the click;
// what the box then holds is for the caller to check.
inline bool pick_by_mouse(QComboBox* combo, int row) {
    // A list already open (a cell editor's box, opened by the click that made it) is picked from.
    if (!list_open(combo) && !open_list_by_mouse(combo)) return false;
    QAbstractItemView* list = combo->view();
    const QModelIndex entry = combo->model()->index(row, combo->modelColumn(), combo->rootModelIndex());
    const QPoint at = list->visualRect(entry).center();
    if (!entry.isValid() || !list->viewport()->rect().contains(at)) return false;
    // A release within the double-click time and a few pixels of the click that opened the list is
    // taken as that click's end, not as a choice: the pointer lingers as a hand would.
    const QPoint opened = combo->mapToGlobal(combo->rect().center());
    move_through_window(list->viewport(), at);
    if ((list->viewport()->mapToGlobal(at) - opened).manhattanLength() <= 9)
        QTest::qWait(QApplication::doubleClickInterval() + 20);
    // A box that closes as its pick is taken (an item view's cell editor) may be gone after it.
    const QPointer<QComboBox> box(combo);
    click_through_window(list->viewport(), at);
    return QTest::qWaitFor([box] { return !box || !list_open(box); }, kDisplayWait);
}

// Opens the list of `combo` by Alt+Down on the box (which takes the focus first, as Tab would give
// it), goes to entry `row` by Down and Up from where the list opened and takes it with `take`.
// True once the list has closed; false when the keys could not reach the entry.
inline bool pick_by_keys(QComboBox* combo, int row, Take take = Take::return_key) {
    if (!combo->isVisible() || !combo->isEnabled() || list_open(combo)) return false;
    combo->setFocus(Qt::TabFocusReason);
    QTest::keyClick(combo, Qt::Key_Down, Qt::AltModifier);
    if (!wait_list_shown(combo)) return false;
    QAbstractItemView* list = combo->view();
    auto press = [list](Qt::Key key) {
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : list, key);
    };
    // A display server (xcb) hands an arrow's move on a moment later, as it hands a user's: the
    // next key waits for it.
    auto move = [list, press](Qt::Key key) {
        const QPersistentModelIndex was = list->currentIndex();
        press(key);
        (void)QTest::qWaitFor([&] { return list->currentIndex() != was; }, kDisplayWait);
    };
    // A list opened on no entry goes to its first one with the first Down.
    if (!list->currentIndex().isValid()) move(Qt::Key_Down);
    for (int steps = 0; steps < combo->count() && list->currentIndex().row() != row; ++steps)
        move(list->currentIndex().row() < row ? Qt::Key_Down : Qt::Key_Up);
    if (list->currentIndex().row() != row) return false;
    const QPointer<QComboBox> box(combo);
    if (take == Take::enter) {
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : list, Qt::Key_Enter, Qt::KeypadModifier);
    } else {
        press(Qt::Key_Return);
    }
    return QTest::qWaitFor([box] { return !box || !list_open(box); }, kDisplayWait);
}

// What assistive tools read as the value of the box `combo`.
inline QString accessible_value(QComboBox* combo) {
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(combo);
    return read ? read->text(QAccessible::Value) : QStringLiteral("(unread)");
}

}  // namespace testkit
