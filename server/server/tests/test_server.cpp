// The server's protocol, checked over real HTTP on loopback against real SQLite files.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>

#include "config/console.h"
#include "database/database.h"
#include "database/store_file.h"
#include "phrasebook/phrasebook.h"
#include "server_fixture.h"
#include "testkit/held_store.h"
#include "testkit/testkit.h"

namespace {

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = make_temp_dir("server");
        settings = dir / "backup_settings.json";
        server = std::make_unique<RunningServer>(dir, settings);
        wire = std::make_unique<Wire>(server->port());
    }
    void TearDown() override {
        wire.reset();
        server.reset();
        fs::remove_all(dir);
    }
    void write_settings(const std::string& text) { std::ofstream(settings, std::ios::binary) << text; }
    // Rows of `sql` read straight from the data file.
    long long count_rows(const std::string& table, const std::string& file = "Virure_zaz.db") {
        sqlite3* db = nullptr;
        sqlite3_open((dir / file).string().c_str(), &db);
        sqlite3_stmt* st = nullptr;
        long long n = -1;
        if (sqlite3_prepare_v2(db, ("SELECT COUNT(*) FROM " + table).c_str(), -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
        return n;
    }

    fs::path dir;
    fs::path settings;
    std::unique_ptr<RunningServer> server;
    std::unique_ptr<Wire> wire;
};

// Another program's SQLite file: one table of notes with one row.
void make_notes_file(const fs::path& file) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(
            db,
            "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes (body) VALUES ('x')",
            nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
}

std::string file_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Another program's SQLite file at the main store's name when the server starts: no session is begun
// on it, so no client's set-up writes into it, and the refusal says whose file it is; the history
// store beside it, a new file, is served as always.
TEST(ServerStart, AnotherProgramsFileAtAStoresNameIsServedToNoSession) {
    const fs::path dir = make_temp_dir("server_foreign");
    const fs::path file = dir / "Virure_zaz.db";
    ASSERT_NO_FATAL_FAILURE(make_notes_file(file));
    auto bytes = [&] { return file_bytes(file); };
    const std::string before = bytes();
    {
        RunningServer server(dir, dir / "backup_settings.json");
        Wire wire(server.port());
        const Wire::Reply refused = wire.post("/api/session/begin?db_name=Virure_zaz.db");
        EXPECT_EQ(refused.status, 500) << refused.text;
        EXPECT_NE(refused.text.find(database::kNotOurStoreWords), std::string::npos) << refused.text;
        EXPECT_NE(refused.text.find("notes"), std::string::npos) << refused.text;
        const std::vector<std::string> lines = server.lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(file.string()) != std::string::npos &&
                   line.find("left as it is") != std::string::npos;
        }));
        // A workstation's block through the server is told whose file it is, in the window's language.
        const database::Stores stores = database::Stores::client_of(
            file.string(), (dir / "Invoices_history.db").string(), server.url(), config::DEFAULT_API_TOKEN);
        for (const char* lang : {"uk", "en"}) {
            try {
                database::get_safe_db_connection(stores.main(), [](database::Connection& c) {
                    c.execute("CREATE TABLE IF NOT EXISTS My_Info (x TEXT)");
                });
                ADD_FAILURE() << "a block was begun on another program's file";
            } catch (const std::exception& e) {
                EXPECT_EQ(database::failure_reason(e, lang), phrasebook::get_t("store_not_ours", lang))
                    << e.what();
            }
        }
        const std::string sid = wire.begin("Invoices_history.db");
        EXPECT_EQ(wire.execute(sid, "CREATE TABLE IF NOT EXISTS invoices (id INTEGER)").status, 200);
        EXPECT_EQ(wire.commit(sid).status, 200);
    }
    EXPECT_EQ(bytes(), before);
    // Put away and replaced by a store of this program, the file is served at the next start.
    fs::remove(file);
    {
        RunningServer server(dir, dir / "backup_settings.json");
        Wire wire(server.port());
        const std::string sid = wire.begin("Virure_zaz.db");
        EXPECT_EQ(wire.commit(sid).status, 200);
    }
    fs::remove_all(dir);
}

