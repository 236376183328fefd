// The workbook's export and import through the real server while another workstation saves to the
// main store every 50 ms: the other workstation's saves go on all through them, none waits for the
// whole of the export or the import, and none fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "config/config.h"
#include "database/queries.h"
#include "importer/importer.h"
#include "importer/tests/importer_fixture.h"
#include "server/server.h"
#include "store_env/store_env.h"
#include "workbook/workbook.h"

namespace importer_test {
namespace {

// A client installation of a server of its own, whose main store the test makes first.
class BesideSaves : public ExchangeTest {
  protected:
    void SetUp() override {
        ExchangeTest::SetUp();
        ::setenv("QUORVEL_BASE_DIR", server_dir_.path().c_str(), 1);
        config::reload();
        database::reset_my_info_schema_check();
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
        make_store("en");
    }

    void become_client() {
        ::setenv("QUORVEL_BASE_DIR", dir_.path().c_str(), 1);
        config::reload();
        database::reset_my_info_schema_check();
        ASSERT_EQ(config::DATABASE_MODE(), "client");
    }

    void TearDown() override {
        if (!app_) return;
        app_->stop();
        serving_.join();
        app_.reset();
    }

    // Another workstation that changes its laboratory's interface settings every 50 ms.
    casestore_test::SavingWorkstation saving_beside(const database::Store& main) {
        return casestore_test::SavingWorkstation([main, n = 0]() mutable {
            database::save_app_settings(main, "₴", "en", ++n % 2 ? "ISO" : "US");
        });
    }

    xlsx_fixture::TempDir server_dir_;
    std::unique_ptr<server::App> app_;
    std::thread serving_;
};

// The export of the price lists of 400 clinics, each a table of the store read through the server.
TEST_F(BesideSaves, TheExportOfManyClinicsLetsAnotherWorkstationSave) {
    constexpr int kClinics = 400;
    std::string script;
    for (int c = 0; c < kClinics; ++c) {
        const std::string table = "\"Clinic_" + std::to_string(c) + "\"";
        script +=
            "CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, \"Work\" TEXT, \"Unit Price (USD)\" REAL);";
        script += "INSERT INTO " + table + " VALUES (0, 'Crown', 100), (1, 'Inlay', 80), (2, 'Bridge', 250);";
    }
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
    // Generous for a loaded machine: a save that waited for the whole export would wait as long.
    EXPECT_LT(other.longest_during_read(), 1.5) << other.story();
    EXPECT_GE(other.saves_during_read(), 3) << other.story();
}

// The import of a workbook whose one clinic has 60,000 rows: its one transaction holds the store
// only as long as a few hundred statements take.
TEST_F(BesideSaves, TheImportOfALargeSheetLetsAnotherWorkstationSave) {
    constexpr int kRows = 60'000;
    become_client();
    workbook::Editor book = workbook::Editor::create();
    book.write_sheet("My Info", {{std::string("My Name")}, {std::string("Lab")}});
    std::vector<workbook::Row> rows{{std::string("Work"), std::string("Unit Price")}};
    for (int r = 0; r < kRows; ++r)
        rows.push_back({"Crown " + std::to_string(r), static_cast<double>(100 + r % 50)});
    book.write_sheet("Clinic A", rows);
    book.save(excel_path());
    const database::Store main = database::Stores::from_config().main();
    casestore_test::SavingWorkstation other = saving_beside(main);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    other.read_begins();
    const auto [ok, message] = importer::migrate_all_sheets(main);
    other.read_ends();
    other.stop();
    EXPECT_TRUE(ok) << message;
    EXPECT_EQ(query_file(server_dir_ / "Virure_zaz.db", "SELECT COUNT(*) FROM \"Clinic_A\""),
              json::parse("[[60000]]"));
    EXPECT_TRUE(other.failures().empty()) << other.story();
    EXPECT_LT(other.longest_during_read(), 1.5) << other.story();
    EXPECT_GE(other.saves_during_read(), 1) << other.story();
}

}  // namespace
}  // namespace importer_test
