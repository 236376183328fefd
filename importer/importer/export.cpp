#include <algorithm>
#include <filesystem>

#include "config/config.h"
#include "database/database.h"
#include "database/queries.h"
#include "importer/importer.h"
#include "importer/sheet_rules.h"
#include "phrasebook/phrasebook.h"
#include "workbook/workbook.h"

namespace importer {

namespace fs = std::filesystem;

namespace {

constexpr const char* TABLE_LIST =
    "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' AND name NOT IN "
    "('Tech_Processes', 'Tech_Templates');";

// One table as it goes to its sheet: the header row, then the rows.
std::vector<workbook::Row> read_table(database::Connection& conn, const std::string& table) {
    auto cursor = conn.execute("SELECT * FROM " + database::quote_identifier(table));
    std::vector<std::string> columns = cursor.description().value_or(std::vector<std::string>{});
    std::vector<std::size_t> kept;
    workbook::Row header;
    // The price column goes out under its short title, unless the table has a column of that name
    // too: two columns with one title would not come back as the same table.
    const bool short_title_taken =
        std::find(columns.begin(), columns.end(), rules::PRICE_TITLE) != columns.end();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (rules::is_excluded_column(columns[i])) continue;
        kept.push_back(i);
        const bool retitle = columns[i] == rules::PRICE_COLUMN && !short_title_taken;
        header.emplace_back(retitle ? std::string(rules::PRICE_TITLE) : columns[i]);
    }
    std::vector<workbook::Row> rows{header};
    for (const auto& row : cursor.fetchall()) {
        workbook::Row out;
        for (std::size_t i : kept) out.push_back(rules::to_cell(row.at(static_cast<long long>(i))));
        rows.push_back(std::move(out));
    }
    return rows;
}

void format_price_sheet(workbook::Editor& editor, std::size_t sheet, const std::vector<workbook::Row>& rows) {
    const workbook::Font header_font{"Arial", 13, true};
    const workbook::Font default_font{"Arial", 13, false};
    const auto& titles = rows.front();
    for (std::size_t c = 0; c < titles.size(); ++c) {
        int column = static_cast<int>(c + 1);
        editor.set_column_width(sheet, workbook::column_letters(column),
                                rules::column_width(rules::text_form(titles[c])));
        for (std::size_t r = 0; r < rows.size(); ++r)
            editor.set_cell_font(sheet, static_cast<int>(r + 1), column, r == 0 ? header_font : default_font);
    }
}

}  // namespace

ExchangeResult export_to_excel(const database::Store& main_store) {
    std::string lang = database::get_my_info(main_store).language;
    if (lang.empty()) lang = "uk";
    auto t = [&](const char* key, const phrasebook::Args& args = {}) {
        return phrasebook::get_t(key, lang, args);
    };

    const fs::path excel = config::EXCEL_FILE_PATH();
    try {
        std::error_code ec;
        // A client workstation reads the tables through the server: its file lives there.
        if (!main_store.client() && !fs::exists(main_store.path, ec))
            return {false, t("export_db_not_found")};
        if (!fs::exists(excel, ec)) workbook::Editor::create().save(excel);
        workbook::read_workbook(excel);

        std::size_t count = 0;
        database::get_safe_db_connection(
            main_store,
            [&](database::Connection& conn) {
                std::vector<std::string> tables;
                for (const auto& row : conn.execute(TABLE_LIST).fetchall())
                    tables.push_back(row[0].text_or(""));
                // A name the workbook cannot hold would be left out silently, and the next import
                // would then delete that clinic: refuse before anything is written.
                for (const auto& table : tables)
                    if (!workbook::is_valid_sheet_name(rules::sheet_name_of_table(table)))
                        throw std::runtime_error(
                            rules::bad_sheet_name_reason(rules::sheet_name_of_table(table), lang));
                // Two tables written to one sheet would leave one of them without a sheet, and the
                // next import would delete it.
                for (std::size_t i = 0; i < tables.size(); ++i)
                    for (std::size_t j = i + 1; j < tables.size(); ++j)
                        if (workbook::same_sheet_name(rules::sheet_name_of_table(tables[i]),
                                                      rules::sheet_name_of_table(tables[j])))
                            throw std::runtime_error(
                                rules::shared_sheet_reason(rules::sheet_name_of_table(tables[i]),
                                                           rules::sheet_name_of_table(tables[j]), lang));

                // The workbook is written whole or not at all: a failure on the way leaves the file
                // byte for byte as it was (the save writes beside it and renames into place, or,
                // where it must write over the file itself, puts its old bytes back).
                workbook::Editor editor = workbook::Editor::open(excel);
                for (const auto& table : tables) {
                    auto rows = read_table(conn, table);
                    std::string sheet_name = rules::sheet_name_of_table(table);
                    std::size_t sheet = editor.write_sheet(sheet_name, rows);
                    if (sheet_name != rules::MY_INFO_SHEET) format_price_sheet(editor, sheet, rows);
                }
                editor.save(excel);
                count = tables.size();
            },
            {.timeout = 20});
        return {true, t("export_success", {{"count", static_cast<long long>(count)}})};
    } catch (const std::exception& e) {
        return {false, t("export_critical_error", {{"error", rules::failure_text(e, lang, excel)}})};
    }
}

}  // namespace importer
