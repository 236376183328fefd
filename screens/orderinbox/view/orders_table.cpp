// The received-orders table: its model, the painting of its status and action cells, and the row
// menu of the keyboard.
#include "orderinbox/view/orders_table.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>

#include "ui/cell_actions.h"
#include "ui/palette.h"
#include "ui/widgets.h"

namespace orderinbox {

namespace c = ui::color;

namespace {

// Shows a page of orders as rows whose status is coloured text and whose actions are painted
// rather than built from child widgets. The model answers each cell from its order row and the
// texts given to set_texts; the view reads those same texts to size, draw and name the actions. A
// left click, the keyboard menu and assistive tools all end in action_requested, which carries a
// row number and an action. The table carries out neither action itself, so whoever receives the
// signal must do so.
constexpr int COLUMNS = 6;
constexpr int ROW_HEIGHT = 46;
// The last width is only a starting value, because the last section stretches. In a 900-pixel
// viewport the first five columns take 625 and the last gets the other 275.
constexpr int WIDTHS[COLUMNS] = {110, 140, 130, 130, 115, 105};
constexpr int ICON_SIZE = 20;
constexpr int PILL_PIXELS = 11;

QString q(const std::string& s) { return QString::fromStdString(s); }

// The PROCESS pill at the left of the actions cell, then the delete icon.
QRect pill_rect(const QRect& cell, const QString& text, QFont font) {
    // The font is a by-value copy, so the caller's stays as it was. Measuring must use the size
    // handed to the delegate as pill_pixels, or the label would not fit its pill. A label 60 wide
    // and 14 high gives a 76 by 22 pill.
    font.setPixelSize(PILL_PIXELS);
    const QFontMetrics fm(font);
    const int w = fm.horizontalAdvance(text) + 16, h = fm.height() + 8;
    return QRect(cell.left() + 2, cell.center().y() - h / 2, w, h);
}

QRect delete_rect(const QRect& cell, const QString& text, const QFont& font) {
    const QRect pill = pill_rect(cell, text, font);
    // QRect::right() is left + width - 1, so a 76-wide pill starting at x = 2 ends at 77 and this
    // square starts at 81. The 30-pixel square is larger than the 20-pixel icon.
    return QRect(pill.right() + 4, cell.center().y() - 15, 30, 30);
}

}  // namespace

QString order_action_name(OrderAction action) {
    return action == OrderAction::process ? QStringLiteral("orders_process")
                                          : QStringLiteral("orders_delete");
}

// ---- Model -------------------------------------------------------------------------------------

OrdersModel::OrdersModel(QObject* parent) : RowTableModel(COLUMNS, parent) {}

void OrdersModel::set_texts(Texts texts) {
    // The argument is moved from here, so the heads below must be read from texts_.
    texts_ = std::move(texts);
    set_heads(texts_.heads);
}

QVariant OrdersModel::data(const QModelIndex& index, int role) const {
    const OrderRow* o = row(index.row());
    if (!o) return {};
    // The match is exact: any other status, an empty one included, shows as processed in blue
    // grey.
    const bool is_new = o->status == "New";
    auto or_dash = [](const std::string& text) { return text.empty() ? QString::fromUtf8("—") : q(text); };
    switch (index.column()) {
        case 0:
            if (role == Qt::DisplayRole) return q(format_date_display(o->date_received));
            break;
        case 1:
            if (role == Qt::DisplayRole) return or_dash(o->patient);
            break;
        case 2:
            if (role == Qt::DisplayRole) return or_dash(o->doctor);
            break;
        case 3:
            if (role == Qt::DisplayRole) return or_dash(o->clinic);
            break;
        case 4:
            if (role == Qt::DisplayRole) return is_new ? texts_.status_new : texts_.status_processed;
            if (role == Qt::ForegroundRole) return QBrush((is_new ? c::GREEN_700 : c::BLUE_GREY_400).q());
            if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
            break;
        case OrdersTable::ACTIONS_COLUMN:
            // This column answers no display text, so the labels are given here for assistive
            // tools.
            if (role == Qt::AccessibleTextRole) return texts_.process + QStringLiteral(", ") + texts_.remove;
            break;
        default:
            break;
    }
    return {};
}

// ---- View --------------------------------------------------------------------------------------

OrdersTable::OrdersTable(QWidget* parent) : QTableView(parent), model_(new OrdersModel(this)) {
    setModel(model_);
    ui::ActionCellDelegate::Layout layout;
    // An action's position in this list is its number: 0 is the pill and 1 the icon in the placing
    // function below, and other methods cast that number to and from OrderAction. All three orders
    // must change together. The texts are read at each call, so new labels also change the pill's
    // width.
    layout.actions = [this](const QModelIndex&) {
        const auto& texts = model_->texts();
        return std::vector<ui::CellAction>{
            {{}, c::ORANGE.q(), texts.process, {}},
            {QStringLiteral("delete_outline"), c::RED_400.q(), {}, texts.remove}};
    };
    layout.place = [this](const QRect& cell, const QFont& font, int i) {
        const QString& text = model_->texts().process;
        return i == 0 ? pill_rect(cell, text, font) : delete_rect(cell, text, font);
    };
    layout.icon_size = ICON_SIZE;
    layout.pill_pixels = PILL_PIXELS;
    delegate_ = new ui::ActionCellDelegate(ACTIONS_COLUMN, std::move(layout), this);
    setItemDelegate(delegate_);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // Tab leaves the table instead of stepping through its cells.
    setTabKeyNavigation(false);
    for (int i = 0; i < COLUMNS; ++i) setColumnWidth(i, WIDTHS[i]);
    horizontalHeader()->setStretchLastSection(true);
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // The row's actions are offered to assistive tools by name, as the cell draws them.
    ui::offer_cell_actions(this, {[this](int row, int column) {
                                      QStringList names;
                                      if (column == ACTIONS_COLUMN && model_->row(row))
                                          names << model_->texts().process << model_->texts().remove;
                                      return names;
                                  },
                                  [this](int row, int column, const QString& name) {
                                      if (column != ACTIONS_COLUMN || !model_->row(row)) return;
                                      // Actions are matched by their visible label, so these names
                                      // must be the ones offered above.
                                      if (name == model_->texts().process)
                                          emit action_requested(row, OrderAction::process);
                                      else if (name == model_->texts().remove)
                                          emit action_requested(row, OrderAction::remove);
                                  }});
}

QRect OrdersTable::action_rect(int row, OrderAction action) const {
    return delegate_->action_rect(visualRect(model_->index(row, ACTIONS_COLUMN)), font(),
                                  static_cast<int>(action));
}

void OrdersTable::keyPressEvent(QKeyEvent* event) {
    if (ui::opens_row_menu(event)) {
        QModelIndex at = currentIndex();
        // With no current cell the menu opens for the first row. In an empty table no menu opens,
        // yet the key is still consumed.
        if (!at.isValid() && model_->rowCount() > 0) at = model_->index(0, 0);
        if (at.isValid()) {
            setCurrentIndex(at);
            open_menu(at.row(), viewport()->mapToGlobal(visualRect(at).bottomLeft()));
        }
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

void OrdersTable::mouseReleaseEvent(QMouseEvent* event) {
    QTableView::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton) return;
    const QPoint pos = event->position().toPoint();
    const QModelIndex at = indexAt(pos);
    if (!at.isValid() || at.column() != ACTIONS_COLUMN) return;
    // A negative result means the release hit neither action.
    const int action = delegate_->action_at(at, visualRect(at), font(), pos);
    if (action >= 0) emit action_requested(at.row(), static_cast<OrderAction>(action));
}

void OrdersTable::open_menu(int row, const QPoint& global) {
    const OrderRow* order = model_->row(row);
    if (!order) return;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("order_actions_menu"));
    for (OrderAction action : {OrderAction::process, OrderAction::remove}) {
        QAction* item = menu->addAction(action == OrderAction::process ? model_->texts().process
                                                                       : model_->texts().remove);
        item->setObjectName(order_action_name(action));
        // The id, not the row: the page may have changed when the action runs.
        connect(item, &QAction::triggered, this, [this, menu, id = order->id, action] {
            menu->close();
            for (int at = 0; at < model_->rowCount(); ++at)
                if (model_->row(at)->id == id) emit action_requested(at, action);
        });
    }
    ui::popup_row_menu(menu, this, global);
}

}  // namespace orderinbox