// Another program holds a file at a store's name through the server's start (a transaction of its
// own, from a second connection or a second process): while it is held the server refuses it to
// every session, saying it could not read it, and leaves it byte for byte; once the holder has let it
// go, the server reads it and finds whose it is (here another program's: still refused, untouched).
TEST(ServerStart, AFileHeldThroughTheStartIsServedToNoSessionAndLeftAsItIs) {
    database::set_store_look_wait(std::chrono::milliseconds(300));
    for (const bool second_process : {false, true}) {
        SCOPED_TRACE(second_process ? "held by a second process" : "held by a second connection");
        const fs::path dir = make_temp_dir("server_held");
        const fs::path file = dir / "Virure_zaz.db";
        ASSERT_NO_FATAL_FAILURE(make_notes_file(file));
        auto bytes = [&] { return file_bytes(file); };
        const std::string before = bytes();
        {
            testkit::HeldStore holder(file, second_process);
            ASSERT_TRUE(holder.held());
            RunningServer server(dir, dir / "backup_settings.json");
            Wire wire(server.port());
            const Wire::Reply refused = wire.post("/api/session/begin?db_name=Virure_zaz.db");
            EXPECT_EQ(refused.status, 500) << refused.text;
            EXPECT_NE(refused.text.find(database::kNotLookedAtWords), std::string::npos) << refused.text;
            const std::vector<std::string> lines = server.lines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(file.string()) != std::string::npos &&
                       line.find("left as it is") != std::string::npos;
            }));
            const database::Stores stores =
                database::Stores::client_of(file.string(), (dir / "Invoices_history.db").string(),
                                            server.url(), config::DEFAULT_API_TOKEN);
            for (const char* lang : {"uk", "en"}) {
                try {
                    database::get_safe_db_connection(stores.main(), [](database::Connection& c) {
                        c.execute("CREATE TABLE IF NOT EXISTS My_Info (x TEXT)");
                    });
                    ADD_FAILURE() << "a block was begun on a file the start could not read";
                } catch (const std::exception& e) {
                    EXPECT_EQ(database::failure_reason(e, lang),
                              phrasebook::get_t("store_not_looked_at", lang,
                                                {{"reason", phrasebook::get_t("store_look_busy", lang)}}))
                        << e.what();
                }
            }
            holder.release();
            EXPECT_TRUE(testkit::eventually([&] {
                const Wire::Reply r = wire.post("/api/session/begin?db_name=Virure_zaz.db");
                EXPECT_NE(r.status, 200) << "another program's file was begun on";
                return r.text.find(database::kNotOurStoreWords) != std::string::npos;
            })) << "the file let go was not looked at again";
        }
        EXPECT_EQ(bytes(), before);
        {
            RunningServer server(dir, dir / "backup_settings.json");
            Wire wire(server.port());
            const Wire::Reply refused = wire.post("/api/session/begin?db_name=Virure_zaz.db");
            EXPECT_NE(refused.text.find(database::kNotOurStoreWords), std::string::npos) << refused.text;
        }
        EXPECT_EQ(bytes(), before);
        fs::remove_all(dir);
    }
    database::set_store_look_wait(std::chrono::milliseconds(0));
}

TEST_F(ServerTest, PingAnswersWithoutLookingAtTheToken) {
    for (const httplib::Headers& h : {httplib::Headers{}, httplib::Headers{{"X-Token", "wrong"}},
                                      httplib::Headers{{"X-Token", config::DEFAULT_API_TOKEN}}}) {
        auto r = wire->get("/api/ping", h);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body["status"], "pong");
        EXPECT_TRUE(r.body["time"].is_number_float());
        EXPECT_EQ(r.text.find("{\"status\":\"pong\",\"time\":"), 0u) << r.text;
    }
}

