// flow_layout: a row that wraps its children onto further lines when they do not fit.
#pragma once

#include <QLayout>
#include <QList>

namespace ui {

// Owns the items added to it and deletes them with itself; takeAt hands an item, and its
// ownership, to the caller.
class FlowLayout : public QLayout {
  public:
    explicit FlowLayout(QWidget* parent = nullptr, int spacing = 4);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    // QList::value gives null for an index out of range, which QLayout's callers rely on to end
    // their loops.
    QLayoutItem* itemAt(int index) const override { return items_.value(index); }
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    // The rectangle's height does not matter here, as arrange reads only position and width.
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

  private:
    int arrange(const QRect& rect, bool apply) const;
    QList<QLayoutItem*> items_;
};

}  // namespace ui
