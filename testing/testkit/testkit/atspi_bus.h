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
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <functional>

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

// Every object of this process a screen reader that listens before `act` hears take the focus, in
// order, until the focus rests (`every-focus`); `why` gets the tool's complaints.
inline QJsonArray every_focus(const std::function<void()>& act, QString* why = nullptr) {
    QProcess reader;
    QByteArray said;
    if (!start_reader(reader, {QStringLiteral("every-focus"), bus_pid()}, said)) return {};
    act();
    (void)QTest::qWaitFor([&] { return reader.state() == QProcess::NotRunning; }, 40000);
    said += reader.readAllStandardOutput();
    const QByteArray heard = said.mid(said.indexOf('\n') + 1);
    if (why) *why = QString::fromUtf8(heard + ' ' + reader.readAllStandardError());
    return QJsonDocument::fromJson(heard).array();
}

// The object of this process that holds the focus, as a reader finds it (`focused`: its role, name
// and extents); empty when none does.
inline QJsonObject focused_on_bus() {
    return QJsonDocument::fromJson(ask_bus({QStringLiteral("focused"), bus_pid()}).out).object();
}

// Where the extents of an object heard or found on the bus stand on the screen.
inline QRect heard_place(const QJsonObject& heard) {
    const QJsonArray box = heard.value("extents").toArray();
    if (box.size() != 4) return {};
    return QRect(box[0].toInt(), box[1].toInt(), box[2].toInt(), box[3].toInt());
}

}  // namespace testkit