TEST_F(ServerTest, TokenInForceFollowsTheSettingsFile) {
    const std::string def = config::DEFAULT_API_TOKEN;
    struct Case {
        const char* name;
        std::optional<std::string> settings;  // nullopt: no file
        std::string header;
        int status;
    };
    const Case cases[] = {
        {"no file, default token", std::nullopt, def, 200},
        {"no file, other token", std::nullopt, "other", 401},
        {"no member, default token", R"({"language": "en"})", def, 200},
        {"stored token", R"({"api_token": "S3cret_token"})", "S3cret_token", 200},
        {"stored token, letter case differs", R"({"api_token": "S3cret_token"})", "s3cret_token", 401},
        {"stored token, default sent", R"({"api_token": "S3cret_token"})", def, 401},
        {"token is null", R"({"api_token": null})", "null", 401},
        {"token is a number", R"({"api_token": 7})", "7", 401},
        {"empty token", R"({"api_token": ""})", "any", 401},
        {"settings not JSON", "{not json", def, 401},
        {"settings not an object", "[1, 2]", def, 401},
        // Read as config and the settings screen read the file: NaN is a number, a byte-order mark
        // that a text editor put before the text is skipped.
        {"NaN elsewhere in the file", R"({"api_token": "S3cret_token", "ratio": NaN})", "S3cret_token", 200},
        {"byte-order mark", "\xEF\xBB\xBF{\"api_token\": \"S3cret_token\"}", "S3cret_token", 200},
        {"byte-order mark, default sent", "\xEF\xBB\xBF{\"api_token\": \"S3cret_token\"}", def, 401},
    };
    for (const Case& c : cases) {
        fs::remove(settings);
        if (c.settings) write_settings(*c.settings);
        wire->set_token(c.header);
        auto r = wire->post("/api/session/begin?db_name=Virure_zaz.db");
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.text;
        if (c.status == 401) EXPECT_EQ(r.text, R"({"detail":"Unauthorized: Invalid API Token"})") << c.name;
        if (r.status == 200) wire->rollback(r.body["session_id"]);
    }
    // A request without the header, or with an empty one, is refused like a wrong token.
    write_settings(R"({"api_token": ""})");
    auto bare = wire->post("/api/session/begin?db_name=Virure_zaz.db", "", false);
    EXPECT_EQ(bare.status, 401);
    fs::remove(settings);
    EXPECT_EQ(wire->post("/api/session/begin?db_name=Virure_zaz.db", "", false).status, 401);

    // The header's name may come in any letter case.
    fs::remove(settings);
    httplib::Client raw("127.0.0.1", server->port());
    auto r = raw.Post("/api/session/begin?db_name=Virure_zaz.db", {{"x-token", def}}, "", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// A token changed in the settings file is in force at the next request, however soon after the
// last change and however alike the two files are (same size, same file, written in place).
TEST_F(ServerTest, ATokenRewrittenInPlaceIsInForceAtTheNextRequest) {
    struct Case {
        const char* what;
        int settle_ms;  // how long the file stays as it is before it is rewritten
    };
    const Case cases[] = {{"rewritten at once", 0}, {"rewritten after it settled", 300}};
    for (const Case& c : cases) {
        write_settings(R"({"api_token": "token-A"})");
        usleep(c.settle_ms * 1000);
        wire->set_token("token-A");
        auto a = wire->post("/api/session/begin?db_name=Virure_zaz.db");
        ASSERT_EQ(a.status, 200) << c.what << ": " << a.text;
        wire->rollback(a.body["session_id"]);

        write_settings(R"({"api_token": "token-B"})");
        auto old = wire->post("/api/session/begin?db_name=Virure_zaz.db");
        EXPECT_EQ(old.status, 401) << c.what << ": the old token still let in";
        wire->set_token("token-B");
        auto fresh = wire->post("/api/session/begin?db_name=Virure_zaz.db");
        EXPECT_EQ(fresh.status, 200) << c.what << ": " << fresh.text;
        if (fresh.status == 200) wire->rollback(fresh.body["session_id"]);
    }
}

// A client that waits for "100 Continue" before it sends its body gets it at once (the reply to
// the request is sent whole at its end, the interim answer is not held back with it), and then
// the whole reply of its request.
TEST_F(ServerTest, AClientWaitingForContinueGetsItAndThenItsReply) {
    std::string sid = wire->begin();
    int fd = connect_loopback(server->port());
    ASSERT_GE(fd, 0);
    const std::string body = R"({"sql": "SELECT 1 AS one", "params": []})";
    const std::string head =
        "POST /api/session/execute?session_id=" + sid +
        " HTTP/1.1\r\nHost: x\r\nX-Token: " + config::DEFAULT_API_TOKEN +
        "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    ASSERT_EQ(send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    auto read_some = [&] {
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    };
    std::string interim = read_some();
    EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << interim;
    ASSERT_EQ(send(fd, body.data(), body.size(), 0), static_cast<ssize_t>(body.size()));
    std::string reply;
    while (reply.find(R"("rowcount":-1})") == std::string::npos) {
        std::string more = read_some();
        if (more.empty()) break;
        reply += more;
    }
    close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find(R"({"columns":["one"],"rows":[[1]],"lastrowid":null,"rowcount":-1})"),
              std::string::npos)
        << reply;
    EXPECT_EQ(wire->commit(sid).status, 200);
}

