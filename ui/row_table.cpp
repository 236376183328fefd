// The action cells of the row tables: their painting, tooltips and clicks.
#include "ui/row_table.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QBrush>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <map>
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

}  // namespace ui
