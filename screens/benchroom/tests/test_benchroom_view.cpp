// The laboratory screen driven as a user drives it, on real stores: technicians, price lists,
// templates, the day's agenda, the editor's hand-off and the internal work sheet read back with
// pdftotext. The agenda also runs in client mode against the network server on 127.0.0.1.
#include <QAbstractItemModelTester>
#include <QAbstractItemView>
#include <QAccessible>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>

#include "benchroom/core/bench_core.h"
#include "benchroom/view/benchroom_view.h"
#include "benchroom_data/benchroom_data.h"
#include "casestore/casestore.h"
#include "config/config.h"
#include "database/queries.h"
#include "phrasebook/phrasebook.h"
#include "store_env/store_env.h"
#include "testkit/keyboard.h"
#include "testkit/settle.h"
#include "testkit/shown_text.h"
#include "testkit/stand_in_opener.h"
#include "ui/confirm_dialog.h"
#include "ui/page.h"
#include "ui/widgets.h"

using namespace benchroom;
using namespace std::chrono;
using casestore_test::Mode;
using casestore_test::StoreEnv;

namespace {

// A data file at `path`, reached as config's mode says.
database::Store config_store(const std::string& path) {
    const database::Stores stores = database::Stores::from_config();
    return {path, stores.mode, stores.server};
}

void run(const std::string& path, const std::string& sql, const database::Params& p = {}) {
    database::get_safe_db_connection(config_store(path), [&](database::Connection& c) { c.execute(sql, p); });
}
database::Value value(const std::string& path, const std::string& sql) {
    return database::get_safe_db_connection(config_store(path), [&](database::Connection& c) {
        auto r = c.execute(sql).fetchone();
        return r ? r->at(0) : database::Value();
    });
}

// An English laboratory with technicians Anna and Bob, Anna's price list, one clinic and, when
// asked, a seeded day 05.03.2025; the screen open on it.
class Screen {
  public:
    explicit Screen(Mode mode = Mode::local) : env(mode) {
        database::reset_my_info_schema_check();
        database::get_my_info(database::Stores::from_config().main());
        run(env.main_path(), "INSERT INTO My_Info (language, technicians) VALUES ('en', 'Anna, Bob')");
        benchroom_data::init_laboratory_db(database::Stores::from_config().main(), true);
        casestore::init_casestore(database::Stores::from_config().history(), true);
        save_prices(database::Stores::from_config(), "Anna", {{"Wax-up", "100"}, {"Glaze", "12.5"}});
        run(env.main_path(), R"(CREATE TABLE "Smile_Dent" ("Work" TEXT, "Price" REAL))");
        run(env.main_path(), R"(INSERT INTO "Smile_Dent" VALUES ('Crown', 100), ('Bridge', 300))");
    }
    void open() {
        page = std::make_unique<ui::Page>();
        page->resize(1366, 970);
        page->show();
        ui::ScreenContext context(database::Stores::from_config(), [this] { ++refreshes; });
        context.set_profile(database::get_my_info(context.stores().main()));  // as the shell reads it
        view = new BenchroomView(page.get(), context);
        view->set_today(2025y / 3 / 5);
        page->push_view("/laboratory", view);
        page->refresh();
        QTRY_VERIFY(view->findChild<QTabWidget*>("benchroom_tabs"));
        QTRY_VERIFY(view->prices_loaded_for().has_value());
    }
    template <class T>
    T* find(const char* name) const {
        return view->findChild<T*>(name);
    }
    QString label(const char* name) const {
        auto* l = find<QLabel>(name);
        return l ? l->text() : QString();
    }
    QString button_text(const char* name) const {
        auto* b = find<QPushButton>(name);
        return b ? b->text() : QString();
    }
    QString notice() const { return page->current_notice() ? page->current_notice()->text() : QString(); }
    QDialog* dialog() const { return page->dialog_tagged("benchroom_roster"); }
    void roster_action(const char* button, const QString& name = {}) {
        find<QToolButton>(button)->click();
        QTRY_VERIFY(dialog());
        if (auto* f = dialog()->findChild<ui::TextField*>("tech_name_field")) {
            f->edit()->setText(name);
        }
        dialog()->findChild<QPushButton*>("roster_confirm")->click();
    }
    std::string roster() { return value(env.main_path(), "SELECT technicians FROM My_Info").text_or(""); }
    long long price_rows(const std::string& tech) {
        return database::get_safe_db_connection(
            database::Stores::from_config().main(), [&](database::Connection& c) {
                return c.execute("SELECT COUNT(*) FROM Tech_Processes WHERE technician = ?", {tech})
                    .fetchone()
                    ->at(0)
                    .as_int();
            });
    }
    QAbstractItemView* grid() const { return find<QAbstractItemView>("price_grid"); }
    // The rows the grid lays out (and draws).
    int grid_rows() const { return qobject_cast<QTableView*>(grid())->verticalHeader()->count(); }
    QString cell(int row, int column) const { return grid()->model()->index(row, column).data().toString(); }
    // The price tab shown in the active window, ready for the keyboard.
    void show_prices() {
        page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(page.get()));
        view->findChild<QTabWidget*>("benchroom_tabs")->setCurrentIndex(1);
        QTRY_VERIFY(grid()->isVisible() && grid()->viewport()->height() > 100);
        // The grid's rows are checked at every change from here on (rows added, cells written).
        new QAbstractItemModelTester(grid()->model(), QAbstractItemModelTester::FailureReportingMode::QtTest,
                                     grid()->model());
    }
    // A click on a cell of the price grid (it becomes the current cell); twice opens its editor.
    void click_cell(int row, int column, bool twice = false) {
        const QPoint at = grid()->visualRect(grid()->model()->index(row, column)).center();
        QTest::mouseClick(grid()->viewport(), Qt::LeftButton, {}, at);
        if (twice) QTest::mouseDClick(grid()->viewport(), Qt::LeftButton, {}, at);
    }
    // Types into the current cell of the price grid: the first key opens its editor over the text.
    void type(const QString& text) {
        for (const QChar ch : text) QTest::keyClick(QApplication::focusWidget(), ch.toLatin1());
    }
    // Ctrl+V as the keyboard sends it to the focused widget, each press with a time of its own.
    void press_paste() {
        static qint64 time = QDateTime::currentMSecsSinceEpoch();
        QKeyEvent paste(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier, QStringLiteral("\x16"));
        paste.setTimestamp(static_cast<quint64>(++time));
        QApplication::sendEvent(QApplication::focusWidget(), &paste);
    }
    // The grid's open cell editor, if any.
    QLineEdit* cell_editor() const {
        for (auto* editor : grid()->viewport()->findChildren<QLineEdit*>())
            if (editor->isVisible()) return editor;
        return nullptr;
    }
    std::vector<std::pair<std::string, double>> stored(const std::string& tech) {
        std::vector<std::pair<std::string, double>> out;
        for (const auto& [process, price] : load_prices(database::Stores::from_config(), tech))
            out.emplace_back(process.text_or(""), price.as_real());
        return out;
    }
    ui::Dropdown* tech_dd() const { return find<ui::Dropdown>("tech_dd"); }
    void choose_tech(const QString& name) {
        tech_dd()->set_value(name);
        emit tech_dd()->selected(name);
    }

    StoreEnv env;
    std::unique_ptr<ui::Page> page;
    BenchroomView* view = nullptr;
    int refreshes = 0;
};

void seed_day(const StoreEnv& env) {
    const char* insert =
        "INSERT INTO invoices (id, invoice_num, date, clinic, doctor, patient, technician, date_received, "
        "date_tryin, date_delivered, is_delivered, tech_data) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    const std::string h = env.history_path();
    run(h, insert,
        {1, "250301", "2025-03-01 10:00", "Smile_Dent", "Dr. Lee", "Olena", "Anna (Crown x2 @150.0)",
         "05.03.2025", "", "", 0, ""});
    run(h, insert,
        {2, "250302", "2025-03-02 10:00", "Smile_Dent", "Dr. Lee", "Petro", "Bob", "05.03.2025 09:00", "", "",
         0, ""});
    run(h, insert,
        {3, "250305", "2025-03-05 11:00", "Smile_Dent", "Dr. Lee", "Ivan", "N/A", "", "", "", 0, ""});
    run(h, insert,
        {4, "250201", "2025-02-01 10:00", "Smile_Dent", "Dr. Kim", "Maria", "N/A", "", "05.03.2025", "", 0,
         ""});
    run(h, insert,
        {5, "250202", "2025-02-02 10:00", "Bright_Smile", "Dr. Kim", "Taras", "N/A", "", "", "28.02.2025", 0,
         R"([{"tech": "Bob", "proc": "Frame", "qty": 1, "service": "Bridge 24"}])"});
    run(h, insert,
        {6, "250203", "2025-02-03 10:00", "Smile_Dent", "Dr. Kim", "Oksana", "N/A", "", "", "05.03.2025", 1,
         ""});
    run(h,
        "INSERT INTO invoice_items (invoice_id, work_type, tooth_numbers, price, quantity, total_item, "
        "teeth_dict) VALUES (1, 'Zirconia crown', '11, 21', 150, 2, 300, '{\"11\": \"C\", \"21\": \"C\"}')");
    run(h, "INSERT INTO internal_numbers (invoice_id, internal_num) VALUES (1, 7)");
}

QStringList titles(QWidget* view, const char* column) {
    QStringList out;
    for (auto* card : view->findChild<QWidget*>(column)->findChildren<QWidget*>("agenda_card"))
        out << card->findChild<QLabel*>("card_title")->text();
    return out;
}

}  // namespace

