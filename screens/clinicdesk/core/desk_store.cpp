#include "clinicdesk/core/desk_store.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "config/config.h"
#include "database/queries.h"
#include "database/write_outcome.h"
#include "formats/formats.h"
#include "formats/record_values.h"

namespace clinicdesk {

namespace {

using database::Connection;
using database::quote_identifier;

// The declared types of STANDARD_COLUMNS, in the same order.
constexpr std::array<const char*, GRID_TEXT_COLUMNS> STANDARD_TYPES = {"INTEGER", "TEXT", "REAL",
                                                                       "TEXT",    "TEXT", "TEXT"};

const std::string PRICE_TABLE_COLUMNS =
    "\"id\" INTEGER, \"Work\" TEXT, \"Unit Price (USD)\" REAL, \"Address\" TEXT, \"Doctor\" TEXT, "
    "\"Doctor Email\" TEXT";

void check_name(const std::string& table) {
    if (auto why = refused_name_key(table)) throw std::invalid_argument(*why + ": " + table);
}

std::string value_text(const database::Value& v) { return formats::stored_text(v.variant()); }

}  // namespace

std::vector<std::string> clinic_tables(const database::Stores& stores) {
    std::vector<std::string> tables;
    for (std::string shown : database::read_all_clinics(stores.main())) {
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

namespace {

ClinicTable read_table(Connection& conn, const std::string& table) {
    ClinicTable read;
    read.columns = database::table_columns(conn, table);
    auto cursor = conn.execute("SELECT rowid, * FROM " + quote_identifier(table));
    for (database::Row& r : cursor.fetchall()) {
        std::vector<database::Value> values = std::move(r).release_values();
        if (values.empty()) continue;
        read.rowids.push_back(values.front().int_or(0));
        values.erase(values.begin());
        read.rows.push_back(std::move(values));
    }
    return read;
}

// Whether the store holds the grid `after` (its rows and their row ids).
std::optional<std::monostate> same_grid(const ClinicGrid& stored, const ClinicGrid& after) {
    if (stored.rows != after.rows || stored.rowids != after.rowids) return std::nullopt;
    return std::monostate{};
}

bool has_table(Connection& conn, const std::string& table) {
    return conn.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {table})
        .fetchone()
        .has_value();
}

}  // namespace

ClinicTable read_clinic_table(const database::Stores& stores, const std::string& table) {
    return database::read_block(stores.main(), [&](Connection& conn) { return read_table(conn, table); });
}

ProfileValues read_profile(const database::Stores& stores, const ProfileValues& fallback) {
    return database::read_keeping_layout(stores.main(),
                                         [&](Connection& conn) {
                                             database::ensure_profile_layout(conn);
                                             ProfileValues values = fallback;
                                             auto row =
                                                 conn.execute("SELECT * FROM My_Info LIMIT 1").fetchone();
                                             if (!row) return values;
                                             for (std::size_t i = 0; i < PROFILE_COLUMNS.size(); ++i)
                                                 if (row->has(PROFILE_COLUMNS[i]))
                                                     values[i] = value_text((*row)[PROFILE_COLUMNS[i]]);
                                             return values;
                                         },
                                         // The layout's columns are read before any is added.
                                         {.named_rows = true, .write_lock = true})
        .value;
}

namespace {
std::optional<ProfileValues> stored_profile(Connection& conn, const ProfileValues& fallback);
}  // namespace

void write_profile(const database::Stores& stores, const ProfileValues& values) {
    std::string update = "UPDATE My_Info SET ";
    database::Params params;
    for (std::size_t i = 0; i < PROFILE_COLUMNS.size(); ++i) {
        update += (i ? ", " : "") + quote_identifier(PROFILE_COLUMNS[i]) + " = ?";
        params.emplace_back(values[i]);
    }
    update += " WHERE rowid = (SELECT rowid FROM My_Info LIMIT 1)";
    auto after = std::make_shared<std::optional<ProfileValues>>();
    database::write_once<void>(
        stores.main(),
        [&](Connection& conn) {
            // One statement inserts the missing row, so no other writer can slip in between a count and it.
            conn.execute(
                "INSERT INTO My_Info (\"My Name\") SELECT '' WHERE NOT EXISTS (SELECT 1 FROM My_Info)");
            conn.execute(update, params);
            *after = stored_profile(conn, values);
        },
        [after, values](Connection& conn) -> std::optional<std::monostate> {
            if (stored_profile(conn, values) != *after) return std::nullopt;
            return std::monostate{};
        },
        {.named_rows = true});
}

namespace {

void write_rows(Connection& conn, const std::string& table, const std::vector<database::Params>& rows,
                const std::vector<std::optional<long long>>& sources,
                const std::vector<CellsAsRead>& as_read) {
    const std::string name = quote_identifier(table);
    // The write lock first: the stored cells read below are those the rows are written back with.
    conn.execute("DELETE FROM " + name + " WHERE 0");
    std::vector<std::string> columns = database::table_columns(conn, table);
    // A column the table lacked had no cell to read: the grid's text is written into it.
    std::array<bool, GRID_TEXT_COLUMNS> had{};
    for (std::size_t i = 0; i < STANDARD_COLUMNS.size(); ++i)
        if (!(had[i] = column_position(columns, STANDARD_COLUMNS[i]).has_value())) {
            conn.execute("ALTER TABLE " + name + " ADD COLUMN " + quote_identifier(STANDARD_COLUMNS[i]) +
                         " " + STANDARD_TYPES[i]);
            columns.push_back(STANDARD_COLUMNS[i]);
        }
    std::vector<std::size_t> others;  // positions of the columns the grid does not show
    for (std::size_t at = 0; at < columns.size(); ++at)
        if (std::none_of(STANDARD_COLUMNS.begin(), STANDARD_COLUMNS.end(), [&](const char* standard) {
                return column_position({columns[at]}, standard).has_value();
            }))
            others.push_back(at);
    std::array<std::size_t, GRID_TEXT_COLUMNS> standard_at{};
    for (std::size_t i = 0; i < STANDARD_COLUMNS.size(); ++i)
        standard_at[i] = *column_position(columns, STANDARD_COLUMNS[i]);
    const bool any_as_read = std::any_of(as_read.begin(), as_read.end(), [](const CellsAsRead& cells) {
        return std::find(cells.begin(), cells.end(), true) != cells.end();
    });

    // The stored rows that grid rows stand for, every column as stored.
    std::map<long long, std::vector<database::Value>> kept;
    if (!others.empty() || any_as_read) {
        std::string select = "SELECT rowid";
        for (const std::string& column : columns) select += ", " + quote_identifier(column);
        for (database::Row& r : conn.execute(select + " FROM " + name).fetchall()) {
            std::vector<database::Value> values = std::move(r).release_values();
            const long long rowid = values.front().int_or(0);
            values.erase(values.begin());
            kept.emplace(rowid, std::move(values));
        }
    }
    conn.execute("DELETE FROM " + name);
    if (rows.empty()) return;

    std::string insert = "INSERT INTO " + name + " (", marks;
    std::size_t count = 0;
    for (const char* column : STANDARD_COLUMNS) {
        insert += (count++ ? ", " : "") + quote_identifier(column);
        marks += marks.empty() ? "?" : ", ?";
    }
    for (std::size_t at : others) {
        insert += ", " + quote_identifier(columns[at]);
        marks += ", ?";
    }
    std::vector<database::Params> params;
    params.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        database::Params row = rows[i];
        const auto source = i < sources.size() ? sources[i] : std::nullopt;
        const auto found = source ? kept.find(*source) : kept.end();
        // A cell the user left as read goes back as stored, in value and type.
        if (found != kept.end() && i < as_read.size())
            for (std::size_t col = 1; col < as_read[i].size() && col < row.size(); ++col)
                if (as_read[i][col] && had[col]) row[col] = found->second[standard_at[col]];
        for (std::size_t at : others)
            row.push_back(found != kept.end() ? found->second[at] : database::Value());
        params.push_back(std::move(row));
    }
    conn.executemany(insert + ") VALUES (" + marks + ")", params);
}

}  // namespace

namespace {

// The first row of My_Info in the form's columns over `fallback`; nullopt when the table has none.
std::optional<ProfileValues> stored_profile(Connection& conn, const ProfileValues& fallback) {
    auto row = conn.execute("SELECT * FROM My_Info LIMIT 1").fetchone();
    if (!row) return std::nullopt;
    ProfileValues values = fallback;
    for (std::size_t i = 0; i < PROFILE_COLUMNS.size(); ++i)
        if (row->has(PROFILE_COLUMNS[i])) values[i] = value_text((*row)[PROFILE_COLUMNS[i]]);
    return values;
}

// The condition that column `name` still holds what the screen read as `text` (value_text of the
// cell): NULL or the empty text for "", else the cell the text was read from, compared by value:
// the text itself, compared as the column's type compares it ("587" equals the 587 of an INTEGER
// column), or the INTEGER or REAL whose text it is (value_text writes each in one form, so the text
// gives the number back exactly: 4111111111111111.0 or 0.30000000000000004 in a column without a
// type).
std::string still_holds(const std::string& name, const std::string& text, database::Params& params) {
    if (text.empty()) return "(" + name + " IS NULL OR " + name + " = '')";
    std::string condition = "(" + name + " = ?";
    params.emplace_back(text);
    if (const auto integer = formats::parse_int(text);
        integer && value_text(database::Value(*integer)) == text) {
        condition += " OR (typeof(" + name + ") = 'integer' AND " + name + " = ?)";
        params.emplace_back(*integer);
    }
    if (const auto real = formats::parse_real(text); real && value_text(database::Value(*real)) == text) {
        condition += " OR (typeof(" + name + ") = 'real' AND " + name + " = ?)";
        params.emplace_back(*real);
    }
    return condition + ")";
}

}  // namespace

ProfileSave save_profile_changes(const database::Stores& stores, const ProfileValues& read,
                                 const std::vector<std::pair<std::size_t, std::string>>& changes) {
    if (changes.empty()) return {true, read};
    // One conditional statement writes every changed column while each still holds what the screen
    // read; its row count tells whether it wrote.
    std::string set, where;
    database::Params params, conditions;
    for (const auto& [column, text] : changes) {
        const std::string name = quote_identifier(PROFILE_COLUMNS.at(column));
        set += (set.empty() ? "" : ", ") + name + " = ?";
        params.emplace_back(text);
        where += " AND " + still_holds(name, read.at(column), conditions);
    }
    params.insert(params.end(), conditions.begin(), conditions.end());
    const std::string update =
        "UPDATE My_Info SET " + set + " WHERE rowid = (SELECT rowid FROM My_Info LIMIT 1)" + where;
    // What the block answered: a save that wrote is stored when the store holds what it left.
    auto answered = std::make_shared<ProfileSave>();
    return database::write_once<ProfileSave>(
        stores.main(),
        [&](Connection& conn) {
            ProfileSave out;
            database::Cursor cur = conn.cursor();
            out.written = cur.execute(update, params).rowcount() > 0;
            // What the store now holds (an INTEGER column keeps 587 of a typed "0587").
            if (auto stored = stored_profile(conn, read)) {
                out.stored = std::move(*stored);
                return *answered = out;
            }
            // A table without a row: the screen read the defaults, and the row is made with the changes.
            std::string columns, marks;
            database::Params values;
            for (const auto& [column, text] : changes) {
                columns += (columns.empty() ? "" : ", ") + quote_identifier(PROFILE_COLUMNS.at(column));
                marks += marks.empty() ? "?" : ", ?";
                values.emplace_back(text);
            }
            conn.execute("INSERT INTO My_Info (" + columns + ") VALUES (" + marks + ")", values);
            out.written = true;
            out.stored = stored_profile(conn, read).value_or(read);
            return *answered = out;
        },
        [answered, read](Connection& conn) -> std::optional<ProfileSave> {
            if (answered->written && stored_profile(conn, read).value_or(read) != answered->stored)
                return std::nullopt;
            return *answered;
        },
        {.named_rows = true});
}

void write_clinic_rows(const database::Stores& stores, const std::string& table,
                       const std::vector<database::Params>& rows,
                       const std::vector<std::optional<long long>>& sources) {
    auto after = std::make_shared<ClinicGrid>();
    database::write_once<void>(
        stores.main(),
        [&](Connection& conn) {
            write_rows(conn, table, rows, sources, {});
            *after = grid_rows(read_table(conn, table));
        },
        [after, table](Connection& conn) -> std::optional<std::monostate> {
            return same_grid(grid_rows(read_table(conn, table)), *after);
        });
}

std::optional<ClinicGrid> save_clinic_rows(const database::Stores& stores, const std::string& table,
                                           const ClinicGrid& read, const std::vector<database::Params>& rows,
                                           const std::vector<std::optional<long long>>& sources,
                                           const std::vector<CellsAsRead>& as_read) {
    // What the block answered: a save that wrote is stored when the store holds the grid it left.
    auto answered = std::make_shared<std::optional<ClinicGrid>>();
    auto after = std::make_shared<ClinicGrid>();
    return database::write_once<std::optional<ClinicGrid>>(
        stores.main(),
        [&](Connection& conn) -> std::optional<ClinicGrid> {
            ClinicGrid stored = grid_rows(read_table(conn, table));
            if (stored.rows != read.rows || stored.rowids != read.rowids) return *answered = stored;
            write_rows(conn, table, rows, sources, as_read);
            *after = grid_rows(read_table(conn, table));
            return std::nullopt;
        },
        [answered, after, table](Connection& conn) -> std::optional<std::optional<ClinicGrid>> {
            if (*answered) return *answered;
            if (!same_grid(grid_rows(read_table(conn, table)), *after)) return std::nullopt;
            return std::optional<ClinicGrid>();
        });
}

void create_clinic(const database::Stores& stores, const std::string& table) {
    check_name(table);
    database::write_once<void>(
        stores.main(),
        [&](Connection& conn) {
            conn.execute("CREATE TABLE IF NOT EXISTS " + quote_identifier(table) + " (" +
                         PRICE_TABLE_COLUMNS + ")");
        },
        [table](Connection& conn) -> std::optional<std::monostate> {
            if (!has_table(conn, table)) return std::nullopt;
            return std::monostate{};
        });
}

void rename_clinic(const database::Stores& stores, const std::string& old_table,
                   const std::string& new_table) {
    check_name(new_table);
    database::write_once<void>(
        stores.main(),
        [&](Connection& conn) {
            conn.execute("ALTER TABLE " + quote_identifier(old_table) + " RENAME TO " +
                         quote_identifier(new_table));
        },
        [old_table, new_table](Connection& conn) -> std::optional<std::monostate> {
            if (!has_table(conn, new_table) || has_table(conn, old_table)) return std::nullopt;
            return std::monostate{};
        });
}

void drop_clinic(const database::Stores& stores, const std::string& table) {
    check_name(table);
    database::write_once<void>(
        stores.main(), [&](Connection& conn) { conn.execute("DROP TABLE " + quote_identifier(table)); },
        [table](Connection& conn) -> std::optional<std::monostate> {
            if (has_table(conn, table)) return std::nullopt;
            return std::monostate{};
        });
}

}  // namespace clinicdesk
