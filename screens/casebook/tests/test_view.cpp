// The history screen driven through its real widgets on a store of 300 invoices: the pager, the
// cards against sums worked out from the seeded rows, the stage menu, the payment cards, the search, the
// period, the number mode across a restart, a failed read and the detailed statistics.
#include <QAccessible>
#include <QApplication>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QToolButton>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "casebook/core/actions.h"
#include "casebook/core/settings.h"
#include "casebook/view/history_view.h"
#include "casebook/view/stats_dialog.h"
#include "casebook/view/widgets.h"
#include "config/config.h"
#include "mailserver/mailserver.h"
#include "phrasebook/phrasebook.h"
#include "server/server.h"
#include "store_env/store_env.h"
#include "testkit/confirm_keys.h"
#include "testkit/hostile_http.h"
#include "testkit/mail_pdf.h"
#include "testkit/settings_lock.h"
#include "testkit/settle.h"
#include "testkit/shown_text.h"
#include "testkit/stand_in_opener.h"
#include "testkit/tooltip_text.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/screen_context.h"
#include "ui/screen_modules.h"
#include "ui/screen_plugin.h"

using namespace casebook;
using casestore_test::Sql;
using casestore_test::StoreEnv;

namespace {

std::string pdf_text(const QString& path) {
    std::string text;
    FILE* pipe = popen(("pdftotext -layout '" + path.toStdString() + "' - 2>/dev/null").c_str(), "r");
    if (!pipe) return text;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
    pclose(pipe);
    return text;
}

// The history table's cells, read through its model.
QModelIndex at(HistoryTable* table, int row, int col) { return table->model()->index(row, col); }
QString text_at(HistoryTable* table, int row, int col) { return at(table, row, col).data().toString(); }
int rows_of(HistoryTable* table) { return table->model()->rowCount(); }
int paid_at(HistoryTable* table, int row) { return at(table, row, PAID_COLUMN).data(PaidRole).toInt(); }

// The row menu of table row `row`, reached with the keyboard: the first row, Down to the row, then
// the menu key.
QMenu* open_row_menu_by_keys(HistoryTable* table, int row) {
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Home, Qt::ControlModifier);
    for (int i = 0; i < row; ++i) QTest::keyClick(table, Qt::Key_Down);
    if (table->currentIndex().row() != row) return nullptr;
    QTest::keyClick(table, Qt::Key_Menu);
    return qobject_cast<QMenu*>(QApplication::activePopupWidget());
}

// The name an assistive tool reads for `action` of `menu`.
QString accessible_item_name(QMenu* menu, QAction* action) {
    QAccessibleInterface* m = QAccessible::queryAccessibleInterface(menu);
    const int i = menu->actions().indexOf(action);
    QAccessibleInterface* item = m && i >= 0 ? m->child(i) : nullptr;
    return item ? item->text(QAccessible::Name) : QString();
}

// The first element under `at` (depth first) that an assistive tool reads as `name` and can press.
QAccessibleInterface* pressable_named(QAccessibleInterface* at, const QString& name, int depth = 0) {
    if (!at || depth > 40) return nullptr;
    QAccessibleActionInterface* actions = at->actionInterface();
    if (at->text(QAccessible::Name) == name && actions &&
        actions->actionNames().contains(QAccessibleActionInterface::pressAction()))
        return at;
    for (int i = 0; i < at->childCount(); ++i)
        if (QAccessibleInterface* found = pressable_named(at->child(i), name, depth + 1)) return found;
    return nullptr;
}

// A click on a cell of the table, scrolled into view first, as the mouse does it.
void click_cell(HistoryTable* table, int row, int col) {
    table->scrollTo(at(table, row, col));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(at(table, row, col)).center());
}

// A click on one of the icons of a row's actions column.
void press(HistoryTable* table, int row, RowAction action) {
    table->scrollTo(at(table, row, ACTIONS_COLUMN));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->action_rect(row, action).center());
}

const DateTime NOW{2025, 3, 15, 10, 0, 0};

// The network server serving the test's data folder on a free loopback port, until stopped; the
// workstations of a test reach it as clients.
class ServedFolder {
  public:
    explicit ServedFolder(const std::filesystem::path& root, server::ServerLimits limits = {}) {
        server::ServerOptions options;
        options.limits = limits;
        options.db_root = root;
        options.settings_file = root / "backup_settings.json";
        options.console = [](const std::string&) {};
        app_ = std::make_unique<server::App>(options);
        port_ = app_->bind("127.0.0.1", 0);
        if (port_ <= 0) qFatal("the server did not bind");
        thread_ = std::thread([this] { app_->serve(); });
    }
    ~ServedFolder() { stop(); }
    void stop() {
        if (!thread_.joinable()) return;
        app_->stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // A client's stores: the folder's two files, reached through this server.
    database::Stores client(const StoreEnv& env) const {
        return database::Stores::client_of(env.main_path(), env.history_path(),
                                           "http://127.0.0.1:" + std::to_string(port_),
                                           config::DEFAULT_API_TOKEN);
    }

  private:
    std::unique_ptr<server::App> app_;
    std::thread thread_;
    int port_ = 0;
};

// One seeded invoice.
struct SeedRow {
    int id = 0;
    bool march = false;
    std::string date;
    double total = 0;
    int paid = 0;
    double paid_amount = 0;
    double discount = 0;
    bool tryin = false;
};

// 300 invoices in March 2025 and 20 in February. In March: paid by id % 3 (0 unpaid, 1 paid,
// 2 partly paid with a third received); every fifth is at its try-in (a try-in date of 10 March),
// every seventh has a discount of 10, every eleventh a surcharge of 5 (its one item's total is what
// the invoice's total and its discount give). Internal number = id.
std::vector<SeedRow> seed_rows() {
    std::vector<SeedRow> rows;
    for (int id = 1; id <= 320; ++id) {
        SeedRow r;
        r.id = id;
        r.march = id <= 300;
        int day = r.march ? 1 + (id % 31) : 1 + (id % 28);
        r.date = (r.march ? "2025-03-" : "2025-02-") + std::string(day < 10 ? "0" : "") +
                 std::to_string(day) + " " + (id % 24 < 10 ? "0" : "") + std::to_string(id % 24) + ":00";
        r.total = 100 + id;
        r.paid = id % 3 == 1 ? 1 : id % 3 == 2 ? 2 : 0;
        r.paid_amount = r.paid == 2 ? r.total / 3 : 0.0;
        r.discount = id % 7 == 0 ? 10 : id % 11 == 0 ? -5 : 0;
        r.tryin = id % 5 == 0;
        rows.push_back(r);
    }
    return rows;
}

void seed(const std::string& path) {
    Sql db(path);
    db.exec("BEGIN");
    for (const SeedRow& r : seed_rows()) {
        db.rows(
            "INSERT INTO invoices (id, invoice_num, date, clinic, doctor, patient, total, paid, paid_amount, "
            "discount, technician, notes, date_tryin, is_delivered, currency) "
            "VALUES (?, ?, ?, 'Smile_Dent', 'Dr Adams', ?, ?, ?, ?, ?, 'N/A', '', ?, 0, '')",
            {r.id, "INV-" + std::to_string(5000 + 37 * r.id), r.date, "Patient " + std::to_string(r.id),
             r.total, r.paid, r.paid_amount, r.discount, r.tryin ? "10.03.2025" : ""});
        db.rows("INSERT INTO internal_numbers VALUES (?, ?)", {r.id, r.id});
        db.rows("INSERT INTO invoice_items (invoice_id, work_type, quantity, total_item) VALUES (?, ?, 1, ?)",
                {r.id, r.id % 2 ? "Crown" : "Inlay", r.total + r.discount});
    }
    db.exec("INSERT INTO outlays (date, purpose, amount) VALUES ('2025-03-10', 'Gypsum', 150)");
    db.exec("COMMIT");
}

// What the cards must sum for the seeded invoices that `pick` selects, worked out here from the
// rows: received (the total of a paid invoice, the amount received of a partly paid one), owed (the
// total of an unpaid invoice, the rest of a partly paid one), discounts and surcharges.
struct ExpectedSums {
    double paid = 0, unpaid = 0, discounts = 0, surcharges = 0;
};
ExpectedSums expected_sums(const std::function<bool(const SeedRow&)>& pick) {
    ExpectedSums sums;
    for (const SeedRow& r : seed_rows()) {
        if (!pick(r)) continue;
        if (r.paid == 1) {
            sums.paid += r.total;
        } else if (r.paid == 2) {
            sums.paid += r.paid_amount;
            sums.unpaid += r.total - r.paid_amount;
        } else {
            sums.unpaid += r.total;
        }
        if (r.discount > 0) sums.discounts += r.discount;
        if (r.discount < 0) sums.surcharges -= r.discount;
    }
    return sums;
}

std::string money_text(const std::string& currency, double v) { return currency + " " + format_money(v); }

}  // namespace

class TestCasebookView : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void first_load_fills_page_one_of_six_and_cards_sum_the_rows();
    void pager_moves_between_pages();
    void stage_menu_narrows_rows_and_sums();
    void payment_card_filters_the_table_not_the_sums();
    void search_reloads_once_and_counts_internal_numbers();
    void period_moves_and_all_time();
    void number_mode_toggles_and_survives_a_restart();
    void a_number_mode_that_is_not_stored_goes_back_and_says_why();
    void failed_read_keeps_what_was_shown();
    void detailed_stats_sum_work_types();
    void picked_day_is_used_as_picked();
    void an_overtaken_reload_is_dropped();
    void a_page_press_while_a_reload_reads_keeps_the_new_filters();
    void patient_cell_opens_the_invoices_folder();
    void hidden_sums_and_a_damaged_settings_file();
    void the_module_builds_the_screen();
    void the_profile_is_the_given_one();
    void documents_and_mails_take_the_profile_stored_at_the_click();
    void payment_dialog_states_and_amount_rules();
    void payment_typed_by_keys_is_the_amount_stored();
    void failed_payment_write_is_set_back_and_writes_run_in_order();
    void payment_is_decided_against_the_total_stored_when_written();
    void delivery_mark_and_cancel();
    void two_workstations_on_one_invoice_keep_the_stored_marks();
    void a_failed_write_says_why_in_the_windows_language();
    void a_session_at_work_holds_no_read();
    void a_write_queued_behind_a_refused_one_is_the_users_own_word();
    void notes_and_deletion_with_items_and_jobs();
    void a_late_card_refresh_leaves_the_newer_filters_sums();
    void a_deletion_is_told_once_even_when_its_reload_fails();
    void invoice_and_work_sheet_of_a_row();
    void email_of_one_invoice();
    void email_button_names_its_state_and_keeps_it_after_a_failed_resend();
    void table_fits_small_and_wide_windows();
    void row_actions_are_reached_by_keyboard_and_assistive_tools();
    void cards_lock_and_number_header_answer_keys_and_assistive_tools();
    void each_cell_offers_its_row_actions_by_name();
    void stored_markup_in_the_record_dialogs_is_shown_as_text();
    void edit_hands_the_invoice_to_the_editor();
    void a_writer_holding_the_store_holds_no_read();
    void technician_details_from_jobs_and_from_the_text();
    void security_dialog_creates_then_checks_the_password();
    void period_report_of_every_page_with_unique_files();
    void period_report_by_email();

  private:
    // A new view on the stores; its context holds `profile`, by default the stored one as the shell
    // reads it.
    HistoryView* open_view(std::function<void()> before_card_sums = {},
                           std::optional<database::LabProfile> profile = std::nullopt,
                           ui::Page* page = nullptr, std::optional<database::Stores> stores = std::nullopt);
    // The table row of an invoice on the shown page (-1 when not shown).
    int table_row_of(long long id);
    // The first unpaid invoice on the shown page (0 when none).
    long long first_shown_unpaid() {
        for (const auto& row : view_->dataset())
            if (row.paid == 0 && table_row_of(row.id) >= 0) return row.id;
        return 0;
    }
    // The documents read the program's assets; files are "opened" into `opened`.
    static void use_assets_and_catch_opens(std::vector<std::string>& opened) {
        setenv("QUORVEL_BUNDLE_DIR", QUORVEL_SOURCE_DIR "/assets", 1);
        config::reload();
        config::set_file_opener([&opened](const std::string& path) {
            opened.push_back(path);
            return config::OpenResult{};
        });
    }
    // The row actions are clicked where they are drawn: the page is shown.
    void show_page() {
        page_->show();
        QVERIFY(QTest::qWaitForWindowExposed(page_.get()));
    }
    QDialog* dialog(const char* tag) { return page_->dialog_tagged(tag); }
    void wait_writes() { QTRY_VERIFY_WITH_TIMEOUT(view_->pending_writes() == 0, 10000); }
    std::string lang() {
        std::string l = database::get_my_info(database::Stores::from_config().main()).language;
        return l.empty() ? "en" : l;
    }
    void wait_reload(HistoryView* view, const std::function<void()>& action);
    // The laboratory's mail account is lab@example.test on the test server (implicit TLS).
    void use_lab_mail_account(mailserver::SmtpServer& smtp) {
        setenv("QUORVEL_CA_FILE", smtp.ca_file().c_str(), 1);
        database::reset_my_info_schema_check();
        database::get_my_info(
            database::Stores::from_config().main());  // makes the profile table of this store
        Sql main(env_->main_path());
        main.exec("DELETE FROM My_Info");
        main.rows(
            "INSERT INTO My_Info VALUES ('Lab', 'Kyiv', '1', 'lab@example.test', 'secret', 'IBAN', '$', "
            "'en', 'ISO', '127.0.0.1', ?, 1, '')",
            {static_cast<long long>(smtp.port())});
        // The shell reads the profile again after it was saved; the screen's context holds it.
        context_.set_profile(database::get_my_info(database::Stores::from_config().main()));
    }
    QString card(const char* key) { return view_->findChild<StatCard*>(QString(key) + "_card")->value(); }
    double sql(const std::string& expr, const std::string& where = "1=1") {
        Sql db(env_->history_path());
        return db.value("SELECT " + expr + " FROM invoices WHERE " + where).real_or(0.0);
    }

    std::unique_ptr<StoreEnv> env_;
    std::unique_ptr<ui::Page> page_;
    HistoryView* view_ = nullptr;
    ui::ScreenContext context_;  // the context of the view last opened
    std::string currency_;
};

void TestCasebookView::init() {
    env_ = std::make_unique<StoreEnv>(casestore_test::Mode::local);
    casestore::init_casestore(database::Stores::from_config().history(), true);
    seed(env_->history_path());
    currency_ = database::get_my_info(database::Stores::from_config().main()).currency;
    page_ = std::make_unique<ui::Page>();
    page_->resize(1366, 970);
    view_ = open_view();
}

void TestCasebookView::cleanup() {
    page_.reset();
    env_.reset();
}

HistoryView* TestCasebookView::open_view(std::function<void()> before_card_sums,
                                         std::optional<database::LabProfile> profile, ui::Page* page,
                                         std::optional<database::Stores> stores) {
    if (!page) page = page_.get();
    HistoryView::Options options;
    options.before_card_sums = std::move(before_card_sums);
    options.now = [] { return NOW; };
    options.data_dir = env_->dir() / "Data";
    options.base_dir = env_->dir();
    context_ = ui::ScreenContext(stores ? *stores : database::Stores::from_config());
    context_.set_profile(profile ? *profile : database::get_my_info(context_.stores().main()));
    auto* view = new HistoryView(page, context_, options);
    QSignalSpy loaded(view, &HistoryView::reloaded);
    page->push_view("/history", view);
    page->refresh();
    if (!loaded.wait(10000)) qFatal("the first load did not end");
    return view;
}

