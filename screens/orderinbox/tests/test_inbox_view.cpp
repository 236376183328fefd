// The received-orders screen driven as a user drives it, on a real history store in local mode and
// in client mode against the network server on 127.0.0.1: the month filter, the search in
// Cyrillic, the pager and the hand-off of an order to the editor; the price-list dialog sending
// a clinic's price list to the local SMTP server.
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QToolButton>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "casestore/casestore.h"
#include "database/queries.h"
#include "lossy_proxy/lossy_proxy.h"
#include "mailserver/mailserver.h"
#include "orderinbox/view/inbox_view.h"
#include "phrasebook/phrasebook.h"
#include "store_env/store_env.h"
#include "testkit/confirm_keys.h"
#include "testkit/testkit.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/widgets.h"

using namespace orderinbox;
using casestore_test::Mode;
using casestore_test::Sql;
using casestore_test::StoreEnv;

namespace {

// A store holding `orders` (date_received, patient, clinic) and the screen open on it, in English;
// the profile has no mailbox, so the opening sync fails at once without any network.
class Screen {
  public:
    // `server_url`, when given, is where the screen reaches the server (a proxy before it).
    Screen(Mode mode, const std::vector<std::tuple<std::string, std::string, std::string>>& orders,
           std::optional<Endpoint> mailbox = std::nullopt, const std::string& server_url = {})
        : env(mode),
          context(server_url.empty()
                      ? database::Stores::from_config()
                      : database::Stores::client_of(config::DB_PATH(), config::DB_HISTORY_PATH(), server_url,
                                                    config::DEFAULT_API_TOKEN)) {
        casestore::init_casestore(database::Stores::from_config().history(), true);
        database::reset_my_info_schema_check();
        database::get_my_info(database::Stores::from_config().main());
        Sql(env.main_path()).exec("DELETE FROM My_Info; INSERT INTO My_Info (language) VALUES ('en')");
        Sql history(env.history_path());
        history.exec("BEGIN");
        int n = 0;
        for (const auto& [date, patient, clinic] : orders) {
            const std::string num = "N" + std::to_string(++n);
            history.exec(
                "INSERT INTO received_orders (order_num, date_received, doctor, clinic, patient, status, "
                "raw_json) "
                "VALUES ('" +
                num + "', '" + date + "', 'Dr', '" + clinic + "', '" + patient +
                "', 'New', '{\"order_num\": \"" + num + "\"}')");
        }
        history.exec("COMMIT");
        page = std::make_unique<ui::Page>();
        page->resize(1200, 900);
        page->show();
        context.set_profile(database::get_my_info(context.stores().main()));  // as the shell reads it
        view = new InboxView(page.get(), context, mailbox);
        page->push_view(QStringLiteral("/orders"), view);
        page->refresh();
        QSignalSpy synced(view, &InboxView::synced);
        QTRY_VERIFY(view->built());
        QTRY_COMPARE(synced.count(), 1);
    }
    void wait_load(const std::function<void()>& action) {
        QSignalSpy loaded(view, &InboxView::loaded);
        action();
        QTRY_COMPARE(loaded.count(), 1);
    }
    StoreEnv env;
    ui::ScreenContext context;
    std::unique_ptr<ui::Page> page;
    InboxView* view = nullptr;
};

std::string this_month(int day) {
    return QDate::currentDate().toString("yyyy-MM-").toStdString() + (day < 10 ? "0" : "") +
           std::to_string(day) + " 10:00:00";
}

std::string last_month() {
    return QDate::currentDate().addMonths(-1).toString("yyyy-MM-15 09:00:00").toStdString();
}

}  // namespace

