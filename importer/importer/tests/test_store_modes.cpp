// The import and export against the main store in both database modes: a local file, and in client
// mode a store served by the real network server on 127.0.0.1, where every block is a server session.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "config/config.h"
#include "database/queries.h"
#include "importer/importer.h"
#include "importer/tests/importer_fixture.h"
#include "phrasebook/phrasebook.h"
#include "server/server.h"
#include "store_env/store_env.h"
#include "testkit/memory.h"
#include "workbook/workbook.h"

namespace importer_test {
namespace {

enum class Mode { local, client };

std::vector<Mode> modes() { return {Mode::local, Mode::client}; }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    out.push_back(text.substr(start));
    return out;
}

bool has_copy_before_import(const fs::path& folder) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().filename().string().ends_with("_before_import.db")) return true;
    return false;
}

// The main store of a test in the chosen mode. Local: the test's own folder. Client: the store lives
// in the server's folder, the test's folder holds only the settings, the workbook and the backups.
class ModeTest : public ExchangeTest {
  protected:
    void use_mode(Mode mode) {
        mode_ = mode;
        if (mode == Mode::local) return;
        // The store is made in the server's folder as the program makes it, then the test's folder
        // becomes a client installation of that server.
        ::setenv("QUORVEL_BASE_DIR", server_dir_.path().c_str(), 1);
        config::reload();
        database::reset_my_info_schema_check();
        server::ServerOptions options;
        options.db_root = server_dir_.path();
        options.settings_file = server_dir_ / "backup_settings.json";
        options.console = [](const std::string&) {};
        options.keep_alive_timeout = 1;  // a stop waits for the open keep-alive connection
        app_ = std::make_unique<server::App>(options);
        int port = app_->bind("127.0.0.1", 0);
        ASSERT_GT(port, 0);
        serving_ = std::thread([app = app_.get()] { app->serve(); });
        std::ofstream(dir_ / "backup_settings.json")
            << json{{"database_mode", "client"}, {"server_ip", "127.0.0.1"}, {"server_port", port}}.dump();
    }

    // Points config at the client installation once the server's store has been prepared.
    void become_client() {
        if (mode_ == Mode::local) return;
        ::setenv("QUORVEL_BASE_DIR", dir_.path().c_str(), 1);
        config::reload();
        database::reset_my_info_schema_check();
        ASSERT_EQ(config::DATABASE_MODE(), "client");
    }

    // The store file the rows live in, whichever mode is in force now.
    fs::path store_file() const {
        return mode_ == Mode::local ? fs::path(db_path()) : server_dir_ / "Virure_zaz.db";
    }
    json store_query(const std::string& select) const { return query_file(store_file(), select); }

    void TearDown() override {
        if (app_) {
            app_->stop();
            serving_.join();
            app_.reset();
        }
    }

    Mode mode_ = Mode::local;
    xlsx_fixture::TempDir server_dir_;
    std::unique_ptr<server::App> app_;
    std::thread serving_;
};