TEST_F(ServerTest, RequestsOfTheWrongShapeAre422) {
    auto sid = wire->begin();
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        bool token;
    };
    const Case cases[] = {
        {"no db_name", "/api/session/begin", "", true},
        {"no session_id", "/api/session/commit", "", true},
        {"execute without body", "/api/session/execute?session_id=" + sid, "", true},
        {"body not JSON", "/api/session/execute?session_id=" + sid, "{sql", true},
        {"body without sql", "/api/session/execute?session_id=" + sid, R"({"params": []})", true},
        {"sql not a string", "/api/session/execute?session_id=" + sid, R"({"sql": 5})", true},
        {"params not a list", "/api/session/execute?session_id=" + sid,
         R"({"sql": "SELECT 1", "params": "x"})", true},
    };
    for (const Case& c : cases) {
        auto r = wire->post(c.path, c.body, c.token);
        EXPECT_EQ(r.status, 422) << c.name << ": " << r.text;
        EXPECT_TRUE(r.body["detail"].is_array()) << c.name;
    }
    // The session is untouched by the refused requests.
    EXPECT_EQ(wire->execute(sid, "SELECT 1").status, 200);
}

TEST_F(ServerTest, BeginAcceptsOnlyTheTwoDataFiles) {
    for (const std::string name : {"virure_zaz.db", "sub%2FVirure_zaz.db", "..%2FVirure_zaz.db", "other.db",
                                   "", "Invoices_history.db%00"}) {
        auto r = wire->post("/api/session/begin?db_name=" + name);
        EXPECT_EQ(r.status, 400) << name;
        EXPECT_EQ(r.text, R"({"detail":"Forbidden database file name"})") << name;
    }
    EXPECT_EQ(server->app().session_count(), 0u);

    for (const std::string name : {"Virure_zaz.db", "Invoices_history.db"}) {
        ASSERT_FALSE(fs::exists(dir / name));
        std::string sid = wire->begin(name);
        EXPECT_TRUE(std::regex_match(
            sid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << sid;
        EXPECT_TRUE(fs::exists(dir / name)) << "a missing data file is created empty";
        EXPECT_TRUE(server->printed("[API SERVER] Session " + sid + " started for " + name));
        EXPECT_EQ(wire->rollback(sid).text, R"({"status":"rolled_back"})");
        EXPECT_TRUE(server->printed("[API SERVER] Session " + sid + " rolled back successfully."));
    }
}

TEST_F(ServerTest, BeginFailsWith500WhenTheFileCannotBeOpened) {
    RunningServer broken(dir / "missing" / "folder", settings);
    Wire w(broken.port());
    auto r = w.post("/api/session/begin?db_name=Virure_zaz.db");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(detail_of(r), "Failed to begin session: unable to open database file");
    EXPECT_EQ(broken.app().session_count(), 0u);
}

TEST_F(ServerTest, ExecuteAnswersColumnsRowsLastrowidAndRowcount) {
    auto sid = wire->begin();
    auto create = wire->execute(sid, "CREATE TABLE t (id INTEGER PRIMARY KEY, a, b REAL, c TEXT, d)");
    EXPECT_EQ(create.text, R"({"columns":[],"rows":[],"lastrowid":null,"rowcount":-1})");

    auto insert = wire->execute(sid, "INSERT INTO t (a, b, c, d) VALUES (?, ?, ?, ?)",
                                json::array({nullptr, 150.0, "Коронка", true}));
    EXPECT_EQ(insert.text, R"({"columns":[],"rows":[],"lastrowid":1,"rowcount":1})");
    wire->execute(sid, "INSERT INTO t (a, b, c, d) VALUES (?, ?, ?, ?)", json::array({42, 12.5, "", false}));

    auto select = wire->execute(sid, "SELECT id, a, b, c, d FROM t ORDER BY id");
    ASSERT_EQ(select.status, 200) << select.text;
    EXPECT_EQ(select.body["columns"], json::array({"id", "a", "b", "c", "d"}));
    EXPECT_EQ(
        select.text.substr(select.text.find("\"rows\"")),
        "\"rows\":[[1,null,150.0,\"Коронка\",1],[2,42,12.5,\"\",0]],\"lastrowid\":null,\"rowcount\":-1}");

    auto none = wire->execute(sid, "SELECT a FROM t WHERE id = ?", json::array({99}));
    EXPECT_EQ(none.text, R"({"columns":["a"],"rows":[],"lastrowid":null,"rowcount":-1})");

    auto update = wire->execute(sid, "UPDATE t SET c = 'x'", nullptr);
    EXPECT_EQ(update.text, R"({"columns":[],"rows":[],"lastrowid":null,"rowcount":2})");

    // Without "params" at all the statement runs without parameters.
    auto bare =
        wire->post("/api/session/execute?session_id=" + sid, R"x({"sql": "SELECT COUNT(*) AS n FROM t"})x");
    EXPECT_EQ(bare.body["rows"], json::parse("[[2]]"));
    EXPECT_EQ(wire->commit(sid).text, R"({"status":"committed"})");
    EXPECT_TRUE(server->printed("[API SERVER] Session " + sid + " committed successfully."));
    EXPECT_EQ(count_rows("t"), 2);
}

TEST_F(ServerTest, CaseFunctionsMapFullUnicode) {
    auto sid = wire->begin();
    auto r = wire->execute(sid, "SELECT lower(?), upper(?), upper(?), lower(12), upper(NULL), lower(1.5)",
                           json::array({"ЄІЇҐ Привіт ABC", "єіїґ straße", "ß"}));
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["rows"][0], json::parse(R"(["єіїґ привіт abc", "ЄІЇҐ STRASSE", "SS", 12, null, 1.5])"));
    EXPECT_TRUE(r.body["rows"][0][3].is_number_integer());
    wire->rollback(sid);
}

TEST_F(ServerTest, FailedStatementsAnswer400AndLeaveTheSessionUsable) {
    auto sid = wire->begin();
    ASSERT_EQ(wire->execute(sid, "CREATE TABLE t (v)").status, 200);
    ASSERT_EQ(wire->execute(sid, "INSERT INTO t VALUES (?)", json::array({1})).status, 200);
    struct Case {
        const char* name;
        std::string sql;
        json params;
        std::string detail;
    };
    const Case cases[] = {
        {"syntax", "SELEC 1", json::array(), "SQL Execution Error: near \"SELEC\": syntax error"},
        {"missing table", "SELECT * FROM nowhere", json::array(),
         "SQL Execution Error: no such table: nowhere"},
        {"list parameter", "INSERT INTO t VALUES (?)", json::parse("[[1, 2]]"),
         "SQL Execution Error: Error binding parameter 1: type 'list' is not supported"},
        {"too many parameters", "INSERT INTO t VALUES (?)", json::array({1, 2}),
         "SQL Execution Error: Incorrect number of bindings supplied. The current statement uses 1, and "
         "there "
         "are 2 supplied."},
        {"second statement", "INSERT INTO t VALUES (5); DELETE FROM t", json::array(),
         "SQL Execution Error: You can only execute one statement at a time."},
        {"attach", "ATTACH DATABASE 'other.db' AS other", json::array(),
         "SQL Execution Error: not authorized"},
        {"extension", "SELECT load_extension('x')", json::array(),
         "SQL Execution Error: not authorized to use function: load_extension"},
        {"vacuum into a file", "VACUUM INTO 'copy.db'", json::array(),
         "SQL Execution Error: cannot VACUUM from within a transaction"},
    };
    for (const Case& c : cases) {
        auto r = wire->execute(sid, c.sql, c.params);
        EXPECT_EQ(r.status, 400) << c.name;
        EXPECT_EQ(detail_of(r), c.detail) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir / "other.db"));
    EXPECT_FALSE(fs::exists(dir / "copy.db"));
    // A trailing semicolon or comment is still one statement.
    EXPECT_EQ(wire->execute(sid, "INSERT INTO t VALUES (2);  -- second row").status, 200);
    EXPECT_EQ(wire->commit(sid).status, 200);
    EXPECT_EQ(count_rows("t"), 2);
}

