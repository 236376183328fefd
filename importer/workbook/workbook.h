// workbook: reading and updating Office Open XML workbooks (.xlsx) through libzip and pugixml.
//
// The reader gives every sheet in workbook order as a grid of values (row 1 first). The editor
// opens a package, writes sheets over in place or appends them, sets column widths and cell fonts,
// and saves the whole package atomically; parts it does not touch are copied byte for byte.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace workbook {

namespace fs = std::filesystem;

// A file that cannot be read or written as a workbook. what() is the whole English message; a
// failure of a named file also carries its kind, the file's name and the library's own words, so
// that the caller can say it in the user's language.
class WorkbookError : public std::runtime_error {
  public:
    // `not_readable`: the file is no workbook this reader can read (detail: libzip's or pugixml's
    // words, or the limit it went past); `cannot_open`, `cannot_read`, `cannot_write`: the file
    // itself failed. An update refused before writing: `not_read_back` (the saved package would not
    // read; detail: why), `sheet_not_read_back` (a written sheet would not read back as written),
    // `sheets_share_part` (the sheet and the other one keep their cells in one part),
    // `sheet_would_change` (a sheet that was not written would change). `other`: what() says it all.
    enum class Kind {
        other,
        not_readable,
        cannot_open,
        cannot_read,
        cannot_write,
        not_read_back,
        sheet_not_read_back,
        sheets_share_part,
        sheet_would_change
    };
    using std::runtime_error::runtime_error;
    WorkbookError(Kind kind, std::string file, std::string detail, const std::string& what)
        : std::runtime_error(what), kind_(kind), file_(std::move(file)), detail_(std::move(detail)) {}
    // A refusal about sheets of the workbook, named by `sheet` (and `other_sheet`).
    static WorkbookError about_sheets(Kind kind, std::string sheet, std::string other_sheet,
                                      const std::string& what) {
        WorkbookError error(kind, {}, {}, what);
        error.sheet_ = std::move(sheet);
        error.other_sheet_ = std::move(other_sheet);
        return error;
    }
    Kind kind() const { return kind_; }
    const std::string& file() const { return file_; }
    const std::string& detail() const { return detail_; }
    const std::string& sheet() const { return sheet_; }
    const std::string& other_sheet() const { return other_sheet_; }

  private:
    Kind kind_ = Kind::other;
    std::string file_;
    std::string detail_;
    std::string sheet_;
    std::string other_sheet_;
};

// One cell: empty, true/false, a whole number, a real number or text. A numeric cell whose text is a
// whole number that fits 64 bits reads as an integer; dates read as their serial numbers, formulas as
// their cached results, error cells as their text ("#N/A").
using Value = std::variant<std::monostate, bool, long long, double, std::string>;
using Row = std::vector<Value>;

