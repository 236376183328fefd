#include "mainwindow/services.h"

#include "config/config.h"
#include "invoicing/composer.h"

#if QUORVEL_HAVE_DATABASE
#include "database/database.h"
#include "database/queries.h"
#endif
#if QUORVEL_HAVE_CASESTORE
#include "casestore/casestore.h"
#endif
#if QUORVEL_HAVE_VAULTKEEPER
#include "vaultkeeper/backups.h"
#include "vaultkeeper/connection_test.h"
#if __has_include("vaultkeeper/settings.h")
#include "vaultkeeper/settings.h"
#define QUORVEL_HAVE_SETTINGS_ACCESSORS 1
#endif
#endif
#if QUORVEL_HAVE_SERVER_THREAD
#include "server_thread/server_thread.h"
#endif
#if QUORVEL_HAVE_BENCHROOM_DATA
#include "benchroom_data/benchroom_data.h"
#endif
#include <QIcon>
#include <QWidget>
#include <filesystem>
#include <fstream>

#include "formats/formats.h"
#include "ui/wintrim.h"

namespace mainwindow {
namespace {

#if !QUORVEL_HAVE_SETTINGS_ACCESSORS
// The settings file's "language" key, read and written here until the settings accessors of
// vaultkeeper are part of the build.
std::filesystem::path settings_file() { return config::SETTINGS_DIR() / "backup_settings.json"; }

json read_settings() {
    std::ifstream in(settings_file());
    if (!in) return json::object();
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = formats::parse_json(text);
    return parsed && parsed->is_object() ? *parsed : json::object();
}

void write_settings(const json& settings) {
    const auto path = settings_file();
    const auto tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write " + tmp);
        out << formats::json_indented(settings);
        if (!out.flush()) throw std::runtime_error("cannot write " + tmp);
    }
    std::filesystem::rename(tmp, path);
}
#endif

}  // namespace

Services default_services() {
    Services s;
    s.clear_temp_folder = [] { config::clear_temp_folder(); };

#if QUORVEL_HAVE_SETTINGS_ACCESSORS
    s.get_cached_language = [] { return vaultkeeper::get_cached_language(); };
    s.set_cached_language = [](const std::string& lang) { vaultkeeper::set_cached_language(lang); };
    s.set_server_settings = [](const std::string& ip, int port, const std::string& token) {
        vaultkeeper::set_server_settings(ip, port, token);
    };
#else
    s.get_cached_language = [] {
        const json settings = read_settings();
        auto it = settings.find("language");
        return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string("uk");
    };
    s.set_cached_language = [](const std::string& lang) {
        json settings = std::filesystem::exists(settings_file()) ? read_settings() : json::object();
        settings["language"] = lang;
        write_settings(settings);
    };
    s.set_server_settings = [](const std::string& ip, int port, const std::string& token) {
        json settings = read_settings();
        settings["server_ip"] = ip;
        settings["server_port"] = port;
        settings["api_token"] = token;
        write_settings(settings);
    };
#endif

#if QUORVEL_HAVE_VAULTKEEPER
    s.manage_backups = [] { vaultkeeper::manage_backups(); };
    s.test_api_connection = [](const std::string& ip, int port, const std::string& token) {
        return vaultkeeper::test_api_connection(ip, port, token);
    };
#else
    s.unbound.push_back("manage_backups");
    s.unbound.push_back("test_api_connection");
#endif

#if QUORVEL_HAVE_SERVER_THREAD
    s.start_server_auto = [] { server::start_server_auto(); };
#else
    s.unbound.push_back("start_server_auto");
#endif

#if QUORVEL_HAVE_CASESTORE
    s.init_casestore = [] { casestore::init_casestore(); };
#else
    s.unbound.push_back("init_casestore");
#endif

#if QUORVEL_HAVE_BENCHROOM_DATA
    s.init_laboratory_db = [] { benchroom_data::init_laboratory_db(); };
#else
    s.unbound.push_back("init_laboratory_db");
#endif

    s.apply_window_icon = [](QWidget*, const QString& title) { wintrim::apply_window_icon(title); };

#if QUORVEL_HAVE_DATABASE
    s.get_my_info = [] { return database::get_my_info().to_json(); };
    s.get_all_clinics = [] { return database::get_all_clinics(); };
    s.get_clinic_full_data = [](const std::string& clinic, const std::string& currency) {
        return invoicing::read_clinic_context(clinic, currency);
    };
    s.save_app_settings = [](const std::string& currency, const std::string& language,
                             const std::string& system) {
        database::get_safe_db_connection(config::DB_PATH(), [&](database::Connection& conn) {
            auto row = conn.execute("SELECT COUNT(*) FROM My_Info").fetchone();
            const long long count = row ? (*row)[0].int_or(0) : 0;
            if (count > 0)
                conn.execute(
                    "UPDATE My_Info SET currency = ?, language = ?, tooth_system = ? "
                    "WHERE rowid = (SELECT rowid FROM My_Info LIMIT 1)",
                    {currency, language, system});
            else
                conn.execute("INSERT INTO My_Info (currency, language, tooth_system) VALUES (?, ?, ?)",
                             {currency, language, system});
        });
    };
#else
    s.unbound.push_back("database");
#endif
    return s;
}

}  // namespace mainwindow
