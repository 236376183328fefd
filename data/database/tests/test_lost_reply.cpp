// A reply lost on its way back: the server ran the statement, then the connection closed before the
// client read a byte of the answer. Whatever the client does next, the statement runs at most once,
// and a save is never told it succeeded unless what it stored is there exactly once.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/queries.h"
#include "lossy_proxy/lossy_proxy.h"
#include "phrasebook/phrasebook.h"
#include "server/server.h"
#include "test_queries_env.h"
#include "testkit/testkit.h"

using namespace casestore_test;

namespace {

using testing_proxy::LossyProxy;

database::NewInvoice small_invoice() {
    database::NewInvoice inv;
    inv.clinic_info = {{"name", "Smile Dent"}};
    inv.doctor = "Dr. Smith";
    inv.total = 100.0;
    inv.currency = "₴";
    inv.items =
        formats::json::parse(R"([{"name": "Crown", "teeth": "21", "qty": 1, "price": 100, "total": 100},
                                          {"name": "Inlay", "teeth": "36", "qty": 1, "price": 0, "total": 0}])");
    return inv;
}

// The statements whose reply is lost: the invoice itself, one of its items, a statement of a
// plain block of the caller's own.
TEST(LostReply, AStatementRunsAtMostOnceAndASaveIsNeverToldItSucceededTwice) {
    StoreEnv env(Mode::client);
    const std::string history = (env.dir() / "Invoices_history.db").string();
    // A first save through the server directly makes the tables, so that each case starts from the
    // same kept state.
    ASSERT_TRUE(database::save_to_history(env.stores().history(), small_invoice()));
    Sql db(history);
    db.exec("DELETE FROM invoice_items; DELETE FROM technician_jobs; DELETE FROM invoices;");

    for (const char* lost : {"INSERT INTO invoices", "INSERT INTO invoice_items"}) {
        SCOPED_TRACE(lost);
        db.exec("DELETE FROM invoice_items; DELETE FROM technician_jobs; DELETE FROM invoices;");
        LossyProxy proxy(shared_server_port(), lost);
        const database::Stores stores = database::Stores::client_of(
            (env.dir() / "Virure_zaz.db").string(), history, proxy.url(), config::DEFAULT_API_TOKEN);
        testing::internal::CaptureStdout();
        const database::SavedInvoice saved = database::save_to_history(stores.history(), small_invoice());
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(proxy.lost());

        const long long invoices = db.count("invoices");
        EXPECT_LE(invoices, 1);
        if (saved) {
            // Saved after all (once more, from the start): the store holds it once, whole.
            EXPECT_EQ(invoices, 1);
            EXPECT_EQ(db.count("invoice_items"), 2);
        } else {
            EXPECT_EQ(invoices, 0);
            EXPECT_EQ(db.count("invoice_items"), 0);
        }
    }

    // A plain block: the statement whose reply was lost fails and is not run again, and the block
    // then rolls back.
    db.exec("CREATE TABLE IF NOT EXISTS marks (v INTEGER)");
    LossyProxy proxy(shared_server_port(), "INSERT INTO marks");
    database::RemoteDatabaseConnection conn(history, proxy.url(), config::DEFAULT_API_TOKEN);
    conn.open();
    conn.execute("SELECT 1");  // the session's connection is now a kept one
    EXPECT_THROW(conn.execute("INSERT INTO marks VALUES (1)"), database::RemoteError);
    EXPECT_EQ(proxy.matching_requests(), 1);
    conn.rollback();
    EXPECT_EQ(db.count("marks"), 0);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// The real server over a folder of its own, with the limits a case needs.
class OwnServer {
  public:
    // Over `root` when given (the same files served again, as after a restart), else a folder of
    // its own.
    explicit OwnServer(server::ServerLimits limits = {}, int keep_alive = 2, fs::path root = {})
        : root_(root.empty() ? make_temp_dir() : root), owns_root_(root.empty()) {
        server::ServerOptions o;
        o.db_root = root_;
        o.settings_file = root_ / "backup_settings.json";
        o.console = [](const std::string&) {};
        o.keep_alive_timeout = keep_alive;
        o.limits = limits;
        app_ = std::make_unique<server::App>(o);
        port_ = app_->bind("127.0.0.1", 0);
        if (port_ <= 0) throw std::runtime_error("the server cannot bind");
        thread_ = std::thread([this] { app_->serve(); });
    }
    ~OwnServer() {
        app_->stop();
        thread_.join();
        std::error_code ec;
        if (owns_root_) fs::remove_all(root_, ec);
    }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    server::App& app() { return *app_; }
    // Its two files, reached through `url` (the server itself, or a proxy before it).
    database::Stores stores(const std::string& url) const {
        return database::Stores::client_of((root_ / "Virure_zaz.db").string(),
                                           (root_ / "Invoices_history.db").string(), url,
                                           config::DEFAULT_API_TOKEN);
    }
    fs::path file(const char* name = "Invoices_history.db") const { return root_ / name; }
    const fs::path& root() const { return root_; }

  private:
    fs::path root_;
    bool owns_root_ = true;
    std::unique_ptr<server::App> app_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace

namespace {

using database::Connection;
using database::get_safe_db_connection;

void pause_for(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// A block that pauses before its next request, near the server's keep-alive (2 s): the request never
// goes out on a connection the server may be closing, so every block commits.
TEST(IdleClose, APauseNearTheServersKeepAliveLosesNoRequest) {
    const double pauses[] = {1.9, 1.97, 2.0, 2.005, 2.01, 2.02, 2.03, 2.04, 2.06, 2.08, 2.1, 2.2};
    enum class Next { statement, commit };
    // Four servers take the cases side by side; each case's block is alone on its server's file.
    constexpr int kServers = 4;
    std::vector<std::unique_ptr<OwnServer>> servers;
    for (int i = 0; i < kServers; ++i) {
        servers.push_back(std::make_unique<OwnServer>());
        get_safe_db_connection(servers.back()->stores(servers.back()->url()).history(),
                               [](Connection& c) { c.execute("CREATE TABLE marks (v REAL, next TEXT)"); });
    }
    struct Case {
        double pause;
        Next next;
    };
    std::vector<Case> cases;
    for (double p : pauses)
        for (Next n : {Next::statement, Next::commit}) cases.push_back({p, n});
    std::vector<std::string> failures(cases.size());
    std::vector<std::thread> runners;
    for (int r = 0; r < kServers; ++r) {
        runners.emplace_back([&, r] {
            const database::Store store = servers[r]->stores(servers[r]->url()).history();
            for (std::size_t i = r; i < cases.size(); i += kServers) {
                const Case c = cases[i];
                try {
                    get_safe_db_connection(store, [&](Connection& conn) {
                        conn.execute("INSERT INTO marks VALUES (?, 'before')", {c.pause});
                        pause_for(c.pause);
                        if (c.next == Next::statement)
                            conn.execute("INSERT INTO marks VALUES (?, 'after')", {c.pause});
                    });
                } catch (const std::exception& e) {
                    failures[i] = e.what();
                }
            }
        });
    }
    for (std::thread& t : runners) t.join();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const bool statement = cases[i].next == Next::statement;
        EXPECT_EQ(failures[i], "") << "a pause of " << cases[i].pause << " s before "
                                   << (statement ? "a statement" : "the commit");
    }
    // Each block stored all of its rows, once.
    long long rows = 0;
    for (const auto& srv : servers) rows += Sql(srv->file().string()).count("marks");
    EXPECT_EQ(rows, static_cast<long long>(cases.size() + std::size(pauses)));
}

// The reply to a COMMIT is lost: the client asks again, and the server, which keeps each ended
// session's outcome a while, answers as it did. A committed block is told stored (and is stored
// once); a block whose commit failed is told it failed, and nothing of it is stored.
TEST(LostReply, ACommitWhoseReplyIsLostIsToldAsTheServerEndedIt) {
    OwnServer srv;
    const database::Store direct = srv.stores(srv.url()).history();
    get_safe_db_connection(direct, [](Connection& c) {
        c.execute("CREATE TABLE marks (v INTEGER)");
        c.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
        c.execute("CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
    });
    struct Case {
        const char* statement;
        const char* table;
        bool stored;
    };
    for (const Case c : {Case{"INSERT INTO marks VALUES (1)", "marks", true},
                         Case{"INSERT INTO child VALUES (7)", "child", false}}) {
        SCOPED_TRACE(c.statement);
        LossyProxy proxy(srv.port(), "/api/session/commit", c.statement);
        const database::Store store = srv.stores(proxy.url()).history();
        std::string error;
        bool unknown = false;
        try {
            get_safe_db_connection(store, [&](Connection& conn) { conn.execute(c.statement); });
        } catch (const database::CommitUnknown& e) {
            unknown = true;
            error = e.what();
        } catch (const database::RemoteError& e) {
            error = e.what();
        }
        ASSERT_TRUE(proxy.lost());
        EXPECT_FALSE(unknown) << error;
        EXPECT_EQ(error.empty(), c.stored) << error;
        EXPECT_EQ(Sql(srv.file().string()).count(c.table), c.stored ? 1 : 0);
    }
    EXPECT_EQ(srv.app().session_count(), 0u);
}

// The reply to a BEGIN is lost: the session the server opened holds the file. The begin sent again
// takes that session, so the block commits and another workstation's block after it is not held up.
TEST(LostReply, ABeginWhoseReplyIsLostHandsOverItsSession) {
    server::ServerLimits limits;
    limits.admission_wait = 0.3;  // a begin that waits for a held file is told "busy" soon
    OwnServer srv(limits);
    const database::Store direct = srv.stores(srv.url()).history();
    get_safe_db_connection(direct, [](Connection& c) { c.execute("CREATE TABLE marks (v INTEGER)"); });
    database::RemoteTiming quick;
    quick.delay = 0.05;
    database::set_remote_timing(quick);
    {
        LossyProxy proxy(srv.port(), "/api/session/begin");
        EXPECT_NO_THROW(get_safe_db_connection(srv.stores(proxy.url()).history(), [](Connection& c) {
            c.execute("INSERT INTO marks VALUES (1)");
        }));
        ASSERT_TRUE(proxy.lost());
    }
    EXPECT_EQ(srv.app().session_count(), 0u) << "no session is left holding the file";
    EXPECT_NO_THROW(
        get_safe_db_connection(direct, [](Connection& c) { c.execute("INSERT INTO marks VALUES (2)"); }));
    database::set_remote_timing({});
    EXPECT_EQ(Sql(srv.file().string()).count("marks"), 2);
}

}  // namespace

namespace {

using database::Connection;
using database::get_safe_db_connection;

// Every reply to a commit is lost for a while after the first, or the server is away after it: the
// client keeps asking, with growing pauses, and learns the outcome once the server answers again.
// Only a server that stays away longer than the asking, or that no longer knows the session (it
// was restarted), leaves the outcome unknown; a commit the server refused is told failed.
TEST(CommitAsking, ABlipOfSecondsIsOutlastedOnlyAServerAwayOrRestartedLeavesItUnknown) {
    OwnServer srv;
    get_safe_db_connection(srv.stores(srv.url()).history(), [](Connection& c) {
        c.execute("CREATE TABLE marks (v INTEGER)");
        c.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
        c.execute("CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
    });
    // The same files served again by a server that never heard of the client's session.
    OwnServer restarted({}, 2, srv.root());
    enum class Told { saved, failed, unknown };
    enum class After { replies_lost, away, restarted };
    struct Case {
        const char* what;
        After after;
        double seconds;  // how long the replies are lost or the server is away
        double ask_for;  // how long the client asks (0: the program's own time)
        const char* statement;
        Told told;
        int stored;
    };
    const Case cases[] = {
        {"every reply lost for 2 s", After::replies_lost, 2.0, 0, "INSERT INTO marks VALUES (1)", Told::saved,
         1},
        {"the server away for 2 s", After::away, 2.0, 0, "INSERT INTO marks VALUES (1)", Told::saved, 1},
        {"a refused commit, every reply lost for 2 s", After::replies_lost, 2.0, 0,
         "INSERT INTO child VALUES (7)", Told::failed, 0},
        {"every reply lost longer than the asking", After::replies_lost, 60.0, 1.5,
         "INSERT INTO marks VALUES (1)", Told::unknown, 1},
        {"the server away longer than the asking", After::away, 60.0, 1.5, "INSERT INTO marks VALUES (1)",
         Told::unknown, 1},
        {"the server restarted", After::restarted, 0, 0, "INSERT INTO marks VALUES (1)", Told::unknown, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sql(srv.file().string()).exec("DELETE FROM marks; DELETE FROM child;");
        database::RemoteTiming timing;
        if (c.ask_for > 0) timing.commit_ask_for = c.ask_for;
        database::set_remote_timing(timing);
        std::vector<database::CommitAsking> heard;
        std::mutex heard_mutex;
        database::set_commit_asking_listener([&](const database::CommitAsking& a) {
            std::lock_guard g(heard_mutex);
            heard.push_back(a);
        });

        LossyProxy proxy(srv.port(), "/api/session/commit", c.statement);
        std::thread back;  // brings the server back after its time away
        std::atomic<bool> done{false};
        switch (c.after) {
            case After::replies_lost:
                proxy.lose_for(c.seconds);
                break;
            case After::away:
                proxy.send_after_loss_to(testkit::free_port());
                if (c.seconds < 10)
                    back = std::thread([&] {
                        while (!proxy.lost() && !done) pause_for(0.005);
                        pause_for(c.seconds);
                        proxy.send_to(srv.port());
                    });
                break;
            case After::restarted:
                proxy.send_after_loss_to(restarted.port());
                break;
        }
        Told told = Told::saved;
        std::string error;
        try {
            get_safe_db_connection(srv.stores(proxy.url()).history(),
                                   [&](Connection& conn) { conn.execute(c.statement); });
        } catch (const database::CommitUnknown& e) {
            told = Told::unknown;
            error = e.what();
        } catch (const database::RemoteError& e) {
            told = Told::failed;
            error = e.what();
        }
        done = true;
        if (back.joinable()) back.join();
        database::set_commit_asking_listener({});
        database::set_remote_timing({});

        ASSERT_TRUE(proxy.lost());
        EXPECT_EQ(static_cast<int>(told), static_cast<int>(c.told)) << error;
        const char* table = std::string(c.statement).find("child") != std::string::npos ? "child" : "marks";
        EXPECT_EQ(Sql(srv.file().string()).count(table), c.stored);
        if (c.after == After::replies_lost) {
            EXPECT_GE(proxy.losses(), 2) << "asked more than once";
        }
        // The window heard the asking start and end.
        std::lock_guard g(heard_mutex);
        ASSERT_GE(heard.size(), 2u);
        EXPECT_FALSE(heard.front().ended);
        EXPECT_TRUE(heard.back().ended);
    }
    EXPECT_EQ(srv.app().session_count(), 0u);
}

// A statement's reply lost: the block rolls back, so the user is told nothing was stored, in the
// window's language, never that the request "may have been run".
TEST(LostReply, AStatementsLostReplyIsToldAsNothingStored) {
    OwnServer srv;
    get_safe_db_connection(srv.stores(srv.url()).history(),
                           [](Connection& c) { c.execute("CREATE TABLE marks (v INTEGER)"); });
    LossyProxy proxy(srv.port(), "INSERT INTO marks");
    try {
        get_safe_db_connection(srv.stores(proxy.url()).history(), [](Connection& c) {
            c.execute("SELECT 1");
            c.execute("INSERT INTO marks VALUES (1)");
        });
        FAIL() << "the lost reply must reach the caller";
    } catch (const std::exception& e) {
        ASSERT_TRUE(proxy.lost());
        EXPECT_EQ(database::failure_kind(e), database::FailureKind::reply_lost) << e.what();
        for (const char* lang : {"uk", "en"})
            EXPECT_EQ(database::failure_reason(e, lang), phrasebook::get_t("store_reply_lost", lang));
    }
    EXPECT_EQ(Sql(srv.file().string()).count("marks"), 0);
}

}  // namespace
