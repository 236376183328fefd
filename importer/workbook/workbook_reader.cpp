/*
 * Reads a spreadsheet package into sheets held as compact lists of their non-blank cells, and
 * turns such a sheet into a table with unique column titles. Part sizes are checked first, then
 * the workbook part and its relationships tell which part holds which sheet, then the shared
 * strings are read, and last the sheets in workbook order. Shared strings must be complete before
 * a sheet is read, because cells keep only an index into them and the sheets hold them jointly.
 * XML arrives as events, and the handlers track depth to know where they are, so no tree is built.
 * A sheet has to be finished after its last cell: its size, rows and comparison rely on cells
 * sorted by row and column.
 */
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "workbook/workbook.h"
#include "workbook/workbook_package.h"

namespace workbook {

using namespace detail;
using Limit = WorkbookError::Limit;

// ---- Sheet ----

Sheet::Sheet(std::string name_, const std::vector<Row>& rows) : name(std::move(name_)) {
    // Blank values add no cell, so trailing blanks do not survive the round trip: a row of 1 and a
    // blank comes back from rows() as just 1, and blank rows at the end vanish.
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < rows[r].size(); ++c)
            add(static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c), rows[r][c]);
    finish();
}

// Watches the order while appending, so that finish() sorts just the sheets that need it. The
// comparison is strict: a repeated position counts as out of order too. Once ordered_ is false it
// stays so until finish().
void Sheet::push(Cell cell) {
    if (!cells_.empty() && ordered_) {
        const Cell& last = cells_.back();
        ordered_ = last.row < cell.row || (last.row == cell.row && last.column < cell.column);
    }
    cells_.push_back(cell);
}

// Text goes to the end of text_ and the cell keeps its offset and length. With "ab" and then "cde"
// in an empty sheet, the second cell holds offset 2, size 3. Since offsets are used and not
// pointers, text_ may move as it grows and cells may be sorted freely.
void Sheet::add(std::uint32_t row, std::uint32_t column, const Value& value) {
    Cell cell;
    cell.row = row;
    cell.column = static_cast<std::uint16_t>(column);
    if (const auto* s = std::get_if<std::string>(&value)) {
        // An empty string leaves no cell, as a blank does. It therefore does not replace an
        // earlier value given for the same position.
        if (s->empty()) return;
        cell.kind = Kind::text;
        cell.text = {static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(s->size())};
        text_ += *s;
    } else if (const auto* b = std::get_if<bool>(&value)) {
        cell.kind = Kind::boolean;
        cell.flag = *b;
    } else if (const auto* i = std::get_if<long long>(&value)) {
        cell.kind = Kind::integer;
        cell.integer = *i;
    } else if (const auto* d = std::get_if<double>(&value)) {
        cell.kind = Kind::real;
        cell.real = *d;
    } else {
        return;
    }
    push(cell);
}

// Takes the index unchecked, and value_of() later looks it up unchecked as well. The caller must
// have compared it with the number of shared strings, as SheetReader::end_cell does.
void Sheet::add_shared(std::uint32_t row, std::uint32_t column, std::uint32_t index) {
    Cell cell;
    cell.row = row;
    cell.column = static_cast<std::uint16_t>(column);
    cell.kind = Kind::shared;
    cell.shared = index;
    push(cell);
}

// Needed before the value of a shared cell is asked for, since value_of() follows shared_
// directly. Shared ownership keeps the strings alive as long as one sheet still uses them.
void Sheet::use_shared(std::shared_ptr<const SharedStrings> shared) { shared_ = std::move(shared); }

