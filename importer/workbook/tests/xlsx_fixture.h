// Test helpers: workbooks made and read back by openpyxl (Debian's python3-openpyxl), so that the
// tests compare against another program instead of against our own writer.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "workbook/workbook_package.h"

namespace xlsx_fixture {

namespace fs = std::filesystem;

inline std::string tool() {
    return std::string(QUORVEL_SOURCE_DIR) + "/importer/workbook/tests/xlsx_tool.py";
}

inline std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline std::string run(const std::string& command) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int status = ::pclose(pipe);
    if (status != 0) throw std::runtime_error("failed (" + std::to_string(status) + "): " + command);
    return out;
}

// Writes the workbook described by `spec` (see xlsx_tool.py) to `file` with openpyxl.
inline void make(const fs::path& file, const nlohmann::json& spec) {
    fs::path spec_file = file.parent_path() / (file.filename().string() + ".spec.json");
    std::ofstream(spec_file) << spec.dump();
    run("/usr/bin/python3 " + quoted(tool()) + " make " + quoted(file.string()) + " < " +
        quoted(spec_file.string()));
    fs::remove(spec_file);
}

// The workbook at `file` as openpyxl reads it (sheets with rows, widths and fonts, and the part names).
inline nlohmann::json dump(const fs::path& file) {
    return nlohmann::json::parse(
        run("/usr/bin/python3 " + quoted(tool()) + " dump " + quoted(file.string())));
}

// A workbook written part by part, fast at any size (openpyxl takes minutes for the big ones): its
// sheets in order, each by name and the XML inside its <sheetData>, with `shared` inside <sst> (no
// shared strings part when empty) and `styles` as the whole styles part (none when empty).
inline void write_parts(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& sheets,
                        const std::string& shared = {}, const std::string& styles = {}) {
    const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    const std::string head = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
    std::string types =
        head +
        R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
        R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
        R"(<Default Extension="xml" ContentType="application/xml"/>)"
        R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)";
    std::string book = head + "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel + "\"><sheets>";
    std::string rels =
        head + R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    std::vector<workbook::detail::Part> parts;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        book += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
        rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + rel + "/worksheet\" Target=\"worksheets/sheet" +
                n + ".xml\"/>";
        types +=
            "<Override PartName=\"/xl/worksheets/sheet" + n +
            ".xml\" "
            "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
        parts.push_back({"xl/worksheets/sheet" + n + ".xml", head + "<worksheet xmlns=\"" + main +
                                                                 "\"><sheetData>" + sheets[i].second +
                                                                 "</sheetData></worksheet>"});
    }
    if (!shared.empty()) {
        rels += "<Relationship Id=\"rIdS\" Type=\"" + rel + "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
        parts.push_back({"xl/sharedStrings.xml", head + "<sst xmlns=\"" + main + "\">" + shared + "</sst>"});
    }
    if (!styles.empty()) {
        rels += "<Relationship Id=\"rIdT\" Type=\"" + rel + "/styles\" Target=\"styles.xml\"/>";
        types +=
            R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)";
        parts.push_back({"xl/styles.xml", styles});
    }
    parts.push_back({"[Content_Types].xml", types + "</Types>"});
    parts.push_back(
        {"_rels/.rels",
         head +
             R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
             "<Relationship Id=\"rId1\" Type=\"" +
             rel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"});
    parts.push_back({"xl/workbook.xml", book + "</sheets></workbook>"});
    parts.push_back({"xl/_rels/workbook.xml.rels", rels + "</Relationships>"});
    std::vector<const workbook::detail::Part*> order;
    for (const auto& p : parts) order.push_back(&p);
    std::ofstream(file, std::ios::binary) << workbook::detail::write_zip(order);
}

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
  public:
    TempDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("quorvel-test-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

}  // namespace xlsx_fixture