// A store whose transaction is rolled back by SQLite itself in the middle of the import (a trigger
// that raises ROLLBACK): the sheets after it must not run outside the import's transaction, and the
// store must come out exactly as it was.
class BothModes : public ModeTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(BothModes, ATransactionRolledBackUnderTheImportStopsIt) {
    use_mode(GetParam());
    make_store("en");
    sql(R"~(CREATE TABLE "Gone_Clinic" (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL);
           INSERT INTO "Gone_Clinic" VALUES (0, 'old', 1);
           CREATE TABLE "Clinic_A" (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL);
           INSERT INTO "Clinic_A" VALUES (0, 'Crown', 100);
           CREATE TRIGGER refuse BEFORE UPDATE ON My_Info BEGIN SELECT RAISE(ROLLBACK, 'profile locked'); END;)~");
    become_client();
    xlsx_fixture::make(excel_path(), json::parse(R"J({"sheets": [
        {"name": "My Info", "rows": [["My Name"], ["New Lab"]]},
        {"name": "Clinic A", "rows": [["Work", "Unit Price"], ["Bridge", 200], ["Inlay", 80]]}]})J"));

    auto [ok, message] = importer::migrate_all_sheets(database::Stores::from_config().main());
    EXPECT_FALSE(ok);
    EXPECT_EQ(lines(message).front().substr(0, 16), "Critical Error: ");
    EXPECT_NE(message.find("profile locked"), std::string::npos) << message;
    EXPECT_EQ(store_query(R"~(SELECT * FROM "Clinic_A")~"), json::parse(R"~([[0, "Crown", 100.0]])~"));
    EXPECT_EQ(store_query(R"~(SELECT * FROM "Gone_Clinic")~"), json::parse(R"~([[0, "old", 1.0]])~"));
    EXPECT_EQ(store_query(R"~(SELECT "My Name" FROM My_Info)~"), json::parse(R"~([["Old Lab"]])~"));
}

INSTANTIATE_TEST_SUITE_P(Modes, BothModes, ::testing::ValuesIn(modes()),
                         [](const auto& info) { return info.param == Mode::local ? "local" : "client"; });

TEST_F(ModeTest, ClientModeImportsAndExportsThroughTheServer) {
    use_mode(Mode::client);
    make_store("en");
    sql(R"~(CREATE TABLE "Old_Clinic" (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL);
           INSERT INTO "Old_Clinic" VALUES (0, 'Gone', 1);
           CREATE TABLE "Clinic_A" (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL);
           INSERT INTO "Clinic_A" VALUES (0, 'Old crown', 1);
           CREATE TABLE "Bad_Sheet" (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL);
           INSERT INTO "Bad_Sheet" VALUES (0, 'kept', 7);)~");
    become_client();
    ASSERT_FALSE(fs::exists(db_path()));
    xlsx_fixture::make(excel_path(), json::parse(R"J({"sheets": [
        {"name": "Sheet1"},
        {"name": "My Info", "rows": [["My Name", "My Phone"], ["New Lab", 380501234567]]},
        {"name": "Clinic A", "rows": [["Work", "Unit Price", "Doctor"], ["Crown", 150, "Doctor: Ivan"],
                                      [null, 5, "x"], ["Bridge", 200.5, "nan"]]},
        {"name": "Bad Sheet", "rows": [["Work", "Unit Price", "Work "], ["a", 1, "b"]]},
        {"name": "After", "rows": [["Work", "Unit Price (USD)"], ["z", 3]]}]})J"));

    auto [ok, message] = importer::migrate_all_sheets(database::Stores::from_config().main());
    EXPECT_TRUE(ok) << message;
    auto got = lines(message);
    ASSERT_EQ(got.size(), 5u) << message;
    EXPECT_EQ(got[0], "🗑️ Deleted: 'Old Clinic' (Not found in Excel).");
    EXPECT_EQ(got[1], "✅ My Info: Updated (Local settings preserved).");
    EXPECT_EQ(got[2], "✅ Clinic A: 2 items imported.");
    EXPECT_TRUE(got[3].starts_with("❌ Error in sheet 'Bad Sheet': ")) << got[3];
    EXPECT_NE(got[3].find(phrasebook::get_t("store_duplicate_column", "en", {{"column", "Work"}})),
              std::string::npos)
        << got[3];
    EXPECT_EQ(got[4], "✅ After: 1 items imported.");

    // Every change reached the server's store; the failed sheet's own savepoint kept its old table.
    // (Tables named "sqlite…" are SQLite's own and the write marks, which every program passes over.)
    EXPECT_EQ(
        store_query(
            R"~(SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite%' ORDER BY name)~"),
        json::parse(R"~([["After"], ["Bad_Sheet"], ["Clinic_A"], ["My_Info"], ["Tech_Processes"],
                                ["Tech_Templates"]])~"));
    EXPECT_EQ(store_query(R"~(SELECT * FROM "Clinic_A")~"),
              json::parse(R"~([[0, "Crown", 150.0, "Ivan"], [1, "Bridge", 200.5, ""]])~"));
    EXPECT_EQ(store_query(R"~(SELECT * FROM "Bad_Sheet")~"), json::parse(R"~([[0, "kept", 7.0]])~"));
    EXPECT_EQ(store_query(R"~(SELECT "My Name", "My Phone", "My Email", language FROM My_Info)~"),
              json::parse(R"~([["New Lab", "380501234567", "", "en"]])~"));
    // Nothing was made on the client: no store file and no copy before the import.
    EXPECT_FALSE(fs::exists(db_path()));
    EXPECT_FALSE(has_copy_before_import(backup_dir()));
    EXPECT_EQ(app_->session_count(), 0u);

    // The export reads the tables from the server as every other read does: no file of the store
    // is needed on this computer, and none is made.
    std::tie(ok, message) = importer::export_to_excel(database::Stores::from_config().main());
    EXPECT_TRUE(ok) << message;
    EXPECT_EQ(message, "Successfully exported 4 tables (Formatting applied).");
    EXPECT_FALSE(fs::exists(db_path()));
    json book = xlsx_fixture::dump(excel_path());
    std::vector<std::string> names;
    for (const auto& s : book["sheets"]) names.push_back(s["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Sheet1", "My Info", "Clinic A", "Bad Sheet", "After"}));
    EXPECT_EQ(book["sheets"][2]["rows"],
              json::parse(
                  R"J([["Work", "Unit Price", "Doctor"], ["Crown", 150, "Ivan"], ["Bridge", 200.5, ""]])J"));
    EXPECT_EQ(app_->session_count(), 0u);
}

