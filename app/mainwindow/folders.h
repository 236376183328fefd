// folders: the first thing the program does, before any window: making sure this installation's
// data folders exist.
#pragma once

class QWidget;

namespace mainwindow {

// Decides and creates the installation's folders (config::load). When one cannot be created, a
// message box names it in both languages (the language setting lives in that folder, so neither
// can be chosen yet) and false is returned: the program must then end with a failure status.
// Nothing is thrown. A settings file that cannot be used (empty, not JSON, no object, too large) is
// then moved aside unchanged and a message in both languages says so and how the program now runs.
bool prepare_folders(QWidget* parent = nullptr);

}  // namespace mainwindow
