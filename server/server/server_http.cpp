// The HTTP layer on libmicrohttpd. Our own thread accepts the connections (so that a client beyond
// its address's cap, or beyond the bound of all connections, is told "busy" at once) and watches
// their deadlines; the library's event threads read and write them; a pool of workers of ours runs
// the requests that may wait, while their connections are suspended.
#include "server/server_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>  // tcp_info with the bytes acknowledged, which glibc's header lacks
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config/host.h"
#include "formats/formats.h"

namespace server::detail {

bool NoCaseLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return formats::ascii_lower(x) < formats::ascii_lower(y);
    });
}

using config::steady_ms;

void ConnectionWatch::mark_replying() {
    std::lock_guard guard(socket_lock_);
    replying_ = true;
    drained_ = false;
    took_ms_ = steady_ms();
}

void ConnectionWatch::attach(int fd) {
    std::lock_guard guard(socket_lock_);
    fd_ = fd;
}

void ConnectionWatch::detach() {
    std::lock_guard guard(socket_lock_);
    if (lingering_) return;
    fd_ = -1;
    drained_ = true;  // what the kernel still holds is beyond our sight: nothing is counted on its way
}

bool ConnectionWatch::linger() {
    std::lock_guard guard(socket_lock_);
    if (fd_ < 0 || lingering_) return lingering_;
    const int own = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return false;
    fd_ = own;
    lingering_ = true;
    return true;
}

void ConnectionWatch::release() {
    std::lock_guard guard(socket_lock_);
    if (!lingering_) return;
    ::close(fd_);
    fd_ = -1;
    lingering_ = false;
    drained_ = true;
}

ConnectionWatch::~ConnectionWatch() { release(); }

ConnectionWatch::Delivery ConnectionWatch::delivery() {
    // A client's side may hold back its acknowledgement of what it received a while (a delayed ACK,
    // at most half a second): bytes all sent and not acknowledged for less than that since the
    // reply was handed over are taken.
    constexpr std::int64_t kAckHeldBack = 500;
    std::lock_guard guard(socket_lock_);
    const bool sending = replying_.load();
    bool held = false;
    if (fd_ >= 0 && (sending || !drained_)) {
        // The bytes the client has acknowledged, those the kernel holds that it has not (sent or not
        // yet), and those the kernel could not send yet: a reply is taken once the client's side has
        // acknowledged its last byte.
        tcp_info info{};
        socklen_t length = sizeof info;
        const bool known = getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0;
        if (known && length >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked &&
            info.tcpi_bytes_acked != taken_) {
            taken_ = info.tcpi_bytes_acked;
            took_ms_ = steady_ms();
        }
        int queued = 0;
        if (ioctl(fd_, SIOCOUTQ, &queued) != 0) queued = 0;
        const bool unsent =
            !known || length < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes ||
            info.tcpi_notsent_bytes > 0;
        if (queued <= 0 && !sending) drained_ = true;
        held = queued > 0 && (unsent || steady_ms() - replied_ms_.load() > kAckHeldBack);
    }
    return {sending || held, taken_, took_ms_};
}

