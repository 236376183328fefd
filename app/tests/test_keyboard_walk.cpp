// A keyboard-only walk through the window: the editor and every screen (each of its tabs and its
// folded panels), gone round by Tab from where the navigation leaves the focus, the grids explored by
// the arrows and their row menus opened by the keyboard. Every control a user can act on and every
// row action a table offers or draws must have been reached. The popups met on the way (a
// dropdown's list, a calendar, a row menu) are opened by the keyboard too: every entry or control in
// them must be reached by the keys inside, and Escape must close them with the focus back on the
// opener and its value as it was. A temp data folder with a few rows in every store, the real screen
// modules, offscreen; only real key events move the focus.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QButtonGroup>
#include <QCalendarWidget>
#include <QComboBox>
#include <QDate>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "config/config.h"
#include "database/database.h"
#include "database/queries.h"
#include "invoicing/draft.h"
#include "mainwindow/editor.h"
#include "mainwindow/screen_table.h"
#include "mainwindow/services.h"
#include "mainwindow/shell.h"
#include "real_window.h"
#include "store_env/store_env.h"
#include "testkit/settle.h"
#include "ui/page.h"
#include "ui/pickers.h"
#include "ui/row_table.h"
#include "ui/screen_modules.h"
#include "ui/widgets.h"

namespace {

// The roles a user acts on; a table is acted on too (its cells, its row menu). Scroll bars belong to
// their scroll areas and tab pages are counted from their tab bars.
bool acted_on(QAccessible::Role role) {
    switch (role) {
        case QAccessible::Button:
        case QAccessible::CheckBox:
        case QAccessible::RadioButton:
        case QAccessible::ComboBox:
        case QAccessible::EditableText:
        case QAccessible::SpinBox:
        case QAccessible::Slider:
        case QAccessible::Dial:
        case QAccessible::ButtonMenu:
        case QAccessible::ButtonDropDown:
        case QAccessible::ButtonDropGrid:
        case QAccessible::Link:
        case QAccessible::HotkeyField:
        case QAccessible::Table:
        case QAccessible::List:
        case QAccessible::Tree:
            return true;
        default:
            return false;
    }
}

using realwindow::where;

// The shown, enabled widgets below `node` a user acts on, as assistive tools find them.
void acted_widgets(QAccessibleInterface* node, std::vector<QWidget*>& out, int depth = 0) {
    if (!node || !node->isValid() || depth > 80) return;
    const QAccessible::State state = node->state();
    if (state.invisible) return;
    if (acted_on(node->role()) && !state.disabled)
        if (auto* widget = qobject_cast<QWidget*>(node->object()); widget && widget->isVisible())
            out.push_back(widget);
    // A table's children are its cells: their actions are counted by row. The controls it shows in
    // its cells (a row's buttons) are not among them: they are taken from its viewport. A calendar
    // reads as a table too, whose children are its month bar and its grid of days.
    if (auto* view = qobject_cast<QAbstractItemView*>(node->object());
        view && node->role() == QAccessible::Table) {
        for (QWidget* shown : view->viewport()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (shown->isVisible())
                acted_widgets(QAccessible::queryAccessibleInterface(shown), out, depth + 1);
        return;
    }
    for (int i = 0; i < node->childCount(); ++i) acted_widgets(node->child(i), out, depth + 1);
}

// The actions assistive tools are offered on the cells of `row` of `view`.
QStringList row_actions(QAbstractItemView* view, int row) {
    QStringList names;
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(view);
    QAccessibleTableInterface* cells = table ? table->tableInterface() : nullptr;
    if (!cells || !view->model()) return names;
    for (int column = 0; column < view->model()->columnCount(); ++column) {
        QAccessibleInterface* cell = cells->cellAt(row, column);
        QAccessibleActionInterface* actions = cell ? cell->actionInterface() : nullptr;
        if (!actions) continue;
        // A button the cell holds is a control of its own, which the walk must reach as such (it is
        // taken from the viewport): its action is not counted a second time.
        QStringList held;
        if (QWidget* widget = view->indexWidget(view->model()->index(row, column))) {
            QList<QAbstractButton*> buttons = widget->findChildren<QAbstractButton*>();
            if (auto* button = qobject_cast<QAbstractButton*>(widget)) buttons << button;
            for (QAbstractButton* b : buttons) held << b->accessibleName() << b->toolTip() << b->text();
        }
        for (const QString& name : actions->actionNames()) {
            // An action named with its row ("Delete row: Crown") is the action it names, which a
            // row's menu entry says and the next row offers too.
            const QString action = name.section(QStringLiteral(": "), 0, 0);
            // Qt's own cells offer only to take the focus or to select, which the arrows do.
            if (name != QAccessibleActionInterface::setFocusAction() &&
                name != QAccessibleActionInterface::toggleAction() && !names.contains(action) &&
                !held.contains(name))
                names << action;
        }
    }
    return names;
}

// The actions a grid draws in a cell of `row` (icons and pills under the pointer), by their tooltip
// or their text: a row's actions that the mouse reaches, which the keyboard must reach too.
QStringList drawn_actions(QAbstractItemView* view, int row) {
    QStringList names;
    if (!view->model()) return names;
    for (int column = 0; column < view->model()->columnCount(); ++column) {
        auto* delegate = qobject_cast<ui::ActionCellDelegate*>(
            view->itemDelegateForIndex(view->model()->index(row, column)));
        if (!delegate || delegate->column() != column) continue;
        for (const ui::CellAction& action : delegate->actions(view->model()->index(row, column))) {
            const QString name = action.tip.isEmpty() ? action.pill : action.tip;
            if (!name.isEmpty() && !names.contains(name)) names << name;
        }
    }
    return names;
}

// The actions assistive tools are offered on the column headers of `view` (a header that switches
// what its column shows).
QStringList header_actions(QTableView* view) {
    QStringList names;
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(view);
    if (!table || !view->model() || !view->horizontalHeader()->isVisible()) return names;
    for (int i = 0; i < std::min(table->childCount(), view->model()->columnCount()); ++i) {
        QAccessibleInterface* cell = table->child(i);
        QAccessibleActionInterface* actions =
            cell && cell->role() == QAccessible::ColumnHeader ? cell->actionInterface() : nullptr;
        if (!actions) continue;
        for (const QString& name : actions->actionNames())
            if (name != QAccessibleActionInterface::setFocusAction() && !names.contains(name)) names << name;
    }
    return names;
}

QWidget* focused() { return QApplication::focusWidget(); }

// Makes `window` the active one again, as it stays for a user typing in it: the offscreen platform
// leaves no window active after a popup or a widget made native has come and gone. The window's
// own focus (the control that held it) comes back with it.
bool ensure_active(QWidget* window) {
    if (QApplication::activeWindow() == window) return true;
    window->activateWindow();
    if (QApplication::activeWindow() != window) QApplication::setActiveWindow(window);
    return QTest::qWaitForWindowActive(window);
}

// Where the keyboard stands: the focused widget and, in a grid, its cell.
struct Stand {
    QWidget* widget = nullptr;
    QModelIndex cell;
    bool operator==(const Stand& o) const { return widget == o.widget && cell == o.cell; }
};

Stand stand() {
    Stand s{focused(), {}};
    if (auto* view = qobject_cast<QAbstractItemView*>(s.widget)) s.cell = view->currentIndex();
    return s;
}

// Once the workers' results have arrived, the widgets they built are shown and those they
// replaced are gone, as they are by the time a user looks (both are queued events).
bool settle_shown() {
    if (!testkit::settle()) return false;
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return testkit::settle();
}

QDialog* shown_dialog() {
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(top); d && d->isVisible()) return d;
    return nullptr;
}

// The popups the keyboard opened (dropdown lists, calendars, row menus, buttons' menus): how many, the
// controls or entries in them, and how many of those the keyboard reached inside them.
struct PopupCount {
    int popups = 0;
    int actions = 0;
    int reached = 0;
    // Of the popups: dropdown lists, calendars, row menus, the menus of buttons.
    int lists = 0, calendars = 0, menus = 0, button_menus = 0;
};

// What the walk of one screen found, over all its tabs.
struct Reach {
    std::vector<QPointer<QWidget>> widgets;  // some are gone by the check (a closed menu)
    std::map<QTabBar*, std::set<int>> tabs;
    // Per grid, the row the keyboard explored and the actions it reached there: the entries of the
    // row menu the keyboard opened, or the one action a key ran directly.
    std::map<QAbstractItemView*, int> explored_row;
    std::map<QAbstractItemView*, QStringList> row_reached;
    PopupCount popup;
    // The row menus walked, by their grid and entries: each distinct menu is walked once.
    std::set<std::pair<QAbstractItemView*, QStringList>> menus;
    QStringList faults;

