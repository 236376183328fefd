// Where the window opens: on a 1280x800 screen (the offscreen platform given that one screen) the
// whole window lies on the screen, centred, at no less than its minimum size.
#include <QGuiApplication>
#include <QScreen>
#include <cstdlib>

#include "window_fixture.h"

using namespace windowtest;

// Checks window placement twice: first the pure calculation on a table of screens and frame
// margins, then a real window built on the fixture. The second check depends on main, which
// describes the screen in a file and names that file in the environment before QApplication loads
// the platform. Both slots use the directories that initTestCase prepares.
class TestWindowGeometry : public QObject {
    Q_OBJECT
    QTemporaryDir base_;
    QTemporaryDir screens_dir_;

  private slots:
    void initTestCase() { QVERIFY(prepare_base(base_, screens_dir_)); }

    void the_rule_on_screens_of_every_size() {
        const QMargins none, frame(2, 30, 2, 2);
        struct Case {
            const char* name;
            QRect available;
            QMargins frame;
            // The area inside the frame, so its corner is offset by the left and top margins. With
            // the frame on 1920x1080, the outer size is 1370x1002, its corner is (275, 39), and
            // the content starts at (277, 69).
            QRect expected;
        } cases[] = {
            {"large screen: the full size, centred", {0, 0, 1920, 1080}, none, {277, 55, 1366, 970}},
            {"large screen with a frame", {0, 0, 1920, 1080}, frame, {277, 69, 1366, 970}},
            {"1280x800: as large as the screen", {0, 0, 1280, 800}, none, {0, 0, 1280, 800}},
            {"1280x800 with a frame: the frame on the screen", {0, 0, 1280, 800}, frame, {2, 30, 1276, 768}},
            {"a panel on top", {0, 32, 1280, 768}, none, {0, 32, 1280, 768}},
            {"smaller than the minimum: the title bar stays on",
             {0, 0, 1024, 600},
             frame,
             {2, 30, 1100, 700}},
            {"second screen to the right", {1920, 0, 1366, 768}, none, {1920, 0, 1366, 768}},
        };
        for (const Case& c : cases)
            QVERIFY2(mainwindow::fit_window_geometry(c.available, c.frame) == c.expected,
                     qPrintable(QString("%1: %2,%3 %4x%5")
                                    .arg(c.name)
                                    .arg(mainwindow::fit_window_geometry(c.available, c.frame).x())
                                    .arg(mainwindow::fit_window_geometry(c.available, c.frame).y())
                                    .arg(mainwindow::fit_window_geometry(c.available, c.frame).width())
                                    .arg(mainwindow::fit_window_geometry(c.available, c.frame).height())));
    }

    void the_window_opens_on_a_1280x800_screen() {
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        // Confirms that the screen description took effect; on another screen size the checks
        // below would prove nothing about this one.
        QCOMPARE(screen.size(), QSize(1280, 800));
        Window w(screens_dir_.path());
        QVERIFY(w.start());
        const QRect frame = w.page->frameGeometry();
        QVERIFY2(
            screen.contains(frame),
            qPrintable(
                QString("%1,%2 %3x%4").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height())));
        QVERIFY(w.page->width() >= 1100 && w.page->height() >= 700);
        QCOMPARE(frame.center(), screen.center());
    }
};

int main(int argc, char** argv) {
    // One screen of 1280x800, as on a small laptop.
    QTemporaryDir dir;
    const QString file = dir.filePath("screens.json");
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly)) return 2;
    // Equal logical and base DPI with a ratio of 1 keep scaling out, so Qt reports the same
    // 1280x800.
    out.write(R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": 1280, "height": 800,)"
              R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    // Closing flushes the text to disk before the platform plugin reads it.
    out.close();
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + file).toLocal8Bit());
    QApplication app(argc, argv);
    TestWindowGeometry test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_window_geometry.moc"
