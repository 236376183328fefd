#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "config/config.h"
#include "config/console.h"
#include "database/database.h"
#include "database/queries.h"
#include "database/write_outcome.h"
#include "formats/formats.h"
#include "importer/importer.h"
#include "importer/sheet_rules.h"
#include "importer/staging.h"
#include "importer/store_copy.h"
#include "phrasebook/phrasebook.h"
#include "vaultkeeper/backups.h"
#include "vaultkeeper/settings.h"
#include "workbook/workbook.h"

namespace importer {

namespace fs = std::filesystem;
using database::quote_identifier;

namespace {

// The texts of one run, in the language read at its start.
struct Texts {
    std::string lang;
    std::string operator()(const char* key, const phrasebook::Args& args = {}) const {
        return phrasebook::get_t(key, lang, args);
    }
};

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
    return out;
}

// The import's transaction could not be brought back to a known state (SQLite had already rolled it
// back, or the server session is gone). No further sheet may run: its statements would no longer be
// part of the import's transaction.
class TransactionLost : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Runs `work` under a savepoint of its own: on an error the store is as it was before, and the
// error passes on. When the savepoint itself cannot be rolled back, TransactionLost carries the
// original error's text instead.
void in_savepoint(database::Connection& conn, const char* name, const std::function<void()>& work) {
    std::string savepoint = quote_identifier(name);
    conn.execute("SAVEPOINT " + savepoint);
    try {
        work();
    } catch (const std::exception& e) {
        try {
            conn.execute("ROLLBACK TO " + savepoint);
            conn.execute("RELEASE " + savepoint);
        } catch (const std::exception&) {
            throw TransactionLost(e.what());
        }
        throw;
    }
    conn.execute("RELEASE " + savepoint);
}

void import_my_info(database::Connection& conn, const workbook::Table& table) {
    auto values = rules::my_info_values(table);
    database::Params params(values.begin(), values.end());
    std::string columns, marks;
    for (const char* field : rules::MY_INFO_FIELDS) {
        columns += (columns.empty() ? "" : ", ") + quote_identifier(field);
        marks += marks.empty() ? "?" : ", ?";
    }
    std::string assignments;
    for (const char* field : rules::MY_INFO_FIELDS)
        assignments += (assignments.empty() ? "" : ", ") + quote_identifier(field) + " = ?";
    auto cursor = conn.execute(
        "UPDATE My_Info SET " + assignments + " WHERE rowid = (SELECT rowid FROM My_Info LIMIT 1)", params);
    if (cursor.rowcount() == 0)
        conn.execute("INSERT INTO My_Info (" + columns + ") VALUES (" + marks + ")", params);
}

// The definitions of a price table made from a prepared sheet: the row's id, then its titles.
std::string price_table_definitions(const rules::PriceSheet& sheet) {
    std::string definitions = "id INTEGER PRIMARY KEY";
    for (const auto& title : sheet.titles)
        definitions += ", " + quote_identifier(title) + " " + rules::column_type(title);
    return definitions;
}

// The statement that makes `table` as the import makes it; SQLite keeps this text as the table's
// schema, so a table the import made before reads back the same.
std::string create_price_table_sql(const std::string& table, const rules::PriceSheet& sheet) {
    return "CREATE TABLE " + quote_identifier(table) + " (" + price_table_definitions(sheet) + ")";
}

// Whether a sheet's failure is its own (the store refused its rows) and the import goes on without
// it; a failure of the way to the server (busy, a reply lost, the session gone) ends the whole run,
// whose one transaction then stores nothing.
bool sheet_may_fail_alone(const std::exception& e) {
    return !dynamic_cast<const database::RemoteError*>(&e) ||
           database::failure_kind(e) == database::FailureKind::refused;
}

ExchangeResult told_log(const std::vector<std::string>& log, const Texts& t) {
    return {true, log.empty() ? t("import_up_to_date") : join_lines(log)};
}

bool has_my_info(const std::vector<workbook::Sheet>& sheets) {
    for (const auto& s : sheets)
        if (s.name == rules::MY_INFO_SHEET) return true;
    return false;
}

// One sheet of a run as its log tells it, in the workbook's order.
struct SheetOutcome {
    enum class Kind { my_info, staged, line };
    Kind kind = Kind::line;
    std::string line;                         // line: told as it is (a sheet skipped or refused)
    const workbook::Table* table = nullptr;   // my_info: the sheet's table
    std::string sheet;                        // staged: the sheet's name
    std::string target;                       // staged: the clinic table it replaces
    std::string create_sql;                   // staged: the clinic table as the import makes it
    std::shared_ptr<rules::PriceSheet> rows;  // staged: its rows, until they are staged
    std::size_t count = 0;                    // staged: how many rows
    std::size_t columns = 0;                  // staged: the columns after the id
    std::vector<std::string> titles;          // staged: the clinic table's columns after the id
    bool put = true;                          // staged: false when a later sheet replaces the same table
};

SheetOutcome told(std::string line) {
    SheetOutcome outcome;
    outcome.line = std::move(line);
    return outcome;
}

// Why SQLite would refuse to make the table of a prepared sheet, in its words: two columns of one
// name (as SQLite compares them, without ASCII case, the row's id among them) or more columns than
// a table may have. Judged before anything is staged, since the table is made only in the last
// block, where a refusal would end the whole run.
std::optional<std::string> refused_definitions(const rules::PriceSheet& sheet) {
    if (sheet.titles.size() + 1 > 2000) return std::string("too many columns on the table");
    std::vector<std::string> seen{"id"};
    for (const auto& title : sheet.titles) {
        const std::string folded = formats::ascii_lower(title);
        if (std::find(seen.begin(), seen.end(), folded) != seen.end())
            return "duplicate column name: " + title;
        seen.push_back(folded);
    }
    return std::nullopt;
}

// The run's one staging table: every staged sheet's rows, each by its place among the run's sheets
// and its id, its values in c1, c2, ... (the columns without a type keep each value as bound; the
// clinic's table gives it its type as the rows are put in place).
std::string create_stage_sql(const std::string& stage, std::size_t columns) {
    std::string sql = "CREATE TABLE " + quote_identifier(stage) + " (sheet INTEGER, id INTEGER";
    for (std::size_t c = 1; c <= columns; ++c) sql += ", c" + std::to_string(c);
    return sql + ", PRIMARY KEY (sheet, id)) WITHOUT ROWID";
}

// Stages the rows of every staged sheet in short blocks, many rows a statement within every
// SQLite's limit of 999 bound values, the rows of several small sheets in one (through the server
// each statement is a request). Returns how many rows it staged.
std::size_t stage_rows(staging::Blocks& blocks, const std::string& stage, std::size_t columns,
                       std::vector<SheetOutcome>& outcomes) {
    blocks.run([&](database::Connection& conn) { conn.execute(create_stage_sql(stage, columns)); });
    const std::size_t per_row = columns + 2;
    const std::size_t rows_per_statement = std::max<std::size_t>(1, 999 / per_row);
    std::string row_marks = "(?";
    for (std::size_t c = 1; c < per_row; ++c) row_marks += ", ?";
    row_marks += ")";
    const std::string insert = "INSERT INTO " + quote_identifier(stage) + " VALUES ";

    std::string sql = insert;
    database::Params values;
    std::size_t in_statement = 0, staged = 0;
    auto flush = [&] {
        if (in_statement == 0) return;
        blocks.run([&](database::Connection& conn) { conn.execute(sql, values); });
        sql = insert;
        values.clear();
        in_statement = 0;
    };
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
        SheetOutcome& outcome = outcomes[k];
        if (outcome.kind != SheetOutcome::Kind::staged) continue;
        for (const database::Params& row : outcome.rows->rows) {
            sql += in_statement == 0 ? row_marks : ", " + row_marks;
            values.emplace_back(static_cast<long long>(k));
            values.insert(values.end(), row.begin(), row.end());  // the id, then the values
            values.resize(values.size() + (per_row - 1 - row.size()));
            ++staged;
            if (++in_statement == rows_per_statement) flush();
        }
        outcome.rows.reset();  // staged: its memory goes
    }
    flush();
    return staged;
}

