// The editor's save road and its loaders end to end: a temp data folder with real stores, the
// document read back with pdftotext, the mail taken by a real SMTP server on 127.0.0.1, the
// window's widgets driven with QTest.
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>

#include "config/config.h"
#include "config/console.h"
#include "console_lines.h"
#include "database/database.h"
#include "database/queries.h"
#include "invoicing/draft.h"
#include "mailserver/mailserver.h"
#include "mainwindow/editor.h"
#include "mainwindow/services.h"
#include "mainwindow/shell.h"
#include "phrasebook/phrasebook.h"
#include "store_env/store_env.h"
#include "testkit/stand_in_opener.h"
#include "testkit/testkit.h"
#include "ui/page.h"
#include "ui/screen_modules.h"
#include "ui/widgets.h"

using database::Value;
using mainwindow::json;
using windowtest::ConsoleLines;

namespace {

// Runs SQL on a data file through the program's own connection block.
std::vector<database::Row> sql(const std::string& path, const std::string& statement,
                               database::Params params = {}) {
    const database::Stores config_stores = database::Stores::from_config();
    return database::get_safe_db_connection(
        database::Store{path, config_stores.mode, config_stores.server},
        [&](database::Connection& conn) { return conn.cursor().execute(statement, params).fetchall(); });
}
long long count(const std::string& statement) {
    return sql(config::DB_HISTORY_PATH(), statement).at(0).at(0).as_int();
}

QString uk(const char* key) { return QString::fromStdString(phrasebook::get_t(key, "uk")); }

}  // namespace

class TestSaveRoad : public QObject {
    Q_OBJECT
    QTemporaryDir base_;
    QTemporaryDir screens_;
    std::unique_ptr<mailserver::SmtpServer> smtp_;
    std::unique_ptr<ui::ScreenModules> modules_;
    std::unique_ptr<ui::Page> page_;
    mainwindow::Shell* shell_ = nullptr;
    std::vector<std::string> opened_;

    invoicing::InvoiceDraft& draft() { return shell_->draft(); }
    template <class T>
    T* find(const QString& name) const {
        return page_->findChild<T*>(name);
    }
    QString notice() const { return page_->current_notice() ? page_->current_notice()->text() : QString(); }
    QToolButton* button(const char* name) const { return find<QToolButton>(name); }
    bool saving() const {
        return !button("btn_save_only")->isEnabled() && !button("btn_save_open")->isEnabled() &&
               !button("btn_save_send")->isEnabled();
    }
    // Composes an invoice of two crowns and an inlay for `patient` through the editor's fields.
    void compose(const char* patient) {
        find<ui::TextField>("patient_input")->edit()->clear();
        QTest::keyClicks(find<ui::TextField>("patient_input")->edit(), patient);
        invoicing::InvoiceItem crown;
        crown.name = "Crown";
        crown.teeth = "11, 21";
        crown.teeth_dict.set("11", "C");
        crown.teeth_dict.set("21", "C");
        crown.qty = 2;
        crown.price = 100;
        crown.total = 200;
        crown.tech_data = {
            invoicing::TechWorkEntry{.tech = "Ivan", .proc = "Milling", .qty = "2", .price = 40}};
        crown.tech_summary = "Ivan (Milling x2 @40.0)";
        invoicing::InvoiceItem inlay;
        inlay.name = "Inlay";
        inlay.teeth = "36";
        inlay.price = 80;
        inlay.total = 80;
        draft().append_item(crown);
        draft().append_item(inlay);
    }
    // Presses a save button and waits until the road ended (the three buttons are on again);
    // `went_off` tells whether they were all off right after the press.
    bool went_off = false;
    bool press(const char* name) {
        QTest::mouseClick(button(name), Qt::LeftButton);
        went_off = saving();
        return QTest::qWaitFor([&] { return !saving(); }, 30000);
    }
    void set_smtp_port(int port) {
        sql(config::DB_PATH(), "UPDATE My_Info SET smtp_port = ?", {std::to_string(port)});
    }

    // The history screen's record of the first invoice of `order` ("ORDER BY id LIMIT 1"): 22 fields,
    // items of 8 fields, as the history hands it to the editor.
    json history_record(const std::string& order) {
        auto row =
            sql(config::DB_HISTORY_PATH(),
                "SELECT id, invoice_num, date, clinic, address, doctor, doctor_email, patient, total, paid, "
                "is_sent, discount, expenses, technician, notes, currency, date_received, date_tryin, "
                "date_delivered, is_delivered, tech_data, paid_amount FROM invoices " +
                    order)
                .at(0);
        json fields = json::array();
        for (const Value& v : row.values())
            fields.push_back(v.is_int()    ? json(v.as_int())
                             : v.is_real() ? json(v.as_real())
                             : v.is_text() ? json(v.as_text())
                                           : json());
        json items = json::array();
        for (const auto& r :
             sql(config::DB_HISTORY_PATH(),
                 "SELECT work_type, tooth_numbers, price, quantity, total_item, shade, teeth_dict, "
                 "tech_data FROM invoice_items WHERE invoice_id = ? ORDER BY id",
                 {row.at(0)})) {
            json item = json::array();
            for (const Value& v : r.values())
                item.push_back(v.is_int()    ? json(v.as_int())
                               : v.is_real() ? json(v.as_real())
                               : v.is_text() ? json(v.as_text())
                                             : json(""));
            items.push_back(item);
        }
        return {{"row", fields}, {"items", items}, {"tech_data", json::array()}};
    }