inline bool is_empty(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// One sheet as read: rows[0] is row 1. Each row reaches its last non-empty cell; trailing empty rows
// are left out, so a sheet without any value has no rows.
struct Sheet {
    std::string name;
    std::vector<Row> rows;
};

// The XML nodes one cell of a sheet may take, its row's share included.
inline constexpr std::size_t XML_NODES_PER_CELL = 10;
// The XML nodes one part may take beside its cells' (the columns, merged ranges, styles, relationships).
inline constexpr std::size_t XML_NODES_BESIDE_CELLS = 500'000;

// Bounds that keep a hostile file from exhausting memory.
// Bounds set before anything is read, so that a small hostile file cannot make the reader allocate
// without limit; each refusal is a WorkbookError that names the limit.
struct ReadLimits {
    std::size_t max_part_bytes = 64u << 20;      // uncompressed size of one package part that is read
    std::size_t max_total_bytes = 128u << 20;    // uncompressed size of all parts that are read
    std::size_t max_cells = 8'000'000;           // row slots and cells of one sheet, as read
    std::size_t max_table_cells = 1'000'000;     // cells of one sheet as a table (rows x columns)
    std::size_t max_text_bytes = 32u << 20;      // bytes of the text cells of one sheet
    std::size_t max_shared_strings = 1'000'000;  // entries of the shared-strings part
    // Elements, texts and attributes of one XML part, counted over its bytes before it is parsed:
    // each becomes a node of the parsed tree, many times the bytes it takes in the part. A cell is a
    // few of them (its element, its reference, type and style, its value and the value's text, the
    // blanks between, its share of its row's), so the bound follows the cell limit: every sheet
    // within max_table_cells reads, and a part of tiny empty elements stops at that many nodes.
    std::size_t max_xml_nodes = max_table_cells * XML_NODES_PER_CELL;
};

// Reads every sheet in workbook order. Throws WorkbookError when the data is not a readable workbook.
std::vector<Sheet> read_workbook(const fs::path& file, const ReadLimits& limits = {});
std::vector<Sheet> read_workbook_bytes(std::string_view data, const ReadLimits& limits = {});

// A sheet seen as a table: titles from row 1 and the rows under it, every row as wide as the titles.
// An empty title is named "Unnamed: <0-based column>", a repeated one gets ".1", ".2", ... appended.
struct Table {
    std::vector<std::string> titles;
    std::vector<Row> rows;
};
// Throws WorkbookError when the table would hold more than `limits.max_table_cells` cells.
Table as_table(const Sheet& sheet, const ReadLimits& limits = {});

// The text of a title cell: text as is, integers in decimal, reals in shortest round-trip form.
std::string title_text(const Value& v);

// 1 -> "A", 27 -> "AA". Throws std::out_of_range outside 1..16384.
std::string column_letters(int column);
// "A" -> 1, "AA" -> 27; nullopt for anything that is not a column of a sheet.
std::optional<int> column_number(std::string_view letters);

// Whether a sheet name is allowed by the format: 1 to 31 characters, none of : \ / ? * [ ],
// not beginning or ending with an apostrophe.
bool is_valid_sheet_name(std::string_view name);

// Whether two sheet names would name the same sheet: equal, or equal without letter case (Latin, Greek
// and Cyrillic letters), as spreadsheet programs compare them.
bool same_sheet_name(std::string_view a, std::string_view b);

struct Font {
    std::string name = "Calibri";
    double size = 11;
    bool bold = false;
    bool operator==(const Font&) const = default;
};

// An open workbook package being updated. Not thread-safe; one editor per file at a time.
class Editor {
  public:
    // A new workbook whose only sheet is the empty sheet "Sheet1".
    static Editor create();
    // Opens an existing workbook. Throws WorkbookError when it cannot be read as one.
    static Editor open(const fs::path& file, const ReadLimits& limits = {});
    static Editor open_bytes(std::string_view data, const ReadLimits& limits = {});

    Editor(Editor&&) noexcept;
    Editor& operator=(Editor&&) noexcept;
    ~Editor();

    std::vector<std::string> sheet_names() const;
    // The sheet of that name; an exact match first, else one that differs only in letter case (Latin,
    // Greek and Cyrillic letters), since spreadsheet programs refuse two such names in one workbook.
    std::optional<std::size_t> find_sheet(std::string_view name) const;

    // Writes `rows` (row 1 first) from cell A1 to the sheet `name`. An existing sheet of that name
    // keeps its place, its column widths and its other settings, but its cells are cleared first; a
    // new sheet is added after the last one. Returns the sheet's index. Throws WorkbookError for a
    // name that the format does not allow.
    std::size_t write_sheet(std::string_view name, const std::vector<Row>& rows);

    // Width of one column (by its letters) of a sheet, in the format's character units.
    void set_column_width(std::size_t sheet, std::string_view letters, double width);
    // Font of one cell (1-based row and column); the cell is made when it does not exist.
    void set_cell_font(std::size_t sheet, int row, int column, const Font& font);

    // The package as bytes, and written to a file through a temporary file renamed into place.
    // Every sheet given to write_sheet must read back from the package exactly as written, and every
    // other sheet the package held when opened with the cells it had (a part that two sheets share
    // cannot do both); when they would not, both throw WorkbookError saying so, and save() leaves the
    // file as it was.
    std::string save_bytes();
    void save(const fs::path& file);

    struct Package;

  private:
    explicit Editor(std::unique_ptr<Package> package);
    void check_read_back(const std::string& bytes) const;
    std::unique_ptr<Package> package_;
};

}  // namespace workbook
