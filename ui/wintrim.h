// wintrim: gives the application's main window its icon from the shipped "Icon.ico".
#pragma once

#include <QObject>
#include <QString>
#include <filesystem>
#include <optional>

namespace wintrim {

// The icon file name looked for in the candidate folders.
inline constexpr const char* ICON_FILE_NAME = "Icon.ico";

// The first existing "Icon.ico" of: the shipped resources folder (config's BUNDLE_DIR), the
// program's own folder, the current working folder. nullopt when none holds it.
std::optional<std::filesystem::path> icon_path();

// One attempt: sets the icon on the top-level window titled `title`. True when the window was
// found and the icon loaded and set; false otherwise (no icon file, no such window, an icon
// that cannot be read).
bool set_icon_for_title(const QString& title);

// The running retries of one apply_window_icon call. It deletes itself after `finished`.
class IconTask : public QObject {
    Q_OBJECT
  public:
    IconTask(QString title, int retries, int delay_ms, QObject* parent = nullptr);
    // Schedules the first attempt on the event loop.
    void start();
    // Stops the remaining attempts; `finished` is emitted with applied = false.
    void cancel();

  signals:
    // Emitted once: whether the icon was set, and how many attempts were made.
    void finished(bool applied, int attempts);

  private:
    void attempt();
    void finish(bool applied);

    QString title_;
    int retries_;
    int delay_ms_;
    int attempts_ = 0;
    bool done_ = false;
};

// Starts setting the icon of the window titled `title` on the event loop and returns at once:
// up to `retries` attempts, `delay` seconds apart, until the window exists and takes the icon.
// Nothing is shown or logged when no attempt succeeds. Needs a running Qt GUI application.
IconTask* apply_window_icon(const QString& title, int retries = 60, double delay = 0.1);

}  // namespace wintrim