class TestInboxView : public QObject {
    Q_OBJECT
  private slots:
    void month_filter_and_all_time_data() { modes(); }
    void month_filter_and_all_time() {
        QFETCH(int, mode);
        Screen s(static_cast<Mode>(mode),
                 {{this_month(1), "Олена", "Усмішка"}, {last_month(), "Anna", "Smile"}});
        QCOMPARE(s.view->table()->model()->rowCount(), 1);
        QCOMPARE(s.view->table()->model()->index(0, 1).data().toString(), QString::fromUtf8("Олена"));
        const QDate today = QDate::currentDate();
        QCOMPARE(s.view->month_label()->text(), QLocale(QLocale::English).standaloneMonthName(today.month()) +
                                                    " " + QString::number(today.year()));
        s.wait_load([&] { s.view->prev_month_button()->click(); });
        QCOMPARE(s.view->table()->model()->rowCount(), 1);
        QCOMPARE(s.view->table()->model()->index(0, 1).data().toString(), QStringLiteral("Anna"));
        // The box says what it does beside it, in full.
        QCOMPARE(s.view->all_time_box()->text(), QString::fromStdString(phrasebook::get_t("all_time", "en")));
        QVERIFY(s.view->all_time_box()->width() >= s.view->all_time_box()->sizeHint().width());
        s.wait_load([&] { s.view->all_time_box()->click(); });
        QCOMPARE(s.view->table()->model()->rowCount(), 2);
        QVERIFY(!s.view->prev_month_button()->isEnabled());
        QVERIFY(!s.view->next_month_button()->isEnabled());
        QCOMPARE(s.view->table()->model()->index(0, 1).data().toString(),
                 QString::fromUtf8("Олена"));  // newest first
    }

    void cyrillic_search_data() { modes(); }
    void cyrillic_search() {
        QFETCH(int, mode);
        Screen s(static_cast<Mode>(mode), {{this_month(1), "Олена Петренко", "Усмішка"},
                                           {this_month(2), "Anna", "Smile"},
                                           {this_month(3), "Ігор", "УСМІШКА плюс"}});
        s.wait_load([&] { s.view->search_field()->setText(QString::fromUtf8("УСМІШ ")); });
        QCOMPARE(s.view->table()->model()->rowCount(), 2);
        s.wait_load([&] { s.view->search_field()->setText(QString::fromUtf8("олена")); });
        QCOMPARE(s.view->table()->model()->rowCount(), 1);
        s.wait_load([&] { s.view->search_field()->setText(QStringLiteral("nobody")); });
        QCOMPARE(s.view->table()->model()->rowCount(), 0);
        QVERIFY(!s.view->placeholder()->isHidden());
        QCOMPARE(s.view->placeholder()->text(), QStringLiteral("Nothing found for your search query."));
    }

    void pager_data() { modes(); }
    void pager() {
        QFETCH(int, mode);
        std::vector<std::tuple<std::string, std::string, std::string>> orders;
        for (int i = 1; i <= 41; ++i)
            orders.emplace_back(this_month(1 + i % 28), "P" + std::to_string(i), "C");
        Screen s(static_cast<Mode>(mode), orders);
        QCOMPARE(s.view->table()->model()->rowCount(), 20);
        QCOMPARE(s.view->page_info()->text(), QStringLiteral("1 / 3"));
        QVERIFY(!s.view->pager_row()->isHidden());
        QVERIFY(!s.view->pager_button(0)->isEnabled());
        QVERIFY(s.view->pager_button(3)->isEnabled());
        s.wait_load([&] { s.view->pager_button(3)->click(); });
        QCOMPARE(s.view->page_info()->text(), QStringLiteral("3 / 3"));
        QCOMPARE(s.view->table()->model()->rowCount(), 1);
        QVERIFY(!s.view->pager_button(2)->isEnabled());
        s.wait_load([&] { s.view->pager_button(1)->click(); });
        QCOMPARE(s.view->page_info()->text(), QStringLiteral("2 / 3"));
        // A search that leaves fewer pages brings page 3 back to the last one left.
        s.wait_load([&] { s.view->pager_button(3)->click(); });
        s.wait_load(
            [&] { s.view->search_field()->setText(QStringLiteral("P1")); });  // P1, P10..P19: one page
        QCOMPARE(s.view->page_info()->text(), QStringLiteral("1 / 1"));
        QVERIFY(s.view->pager_row()->isHidden());
    }

