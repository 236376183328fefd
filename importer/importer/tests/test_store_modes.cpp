// The import and export against the main store in both database modes: a local file, and in client
// mode a store served by the real network server on 127.0.0.1, where every block is a server session.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>

#include "config/config.h"
#include "database/database.h"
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

// The server, the import and the saving workstations share this process as a program's threads share
// it: its memory set up as the programs set theirs up, before anything opens a connection.
[[maybe_unused]] const bool kSetUpAsThePrograms = (database::set_up_process_memory(), true);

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
    // Runs a statement on the store file directly through SQLite, whichever mode is in force now.
    void store_sql(const std::string& statement) const {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(store_file().c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 30000);
        const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr);
        const std::string error = sqlite3_errmsg(db);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << error;
    }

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

// An import cut off in the middle of its staging (the server stops): the store is as it was. The next
// import puts its own workbook in place beside what the first left behind, which it cannot yet tell
// from a live run's; once that run is gone for long enough, a later import drops it.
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
    auto [ok, message] = importer::migrate_all_sheets(database::Stores::from_config().main());
    EXPECT_TRUE(ok) << message;
    EXPECT_EQ(store_query(R"~(SELECT * FROM "Clinic_A")~"), json::parse(R"~([[0, "Bridge", 200.0]])~"));
    EXPECT_EQ(store_query(R"~(SELECT COUNT(*) FROM sqlite_master WHERE name = 'Gone_Clinic')~"),
              json::parse("[[0]]"));
    const json left = store_query(staged);
    EXPECT_NE(left, json::parse("[[0]]"));

    // The cut-off run last showed itself longer ago than a run may stay silent.
    for (const auto& row : store_query("SELECT name FROM sqlite_master WHERE type = 'table' AND name GLOB "
                                       "'sqlitequorvel_import_*_run'"))
        store_sql("UPDATE \"" + row[0].get<std::string>() + "\" SET seen = seen - 1");
    std::tie(ok, message) = importer::migrate_all_sheets(database::Stores::from_config().main());
    EXPECT_TRUE(ok) << message;
    EXPECT_EQ(store_query(staged), json::parse("[[0]]"));
    EXPECT_EQ(store_query(R"~(SELECT * FROM "Clinic_A")~"), json::parse(R"~([[0, "Bridge", 200.0]])~"));
}

// What other runs staged, as an import finds it: a run's objects go only when the run has been
// silent for longer than a live one may be; staging that shows no run (an older program's) is given
// a time of its own, from which it ages.
TEST_F(ModeTest, AnImportDropsOnlyTheStagingOfRunsThatAreGone) {
    struct Found {
        const char* what;
        const char* run;
        std::optional<long long> silent_s;  // since the run last showed itself; none: it never did
        bool kept;
    };
    const Found cases[] = {
        {"a run under way", "sqlitequorvel_import_0000live_", 2, true},
        {"a run silent nearly as long as allowed", "sqlitequorvel_import_000quiet_", 240, true},
        {"a run gone", "sqlitequorvel_import_0000gone_", 400, false},
        {"a run gone a day", "sqlitequorvel_import_00000day_", 86400, false},
        {"an older program's run", "sqlitequorvel_import_000older_", std::nullopt, true}};
    use_mode(Mode::local);
    make_store("en");
    for (const Found& c : cases) {
        const std::string run = c.run;
        sql("CREATE TABLE \"" + run +
            "rows\" (sheet INTEGER, id INTEGER, c1, PRIMARY KEY (sheet, id)) "
            "WITHOUT ROWID; CREATE TABLE \"" +
            run + "go\" (n INTEGER); CREATE TRIGGER \"" + run + "put_0\" AFTER INSERT ON \"" + run +
            "go\" BEGIN DELETE FROM \"" + run + "rows\"; END;");
        if (c.silent_s)
            sql("CREATE TABLE \"" + run + "run\" (id INTEGER PRIMARY KEY, seen REAL); INSERT INTO \"" + run +
                "run\" VALUES (1, julianday('now') - " + std::to_string(*c.silent_s) + " / 86400.0);");
    }
    xlsx_fixture::make(excel_path(), json::parse(R"J({"sheets": [
        {"name": "My Info", "rows": [["My Name"], ["New Lab"]]},
        {"name": "Clinic A", "rows": [["Work", "Unit Price"], ["Bridge", 200]]}]})J"));
    const auto [ok, message] = importer::migrate_all_sheets(database::Stores::from_config().main());
    EXPECT_TRUE(ok) << message;
    EXPECT_EQ(store_query(R"~(SELECT * FROM "Clinic_A")~"), json::parse(R"~([[0, "Bridge", 200.0]])~"));
    for (const Found& c : cases) {
        const std::string run = c.run;
        const json objects = store_query("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('" + run +
                                         "rows', '" + run + "go', '" + run + "put_0')");
        EXPECT_EQ(objects, json::array({json::array({c.kept ? 3 : 0})})) << c.what;
        if (c.kept) {
            EXPECT_EQ(store_query("SELECT COUNT(*) FROM \"" + run + "run\""), json::parse("[[1]]")) << c.what;
        }
    }
    EXPECT_EQ(store_query("SELECT COUNT(*) FROM sqlite_master WHERE name GLOB 'sqlitequorvel_import_*' AND "
                          "name NOT GLOB 'sqlitequorvel_import_0000live_*' AND "
                          "name NOT GLOB 'sqlitequorvel_import_000quiet_*' AND "
                          "name NOT GLOB 'sqlitequorvel_import_000older_*'"),
              json::parse("[[0]]"));
}

