// Writes whose commit was answered, or learned stored later, while the server then stays away: what
// the window says of the write comes from the write alone. A clinic added or renamed is told stored
// and its dialog closes, the list read after it is told as a read that failed and is shown once the
// server answers (on the Database screen and in the editor); a save whose send or document did not
// run because its store was confirmed only later says so, keeps the invoice to send, and the next
// press sends it once. Real window and screen modules, the real server on 127.0.0.1 with a proxy
// before it that loses a reply and goes away, a real SMTP server, presses by key.
#include <QScopeGuard>
#include <QTemporaryDir>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lossy_proxy/lossy_proxy.h"
#include "mailserver/mailserver.h"
#include "testkit/dropdown_pick.h"
#include "testkit/settle.h"
#include "ui/widgets.h"
#include "window_fixture.h"

using namespace windowtest;

namespace {

constexpr int kWait = 30000;  // a road's end: well past the asking and the pauses between reads

void sql(const std::string& statement, const std::vector<database::Value>& args = {}) {
    database::get_safe_db_connection(database::Stores::from_config().main(),
                                     [&](database::Connection& c) { c.execute(statement, args); });
}

long long count(const database::Stores& stores, const std::string& statement) {
    return database::get_safe_db_connection(stores.history(), [&](database::Connection& c) {
        return c.execute(statement).fetchone()->at(0).as_int();
    });
}

}  // namespace

class TestStoredThenAway : public QObject {
    Q_OBJECT
    QTemporaryDir base_;
    std::unique_ptr<mailserver::SmtpServer> smtp_;
    std::vector<std::string> opened_;

  private slots:
    void initTestCase();
    void a_clinic_change_stored_before_the_server_went_away_is_told_stored_and_listed_later();
    void a_combined_save_confirmed_late_says_what_did_not_run_and_runs_it_once_on_the_next_press();
};

void TestStoredThenAway::initTestCase() {
    QVERIFY(base_.isValid());
    qputenv("QUORVEL_BASE_DIR", base_.path().toLocal8Bit());
    config::reload();
    config::set_file_opener([this](const std::string& path) {
        opened_.push_back(path);
        return config::OpenResult{};
    });
    smtp_ = std::make_unique<mailserver::SmtpServer>(mailserver::SmtpMode::implicit_tls, "lab@quorvel.test",
                                                     "pw");
    qputenv("QUORVEL_CA_FILE", QByteArray::fromStdString(smtp_->ca_file().string()));
    sql(R"~(CREATE TABLE Smile_Dent (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL, )~"
        R"~("Address" TEXT, "Doctor" TEXT, "Doctor Email" TEXT))~");
    sql(R"~(INSERT INTO Smile_Dent ("Work", "Unit Price (USD)", "Address", "Doctor", "Doctor Email") )~"
        R"~(VALUES ('Crown', 100, 'Kyiv, Main 1', 'Dr Oleh', 'oleh@smile.test'))~");
    database::get_my_info(database::Stores::from_config().main());  // makes the profile table
    sql("DELETE FROM My_Info");
    sql(R"~(INSERT INTO My_Info ("My Name", "My Email", "My Password", currency, language, tooth_system, )~"
        R"~(smtp_server, smtp_port, smtp_use_ssl) VALUES ('Quorvel Lab', 'lab@quorvel.test', 'pw', '$', )~"
        R"~('uk', 'ISO', '127.0.0.1', ?, '1'))~",
        {static_cast<long long>(smtp_->port())});
    database::reset_my_info_schema_check();
}