    bool focused(QWidget* widget) const {
        for (const QPointer<QWidget>& r : widgets)
            if (r && (r == widget || widget->focusProxy() == r)) return true;
        return false;
    }

    bool reached(QWidget* widget) const {
        for (const QPointer<QWidget>& r : widgets)
            if (r && (r == widget || widget->isAncestorOf(r) || widget->focusProxy() == r)) return true;
        // The icon leading a line edit tells what the field is for (a search): the keyboard acts on
        // the field. A trailing one acts on its own (showing a password) and is reached by itself.
        if (auto* field = qobject_cast<QLineEdit*>(widget->parentWidget())) {
            const bool leading =
                (widget->geometry().center().x() < field->width() / 2) != field->isRightToLeft();
            if (leading && reached(field)) return true;
        }
        // Of the radio buttons of one exclusive group, Tab stops on the checked one and the arrows
        // choose among them.
        if (auto* radio = qobject_cast<QRadioButton*>(widget))
            for (QAbstractButton* other : group_of(radio))
                if (other != radio && std::find(widgets.begin(), widgets.end(), other) != widgets.end())
                    return true;
        return false;
    }

    static QList<QAbstractButton*> group_of(QAbstractButton* button) {
        if (QButtonGroup* group = button->group())
            return group->exclusive() ? group->buttons() : QList<QAbstractButton*>{};
        QList<QAbstractButton*> same;
        if (!button->autoExclusive() || !button->parentWidget()) return same;
        for (QAbstractButton* other :
             button->parentWidget()->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly))
            if (other->autoExclusive()) same << other;
        return same;
    }
};

// The texts by which `widget` reads (its shown text, its name and its tooltip): a popup closed by
// Escape leaves them as they were.
QStringList readings(QWidget* widget) {
    QStringList out{widget->accessibleName(), widget->toolTip()};
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) out << button->text();
    if (auto* combo = qobject_cast<QComboBox*>(widget))
        out << QString::number(combo->currentIndex()) << combo->currentText();
    if (auto* date = qobject_cast<ui::DateButton*>(widget)) out << date->date().toString(Qt::ISODate);
    return out;
}