    // The pager and the search as people use them: a second press while the first page is read goes
    // on from it; a search typed key by key shows the last text's rows (an answer for an earlier
    // text is dropped, never drawn); a month without orders says so, whatever the search.
    void pager_and_search_while_reading_data() { modes(); }
    void pager_and_search_while_reading() {
        QFETCH(int, mode);
        std::vector<std::tuple<std::string, std::string, std::string>> orders;
        for (int i = 1; i <= 45; ++i)
            orders.emplace_back(this_month(1 + i % 28), "P" + std::to_string(i), i % 2 ? "Odd" : "Even");
        Screen s(static_cast<Mode>(mode), orders);
        QCOMPARE(s.view->page_info()->text(), QStringLiteral("1 / 3"));
        {
            QSignalSpy loaded(s.view, &InboxView::loaded);
            s.view->pager_button(2)->click();
            s.view->pager_button(2)->click();
            QTRY_COMPARE(s.view->page_info()->text(), QStringLiteral("3 / 3"));
            QCOMPARE(loaded.count(), 1);
            QCOMPARE(s.view->table()->model()->rowCount(), 5);
        }
        {
            // "p", "p1", "p1 " and "p1 e": the last matches nothing; "p1" would keep 11 rows.
            QSignalSpy loaded(s.view, &InboxView::loaded);
            s.view->search_field()->setFocus();
            QTest::keyClicks(s.view->search_field(), QStringLiteral("p1"));
            QTRY_COMPARE(loaded.count(), 1);
            QCOMPARE(s.view->page_info()->text(), QStringLiteral("1 / 1"));
            QCOMPARE(s.view->table()->model()->rowCount(), 11);
            QVERIFY(s.view->pager_row()->isHidden());
            for (int row = 0; row < 11; ++row)
                QVERIFY(s.view->table()->model()->index(row, 1).data().toString().startsWith("P1"));
        }
        s.wait_load([&] { QTest::keyClicks(s.view->search_field(), QStringLiteral(" odd")); });
        QCOMPARE(s.view->table()->model()->rowCount(), 0);
        QCOMPARE(s.view->placeholder()->text(), QStringLiteral("Nothing found for your search query."));
        s.wait_load([&] { s.view->search_field()->setText(QStringLiteral("ODD")); });
        QCOMPARE(s.view->total(), 23);
        QVERIFY(s.view->placeholder()->isHidden());
        QVERIFY(!s.view->pager_row()->isHidden());
        s.wait_load([&] { s.view->next_month_button()->click(); });
        QCOMPARE(s.view->table()->model()->rowCount(), 0);
        QCOMPARE(s.view->placeholder()->text(),
                 QStringLiteral("No orders found for this period.\nClick 'Sync' to check your inbox."));
        QVERIFY(s.view->pager_row()->isHidden());
    }

