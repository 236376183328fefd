/*
 * Edits a spreadsheet package in memory, starting either from built-in templates or from an
 * unpacked zip. The package is held as raw part bytes beside parsed trees of the workbook, its
 * relationships and its content types; worksheet and style parts become trees on first use. Edits
 * change the trees, and save_bytes turns them back into bytes, zips the parts and reads the result
 * back before handing it out. Sheets are addressed by their index in the package's sheet list,
 * which write_sheet returns and the width and font calls take. Fonts belong after write_sheet on
 * the same sheet, because writing drops its rows and the cell styles in them.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>
#include <utility>

#include "workbook/workbook.h"
#include "workbook/workbook_package.h"

namespace workbook {

using namespace detail;

namespace {

// The Override lines must name the parts that create() puts in the package. A part without an
// Override falls back to the Default for its extension, so the workbook part would count as plain
// XML if its line were dropped.
constexpr const char* MINIMAL_CONTENT_TYPES =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
    R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
    R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)"
    R"(</Types>)";

// Relationship ids count only within their own rels part, so this rId1 and the rId1 of the
// workbook's relationships do not clash.
constexpr const char* MINIMAL_PACKAGE_RELS =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
    R"(</Relationships>)";

// The r:id must match the worksheet relationship in MINIMAL_WORKBOOK_RELS, and the sheet name must
// equal the one create() puts in `before`, or an untouched Sheet1 would fail the read-back check.
constexpr const char* MINIMAL_WORKBOOK =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
    R"(<bookViews><workbookView/></bookViews>)"
    R"(<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>)";

// Targets are relative to the folder of the workbook part, so worksheets/sheet1.xml stands for
// xl/worksheets/sheet1.xml.
constexpr const char* MINIMAL_WORKBOOK_RELS =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
    R"(</Relationships>)";

// Used by create() and by add_sheet, and parsed like a sheet from a file. It has no `cols`
// element; set_width adds one before sheetData when a width is first set.
constexpr const char* EMPTY_WORKSHEET =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
    R"(<dimension ref="A1"/><sheetViews><sheetView workbookViewId="0"/></sheetViews>)"
    R"(<sheetFormatPr defaultRowHeight="15"/><sheetData/>)"
    R"(<pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/></worksheet>)";

// The single xf in cellXfs is style 0, which cells without an `s` attribute use. The count
// attributes must agree with the number of children, and later additions go to the end so that
// existing indexes keep their meaning.
constexpr const char* MINIMAL_STYLES =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<fonts count="1"><font><sz val="11"/><name val="Calibri"/><family val="2"/></font></fonts>)"
    R"(<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>)"
    R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
    R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
    R"(<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>)"
    R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>)"
    R"(</styleSheet>)";

// Without a precision, to_chars gives the shortest text that parses back to the same double,
// whatever the locale: 0.1 gives "0.1" and 3.0 gives "3". The longest such text has 24 characters,
// so the buffer suffices. No terminator is written, hence the end pointer. Infinities and NaN have
// no number form in a cell, so set_value handles them before calling this.
std::string number_text(double v) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, end);
}

// Raw format adds no indentation or line breaks, so nodes with the same markup give the same text
// wherever they stand. find_or_append relies on this to compare styles.
std::string node_text(pugi::xml_node node) {
    std::ostringstream out;
    node.print(out, "", pugi::format_raw);
    return out.str();
}

// Counts direct children only and compares names without their prefix, so <xf> and <x:xf> both
// count.
int element_count(pugi::xml_node parent, std::string_view local) {
    int n = 0;
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && local_name(c.name()) == local) ++n;
    return n;
}

// The index drops only on a matching element, because the && chain stops before the decrement
// otherwise. In font, comment, font, index 1 is therefore the second font. An index past the last
// match gives a null node.
pugi::xml_node nth_element(pugi::xml_node parent, std::string_view local, int index) {
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && local_name(c.name()) == local && index-- == 0) return c;
    return {};
}

// The child `local` of `parent`; made when missing, after the last of `before` that exists (first otherwise).
pugi::xml_node ensure_child(pugi::xml_node parent, std::string_view local,
                            std::initializer_list<std::string_view> before) {
    // An existing child is returned where it stands, even if that is not the place a new one would
    // get.
    if (auto existing = child(parent, local)) return existing;
    // The new element takes the parent's prefix so that it lands in the same namespace: under
    // <x:worksheet> the child becomes <x:sheetData>.
    std::string name = std::string(prefix_of(parent.name())) + std::string(local);
    pugi::xml_node anchor;
    // Each later match replaces the anchor, so the last one in document order wins, whatever the
    // order of `before`. The place matters because the format fixes the order of these children.
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element)
            for (auto b : before)
                if (local_name(c.name()) == b) anchor = c;
    return anchor ? parent.insert_child_after(name.c_str(), anchor) : parent.prepend_child(name.c_str());
}

// One worksheet part opened for editing, with its rows and cells indexed by number.
struct SheetDoc {
    // Owns the nodes; `data` and the handles in both maps point into this tree and are good only
    // as long as their nodes stay in it.
    pugi::xml_document doc;
    pugi::xml_node data;
    std::string prefix;
    // Sorted by row number, so a lower_bound finds the row that a new one must be put in front of.
    std::map<int, pugi::xml_node> rows;
    // Keyed by {row, column}, which sorts by row first and then from left to right within the row.
    // cell() needs that order to find the neighbour, and finish() to find the last row.
    std::map<std::pair<int, int>, pugi::xml_node> cells;

    // Parses the part and builds both indexes, writing explicit numbers into rows and cells that
    // lack them. `budget` is one count shared by the trees of the package, so it goes by
    // reference. On an exception the object is left half filled; sheet_doc drops it then.
    void load(const std::string& bytes, const std::string& part, const ReadLimits& limits,
              std::size_t& budget) {
        parse_xml(doc, bytes, part, limits, budget);
        pugi::xml_node root = doc.document_element();
        if (local_name(root.name()) != "worksheet") throw WorkbookError("not a worksheet: " + part);
        prefix = prefix_of(root.name());
        // Made when missing, so that `data` can take rows even if the part had no sheetData.
        data =
            ensure_child(root, "sheetData", {"sheetPr", "dimension", "sheetViews", "sheetFormatPr", "cols"});
        // Unnumbered rows count on from the row before them: after a row with r="5", a row without
        // a number becomes 6.
        int row_number = 0;
        for (pugi::xml_node r = data.first_child(); r; r = r.next_sibling()) {
            if (r.type() != pugi::node_element || local_name(r.name()) != "row") continue;
            if (auto number = attribute(r, "r")) {
                row_number = number.as_int();
            } else {
                // Rows may be numbered by position; name them so that rows added later sort right.
                ++row_number;
                r.append_attribute("r") = row_number;
            }
            // A number that cannot be parsed reads as 0 and is refused here too. Repeats are
            // refused because the index can hold only one node for a number.
            if (row_number < 1 || row_number > MAX_ROWS || rows.count(row_number))
                throw WorkbookError("bad row in " + part);
            rows[row_number] = r;
            // Starts again for each row, and follows explicit references: a cell without a
            // reference after B3 becomes C3.
            int column = 0;
            for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
                if (c.type() != pugi::node_element || local_name(c.name()) != "c") continue;
                int cell_row = row_number;
                if (auto ref = attribute(c, "r")) {
                    // The parse fills cell_row and column from the reference, and the row must
                    // agree with the enclosing element: B3 inside row 4 is refused.
                    if (!parse_cell_ref(ref.value(), cell_row, column) || cell_row != row_number)
                        throw WorkbookError("bad cell reference in " + part);
                } else {
                    ++column;
                    c.append_attribute("r") =
                        (column_letters(std::min(column, MAX_COLUMNS)) + std::to_string(row_number)).c_str();
                }
                cells[{row_number, column}] = c;
            }
        }
    }

    // Removes rows and merged areas but leaves the rest of the sheet, such as column widths, as it
    // is.
    void clear() {
        while (data.first_child()) data.remove_child(data.first_child());
        // The handles in both maps now point at removed nodes. Were the entries kept, row() and
        // cell() would hand those nodes out.
        rows.clear();
        cells.clear();
        // A merged area shows only its top left cell, so an old one would hide values written
        // under it.
        pugi::xml_node root = doc.document_element();
        while (auto merged = child(root, "mergeCells")) root.remove_child(merged);
    }

    // Returns the row, made in its sorted place when missing. With rows 2 and 7, asking for 5
    // inserts before 7, and asking for 9 appends at the end.
    pugi::xml_node row(int number) {
        auto it = rows.lower_bound(number);
        if (it != rows.end() && it->first == number) return it->second;
        std::string name = prefix + "row";
        pugi::xml_node node = it == rows.end() ? data.append_child(name.c_str())
                                               : data.insert_child_before(name.c_str(), it->second);
        node.append_attribute("r") = number;
        rows[number] = node;
        return node;
    }

    // Returns the cell, made in column order when missing. With A2 and D2 present, C2 finds D2 as
    // the next entry and goes before it. For F2 the next entry lies in a later row or does not
    // exist, so the cell is appended to row 2.
    pugi::xml_node cell(int r, int c) {
        auto it = cells.lower_bound({r, c});
        if (it != cells.end() && it->first == std::make_pair(r, c)) return it->second;
        // This may add to `rows` but leaves `cells` alone, so the iterator found above stays good.
        pugi::xml_node row_node = row(r);
        std::string name = prefix + "c";
        bool same_row = it != cells.end() && it->first.first == r;
        pugi::xml_node node = same_row ? row_node.insert_child_before(name.c_str(), it->second)
                                       : row_node.append_child(name.c_str());
        node.append_attribute("r") = (column_letters(c) + std::to_string(r)).c_str();
        cells[{r, c}] = node;
        return node;
    }

    // Expects a cell without content, since it adds attributes and children and removes none;
    // write_sheet clears the sheet first and visits each position once. An empty value makes no
    // cell, so gaps in a row take no space.
    void set_value(int r, int c, const Value& value) {
        if (is_empty(value)) return;
        pugi::xml_node node = cell(r, c);
        auto text_cell = [&](std::string_view text) {
            // Inline text sits in the cell itself, so the shared string table of the package need
            // not change.
            node.append_attribute("t") = "inlineStr";
            pugi::xml_node t =
                node.append_child((prefix + "is").c_str()).append_child((prefix + "t").c_str());
            // Without this, spaces at the start or end of the text could be dropped on reading.
            t.append_attribute("xml:space") = "preserve";
            t.text() = encode_text(text).c_str();
        };
        if (const auto* s = std::get_if<std::string>(&value)) {
            text_cell(*s);
        } else if (const auto* b = std::get_if<bool>(&value)) {
            node.append_attribute("t") = "b";
            node.append_child((prefix + "v").c_str()).text() = *b ? "1" : "0";
        } else if (const auto* i = std::get_if<long long>(&value)) {
            // No `t` attribute is set for numbers, since a cell without one is numeric by default.
            node.append_child((prefix + "v").c_str()).text() = std::to_string(*i).c_str();
        } else if (const auto* d = std::get_if<double>(&value)) {
            // The format has no number for infinity or NaN, so these become text. read_form
            // expects the same three words; change both together.
            if (std::isfinite(*d))
                node.append_child((prefix + "v").c_str()).text() = number_text(*d).c_str();
            else
                text_cell(std::isnan(*d) ? "nan" : (*d > 0 ? "inf" : "-inf"));
        }
    }

    // Gives one column its own width. A `col` element can cover a range, so one that contains the
    // column is split. For 2 to 6 and column 4, the copies become 2 to 3 and 5 to 6, keeping the
    // old width and style, and the element itself becomes 4 to 4.
    void set_width(int column, double width) {
        pugi::xml_node root = doc.document_element();
        pugi::xml_node cols = child(root, "cols");
        // The format wants `cols` ahead of sheetData, and directly before it fits whatever else
        // precedes.
        if (!cols) cols = root.insert_child_before((prefix + "cols").c_str(), data);
        // Split any range that covers the column so that only this column changes.
        for (pugi::xml_node c = cols.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element || local_name(c.name()) != "col") continue;
            int min = attribute(c, "min").as_int(), max = attribute(c, "max").as_int();
            if (column < min || column > max) continue;
            // Both copies are taken while the element still has its old bounds, because the left
            // one keeps its `min` and the right one its `max`. Narrowing the element first would
            // lose them.
            if (min < column) {
                pugi::xml_node left = cols.insert_copy_before(c, c);
                attribute(left, "max").set_value(column - 1);
            }
            if (max > column) {
                pugi::xml_node right = cols.insert_copy_after(c, c);
                attribute(right, "min").set_value(column + 1);
            }
            attribute(c, "min").set_value(column);
            attribute(c, "max").set_value(column);
            set_width_attributes(c, width);
            return;
        }
        // No range covers the column, so a new one goes before the first range that starts after
        // it, which keeps ranges ascending. Between 1 to 2 and 8 to 9, column 5 is put before 8.
        pugi::xml_node before;
        for (pugi::xml_node c = cols.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_element && local_name(c.name()) == "col" &&
                attribute(c, "min").as_int() > column) {
                before = c;
                break;
            }
        std::string name = prefix + "col";
        pugi::xml_node node =
            before ? cols.insert_child_before(name.c_str(), before) : cols.append_child(name.c_str());
        node.append_attribute("min") = column;
        node.append_attribute("max") = column;
        set_width_attributes(node, width);
    }

    // Overwrites attributes that exist and adds missing ones, so it serves both a split range and
    // a new element. customWidth marks the width as set on purpose rather than the default.
    static void set_width_attributes(pugi::xml_node col, double width) {
        auto set = [&](const char* name, const std::string& value) {
            pugi::xml_attribute a = attribute(col, name);
            if (!a) a = col.append_attribute(name);
            a.set_value(value.c_str());
        };
        set("width", number_text(width));
        set("customWidth", "1");
    }

    // Brings the stored extent in line with the cells and returns the part's bytes. The tree stays
    // usable, so edits and further saves can follow.
    std::string finish() {
        pugi::xml_node root = doc.document_element();
        pugi::xml_node dimension = ensure_child(root, "dimension", {"sheetPr"});
        std::string ref = "A1";
        // Keys sort by row first, so the last key holds the highest row, while the highest column
        // needs a scan. Cells C2 and A5 give "A1:C5". A sheet without cells keeps "A1".
        if (!cells.empty()) {
            int max_row = cells.rbegin()->first.first, max_col = 1;
            for (const auto& [key, node] : cells) max_col = std::max(max_col, key.second);
            ref = "A1:" + column_letters(max_col) + std::to_string(max_row);
        }
        pugi::xml_attribute a = attribute(dimension, "ref");
        if (!a) a = dimension.append_attribute("ref");
        a.set_value(ref.c_str());
        return serialize_xml(doc);
    }
};

// A written value as the reader gives it back: text with the format's escapes undone (and bad
// UTF-8 mended), a real in its written text form, empty text as no value.
Value read_form(const Value& value) {
    if (const auto* s = std::get_if<std::string>(&value)) {
        // Encoding and decoding again applies the same changes the text goes through on its way
        // into the file, so mended text does not count as a difference.
        std::string text = decode_escapes(encode_text(*s));
        return text.empty() ? Value() : Value(std::move(text));
    }
    if (const auto* d = std::get_if<double>(&value)) {
        if (!std::isfinite(*d)) return std::string(std::isnan(*d) ? "nan" : (*d > 0 ? "inf" : "-inf"));
        // Built from the text and not from the double itself, because 3.0 is written as "3" and
        // the reader sees only that.
        return number_value(number_text(*d));
    }
    return value;
}

// Rows as the reader gives them: each row up to its last value, no empty rows at the end.
std::vector<Row> read_form(const std::vector<Row>& rows) {
    // The row {1, empty, empty} becomes {1}. A row in the middle that ends up without values stays
    // as an empty row, since dropping it would shift the rows below.
    std::vector<Row> out;
    for (const auto& row : rows) {
        Row r;
        for (const auto& v : row) r.push_back(read_form(v));
        while (!r.empty() && is_empty(r.back())) r.pop_back();
        out.push_back(std::move(r));
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

}  // namespace

// The state behind an Editor. Once a part has a tree here, the tree is the current form and the
// bytes in `parts` are behind until save_bytes renews them.
struct Editor::Package {
    // Adding or erasing parts moves the entries, so indexes and references into this list must not
    // be kept across such calls; parts are looked up by name each time.
    std::vector<Part> parts;
    std::string workbook_part;
    std::string workbook_rels_part;
    pugi::xml_document workbook;
    pugi::xml_document rels;
    pugi::xml_document content_types;
    pugi::xml_node sheets_node;
    std::string rel_prefix;  // prefix of the relationships namespace in the workbook part

    struct SheetState {
        pugi::xml_node node;  // the <sheet> element of the workbook part
        // Empty when no relationship matches the sheet's id. Such a sheet stays in the list, and
        // sheet_doc refuses it.
        std::string part;
        // Null until the sheet is first edited; save_bytes leaves the bytes of sheets without a
        // tree alone.
        std::unique_ptr<SheetDoc> doc;
        std::string rel_id;  // the workbook relationship that names its part
    };
    // In the order of the <sheet> elements. Entries are only appended after init, so an index
    // stays good and can serve as the key of `written` and as a position in `before`.
    std::vector<SheetState> sheets;
    // What write_sheet put on each sheet, by index: the saved package must read back the same.
    std::map<std::size_t, std::vector<Row>> written;
    // Every sheet as the package held it when opened (nullopt when the reader cannot read it): the
    // sheets that were not written must read back the same after the save.
    std::optional<std::vector<Sheet>> before;
    ReadLimits limits;  // those the package was opened with; the read-back check keeps them
    std::size_t tree_budget = ReadLimits{}.max_tree_bytes;  // what the trees held may still take

    // Null until a font is first set, so a package whose fonts are not changed keeps its styles
    // part as it was.
    std::unique_ptr<pugi::xml_document> styles;
    std::string styles_part;
    // Font text to position in the fonts list; xf_ids does the same from {base style, font} to a
    // cell style. The cached positions hold because both lists only grow at the end.
    std::map<std::string, int> font_ids;
    std::map<std::pair<int, int>, int> xf_ids;
    // Set by write_sheet and acted on in save_bytes, so several writes lead to one removal per
    // save.
    bool drop_calc_chain = false;

    // Adds an empty part when none has the name, which is how a missing relationships or content
    // types part enters the package on saving. The reference holds only until `parts` next
    // changes.
    Part& part(const std::string& name) {
        int index = find_part(parts, name);
        if (index < 0) {
            parts.push_back({name, {}});
            return parts.back();
        }
        return parts[index];
    }

    // Parses the part, or the fallback when it is missing, and returns the name as the package
    // spells it. A missing part is not added here.
    std::string parse_part_or(pugi::xml_document& doc, const std::string& name, const char* fallback) {
        int index = find_part(parts, name);
        parse_xml(doc, index < 0 ? std::string(fallback) : parts[index].data, name, limits, tree_budget);
        return index < 0 ? name : parts[index].name;
    }

    // Needs `parts` and `limits` set, and runs once per package, since it appends to `sheets`. The
    // workbook part comes first because its folder decides where its relationships lie and how
    // their targets resolve.
    void init() {
        // The member was set from default limits, before the caller's own were known.
        tree_budget = limits.max_tree_bytes;
        workbook_part = workbook_part_name(*memory_source(parts), limits);
        // Checked before parsing, so that a missing workbook part gets its own error instead of a
        // parse of the empty fallback.
        if (find_part(parts, workbook_part) < 0)
            throw WorkbookError::damaged(WorkbookError::Damage::structure, {}, {}, "no workbook part");
        workbook_part = parse_part_or(workbook, workbook_part, "");
        pugi::xml_node root = workbook.document_element();
        if (local_name(root.name()) != "workbook")
            throw WorkbookError::damaged(WorkbookError::Damage::structure, workbook_part, {},
                                         "not a workbook part: " + workbook_part);
        workbook_rels_part = rels_part_of(workbook_part);
        workbook_rels_part = parse_part_or(
            rels, workbook_rels_part,
            R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"/>)");
        parse_part_or(content_types, "[Content_Types].xml",
                      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)");

        // The sheet's id attribute belongs to the relationships namespace, so new sheets must use
        // whichever prefix the root binds to it. If there is none, "r" is declared on the root.
        if (auto p = prefix_for_namespace(root, NS_REL)) {
            rel_prefix = *p;
        } else {
            root.append_attribute("xmlns:r") = NS_REL;
            rel_prefix = "r:";
        }
        sheets_node = ensure_child(
            root, "sheets", {"fileVersion", "fileSharing", "workbookPr", "workbookProtection", "bookViews"});
        for (pugi::xml_node s = sheets_node.first_child(); s; s = s.next_sibling()) {
            if (s.type() != pugi::node_element || local_name(s.name()) != "sheet") continue;
            // Found as the reader finds it, so that both see the same part behind the sheet.
            std::string id = attribute(s, "id").value();
            std::string target;
            // The loop does not stop at the first match, so the last relationship with this id
            // decides the target.
            for (pugi::xml_node r = rels.document_element().first_child(); r; r = r.next_sibling())
                if (r.type() == pugi::node_element && id == attribute(r, "Id").value())
                    target = resolve_target(workbook_part, attribute(r, "Target").value());
            sheets.push_back({s, target, nullptr, id});
        }
    }

    // Whether a relationship of the workbook other than `except_type` points at `part`, or a sheet
    // keeps its cells there: a part made or dropped by the editor must be no other part's.
    bool part_in_use(const std::string& part, std::string_view except_type = {}) const {
        // Sheets are checked whatever `except_type` says. Part names in a package are compared
        // without regard to case.
        for (const auto& sheet : sheets)
            if (!sheet.part.empty() && iequals_ascii(sheet.part, part)) return true;
        for (pugi::xml_node r = rels.document_element().first_child(); r; r = r.next_sibling()) {
            if (r.type() != pugi::node_element) continue;
            if (!except_type.empty() && std::string_view(attribute(r, "Type").value()) == except_type)
                continue;
            if (iequals_ascii(resolve_target(workbook_part, attribute(r, "Target").value()), part))
                return true;
        }
        return false;
    }

    // A file name beside the workbook part ("worksheets/sheet3.xml") that no part has and no
    // relationship names: `stem` + `ext` first when `plain_first`, then with 1, 2, ... after the stem.
    std::string unused_file(const std::string& stem, const std::string& ext, bool plain_first) {
        const std::string folder = folder_of(workbook_part);
        // With sheet1.xml and sheet2.xml taken, the stem "worksheets/sheet" gives
        // worksheets/sheet3.xml. With `plain_first`, "styles" tries styles.xml, then styles1.xml.
        // A name that only a relationship mentions is passed over too, or that relationship would
        // suddenly lead to the new part.
        for (int n = plain_first ? 0 : 1;; ++n) {
            std::string file = stem + (n == 0 ? std::string() : std::to_string(n)) + ext;
            if (find_part(parts, folder + file) < 0 && !part_in_use(folder + file)) return file;
        }
    }

    // The sheet's part as a tree; without its old cells when `to_be_cleared` (they are never read).
    SheetDoc& sheet_doc(std::size_t index, bool to_be_cleared = false) {
        if (index >= sheets.size()) throw std::out_of_range("no such sheet");
        SheetState& state = sheets[index];
        // Parsed once; later calls return the same tree and ignore `to_be_cleared`. A tree loaded
        // earlier for a width or font can thus still hold cells.
        if (!state.doc) {
            const std::string name = attribute(state.node, "name").value();
            int part_index = state.part.empty() ? -1 : find_part(parts, state.part);
            if (part_index < 0)
                throw WorkbookError::damaged(WorkbookError::Damage::sheet, {}, name,
                                             "no data for sheet '" + name + "'");
            state.part = parts[part_index].name;
            // Built aside and moved into the state only after loading succeeds. A failed load
            // leaves the sheet without a tree, so no half-read sheet gets saved.
            auto doc = std::make_unique<SheetDoc>();
            const std::string& data = parts[part_index].data;
            try {
                doc->load(to_be_cleared ? sheet_without_cells(data, state.part, limits) : data, state.part,
                          limits, tree_budget);
            } catch (const WorkbookError& e) {
                throw e.in_sheet(name);
            }
            state.doc = std::move(doc);
        }
        return *state.doc;
    }

    // Finds the lowest free number: with rId1 and rId3 taken it gives rId2. The id is not reserved
    // until add_relationship uses it.
    std::string unused_rel_id() {
        for (int k = 1;; ++k) {
            std::string id = "rId" + std::to_string(k);
            bool used = false;
            for (pugi::xml_node r = rels.document_element().first_child(); r && !used; r = r.next_sibling())
                used = r.type() == pugi::node_element && id == attribute(r, "Id").value();
            if (!used) return id;
        }
    }

    // `target` is relative to the workbook's folder, as unused_file returns it, not a full part
    // name.
    void add_relationship(const std::string& id, const char* type, const std::string& target) {
        pugi::xml_node rel = rels.document_element().append_child("Relationship");
        rel.append_attribute("Id") = id.c_str();
        rel.append_attribute("Type") = type;
        rel.append_attribute("Target") = target.c_str();
    }

    // Content types name parts with a leading slash, which the names in `parts` lack. An entry for
    // the same part is updated in place, since a part may have only one Override.
    void add_override(const std::string& part_name, const char* content_type) {
        pugi::xml_node types = content_types.document_element();
        std::string name = "/" + part_name;
        for (pugi::xml_node o = types.first_child(); o; o = o.next_sibling())
            if (o.type() == pugi::node_element && iequals_ascii(attribute(o, "PartName").value(), name)) {
                attribute(o, "ContentType").set_value(content_type);
                return;
            }
        pugi::xml_node o = types.append_child((std::string(prefix_of(types.name())) + "Override").c_str());
        o.append_attribute("PartName") = name.c_str();
        o.append_attribute("ContentType") = content_type;
    }

    // Makes the four pieces a sheet needs: the part, the relationship to it, its content type and
    // the <sheet> element. The element's id must equal the relationship's, or the sheet would lead
    // nowhere.
    std::size_t add_sheet(std::string_view name) {
        std::string folder = folder_of(workbook_part);
        std::string file = unused_file("worksheets/sheet", ".xml", false);
        parts.push_back({folder + file, EMPTY_WORKSHEET});
        std::string id = unused_rel_id();
        add_relationship(id, REL_WORKSHEET, file);
        add_override(folder + file, CT_WORKSHEET);
        // A sheetId must be unique but need not follow the sheet's position, so the next one is
        // the highest plus one: ids 1 and 7 give 8.
        long max_id = 0;
        for (const auto& s : sheets) max_id = std::max<long>(max_id, attribute(s.node, "sheetId").as_int());
        pugi::xml_node node =
            sheets_node.append_child((std::string(prefix_of(sheets_node.name())) + "sheet").c_str());
        node.append_attribute("name") = std::string(name).c_str();
        node.append_attribute("sheetId") = max_id + 1;
        node.append_attribute((rel_prefix + "id").c_str()) = id.c_str();
        // The tree is left null; sheet_doc parses the template when the sheet is first needed.
        sheets.push_back({node, folder + file, nullptr, id});
        return sheets.size() - 1;
    }

    // Returns the root of the style sheet, finding or making its part on the first call. Later
    // calls use the kept tree.
    pugi::xml_node styles_root() {
        if (!styles) {
            std::string target;
            for (pugi::xml_node r = rels.document_element().first_child(); r; r = r.next_sibling())
                if (r.type() == pugi::node_element &&
                    std::string_view(attribute(r, "Type").value()) == REL_STYLES)
                    target = resolve_target(workbook_part, attribute(r, "Target").value());
            // A styles relationship that points at a sheet's part, or at a part that another
            // relationship names too (shared strings, say), is not followed: the styles written
            // there would replace that part. A styles part of its own is made instead.
            if (!target.empty() && part_in_use(target, REL_STYLES)) target.clear();
            // Two cases need a new part. If the relationship names a part the package lacks, the
            // part is made under that name. If there is no usable relationship, a free name is
            // picked and a relationship added as well.
            if (target.empty() || find_part(parts, target) < 0) {
                if (target.empty()) {
                    const std::string file = unused_file("styles", ".xml", true);
                    target = folder_of(workbook_part) + file;
                    add_relationship(unused_rel_id(), REL_STYLES, file);
                }
                add_override(target, CT_STYLES);
                parts.push_back({target, MINIMAL_STYLES});
            }
            styles_part = parts[find_part(parts, target)].name;
            // Kept only once parsed: a styles part that cannot be read is never written back.
            auto doc = std::make_unique<pugi::xml_document>();
            parse_xml(*doc, parts[find_part(parts, target)].data, styles_part, limits, tree_budget);
            styles = std::move(doc);
        }
        return styles->document_element();
    }

    // Index of `candidate` among the children `local` of `list`, appended when no equal one exists.
    static int find_or_append(pugi::xml_node list, std::string_view local, pugi::xml_node candidate) {
        // Equality is by text, so attribute order and prefix count. A style that means the same
        // but is written differently is not found, and the candidate is appended.
        std::string wanted = node_text(candidate);
        int index = 0;
        for (pugi::xml_node c = list.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element || local_name(c.name()) != local) continue;
            if (node_text(c) == wanted) return index;
            ++index;
        }
        // A copy is needed because the candidate belongs to another document. `index` now equals
        // the number of elements found, which is the position of the new one: after three fonts it
        // is 3, and the count becomes 4.
        list.append_copy(candidate);
        pugi::xml_attribute count = attribute(list, "count");
        if (!count) count = list.append_attribute("count");
        count.set_value(index + 1);
        return index;
    }

    int font_id(const Font& font) {
        // Line breaks keep the fields apart: bold Arial at 10 gives "Arial", "10" and "b" on three
        // lines. A repeated font is answered from the map without a walk through the list.
        std::string key = font.name + "\n" + number_text(font.size) + (font.bold ? "\nb" : "");
        if (auto it = font_ids.find(key); it != font_ids.end()) return it->second;
        pugi::xml_node root = styles_root();
        pugi::xml_node fonts = ensure_child(root, "fonts", {"numFmts"});
        std::string p(prefix_of(fonts.name()));
        // The font is built in a document of its own, so that the real list changes only if no
        // equal font is there. The template's Calibri 11 also has a family element, so asking for
        // plain Calibri 11 adds a second font.
        pugi::xml_document scratch;
        pugi::xml_node f = scratch.append_child((p + "font").c_str());
        if (font.bold) f.append_child((p + "b").c_str());
        f.append_child((p + "sz").c_str()).append_attribute("val") = number_text(font.size).c_str();
        f.append_child((p + "name").c_str()).append_attribute("val") = font.name.c_str();
        return font_ids[key] = find_or_append(fonts, "font", f);
    }

    // Gives a cell style equal to `base` except for its font. The base is copied, so number
    // format, fill, border and alignment carry over, and setting a font twice on a cell replaces
    // only the font.
    int xf_id(int base, int font) {
        if (auto it = xf_ids.find({base, font}); it != xf_ids.end()) return it->second;
        pugi::xml_node root = styles_root();
        pugi::xml_node xfs =
            ensure_child(root, "cellXfs", {"numFmts", "fonts", "fills", "borders", "cellStyleXfs"});
        std::string p(prefix_of(xfs.name()));
        pugi::xml_document scratch;
        pugi::xml_node xf;
        // A base index that the list does not have falls back to a style with its ids at 0.
        if (pugi::xml_node base_xf = nth_element(xfs, "xf", base)) {
            xf = scratch.append_copy(base_xf);
        } else {
            xf = scratch.append_child((p + "xf").c_str());
            for (const char* a : {"numFmtId", "fontId", "fillId", "borderId", "xfId"})
                xf.append_attribute(a) = 0;
        }
        auto set = [&](const char* name, int value) {
            pugi::xml_attribute a = attribute(xf, name);
            if (!a) a = xf.append_attribute(name);
            a.set_value(value);
        };
        set("fontId", font);
        set("applyFont", 1);
        // With an empty list and font 1, the plain style takes index 0 and the font style becomes
        // index 1 with a count of 2. Without this step the font style would be index 0 and show on
        // cells that have no style.
        if (element_count(xfs, "xf") == 0) {
            // A style list must start with the default style, which cells without a style use.
            pugi::xml_node plain = xfs.append_child((p + "xf").c_str());
            for (const char* a : {"numFmtId", "fontId", "fillId", "borderId", "xfId"})
                plain.append_attribute(a) = 0;
            pugi::xml_attribute count = attribute(xfs, "count");
            (count ? count : xfs.append_attribute("count")).set_value(1);
        }
        return xf_ids[{base, font}] = find_or_append(xfs, "xf", xf);
    }

    // Drops the relationship, the part and its content type together, so that none is left naming
    // something gone. The chain is optional, and spreadsheet programs build it again.
    void remove_calc_chain() {
        pugi::xml_node list = rels.document_element();
        for (pugi::xml_node r = list.first_child(); r;) {
            // Fetched ahead, because removing the node below ends its sibling links.
            pugi::xml_node next = r.next_sibling();
            const std::string id = attribute(r, "Id").value();
            // A relationship that a sheet goes through is kept whatever its type says, or the
            // sheet would lose its cells.
            const bool names_sheet = std::any_of(sheets.begin(), sheets.end(),
                                                 [&](const SheetState& sheet) { return sheet.rel_id == id; });
            if (r.type() == pugi::node_element && !names_sheet &&
                std::string_view(attribute(r, "Type").value()).ends_with("/calcChain")) {
                // The target must be read before its node is removed, and the node removed before
                // part_in_use is asked, since that would otherwise find this very relationship.
                std::string target = resolve_target(workbook_part, attribute(r, "Target").value());
                list.remove_child(r);
                r = next;
                // A part that a sheet or another relationship still uses is no calculation chain.
                if (part_in_use(target)) continue;
                if (int index = find_part(parts, target); index >= 0) parts.erase(parts.begin() + index);
                pugi::xml_node types = content_types.document_element();
                for (pugi::xml_node o = types.first_child(); o;) {
                    pugi::xml_node next_o = o.next_sibling();
                    if (o.type() == pugi::node_element &&
                        iequals_ascii(attribute(o, "PartName").value(), "/" + target))
                        types.remove_child(o);
                    o = next_o;
                }
                continue;
            }
            r = next;
        }
    }
};

Editor::Editor(std::unique_ptr<Package> package) : package_(std::move(package)) {}
// These are defined where Package is complete, which unique_ptr needs in order to delete it. A
// moved-from Editor has no package and may only be assigned to or destroyed.
Editor::Editor(Editor&&) noexcept = default;
Editor& Editor::operator=(Editor&&) noexcept = default;
Editor::~Editor() = default;

// `before` is set by hand to one empty Sheet1, so if other sheets are written and this one is not,
// it must read back empty. The default limits apply.
Editor Editor::create() {
    auto package = std::make_unique<Package>();
    package->parts = {
        {"[Content_Types].xml", MINIMAL_CONTENT_TYPES}, {"_rels/.rels", MINIMAL_PACKAGE_RELS},
        {"xl/workbook.xml", MINIMAL_WORKBOOK},          {"xl/_rels/workbook.xml.rels", MINIMAL_WORKBOOK_RELS},
        {"xl/worksheets/sheet1.xml", EMPTY_WORKSHEET},  {"xl/styles.xml", MINIMAL_STYLES}};
    package->init();
    package->before = std::vector<Sheet>{Sheet("Sheet1")};
    return Editor(std::move(package));
}

namespace {

// Every part is kept (those not touched are written back as they were), all of them within the
// limit of what the parts unpack to together.
void opened(Editor::Package& package, std::vector<Part> parts, const ReadLimits& limits) {
    package.parts = std::move(parts);
    package.limits = limits;
    package.init();
    // Only the reading of the sheets is caught; errors from init reach the caller. On failure
    // `before` stays nullopt, and check_read_back then skips its comparison of unwritten sheets.
    try {
        package.before = read_sheets(*memory_source(package.parts), limits);
    } catch (const WorkbookError&) {
        // Its sheets cannot be told: the read-back of the saved package fails the same way.
    }
}

}  // namespace

Editor Editor::open_bytes(std::string_view data, const ReadLimits& limits) {
    auto package = std::make_unique<Package>();
    opened(*package, read_zip(data, limits.max_part_bytes, limits.max_total_bytes), limits);
    return Editor(std::move(package));
}

Editor Editor::open(const fs::path& file, const ReadLimits& limits) {
    // Outside the try block, so errors from reading the zip pass on as they are, while errors
    // found in its parts are thrown again with the file named.
    std::vector<Part> parts = read_zip_file(file, limits.max_part_bytes, limits.max_total_bytes);
    auto package = std::make_unique<Package>();
    try {
        opened(*package, std::move(parts), limits);
    } catch (const WorkbookError& e) {
        throw not_readable(file, e);
    }
    return Editor(std::move(package));
}

// Read from the workbook tree, so added sheets and changed spellings show at once.
std::vector<std::string> Editor::sheet_names() const {
    std::vector<std::string> names;
    for (const auto& s : package_->sheets) names.emplace_back(attribute(s.node, "name").value());
    return names;
}

// An exact match anywhere wins over one that differs in case: with "Data" and "data", asking for
// "data" gives index 1.
std::optional<std::size_t> Editor::find_sheet(std::string_view name) const {
    const auto& sheets = package_->sheets;
    for (std::size_t i = 0; i < sheets.size(); ++i)
        if (name == attribute(sheets[i].node, "name").value()) return i;
    for (std::size_t i = 0; i < sheets.size(); ++i)
        if (iequals_sheet_name(name, attribute(sheets[i].node, "name").value())) return i;
    return std::nullopt;
}

// Replaces the cells of the named sheet, or adds the sheet when no name matches. The name and size
// checks come before the first change, so input they refuse leaves the package as it was.
std::size_t Editor::write_sheet(std::string_view name, const std::vector<Row>& rows) {
    if (!is_valid_sheet_name(name)) throw WorkbookError("Invalid sheet name: '" + std::string(name) + "'");
    if (rows.size() > static_cast<std::size_t>(MAX_ROWS)) throw WorkbookError("Too many rows for one sheet");
    for (const auto& row : rows)
        if (row.size() > static_cast<std::size_t>(MAX_COLUMNS))
            throw WorkbookError("Too many columns for one sheet");
    std::size_t index;
    if (auto found = find_sheet(name)) {
        index = *found;
        // The match may differ in case, and the sheet then takes the new spelling: writing "data"
        // over "Data" renames it.
        attribute(package_->sheets[index].node, "name").set_value(std::string(name).c_str());
    } else {
        index = package_->add_sheet(name);
    }
    SheetDoc& doc = package_->sheet_doc(index, true);
    // Needed even though the part is loaded without cells, because a tree from an earlier call
    // still has them, and set_value expects none.
    doc.clear();
    // Formulas elsewhere may have pointed at the old cells; the calculation chain would then be stale.
    package_->drop_calc_chain = true;
    // The input counts from 0 and the sheet from 1, so rows[0][0] lands in A1. The size checks
    // above keep the casts in range.
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < rows[r].size(); ++c)
            doc.set_value(static_cast<int>(r + 1), static_cast<int>(c + 1), rows[r][c]);
    // Replaces the record of an earlier write to the same sheet, so only the last one is checked
    // on saving.
    package_->written[index] = rows;
    return index;
}

// Loads the sheet with its cells, as nothing here replaces them.
void Editor::set_column_width(std::size_t sheet, std::string_view letters, double width) {
    auto column = column_number(letters);
    if (!column) throw std::invalid_argument("not a column: " + std::string(letters));
    package_->sheet_doc(sheet).set_width(*column, width);
}

void Editor::set_cell_font(std::size_t sheet, int row, int column, const Font& font) {
    if (row < 1 || row > MAX_ROWS || column < 1 || column > MAX_COLUMNS)
        throw std::out_of_range("no such cell");
    SheetDoc& doc = package_->sheet_doc(sheet);
    // Made when missing, so an empty cell can carry a font too. It then also counts towards the
    // extent that finish() writes.
    pugi::xml_node cell = doc.cell(row, column);
    pugi::xml_attribute style = attribute(cell, "s");
    // A cell without a style starts from style 0, the default. The font must be in the list first,
    // because the style refers to it by index.
    int xf = package_->xf_id(style ? style.as_int() : 0, package_->font_id(font));
    if (!style) style = cell.append_attribute("s");
    style.set_value(xf);
}

// The editor stays usable afterwards: trees are written into `parts` but kept, so more edits and
// another save can follow.
std::string Editor::save_bytes() {
    Package& p = *package_;
    // Comes before the trees are serialized, because it changes the relationships and the content
    // types.
    if (p.drop_calc_chain) p.remove_calc_chain();
    for (auto& s : p.sheets)
        if (s.doc) p.part(s.part).data = s.doc->finish();
    if (p.styles) p.part(p.styles_part).data = serialize_xml(*p.styles);
    p.part(p.workbook_part).data = serialize_xml(p.workbook);
    p.part(p.workbook_rels_part).data = serialize_xml(p.rels);
    p.part("[Content_Types].xml").data = serialize_xml(p.content_types);

    // Collected only after the last call that may add a part, since growing `parts` would leave
    // these pointers dangling. The content types go first in the zip, by custom, for readers that
    // look there first.
    std::vector<const Part*> order;
    int types = find_part(p.parts, "[Content_Types].xml");
    order.push_back(&p.parts[types]);
    for (std::size_t i = 0; i < p.parts.size(); ++i)
        if (static_cast<int>(i) != types) order.push_back(&p.parts[i]);
    std::string bytes = write_zip(order);
    // Throws when the package does not read back as expected, so the caller never receives those
    // bytes.
    check_read_back(bytes);
    return bytes;
}

void Editor::check_read_back(const std::string& bytes) const {
    // A workbook whose parts name each other in ways the format does not foresee could still hide
    // what was written: such a package is refused here, before any file is written.
    const Package& p = *package_;
    // When only widths or fonts changed there are no written rows to compare, and the whole check
    // is skipped, unwritten sheets included.
    if (p.written.empty()) return;
    std::vector<Sheet> sheets;
    try {
        // Uses the limits the package was opened with, so a result that has grown past them is
        // refused as well.
        sheets = read_workbook_bytes(bytes, p.limits);
    } catch (const WorkbookError& e) {
        throw WorkbookError::not_read_back_for(
            e, std::string("The workbook would not read back after the update, so it was not written: ") +
                   e.what());
    }
    for (const auto& [index, rows] : p.written) {
        const std::string name = attribute(p.sheets[index].node, "name").value();
        // The size test comes first because it guards the access to sheets[index]. The rows are
        // compared in read_form, since trailing empty values and text escapes would differ from
        // the caller's input without being an error.
        if (index >= sheets.size() || sheets[index].name != name || sheets[index].rows() != read_form(rows))
            throw WorkbookError::about_sheets(WorkbookError::Kind::sheet_not_read_back, name, {},
                                              "The sheet '" + name +
                                                  "' would not read back as written (the workbook's parts "
                                                  "point at each other in a way this "
                                                  "program cannot update), so the workbook was not written");
    }
    if (!p.before) return;
    // The sheets that were not written keep their cells: a part that a written sheet shares with
    // them (two sheets pointing at one part) must not change them behind the user's back.
    for (std::size_t index = 0; index < p.before->size(); ++index) {
        // Written sheets were compared above and are meant to differ from `before`.
        if (p.written.count(index)) continue;
        const Sheet& was = (*p.before)[index];
        if (index < sheets.size() && sheets[index] == was) continue;
        // Looks for a cause to name: a written sheet whose part is the same as this one's. If none
        // is found, the more general error below is thrown.
        for (const auto& [written, rows] : p.written) {
            if (!p.sheets[index].part.empty() &&
                iequals_ascii(p.sheets[index].part, p.sheets[written].part)) {
                const std::string other = attribute(p.sheets[written].node, "name").value();
                throw WorkbookError::about_sheets(
                    WorkbookError::Kind::sheets_share_part, was.name, other,
                    "The sheets '" + was.name + "' and '" + other +
                        "' keep their cells in one part of the workbook, so writing one would change the "
                        "other; the workbook was not written");
            }
        }
        throw WorkbookError::about_sheets(
            WorkbookError::Kind::sheet_would_change, was.name, {},
            "The sheet '" + was.name +
                "' would change with the update (the workbook's parts point at each other in a way this "
                "program cannot update), so the workbook was not written");
    }
}

// save_bytes finishes before write_workbook_file is entered, so a failure to build or check the
// package leaves the file on disk untouched.
void Editor::save(const fs::path& file, const replace_file::Turn* turn) {
    write_workbook_file(file, save_bytes(), turn);
}

}  // namespace workbook