std::string HttpRequest::param(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

std::string HttpRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

namespace {

std::string address_text(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (a.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, text, sizeof text);
    else if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, text, sizeof text);
    return text;
}

// The reply to a client that may not open another connection now: sent without waiting, then closed.
void refuse_busy(int fd) {
    static const std::string busy = R"({"detail": "busy"})";
    static const std::string reply =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(busy.size()) + "\r\n\r\n" + busy;
    send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// Workers for the requests that may wait. Threads are started as work comes, up to the maximum, and
// all end at stop().
class WorkerPool {
  public:
    explicit WorkerPool(std::size_t max) : max_(std::max<std::size_t>(1, max)) {}
    ~WorkerPool() { stop(); }

    // Throws when the job could not be taken (no memory, no thread at all).
    void post(std::function<void()> job) {
        std::lock_guard guard(lock_);
        jobs_.push_back(std::move(job));
        if (idle_ < jobs_.size() && threads_.size() < max_) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (...) {
                // A thread that cannot start now: the running ones take the job in turn.
                if (threads_.empty()) {
                    jobs_.pop_back();
                    throw;
                }
            }
        }
        wake_.notify_one();
    }
    bool idle() const {
        std::lock_guard guard(lock_);
        return jobs_.empty() && busy_ == 0;
    }
    void stop() {
        {
            std::lock_guard guard(lock_);
            quit_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

  private:
    void work() {
        std::unique_lock lock(lock_);
        for (;;) {
            ++idle_;
            // A client's next request usually follows its reply within a fraction of a millisecond:
            // looking for it a short while before sleeping spares it the wake-up of a sleeping thread.
            const auto spin_until = std::chrono::steady_clock::now() + kSpin;
            while (!quit_ && jobs_.empty() && std::chrono::steady_clock::now() < spin_until) {
                lock.unlock();
                std::this_thread::yield();
                lock.lock();
            }
            wake_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return;  // quitting, nothing left
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            ++busy_;
            lock.unlock();
            job();
            lock.lock();
            --busy_;
        }
    }

    static constexpr std::chrono::microseconds kSpin{200};
    const std::size_t max_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    std::size_t busy_ = 0;
    bool quit_ = false;
};

// Where a connection stands. Only `reading` and `idle` connections count against the request's
// deadline and may be closed to make room; a request being worked on or answered is never cut.
enum class Phase { reading, working, replying, idle };

struct Client {
    int fd = -1;
    std::string address;
    Phase phase = Phase::reading;  // guarded by the registry's lock
    std::int64_t since_ms = 0;     // when the current request's time began (accepted, or last reply)
    bool cut = false;              // shut down by us; the library closes it next
    bool idle_timeout = false;     // the connection's time-out is the keep-alive one (event thread)
    bool no_timeout = false;       // the library's time-out is off for it (event thread)
    // A reply on its way is judged by the sweep rather than by the library's time-out (which counts
    // from the last write to the kernel, while a slow client may leave the kernel's buffer full far
    // longer): in each window of ServerLimits::body_window the client takes body_rate bytes a second,
    // or the rest of it. Once the library has handed a reply over with some of it still in the
    // kernel, the keep-alive time counts from when the client has taken it all (`drained_ms`).
    // Guarded by the registry's lock.
    bool self_timed = false;
    std::int64_t reply_window_ms = 0;
    std::uint64_t reply_window_taken = 0;
    std::int64_t drained_ms = 0;
    // The body being read: how much of it is still to come by the length announced (the limit for
    // one without), and how much has arrived. Its pace is judged window by window: `window_ms` and
    // `window_received` (guarded by the registry's lock) mark where the current window began.
    std::atomic<bool> body_open{false};
    std::atomic<std::size_t> body_expected{0};
    std::atomic<std::size_t> body_received{0};
    std::int64_t window_ms = 0;
    std::size_t window_received = 0;
    // Its body was put out of the shared budget to make room for another address's: cut it.
    std::atomic<bool> evicted{false};
    // Marked when its client closes it: the routes may end what the client left behind.
    std::shared_ptr<ConnectionWatch> watch = std::make_shared<ConnectionWatch>();
};

// Whether the client has closed its side of the connection (or the connection has failed): what
// poll() says of it without waiting.
bool peer_closed(short revents) { return (revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0; }

struct Exchange;

// The body bytes that all requests hold at once, against one bound: a request's share grows as its
// body arrives (whatever length its head announces), so that a slow body holds no more than it has
// sent; the share goes back when the request is done. When the bound is full, an address holding
// less than an even share of it (the bound over the addresses holding some, the asking one counted)
// gets its room from the bodies still being read of the address that holds most beyond its own
// share: those are put out and their connections cut. So no address keeps others out for long.
class BodyBudget {
  public:
    BodyBudget(std::size_t bound, std::function<void()> wake) : bound_(bound), wake_(std::move(wake)) {}

    // Grows x's share to `want` bytes; false when it cannot (the share is unchanged), or x was put out.
    bool grow(Exchange& x, std::size_t want);
    // x's body is whole: it keeps its share but can no longer be put out. False when it was.
    bool settle(Exchange& x);
    // Gives back all of x's share (x is done).
    void give_back(Exchange& x);

  private:
    struct Holder {
        std::size_t held = 0;
        std::vector<Exchange*> reading;  // bodies still arriving, which may be put out
    };
    // Puts out bodies still arriving of addresses beyond their even share until `extra` bytes more
    // fit for `asking`; false (nothing put out) when that cannot be done.
    bool make_room(const std::string& asking, std::size_t extra);  // lock held
    void put_out(Holder& h, Exchange* x);                          // lock held

    const std::size_t bound_;
    const std::function<void()> wake_;
    std::mutex lock_;
    std::size_t held_ = 0;
    std::unordered_map<std::string, Holder> holders_;
};

// One request on its way through the layer.
struct Exchange {
    ~Exchange() {
        if (budget) budget->give_back(*this);
    }
    Client* client = nullptr;
    std::shared_ptr<Client> owner;  // keeps `client` while the budget may reach it
    std::string address;
    bool started = false;  // the head has been seen whole
    BodyBudget* budget = nullptr;
    std::size_t room = 0;       // what the body may grow to (the event thread's own count)
    std::size_t taken = 0;      // of the budget, for the body; guarded by the budget's lock
    bool reading = false;       // among the budget's bodies that may be put out; guarded likewise
    bool evicted = false;       // put out of the budget; guarded likewise
    std::size_t announced = 0;  // the length the head gives; 0 when it gives none
    bool over_budget = false;   // the body did not fit: it is read on but not kept, and answered "busy"
    std::size_t received = 0;   // body bytes read
    // The request target as the library first saw it, before it took the line apart: where it
    // begins and where its first NUL lies.
    const char* raw_target = nullptr;
    std::size_t raw_target_length = 0;
    HttpRequest request;
    // A request given to a worker: `pending` until the worker is done; the event thread either sees
    // it done while it waits a moment, or sets it aside (`suspended`) and the worker resumes it.
    enum State { none, pending, suspended, done };
    std::atomic<int> state{none};
    HttpReply reply;
};

bool BodyBudget::grow(Exchange& x, std::size_t want) {
    bool woke = false;
    {
        std::lock_guard guard(lock_);
        if (x.evicted) return false;
        if (want <= x.taken) return true;
        const std::size_t extra = want - x.taken;
        if (extra > bound_) return false;
        if (held_ > bound_ - extra) {
            if (!make_room(x.address, extra)) return false;
            woke = true;
        }
        Holder& h = holders_[x.address];
        held_ += extra;
        h.held += extra;
        x.taken = want;
        if (!x.reading) {
            h.reading.push_back(&x);
            x.reading = true;
        }
    }
    if (woke && wake_) wake_();
    return true;
}

bool BodyBudget::settle(Exchange& x) {
    std::lock_guard guard(lock_);
    if (x.reading) {
        auto& list = holders_[x.address].reading;
        list.erase(std::find(list.begin(), list.end(), &x));
        x.reading = false;
    }
    return !x.evicted;
}

void BodyBudget::give_back(Exchange& x) {
    std::lock_guard guard(lock_);
    auto it = holders_.find(x.address);
    if (it == holders_.end()) return;
    Holder& h = it->second;
    if (x.reading) h.reading.erase(std::find(h.reading.begin(), h.reading.end(), &x));
    x.reading = false;
    held_ -= x.taken;
    h.held -= x.taken;
    x.taken = 0;
    if (h.held == 0 && h.reading.empty()) holders_.erase(it);
}

bool BodyBudget::make_room(const std::string& asking, std::size_t extra) {
    std::size_t addresses = 0;
    for (const auto& [address, h] : holders_)
        if (h.held > 0 && address != asking) ++addresses;
    const std::size_t share = bound_ / (addresses + 1);
    auto mine = holders_.find(asking);
    const std::size_t held_here = mine == holders_.end() ? 0 : mine->second.held;
    if (held_here + extra > share) return false;  // the asking address is beyond its own share
    // What could be freed, before anything is put out.
    std::size_t freeable = 0;
    for (const auto& [address, h] : holders_) {
        if (address == asking || h.held <= share) continue;
        for (const Exchange* x : h.reading) freeable += x->taken;
    }
    const std::size_t needed = held_ + extra - bound_;
    if (freeable < needed) return false;
    std::size_t freed = 0;
    while (freed < needed) {
        // The address most beyond its share, and its largest body still arriving.
        Holder* most = nullptr;
        for (auto& [address, h] : holders_)
            if (address != asking && h.held > share && !h.reading.empty() && (!most || h.held > most->held))
                most = &h;
        if (!most) break;
        Exchange* largest =
            *std::max_element(most->reading.begin(), most->reading.end(),
                              [](const Exchange* a, const Exchange* b) { return a->taken < b->taken; });
        freed += largest->taken;
        put_out(*most, largest);
    }
    return held_ + extra <= bound_;
}

void BodyBudget::put_out(Holder& h, Exchange* x) {
    h.reading.erase(std::find(h.reading.begin(), h.reading.end(), x));
    x->reading = false;
    x->evicted = true;
    held_ -= x->taken;
    h.held -= x->taken;
    x->taken = 0;
    if (x->owner) x->owner->evicted = true;
}

}  // namespace

struct HttpServer::Impl {
    Impl(const ServerLimits& l, int keep_alive, std::size_t workers, HttpRoutes r)
        : limits(l),
          keep_alive_timeout(keep_alive),
          pool(workers),
          routes(std::move(r)),
          bodies(l.max_held, [this] { wake(); }) {}

    const ServerLimits limits;
    const int keep_alive_timeout;
    WorkerPool pool;
    HttpRoutes routes;
    BodyBudget bodies;

    int listen_fd = -1;
    int wake_fd = -1;
    MHD_Daemon* daemon = nullptr;
    std::atomic<bool> stopping{false};
    std::atomic<bool> running{false};

    // Wakes the accepting thread, which then sweeps the connections at once.
    void wake() {
        if (wake_fd >= 0) {
            std::uint64_t one = 1;
            (void)!write(wake_fd, &one, sizeof one);
        }
    }

    // The bound of all connections, and the room kept below it: near the bound, connections that
    // wait between requests (then those still sending one) are closed, oldest first, to let new
    // clients in; at the bound a new client is told "busy". The event threads close a connection
    // shortly after it is shut down; until then it still holds its handle, and while too many are
    // pending no connection is taken (they wait in the listening queue).
    std::size_t bound = 0;
    std::size_t room = 0;
    std::size_t most_open = 0;  // connections open or being closed

    std::mutex lock;  // the registry
    std::unordered_map<int, std::shared_ptr<Client>> clients;
    std::unordered_map<std::string, std::size_t> per_address;
    std::size_t cut_count = 0;  // connections shut down and not yet closed by the library
    // Connections the library closed with a reply still in the kernel (see ConnectionWatch::linger).
    std::vector<std::shared_ptr<ConnectionWatch>> lingering;

    void forget(Client* c) {  // lock held
        auto it = clients.find(c->fd);
        if (it == clients.end() || it->second.get() != c) return;
        if (c->cut) --cut_count;
        auto a = per_address.find(c->address);
        if (a != per_address.end() && --a->second == 0) per_address.erase(a);
        c->watch->detach();
        clients.erase(it);
    }
    void cut(Client& c) {  // lock held
        if (c.cut) return;
        c.cut = true;
        ++cut_count;
        ::shutdown(c.fd, SHUT_RDWR);
    }
    // Closes the connection that has waited longest between requests, else the one that has been
    // sending its request longest. False when every connection is being served.
    bool make_room() {  // lock held
        Client* oldest = nullptr;
        for (Phase wanted : {Phase::idle, Phase::reading}) {
            for (auto& [fd, c] : clients)
                if (!c->cut && c->phase == wanted && (!oldest || c->since_ms < oldest->since_ms))
                    oldest = c.get();
            if (oldest) break;
        }
        if (!oldest) return false;
        cut(*oldest);
        return true;
    }

    // Whether a new connection from `address` may be served; registers it when so.
    bool admit(int fd, const std::string& address) {
        std::lock_guard guard(lock);
        auto a = per_address.find(address);
        if (a != per_address.end() && a->second >= limits.max_connections_per_address) return false;
        if (clients.size() - cut_count + room >= bound) make_room();
        if (clients.size() - cut_count >= bound) return false;
        auto c = std::make_shared<Client>();
        c->fd = fd;
        c->address = address;
        c->since_ms = steady_ms();
        c->watch->attach(fd);
        clients[fd] = c;
        ++per_address[address];
        return true;
    }

    // Cuts every request whose head has overrun its deadline; at a stop, every connection not being
    // served. A connection between requests has the keep-alive time on top for its next request to
    // begin (silence longer than that closes it anyway).
    // A body has no deadline of its own: a slow link that keeps sending finishes. It is cut when it
    // stops arriving: in each window of ServerLimits::body_window it brings body_rate bytes a second
    // (a trickle below that is taken for stopped), or the rest of it.
    void sweep() {
        const std::int64_t now = steady_ms();
        const auto deadline = static_cast<std::int64_t>(limits.request_time * 1000.0);
        const std::int64_t kept = 1000LL * std::max(0, keep_alive_timeout);
        const auto window = static_cast<std::int64_t>(limits.body_window * 1000.0);
        const auto pace =
            static_cast<std::size_t>(static_cast<double>(limits.body_rate) * limits.body_window);
        std::lock_guard guard(lock);
        watch_for_closes(now);
        // Replies of closed connections still on their way: kept in sight while their clients take
        // them; one whose client takes nothing for a window has given up on it.
        std::erase_if(lingering, [&](const std::shared_ptr<ConnectionWatch>& w) {
            const ConnectionWatch::Delivery d = w->delivery();
            const bool stalled = d.pending && now - d.took_ms >= window;
            if (d.pending && !stalled && !stopping) return false;
            if (stalled) w->mark_gone(now, true);
            w->release();
            return true;
        });
        for (auto& [fd, c] : clients) {
            if (c->evicted) cut(*c);
            if (c->self_timed && !c->cut && (c->phase == Phase::replying || c->phase == Phase::idle)) {
                judge_reply(*c, now, window, pace, kept);
                continue;
            }
            if (c->phase != Phase::reading && c->phase != Phase::idle) continue;
            const std::int64_t allowed = c->phase == Phase::idle ? deadline + kept : deadline;
            const bool in_body = c->phase == Phase::reading && c->body_open;
            if (stopping || (!in_body && now - c->since_ms > allowed)) cut(*c);
            if (c->phase != Phase::reading || !c->body_open || now - c->window_ms < window) continue;
            const std::size_t received = c->body_received;
            const std::size_t expected = c->body_expected;
            const std::size_t rest = expected > c->window_received ? expected - c->window_received : 0;
            if (received - c->window_received < std::min(rest, pace)) {
                cut(*c);
            } else {
                c->window_ms = now;
                c->window_received = received;
            }
        }
    }

    // A reply on its way, judged by what its client takes of it; then, once taken, the keep-alive
    // time. A client that stops taking it has given up on it: its connection is cut.
    void judge_reply(Client& c, std::int64_t now, std::int64_t window, std::size_t pace,
                     std::int64_t kept) {  // lock held
        const ConnectionWatch::Delivery d = c.watch->delivery();
        if (d.pending) {
            c.drained_ms = 0;
            if (now - c.reply_window_ms < window) return;
            if (d.taken - c.reply_window_taken < pace) {
                c.watch->mark_gone(now, true);
                cut(c);
                return;
            }
            c.reply_window_ms = now;
            c.reply_window_taken = d.taken;
            return;
        }
        if (c.phase != Phase::idle) return;  // the library writes the rest as the kernel takes it
        if (c.drained_ms == 0) {
            c.drained_ms = now;
            c.since_ms = now;
        }
        if (stopping || now - c.drained_ms > kept) cut(c);
    }

    // Marks the connections whose clients have closed them while a request of theirs is worked on
    // (the library does not read a connection set aside meanwhile) or between requests.
    void watch_for_closes(std::int64_t now) {  // lock held
        std::vector<pollfd> fds;
        std::vector<Client*> whose;
        for (auto& [fd, c] : clients) {
            if (c->cut || c->watch->gone() || (c->phase != Phase::working && c->phase != Phase::idle))
                continue;
            fds.push_back({fd, POLLRDHUP, 0});
            whose.push_back(c.get());
        }
        if (fds.empty() || poll(fds.data(), fds.size(), 0) <= 0) return;
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (peer_closed(fds[i].revents))
                whose[i]->watch->mark_gone(now,
                                           whose[i]->phase == Phase::working || reply_untaken(*whose[i]));
    }

    // Whether the kernel still holds bytes of the connection's last reply that its client has not
    // taken (lock held).
    static bool reply_untaken(Client& c) {
        return c.phase == Phase::idle && c.self_timed && c.drained_ms == 0 && c.watch->delivery().pending;
    }

    bool busy_connections() {
        std::lock_guard guard(lock);
        for (auto& [fd, c] : clients)
            if (c->phase == Phase::working || c->phase == Phase::replying) return true;
        return false;
    }

    bool full() {
        std::lock_guard guard(lock);
        return clients.size() >= most_open;
    }

    // Takes the connections waiting to be accepted; false when it had to stop because too many are
    // still being closed.
    bool accept_some() {
        for (int i = 0; i < 64; ++i) {
            if (full()) return false;
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            int fd =
                accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of handles: free one, and let the next round try again.
                    std::lock_guard guard(lock);
                    make_room();
                    return false;
                }
                return true;
            }
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::string address = address_text(peer);
            if (!admit(fd, address)) {
                refuse_busy(fd);
                continue;
            }
            if (MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&peer), len) != MHD_YES) {
                // The library has closed the socket.
                std::lock_guard guard(lock);
                auto it = clients.find(fd);
                if (it != clients.end()) forget(it->second.get());
            }
        }
        return true;
    }

    // ---- the library's callbacks (event threads) ----

    static void on_connection(void* cls, MHD_Connection* connection, void** context,
                              MHD_ConnectionNotificationCode code) {
        auto* self = static_cast<Impl*>(cls);
        std::lock_guard guard(self->lock);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            auto it = info ? self->clients.find(info->connect_fd) : self->clients.end();
            *context = it == self->clients.end() ? nullptr : it->second.get();
        } else if (*context) {
            auto* c = static_cast<Client*>(*context);
            // Closed by the library once its client closed it: not cut by us, nor at (or near) the
            // time-out of a quiet connection, which the library may close its own way.
            // (A reply's connection, and one whose reply is still being taken, has no time-out of
            // the library's: the sweep closes it, as cut.)
            const std::int64_t now = steady_ms();
            const std::int64_t quiet_limit =
                c->self_timed ? INT64_MAX / 2
                              : 1000LL * (c->phase == Phase::idle ? self->keep_alive_timeout
                                                                  : self->limits.read_timeout);
            pollfd p{c->fd, POLLRDHUP, 0};
            const bool closed_by_peer = poll(&p, 1, 0) > 0 && peer_closed(p.revents);
            if (!c->cut && now - c->since_ms < quiet_limit - kNearTimeOut && closed_by_peer)
                c->watch->mark_gone(
                    now, c->phase == Phase::working || c->phase == Phase::replying || reply_untaken(*c));
            // Closed after a reply that the client is still taking (the reply said so): the kernel
            // sends the rest, and the client's session lives while it takes it.
            if (!c->cut && !closed_by_peer && reply_untaken(*c) && c->watch->linger())
                self->lingering.push_back(c->watch);
            self->forget(c);
            *context = nullptr;
        }
    }

    static void on_completed(void* cls, MHD_Connection* connection, void** request_context,
                             MHD_RequestTerminationCode code) {
        auto* self = static_cast<Impl*>(cls);
        auto* x = static_cast<Exchange*>(*request_context);
        // A request whose reply did not reach its client: the client gave up on it.
        const bool undelivered = x && x->started && code != MHD_REQUEST_TERMINATED_COMPLETED_OK &&
                                 code != MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN;
        delete x;
        *request_context = nullptr;
        Client* c = client_of(connection);
        if (!c) return;
        if (undelivered) c->watch->mark_gone(steady_ms(), true);
        c->watch->mark_replied(steady_ms());
        // The kernel may hold much of the reply still, for a client that takes it slowly: the sweep
        // judges the connection until the client has taken it all, and the keep-alive time counts
        // from then.
        const bool untaken = !undelivered && c->watch->delivery().pending;
        {
            std::lock_guard guard(self->lock);
            c->phase = Phase::idle;
            c->since_ms = steady_ms();
            c->self_timed = untaken;
            c->drained_ms = 0;
        }
        if (untaken) return;
        // Between requests the connection may stay silent for the keep-alive time only.
        if (!c->idle_timeout) {
            MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT,
                                      static_cast<unsigned int>(std::max(0, self->keep_alive_timeout)));
            c->idle_timeout = true;
            c->no_timeout = false;
        }
    }

    static Client* client_of(MHD_Connection* connection) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<Client*>(info->socket_context) : nullptr;
    }

    // Names and values are taken with their lengths: a decoded "%00" stays in them, and a name
    // with it matches no parameter the routes know.
    static MHD_Result collect_query(void* cls, MHD_ValueKind, const char* key, std::size_t key_size,
                                    const char* value, std::size_t value_size) {
        if (key)
            static_cast<HttpRequest*>(cls)->query.emplace(
                std::string(key, key_size), value ? std::string(value, value_size) : std::string());
        return MHD_YES;
    }
    static MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, std::size_t key_size,
                                     const char* value, std::size_t value_size) {
        if (key)
            static_cast<HttpRequest*>(cls)->headers.emplace(
                std::string(key, key_size), value ? std::string(value, value_size) : std::string());
        return MHD_YES;
    }
    struct Framing {
        int lengths = 0;
        int encodings = 0;
        int hosts = 0;
    };
    static MHD_Result count_framing(void* cls, MHD_ValueKind, const char* key, const char*) {
        auto* f = static_cast<Framing*>(cls);
        if (!key) return MHD_YES;
        if (formats::ascii_iequal(key, MHD_HTTP_HEADER_CONTENT_LENGTH)) ++f->lengths;
        if (formats::ascii_iequal(key, MHD_HTTP_HEADER_TRANSFER_ENCODING)) ++f->encodings;
        if (formats::ascii_iequal(key, MHD_HTTP_HEADER_HOST)) ++f->hosts;
        return MHD_YES;
    }

    // Runs when the request line has arrived, before the library takes it apart.
    static void* on_target(void*, const char* target, MHD_Connection*) {
        auto* x = new Exchange;
        x->raw_target = target;
        x->raw_target_length = target ? std::strlen(target) : 0;
        return x;
    }

    struct Field {
        const char* name;
        std::size_t name_size;
        const char* value;
        std::size_t value_size;
    };
    static MHD_Result collect_field(void* cls, MHD_ValueKind, const char* key, std::size_t key_size,
                                    const char* value, std::size_t value_size) {
        if (key && value)
            static_cast<std::vector<Field>*>(cls)->push_back({key, key_size, value, value_size});
        return MHD_YES;
    }

    static bool is_token_char(char c) {
        return formats::ascii_alnum(c) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
    }

    // Whether a Host value is one host with an optional port (RFC 9112, section 3.2; RFC 3986's
    // authority without user information). A list ("a, b") or a blank is refused: such a value names
    // no one server, and what is in front of us may have read another one in it.
    static bool valid_host(const std::string& value) {
        std::size_t i = 0;
        const std::size_t n = value.size();
        const auto hex = formats::ascii_xdigit;
        if (n > 0 && value[0] == '[') {
            const std::size_t close = value.find(']');
            if (close == std::string::npos || close == 1) return false;
            for (std::size_t k = 1; k < close; ++k)
                if (!hex(value[k]) && value[k] != ':' && value[k] != '.' && !is_host_char(value[k]))
                    return false;
            i = close + 1;
        } else {
            while (i < n && value[i] != ':') {
                if (value[i] == '%') {
                    if (i + 2 >= n || !hex(value[i + 1]) || !hex(value[i + 2])) return false;
                    i += 3;
                    continue;
                }
                if (!is_host_char(value[i])) return false;
                ++i;
            }
        }
        if (i == n) return true;
        if (value[i] != ':') return false;
        return std::all_of(value.begin() + static_cast<std::ptrdiff_t>(i) + 1, value.end(),
                           formats::ascii_digit);
    }
    // A character of a registered name: unreserved or a sub-delimiter, but not the comma that joins
    // the values of a list.
    static bool is_host_char(char ch) {
        return formats::ascii_alnum(ch) || (ch != '\0' && std::strchr("-._~!$&'()*+;=", ch) != nullptr);
    }

    // Whether the head held no NUL byte. The library reads the request line and the fields as C
    // strings: a NUL cuts a target, a method or a value short without a word, and what would be
    // served is not what was sent. It leaves the head where it read it, its line ends, the colons
    // and the blanks around the target turned into NULs; so the head is clean when every line's
    // parts lie there end to end, with nothing hidden between them. (A NUL just before a bare LF
    // cannot be told from the CR of a CRLF in what the library leaves; what precedes it is
    // still read whole.) A field folded over lines is moved by the library and refused here too.
    static bool head_is_clean(MHD_Connection* connection, const Exchange& x, const char* method,
                              const char* url, const char* version) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
        if (!info || !method || !url || !version) return false;
        const char* const end = method + info->header_size;
        auto zeros = [](const char* from, const char* to) {
            return std::all_of(from, to, [](char c) { return c == '\0'; });
        };
        // The request line: the method, its blank(s), the target, one blank, the version.
        const char* method_end = method + std::strlen(method);
        if (method_end >= url || !std::all_of(method_end + 1, url, [](char c) { return c == ' '; }))
            return false;
        // The target was measured before the library split off and decoded its query.
        if (x.raw_target != url || url + x.raw_target_length + 1 != version || version >= end) return false;
        const char* line_end = version + std::strlen(version);
        // Each field line follows the line before it after its CRLF (or LF).
        std::vector<Field> fields;
        MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &collect_field, &fields);
        for (const Field& f : fields) {
            if (f.name < line_end + 1 || f.name > line_end + 2 || !zeros(line_end, f.name)) return false;
            // A name is a token, with nothing between it and its colon: the library keeps
            // "Content-Length :" as a field of another name, which anything in front of the server
            // may still take for the body's length.
            if (f.name_size == 0 || !std::all_of(f.name, f.name + f.name_size, is_token_char)) return false;
            const char* colon = f.name + f.name_size;
            if (f.value <= colon || f.value > end || *colon != '\0' ||
                !std::all_of(colon + 1, f.value, [](char c) { return c == ' ' || c == '\t'; }))
                return false;
            line_end = f.value + f.value_size;
            if (line_end >= end) return false;
        }
        // The last line's end and the empty line.
        return end - line_end >= 2 && end - line_end <= 4 && zeros(line_end, end);
    }

    MHD_Result answer(MHD_Connection* connection, Client* c, HttpReply reply) noexcept {
        std::string* text = nullptr;
        try {
            text = new std::string(std::move(reply.body));
        } catch (const std::bad_alloc&) {
            return MHD_NO;  // no room even for the reply: the connection is closed
        }
        MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
            text->size(), text->data(), [](void* p) { delete static_cast<std::string*>(p); }, text);
        if (!response) {
            delete text;
            return MHD_NO;
        }
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
        if (reply.close || stopping) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
        if (c) {
            c->watch->mark_replying();
            const std::uint64_t taken = c->watch->delivery().taken;
            {
                std::lock_guard guard(lock);
                c->phase = Phase::replying;
                c->self_timed = true;
                c->reply_window_ms = steady_ms();
                c->reply_window_taken = taken;
                c->drained_ms = 0;
            }
            // The sweep judges the reply by what the client takes of it (see Client::self_timed).
            if (!c->no_timeout) {
                MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
                c->no_timeout = true;
                c->idle_timeout = false;
            }
        }
        const MHD_Result queued =
            MHD_queue_response(connection, static_cast<unsigned int>(reply.status), response);
        MHD_destroy_response(response);
        return queued;
    }

    static HttpReply detail_reply(int status, const char* detail, bool close) {
        return {status, std::string(R"({"detail":")") + detail + "\"}", close};
    }

    // The reply to a request that failed on our side, memory run out included: that request fails,
    // the server goes on. Its body is left empty when even the reply's text finds no memory.
    static HttpReply fault_reply(int status, const char* detail, bool close) noexcept {
        HttpReply reply;
        reply.status = status;
        reply.close = close;
        try {
            reply.body = std::string(R"({"detail":")") + detail + "\"}";
        } catch (const std::bad_alloc&) {
        }
        return reply;
    }

    // A route's reply; a failure inside it is a server fault, not the client's. Memory that ran out
    // while the request was worked on fails the request (it may have run: not to be tried again).
    HttpReply handle(const HttpRequest& request) noexcept {
        try {
            return routes.handle(request);
        } catch (const std::bad_alloc&) {
            return fault_reply(500, "Internal Server Error", true);
        } catch (...) {
            return fault_reply(500, "Internal Server Error", false);
        }
    }

    static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                 const char* version, const char* upload, std::size_t* upload_size,
                                 void** context) noexcept {
        auto* self = static_cast<Impl*>(cls);
        auto* x = static_cast<Exchange*>(*context);
        try {
            if (!x || !x->started) return self->on_head(connection, url, method, version, context);
            if (*upload_size != 0) return self->on_body(*x, upload, *upload_size);
            if (x->state == Exchange::done) return self->answer(connection, x->client, std::move(x->reply));
            if (x->over_budget) return self->answer(connection, x->client, detail_reply(503, "busy", true));
            return self->on_whole(connection, *x);
        } catch (const std::bad_alloc&) {
            // Nothing of the request has run: the client may try again. Where a reply cannot be
            // queued now (the body is still coming, or a worker has it) the connection is closed.
            if (*upload_size != 0 || (x && x->state != Exchange::none)) return MHD_NO;
            return self->answer(connection, x ? x->client : nullptr, fault_reply(503, "busy", true));
        } catch (...) {
            return MHD_NO;
        }
    }

    // A part of the body: kept within its share of the budget.
    MHD_Result on_body(Exchange& x, const char* upload, std::size_t& upload_size) {
        // A body beyond the limit (one without a length, or longer than it said) is not read on:
        // the connection is closed.
        if (x.received + upload_size > limits.max_body) return MHD_NO;
        x.received += upload_size;
        if (x.client) x.client->body_received = x.received;
        if (!x.over_budget && x.received > x.room) {
            // The share grows with the body, doubling up to the length announced (or the limit).
            const std::size_t most = x.announced ? x.announced : limits.max_body;
            const std::size_t want = std::min(most, std::max({x.received, x.room * 2, x.room + kBodyStep}));
            bool kept = bodies.grow(x, want);
            if (!kept && x.owner && x.owner->evicted) return MHD_NO;  // put out to make room: cut
            if (kept) {
                x.room = want;
                try {
                    x.request.body.reserve(want);
                } catch (const std::bad_alloc&) {
                    kept = false;  // no memory for it now: the request is "busy", the server goes on
                }
            }
            if (!kept) {
                // Nothing of it is kept from now on: its share goes back at once.
                x.over_budget = true;
                std::string().swap(x.request.body);
                bodies.give_back(x);
            }
        }
        if (!x.over_budget) x.request.body.append(upload, upload_size);
        upload_size = 0;
        return MHD_YES;
    }
    static constexpr std::size_t kBodyStep = 64u << 10;

    MHD_Result on_head(MHD_Connection* connection, const char* url, const char* method, const char* version,
                       void** context) {
        Client* c = client_of(connection);
        std::shared_ptr<Client> owner;
        if (c) {
            std::lock_guard guard(lock);
            if (c->cut) return MHD_NO;
            c->phase = Phase::reading;
            c->body_open = false;
            c->self_timed = false;
            auto it = clients.find(c->fd);
            if (it != clients.end() && it->second.get() == c) owner = it->second;
        }
        if (c && (c->idle_timeout || c->no_timeout)) {
            MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT,
                                      static_cast<unsigned int>(std::max(1, limits.read_timeout)));
            c->idle_timeout = false;
            c->no_timeout = false;
        }
        auto* x = static_cast<Exchange*>(*context);
        if (!x) {
            x = new Exchange;
            *context = x;
        }
        x->started = true;
        x->client = c;
        if (c) x->request.connection = c->watch;
        x->owner = std::move(owner);
        if (c) x->address = c->address;
        x->budget = &bodies;
        if (!head_is_clean(connection, *x, method, url, version))
            return answer(connection, c, detail_reply(400, "Bad Request", true));
        x->request.method = method ? method : "";
        x->request.path = url ? url : "";
        MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, &collect_query, &x->request);
        MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &collect_header, &x->request);
        // A body framed two ways (two lengths, or a length beside a transfer coding): the server and
        // anything in front of it could each take another one, and read the rest as a request of
        // its own. A coding other than chunked has no end we could find.
        Framing framing;
        MHD_get_connection_values(connection, MHD_HEADER_KIND, &count_framing, &framing);
        if (framing.lengths > 1 || (framing.lengths > 0 && framing.encodings > 0))
            return answer(connection, c, detail_reply(400, "Bad Request", true));
        // One Host field, and in HTTP/1.1 always one (RFC 9112, section 3.2): a request whose host
        // is in doubt may be meant for another server than the one in front of us took it for.
        const bool one_oh = version && std::strcmp(version, MHD_HTTP_VERSION_1_0) == 0;
        if (framing.hosts > 1 || (framing.hosts == 0 && !one_oh))
            return answer(connection, c, detail_reply(400, "Bad Request", true));
        // HTTP/1.0 has no transfer codings: such a body has no end both sides would agree on.
        if (framing.encodings > 0 && one_oh)
            return answer(connection, c, detail_reply(400, "Bad Request", true));
        if (framing.encodings > 1 ||
            (framing.encodings == 1 &&
             !formats::ascii_iequal(x->request.header(MHD_HTTP_HEADER_TRANSFER_ENCODING), "chunked")))
            return answer(connection, c, detail_reply(501, "Not Implemented", true));
        if (framing.hosts == 1 && !valid_host(x->request.header(MHD_HTTP_HEADER_HOST)))
            return answer(connection, c, detail_reply(400, "Bad Request", true));
        std::string length = x->request.header(MHD_HTTP_HEADER_CONTENT_LENGTH);
        const bool with_body = framing.encodings > 0 || (!length.empty() && length != "0");
        if (std::optional<HttpReply> early = routes.screen(x->request)) {
            // A body left unread ends the connection; without one it may serve the next request.
            early->close = early->close || with_body;
            return answer(connection, c, std::move(*early));
        }
        if (!length.empty()) {
            errno = 0;
            char* end = nullptr;
            unsigned long long n = std::strtoull(length.c_str(), &end, 10);
            if (errno != 0 || n > limits.max_body)
                return answer(connection, c, detail_reply(413, "Request Entity Too Large", true));
            // The body's first share of what all requests hold, taken before any of it is read; the
            // rest is taken as it arrives.
            x->announced = static_cast<std::size_t>(n);
            const std::size_t first = std::min<std::size_t>(x->announced, kBodyStep);
            if (first > 0) {
                if (!bodies.grow(*x, first)) return answer(connection, c, detail_reply(503, "busy", true));
                x->room = first;
                x->request.body.reserve(first);
            }
        }
        if (c && with_body) {
            std::lock_guard guard(lock);
            c->body_expected = x->announced ? x->announced : limits.max_body;
            c->body_received = 0;
            c->window_ms = steady_ms();
            c->window_received = 0;
            c->body_open = true;
        }
        return MHD_YES;  // the body comes next ("100 Continue" first when the client asks for it)
    }

    MHD_Result on_whole(MHD_Connection* connection, Exchange& x) {
        if (x.client) x.client->body_open = false;
        if (!bodies.settle(x)) return MHD_NO;  // put out to make room for another address's body
        if (!routes.needs_worker(x.request)) return answer(connection, x.client, handle(x.request));
        {
            std::lock_guard guard(lock);
            if (x.client && x.client->cut) return MHD_NO;
            // A stopping server takes no new work: nothing ran, the client may try again.
            if (stopping) {
                if (x.client) x.client->phase = Phase::replying;
            } else if (x.client) {
                x.client->phase = Phase::working;
            }
        }
        if (stopping) return answer(connection, x.client, detail_reply(503, "busy", true));
        if (routes.at_once) {
            std::optional<HttpReply> reply;
            try {
                reply = routes.at_once(x.request);
            } catch (const std::exception&) {
                // The worker's way, which reports what went wrong.
            }
            if (reply) return answer(connection, x.client, std::move(*reply));
        }
        Exchange* job = &x;
        x.state = Exchange::pending;
        try {
            pool.post([this, job, connection] {
                job->reply = handle(job->request);
                if (job->state.exchange(Exchange::done) == Exchange::suspended)
                    MHD_resume_connection(connection);
            });
        } catch (...) {
            x.state = Exchange::none;  // no worker has it: answered here
            throw;
        }
        // Most requests take well under a millisecond: waited for that long, their reply goes out
        // without setting the connection aside and waking this thread again for it.
        const auto until = std::chrono::steady_clock::now() + kQuickRequest;
        while (x.state == Exchange::pending && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        if (x.state == Exchange::done) return answer(connection, x.client, std::move(x.reply));
        MHD_suspend_connection(connection);
        int expected = Exchange::pending;
        if (!x.state.compare_exchange_strong(expected, Exchange::suspended)) {
            // Done meanwhile: back at once, and answered at the next call.
            MHD_resume_connection(connection);
        }
        return MHD_YES;
    }
    static constexpr std::chrono::microseconds kQuickRequest{300};
    // How near its time-out a quiet connection's close is taken for the time-out's.
    static constexpr std::int64_t kNearTimeOut = 250;
};