void TestCasebookView::wait_reload(HistoryView* view, const std::function<void()>& action) {
    QSignalSpy loaded(view, &HistoryView::reloaded);
    action();
    QVERIFY(loaded.wait(10000));
}

void TestCasebookView::first_load_fills_page_one_of_six_and_cards_sum_the_rows() {
    auto* table = view_->findChild<HistoryTable*>("history_table");
    QCOMPARE(view_->findChild<QLabel*>("page_info_text")->text(), QString("1 / 6"));
    QVERIFY(view_->findChild<QWidget*>("pagination_row")->isVisibleTo(view_));
    QCOMPARE(rows_of(table), 50);
    QCOMPARE(view_->dataset().size(), std::size_t(50));  // the page alone is read
    QCOMPARE(view_->row_count(), 300LL);
    QVERIFY(!view_->findChild<QToolButton*>("prev_page_btn")->isEnabled());
    QVERIFY(view_->findChild<QToolButton*>("next_page_btn")->isEnabled());

    // The current month with no search: both include-outlays boxes are ticked and subtract.
    const ExpectedSums march = expected_sums([](const SeedRow& r) { return r.march; });
    const double paid = march.paid;
    const double unpaid = march.unpaid;
    QCOMPARE(card("paid").toStdString(), money_text(currency_, paid - 150));
    QCOMPARE(card("unpaid").toStdString(), money_text(currency_, unpaid));
    QCOMPARE(card("discount").toStdString(), money_text(currency_, march.discounts));
    QCOMPARE(card("surcharge").toStdString(), "+" + money_text(currency_, march.surcharges));
    QCOMPARE(card("outlays").toStdString(), money_text(currency_, 150));
    QCOMPARE(card("all").toStdString(), money_text(currency_, paid + unpaid - 150));
    QVERIFY(view_->findChild<StatCard*>("all_card")->marked());

    // Unticking the total card's box stops the subtraction there only.
    wait_reload(view_, [&] { view_->findChild<QCheckBox*>("outlays_total_cb")->setChecked(false); });
    QCOMPARE(card("all").toStdString(), money_text(currency_, paid + unpaid));
    QCOMPARE(card("paid").toStdString(), money_text(currency_, paid - 150));

    // Rows are newest first, coloured by stage: a try-in row is amber.
    const QString first_number = text_at(table, 0, 1);
    QCOMPARE(first_number.toStdString(), view_->dataset()[0].invoice_num);
}

void TestCasebookView::pager_moves_between_pages() {
    auto* info = view_->findChild<QLabel*>("page_info_text");
    auto* table = view_->findChild<HistoryTable*>("history_table");
    auto click = [&](const char* button) {
        QSignalSpy shown(view_, &HistoryView::page_shown);
        QTest::mouseClick(view_->findChild<QToolButton*>(button), Qt::LeftButton);
        QVERIFY(shown.wait(10000));
    };
    // The invoice number at a position of the whole list, newest first.
    auto number_at = [&](int position) {
        Sql db(env_->history_path());
        return db
            .value(
                "SELECT invoice_num FROM invoices WHERE date(date) BETWEEN '2025-03-01' AND '2025-03-31' "
                "ORDER BY date DESC, id DESC LIMIT 1 OFFSET " +
                std::to_string(position))
            .text_or("");
    };
    click("next_page_btn");
    QCOMPARE(info->text(), QString("2 / 6"));
    QCOMPARE(text_at(table, 0, 1).toStdString(), number_at(50));
    click("last_page_btn");
    QCOMPARE(info->text(), QString("6 / 6"));
    QCOMPARE(rows_of(table), 50);
    QCOMPARE(text_at(table, 49, 1).toStdString(), number_at(299));
    QVERIFY(!view_->findChild<QToolButton*>("next_page_btn")->isEnabled());
    QVERIFY(view_->findChild<QToolButton*>("first_page_btn")->isEnabled());
    click("prev_page_btn");
    QCOMPARE(info->text(), QString("5 / 6"));
    QCOMPARE(text_at(table, 0, 1).toStdString(), number_at(200));
    click("first_page_btn");
    QCOMPARE(info->text(), QString("1 / 6"));
    QCOMPARE(text_at(table, 0, 1).toStdString(), number_at(0));
}

void TestCasebookView::stage_menu_narrows_rows_and_sums() {
    auto* stage_btn = view_->findChild<QToolButton*>("delivery_filter_btn");
    QAction* tryin = nullptr;
    QAction* all = nullptr;
    for (QAction* a : stage_btn->findChild<QMenu*>("delivery_filter_menu")->actions()) {
        if (a->data().toString() == "tryin") tryin = a;
        if (a->data().toString() == "all") all = a;
    }
    QVERIFY(tryin && all);
    // Space on the button opens the menu on the filter in force, where the keyboard goes on from.
    auto opens_on = [&](QAction* in_force) {
        stage_btn->setFocus(Qt::TabFocusReason);
        QTest::keyClick(stage_btn, Qt::Key_Space);
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        const bool on_it = menu && menu->activeAction() == in_force && in_force->isChecked();
        if (menu) menu->close();
        return on_it;
    };
    QVERIFY(opens_on(all));
    wait_reload(view_, [&] { tryin->trigger(); });
    QVERIFY(stage_btn->text().startsWith(tryin->text()));
    QVERIFY(opens_on(tryin));

    // The store narrows the list before paging: the pager counts the 60 try-in rows, the page shows
    // the first 50 of them.
    QCOMPARE(view_->findChild<QLabel*>("page_info_text")->text(), QString("1 / 2"));
    QCOMPARE(view_->row_count(), 60LL);
    auto* table = view_->findChild<HistoryTable*>("history_table");
    QCOMPARE(rows_of(table), 50);
    for (const auto& row : view_->dataset()) QCOMPARE(row.id % 5, 0LL);
    for (int r = 0; r < rows_of(table); ++r)
        QCOMPARE(at(table, r, 3).data(Qt::BackgroundRole).value<QBrush>().color(), QColor(0xFF, 0xF8, 0xE1));

    // Sums of the try-in invoices of every payment state; no outlays are subtracted.
    const ExpectedSums at_tryin = expected_sums([](const SeedRow& r) { return r.march && r.tryin; });
    const double paid = at_tryin.paid;
    const double unpaid = at_tryin.unpaid;
    QCOMPARE(card("paid").toStdString(), money_text(currency_, paid));
    QCOMPARE(card("all").toStdString(), money_text(currency_, paid + unpaid));
    QVERIFY(!view_->findChild<QCheckBox*>("outlays_paid_cb")->isEnabled());
    QCOMPARE(card("outlays").toStdString(), money_text(currency_, 150));

    wait_reload(view_, [&] {
        QTest::mouseClick(view_->findChild<QToolButton*>("reset_filters_btn"), Qt::LeftButton);
    });
    QCOMPARE(view_->findChild<HistoryTable*>("history_table")->model()->rowCount(), 50);
    QVERIFY(view_->findChild<QCheckBox*>("outlays_paid_cb")->isChecked());
    QVERIFY(opens_on(all));
}

void TestCasebookView::payment_card_filters_the_table_not_the_sums() {
    QString before = card("unpaid");
    QString paid_before = card("paid");
    auto* debt = view_->findChild<StatCard*>("unpaid_card");
    wait_reload(view_, [&] { QTest::mouseClick(debt, Qt::LeftButton); });
    QVERIFY(debt->marked());
    QVERIFY(!view_->findChild<StatCard*>("all_card")->marked());
    QCOMPARE(view_->row_count(), 200LL);  // unpaid and partly paid
    for (const auto& row : view_->dataset()) QVERIFY(row.paid == 0 || row.paid == 2);
    QCOMPARE(card("unpaid"), before);
    QCOMPARE(card("paid"), paid_before);
    QCOMPARE(view_->findChild<QLabel*>("page_info_text")->text(), QString("1 / 4"));

    // The outlays card leads to the outlays screen and keeps the filter.
    QTest::mouseClick(view_->findChild<StatCard*>("outlays_card"), Qt::LeftButton);
    QCOMPARE(page_->route(), QString("/outlays"));
    QVERIFY(debt->marked());
}

void TestCasebookView::search_reloads_once_and_counts_internal_numbers() {
    QSignalSpy loaded(view_, &HistoryView::reloaded);
    auto* search = view_->findChild<QLineEdit*>("search_field");
    QTest::keyClicks(search, "007");
    QVERIFY(loaded.wait(5000));
    QCOMPARE(loaded.count(), 1);
    QCOMPARE(view_->dataset().size(), std::size_t(1));
    QCOMPARE(view_->dataset()[0].id, 7LL);
    // The cards count what the table finds, here by its internal number; a search subtracts no outlays.
    const double paid = expected_sums([](const SeedRow& r) { return r.id == 7; }).paid;
    QCOMPARE(card("paid").toStdString(), money_text(currency_, paid));
    QCOMPARE(card("all").toStdString(), money_text(currency_, 107));
    QVERIFY(!view_->findChild<QCheckBox*>("outlays_total_cb")->isEnabled());

    // A tick while the search holds text is undone.
    auto* box = view_->findChild<QCheckBox*>("outlays_paid_cb");
    box->setEnabled(true);
    box->setChecked(true);
    QVERIFY(!box->isChecked());

    // A second burst reloads after its own pause, after anything the first one started: one reload
    // for each burst of typing.
    QTest::keyClick(search, Qt::Key_Backspace);
    QVERIFY(loaded.wait(5000));
    QVERIFY(view_->dataset().size() > 1);
    QCOMPARE(loaded.count(), 2);
}

void TestCasebookView::period_moves_and_all_time() {
    auto* start = view_->findChild<QPushButton*>("start_date_btn");
    QString march_text = start->text();
    wait_reload(view_,
                [&] { QTest::mouseClick(view_->findChild<QToolButton*>("prev_month_btn"), Qt::LeftButton); });
    QCOMPARE(view_->row_count(), 20LL);
    QCOMPARE(view_->dataset().size(), std::size_t(20));
    QVERIFY(start->text() != march_text);
    QVERIFY(!view_->findChild<QCheckBox*>("outlays_paid_cb")->isEnabled());  // not the current month

    // The box says what it does beside it, in full.
    show_page();
    auto* all_time = view_->findChild<QCheckBox*>("search_all_time_cb");
    QCOMPARE(all_time->text(), QString::fromStdString(phrasebook::get_t("all_time", lang())));
    QVERIFY(all_time->width() >= all_time->sizeHint().width());
    wait_reload(view_, [&] { all_time->setChecked(true); });
    QCOMPARE(view_->row_count(), 320LL);
    QCOMPARE(view_->findChild<QLabel*>("page_info_text")->text(), QString("1 / 7"));
    QVERIFY(!view_->findChild<QToolButton*>("prev_month_btn")->isEnabled());
    QVERIFY(!start->isEnabled());

    wait_reload(view_, [&] { view_->findChild<QCheckBox*>("search_all_time_cb")->setChecked(false); });
    QCOMPARE(view_->row_count(), 20LL);  // the period comes back unchanged
    QVERIFY(start->isEnabled());
}

void TestCasebookView::number_mode_toggles_and_survives_a_restart() {
    auto* table = view_->findChild<HistoryTable*>("history_table");
    QString external_header = table->model()->headerData(1, Qt::Horizontal).toString();
    wait_reload(view_, [&] { emit table->horizontalHeader()->sectionClicked(1); });
    QCOMPARE(view_->num_mode(), std::string("internal"));
    QVERIFY(table->model()->headerData(1, Qt::Horizontal).toString() != external_header);
    long long first_id = view_->dataset()[0].id;
    QCOMPARE(text_at(table, 0, 1).toStdString(), casestore::format_internal_number(first_id));
    QCOMPARE(num_mode_of(load_history_settings(env_->dir() / "salary_settings.json")),
             std::string("internal"));

    // A new screen starts in the stored mode.
    page_->clear_views();
    view_ = open_view();
    table = view_->findChild<HistoryTable*>("history_table");
    QCOMPARE(view_->num_mode(), std::string("internal"));
    QVERIFY(table->model()->headerData(1, Qt::Horizontal).toString() != external_header);
    QCOMPARE(text_at(table, 0, 1).toStdString(), casestore::format_internal_number(view_->dataset()[0].id));

    wait_reload(view_, [&] { emit table->horizontalHeader()->sectionClicked(1); });
    QCOMPARE(table->model()->headerData(1, Qt::Horizontal).toString(), external_header);
    QCOMPARE(text_at(table, 0, 1).toStdString(), view_->dataset()[0].invoice_num);
}

// The number mode changed while the settings file takes no change (nobody can make its lock file,
// the superuser included): the stored mode shows again, in the header and the rows, and the window
// says in its language that the mode was not stored and why (never in the system's words).
void TestCasebookView::a_number_mode_that_is_not_stored_goes_back_and_says_why() {
    const fs::path file = env_->dir() / "salary_settings.json";
    settings::flush();
    const std::string before = num_mode_of(load_history_settings(file));
    QCOMPARE(view_->num_mode(), before);
    testkit::SettingsLockBlocked blocked(file);
    auto* table = view_->findChild<HistoryTable*>("history_table");
    const QString stored_header = table->model()->headerData(1, Qt::Horizontal).toString();
    emit table->horizontalHeader()->sectionClicked(1);
    const QString why = QString::fromStdString(phrasebook::get_t(
        "num_mode_not_saved", lang(), {{"ex", phrasebook::get_t("reason_in_the_way", lang())}}));
    QTRY_VERIFY(page_->current_notice() && page_->current_notice()->text() == why);
    QCOMPARE(view_->num_mode(), before);
    QTRY_COMPARE(table->model()->headerData(1, Qt::Horizontal).toString(), stored_header);
    QVERIFY(testkit::settle());
    QCOMPARE(num_mode_of(load_history_settings(file)), before);
}

void TestCasebookView::failed_read_keeps_what_was_shown() {
    auto* table = view_->findChild<HistoryTable*>("history_table");
    QString first = text_at(table, 0, 1);
    QString total = card("all");
    fs::path store = env_->history_path();
    fs::rename(store, store.string() + ".away");
    fs::create_directories(store);  // a folder where the store should be

    QSignalSpy failed(view_, &HistoryView::reload_failed);
    QTest::mouseClick(view_->findChild<StatCard*>("paid_card"), Qt::LeftButton);
    QVERIFY(failed.wait(10000));
    QCOMPARE(rows_of(table), 50);
    QCOMPARE(text_at(table, 0, 1), first);
    QCOMPARE(card("all"), total);
    QCOMPARE(view_->row_count(), 300LL);
    QCOMPARE(view_->dataset().size(), std::size_t(50));
    QVERIFY(page_->current_notice());
    QCOMPARE(page_->current_notice()->background(), ui::color::RED_700.q());
    QVERIFY(!view_->findChild<QWidget*>("loading_indicator")->isVisible());

    fs::remove(store);
    fs::rename(store.string() + ".away", store);
}

