// Local blocks on real SQLite files: commit and rollback rules, cursors, named rows, case functions
// and the per-path lock.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "config/config.h"
#include "database/database.h"
#include "testkit/locale.h"

namespace fs = std::filesystem;
using database::Connection;
using database::DatabaseError;
using database::get_safe_db_connection;
using database::Row;

namespace {

class LocalBlocks : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("quorvel_local_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir / "settings");
        // No settings file in the folder config reads: local mode, whatever other suites set.
        setenv("QUORVEL_BASE_DIR", (dir / "settings").c_str(), 1);
        config::reload();
        path = (dir / "Virure_zaz.db").string();
        other = (dir / "Invoices_history.db").string();
        get_safe_db_connection(database::Store::local(path), [](Connection& c) {
            c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
        });
    }
    void TearDown() override { fs::remove_all(dir); }

    long long count(const std::string& table = "t") {
        return get_safe_db_connection(database::Store::local(path), [&](Connection& c) {
            return c.execute("SELECT COUNT(*) FROM " + table).fetchone()->at(0).as_int();
        });
    }

    fs::path dir;
    std::string path;
    std::string other;
};

TEST_F(LocalBlocks, NormalEndCommitsAndErrorsRollBack) {
    get_safe_db_connection(database::Store::local(path),
                           [](Connection& c) { c.execute("INSERT INTO t (v) VALUES (?)", {1}); });
    EXPECT_EQ(count(), 1);

    // A database error and any other error alike leave nothing of the block, and reach the caller as
    // they were thrown.
    EXPECT_THROW(get_safe_db_connection(database::Store::local(path),
                                        [](Connection& c) {
                                            c.execute("INSERT INTO t (v) VALUES (?)", {2});
                                            c.execute("INSERT INTO nowhere VALUES (1)");
                                        }),
                 database::DatabaseError);
    struct Custom : std::runtime_error {
        Custom() : std::runtime_error("custom") {}
    };
    EXPECT_THROW(get_safe_db_connection(database::Store::local(path),
                                        [](Connection& c) {
                                            c.execute("INSERT INTO t (v) VALUES (?)", {3});
                                            throw Custom();
                                        }),
                 Custom);
    EXPECT_EQ(count(), 1);

    // The caller's own commit keeps what came before it.
    EXPECT_THROW(get_safe_db_connection(database::Store::local(path),
                                        [](Connection& c) {
                                            c.execute("INSERT INTO t (v) VALUES (?)", {4});
                                            c.commit();
                                            c.execute("INSERT INTO t (v) VALUES (?)", {5});
                                            c.execute("INSERT INTO t (id) VALUES (1)");  // duplicate key
                                        }),
                 database::DatabaseError);
    EXPECT_EQ(count(), 2);

    // A table made before the first data change stays even when the block then fails.
    EXPECT_THROW(get_safe_db_connection(database::Store::local(path),
                                        [](Connection& c) {
                                            c.execute("CREATE TABLE made (x)");
                                            c.execute("INSERT INTO made (nope) VALUES (1)");
                                        }),
                 database::DatabaseError);
    EXPECT_EQ(count("made"), 0);

    // A block that changes nothing commits nothing and raises nothing.
    EXPECT_NO_THROW(get_safe_db_connection(database::Store::local(path),
                                           [](Connection& c) { c.execute("SELECT 1").fetchall(); }));
}