    // The reply to the delete's COMMIT is lost and the server stays away well past the asking (40 s
    // in the program; its waits shortened here, the behaviour the same): the window says only that
    // it may be stored, never that a read failed or nothing was stored; once the server is back the
    // list is read again and shows what the store holds, and the delete is told done.
    void a_delete_while_the_server_is_away_is_listed_once_it_is_back() {
        const casestore_test::BriefAsking brief(1.0);
        testing_proxy::LossyProxy proxy(casestore_test::shared_server_port(), "/api/session/commit",
                                        "DELETE FROM received_orders");
        proxy.go_away_on_loss(true);
        Screen s(Mode::client, {{this_month(2), "Anna", "Smile"}, {this_month(1), "Olena", "Smile"}},
                 std::nullopt, proxy.url());
        OrdersTable* table = s.view->table();
        QCOMPARE(table->model()->rowCount(), 2);
        auto last_notice = [&] {
            const auto notices = s.page->findChildren<ui::Notice*>();
            return notices.isEmpty() ? QString() : notices.last()->text();
        };
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                          table->action_rect(0, OrderAction::remove).center());
        QDialog* question = s.page->dialog_tagged(QStringLiteral("delete_confirm_dlg"));
        QVERIFY(question);
        QCOMPARE(testkit::answer_by_keys(question, testkit::Answer::tab_enter), 1);
        const QString unknown =
            QString::fromStdString(database::failure_reason(database::FailureKind::unknown, "", "en"));
        QTRY_COMPARE(last_notice(), unknown);
        QVERIFY(proxy.lost());
        QTest::qWait(2500);  // past the asking, the server still away
        QCOMPARE(last_notice(), unknown);
        QCOMPARE(table->model()->rowCount(), 2);
        QSignalSpy loaded(s.view, &InboxView::loaded);
        proxy.set_away(false);
        QTRY_VERIFY_WITH_TIMEOUT(loaded.count() >= 1, 30000);
        QCOMPARE(Sql(s.env.history_path()).count("received_orders"), 1LL);
        QTRY_COMPARE(table->model()->rowCount(), 1);
        QCOMPARE(table->model()->index(0, 1).data().toString(), QStringLiteral("Olena"));
        QTRY_VERIFY2(last_notice().startsWith(QString::fromUtf8("✅ ")), qPrintable(last_notice()));
    }

    // The delete question keeps the order on Enter, keypad Enter and Escape; Tab, Enter deletes it.
    void delete_question_keeps_the_order_on_enter() {
        Screen s(Mode::local, {{this_month(2), "Anna", "Smile"}});
        OrdersTable* table = s.view->table();
        auto stored = [&] { return Sql(s.env.history_path()).count("received_orders"); };
        auto ask = [&] {
            QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                              table->action_rect(0, OrderAction::remove).center());
            return s.page->dialog_tagged(QStringLiteral("delete_confirm_dlg"));
        };
        for (testkit::Answer keep : testkit::kKeepingAnswers) {
            QDialog* question = ask();
            QCOMPARE(testkit::answer_by_keys(question, keep), 0);
            QTRY_VERIFY(!question->isVisible());
            QCOMPARE(stored(), 1LL);
        }
        QCOMPARE(testkit::answer_by_keys(ask(), testkit::Answer::tab_enter), 1);
        QTRY_COMPARE(stored(), 0LL);
    }

    void process_hands_the_order_to_the_editor_data() { modes(); }
    void process_hands_the_order_to_the_editor() {
        QFETCH(int, mode);
        Screen s(static_cast<Mode>(mode),
                 {{this_month(2), "Олена", "Усмішка"}, {this_month(1), "Anna", "Smile"}});
        const long long anna_id =
            Sql(s.env.history_path()).value("SELECT id FROM received_orders WHERE patient = 'Anna'").as_int();
        OrdersTable* table = s.view->table();
        // The mouse on the PROCESS pill; the keyboard: Down to the row, the menu key, the named action
        // (as an assistive tool reads and presses it), or Enter and the arrow keys in the menu.
        const struct {
            const char* name;
            int way;  // 0 the mouse, 1 the menu pressed by an assistive tool, 2 the menu by the keys
        } cases[] = {{"mouse", 0}, {"assistive tool", 1}, {"keys", 2}};
        for (const auto& c : cases) {
            s.page->go(QStringLiteral("/orders"));
            s.page->prefilled_order_json.clear();
            s.page->processing_order_id.reset();
            QCOMPARE(s.page->route(), QStringLiteral("/orders"));
            if (c.way == 0) {
                QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                                  table->action_rect(1, OrderAction::process).center());
            } else {
                table->setFocus();
                QTest::keyClick(table, Qt::Key_Home, Qt::ControlModifier);
                QTest::keyClick(table, Qt::Key_Down);
                QCOMPARE(table->currentIndex().row(), 1);
                QTest::keyClick(table, c.way == 1 ? Qt::Key_Menu : Qt::Key_Return);
                auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                QVERIFY2(menu, c.name);
                QAccessibleInterface* tree = QAccessible::queryAccessibleInterface(menu);
                QCOMPARE(tree->childCount(), 2);
                QCOMPARE(tree->child(0)->text(QAccessible::Name), QStringLiteral("PROCESS"));
                QCOMPARE(tree->child(1)->text(QAccessible::Name), QStringLiteral("Delete"));
                if (c.way == 1) {
                    tree->child(0)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
                } else {
                    // The menu opens on its first entry.
                    QVERIFY(menu->activeAction());
                    QCOMPARE(menu->activeAction()->objectName(), QStringLiteral("orders_process"));
                    QTest::keyClick(menu, Qt::Key_Return);
                }
            }
            QTRY_COMPARE(s.page->route(), QStringLiteral("/"));
            QCOMPARE(s.page->prefilled_order_json, std::string("{\"order_num\": \"N2\"}"));
            QCOMPARE(s.page->processing_order_id, std::optional<long long>(anna_id));
        }

        // An order another workstation deleted meanwhile is not handed on: the list is read again.
        s.page->go(QStringLiteral("/orders"));
        s.page->prefilled_order_json.clear();
        s.page->processing_order_id.reset();
        Sql(s.env.history_path()).exec("DELETE FROM received_orders WHERE patient = 'Anna'");
        s.wait_load([&] {
            QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                              table->action_rect(1, OrderAction::process).center());
        });
        QCOMPARE(table->model()->rowCount(), 1);
        QCOMPARE(s.page->route(), QStringLiteral("/orders"));
        QVERIFY(s.page->prefilled_order_json.empty());
        QVERIFY(!s.page->processing_order_id);
    }

    // Another workstation, a second client of the same server, processes the order after this list
    // was read: "process" does not open it a second time, says so and shows the stored status.
    void an_order_processed_elsewhere_is_not_opened_again() {
        Screen s(Mode::client, {{this_month(1), "Anna", "Smile"}});
        s.page->go(QStringLiteral("/orders"));
        OrdersTable* table = s.view->table();
        QCOMPARE(table->model()->index(0, 4).data().toString(), QStringLiteral("New"));
        auto process_elsewhere = [](database::Connection& c) {
            c.execute(
                "UPDATE received_orders SET status = 'Processed', invoice_saved = 1, linked_invoice_id = 7");
        };
        database::get_safe_db_connection(database::Stores::from_config().history(), process_elsewhere);
        s.wait_load([&] {
            QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                              table->action_rect(0, OrderAction::process).center());
        });
        QCOMPARE(s.page->route(), QStringLiteral("/orders"));
        QVERIFY(s.page->prefilled_order_json.empty());
        QVERIFY(!s.page->processing_order_id);
        QVERIFY(s.page->current_notice());
        QCOMPARE(s.page->current_notice()->text().toStdString(),
                 phrasebook::get_t("order_changed_elsewhere", "en",
                                   {{"order_num", "N1"}, {"status", "Processed"}}));
        QCOMPARE(table->model()->index(0, 4).data().toString(), QStringLiteral("Processed"));
        // Shown as processed, it opens as such.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                          table->action_rect(0, OrderAction::process).center());
        QTRY_COMPARE(s.page->route(), QStringLiteral("/"));
        QCOMPARE(s.page->prefilled_order_json, std::string("{\"order_num\": \"N1\"}"));
    }

    // The dialog offers every clinic with its doctor's address; the mail reaches the SMTP server with
    // the price-list file, and a refused login shows the send error, never the success mark. The
    // laboratory and its account are those stored at the send: the screen was given "Old Lab" with
    // the other password.
    void price_list_dialog_sends_the_chosen_clinic_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<int>("mails");
        QTest::newRow("sent") << "secret"
                              << QString::fromUtf8("✅ Price list successfully sent to b@north.ua!") << 1;
        QTest::newRow("login refused") << "wrong" << QString::fromUtf8("❌ Send error: ") << 0;
    }
    void price_list_dialog_sends_the_chosen_clinic() {
        QFETCH(QString, password);
        QFETCH(QString, notice);
        QFETCH(int, mails);
        Screen s(Mode::local, {});
        mailserver::SmtpServer smtp(mailserver::SmtpMode::implicit_tls, "lab@example.com", "secret");
        qputenv("QUORVEL_CA_FILE", QByteArray::fromStdString(smtp.ca_file()));
        // Another workstation stored "Lab One" and its account after the screen was given "Old Lab".
        database::LabProfile old_lab = s.context.profile();
        old_lab.name = "Old Lab";
        old_lab.email = "lab@example.com";
        old_lab.password = password == "secret" ? "wrong" : "secret";
        old_lab.currency = "$";
        old_lab.smtp_server = "localhost";
        old_lab.smtp_port = smtp.port();
        old_lab.smtp_use_ssl = 1;
        s.context.set_profile(old_lab);
        Sql main(s.env.main_path());
        main.rows(
            "UPDATE My_Info SET \"My Name\" = 'Lab One', \"My Email\" = 'lab@example.com', \"My Password\" = "
            "?, "
            "currency = '$', smtp_server = 'localhost', smtp_port = ?, smtp_use_ssl = '1'",
            {password.toStdString(), static_cast<long long>(smtp.port())});
        main.exec(
            "CREATE TABLE \"Alpha_Dent\" (Work TEXT, \"Unit Price (USD)\" REAL, Doctor TEXT, \"Doctor "
            "Email\" TEXT, Address TEXT);"
            "INSERT INTO \"Alpha_Dent\" VALUES ('Crown', 1500, 'Dr A', 'a@alpha.ua', 'Kyiv');"
            "CREATE TABLE \"North_Clinic\" (Work TEXT, \"Unit Price (USD)\" REAL, Doctor TEXT, \"Doctor "
            "Email\" TEXT, Address TEXT);"
            "INSERT INTO \"North_Clinic\" VALUES ('Veneer', 99.5, 'Dr B', '', 'Lviv'), ('Inlay', 300, 'Dr "
            "C', 'b@north.ua', 'Lviv')");

        QSignalSpy ready(s.view, &InboxView::price_dialog_ready);
        s.view->send_price_button()->click();
        QTRY_COMPARE(ready.count(), 1);
        QDialog* dlg = s.page->dialog_tagged(QStringLiteral("price_dlg"));
        QVERIFY(dlg && dlg->isVisible());
        auto* clinics = dlg->findChild<ui::Dropdown*>(QStringLiteral("clinics_dropdown"));
        auto* email = dlg->findChild<ui::TextField*>(QStringLiteral("doctor_email_input"));
        QVERIFY(clinics && email);
        QCOMPARE(clinics->options().size(), std::size_t(2));
        QCOMPARE(clinics->value(), QStringLiteral("Alpha Dent"));
        QCOMPARE(email->text(), QStringLiteral("a@alpha.ua"));
        const int north = clinics->combo()->findData(QStringLiteral("North Clinic"));
        clinics->combo()->setCurrentIndex(north);
        emit clinics->combo()->activated(north);                    // as the user's choice in the menu
        QTRY_COMPARE(email->text(), QStringLiteral("b@north.ua"));  // the first doctor with an address

        QSignalSpy sent(s.view, &InboxView::price_sent);
        dlg->findChild<QPushButton*>(QStringLiteral("btn_send_email"))->click();
        QVERIFY(!s.view->send_price_button()->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(sent.count(), 1, 30000);
        qunsetenv("QUORVEL_CA_FILE");
        QVERIFY(s.view->send_price_button()->isEnabled());
        QVERIFY(!s.page->dialog_tagged(QStringLiteral("price_dlg")) ||
                !s.page->dialog_tagged(QStringLiteral("price_dlg"))->isVisible());
        auto notices = s.page->findChildren<ui::Notice*>();
        QVERIFY(!notices.isEmpty());
        const QString shown = notices.last()->text();
        QVERIFY2(shown.startsWith(notice), qPrintable(shown));
        QVERIFY(shown.startsWith(QString::fromUtf8("✅")) == (mails == 1));
        auto received = smtp.received();
        QCOMPARE(static_cast<int>(received.size()), mails);
        if (mails == 1) {
            const std::string& data = received[0].data;
            QVERIFY(data.find("Subject: [QV-PRICELIST] Price list from Lab One\r\n") != std::string::npos);
            QVERIFY(data.find("filename=\"pricelist_North_Clinic.qvpl\"") != std::string::npos);
        }
    }

    // The screen is built while the laboratory has no mail account; then another workstation stores
    // one. A sync logs in to the mailbox with it, and a deletion asks the mailbox for the order's
    // mail instead of saying that no account is set.
    void mailbox_actions_use_the_account_stored_at_the_click() {
        mailserver::ImapServer imap("lab@example.com", "secret");
        qputenv("QUORVEL_CA_FILE", QByteArray::fromStdString(imap.ca_file()));
        Screen s(Mode::local, {{this_month(1), "Anna", "Smile"}}, Endpoint{"localhost", imap.port()});
        QVERIFY(s.context.profile().email.empty());
        Sql(s.env.main_path())
            .exec("UPDATE My_Info SET \"My Email\" = 'lab@example.com', \"My Password\" = 'secret'");
        auto last_notice = [&] {
            const auto notices = s.page->findChildren<ui::Notice*>();
            return notices.isEmpty() ? QString() : notices.last()->text();
        };
        const struct {
            const char* name;
            std::function<void()> act;
            QString told;  // what the closing notice begins with
        } cases[] = {
            {"sync",
             [&] {
                 QSignalSpy synced(s.view, &InboxView::synced);
                 QTest::mouseClick(s.page->findChild<QPushButton*>(QStringLiteral("orders_sync")),
                                   Qt::LeftButton);
                 QTRY_COMPARE_WITH_TIMEOUT(synced.count(), 1, 30000);
             },
             QString::fromStdString(phrasebook::get_t("orders_new_count", "en", {{"n", 0LL}}))},
            {"delete",
             [&] {
                 OrdersTable* table = s.view->table();
                 QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                                   table->action_rect(0, OrderAction::remove).center());
                 QDialog* dlg = s.page->dialog_tagged(QStringLiteral("delete_confirm_dlg"));
                 QVERIFY(dlg && dlg->isVisible());
                 QSignalSpy loaded(s.view, &InboxView::loaded);
                 QTest::mouseClick(dlg->findChild<QPushButton*>(QStringLiteral("delete_confirm")),
                                   Qt::LeftButton);
                 QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 1, 30000);
             },
             QString::fromUtf8("✅ ") +
                 QString::fromStdString(phrasebook::get_t("orders_deleted_db_only", "en"))},
        };
        for (const auto& c : cases) {
            c.act();
            if (QTest::currentTestFailed()) return;
            QVERIFY2(last_notice().startsWith(c.told), qPrintable(QString(c.name) + ": " + last_notice()));
        }
        qunsetenv("QUORVEL_CA_FILE");
    }

    // What the price-list dialog cannot read is said as a failure: a clinic deleted on another
    // workstation after the dialog listed it, and a main store that cannot be read at all, which is
    // not a store without clinics.
    void price_list_dialog_reports_what_cannot_be_read_data() { modes(); }
    void price_list_dialog_reports_what_cannot_be_read() {
        QFETCH(int, mode);
        Screen s(static_cast<Mode>(mode), {});
        Sql(s.env.main_path())
            .exec(
                "CREATE TABLE \"Alpha_Dent\" (Work TEXT, Doctor TEXT, \"Doctor Email\" TEXT);"
                "INSERT INTO \"Alpha_Dent\" VALUES ('Crown', 'Dr A', 'a@alpha.ua');"
                "CREATE TABLE \"North_Clinic\" (Work TEXT, Doctor TEXT, \"Doctor Email\" TEXT);"
                "INSERT INTO \"North_Clinic\" VALUES ('Inlay', 'Dr C', 'c@north.ua')");
        auto shown = [&](const std::function<bool(const QString&)>& wanted) {
            for (auto* n : s.page->findChildren<ui::Notice*>())
                if (wanted(n->text())) return true;
            return false;
        };
        const QString error = QString::fromUtf8("❌ Error: ");

        QSignalSpy ready(s.view, &InboxView::price_dialog_ready);
        s.view->send_price_button()->click();
        QTRY_COMPARE(ready.count(), 1);
        QDialog* dlg = s.page->dialog_tagged(QStringLiteral("price_dlg"));
        QVERIFY(dlg);
        auto* clinics = dlg->findChild<ui::Dropdown*>(QStringLiteral("clinics_dropdown"));
        auto* email = dlg->findChild<ui::TextField*>(QStringLiteral("doctor_email_input"));
        QCOMPARE(email->text(), QStringLiteral("a@alpha.ua"));
        Sql(s.env.main_path()).exec("DROP TABLE \"North_Clinic\"");
        const int north = clinics->combo()->findData(QStringLiteral("North Clinic"));
        clinics->combo()->setCurrentIndex(north);
        emit clinics->combo()->activated(north);
        QTRY_VERIFY(
            shown([&](const QString& t) { return t.startsWith(error) && t.contains("North Clinic"); }));
        QCOMPARE(email->text(), QString());  // no address of the clinic chosen before
        // A send without the address that could not be read says so, never that a typed one is wrong;
        // an address the user then types is judged as typed.
        const auto told_on_send = [&] {
            dlg->findChild<QPushButton*>(QStringLiteral("btn_send_email"))->click();
            return s.page->current_notice() ? s.page->current_notice()->text() : QString();
        };
        QCOMPARE(told_on_send(),
                 QString::fromStdString(phrasebook::get_t("inbox_doctor_address_unread", "en")));
        QTest::keyClicks(email->edit(), QStringLiteral("north"));
        QCOMPARE(told_on_send(), QString::fromStdString(phrasebook::get_t("err_invalid_doctor_email", "en")));
        dlg->close();

        std::filesystem::remove(s.env.main_path());
        StoreEnv::write_file(s.env.main_path(), "The clinics are written in the red notebook.\n");
        s.view->send_price_button()->click();
        QTRY_VERIFY(
            shown([&](const QString& t) { return t.startsWith(error) && !t.contains("North_Clinic"); }));
        const QString no_clinics = QString::fromStdString(phrasebook::get_t("err_no_clinics", "en"));
        QVERIFY(!shown([&](const QString& t) { return t == no_clinics; }));
        QCOMPARE(ready.count(), 1);
    }

    // When the stored orders cannot be read at the opening, the mailbox is not synchronised behind
    // the error; the Sync button still works, and its failure names what failed in the screen's
    // language before the transport's own words.
    void failed_first_load_starts_no_sync() {
        StoreEnv env(Mode::local);
        casestore::init_casestore(database::Stores::from_config().history(), true);
        database::reset_my_info_schema_check();
        database::get_my_info(database::Stores::from_config().main());
        Sql(env.main_path())
            .exec(
                "DELETE FROM My_Info; INSERT INTO My_Info (\"My Email\", \"My Password\", language) VALUES "
                "('lab@example.com', 'secret', 'en')");
        Sql(env.history_path()).exec("DROP TABLE received_orders");
        const int closed_port = testkit::free_port();
        ui::Page page;
        page.resize(1200, 900);
        page.show();
        ui::ScreenContext context(database::Stores::from_config());
        context.set_profile(database::get_my_info(context.stores().main()));  // as the shell reads it
        auto* view = new InboxView(&page, context, Endpoint{"localhost", closed_port});
        QSignalSpy loaded(view, &InboxView::loaded);
        QSignalSpy synced(view, &InboxView::synced);
        page.push_view(QStringLiteral("/orders"), view);
        page.refresh();
        QTRY_COMPARE(loaded.count(), 1);
        QStringList shown;
        for (auto* n : page.findChildren<ui::Notice*>()) shown << n->text();
        QVERIFY2(!shown.contains(QStringLiteral("Checking mail...")), qPrintable(shown.join(" | ")));
        QVERIFY2(!shown.isEmpty() && shown.last().startsWith(QString::fromUtf8("❌ Error: ")),
                 qPrintable(shown.join(" | ")));
        QCOMPARE(synced.count(), 0);

        page.findChild<QPushButton*>(QStringLiteral("orders_sync"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(synced.count(), 1, 30000);
        const QString failure = page.findChildren<ui::Notice*>().last()->text();
        QVERIFY2(failure.startsWith(QString::fromStdString("❌ Cannot reach the mail server localhost:" +
                                                           std::to_string(closed_port) + ". Details: ")),
                 qPrintable(failure));
        // The notice goes; the failure stays said under "Last sync: Never" until the next sync.
        page.set_current_notice(nullptr);
        auto* said = view->findChild<QLabel*>(QStringLiteral("orders_sync_error"));
        QVERIFY(said && said->isVisible());
        QCOMPARE(said->text(), failure);
        page.findChild<QPushButton*>(QStringLiteral("orders_sync"))->click();
        QVERIFY(!said->isVisible());  // the next sync runs: its own outcome follows
        QTRY_COMPARE_WITH_TIMEOUT(synced.count(), 2, 30000);
        QVERIFY(said->isVisible());
    }

  private:
    static void modes() {
        QTest::addColumn<int>("mode");
        for (Mode m : casestore_test::modes())
            QTest::newRow(casestore_test::mode_name(m).c_str()) << static_cast<int>(m);
    }
};

QTEST_MAIN(TestInboxView)
#include "test_inbox_view.moc"
