#include "importer/sheet_rules.h"

#include <algorithm>

#include "database/queries.h"
#include "formats/formats.h"
#include "phrasebook/phrasebook.h"

namespace importer::rules {

namespace {

std::string replace_all(std::string_view text, char from, char to) {
    std::string out(text);
    std::replace(out.begin(), out.end(), from, to);
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

int find_column(const std::vector<std::string>& titles, std::string_view title) {
    auto it = std::find(titles.begin(), titles.end(), title);
    return it == titles.end() ? -1 : static_cast<int>(it - titles.begin());
}

}  // namespace

std::string sheet_name_of_table(std::string_view table) { return replace_all(table, '_', ' '); }
std::string table_name_of_sheet(std::string_view sheet) { return replace_all(sheet, ' ', '_'); }

bool is_ignored_sheet(std::string_view sheet) {
    return sheet == "Clinics" || sheet == "Sheet1" || sheet == "dnt" || sheet == "Tech Templates";
}

bool is_protected_table(std::string_view table) {
    std::string name = ascii_lower(table);
    return name == "my_info" || name == "tech_processes" || name == "tech_templates" ||
           database::named_like_sqlites_own(table);
}

bool is_excluded_column(std::string_view column) {
    static const std::vector<std::string_view> excluded = {
        "id",       "smtp_server", "My Password",  "smtp_port",   "smtp_use_ssl",
        "currency", "language",    "tooth_system", "technicians", "technician"};
    return std::find(excluded.begin(), excluded.end(), column) != excluded.end();
}

double column_width(std::string_view title) {
    if (title == "Work") return 45;
    if (title == "Unit Price") return 24;
    if (title == "Doctor") return 25;
    if (title == "Address") return 50;
    if (title == "Doctor Email") return 30;
    return 20;
}

const char* column_type(std::string_view title) {
    for (std::string_view word : {"Price", "USD", "Amount"})
        if (title.find(word) != std::string_view::npos) return "REAL";
    return "TEXT";
}

std::string protected_table_reason(std::string_view table, std::string_view lang) {
    return phrasebook::get_t("import_protected_table", lang, {{"table", std::string(table)}});
}

std::string bad_sheet_name_reason(std::string_view clinic, std::string_view lang) {
    return phrasebook::get_t("export_bad_sheet_name", lang, {{"clinic", std::string(clinic)}});
}

std::string shared_sheet_reason(std::string_view first, std::string_view second, std::string_view lang) {
    return phrasebook::get_t("export_shared_sheet", lang,
                             {{"first", std::string(first)}, {"second", std::string(second)}});
}

namespace {

// What a workbook holds too much of, in `lang`; told of its file when the error names one.
std::string too_large_text(const workbook::WorkbookError& failure, std::string_view lang) {
    using Limit = workbook::WorkbookError::Limit;
    static const std::pair<Limit, const char*> keys[] = {
        {Limit::sheet_cells, "workbook_limit_sheet_cells"},
        {Limit::table_cells, "workbook_limit_table_cells"},
        {Limit::sheet_text, "workbook_limit_sheet_text"},
        {Limit::sheet_bytes, "workbook_limit_sheet_bytes"},
        {Limit::shared_strings, "workbook_limit_shared_strings"},
        {Limit::shared_bytes, "workbook_limit_shared_bytes"},
        {Limit::total_bytes, "workbook_limit_total_bytes"},
        {Limit::kept_bytes, "workbook_limit_kept_bytes"},
        {Limit::xml_nodes, "workbook_limit_xml_nodes"},
    };
    const char* key = "workbook_limit_part_bytes";
    for (const auto& [limit, text] : keys)
        if (limit == failure.limit()) key = text;
    const std::string reason = phrasebook::get_t(key, lang,
                                                 {{"sheet", failure.sheet()},
                                                  {"limit", static_cast<long long>(failure.amount())},
                                                  {"rows", static_cast<long long>(failure.rows())},
                                                  {"columns", static_cast<long long>(failure.columns())}});
    if (failure.file().empty()) return reason;
    return phrasebook::get_t("workbook_not_readable", lang, {{"file", failure.file()}, {"detail", reason}});
}

}  // namespace

std::string failure_text(const std::exception& e, std::string_view lang) {
    const auto* failure = dynamic_cast<const workbook::WorkbookError*>(&e);
    if (!failure) return e.what();
    const char* key = nullptr;
    switch (failure->kind()) {
        case workbook::WorkbookError::Kind::not_readable:
            key = "workbook_not_readable";
            break;
        case workbook::WorkbookError::Kind::cannot_open:
            key = "workbook_cannot_open";
            break;
        case workbook::WorkbookError::Kind::cannot_read:
            key = "workbook_cannot_read";
            break;
        case workbook::WorkbookError::Kind::cannot_write:
            key = "workbook_cannot_write";
            break;
        case workbook::WorkbookError::Kind::not_read_back:
            key = "workbook_not_read_back";
            break;
        case workbook::WorkbookError::Kind::sheet_not_read_back:
            key = "workbook_sheet_not_read_back";
            break;
        case workbook::WorkbookError::Kind::sheets_share_part:
            key = "workbook_sheets_share_part";
            break;
        case workbook::WorkbookError::Kind::sheet_would_change:
            key = "workbook_sheet_would_change";
            break;
        case workbook::WorkbookError::Kind::too_large:
            return too_large_text(*failure, lang);
        case workbook::WorkbookError::Kind::other:
            return e.what();
    }
    return phrasebook::get_t(key, lang,
                             {{"file", failure->file()},
                              {"detail", failure->detail()},
                              {"sheet", failure->sheet()},
                              {"other", failure->other_sheet()}});
}

std::string text_form(const workbook::Value& cell) {
    if (const auto* s = std::get_if<std::string>(&cell)) return *s;
    if (const auto* i = std::get_if<long long>(&cell)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&cell)) return formats::float_text(*d);
    if (const auto* b = std::get_if<bool>(&cell)) return *b ? "True" : "False";
    return {};
}

database::Value to_store(const workbook::Value& cell) {
    if (const auto* s = std::get_if<std::string>(&cell)) return *s;
    if (const auto* i = std::get_if<long long>(&cell)) return *i;
    if (const auto* d = std::get_if<double>(&cell)) return *d;
    if (const auto* b = std::get_if<bool>(&cell)) return *b ? 1 : 0;
    return nullptr;
}

workbook::Value to_cell(const database::Value& value) {
    if (value.is_int()) return value.as_int();
    if (value.is_real()) return value.as_real();
    if (value.is_text()) return value.as_text();
    return {};
}

std::array<std::string, 5> my_info_values(const workbook::Table& table) {
    std::vector<std::string> titles;
    for (const auto& t : table.titles) titles.push_back(formats::trim(t));
    std::array<std::string, 5> values;
    if (table.rows.empty()) return values;
    for (std::size_t i = 0; i < MY_INFO_FIELDS.size(); ++i) {
        int column = find_column(titles, MY_INFO_FIELDS[i]);
        if (column >= 0) values[i] = text_form(table.rows.front()[column]);
    }
    return values;
}

std::optional<PriceSheet> prepare_price_sheet(const workbook::Table& table) {
    std::vector<std::string> titles;
    for (const auto& t : table.titles) titles.push_back(formats::trim(t));
    if (find_column(titles, PRICE_COLUMN) < 0)
        for (auto& t : titles)
            if (t == PRICE_TITLE) t = PRICE_COLUMN;
    int work = find_column(titles, "Work");
    if (work < 0 || find_column(titles, PRICE_COLUMN) < 0) return std::nullopt;

    std::vector<std::size_t> kept;
    PriceSheet sheet;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        if (formats::lower(titles[i]) == "technician") continue;
        kept.push_back(i);
        sheet.titles.push_back(titles[i]);
    }
    long long id = 0;
    for (const auto& row : table.rows) {
        if (workbook::is_empty(row[work])) continue;
        database::Params params{id++};
        for (std::size_t i : kept) {
            const workbook::Value& cell = row[i];
            if (titles[i] == "Doctor") {
                std::string text = text_form(cell);
                if (text.starts_with("Doctor:")) text.erase(0, 7);
                text = formats::trim(text);
                params.emplace_back(text == "nan" ? std::string() : text);
            } else if (workbook::is_empty(cell)) {
                params.emplace_back("");
            } else if (const auto* s = std::get_if<std::string>(&cell); s && *s == "nan") {
                params.emplace_back("");
            } else {
                params.push_back(to_store(cell));
            }
        }
        sheet.rows.push_back(std::move(params));
    }
    return sheet;
}

}  // namespace importer::rules
