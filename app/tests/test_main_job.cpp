// The main job end to end as a user does it, once by the pointer alone and once by the keyboard
// alone: a new invoice composed in the editor (clinic, doctor, technician and work picked from their
// open lists, teeth marked on the chart, the item added, a discount typed), saved with its document
// (by the pointer) or saved and sent by e-mail (by the keys), then opened again from the history
// screen. What the store holds and what the document prints are compared with what was picked, and
// so is what the editor shows of the invoice opened again. Then the history's cards, its statistics
// and a technician's salary are read, and read again with the process in the C locale: the same
// figures. The whole run is in a lab's own locale (uk_UA.UTF-8, where the C library writes 1.5 as
// "1,5"). A temp data folder, the real screen modules, a real mail server on 127.0.0.1, only real
// clicks and keys on the window.
#include <QAbstractItemView>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <map>
#include <memory>

#include "config/config.h"
#include "database/database.h"
#include "database/queries.h"
#include "invoicing/draft.h"
#include "mailserver/mailserver.h"
#include "mainwindow/editor.h"
#include "mainwindow/shell.h"
#include "seeded_window.h"
#include "store_env/store_env.h"
#include "testkit/dropdown_pick.h"
#include "testkit/keyboard.h"
#include "testkit/locale.h"
#include "testkit/mail_pdf.h"
#include "testkit/settle.h"
#include "testkit/testkit.h"
#include "ui/page.h"

using database::Value;
using realwindow::Window;

namespace {

// What the user picks, by key (the shown text of a work begins with its name).
struct Invoice {
    const char* clinic;  // as shown
    const char* doctor;
    const char* technician;
    const char* work;  // the work's name
    double price;
    const char* teeth[2];
    const char* discount;    // as typed
    double discount_amount;  // as stored
    const char* patient;
    double total;
    bool by_mail;  // saved and sent by e-mail, else saved with its document
    // Every figure the document prints of it, in the system's own form: price, item total,
    // subtotal, discount and total, thousands apart.
    std::vector<std::string> figures;
};

// The row of `combo` whose key or shown text is `key`, or whose key begins with it (a work's key
// carries its price).
int row_of(QComboBox* combo, const QString& key) {
    for (int row = 0; row < combo->count(); ++row)
        if (combo->itemData(row).toString() == key || combo->itemText(row) == key) return row;
    for (int row = 0; row < combo->count(); ++row)
        if (combo->itemData(row).toString().startsWith(key + QLatin1Char(' '))) return row;
    return -1;
}

}  // namespace

class TestMainJob : public QObject {
    Q_OBJECT
    // The C library in a lab's own locale for the whole run, as the window's is on its desktop.
    testkit::ScopedLocale users_locale_{"uk_UA.UTF-8"};
    QTemporaryDir base_;
    std::unique_ptr<mailserver::SmtpServer> smtp_;
    std::unique_ptr<Window> w_;
    std::vector<std::string> opened_;

    invoicing::InvoiceDraft& draft() { return w_->shell->draft(); }
    QComboBox* combo(const char* dropdown) { return w_->find<ui::Dropdown>(dropdown)->combo(); }

