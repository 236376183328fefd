// What the window says of each kind of failure it can meet, made for real: a settings file another
// program holds or on a full or read-only disk, a store on a full or read-only disk, with a folder at
// its name, held by another program or damaged, locally and through the server, the server out of
// reach (nothing listening, a gateway whose server is away). In both languages the words are the
// program's own: never the library's, the system's or SQLite's.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/settings_files.h"
#include "database/database.h"
#include "phrasebook/phrasebook.h"
#include "server/server.h"
#include "testkit/full_disk.h"
#include "testkit/hostile_http.h"
#include "testkit/settings_lock.h"
#include "vaultkeeper/backups.h"
#include "vaultkeeper/connection_test.h"
#include "vaultkeeper/settings.h"

namespace fs = std::filesystem;

namespace {

// The random number in the name keeps two runs on one machine out of each other's folder. The
// caller owns the folder and has to remove it.
fs::path new_dir() {
    fs::path d = fs::temp_directory_path() / ("quorvel_words_" + std::to_string(std::random_device{}()));
    fs::create_directories(d);
    return d;
}

// The error a call ends with (none when it returns).
std::string read_text(const fs::path& file) {
    // A missing file is not an error here: the stream fails to open, its iterator equals the end
    // iterator at once, and the result is an empty string. A caller that must tell a missing file
    // from an empty one has to ask before reading.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keeps the failure as an exception pointer rather than as text, so that its dynamic type survives
// until told_of rethrows it. A null pointer means that the call returned, which the test takes as
// a case that failed to fail.
std::exception_ptr failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The pointer must not be null, since rethrowing a null one is undefined. Something thrown that is
// not a std::exception passes through to the caller, so the end of the function is not reached
// without a value.
std::string text_of(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& error) {
        return error.what();
    }
}

// What the window says of the failure in `lang`.
std::string told_of(const std::exception_ptr& e, const char* lang) {
    // Rethrows so that failure_reason gets the error with its own type and not just its text. The
    // same precondition as in text_of holds: a pointer that is not null.
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& error) {
        return database::failure_reason(error, lang);
    }
}

// A block that writes one row into `store`.
void write_a_row(const database::Store& store, double timeout = 30.0) {
    database::get_safe_db_connection(store,
                                     [](database::Connection& c) {
                                         // Writes nothing when t is there already, as in the
                                         // stores make_store leaves. The insert below is what
                                         // makes the block a write on both a new store and an old
                                         // one.
                                         c.execute("CREATE TABLE IF NOT EXISTS t (v)");
                                         c.execute("INSERT INTO t VALUES (1)");
                                     },
                                     {.timeout = timeout});
}

// A store of this program (its profile table tells it from another program's file) with a row.
void make_store(const fs::path& file) {
    // Works on a plain SQLite handle and closes it before returning, so nothing here still holds
    // the file when a case starts on it. On a file that already has My_Info the first statement
    // fails, and sqlite3_exec stops there without adding a second row to t.
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE My_Info (x); CREATE TABLE t (v); INSERT INTO t VALUES (0)", nullptr,
                 nullptr, nullptr);
    sqlite3_close(db);
}

// The real server over `root`, on a free port of 127.0.0.1, while the object lives.
class Server {
  public:
    explicit Server(const fs::path& root, const fs::path& settings_file, server::ServerLimits limits = {}) {
        server::ServerOptions o;
        o.db_root = root;
        o.settings_file = settings_file;
        o.limits = limits;
        o.console = [](const std::string&) {};
        o.keep_alive_timeout = 1;
        app_ = std::make_unique<server::App>(o);
        // Port 0 lets the system pick a free port, and bind returns the one it picked. This has to
        // come before the thread starts, so that store() can build its address as soon as the
        // constructor is done.
        port_ = app_->bind("127.0.0.1", 0);
        // The thread holds `this`, so the object must stay where it was built. The tests keep it
        // as a local or behind a unique_ptr.
        thread_ = std::thread([this] { app_->serve(); });
    }
    ~Server() {
        // The order matters: join waits for serve() to return, which it does only once the app is
        // stopped. Without the join, destroying a thread that still runs would end the whole
        // process.
        app_->stop();
        thread_.join();
    }
    database::Store store(const std::string& name) const {
        // The same name goes in for both files of the pair, so main() leads to `name` whichever
        // file a test asks for, be it the main store or the invoice history.
        return database::Stores::client_of(name, name, "http://127.0.0.1:" + std::to_string(port_),
                                           config::DEFAULT_API_TOKEN)
            .main();
    }

