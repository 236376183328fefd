// A session on the real server lives while its workstation is there, however it talks (a connection
// per request through a distant proxy, a pause, a body still arriving), and gives its file up within
// seconds once its workstation is gone, while another waits for the file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/queries.h"
#include "lossy_proxy/lossy_proxy.h"
#include "server/server.h"
#include "test_queries_env.h"
#include "testkit/competitor.h"
#include "testkit/testkit.h"

using namespace casestore_test;

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

database::NewInvoice invoice_with_notes(std::size_t notes) {
    database::NewInvoice invoice;
    invoice.clinic_info = {{"name", "Far Dent"}};
    invoice.total = 250.0;
    invoice.items =
        formats::json::parse(R"([{"name": "Bridge", "teeth": "11", "qty": 1, "price": 250, "total": 250}])");
    for (std::size_t line = 0; invoice.notes.size() < notes; ++line)
        invoice.notes += "Shade A2, margin on 2" + std::to_string(line % 8) + " to be checked again.\n";
    return invoice;
}

// A workstation next to the server that saves an invoice every `pause`, so that the history store's
// file is waited for nearly all the time.
SavingWorkstation saving_beside(const database::Stores& stores, std::chrono::milliseconds pause) {
    return SavingWorkstation(
        [history = stores.history()] {
            const database::SavedInvoice saved = database::save_to_history(history, invoice_with_notes(0));
            if (!saved) throw std::runtime_error(saved.error);
        },
        pause);
}

// What a workstation behind a distant proxy does, through the stores it is given.
struct Work {
    const char* what;
    std::function<void(const database::Stores&)> run;
};

// A workstation behind a proxy that keeps no connection alive (each request on a connection of its
// own, as plain HTTP proxies do) and answers each request after a round trip of a distant link,
// while another workstation saves all the while: its saves and its reads go through.
TEST(SessionLiveness, AWorkstationBehindAProxyThatClosesEveryConnectionIsServedWhileAnotherWaits) {
    const Work works[] = {
        {"an invoice saved",
         [](const database::Stores& stores) {
             const database::SavedInvoice saved =
                 database::save_to_history(stores.history(), invoice_with_notes(200));
             if (!saved) throw std::runtime_error(saved.error);
         }},
        {"a block with a pause after its begin",
         [](const database::Stores& stores) {
             database::get_safe_db_connection(stores.history(), [](database::Connection& conn) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                 conn.execute("UPDATE invoices SET notes = 'checked' WHERE id = 1");
             });
         }},
        {"the sums over all time",
         [](const database::Stores& stores) { database::read_financial_summary(stores.history()); }},
    };
    for (const Work& work : works) {
        SCOPED_TRACE(work.what);
        StoreEnv env(Mode::client);
        const database::Stores near = env.stores();
        ASSERT_TRUE(database::save_to_history(near.history(), invoice_with_notes(0)));
        testing_proxy::LossyProxy far(shared_server_port(), "");
        far.close_after_reply(true);
        far.set_round_trip(0.7);
        const database::Stores stores = database::Stores::client_of(env.main_path(), env.history_path(),
                                                                    far.url(), config::DEFAULT_API_TOKEN);
        SavingWorkstation other = saving_beside(near, std::chrono::milliseconds(100));
        std::string failure;
        try {
            work.run(stores);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        other.stop();
        EXPECT_EQ(failure, "");
        EXPECT_GT(other.saves(), 0) << other.story();
    }
}

