// The history screen driven through its real widgets on a store of 300 invoices: the pager, the
// cards against the store's own sums, the stage menu, the payment cards, the search, the period,
// the number mode across a restart, a failed read and the detailed statistics.
#include <QCalendarWidget>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <fstream>
#include <memory>

#include "casebook/core/settings.h"
#include "casebook/view/history_view.h"
#include "casebook/view/stats_dialog.h"
#include "casebook/view/widgets.h"
#include "store_env.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/screen_modules.h"
#include "ui/screen_plugin.h"

using namespace casebook;
using casestore_test::Sql;
using casestore_test::StoreEnv;

namespace {

const DateTime NOW{2025, 3, 15, 10, 0, 0};

// 300 invoices in March 2025 and 20 in February. In March: paid by id % 3 (0 unpaid, 1 paid,
// 2 partly paid with a third received); every fifth is at its try-in (a try-in date of 10 March),
// every seventh has a discount of 10, every eleventh a surcharge of 5. Internal number = id.
void seed(const std::string& path) {
    Sql db(path);
    db.exec("BEGIN");
    for (int id = 1; id <= 320; ++id) {
        bool march = id <= 300;
        int day = march ? 1 + (id % 31) : 1 + (id % 28);
        std::string date = (march ? "2025-03-" : "2025-02-") + std::string(day < 10 ? "0" : "") +
                           std::to_string(day) + " " + (id % 24 < 10 ? "0" : "") + std::to_string(id % 24) +
                           ":00";
        double total = 100 + id;
        int paid = id % 3 == 1 ? 1 : id % 3 == 2 ? 2 : 0;
        double discount = id % 7 == 0 ? 10 : id % 11 == 0 ? -5 : 0;
        db.rows(
            "INSERT INTO invoices (id, invoice_num, date, clinic, doctor, patient, total, paid, paid_amount, "
            "discount, technician, notes, date_tryin, is_delivered, currency) "
            "VALUES (?, ?, ?, 'Smile_Dent', 'Dr Adams', ?, ?, ?, ?, ?, 'N/A', '', ?, 0, '')",
            {id, "INV-" + std::to_string(5000 + 37 * id), date, "Patient " + std::to_string(id), total, paid,
             paid == 2 ? total / 3 : 0.0, discount, id % 5 == 0 ? "10.03.2025" : ""});
        db.rows("INSERT INTO internal_numbers VALUES (?, ?)", {id, id});
        db.rows("INSERT INTO invoice_items (invoice_id, work_type, quantity, total_item) VALUES (?, ?, 1, ?)",
                {id, id % 2 ? "Crown" : "Inlay", total});
    }
    db.exec("INSERT INTO outlays (date, purpose, amount) VALUES ('2025-03-10', 'Gypsum', 150)");
    db.exec("COMMIT");
}

std::string money_text(const std::string& currency, double v) { return currency + " " + format_money(v); }

}  // namespace

class TestCasebookView : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void first_load_fills_page_one_of_six_and_cards_match_the_store();
    void pager_moves_between_pages();
    void stage_menu_narrows_rows_and_sums();
    void payment_card_filters_the_table_not_the_sums();
    void search_reloads_once_and_counts_internal_numbers();
    void period_moves_and_all_time();
    void number_mode_toggles_and_survives_a_restart();
    void failed_read_keeps_what_was_shown();
    void detailed_stats_sum_work_types();
    void picked_day_is_used_as_picked();
    void an_overtaken_reload_is_dropped();
    void patient_cell_opens_the_invoices_folder();
    void hidden_sums_and_a_damaged_settings_file();
    void the_module_builds_the_screen();

  private:
    HistoryView* open_view();
    void wait_reload(HistoryView* view, const std::function<void()>& action);
    QString card(const char* key) { return view_->findChild<StatCard*>(QString(key) + "_card")->value(); }
    double sql(const std::string& expr, const std::string& where = "1=1") {
        Sql db(env_->history_path());
        return db.value("SELECT " + expr + " FROM invoices WHERE " + where).real_or(0.0);
    }

    std::unique_ptr<StoreEnv> env_;
    std::unique_ptr<ui::Page> page_;
    HistoryView* view_ = nullptr;
    std::string currency_;
};

void TestCasebookView::init() {
    env_ = std::make_unique<StoreEnv>(casestore_test::Mode::local);
    casestore::init_casestore(true);
    seed(env_->history_path());
    currency_ = database::get_my_info().currency;
    page_ = std::make_unique<ui::Page>();
    page_->resize(1366, 970);
    view_ = open_view();
}