  private:
    std::unique_ptr<server::App> app_;
    std::thread thread_;
    int port_ = 0;
};

// Runs of Latin letters left in a Ukrainian text once the names it was given (a path, an address)
// and the program's own name are taken out.
std::vector<std::string> latin_words(std::string text, const std::vector<std::string>& given) {
    // Takes out each given name wherever it stands. The search starts again from the beginning
    // after each erase, and an empty name is skipped because it would be found at position 0 for
    // ever.
    for (const std::string& g : given)
        for (std::size_t at; !g.empty() && (at = text.find(g)) != std::string::npos;)
            text.erase(at, g.size());
    std::vector<std::string> out;
    // The iterator below refers to this regex and to `text` without copying them, so both have to
    // be named objects that outlive the loop. A single Latin letter does not count as a word: "x
    // 502" gives nothing, "Bad 502" gives "Bad".
    const std::regex word("[A-Za-z]{2,}");
    for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it)
        if (it->str() != "Quorvel" && it->str() != "HTTP") out.push_back(it->str());
    return out;
}

}  // namespace

// Gives each test a folder of its own. The servers and disks a test makes are locals of its body,
// so they are destroyed before TearDown removes the folder under them.
class FailureWords : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = new_dir(); }
    void TearDown() override {
        // With an error code remove_all does not throw, so a folder that cannot be removed does
        // not fail the test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

// Runs a table of cases. Each row's `fail` makes one failure and hands it back as an exception
// pointer; the loop at the end has it told in both languages and compares the words with the
// phrase named by `key`. A new kind of failure needs only a new row.
TEST_F(FailureWords, EveryReasonTheWindowShowsIsToldInItsLanguage) {
    const fs::path settings_file = dir_ / "backup_settings.json";
    testkit::FullDisk full(dir_ / "full");
    // The callback puts in the two files that the read-only rows later try to change. They have to
    // exist beforehand, as nothing can be created on that disk afterwards.
    testkit::ReadOnlyDisk read_only(dir_ / "ro", [](const fs::path& folder) {
        make_store(folder / "Virure_zaz.db");
        std::ofstream(folder / "salary_settings.json") << "{}";
    });
    // When either disk could not be made, the rows that need one carry usable = false and the loop
    // passes over them.
    const bool mounts = full.made() && read_only.made();  // mounting needs the superuser

    // The rows fill this struct by position, so the order of the fields is part of the table. A
    // row that sets `road` or `detail_in` must also write out the fields before it, even when they
    // are empty.
    struct Row {
        const char* name;
        bool usable;
        // The failure as the window gets it: the error's text and the words it is told in `lang`.
        std::function<std::exception_ptr()> fail;
        const char* key;                   // the words the window says
        std::vector<std::string> library;  // the library's or the system's words, never said
        phrasebook::Args args = {};        // what the words name
        // How the window gets it: the error itself, or only its words (a backup's restore, the
        // store's check at start-up), or an error of a read.
        enum class Road { error, words, read } road = Road::error;
        // The library's words follow as a detail line (in this language only: an English window
        // keeps the English words of what is not the store's or the system's).
        const char* detail_in = nullptr;
    };
    using Road = Row::Road;
    // Answers each request with an HTML page and status 502, where a client of the real server
    // would expect JSON.
    testkit::HostileHttp gateway(
        [](const std::string&) { return testkit::HostileAnswer::body("<html>502 Bad Gateway</html>", 502); });
    const std::string gateway_address = "127.0.0.1:" + std::to_string(gateway.port());
    const database::RemoteTiming quick{1.0, 1.0, 3, 0.01};
    // Holds for remote calls made from here on, not just for one store, so the default timing is
    // put back at the end of the test.
    database::set_remote_timing(quick);

    // A server that stops a statement after 0.3 s and takes no request body over 64 KiB.
    server::ServerLimits tight;
    tight.statement_time = 0.3;
    // 64 << 10 is 65536 bytes. The row with the change too large for the server sends a value of
    // 100 << 10, or 102400 characters, which is over the limit before the rest of the request is
    // counted.
    tight.max_body = 64u << 10;
    fs::create_directories(dir_ / "tight");
    make_store(dir_ / "tight" / "Virure_zaz.db");
    Server tight_server(dir_ / "tight", settings_file, tight);
    const fs::path backups = dir_ / "backups";
    fs::create_directories(backups);
    make_store(backups / "Virure_zaz.db");
    // The recursion has no end condition and count(*) has to see its last row, so the statement
    // never finishes by itself. Only the server's time limit of 0.3 s ends it.
    const std::string read_forever =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
    // A client of the server of a full disk, and of a read-only one.
    std::unique_ptr<Server> full_server, read_only_server;
    // Both pointers stay null without the disks. Only rows whose `usable` is `mounts` dereference
    // them.
    if (mounts) {
        full_server = std::make_unique<Server>(full.folder(), settings_file);
        read_only_server = std::make_unique<Server>(read_only.folder(), settings_file);
    }

    // The lambdas capture the locals above by reference and run later, in the loop, in the order
    // of the table. Whatever they use has to be declared before the table, so that it is still
    // alive then.
    const Row rows[] = {
        // The settings files.
        {"a settings file another program holds",
         true,
         [&] {
             const fs::path file = dir_ / "held" / "backup_settings.json";
             fs::create_directories(file.parent_path());
             // The holder lives until the lambda returns, so the file is held for the whole of the
             // change below.
             testkit::SettingsLockHolder holder(file);
             // Without the lock the change would prove nothing. The null pointer makes the loop
             // stop with "the case must fail" instead of judging some other outcome.
             if (!holder.holds()) return std::exception_ptr();
             return failure_of(
                 [&] { settings::change_now(file, [](const auto&) { return std::string("{}"); }); });
         },
         "settings_held",
         {"another program holds the settings file"}},
        {"a settings file on a full disk",
         mounts,
         [&] {
             return failure_of([&] {
                 settings::change_now(full.folder() / "backup_settings.json",
                                      [](const auto&) { return std::string(8192, ' '); });
             });
         },
         "reason_disk_full",
         {std::strerror(ENOSPC), "Cannot write"}},
        {"a settings file on a read-only disk",
         mounts,
         [&] {
             return failure_of([&] {
                 settings::change_now(read_only.folder() / "salary_settings.json",
                                      [](const auto&) { return std::string("{}"); });
             });
         },
         "reason_read_only",
         {std::strerror(EROFS), "Cannot write"}},
        {"a settings file that holds no settings",
         true,
         [&] {
             // This is the settings file the process itself uses, not one in the test's folder, so
             // what it held is kept and put back afterwards.
             const fs::path file = vaultkeeper::SETTINGS_FILE();
             // Asked before the file is written, because read_text gives an empty string both for
             // a missing file and for an empty one. A file that was missing is removed again
             // rather than left behind empty.
             const bool existed = fs::exists(file);
             const std::string kept = read_text(file);
             // Valid JSON, but an array: the case is about settings that are not an object, not
             // about broken syntax. The temporary stream closes at the end of the statement, so
             // the text is on file before the settings are read.
             std::ofstream(file) << "[1, 2]";
             settings::forget();
             // failure_of catches the error, so the lines that put the old file back are reached
             // in any case.
             auto why = failure_of([] { vaultkeeper::set_database_mode("local"); });
             if (existed)
                 std::ofstream(file) << kept;
             else
                 fs::remove(file);
             settings::forget();
             return why;
         },
         "settings_unusable",
         {"holds no JSON object", "The settings file /"}},
        // The stores on this computer.
        {"a store on a full disk",
         mounts,
         [&] {
             return failure_of(
                 [&] { write_a_row(database::Store::local((full.folder() / "s.db").string())); });
         },
         "store_disk_full",
         {sqlite3_errstr(SQLITE_FULL)}},
        {"a store on a read-only disk",
         mounts,
         [&] {
             // The store already exists on this disk, so SQLite can open it and it is the write
             // that is refused. A missing file could not be created there and would end as a store
             // that cannot be opened, which is another reason.
             return failure_of([&] {
                 write_a_row(database::Store::local((read_only.folder() / "Virure_zaz.db").string()));
             });
         },
         "store_read_only",
         {sqlite3_errstr(SQLITE_READONLY)}},
        {"a folder at the store's name",
         true,
         [&] {
             fs::create_directories(dir_ / "folder.db");
             return failure_of([&] { write_a_row(database::Store::local((dir_ / "folder.db").string())); });
         },
         "store_cannot_open",
         {sqlite3_errstr(SQLITE_CANTOPEN)}},
        {"a store another program holds",
         true,
         [&] {
             const fs::path file = dir_ / "held.db";
             make_store(file);
             sqlite3* other = nullptr;
             sqlite3_open(file.c_str(), &other);
             // An exclusive transaction on a second connection keeps the block below from both
             // reading and writing. It stays open until that connection is closed.
             sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
             // Waits 0.2 s for the lock instead of the 30 s write_a_row allows by default. The
             // other connection may be closed only after this, since closing it rolls its
             // transaction back and frees the store.
             auto why = failure_of([&] { write_a_row(database::Store::local(file.string()), 0.2); });
             sqlite3_close(other);
             return why;
         },
         "store_file_busy",
         {sqlite3_errstr(SQLITE_BUSY)}},
        {"a damaged store",
         true,
         [&] {
             // 8192 bytes of the letter Z have no SQLite header, so the file is refused as no
             // database at all. A store with a sound header and damaged pages is another case,
             // further down.
             std::ofstream(dir_ / "noise.db") << std::string(8192, '\x5a');
             return failure_of([&] { write_a_row(database::Store::local((dir_ / "noise.db").string())); });
         },
         "store_damaged",
         {sqlite3_errstr(SQLITE_NOTADB)}},
        // The stores through the server.
        {"the server's store on a full disk",
         mounts,
         [&] { return failure_of([&] { write_a_row(full_server->store("Invoices_history.db")); }); },
         "store_disk_full",
         {sqlite3_errstr(SQLITE_FULL), "Server Error"}},
        {"the server's store on a read-only disk",
         mounts,
         [&] { return failure_of([&] { write_a_row(read_only_server->store("Virure_zaz.db")); }); },
         "store_read_only",
         {sqlite3_errstr(SQLITE_READONLY), "Server Error"}},
        // The way to the server.
        {"no server listening",
         true,
         [&] {
             // The case relies on nothing listening on port 1 of this computer, so that the
             // connection is refused at once.
             const auto store = database::Stores::client_of("Virure_zaz.db", "Invoices_history.db",
                                                            "http://127.0.0.1:1", config::DEFAULT_API_TOKEN)
                                    .main();
             return failure_of([&] { write_a_row(store); });
         },
         "store_unreachable",
         {"Failed to connect", "API Server"}},
        {"a gateway whose server is away",
         true,
         [&] {
             const auto store =
                 database::Stores::client_of("Virure_zaz.db", "Invoices_history.db",
                                             "http://" + gateway_address, config::DEFAULT_API_TOKEN)
                     .main();
             return failure_of([&] { write_a_row(store); });
         },
         "store_unreachable",
         {"Request failed", "maximum retries", "Bad Gateway", "API Server"}},
        // The store's refusals.
        {"a clinic renamed or deleted on another workstation meanwhile",
         true,
         [&] {
             const auto store = database::Store::local((dir_ / "clinics.db").string());
             // Creates the file and its table t first, so that the table South is the one thing
             // missing when the read below runs.
             write_a_row(store);
             return failure_of([&] {
                 database::get_safe_db_connection(
                     store, [](database::Connection& c) { c.execute("SELECT * FROM \"South\""); });
             });
         },
         "store_no_table",
         {"no such table"},
         {{"table", "South"}}},
        {"the same clinic through the server",
         true,
         [&] {
             // The same missing table, now met by a write and reported by the server. The words
             // must come out the same although the error's text is wrapped in the server's own.
             return failure_of([&] {
                 database::get_safe_db_connection(
                     tight_server.store("Virure_zaz.db"),
                     [](database::Connection& c) { c.execute("INSERT INTO \"South\" VALUES (1)"); });
             });
         },
         "store_no_table",
         {"no such table", "Server Error", "Remote SQL"},
         {{"table", "South"}}},
        {"a sheet with a column titled ID",
         true,
         [&] {
             return failure_of([&] {
                 database::get_safe_db_connection(
                     tight_server.store("Virure_zaz.db"), [](database::Connection& c) {
                         // SQLite compares column names without regard to case, even quoted ones,
                         // so "ID" collides with id. The phrase must name the column as the sheet
                         // has it, "ID".
                         c.execute("CREATE TABLE \"Aurora\" (id INTEGER PRIMARY KEY, \"ID\" TEXT)");
                     });
             });
         },
         "store_duplicate_column",
         {"duplicate column", "Server Error"},
         {{"column", "ID"}}},
        {"a record that breaks the store's rules",
         true,
         [&] {
             const auto store = database::Store::local((dir_ / "rules.db").string());
             return failure_of([&] {
                 database::get_safe_db_connection(store, [](database::Connection& c) {
                     // The table and the first 'a' go in without trouble; it is the second 'a'
                     // that breaks the UNIQUE rule and fails the block.
                     c.execute("CREATE TABLE u (v TEXT NOT NULL UNIQUE)");
                     c.execute("INSERT INTO u VALUES ('a')");
                     c.execute("INSERT INTO u VALUES ('a')");
                 });
             });
         },
         "store_constraint",
         {"constraint failed", "UNIQUE"}},
        {"a read the server stopped as it ran too long",
         true,
         [&] {
             return failure_of([&] {
                 database::get_safe_db_connection(tight_server.store("Virure_zaz.db"),
                                                  [&](database::Connection& c) { c.execute(read_forever); });
             });
         },
         "store_ran_too_long",
         {"ran longer", "Server Error", "SQL Execution"}},
        {"a statement SQLite interrupted",
         true,
         [] { return std::make_exception_ptr(database::DatabaseError(sqlite3_errstr(SQLITE_INTERRUPT))); },
         "store_interrupted",
         {}},
        {"a change too large for the server",
         true,
         [&] {
             return failure_of([&] {
                 database::get_safe_db_connection(tight_server.store("Virure_zaz.db"),
                                                  [](database::Connection& c) {
                                                      c.execute("INSERT INTO t VALUES (?)",
                                                                {std::string(100u << 10, 'x')});
                                                  },
                                                  {.writes = true});
             });
         },
         "store_request_too_large",
         {"Too Large", "Server Error", "413"}},
        {"a session the server ended during a long read in short blocks",
         true,
         [] {
             // Built by hand, so that the test need not wait for a real session to time out.
             return std::make_exception_ptr(database::RemoteError(
                 R"(Remote SQL Execute Error: Server Error 404: {"detail":"Session not found or timed out"})"));
         },
         "store_session_ended",
         {"Session not found", "Server Error"}},
        {"a long read that saw the store change between its blocks",
         true,
         [] {
             return std::make_exception_ptr(
                 database::StoreMoving("the store kept changing while it was read in short blocks"));
         },
         "store_kept_changing",
         {"short blocks"}},
        {"a refusal of no known kind",
         true,
         [] {
             // Also a 404, like the ended session above; only the detail differs. The status alone
             // therefore cannot decide the kind, and this one must fall to the general refusal,
             // with the raw text as a detail line in both languages.
             return std::make_exception_ptr(database::RemoteError(
                 R"(Remote SQL Execute Error: Server Error 404: {"detail":"Not Found"})"));
         },
         "store_refused_other",
         {},
         {},
         Road::error,
         "both"},
        // A read that could not reach the server: nothing was read, never "nothing was stored".
        {"a read while the server is away",
         true,
         [&] {
             const auto store = database::Stores::client_of("Virure_zaz.db", "Invoices_history.db",
                                                            "http://127.0.0.1:1", config::DEFAULT_API_TOKEN)
                                    .main();
             // The address is the one of the case with no server listening, but here the block
             // only reads and the row takes Road::read. The words must therefore be those of a
             // failed read and not of a failed save.
             return failure_of([&] {
                 database::get_safe_db_connection(store,
                                                  [](database::Connection& c) { c.execute("SELECT 1"); });
             });
         },
         "store_unreachable_read",
         {"Failed to connect", "API Server"},
         {},
         Road::read},
        // The backups and the store's check at start-up (their words only).
        {"a backup file of no bytes",
         true,
         [&] {
             // Opening the stream is enough to create the file with no bytes in it. SQLite takes
             // such a file for an empty database and reports no error, so the restore has to
             // notice it by itself; hence no library words are listed.
             std::ofstream(backups / "empty.db").flush();
             const auto [ok, words] = vaultkeeper::restore_backup(
                 backups, (backups / "empty.db").string(), "Virure_zaz.db", std::chrono::system_clock::now());
             // The restore reports failure by its result and not by throwing. Its words are
             // wrapped in an exception only to fit the table; with Road::words the loop uses the
             // text and not the type.
             return ok ? std::exception_ptr() : std::make_exception_ptr(std::runtime_error(words));
         },
         "backup_holds_no_database",
         {},
         {},
         Road::words},
        {"a backup file that is gone",
         true,
         [&] {
             // No case creates gone.db, while the folder around it exists, so what is missing is
             // the backup itself.
             const auto [ok, words] = vaultkeeper::restore_backup(
                 backups, (backups / "gone.db").string(), "Virure_zaz.db", std::chrono::system_clock::now());
             return ok ? std::exception_ptr() : std::make_exception_ptr(std::runtime_error(words));
         },
         "reason_not_found",
         {std::strerror(ENOENT), sqlite3_errstr(SQLITE_CANTOPEN)},
         {},
         Road::words},
        {"a store damaged inside, found at start-up",
         true,
         [&] {
             const fs::path file = dir_ / "damaged.db";
             {
                 sqlite3* db = nullptr;
                 sqlite3_open(file.c_str(), &db);
                 // 2000 rows of 100 digits make at least 200000 bytes of text, so the table
                 // reaches far beyond the part overwritten below.
                 sqlite3_exec(db,
                              "CREATE TABLE t (v); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                              "FROM c WHERE x < 2000) INSERT INTO t SELECT printf('%0100d', x) FROM c",
                              nullptr, nullptr, nullptr);
                 // The connection has to be closed before the file is changed by hand, so that all
                 // its pages are written and none come later over the damage.
                 sqlite3_close(db);
             }
             {
                 // Opened for reading and writing together, which keeps the content; opened for
                 // writing alone, the file would be cut to nothing.
                 std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
                 // With pages of 4096 bytes this starts at offset 12288, the fourth page, and the
                 // 16384 bytes below cover pages four to seven. The header on the first page stays
                 // whole, so the file still opens and the damage shows only when its pages are
                 // read.
                 f.seekp(4096 * 3);
                 f << std::string(4096 * 4, '\x5a');
             }
             const vaultkeeper::HealthCheck check = vaultkeeper::check_database(file);
             return check.error.empty() ? std::exception_ptr()
                                        : std::make_exception_ptr(std::runtime_error(check.error));
         },
         "store_damaged",
         {sqlite3_errstr(SQLITE_CORRUPT)},
         {},
         Road::words},
        // What is neither the store's nor the system's: a document that could not be made.
        {"a document the PDF writer could not finish",
         true,
         [] { return std::make_exception_ptr(std::runtime_error("cannot finish the PDF document")); },
         "work_failed_other",
         {},
         {},
         Road::error,
         "uk"},
    };
    int tried = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.usable) continue;
        const std::exception_ptr failure = row.fail();
        // An ASSERT and not an EXPECT, because text_of and told_of below must not be given a null
        // pointer.
        ASSERT_TRUE(failure) << "the case must fail";
        ++tried;
        const std::string raw = text_of(failure);
        for (const char* lang : {"uk", "en"}) {
            std::string told;
            if (row.road == Road::words)
                told = database::failure_reason(database::FailureKind::refused, raw, lang);
            else if (row.road == Road::read)
                told = database::failure_reason(failure, lang, database::Road::read);
            else
                told = told_of(failure, lang);
            // For the row with "uk" this is true in Ukrainian and false in English; for "both" it
            // is true in both; for a row without detail_in it is false in both.
            const bool detailed =
                row.detail_in && (std::string(row.detail_in) == "both" || std::string(row.detail_in) == lang);
            // Reached by a row that has a detail line, but not in this language. The text must
            // then be the raw error unchanged, so the comparison with the phrase below does not
            // apply and is skipped.
            if (!detailed && row.detail_in) {
                EXPECT_EQ(told, raw) << lang << ": an English window keeps what is not the store's";
                continue;
            }
            // The program's words first; the library's only on a detail line after them.
            const std::string head = told.substr(0, told.find('\n'));
            EXPECT_EQ(head, phrasebook::get_t(row.key, lang, row.args)) << lang << ": " << raw;
            if (detailed)
                EXPECT_EQ(told.substr(head.size()),
                          "\n" + phrasebook::get_t("reason_detail", lang, {{"detail", raw}}))
                    << lang;
            else
                EXPECT_EQ(told, head) << lang;
            for (const std::string& words : row.library)
                EXPECT_EQ(head.find(words), std::string::npos) << lang << ": " << told;
            // Collects the names the phrase was given, such as South, so that latin_words does not
            // take them for words left untranslated. Arguments that are not strings are left out.
            std::vector<std::string> given;
            for (const auto& [name, value] : row.args)
                if (const auto* text = std::get_if<std::string>(&value)) given.push_back(*text);
            if (std::string(lang) == "uk")
                EXPECT_EQ(latin_words(head, given), std::vector<std::string>{}) << told;
        }
    }
    EXPECT_GE(tried, 23);
    database::set_remote_timing(database::RemoteTiming{});
}

