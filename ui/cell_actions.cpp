#include "ui/cell_actions.h"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPointer>
#include <QTableView>
#include <algorithm>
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

// One cell, or a header by its place in the model: a column's header has row -1, a row's header
// column -1, and the corner between the two headers both.
class ActionCell : public QAccessibleInterface,
                   public QAccessibleTableCellInterface,
                   public QAccessibleActionInterface {
  public:
    ActionCell(QTableView* view, int row, int column) : view_(view), row_(row), column_(column) {}

    bool isValid() const override {
        if (!view_ || !view_->model()) return false;
        const QAbstractItemModel* m = view_->model();
        return column_ >= -1 && column_ < m->columnCount() && row_ >= -1 && row_ < m->rowCount();
    }
    QObject* object() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(view_); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    QString text(QAccessible::Text t) const override {
        if (!isValid() || (row_ < 0 && column_ < 0)) return {};
        const QAbstractItemModel* m = view_->model();
        if (row_ < 0 || column_ < 0) {
            const Qt::Orientation side = row_ < 0 ? Qt::Horizontal : Qt::Vertical;
            const int section = row_ < 0 ? column_ : row_;
            if (t == QAccessible::Name) return m->headerData(section, side).toString();
            if (t == QAccessible::Description)
                return m->headerData(section, side, Qt::ToolTipRole).toString();
            return {};
        }
        const QModelIndex at = m->index(row_, column_);
        if (t == QAccessible::Name) {
            if (CellActionsHolder* holder = holder_of(view_); holder && holder->actions.reads) {
                const QString read = holder->actions.reads(row_, column_);
                if (!read.isEmpty()) return read;
            }
            QString own = at.data(Qt::AccessibleTextRole).toString();
            if (own.isEmpty()) own = at.data(Qt::DisplayRole).toString();
            if (CellActionsHolder* holder = holder_of(view_); own.isEmpty() && holder && holder->actions.text)
                own = holder->actions.text(row_, column_);
            return own;
        }
        if (t == QAccessible::Description) {
            const QString own = at.data(Qt::AccessibleDescriptionRole).toString();
            return own.isEmpty() ? at.data(Qt::ToolTipRole).toString() : own;
        }
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override {
        if (!isValid() || !shown_header()) return {};
        if (row_ < 0 && column_ < 0) return {};
        if (row_ < 0 || column_ < 0) {
            QHeaderView* header = row_ < 0 ? view_->horizontalHeader() : view_->verticalHeader();
            const int section = row_ < 0 ? column_ : row_;
            const QRect r = row_ < 0 ? QRect(header->sectionViewportPosition(section), 0,
                                             header->sectionSize(section), header->height())
                                     : QRect(0, header->sectionViewportPosition(section), header->width(),
                                             header->sectionSize(section));
            return QRect(header->viewport()->mapToGlobal(r.topLeft()), r.size());
        }
        const QRect r = view_->visualRect(view_->model()->index(row_, column_));
        return QRect(view_->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override {
        if (row_ < 0 && column_ < 0) return QAccessible::Pane;
        if (row_ < 0) return QAccessible::ColumnHeader;
        return column_ < 0 ? QAccessible::RowHeader : QAccessible::Cell;
    }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        if (!shown_header()) {
            // A hidden header keeps its place among the children, as Qt counts them.
            s.invisible = true;
            s.offscreen = true;
            return s;
        }
        const QRect shown = view_->viewport()->rect();
        if (row_ >= 0 && column_ >= 0) {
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
    QList<QAccessibleInterface*> rowHeaderCells() const override;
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
    // Whether this is a cell, or a header (the corner: both headers) that the view shows.
    bool shown_header() const {
        if (row_ < 0 && !view_->horizontalHeader()->isVisibleTo(view_)) return false;
        if (column_ < 0 && !view_->verticalHeader()->isVisibleTo(view_)) return false;
        return true;
    }
    QStringList actions() const {
        CellActionsHolder* holder = holder_of(view_);
        if (!isValid() || !holder || !holder->actions.names || column_ < 0) return {};
        return holder->actions.names(row_, column_);
    }

    QPointer<QTableView> view_;
    int row_;
    int column_;
};

// The table. Its children are numbered as Qt numbers them in the focus and selection events it sends
// for the view: row by row, the header row first and each row's header first, whether the headers
// are shown or not; the corner between the two headers is child 0.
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

    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::TableInterface) return static_cast<QAccessibleTableInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    int childCount() const override {
        if (!model()) return 0;
        return (model()->rowCount() + 1) * (model()->columnCount() + 1);
    }
    QAccessibleInterface* child(int index) const override {
        if (!model() || index < 0 || index >= childCount()) return nullptr;
        const int across = model()->columnCount() + 1;
        return cell(index / across - 1, index % across - 1);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child || !model()) return -1;
        auto* cell = const_cast<QAccessibleInterface*>(child)->tableCellInterface();
        if (!cell || child->parent() == nullptr || child->parent()->object() != object()) return -1;
        return index_of(cell->rowIndex(), cell->columnIndex());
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
    int selectedCellCount() const override { return static_cast<int>(selected().size()); }
    QList<QAccessibleInterface*> selectedCells() const override {
        QList<QAccessibleInterface*> cells;
        for (const QModelIndex& at : selected()) cells << cell(at.row(), at.column());
        return cells;
    }
    QString columnDescription(int column) const override {
        return model() ? model()->headerData(column, Qt::Horizontal).toString() : QString();
    }
    QString rowDescription(int row) const override {
        return model() ? model()->headerData(row, Qt::Vertical).toString() : QString();
    }
    int selectedColumnCount() const override { return static_cast<int>(selectedColumns().size()); }
    int selectedRowCount() const override { return static_cast<int>(selectedRows().size()); }
    int columnCount() const override { return model() ? model()->columnCount() : 0; }
    int rowCount() const override { return model() ? model()->rowCount() : 0; }
    QList<int> selectedColumns() const override {
        QList<int> columns;
        if (QItemSelectionModel* s = view()->selectionModel())
            for (const QModelIndex& at : s->selectedColumns()) columns << at.column();
        return columns;
    }
    QList<int> selectedRows() const override {
        QList<int> rows;
        if (QItemSelectionModel* s = view()->selectionModel())
            for (const QModelIndex& at : s->selectedRows()) rows << at.row();
        return rows;
    }
    bool isColumnSelected(int column) const override {
        QItemSelectionModel* s = view()->selectionModel();
        return s && s->isColumnSelected(column, view()->rootIndex());
    }
    bool isRowSelected(int row) const override {
        QItemSelectionModel* s = view()->selectionModel();
        return s && s->isRowSelected(row, view()->rootIndex());
    }
    bool selectRow(int row) override { return select(row, -1, QItemSelectionModel::Select); }
    bool selectColumn(int column) override { return select(-1, column, QItemSelectionModel::Select); }
    bool unselectRow(int row) override { return select(row, -1, QItemSelectionModel::Deselect); }
    bool unselectColumn(int column) override { return select(-1, column, QItemSelectionModel::Deselect); }
    // A change of shape makes the cells anew. Changed texts keep them, renamed: a reader just told
    // of one (the keyboard back on it as a dialog closes, the row patched after) would find it gone,
    // and one that keeps what it read would go on reading the text before.
    void modelChange(QAccessibleTableModelChangeEvent* event) override {
        if (event->modelChangeType() != QAccessibleTableModelChangeEvent::DataChanged) return drop_cells();
        const auto in = [](int at, int first, int last) { return first < 0 || (at >= first && at <= last); };
        for (const auto& [key, id] : cells_)
            if (key.first >= 0 && in(key.first, event->firstRow(), event->lastRow()) &&
                in(key.second, event->firstColumn(), event->lastColumn()))
                if (QAccessibleInterface* cell = QAccessible::accessibleInterface(id)) {
                    QAccessibleEvent renamed(cell, QAccessible::NameChanged);
                    QAccessible::updateAccessibility(&renamed);
                }
    }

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
    int index_of(int row, int column) const { return (row + 1) * (model()->columnCount() + 1) + column + 1; }

    QModelIndexList selected() const {
        QItemSelectionModel* s = view()->selectionModel();
        return s ? s->selectedIndexes() : QModelIndexList();
    }
    // Selects or unselects a whole row (column -1) or column (row -1), as far as the view's own
    // selection allows a user to.
    bool select(int row, int column, QItemSelectionModel::SelectionFlag how) {
        QItemSelectionModel* s = view()->selectionModel();
        const auto behavior = view()->selectionBehavior();
        if (!model() || !s || view()->selectionMode() == QAbstractItemView::NoSelection) return false;
        if ((column < 0 && behavior == QAbstractItemView::SelectColumns) ||
            (row < 0 && behavior == QAbstractItemView::SelectRows))
            return false;
        const QModelIndex at = model()->index(std::max(row, 0), std::max(column, 0), view()->rootIndex());
        if (!at.isValid()) return false;
        const bool single = view()->selectionMode() == QAbstractItemView::SingleSelection;
        if (how == QItemSelectionModel::Select && single) s->clearSelection();
        if (how == QItemSelectionModel::Deselect && single) return false;
        s->select(at, how | (column < 0 ? QItemSelectionModel::Rows : QItemSelectionModel::Columns));
        return true;
    }

    void drop_cells() const {
        for (const auto& [key, id] : cells_) QAccessible::deleteAccessibleInterface(id);
        cells_.clear();
    }

    mutable std::map<std::pair<int, int>, QAccessible::Id> cells_;
};

QList<QAccessibleInterface*> ActionCell::columnHeaderCells() const {
    if (!view_ || row_ < 0 || !view_->horizontalHeader()->isVisibleTo(view_)) return {};
    auto* table = dynamic_cast<ActionTable*>(QAccessible::queryAccessibleInterface(view_));
    if (!table) return {};
    return {table->cell(-1, column_)};
}

QList<QAccessibleInterface*> ActionCell::rowHeaderCells() const {
    if (!view_ || column_ < 0 || !view_->verticalHeader()->isVisibleTo(view_)) return {};
    auto* table = dynamic_cast<ActionTable*>(QAccessible::queryAccessibleInterface(view_));
    if (!table) return {};
    return {table->cell(row_, -1)};
}

QAccessibleInterface* table_factory(const QString&, QObject* object) {
    auto* view = qobject_cast<QTableView*>(object);
    if (!view || !holder_of(view)) return nullptr;
    return new ActionTable(view);
}

// The buttons held in cell (row, column) of `view`, in their order there, enabled and not hidden
// in the cell (the view itself hides the widgets of the rows scrolled away).
QList<QAbstractButton*> held_buttons(const QTableView* view, int row, int column) {
    QList<QAbstractButton*> buttons;
    if (!view->model() || row < 0) return buttons;
    QWidget* held = view->indexWidget(view->model()->index(row, column));
    if (!held) return buttons;
    if (auto* button = qobject_cast<QAbstractButton*>(held)) buttons << button;
    for (QAbstractButton* inside : held->findChildren<QAbstractButton*>())
        if (inside->isVisibleTo(held)) buttons << inside;
    buttons.removeIf([](const QAbstractButton* button) { return !button->isEnabled(); });
    return buttons;
}

QString button_name(const QAbstractButton* button) {
    if (!button->accessibleName().isEmpty()) return button->accessibleName();
    return button->toolTip().isEmpty() ? button->text() : button->toolTip();
}

}  // namespace

void offer_cell_buttons(QTableView* view, int column) {
    auto names = [view, column](int row, int at) {
        QStringList found;
        if (at != column) return found;
        for (QAbstractButton* button : held_buttons(view, row, at)) found << button_name(button);
        return found;
    };
    offer_cell_actions(view,
                       {names,
                        [view, column](int row, int at, const QString& name) {
                            if (at != column) return;
                            for (QAbstractButton* button : held_buttons(view, row, at))
                                if (button_name(button) == name) return button->click();
                        },
                        [names](int row, int at) { return names(row, at).join(QStringLiteral(", ")); }});
}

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
