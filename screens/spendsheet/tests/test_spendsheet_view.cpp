// The outlays and salaries screen driven as a user drives it, on a real history store in local
// mode and in client mode against the network server on 127.0.0.1.
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>
#include <QtTest>
#include <atomic>
#include <fstream>
#include <memory>

#include "casestore/casestore.h"
#include "config/config.h"
#include "database/queries.h"
#include "spendsheet/view/spendsheet_view.h"
#include "store_env/store_env.h"
#include "testkit/shown_text.h"
#include "testkit/stand_in_opener.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/screen_context.h"
#include "ui/screen_modules.h"
#include "ui/screen_plugin.h"
#include "ui/widgets.h"
#include "ui/worker.h"

using namespace spendsheet;
using casestore_test::Mode;
using casestore_test::Sql;
using casestore_test::StoreEnv;

namespace {

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A store with two technicians' work and the screen open on it, in English; the invoices are
// dated in the current month.
class Screen {
  public:
    explicit Screen(Mode mode, const std::optional<std::string>& settings_text = std::nullopt) : env(mode) {
        casestore::init_casestore(database::Stores::from_config().history(), true);
        for (const char* font : {"DejaVuSans.ttf", "DejaVuSansMono-Bold.ttf"})
            std::filesystem::copy_file(std::filesystem::path(QUORVEL_SOURCE_DIR) / "assets" / font,
                                       env.dir() / "bundle" / font,
                                       std::filesystem::copy_options::overwrite_existing);
        database::reset_my_info_schema_check();
        database::get_my_info(database::Stores::from_config().main());
        database::save_app_settings(database::Stores::from_config().main(), "$", "en", "ISO");
        Sql(env.main_path()).exec("UPDATE My_Info SET technicians = 'Ann, Bob'");
        if (settings_text) StoreEnv::write_file(env.dir() / "salary_settings.json", *settings_text);
        Sql db(env.history_path());
        std::string day = QDate::currentDate().toString(QStringLiteral("yyyy-MM-01 10:00")).toStdString();
        db.rows(
            "INSERT INTO invoices (id, invoice_num, date, total, paid, is_delivered, technician) VALUES "
            "(1, 'A-1', ?, 500, 0, 1, ''), (2, 'A-2', ?, 300, 0, 1, ''), (3, 'A-3', ?, 900, 0, 0, 'Ann')",
            {day, day, day});
        db.exec(
            "INSERT INTO technician_jobs (invoice_id, tech_name, process, qty, price, is_paid_to_tech) "
            "VALUES "
            "(1, 'Ann', 'Crown', 1, 0, 0), (2, 'Ann', 'Model', 2, 150, 0)");

        page = std::make_unique<ui::Page>();
        page->resize(1366, 900);
        page->show();
        ui::ScreenContext context(database::Stores::from_config());
        context.set_profile(database::get_my_info(context.stores().main()));  // as the shell reads it
        view = new SpendsheetView(page.get(), context);
        page->push_view(QStringLiteral("/outlays"), view);
        page->refresh();
        QTRY_VERIFY(view->built());
        QTRY_VERIFY(table()->isVisible());
    }

    template <class T>
    T* find(const char* name) const {
        auto* w = view->findChild<T*>(QLatin1String(name));
        if (!w) qFatal("no %s", name);
        return w;
    }
    QTableView* table() const { return find<QTableView>("outlays_table"); }
    QString cell(int row, int column) const { return table()->model()->index(row, column).data().toString(); }
    QLineEdit* salary() const { return find<QLineEdit>("salary_input"); }
    void choose(const char* dropdown, const QString& key) {
        auto* dd = find<ui::Dropdown>(dropdown);
        dd->set_value(key);
        emit dd->combo()->activated(dd->combo()->currentIndex());
    }
    QString notice_text() const {
        return page->current_notice() ? page->current_notice()->text() : QString();
    }
    QColor notice_color() const {
        return page->current_notice() ? page->current_notice()->background() : QColor();
    }