// The connection test of the storage screen and of the offline card: what answers at the address, in
// the window's language, never the HTTP library's words.
TEST_F(FailureWords, TheConnectionTestSaysWhatAnswersAtTheAddress) {
    // The two servers answer with errors of different kinds: 504 is what a gateway says of a
    // server behind it, while 500 comes from whatever answers at the address itself. The test
    // wants different words for them.
    testkit::HostileHttp gateway([](const std::string&) {
        return testkit::HostileAnswer::body("<html>504 Gateway Time-out</html>", 504);
    });
    testkit::HostileHttp broken([](const std::string&) { return testkit::HostileAnswer::body("oops", 500); });
    struct Row {
        const char* name;
        int port;
        const char* key;
        std::vector<std::string> library;
    };
    const Row rows[] = {
        {"nothing listening", 1, "server_not_answering", {"Failed to connect", "Couldn't connect"}},
        {"a gateway whose server is away",
         gateway.port(),
         "server_behind_gateway",
         {"HTTP Error", "Gateway"}},
        {"an error of something else", broken.port(), "server_http_error", {"HTTP Error", "oops"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string address = "127.0.0.1:" + std::to_string(row.port);
        for (const char* lang : {"uk", "en"}) {
            const auto [ok, told] = vaultkeeper::test_api_connection("127.0.0.1", row.port, "any", lang);
            EXPECT_FALSE(ok);
            // Only the `broken` server's row passes the status it answers with, 500; the two
            // others pass 0.
            const long long status = row.port == broken.port() ? 500 : 0;
            EXPECT_EQ(told, phrasebook::get_t(row.key, lang, {{"address", address}, {"status", status}}))
                << lang;
            for (const std::string& words : row.library)
                EXPECT_EQ(told.find(words), std::string::npos) << told;
            // The whole text is searched here, not just its first line as in the test above, so a
            // detail line with the library's words would fail this test.
            if (std::string(lang) == "uk")
                EXPECT_EQ(latin_words(told, {address}), std::vector<std::string>{}) << told;
        }
    }
}
