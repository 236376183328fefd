#include "ui/screen_modules.h"

#include <QCoreApplication>
#include <QDir>
#include <QPluginLoader>

#include "ui/screen_plugin.h"

namespace ui {

ScreenModules::ScreenModules(QString folder) : folder_(std::move(folder)) {}

ScreenModules::~ScreenModules() {
    // Plugins stay loaded for the life of the process: views they built may still exist.
    for (auto& [name, entry] : entries_) delete entry.loader;
}

ScreenPlugin* ScreenModules::find(const QString& name) {
    auto it = entries_.find(name);
    if (it != entries_.end() && it->second.plugin) return it->second.plugin;
    // A module that could not be loaded is looked for again: it may have been put in place since.
    if (it != entries_.end()) {
        delete it->second.loader;
        entries_.erase(it);
    }
    Entry entry;
    // Without a suffix QPluginLoader tries the platform's own (".so", ".dll", ...).
    entry.loader = new QPluginLoader(QDir(folder_).filePath(name));
    QObject* instance = entry.loader->instance();
    if (!instance) {
        entry.error = entry.loader->errorString();
    } else {
        entry.plugin = qobject_cast<ScreenPlugin*>(instance);
        if (!entry.plugin) entry.error = QStringLiteral("%1 is not a screen module").arg(name);
    }
    return entries_.emplace(name, entry).first->second.plugin;
}

void ScreenModules::provide(const QString& name, ScreenPlugin* plugin) {
    auto it = entries_.find(name);
    if (it != entries_.end()) {
        delete it->second.loader;
        entries_.erase(it);
    }
    Entry entry;
    entry.plugin = plugin;
    entries_.emplace(name, entry);
}

QString ScreenModules::error(const QString& name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? QString() : it->second.error;
}

QString default_screens_folder() {
    const QByteArray env = qgetenv("QUORVEL_SCREENS_DIR");
    if (!env.isEmpty()) return QString::fromLocal8Bit(env);
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("screens"));
}

}  // namespace ui
