#include "ui/cell_actions.h"

#include <QAbstractItemModel>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QHeaderView>
#include <QPointer>
#include <QTableView>
#include <map>

#include "ui/widgets.h"

namespace ui {

namespace {

// The actions of one view, kept beside it.
class CellActionsHolder : public QObject {
  public:
    CellActionsHolder(QTableView* view, CellActions actions) : QObject(view), actions(std::move(actions)) {}
    CellActions actions;
};

CellActionsHolder* holder_of(const QTableView* view) {
    if (!view) return nullptr;
    for (QObject* child : view->children())
        if (auto* holder = dynamic_cast<CellActionsHolder*>(child)) return holder;
    return nullptr;
}

class ActionTable;

// One cell, or one column header (row -1), by its place in the model.
class ActionCell : public QAccessibleInterface,
                   public QAccessibleTableCellInterface,
                   public QAccessibleActionInterface {
  public:
    ActionCell(QTableView* view, int row, int column) : view_(view), row_(row), column_(column) {}

    bool isValid() const override {
        if (!view_ || !view_->model()) return false;
        const QAbstractItemModel* m = view_->model();
        return column_ >= 0 && column_ < m->columnCount() && row_ >= -1 && row_ < m->rowCount();
    }
    QObject* object() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(view_); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    QString text(QAccessible::Text t) const override {
        if (!isValid()) return {};
        const QAbstractItemModel* m = view_->model();
        if (row_ < 0) {
            if (t == QAccessible::Name) return m->headerData(column_, Qt::Horizontal).toString();
            if (t == QAccessible::Description)
                return m->headerData(column_, Qt::Horizontal, Qt::ToolTipRole).toString();
            return {};
        }
        const QModelIndex at = m->index(row_, column_);
        if (t == QAccessible::Name) {
            const QString own = at.data(Qt::AccessibleTextRole).toString();
            return own.isEmpty() ? at.data(Qt::DisplayRole).toString() : own;
        }
        if (t == QAccessible::Description) {
            const QString own = at.data(Qt::AccessibleDescriptionRole).toString();
            return own.isEmpty() ? at.data(Qt::ToolTipRole).toString() : own;
        }
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override {
        if (!isValid()) return {};
        if (row_ < 0) {
            QHeaderView* header = view_->horizontalHeader();
            const QRect r(header->sectionViewportPosition(column_), 0, header->sectionSize(column_),
                          header->height());
            return QRect(header->viewport()->mapToGlobal(r.topLeft()), r.size());
        }
        const QRect r = view_->visualRect(view_->model()->index(row_, column_));
        return QRect(view_->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override {
        return row_ < 0 ? QAccessible::ColumnHeader : QAccessible::Cell;
    }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        const QRect shown = view_->viewport()->rect();
        if (row_ >= 0) {
            const QModelIndex at = view_->model()->index(row_, column_);
            if (!shown.intersects(view_->visualRect(at))) s.offscreen = true;
            s.focusable = true;
            s.focused = view_->hasFocus() && view_->currentIndex() == at;
            s.selectable = view_->selectionMode() != QAbstractItemView::NoSelection;
            s.selected = view_->selectionModel() && view_->selectionModel()->isSelected(at);
        }
        return s;
    }

    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::TableCellInterface) return static_cast<QAccessibleTableCellInterface*>(this);
        if (t == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }

    // The cell.
    bool isSelected() const override { return state().selected; }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QList<QAccessibleInterface*> columnHeaderCells() const override;
    QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
    int columnIndex() const override { return column_; }
    int rowIndex() const override { return row_; }
    QAccessibleInterface* table() const override { return parent(); }

    // Its actions, by name.
    QStringList actionNames() const override { return actions(); }
    void doAction(const QString& name) override {
        if (!isValid() || !actions().contains(name)) return;
        if (CellActionsHolder* holder = holder_of(view_); holder && holder->actions.run)
            holder->actions.run(row_, column_, name);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

  private:
    QStringList actions() const {
        CellActionsHolder* holder = holder_of(view_);
        if (!isValid() || !holder || !holder->actions.names) return {};
        return holder->actions.names(row_, column_);
    }

    QPointer<QTableView> view_;
    int row_;
    int column_;
};

// The table: its column headers first (when shown), then its cells row by row, as Qt lays out the
// children of a table (the row headers are hidden in the tables that use this).
class ActionTable : public QAccessibleWidget, public QAccessibleTableInterface {
  public:
    explicit ActionTable(QTableView* view) : QAccessibleWidget(view, QAccessible::Table) {
        auto drop = [this] { drop_cells(); };
        QAbstractItemModel* m = view->model();
        if (!m) return;
        QObject::connect(m, &QAbstractItemModel::modelReset, view, drop);
        QObject::connect(m, &QAbstractItemModel::layoutChanged, view, drop);
        QObject::connect(m, &QAbstractItemModel::rowsRemoved, view, drop);
        QObject::connect(m, &QAbstractItemModel::rowsInserted, view, drop);
        QObject::connect(m, &QAbstractItemModel::columnsRemoved, view, drop);
        QObject::connect(m, &QAbstractItemModel::columnsInserted, view, drop);
    }
    ~ActionTable() override { drop_cells(); }

    QTableView* view() const { return static_cast<QTableView*>(object()); }
    QAbstractItemModel* model() const { return view()->model(); }
    int header_rows() const { return view()->horizontalHeader()->isVisibleTo(view()) ? 1 : 0; }

    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::TableInterface) return static_cast<QAccessibleTableInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    int childCount() const override {
        if (!model()) return 0;
        return (model()->rowCount() + header_rows()) * model()->columnCount();
    }
    QAccessibleInterface* child(int index) const override {
        if (!model() || index < 0 || index >= childCount()) return nullptr;
        const int columns = model()->columnCount();
        return cell(index / columns - header_rows(), index % columns);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child || !model()) return -1;
        auto* cell = const_cast<QAccessibleInterface*>(child)->tableCellInterface();
        if (!cell || child->parent() == nullptr || child->parent()->object() != object()) return -1;
        return (cell->rowIndex() + header_rows()) * model()->columnCount() + cell->columnIndex();
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        const QPoint at = view()->viewport()->mapFromGlobal(QPoint(x, y));
        const QModelIndex index = view()->indexAt(at);
        if (index.isValid()) return cell(index.row(), index.column());
        return nullptr;
    }

    // The table.
    QAccessibleInterface* caption() const override { return nullptr; }
    QAccessibleInterface* summary() const override { return nullptr; }
    QAccessibleInterface* cellAt(int row, int column) const override {
        if (!model() || row < 0 || row >= model()->rowCount() || column < 0 ||
            column >= model()->columnCount())
            return nullptr;
        return cell(row, column);
    }
    int selectedCellCount() const override { return 0; }
    QList<QAccessibleInterface*> selectedCells() const override { return {}; }
    QString columnDescription(int column) const override {
        return model() ? model()->headerData(column, Qt::Horizontal).toString() : QString();
    }
    QString rowDescription(int) const override { return {}; }
    int selectedColumnCount() const override { return 0; }
    int selectedRowCount() const override { return 0; }
    int columnCount() const override { return model() ? model()->columnCount() : 0; }
    int rowCount() const override { return model() ? model()->rowCount() : 0; }
    QList<int> selectedColumns() const override { return {}; }
    QList<int> selectedRows() const override { return {}; }
    bool isColumnSelected(int) const override { return false; }
    bool isRowSelected(int) const override { return false; }
    bool selectRow(int) override { return false; }
    bool selectColumn(int) override { return false; }
    bool unselectRow(int) override { return false; }
    bool unselectColumn(int) override { return false; }
    void modelChange(QAccessibleTableModelChangeEvent*) override { drop_cells(); }

    // The interface of the cell at (row, column), header row -1, made once until the model
    // changes its shape.
    QAccessibleInterface* cell(int row, int column) const {
        const std::pair<int, int> key{row, column};
        auto it = cells_.find(key);
        if (it != cells_.end())
            if (QAccessibleInterface* known = QAccessible::accessibleInterface(it->second)) return known;
        auto* made = new ActionCell(view(), row, column);
        cells_[key] = QAccessible::registerAccessibleInterface(made);
        return made;
    }

  private:
    void drop_cells() const {
        for (const auto& [key, id] : cells_) QAccessible::deleteAccessibleInterface(id);
        cells_.clear();
    }

    mutable std::map<std::pair<int, int>, QAccessible::Id> cells_;
};

QList<QAccessibleInterface*> ActionCell::columnHeaderCells() const {
    if (!view_ || !view_->horizontalHeader()->isVisibleTo(view_)) return {};
    auto* table = dynamic_cast<ActionTable*>(QAccessible::queryAccessibleInterface(view_));
    if (!table) return {};
    return {table->cell(-1, column_)};
}

QAccessibleInterface* table_factory(const QString&, QObject* object) {
    auto* view = qobject_cast<QTableView*>(object);
    if (!view || !holder_of(view)) return nullptr;
    return new ActionTable(view);
}

}  // namespace

void offer_cell_actions(QTableView* view, CellActions actions) {
    install_accessibility();
    static const bool installed = [] {
        QAccessible::installFactory(table_factory);
        return true;
    }();
    (void)installed;
    if (CellActionsHolder* holder = holder_of(view))
        holder->actions = std::move(actions);
    else
        new CellActionsHolder(view, std::move(actions));
    // Qt reads a widget once and keeps that reading. While an assistive tool listens, the events of
    // the view's construction (its model, its headers) have it read already, as a plain table whose
    // cells only toggle: that reading gives way to the one with the actions.
    QAccessibleInterface* known = QAccessible::queryAccessibleInterface(view);
    if (!known || dynamic_cast<ActionTable*>(known)) return;
    if (QAccessible::isActive()) {
        QAccessibleEvent gone(view, QAccessible::ObjectDestroyed);
        QAccessible::updateAccessibility(&gone);
    }
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(known));
    if (QAccessible::isActive()) {
        QAccessibleEvent made(view, QAccessible::ObjectCreated);
        QAccessible::updateAccessibility(&made);
    }
}

}  // namespace ui