void Sheet::finish() {
    // Kept as long as the workbook is: no room left over from growing.
    cells_.shrink_to_fit();
    text_.shrink_to_fit();
    if (ordered_) return;
    // Out of order, or one cell given twice: in order, the last of each cell kept.
    auto before = [](const Cell& a, const Cell& b) {
        return a.row < b.row || (a.row == b.row && a.column < b.column);
    };
    // The sort must be stable: cells at the same position then stay in the order they were added,
    // and the last one is the newest.
    std::stable_sort(cells_.begin(), cells_.end(), before);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < cells_.size(); ++i) {
        // Skips a cell whose successor has the same position. For A1=1, A1=2, B1=3 the first is
        // skipped, and A1=2 and B1=3 move to slots 0 and 1. The text of a dropped cell stays in
        // text_, because removing it would shift the offsets of the others.
        if (i + 1 < cells_.size() && !before(cells_[i], cells_[i + 1])) continue;
        cells_[kept++] = cells_[i];
    }
    cells_.resize(kept);
    cells_.shrink_to_fit();
    ordered_ = true;
}

Value Sheet::value_of(const Cell& c) const {
    switch (c.kind) {
        case Kind::boolean:
            return c.flag;
        case Kind::integer:
            return c.integer;
        case Kind::real:
            return c.real;
        case Kind::text:
            // Copies the text, so the value returned does not depend on the sheet staying alive or
            // unchanged.
            return std::string(std::string_view(text_).substr(c.text.at, c.text.size));
        case Kind::shared:
            return std::string(shared_->at(c.shared));
    }
    return {};
}

// The last cell has the highest row only once the cells are in order, so finish() must have run. A
// last cell in row index 4 gives 5, counting blank rows above it.
std::size_t Sheet::row_count() const { return cells_.empty() ? 0 : std::size_t(cells_.back().row) + 1; }

std::size_t Sheet::column_count() const {
    std::size_t width = 0;
    // Columns need a full scan: the order is by row first, so the widest cell can be anywhere.
    for (const Cell& c : cells_) width = std::max<std::size_t>(width, std::size_t(c.column) + 1);
    return width;
}

std::vector<Row> Sheet::rows() const {
    std::vector<Row> out(row_count());
    for (const Cell& c : cells_) {
        Row& row = out[c.row];
        // Each row ends at its last cell, so rows differ in width. Ascending columns matter here:
        // with a smaller column after a larger one, resize would cut off values already set.
        row.resize(std::size_t(c.column) + 1);
        row[c.column] = value_of(c);
    }
    return out;
}

bool Sheet::operator==(const Sheet& other) const {
    if (name != other.name || cells_.size() != other.cells_.size()) return false;
    for (std::size_t i = 0; i < cells_.size(); ++i) {
        const Cell &a = cells_[i], &b = other.cells_[i];
        // Compares values and not cells, because the same text may be held by one sheet as its own
        // and by the other as a shared string, at different offsets or indexes.
        if (a.row != b.row || a.column != b.column || value_of(a) != other.value_of(b)) return false;
    }
    return true;
}

// ---- reading ----

namespace {

std::string sheet_words(const std::string& sheet) { return "the sheet '" + sheet + "'"; }

// The text of a string item or a value as it streams in: its "_xHHHH_" escapes undone piece by
// piece, so that what is held is the text the cell becomes, checked against what it may take.
class TextCollector {
  public:
    void clear() {
        raw_.clear();
        text_.clear();
    }
    // Gathers raw text until 64 KiB are there, then decodes it and checks the result against
    // `room`. Shorter text is not checked here: the callers judge it when the string or cell ends.
    // `too_long` is expected to throw.
    void add(std::string_view piece, std::size_t room, const std::function<void()>& too_long) {
        raw_ += piece;
        if (raw_.size() < (64u << 10)) return;
        // An escape is seven bytes: the last six may begin one that the next piece ends.
        const std::size_t used = decode_escapes_into(raw_, raw_.size() - 6, text_);
        // What was not decoded stays at the front of raw_ for the next piece. From 65536 bytes the
        // stop is 65530: an escape beginning at 65529 is complete and decoded, one beginning at
        // 65530 waits for its seventh byte.
        raw_.erase(0, used);
        if (text_.size() > room) too_long();
    }
    // Ends one element's text (the escapes of each are undone apart).
    void close() {
        // Decodes the whole rest, as nothing more can complete an escape here. Must run at the end
        // of each element, or text() lacks what is still in raw_.
        decode_escapes_into(raw_, raw_.size(), text_);
        raw_.clear();
    }
    const std::string& text() const { return text_; }
    std::string& text() { return text_; }

