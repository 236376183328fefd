// GCC 12 reports moves of std::variant as reads of uninitialised members (a known false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "testkit/memory.h"
#include "workbook/tests/fuzz_input.h"
#include "workbook/tests/xlsx_fixture.h"
#include "workbook/workbook.h"
#include "workbook/workbook_package.h"

namespace {

using nlohmann::json;
using workbook::Value;
using xlsx_fixture::TempDir;
namespace fs = std::filesystem;

json to_json(const Value& v) {
    if (const auto* b = std::get_if<bool>(&v)) return *b;
    if (const auto* i = std::get_if<long long>(&v)) return *i;
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    return nullptr;
}

json rows_json(const std::vector<workbook::Row>& rows) {
    json out = json::array();
    for (const auto& row : rows) {
        json r = json::array();
        for (const auto& v : row) r.push_back(to_json(v));
        out.push_back(r);
    }
    return out;
}

std::vector<std::string> names(const std::vector<workbook::Sheet>& sheets) {
    std::vector<std::string> out;
    for (const auto& s : sheets) out.push_back(s.name);
    return out;
}

TEST(WorkbookReader, ReadsSheetsMadeByAnotherProgramInOrder) {
    struct Case {
        bool shared_strings;
        json rich_text;  // what the reader must give for the text "RICH:Ab|cd"
    };
    for (const Case& c : {Case{false, "RICH:Ab|cd"}, Case{true, "Abcd"}}) {
        SCOPED_TRACE(c.shared_strings ? "shared strings" : "inline strings");
        TempDir dir;
        json spec = json::parse(R"J({"sheets": [
            {"name": "Prices",
             "rows": [["Work", "Unit Price (USD)", "Doctor"], ["Crown", 150, "Doctor: Ivan"],
                      ["Бюгель 🦷", 99.5, null], [" sp ", -3, true], ["RICH:Ab|cd", 12345678901234, false]],
             "cells": {"F7": "far"}},
            {"name": "Empty", "rows": []},
            {"name": "My Info", "rows": [["My Name", "My Phone"], ["Lab", 380501234567]],
             "cells": {"D2": {"date": "2024-01-31"}, "E2": {"formula": "=1+1"}}}]})J");
        spec["shared_strings"] = c.shared_strings;
        xlsx_fixture::make(dir / "book.xlsx", spec);

        auto sheets = workbook::read_workbook(dir / "book.xlsx");
        ASSERT_EQ(names(sheets), (std::vector<std::string>{"Prices", "Empty", "My Info"}));
        json expected_prices = {{"Work", "Unit Price (USD)", "Doctor"},
                                {"Crown", 150, "Doctor: Ivan"},
                                {"Бюгель 🦷", 99.5},
                                {" sp ", -3, true},
                                {c.rich_text, 12345678901234LL, false},
                                json::array(),
                                {nullptr, nullptr, nullptr, nullptr, nullptr, "far"}};
        EXPECT_EQ(rows_json(sheets[0].rows()), expected_prices);
        EXPECT_TRUE(sheets[1].rows().empty());
        // A date reads as its serial number; a formula that was never calculated has no value.
        EXPECT_EQ(rows_json(sheets[2].rows()),
                  json::parse(R"J([["My Name", "My Phone"], ["Lab", 380501234567, null, 45322]])J"));
    }
}

