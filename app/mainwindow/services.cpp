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
    // The one reading of config's data-file paths and mode: everything below and every screen
    // works on these.
    s.stores = database::Stores::from_config();
    const database::Stores stores = s.stores;
    s.clear_temp_folder = [] { config::clear_temp_folder(); };
    s.get_cached_language = [] { return vaultkeeper::get_cached_language(); };
    s.set_cached_language = [](const std::string& lang, settings::Settled settled) {
        vaultkeeper::set_cached_language_later(lang, std::move(settled));
    };
    s.set_server_settings = [](const std::string& ip, int port, const std::string& token,
                               settings::Settled settled) {
        vaultkeeper::set_server_settings_later(ip, port, token, std::move(settled));
    };
    s.manage_backups = [] { vaultkeeper::manage_backups(); };
    s.main_store_problem = [stores]() -> std::string {
        // A client's stores lie on its server. Only damage counts: a file that is missing or busy
        // at this moment says nothing of its state.
        if (stores.client()) return {};
        const vaultkeeper::HealthCheck check = vaultkeeper::check_database(stores.main_path);
        return check.health == vaultkeeper::Health::damaged ? check.error : std::string();
    };
    s.test_api_connection = [](const std::string& ip, int port, const std::string& token) {
        return vaultkeeper::test_api_connection(ip, port, token);
    };
    s.start_server_auto = [] { server::start_server_auto(); };
    s.init_casestore = [stores] {
        // The figures not worked out yet are worked out behind the start: the editor waits for none.
        casestore::init_casestore(stores.history(), false, casestore::FigureWork::behind);
    };
    s.apply_window_icon = [](QWidget*, const QString& title) { wintrim::apply_window_icon(title); };
    // A profile that cannot be read is told as such, never taken for the default one.
    s.get_my_info = [stores] { return database::read_my_info(stores.main()); };
    // A list that cannot be read is told as such, never as a store without clinics.
    s.get_all_clinics = [stores] { return database::read_all_clinics(stores.main()); };
    s.get_clinic_full_data = [stores](const std::string& clinic, const std::string& currency) {
        return invoicing::read_clinic_context(stores.main(), clinic, currency);
    };
    s.save_app_settings = [stores](const std::string& currency, const std::string& language,
                                   const std::string& system) {
        database::save_app_settings(stores.main(), currency, language, system);
    };
    return s;
}

}  // namespace mainwindow