void TestCasebookView::cleanup() {
    page_.reset();
    env_.reset();
}

HistoryView* TestCasebookView::open_view() {
    HistoryView::Options options;
    options.now = [] { return NOW; };
    options.data_dir = env_->dir() / "Data";
    options.base_dir = env_->dir();
    auto* view = new HistoryView(page_.get(), options);
    QSignalSpy loaded(view, &HistoryView::reloaded);
    page_->push_view("/history", view);
    page_->refresh();
    if (!loaded.wait(10000)) qFatal("the first load did not end");
    return view;
}

void TestCasebookView::wait_reload(HistoryView* view, const std::function<void()>& action) {
    QSignalSpy loaded(view, &HistoryView::reloaded);
    action();
    QVERIFY(loaded.wait(10000));
}

void TestCasebookView::first_load_fills_page_one_of_six_and_cards_match_the_store() {
    auto* table = view_->findChild<QTableWidget*>("history_table");
    QCOMPARE(view_->findChild<QLabel*>("page_info_text")->text(), QString("1 / 6"));
    QVERIFY(view_->findChild<QWidget*>("pagination_row")->isVisibleTo(view_));
    QCOMPARE(table->rowCount(), 50);
    QCOMPARE(view_->dataset().size(), std::size_t(300));
    QVERIFY(!view_->findChild<QToolButton*>("prev_page_btn")->isEnabled());
    QVERIFY(view_->findChild<QToolButton*>("next_page_btn")->isEnabled());

    // The current month with no search: both include-outlays boxes are ticked and subtract.
    std::string march = "date(date) BETWEEN '2025-03-01' AND '2025-03-31'";
    double paid = sql("SUM(CASE WHEN paid = 1 THEN total WHEN paid = 2 THEN paid_amount ELSE 0 END)", march);
    double unpaid =
        sql("SUM(CASE WHEN paid = 0 THEN total WHEN paid = 2 THEN total - paid_amount ELSE 0 END)", march);
    QCOMPARE(card("paid").toStdString(), money_text(currency_, paid - 150));
    QCOMPARE(card("unpaid").toStdString(), money_text(currency_, unpaid));
    QCOMPARE(card("discount").toStdString(), money_text(currency_, sql("SUM(MAX(discount, 0))", march)));
    QCOMPARE(card("surcharge").toStdString(),
             "+" + money_text(currency_, sql("SUM(MAX(-discount, 0))", march)));
    QCOMPARE(card("outlays").toStdString(), money_text(currency_, 150));
    QCOMPARE(card("all").toStdString(), money_text(currency_, paid + unpaid - 150));
    QVERIFY(view_->findChild<StatCard*>("all_card")->marked());

    // Unticking the total card's box stops the subtraction there only.
    wait_reload(view_, [&] { view_->findChild<QCheckBox*>("outlays_total_cb")->setChecked(false); });
    QCOMPARE(card("all").toStdString(), money_text(currency_, paid + unpaid));
    QCOMPARE(card("paid").toStdString(), money_text(currency_, paid - 150));

    // Rows are newest first, coloured by stage: a try-in row is amber.
    auto* first_number = table->item(0, 1);
    QCOMPARE(first_number->text().toStdString(), view_->dataset()[0].invoice_num);
}

void TestCasebookView::pager_moves_between_pages() {
    auto* info = view_->findChild<QLabel*>("page_info_text");
    auto* table = view_->findChild<QTableWidget*>("history_table");
    QTest::mouseClick(view_->findChild<QToolButton*>("next_page_btn"), Qt::LeftButton);
    QCOMPARE(info->text(), QString("2 / 6"));
    QCOMPARE(table->item(0, 1)->text().toStdString(), view_->dataset()[50].invoice_num);
    QTest::mouseClick(view_->findChild<QToolButton*>("last_page_btn"), Qt::LeftButton);
    QCOMPARE(info->text(), QString("6 / 6"));
    QVERIFY(!view_->findChild<QToolButton*>("next_page_btn")->isEnabled());
    QVERIFY(view_->findChild<QToolButton*>("first_page_btn")->isEnabled());
    QTest::mouseClick(view_->findChild<QToolButton*>("first_page_btn"), Qt::LeftButton);
    QCOMPARE(info->text(), QString("1 / 6"));
}