TEST(WorkbookReader, RefusesWhatIsNotAWorkbook) {
    TempDir dir;
    std::ofstream(dir / "empty.xlsx").close();
    std::ofstream(dir / "text.xlsx") << "Work;Unit Price\nCrown;150\n";
    xlsx_fixture::run(
        "/usr/bin/python3 -c \"import zipfile,sys; zipfile.ZipFile(sys.argv[1],'w').writestr("
        "'a.txt','x')\" " +
        xlsx_fixture::quoted((dir / "other.zip").string()));
    xlsx_fixture::make(dir / "good.xlsx", json::parse(R"J({"sheets": [{"name": "A", "rows": [["x"]]}]})J"));
    std::ifstream in(dir / "good.xlsx", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(dir / "cut.xlsx", std::ios::binary) << bytes.substr(0, bytes.size() / 2);

    for (const char* name : {"empty.xlsx", "text.xlsx", "other.zip", "cut.xlsx", "missing.xlsx"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(workbook::read_workbook(dir / name), workbook::WorkbookError);
        EXPECT_THROW(workbook::Editor::open(dir / name), workbook::WorkbookError);
    }
}

TEST(WorkbookReader, LimitsKeepFarReferencesFromExhaustingMemory) {
    TempDir dir;
    xlsx_fixture::make(dir / "far.xlsx",
                       json::parse(R"J({"sheets": [{"name": "A", "cells": {"XFD1048576": "x"}}]})J"));
    workbook::ReadLimits small;
    small.max_cells = 100'000;
    EXPECT_THROW(workbook::read_workbook(dir / "far.xlsx", small), workbook::WorkbookError);
    auto sheets = workbook::read_workbook(dir / "far.xlsx");
    const auto rows = sheets[0].rows();
    ASSERT_EQ(rows.size(), 1048576u);
    EXPECT_EQ(to_json(rows.back().back()), "x");
}

// Text that is not valid UTF-8: a cell's text keeps each bad byte as one U+FFFD; sheet names are
// compared letter by letter up to the first bad byte and byte by byte from there; a name's length
// counts UTF-16 units (two for a character above U+FFFF).
TEST(WorkbookNames, TextThatIsNotUtf8) {
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cells[] = {
        {"a\x80z", "a" + r + "z"},
        {"a\xE2\x82z", "a" + r + r + "z"},
        {"\xC0\xAF", r + r},
        {"\xED\xA0\x80", r + r + r},
        {"\xF4\x90\x80\x80", r + r + r + r},
        {"\xF0\x9F\x98", r + r + r},
        {"\xC3\xC3\xA9", r + "\xC3\xA9"},
        {"\xF0\x9F\x98\x80 \x01", "\xF0\x9F\x98\x80 _x0001_"},
    };
    for (const auto& [text, written] : cells) EXPECT_EQ(workbook::detail::encode_text(text), written) << text;

    const std::tuple<std::string, std::string, bool> names[] = {
        {"КЛІНІКА", "клініка", true},
        {"КЛІНІКА\xFF", "клініка\xFF", true},
        {"A\xFF"
         "B",
         "a\xFF"
         "b",
         false},
        {"a\xFF"
         "B",
         "a\xFF"
         "B",
         true},
        {"\xC0\xAF", "\xC0\xAF", true},
        {"\xC0\xAF", "\xC0\xAE", false},
    };
    for (const auto& [a, b, same] : names) EXPECT_EQ(workbook::same_sheet_name(a, b), same) << a << " " << b;

    std::string fifteen, sixteen;
    for (int i = 0; i < 15; ++i) fifteen += "\xF0\x9F\x98\x80";
    sixteen = fifteen + "\xF0\x9F\x98\x80";
    EXPECT_TRUE(workbook::is_valid_sheet_name(fifteen + "A"));
    EXPECT_FALSE(workbook::is_valid_sheet_name(sixteen));
}

TEST(WorkbookTable, NamesEmptyAndRepeatedTitles) {
    workbook::Sheet sheet{"S", {{"Work", Value(), "Work", 2024LL, "Work.1", 1.5, true}, {"a"}}};
    auto table = workbook::as_table(sheet);
    EXPECT_EQ(table.titles,
              (std::vector<std::string>{"Work", "Unnamed: 1", "Work.1", "2024", "Work.1.1", "1.5", "True"}));
    ASSERT_EQ(table.rows.size(), 1u);
    EXPECT_EQ(table.rows[0].size(), 7u);
    EXPECT_TRUE(workbook::as_table(workbook::Sheet{"E", {}}).titles.empty());
}

TEST(WorkbookNames, ColumnLettersAndSheetNames) {
    const std::pair<int, const char*> columns[] = {{1, "A"},   {26, "Z"},    {27, "AA"},
                                                   {52, "AZ"}, {703, "AAA"}, {16384, "XFD"}};
    for (auto [number, letters] : columns) {
        EXPECT_EQ(workbook::column_letters(number), letters);
        EXPECT_EQ(workbook::column_number(letters), number);
    }
    EXPECT_THROW(workbook::column_letters(0), std::out_of_range);
    EXPECT_THROW(workbook::column_letters(16385), std::out_of_range);
    for (const char* bad : {"", "XFE", "A1", "-"}) EXPECT_FALSE(workbook::column_number(bad)) << bad;

    const std::pair<const char*, bool> sheet_names[] = {
        {"Smile Dental Center", true},
        {"Стоматологія Усмішка", true},
        {"1234567890123456789012345678901", true},
        {"12345678901234567890123456789012", false},
        {"", false},
        {"A:B", false},
        {"A/B", false},
        {"A\\B", false},
        {"A?", false},
        {"A*", false},
        {"[A]", false},
        {"'A", false},
        {"A'B", true},
    };
    for (auto [name, valid] : sheet_names) EXPECT_EQ(workbook::is_valid_sheet_name(name), valid) << name;
}

TEST(WorkbookEditor, NewWorkbookHoldsOneEmptySheet) {
    TempDir dir;
    workbook::Editor::create().save(dir / "new.xlsx");
    json book = xlsx_fixture::dump(dir / "new.xlsx");
    ASSERT_EQ(book["sheets"].size(), 1u);
    EXPECT_EQ(book["sheets"][0]["name"], "Sheet1");
    auto sheets = workbook::read_workbook(dir / "new.xlsx");
    ASSERT_EQ(names(sheets), std::vector<std::string>{"Sheet1"});
    EXPECT_TRUE(sheets[0].rows().empty());
}

TEST(WorkbookEditor, UpdatesInPlaceKeepingOtherSheetsAndFormatting) {
    TempDir dir;
    fs::path file = dir / "book.xlsx";
    xlsx_fixture::make(file, json::parse(R"J({"shared_strings": true, "calc_chain": true, "sheets": [
        {"name": "Keep", "rows": [["Name", "Value"], ["a", 1]], "widths": {"A": 33}, "bold": ["A1"]},
        {"name": "prices", "rows": [["w", "x", "y", "z"], [1, 2, 3, 4], [5, 6, 7, 8], [9, 10, 11, 12]],
         "widths": {"B": 17, "D": 12}}]})J"));

    const workbook::Font header{"Arial", 13, true}, plain{"Arial", 13, false};
    for (int round = 0; round < 2; ++round) {
        auto editor = workbook::Editor::open(file);
        std::size_t prices = editor.write_sheet("Prices", {{"Work", "Unit Price"}, {"Crown", 150.5}});
        editor.set_column_width(prices, "A", 45);
        editor.set_cell_font(prices, 1, 1, header);
        editor.set_cell_font(prices, 2, 1, plain);
        std::size_t added = editor.write_sheet("New", {{"x"}, {1LL}});
        editor.set_column_width(added, "A", 20);
        editor.save(file);
    }

    json book = xlsx_fixture::dump(file);
    json expected = json::parse(R"J([
        {"name": "Keep", "rows": [["Name", "Value"], ["a", 1]], "widths": {"A": 33.0},
         "fonts": {"A1": {"name": "Times New Roman", "size": 15.0, "bold": true}}},
        {"name": "Prices", "rows": [["Work", "Unit Price"], ["Crown", 150.5]],
         "widths": {"A": 45.0, "B": 17.0, "D": 12.0},
         "fonts": {"A1": {"name": "Arial", "size": 13.0, "bold": true},
                   "A2": {"name": "Arial", "size": 13.0, "bold": false}}},
        {"name": "New", "rows": [["x"], [1]], "widths": {"A": 20.0}, "fonts": {}}])J");
    EXPECT_EQ(book["sheets"], expected);
    // The calculation chain named cells that are gone, so it is dropped with its references.
    for (const auto& part : book["parts"]) EXPECT_NE(part, "xl/calcChain.xml");
    // Writing the same fonts again reuses their styles instead of adding new ones.
    std::string styles =
        xlsx_fixture::run("unzip -p " + xlsx_fixture::quoted(file.string()) + " xl/styles.xml");
    std::size_t arial = 0;
    for (std::size_t pos = 0; (pos = styles.find("\"Arial\"", pos)) != std::string::npos; ++pos) ++arial;
    EXPECT_EQ(arial, 2u);

    auto sheets = workbook::read_workbook(file);
    ASSERT_EQ(names(sheets), (std::vector<std::string>{"Keep", "Prices", "New"}));
    EXPECT_EQ(rows_json(sheets[0].rows()), expected[0]["rows"]);
    EXPECT_EQ(rows_json(sheets[1].rows()), expected[1]["rows"]);
}

