// The laboratory profile: the one-row table My_Info of the main store.
#include <atomic>
#include <cmath>

#include "config/config.h"
#include "config/console.h"
#include "database/queries.h"
#include "database/write_outcome.h"
#include "formats/record_values.h"
#include "vaultkeeper/settings.h"

namespace database {

namespace {

// The main stores whose My_Info a read of this process found in the current layout.
StoreFlags g_schema_checked;

const std::pair<const char*, const char*> LATER_COLUMNS[] = {
    {"currency", "ALTER TABLE My_Info ADD COLUMN currency TEXT DEFAULT '$'"},
    {"language", "ALTER TABLE My_Info ADD COLUMN language TEXT DEFAULT 'uk'"},
    {"tooth_system", "ALTER TABLE My_Info ADD COLUMN tooth_system TEXT DEFAULT 'US'"},
    {"technicians", "ALTER TABLE My_Info ADD COLUMN technicians TEXT DEFAULT ''"},
};

bool contains(const std::vector<std::string>& names, std::string_view name) {
    for (const auto& n : names)
        if (n == name) return true;
    return false;
}

// The profile table with the first `count` columns of the layout, all TEXT.
std::string create_profile_sql(const char* table, std::size_t count = std::size(PROFILE_COLUMNS)) {
    std::string sql = std::string("CREATE TABLE ") + table + " (";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) sql += ", ";
        sql += quote_identifier(PROFILE_COLUMNS[i]) + " TEXT";
    }
    return sql + ")";
}

}  // namespace

void ensure_profile_layout(Connection& conn) {
    Cursor cur = conn.cursor();
    if (!cur.execute("SELECT name FROM sqlite_master WHERE type='table' AND name='My_Info'").fetchone())
        cur.execute(create_profile_sql("My_Info"));
    auto cols = table_columns(conn, "My_Info");
    if (!contains(cols, "My Name")) {
        // Never drop what the old table held: rebuild it in one savepoint and carry the shared columns.
        cur.execute("SAVEPOINT my_info_layout");
        cur.execute("DROP TABLE IF EXISTS My_Info_previous_layout");
        cur.execute("ALTER TABLE My_Info RENAME TO My_Info_previous_layout");
        // The rebuilt table has the twelve columns up to smtp_use_ssl; technicians joins it at the
        // next check, unless the old table already had it.
        cur.execute(create_profile_sql("My_Info", std::size(PROFILE_COLUMNS) - 1));
        if (contains(cols, "technicians")) cur.execute(LATER_COLUMNS[3].second);
        std::string shared;
        for (const char* col : PROFILE_COLUMNS) {
            if (!contains(cols, col)) continue;
            if (!shared.empty()) shared += ", ";
            shared += quote_identifier(col);
        }
        if (!shared.empty())
            cur.execute("INSERT INTO My_Info (" + shared + ") SELECT " + shared +
                        " FROM My_Info_previous_layout ORDER BY rowid");
        cur.execute("DROP TABLE My_Info_previous_layout");
        cur.execute("RELEASE my_info_layout");
        return;
    }
    for (const auto& [name, sql] : LATER_COLUMNS)
        if (!contains(cols, name)) {
            cur.execute(sql);
            cols.push_back(name);
        }
    for (const char* col : PROFILE_COLUMNS)
        if (!contains(cols, col))
            cur.execute("ALTER TABLE My_Info ADD COLUMN " + quote_identifier(col) + " TEXT");
}

