// Whose file stands at a store's name: another program's SQLite file is told apart from every store
// this system makes (new, older, current), and once refused no block writes into it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "database/database.h"
#include "database/queries.h"
#include "database/store_file.h"
#include "phrasebook/phrasebook.h"
#include "testkit/held_store.h"

namespace fs = std::filesystem;

namespace {

std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An SQLite file made by `sql` alone, as another program or an older version left it.
void make_file(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
}

class StoreFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("quorvel_store_file_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir / "settings");
        setenv("QUORVEL_BASE_DIR", (dir / "settings").c_str(), 1);
        config::reload();
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(StoreFile, AnotherProgramsFileIsToldApartFromEveryStoreOfThisSystem) {
    struct Case {
        const char* name;
        const char* sql;           // nullptr: no SQLite file
        const char* other_tables;  // nullptr: a store of this system
    };
    const Case cases[] = {
        {"no file", nullptr, nullptr},
        {"an empty new file", "", nullptr},
        {"a file without tables", "PRAGMA user_version = 3", nullptr},
        {"the main store of this version",
         "CREATE TABLE My_Info (\"My Name\" TEXT); CREATE TABLE Tech_Templates (id INTEGER);"
         "CREATE TABLE Smile_Dent (id INTEGER, Work TEXT, \"Unit Price (USD)\" REAL)",
         nullptr},
        {"an older main store with clinics only",
         "CREATE TABLE Smile_Dent (id INTEGER, Work TEXT, \"Unit Price (USD)\" REAL)", nullptr},
        {"an older main store with its profile only", "CREATE TABLE my_info (x TEXT)", nullptr},
        {"the history store",
         "CREATE TABLE invoices (id INTEGER PRIMARY KEY AUTOINCREMENT, invoice_num TEXT);"
         "CREATE TABLE outlays (id INTEGER)",
         nullptr},
        {"the history store with a table the lab added",
         "CREATE TABLE notes (t); CREATE TABLE invoice_items (id)", nullptr},
        {"another program's notes", "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)", "notes"},
        {"another program's tables, SQLite's own aside",
         "CREATE TABLE notes (id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT); INSERT INTO notes (body) "
         "VALUES ('x'); CREATE TABLE tags (name TEXT); CREATE VIEW recent AS SELECT * FROM notes",
         "notes, tags, recent"},
    };
    for (const Case& c : cases) {
        const fs::path file = dir / (std::to_string(&c - cases) + ".db");
        if (c.sql && *c.sql) make_file(file, c.sql);
        if (c.sql && !*c.sql) std::ofstream(file).flush();
        const std::string before = bytes_of(file);
        const std::optional<std::string> tables = database::foreign_store_tables(file.string());
        if (c.other_tables)
            EXPECT_EQ(tables.value_or("(none)"), c.other_tables) << c.name;
        else
            EXPECT_FALSE(tables) << c.name << ": " << *tables;
        EXPECT_EQ(bytes_of(file), before) << c.name << ": the look changed the file";
    }
    // A file that is no database at all is the set-up's to tell (a damaged store).
    std::ofstream(dir / "text.db") << "not a database, just text long enough to be looked at";
    EXPECT_FALSE(database::foreign_store_tables((dir / "text.db").string()));
}

// Refused at the start, the file takes no block: the profile's set-up, the clinics' list and a
// write all leave it byte for byte, and what the user is told says whose file it is.
TEST_F(StoreFile, ARefusedFileTakesNoBlockUntilAStoreOfThisSystemStandsThere) {
    const fs::path file = dir / "Virure_zaz.db";
    make_file(
        file,
        "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes (body) VALUES ('a')");
    const std::string before = bytes_of(file);
    const database::Store store = database::Store::local(file.string());

    const std::optional<std::string> refusal = database::refuse_if_not_ours(file.string());
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("notes"), std::string::npos) << *refusal;
    // The same file by another spelling of its path is the same refused file.
    EXPECT_TRUE(database::store_refusal((dir / "." / "Virure_zaz.db").string()));

    for (const char* lang : {"uk", "en"}) {
        try {
            database::read_all_clinics(store);
            ADD_FAILURE() << "the clinics were read from another program's file";
        } catch (const std::exception& e) {
            EXPECT_EQ(database::failure_reason(e, lang), phrasebook::get_t("store_not_ours", lang))
                << e.what();
        }
    }
    EXPECT_TRUE(database::get_all_clinics(store).empty());
    database::get_my_info(store);
    EXPECT_THROW(database::get_safe_db_connection(
                     store, [](database::Connection& c) { c.execute("DROP TABLE notes"); }),
                 database::DatabaseError);
    EXPECT_EQ(bytes_of(file), before);

    // The lab moved it away and a store of this system stands there: the next look takes it.
    fs::remove(file);
    make_file(file, "CREATE TABLE My_Info (\"My Name\" TEXT)");
    EXPECT_FALSE(database::refuse_if_not_ours(file.string()));
    EXPECT_NO_THROW(database::read_all_clinics(store));
}

// A file that another program holds (a transaction of its own) for longer than the start's look
// waits is not taken for this system's while it is held: the look refuses it and says why in the
// window's language, and nothing writes into it. Once the holder has let it go, the next block
// looks at it again: a store of this system is served from then on (the start is not refused for
// its whole run), another program's file stays refused and as it is.
TEST_F(StoreFile, AFileHeldByAnotherProgramThroughTheLookIsJudgedOnceItIsLetGo) {
    database::set_store_look_wait(std::chrono::milliseconds(300));
    struct Case {
        const char* what;
        bool own_process;
        const char* sql;
        bool ours;
    };
    const Case cases[] = {
        {"another program's notes, held by a second connection", false,
         "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes (body) VALUES ('a')",
         false},
        {"another program's notes, held by a second process", true,
         "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes (body) VALUES ('a')",
         false},
        {"a store of this system, held by a second process", true, "CREATE TABLE My_Info (\"My Name\" TEXT)",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir / ("held-" + std::to_string(&c - cases)) / "Virure_zaz.db";
        fs::create_directories(file.parent_path());
        make_file(file, c.sql);
        const std::string before = bytes_of(file);
        const database::Store store = database::Store::local(file.string());
        testkit::HeldStore holder(file, c.own_process);
        ASSERT_TRUE(holder.held());

        const std::optional<std::string> refusal = database::refuse_if_not_ours(file.string());
        ASSERT_TRUE(refusal) << "a file that could not be read was taken for this system's";
        for (const char* lang : {"uk", "en"}) {
            EXPECT_EQ(database::failure_reason(database::DatabaseError(*refusal), lang),
                      phrasebook::get_t("store_not_looked_at", lang,
                                        {{"reason", phrasebook::get_t("store_look_busy", lang)}}))
                << *refusal;
        }
        // Still held: nothing reads or writes it.
        EXPECT_THROW(
            database::get_safe_db_connection(
                store, [](database::Connection& conn) { conn.execute("SELECT 1 FROM sqlite_master"); }),
            database::DatabaseError);
        holder.release();
        const auto save = [&] {
            database::get_safe_db_connection(store, [](database::Connection& conn) {
                conn.execute("INSERT INTO My_Info (\"My Name\") VALUES ('lab')");
            });
        };
        if (c.ours) {
            EXPECT_NO_THROW(save());
            EXPECT_EQ(database::get_safe_db_connection(
                          store,
                          [](database::Connection& conn) {
                              return conn.execute("SELECT count(*) FROM My_Info").fetchone()->at(0).as_int();
                          }),
                      1);
        } else {
            try {
                save();
                ADD_FAILURE() << "another program's file took a save";
            } catch (const database::DatabaseError& e) {
                EXPECT_NE(std::string(e.what()).find(database::kNotOurStoreWords), std::string::npos)
                    << e.what();
            }
            EXPECT_EQ(bytes_of(file), before);
        }
    }
    database::set_store_look_wait(std::chrono::milliseconds(0));
}

}  // namespace
