// The editor's save when the store cannot take it, in a process of its own: a client whose server
// has stopped. Real window, real server on 127.0.0.1, the save pressed by its key.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "config/console.h"
#include "window_fixture.h"

using namespace windowtest;

class TestSaveFailures : public QObject {
    Q_OBJECT
    QTemporaryDir base_;
    QTemporaryDir screens_dir_;

  private slots:
    void initTestCase() { QVERIFY(prepare_base(base_, screens_dir_)); }
    void a_client_save_whose_server_stopped_says_why();
};

// A save from the editor in client mode whose server has stopped says so after the failure's text,
// in the window's language, with the store's words after it; they go to the console too.
void TestSaveFailures::a_client_save_whose_server_stopped_says_why() {
    invoicing::InvoiceItem crown;
    crown.name = "Crown";
    crown.qty = 1;
    crown.price = 100;
    crown.total = 100;
    // Client mode: the server stops after the window has started on it.
    testkit::PortHold hold;
    const int port = hold.port();
    write_settings({{"database_mode", "client"}, {"server_ip", "127.0.0.1"}, {"server_port", port}});
    config::reload();
    {
        server::ServerThread server("127.0.0.1", port);
        server.start();
        // Alive is said before the port is bound; the window's first look at the server needs it bound.
        QCOMPARE(server.wait_bound(std::chrono::seconds(10)), std::optional<int>(0));
        Window w(screens_dir_.path());
        QVERIFY(w.start());
        QVERIFY(w.editor());
        // The texts are those of the window's language: the store's profile chooses it, and a
        // process that ran other windows before may have changed it.
        const std::string lang = w.shell->context().language;
        auto said = [&](const char* key) { return QString::fromStdString(phrasebook::get_t(key, lang)); };
        const QString failed = said("db_error");
        server.stop();
        ConsoleLines lines;
        w.shell->draft().append_item(crown);
        auto* save = w.find<QToolButton>("btn_save_only");
        save->setFocus();
        QTest::keyClick(save, Qt::Key_Space);
        QTRY_VERIFY_WITH_TIMEOUT(w.notice().startsWith(failed), 120000);
        const QStringList shown = w.notice().split(QLatin1Char('\n'));
        QCOMPARE(shown.size(), 2);
        const QString unreachable = QString::fromStdString(
            phrasebook::get_t("save_server_unreachable", lang, {{"url", config::SERVER_URL()}}));
        QVERIFY2(shown[1].startsWith(unreachable + " " + said("invoice_store_failed").section('{', 0, 0)),
                 qPrintable(shown[1]));
        QVERIFY(lines.printed(unreachable.toStdString()));
    }
    write_settings({{"database_mode", "local"}});
    config::reload();
}

QTEST_MAIN(TestSaveFailures)
#include "test_save_failures.moc"
