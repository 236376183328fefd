/*
 * Decides what the workbook exchange does with names, cells and errors, without touching the store
 * or changing a workbook. Names of sheets, tables and columns are mapped or sorted out by fixed
 * lists, and cells are converted between the workbook's and the store's value types. A price sheet
 * passes through title clean-up, column selection and row conversion until it is a list of titles
 * with rows ready to bind. Errors enter through failure_text, which picks a phrase key by the kind
 * of failure and has the phrasebook word it in the requested language. The functions keep no state
 * between calls; the one look outside is a check for lock files beside the workbook.
 */
#include "importer/sheet_rules.h"

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "database/queries.h"
#include "formats/formats.h"
#include "phrasebook/phrasebook.h"

namespace importer::rules {

namespace fs = std::filesystem;

namespace {

std::string replace_all(std::string_view text, char from, char to) {
    std::string out(text);
    std::replace(out.begin(), out.end(), from, to);
    return out;
}

// Folds A to Z and leaves other bytes alone, so UTF-8 names stay intact. SQLite ignores case in
// table names in the same ASCII-only way.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Matches the title exactly, case included, and gives -1 when it is missing. With duplicate titles
// the first column wins.
int find_column(const std::vector<std::string>& titles, std::string_view title) {
    auto it = std::find(titles.begin(), titles.end(), title);
    return it == titles.end() ? -1 : static_cast<int>(it - titles.begin());
}

}  // namespace

// Not a strict inverse of table_name_of_sheet: the tables "A_B" and "A B" both give the sheet "A
// B", and that sheet leads back to "A_B" alone.
std::string sheet_name_of_table(std::string_view table) { return replace_all(table, '_', ' '); }
std::string table_name_of_sheet(std::string_view sheet) { return replace_all(sheet, ' ', '_'); }

// The comparison is exact, so "sheet1" or "Clinics " is not ignored.
bool is_ignored_sheet(std::string_view sheet) {
    return sheet == "Clinics" || sheet == "Sheet1" || sheet == "dnt" || sheet == "Tech Templates";
}

// Compared in lower case because SQLite would take "My_Info" for the same table as "my_info"; an
// exact match would let such a name through.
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

// Exact titles get their own width; any other title, "Price" for example, falls back to 20.
double column_width(std::string_view title) {
    if (title == "Work") return 45;
    if (title == "Unit Price") return 24;
    if (title == "Doctor") return 25;
    if (title == "Address") return 50;
    if (title == "Doctor Email") return 30;
    return 20;
}

// Looks for the word anywhere in the title and minds its case: "Unit Price" gives REAL, "unit
// price" gives TEXT.
const char* column_type(std::string_view title) {
    for (std::string_view word : {"Price", "USD", "Amount"})
        if (title.find(word) != std::string_view::npos) return "REAL";
    return "TEXT";
}

std::string protected_table_reason(std::string_view table, std::string_view lang) {
    // A name SQLite keeps for itself is refused for that, whatever the program's own tables are.
    const char* key =
        database::named_like_sqlites_own(table) ? "import_sqlite_prefix_table" : "import_protected_table";
    return phrasebook::get_t(key, lang, {{"table", std::string(table)}});
}

std::string bad_sheet_name_reason(std::string_view clinic, std::string_view lang) {
    return phrasebook::get_t("export_bad_sheet_name", lang, {{"clinic", std::string(clinic)}});
}

std::string shared_sheet_reason(std::string_view first, std::string_view second, std::string_view lang) {
    return phrasebook::get_t("export_shared_sheet", lang,
                             {{"first", std::string(first)}, {"second", std::string(second)}});
}

// Office programs leave a lock file beside a document they have open. For "prices.xlsx" the names
// tried are ".~lock.prices.xlsx#", "~$prices.xlsx" and "~$ices.xlsx", the last with two characters
// cut from the front. The min keeps substr from throwing on a name shorter than two characters.
// With the error code passed to exists, a folder that cannot be looked into counts as not locked.
// A lock file left over from a crash counts as open too.
bool held_open_elsewhere(const fs::path& workbook) {
    const std::string name = workbook.filename().string();
    const fs::path folder = workbook.parent_path();
    std::error_code ec;
    for (const std::string& lock :
         {".~lock." + name + "#", "~$" + name, "~$" + name.substr(std::min<std::size_t>(2, name.size()))})
        if (fs::exists(folder / lock, ec)) return true;
    return false;
}

namespace {

using Error = workbook::WorkbookError;

// What a workbook holds too much of, in `lang`; told of its file when the error names one.
std::string too_large_text(const Error& failure, std::string_view lang) {
    using Limit = Error::Limit;
    // The key of each limit; those that need not be about one sheet have another (in the second
    // place) for the workbook as a whole.
    static const std::tuple<Limit, const char*, const char*> keys[] = {
        {Limit::sheet_cells, "workbook_limit_sheet_cells", nullptr},
        {Limit::table_cells, "workbook_limit_table_cells", nullptr},
        {Limit::sheet_text, "workbook_limit_sheet_text", nullptr},
        {Limit::sheet_bytes, "workbook_limit_sheet_bytes", nullptr},
        {Limit::shared_strings, "workbook_limit_shared_strings", nullptr},
        {Limit::shared_bytes, "workbook_limit_shared_bytes", nullptr},
        {Limit::total_bytes, "workbook_limit_total_bytes", nullptr},
        {Limit::kept_bytes, "workbook_limit_kept_bytes", "workbook_limit_kept_bytes_book"},
        {Limit::tree_bytes, "workbook_limit_tree_bytes", "workbook_limit_tree_bytes_book"},
        {Limit::xml_depth, "workbook_limit_xml_depth", "workbook_limit_xml_depth_book"},
        {Limit::xml_attributes, "workbook_limit_xml_attributes", "workbook_limit_xml_attributes_book"},
        {Limit::xml_markup, "workbook_limit_xml_markup", "workbook_limit_xml_markup_book"},
    };
    // Stands for any limit that has no row in the table above.
    const char* key = "workbook_limit_part_bytes";
    // The wording for the whole book is taken when the error names no sheet and the limit has such
    // a wording; otherwise the sheet's wording stays, even with an empty sheet name.
    for (const auto& [limit, of_sheet, of_book] : keys)
        if (limit == failure.limit()) key = failure.sheet().empty() && of_book ? of_book : of_sheet;
    const std::string reason = phrasebook::get_t(key, lang,
                                                 {{"sheet", failure.sheet()},
                                                  {"limit", static_cast<long long>(failure.amount())},
                                                  {"rows", static_cast<long long>(failure.rows())},
                                                  {"columns", static_cast<long long>(failure.columns())}});
    if (failure.file().empty()) return reason;
    return phrasebook::get_t("workbook_not_readable", lang, {{"file", failure.file()}, {"detail", reason}});
}

// Where a workbook that cannot be read is damaged, in `lang`.
std::string damage_text(const Error& failure, std::string_view lang, const std::string& file) {
    const char* key = "workbook_damaged";
    switch (failure.damage()) {
        case Error::Damage::package:
            key = "workbook_not_a_package";
            break;
        case Error::Damage::sheet:
            key = "workbook_damaged_sheet";
            break;
        case Error::Damage::shared_strings:
            key = "workbook_damaged_texts";
            break;
        // Without a known kind of damage the message can still name the part, provided the error
        // carries one.
        case Error::Damage::structure:
        case Error::Damage::none:
            key = failure.part().empty() ? "workbook_damaged" : "workbook_damaged_part";
            break;
    }
    return phrasebook::get_t(key, lang,
                             {{"file", file}, {"sheet", failure.sheet()}, {"part", failure.part()}});
}

// Why the system refused to write the workbook `file`, in `lang`.
std::string write_reason(const Error& failure, std::string_view lang) {
    // The order of the tests matters. A full or read-only disk is certain from the code alone, so
    // it comes first. The lock files are looked for before the permission codes, so EACCES with a
    // lock file present is told as open elsewhere, and without one as missing permission. The code
    // goes into the message parameters in every case.
    const int code = failure.error_code();
    const char* key = "workbook_write_other";
    if (code == ENOSPC || code == EDQUOT)
        key = "workbook_write_disk_full";
    else if (code == EROFS)
        key = "workbook_write_read_only";
    else if (code == EBUSY || code == ETXTBSY || held_open_elsewhere(failure.file()))
        key = "workbook_write_open_elsewhere";
    else if (code == EACCES || code == EPERM)
        key = "workbook_write_no_permission";
    else if (code == ENOENT || code == ENOTDIR)
        key = "workbook_write_no_folder";
    else if (code == EIO)
        key = "workbook_write_disk_error";
    return phrasebook::get_t(key, lang, {{"code", static_cast<long long>(code)}});
}

}  // namespace

// Errors other than the workbook's own are handed to the database's wording. The messages built
// here name the file from the error, or from `workbook` when the error carries none.
std::string failure_text(const std::exception& e, std::string_view lang, const fs::path& workbook) {
    const auto* failure = dynamic_cast<const Error*>(&e);
    if (!failure) return database::failure_reason(e, lang);  // the store's, the system's
    const std::string file = failure->file().empty() ? workbook.filename().string()
                                                     : fs::path(failure->file()).filename().string();
    // Each kind below either returns its own text or sets the key for the shared call at the end.
    // A new kind needs a case here, or the key would still be null at that call.
    const char* key = nullptr;
    switch (failure->kind()) {
        case Error::Kind::not_readable:
            return damage_text(*failure, lang, file);
        case Error::Kind::too_large:
            return too_large_text(*failure, lang);
        case Error::Kind::cannot_write:
            return phrasebook::get_t("workbook_cannot_write", lang,
                                     {{"file", failure->file()}, {"reason", write_reason(*failure, lang)}});
        case Error::Kind::not_read_back:
            // The cause is worded by this same function, so a nested workbook error gets its full
            // message as the detail; with no cause the detail is empty.
            return phrasebook::get_t(
                "workbook_not_read_back", lang,
                {{"detail", failure->cause() ? failure_text(*failure->cause(), lang, workbook) : ""}});
        case Error::Kind::cannot_open:
            key = "workbook_cannot_open";
            break;
        case Error::Kind::cannot_read:
            key = "workbook_cannot_read";
            break;
        case Error::Kind::sheet_not_read_back:
            key = "workbook_sheet_not_read_back";
            break;
        case Error::Kind::sheets_share_part:
            key = "workbook_sheets_share_part";
            break;
        case Error::Kind::sheet_would_change:
            key = "workbook_sheet_would_change";
            break;
        case Error::Kind::other:
            key = "workbook_not_updated";
            break;
    }
    return phrasebook::get_t(
        key, lang, {{"file", file}, {"sheet", failure->sheet()}, {"other", failure->other_sheet()}});
}

// Booleans are written "True" and "False", and an empty cell gives an empty string.
std::string text_form(const workbook::Value& cell) {
    if (const auto* s = std::get_if<std::string>(&cell)) return *s;
    if (const auto* i = std::get_if<long long>(&cell)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&cell)) return formats::float_text(*d);
    if (const auto* b = std::get_if<bool>(&cell)) return *b ? "True" : "False";
    return {};
}

