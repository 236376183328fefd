/*
 * Serves a line protocol over TLS on a loopback port from a single thread and hands each line to
 * the test's handler. The constructor prepares certificates, TLS context and listening socket
 * before it starts the thread, which runs serve() and takes clients one after another. Stopping
 * has to reach the thread wherever it waits: the flag and condition variable end a pause(), a byte
 * in the wake pipe ends a poll, and a socket shutdown ends a blocked TLS call. The destructor does
 * all of these and joins the thread before it closes the descriptors.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "mailserver/mailserver.h"

namespace mailserver {

namespace {

struct SslCtx {
    SSL_CTX* p = nullptr;
    ~SslCtx() {
        if (p) SSL_CTX_free(p);
    }
};

}  // namespace

struct ScriptedImapServer::State {
    SslCtx ctx;
    int listen_fd = -1;
    int wake[2] = {-1, -1};  // written to when the server stops
    // Set by the serving thread and read by the destructor; -1 while no client is connected.
    std::atomic<int> client_fd{-1};
};

// Writes at most 65536 bytes at a time so that the stop flag is looked at in between: 150000 bytes
// go out as 65536, 65536 and 18928.
bool ScriptedImapServer::Peer::send(std::string_view bytes) {
    while (!bytes.empty()) {
        if (server_.stopping_) return false;
        const int n =
            SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 16)));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool ScriptedImapServer::Peer::pause(std::chrono::milliseconds how_long) {
    std::unique_lock<std::mutex> lock(server_.mutex_);
    // wait_for returns the predicate's value, so the negation gives true after the full time. The
    // mutex is released during the wait, and commands() stays usable.
    return !server_.stop_cv_.wait_for(lock, how_long, [&] { return server_.stopping_.load(); });
}

ScriptedImapServer::ScriptedImapServer(Handler handler) : handler_(std::move(handler)), state_(new State) {
    signal(SIGPIPE, SIG_IGN);  // a client that hangs up is seen as a failed write
    char tmpl[] = "/tmp/quorvel-scripted-imap-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("cannot make a folder");
    root_ = tmpl;
    certificates_ = make_certificates(root_ / "tls");
    state_->ctx.p = SSL_CTX_new(TLS_server_method());
    if (!state_->ctx.p ||
        SSL_CTX_use_certificate_chain_file(state_->ctx.p, certificates_.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(state_->ctx.p, certificates_.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("cannot load the server certificate");
    state_->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (state_->listen_fd < 0 ||
        bind(state_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(state_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        listen(state_->listen_fd, 4) != 0 || pipe(state_->wake) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses the context, the sockets and the pipe at once.
    thread_ = std::thread([this] { serve(); });
}

ScriptedImapServer::~ScriptedImapServer() {
    {
        // Without the lock, the flag could change between the check in pause() and its sleep; the
        // notification would be lost and the pause would run its full length.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    if (write(state_->wake[1], "x", 1) < 0) {
        // The thread also sees `stopping_` at its next step.
    }
    // Only shut down, not closed: the descriptor still belongs to the serving thread, which closes
    // it after its TLS call has returned.
    if (int fd = state_->client_fd.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
    thread_.join();
    close(state_->listen_fd);
    close(state_->wake[0]);
    close(state_->wake[1]);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::vector<std::string> ScriptedImapServer::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

// Waits until `fd` can be read or the server stops; false when it stops.
static bool wait_readable(int fd, int wake_fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
        if (poll(p, 2, -1) < 0) continue;
        // The stop is checked first, so it wins over waiting data. The byte is not taken out of
        // the pipe, so later calls return false as well.
        if (p[1].revents) return false;
        if (p[0].revents) return true;
    }
}

void ScriptedImapServer::serve() {
    while (!stopping_) {
        if (!wait_readable(state_->listen_fd, state_->wake[0])) return;
        const int fd = accept4(state_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        state_->client_fd = fd;
        SSL* ssl = SSL_new(state_->ctx.p);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            Peer peer(*this, ssl);
            std::string in;
            bool open = peer.send("* OK scripted IMAP ready\r\n");
            while (open && !stopping_) {
                std::size_t end = in.find("\r\n");
                if (end == std::string::npos) {
                    // TLS may already hold decrypted bytes that poll on the socket cannot see;
                    // waiting in that case could hang.
                    if (SSL_pending(ssl) == 0 && !wait_readable(fd, state_->wake[0])) break;
                    char chunk[4096];
                    const int n = SSL_read(ssl, chunk, sizeof chunk);
                    if (n <= 0) break;
                    in.append(chunk, static_cast<std::size_t>(n));
                    continue;
                }
                // One read can bring several commands. "a1 NOOP\r\na2 LOGOUT\r\n" leads to two
                // handler calls with no read between them.
                const std::string line = in.substr(0, end);
                in.erase(0, end + 2);
                const std::size_t space = line.find(' ');
                // Without a space the whole line becomes the tag: "DONE" gives the tag "DONE" and
                // an empty command.
                const std::string tag = line.substr(0, space);
                const std::string command = space == std::string::npos ? "" : line.substr(space + 1);
                {
                    // The lock must end before the handler runs, since pause() takes the same
                    // mutex. Recording first also lets a test see the command while its handler is
                    // still busy.
                    std::lock_guard<std::mutex> lock(mutex_);
                    commands_.push_back(command);
                }
                handler_(peer, tag, command);
                if (command == "LOGOUT") break;
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        // Cleared before the close, so the destructor does not pick up the number of a descriptor
        // that is already closed.
        state_->client_fd = -1;
        close(fd);
    }
}

}  // namespace mailserver
