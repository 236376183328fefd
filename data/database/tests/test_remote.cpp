// Client blocks against the real server on loopback, and the request rules against a scripted server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "config/config.h"
#include "database/connection_internal.h"
#include "database/database.h"
#include "database/queries.h"
#include "phrasebook/phrasebook.h"
#include "server/server.h"
#include "testkit/hostile_http.h"

namespace fs = std::filesystem;
using database::Connection;
using database::get_safe_db_connection;
using database::RemoteDatabaseConnection;
using database::RemoteError;
using database::RemoteTiming;
using database::Value;

namespace {

// A store at `path` reached as config's network values say (the test points config at its server).
database::Store client_store(const std::string& path) {
    const database::Stores stores = database::Stores::from_config();
    return {path, stores.mode, stores.server};
}

fs::path temp_dir(const std::string& tag) {
    fs::path d =
        fs::temp_directory_path() / ("quorvel_" + tag + "_" + std::to_string(std::random_device{}()));
    fs::create_directories(d);
    return d;
}

// config reads its settings from this folder for the whole test program.
const fs::path& settings_dir() {
    static const fs::path dir = [] {
        fs::path d = temp_dir("settings");
        setenv("QUORVEL_BASE_DIR", d.c_str(), 1);
        return d;
    }();
    return dir;
}

class ConfigEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        settings_dir();
        config::reload();
    }
    void TearDown() override { fs::remove_all(settings_dir()); }
};
const auto* const config_environment = ::testing::AddGlobalTestEnvironment(new ConfigEnvironment);

void set_mode(const std::string& mode, int port) {
    setenv("QUORVEL_BASE_DIR", settings_dir().c_str(), 1);  // other suites of this program move it
    std::ofstream(settings_dir() / "backup_settings.json")
        << R"({"database_mode": ")" << mode << R"(", "server_ip": "127.0.0.1", "server_port": )" << port
        << "}";
    config::reload();
}

// The real server over a temporary folder, with an injected clock.
class LiveServer {
  public:
    explicit LiveServer(fs::path root) {
        server::ServerOptions o;
        o.db_root = std::move(root);
        o.settings_file = settings_dir() / "backup_settings.json";
        o.clock = [this] { return clock.load(); };
        o.console = [](const std::string&) {};
        o.keep_alive_timeout = 1;
        app = std::make_unique<server::App>(o);
        port = app->bind("127.0.0.1", 0);
        thread = std::thread([this] { app->serve(); });
    }
    ~LiveServer() {
        app->stop();
        thread.join();
    }
    std::unique_ptr<server::App> app;
    std::thread thread;
    int port = 0;
    std::atomic<double> clock{1'700'000'000.0};
};

class ClientBlocks : public ::testing::Test {
  protected:
    void SetUp() override {
        served = temp_dir("served");
        server = std::make_unique<LiveServer>(served);
        set_mode("client", server->port);
        // A client names the file only; its own folder does not matter.
        path = "/somewhere/else/Virure_zaz.db";
        database::set_remote_timing(RemoteTiming{});
    }
    void TearDown() override {
        set_mode("local", 8000);
        server.reset();
        fs::remove_all(served);
    }
    long long count(const std::string& table = "t") {
        return get_safe_db_connection(client_store(path), [&](Connection& c) {
            return c.execute("SELECT COUNT(*) FROM " + table).fetchone()->at(0).as_int();
        });
    }