// Booleans become the integers 1 and 0, so to_cell later gives them back as numbers. An empty cell
// becomes NULL.
database::Value to_store(const workbook::Value& cell) {
    if (const auto* s = std::get_if<std::string>(&cell)) return *s;
    if (const auto* i = std::get_if<long long>(&cell)) return *i;
    if (const auto* d = std::get_if<double>(&cell)) return *d;
    if (const auto* b = std::get_if<bool>(&cell)) return *b ? 1 : 0;
    return nullptr;
}

// NULL, and any value that is not an integer, real or text, becomes an empty cell.
workbook::Value to_cell(const database::Value& value) {
    if (value.is_int()) return value.as_int();
    if (value.is_real()) return value.as_real();
    if (value.is_text()) return value.as_text();
    return {};
}

// Reads the first data row and ignores the rest. The result follows the order of MY_INFO_FIELDS,
// and a field whose column is missing stays empty, just like one with an empty cell. Rows must be
// as wide as the titles, since the title's position is used as the index.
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
    // A sheet may carry PRICE_TITLE in place of PRICE_COLUMN. It is renamed only when PRICE_COLUMN
    // is absent, so a sheet with both keeps them as separate columns.
    if (find_column(titles, PRICE_COLUMN) < 0)
        for (auto& t : titles)
            if (t == PRICE_TITLE) t = PRICE_COLUMN;
    int work = find_column(titles, "Work");
    if (work < 0 || find_column(titles, PRICE_COLUMN) < 0) return std::nullopt;

    // Holds positions in the original row. After a dropped column these differ from positions in
    // sheet.titles: with column 1 dropped out of three, kept is 0, 2.
    std::vector<std::size_t> kept;
    PriceSheet sheet;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        if (formats::lower(titles[i]) == "technician") continue;
        kept.push_back(i);
        sheet.titles.push_back(titles[i]);
    }
    // Counts imported rows, not sheet rows, so skipped rows leave no gap: "Crown", an empty Work
    // cell and "Bridge" give the ids 0 and 1.
    long long id = 0;
    for (const auto& row : table.rows) {
        if (workbook::is_empty(row[work])) continue;
        // The id comes first and has no entry in sheet.titles, so the value for titles[k] sits at
        // params[k + 1]. Whoever binds these rows has to put the id column in front.
        database::Params params{id++};
        for (std::size_t i : kept) {
            const workbook::Value& cell = row[i];
            // Doctor is always stored as text, even when the cell holds a number. "Doctor: Ann
            // Lee" loses its first 7 characters and is then trimmed to "Ann Lee"; trimming after
            // the cut removes the space behind the colon. The text "nan" counts as no doctor.
            if (titles[i] == "Doctor") {
                std::string text = text_form(cell);
                if (text.starts_with("Doctor:")) text.erase(0, 7);
                text = formats::trim(text);
                params.emplace_back(text == "nan" ? std::string() : text);
            } else if (workbook::is_empty(cell)) {
                // Empty text is stored here, where to_store would turn an empty cell into NULL.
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
