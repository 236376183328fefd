#include "clinicdesk/core/desk_store.h"

#include <algorithm>
#include <stdexcept>

#include "config/config.h"
#include "database/queries.h"
#include "formats/formats.h"

namespace clinicdesk {

namespace {

using database::Connection;
using database::quote_identifier;

const std::string PRICE_TABLE_COLUMNS =
    "\"id\" INTEGER, \"Work\" TEXT, \"Unit Price (USD)\" REAL, \"Address\" TEXT, \"Doctor\" TEXT, "
    "\"Doctor Email\" TEXT";

void check_name(const std::string& table) {
    if (auto why = refused_name_key(table)) throw std::invalid_argument(*why + ": " + table);
}

std::string value_text(const database::Value& v) {
    if (v.is_null()) return "";
    if (v.is_int()) return std::to_string(v.as_int());
    if (v.is_real()) return formats::float_text(v.as_real());
    return v.as_text();
}

void ensure_profile_columns(Connection& conn) {
    std::string create = "CREATE TABLE IF NOT EXISTS My_Info (";
    for (std::size_t i = 0; i < PROFILE_COLUMNS.size(); ++i)
        create += (i ? ", " : "") + quote_identifier(PROFILE_COLUMNS[i]) + " TEXT";
    conn.execute(create + ")");
    const auto present = database::table_columns(conn, "My_Info");
    for (const char* column : PROFILE_COLUMNS) {
        if (std::find(present.begin(), present.end(), column) != present.end()) continue;
        try {
            conn.execute("ALTER TABLE My_Info ADD COLUMN " + quote_identifier(column) + " TEXT");
        } catch (const database::DatabaseError&) {
            // Another installation added it meanwhile; the read below sees it either way.
        }
    }
}

}  // namespace

std::vector<std::string> clinic_tables() {
    std::vector<std::string> tables;
    for (std::string shown : database::get_all_clinics()) {
        std::replace(shown.begin(), shown.end(), ' ', '_');  // the list shows "_" as blanks
        tables.push_back(std::move(shown));
    }
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(tables.size());
    for (auto& t : tables) keyed.emplace_back(formats::lower(t), std::move(t));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    tables.clear();
    for (auto& [key, table] : keyed) tables.push_back(std::move(table));
    return tables;
}

std::vector<std::vector<database::Value>> read_clinic_rows(const std::string& table) {
    return database::get_safe_db_connection(config::DB_PATH(), [&](Connection& conn) {
        std::vector<std::vector<database::Value>> rows;
        for (const database::Row& r : conn.execute("SELECT * FROM " + quote_identifier(table)).fetchall())
            rows.push_back(r.values());
        return rows;
    });
}

ProfileValues read_profile(const ProfileValues& fallback) {
    return database::get_safe_db_connection(config::DB_PATH(),
                                            [&](Connection& conn) {
                                                ensure_profile_columns(conn);
                                                ProfileValues values = fallback;
                                                auto row =
                                                    conn.execute("SELECT * FROM My_Info LIMIT 1").fetchone();
                                                if (!row) return values;
                                                for (std::size_t i = 0; i < PROFILE_COLUMNS.size(); ++i)
                                                    if (row->has(PROFILE_COLUMNS[i]))
                                                        values[i] = value_text((*row)[PROFILE_COLUMNS[i]]);
                                                return values;
                                            },
                                            {.named_rows = true});
}

void write_profile(const ProfileValues& values) {
    std::string update = "UPDATE My_Info SET ";
    database::Params params;
    for (std::size_t i = 0; i < PROFILE_COLUMNS.size(); ++i) {
        update += (i ? ", " : "") + quote_identifier(PROFILE_COLUMNS[i]) + " = ?";
        params.emplace_back(values[i]);
    }
    update += " WHERE rowid = (SELECT rowid FROM My_Info LIMIT 1)";
    database::get_safe_db_connection(config::DB_PATH(), [&](Connection& conn) {
        // One statement inserts the missing row, so no other writer can slip in between a count and it.
        conn.execute("INSERT INTO My_Info (\"My Name\") SELECT '' WHERE NOT EXISTS (SELECT 1 FROM My_Info)");
        conn.execute(update, params);
    });
}

void write_clinic_rows(const std::string& table, const std::vector<database::Params>& rows) {
    const std::string name = quote_identifier(table);
    database::get_safe_db_connection(config::DB_PATH(), [&](Connection& conn) {
        conn.execute("DELETE FROM " + name);
        if (!rows.empty())
            conn.executemany("INSERT INTO " + name +
                                 " (\"id\", \"Work\", \"Unit Price (USD)\", \"Address\", \"Doctor\", "
                                 "\"Doctor Email\") VALUES (?, ?, ?, ?, ?, ?)",
                             rows);
    });
}

void create_clinic(const std::string& table) {
    check_name(table);
    database::get_safe_db_connection(config::DB_PATH(), [&](Connection& conn) {
        conn.execute("CREATE TABLE IF NOT EXISTS " + quote_identifier(table) + " (" + PRICE_TABLE_COLUMNS +
                     ")");
    });
}

void rename_clinic(const std::string& old_table, const std::string& new_table) {
    check_name(new_table);
    database::get_safe_db_connection(config::DB_PATH(), [&](Connection& conn) {
        conn.execute("ALTER TABLE " + quote_identifier(old_table) + " RENAME TO " +
                     quote_identifier(new_table));
    });
}

void drop_clinic(const std::string& table) {
    check_name(table);
    database::get_safe_db_connection(
        config::DB_PATH(), [&](Connection& conn) { conn.execute("DROP TABLE " + quote_identifier(table)); });
}

}  // namespace clinicdesk