  private:
    std::string raw_;
    std::string text_;
};

// Reads a string item (<si>, <is>) from its events: the text of its <t> children, and of the first
// <t> of each of its runs (<r>); phonetic hints and everything else are left out. Depths count from
// the item (1: its children).
struct StringItem {
    TextCollector text;
    int t_depth = 0;         // the depth of the <t> being read, 0 outside one
    bool run_has_t = false;  // the current run's <t> was read

    // A plain item has its <t> at depth 1, a rich one has it at depth 2 inside <r>. A phonetic
    // <rPh> is at depth 1 but is not "r", so in_run is false and its <t> is passed over.
    void start(std::string_view local, int depth) {
        if (depth == 1 && local == "t") t_depth = 1;
        if (depth == 1 && local == "r") run_has_t = false;
        if (depth == 2 && local == "t" && !run_has_t && in_run) {
            run_has_t = true;
            t_depth = 2;
        }
        if (depth == 1) in_run = local == "r";
    }
    void end(int depth) {
        if (t_depth && depth == t_depth) {
            text.close();
            t_depth = 0;
        }
        if (depth == 1) in_run = false;
    }
    // The depth must match exactly, so text inside an element nested in the <t> is left out.
    bool reading(int depth) const { return t_depth && depth == t_depth; }
    bool in_run = false;
};

// The shared strings part, read as a stream.
class SharedStringsReader : public XmlEvents {
  public:
    SharedStringsReader(SharedStrings& out, const ReadLimits& limits) : out_(out), limits_(limits) {}
    void start(std::string_view name, const char**) override {
        ++depth_;
        const std::string_view local = local_of(name);
        // The root is depth 1 and its <si> children depth 2. StringItem counts from the item,
        // hence depth_ - 2 in the calls to it.
        if (depth_ == 2 && local == "si") {
            if (out_.ends.size() >= limits_.max_shared_strings)
                throw WorkbookError::too_much(
                    Limit::shared_strings, {}, limits_.max_shared_strings,
                    "more than " + std::to_string(limits_.max_shared_strings) + " shared strings");
            in_item_ = true;
            item_.text.clear();
        } else if (in_item_) {
            item_.start(local, depth_ - 2);
        }
    }
    void end(std::string_view) override {
        if (in_item_ && depth_ == 2) {
            in_item_ = false;
            out_.text += item_.text.text();
            keep();
            // An empty item gets an end as well, equal to the one before. Without it the indexes
            // of all later strings would shift, and cells would show the wrong text.
            out_.ends.push_back(static_cast<std::uint32_t>(out_.text.size()));
        } else if (in_item_) {
            item_.end(depth_ - 2);
        }
        --depth_;
    }
    void text(std::string_view piece) override {
        if (in_item_ && item_.reading(depth_ - 2))
            item_.text.add(piece, limits_.max_kept_bytes, [&] { keep(item_.text.text().size()); });
    }

  private:
    void keep(std::size_t pending = 0) const {
        // Counts the joined text, the decoded part of the string still being read (`pending`), and
        // four bytes for each end stored. Counting `pending` lets one huge string be refused
        // before it is complete.
        if (out_.text.size() + pending + out_.ends.size() * 4 > limits_.max_kept_bytes)
            throw kept_too_large();
    }
    WorkbookError kept_too_large() const {
        return WorkbookError::too_much(Limit::kept_bytes, {}, limits_.max_kept_bytes >> 20,
                                       "the values of the sheets and the shared strings take more than " +
                                           std::to_string(limits_.max_kept_bytes >> 20) + " MiB");
    }

    SharedStrings& out_;
    const ReadLimits& limits_;
    int depth_ = 0;
    bool in_item_ = false;
    StringItem item_;
};

// One sheet's part, read as a stream: the values of the cells of its first <sheetData>, kept in
// `sheet` as they come, every limit judged on the way.
class SheetReader : public XmlEvents {
  public:
    SheetReader(Sheet& sheet, const SharedStrings& shared, const ReadLimits& limits, std::size_t kept_before)
        : sheet_(sheet), shared_(shared), limits_(limits), kept_before_(kept_before) {}

