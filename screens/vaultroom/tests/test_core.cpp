// The settings screen's rules and its control of the network server, with the real server on the
// loopback and a real client session.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <future>

#include "config/settings_files.h"
#include "database/database.h"
#include "phrasebook/phrasebook.h"
#include "server/server.h"
#include "server_thread/server_thread.h"
#include "testkit/testkit.h"
#include "vaultkeeper/connection_test.h"
#include "vaultkeeper/settings.h"
#include "vaultroom/core/storage_control.h"
#include "vaultroom/core/vaultroom_core.h"
#include "vaultroom_env.h"

using namespace vaultroom;
using vaultroom_test::DataFolder;

namespace {

// One data folder for the whole run: the process's server keeps the folder it was first made with.
DataFolder& folder() {
    static DataFolder* f = new DataFolder();
    return *f;
}

}  // namespace

TEST(VaultroomRules, RowsShownPerMode) {
    struct Case {
        const char* mode;
        NetworkRows rows;
    } cases[] = {
        {"local", {}},
        {"client", {true, true, true, true, false}},
        {"server", {false, true, true, false, true}},
        {"Server", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(rows_for_mode(c.mode), c.rows) << c.mode;
}

TEST(VaultroomRules, PortFromTheTypedText) {
    // A text that does not read is no port: never 8000 or a capped number in its place.
    struct Case {
        const char* text;
        std::optional<int> port;
    } cases[] = {{"9000", 9000}, {"9", 9},      {"65535", 65535}, {"", {}},  {"80a", {}},
                 {"-1", {}},     {"8000 ", {}}, {"70000", {}},    {"0", {}}, {"99999999999999999999", {}},
                 {"٣", {}}};
    for (const auto& c : cases) EXPECT_EQ(port_from_text(c.text), c.port) << c.text;
}

TEST(VaultroomRules, MissingDataFilesAndTheRestartMessage) {
    folder();
    const fs::path dir = folder().dir / "chosen";
    fs::create_directories(dir);
    const std::string restart = "Settings changed! Please restart the app to connect to the new database.";

    EXPECT_EQ(missing_data_files(dir), (std::vector<std::string>{"Invoices_history.db", "Virure_zaz.db"}));
    EXPECT_EQ(db_change_message(missing_data_files(dir), "en"),
              "Warning! Missing files: Invoices_history.db, Virure_zaz.db. They will be created "
              "automatically.\n\n" +
                  restart);
    std::ofstream(dir / "Invoices_history.db") << "";
    EXPECT_EQ(db_change_message(missing_data_files(dir), "en"),
              "Warning! Missing files: Virure_zaz.db. They will be created automatically.\n\n" + restart);
    std::ofstream(dir / "Virure_zaz.db") << "";
    EXPECT_TRUE(missing_data_files(dir).empty());
    EXPECT_EQ(db_change_message({}, "en"), restart);
}

TEST(VaultroomRules, StatusAndResultTexts) {
    EXPECT_EQ(server_status_text(true, "192.168.1.20", 8123, "en"),
              "Server is running at: http://192.168.1.20:8123");
    EXPECT_EQ(server_status_text(false, "", 0, "en"), "Server is stopped");
    EXPECT_EQ(connection_result_text(true, "", "en"), "Connection successful!");
    EXPECT_EQ(connection_result_text(false, "HTTP Error 500", "en"),
              "Connection failed! Check IP and verify server is running. (HTTP Error 500)");
    EXPECT_EQ(error_text("gone", "uk"), "Помилка: gone");
    EXPECT_TRUE(uses_builtin_token(config::DEFAULT_API_TOKEN));
    EXPECT_FALSE(uses_builtin_token("lab-secret"));
}

class VaultroomServer : public ::testing::Test {
  protected:
    void SetUp() override {
        folder().write_settings("{}");
        db = folder().dir / "Virure_zaz.db";
        // The lab's main store (its profile table makes it this program's, which the server serves).
        vaultroom_test::sql(
            db,
            "CREATE TABLE IF NOT EXISTS My_Info (\"My Name\" TEXT); CREATE TABLE IF NOT EXISTS "
            "t (v TEXT); DELETE FROM t;");
    }
    void TearDown() override {
        if (server_running()) stop_server(std::chrono::seconds(5));
    }
    // A client session that inserts a row and leaves it uncommitted.
    std::unique_ptr<database::RemoteDatabaseConnection> open_session(int port, const std::string& token) {
        auto c = std::make_unique<database::RemoteDatabaseConnection>(
            db.string(), "http://127.0.0.1:" + std::to_string(port), token);
        c->open();
        c->execute("INSERT INTO t VALUES (?)", {std::string("pending")});
        return c;
    }
    fs::path db;
};

TEST_F(VaultroomServer, AnEmptyTokenStartsNothing) {
    EXPECT_THROW(start_server("127.0.0.1", testkit::free_port(), ""), std::invalid_argument);
    EXPECT_FALSE(server_running());
    EXPECT_EQ(folder().read_settings(), "{}");
    EXPECT_TRUE(token_acceptable(""));  // no server: an empty token may be stored
}

TEST_F(VaultroomServer, StartServesAClientAndStopRollsItsSessionBackAndStoresLocal) {
    const int port = testkit::free_port();
    EXPECT_TRUE(start_server("10.0.0.9", port, "lab-secret").ok);
    EXPECT_EQ(vaultkeeper::get_database_mode(), "server");
    EXPECT_EQ(vaultkeeper::get_server_settings(),
              (vaultkeeper::ServerSettings{"10.0.0.9", port, "lab-secret"}));
    EXPECT_EQ(running_port(), port);
    EXPECT_FALSE(token_acceptable(""));
    EXPECT_TRUE(token_acceptable("x"));
    ASSERT_TRUE(testkit::eventually(
        [&] { return vaultkeeper::test_api_connection("127.0.0.1", port, "lab-secret", "en").first; }));
    EXPECT_EQ(vaultkeeper::test_api_connection("127.0.0.1", port, "wrong", "en").second,
              phrasebook::get_t("server_token_rejected", "en"));

    auto session = open_session(port, "lab-secret");
    stop_server(std::chrono::seconds(5));
    EXPECT_FALSE(server_running());
    EXPECT_EQ(vaultkeeper::get_database_mode(), "local");
    EXPECT_EQ(vaultroom_test::sql(db, "SELECT COUNT(*) FROM t"), "0");
    EXPECT_EQ(server::app().session_count(), 0u);
    EXPECT_FALSE(vaultkeeper::test_api_connection("127.0.0.1", port, "lab-secret", "en").first);
}

TEST_F(VaultroomServer, PauseEndsTheSessionsAndResumeServesAgainWithTheModeKept) {
    EXPECT_EQ(pause_server(), std::nullopt);  // nothing runs
    const int port = testkit::free_port();
    start_server("127.0.0.1", port, "lab-secret");
    ASSERT_TRUE(testkit::eventually(
        [&] { return vaultkeeper::test_api_connection("127.0.0.1", port, "lab-secret", "en").first; }));
    auto session = open_session(port, "lab-secret");

    EXPECT_EQ(pause_server(), port);
    EXPECT_FALSE(server_running());
    EXPECT_EQ(server::app().session_count(), 0u);
    EXPECT_EQ(vaultroom_test::sql(db, "SELECT COUNT(*) FROM t"), "0");
    EXPECT_EQ(vaultkeeper::get_database_mode(), "server");

    EXPECT_TRUE(resume_server(port).ok);
    EXPECT_TRUE(testkit::eventually(
        [&] { return vaultkeeper::test_api_connection("127.0.0.1", port, "lab-secret", "en").first; }));
    EXPECT_EQ(running_port(), port);
}

namespace {

// Another program's server: a socket listening on every address at a port the system picks, without
// SO_REUSEADDR, so no server can bind the port beside it. Its descriptor, or -1 when it cannot be made.
int listen_on_any_port(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

// A port that another program holds: the start says so, and why, in the window's language.
TEST_F(VaultroomServer, AStartOnATakenPortTellsWhy) {
    int port = 0;
    const int fd = listen_on_any_port(port);
    ASSERT_GE(fd, 0);

    const ServerStart start = start_server("127.0.0.1", port, "lab-secret");
    ::close(fd);
    EXPECT_FALSE(start.ok);
    EXPECT_EQ(start.bind_errno, EADDRINUSE);
    EXPECT_TRUE(testkit::eventually([] { return !server_running(); }));
    for (const char* lang : {"en", "uk"}) {
        const std::string text = server_start_failure_text(start, port, lang);
        EXPECT_EQ(text,
                  phrasebook::get_t("server_port_taken", lang, {{"port", static_cast<long long>(port)}}));
        EXPECT_NE(text.find(std::to_string(port)), std::string::npos) << text;
    }
    struct Case {
        int error;
        const char* key;
    } cases[] = {{EACCES, "server_port_denied"}, {EPERM, "server_port_denied"}};
    for (const Case& c : cases)
        EXPECT_EQ(server_start_failure_text({false, c.error}, 80, "en"),
                  phrasebook::get_t(c.key, "en", {{"port", 80LL}}));
    EXPECT_EQ(
        server_start_failure_text({false, 0}, 80, "en"),
        phrasebook::get_t("server_start_error", "en", {{"ex", phrasebook::get_t("server_no_answer", "en")}}));
}

// ---- The screen's control: what its clicks and typing do ----

namespace {

std::string settings_on_disk() {
    settings::flush();
    return folder().read_settings();
}

}  // namespace

// A port another program holds: the start tells why, and the server shows stopped at once, with
// nothing left running on the port.
TEST_F(VaultroomServer, ControlStartOnATakenPortReportsTheErrorAndStaysStopped) {
    int port = 0;
    const int fd = listen_on_any_port(port);
    ASSERT_GE(fd, 0);

    StorageControl control("en");
    const StorageControl::Start start = control.start_server("127.0.0.1", port, "lab-secret");
    ::close(fd);
    EXPECT_FALSE(start.started);
    EXPECT_TRUE(start.stored);
    EXPECT_EQ(start.error,
              phrasebook::get_t("server_port_taken", "en", {{"port", static_cast<long long>(port)}}));
    EXPECT_EQ(control.last_error(), start.error);
    EXPECT_EQ(control.server_state(), StorageControl::ServerState::stopped);
    EXPECT_EQ(control.server_port(), std::nullopt);
    EXPECT_FALSE(server_running());

    // An empty token starts nothing and says so; nothing is stored.
    const std::string before = settings_on_disk();
    const StorageControl::Start refused = control.start_server("127.0.0.1", port, "");
    EXPECT_FALSE(refused.started);
    EXPECT_FALSE(refused.stored);
    EXPECT_EQ(refused.error, phrasebook::get_t("server_start_error", "en",
                                               {{"ex", phrasebook::get_t("server_token_empty", "uk")}}));
    EXPECT_EQ(settings_on_disk(), before);
}

TEST_F(VaultroomServer, ControlStopAfterStartStoresLocalAndFreesThePort) {
    StorageControl control("en");
    const int port = testkit::free_port();
    const StorageControl::Start start = control.start_server("10.0.0.9", port, "lab-secret");
    ASSERT_TRUE(start.started) << start.error;
    EXPECT_EQ(control.server_state(), StorageControl::ServerState::running);
    EXPECT_EQ(control.server_port(), port);
    EXPECT_EQ(control.last_error(), "");
    EXPECT_EQ(settings_on_disk(),
              "{\n    \"server_ip\": \"10.0.0.9\",\n    \"server_port\": " + std::to_string(port) +
                  ",\n    \"api_token\": \"lab-secret\",\n    \"database_mode\": \"server\"\n}");

    // While it serves, an empty token is not stored: every session would be refused.
    const auto refused = control.set_server_fields("10.0.0.9", std::to_string(port), "");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, phrasebook::get_t("server_token_empty", "en"));
    EXPECT_EQ(vaultkeeper::get_server_settings().token, "lab-secret");

    EXPECT_TRUE(control.stop_server(std::chrono::seconds(5)).ok);
    EXPECT_EQ(control.server_state(), StorageControl::ServerState::stopped);
    EXPECT_EQ(control.server_port(), std::nullopt);
    EXPECT_EQ(vaultkeeper::get_database_mode(), "local");
    EXPECT_FALSE(vaultkeeper::test_api_connection("127.0.0.1", port, "lab-secret", "en").first);

    // The port is free again: a second start serves on it.
    ASSERT_TRUE(control.start_server("10.0.0.9", port, "lab-secret").started);
    EXPECT_TRUE(control.stop_server(std::chrono::seconds(5)).ok);
}

// Typing in the network fields: every reader sees each change at once, the file ends with the last
// one, in the form every version wrote.
TEST_F(VaultroomServer, ControlFieldsAreSeenAtOnceAndWrittenOnce) {
    StorageControl control("en");
    std::string typed;
    for (const char c : std::string("192.168.1.20")) {
        typed += c;
        ASSERT_TRUE(control.set_server_fields(typed, "81", "tok").ok);
        EXPECT_EQ(vaultkeeper::get_server_settings().ip, typed);
    }
    // A port that does not read keeps the stored port, never a default in its place; the address and
    // token beside it are stored all the same.
    ASSERT_TRUE(control.set_server_fields(typed, "8123x", "tok2").ok);
    EXPECT_EQ(vaultkeeper::get_server_settings(), (vaultkeeper::ServerSettings{typed, 81, "tok2"}));
    EXPECT_EQ(
        settings_on_disk(),
        "{\n    \"server_ip\": \"192.168.1.20\",\n    \"server_port\": 81,\n    \"api_token\": \"tok2\"\n}");

    ASSERT_TRUE(control.set_database_mode("client").ok);
    EXPECT_EQ(vaultkeeper::get_database_mode(), "client");
    const fs::path chosen = folder().dir / "elsewhere";
    fs::create_directories(chosen);
    ASSERT_TRUE(control.set_db_folder(chosen).ok);
    EXPECT_EQ(vaultkeeper::get_custom_db_path(), chosen);
    ASSERT_TRUE(control.set_db_folder(std::nullopt).ok);
    EXPECT_EQ(vaultkeeper::get_custom_db_path(), std::nullopt);
    EXPECT_EQ(
        settings_on_disk(),
        "{\n    \"server_ip\": \"192.168.1.20\",\n    \"server_port\": 81,\n    \"api_token\": \"tok2\",\n"
        "    \"database_mode\": \"client\"\n}");
}

// A settings file that cannot be used is never written over by the screen's changes.
TEST_F(VaultroomServer, ControlLeavesASettingsFileHoldingNoObjectAlone) {
    folder().write_settings("[1, 2]");
    StorageControl control("en");
    EXPECT_FALSE(control.set_server_fields("1.2.3.4", "81", "tok").ok);
    EXPECT_FALSE(control.set_database_mode("client").ok);
    EXPECT_FALSE(control.set_db_folder(std::nullopt).ok);
    EXPECT_FALSE(control.last_error().empty());
    EXPECT_EQ(settings_on_disk(), "[1, 2]");
}

// Another program holds the store's lock through the whole wait of a restore: the screen says in its
// language that the backup was not restored and why, in its words. Both windows wait at once.
TEST_F(VaultroomServer, ALockedStoreIsToldInTheScreensLanguage) {
    const fs::path backups = folder().dir / "locked-backups";
    fs::create_directories(backups);
    const fs::path backup = backups / "Backup_Virure_zaz_2026-12-03.db";
    vaultroom_test::sql(backup, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('from the backup')");
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db.string().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto restore_in = [&](const char* lang) {
        return std::async(std::launch::async, [lang, backup] {
            StorageControl control(lang);
            return control.restore(config::DB_ROOT(), backup.string(), "Virure_zaz.db");
        });
    };
    auto uk = restore_in("uk");
    auto en = restore_in("en");
    const StorageControl::Outcome uk_outcome = uk.get();
    const StorageControl::Outcome en_outcome = en.get();
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_FALSE(uk_outcome.ok);
    // Why, in the window's words: SQLite's are for the console.
    EXPECT_EQ(uk_outcome.error,
              "Помилка: Не вдалося відновити резервну копію: " + phrasebook::get_t("store_file_busy", "uk"));
    EXPECT_FALSE(en_outcome.ok);
    EXPECT_EQ(en_outcome.error,
              "Error: The backup could not be restored: " + phrasebook::get_t("store_file_busy", "en"));
    EXPECT_EQ(vaultroom_test::sql(db, "SELECT COUNT(*) FROM t"), "0");
}

// A restore in server mode pauses the server for the copy; once the copy has ended, copied or
// refused, a client workstation's store saves through the server again.
TEST_F(VaultroomServer, ControlRestoreServesTheClientsAgainAfterwards) {
    const fs::path backups = folder().dir / "restore-backups";
    fs::create_directories(backups);
    const fs::path sound = backups / "Backup_Virure_zaz_2026-12-01.db";
    vaultroom_test::sql(sound, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('from the backup')");
    const fs::path broken = backups / "Backup_Virure_zaz_2026-12-02.db";
    std::ofstream(broken) << "not a database";
    struct Case {
        const char* what;
        fs::path backup;
        bool restored;
        const char* rows_after;  // the client's save lands on what the restore left
    } cases[] = {
        {"a restored backup", sound, true, "from the backup,after"},
        {"a backup that is no database", broken, false, "before,after"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vaultroom_test::sql(db, "DELETE FROM t");
        StorageControl control("en");
        const int port = testkit::free_port();
        ASSERT_TRUE(control.start_server("127.0.0.1", port, "lab-secret").started);
        const database::Store client{
            db.string(), database::StoreMode::client,
            std::make_shared<database::ServerLink>("http://127.0.0.1:" + std::to_string(port), "lab-secret")};
        auto save = [&](const std::string& v) {
            database::get_safe_db_connection(
                client, [&](database::Connection& conn) { conn.execute("INSERT INTO t VALUES (?)", {v}); });
        };
        ASSERT_TRUE(testkit::eventually([&] {
            try {
                save("before");
                return true;
            } catch (const std::exception&) {
                return false;
            }
        }));

        const StorageControl::Outcome outcome =
            control.restore(config::DB_ROOT(), c.backup.string(), "Virure_zaz.db");
        EXPECT_EQ(outcome.ok, c.restored) << outcome.error;
        EXPECT_EQ(control.server_state(), StorageControl::ServerState::running);
        EXPECT_EQ(control.server_port(), port);
        EXPECT_NO_THROW(save("after"));
        EXPECT_EQ(vaultroom_test::sql(db, "SELECT group_concat(v) FROM (SELECT v FROM t ORDER BY rowid)"),
                  c.rows_after);
        EXPECT_EQ(vaultkeeper::get_database_mode(), "server");
        ASSERT_TRUE(control.stop_server(std::chrono::seconds(5)).ok);
    }
}
