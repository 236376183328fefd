// Fuzz target of the workbook layer: mutated workbooks must be read, or refused with WorkbookError,
// and never crash, hang or leak. An input whose first byte is odd is a whole .xlsx file (zip layer and
// all); otherwise it is the XML of the parts joined by "@@@@" (sheet, shared strings, workbook,
// workbook relationships), packed into a valid zip (workbook/tests/fuzz_input.h) so that mutations
// reach the XML readers instead of failing the archive's checksums.
//
// A workbook that reads must also survive the editor: its first sheet is written over, widths and
// fonts are set, and the saved package must read back with exactly the written values.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workbook/tests/fuzz_input.h"
#include "workbook/workbook.h"

namespace {

using namespace workbook;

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

    // What the editor saves from a workbook the reader accepted must read back; a package it cannot
    // update safely is refused by the save (WorkbookError) instead.
    std::vector<Sheet> sheets;
    std::optional<std::size_t> index;
    try {
        sheets = read_workbook_bytes(saved, limits);
        index = Editor::open_bytes(saved, limits).find_sheet(name);
    } catch (const WorkbookError&) {
        check(false);
    }
    check(index.has_value() && *index < sheets.size());
    const auto read = sheets[*index].rows();
    check(read.size() == 3 && std::get<std::string>(read[1][0]) == "Crown _x0041_ \x01" &&
          std::get<double>(read[1][1]) == 150.5 && std::get<long long>(read[2][1]) == 7 &&
          std::get<bool>(read[2][2]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    ReadLimits limits;
    limits.max_part_bytes = 4u << 20;
    limits.max_cells = 200'000;
    limits.max_table_cells = 200'000;
    try {
        std::string package = fuzz_input::package_of(input);
        std::vector<Sheet> sheets = read_workbook_bytes(package, limits);
        for (const auto& s : sheets) as_table(s);
        edit_and_read_back(package, limits);
    } catch (const WorkbookError&) {
    }
    return 0;
}