// Workbooks the fuzz target found (fuzz/workbook_reader/corpus): read, then a price table written
// into them as the export writes one, and the saved package read back. Their parts name each other
// oddly (a calculation chain that is a sheet's part, a shared-strings relationship pointing where the
// styles would go, a styles relationship pointing at a new sheet's file), which once let the table
// vanish or made the workbook unreadable.
TEST(WorkbookEditor, PriceTablesWrittenIntoOddlyLinkedWorkbooksReadBack) {
    const fs::path corpus = fs::path(QUORVEL_SOURCE_DIR) / "fuzz/workbook_reader/corpus";
    const std::vector<workbook::Row> table = {{std::string("Work"), std::string("Unit Price")},
                                              {std::string("Crown"), 150.5},
                                              {std::string("Inlay"), 7LL}};
    int checked = 0, refused = 0, shared = 0;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        if (!entry.path().filename().string().starts_with("workbook-edit-")) continue;
        ++checked;
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string package = fuzz_input::package_of(input);
        ASSERT_NO_THROW(workbook::read_workbook_bytes(package));

        // Either the table reads back as written, or the editor refuses (WorkbookError) before
        // anything is saved; never a saved workbook without it.
        std::string saved;
        const std::string name = [&] {
            auto names = workbook::Editor::open_bytes(package).sheet_names();
            return names.empty() || !workbook::is_valid_sheet_name(names.front())
                       ? std::string("Smile Dental")
                       : names.front();
        }();
        try {
            auto editor = workbook::Editor::open_bytes(package);
            const std::size_t sheet = editor.write_sheet(name, table);
            editor.set_column_width(sheet, "A", 30);
            for (int row = 1; row <= 3; ++row)
                editor.set_cell_font(sheet, row, 1, workbook::Font{"Arial", 13, row == 1});
            saved = editor.save_bytes();
        } catch (const workbook::WorkbookError& e) {
            EXPECT_STRNE(e.what(), "");
            ++(std::string(e.what()).find("keep their cells in one part") != std::string::npos ? shared
                                                                                               : refused);
            continue;
        }
        const auto sheets = workbook::read_workbook_bytes(saved);
        auto found = workbook::Editor::open_bytes(saved).find_sheet(name);
        ASSERT_TRUE(found.has_value());
        ASSERT_LT(*found, sheets.size());
        EXPECT_EQ(rows_json(sheets[*found].rows()), rows_json(table));
    }
    EXPECT_EQ(checked, 7);
    // Their sheets' own cells are sound (the rows-lost ones aside): most are updated, not refused.
    EXPECT_LE(refused, 3);
    // The one whose two sheets share one part is refused: writing one would change the other.
    EXPECT_EQ(shared, 1);
}

// Two sheets kept in one part cannot both hold what was written to them, nor can one of them be
// written and the other keep its cells: the save refuses, says why, and leaves the file as it was,
// instead of reporting a table that is not there or changing a sheet nobody wrote.
TEST(WorkbookEditor, AnUpdateThatWouldNotReadBackIsRefusedBeforeWriting) {
    const std::string parts =
        std::string("\0", 1) +
        R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
        R"(<sheetData/></worksheet>@@@@@@@@)"
        R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
        R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
        R"(<sheets><sheet name="Alpha" sheetId="1" r:id="rId1"/>)"
        R"(<sheet name="Beta" sheetId="2" r:id="rId2"/></sheets></workbook>@@@@)"
        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
        R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/)"
        R"(2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
        R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/)"
        R"(2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)";
    const std::string package = fuzz_input::package_of(parts);
    ASSERT_EQ(workbook::read_workbook_bytes(package).size(), 2u);
    TempDir dir;
    const fs::path file = dir / "shared.xlsx";
    std::ofstream(file, std::ios::binary) << package;

    // Each refusal also carries its kind and the sheets it names, so that the caller can say it in
    // the user's language.
    using Kind = workbook::WorkbookError::Kind;
    struct Case {
        std::vector<std::string> written;
        std::string error;
        Kind kind;
        std::string sheet;
        std::string other_sheet;
    };
    const Case cases[] = {
        {{"Alpha", "Beta"}, "would not read back as written", Kind::sheet_not_read_back, "Alpha", ""},
        {{"Alpha"},
         "The sheets 'Beta' and 'Alpha' keep their cells in one part of the workbook",
         Kind::sheets_share_part,
         "Beta",
         "Alpha"},
        {{"Beta"},
         "The sheets 'Alpha' and 'Beta' keep their cells in one part of the workbook",
         Kind::sheets_share_part,
         "Alpha",
         "Beta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        auto editor = workbook::Editor::open(file);
        for (const auto& name : c.written) editor.write_sheet(name, {{std::string("Work")}, {name}});
        std::string error;
        try {
            editor.save(file);
        } catch (const workbook::WorkbookError& e) {
            error = e.what();
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.sheet(), c.sheet);
            EXPECT_EQ(e.other_sheet(), c.other_sheet);
        }
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        std::ifstream in(file, std::ios::binary);
        const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(kept == package) << "the file was written over";
    }
}

TEST(WorkbookEditor, FindsSheetsWithoutLetterCase) {
    auto editor = workbook::Editor::create();
    for (const char* name : {"смайл ґудзик", "Prices", "ÉCOLE", "Ärzte", "prices"})
        editor.write_sheet(name, {});
    ASSERT_EQ(editor.sheet_names(),
              (std::vector<std::string>{"Sheet1", "смайл ґудзик", "prices", "ÉCOLE", "Ärzte"}));
    const std::pair<const char*, std::optional<std::size_t>> cases[] = {
        {"Смайл Ґудзик", 1}, {"СМАЙЛ ҐУДЗИК", 1},  {"PRICES", 2}, {"école", 3},  {"ärzte", 4},
        {"sheet1", 0},       {"смайл гудзик", {}}, {"Price", {}}, {"ECOLE", {}},
    };
    for (const auto& [name, index] : cases) EXPECT_EQ(editor.find_sheet(name), index) << name;
    // Writing a sheet under another letter case writes over it and takes the new spelling.
    EXPECT_EQ(editor.write_sheet("Смайл Ґудзик", {{"x"}}), 1u);
    EXPECT_EQ(editor.sheet_names().at(1), "Смайл Ґудзик");
}