    fs::path served;
    std::unique_ptr<LiveServer> server;
    std::string path;
};

TEST_F(ClientBlocks, BlocksCommitAndRollBackOnTheServer) {
    ASSERT_EQ(config::DATABASE_MODE(), "client");
    get_safe_db_connection(client_store(path), [](Connection& c) {
        EXPECT_TRUE(c.is_remote());
        c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
        c.execute("INSERT INTO t (v) VALUES (?)", {1});
    });
    EXPECT_TRUE(fs::exists(served / "Virure_zaz.db"));
    EXPECT_EQ(count(), 1);

    struct Custom : std::runtime_error {
        Custom() : std::runtime_error("custom") {}
    };
    EXPECT_THROW(get_safe_db_connection(client_store(path),
                                        [](Connection& c) {
                                            c.execute("INSERT INTO t (v) VALUES (2)");
                                            throw Custom();
                                        }),
                 Custom);
    // In client mode a table made by a failing block goes with the rest of it.
    try {
        get_safe_db_connection(client_store(path), [](Connection& c) {
            c.execute("CREATE TABLE made (x)");
            c.execute("INSERT INTO made (nope) VALUES (1)");
        });
        FAIL() << "the block should fail";
    } catch (const RemoteError& e) {
        EXPECT_EQ(
            std::string(e.what()),
            R"(Remote SQL Execute Error: Server Error 400: {"detail":"SQL Execution Error: table made has no column named nope"})");
    }
    EXPECT_EQ(count(), 1);
    EXPECT_THROW(count("made"), RemoteError);
    EXPECT_EQ(server->app->session_count(), 0u) << "every block ended its session";
}

TEST_F(ClientBlocks, AKeptConnectionTheServerClosedIsReplaced) {
    get_safe_db_connection(client_store(path), [](Connection& c) { c.execute("CREATE TABLE t (v)"); });
    // The server closes an idle kept-alive connection after 1 s here.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    get_safe_db_connection(client_store(path), [](Connection& c) { c.execute("INSERT INTO t VALUES (1)"); });
    EXPECT_EQ(count(), 1);
}

TEST_F(ClientBlocks, AFailedStatementLeavesTheSessionUsable) {
    get_safe_db_connection(client_store(path),
                           [](Connection& c) { c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v)"); });
    get_safe_db_connection(client_store(path), [](Connection& c) {
        c.execute("INSERT INTO t (v) VALUES ('kept')");
        EXPECT_THROW(c.execute("INSERT INTO nowhere VALUES (1)"), RemoteError);
        // A batch stops at its first failing row; the rows after it are never sent.
        EXPECT_THROW(
            c.executemany("INSERT INTO t (id, v) VALUES (?, ?)", {{10, "a"}, {10, "dup"}, {11, "never"}}),
            RemoteError);
    });
    auto rows = get_safe_db_connection(client_store(path), [](Connection& c) {
        return c.execute("SELECT v FROM t ORDER BY id").fetchall();
    });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0].as_text(), "kept");
    EXPECT_EQ(rows[1][0].as_text(), "a");
}

TEST_F(ClientBlocks, ACommitTheServerRefusesFailsTheBlock) {
    get_safe_db_connection(client_store(path), [](Connection& c) { c.execute("CREATE TABLE t (v)"); });
    try {
        get_safe_db_connection(client_store(path), [&](Connection& c) {
            c.execute("INSERT INTO t VALUES (1)");
            server->clock = server->clock.load() + 61.0;  // the session idles out before the commit
        });
        FAIL() << "the refused commit must reach the caller";
    } catch (const RemoteError& e) {
        EXPECT_EQ(std::string(e.what()),
                  R"(Remote commit failed: Server Error 404: {"detail":"Session not found or timed out"})");
    }
    EXPECT_EQ(count(), 0);

    // The server's own commit fails: a deferred foreign key is checked only then.
    get_safe_db_connection(client_store(path), [](Connection& c) {
        c.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
        c.execute("CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
    });
    try {
        get_safe_db_connection(client_store(path),
                               [](Connection& c) { c.execute("INSERT INTO child VALUES (7)"); });
        FAIL() << "the failed commit must reach the caller";
    } catch (const RemoteError& e) {
        EXPECT_EQ(
            std::string(e.what()),
            R"(Remote commit failed: Server Error 500: {"detail":"Failed to commit: FOREIGN KEY constraint failed"})");
    }
    EXPECT_EQ(count("child"), 0);
    EXPECT_EQ(server->app->session_count(), 0u);
}

TEST_F(ClientBlocks, OpeningErrorsNameTheCause) {
    struct Case {
        const char* name;
        std::string path;
        std::function<void()> arrange;
        std::string expected_prefix;
    };
    int port = server->port;
    const Case cases[] = {
        {"forbidden file", "/x/other.db", [] {},
         R"(API Server Connection Error: Failed to start session: {"detail":"Forbidden database file name"})"},
        {"wrong token", path, [port] { config::set_network_values("127.0.0.1", port, "not-the-token"); },
         R"(API Server Connection Error: Failed to start session: {"detail":"Unauthorized: Invalid API Token"})"},
        {"no server", path, [] { config::set_network_values("127.0.0.1", 1, config::DEFAULT_API_TOKEN); },
         "API Server Connection Error: Failed to connect to 127.0.0.1 port 1"},
    };
    database::set_remote_timing(RemoteTiming{1.0, 1.0, 3, 0.01});
    for (const Case& c : cases) {
        c.arrange();
        try {
            get_safe_db_connection(client_store(c.path),
                                   [](Connection&) { ADD_FAILURE() << "the block must not run"; });
            ADD_FAILURE() << c.name;
        } catch (const RemoteError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.expected_prefix, 0), 0u) << c.name << ": " << e.what();
        }
    }
    EXPECT_EQ(server->app->session_count(), 0u);
}