// After Escape closed the popup `opener` opened: the focus is on the opener again (its window
// active again, as the offscreen platform leaves no window active after a popup) and the opener
// reads as before.
void check_closed(QWidget* opener, const QStringList& before, Reach& reach, const QString& what) {
    if (!QTest::qWaitFor([] { return !QApplication::activePopupWidget(); }, 2000)) {
        reach.faults << what + QStringLiteral(": Escape does not close it (a keyboard trap)");
        while (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    }
    if (!focused() && opener->window()->focusWidget() == opener) ensure_active(opener->window());
    if (focused() != opener && (!focused() || focused()->focusProxy() != opener))
        reach.faults << what + QStringLiteral(": Escape leaves the focus on %1").arg(where(focused()));
    if (readings(opener) != before)
        reach.faults << what + QStringLiteral(": Escape changes what it shows: %1 -> %2")
                                   .arg(before.join(QStringLiteral(" | ")),
                                        readings(opener).join(QStringLiteral(" | ")));
}

// A dropdown's list is walked by Down entry by entry up to this many entries (the shade lists,
// about fifty, whole); of a longer list (a clinic's works may run to thousands) only these and the
// last one, reached by End, are walked and counted, so that the walk stays short.
constexpr int kListCap = 100;

// The dropdown `combo` (focused): its list opened by Alt+Down on the entry the box shows, every
// entry reached by the arrows (Home, then Down to the end), closed by Escape.
void walk_dropdown(QComboBox* combo, Reach& reach, const QString& part) {
    if (combo->count() == 0) return;  // nothing to list: Qt opens no popup
    const QString what = part + QStringLiteral(": list of ") + where(combo);
    const QStringList before = readings(combo);
    QTest::keyClick(combo, Qt::Key_Down, Qt::AltModifier);
    QAbstractItemView* list = combo->view();
    if (!QTest::qWaitFor([&] { return list->isVisible(); }, 2000)) {
        reach.faults << what + QStringLiteral(": Alt+Down does not open it");
        return;
    }
    ++reach.popup.popups;
    ++reach.popup.lists;
    std::vector<int> entries;
    for (int row = 0; row < combo->count(); ++row)
        if (combo->model()->flags(combo->model()->index(row, combo->modelColumn())) & Qt::ItemIsEnabled)
            entries.push_back(row);
    if (static_cast<int>(entries.size()) > kListCap + 1)
        entries.erase(entries.begin() + kListCap, entries.end() - 1);
    std::set<int> met;
    if (combo->currentIndex() >= 0 && list->currentIndex().row() != combo->currentIndex())
        reach.faults << what + QStringLiteral(": it opens on \"%1\", not on the shown \"%2\"")
                                   .arg(list->currentIndex().data().toString(), combo->currentText());
    if (focused() != list) {
        reach.faults
            << what + QStringLiteral(": the open list has not the keyboard, %1 has").arg(where(focused()));
    } else {
        met.insert(list->currentIndex().row());
        QTest::keyClick(list, Qt::Key_Home);
        for (int step = 0; step < kListCap; ++step) {
            const int row = list->currentIndex().row();
            met.insert(row);
            QTest::keyClick(list, Qt::Key_Down);
            if (list->currentIndex().row() == row) break;
        }
        QTest::keyClick(list, Qt::Key_End);
        met.insert(list->currentIndex().row());
    }
    reach.popup.actions += static_cast<int>(entries.size());
    for (int row : entries) {
        if (met.count(row))
            ++reach.popup.reached;
        else
            reach.faults << what + QStringLiteral(": not reached: entry \"%1\"").arg(combo->itemText(row));
    }
    QTest::keyClick(focused() ? focused() : list, Qt::Key_Escape);
    check_closed(combo, before, reach, what);
}

// The menu a button opens (a filter's choices), or none: Qt's own, or one its click opens (a menu
// child of the button).
QMenu* menu_of(QWidget* widget) {
    QMenu* own = nullptr;
    if (auto* tool = qobject_cast<QToolButton*>(widget)) own = tool->menu();
    if (auto* push = qobject_cast<QPushButton*>(widget)) own = push->menu();
    if (!own && qobject_cast<QAbstractButton*>(widget))
        own = widget->findChild<QMenu*>(QString(), Qt::FindDirectChildrenOnly);
    return own;
}

// The menu of `button` (focused), opened by Space: Qt runs it in an event loop of its own, in which
// the walk goes on, every entry reached by Down, closed by Escape.
void walk_button_menu(QAbstractButton* button, QMenu* menu, Reach& reach, const QString& part) {
    const QString what = part + QStringLiteral(": menu of ") + where(button);
    const QStringList before = readings(button);
    bool ran = false;
    bool opened = false;
    QStringList entries;
    QStringList met;
    QObject scope;  // the walk in the menu's loop is dropped with it, should the menu never open
    QTimer::singleShot(0, &scope, [&] {
        ran = true;
        if (QApplication::activePopupWidget() != menu) return;
        opened = true;
        for (QAction* action : menu->actions())
            if (action->isVisible() && action->isEnabled() && !action->isSeparator())
                entries << action->text();
        for (int step = 0; step <= entries.size(); ++step) {
            if (QAction* active = menu->activeAction(); active && !met.contains(active->text()))
                met << active->text();
            QTest::keyClick(menu, Qt::Key_Down);
        }
        QTest::keyClick(menu, Qt::Key_Escape);
    });
    QTest::keyClick(button, Qt::Key_Space);
    if (!QTest::qWaitFor([&] { return ran; }, 2000) || !opened) {
        reach.faults << what + QStringLiteral(": Space does not open it");
        if (menu->isVisible()) menu->close();
        return;
    }
    ++reach.popup.popups;
    ++reach.popup.button_menus;
    reach.popup.actions += static_cast<int>(entries.size());
    for (const QString& entry : entries) {
        if (met.contains(entry))
            ++reach.popup.reached;
        else
            reach.faults << what + QStringLiteral(": entry \"%1\" not reached by Down").arg(entry);
    }
    check_closed(button, before, reach, what);
}

// The editor's stage-date buttons open a calendar of their own (a popup dialog of the page).
bool opens_calendar(QWidget* widget) {
    static const QStringList stage_buttons{QStringLiteral("btn_received"), QStringLiteral("btn_tryin"),
                                           QStringLiteral("btn_delivered")};
    return qobject_cast<ui::DateButton*>(widget) ||
           (qobject_cast<QAbstractButton*>(widget) && stage_buttons.contains(widget->objectName()));
}

// The calendar `opener` (focused) opens: opened by Space as a user presses a button, the day moved
// by the arrows and Page Down, its controls gone round by Tab from the days, closed by Escape with
// the opener's date as it was. The month's menu is reached, not opened: on the offscreen platform a
// menu closing over another popup leaves no window active, and Qt then closes every popup.
void walk_calendar(QWidget* opener, Reach& reach, const QString& part) {
    const QString what = part + QStringLiteral(": calendar of ") + where(opener);
    const QStringList before = readings(opener);
    QTest::keyClick(opener, Qt::Key_Space);
    QWidget* popup = nullptr;
    if (!QTest::qWaitFor([&] { return (popup = QApplication::activePopupWidget()) != nullptr; }, 2000)) {
        reach.faults << what + QStringLiteral(": Space does not open it");
        return;
    }
    ++reach.popup.popups;
    ++reach.popup.calendars;
    std::vector<QWidget*> controls;
    acted_widgets(QAccessible::queryAccessibleInterface(popup), controls);
    // The calendar itself stands for its controls.
    std::erase_if(controls, [&controls](QWidget* control) {
        return std::any_of(controls.begin(), controls.end(), [control](QWidget* other) {
            return other != control && control->isAncestorOf(other);
        });
    });
    std::vector<QWidget*> met;
    QWidget* start = focused();
    if (!start || !popup->isAncestorOf(start)) {
        reach.faults << what +
                            QStringLiteral(": the calendar has not the keyboard, %1 has").arg(where(start));
    } else {
        met.push_back(start);
        // The arrows and Page Down move the day shown (which Escape is to leave untaken).
        if (auto* calendar = popup->findChild<QCalendarWidget*>();
            calendar && calendar->isAncestorOf(start)) {
            const QDate day = calendar->selectedDate();
            for (Qt::Key key : {Qt::Key_Right, Qt::Key_PageDown}) QTest::keyClick(focused(), key);
            if (calendar->selectedDate() != day.addDays(1).addMonths(1) || focused() != start)
                reach.faults << what + QStringLiteral(": Right and Page Down move %1 to %2")
                                           .arg(day.toString(Qt::ISODate),
                                                calendar->selectedDate().toString(Qt::ISODate));
        }
        for (int i = 0; i < 20; ++i) {
            QWidget* from = focused();
            QTest::keyClick(from, Qt::Key_Tab);
            QWidget* now = focused();
            if (!now || !popup->isAncestorOf(now)) {
                reach.faults << what + QStringLiteral(": Tab leaves it for %1").arg(where(now));
                break;
            }
            if (now == from || now == start) break;
            met.push_back(now);
        }
    }
    reach.popup.actions += static_cast<int>(controls.size());
    for (QWidget* control : controls) {
        const bool got = std::any_of(met.begin(), met.end(), [control](QWidget* m) {
            return m == control || control->isAncestorOf(m) || control->focusProxy() == m;
        });
        if (got)
            ++reach.popup.reached;
        else
            reach.faults << what + QStringLiteral(": not reached: ") + where(control);
    }
    QTest::keyClick(focused() ? focused() : popup, Qt::Key_Escape);
    check_closed(opener, before, reach, what);
}

// The row menu `menu` of `view` that the keyboard opened (its first entry active): each distinct
// menu of a grid is counted a popup, each of its entries reached by Down.
void walk_row_menu(QMenu* menu, QAbstractItemView* view, Reach& reach) {
    QStringList entries;
    for (QAction* action : menu->actions())
        if (action->isVisible() && action->isEnabled() && !action->isSeparator()) entries << action->text();
    // The header row of a table opens the menu of the table's current row: the same menu.
    QAbstractItemView* table = view;
    if (qobject_cast<QHeaderView*>(view))
        if (auto* owner = qobject_cast<QAbstractItemView*>(view->parentWidget())) table = owner;
    if (!reach.menus.insert({table, entries}).second) return;
    ++reach.popup.popups;
    ++reach.popup.menus;
    reach.popup.actions += static_cast<int>(entries.size());
    QStringList met;
    for (int step = 0; step <= entries.size(); ++step) {
        if (QAction* active = menu->activeAction(); active && !met.contains(active->text()))
            met << active->text();
        QTest::keyClick(menu, Qt::Key_Down);
    }
    for (const QString& entry : entries) {
        if (met.contains(entry))
            ++reach.popup.reached;
        else
            reach.faults << where(view) +
                                QStringLiteral(": row menu entry \"%1\" not reached by Down").arg(entry);
    }
}

// In the grid `view` (focused): each column by the arrows, and at each the row menu opened by the
// keyboard, its entries taken down, closed by Escape.
void explore_grid(QAbstractItemView* view, Reach& reach) {
    QAbstractItemModel* model = view->model();
    if (!model || model->rowCount() == 0 || reach.explored_row.count(view)) return;
    if (!view->currentIndex().isValid()) QTest::keyClick(view, Qt::Key_Down);
    QTest::keyClick(view, Qt::Key_Home);
    const int row = view->currentIndex().isValid() ? view->currentIndex().row() : 0;
    reach.explored_row[view] = row;
    QStringList& got = reach.row_reached[view];
    const QStringList offered = row_actions(view, row);
    std::set<int> columns;
    for (int step = 0; step < model->columnCount() + 1; ++step) {
        if (focused() != view) break;
        columns.insert(view->currentIndex().column());
        const int rows_before = model->rowCount();
        QTest::keyClick(view, Qt::Key_Menu);
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (QAction* action : menu->actions())
                if (action->isVisible() && !action->isSeparator() && !got.contains(action->text()))
                    got << action->text();
            const QModelIndex cell = view->currentIndex();
            walk_row_menu(menu, view, reach);
            QTest::keyClick(menu, Qt::Key_Escape);
            if (QApplication::activePopupWidget() == menu) {
                reach.faults << where(view) + QStringLiteral(": Escape does not close its row menu");
                menu->close();
            }
            if (focused() != view || view->currentIndex() != cell)
                reach.faults << where(view) +
                                    QStringLiteral(": Escape on its row menu leaves the focus on %1")
                                        .arg(where(focused()));
        } else if (model->rowCount() != rows_before || shown_dialog()) {
            // The cell's one action ran at once (a bin deletes its row).
            for (const QString& name : row_actions(view, row))
                if (!got.contains(name) && offered.contains(name)) got << name;
            if (QDialog* dialog = shown_dialog()) QTest::keyClick(dialog, Qt::Key_Escape);
            break;
        }
        const QModelIndex before = view->currentIndex();
        QTest::keyClick(view, Qt::Key_Right);
        if (QWidget* now = focused(); now != view) {
            // A control shown in the cell took the focus from the arrow; Shift+Tab gives it back.
            if (!now || !view->isAncestorOf(now)) {
                reach.faults << QStringLiteral("%1: the arrows leave it for %2").arg(where(view), where(now));
                break;
            }
            reach.widgets.emplace_back(now);
            columns.insert(view->currentIndex().column());
            QTest::keyClick(now, Qt::Key_Backtab, Qt::ShiftModifier);
            if (focused() != view)
                reach.faults << QStringLiteral("%1: Shift+Tab does not come back from %2")
                                    .arg(where(view), where(now));
            break;
        }
        if (view->currentIndex() == before) break;
    }
    int shown_columns = 0;
    auto* table = qobject_cast<QTableView*>(view);
    for (int c = 0; c < model->columnCount(); ++c)
        if (!table || !table->isColumnHidden(c)) ++shown_columns;
    if (static_cast<int>(columns.size()) < shown_columns)
        reach.faults << QStringLiteral("%1: the arrows reach %2 of %3 columns")
                            .arg(where(view))
                            .arg(columns.size())
                            .arg(shown_columns);
}