void TestCasebookView::detailed_stats_sum_work_types() {
    QTest::mouseClick(view_->findChild<QPushButton*>("detailed_stats_btn"), Qt::LeftButton);
    auto* dialog = view_->findChild<StatsDialog*>("stats_dlg");
    QVERIFY(dialog && dialog->isVisible());
    QSignalSpy refreshed(dialog, &StatsDialog::refreshed);
    QVERIFY(refreshed.count() > 0 || refreshed.wait(10000));
    auto* all_time = dialog->findChild<QCheckBox*>("stats_dlg_all_time_cb");
    QCOMPARE(all_time->text(), QString::fromStdString(phrasebook::get_t("all_time", lang())));
    QVERIFY(all_time->width() >= all_time->sizeHint().width());
    auto* table = dialog->findChild<QTableView*>("stats_dlg_table");
    auto text = [&](int row, int column) { return table->model()->index(row, column).data().toString(); };
    QCOMPARE(table->model()->rowCount(), 2);
    Sql db(env_->history_path());
    auto rows = db.rows(
        "SELECT i.work_type, SUM(i.quantity), SUM(i.total_item) FROM invoice_items i JOIN invoices h "
        "ON i.invoice_id = h.id WHERE h.date LIKE '2025-03-%' GROUP BY i.work_type "
        "ORDER BY SUM(i.total_item) DESC");
    for (int r = 0; r < 2; ++r) {
        QCOMPARE(text(r, 0).toStdString(), rows[r][0].as_text());
        QCOMPARE(text(r, 1).toStdString(), std::to_string(rows[r][1].as_int()));
        QCOMPARE(text(r, 2).toStdString(), formats::money(rows[r][2].as_real(), currency_));
    }
    QSignalSpy again(dialog, &StatsDialog::refreshed);
    QTest::mouseClick(dialog->findChild<QToolButton*>("stats_prev_month_btn"), Qt::LeftButton);
    QVERIFY(again.wait(10000));
    QCOMPARE(table->model()->rowCount(), 2);
    QCOMPARE(text(0, 1).toInt() + text(1, 1).toInt(), 20);
}

void TestCasebookView::picked_day_is_used_as_picked() {
    auto* start = view_->findChild<QPushButton*>("start_date_btn");
    QTest::mouseClick(start, Qt::LeftButton);
    auto* calendar = start->findChild<QCalendarWidget*>("date_picker_calendar");
    QVERIFY(calendar);
    wait_reload(view_, [&] { emit calendar->clicked(QDate(2025, 3, 10)); });
    auto profile = database::get_my_info(database::Stores::from_config().main());
    QCOMPARE(start->text().toStdString(),
             format_date_for_display({2025, 3, 10}, profile.tooth_system, profile.language));
    // The list starts on the picked day: the last page ends with its first invoice.
    QCOMPARE(view_->row_count(),
             static_cast<long long>(sql("COUNT(*)", "date(date) BETWEEN '2025-03-10' AND '2025-03-31'")));
    QSignalSpy shown(view_, &HistoryView::page_shown);
    QTest::mouseClick(view_->findChild<QToolButton*>("last_page_btn"), Qt::LeftButton);
    QVERIFY(shown.wait(10000));
    QCOMPARE(view_->dataset().back().date.substr(0, 10), std::string("2025-03-10"));
    QVERIFY(!view_->findChild<QCheckBox*>("outlays_paid_cb")->isEnabled());  // no longer the whole month
}

void TestCasebookView::an_overtaken_reload_is_dropped() {
    QSignalSpy loaded(view_, &HistoryView::reloaded);
    auto* prev = view_->findChild<QToolButton*>("prev_month_btn");
    QTest::mouseClick(prev, Qt::LeftButton);  // February, overtaken at once by
    QTest::mouseClick(prev, Qt::LeftButton);  // January, which has no invoices
    QVERIFY(loaded.wait(10000));
    QVERIFY(testkit::settle());  // the overtaken read has ended and handed its result back
    QCOMPARE(loaded.count(), 1);
    QVERIFY(view_->dataset().empty());
    QCOMPARE(view_->findChild<HistoryTable*>("history_table")->model()->rowCount(), 0);
    QCOMPARE(view_->findChild<QLabel*>("page_info_text")->text(), QString("1 / 1"));
    QVERIFY(!view_->findChild<QWidget*>("pagination_row")->isVisibleTo(view_));
}

// A pager press while a reload (here of February) is still being read must not overtake it with a
// page of the list that is about to be replaced: the reload ends, its page and cards are shown, and
// the pager belongs to the new list.
void TestCasebookView::a_page_press_while_a_reload_reads_keeps_the_new_filters() {
    auto* table = view_->findChild<HistoryTable*>("history_table");
    auto* next = view_->findChild<QToolButton*>("next_page_btn");
    QVERIFY(next->isEnabled());
    Sql february(env_->history_path());
    const long long in_february =
        static_cast<long long>(sql("COUNT(*)", "date(date) BETWEEN '2025-02-01' AND '2025-02-28'"));
    const std::string newest =
        february
            .value(
                "SELECT invoice_num FROM invoices WHERE date(date) BETWEEN '2025-02-01' "
                "AND '2025-02-28' ORDER BY date DESC, id DESC LIMIT 1")
            .text_or("");
    QSignalSpy loaded(view_, &HistoryView::reloaded);
    QSignalSpy shown(view_, &HistoryView::page_shown);
    // The presses come before the reload has handed anything back: its result can only arrive
    // through the event loop, which runs only after them.
    QTest::mouseClick(view_->findChild<QToolButton*>("prev_month_btn"), Qt::LeftButton);
    QTest::mouseClick(next, Qt::LeftButton);
    QTest::keyClick(next, Qt::Key_Space);
    QCOMPARE(shown.count(), 0);
    QCOMPARE(loaded.count(), 0);
    QVERIFY(loaded.wait(10000));
    QVERIFY(testkit::settle());  // every read the presses started has handed its result back
    QCOMPARE(loaded.count(), 1);
    QCOMPARE(shown.count(), 1);  // no page of the list being replaced, before the new one or after
    QCOMPARE(view_->row_count(), in_february);
    QVERIFY(in_february > 0);
    QCOMPARE(text_at(table, 0, 1).toStdString(), newest);
    QCOMPARE(view_->findChild<QLabel*>("page_info_text")->text().section(' ', 0, 0), QString("1"));
    QCOMPARE(card("all").isEmpty(), false);
}

void TestCasebookView::patient_cell_opens_the_invoices_folder() {
    std::vector<std::string> opened;
    use_assets_and_catch_opens(opened);
    const HistoryRow& first = view_->dataset()[0];
    fs::path data = env_->dir() / "Data";
    fs::create_directories(data / first.invoice_num / "photos");  // made before the patient had a name
    fs::create_directories(data / (first.invoice_num + "1_Other"));
    auto* table = view_->findChild<HistoryTable*>("history_table");
    click_cell(table, 0, PATIENT_COLUMN);
    QTRY_COMPARE(opened.size(), std::size_t(1));
    config::set_file_opener({});
    fs::path expected = data / (first.invoice_num + "_" + first.patient);
    QCOMPARE(opened[0], expected.string());
    QVERIFY(fs::is_directory(expected / "photos"));
    QVERIFY(!fs::exists(data / first.invoice_num));
    QVERIFY(fs::exists(data / (first.invoice_num + "1_Other")));

    // The next reload marks the invoice's folder as holding something.
    wait_reload(view_, [&] { view_->reload(); });
    QVERIFY(at(table, 0, 5).data(Qt::UserRole + 2).toBool());
    QVERIFY(!at(table, 1, 5).data(Qt::UserRole + 2).toBool());
}

void TestCasebookView::hidden_sums_and_a_damaged_settings_file() {
    QVERIFY(save_security_settings(env_->dir() / "sys_cache.ini", "1234", {"discount", "all"}).ok);
    std::ofstream(env_->dir() / "salary_settings.json") << "[1, 2]";
    page_->clear_views();
    view_ = open_view();
    QCOMPARE(card("discount"), QString::fromUtf8("\u25CF\u25CF\u25CF\u25CF"));
    QCOMPARE(card("all"), QString::fromUtf8("\u25CF\u25CF\u25CF\u25CF"));
    QVERIFY(card("paid").startsWith(QString::fromStdString(currency_)));
    QCOMPARE(view_->findChild<QLabel*>("lock")->property("icon_name").toString(), QString("LOCK_OUTLINE"));

    // A settings file that holds no object is left alone: the mode is not stored, so the screen
    // keeps the mode it read and says why.
    auto* table = view_->findChild<HistoryTable*>("history_table");
    wait_reload(view_, [&] { emit table->horizontalHeader()->sectionClicked(1); });
    QCOMPARE(view_->num_mode(), std::string("external"));
    QVERIFY(page_->current_notice());
    QVERIFY2(page_->current_notice()->text().startsWith(
                 QString::fromStdString(phrasebook::get_t("num_mode_not_saved", lang(), {{"ex", ""}}))),
             qPrintable(page_->current_notice()->text()));
    std::ifstream in(env_->dir() / "salary_settings.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    QCOMPARE(text, std::string("[1, 2]"));
}

// The screen's language and currency are those of the profile it is given (the shell's reading),
// not the stored row's.
void TestCasebookView::the_profile_is_the_given_one() {
    const database::LabProfile stored = database::get_my_info(database::Stores::from_config().main());
    database::LabProfile given = stored;
    given.language = stored.language == "en" ? "uk" : "en";
    given.currency = stored.currency == "€" ? "£" : "€";
    page_->clear_views();
    view_ = open_view({}, given);
    QCOMPARE(view_->findChild<QLabel*>("history_title")->text(),
             QString::fromStdString(phrasebook::get_t("history_title", given.language)));
    QVERIFY2(card("all").startsWith(QString::fromStdString(given.currency + " ")), qPrintable(card("all")));
}

// The screen is built on "Old Lab"; then another workstation stores "New Lab" with another mail
// account. Each document and mail made after that prints the stored laboratory and, for a mail,
// logs in with the stored account (the old one is refused by the server).
void TestCasebookView::documents_and_mails_take_the_profile_stored_at_the_click() {
    setenv("QUORVEL_BUNDLE_DIR", QUORVEL_SOURCE_DIR "/assets", 1);
    config::reload();
    mailserver::SmtpServer smtp(mailserver::SmtpMode::implicit_tls, "new@example.test", "new-secret");
    setenv("QUORVEL_CA_FILE", smtp.ca_file().c_str(), 1);
    auto store_profile = [&](const char* name, const char* email, const char* password) {
        Sql main(env_->main_path());
        main.exec("DELETE FROM My_Info");
        main.rows(
            "INSERT INTO My_Info (\"My Name\", \"My Email\", \"My Password\", language, smtp_server, "
            "smtp_port, smtp_use_ssl) VALUES (?, ?, ?, 'en', '127.0.0.1', ?, '1')",
            {std::string(name), std::string(email), std::string(password),
             static_cast<long long>(smtp.port())});
    };
    store_profile("Old Lab", "old@example.test", "old-secret");
    {
        Sql db(env_->history_path());
        db.exec("UPDATE invoices SET doctor_email = 'adams@clinic.test', is_sent = 0");
    }
    page_->clear_views();
    view_ = open_view();
    QCOMPARE(context_.profile().name, std::string("Old Lab"));
    store_profile("New Lab", "new@example.test", "new-secret");
    show_page();
    std::vector<std::string> opened;
    use_assets_and_catch_opens(opened);
    auto* table = view_->findChild<HistoryTable*>("history_table");
    const long long id = at(table, 0, 1).data(Qt::UserRole).toLongLong();

    // Each action gives the text of the PDF it made (empty when it failed).
    auto written = [&](auto signal, const std::function<void()>& act) {
        QSignalSpy done(view_, signal);
        act();
        if (!done.wait(30000) || !done.at(0).at(1).toBool()) return std::string();
        return pdf_text(done.at(0).at(0).toString());
    };
    auto mailed = [&](auto signal, const std::function<void()>& act,
                      const std::function<bool(const QVariant&)>& sent) {
        const std::size_t before = smtp.received().size();
        QSignalSpy done(view_, signal);
        act();
        if (!done.wait(30000) || !sent(done.at(0).at(0))) return std::string();
        const auto mails = smtp.received();
        if (mails.size() != before + 1 || mails.back().login != "new@example.test") return std::string();
        return testkit::attached_pdf_text(mails.back().data);
    };
    const struct {
        const char* name;
        std::function<std::string()> run;
    } cases[] = {
        {"invoice PDF",
         [&] {
             return written(&HistoryView::document_written,
                            [&] { press(table, table_row_of(id), RowAction::view_pdf); });
         }},
        {"work sheet",
         [&] {
             return written(&HistoryView::document_written,
                            [&] { press(table, table_row_of(id), RowAction::work_sheet); });
         }},
        {"period report",
         [&] {
             return written(&HistoryView::report_written, [&] {
                 QTest::mouseClick(view_->findChild<QPushButton*>("generate_report_btn"), Qt::LeftButton);
             });
         }},
        {"invoice mail",
         [&] {
             return mailed(
                 &HistoryView::mail_finished, [&] { press(table, table_row_of(id), RowAction::email); },
                 [](const QVariant& v) { return v.toBool(); });
         }},
        {"report mail",
         [&] {
             return mailed(
                 &HistoryView::report_mailed,
                 [&] {
                     QTest::mouseClick(view_->findChild<QPushButton*>("send_report_btn"), Qt::LeftButton);
                 },
                 [](const QVariant& v) { return v.toInt() == int(ReportMailOutcome::Status::sent); });
         }},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromStdString(c.run()).toUpper();
        QVERIFY2(text.contains("NEW LAB"), qPrintable(QString(c.name) + ":\n" + text));
        QVERIFY2(!text.contains("OLD LAB"), c.name);
        for (QDialog* d : page_->dialogs()) d->close();
    }
    config::set_file_opener({});
    unsetenv("QUORVEL_CA_FILE");
}

void TestCasebookView::the_module_builds_the_screen() {
    ui::ScreenModules modules(QStringLiteral(QUORVEL_SCREENS_DIR));
    ui::ScreenPlugin* plugin = modules.find(QStringLiteral("casebook"));
    QVERIFY2(plugin, qPrintable(modules.error(QStringLiteral("casebook"))));
    QWidget* view = plugin->create_view(page_.get(), ui::ScreenContext(database::Stores::from_config()));
    QCOMPARE(view->objectName(), QString("history_view"));
    QSignalSpy loaded(view, SIGNAL(reloaded()));
    page_->push_view("/history", view);
    QVERIFY(loaded.wait(10000));
    QCOMPARE(view->findChild<QLabel*>("page_info_text")->text(), QString("1 / 1"));  // today's month: empty
}

int TestCasebookView::table_row_of(long long id) {
    auto* table = view_->findChild<HistoryTable*>("history_table");
    for (int r = 0; r < rows_of(table); ++r)
        if (at(table, r, 1).data(Qt::UserRole).toLongLong() == id) return r;
    return -1;
}

void TestCasebookView::payment_dialog_states_and_amount_rules() {
    show_page();
    auto* table = view_->findChild<HistoryTable*>("history_table");
    const long long id = first_shown_unpaid();
    QVERIFY(id > 0);
    const double total = 100 + id;
    auto stored = [&] {
        Sql db(env_->history_path());
        return std::pair{
            static_cast<int>(
                db.value("SELECT paid FROM invoices WHERE id = " + std::to_string(id)).real_or(-1)),
            db.value("SELECT paid_amount FROM invoices WHERE id = " + std::to_string(id)).real_or(-1)};
    };
    auto open = [&] {
        click_cell(table, table_row_of(id), PAID_COLUMN);
        QDialog* dlg = dialog("paid_status_dlg");
        QVERIFY(dlg && dlg->isVisible());
    };
    auto field = [&] { return dialog("paid_status_dlg")->findChild<QLineEdit*>("paid_partial_input"); };

    // Unpaid: the field starts with the total and the debt is 0.
    open();
    QCOMPARE(field()->text().toStdString(), amount_text(total));
    QVERIFY(dialog("paid_status_dlg")->findChild<QLabel*>("paid_debt_text")->text().endsWith(" 0"));
    // Not a number: refused with the reason, the dialog stays, nothing is written.
    field()->setText("1.000,50");
    QTest::mouseClick(dialog("paid_status_dlg")->findChild<QPushButton*>("paid_yes_btn"), Qt::LeftButton);
    QVERIFY(dialog("paid_status_dlg")->isVisible());
    QCOMPARE(dialog("paid_status_dlg")->findChild<QLabel*>("paid_debt_text")->text(),
             QString::fromStdString(phrasebook::get_t("payment_amount_invalid", lang())));
    QCOMPARE(view_->pending_writes(), 0);
    QCOMPARE(stored(), (std::pair{0, 0.0}));

    struct Case {
        const char* typed;
        int status;
        double amount;
    };
    const Case cases[] = {
        {"50,5", 2, 50.5}, {"", 0, 0.0}, {"100000", 1, total}, {"0", 0, 0.0}, {"20", 2, 20.0}};
    for (const auto& c : cases) {
        if (!dialog("paid_status_dlg") || !dialog("paid_status_dlg")->isVisible()) open();
        field()->setText(c.typed);
        QTest::mouseClick(dialog("paid_status_dlg")->findChild<QPushButton*>("paid_yes_btn"), Qt::LeftButton);
        // Painted and cached at once, stored after.
        QCOMPARE(paid_at(table, table_row_of(id)), c.status);
        wait_writes();
        QCOMPARE(stored(), (std::pair{c.status, c.amount}));
        const HistoryRow* cached = find_row(view_->dataset(), id);
        QCOMPARE(cached->paid, c.status);
        QCOMPARE(cached->paid_amount, c.amount);
        QCOMPARE(at(table, table_row_of(id), TOTAL_COLUMN).data(PaidRole).toInt(), c.status);
    }
    // Partly paid opens with the amount received; "No" changes nothing.
    open();
    QCOMPARE(field()->text(), QString("20"));
    QTest::mouseClick(dialog("paid_status_dlg")->findChild<QPushButton*>("paid_no_btn"), Qt::LeftButton);
    QCOMPARE(view_->pending_writes(), 0);
    QCOMPARE(stored(), (std::pair{2, 20.0}));
}

// The keyboard alone: Enter opens the row's menu, the arrows and Enter choose the payment, the
// amount is typed over the prefilled total and Enter confirms what was typed.
void TestCasebookView::payment_typed_by_keys_is_the_amount_stored() {
    show_page();
    auto* table = view_->findChild<HistoryTable*>("history_table");
    long long id = 0;
    for (const auto& row : view_->dataset())
        if (row.paid == 0 && row.total > 300 && table_row_of(row.id) >= 0) {
            id = row.id;
            break;
        }
    QVERIFY(id > 0);
    const int row = table_row_of(id);
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Home, Qt::ControlModifier);
    for (int i = 0; i < row; ++i) QTest::keyClick(table, Qt::Key_Down);
    QCOMPARE(table->currentIndex().row(), row);
    QTest::keyClick(table, Qt::Key_Return);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    QVERIFY(menu);
    const QString wanted = QString::fromStdString(phrasebook::get_t("change_payment_status", lang()));
    for (int i = 0;
         i < menu->actions().size() && (!menu->activeAction() || menu->activeAction()->text() != wanted); ++i)
        QTest::keyClick(menu, Qt::Key_Down);
    QVERIFY(menu->activeAction() && menu->activeAction()->text() == wanted);
    QTest::keyClick(menu, Qt::Key_Return);
    QDialog* dlg = nullptr;
    QTRY_VERIFY((dlg = dialog("paid_status_dlg")) && dlg->isVisible());
    // The window manager makes the new dialog the active window (the offscreen platform may not).
    dlg->activateWindow();
    if (QApplication::activeWindow() != dlg) QApplication::setActiveWindow(dlg);
    QVERIFY(QTest::qWaitForWindowActive(dlg));
    // The amount field has the focus, its text selected: typing replaces it.
    auto* field = dlg->findChild<QLineEdit*>("paid_partial_input");
    QCOMPARE(QApplication::focusWidget(), field);
    QVERIFY(field->hasSelectedText() && field->selectedText() == field->text());
    QTest::keyClicks(QApplication::focusWidget(), "300");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY(!dlg->isVisible());
    wait_writes();
    Sql db(env_->history_path());
    QCOMPARE(db.value("SELECT paid FROM invoices WHERE id = " + std::to_string(id)).real_or(-1), 2.0);
    QCOMPARE(db.value("SELECT paid_amount FROM invoices WHERE id = " + std::to_string(id)).real_or(-1),
             300.0);
}

