// cell_actions: a table whose cells and column headers act (a row's icons, a bin, a header that
// switches what a column shows) offers those actions to assistive tools by name, each one that a
// screen reader can run directly, as it runs a button's press. The cells read as the model gives
// them (AccessibleTextRole, else the shown text, else the actions' own `text`; the tooltip as the
// description).
// UI thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

class QTableView;

namespace ui {

struct CellActions {
    // The names of the actions of cell (row, column) of the model; row -1 is the column's header.
    std::function<QStringList(int row, int column)> names;
    // Runs the action `name` of that cell.
    std::function<void(int row, int column, const QString& name)> run;
    // What a cell of the model that has no text reads as (a cell that holds buttons: what they do);
    // none when not given.
    std::function<QString(int row, int column)> text = {};
    // What a cell reads as in place of its text, when it gives one (not empty); none when not given.
    std::function<QString(int row, int column)> reads = {};
};

// From now on, assistive tools read `view` (a table of a flat model) with `actions` on its cells.
// Call it before the view is first read (at its construction).
void offer_cell_actions(QTableView* view, CellActions actions);

// The buttons `view` holds in the cells of `column` (its index widgets) offered as those cells'
// actions, each by its name (accessible name, else tooltip, else text), which a press runs; such a
// cell reads as its buttons' names. At the view's construction, as offer_cell_actions.
void offer_cell_buttons(QTableView* view, int column);

}  // namespace ui
