// folders: the first thing the program does, before any window: making sure this installation's
// data folders exist.
#pragma once

#include <QString>

class QWidget;

namespace mainwindow {

// The text that tells the user a data folder cannot be created, in both languages (the language
// setting lives in that folder, so neither can be chosen yet).
QString folder_error_text(const QString& folder, const QString& reason);

// Decides and creates the installation's folders (config::load). When one cannot be created, a
// message box names it in both languages and false is returned: the program must then end with a
// failure status. Nothing is thrown.
bool prepare_folders(QWidget* parent = nullptr);

}  // namespace mainwindow
