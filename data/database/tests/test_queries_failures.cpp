// The two forms of the shared reads: `read_X` throws the store's error, `get_X` prints its line and
// gives its neutral value. A store that cannot be read must never look like an empty one to a caller
// of the throwing form.
#include <functional>

#include "database/queries.h"
#include "test_queries_env.h"

using namespace queries_test;

namespace {

class ReadFailures : public QueriesTest {
  protected:
    // Replaces a data file by a file that holds no database.
    static void spoil(const std::string& path) {
        fs::remove(path);
        StoreEnv::write_file(path, "These are the minutes of the staff meeting, not a database.\n");
    }
};

TEST_P(ReadFailures, EachReaderThrowsWhereItsNeutralFormPrintsAndGivesWay) {
    const database::Stores stores = env.stores();
    spoil(stores.main_path);
    spoil(stores.history_path);
    database::reset_my_info_schema_check();

    struct Case {
        const char* name;
        std::function<void()> read;     // the throwing form
        std::function<bool()> neutral;  // the neutral form gave its neutral value
        const char* line;               // the neutral form's console line begins so
    };
    const auto main = stores.main();
    const auto history = stores.history();
    const Case cases[] = {
        {"clinics", [&] { database::read_all_clinics(main); },
         [&] { return database::get_all_clinics(main).empty(); }, "Database sync notice (Clinics): "},
        {"clinic data", [&] { database::read_clinic_full_data(main, "Smile Dent", "₴"); },
         [&] {
             auto d = database::get_clinic_full_data(main, "Smile Dent", "₴");
             return d.address == database::ADDRESS_CLINIC_GONE && d.prices.empty() && d.doctors.empty();
         },
         "Error fetching data for table Smile_Dent: "},
        {"technicians' processes", [&] { database::read_tech_processes_dict(main); },
         [&] { return database::get_tech_processes_dict(main).empty(); }, "Error reading tech processes: "},
        {"financial summary",
         [&] {
             database::read_financial_summary(history, formats::DateTime{2024, 3, 1}, std::nullopt, "ivan");
         },
         [&] {
             return database::get_financial_summary(history, formats::DateTime{2024, 3, 1}, std::nullopt,
                                                    "ivan") == database::FinancialSummary{};
         },
         "Критична помилка SQL у get_financial_summary: "},
        {"profile", [&] { database::read_my_info(main); },
         [&] {
             auto p = database::get_my_info(main);
             return p.name == database::LabProfile{}.name && p.email.empty();
         },
         "[Error] Reading My_Info in database: "},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(fails_with_store_error(c.read)) << c.name;
        testing::internal::CaptureStdout();
        const bool neutral = c.neutral();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(neutral) << c.name;
        EXPECT_EQ(out.rfind(c.line, 0), 0u) << c.name << ": " << out;
    }
}

TEST_P(ReadFailures, AClinicReadTellsAGoneTableFromNoClinic) {
    const auto main = env.stores().main();
    Sql(env.main_path())
        .exec(R"~(CREATE TABLE Smile_Dent ("Work" TEXT, "Unit Price (USD)" REAL, "Doctor" TEXT))~");
    Sql(env.main_path()).exec(R"~(INSERT INTO Smile_Dent VALUES ('Crown', 1500, 'Dr Oleh'))~");

    EXPECT_EQ(database::read_all_clinics(main), (std::vector<std::string>{"Smile Dent"}));
    auto read = database::read_clinic_full_data(main, "Smile Dent", "₴");
    EXPECT_EQ(read.doctors, (std::vector<std::string>{"Dr Oleh"}));
    EXPECT_EQ(read.prices.size(), 1u);
    // The fixed records that read no store are values, not failures.
    EXPECT_EQ(database::read_clinic_full_data(main, "").address, "No clinic selected");
    EXPECT_EQ(database::read_clinic_full_data(main, "My Info").address, database::ADDRESS_ACCESS_DENIED);
    // No process table is no failure either.
    EXPECT_TRUE(database::read_tech_processes_dict(main).empty());

    // Another workstation deletes the clinic: the throwing form says so.
    Sql(env.main_path()).exec("DROP TABLE Smile_Dent");
    EXPECT_TRUE(fails_with_store_error([&] { database::read_clinic_full_data(main, "Smile Dent", "₴"); }));
    EXPECT_TRUE(database::read_all_clinics(main).empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, ReadFailures, ::testing::ValuesIn(modes()), mode_label);

}  // namespace
