#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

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

// How long an export waits for another export of the same workbook (a large one takes seconds).
constexpr std::chrono::seconds EXPORT_WAIT{60};

// The tables that go to the workbook, in the order the store lists them.
constexpr const char* EXPORTED_TABLES =
    "type='table' AND name NOT LIKE 'sqlite_%' AND name NOT IN ('Tech_Processes', 'Tech_Templates')";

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

using TableRows = std::pair<std::string, std::vector<workbook::Row>>;

// Every exported table with its rows, read in short blocks of a few tables each, in one state of the
// store (database::read_one_state): a store of many clinics is read without holding other
// workstations' saves, and the workbook is written after the blocks, outside any of them.
std::vector<TableRows> read_exported_tables(const database::Store& store) {
    database::SliceParts<std::vector<TableRows>> parts;
    std::vector<database::Walk> walks(1);
    walks[0].from = "sqlite_master";
    walks[0].key = {"rowid"};
    walks[0].range = EXPORTED_TABLES;
    walks[0].read = [&](database::Connection& conn, const std::string& condition,
                        const database::Params& params, std::size_t slice) {
        std::vector<TableRows>& part = parts.fresh(0, slice);
        for (const auto& row :
             conn.execute("SELECT name FROM sqlite_master WHERE " + condition + " ORDER BY rowid", params)
                 .fetchall()) {
            std::string table = row[0].text_or("");
            auto rows = read_table(conn, table);
            part.emplace_back(std::move(table), std::move(rows));
        }
    };
    database::SliceBounds bounds;
    bounds.first_rows = 50;  // tables, each a statement of its own
    database::read_one_state(store, walks, bounds);
    std::vector<TableRows> tables;
    parts.each([&](std::vector<TableRows>& part) {
        for (TableRows& table : part) tables.push_back(std::move(table));
    });
    return tables;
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
        // Two exports at once take turns over the read and the write of the workbook: the second
        // reads what the first wrote.
        replace_file::Turn turn;
        try {
            turn = replace_file::Turn::take(excel, EXPORT_WAIT);
        } catch (const std::system_error& e) {
            throw workbook::WorkbookError::of_system(workbook::WorkbookError::Kind::cannot_write,
                                                     excel.string(), e.code().value(), e.what());
        }
        workbook::read_workbook(excel);

        const std::vector<TableRows> tables = read_exported_tables(main_store);
        // A name the workbook cannot hold would be left out silently, and the next import would then
        // delete that clinic: refuse before anything is written.
        for (const auto& [table, rows] : tables)
            if (!workbook::is_valid_sheet_name(rules::sheet_name_of_table(table)))
                throw std::runtime_error(
                    rules::bad_sheet_name_reason(rules::sheet_name_of_table(table), lang));
        // Two tables written to one sheet would leave one of them without a sheet, and the next import
        // would delete it.
        for (std::size_t i = 0; i < tables.size(); ++i)
            for (std::size_t j = i + 1; j < tables.size(); ++j)
                if (workbook::same_sheet_name(rules::sheet_name_of_table(tables[i].first),
                                              rules::sheet_name_of_table(tables[j].first)))
                    throw std::runtime_error(
                        rules::shared_sheet_reason(rules::sheet_name_of_table(tables[i].first),
                                                   rules::sheet_name_of_table(tables[j].first), lang));

        // The workbook is written whole or not at all: a failure on the way leaves the file byte for
        // byte as it was (the save writes beside it and renames into place, or, where it must write
        // over the file itself, puts its old bytes back).
        workbook::Editor editor = workbook::Editor::open(excel);
        for (const auto& [table, rows] : tables) {
            std::string sheet_name = rules::sheet_name_of_table(table);
            std::size_t sheet = editor.write_sheet(sheet_name, rows);
            if (sheet_name != rules::MY_INFO_SHEET) format_price_sheet(editor, sheet, rows);
        }
        editor.save(excel, &turn);
        const std::size_t count = tables.size();
        return {true, t("export_success", {{"count", static_cast<long long>(count)}})};
    } catch (const std::exception& e) {
        return {false, t("export_critical_error", {{"error", rules::failure_text(e, lang, excel)}})};
    }
}

}  // namespace importer