// Makes the run's table `go` and, on it, the triggers that put every staged sheet in its clinic's
// table when a row is inserted into it: one statement of the last block moves every table's rows,
// however many clinics the workbook holds (a statement of its own each would be a request each
// through the server, all inside that block).
void prepare_puts(staging::Blocks& blocks, const std::string& prefix, const std::string& stage,
                  const std::string& go, const std::vector<SheetOutcome>& outcomes) {
    blocks.run([&](database::Connection& conn) {
        conn.execute("CREATE TABLE " + quote_identifier(go) + " (n INTEGER)");
    });
    constexpr std::size_t kTablesPerTrigger = 50;
    std::string body;
    std::size_t in_body = 0, triggers = 0;
    auto flush = [&] {
        if (in_body == 0) return;
        blocks.run([&](database::Connection& conn) {
            conn.execute("CREATE TRIGGER " + quote_identifier(prefix + "put_" + std::to_string(triggers)) +
                         " AFTER INSERT ON " + quote_identifier(go) + " BEGIN " + body + "END");
        });
        ++triggers;
        body.clear();
        in_body = 0;
    };
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
        const SheetOutcome& outcome = outcomes[k];
        if (outcome.kind != SheetOutcome::Kind::staged || !outcome.put) continue;
        // Only what differs is written: the rows the sheet no longer holds go, and a row is
        // written when the table holds none of its id or holds other values. The clinic table's
        // column compares as it stores (its type applied to the staged value), so a row kept is
        // one that writing would have stored alike; a table made anew takes every row.
        const std::string target = quote_identifier(outcome.target);
        const std::string sheet = std::to_string(k);
        std::string columns = "s.id", same = "t.id = s.id";
        for (std::size_t c = 1; c <= outcome.columns; ++c) {
            const std::string staged_column = "s.c" + std::to_string(c);
            columns += ", " + staged_column;
            same += " AND t." + quote_identifier(outcome.titles[c - 1]) + " IS " + staged_column;
        }
        body += "DELETE FROM " + target + " WHERE id NOT IN (SELECT id FROM " + quote_identifier(stage) +
                " WHERE sheet = " + sheet + "); INSERT OR REPLACE INTO " + target + " SELECT " + columns +
                " FROM " + quote_identifier(stage) + " AS s WHERE s.sheet = " + sheet +
                " AND NOT EXISTS (SELECT 1 FROM " + target + " AS t WHERE " + same + "); ";
        if (++in_body == kTablesPerTrigger) flush();
    }
    flush();
    blocks.finish();
}

