// desk_rules: the rules of the clinics and price-list screen that need no window: how a typed clinic
// name becomes a table name and which names are refused, the text a stored cell shows in the price
// grid, the one price rule of typed and pasted prices, the reading of a pasted block and the rows a
// grid save stores. Pure functions of their arguments; callable from any thread.
//
//   auto table = clinicdesk::table_name_of("  Smile Dent ");          // "Smile_Dent"
//   if (auto why = clinicdesk::refused_name_key(table)) show(t(*why));  // a phrasebook key
//   auto stored = clinicdesk::rows_to_store(grid, "uk");                // rows, or error text
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"
#include "database/queries.h"
#include "formats/price_text.h"

namespace clinicdesk {

// ---------------------------------------------------------------------------------------------
// Clinic names

// The table name of a typed clinic name: Unicode white space removed at both ends, every blank
// (U+0020) replaced by "_"; nothing else changes.
std::string table_name_of(std::string_view typed);

// The shown name of a clinic table: every "_" shown as a blank.
std::string shown_name_of(std::string_view table);

// Why a table name cannot be a clinic's, as a phrasebook key: "clinicdesk_name_empty" for the
// empty name, "clinicdesk_name_reserved" for a name that SQLite or the program keeps for itself
// (database::is_clinic_table_name). nullopt when the name is fine.
std::optional<std::string> refused_name_key(std::string_view table);

// ---------------------------------------------------------------------------------------------
// The price grid

// The six text columns of a grid row: position, Work, price, Address, Doctor, Doctor Email.
inline constexpr int GRID_TEXT_COLUMNS = 6;
inline constexpr int PRICE_COLUMN = 2;
inline constexpr int WORK_COLUMN = 1;
using GridRow = std::array<std::string, GRID_TEXT_COLUMNS>;

// The clinic table columns behind the grid's six columns, by name, in grid order. A clinic table
// may hold them in any order, lack some, and hold others (Technician, Notes, ...), which the grid
// neither shows nor changes.
inline constexpr std::array<const char*, GRID_TEXT_COLUMNS> STANDARD_COLUMNS = {
    "id", "Work", "Unit Price (USD)", "Address", "Doctor", "Doctor Email"};

// The position of `column` among `columns`, compared as SQLite compares column names (ASCII
// letters without case); nullopt when it is not there.
std::optional<std::size_t> column_position(const std::vector<std::string>& columns, std::string_view column);

// A clinic table as read: its column names in table order, and each row's rowid and values by
// position.
struct ClinicTable {
    std::vector<std::string> columns;
    std::vector<long long> rowids;
    std::vector<std::vector<database::Value>> rows;
};

// The grid of a clinic table: its rows, and for each the rowid of the stored row it shows (so a
// save keeps that row's other columns).
struct ClinicGrid {
    std::vector<GridRow> rows;
    std::vector<long long> rowids;
};

// The text that stored value `v` shows in grid column `column` (1-5). Columns 2 and 5 show a
// value that reads as a number in numeric form (120.0 -> "120", "100.50" -> "100.5",
// 0.00001 -> "1e-05"); any other value shows its text ("12,5" stays "12,5"); NULL shows "".
std::string cell_text(const database::Value& v, int column);

// The grid rows of a clinic table: column 0 holds the row's position from 1; columns 1-5 show the
// table's "Work", "Unit Price (USD)", "Address", "Doctor" and "Doctor Email" found by name, empty
// where the table lacks one; other columns are not shown.
ClinicGrid grid_rows(const ClinicTable& table);

// ---------------------------------------------------------------------------------------------
// Prices (typed into the grid, pasted into it, stored by the save)

// The one price rule of every price list (formats/price_text.h): what a typed or pasted price may
// be (is_price_text), its digits (price_digits) and the number it stores (price_value). A minus
// is dropped: "-5" stores 5.
using formats::is_price_text;
using formats::price_digits;
using formats::price_value;

// ---------------------------------------------------------------------------------------------
// Clipboard paste

// One line of a pasted block: the Work text, and the price text when the line has a second column.
// A price that is not a number (is_price_text) keeps its pasted text and is marked refused.
struct PasteLine {
    std::string work;
    std::optional<std::string> price;
    bool price_refused = false;
};

// The lines of a pasted block (spreadsheet cells: columns split by tabs, lines by line breaks).
// Empty when the text holds no tab (a plain paste, left to the text field). The text is trimmed
// first, "\r" dropped and split at "\n"; each line's first column, trimmed, is its Work; its second
// column gives the price: price_digits after removing blanks, "0" when the column is empty, the
// trimmed text itself (refused) when it is not a number; further columns are ignored.
std::vector<PasteLine> paste_lines(std::string_view clipboard);

// ---------------------------------------------------------------------------------------------
// The grid save

// What a grid save stores: one parameter row (id, Work, price, Address, Doctor, Doctor Email) per
// grid row whose trimmed Work is not empty, in display order; id is the integer of the position
// column (1 when it is not all digits). `error` is set (in `lang`) and `rows` empty when a price
// is no number (is_price_text): then nothing may be written.
// `sources` (empty, or one per grid row) gives the rowid of the stored row each grid row shows;
// `StoreRows::sources` then holds those of the stored rows (nullopt for a new row).
// `read` (the grid as read from the store) tells which cells of columns 1-5 still show the text the
// grid read for their stored row: `StoreRows::as_read` marks them (one entry per stored row), and the
// write puts that stored cell back as it is (a -50 stays -50, a NULL stays NULL, a peer's "12,5"
// stays its text) instead of a value read again from its text. Such a price is not checked: it is
// not typed. Without `read` no cell is marked.
using CellsAsRead = std::array<bool, GRID_TEXT_COLUMNS>;
struct StoreRows {
    std::vector<database::Params> rows;
    std::vector<std::optional<long long>> sources;
    std::vector<CellsAsRead> as_read;
    std::string error;
    bool ok() const { return error.empty(); }
};
StoreRows rows_to_store(const std::vector<GridRow>& grid, std::string_view lang,
                        const std::vector<std::optional<long long>>& sources = {},
                        const ClinicGrid& read = {});

// The grid a save shows when it was refused because the clinic's stored rows are no longer those
// the grid was read from (another workstation saved them meanwhile): the stored rows `stored`, with
// the user's own edits made again on them. The user's edits are what the grid `edited` (with its
// `sources`) changed against `read`: a read row changed in any of columns 1-5 replaces the stored row
// that still holds that row's values as read (the first such row, in its place), or goes at the end
// when no stored row does (the other workstation changed or deleted it too); a read row deleted in
// the grid goes from the stored rows where they still hold it; a row added in the grid (any of
// columns 1-5 filled) goes at the end. Each result row carries the rowid of the stored row it shows
// (nullopt for a row of the user's own). Column 0 is each row's position from 1.
struct RebasedGrid {
    std::vector<GridRow> rows;
    std::vector<std::optional<long long>> sources;
};
RebasedGrid rebase_grid(const ClinicGrid& read, const std::vector<GridRow>& edited,
                        const std::vector<std::optional<long long>>& sources, const ClinicGrid& stored);

// ---------------------------------------------------------------------------------------------
// The laboratory profile form

// The profile columns this screen shows and writes, in form order: the laboratory's contact, mail
// and payment columns of the profile table's layout (database::PROFILE_COLUMNS). "technicians" is
// not among them: the workshop screen owns the roster, and a profile save must not undo its changes.
inline constexpr std::array<const char*, 9> PROFILE_COLUMNS = {
    database::PROFILE_COLUMNS[0], database::PROFILE_COLUMNS[1],  database::PROFILE_COLUMNS[2],
    database::PROFILE_COLUMNS[3], database::PROFILE_COLUMNS[4],  database::PROFILE_COLUMNS[5],
    database::PROFILE_COLUMNS[9], database::PROFILE_COLUMNS[10], database::PROFILE_COLUMNS[11]};
using ProfileValues = std::array<std::string, PROFILE_COLUMNS.size()>;

// The form's values before any row is read: empty texts, the default outgoing server of the
// laboratory profile, "465" and "1".
ProfileValues default_profile();

// The position of `column` in PROFILE_COLUMNS; throws std::out_of_range for another name.
std::size_t profile_index(std::string_view column);

// What a profile tile shows: "********" for a password that is set, the value when it is set,
// else `not_specified`.
std::string tile_text(const std::string& value, bool is_password, const std::string& not_specified);

}  // namespace clinicdesk