    // Picks `key` in `dropdown` from its open list, by the pointer or by the keys; the box then shows it.
    void pick(const char* dropdown, const QString& key, bool by_mouse) {
        QComboBox* box = combo(dropdown);
        const int row = row_of(box, key);
        QVERIFY2(row >= 0, qPrintable(QStringLiteral("%1 offers no %2").arg(dropdown, key)));
        if (by_mouse) {
            QVERIFY2(testkit::pick_by_mouse(box, row), dropdown);
        } else {
            QVERIFY2(testkit::tab_to(box, true, Qt::NoModifier, 300),
                     qPrintable(QStringLiteral("%1 not reached by Tab from %2")
                                    .arg(dropdown, realwindow::where(QApplication::focusWidget()))));
            QVERIFY2(testkit::pick_by_keys(box, row), dropdown);
        }
        QVERIFY2(box->currentIndex() == row,
                 qPrintable(QStringLiteral("%1 shows \"%2\" after a pick of \"%3\"")
                                .arg(dropdown, box->currentText(), key)));
        QCOMPARE(testkit::accessible_value(box), box->itemText(row));
    }
    // Clicks `widget` (by the pointer) or reaches it by Tab and presses `key` (by the keys).
    void press(QWidget* widget, bool by_mouse, Qt::Key key = Qt::Key_Return) {
        QVERIFY(widget && widget->isVisible());
        if (by_mouse) return testkit::click_through_window(widget, widget->rect().center());
        QVERIFY2(testkit::tab_to(widget, true, Qt::NoModifier, 300), qPrintable(realwindow::where(widget)));
        QTest::keyClick(widget, key);
    }
    // Types `text` into the line field of `field`, reached by a click or by Tab.
    void type_into(const char* field, const QString& text, bool by_mouse) {
        QLineEdit* edit = w_->find<ui::TextField>(field)->edit();
        if (by_mouse)
            testkit::click_through_window(edit, edit->rect().center());
        else
            QVERIFY(testkit::tab_to(edit, true, Qt::NoModifier, 300));
        QCOMPARE(QApplication::focusWidget(), edit);
        QVERIFY(testkit::type_on_focus(text));
    }

    void compose_save_and_reopen(const Invoice& inv, bool by_mouse);

    // What the history, its statistics and the salary screen show.
    struct Shown {
        std::map<QString, QString> cards;  // by card key
        std::vector<QStringList> statistics;
        QString salary;
        bool operator==(const Shown&) const = default;
    };
    void read_history_statistics_and_salary(Shown& shown);

  private slots:
    void initTestCase();
    void cleanupTestCase() { w_.reset(); }
    void an_invoice_composed_by_the_pointer_alone_is_stored_printed_and_opened_again();
    void an_invoice_composed_by_the_keyboard_alone_is_stored_mailed_and_opened_again();
    void the_history_statistics_and_salary_show_the_figures_the_c_locale_reads();
};

void TestMainJob::initTestCase() {
    QVERIFY2(users_locale_.made(), users_locale_.why_not().c_str());
    QVERIFY(seededwindow::prepare(base_));
    smtp_ = std::make_unique<mailserver::SmtpServer>(mailserver::SmtpMode::implicit_tls, "lab@quorvel.test",
                                                     "pw");
    qputenv("QUORVEL_CA_FILE", QByteArray::fromStdString(smtp_->ca_file().string()));
    config::set_file_opener([this](const std::string& path) {
        opened_.push_back(path);
        return config::OpenResult{};
    });
    casestore_test::Sql main(config::DB_PATH());
    for (const char* clinic : {"Bright_Smile", "City_Dent"})
        main.exec(std::string("CREATE TABLE \"") + clinic +
                  "\" (id INTEGER PRIMARY KEY, \"Work\" TEXT, \"Unit Price (USD)\" REAL, \"Address\" TEXT, "
                  "\"Doctor\" TEXT, \"Doctor Email\" TEXT)");
    main.exec(
        "INSERT INTO \"Bright_Smile\" (\"Work\", \"Unit Price (USD)\", \"Address\", \"Doctor\", \"Doctor "
        "Email\") VALUES ('Crown', 120, 'Lviv', 'Dr Hanna', 'hanna@bright.test'), "
        "('Zirconia', 634.43, 'Lviv', 'Dr Hanna', 'hanna@bright.test')");
    main.rows(
        "UPDATE My_Info SET \"My Email\" = 'lab@quorvel.test', \"My Password\" = 'pw', smtp_server = "
        "'127.0.0.1', smtp_port = ?, smtp_use_ssl = '1'",
        {std::to_string(smtp_->port())});
    main.exec(
        "INSERT INTO \"City_Dent\" (\"Work\", \"Unit Price (USD)\", \"Address\", \"Doctor\") VALUES "
        "('Row Work 01', 101, 'Kyiv', 'Dr Oleh'), ('Row Work 02', 102, 'Kyiv', 'Dr Iryna'), "
        "('Row Work 03', 103, 'Kyiv', 'Dr Oleh'), ('Veneer', 95, 'Kyiv', 'Dr Iryna')");
    QVERIFY((w_ = seededwindow::start()) != nullptr);
}