    void restore_opener() {
        config::set_file_opener([this](const std::string& path) {
            opened_.push_back(path);
            return config::OpenResult{};
        });
    }

  private slots:
    void initTestCase() {
        qputenv("QUORVEL_BASE_DIR", base_.path().toLocal8Bit());
        config::reload();
        config::set_file_opener([this](const std::string& path) {
            opened_.push_back(path);
            return config::OpenResult{};
        });
        smtp_ = std::make_unique<mailserver::SmtpServer>(mailserver::SmtpMode::implicit_tls,
                                                         "lab@quorvel.test", "pw");
        qputenv("QUORVEL_CA_FILE", QByteArray::fromStdString(smtp_->ca_file().string()));
        const std::string main = config::DB_PATH();
        sql(main,
            R"~(CREATE TABLE Smile_Dent (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL, )~"
            R"~("Address" TEXT, "Doctor" TEXT, "Doctor Email" TEXT))~");
        sql(main,
            R"~(INSERT INTO Smile_Dent ("Work", "Unit Price (USD)", "Address", "Doctor", "Doctor Email") )~"
            R"~(VALUES ('Crown', 120, 'Kyiv, Main 1', 'Dr Oleh', ' Oleh@Smile.test '), ('Inlay', 80, NULL, 'Dr Oleh', ' Oleh@Smile.test '))~");
        database::get_my_info(database::Stores::from_config().main());  // makes the profile table
        sql(main, "DELETE FROM My_Info");
        sql(main,
            R"~(INSERT INTO My_Info ("My Name", "My Email", "My Password", currency, language, tooth_system, )~"
            R"~(smtp_server, smtp_port, smtp_use_ssl) VALUES ('Quorvel Lab', 'lab@quorvel.test', 'pw', '$', )~"
            R"~('uk', 'ISO', '127.0.0.1', ?, '1'))~",
            {std::to_string(testkit::free_port())});
        database::reset_my_info_schema_check();

        modules_ = std::make_unique<ui::ScreenModules>(screens_.path());
        page_ = std::make_unique<ui::Page>();
        shell_ = new mainwindow::Shell(page_.get(), mainwindow::default_services(), modules_.get());
        page_->show();
        QSignalSpy started(shell_, &mainwindow::Shell::started);
        shell_->run_startup();
        QVERIFY(started.wait(30000));
        QTRY_COMPARE(draft().clinic().name, std::string("Smile Dent"));
    }

    void empty_invoice_is_refused() {
        QVERIFY(press("btn_save_only"));
        QVERIFY(page_->dialog_tagged("error_dlg"));
        QCOMPARE(count("SELECT COUNT(*) FROM invoices"), 0LL);
    }

    void save_with_document_writes_and_opens_the_pdf() {
        compose("Petrenko Anna");
        opened_.clear();
        QVERIFY(press("btn_save_open"));
        QVERIFY(went_off);
        QTRY_COMPARE(notice(), uk("invoice_saved_opened"));
        QCOMPARE(opened_.size(), size_t(1));
        QVERIFY(QString::fromStdString(opened_[0])
                    .startsWith(QString::fromStdString(config::TEMP_DIR().string())));
        const std::string text = testkit::pdf_text(opened_[0]);
        for (const char* part : {"PETRENKO ANNA", "Crown", "Inlay", "280.00", "Dr Oleh"})
            QVERIFY2(text.find(part) != std::string::npos, (std::string(part) + " in:\n" + text).c_str());
        auto row =
            sql(config::DB_HISTORY_PATH(), "SELECT patient, total, technician, doctor_email FROM invoices")
                .at(0);
        QCOMPARE(row.at(0), Value("Petrenko Anna"));
        QCOMPARE(row.at(1), Value(280.0));
        QCOMPARE(row.at(2), Value("Ivan (Milling x2 @40.0)"));
        QCOMPARE(row.at(3), Value("Oleh@Smile.test"));
        QVERIFY(draft().items().empty());  // the editor was reset
        QVERIFY(!draft().edited_invoice());
    }