class TestBenchroom : public QObject {
    Q_OBJECT
  private slots:
    void a_failed_load_is_said_in_the_screens_language();
    void a_failed_first_read_gives_the_keyboard_a_way_back_data();
    void a_failed_first_read_gives_the_keyboard_a_way_back();
    void a_stage_row_removed_by_keys_leaves_the_keyboard_on_the_tab_data();
    void a_stage_row_removed_by_keys_leaves_the_keyboard_on_the_tab();
    void technicians_are_added_renamed_and_deleted();
    void a_pasted_price_list_is_saved_and_a_save_without_the_loaded_list_is_refused();
    void templates_are_created_edited_and_deleted();
    void a_stored_template_saved_untouched_stays_as_stored();
    void the_header_leads_back_to_the_editor();
    void a_paste_into_an_open_cell_editor_keeps_the_block_out_of_the_cell();
    void a_mistyped_price_is_refused_as_the_clinic_grids_refuse_it();
    void the_price_grid_is_edited_with_the_keyboard_alone();
    void an_edit_left_open_when_save_is_pressed_is_saved_data();
    void an_edit_left_open_when_save_is_pressed_is_saved();
    void the_keyboard_leaves_the_price_grid_for_save_and_add_row_data();
    void the_keyboard_leaves_the_price_grid_for_save_and_add_row();
    void stored_prices_saved_untouched_by_keys_stay_as_stored();
    void a_reload_while_an_edit_is_open_keeps_the_typed_text_in_its_row();
    void a_deleted_technicians_template_stages_go_with_it();
    void enter_in_each_roster_dialog();
    void roster_changes_keep_what_another_workstation_changed();
    void price_and_template_saves_keep_what_another_workstation_saved();
    void a_stage_quantity_is_stored_as_the_field_reads_it_or_refused();
    void the_seeded_day_shows_in_three_columns_data() {
        QTest::addColumn<Mode>("mode");
        for (Mode m : casestore_test::modes()) QTest::newRow(casestore_test::mode_name(m).c_str()) << m;
    }
    void the_seeded_day_shows_in_three_columns();
    void the_week_strip_crosses_month_and_year_ends();
    void an_open_dashboard_moves_its_today_mark_past_midnight();
    void an_agenda_card_shows_stored_markup_as_text();
    void an_agenda_card_hands_its_invoice_to_the_editor();
    void the_keyboard_reaches_every_card_in_the_order_they_stand();
    void a_button_revealed_and_tabbed_to_at_once_stands_in_view();
    void the_work_sheet_is_written_and_opened();
    void the_work_sheet_gives_each_bare_technician_a_row();
};

// The store's file made text: its log goes with it, else SQLite would read the pages still in the log
// (the program's kept connections keep it).
void spoil_file(const std::string& path) {
    std::ofstream(path, std::ios::trunc) << "not a database, only text that fills a page";
    std::remove((path + "-wal").c_str());
    std::remove((path + "-shm").c_str());
}

// A main store that cannot be read: the screen says so in its own language, the store's words after.
void TestBenchroom::a_failed_load_is_said_in_the_screens_language() {
    for (const char* lang : {"en", "uk"}) {
        StoreEnv env(Mode::local);
        database::reset_my_info_schema_check();
        database::get_my_info(database::Stores::from_config().main());
        run(env.main_path(), std::string("INSERT INTO My_Info (language) VALUES ('") + lang + "')");
        ui::ScreenContext context(database::Stores::from_config());
        context.set_profile(database::get_my_info(context.stores().main()));
        spoil_file(env.main_path());
        ui::Page page;
        auto* view = new BenchroomView(&page, context);
        QSignalSpy settled(view, &BenchroomView::settled);
        page.push_view("/laboratory", view);
        QTRY_COMPARE(settled.count(), 1);
        const QString shown = view->findChild<QLabel*>("benchroom_loading")->text();
        const QString sentence = QString::fromStdString(phrasebook::get_t("benchroom_load_error", lang));
        QVERIFY2(shown.startsWith(sentence.section("{ex}", 0, 0)) && shown.size() > sentence.size() - 4,
                 qPrintable(shown));
    }
}

void TestBenchroom::a_failed_first_read_gives_the_keyboard_a_way_back_data() {
    QTest::addColumn<int>("key");
    QTest::newRow("Space") << int(Qt::Key_Space);
    QTest::newRow("Enter") << int(Qt::Key_Enter);
    QTest::newRow("Return") << int(Qt::Key_Return);
}

// The screen stands on its failed first read: the way back is there, with the keyboard on it, and
// its key leaves the screen.
void TestBenchroom::a_failed_first_read_gives_the_keyboard_a_way_back() {
    QFETCH(int, key);
    StoreEnv env(Mode::local);
    database::reset_my_info_schema_check();
    database::get_my_info(database::Stores::from_config().main());
    run(env.main_path(), "INSERT INTO My_Info (language) VALUES ('uk')");
    ui::ScreenContext context(database::Stores::from_config());
    context.set_profile(database::get_my_info(context.stores().main()));
    spoil_file(env.main_path());
    ui::Page page;
    page.resize(1000, 700);
    page.show();
    page.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&page));
    page.go("/laboratory");
    auto* view = new BenchroomView(&page, context);
    QSignalSpy settled(view, &BenchroomView::settled);
    page.push_view("/laboratory", view);
    page.refresh();
    QTRY_COMPARE(settled.count(), 1);
    auto* back = view->findChild<QPushButton*>("loading_back_btn");
    QVERIFY(back);
    QVERIFY(back->isVisible());
    QCOMPARE(back->text(), QString::fromStdString(phrasebook::get_t("tooltip_back", "uk")));
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(back));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
    QTRY_COMPARE(page.route(), QString("/"));
}

void TestBenchroom::a_stage_row_removed_by_keys_leaves_the_keyboard_on_the_tab_data() {
    QTest::addColumn<int>("removed");   // which of the two rows
    QTest::addColumn<QString>("then");  // the control the keyboard is on after
    QTest::newRow("the first: onto the row that took its place") << 0 << "stage_remove";
    QTest::newRow("the last: onto the control that adds rows") << 1 << "btn_add_stage";
}

// "Add a stage" by Space, then a row's delete by Space: the keyboard stays on the tab, never handed
// on to the window's way back.
void TestBenchroom::a_stage_row_removed_by_keys_leaves_the_keyboard_on_the_tab() {
    QFETCH(int, removed);
    QFETCH(QString, then);
    Screen s;
    s.open();
    s.page->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(s.page.get()));
    s.find<QTabWidget>("benchroom_tabs")->setCurrentIndex(2);
    auto* add = s.find<QPushButton>("btn_add_stage");
    QTRY_VERIFY(add->isVisible());
    add->setFocus(Qt::TabFocusReason);
    QTest::keyClick(add, Qt::Key_Space);
    auto rows = [&] {
        QList<QWidget*> out;
        for (QWidget* row : s.view->findChildren<QWidget*>("stage_row"))
            if (row->isVisible()) out << row;
        return out;
    };
    QTRY_COMPARE(rows().size(), 2);
    // Each row's delete is named by its row: its position while it has no technician.
    for (int i = 0; i < 2; ++i)
        QCOMPARE(rows()[i]->findChild<QWidget*>("stage_remove")->accessibleName(),
                 QStringLiteral("Delete: %1").arg(i + 1));
    QWidget* stays = rows()[1 - removed];
    auto* remove = rows()[removed]->findChild<QWidget*>("stage_remove");
    QVERIFY(remove);
    remove->setFocus(Qt::TabFocusReason);  // as Tab reaches it
    QCOMPARE(QApplication::focusWidget(), remove);
    QTest::keyClick(remove, Qt::Key_Space);
    QTRY_COMPARE(rows().size(), 1);
    QCOMPARE(rows()[0], stays);
    QCOMPARE(stays->findChild<QWidget*>("stage_remove")->accessibleName(), QStringLiteral("Delete: 1"));
    QWidget* expected =
        then == "stage_remove" ? stays->findChild<QWidget*>("stage_remove") : static_cast<QWidget*>(add);
    QTRY_COMPARE(QApplication::focusWidget(), expected);
    // The next Tab goes on within the tab, not to the screen's way back.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* next = QApplication::focusWidget();
    QVERIFY(next);
    QVERIFY2(next->objectName() != "back_btn", "Tab went to the way back");
}

void TestBenchroom::technicians_are_added_renamed_and_deleted() {
    Screen s;
    s.open();
    QCOMPARE(s.tech_dd()->value(), QString("Anna"));
    QCOMPARE(s.grid_rows(), 3);  // two stored rows and the empty one
    QCOMPARE(s.cell(0, 2), QString("100"));

    s.roster_action("btn_add_tech", "Anna");
    QCOMPARE(s.notice(), QString("A technician with this name already exists."));
    QVERIFY(s.dialog());  // stays open for another try
    s.dialog()->findChild<ui::TextField*>("tech_name_field")->edit()->setText("Carl, Dan");
    s.dialog()->findChild<QPushButton*>("roster_confirm")->click();
    QCOMPARE(s.notice(), QString("A technician's name cannot contain a comma."));
    s.dialog()->findChild<ui::TextField*>("tech_name_field")->edit()->setText("  Carl ");
    s.dialog()->findChild<QPushButton*>("roster_confirm")->click();
    QTRY_COMPARE(s.roster(), std::string("Anna, Bob, Carl"));
    QTRY_COMPARE(s.tech_dd()->value(), QString("Carl"));
    // The roster is part of the profile: each stored change has the window read it again, a
    // refused one does not.
    QTRY_COMPARE(s.refreshes, 1);

    s.choose_tech("Anna");
    QTRY_COMPARE(s.view->prices_loaded_for(), std::optional<std::string>("Anna"));
    s.roster_action("btn_rename_tech", "Bob");
    QCOMPARE(s.notice(), QString("A technician with this name already exists."));
    s.dialog()->findChild<ui::TextField*>("tech_name_field")->edit()->setText("Anya");
    s.dialog()->findChild<QPushButton*>("roster_confirm")->click();
    QTRY_COMPARE(s.roster(), std::string("Anya, Bob, Carl"));
    QCOMPARE(s.price_rows("Anya"), 2);
    QCOMPARE(s.price_rows("Anna"), 0);
    QTRY_COMPARE(s.view->prices_loaded_for(), std::optional<std::string>("Anya"));
    QTRY_COMPARE(s.refreshes, 2);

    s.roster_action("btn_delete_tech");
    QTRY_COMPARE(s.roster(), std::string("Bob, Carl"));
    QCOMPARE(s.price_rows("Anya"), 0);
    QTRY_COMPARE(s.tech_dd()->value(), QString("Bob"));
    QTRY_COMPARE(s.refreshes, 3);

    // A roster change whose price-list step fails changes neither the roster nor the rows.
    run(s.env.main_path(), "ALTER TABLE Tech_Processes RENAME TO Tech_Processes_gone");
    s.roster_action("btn_delete_tech");
    // The delete before is told on a held bar: the failure joins it on a line of its own.
    QTRY_VERIFY(s.notice().section('\n', -1).startsWith("❌ Error: "));
    QCOMPARE(s.roster(), std::string("Bob, Carl"));
    QCOMPARE(s.tech_dd()->value(), QString("Bob"));
    QCOMPARE(s.refreshes, 3);
}