void TestMainJob::compose_save_and_reopen(const Invoice& inv, bool by_mouse) {
    Window& w = *w_;
    // The window active; with nothing focused, Tab on it gives its first control the focus.
    w.page->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.page.get()));
    if (!by_mouse && !QApplication::focusWidget()) QTest::keyClick(w.page.get(), Qt::Key_Tab);
    const QString clinic_shown = QString::fromLatin1(inv.clinic);
    // Each step stops the test at its first fault.
    auto failed = [] { return QTest::currentTestFailed(); };
    // The clinic, then its doctor: the box of doctors is filled by the clinic's choice.
    pick("clinic_dropdown", inv.clinic, by_mouse);
    if (failed()) return;
    QTRY_COMPARE(QString::fromStdString(draft().clinic().name), clinic_shown);
    QVERIFY(testkit::settle());
    pick("doctor_selector", inv.doctor, by_mouse);
    if (failed()) return;
    QCOMPARE(draft().doctor(), std::string(inv.doctor));
    pick("technician_dropdown", inv.technician, by_mouse);
    if (failed()) return;
    QCOMPARE(draft().technician(), std::string(inv.technician));
    // The work starts from an empty box.
    QCOMPARE(combo("service_dropdown")->currentIndex(), -1);
    pick("service_dropdown", inv.work, by_mouse);
    if (failed()) return;
    QVERIFY(draft().selected_service());
    QVERIFY(testkit::settle());
    for (const char* tooth : inv.teeth) {
        press(w.find<QWidget>(QStringLiteral("tooth_") + tooth), by_mouse, Qt::Key_Space);
        if (failed()) return;
    }
    QCOMPARE(draft().selection().size(), std::size_t(2));
    press(w.find<QWidget>("add_button"), by_mouse, Qt::Key_Space);
    if (failed()) return;
    QTRY_COMPARE(draft().items().size(), std::size_t(1));
    const invoicing::InvoiceItem item = draft().items()[0];
    QCOMPARE(QString::fromStdString(item.name), QString::fromLatin1(inv.work));
    QCOMPARE(item.qty, 2);
    QCOMPARE(item.price, inv.price);
    // Added: the work's box is empty again for the next item.
    QCOMPARE(combo("service_dropdown")->currentIndex(), -1);
    type_into("patient_input", inv.patient, by_mouse);
    if (failed()) return;
    type_into("discount_input", inv.discount, by_mouse);
    if (failed()) return;

    // What the editor shows of the amounts, before the save resets it: the document prints each of
    // them, its thousands apart.
    QTRY_VERIFY(w.find<QLabel>("total_text")->text().endsWith(QString::number(inv.total, 'f', 2)));
    for (const char* label : {"subtotal_text", "discount_amount_text", "total_text"}) {
        const QString shown = w.find<QLabel>(label)->text();
        const QString amount = shown.mid(shown.lastIndexOf(QLatin1Char(' ')) + 1);
        const bool printed = std::any_of(inv.figures.begin(), inv.figures.end(), [&](const std::string& f) {
            return QString::fromStdString(f).remove(QLatin1Char(' ')) == amount;
        });
        QVERIFY2(printed, qPrintable(QStringLiteral("%1 shows \"%2\"").arg(label, shown)));
    }

    // Saved with its document, which the opener is handed, or saved and sent to the doctor, who
    // receives it: the document's text either way.
    opened_.clear();
    const std::size_t mails_before = smtp_->received().size();
    press(w.find<QWidget>(inv.by_mail ? "btn_save_send" : "btn_save_open"), by_mouse, Qt::Key_Space);
    if (failed()) return;
    std::string text;
    if (inv.by_mail) {
        QDialog* sent = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((sent = w.page->dialog_tagged("email_action_dlg")) != nullptr, 30000);
        QCOMPARE(sent->objectName(), QStringLiteral("sent_dlg"));
        const auto mails = smtp_->received();
        QCOMPARE(mails.size(), mails_before + 1);
        QCOMPARE(mails.back().rcpt_tos, std::vector<std::string>{"hanna@bright.test"});
        text = testkit::attached_pdf_text(mails.back().data);
        press(sent->findChild<QPushButton*>("dialog_ok"), by_mouse, Qt::Key_Return);
        if (failed()) return;
        QTRY_VERIFY(!sent->isVisible());
        // The desktop gives the window back the keyboard as its dialog closes.
        w.page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.page.get()));
        if (!by_mouse && !QApplication::focusWidget()) QTest::keyClick(w.page.get(), Qt::Key_Tab);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(opened_.size() == 1, 30000);
        text = testkit::pdf_text(opened_[0]);
    }
    QTRY_VERIFY(draft().items().empty());
    QVERIFY(testkit::settle());

    casestore_test::Sql history(config::DB_HISTORY_PATH());
    const auto stored = history.rows(
        "SELECT id, clinic, doctor, technician, patient, discount, total FROM invoices WHERE patient = ?",
        {std::string(inv.patient)});
    QCOMPARE(stored.size(), std::size_t(1));
    const auto& row = stored[0];
    QCOMPARE(row[1], Value(clinic_shown.toStdString()));
    QCOMPARE(row[2], Value(inv.doctor));
    QCOMPARE(row[3], Value(inv.technician));
    QCOMPARE(row[5], Value(inv.discount_amount));
    QCOMPARE(row[6], Value(inv.total));
    const auto items = history.rows(
        "SELECT work_type, tooth_numbers, price, quantity, total_item FROM invoice_items WHERE invoice_id = "
        "?",
        {row[0]});
    QCOMPARE(items.size(), std::size_t(1));
    QVERIFY(items[0][0].as_text().rfind(inv.work, 0) == 0);
    QCOMPARE(QString::fromStdString(items[0][1].as_text()),
             QStringLiteral("%1, %2").arg(inv.teeth[0], inv.teeth[1]));
    QCOMPARE(items[0][2], Value(inv.price));
    QCOMPARE(items[0][3].as_int(), 2LL);
    QCOMPARE(items[0][4], Value(inv.price * 2));

    std::vector<std::string> printed = {clinic_shown.toStdString(), inv.doctor, inv.work, inv.teeth[0]};
    printed.insert(printed.end(), inv.figures.begin(), inv.figures.end());
    for (const std::string& part : printed)
        QVERIFY2(text.find(part) != std::string::npos, (part + " not in:\n" + text).c_str());

    // Opened again from the history: its row's menu, the edit entry.
    press(w.find<QWidget>("nav_history"), by_mouse);
    if (failed()) return;
    QTableView* table = nullptr;
    QTRY_VERIFY((table = w.find<QTableView>("history_table")) && table->isVisible() &&
                table->model()->rowCount() > 0);
    QVERIFY(testkit::settle());
    int shown_row = -1;
    for (int r = 0; r < table->model()->rowCount() && shown_row < 0; ++r)
        for (int c = 0; c < table->model()->columnCount(); ++c)
            if (table->model()->index(r, c).data().toString() == QString::fromLatin1(inv.patient))
                shown_row = r;
    QVERIFY(shown_row >= 0);
    if (by_mouse) {
        // The secondary click on the row's doctor opens its menu.
        int doctor_column = -1;
        for (int c = 0; c < table->model()->columnCount(); ++c)
            if (table->model()->index(shown_row, c).data().toString() == QString::fromLatin1(inv.doctor))
                doctor_column = c;
        QVERIFY(doctor_column >= 0);
        const QRect cell = table->visualRect(table->model()->index(shown_row, doctor_column));
        testkit::click_through_window(table->viewport(), cell.center(), Qt::RightButton);
    } else {
        QVERIFY(testkit::tab_to(table, true, Qt::NoModifier, 300));
        QTest::keyClick(table, Qt::Key_Home, Qt::ControlModifier);
        for (int r = 0; r < shown_row; ++r) QTest::keyClick(table, Qt::Key_Down);
        QTest::keyClick(table, Qt::Key_Menu);
    }
    QMenu* menu = nullptr;
    QTRY_VERIFY((menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr);
    QAction* edit = menu->findChild<QAction*>("edit_btn");
    QVERIFY(edit);
    if (by_mouse) {
        const QRect at = menu->actionGeometry(edit);
        testkit::move_through_window(menu, at.center());
        testkit::click_through_window(menu, at.center());
    } else {
        for (int i = 0; i < menu->actions().size() && menu->activeAction() != edit; ++i)
            QTest::keyClick(menu, Qt::Key_Down);
        QCOMPARE(menu->activeAction(), edit);
        QTest::keyClick(menu, Qt::Key_Return);
    }
    QTRY_VERIFY_WITH_TIMEOUT(draft().edited_invoice() && draft().edited_invoice()->id == row[0].as_int(),
                             15000);
    QTRY_COMPARE(w.page->route(), QStringLiteral("/"));
    QVERIFY(testkit::settle());
    // The editor shows what was picked.
    QCOMPARE(w.find<ui::Dropdown>("clinic_dropdown")->combo()->currentText(), clinic_shown);
    QCOMPARE(w.find<ui::Dropdown>("doctor_selector")->value(), QString::fromLatin1(inv.doctor));
    // The discount as stored: the amount taken off.
    QCOMPARE(w.find<ui::TextField>("discount_input")->text().toDouble(), -inv.discount_amount);
    QCOMPARE(draft().items().size(), std::size_t(1));
    // The technician picked does the item's work.
    QCOMPARE(draft().items()[0].tech_data.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(draft().items()[0].tech_data[0].tech),
             QString::fromLatin1(inv.technician));
    QCOMPARE(QString::fromStdString(draft().items()[0].teeth),
             QStringLiteral("%1, %2").arg(inv.teeth[0], inv.teeth[1]));
    QVERIFY(w.find<QLabel>("total_text")->text().contains(QString::number(inv.total, 'f', 2)));
    w.shell->editor()->reset_invoice(false);
    QVERIFY(testkit::settle());
}

