// The program: opens the main window and runs the start-up on it.
#include <QApplication>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "casestore/casestore.h"
#include "config/console.h"
#include "database/database.h"
#include "mainwindow/folders.h"
#include "mainwindow/services.h"
#include "mainwindow/shell.h"
#include "ui/page.h"
#include "ui/screen_modules.h"
#include "ui/worker.h"

int main(int argc, char** argv) {
    database::use_one_heap_for_all_threads();
    QApplication app(argc, argv);
    // The toolkit has switched the C library to the user's locale; its numbers stay in the "C" form
    // all the same. The program's machine text never asks the C library (formats), this keeps a
    // library that might from writing "1,5" into a store or a document.
    std::setlocale(LC_NUMERIC, "C");
    // Without its data folders the program cannot run; the user has been told why.
    if (!mainwindow::prepare_folders()) return 1;
    ui::ScreenModules screens(ui::default_screens_folder());
    ui::Page page;
    auto* shell = new mainwindow::Shell(&page, mainwindow::default_services(), &screens);
    page.show();
    shell->run_startup();
    const int rc = app.exec();
    delete shell;
    // The window is closed: the work behind it is given up rather than waited for. The figures still
    // being worked out behind the start end with their block under way (the next start goes on with
    // the rest), and the workers end what they are doing, for a moment at most: a server that does
    // not answer keeps no process alive. A write told stored was committed before it was told; one
    // still under way then is ended as a killed process's is, whole or not at all.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    const bool figures_ended = casestore::stop_background_figures(until);
    if (!ui::workers_ended_by(until) || !figures_ended) {
        console::line("[EXIT] ", "work waiting on the store was given up");
        std::cout.flush();
        std::fflush(nullptr);
        std::_Exit(rc);
    }
    return rc;
}