    void start(std::string_view name, const char** attributes) override {
        ++depth_;
        const std::string_view local = local_of(name);
        // Depths are 1 for the root, 2 <sheetData>, 3 <row>, 4 <c>, 5 <v> or <is>. The empty
        // branches below end the chain when the parent was not one that is read, so a <c> outside
        // a row or a <v> outside a cell is ignored.
        if (depth_ == 2) {
            if (local == "sheetData" && !data_seen_) data_seen_ = in_data_ = true;
        } else if (!in_data_) {
        } else if (depth_ == 3) {
            if (local == "row") start_row(attributes);
        } else if (!in_row_) {
        } else if (depth_ == 4) {
            if (local == "c") start_cell(attributes);
        } else if (!in_cell_) {
        } else if (inline_) {
            if (depth_ == 5 && local == "is" && !item_seen_) {
                item_seen_ = in_item_ = true;
            } else if (in_item_) {
                item_.start(local, depth_ - 5);
            }
        } else if (depth_ == 5 && local == "v" && !v_seen_) {
            v_seen_ = in_v_ = true;
        }
    }

    void end(std::string_view) override {
        if (depth_ == 2) {
            in_data_ = false;
        } else if (in_data_ && depth_ == 3) {
            in_row_ = false;
        } else if (in_row_ && depth_ == 4 && in_cell_) {
            end_cell();
        } else if (in_cell_ && depth_ == 5) {
            // Flushes the rest of the value before end_cell() reads it. The text of an inline
            // string was already closed by the end of its <t>.
            if (in_v_) value_.close();
            in_v_ = in_item_ = false;
        } else if (in_item_) {
            item_.end(depth_ - 5);
        }
        --depth_;
    }

    void text(std::string_view piece) override {
        if (!in_cell_) return;
        // The subtraction is capped so that it cannot wrap below zero and turn a spent allowance
        // into a huge one.
        const std::size_t room = limits_.max_text_bytes - std::min(limits_.max_text_bytes, text_bytes_);
        auto too_long = [&] { throw text_too_large(); };
        if (in_v_ && depth_ == 5) value_.add(piece, room, too_long);
        if (in_item_ && item_.reading(depth_ - 5)) item_.text.add(piece, room, too_long);
    }

  private:
    void start_row(const char** attributes) {
        in_row_ = true;
        // A row without a number follows the one before it, and the first is row 1. Numbers may go
        // back or repeat: the sheet sorts its cells when finished.
        if (const char* r = attribute_value(attributes, "r")) {
            long n = 0;
            const std::string_view t = r;
            auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
            if (ec != std::errc() || end != t.data() + t.size() || n < 1 || n > MAX_ROWS)
                throw WorkbookError("bad row number in " + sheet_words(sheet_.name));
            row_number_ = static_cast<int>(n);
        } else {
            ++row_number_;
        }
        column_ = 0;
    }

    void start_cell(const char** attributes) {
        in_cell_ = true;
        // The cell has its own row, since its reference may name another one than the row element
        // does. Neighbours without a reference still use the row's number. Columns do carry on:
        // after "C5" a cell without a reference is in column 4.
        cell_row_ = row_number_;
        if (const char* ref = attribute_value(attributes, "r")) {
            if (!parse_cell_ref(ref, cell_row_, column_))
                throw WorkbookError("bad cell reference in " + sheet_words(sheet_.name));
        } else {
            ++column_;
        }
        // The column can pass the limit by counting on from the cell before. Stopping it here also
        // keeps the column within the 16 bits a cell stores.
        if (column_ > MAX_COLUMNS || cell_row_ > MAX_ROWS)
            throw WorkbookError("cell outside the sheet in " + sheet_words(sheet_.name));
        const char* type = attribute_value(attributes, "t");
        type_ = type ? type : "";
        inline_ = type_ == "inlineStr";
        v_seen_ = in_v_ = item_seen_ = in_item_ = false;
        value_.clear();
        item_ = StringItem{};
    }