// What went wrong is told by its kind in the window's language: a refused token, an address where
// something else than this program's server answers, a session the server no longer knew when the
// commit came. Never the raw reply (a JSON refusal, a web page); a refusal of the server's own keeps
// its words.
TEST_F(ClientBlocks, FailuresAreToldByTheirKindInTheWindowsLanguage) {
    get_safe_db_connection(client_store(path), [](Connection& c) { c.execute("CREATE TABLE t (v)"); });
    const std::string page =
        "<!DOCTYPE html><html><head><title>Welcome</title></head><body>It works!</body></html>";
    testkit::HostileHttp web_page([&](const std::string&) { return testkit::HostileAnswer::body(page); });
    testkit::HostileHttp web_refusal(
        [&](const std::string&) { return testkit::HostileAnswer::body("<html>404 Not Found</html>", 404); });
    testkit::HostileHttp not_http(
        [&](const std::string&) { return testkit::HostileAnswer::raw_text("SSH-2.0-OpenSSH_9.6\r\n"); });
    testkit::HostileHttp other_json([&](const std::string&) {
        return testkit::HostileAnswer::body(R"({"status": "ok", "version": 2})");
    });
    const int port = server->port;
    struct Case {
        const char* what;
        std::string path;
        std::function<void()> arrange;
        database::FailureKind kind;
        const char* key;  // the words, or none for a refusal of no known kind
    };
    const Case cases[] = {
        {"a wrong token", path, [&] { config::set_network_values("127.0.0.1", port, "not-the-token"); },
         database::FailureKind::token_refused, "store_token_refused"},
        {"a web server's page", path,
         [&] { config::set_network_values("127.0.0.1", web_page.port(), config::DEFAULT_API_TOKEN); },
         database::FailureKind::not_server, "store_not_server"},
        {"a web server's refusal", path,
         [&] { config::set_network_values("127.0.0.1", web_refusal.port(), config::DEFAULT_API_TOKEN); },
         database::FailureKind::not_server, "store_not_server"},
        {"a service that does not speak HTTP", path,
         [&] { config::set_network_values("127.0.0.1", not_http.port(), config::DEFAULT_API_TOKEN); },
         database::FailureKind::not_server, "store_not_server"},
        {"an HTTP service answering other JSON", path,
         [&] { config::set_network_values("127.0.0.1", other_json.port(), config::DEFAULT_API_TOKEN); },
         database::FailureKind::not_server, "store_not_server"},
        {"the session gone before the commit", path,
         [&] { config::set_network_values("127.0.0.1", port, config::DEFAULT_API_TOKEN); },
         database::FailureKind::session_gone, "store_session_gone"},
        {"a file the server refuses", "/x/other.db", [] {}, database::FailureKind::refused, nullptr},
    };
    database::set_remote_timing(RemoteTiming{1.0, 1.0, 3, 0.01});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        try {
            get_safe_db_connection(client_store(c.path), [&](Connection& conn) {
                conn.execute("INSERT INTO t VALUES (1)");
                server->clock = server->clock.load() + 61.0;  // only a session that was begun idles out
            });
            ADD_FAILURE() << "the failure must reach the caller";
        } catch (const RemoteError& e) {
            EXPECT_EQ(database::failure_kind(e), c.kind) << e.what();
            for (const char* lang : {"uk", "en"}) {
                const std::string told = database::failure_reason(e, lang);
                // A refusal of no known kind: told as one, the server's words only on a line after it.
                EXPECT_EQ(told.substr(0, told.find('\n')),
                          phrasebook::get_t(c.key ? c.key : "store_refused_other", lang))
                    << lang;
                if (c.key) {
                    EXPECT_EQ(told.find("Unauthorized"), std::string::npos) << told;
                    EXPECT_EQ(told.find('<'), std::string::npos) << told;
                }
            }
        }
    }
    database::set_remote_timing(RemoteTiming{});
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(server->app->session_count(), 0u);
}