void TestCasebookView::stage_menu_narrows_rows_and_sums() {
    auto* stage_btn = view_->findChild<QToolButton*>("delivery_filter_btn");
    QAction* tryin = nullptr;
    for (QAction* a : stage_btn->menu()->actions())
        if (a->data().toString() == "tryin") tryin = a;
    QVERIFY(tryin);
    wait_reload(view_, [&] { tryin->trigger(); });
    QVERIFY(stage_btn->text().startsWith(tryin->text()));

    // The pager still counts every row; the page shows the try-in rows among its 50.
    QCOMPARE(view_->findChild<QLabel*>("page_info_text")->text(), QString("1 / 6"));
    auto* table = view_->findChild<QTableWidget*>("history_table");
    int expected = 0;
    for (std::size_t i = 0; i < 50; ++i) expected += view_->dataset()[i].id % 5 == 0;
    QCOMPARE(table->rowCount(), expected);
    for (int r = 0; r < table->rowCount(); ++r)
        QCOMPARE(table->item(r, 3)->background().color(), QColor(0xFF, 0xF8, 0xE1));

    // Sums of the try-in invoices of every payment state; no outlays are subtracted.
    std::string where = "date(date) BETWEEN '2025-03-01' AND '2025-03-31' AND id % 5 = 0";
    double paid = sql("SUM(CASE WHEN paid = 1 THEN total WHEN paid = 2 THEN paid_amount ELSE 0 END)", where);
    double unpaid =
        sql("SUM(CASE WHEN paid = 0 THEN total WHEN paid = 2 THEN total - paid_amount ELSE 0 END)", where);
    QCOMPARE(card("paid").toStdString(), money_text(currency_, paid));
    QCOMPARE(card("all").toStdString(), money_text(currency_, paid + unpaid));
    QVERIFY(!view_->findChild<QCheckBox*>("outlays_paid_cb")->isEnabled());
    QCOMPARE(card("outlays").toStdString(), money_text(currency_, 150));

    wait_reload(view_, [&] {
        QTest::mouseClick(view_->findChild<QToolButton*>("reset_filters_btn"), Qt::LeftButton);
    });
    QCOMPARE(view_->findChild<QTableWidget*>("history_table")->rowCount(), 50);
    QVERIFY(view_->findChild<QCheckBox*>("outlays_paid_cb")->isChecked());
}

void TestCasebookView::payment_card_filters_the_table_not_the_sums() {
    QString before = card("unpaid");
    QString paid_before = card("paid");
    auto* debt = view_->findChild<StatCard*>("unpaid_card");
    wait_reload(view_, [&] { QTest::mouseClick(debt, Qt::LeftButton); });
    QVERIFY(debt->marked());
    QVERIFY(!view_->findChild<StatCard*>("all_card")->marked());
    QCOMPARE(view_->dataset().size(), std::size_t(200));  // unpaid and partly paid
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
    QTest::qWait(1000);
    QCOMPARE(loaded.count(), 1);  // one reload for the burst of typing
    QCOMPARE(view_->dataset().size(), std::size_t(1));
    QCOMPARE(view_->dataset()[0].id, 7LL);
    // The cards count what the table finds, here by its internal number; a search subtracts no outlays.
    double paid = sql("CASE WHEN paid = 1 THEN total WHEN paid = 2 THEN paid_amount ELSE 0 END", "id = 7");
    QCOMPARE(card("paid").toStdString(), money_text(currency_, paid));
    QCOMPARE(card("all").toStdString(), money_text(currency_, 107));
    QVERIFY(!view_->findChild<QCheckBox*>("outlays_total_cb")->isEnabled());

    // A tick while the search holds text is undone.
    auto* box = view_->findChild<QCheckBox*>("outlays_paid_cb");
    box->setEnabled(true);
    box->setChecked(true);
    QVERIFY(!box->isChecked());
}