TEST(WorkbookEditor, TextSurvivesTheRoundTrip) {
    TempDir dir;
    const std::string texts[] = {" both ends ", "two\nlines",  "tab\there",
                                 "cr\r\nlf",    "bell\x07",    "_x0041_",
                                 "<&>\"'",      "Зуб 🦷", std::string("nul\0in", 6)};
    workbook::Row row;
    for (const auto& t : texts) row.push_back(t);
    row.push_back(std::string("bad\xff byte"));
    auto editor = workbook::Editor::create();
    std::vector<workbook::Row> rows(2);
    rows[0] = row;
    for (Value v : {Value(0.1), Value(-2.5e-7), Value(1e16), Value(9007199254740993LL), Value(true)})
        rows[1].push_back(v);
    editor.write_sheet("Texts", rows);
    editor.save(dir / "t.xlsx");

    auto sheets = workbook::read_workbook(dir / "t.xlsx");
    ASSERT_EQ(sheets.size(), 2u);
    const auto read = sheets[1].rows();
    for (std::size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(to_json(read[0][i]), texts[i]) << i;
    EXPECT_EQ(to_json(read[0].back()), "bad\xEF\xBF\xBD byte");
    const json numbers = json::parse("[0.1, -2.5e-7, 1e16, 9007199254740993, true]");
    EXPECT_EQ(rows_json({read[1]})[0], numbers);

    // Another program sees plain texts and numbers unchanged.
    json book = xlsx_fixture::dump(dir / "t.xlsx");
    const json& other = book["sheets"][1]["rows"];
    EXPECT_EQ(other[0][0], " both ends ");
    EXPECT_EQ(other[0][1], "two\nlines");
    EXPECT_EQ(other[0][6], "<&>\"'");
    EXPECT_EQ(other[0][7], "Зуб 🦷");
    for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(other[1][i], numbers[i]) << i;
}

// A user who may write a workbook but not add a file beside it, or not give a new file the
// workbook's owner, saves it over its own bytes: the file keeps its owner, mode and identity, and
// holds what was saved.
TEST(WorkbookEditor, ASaveByAnotherUserWritesTheFileInPlaceKeepingItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "a second user's save needs the superuser to start it";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    struct Case {
        const char* what;
        mode_t folder_mode;
        mode_t file_mode;
    };
    const Case cases[] = {{"a folder it may not add to", 0755, 0666}, {"a folder it may add to", 0777, 0646}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir / c.what;
        fs::create_directory(folder);
        ::chmod(folder.c_str(), c.folder_mode);
        const fs::path file = folder / "book.xlsx";
        workbook::Editor::create().save(file);
        ::chmod(file.c_str(), c.file_mode);
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);

        const pid_t saver = ::fork();
        if (saver == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            try {
                auto editor = workbook::Editor::open(file);
                editor.write_sheet("Prices", {{std::string("Work")}, {std::string("Crown")}});
                editor.save(file);
            } catch (const std::exception&) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(saver, &status, 0), saver);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, 0u);
        EXPECT_EQ(after.st_gid, 0u);
        EXPECT_EQ(after.st_mode & 07777, c.file_mode);
        const auto sheets = workbook::read_workbook(file);
        ASSERT_EQ(names(sheets), (std::vector<std::string>{"Sheet1", "Prices"}));
        EXPECT_EQ(rows_json(sheets[1].rows()), json::parse(R"([["Work"], ["Crown"]])"));
        std::vector<std::string> entries;
        for (const auto& e : fs::directory_iterator(folder)) entries.push_back(e.path().filename().string());
        EXPECT_EQ(entries, std::vector<std::string>{"book.xlsx"});
    }
}

TEST(WorkbookEditor, RefusesBadSheetNamesAndFailsSavesCleanly) {
    TempDir dir;
    auto editor = workbook::Editor::create();
    for (const char* name : {"A/B", "", "1234567890123456789012345678901X", "Q?"})
        EXPECT_THROW(editor.write_sheet(name, {{"x"}}), workbook::WorkbookError) << name;
    EXPECT_EQ(editor.sheet_names(), std::vector<std::string>{"Sheet1"});

    EXPECT_THROW(editor.save(dir / "no-such-folder" / "b.xlsx"), workbook::WorkbookError);
    fs::path file = dir / "b.xlsx";
    std::ofstream(file) << "old";
    editor.save(file);
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(dir.path())) entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"b.xlsx"});
    EXPECT_NO_THROW(workbook::read_workbook(file));
}

}  // namespace

namespace {

// Writes a package with Python's zipfile (another program's writer): `parts` maps part names to
// their text, or to pieces each repeated ([[text, times], ...]; [text, times, "numbered"] puts each
// time's number in the text's "{}"; {"pieces": ..., "encoding": ...} for another encoding than
// UTF-8), which the helper joins so that the test holds none of a large part; `zeros` adds parts of that many
// zero bytes, which compress to almost nothing, and `stored` parts of that many zero bytes kept as they are
// (a picture, say).
void make_package(const fs::path& file, const json& parts, const json& zeros = json::object(),
                  const json& stored = json::object()) {
    json spec = {{"file", file.string()}, {"parts", parts}, {"zeros", zeros}, {"stored", stored}};
    fs::path spec_file = file.string() + ".json";
    std::ofstream(spec_file) << spec.dump();
    xlsx_fixture::run(
        "/usr/bin/python3 -c '"
        "import json, sys, zipfile\n"
        "s = json.load(open(sys.argv[1]))\n"
        "with zipfile.ZipFile(s[\"file\"], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
        "    for name, text in s[\"parts\"].items():\n"
        "        if isinstance(text, str): z.writestr(name, text); continue\n"
        "        pieces = text[\"pieces\"] if isinstance(text, dict) else text\n"
        "        code = text.get(\"encoding\", \"utf-8\") if isinstance(text, dict) else \"utf-8\"\n"
        "        z.writestr(name, \"\".join(p[0] * p[1] if len(p) == 2 else \"\".join(\n"
        "            p[0].format(i) for i in range(p[1])) for p in pieces).encode(code))\n"
        "    for name, size in s[\"zeros\"].items():\n"
        "        with z.open(name, \"w\", force_zip64=True) as f:\n"
        "            block = bytes(1 << 20)\n"
        "            for _ in range(size >> 20): f.write(block)\n"
        "    for name, size in s[\"stored\"].items():\n"
        "        z.writestr(zipfile.ZipInfo(name), bytes(size), zipfile.ZIP_STORED)\n"
        "' " +
        xlsx_fixture::quoted(spec_file.string()));
    fs::remove(spec_file);
}

// The parts of a one-sheet workbook whose sheet XML and shared strings are given.
json one_sheet(const std::string& sheet_data, const std::string& shared = "") {
    const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    json parts = {
        {"[Content_Types].xml",
         R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
         R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/></Types>)"},
        {"_rels/.rels",
         R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
         R"(<Relationship Id="r1" Type=")" +
             rel + R"(/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
        {"xl/workbook.xml",
         R"(<?xml version="1.0"?><workbook xmlns=")" + main + R"(" xmlns:r=")" + rel +
             R"("><sheets><sheet name="My Info" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
        {"xl/_rels/workbook.xml.rels",
         R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
         R"(<Relationship Id="rId1" Type=")" +
             rel +
             R"(/worksheet" Target="worksheets/sheet1.xml"/>)"
             R"(<Relationship Id="rId2" Type=")" +
             rel + R"(/sharedStrings" Target="sharedStrings.xml"/></Relationships>)"},
        {"xl/worksheets/sheet1.xml", R"(<?xml version="1.0"?><worksheet xmlns=")" + main +
                                         R"("><sheetData>)" + sheet_data + "</sheetData></worksheet>"},
        {"xl/sharedStrings.xml", R"(<?xml version="1.0"?><sst xmlns=")" + main + R"(">)" + shared + "</sst>"},
    };
    return parts;
}

