// The start-up's fonts: where the system has the family the window is drawn in, the window's first
// paint does not wait for the application's own font files; they are registered once it is shown.
// A process of its own: font files stay registered for a process's life.
#include <QFile>
#include <QFontDatabase>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "config/config.h"
#include "mainwindow/editor.h"
#include "mainwindow/services.h"
#include "mainwindow/shell.h"
#include "store_env/store_env.h"
#include "ui/page.h"
#include "ui/screen_modules.h"

namespace {

// Whether a font file of the application (DejaVu Sans, DejaVu Sans Mono) is registered.
bool application_fonts_registered() {
    for (int id = 0; id < 64; ++id)
        for (const QString& family : QFontDatabase::applicationFontFamilies(id))
            if (family.startsWith(QStringLiteral("DejaVu Sans"))) return true;
    return false;
}

// Notes, at the first paint inside the editor's view, whether the font files were registered then.
struct FirstPaint : QObject {
    mainwindow::Shell* shell = nullptr;
    bool painted = false;
    bool fonts_at_paint = false;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (painted || event->type() != QEvent::Paint || !shell->editor()) return false;
        QWidget* view = shell->editor()->view();
        auto* widget = static_cast<QWidget*>(watched);
        if (view && (widget == view || view->isAncestorOf(widget))) {
            painted = true;
            fonts_at_paint = application_fonts_registered();
        }
        return false;
    }
};

}  // namespace

class TestStartupFonts : public QObject {
    Q_OBJECT
  private slots:
    void the_font_files_are_registered_after_the_first_paint() {
        if (!QFontDatabase::hasFamily(QStringLiteral("DejaVu Sans")))
            QSKIP("the system has no DejaVu Sans: the window needs the application's file at once");
        casestore_test::StoreEnv env(casestore_test::Mode::local);
        // The shipped font files, where the program finds them.
        for (const char* file : {"DejaVuSans.ttf", "DejaVuSansMono-Bold.ttf"})
            QVERIFY(QFile::copy(QStringLiteral(QUORVEL_ASSETS_DIR "/") + file,
                                QString::fromStdString((config::BUNDLE_DIR() / file).string())));
        ui::ScreenModules modules(env.dir().c_str());
        mainwindow::Services services = mainwindow::default_services();
        services.manage_backups = nullptr;  // the day's backup would outlive the window
        ui::Page page;
        auto* shell = new mainwindow::Shell(&page, services, &modules, {});
        FirstPaint paint;
        paint.shell = shell;
        qApp->installEventFilter(&paint);
        page.show();
        QSignalSpy started(shell, &mainwindow::Shell::started);
        shell->run_startup();
        QVERIFY(!application_fonts_registered());
        QVERIFY(started.wait(30000));
        QTRY_VERIFY(paint.painted);
        qApp->removeEventFilter(&paint);
        QVERIFY(!paint.fonts_at_paint);
        // Registered all the same, on a worker, soon after.
        QTRY_VERIFY(application_fonts_registered());
        // The window's text is still drawn in its family.
        QCOMPARE(QFontInfo(QApplication::font()).family(), QStringLiteral("DejaVu Sans"));
    }
};

QTEST_MAIN(TestStartupFonts)
#include "test_startup_fonts.moc"
