// A proxy on 127.0.0.1 between a client and the real server, for the tests of lost replies. Each
// client connection gets a server connection of its own; requests and replies pass whole, one after
// the other (kept-alive). The reply to the first request whose text holds `lose` (once a request
// holding `armed_by` has passed, when given) is read from the server and then lost: both
// connections are closed instead of handing it on. An empty `lose` loses nothing: the proxy then
// only counts the requests that pass it. With lose_for, every matching reply is lost for a while
// after the first (a blip of the network); with send_to, later connections reach another server
// (the same files served again after a restart); with set_rate, the bytes pass each way no faster than
// a slow link carries them; with set_round_trip and close_after_reply, a distant proxy that keeps no
// connection alive.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_proxy {

class LossyProxy {
  public:
    // Listens on a free loopback port; throws std::runtime_error when it cannot.
    LossyProxy(int server_port, std::string lose, std::string armed_by = {});
    ~LossyProxy();
    LossyProxy(const LossyProxy&) = delete;
    LossyProxy& operator=(const LossyProxy&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Requests holding `lose` that reached the server while armed, and whether a reply was lost.
    int matching_requests() const { return matching_; }
    // Every request that reached the server through the proxy.
    int requests() const { return requests_; }
    bool lost() const { return lost_; }
    // Replies lost in all.
    int losses() const { return losses_; }
    // Every matching reply is lost until `seconds` after the first loss, not only the first.
    void lose_for(double seconds) { lose_for_ = seconds; }
    // Connections made from now on go to the server on `server_port`.
    void send_to(int server_port) { server_port_ = server_port; }
    // At the first loss, later connections go to `server_port` instead (nothing listening there: a
    // server gone away; another server over the same files: one restarted).
    void send_after_loss_to(int server_port) { after_loss_port_ = server_port; }
    // After the loss, the lost request sent again is answered 404 by the proxy itself, as a server that
    // was restarted meanwhile and no longer knows the session.
    void forget_lost_session(bool on) { forget_ = on; }
    // While away, every request is cut off unanswered before it reaches the server (a server stopped
    // for a while); requests made later pass again.
    void set_away(bool on) { away_ = on; }
    // The proxy goes away (as set_away(true)) at the moment it loses the reply: the commit asked
    // again and the store's read after it find no server until set_away(false).
    void go_away_on_loss(bool on) { away_on_loss_ = on; }
    // Requests pass on to the server, and replies back to the client, at most `bytes_per_second`
    // each way, a little at a time and steadily (a slow link); 0: at once. A reply is taken from the
    // server only as fast as it goes on, through a small receive buffer (connections made after the
    // call), so that the server sees its client take it at the link's pace.
    void set_rate(std::size_t bytes_per_second) { rate_ = bytes_per_second; }
    // Each reply handed on ends its connection, both ways, as a proxy that keeps no connection alive
    // does: the client sends each request on a connection of its own.
    void close_after_reply(bool on) { close_after_reply_ = on; }
    // A request reaches the server, and its reply the client, each `seconds` / 2 after it passed the
    // proxy: a round trip of a slow or distant link.
    void set_round_trip(double seconds) { round_trip_ = seconds; }
    // The lost request reaches the server as a rollback of its session instead (the server restarted
    // before it arrived: nothing of the session is stored), and its reply is lost.
    void roll_back_lost(bool on) { roll_back_ = on; }
    // The reply is not lost but replaced by this one, as something between client and server answers
    // in the server's place: a gateway's page after the server ran the request (`passed_on`), or an
    // answer without passing the request on (the server's own "busy", say: nothing ran).
    void answer_instead(int status, std::string body, bool passed_on) {
        std::lock_guard g(m_);
        replacement_ = "HTTP/1.1 " + std::to_string(status) + " Replaced\r\nContent-Type: " +
                       (body.starts_with("{") ? "application/json" : "text/html") +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        replacement_passed_on_ = passed_on;
    }

  private:
    void accept_loop();
    void relay(int client, int server);
    static std::optional<std::string> read_message(int fd);
    static bool send_all(int fd, std::string_view data);
    // send_all at the set rate.
    bool send_paced(int fd, std::string_view data);
    // Hands the server's next reply on to the client at the set rate, reading it from the server
    // piece by piece as it goes; false when either connection failed.
    bool pass_reply_paced(int server, int client);
    static constexpr int kSlowLinkBuffer = 16 << 10;

    bool lose_this(const std::string& line);

    std::atomic<int> server_port_;
    std::string lose_;
    std::string armed_by_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> armed_{false};
    std::atomic<int> matching_{0};
    std::atomic<int> requests_{0};
    std::atomic<bool> lost_{false};
    std::atomic<int> losses_{0};
    std::atomic<int> after_loss_port_{0};
    std::atomic<double> lose_for_{0.0};
    std::chrono::steady_clock::time_point first_loss_;
    std::atomic<bool> forget_{false};
    std::atomic<bool> away_{false};
    std::atomic<bool> away_on_loss_{false};
    std::atomic<std::size_t> rate_{0};
    std::atomic<bool> roll_back_{false};
    std::atomic<bool> close_after_reply_{false};
    std::atomic<double> round_trip_{0.0};
    std::string lost_request_line_;  // guarded by m_
    std::string replacement_;        // guarded by m_; empty: a matching reply is lost
    bool replacement_passed_on_ = true;
    std::thread acceptor_;
    std::mutex m_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
};

}  // namespace testing_proxy