TEST_F(LocalBlocks, CursorsReportTheirStatements) {
    get_safe_db_connection(database::Store::local(path), [](Connection& c) {
        auto fresh = c.cursor();
        EXPECT_FALSE(fresh.description());
        EXPECT_EQ(fresh.rowcount(), -1);
        EXPECT_FALSE(fresh.lastrowid());
        EXPECT_FALSE(fresh.fetchone());
        EXPECT_TRUE(fresh.fetchall().empty());

        auto cur = c.cursor();
        cur.execute("INSERT INTO t (v) VALUES (?)", {"a"});
        EXPECT_EQ(cur.lastrowid(), 1);
        EXPECT_EQ(cur.rowcount(), 1);
        EXPECT_FALSE(cur.description());
        cur.executemany("INSERT INTO t (v) VALUES (?)", {{"b"}, {"c"}, {"d"}});
        EXPECT_EQ(cur.rowcount(), 3);
        EXPECT_EQ(cur.lastrowid(), 1) << "executemany leaves lastrowid alone";
        EXPECT_EQ(c.executemany("DELETE FROM t WHERE id = ?", {}).rowcount(), 0) << "an empty batch";
        cur.execute("UPDATE t SET v = v || '!' WHERE id > ?", {1});
        EXPECT_EQ(cur.rowcount(), 3);
        EXPECT_EQ(cur.lastrowid(), 1);

        cur.execute("SELECT id, v FROM t ORDER BY id");
        EXPECT_EQ(cur.rowcount(), -1);
        EXPECT_EQ(*cur.description(), (std::vector<std::string>{"id", "v"}));
        EXPECT_EQ(cur.fetchone()->at(1).as_text(), "a");
        EXPECT_EQ(cur.fetchone()->at(1).as_text(), "b!");
        auto rest = cur.fetchall();
        ASSERT_EQ(rest.size(), 2u);
        EXPECT_EQ(rest[1][-1].as_text(), "d!");
        EXPECT_EQ(rest[1][std::size_t{1}], rest[1][-1]);
        EXPECT_TRUE(cur.fetchall().empty());
        EXPECT_FALSE(cur.fetchone());
        EXPECT_THROW(rest[0]["v"], std::logic_error) << "plain rows are read by position only";
    });
}

// SQL is sorted by its keywords in ASCII alone: under tr_TR the C library upper-cases "insert" to
// "iNSERT" and "if not exists" to "iF NOT EXiSTS".
TEST_F(LocalBlocks, StatementsAreSortedAlikeUnderEveryLocale) {
    const struct {
        const char* sql;
        bool data_change;
        bool changes_store;
        bool opens_write_work;
    } cases[] = {
        {"insert into t (v) values (1)", true, true, true},
        {" /* a note */ replace into t (v) values (1)", true, true, true},
        {"update t set v = 1", true, true, true},
        {"delete from t", true, true, true},
        {"select * from t", false, false, false},
        {"with x as (select 1) insert into t (v) select * from x", false, true, false},
        {"with x as (select 1) select * from x", false, false, false},
        {"create table if not exists u (a)", false, false, false},
        {"create table u (a)", false, true, false},
        {"pragma foreign_keys = on", false, false, false},
        {"pragma user_version = 3", false, true, false},
        {"savepoint inner_work", false, true, true},
    };
    for (const char* name : testkit::machine_text_locales) {
        SCOPED_TRACE(name);
        testkit::ScopedLocale locale(name);
        ASSERT_TRUE(locale.made()) << locale.why_not();
        for (const auto& c : cases) {
            EXPECT_EQ(database::is_data_change(c.sql), c.data_change) << c.sql;
            EXPECT_EQ(database::changes_store(c.sql), c.changes_store) << c.sql;
            EXPECT_EQ(database::opens_write_work(c.sql), c.opens_write_work) << c.sql;
        }
        get_safe_db_connection(database::Store::local(path), [](Connection& c) {
            auto cur = c.cursor();
            cur.execute("insert into t (v) values (?)", {"lower case"});
            EXPECT_EQ(cur.rowcount(), 1);
            ASSERT_TRUE(cur.lastrowid());
            cur.execute("update t set v = ? where id = ?", {"again", *cur.lastrowid()});
            EXPECT_EQ(cur.rowcount(), 1);
        });
    }
    EXPECT_EQ(count(), 3);
}

