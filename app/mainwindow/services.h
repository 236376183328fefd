// services: the calls the main window makes into the other libraries (server start, settings file,
// backups, data files, window icon), gathered in one table so that start-up names each of them
// once. default_services() binds the real libraries; tests and the benchmark replace single calls.
#pragma once

#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "config/settings_files.h"
#include "database/queries.h"
#include "invoicing/clinic.h"

class QWidget;

namespace mainwindow {

using json = nlohmann::ordered_json;

struct Services {
    // The data files every call below works on: config's, read once by default_services().
    database::Stores stores;
    std::function<void()> start_server_auto;
    std::function<std::string()> get_cached_language;
    // The settings file's changes, for the UI thread: readers see them at once, the settings writer
    // writes them and tells `settled` how it ended (settings::change_later). They throw, queueing
    // nothing, when the file cannot be changed at all.
    std::function<void(const std::string&, settings::Settled settled)> set_cached_language;
    std::function<std::pair<bool, std::string>(const std::string& ip, int port, const std::string& token)>
        test_api_connection;
    std::function<void(const std::string& ip, int port, const std::string& token, settings::Settled settled)>
        set_server_settings;
    std::function<void()> init_casestore;
    // The laboratory's profile; throws when it cannot be read.
    std::function<database::LabProfile()> get_my_info;
    // The clinics of the main store; throws when they cannot be read.
    std::function<std::vector<std::string>()> get_all_clinics;
    // The clinic's context (price list, doctors, e-mails, address) read from the main store.
    std::function<invoicing::ClinicContext(const std::string& clinic, const std::string& currency)>
        get_clinic_full_data;
    std::function<void()> manage_backups;
    // Why this installation's main store file cannot be read (it is damaged or not a database),
    // or empty text. Looks at the file read-only and never creates it.
    std::function<std::string()> main_store_problem;
    std::function<void()> clear_temp_folder;
    // Writes currency, language and tooth system into the first profile row (or a new one).
    std::function<void(const std::string& currency, const std::string& language,
                       const std::string& tooth_system)>
        save_app_settings;
    std::function<void(QWidget* window, const QString& title)> apply_window_icon;
};

Services default_services();

}  // namespace mainwindow
