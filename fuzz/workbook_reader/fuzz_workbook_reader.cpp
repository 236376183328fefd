// Fuzz target of the workbook layer: mutated workbooks must be read, or refused with WorkbookError,
// and never crash, hang or leak. An input whose first byte is odd is a whole .xlsx file (zip layer and
// all); otherwise it is the XML of the parts joined by "@@@@" (sheet, shared strings, workbook,
// workbook relationships), packed into a valid zip here so that mutations reach the XML readers
// instead of failing the archive's checksums.
//
// A workbook that reads must also survive the editor: its first sheet is written over, widths and
// fonts are set, and the saved package must read back with exactly the written values.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workbook/workbook.h"
#include "workbook/workbook_package.h"

namespace {

using namespace workbook;

constexpr const char* DEFAULT_PARTS[] = {
    R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData/></worksheet>)",
    R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"/>)",
    R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
    R"(<sheets><sheet name="Sheet" sheetId="1" r:id="rId1"/></sheets></workbook>)",
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" )"
    R"(Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" )"
    R"(Target="sharedStrings.xml"/></Relationships>)"};

constexpr const char* PART_NAMES[] = {"xl/worksheets/sheet1.xml", "xl/sharedStrings.xml", "xl/workbook.xml",
                                      "xl/_rels/workbook.xml.rels"};

std::string pack_parts(std::string_view data) {
    std::vector<detail::Part> parts;
    for (int i = 0; i < 4; ++i) {
        auto end = data.find("@@@@");
        std::string_view piece = data.substr(0, end);
        data = end == std::string_view::npos ? std::string_view() : data.substr(end + 4);
        bool given = end != std::string_view::npos || !piece.empty();
        parts.push_back({PART_NAMES[i], given ? std::string(piece) : std::string(DEFAULT_PARTS[i])});
    }
    parts.push_back({"_rels/.rels",
                     R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                     R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/)"
                     R"(relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)"});
    std::vector<const detail::Part*> order;
    for (const auto& p : parts) order.push_back(&p);
    return detail::write_zip(order);
}

void check(bool condition) {
    if (!condition) std::abort();
}

void edit_and_read_back(const std::string& package, const ReadLimits& limits) {
    std::vector<Row> rows = {{std::string("Work"), std::string("Unit Price")},
                             {std::string("Crown _x0041_ \x01"), 150.5},
                             {Value(), 7LL, true}};
    Editor editor = Editor::open_bytes(package, limits);
    auto names = editor.sheet_names();
    std::string name = names.empty() || !is_valid_sheet_name(names.front()) ? "Fuzzed" : names.front();
    std::size_t sheet = editor.write_sheet(name, rows);
    editor.set_column_width(sheet, "B", 24);
    editor.set_cell_font(sheet, 1, 1, Font{"Arial", 13, true});
    editor.set_cell_font(sheet, 3, 1, Font{"Arial", 13, false});
    std::string saved = editor.save_bytes();

    // What the editor saves from a workbook the reader accepted must read back.
    std::vector<Sheet> sheets;
    std::optional<std::size_t> index;
    try {
        sheets = read_workbook_bytes(saved, limits);
        index = Editor::open_bytes(saved, limits).find_sheet(name);
    } catch (const WorkbookError&) {
        check(false);
    }
    check(index.has_value() && *index < sheets.size());
    const auto& read = sheets[*index].rows;
    check(read.size() == 3 && std::get<std::string>(read[1][0]) == "Crown _x0041_ \x01" &&
          std::get<double>(read[1][1]) == 150.5 && std::get<long long>(read[2][1]) == 7 &&
          std::get<bool>(read[2][2]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    ReadLimits limits;
    limits.max_part_bytes = 4u << 20;
    limits.max_cells = 200'000;
    limits.max_table_cells = 200'000;
    try {
        std::string package = (data[0] & 1) ? std::string(input) : pack_parts(input);
        std::vector<Sheet> sheets = read_workbook_bytes(package, limits);
        for (const auto& s : sheets) as_table(s);
        edit_and_read_back(package, limits);
    } catch (const WorkbookError&) {
    }
    return 0;
}
