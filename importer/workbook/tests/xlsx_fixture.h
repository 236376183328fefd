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
