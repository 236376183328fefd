// The program: opens the main window and runs the start-up on it.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "casestore/casestore.h"
#include "config/console.h"
#include "database/database.h"
#include "mainwindow/folders.h"
#include "mainwindow/services.h"
#include "mainwindow/shell.h"
#include "server_thread/server_thread.h"
#include "ui/page.h"
#include "ui/screen_modules.h"
#include "ui/worker.h"
#include "vaultkeeper/backups.h"

namespace {

// The write end of the pipe that the quit signals are told through.
int quit_signal_pipe = -1;

// Only what a signal handler may do: one byte into the pipe, errno kept.
void on_quit_signal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(quit_signal_pipe, &byte, 1);
    errno = saved;
}

// SIGTERM (a system shutdown, a service manager), SIGINT and SIGHUP end the program as closing its
// window does: the event loop hears of them through a pipe and closes the window. A signal the
// program was started to ignore stays ignored.
void quit_on_signals(QApplication& app, QWidget& window) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    quit_signal_pipe = fds[1];
    auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [fd = fds[0], &app, &window] {
        char bytes[16];
        while (::read(fd, bytes, sizeof bytes) > 0) {
        }
        window.close();
        app.quit();
    });
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = on_quit_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    database::set_up_process_memory();
    QApplication app(argc, argv);
    // The toolkit has switched the C library to the user's locale; its numbers stay in the "C" form
    // all the same. The program's machine text never asks the C library (formats), this keeps a
    // library that might from writing "1,5" into a store or a document.
    std::setlocale(LC_NUMERIC, "C");
    // Without its data folders the program cannot run; the user has been told why.
    if (!mainwindow::prepare_folders()) return 1;
    ui::ScreenModules screens(ui::default_screens_folder());
    ui::Page page;
    quit_on_signals(app, page);
    auto* shell = new mainwindow::Shell(&page, mainwindow::default_services(), &screens);
    page.show();
    shell->run_startup();
    const int rc = app.exec();
    delete shell;
    // The window is gone: the work behind it is given up rather than waited for, for a moment at
    // most, so that a server that does not answer keeps no process alive. The server of a serving
    // installation ends its sessions first (rolled back, their clients told at their next request).
    // The figures still being worked out behind the start end with their block under way (the next
    // start goes on with the rest), and the workers end what they are doing. A write told stored was
    // committed before it was told; one still under way then is ended as a killed process's is,
    // whole or not at all.
    if (std::shared_ptr<server::ServerThread> served = server::current_server_thread()) {
        served->stop();
        const auto server_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (served->is_alive() && std::chrono::steady_clock::now() < server_until) ::usleep(10000);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    const bool figures_ended = casestore::stop_background_figures(until);
    const bool workers_ended = ui::workers_ended_by(until);
    // Every commit in the store files themselves: what a user copies once the program has ended is
    // whole without its log. Only this computer's files: a client's work waiting on its server is no
    // part of it. Work given up (a long read, the day's backup) is ended first: its read would hold
    // the log back, leaving the last saves in the log alone. A write it interrupts ends whole or not
    // at all, as a killed process's does.
    database::close_kept_connections();
    const bool ended = workers_ended && figures_ended;
    if (!ended) {
        database::end_local_blocks();
        vaultkeeper::give_up_copies();
    }
    database::fold_logs(ended ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(2000));
    database::stop_log_folding();
    if (!ended) {
        console::line("[EXIT] ", "work waiting on the store was given up");
        std::cout.flush();
        std::fflush(nullptr);
        std::_Exit(rc);
    }
    return rc;
}