// A server of another version offers only the engine's functions and lower/upper: client blocks
// search with LOWER(col) LIKE LOWER(?), local blocks keep the faster qv_search.
TEST_F(ClientBlocks, SearchesUseOnlyWhatEveryServerOffers) {
    database::Params params;
    std::string clause =
        database::open_search_clause(database::Stores::from_config().history(), "іван", params);
    EXPECT_EQ(clause.find("qv_search"), std::string::npos) << clause;
    EXPECT_NE(clause.find("LIKE LOWER(?)"), std::string::npos) << clause;
    get_safe_db_connection(client_store(path), [&](Connection& c) {
        c.execute(
            "CREATE TABLE invoices (patient TEXT, invoice_num TEXT, clinic TEXT, doctor TEXT, doctor_email "
            "TEXT, "
            "technician TEXT, notes TEXT)");
        c.execute("INSERT INTO invoices (patient) VALUES ('ІВАН Петренко')");
        auto found = c.execute("SELECT patient FROM invoices WHERE 1=1" + clause + " )", params).fetchall();
        ASSERT_EQ(found.size(), 1u);
    });
    set_mode("local", 8000);
    params.clear();
    EXPECT_NE(database::open_search_clause(database::Stores::from_config().history(), "іван", params)
                  .find("qv_search"),
              std::string::npos);
}

TEST_F(ClientBlocks, RemoteCursorsAndRows) {
    get_safe_db_connection(
        client_store(path),
        [](Connection& c) {
            auto fresh = c.cursor();
            EXPECT_FALSE(fresh.description());
            EXPECT_EQ(fresh.rowcount(), -1);
            EXPECT_FALSE(fresh.lastrowid());
            EXPECT_FALSE(fresh.fetchone());

            auto cur = c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
            cur.execute("INSERT INTO t (v) VALUES (?)", {"a"});
            EXPECT_EQ(cur.description(), std::vector<std::string>{}) << "an empty list, not null";
            EXPECT_EQ(cur.lastrowid(), 1);
            EXPECT_EQ(cur.rowcount(), 1);
            EXPECT_TRUE(cur.fetchall().empty());
            c.executemany("INSERT INTO t (v) VALUES (?)", {{"b"}, {"c"}});

            cur.execute("SELECT id, v AS Name, v AS Name FROM t ORDER BY id");
            auto first = cur.fetchone();
            EXPECT_EQ(first->keys(), (std::vector<std::string>{"id", "Name", "Name"}));
            EXPECT_EQ((*first)["Name"].as_text(), "a");
            EXPECT_TRUE((*first)["name"].is_null()) << "names are exact on a client";
            EXPECT_TRUE((*first)["absent"].is_null());
            EXPECT_EQ((*first)[-1].as_text(), "a");
            EXPECT_THROW(first->at(3), std::out_of_range);
            EXPECT_EQ(cur.fetchall().size(), 2u);
            EXPECT_FALSE(cur.fetchone());
            cur.execute("SELECT v FROM t WHERE id = ?", {2});
            EXPECT_EQ(cur.fetchone()->at(0).as_text(), "b") << "a new execute starts again at the first row";
        },
        {.named_rows = true});
}

// One piece of data code, run in a local block and in a client block, gives the same rows.
std::vector<std::vector<Value>> sample_work(Connection& c) {
    c.execute(
        "CREATE TABLE IF NOT EXISTS invoices (id INTEGER PRIMARY KEY AUTOINCREMENT, patient TEXT, total "
        "REAL, "
        "paid INTEGER, notes TEXT)");
    c.executemany(
        "INSERT INTO invoices (patient, total, paid, notes) VALUES (?, ?, ?, ?)",
        {{"ЄВА Іванова", 150.0, true, nullptr}, {"Straße", 12.5, false, "x"}, {"Ґалина", 1e16, 2, ""}});
    c.execute("UPDATE invoices SET notes = upper(patient) WHERE paid = ?", {false});
    std::vector<std::vector<Value>> out;
    for (const auto& row : c.execute("SELECT id, patient, total, paid, notes, lower(patient) FROM invoices "
                                     "WHERE LOWER(patient) LIKE "
                                     "LOWER(?) OR paid = 0 ORDER BY id",
                                     {"%іван%"})
                               .fetchall())
        out.push_back(row.values());
    // Rows handed on one by one are the rows fetchall gives, named like the cursor's other rows.
    c.set_named_rows(true);
    auto cur = c.cursor();
    std::vector<std::vector<Value>> each;
    cur.execute_each(
        "SELECT id, patient, total, paid, notes, lower(patient) FROM invoices WHERE LOWER(patient) "
        "LIKE LOWER(?) OR paid = 0 ORDER BY id",
        {"%іван%"}, [&](database::Row&& row) {
            EXPECT_EQ(row["patient"], row[1]);
            each.push_back(row.values());
        });
    EXPECT_EQ(each, out);
    EXPECT_FALSE(cur.fetchone()) << "nothing is kept";
    EXPECT_EQ(cur.description()->size(), 6u);
    return out;
}

