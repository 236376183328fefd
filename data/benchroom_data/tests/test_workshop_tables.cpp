/*
 * Runs the set-up of the workshop tables on a real store in each mode and reads the result back
 * over a separate connection. The set-up remembers per process which stores are done, so the tests
 * pass `force` to make it work again, and leave it out where that memory itself is under test.
 */
#include <gtest/gtest.h>

#include "benchroom_data/benchroom_data.h"
#include "store_env/store_env.h"

using namespace casestore_test;
using database::Value;

namespace {

class WorkshopTables : public ::testing::TestWithParam<Mode> {
  protected:
    StoreEnv env{GetParam()};
};

TEST_P(WorkshopTables, NewStoreGetsBothTables) {
    benchroom_data::init_laboratory_db(database::Stores::from_config().main(), true);
    Sql db(env.main_path());
    EXPECT_EQ(db.columns("Tech_Processes"),
              (std::vector<std::string>{"id", "technician", "process_name", "price"}));
    EXPECT_EQ(db.columns("Tech_Templates"),
              (std::vector<std::string>{"id", "service_name", "technician", "process_name", "qty",
                                        "is_per_tooth"}));
    // Only the service is given, so the 1 and 1 read back come from the column defaults.
    db.exec("INSERT INTO Tech_Templates (service_name) VALUES ('Crown')");
    EXPECT_EQ(db.rows("SELECT qty, is_per_tooth FROM Tech_Templates")[0], (std::vector<Value>{1, 1}));
}

TEST_P(WorkshopTables, OldTemplatesGainPerToothAndOnlyForceRunsAgain) {
    {
        Sql db(env.main_path());
        // A table without is_per_tooth: CREATE TABLE IF NOT EXISTS leaves it alone, so only the
        // ALTER step can add the column.
        db.exec(
            "CREATE TABLE Tech_Templates (id INTEGER PRIMARY KEY AUTOINCREMENT, service_name TEXT, "
            "technician TEXT, process_name TEXT, qty INTEGER DEFAULT 1)");
        db.exec("INSERT INTO Tech_Templates (service_name, qty) VALUES ('Crown', 2), ('Bridge', 1)");
    }
    benchroom_data::init_laboratory_db(database::Stores::from_config().main(), true);
    Sql db(env.main_path());
    EXPECT_EQ(db.rows("SELECT is_per_tooth FROM Tech_Templates"),
              (std::vector<std::vector<Value>>{{1}, {1}}));

    fs::remove(env.main_path());
    // The forced call above marked the store ready, so this one returns before opening it and no
    // file appears.
    benchroom_data::init_laboratory_db(database::Stores::from_config().main());
    EXPECT_FALSE(fs::exists(env.main_path()));
    benchroom_data::init_laboratory_db(database::Stores::from_config().main(), true);
    EXPECT_EQ(Sql(env.main_path()).columns("Tech_Processes").size(), 4u);
}

TEST_P(WorkshopTables, FailuresOfTheColumnStepArePrintedOthersThrown) {
    {
        Sql db(env.main_path());
        // A view holding the table's name passes CREATE TABLE IF NOT EXISTS, but ALTER TABLE
        // cannot add a column to it.
        db.exec("CREATE VIEW Tech_Templates AS SELECT 1 AS service_name");
    }
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(benchroom_data::init_laboratory_db(database::Stores::from_config().main(), true));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Помилка оновлення структури БД: ", 0), 0u) << out;
    // The caught failure does not undo the table created before it in the same block.
    EXPECT_EQ(Sql(env.main_path()).columns("Tech_Processes").size(), 4u);

    fs::remove(env.main_path());
    // SQLite cannot open a directory as a store, and this error arises outside the column step's
    // catch.
    fs::create_directory(env.main_path());
    EXPECT_ANY_THROW(benchroom_data::init_laboratory_db(database::Stores::from_config().main(), true));
    // Not ready after the failure: the next plain call tries again.
    fs::remove(env.main_path());
    EXPECT_NO_THROW(benchroom_data::init_laboratory_db(database::Stores::from_config().main()));
    EXPECT_EQ(Sql(env.main_path()).columns("Tech_Templates").size(), 6u);
}

INSTANTIATE_TEST_SUITE_P(Modes, WorkshopTables, ::testing::ValuesIn(modes()),
                         [](const auto& info) { return mode_name(info.param); });

}  // namespace