TEST_F(LocalBlocks, RowsHandedOnOneByOne) {
    get_safe_db_connection(database::Store::local(path), [](Connection& c) {
        auto cur = c.cursor();
        cur.execute_each("INSERT INTO t (v) VALUES (?)", {"a"}, [](Row&&) { ADD_FAILURE() << "no rows"; });
        EXPECT_EQ(cur.lastrowid(), 1);
        EXPECT_EQ(cur.rowcount(), 1);
        c.executemany("INSERT INTO t (v) VALUES (?)", {{"b"}, {"c"}});
        std::vector<std::string> seen;
        cur.execute_each("SELECT id, v FROM t ORDER BY id", {},
                         [&](Row&& r) { seen.push_back(r[1].as_text()); });
        EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_EQ(*cur.description(), (std::vector<std::string>{"id", "v"}));
        EXPECT_EQ(cur.rowcount(), -1);
        EXPECT_TRUE(cur.fetchall().empty());

        // A sink that fails ends the statement; the connection goes on.
        int calls = 0;
        EXPECT_THROW(cur.execute_each("SELECT v FROM t", {},
                                      [&](Row&&) {
                                          if (++calls == 2) throw std::runtime_error("stop");
                                      }),
                     std::runtime_error);
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(c.execute("SELECT COUNT(*) FROM t").fetchone()->at(0).as_int(), 3);
        EXPECT_THROW(cur.execute_each("SELECT nope FROM t", {}, [](Row&&) {}), DatabaseError);
    });
}

TEST_F(LocalBlocks, NamedRowsIgnoreAsciiCase) {
    get_safe_db_connection(database::Store::local(path),
                           [](Connection& c) {
                               c.execute("INSERT INTO t (v) VALUES (?)", {12.5});
                               auto row = c.execute("SELECT id, v AS Price FROM t").fetchone();
                               ASSERT_TRUE(row);
                               EXPECT_EQ(row->keys(), (std::vector<std::string>{"id", "Price"}));
                               EXPECT_EQ((*row)["price"].as_real(), 12.5);
                               EXPECT_EQ((*row)["PRICE"], (*row)[1]);
                               EXPECT_THROW((*row)["missing"], std::out_of_range);
                               EXPECT_THROW(row->at(2), std::out_of_range);
                           },
                           {.named_rows = true});
}

TEST_F(LocalBlocks, ValuesBindAndComeBackWithTheirKinds) {
    get_safe_db_connection(database::Store::local(path), [](Connection& c) {
        c.execute("CREATE TABLE k (a, b, c, d, e, f)");
        c.execute("INSERT INTO k VALUES (?, ?, ?, ?, ?, ?)", {nullptr, 7, 150.0, "Зуб", true, false});
        auto row = c.execute("SELECT a, b, c, d, e, f, typeof(c) FROM k").fetchone();
        EXPECT_TRUE(row->at(0).is_null());
        EXPECT_EQ(row->at(1), database::Value(7));
        EXPECT_TRUE(row->at(2).is_real());
        EXPECT_EQ(row->at(2).as_real(), 150.0);
        EXPECT_EQ(row->at(3).as_text(), "Зуб");
        EXPECT_EQ(row->at(4).as_int(), 1);
        EXPECT_EQ(row->at(5).as_int(), 0);
        EXPECT_EQ(row->at(6).as_text(), "real");
        EXPECT_THROW(c.execute("SELECT ?", {1, 2}), database::DatabaseError);
        EXPECT_THROW(c.execute("SELECT 1; SELECT 2"), database::DatabaseError);
    });
}

TEST_F(LocalBlocks, LowerAndUpperFollowUnicode) {
    get_safe_db_connection(database::Store::local(path), [](Connection& c) {
        c.execute("CREATE TABLE p (patient)");
        c.executemany("INSERT INTO p VALUES (?)", {{"ЄВГЕНІЯ Їжакова"}, {"Ґудзь"}, {"Smith"}});
        auto found =
            c.execute("SELECT patient FROM p WHERE LOWER(patient) LIKE LOWER(?)", {"%їжак%"}).fetchall();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0][0].as_text(), "ЄВГЕНІЯ Їжакова");
        auto row =
            c.execute("SELECT lower('ЄІЇҐ'), upper('straße'), lower(12), lower(NULL), upper(2.5)").fetchone();
        EXPECT_EQ(row->at(0).as_text(), "єіїґ");
        EXPECT_EQ(row->at(1).as_text(), "STRASSE");
        EXPECT_EQ(row->at(2), database::Value(12));
        EXPECT_TRUE(row->at(3).is_null());
        EXPECT_EQ(row->at(4), database::Value(2.5));
    });
}