// A commit asked again (its reply was lost) is answered as the first one was, and commits nothing
// more; every other request of an ended session answers 404.
TEST_F(ServerTest, EndedSessionsAnswer404AndACommitAskedAgainAsTheFirst) {
    auto sid = wire->begin();
    wire->execute(sid, "CREATE TABLE t (v)");
    wire->execute(sid, "INSERT INTO t VALUES (1)");
    EXPECT_EQ(wire->commit(sid).status, 200);
    auto again = wire->commit(sid);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.text, R"({"status":"committed"})");
    EXPECT_EQ(wire->execute(sid, "SELECT 1").status, 404);
    EXPECT_EQ(wire->rollback(sid).status, 404);
    // Kept a while only.
    server->advance(server::ENDED_KEPT + 1);
    again = wire->commit(sid);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.text, R"({"detail":"Session not found or timed out"})");

    auto other = wire->begin();
    wire->execute(other, "INSERT INTO t VALUES (2)");
    EXPECT_EQ(wire->rollback(other).status, 200);
    EXPECT_EQ(wire->execute(other, "SELECT 1").status, 404);
    EXPECT_EQ(wire->rollback(other).status, 404);
    EXPECT_EQ(wire->commit("00000000-0000-4000-8000-000000000000").status, 404);
    EXPECT_EQ(count_rows("t"), 1) << "the rolled-back insert is gone";
}