// `parts` with the part `name` made of pieces (as make_package takes them): its text with `marker`
// replaced by `middle`.
json pieced(json parts, const std::string& name, const std::string& marker, const std::vector<json>& middle) {
    const std::string text = parts.at(name);
    const std::size_t at = text.find(marker);
    json pieces = json::array({json::array({text.substr(0, at), 1})});
    for (const auto& piece : middle) pieces.push_back(piece);
    pieces.push_back(json::array({text.substr(at + marker.size()), 1}));
    parts[name] = pieces;
    return parts;
}

// Texts in every form XML allows: CDATA sections (with what would be markup outside them, Cyrillic
// after a ">", a control character), character and entity references, a comment inside a text, and
// "]]>" in plain text, in inline strings, a formula's text and a shared string; and what they read.
const char* const TEXT_FORMS =
    R"(<row r="1"><c r="A1" t="inlineStr"><is><t><![CDATA[Crown > 2 & bridge]]></t></is></c>)"
    R"(<c r="B1" t="inlineStr"><is><t><![CDATA[Ціна > 5 <б/н> Знижка]]></t></is></c>)"
    R"(<c r="C1" t="inlineStr"><is><t>A &amp; <![CDATA[B & C]]> &#x417;&#1062;&#x1F9B7; &lt;&gt;&quot;&apos;</t></is></c>)"
    R"(<c r="D1" t="inlineStr"><is><t><![CDATA[x]y]]z]]></t></is></c>)"
    R"(<c r="E1" t="inlineStr"><is><t>a]]>b</t></is></c>)"
    R"(<c r="F1" t="inlineStr"><is><t>A<!-- c -- d -->B</t></is></c>)"
    "<c r=\"G1\" t=\"inlineStr\"><is><t><![CDATA[tab\there\x01]]></t></is></c>"
    R"(<c r="H1" t="inlineStr"><is><t><![CDATA[<v>1</v>]]></t></is></c></row>)"
    R"(<row r="2"><c r="A2" t="s"><v>0</v></c><c r="B2" t="str"><v><![CDATA[=1>0 & 2]]></v></c></row>)";
const char* const TEXT_FORMS_SHARED = "<si><t><![CDATA[Міст & коронка <E.max> → 3 од.]]></t></si>";
json text_forms_read() {
    return {{"Crown > 2 & bridge", "Ціна > 5 <б/н> Знижка", "A & B & C ЗЦ🦷 <>\"'", "x]y]]z", "a]]>b",
             "AB", "tab\there\x01", "<v>1</v>"},
            {"Міст & коронка <E.max> → 3 од.", "=1>0 & 2"}};
}

}  // namespace