void TestBenchroom::a_pasted_price_list_is_saved_and_a_save_without_the_loaded_list_is_refused() {
    Screen s;
    s.open();
    s.show_prices();
    QApplication::clipboard()->setText("Crown\t$ 1 200,50\nBridge\t300\nVeneer\n");
    // In a price cell Ctrl+V pastes nothing; in a process cell the block goes in from its row down.
    s.click_cell(1, 2);
    s.press_paste();
    QCOMPARE(s.cell(1, 1), QString("Glaze"));
    s.click_cell(1, 1);
    s.press_paste();
    QCOMPARE(s.grid_rows(), 4);
    QCOMPARE(s.cell(0, 1), QString("Wax-up"));
    QCOMPARE(s.cell(1, 1), QString("Crown"));
    QCOMPARE(s.cell(1, 2), QString("1200.50"));
    QCOMPARE(s.cell(2, 1), QString("Bridge"));
    QCOMPARE(s.cell(3, 1), QString("Veneer"));
    QCOMPARE(s.cell(3, 0), QString("3"));
    s.find<QPushButton>("btn_save_prices")->click();
    QTRY_COMPARE(s.notice(), QString("✅ All changes saved successfully!"));
    QCOMPARE(s.refreshes, 1);
    auto stored = load_prices(database::Stores::from_config(), "Anna");
    QCOMPARE(stored.size(), std::size_t(4));
    QCOMPARE(stored[1].second.as_real(), 1200.5);
    QCOMPARE(stored[3].second.as_real(), 0.0);

    // While Bob's list is still loading, the grid holds Anna's rows: a save is refused.
    s.choose_tech("Bob");
    s.find<QPushButton>("btn_save_prices")->click();
    QCOMPARE(s.notice(), QString("The price list is not loaded for this technician yet; nothing was saved."));
    QTRY_COMPARE(s.view->prices_loaded_for(), std::optional<std::string>("Bob"));
    QCOMPARE(s.price_rows("Bob"), 0);
    QCOMPARE(s.price_rows("Anna"), 4);

    // After a failed load nothing is saved either.
    run(s.env.main_path(), "ALTER TABLE Tech_Processes RENAME TO Tech_Processes_gone");
    QSignalSpy settled(s.view, &BenchroomView::settled);
    s.choose_tech("Anna");
    QVERIFY(settled.wait());  // the load has failed
    QVERIFY(!s.view->prices_loaded_for());
    s.find<QPushButton>("btn_save_prices")->click();
    QCOMPARE(s.notice(), QString("The price list is not loaded for this technician yet; nothing was saved."));
    run(s.env.main_path(), "ALTER TABLE Tech_Processes_gone RENAME TO Tech_Processes");
    QCOMPARE(s.price_rows("Anna"), 4);
}

void TestBenchroom::templates_are_created_edited_and_deleted() {
    Screen s;
    s.open();
    auto* service = s.find<ui::Dropdown>("service_dd");
    QTRY_COMPARE(service->options().size(), std::size_t(2));
    auto* save = s.find<QPushButton>("btn_save_template");
    save->click();
    QCOMPARE(s.notice(), QString("Select a base service!"));
    service->set_value("Crown");
    save->click();
    QCOMPARE(s.notice(), QString("Add at least one fully completed stage!"));

    auto rows = [&] { return s.view->findChildren<QWidget*>("stage_row"); };
    QCOMPARE(rows().size(), 1);
    auto* tech = rows()[0]->findChild<ui::Dropdown*>("stage_tech");
    tech->set_value("Anna");
    emit tech->selected("Anna");
    auto* proc = rows()[0]->findChild<ui::Dropdown*>("stage_proc");
    QTRY_COMPARE(proc->options().size(), std::size_t(2));
    proc->set_value("Glaze");
    rows()[0]->findChild<QLineEdit*>("stage_qty")->setText("007");
    rows()[0]->findChild<QCheckBox*>("stage_per_tooth")->setChecked(false);
    save->click();
    QTRY_COMPARE(s.notice(), QString("All changes saved successfully!"));
    auto* table = s.find<QTableView>("templates_table");
    auto cell = [&](int row, int column) { return table->model()->index(row, column); };
    QTRY_COMPARE(table->model()->rowCount(), 1);
    QCOMPARE(cell(0, 0).data().toString(), QString("Crown"));
    QCOMPARE(cell(0, 1).data().toString(), QString("Anna  Glaze  x7  FIXED"));
    QCOMPARE(service->value(), QString());
    QTRY_COMPARE(rows().size(), 1);

    // Edit: the stored stage comes back into the editor; a second stage is added and saved.
    table->indexWidget(cell(0, 2))->findChild<QToolButton*>("template_edit")->click();
    QTRY_COMPARE(service->value(), QString("Crown"));
    QTRY_COMPARE(rows().size(), 1);
    QTRY_COMPARE(rows()[0]->findChild<ui::Dropdown*>("stage_proc")->value(), QString("Glaze"));
    QCOMPARE(rows()[0]->findChild<QLineEdit*>("stage_qty")->text(), QString("7"));
    s.find<QPushButton>("btn_add_stage")->click();
    QTRY_COMPARE(rows().size(), 2);
    auto* tech2 = rows()[1]->findChild<ui::Dropdown*>("stage_tech");
    tech2->set_value("Anna");
    emit tech2->selected("Anna");
    QTRY_COMPARE(rows()[1]->findChild<ui::Dropdown*>("stage_proc")->options().size(), std::size_t(2));
    rows()[1]->findChild<ui::Dropdown*>("stage_proc")->set_value("Wax-up");
    save->click();
    QTRY_COMPARE(cell(0, 1).data().toString(),
                 QString("Anna  Glaze  x7  FIXED\nAnna  Wax-up  x1  PER TOOTH"));
    // The stored rows read back as the invoice editor reads a template: one stage per row, in order.
    auto stages = template_stages(database::Stores::from_config(), "Crown");
    QCOMPARE(stages.size(), std::size_t(2));
    QCOMPARE(stages[0].qty, 7LL);
    QVERIFY(!stages[0].per_tooth);
    QCOMPARE(stages[1].proc, std::string("Wax-up"));
    QVERIFY(stages[1].per_tooth);

    table->indexWidget(cell(0, 2))->findChild<QToolButton*>("template_delete")->click();
    QTRY_COMPARE(table->model()->rowCount(), 0);
    QVERIFY(template_stages(database::Stores::from_config(), "Crown").empty());
}

// A template an older program stored with a quantity of 2.5 and no per-tooth mark shows the
// quantity as stored, and a save of it with nothing changed writes it back as it was.
void TestBenchroom::a_stored_template_saved_untouched_stays_as_stored() {
    Screen s;
    run(s.env.main_path(),
        "INSERT INTO Tech_Templates (service_name, technician, process_name, qty, is_per_tooth) VALUES "
        "('Crown', 'Anna', 'Glaze', 2.5, NULL), ('Crown', 'Anna', 'Wax-up', 3, 0)");
    const std::string all =
        "SELECT process_name, qty, typeof(qty), is_per_tooth, typeof(is_per_tooth) FROM "
        "Tech_Templates ORDER BY id";
    auto stored = [&] {
        return database::get_safe_db_connection(database::Stores::from_config().main(),
                                                [&](database::Connection& c) {
                                                    std::vector<std::vector<database::Value>> out;
                                                    for (const auto& r : c.execute(all).fetchall())
                                                        out.push_back(r.values());
                                                    return out;
                                                });
    };
    const auto before = stored();
    s.open();
    auto* table = s.find<QTableView>("templates_table");
    QTRY_COMPARE(table->model()->rowCount(), 1);
    QCOMPARE(table->model()->index(0, 1).data().toString(),
             QString("Anna  Glaze  x2.5  PER TOOTH\nAnna  Wax-up  x3  FIXED"));
    table->indexWidget(table->model()->index(0, 2))->findChild<QToolButton*>("template_edit")->click();
    auto rows = [&] { return s.view->findChildren<QWidget*>("stage_row"); };
    QTRY_COMPARE(rows().size(), 2);
    QTRY_COMPARE(rows()[0]->findChild<ui::Dropdown*>("stage_proc")->value(), QString("Glaze"));
    QTRY_COMPARE(rows()[1]->findChild<ui::Dropdown*>("stage_proc")->value(), QString("Wax-up"));
    QCOMPARE(rows()[0]->findChild<QLineEdit*>("stage_qty")->text(), QString("2.5"));
    QVERIFY(!rows()[0]->findChild<QLabel*>("stage_qty_hint")->isVisibleTo(rows()[0]));
    s.find<QPushButton>("btn_save_template")->click();
    QTRY_COMPARE(s.notice(), QString("All changes saved successfully!"));
    QCOMPARE(stored(), before);
}

void TestBenchroom::the_header_leads_back_to_the_editor() {
    Screen s;
    s.open();
    QCOMPARE(s.label("benchroom_title"), QString("Laboratory"));
    for (int tab : {0, 1, 2}) {
        s.view->findChild<QTabWidget*>("benchroom_tabs")->setCurrentIndex(tab);
        s.page->go("/laboratory");
        QTest::mouseClick(s.find<QToolButton>("back_btn"), Qt::LeftButton);
        QCOMPARE(s.page->route(), QString("/"));
    }
}