    StoreEnv env;
    std::unique_ptr<ui::Page> page;
    SpendsheetView* view = nullptr;
};

void add_modes() {
    QTest::addColumn<int>("mode");
    QTest::newRow("local") << static_cast<int>(Mode::local);
    QTest::newRow("client") << static_cast<int>(Mode::client);
}

Mode mode_param() {
    QFETCH(int, mode);
    return static_cast<Mode>(mode);
}

}  // namespace

class TestSpendsheet : public QObject {
    Q_OBJECT
  private slots:
    // The application finds the screen by its module name; the back button leads to the history.
    void plugin_builds_the_screen() {
        StoreEnv env(Mode::local);
        casestore::init_casestore(database::Stores::from_config().history(), true);
        ui::Page page;
        ui::ScreenModules modules(QStringLiteral(QUORVEL_SCREENS_DIR));
        ui::ScreenPlugin* plugin = modules.find(QStringLiteral("spendsheet"));
        QVERIFY2(plugin, qPrintable(modules.error(QStringLiteral("spendsheet"))));
        QWidget* view = plugin->create_view(&page, ui::ScreenContext(database::Stores::from_config()));
        page.push_view(QStringLiteral("/outlays"), view);
        QCOMPARE(view->objectName(), QStringLiteral("spendsheet_view"));
        QTRY_VERIFY(static_cast<SpendsheetView*>(view)->built());
        view->findChild<QToolButton*>(QStringLiteral("back_btn"))->click();
        QCOMPARE(page.route(), QStringLiteral("/history"));
    }

    // Building writes the all-time key into the shared file (both keys when there is no file yet); a
    // file that does not parse is kept.
    void settings_file_at_build() {
        {
            Screen s(Mode::local, std::string(R"({"history_num_mode": "internal"})"));
            auto file = s.env.dir() / "salary_settings.json";
            QTRY_COMPARE(read_file(file),
                         std::string(R"({"history_num_mode": "internal", "salary_all_time": true})"));
            QVERIFY(s.find<QCheckBox>("all_time_calc_cb")->isChecked());
            QVERIFY(!s.find<DateButton>("start_date_btn")->isEnabled());
            s.choose("salary_condition_dd", QStringLiteral("delivered_paid"));
            QTRY_COMPARE(
                read_file(file),
                std::string(
                    R"({"history_num_mode": "internal", "salary_all_time": true, "salary_cond": "delivered_paid"})"));
            s.find<QCheckBox>("all_time_calc_cb")->click();
            QVERIFY(s.find<DateButton>("start_date_btn")->isEnabled());
            QTRY_COMPARE(
                read_file(file),
                std::string(
                    R"({"history_num_mode": "internal", "salary_all_time": false, "salary_cond": "delivered_paid"})"));
        }
        {
            // No file yet: the first build writes both of the panel's keys.
            Screen first(Mode::local);
            std::atomic<bool> written{false};
            ui::write_in_order([&written] { written = true; });
            QTRY_VERIFY(written);
            QCOMPARE(read_file(first.env.dir() / "salary_settings.json"),
                     std::string(R"({"salary_all_time": true, "salary_cond": "delivered"})"));
        }
        Screen broken(Mode::local, std::string("{\"history_num_mode\": "));
        // The screen's writes run in order off the UI thread: once a later one has run, they all have.
        std::atomic<bool> drained{false};
        ui::write_in_order([&drained] { drained = true; });
        QTRY_VERIFY(drained);
        QCOMPARE(read_file(broken.env.dir() / "salary_settings.json"),
                 std::string("{\"history_num_mode\": "));
    }

