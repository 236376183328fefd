// The action cells of the row tables: their painting, tooltips and clicks.
#include "ui/row_table.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QBrush>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTableView>
#include <QToolTip>
#include <QValidator>
#include <map>
#include <memory>
#include <tuple>

#include "ui/icons.h"

namespace ui {

const QPixmap& cached_icon(const QString& name, const QColor& colour, int size) {
    static std::map<std::tuple<QString, QRgb, int>, QPixmap> cache;
    auto key = std::make_tuple(name, colour.rgba(), size);
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, ui::icon_pixmap(name, colour, size)).first;
    return it->second;
}

namespace {
// The child of `view`'s reading that is its current cell, as the table numbers its children
// (headers included) and as the view's own focus events name it; -1 for none.
int current_cell_child(QAbstractItemView* view) {
    const QModelIndex current = view->currentIndex();
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(view);
    if (!current.isValid() || !table || !table->tableInterface()) return -1;
    return table->indexOfChild(table->tableInterface()->cellAt(current.row(), current.column()));
}

void focus_on_cells(QAccessibleEvent* event);

// Where the events went before focus_on_cells stood: an earlier handler, else none (Qt's bridge).
QAccessible::UpdateHandler passed_before = nullptr;
// The object whose focus events a HeldFocus holds back.
const QObject* held_focus = nullptr;

// Hands `event` on as Qt would have without focus_on_cells. Qt gives an event to the platform's
// bridge only when no handler stands, so the handler steps aside for it meanwhile. A table's model
// change is not handed on: Qt has told the table's reading of it before any handler, and told
// again the reading would move its cells twice; the bridge makes nothing of it.
void pass_on(QAccessibleEvent* event) {
    if (passed_before) return passed_before(event);
    if (event->type() == QAccessible::TableModelChanged) return;
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(&focus_on_cells);
}

// A table that takes the focus says so by itself alone (Qt's focus event of the widget), which a
// screen reader reads as "table", not where the keyboard is. Every road by which a table takes the
// keyboard back passes here: a menu, a cell editor or a dialog closed, its window active again, a
// focus the program sets. The event names the current cell instead, as the table's own events do
// when the keyboard moves in it.
void focus_on_cells(QAccessibleEvent* event) {
    if (event->type() == QAccessible::Focus && held_focus && event->object() == held_focus) return;
    if (event->type() == QAccessible::Focus && event->child() < 0)
        if (auto* view = qobject_cast<QTableView*>(event->object()))
            if (const int child = current_cell_child(view); child >= 0) event->setChild(child);
    pass_on(event);
}
}  // namespace

void hear_tables_on_their_cells() {
    static const bool installed = [] {
        passed_before = QAccessible::installUpdateHandler(&focus_on_cells);
        return true;
    }();
    (void)installed;
}

HeldFocus::HeldFocus(const QObject* object) : before_(held_focus) { held_focus = object; }

HeldFocus::~HeldFocus() { held_focus = before_; }

void announce_current_cell(QAbstractItemView* view) {
    if (!view || !view->hasFocus() || !QAccessible::isActive()) return;
    const int child = current_cell_child(view);
    if (child < 0) return;
    QAccessibleEvent focus(view, QAccessible::Focus);
    focus.setChild(child);
    QAccessible::updateAccessibility(&focus);
}

namespace {
// Opens `menu` at `global` with an entry active: assistive tools hear it take the focus at once, in
// a menu read by its name. The entry checked (a menu of choices, on the one in force), else the
// first enabled one.
void open_on_first_entry(QMenu* menu, const QPoint& global) {
    menu->popup(global);
    QAction* first = nullptr;
    for (QAction* action : menu->actions())
        if (action->isVisible() && action->isEnabled() && !action->isSeparator()) {
            if (action->isChecked()) return menu->setActiveAction(action);
            if (!first) first = action;
        }
    if (first) menu->setActiveAction(first);
}
}  // namespace

void attach_button_menu(QAbstractButton* button, QMenu* menu) {
    menu->setParent(button, menu->windowFlags());
    QObject::connect(button, &QAbstractButton::clicked, menu, [button, menu] {
        QString name = menu->title();
        if (name.isEmpty()) name = button->accessibleName();
        if (name.isEmpty()) name = button->toolTip();
        if (name.isEmpty()) name = button->text();
        menu->setAccessibleName(name);
        open_on_first_entry(menu, button->mapToGlobal(QPoint(0, button->height())));
    });
}

void popup_row_menu(QMenu* menu, QAbstractItemView* view, const QPoint& global) {
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The menu reads as its title, else as its row's current cell, else as the row's first text.
    if (menu->accessibleName().isEmpty()) {
        QString name = menu->title();
        const QModelIndex current = view->currentIndex();
        if (name.isEmpty() && current.isValid()) name = current.data().toString();
        for (int column = 0; name.isEmpty() && current.isValid() && column < view->model()->columnCount();
             ++column)
            name = current.siblingAtColumn(column).data().toString();
        menu->setAccessibleName(name);
    }
    open_on_first_entry(menu, global);
}