HttpServer::HttpServer(const ServerLimits& limits, int keep_alive_timeout, std::size_t workers,
                       HttpRoutes routes)
    : impl_(std::make_unique<Impl>(limits, keep_alive_timeout, workers, std::move(routes))) {}

HttpServer::~HttpServer() {
    if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
    if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}

int HttpServer::bind(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        bind_errno_ = rc == EAI_SYSTEM && errno != 0 ? errno : EADDRNOTAVAIL;
        return -1;
    }
    int fd = -1;
    int error = EADDRNOTAVAIL;
    for (addrinfo* a = found; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        // The address may be reused after a restart (TIME_WAIT), but a port that another server
        // listens on is refused (no SO_REUSEPORT): a second server fails to start.
        int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
        error = errno;
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0) {
        bind_errno_ = error;
        return -1;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    int bound = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
    impl_->listen_fd = fd;
    if (impl_->wake_fd < 0) impl_->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    bind_errno_ = 0;
    return bound;
}

bool HttpServer::serve() {
    Impl& s = *impl_;
    if (s.listen_fd < 0 || s.wake_fd < 0) return false;
    if (s.stopping) {
        ::close(s.listen_fd);
        s.listen_fd = -1;
        return true;
    }
    // Every connection needs a handle, and so do the data files: the bound stays well inside what
    // the process may open.
    rlimit files{};
    std::size_t handles = 1024;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        handles = static_cast<std::size_t>(files.rlim_cur);
    s.bound = std::max<std::size_t>(16, std::min(s.limits.max_connections, handles / 2));
    s.room = std::max<std::size_t>(4, s.bound / 16);
    s.most_open = s.bound + s.bound / 2;
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    s.daemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_NO_LISTEN_SOCKET | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC |
            MHD_USE_TURBO,
        0, nullptr, nullptr, &Impl::on_request, &s, MHD_OPTION_THREAD_POOL_SIZE, threads,
        // The library shares its bound out among its threads, by the socket's number: ours governs.
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned int>((s.most_open + s.room) * threads),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned int>(s.limits.max_connections_per_address),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned int>(std::max(1, s.limits.read_timeout)),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, s.limits.max_head, MHD_OPTION_URI_LOG_CALLBACK, &Impl::on_target,
        &s, MHD_OPTION_NOTIFY_COMPLETED, &Impl::on_completed, &s, MHD_OPTION_NOTIFY_CONNECTION,
        &Impl::on_connection, &s, MHD_OPTION_END);
    if (!s.daemon) {
        ::close(s.listen_fd);
        s.listen_fd = -1;
        return false;
    }
    s.running = true;
    bool taking = true;
    while (!s.stopping) {
        pollfd p[2] = {{s.listen_fd, static_cast<short>(taking ? POLLIN : 0), 0}, {s.wake_fd, POLLIN, 0}};
        int rc = poll(p, 2, taking ? 100 : 10);
        if (rc > 0 && (p[1].revents & POLLIN)) {
            std::uint64_t n;
            while (read(s.wake_fd, &n, sizeof n) > 0) {
            }
        }
        if (s.stopping) break;
        taking = !s.full();
        if (taking && rc > 0 && (p[0].revents & POLLIN)) taking = s.accept_some();
        s.sweep();
    }
    // No new connection; those between requests or still sending one are closed; the requests
    // being worked on get their replies.
    ::close(s.listen_fd);
    s.listen_fd = -1;
    std::int64_t replies_until = 0;
    for (;;) {
        s.sweep();
        if (!s.pool.idle()) {
            replies_until = 0;
        } else {
            // The library refuses to stop while a connection is suspended: none is once the pool is
            // idle. Replies still being written get the time a slow reader is given.
            if (replies_until == 0) replies_until = steady_ms() + 1000LL * std::max(1, s.limits.read_timeout);
            if (!s.busy_connections() || steady_ms() > replies_until) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    s.pool.stop();
    MHD_stop_daemon(s.daemon);
    s.daemon = nullptr;
    {
        std::lock_guard guard(s.lock);
        for (auto& [fd, c] : s.clients) c->watch->detach();
        s.clients.clear();
        for (const auto& w : s.lingering) w->release();
        s.lingering.clear();
        s.per_address.clear();
        s.cut_count = 0;
    }
    s.running = false;
    return true;
}

void HttpServer::stop() {
    impl_->stopping = true;
    if (impl_->wake_fd >= 0) {
        std::uint64_t one = 1;
        (void)!write(impl_->wake_fd, &one, sizeof one);
    }
}

bool HttpServer::is_running() const { return impl_->running; }

}  // namespace server::detail
