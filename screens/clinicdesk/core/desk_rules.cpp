/*
 * Turns clinic tables into the text grid that the user edits, and turns the edited grid back into
 * parameter rows for the store. grid_rows makes the texts and keeps each row's rowid beside them;
 * rows_to_store uses those rowids to tell untouched cells from typed ones. When the stored rows
 * have changed in the meantime, rebase_grid replays the user's edits on the newer ones. Clinic
 * names, pasted blocks and the profile form have small rules of their own. Nothing here opens a
 * database or keeps state between calls.
 */
#include "clinicdesk/core/desk_rules.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "database/queries.h"
#include "formats/formats.h"
#include "formats/record_values.h"
#include "formats/tsv.h"
#include "phrasebook/phrasebook.h"

namespace clinicdesk {

namespace {

std::string replace_char(std::string text, char from, char to) {
    for (char& c : text)
        if (c == from) c = to;
    return text;
}

// The empty text counts as no number, and so does one with a sign, so rows_to_store gives such
// positions the id 1.
bool all_ascii_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The numeric form of a grid cell: whole numbers without a fraction, others in the shortest form,
// positional where that would take an exponent ("0.0000001" for 1e-07), a form the grid's price
// rule takes.
std::string number_text(double v) {
    // Must come first: infinity equals its own floor and would pass for a whole number below.
    if (!std::isfinite(v)) return formats::float_text(v);
    // Zero is tested by value, so -0.0 also shows as "0".
    if (v == std::floor(v)) return v == 0.0 ? "0" : formats::fixed_text(v, 0);
    const std::string shortest = formats::float_text(v);
    return shortest.find('e') == std::string::npos ? shortest : formats::plain_text(v);
}

}  // namespace

// Trimming comes before the replacement; otherwise outer blanks would turn into underscores and
// stay in the name.
std::string table_name_of(std::string_view typed) { return replace_char(formats::trim(typed), ' ', '_'); }

// Does not undo table_name_of exactly: a typed "A_B" and a typed "A B" both end up shown as "A B".
std::string shown_name_of(std::string_view table) { return replace_char(std::string(table), '_', ' '); }

std::optional<std::string> refused_name_key(std::string_view table) {
    if (table.empty()) return "clinicdesk_name_empty";
    // Tested ahead of the general rule so that these names get their own message.
    if (database::named_like_sqlites_own(table)) return "clinicdesk_name_sqlite";
    if (!database::is_clinic_table_name(table)) return "clinicdesk_name_reserved";
    return std::nullopt;
}

std::string cell_text(const database::Value& v, int column) {
    if (column == PRICE_COLUMN || column == 5) {
        if (v.is_real()) return number_text(v.as_real());
        // Text that parses as a number is shown like a REAL, so "100.50" becomes "100.5"; text
        // that doesn't parse falls through unchanged, as do INTEGER cells.
        if (v.is_text())
            if (auto number = formats::parse_real(v.as_text())) return number_text(*number);
    }
    return formats::stored_text(v.variant());
}

// The first match wins. Both ends are given to std::equal, so a name that is only a prefix of
// another does not match.
std::optional<std::size_t> column_position(const std::vector<std::string>& columns, std::string_view column) {
    auto ascii_lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (std::equal(columns[i].begin(), columns[i].end(), column.begin(), column.end(),
                       [&](char a, char b) { return ascii_lower(a) == ascii_lower(b); }))
            return i;
    return std::nullopt;
}

ClinicGrid grid_rows(const ClinicTable& table) {
    std::array<std::optional<std::size_t>, GRID_TEXT_COLUMNS> source;
    // Looked up once per table, not per row. Entry 0 stays empty because column 0 shows the
    // position, not the stored id.
    for (int col = 1; col < GRID_TEXT_COLUMNS; ++col)
        source[col] = column_position(table.columns, STANDARD_COLUMNS[col]);
    ClinicGrid grid;
    grid.rows.reserve(table.rows.size());
    for (std::size_t i = 0; i < table.rows.size(); ++i) {
        GridRow row;
        row[0] = std::to_string(i + 1);
        for (int col = 1; col < GRID_TEXT_COLUMNS; ++col)
            if (source[col] && *source[col] < table.rows[i].size())
                row[col] = cell_text(table.rows[i][*source[col]], col);
        grid.rows.push_back(std::move(row));
        grid.rowids.push_back(i < table.rowids.size() ? table.rowids[i] : 0);
    }
    return grid;
}

std::vector<PasteLine> paste_lines(std::string_view clipboard) {
    // The tab is looked for before trimming: "Crown\t" still counts as a block and gives one line
    // with Work "Crown" and no price.
    if (clipboard.find('\t') == std::string_view::npos) return {};
    std::vector<PasteLine> lines;
    for (const auto& cells : formats::split_tsv(formats::trim(clipboard))) {
        PasteLine parsed;
        parsed.work = formats::trim(cells[0]);
        if (cells.size() > 1) {
            std::string price = cells[1];
            // Removes blanks inside the number too, so "1 200" is read as "1200".
            std::erase(price, ' ');
            const std::string digits = price_digits(price);
            if (!is_price_text(price)) {
                parsed.price = formats::trim(price);
                parsed.price_refused = true;
            } else {
                parsed.price = digits.empty() ? "0" : digits;
            }
        }
        lines.push_back(std::move(parsed));
    }
    return lines;
}

namespace {

// Whether two grid rows hold the same texts in columns 1-5 (the position is not the row's content).
bool same_cells(const GridRow& a, const GridRow& b) {
    return std::equal(a.begin() + 1, a.end(), b.begin() + 1);
}

// The position is left out because it is filled even in an untouched row. A cell holding just a
// blank counts as filled.
bool blank_cells(const GridRow& row) {
    return std::all_of(row.begin() + 1, row.end(), [](const std::string& cell) { return cell.empty(); });
}

}  // namespace

// Stored rows are matched by content, not by rowid, since write_rows deletes and reinserts the
// rows. Example: the user read Crown 100 and Bridge 200, set Crown to 120 and deleted Bridge,
// while the store now has Crown 100 and Bridge 250. The result is Crown 120 and Bridge 250,
// because the deleted row no longer matches a stored one.
RebasedGrid rebase_grid(const ClinicGrid& read, const std::vector<GridRow>& edited,
                        const std::vector<std::optional<long long>>& sources, const ClinicGrid& stored) {
    RebasedGrid out;
    out.rows = stored.rows;
    out.sources.assign(stored.rowids.begin(), stored.rowids.end());
    out.sources.resize(out.rows.size());
    std::vector<bool> taken(out.rows.size(), false);  // a stored row that stands for a read one
    std::vector<bool> removed(out.rows.size(), false);
    // The first stored row not yet taken that holds `row`'s cells.
    auto stored_row_of = [&](const GridRow& row) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < out.rows.size(); ++i)
            if (!taken[i] && same_cells(out.rows[i], row)) return i;
        return std::nullopt;
    };
    auto read_row = [&](long long rowid) -> const GridRow* {
        for (std::size_t i = 0; i < read.rows.size() && i < read.rowids.size(); ++i)
            if (read.rowids[i] == rowid) return &read.rows[i];
        return nullptr;
    };
    std::vector<GridRow> appended;
    std::vector<long long> kept;  // the read rows still in the grid
    for (std::size_t i = 0; i < edited.size(); ++i) {
        const std::optional<long long> source = i < sources.size() ? sources[i] : std::nullopt;
        const GridRow* was = source ? read_row(*source) : nullptr;
        if (!was) {
            if (!blank_cells(edited[i])) appended.push_back(edited[i]);
            continue;
        }
        kept.push_back(*source);
        const auto at = stored_row_of(*was);
        // Claimed even when the row is unchanged, so that of two identical rows each stands for a
        // different stored one, and deleting one copy removes just one.
        if (at) taken[*at] = true;
        // An unchanged row without a stored match is dropped here, which lets the other
        // workstation's change or deletion stand.
        if (same_cells(*was, edited[i])) continue;
        if (at)
            out.rows[*at] = edited[i];  // in the stored row's place, keeping its other columns
        else
            appended.push_back(edited[i]);
    }
    // Runs after the edited rows have made their claims, so a deletion cannot take the stored row
    // that a remaining duplicate needs.
    for (std::size_t i = 0; i < read.rows.size() && i < read.rowids.size(); ++i) {
        if (std::find(kept.begin(), kept.end(), read.rowids[i]) != kept.end()) continue;
        if (const auto at = stored_row_of(read.rows[i])) {
            taken[*at] = true;
            removed[*at] = true;
        }
    }
    RebasedGrid result;
    for (std::size_t i = 0; i < out.rows.size(); ++i) {
        if (removed[i]) continue;
        result.rows.push_back(std::move(out.rows[i]));
        result.sources.push_back(out.sources[i]);
    }
    for (GridRow& row : appended) {
        result.rows.push_back(std::move(row));
        result.sources.emplace_back();
    }
    // Removed and appended rows leave the old positions with gaps or repeats.
    for (std::size_t i = 0; i < result.rows.size(); ++i) result.rows[i][0] = std::to_string(i + 1);
    return result;
}