// Every connection is set up alike: foreign keys, a wait of 30 s for a lock whatever time-out the
// block was opened with, and the journal: a write-ahead log synced at each commit, or on a file
// system the log cannot rely on (a network folder) the rollback journal; a file keeps the mode it
// has while another connection holds it open, and changes it once it is alone.
TEST_F(LocalBlocks, ConnectionsAreSetUpWithTheirPragmas) {
    struct Case {
        const char* what;
        bool log;
        const char* mode;
        int synchronous;
    };
    const Case cases[] = {
        {"the write-ahead log", true, "wal", 2},
        {"the rollback journal", false, "truncate", 1},
        {"the log again", true, "wal", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        database::use_write_ahead_log(c.log);
        database::close_kept_connections();
        get_safe_db_connection(
            database::Store::local(path),
            [&](Connection& conn) {
                EXPECT_EQ(conn.execute("PRAGMA foreign_keys").fetchone()->at(0).as_int(), 1);
                EXPECT_EQ(conn.execute("PRAGMA journal_mode").fetchone()->at(0).as_text(), c.mode);
                EXPECT_EQ(conn.execute("PRAGMA synchronous").fetchone()->at(0).as_int(), c.synchronous);
                EXPECT_EQ(conn.execute("PRAGMA busy_timeout").fetchone()->at(0).as_int(), 30000);
            },
            {.timeout = 60.0});
    }
    // Another connection holds the file open: a new one keeps the log it finds.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr),
              SQLITE_OK);
    database::use_write_ahead_log(false);
    database::close_kept_connections();
    get_safe_db_connection(database::Store::local(path), [](Connection& conn) {
        EXPECT_EQ(conn.execute("PRAGMA journal_mode").fetchone()->at(0).as_text(), "wal");
        conn.execute("CREATE TABLE IF NOT EXISTS held (v)");
        conn.execute("INSERT INTO held VALUES (1)");
    });
    sqlite3_close(other);
    database::use_write_ahead_log(true);
}

TEST_F(LocalBlocks, AMissingFolderFailsAndLeavesThePathFree) {
    std::string bad = (dir / "absent" / "Virure_zaz.db").string();
    EXPECT_THROW(get_safe_db_connection(database::Store::local(bad), [](Connection&) {}),
                 database::DatabaseError);
    fs::create_directories(dir / "absent");
    EXPECT_NO_THROW(get_safe_db_connection(database::Store::local(bad),
                                           [](Connection& c) { c.execute("CREATE TABLE x (a)"); }));
}

