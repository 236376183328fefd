// A test's own installation: config pointed at a fresh folder, a main store built with SQL, and
// workbooks made and read back by openpyxl.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "workbook/tests/xlsx_fixture.h"

namespace importer_test {

namespace fs = std::filesystem;
using nlohmann::json;

// The bytes of a file.
std::string bytes_of(const fs::path& file);

class ExchangeTest : public ::testing::Test {
  protected:
    void SetUp() override;

    fs::path db_path() const;
    fs::path excel_path() const;
    fs::path backup_dir() const;

    // Runs SQL scripts on the main store directly through SQLite.
    void sql(const std::string& script) const;
    // The rows of a query, each value as JSON (texts, numbers, null).
    json query(const std::string& select) const;
    json query_file(const fs::path& file, const std::string& select) const;
    // The names of the store's tables, sorted.
    std::vector<std::string> tables() const;
    // "name TYPE" of each column of a table, in order.
    std::vector<std::string> columns(const std::string& table) const;

    // A store with the profile (language `lang`) and the two workshop tables.
    void make_store(const std::string& lang) const;

    xlsx_fixture::TempDir dir_;
};

}  // namespace importer_test