// Another workstation edits the invoice after this screen read it: the payment confirmed with the
// total shown is decided against the total stored, and the row shows what was stored.
void TestCasebookView::payment_is_decided_against_the_total_stored_when_written() {
    show_page();
    auto* table = view_->findChild<HistoryTable*>("history_table");
    struct Case {
        const char* what;
        double stored_total;  // set elsewhere after the page was read
        int status;
        double amount;
    };
    const Case cases[] = {{"total raised elsewhere", 1500.0, 2, -1.0},
                          {"total lowered elsewhere", 40.0, 1, 40.0}};
    for (const Case& c : cases) {
        const long long id = first_shown_unpaid();
        QVERIFY(id > 0);
        const double shown = find_row(view_->dataset(), id)->total;
        const double amount = c.amount < 0 ? shown : c.amount;
        Sql(env_->history_path()).rows("UPDATE invoices SET total = ? WHERE id = ?", {c.stored_total, id});
        click_cell(table, table_row_of(id), PAID_COLUMN);
        QCOMPARE(dialog("paid_status_dlg")->findChild<QLineEdit*>("paid_partial_input")->text().toStdString(),
                 amount_text(shown));
        QTest::mouseClick(dialog("paid_status_dlg")->findChild<QPushButton*>("paid_yes_btn"), Qt::LeftButton);
        wait_writes();
        Sql db(env_->history_path());
        const auto row =
            db.rows("SELECT paid, paid_amount, total FROM invoices WHERE id = " + std::to_string(id));
        QCOMPARE(row.at(0), (std::vector<database::Value>{c.status, amount, c.stored_total}));
        const HistoryRow* cached = find_row(view_->dataset(), id);
        QCOMPARE(cached->paid, c.status);
        QCOMPARE(cached->paid_amount, amount);
        QCOMPARE(cached->total, c.stored_total);
        QCOMPARE(paid_at(table, table_row_of(id)), c.status);
    }
}

void TestCasebookView::failed_payment_write_is_set_back_and_writes_run_in_order() {
    show_page();
    auto* table = view_->findChild<HistoryTable*>("history_table");
    long long id = at(table, 0, 1).data(Qt::UserRole).toLongLong();
    const HistoryRow before = *find_row(view_->dataset(), id);
    auto confirm = [&](const char* typed) {
        click_cell(table, table_row_of(id), PAID_COLUMN);
        dialog("paid_status_dlg")->findChild<QLineEdit*>("paid_partial_input")->setText(typed);
        QTest::mouseClick(dialog("paid_status_dlg")->findChild<QPushButton*>("paid_yes_btn"), Qt::LeftButton);
    };
    {
        Sql db(env_->history_path());
        db.exec(
            "CREATE TRIGGER refuse BEFORE UPDATE OF paid ON invoices BEGIN SELECT RAISE(ABORT, 'refused'); "
            "END");
    }
    QSignalSpy finished(view_, &HistoryView::write_finished);
    confirm("30");
    QCOMPARE(paid_at(table, table_row_of(id)), 2);
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.at(0).at(0).toBool(), false);
    QCOMPARE(paid_at(table, table_row_of(id)), before.paid);
    QCOMPARE(find_row(view_->dataset(), id)->paid, before.paid);
    QCOMPARE(find_row(view_->dataset(), id)->paid_amount, before.paid_amount);
    QVERIFY(page_->current_notice());
    {
        Sql db(env_->history_path());
        db.exec("DROP TRIGGER refuse");
    }
    // Three changes in a row: the store ends with the last one.
    confirm("10");
    confirm("");
    confirm("40");
    wait_writes();
    Sql db(env_->history_path());
    QCOMPARE(db.value("SELECT paid_amount FROM invoices WHERE id = " + std::to_string(id)).real_or(-1), 40.0);
    QCOMPARE(find_row(view_->dataset(), id)->paid_amount, 40.0);
}

void TestCasebookView::delivery_mark_and_cancel() {
    show_page();
    auto* table = view_->findChild<HistoryTable*>("history_table");
    long long id = at(table, 0, 1).data(Qt::UserRole).toLongLong();
    auto ask = [&] {
        QRect cell = table->visualRect(at(table, table_row_of(id), 1));
        emit table->customContextMenuRequested(cell.center());
        QDialog* dlg = dialog("delivery_ctx_dlg");
        if (!dlg || !dlg->isVisible()) return QStringLiteral("<no dialog>");
        return dlg->findChild<QLabel*>("delivery_ctx_text")->text();
    };
    auto stored = [&] {
        Sql db(env_->history_path());
        return db.value("SELECT is_delivered FROM invoices WHERE id = " + std::to_string(id)).real_or(-1);
    };
    QCOMPARE(ask().toStdString(), phrasebook::get_t("delivery_confirm_mark", lang()));
    QTest::mouseClick(dialog("delivery_ctx_dlg")->findChild<QPushButton*>("delivery_no_btn"), Qt::LeftButton);
    QCOMPARE(view_->pending_writes(), 0);
    QCOMPARE(stored(), 0.0);

    ask();
    QTest::mouseClick(dialog("delivery_ctx_dlg")->findChild<QPushButton*>("delivery_yes_btn"),
                      Qt::LeftButton);
    QVERIFY(at(table, table_row_of(id), 1).data(Qt::FontRole).value<QFont>().bold());
    QCOMPARE(at(table, table_row_of(id), 2).data(Qt::BackgroundRole).value<QBrush>().color(),
             ui::color::BLUE_GREY_100.q());
    wait_writes();
    QCOMPARE(stored(), 1.0);
    QCOMPARE(find_row(view_->dataset(), id)->is_delivered, 1);

    std::string number = text_at(table, table_row_of(id), 1).toStdString();
    QCOMPARE(ask().toStdString(),
             phrasebook::get_t("delivery_confirm_cancel", lang(), {{"inv_num", number}}));
    QTest::mouseClick(dialog("delivery_ctx_dlg")->findChild<QPushButton*>("delivery_yes_btn"),
                      Qt::LeftButton);
    QVERIFY(!at(table, table_row_of(id), 1).data(Qt::FontRole).value<QFont>().bold());
    wait_writes();
    QCOMPARE(stored(), 0.0);
    QCOMPARE(find_row(view_->dataset(), id)->is_delivered, 0);
}

void TestCasebookView::notes_and_deletion_with_items_and_jobs() {
    show_page();
    auto* table = view_->findChild<HistoryTable*>("history_table");
    long long id = at(table, 0, 1).data(Qt::UserRole).toLongLong();
    long long other = at(table, 1, 1).data(Qt::UserRole).toLongLong();
    {
        Sql db(env_->history_path());
        db.rows("UPDATE invoices SET notes = ? WHERE id = ?", {"Shade A2, <b>rush</b>", id});
        db.rows(
            "INSERT INTO technician_jobs (invoice_id, tech_name, process, qty) VALUES (?, 'Ivan', 'Crown', "
            "2)",
            {id});
    }
    wait_reload(view_, [&] { view_->reload(); });
    auto notes_of = [&](long long which) {
        press(table, table_row_of(which), RowAction::notes);
        QDialog* dlg = dialog("notes_dlg");
        return dlg->findChild<QLabel*>("notes_text")->text().toStdString();
    };
    QCOMPARE(notes_of(id), std::string("Shade A2, <b>rush</b>"));
    QCOMPARE(notes_of(other), phrasebook::get_t("not_specified", lang()));

    // Cancel, Enter, keypad Enter and Escape keep the invoice; Tab to the action and Enter remove it
    // with its items and jobs.
    auto press_delete = [&] { press(table, table_row_of(id), RowAction::remove); };
    press_delete();
    QTest::mouseClick(dialog("del_invoice_dlg")->findChild<QPushButton*>("delete_cancel_btn"),
                      Qt::LeftButton);
    QCOMPARE(view_->row_count(), 300LL);
    QCOMPARE(sql("COUNT(*)", "id = " + std::to_string(id)), 1.0);
    for (testkit::Answer keep : testkit::kKeepingAnswers) {
        press_delete();
        QCOMPARE(testkit::answer_by_keys(dialog("del_invoice_dlg"), keep), 0);
        QTRY_VERIFY(!dialog("del_invoice_dlg")->isVisible());
        wait_writes();
        QCOMPARE(sql("COUNT(*)", "id = " + std::to_string(id)), 1.0);
    }
    press_delete();
    wait_reload(view_, [&] {
        QCOMPARE(testkit::answer_by_keys(dialog("del_invoice_dlg"), testkit::Answer::tab_enter), 1);
    });
    QCOMPARE(view_->row_count(), 299LL);
    QVERIFY(!find_row(view_->dataset(), id));
    Sql db(env_->history_path());
    QCOMPARE(sql("COUNT(*)", "id = " + std::to_string(id)), 0.0);
    QCOMPARE(
        db.value("SELECT COUNT(*) FROM invoice_items WHERE invoice_id = " + std::to_string(id)).real_or(-1),
        0.0);
    QCOMPARE(
        db.value("SELECT COUNT(*) FROM technician_jobs WHERE invoice_id = " + std::to_string(id)).real_or(-1),
        0.0);
    QCOMPARE(db.value("SELECT COUNT(*) FROM internal_numbers WHERE invoice_id = " + std::to_string(id))
                 .real_or(-1),
             0.0);
    QVERIFY(page_->current_notice());
}

