/*
 * Draws a turning arc over a full pale circle; a timer that runs only between show and hide events
 * advances the angle each paint reads.
 */
#include "ui/progress_ring.h"

#include <QPainter>

#include "ui/palette.h"

namespace ui {

ProgressRing::ProgressRing(int size, int stroke, QWidget* parent)
    : QWidget(parent), stroke_(stroke), color_(color::BLUE_700.q()) {
    setFixedSize(size, size);
    timer_.setInterval(16);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // 60 steps make a turn, about 0.96 s at 16 ms each.
        angle_ = (angle_ + 6) % 360;
        update();
    });
}

void ProgressRing::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal half = stroke_ / 2.0;
    // A pen straddles its path, so without this inset the stroke's outer half would be clipped:
    // size 36 with stroke 4 gives a box 32 wide.
    const QRectF box = QRectF(rect()).adjusted(half, half, -half, -half);
    QPen track(color::BLUE_50.q(), stroke_);
    p.setPen(track);
    p.drawEllipse(box);
    QPen arc(color_, stroke_, Qt::SolidLine, Qt::RoundCap);
    p.setPen(arc);
    // Qt counts angles in 1/16 degree, anticlockwise from three o'clock.
    p.drawArc(box, -angle_ * 16, 100 * 16);
}

void ProgressRing::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    timer_.start();
}

void ProgressRing::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_.stop();
}

}  // namespace ui