// Two workstations import at once: each run stages beside the other's and neither drops the
// other's staging; both are stored, in turn.
TEST_F(ModeTest, TwoImportsAtOnceAreBothStored) {
    use_mode(Mode::client);
    make_store("en");
    become_client();
    workbook::Editor book = workbook::Editor::create();
    book.write_sheet("My Info", {{std::string("My Name")}, {std::string("New Lab")}});
    std::vector<workbook::Row> rows{{std::string("Work"), std::string("Unit Price")}};
    for (int r = 0; r < 100'000; ++r) rows.push_back({"Crown " + std::to_string(r), 5.0 + r % 7});
    book.write_sheet("Clinic A", rows);
    book.write_sheet("Clinic B",
                     {{std::string("Work"), std::string("Unit Price")}, {std::string("Inlay"), 80.0}});
    book.save(excel_path());
    const database::Store main = database::Stores::from_config().main();

    importer::ExchangeResult first, second;
    std::atomic<bool> first_ended{false};
    std::thread importing([&] {
        first = importer::migrate_all_sheets(main);
        first_ended = true;
    });
    // The second begins once the first has staged something.
    const std::string staged =
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name GLOB 'sqlitequorvel_import_*rows'";
    auto staging_seen = [&] {
        try {
            return store_query(staged) != json::parse("[[0]]");
        } catch (const std::exception&) {
            return false;  // the file locked by a commit at this moment
        }
    };
    while (!first_ended && !staging_seen()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    second = importer::migrate_all_sheets(main);
    importing.join();
    EXPECT_TRUE(first.first) << first.second;
    EXPECT_TRUE(second.first) << second.second;
    EXPECT_EQ(store_query(R"~(SELECT COUNT(*), SUM("Unit Price (USD)") FROM "Clinic_A")~"),
              json::parse("[[100000, 799995.0]]"));
    EXPECT_EQ(store_query(R"~(SELECT * FROM "Clinic_B")~"), json::parse(R"~([[0, "Inlay", 80.0]])~"));
    EXPECT_EQ(store_query("SELECT COUNT(*) FROM sqlite_master WHERE name GLOB 'sqlitequorvel_import_*'"),
              json::parse("[[0]]"));
}

// A large lab imports its price list again (2,000 clinics of 30 services, every price new, its tables
// written otherwise than the import writes them) through the server while four workstations save
// every half second: the import's heavy work runs in short
// blocks and the last one puts it all in place quickly, so no save fails and every save went on
// beside the import (testkit::went_on_beside) instead of waiting for the whole of it.
TEST_F(ModeTest, TheReimportOfTwoThousandClinicsHoldsNoWorkstationLong) {
    constexpr int kClinics = 2000, kRows = 30;
    use_mode(Mode::client);
    make_store("en");
    std::string script = "BEGIN;";
    for (int k = 0; k < kClinics; ++k) {
        const std::string table = "\"Clinic_" + std::to_string(k) + "\"";
        // Written otherwise than the import writes it (as an older program or a hand may), in its form.
        script += "CREATE TABLE " + table +
                  " (\"id\" integer primary key, Work text, \"Unit Price (USD)\" real, Address text);";
        script += "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(kRows - 1) + ") INSERT INTO " + table +
                  " SELECT i, 'Crown ' || i, 100 + i, 'Kyiv' FROM n;";
    }
    sql(script + "COMMIT;");
    become_client();
    auto text = [](const std::string& t) { return "<c t=\"inlineStr\"><is><t>" + t + "</t></is></c>"; };
    std::string prices = "<row>" + text("Work") + text("Unit Price") + text("Address") + "</row>";
    for (int r = 0; r < kRows; ++r)
        prices += "<row>" + text("Crown " + std::to_string(r)) + "<c><v>" + std::to_string(200 + r) +
                  "</v></c>" + text("Kyiv") + "</row>";
    std::vector<std::pair<std::string, std::string>> sheets = {
        {"My Info", "<row>" + text("My Name") + "</row><row>" + text("Lab") + "</row>"}};
    for (int k = 0; k < kClinics; ++k) sheets.emplace_back("Clinic " + std::to_string(k), prices);
    xlsx_fixture::write_parts(excel_path(), sheets);
    const database::Store main = database::Stores::from_config().main();
    auto four_workstations = [&] {
        std::vector<std::unique_ptr<casestore_test::SavingWorkstation>> four;
        for (int w = 0; w < 4; ++w)
            four.push_back(std::make_unique<casestore_test::SavingWorkstation>(
                [main, w, n = 0]() mutable {
                    database::save_app_settings(main, "₴", "en", (++n + w) % 2 ? "ISO" : "US");
                },
                std::chrono::milliseconds(500)));
        return four;
    };
    auto fewest_saves = [](const auto& four) {
        int fewest = 1 << 30;
        for (const auto& w : four) fewest = std::min(fewest, w->saves());
        return fewest;
    };

    // The same saves alone first: their longest wait at the machine's load.
    double alone = 0;
    {
        auto four = four_workstations();
        for (auto& w : four) w->read_begins();
        while (fewest_saves(four) < 4) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (auto& w : four) {
            w->read_ends();
            w->stop();
            alone = std::max(alone, w->longest_during_read());
        }
    }
    auto four = four_workstations();
    while (fewest_saves(four) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto& w : four) w->read_begins();
    const auto [ok, message] = importer::migrate_all_sheets(main);
    for (auto& w : four) {
        w->read_ends();
        w->stop();
    }
    EXPECT_TRUE(ok) << message;
    EXPECT_EQ(store_query("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name GLOB 'Clinic_*'"),
              json::array({json::array({kClinics})}));
    for (int k : {0, kClinics / 2, kClinics - 1})
        EXPECT_EQ(store_query("SELECT COUNT(*), MIN(\"Unit Price (USD)\"), MAX(\"Unit Price (USD)\") FROM "
                              "\"Clinic_" +
                              std::to_string(k) + "\""),
                  json::array({json::array({kRows, 200.0, 200.0 + kRows - 1})}))
            << k;
    EXPECT_EQ(store_query("SELECT COUNT(*) FROM sqlite_master WHERE name GLOB 'sqlitequorvel_import_*'"),
              json::parse("[[0]]"));
    for (const auto& w : four) {
        EXPECT_TRUE(w->failures().empty()) << w->story();
        EXPECT_GE(w->saves_during_read(), 1) << w->story();
        // About a second more than the same save alone: 0.2-0.7 s on a quiet machine, up to 1.3 s at a
        // load of two busy threads a core. A machine whose load rises after the saves alone were timed
        // stretches the import as much as the saves: a wait under half of the import went on beside it.
        EXPECT_TRUE(w->went_on_beside_read(alone + 1.5)) << "alone at most " << alone << " s; " << w->story();
    }
}

}  // namespace
}  // namespace importer_test
