// The received-orders table: its model, the painting of its status and action cells, and the row
// menu of the keyboard.
#include "orderinbox/view/orders_table.h"

#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QToolTip>

#include "ui/icons.h"
#include "ui/palette.h"
#include "ui/widgets.h"

namespace orderinbox {

namespace c = ui::color;

namespace {

constexpr int COLUMNS = 6;
constexpr int ROW_HEIGHT = 46;
constexpr int WIDTHS[COLUMNS] = {110, 140, 130, 130, 115, 105};
constexpr int ICON_SIZE = 20;

QString q(const std::string& s) { return QString::fromStdString(s); }

QFont pill_font(QFont f) {
    f.setPixelSize(11);
    return f;
}

// The PROCESS pill at the left of the actions cell, then the delete icon.
QRect pill_rect(const QRect& cell, const QString& text, const QFont& font) {
    const QFontMetrics fm(pill_font(font));
    const int w = fm.horizontalAdvance(text) + 16, h = fm.height() + 8;
    return QRect(cell.left() + 2, cell.center().y() - h / 2, w, h);
}

QRect delete_rect(const QRect& cell, const QString& text, const QFont& font) {
    const QRect pill = pill_rect(cell, text, font);
    return QRect(pill.right() + 4, cell.center().y() - 15, 30, 30);
}

class OrdersDelegate : public QStyledItemDelegate {
  public:
    explicit OrdersDelegate(OrdersTable* table) : QStyledItemDelegate(table), table_(table) {}

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        if (index.column() != OrdersTable::ACTIONS_COLUMN)
            return QStyledItemDelegate::paint(p, option, index);
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        opt.text.clear();
        QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, p, opt.widget);
        const QString text = table_->orders()->texts().process;
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        const QRect pill = pill_rect(opt.rect, text, opt.font);
        p->setPen(Qt::NoPen);
        p->setBrush(c::ORANGE.q());
        p->drawRoundedRect(pill, 7, 7);
        p->setPen(Qt::white);
        p->setFont(pill_font(opt.font));
        p->drawText(pill, Qt::AlignCenter, text);
        static const QPixmap bin =
            ui::icon_pixmap(QStringLiteral("delete_outline"), c::RED_400.q(), ICON_SIZE);
        const QRect del = delete_rect(opt.rect, text, opt.font);
        p->drawPixmap(del.center() - QPoint(ICON_SIZE / 2 - 1, ICON_SIZE / 2 - 1), bin);
        p->restore();
    }

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        if (event->type() == QEvent::ToolTip && index.column() == OrdersTable::ACTIONS_COLUMN) {
            const auto& texts = table_->orders()->texts();
            if (delete_rect(option.rect, texts.process, option.font).contains(event->pos()))
                QToolTip::showText(event->globalPos(), texts.remove, view);
            else
                QToolTip::hideText();
            return true;
        }
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }

  private:
    OrdersTable* table_;
};

}  // namespace

QString order_action_name(OrderAction action) {
    return action == OrderAction::process ? QStringLiteral("orders_process")
                                          : QStringLiteral("orders_delete");
}

// ---- Model -------------------------------------------------------------------------------------

OrdersModel::OrdersModel(QObject* parent) : QAbstractTableModel(parent) {}

void OrdersModel::set_texts(Texts texts) {
    texts_ = std::move(texts);
    emit headerDataChanged(Qt::Horizontal, 0, COLUMNS - 1);
}

void OrdersModel::set_rows(std::vector<OrderRow> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

const OrderRow* OrdersModel::row(int at) const {
    return at >= 0 && at < static_cast<int>(rows_.size()) ? &rows_[static_cast<std::size_t>(at)] : nullptr;
}

int OrdersModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int OrdersModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMNS; }

QVariant OrdersModel::data(const QModelIndex& index, int role) const {
    const OrderRow* o = row(index.row());
    if (!o) return {};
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
            if (role == Qt::AccessibleTextRole) return texts_.process + QStringLiteral(", ") + texts_.remove;
            break;
        default:
            break;
    }
    return {};
}

QVariant OrdersModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        section < texts_.heads.size())
        return texts_.heads[section];
    return {};
}

// ---- View --------------------------------------------------------------------------------------

OrdersTable::OrdersTable(QWidget* parent) : QTableView(parent), model_(new OrdersModel(this)) {
    setModel(model_);
    setItemDelegate(new OrdersDelegate(this));
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setTabKeyNavigation(false);
    for (int i = 0; i < COLUMNS; ++i) setColumnWidth(i, WIDTHS[i]);
    horizontalHeader()->setStretchLastSection(true);
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
}

QRect OrdersTable::action_rect(int row, OrderAction action) const {
    const QRect cell = visualRect(model_->index(row, ACTIONS_COLUMN));
    const QString& text = model_->texts().process;
    return action == OrderAction::process ? pill_rect(cell, text, font()) : delete_rect(cell, text, font());
}

void OrdersTable::keyPressEvent(QKeyEvent* event) {
    if (ui::opens_row_menu(event)) {
        QModelIndex at = currentIndex();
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
    for (OrderAction action : {OrderAction::process, OrderAction::remove})
        if (action_rect(at.row(), action).contains(pos)) emit action_requested(at.row(), action);
}

void OrdersTable::open_menu(int row, const QPoint& global) {
    const OrderRow* order = model_->row(row);
    if (!order) return;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("order_actions_menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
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
    menu->popup(global);
}

}  // namespace orderinbox