void TestBenchroom::a_paste_into_an_open_cell_editor_keeps_the_block_out_of_the_cell() {
    Screen s;
    s.open();
    s.show_prices();
    QApplication::clipboard()->setText("Crown\t1 200,50\nPolish\t-5");
    s.click_cell(1, 1, true);
    QTRY_VERIFY(s.cell_editor() && s.cell_editor()->hasFocus());
    QPointer<QLineEdit> editor = s.cell_editor();
    // Ctrl+V as the keyboard sends it: the page's handler sees it before the cell editor does.
    s.press_paste();
    // The editor is gone without writing back; leaving the cell changes nothing.
    QTRY_VERIFY(!s.cell_editor());
    QTRY_VERIFY(!editor);  // destroyed: it can write nothing back any more
    s.click_cell(0, 2);
    QCOMPARE(s.cell(1, 1), QString("Crown"));
    QCOMPARE(s.cell(1, 2), QString("1200.50"));
    QCOMPARE(s.cell(2, 1), QString("Polish"));
    s.find<QPushButton>("btn_save_prices")->click();
    QTRY_COMPARE(s.notice(), QString("✅ All changes saved successfully!"));
    auto stored = load_prices(database::Stores::from_config(), "Anna");
    QCOMPARE(stored.size(), std::size_t(3));
    QCOMPARE(stored[1].first.as_text(), std::string("Crown"));
    QCOMPARE(stored[1].second.as_real(), 1200.5);
    QCOMPARE(stored[2].first.as_text(), std::string("Polish"));
}

void TestBenchroom::a_mistyped_price_is_refused_as_the_clinic_grids_refuse_it() {
    Screen s;
    s.open();
    s.show_prices();
    auto type_price = [&](int row, const QString& text) {
        s.click_cell(row, 2);
        s.type(text);
        QVERIFY(s.cell_editor());
        QTest::keyClick(s.cell_editor(), Qt::Key_Return);
        QTRY_VERIFY(!s.cell_editor());
    };
    // Typed with a letter O, the price is refused at the cell: it keeps its text and says why.
    type_price(0, "1O0");
    QCOMPARE(s.cell(0, 2), QString("100"));
    QCOMPARE(s.notice(),
             QString("The price '1O0' is not a number. Type digits with one decimal point or comma."));
    // A price that reached the grid otherwise (here pasted with a thousands comma) saves nothing.
    QApplication::clipboard()->setText("Glaze\t1,200.50");
    s.click_cell(1, 1);
    s.press_paste();
    QCOMPARE(s.cell(1, 2), QString("1.200.50"));
    s.find<QPushButton>("btn_save_prices")->click();
    QCOMPARE(s.notice(), QString("❌ Error: Row 1: the price '1.200.50' is not a number. Nothing was saved."));
    QCOMPARE(load_prices(database::Stores::from_config(), "Anna")[1].second.as_real(), 12.5);
    QCOMPARE(s.refreshes, 0);
    // A minus is dropped, as on the clinics' grids.
    type_price(1, "-5");
    s.find<QPushButton>("btn_save_prices")->click();
    QTRY_COMPARE(s.notice(), QString("✅ All changes saved successfully!"));
    QCOMPARE(load_prices(database::Stores::from_config(), "Anna")[1].second.as_real(), 5.0);
}

void TestBenchroom::the_price_grid_is_edited_with_the_keyboard_alone() {
    Screen s;
    s.open();
    s.show_prices();
    s.click_cell(0, 1);
    // Typing replaces the cell's text; Tab writes it and opens the next cell; Enter writes and closes.
    s.type("Wax-up 2");
    QTest::keyClick(s.cell_editor(), Qt::Key_Tab);
    QCOMPARE(s.cell(0, 1), QString("Wax-up 2"));
    QTRY_VERIFY(s.cell_editor());
    QCOMPARE(s.grid()->currentIndex(), s.grid()->model()->index(0, 2));
    s.type("90");
    QTest::keyClick(s.cell_editor(), Qt::Key_Return);
    QTRY_VERIFY(!s.cell_editor());
    QCOMPARE(s.cell(0, 2), QString("90"));
    // The arrows move; F2 opens the cell over its text, Escape leaves it as it was.
    QTest::keyClick(s.grid(), Qt::Key_Down);
    QTest::keyClick(s.grid(), Qt::Key_Left);
    QCOMPARE(s.grid()->currentIndex(), s.grid()->model()->index(1, 1));
    QTest::keyClick(s.grid(), Qt::Key_F2);
    QVERIFY(s.cell_editor());
    QCOMPARE(s.cell_editor()->text(), QString("Glaze"));
    QTest::keyClicks(s.cell_editor(), " fine");
    QTest::keyClick(s.cell_editor(), Qt::Key_Escape);
    QTRY_VERIFY(!s.cell_editor());
    QCOMPARE(s.cell(1, 1), QString("Glaze"));
    // The position column is not edited.
    QTest::keyClick(s.grid(), Qt::Key_Left);
    s.type("7");
    QVERIFY(!s.cell_editor());
    QCOMPARE(s.cell(1, 0), QString("1"));
    // Typed without Enter, a cell is written when the focus leaves it for another cell.
    s.click_cell(2, 1);
    s.type("Polish");
    s.click_cell(0, 1);
    QCOMPARE(s.cell(2, 1), QString("Polish"));
    s.find<QPushButton>("btn_save_prices")->click();
    QTRY_COMPARE(s.notice(), QString("✅ All changes saved successfully!"));
    QCOMPARE(s.stored("Anna"), (std::vector<std::pair<std::string, double>>{
                                   {"Wax-up 2", 90.0}, {"Glaze", 12.5}, {"Polish", 0.0}}));
}

void TestBenchroom::an_edit_left_open_when_save_is_pressed_is_saved_data() {
    QTest::addColumn<bool>("by_mouse");  // else through the button's press action, as assistive tools
    QTest::newRow("mouse") << true;
    QTest::newRow("press action") << false;
}

void TestBenchroom::an_edit_left_open_when_save_is_pressed_is_saved() {
    QFETCH(bool, by_mouse);
    Screen s;
    s.open();
    s.show_prices();
    auto* save = s.find<QPushButton>("btn_save_prices");
    auto press_save = [&] {
        if (by_mouse) {
            QTest::mouseClick(save, Qt::LeftButton);
        } else {
            QAccessibleInterface* button = QAccessible::queryAccessibleInterface(save);
            QVERIFY(button && button->actionInterface());
            button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        }
    };
    using Stored = std::vector<std::pair<std::string, double>>;
    // A new process and an old row's price typed without Enter: both are saved.
    s.click_cell(2, 1);
    s.type("Crown");
    QVERIFY(s.cell_editor());
    press_save();
    QTRY_COMPARE(s.notice(), QString("✅ All changes saved successfully!"));
    QCOMPARE(s.stored("Anna"), (Stored{{"Wax-up", 100.0}, {"Glaze", 12.5}, {"Crown", 0.0}}));
    s.click_cell(1, 2);
    s.type("1 250,5");
    press_save();
    QTRY_COMPARE(s.refreshes, 2);
    QCOMPARE(s.stored("Anna"), (Stored{{"Wax-up", 100.0}, {"Glaze", 1250.5}, {"Crown", 0.0}}));

    // A mistyped price left open is refused by name; nothing is saved and the typed text stays
    // open to be mended.
    s.click_cell(0, 2);
    s.type("1O0");
    press_save();
    QTRY_COMPARE(s.notice(),
                 QString("The price '1O0' is not a number. Type digits with one decimal point or comma."));
    QVERIFY(s.cell_editor());
    QCOMPARE(s.cell_editor()->text(), QString("1O0"));
    QCOMPARE(s.refreshes, 2);
    QCOMPARE(s.stored("Anna")[0].second, 100.0);
    s.cell_editor()->selectAll();
    QTest::keyClicks(s.cell_editor(), "110");
    press_save();
    QTRY_COMPARE(s.refreshes, 3);
    QCOMPARE(s.stored("Anna")[0], (std::pair<std::string, double>("Wax-up", 110.0)));
}

void TestBenchroom::the_keyboard_leaves_the_price_grid_for_save_and_add_row_data() {
    QTest::addColumn<bool>("forward");  // Tab, else Shift+Tab
    QTest::addColumn<bool>("ctrl");     // the first press with Ctrl held: out of the grid at once
    QTest::addColumn<QString>("target");
    QTest::newRow("Tab to Add row") << true << false << "btn_add_row";
    QTest::newRow("Tab round to SAVE") << true << false << "btn_save_prices";
    QTest::newRow("Shift+Tab to SAVE") << false << false << "btn_save_prices";
    QTest::newRow("Ctrl+Tab to Add row") << true << true << "btn_add_row";
    QTest::newRow("Ctrl+Shift+Tab to SAVE") << false << true << "btn_save_prices";
}

void TestBenchroom::the_keyboard_leaves_the_price_grid_for_save_and_add_row() {
    QFETCH(bool, forward);
    QFETCH(bool, ctrl);
    QFETCH(QString, target);
    Screen s;
    s.open();
    s.show_prices();
    const int rows = s.grid_rows();
    // A price typed into its cell, the editor still open.
    s.click_cell(0, 2);
    s.type("90");
    QVERIFY(s.cell_editor());
    if (ctrl) {
        QVERIFY(
            testkit::press_on_focus(forward ? Qt::Key_Tab : Qt::Key_Backtab,
                                    forward ? Qt::ControlModifier : Qt::ControlModifier | Qt::ShiftModifier));
        QWidget* focus = QApplication::focusWidget();
        QVERIFY(focus && focus != s.grid() && !s.grid()->isAncestorOf(focus));
        QCOMPARE(s.cell(0, 2), QString("90"));
    }
    auto* button = s.find<QPushButton>(qPrintable(target));
    QVERIFY(button);
    if (QApplication::focusWidget() != button) QVERIFY(testkit::tab_to(button, forward));
    QCOMPARE(s.cell(0, 2), QString("90"));
    QVERIFY(testkit::press_on_focus(Qt::Key_Space));
    if (target == "btn_add_row") {
        QCOMPARE(s.grid_rows(), rows + 1);
        return;
    }
    QTRY_COMPARE(s.notice(), QString("✅ All changes saved successfully!"));
    QCOMPARE(s.stored("Anna"),
             (std::vector<std::pair<std::string, double>>{{"Wax-up", 90.0}, {"Glaze", 12.5}}));
}

