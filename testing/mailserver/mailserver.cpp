/*
 * Runs the outside programs and sockets behind the mail tests: openssl for a short-lived
 * certificate chain, a Python script as SMTP server, and a listening socket that nobody accepts
 * on. SmtpServer puts certificates and mail into one temporary folder, starts the script with
 * those paths and learns the port from what it prints on standard output. Mail comes back to the
 * test through files the script saves, which received() reads. Every pid from detail::spawn needs
 * a detail::wait_for, or the ended child stays behind as a zombie.
 */
#include "mailserver/mailserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace mailserver {
namespace fs = std::filesystem;

namespace {

constexpr const char* python = "/usr/bin/python3";

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

}  // namespace

namespace detail {

// The file actions run in the child in the order they are added, so stderr is opened before stdout
// is copied from it. argv must not be empty, and argv[0] has to be a path, because posix_spawn
// does not search PATH.
pid_t spawn(const std::vector<std::string>& argv, int stdout_fd, const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!log.empty()) {
        // Appending lets several runs share one log, as the three openssl steps do.
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (stdout_fd < 0) posix_spawn_file_actions_adddup2(&actions, 2, 1);
    }
    if (stdout_fd >= 0) {
        // The copy made by dup2 does not inherit close-on-exec, so it outlives the exec even when
        // stdout_fd itself was opened with O_CLOEXEC.
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
        posix_spawn_file_actions_addclose(&actions, stdout_fd);
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    // These pointers lead into the strings of argv, which outlive the call; the array must end
    // with a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted here.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    // A signal handled in this process can interrupt the wait while the child still runs, hence
    // the retry.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace detail

namespace {

using detail::spawn;
using detail::wait_for;

// Passing -1 sends both output streams to the log. On failure the exception carries the whole log,
// earlier openssl steps included.
void run_openssl(const std::vector<std::string>& args, const fs::path& log) {
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (wait_for(spawn(argv, -1, log)) != 0)
        throw std::runtime_error("openssl " + args.front() + " failed: " + read_file(log));
}

bool is_ip_address(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

}  // namespace

// Works in three steps that each need the files of the one before: a self-signed authority, a
// server key with a signing request, and the certificate the authority issues for that request.
Certificates make_certificates(const fs::path& folder, const std::vector<std::string>& hosts) {
    if (hosts.empty()) throw std::invalid_argument("make_certificates needs at least one host");
    fs::create_directories(folder);
    const fs::path log = folder / "openssl.log";
    const fs::path ca_key = folder / "ca.key";
    const fs::path csr = folder / "server.csr";
    const fs::path ext = folder / "server.ext";
    Certificates c{folder / "ca.pem", folder / "server.pem", folder / "server.key"};

    // With -nodes the private keys are written without a passphrase, so the servers can load them
    // unattended.
    const std::vector<std::string> ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca_args{"req", "-x509"};
    ca_args.insert(ca_args.end(), ec.begin(), ec.end());
    ca_args.insert(
        ca_args.end(),
        {"-keyout", ca_key.string(), "-out", c.ca_file.string(), "-days", "2", "-subj", "/CN=Quorvel Test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    run_openssl(ca_args, log);

    std::vector<std::string> req_args{"req"};
    req_args.insert(req_args.end(), ec.begin(), ec.end());
    req_args.insert(req_args.end(),
                    {"-keyout", c.key_file.string(), "-out", csr.string(), "-subj", "/CN=" + hosts.front()});
    run_openssl(req_args, log);

    std::string alt_names;
    for (const auto& h : hosts) {
        if (!alt_names.empty()) alt_names += ",";
        alt_names += (is_ip_address(h) ? "IP:" : "DNS:") + h;
    }
    write_file(ext, "subjectAltName=" + alt_names +
                        "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                        "extendedKeyUsage=serverAuth\n");
    run_openssl({"x509", "-req", "-in", csr.string(), "-CA", c.ca_file.string(), "-CAkey", ca_key.string(),
                 "-set_serial", std::to_string(1000 + std::rand() % 100000), "-days", "2", "-extfile",
                 ext.string(), "-out", c.cert_file.string()},
                log);
    return c;
}

SmtpServer::SmtpServer(SmtpMode mode, std::string user, std::string password, SmtpOptions options) {
    std::string tmpl = (fs::temp_directory_path() / "quorvel-smtp-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder");
    root_ = tmpl;
    mail_folder_ = root_ / "mail";
    fs::create_directories(mail_folder_);
    // The destructor does not run when a constructor throws, so the handler below has to stop the
    // child and remove the folder itself.
    try {
        certificates_ = make_certificates(root_ / "tls");
        const char* mode_name = mode == SmtpMode::implicit_tls ? "implicit_tls"
                                : mode == SmtpMode::starttls   ? "starttls"
                                                               : "plain";
        std::vector<std::string> argv{python,       MAILSERVER_SMTP_SCRIPT,
                                      "--mode",     mode_name,
                                      "--user",     user,
                                      "--password", password,
                                      "--cert",     certificates_.cert_file.string(),
                                      "--key",      certificates_.key_file.string(),
                                      "--folder",   mail_folder_.string()};
        // These flags switch behaviour off, so default options add none of them.
        if (!options.offer_auth) argv.push_back("--no-auth");
        if (!options.answer_quit) argv.push_back("--drop-quit");
        if (!options.answer_data) argv.push_back("--silent-after-data");
        if (options.ehlo_delay_seconds > 0) {
            argv.push_back("--ehlo-delay");
            argv.push_back(std::to_string(options.ehlo_delay_seconds));
        }

        int fds[2];
        // Close-on-exec keeps other children from inheriting the write end, which would hold back
        // the end of file that the loop below relies on.
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
        try {
            // The empty log path leaves the script's stderr as the test's own, so its error
            // messages show up in the test output.
            pid_ = spawn(argv, fds[1], {});
        } catch (...) {
            close(fds[0]);
            close(fds[1]);
            throw;
        }
        // Our copy of the write end must go before reading starts. Otherwise a script that dies
        // early would give no end of file, and poll would sit out its full minute.
        close(fds[1]);
        // The server prints its port once it listens; a generous bound only guards against a hang.
        std::string line;
        pollfd pfd{fds[0], POLLIN, 0};
        // The line may arrive in pieces, such as "40" and then "123\n". The limit of 60 seconds
        // applies to each wait, not to the loop as a whole. A script that exits without printing
        // leaves the line empty, which atoi turns into 0 and the check below into an exception.
        while (line.find('\n') == std::string::npos) {
            if (poll(&pfd, 1, 60000) <= 0) break;
            char buf[64];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        port_ = std::atoi(line.c_str());
        if (port_ <= 0) throw std::runtime_error("the SMTP server did not start");
    } catch (...) {
        // pid_ is still -1 when the failure came before the start, and kill with -1 would signal
        // every process this user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            wait_for(pid_);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
        throw;
    }
}

SmtpServer::~SmtpServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Waiting first means the script can no longer write into the folder while it is being
        // removed.
        wait_for(pid_);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::vector<ReceivedMail> SmtpServer::received() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(mail_folder_))
        if (entry.path().extension() == ".eml") files.push_back(entry.path());
    // Directory order is unspecified; sorting by name puts 002.eml before 010.eml.
    std::sort(files.begin(), files.end());
    std::vector<ReceivedMail> mails;
    for (const auto& file : files) {
        ReceivedMail m;
        m.data = read_file(file);
        // replace_extension changes the path it is called on, hence the copy. A missing envelope
        // file reads as empty text and makes parse throw, while a missing key just takes its
        // default.
        auto envelope = nlohmann::json::parse(read_file(fs::path(file).replace_extension(".json")));
        m.mail_from = envelope.value("mail_from", "");
        m.rcpt_tos = envelope.value("rcpt_tos", std::vector<std::string>{});
        m.login = envelope.value("login", "");
        mails.push_back(std::move(m));
    }
    return mails;
}

namespace {

// A TCP socket bound to a free port of 127.0.0.1; gives the port.
int bind_loopback(int fd) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, which asks the system for a free one; getsockname then writes
    // the chosen port back into addr.
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        throw std::runtime_error("cannot find a free port");
    }
    return ntohs(addr.sin_port);
}

}  // namespace

SilentListener::SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("cannot open a socket");
    port_ = bind_loopback(fd_);
    // Nothing calls accept, so finished connections stay in the system's queue, whose length this
    // backlog limits.
    if (listen(fd_, 16) != 0) {
        close(fd_);
        throw std::runtime_error("cannot listen");
    }
}

SilentListener::~SilentListener() { close(fd_); }

}  // namespace mailserver
