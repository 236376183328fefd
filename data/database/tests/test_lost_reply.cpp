// A reply lost on its way back: the server ran the statement, then the connection closed before the
// client read a byte of the answer. Whatever the client does next, the statement runs at most once,
// and a save is never told it succeeded unless what it stored is there exactly once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/queries.h"
#include "test_queries_env.h"

using namespace casestore_test;

namespace {

// A proxy on 127.0.0.1 between the client and the real server. Each client connection gets a server
// connection of its own; requests and replies pass whole, one after the other (kept-alive). The reply
// to the first request whose text holds `lose_after` is read from the server and then lost: both
// connections are closed instead of handing it on.
class LossyProxy {
  public:
    LossyProxy(int server_port, std::string lose_after)
        : server_port_(server_port), lose_after_(std::move(lose_after)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(0);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("the proxy cannot listen");
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~LossyProxy() {
        stopping_ = true;
        acceptor_.join();
        {
            std::lock_guard g(m_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : workers_) t.join();
        ::close(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Requests holding `lose_after` that reached the server, and replies lost.
    int matching_requests() const { return matching_; }
    bool lost() const { return lost_; }

  private:
    static sockaddr_in loopback(int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        return addr;
    }

    void accept_loop() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr = loopback(server_port_);
            if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(client);
                if (server >= 0) ::close(server);
                continue;
            }
            std::lock_guard g(m_);
            open_.push_back(client);
            open_.push_back(server);
            workers_.emplace_back([this, client, server] { relay(client, server); });
        }
    }

    // One HTTP message (head and a body of its Content-Length) from `fd`; nullopt when the
    // connection ends first.
    static std::optional<std::string> read_message(int fd) {
        std::string text;
        char buf[16384];
        std::size_t head_end;
        while ((head_end = text.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            text.append(buf, static_cast<std::size_t>(n));
        }
        std::string head = text.substr(0, head_end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t length = 0;
        if (auto at = head.find("content-length:"); at != std::string::npos)
            length = std::stoul(head.substr(at + 15));
        while (text.size() < head_end + 4 + length) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text;
    }

    static bool send_all(int fd, std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    void relay(int client, int server) {
        while (true) {
            std::optional<std::string> request = read_message(client);
            if (!request || !send_all(server, *request)) break;
            const bool matches = request->find(lose_after_) != std::string::npos;
            if (matches) ++matching_;
            std::optional<std::string> reply = read_message(server);
            if (!reply) break;
            bool first = false;
            if (matches && lost_.compare_exchange_strong(first, true))
                break;  // the server has answered; the client never hears it
            if (!send_all(client, *reply)) break;
        }
        std::lock_guard g(m_);
        for (int fd : {client, server}) {
            std::erase(open_, fd);
            ::close(fd);
        }
    }

    int server_port_;
    std::string lose_after_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> matching_{0};
    std::atomic<bool> lost_{false};
    std::thread acceptor_;
    std::mutex m_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
};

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
