#include <unicode/utf8.h>

#include <charconv>
#include <set>

#include "workbook/workbook.h"
#include "workbook/workbook_package.h"

namespace workbook {

using namespace detail;

namespace {

std::vector<std::string> read_shared_strings(const std::vector<Part>& parts, const std::string& workbook_part,
                                             const ReadLimits& limits) {
    std::vector<std::string> strings;
    for (const auto& rel : read_relationships(parts, workbook_part)) {
        if (!rel.type.ends_with("/sharedStrings") || rel.target.empty()) continue;
        int index = find_part(parts, rel.target);
        if (index < 0) continue;
        pugi::xml_document doc;
        parse_xml(doc, parts[index].data, rel.target, limits.max_xml_nodes);
        for (pugi::xml_node si = doc.document_element().first_child(); si; si = si.next_sibling())
            if (si.type() == pugi::node_element && local_name(si.name()) == "si") {
                if (strings.size() >= limits.max_shared_strings)
                    throw WorkbookError("more than " + std::to_string(limits.max_shared_strings) +
                                        " shared strings");
                strings.push_back(string_item_text(si));
            }
        break;
    }
    return strings;
}

Value cell_value(pugi::xml_node c, const std::vector<std::string>& shared) {
    std::string_view type = attribute(c, "t").value();
    pugi::xml_node v = child(c, "v");
    if (type == "inlineStr") {
        pugi::xml_node is = child(c, "is");
        return is ? Value(string_item_text(is)) : Value();
    }
    if (!v) return {};
    std::string text = element_text(v);
    if (type == "s") {
        std::size_t index = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
        if (ec != std::errc() || end != text.data() + text.size() || index >= shared.size())
            throw WorkbookError("bad shared string index " + text);
        return shared[index];
    }
    if (type == "b") return text == "1" || text == "true";
    if (type == "str" || type == "e" || type == "d") return text;
    if (text.empty()) return {};
    return number_value(text);
}

std::vector<Row> read_sheet_rows(const std::string& data, const std::string& part_name,
                                 const std::vector<std::string>& shared, const ReadLimits& limits) {
    pugi::xml_document doc;
    parse_xml(doc, data, part_name, limits.max_xml_nodes);
    std::vector<Row> rows;
    std::size_t budget_used = 0;
    std::size_t text_bytes = 0;
    pugi::xml_node sheet_data = child(doc.document_element(), "sheetData");
    int row_number = 0;
    for (pugi::xml_node r = sheet_data.first_child(); r; r = r.next_sibling()) {
        if (r.type() != pugi::node_element || local_name(r.name()) != "row") continue;
        if (pugi::xml_attribute ra = attribute(r, "r")) {
            long n = 0;
            std::string_view t = ra.value();
            auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
            if (ec != std::errc() || end != t.data() + t.size() || n < 1 || n > MAX_ROWS)
                throw WorkbookError("bad row number in " + part_name);
            row_number = static_cast<int>(n);
        } else {
            ++row_number;
        }
        int column = 0;
        for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element || local_name(c.name()) != "c") continue;
            int cell_row = row_number;
            if (pugi::xml_attribute ref = attribute(c, "r")) {
                if (!parse_cell_ref(ref.value(), cell_row, column))
                    throw WorkbookError("bad cell reference in " + part_name);
            } else {
                ++column;
            }
            if (column > MAX_COLUMNS || cell_row > MAX_ROWS)
                throw WorkbookError("cell outside the sheet in " + part_name);
            Value value = cell_value(c, shared);
            if (auto* s = std::get_if<std::string>(&value); s && s->empty()) value = {};
            if (is_empty(value)) continue;
            if (auto* s = std::get_if<std::string>(&value)) {
                text_bytes += s->size();
                if (text_bytes > limits.max_text_bytes)
                    throw WorkbookError("the text of " + part_name + " is larger than " +
                                        std::to_string(limits.max_text_bytes >> 20) + " MiB");
            }
            std::size_t ri = static_cast<std::size_t>(cell_row - 1),
                        ci = static_cast<std::size_t>(column - 1);
            // Row slots and cells both count, so a far-away reference cannot allocate without bound.
            std::size_t grow = ri >= rows.size() ? ri + 1 - rows.size() : 0;
            std::size_t current = ri < rows.size() ? rows[ri].size() : 0;
            if (ci >= current) grow += ci + 1 - current;
            if (budget_used + grow > limits.max_cells)
                throw WorkbookError(part_name + " holds more than " + std::to_string(limits.max_cells) +
                                    " cells");
            budget_used += grow;
            if (ri >= rows.size()) rows.resize(ri + 1);
            if (ci >= rows[ri].size()) rows[ri].resize(ci + 1);
            rows[ri][ci] = std::move(value);
        }
    }
    return rows;
}

}  // namespace