// The export and the import through the server while another workstation saves to the main store
// every 50 ms: the other workstation's saves go on all through them, none waits for the whole of the
// export or the import, and none fails.
// Another workstation that changes its laboratory's interface settings every 50 ms through the server.
casestore_test::SavingWorkstation saving_beside(const database::Store& main) {
    return casestore_test::SavingWorkstation(
        [main, n = 0]() mutable { database::save_app_settings(main, "₴", "en", ++n % 2 ? "ISO" : "US"); });
}

// The export of the price lists of 400 clinics, each a table of the store read through the server.
TEST_F(ModeTest, TheExportOfManyClinicsLetsAnotherWorkstationSave) {
    constexpr int kClinics = 400;
    std::string script;
    for (int c = 0; c < kClinics; ++c) {
        const std::string table = "\"Clinic_" + std::to_string(c) + "\"";
        script +=
            "CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, \"Work\" TEXT, \"Unit Price (USD)\" REAL);";
        script += "INSERT INTO " + table + " VALUES (0, 'Crown', 100), (1, 'Inlay', 80), (2, 'Bridge', 250);";
    }
    use_mode(Mode::client);
    make_store("en");
    sql(script);
    become_client();
    const database::Store main = database::Stores::from_config().main();
    casestore_test::SavingWorkstation other = saving_beside(main);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    other.read_begins();
    const auto [ok, message] = importer::export_to_excel(main);
    other.read_ends();
    other.stop();
    EXPECT_TRUE(ok) << message;
    EXPECT_EQ(xlsx_fixture::dump(excel_path())["sheets"].size(), static_cast<std::size_t>(kClinics + 2));
    EXPECT_TRUE(other.failures().empty()) << other.story();
    // A save that waited for the whole export would wait as long as the export.
    EXPECT_TRUE(other.went_on_beside_read(3.0)) << other.story();
    EXPECT_GE(other.saves_during_read(), 3) << other.story();
}

// A large import: the workbook's clinics and the rows of each.
struct LargeImport {
    const char* name;
    Mode mode;
    int clinics;
    int rows;
};