// An invoice whose notes take some sixteen seconds to cross a slow link, while another workstation
// saves every second: the session is the workstation's while its body arrives, and the invoice is
// stored whole, once.
TEST(SessionLiveness, ABodyStillArrivingKeepsItsSessionWhileAnotherWaits) {
    StoreEnv env(Mode::client);
    const database::Stores near = env.stores();
    testing_proxy::LossyProxy link(shared_server_port(), "");
    link.set_rate(8u << 10);
    const database::Stores stores = database::Stores::client_of(env.main_path(), env.history_path(),
                                                                link.url(), config::DEFAULT_API_TOKEN);
    SavingWorkstation other = saving_beside(near, std::chrono::milliseconds(1000));
    const database::NewInvoice invoice = invoice_with_notes(130u << 10);
    const database::SavedInvoice saved = database::save_to_history(stores.history(), invoice);
    other.stop();
    ASSERT_TRUE(saved) << saved.error;
    Sql db(env.history_path());
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM invoices WHERE notes = ?", {invoice.notes}).int_or(0), 1);
}

// One request of the protocol on a plain connection, its reply read whole; the connection stays open.
std::string exchange(int fd, const std::string& target, const std::string& body) {
    const std::string request = "POST " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: " + config::DEFAULT_API_TOKEN +
                                "\r\nContent-Type: application/json\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return {};
    std::string reply;
    char buf[4096];
    for (;;) {
        const std::size_t head = reply.find("\r\n\r\n");
        if (head != std::string::npos) {
            const std::size_t at = reply.find("Content-Length: ");
            const std::size_t length = at == std::string::npos ? 0 : std::stoul(reply.substr(at + 16));
            if (reply.size() >= head + 4 + length) return reply.substr(head + 4, length);
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return {};
        reply.append(buf, static_cast<std::size_t>(n));
    }
}

// A workstation that began a session on the history store, wrote in it, and then is gone without a
// word: killed (its connection closed by its system) or cut off (its connection left open, nothing
// more coming). Another workstation's save waits for the file only a few seconds, and its
// workstation is told nothing but that it was stored.
TEST(SessionLiveness, AWorkstationGoneAfterAStatementGivesTheFileUpWithinSeconds) {
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "cut off");
        StoreEnv env(Mode::client);
        const database::Stores stores = env.stores();
        ASSERT_TRUE(database::save_to_history(stores.history(), invoice_with_notes(0)));
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(shared_server_port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const formats::json begun = formats::json::parse(
            exchange(fd, "/api/session/begin?db_name=Invoices_history.db", ""), nullptr, false);
        ASSERT_TRUE(begun.is_object() && begun.contains("session_id")) << begun.dump();
        const std::string sid = begun["session_id"].get<std::string>();
        const std::string wrote =
            exchange(fd, "/api/session/execute?session_id=" + sid,
                     R"({"sql": "UPDATE invoices SET notes = 'gone' WHERE id = 1", "params": []})");
        ASSERT_NE(wrote.find("\"rowcount\":1"), std::string::npos) << wrote;
        if (killed) ::close(fd);

        const auto start = clock_type::now();
        const database::SavedInvoice saved =
            database::save_to_history(stores.history(), invoice_with_notes(0));
        const double waited = seconds_since(start);
        if (!killed) ::close(fd);
        EXPECT_TRUE(saved) << saved.error;
        // Generous for a loaded machine: the file is free about five seconds after the gone
        // workstation's last word (longer in a sanitizer build).
        EXPECT_LT(waited, testkit::competitor_bound(8.0));
        Sql db(env.history_path());
        EXPECT_EQ(db.value("SELECT COUNT(*) FROM invoices WHERE notes = 'gone'").int_or(-1), 0);
    }
}

