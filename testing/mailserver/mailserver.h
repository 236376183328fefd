// mailserver: real mail servers for tests, on 127.0.0.1 with a free port, and the throw-away
// certificate authority that their TLS certificates come from. Nothing here is used outside tests.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

typedef struct ssl_st SSL;

namespace mailserver {

// A throw-away certificate authority and a server certificate signed by it (valid for two days).
struct Certificates {
    std::filesystem::path ca_file;    // PEM of the authority: the file a client trusts
    std::filesystem::path cert_file;  // PEM of the server certificate
    std::filesystem::path key_file;   // PEM of the server certificate's private key
};

// Makes a new authority and a server certificate for `hosts` (names and IP addresses; the first
// is the common name) in `folder`, with the openssl program. Throws std::runtime_error when
// openssl fails.
Certificates make_certificates(const std::filesystem::path& folder,
                               const std::vector<std::string>& hosts = {"localhost", "127.0.0.1"});

enum class SmtpMode {
    implicit_tls,  // TLS from the first byte
    starttls,      // plain start; STARTTLS offered and required before login and mail
    plain,         // no TLS at all: STARTTLS is not offered
};

struct SmtpOptions {
    bool offer_auth = true;      // false: EHLO announces no AUTH and mail is taken without a login
    bool answer_quit = true;     // false: QUIT is answered by hanging up without a reply
    int ehlo_delay_seconds = 0;  // every EHLO is answered this many seconds late
    bool answer_data = true;     // false: the whole message is taken (and saved) but the final "."
                                 // is never answered
};

// One message as the server received it.
struct ReceivedMail {
    std::string data;                   // message bytes as the client sent them, dot-stuffing undone
    std::string mail_from;              // envelope sender
    std::vector<std::string> rcpt_tos;  // envelope recipients
    std::string login;                  // user name of the session's login; empty without one
};

// An SMTP server (Debian's python3-aiosmtpd) in a child process. The constructor returns once it
// accepts connections; the destructor stops it and removes its folder. With a login configured,
// mail is taken only after a successful login with exactly `user` and `password`.
class SmtpServer {
  public:
    SmtpServer(SmtpMode mode, std::string user, std::string password, SmtpOptions options = {});
    ~SmtpServer();
    SmtpServer(const SmtpServer&) = delete;
    SmtpServer& operator=(const SmtpServer&) = delete;

    int port() const { return port_; }
    // Folder in which every received message is saved as NNN.eml, with its envelope as NNN.json.
    const std::filesystem::path& folder() const { return mail_folder_; }
    // The authority that signed the server's certificate (for "localhost" and 127.0.0.1).
    const std::filesystem::path& ca_file() const { return certificates_.ca_file; }
    // Every message received so far, in the order of arrival.
    std::vector<ReceivedMail> received() const;

  private:
    std::filesystem::path root_;
    std::filesystem::path mail_folder_;
    Certificates certificates_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A port on 127.0.0.1 that takes connections (the system completes them) but never answers: for
// the time limits of clients.
class SilentListener {
  public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace mailserver

namespace mailserver {

// Base64 of `bytes` (standard alphabet, padded), for building test mails.
std::string base64(const std::string& bytes);

namespace detail {
// Starts `argv` with stdout going to `stdout_fd` (or to `log` when stdout_fd is -1) and stderr to
// `log` (or inherited when `log` is empty). Returns the child's pid.
pid_t spawn(const std::vector<std::string>& argv, int stdout_fd, const std::filesystem::path& log);
// Waits for the child; its exit code, or -1 when it did not exit normally.
int wait_for(pid_t pid);
}  // namespace detail

// One mail as the IMAP server's inbox holds it.
struct StoredMail {
    long long uid = 0;
    std::vector<std::string> flags;  // e.g. "\\Seen"
    std::string subject;             // decoded
};

// One finished IMAP session as dovecot logs it: bytes received and sent, and the message bodies
// fetched (count and bytes).
struct ImapSessionLog {
    long long in = 0, out = 0, body_count = 0, body_bytes = 0;
};

// An IMAP server (Debian's dovecot-imapd) in a child process, with implicit TLS only on a free
// port of 127.0.0.1, one user, a temporary configuration and maildir. The constructor returns once
// it accepts connections; the destructor stops it and removes its folder.
class ImapServer {
  public:
    ImapServer(std::string user, std::string password);
    ~ImapServer();
    ImapServer(const ImapServer&) = delete;
    ImapServer& operator=(const ImapServer&) = delete;

    int port() const { return port_; }
    const std::filesystem::path& ca_file() const { return certificates_.ca_file; }
    // Adds mails to the inbox by APPEND, in order (so in ascending UIDs), unseen unless `seen`.
    void append(const std::vector<std::string>& messages, bool seen = false);
    // What the inbox holds now, in ascending UIDs (read without changing any flag).
    std::vector<StoredMail> inbox() const;
    // The sessions that have ended, in the order dovecot logged them (the harness's own APPEND and
    // listing sessions among them). Waits, up to a generous bound, until at least `at_least` are
    // logged, since dovecot writes the line after the client has gone.
    std::vector<ImapSessionLog> sessions(std::size_t at_least = 0) const;

  private:
    std::string client(const std::string& request_json) const;
    std::filesystem::path root_;
    Certificates certificates_;
    std::string user_, password_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// An IMAP peer on 127.0.0.1 whose every answer the test writes, for servers that misbehave: implicit
// TLS with a certificate of its own throw-away authority, one connection at a time, served by a
// thread of the test. The greeting ("* OK") is sent on connection; then `handler` is called for
// each command line with its tag and the rest of the line, and writes what it likes (tagged
// completion included) through the peer. The connection ends after LOGOUT, when the client goes or
// when the server stops; the destructor stops it, also in the middle of a handler that streams.
class ScriptedImapServer {
  public:
    class Peer {
      public:
        // Sends `bytes`; false once the client has gone or the server is stopping.
        bool send(std::string_view bytes);
        // Waits `how_long`; false when the server stops meanwhile.
        bool pause(std::chrono::milliseconds how_long);

      private:
        friend class ScriptedImapServer;
        Peer(ScriptedImapServer& server, SSL* ssl) : server_(server), ssl_(ssl) {}
        ScriptedImapServer& server_;
        SSL* ssl_;
    };
    using Handler = std::function<void(Peer& peer, const std::string& tag, const std::string& command)>;

    explicit ScriptedImapServer(Handler handler);
    ~ScriptedImapServer();
    ScriptedImapServer(const ScriptedImapServer&) = delete;
    ScriptedImapServer& operator=(const ScriptedImapServer&) = delete;

    int port() const { return port_; }
    const std::filesystem::path& ca_file() const { return certificates_.ca_file; }
    // Every command line received so far, without its tag, in order of arrival.
    std::vector<std::string> commands() const;

  private:
    struct State;
    void serve();
    Handler handler_;
    std::unique_ptr<State> state_;
    std::filesystem::path root_;
    Certificates certificates_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    std::atomic<bool> stopping_{false};
    std::vector<std::string> commands_;
    std::thread thread_;
};

}  // namespace mailserver