// Tab from where the focus stands until it comes back there; every stop is taken down, a grid
// explored once. False when Tab stuck or never came round.
bool go_round(QWidget* scope, Reach& reach, const QString& part, int limit = 600) {
    const Stand start = stand();
    if (!start.widget) {
        reach.faults << part + QStringLiteral(": nothing holds the focus");
        return false;
    }
    reach.widgets.emplace_back(start.widget);
    std::set<QWidget*> walked;
    bool left = false;
    for (int i = 0; i < limit; ++i) {
        const Stand before = stand();
        QTest::keyClick(before.widget, Qt::Key_Tab);
        Stand now = stand();
        if (!now.widget && QApplication::activeWindow() != scope->window() && ensure_active(scope->window()))
            now = stand();
        if (!now.widget) {
            reach.faults
                << part + QStringLiteral(": Tab from %1 leaves nothing focused").arg(where(before.widget));
            return false;
        }
        if (now == before) {
            reach.faults << part + QStringLiteral(": Tab stays on %1").arg(where(now.widget));
            return false;
        }
        reach.widgets.emplace_back(now.widget);
        if (auto* bar = qobject_cast<QTabBar*>(now.widget)) reach.tabs[bar].insert(bar->currentIndex());
        if (auto* view = qobject_cast<QAbstractItemView*>(now.widget); view && scope->isAncestorOf(view))
            explore_grid(view, reach);
        // The popups met on the way, each once in this round: a dropdown's list, a calendar, a
        // button's menu.
        if (scope->isAncestorOf(now.widget) && walked.insert(now.widget).second) {
            if (auto* combo = qobject_cast<QComboBox*>(now.widget))
                walk_dropdown(combo, reach, part);
            else if (opens_calendar(now.widget))
                walk_calendar(now.widget, reach, part);
            else if (QMenu* menu = menu_of(now.widget))
                walk_button_menu(static_cast<QAbstractButton*>(now.widget), menu, reach, part);
            if (focused() != now.widget) return false;  // taken down by the walk of the popup
        }
        if (now.widget != start.widget) left = true;
        if (left && focused() == start.widget) return true;
    }
    reach.faults << part + QStringLiteral(": Tab does not come round in %1 presses").arg(limit);
    return false;
}

// Tab until `widget` has the focus (at most one round); false when it never does.
bool tab_to(QWidget* widget, int limit = 400) {
    for (int i = 0; i < limit && focused() != widget; ++i) {
        if (!focused()) return false;
        QTest::keyClick(focused(), Qt::Key_Tab);
    }
    return focused() == widget;
}

// The actions of one part of a screen (a tab), checked once the whole screen has been walked.
struct Part {
    QString name;
    std::vector<QWidget*> widgets;
    std::vector<QWidget*> clicked;  // surfaces clicked on, which take the focus themselves
    std::vector<std::pair<QTabBar*, int>> tabs;
    std::vector<std::pair<QAbstractItemView*, QString>> row_actions;
    std::vector<std::pair<QTableView*, QString>> header_actions;
};

// Whether `widget` shows the pointing hand of its own: the mouse acts on it with a click.
bool shows_click(QWidget* widget) {
    return widget->testAttribute(Qt::WA_SetCursor) && widget->cursor().shape() == Qt::PointingHandCursor;
}

Part actions_of(QWidget* view, const QString& name, const Reach& reach) {
    Part part{name, {}, {}, {}, {}, {}};
    acted_widgets(QAccessible::queryAccessibleInterface(view), part.widgets);
    // What shows the pointing hand is clicked on, whatever assistive tools read it as (a card, a
    // picture): the keyboard reaches it too.
    for (QWidget* clicked : view->findChildren<QWidget*>())
        if (clicked->isVisible() && clicked->isEnabled() && shows_click(clicked) &&
            std::find(part.widgets.begin(), part.widgets.end(), clicked) == part.widgets.end())
            part.clicked.push_back(clicked);
    for (QTabBar* bar : view->findChildren<QTabBar*>())
        if (bar->isVisible() && bar->isEnabled())
            for (int i = 0; i < bar->count(); ++i)
                if (bar->isTabEnabled(i) && bar->isTabVisible(i)) part.tabs.emplace_back(bar, i);
    for (QAbstractItemView* grid : view->findChildren<QAbstractItemView*>()) {
        if (!grid->isVisible() || !grid->isEnabled() || !grid->model() || grid->model()->rowCount() == 0)
            continue;
        const auto explored = reach.explored_row.find(grid);
        const int row = explored == reach.explored_row.end() ? 0 : explored->second;
        for (const QString& action : row_actions(grid, row)) part.row_actions.emplace_back(grid, action);
        for (const QString& action : drawn_actions(grid, row))
            if (std::find(part.row_actions.begin(), part.row_actions.end(), std::pair(grid, action)) ==
                part.row_actions.end())
                part.row_actions.emplace_back(grid, action);
        if (auto* table = qobject_cast<QTableView*>(grid))
            for (const QString& action : header_actions(table))
                part.header_actions.emplace_back(table, action);
    }
    return part;
}

struct Count {
    int actions = 0;
    int reached = 0;
    PopupCount popup;  // of the popups opened in the part

    void add(const Count& o) {
        actions += o.actions;
        reached += o.reached;
        popup.popups += o.popup.popups;
        popup.actions += o.popup.actions;
        popup.reached += o.popup.reached;
        popup.lists += o.popup.lists;
        popup.calendars += o.popup.calendars;
        popup.menus += o.popup.menus;
        popup.button_menus += o.popup.button_menus;
    }
};

// The popups' figures of `reach` since `before` (taken as a part's round began).
PopupCount popups_since(const PopupCount& before, const Reach& reach) {
    return {reach.popup.popups - before.popups,
            reach.popup.actions - before.actions,
            reach.popup.reached - before.reached,
            reach.popup.lists - before.lists,
            reach.popup.calendars - before.calendars,
            reach.popup.menus - before.menus,
            reach.popup.button_menus - before.button_menus};
}

// Counts the actions of `part` and takes down those the walk has not reached. The controls and row
// actions are checked as soon as the part has been walked (another tab may drop them); the tab pages
// once every tab has been.
void check_controls(const Part& part, const Reach& reach, Count& count, QStringList& faults) {
    auto take = [&](bool ok, const QString& what) {
        ++count.actions;
        if (ok)
            ++count.reached;
        else
            faults << part.name + QStringLiteral(": not reached: ") + what;
    };
    for (QWidget* widget : part.widgets) take(reach.reached(widget), where(widget));
    for (QWidget* widget : part.clicked) take(reach.focused(widget), where(widget));
    for (const auto& [grid, action] : part.row_actions) {
        const auto got = reach.row_reached.find(grid);
        take(got != reach.row_reached.end() && got->second.contains(action),
             where(grid) + QStringLiteral(" row action \"%1\"").arg(action));
    }
    // A header's action is run by Enter or Space once the header row has the focus.
    for (const auto& [table, action] : part.header_actions)
        take(reach.reached(table->horizontalHeader()),
             where(table) + QStringLiteral(" header action \"%1\"").arg(action));
}

void check_tabs(const Part& part, const Reach& reach, Count& count, QStringList& faults) {
    for (const auto& [bar, index] : part.tabs) {
        ++count.actions;
        const auto visited = reach.tabs.find(bar);
        if (visited != reach.tabs.end() && visited->second.count(index))
            ++count.reached;
        else
            faults << part.name +
                          QStringLiteral(": not reached: %1 tab \"%2\"").arg(where(bar), bar->tabText(index));
    }
}

// A total's figures, after the count of what was walked: "<n> actions, ... (<kinds of popups>)".
QString total_line(const QString& head, const Count& total) {
    return QStringLiteral(
               "%1, %2 actions, %3 reached by keyboard; %4 popups, %5 actions in them, %6 reached by "
               "keyboard (%7 lists, %8 calendars, %9 row menus, %10 button menus)")
        .arg(head)
        .arg(total.actions)
        .arg(total.reached)
        .arg(total.popup.popups)
        .arg(total.popup.actions)
        .arg(total.popup.reached)
        .arg(total.popup.lists)
        .arg(total.popup.calendars)
        .arg(total.popup.menus)
        .arg(total.popup.button_menus);
}