// A write block that pauses three seconds (a loaded machine, a long step of its own) while another
// thread of the same process reads once, when the block's connection has been idle past a second, and
// another workstation waits for the file: the block's connection is its own, never taken or closed
// under it by the other thread's requests, so the server never takes the block's client for gone, and
// the block is stored whole.
TEST(SessionLiveness, ABlockKeepsItsConnectionThroughAPauseWhileAnotherThreadOfItsProcessReads) {
    StoreEnv env(Mode::client);
    const database::Stores stores = env.stores();
    ASSERT_TRUE(database::save_to_history(stores.history(), invoice_with_notes(0)));
    std::atomic<bool> written{false}, ended{false}, read{false};
    std::string read_failure;
    std::thread reader([&] {
        while (!written && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (ended) return;
        // Within the block's pause: past a second since its last reply, before the server's keep-alive
        // would close its connection itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        try {
            database::read_block(stores.history(), [](database::Connection& conn) {
                conn.execute("SELECT count(*) FROM invoices").fetchall();
            });
            read = true;
        } catch (const std::exception& e) {
            read_failure = e.what();
        }
    });
    // Another workstation (a process of its own, with connections of its own) begins on the file.
    std::string other;
    std::thread waiting([&] {
        while (!written && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (ended) return;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(shared_server_port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            other = exchange(fd, "/api/session/begin?db_name=Invoices_history.db", "");
            const formats::json begun = formats::json::parse(other, nullptr, false);
            if (begun.is_object() && begun.contains("session_id"))
                exchange(fd, "/api/session/rollback?session_id=" + begun["session_id"].get<std::string>(),
                         "");
        }
        ::close(fd);
    });
    std::string failure;
    try {
        database::get_safe_db_connection(
            stores.history(),
            [&](database::Connection& conn) {
                conn.execute("UPDATE invoices SET notes = 'before the pause' WHERE id = 1");
                written = true;
                std::this_thread::sleep_for(std::chrono::seconds(3));
                conn.execute("UPDATE invoices SET technician = 'after the pause' WHERE id = 1");
            },
            {.write_lock = true, .writes = true});
    } catch (const std::exception& e) {
        failure = e.what();
    }
    ended = true;
    reader.join();
    waiting.join();
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(read) << read_failure;
    EXPECT_NE(other.find("session_id"), std::string::npos) << other;
    Sql db(env.history_path());
    EXPECT_EQ(db.value("SELECT notes || ' / ' || technician FROM invoices WHERE id = 1").text_or(""),
              "before the pause / after the pause");
}

// Forty workstations behind one address (a lab's router or VPN concentrator) each save an invoice
// while another block holds the file: all forty wait in the line at once, each on a connection of its
// own, and once the file is free every one is stored, each once.
TEST(SessionLiveness, FortyWorkstationsBehindOneAddressAreAllServed) {
    constexpr int kWorkstations = 40;
    StoreEnv env(Mode::client);
    const database::Stores stores = env.stores();
    ASSERT_TRUE(database::save_to_history(stores.history(), invoice_with_notes(0)));
    // The block that holds the file, on a connection of its own from the same address.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(shared_server_port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const formats::json held = formats::json::parse(
        exchange(holder, "/api/session/begin?db_name=Invoices_history.db", ""), nullptr, false);
    ASSERT_TRUE(held.is_object() && held.contains("session_id")) << held.dump();

    std::vector<std::string> failures(kWorkstations);
    std::vector<std::thread> workstations;
    for (int i = 0; i < kWorkstations; ++i)
        workstations.emplace_back([&, i] {
            database::NewInvoice invoice = invoice_with_notes(0);
            invoice.patient = "Patient " + std::to_string(i);
            const database::SavedInvoice saved = database::save_to_history(stores.history(), invoice);
            if (!saved) failures[i] = saved.error.empty() ? "not stored" : saved.error;
        });
    EXPECT_TRUE(testkit::eventually([] { return shared_server().waiting_begins() == kWorkstations; },
                                    std::chrono::seconds(4)))
        << shared_server().waiting_begins() << " waiting";
    exchange(holder, "/api/session/rollback?session_id=" + held["session_id"].get<std::string>(), "");
    ::close(holder);
    for (std::thread& t : workstations) t.join();
    for (int i = 0; i < kWorkstations; ++i) EXPECT_EQ(failures[i], "") << "workstation " << i;
    Sql db(env.history_path());
    EXPECT_EQ(
        db.value("SELECT COUNT(DISTINCT patient) FROM invoices WHERE patient LIKE 'Patient %'").int_or(0),
        kWorkstations);
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM invoices WHERE patient LIKE 'Patient %'").int_or(0),
              kWorkstations);
}

}  // namespace
