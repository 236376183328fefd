/*
 * Relays HTTP messages between loopback clients and a server port, and can lose, replace, delay or
 * throttle them on the way. An acceptor thread pairs each client with a server connection of its
 * own and starts a worker in relay(), which takes one request and its reply at a time until
 * something ends the connection. The test's switches are atomics read as traffic passes, while the
 * list of open sockets and the details of the loss are shared under m_. Shutdown has a fixed
 * order: acceptor, sockets, workers.
 */
#include "lossy_proxy/lossy_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace testing_proxy {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

}  // namespace

LossyProxy::LossyProxy(int server_port, std::string lose, std::string armed_by)
    : server_port_(server_port), lose_(std::move(lose)), armed_by_(std::move(armed_by)) {
    // Without an arming text the proxy is armed at once; otherwise relay() arms it when a request
    // holding that text passes.
    armed_ = armed_by_.empty();
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    // Binding to port 0 lets the kernel choose a free port, and getsockname() writes the choice
    // back into addr for port_.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("the proxy cannot listen");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

LossyProxy::~LossyProxy() {
    stopping_ = true;
    // Joined first, so that no socket or worker is added while the steps below go through both
    // lists.
    acceptor_.join();
    {
        // shutdown() wakes workers blocked in recv() or send(). The lock must be released before
        // the joins, because each worker takes m_ on its way out.
        std::lock_guard g(m_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : workers_) t.join();
    ::close(listener_);
}

void LossyProxy::accept_loop() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // The 50 ms limit lets the loop notice stopping_; a blocking accept would hold up the
        // destructor until another client came.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (server >= 0 && rate_ != 0) {
            // A slow link holds the reply back at the server's side too: the server sees its client
            // take the reply at the link's pace, not at once into a large buffer of the proxy's.
            const int buffer = kSlowLinkBuffer;
            ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        }
        sockaddr_in addr = loopback(server_port_);
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(client);
            if (server >= 0) ::close(server);
            continue;
        }
        // Keeps a finishing worker from erasing entries of open_ while these are added.
        std::lock_guard g(m_);
        open_.push_back(client);
        open_.push_back(server);
        workers_.emplace_back([this, client, server] { relay(client, server); });
    }
}