// A begin sent again under its name (its reply was lost) gets the session the first one opened; a
// begin of that name on the other file is a begin of its own.
TEST_F(ServerTest, ABeginSentAgainGetsTheSessionTheFirstOpened) {
    auto first = wire->post("/api/session/begin?db_name=Virure_zaz.db&begin_id=b1");
    auto again = wire->post("/api/session/begin?db_name=Virure_zaz.db&begin_id=b1");
    ASSERT_EQ(first.status, 200);
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(again.body["session_id"], first.body["session_id"]);
    EXPECT_EQ(server->app().session_count(), 1u);
    auto other = wire->post("/api/session/begin?db_name=Invoices_history.db&begin_id=b1");
    ASSERT_EQ(other.status, 200);
    EXPECT_NE(other.body["session_id"], first.body["session_id"]);
    EXPECT_EQ(wire->commit(first.body["session_id"].get<std::string>()).status, 200);
    EXPECT_EQ(wire->commit(other.body["session_id"].get<std::string>()).status, 200);
    EXPECT_EQ(server->app().session_count(), 0u);
}

TEST_F(ServerTest, AFailingCommitAnswers500AndEndsTheSession) {
    auto sid = wire->begin();
    wire->execute(sid, "CREATE TABLE parent (id INTEGER PRIMARY KEY)");
    wire->execute(sid, "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
    ASSERT_EQ(wire->commit(sid).status, 200);

    sid = wire->begin();
    EXPECT_EQ(wire->execute(sid, "INSERT INTO child VALUES (7)").status, 200) << "checked only at the commit";
    auto r = wire->commit(sid);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.text, R"({"detail":"Failed to commit: FOREIGN KEY constraint failed"})");
    EXPECT_EQ(server->app().session_count(), 0u);
    r = wire->commit(sid);
    EXPECT_EQ(r.status, 500) << "asked again, the same failure";
    EXPECT_EQ(r.text, R"({"detail":"Failed to commit: FOREIGN KEY constraint failed"})");
    EXPECT_EQ(count_rows("child"), 0);
}

