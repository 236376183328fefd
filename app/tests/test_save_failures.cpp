// The editor's save when the store cannot take it, in a process of its own: a client whose server
// has stopped. Real window, real server on 127.0.0.1, the save pressed by its key.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "config/console.h"
#include "lossy_proxy/lossy_proxy.h"
#include "ui/widgets.h"
#include "window_fixture.h"

using namespace windowtest;

class TestSaveFailures : public QObject {
    Q_OBJECT
    QTemporaryDir base_;
    QTemporaryDir screens_dir_;

  private slots:
    void initTestCase() { QVERIFY(prepare_base(base_, screens_dir_)); }
    void a_client_save_whose_server_stopped_says_why();
    void an_edit_whose_outcome_is_unknown_is_resolved_by_the_store();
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

// The rewrite of a stored invoice in client mode whose COMMIT reply is lost, the server then away
// for a while: the window says it asks the store again (never a database error, never English
// words), keeps the save busy, and once the server is back tells the invoice saved; the store holds
// the edit on the one invoice, never a second one.
void TestSaveFailures::an_edit_whose_outcome_is_unknown_is_resolved_by_the_store() {
    testkit::PortHold hold;
    const int port = hold.port();
    write_settings({{"database_mode", "client"}, {"server_ip", "127.0.0.1"}, {"server_port", port}});
    config::reload();
    {
        server::ServerThread server("127.0.0.1", port);
        server.start();
        QCOMPARE(server.wait_bound(std::chrono::seconds(10)), std::optional<int>(0));
        Window w(screens_dir_.path());
        QVERIFY(w.start());
        QVERIFY(w.editor());
        const std::string lang = w.shell->context().language;
        const database::Stores stores = w.shell->context().stores;
        database::NewInvoice stored;
        stored.clinic_info = {{"name", "Smile Dent"}};
        stored.doctor = "Dr. Smith";
        stored.patient = "Ivanenko";
        stored.total = 100.0;
        stored.items = formats::json::parse(
            R"([{"name": "Crown", "teeth": "21", "qty": 1, "price": 100, "total": 100}])");
        const database::SavedInvoice saved = database::save_to_history(stores.history(), stored);
        QVERIFY(saved);
        const auto invoices = [&] {
            return database::get_safe_db_connection(stores.history(), [](database::Connection& c) {
                return c.execute("SELECT COUNT(*), MAX(patient) FROM invoices").fetchone()->values();
            });
        };

        testing_proxy::LossyProxy proxy(port, "/api/session/commit", "UPDATE invoices SET clinic");
        proxy.go_away_on_loss(true);
        stores.server->set(proxy.url(), config::DEFAULT_API_TOKEN);
        invoicing::InvoiceItem crown;
        crown.name = "Crown";
        crown.teeth = "21";
        crown.qty = 1;
        crown.price = 100;
        crown.total = 100;
        w.shell->draft().append_item(crown);
        w.shell->draft().set_edited_invoice(
            invoicing::EditedInvoice{*saved.id, *saved.invoice_num, *saved.date});
        QLineEdit* patient = w.find<ui::TextField>("patient_input")->edit();
        patient->setFocus();
        QTest::keyClick(patient, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(patient, "Petrenko");
        auto* save = w.find<QToolButton>("btn_save_only");
        save->setFocus();
        QTest::keyClick(save, Qt::Key_Space);
        const QString asking = QString::fromStdString(phrasebook::get_t("save_unconfirmed_asking", lang));
        QTRY_COMPARE_WITH_TIMEOUT(w.notice(), asking, 60000);
        QVERIFY(proxy.lost());
        QVERIFY(!save->isEnabled());  // the save stays busy while the store is asked
        proxy.set_away(false);
        QTRY_VERIFY_WITH_TIMEOUT(
            w.page->dialog_tagged("save_action_dlg") &&
                w.page->dialog_tagged("save_action_dlg")->objectName() == QStringLiteral("save_success_dlg"),
            60000);
        QCOMPARE(invoices(), (std::vector<database::Value>{1, "Petrenko"}));
        stores.server->set("http://127.0.0.1:" + std::to_string(port), config::DEFAULT_API_TOKEN);
    }
    write_settings({{"database_mode", "local"}});
    config::reload();
}

QTEST_MAIN(TestSaveFailures)
#include "test_save_failures.moc"
