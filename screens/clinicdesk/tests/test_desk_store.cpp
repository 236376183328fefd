// The screen's store work on a real main store, locally and in client mode against the real network
// server on 127.0.0.1.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "clinicdesk/core/desk_store.h"
#include "database/queries.h"
#include "lossy_proxy/lossy_proxy.h"
#include "store_env/store_env.h"

using namespace casestore_test;
using database::Value;

namespace {

const char* const QUOTED = "Клініка_\"Усмішка\"_№1";

class DeskStore : public ::testing::TestWithParam<Mode> {
  protected:
    StoreEnv env{GetParam()};
    Sql db{env.main_path()};

    std::vector<std::string> tables() {
        std::vector<std::string> out;
        for (auto& r : db.rows("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"))
            out.push_back(r[0].as_text());
        return out;
    }
    bool has_table(const std::string& name) {
        return !db.rows("SELECT 1 FROM sqlite_master WHERE type='table' AND name = ?", {name}).empty();
    }
    std::vector<std::string> columns(const std::string& table) {
        std::vector<std::string> out;
        for (auto& r : db.rows("PRAGMA table_info(" + database::quote_identifier(table) + ")"))
            out.push_back(r[1].as_text() + " " + r[2].as_text());
        return out;
    }
};

TEST_P(DeskStore, ClinicWithQuotesAndCyrillicIsCreatedRenamedAndDropped) {
    clinicdesk::create_clinic(database::Stores::from_config(), QUOTED);
    EXPECT_EQ(columns(QUOTED),
              (std::vector<std::string>{"id INTEGER", "Work TEXT", "Unit Price (USD) REAL", "Address TEXT",
                                        "Doctor TEXT", "Doctor Email TEXT"}));
    clinicdesk::write_clinic_rows(database::Stores::from_config(), QUOTED,
                                  {{1, "Коронка", 1200.5, "Київ", "Др. Білик", "b@x.ua"}});
    clinicdesk::create_clinic(database::Stores::from_config(), QUOTED);  // an existing table stays as it is
    EXPECT_EQ(clinicdesk::clinic_tables(database::Stores::from_config()), (std::vector<std::string>{QUOTED}));

    const std::string renamed = "Нова_\"Дента\"]_2";
    clinicdesk::rename_clinic(database::Stores::from_config(), QUOTED, renamed);
    EXPECT_FALSE(has_table(QUOTED));
    auto read = clinicdesk::read_clinic_table(database::Stores::from_config(), renamed);
    EXPECT_EQ(read.columns, (std::vector<std::string>{"id", "Work", "Unit Price (USD)", "Address", "Doctor",
                                                      "Doctor Email"}));
    ASSERT_EQ(read.rows.size(), 1u);
    ASSERT_EQ(read.rowids.size(), 1u);
    EXPECT_EQ(read.rows[0], (std::vector<Value>{1, "Коронка", 1200.5, "Київ", "Др. Білик", "b@x.ua"}));

    EXPECT_THROW(clinicdesk::rename_clinic(database::Stores::from_config(), renamed, renamed),
                 std::exception);  // the store refuses
    clinicdesk::drop_clinic(database::Stores::from_config(), renamed);
    EXPECT_TRUE(clinicdesk::clinic_tables(database::Stores::from_config()).empty());
    EXPECT_THROW(clinicdesk::drop_clinic(database::Stores::from_config(), renamed), std::exception);
    EXPECT_THROW(clinicdesk::read_clinic_table(database::Stores::from_config(), renamed), std::exception);
}

TEST_P(DeskStore, RefusedNamesTouchNothing) {
    db.exec("CREATE TABLE Smile_Dent (id INTEGER, \"Work\" TEXT)");
    for (const char* name : {"", "sqlite_x", "My_Info", "my_info", "Tech_Templates", "outlays"}) {
        EXPECT_THROW(clinicdesk::create_clinic(database::Stores::from_config(), name), std::invalid_argument)
            << name;
        EXPECT_THROW(clinicdesk::rename_clinic(database::Stores::from_config(), "Smile_Dent", name),
                     std::invalid_argument)
            << name;
        EXPECT_THROW(clinicdesk::drop_clinic(database::Stores::from_config(), name), std::invalid_argument)
            << name;
    }
    EXPECT_EQ(tables(), (std::vector<std::string>{"Smile_Dent"}));
}

TEST_P(DeskStore, ClinicsSortedByLowerCaseWithoutProgramTables) {
    for (const char* t : {"Clinic_B", "clinic_a", "Ärzte", "sqlite", "SQLiteX", "My_Info", "Tech_Processes",
                          "Tech_Templates", "history", "яма", "Яблуко"})
        db.exec("CREATE TABLE " + database::quote_identifier(t) + " (x)");
    EXPECT_EQ(clinicdesk::clinic_tables(database::Stores::from_config()),
              (std::vector<std::string>{"clinic_a", "Clinic_B", "sqlite", "Ärzte", "Яблуко", "яма"}));
}

TEST_P(DeskStore, AStoreThatCannotBeReadIsNoEmptyClinicList) {
    db.exec("CREATE TABLE Smile_Dent (id INTEGER, \"Work\" TEXT)");
    ASSERT_EQ(clinicdesk::clinic_tables(env.stores()), (std::vector<std::string>{"Smile_Dent"}));
    fs::remove(env.main_path());
    StoreEnv::write_file(env.main_path(), "Clinics: see the paper list on the wall.\n");
    EXPECT_THROW(clinicdesk::clinic_tables(env.stores()), std::exception);
}

TEST_P(DeskStore, GridSaveReplacesAllRowsOrNone) {
    clinicdesk::create_clinic(database::Stores::from_config(), "Smile_Dent");
    clinicdesk::write_clinic_rows(database::Stores::from_config(), "Smile_Dent",
                                  {{7, "Old", 1.0, "", "", ""}, {9, "Older", 2.0, "", "", ""}});
    clinicdesk::write_clinic_rows(
        database::Stores::from_config(), "Smile_Dent",
        {{1, "Crown", 120.0, "Kyiv", "Dr A", "a@x.ua"}, {2, "Post", -5.0, Value(""), "", ""}});
    EXPECT_EQ(db.rows("SELECT id, \"Work\", \"Unit Price (USD)\" FROM Smile_Dent ORDER BY rowid"),
              (std::vector<std::vector<Value>>{{1, "Crown", 120.0}, {2, "Post", -5.0}}));
    clinicdesk::write_clinic_rows(database::Stores::from_config(), "Smile_Dent", {});
    EXPECT_EQ(db.count("Smile_Dent"), 0);

    // A table that lacks some of the six columns (a two-column sheet's) gets them and is saved.
    db.exec("CREATE TABLE Alpha (\"Work\" TEXT, \"Unit Price (USD)\" REAL)");
    db.exec("INSERT INTO Alpha VALUES ('Scan', 20)");
    clinicdesk::write_clinic_rows(database::Stores::from_config(), "Alpha",
                                  {{1, "New", 1.0, "Kyiv", "Dr A", "a@x.ua"}});
    EXPECT_EQ(db.rows("SELECT \"Work\", \"Unit Price (USD)\", id, \"Address\", \"Doctor\", \"Doctor Email\" "
                      "FROM Alpha"),
              (std::vector<std::vector<Value>>{{"New", 1.0, 1, "Kyiv", "Dr A", "a@x.ua"}}));
    // A store error still leaves the old rows.
    db.exec("CREATE TRIGGER no_new BEFORE INSERT ON Alpha BEGIN SELECT RAISE(ABORT, 'locked'); END");
    EXPECT_THROW(clinicdesk::write_clinic_rows(database::Stores::from_config(), "Alpha",
                                               {{1, "Newer", 2.0, "", "", ""}}),
                 std::exception);
    EXPECT_EQ(db.rows("SELECT \"Work\" FROM Alpha"), (std::vector<std::vector<Value>>{{"New"}}));
}

// Clinic tables whose columns stand in another order than the grid's, or hold more: the grid reads
// and the save writes the six columns by name, and every other column keeps its value.
TEST_P(DeskStore, GridSaveWritesByNameAndKeepsOtherColumns) {
    struct Case {
        const char* create;
        const char* insert;
        const char* select;  // the stored row after a save of the unchanged grid, one price edited
        std::vector<Value> expected;
    };
    const Case cases[] = {
        // As a workbook import makes it: the sheet's order, with Technician and Notes.
        {"(id INTEGER PRIMARY KEY, \"Work\" TEXT, \"Unit Price (USD)\" REAL, \"Doctor\" TEXT, \"Address\" "
         "TEXT, "
         "\"Technician\" TEXT, \"Doctor Email\" TEXT, \"Notes\" TEXT)",
         "(0, 'Crown', 120.0, 'Dr Petro', 'Lviv, Square 2', 'Bob', 'p@x.ua', 'rush')",
         "SELECT id, \"Work\", \"Unit Price (USD)\", \"Doctor\", \"Address\", \"Technician\", \"Doctor "
         "Email\", "
         "\"Notes\" FROM T",
         {1, "Crown", 150.0, "Dr Petro", "Lviv, Square 2", "Bob", "p@x.ua", "rush"}},
        // The price first, the names in lower case.
        {"(id INTEGER, \"Unit Price (USD)\" REAL, work TEXT, doctor TEXT, address TEXT, \"doctor email\" "
         "TEXT)",
         "(5, 99.5, 'Inlay', 'Dr Anna', 'Kyiv', NULL)",
         "SELECT id, \"Unit Price (USD)\", work, doctor, address, \"doctor email\" FROM T",
         {1, 150.0, "Inlay", "Dr Anna", "Kyiv", ""}},
    };
    for (const auto& c : cases) {
        db.exec("DROP TABLE IF EXISTS T");
        db.exec(std::string("CREATE TABLE T ") + c.create);
        db.exec(std::string("INSERT INTO T VALUES ") + c.insert);
        auto grid =
            clinicdesk::grid_rows(clinicdesk::read_clinic_table(database::Stores::from_config(), "T"));
        ASSERT_EQ(grid.rows.size(), 1u);
        grid.rows[0][clinicdesk::PRICE_COLUMN] = "150";
        std::vector<std::optional<long long>> sources(grid.rowids.begin(), grid.rowids.end());
        auto stored = clinicdesk::rows_to_store(grid.rows, "en", sources);
        ASSERT_TRUE(stored.ok());
        clinicdesk::write_clinic_rows(database::Stores::from_config(), "T", stored.rows, stored.sources);
        EXPECT_EQ(db.rows(c.select), (std::vector<std::vector<Value>>{c.expected})) << c.create;
        // A new row of the grid leaves the other columns empty.
        grid = clinicdesk::grid_rows(clinicdesk::read_clinic_table(database::Stores::from_config(), "T"));
        grid.rows.push_back({"2", "Post", "5", "", "", ""});
        sources.assign(grid.rowids.begin(), grid.rowids.end());
        sources.push_back(std::nullopt);
        stored = clinicdesk::rows_to_store(grid.rows, "en", sources);
        clinicdesk::write_clinic_rows(database::Stores::from_config(), "T", stored.rows, stored.sources);
        auto rows = db.rows(c.select);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0], c.expected) << c.create;
        EXPECT_EQ(rows[1][0], Value(2));
        if (c.expected.size() == 8) {
            EXPECT_TRUE(rows[1][5].is_null() && rows[1][7].is_null());
        }
    }
}

