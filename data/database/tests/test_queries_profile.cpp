/*
 * Reads the lab's profile with get_my_info, writes its settings with save_app_settings, and
 * compares the result with what a separate SQL connection sees in the My_Info table. The tests
 * mostly prepare the table or leave it out, read the profile through read_quietly, then check the
 * returned values, the printed text and the columns. The program remembers for the whole process
 * that it has checked the table's layout, so a test that changes the table behind it has to reset
 * that memory before the next read. The suite runs for the modes listed by modes().
 */
#include <functional>

#include "database/queries.h"
#include "test_queries_env.h"

using namespace queries_test;
using database::Value;

namespace {

class LabProfileTest : public QueriesTest {
  protected:
    // The layout check is remembered across tests in one process. Without this reset a later test
    // would count as already checked, and its new store would get no table.
    void SetUp() override { database::reset_my_info_schema_check(); }

    // Reads the profile with standard output captured and leaves the printed text in console.
    // Errors are reported there and not thrown, so a test that expects a clean read compares
    // console with an empty string.
    database::LabProfile read_quietly() {
        testing::internal::CaptureStdout();
        auto p = database::get_my_info(database::Stores::from_config().main());
        console = testing::internal::GetCapturedStdout();
        return p;
    }

    // Replaces the whole settings file, so the keys for client mode have to be written again with
    // the language. The language goes into the JSON without escaping and must be a plain code such
    // as en.
    void set_settings_language(const char* lang) {
        StoreEnv::write_file(env.dir() / "backup_settings.json",
                             std::string(R"({"language": ")") + lang + "\"" + client_keys() + "}");
    }
    // The settings file also carries the mode; keep it when rewriting.
    std::string client_keys() {
        // Local mode needs no further keys. The client text starts with a comma because it is
        // placed straight after the language value.
        if (GetParam() == Mode::local) return "";
        return R"(, "database_mode": "client", "server_ip": "127.0.0.1", "server_port": )" +
               std::to_string(config::SERVER_PORT());
    }

