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
//
// A stall is the thread's own work, the time it was ready to run but another program had the
// processor, and the time it waited (for a lock, a disk, another thread). longest_wait_ms() is the
// longest time of the last kind within one stall, as the kernel's accounting of the thread tells
// it: it does not grow on a busy machine, where the scheduler alone stretches a stall.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <fstream>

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
    // The longest time in milliseconds the UI thread waited within one stall (neither running nor
    // ready to run); the whole stall where the kernel does not tell its accounting.
    qint64 longest_wait_ms() const {
        return std::max(longest_wait_, waited(clock_.elapsed() - last_, last_run_, run_of_thread()));
    }
    QString report() const {
        return QStringLiteral("the UI thread stalled %1 ms, of which it waited %2 ms")
            .arg(longest_ms())
            .arg(longest_wait_ms());
    }
    // Starts measuring anew.
    void restart() {
        last_ = clock_.elapsed();
        last_run_ = run_of_thread();
        longest_ = 0;
        longest_wait_ = 0;
    }

  private:
    // The thread's time on a processor and waiting for one, in milliseconds; negative when unknown.
    static qint64 run_of_thread() {
        std::ifstream in("/proc/thread-self/schedstat");
        long long on_cpu = 0, ready = 0;
        if (!(in >> on_cpu >> ready)) return -1;
        return (on_cpu + ready) / 1000000;
    }
    static qint64 waited(qint64 gap, qint64 run_before, qint64 run_after) {
        if (run_before < 0 || run_after < 0) return gap;
        return std::max<qint64>(0, gap - (run_after - run_before));
    }
    void tick() {
        const qint64 now = clock_.elapsed();
        const qint64 run = run_of_thread();
        longest_ = std::max(longest_, now - last_);
        longest_wait_ = std::max(longest_wait_, waited(now - last_, last_run_, run));
        last_ = now;
        last_run_ = run;
    }
    QElapsedTimer clock_;
    QTimer timer_;
    qint64 last_ = 0;
    qint64 last_run_ = run_of_thread();
    qint64 longest_ = 0;
    qint64 longest_wait_ = 0;
};

}  // namespace testkit
