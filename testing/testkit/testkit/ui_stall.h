// ui_stall: how long the UI thread went at most without serving its event loop while a test acted,
// as a user would feel it (a window that answers nothing meanwhile).
//
//   testkit::UiStall stall;                 // measuring from here
//   QTest::keyClick(save, Qt::Key_Space);   // work the action does on the UI thread counts
//   QTest::qWait(300);
//   QVERIFY2(stall.longest_ms() < 100, qPrintable(stall.report()));
//
// A timer of the UI thread ticks every few milliseconds; the longest time between two ticks (or
// from the last tick until now) is the longest stall. Code a test runs itself between two turns of
// the event loop counts too: measure around the action only.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <algorithm>

namespace testkit {

class UiStall : public QObject {
  public:
    UiStall() {
        clock_.start();
        timer_.setInterval(5);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
        timer_.start();
    }
    // The longest time in milliseconds the UI thread did not serve its event loop so far.
    qint64 longest_ms() const { return std::max(longest_, clock_.elapsed() - last_); }
    QString report() const { return QStringLiteral("the UI thread stalled %1 ms").arg(longest_ms()); }
    // Starts measuring anew.
    void restart() {
        last_ = clock_.elapsed();
        longest_ = 0;
    }

  private:
    void tick() {
        const qint64 now = clock_.elapsed();
        longest_ = std::max(longest_, now - last_);
        last_ = now;
    }
    QElapsedTimer clock_;
    QTimer timer_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
};

}  // namespace testkit
