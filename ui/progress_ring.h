// progress_ring: the busy indicator of the loading views, a turning arc in a square.
#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace ui {

class ProgressRing : public QWidget {
    Q_OBJECT
  public:
    // `size`: width and height; `stroke`: the arc's line width.
    explicit ProgressRing(int size = 36, int stroke = 4, QWidget* parent = nullptr);
    int stroke() const { return stroke_; }
    // The arc's colour (blue unless set).
    void set_color(const QColor& color) {
        color_ = color;
        update();
    }
    // True while the arc turns (the ring is visible).
    bool spinning() const { return timer_.isActive(); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    int stroke_;
    int angle_ = 0;
    QColor color_;
    QTimer timer_;
};

}  // namespace ui