StoreRows rows_to_store(const std::vector<GridRow>& grid, std::string_view lang,
                        const std::vector<std::optional<long long>>& sources, const ClinicGrid& read) {
    StoreRows out;
    out.rows.reserve(grid.size());
    for (std::size_t i = 0; i < grid.size(); ++i) {
        const GridRow& raw = grid[i];
        const std::optional<long long> source = i < sources.size() ? sources[i] : std::nullopt;
        // The cells that still show what the grid read for this row's stored row.
        CellsAsRead as_read{};
        if (source)
            for (std::size_t r = 0; r < read.rows.size() && r < read.rowids.size(); ++r)
                if (read.rowids[r] == *source) {
                    // Compares the untrimmed text, so even an added blank makes the cell count as
                    // typed. Column 0 is never marked.
                    for (int col = 1; col < GRID_TEXT_COLUMNS; ++col)
                        as_read[col] = raw[col] == read.rows[r][col];
                    break;
                }
        GridRow row;
        for (int col = 0; col < GRID_TEXT_COLUMNS; ++col) row[col] = formats::trim(raw[col]);
        // Skipped before the price check, so a bad price in a row without Work does not refuse the
        // save.
        if (row[WORK_COLUMN].empty()) continue;
        // A price text that is no number (kept from older data) is not stored as some other number;
        // one left as read is written back as stored.
        const auto price = is_price_text(row[PRICE_COLUMN]) ? price_value(row[PRICE_COLUMN]) : std::nullopt;
        // One bad price refuses the whole grid; the rows gathered so far are cleared so that no
        // partial list is returned.
        if (!price && !as_read[PRICE_COLUMN]) {
            out.rows.clear();
            out.sources.clear();
            out.as_read.clear();
            out.error = phrasebook::get_t("clinicdesk_bad_price", lang,
                                          {{"row", row[0]}, {"price", row[PRICE_COLUMN]}});
            return out;
        }
        const long long id = all_ascii_digits(row[0]) ? formats::parse_int(row[0]).value_or(1) : 1;
        // The order must follow STANDARD_COLUMNS, as write_rows binds these values by position. An
        // empty price gets here only from a cell marked as read, which write_rows overwrites with
        // the stored cell when it is given the marks.
        out.rows.push_back({id, row[1], database::Value(price), row[3], row[4], row[5]});
        // Pushed together with the row and its marks, so one index fits all three lists even after
        // rows were skipped.
        out.sources.push_back(source);
        out.as_read.push_back(as_read);
    }
    return out;
}

ProfileValues default_profile() {
    ProfileValues values;
    values[profile_index("smtp_server")] = database::LabProfile{}.smtp_server;
    values[profile_index("smtp_port")] = "465";
    values[profile_index("smtp_use_ssl")] = "1";
    return values;
}

// Compares the characters, not the pointers, so callers may pass a name from anywhere.
std::size_t profile_index(std::string_view column) {
    for (std::size_t i = 0; i < PROFILE_COLUMNS.size(); ++i)
        if (column == PROFILE_COLUMNS[i]) return i;
    throw std::out_of_range("no profile column " + std::string(column));
}

std::string tile_text(const std::string& value, bool is_password, const std::string& not_specified) {
    // Tested before the password case, so an unset password shows as not specified. The mask has a
    // fixed length and does not reveal the password's.
    if (value.empty()) return not_specified;
    return is_password ? "********" : value;
}

}  // namespace clinicdesk
