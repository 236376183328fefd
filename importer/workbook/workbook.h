// workbook: reading and updating Office Open XML workbooks (.xlsx) through libzip, libexpat and pugixml.
//
// The reader gives every sheet in workbook order with the values it holds. It reads the sheets and
// the shared strings as a stream of XML events (libexpat) straight from the package, never as a
// tree, and keeps only the values: an empty cell or row, or the columns before a far-away cell, take
// nothing. The editor
// opens a package, writes sheets over in place or appends them, sets column widths and cell fonts,
// and saves the whole package atomically; parts it does not touch are copied byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "replace_file/replace_file.h"

namespace workbook {

namespace fs = std::filesystem;

// A file that cannot be read or written as a workbook. what() is the whole English message; a
// failure also carries its kind, the file's name, where the workbook is damaged and the library's
// own words, so that the caller can say it in the user's language.
class WorkbookError : public std::runtime_error {
  public:
    // `not_readable`: the file is no workbook this reader can read (damage(): where; detail(): the
    // library's or the parser's words); `too_large`: it holds more than a limit of ReadLimits allows
    // (limit(): which, sheet(): the sheet it is about, when one; amount(): the limit's figure);
    // `cannot_open`, `cannot_read`, `cannot_write`: the file itself failed (error_code(): the
    // system's error number, when one). An update refused before writing: `not_read_back` (the saved
    // package would not read; cause(): why), `sheet_not_read_back` (a written sheet would not read back
    // as written), `sheets_share_part` (the sheet and the other one keep their cells in one part),
    // `sheet_would_change` (a sheet that was not written would change). `other`: what() says it all.
    enum class Kind {
        other,
        not_readable,
        too_large,
        cannot_open,
        cannot_read,
        cannot_write,
        not_read_back,
        sheet_not_read_back,
        sheets_share_part,
        sheet_would_change
    };
    // Where a `not_readable` workbook is damaged: the file is no package of parts at all (`package`),
    // a part that holds its structure (`structure`; part(): which, when known), its shared texts, or
    // the part of the sheet named by sheet().
    enum class Damage { none, package, structure, shared_strings, sheet };
    // What a `too_large` workbook holds too much of.
    enum class Limit {
        none,
        sheet_cells,     // the cells of a sheet as a grid (ReadLimits::max_cells)
        table_cells,     // a sheet as a table, rows x columns (max_table_cells); rows(), columns()
        sheet_text,      // the text of a sheet's cells, in MiB (max_text_bytes)
        sheet_bytes,     // a sheet's part unpacked, in MiB (max_part_bytes)
        shared_strings,  // the shared strings (max_shared_strings)
        shared_bytes,    // the shared strings' part unpacked, in MiB (max_part_bytes)
        part_bytes,      // another part unpacked, in MiB (max_part_bytes)
        total_bytes,     // the parts unpacked together, in MiB (max_total_bytes)
        kept_bytes,      // the values of the sheets up to sheet() as kept, in MiB (max_kept_bytes)
        tree_bytes,      // the parts the editor updates as trees, in MiB (max_tree_bytes)
        xml_depth,       // elements open at once in a part (max_xml_depth)
        xml_attributes,  // attributes of one element (max_xml_attributes)
        xml_markup,      // bytes of one tag, comment or declaration, in KiB (max_markup_bytes)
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
    // A workbook that holds too much: what of, of which sheet (empty: of the workbook), the limit.
    static WorkbookError too_much(Limit limit, std::string sheet, std::size_t amount, const std::string& what,
                                  std::size_t rows = 0, std::size_t columns = 0) {
        WorkbookError error(Kind::too_large, {}, {}, what);
        error.sheet_ = std::move(sheet);
        error.excess_ = {limit, amount, rows, columns};
        return error;
    }
    // A workbook damaged `where`: in the part `part` (structure) or in the sheet `sheet`. `what`
    // is the library's or the parser's own words.
    static WorkbookError damaged(Damage where, std::string part, std::string sheet, const std::string& what) {
        WorkbookError error(Kind::not_readable, {}, what, what);
        error.damage_ = where;
        error.part_ = std::move(part);
        error.sheet_ = std::move(sheet);
        return error;
    }
    // A file that failed (`cannot_open`, `cannot_read`, `cannot_write`) with the system's error `code`.
    static WorkbookError of_system(Kind kind, std::string file, int code, const std::string& what) {
        WorkbookError error(kind, std::move(file), {}, what);
        error.error_code_ = code;
        return error;
    }
    // The update was refused because the saved package would not read back, for `cause`.
    static WorkbookError not_read_back_for(const WorkbookError& cause, const std::string& what) {
        WorkbookError error(Kind::not_read_back, {}, cause.what(), what);
        error.cause_ = std::make_shared<const WorkbookError>(cause);
        return error;
    }
    // The same error told of the workbook `file`, its whole English message `what`: a refusal for a
    // limit stays one, any other becomes `not_readable` with `detail` (damaged where it was, or as a
    // package when that is unknown).
    WorkbookError of_file(std::string file, std::string detail, const std::string& what) const {
        WorkbookError error = *this;
        static_cast<std::runtime_error&>(error) = std::runtime_error(what);
        if (kind_ != Kind::too_large) {
            error.kind_ = Kind::not_readable;
            if (damage_ == Damage::none) error.damage_ = Damage::package;
        }
        error.file_ = std::move(file);
        error.detail_ = std::move(detail);
        return error;
    }
    // The same error of the part that holds the cells of the sheet `sheet`: a refusal for a limit
    // names the sheet, any other failure says that the sheet is damaged.
    WorkbookError in_sheet(const std::string& sheet) const {
        WorkbookError error = *this;
        if (kind_ == Kind::too_large) {
            if (error.sheet_.empty()) error.sheet_ = sheet;
            return error;
        }
        error.kind_ = Kind::not_readable;
        error.damage_ = Damage::sheet;
        error.sheet_ = sheet;
        if (error.detail_.empty()) error.detail_ = what();
        return error;
    }
    // The same error of a part of the workbook (`where`: structure, of the part `part`, or the shared
    // strings): a refusal for a limit stays as it is.
    WorkbookError in_part(Damage where, const std::string& part) const {
        if (kind_ == Kind::too_large || damage_ != Damage::none) return *this;
        WorkbookError error = *this;
        error.kind_ = Kind::not_readable;
        error.damage_ = where;
        error.part_ = part;
        if (error.detail_.empty()) error.detail_ = what();
        return error;
    }
    Kind kind() const { return kind_; }
    Damage damage() const { return damage_; }
    Limit limit() const { return excess_.limit; }
    std::size_t amount() const { return excess_.amount; }
    std::size_t rows() const { return excess_.rows; }
    std::size_t columns() const { return excess_.columns; }
    const std::string& file() const { return file_; }
    const std::string& detail() const { return detail_; }
    const std::string& part() const { return part_; }
    const std::string& sheet() const { return sheet_; }
    const std::string& other_sheet() const { return other_sheet_; }
    int error_code() const { return error_code_; }
    const WorkbookError* cause() const { return cause_.get(); }

