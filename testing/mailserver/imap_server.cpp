/*
 * Runs a private dovecot on loopback, reached over TLS, for as long as the object lives, with its
 * configuration, password file, mail and logs in one temporary folder. The constructor writes the
 * files, starts the process and returns only once the port accepts connections. append() and
 * inbox() build JSON requests that client() hands to a Python helper through files in that folder,
 * while sessions() reads transfer counts from the server's log. The destructor stops the process
 * before it removes the folder.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "mailserver/mailserver.h"
#include "testkit/testkit.h"

extern char** environ;

namespace mailserver {
namespace fs = std::filesystem;

// Gathers bits in `val` and gives them out six at a time; `bits` is the number waiting less six,
// hence the start at -6. "M" (77) gives 77 >> 2 = 19, "T"; its last two bits, filled up with
// zeros, give 16, "Q"; padding makes it "TQ==".
std::string base64(const std::string& in) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int val = 0, bits = -6;
    for (unsigned char c : in) {
        val = (val << 8) + c;
        bits += 8;
        while (bits >= 0) {
            out.push_back(abc[(val >> bits) & 0x3F]);
            bits -= 6;
        }
    }
    if (bits > -6) out.push_back(abc[((val << 8) >> (bits + 8)) & 0x3F]);
    while (out.size() % 4) out.push_back('=');
    return out;
}

namespace {

bool accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

}  // namespace

ImapServer::ImapServer(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
    std::string tmpl = (fs::temp_directory_path() / "quorvel-imap-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder");
    root_ = tmpl;
    // The destructor does not run when a constructor throws, so from here on a failure must clear
    // up the folder and the process itself.
    try {
        // mkdtemp() opens the folder to its owner only, but as root dovecot runs processes under
        // other accounts that must get in.
        chmod(root_.c_str(), 0755);
        certificates_ = make_certificates(root_ / "tls");
        fs::create_directories(root_ / "run");
        fs::create_directories(root_ / "mail");
        // Running as root, dovecot refuses to serve mail as root: the maildir belongs to nobody.
        const bool root = geteuid() == 0;
        const uid_t mail_uid = root ? 65534 : geteuid();
        const gid_t mail_gid = root ? 65534 : getegid();
        if (root && chown((root_ / "mail").c_str(), mail_uid, mail_gid) != 0)
            throw std::runtime_error("cannot hand the maildir to nobody");
        // Without root dovecot cannot switch accounts, so its internal roles all go to the current
        // user.
        std::string self = root ? "" : std::string(getpwuid(geteuid())->pw_name);
        port_ = testkit::free_port();
        {
            std::ofstream pw(root_ / "passwd");
            pw << user_ << ":{PLAIN}" << password_ << "\n";
        }
        std::ofstream conf(root_ / "dovecot.conf");
        // Port 0 turns the plain IMAP listener off, which leaves TLS on port_ as the way in. %u
        // gives each user a folder of their own under mail. The empty chroot settings matter
        // without root, since only root may call chroot().
        conf << "base_dir = " << (root_ / "run").string() << "\n"
             << "state_dir = " << (root_ / "state").string() << "\n"
             << "instance_name = quorvel-" << port_ << "\n"
             << "protocols = imap\nlisten = 127.0.0.1\nssl = required\n"
             << "ssl_cert = <" << certificates_.cert_file.string() << "\n"
             << "ssl_key = <" << certificates_.key_file.string() << "\n"
             << "log_path = " << (root_ / "dovecot.log").string() << "\n"
             << "default_internal_user = " << (root ? "dovecot" : self) << "\n"
             << "default_internal_group = " << (root ? "dovecot" : self) << "\n"
             << "default_login_user = " << (root ? "dovenull" : self) << "\n"
             << "auth_mechanisms = plain login\nfirst_valid_uid = 1\nmail_privileged_group =\n"
             << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u "
             << (root_ / "passwd").string() << "\n}\n"
             << "userdb {\n  driver = static\n  args = uid=" << mail_uid << " gid=" << mail_gid
             << " home=" << (root_ / "mail").string() << "/%u\n}\n"
             << "mail_location = maildir:" << (root_ / "mail").string() << "/%u/Maildir\n"
             << "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n"
             << "  inet_listener imaps {\n    port = " << port_ << "\n    ssl = yes\n  }\n  chroot =\n}\n"
             << "service anvil {\n  chroot =\n}\n";
        // Puts the buffered text on disk before dovecot starts to read it.
        conf.close();

        const std::string conf_path = (root_ / "dovecot.conf").string();
        const std::string log = (root_ / "dovecot.stderr").string();
        // -F keeps dovecot in the foreground, so pid_ is the server itself; the waitpid() and
        // kill() calls depend on that.
        pid_ = detail::spawn({"/usr/sbin/dovecot", "-F", "-c", conf_path}, -1, log);
        // Up to 300 tries 50 ms apart, about 15 seconds.
        for (int i = 0; i < 300 && !accepts(port_); ++i) {
            // A server that gave up, over its configuration for example, is noticed here without
            // waiting out the loop. It has now been reaped, so pid_ becomes -1 to keep the catch
            // block from signalling a process that is gone.
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                std::ifstream in(log);
                std::stringstream s;
                s << in.rdbuf();
                throw std::runtime_error("dovecot stopped: " + s.str());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!accepts(port_)) throw std::runtime_error("dovecot did not start listening");
    } catch (...) {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            detail::wait_for(pid_);
        }
        // With an error code a failed removal does not throw, and the exception passed on is the
        // one that explains the failure.
        std::error_code ec;
        fs::remove_all(root_, ec);
        throw;
    }
}

ImapServer::~ImapServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        detail::wait_for(pid_);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
}

// Each call uses the same request and answer files, so calls on one server must not overlap.
// Throws when the helper exits with anything but 0.
std::string ImapServer::client(const std::string& request_json) const {
    const fs::path req = root_ / "request.json";
    const fs::path out = root_ / "answer.json";
    {
        std::ofstream f(req, std::ios::binary);
        f << request_json;
    }
    std::string cmd = std::string("/usr/bin/python3 ") + MAILSERVER_IMAP_CLIENT + " < '" + req.string() +
                      "' > '" + out.string() + "' 2>> '" + (root_ / "client.log").string() + "'";
    if (std::system(cmd.c_str()) != 0) {
        // The log is appended to by each call, so the message may also hold output from earlier
        // ones.
        std::ifstream in(root_ / "client.log");
        std::stringstream s;
        s << in.rdbuf();
        throw std::runtime_error("the IMAP test client failed: " + s.str());
    }
    std::ifstream in(out, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void ImapServer::append(const std::vector<std::string>& messages, bool seen) {
    nlohmann::json req{{"op", "append"},
                       {"port", port_},
                       {"user", user_},
                       {"password", password_},
                       {"ca", certificates_.ca_file.string()}};
    req["messages"] = nlohmann::json::array();
    for (const auto& m : messages) {
        // JSON text must be UTF-8, which the raw bytes of a mail need not be; base64 carries them
        // unchanged.
        nlohmann::json one{{"data", base64(m)}};
        if (seen) one["flags"] = {"\\Seen"};
        req["messages"].push_back(one);
    }
    client(req.dump());
}

std::vector<StoredMail> ImapServer::inbox() const {
    nlohmann::json req{{"op", "list"},
                       {"port", port_},
                       {"user", user_},
                       {"password", password_},
                       {"ca", certificates_.ca_file.string()}};
    auto answer = nlohmann::json::parse(client(req.dump()));
    std::vector<StoredMail> mails;
    for (const auto& m : answer["mails"])
        mails.push_back({m["uid"].get<long long>(), m["flags"].get<std::vector<std::string>>(),
                         m["subject"].get<std::string>()});
    return mails;
}

// Waits for `at_least` sessions to show up as finished in the log, for 600 tries 50 ms apart,
// about 30 seconds. After that it returns what it has without an error, so callers must check the
// size.
std::vector<ImapSessionLog> ImapServer::sessions(std::size_t at_least) const {
    auto number = [](const std::string& line, const std::string& key) -> long long {
        // The blank and the "=" make the whole key match, not the end of a longer one. For "
        // out=512" the number starts 3 + 2 = 5 characters on; -1 means the key is absent, unlike a
        // real 0.
        std::size_t at = line.find(" " + key + "=");
        return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + key.size() + 2);
    };
    std::vector<ImapSessionLog> out;
    for (int attempt = 0; attempt < 600; ++attempt) {
        // Each try reads the log from its start, so entries kept from the last one would count
        // twice.
        out.clear();
        std::ifstream in(root_ / "dovecot.log");
        for (std::string line; std::getline(in, line);) {
            // A "Disconnected" line without an out= count has no transfer figures and is passed
            // over.
            if (line.find("Disconnected") == std::string::npos || number(line, "out") < 0) continue;
            out.push_back({number(line, "in"), number(line, "out"), number(line, "body_count"),
                           number(line, "body_bytes")});
        }
        if (out.size() >= at_least) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return out;
}

}  // namespace mailserver