TEST_F(ClientBlocks, LocalAndClientBlocksGiveTheSameRows) {
    auto remote_rows = get_safe_db_connection(client_store(path), sample_work);
    set_mode("local", 8000);
    fs::path local_dir = temp_dir("local_same");
    auto local_rows =
        get_safe_db_connection(database::Store::local((local_dir / "Virure_zaz.db").string()), sample_work);
    fs::remove_all(local_dir);
    ASSERT_EQ(local_rows.size(), 2u);
    EXPECT_EQ(local_rows, remote_rows);
    EXPECT_EQ(local_rows[1][4].as_text(), "STRASSE");
}

// A result of many megabytes, which the client reads in pieces side by side, holds the rows that a
// local read of the same file gives: texts that look like the reply's own parts among them.
TEST_F(ClientBlocks, ALargeResultReadInPiecesHoldsTheRowsOfALocalRead) {
    const std::string select = "SELECT * FROM t ORDER BY id";
    auto read = [&](Connection& c) {
        std::vector<std::vector<Value>> rows;
        c.cursor().execute_each(select, {}, [&](database::Row&& row) {
            EXPECT_EQ(row["id"], row[0]);
            rows.push_back(row.values());
        });
        return rows;
    };
    const std::uint64_t before = database::detail::replies_read_in_pieces();
    const auto remote_rows = get_safe_db_connection(
        client_store(path),
        [&](Connection& c) {
            c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, kind TEXT, half REAL, n INTEGER, odd)");
            c.execute(
                "WITH RECURSIVE x(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM x WHERE i < 120000) "
                "INSERT INTO t (kind, half, n, odd) SELECT CASE i % 7 WHEN 0 THEN 'a],[b' "
                "WHEN 1 THEN '\"rows\":[[1],[2]]' WHEN 2 THEN 'quote \" and back \\ slash\\' "
                "WHEN 3 THEN 'Коронка ' || i WHEN 4 THEN NULL WHEN 5 THEN char(9) || '],' ELSE '[' END, "
                "i * 0.5, i * 1000003, CASE i % 3 WHEN 0 THEN 1e16 WHEN 1 THEN 'x' || i ELSE NULL END FROM "
                "x");
            return read(c);
        },
        {.named_rows = true});
    EXPECT_EQ(database::detail::replies_read_in_pieces() - before, 1u);
    set_mode("local", 8000);
    const auto local_rows = get_safe_db_connection(
        database::Store::local((served / "Virure_zaz.db").string()), read, {.named_rows = true});
    ASSERT_EQ(local_rows.size(), 120000u);
    EXPECT_TRUE(local_rows == remote_rows);
}

// A scripted server that counts the requests of each route and answers as the test says.
class ScriptedServer {
  public:
    using Script = std::function<void(const httplib::Request&, httplib::Response&)>;
    explicit ScriptedServer(Script script) : script_(std::move(script)) {
        http_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard g(m_);
                seen_.push_back(req.path +
                                (req.has_param("session_id") ? "?" + req.get_param_value("session_id") : ""));
                std::string query;
                for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
                wire_.push_back({req.path, query, req.get_header_value("X-Token"), req.body});
            }
            script_(req, res);
        });
        http_.set_keep_alive_timeout(1);
        port_ = http_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { http_.listen_after_bind(); });
    }
    ~ScriptedServer() {
        while (!http_.is_running()) std::this_thread::yield();
        http_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> seen() {
        std::lock_guard g(m_);
        return seen_;
    }
    // Each request as it arrived: path, decoded query, X-Token and body.
    struct Sent {
        std::string path, query, token, body;
        bool operator==(const Sent&) const = default;
    };
    std::vector<Sent> wire() {
        std::lock_guard g(m_);
        return wire_;
    }
    int count(const std::string& path) {
        auto all = seen();
        return static_cast<int>(std::count_if(all.begin(), all.end(),
                                              [&](const std::string& s) { return s.rfind(path, 0) == 0; }));
    }

  private:
    Script script_;
    httplib::Server http_;
    std::thread thread_;
    int port_ = 0;
    std::mutex m_;
    std::vector<std::string> seen_;
    std::vector<Sent> wire_;
};

void reply(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
}

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Short time-outs; the scripted slow replies take well over them.
const RemoteTiming quick{1.0, 1.0, 3, 0.01};