class LargeImports : public ModeTest, public ::testing::WithParamInterface<LargeImport> {
  protected:
    // The price workbook of the case, each price `base` and up.
    void write_book(double base) {
        const LargeImport c = GetParam();
        workbook::Editor book = workbook::Editor::create();
        book.write_sheet("My Info", {{std::string("My Name")}, {std::string("Lab")}});
        for (int k = 0; k < c.clinics; ++k) {
            std::vector<workbook::Row> rows{{std::string("Work"), std::string("Unit Price")}};
            for (int r = 0; r < c.rows; ++r)
                rows.push_back({"Crown " + std::to_string(r), base + static_cast<double>(r % 50)});
            book.write_sheet("Clinic " + std::to_string(k), rows);
        }
        book.save(excel_path());
    }
    // The sum of the prices of one clinic of the workbook written with `base`.
    double clinic_sum(double base) const {
        double sum = 0.0;
        for (int r = 0; r < GetParam().rows; ++r) sum += base + r % 50;
        return sum;
    }
};

// The import of a large workbook (one clinic of 60,000 rows; 600 clinics) while another workstation
// saves every 50 ms: the import builds its tables beside the clinics' in short blocks and puts them in
// place in one, so the other's saves go on all through it, none fails, and the import is whole.
TEST_P(LargeImports, LetAnotherWorkstationSaveAndAreWhole) {
    const LargeImport c = GetParam();
    use_mode(c.mode);
    make_store("en");
    // Imported once before in the import's own form, as a lab imports its edited export again.
    std::string script = "BEGIN;";
    for (int k = 0; k < c.clinics; ++k) {
        const std::string table = "\"Clinic_" + std::to_string(k) + "\"";
        script +=
            "CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, \"Work\" TEXT, \"Unit Price (USD)\" REAL);";
        script += "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(c.rows - 1) + ") INSERT INTO " + table +
                  " SELECT i, 'Crown ' || i, 100 + i % 50 FROM n;";
    }
    sql(script + "COMMIT;");
    become_client();
    const database::Store main = database::Stores::from_config().main();
    write_book(200);
    casestore_test::SavingWorkstation other = saving_beside(main);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    other.read_begins();
    const auto [ok, message] = importer::migrate_all_sheets(main);
    other.read_ends();
    other.stop();
    EXPECT_TRUE(ok) << message;
    EXPECT_EQ(store_query("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name GLOB 'Clinic_*'"),
              json::array({json::array({c.clinics})}));
    for (int k : {0, c.clinics - 1}) {
        const std::string table = "\"Clinic_" + std::to_string(k) + "\"";
        EXPECT_EQ(store_query("SELECT COUNT(*), SUM(\"Unit Price (USD)\") FROM " + table),
                  json::array({json::array({c.rows, clinic_sum(200)})}))
            << table;
    }
    // Every clinic's prices are the new workbook's: none is left as it was.
    EXPECT_EQ(store_query("SELECT COUNT(*) FROM \"Clinic_" + std::to_string(c.clinics / 2) +
                          "\" WHERE \"Unit Price (USD)\" < 200"),
              json::parse("[[0]]"));
    EXPECT_EQ(store_query("SELECT COUNT(*) FROM sqlite_master WHERE name GLOB 'sqlitequorvel_import_*'"),
              json::parse("[[0]]"));
    EXPECT_TRUE(other.failures().empty()) << other.story();
    // Generous for a loaded machine: a save that waited for the whole import would wait far longer.
    EXPECT_TRUE(other.went_on_beside_read(3.0)) << other.story();
    EXPECT_GE(other.saves_during_read(), 1) << other.story();
}