    void end_cell() {
        // Cleared before the early returns below, which leave a blank cell uncounted and unstored.
        in_cell_ = in_v_ = in_item_ = false;
        const auto row = static_cast<std::uint32_t>(cell_row_ - 1);
        const auto column = static_cast<std::uint32_t>(column_ - 1);
        std::size_t text_size = 0;
        if (inline_) {
            if (!item_seen_ || item_.text.text().empty()) return;
            text_size = item_.text.text().size();
            count(row, column, text_size);
            sheet_.add(row, column, Value(std::move(item_.text.text())));
        } else {
            if (!v_seen_) return;
            std::string& text = value_.text();
            if (type_ == "s") {
                std::size_t index = 0;
                auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
                // The whole text must be a number below the count of shared strings. A workbook
                // without shared strings has a count of 0, so every index is refused.
                if (ec != std::errc() || end != text.data() + text.size() || index >= shared_.ends.size())
                    throw WorkbookError("bad shared string index " + text.substr(0, 40));
                // The length counts against the sheet's text limit at each use, although the
                // string is held once: 1000 cells showing one string of 10 bytes count as 10000.
                text_size = shared_.at(index).size();
                if (text_size == 0) return;
                count(row, column, text_size);
                sheet_.add_shared(row, column, static_cast<std::uint32_t>(index));
            } else {
                Value value;
                // A boolean is true for "1" or "true" and false for other text. Formula strings,
                // errors and dates keep their text as written; the remaining types are read as
                // numbers.
                if (type_ == "b")
                    value = text == "1" || text == "true";
                else if (type_ == "str" || type_ == "e" || type_ == "d")
                    value = std::move(text);
                else if (!text.empty())
                    value = number_value(text);
                // Also catches text that number_value() could not read as a number, so that it
                // counts as text too.
                if (const auto* s = std::get_if<std::string>(&value)) {
                    if (s->empty()) return;
                    text_size = s->size();
                }
                if (is_empty(value)) return;
                count(row, column, text_size);
                sheet_.add(row, column, value);
            }
        }
        if (kept_before_ + sheet_.kept_bytes() > limits_.max_kept_bytes)
            throw WorkbookError::too_much(Limit::kept_bytes, sheet_.name, limits_.max_kept_bytes >> 20,
                                          "the values of the sheets up to " + sheet_words(sheet_.name) +
                                              " take more than " +
                                              std::to_string(limits_.max_kept_bytes >> 20) + " MiB");
    }

    // Counts a value at `row`, `column` (0-based) with `text_size` bytes of text: its text against
    // the sheet's, and the row slots and cells a grid of the sheet would hold up to it (nothing of
    // which is allocated), so that the same sheets are refused as when they were read as grids.
    void count(std::uint32_t row, std::uint32_t column, std::size_t text_size) {
        // Called before the value is added, so a value that goes past a limit is never stored. A
        // first value at row 2, column 3 costs 3 row slots and 4 cells, so grid_ is 7. Column 1 of
        // that row then adds nothing, and column 5 adds 2.
        text_bytes_ += text_size;
        if (text_bytes_ > limits_.max_text_bytes) throw text_too_large();
        std::size_t grow = row >= rows_ ? row + 1 - rows_ : 0;
        rows_ = std::max<std::size_t>(rows_, std::size_t(row) + 1);
        std::uint16_t& width = width_of(row);
        if (column >= width) {
            grow += column + 1 - width;
            width = static_cast<std::uint16_t>(column + 1);
        }
        grid_ += grow;
        if (grid_ > limits_.max_cells)
            throw WorkbookError::too_much(Limit::sheet_cells, sheet_.name, limits_.max_cells,
                                          sheet_words(sheet_.name) + " holds more than " +
                                              std::to_string(limits_.max_cells) + " cells");
    }

