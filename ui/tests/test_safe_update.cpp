// safe_update with real widgets: deleted and null controls are skipped, live ones repaint, also
// when asked from a worker thread.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <memory>
#include <thread>

#include "ui/safe_update.h"

namespace {

class CountingWidget : public QWidget {
  public:
    int paints = 0;

  protected:
    void paintEvent(QPaintEvent*) override { ++paints; }
};

// Processes events until the widget has painted again or a generous number of rounds has passed.
bool painted_again(CountingWidget& w) {
    w.paints = 0;
    for (int i = 0; i < 200 && w.paints == 0; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return w.paints > 0;
}

TEST(SafeUpdate, SkipsGoneControlsAndRefreshesTheRest) {
    int argc = 1;
    char name[] = "test_safe_update";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    CountingWidget live;
    live.resize(40, 40);
    live.show();
    ASSERT_TRUE(painted_again(live));  // first paint after showing

    auto gone = std::make_unique<QWidget>();
    QPointer<QWidget> gone_ptr(gone.get());
    gone.reset();
    QPointer<CountingWidget> live_ptr(&live);

    testing::internal::CaptureStdout();
    live.paints = 0;
    ui::safe_update(nullptr, gone_ptr, live_ptr);
    EXPECT_TRUE(painted_again(live));

    std::thread worker([&] { ui::safe_update(live_ptr, static_cast<QWidget*>(nullptr)); });
    worker.join();
    EXPECT_TRUE(painted_again(live));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