// A list another program stored with an exponent form and a negative price shows them as numbers
// the price rule reads; SAVE reached and pressed by the keyboard with nothing typed stores every
// cell as it was.
void TestBenchroom::stored_prices_saved_untouched_by_keys_stay_as_stored() {
    Screen s;
    run(s.env.main_path(),
        "INSERT INTO Tech_Processes (technician, process_name, price) VALUES ('Bob', 'Frame', 1e-07), "
        "('Bob', 'Casting', 1e16), ('Bob', 'Base', -50), ('Bob', 'Polish', 'n/a')");
    const std::string all =
        "SELECT process_name, price, typeof(price) FROM Tech_Processes WHERE technician = "
        "'Bob' ORDER BY rowid";
    auto stored = [&] {
        return database::get_safe_db_connection(database::Stores::from_config().main(),
                                                [&](database::Connection& c) {
                                                    std::vector<std::vector<database::Value>> out;
                                                    for (const auto& r : c.execute(all).fetchall())
                                                        out.push_back(r.values());
                                                    return out;
                                                });
    };
    const auto before = stored();
    s.open();
    s.choose_tech("Bob");
    QTRY_COMPARE(s.view->prices_loaded_for(), std::optional<std::string>("Bob"));
    s.show_prices();
    QCOMPARE(s.cell(0, 2), QString("0.0000001"));
    QCOMPARE(s.cell(1, 2), QString("10000000000000000"));
    QCOMPARE(s.cell(2, 2), QString("-50"));
    s.click_cell(0, 2);
    QVERIFY(testkit::tab_to(s.find<QPushButton>("btn_save_prices"), true));
    QVERIFY(testkit::press_on_focus(Qt::Key_Space));
    QTRY_COMPARE(s.notice(), QString("✅ All changes saved successfully!"));
    QCOMPARE(stored(), before);
    QCOMPARE(before[0][1], database::Value(1e-07));
}

void TestBenchroom::a_reload_while_an_edit_is_open_keeps_the_typed_text_in_its_row() {
    Screen s;
    save_prices(database::Stores::from_config(), "Bob", {{"Frame", "40"}, {"Casting", "60"}, {"Base", "5"}});
    s.open();
    s.show_prices();
    // A row added while a cell is being edited (pressed without taking the focus): the typed text
    // stays in its editor and goes to its own row.
    s.click_cell(2, 1);
    s.type("Crown");
    QAccessibleInterface* add_row = QAccessible::queryAccessibleInterface(s.find<QPushButton>("btn_add_row"));
    add_row->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QTRY_COMPARE(s.grid_rows(), 4);
    QVERIFY(s.cell_editor());
    QCOMPARE(s.cell_editor()->text(), QString("Crown"));
    QTest::keyClick(s.cell_editor(), Qt::Key_Tab);
    QCOMPARE(s.cell(2, 1), QString("Crown"));
    QCOMPARE(s.cell(3, 1), QString());

    // Another technician's list comes in while a cell is open: the typed text reaches none of its
    // rows, before or after the focus moves on, and saving it stores that list as it was.
    s.click_cell(1, 1);
    s.type("Anna's glaze");
    QVERIFY(s.cell_editor());
    s.choose_tech("Bob");
    QTRY_COMPARE(s.view->prices_loaded_for(), std::optional<std::string>("Bob"));
    QCOMPARE(s.cell(1, 1), QString("Casting"));
    QTRY_VERIFY(!s.cell_editor());
    s.click_cell(2, 2);
    s.click_cell(0, 1);
    for (int row = 0; row < s.grid_rows(); ++row) QVERIFY(s.cell(row, 1) != QString("Anna's glaze"));
    s.find<QPushButton>("btn_save_prices")->click();
    QTRY_COMPARE(s.notice(), QString("✅ All changes saved successfully!"));
    using Stored = std::vector<std::pair<std::string, double>>;
    QCOMPARE(s.stored("Bob"), (Stored{{"Frame", 40.0}, {"Casting", 60.0}, {"Base", 5.0}}));
    QCOMPARE(s.stored("Anna"), (Stored{{"Wax-up", 100.0}, {"Glaze", 12.5}}));
}

void TestBenchroom::a_deleted_technicians_template_stages_go_with_it() {
    Screen s;
    save_template(database::Stores::from_config(), "Crown",
                  {{"Anna", "Glaze", 1, true}, {"Bob", "Casting", 2, true}});
    save_template(database::Stores::from_config(), "Bridge", {{"Bob", "Frame", 1, false}});
    s.open();
    auto* table = s.find<QTableView>("templates_table");
    QTRY_COMPARE(table->model()->rowCount(), 2);
    auto stage_techs = [&] {
        auto* row = s.view->findChildren<QWidget*>("stage_row").value(0);
        QStringList keys;
        for (const auto& [key, text] : row->findChild<ui::Dropdown*>("stage_tech")->options()) keys << key;
        return keys;
    };
    QCOMPARE(stage_techs(), (QStringList{"Anna", "Bob"}));
    // A stage being composed for Bob.
    auto* tech = s.view->findChildren<QWidget*>("stage_row").value(0)->findChild<ui::Dropdown*>("stage_tech");
    tech->set_value("Bob");

    // A new technician is offered to the stages at once.
    s.roster_action("btn_add_tech", "Carl");
    QTRY_COMPARE(s.tech_dd()->value(), QString("Carl"));
    QCOMPARE(s.roster(), std::string("Anna, Bob, Carl"));
    QCOMPARE(stage_techs(), (QStringList{"Anna", "Bob", "Carl"}));
    QCOMPARE(tech->value(), QString("Bob"));

    // Deleting Bob takes his stages with him, in the same change as the roster.
    s.choose_tech("Bob");
    QTRY_COMPARE(s.view->prices_loaded_for(), std::optional<std::string>("Bob"));
    s.roster_action("btn_delete_tech");
    QTRY_COMPARE(s.tech_dd()->value(), QString("Anna"));
    QCOMPARE(s.roster(), std::string("Anna, Carl"));
    auto crown = template_stages(database::Stores::from_config(), "Crown");
    QCOMPARE(crown.size(), std::size_t(1));
    QCOMPARE(crown[0].tech, std::string("Anna"));
    QVERIFY(template_stages(database::Stores::from_config(), "Bridge").empty());
    QTRY_COMPARE(table->model()->rowCount(), 1);
    QCOMPARE(table->model()->index(0, 1).data().toString(), QString("Anna  Glaze  x1  PER TOOTH"));
    QCOMPARE(stage_techs(), (QStringList{"Anna", "Carl"}));
    QCOMPARE(tech->value(), QString());

    // A renamed technician's stages carry the new name.
    s.choose_tech("Anna");
    QTRY_COMPARE(s.view->prices_loaded_for(), std::optional<std::string>("Anna"));
    s.roster_action("btn_rename_tech", "Anya");
    QTRY_COMPARE(s.tech_dd()->value(), QString("Anya"));
    QCOMPARE(s.roster(), std::string("Anya, Carl"));
    QCOMPARE(template_stages(database::Stores::from_config(), "Crown")[0].tech, std::string("Anya"));
    QTRY_COMPARE(table->model()->index(0, 1).data().toString(), QString("Anya  Glaze  x1  PER TOOTH"));
}

// The roster is changed on another workstation while this screen shows it: each change here is one
// technician's, so the other's additions stay, and a name taken there meanwhile is refused here.
void TestBenchroom::roster_changes_keep_what_another_workstation_changed() {
    Screen s;
    s.open();
    QCOMPARE(s.roster(), std::string("Anna, Bob"));
    run(s.env.main_path(), "UPDATE My_Info SET technicians = 'Anna, Bob, Carl'");

    s.roster_action("btn_add_tech", "Dan");
    QTRY_COMPARE(s.roster(), std::string("Anna, Bob, Carl, Dan"));
    QTRY_VERIFY(!s.dialog() || !s.dialog()->isVisible());
    QTRY_COMPARE(s.tech_dd()->value(), QString("Dan"));

    run(s.env.main_path(), "UPDATE My_Info SET technicians = 'Anna, Bob, Carl, Dan, Eve'");
    s.roster_action("btn_add_tech", "Eve");
    QTRY_COMPARE(s.notice(), QString("A technician with this name already exists."));
    // It stays open for another name, its action given back.
    QTRY_VERIFY(s.dialog() && s.dialog()->isVisible() &&
                !s.dialog()->findChild<ui::DialogWork*>(QString(), Qt::FindDirectChildrenOnly)->busy());
    QCOMPARE(s.roster(), std::string("Anna, Bob, Carl, Dan, Eve"));
    QStringList shown;
    for (const auto& option : s.tech_dd()->options()) shown << option.first;
    QCOMPARE(shown, (QStringList{"Anna", "Bob", "Carl", "Dan", "Eve"}));
    s.dialog()->close();

    s.choose_tech("Bob");
    s.roster_action("btn_delete_tech");
    QTRY_COMPARE(s.roster(), std::string("Anna, Carl, Dan, Eve"));
}

