#include "mainwindow/services.h"

#include <QWidget>

#include "casestore/casestore.h"
#include "config/config.h"
#include "database/database.h"
#include "database/queries.h"
#include "invoicing/composer.h"
#include "server_thread/server_thread.h"
#include "ui/wintrim.h"
#include "vaultkeeper/backups.h"
#include "vaultkeeper/connection_test.h"
#include "vaultkeeper/settings.h"

namespace mainwindow {

Services default_services() {
    Services s;
    s.clear_temp_folder = [] { config::clear_temp_folder(); };
    s.get_cached_language = [] { return vaultkeeper::get_cached_language(); };
    s.set_cached_language = [](const std::string& lang) { vaultkeeper::set_cached_language(lang); };
    s.set_server_settings = [](const std::string& ip, int port, const std::string& token) {
        vaultkeeper::set_server_settings(ip, port, token);
    };
    s.manage_backups = [] { vaultkeeper::manage_backups(); };
    s.main_store_problem = []() -> std::string {
        // A client's stores lie on its server. Only damage counts: a file that is missing or busy
        // at this moment says nothing of its state.
        if (config::DATABASE_MODE() == "client") return {};
        const vaultkeeper::HealthCheck check = vaultkeeper::check_database(config::DB_PATH());
        return check.health == vaultkeeper::Health::damaged ? check.error : std::string();
    };
    s.test_api_connection = [](const std::string& ip, int port, const std::string& token) {
        return vaultkeeper::test_api_connection(ip, port, token);
    };
    s.start_server_auto = [] { server::start_server_auto(); };
    s.init_casestore = [] { casestore::init_casestore(); };
    s.apply_window_icon = [](QWidget*, const QString& title) { wintrim::apply_window_icon(title); };
    s.get_my_info = [] { return database::get_my_info(); };
    s.get_all_clinics = [] { return database::get_all_clinics(); };
    s.get_clinic_full_data = [](const std::string& clinic, const std::string& currency) {
        return invoicing::read_clinic_context(clinic, currency);
    };
    s.save_app_settings = [](const std::string& currency, const std::string& language,
                             const std::string& system) {
        database::save_app_settings(currency, language, system);
    };
    return s;
}

}  // namespace mainwindow