    // The width so far of a row (two bytes a row up to the last that holds a value).
    std::uint16_t& width_of(std::uint32_t row) {
        // Growing may move the widths, so the reference returned is good only until the next call.
        if (row >= widths_.size()) widths_.resize(std::size_t(row) + 1, 0);
        return widths_[row];
    }

    WorkbookError text_too_large() const {
        return WorkbookError::too_much(Limit::sheet_text, sheet_.name, limits_.max_text_bytes >> 20,
                                       "the text of " + sheet_words(sheet_.name) + " is larger than " +
                                           std::to_string(limits_.max_text_bytes >> 20) + " MiB");
    }

    Sheet& sheet_;
    const SharedStrings& shared_;
    const ReadLimits& limits_;
    const std::size_t kept_before_;
    int depth_ = 0;
    bool data_seen_ = false, in_data_ = false, in_row_ = false, in_cell_ = false;
    int row_number_ = 0, column_ = 0, cell_row_ = 0;
    std::string type_;
    bool inline_ = false;
    bool v_seen_ = false, in_v_ = false, item_seen_ = false, in_item_ = false;
    TextCollector value_;
    StringItem item_;
    std::size_t text_bytes_ = 0, rows_ = 0, grid_ = 0;
    std::vector<std::uint16_t> widths_;
};

}  // namespace