void TestCasebookView::period_moves_and_all_time() {
    auto* start = view_->findChild<QPushButton*>("start_date_btn");
    QString march_text = start->text();
    wait_reload(view_,
                [&] { QTest::mouseClick(view_->findChild<QToolButton*>("prev_month_btn"), Qt::LeftButton); });
    QCOMPARE(view_->dataset().size(), std::size_t(20));
    QVERIFY(start->text() != march_text);
    QVERIFY(!view_->findChild<QCheckBox*>("outlays_paid_cb")->isEnabled());  // not the current month

    wait_reload(view_, [&] { view_->findChild<QCheckBox*>("search_all_time_cb")->setChecked(true); });
    QCOMPARE(view_->dataset().size(), std::size_t(320));
    QCOMPARE(view_->findChild<QLabel*>("page_info_text")->text(), QString("1 / 7"));
    QVERIFY(!view_->findChild<QToolButton*>("prev_month_btn")->isEnabled());
    QVERIFY(!start->isEnabled());

    wait_reload(view_, [&] { view_->findChild<QCheckBox*>("search_all_time_cb")->setChecked(false); });
    QCOMPARE(view_->dataset().size(), std::size_t(20));  // the period comes back unchanged
    QVERIFY(start->isEnabled());
}

void TestCasebookView::number_mode_toggles_and_survives_a_restart() {
    auto* table = view_->findChild<QTableWidget*>("history_table");
    QString external_header = table->horizontalHeaderItem(1)->text();
    wait_reload(view_, [&] { emit table->horizontalHeader()->sectionClicked(1); });
    QCOMPARE(view_->num_mode(), std::string("internal"));
    QVERIFY(table->horizontalHeaderItem(1)->text() != external_header);
    long long first_id = view_->dataset()[0].id;
    QCOMPARE(table->item(0, 1)->text().toStdString(), casestore::format_internal_number(first_id));
    QCOMPARE(num_mode_of(load_history_settings(env_->dir() / "salary_settings.json")),
             std::string("internal"));

    // A new screen starts in the stored mode.
    page_->clear_views();
    view_ = open_view();
    table = view_->findChild<QTableWidget*>("history_table");
    QCOMPARE(view_->num_mode(), std::string("internal"));
    QVERIFY(table->horizontalHeaderItem(1)->text() != external_header);
    QCOMPARE(table->item(0, 1)->text().toStdString(),
             casestore::format_internal_number(view_->dataset()[0].id));

    wait_reload(view_, [&] { emit table->horizontalHeader()->sectionClicked(1); });
    QCOMPARE(table->horizontalHeaderItem(1)->text(), external_header);
    QCOMPARE(table->item(0, 1)->text().toStdString(), view_->dataset()[0].invoice_num);
}

void TestCasebookView::failed_read_keeps_what_was_shown() {
    auto* table = view_->findChild<QTableWidget*>("history_table");
    QString first = table->item(0, 1)->text();
    QString total = card("all");
    fs::path store = env_->history_path();
    fs::rename(store, store.string() + ".away");
    fs::create_directories(store);  // a folder where the store should be

    QSignalSpy failed(view_, &HistoryView::reload_failed);
    QTest::mouseClick(view_->findChild<StatCard*>("paid_card"), Qt::LeftButton);
    QVERIFY(failed.wait(10000));
    QCOMPARE(table->rowCount(), 50);
    QCOMPARE(table->item(0, 1)->text(), first);
    QCOMPARE(card("all"), total);
    QCOMPARE(view_->dataset().size(), std::size_t(300));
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
    auto* table = dialog->findChild<QTableWidget*>("stats_dlg_table");
    QCOMPARE(table->rowCount(), 2);
    Sql db(env_->history_path());
    auto rows = db.rows(
        "SELECT i.work_type, SUM(i.quantity), SUM(i.total_item) FROM invoice_items i JOIN invoices h "
        "ON i.invoice_id = h.id WHERE h.date LIKE '2025-03-%' GROUP BY i.work_type "
        "ORDER BY SUM(i.total_item) DESC");
    for (int r = 0; r < 2; ++r) {
        QCOMPARE(table->item(r, 0)->text().toStdString(), rows[r][0].as_text());
        QCOMPARE(table->item(r, 1)->text().toStdString(), std::to_string(rows[r][1].as_int()));
        QCOMPARE(table->item(r, 2)->text().toStdString(), formats::money(rows[r][2].as_real(), currency_));
    }
    QSignalSpy again(dialog, &StatsDialog::refreshed);
    QTest::mouseClick(dialog->findChild<QToolButton*>("stats_prev_month_btn"), Qt::LeftButton);
    QVERIFY(again.wait(10000));
    QCOMPARE(table->rowCount(), 2);
    QCOMPARE(table->item(0, 1)->text().toInt() + table->item(1, 1)->text().toInt(), 20);
}