// Another workstation (a second connection) saves Anna's price list and the Crown template while
// this screen shows them: this screen's saves write nothing, say so, and show the stored state with
// the user's edits kept; saved again, both changes stay.
void TestBenchroom::price_and_template_saves_keep_what_another_workstation_saved() {
    Screen s;
    save_template(database::Stores::from_config(), "Crown", {{"Anna", "Glaze", 7, false}});
    s.open();
    s.show_prices();
    save_prices(database::Stores::from_config(), "Anna", {{"Wax-up", "120"}, {"Glaze", "12.5"}});
    s.click_cell(1, 2);
    s.type("15");
    QTest::keyClick(s.cell_editor(), Qt::Key_Return);
    QTRY_VERIFY(!s.cell_editor());
    s.find<QPushButton>("btn_save_prices")->click();
    QTRY_COMPARE(s.notice(),
                 QString::fromStdString(phrasebook::get_t("bench_prices_changed_elsewhere", "en")));
    using Stored = std::vector<std::pair<std::string, double>>;
    QCOMPARE(s.stored("Anna"), (Stored{{"Wax-up", 120.0}, {"Glaze", 12.5}}));
    QCOMPARE(s.cell(0, 2), QString("120"));
    QCOMPARE(s.cell(1, 2), QString("15"));
    QCOMPARE(s.refreshes, 0);
    QTRY_VERIFY(s.find<QPushButton>("btn_save_prices")->isEnabled());
    s.find<QPushButton>("btn_save_prices")->click();
    QTRY_COMPARE(s.notice(), QString("✅ All changes saved successfully!"));
    QCOMPARE(s.stored("Anna"), (Stored{{"Wax-up", 120.0}, {"Glaze", 15.0}}));

    // The template of Crown, open for editing here, is saved meanwhile on another workstation.
    s.view->findChild<QTabWidget*>("benchroom_tabs")->setCurrentIndex(2);
    auto* table = s.find<QTableView>("templates_table");
    QTRY_COMPARE(table->model()->rowCount(), 1);
    QTRY_VERIFY(table->indexWidget(table->model()->index(0, 2)));
    table->indexWidget(table->model()->index(0, 2))->findChild<QToolButton*>("template_edit")->click();
    auto rows = [&] { return s.view->findChildren<QWidget*>("stage_row"); };
    QTRY_COMPARE(rows().size(), 1);
    QTRY_COMPARE(rows()[0]->findChild<ui::Dropdown*>("stage_proc")->value(), QString("Glaze"));
    const std::vector<Stage> other = {{"Bob", "Glaze", 2, true}};
    save_template(database::Stores::from_config(), "Crown", other);
    auto* qty = rows()[0]->findChild<QLineEdit*>("stage_qty");
    qty->selectAll();
    QTest::keyClicks(qty, "9");
    s.find<QPushButton>("btn_save_template")->click();
    QTRY_COMPARE(s.notice(), QString::fromStdString(phrasebook::get_t("bench_template_changed_elsewhere",
                                                                      "en", {{"work", "Crown"}})));
    QCOMPARE(template_stages(database::Stores::from_config(), "Crown"), other);
    QTRY_COMPARE(table->model()->index(0, 1).data().toString(), QString("Bob  Glaze  x2  PER TOOTH"));
    QCOMPARE(rows().size(), 1);
    QCOMPARE(qty->text(), QString("9"));
    s.find<QPushButton>("btn_save_template")->click();
    QTRY_COMPARE(s.notice(), QString("All changes saved successfully!"));
    QCOMPARE(template_stages(database::Stores::from_config(), "Crown"),
             (std::vector<Stage>{{"Anna", "Glaze", 9, false}}));
}

// The stage quantity typed key by key as people type numbers in either language: what the field
// shows is what is stored; a number it refuses shows its hint, and the save names the stage and
// stores nothing.
void TestBenchroom::a_stage_quantity_is_stored_as_the_field_reads_it_or_refused() {
    struct Case {
        QLocale locale;
        const char* typed;
        QString shown;
        std::optional<long long> stored;  // none: refused
    };
    const Case cases[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), "1,000", "1000", 1000},
        {QLocale(QLocale::Ukrainian, QLocale::Ukraine), "1 000", "1000", 1000},
        {QLocale(QLocale::English, QLocale::UnitedStates), "1000000", "1000000", 1000000},
        {QLocale(QLocale::English, QLocale::UnitedStates), "1000001", "1000001", std::nullopt},
        {QLocale(QLocale::Ukrainian, QLocale::Ukraine), "9999999", "9999999", std::nullopt},
        {QLocale(QLocale::English, QLocale::UnitedStates), "0", "0", std::nullopt},
    };
    // The default locale comes back however the test ends.
    struct KeepLocale {
        QLocale before;
        ~KeepLocale() { QLocale::setDefault(before); }
    } keep;
    for (const Case& c : cases) {
        const QString name = QString::fromLatin1(c.typed) + " in " + c.locale.name();
        QLocale::setDefault(c.locale);
        Screen s;
        s.open();
        s.page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(s.page.get()));
        s.view->findChild<QTabWidget*>("benchroom_tabs")->setCurrentIndex(2);
        auto* service = s.find<ui::Dropdown>("service_dd");
        QTRY_COMPARE(service->options().size(), std::size_t(2));
        service->set_value("Crown");
        QWidget* row = s.view->findChild<QWidget*>("stage_row");
        auto* tech = row->findChild<ui::Dropdown*>("stage_tech");
        tech->set_value("Anna");
        emit tech->selected("Anna");
        QTRY_COMPARE(row->findChild<ui::Dropdown*>("stage_proc")->options().size(), std::size_t(2));
        row->findChild<ui::Dropdown*>("stage_proc")->set_value("Glaze");
        auto* qty = row->findChild<QLineEdit*>("stage_qty");
        qty->setFocus();
        qty->selectAll();
        QTest::keyClicks(qty, QString::fromLatin1(c.typed));
        QVERIFY2(qty->text() == c.shown, qPrintable(name + ": " + qty->text()));
        auto* hint = row->findChild<QLabel*>("stage_qty_hint");
        QVERIFY2(hint && hint->isVisible() == !c.stored, qPrintable(name));
        s.find<QPushButton>("btn_save_template")->click();
        if (c.stored) {
            QTRY_COMPARE(s.notice(), QString("All changes saved successfully!"));
            const auto stages = template_stages(database::Stores::from_config(), "Crown");
            QVERIFY2(stages.size() == 1 && stages[0].qty == *c.stored, qPrintable(name));
        } else {
            QCOMPARE(s.notice(), QString::fromStdString(phrasebook::get_t("bench_stage_qty_refused", "en",
                                                                          {{"row", "1"}, {"qty", c.typed}})));
            QCOMPARE(hint->text(), QString::fromStdString(phrasebook::get_t("bench_stage_qty_hint", "en")));
            QCOMPARE(qty->text(), c.shown);
            QVERIFY2(template_stages(database::Stores::from_config(), "Crown").empty(), qPrintable(name));
        }
    }
}

void TestBenchroom::enter_in_each_roster_dialog() {
    Screen s;
    s.open();
    s.page->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(s.page.get()));
    auto enter = [&] {
        QVERIFY(QTest::qWaitForWindowExposed(s.dialog()));
        QWidget* focus = s.dialog()->focusWidget() ? s.dialog()->focusWidget() : s.dialog();
        QTest::keyClick(focus, Qt::Key_Return);
    };
    auto name_field = [&] { return s.dialog()->findChild<ui::TextField*>("tech_name_field")->edit(); };

    // Add: an existing name is refused and the dialog stays for another try; a new one is added.
    s.find<QToolButton>("btn_add_tech")->click();
    QTRY_VERIFY(s.dialog());
    name_field()->setText("Anna");
    enter();
    QCOMPARE(s.notice(), QString("A technician with this name already exists."));
    QVERIFY(s.dialog() && s.dialog()->isVisible());
    name_field()->setText("Carl");
    enter();
    QTRY_COMPARE(s.tech_dd()->value(), QString("Carl"));
    QCOMPARE(s.roster(), std::string("Anna, Bob, Carl"));

    // Rename onto an existing name is refused; Enter with a new one renames.
    s.choose_tech("Bob");
    QTRY_COMPARE(s.view->prices_loaded_for(), std::optional<std::string>("Bob"));
    s.find<QToolButton>("btn_rename_tech")->click();
    QTRY_VERIFY(s.dialog() && s.dialog()->isVisible());
    name_field()->setText("Anna");
    enter();
    QVERIFY(s.dialog()->isVisible());
    name_field()->setText("Bohdan");
    enter();
    QTRY_COMPARE(s.roster(), std::string("Anna, Bohdan, Carl"));

    // Delete: Enter and Escape keep the technician and the price list; Tab reaches the action.
    QTRY_COMPARE(s.tech_dd()->value(), QString("Bohdan"));
    const long long prices = s.price_rows("Bohdan");
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        s.find<QToolButton>("btn_delete_tech")->click();
        QTRY_VERIFY(s.dialog() && s.dialog()->isVisible());
        auto* question = qobject_cast<ui::ConfirmDialog*>(s.dialog());
        QVERIFY(question && QTest::qWaitForWindowActive(question));
        QSignalSpy confirmed(question, &ui::ConfirmDialog::confirmed);
        QTest::keyClick(question->focusWidget(), key,
                        key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        QTRY_VERIFY(!question->isVisible());
        QCOMPARE(confirmed.count(), 0);
        QCOMPARE(s.roster(), std::string("Anna, Bohdan, Carl"));
        QCOMPARE(s.price_rows("Bohdan"), prices);
    }
    s.find<QToolButton>("btn_delete_tech")->click();
    QTRY_VERIFY(s.dialog() && s.dialog()->isVisible());
    QVERIFY(QTest::qWaitForWindowActive(s.dialog()));
    QTest::keyClick(s.dialog()->focusWidget(), Qt::Key_Tab);
    QCOMPARE(s.dialog()->focusWidget(), s.dialog()->findChild<QPushButton*>("roster_confirm"));
    QTest::keyClick(s.dialog()->focusWidget(), Qt::Key_Return);
    QTRY_COMPARE(s.roster(), std::string("Anna, Carl"));
}

