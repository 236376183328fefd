// Internals shared by the workbook reader and editor: the zip package, part-name resolution,
// namespace-agnostic XML lookups and the format's text escapes.
#pragma once

#include <cstdint>
#include <functional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "workbook/workbook.h"

namespace workbook::detail {

inline constexpr const char* NS_MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr const char* NS_REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr const char* NS_PKG_REL = "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr const char* NS_CONTENT_TYPES =
    "http://schemas.openxmlformats.org/package/2006/content-types";
inline constexpr const char* REL_OFFICE_DOCUMENT =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
inline constexpr const char* REL_WORKSHEET =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
inline constexpr const char* REL_STYLES =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
inline constexpr const char* CT_WORKSHEET =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
inline constexpr const char* CT_STYLES =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml";

inline constexpr int MAX_ROWS = 1048576;
inline constexpr int MAX_COLUMNS = 16384;

struct Part {
    std::string name;
    std::string data;
};

// Every file entry of a zip archive, in archive order. Throws WorkbookError.
// Reads the parts for which `wanted` holds (all when it is empty); throws WorkbookError when one is
// larger than `max_part_bytes` or all together larger than `max_total_bytes`, before unpacking it.
std::vector<Part> read_zip(std::string_view data, std::size_t max_part_bytes,
                           std::size_t max_total_bytes = SIZE_MAX,
                           const std::function<bool(const std::string&)>& wanted = {});
// The same, read from the file as libzip needs it (the package is never held whole); WorkbookError
// naming the file when it cannot be opened or read.
std::vector<Part> read_zip_file(const fs::path& file, std::size_t max_part_bytes, std::size_t max_total_bytes,
                                const std::function<bool(const std::string&)>& wanted = {});
// Only the XML parts, which are all a reader needs: pictures and embedded objects are never unpacked.
bool is_xml_part(const std::string& name);
// A zip archive of the given parts, in the given order, deflated.
std::string write_zip(const std::vector<const Part*>& parts);

// Index of the part whose name equals `name` (ASCII case ignored, as package part names are); -1.
int find_part(const std::vector<Part>& parts, std::string_view name);

// The part name that a relationship target points at, seen from the part `source`
// ("xl/workbook.xml" + "worksheets/sheet1.xml" -> "xl/worksheets/sheet1.xml"; "/xl/a.xml" -> "xl/a.xml").
std::string resolve_target(std::string_view source, std::string_view target);
// "xl/workbook.xml" -> "xl/_rels/workbook.xml.rels"
std::string rels_part_of(std::string_view part);
// Folder of a part with a trailing "/", or "" at the root.
std::string folder_of(std::string_view part);

// Local name of an element or attribute ("x:sheet" -> "sheet").
std::string_view local_name(const char* qualified);
std::string_view prefix_of(const char* qualified);  // "x:sheet" -> "x:", "sheet" -> ""
pugi::xml_node child(pugi::xml_node node, std::string_view local);
pugi::xml_attribute attribute(pugi::xml_node node, std::string_view local);
// Prefix (with ":") that the document root binds to `ns`, nullopt when it binds none.
std::optional<std::string> prefix_for_namespace(pugi::xml_node root, std::string_view ns);

// What parsing an XML part will make, counted over its bytes alone without building anything.
struct XmlCount {
    std::size_t nodes = 0;  // at least the nodes (elements, texts, comments and the like) and attributes
    std::size_t cells = 0;  // the elements that become a value: a sheet's cells, the shared strings
};
XmlCount count_xml(std::string_view data);
std::size_t xml_nodes(std::string_view data);  // count_xml(data).nodes
// Parses a part; throws WorkbookError naming the part when it is not well-formed, or, before it is
// parsed, when it would make more than `max_nodes` nodes and attributes, hold more cells or strings
// than `max_nodes` / XML_NODES_PER_CELL, or more nodes than those cells take
// (XML_NODES_BESIDE_CELLS and XML_NODES_PER_CELL a cell).
void parse_xml(pugi::xml_document& doc, const std::string& data, std::string_view part_name,
               std::size_t max_nodes = ReadLimits{}.max_xml_nodes);
std::string serialize_xml(const pugi::xml_document& doc);

// Text of a <t> element (all its character data).
std::string element_text(pugi::xml_node node);
// Text of a string item (<si> or <is>): plain <t>, or the runs' <t>, phonetic hints left out.
std::string string_item_text(pugi::xml_node item);

// The format's "_xHHHH_" escapes, for characters XML cannot carry.
std::string decode_escapes(std::string_view text);
// Valid UTF-8 (bad bytes become U+FFFD) with control characters and literal "_xHHHH_" escaped.
std::string encode_text(std::string_view text);

// "B12" -> row 12, column 2; false when it is not a valid cell reference.
bool parse_cell_ref(std::string_view ref, int& row, int& column);

bool iequals_ascii(std::string_view a, std::string_view b);
// Sheet names compared as spreadsheet programs do, without letter case: ASCII, Latin-1, Latin
// Extended-A, Greek and Cyrillic letters are folded; other characters must match exactly.
bool iequals_sheet_name(std::string_view a, std::string_view b);

// The sheets of a package's parts as read_workbook_bytes reads them.
std::vector<Sheet> read_sheets(const std::vector<Part>& parts, const ReadLimits& limits);
// `error` (a reader's error) as the error of the workbook `file`.
WorkbookError not_readable(const fs::path& file, const WorkbookError& error);

struct Relationship {
    std::string id;
    std::string type;
    std::string target;  // resolved part name; empty for external targets
};
// The relationships of the part `source` (from its .rels part; empty when it has none).
std::vector<Relationship> read_relationships(const std::vector<Part>& parts, std::string_view source);
// The main workbook part named by the package relationships ("xl/workbook.xml" when they name none).
std::string workbook_part_name(const std::vector<Part>& parts);
// A whole number as an integer, any other number as a real; text that is no number stays text.
Value number_value(std::string_view text);

}  // namespace workbook::detail