QString line(const QString& part, Count count) {
    return QStringLiteral("%1: %2 actions, %3 reached by keyboard; %4 popups, %5 actions in them, %6 reached")
        .arg(part)
        .arg(count.actions)
        .arg(count.reached)
        .arg(count.popup.popups)
        .arg(count.popup.actions)
        .arg(count.popup.reached);
}

using realwindow::Window;

// A row in every store a screen lists (the editor gets an item of the invoice it composes): an invoice, an
// outlay, a stock item and a received order in the history store; a clinic with its prices and a technician
// with prices and a template in the main store.
void seed_stores() {
    const database::Stores stores = database::Stores::from_config();
    database::reset_my_info_schema_check();
    database::get_my_info(stores.main());
    casestore_test::Sql main(config::DB_PATH());
    main.exec("DELETE FROM My_Info; INSERT INTO My_Info (language, technicians) VALUES ('uk', 'Anna')");
    main.exec(
        "CREATE TABLE Tech_Processes (id INTEGER PRIMARY KEY AUTOINCREMENT, technician TEXT, "
        "process_name TEXT, price REAL)");
    main.exec(
        "CREATE TABLE Tech_Templates (id INTEGER PRIMARY KEY AUTOINCREMENT, service_name TEXT, "
        "technician TEXT, process_name TEXT, qty INTEGER DEFAULT 1, is_per_tooth INTEGER DEFAULT 1)");
    main.exec("INSERT INTO Tech_Processes (technician, process_name, price) VALUES ('Anna', 'Crown', 150)");
    main.exec(
        "INSERT INTO Tech_Templates (service_name, technician, process_name, qty, is_per_tooth) VALUES "
        "('Crown', 'Anna', 'Crown', 1, 1)");
    main.exec(
        "CREATE TABLE \"Smile\" (\"id\" INTEGER, \"Work\" TEXT, \"Unit Price (USD)\" REAL, \"Address\" TEXT, "
        "\"Doctor\" TEXT, \"Doctor Email\" TEXT)");
    main.exec("INSERT INTO \"Smile\" VALUES (1, 'Crown', 100, 'Kyiv', 'Dr A', 'a@smile.ua')");

    casestore_test::Sql history(config::DB_HISTORY_PATH());
    history.create_history_tables();
    const std::string today = QDate::currentDate().toString(Qt::ISODate).toStdString();
    history.rows(
        "INSERT INTO invoices (invoice_num, date, clinic, doctor, patient, total, technician) "
        "VALUES ('A-1', ?, 'Smile', 'Dr A', 'Olena', 120, 'Anna')",
        {today});
    history.rows("INSERT INTO outlays (date, purpose, amount) VALUES (?, 'Gypsum', 40)", {today});
    history.exec("INSERT INTO inventory (name, unit, balance) VALUES ('Zirconia', 'pcs', 5)");
    history.rows(
        "INSERT INTO received_orders (order_num, date_received, doctor, clinic, patient, status, raw_json) "
        "VALUES ('N1', ?, 'Dr A', 'Smile', 'Petro', 'New', '{\"order_num\": \"N1\"}')",
        {today});
}

// How a screen is opened by the keyboard: the control pressed (Enter) and the route it stands on.
struct Opener {
    QString route;
    QString control;
};

Opener opener_of(const mainwindow::ScreenEntry& screen) {
    const QString route = QString::fromLatin1(screen.route);
    if (screen.icon) return {QStringLiteral("/"), "nav_" + route.mid(1)};
    // The outlays are reached from the history screen's outlays card.
    if (route == QLatin1String("/outlays"))
        return {QStringLiteral("/history"), QStringLiteral("outlays_card")};
    return {};
}

// The control of a screen that switches what it shows the way tabs do, and the key that goes to
// the next one: a tab bar takes the arrows, the database screen's clinic list Down.
struct Switcher {
    QWidget* widget = nullptr;
    Qt::Key next = Qt::Key_Right;
    int count = 1;
    std::function<QString()> current;
};

Switcher switcher_of(QWidget* view) {
    for (QTabBar* bar : view->findChildren<QTabBar*>())
        if (bar->isVisible())
            return {bar, Qt::Key_Right, bar->count(), [bar] {
                        return bar->tabText(bar->currentIndex())
                            .replace(QStringLiteral("&&"), QStringLiteral("&"));
                    }};
    if (auto* clinics = view->findChild<QWidget*>(QStringLiteral("clinic_dropdown")))
        if (auto* combo = clinics->findChild<QComboBox*>(); combo && combo->isVisible())
            return {combo, Qt::Key_Down, combo->count(), [combo] { return combo->currentText(); }};
    return {};
}

// A panel a screen folds away under its header (what it holds is shown by Space on the header):
// the screen, the header, a control of the panel, shown while it is open, and a check box of the
// panel that greys its period while checked ("All time"), unchecked by Space for the walk.
struct Fold {
    const char* route;
    const char* header;
    const char* revealed;
    const char* all_time = nullptr;
};

const Fold FOLDS[] = {
    {"/outlays", "outlay_header", "date_btn"},
    {"/outlays", "salary_header", "salary_body", "all_time_calc_cb"},
};

// A dialog a screen opens, and how the keyboard opens it: the screen (and its tab), the control
// that Enter presses there.
struct DialogCase {
    const char* what;
    const char* route;
    int tab;  // the tab of the screen, switched to by the arrows (0: as it opens)
    const char* opener;
};

const DialogCase DIALOGS[] = {
    {"settings", "/", 0, "nav_settings"},
    {"shade", "/", 0, "shade_display"},
    {"add clinic", "/clinicdesk", 0, "add_clinic_btn"},
    {"profile field", "/clinicdesk", 0, "tile_My Name"},
    {"profile password", "/clinicdesk", 0, "tile_My Password"},
    {"add technician", "/laboratory", 1, "btn_add_tech"},
    {"statistics", "/history", 0, "detailed_stats_btn"},
    {"rename technician", "/laboratory", 1, "btn_rename_tech"},
    {"delete technician", "/laboratory", 1, "btn_delete_tech"},
};

}  // namespace

class TestKeyboardWalk : public QObject {
    Q_OBJECT
    QTemporaryDir base_;
    std::unique_ptr<Window> w_;

    // Shows `route` by the keyboard from the editor (or from the screen that opens it); true once the
    // screen stands with its reads done and the focus on it.
    bool open_screen(const mainwindow::ScreenEntry& screen);
    void back_to_editor();
    void choose_language(const QString& lang);

  private slots:
    void initTestCase();
    void cleanupTestCase() { w_.reset(); }
    void every_action_of_every_screen_is_reached_by_the_keyboard_data();
    void every_action_of_every_screen_is_reached_by_the_keyboard();
    void every_action_of_the_screens_dialogs_is_reached_by_the_keyboard_data();
    void every_action_of_the_screens_dialogs_is_reached_by_the_keyboard();
    void the_last_controls_and_a_refused_amounts_hint_stand_whole_at_both_window_sizes();
    // Last: it deletes rows the walks above read.
    void a_row_removed_by_keys_leaves_the_keyboard_in_its_list();
};

void TestKeyboardWalk::initTestCase() {
    QVERIFY(base_.isValid());
    qputenv("QUORVEL_BASE_DIR", base_.path().toLocal8Bit());
    config::reload();
    seed_stores();
    w_ = std::make_unique<Window>(QStringLiteral(QUORVEL_SCREENS_DIR));
    QVERIFY(w_->start());
    w_->page->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w_->page.get()));
    // An item in the invoice being composed, with a technician's share: its card stands in the editor.
    w_->shell->draft().append_item(invoicing::InvoiceItem::from_json(nlohmann::ordered_json::parse(
        R"J({"name": "Crown", "teeth": "11", "qty": 1, "price": 100, "total": 100,
             "tech_data": [{"tech": "Anna", "proc": "Crown", "qty": "1", "price": 150.0}],
             "tech_summary": "Anna (Crown x1)"})J")));
    QVERIFY(testkit::settle());
}

void TestKeyboardWalk::back_to_editor() {
    Window& w = *w_;
    w.page->remove_alert_dialogs();
    w.page->go(QStringLiteral("/"));
    QTRY_VERIFY(w.page->top_view() == w.shell->editor()->view());
    QVERIFY(settle_shown());
    QVERIFY(ensure_active(w.page.get()));
    // With nothing focused yet, Tab on the window gives its first control the focus.
    if (!focused()) QTest::keyClick(w.page.get(), Qt::Key_Tab);
    const bool on_window =
        QTest::qWaitFor([&] { return focused() && w.page->isAncestorOf(focused()); }, 5000);
    QVERIFY2(on_window, qPrintable(QStringLiteral("the focus stands on ") + where(focused())));
}

