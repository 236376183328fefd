// screen_modules: finds and loads the screen modules (casebook, clinicdesk, benchroom, ...) from
// the program's screens folder. Loading failures are silent; a missing module is reported by
// whoever asks for it (the router's notice).
#pragma once

#include <QString>
#include <map>

class QPluginLoader;

namespace ui {

class ScreenPlugin;

class ScreenModules {
  public:
    // `folder`: where the module files ("<name>.so" / "<name>.dll") lie.
    explicit ScreenModules(QString folder);
    ~ScreenModules();
    ScreenModules(const ScreenModules&) = delete;
    ScreenModules& operator=(const ScreenModules&) = delete;

    // The module `name`, loaded on first use; nullptr when it cannot be loaded (a later call tries
    // again).
    ScreenPlugin* find(const QString& name);
    // Makes `plugin` the module `name` in place of a file, as a screen built into the program (the
    // tests' stand-ins). The caller keeps it alive as long as this object.
    void provide(const QString& name, ScreenPlugin* plugin);
    bool present(const QString& name) { return find(name) != nullptr; }
    // Why `name` could not be loaded (empty when it loaded or was never asked for).
    QString error(const QString& name) const;
    const QString& folder() const { return folder_; }

  private:
    struct Entry {
        QPluginLoader* loader = nullptr;
        ScreenPlugin* plugin = nullptr;
        QString error;
    };
    QString folder_;
    std::map<QString, Entry> entries_;
};

// The screens folder: $QUORVEL_SCREENS_DIR when set, else "screens" beside the program.
QString default_screens_folder();

}  // namespace ui