TEST_P(DeskStore, ProfileCreatedReadAndWrittenWithoutTouchingTheRoster) {
    auto fallback = clinicdesk::default_profile();
    EXPECT_EQ(clinicdesk::read_profile(database::Stores::from_config(), fallback),
              fallback);              // no table: made, no row
    std::vector<std::string> layout;  // made in the profile table's one layout, every column TEXT
    for (const char* column : database::PROFILE_COLUMNS) layout.push_back(std::string(column) + " TEXT");
    EXPECT_EQ(columns("My_Info"), layout);

    auto values = fallback;
    values[clinicdesk::profile_index("My Name")] = "Лабораторія \"Дента\"";
    values[clinicdesk::profile_index("My Password")] = "s3cret";
    clinicdesk::write_profile(database::Stores::from_config(), values);  // the first save inserts the row
    EXPECT_EQ(db.count("My_Info"), 1);
    EXPECT_EQ(clinicdesk::read_profile(database::Stores::from_config(), clinicdesk::ProfileValues{}), values);

    // The workshop's roster and the other profile columns are left as they are.
    db.exec("UPDATE My_Info SET technicians = 'Anna, Petro', currency = '₴', smtp_port = NULL");
    auto read = clinicdesk::read_profile(database::Stores::from_config(), fallback);
    EXPECT_EQ(read[clinicdesk::profile_index("smtp_port")], "");  // NULL reads as the empty text
    read[clinicdesk::profile_index("My Phone")] = "+380 44 000";
    clinicdesk::write_profile(database::Stores::from_config(), read);
    EXPECT_EQ(db.rows("SELECT technicians, currency, \"My Phone\", smtp_port FROM My_Info"),
              (std::vector<std::vector<Value>>{{"Anna, Petro", "₴", "+380 44 000", ""}}));
}