void TestCasebookView::a_late_card_refresh_leaves_the_newer_filters_sums() {
    // The refresh after a payment is held back until the user has moved to February.
    QSemaphore gate;
    struct Open {
        QSemaphore& gate;
        ~Open() { gate.release(100); }
    } open_at_the_end{gate};
    page_->clear_views();
    view_ = open_view([&gate] { gate.acquire(); });
    show_page();
    auto* table = view_->findChild<HistoryTable*>("history_table");
    const long long id = first_shown_unpaid();
    QVERIFY(id > 0);
    click_cell(table, table_row_of(id), PAID_COLUMN);
    QSignalSpy written(view_, &HistoryView::write_finished);
    QTest::mouseClick(dialog("paid_status_dlg")->findChild<QPushButton*>("paid_yes_btn"), Qt::LeftButton);
    QVERIFY(written.wait(10000));  // the March refresh now waits at the gate
    wait_reload(view_,
                [&] { QTest::mouseClick(view_->findChild<QToolButton*>("prev_month_btn"), Qt::LeftButton); });
    const QString february_paid = card("paid");
    const QString february_all = card("all");

    gate.release();
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents();
    QCOMPARE(card("paid"), february_paid);
    QCOMPARE(card("all"), february_all);
}

void TestCasebookView::a_deletion_is_told_once_even_when_its_reload_fails() {
    show_page();
    auto* table = view_->findChild<HistoryTable*>("history_table");
    const long long id = at(table, 0, 1).data(Qt::UserRole).toLongLong();
    const QString deleted = QString::fromStdString(phrasebook::get_t("invoice_deleted", lang()));
    {
        Sql db(env_->history_path());  // the outlays can no longer be read: every reload fails
        db.exec("DROP TABLE outlays");
        db.exec("CREATE TABLE outlays (unreadable TEXT)");
    }
    // Every notice the page shows, as it appears.
    struct NoticeLog : QObject {
        QStringList texts;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::ChildPolished)
                if (auto* notice = qobject_cast<ui::Notice*>(static_cast<QChildEvent*>(event)->child()))
                    texts << notice->text();
            return false;
        }
    } log;
    page_->installEventFilter(&log);
    QSignalSpy failed(view_, &HistoryView::reload_failed);
    press(table, table_row_of(id), RowAction::remove);
    QTest::mouseClick(dialog("del_invoice_dlg")->findChild<QPushButton*>("delete_confirm_btn"),
                      Qt::LeftButton);
    QVERIFY(failed.wait(10000));
    QCOMPARE(sql("COUNT(*)", "id = " + std::to_string(id)), 0.0);
    QCOMPARE(log.texts.count(deleted), 1);

    // Mended, an unrelated reload later brings no late "deleted" notice.
    {
        Sql db(env_->history_path());
        db.exec("DROP TABLE outlays");
        db.exec(
            "CREATE TABLE outlays (id INTEGER PRIMARY KEY AUTOINCREMENT, date TEXT, purpose TEXT, amount "
            "REAL)");
    }
    wait_reload(view_,
                [&] { QTest::mouseClick(view_->findChild<QToolButton*>("prev_month_btn"), Qt::LeftButton); });
    QCOMPARE(log.texts.count(deleted), 1);
    page_->removeEventFilter(&log);
}

void TestCasebookView::invoice_and_work_sheet_of_a_row() {
    show_page();
    auto* table = view_->findChild<HistoryTable*>("history_table");
    long long id = at(table, 0, 1).data(Qt::UserRole).toLongLong();
    {
        Sql db(env_->history_path());
        db.rows("DELETE FROM invoice_items WHERE invoice_id = ?", {id});
        db.exec("ALTER TABLE invoice_items ADD COLUMN tech_data TEXT");  // as the invoice writers add it
        db.rows(
            "INSERT INTO invoice_items (invoice_id, work_type, tooth_numbers, price, quantity, total_item, "
            "teeth_dict, tech_data) VALUES (?, 'Zirconia crown', '11, 12', 120, 2, 240, '{\"11\": "
            "\"crown\"}', "
            "'[{\"tech\": \"Olena\", \"proc\": \"Milling\", \"qty\": 2}]')",
            {id});
        db.rows("UPDATE invoices SET technician = 'Ivan (Crown x2 @150)' WHERE id = ?", {id});
    }
    std::vector<std::string> opened;
    use_assets_and_catch_opens(opened);
    auto written = [&](RowAction button) {
        QSignalSpy done(view_, &HistoryView::document_written);
        press(table, table_row_of(id), button);
        if (!done.wait(20000)) return QString();
        if (!done.at(0).at(1).toBool()) {
            qWarning("%s", qPrintable(page_->current_notice()->findChild<QLabel*>()->text()));
            return QString();
        }
        return done.at(0).at(0).toString();
    };
    const HistoryRow row = *find_row(view_->dataset(), id);
    QString invoice = written(RowAction::view_pdf);
    QVERIFY(!invoice.isEmpty());
    QVERIFY(invoice.endsWith(QString::fromStdString("Invoice_" + row.invoice_num + ".pdf")));
    std::string text = pdf_text(invoice);
    for (const char* needle : {"Zirconia crown", "120.00", "240.00"})
        QVERIFY2(text.find(needle) != std::string::npos,
                 (std::string("missing ") + needle + "\n" + text).c_str());
    QVERIFY2(text.find(row.invoice_num) != std::string::npos, text.c_str());

    QString sheet = written(RowAction::work_sheet);
    QVERIFY(sheet.endsWith(QString::fromStdString("Invoice_Internal_" + row.invoice_num + ".pdf")));
    text = pdf_text(sheet);
    // The item's own technicians' work wins over the technician text; no prices on the sheet.
    for (const char* needle : {"Zirconia crown", "Olena", "Milling"})
        QVERIFY2(text.find(needle) != std::string::npos,
                 (std::string("missing ") + needle + "\n" + text).c_str());
    QVERIFY(text.find("Ivan") == std::string::npos);
    QVERIFY(text.find("240.00") == std::string::npos);
    QCOMPARE(opened.size(), std::size_t(2));
    config::set_file_opener({});

    // The desktop's opener finds no viewer (xdg-open exits 3): each button says that its document
    // was written but not opened, and where it is.
    testkit::StandInOpener no_viewer(3);
    for (RowAction button : {RowAction::view_pdf, RowAction::work_sheet}) {
        QSignalSpy done(view_, &HistoryView::document_written);
        press(table, table_row_of(id), button);
        QVERIFY(done.wait(20000));
        QVERIFY(!done.at(0).at(1).toBool());
        const QString told = page_->current_notice()->findChild<QLabel*>()->text();
        QVERIFY2(
            told.startsWith(
                QString::fromStdString(phrasebook::get_t("document_not_opened", lang())).section('(', 0, 0)),
            qPrintable(told));
        QVERIFY2(told.contains(done.at(0).at(0).toString()), qPrintable(told));
        QCOMPARE(QString::fromStdString(no_viewer.last_path()), done.at(0).at(0).toString());
    }
}

void TestCasebookView::stored_markup_in_the_record_dialogs_is_shown_as_text() {
    show_page();
    auto* table = view_->findChild<HistoryTable*>("history_table");
    const long long id = first_shown_unpaid();
    QVERIFY(id > 0);
    const std::string name = testkit::markup_name().toStdString();
    {
        Sql db(env_->history_path());
        db.rows(
            "UPDATE invoices SET patient = ?, doctor = ?, clinic = ?, technician = ?, doctor_email = '' "
            "WHERE id = ?",
            {name, name, name, name, id});
    }
    wait_reload(view_, [&] { view_->reload(); });
    QCoreApplication::processEvents();
    const int row = table_row_of(id);
    QVERIFY(row >= 0);
    // The technician's tooltip shows the stored text as it is.
    QCOMPARE(testkit::tooltip_shows(at(table, row, TECHNICIAN_COLUMN).data(Qt::ToolTipRole).toString()),
             testkit::markup_name());
    const struct {
        const char* tag;
        std::function<void()> open;
    } cases[] = {
        {"paid_status_dlg", [&] { click_cell(table, table_row_of(id), PAID_COLUMN); }},
        {"delivery_ctx_dlg",
         [&] { emit table->customContextMenuRequested(table->visualRect(at(table, row, 1)).center()); }},
        {"email_hist_dlg",  // the missing-address dialog names the doctor
         [&] { press(table, row, RowAction::email); }},
    };
    for (const auto& c : cases) {
        c.open();
        QDialog* dlg = dialog(c.tag);
        QVERIFY2(dlg && dlg->isVisible(), c.tag);
        const testkit::ShownText shown = testkit::labels_showing(dlg);
        QVERIFY2(shown.as_markup.isEmpty(), qPrintable(QString(c.tag) + ": " + shown.as_markup.join(" | ")));
        QVERIFY2(shown.literal >= 1, c.tag);
        dlg->close();
    }
}

void TestCasebookView::email_of_one_invoice() {
    show_page();
    const std::string shown_lang = lang();  // the screen's, read at its first load
    setenv("QUORVEL_BUNDLE_DIR", QUORVEL_SOURCE_DIR "/assets", 1);
    config::reload();
    mailserver::SmtpServer smtp(mailserver::SmtpMode::implicit_tls, "lab@example.test", "secret");
    auto* table = view_->findChild<HistoryTable*>("history_table");
    long long id = at(table, 0, 1).data(Qt::UserRole).toLongLong();
    use_lab_mail_account(smtp);
    auto press_mail = [&] { press(table, table_row_of(id), RowAction::email); };
    // The seeded invoices carry no doctor address: nothing is sent.
    press_mail();
    QVERIFY(dialog("email_hist_dlg") && dialog("email_hist_dlg")->objectName() == "no_email_dlg");
    {
        Sql db(env_->history_path());
        db.rows("UPDATE invoices SET doctor_email = 'adams@clinic.test' WHERE id = ?", {id});
    }
    wait_reload(view_, [&] { view_->reload(); });
    const HistoryRow row = *find_row(view_->dataset(), id);
    {
        QSignalSpy finished(view_, &HistoryView::mail_finished);
        QSignalSpy reloaded(view_, &HistoryView::reloaded);
        press_mail();
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        QVERIFY(reloaded.count() > 0 || reloaded.wait(10000));
    }
    auto mails = smtp.received();
    QCOMPARE(mails.size(), std::size_t(1));
    QCOMPARE(mails[0].rcpt_tos, std::vector<std::string>{"adams@clinic.test"});
    QVERIFY(mails[0].data.find("Invoice_" + row.invoice_num + ".pdf") != std::string::npos);
    QCOMPARE(dialog("email_hist_dlg")->objectName(), QString("email_result_dlg"));
    QCOMPARE(find_row(view_->dataset(), id)->is_sent, 1);

    // Already sent: asked first; a sent mark that cannot be stored is told.
    {
        Sql db(env_->history_path());
        db.exec(
            "CREATE TRIGGER refuse BEFORE UPDATE OF is_sent ON invoices BEGIN SELECT RAISE(ABORT, "
            "'refused'); END");
    }
    press_mail();
    QCOMPARE(dialog("email_hist_dlg")->objectName(), QString("resend_dlg"));
    QSignalSpy finished(view_, &HistoryView::mail_finished);
    QTest::mouseClick(dialog("email_hist_dlg")->findChild<QPushButton*>("resend_yes_btn"), Qt::LeftButton);
    QVERIFY(finished.wait(30000));
    QCOMPARE(smtp.received().size(), std::size_t(2));
    QVERIFY(page_->current_notice());
    QCOMPARE(page_->current_notice()->findChild<QLabel*>()->text().toStdString(),
             phrasebook::get_t("email_sent_mark_failed", shown_lang));
    unsetenv("QUORVEL_CA_FILE");
}

void TestCasebookView::email_button_names_its_state_and_keeps_it_after_a_failed_resend() {
    show_page();
    const std::string shown_lang = lang();
    {
        Sql db(env_->history_path());
        db.exec("UPDATE invoices SET doctor_email = 'adams@clinic.test'");
        db.exec("UPDATE invoices SET is_sent = 1 WHERE id % 2 = 0");
    }
    wait_reload(view_, [&] { view_->reload(); });
    auto* table = view_->findChild<HistoryTable*>("history_table");
    // The e-mail action of a row, as the keyboard's row menu offers it to people and assistive tools,
    // and the tip of its icon in the table.
    auto check_look = [&](long long id, bool sent) {
        const struct {
            const char* key;
            const char* icon;
        } want = sent ? decltype(want){"email_already_sent", "MARK_EMAIL_READ"}
                      : decltype(want){"send_to", "EMAIL_OUTLINED"};
        const QString tip = QString::fromStdString(phrasebook::get_t(want.key, shown_lang));
        // The menu names the action with the address it sends to.
        const QString name = sent ? tip
                                  : QString::fromStdString(phrasebook::get_t(
                                        "send_to_address", shown_lang, {{"email", "adams@clinic.test"}}));
        const int row = table_row_of(id);
        QCOMPARE(at(table, row, ACTIONS_COLUMN).data(ActionTipsRole).toStringList().value(4), tip);
        QMenu* menu = open_row_menu_by_keys(table, row);
        QVERIFY(menu);
        QAction* mail = menu->findChild<QAction*>("email_btn");
        QVERIFY(mail);
        QCOMPARE(mail->text(), name);
        QCOMPARE(accessible_item_name(menu, mail), name);
        QCOMPARE(mail->property("icon_name").toString(), QString(want.icon));
        QVERIFY(mail->isEnabled());
        menu->close();
    };
    long long sent_id = 0;
    for (const auto& row : view_->dataset()) {
        if (table_row_of(row.id) < 0) continue;
        QCOMPARE(row.is_sent != 0, row.id % 2 == 0);
        check_look(row.id, row.is_sent != 0);
        if (QTest::currentTestFailed()) return;
        if (row.is_sent && !sent_id) sent_id = row.id;
    }
    QVERIFY(sent_id);

    // A resend that fails (no mail server listens on the account's port) keeps the sent look.
    setenv("QUORVEL_BUNDLE_DIR", QUORVEL_SOURCE_DIR "/assets", 1);
    config::reload();
    int dead_port = 0;
    {
        mailserver::SmtpServer smtp(mailserver::SmtpMode::implicit_tls, "lab@example.test", "secret");
        use_lab_mail_account(smtp);
        dead_port = smtp.port();
    }
    QVERIFY(dead_port);
    press(table, table_row_of(sent_id), RowAction::email);
    QCOMPARE(dialog("email_hist_dlg")->objectName(), QString("resend_dlg"));
    QSignalSpy finished(view_, &HistoryView::mail_finished);
    QTest::mouseClick(dialog("email_hist_dlg")->findChild<QPushButton*>("resend_yes_btn"), Qt::LeftButton);
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.at(0).at(0).toBool(), false);
    QCOMPARE(sql("is_sent", "id = " + std::to_string(sent_id)), 1.0);
    check_look(sent_id, true);
    unsetenv("QUORVEL_CA_FILE");
}

