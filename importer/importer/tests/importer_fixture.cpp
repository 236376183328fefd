/*
 * Points the program's configuration at a test's own folder and gives the test a direct SQLite
 * path to the store there, beside the program's database layer. SetUp has to run first, because
 * the paths are read from the reloaded configuration; make_store then builds the tables the other
 * helpers read and change. Each script or query opens a connection of its own and closes it on
 * return. A store that cannot be opened, or SQL that SQLite refuses to run or prepare, comes out
 * as an exception.
 */
#include "importer/tests/importer_fixture.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "config/config.h"
#include "database/queries.h"

namespace importer_test {

namespace {

std::unique_ptr<sqlite3, decltype(&sqlite3_close)> open_store(const fs::path& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.string().c_str(), &db) != SQLITE_OK) {
        // SQLite usually hands back a handle even when the open fails, so it is closed before the
        // throw.
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + file.string());
    }
    return {db, sqlite3_close};
}

}  // namespace

std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void ExchangeTest::SetUp() {
    ::setenv("QUORVEL_BASE_DIR", dir_.path().c_str(), 1);
    // Re-read only after the variable is set, or the paths would still be those of the earlier
    // folder.
    config::reload();
    database::reset_my_info_schema_check();
}

fs::path ExchangeTest::db_path() const { return config::DB_PATH(); }
fs::path ExchangeTest::excel_path() const { return config::EXCEL_FILE_PATH(); }
fs::path ExchangeTest::backup_dir() const { return config::BACKUP_DIR(); }

void ExchangeTest::sql(const std::string& script) const {
    auto db = open_store(db_path());
    char* error = nullptr;
    if (sqlite3_exec(db.get(), script.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string text = error ? error : "?";
        // SQLite allocated the message, so it is copied into text first and then released with
        // SQLite's own function.
        sqlite3_free(error);
        throw std::runtime_error(text + " in " + script);
    }
}

json ExchangeTest::query(const std::string& select) const { return query_file(db_path(), select); }

json ExchangeTest::query_file(const fs::path& file, const std::string& select) const {
    auto db = open_store(file);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db.get(), select.c_str(), -1, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string(sqlite3_errmsg(db.get())) + " in " + select);
    json rows = json::array();
    while (sqlite3_step(st) == SQLITE_ROW) {
        json row = json::array();
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            switch (sqlite3_column_type(st, i)) {
                case SQLITE_INTEGER:
                    row.push_back(sqlite3_column_int64(st, i));
                    break;
                case SQLITE_FLOAT:
                    row.push_back(sqlite3_column_double(st, i));
                    break;
                case SQLITE_NULL:
                    row.push_back(nullptr);
                    break;
                default:
                    // The text is copied into the JSON at once, since SQLite's pointer holds only
                    // until the next step.
                    row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
            }
        }
        rows.push_back(row);
    }
    sqlite3_finalize(st);
    return rows;
}

std::vector<std::string> ExchangeTest::tables() const {
    std::vector<std::string> out;
    for (const auto& row : query("SELECT name FROM sqlite_master WHERE type='table'")) out.push_back(row[0]);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> ExchangeTest::columns(const std::string& table) const {
    std::string quoted = "\"";
    for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    std::vector<std::string> out;
    // In a table_info row the name is at index 1 and the declared type at index 2, which gives
    // "Work TEXT".
    for (const auto& row : query("PRAGMA table_info(" + quoted + "\")"))
        out.push_back(row[1].get<std::string>() + " " + row[2].get<std::string>());
    return out;
}

void ExchangeTest::make_store(const std::string& lang) const {
    database::get_my_info(
        database::Stores::from_config().main());  // creates the profile table as the program makes it
    sql("INSERT INTO My_Info (\"My Name\", \"My Address\", \"My Phone\", \"My Email\", \"My Password\", "
        "\"Payment Method\", currency, language, tooth_system, smtp_server, smtp_port, smtp_use_ssl, "
        "technicians) "
        "VALUES ('Old Lab', 'Old Street 1', '111', 'old@lab.example', 'secret', 'IBAN 1', '₴', '" +
        lang +
        "', 'ISO', 'smtp.lab.example', '465', '1', 'Anna, Petro');"
        "CREATE TABLE Tech_Processes (id INTEGER PRIMARY KEY, technician TEXT, process_name TEXT, price "
        "REAL);"
        "INSERT INTO Tech_Processes (technician, process_name, price) VALUES ('Anna', 'Milling', 10);"
        "CREATE TABLE Tech_Templates (id INTEGER PRIMARY KEY, service TEXT, data TEXT);");
    // get_my_info above went through the profile table before its row existed, so the check starts
    // afresh for the code under test.
    database::reset_my_info_schema_check();
}

}  // namespace importer_test