TEST_P(DeskStore, ProfileTableOfAnOlderLayoutIsCompleted) {
    db.exec("CREATE TABLE My_Info (\"My Name\" TEXT, technicians TEXT, smtp_port INTEGER)");
    db.exec("INSERT INTO My_Info VALUES ('Lab', 'Anna', 587)");
    db.exec("INSERT INTO My_Info VALUES ('Second row', 'Ivan', 25)");
    auto values = clinicdesk::read_profile(database::Stores::from_config(), clinicdesk::default_profile());
    EXPECT_EQ(values[clinicdesk::profile_index("My Name")], "Lab");
    EXPECT_EQ(values[clinicdesk::profile_index("smtp_port")], "587");
    EXPECT_EQ(values[clinicdesk::profile_index("My Address")], "");
    EXPECT_EQ(columns("My_Info").size(), database::PROFILE_COLUMNS.size());
    values[clinicdesk::profile_index("My Address")] = "Kyiv";
    clinicdesk::write_profile(database::Stores::from_config(), values);
    EXPECT_EQ(db.rows("SELECT \"My Address\", technicians FROM My_Info ORDER BY rowid"),
              (std::vector<std::vector<Value>>{{"Kyiv", "Anna"}, {Value(), "Ivan"}}));
}

// Two workstations on one store (in client mode two sessions of the real server) that read the same
// clinic, then save one after the other: the later save never undoes the earlier one.
TEST_P(DeskStore, ASaveFromAStaleGridNeverUndoesAnotherWorkstationsSave) {
    const auto stores = database::Stores::from_config();
    clinicdesk::create_clinic(stores, "Smile_Dent");
    db.exec("ALTER TABLE Smile_Dent ADD COLUMN \"Notes\" TEXT");
    db.exec(
        "INSERT INTO Smile_Dent VALUES (1, 'Crown', 100, 'Kyiv', '', '', 'rush'), (2, 'Post', 50, 'Kyiv', "
        "'', '', NULL)");
    auto save = [&](const clinicdesk::ClinicGrid& read, const std::vector<clinicdesk::GridRow>& rows,
                    const std::vector<std::optional<long long>>& sources) {
        auto stored = clinicdesk::rows_to_store(rows, "en", sources);
        EXPECT_TRUE(stored.ok());
        return clinicdesk::save_clinic_rows(stores, "Smile_Dent", read, stored.rows, stored.sources);
    };
    auto prices = [&] {
        return db.rows("SELECT \"Work\", \"Unit Price (USD)\", \"Notes\" FROM Smile_Dent ORDER BY rowid");
    };
    const auto one = clinicdesk::grid_rows(clinicdesk::read_clinic_table(stores, "Smile_Dent"));
    const auto two = clinicdesk::grid_rows(clinicdesk::read_clinic_table(stores, "Smile_Dent"));
    const std::vector<std::optional<long long>> sources(one.rowids.begin(), one.rowids.end());

    auto first = one.rows;
    first[0][clinicdesk::PRICE_COLUMN] = "120";
    EXPECT_FALSE(save(one, first, sources));

    auto second = two.rows;
    second[1][clinicdesk::PRICE_COLUMN] = "55";
    const auto refused = save(two, second, sources);
    ASSERT_TRUE(refused);  // nothing written; the stored rows come back
    EXPECT_EQ(prices(), (std::vector<std::vector<Value>>{{"Crown", 120.0, "rush"}, {"Post", 50.0, Value()}}));
    EXPECT_EQ(refused->rows[0][clinicdesk::PRICE_COLUMN], "120");

    // The second screen shows the stored rows with its own edit and saves them: both changes stay.
    const auto shown = clinicdesk::rebase_grid(two, second, sources, *refused);
    EXPECT_FALSE(save(*refused, shown.rows, shown.sources));
    EXPECT_EQ(prices(), (std::vector<std::vector<Value>>{{"Crown", 120.0, "rush"}, {"Post", 55.0, Value()}}));
}

