// The input form of the workbook fuzz target, shared by the target and the tests that replay its
// finds: the first byte picks the packing; odd: the rest is a whole .xlsx file; even: the rest is
// the XML of four parts joined by "@@@@" (sheet, shared strings, workbook, workbook relationships;
// a missing part takes a default), packed here into a valid zip.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "workbook/workbook_package.h"

namespace fuzz_input {

inline constexpr const char* DEFAULT_PARTS[] = {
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

inline constexpr const char* PART_NAMES[] = {"xl/worksheets/sheet1.xml", "xl/sharedStrings.xml",
                                             "xl/workbook.xml", "xl/_rels/workbook.xml.rels"};

inline std::string pack_parts(std::string_view data) {
    std::vector<workbook::detail::Part> parts;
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
    std::vector<const workbook::detail::Part*> order;
    for (const auto& p : parts) order.push_back(&p);
    return workbook::detail::write_zip(order);
}

// The workbook package of one fuzz input (not empty).
inline std::string package_of(std::string_view input) {
    std::string_view rest = input.substr(1);
    return (static_cast<unsigned char>(input[0]) & 1) ? std::string(rest) : pack_parts(rest);
}

}  // namespace fuzz_input