INSTANTIATE_TEST_SUITE_P(Workbooks, LargeImports,
                         ::testing::Values(LargeImport{"sixty_thousand_rows_client", Mode::client, 1, 60'000},
                                           LargeImport{"sixty_thousand_rows_local", Mode::local, 1, 60'000},
                                           LargeImport{"six_hundred_clinics_client", Mode::client, 600, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// An import cut off in the middle of its staging (the server stops): the store is as it was, and the
// next import drops what the first left behind and puts its own workbook in place.
TEST_F(ModeTest, AnImportCutOffInTheMiddleLeavesTheStoreAsItWas) {
    use_mode(Mode::client);
    make_store("en");
    sql(R"~(CREATE TABLE "Gone_Clinic" (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL);
           INSERT INTO "Gone_Clinic" VALUES (0, 'old', 1);
           CREATE TABLE "Clinic_A" (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL);
           INSERT INTO "Clinic_A" VALUES (0, 'Crown', 100);)~");
    become_client();
    workbook::Editor book = workbook::Editor::create();
    book.write_sheet("My Info", {{std::string("My Name")}, {std::string("New Lab")}});
    std::vector<workbook::Row> rows{{std::string("Work"), std::string("Unit Price")}};
    for (int r = 0; r < 200'000; ++r) rows.push_back({"Crown " + std::to_string(r), 5.0});
    book.write_sheet("Clinic A", rows);
    book.save(excel_path());
    const database::Store main = database::Stores::from_config().main();

    std::atomic<bool> ended{false};
    importer::ExchangeResult result;
    std::thread importing([&] {
        result = importer::migrate_all_sheets(main);
        ended = true;
    });
    // Once some block of the staging is stored, the server goes away.
    const std::string staged =
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name GLOB 'sqlitequorvel_import_*'";
    auto staging_seen = [&] {
        try {
            return store_query(staged) != json::parse("[[0]]");
        } catch (const std::exception&) {
            return false;  // the file locked by a commit at this moment
        }
    };
    while (!ended && !staging_seen()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    app_->stop();
    serving_.join();
    importing.join();
    EXPECT_FALSE(result.first) << result.second;
    EXPECT_EQ(store_query(R"~(SELECT * FROM "Clinic_A")~"), json::parse(R"~([[0, "Crown", 100.0]])~"));
    EXPECT_EQ(store_query(R"~(SELECT * FROM "Gone_Clinic")~"), json::parse(R"~([[0, "old", 1.0]])~"));
    EXPECT_EQ(store_query(R"~(SELECT "My Name" FROM My_Info)~"), json::parse(R"~([["Old Lab"]])~"));
    EXPECT_NE(store_query(staged), json::parse("[[0]]"));  // left for the next import

    // The server back, at an address of its own; the next import cleans up and is whole.
    server::ServerOptions options;
    options.db_root = server_dir_.path();
    options.settings_file = server_dir_ / "backup_settings.json";
    options.console = [](const std::string&) {};
    options.keep_alive_timeout = 1;
    app_ = std::make_unique<server::App>(options);
    const int port = app_->bind("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    serving_ = std::thread([app = app_.get()] { app->serve(); });
    std::ofstream(dir_ / "backup_settings.json")
        << json{{"database_mode", "client"}, {"server_ip", "127.0.0.1"}, {"server_port", port}}.dump();
    config::reload();
    xlsx_fixture::make(excel_path(), json::parse(R"J({"sheets": [
        {"name": "My Info", "rows": [["My Name"], ["New Lab"]]},
        {"name": "Clinic A", "rows": [["Work", "Unit Price"], ["Bridge", 200]]}]})J"));
    const auto [ok, message] = importer::migrate_all_sheets(database::Stores::from_config().main());
    EXPECT_TRUE(ok) << message;
    EXPECT_EQ(store_query(R"~(SELECT * FROM "Clinic_A")~"), json::parse(R"~([[0, "Bridge", 200.0]])~"));
    EXPECT_EQ(store_query(R"~(SELECT COUNT(*) FROM sqlite_master WHERE name = 'Gone_Clinic')~"),
              json::parse("[[0]]"));
    EXPECT_EQ(store_query(staged), json::parse("[[0]]"));
}

}  // namespace
}  // namespace importer_test
