// settings_outcome: where the end of a settings change made off the UI thread is told. A screen
// that stored a choice shows it as stored only once the write has ended, and shows the stored value
// again when the write was given up; when the screen is gone by then, the main window tells the
// failure as a notice, so a change that was not stored is never left looking done.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <string>

#include "config/settings_files.h"

namespace ui {

class Page;

// A settings::Settled for a change that `screen` made: `done(reason)` runs on the UI thread while
// `screen` exists (`reason` empty when the change is on disk, else why it is not, in `lang`: the
// words database::failure_reason gives a full disk, a file another program holds, a read-only
// folder). When the screen is gone, a failure becomes a red notice of `page` reading
// `failed(reason)`; `failed` must not use the screen. Safe to call from any thread; the returned
// function may run on any thread.
settings::Settled settled_on_ui(QObject* screen, Page* page, std::string lang,
                                std::function<void(const std::string& reason)> done,
                                std::function<QString(const std::string& reason)> failed);

}  // namespace ui
