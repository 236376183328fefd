// The outlays and salaries screen driven as a user drives it, on a real history store in local
// mode and in client mode against the network server on 127.0.0.1.
#include <QAccessible>
#include <QApplication>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <utility>

#include "casestore/casestore.h"
#include "config/config.h"
#include "database/queries.h"
#include "lossy_proxy/lossy_proxy.h"
#include "phrasebook/phrasebook.h"
#include "spendsheet/view/details_table.h"
#include "spendsheet/view/spendsheet_view.h"
#include "store_env/store_env.h"
#include "testkit/confirm_keys.h"
#include "testkit/keyboard.h"
#include "testkit/memory.h"
#include "testkit/settings_lock.h"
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
    // `server_url`, when given, is where the screen reaches the server (a proxy before it);
    // `away_at_open`, when given, is that proxy, set away just as the screen opens (the screen is
    // then not waited for until it shows its list).
    explicit Screen(Mode mode, const std::optional<std::string>& settings_text = std::nullopt,
                    const std::string& lang = "en", const std::string& server_url = {},
                    testing_proxy::LossyProxy* away_at_open = nullptr)
        : env(mode) {
        casestore::init_casestore(database::Stores::from_config().history(), true);
        for (const char* font : {"DejaVuSans.ttf", "DejaVuSansMono-Bold.ttf"})
            std::filesystem::copy_file(std::filesystem::path(QUORVEL_SOURCE_DIR) / "assets" / font,
                                       env.dir() / "bundle" / font,
                                       std::filesystem::copy_options::overwrite_existing);
        database::reset_my_info_schema_check();
        database::get_my_info(database::Stores::from_config().main());
        database::save_app_settings(database::Stores::from_config().main(), "$", lang, "ISO");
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
        ui::ScreenContext context(server_url.empty()
                                      ? database::Stores::from_config()
                                      : database::Stores::client_of(env.main_path(), env.history_path(),
                                                                    server_url, config::DEFAULT_API_TOKEN));
        context.set_profile(database::get_my_info(context.stores().main()));  // as the shell reads it
        if (away_at_open) away_at_open->set_away(true);
        view = new SpendsheetView(page.get(), context);
        page->push_view(QStringLiteral("/outlays"), view);
        page->refresh();
        QTRY_VERIFY(view->built());
        if (!away_at_open) QTRY_VERIFY(table()->isVisible());
    }

    // Opens the outlay form and types its purpose and amount by keys; the add button.
    QToolButton* type_outlay(const QString& purpose, const QString& amount) const {
        find<QPushButton>("outlay_header")->click();
        for (const auto& [field, text] :
             {std::pair{"purpose_input", purpose}, std::pair{"amount_input", amount}}) {
            QLineEdit* edit = find<ui::TextField>(field)->edit();
            edit->setFocus();
            QTest::keyClicks(edit, text);
        }
        return find<QToolButton>("add_btn");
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
    // The line that stands in the list's place while it is not read, and the list's sum.
    QLabel* unread() const { return find<QLabel>("read_failed"); }
    QString sum() const { return find<QLabel>("table_total_sum_text")->text(); }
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

// The work-details dialog of the chosen technician, opened by its button, and its table.
struct Details {
    QDialog* dlg = nullptr;
    QTableView* table = nullptr;
    DetailsModel* model = nullptr;

    // The first row whose `column` shows `text`; -1 for none.
    int row_of(int column, const QString& text) const {
        for (int r = 0; r < model->rowCount(); ++r)
            if (model->index(r, column).data().toString() == text) return r;
        return -1;
    }
    QModelIndex at(int row, int column) const { return model->index(row, column); }
    void click(const QModelIndex& index) const {
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(index).center());
    }
    // The percent field open in the table, if any (a closed one is hidden until it is deleted).
    QLineEdit* editor() const {
        for (QLineEdit* field : table->findChildren<QLineEdit*>(QStringLiteral("row_percent")))
            if (field->isVisible()) return field;
        return nullptr;
    }
    ui::TextField* field(const char* name) const {
        return dlg->findChild<ui::TextField*>(QLatin1String(name));
    }
    QString total() const { return field("dlg_salary_total_field")->text(); }
    QAccessibleInterface* cell(int row, int column) const {
        return QAccessible::queryAccessibleInterface(table)->tableInterface()->cellAt(row, column);
    }
};

// The dialog once it is shown; `press` presses the details button first.
Details open_details(Screen& s, bool press = true) {
    if (press) s.find<QPushButton>("details_btn")->click();
    if (!QTest::qWaitFor([&] { return s.page->dialog_tagged(QStringLiteral("tech_work_dlg")) != nullptr; }))
        qFatal("no work-details dialog");
    Details d;
    d.dlg = s.page->dialog_tagged(QStringLiteral("tech_work_dlg"));
    d.table = d.dlg->findChild<QTableView*>(QStringLiteral("details_table"));
    d.model = qobject_cast<DetailsModel*>(d.table->model());
    if (!d.model || !QTest::qWaitForWindowActive(d.dlg)) qFatal("work-details dialog not shown");
    return d;
}

// Records the documents the screen opens, in place of the desktop's viewer.
struct OpenedFiles {
    OpenedFiles() {
        config::set_file_opener([this](const std::string& path) {
            paths.push_back(path);
            return config::OpenResult{};
        });
    }
    ~OpenedFiles() { config::set_file_opener({}); }
    QString last() const { return paths.empty() ? QString() : QString::fromStdString(paths.back()); }
    std::vector<std::string> paths;
};