namespace {

// A cell's text when it is present (neither null nor empty text).
std::optional<std::string> present_text(const Row& row, const char* column) {
    if (!row.has(column)) return std::nullopt;
    const Value& v = row[column];
    if (v.is_null()) return std::nullopt;
    std::string text = formats::stored_text(v.variant());
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<long long> integer_of(const Row& row, const char* column) {
    if (!row.has(column)) return std::nullopt;
    const Value& v = row[column];
    if (v.is_int()) return v.as_int();
    if (v.is_real() && std::isfinite(v.as_real())) return static_cast<long long>(v.as_real());
    if (v.is_text()) return formats::parse_int(v.as_text());
    return std::nullopt;
}

void apply_row(LabProfile& p, const Row& row) {
    auto take = [&](std::string& field, const char* column) {
        if (auto v = present_text(row, column)) field = *v;
    };
    take(p.name, "My Name");
    take(p.address, "My Address");
    take(p.phone, "My Phone");
    take(p.email, "My Email");
    take(p.password, "My Password");
    take(p.payment, "Payment Method");
    p.currency = present_text(row, "currency").value_or("₴");
    p.language = present_text(row, "language").value_or("uk");
    p.tooth_system = present_text(row, "tooth_system").value_or("ISO");
    take(p.smtp_server, "smtp_server");
    bool port_present = present_text(row, "smtp_port").has_value();
    bool ssl_present = present_text(row, "smtp_use_ssl").has_value();
    auto port = port_present ? integer_of(row, "smtp_port") : std::optional<long long>(465);
    auto ssl = ssl_present ? integer_of(row, "smtp_use_ssl") : std::optional<long long>(1);
    if (port && ssl) {
        p.smtp_port = static_cast<int>(*port);
        p.smtp_use_ssl = static_cast<int>(*ssl);
    } else {
        p.smtp_port = 465;
        p.smtp_use_ssl = 1;
    }
    p.technicians = present_text(row, "technicians").value_or("");
}

}  // namespace

formats::json LabProfile::to_json() const {
    formats::json j = formats::json::object();
    j["name"] = name;
    j["address"] = address;
    j["phone"] = phone;
    j["email"] = email;
    j["password"] = password;
    j["payment"] = payment;
    j["currency"] = currency;
    j["language"] = language;
    j["tooth_system"] = tooth_system;
    j["smtp_server"] = smtp_server;
    j["smtp_port"] = smtp_port;
    j["smtp_use_ssl"] = smtp_use_ssl;
    j["technicians"] = technicians;
    return j;
}

void reset_my_info_schema_check() { g_schema_checked.clear(); }

namespace {

// Fills `profile` from the first My_Info row, checking the table's layout the first time a read of
// this store succeeds; throws what the block throws, leaving `profile` as it was.
void fill_my_info(const Store& store, LabProfile& profile) {
    if (g_schema_checked.has(store)) {
        // The layout is known to be kept: a plain read, beside the writers.
        auto row = read_block(store,
                              [](Connection& conn) {
                                  return conn.cursor().execute("SELECT * FROM My_Info LIMIT 1").fetchone();
                              },
                              {.named_rows = true});
        if (row) apply_row(profile, *row);
        return;
    }
    auto read =
        read_keeping_layout(store,
                            [&](Connection& conn) {
                                ensure_profile_layout(conn);
                                return conn.cursor().execute("SELECT * FROM My_Info LIMIT 1").fetchone();
                            },
                            {.named_rows = true});
    if (read.upkeep_stored) g_schema_checked.set(store, true);
    if (read.value) apply_row(profile, *read.value);
}

}  // namespace

LabProfile read_my_info(const Store& store) {
    LabProfile profile;
    profile.language = vaultkeeper::get_cached_language();
    fill_my_info(store, profile);
    return profile;
}

LabProfile get_my_info(const Store& store) {
    LabProfile profile;
    profile.language = vaultkeeper::get_cached_language();
    try {
        fill_my_info(store, profile);
    } catch (const std::exception& e) {
        console::line("[Error] Reading My_Info in database: ", e.what());
    }
    return profile;
}

// The count decides between update and insert: it is read under the write lock, so that two first
// starts at once cannot both add a profile row.
void save_app_settings(const Store& store, const std::string& currency, const std::string& language,
                       const std::string& tooth_system) {
    write_once<void>(
        store,
        [&](Connection& conn) {
            auto row = conn.execute("SELECT COUNT(*) FROM My_Info").fetchone();
            const long long count = row ? (*row)[0].int_or(0) : 0;
            if (count > 0)
                conn.execute(
                    "UPDATE My_Info SET currency = ?, language = ?, tooth_system = ? "
                    "WHERE rowid = (SELECT rowid FROM My_Info LIMIT 1)",
                    {currency, language, tooth_system});
            else
                conn.execute("INSERT INTO My_Info (currency, language, tooth_system) VALUES (?, ?, ?)",
                             {currency, language, tooth_system});
        },
        // A save whose commit's outcome was unknown is stored when the profile holds the settings.
        [currency, language, tooth_system](Connection& conn) -> std::optional<std::monostate> {
            if (!conn.execute("SELECT 1 FROM My_Info WHERE rowid = (SELECT rowid FROM My_Info LIMIT 1) AND "
                              "currency IS ? AND language IS ? AND tooth_system IS ?",
                              {currency, language, tooth_system})
                     .fetchone())
                return std::nullopt;
            return std::monostate{};
        });
}

}  // namespace database