// Small files that unpack or expand to gigabytes: each is refused with the limit it broke, or read
// without touching what it does not need, and the peak memory of the reader (and of the editor that
// an export opens) stays far below the bomb.
TEST(WorkbookReader, BombsAreRefusedByTheirLimitWithinBoundedMemory) {
    TempDir dir;
    std::string hundred_refs =
        R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Work</t></is></c></row><row r="2">)";
    for (int i = 0; i < 100; ++i) hundred_refs += R"(<c t="s"><v>0</v></c>)";
    hundred_refs += "</row>";
    const std::string big_string = "<si><t>" + std::string(8u << 20, 'x') + "</t></si>";
    struct Case {
        const char* what;
        json parts;
        json zeros = json::object();
        std::string refusal = {};  // a part of the error that names the limit; empty: read fine
        bool update = false;       // opened by the editor to be updated, rather than read
        json stored = json::object();
        json rows = nullptr;              // the rows of the first sheet read, when given
        std::string write_to = "Prices";  // the sheet an update writes (and sets a font in)
    };
    json unused_zeros = json::object();
    for (int i = 0; i < 12; ++i) unused_zeros["xl/media/unused" + std::to_string(i) + ".bin"] = 250u << 20;
    json four_pictures = json::object();
    for (int i = 0; i < 4; ++i) four_pictures["xl/media/image" + std::to_string(i) + ".png"] = 60u << 20;
    // Eleven million empty cells in one row, in the least bytes (44 MiB): read as a stream, they
    // keep nothing, and the row runs past the sheet's last column.
    std::string empty_cells = "<row r=\"1\">";
    while (empty_cells.size() < (44u << 20)) empty_cells += "<c/>";
    empty_cells += "</row>";
    const json one_cell = one_sheet(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Work</t></is></c></row>)");
    const std::string sheet_part = "xl/worksheets/sheet1.xml";
    // 9.9 million empty cells (40 MB that pack into a few kilobytes), and one cell or one shared
    // string of two million pieces of text: two megabytes of text, read without harm.
    std::string under_budget = "<row r=\"1\">";
    for (int i = 0; i < 9'900'000; ++i) under_budget += "<c/>";
    under_budget += "</row>";
    std::string runs;
    for (int i = 0; i < 2'000'000; ++i) runs += "<r><t>x</t></r>";
    const std::string one_cell_of_runs =
        R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Work</t></is></c></row><row r="2"><c r="A2" t="inlineStr"><is>)" +
        runs + "</is></c></row>";
    const std::string one_string_of_runs = "<si>" + runs + "</si>";
    const Case cases[] = {
        {"one cell at XFD1048576",
         one_sheet(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Work</t></is></c></row>)"
                   R"(<row r="1048576"><c r="XFD1048576"><v>1</v></c></row>)"),
         json::object(), "1000000 cells"},
        {"one 8 MiB shared string in 100 cells", one_sheet(hundred_refs, big_string), json::object(),
         "32 MiB"},
        {"twelve unused parts of 250 MiB",
         one_sheet(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Work</t></is></c></row>)"), unused_zeros, ""},
        {"a shared-strings part of 15 million entries", one_sheet("<row r=\"1\"/>"),
         json{{"xl/sharedStrings.xml", 195u << 20}}, "64 MiB"},
        {"44 MiB of empty cells", one_sheet(empty_cells), json::object(), "cell outside the sheet"},
        {"44 MiB of empty cells, updated", one_sheet(empty_cells), json::object(), "cell outside the sheet",
         true},
        {"9.9 million empty cells", one_sheet(under_budget), json::object(), "cell outside the sheet"},
        {"9.9 million empty cells, updated", one_sheet(under_budget), json::object(),
         "cell outside the sheet", true},
        {"one cell of two million runs", one_sheet(one_cell_of_runs), json::object(), ""},
        {"one cell of two million runs, updated", one_sheet(one_cell_of_runs), json::object(), "", true},
        {"one shared string of two million runs",
         one_sheet(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Work</t></is></c></row>)"
                   R"(<row r="2"><c r="A2" t="s"><v>0</v></c></row>)",
                   one_string_of_runs),
         json::object(), ""},
        {"four pictures of 60 MiB, updated", one_cell, four_pictures, "the parts unpack to more than 128 MiB",
         true},
        {"a picture of 120 MiB kept as it is", one_cell, json::object(), "", false,
         json{{"xl/media/image1.png", 120u << 20}}},
        // Markup that is bounded before a parser holds it, whether it streams the part or builds
        // its tree, and texts that read exactly whatever their form.
        {.what = "texts in CDATA sections and references",
         .parts = one_sheet(TEXT_FORMS, TEXT_FORMS_SHARED),
         .rows = text_forms_read()},
        {.what = "texts in CDATA sections in a sheet in UTF-16",
         .parts =
             [&] {
                 json parts = one_sheet(TEXT_FORMS, TEXT_FORMS_SHARED);
                 parts[sheet_part] = {{"pieces", json::array({json::array({parts[sheet_part], 1})})},
                                      {"encoding", "utf-16"}};
                 return parts;
             }(),
         .rows = text_forms_read()},
        {.what = "a cell of 6 million nested elements",
         .parts = pieced(one_sheet("@"), sheet_part, "@",
                         {{R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Work</t></is></c></row>)"
                           R"(<row r="2"><c r="A2" t="inlineStr"><is>)",
                           1},
                          {"<x>", 6'000'000},
                          {"</x>", 6'000'000},
                          {"</is></c></row>", 1}}),
         .refusal = "nests elements more than 256 deep"},
        {.what = "a shared string of 6 million nested elements",
         .parts = pieced(one_sheet(R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row>)", "@"),
                         "xl/sharedStrings.xml", "@",
                         {{"<si>", 1}, {"<x>", 6'000'000}, {"</x>", 6'000'000}, {"</si>", 1}}),
         .refusal = "nests elements more than 256 deep"},
        {.what = "an extension list of 6 million nested elements, updated",
         .parts =
             pieced(one_cell, sheet_part, "</sheetData>",
                    {{"</sheetData><extLst>", 1}, {"<x>", 6'000'000}, {"</x>", 6'000'000}, {"</extLst>", 1}}),
         .refusal = "nests elements more than 256 deep",
         .update = true},
        {.what = "21 million elements never closed",
         .parts = pieced(one_sheet("@"), sheet_part, "@", {{"<row r=\"1\">", 1}, {"<x>", 21'000'000}}),
         .refusal = "nests elements more than 256 deep"},
        {.what = "a workbook part of 3.9 million empty elements",
         .parts =
             pieced(one_cell, "xl/workbook.xml", "</workbook>", {{"<x/>", 3'900'000}, {"</workbook>", 1}}),
         .rows = {{"Work"}}},
        {.what = "workbook relationships of 3.9 million empty elements",
         .parts = pieced(one_cell, "xl/_rels/workbook.xml.rels", "</Relationships>",
                         {{"<x/>", 3'900'000}, {"</Relationships>", 1}}),
         .rows = {{"Work"}}},
        {.what = "a workbook part of 3.9 million empty elements, updated",
         .parts =
             pieced(one_cell, "xl/workbook.xml", "</workbook>", {{"<x/>", 3'900'000}, {"</workbook>", 1}}),
         .refusal = "take more than 64 MiB",
         .update = true},
        {.what = "styles of 3.9 million elements, updated",
         .parts =
             [&] {
                 json parts = pieced(one_cell, "xl/_rels/workbook.xml.rels", "</Relationships>",
                                     {{R"(<Relationship Id="rId9" Type="http://schemas.openxmlformats.org/)"
                                       R"(officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
                                       "</Relationships>",
                                       1}});
                 parts["xl/styles.xml"] =
                     json::array({{R"(<styleSheet xmlns="http://schemas.openxmlformats.org/)"
                                   R"(spreadsheetml/2006/main"><fonts count="1"><font/></fonts>)",
                                   1},
                                  {"<x/>", 3'900'000},
                                  {"</styleSheet>", 1}});
                 return parts;
             }(),
         .refusal = "take more than 64 MiB",
         .update = true},
        {.what = "a sheet of 3.9 million elements after its cells, written over",
         .parts = pieced(one_cell, sheet_part, "</sheetData>",
                         {{"</sheetData><extLst>", 1}, {"<x/>", 3'900'000}, {"</extLst>", 1}}),
         .refusal = "take more than 64 MiB",
         .update = true,
         .write_to = "My Info"},
        {.what = "a cell of 2.5 million attributes",
         .parts = pieced(one_sheet("@"), sheet_part, "@",
                         {{R"(<row r="1"><c r="A1" t="inlineStr")", 1},
                          {" a{}=\"\"", 2'500'000, "numbered"},
                          {R"(><is><t>Work</t></is></c></row>)", 1}}),
         .refusal = "more than 10000 attributes"},
    };
    for (const Case& c : cases) {
        fs::path file = dir / "bomb.xlsx";
        json parts = c.parts;
        for (auto it = c.zeros.begin(); it != c.zeros.end(); ++it) parts.erase(it.key());
        make_package(file, parts, c.zeros, c.stored);
        // What earlier rows freed goes back to the system: kept, it would serve this row unseen.
        ::malloc_trim(0);
        ASSERT_TRUE(testkit::reset_peak_memory());
        const long before = testkit::memory_kib("VmRSS");
        std::string error;
        try {
            if (c.update) {
                // As the export updates a sheet: its cells, and their fonts in the styles.
                auto editor = workbook::Editor::open(file);
                const std::size_t sheet = editor.write_sheet(c.write_to, {{std::string("Work")}});
                editor.set_cell_font(sheet, 1, 1, workbook::Font{"Arial", 13, true});
                editor.save_bytes();
            } else {
                const auto sheets = workbook::read_workbook(file);
                for (const auto& sheet : sheets) workbook::as_table(sheet);
                if (!c.rows.is_null()) {
                    EXPECT_EQ(rows_json(sheets.at(0).rows()), c.rows) << c.what;
                }
            }
        } catch (const workbook::WorkbookError& e) {
            error = e.what();
        }
        const long grown = testkit::memory_kib("VmHWM") - before;
        if (c.refusal.empty())
            EXPECT_EQ(error, "") << c.what;
        else
            EXPECT_NE(error.find(c.refusal), std::string::npos) << c.what << ": " << error;
        EXPECT_LT(grown, 100 * 1024) << c.what << ": " << grown << " KiB above idle";
        fs::remove(file);
    }
}

