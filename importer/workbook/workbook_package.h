// Internals shared by the workbook reader and editor: the zip package, part-name resolution,
// namespace-agnostic XML lookups and the format's text escapes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
// The parts of a package as the reader takes them: their names (each once, in archive order) and
// sizes from the directory, and the bytes of one part on request, in pieces, so that no part need
// be held whole. Throws WorkbookError when a part cannot be read (its check sum included).
class PartSource {
  public:
    virtual ~PartSource() = default;
    virtual std::size_t count() const = 0;
    virtual const std::string& name(std::size_t index) const = 0;
    virtual std::size_t size(std::size_t index) const = 0;
    virtual void read(std::size_t index, const std::function<void(std::string_view)>& piece) const = 0;
    // Index of the part named `name` (ASCII case ignored); -1.
    int find(std::string_view name) const;
    // The whole part.
    std::string bytes(std::size_t index) const;
};

// The parts of a zip archive in memory or in a file (kept open while the source lives); only those
// for which `wanted` holds. WorkbookError when the archive cannot be opened, naming the file when
// there is one (WorkbookError::Kind cannot_open or cannot_read when the file itself fails).
std::unique_ptr<PartSource> zip_source(std::string_view data,
                                       const std::function<bool(const std::string&)>& wanted);
std::unique_ptr<PartSource> zip_file_source(const fs::path& file,
                                            const std::function<bool(const std::string&)>& wanted);
// Parts already unpacked.
std::unique_ptr<PartSource> memory_source(const std::vector<Part>& parts);

// The shared strings of a workbook, one after another in one text.
struct SharedStrings {
    std::string text;
    std::vector<std::uint32_t> ends;  // where each string ends in `text`
    std::string_view at(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(text).substr(begin, ends[i] - begin);
    }
};

// An XML part read as a stream of events (libexpat, without namespace processing: names keep their
// prefixes, local_name drops them). A handler may throw; the parse stops and the error passes on.
// Declarations of a document type are refused, so that no entity expands; the markup is bounded by
// the limits' depth, attributes and markup bytes before expat holds it.
class XmlEvents {
  public:
    virtual ~XmlEvents() = default;
    // `attributes`: name, value, name, value, ..., nullptr.
    virtual void start(std::string_view name, const char** attributes) = 0;
    virtual void end(std::string_view name) = 0;
    virtual void text(std::string_view text) = 0;
};
// Streams the part `index` of `source` through `events`; WorkbookError naming `what` when the part
// is not well-formed XML (damaged in that part, unless a handler said where) or goes past a limit.
void stream_xml(const PartSource& source, std::size_t index, const std::string& what, XmlEvents& events,
                const ReadLimits& limits);
// The same over bytes in memory.
void stream_xml(std::string_view data, const std::string& what, XmlEvents& events, const ReadLimits& limits);
// The value of the attribute whose local name is `local` (xmlns attributes left out); nullptr.
const char* attribute_value(const char** attributes, std::string_view local);

// The bytes of a sheet's part without its cells (the content of its <sheetData>), for a sheet that
// is written over; its rows and cells are checked as the editor checks a sheet it opens (WorkbookError
// naming `part`), as is the XML.
std::string sheet_without_cells(const std::string& data, const std::string& part, const ReadLimits& limits);
// "x:c" -> "c"
std::string_view local_of(std::string_view name);

// A part that unpacks to more than `max_part_bytes` (a sheet's when `limit` says so, named `sheet`),
// and parts that unpack to more than `max_total_bytes` together.
WorkbookError part_too_large(const std::string& name, std::size_t size, std::size_t max_part_bytes,
                             WorkbookError::Limit limit = WorkbookError::Limit::part_bytes,
                             const std::string& sheet = {});
WorkbookError parts_too_large(std::size_t max_total_bytes);

// Writes the bytes of a saved package to `file` whole or not at all, through replace_file: the
// file a symbolic link leads to is written, its owner, group, mode, ACL and extended attributes
// stay, a file of several names (or that only the write in place can keep) is written over behind
// a kept copy of its old bytes, and a read-only file is refused. `turn` is the file's writers' turn
// when the caller holds it. WorkbookError `cannot_write` naming `file`, with the system's error,
// when it fails.
void write_workbook_file(const fs::path& file, const std::string& bytes,
                         const replace_file::Turn* turn = nullptr);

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

// What parsing an XML part as a tree takes at least, reckoned over its bytes alone without building
// anything: the bytes of its nodes (elements, texts, comments and the like), attributes and copy,
// the depth of its elements and the most attributes of one element.
struct TreeCost {
    std::size_t bytes = 0;
    std::size_t depth = 0;
    std::size_t attributes = 0;
};
TreeCost tree_cost(std::string_view data);
// Parses a part as a tree, taking what it costs from `budget` (the bytes that the trees held with it
// may still take). Before anything is parsed, throws WorkbookError naming the part when the tree
// would take more than is left of `budget`, or its markup goes past the depth or the attributes of
// `limits`; after, when it is not well-formed.
void parse_xml(pugi::xml_document& doc, const std::string& data, std::string_view part_name,
               const ReadLimits& limits, std::size_t& budget);
std::string serialize_xml(const pugi::xml_document& doc);

// The format's "_xHHHH_" escapes, for characters XML cannot carry.
std::string decode_escapes(std::string_view text);
// Appends to `out` the text of `text` from its start with its escapes undone, up to `stop` or past
// it, to the end of an escape that begins before `stop`; returns where it stopped.
std::size_t decode_escapes_into(std::string_view text, std::size_t stop, std::string& out);
// Valid UTF-8 (bad bytes become U+FFFD) with control characters and literal "_xHHHH_" escaped.
std::string encode_text(std::string_view text);

// "B12" -> row 12, column 2; false when it is not a valid cell reference.
bool parse_cell_ref(std::string_view ref, int& row, int& column);

bool iequals_ascii(std::string_view a, std::string_view b);
// Sheet names compared as spreadsheet programs do, without letter case: ASCII, Latin-1, Latin
// Extended-A, Greek and Cyrillic letters are folded; other characters must match exactly.
bool iequals_sheet_name(std::string_view a, std::string_view b);

// The sheets of a package as read_workbook_bytes reads them.
std::vector<Sheet> read_sheets(const PartSource& source, const ReadLimits& limits);
// `error` (a reader's error) as the error of the workbook `file`.
WorkbookError not_readable(const fs::path& file, const WorkbookError& error);

struct Relationship {
    std::string id;
    std::string type;
    std::string target;  // resolved part name; empty for external targets
};
// The relationships of the part `source` (from its .rels part, read as a stream; empty when it has
// none).
std::vector<Relationship> read_relationships(const PartSource& parts, std::string_view source,
                                             const ReadLimits& limits);
// The main workbook part named by the package relationships ("xl/workbook.xml" when they name none).
std::string workbook_part_name(const PartSource& parts, const ReadLimits& limits);
// A whole number as an integer, any other number as a real; text that is no number stays text.
Value number_value(std::string_view text);

}  // namespace workbook::detail
