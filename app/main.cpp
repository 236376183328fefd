// The program: opens the main window and runs the start-up on it.
#include <QApplication>

#include "database/database.h"
#include "mainwindow/folders.h"
#include "mainwindow/services.h"
#include "mainwindow/shell.h"
#include "ui/page.h"
#include "ui/screen_modules.h"

int main(int argc, char** argv) {
    database::use_one_heap_for_all_threads();
    QApplication app(argc, argv);
    // Without its data folders the program cannot run; the user has been told why.
    if (!mainwindow::prepare_folders()) return 1;
    ui::ScreenModules screens(ui::default_screens_folder());
    ui::Page page;
    auto* shell = new mainwindow::Shell(&page, mainwindow::default_services(), &screens);
    page.show();
    shell->run_startup();
    const int rc = app.exec();
    delete shell;
    return rc;
}
