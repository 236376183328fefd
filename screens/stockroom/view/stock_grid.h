// stock_grid: the inventory grid's model and delegates. One row per stored material and, last, a
// blank row for a new one; the columns are the row number, the name, the unit, the balance, the
// quantity to add or deduct (a new row's opening balance) and the row's four action buttons.
//
// The model holds the grid's edits until the screen saves them; `edited` tells the screen that a
// row now differs from the store. Everything runs on the UI thread.
#pragma once

#include <QStyledItemDelegate>
#include <functional>
#include <optional>
#include <vector>

#include "stockroom/core/stock_core.h"
#include "ui/row_table.h"

namespace stockroom {

// The screen's texts in its language.
using Translate = std::function<QString(const char* key)>;

// One grid row: a stored material (with its id) or a new one.
struct GridRow {
    std::optional<long long> id;
    QString name;
    QString unit;
    double balance = 0.0;
    QString qty;
    // A stored row's name and unit as the store held them when read: a save writes the row only when
    // the grid's differ, and only while the store still holds these.
    QString read_name{};
    QString read_unit{};
};

// Whether `row` is a new material whose typed opening quantity is no number (it is not saved).
bool opening_refused(const GridRow& row);

class InventoryModel : public ui::RowTableModel<GridRow> {
    Q_OBJECT
  public:
    enum Column { col_num, col_name, col_unit, col_balance, col_qty, col_actions, column_count };

    InventoryModel(Translate t, QObject* parent = nullptr);

    // The rows of `materials` in order, then the blank row.
    void reset(const std::vector<Material>& materials);
    // Appends a blank row (unit "pcs" of the screen's language, quantity "0"); returns its position.
    int append_blank();
    // Sets a row's name, and its unit when given, as a paste does (marks the row edited).
    void set_texts(int row, const QString& name, const std::optional<QString>& unit);
    // The header's sort arrow: on `column` (col_name or col_balance; -1 for none), down when `reverse`.
    void set_sort_mark(int column, bool reverse);
    // Takes what another workstation stored for the given rows, keeping the grid's edits: a changed
    // row reads the stored name, unit and balance as its new starting point; a deleted one becomes
    // a new material.
    void take_stored(const std::vector<StoredMaterial>& stored);

    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  signals:
    // A name, a unit or a new row's quantity was changed in the grid.
    void edited();

  private:
    Translate t_;
    int sort_column_ = -1;
    bool sort_reverse_ = false;
};

// The unit cell: a menu of the three unit texts.
class UnitDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    UnitDelegate(Translate t, QObject* parent);
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

  private:
    Translate t_;
};

// The quantity cell: digits and a decimal "," or "." (the store reads either), centred.
class QuantityDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override;
};

// The actions cell of a stored row: add, deduct, movement log and delete, drawn as icon buttons
// (a new row has none). A click on one emits `triggered(row, action)`.
class ActionsDelegate : public ui::ActionCellDelegate {
    Q_OBJECT
  public:
    enum Action { add, deduct, log, remove, action_count };

    ActionsDelegate(Translate t, QObject* parent);
    // Where button `action` lies in a cell.
    static QRect button_rect(const QRect& cell, int action);
};

}  // namespace stockroom
