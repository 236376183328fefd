// Where the window opens under a window manager that frames it only once it is shown: on a real X
// server (Xvfb) of 1280x800 with a small reparenting window manager that puts a 25 px title bar and
// 2 px borders around every window, the whole frame lies on the screen.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QScreen>
#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "window_fixture.h"

// Xlib's macros (None, Bool, KeyPress, ...) after every Qt header.
#include <X11/Xlib.h>

namespace {

constexpr int kTitle = 25;
constexpr int kBorder = 2;

// A window manager as small as one can be: every window mapped on the root is put into a frame
// window that leaves kTitle above it and kBorder on its other sides, placed so that the window keeps
// the place it asked for (the static gravity Qt asks for); a window's move or resize moves its frame.
class FramingManager {
  public:
    explicit FramingManager(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (!display_) return;
        XSelectInput(display_, DefaultRootWindow(display_),
                     SubstructureRedirectMask | SubstructureNotifyMask);
        XSync(display_, False);
        thread_ = std::thread([this] { run(); });
    }
    ~FramingManager() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }

  private:
    void run() {
        while (!stop_) {
            while (XPending(display_)) {
                XEvent e;
                XNextEvent(display_, &e);
                handle(e);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    void handle(const XEvent& e) {
        if (e.type == MapRequest) {
            const ::Window w = e.xmaprequest.window;
            XWindowAttributes a;
            if (!XGetWindowAttributes(display_, w, &a)) return;
            ::Window frame = frames_[w];
            if (!frame) {
                frame =
                    XCreateSimpleWindow(display_, DefaultRootWindow(display_), a.x - kBorder, a.y - kTitle,
                                        a.width + 2 * kBorder, a.height + kTitle + kBorder, 0, 0, 0x808080);
                XSelectInput(display_, frame, SubstructureRedirectMask | SubstructureNotifyMask);
                XAddToSaveSet(display_, w);
                XReparentWindow(display_, w, frame, kBorder, kTitle);
                frames_[w] = frame;
            }
            XMapWindow(display_, frame);
            XMapWindow(display_, w);
            XSync(display_, False);
        } else if (e.type == ConfigureRequest) {
            const XConfigureRequestEvent& r = e.xconfigurerequest;
            auto found = frames_.find(r.window);
            if (found == frames_.end()) {
                XWindowChanges c{r.x, r.y, r.width, r.height, r.border_width, r.above, r.detail};
                XConfigureWindow(display_, r.window, r.value_mask, &c);
            } else {
                XWindowAttributes a;
                XGetWindowAttributes(display_, found->second, &a);
                const int x = (r.value_mask & CWX) ? r.x - kBorder : a.x;
                const int y = (r.value_mask & CWY) ? r.y - kTitle : a.y;
                XWindowAttributes inner;
                XGetWindowAttributes(display_, r.window, &inner);
                const int w = (r.value_mask & CWWidth) ? r.width : inner.width;
                const int h = (r.value_mask & CWHeight) ? r.height : inner.height;
                XMoveResizeWindow(display_, found->second, x, y, w + 2 * kBorder, h + kTitle + kBorder);
                XMoveResizeWindow(display_, r.window, kBorder, kTitle, w, h);
                // The window learns where it now stands on the root.
                XEvent notify{};
                notify.xconfigure.type = ConfigureNotify;
                notify.xconfigure.event = r.window;
                notify.xconfigure.window = r.window;
                notify.xconfigure.x = x + kBorder;
                notify.xconfigure.y = y + kTitle;
                notify.xconfigure.width = w;
                notify.xconfigure.height = h;
                XSendEvent(display_, r.window, False, StructureNotifyMask, &notify);
            }
            XSync(display_, False);
        }
    }

    Display* display_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::map<::Window, ::Window> frames_;
};

}  // namespace

class TestWindowFrame : public QObject {
    Q_OBJECT
    QTemporaryDir base_;
    QTemporaryDir screens_dir_;

  private slots:
    void initTestCase() { QVERIFY(windowtest::prepare_base(base_, screens_dir_)); }

    void the_frame_lies_on_a_1280x800_screen() {
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(screen.size(), QSize(1280, 800));
        windowtest::Window w(screens_dir_.path());
        QVERIFY(w.start());
        // Framed by the manager, then placed again with the frame.
        QTRY_VERIFY_WITH_TIMEOUT(w.page->frameGeometry().top() < w.page->geometry().top(), 10000);
        QTRY_VERIFY2_WITH_TIMEOUT(screen.contains(w.page->frameGeometry()),
                                  qPrintable(QString("frame %1,%2 %3x%4")
                                                 .arg(w.page->frameGeometry().x())
                                                 .arg(w.page->frameGeometry().y())
                                                 .arg(w.page->frameGeometry().width())
                                                 .arg(w.page->frameGeometry().height())),
                                  10000);
        QCOMPARE(w.page->frameGeometry().top(), screen.top());
        QVERIFY(w.page->width() >= 1100 && w.page->height() >= 700);
    }
};

int main(int argc, char** argv) {
    // The X server picks a display number no other server uses and says which (-displayfd): two
    // servers started at once on this machine never take the same one.
    int report[2];
    if (pipe(report) != 0) return 2;
    const pid_t server = fork();
    if (server == 0) {
        close(report[0]);
        const std::string fd = std::to_string(report[1]);
        // -noreset: the server would otherwise start over when the probe below disconnects, and
        // refuse the window manager that connects meanwhile.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
               "-noreset", nullptr);
        _exit(127);
    }
    close(report[1]);
    struct Stop {
        pid_t pid;
        ~Stop() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop{server};
    std::string number;
    for (;;) {
        pollfd p{report[0], POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) break;
        char c = 0;
        if (read(report[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    close(report[0]);
    if (number.empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 2;
    }
    const std::string display = ":" + number;
    Display* probe = XOpenDisplay(display.c_str());
    if (!probe) {
        std::fprintf(stderr, "Xvfb did not start on %s\n", display.c_str());
        return 2;
    }
    XCloseDisplay(probe);
    FramingManager manager(display);
    if (!manager.ok()) {
        std::fprintf(stderr, "The window manager could not open %s\n", display.c_str());
        return 2;
    }
    qputenv("DISPLAY", QByteArray::fromStdString(display));
    qputenv("QT_QPA_PLATFORM", "xcb");
    int rc = 0;
    {
        QApplication app(argc, argv);
        TestWindowFrame test;
        rc = QTest::qExec(&test, argc, argv);
    }
    return rc;
}

#include "test_window_frame.moc"
