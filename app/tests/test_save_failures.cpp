// The editor's save when the store cannot take it, in a process of its own: a client whose server
// has stopped. Real window, real server on 127.0.0.1, the save pressed by its key.
#include <QScopeGuard>
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "config/console.h"
#include "database/write_outcome.h"
#include "lossy_proxy/lossy_proxy.h"
#include "ui/widgets.h"
#include "window_fixture.h"

using namespace windowtest;

namespace {

// One crown on tooth 21, the item every save here stores.
invoicing::InvoiceItem crown() {
    invoicing::InvoiceItem item;
    item.name = "Crown";
    item.teeth = "21";
    item.qty = 1;
    item.price = 100;
    item.total = 100;
    return item;
}

// The reply to the first COMMIT after a statement holding `armed_by` is lost and the server is away
// from then on (until set_away(false)): the window's stores reach the server through this proxy.
std::unique_ptr<testing_proxy::LossyProxy> away_at_commit(ClientWindow& client, const char* armed_by) {
    auto proxy = std::make_unique<testing_proxy::LossyProxy>(client.port(), "/api/session/commit", armed_by);
    proxy->go_away_on_loss(true);
    client.window().shell->context().stores.server->set(proxy->url(), config::DEFAULT_API_TOKEN);
    return proxy;
}

}  // namespace

class TestSaveFailures : public QObject {
    Q_OBJECT
    QTemporaryDir base_;
    QTemporaryDir screens_dir_;

  private slots:
    void initTestCase() { QVERIFY(prepare_base(base_, screens_dir_)); }
    void a_client_save_whose_server_stopped_says_why();
    void an_edit_whose_outcome_is_unknown_is_resolved_by_the_store();
    void settings_whose_outcome_is_unknown_are_resolved_by_the_store();
    void an_order_mark_whose_outcome_is_unknown_is_resolved_by_the_store();
};