    void salary_and_posting_data() { add_modes(); }
    void salary_and_posting() {
        Screen s(mode_param());
        s.find<QPushButton>("salary_header")->click();
        QVERIFY(!s.find<QWidget>("salary_body")->isHidden());
        s.choose("tech_dropdown", QStringLiteral("Ann"));
        QTRY_COMPARE(s.salary()->text(), QStringLiteral("350.00"));
        QCOMPARE(s.find<QLabel>("work_sum_value")->text(), QStringLiteral("800.00"));
        s.find<QToolButton>("add_salary_btn")->click();
        QTRY_COMPARE(s.notice_text(), QStringLiteral("✅ All changes saved successfully!"));
        QTRY_COMPARE(s.salary()->text(), QStringLiteral("0.00"));
        QVERIFY(s.find<QWidget>("salary_body")->isHidden());  // the panel closed
        QTRY_COMPARE(s.table()->model()->rowCount(), 1);
        QString start = s.find<DateButton>("start_date_btn")->text();
        QString end = s.find<DateButton>("end_date_btn")->text();
        QCOMPARE(s.cell(0, 1), QStringLiteral("Salary: Ann (%1 / %2)").arg(start, end));
        QCOMPARE(s.cell(0, 2), QStringLiteral("$ 350.00"));
        Sql db(s.env.history_path());
        QCOMPARE(
            db.value(
                  "SELECT COUNT(*) FROM technician_jobs WHERE is_paid_to_tech = 1 AND outlay_id IS NOT NULL")
                .as_int(),
            2LL);

        // Deleting the salary outlay makes the jobs unpaid again; the salary is recomputed.
        static_cast<QToolButton*>(s.table()->indexWidget(s.table()->model()->index(0, 3)))->click();
        QDialog* dlg = s.page->dialog_tagged(QStringLiteral("del_outlay_dlg"));
        QVERIFY(dlg);
        // Enter answers the question with its action, as a click on it would.
        QVERIFY(QTest::qWaitForWindowExposed(dlg));
        QTest::keyClick(dlg->focusWidget() ? dlg->focusWidget() : dlg, Qt::Key_Return);
        QTRY_COMPARE(s.table()->model()->rowCount(), 0);
        QTRY_COMPARE(s.salary()->text(), QStringLiteral("350.00"));
    }

    // A posting is bound to the choices it was computed for; a failed read clears the figures.
    void stale_plan_and_failed_read_data() { add_modes(); }
    void stale_plan_and_failed_read() {
        Screen s(mode_param());
        s.choose("tech_dropdown", QStringLiteral("Ann"));
        QTRY_COMPARE(s.salary()->text(), QStringLiteral("350.00"));
        // The condition changes without its handler (as while a recalculation is pending).
        s.find<ui::Dropdown>("salary_condition_dd")->set_value(QStringLiteral("delivered_paid"));
        s.find<QToolButton>("add_salary_btn")->click();
        QTRY_COMPARE(
            s.notice_text(),
            QStringLiteral(
                "The amount was computed for another technician or period; it has been computed again."));
        QTRY_COMPARE(s.salary()->text(), QStringLiteral("0.00"));
        QCOMPARE(Sql(s.env.history_path()).count("outlays"), 0LL);

        // Jobs paid meanwhile by another installation: nothing is stored and a red notice says so.
        s.choose("salary_condition_dd", QStringLiteral("delivered"));
        QTRY_COMPARE(s.salary()->text(), QStringLiteral("350.00"));
        Sql(s.env.history_path()).exec("UPDATE technician_jobs SET is_paid_to_tech = 1 WHERE invoice_id = 1");
        s.find<QToolButton>("add_salary_btn")->click();
        QTRY_VERIFY(
            s.notice_text().startsWith(QStringLiteral("The salary was not posted, nothing was stored")));
        QCOMPARE(s.notice_color(), ui::color::RED_600.q());
        QCOMPARE(Sql(s.env.history_path()).count("outlays"), 0LL);
        QTRY_COMPARE(s.salary()->text(), QStringLiteral("300.00"));

        Sql(s.env.history_path()).exec("ALTER TABLE technician_jobs RENAME TO jobs_elsewhere");
        s.choose("tech_dropdown", QStringLiteral("Bob"));
        QTRY_VERIFY(s.notice_text().startsWith(QStringLiteral("The technician's work could not be read")));
        QCOMPARE(s.notice_color(), ui::color::RED_600.q());
        QCOMPARE(s.salary()->text(), QString());
        s.find<QToolButton>("add_salary_btn")->click();  // nothing to post
        QCOMPARE(Sql(s.env.history_path()).count("outlays"), 0LL);
    }