TEST_F(ServerTest, IdleSessionsAreRolledBackAfterSixtySeconds) {
    auto setup = wire->begin();
    wire->execute(setup, "CREATE TABLE t (v)");
    wire->commit(setup);

    auto idle = wire->begin();
    wire->execute(idle, "INSERT INTO t VALUES (1)");
    auto busy = wire->begin("Invoices_history.db");
    // Exactly 60 s is not yet idle; the busy session keeps renewing itself.
    server->advance(60.0);
    EXPECT_EQ(wire->execute(busy, "SELECT 1").status, 200);
    EXPECT_EQ(server->app().session_count(), 2u);  // idle and busy still open
    server->advance(30.0);
    EXPECT_EQ(wire->execute(busy, "SELECT 1").status, 200);  // this request's clean-up ends `idle`
    // The timer's clean-up may have been first; its line then follows a moment later.
    const std::string line = "[API SERVER] Session " + idle + " timed out and was rolled back.";
    EXPECT_TRUE(testkit::eventually([&] { return server->printed(line); }));
    EXPECT_EQ(wire->execute(idle, "SELECT 1").status, 404);
    EXPECT_EQ(wire->commit(idle).status, 404);
    EXPECT_EQ(count_rows("t"), 0);

    server->advance(59.0);
    EXPECT_EQ(wire->commit(busy).status, 200) << "a session with steady requests never times out";
}

TEST_F(ServerTest, PingDoesNotCleanUp) {
    auto sid = wire->begin();
    server->advance(120.0);
    wire->get("/api/ping");
    EXPECT_EQ(server->app().session_count(), 1u);
    EXPECT_EQ(wire->execute(sid, "SELECT 1").status, 404) << "the execute's own clean-up ends it";
}

TEST_F(ServerTest, StoppingTheServerRollsBackOpenSessions) {
    auto setup = wire->begin();
    wire->execute(setup, "CREATE TABLE t (v)");
    wire->commit(setup);
    auto sid = wire->begin();
    wire->execute(sid, "INSERT INTO t VALUES (1)");
    wire.reset();
    server->stop();
    EXPECT_EQ(server->app().session_count(), 0u);
    EXPECT_EQ(count_rows("t"), 0);
    server->start();
    Wire again(server->port());
    EXPECT_EQ(again.execute(sid, "SELECT 1").status, 404);
    EXPECT_EQ(again.get("/api/ping").status, 200);
}