TextTableModel::TextTableModel(std::vector<ColumnLook> looks, QObject* parent)
    : RowTableModel(static_cast<int>(looks.size()), parent), looks_(std::move(looks)) {}

QVariant TextTableModel::data(const QModelIndex& index, int role) const {
    const QStringList* texts = row(index.row());
    if (!texts || index.column() < 0 || index.column() >= static_cast<int>(looks_.size())) return {};
    const ColumnLook& look = looks_[static_cast<std::size_t>(index.column())];
    switch (role) {
        case Qt::DisplayRole:
            return index.column() < texts->size() ? QVariant(texts->at(index.column())) : QVariant();
        case Qt::TextAlignmentRole:
            return look.align ? QVariant::fromValue(*look.align) : QVariant();
        case Qt::FontRole: {
            if (!look.bold) return {};
            QFont bold;
            bold.setBold(true);
            return bold;
        }
        case Qt::ForegroundRole:
            return look.ink.isValid() ? QVariant(QBrush(look.ink)) : QVariant();
        default:
            return {};
    }
}

ActionCellDelegate::ActionCellDelegate(int column, Layout layout, QObject* parent)
    : QStyledItemDelegate(parent), column_(column), layout_(std::move(layout)) {}

int ActionCellDelegate::action_at(const QModelIndex& index, const QRect& cell, const QFont& font,
                                  const QPoint& pos) const {
    const int count = static_cast<int>(actions(index).size());
    for (int i = 0; i < count; ++i)
        if (action_rect(cell, font, i).contains(pos)) return i;
    return -1;
}

void ActionCellDelegate::paint(QPainter* p, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
    if (index.column() != column_) return QStyledItemDelegate::paint(p, option, index);
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    if (layout_.ground == Ground::background) {
        p->fillRect(opt.rect, index.data(Qt::BackgroundRole).value<QColor>());
    } else {
        opt.text.clear();
        QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, p, opt.widget);
    }
    paint_actions(p, opt, index);
}

void ActionCellDelegate::paint_actions(QPainter* p, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const {
    const std::vector<CellAction> list = actions(index);
    if (list.empty()) return;
    p->save();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const CellAction& action = list[i];
        const QRect place = action_rect(option.rect, option.font, static_cast<int>(i));
        if (action.icon.isEmpty()) {
            QFont font = option.font;
            font.setPixelSize(layout_.pill_pixels);
            p->setRenderHint(QPainter::Antialiasing);
            p->setPen(Qt::NoPen);
            p->setBrush(action.colour);
            p->drawRoundedRect(place, 7, 7);
            p->setPen(Qt::white);
            p->setFont(font);
            p->drawText(place, Qt::AlignCenter, action.pill);
            continue;
        }
        const int size = layout_.icon_size;
        p->drawPixmap(place.topLeft() + QPoint((place.width() - size) / 2, (place.height() - size) / 2),
                      cached_icon(action.icon, action.colour, size));
    }
    p->restore();
}

bool ActionCellDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                     const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (!layout_.takes_clicks || index.column() != column_ || event->type() != QEvent::MouseButtonRelease)
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    const int action = action_at(index, option.rect, option.font, mouse->position().toPoint());
    if (action < 0) return false;
    emit triggered(index.row(), action);
    return true;
}

