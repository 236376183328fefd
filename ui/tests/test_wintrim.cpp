/*
 * Builds real widgets and checks that an icon reaches the window with a given title, both in a
 * single attempt and through a task that keeps trying. The setup slot runs once before the cases
 * and fills a temporary folder with a bundle that holds an icon, an empty folder and a base
 * folder. The cases share that state through environment variables and a config reload, so one
 * that points elsewhere has to switch back. Success is read from the window itself, whose icon
 * lists no sizes until one is set.
 */
#include <QImage>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>
#include <cstdlib>

#include "config/config.h"
#include "ui/wintrim.h"

class TestWintrim : public QObject {
    Q_OBJECT

  private:
    QTemporaryDir dir_;
    QString bundle_;

    void use_bundle(const QString& folder) {
        // The variable belongs to the whole process and stays set for later cases, until the next
        // call.
        qputenv("QUORVEL_BUNDLE_DIR", folder.toUtf8());
        config::reload();
    }

  private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        bundle_ = dir_.filePath("bundle");
        QDir().mkpath(bundle_);
        QDir().mkpath(dir_.filePath("empty"));
        QDir().mkpath(dir_.filePath("base"));
        // Set before use_bundle, so that its reload runs with both variables in place.
        qputenv("QUORVEL_BASE_DIR", dir_.filePath("base").toUtf8());
        QImage image(32, 32, QImage::Format_ARGB32);
        image.fill(Qt::darkCyan);
        QVERIFY(image.save(bundle_ + "/Icon.ico", "ICO"));
        use_bundle(bundle_);
    }

    void finds_the_icon_in_the_shipped_resources() {
        const auto path = wintrim::icon_path();
        QVERIFY(path.has_value());
        QCOMPARE(QString::fromStdString(path->string()), bundle_ + "/Icon.ico");
    }

    void one_attempt_needs_the_window_and_the_icon_file() {
        QWidget window;
        window.setWindowTitle("Quorvel v1.0");
        window.show();
        // The icon file is there and only the title differs, v1.0 against v2.0, so the title alone
        // causes the miss.
        QVERIFY(!wintrim::set_icon_for_title("Quorvel v2.0"));
        QVERIFY(window.windowIcon().availableSizes().isEmpty());

        // Now the title matches and only the icon file is missing.
        use_bundle(dir_.filePath("empty"));
        QVERIFY(!wintrim::set_icon_for_title("Quorvel v1.0"));
        QVERIFY(window.windowIcon().availableSizes().isEmpty());

        use_bundle(bundle_);
        QVERIFY(wintrim::set_icon_for_title("Quorvel v1.0"));
        QVERIFY(!window.windowIcon().availableSizes().isEmpty());
    }

    void retries_until_the_window_appears() {
        QWidget window;
        window.show();
        wintrim::IconTask* task = wintrim::apply_window_icon("Quorvel v3.0", 60, 0.01);
        // Connecting after the task was made loses no signal, since the first attempt waits for
        // the event loop.
        QSignalSpy finished(task, &wintrim::IconTask::finished);
        // The first attempt (posted to the event loop) finds no window with that title yet, and
        // the task goes on.
        QCoreApplication::sendPostedEvents(task, QEvent::MetaCall);
        QCOMPARE(finished.count(), 0);
        window.setWindowTitle("Quorvel v3.0");
        QTRY_COMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        // One miss plus at least one hit makes 2; the upper end stays open because timing varies.
        QVERIFY(finished.at(0).at(1).toInt() >= 2);
        QVERIFY(!window.windowIcon().availableSizes().isEmpty());
    }

    void gives_up_after_its_attempts() {
        struct Case {
            int retries;
            int attempts;
        };
        // Zero retries ends with 0 attempts although the title matches; three retries for a title
        // no window has ends with 3.
        for (const Case c : {Case{0, 0}, Case{3, 3}}) {
            QWidget window;
            window.setWindowTitle("Some other window");
            window.show();
            wintrim::IconTask* task =
                wintrim::apply_window_icon(c.retries == 0 ? "Some other window" : "Nobody", c.retries, 0.0);
            QSignalSpy finished(task, &wintrim::IconTask::finished);
            QTRY_COMPARE(finished.count(), 1);
            QCOMPARE(finished.at(0).at(0).toBool(), false);
            QCOMPARE(finished.at(0).at(1).toInt(), c.attempts);
            // With no attempt, even the matching window keeps its icon.
            QVERIFY(window.windowIcon().availableSizes().isEmpty());
        }
    }

    void a_cancelled_task_makes_no_further_attempt() {
        wintrim::IconTask* task = wintrim::apply_window_icon("Late window", 60, 0.01);
        // Becomes null when the task is deleted, where a raw pointer would dangle.
        QPointer<wintrim::IconTask> alive(task);
        QSignalSpy finished(task, &wintrim::IconTask::finished);
        // Cancelled between attempts: the first has missed and the next one is already timed.
        QCoreApplication::sendPostedEvents(task, QEvent::MetaCall);
        QCOMPARE(finished.count(), 0);
        task->cancel();
        // No event loop runs in between, so cancel itself must emit the signal.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        // The matching window appears only now, so a stray attempt would show as an icon on it.
        QWidget window;
        window.setWindowTitle("Late window");
        window.show();
        // Once the task is gone, no attempt of it can run any more.
        QTRY_VERIFY(!alive);
        QVERIFY(window.windowIcon().availableSizes().isEmpty());
    }
};

QTEST_MAIN(TestWintrim)
#include "test_wintrim.moc"
