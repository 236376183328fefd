// row_table: the parts the screens' row tables share. `RowTableModel` holds the shown rows of a
// table of fixed columns and its column heads; `ActionCellDelegate` draws a row's actions (icons,
// or a pill of text) in one column, shows each action's tooltip under the pointer and tells which
// action lies at a point, so a page of rows costs what is visible and no widget per row.
//
// What differs between tables (where the actions lie, what the cell's ground is, whether the
// delegate or the view takes the click) is given to the delegate, not copied.
//
// Threads: the UI thread only.
#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QFont>
#include <QModelIndex>
#include <QPixmap>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QStyledItemDelegate>
#include <functional>
#include <optional>
#include <vector>

class QAbstractButton;
class QAbstractItemView;
class QMenu;

namespace ui {

// The shown rows of a table with `columns` columns, and the heads of those columns (DisplayRole).
// A model over it adds its cells (`data`) and may add to the heads (`headerData`, calling this one).
template <class Row>
class RowTableModel : public QAbstractTableModel {
  public:
    explicit RowTableModel(int columns, QObject* parent = nullptr)
        : QAbstractTableModel(parent), columns_(columns) {}

    // The row at `at`; null outside the shown rows.
    const Row* row(int at) const {
        return at >= 0 && at < static_cast<int>(rows_.size()) ? &rows_[static_cast<std::size_t>(at)]
                                                              : nullptr;
    }
    const std::vector<Row>& rows() const { return rows_; }
    // Shows `rows` in place of the shown ones (the views forget their rows).
    void set_rows(std::vector<Row> rows) {
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
    }
    // The column heads, in column order; a missing one is empty.
    void set_heads(QStringList heads) {
        heads_ = std::move(heads);
        emit headerDataChanged(Qt::Horizontal, 0, columns_ - 1);
    }
    const QStringList& heads() const { return heads_; }

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : columns_; }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
            section < heads_.size())
            return heads_[section];
        return {};
    }

  protected:
    // Replaces row `at` (its cells repaint).
    void replace_row(int at, Row row) {
        rows_.at(static_cast<std::size_t>(at)) = std::move(row);
        emit dataChanged(index(at, 0), index(at, columns_ - 1));
    }

    std::vector<Row> rows_;

  private:
    int columns_;
    QStringList heads_;
};

// How a column of a `TextTableModel` shows its texts; what is not given is the view's own.
struct ColumnLook {
    std::optional<Qt::Alignment> align;
    bool bold = false;
    QColor ink{};  // the text colour; the view's when invalid
};

// A read-only table of texts, one list of cell texts a row (a short list leaves its last cells
// without text), each column with its look.
class TextTableModel : public RowTableModel<QStringList> {
  public:
    // `looks` has one look a column (its size is the column count).
    explicit TextTableModel(std::vector<ColumnLook> looks, QObject* parent = nullptr);
    QVariant data(const QModelIndex& index, int role) const override;

  private:
    std::vector<ColumnLook> looks_;
};

// One action drawn in an action cell: an icon, or a pill (its text in white on `colour`).
struct CellAction {
    QString icon;   // a Material icon's name; empty for a pill
    QColor colour;  // the icon's colour, or the pill's fill
    QString pill;   // the pill's text
    QString tip;    // the tooltip under the pointer; none when empty
};