void TestCasebookView::table_fits_small_and_wide_windows() {
    show_page();
    auto* table = view_->findChild<HistoryTable*>("history_table");
    const int patient_column = 5;
    int narrow_patient_width = 0;
    for (QSize size : {QSize(1280, 800), QSize(1920, 1080)}) {
        page_->resize(size);
        QTRY_COMPARE(page_->size(), size);
        QCoreApplication::processEvents();
        QVERIFY2(table->horizontalScrollBar()->maximum() == 0,
                 qPrintable(QString("horizontal scrolling at %1x%2").arg(size.width()).arg(size.height())));
        const QRect viewport = table->viewport()->rect();
        int checked = 0;
        for (int row = 0; row < rows_of(table); ++row) {
            const QRect cell = table->visualRect(table->model()->index(row, 10));
            if (!cell.intersects(viewport)) continue;
            for (int i = 0; i < ICON_ACTIONS; ++i) {
                const QRect icon = table->action_rect(row, static_cast<RowAction>(i));
                QVERIFY2(icon.left() >= viewport.left() && icon.right() <= viewport.right(),
                         qPrintable(QString("%1 of row %2 lies outside the table at %3x%4")
                                        .arg(row_action_name(static_cast<RowAction>(i)))
                                        .arg(row)
                                        .arg(size.width())
                                        .arg(size.height())));
                ++checked;
            }
        }
        QVERIFY(checked >= 6);
        // The actions take the room their buttons need; the rest goes to the text columns.
        QVERIFY(table->columnWidth(10) >= HistoryTable::actions_width());
        QVERIFY(table->columnWidth(10) <= HistoryTable::actions_width() + 40);
        if (size.width() == 1280)
            narrow_patient_width = table->columnWidth(patient_column);
        else
            QVERIFY(table->columnWidth(patient_column) > narrow_patient_width + 100);
    }
}

// Every action of a row is reached without the mouse: the arrow keys move to the row, the menu key
// opens its actions, each named in the accessible tree and pressable there or with the keyboard.
void TestCasebookView::row_actions_are_reached_by_keyboard_and_assistive_tools() {
    show_page();
    auto* table = view_->findChild<QTableView*>("history_table");
    QVERIFY(table);
    const long long id = view_->dataset()[3].id;
    {
        Sql db(env_->history_path());
        db.rows("UPDATE invoices SET notes = 'Shade A3' WHERE id = ?", {id});
    }
    wait_reload(view_, [&] { view_->reload(); });
    int row = -1;
    for (int r = 0; r < table->model()->rowCount(); ++r)
        if (table->model()->index(r, 1).data(Qt::UserRole).toLongLong() == id) row = r;
    QCOMPARE(row, 3);
    const std::string l = lang();
    auto name = [&](const char* key) { return QString::fromStdString(phrasebook::get_t(key, l)); };
    // The table's own cells name the actions of their row, for a tool that reads the table.
    QAccessibleTableInterface* cells = QAccessible::queryAccessibleInterface(table)->tableInterface();
    QVERIFY(cells);
    const QString actions_cell = cells->cellAt(row, 10)->text(QAccessible::Name);
    for (const char* key : {"edit_invoice", "notes_hint", "tooltip_delete"})
        QVERIFY2(actions_cell.contains(name(key)), qPrintable(actions_cell));
    auto open_menu = [&](int key) -> QMenu* {
        table->setFocus();
        QTest::keyClick(table, Qt::Key_Home, Qt::ControlModifier);
        for (int i = 0; i < row; ++i) QTest::keyClick(table, Qt::Key_Down);
        if (table->currentIndex().row() != row) return nullptr;
        QTest::keyClick(table, static_cast<Qt::Key>(key));
        return qobject_cast<QMenu*>(QApplication::activePopupWidget());
    };
    const struct {
        const char* name_key;  // the action's name, as an assistive tool reads it
        const char* dialog_tag;
        bool by_keys;       // chosen in the menu with the arrow keys and Enter, or pressed by the tool
        int menu_key;       // the key that opens the row's menu
        const char* shown;  // a text the dialog shows, if any
    } cases[] = {
        {"notes_hint", "notes_dlg", false, Qt::Key_Menu, "Shade A3"},
        {"notes_hint", "notes_dlg", true, Qt::Key_Return, "Shade A3"},
        {"tooltip_delete", "del_invoice_dlg", false, Qt::Key_Menu, nullptr},
        {"change_payment_status", "paid_status_dlg", true, Qt::Key_Menu, nullptr},
        {"change_delivery_status", "delivery_ctx_dlg", false, Qt::Key_Space, nullptr},
    };
    for (const auto& c : cases) {
        const QString wanted = name(c.name_key);
        QMenu* menu = open_menu(c.menu_key);
        QVERIFY2(menu, c.name_key);
        // Every action of the row is in the accessible tree, named and pressable.
        // The open menu is what an assistive tool is pointed at (its popup and focus events), a window
        // of the application in the accessible tree; every action of the row is in it, named and
        // pressable.
        QAccessibleInterface* root = QAccessible::queryAccessibleInterface(menu);
        QVERIFY(root && root->parent() && root->parent()->object() == qApp);
        for (const char* key :
             {"edit_invoice", "notes_hint", "tooltip_view", "pdf_internal_title", "send_to", "tooltip_delete",
              "change_payment_status", "change_delivery_status", "open_invoice_folder"})
            QVERIFY2(pressable_named(root, name(key)), key);
        if (c.by_keys) {
            for (int i = 0; i < menu->actions().size() &&
                            (!menu->activeAction() || menu->activeAction()->text() != wanted);
                 ++i)
                QTest::keyClick(menu, Qt::Key_Down);
            QVERIFY2(menu->activeAction() && menu->activeAction()->text() == wanted, c.name_key);
            QTest::keyClick(menu, Qt::Key_Return);
        } else {
            QAccessibleInterface* item = pressable_named(root, wanted);
            item->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        }
        QDialog* dlg = nullptr;
        QTRY_VERIFY2((dlg = dialog(c.dialog_tag)) && dlg->isVisible(), c.dialog_tag);
        QVERIFY2(!QApplication::activePopupWidget(), c.name_key);  // the menu closed
        if (c.shown) QCOMPARE(dlg->findChild<QLabel*>("notes_text")->text(), QString(c.shown));
        dlg->close();
    }
    QCOMPARE(view_->pending_writes(), 0);
    QCOMPARE(sql("COUNT(*)", "id = " + std::to_string(id)), 1.0);
}

// The cards, the lock and the number header: Tab reaches each, Enter or Space acts, and an
// assistive tool reads each as a named button it can press.
void TestCasebookView::cards_lock_and_number_header_answer_keys_and_assistive_tools() {
    show_page();
    page_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(page_.get()));
    auto* table = view_->findChild<HistoryTable*>("history_table");
    auto card_of = [&](const char* key) { return view_->findChild<StatCard*>(QString(key) + "_card"); };
    QWidget* lock = card_of("all")->findChild<QWidget*>("lock");
    QVERIFY(lock);
    QWidget* header = table->horizontalHeader();
    // One walk of Tab over the screen reaches every card, the lock and the header.
    view_->findChild<QWidget*>("back_btn")->setFocus(Qt::TabFocusReason);
    std::vector<QWidget*> reached;
    for (int i = 0; i < 60; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        reached.push_back(QApplication::focusWidget());
    }
    auto was_reached = [&](QWidget* w) {
        return std::find(reached.begin(), reached.end(), w) != reached.end();
    };
    for (const char* key : {"all", "paid", "unpaid", "discount", "surcharge", "outlays"}) {
        QVERIFY2(was_reached(card_of(key)), key);
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(card_of(key));
        QCOMPARE(a->role(), QAccessible::Button);
        QVERIFY2(!a->text(QAccessible::Name).isEmpty(), key);
        QVERIFY(a->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    }
    QVERIFY(was_reached(lock));
    QVERIFY(was_reached(header));
    QCOMPARE(QAccessible::queryAccessibleInterface(lock)->text(QAccessible::Name),
             QString::fromStdString(phrasebook::get_t("security_title", lang())));

    auto press_key = [&](QWidget* w, Qt::Key key) {
        w->setFocus(Qt::TabFocusReason);
        QTest::keyClick(w, key);
    };
    // Enter, Space and the assistive press each choose a payment card.
    wait_reload(view_, [&] { press_key(card_of("paid"), Qt::Key_Return); });
    QVERIFY(card_of("paid")->marked());
    wait_reload(view_, [&] { press_key(card_of("unpaid"), Qt::Key_Space); });
    QVERIFY(card_of("unpaid")->marked() && !card_of("paid")->marked());
    QCOMPARE(view_->row_count(), 200LL);
    wait_reload(view_, [&] {
        QAccessible::queryAccessibleInterface(card_of("all"))
            ->actionInterface()
            ->doAction(QAccessibleActionInterface::pressAction());
    });
    QVERIFY(card_of("all")->marked());
    // Space on the outlays box of a card toggles the box only.
    auto* box = view_->findChild<QCheckBox*>("outlays_paid_cb");
    const bool ticked = box->isChecked();
    wait_reload(view_, [&] { press_key(box, Qt::Key_Space); });
    QCOMPARE(box->isChecked(), !ticked);
    QVERIFY(card_of("all")->marked());

    // The number header switches the numbers by Space, and by its header cell's action.
    const QString external = table->model()->headerData(NUMBER_COLUMN, Qt::Horizontal).toString();
    wait_reload(view_, [&] { press_key(header, Qt::Key_Space); });
    QCOMPARE(view_->num_mode(), std::string("internal"));
    QAccessibleTableInterface* cells = QAccessible::queryAccessibleInterface(table)->tableInterface();
    // Children are numbered as Qt's item views number them: the corner first, then the header row.
    QAccessibleInterface* number_header =
        QAccessible::queryAccessibleInterface(table)->child(NUMBER_COLUMN + 1);
    QVERIFY(cells && number_header);
    QCOMPARE(number_header->role(), QAccessible::ColumnHeader);
    const QString toggle = QString::fromStdString(phrasebook::get_t("tooltip_toggle_num_mode", lang()));
    QCOMPARE(number_header->actionInterface()->actionNames(), QStringList{toggle});
    wait_reload(view_, [&] { number_header->actionInterface()->doAction(toggle); });
    QCOMPARE(view_->num_mode(), std::string("external"));
    QCOMPARE(table->model()->headerData(NUMBER_COLUMN, Qt::Horizontal).toString(), external);

    // The lock opens the hidden sums' dialog by Enter.
    press_key(lock, Qt::Key_Return);
    QTRY_VERIFY(dialog("sec_dlg") && dialog("sec_dlg")->isVisible());
    dialog("sec_dlg")->close();
    // The outlays card leads to the outlays screen by Enter.
    press_key(card_of("outlays"), Qt::Key_Return);
    QCOMPARE(page_->route(), QString("/outlays"));
}

// Each cell offers the actions a click on it runs, by name, through the accessible action
// interface: a screen reader runs "mark paid" or "send" directly.
void TestCasebookView::each_cell_offers_its_row_actions_by_name() {
    show_page();
    auto* table = view_->findChild<HistoryTable*>("history_table");
    const long long id = first_shown_unpaid();
    QVERIFY(id > 0);
    {
        Sql db(env_->history_path());
        db.rows("UPDATE invoices SET doctor_email = 'dr.adams@example.test' WHERE id = ?", {id});
    }
    wait_reload(view_, [&] { view_->reload(); });
    const int row = table_row_of(id);
    QVERIFY(row >= 0);
    const std::string l = lang();
    auto name = [&](const char* key) { return QString::fromStdString(phrasebook::get_t(key, l)); };
    QAccessibleTableInterface* cells = QAccessible::queryAccessibleInterface(table)->tableInterface();
    QVERIFY(cells);
    const QString send =
        QString::fromStdString(phrasebook::get_t("send_to_address", l, {{"email", "dr.adams@example.test"}}));
    QCOMPARE(cells->cellAt(row, ACTIONS_COLUMN)->actionInterface()->actionNames(),
             (QStringList{name("edit_invoice"), name("notes_hint"), name("tooltip_view"),
                          name("pdf_internal_title"), send, name("tooltip_delete")}));
    QCOMPARE(cells->cellAt(row, NUMBER_COLUMN)->actionInterface()->actionNames(),
             QStringList{name("change_delivery_status")});
    QCOMPARE(cells->cellAt(row, PATIENT_COLUMN)->actionInterface()->actionNames(),
             QStringList{name("open_invoice_folder")});
    // The keyboard menu names its entries by their actions too.
    QMenu* menu = open_row_menu_by_keys(table, row);
    QVERIFY(menu);
    QStringList entries;
    for (QAction* a : menu->actions()) entries << a->text();
    for (const QString& wanted : {send, name("change_delivery_status"), name("open_invoice_folder")})
        QVERIFY2(entries.contains(wanted), qPrintable(entries.join(" | ")));
    for (const char* tip : {"tooltip_change_delivery", "tooltip_media_folder"})
        QVERIFY2(!entries.contains(name(tip)), tip);
    menu->close();
    const struct {
        int column;
        const char* name_key;
        const char* dialog_tag;
    } cases[] = {
        {PAID_COLUMN, "change_payment_status", "paid_status_dlg"},
        {NUMBER_COLUMN, "change_delivery_status", "delivery_ctx_dlg"},
        {ACTIONS_COLUMN, "tooltip_delete", "del_invoice_dlg"},
        {ACTIONS_COLUMN, "notes_hint", "notes_dlg"},
    };
    for (const auto& c : cases) {
        QAccessibleInterface* cell = cells->cellAt(row, c.column);
        QVERIFY(cell && cell->actionInterface());
        cell->actionInterface()->doAction(name(c.name_key));
        QDialog* dlg = nullptr;
        QTRY_VERIFY2((dlg = dialog(c.dialog_tag)) && dlg->isVisible(), c.dialog_tag);
        dlg->close();
    }
    QCOMPARE(view_->pending_writes(), 0);
}