// The store's schema as the last block finds it, the staging objects left out: the tables by
// their names as SQLite compares them, and those that hold an index or a trigger of their own.
struct Schema {
    struct Table {
        std::string name, sql;
    };
    std::vector<std::string> table_names;
    std::unordered_map<std::string, Table> tables;  // by the ASCII-lower name
    std::unordered_set<std::string> with_own_objects;

    explicit Schema(database::Connection& conn) {
        for (const auto& row :
             conn.execute("SELECT type, name, tbl_name, CASE WHEN type = 'table' THEN sql END "
                          "FROM sqlite_master WHERE substr(name, 1, ?) <> ?",
                          {static_cast<long long>(std::string(staging::kPrefix).size()), staging::kPrefix})
                 .fetchall()) {
            const std::string type = row[0].text_or("");
            if (type == "table") {
                std::string name = row[1].text_or("");
                tables[formats::ascii_lower(name)] = {name, row[3].text_or("")};
                table_names.push_back(std::move(name));
            } else {
                with_own_objects.insert(formats::ascii_lower(row[2].text_or("")));
            }
        }
    }
};

// Words that may make a table written otherwise than the import writes it behave otherwise in ways
// its columns' list does not show (a constraint, a collation, a key that is not the row's id, a
// strict or rowid-less table). A table whose text holds one of them anywhere, a column's name
// included, is made anew.
bool may_behave_otherwise(const std::string& sql) {
    const std::string text = formats::ascii_lower(sql);
    for (const char* word : {"check", "collate", "references", "conflict", "autoincrement", "without",
                             "strict", "generated", "unique", "constraint", "desc"})
        if (text.find(word) != std::string::npos) return true;
    return false;
}