// One workstation sets the phone, another, which read the profile before that, the e-mail: each
// save writes its own field only. A change of a field another workstation changed after this one
// read it writes nothing and gives the stored values back.
TEST_P(DeskStore, ProfileSavesWriteOnlyTheirFieldAndNeverUndoAnotherWorkstations) {
    const auto stores = database::Stores::from_config();
    const auto fallback = clinicdesk::default_profile();
    const auto phone = clinicdesk::profile_index("My Phone");
    const auto email = clinicdesk::profile_index("My Email");
    const auto one = clinicdesk::read_profile(stores, fallback);  // no row yet: the defaults
    const auto two = clinicdesk::read_profile(stores, fallback);

    auto saved = clinicdesk::save_profile_changes(stores, one, {{phone, "+380 44 000"}});
    EXPECT_TRUE(saved.written);
    EXPECT_EQ(saved.stored[phone], "+380 44 000");
    saved = clinicdesk::save_profile_changes(stores, two, {{email, "lab@x.ua"}});
    EXPECT_TRUE(saved.written);
    EXPECT_EQ(saved.stored[phone], "+380 44 000");  // the stored values, not the screen's
    EXPECT_EQ(db.rows("SELECT \"My Phone\", \"My Email\" FROM My_Info"),
              (std::vector<std::vector<Value>>{{"+380 44 000", "lab@x.ua"}}));

    // The second screen still shows the phone it read: its change of the phone is refused.
    saved = clinicdesk::save_profile_changes(stores, two, {{phone, "+380 67 111"}});
    EXPECT_FALSE(saved.written);
    EXPECT_EQ(saved.stored[phone], "+380 44 000");
    EXPECT_EQ(saved.stored[email], "lab@x.ua");
    EXPECT_EQ(db.rows("SELECT \"My Phone\", \"My Email\" FROM My_Info"),
              (std::vector<std::vector<Value>>{{"+380 44 000", "lab@x.ua"}}));
    // Read again, it is written.
    EXPECT_TRUE(clinicdesk::save_profile_changes(stores, saved.stored, {{phone, "+380 67 111"}}).written);
    EXPECT_EQ(db.count("My_Info"), 1);
    EXPECT_EQ(db.value("SELECT \"My Phone\" FROM My_Info"), Value("+380 67 111"));
}