// Another workstation holds the history store's lock while the editing of an invoice reads it: once
// the wait is over the notice says in the screen's language what could not be done, SQLite's own
// words after it.
// Two workstations, each a client of one server, open the same invoice's payment and delivery
// dialogs before either confirms: the first confirmation is stored; the second stores nothing over
// it, says that another workstation changed the invoice and shows the stored state (its cards
// too); the payment's amount comes back in its dialog, and confirmed again it is stored.
void TestCasebookView::two_workstations_on_one_invoice_keep_the_stored_marks() {
    show_page();
    long long id = 0;
    for (const auto& row : view_->dataset())
        if (row.total > 300 && row.is_delivered == 0 && table_row_of(row.id) >= 0) {
            id = row.id;
            break;
        }
    QVERIFY(id > 0);
    Sql(env_->history_path()).rows("UPDATE invoices SET paid = 2, paid_amount = 100 WHERE id = ?", {id});

    ServedFolder server(env_->dir());
    struct Seat {
        ui::Page* page;
        HistoryView* view;
        QDialog* dialog(const char* tag) const { return page->dialog_tagged(tag); }
        HistoryTable* table() const { return view->findChild<HistoryTable*>("history_table"); }
        int row_of(long long id) const {
            for (int r = 0; r < rows_of(table()); ++r)
                if (at(table(), r, 1).data(Qt::UserRole).toLongLong() == id) return r;
            return -1;
        }
        QString notice() const { return page->current_notice() ? page->current_notice()->text() : QString(); }
        QString card(const char* key) const {
            return view->findChild<StatCard*>(QString(key) + "_card")->value();
        }
    };
    page_->clear_views();
    auto second_page = std::make_unique<ui::Page>();
    second_page->resize(1366, 970);
    second_page->show();
    QVERIFY(QTest::qWaitForWindowExposed(second_page.get()));
    const Seat one{page_.get(), open_view({}, std::nullopt, page_.get(), server.client(*env_))};
    const Seat two{second_page.get(), open_view({}, std::nullopt, second_page.get(), server.client(*env_))};
    auto stored = [&](const char* column) {
        return Sql(env_->history_path())
            .value(std::string("SELECT ") + column + " FROM invoices WHERE id = ?", {id});
    };
    auto wait = [](const Seat& seat) { QTRY_VERIFY_WITH_TIMEOUT(seat.view->pending_writes() == 0, 20000); };
    const std::string number = text_at(two.table(), two.row_of(id), 1).toStdString();

    // The payment: both dialogs open on "paid 100"; the first pays 150, then the second 200.
    auto open_payment = [&](const Seat& seat) {
        click_cell(seat.table(), seat.row_of(id), PAID_COLUMN);
        QDialog* dlg = seat.dialog("paid_status_dlg");
        QVERIFY(dlg && dlg->isVisible());
        QCOMPARE(dlg->findChild<QLineEdit*>("paid_partial_input")->text(), QString("100"));
    };
    auto pay = [&](const Seat& seat, const char* typed) {
        QDialog* dlg = seat.dialog("paid_status_dlg");
        auto* field = dlg->findChild<QLineEdit*>("paid_partial_input");
        field->selectAll();
        QTest::keyClicks(field, typed);
        QTest::mouseClick(dlg->findChild<QPushButton*>("paid_yes_btn"), Qt::LeftButton);
    };
    open_payment(one);
    open_payment(two);
    pay(one, "150");
    wait(one);
    pay(two, "200");
    wait(two);
    QCOMPARE(stored("paid_amount"), database::Value(150.0));
    QCOMPARE(find_row(one.view->dataset(), id)->paid_amount, 150.0);
    QCOMPARE(find_row(two.view->dataset(), id)->paid_amount, 150.0);
    QCOMPARE(two.notice(), QString::fromStdString(phrasebook::get_t("payment_changed_elsewhere", lang(),
                                                                    {{"inv_num", number}})));
    QDialog* again = two.dialog("paid_status_dlg");
    QVERIFY(again && again->isVisible());
    QCOMPARE(again->findChild<QLineEdit*>("paid_partial_input")->text(), QString("200"));
    QTRY_COMPARE(two.card("paid"), one.card("paid"));
    QTRY_COMPARE(two.card("unpaid"), one.card("unpaid"));
    // Confirmed again on the stored state, the amount is stored.
    QTest::mouseClick(again->findChild<QPushButton*>("paid_yes_btn"), Qt::LeftButton);
    wait(two);
    QCOMPARE(stored("paid_amount"), database::Value(200.0));
    QCOMPARE(find_row(two.view->dataset(), id)->paid_amount, 200.0);

    // The delivery mark: both are asked to mark an undelivered invoice; the first's mark is stored,
    // the second stores nothing and is told.
    auto ask_delivery = [&](const Seat& seat) {
        emit seat.table()->customContextMenuRequested(
            seat.table()->visualRect(at(seat.table(), seat.row_of(id), 1)).center());
        QDialog* dlg = seat.dialog("delivery_ctx_dlg");
        QVERIFY(dlg && dlg->isVisible());
    };
    ask_delivery(one);
    ask_delivery(two);
    QTest::mouseClick(one.dialog("delivery_ctx_dlg")->findChild<QPushButton*>("delivery_yes_btn"),
                      Qt::LeftButton);
    wait(one);
    QCOMPARE(stored("is_delivered"), database::Value(1));
    QTest::mouseClick(two.dialog("delivery_ctx_dlg")->findChild<QPushButton*>("delivery_yes_btn"),
                      Qt::LeftButton);
    wait(two);
    QCOMPARE(two.notice(), QString::fromStdString(phrasebook::get_t("delivery_changed_elsewhere", lang(),
                                                                    {{"inv_num", number}})));
    QCOMPARE(find_row(two.view->dataset(), id)->is_delivered, 1);
    QCOMPARE(stored("is_delivered"), database::Value(1));
    second_page.reset();
}

// A second payment, or a second delivery mark, of one invoice confirmed while the first is still
// waiting for a busy store: when the store refuses the first, the second is this user's own next
// word, asked on what the screen showed after the first. It is stored on what the store holds, never
// told as another workstation's change, and the row shows what is stored.
void TestCasebookView::a_write_queued_behind_a_refused_one_is_the_users_own_word() {
    show_page();
    long long id = 0;
    for (const auto& row : view_->dataset())
        if (row.paid == 0 && row.paid_amount == 0 && row.is_delivered == 0 && table_row_of(row.id) >= 0) {
            id = row.id;
            break;
        }
    QVERIFY(id > 0);
    auto* table = view_->findChild<HistoryTable*>("history_table");
    auto pay = [&](const char* typed) {
        click_cell(table, table_row_of(id), PAID_COLUMN);
        QDialog* dlg = dialog("paid_status_dlg");
        QVERIFY(dlg && dlg->isVisible());
        auto* field = dlg->findChild<QLineEdit*>("paid_partial_input");
        field->selectAll();
        QTest::keyClicks(field, typed);
        QTest::mouseClick(dlg->findChild<QPushButton*>("paid_yes_btn"), Qt::LeftButton);
    };
    auto toggle_delivery = [&] {
        emit table->customContextMenuRequested(table->visualRect(at(table, table_row_of(id), 1)).center());
        QDialog* dlg = dialog("delivery_ctx_dlg");
        QVERIFY(dlg && dlg->isVisible());
        QTest::mouseClick(dlg->findChild<QPushButton*>("delivery_yes_btn"), Qt::LeftButton);
    };
    const struct Case {
        const char* what;
        const char* refusal;  // a trigger that refuses the first write
        std::function<void()> first, second;
        const char* column;
        database::Value stored;  // after both
    } cases[] = {
        {"payment", "BEFORE UPDATE OF paid_amount ON invoices WHEN NEW.paid_amount = 30", [&] { pay("30"); },
         [&] { pay("50"); }, "paid_amount", database::Value(50.0)},
        // The mark refused, the second press asks to take it off again: nothing to take off.
        {"delivery", "BEFORE UPDATE OF is_delivered ON invoices WHEN NEW.is_delivered = 1", toggle_delivery,
         toggle_delivery, "is_delivered", database::Value(0)},
    };
    Sql db(env_->history_path());
    const std::string number = text_at(table, table_row_of(id), 1).toStdString();
    for (const Case& c : cases) {
        db.exec(std::string("CREATE TRIGGER refuse_first ") + c.refusal +
                " BEGIN SELECT RAISE(ABORT, 'refused'); END");
        page_->set_current_notice(nullptr);
        {
            // Another program holds the store while both are confirmed.
            Sql holder(env_->history_path());
            holder.exec("BEGIN IMMEDIATE");
            c.first();
            c.second();
            QVERIFY2(view_->pending_writes() > 0, c.what);
            holder.exec("COMMIT");
        }
        wait_writes();
        db.exec("DROP TRIGGER refuse_first");
        QCOMPARE(db.value(std::string("SELECT ") + c.column + " FROM invoices WHERE id = ?", {id}), c.stored);
        const HistoryRow* shown = find_row(view_->dataset(), id);
        QVERIFY(shown);
        QCOMPARE(c.column == std::string("paid_amount") ? database::Value(shown->paid_amount)
                                                        : database::Value(shown->is_delivered),
                 c.stored);
        for (const char* key : {"payment_changed_elsewhere", "delivery_changed_elsewhere"})
            QVERIFY2(!page_->current_notice() ||
                         page_->current_notice()->text() !=
                             QString::fromStdString(phrasebook::get_t(key, lang(), {{"inv_num", number}})),
                     c.what);
        QVERIFY2(!dialog("paid_status_dlg") || !dialog("paid_status_dlg")->isVisible(), c.what);
    }
}

// A payment or a delivery mark that the server did not take is set back, and the notice says why
// in the window's language: a server stopped, a token it refuses, an address where a web server
// answers. Never the server's raw reply nor the HTTP library's words, never "locked" for another
// reason.
void TestCasebookView::a_failed_write_says_why_in_the_windows_language() {
    show_page();
    // A plain web server: every request gets a page of HTML.
    testkit::HostileHttp web([](const std::string&) {
        return testkit::HostileAnswer::body("<!DOCTYPE html><html><body><h1>It works!</h1></body></html>");
    });
    enum class Wrong { stopped, token, web_server };
    struct Case {
        Wrong wrong;
        const char* reason;
    };
    const Case cases[] = {
        {Wrong::stopped, "store_unreachable"},
        {Wrong::token, "store_token_refused"},
        {Wrong::web_server, "store_not_server"},
    };
    for (const char* lang_code : {"uk", "en"})
        for (const Case& c : cases) {
            const std::string l = lang_code;
            ServedFolder server(env_->dir());
            database::LabProfile profile = database::get_my_info(database::Stores::from_config().main());
            profile.language = l;
            page_->clear_views();
            const database::Stores stores = server.client(*env_);
            view_ = open_view({}, profile, page_.get(), stores);
            page_->go("/history");
            auto* table = view_->findChild<HistoryTable*>("history_table");
            const long long id = at(table, 0, 1).data(Qt::UserRole).toLongLong();
            const HistoryRow before = *find_row(view_->dataset(), id);
            switch (c.wrong) {
                case Wrong::stopped:
                    server.stop();
                    break;
                case Wrong::token:
                    stores.server->set(server.url(), "not-the-token");
                    break;
                case Wrong::web_server:
                    stores.server->set(web.url(), config::DEFAULT_API_TOKEN);
                    break;
            }
            const QString told = QString::fromStdString(
                phrasebook::get_t("history_save_failed", l, {{"ex", phrasebook::get_t(c.reason, l)}}));
            const struct {
                const char* what;
                std::function<void()> act;
            } writes[] = {
                {"payment",
                 [&] {
                     click_cell(table, table_row_of(id), PAID_COLUMN);
                     auto* field = dialog("paid_status_dlg")->findChild<QLineEdit*>("paid_partial_input");
                     field->selectAll();
                     QTest::keyClicks(field, "30");
                     QTest::mouseClick(dialog("paid_status_dlg")->findChild<QPushButton*>("paid_yes_btn"),
                                       Qt::LeftButton);
                 }},
                {"delivery",
                 [&] {
                     emit table->customContextMenuRequested(
                         table->visualRect(at(table, table_row_of(id), 1)).center());
                     QTest::mouseClick(
                         dialog("delivery_ctx_dlg")->findChild<QPushButton*>("delivery_yes_btn"),
                         Qt::LeftButton);
                 }},
            };
            for (const auto& w : writes) {
                const std::string what = l + " " + c.reason + " " + w.what;
                QSignalSpy finished(view_, &HistoryView::write_finished);
                w.act();
                QVERIFY2(finished.wait(60000), what.c_str());
                QVERIFY2(page_->current_notice(), what.c_str());
                const QString notice = page_->current_notice()->text();
                QVERIFY2(notice == told, qPrintable(QString::fromStdString(what) + ": " + notice));
                QCOMPARE(find_row(view_->dataset(), id)->paid, before.paid);
                QCOMPARE(find_row(view_->dataset(), id)->is_delivered, before.is_delivered);
            }
        }
}

// Another workstation's session at work holds the history file: the history's reads go on beside it
// in the store's snapshot, neither waiting for it nor told as busy.
void TestCasebookView::a_session_at_work_holds_no_read() {
    show_page();
    server::ServerLimits limits;
    limits.admission_wait = 0.2;  // a begin that waited for the held file would be told "busy" soon
    ServedFolder server(env_->dir(), limits);
    database::LabProfile profile = database::get_my_info(database::Stores::from_config().main());
    profile.language = "uk";
    page_->clear_views();
    view_ = open_view({}, profile, page_.get(), server.client(*env_));
    page_->go("/history");
    database::RemoteDatabaseConnection holder(env_->history_path(), server.url(), config::DEFAULT_API_TOKEN);
    holder.open();
    // A session at work (not one whose client sent its begin and went away, which gives the file up).
    holder.cursor().execute("SELECT 1");
    QSignalSpy failed(view_, &HistoryView::reload_failed);
    QSignalSpy reloaded(view_, &HistoryView::reloaded);
    QTest::mouseClick(view_->findChild<StatCard*>("paid_card"), Qt::LeftButton);
    QVERIFY(reloaded.wait(30000));
    QCOMPARE(failed.count(), 0);
    holder.rollback();
}

// Another program holds the history file with its write lock (a save under way): the invoice is read
// for editing beside it, in the store's snapshot, and handed to the editor without a word of failure.
void TestCasebookView::a_writer_holding_the_store_holds_no_read() {
    show_page();
    for (const char* lang : {"uk", "en"}) {
        database::LabProfile profile = database::get_my_info(database::Stores::from_config().main());
        profile.language = lang;
        page_->clear_views();
        view_ = open_view({}, profile);
        page_->go("/history");
        auto* table = view_->findChild<HistoryTable*>("history_table");
        const long long id = at(table, 0, 1).data(Qt::UserRole).toLongLong();
        Sql writer(env_->history_path());
        writer.exec("BEGIN EXCLUSIVE");
        page_->edit_invoice_data = {{"stale", true}};
        press(table, table_row_of(id), RowAction::edit);
        QTRY_VERIFY_WITH_TIMEOUT(page_->edit_invoice_data.contains("row"), 30000);
        writer.exec("ROLLBACK");
        QCOMPARE(page_->route(), QString("/"));
        page_->go("/history");
    }
}

void TestCasebookView::edit_hands_the_invoice_to_the_editor() {
    show_page();
    auto* table = view_->findChild<HistoryTable*>("history_table");
    long long id = at(table, 0, 1).data(Qt::UserRole).toLongLong();
    {
        Sql db(env_->history_path());
        db.exec("ALTER TABLE invoice_items ADD COLUMN tech_data TEXT");
        db.rows(
            "INSERT INTO invoice_items (invoice_id, work_type, tooth_numbers, price, quantity, total_item, "
            "shade, teeth_dict, tech_data) VALUES (?, 'Veneer', '21', 90.5, 3, 271.5, NULL, "
            "'{\"21\": \"veneer\"}', '[]')",
            {id});
        db.rows("UPDATE invoices SET tech_data = ?, date_received = '01.03.2025' WHERE id = ?",
                {R"([{"tech": "Ivan", "proc": "Crown", "qty": 1}])", id});
    }
    wait_reload(view_, [&] { view_->reload(); });
    page_->edit_invoice_data = {{"stale", true}};
    page_->go("/history");
    press(table, table_row_of(id), RowAction::edit);
    QTRY_VERIFY_WITH_TIMEOUT(page_->edit_invoice_data.contains("row"), 10000);
    QCOMPARE(page_->route(), QString("/"));
    const auto& record = page_->edit_invoice_data;
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    QVERIFY2(keys == (std::vector<std::string>{"row", "items", "date_received", "date_tryin",
                                               "date_delivered", "tech_data"}),
             record.dump().c_str());
    QCOMPARE(record["row"].size(), std::size_t(22));
    QCOMPARE(record["row"][0].get<long long>(), id);
    QCOMPARE(record["row"][16].get<std::string>(), std::string("01.03.2025"));
    QCOMPARE(record["date_received"].get<std::string>(), std::string("01.03.2025"));
    QCOMPARE(record["items"].size(), std::size_t(2));  // the seeded item, then the veneer
    const auto& veneer = record["items"][1];
    QCOMPARE(veneer.size(), std::size_t(8));
    QCOMPARE(veneer[0].get<std::string>(), std::string("Veneer"));
    QCOMPARE(veneer[2].get<double>(), 90.5);
    QCOMPARE(veneer[3].get<long long>(), 3LL);
    QCOMPARE(veneer[5].get<std::string>(), std::string(""));  // no shade
    QCOMPARE(veneer[6].get<std::string>(), std::string(R"({"21": "veneer"})"));
    QCOMPARE(veneer[7].get<std::string>(), std::string("[]"));
    QCOMPARE(record["items"][0][6].get<std::string>(), std::string("{}"));  // the column's default
    QCOMPARE(record["tech_data"][0]["tech"].get<std::string>(), std::string("Ivan"));
}