// Answers begin with a session and the route named `path` as `behave` says; other routes succeed.
ScriptedServer::Script route(const std::string& path, std::function<void(httplib::Response&)> behave) {
    return [path, behave](const httplib::Request& req, httplib::Response& res) {
        if (req.path == path) return behave(res);
        if (req.path == "/api/session/begin") return reply(res, 200, R"({"session_id": "s1"})");
        if (req.path == "/api/session/execute")
            return reply(res, 200, R"({"columns": [], "rows": [], "lastrowid": null, "rowcount": -1})");
        if (req.path == "/api/session/commit") return reply(res, 200, R"({"status": "committed"})");
        return reply(res, 200, R"({"status": "rolled_back"})");
    };
}

TEST(RequestRules, GatewayRepliesAreTriedAgainOtherRepliesAreNot) {
    struct Case {
        int status;
        int tries;
    };
    for (Case c :
         {Case{503, 3}, Case{502, 3}, Case{504, 3}, Case{500, 1}, Case{404, 1}, Case{401, 1}, Case{400, 1}}) {
        ScriptedServer s(
            route("/api/session/begin", [c](httplib::Response& res) { reply(res, c.status, "{}"); }));
        RemoteDatabaseConnection conn("/x/Virure_zaz.db", s.url(), "t", quick);
        try {
            conn.open();
            ADD_FAILURE() << c.status;
        } catch (const RemoteError& e) {
            // A gateway that answers every try in the server's place: the server cannot be reached.
            std::string expected = c.tries == 3
                                       ? "API Server Connection Error: Request failed after maximum retries"
                                       : "API Server Connection Error: Failed to start session: {}";
            EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << c.status << ": " << e.what();
            EXPECT_EQ(database::failure_kind(e) == database::FailureKind::unreachable, c.tries == 3)
                << c.status;
        }
        EXPECT_EQ(s.count("/api/session/begin"), c.tries) << c.status;
        EXPECT_FALSE(conn.session_id());
    }
}

TEST(RequestRules, AStatementThatMayHaveArrivedIsNotSentAgainACommitIsAskedAgain) {
    {
        ScriptedServer s(route("/api/session/execute", [](httplib::Response& res) {
            sleep_s(2.5);
            reply(res, 200, "{}");
        }));
        RemoteDatabaseConnection conn("/x/Virure_zaz.db", s.url(), "t", quick);
        conn.open();
        try {
            conn.execute("INSERT INTO t VALUES (1)");
            ADD_FAILURE() << "the time-out must reach the caller";
        } catch (const RemoteError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Remote SQL Execute Error: Operation timed out", 0), 0u)
                << e.what();
        }
        EXPECT_EQ(s.count("/api/session/execute"), 1);
        conn.close();
        EXPECT_EQ(s.count("/api/session/rollback"), 1);
    }
    {
        // A server that keeps no outcomes: the first commit's reply is lost to the time-out, and
        // asked again it no longer knows the session. The outcome is unknown and said to be so,
        // never "failed".
        std::atomic<int> commits{0};
        ScriptedServer s(route("/api/session/commit", [&](httplib::Response& res) {
            if (commits++ == 0) {
                sleep_s(2.5);
                return reply(res, 200, R"({"status": "committed"})");
            }
            reply(res, 404, R"({"detail":"Session not found or timed out"})");
        }));
        RemoteDatabaseConnection conn("/x/Virure_zaz.db", s.url(), "t", quick);
        conn.open();
        conn.execute("INSERT INTO t VALUES (1)");
        EXPECT_THROW(conn.commit(), database::CommitUnknown);
        EXPECT_EQ(s.count("/api/session/commit"), 2);
        EXPECT_FALSE(conn.session_id());
        conn.close();
        EXPECT_EQ(s.count("/api/session/rollback"), 0) << "close after commit sends nothing";
    }
    {
        // A begin that timed out is safe to send again.
        ScriptedServer s(route("/api/session/begin", [](httplib::Response& res) {
            sleep_s(2.5);
            reply(res, 200, R"({"session_id": "late"})");
        }));
        RemoteDatabaseConnection conn("/x/Virure_zaz.db", s.url(), "t", quick);
        EXPECT_THROW(conn.open(), RemoteError);
        EXPECT_EQ(s.count("/api/session/begin"), 3);
    }
}