// A part whose XML declaration is odd but that expat takes (a version of "1.0encoding", which holds
// the word the encoding follows) is bounded as every other part: its attributes and the bytes of
// one tag are refused at their limits in a sheet, the shared strings and the workbook part, read or
// updated by the export, and a sound workbook so declared reads as before.
TEST(WorkbookReader, AnOddDeclarationKeepsEveryBound) {
    TempDir dir;
    const std::string sheet_part = "xl/worksheets/sheet1.xml";
    const auto odd = [](json parts, const std::string& name) {
        std::string text = parts.at(name);
        const std::string plain = R"(<?xml version="1.0"?>)";
        text.replace(text.find(plain), plain.size(), R"(<?xml version="1.0encoding" encoding="UTF-8"?>)");
        parts[name] = text;
        return parts;
    };
    const std::string work = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Work</t></is></c></row>)";
    const json many_attributes = json::array({" a{}=\"\"", 2'500'000, "numbered"});
    struct Case {
        const char* what;
        json parts;
        std::string refusal;  // a part of the error; empty: reads "Work"
        bool update = false;
    };
    const Case cases[] = {
        {"a sound workbook", odd(odd(one_sheet(work), sheet_part), "xl/workbook.xml"), ""},
        {"a cell of 2.5 million attributes",
         pieced(odd(one_sheet("@"), sheet_part), sheet_part, "@",
                {{R"(<row r="1"><c r="A1" t="inlineStr")", 1},
                 many_attributes,
                 {R"(><is><t>W</t></is></c></row>)", 1}}),
         "more than 10000 attributes"},
        {"a cell of 2.5 million attributes, updated",
         pieced(odd(one_sheet("@"), sheet_part), sheet_part, "@",
                {{R"(<row r="1"><c r="A1" t="inlineStr")", 1},
                 many_attributes,
                 {R"(><is><t>W</t></is></c></row>)", 1}}),
         "more than 10000 attributes", true},
        {"a tag of 60 MB",
         pieced(odd(one_sheet("@"), sheet_part), sheet_part, "@",
                {{R"(<row r="1"><c r="A1" t="inlineStr" x=")", 1},
                 {"y", 60'000'000},
                 {R"("><is><t>W</t></is></c></row>)", 1}}),
         "longer than 1024 KiB"},
        {"a shared string of 2.5 million attributes",
         pieced(
             odd(one_sheet(R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row>)", "@"), "xl/sharedStrings.xml"),
             "xl/sharedStrings.xml", "@", {{"<si", 1}, many_attributes, {"><t>W</t></si>", 1}}),
         "more than 10000 attributes"},
        {"a workbook part of 2.5 million attributes",
         pieced(odd(one_sheet(work), "xl/workbook.xml"), "xl/workbook.xml", "<sheets>",
                {{"<sheets", 1}, many_attributes, {">", 1}}),
         "more than 10000 attributes"},
        {"a workbook part of 2.5 million attributes, updated",
         pieced(odd(one_sheet(work), "xl/workbook.xml"), "xl/workbook.xml", "<sheets>",
                {{"<sheets", 1}, many_attributes, {">", 1}}),
         "more than 10000 attributes", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir / "odd.xlsx";
        make_package(file, c.parts, json::object(), json::object());
        ::malloc_trim(0);
        ASSERT_TRUE(testkit::reset_peak_memory());
        const long before = testkit::memory_kib("VmRSS");
        std::string error;
        try {
            if (c.update) {
                auto editor = workbook::Editor::open(file);
                editor.write_sheet("Prices", {{std::string("Work")}});
                editor.save_bytes();
            } else {
                const auto sheets = workbook::read_workbook(file);
                EXPECT_EQ(rows_json(sheets.at(0).rows()), json({{"Work"}}));
            }
        } catch (const workbook::WorkbookError& e) {
            error = e.what();
        }
        const long grown = testkit::memory_kib("VmHWM") - before;
        if (c.refusal.empty()) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        }
        EXPECT_LT(grown, 100 * 1024) << grown << " KiB above idle";
        fs::remove(file);
    }
}

// A character reference reads by its value however many leading zeros it carries, in a sheet's
// text and in a shared string; one beyond Unicode reads as the replacement character.
TEST(WorkbookReader, CharacterReferencesReadByValue) {
    TempDir dir;
    const std::string zeros(1000, '0');
    const std::string sheet =
        R"(<row r="1"><c r="A1" t="inlineStr"><is><t>&#x000000000000000041;&#00000000000000000000066;</t></is></c>)"
        R"(<c r="B1" t="inlineStr"><is><t>&#x)" +
        zeros +
        R"(417;&#x41;&#65;</t></is></c>)"
        R"(<c r="C1" t="inlineStr"><is><t>&#x0000000000000000110000;</t></is></c>)"
        R"(<c r="D1" t="s"><v>0</v></c></row>)";
    make_package(dir / "refs.xlsx", one_sheet(sheet, "<si><t>&#x00000000000000000000000000043;</t></si>"),
                 json::object(), json::object());
    const auto sheets = workbook::read_workbook(dir / "refs.xlsx");
    EXPECT_EQ(rows_json(sheets.at(0).rows()), json({{"AB", "ЗAA", "\uFFFD", "C"}}));
}

namespace {

std::string inline_cell(const std::string& ref, const std::string& text) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

// A header "Work", "Unit Price" and `rows` priced services under it, from row 1.
std::string price_rows(int rows) {
    std::string xml =
        "<row r=\"1\">" + inline_cell("A1", "Work") + inline_cell("B1", "Unit Price") + "</row>";
    for (int r = 2; r <= rows + 1; ++r) {
        const std::string n = std::to_string(r);
        xml += "<row r=\"" + n + "\">" + inline_cell("A" + n, "Crown " + n) + "<c r=\"B" + n + "\"><v>" + n +
               ".5</v></c></row>";
    }
    return xml;
}

}  // namespace

// What a workbook's markup takes is not what its values take: workbooks that labs keep read whole
// however much markup they carry, and small bombs are read without harm or refused for what they
// would keep, within 100 MiB above idle. A sheet that goes past a limit is refused before the next
// sheet is read (the next one here is not well-formed: reading it would have said so instead).
TEST(WorkbookReader, MemoryFollowsTheValuesKeptWhateverTheMarkup) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> sheets;
        std::string shared;
        std::string refusal;          // a part of the error; empty: read
        std::size_t values = 0;       // the values read over all sheets
        bool tables_refused = false;  // every sheet too large as a table (as the import takes it)
    };
    std::vector<Case> cases;
    {
        // openpyxl gives every styled row an element of its own, cells or not.
        std::string xml = price_rows(3);
        for (int r = 5; r < 200'005; ++r)
            xml += "<row r=\"" + std::to_string(r) + "\" s=\"1\" customFormat=\"1\" ht=\"15\"/>";
        cases.push_back({"row styles on 200,000 rows", {{"Prices", xml}}, "", "", 8});
    }
    {
        // A fill on five columns styles 200,000 rows of cells that hold nothing.
        std::string xml = price_rows(10);
        for (int r = 12; r < 200'012; ++r) {
            const std::string n = std::to_string(r);
            xml += "<row r=\"" + n + "\">";
            for (char c = 'A'; c <= 'E'; ++c) xml += std::string("<c r=\"") + c + n + "\" s=\"2\"/>";
            xml += "</row>";
        }
        cases.push_back({"a fill on 200,000 rows x 5 columns", {{"Prices", xml}}, "", "", 22});
    }
    {
        std::string shared, xml = "<row r=\"1\">" + inline_cell("A1", "Patient") + "</row>";
        for (int i = 0; i < 25'000; ++i) {
            shared +=
                "<si><r><rPr><b/><sz val=\"11\"/><color rgb=\"FF1F4E79\"/><rFont val=\"Calibri\"/>"
                "<family val=\"2\"/><scheme val=\"minor\"/></rPr><t>Пацієнт</t></r><r><rPr><sz val=\"11\"/>"
                "<rFont val=\"Calibri\"/></rPr><t xml:space=\"preserve\"> Name " +
                std::to_string(i) + "</t></r><rPh sb=\"0\" eb=\"1\"><t>ぱ</t></rPh></si>";
            const std::string n = std::to_string(i + 2);
            xml +=
                "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"s\"><v>" + std::to_string(i) + "</v></c></row>";
        }
        cases.push_back({"25,000 names in rich text", {{"Patients", xml}}, shared, "", 25'001});
    }
    {
        // 44 KB packed: 999,000 empty cells beside 8.9 million tiny elements, and eleven priced rows.
        std::string xml = price_rows(10);
        for (int r = 12; r < 1'011; ++r) {
            xml += "<row r=\"" + std::to_string(r) + "\">";
            for (int c = 0; c < 1'000; ++c) xml += "<c/>";
            xml += "</row>";
        }
        xml += "<row r=\"2000\">";
        for (int i = 0; i < 8'900'000; ++i) xml += "<x/>";
        xml += "</row>";
        cases.push_back({"999k empty cells beside 8.9M tiny elements", {{"Prices", xml}}, "", "", 22});
    }
    {
        // One number at the last column in each of 488 rows, on three sheets: as tables they would
        // be 8 million cells each.
        std::string xml;
        for (int r = 1; r <= 488; ++r) {
            const std::string n = std::to_string(r);
            xml += "<row r=\"" + n + "\"><c r=\"XFD" + n + "\"><v>1</v></c></row>";
        }
        cases.push_back({"one number at column XFD in 488 rows, three sheets",
                         {{"A", xml}, {"B", xml}, {"C", xml}},
                         "",
                         "",
                         3 * 488,
                         true});
    }
    {
        // Five cells of one 8 MiB shared string: 40 MiB of text on the first sheet.
        std::string xml = "<row r=\"1\">";
        for (char c = 'A'; c <= 'E'; ++c) xml += std::string("<c r=\"") + c + "1\" t=\"s\"><v>0</v></c>";
        xml += "</row>";
        cases.push_back({"40 MiB of text before a sheet that is not well-formed",
                         {{"Big Text", xml}, {"Broken", "<row><c>"}},
                         "<si><t>" + std::string(8u << 20, 'x') + "</t></si>",
                         "the text of the sheet 'Big Text' is larger than 32 MiB"});
    }
    TempDir dir;
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir / "book.xlsx";
        xlsx_fixture::write_parts(file, c.sheets, c.shared);
        c.sheets.clear();
        c.shared.clear();
        c.sheets.shrink_to_fit();
        c.shared.shrink_to_fit();
        ::malloc_trim(0);
        ASSERT_TRUE(testkit::reset_peak_memory());
        const long before = testkit::memory_kib("VmRSS");
        std::string error;
        std::size_t values = 0, refused_tables = 0;
        std::vector<workbook::Sheet> sheets;
        try {
            sheets = workbook::read_workbook(file);
            for (const auto& sheet : sheets) {
                values += sheet.value_count();
                try {
                    workbook::as_table(sheet);
                } catch (const workbook::WorkbookError& e) {
                    EXPECT_EQ(e.limit(), workbook::WorkbookError::Limit::table_cells);
                    EXPECT_EQ(e.sheet(), sheet.name);
                    ++refused_tables;
                }
            }
        } catch (const workbook::WorkbookError& e) {
            error = e.what();
            EXPECT_EQ(e.kind(), workbook::WorkbookError::Kind::too_large);
        }
        const long grown = testkit::memory_kib("VmHWM") - before;
        if (c.refusal.empty()) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(values, c.values);
            EXPECT_EQ(refused_tables, c.tables_refused ? sheets.size() : 0u);
        } else {
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        }
        if (!testkit::sanitized) {
            EXPECT_LT(grown, 100 * 1024) << grown << " KiB above idle";
        }
        if (std::string(c.what) == "25,000 names in rich text") {
            ASSERT_EQ(sheets.size(), 1u);
            const auto rows = sheets[0].rows();
            EXPECT_EQ(to_json(rows.back()[0]), "Пацієнт Name 24999");
        }
        fs::remove(file);
    }
}