// The clinic tables of the staged sheets that the store holds in the import's form, though written
// otherwise (by an older program, or by hand): the id as the row's key, then the sheet's columns in
// its order, each by its name and type alone. Such a table is kept as the import's own is. Read in
// one statement, and only when some table's text differs from the import's.
std::unordered_set<std::string> written_otherwise(database::Connection& conn, const Schema& schema,
                                                  const std::vector<SheetOutcome>& outcomes) {
    std::unordered_map<std::string, const SheetOutcome*> candidates;  // by the ASCII-lower name
    formats::json names = formats::json::array();
    for (const auto& put : outcomes) {
        if (put.kind != SheetOutcome::Kind::staged || !put.put) continue;
        const std::string folded = formats::ascii_lower(put.target);
        const auto existing = schema.tables.find(folded);
        if (existing == schema.tables.end() || existing->second.sql == put.create_sql ||
            schema.with_own_objects.contains(folded) || may_behave_otherwise(existing->second.sql))
            continue;
        candidates[folded] = &put;
        names.push_back(existing->second.name);
    }
    std::unordered_set<std::string> same;
    if (candidates.empty()) return same;
    std::unordered_map<std::string, std::vector<database::Row>> columns;
    for (auto& row :
         conn.execute("SELECT m.name, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk, p.hidden "
                      "FROM sqlite_master AS m JOIN pragma_table_xinfo(m.name) AS p "
                      "WHERE m.type = 'table' AND m.name IN (SELECT value FROM json_each(?)) "
                      "ORDER BY m.name, p.cid",
                      {names.dump(-1, ' ', false, formats::json::error_handler_t::replace)})
             .fetchall())
        columns[formats::ascii_lower(row[0].text_or(""))].push_back(std::move(row));
    for (const auto& [folded, put] : candidates) {
        const std::vector<database::Row>& found = columns[folded];
        if (found.size() != put->titles.size() + 1) continue;
        bool alike = true;
        for (std::size_t c = 0; c < found.size() && alike; ++c) {
            const database::Row& column = found[c];
            const std::string name = c == 0 ? std::string("id") : put->titles[c - 1];
            const std::string type = c == 0 ? std::string("INTEGER") : std::string(rules::column_type(name));
            alike = column[1].text_or("") == name &&
                    formats::ascii_lower(column[2].text_or("")) == formats::ascii_lower(type) &&
                    column[3].int_or(-1) == 0 && column[4].is_null() &&
                    column[5].int_or(-1) == (c == 0 ? 1 : 0) && column[6].int_or(-1) == 0;
        }
        if (alike) same.insert(folded);
    }
    return same;
}

// Makes the clinic table of a staged sheet ready for its rows inside the last block: a table in the
// import's form (and that holds no index or trigger of its own) is kept, its rows brought to the
// sheet's by the trigger; any other is made anew, as the import always made it.
void ready_target(database::Connection& conn, const SheetOutcome& put, const Schema& schema,
                  const std::unordered_set<std::string>& alike) {
    const std::string folded = formats::ascii_lower(put.target);
    const auto existing = schema.tables.find(folded);
    if (existing != schema.tables.end()) {
        if ((existing->second.sql == put.create_sql || alike.contains(folded)) &&
            !schema.with_own_objects.contains(folded))
            return;
        conn.execute("DROP TABLE IF EXISTS " + quote_identifier(put.target));
    }
    conn.execute(put.create_sql);
}

// Drops a run's staging objects as the run ends, when the store answers; a store that does not
// leaves them for a later run, which drops them once the run is judged gone.
struct StagingCleanUp {
    const database::Store& store;
    const std::string& prefix;
    bool armed = false;
    ~StagingCleanUp() {
        if (!armed) return;
        try {
            staging::drop_run(store, prefix);
        } catch (const std::exception& e) {
            console::line(" -> the import's staging tables are left for a later import: ", e.what());
        }
    }
};

}  // namespace