bool TestKeyboardWalk::open_screen(const mainwindow::ScreenEntry& screen) {
    Window& w = *w_;
    const Opener opener = opener_of(screen);
    if (opener.control.isEmpty()) return false;
    if (opener.route != QLatin1String("/")) {
        const mainwindow::ScreenEntry* from =
            mainwindow::find_screen(mainwindow::default_screen_table(), opener.route);
        if (!from || !open_screen(*from)) return false;
    }
    QWidget* control = nullptr;
    const bool stands = QTest::qWaitFor(
        [&] {
            control = w.find<QWidget>(opener.control);
            return control && control->isVisible();
        },
        15000);
    if (!stands || !tab_to(control)) {
        qWarning().noquote() << "the keyboard does not reach" << opener.control;
        return false;
    }
    QTest::keyClick(control, Qt::Key_Return);
    const bool shown = QTest::qWaitFor(
        [&] {
            return w.page->route() == QLatin1String(screen.route) && w.page->top_view() &&
                   w.page->top_view()->isVisible();
        },
        15000);
    if (!shown || !settle_shown()) {
        qWarning().noquote() << screen.route << "not shown after Enter on" << opener.control
                             << w.page->route();
        return false;
    }
    QWidget* view = w.page->top_view();
    if (!QTest::qWaitFor(
            [&] { return ensure_active(w.page.get()) && focused() && view->isAncestorOf(focused()); },
            5000)) {
        qWarning().noquote() << screen.route << "shown with the focus on" << where(focused());
        return false;
    }
    return true;
}

// The language is chosen in the settings dialog by the keyboard too: its button, the language
// list, the save button.
void TestKeyboardWalk::choose_language(const QString& lang) {
    Window& w = *w_;
    if (QString::fromStdString(w.shell->context().language) == lang) return;
    back_to_editor();
    if (QTest::currentTestFailed()) return;
    QWidget* settings = w.find<QWidget>(QStringLiteral("nav_settings"));
    QVERIFY(settings && tab_to(settings));
    QTest::keyClick(settings, Qt::Key_Return);
    QDialog* dialog = nullptr;
    QTRY_VERIFY((dialog = w.page->dialog_tagged(QStringLiteral("settings_dlg"))) && dialog->isVisible());
    QVERIFY(ensure_active(dialog));
    auto* combo = dialog->findChild<QWidget*>(QStringLiteral("settings_language"))->findChild<QComboBox*>();
    QVERIFY(combo && tab_to(combo));
    for (Qt::Key key : {Qt::Key_Up, Qt::Key_Down})
        for (int i = 0; i < combo->count() && combo->currentData().toString() != lang; ++i)
            QTest::keyClick(combo, key);
    QCOMPARE(combo->currentData().toString(), lang);
    QWidget* save = dialog->findChild<QWidget*>(QStringLiteral("settings_save"));
    QVERIFY(save && tab_to(save));
    QTest::keyClick(save, Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(w.shell->context().language), lang, 15000);
    QTRY_VERIFY(!dialog || !dialog->isVisible());
    QVERIFY(testkit::settle());
}

void TestKeyboardWalk::every_action_of_every_screen_is_reached_by_the_keyboard_data() {
    QTest::addColumn<QString>("lang");
    QTest::newRow("uk") << QStringLiteral("uk");
    QTest::newRow("en") << QStringLiteral("en");
}

void TestKeyboardWalk::every_action_of_every_screen_is_reached_by_the_keyboard() {
    Window& w = *w_;
    QFETCH(QString, lang);
    choose_language(lang);
    if (QTest::currentTestFailed()) return;
    QStringList report;
    QStringList faults;
    int screens = 0;
    Count total;
    auto add = [&](Count c) { total.add(c); };

    // The editor, from the navigation bar.
    {
        back_to_editor();
        if (QTest::currentTestFailed()) return;
        QWidget* view = w.shell->editor()->view();
        QWidget* nav = w.find<QWidget>(QStringLiteral("nav_history"));
        QVERIFY(nav);
        QVERIFY(tab_to(nav));
        Reach reach;
        go_round(view, reach, QStringLiteral("/"));
        const Part part = actions_of(view, QStringLiteral("/"), reach);
        Count count;
        count.popup = reach.popup;
        check_controls(part, reach, count, faults);
        check_tabs(part, reach, count, faults);
        report << line(part.name, count);
        add(count);
        faults << reach.faults;
        ++screens;
    }

    for (const mainwindow::ScreenEntry& screen : mainwindow::default_screen_table()) {
        const QString route = QString::fromLatin1(screen.route);
        back_to_editor();
        if (QTest::currentTestFailed()) return;
        if (!open_screen(screen)) {
            faults << route + QStringLiteral(": not opened by the keyboard");
            continue;
        }
        ++screens;
        QWidget* view = w.page->top_view();
        Reach reach;
        // The parts (tabs) walked, with their counts; the first one holds the tab pages.
        std::vector<std::pair<QString, Count>> parts;
        Part first;
        const Switcher switcher = switcher_of(view);
        QString shown = switcher.current ? switcher.current() : QString();
        go_round(view, reach, route);
        first = actions_of(view, switcher.current ? route + " [" + shown + "]" : route, reach);
        parts.emplace_back(first.name, Count{});
        parts.back().second.popup = reach.popup;
        check_controls(first, reach, parts.back().second, faults);
        // The other tabs, each switched to by the keyboard from the control that switches them.
        for (int i = 1; i < switcher.count; ++i) {
            if (!tab_to(switcher.widget)) {
                reach.faults << route + QStringLiteral(": the keyboard does not reach ") +
                                    where(switcher.widget);
                break;
            }
            QTest::keyClick(switcher.widget, switcher.next);
            QVERIFY(ensure_active(w.page.get()));
            if (auto* bar = qobject_cast<QTabBar*>(switcher.widget))
                reach.tabs[bar].insert(bar->currentIndex());
            QVERIFY(settle_shown());
            const QString now = switcher.current();
            if (now == shown) {
                reach.faults << route + QStringLiteral(": %1 does not switch").arg(where(switcher.widget));
                break;
            }
            shown = now;
            // A tab that builds after a read may have moved the focus onto itself.
            if (!focused() || !view->isAncestorOf(focused())) {
                reach.faults << route + QStringLiteral(": the focus left the screen on [%1]").arg(shown);
                break;
            }
            const PopupCount popups_before = reach.popup;
            go_round(view, reach, route + " [" + shown + "]");
            const Part part = actions_of(view, route + " [" + shown + "]", reach);
            parts.emplace_back(part.name, Count{});
            parts.back().second.popup = popups_since(popups_before, reach);
            check_controls(part, reach, parts.back().second, faults);
        }
        // The folded panels, opened by the keyboard and walked together as one more part, then
        // folded again as they were.
        std::vector<QWidget*> unfolded;
        QStringList fold_names;
        for (const Fold& fold : FOLDS) {
            if (QLatin1String(fold.route) != route) continue;
            auto* header = view->findChild<QWidget*>(QLatin1String(fold.header));
            auto* revealed = view->findChild<QWidget*>(QLatin1String(fold.revealed));
            if (!header || !revealed || !tab_to(header)) {
                reach.faults << route + QStringLiteral(": the keyboard does not reach ") + fold.header;
                continue;
            }
            if (revealed->isVisible()) continue;
            QTest::keyClick(header, Qt::Key_Space);
            QVERIFY(settle_shown());
            if (!revealed->isVisible()) {
                reach.faults << route + QStringLiteral(": Space on %1 does not open it").arg(fold.header);
                continue;
            }
            unfolded.push_back(header);
            fold_names << QLatin1String(fold.header);
            auto* all_time =
                fold.all_time ? view->findChild<QAbstractButton*>(QLatin1String(fold.all_time)) : nullptr;
            if (all_time && all_time->isChecked() && tab_to(all_time)) {
                QTest::keyClick(all_time, Qt::Key_Space);
                QVERIFY(settle_shown());
                if (!all_time->isChecked()) unfolded.push_back(all_time);
            }
        }
        if (!unfolded.empty()) {
            const QString name = route + " [" + fold_names.join(QStringLiteral(", ")) + " open]";
            const PopupCount popups_before = reach.popup;
            go_round(view, reach, name);
            const Part part = actions_of(view, name, reach);
            parts.emplace_back(part.name, Count{});
            parts.back().second.popup = popups_since(popups_before, reach);
            check_controls(part, reach, parts.back().second, faults);
            // Back as they were: the check boxes checked again, then the panels folded.
            std::reverse(unfolded.begin(), unfolded.end());
            for (QWidget* pressed : unfolded) {
                if (!tab_to(pressed)) continue;
                QTest::keyClick(pressed, Qt::Key_Space);
                QVERIFY(settle_shown());
            }
        }
        check_tabs(first, reach, parts.front().second, faults);
        for (const auto& [name, count] : parts) {
            report << line(name, count);
            add(count);
        }
        faults << reach.faults;
    }
    back_to_editor();

    report << total_line(QStringLiteral("total (%1): %2 screens").arg(lang).arg(screens), total);
    qInfo().noquote() << report.join('\n');
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    QCOMPARE(screens, static_cast<int>(mainwindow::default_screen_table().size()) + 1);
}

