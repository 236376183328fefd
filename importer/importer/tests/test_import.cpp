/*
 * Runs workbook imports into the SQLite store and checks what they leave behind. Each ImportTest
 * case fills a store with make_store, writes a workbook to excel_path(), calls migrate_all_sheets
 * for a success flag and a message, then compares the message, the tables and often the backup
 * folder with expected values. Store, workbook and backups carry over between the steps of one
 * test, so the order of those steps matters. The SheetRules and StoreCopy cases skip that path and
 * call the title rules and the copying of the store directly, on tables and files they make
 * themselves.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <tuple>

#include "database/database.h"
#include "importer/importer.h"
#include "importer/sheet_rules.h"
#include "importer/store_copy.h"
#include "importer/tests/importer_fixture.h"
#include "phrasebook/phrasebook.h"
#include "testkit/testkit.h"
#include "workbook/workbook.h"

namespace importer_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Text without a line break comes back as one element, and empty text as one empty string, so
// front() and back() can be called on any result. A text that ends in a line break gets an empty
// last element.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // For "a\nb" the first find gives 1, "a" is stored and start becomes 2; the next find gives
    // npos, and the push after the loop stores "b".
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    out.push_back(text.substr(start));
    return out;
}

// The copies in `folder`; the lock file through which the day's backups take turns is none.
std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> out;
    // With the error code a missing folder yields an empty list instead of an exception; the test
    // that removes the backup folder and then lists it depends on this.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().filename() != ".backups.lock") out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared
    // with a list.
    std::sort(out.begin(), out.end());
    return out;
}

using ImportTest = ExchangeTest;

TEST_F(ImportTest, RebuildsPriceTablesAndProfileFromAnotherProgramsWorkbook) {
    make_store("en");
    // Old_Clinic has no sheet in the workbook below and must be deleted. The rows named 'kept',
    // 'kept too' and 'untouched' are markers: they survive only if the import leaves the table of
    // a skipped, failing or empty sheet alone.
    sql(R"~(CREATE TABLE "Old_Clinic" (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL);
           INSERT INTO "Old_Clinic" VALUES (1, 'Gone', 1);
           CREATE TABLE "Smile_Dental" (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL);
           INSERT INTO "Smile_Dental" VALUES (1, 'Old crown', 1);
           CREATE TABLE "No_Price" (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL);
           INSERT INTO "No_Price" VALUES (0, 'kept', 5);
           CREATE TABLE "Bad_Sheet" (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL);
           INSERT INTO "Bad_Sheet" VALUES (0, 'kept too', 7);
           CREATE TABLE "Empty_Clinic" (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL);
           INSERT INTO "Empty_Clinic" VALUES (0, 'untouched', 9);)~");
    // Each sheet leads to a different outcome. Smile Dental has six data rows, but the one with
    // only a price and doctor and the one with all cells null have no Work value, so four are
    // imported. "Work" and "Work " in Bad Sheet become the same column once trimmed, which is an
    // error for that sheet alone.
    xlsx_fixture::make(excel_path(), json::parse(R"J({"sheets": [
        {"name": "Sheet1", "rows": []},
        {"name": "My Info", "rows": [
            ["Payment Method", " My Name ", "Extra", "My Phone", "My Email"],
            ["IBAN 2", "New Lab", "x", null, "new@lab.example"],
            ["IBAN 3", "Second row", "", "", ""]]},
        {"name": "Smile Dental", "rows": [
            ["Work", "Unit Price ", "Doctor", "Address", "Technician", "Doctor Email", "Notes"],
            ["Crown", 150, "Doctor: Ivan Franko", "Kyiv", "Anna", "ivan@x.example", "nan"],
            [null, 99, "Doctor: Nobody", null, null, null, null],
            ["Bridge", 200.5, "Doctor:Petro", null, null, null, "NaN"],
            ["Veneer", "nan", "doctor: Lower", "", "", "", "ok"],
            [null, null, null, null, null, null, null],
            ["Inlay", 80, 42, "Lviv", null, null, true]]},
        {"name": "Clinics", "rows": [["Work", "Unit Price"], ["x", 1]]},
        {"name": "No Price", "rows": [["Work", "Cost"], ["a", 1]]},
        {"name": "Bad Sheet", "rows": [["Work", "Unit Price", "Work "], ["a", 1, "b"]]},
        {"name": "Empty Clinic", "rows": [["Work", "Unit Price"]]},
        {"name": "After Bad", "rows": [["Work", "Unit Price (USD)", "Unit Price"], ["z", 1, 2]]}]})J"));

    // The instant is held in a variable because the name of the safety copy is computed from it
    // again further down, and the second run is set one second later to get a copy with another
    // name.
    const auto now = Clock::now();
    auto [ok, message] = importer::migrate_all_sheets(database::Stores::from_config().main(), now);
    EXPECT_TRUE(ok);
    // The lines are compared in order: deletions first, then the sheets as they stand in the
    // workbook. Sheet1, Clinics and Empty Clinic produce no line at all, and the call still
    // reports success although one sheet failed.
    EXPECT_EQ(lines(message),
              (std::vector<std::string>{
                  "🗑️ Deleted: 'Old Clinic' (Not found in Excel).",
                  "✅ My Info: Updated (Local settings preserved).", "✅ Smile Dental: 4 items imported.",
                  "⚠️ Sheet 'No Price': Missing 'Work' or 'Price'. Skipped.",
                  "❌ Error in sheet 'Bad Sheet': " +
                      phrasebook::get_t("store_duplicate_column", "en", {{"column", "Work"}}),
                  "✅ After Bad: 1 items imported."}));

    // Clinics got no table, Empty_Clinic kept its own although its sheet has only a heading, and
    // After_Bad shows that the import goes on after a sheet that failed.
    EXPECT_EQ(tables(),
              (std::vector<std::string>{"After_Bad", "Bad_Sheet", "Empty_Clinic", "My_Info", "No_Price",
                                        "Smile_Dental", "Tech_Processes", "Tech_Templates"}));
    // The Technician column is dropped, and the title "Unit Price " is trimmed and stored as "Unit
    // Price (USD)".
    EXPECT_EQ(columns("Smile_Dental"),
              (std::vector<std::string>{"id INTEGER", "Work TEXT", "Unit Price (USD) REAL", "Doctor TEXT",
                                        "Address TEXT", "Doctor Email TEXT", "Notes TEXT"}));
    // Ids count from 0 over the imported rows only. The exact text "nan" becomes empty, in a price
    // as in a note, while "NaN" stays. The "Doctor:" prefix goes with or without a space after it,
    // but "doctor: Lower" keeps its own because the letter case differs. The number 42 and the
    // value true are stored in text columns as "42" and "1".
    EXPECT_EQ(query(R"~(SELECT * FROM "Smile_Dental" ORDER BY id)~"), json::parse(R"J([
        [0, "Crown", 150.0, "Ivan Franko", "Kyiv", "ivan@x.example", ""],
        [1, "Bridge", 200.5, "Petro", "", "", "NaN"],
        [2, "Veneer", "", "doctor: Lower", "", "", "ok"],
        [3, "Inlay", 80.0, "42", "Lviv", "", "1"]])J"));
    // Here the sheet already has a "Unit Price (USD)" column, so "Unit Price" keeps its own name;
    // renaming it would give two columns with one name.
    EXPECT_EQ(columns("After_Bad"), (std::vector<std::string>{"id INTEGER", "Work TEXT",
                                                              "Unit Price (USD) REAL", "Unit Price REAL"}));
    EXPECT_EQ(query(R"~(SELECT * FROM "After_Bad")~"), json::parse(R"~([[0, "z", 1.0, 2.0]])~"));
    // Skipped sheets and the sheet that failed leave their tables as they were.
    EXPECT_EQ(query(R"~(SELECT * FROM "No_Price")~"), json::parse(R"~([[0, "kept", 5.0]])~"));
    EXPECT_EQ(query(R"~(SELECT * FROM "Bad_Sheet")~"), json::parse(R"~([[0, "kept too", 7.0]])~"));
    EXPECT_EQ(query(R"~(SELECT * FROM "Empty_Clinic")~"), json::parse(R"~([[0, "untouched", 9.0]])~"));
    // The profile's first five fields come from the first data row; the local settings stay.
    EXPECT_EQ(
        query(R"~(SELECT "My Name", "My Address", "My Phone", "My Email", "Payment Method", "My Password",
                              language, smtp_server, technicians FROM My_Info)~"),
        json::parse(R"~([["New Lab", "", "", "new@lab.example", "IBAN 2", "secret", "en", "smtp.lab.example",
                               "Anna, Petro"]])~"));
    // The program's own table has no sheet in the workbook either, yet it is not deleted as
    // Old_Clinic was.
    EXPECT_EQ(query("SELECT technician, process_name, price FROM Tech_Processes"),
              json::parse(R"~([["Anna", "Milling", 10.0]])~"));

    // The copy made before the import holds the store as it was.
    std::string copy = importer::pre_import_copy_name("Virure_zaz.db", now);
    // An assertion, since the query on this file further down makes sense only if the copy exists.
    ASSERT_TRUE(fs::exists(backup_dir() / copy));
    auto backups = files_in(backup_dir());
    EXPECT_EQ(backups.size(), 2u);  // the day's backup and the copy
    // The import has dropped Old_Clinic from the live store by now, so finding its row here proves
    // that the copy was made before the deletions.
    EXPECT_EQ(query_file(backup_dir() / copy, R"~(SELECT "Work" FROM "Old_Clinic")~"),
              json::parse(R"~([["Gone"]])~"));

    // A second run the same day keeps the day's backup and adds a copy of its own.
    auto [ok2, message2] = importer::migrate_all_sheets(database::Stores::from_config().main(), now + 1s);
    EXPECT_TRUE(ok2);
    // The first line is no longer a deletion: Old_Clinic went in the first run, and every clinic
    // table that is left has a sheet.
    EXPECT_EQ(lines(message2).front(), "✅ My Info: Updated (Local settings preserved).");
    EXPECT_EQ(files_in(backup_dir()).size(), 3u);
}

TEST_F(ImportTest, RefusedWorkbooksLeaveTheStoreAsItWas) {
    make_store("en");
    sql(R"~(CREATE TABLE "Clinic_A" (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL);
           INSERT INTO "Clinic_A" VALUES (0, 'Crown', 100);)~");
    // Cases are compared by the start of the message only, because the text after "Critical Error:
    // " for a file that is no workbook is not fixed here.
    const std::string invalid = "Critical Error: Invalid template: 'My Info' sheet missing or file too small";
    struct Case {
        const char* name;
        const char* spec;  // openpyxl description, or nullptr for a file that is no workbook
        std::string message_start;
        // True permits a pre-import copy in the backup folder but does not demand one; false
        // demands that there is none.
        bool opens_the_store = false;  // refused inside the import's block (its safety copy may exist)
    };
    // The oversized sheet has to stay last. The backup folder is not emptied between cases, so a
    // copy it leaves would fail the check of any case after it that allows none. Its five filled
    // cells span 1,048,576 x 16,384, about 17 billion cells: the limit is applied to the span and
    // not to the filled cells.
    const Case cases[] = {
        {"no My Info sheet",
         R"J({"sheets": [{"name": "Sheet1"}, {"name": "Clinic A", "rows": [["Work", "Unit Price"], ["x", 1]]}]})J",
         invalid},
        {"only the My Info sheet", R"J({"sheets": [{"name": "My Info", "rows": [["My Name"], ["Lab"]]}]})J",
         invalid},
        {"not a workbook", nullptr, "Critical Error: "},
        // One far cell would make every row of the table 16,384 columns wide.
        {"a sheet that spans the whole grid",
         R"J({"sheets": [{"name": "Sheet1"}, {"name": "My Info", "rows": [["My Name"], ["Other Lab"]]},
             {"name": "Clinic A", "cells": {"A1": "Work", "B1": "Unit Price", "A2": "x", "B2": 1,
                                            "XFD1048576": "far"}}]})J",
         "Critical Error: the sheet 'Clinic A' spans 1048576 rows and 16384 columns, more than the 1000000 "
         "cells",
         true},
    };
    // Taken once before the loop, so each case is measured against the untouched profile. The
    // oversized workbook carries the name "Other Lab", which would show up here if a refused
    // import had already written the profile.
    json before_rows = query("SELECT * FROM My_Info");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.spec)
            xlsx_fixture::make(excel_path(), json::parse(c.spec));
        else
            std::ofstream(excel_path()) << "Work;Unit Price\n";
        auto [ok, message] = importer::migrate_all_sheets(database::Stores::from_config().main());
        EXPECT_FALSE(ok);
        EXPECT_EQ(message.substr(0, c.message_start.size()), c.message_start);
        // Nothing here holds the file open: the message does not ask to close it.
        EXPECT_EQ(message.find("Please close"), std::string::npos) << message;
        EXPECT_EQ(tables(),
                  (std::vector<std::string>{"Clinic_A", "My_Info", "Tech_Processes", "Tech_Templates"}));
        EXPECT_EQ(query("SELECT * FROM My_Info"), before_rows);
        for (const auto& name : files_in(backup_dir()))
            EXPECT_TRUE(c.opens_the_store || !name.ends_with("_before_import.db")) << name;
    }

    // No workbook at all: nothing happens, not even the day's backup, and the message says which
    // file could not be had, in the profile's language.
    fs::remove(excel_path());
    // Both languages expect the whole message, not just its start. The language is read from the
    // store's profile, so a missing workbook must not keep the import from reading it.
    for (const auto& [lang, want] :
         {std::pair<std::string, std::string>{"en", "The file 'Sample.xlsx' cannot be found or read."},
          {"uk", "Не вдається знайти або прочитати файл 'Sample.xlsx'."}}) {
        sql("UPDATE My_Info SET language = '" + lang + "'");
        // Earlier cases may have left backups, so the folder is removed first; whatever is found
        // afterwards would come from this call alone.
        fs::remove_all(backup_dir());
        auto [ok, message] = importer::migrate_all_sheets(database::Stores::from_config().main());
        EXPECT_FALSE(ok);
        EXPECT_EQ(message, want);
        EXPECT_TRUE(files_in(backup_dir()).empty());
    }
}

// A price sheet of 60,000 rows and six columns (360,000 cells, within the 1,000,000 cells of a
// sheet) is imported whole, and the export writes it back into the same workbook.
TEST_F(ImportTest, APriceSheetOfSixtyThousandRowsImportsAndExportsWhole) {
    make_store("en");
    json rows =
        json::array({json::array({"Work", "Unit Price", "Doctor", "Address", "Doctor Email", "Notes"})});
    // Prices end in .25, which binary floating point holds exactly, so their sum can be compared
    // for equality. Each remainder from 0 to 499 occurs 120 times: 120 x 124,750 + 60,000 x 0.25 =
    // 14,985,000.
    for (int i = 1; i <= 60'000; ++i)
        rows.push_back(json::array({"Work " + std::to_string(i), i % 500 + 0.25,
                                    "Dr " + std::to_string(i % 40), "Street " + std::to_string(i % 90),
                                    "d" + std::to_string(i % 40) + "@x.example", "n"}));
    xlsx_fixture::make(
        excel_path(),
        json{{"sheets",
              json::array({json{{"name", "My Info"}, {"rows", json::parse(R"([["My Name"], ["Big Lab"]])")}},
                           json{{"name", "Big Clinic"}, {"rows", rows}}})}});

    auto [ok, message] = importer::migrate_all_sheets(database::Stores::from_config().main());
    EXPECT_TRUE(ok) << message;
    EXPECT_EQ(lines(message).back(), "✅ Big Clinic: 60000 items imported.");
    EXPECT_EQ(query(R"~(SELECT COUNT(*), SUM("Unit Price (USD)") FROM "Big_Clinic")~"),
              json::parse(R"([[60000, 14985000.0]])"));
    // A row near the end shows that the columns stay aligned over the whole sheet: 59,999 % 40 is
    // 39, hence "Dr 39".
    EXPECT_EQ(query(R"~(SELECT "Work", "Doctor" FROM "Big_Clinic" WHERE "Work" = 'Work 59999')~"),
              json::parse(R"([["Work 59999", "Dr 39"]])"));

    auto [exported, export_message] = importer::export_to_excel(database::Stores::from_config().main());
    EXPECT_TRUE(exported) << export_message;
    for (const auto& sheet : workbook::read_workbook(excel_path()))
        if (sheet.name == "Big Clinic") {
            // The heading row counts too: 60,000 services and one row of titles.
            EXPECT_EQ(sheet.row_count(), 60'001u);
        }
}

// A lab imports its edited price list again: only what differs is written. Whatever each row went
// through (kept, a price, its work or its doctor changed alone, a number where a text stood, a text where a
// price stood, emptied, removed, added), the clinic's table ends exactly as an import into no table makes it,
// each value of the type that import stores.
TEST_F(ImportTest, AReimportLeavesEachClinicAsAFreshImportWould) {
    make_store("en");
    // The rows are named after the change they go through in the second workbook. Those to be
    // removed stand last, so every other row keeps its position, and with it its id, from one
    // import to the next.
    const std::string before = R"J({"sheets": [
        {"name": "My Info", "rows": [["My Name"], ["Lab"]]},
        {"name": "Clinic A", "rows": [["Work", "Unit Price", "Doctor"],
            ["kept", 100, "Ivan"], ["new price", 100, "Ivan"], ["old text", 100, "Ivan"],
            ["number in text", 5, "380"], ["text in price", 12.5, "Ivan"], ["emptied", 7, "Ivan"],
            ["same price as text", 40, "Ivan"], ["doctor changed", 10, "Ivan"], ["removed", 1, "Ivan"],
            ["removed too", 2, "Ivan"]]},
        {"name": "Clinic B", "rows": [["Work", "Unit Price", "Doctor"], ["only", 1, "Olena"]]}]})J";
    // Two rows change only the kind of value: the doctor "380" becomes the number 380 and the
    // price 40 becomes the text "40". SQLite converts by column type, so a TEXT column holds '380'
    // and a REAL column 40.0 either way, and the reimport has to end with those same values.
    const std::string after = R"J({"sheets": [
        {"name": "My Info", "rows": [["My Name"], ["Lab"]]},
        {"name": "Clinic A", "rows": [["Work", "Unit Price", "Doctor"],
            ["kept", 100, "Ivan"], ["new price", 120.5, "Ivan"], ["new text", 100, "Ivan"],
            ["number in text", 5, 380], ["text in price", "on request", "Ivan"], ["emptied", null, null],
            ["same price as text", "40", "Ivan"], ["doctor changed", 10, "Olena"]]},
        {"name": "Clinic B", "rows": [["Work", "Unit Price", "Doctor"], ["only", 1, "Olena"],
            ["added", 2, "Olena"], ["added too", 3, null]]}]})J";
    // typeof brings the storage class into the comparison, so a price kept as text where a fresh
    // import stores a real is seen as a difference. The letter separates the clinics, whose ids
    // both start at 0, and the ordering by letter and id makes the two results comparable.
    const std::string table = R"~(SELECT 'A', id, "Work", typeof("Unit Price (USD)"), "Unit Price (USD)",
                                         typeof("Doctor"), "Doctor" FROM "Clinic_A"
                                  UNION ALL
                                  SELECT 'B', id, "Work", typeof("Unit Price (USD)"), "Unit Price (USD)",
                                         typeof("Doctor"), "Doctor" FROM "Clinic_B" ORDER BY 1, 2)~";
    const database::Store main = database::Stores::from_config().main();
    xlsx_fixture::make(excel_path(), json::parse(before));
    ASSERT_TRUE(importer::migrate_all_sheets(main).first);
    xlsx_fixture::make(excel_path(), json::parse(after));
    auto [ok, message] = importer::migrate_all_sheets(main);
    ASSERT_TRUE(ok) << message;
    const json reimported = query(table);

    // With both tables gone, the third import builds them from nothing out of the same workbook.
    // Its result is the reference, so the test needs no list of expected values.
    sql(R"~(DROP TABLE "Clinic_A"; DROP TABLE "Clinic_B")~");
    std::tie(ok, message) = importer::migrate_all_sheets(main);
    ASSERT_TRUE(ok) << message;
    EXPECT_EQ(reimported, query(table));
    // Guards against two equal but incomplete results: eight rows of Clinic A and three of Clinic
    // B make 11.
    EXPECT_EQ(reimported.size(), 11u) << reimported.dump();
}

// A clinic's table in the workbook's form but written otherwise than the import writes it (by an
// older program, or by hand) is kept and its rows brought to the sheet's; one whose text may make it
// behave otherwise, or of another form, is made anew. Either way the rows are the sheet's.
TEST_F(ImportTest, AClinicTableWrittenOtherwiseIsKeptOnlyInTheImportsForm) {
    struct Written {
        const char* what;
        // The text that follows the table name in CREATE TABLE; it is also used to build the
        // statement expected afterwards.
        const char* definitions;
        // Whether the CREATE statement survives the import word for word. False means that the
        // table is made anew with the import's own statement.
        bool kept;
    };
    // The first two differ from the import's text but behave the same. The others add a
    // constraint, a default or a collation, or change the key, the types, the names or the order.
    // In SQLite a key declared INTEGER PRIMARY KEY DESC is not an alias of the rowid, which is why
    // that single word is enough to have the table replaced.
    const Written cases[] = {
        {"other quotes and letters", R"~(("id" integer primary key, Work text, "Unit Price (USD)" Real))~",
         true},
        {"the key as a constraint",
         R"~((id INTEGER, "Work" TEXT, "Unit Price (USD)" REAL, PRIMARY KEY (id)))~", true},
        {"a column that may not be empty",
         R"~((id INTEGER PRIMARY KEY, "Work" TEXT NOT NULL, "Unit Price (USD)" REAL))~", false},
        {"a default", R"~((id INTEGER PRIMARY KEY, "Work" TEXT DEFAULT 'x', "Unit Price (USD)" REAL))~",
         false},
        {"a collation", R"~((id INTEGER PRIMARY KEY, "Work" TEXT COLLATE NOCASE, "Unit Price (USD)" REAL))~",
         false},
        {"a check",
         R"~((id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL CHECK ("Unit Price (USD)" > 0)))~",
         false},
        {"a key that is not the row's id",
         R"~((id INTEGER PRIMARY KEY DESC, "Work" TEXT, "Unit Price (USD)" REAL))~", false},
        {"a growing key", R"~((id INTEGER PRIMARY KEY AUTOINCREMENT, "Work" TEXT, "Unit Price (USD)" REAL))~",
         false},
        {"another type", R"~((id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" NUMERIC))~", false},
        {"another order", R"~((id INTEGER PRIMARY KEY, "Unit Price (USD)" REAL, "Work" TEXT))~", false},
        {"a column more", R"~((id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL, "Notes" TEXT))~",
         false},
        {"a name in other letters", R"~((id INTEGER PRIMARY KEY, "work" TEXT, "Unit Price (USD)" REAL))~",
         false},
    };
    make_store("en");
    for (const Written& c : cases) {
        // The columns are named in the INSERT because some definitions order them differently or
        // have one more. Against the two rows of the sheet below, row 0 is already right, row 1
        // needs a new work and price, and row 2 has to go.
        sql(std::string("DROP TABLE IF EXISTS \"Clinic_A\"; CREATE TABLE \"Clinic_A\" ") + c.definitions +
            "; INSERT INTO \"Clinic_A\" (id, \"Work\", \"Unit Price (USD)\") VALUES (0, 'Crown', 1), "
            "(1, 'Inlay', 2), (2, 'Gone', 3);");
        xlsx_fixture::make(excel_path(), json::parse(R"J({"sheets": [
            {"name": "My Info", "rows": [["My Name"], ["Lab"]]},
            {"name": "Clinic A", "rows": [["Work", "Unit Price"], ["Crown", 1], ["Bridge", 250.5]]}]})J"));
        auto [ok, message] = importer::migrate_all_sheets(database::Stores::from_config().main());
        ASSERT_TRUE(ok) << c.what << ": " << message;
        EXPECT_EQ(
            query(R"~(SELECT id, "Work", typeof("Unit Price (USD)"), "Unit Price (USD)" FROM "Clinic_A")~"),
            json::parse(R"([[0, "Crown", "real", 1.0], [1, "Bridge", "real", 250.5]])"))
            << c.what;
        // SQLite keeps the text of the CREATE statement in sqlite_master, so comparing it tells a
        // table that was kept from one that was dropped and created again, even when the rows are
        // equal.
        EXPECT_EQ(query("SELECT sql FROM sqlite_master WHERE name = 'Clinic_A'"),
                  json::array(
                      {json::array({c.kept ? std::string("CREATE TABLE \"Clinic_A\" ") + c.definitions
                                           : std::string("CREATE TABLE \"Clinic_A\" (id INTEGER PRIMARY KEY, "
                                                         "\"Work\" TEXT, \"Unit Price (USD)\" REAL)")})}))
            << c.what;
    }
}

// A large lab's workbook: four clinics, each with as many rows as a sheet may hold in five columns
// (199,999 services, a million cells), 4 million values in all, imports whole.
TEST_F(ImportTest, FourClinicsOfAMillionCellsEachImportWhole) {
    make_store("en");
    // Cells refer to these strings by their position, counted from 0: the five titles are 0 to 4,
    // "Dr Ivan" is 5 and "Crown 1" is 6. That is why row i points to string i + 5 for its work.
    std::string shared =
        "<si><t>Work</t></si><si><t>Unit Price</t></si><si><t>Doctor</t></si>"
        "<si><t>Address</t></si><si><t>Doctor Email</t></si><si><t>Dr Ivan</t></si>";
    for (int i = 1; i <= 199'999; ++i) shared += "<si><t>Crown " + std::to_string(i) + "</t></si>";
    // A cell with t="s" holds an index into the shared strings, and one without it holds the
    // number itself. With the heading, each clinic has 200,000 rows of five cells, exactly the
    // 1,000,000 that a sheet may span.
    std::string prices =
        "<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c><c t=\"s\"><v>2</v></c>"
        "<c t=\"s\"><v>3</v></c><c t=\"s\"><v>4</v></c></row>";
    for (int i = 1; i <= 199'999; ++i)
        prices += "<row><c t=\"s\"><v>" + std::to_string(i + 5) + "</v></c><c><v>" + std::to_string(i % 700) +
                  ".5</v></c><c t=\"s\"><v>5</v></c><c><v>" + std::to_string(i) +
                  "</v></c><c t=\"s\"><v>5</v></c></row>";
    // The My Info sheet has to be there, or the import would refuse the workbook; a heading
    // without a data row is enough.
    std::vector<std::pair<std::string, std::string>> sheets = {
        {"My Info", R"(<row r="1"><c r="A1" t="inlineStr"><is><t>My Name</t></is></c></row>)"}};
    for (const char* clinic : {"North", "South", "East", "West"}) sheets.emplace_back(clinic, prices);
    // Each clinic's entry holds its own copy of this long text, so the original is released before
    // the file is written, and the entries themselves before the import begins, to keep the test's
    // memory use down.
    prices.clear();
    prices.shrink_to_fit();
    xlsx_fixture::write_parts(excel_path(), sheets, shared);
    sheets.clear();

    auto [ok, message] = importer::migrate_all_sheets(database::Stores::from_config().main());
    EXPECT_TRUE(ok) << message;
    // The largest Work is found in text order, where "Crown 99999" comes after "Crown 199999".
    // Address holds the numbers 1 to 199,999 as text, which SUM reads as numbers: 199,999 x
    // 200,000 / 2 = 19,999,900,000.
    for (const char* clinic : {"North", "South", "East", "West"})
        EXPECT_EQ(
            query("SELECT COUNT(*), MAX(\"Work\"), SUM(\"Address\") FROM \"" + std::string(clinic) + "\""),
            json::parse(R"([[199999, "Crown 99999", 19999900000]])"))
            << clinic;
}

TEST_F(ImportTest, ProfileOnlyWorkbooksInTheProfileLanguage) {
    make_store("uk");
    xlsx_fixture::make(excel_path(), json::parse(R"J({"sheets": [
        {"name": "Sheet1"}, {"name": "My Info", "rows": [["My Name", "My Address"]]}]})J"));
    json before = query("SELECT * FROM My_Info");
    auto [ok, message] = importer::migrate_all_sheets(database::Stores::from_config().main());
    EXPECT_TRUE(ok);
    // A My Info sheet with titles but no data row changes nothing, and with no clinic sheets
    // either the whole message is the "up to date" phrase.
    EXPECT_EQ(message, phrasebook::get_t("import_up_to_date", "uk"));
    EXPECT_EQ(query("SELECT * FROM My_Info"), before);

    // An empty profile table gets one row with the five values and the defaults of the others.
    sql("DELETE FROM My_Info");
    // The phone is a number in the sheet, too large for 32 bits, and must reach the text column
    // with all its digits and no decimal point or exponent.
    xlsx_fixture::make(excel_path(), json::parse(R"J({"sheets": [
        {"name": "Sheet1"}, {"name": "My Info", "rows": [["My Name", "My Phone"], ["Лабораторія", 380501234567]]}]})J"));
    std::tie(ok, message) = importer::migrate_all_sheets(database::Stores::from_config().main());
    EXPECT_TRUE(ok);
    // The row that held the language was deleted above, and the message is still expected in
    // Ukrainian.
    EXPECT_EQ(message, phrasebook::get_t("import_myinfo_updated", "uk"));
    EXPECT_EQ(
        query(R"~(SELECT "My Name", "My Address", "My Phone", "My Email", "Payment Method" FROM My_Info)~"),
        json::parse(R"~([["Лабораторія", "", "380501234567", "", ""]])~"));
}

TEST_F(ImportTest, SheetsNeverReplaceTheProgramsOwnTables) {
    make_store("en");
    // Spaces in a sheet's name become underscores in the table's name, and letter case makes no
    // difference: "tech processes" is refused because of Tech_Processes. Only the sheet named
    // exactly "My Info" is read as the profile.
    xlsx_fixture::make(excel_path(), json::parse(R"J({"sheets": [
        {"name": "My Info", "rows": [["My Name"], ["Lab"]]},
        {"name": "My_Info", "rows": [["Work", "Unit Price"], ["a", 1]]},
        {"name": "tech processes", "rows": [["Work", "Unit Price", "technician"], ["b", 2, "Anna"]]},
        {"name": "Tech_Templates", "rows": [["Work", "Unit Price"], ["c", 3]]},
        {"name": "sqlite stat1", "rows": [["Work", "Unit Price"], ["d", 4]]}]})J"));
    auto [ok, message] = importer::migrate_all_sheets(database::Stores::from_config().main());
    EXPECT_TRUE(ok);
    // The message names the table as derived from the sheet, so it says 'tech_processes' and not
    // the real table's Tech_Processes.
    auto kept = [](const char* sheet, const char* table) {
        return std::string("❌ Error in sheet '") + sheet + "': the table '" + table +
               "' belongs to the program and is not replaced";
    };
    // A name SQLite keeps for its own tables is refused for that reason.
    const std::string sqlites =
        "❌ Error in sheet 'sqlite stat1': " +
        phrasebook::get_t("import_sqlite_prefix_table", "en", {{"table", "sqlite_stat1"}});
    EXPECT_EQ(lines(message),
              (std::vector<std::string>{"✅ My Info: Updated (Local settings preserved).",
                                        kept("My_Info", "My_Info"), kept("tech processes", "tech_processes"),
                                        kept("Tech_Templates", "Tech_Templates"), sqlites}));
    EXPECT_EQ(tables(), (std::vector<std::string>{"My_Info", "Tech_Processes", "Tech_Templates"}));
    EXPECT_EQ(query("SELECT technician, process_name, price FROM Tech_Processes"),
              json::parse(R"~([["Anna", "Milling", 10.0]])~"));
    // The name comes from the sheet "My Info", while the currency, which the workbook does not
    // carry, keeps its local value.
    EXPECT_EQ(query(R"~(SELECT "My Name", currency FROM My_Info)~"), json::parse(R"~([["Lab", "₴"]])~"));
}

// Runs a script on a database file, creating the file if there is none, and returns the first
// column of all result rows joined without a separator, with "NULL" for a null. A script that
// fails raises an exception.
std::string exec_sql(const fs::path& file, const std::string& script) {
    sqlite3* db = nullptr;
    sqlite3_open(file.string().c_str(), &db);
    std::string out;
    // SQLite takes a plain function pointer, so the lambda captures nothing and reaches the output
    // through the void pointer. Returning 0 lets the query go on; any other value would abort it.
    auto collect = [](void* target, int, char** values, char**) {
        *static_cast<std::string*>(target) += values[0] ? values[0] : "NULL";
        return 0;
    };
    int rc = sqlite3_exec(db, script.c_str(), collect, &out, nullptr);
    // Closed before the result is checked, so the exception below does not leave the connection
    // open.
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("SQL failed: " + script);
    return out;
}

TEST(SheetRules, ColumnTitlesOfAClinicSheet) {
    struct Case {
        std::vector<std::string> titles;   // as in the sheet
        std::vector<std::string> columns;  // the new table's columns after "id", with their types
    };
    // A title that is just "technician" in any letter case is dropped, but "Technician Notes"
    // stays. "Unit Price" gets the "(USD)" name only when no other column has it. "price list" is
    // stored as text, while "Amount due" and "USD rate" become REAL.
    const Case cases[] = {
        {{"Work", " Unit Price ", "TECHNICIAN", "Technician Notes", "tEchnician"},
         {"Work TEXT", "Unit Price (USD) REAL", "Technician Notes TEXT"}},
        {{"Work", "Unit Price (USD)", "Unit Price", "Amount due", "USD rate", "price list", "Doctor"},
         {"Work TEXT", "Unit Price (USD) REAL", "Unit Price REAL", "Amount due REAL", "USD rate REAL",
          "price list TEXT", "Doctor TEXT"}},
    };
    for (const Case& c : cases) {
        workbook::Table table;
        table.titles = c.titles;
        table.rows.push_back(workbook::Row(c.titles.size(), std::string("x")));
        auto sheet = importer::rules::prepare_price_sheet(table);
        ASSERT_TRUE(sheet);
        std::vector<std::string> columns;
        for (const auto& title : sheet->titles)
            columns.push_back(title + " " + importer::rules::column_type(title));
        EXPECT_EQ(columns, c.columns);
        // The prepared rows begin with the id, which the titles leave out, hence one value more
        // than there are columns: in the first case five titles become three columns and four
        // values.
        EXPECT_EQ(sheet->rows.at(0).size(), c.columns.size() + 1);
    }
    // Without the Work column or any price column the sheet is not imported.
    for (const auto& titles :
         std::vector<std::vector<std::string>>{{"Work", "Price"}, {"work", "Unit Price"}}) {
        // "Price" alone does not count as a price column, and "work" in lower case is not the Work
        // column.
        workbook::Table table{titles, {workbook::Row(titles.size(), std::string("x"))}};
        EXPECT_FALSE(importer::rules::prepare_price_sheet(table));
    }
}

TEST(StoreCopy, CopiesThroughSqliteAndKeepsTheNewestCopiesOnly) {
    xlsx_fixture::TempDir dir;
    fs::path store = dir / "Virure_zaz.db";
    exec_sql(store, "CREATE TABLE t (x); INSERT INTO t VALUES ('kept');");
    fs::path folder = dir / "Backups";
    fs::create_directories(folder);
    // The day's backup has an older date than any copy made below, yet it must neither be deleted
    // nor take one of the three places.
    std::ofstream(folder / "Backup_Virure_zaz_2020-01-01.db") << "daily";

    const auto start = Clock::now();
    std::vector<fs::path> made;
    // The times lie one second apart so that each copy gets its own name. With a limit of 3, the
    // fourth call removes made[0] and the fifth made[1], which leaves made[2] to made[4].
    for (int i = 0; i < 5; ++i)
        made.push_back(importer::copy_store_before_import(store, folder, start + i * 1s, 3));
    std::vector<std::string> expected = {"Backup_Virure_zaz_2020-01-01.db"};
    for (int i = 2; i < 5; ++i) expected.push_back(made[i].filename().string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in(folder), expected);
    EXPECT_EQ(exec_sql(made[4], "SELECT x FROM t"), "kept");
}

// The copy of a store that keeps the write-ahead log, with commits still in its log, is one whole
// file: no log or index beside it, the rollback journal's mark in its header, and it opens alone from
// a folder nothing can be added to (as a stick or a read-only share).
TEST(StoreCopy, TheCopyOfAStoreWithALogOpensAloneFromAReadOnlyFolder) {
    xlsx_fixture::TempDir dir;
    fs::path store = dir / "Virure_zaz.db";
    sqlite3* live = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &live), SQLITE_OK);
    database::prepare_connection(live);
    ASSERT_EQ(sqlite3_exec(live, "CREATE TABLE t (x); INSERT INTO t VALUES ('in the log');", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    // Confirms that the store really uses the write-ahead log. The connection stays open until the
    // copy is made, because SQLite moves the log into the database and deletes it when the last
    // connection closes.
    ASSERT_TRUE(fs::exists(store.string() + "-wal"));
    const fs::path folder = dir / "Backups";
    const fs::path copy = importer::copy_store_before_import(store, folder, Clock::now());
    sqlite3_close(live);
    EXPECT_FALSE(fs::exists(copy.string() + "-wal"));
    EXPECT_FALSE(fs::exists(copy.string() + "-shm"));
    std::ifstream in(copy, std::ios::binary);
    std::string header(20, '\0');
    in.read(header.data(), 20);
    // Bytes 18 and 19 of an SQLite header are the write and read format versions: 1 stands for the
    // rollback journal and 2 for the write-ahead log. With a 2, opening the copy would call for
    // log files beside it, which a folder that takes no new files cannot give.
    EXPECT_EQ(header[18], 1);
    EXPECT_EQ(header[19], 1);
    const fs::path shelf = dir / "shelf";
    fs::create_directories(shelf);
    fs::copy_file(copy, shelf / copy.filename());
    // The copy is put on the shelf before this, since nothing can be added afterwards. Where the
    // system or the user's rights do not allow the flag, the test is skipped, not failed.
    if (!testkit::set_immutable(shelf.string(), true)) GTEST_SKIP() << "no immutable folders here";
    sqlite3* alone = nullptr;
    std::string read;
    if (sqlite3_open_v2((shelf / copy.filename()).c_str(), &alone, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        // On failure the error text goes into the value compared at the end, so the test's output
        // shows why the read failed. It is fetched before the statement is finalized, while it
        // still belongs to this error.
        if (sqlite3_prepare_v2(alone, "SELECT x FROM t", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            read = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        else
            read = std::string("error: ") + sqlite3_errmsg(alone);
        sqlite3_finalize(stmt);
    }
    // A handle is usually returned even when opening fails, and closing a null one does nothing,
    // so this stands outside the condition.
    sqlite3_close(alone);
    // The flag must come off before the temporary directory is cleaned up, because an immutable
    // folder cannot be deleted. It is done ahead of the final check, whatever the outcome of the
    // read.
    testkit::set_immutable(shelf.string(), false);
    EXPECT_EQ(read, "in the log");
}

// What a killed copy left goes with the next copy: a temporary copy of a process that has ended
// (with its journal or log), and an older version's that nothing has written for an hour. A copy
// under way (its process runs, or its bytes are fresh) and other files stay.
TEST(StoreCopy, WhatAKilledCopyLeftGoesWithTheNextCopy) {
    xlsx_fixture::TempDir dir;
    fs::path store = dir / "Virure_zaz.db";
    exec_sql(store, "CREATE TABLE t (x); INSERT INTO t VALUES ('kept');");
    const fs::path folder = dir / "Backups";
    fs::create_directories(folder);
    // Gives a process id that surely existed and has ended. The child leaves through _exit so that
    // it runs none of the test program's own exit code, and waitpid collects it, since an ended
    // child not yet waited for still counts as an existing process.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    const std::string dead = std::to_string(child);
    // The parent of the test program is running and is not the process that makes the copies, so
    // its id stands for another program's copy under way.
    const std::string live = std::to_string(::getppid());
    const std::string copy = "Backup_Virure_zaz_2025-03-14_101500_before_import.db";
    struct Case {
        std::string name;
        bool old;
        bool stays;
    };
    // The bare ".part" name carries no process id, so only its age decides: it appears once old
    // and once fresh. The day's backup and the notes file bear the ended process's id and still
    // stay, because the rest of the name is not that of an import's copy.
    const Case cases[] = {
        {copy + ".part-" + dead, false, false},
        {copy + ".part-" + dead + "-journal", false, false},
        {copy + ".part-" + dead + "-wal", false, false},
        {copy + ".part", true, false},
        {copy + ".part", false, true},
        {copy + ".part-" + live, false, true},
        {"Backup_Virure_zaz_2025-03-14.db.part-" + dead, false, true},  // not an import's copy
        {"notes.part-" + dead, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + (c.old ? " (an hour old)" : ""));
        const fs::path file = folder / c.name;
        std::ofstream(file) << "bytes";
        // Two hours back is clearly past the one-hour limit, so the result does not hang on a few
        // seconds.
        if (c.old) fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(2));
        importer::copy_store_before_import(store, folder, Clock::now());
        EXPECT_EQ(fs::exists(file), c.stays);
        // Clears the files that were meant to stay, so that the next case starts without them;
        // removing one that is already gone is no error.
        fs::remove(file);
    }
}

}  // namespace
}  // namespace importer_test