// Draws the actions of the cells of one column. The other columns are the base delegate's, or
// those of a delegate derived from this one that draws them itself.
class ActionCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    // What lies under the actions: the style's item (its background role, selection and focus), or
    // the model's background colour alone.
    enum class Ground { item, background };

    struct Layout {
        // The actions of the cell at an index (none for a row without actions).
        std::function<std::vector<CellAction>(const QModelIndex&)> actions;
        // Where action `i` lies in a cell (the cell's rect and font).
        std::function<QRect(const QRect& cell, const QFont& font, int i)> place;
        int icon_size = 18;    // an icon's size in px, centred in its place
        int pill_pixels = 11;  // a pill's text size in px
        Ground ground = Ground::item;
        // Whether a left click on an action is taken here (emits `triggered`); a view that takes its
        // clicks itself asks `action_at`.
        bool takes_clicks = false;
    };

    ActionCellDelegate(int column, Layout layout, QObject* parent);

    int column() const { return column_; }
    // The actions of the cell at `index`.
    std::vector<CellAction> actions(const QModelIndex& index) const { return layout_.actions(index); }
    // Where action `i` lies in `cell`.
    QRect action_rect(const QRect& cell, const QFont& font, int i) const {
        return layout_.place(cell, font, i);
    }
    // The action of the cell at `index` (drawn in `cell`) that lies at `pos`; -1 for none.
    int action_at(const QModelIndex& index, const QRect& cell, const QFont& font, const QPoint& pos) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

  signals:
    // A left click on action `action` of table row `row` (only when the layout takes clicks).
    void triggered(int row, int action);

  protected:
    // Draws the actions of the cell at `index` over its ground, in `option.rect`.
    void paint_actions(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const;

  private:
    int column_;
    Layout layout_;
};

// Writes the text of the cell editor `editor` (open on `index`) into the grid's model before the
// keyboard moves on; false when the text is refused: the editor then stays open with it.
using WriteEditor = std::function<bool(QWidget* editor, const QModelIndex& index)>;

// Lets the keyboard leave the grid `view` instead of going round its cells for ever: Tab and
// Shift+Tab move from cell to cell and leave past the last cell (before the first one); Ctrl+Tab
// and Ctrl+Shift+Tab leave at once. An open cell editor is written first (by `write`, else by its
// delegate, as Tab in it does), so what was typed is never left behind; a refused text keeps its
// editor and the focus. The arrows, Enter, F2 and Escape keep their meaning. Call it once per view.
void let_focus_go(QAbstractItemView* view, WriteEditor write = {});

// Opens `menu` (the actions of the current row of `view`, asked for by the keyboard) at `global`:
// its first entry is active at once, so that assistive tools hear it take the focus (when it
// closes, `view` takes the focus back, heard on its current cell: hear_tables_on_their_cells).
// Without a name of its own it reads as its title, else as the current cell's text. `menu` is
// deleted on close.
void popup_row_menu(QMenu* menu, QAbstractItemView* view, const QPoint& global);

// Makes `menu` (a button's choices) the child of `button` that its click (a mouse click, Space)
// opens under it, as popup_row_menu opens a row's: its checked entry (the choice in force), else its
// first, is active at once, heard as it opens, in a menu that reads as its title, else as the button's
// accessible name, tooltip or text. When it closes the focus is on the button again.
void attach_button_menu(QAbstractButton* button, QMenu* menu);

// Tells assistive tools that the current cell of `view` has the focus, when the view has it: for a
// view whose current cell the program moves while its focus events are kept quiet.
void announce_current_cell(QAbstractItemView* view);

// From now on a table that takes the focus is heard on its current cell, not as the table alone:
// whatever gives it the keyboard back (a menu, a cell editor or a dialog closed, its window active
// again, the program). Installed with the window's accessibility (install_accessibility); it hands
// every event on to the handler that stood before it. UI thread.
void hear_tables_on_their_cells();

// While one stands, the focus events of `object` reach nobody (with hear_tables_on_their_cells
// installed): for a control that takes the focus back for a moment on its way out, which a reader
// would find gone. UI thread.
class HeldFocus {
  public:
    explicit HeldFocus(const QObject* object);
    ~HeldFocus();
    HeldFocus(const HeldFocus&) = delete;
    HeldFocus& operator=(const HeldFocus&) = delete;

  private:
    const QObject* before_;
};

// An icon drawn once per run: a page draws the same few dozens of times.
const QPixmap& cached_icon(const QString& name, const QColor& colour, int size);

}  // namespace ui