void TestCasebookView::technician_details_from_jobs_and_from_the_text() {
    show_page();
    auto* table = view_->findChild<HistoryTable*>("history_table");
    long long with_jobs = at(table, 0, 1).data(Qt::UserRole).toLongLong();
    long long text_only = at(table, 1, 1).data(Qt::UserRole).toLongLong();
    {
        Sql db(env_->history_path());
        db.rows("UPDATE invoices SET technician = 'Whatever (Crown x9)' WHERE id = ?", {with_jobs});
        db.rows(
            "INSERT INTO technician_jobs (invoice_id, tech_name, process, qty) VALUES (?, 'Olena', "
            "'Milling', 2)",
            {with_jobs});
        db.rows("UPDATE invoices SET technician = 'T1 (Crown x2 @150) + T2' WHERE id = ?", {text_only});
    }
    wait_reload(view_, [&] { view_->reload(); });
    auto shown = [&](long long id) {
        page_->remove_dialogs_tagged("tech_details_dlg");
        QRect cell = table->visualRect(at(table, table_row_of(id), 6));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        std::vector<std::string> lines;
        if (!QTest::qWaitFor([&] { return dialog("tech_details_dlg") != nullptr; }, 10000)) return lines;
        const QAbstractItemModel* jobs =
            dialog("tech_details_dlg")->findChild<QTableView*>("tech_details_table")->model();
        auto text = [&](int row, int column) { return jobs->index(row, column).data().toString(); };
        for (int r = 0; r < jobs->rowCount(); ++r)
            lines.push_back((text(r, 0) + "|" + text(r, 1) + "|" + text(r, 2)).toStdString());
        return lines;
    };
    QCOMPARE(shown(with_jobs), std::vector<std::string>{"Olena|Milling|x2"});
    QCOMPARE(shown(text_only),
             (std::vector<std::string>{"T1|Crown|x2",
                                       "T2|" + phrasebook::get_t("full_invoice_percent", lang()) + "|x1"}));
}

void TestCasebookView::security_dialog_creates_then_checks_the_password() {
    const auto file = env_->dir() / "sys_cache.ini";
    const QString dots = QString::fromUtf8("\u25CF\u25CF\u25CF\u25CF");
    show_page();
    // The lock of the total card opens the dialog; with no password stored it asks for a new one.
    auto* lock = view_->findChild<QLabel*>("lock");
    QVERIFY(lock);
    QTest::mouseClick(lock->parentWidget()->parentWidget(), Qt::LeftButton, {},
                      lock->parentWidget()->geometry().center());
    QDialog* dlg = dialog("sec_dlg");
    QVERIFY(dlg);
    auto* pwd = dlg->findChild<QLineEdit*>("pwd_field");
    auto* confirm = dlg->findChild<QLineEdit*>("confirm_field");
    QVERIFY(pwd && confirm);
    QCOMPARE(pwd->maxLength(), 4);
    auto* save = dlg->findChild<QPushButton*>("sec_save_btn");
    auto* pwd_error = dlg->findChild<QLabel*>("pwd_field_error");
    auto* confirm_error = dlg->findChild<QLabel*>("confirm_field_error");

    // Refused entries: nothing is written and the dialog stays open.
    struct Refused {
        const char* typed;
        const char* confirmed;
        QLabel* error;
    };
    for (const Refused& r : {Refused{"12", "12", pwd_error}, Refused{" 123", " 123", pwd_error},
                             Refused{"123 ", "123 ", pwd_error}, Refused{"1234", "1235", confirm_error}}) {
        pwd_error->clear();
        confirm_error->clear();
        pwd->setText(r.typed);
        confirm->setText(r.confirmed);
        save->click();
        QVERIFY2(!r.error->text().isEmpty(), r.typed);
        QVERIFY(!std::filesystem::exists(file));
        QVERIFY(dlg->isVisible());
    }

    // A new password with two sums hidden: stored as a digest, the cards hide at once.
    pwd->setText("a1B2");
    confirm->setText("a1B2");
    dlg->findChild<QCheckBox*>("hide_paid")->setChecked(true);
    dlg->findChild<QCheckBox*>("hide_all")->setChecked(true);
    wait_reload(view_, [&] { save->click(); });
    QVERIFY(!dlg->isVisible());
    QCOMPARE(card("paid"), dots);
    QCOMPARE(card("all"), dots);
    QVERIFY(card("unpaid").startsWith(QString::fromStdString(currency_)));
    SecuritySettings stored = load_security_settings(file);
    QVERIFY(stored.matches("a1B2"));
    QCOMPARE(stored.hidden_keys, (std::vector<std::string>{"paid", "all"}));
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    QVERIFY(text.find("a1B2") == std::string::npos);

    // Afterwards the stored password is asked for; a wrong one (also another case) is refused.
    view_->open_security_dialog();
    dlg = dialog("sec_dlg");
    QVERIFY(dlg);
    QVERIFY(!dlg->findChild<QLineEdit*>("confirm_field"));
    pwd = dlg->findChild<QLineEdit*>("pwd_field");
    save = dlg->findChild<QPushButton*>("sec_save_btn");
    QVERIFY(dlg->findChild<QCheckBox*>("hide_paid")->isChecked());
    dlg->findChild<QCheckBox*>("hide_paid")->setChecked(false);
    pwd->setText("A1B2");
    save->click();
    QVERIFY(!dlg->findChild<QLabel*>("pwd_field_error")->text().isEmpty());
    QCOMPARE(load_security_settings(file).hidden_keys, (std::vector<std::string>{"paid", "all"}));
    // The right one shows the paid sum again and keeps the password.
    pwd->setText("a1B2");
    wait_reload(view_, [&] { save->click(); });
    QVERIFY(card("paid").startsWith(QString::fromStdString(currency_)));
    QCOMPARE(card("all"), dots);
    stored = load_security_settings(file);
    QVERIFY(stored.matches("a1B2"));
    QCOMPARE(stored.hidden_keys, (std::vector<std::string>{"all"}));
}

void TestCasebookView::period_report_of_every_page_with_unique_files() {
    auto* table = view_->findChild<HistoryTable*>("history_table");
    long long id = at(table, 0, 1).data(Qt::UserRole).toLongLong();
    {
        Sql db(env_->history_path());
        db.rows(
            "INSERT INTO invoice_items (invoice_id, work_type, tooth_numbers, price, quantity, total_item) "
            "VALUES (?, 'Zirconia crown', '11, 12', 120, 2, 240)",
            {id});
    }
    std::vector<std::string> opened;
    use_assets_and_catch_opens(opened);
    auto* button = view_->findChild<QPushButton*>("generate_report_btn");
    QVERIFY(button && button->isVisibleTo(view_));
    // Two reports within one second (the view's clock stands still) get two files.
    QStringList paths;
    for (int i = 0; i < 2; ++i) {
        QSignalSpy done(view_, &HistoryView::report_written);
        QTest::mouseClick(button, Qt::LeftButton);
        // While it is written the button says so and takes no second press.
        QVERIFY(!button->isEnabled());
        QCOMPARE(button->text(), QString::fromStdString(phrasebook::get_t("report_running", lang())));
        QVERIFY(done.wait(20000));
        QVERIFY(done.at(0).at(1).toBool());
        paths << done.at(0).at(0).toString();
        QVERIFY(button->isEnabled());
        QCOMPARE(button->text(), QString::fromStdString(phrasebook::get_t("generate_pdf", lang())));
        const QString told = page_->current_notice()->findChild<QLabel*>()->text();
        QCOMPARE(told, QString::fromStdString(
                           phrasebook::get_t("report_done", lang(), {{"path", paths.back().toStdString()}})));
    }
    QVERIFY(paths[0] != paths[1]);
    QCOMPARE(opened.size(), std::size_t(2));
    {
        // With no viewer the written report is still named.
        config::set_file_opener({});
        testkit::StandInOpener no_viewer(3);
        QSignalSpy done(view_, &HistoryView::report_written);
        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(done.wait(20000));
        QVERIFY(!done.at(0).at(1).toBool());
        const QString told = page_->current_notice()->findChild<QLabel*>()->text();
        QVERIFY2(told.contains(done.at(0).at(0).toString()), qPrintable(told));
        QVERIFY(no_viewer.started());
        use_assets_and_catch_opens(opened);
    }
    QVERIFY(QFileInfo(paths[0]).fileName().startsWith("Invoice_Report_"));
    // The report holds every invoice of the filters, not only the shown page, with its work lines.
    std::string text = pdf_text(paths[0]);
    QVERIFY(view_->row_count() > rows_of(table));
    Sql march(env_->history_path());
    auto numbers =
        march.rows("SELECT invoice_num FROM invoices WHERE date(date) BETWEEN '2025-03-01' AND '2025-03-31'");
    QCOMPARE(static_cast<long long>(numbers.size()), view_->row_count());
    for (const auto& number : numbers)
        QVERIFY2(text.find(number[0].as_text()) != std::string::npos, number[0].as_text().c_str());
    QVERIFY(text.find("Zirconia crown") != std::string::npos);

    // In the internal number mode the report carries the internal numbers.
    wait_reload(view_, [&] { emit table->horizontalHeader()->sectionClicked(1); });
    QCOMPARE(view_->num_mode(), std::string("internal"));
    {
        QSignalSpy done(view_, &HistoryView::report_written);
        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(done.wait(20000));
        text = pdf_text(done.at(0).at(0).toString());
    }
    const HistoryRow& newest = view_->dataset().front();
    QVERIFY2(text.find(casestore::format_internal_number(newest.id)) != std::string::npos, text.c_str());
    QVERIFY(text.find(newest.invoice_num) == std::string::npos);

    // Hidden report: the button is gone after the next build.
    QVERIFY(save_security_settings(env_->dir() / "sys_cache.ini", "1234", {"reportbtn"}).ok);
    page_->clear_views();
    view_ = open_view();
    QVERIFY(!view_->findChild<QPushButton*>("generate_report_btn")->isVisibleTo(view_));
}

// The send-report button reads the invoices again and mails the report to the newest invoice's
// doctor address; the outcome is told in one dialog tagged "report_dlg", and the button comes back.
void TestCasebookView::period_report_by_email() {
    show_page();
    const std::string shown_lang = lang();
    setenv("QUORVEL_BUNDLE_DIR", QUORVEL_SOURCE_DIR "/assets", 1);
    config::reload();
    mailserver::SmtpServer smtp(mailserver::SmtpMode::implicit_tls, "lab@example.test", "secret");
    use_lab_mail_account(smtp);
    auto* button = view_->findChild<QPushButton*>("send_report_btn");
    QVERIFY(button && button->isVisibleTo(view_));  // every invoice is Dr Adams's at Smile_Dent
    const QString label = button->text();
    auto store = [&](const std::string& sql) {
        Sql db(env_->history_path());
        db.exec(sql);
    };
    auto send = [&]() -> int {
        QSignalSpy done(view_, &HistoryView::report_mailed);
        QTest::mouseClick(button, Qt::LeftButton);
        if (!done.wait(30000)) return -1;
        // The button is back in every case, and only one report dialog stands in the overlay.
        if (!button->isEnabled() || button->text() != label) return -2;
        int tagged = 0;
        for (QDialog* d : page_->dialogs()) tagged += d->property("dialog_tag").toString() == "report_dlg";
        if (tagged > 1) return -3;
        return done.at(0).at(0).toInt();
    };
    auto shown = [&] {
        return dialog("report_dlg")->findChild<QLabel*>("result_text")->text().toStdString();
    };
    using Status = ReportMailOutcome::Status;

    // The seeded invoices carry no address: refused before a report is written.
    QCOMPARE(send(), int(Status::failed));
    QCOMPARE(dialog("report_dlg")->objectName(), QString("report_error_dlg"));
    QCOMPARE(shown(), std::string(shown_lang == "en" ? "Doctor Dr Adams does not have a valid email address."
                                                     : "Лікар Dr Adams не має дійсної адреси e-mail."));

    // The address of the newest invoice is used; the report holds every invoice, not one page.
    store("UPDATE invoices SET doctor_email = 'adams@clinic.test'");
    QCOMPARE(send(), int(Status::sent));
    QCOMPARE(dialog("report_dlg")->objectName(), QString("report_success_dlg"));
    QCOMPARE(shown(), phrasebook::get_t("report_sent_success", shown_lang));
    auto mails = smtp.received();
    QCOMPARE(mails.size(), std::size_t(1));
    QCOMPARE(mails[0].rcpt_tos, std::vector<std::string>{"adams@clinic.test"});
    QVERIFY(mails[0].data.find("Invoice_Report_") != std::string::npos);

    // An address without "@" passes the screen; the mailer's refusal is shown.
    store("UPDATE invoices SET doctor_email = 'adams-at-clinic' WHERE id = " +
          std::to_string(view_->dataset().front().id));
    QCOMPARE(send(), int(Status::refused));
    QCOMPARE(dialog("report_dlg")->objectName(), QString("report_failed_dlg"));
    QCOMPARE(shown(), phrasebook::get_t("error_invalid_email", shown_lang));

    // Another workstation gave one invoice to another doctor since the reload: nothing is sent.
    store("UPDATE invoices SET doctor_email = 'adams@clinic.test'");
    store("UPDATE invoices SET doctor = 'Dr Brown' WHERE id = 7");
    QCOMPARE(send(), int(Status::failed));
    QCOMPARE(shown(), phrasebook::get_t("report_recipient_changed", shown_lang,
                                        {{"doctor", "Dr Adams"}, {"clinic", "Smile Dent"}}));
    QCOMPARE(smtp.received().size(), std::size_t(1));
    // The next reload sees two doctors and hides the button.
    wait_reload(view_, [&] { view_->reload(); });
    QVERIFY(!button->isVisibleTo(view_));

    // No invoice matches any more: nothing is sent or shown.
    wait_reload(view_, [&] {
        store("UPDATE invoices SET doctor = 'Dr Adams'");
        view_->reload();
    });
    QVERIFY(button->isVisibleTo(view_));
    page_->remove_dialogs_tagged("report_dlg");
    store("DELETE FROM invoices");
    QCOMPARE(send(), int(Status::nothing));
    QVERIFY(!dialog("report_dlg"));
    unsetenv("QUORVEL_CA_FILE");
}

QTEST_MAIN(TestCasebookView)
#include "test_view.moc"