    void second_send_after_a_failed_mail_rewrites() {
        compose("Bondar Ivan");
        QVERIFY(press("btn_save_send"));
        QDialog* failed = page_->dialog_tagged("email_action_dlg");
        QVERIFY(failed && failed->objectName() == "delivery_failed_dlg");
        QCOMPARE(count("SELECT COUNT(*) FROM invoices"), 2LL);
        QCOMPARE(draft().items().size(), size_t(2));  // the editor keeps the invoice
        QVERIFY(draft().edited_invoice());
        const long long id = draft().edited_invoice()->id;

        set_smtp_port(smtp_->port());
        QVERIFY(press("btn_save_send"));
        QCOMPARE(page_->dialog_tagged("email_action_dlg")->objectName(), QString("sent_dlg"));
        QCOMPARE(count("SELECT COUNT(*) FROM invoices"), 2LL);  // rewritten, not stored again
        QCOMPARE(count("SELECT is_sent FROM invoices WHERE id = " + std::to_string(id)), 1LL);
        QCOMPARE(sql(config::DB_HISTORY_PATH(), "SELECT doctor_email FROM invoices WHERE id = ?", {id})
                     .at(0)
                     .at(0),
                 Value("oleh@smile.test"));
        const auto mails = smtp_->received();
        QCOMPARE(mails.size(), size_t(1));
        QCOMPARE(mails[0].rcpt_tos, std::vector<std::string>{"oleh@smile.test"});
        QVERIFY(mails[0].data.find("Content-Disposition: attachment") != std::string::npos);
        QVERIFY(mails[0].data.find("Invoice_") != std::string::npos);
    }

