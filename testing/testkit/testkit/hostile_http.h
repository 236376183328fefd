// hostile_http: a small HTTP server on 127.0.0.1 (a free port) that answers every request with what
// the test scripts, for clients that must survive a broken or hostile server. The body is streamed
// from a small buffer, so a reply of a gigabyte costs the test nothing.
//
//   testkit::HostileHttp server([](const std::string& path) {
//       return testkit::HostileAnswer{200, "{\"status\": \"", std::size_t(1) << 30, 'a', "\"}"};
//   });
//   client.get(server.url() + "/api/ping");
//
// One request per connection (the reply says "Connection: close"). Tests only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

// What a reply's fill repeats: one byte, or a text over and over.
struct HostileFill {
    HostileFill(char byte) : text(1, byte) {}
    HostileFill(std::string repeated) : text(repeated.empty() ? std::string(1, 'a') : std::move(repeated)) {}
    HostileFill(const char* repeated) : HostileFill(std::string(repeated)) {}
    std::string text;
};

// A reply: the status, then a body of `start`, `fill` bytes of `fill_with` and `end`, announced
// whole by its Content-Length.
struct HostileAnswer {
    int status = 200;
    std::string start;
    std::size_t fill = 0;
    HostileFill fill_with = 'a';
    std::string end;
    bool raw = false;  // `start` alone, with no HTTP head: a service that does not speak HTTP

    // A whole body of `text`.
    static HostileAnswer body(std::string text, int status = 200) {
        HostileAnswer a;
        a.status = status;
        a.start = std::move(text);
        return a;
    }
    // `text` as it is, not an HTTP reply.
    static HostileAnswer raw_text(std::string text) {
        HostileAnswer a = body(std::move(text));
        a.raw = true;
        return a;
    }
};

class HostileHttp {
  public:
    // `script` gets the request's path (without its query) and gives the answer.
    using Script = std::function<HostileAnswer(const std::string& path)>;

    explicit HostileHttp(Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) throw std::runtime_error("cannot open a socket");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ::close(listener_);
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~HostileHttp() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard g(m_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : workers_) t.join();
        ::close(listener_);
    }

    HostileHttp(const HostileHttp&) = delete;
    HostileHttp& operator=(const HostileHttp&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Requests answered or being answered so far.
    int requests() const { return requests_; }

  private:
    void accept_loop() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard g(m_);
            open_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string head;
        char buf[65536];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return finish(fd);
            head.append(buf, static_cast<std::size_t>(n));
        }
        // The request's body is read and passed over.
        std::size_t body = 0;
        if (auto at = lower(head).find("content-length:"); at != std::string::npos)
            body = std::stoul(head.substr(at + 15));
        std::size_t have = head.size() - (head.find("\r\n\r\n") + 4);
        while (have < body) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return finish(fd);
            have += static_cast<std::size_t>(n);
        }
        const std::size_t sp = head.find(' ');
        std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
        path = path.substr(0, path.find('?'));
        ++requests_;
        const HostileAnswer a = script_(path);
        if (a.raw) {
            send_all(fd, a.start);
            return finish(fd);
        }
        const std::size_t length = a.start.size() + a.fill + a.end.size();
        const std::string reply_head =
            "HTTP/1.1 " + std::to_string(a.status) +
            " Scripted\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
            "\r\nConnection: close\r\n\r\n";
        bool ok = send_all(fd, reply_head) && send_all(fd, a.start);
        // Whole repeats of the fill's text, so that each chunk starts where the text starts again.
        const std::string& unit = a.fill_with.text;
        std::string chunk;
        while (chunk.size() < std::min<std::size_t>(a.fill, 1u << 16)) chunk += unit;
        for (std::size_t left = a.fill; ok && left > 0;) {
            const std::size_t n = std::min(left, chunk.size());
            ok = send_all(fd, std::string_view(chunk).substr(0, n));
            left -= n;
        }
        if (ok) send_all(fd, a.end);
        finish(fd);
    }

    static std::string lower(std::string s) {
        for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return s;
    }

    static bool send_all(int fd, std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    void finish(int fd) {
        std::lock_guard g(m_);
        open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
        ::close(fd);
    }

    Script script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread acceptor_;
    std::mutex m_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
};

}  // namespace testkit