// A profile table of an older layout (smtp_port and smtp_use_ssl INTEGER, "Payment Method" without a
// type) with NULL columns. A typed "0587" is kept as the column keeps it (587) and the save gives back
// what the store now holds, so the next save from it is never refused; columns nobody wrote stay NULL;
// a change of a column another workstation changed meanwhile writes nothing.
TEST_P(DeskStore, ProfileSavesOnOlderColumnTypesGiveBackWhatTheStoreHolds) {
    db.exec(
        "CREATE TABLE My_Info (\"My Name\" TEXT, \"My Phone\" TEXT, smtp_port INTEGER, smtp_use_ssl INTEGER, "
        "\"Payment Method\", technicians TEXT)");
    db.exec("INSERT INTO My_Info VALUES ('Lab', NULL, NULL, 1, 5, 'Anna')");
    const auto stores = database::Stores::from_config();
    const auto port = clinicdesk::profile_index("smtp_port");
    const auto ssl = clinicdesk::profile_index("smtp_use_ssl");
    const auto phone = clinicdesk::profile_index("My Phone");
    const auto payment = clinicdesk::profile_index("Payment Method");
    const auto read = clinicdesk::read_profile(stores, clinicdesk::default_profile());
    EXPECT_EQ(read[port], "");
    EXPECT_EQ(read[ssl], "1");
    EXPECT_EQ(read[payment], "5");

    auto saved = clinicdesk::save_profile_changes(stores, read, {{port, "0587"}});
    EXPECT_TRUE(saved.written);
    EXPECT_EQ(saved.stored[port], "587");
    // Twice in a row from what the save gave back, one column and several at once.
    saved = clinicdesk::save_profile_changes(stores, saved.stored, {{port, "0465"}});
    EXPECT_TRUE(saved.written);
    EXPECT_EQ(saved.stored[port], "465");
    saved = clinicdesk::save_profile_changes(stores, saved.stored,
                                             {{ssl, "0"}, {payment, "IBAN UA00"}, {phone, "+380 44 000"}});
    EXPECT_TRUE(saved.written);
    EXPECT_EQ(
        db.rows("SELECT \"My Name\", \"My Phone\", smtp_port, smtp_use_ssl, \"Payment Method\", technicians, "
                "\"My Address\", \"My Email\", smtp_server FROM My_Info"),
        (std::vector<std::vector<Value>>{
            {"Lab", "+380 44 000", 465, 0, "IBAN UA00", "Anna", Value(), Value(), Value()}}));
    // Nothing changed writes nothing.
    EXPECT_TRUE(clinicdesk::save_profile_changes(stores, saved.stored, {}).written);

    db.exec("UPDATE My_Info SET smtp_port = 25");
    const auto refused =
        clinicdesk::save_profile_changes(stores, saved.stored, {{port, "2525"}, {phone, "0"}});
    EXPECT_FALSE(refused.written);
    EXPECT_EQ(refused.stored[port], "25");
    EXPECT_EQ(db.rows("SELECT smtp_port, \"My Phone\" FROM My_Info"),
              (std::vector<std::vector<Value>>{{25, "+380 44 000"}}));
}