void TestCasebookView::picked_day_is_used_as_picked() {
    auto* start = view_->findChild<QPushButton*>("start_date_btn");
    QTest::mouseClick(start, Qt::LeftButton);
    auto* calendar = start->findChild<QCalendarWidget*>("date_picker_calendar");
    QVERIFY(calendar);
    wait_reload(view_, [&] { emit calendar->clicked(QDate(2025, 3, 10)); });
    auto profile = database::get_my_info();
    QCOMPARE(start->text().toStdString(),
             format_date_for_display({2025, 3, 10}, profile.tooth_system, profile.language));
    std::string earliest = "9999";
    for (const auto& row : view_->dataset()) earliest = std::min(earliest, row.date);
    QCOMPARE(earliest.substr(0, 10), std::string("2025-03-10"));
    QVERIFY(!view_->findChild<QCheckBox*>("outlays_paid_cb")->isEnabled());  // no longer the whole month
}

void TestCasebookView::an_overtaken_reload_is_dropped() {
    QSignalSpy loaded(view_, &HistoryView::reloaded);
    auto* prev = view_->findChild<QToolButton*>("prev_month_btn");
    QTest::mouseClick(prev, Qt::LeftButton);  // February, overtaken at once by
    QTest::mouseClick(prev, Qt::LeftButton);  // January, which has no invoices
    QVERIFY(loaded.wait(10000));
    QTest::qWait(300);
    QCOMPARE(loaded.count(), 1);
    QVERIFY(view_->dataset().empty());
    QCOMPARE(view_->findChild<QTableWidget*>("history_table")->rowCount(), 0);
    QCOMPARE(view_->findChild<QLabel*>("page_info_text")->text(), QString("1 / 1"));
    QVERIFY(!view_->findChild<QWidget*>("pagination_row")->isVisibleTo(view_));
}

void TestCasebookView::patient_cell_opens_the_invoices_folder() {
    std::vector<std::string> opened;
    config::set_file_opener([&](const std::string& path) {
        opened.push_back(path);
        return config::OpenResult{};
    });
    const HistoryRow& first = view_->dataset()[0];
    fs::path data = env_->dir() / "Data";
    fs::create_directories(data / first.invoice_num / "photos");  // made before the patient had a name
    fs::create_directories(data / (first.invoice_num + "1_Other"));
    auto* table = view_->findChild<QTableWidget*>("history_table");
    emit table->cellClicked(0, 5);
    QTRY_COMPARE(opened.size(), std::size_t(1));
    config::set_file_opener({});
    fs::path expected = data / (first.invoice_num + "_" + first.patient);
    QCOMPARE(opened[0], expected.string());
    QVERIFY(fs::is_directory(expected / "photos"));
    QVERIFY(!fs::exists(data / first.invoice_num));
    QVERIFY(fs::exists(data / (first.invoice_num + "1_Other")));

    // The next reload marks the invoice's folder as holding something.
    wait_reload(view_, [&] { view_->reload(); });
    QVERIFY(table->item(0, 5)->data(Qt::UserRole + 2).toBool());
    QVERIFY(!table->item(1, 5)->data(Qt::UserRole + 2).toBool());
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

    // A settings file that holds no object is left alone; the mode still switches for this screen.
    auto* table = view_->findChild<QTableWidget*>("history_table");
    wait_reload(view_, [&] { emit table->horizontalHeader()->sectionClicked(1); });
    QCOMPARE(view_->num_mode(), std::string("internal"));
    QVERIFY(page_->current_notice());
    std::ifstream in(env_->dir() / "salary_settings.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    QCOMPARE(text, std::string("[1, 2]"));
}

void TestCasebookView::the_module_builds_the_screen() {
    ui::ScreenModules modules(QStringLiteral(QUORVEL_SCREENS_DIR));
    ui::ScreenPlugin* plugin = modules.find(QStringLiteral("casebook"));
    QVERIFY2(plugin, qPrintable(modules.error(QStringLiteral("casebook"))));
    QWidget* view = plugin->create_view(page_.get(), {});
    QCOMPARE(view->objectName(), QString("history_view"));
    QSignalSpy loaded(view, SIGNAL(reloaded()));
    page_->push_view("/history", view);
    QVERIFY(loaded.wait(10000));
    QCOMPARE(view->findChild<QLabel*>("page_info_text")->text(), QString("1 / 1"));  // today's month: empty
}

QTEST_MAIN(TestCasebookView)
#include "test_view.moc"