// A connection to the server that stays open after its first reply, as a client's pool keeps it.
class KeptConnection {
  public:
    explicit KeptConnection(int port) {
        fd_ = connect_loopback(port);
        if (fd_ < 0) throw std::runtime_error("connect");
        const std::string ping = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        send(fd_, ping.data(), ping.size(), 0);
        std::string got;
        char buf[1024];
        while (got.find("}") == std::string::npos) {
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) throw std::runtime_error("no reply");
            got.append(buf, static_cast<std::size_t>(n));
        }
        if (got.find("Connection: close") != std::string::npos) throw std::runtime_error("not kept alive");
    }
    ~KeptConnection() { close(fd_); }
    // Whether the server has closed its side (read until the end, bounded).
    bool closed_by_server() {
        timeval tv{30, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[256];
        return recv(fd_, buf, sizeof buf, 0) == 0;
    }

  private:
    int fd_ = -1;
};

// The keep-alive time here is far longer than the wait below: a stop that waited for idle
// connections would not be done in time.
TEST_F(ServerTest, StoppingDoesNotWaitForIdleKeptAliveConnections) {
    RunningServer kept(dir, settings, 300);
    KeptConnection first(kept.port());
    KeptConnection second(kept.port());
    // The program's own pooled client keeps its connection too, with a session open on it.
    auto begun = database::make_post_request(kept.url() + "/api/session/begin",
                                             {{"X-Token", config::DEFAULT_API_TOKEN}},
                                             {{"db_name", "Virure_zaz.db"}}, std::nullopt, 10.0);
    ASSERT_EQ(begun.status, 200) << begun.body;
    ASSERT_EQ(kept.app().session_count(), 1u);

    auto stopped = std::async(std::launch::async, [&] { kept.stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the stop waited for idle client connections";
    EXPECT_EQ(kept.app().session_count(), 0u) << "the open session was rolled back at the stop";
    EXPECT_TRUE(first.closed_by_server());
    EXPECT_TRUE(second.closed_by_server());

    // Started again, it serves the pooled client on a fresh connection.
    kept.start();
    auto again = database::make_post_request(kept.url() + "/api/session/begin",
                                             {{"X-Token", config::DEFAULT_API_TOKEN}},
                                             {{"db_name", "Virure_zaz.db"}}, std::nullopt, 10.0);
    EXPECT_EQ(again.status, 200) << again.body;
    auto stopped_again = std::async(std::launch::async, [&] { kept.stop(); });
    ASSERT_EQ(stopped_again.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST_F(ServerTest, UnknownPathsAnswer404WithADetail) {
    auto r = wire->get("/api/nothing");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.text, R"({"detail":"Not Found"})");
}

// A server given no console of its own writes its lines through the program's one console, so a
// program that gathers its lines (or a test) sees them all.
TEST(ServerConsole, WithoutItsOwnConsoleTheLinesGoThroughTheProgramsConsole) {
    std::mutex mutex;
    std::vector<std::string> lines;
    console::Sink before = console::set_sink([&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    });
    const fs::path dir = make_temp_dir("console");
    server::ServerOptions options;
    options.db_root = dir;
    options.settings_file = dir / "backup_settings.json";
    options.keep_alive_timeout = 1;
    std::string sid;
    {
        server::App app(options);
        const int port = app.bind("127.0.0.1", 0);
        ASSERT_GT(port, 0);
        std::thread serving([&] { app.serve(); });
        Wire wire(port);
        sid = wire.begin();
        app.stop();
        serving.join();
    }
    console::set_sink(before);
    fs::remove_all(dir);
    std::lock_guard lock(mutex);
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "[API SERVER] Session " + sid + " started for Virure_zaz.db"),
        lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[API SERVER] Session " + sid + " rolled back: the server stopped."),
              lines.end());
}

}  // namespace