    // A send that fails, asked from the keyboard: its message, closed by Enter or by Escape, gives
    // the focus back to the send button (the road had locked it while the message was made).
    void a_failed_delivery_message_gives_the_focus_back_to_the_send_button() {
        set_smtp_port(testkit::free_port());
        page_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(page_.get()));
        for (const Qt::Key close : {Qt::Key_Return, Qt::Key_Escape}) {
            shell_->editor()->reset_invoice(false);
            compose("Hrytsenko Olha");
            QToolButton* send = button("btn_save_send");
            send->setFocus(Qt::TabFocusReason);
            QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(send));
            QTest::keyClick(send, Qt::Key_Return);
            QDialog* failed = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT(
                (failed = page_->dialog_tagged("email_action_dlg")) && failed->isVisible(), 30000);
            QCOMPARE(failed->objectName(), QString("delivery_failed_dlg"));
            failed->activateWindow();  // what a window manager does with a new window
            QTRY_VERIFY(failed->isAncestorOf(QApplication::focusWidget()));
            QTest::keyClick(QApplication::focusWidget(), close);
            QTRY_VERIFY(!failed->isVisible());
            QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(send));
        }
    }

    // A send whose mail server never answers: while it runs the editor is locked and says which step
    // it is at; what the user tries meanwhile changes nothing, and the invoice stays whole.
    void a_running_send_locks_the_editor_and_keeps_its_invoice() {
        shell_->editor()->reset_invoice(false);
        mailserver::SilentListener silent;
        set_smtp_port(silent.port());
        compose("Kovalchuk Xenia");
        const long long before = count("SELECT COUNT(*) FROM invoices");
        QTest::mouseClick(button("btn_save_send"), Qt::LeftButton);

        QVERIFY(saving());
        QVERIFY(find<QWidget>("save_busy")->isVisible());
        QVERIFY(!button("btn_cancel_clear")->isEnabled());
        QVERIFY(!find<QWidget>("tooth_21")->isEnabled());
        QVERIFY(!find<QWidget>("nav_history")->isEnabled());
        QTRY_COMPARE(find<QLabel>("save_step")->text(), uk("save_step_sending"));
        // The user clears, marks a tooth, types another patient and adds an item.
        QTest::mouseClick(button("btn_cancel_clear"), Qt::LeftButton);
        QTest::mouseClick(find<QWidget>("tooth_21"), Qt::LeftButton);
        QTest::keyClicks(find<ui::TextField>("patient_input")->edit(), "Yaremko");
        QTest::mouseClick(find<QToolButton>("add_button"), Qt::LeftButton);
        QCOMPARE(draft().patient(), std::string("Kovalchuk Xenia"));
        QCOMPARE(draft().items().size(), size_t(2));
        QVERIFY(draft().selection().empty());

        QVERIFY(QTest::qWaitFor([&] { return !saving(); }, 60000));
        QCOMPARE(page_->dialog_tagged("email_action_dlg")->objectName(), QString("delivery_failed_dlg"));
        QVERIFY(!find<QWidget>("save_busy")->isVisible());
        QVERIFY(button("btn_cancel_clear")->isEnabled() && find<QWidget>("tooth_21")->isEnabled());
        const long long id = draft().edited_invoice()->id;

        // Saving again after the failed delivery rewrites the same invoice with its own content.
        QVERIFY(press("btn_save_only"));
        QCOMPARE(count("SELECT COUNT(*) FROM invoices"), before + 1);
        QCOMPARE(
            sql(config::DB_HISTORY_PATH(), "SELECT patient FROM invoices WHERE id = ?", {id}).at(0).at(0),
            Value("Kovalchuk Xenia"));
        QCOMPARE(count("SELECT COUNT(*) FROM invoice_items WHERE invoice_id = " + std::to_string(id)), 2LL);
        QCOMPARE(count("SELECT COUNT(*) FROM invoice_items WHERE work_type = 'Crown' AND invoice_id = " +
                       std::to_string(id)),
                 1LL);
        QCOMPARE(count("SELECT COUNT(*) FROM technician_jobs WHERE tech_name = 'Ivan' AND invoice_id = " +
                       std::to_string(id)),
                 1LL);
        set_smtp_port(smtp_->port());
    }

    // Typing while a plain save runs reaches nothing, so the success's reset wipes no new work.
    void typing_during_a_save_only_reaches_nothing() {
        compose("Wasylenko Ira");
        QTest::mouseClick(button("btn_save_only"), Qt::LeftButton);
        QVERIFY(find<QWidget>("save_busy")->isVisible());
        QVERIFY(!find<ui::TextField>("patient_input")->edit()->isEnabled());
        QTest::keyClicks(find<ui::TextField>("patient_input")->edit(), "W");
        QCOMPARE(draft().patient(), std::string("Wasylenko Ira"));
        QVERIFY(QTest::qWaitFor([&] { return !saving(); }, 30000));
        QCOMPARE(page_->dialog_tagged("save_action_dlg")->objectName(), QString("save_success_dlg"));
        QCOMPARE(sql(config::DB_HISTORY_PATH(), "SELECT patient FROM invoices ORDER BY id DESC LIMIT 1")
                     .at(0)
                     .at(0),
                 Value("Wasylenko Ira"));
        QVERIFY(draft().items().empty());
        QVERIFY(find<ui::TextField>("patient_input")->edit()->isEnabled());
    }

    // A document that was written but that no program could show is a saved invoice.
    void a_document_no_viewer_opens_is_a_saved_invoice() {
        config::set_file_opener([](const std::string&) { return config::OpenResult{false, "no viewer"}; });
        compose("Oliinyk");
        const long long before = count("SELECT COUNT(*) FROM invoices");
        QVERIFY(press("btn_save_open"));
        config::set_file_opener([this](const std::string& path) {
            opened_.push_back(path);
            return config::OpenResult{};
        });
        QCOMPARE(count("SELECT COUNT(*) FROM invoices"), before + 1);
        QTRY_VERIFY2(notice().startsWith(uk("invoice_saved_not_opened").section('(', 0, 0)),
                     qPrintable(notice()));
        QVERIFY(notice().contains(QString::fromStdString(config::TEMP_DIR().string())));
        QVERIFY(draft().items().empty());  // cleared as after a success
        QVERIFY(!draft().edited_invoice());
    }

    // The desktop's own opener: one that finds no viewer (xdg-open exits 3) is told as a document
    // that could not be opened, not as an opened one.
    void an_opener_that_exits_3_is_no_opened_document() {
        config::set_file_opener({});
        testkit::StandInOpener opener(3);
        compose("Koval Iryna");
        QVERIFY(press("btn_save_open"));
        QTRY_VERIFY(opener.started() && !opener.last_path().empty());
        // The notice of this document (the one before named another file).
        QTRY_VERIFY2(notice().contains(QString::fromStdString(opener.last_path())), qPrintable(notice()));
        QVERIFY2(notice().startsWith(uk("invoice_saved_not_opened").section('(', 0, 0)),
                 qPrintable(notice()));
        restore_opener();
    }

    // An opener that stays until its viewer is closed (xdg-open on many desktops): the window goes on
    // turning meanwhile, and the document is told as opened while the viewer is still open.
    void the_window_keeps_turning_while_the_viewer_stays_open() {
        config::set_file_opener({});
        testkit::StandInOpener viewer(0, 5);
        compose("Koval Petro");
        int turns = 0;
        QTimer tick;
        connect(&tick, &QTimer::timeout, [&] { ++turns; });
        tick.start(20);
        QVERIFY(press("btn_save_open"));
        QTRY_VERIFY(viewer.started());
        const int at_start = turns;
        QTRY_COMPARE_WITH_TIMEOUT(notice(), uk("invoice_saved_opened"), 10000);
        QVERIFY2(!viewer.ended(), "the window waited for the viewer");
        QVERIFY(turns > at_start);
        QVERIFY(find<ui::TextField>("patient_input")->edit()->isEnabled());
        restore_opener();
    }

    void save_only_marks_the_received_order() {
        sql(config::DB_HISTORY_PATH(),
            "INSERT INTO received_orders (id, order_num, status) VALUES (4, 'R4', 'New')");
        compose("Shevchenko Olha");
        page_->processing_order_id = 4;
        QVERIFY(press("btn_save_only"));
        QCOMPARE(page_->dialog_tagged("save_action_dlg")->objectName(), QString("save_success_dlg"));
        const long long id = count("SELECT MAX(id) FROM invoices");
        auto order = sql(config::DB_HISTORY_PATH(),
                         "SELECT status, invoice_saved, linked_invoice_id FROM received_orders")
                         .at(0);
        QCOMPARE(order.at(0), Value("Processed"));
        QCOMPARE(order.at(1), Value(1));
        QCOMPARE(order.at(2), Value(id));
        QVERIFY(!page_->processing_order_id);
    }

    void load_back_from_a_history_record() {
        const json record = history_record("ORDER BY id LIMIT 1");
        const database::Row row =
            sql(config::DB_HISTORY_PATH(), "SELECT id FROM invoices ORDER BY id LIMIT 1").at(0);
        page_->processing_order_id = 99;  // another invoice replaces the order being worked on
        page_->edit_invoice_data = record;
        page_->go("/");
        QTRY_VERIFY(draft().edited_invoice().has_value());
        QCOMPARE(draft().edited_invoice()->id, row.at(0).as_int());
        QCOMPARE(draft().items().size(), size_t(2));
        QCOMPARE(draft().items()[0].tech_summary, std::string("Ivan (Milling x2 @40.0)"));
        QCOMPARE(find<ui::TextField>("patient_input")->text(), QString("Petrenko Anna"));
        QVERIFY(!page_->processing_order_id);

        const long long before = count("SELECT COUNT(*) FROM invoices");
        find<ui::TextField>("patient_input")->edit()->setText("Petrenko Anna M.");
        QVERIFY(press("btn_save_only"));
        QCOMPARE(count("SELECT COUNT(*) FROM invoices"), before);
        QCOMPARE(sql(config::DB_HISTORY_PATH(), "SELECT patient, invoice_num FROM invoices WHERE id = ?",
                     {row.at(0)})
                     .at(0)
                     .at(0),
                 Value("Petrenko Anna M."));
    }

    void load_a_received_order() {
        page_->processing_order_id = 5;
        page_->prefilled_order_json = R"({"sender_email": "oleh@smile.test", "clinic_name": "Smile_Dent",
            "patient_name": "Kovalenko", "doctor_name": "Dr Oleh", "date_received": "2025-03-07",
            "items": [{"name": "Crown \u2014 $ 100", "qty": 3, "price": 100, "total": 250, "teeth": "11, 12, 13"}]})";
        page_->go("/");
        QTRY_COMPARE(draft().patient(), std::string("Kovalenko"));
        QCOMPARE(draft().items().size(), size_t(1));
        // The order's amounts, not the price list's 120 and not 3 x 100.
        QCOMPARE(draft().items()[0].qty, 3);
        QCOMPARE(draft().items()[0].price, 100.0);
        QCOMPARE(draft().items()[0].total, 250.0);
        QCOMPARE(find<QLabel>("total_text")->text(), QString("$ 250.00"));
        // Crown is in the clinic's list: no word of its list price.
        QVERIFY2(!notice().contains("120"), qPrintable(notice()));
        QVERIFY(!draft().edited_invoice());
        QCOMPARE(draft().stage_date(invoicing::Stage::received), std::string("07.03.2025"));
        QCOMPARE(*page_->processing_order_id, 5LL);

        // An order that cannot be read leaves the editor as it was and is no longer processed.
        page_->prefilled_order_json = "{";
        page_->go("/");
        QTRY_VERIFY(!page_->processing_order_id);
        QCOMPARE(draft().patient(), std::string("Kovalenko"));
        QCOMPARE(draft().items().size(), size_t(1));

        // What is wrong with an order is told in the window's language.
        page_->prefilled_order_json =
            R"({"clinic_name": "Smile_Dent", "items": [{"name": "Crown", "qty": "x", "price": 1, "total": 1}]})";
        page_->go("/");
        QTRY_COMPARE(notice(),
                     QString::fromUtf8("❌ Помилка парсингу замовлення: кількість Crown не є цілим числом"));
        QCOMPARE(draft().patient(), std::string("Kovalenko"));
    }

    // A load asked for before a save was pressed whose read ends while the save runs (a busy
    // machine's pool) is put into the editor after the save's outcome: the press is told as the
    // save of the work that was on screen, then the loaded work stands in the editor.
    void a_load_read_during_a_save_lands_after_its_outcome() {
        const long long stored_id = count("SELECT MIN(id) FROM invoices");
        const json record = history_record("ORDER BY id LIMIT 1");
        const struct {
            const char* what;
            std::function<void()> hand_off;
            std::string patient;  // the editor's afterwards
            bool edits_stored;    // the editor then rewrites the stored invoice
        } cases[] = {
            {"stored invoice", [&] { shell_->editor()->load_stored_invoice(record); },
             record["row"][7].get<std::string>(), true},
            {"received order",
             [&] {
                 shell_->editor()->load_received_order(
                     R"({"clinic_name": "Smile_Dent", "patient_name": "Kovalenko", "items": [{"name": "Crown",
                         "qty": 1, "price": 100, "total": 100, "teeth": "11"}]})");
             },
             "Kovalenko", false},
        };
        QThreadPool* pool = QThreadPool::globalInstance();
        for (const auto& c : cases) {
            shell_->editor()->reset_invoice(false);
            compose("Saved Meanwhile");
            const long long before = count("SELECT COUNT(*) FROM invoices");
            // Every worker held: the load's read and then the save queue, in that order. One
            // worker let go runs the read, whose end lands while the save still waits its turn.
            auto started = std::make_shared<QSemaphore>();
            auto gate = std::make_shared<QSemaphore>();
            const int workers = pool->maxThreadCount();
            int let_go = 0;
            const auto free_all = qScopeGuard([&] { gate->release(workers - let_go); });
            for (int i = 0; i < workers; ++i)
                pool->start([started, gate] {
                    started->release();
                    gate->acquire();
                });
            QVERIFY2(started->tryAcquire(workers, 60000), c.what);
            c.hand_off();
            QTest::mouseClick(button("btn_save_only"), Qt::LeftButton);
            QVERIFY2(saving(), c.what);
            gate->release();
            ++let_go;
            QVERIFY2(QTest::qWaitFor([&] { return !saving(); }, 30000), c.what);
            QDialog* outcome = page_->dialog_tagged("save_action_dlg");
            QVERIFY2(outcome && outcome->objectName() == QString("save_success_dlg"),
                     qPrintable(QString("%1: %2").arg(c.what, notice())));
            QCOMPARE(count("SELECT COUNT(*) FROM invoices"), before + 1);
            QCOMPARE(sql(config::DB_HISTORY_PATH(), "SELECT patient FROM invoices ORDER BY id DESC LIMIT 1")
                         .at(0)
                         .at(0),
                     Value("Saved Meanwhile"));
            QTRY_COMPARE(draft().patient(), c.patient);
            if (c.edits_stored) QCOMPARE(draft().edited_invoice()->id, stored_id);
            outcome->close();
        }
        shell_->editor()->reset_invoice(false);
        page_->processing_order_id.reset();
    }

    void discount_above_the_subtotal_is_shown_stored_and_printed_alike() {
        shell_->editor()->reset_invoice(false);
        compose("Melnyk");
        QTest::keyClicks(find<ui::TextField>("discount_input")->edit(), "500");
        QCOMPARE(find<QLabel>("total_text")->text(), QString("$ 0.00"));
        opened_.clear();
        QVERIFY(press("btn_save_open"));
        auto row =
            sql(config::DB_HISTORY_PATH(), "SELECT total, discount FROM invoices ORDER BY id DESC LIMIT 1")
                .at(0);
        QCOMPARE(row.at(0), Value(0.0));
        QCOMPARE(row.at(1), Value(280.0));
        const std::string text = testkit::pdf_text(opened_.at(0));
        QVERIFY2(text.find("280.00") != std::string::npos && text.find("0.00") != std::string::npos,
                 text.c_str());
    }

    void failed_order_mark_is_reported() {
        sql(config::DB_HISTORY_PATH(), "ALTER TABLE received_orders RENAME TO received_orders_gone");
        compose("Tkachenko");
        page_->processing_order_id = 8;
        QVERIFY(press("btn_save_only"));
        QVERIFY(notice().startsWith(uk("order_mark_failed").section('{', 0, 0)));
        QVERIFY(!page_->processing_order_id);
        QVERIFY(draft().items().empty());  // the invoice itself was saved
        sql(config::DB_HISTORY_PATH(), "ALTER TABLE received_orders_gone RENAME TO received_orders");
    }

    void clearing_the_editor_ends_the_order() {
        compose("Hnatiuk");
        page_->processing_order_id = 9;
        QTest::mouseClick(button("btn_cancel_clear"), Qt::LeftButton);
        // Composed items are cleared only after the question is answered with the action.
        QDialog* question = page_->dialog_tagged("clear_invoice");
        QVERIFY(question && question->isVisible());
        QVERIFY(!draft().items().empty());
        QTest::mouseClick(question->findChild<QPushButton*>("dialog_action"), Qt::LeftButton);
        QVERIFY(draft().items().empty());
        QVERIFY(!page_->processing_order_id);
    }

    // The history screen's edit button hands a stored invoice to the editor; saving there rewrites
    // that invoice.
    void edit_from_the_history_screen_updates_that_invoice() {
        QVERIFY(QFile::copy(QStringLiteral(QUORVEL_SCREENS_DIR "/casebook.so"),
                            screens_.filePath("casebook.so")));
        page_->go("/history");
        QTableView* table = nullptr;
        QTRY_VERIFY((table = find<QTableView>("history_table")) && table->isVisible() &&
                    table->model()->rowCount() > 0);
        const long long id = table->model()->index(0, 1).data(Qt::UserRole).toLongLong();
        const long long before = count("SELECT COUNT(*) FROM invoices");
        // The first row's action menu, opened with the keyboard; its edit action.
        table->setFocus();
        QTest::keyClick(table, Qt::Key_Home, Qt::ControlModifier);
        QTest::keyClick(table, Qt::Key_Menu);
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QVERIFY(menu);
        QAction* edit = menu->findChild<QAction*>("edit_btn");
        QVERIFY(edit);
        edit->trigger();
        QTRY_VERIFY(draft().edited_invoice() && draft().edited_invoice()->id == id);
        QCOMPARE(page_->route(), QString("/"));
        const auto stored =
            sql(config::DB_HISTORY_PATH(), "SELECT patient, invoice_num FROM invoices WHERE id = ?", {id})
                .at(0);
        QCOMPARE(find<ui::TextField>("patient_input")->text().toStdString(), stored.at(0).as_text());
        find<ui::TextField>("patient_input")->edit()->setText("Edited From History");
        QVERIFY(press("btn_save_only"));
        QCOMPARE(count("SELECT COUNT(*) FROM invoices"), before);
        const auto after =
            sql(config::DB_HISTORY_PATH(), "SELECT patient, invoice_num FROM invoices WHERE id = ?", {id})
                .at(0);
        QCOMPARE(after.at(0), Value("Edited From History"));
        QCOMPARE(after.at(1), stored.at(1));  // the same invoice, under its number
    }

    // A stored invoice edited with an expenses or discount text its field refuses: the save waits,
    // names the field and why, writes nothing and keeps the typed text; the total shows no figure
    // for a discount that does not read. What the fields take is what is stored, "," read as ".".
    void a_refused_expenses_or_discount_text_is_never_stored() {
        shell_->editor()->reset_invoice(false);
        compose("Savchenko Olena");
        auto* expenses = find<ui::TextField>("expenses_input");
        expenses->edit()->setFocus();
        QTest::keyClicks(expenses->edit(), "120,5");
        QVERIFY(press("btn_save_only"));
        const long long id = count("SELECT MAX(id) FROM invoices");
        auto stored = [&] {
            return sql(config::DB_HISTORY_PATH(),
                       "SELECT expenses, total, discount FROM invoices WHERE id = ?", {id})
                .at(0);
        };
        QCOMPARE(stored().at(0), Value(120.5));
        // The discount reads by one rule: a sign only first, "%" only last, no exponent.
        const struct {
            const char* field;
            const char* typed;
            std::optional<double> stored;  // the field's column after the save; none: refused
            const char* reason;            // what the refusal says is wrong
        } cases[] = {
            {"expenses_input", "12,555", {}, "refused_more_decimals"},
            {"expenses_input", "1,2,3", {}, "refused_separators"},
            {"discount_input", "abc", {}, "refused_character"},
            {"discount_input", "5x", {}, "refused_character"},
            {"discount_input", "5-3", {}, "refused_sign_place"},
            {"discount_input", "1e3", {}, "refused_character"},
            {"discount_input", "10,5%", 250.6, ""},
            {"discount_input", "+10%", 308.0, ""},
            {"discount_input", "-10", 270.0, ""},
            {"expenses_input", "12.55", 12.55, ""},
        };
        for (const auto& c : cases) {
            const QByteArray what = QByteArray(c.field) + " " + c.typed;
            shell_->editor()->reset_invoice(false);  // so the load below is seen to arrive
            page_->edit_invoice_data = history_record("WHERE id = " + std::to_string(id));
            page_->go("/");
            QTRY_VERIFY(draft().edited_invoice() && draft().edited_invoice()->id == id);
            QTRY_COMPARE(draft().items().size(), size_t(2));
            const database::Row before = stored();
            const bool on_expenses = QByteArray(c.field) == "expenses_input";
            auto* field = find<ui::TextField>(c.field);
            field->edit()->setFocus();
            QTest::keyClick(field->edit(), Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(field->edit(), Qt::Key_Backspace);
            QTest::keyClicks(field->edit(), c.typed);
            QVERIFY(press("btn_save_only"));
            if (c.stored) {
                QVERIFY2(went_off, what);
                QCOMPARE(page_->dialog_tagged("save_action_dlg")->objectName(), QString("save_success_dlg"));
                QCOMPARE(stored().at(on_expenses ? 0 : 1), Value(*c.stored));
                continue;
            }
            QVERIFY2(!went_off, what);
            QCOMPARE(stored().values(), before.values());
            QCOMPARE(field->text(), QString::fromLatin1(c.typed));
            QVERIFY2(find<QLabel>(QString(c.field) + "_hint")->isVisible(), what);
            QVERIFY2(notice().contains(field->label()), qPrintable(notice()));
            QVERIFY2(notice().contains(uk(on_expenses ? "decimal_hint" : "discount_refused_hint")),
                     qPrintable(notice()));
            QVERIFY2(notice().contains(uk(c.reason)), qPrintable(notice()));
            QVERIFY(draft().edited_invoice() && draft().edited_invoice()->id == id);
            if (!on_expenses) QCOMPARE(find<QLabel>("total_text")->text(), QString::fromUtf8("$ \u2014"));
        }
    }

    // A stored invoice whose figures an older program, a peer or an unrounded subtraction left (three
    // decimals, "12,555" and "10,5%" as text, a discount of -5.55e-17) opens with fields that take
    // them and saves back by keys as stored: with nothing typed, then with only the patient changed.
    void a_stored_invoice_saves_back_its_figures_by_keys() {
        shell_->editor()->reset_invoice(false);
        compose("Bondar Iryna");
        QVERIFY(press("btn_save_only"));
        const long long id = count("SELECT MAX(id) FROM invoices");
        const struct {
            Value expenses, discount, total;
            const char* expenses_shown;
            const char* discount_shown;
        } seeds[] = {
            {12.555, -5.551115123125783e-17, 280.0, "12.555", ""},
            {"12,555", "10,5%", 250.6, "12,555", "10,5%"},
        };
        auto figures = [&] {
            return sql(config::DB_HISTORY_PATH(),
                       "SELECT expenses, discount, total, patient FROM invoices WHERE id = ?", {id})
                .at(0)
                .values();
        };
        for (const auto& seed : seeds) {
            sql(config::DB_HISTORY_PATH(),
                "UPDATE invoices SET expenses = ?, discount = ?, total = ?, patient = 'Bondar Iryna' WHERE "
                "id = ?",
                {seed.expenses, seed.discount, seed.total, id});
            const std::vector<Value> before = figures();
            for (const char* patient : {"", "Bondar Iryna V."}) {
                const QByteArray what = QByteArray(seed.expenses_shown) + " / " + patient;
                shell_->editor()->reset_invoice(false);
                page_->edit_invoice_data = history_record("WHERE id = " + std::to_string(id));
                page_->go("/");
                QTRY_VERIFY(draft().edited_invoice() && draft().edited_invoice()->id == id);
                QTRY_COMPARE(draft().items().size(), size_t(2));
                QCOMPARE(find<ui::TextField>("expenses_input")->text(),
                         QString::fromUtf8(seed.expenses_shown));
                QCOMPARE(find<ui::TextField>("discount_input")->text(),
                         QString::fromUtf8(seed.discount_shown));
                QVERIFY2(find<QLabel>("expenses_input_hint")->isHidden(), what);
                QVERIFY2(find<QLabel>("discount_input_hint")->isHidden(), what);
                if (*patient) {
                    QLineEdit* edit = find<ui::TextField>("patient_input")->edit();
                    edit->setFocus();
                    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
                    QTest::keyClicks(edit, patient);
                }
                button("btn_save_only")->setFocus();
                QTest::keyClick(button("btn_save_only"), Qt::Key_Space);
                QVERIFY2(QTest::qWaitFor([&] { return !saving(); }, 30000), what);
                QDialog* outcome = page_->dialog_tagged("save_action_dlg");
                QVERIFY2(outcome && outcome->objectName() == QString("save_success_dlg"),
                         qPrintable(notice()));
                std::vector<Value> expected = before;
                if (*patient) expected[3] = Value(patient);
                QCOMPARE(figures(), expected);
            }
        }
        shell_->editor()->reset_invoice(false);
    }

    // Another program holds the history store locked while the editor saves a new invoice, then
    // rewrites a stored one: once the wait is over the failure's text is followed by the store's
    // words, in the window's language; they go to the console too, and nothing is written.
    void a_save_against_a_locked_store_says_why() {
        const long long stored_id = count("SELECT MAX(id) FROM invoices");
        const database::Row stored =
            sql(config::DB_HISTORY_PATH(), "SELECT invoice_num, date, patient FROM invoices WHERE id = ?",
                {stored_id})
                .at(0);
        casestore_test::Sql other(config::DB_HISTORY_PATH());
        for (const bool edited : {false, true}) {
            ConsoleLines lines;
            shell_->editor()->reset_invoice(false);
            compose("Locked Lena");
            if (edited)
                draft().set_edited_invoice(
                    invoicing::EditedInvoice{stored_id, stored.at(0).as_text(), stored.at(1).as_text()});
            const long long before = count("SELECT COUNT(*) FROM invoices");
            other.exec("BEGIN EXCLUSIVE");
            button("btn_save_only")->setFocus();
            QTest::keyClick(button("btn_save_only"), Qt::Key_Space);
            QVERIFY(saving());
            QVERIFY(QTest::qWaitFor([&] { return !saving(); }, 150000));
            other.exec("ROLLBACK");
            QCOMPARE(count("SELECT COUNT(*) FROM invoices"), before);  // nothing stored, nothing rewritten
            QCOMPARE(sql(config::DB_HISTORY_PATH(), "SELECT patient FROM invoices WHERE id = ?", {stored_id})
                         .at(0)
                         .at(0),
                     stored.at(2));
            const QStringList shown = notice().split(QLatin1Char('\n'));
            QCOMPARE(shown.size(), 2);
            QCOMPARE(shown[0], uk("db_error"));
            QVERIFY2(shown[1].startsWith(uk("invoice_store_failed").section('{', 0, 0)),
                     qPrintable(shown[1]));
            // The window says it in its words; SQLite's are for the console.
            QVERIFY2(shown[1].contains(uk("store_file_busy")), qPrintable(shown[1]));
            QVERIFY2(!shown[1].contains("database is locked"), qPrintable(shown[1]));
            QVERIFY2(lines.printed("database is locked"), edited ? "rewrite" : "new invoice");
        }
        shell_->editor()->reset_invoice(false);
    }

    void cleanupTestCase() {
        delete shell_;
        page_.reset();
        smtp_.reset();
        config::set_file_opener({});
    }
};

QTEST_MAIN(TestSaveRoad)
#include "test_save_road.moc"