// Blocks on one path from two threads run one after the other; blocks on two files overlap.
TEST_F(LocalBlocks, OnePathIsSerialisedTwoFilesOverlap) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
    bool b_started = false;
    auto note = [&](const std::string& e) {
        std::lock_guard g(m);
        events.push_back(e);
        cv.notify_all();
    };

    std::thread a([&] {
        get_safe_db_connection(database::Store::local(path), [&](Connection& c) {
            note("A in");
            std::unique_lock lk(m);
            cv.wait(lk, [&] { return b_started; });
            lk.unlock();
            // Give B every chance to get in if the lock did not hold it back.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            c.execute("INSERT INTO t (v) VALUES ('A')");
            note("A out");
        });
    });
    std::thread b([&] {
        {
            std::unique_lock lk(m);
            cv.wait(lk, [&] { return !events.empty(); });
            b_started = true;
            cv.notify_all();
        }
        get_safe_db_connection(database::Store::local(path), [&](Connection& c) {
            note("B in");
            c.execute("INSERT INTO t (v) VALUES ('B')");
        });
    });
    a.join();
    b.join();
    EXPECT_EQ(events, (std::vector<std::string>{"A in", "A out", "B in"}));

    // Each block waits inside for the other to be inside its own: only possible if they overlap.
    bool main_in = false, history_in = false;
    auto inside = [&](bool& mine, const bool& theirs) {
        std::unique_lock lk(m);
        mine = true;
        cv.notify_all();
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return theirs; });
    };
    bool first_saw = false, second_saw = false;
    std::thread one([&] {
        get_safe_db_connection(database::Store::local(path),
                               [&](Connection&) { first_saw = inside(main_in, history_in); });
    });
    std::thread two([&] {
        get_safe_db_connection(database::Store::local(other),
                               [&](Connection&) { second_saw = inside(history_in, main_in); });
    });
    one.join();
    two.join();
    EXPECT_TRUE(first_saw && second_saw);
}

// Two connections on one file (two path texts, as two processes would be) that each read and then
// write inside a savepoint: the second waits for the first instead of failing at once on a read lock
// it cannot upgrade.
TEST_F(LocalBlocks, WritersThatReadFirstWaitForEachOther) {
    const std::string same_file = (dir / "." / "Virure_zaz.db").string();
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    auto save = [&](const std::string& p, const char* who) {
        get_safe_db_connection(database::Store::local(p), [&](Connection& c) {
            c.execute("SAVEPOINT s");
            long long before = c.execute("SELECT COUNT(*) FROM t").fetchone()->at(0).as_int();
            {
                // The first waits (briefly) for the second to try its own savepoint.
                std::unique_lock lk(m);
                ++inside;
                cv.notify_all();
                cv.wait_for(lk, std::chrono::milliseconds(300), [&] { return inside == 2; });
            }
            c.execute("INSERT INTO t (v) VALUES (?)",
                      {who + std::string(" after ") + std::to_string(before)});
            c.execute("RELEASE s");
        });
    };
    std::string error_a, error_b;
    std::thread a([&] {
        try {
            save(path, "A");
        } catch (const std::exception& e) {
            error_a = e.what();
        }
    });
    std::thread b([&] {
        try {
            save(same_file, "B");
        } catch (const std::exception& e) {
            error_b = e.what();
        }
    });
    a.join();
    b.join();
    EXPECT_EQ(error_a, "");
    EXPECT_EQ(error_b, "");
    EXPECT_EQ(count(), 2);
    // The one that went second saw the first one's row: the two did not interleave.
    auto seen = get_safe_db_connection(database::Store::local(path), [](Connection& c) {
        return c.execute("SELECT v FROM t ORDER BY id").fetchall();
    });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].at(0).as_text().find("after 0"), std::string::npos);
    EXPECT_NE(seen[1].at(0).as_text().find("after 1"), std::string::npos);
}

// A block that asks for the write lock holds it from its start: a second one (another path text, as
// another process would be) waits before its read, so it sees the first one's write instead of
// deciding on what the first one is about to change.
TEST_F(LocalBlocks, AWriteLockedBlockKeepsOthersOutBetweenItsReadAndItsWrite) {
    const std::string same_file = (dir / "." / "Virure_zaz.db").string();
    std::mutex m;
    std::condition_variable cv;
    bool first_read = false, second_read = false;
    auto read_then_write = [&](const std::string& p, bool first) {
        get_safe_db_connection(
            database::Store::local(p),
            [&](Connection& c) {
                long long before = c.execute("SELECT COUNT(*) FROM t").fetchone()->at(0).as_int();
                {
                    std::unique_lock lk(m);
                    (first ? first_read : second_read) = true;
                    cv.notify_all();
                    // The first gives the second a moment to read in between, which it must not.
                    if (first) cv.wait_for(lk, std::chrono::milliseconds(300), [&] { return second_read; });
                }
                c.execute("INSERT INTO t (v) VALUES (?)", {"after " + std::to_string(before)});
            },
            {.write_lock = true});
    };
    std::thread a([&] { read_then_write(path, true); });
    {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return first_read; });
    }
    std::thread b([&] { read_then_write(same_file, false); });
    a.join();
    b.join();
    auto seen = get_safe_db_connection(database::Store::local(path), [](Connection& c) {
        std::vector<std::string> out;
        for (const Row& r : c.execute("SELECT v FROM t ORDER BY id").fetchall())
            out.push_back(r.at(0).as_text());
        return out;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"after 0", "after 1"}));
}