    void work_details_dialog_data() { add_modes(); }
    void work_details_dialog() {
        Screen s(mode_param());
        s.find<QPushButton>("details_btn")->click();  // no technician: nothing
        QVERIFY(!s.page->dialog_tagged(QStringLiteral("tech_work_dlg")));
        s.choose("tech_dropdown", QStringLiteral("Ann"));
        QTRY_COMPARE(s.salary()->text(), QStringLiteral("350.00"));
        s.find<QPushButton>("details_btn")->click();
        QTRY_VERIFY(s.page->dialog_tagged(QStringLiteral("tech_work_dlg")));
        QDialog* dlg = s.page->dialog_tagged(QStringLiteral("tech_work_dlg"));
        auto* table = dlg->findChild<QTableWidget*>(QStringLiteral("details_table"));
        QCOMPARE(table->rowCount(), 3);  // two ready jobs and the undelivered invoice's waiting one
        auto* total = dlg->findChild<ui::TextField*>(QStringLiteral("dlg_salary_total_field"));
        QCOMPARE(total->text(), QStringLiteral("350.00"));
        for (int r = 0; r < table->rowCount(); ++r)
            if (table->item(r, 2)->text() == QStringLiteral("Model"))
                QCOMPARE(table->item(r, 5)->text(), QStringLiteral("300.00"));

        auto* percent = dlg->findChild<ui::TextField*>(QStringLiteral("dlg_percent_input"));
        percent->edit()->selectAll();
        QTest::keyClicks(percent->edit(), QStringLiteral("20"));
        QCOMPARE(total->text(), QStringLiteral("400.00"));
        QCOMPARE(s.salary()->text(), QStringLiteral("400.00"));

        // A percent for one invoice alone.
        QLineEdit* row_pct = nullptr;
        for (auto* f : table->findChildren<QLineEdit*>(QStringLiteral("row_percent"))) row_pct = f;
        QVERIFY(row_pct);
        row_pct->setText(QStringLiteral("12.5"));
        emit row_pct->editingFinished();
        QTRY_COMPARE(total->text(), QStringLiteral("362.50"));

        // A hand-typed total goes into the payout field with "," read as ".".
        total->edit()->clear();
        QTest::keyClicks(total->edit(), QStringLiteral("1234,5"));
        QCOMPARE(s.salary()->text(), QStringLiteral("1234.5"));

        // Reopening leaves exactly one dialog, starting from the last percent.
        QPointer<QDialog> old(dlg);
        s.find<QPushButton>("details_btn")->click();
        QTRY_VERIFY(!old);
        QTRY_VERIFY(s.page->dialog_tagged(QStringLiteral("tech_work_dlg")));
        auto* again = s.page->dialog_tagged(QStringLiteral("tech_work_dlg"));
        QCOMPARE(again->findChild<ui::TextField*>(QStringLiteral("dlg_percent_input"))->text(),
                 QStringLiteral("20"));

        // An invoice cell writes that invoice's work sheet and opens it.
        std::string opened;
        config::set_file_opener([&opened](const std::string& path) {
            opened = path;
            return config::OpenResult{};
        });
        auto* cell = again->findChild<QPushButton*>(QStringLiteral("invoice_cell"));
        QVERIFY(cell);
        cell->click();
        QTRY_VERIFY(!opened.empty());
        config::set_file_opener({});
        QVERIFY(QString::fromStdString(opened).contains(QStringLiteral("Invoice_Internal_A-")));
        QVERIFY(std::filesystem::file_size(opened) > 1000);

        // No viewer on this desktop (xdg-open exits 3): the screen says where the written sheet is.
        testkit::StandInOpener no_viewer(3);
        cell->click();
        QTRY_VERIFY_WITH_TIMEOUT(no_viewer.started(), 20000);
        QTRY_VERIFY2(s.notice_text().contains(QString::fromStdString(opened)), qPrintable(s.notice_text()));
    }