void TestBenchroom::the_seeded_day_shows_in_three_columns() {
    QFETCH(Mode, mode);
    Screen s(mode);
    seed_day(s.env);
    s.open();
    s.view->show_day(2025y / 3 / 5);
    QTRY_COMPARE(s.label("col_received_title"), QString("Received (3)"));
    QCOMPARE(s.label("col_tryin_title"), QString("Try-in (1)"));
    QCOMPARE(s.label("col_delivery_title"), QString("Delivery (2)"));
    QCOMPARE(titles(s.view, "col_received"),
             (QStringList{"#007 | Smile Dent", "#250302 | Smile Dent", "#250305 | Smile Dent"}));
    QCOMPARE(titles(s.view, "col_tryin"), (QStringList{"#250201 | Smile Dent"}));
    QCOMPARE(titles(s.view, "col_delivery"), (QStringList{"#250202 | Bright Smile", "#250203 | Smile Dent"}));

    auto cards = s.find<QWidget>("col_delivery")->findChildren<QWidget*>("agenda_card");
    QVERIFY(cards[0]->property("overdue").toBool());
    QCOMPARE(cards[0]->findChild<QLabel*>("overdue_badge")->text(), QString("Overdue: 28.02.2025"));
    QCOMPARE(cards[0]->findChild<QLabel*>("work_line")->text(),
             QString("Bob: Frame (x1) | Relates to: Bridge 24"));
    QVERIFY(!cards[1]->property("overdue").toBool());
    QVERIFY(!cards[1]->findChild<QLabel*>("overdue_badge"));
    QVERIFY(cards[1]->graphicsEffect());  // delivered: dimmed
    auto first = s.find<QWidget>("col_received")->findChildren<QWidget*>("agenda_card")[0];
    QCOMPARE(first->findChild<QLabel*>("work_line")->text(), QString("Anna: Crown (x2)"));
    QCOMPARE(first->findChild<QLabel*>("card_subtitle")->text(), QString("Doctor: Dr. Lee\nPatient: Olena"));

    // A day later the overdue invoice is still in delivery; the rest is gone.
    s.find<QToolButton>("next_day")->click();
    QTRY_COMPARE(s.label("col_delivery_title"), QString("Delivery (1)"));
    QCOMPARE(s.label("col_received_title"), QString("Received (0)"));

    // Many invoices never marked delivered: the column shows the longest waiting first, counts them
    // all, and brings the rest a screenful at a time as it is scrolled down, until every one is there.
    const int many = 3 * benchroom::AGENDA_OVERDUE_PAGE;
    const int oldest = 100 + many - 1;  // the newest id waits longest
    for (int id = 100; id < 100 + many; ++id)
        run(s.env.history_path(),
            "INSERT INTO invoices (id, invoice_num, date, clinic, patient, date_delivered, is_delivered) "
            "VALUES "
            "(?, ?, '2025-01-01 10:00', 'Smile_Dent', 'P', ?, 0)",
            {id, "X" + std::to_string(id), id == oldest ? "15.01.2025" : "01.03.2025"});
    s.find<QToolButton>("prev_day")->click();
    QTRY_COMPARE(s.label("col_delivery_title"), QString("Delivery (%1)").arg(many + 2));
    auto* column = s.find<QWidget>("col_delivery");
    auto in_order = [&] {  // the delivery column's card titles as they stand, top to bottom
        QStringList out;
        auto* list = column->findChild<QVBoxLayout*>("col_delivery_list");
        for (int i = 0; i < list->count(); ++i)
            if (QWidget* w = list->itemAt(i)->widget(); w && w->objectName() == "agenda_card")
                out << w->findChild<QLabel*>("card_title")->text();
        return out;
    };
    QCOMPARE(in_order().size(), benchroom::AGENDA_OVERDUE_PAGE + 1);  // a screenful and the day's own
    QCOMPARE(in_order().first(), QString("#X%1 | Smile Dent").arg(oldest));
    QCOMPARE(in_order().last(), QString("#250203 | Smile Dent"));  // the day's delivery after them
    QCOMPARE(s.label("col_delivery_not_shown"),
             QString("+%1").arg(many + 1 - benchroom::AGENDA_OVERDUE_PAGE));
    QScrollBar* bar = column->findChild<QScrollArea*>()->verticalScrollBar();
    for (int pages = 0; in_order().size() < many + 2; ++pages) {
        QVERIFY(pages < many);
        const auto before = in_order().size();
        bar->setValue(bar->maximum());
        QTRY_VERIFY(in_order().size() > before);
    }
    const QStringList all = in_order();
    QCOMPARE(all.first(), QString("#X%1 | Smile Dent").arg(oldest));
    QCOMPARE(all.last(), QString("#250203 | Smile Dent"));
    QCOMPARE(QSet<QString>(all.begin(), all.end()).size(), many + 2);  // each once
    QVERIFY(!column->findChild<QLabel*>("col_delivery_not_shown")->isVisible());
}

void TestBenchroom::the_week_strip_crosses_month_and_year_ends() {
    Screen s;
    s.open();
    s.view->set_today(2025y / 1 / 2);
    s.view->show_day(2025y / 1 / 1);
    QTRY_COMPARE(s.button_text("day_0"), QString("Mon\n30 Dec"));
    QCOMPARE(s.button_text("day_2"), QString("Wed\n1 Jan"));
    QVERIFY(s.find<QPushButton>("day_2")->property("selected").toBool());
    QVERIFY(s.find<QPushButton>("day_3")->property("today").toBool());
    QVERIFY(!s.find<QPushButton>("day_3")->property("selected").toBool());
    s.find<QToolButton>("prev_week")->click();
    QTRY_COMPARE(s.button_text("day_0"), QString("Mon\n23 Dec"));
    QCOMPARE(s.view->dashboard_day(), 2024y / 12 / 25);
    for (int i = 0; i < 7; ++i)
        QVERIFY(!s.find<QPushButton>(qPrintable(QString("day_%1").arg(i)))->property("today").toBool());
    s.view->show_day(2025y / 3 / 2);  // a Sunday, the week crossing February's end
    QTRY_COMPARE(s.button_text("day_0"), QString("Mon\n24 Feb"));
    QCOMPARE(s.button_text("day_5"), QString("Sat\n1 Mar"));
    QVERIFY(s.find<QPushButton>("day_6")->property("selected").toBool());
    s.find<QToolButton>("next_week")->click();
    QCOMPARE(s.view->dashboard_day(), 2025y / 3 / 9);
}

void TestBenchroom::an_open_dashboard_moves_its_today_mark_past_midnight() {
    year_month_day now = 2025y / 3 / 5;  // a Wednesday; outlives the screen that reads it
    Screen s;
    s.open();
    s.view->set_clock([&now] { return now; });
    // Whether day button `name` stands (the strip is built once the screen has loaded) as today.
    auto marked = [&s](const char* name) {
        auto* day = s.find<QPushButton>(name);
        return day && day->property("today").toBool();
    };
    s.view->show_day(2025y / 3 / 5);
    QTRY_VERIFY(marked("day_2"));
    now = 2025y / 3 / 6;  // the screen stays open past midnight
    QTRY_VERIFY(s.find<QToolButton>("next_day"));
    s.find<QToolButton>("next_day")->click();
    QTRY_VERIFY(marked("day_3"));
    QVERIFY(!marked("day_2"));
}

void TestBenchroom::an_agenda_card_shows_stored_markup_as_text() {
    Screen s;
    const std::string name = testkit::markup_name().toStdString();
    run(s.env.history_path(),
        "INSERT INTO invoices (id, invoice_num, date, clinic, doctor, patient, technician, date_received, "
        "is_delivered) VALUES (1, '250301', '2025-03-01 10:00', ?, ?, ?, ?, '05.03.2025', 0)",
        {name, name, name, name});
    s.open();
    s.view->show_day(2025y / 3 / 5);
    QTRY_COMPARE(s.label("col_received_title"), QString("Received (1)"));
    auto* card = s.find<QWidget>("col_received")->findChild<QWidget*>("agenda_card");
    const testkit::ShownText shown = testkit::labels_showing(card);
    QVERIFY2(shown.as_markup.isEmpty(), qPrintable(shown.as_markup.join(" | ")));
    QCOMPARE(shown.literal, 3);  // the title with the clinic, the doctor and patient, the work line
}

void TestBenchroom::an_agenda_card_hands_its_invoice_to_the_editor() {
    Screen s;
    seed_day(s.env);
    s.open();
    s.view->show_day(2025y / 3 / 5);
    QTRY_COMPARE(s.label("col_received_title"), QString("Received (3)"));
    QString routed;
    s.page->on_route_change = [&](const QString& r) { routed = r; };
    auto* card = s.find<QWidget>("col_received")->findChildren<QWidget*>("agenda_card")[0];
    card->findChild<QToolButton*>("card_expand")->click();
    card->findChild<QToolButton*>("card_edit")->click();
    QTRY_COMPARE(routed, QString("/"));
    const auto& h = s.page->edit_invoice_data;
    QCOMPARE(h["row"].size(), std::size_t(22));
    QCOMPARE(h["row"][0].get<long long>(), 1LL);
    QCOMPARE(h["row"][3].get<std::string>(), std::string("Smile_Dent"));
    QCOMPARE(h["items"].size(), std::size_t(1));
    QCOMPARE(h["items"][0].size(), std::size_t(8));  // the same record the history screen hands over
    QCOMPARE(h["items"][0][0].get<std::string>(), std::string("Zirconia crown"));
    QVERIFY(h["tech_data"].is_array() && h["tech_data"].empty());
}

// Where the delivery column's cards stand, top to bottom, and whether `button` stands whole
// inside its column's viewport.
namespace {
QList<QWidget*> cards_in_order(QWidget* column) {
    QList<QWidget*> out;
    auto* list = column->findChild<QVBoxLayout*>("col_delivery_list");
    for (int i = 0; i < list->count(); ++i)
        if (QWidget* w = list->itemAt(i)->widget(); w && w->objectName() == "agenda_card") out << w;
    return out;
}

// The delivery column of the day shown, once each of its cards stands shown: a layout shows a
// widget it is given a turn of the event loop later, and a card not yet shown takes no Tab.
QWidget* shown_delivery_column(const Screen& s) {
    QWidget* column = nullptr;
    const bool shown = QTest::qWaitFor(
        [&] {
            column = s.find<QWidget>("col_delivery");
            if (!column) return false;
            const QList<QWidget*> cards = cards_in_order(column);
            return !cards.isEmpty() &&
                   std::all_of(cards.begin(), cards.end(), [](QWidget* card) { return card->isVisible(); });
        },
        10000);
    return shown ? column : nullptr;
}

bool whole_in_view(QWidget* button, QString* why) {
    QScrollArea* area = nullptr;
    for (QWidget* up = button->parentWidget(); up && !area; up = up->parentWidget())
        area = qobject_cast<QScrollArea*>(up);
    if (!area) return false;
    const QRect shown(button->mapTo(area->viewport(), QPoint(0, 0)), button->size());
    if (area->viewport()->rect().contains(shown)) return true;
    *why = QString("%1 at y %2..%3 of a viewport of %4")
               .arg(button->accessibleName())
               .arg(shown.top())
               .arg(shown.bottom())
               .arg(area->viewport()->height());
    return false;
}
}  // namespace