TEST(RequestRules, SessionEndsAndBatchesSendWhatTheyShould) {
    ScriptedServer s(route("/none", [](httplib::Response&) {}));
    RemoteDatabaseConnection conn("C:\\lab\\data\\Invoices_history.db", s.url(), "t", quick);
    EXPECT_EQ(conn.db_name(), "Invoices_history.db");
    conn.commit();  // no session yet: nothing is sent
    conn.open();
    conn.executemany("INSERT INTO t VALUES (?)", {{1}, {2}, {3}});
    conn.executemany("INSERT INTO t VALUES (?)", {});
    EXPECT_EQ(s.count("/api/session/execute?s1"), 3);
    conn.close();
    conn.close();
    EXPECT_EQ(s.count("/api/session/rollback"), 1);
    EXPECT_THROW(conn.cursor(), RemoteError);
    EXPECT_THROW(conn.execute("SELECT 1"), RemoteError);
    EXPECT_EQ(s.seen().size(), 5u);
}

// What goes over the wire: the token on every request, the file name alone, the session id, and the
// statement with its parameters as a list (an empty one when there are none).
TEST(RequestRules, RequestsCarryTokenSessionAndStatement) {
    using Sent = ScriptedServer::Sent;
    ScriptedServer s(route("/none", [](httplib::Response&) {}));
    RemoteDatabaseConnection conn("/lab/data/Invoices_history.db", s.url(), "Tok_1", quick);
    conn.open();
    EXPECT_EQ(conn.session_id(), "s1");
    conn.execute("SELECT 1");
    conn.execute("INSERT INTO t VALUES (?, ?, ?, ?, ?)", {7, 2.5, "Зуб \"A\"", nullptr, true});
    conn.commit();
    conn.close();
    const std::vector<Sent> expected = {
        // It says that it keeps its connection through the block.
        {"/api/session/begin", "db_name=Invoices_history.db&keeps_connection=1", "Tok_1", ""},
        {"/api/session/execute", "session_id=s1", "Tok_1", R"({"sql":"SELECT 1","params":[]})"},
        {"/api/session/execute", "session_id=s1", "Tok_1",
         R"j({"sql":"INSERT INTO t VALUES (?, ?, ?, ?, ?)","params":[7,2.5,"Зуб \"A\"",null,1]})j"},
        {"/api/session/commit", "session_id=s1", "Tok_1", ""},
    };
    auto sent = s.wire();
    ASSERT_EQ(sent.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(sent[i].path, expected[i].path) << i;
        // A begin carries its own random name beside the file's.
        std::string query = sent[i].query;
        if (i == 0 && query.starts_with("begin_id=") && query.size() > 42 && query[41] == '&')
            query.erase(0, 42);
        EXPECT_EQ(query, expected[i].query) << i << ": " << sent[i].query;
        EXPECT_EQ(sent[i].token, expected[i].token) << i;
        EXPECT_EQ(nlohmann::json::parse(sent[i].body.empty() ? "null" : sent[i].body),
                  nlohmann::json::parse(expected[i].body.empty() ? "null" : expected[i].body))
            << i << ": " << sent[i].body;
    }
}

// A statement or a commit is sent at most once: only the server's own "busy" (nothing ran) is tried
// again. A 502, 503 or 504 from something between client and server answers a statement in the
// server's place (its block is rolled back: nothing stored); a commit so answered may have run, and
// is asked after as one whose reply was lost.
TEST(RequestRules, StatementsAndCommitsAreTriedAgainOnlyWhenTheServerWasBusy) {
    struct Case {
        const char* path;
        int status;
        const char* body;
        int tries;  // 0: asked after until the asking ends
        database::FailureKind kind;
    };
    using K = database::FailureKind;
    const Case cases[] = {
        {"/api/session/execute", 503, R"({"detail": "busy"})", 3, K::busy},
        {"/api/session/execute", 503, "{}", 1, K::reply_lost},
        {"/api/session/execute", 502, "Bad Gateway", 1, K::reply_lost},
        {"/api/session/execute", 504, "Gateway Timeout", 1, K::reply_lost},
        {"/api/session/commit", 503, R"({"detail": "busy"})", 3, K::busy},
        {"/api/session/commit", 502, "Bad Gateway", 0, K::unknown},
        {"/api/session/commit", 504, "<html>504 Gateway Time-out</html>", 0, K::unknown},
        {"/api/session/commit", 500, "<html>Internal Server Error</html>", 0, K::unknown},
    };
    RemoteTiming timing = quick;
    timing.commit_ask_for = 0.3;
    for (const Case& c : cases) {
        ScriptedServer s(route(c.path, [c](httplib::Response& res) { reply(res, c.status, c.body); }));
        RemoteDatabaseConnection conn("/x/Virure_zaz.db", s.url(), "t", timing);
        conn.open();
        const bool execute = std::string(c.path) == "/api/session/execute";
        try {
            conn.execute("INSERT INTO t VALUES (1)");
            conn.commit();
            ADD_FAILURE() << c.path << " " << c.status;
        } catch (const RemoteError& e) {
            std::string expected = c.tries == 3 ? "Request failed after maximum retries"
                                                : "Server Error " + std::to_string(c.status) + ": " + c.body;
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
            EXPECT_EQ(database::failure_kind(e), c.kind) << c.path << " " << c.status << ": " << e.what();
        }
        if (c.tries > 0) {
            EXPECT_EQ(s.count(c.path), c.tries) << c.path << " " << c.status << " " << c.body;
        } else {
            EXPECT_GT(s.count(c.path), 1) << c.path << " " << c.status << " " << c.body;
        }
        if (!execute) {
            EXPECT_EQ(s.count("/api/session/execute"), 1);
        }
    }
}

