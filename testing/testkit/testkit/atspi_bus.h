// atspi_bus: the test's side of the screen reader of testing/atspi: runs atspi_client.py against
// this process inside the session of atspi_session.py, the event loop running meanwhile (the bridge
// answers the client's questions on the UI thread), and presses keys on the session's display. The target
// defines QUORVEL_ATSPI_DIR (cmake's quorvel_atspi_test and quorvel_qtest_on_bus do).
//
//   if (testkit::on_bus()) {
//       const testkit::Answer answer = testkit::ask_bus({QStringLiteral("combos"), testkit::bus_pid()});
//       QVERIFY2(answer.status == 0, answer.err.constData());
//   }
#pragma once

#ifndef QUORVEL_ATSPI_DIR
#error "atspi_bus.h needs QUORVEL_ATSPI_DIR: declare the test with quorvel_atspi_test or quorvel_qtest_on_bus"
#endif

#include <QApplication>
#include <QByteArray>
#include <QEventLoop>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTimer>

namespace testkit {

// Whether the test runs inside atspi_session.py's display and buses.
inline bool on_bus() { return !qEnvironmentVariableIsEmpty("QUORVEL_ATSPI_SESSION"); }

// This process, as the client is told it.
inline QString bus_pid() { return QString::number(QApplication::applicationPid()); }

// What the client answered: its exit status and what it printed.
struct Answer {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the tool `script` of testing/atspi with `args` to its end (two minutes at most).
inline Answer run_atspi_tool(const char* script, const QStringList& args) {
    QProcess tool;
    tool.start(QStringLiteral("/usr/bin/python3"),
               QStringList{QStringLiteral(QUORVEL_ATSPI_DIR "/") + QLatin1String(script)} + args);
    Answer answer;
    if (!tool.waitForStarted(10000)) return answer;
    // An event loop of its own, not a polling wait: each question of the client is answered at once.
    auto wait_for_end = [&tool](int msecs) {
        QEventLoop loop;
        QObject::connect(&tool, &QProcess::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(msecs, &loop, &QEventLoop::quit);
        if (tool.state() != QProcess::NotRunning) loop.exec();
    };
    wait_for_end(120000);
    if (tool.state() != QProcess::NotRunning) {
        tool.kill();
        wait_for_end(5000);
        return answer;
    }
    answer.status = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    answer.out = tool.readAllStandardOutput();
    answer.err = tool.readAllStandardError();
    return answer;
}

// Runs the client with `args` to its end.
inline Answer ask_bus(const QStringList& args) { return run_atspi_tool("atspi_client.py", args); }

// Presses `keys` (x_keys.py's names: "Alt+Down", "Return") on the session's display, as its
// keyboard does: the program gets them from the window system. True once all were sent.
inline bool press_on_display(const QStringList& keys) {
    return run_atspi_tool("x_keys.py", keys).status == 0;
}

// Starts the client with `args` and waits, the event loop running, until it says it listens;
// `said` gets what it printed before. False when it did not start or say so.
inline bool start_reader(QProcess& reader, const QStringList& args, QByteArray& said) {
    reader.start(QStringLiteral("/usr/bin/python3"),
                 QStringList{QStringLiteral(QUORVEL_ATSPI_DIR "/atspi_client.py")} + args);
    if (!reader.waitForStarted(10000)) return false;
    return QTest::qWaitFor([&] { return (said += reader.readAllStandardOutput()).startsWith("ready\n"); },
                           20000);
}

}  // namespace testkit
