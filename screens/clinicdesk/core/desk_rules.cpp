#include "clinicdesk/core/desk_rules.h"

#include <cmath>
#include <stdexcept>

#include "database/queries.h"
#include "formats/formats.h"
#include "phrasebook/phrasebook.h"

namespace clinicdesk {

namespace {

std::string replace_char(std::string text, char from, char to) {
    for (char& c : text)
        if (c == from) c = to;
    return text;
}

bool all_ascii_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The numeric form of a grid cell: whole numbers without a fraction, others in the shortest form.
std::string number_text(double v) {
    if (!std::isfinite(v)) return formats::float_text(v);
    if (v == std::floor(v)) return v == 0.0 ? "0" : formats::fixed_text(v, 0);
    return formats::float_text(v);
}

}  // namespace

std::string table_name_of(std::string_view typed) { return replace_char(formats::trim(typed), ' ', '_'); }

std::string shown_name_of(std::string_view table) { return replace_char(std::string(table), '_', ' '); }

std::optional<std::string> refused_name_key(std::string_view table) {
    if (table.empty()) return "clinicdesk_name_empty";
    if (!database::is_clinic_table_name(table)) return "clinicdesk_name_reserved";
    return std::nullopt;
}

std::string cell_text(const database::Value& v, int column) {
    if (v.is_null()) return "";
    const bool numeric = column == PRICE_COLUMN || column == 5;
    if (v.is_int()) return std::to_string(v.as_int());
    if (v.is_real()) return numeric ? number_text(v.as_real()) : formats::float_text(v.as_real());
    if (numeric)
        if (auto number = formats::parse_real(v.as_text())) return number_text(*number);
    return v.as_text();
}

std::vector<GridRow> grid_rows(const std::vector<std::vector<database::Value>>& stored) {
    std::vector<GridRow> rows;
    rows.reserve(stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        GridRow row;
        row[0] = std::to_string(i + 1);
        for (int col = 1; col < GRID_TEXT_COLUMNS && col < static_cast<int>(stored[i].size()); ++col)
            row[col] = cell_text(stored[i][col], col);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string price_digits(std::string_view text) {
    const std::string trimmed = formats::trim(text);
    std::string out = !trimmed.empty() && trimmed[0] == '-' ? "-" : "";
    for (char c : trimmed) {
        if (c == ',') c = '.';
        if ((c >= '0' && c <= '9') || c == '.') out += c;
    }
    return out;
}

std::optional<double> price_value(std::string_view text) {
    const std::string digits = price_digits(text);
    if (digits.empty() || digits == "-") return 0.0;
    return formats::parse_real(digits);
}

std::vector<PasteLine> paste_lines(std::string_view clipboard) {
    if (clipboard.find('\t') == std::string_view::npos) return {};
    std::string text;
    for (char c : formats::trim(clipboard))
        if (c != '\r') text += c;
    std::vector<PasteLine> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line =
            std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
        PasteLine parsed;
        const std::size_t tab = line.find('\t');
        parsed.work = formats::trim(line.substr(0, tab));
        if (tab != std::string_view::npos) {
            const std::size_t next_tab = line.find('\t', tab + 1);
            std::string price(line.substr(
                tab + 1, next_tab == std::string_view::npos ? std::string_view::npos : next_tab - tab - 1));
            std::erase(price, ' ');
            const std::string digits = price_digits(price);
            parsed.price = digits.empty() || digits == "-" ? "0" : digits;
        }
        lines.push_back(std::move(parsed));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

StoreRows rows_to_store(const std::vector<GridRow>& grid, std::string_view lang) {
    StoreRows out;
    out.rows.reserve(grid.size());
    for (const GridRow& raw : grid) {
        GridRow row;
        for (int col = 0; col < GRID_TEXT_COLUMNS; ++col) row[col] = formats::trim(raw[col]);
        if (row[WORK_COLUMN].empty()) continue;
        const auto price = price_value(row[PRICE_COLUMN]);
        if (!price) {
            out.rows.clear();
            out.error = phrasebook::get_t("clinicdesk_bad_price", lang,
                                          {{"row", row[0]}, {"price", row[PRICE_COLUMN]}});
            return out;
        }
        const long long id = all_ascii_digits(row[0]) ? formats::parse_int(row[0]).value_or(1) : 1;
        out.rows.push_back({id, row[1], *price, row[3], row[4], row[5]});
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

std::size_t profile_index(std::string_view column) {
    for (std::size_t i = 0; i < PROFILE_COLUMNS.size(); ++i)
        if (column == PROFILE_COLUMNS[i]) return i;
    throw std::out_of_range("no profile column " + std::string(column));
}

std::string tile_text(const std::string& value, bool is_password, const std::string& not_specified) {
    if (value.empty()) return not_specified;
    return is_password ? "********" : value;
}

}  // namespace clinicdesk