// The dialogs the screens open, each opened by Enter on its control, gone round by Tab from where
// it puts the focus, and closed by Escape; the same count of actions and faults as the screens'.
void TestKeyboardWalk::every_action_of_the_screens_dialogs_is_reached_by_the_keyboard_data() {
    every_action_of_every_screen_is_reached_by_the_keyboard_data();
}

void TestKeyboardWalk::every_action_of_the_screens_dialogs_is_reached_by_the_keyboard() {
    Window& w = *w_;
    QFETCH(QString, lang);
    choose_language(lang);
    if (QTest::currentTestFailed()) return;
    QStringList report;
    QStringList faults;
    Count total;
    for (const DialogCase& dialog_case : DIALOGS) {
        const QString what = QString::fromLatin1(dialog_case.what);
        back_to_editor();
        if (QTest::currentTestFailed()) return;
        if (QLatin1String(dialog_case.route) != QLatin1String("/")) {
            const mainwindow::ScreenEntry* screen =
                mainwindow::find_screen(mainwindow::default_screen_table(), QLatin1String(dialog_case.route));
            QVERIFY(screen);
            if (!open_screen(*screen)) {
                faults << what + QStringLiteral(": the screen is not opened by the keyboard");
                continue;
            }
        }
        if (dialog_case.tab > 0) {
            QTabBar* bar = w.page->top_view()->findChild<QTabBar*>();
            QVERIFY(bar && tab_to(bar));
            for (int i = 0; i < dialog_case.tab; ++i) QTest::keyClick(bar, Qt::Key_Right);
            QVERIFY(settle_shown());
            QCOMPARE(bar->currentIndex(), dialog_case.tab);
        }
        QWidget* opener = w.find<QWidget>(QString::fromLatin1(dialog_case.opener));
        if (!opener || !tab_to(opener)) {
            faults << what + QStringLiteral(": the keyboard does not reach ") + dialog_case.opener;
            continue;
        }
        QTest::keyClick(opener, Qt::Key_Return);
        QDialog* dialog = nullptr;
        QTRY_VERIFY2_WITH_TIMEOUT((dialog = shown_dialog()), qPrintable(what), 15000);
        QVERIFY(settle_shown());
        QVERIFY(ensure_active(dialog));
        QTRY_VERIFY2(focused() && dialog->isAncestorOf(focused()),
                     qPrintable(what + ": no focus in the dialog"));
        Reach reach;
        go_round(dialog, reach, what);
        const Part part = actions_of(dialog, what, reach);
        Count count;
        count.popup = reach.popup;
        check_controls(part, reach, count, faults);
        check_tabs(part, reach, count, faults);
        faults << reach.faults;
        report << line(what, count);
        total.add(count);
        // Escape closes it, whatever holds the focus in it.
        QTest::keyClick(focused(), Qt::Key_Escape);
        if (!QTest::qWaitFor([&] { return !dialog->isVisible(); }, 5000)) {
            faults << what + QStringLiteral(": Escape does not close it");
            dialog->close();
        }
    }
    back_to_editor();
    report << total_line(QStringLiteral("dialogs (%1): %2 dialogs").arg(lang).arg(std::size(DIALOGS)), total);
    qInfo().noquote() << report.join('\n');
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
}

// At 1280x800 and at 1920x1080, a notice at the window's bottom leaves the "Add row" that ends the
// stock screen and the laboratory's technician prices clear, and the hint of a refused outlay
// amount (typed) stands whole on the screen.
void TestKeyboardWalk::the_last_controls_and_a_refused_amounts_hint_stand_whole_at_both_window_sizes() {
    Window& w = *w_;
    const QSize before = w.page->size();
    const struct Case {
        const char* route;
        int tab;
        const char* control;
        const char* typed;  // typed into the control first; then the control's hint is looked at
    } cases[] = {
        {"/inventory", 0, "btn_add_row", nullptr},
        {"/laboratory", 1, "btn_add_row", nullptr},
        {"/outlays", 0, "amount_input", "1,234"},
    };
    for (const QSize size : {QSize(1280, 800), QSize(1920, 1080)}) {
        w.page->resize(size);
        for (const Case& c : cases) {
            const QString where_ =
                QStringLiteral("%1 at %2x%3").arg(c.route).arg(size.width()).arg(size.height());
            w.page->go(QString::fromLatin1(c.route));
            QTRY_VERIFY2_WITH_TIMEOUT(w.page->top_view() && w.page->top_view()->isVisible(),
                                      qPrintable(where_), 15000);
            QWidget* view = w.page->top_view();
            if (c.tab > 0) {
                QTabWidget* tabs = nullptr;
                QTRY_VERIFY2_WITH_TIMEOUT((tabs = view->findChild<QTabWidget*>()) != nullptr,
                                          qPrintable(where_), 15000);
                tabs->setCurrentIndex(c.tab);
            }
            if (c.typed) {
                // The outlay's fields stand in a panel that opens on its header.
                QAbstractButton* header = nullptr;
                QTRY_VERIFY2_WITH_TIMEOUT(
                    (header = view->findChild<QAbstractButton*>(QStringLiteral("outlay_header"))) != nullptr,
                    qPrintable(where_), 15000);
                QVERIFY(settle_shown());
                if (!view->findChild<QWidget*>(QString::fromLatin1(c.control))->isVisible()) header->click();
            }
            QWidget* control = nullptr;
            QTRY_VERIFY2_WITH_TIMEOUT(
                [&] {
                    control = nullptr;
                    for (QWidget* found : view->findChildren<QWidget*>(QString::fromLatin1(c.control)))
                        if (found->isVisible()) control = found;
                    return control != nullptr;
                }(),
                qPrintable(where_), 15000);
            QVERIFY(settle_shown());
            if (c.typed) {
                auto* field = control->findChild<QLineEdit*>();
                QVERIFY2(field, qPrintable(where_));
                field->setFocus(Qt::TabFocusReason);
                field->clear();
                QTest::keyClicks(field, QString::fromLatin1(c.typed));
                auto* hint =
                    view->findChild<QLabel*>(QString::fromLatin1(c.control) + QStringLiteral("_hint"));
                QVERIFY2(hint, qPrintable(where_));
                QTRY_VERIFY2(hint->isVisible(), qPrintable(where_));
                QVERIFY(settle_shown());
                // All its lines are given room, and nothing above it cuts it.
                const QRect shown = hint->visibleRegion().boundingRect();
                QVERIFY2(hint->height() >= hint->heightForWidth(hint->width()) && shown == hint->rect(),
                         qPrintable(where_ + QStringLiteral(": %1 of %2 shown, %3 needed")
                                                 .arg(shown.height())
                                                 .arg(hint->height())
                                                 .arg(hint->heightForWidth(hint->width()))));
                field->clear();
                continue;
            }
            ui::Notice* notice = ui::show_notice(w.page.get(), QStringLiteral("✅ Saved"));
            QTRY_VERIFY(notice->isVisible());
            const QRect button(control->mapTo(w.page.get(), QPoint(0, 0)), control->size());
            QVERIFY2(button.bottom() < w.page->height() && !button.intersects(notice->geometry()),
                     qPrintable(where_ + QStringLiteral(": button %1..%2, notice from %3")
                                             .arg(button.top())
                                             .arg(button.bottom())
                                             .arg(notice->geometry().top())));
            notice->hide();
        }
    }
    w.page->resize(before);
}