namespace detail {

namespace {

// The sheets of a workbook and the parts that hold their cells and its shared strings.
struct Layout {
    struct Entry {
        std::string name;
        // Stays -1 when no part is found. That is an error only once read_sheets() comes to the
        // sheet.
        int part = -1;
    };
    std::vector<Entry> sheets;
    int shared_part = -1;
};

Layout layout_of(const PartSource& source, const ReadLimits& limits) {
    const std::string workbook_part = workbook_part_name(source, limits);
    const int wb_index = source.find(workbook_part);
    if (wb_index < 0)
        throw WorkbookError::damaged(WorkbookError::Damage::structure, {}, {}, "no workbook part");
    // The sheets of the first <sheets> of the workbook part, read as a stream: the rest of the part
    // (defined names, extensions) costs nothing, however large.
    struct Sheets : XmlEvents {
        std::vector<std::pair<std::string, std::string>> named;  // name, relationship id
        int depth = 0;
        bool seen = false, inside = false;
        void start(std::string_view name, const char** attributes) override {
            ++depth;
            const std::string_view local = local_of(name);
            if (depth == 2 && local == "sheets" && !seen) {
                seen = inside = true;
            } else if (depth == 3 && inside && local == "sheet") {
                const char* sheet = attribute_value(attributes, "name");
                // Matches the relationship attribute under any prefix. The element's sheetId is
                // not taken for it, as the whole local name is compared.
                const char* id = attribute_value(attributes, "id");
                named.emplace_back(sheet ? sheet : "", id ? id : "");
            }
        }
        void end(std::string_view) override {
            if (depth-- == 2) inside = false;
        }
        void text(std::string_view) override {}
    } sheets;
    stream_xml(source, static_cast<std::size_t>(wb_index), workbook_part, sheets, limits);
    const auto rels = read_relationships(source, workbook_part, limits);
    Layout layout;
    for (auto& [name, id] : sheets.named) {
        Layout::Entry entry{std::move(name)};
        std::string target;
        // There is no early exit, so of several relationships with the same id the last one
        // counts. An external one has an empty target and leaves the sheet without a part.
        for (const auto& rel : rels)
            if (rel.id == id) target = rel.target;
        entry.part = target.empty() ? -1 : source.find(target);
        layout.sheets.push_back(std::move(entry));
    }
    for (const auto& rel : rels) {
        // Compares the ending alone, since the transitional and strict forms of the format use
        // different type URIs that both end this way. The first such relationship whose part
        // exists is used.
        if (!rel.type.ends_with("/sharedStrings") || rel.target.empty()) continue;
        layout.shared_part = source.find(rel.target);
        if (layout.shared_part >= 0) break;
    }
    return layout;
}

// The part `index` unpacks to more than a part may: said of its sheet, or of the shared strings,
// when it is theirs and the small parts that tell it can be read.
WorkbookError part_too_large_of(const PartSource& source, std::size_t index, const ReadLimits& limits) {
    Limit limit = Limit::part_bytes;
    std::string sheet;
    try {
        // Finding the layout means unpacking the workbook part and its relationships. If another
        // part is too large as well, the search is given up and the error names just the part.
        for (std::size_t i = 0; i < source.count(); ++i)
            if (i != index && source.size(i) > limits.max_part_bytes) throw WorkbookError("");
        const Layout layout = layout_of(source, limits);
        if (layout.shared_part == static_cast<int>(index)) limit = Limit::shared_bytes;
        for (const auto& entry : layout.sheets)
            if (entry.part == static_cast<int>(index)) {
                limit = Limit::sheet_bytes;
                sheet = entry.name;
                break;
            }
    } catch (const WorkbookError&) {
        // Told as a part of the workbook.
    }
    return part_too_large(source.name(index), source.size(index), limits.max_part_bytes, limit, sheet);
}

}  // namespace

std::vector<Sheet> read_sheets(const PartSource& source, const ReadLimits& limits) {
    // Every size is checked before anything is unpacked, so that a package refused for what its
    // parts unpack to costs nothing but its directory (and its small parts, to name a sheet).
    std::size_t total = 0;
    for (std::size_t i = 0; i < source.count(); ++i) {
        if (source.size(i) > limits.max_part_bytes) throw part_too_large_of(source, i, limits);
        total += source.size(i);
        if (total > limits.max_total_bytes) throw parts_too_large(limits.max_total_bytes);
    }
    const Layout layout = layout_of(source, limits);
    // Every other part is read through too (a package whose parts do not unpack is no workbook).
    std::vector<bool> streamed(source.count(), false);
    for (const auto& entry : layout.sheets)
        if (entry.part >= 0) streamed[static_cast<std::size_t>(entry.part)] = true;
    if (layout.shared_part >= 0) streamed[static_cast<std::size_t>(layout.shared_part)] = true;
    for (std::size_t i = 0; i < source.count(); ++i)
        if (!streamed[i]) source.read(i, [](std::string_view) {});

    // Stays empty when the workbook has no shared strings part, so the sheets always have
    // something to point to.
    auto shared = std::make_shared<SharedStrings>();
    if (layout.shared_part >= 0) {
        const auto index = static_cast<std::size_t>(layout.shared_part);
        SharedStringsReader reader(*shared, limits);
        try {
            stream_xml(source, index, "the shared strings", reader, limits);
        } catch (const WorkbookError& e) {
            // A limit that was passed is reported as it is. Other failures become damage in the
            // shared strings, with the part's name and the first message kept.
            throw e.kind() == WorkbookError::Kind::too_large
                ? e
                : WorkbookError::damaged(WorkbookError::Damage::shared_strings, source.name(index), {},
                                         e.what());
        }
        // Kept as long as the workbook's sheets are: no room left over from growing.
        shared->text.shrink_to_fit();
        shared->ends.shrink_to_fit();
    }
    // The limit on kept bytes covers the whole workbook: it starts with the shared strings, and
    // each sheet is judged on top of what came before it.
    std::size_t kept = shared->text.size() + shared->ends.size() * sizeof(std::uint32_t);

    std::vector<Sheet> sheets;
    for (const auto& entry : layout.sheets) {
        if (entry.part < 0)
            throw WorkbookError::damaged(WorkbookError::Damage::sheet, {}, entry.name,
                                         "no data for sheet '" + entry.name + "'");
        Sheet sheet;
        sheet.name = entry.name;
        sheet.use_shared(shared);
        SheetReader reader(sheet, *shared, limits, kept);
        try {
            stream_xml(source, static_cast<std::size_t>(entry.part), sheet_words(entry.name), reader, limits);
        } catch (const WorkbookError& e) {
            throw e.in_sheet(entry.name);
        }
        sheet.finish();
        kept += sheet.kept_bytes();
        sheets.push_back(std::move(sheet));
    }
    return sheets;
}

}  // namespace detail