  private:
    Kind kind_ = Kind::other;
    Damage damage_ = Damage::none;
    std::string file_;
    std::string detail_;
    std::string part_;
    std::string sheet_;
    std::string other_sheet_;
    int error_code_ = 0;
    std::shared_ptr<const WorkbookError> cause_;
    struct Excess {
        Limit limit = Limit::none;
        std::size_t amount = 0, rows = 0, columns = 0;
    } excess_;
};

// One cell: empty, true/false, a whole number, a real number or text. A numeric cell whose text is a
// whole number that fits 64 bits reads as an integer; dates read as their serial numbers, formulas as
// their cached results, error cells as their text ("#N/A").
using Value = std::variant<std::monostate, bool, long long, double, std::string>;
using Row = std::vector<Value>;

inline bool is_empty(const Value& v) { return std::holds_alternative<std::monostate>(v); }

namespace detail {
struct SharedStrings;
}

// One sheet as read: its values by row and column. Only values are kept (16 bytes each and their
// text); a shared string is kept once for the whole workbook, however many cells show it.
class Sheet {
  public:
    std::string name;

    Sheet() = default;
    // A sheet of these rows (rows[0] is row 1); empty cells and empty texts hold no value.
    explicit Sheet(std::string name, const std::vector<Row>& rows = {});

