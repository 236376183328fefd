/*
 * Exercises the workbook export against a real SQLite store and a real .xlsx file, together with
 * the import that reads such a file back. A test fills the store through the fixture, puts a
 * workbook of a chosen shape (or none) at excel_path(), runs the export and checks the returned
 * flag and message, then the cells or the file itself. Where a refusal is expected of an existing
 * workbook, its bytes are usually taken before the call and compared after it. Messages are
 * compared as text, so the language in the profile row decides the wording expected. Tests that
 * need the superuser or extended attributes skip themselves where these are not to be had.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include "database/queries.h"
#include "importer/importer.h"
#include "importer/tests/importer_fixture.h"
#include "testkit/full_disk.h"
#include "workbook/workbook.h"

namespace importer_test {
namespace {

using ExportTest = ExchangeTest;

// Searches the dumped sheets in order and returns the first of that name.
json sheet_named(const json& book, const std::string& name) {
    for (const auto& s : book["sheets"])
        if (s["name"] == name) return s;
    // Becomes JSON null, so a missing sheet shows up as a failed comparison: asking the returned
    // null for "rows" gives null again, which equals no expected list.
    return nullptr;
}

// Builds the fonts expected on an exported clinic sheet, keyed by cell: two rows with letters A
// and B give A1 and B1 in bold and A2 and B2 not. The tests compare the whole object for equality,
// so a font on a cell outside the block fails as well as a missing one.
json fonts_of_block(int rows, const std::vector<std::string>& letters) {
    json fonts = json::object();
    for (int r = 1; r <= rows; ++r)
        for (const auto& l : letters)
            fonts[l + std::to_string(r)] = {{"name", "Arial"}, {"size", 13.0}, {"bold", r == 1}};
    return fonts;
}

// The workbook starts with a foreign sheet, an old sheet of one clinic and an old profile sheet,
// so one export has to keep, overwrite and add sheets.
TEST_F(ExportTest, WritesEveryClinicIntoTheExistingWorkbookAndKeepsForeignSheets) {
    make_store("en");
    // The clinic tables mix columns that reach the sheet with ones that do not: id, technician and
    // currency stay in the store, while an additional column such as Notes is exported. The table
    // named SQLite checks that a clinic is not mistaken for one of SQLite's internal tables, whose
    // names begin with "sqlite_".
    sql(R"~(CREATE TABLE "Smile_Dental_Center" (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL,
               "Address" TEXT, "Doctor" TEXT, "Doctor Email" TEXT, "technician" TEXT);
           INSERT INTO "Smile_Dental_Center" VALUES (1, 'Crown', 150.0, 'Kyiv', 'Ivan', 'ivan@x.example', 'Anna');
           INSERT INTO "Smile_Dental_Center" VALUES (2, 'Bridge', 200.5, 'Kyiv', 'Petro', 'p@x.example', NULL);
           CREATE TABLE "Bright_Smile" (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL,
               currency TEXT, "Notes" TEXT);
           INSERT INTO "Bright_Smile" VALUES (1, 'Inlay', 80, '$', NULL);
           CREATE TABLE "SQLite" (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL);
           INSERT INTO "SQLite" VALUES (1, 'Post', 12.25);)~");
    // The old clinic sheet has four rows of six cells, more than the three rows of five that
    // replace it, so cells that were not cleared would show in the dump.
    xlsx_fixture::make(excel_path(), json::parse(R"J({"sheets": [
        {"name": "Clinics", "rows": [["a", "b"], [1, 2]], "widths": {"A": 15}},
        {"name": "Smile Dental Center", "rows": [["w", "x", "y", "z", "q", "r"], [1, 2, 3, 4, 5, 6],
                                                  [1, 2, 3, 4, 5, 6], [1, 2, 3, 4, 5, 6]]},
        {"name": "My Info", "rows": [["My Name"], ["Earlier"]], "widths": {"A": 40}}]})J"));

    auto [ok, message] = importer::export_to_excel(database::Stores::from_config().main());
    EXPECT_TRUE(ok);
    // The four are the three clinics and the profile. Tech_Processes and Tech_Templates, which
    // make_store also creates, are neither counted nor given a sheet.
    EXPECT_EQ(message, "Successfully exported 4 tables (Formatting applied).");

    json book = xlsx_fixture::dump(excel_path());
    std::vector<std::string> names;
    for (const auto& s : book["sheets"]) names.push_back(s["name"]);
    // Sheets that were already there keep their places, and the new clinics follow after the last
    // of them.
    EXPECT_EQ(names, (std::vector<std::string>{"Clinics", "Smile Dental Center", "My Info", "Bright Smile",
                                               "SQLite"}));

    // The foreign sheet is compared as a whole, so a changed cell, width or font on it would fail
    // here.
    EXPECT_EQ(sheet_named(book, "Clinics"),
              json::parse(R"J({"name": "Clinics", "rows": [["a", "b"], [1, 2]], "widths": {"A": 15.0},
                               "fonts": {}})J"));
    json smile = sheet_named(book, "Smile Dental Center");
    // The store's "Unit Price (USD)" is headed "Unit Price" on the sheet.
    EXPECT_EQ(smile["rows"], json::parse(R"J([["Work", "Unit Price", "Address", "Doctor", "Doctor Email"],
        ["Crown", 150, "Kyiv", "Ivan", "ivan@x.example"], ["Bridge", 200.5, "Kyiv", "Petro", "p@x.example"]])J"));
    EXPECT_EQ(smile["widths"], json::parse(R"~({"A": 45.0, "B": 24.0, "C": 50.0, "D": 25.0, "E": 30.0})~"));
    EXPECT_EQ(smile["fonts"], fonts_of_block(3, {"A", "B", "C", "D", "E"}));

    // The profile sheet gets the five shared fields, keeps its widths and gets no fonts.
    EXPECT_EQ(sheet_named(book, "My Info"), json::parse(R"J({"name": "My Info",
        "rows": [["My Name", "My Address", "My Phone", "My Email", "Payment Method"],
                 ["Old Lab", "Old Street 1", "111", "old@lab.example", "IBAN 1"]],
        "widths": {"A": 40.0}, "fonts": {}})J"));

    json bright = sheet_named(book, "Bright Smile");
    // The NULL note comes back as an empty cell, not as a text, and the column keeps its heading.
    EXPECT_EQ(bright["rows"], json::parse(R"J([["Work", "Unit Price", "Notes"], ["Inlay", 80, null]])J"));
    // Work and the price have the same widths as on the other clinic's sheet; Notes gets 20.
    EXPECT_EQ(bright["widths"], json::parse(R"~({"A": 45.0, "B": 24.0, "C": 20.0})~"));
    EXPECT_EQ(bright["fonts"], fonts_of_block(2, {"A", "B", "C"}));
    EXPECT_EQ(sheet_named(book, "SQLite")["rows"],
              json::parse(R"J([["Work", "Unit Price"], ["Post", 12.25]])J"));
}

// Another spreadsheet program must read what we write: LibreOffice converts every sheet of an
// export to CSV, and each sheet holds exactly the rows the store holds.
TEST_F(ExportTest, LibreOfficeReadsEverySheetOfAnExport) {
    // The profile is in Ukrainian here, yet the headings expected below are the same English ones:
    // the language changes the messages, not the columns.
    make_store("uk");
    sql(R"~(CREATE TABLE "Smile_Dental" (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL,
               "Address" TEXT, "Doctor" TEXT, "Doctor Email" TEXT);
           INSERT INTO "Smile_Dental" VALUES (1, 'Crown', 150.0, 'Kyiv', 'Ivan', 'ivan@x.example');
           INSERT INTO "Smile_Dental" VALUES (2, 'Коронка E.max', 2750.5, 'Львів, Ринок 1', 'Олена', '');
           CREATE TABLE "Bright_Smile" (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL);
           INSERT INTO "Bright_Smile" VALUES (1, 'Inlay', 80);)~");
    // A sheet the store knows nothing of has to be readable after the export too, so the
    // conversion covers kept and written sheets alike.
    xlsx_fixture::make(excel_path(), json::parse(R"J({"sheets": [
        {"name": "Notes", "rows": [["kept"], [1]]}]})J"));
    auto [ok, message] = importer::export_to_excel(database::Stores::from_config().main());
    ASSERT_TRUE(ok) << message;

    // LibreOffice writes the CSV's numbers in the form of its locale ("2750,5" under uk_UA): it runs
    // in the C one, since what is compared is the cells it read, not how it writes them.
    const fs::path out = dir_ / "csv";
    // HOME and the profile folder both lie inside the test's own folder, so the run neither reads
    // nor changes the settings of the user who starts it. The filter options ask for one CSV file
    // per sheet, which the loop over the output folder relies on.
    const std::string command =
        "cd '" + dir_.path().string() + "' && HOME='" + dir_.path().string() +
        "' LC_ALL=C.UTF-8 LANG=C.UTF-8 soffice --headless --norestore -env:UserInstallation=file://" +
        (dir_ / "lo-profile").string() +
        " --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1'"
        " --outdir '" +
        out.string() + "' '" + excel_path().string() + "' > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "LibreOffice (soffice) could not convert the workbook";

    std::map<std::string, std::string> sheets;
    // The converter names a file after the workbook and the sheet: "Sample-Smile Dental.csv" loses
    // its extension and the leading "Sample-", which leaves the key "Smile Dental".
    const std::string stem = excel_path().stem().string() + "-";
    for (const auto& entry : fs::directory_iterator(out)) {
        std::string name = entry.path().stem().string();
        ASSERT_EQ(name.rfind(stem, 0), 0u) << name;
        sheets[name.substr(stem.size())] = bytes_of(entry.path());
    }
    // An address with a comma in it has to arrive quoted, and an empty e-mail leaves the line
    // ending in a comma. The price 150.0 is read back as 150.
    const std::map<std::string, std::string> expected = {
        {"Notes", "kept\n1\n"},
        {"Smile Dental",
         "Work,Unit Price,Address,Doctor,Doctor Email\nCrown,150,Kyiv,Ivan,ivan@x.example\n"
         "Коронка E.max,2750.5,\"Львів, Ринок 1\",Олена,\n"},
        {"Bright Smile", "Work,Unit Price\nInlay,80\n"},
    };
    for (const auto& [name, csv] : expected) {
        // Checked before the lookup below, because operator[] on the map would quietly add an
        // empty entry for a missing sheet.
        ASSERT_TRUE(sheets.count(name)) << "no sheet " << name;
        EXPECT_EQ(sheets[name], csv) << name;
    }
    // The profile sheet is checked for its presence alone; its cells are compared in the test
    // above.
    EXPECT_TRUE(sheets.count("My Info"));
}

// Exports a store, imports the workbook into the same store and expects equal prices, then does it
// again after a row was deleted.
TEST_F(ExportTest, RoundTripLeavesThePriceTablesEqual) {
    make_store("en");
    // The values are ones a spreadsheet file can easily distort: quotes, blanks at both ends,
    // leading zeros, markup characters, a line break and the fraction 0.1. The text _x0041_ is
    // there because the format uses that notation for an escaped character, so without care it
    // would be read back as "A".
    sql(R"~(CREATE TABLE "Clinic_A" (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL, "Address" TEXT,
               "Doctor" TEXT, "Doctor Email" TEXT);
           INSERT INTO "Clinic_A" ("Work", "Unit Price (USD)", "Address", "Doctor", "Doctor Email") VALUES
               ('Crown', 150.0, 'Kyiv', 'Ivan Franko', 'ivan@x.example'),
               ('Коронка "E.max"', 2750.5, ' Lviv, Rynok 1 ', 'Олена', ''),
               ('007 <&> _x0041_', 0.1, 'line one
line two', '', '');
           CREATE TABLE "Clinic_B" (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL, "Notes" TEXT);
           INSERT INTO "Clinic_B" ("Work", "Unit Price (USD)", "Notes") VALUES ('Inlay', 80, 'n');)~");
    // The id orders the rows but is not selected: SQLite numbers these inserts from 1 while the
    // import numbers from 0, so comparing ids would fail on equal prices.
    const std::string price_rows_a =
        R"~(SELECT "Work", "Unit Price (USD)", "Address", "Doctor", "Doctor Email"
                                        FROM "Clinic_A" ORDER BY id)~";
    const std::string price_rows_b =
        R"~(SELECT "Work", "Unit Price (USD)", "Notes" FROM "Clinic_B" ORDER BY id)~";
    // The profile is taken with all its columns, including those that do not travel through the
    // workbook.
    json a = query(price_rows_a), b = query(price_rows_b), profile = query("SELECT * FROM My_Info");

    // The first export makes the workbook, with its empty first sheet.
    ASSERT_FALSE(fs::exists(excel_path()));
    auto [ok, message] = importer::export_to_excel(database::Stores::from_config().main());
    ASSERT_TRUE(ok) << message;
    std::vector<std::string> names;
    for (const auto& s : workbook::read_workbook(excel_path())) names.push_back(s.name);
    // The first sheet of the new workbook stays in front of the exported ones.
    EXPECT_EQ(names, (std::vector<std::string>{"Sheet1", "My Info", "Clinic A", "Clinic B"}));

    std::tie(ok, message) = importer::migrate_all_sheets(database::Stores::from_config().main());
    EXPECT_TRUE(ok);
    // The empty Sheet1 gets no line in the message. The counts are of data rows, so the three rows
    // of Clinic A do not include its heading.
    EXPECT_EQ(message,
              "✅ My Info: Updated (Local settings preserved).\n✅ Clinic A: 3 items imported.\n"
              "✅ Clinic B: 1 items imported.");
    EXPECT_EQ(query(price_rows_a), a);
    EXPECT_EQ(query(price_rows_b), b);
    // The profile sheet carries five fields. The password, language and mail server settings are
    // not among them, so an import that replaced the row instead of updating it would lose them
    // here.
    EXPECT_EQ(query("SELECT * FROM My_Info"), profile);

    // Rows deleted since the last export do not come back: a written sheet is cleared first.
    sql(R"~(DELETE FROM "Clinic_A" WHERE "Work" = 'Crown';)~");
    // Taken anew after the deletion, since the two remaining rows are now what the round trip has
    // to give back.
    a = query(price_rows_a);
    std::tie(ok, message) = importer::export_to_excel(database::Stores::from_config().main());
    ASSERT_TRUE(ok) << message;
    std::tie(ok, message) = importer::migrate_all_sheets(database::Stores::from_config().main());
    EXPECT_TRUE(ok);
    EXPECT_EQ(query(price_rows_a), a);
    // The import numbers the rows afresh from 0, so two rows get 0 and 1 whatever ids they had
    // before.
    EXPECT_EQ(query(R"~(SELECT id FROM "Clinic_A")~"), json::parse("[[0], [1]]"));
}

// A sheet that another program wrote with both price columns makes a table with both; the export
// must give each its own title, so that the next import makes the very same table.
TEST_F(ExportTest, RoundTripKeepsBothPriceColumnsApart) {
    make_store("en");
    // One sheet has both price headings and the other has the plain one alone, so the two ways of
    // naming a price column are tried side by side in one workbook.
    xlsx_fixture::make(excel_path(), json::parse(R"J({"sheets": [
        {"name": "My Info", "rows": [["My Name"], ["Lab"]]},
        {"name": "Two Prices", "rows": [["Work", "Unit Price (USD)", "Unit Price", "Doctor"],
                                        ["Crown", 150, 5400.5, "Ivan"], ["Inlay", 80.25, 2900, ""]]},
        {"name": "One Price", "rows": [["Work", "Unit Price"], ["Post", 12.5]]}]})J"));
    auto [ok, message] = importer::migrate_all_sheets(database::Stores::from_config().main());
    ASSERT_TRUE(ok) << message;
    const std::string two = R"~(SELECT * FROM "Two_Prices" ORDER BY id)~";
    const std::string one = R"~(SELECT * FROM "One_Price" ORDER BY id)~";
    const json two_rows = query(two), one_rows = query(one);
    const auto two_columns = columns("Two_Prices"), one_columns = columns("One_Price");
    // Both price columns are made as REAL, in the order of the sheet's headings, after the id that
    // the import puts in front.
    EXPECT_EQ(two_columns, (std::vector<std::string>{"id INTEGER", "Work TEXT", "Unit Price (USD) REAL",
                                                     "Unit Price REAL", "Doctor TEXT"}));
    // The missing doctor is stored as an empty text and not as NULL.
    EXPECT_EQ(two_rows,
              json::parse(R"J([[0, "Crown", 150.0, 5400.5, "Ivan"], [1, "Inlay", 80.25, 2900.0, ""]])J"));

    std::tie(ok, message) = importer::export_to_excel(database::Stores::from_config().main());
    ASSERT_TRUE(ok) << message;
    const json book = xlsx_fixture::dump(excel_path());
    // A table with a single price column drops the "(USD)" on export, as the next check shows.
    // With both columns present that would give two equal headings, so here each keeps its own.
    EXPECT_EQ(sheet_named(book, "Two Prices")["rows"][0],
              json::parse(R"J(["Work", "Unit Price (USD)", "Unit Price", "Doctor"])J"));
    EXPECT_EQ(sheet_named(book, "One Price")["rows"][0], json::parse(R"J(["Work", "Unit Price"])J"));

    std::tie(ok, message) = importer::migrate_all_sheets(database::Stores::from_config().main());
    ASSERT_TRUE(ok) << message;
    EXPECT_EQ(message,
              "✅ My Info: Updated (Local settings preserved).\n✅ Two Prices: 2 items imported.\n"
              "✅ One Price: 1 items imported.");
    // The column lists are compared as well as the rows, because swapped or renamed price columns
    // could pass a check of the row counts in the message.
    EXPECT_EQ(columns("Two_Prices"), two_columns);
    EXPECT_EQ(columns("One_Price"), one_columns);
    EXPECT_EQ(query(two), two_rows);
    EXPECT_EQ(query(one), one_rows);
}

// Each case makes the export refuse, for a clinic name or for the file itself, and expects the
// exact message and the workbook's bytes unchanged.
TEST_F(ExportTest, FailuresLeaveTheWorkbookAsItWas) {
    make_store("en");
    xlsx_fixture::make(excel_path(),
                       json::parse(R"J({"sheets": [{"name": "Clinics", "rows": [["a"], [1]]}]})J"));
    const std::string rename = "); rename the clinic and export again";
    // Begins with the quote that closes the clinic's name, so a message is put together as the
    // opening text with the name, then the rule, then the advice.
    const std::string rules = "' cannot be a sheet name (at most 31 characters, none of : \\ / ? * [ ]";
    const std::string shared =
        "' would share one sheet (their names differ only in letter case or in blanks and underscores); "
        "rename one of them and export again";
    // One refusal: what is put in place before the export, and the message it has to give.
    struct Case {
        std::vector<std::string> clinic_tables;  // made in the store
        bool workbook_is_text;
        std::string message;
    };
    // The messages show names with underscores turned into blanks, so Lab_[2] appears as 'Lab [2]'
    // and the long name is 38 characters against the limit of 31. SQLite folds the case of ASCII
    // letters alone and therefore takes both Cyrillic tables, while their sheets would share a
    // name. Lab_One and "Lab One" give the very same sheet name, which is why that message names
    // it twice.
    const Case cases[] = {
        {{"Lab/One"}, false, "Export Error: the clinic name 'Lab/One" + rules + rename},
        {{"A_very_long_clinic_name_that_overflows"},
         false,
         "Export Error: the clinic name 'A very long clinic name that overflows" + rules + rename},
        {{"Lab_[2]"}, false, "Export Error: the clinic name 'Lab [2]" + rules + rename},
        {{"смайл_центр", "Смайл_Центр"},
         false,
         "Export Error: the clinics 'смайл центр' and 'Смайл Центр" + shared},
        {{"Lab_One", "Lab One"}, false, "Export Error: the clinics 'Lab One' and 'Lab One" + shared},
        {{}, true, "Export Error: 'Sample.xlsx' is not an Excel workbook (.xlsx), or the file is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        for (const auto& table : c.clinic_tables)
            sql("CREATE TABLE \"" + table +
                "\" (id INTEGER PRIMARY KEY, \"Work\" TEXT, \"Unit Price (USD)\" REAL)");
        // This case comes last in the list, because nothing turns the text file back into a
        // workbook for a case after it.
        if (c.workbook_is_text) std::ofstream(excel_path(), std::ios::binary) << "Work;Unit Price\n";
        // Read after the file may have been replaced by text, so the comparison is with what the
        // export actually found.
        const std::string before = bytes_of(excel_path());

        auto [ok, message] = importer::export_to_excel(database::Stores::from_config().main());
        EXPECT_FALSE(ok);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(bytes_of(excel_path()), before);
        // Dropped again so that the next case is refused for its own names and not for these.
        for (const auto& table : c.clinic_tables) sql("DROP TABLE \"" + table + "\"");
    }
}

// The styles of a lab's workbook, however many formats it holds (a spreadsheet program allows
// 64,000), are updated whole; a styles part the export cannot update refuses the export midway, and
// the workbook is left byte for byte as it was, its other formats and sheets with it.
TEST_F(ExportTest, StylesOfAnyRealSizeAreUpdatedAndARefusalMidwayLeavesTheWorkbookWhole) {
    // Three styles parts go through the same export: a very large valid one, one that breaks off
    // and one with far too many elements.
    make_store("en");
    sql(R"~(CREATE TABLE "Smile_Dental" (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL);
           INSERT INTO "Smile_Dental" VALUES (1, 'Crown', 150.0);)~");
    // The parts of the style sheet that come before the cell formats, with one font, fill and
    // border each, so that index 0 is valid in the formats below.
    const std::string head =
        R"(<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
        R"(<fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>)"
        R"(<fills count="1"><fill><patternFill patternType="none"/></fill></fills>)"
        R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
        R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)";
    // The indent runs from 0 to 249 and starts over, so neighbouring formats differ from each
    // other; the last one, number 44,999, has indent 249.
    std::string formats = R"(<cellXfs count="45000">)";
    for (int i = 0; i < 45'000; ++i)
        formats += R"(<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="0" )"
                   R"(applyAlignment="1"><alignment horizontal="left" vertical="center" indent=")" +
                   std::to_string(i % 250) + R"("/></xf>)";
    formats += "</cellXfs>";
    std::string five_million = "<extLst>";
    // Five million elements of four bytes are about 20 MB of text. That is below the 64 MiB named
    // in the expected message, so the refusal does not come from the length of this text alone.
    for (int i = 0; i < 5'000'000; ++i) five_million += "<x/>";
    five_million += "</extLst>";
    // A styles part and the outcome it has to lead to.
    struct Case {
        const char* what;
        std::string styles;
        std::string message;  // empty: exported
    };
    // The second part opens cellStyles and ends there, leaving two elements unclosed. The third is
    // well-formed, so it is refused for its size and not for its syntax.
    const Case cases[] = {
        {"45,000 cell formats", head + formats + "</styleSheet>", ""},
        {"styles that are not well-formed", head + formats + "<cellStyles>",
         "Export Error: The workbook 'Sample.xlsx' is damaged: its part xl/styles.xml cannot be read"},
        {"styles of five million elements", head + formats + five_million + "</styleSheet>",
         "Export Error: the parts of the workbook that the export updates take more than 64 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cell on Clinics uses style 44999, the last of the formats, so it points at something
        // only while the whole list is kept. The Smile Dental sheet is the one the export writes
        // over.
        xlsx_fixture::write_parts(excel_path(),
                                  {{"Clinics", R"(<row r="1"><c r="A1" s="44999"><v>7</v></c></row>)"},
                                   {"Smile Dental", R"(<row r="1"><c r="A1" s="12"><v>1</v></c></row>)"}},
                                  {}, c.styles);
        const std::string before = bytes_of(excel_path());
        auto [ok, message] = importer::export_to_excel(database::Stores::from_config().main());
        if (c.message.empty()) {
            EXPECT_TRUE(ok) << message;
            const std::string styles = xlsx_fixture::run(
                "unzip -p " + xlsx_fixture::quoted(excel_path().string()) + " xl/styles.xml");
            // Each of the 45,000 formats holds one alignment element, so counting these shows
            // whether any format was dropped.
            std::size_t count = 0;
            for (std::size_t at = styles.find("<alignment "); at != std::string::npos;
                 at = styles.find("<alignment ", at + 1))
                ++count;
            EXPECT_GE(count, 45'000u);  // and the formats the export adds
            json book = xlsx_fixture::dump(excel_path());
            EXPECT_EQ(sheet_named(book, "Smile Dental")["rows"],
                      json::parse(R"J([["Work", "Unit Price"], ["Crown", 150]])J"));
            // The foreign cell still reads 7 after the styles it refers to were rewritten.
            EXPECT_EQ(sheet_named(book, "Clinics")["rows"], json::parse("[[7]]"));
        } else {
            EXPECT_FALSE(ok);
            // Only the beginning is compared, so the message may go on after the text in the case;
            // the whole of it is printed on failure.
            EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
            // Compared inside EXPECT_TRUE so that a failure prints this sentence and not two
            // binary files.
            EXPECT_TRUE(bytes_of(excel_path()) == before) << "the workbook was written over";
        }
    }
}

// Sheets that point at one part of the workbook (as some programs write it) all show that part's
// cells: writing the profile there would change the clinic's sheet and the empty one too, so the
// export refuses, says why, and leaves the workbook as it was.
TEST_F(ExportTest, SheetsSharingOnePartAreNotChangedBehindTheUsersBack) {
    make_store("en");
    // With "one_part" the three sheets point at the same part, so the rows given here for Smile
    // Dental are not what that sheet shows.
    xlsx_fixture::make(excel_path(), json::parse(R"J({"one_part": true, "sheets": [
        {"name": "My Info", "rows": [["My Name"], ["Earlier"]]},
        {"name": "Smile Dental", "rows": [["Work", "Unit Price"], ["Crown", 150]]},
        {"name": "Empty"}]})J"));
    const std::string before = bytes_of(excel_path());
    const json rows_before = json::parse(R"J([["My Name"], ["Earlier"]])J");
    // Makes sure of the starting point: all three names show the profile's rows. Without the
    // shared part the refusal below would be tested on an ordinary workbook.
    for (const char* name : {"My Info", "Smile Dental", "Empty"})
        ASSERT_EQ(sheet_named(xlsx_fixture::dump(excel_path()), name)["rows"], rows_before) << name;

    // Said in the window's language, as the export's other refusals are.
    struct Case {
        const char* lang;
        std::string message;
    };
    // The message names the clinic's sheet and the profile's, the two the export would write; the
    // empty sheet that shares the part is not mentioned.
    const Case cases[] = {
        {"en",
         "Export Error: The sheets 'Smile Dental' and 'My Info' keep their cells in one part of the "
         "workbook, so writing one would change the other; the workbook was not written"},
        {"uk",
         "Помилка експорту: Аркуші 'Smile Dental' і 'My Info' зберігають клітинки в одній частині книги, "
         "тож запис одного змінив би інший; книгу не записано"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        // Changing the language in the store leaves the workbook alone, so the bytes taken before
        // the loop serve both cases.
        sql("UPDATE My_Info SET language = '" + std::string(c.lang) + "'");
        auto [ok, message] = importer::export_to_excel(database::Stores::from_config().main());
        EXPECT_FALSE(ok);
        EXPECT_EQ(message, c.message);
        EXPECT_TRUE(bytes_of(excel_path()) == before) << "the workbook was written over";
    }
}

// The names in `folder` that a write left behind (its temporary files).
std::vector<std::string> leftovers(const fs::path& folder) {
    // Two shapes of name count: one that contains ".tmp-", and a hidden one with ".xlsx." inside
    // it. ".Prices.xlsx.a1" is reported, while "Prices.xlsx" is not, as it does not begin with a
    // dot.
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        if (const std::string name = entry.path().filename().string();
            name.find(".tmp-") != std::string::npos ||
            (name.starts_with(".") && name.find(".xlsx.") != std::string::npos))
            out.push_back(name);
    return out;
}

// What the owner gave the workbook stays: a workbook that is a symbolic link to a shared file gets
// the export in that file (made when it is not there yet) and stays a link; one of another mode, owner and
// group keeps them; one of two names gets the export under both. Nothing is left beside any of them.
TEST_F(ExportTest, TheWorkbookKeepsItsLinkModeOwnerAndNames) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs the superuser";
    make_store("en");
    sql(R"~(CREATE TABLE "Smile_Dental" (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL);
           INSERT INTO "Smile_Dental" VALUES (1, 'Crown', 150.0);)~");
    const fs::path shared = dir_.path() / "shared";
    fs::create_directory(shared);
    const fs::path target = shared / "Prices.xlsx";
    // One way for a workbook to exist, and the mode, owner and group that the file holding the
    // export must have afterwards.
    struct Case {
        const char* what;
        fs::path written;  // the file that holds the export
        mode_t mode;
        uid_t uid;
        gid_t gid;
        std::function<void()> make;
    };
    // Owner 1000 with group 1001 tells the two apart should they be mixed up. The modes 0640, 0660
    // and 0604 differ from the 0644 that a new file gets here, so a file made anew without copying
    // its mode would be noticed.
    const Case cases[] = {
        {"a link to a shared workbook", target, 0640, 1000, 1000,
         [&] {
             workbook::Editor::create().save(target);
             ::chmod(target.c_str(), 0640);
             ASSERT_EQ(::chown(target.c_str(), 1000, 1000), 0);
             fs::create_symlink(target, excel_path());
         }},
        {"a link to a shared workbook not made yet", target, 0644, 0, 0,
         [&] { fs::create_symlink(target, excel_path()); }},
        {"mode 660 of another owner and group", excel_path(), 0660, 1000, 1001,
         [&] {
             workbook::Editor::create().save(excel_path());
             ::chmod(excel_path().c_str(), 0660);
             ASSERT_EQ(::chown(excel_path().c_str(), 1000, 1001), 0);
         }},
        {"two names", excel_path(), 0604, 0, 0,
         [&] {
             workbook::Editor::create().save(excel_path());
             ::chmod(excel_path().c_str(), 0604);
             // The second name is the same file, not a copy. Replacing the workbook by renaming a
             // new file over it would leave this name with the old content.
             fs::create_hard_link(excel_path(), target);
         }},
    };
    // Fixed for the test, because the workbook that does not exist yet takes its mode from it:
    // 0666 without 022 is the 0644 of that case, whatever the mask of the user's shell.
    const mode_t umask_before = ::umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing a link leaves its target in place, so both names are removed before the next
        // case builds its own.
        fs::remove(excel_path());
        fs::remove(target);
        c.make();
        struct stat before {};
        // lstat looks at the name itself. A plain stat would follow the link and fail in the case
        // where the target is not made yet.
        ASSERT_EQ(::lstat(excel_path().c_str(), &before), 0);

        auto [ok, message] = importer::export_to_excel(database::Stores::from_config().main());
        EXPECT_TRUE(ok) << message;
        struct stat named {
        }, written{};
        ASSERT_EQ(::lstat(excel_path().c_str(), &named), 0);
        // stat on the file that holds the cells, while the call above looks at the name the
        // program was given; for a link these are two different files.
        ASSERT_EQ(::stat(c.written.c_str(), &written), 0);
        // A link must still be a link, and a plain file must not have become one.
        EXPECT_EQ(S_ISLNK(named.st_mode), S_ISLNK(before.st_mode));
        // The mask keeps the permission bits and leaves out the file type, which st_mode also
        // holds.
        EXPECT_EQ(written.st_mode & 07777, c.mode);
        EXPECT_EQ(written.st_uid, c.uid);
        EXPECT_EQ(written.st_gid, c.gid);
        const auto sheets = workbook::read_workbook(c.written);
        const auto found = std::find_if(sheets.begin(), sheets.end(),
                                        [](const workbook::Sheet& s) { return s.name == "Smile Dental"; });
        ASSERT_NE(found, sheets.end());
        // The heading and the one price row.
        EXPECT_EQ(found->rows().size(), 2u);
        // In the case of another owner and group there is no second name, as it was removed above.
        // In the others both names must lead to the same bytes.
        if (fs::exists(target)) {
            EXPECT_TRUE(bytes_of(target) == bytes_of(excel_path())) << "the other name kept the old workbook";
        }
        // Both folders are searched, since a write through a link may put its temporary file
        // beside the target or beside the link.
        EXPECT_EQ(leftovers(shared), std::vector<std::string>{});
        EXPECT_EQ(leftovers(excel_path().parent_path()), std::vector<std::string>{});
    }
    ::umask(umask_before);
}

// Two exports at once into one workbook of two names take turns over its read and its write:
// each is told success only with the workbook whole under both names, and nothing is left beside it.
TEST_F(ExportTest, TwoExportsAtOnceIntoAWorkbookOfTwoNamesTakeTurns) {
    make_store("en");
    // All the inserts run in one transaction, so SQLite does not have to commit 3,000 times.
    std::string rows =
        R"~(BEGIN; CREATE TABLE "Smile_Dental" (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL);)~";
    // The multiplication makes each work's text different, so the texts cannot be stored as one
    // shared string and the workbook has real size. Row 1 is 'Crown 7919' at 1.25 and row 3000 is
    // 'Crown 23757000' at 69.25.
    for (int i = 1; i <= 3000; ++i)
        rows += "INSERT INTO \"Smile_Dental\" VALUES (" + std::to_string(i) + ", 'Crown " +
                std::to_string(i * 7919) + "', " + std::to_string(i % 977) + ".25);";
    sql(rows + "COMMIT;");
    workbook::Editor::create().save(excel_path());
    const fs::path other = dir_.path() / "Also.xlsx";
    // Two names for one file mean that the export cannot simply swap in a new file, so the write
    // itself has to be kept from overlapping with the other export's read.
    fs::create_hard_link(excel_path(), other);
    constexpr int each = 3;
    // Each thread fills a list of its own, so the lists need no lock; they are read after both
    // threads are joined.
    std::vector<std::string> told[2];
    std::vector<std::thread> exports;
    for (auto& messages : told)
        exports.emplace_back([&messages] {
            for (int i = 0; i < each; ++i) {
                auto [ok, message] = importer::export_to_excel(database::Stores::from_config().main());
                // A success is noted as an empty text, so a failure in the comparison below shows
                // the message the export gave.
                messages.push_back(ok ? "" : message);
            }
        });
    for (auto& e : exports) e.join();
    // Both threads must have three successes. An export that was turned away because the other was
    // at work would appear here with its message.
    for (const auto& messages : told) EXPECT_EQ(messages, std::vector<std::string>(each, ""));
    const auto sheets = workbook::read_workbook(excel_path());
    const auto found = std::find_if(sheets.begin(), sheets.end(),
                                    [](const workbook::Sheet& s) { return s.name == "Smile Dental"; });
    ASSERT_NE(found, sheets.end());
    // 3,000 price rows and the heading.
    EXPECT_EQ(found->rows().size(), 3001u);
    EXPECT_TRUE(bytes_of(other) == bytes_of(excel_path()));
    EXPECT_EQ(leftovers(excel_path().parent_path()), std::vector<std::string>{});
}

// What the owner gave the workbook beyond its mode stays: a colleague's read by a POSIX ACL and an
// extended attribute. A workbook that nobody may write (0444) is not written over: the export says
// so in the window's language and the workbook keeps its bytes.
TEST_F(ExportTest, TheWorkbookKeepsItsAclAndAttributesAndAReadOnlyOneIsNotWrittenOver) {
    // Gives the workbook an access list and an attribute, exports twice, the second time with the
    // file made read-only, and checks both what is kept and what is refused.
    make_store("en");
    sql(R"~(CREATE TABLE "Smile_Dental" (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL);
           INSERT INTO "Smile_Dental" VALUES (1, 'Crown', 150.0);)~");
    workbook::Editor::create().save(excel_path());
    // user::rw-, user:65534:r--, group::---, mask::r--, other::---
    std::string acl;
    // Appends the four bytes of a word as they lie in memory, which builds the binary form in
    // which Linux keeps an access list.
    auto add = [&acl](std::uint32_t word) { acl.append(reinterpret_cast<const char*>(&word), 4); };
    // The value starts with a version word; an entry of eight bytes follows for each line of the
    // list above.
    add(2);
    // Tag, permissions and id, in the order of the comment above. Only the second entry names a
    // user, 65534; the others carry the id that stands for none.
    for (const auto& [tag, perm, id] :
         std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>>{{0x01, 6, 0xFFFFFFFF},
                                                                              {0x02, 4, 65534},
                                                                              {0x04, 0, 0xFFFFFFFF},
                                                                              {0x10, 4, 0xFFFFFFFF},
                                                                              {0x20, 0, 0xFFFFFFFF}}) {
        // The tag takes the lower half of the word and the permissions the upper half: tag 0x02
        // with permission 4 gives 0x00040002. With the version word the five entries make 44
        // bytes.
        add(static_cast<std::uint32_t>(tag) | static_cast<std::uint32_t>(perm) << 16);
        add(id);
    }
    const std::string file = excel_path().string();
    // The 10 is the length of "front desk" without its closing zero. A file system that refuses
    // either attribute ends the test as skipped, since there is nothing to keep there.
    if (::setxattr(file.c_str(), "user.lab.owner", "front desk", 10, 0) != 0 ||
        ::setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "this file system keeps no extended attributes or ACLs: " << std::strerror(errno);
    // Read after the access list is set, because setting it changes the mode: the group bits then
    // show the list's mask.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    auto [ok, message] = importer::export_to_excel(database::Stores::from_config().main());
    EXPECT_TRUE(ok) << message;
    // Reads an attribute of the workbook by its length, as the value has no closing zero and the
    // access list contains zero bytes. A missing attribute gives "(none)", which makes the
    // comparisons below fail with a readable text.
    auto attribute = [&](const char* name) {
        char value[256];
        const ssize_t n = ::getxattr(file.c_str(), name, value, sizeof value);
        return n < 0 ? std::string("(none)") : std::string(value, static_cast<std::size_t>(n));
    };
    EXPECT_EQ(attribute("user.lab.owner"), "front desk");
    EXPECT_EQ(attribute("system.posix_acl_access"), acl);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);

    ::chmod(file.c_str(), 0444);
    // Taken after the first export, so these are the bytes of a workbook that already holds the
    // price row.
    const std::string kept = bytes_of(excel_path());
    // The store now differs from the workbook, so an export that went through would change the
    // cells and not just rewrite the same ones.
    sql("UPDATE \"Smile_Dental\" SET \"Work\" = 'Bridge'");
    std::tie(ok, message) = importer::export_to_excel(database::Stores::from_config().main());
    // The superuser could write the file in spite of its mode, and this test is not skipped for
    // that user. The refusal therefore cannot depend on the system turning down the write.
    EXPECT_FALSE(ok);
    EXPECT_EQ(message, "Export Error: The workbook " + file +
                           " could not be written: this user may not write that file or its folder. It was "
                           "left as it was.");
    EXPECT_TRUE(bytes_of(excel_path()) == kept) << "a read-only workbook was written over";
}

// A write that the disk refuses says why in the window's language and leaves the workbook byte for
// byte as it was: a full disk, whether the export writes beside the workbook (here the target of a
// link) or over a workbook of two names, and a disk that can only be read.
TEST_F(ExportTest, AWriteTheDiskRefusesSaysWhyAndLeavesTheWorkbookAsItWas) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs the superuser";
    make_store("en");
    // Two thousand different texts make the export far larger than the empty workbook that lies on
    // each disk.
    std::string rows =
        R"~(BEGIN; CREATE TABLE "Smile_Dental" (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL);)~";
    for (int i = 1; i <= 2000; ++i)
        rows += "INSERT INTO \"Smile_Dental\" VALUES (" + std::to_string(i) + ", 'Crown " +
                std::to_string(i * 7919) + "', " + std::to_string(i % 977) + ".25);";
    sql(rows + "COMMIT;");
    // Puts an empty workbook into a folder. It is handed to the disks as they are set up, because
    // the file has to be there before the disk refuses writes.
    auto place = [](const fs::path& folder) { workbook::Editor::create().save(folder / "Prices.xlsx"); };
    testkit::FullDisk full(dir_.path() / "full", place);
    // The second full disk has the workbook under two names, which leads the export to write over
    // the file instead of beside it.
    testkit::FullDisk full_two_names(dir_.path() / "full-two", [&](const fs::path& folder) {
        place(folder);
        fs::create_hard_link(folder / "Prices.xlsx", folder / "Also.xlsx");
    });
    testkit::ReadOnlyDisk read_only(dir_.path() / "read-only", place);
    // The cases mean something only when all three disks were really set up.
    ASSERT_TRUE(full.made() && full_two_names.made() && read_only.made());
    // The expected messages name the path from the configuration, which is the link, and not the
    // file on the small disk that it leads to.
    const std::string path = excel_path().string();
    // A disk that refuses the write, with the message in both languages.
    struct Case {
        const char* what;
        fs::path folder;
        std::string en, uk;
    };
    const Case cases[] = {
        {"a full disk", full.folder(),
         "Export Error: The workbook " + path +
             " could not be written: the disk is full. It was left as it was.",
         "Помилка експорту: Не вдалося записати книгу Excel " + path +
             ": диск заповнено. Книгу залишено без змін."},
        {"a full disk, a workbook of two names", full_two_names.folder(),
         "Export Error: The workbook " + path +
             " could not be written: the disk is full. It was left as it was.",
         "Помилка експорту: Не вдалося записати книгу Excel " + path +
             ": диск заповнено. Книгу залишено без змін."},
        {"a read-only disk", read_only.folder(),
         "Export Error: The workbook " + path +
             " could not be written: the disk can only be read. It was left as it was.",
         "Помилка експорту: Не вдалося записати книгу Excel " + path +
             ": диск доступний лише для читання. Книгу залишено без змін."},
    };
    for (const Case& c : cases) {
        for (const char* lang : {"en", "uk"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + lang);
            sql("UPDATE My_Info SET language = '" + std::string(lang) + "'");
            // Takes away the link of the round before; the workbook it pointed to stays on its
            // disk.
            fs::remove(excel_path());
            fs::create_symlink(c.folder / "Prices.xlsx", excel_path());
            // The whole folder is recorded by name and bytes, so the comparison after the export
            // also notices a temporary file left behind or a second name that is gone, not just a
            // changed workbook.
            std::map<std::string, std::string> before;
            for (const auto& entry : fs::directory_iterator(c.folder))
                before[entry.path().filename().string()] = bytes_of(entry.path());

            auto [ok, message] = importer::export_to_excel(database::Stores::from_config().main());
            EXPECT_FALSE(ok);
            EXPECT_EQ(message, std::string(lang) == "en" ? c.en : c.uk);
            std::map<std::string, std::string> after;
            for (const auto& entry : fs::directory_iterator(c.folder))
                after[entry.path().filename().string()] = bytes_of(entry.path());
            EXPECT_TRUE(after == before) << "the workbook was written over";
        }
    }
}

// Goes through the outcomes of export and import in turn, once per language, and expects each text
// exactly.
TEST_F(ExportTest, MessagesFollowTheProfileLanguage) {
    // A profile language and the message expected at each step below, in that language.
    struct Case {
        const char* lang;
        std::string exported;
        std::string bad_name;
        std::string kept_table;
        std::string not_a_workbook;  // the export onto a text file named .xlsx
        std::string not_imported;    // the import of it
        std::string held_open;       // the import of it while a spreadsheet program has it open
        std::string too_large;       // the import of a workbook with too much text on one sheet
    };
    // The Ukrainian texts have names because two cases use them, "uk" itself and "de".
    const std::string uk_exported = "Успішно експортовано таблиць: 1 (форматування застосовано).";
    const std::string uk_bad_name =
        "Помилка експорту: назва клініки 'Lab/One' не може бути назвою аркуша (не більше 31 символу, без : "
        "\\ / ? * [ ]); перейменуйте клініку й повторіть експорт";
    const std::string uk_kept =
        "❌ Помилка в аркуші 'tech templates': таблиця 'tech_templates' належить програмі й не замінюється";
    const std::string uk_unreadable = "Файл 'Sample.xlsx' не є книгою Excel (.xlsx) або пошкоджений";
    const std::string uk_not_a_workbook = "Помилка експорту: " + uk_unreadable;
    const std::string uk_not_imported = "Критична помилка: " + uk_unreadable;
    // The same text as for the unreadable file, with the request to close it on a second line.
    const std::string uk_held_open = uk_not_imported + "\nБудь ласка, закрийте файл Excel перед імпортом.";
    const std::string uk_too_large =
        "Критична помилка: Файл 'Sample.xlsx' не є книгою Excel, яку можна прочитати: текст аркуша 'Big "
        "Clinic' більший за 32 МіБ";
    const Case cases[] = {
        {"en", "Successfully exported 1 tables (Formatting applied).",
         "Export Error: the clinic name 'Lab/One' cannot be a sheet name (at most 31 characters, none of : "
         "\\ "
         "/ ? * [ ]); rename the clinic and export again",
         "❌ Error in sheet 'tech templates': the table 'tech_templates' belongs to the program and is not "
         "replaced",
         "Export Error: 'Sample.xlsx' is not an Excel workbook (.xlsx), or the file is damaged",
         "Critical Error: 'Sample.xlsx' is not an Excel workbook (.xlsx), or the file is damaged",
         "Critical Error: 'Sample.xlsx' is not an Excel workbook (.xlsx), or the file is damaged\nPlease "
         "close the "
         "Excel file before importing.",
         "Critical Error: 'Sample.xlsx' is not a readable workbook: the text of the sheet 'Big Clinic' is "
         "larger than 32 MiB"},
        {"uk", uk_exported, uk_bad_name, uk_kept, uk_not_a_workbook, uk_not_imported, uk_held_open,
         uk_too_large},
        // a language without texts reads Ukrainian
        {"de", uk_exported, uk_bad_name, uk_kept, uk_not_a_workbook, uk_not_imported, uk_held_open,
         uk_too_large},
    };
    // Five cells of one 8 MiB shared string: 40 MiB of text on the clinic's sheet.
    const std::string big_text_row = R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>0</v></c>)"
                                     R"(<c r="C1" t="s"><v>0</v></c><c r="D1" t="s"><v>0</v></c>)"
                                     R"(<c r="E1" t="s"><v>0</v></c></row>)";
    // The file stores the text once, yet the five cells that refer to it count five times, which
    // is what takes the sheet over its 32 MiB.
    const std::string big_string = "<si><t>" + std::string(8u << 20, 'x') + "</t></si>";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        // Store and workbook are both removed, so each language starts from nothing; the schema
        // check is reset because the store about to be made is a new file.
        fs::remove(db_path());
        fs::remove(excel_path());
        database::reset_my_info_schema_check();
        make_store(c.lang);
        // The store has no clinic yet, so the one table exported is the profile, and the export
        // makes the workbook itself.
        auto [ok, message] = importer::export_to_excel(database::Stores::from_config().main());
        EXPECT_TRUE(ok);
        EXPECT_EQ(message, c.exported);

        sql(R"~(CREATE TABLE "Lab/One" (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL))~");
        std::tie(ok, message) = importer::export_to_excel(database::Stores::from_config().main());
        EXPECT_FALSE(ok);
        EXPECT_EQ(message, c.bad_name);
        // Dropped so that the later export is refused for the text file and not for this name
        // again.
        sql(R"~(DROP TABLE "Lab/One")~");

        // The sheet's name becomes tech_templates, which SQLite takes for the same table as
        // Tech_Templates, since it ignores the case of ASCII letters. The profile sheet has a
        // heading and no row, and it adds no line to the message.
        xlsx_fixture::make(excel_path(), json::parse(R"J({"sheets": [
            {"name": "My Info", "rows": [["My Name"]]},
            {"name": "tech templates", "rows": [["Work", "Unit Price"], ["a", 1]]}]})J"));
        std::tie(ok, message) = importer::migrate_all_sheets(database::Stores::from_config().main());
        // A sheet that is turned away is reported in the message, while the import as a whole
        // still counts as done.
        EXPECT_TRUE(ok);
        EXPECT_EQ(message, c.kept_table);

        // Opening the stream empties the file first, so nothing of the workbook made above remains
        // under its name.
        std::ofstream(excel_path(), std::ios::binary) << "Work;Unit Price\n";
        std::tie(ok, message) = importer::export_to_excel(database::Stores::from_config().main());
        EXPECT_FALSE(ok);
        EXPECT_EQ(message, c.not_a_workbook);
        std::tie(ok, message) = importer::migrate_all_sheets(database::Stores::from_config().main());
        EXPECT_FALSE(ok);
        EXPECT_EQ(message, c.not_imported);
        // Only a workbook that a spreadsheet program holds open (its lock file beside it) is asked
        // to be closed.
        const fs::path lock = excel_path().parent_path() / ".~lock.Sample.xlsx#";
        // The name is the one LibreOffice gives its lock file, with the workbook's name inside it.
        // The workbook is still the text file, so the message changes by the request to close it
        // and nothing else.
        std::ofstream(lock) << "user,host,0;";
        std::tie(ok, message) = importer::migrate_all_sheets(database::Stores::from_config().main());
        EXPECT_FALSE(ok);
        EXPECT_EQ(message, c.held_open);
        // Removed before the next import, whose expected message does not ask for the file to be
        // closed.
        fs::remove(lock);

        // What the workbook holds too much of is said in the window's language, of the sheet by name.
        xlsx_fixture::write_parts(excel_path(), {{"My Info", "<row r=\"1\"/>"}, {"Big Clinic", big_text_row}},
                                  big_string);
        std::tie(ok, message) = importer::migrate_all_sheets(database::Stores::from_config().main());
        EXPECT_FALSE(ok);
        // The message names 'Big Clinic' and not the profile sheet before it, so it is the sheet
        // with too much text that is reported.
        EXPECT_EQ(message, c.too_large);
    }
}

}  // namespace
}  // namespace importer_test