// Cells an older store or another program left in a clinic's table (negative prices, exponent
// forms, texts, NULL, whole numbers, in a typed and an untyped layout) go back as stored, in value
// and type, wherever the grid still shows what it read: an untouched save changes nothing, and a
// save of a typed edit changes only the typed cell ("-5" keeps the price rule: 5).
TEST_P(DeskStore, CellsLeftAsReadAreSavedBackAsStored) {
    const auto stores = database::Stores::from_config();
    const char* const layouts[] = {
        "(id INTEGER, \"Work\" TEXT, \"Unit Price (USD)\" REAL, \"Address\" TEXT, \"Doctor\" TEXT, "
        "\"Doctor Email\" TEXT, \"Notes\")",
        "(id, \"Work\", \"Unit Price (USD)\", \"Address\", \"Doctor\", \"Doctor Email\", \"Notes\")",
    };
    const std::string all =
        "SELECT id, \"Work\", \"Unit Price (USD)\", typeof(\"Unit Price (USD)\"), "
        "\"Address\", \"Doctor\", \"Doctor Email\", \"Notes\" FROM T ORDER BY rowid";
    for (const char* layout : layouts) {
        SCOPED_TRACE(layout);
        db.exec("DROP TABLE IF EXISTS T");
        db.exec(std::string("CREATE TABLE T ") + layout);
        db.exec(
            "INSERT INTO T VALUES (1, 'Crown', -50, 'Kyiv', NULL, NULL, 'rush'), (2, 'Post', -0.5, '', 'Dr "
            "A', "
            "NULL, NULL), (3, 'Inlay', 1e-07, NULL, NULL, NULL, NULL), (4, 'Veneer', 1e20, NULL, NULL, NULL, "
            "NULL), (5, 'Bridge', '12,5', NULL, NULL, NULL, NULL), (6, 'Pin', 'n/a', NULL, NULL, NULL, "
            "NULL), "
            "(7, 'Cap', NULL, NULL, NULL, NULL, NULL), (8, 'Onlay', 0.30000000000000004, NULL, 5, NULL, "
            "NULL), "
            "(9, 'Band', '1e3', NULL, NULL, NULL, NULL), (10, 'Wax', 120, NULL, NULL, NULL, NULL), "
            "(11, 12345, 7.5, 4111111111111111.0, NULL, NULL, NULL)");
        const auto before = db.rows(all);
        const auto read = clinicdesk::grid_rows(clinicdesk::read_clinic_table(stores, "T"));
        EXPECT_EQ(read.rows[0][clinicdesk::PRICE_COLUMN], "-50");
        EXPECT_EQ(read.rows[2][clinicdesk::PRICE_COLUMN], "0.0000001");
        const std::vector<std::optional<long long>> sources(read.rowids.begin(), read.rowids.end());

        auto stored = clinicdesk::rows_to_store(read.rows, "en", sources, read);
        ASSERT_TRUE(stored.ok()) << stored.error;
        EXPECT_FALSE(
            clinicdesk::save_clinic_rows(stores, "T", read, stored.rows, stored.sources, stored.as_read));
        EXPECT_EQ(db.rows(all), before);

        // A typed edit changes its own cell only; a typed minus goes, as the price rule says.
        const auto again = clinicdesk::grid_rows(clinicdesk::read_clinic_table(stores, "T"));
        auto edited = again.rows;
        edited[0][clinicdesk::WORK_COLUMN] = "Crown 2";
        edited[1][clinicdesk::PRICE_COLUMN] = "-5";
        edited[5][clinicdesk::PRICE_COLUMN] = "8";
        stored = clinicdesk::rows_to_store(edited, "en", sources, again);
        ASSERT_TRUE(stored.ok()) << stored.error;
        EXPECT_FALSE(
            clinicdesk::save_clinic_rows(stores, "T", again, stored.rows, stored.sources, stored.as_read));
        auto expected = before;
        expected[0][1] = Value("Crown 2");
        expected[1][2] = Value(5.0);
        expected[1][3] = Value("real");
        expected[5][2] = Value(8.0);
        expected[5][3] = Value("real");
        EXPECT_EQ(db.rows(all), expected);
        // A typed price that is no number is still refused.
        edited[6][clinicdesk::PRICE_COLUMN] = "n/a";
        EXPECT_FALSE(clinicdesk::rows_to_store(edited, "en", sources, again).ok());
    }
}

