// folders: the first thing the program does, before any window: making sure this installation's
// data folders exist.
#pragma once

#include <string>
#include <system_error>

class QWidget;

namespace mainwindow {

// Decides and creates the installation's folders (config::load). When one cannot be created or
// cannot take files (read-only, a full disk), a message box names it and why, in the interface
// language the settings file names, or in both languages when it names none or cannot be read, and
// false is returned: the program must then end with a failure status.
// Nothing is thrown. A settings file that cannot be used (empty, not JSON, no object, too large) is
// then moved aside unchanged and a message in both languages says so and how the program now runs.
bool prepare_folders(QWidget* parent = nullptr);

// Why a folder cannot be used, in `lang`: the window's words where the system's reason is one the
// user can act on (no folder, no permission, missing, read-only, full disk), else the system's words.
std::string folder_reason(const std::error_code& error, const std::string& system_words,
                          const std::string& lang);

}  // namespace mainwindow