namespace detail {

std::vector<Sheet> read_sheets(const std::vector<Part>& parts, const ReadLimits& limits) {
    std::string workbook_part = workbook_part_name(parts);
    int wb_index = find_part(parts, workbook_part);
    if (wb_index < 0) throw WorkbookError("no workbook part");
    pugi::xml_document wb;
    parse_xml(wb, parts[wb_index].data, workbook_part, limits.max_xml_nodes);

    auto rels = read_relationships(parts, workbook_part);
    auto shared = read_shared_strings(parts, workbook_part, limits);

    std::vector<Sheet> sheets;
    pugi::xml_node sheets_node = child(wb.document_element(), "sheets");
    for (pugi::xml_node s = sheets_node.first_child(); s; s = s.next_sibling()) {
        if (s.type() != pugi::node_element || local_name(s.name()) != "sheet") continue;
        Sheet sheet{attribute(s, "name").value(), {}};
        std::string_view id = attribute(s, "id").value();
        std::string target;
        for (const auto& rel : rels)
            if (rel.id == id) target = rel.target;
        int index = target.empty() ? -1 : find_part(parts, target);
        if (index < 0) throw WorkbookError("no data for sheet '" + sheet.name + "'");
        sheet.rows = read_sheet_rows(parts[index].data, target, shared, limits);
        sheets.push_back(std::move(sheet));
    }
    return sheets;
}

}  // namespace detail

std::vector<Sheet> read_workbook_bytes(std::string_view data, const ReadLimits& limits) {
    return read_sheets(read_zip(data, limits.max_part_bytes, limits.max_total_bytes, is_xml_part), limits);
}

std::vector<Sheet> read_workbook(const fs::path& file, const ReadLimits& limits) {
    std::vector<Part> parts = read_zip_file(file, limits.max_part_bytes, limits.max_total_bytes, is_xml_part);
    try {
        return read_sheets(parts, limits);
    } catch (const WorkbookError& e) {
        throw not_readable(file, e);
    }
}

std::string title_text(const Value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<long long>(&v)) return std::to_string(*i);
    if (const auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
    if (const auto* d = std::get_if<double>(&v)) {
        char buffer[32];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *d);
        std::string text(buffer, end);
        if (text.find_first_of(".en") == std::string::npos) text += ".0";
        return text;
    }
    return {};
}

Table as_table(const Sheet& sheet, const ReadLimits& limits) {
    Table table;
    if (sheet.rows.empty()) return table;
    std::size_t width = 0;
    for (const auto& row : sheet.rows) width = std::max(width, row.size());
    // Every row is made as wide as the widest: a lone far-away cell would otherwise pad millions.
    if (width > 0 && sheet.rows.size() > limits.max_table_cells / width)
        throw WorkbookError("the sheet '" + sheet.name + "' spans " + std::to_string(sheet.rows.size()) +
                            " rows and " + std::to_string(width) + " columns, more than the " +
                            std::to_string(limits.max_table_cells) + " cells a sheet may have");
    std::set<std::string> seen;
    const Row& header = sheet.rows.front();
    for (std::size_t i = 0; i < width; ++i) {
        std::string title = i < header.size() ? title_text(header[i]) : std::string();
        if (title.empty()) title = "Unnamed: " + std::to_string(i);
        if (seen.count(title)) {
            std::string candidate;
            for (int k = 1;; ++k) {
                candidate = title + "." + std::to_string(k);
                if (!seen.count(candidate)) break;
            }
            title = candidate;
        }
        seen.insert(title);
        table.titles.push_back(std::move(title));
    }
    for (std::size_t r = 1; r < sheet.rows.size(); ++r) {
        Row row = sheet.rows[r];
        row.resize(width);
        table.rows.push_back(std::move(row));
    }
    return table;
}

std::string column_letters(int column) {
    if (column < 1 || column > MAX_COLUMNS) throw std::out_of_range("column number out of range");
    std::string letters;
    while (column > 0) {
        int rest = (column - 1) % 26;
        letters.insert(letters.begin(), char('A' + rest));
        column = (column - 1) / 26;
    }
    return letters;
}

std::optional<int> column_number(std::string_view letters) {
    int row = 0, column = 0;
    std::string ref = std::string(letters) + "1";
    if (letters.empty() || letters.find_first_of("0123456789") != std::string_view::npos ||
        !parse_cell_ref(ref, row, column))
        return std::nullopt;
    return column;
}

bool same_sheet_name(std::string_view a, std::string_view b) { return iequals_sheet_name(a, b); }

bool is_valid_sheet_name(std::string_view name) {
    std::size_t units = 0;  // UTF-16 code units, as the format counts them
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || std::string_view(":\\/?*[]").find(char(c)) != std::string_view::npos) return false;
        if (!U8_IS_TRAIL(c)) units += (c >= 0xF0) ? 2 : 1;
    }
    return units >= 1 && units <= 31 && name.front() != '\'' && name.back() != '\'';
}

}  // namespace workbook
