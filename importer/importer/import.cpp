#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include "config/config.h"
#include "database/database.h"
#include "database/queries.h"
#include "database/write_outcome.h"
#include "importer/importer.h"
#include "importer/sheet_rules.h"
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

// Replaces the table `table_name` by the rows of a prepared sheet; returns the number of rows.
std::size_t replace_price_table(database::Connection& conn, const std::string& table_name,
                                const rules::PriceSheet& sheet) {
    std::string table = quote_identifier(table_name);
    std::string definitions = "id INTEGER PRIMARY KEY", columns = quote_identifier("id"), marks = "?";
    for (const auto& title : sheet.titles) {
        definitions += ", " + quote_identifier(title) + " " + rules::column_type(title);
        columns += ", " + quote_identifier(title);
        marks += ", ?";
    }
    conn.execute("DROP TABLE IF EXISTS " + table);
    conn.execute("CREATE TABLE " + table + " (" + definitions + ")");
    // Many rows a statement, within every SQLite's limit of 999 bound values: through the server each
    // statement is a request, and the import's one transaction holds the store while they run.
    const std::size_t per_row = sheet.titles.size() + 1;
    const std::size_t rows_per_statement = std::max<std::size_t>(1, 999 / per_row);
    const std::string insert = "INSERT INTO " + table + " (" + columns + ") VALUES ";
    for (std::size_t first = 0; first < sheet.rows.size(); first += rows_per_statement) {
        const std::size_t end = std::min(sheet.rows.size(), first + rows_per_statement);
        std::string sql = insert;
        database::Params values;
        values.reserve((end - first) * per_row);
        for (std::size_t r = first; r < end; ++r) {
            sql += (r == first ? "(" : ", (") + marks + ")";
            values.insert(values.end(), sheet.rows[r].begin(), sheet.rows[r].end());
        }
        conn.execute(sql, values);
    }
    return sheet.rows.size();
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

        // The run's log, kept for a read after an unknown outcome: stored, the log is this run's.
        auto kept_log = std::make_shared<std::vector<std::string>>();
        std::vector<std::string>& log = *kept_log;
        const std::vector<std::string> stored_log = database::write_once<std::vector<std::string>>(
            main_store,
            [&](database::Connection& conn) {
                // One transaction for the whole run: an error outside the sheets' own steps leaves
                // the store exactly as it was, drops included.
                in_savepoint(conn, "workbook_import", [&] {
                    std::vector<std::string> current_db_tables;
                    for (const auto& row :
                         conn.execute("SELECT name FROM sqlite_master WHERE type='table'").fetchall())
                        current_db_tables.push_back(row[0].text_or(""));
                    for (const auto& name : current_db_tables) {
                        bool in_workbook = std::find(excel_table_names.begin(), excel_table_names.end(),
                                                     name) != excel_table_names.end();
                        if (in_workbook || rules::is_protected_table(name)) continue;
                        conn.execute("DROP TABLE IF EXISTS " + quote_identifier(name));
                        log.push_back(
                            t("import_deleted_table", {{"table", rules::sheet_name_of_table(name)}}));
                    }

                    for (const auto& sheet : sheets) {
                        if (rules::is_ignored_sheet(sheet.name)) continue;
                        workbook::Table table = workbook::as_table(sheet);
                        if (table.rows.empty() || table.titles.empty()) continue;
                        std::string table_name = rules::table_name_of_sheet(sheet.name);

                        if (sheet.name == rules::MY_INFO_SHEET) {
                            try {
                                in_savepoint(conn, "sheet", [&] { import_my_info(conn, table); });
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
                            continue;
                        }
                        if (rules::is_protected_table(table_name)) {
                            log.push_back(t("import_sheet_error",
                                            {{"sheet", sheet.name},
                                             {"error", rules::protected_table_reason(table_name, t.lang)}}));
                            continue;
                        }
                        try {
                            auto prepared = rules::prepare_price_sheet(table);
                            if (!prepared) {
                                log.push_back(t("import_missing_cols", {{"sheet", sheet.name}}));
                                continue;
                            }
                            std::size_t count = 0;
                            in_savepoint(conn, "sheet",
                                         [&] { count = replace_price_table(conn, table_name, *prepared); });
                            log.push_back(
                                t("import_sheet_success",
                                  {{"sheet", sheet.name}, {"count", static_cast<long long>(count)}}));
                        } catch (const TransactionLost&) {
                            throw;
                        } catch (const std::bad_alloc&) {
                            throw;  // the whole import fails; nothing of it is kept
                        } catch (const std::exception& e) {
                            if (!sheet_may_fail_alone(e)) throw;
                            log.push_back(
                                t("import_sheet_error",
                                  {{"sheet", sheet.name}, {"error", database::failure_reason(e, t.lang)}}));
                        }
                    }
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