// What the notice bars said for the user to read: the texts of the bars that stood their time (or
// stand now). A bar taken away by the next one while its time was left said nothing readable: it
// may have stood for no time at all, as when two results arrive in the same turn of the event loop.
class ReadNotices : public QObject {
  public:
    explicit ReadNotices(ui::Page* page) : page_(page) { qApp->installEventFilter(this); }
    ~ReadNotices() override { qApp->removeEventFilter(this); }
    bool said(const QString& text) const {
        const ui::Notice* now = page_->current_notice();
        return std::any_of(read_.begin(), read_.end(), [&](const QString& t) { return t.contains(text); }) ||
               (now && now->isVisible() && now->text().contains(text));
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Hide)
            if (auto* bar = qobject_cast<ui::Notice*>(watched)) {
                const QTimer* time = bar->findChild<QTimer*>();
                if (!time || !time->isActive()) read_ << bar->text();
            }
        return false;
    }

  private:
    ui::Page* page_;
    QStringList read_;
};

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

    // The all-time box pressed while the settings file takes no change (nobody can make its lock
    // file, the superuser included): the box shows the stored choice again, and the window says in
    // its language that the choice was not stored, the library's words after it.
    void an_all_time_choice_that_is_not_stored_goes_back_and_says_why() {
        Screen s(Mode::local, std::string(R"({"salary_all_time": true, "salary_cond": "delivered"})"), "uk");
        const auto file = s.env.dir() / "salary_settings.json";
        std::atomic<bool> drained{false};
        ui::write_in_order([&drained] { drained = true; });
        QTRY_VERIFY(drained);
        const std::string before = read_file(file);
        testkit::SettingsLockBlocked blocked(file);
        s.find<QPushButton>("salary_header")->click();
        auto* box = s.find<QCheckBox>("all_time_calc_cb");
        QVERIFY(box->isChecked());
        box->setFocus();
        QTRY_VERIFY(box->hasFocus());
        QVERIFY(testkit::press_on_focus(Qt::Key_Space));
        const QString why = QString::fromStdString(phrasebook::get_t(
            "salary_setting_not_saved", "uk", {{"ex", phrasebook::get_t("reason_in_the_way", "uk")}}));
        QTRY_COMPARE(s.notice_text(), why);
        QVERIFY(box->isChecked());
        QVERIFY(!s.find<DateButton>("start_date_btn")->isEnabled());
        QCOMPARE(read_file(file), before);
    }

    // Two choices made while another program holds the settings file's lock: the all-time box's write
    // waits the whole limit and is given up, the condition's write runs after the holder let go and
    // is stored. Each control shows what the file holds once its own write has ended: the box the
    // stored choice, the condition the new one.
    void two_choices_under_a_held_lock_each_show_what_the_file_holds() {
        Screen s(Mode::local, std::string(R"({"salary_all_time": true, "salary_cond": "delivered"})"), "en");
        const auto file = s.env.dir() / "salary_settings.json";
        std::atomic<bool> drained{false};
        ui::write_in_order([&drained] { drained = true; });
        QTRY_VERIFY(drained);
        testkit::SettingsLockHolder holder(file);
        QVERIFY(holder.holds());
        s.find<QPushButton>("salary_header")->click();
        auto* box = s.find<QCheckBox>("all_time_calc_cb");
        box->setFocus();
        QTRY_VERIFY(box->hasFocus());
        QVERIFY(testkit::press_on_focus(Qt::Key_Space));
        QVERIFY(!box->isChecked());
        // The condition's write waits behind the box's until the holder has let go.
        struct LetGo {
            std::promise<void> open;
            bool opened = false;
            void release() {
                if (!std::exchange(opened, true)) open.set_value();
            }
            ~LetGo() { release(); }
        } let_go;
        ui::write_in_order([wait = let_go.open.get_future().share()] { wait.wait(); });
        s.choose("salary_condition_dd", QStringLiteral("delivered_paid"));
        const QString why = QString::fromStdString(phrasebook::get_t(
            "salary_setting_not_saved", "en", {{"ex", phrasebook::get_t("settings_held", "en")}}));
        QTRY_COMPARE_WITH_TIMEOUT(s.notice_text(), why, 15000);
        QVERIFY(box->isChecked());
        QCOMPARE(s.find<ui::Dropdown>("salary_condition_dd")->value(), QStringLiteral("delivered_paid"));
        holder.release();
        let_go.release();
        std::atomic<bool> written{false};
        ui::write_in_order([&written] { written = true; });
        QTRY_VERIFY(written);
        QCOMPARE(read_file(file),
                 std::string(R"({"salary_all_time": true, "salary_cond": "delivered_paid"})"));
        QTest::qWait(50);  // anything the writes told has reached the window
        QVERIFY(box->isChecked());
        QVERIFY(!s.find<DateButton>("start_date_btn")->isEnabled());
        QCOMPARE(s.find<ui::Dropdown>("salary_condition_dd")->value(), QStringLiteral("delivered_paid"));
        QCOMPARE(s.notice_text(), why);
    }

    // Another program on the same settings file makes a salary choice after this screen read the
    // file and before its build stored the file's keys: the build keeps that program's choice.
    void a_build_keeps_another_programs_choice_data() {
        QTest::addColumn<QString>("before");  // empty: no file
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");  // JSON
        QTest::addColumn<QString>("after");
        QTest::newRow("the choice changed") << R"({"salary_all_time": true, "salary_cond": "delivered"})"
                                            << "salary_all_time"
                                            << "false"
                                            << R"({"salary_all_time": false, "salary_cond": "delivered"})";
        QTest::newRow("a choice made where none was")
            << R"({"history_num_mode": "internal"})"
            << "salary_all_time"
            << "false"
            << R"({"history_num_mode": "internal", "salary_all_time": false})";
        QTest::newRow("the file made") << ""
                                       << "salary_cond"
                                       << R"("delivered_paid")"
                                       << R"({"salary_cond": "delivered_paid", "salary_all_time": true})";
    }
    void a_build_keeps_another_programs_choice() {
        QFETCH(QString, before);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, after);
        // The screen's settings writes wait behind this one until the other program has written.
        struct Gate {
            std::promise<void> open;
            bool opened = false;
            void release() {
                if (!std::exchange(opened, true)) open.set_value();
            }
            ~Gate() { release(); }
        } gate;
        ui::write_in_order([wait = gate.open.get_future().share()] { wait.wait(); });
        Screen s(Mode::local,
                 before.isEmpty() ? std::nullopt : std::optional<std::string>(before.toStdString()));
        const auto file = s.env.dir() / "salary_settings.json";
        QProcess other;
        other.start(QStringLiteral(SALARY_SETTING_WORKER),
                    {QString::fromStdString(file.string()), key, value});
        QVERIFY(other.waitForFinished(30000));
        QCOMPARE(other.readAllStandardOutput().trimmed(), QByteArray("saved"));
        gate.release();
        std::atomic<bool> drained{false};
        ui::write_in_order([&drained] { drained = true; });
        QTRY_VERIFY(drained);
        QCOMPARE(QString::fromStdString(read_file(file)), after);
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
        // Enter and Escape keep the outlay; Tab reaches the action, and Enter then deletes.
        for (testkit::Answer keep : testkit::kKeepingAnswers) {
            QCOMPARE(testkit::answer_by_keys(dlg, keep), 0);
            QTRY_VERIFY(!dlg->isVisible());
            QCOMPARE(Sql(s.env.history_path()).count("outlays"), 1LL);
            static_cast<QToolButton*>(s.table()->indexWidget(s.table()->model()->index(0, 3)))->click();
            dlg = s.page->dialog_tagged(QStringLiteral("del_outlay_dlg"));
        }
        QCOMPARE(testkit::answer_by_keys(dlg, testkit::Answer::tab_enter), 1);
        QTRY_COMPARE(s.table()->model()->rowCount(), 0);
        QCOMPARE(Sql(s.env.history_path()).count("outlays"), 0LL);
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

        // Jobs paid meanwhile by another installation, then a job's price changed there: nothing
        // is stored, a red notice says so, and the amount is computed again from the stored work.
        s.choose("salary_condition_dd", QStringLiteral("delivered"));
        QTRY_COMPARE(s.salary()->text(), QStringLiteral("350.00"));
        const QString changed_elsewhere = QStringLiteral(
            "Another workstation paid or changed this work after the amount was computed, so nothing was "
            "posted. The amount has been computed again from the stored work: check it and post again.");
        Sql(s.env.history_path()).exec("UPDATE technician_jobs SET is_paid_to_tech = 1 WHERE invoice_id = 1");
        s.find<QToolButton>("add_salary_btn")->click();
        QTRY_COMPARE(s.notice_text(), changed_elsewhere);
        QCOMPARE(s.notice_color(), ui::color::RED_600.q());
        QCOMPARE(Sql(s.env.history_path()).count("outlays"), 0LL);
        QTRY_COMPARE(s.salary()->text(), QStringLiteral("300.00"));
        s.page->set_current_notice(nullptr);
        Sql(s.env.history_path()).exec("UPDATE technician_jobs SET price = price + 10 WHERE price > 0");
        s.find<QToolButton>("add_salary_btn")->click();
        QTRY_COMPARE(s.notice_text(), changed_elsewhere);
        QCOMPARE(Sql(s.env.history_path()).count("outlays"), 0LL);
        QTRY_VERIFY(s.salary()->text() != QStringLiteral("300.00"));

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
        Details d = open_details(s);
        QCOMPARE(d.model->rowCount(), 3);  // two ready jobs and the undelivered invoice's waiting one
        QCOMPARE(d.total(), QStringLiteral("350.00"));
        const int model_row = d.row_of(DetailsModel::WORK, QStringLiteral("Model"));
        QVERIFY(model_row >= 0);
        QCOMPARE(d.at(model_row, DetailsModel::SALARY).data().toString(), QStringLiteral("300.00"));

        auto* percent = d.field("dlg_percent_input");
        percent->edit()->selectAll();
        QTest::keyClicks(percent->edit(), QStringLiteral("20"));
        QCOMPARE(d.total(), QStringLiteral("400.00"));
        QCOMPARE(s.salary()->text(), QStringLiteral("400.00"));

        // A percent for one invoice alone, typed into its row's field and confirmed with Enter.
        const int crown = d.row_of(DetailsModel::INVOICE, QStringLiteral("A-1"));
        d.click(d.at(crown, DetailsModel::WORK));
        QLineEdit* row_pct = d.editor();
        QVERIFY(row_pct);
        QCOMPARE(row_pct->text(), QStringLiteral("20"));
        QTest::keyClicks(row_pct, QStringLiteral("12.5"));
        QTest::keyClick(row_pct, Qt::Key_Return);
        QTRY_COMPARE(d.total(), QStringLiteral("362.50"));
        QCOMPARE(d.at(crown, DetailsModel::SALARY).data().toString(), QStringLiteral("62.50"));
        // A percent that is no number (two separators, three decimals) is refused in words below the
        // table: Enter keeps it in its field, leaving the field drops it, and the words stay; Escape
        // takes them back with the text. An empty field leaves the earlier percent without a word.
        auto* row_hint = d.dlg->findChild<QLabel*>(QStringLiteral("row_percent_hint"));
        QVERIFY(row_hint);
        QCOMPARE(row_hint->text(), QStringLiteral("Type a number: digits with one comma or point and at most "
                                                  "two digits after it."));
        const struct {
            QString typed;
            bool refused;
            Qt::Key leave;  // after Enter, when Enter keeps the text
        } refusals[] = {{QStringLiteral("1,2,3"), true, Qt::Key_unknown},
                        {QStringLiteral("12,555"), true, Qt::Key_unknown},
                        {QStringLiteral("1,2,3"), true, Qt::Key_Escape},
                        {QString(), false, Qt::Key_unknown}};
        for (const auto& r : refusals) {
            d.click(d.at(crown, DetailsModel::QTY));
            d.click(d.at(crown, DetailsModel::WORK));
            QVERIFY(d.editor());
            QCOMPARE(d.editor()->text(), QStringLiteral("12.5"));
            QTest::keyClick(d.editor(), Qt::Key_Delete);
            QTest::keyClicks(d.editor(), r.typed);
            QCOMPARE(row_hint->isVisible(), r.refused);
            QTest::keyClick(d.editor(), Qt::Key_Return);
            if (r.refused) {
                QVERIFY(d.editor());
                QCOMPARE(d.editor()->text(), r.typed);
                QCOMPARE(d.editor()->accessibleDescription(), row_hint->text());
                if (r.leave == Qt::Key_Escape)
                    QTest::keyClick(d.editor(), Qt::Key_Escape);
                else
                    d.click(d.at(crown, DetailsModel::QTY));
            }
            QTRY_VERIFY(!d.editor());
            QCOMPARE(row_hint->isVisible(), r.refused && r.leave != Qt::Key_Escape);
            QCOMPARE(d.total(), QStringLiteral("362.50"));
            QCOMPARE(d.at(crown, DetailsModel::WORK).data(DetailsModel::PercentRole).toString(),
                     QStringLiteral("12.5"));
        }

        // A decimal comma reads as the point does.
        d.click(d.at(crown, DetailsModel::QTY));
        d.click(d.at(crown, DetailsModel::WORK));
        QVERIFY(d.editor());
        QTest::keyClick(d.editor(), Qt::Key_Delete);
        QTest::keyClicks(d.editor(), QStringLiteral("7,5"));
        QTest::keyClick(d.editor(), Qt::Key_Return);
        QTRY_COMPARE(d.total(), QStringLiteral("337.50"));
        QCOMPARE(d.at(crown, DetailsModel::WORK).data(DetailsModel::PercentRole).toString(),
                 QStringLiteral("7.5"));

        // A hand-typed total goes into the payout field with "," read as ".".
        d.field("dlg_salary_total_field")->edit()->clear();
        QTest::keyClicks(d.field("dlg_salary_total_field")->edit(), QStringLiteral("1234,5"));
        QCOMPARE(s.salary()->text(), QStringLiteral("1234.5"));

        // Reopening leaves exactly one dialog, starting from the last percent.
        QPointer<QDialog> old(d.dlg);
        s.find<QPushButton>("details_btn")->click();
        QTRY_VERIFY(!old);
        Details again = open_details(s, false);
        QCOMPARE(again.field("dlg_percent_input")->text(), QStringLiteral("20"));

        // An invoice cell writes that invoice's work sheet and opens it, with the laboratory as
        // stored at the click: another workstation renamed it after the screen was built.
        Sql(s.env.main_path()).exec("UPDATE My_Info SET \"My Name\" = 'New Lab'");
        std::string opened;
        {
            OpenedFiles files;
            again.click(again.at(0, DetailsModel::INVOICE));
            QTRY_VERIFY(!files.paths.empty());
            opened = files.paths.back();
        }
        QVERIFY(QString::fromStdString(opened).contains(QStringLiteral("Invoice_Internal_A-")));
        QVERIFY(std::filesystem::file_size(opened) > 1000);
        QProcess pdftotext;
        pdftotext.start("pdftotext", {"-layout", QString::fromStdString(opened), "-"});
        QVERIFY(pdftotext.waitForFinished(20000));
        const QString sheet = QString::fromUtf8(pdftotext.readAllStandardOutput());
        QVERIFY2(sheet.toUpper().contains("NEW LAB"), qPrintable(sheet));

        // No viewer on this desktop (xdg-open exits 3): the screen says where the written sheet is.
        testkit::StandInOpener no_viewer(3);
        again.click(again.at(0, DetailsModel::INVOICE));
        QTRY_VERIFY_WITH_TIMEOUT(no_viewer.started(), 20000);
        QTRY_VERIFY2(s.notice_text().contains(QString::fromStdString(opened)), qPrintable(s.notice_text()));
    }

    // A row's percent typed without Enter counts once the focus leaves its field, however it leaves:
    // the payout field then holds the total with it, the dialog closed or not.
    void typed_percent_counts_when_the_field_is_left_data() {
        QTest::addColumn<QString>("leave");
        QTest::addColumn<bool>("closes");
        QTest::newRow("Enter") << QStringLiteral("enter") << false;
        QTest::newRow("Tab") << QStringLiteral("tab") << false;
        QTest::newRow("a click on the total") << QStringLiteral("total") << false;
        QTest::newRow("a click on the percent") << QStringLiteral("percent") << false;
        QTest::newRow("Close clicked") << QStringLiteral("close") << true;
    }
    void typed_percent_counts_when_the_field_is_left() {
        QFETCH(QString, leave);
        QFETCH(bool, closes);
        Screen s(Mode::local);
        s.choose("tech_dropdown", QStringLiteral("Ann"));
        QTRY_COMPARE(s.salary()->text(), QStringLiteral("350.00"));
        Details d = open_details(s);
        const int crown = d.row_of(DetailsModel::INVOICE, QStringLiteral("A-1"));
        d.click(d.at(crown, DetailsModel::WORK));
        QVERIFY(d.editor());
        QTest::keyClicks(d.editor(), QStringLiteral("40"));
        QCOMPARE(s.salary()->text(), QStringLiteral("350.00"));  // not yet
        if (leave == QStringLiteral("enter"))
            QTest::keyClick(d.editor(), Qt::Key_Return);
        else if (leave == QStringLiteral("tab"))
            QTest::keyClick(d.editor(), Qt::Key_Tab);
        else if (leave == QStringLiteral("total"))
            QTest::mouseClick(d.field("dlg_salary_total_field")->edit(), Qt::LeftButton);
        else if (leave == QStringLiteral("percent"))
            QTest::mouseClick(d.field("dlg_percent_input")->edit(), Qt::LeftButton);
        else
            QTest::mouseClick(d.dlg->findChild<QPushButton*>(QStringLiteral("close_btn")), Qt::LeftButton);
        QCOMPARE(d.dlg->isVisible(), !closes);
        // 40 % of invoice A-1's 500 and the fixed 300 of the model.
        QTRY_COMPARE(s.salary()->text(), QStringLiteral("500.00"));
        QCOMPARE(d.total(), QStringLiteral("500.00"));
        QVERIFY(!d.editor());
        QCOMPARE(d.model->own_percents(), (std::map<std::string, double>{{"A-1", 40.0}}));
        if (leave == QStringLiteral("tab"))  // the keyboard moved on to the next cell of the row
            QCOMPARE(d.table->currentIndex(), d.at(crown, DetailsModel::QTY));
    }

    // The window goes away (the application closes) while a row's percent field is open.
    void window_closed_with_an_open_percent() {
        Screen s(Mode::local);
        s.choose("tech_dropdown", QStringLiteral("Ann"));
        QTRY_COMPARE(s.salary()->text(), QStringLiteral("350.00"));
        Details d = open_details(s);
        d.click(d.at(d.row_of(DetailsModel::INVOICE, QStringLiteral("A-1")), DetailsModel::WORK));
        QVERIFY(d.editor());
        QTest::keyClicks(d.editor(), QStringLiteral("40"));
        QPointer<QDialog> dialog(d.dlg);
        s.page.reset();
        QVERIFY(!dialog);
    }

    // The table worked by the keyboard alone, and by an assistive tool's actions.
    void details_by_keyboard_and_assistive_tools() {
        Screen s(Mode::local);
        s.choose("tech_dropdown", QStringLiteral("Ann"));
        QTRY_COMPARE(s.salary()->text(), QStringLiteral("350.00"));
        Details d = open_details(s);
        QCOMPARE(QApplication::focusWidget(), d.table);
        QCOMPARE(d.table->currentIndex(), d.at(0, DetailsModel::INVOICE));
        const int crown = d.row_of(DetailsModel::INVOICE, QStringLiteral("A-1"));
        const int model_row = d.row_of(DetailsModel::INVOICE, QStringLiteral("A-2"));
        QCOMPARE(d.model->index(0, DetailsModel::INVOICE).data().toString(), QStringLiteral("A-3"));

        // Down to the row of A-1, right into its percent: the field opens with the percent chosen,
        // typing replaces it and Tab keeps it.
        for (int r = 0; r < crown; ++r) QTest::keyClick(d.table, Qt::Key_Down);
        QTest::keyClick(d.table, Qt::Key_Right);
        QVERIFY(d.editor());
        QCOMPARE(d.editor()->selectedText(), QStringLiteral("10"));
        QTest::keyClicks(d.editor(), QStringLiteral("40"));
        QTest::keyClick(d.editor(), Qt::Key_Tab);
        QCOMPARE(d.total(), QStringLiteral("500.00"));
        // Back on the percent cell its field opens again; Escape leaves it unchanged, and typing on
        // the cell opens the field with the key typed.
        QTest::keyClick(d.table, Qt::Key_Backtab);
        QCOMPARE(d.table->currentIndex(), d.at(crown, DetailsModel::WORK));
        QVERIFY(d.editor());
        QCOMPARE(d.editor()->selectedText(), QStringLiteral("40"));
        QTest::keyClick(d.editor(), Qt::Key_Escape);
        QVERIFY(!d.editor());
        QCOMPARE(QApplication::focusWidget(), d.table);
        QTest::keyClick(d.table, Qt::Key_5);
        QVERIFY(d.editor());
        QCOMPARE(d.editor()->text(), QStringLiteral("5"));
        QTest::keyClick(d.editor(), Qt::Key_Escape);
        QVERIFY(!d.editor());
        QCOMPARE(d.total(), QStringLiteral("500.00"));

        // Space and Enter on an invoice's cell write its sheet, as a click does.
        OpenedFiles files;
        QTest::keyClick(d.table, Qt::Key_Left);
        QTest::keyClick(d.table, Qt::Key_Space);
        QTRY_COMPARE(files.paths.size(), std::size_t{1});
        QVERIFY2(files.last().endsWith(QStringLiteral("A-1.pdf")), qPrintable(files.last()));
        QTest::keyClick(d.table, Qt::Key_Up);
        QCOMPARE(d.table->currentIndex(), d.at(model_row, DetailsModel::INVOICE));
        QTest::keyClick(d.table, Qt::Key_Return);
        QTRY_COMPARE(files.paths.size(), std::size_t{2});
        QVERIFY2(files.last().endsWith(QStringLiteral("A-2.pdf")), qPrintable(files.last()));
        QVERIFY(d.dlg->isVisible());

        // An assistive tool presses an invoice's cell, and takes the focus into a percent field.
        QAccessibleInterface* number = d.cell(0, DetailsModel::INVOICE);
        QVERIFY(number && number->actionInterface());
        QCOMPARE(number->text(QAccessible::Name), QStringLiteral("A-3"));
        QCOMPARE(number->text(QAccessible::Description), QStringLiteral("INTERNAL LAB SLIP"));
        QCOMPARE(number->actionInterface()->actionNames(),
                 QStringList{QAccessibleActionInterface::pressAction()});
        number->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QTRY_COMPARE(files.paths.size(), std::size_t{3});
        QVERIFY2(files.last().endsWith(QStringLiteral("A-3.pdf")), qPrintable(files.last()));
        QAccessibleInterface* work = d.cell(crown, DetailsModel::WORK);
        QCOMPARE(work->text(QAccessible::Name), QStringLiteral("Full invoice (%). (Crown) 40 %"));
        QCOMPARE(work->actionInterface()->actionNames(),
                 QStringList{QAccessibleActionInterface::setFocusAction()});
        QVERIFY(d.cell(0, DetailsModel::WORK)->actionInterface()->actionNames().isEmpty());  // not delivered
        work->actionInterface()->doAction(QAccessibleActionInterface::setFocusAction());
        QVERIFY(d.editor());
        QCOMPARE(QApplication::focusWidget(), d.editor());
        QTest::keyClicks(d.editor(), QStringLiteral("30"));
        QTest::keyClick(d.editor(), Qt::Key_Return);
        QTRY_COMPARE(d.total(), QStringLiteral("450.00"));
        QCOMPARE(s.salary()->text(), QStringLiteral("450.00"));
    }

    // The rows are computed again while a row's field is open: the field keeps its text and its
    // row, and what it holds goes to its own invoice; a click on another row's field keeps the first.
    void an_open_percent_survives_a_recomputation() {
        Screen s(Mode::local);
        Sql(s.env.history_path())
            .exec(
                "INSERT INTO technician_jobs (invoice_id, tech_name, process, qty, price, is_paid_to_tech) "
                "VALUES (2, 'Ann', 'Bridge', 1, 0, 0)");
        s.choose("tech_dropdown", QStringLiteral("Ann"));
        QTRY_VERIFY(!s.salary()->text().isEmpty());
        Details d = open_details(s);
        const int crown = d.row_of(DetailsModel::INVOICE, QStringLiteral("A-1"));
        const int bridge = d.row_of(DetailsModel::WORK, QStringLiteral("Full invoice (%). (Bridge)"));
        QVERIFY(crown >= 0 && bridge >= 0);
        QCOMPARE(d.total(), QStringLiteral("380.00"));  // 10 % of 500 and of 300, and 300

        d.click(d.at(crown, DetailsModel::WORK));
        QTest::keyClicks(d.editor(), QStringLiteral("12.5"));
        QPointer<QLineEdit> open = d.editor();
        d.model->set_percent(20);  // every row computed again, the field open
        QVERIFY(open);
        QCOMPARE(open->text(), QStringLiteral("12.5"));
        QCOMPARE(d.table->currentIndex(), d.at(crown, DetailsModel::WORK));
        QCOMPARE(d.total(), QStringLiteral("460.00"));  // 20 % of 500 and of 300, and 300

        // The other row's field is clicked: the first keeps its percent, the second its own.
        d.click(d.at(bridge, DetailsModel::WORK));
        QVERIFY(d.editor() && d.editor() != open.data());
        QCOMPARE(d.model->own_percents(), (std::map<std::string, double>{{"A-1", 12.5}}));
        QCOMPARE(d.editor()->text(), QStringLiteral("20"));
        QTest::keyClicks(d.editor(), QStringLiteral("30"));
        QTest::keyClick(d.editor(), Qt::Key_Return);
        QTRY_VERIFY(!d.editor());
        QCOMPARE(d.model->own_percents(), (std::map<std::string, double>{{"A-1", 12.5}, {"A-2", 30.0}}));
        QCOMPARE(d.at(crown, DetailsModel::SALARY).data().toString(), QStringLiteral("62.50"));
        QCOMPARE(d.at(bridge, DetailsModel::SALARY).data().toString(), QStringLiteral("90.00"));
        QCOMPARE(d.total(), QStringLiteral("452.50"));
        QCOMPARE(s.salary()->text(), QStringLiteral("452.50"));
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
        Details d = open_details(s);
        QStringList salaries;
        for (int r = 0; r < d.model->rowCount(); ++r)
            salaries << d.at(r, DetailsModel::SALARY).data().toString();
        // Crown and the markup process of invoice 1 (10 % of 500 each), Model, Polish, the waiting one.
        salaries.sort();
        QCOMPARE(salaries, (QStringList{"0.00", "20.00", "300.00", "50.00", "50.00"}));
        QCOMPARE(d.total(), QStringLiteral("420.00"));
        QCOMPARE(s.salary()->text(), QStringLiteral("420.00"));
        const int marked = d.row_of(DetailsModel::WORK, QStringLiteral("Full invoice (%). (") + name + ")");
        QVERIFY(marked >= 0);
        QVERIFY(d.cell(marked, DetailsModel::WORK)->text(QAccessible::Name).contains(name));
        d.table->grab();  // drawn
        const testkit::ShownText shown = testkit::labels_showing(d.table, name);
        QVERIFY2(shown.as_markup.isEmpty(), qPrintable(shown.as_markup.join(" | ")));
        QVERIFY(shown.literal >= 1);
    }

    // An amount, a percent or a salary total typed with a decimal comma or point keeps it: the value
    // stored or counted is the one typed, and a text that is no such number is refused in words, in
    // both languages: nothing is computed from it (no total while the percent is refused, reopened
    // as typed) and the salary posting refuses it, naming the field.
    void typed_decimals_keep_their_separator_data() {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<double>("value");   // negative: refused
        QTest::addColumn<QString>("total");  // of the dialog, with the typed percent
        for (const char* lang : {"uk", "en"}) {
            const struct {
                const char* typed;
                double value;
                const char* total;  // none while the percent is refused
            } rows[] = {{"12,5", 12.5, "362.50"},   {"12.5", 12.5, "362.50"}, {"120,5", 120.5, "902.50"},
                        {"120.5", 120.5, "902.50"}, {"1,2,3", -1, ""},        {"12,555", -1, ""}};
            for (const auto& r : rows)
                QTest::addRow("%s %s", lang, r.typed)
                    << QString::fromLatin1(lang) << QString::fromLatin1(r.typed) << r.value
                    << QString::fromLatin1(r.total);
        }
    }
    void typed_decimals_keep_their_separator() {
        QFETCH(QString, lang);
        QFETCH(QString, typed);
        QFETCH(double, value);
        QFETCH(QString, total);
        const bool refused = value < 0;
        const std::string code = lang.toStdString();
        const QString hint_text = QString::fromStdString(phrasebook::get_t("decimal_hint", code));
        Screen s(Mode::local, std::nullopt, code);

        // The outlay's amount.
        s.find<QPushButton>("outlay_header")->click();
        QTest::keyClicks(s.find<ui::TextField>("purpose_input")->edit(), QStringLiteral("Gypsum"));
        QLineEdit* amount = s.find<ui::TextField>("amount_input")->edit();
        QTest::keyClicks(amount, typed);
        QCOMPARE(amount->text(), typed);  // every key typed is there
        auto* hint = s.find<QLabel>("amount_input_hint");
        QCOMPARE(hint->isVisible(), refused);
        QCOMPARE(hint->text(), hint_text);
        s.find<QToolButton>("add_btn")->click();
        if (refused) {
            QCOMPARE(s.notice_text(), QString::fromStdString(phrasebook::get_t("amount_format_error", code)));
            QCOMPARE(Sql(s.env.history_path()).count("outlays"), 0LL);
        } else {
            QTRY_COMPARE(Sql(s.env.history_path()).count("outlays"), 1LL);
            QCOMPARE(Sql(s.env.history_path()).value("SELECT amount FROM outlays").as_real(), value);
        }

        // The work-details dialog: Ann's percent job on invoice A-1 (500) and her fixed 300. The
        // salary is posted with the dialog closed; a refused text stores nothing and is named.
        const auto salary_outlays = [&] {
            return Sql(s.env.history_path())
                .value("SELECT COUNT(*) FROM outlays WHERE purpose <> 'Gypsum'")
                .as_int();
        };
        const auto salary_posted = [&] {
            return Sql(s.env.history_path())
                .value("SELECT amount FROM outlays WHERE purpose <> 'Gypsum'")
                .as_real();
        };
        const auto refusal = [&](const char* field) {
            return QString::fromStdString(
                phrasebook::get_t("salary_field_refused", code,
                                  {{"field", phrasebook::get_t(field, code)},
                                   {"hint", phrasebook::get_t("decimal_hint", code)}}));
        };
        const auto close = [&](const Details& open) {
            QTest::mouseClick(open.dlg->findChild<QPushButton*>(QStringLiteral("close_btn")), Qt::LeftButton);
            QTRY_VERIFY(!open.dlg->isVisible());
        };
        const auto post = [&] { s.find<QToolButton>("add_salary_btn")->click(); };
        s.choose("tech_dropdown", QStringLiteral("Ann"));
        QTRY_COMPARE(s.salary()->text(), QStringLiteral("350.00"));

        // A total typed by hand goes to the payout field as typed, never a part of it.
        Details d = open_details(s);
        QLineEdit* total_field = d.field("dlg_salary_total_field")->edit();
        total_field->setFocus();
        QTest::keyClick(total_field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(total_field, typed);
        QCOMPARE(total_field->text(), typed);
        QCOMPARE(d.dlg->findChild<QLabel*>(QStringLiteral("dlg_salary_total_field_hint"))->isVisible(),
                 refused);
        QCOMPARE(s.salary()->text(), QString(typed).replace(',', '.'));
        close(d);
        if (refused) {
            post();
            QCOMPARE(s.notice_text(), refusal("available_for_payout"));
            QCOMPARE(s.notice_color(), ui::color::RED_600.q());
            QCOMPARE(salary_outlays(), 0LL);
        }

        // The percent for whole invoices: no total while it is refused.
        d = open_details(s);
        QCOMPARE(d.total(), QStringLiteral("350.00"));
        QLineEdit* percent = d.field("dlg_percent_input")->edit();
        percent->setFocus();
        percent->selectAll();
        QTest::keyClicks(percent, typed);
        QCOMPARE(percent->text(), typed);
        auto* percent_hint = d.dlg->findChild<QLabel*>(QStringLiteral("dlg_percent_input_hint"));
        QVERIFY(percent_hint);
        QCOMPARE(percent_hint->isVisible(), refused);
        QCOMPARE(percent_hint->text(), hint_text);
        QCOMPARE(d.total(), total);
        QCOMPARE(s.salary()->text(), total);
        // Meanwhile the percent job shows neither a percent nor a salary; the fixed job its own.
        const int crown = d.row_of(DetailsModel::INVOICE, QStringLiteral("A-1"));
        QCOMPARE(d.at(crown, DetailsModel::WORK).data(DetailsModel::PercentRole).toString(),
                 refused ? QString() : QString::number(value));
        QCOMPARE(d.at(crown, DetailsModel::SALARY).data().toString(),
                 refused ? QString() : QString::number(5 * value, 'f', 2));
        QCOMPARE(d.at(d.row_of(DetailsModel::INVOICE, QStringLiteral("A-2")), DetailsModel::SALARY)
                     .data()
                     .toString(),
                 QStringLiteral("300.00"));
        close(d);
        post();
        if (!refused) {
            QTRY_COMPARE(salary_outlays(), 1LL);
            QCOMPARE(salary_posted(), total.toDouble());
            return;
        }
        QCOMPARE(s.notice_text(), refusal("percent_for_full_invoice"));
        QCOMPARE(salary_outlays(), 0LL);
        // Reopened as typed, still refused; once it reads, the figures come back and are posted.
        d = open_details(s);
        percent = d.field("dlg_percent_input")->edit();
        QCOMPARE(percent->text(), typed);
        QVERIFY(d.dlg->findChild<QLabel*>(QStringLiteral("dlg_percent_input_hint"))->isVisible());
        QCOMPARE(d.total(), QString());
        QCOMPARE(s.salary()->text(), QString());
        QCOMPARE(d.at(d.row_of(DetailsModel::INVOICE, QStringLiteral("A-1")), DetailsModel::SALARY)
                     .data()
                     .toString(),
                 QString());
        percent->setFocus();
        QTest::keyClick(percent, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(percent, QStringLiteral("20"));
        QCOMPARE(d.total(), QStringLiteral("400.00"));
        QCOMPARE(s.salary()->text(), QStringLiteral("400.00"));
        close(d);
        post();
        QTRY_COMPARE(salary_outlays(), 1LL);
        QCOMPARE(salary_posted(), 400.0);
    }

    // The reply to the outlay's COMMIT is lost and the server is away from then on: the window says
    // only that it may be stored (never "could not"), keeps the add busy, and once the server is
    // back tells it saved, clears the form and lists it; pressed again, nothing is stored twice.
    void an_outlay_whose_outcome_is_unknown_is_stored_once() {
        // The server stays away for longer than a commit is asked after: its outcome stays unknown.
        const casestore_test::BriefAsking brief(1.0);
        testing_proxy::LossyProxy proxy(casestore_test::shared_server_port(), "/api/session/commit",
                                        "INSERT INTO outlays");
        proxy.go_away_on_loss(true);
        Screen s(Mode::client, std::nullopt, "uk", proxy.url());
        s.page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(s.page.get()));
        auto* add = s.type_outlay(QStringLiteral("Gypsum"), QStringLiteral("125"));
        const auto press_add = [&] {
            add->setFocus();
            QTest::keyClick(add, Qt::Key_Space);
        };
        press_add();
        const QString unknown =
            QString::fromStdString(database::failure_reason(database::FailureKind::unknown, "", "uk"));
        QTRY_COMPARE(s.notice_text(), unknown);
        QVERIFY(proxy.lost());
        press_add();  // the outcome is still asked: a second press stores nothing
        proxy.set_away(false);
        QTRY_COMPARE_WITH_TIMEOUT(s.notice_text(),
                                  QString::fromStdString(phrasebook::get_t("save_success", "uk")), 30000);
        QCOMPARE(Sql(s.env.history_path()).count("outlays"), 1LL);
        QVERIFY(s.find<ui::TextField>("purpose_input")->text().isEmpty());
        QTRY_COMPARE(s.table()->model()->rowCount(), 1);
        press_add();  // the cleared form stores nothing
        QCOMPARE(Sql(s.env.history_path()).count("outlays"), 1LL);
    }

    // The reply to the outlay's COMMIT is lost and the server stays away well past the asking (40 s
    // in the program; its waits shortened here, the behaviour the same): the list keeps what it
    // showed (no read empties it while the server is away), a second press is told that the outlay
    // before is still being saved, and once the server is back the outlay is told saved and the list
    // shows what the store holds.
    void an_outlay_added_while_the_server_is_away_keeps_the_list_and_is_listed_once_back() {
        const casestore_test::BriefAsking brief(1.0);
        testing_proxy::LossyProxy proxy(casestore_test::shared_server_port(), "/api/session/commit",
                                        "INSERT INTO outlays");
        proxy.go_away_on_loss(true);
        Screen s(Mode::client, std::nullopt, "uk", proxy.url());
        const std::string day = QDate::currentDate().toString(QStringLiteral("yyyy-MM-02")).toStdString();
        Sql(s.env.history_path())
            .rows("INSERT INTO outlays (date, purpose, amount) VALUES (?, 'Wax', 10), (?, 'Burs', 20)",
                  {day, day});
        auto* all_time = s.find<QCheckBox>("table_all_time_cb");
        all_time->click();
        QTRY_COMPARE(s.table()->model()->rowCount(), 2);
        s.page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(s.page.get()));
        auto* add = s.type_outlay(QStringLiteral("Gypsum"), QStringLiteral("125"));
        add->setFocus();
        QTest::keyClick(add, Qt::Key_Space);
        QTRY_COMPARE(s.notice_text(), QString::fromStdString(database::failure_reason(
                                          database::FailureKind::unknown, "", "uk")));
        QVERIFY(proxy.lost());
        // The server stays away past the asking: nothing read empties the list meanwhile.
        QTest::qWait(2500);
        QCOMPARE(s.table()->model()->rowCount(), 2);
        QCOMPARE(s.find<QLabel>("table_total_sum_text")->text(), QStringLiteral("$ 30.00"));
        add->setFocus();
        QTest::keyClick(add, Qt::Key_Space);
        QCOMPARE(s.notice_text(), QString::fromStdString(phrasebook::get_t("outlay_still_saving", "uk")));
        proxy.set_away(false);
        QTRY_COMPARE_WITH_TIMEOUT(s.notice_text(),
                                  QString::fromStdString(phrasebook::get_t("save_success", "uk")), 30000);
        QTRY_COMPARE(s.table()->model()->rowCount(), 3);
        QCOMPARE(Sql(s.env.history_path()).count("outlays"), 3LL);
        QCOMPARE(s.find<QLabel>("table_total_sum_text")->text(), QStringLiteral("$ 155.00"));
    }

    // The server goes away while the outlays and a technician's work are read at once: both failures
    // are told for the user to read, whichever comes first; neither bar takes the other's place.
    void two_reads_failing_together_are_both_told() {
        testing_proxy::LossyProxy proxy(casestore_test::shared_server_port(), "");
        Screen s(Mode::client, std::nullopt, "en", proxy.url());
        ReadNotices notices(s.page.get());
        proxy.set_away(true);
        s.choose("tech_dropdown", QStringLiteral("Ann"));
        s.find<QCheckBox>("table_all_time_cb")->click();
        const auto told_as = [](const char* key) {
            return QString::fromStdString(phrasebook::get_t(key, "en")).section('{', 0, 0);
        };
        const QString salary = told_as("salary_read_error");
        const QString outlays = told_as("outlays_read_failed");
        // Each read tries the server a few times before its failure is told.
        const int bound = testkit::sanitized ? 120000 : 30000;
        QTRY_VERIFY_WITH_TIMEOUT(notices.said(salary) && notices.said(outlays), bound);
        proxy.set_away(false);
        QTRY_COMPARE_WITH_TIMEOUT(s.salary()->text(), QStringLiteral("350.00"), bound);
    }

    // The screen opened while the server is away, in both languages: the list's failure stands where
    // the list and its sum would be (no empty list, no zero sum), also once its notice is gone, until
    // a read gets through; the screen reads again by itself and then shows the store's outlays.
    void outlays_opened_while_the_server_is_away_show_the_failure_until_read_data() {
        QTest::addColumn<QString>("lang");
        QTest::newRow("uk") << QStringLiteral("uk");
        QTest::newRow("en") << QStringLiteral("en");
    }
    void outlays_opened_while_the_server_is_away_show_the_failure_until_read() {
        QFETCH(QString, lang);
        const std::string language = lang.toStdString();
        testing_proxy::LossyProxy proxy(casestore_test::shared_server_port(), "");
        Screen s(Mode::client, std::nullopt, language, proxy.url(), &proxy);
        const std::string day = QDate::currentDate().toString(QStringLiteral("yyyy-MM-02")).toStdString();
        Sql(s.env.history_path())
            .rows("INSERT INTO outlays (date, purpose, amount) VALUES (?, 'Gypsum', 55)", {day});
        const QString failed =
            QString::fromStdString(phrasebook::get_t("outlays_read_failed", language)).section('{', 0, 0);
        const int bound = testkit::sanitized ? 120000 : 30000;
        QTRY_VERIFY_WITH_TIMEOUT(s.unread()->isVisible(), bound);
        QVERIFY2(s.unread()->text().startsWith(failed), qPrintable(s.unread()->text()));
        const auto nothing_passes_for_the_store = [&] {
            QVERIFY(!s.table()->isVisible());
            QVERIFY2(!s.sum().contains(QStringLiteral("0.00")), qPrintable(s.sum()));
            QCOMPARE(s.sum(), QStringLiteral("\u2014"));
        };
        nothing_passes_for_the_store();
        delete s.page->current_notice();  // the bar that told it goes: the line stays
        QVERIFY(s.unread()->isVisible());
        nothing_passes_for_the_store();
        proxy.set_away(false);
        QTRY_VERIFY_WITH_TIMEOUT(s.table()->isVisible(), bound);
        QCOMPARE(s.table()->model()->rowCount(), 1);
        QCOMPARE(s.cell(0, 1), QStringLiteral("Gypsum"));
        QCOMPARE(s.sum(), QStringLiteral("$ 55.00"));
        QVERIFY(!s.unread()->isVisible());
    }

    // An outlay added, and one deleted, whose COMMIT is answered before the server goes away (the
    // reply to the list's read after it lost, every request cut from then on): told stored at once,
    // and the list's read told under it in a read's own words (never that the outlay could not be
    // stored or deleted), its failure standing in the list's place; once the server is back the list
    // shows the store, which holds the change once.
    void an_outlay_stored_before_the_server_went_away_is_told_stored_data() {
        QTest::addColumn<bool>("remove");
        QTest::newRow("added") << false;
        QTest::newRow("deleted") << true;
    }
    void an_outlay_stored_before_the_server_went_away_is_told_stored() {
        QFETCH(bool, remove);
        testing_proxy::LossyProxy proxy(casestore_test::shared_server_port(), "/api/session/begin",
                                        remove ? "DELETE FROM outlays" : "INSERT INTO outlays");
        proxy.go_away_on_loss(true);
        Screen s(Mode::client, std::nullopt, "uk", proxy.url());
        const std::string day = QDate::currentDate().toString(QStringLiteral("yyyy-MM-02")).toStdString();
        Sql(s.env.history_path())
            .rows("INSERT INTO outlays (date, purpose, amount) VALUES (?, 'Wax', 10)", {day});
        s.find<QCheckBox>("table_all_time_cb")->click();
        QTRY_COMPARE(s.table()->model()->rowCount(), 1);
        s.page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(s.page.get()));
        if (remove) {
            auto* del = qobject_cast<QToolButton*>(s.table()->indexWidget(s.table()->model()->index(0, 3)));
            QVERIFY(del);
            del->click();
            QDialog* question = nullptr;
            QTRY_VERIFY((question = s.page->dialog_tagged(QStringLiteral("del_outlay_dlg"))));
            question->findChild<QPushButton*>(QStringLiteral("confirm_delete_btn"))->click();
        } else {
            auto* add = s.type_outlay(QStringLiteral("Gypsum"), QStringLiteral("125"));
            add->setFocus();
            QTest::keyClick(add, Qt::Key_Space);
        }
        const auto said = [](const char* key) {
            return QString::fromStdString(phrasebook::get_t(key, "uk")).section('{', 0, 0);
        };
        const QString stored = said(remove ? "outlay_deleted" : "save_success");
        const QString read_failed = said("outlays_read_failed");
        const int bound = testkit::sanitized ? 120000 : 30000;
        QTRY_VERIFY_WITH_TIMEOUT(proxy.lost() && s.notice_text().contains(read_failed), bound);
        const QString told = s.notice_text();
        QCOMPARE(told.split('\n').first(), stored);
        for (const char* write_failed : {"outlay_store_error", "outlay_delete_error"})
            QVERIFY2(!told.contains(said(write_failed)), qPrintable(told));
        QVERIFY2(!told.contains(QStringLiteral("Спробуйте ще раз")), qPrintable(told));
        QVERIFY(s.unread()->isVisible() && s.unread()->text().startsWith(read_failed));
        QVERIFY(!s.table()->isVisible());
        proxy.set_away(false);
        QTRY_VERIFY_WITH_TIMEOUT(s.table()->isVisible(), bound);
        QVERIFY(!s.unread()->isVisible());
        QCOMPARE(s.table()->model()->rowCount(), remove ? 0 : 2);
        QCOMPARE(Sql(s.env.history_path()).count("outlays"), remove ? 0LL : 2LL);
        QCOMPARE(s.sum(), remove ? QStringLiteral("$ 0.00") : QStringLiteral("$ 135.00"));
    }

    // The reply to the salary's COMMIT is lost and the server no longer knows the session (as after
    // a restart): the store is read, the posting is told saved, the form is cleared and the outlays
    // re-read; the amount is computed again over the work left unpaid.
    void a_salary_whose_commit_reply_is_lost_is_told_posted() {
        testing_proxy::LossyProxy proxy(casestore_test::shared_server_port(), "/api/session/commit",
                                        "UPDATE technician_jobs SET is_paid_to_tech = 1");
        proxy.forget_lost_session(true);
        Screen s(Mode::client, std::nullopt, "uk", proxy.url());
        s.page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(s.page.get()));
        s.choose("tech_dropdown", QStringLiteral("Ann"));
        QTRY_COMPARE(s.salary()->text(), QStringLiteral("350.00"));
        auto* post = s.find<QToolButton>("add_salary_btn");
        post->setFocus();
        QTest::keyClick(post, Qt::Key_Space);
        QTRY_COMPARE(s.notice_text(), QString::fromStdString(phrasebook::get_t("save_success", "uk")));
        QVERIFY(proxy.lost());
        Sql db(s.env.history_path());
        QCOMPARE(db.value("SELECT COUNT(*) FROM outlays WHERE amount = 350").as_int(), 1LL);
        QCOMPARE(
            db.value(
                  "SELECT COUNT(*) FROM technician_jobs WHERE is_paid_to_tech = 1 AND outlay_id IS NOT NULL")
                .as_int(),
            2LL);
        QTRY_COMPARE(s.table()->model()->rowCount(), 1);
        // Computed again over what is left: the posted work is paid, so nothing invites posting it again.
        QTRY_VERIFY(s.salary()->text() != QStringLiteral("350.00"));
        QCOMPARE(db.count("outlays"), 1LL);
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
        // The box says what it does beside it, in full.
        auto* all_time = s.find<QCheckBox>("table_all_time_cb");
        QCOMPARE(all_time->text(), QString::fromStdString(phrasebook::get_t("all_time", "en")));
        QVERIFY(all_time->width() >= all_time->sizeHint().width());
        all_time->click();
        QTRY_COMPARE(s.table()->model()->rowCount(), 1);
        QVERIFY(!s.find<QToolButton>("table_prev_btn")->isEnabled());
    }

    // From a cell of the outlays table, by the keyboard alone: Tab and Shift+Tab walk the cells and
    // leave the table past its ends, Ctrl+Tab and Ctrl+Shift+Tab at once; the add button and Back
    // are reached and pressed with Space.
    void the_keyboard_leaves_the_outlays_table_data() {
        QTest::addColumn<bool>("forward");  // Tab, else Shift+Tab
        QTest::addColumn<bool>("ctrl");     // the first press with Ctrl held
        QTest::addColumn<QString>("target");
        QTest::newRow("Shift+Tab to add") << false << false << "add_btn";
        QTest::newRow("Tab round to add") << true << false << "add_btn";
        QTest::newRow("Ctrl+Shift+Tab to add") << false << true << "add_btn";
        QTest::newRow("Shift+Tab to Back") << false << false << "back_btn";
        QTest::newRow("Ctrl+Tab on to Back") << true << true << "back_btn";
    }
    void the_keyboard_leaves_the_outlays_table() {
        QFETCH(bool, forward);
        QFETCH(bool, ctrl);
        QFETCH(QString, target);
        Screen s(Mode::local);
        QVERIFY(QTest::qWaitForWindowActive(s.page.get()));
        s.find<QPushButton>("outlay_header")->click();
        auto fill = [&](const QString& purpose, const QString& amount) {
            s.find<ui::TextField>("purpose_input")->edit()->setText(purpose);
            s.find<ui::TextField>("amount_input")->edit()->setText(amount);
        };
        fill(QStringLiteral("Gypsum"), QStringLiteral("125"));
        s.find<QToolButton>("add_btn")->click();
        QTRY_COMPARE(s.table()->model()->rowCount(), 1);
        fill(QStringLiteral("Burs"), QStringLiteral("40"));
        if (!s.find<QToolButton>("add_btn")->isVisible()) s.find<QPushButton>("outlay_header")->click();
        QVERIFY(s.find<QToolButton>("add_btn")->isVisible());
        s.table()->setFocus(Qt::TabFocusReason);
        s.table()->setCurrentIndex(s.table()->model()->index(0, 1));
        QCOMPARE(QApplication::focusWidget(), s.table());
        if (ctrl) {
            QVERIFY(testkit::press_on_focus(
                forward ? Qt::Key_Tab : Qt::Key_Backtab,
                forward ? Qt::ControlModifier : Qt::ControlModifier | Qt::ShiftModifier));
            // Out of the cells: on the control after (before) the table, a row's delete button too.
            QWidget* focus = QApplication::focusWidget();
            QVERIFY(focus && focus != s.table());
        }
        auto* button = s.find<QToolButton>(qPrintable(target));
        if (QApplication::focusWidget() != button) QVERIFY(testkit::tab_to(button, forward));
        QVERIFY(testkit::press_on_focus(Qt::Key_Space));
        if (target == "add_btn")
            QTRY_COMPARE(s.table()->model()->rowCount(), 2);
        else
            QCOMPARE(s.page->route(), QStringLiteral("/history"));
    }

    // Every calendar of the screen (the new outlay's date, the list's period and the salary's) shows
    // and reads its month and days in the window's language.
    void calendars_follow_the_windows_language() {
        for (const char* lang : {"uk", "en"}) {
            Screen s(Mode::local, std::nullopt, lang);
            const QLocale::Language want = QString(lang) == "uk" ? QLocale::Ukrainian : QLocale::English;
            for (const char* name : {"date_btn", "table_start_date_btn", "table_end_date_btn",
                                     "start_date_btn", "end_date_btn"}) {
                auto* button = s.find<DateButton>(name);
                emit button->clicked();  // also while the period is greyed for all time
                auto* calendar = button->findChild<QCalendarWidget*>(QStringLiteral("date_picker_calendar"));
                QVERIFY2(calendar, name);
                QVERIFY2(calendar->locale().language() == want, qPrintable(QString("%1 %2").arg(lang, name)));
                // The days read the chosen day with the month's name in that language.
                auto* days = calendar->findChild<QWidget*>(QStringLiteral("qt_calendar_calendarview"));
                const QString month = QLocale(want).standaloneMonthName(button->date().month());
                QVERIFY2(
                    days && days->accessibleName().contains(QLocale(want).monthName(button->date().month())),
                    qPrintable(QString("%1 %2: %3 (%4)")
                                   .arg(lang, name, days ? days->accessibleName() : "", month)));
                calendar->window()->close();
                QTRY_VERIFY(!button->findChild<QCalendarWidget*>(QStringLiteral("date_picker_calendar")));
            }
        }
    }
};

QTEST_MAIN(TestSpendsheet)
#include "test_spendsheet_view.moc"
