// screen_table: the one list of the screens the window reaches by route. The router finds a
// route's module here, the header makes one navigation button per row that has an icon, and the
// re-labelling after a change of language reads the label keys from here. Adding a screen is one
// row here and one module folder under screens/.
//
// Pure data, read on the UI thread; a route that is not in the table shows the editor alone, and a
// row whose module cannot be loaded shows the "module not found" notice with the row's name.
#pragma once

#include <QColor>
#include <vector>

namespace mainwindow {

struct ScreenEntry {
    const char* route;      // "/history"
    const char* module;     // the screen module's file name without suffix ("casebook")
    const char* name;       // the screen's name in the "module not found" notice ("History")
    const char* icon;       // Material icon of its header button; nullptr: no header button
    const char* label_key;  // phrasebook key of the header button's label
    bool refreshes_editor;  // the screen gets the callback that reloads the editor's data
    QColor accent = {};     // the header button's icon and label colour; invalid: the default grey
    // A view that fails to build is reported as the missing module (the notice with the row's
    // name) rather than with the failure's own text.
    bool failure_is_missing = false;
};

using ScreenTable = std::vector<ScreenEntry>;

// The program's screens, in the header's order. The settings button follows them in the header
// but is not a screen (it opens a dialog).
const ScreenTable& default_screen_table();

// The row of `route` in `table`, or nullptr.
const ScreenEntry* find_screen(const ScreenTable& table, const QString& route);

}  // namespace mainwindow
