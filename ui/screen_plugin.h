// screen_plugin: the interface every screen module (a Qt plugin in the program's screens folder)
// implements. The application looks a module up by name; a module that is missing or fails to
// load leaves its route showing the "module not found" notice.
#pragma once

#include <QString>
#include <QtPlugin>
#include <functional>

#include "ui/screen_context.h"

class QWidget;

namespace ui {

class Page;

class ScreenPlugin {
  public:
    virtual ~ScreenPlugin() = default;

    // Builds the screen's view for `page` and returns it; the page takes ownership. `context` gives
    // the stores the view works on, the laboratory profile, the hand-offs to the editor and the
    // refresh callback, which reloads the editor's profile and clinics after the screen changed the
    // main store (the clinics and workshop screens call it; the others ignore it). A failure to
    // build the view is reported by throwing std::runtime_error.
    virtual QWidget* create_view(Page* page, const ScreenContext& context) = 0;

    // Makes or completes the tables this screen keeps in the stores. The program calls it once per
    // start-up, on a worker thread, after the history store is ready and before the editor is
    // built; a screen without tables of its own leaves it as it is. A failure is reported by
    // throwing: the program writes the exception's text to the console as it is and goes on; a
    // database::SetupFailed (naming its store) is also told in the window with its reason.
    // Only the context's stores are meant for it (the profile is not read yet).
    virtual void prepare_stores(const ScreenContext& context) {}
};

}  // namespace ui

#define QUORVEL_SCREEN_PLUGIN_IID "org.quorvel.ScreenPlugin/1.0"
Q_DECLARE_INTERFACE(ui::ScreenPlugin, QUORVEL_SCREEN_PLUGIN_IID)