// Tab alone goes through every card of the delivery column in the order they stand, the overdue
// ones read a screenful at a time included, each Details button whole in view as it takes the
// focus; Shift+Tab goes back the same way.
void TestBenchroom::the_keyboard_reaches_every_card_in_the_order_they_stand() {
    Screen s;
    const int many = 3 * benchroom::AGENDA_OVERDUE_PAGE + 5;
    for (int id = 1; id <= many; ++id)
        run(s.env.history_path(),
            "INSERT INTO invoices (id, invoice_num, date, clinic, patient, date_delivered, is_delivered) "
            "VALUES (?, ?, '2025-01-01 10:00', 'Smile_Dent', 'P', ?, 0)",
            {id, "X" + std::to_string(id), "0" + std::to_string(1 + id % 9) + ".02.2025"});
    for (int id = 1; id <= 6; ++id)
        run(s.env.history_path(),
            "INSERT INTO invoices (id, invoice_num, date, clinic, patient, date_delivered, is_delivered) "
            "VALUES (?, ?, '2025-03-01 10:00', 'Smile_Dent', 'P', '05.03.2025', 0)",
            {1000 + id, "D" + std::to_string(id)});
    s.open();
    s.page->resize(1280, 800);
    s.view->show_day(2025y / 3 / 5);
    QTRY_COMPARE(s.label("col_delivery_title"), QString("Delivery (%1)").arg(many + 6));
    QVERIFY(testkit::settle());
    s.page->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(s.page.get()));
    QWidget* column = shown_delivery_column(s);
    QVERIFY(column);
    QVERIFY(cards_in_order(column).size() < many + 6);  // the rest is read as it is reached
    for (const bool forward : {true, false}) {
        // Forward from the first card; back from the last, once all have been read.
        QWidget* start = forward ? cards_in_order(column).first() : cards_in_order(column).last();
        start->findChild<QToolButton*>("card_expand")->setFocus(Qt::TabFocusReason);
        QStringList reached, faults;
        for (int press = 0; press < 3 * many; ++press) {
            auto* focused = QApplication::focusWidget();
            if (!focused || !column->isAncestorOf(focused)) break;
            if (focused->objectName() == "card_expand") {
                reached << focused->accessibleName();
                QString why;
                if (!whole_in_view(focused, &why)) faults << why;
            }
            QVERIFY(forward ? testkit::press_on_focus(Qt::Key_Tab)
                            : testkit::press_on_focus(Qt::Key_Backtab, Qt::ShiftModifier));
            QVERIFY(testkit::settle());  // a screenful asked for by the keyboard has come
            // The cards it brought are shown and laid out.
            for (int turn = 0; turn < 3; ++turn) QApplication::processEvents();
        }
        QStringList standing;
        for (QWidget* card : cards_in_order(column))
            standing << card->findChild<QToolButton*>("card_expand")->accessibleName();
        if (!forward) std::reverse(standing.begin(), standing.end());
        QCOMPARE(standing.size(), many + 6);
        QCOMPARE(reached, standing);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    }
}

// Details opened by Space and Tab pressed at once, before the card has been laid out again: the
// revealed button the focus goes to stands whole in view.
void TestBenchroom::a_button_revealed_and_tabbed_to_at_once_stands_in_view() {
    Screen s;
    for (int id = 1; id <= 12; ++id)
        run(s.env.history_path(),
            "INSERT INTO invoices (id, invoice_num, date, clinic, patient, date_delivered, is_delivered) "
            "VALUES (?, ?, '2025-03-01 10:00', 'Smile_Dent', 'P', '05.03.2025', 0)",
            {id, "D" + std::to_string(id)});
    s.open();
    s.page->resize(1280, 800);
    s.view->show_day(2025y / 3 / 5);
    QTRY_COMPARE(s.label("col_delivery_title"), QString("Delivery (12)"));
    QVERIFY(testkit::settle());
    s.page->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(s.page.get()));
    QWidget* column = shown_delivery_column(s);
    QVERIFY(column);
    const QList<QWidget*> cards = cards_in_order(column);
    QCOMPARE(cards.size(), 12);
    cards.first()->findChild<QToolButton*>("card_expand")->setFocus(Qt::TabFocusReason);
    QStringList faults;
    for (int i = 0; i < cards.size(); ++i) {
        auto* expand = cards[i]->findChild<QToolButton*>("card_expand");
        QTRY_COMPARE(QApplication::focusWidget(), expand);
        QApplication::processEvents();
        // Space and Tab in one go, as the window system hands over keys typed quickly.
        QTest::keyClick(expand, Qt::Key_Space);
        QTest::keyClick(expand, Qt::Key_Tab);
        auto* edit = cards[i]->findChild<QToolButton*>("card_edit");
        QCOMPARE(QApplication::focusWidget(), edit);
        QApplication::processEvents();
        QVERIFY(testkit::settle());
        QString why;
        if (!whole_in_view(edit, &why)) faults << why;
        // On to the next card's Details.
        QVERIFY(testkit::press_on_focus(Qt::Key_Tab));
        QVERIFY(testkit::press_on_focus(Qt::Key_Tab));
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
}

void TestBenchroom::the_work_sheet_is_written_and_opened() {
    Screen s;
    seed_day(s.env);
    ::setenv("QUORVEL_BUNDLE_DIR", QUORVEL_ASSETS_DIR, 1);  // the document's fonts
    config::reload();
    run(s.env.main_path(), R"(UPDATE My_Info SET "My Name" = 'Old Lab')");
    s.open();
    // Another workstation renames the laboratory after the screen was built: the sheet prints the
    // name stored at the click.
    run(s.env.main_path(), R"(UPDATE My_Info SET "My Name" = 'New Lab')");
    s.view->show_day(2025y / 3 / 5);
    QTRY_COMPARE(s.label("col_received_title"), QString("Received (3)"));
    std::string opened;
    config::set_file_opener([&](const std::string& p) {
        opened = p;
        return config::OpenResult{};
    });
    auto* card = s.find<QWidget>("col_received")->findChildren<QWidget*>("agenda_card")[0];
    card->findChild<QToolButton*>("card_sheet")->click();
    QTRY_VERIFY2_WITH_TIMEOUT(!opened.empty(), qPrintable(s.notice()), 20000);
    config::set_file_opener({});
    QCOMPARE(QFileInfo(QString::fromStdString(opened)).fileName(), QString("Invoice_Internal_250301.pdf"));
    QProcess p;
    p.start("pdftotext", {"-layout", QString::fromStdString(opened), "-"});
    QVERIFY(p.waitForFinished(20000));
    const QString text = QString::fromUtf8(p.readAllStandardOutput());
    for (const char* want : {"#007", "INVOICE # 250301", "PATIENT: OLENA", "Dr. Lee", "Zirconia crown",
                             "11, 21", "Anna", "Crown", "01 Mar 2025", "05.03.2025"})
        QVERIFY2(text.contains(want), qPrintable(QString(want) + " in:\n" + text));
    QVERIFY(!text.contains("150"));  // the bench sheet shows no prices
    QVERIFY2(text.toUpper().contains("NEW LAB") && !text.toUpper().contains("OLD LAB"), qPrintable(text));

    // No viewer on this desktop (xdg-open exits 3): the card says where the written sheet is.
    testkit::StandInOpener no_viewer(3);
    card->findChild<QToolButton*>("card_sheet")->click();
    QTRY_VERIFY_WITH_TIMEOUT(no_viewer.started(), 20000);
    QTRY_VERIFY2(s.notice().contains(QString::fromStdString(no_viewer.last_path())), qPrintable(s.notice()));
    QVERIFY2(s.notice().startsWith(
                 QString::fromStdString(phrasebook::get_t("document_not_opened", "en")).section('(', 0, 0)),
             qPrintable(s.notice()));
}

void TestBenchroom::the_work_sheet_gives_each_bare_technician_a_row() {
    // No work list of its own: the technician text is split at " + ", bare names too, and each
    // technician gets the full-invoice line.
    Screen s;
    ::setenv("QUORVEL_BUNDLE_DIR", QUORVEL_ASSETS_DIR, 1);  // the document's fonts
    config::reload();
    run(s.env.history_path(),
        "INSERT INTO invoices (id, invoice_num, date, clinic, patient, technician, tech_data) "
        "VALUES (1, 'S1', '2025-03-01 10:00', 'Smile_Dent', 'P1', 'Ivan + Petro', '')");
    const auto path = write_work_sheet(database::Stores::from_config(), 1, "en", database::LabProfile{});
    QVERIFY(path);
    QProcess p;
    p.start("pdftotext", {"-layout", QString::fromStdString(*path), "-"});
    QVERIFY(p.waitForFinished(20000));
    const QString text = QString::fromUtf8(p.readAllStandardOutput());
    QVERIFY2(!text.contains("Ivan + Petro"), qPrintable(text));
    const QString full = QString::fromStdString(phrasebook::get_t("full_invoice_percent", "en"));
    int rows = 0;
    for (const QString& line : text.split('\n'))
        if ((line.contains("Ivan") || line.contains("Petro")) && line.contains(full)) ++rows;
    QVERIFY2(rows == 2, qPrintable(text));
}

QTEST_MAIN(TestBenchroom)
#include "test_benchroom_view.moc"