    // Rows up to the last that holds a value, and columns up to the last that holds one.
    std::size_t row_count() const;
    std::size_t column_count() const;
    std::size_t value_count() const { return cells_.size(); }
    // The sheet as rows: rows[0] is row 1, each row reaches its last value, trailing empty rows are
    // left out (a sheet without any value has no rows).
    std::vector<Row> rows() const;
    // Calls `visit(row, column, value)` (0-based) for every value, row by row, left to right.
    template <typename Visit>
    void for_each(Visit&& visit) const {
        for (const Cell& c : cells_) visit(std::size_t(c.row), std::size_t(c.column), value_of(c));
    }
    // Same name and same values in the same cells.
    bool operator==(const Sheet& other) const;

    // Building, as the reader does: a value at 0-based `row` and `column` (a later one at the same
    // cell replaces an earlier one); `finish` puts the cells in order once all are added.
    void add(std::uint32_t row, std::uint32_t column, const Value& value);
    void add_shared(std::uint32_t row, std::uint32_t column, std::uint32_t index);
    void use_shared(std::shared_ptr<const detail::SharedStrings> shared);
    void finish();
    // What the values take as kept, their own texts included (the shared strings apart): 16 bytes a
    // value and the bytes of its text (what finish() leaves them).
    std::size_t kept_bytes() const { return cells_.size() * sizeof(Cell) + text_.size(); }

  private:
    enum class Kind : std::uint8_t { boolean, integer, real, text, shared };
    struct Cell {
        std::uint32_t row = 0;
        std::uint16_t column = 0;
        Kind kind = Kind::boolean;
        bool flag = false;
        union {
            long long integer = 0;
            double real;
            struct {
                std::uint32_t at, size;
            } text;
            std::uint32_t shared;
        };
    };
    static_assert(sizeof(Cell) == 16);
    Value value_of(const Cell& c) const;
    void push(Cell cell);

    std::vector<Cell> cells_;
    std::string text_;
    std::shared_ptr<const detail::SharedStrings> shared_;
    bool ordered_ = true;
};

// Bounds that keep a hostile file from exhausting memory, set before anything is read, so that a
// small hostile file cannot make the reader allocate without limit; each refusal is a WorkbookError
// of the kind `too_large` that names the limit (and the sheet, when it is about one). The reader
// judges them while it reads: a sheet that goes past one is refused before the next sheet is read.
// Each lies far beyond what a laboratory's workbooks hold.
struct ReadLimits {
    std::size_t max_part_bytes = 64u << 20;      // uncompressed size of one package part that is read
    std::size_t max_total_bytes = 128u << 20;    // uncompressed size of all parts that are read
    std::size_t max_cells = 8'000'000;           // row slots and cells of one sheet as a grid would hold
                                                 // them (each row up to its last value); only counted
    std::size_t max_table_cells = 1'000'000;     // cells of one sheet as a table (rows x columns)
    std::size_t max_text_bytes = 32u << 20;      // bytes of the text cells of one sheet
    std::size_t max_shared_strings = 1'000'000;  // entries of the shared-strings part
    // The values of all sheets as kept (16 bytes a value and its text) and the shared strings: room
    // for several sheets as large as a table may be.
    std::size_t max_kept_bytes = 128u << 20;
    // What the parts that the editor updates take as trees together (the workbook, its relationships,
    // the content types, the styles, the sheets written over without their old cells), reckoned from
    // their bytes before each is parsed: a spreadsheet program's largest styles take a third of it.
    // The reader reads every part as a stream, never as a tree.
    std::size_t max_tree_bytes = 64u << 20;
    // The markup of every part, streamed or parsed as a tree, counted before the parser holds it:
    // elements open at once, attributes of one element, and the bytes of one tag, comment,
    // processing instruction or document type declaration (a parser holds each whole).
    std::size_t max_xml_depth = 256;
    std::size_t max_xml_attributes = 10'000;
    std::size_t max_markup_bytes = 1u << 20;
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
    // `turn`: the file's writers' turn (replace_file::Turn) when the caller holds it over its read
    // and its write.
    std::string save_bytes();
    void save(const fs::path& file, const replace_file::Turn* turn = nullptr);

    struct Package;

  private:
    explicit Editor(std::unique_ptr<Package> package);
    void check_read_back(const std::string& bytes) const;
    std::unique_ptr<Package> package_;
};

}  // namespace workbook
