// The installed program: `cmake --install` of this build into a temporary prefix, then the
// installed files alone, found through their own RUNPATH (no LD_LIBRARY_PATH, nothing of the build
// tree): every program, library and screen module finds its libraries, every screen module loads,
// `quorvel` starts offscreen on a fresh home folder until its window shows the editor, and
// `quorvel-server` answers `--help` and a ping on 127.0.0.1.
//
// This program links Qt only, so every library of ours that a module pulls in comes from the prefix.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonObject>
#include <QPluginLoader>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "testkit/testkit.h"

namespace {

// Waits (bounded) until the process has written a line containing `text`; false when the process
// ended or the bound passed first. Everything it wrote is kept in `out`.
bool wait_for_output(QProcess& p, const QByteArray& text, QByteArray& out, int limit_ms = 120000) {
    const bool seen = testkit::eventually(
        [&] {
            p.waitForReadyRead(10);
            out += p.readAll();
            return out.contains(text) || p.state() == QProcess::NotRunning;
        },
        std::chrono::milliseconds(limit_ms));
    out += p.readAll();
    return seen && out.contains(text);
}

void stop(QProcess& p) {
    if (p.state() == QProcess::NotRunning) return;
    p.terminate();
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(30000);
    }
}

// The environment of a user's session in `home`: nothing that points at the build tree.
QProcessEnvironment user_environment(const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"LD_LIBRARY_PATH", "QUORVEL_BASE_DIR", "QUORVEL_BUNDLE_DIR",
                             "QUORVEL_SCREENS_DIR", "XDG_DATA_HOME", "QT_PLUGIN_PATH"})
        env.remove(QString::fromLatin1(name));
    env.insert("HOME", home);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
}

// One HTTP GET on 127.0.0.1:`port`; the whole answer, or empty text.
QByteArray http_get(int port, const char* path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const QByteArray request =
            QByteArray("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.constData(), request.size(), MSG_NOSIGNAL) == request.size()) {
            char buffer[4096];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
        }
    }
    ::close(fd);
    return answer;
}

bool is_elf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) && f.read(4) == QByteArray(
                                                           "\x7f"
                                                           "ELF",
                                                           4);
}

}  // namespace

class InstallTest : public QObject {
    Q_OBJECT

    QTemporaryDir root_;
    QString prefix_;

    QString installed(const QString& rel) const { return QDir(prefix_).filePath(rel); }

    // The screen modules this build made: each must be installed.
    static QStringList built_screens() {
        QStringList names;
        for (const QString& file : QDir(QStringLiteral(QUORVEL_SCREENS_DIR)).entryList({"*.so"}, QDir::Files))
            names << QFileInfo(file).completeBaseName();
        return names;
    }

  private slots:
    void initTestCase() {
        QVERIFY(root_.isValid());
        prefix_ = root_.filePath("prefix");
        QProcess install;
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(QStringLiteral(CMAKE_COMMAND),
                      {"--install", QStringLiteral(QUORVEL_BUILD_DIR), "--prefix", prefix_});
        QVERIFY(install.waitForFinished(300000));
        QVERIFY2(install.exitCode() == 0, install.readAll().constData());
    }

    void the_layout_is_complete() {
        for (const char* rel : {"bin/quorvel", "bin/quorvel-server", "share/quorvel/assets/DejaVuSans.ttf"})
            QVERIFY2(QFile::exists(installed(rel)), rel);
        const QStringList screens = built_screens();
        QVERIFY(screens.size() >= 7);
        for (const QString& name : screens)
            QVERIFY2(QFile::exists(installed("bin/screens/" + name + ".so")), qPrintable(name));
        // Nothing made only for the tests travels.
        QVERIFY(!QFile::exists(installed("lib/quorvel/libmailserver.so")));
    }

    // ldd resolves each file's needs as the loader does, through the file's own RUNPATH.
    void every_installed_file_finds_its_libraries() {
        int checked = 0;
        for (QDirIterator it(prefix_, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
            const QString file = it.next();
            if (!is_elf(file)) continue;
            QProcess ldd;
            ldd.setProcessEnvironment(user_environment(root_.path()));
            ldd.start("ldd", {file});
            QVERIFY(ldd.waitForFinished(60000));
            const QByteArray out = ldd.readAllStandardOutput();
            QVERIFY2(!out.contains("not found"), qPrintable(file + ":\n" + out));
            ++checked;
        }
        QVERIFY(checked > 10);
    }

    void every_screen_module_loads() {
        for (const QString& name : built_screens()) {
            QPluginLoader loader(installed("bin/screens/" + name));
            QVERIFY2(loader.instance(), qPrintable(name + ": " + loader.errorString()));
            QCOMPARE(loader.metaData().value("IID").toString(),
                     QStringLiteral("org.quorvel.ScreenPlugin/1.0"));
        }
    }

    // The day's backup starts only once the editor is in the shown window: its console line is
    // the sign that the start-up went through.
    void the_program_starts_until_its_window_shows() {
        const QString home = root_.filePath("home");
        QVERIFY(QDir().mkpath(home));
        QProcess program;
        program.setProcessEnvironment(user_environment(home));
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(installed("bin/quorvel"), {});
        QVERIFY(program.waitForStarted());
        QByteArray out;
        const bool shown = wait_for_output(program, "Created today's backup", out);
        const bool running = program.state() == QProcess::Running;
        stop(program);
        QVERIFY2(shown && running, out.constData());
        // The data of an installed program lives in the user's data folder.
        QVERIFY(QFile::exists(home + "/.local/share/Quorvel/Invoices_history.db"));
    }

    void the_server_program_answers() {
        QProcess help;
        help.start(installed("bin/quorvel-server"), {"--help"});
        QVERIFY(help.waitForFinished(60000));
        QCOMPARE(help.exitCode(), 0);
        QVERIFY(help.readAllStandardOutput().startsWith("usage: quorvel-server"));

        const QString folder = root_.filePath("served");
        QVERIFY(QDir().mkpath(folder));
        const int port = testkit::free_port();
        QProcess server;
        server.setProcessEnvironment(user_environment(root_.filePath("home")));
        server.setProcessChannelMode(QProcess::MergedChannels);
        server.start(installed("bin/quorvel-server"),
                     {folder, "--host", "127.0.0.1", "--port", QString::number(port)});
        QByteArray out;
        const bool serving = wait_for_output(server, "[API SERVER]", out);
        const QByteArray answer = serving ? http_get(port, "/api/ping") : QByteArray();
        stop(server);
        QVERIFY2(serving, out.constData());
        QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());
    }
};

QTEST_GUILESS_MAIN(InstallTest)
#include "test_install.moc"