std::vector<Sheet> read_workbook_bytes(std::string_view data, const ReadLimits& limits) {
    // The sheets own copies of their text, so `data` need not outlive the call.
    return read_sheets(*zip_source(data, is_xml_part), limits);
}

std::vector<Sheet> read_workbook(const fs::path& file, const ReadLimits& limits) {
    // Opened outside the try block because its errors name the file already; those from reading
    // the sheets get the name added below.
    auto source = zip_file_source(file, is_xml_part);
    try {
        return read_sheets(*source, limits);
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
        // Writes the shortest digits that read back as the same number, at most 24 characters, so
        // the buffer suffices. 3.0 comes out as "3" and gets ".0" to tell it from the integer 3;
        // "1e+20", "inf" and "nan" contain a letter searched for and stay as they are.
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *d);
        std::string text(buffer, end);
        if (text.find_first_of(".en") == std::string::npos) text += ".0";
        return text;
    }
    return {};
}

Table as_table(const Sheet& sheet, const ReadLimits& limits) {
    Table table;
    const std::size_t height = sheet.row_count(), width = sheet.column_count();
    if (height == 0) return table;
    // Every row is made as wide as the widest: a lone far-away cell would otherwise pad millions.
    if (width > 0 && height > limits.max_table_cells / width)
        throw WorkbookError::too_much(Limit::table_cells, sheet.name, limits.max_table_cells,
                                      "the sheet '" + sheet.name + "' spans " + std::to_string(height) +
                                          " rows and " + std::to_string(width) + " columns, more than the " +
                                          std::to_string(limits.max_table_cells) + " cells a sheet may have",
                                      height, width);
    // Row 0 supplies the titles and row r becomes table row r - 1. Cells without a value stay
    // blank, and a sheet of one row gives titles and no rows.
    Row header(width);
    table.rows.assign(height - 1, Row(width));
    sheet.for_each([&](std::size_t r, std::size_t c, Value v) {
        (r == 0 ? header : table.rows[r - 1])[c] = std::move(v);
    });
    std::set<std::string> seen;
    for (std::size_t i = 0; i < width; ++i) {
        std::string title = title_text(header[i]);
        // Numbered by column from 0, so a blank title in the third column becomes "Unnamed: 2".
        if (title.empty()) title = "Unnamed: " + std::to_string(i);
        if (seen.count(title)) {
            std::string candidate;
            // Tries suffixes until one is free, also against titles the sheet itself has: "A",
            // "A.1", "A" become "A", "A.1", "A.2".
            for (int k = 1;; ++k) {
                candidate = title + "." + std::to_string(k);
                if (!seen.count(candidate)) break;
            }
            title = candidate;
        }
        seen.insert(title);
        table.titles.push_back(std::move(title));
    }
    return table;
}

std::string column_letters(int column) {
    if (column < 1 || column > MAX_COLUMNS) throw std::out_of_range("column number out of range");
    std::string letters;
    while (column > 0) {
        // There is no digit for zero, so 1 is subtracted before each division. For 28 the rest is
        // 1, "B", and the column becomes 1, "A", giving "AB"; 26 gives "Z" and stops.
        int rest = (column - 1) % 26;
        letters.insert(letters.begin(), char('A' + rest));
        column = (column - 1) / 26;
    }
    return letters;
}

std::optional<int> column_number(std::string_view letters) {
    int row = 0, column = 0;
    // A row number is added so that the cell reference parser can do the work. Digits must be
    // refused first: "B1" would become "B11" and pass as column 2.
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
        // Counts characters by their first byte. Those of four bytes in UTF-8 take two units in
        // UTF-16, so 15 of them (30 units) fit and 16 (32 units) do not.
        if (!U8_IS_TRAIL(c)) units += (c >= 0xF0) ? 2 : 1;
    }
    // The length is tested first, because front() and back() must not be called on an empty name.
    return units >= 1 && units <= 31 && name.front() != '\'' && name.back() != '\'';
}

}  // namespace workbook
