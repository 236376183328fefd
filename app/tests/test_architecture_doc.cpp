// docs/architecture.md names the module of every route: its table must be the window's screen
// table, row for row, and each module must have its folder under screens/ in the one layout.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mainwindow/screen_table.h"

namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::pair<std::string, std::string>>;  // route, module

// The rows "| `/route` | `module` | ... |" of a document's text, in order.
Rows documented_rows(std::istream& in) {
    static const std::regex row(R"(^\|\s*`(/[^`]*)`\s*\|\s*`([^`]+)`\s*\|)");
    Rows rows;
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, m, row)) rows.emplace_back(m[1], m[2]);
    return rows;
}

TEST(ArchitectureDoc, ReadsTheRowsOfItsRouteTable) {
    struct Case {
        const char* text;
        Rows rows;
    } cases[] = {
        {"| `/a` | `alpha` | the a screen |\n| `/b` | `beta` | b |\n", {{"/a", "alpha"}, {"/b", "beta"}}},
        {"| route | module | screen |\n|---|---|---|\n", {}},
        // A line that only mentions a route in prose is not a row.
        {"The route `/` is the editor.\n| `/x` |`xray`| x |\n", {{"/x", "xray"}}},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        EXPECT_EQ(documented_rows(in), c.rows) << c.text;
    }
}

TEST(ArchitectureDoc, RouteTableIsTheScreenTable) {
    std::ifstream doc(fs::path(QUORVEL_SOURCE_DIR) / "docs" / "architecture.md");
    ASSERT_TRUE(doc) << "docs/architecture.md is missing";
    Rows table;
    for (const mainwindow::ScreenEntry& entry : mainwindow::default_screen_table())
        table.emplace_back(entry.route, entry.module);
    EXPECT_EQ(documented_rows(doc), table);
}

// Every screen has the one layout: its folders, and its CMakeLists.txt built by the one helper.
TEST(ArchitectureDoc, EveryScreenHasTheOneLayout) {
    for (const mainwindow::ScreenEntry& entry : mainwindow::default_screen_table()) {
        const fs::path folder = fs::path(QUORVEL_SOURCE_DIR) / "screens" / entry.module;
        for (const char* part : {"core", "view", "plugin", "tests"})
            EXPECT_TRUE(fs::is_directory(folder / part)) << entry.module << "/" << part;
        std::ifstream cmake(folder / "CMakeLists.txt");
        const std::string text((std::istreambuf_iterator<char>(cmake)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find(std::string("quorvel_screen_module(") + entry.module), std::string::npos)
            << entry.module;
    }
}

}  // namespace
