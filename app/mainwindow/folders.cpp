#include "mainwindow/folders.h"

#include <QMessageBox>
#include <exception>

#include "config/config.h"
#include "config/console.h"
#include "mainwindow/helpers.h"
#include "phrasebook/phrasebook.h"
#include "vaultkeeper/settings.h"

namespace mainwindow {
namespace {

QString folder_error_text(const QString& folder, const QString& reason) {
    const phrasebook::Args args = {{"folder", folder.toStdString()}, {"reason", reason.toStdString()}};
    return QString::fromStdString(phrasebook::get_t("startup_folder_error", "uk", args) + "\n\n" +
                                  phrasebook::get_t("startup_folder_error", "en", args));
}

QString damaged_settings_text(const vaultkeeper::DamagedSettings& d) {
    using Kind = vaultkeeper::DamagedSettings::Kind;
    const char* reason_key = d.kind == Kind::empty        ? "settings_reason_empty"
                             : d.kind == Kind::not_object ? "settings_reason_not_object"
                             : d.kind == Kind::too_large  ? "settings_reason_too_large"
                                                          : "settings_reason_not_json";
    std::string text;
    for (const char* lang : {"uk", "en"}) {
        const phrasebook::Args reason_args = {{"size", std::to_string(d.size)},
                                              {"limit", std::to_string(config::MAX_SETTINGS_FILE_BYTES)}};
        const phrasebook::Args args = {{"file", d.file.string()},
                                       {"reason", phrasebook::get_t(reason_key, lang, reason_args)},
                                       {"kept", d.kept_as.string()},
                                       {"folder", config::DB_ROOT().string()}};
        if (!text.empty()) text += "\n\n";
        text += phrasebook::get_t("startup_settings_damaged", lang, args);
    }
    return QString::fromStdString(text);
}

// A settings file that cannot be used is moved aside before anything could write over it, and the
// user is told what was found and how the program runs now (the language setting is in that file,
// so both languages).
void set_aside_damaged_settings(QWidget* parent) {
    std::optional<vaultkeeper::DamagedSettings> damaged;
    try {
        damaged = vaultkeeper::set_aside_damaged_settings();
    } catch (const std::exception& e) {
        // Left where it is: the setters refuse to write over it as well.
        console::line("[STARTUP] ", e.what());
        return;
    }
    if (!damaged) return;
    console::line("[STARTUP] The settings file was damaged and is kept as ", damaged->kept_as.string());
    QMessageBox box(QMessageBox::Warning, window_title(), damaged_settings_text(*damaged), QMessageBox::Ok,
                    parent);
    box.setObjectName(QStringLiteral("settings_damaged"));
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace

bool prepare_folders(QWidget* parent) {
    QString folder;
    QString reason;
    try {
        config::load();
        set_aside_damaged_settings(parent);
        return true;
    } catch (const config::FolderError& e) {
        console::line("[STARTUP] ", e.what());
        folder = QString::fromStdString(e.folder().string());
        reason = QString::fromStdString(e.reason());
    } catch (const std::exception& e) {
        console::line("[STARTUP] ", e.what());
        reason = QString::fromStdString(e.what());
    }
    QMessageBox box(QMessageBox::Critical, window_title(), folder_error_text(folder, reason), QMessageBox::Ok,
                    parent);
    box.setObjectName(QStringLiteral("folder_error"));
    box.setTextFormat(Qt::PlainText);  // the folder and the system's reason are shown as they are
    box.exec();
    return false;
}

}  // namespace mainwindow