bool ActionCellDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                   const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() == QEvent::ToolTip && index.column() == column_) {
        const std::vector<CellAction> list = actions(index);
        const int at = action_at(index, option.rect, option.font, event->pos());
        if (at >= 0 && !list[static_cast<std::size_t>(at)].tip.isEmpty()) {
            QToolTip::showText(event->globalPos(), list[static_cast<std::size_t>(at)].tip, view);
            return true;
        }
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

namespace {

// Where a grid that lets the focus go keeps its way of writing an open editor.
class FocusRelease : public QObject {
  public:
    FocusRelease(QAbstractItemView* view, WriteEditor write) : QObject(view), write(std::move(write)) {}
    WriteEditor write;
};

FocusRelease* release_of(const QAbstractItemView* view) {
    for (QObject* child : view->children())
        if (auto* release = dynamic_cast<FocusRelease*>(child)) return release;
    return nullptr;
}

// Whether a cell that the keyboard can stand on lies after `at` (before it, when !forward) in the
// order Tab walks: along the row, then on to the next row.
bool has_cell_beyond(const QAbstractItemView* view, const QModelIndex& at, bool forward) {
    const QAbstractItemModel* model = at.model();
    const int rows = model->rowCount(at.parent());
    const int columns = model->columnCount(at.parent());
    const auto* table = qobject_cast<const QTableView*>(view);
    const int step = forward ? 1 : -1;
    int row = at.row();
    int column = at.column();
    for (;;) {
        column += step;
        if (column < 0 || column >= columns) {
            column = forward ? 0 : columns - 1;
            row += step;
        }
        if (row < 0 || row >= rows) return false;
        if (table && (table->isRowHidden(row) || table->isColumnHidden(column))) continue;
        if (model->index(row, column, at.parent()).flags() & Qt::ItemIsEnabled) return true;
    }
}

// The Tab keys of the grids that let the focus go. The keys are taken before they reach a cell
// editor, whose delegate would otherwise send the focus round to the first cell.
class GridTabKeys : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || leaving_ || !receiver->isWidgetType()) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() != Qt::Key_Tab && key->key() != Qt::Key_Backtab) ||
            (key->modifiers() & (Qt::AltModifier | Qt::MetaModifier)))
            return false;
        auto* widget = static_cast<QWidget*>(receiver);
        QWidget* editor = nullptr;
        QAbstractItemView* view = grid_of(widget, editor);
        FocusRelease* release = view ? release_of(view) : nullptr;
        if (!release) return false;
        const bool forward = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
        const QModelIndex current = view->currentIndex();
        const bool moves = !(key->modifiers() & Qt::ControlModifier) && current.isValid() &&
                           has_cell_beyond(view, current, forward);
        if (!editor) {
            if (moves) return false;  // the view's own step to the next cell
            leave(view, view, forward);
            return true;
        }
        // A widget standing in a cell that is not being edited (a row's button) passes the focus on
        // as any control does, not back into the cells.
        if (!current.isValid() || view->indexWidget(current) != editor ||
            !(current.flags() & Qt::ItemIsEditable)) {
            leave(widget, view, forward);
            return true;
        }
        if (!write(view, release->write, editor, current)) return true;
        QAbstractItemDelegate* delegate = view->itemDelegateForIndex(current);
        if (moves) {
            emit delegate->closeEditor(editor, forward ? QAbstractItemDelegate::EditNextItem
                                                       : QAbstractItemDelegate::EditPreviousItem);
            return true;
        }
        emit delegate->closeEditor(editor, QAbstractItemDelegate::NoHint);
        leave(view, view, forward);
        return true;
    }

  private:
    // The grid whose Tab keys `widget` gets: itself, or the grid whose cell editor it is (or lies
    // in; `editor` is then that editor). A header or a popup of the grid is no cell.
    static QAbstractItemView* grid_of(QWidget* widget, QWidget*& editor) {
        for (QWidget* w = widget; w; w = w->parentWidget()) {
            if (auto* view = qobject_cast<QAbstractItemView*>(w)) {
                if (view == widget) return view;
                editor = editor_in(view, widget);
                return editor ? view : nullptr;
            }
            if (w->isWindow()) return nullptr;
        }
        return nullptr;
    }
    // The child of `view`'s viewport that holds `widget`.
    static QWidget* editor_in(QAbstractItemView* view, QWidget* widget) {
        for (QWidget* w = widget; w && w != view; w = w->parentWidget())
            if (w->parentWidget() == view->viewport()) return w;
        return nullptr;
    }

    static bool write(QAbstractItemView* view, const WriteEditor& write, QWidget* editor,
                      const QModelIndex& index) {
        if (write) return write(editor, index);
        // A field whose validator does not take its text keeps it, as Tab inside it always did.
        if (auto* line = qobject_cast<QLineEdit*>(editor); line && !line->hasAcceptableInput()) {
            if (const QValidator* validator = line->validator()) {
                QString text = line->text();
                validator->fixup(text);
                line->setText(text);
            }
            if (!line->hasAcceptableInput()) return false;
        }
        emit view->itemDelegateForIndex(index)->commitData(editor);
        return true;
    }

    // Moves the focus from `from` (the grid, or a widget in it) to the control after (before) it in
    // Tab order, as Tab does outside grids: the grid's own walk of its cells is off meanwhile.
    void leave(QWidget* from, QAbstractItemView* view, bool forward) {
        if (!from->hasFocus()) from->setFocus(Qt::OtherFocusReason);
        const bool tabbing = view->tabKeyNavigation();
        view->setTabKeyNavigation(false);
        leaving_ = true;
        QKeyEvent tab(QEvent::KeyPress, forward ? Qt::Key_Tab : Qt::Key_Backtab,
                      forward ? Qt::NoModifier : Qt::ShiftModifier);
        QCoreApplication::sendEvent(from, &tab);
        leaving_ = false;
        view->setTabKeyNavigation(tabbing);
    }

    bool leaving_ = false;
};

}  // namespace

void let_focus_go(QAbstractItemView* view, WriteEditor write) {
    static GridTabKeys* const keys = [] {
        auto* filter = new GridTabKeys(QCoreApplication::instance());
        QCoreApplication::instance()->installEventFilter(filter);
        return filter;
    }();
    (void)keys;
    delete release_of(view);
    new FocusRelease(view, std::move(write));
}

}  // namespace ui