    // A second percent job of an invoice gets its own figure, a job without a paid mark is listed,
    // and a process named with markup shows as its own characters.
    void work_details_list_each_job() {
        Screen s(Mode::local);
        const QString name = testkit::markup_name();
        Sql(s.env.history_path())
            .rows(
                "INSERT INTO technician_jobs (invoice_id, tech_name, process, qty, price, is_paid_to_tech) "
                "VALUES (1, 'Ann', ?, 1, 0, 0), (2, 'Ann', 'Polish', 1, 20, NULL)",
                {name.toStdString()});
        s.choose("tech_dropdown", QStringLiteral("Ann"));
        QTRY_COMPARE(s.salary()->text(), QStringLiteral("350.00"));  // the rule: invoice 1 once
        s.find<QPushButton>("details_btn")->click();
        QTRY_VERIFY(s.page->dialog_tagged(QStringLiteral("tech_work_dlg")));
        QDialog* dlg = s.page->dialog_tagged(QStringLiteral("tech_work_dlg"));
        auto* table = dlg->findChild<QTableWidget*>(QStringLiteral("details_table"));
        QStringList salaries;
        for (int r = 0; r < table->rowCount(); ++r) salaries << table->item(r, 5)->text();
        // Crown and the markup process of invoice 1 (10 % of 500 each), Model, Polish, the waiting one.
        salaries.sort();
        QCOMPARE(salaries, (QStringList{"0.00", "20.00", "300.00", "50.00", "50.00"}));
        QCOMPARE(dlg->findChild<ui::TextField*>(QStringLiteral("dlg_salary_total_field"))->text(),
                 QStringLiteral("420.00"));
        QCOMPARE(s.salary()->text(), QStringLiteral("420.00"));
        const testkit::ShownText shown = testkit::labels_showing(table, name);
        QVERIFY2(shown.as_markup.isEmpty(), qPrintable(shown.as_markup.join(" | ")));
        QCOMPARE(shown.literal, 1);
    }

    void outlay_entry_data() { add_modes(); }
    void outlay_entry() {
        Screen s(mode_param());
        s.find<QPushButton>("outlay_header")->click();
        QTest::keyClicks(s.find<ui::TextField>("purpose_input")->edit(), QStringLiteral("Gypsum"));
        s.find<QToolButton>("add_btn")->click();
        QCOMPARE(s.notice_text(), QStringLiteral("System Error"));
        QTest::keyClicks(s.find<ui::TextField>("amount_input")->edit(), QStringLiteral("12a5"));
        QCOMPARE(s.find<ui::TextField>("amount_input")->text(), QStringLiteral("125"));
        // The picked day is the day stored, with no day added.
        QDate picked = QDate::currentDate().addDays(-QDate::currentDate().day() + 4);
        s.find<DateButton>("date_btn")->pick(picked);
        s.find<QToolButton>("add_btn")->click();
        QTRY_COMPARE(s.table()->model()->rowCount(), 1);
        QCOMPARE(Sql(s.env.history_path()).value("SELECT date FROM outlays").as_text(),
                 picked.toString(QStringLiteral("yyyy-MM-dd")).toStdString());
        QCOMPARE(s.find<QLabel>("table_total_sum_text")->text(), QStringLiteral("$ 125.00"));
        QVERIFY(s.find<ui::TextField>("purpose_input")->text().isEmpty());

        // The previous month has no outlays; all time lists every one.
        s.find<QToolButton>("table_prev_btn")->click();
        QTRY_COMPARE(s.table()->model()->rowCount(), 0);
        QCOMPARE(s.find<QLabel>("table_total_sum_text")->text(), QStringLiteral("$ 0.00"));
        s.find<QCheckBox>("table_all_time_cb")->click();
        QTRY_COMPARE(s.table()->model()->rowCount(), 1);
        QVERIFY(!s.find<QToolButton>("table_prev_btn")->isEnabled());
    }
};

QTEST_MAIN(TestSpendsheet)
#include "test_spendsheet_view.moc"