// A commit answered by a gateway's page after the server committed is asked after and told stored
// by the server's own answer: never "failed", so no second press stores it twice.
TEST(RequestRules, ACommitAnsweredByAGatewayAfterTheServerCommittedIsToldStored) {
    std::atomic<int> commits{0};
    ScriptedServer s(route("/api/session/commit", [&](httplib::Response& res) {
        if (commits++ == 0) return reply(res, 504, "<html><body>504 Gateway Time-out</body></html>");
        reply(res, 200, R"({"status": "committed"})");
    }));
    RemoteDatabaseConnection conn("/x/Virure_zaz.db", s.url(), "t", quick);
    conn.open();
    conn.execute("INSERT INTO t VALUES (1)");
    EXPECT_NO_THROW(conn.commit());
    EXPECT_EQ(s.count("/api/session/commit"), 2);
}

// A block that only read (its layout's upkeep included) and whose reply or end went wrong is a read
// that failed: never a change that may have been stored, nor one that was not; its end is sent once
// and never asked after.
TEST(RequestRules, AReadThatLostItsReplyIsAFailedRead) {
    struct Case {
        const char* what;
        const char* path;
        int status;
        const char* body;
        double delay;  // the reply comes after the client stopped waiting
    };
    const Case cases[] = {
        {"end's reply lost", "/api/session/commit", 200, R"({"status": "committed"})", 2.5},
        {"end answered by a gateway", "/api/session/commit", 504, "<html>504</html>", 0},
        {"end: the session gone", "/api/session/commit", 404,
         R"({"detail":"Session not found or timed out"})", 0},
        {"statement answered by a gateway", "/api/session/execute", 502, "Bad Gateway", 0},
        {"statement's reply lost", "/api/session/execute", 200, "{}", 2.5},
    };
    // A block the user did not ask for (an index made as a screen opens) shows no asking either.
    std::atomic<int> askings{0};
    database::set_commit_asking_listener([&](const database::CommitAsking&) { ++askings; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer s(route(c.path, [c](httplib::Response& res) {
            sleep_s(c.delay);
            reply(res, c.status, c.body);
        }));
        RemoteDatabaseConnection conn("/x/Virure_zaz.db", s.url(), "t", quick);
        conn.open();
        try {
            conn.execute("CREATE INDEX IF NOT EXISTS t_v ON t (v)");
            conn.execute("SELECT v FROM t");
            conn.commit();
            ADD_FAILURE() << "the failure must reach the caller";
        } catch (const RemoteError& e) {
            EXPECT_EQ(database::failure_kind(e), database::FailureKind::read_failed) << e.what();
            for (const char* lang : {"uk", "en"})
                EXPECT_EQ(database::failure_reason(e, lang), phrasebook::get_t("store_read_failed", lang));
        }
        EXPECT_LE(s.count("/api/session/commit"), 1) << "a read's end is never asked after";
    }
    database::set_commit_asking_listener({});
    EXPECT_EQ(askings.load(), 0);
}

TEST(RequestRules, AReplyBeyondTheSizeLimitIsRefused) {
    ScriptedServer s(route("/api/session/execute", [](httplib::Response& res) {
        reply(res, 200,
              R"({"columns": ["v"], "rows": [[")" + std::string(5000, 'x') +
                  R"("]], "lastrowid": null, "rowcount": -1})");
    }));
    RemoteTiming small = quick;
    small.max_reply_bytes = 4096;
    RemoteDatabaseConnection conn("/x/Virure_zaz.db", s.url(), "t", small);
    conn.open();
    try {
        conn.execute("SELECT v FROM t");
        ADD_FAILURE() << "the reply must be refused";
    } catch (const RemoteError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Remote SQL Execute Error: The server's reply is larger than 4096 bytes and was refused");
    }
    EXPECT_EQ(s.count("/api/session/execute"), 1);
}

}  // namespace