// A profile column without a declared type holds what a peer wrote, a REAL among it: a field of
// the same row saved from what the screen read is written, however that REAL reads as text, while a
// real change elsewhere still refuses.
TEST_P(DeskStore, ProfileSavesOverUntypedNumbersAreWrittenUnlessChangedElsewhere) {
    db.exec(
        "CREATE TABLE My_Info (\"My Name\", \"My Phone\", \"Payment Method\", smtp_port, technicians TEXT)");
    db.exec("INSERT INTO My_Info VALUES ('Lab', 0.30000000000000004, 4111111111111111.0, 465, 'Anna')");
    const auto stores = database::Stores::from_config();
    const auto name = clinicdesk::profile_index("My Name");
    const auto phone = clinicdesk::profile_index("My Phone");
    const auto payment = clinicdesk::profile_index("Payment Method");
    const auto port = clinicdesk::profile_index("smtp_port");
    auto read = clinicdesk::read_profile(stores, clinicdesk::default_profile());
    EXPECT_EQ(read[payment], "4111111111111111.0");
    EXPECT_EQ(read[phone], "0.30000000000000004");
    EXPECT_EQ(read[port], "465");
    for (const auto column : {payment, phone, port}) {
        auto saved = clinicdesk::save_profile_changes(stores, read, {{column, read[column] + "7"}});
        EXPECT_TRUE(saved.written) << read[column];
        read = saved.stored;
    }
    EXPECT_EQ(db.rows("SELECT \"My Phone\", \"Payment Method\", smtp_port FROM My_Info"),
              (std::vector<std::vector<Value>>{{"0.300000000000000047", "4111111111111111.07", "4657"}}));

    // The same layout once more, changed elsewhere after the read: by value only, refused.
    db.exec("UPDATE My_Info SET \"My Phone\" = 0.30000000000000004, \"Payment Method\" = 4111111111111111.0");
    read = clinicdesk::read_profile(stores, clinicdesk::default_profile());
    db.exec("UPDATE My_Info SET \"Payment Method\" = 4111111111111112.0");
    EXPECT_FALSE(clinicdesk::save_profile_changes(stores, read, {{payment, "4111"}}).written);
    EXPECT_TRUE(clinicdesk::save_profile_changes(stores, read, {{phone, "+380"}, {name, "Lab 2"}}).written);
    EXPECT_EQ(db.rows("SELECT \"My Name\", \"My Phone\", \"Payment Method\" FROM My_Info"),
              (std::vector<std::vector<Value>>{{"Lab 2", "+380", 4111111111111112.0}}));
}