// A save from the editor in client mode whose server has stopped says so after the failure's text,
// in the window's language, with the store's words after it; they go to the console too.
void TestSaveFailures::a_client_save_whose_server_stopped_says_why() {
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
        w.shell->draft().append_item(crown());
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
    ClientWindow client(screens_dir_.path());
    QVERIFY(client.start());
    Window& w = client.window();
    const std::string lang = w.shell->context().language;
    const database::Stores stores = w.shell->context().stores;
    database::NewInvoice stored;
    stored.clinic_info = {{"name", "Smile Dent"}};
    stored.doctor = "Dr. Smith";
    stored.patient = "Ivanenko";
    stored.total = 100.0;
    stored.items =
        formats::json::parse(R"([{"name": "Crown", "teeth": "21", "qty": 1, "price": 100, "total": 100}])");
    const database::SavedInvoice saved = database::save_to_history(stores.history(), stored);
    QVERIFY(saved);
    const auto invoices = [&] {
        return database::get_safe_db_connection(stores.history(), [](database::Connection& c) {
            return c.execute("SELECT COUNT(*), MAX(patient) FROM invoices").fetchone()->values();
        });
    };

    const auto proxy = away_at_commit(client, "UPDATE invoices SET clinic");
    w.shell->draft().append_item(crown());
    w.shell->draft().set_edited_invoice(invoicing::EditedInvoice{*saved.id, *saved.invoice_num, *saved.date});
    QLineEdit* patient = w.find<ui::TextField>("patient_input")->edit();
    patient->setFocus();
    QTest::keyClick(patient, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(patient, "Petrenko");
    auto* save = w.find<QToolButton>("btn_save_only");
    save->setFocus();
    QTest::keyClick(save, Qt::Key_Space);
    const QString asking = QString::fromStdString(phrasebook::get_t("save_unconfirmed_asking", lang));
    QTRY_COMPARE_WITH_TIMEOUT(w.notice(), asking, 60000);
    QVERIFY(proxy->lost());
    QVERIFY(!save->isEnabled());  // the save stays busy while the store is asked
    proxy->set_away(false);
    QTRY_VERIFY_WITH_TIMEOUT(
        w.page->dialog_tagged("save_action_dlg") &&
            w.page->dialog_tagged("save_action_dlg")->objectName() == QStringLiteral("save_success_dlg"),
        60000);
    QCOMPARE(invoices(), (std::vector<database::Value>{1, "Petrenko"}));
    stores.server->set(client.server_url(), config::DEFAULT_API_TOKEN);
}

// The settings dialog in client mode, the reply to its COMMIT lost and the server away for longer
// than the commit is asked after: the window says only that the settings may be stored (never "not
// saved"), keeps the dialog busy and the window as stored; once the server is back the store is read,
// the settings are told saved in the chosen language and become the window's, stored once.
void TestSaveFailures::settings_whose_outcome_is_unknown_are_resolved_by_the_store() {
    const auto timing = asked_briefly();
    ClientWindow client(screens_dir_.path());
    QVERIFY(client.start());
    Window& w = client.window();
    const database::Stores stores = w.shell->context().stores;
    const std::string from = w.shell->context().language;
    const std::string to = from == "uk" ? "en" : "uk";
    const QString total_before = w.find<QLabel>("total_text")->text();
    const auto proxy = away_at_commit(client, "SELECT COUNT(*) FROM My_Info");

    QTest::mouseClick(w.nav("settings"), Qt::LeftButton);
    QDialog* dlg = w.page->dialog_tagged("settings_dlg");
    for (const auto& [box, key] : {std::pair{"settings_language", QString::fromStdString(to)},
                                   std::pair{"settings_currency", QStringLiteral("€")}}) {
        QComboBox* combo = dlg->findChild<ui::Dropdown*>(box)->combo();
        combo->setFocus();
        QTest::keyClick(combo, Qt::Key_Home);
        for (int i = 0; i < combo->count() && dlg->findChild<ui::Dropdown*>(box)->value() != key; ++i)
            QTest::keyClick(combo, Qt::Key_Down);
        QCOMPARE(dlg->findChild<ui::Dropdown*>(box)->value(), key);
    }
    auto* save = dlg->findChild<QPushButton*>("settings_save");
    save->setFocus();
    const QString save_text = save->text();
    QTest::keyClick(save, Qt::Key_Space);
    const QString unknown =
        QString::fromStdString(database::failure_reason(database::FailureKind::unknown, "", from));
    QTRY_COMPARE_WITH_TIMEOUT(w.notice(), unknown, 30000);
    QVERIFY(proxy->lost());
    // Busy while the store is asked: Save keeps the keyboard and says it is saving.
    QVERIFY(dlg->isVisible() && dlg->focusWidget() == save && save->text() != save_text);
    QCOMPARE(w.find<QLabel>("total_text")->text(), total_before);
    QTest::qWait(1500);  // asked again meanwhile, never told "not saved"
    QCOMPARE(w.notice(), unknown);
    proxy->set_away(false);
    QTRY_COMPARE_WITH_TIMEOUT(w.notice(), QString::fromStdString(phrasebook::get_t("settings_saved", to)),
                              30000);
    QVERIFY(!dlg->isVisible());
    QCOMPARE(w.shell->context().language, to);
    QCOMPARE(w.find<QLabel>("total_text")->text(), QStringLiteral("€ 0.00"));
    stores.server->set(client.server_url(), config::DEFAULT_API_TOKEN);
    const database::LabProfile stored = database::read_my_info(stores.main());
    QCOMPARE(stored.language, to);
    QCOMPARE(stored.currency, std::string("€"));
}

// The invoice of a received order saved in client mode, the reply to the COMMIT of the order's
// processed mark lost and the server away for longer than the commit is asked after: the window says
// only that the mark may be stored (never that the order was not marked), asks the store until the
// server is back, and tells nothing more once the store holds the order processed.
void TestSaveFailures::an_order_mark_whose_outcome_is_unknown_is_resolved_by_the_store() {
    const auto timing = asked_briefly();
    ClientWindow client(screens_dir_.path());
    QVERIFY(client.start());
    Window& w = client.window();
    const std::string lang = w.shell->context().language;
    const database::Stores stores = w.shell->context().stores;
    const auto order = [&] {
        return database::get_safe_db_connection(stores.history(), [](database::Connection& c) {
            return c.execute("SELECT status, linked_invoice_id IS NOT NULL FROM received_orders WHERE id = 7")
                .fetchone()
                ->values();
        });
    };
    database::get_safe_db_connection(stores.history(), [](database::Connection& c) {
        c.execute("INSERT INTO received_orders (id, order_num, status) VALUES (7, 'O-7', 'New')");
    });
    const auto proxy = away_at_commit(client, "UPDATE received_orders");
    w.shell->draft().append_item(crown());
    w.page->processing_order_id = 7;
    auto* save = w.find<QToolButton>("btn_save_only");
    save->setFocus();
    QTest::keyClick(save, Qt::Key_Space);
    const QString unknown =
        QString::fromStdString(database::failure_reason(database::FailureKind::unknown, "", lang));
    QTRY_COMPARE_WITH_TIMEOUT(w.notice(), unknown, 30000);
    QVERIFY(proxy->lost());
    QTest::qWait(1500);  // asked again meanwhile, never told "not marked"
    QCOMPARE(w.notice(), unknown);
    proxy->set_away(false);
    stores.server->set(client.server_url(), config::DEFAULT_API_TOKEN);
    QCOMPARE(order(), (std::vector<database::Value>{"Processed", 1}));
    const QString not_marked =
        QString::fromStdString(phrasebook::get_t("order_mark_failed", lang)).section('{', 0, 0);
    QTest::qWait(6000);  // the asking's longest pause: the store has answered by now
    QVERIFY2(!w.notice().startsWith(not_marked), qPrintable(w.notice()));
}

QTEST_MAIN(TestSaveFailures)
#include "test_save_failures.moc"