// A row's delete pressed by the keys (Space on it as Tab reaches it; a question confirmed by Tab and
// Enter): the keyboard stays in the list, on the same control of the row that took the deleted one's
// place, and on the list's own add control once no row stands there. The work distribution's rows
// one after the other; the last outlay and template; the last material (the stock's new row, where
// a material is added, then takes its place).
void TestKeyboardWalk::a_row_removed_by_keys_leaves_the_keyboard_in_its_list() {
    Window& w = *w_;
    // Space on `control` given the keyboard as Tab gives it; a question it asks confirmed by the keys.
    auto press = [&](QWidget* control, bool asks) {
        if (!control || !ensure_active(control->window())) return false;
        control->setFocus(Qt::TabFocusReason);
        if (focused() != control) return false;
        QTest::keyClick(control, Qt::Key_Space);
        if (!asks) return true;
        QPointer<QDialog> ask;
        if (!QTest::qWaitFor([&] { return (ask = shown_dialog()) != nullptr; }, 10000) || !ensure_active(ask))
            return false;
        QWidget* yes = ask->findChild<QWidget*>(QStringLiteral("confirm_delete_btn"));
        if (!yes) yes = ask->findChild<QWidget*>(QStringLiteral("btn_yes"));
        if (!yes || !tab_to(yes)) return false;
        QTest::keyClick(yes, Qt::Key_Return);
        return QTest::qWaitFor([&] { return !ask || !ask->isVisible(); }, 10000);
    };
    // The buttons named `name` in the cells of `column` of the table `table`, row by row.
    auto cell_buttons = [](const QWidget* in, const char* table, int column, const char* name) {
        QList<QWidget*> out;
        auto* view = in->findChild<QTableView*>(QString::fromLatin1(table));
        for (int row = 0; view && row < view->model()->rowCount(); ++row)
            if (QWidget* cell = view->indexWidget(view->model()->index(row, column)))
                out << (cell->objectName() == QLatin1String(name)
                            ? cell
                            : cell->findChild<QWidget*>(QString::fromLatin1(name)));
        return out;
    };
    struct Case {
        const char* what;
        const char* route;
        std::function<QWidget*(Window&)> open;  // brings the list up: what holds it (a dialog, the screen)
        std::function<QList<QWidget*>(const QWidget*)> deletes;  // the rows' deletes, in their order
        bool asks;                                               // a delete asks first
        std::function<QWidget*(QWidget*)> add;                   // the list's add control
        int rows;                                                // the rows then, deleted one after the other
    };
    const Case cases[] = {
        {"work distribution", "/",
         [](Window& win) -> QWidget* {
             QComboBox* combo = win.find<ui::Dropdown>(QStringLiteral("technician_dropdown"))->combo();
             const int at = combo->findData(QStringLiteral("MULTIPLE"));
             if (at < 0) return nullptr;
             combo->setCurrentIndex(at);
             emit combo->activated(at);
             QDialog* dialog = nullptr;
             if (!QTest::qWaitFor(
                     [&] {
                         return (dialog = win.page->dialog_tagged(QStringLiteral("dist_dlg"))) != nullptr;
                     },
                     10000) ||
                 !ensure_active(dialog))
                 return nullptr;
             // A second row, added by the keys.
             auto* add = dialog->findChild<QWidget*>(QStringLiteral("dist_add"));
             add->setFocus(Qt::TabFocusReason);
             QTest::keyClick(add, Qt::Key_Space);
             return dialog;
         },
         [](const QWidget* in) {
             QList<QWidget*> out;
             for (QWidget* c : in->findChildren<QWidget*>(QStringLiteral("dist_remove")))
                 if (c->isVisible()) out << c;
             return out;
         },
         false, [](QWidget* in) { return in->findChild<QWidget*>(QStringLiteral("dist_add")); }, 2},
        {"outlay", "/outlays", [](Window& win) { return win.page->top_view(); },
         [&](const QWidget* in) { return cell_buttons(in, "outlays_table", 3, "delete_outlay_btn"); }, true,
         [](QWidget* in) { return in->findChild<QWidget*>(QStringLiteral("outlay_header")); }, 1},
        {"template", "/laboratory",
         [](Window& win) -> QWidget* {
             auto* tabs = win.find<QTabWidget>(QStringLiteral("benchroom_tabs"));
             if (!tabs) return nullptr;
             tabs->setCurrentIndex(2);
             return win.page->top_view();
         },
         [&](const QWidget* in) { return cell_buttons(in, "templates_table", 2, "template_delete"); }, false,
         [](QWidget* in) -> QWidget* {
             auto* service = in->findChild<ui::Dropdown*>(QStringLiteral("service_dd"));
             return service ? service->combo() : nullptr;
         },
         1},
    };
    for (const Case& c : cases) {
        w.page->remove_alert_dialogs();
        w.page->go(QString::fromLatin1(c.route));
        QTRY_VERIFY(w.page->top_view() && w.page->top_view()->isVisible());
        QVERIFY(settle_shown());
        QWidget* list = c.open(w);
        QVERIFY2(list, c.what);
        QTRY_VERIFY2_WITH_TIMEOUT(c.deletes(list).size() == c.rows, c.what, 15000);
        QWidget* add = c.add(list);
        QVERIFY2(add, c.what);
        for (int left = c.rows - 1; left >= 0; --left) {
            QWidget* remove = c.deletes(list).value(0);
            QVERIFY2(press(remove, c.asks), c.what);
            // The delete of the row that took its place, or the add control once no row is left.
            QTRY_VERIFY2_WITH_TIMEOUT(
                c.deletes(list).size() == left && focused() == (left > 0 ? c.deletes(list).value(0) : add),
                qPrintable(QStringLiteral("%1, %2 left: the keyboard is on %3")
                               .arg(QLatin1String(c.what))
                               .arg(left)
                               .arg(where(focused()))),
                15000);
        }
        if (auto* dialog = qobject_cast<QDialog*>(list)) dialog->close();
    }
    // The last material, by its row's menu (the menu key on its actions cell, the last entry).
    w.page->go(QStringLiteral("/inventory"));
    QTRY_VERIFY(w.page->top_view() && w.page->top_view()->isVisible());
    QVERIFY(settle_shown());
    QWidget* stock = w.page->top_view();
    QTableView* grid = nullptr;
    QTRY_VERIFY((grid = stock->findChild<QTableView*>(QStringLiteral("inventory_grid"))) &&
                grid->isVisible() && grid->model()->rowCount() > 0 &&
                grid->model()->index(0, 1).data().toString() == QLatin1String("Zirconia"));
    QVERIFY(ensure_active(w.page.get()));
    grid->setFocus(Qt::TabFocusReason);
    grid->setCurrentIndex(grid->model()->index(0, grid->model()->columnCount() - 1));
    QTest::keyClick(grid, Qt::Key_Menu);
    QMenu* menu = nullptr;
    QTRY_VERIFY((menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())));
    for (int i = 0; i < 3; ++i) QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Return);
    QDialog* ask = nullptr;
    QTRY_VERIFY((ask = shown_dialog()) && ensure_active(ask));
    QWidget* yes = ask->findChild<QWidget*>(QStringLiteral("btn_yes"));
    if (!yes) yes = ask->findChild<QWidget*>(QStringLiteral("confirm_delete_btn"));
    QVERIFY(yes && tab_to(yes));
    QTest::keyClick(yes, Qt::Key_Return);
    // The grid's new row, where a material is added, took its place: the keyboard is on its name.
    QTRY_VERIFY2_WITH_TIMEOUT(focused() == grid && grid->model()->rowCount() == 1 &&
                                  grid->currentIndex().row() == 0 && grid->currentIndex().column() == 1 &&
                                  grid->model()->index(0, 1).data().toString().isEmpty(),
                              qPrintable(QStringLiteral("material: the keyboard is on %1, row %2 of %3")
                                             .arg(where(focused()))
                                             .arg(grid->currentIndex().row())
                                             .arg(grid->model()->rowCount())),
                              15000);
}

QTEST_MAIN(TestKeyboardWalk)
#include "test_keyboard_walk.moc"