void TestMainJob::an_invoice_composed_by_the_pointer_alone_is_stored_printed_and_opened_again() {
    // Row Work 03 at 103 on two teeth, 10% off: 185.40.
    compose_save_and_reopen({"City Dent",
                             "Dr Iryna",
                             "Bob",
                             "Row Work 03",
                             103,
                             {"11", "21"},
                             "10%",
                             20.6,
                             "Pointer Patient",
                             185.4,
                             false,
                             {"103.00", "206.00", "20.60", "185.40"}},
                            true);
}

void TestMainJob::an_invoice_composed_by_the_keyboard_alone_is_stored_mailed_and_opened_again() {
    // Zirconia at 634.43 on two teeth, 10% off: 1 268.86 less 126.89, 1 141.97.
    compose_save_and_reopen({"Bright Smile",
                             "Dr Hanna",
                             "Anna",
                             "Zirconia",
                             634.43,
                             {"46", "36"},
                             "10%",
                             126.89,
                             "Keyboard Patient",
                             1141.97,
                             true,
                             {"634.43", "1 268.86", "126.89", "1 141.97"}},
                            false);
}

void TestMainJob::read_history_statistics_and_salary(Shown& shown) {
    Window& w = *w_;
    // The history of this month, both invoices listed.
    QTest::mouseClick(w.find<QWidget>("nav_history"), Qt::LeftButton);
    QTableView* table = nullptr;
    QTRY_VERIFY((table = w.find<QTableView>("history_table")) && table->isVisible() &&
                table->model()->rowCount() == 2);
    QVERIFY(testkit::settle());
    for (const char* key : {"paid", "unpaid", "discount", "surcharge", "outlays", "all"}) {
        auto* card = w.find<QWidget>(QString::fromLatin1(key) + QStringLiteral("_card"));
        QVERIFY2(card, key);
        shown.cards[QString::fromLatin1(key)] = card->findChild<QLabel*>("value")->text();
    }
    // Its statistics: each work with its quantity and amount.
    QTest::mouseClick(w.find<QWidget>("detailed_stats_btn"), Qt::LeftButton);
    QDialog* stats = nullptr;
    QTRY_VERIFY((stats = w.page->findChild<QDialog*>("stats_dlg")) && stats->isVisible());
    QTableView* sums = stats->findChild<QTableView*>("stats_dlg_table");
    QTRY_COMPARE(sums->model()->rowCount(), 2);
    for (int r = 0; r < sums->model()->rowCount(); ++r) {
        QStringList row;
        for (int c = 0; c < sums->model()->columnCount(); ++c)
            row << sums->model()->index(r, c).data().toString();
        shown.statistics.push_back(row);
    }
    QTest::mouseClick(stats->findChild<QPushButton*>("stats_close_btn"), Qt::LeftButton);
    QTRY_VERIFY(!stats->isVisible());
    // The outlays screen, opened from the outlays card: Anna's salary of this month.
    QTest::mouseClick(w.find<QWidget>("outlays_card"), Qt::LeftButton);
    QTRY_COMPARE(w.page->route(), QStringLiteral("/outlays"));
    QLineEdit* salary = nullptr;
    QTRY_VERIFY((salary = w.find<QLineEdit>("salary_input")) != nullptr);
    if (!salary->isVisible()) QTest::mouseClick(w.find<QWidget>("salary_header"), Qt::LeftButton);
    QTRY_VERIFY(salary->isVisible());
    QComboBox* tech = w.find<ui::Dropdown>("tech_dropdown")->combo();
    QVERIFY(testkit::pick_by_mouse(tech, row_of(tech, QStringLiteral("Anna"))));
    QTRY_VERIFY(!salary->text().isEmpty());
    shown.salary = salary->text();
    QTest::mouseClick(w.find<QWidget>("back_btn"), Qt::LeftButton);
    QTRY_COMPARE(w.page->route(), QStringLiteral("/history"));
    QVERIFY(testkit::settle());
}

void TestMainJob::the_history_statistics_and_salary_show_the_figures_the_c_locale_reads() {
    // The keyboard's invoice was delivered (at another workstation): its work counts for the salary.
    casestore_test::Sql(config::DB_HISTORY_PATH())
        .exec("UPDATE invoices SET is_delivered = 1 WHERE patient = 'Keyboard Patient'");
    Shown users;
    read_history_statistics_and_salary(users);
    if (QTest::currentTestFailed()) return;
    // The figures in the system's own form: 185.40 and 1 141.97 unpaid, 20.60 and 126.89 off.
    QCOMPARE(users.cards[QStringLiteral("unpaid")], QStringLiteral("$ 1 327.37"));
    QCOMPARE(users.cards[QStringLiteral("all")], QStringLiteral("$ 1 327.37"));
    QCOMPARE(users.cards[QStringLiteral("discount")], QStringLiteral("$ 147.49"));
    QCOMPARE(users.statistics.front().last(), QStringLiteral("$ 1 268.86"));

    Shown c_reads;
    {
        testkit::ScopedLocale c_locale("C");
        read_history_statistics_and_salary(c_reads);
    }
    QVERIFY(users == c_reads);
}

QTEST_MAIN(TestMainJob)
#include "test_main_job.moc"
