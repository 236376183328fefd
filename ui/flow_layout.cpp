/*
 * Places children from left to right and begins a new line when the next one does not fit the
 * width. Both measuring and placing go through arrange: heightForWidth runs it without moving
 * anything, and setGeometry runs it once to learn the height and again to set the positions.
 */
#include "ui/flow_layout.h"

#include <QWidget>
#include <algorithm>
#include <utility>
#include <vector>

namespace ui {

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent) {
    setContentsMargins(0, 0, 0, 0);
    setSpacing(spacing);
}

FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* FlowLayout::takeAt(int index) {
    // The null for an empty list is also what ends the destructor's loop.
    if (index < 0 || index >= items_.size()) return nullptr;
    return items_.takeAt(index);
}

QSize FlowLayout::minimumSize() const {
    // The widest child: anything narrower cannot show it.
    QSize size;
    for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
    // One line when there is room for it.
    int width = 0, height = 0;
    for (const QLayoutItem* item : items_) {
        const QSize s = item->sizeHint();
        width += s.width() + (width > 0 ? spacing() : 0);
        height = std::max(height, s.height());
    }
    const QMargins m = contentsMargins();
    return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    // Lines that need less than the given height stand in its middle.
    const int needed = arrange(rect, false);
    QRect area = rect;
    // With 50 given and 30 needed the lines move down by 10. The area keeps its full height, but
    // arrange uses only its top and width.
    if (rect.height() > needed) area.translate(0, (rect.height() - needed) / 2);
    arrange(area, true);
}

// Returns the height the lines take, margins included. With a width of 100, spacing 4 and three
// children 40 wide, the line grows to 40, then 84; the third would make 128, so it starts the next
// line.
int FlowLayout::arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    const bool centred = alignment() & Qt::AlignHCenter;
    std::vector<std::pair<QLayoutItem*, QSize>> line;
    int y = area.y(), line_width = 0, line_height = 0;
    auto place_line = [&] {
        int x = area.x() + (centred ? std::max(0, (area.width() - line_width) / 2) : 0);
        for (auto& [item, size] : line) {
            if (apply) item->setGeometry(QRect(QPoint(x, y + (line_height - size.height()) / 2), size));
            x += size.width() + spacing();
        }
        line.clear();
    };
    for (QLayoutItem* item : items_) {
        if (item->widget() && item->widget()->isHidden()) continue;
        const QSize s = item->sizeHint();
        const int needed = line.empty() ? s.width() : line_width + spacing() + s.width();
        // A child wider than the area still gets a line of its own, since an empty line is never
        // broken.
        if (!line.empty() && needed > area.width()) {
            place_line();
            y += line_height + spacing();
            line_width = 0;
            line_height = 0;
        }
        line_width = line.empty() ? s.width() : line_width + spacing() + s.width();
        line_height = std::max(line_height, s.height());
        line.emplace_back(item, s);
    }
    // The last line is still waiting when the loop ends.
    place_line();
    const QMargins m = contentsMargins();
    return y + line_height - rect.y() + m.bottom();
}

}  // namespace ui
