// The program's end in client mode: its window closed while the figures of a large history store are
// still being worked out behind it, through a server that answers and through one that has stopped
// (its process halted: connections are taken, nothing is answered). The process ends within the
// requirement's two seconds either way (the bound is made generous for a sanitizer build), with its
// usual exit status. The real programs: quorvel on a display server of the test's own (Xvfb), closed
// as a window manager closes a window, and quorvel-server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "casestore/casestore.h"
#include "config/config.h"
#include "config/settings_files.h"
#include "database/database.h"
#include "database/queries.h"
#include "testkit/competitor.h"
#include "testkit/testkit.h"

// Last: Xlib defines names (None, Status, Bool) that other headers use.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A child process, killed and reaped when it goes out of scope unless it has ended.
struct Child {
    pid_t pid = -1;
    std::optional<int> status;
    ~Child() {
        if (pid <= 0 || status) return;
        kill(pid, SIGCONT);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // Whether it has ended, without waiting.
    bool ended() {
        if (status) return true;
        int s = 0;
        if (waitpid(pid, &s, WNOHANG) == pid) status = s;
        return status.has_value();
    }
};

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& log) {
    const pid_t pid = fork();
    if (pid == 0) {
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        if (!log.empty()) {
            FILE* out = std::fopen(log.c_str(), "w");
            if (out) {
                dup2(fileno(out), 1);
                dup2(fileno(out), 2);
            }
        }
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// A folder of its own, removed with what it holds.
struct TempDir {
    fs::path dir;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "quorvel-exit-XXXXXX").string();
        if (mkdtemp(pattern.data())) dir = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    const fs::path& path() const { return dir; }
};

// A display server of the test's own: it picks a display number no other uses (-displayfd).
struct XServer {
    Child server;
    std::string name;
    XServer() {
        int report[2];
        if (pipe(report) != 0) return;
        server.pid = fork();
        if (server.pid == 0) {
            close(report[0]);
            const std::string fd = std::to_string(report[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1400x1000x24", "-nolisten",
                   "tcp", "-noreset", nullptr);
            _exit(127);
        }
        close(report[1]);
        std::string number;
        for (;;) {
            pollfd p{report[0], POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) break;
            char c = 0;
            if (read(report[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        close(report[0]);
        if (!number.empty()) name = ":" + number;
    }
};

// The program's top-level window shown on `display` (its _NET_WM_PID is `pid`), or 0.
Window shown_window(Display* display, pid_t pid) {
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &n)) return 0;
    for (unsigned int i = 0; i < n && !found; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                               &items, &after, &data) == Success &&
            data) {
            if (items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid)
                found = children[i];
            XFree(data);
        }
    }
    if (children) XFree(children);
    return found;
}

// What a window manager sends when the user closes a window.
void close_window(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

bool answers(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// The invoices whose figure is worked out and those whose figure is not, as the file holds them.
std::optional<std::pair<long long, long long>> figures(const fs::path& history) {
    sqlite3* db = nullptr;
    std::optional<std::pair<long long, long long>> out;
    if (sqlite3_open_v2(history.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT COUNT(shown_discount), COUNT(*) - COUNT(shown_discount) FROM invoices",
                               -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            out = std::pair{sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1)};
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// A history store of `invoices` invoices from before the kept figures (no column, no triggers): the
// program's start adds them and works the figures out behind its window.
void seed_history(const database::Store& store, long long invoices) {
    casestore::init_casestore(store, true);
    database::get_safe_db_connection(store, [&](database::Connection& c) {
        for (const auto& [name, sql] : database::shown_discount_triggers()) c.execute("DROP TRIGGER " + name);
        const std::string n = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                              std::to_string(invoices) + ") ";
        c.execute(
            n +
            "INSERT INTO invoices (id, invoice_num, date, clinic, patient, total, discount, paid) SELECT "
            "i, 'N' || i, '2024-01-01 10:00', 'Smile', 'P' || i, 200.0 - (i % 7), 0, 0 FROM n");
        c.execute(n +
                  "INSERT INTO invoice_items (invoice_id, work_type, tooth_numbers, price, quantity, "
                  "total_item) SELECT i, 'Crown', '11', 100.0, 2, 200.0 FROM n");
        c.execute(n + "INSERT INTO internal_numbers (invoice_id, internal_num) SELECT i, i FROM n");
        c.execute("DROP INDEX idx_invoice_shown_discount");
        c.execute("ALTER TABLE invoices DROP COLUMN shown_discount");
    });
    database::close_kept_connections();
}

}  // namespace

TEST(ProgramExit, EndsWithinTwoSecondsWhateverTheServerDoes) {
    struct Case {
        const char* what;
        bool server_stopped;  // halted before the window is closed
    };
    const Case cases[] = {
        {"the server answering", false},
        {"the server stopped", true},
    };
    XServer x;
    ASSERT_FALSE(x.name.empty()) << "Xvfb did not start";
    Display* display = nullptr;
    ASSERT_TRUE(testkit::eventually([&] { return (display = XOpenDisplay(x.name.c_str())) != nullptr; }));
    const double bound = testkit::competitor_bound(2.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir served_base, client_base;
        // The served files.
        setenv("QUORVEL_BASE_DIR", served_base.path().c_str(), 1);
        config::reload();
        const fs::path history = config::DB_HISTORY_PATH();
        seed_history(database::Stores::from_config().history(), 200'000);
        const int port = testkit::free_port();
        Child server;
        server.pid = spawn({QUORVEL_SERVER_PROGRAM, history.parent_path().string(), "--host", "127.0.0.1",
                            "--port", std::to_string(port)},
                           {}, served_base.path() / "server.log");
        ASSERT_TRUE(testkit::eventually([&] { return answers(port); }, std::chrono::seconds(60)));
        // The workstation: a client of that server.
        setenv("QUORVEL_BASE_DIR", client_base.path().c_str(), 1);
        config::reload();
        const std::string settings =
            R"({"database_mode": "client", "server_ip": "127.0.0.1", "server_port": )" +
            std::to_string(port) + "}";
        settings::change_now(config::SETTINGS_DIR() / "backup_settings.json",
                             [&](const settings::Content&) { return std::optional<std::string>(settings); });
        const fs::path log = client_base.path() / "quorvel.log";
        Child program;
        program.pid = spawn(
            {QUORVEL_PROGRAM},
            {"DISPLAY=" + x.name, "QT_QPA_PLATFORM=xcb", "QUORVEL_BASE_DIR=" + client_base.path().string()},
            log);
        const auto story = [&] {
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            return "the program said:\n" + text.str();
        };
        Window window = 0;
        ASSERT_TRUE(testkit::eventually([&] { return (window = shown_window(display, program.pid)) != 0; },
                                        std::chrono::seconds(120)))
            << story();
        // The figures are being worked out behind the window: some are in the file, most are not.
        ASSERT_TRUE(testkit::eventually(
            [&] {
                const auto counts = figures(history);
                return counts && counts->first > 0 && counts->second > 0;
            },
            std::chrono::seconds(120)))
            << story();
        if (c.server_stopped) {
            ASSERT_EQ(kill(server.pid, SIGSTOP), 0);
        }
        const auto closed = Clock::now();
        close_window(display, window);
        const bool ended = testkit::eventually([&] { return program.ended(); }, std::chrono::seconds(120));
        const double took = std::chrono::duration<double>(Clock::now() - closed).count();
        if (c.server_stopped) kill(server.pid, SIGCONT);
        ASSERT_TRUE(ended) << story();
        EXPECT_LT(took, bound) << story();
        EXPECT_TRUE(WIFEXITED(*program.status) && WEXITSTATUS(*program.status) == 0) << story();
        const auto counts = figures(history);
        ASSERT_TRUE(counts);
        EXPECT_GT(counts->second, 0) << "the figures were left for the next start";
        std::printf("%s: the process ended %.2f s after its window was closed\n", c.what, took);
    }
    XCloseDisplay(display);
}
