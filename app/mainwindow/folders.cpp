#include "mainwindow/folders.h"

#include <QMessageBox>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/console.h"
#include "config/folder_check.h"
#include "mainwindow/helpers.h"
#include "phrasebook/phrasebook.h"
#include "vaultkeeper/settings.h"

namespace mainwindow {
namespace {

// The alert of a folder the program cannot run without: in the language the settings file names,
// else in both (the reason in each half's own words).
QString folder_error_text(const std::string& folder, const std::error_code& error, const std::string& words,
                          bool exists, const std::string& language) {
    std::vector<std::string> languages{"uk", "en"};
    if (language == "uk" || language == "en") languages = {language};
    std::string text;
    for (const std::string& lang : languages) {
        const phrasebook::Args args = {{"folder", folder}, {"reason", folder_reason(error, words, lang)}};
        if (!text.empty()) text += "\n\n";
        text += phrasebook::get_t(exists ? "startup_folder_unwritable" : "startup_folder_error", lang, args);
    }
    return QString::fromStdString(text);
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

std::string folder_reason(const std::error_code& error, const std::string& system_words,
                          const std::string& lang) {
    const std::pair<std::errc, const char*> known[] = {
        {std::errc::not_a_directory, "folder_reason_not_folder"},
        {std::errc::file_exists, "folder_reason_not_folder"},  // a file stands at the folder's name
        {std::errc::permission_denied, "folder_reason_denied"},
        {std::errc::operation_not_permitted, "folder_reason_denied"},
        {std::errc::no_such_file_or_directory, "folder_reason_missing"},
        {std::errc::read_only_file_system, "folder_reason_read_only"},
        {std::errc::no_space_on_device, "folder_reason_full"},
    };
    for (const auto& [code, key] : known)
        if (error == code) return phrasebook::get_t(key, lang);
    return system_words;
}

bool prepare_folders(QWidget* parent) {
    QString text;
    try {
        config::load();
        set_aside_damaged_settings(parent);
        return true;
    } catch (const config::FolderProblem& e) {
        console::line("[STARTUP] ", e.exists()
                                        ? "Cannot write in folder " + e.folder().string() + ": " + e.reason()
                                        : std::string(e.what()));
        text = folder_error_text(e.folder().string(), e.error(), e.reason(), e.exists(), e.language());
    } catch (const std::exception& e) {
        console::line("[STARTUP] ", e.what());
        text = folder_error_text({}, {}, e.what(), false, {});
    }
    QMessageBox box(QMessageBox::Critical, window_title(), text, QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("folder_error"));
    box.setTextFormat(Qt::PlainText);  // the folder and the system's reason are shown as they are
    box.exec();
    return false;
}

}  // namespace mainwindow
