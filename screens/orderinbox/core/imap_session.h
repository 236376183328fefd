// imap_session: one IMAP4rev1 session over implicit TLS for the received-orders mailbox work.
//
// libcurl makes the TLS connection (certificates and host names always verified; the authorities
// are the system's, or only those of the PEM file named by QUORVEL_CA_FILE when it is set) and
// this class speaks the few commands the mailbox work needs, all by UID so that message numbers
// that shift under an expunge can never select another mail:
//
//   orderinbox::ImapSession s("imap.example.com", 993);    // connects, reads the greeting
//   s.login(user, password);                                // throws ImapError when refused
//   long long validity = s.select("INBOX");
//   std::vector<long long> uids = s.uid_search("SUBJECT \"QV-ORDER\"");
//   auto sizes = s.uid_sizes(uids);                         // RFC822.SIZE, asked first
//   std::optional<std::string> bytes = s.uid_fetch_peek(uids.back(), sizes[uids.back()]);  // unread
//   s.uid_store_deleted({uid});  s.uid_expunge({uid});  s.logout();
//
// Every socket step waits at most the time-out given (15 s by default), and the whole session ends
// at its deadline. What a server may send is bounded before it is held: a line, a literal (by what
// the command can carry: a mail's BODY[] by the size asked before), a command's whole reply and
// its untagged lines. Errors: ImapError for a connection, TLS, time-out or protocol failure, a
// reply beyond those bounds, and a NO/BAD reply where the command needs OK.
// Threads: a session belongs to one thread; open one per run.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "phrasebook/phrasebook.h"

namespace orderinbox {

class ImapError : public std::runtime_error {
  public:
    // What failed, for the sentence a user reads: the server could not be reached, its
    // certificate was not trusted, the login was refused, or the exchange broke off later.
    // `too_large`: the server sent more than the command can carry (a literal, a line, a reply or
    // its untagged lines); `too_slow`: the session's deadline passed; `certificate_file`: the file of
    // trusted authorities that QUORVEL_CA_FILE names cannot be read or loaded (no server was judged).
    enum class Kind { unreachable, certificate, login, exchange, too_large, too_slow, certificate_file };
    explicit ImapError(const std::string& what, Kind kind = Kind::exchange)
        : std::runtime_error(what), kind_(kind) {}
    // A failure this session words itself: the phrasebook key of its sentence, whose "{detail}" is
    // the library's or the server's own words. what() holds the English sentence.
    ImapError(std::string key, phrasebook::Args args, std::string detail, Kind kind = Kind::exchange);
    Kind kind() const { return kind_; }
    // The failure in `lang`: the session's own sentence translated, the library's words as they are.
    std::string told(const std::string& lang) const;

  private:
    Kind kind_;
    std::string key_;
    phrasebook::Args args_;
};

// Puts `text` between double quotes as an IMAP quoted string; throws ImapError for a text that a
// quoted string cannot carry (CR, LF or NUL).
std::string imap_quote(const std::string& text);

// The bounds of what one command's reply may hold; beyond any of them the session ends with a
// `too_large` ImapError before the rest is read.
inline constexpr std::size_t imap_max_line_bytes = 4 * 1024 * 1024;  // a SEARCH of 500,000 mails
inline constexpr std::size_t imap_max_untagged_lines = 10000;
inline constexpr std::size_t imap_default_literal_bytes = 64 * 1024;
inline constexpr std::size_t imap_default_reply_bytes = 8 * 1024 * 1024;

class ImapSession {
  public:
    using Clock = std::chrono::steady_clock;
    ImapSession(const std::string& host, long port, int timeout_seconds = 15,
                Clock::time_point deadline = Clock::time_point::max());
    ~ImapSession();
    ImapSession(const ImapSession&) = delete;
    ImapSession& operator=(const ImapSession&) = delete;

    void login(const std::string& user, const std::string& password);
    // SELECT (read-write); gives the mailbox's UIDVALIDITY (0 when the server names none).
    long long select(const std::string& mailbox);
    // UID SEARCH with the given criteria (sent as they are): the UIDs in the server's order;
    // nullopt when the server answers NO.
    std::optional<std::vector<long long>> uid_search(const std::string& criteria);
    // UID FETCH uids (RFC822.SIZE): the size of each mail the server still has, by UID.
    std::map<long long, long long> uid_sizes(const std::vector<long long>& uids);
    // UID FETCH uid (BODY.PEEK[]): the whole message, nullopt when the server has no such mail or
    // does not answer OK. `size` is the mail's size as the server gave it (uid_sizes): a larger
    // message is refused. The seen flag is left as it was.
    std::optional<std::string> uid_fetch_peek(long long uid, std::size_t size);
    // UID FETCH uid (BODYSTRUCTURE): the structure as the server writes it (an IMAP list, literals
    // inline), nullopt when the server does not give one.
    std::optional<std::string> uid_bodystructure(long long uid);
    // UID FETCH uid (BODY.PEEK[s] ...): the bytes of each section the server sent, by section name
    // ("HEADER.FIELDS (FROM MESSAGE-ID)", "2.MIME", "2"); nullopt when the server does not answer OK
    // or leaves out one of them. No section may be larger than `section_bytes`, nor all of them
    // together than `total_bytes`. The seen flag is left as it was.
    std::optional<std::map<std::string, std::string>> uid_fetch_sections(
        long long uid, const std::vector<std::string>& sections, std::size_t section_bytes,
        std::size_t total_bytes);
    // UID STORE uids +FLAGS.SILENT (\Deleted); false when the server does not answer OK.
    bool uid_store_deleted(const std::vector<long long>& uids);
    // UID EXPUNGE uids (UIDPLUS): removes only these flagged mails; false when not answered OK.
    bool uid_expunge(const std::vector<long long>& uids);
    void logout();

  private:
    struct Reply {
        std::string status;                 // "OK", "NO" or "BAD"
        std::string text;                   // the tagged line after the status
        std::vector<std::string> untagged;  // untagged responses, literals inline
    };
    // What one reply may hold: each literal, and the whole reply with its literals.
    struct Bounds {
        std::size_t literal = imap_default_literal_bytes;
        std::size_t reply = imap_default_reply_bytes;
    };
    Reply command(const std::string& line);  // with the default bounds
    Reply command(const std::string& line, Bounds bounds);
    // One response line with its literals, CRLF removed; `budget` is what the reply may still hold.
    std::string read_response_line(const Bounds& bounds, std::size_t& budget);
    void send_all(const std::string& bytes);
    std::string read_line(std::size_t limit);
    std::string read_bytes(std::size_t n);
    void fill();
    int wait_ms();  // how long the next socket step may wait; throws once the deadline has passed
    // Waits until the connection's socket is ready for `events` (POLLIN or POLLOUT); throws
    // ImapError with the sentence `timeout_key` when the wait ends without it.
    void wait_socket(short events, const char* timeout_key);

    void* curl_ = nullptr;
    int timeout_seconds_;
    Clock::time_point deadline_;
    std::size_t line_scanned_ = 0;  // bytes of buffer_ already known to hold no CRLF
    int tag_ = 0;
    std::string buffer_;
};

}  // namespace orderinbox
