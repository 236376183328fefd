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
//   std::optional<std::string> bytes = s.uid_fetch_peek(uids.back());  // stays unread
//   s.uid_store_deleted({uid});  s.uid_expunge({uid});  s.logout();
//
// Every socket step waits at most the time-out given (15 s by default). Errors: ImapError for a
// connection, TLS, time-out or protocol failure, and for a NO/BAD reply where the command needs OK.
// Threads: a session belongs to one thread; open one per run.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orderinbox {

class ImapError : public std::runtime_error {
  public:
    // What failed, for the sentence a user reads: the server could not be reached, its
    // certificate was not trusted, the login was refused, or the exchange broke off later.
    enum class Kind { unreachable, certificate, login, exchange };
    explicit ImapError(const std::string& what, Kind kind = Kind::exchange)
        : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

// Puts `text` between double quotes as an IMAP quoted string; throws ImapError for a text that a
// quoted string cannot carry (CR, LF or NUL).
std::string imap_quote(const std::string& text);

class ImapSession {
  public:
    ImapSession(const std::string& host, long port, int timeout_seconds = 15);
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
    // does not answer OK. The seen flag is left as it was.
    std::optional<std::string> uid_fetch_peek(long long uid);
    // UID FETCH uid (BODYSTRUCTURE): the structure as the server writes it (an IMAP list, literals
    // inline), nullopt when the server does not give one.
    std::optional<std::string> uid_bodystructure(long long uid);
    // UID FETCH uid (BODY.PEEK[s] ...): the bytes of each section the server sent, by section name
    // ("HEADER.FIELDS (FROM MESSAGE-ID)", "2.MIME", "2"). The seen flag is left as it was.
    std::map<std::string, std::string> uid_fetch_sections(long long uid,
                                                          const std::vector<std::string>& sections);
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
    Reply command(const std::string& line);
    std::string read_response_line();  // one response line with its literals, CRLF removed
    void send_all(const std::string& bytes);
    std::string read_line();
    std::string read_bytes(std::size_t n);
    void fill();

    void* curl_ = nullptr;
    int timeout_seconds_;
    int tag_ = 0;
    std::string buffer_;
};

}  // namespace orderinbox