// A clinic added, and one renamed, on the Database screen: the change's commit is answered and the
// server then goes away (the reply to the next read lost, every request cut after it). The window
// says the change is stored, closes the dialog and tells the list's read as a read that failed
// (never "could not be changed"); once the server answers, the screen and the editor list the clinic
// without a click, and the store holds it once.
void TestStoredThenAway::
    a_clinic_change_stored_before_the_server_went_away_is_told_stored_and_listed_later() {
    struct Case {
        const char* what;
        const char* open_button;  // on the screen or on the clinic's grid
        const char* typed;
        const char* table;     // the clinic's table after the change
        const char* gone;      // a table the change took away (none: nothing)
        const char* done_key;  // what tells it stored
    };
    const Case cases[] = {
        {"added", "add_clinic_btn", "Beta H2", "Beta_H2", nullptr, "clinicdesk_clinic_added"},
        {"renamed", "rename_clinic_btn", "Zeta Dent", "Zeta_Dent", "Beta_H2", "clinicdesk_clinic_renamed"},
    };
    ClientWindow client(QStringLiteral(QUORVEL_SCREENS_DIR));
    QVERIFY(client.start());
    Window& w = client.window();
    const std::string lang = w.shell->context().language;
    const database::Stores stores = w.shell->context().stores;
    const auto direct_again =
        qScopeGuard([&] { stores.server->set(client.server_url(), config::DEFAULT_API_TOKEN); });
    auto said = [&](const char* key) { return QString::fromStdString(phrasebook::get_t(key, lang)); };
    const auto tables_named = [&](const std::string& table) {
        return database::get_safe_db_connection(stores.main(), [&](database::Connection& c) {
            return c.execute("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {table})
                .fetchone()
                ->at(0)
                .as_int();
        });
    };
    w.page->go(QStringLiteral("/clinicdesk"));
    for (const Case& c : cases) {
        const QString story = QString::fromLatin1(c.what);
        QWidget* content = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(content = w.page->findChild<QWidget*>("clinicdesk_content"), kWait);
        // The Database screen's box (the editor has one of the same name).
        ui::Dropdown* clinics = content->findChild<ui::Dropdown*>("clinic_dropdown");
        QVERIFY(clinics);
        if (c.gone) {
            const int index =
                clinics->combo()->findText(QStringLiteral("🏢 ") + QString(c.gone).replace('_', ' '));
            QVERIFY2(index >= 0, qPrintable(story));
            choose(clinics, clinics->combo()->itemData(index).toString());
        }
        QToolButton* open = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((open = w.page->findChild<QToolButton*>(c.open_button)) && open->isVisible(),
                                 kWait);
        delete w.page->current_notice();  // what the case before told
        testing_proxy::LossyProxy proxy(client.port(), "/api/session/begin", c.table);
        proxy.go_away_on_loss(true);
        stores.server->set(proxy.url(), config::DEFAULT_API_TOKEN);
        QTest::mouseClick(open, Qt::LeftButton);
        QPointer<QDialog> dialog = w.page->dialog_tagged("clinicdesk_overlay");
        QVERIFY2(dialog, qPrintable(story));
        QLineEdit* field = dialog->findChild<QLineEdit*>("dialog_field");
        field->setFocus();
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(field, c.typed);
        QTest::keyClick(field, Qt::Key_Return);

        // Told stored, and the list's read told as a read that failed, under it.
        const QString read_failed = said("clinicdesk_read_failed").section('{', 0, 0);
        const QString stored = said(c.done_key).section('{', 0, 0).section('\'', 0, 0);
        QTRY_VERIFY2_WITH_TIMEOUT(proxy.lost() && w.notice().split('\n').first().contains(stored) &&
                                      w.notice().contains(read_failed),
                                  qPrintable(story + ": " + w.notice()), kWait);
        const QString change_failed = said("clinicdesk_clinics_change_failed").section('{', 0, 0);
        QVERIFY2(!w.notice().contains(change_failed), qPrintable(story + ": " + w.notice()));
        QVERIFY2(w.notice().count(read_failed) == 1, qPrintable(story + ": " + w.notice()));
        QVERIFY2(!dialog || !dialog->isVisible(), qPrintable(story));
        // The screen's box offers no clinic it could not read: the one renamed away is not offered
        // beside the line that says the list is not read.
        QLabel* unread = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((unread = content->findChild<QLabel*>("read_failed")) && unread->isVisible(),
                                 kWait);
        QVERIFY2(unread->text().contains(said("clinicdesk_list_read_failed").section('{', 0, 0)),
                 qPrintable(unread->text()));
        if (c.gone)
            QCOMPARE(clinics->combo()->findText(QStringLiteral("🏢 ") + QString(c.gone).replace('_', ' ')),
                     -1);

        proxy.set_away(false);
        const QString shown = QStringLiteral("🏢 ") + QString(c.typed);
        const std::string editor_name = c.typed;
        QTRY_VERIFY_WITH_TIMEOUT(clinics->combo()->findText(shown) >= 0, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(std::ranges::count(w.editor()->all_clinics(), editor_name) == 1, kWait);
        QCOMPARE(clinics->combo()->currentText(), shown);  // its tab is the one shown
        stores.server->set(client.server_url(), config::DEFAULT_API_TOKEN);
        QCOMPARE(tables_named(c.table), 1LL);
        if (c.gone) {
            QCOMPARE(tables_named(c.gone), 0LL);
            QCOMPARE(clinics->combo()->findText(QStringLiteral("🏢 ") + QString(c.gone).replace('_', ' ')),
                     -1);
        }
    }
}

// "Save and send" and "save and open the document" of a new invoice, the reply to the invoice's
// COMMIT lost and the server away for longer than the commit is asked after: once the server answers,
// the store holds the invoice and the window says the letter was not sent (the document not written),
// in the window's language with the button that does it; the invoice stays in the editor as the
// stored one. That press sends the letter once (writes the document) and marks the invoice sent,
// the invoice stored once.
void TestStoredThenAway::
    a_combined_save_confirmed_late_says_what_did_not_run_and_runs_it_once_on_the_next_press() {
    struct Case {
        const char* button;
        const char* tag;          // the road's dialogs
        const char* left_dialog;  // what the late confirmation shows
        const char* left_title;
        bool mails;
    };
    const Case cases[] = {
        {"btn_save_send", "email_action_dlg", "saved_unsent_dlg", "invoice_saved_unsent_title", true},
        {"btn_save_open", "save_action_dlg", "saved_no_document_dlg", "invoice_saved_no_document_title",
         false},
    };
    const auto timing = asked_briefly();
    ClientWindow client(QStringLiteral(QUORVEL_SCREENS_DIR));
    QVERIFY(client.start());
    Window& w = client.window();
    // The clinic with the doctor's address, picked by keys when the editor did not open on it (the
    // first test may have left others).
    QComboBox* clinic_box = w.find<ui::Dropdown>("clinic_dropdown")->combo();
    QTRY_VERIFY(clinic_box->findData(QStringLiteral("Smile Dent")) >= 0);
    QTRY_VERIFY(!w.shell->draft().clinic().name.empty());
    if (w.shell->draft().clinic().name != "Smile Dent") {
        QVERIFY(testkit::pick_by_keys(clinic_box, clinic_box->findData(QStringLiteral("Smile Dent")),
                                      testkit::Take::return_key));
        QTRY_COMPARE(w.shell->draft().clinic().name, std::string("Smile Dent"));
    }
    QTRY_VERIFY(!w.shell->draft().clinic().prices.empty());
    QVERIFY(testkit::settle());  // the editor's reads of the clinic have all arrived
    const std::string lang = w.shell->context().language;
    QCOMPARE(lang, std::string("uk"));
    const database::Stores stores = w.shell->context().stores;
    const auto direct_again =
        qScopeGuard([&] { stores.server->set(client.server_url(), config::DEFAULT_API_TOKEN); });
    auto said = [&](const char* key) { return QString::fromStdString(phrasebook::get_t(key, lang)); };
    for (const Case& c : cases) {
        const QString story = QString::fromLatin1(c.button);
        const std::size_t mails_before = smtp_->received().size();
        const std::size_t opened_before = opened_.size();
        const long long invoices_before = count(stores, "SELECT COUNT(*) FROM invoices");
        auto proxy = std::make_unique<testing_proxy::LossyProxy>(client.port(), "/api/session/commit",
                                                                 "INSERT INTO invoices");
        proxy->go_away_on_loss(true);
        stores.server->set(proxy->url(), config::DEFAULT_API_TOKEN);

        QLineEdit* patient = w.find<ui::TextField>("patient_input")->edit();
        patient->setFocus();
        QTest::keyClick(patient, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(patient, "Petrenko");
        invoicing::InvoiceItem crown;
        crown.name = "Crown";
        crown.teeth = "21";
        crown.price = 100;
        crown.total = 100;
        w.shell->draft().append_item(crown);
        auto* button = w.find<QToolButton>(c.button);
        button->setFocus();
        QTest::keyClick(button, Qt::Key_Space);
        QTRY_COMPARE_WITH_TIMEOUT(w.notice(), said("save_unconfirmed_asking"), kWait);
        QVERIFY2(proxy->lost(), qPrintable(story));
        proxy->set_away(false);

        QTRY_VERIFY2_WITH_TIMEOUT(
            w.page->dialog_tagged(c.tag) && w.page->dialog_tagged(c.tag)->objectName() == c.left_dialog,
            qPrintable(
                story + ": " + w.notice() + " / " +
                (w.page->dialog_tagged(c.tag) ? w.page->dialog_tagged(c.tag)->objectName() : QString())),
            kWait);
        QDialog* left = w.page->dialog_tagged(c.tag);
        QCOMPARE(left->windowTitle(), said(c.left_title));
        const QString text = left->findChild<QLabel*>("dialog_text")->text();
        QVERIFY2(text.contains(said(c.button)), qPrintable(text));
        QCOMPARE(smtp_->received().size(), mails_before);
        QCOMPARE(opened_.size(), opened_before);
        // The invoice stands in the editor as the stored one it edits.
        QVERIFY(w.shell->draft().edited_invoice());
        const long long id = w.shell->draft().edited_invoice()->id;
        QCOMPARE(w.shell->draft().items().size(), std::size_t(1));
        stores.server->set(client.server_url(), config::DEFAULT_API_TOKEN);
        QCOMPARE(count(stores, "SELECT COUNT(*) FROM invoices"), invoices_before + 1);
        QCOMPARE(count(stores, "SELECT is_sent FROM invoices WHERE id = " + std::to_string(id)), 0LL);
        proxy.reset();

        QTest::mouseClick(left->findChild<QPushButton*>("dialog_ok"), Qt::LeftButton);
        QTRY_VERIFY(button->isEnabled());
        button->setFocus();
        QTest::keyClick(button, Qt::Key_Space);
        if (c.mails) {
            QTRY_VERIFY_WITH_TIMEOUT(
                w.page->dialog_tagged(c.tag) &&
                    w.page->dialog_tagged(c.tag)->objectName() == QStringLiteral("sent_dlg"),
                kWait);
            QCOMPARE(smtp_->received().size(), mails_before + 1);
            QCOMPARE(smtp_->received().back().rcpt_tos, std::vector<std::string>{"oleh@smile.test"});
            QTRY_COMPARE(count(stores, "SELECT is_sent FROM invoices WHERE id = " + std::to_string(id)), 1LL);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(opened_.size(), opened_before + 1, kWait);
            QCOMPARE(smtp_->received().size(), mails_before);
        }
        QCOMPARE(count(stores, "SELECT COUNT(*) FROM invoices"), invoices_before + 1);
        QTRY_VERIFY(w.shell->draft().items().empty());  // the road ended: the editor is reset
        if (QDialog* done = w.page->dialog_tagged(c.tag)) done->close();
    }
}

QTEST_MAIN(TestStoredThenAway)
#include "test_stored_then_away.moc"