    // Output of the latest read_quietly call; the next call overwrites it.
    std::string console;
};

// The order counts, since tests compare it with the columns as the table lists them. technicians
// has to stay last: the rebuild test gets its twelve columns by leaving off the final entry.
const std::vector<std::string> FULL_LAYOUT = {
    "My Name",  "My Address",   "My Phone",    "My Email",  "My Password",  "Payment Method", "currency",
    "language", "tooth_system", "smtp_server", "smtp_port", "smtp_use_ssl", "technicians"};

// With no row to read, the language comes from the settings file and the other values are the
// defaults.
TEST_P(LabProfileTest, AnEmptyStoreGetsTheTableAndTheDefaults) {
    set_settings_language("en");
    auto p = read_quietly();
    EXPECT_EQ(console, "");
    database::LabProfile defaults;
    defaults.language = "en";
    EXPECT_EQ(p.to_json(), defaults.to_json());
    // The nine characters are the opening brace, the quoted key, the colon and a space, so this
    // checks that name is the first key and that a space follows the colon.
    EXPECT_EQ(formats::json_compact(p.to_json()).substr(0, 9), R"({"name": )");
    Sql db(env.main_path());
    EXPECT_EQ(db.columns("My_Info"), FULL_LAYOUT);
    // Reading creates the table but does not store the defaults as a row.
    EXPECT_EQ(db.count("My_Info"), 0);
}

// The settings file says en, yet the cases expect uk: once a row exists, a language missing from
// it is not taken from the settings file.
TEST_P(LabProfileTest, RowValuesAndTheirFallbacks) {
    set_settings_language("en");
    struct Case {
        const char* what;
        const char* insert;  // columns and values of the profile row
        std::function<void(database::LabProfile&)> expect;
    };
    // The port ' 587' is read as 587 despite its leading space. With '58a7' the port is
    // unreadable, and smtp_use_ssl goes back to its default too, although its own '0' would be
    // valid.
    const Case cases[] = {
        {"empty values fall back",
         R"(("My Name", currency, language, tooth_system) VALUES ('Lab', '', '', ''))",
         [](auto& p) {
             p.name = "Lab";
             p.language = "uk";
         }},
        {"mail settings",
         R"((smtp_server, smtp_port, smtp_use_ssl, technicians) VALUES ('mx', ' 587', '0', 'A, B'))",
         [](auto& p) {
             p.smtp_server = "mx";
             p.smtp_port = 587;
             p.smtp_use_ssl = 0;
             p.technicians = "A, B";
             p.language = "uk";
         }},
        {"a bad port resets both", R"((smtp_port, smtp_use_ssl) VALUES ('58a7', '0'))",
         [](auto& p) { p.language = "uk"; }},
    };
    for (const auto& c : cases) {
        // Each case drops the table, so the check must be forgotten as well; otherwise the first
        // read would not create the table and the INSERT would fail.
        database::reset_my_info_schema_check();
        Sql db(env.main_path());
        db.exec("DROP TABLE IF EXISTS My_Info");
        read_quietly();  // creates the table
        db.exec(std::string("INSERT INTO My_Info ") + c.insert);
        database::LabProfile expected;
        c.expect(expected);
        EXPECT_EQ(read_quietly().to_json(), expected.to_json()) << c.what;
    }
}

TEST_P(LabProfileTest, AnOldLayoutIsCompletedAndKeepsItsRow) {
    {
        // The nine columns here lack currency, language, tooth_system and technicians. The block
        // ends this connection's life before the profile is read.
        Sql db(env.main_path());
        db.exec(
            R"(CREATE TABLE My_Info ("My Name" TEXT, "My Address" TEXT, "My Phone" TEXT, "My Email" TEXT, )"
            R"("My Password" TEXT, "Payment Method" TEXT, smtp_server TEXT, smtp_port TEXT, smtp_use_ssl TEXT))");
        db.exec(
            "INSERT INTO My_Info VALUES ('Old Lab', 'Kyiv', '123', 'lab@x.ua', 'pw', 'IBAN', '', '', '')");
    }
    auto p = read_quietly();
    EXPECT_EQ(p.name, "Old Lab");
    EXPECT_EQ(p.currency, "$");
    EXPECT_EQ(p.language, "uk");
    EXPECT_EQ(p.tooth_system, "US");
    EXPECT_EQ(p.technicians, "");
    // Added columns go to the end, so a completed old table has the same thirteen columns as
    // FULL_LAYOUT but in another order. Code that reads this table must not rely on column
    // positions.
    auto cols = Sql(env.main_path()).columns("My_Info");
    EXPECT_EQ(std::vector<std::string>(cols.end() - 4, cols.end()),
              (std::vector<std::string>{"currency", "language", "tooth_system", "technicians"}));
}

// A table without "My Name" is rebuilt with the twelve columns up to smtp_use_ssl; what both layouts
// share survives, technicians included, and a later check adds technicians when it is missing.
TEST_P(LabProfileTest, ALayoutWithoutMyNameIsRebuiltWithoutLosingTheRow) {
    const std::vector<std::string> twelve(FULL_LAYOUT.begin(), FULL_LAYOUT.end() - 1);
    struct Case {
        const char* old_columns;
        const char* old_row;
        std::vector<std::string> layout;  // right after the rebuild
        std::string technicians;
    };
    // The first old table has no technicians, so the rebuild leaves twelve columns; the second has
    // it and ends up with all thirteen at once.
    const Case cases[] = {
        {R"(Name TEXT, "My Address" TEXT, "My Phone" TEXT, currency TEXT)", "('Lab', 'Lviv', '555', '€')",
         twelve, ""},
        {R"(Name TEXT, "My Address" TEXT, "My Phone" TEXT, currency TEXT, technicians TEXT)",
         "('Lab', 'Lviv', '555', '€', 'Ivan, Olha')", FULL_LAYOUT, "Ivan, Olha"},
    };
    for (const auto& c : cases) {
        database::reset_my_info_schema_check();
        {
            Sql db(env.main_path());
            db.exec("DROP TABLE IF EXISTS My_Info");
            db.exec(std::string("CREATE TABLE My_Info (") + c.old_columns + ")");
            db.exec(std::string("INSERT INTO My_Info VALUES ") + c.old_row);
        }
        auto p = read_quietly();
        EXPECT_EQ(console, "");
        EXPECT_EQ(p.address, "Lviv");
        EXPECT_EQ(p.phone, "555");
        EXPECT_EQ(p.currency, "€");
        EXPECT_EQ(p.technicians, c.technicians);
        // The old Name column is not carried over into "My Name", so the profile shows the default
        // name.
        EXPECT_EQ(p.name, database::LabProfile{}.name);
        Sql db(env.main_path());
        EXPECT_EQ(db.columns("My_Info"), c.layout) << c.old_columns;
        // The text passed as the table carries its own WHERE clause. A count of one shows that the
        // rebuild left no helper table behind under a similar name.
        EXPECT_EQ(db.count("sqlite_master WHERE name LIKE 'My_Info%'"), 1);

        // The check of a later run completes the layout.
        database::reset_my_info_schema_check();
        EXPECT_EQ(read_quietly().technicians, c.technicians);
        EXPECT_EQ(db.columns("My_Info"), FULL_LAYOUT) << c.old_columns;
        // For the first case this expects an empty text in the newly added column, not NULL.
        EXPECT_EQ(db.value("SELECT technicians FROM My_Info"), Value(c.technicians));
    }
}

TEST_P(LabProfileTest, FailuresGiveDefaultsAndTheLayoutIsCheckedUntilOneCallSucceeds) {
    // A directory in place of the database file makes opening it fail in a repeatable way.
    fs::create_directory(env.main_path());
    auto p = read_quietly();
    EXPECT_EQ(console.rfind("[Error] Reading My_Info in database: ", 0), 0u) << console;
    EXPECT_EQ(p.to_json(), database::LabProfile{}.to_json());

    fs::remove(env.main_path());
    // No reset here on purpose: the failed read must not count as a finished check, so this call
    // still creates the table.
    read_quietly();
    EXPECT_EQ(console, "");
    EXPECT_EQ(Sql(env.main_path()).columns("My_Info"), FULL_LAYOUT);

    // Checked once per process: a table dropped later is not made again.
    Sql(env.main_path()).exec("DROP TABLE My_Info");
    // The earlier success is remembered, so the read runs into the missing table and reports it.
    read_quietly();
    EXPECT_NE(console.find("no such table"), std::string::npos) << console;
}

// The settings dialog's write: a new row on an empty table, then the first row only, every other
// value of that row kept.
TEST_P(LabProfileTest, AppSettingsGoIntoTheFirstRowOrANewOne) {
    read_quietly();  // the table in its layout
    database::save_app_settings(database::Stores::from_config().main(), "€", "en", "US");
    auto p = read_quietly();
    EXPECT_EQ(Sql(env.main_path()).count("My_Info"), 1);
    EXPECT_EQ(p.currency, "€");
    EXPECT_EQ(p.language, "en");
    EXPECT_EQ(p.tooth_system, "US");
    // The new row holds only the settings, so the name still falls back to the default.
    EXPECT_EQ(p.name, database::LabProfile{}.name);
    {
        Sql db(env.main_path());
        // There is one row at this point, so the UPDATE needs no WHERE. The second row is added
        // afterwards to show which one the next save picks.
        db.exec(R"(UPDATE My_Info SET "My Name" = 'First Lab')");
        db.exec(R"(INSERT INTO My_Info ("My Name", currency) VALUES ('Second Lab', '$'))");
    }
    database::save_app_settings(database::Stores::from_config().main(), "₴", "uk", "ISO");
    p = read_quietly();
    EXPECT_EQ(p.name, "First Lab");
    EXPECT_EQ(p.currency, "₴");
    EXPECT_EQ(p.language, "uk");
    EXPECT_EQ(p.tooth_system, "ISO");
    // Still two rows: the second save updated a row and did not insert a third.
    EXPECT_EQ(Sql(env.main_path()).count("My_Info"), 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, LabProfileTest, ::testing::ValuesIn(modes()), mode_label);

}  // namespace