// Returns head and body together, or nothing when the connection ends first. Without a
// Content-Length the body counts as empty. The peer must wait for its answer before sending more,
// since whatever recv() brings past the end is returned as part of this message.
std::optional<std::string> LossyProxy::read_message(int fd) {
    std::string text;
    char buf[16384];
    std::size_t head_end;
    while ((head_end = text.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        text.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = text.substr(0, head_end);
    // Header names may come in any case, so the search uses a lowered copy and the message itself
    // stays as sent.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t length = 0;
    if (auto at = head.find("content-length:"); at != std::string::npos)
        length = std::stoul(head.substr(at + 15));
    // The 4 is the blank line's \r\n\r\n: a head of 100 bytes with a length of 20 is complete at
    // 124.
    while (text.size() < head_end + 4 + length) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

bool LossyProxy::send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // send() may take only part of the data. MSG_NOSIGNAL makes a closed peer an error here
        // instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool LossyProxy::send_paced(int fd, std::string_view data) {
    const std::size_t rate = rate_;
    if (rate == 0) return send_all(fd, data);
    // Sixteen pieces a second, each sent when the link has carried the ones before it.
    constexpr int kPieces = 16;
    // At 64000 bytes a second a piece is 4000 bytes and the next is due 62500 microseconds later.
    // The minimum of 1 keeps rates below 16 from giving empty pieces, which would never finish.
    const std::size_t piece = std::max<std::size_t>(1, rate / kPieces);
    auto next = std::chrono::steady_clock::now();
    while (!data.empty() && !stopping_) {
        std::this_thread::sleep_until(next);
        const std::size_t n = std::min(piece, data.size());
        if (!send_all(fd, data.substr(0, n))) return false;
        data.remove_prefix(n);
        // Counted from the previous due time, not from now, so that time spent sending does not
        // slow the rate.
        next +=
            std::chrono::microseconds(1'000'000 * static_cast<long long>(n) / static_cast<long long>(rate));
    }
    return data.empty();
}

bool LossyProxy::pass_reply_paced(int server, int client) {
    std::string text;
    char buf[16384];
    std::size_t head_end;
    while ((head_end = text.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0) return false;
        text.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = text.substr(0, head_end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t left = 0;
    if (auto at = head.find("content-length:"); at != std::string::npos)
        left = std::stoul(head.substr(at + 15));
    // Leaves the body bytes still to come: with 200 bytes of head and blank line, a length of 5000
    // and 1200 bytes received, 4000. The min() keeps the unsigned value from wrapping below zero.
    left -= std::min(left, text.size() - (head_end + 4));
    // What came with the head first, then the rest a piece at a time, each taken from the server only
    // once the link has carried the piece before it.
    const std::size_t rate = std::max<std::size_t>(1, rate_);
    if (!send_paced(client, text)) return false;
    const std::size_t piece = std::max<std::size_t>(1, std::min(sizeof buf, rate / 16));
    auto next = std::chrono::steady_clock::now();
    while (left > 0 && !stopping_) {
        std::this_thread::sleep_until(next);
        // Asks for no more than is left of this reply; the wait below follows n, so a short read
        // is paced as a short piece.
        const ssize_t n = ::recv(server, buf, std::min(piece, left), 0);
        if (n <= 0) return false;
        left -= static_cast<std::size_t>(n);
        if (!send_all(client, std::string_view(buf, static_cast<std::size_t>(n)))) return false;
        next += std::chrono::microseconds(1'000'000 * n / static_cast<long long>(rate));
    }
    return left == 0;
}

// The first call always loses and records when and what; later calls lose only within lose_for_
// seconds of it. With 2 seconds, a match after 1.5 is lost and one after 2 passes; with the
// default 0 only the first is lost. The lock lets just one worker be first.
bool LossyProxy::lose_this(const std::string& line) {
    std::lock_guard g(m_);
    const auto now = std::chrono::steady_clock::now();
    if (!lost_) {
        lost_ = true;
        first_loss_ = now;
        lost_request_line_ = line;
        if (away_on_loss_) away_ = true;
        // Only accept_loop() reads server_port_, so connections already open stay with their
        // server.
        if (after_loss_port_ != 0) server_port_ = after_loss_port_.load();
    } else if (std::chrono::duration<double>(now - first_loss_).count() >= lose_for_) {
        return false;
    }
    ++losses_;
    return true;
}

// In this loop `continue` keeps the connection for the next request, and `break` leads to the
// clean-up that closes both sides.
void LossyProxy::relay(int client, int server) {
    while (true) {
        std::optional<std::string> request = read_message(client);
        if (!request || away_) break;
        const std::string line = request->substr(0, request->find("\r\n"));
        if (forget_ && lost_) {
            std::unique_lock g(m_);
            // Only the request line is compared, so differing headers or body still count as the
            // same request.
            if (line == lost_request_line_) {
                g.unlock();
                const std::string body = R"({"detail": "Session not found"})";
                if (!send_all(client,
                              "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n"
                              "Content-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body))
                    break;
                continue;
            }
        }
        const bool matches = armed_ && !lose_.empty() && request->find(lose_) != std::string::npos;
        // Set after `matches` is worked out, so the arming request cannot itself be the one lost,
        // even if it holds both texts.
        if (!armed_by_.empty() && request->find(armed_by_) != std::string::npos) armed_ = true;
        if (matches) ++matching_;
        std::string replacement;
        bool passed_on = true;
        {
            std::lock_guard g(m_);
            replacement = replacement_;
            passed_on = replacement_passed_on_;
        }
        // lose_this() stands last because it records a loss; it must run only when the answer is
        // really given here.
        if (matches && !replacement.empty() && !passed_on && lose_this(line)) {
            if (!send_all(client, replacement)) break;  // the server never sees it
            continue;
        }
        // `line` was taken before this change, so the client's repeated commit is still recognised
        // as the lost request.
        if (matches && roll_back_ && !lost_) {
            const std::string commit = "/api/session/commit";
            if (const auto at = request->find(commit); at != std::string::npos)
                request->replace(at, commit.size(), "/api/session/rollback");
        }
        if (close_after_reply_) {
            // It tells the server too, as HTTP/1.1 has a proxy that keeps no connection say so.
            const std::size_t line_end = request->find("\r\n");
            if (line_end != std::string::npos) request->insert(line_end + 2, "Connection: close\r\n");
        }
        const auto half_way = std::chrono::duration<double>(round_trip_ / 2);
        std::this_thread::sleep_for(half_way);
        if (!send_paced(server, *request)) break;
        ++requests_;
        // Matching replies go the whole-message way below, as they may be lost or replaced; so do
        // those whose head is rewritten to close the connection.
        if (rate_ != 0 && !matches && !close_after_reply_) {
            if (!pass_reply_paced(server, client)) break;
            continue;
        }
        // Read in full before the loss is decided, so the server has already answered the request
        // whose reply disappears.
        std::optional<std::string> reply = read_message(server);
        if (!reply) break;
        std::this_thread::sleep_for(half_way);
        if (matches && lose_this(line)) {
            if (replacement.empty() || !send_paced(client, replacement)) break;  // the client never hears it
            continue;
        }
        if (close_after_reply_) {
            // As an HTTP/1.1 proxy that keeps no connection says so: the client sends its next request
            // on a new connection.
            const std::size_t head_end = reply->find("\r\n\r\n");
            std::string head = reply->substr(0, head_end), kept;
            // Copies the head line by line without its old Connection field and puts the new one
            // after the status line. The last line has no \r\n in `head`, so min() ends it at
            // head.size() and the next `at` lies past the loop's bound.
            for (std::size_t at = 0; at <= head.size();) {
                const std::size_t end = std::min(head.find("\r\n", at), head.size());
                std::string field = head.substr(at, end - at);
                std::string name = field.substr(0, 11);
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (name != "connection:") kept += field + "\r\n";
                if (at == 0) kept += "Connection: close\r\n";
                at = end + 2;
            }
            // Each kept line ends in \r\n, so the range replaced includes the last field's own;
            // the blank line's \r\n stays.
            reply->replace(0, head_end + 2, kept);
            send_paced(client, *reply);
            break;
        }
        if (!send_paced(client, *reply)) break;
    }
    // Removing and closing under one lock keeps the destructor from shutting down a descriptor
    // number that was already closed and reused.
    std::lock_guard g(m_);
    for (int fd : {client, server}) {
        std::erase(open_, fd);
        ::close(fd);
    }
}

}  // namespace testing_proxy