TEST_F(LocalBlocks, ScopedBlockRollsBackWithoutCommit) {
    {
        database::DbBlock block(database::Store::local(path));
        block.connection().execute("INSERT INTO t (v) VALUES (1)");
    }
    EXPECT_EQ(count(), 0);
    {
        database::DbBlock block(database::Store::local(path));
        block.connection().execute("INSERT INTO t (v) VALUES (1)");
        block.commit();
    }
    EXPECT_EQ(count(), 1);
}

// A statement prepared once serves a whole batch: each run has its own parameters and results, a
// run that fails leaves the statement ready for the next, and what run_statement refuses it refuses.
TEST_F(LocalBlocks, APreparedStatementRunsManyTimes) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    {
        database::PreparedStatement insert(db, "INSERT INTO t (id, v) VALUES (?, ?)");
        EXPECT_EQ(insert.run({1, "a"}).last_insert_rowid, 1);
        EXPECT_EQ(insert.run({2, nullptr}).changes, 1);
        try {
            insert.run({1, "again"});
            ADD_FAILURE() << "a duplicate id was stored";
        } catch (const database::DatabaseError& e) {
            EXPECT_NE(std::string(e.what()).find("UNIQUE"), std::string::npos) << e.what();
        }
        EXPECT_THROW(insert.run({3}), database::DatabaseError);
        auto r = insert.run({3, 2.5});
        EXPECT_TRUE(r.inserts_row);
        EXPECT_EQ(r.last_insert_rowid, 3);

        database::PreparedStatement select(db, "SELECT v FROM t WHERE id = ?");
        EXPECT_EQ(select.run({1}).rows, (std::vector<std::vector<database::Value>>{{"a"}}));
        EXPECT_TRUE(select.run({2}).rows[0][0].is_null());
        EXPECT_EQ(select.run({3}).rows[0][0].as_real(), 2.5);
        EXPECT_TRUE(select.run({4}).rows.empty());
        EXPECT_EQ(select.run({1}).columns, (std::vector<std::string>{"v"}));

        EXPECT_THROW(database::PreparedStatement(db, "SELECT 1; SELECT 2"), database::DatabaseError);
        EXPECT_THROW(database::PreparedStatement(db, "SELECT FROM"), database::DatabaseError);
        EXPECT_TRUE(database::PreparedStatement(db, "-- nothing").run({}).columns.empty());
    }
    EXPECT_EQ(sqlite3_next_stmt(db, nullptr), nullptr) << "every statement is finalised";
    sqlite3_close(db);

    // executemany on one prepared statement: every row lands, or the block keeps none.
    get_safe_db_connection(database::Store::local(path), [](Connection& c) {
        std::vector<database::Params> rows;
        for (int i = 10; i < 510; ++i) rows.push_back({i, "row " + std::to_string(i)});
        EXPECT_EQ(c.executemany("INSERT INTO t (id, v) VALUES (?, ?)", rows).rowcount(), 500);
    });
    EXPECT_EQ(count(), 503);
    EXPECT_THROW(get_safe_db_connection(
                     database::Store::local(path),
                     [](Connection& c) {
                         c.executemany("INSERT INTO t (id, v) VALUES (?, ?)", {{600, "new"}, {10, "taken"}});
                     }),
                 database::DatabaseError);
    EXPECT_EQ(count(), 503);
}

}  // namespace
