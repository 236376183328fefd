// testkit: helpers the tests share.
//
//   int port = testkit::free_port();                       // nothing listens there now
//   testkit::PortHold hold;                                // refused until a server binds it
//   EXPECT_TRUE(testkit::eventually([&] { return done; })); // waits up to 10 s, polling
//
// Both are for tests only: a wait for something that must happen, not a timing check.
//
//   testkit::set_immutable(dir, true);                     // no file can be added to dir now
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

namespace testkit {

namespace detail {

// The first port of the system's range for outgoing connections.
inline int outgoing_ports_start() {
    int low = 32768;
    if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int first = 0, last = 0;
        if (std::fscanf(range, "%d %d", &first, &last) == 2 && first > 2048) low = first;
        std::fclose(range);
    }
    return low;
}

// A socket bound to a free port on 127.0.0.1 below the range for outgoing connections, not
// listening; with `shared`, a server that binds with SO_REUSEADDR may bind the port beside it.
// Returns the socket and stores the port.
inline int bind_loopback_port(bool shared, int& port) {
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> below(1024, outgoing_ports_start() - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int wanted = attempt < 199 ? below(pick) : 0;  // the last try takes any free port
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("cannot open a socket");
        const int yes = 1;
        if (shared) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(wanted));
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port = ntohs(addr.sin_port);
            return fd;
        }
        ::close(fd);
    }
    throw std::runtime_error("cannot bind a loopback port");
}

}  // namespace detail

// A port on 127.0.0.1 on which nothing listens (it was free a moment ago). It is taken below the
// system's range of ports for outgoing connections, so that the many client connections of tests
// running beside this one cannot take it before the test binds it; a random start keeps two tests
// that ask at the same moment apart.
inline int free_port() {
    int port = 0;
    ::close(detail::bind_loopback_port(false, port));
    return port;
}

// A free port on 127.0.0.1 kept for this test while the hold lives: bound but not listening, so a
// connection to it is refused and no other program can bind it, while a server that binds as the
// program's own server does (SO_REUSEADDR) can listen on it beside the hold. For a test that needs
// a port where nothing answers first and its server later, or a port that must stay dead.
class PortHold {
  public:
    PortHold() : fd_(detail::bind_loopback_port(true, port_)) {}
    ~PortHold() { release(); }
    PortHold(const PortHold&) = delete;
    PortHold& operator=(const PortHold&) = delete;

    int port() const { return port_; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int port_ = 0;
    int fd_ = -1;
};

// Polls `condition` every 10 ms until it holds or `limit` has passed; its last answer.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    for (auto waited = std::chrono::milliseconds(0); waited < limit;
         waited += std::chrono::milliseconds(10)) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Sets or clears the immutable mark of a folder (chattr +i): while it is set nobody, the superuser
// included, can add a file to it. False when the file system or the account does not allow it.
inline bool set_immutable(const std::string& dir, bool on) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

// The text of a written PDF in its layout, read back by poppler's pdftotext; empty when it
// cannot be read.
inline std::string pdf_text(const std::string& path) {
    std::string out;
    if (FILE* p = ::popen(("pdftotext -layout '" + path + "' - 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

}  // namespace testkit