ExchangeResult migrate_all_sheets(const database::Store& main_store,
                                  std::chrono::system_clock::time_point now) {
    Texts t{database::get_my_info(main_store).language};
    if (t.lang.empty()) t.lang = "uk";

    const fs::path excel = config::EXCEL_FILE_PATH();
    std::error_code ec;
    if (!fs::exists(excel, ec))
        return {false, t("import_file_unreadable", {{"file", excel.filename().string()}})};

    vaultkeeper::manage_backups();

    // Only a workbook that another program holds open is asked to be closed.
    auto critical = [&](const std::string& error) -> ExchangeResult {
        return {false, t(rules::held_open_elsewhere(excel) ? "import_critical_error" : "import_failed_error",
                         {{"error", error}})};
    };
    try {
        std::vector<workbook::Sheet> sheets = workbook::read_workbook(excel);
        if (sheets.size() < 2 || !has_my_info(sheets)) return critical(t("import_invalid_template"));

        // A copy of the store made right before the import, so that the import can be undone.
        // In client mode the store lives on the server, which keeps its own backups.
        if (!main_store.client() && fs::exists(main_store.path, ec))
            copy_store_before_import(main_store.path, vaultkeeper::get_backup_path(), now);

        std::vector<std::string> excel_table_names;
        for (const auto& s : sheets) excel_table_names.push_back(rules::table_name_of_sheet(s.name));

        // What runs that failed or were cut off left behind goes first; another workstation's
        // import under way keeps its own.
        const std::string prefix = staging::run_prefix();
        staging::sweep(main_store, prefix);

        // The sheets, each built beside its clinic's table in blocks of its own: nothing a clinic
        // list or another workstation reads changes yet.
        std::vector<workbook::Table> tables;
        tables.reserve(sheets.size());
        std::vector<SheetOutcome> outcomes;
        // However the run ends from here on, its staging objects go.
        StagingCleanUp staged{main_store, prefix};
        for (const auto& sheet : sheets) {
            if (rules::is_ignored_sheet(sheet.name)) continue;
            tables.push_back(workbook::as_table(sheet));
            const workbook::Table& table = tables.back();
            if (table.rows.empty() || table.titles.empty()) continue;
            std::string table_name = rules::table_name_of_sheet(sheet.name);

            if (sheet.name == rules::MY_INFO_SHEET) {
                SheetOutcome profile;
                profile.kind = SheetOutcome::Kind::my_info;
                profile.table = &table;
                outcomes.push_back(std::move(profile));
                continue;
            }
            if (rules::is_protected_table(table_name)) {
                outcomes.push_back(told(t(
                    "import_sheet_error",
                    {{"sheet", sheet.name}, {"error", rules::protected_table_reason(table_name, t.lang)}})));
                continue;
            }
            auto prepared = rules::prepare_price_sheet(table);
            if (!prepared) {
                outcomes.push_back(told(t("import_missing_cols", {{"sheet", sheet.name}})));
                continue;
            }
            if (auto refused = refused_definitions(*prepared)) {
                outcomes.push_back(told(
                    t("import_sheet_error",
                      {{"sheet", sheet.name},
                       {"error", database::failure_reason(database::DatabaseError(*refused), t.lang)}})));
                continue;
            }
            // A later sheet of the same table replaces it, as SQLite compares table names.
            for (auto& earlier : outcomes)
                if (earlier.kind == SheetOutcome::Kind::staged &&
                    formats::ascii_lower(earlier.target) == formats::ascii_lower(table_name))
                    earlier.put = false;
            SheetOutcome staged_sheet;
            staged_sheet.kind = SheetOutcome::Kind::staged;
            staged_sheet.sheet = sheet.name;
            staged_sheet.target = table_name;
            staged_sheet.create_sql = create_price_table_sql(table_name, *prepared);
            staged_sheet.count = prepared->rows.size();
            staged_sheet.columns = prepared->titles.size();
            staged_sheet.titles = prepared->titles;
            staged_sheet.rows = std::make_shared<rules::PriceSheet>(std::move(*prepared));
            outcomes.push_back(std::move(staged_sheet));
        }
        std::size_t columns = 0;
        bool any_staged = false;
        for (const auto& outcome : outcomes)
            if (outcome.kind == SheetOutcome::Kind::staged) {
                columns = std::max(columns, outcome.columns);
                any_staged = true;
            }
        const std::string stage = prefix + "rows", go = prefix + "go";
        std::size_t staged_rows = 0;
        if (any_staged) {
            staged.armed = true;
            try {
                staging::Blocks blocks(main_store, std::chrono::milliseconds(150), prefix);
                staged_rows = stage_rows(blocks, stage, columns, outcomes);
                prepare_puts(blocks, prefix, stage, go, outcomes);
            } catch (const database::CommitUnknown& e) {
                // A staging block whose end is unknown: whatever it left, nothing of the import is
                // in place, and the run is told as not stored.
                throw database::ReplyLost(e.what());
            }
        }

        // The run's log, kept for a read after an unknown outcome: stored, the log is this run's.
        auto kept_log = std::make_shared<std::vector<std::string>>();
        std::vector<std::string>& log = *kept_log;
        const std::vector<std::string> stored_log = database::write_once<std::vector<std::string>>(
            main_store,
            [&](database::Connection& conn) {
                log.clear();
                // One short block puts the whole run in place: an error in it leaves the store
                // exactly as it was, drops included.
                in_savepoint(conn, "workbook_import", [&] {
                    Schema schema(conn);
                    const std::unordered_set<std::string> in_workbook(excel_table_names.begin(),
                                                                      excel_table_names.end());
                    std::unordered_set<std::string> dropped;
                    for (const auto& name : schema.table_names) {
                        if (in_workbook.contains(name) || rules::is_protected_table(name)) continue;
                        conn.execute("DROP TABLE IF EXISTS " + quote_identifier(name));
                        dropped.insert(formats::ascii_lower(name));
                        log.push_back(
                            t("import_deleted_table", {{"table", rules::sheet_name_of_table(name)}}));
                    }
                    for (const auto& name : dropped) schema.tables.erase(name);

                    for (const auto& outcome : outcomes) {
                        switch (outcome.kind) {
                            case SheetOutcome::Kind::line:
                                log.push_back(outcome.line);
                                break;
                            case SheetOutcome::Kind::my_info:
                                try {
                                    in_savepoint(conn, "sheet",
                                                 [&] { import_my_info(conn, *outcome.table); });
                                    log.push_back(t("import_myinfo_updated"));
                                } catch (const TransactionLost&) {
                                    throw;
                                } catch (const std::bad_alloc&) {
                                    throw;  // the whole import fails; nothing of it is kept
                                } catch (const std::exception& e) {
                                    if (!sheet_may_fail_alone(e)) throw;
                                    log.push_back(t("import_myinfo_error",
                                                    {{"error", database::failure_reason(e, t.lang)}}));
                                }
                                break;
                            case SheetOutcome::Kind::staged:
                                log.push_back(t("import_sheet_success",
                                                {{"sheet", outcome.sheet},
                                                 {"count", static_cast<long long>(outcome.count)}}));
                                break;
                        }
                    }
                    if (!any_staged) return;
                    // Every row staged, or the run ends here and changes nothing (a block of its
                    // staging was lost, or another import's clean-up took it).
                    const auto count =
                        conn.execute("SELECT COUNT(*) FROM " + quote_identifier(stage)).fetchone();
                    if (!count || count->at(0).int_or(-1) != static_cast<long long>(staged_rows))
                        throw std::runtime_error("the import's rows were not all staged");
                    const std::unordered_set<std::string> alike = written_otherwise(conn, schema, outcomes);
                    for (const auto& outcome : outcomes)
                        if (outcome.kind == SheetOutcome::Kind::staged && outcome.put)
                            ready_target(conn, outcome, schema, alike);
                    // Every staged sheet's rows, moved into its table by the run's triggers.
                    conn.execute("INSERT INTO " + quote_identifier(go) + " VALUES (1)");
                });
                return log;
            },
            [kept_log](database::Connection& conn) -> std::optional<std::vector<std::string>> {
                // Asked only when the store holds this run's mark, or holds no marks at all (then
                // nothing of a run that would have made them is stored).
                if (!conn.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                                  {database::kWriteMarkTable})
                         .fetchone())
                    return std::nullopt;
                return *kept_log;
            },
            {.timeout = 60});
        return told_log(stored_log, t);
    } catch (const database::PendingWrite<std::vector<std::string>>& unknown) {
        // The store cannot be read yet: the caller asks again and is told the run's log once stored.
        database::rethrow_pending_as<ExchangeResult>(
            unknown, [t](const std::vector<std::string>& stored) { return told_log(stored, t); });
    } catch (const database::CommitUnknown& e) {
        return {false, database::failure_reason(e, t.lang)};  // told by its kind alone
    } catch (const database::DatabaseError& e) {
        return {false, t("import_store_failed", {{"error", database::failure_reason(e, t.lang)}})};
    } catch (const database::RemoteError& e) {
        // The store's failure in the window's language; the workbook was read, so no advice about it.
        return {false, t("import_store_failed", {{"error", database::failure_reason(e, t.lang)}})};
    } catch (const std::exception& e) {
        return critical(rules::failure_text(e, t.lang, excel));
    }
}

}  // namespace importer
