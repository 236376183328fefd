// The rules that map sheets to tables and back: names, columns, cell values and formatting.
#pragma once

#include <array>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"
#include "workbook/workbook.h"

namespace importer::rules {

inline constexpr const char* MY_INFO_SHEET = "My Info";
inline constexpr const char* MY_INFO_TABLE = "My_Info";
inline constexpr const char* PRICE_COLUMN = "Unit Price (USD)";
inline constexpr const char* PRICE_TITLE = "Unit Price";
inline constexpr std::array<const char*, 5> MY_INFO_FIELDS = {"My Name", "My Address", "My Phone", "My Email",
                                                              "Payment Method"};

// "Smile_Dental_Center" <-> "Smile Dental Center".
std::string sheet_name_of_table(std::string_view table);
std::string table_name_of_sheet(std::string_view sheet);

// Sheets the import never reads: "Clinics", "Sheet1", "dnt", "Tech Templates" (exact names).
bool is_ignored_sheet(std::string_view sheet);

// Tables no sheet may drop or replace: the profile, the workshop tables and the tables the export
// passes over as SQLite's own (database::named_like_sqlites_own: SQLite's and the program's write
// marks; a clinic named "SQLite" is none). Compared without ASCII case, as SQLite compares table names.
bool is_protected_table(std::string_view table);

// Columns that never reach the workbook (exact names).
bool is_excluded_column(std::string_view column);

// Width of a price sheet's column by its title ("Work" 45, "Unit Price" 24, ... any other 20).
double column_width(std::string_view title);

// "REAL" when the title holds "Price", "USD" or "Amount" (this letter case), "TEXT" otherwise.
const char* column_type(std::string_view title);

// The reasons of the importer's own refusals, in the language of a run: English for "en", Ukrainian
// otherwise (as the phrasebook falls back for a language without a table).
std::string protected_table_reason(std::string_view table, std::string_view lang);
std::string bad_sheet_name_reason(std::string_view clinic, std::string_view lang);
std::string shared_sheet_reason(std::string_view first, std::string_view second, std::string_view lang);

// A failure's text in the language of a run: a workbook that cannot be read (and where it is
// damaged), that holds too much, that cannot be opened or written (and why: a full disk, a file
// another program holds open, ...) is said so wholly in `lang`, of the workbook `workbook` when the
// error names no file; any other failure keeps its text.
std::string failure_text(const std::exception& e, std::string_view lang,
                         const std::filesystem::path& workbook = {});

// Whether a spreadsheet program has the workbook open: the lock file it keeps beside the file while
// it does (LibreOffice's ".~lock.NAME#", Excel's "~$NAME", whose first two letters Excel drops from
// a long name).
bool held_open_elsewhere(const std::filesystem::path& workbook);

// A cell in its text form: texts as they are, whole numbers in decimal, reals in the shortest
// round-trip form ("150.0"), true/false as "True"/"False", an empty cell as "".
std::string text_form(const workbook::Value& cell);

database::Value to_store(const workbook::Value& cell);
workbook::Value to_cell(const database::Value& value);

// The five profile values from the first data row of the "My Info" sheet, in MY_INFO_FIELDS order.
std::array<std::string, 5> my_info_values(const workbook::Table& table);

// A clinic sheet made ready for its table: titles trimmed, "Unit Price" renamed, technician columns
// and rows without Work left out, empty cells as "", "Doctor:" prefixes and "nan" texts cleaned.
// Each row starts with its id (0, 1, ...). nullopt when the Work or the price column is missing.
struct PriceSheet {
    std::vector<std::string> titles;
    std::vector<database::Params> rows;
};
std::optional<PriceSheet> prepare_price_sheet(const workbook::Table& table);

}  // namespace importer::rules