// The reply to the grid save's COMMIT is lost on its way back (client mode): the rows are stored
// once and the save is told stored, so the screen's next save is not refused as another
// workstation's change.
TEST(DeskLostReply, AGridSaveWhoseCommitReplyIsLostIsStoredOnceAndToldStored) {
    StoreEnv env{Mode::client};
    const database::Stores direct = env.stores();
    clinicdesk::create_clinic(direct, "Smile_Dent");
    Sql db(env.main_path());
    db.exec("INSERT INTO Smile_Dent VALUES (1, 'Crown', 100, 'Kyiv', '', '')");
    const auto read = clinicdesk::grid_rows(clinicdesk::read_clinic_table(direct, "Smile_Dent"));
    const std::vector<std::optional<long long>> sources(read.rowids.begin(), read.rowids.end());
    auto rows = read.rows;
    rows[0][clinicdesk::PRICE_COLUMN] = "120";
    rows.push_back(rows[0]);
    rows[1][clinicdesk::WORK_COLUMN] = "Post";
    auto sources_now = sources;
    sources_now.push_back(std::nullopt);
    const auto stored = clinicdesk::rows_to_store(rows, "en", sources_now);
    ASSERT_TRUE(stored.ok());

    testing_proxy::LossyProxy proxy(shared_server_port(), "/api/session/commit", "INSERT INTO");
    const database::Stores via = database::Stores::client_of(env.main_path(), env.history_path(), proxy.url(),
                                                             config::DEFAULT_API_TOKEN);
    std::optional<clinicdesk::ClinicGrid> refused;
    EXPECT_NO_THROW(refused =
                        clinicdesk::save_clinic_rows(via, "Smile_Dent", read, stored.rows, stored.sources));
    ASSERT_TRUE(proxy.lost());
    EXPECT_FALSE(refused);
    EXPECT_EQ(db.rows("SELECT \"Work\", \"Unit Price (USD)\" FROM Smile_Dent ORDER BY rowid"),
              (std::vector<std::vector<Value>>{{"Crown", 120.0}, {"Post", 120.0}}));
}

INSTANTIATE_TEST_SUITE_P(Modes, DeskStore, ::testing::ValuesIn(modes()),
                         [](const auto& info) { return mode_name(info.param); });

// A profile field's save through the real server is one block of one conditional UPDATE and the read
// of what the store now holds: its begin, two statements, the write's mark and its commit. A field
// changed elsewhere costs no more.
TEST(DeskStoreRequests, AProfileSaveIsOneConditionalUpdate) {
    StoreEnv env(Mode::client);
    const auto stores = database::Stores::from_config();
    const auto read = clinicdesk::read_profile(stores, clinicdesk::default_profile());
    const auto name = clinicdesk::profile_index("My Name");
    const auto phone = clinicdesk::profile_index("My Phone");
    const auto email = clinicdesk::profile_index("My Email");
    ASSERT_TRUE(clinicdesk::save_profile_changes(stores, read, {{name, "Lab"}}).written);  // the row
    const auto shown = clinicdesk::read_profile(stores, clinicdesk::default_profile());
    for (const bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere ? "changed elsewhere" : "written");
        if (elsewhere) Sql(env.main_path()).exec("UPDATE My_Info SET \"My Phone\" = '+380 50 222'");
        testing_proxy::LossyProxy relay(shared_server_port(), "");
        const auto counted = database::Stores::client_of(env.main_path(), env.history_path(), relay.url(),
                                                         config::DEFAULT_API_TOKEN);
        const auto saved =
            clinicdesk::save_profile_changes(counted, shown, {{phone, "+380 44 000"}, {email, "lab@x.ua"}});
        EXPECT_EQ(saved.written, !elsewhere);
        EXPECT_EQ(relay.requests(), 5);
    }
}

}  // namespace
