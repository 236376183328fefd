// The clinics and price-list screen driven through its real widgets on a real main store: clinics
// added, renamed and deleted, a price grid edited, pasted into and saved, the profile form, the
// workbook import and export on a workbook made by openpyxl, and the editor's refresh callback.
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <nlohmann/json.hpp>

#include "clinicdesk/core/desk_store.h"
#include "clinicdesk/view/desk_view.h"
#include "clinicdesk/view/price_grid.h"
#include "config/config.h"
#include "database/database.h"
#include "database/queries.h"
#include "phrasebook/phrasebook.h"
#include "testkit/confirm_keys.h"
#include "testkit/keyboard.h"
#include "testkit/settle.h"
#include "testkit/shown_text.h"
#include "ui/confirm_dialog.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/screen_modules.h"
#include "ui/screen_plugin.h"
#include "ui/widgets.h"

using clinicdesk::DeskView;
using clinicdesk::GridRow;
using database::Value;
using Rows = std::vector<std::vector<Value>>;

namespace {

QString en(const char* key) { return QString::fromStdString(phrasebook::get_t(key, "en")); }

void exec(const std::string& sql, const database::Params& params = {}) {
    database::get_safe_db_connection(database::Stores::from_config().main(),
                                     [&](database::Connection& c) { c.execute(sql, params); });
}

Rows rows(const std::string& sql) {
    return database::get_safe_db_connection(database::Stores::from_config().main(),
                                            [&](database::Connection& c) {
                                                Rows out;
                                                for (const auto& r : c.execute(sql).fetchall())
                                                    out.push_back(r.values());
                                                return out;
                                            });
}

bool has_table(const std::string& name) {
    return database::get_safe_db_connection(
        database::Stores::from_config().main(), [&](database::Connection& c) {
            return c.execute("SELECT 1 FROM sqlite_master WHERE type='table' AND name = ?", {name})
                .fetchone()
                .has_value();
        });
}

// The screen in a shown page, with the number of refresh calls it made.
struct Screen {
    ui::Page page;
    int refreshes = 0;
    DeskView* view = nullptr;

    Screen() {
        // The router's answer to a back request that no screen takes: the view below.
        page.on_view_pop = [this] {
            page.pop_view();
            page.go(QStringLiteral("/"));
        };
        ui::ScreenContext context(database::Stores::from_config(), [this] { ++refreshes; });
        context.set_profile(database::get_my_info(context.stores().main()));  // as the shell reads it
        view = new DeskView(&page, context);
        page.push_view(QStringLiteral("/clinicdesk"), view);
        page.go(QStringLiteral("/clinicdesk"));
        page.refresh();
        page.resize(1366, 900);
        page.show();
    }
    bool ready() {
        return QTest::qWaitFor([&] { return dropdown() != nullptr; }, 10000);
    }
    ui::Dropdown* dropdown() { return view->findChild<ui::Dropdown*>(QStringLiteral("clinic_dropdown")); }
    // Chooses selector entry `index` as the user does.
    void choose(int index) {
        dropdown()->combo()->setCurrentIndex(index);
        emit dropdown()->combo()->activated(index);
    }
    template <class W = QPushButton>
    W* child(const char* name) {
        return view->findChild<W*>(QString::fromLatin1(name));
    }
    QDialog* dialog(const char* tag = "clinicdesk_overlay") {
        return page.dialog_tagged(QString::fromLatin1(tag));
    }
    QString notice() { return page.current_notice() ? page.current_notice()->text() : QString(); }
    // Chooses a selector entry and waits for its grid.
    clinicdesk::PriceGrid* open_clinic(const std::string& table) {
        for (int i = 0; i < dropdown()->combo()->count(); ++i)
            if (view->tab_names()[i] == table) choose(i);
        if (!QTest::qWaitFor([&] { return view->grid() && view->grid()->table_name() == table; }, 10000))
            return nullptr;
        return view->grid();
    }
    // Confirms the workbook dialog and waits for the result dialog named `result`.
    QDialog* exchange(const char* button, const char* result) {
        QTest::mouseClick(child(button), Qt::LeftButton);
        QTest::mouseClick(
            dialog("clinicdesk_workbook")->findChild<QPushButton*>(QStringLiteral("dialog_action")),
            Qt::LeftButton);
        QTest::qWaitFor(
            [&] {
                return dialog("clinicdesk_workbook") && dialog("clinicdesk_workbook")->objectName() == result;
            },
            60000);
        QDialog* d = dialog("clinicdesk_workbook");
        return d && d->objectName() == result ? d : nullptr;
    }
    // Waits for the screen and its active window, then opens the clinic's grid (nullptr on failure).
    clinicdesk::PriceGrid* show_clinic(const std::string& table) {
        if (!ready() || !QTest::qWaitForWindowActive(&page)) return nullptr;
        return open_clinic(table);
    }
    // Types `text` into grid cell (row, col) through its cell editor and presses Enter.
    void type_in_cell(int row, int col, const QString& text) {
        QTableView* table = view->grid()->view();
        const QModelIndex index = view->grid()->model()->index(row, col);
        table->setCurrentIndex(index);
        table->edit(index);
        auto* editor = qobject_cast<QLineEdit*>(table->indexWidget(index));
        QVERIFY(editor);
        editor->selectAll();
        QTest::keyClicks(editor, text);
        QTest::keyClick(editor, Qt::Key_Return);
        QTRY_VERIFY(!table->indexWidget(index));
    }
    // Opens the cell editor of (row, col) and types `text` into it, without Enter.
    QLineEdit* type_without_enter(int row, int col, const QString& text) {
        QTableView* table = view->grid()->view();
        const QModelIndex index = view->grid()->model()->index(row, col);
        table->setCurrentIndex(index);
        table->edit(index);
        auto* editor = qobject_cast<QLineEdit*>(table->indexWidget(index));
        if (!editor) return nullptr;
        editor->setFocus();
        editor->selectAll();
        QTest::keyClicks(editor, text);
        return editor;
    }
    QPushButton* action() { return dialog()->findChild<QPushButton*>(QStringLiteral("dialog_action")); }
    // The dialog's action given back after its work: no longer busy.
    bool given_back() {
        auto* button = qobject_cast<ui::ActionButton*>(action());
        return button && !button->busy();
    }
    void type_and_submit(const QString& text) {
        auto* field = dialog()->findChild<QLineEdit*>(QStringLiteral("dialog_field"));
        field->setText(text);
        QTest::mouseClick(dialog()->findChild<QPushButton*>(QStringLiteral("dialog_action")), Qt::LeftButton);
    }
};

// The press of an assistive tool: the button's accessible press action, which moves no focus.
void accessible_press(QWidget* button) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(button);
    QVERIFY(a && a->actionInterface());
    a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
}

}  // namespace

class TestClinicDesk : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void clinic_with_quotes_and_cyrillic_is_added_renamed_and_deleted();
    void refused_names_and_store_errors_keep_the_dialog();
    void price_grid_is_edited_pasted_into_and_saved();
    void a_price_that_is_no_number_saves_nothing();
    void the_bin_deletes_its_row_by_keys();
    void profile_fields_are_saved_one_by_one();
    void a_failed_profile_save_is_shown_and_keeps_the_dialog();
    void back_asks_only_with_unsaved_edits();
    void grid_reads_and_saves_columns_by_name();
    void selector_add_and_rename_ask_before_dropping_edits();
    void add_row_stays_clear_of_a_notice_on_a_small_screen();
    void typed_and_pasted_prices_that_are_no_number_are_refused();
    void back_gestures_ask_like_the_back_button();
    void a_cell_still_being_edited_is_saved_or_refused_never_dropped();
    void a_cell_still_being_edited_counts_as_an_unsaved_edit();
    void enter_in_each_dialog();
    void the_keyboard_leaves_the_grid_for_save_add_row_and_back_data();
    void negative_prices_saved_untouched_by_keys_stay_as_stored();
    void the_keyboard_leaves_the_grid_for_save_add_row_and_back();
    void a_dialog_closed_by_escape_gives_the_focus_back_to_its_opener_data();
    void a_dialog_closed_by_escape_gives_the_focus_back_to_its_opener();
    void workbook_import_and_export_show_their_logs();
    void a_clinic_named_with_markup_is_shown_as_text();
    void a_clinic_named_sqlite_is_imported_and_dropped_as_any_clinic();
    void the_screen_module_loads_from_the_screens_folder();
    void the_language_is_the_given_profiles();
    void a_save_from_a_stale_grid_keeps_another_workstations_change();
    void a_profile_field_changed_on_another_workstation_is_never_undone();
    void a_profile_of_an_older_layout_keeps_what_the_store_holds();
    void back_gestures_leave_the_view_of_a_read_that_failed();

  private:
    std::unique_ptr<QTemporaryDir> dir_;
};

void TestClinicDesk::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    qputenv("QUORVEL_BASE_DIR", dir_->path().toLocal8Bit());
    config::reload();
    database::reset_my_info_schema_check();
    database::get_my_info(
        database::Stores::from_config().main());  // the profile table as the program makes it
    exec(
        "INSERT INTO My_Info (\"My Name\", \"My Password\", language, technicians) VALUES ('Lab', 'secret', "
        "'en', "
        "'Anna, Petro')");
}

void TestClinicDesk::clinic_with_quotes_and_cyrillic_is_added_renamed_and_deleted() {
    Screen s;
    QVERIFY(s.ready());
    QCOMPARE(s.child<QLabel>("clinicdesk_title")->text(), en("clinicdesk_title"));

    // Add: blanks at both ends go, blanks inside become "_".
    QTest::mouseClick(s.child<QToolButton>("add_clinic_btn"), Qt::LeftButton);
    QVERIFY(s.dialog());
    s.type_and_submit(QStringLiteral("  Клініка \"Усмішка\" №1  "));
    const std::string added = "Клініка_\"Усмішка\"_№1";
    QTRY_VERIFY(s.view->grid() && s.view->grid()->table_name() == added);
    QVERIFY(has_table(added));
    QCOMPARE(s.dropdown()->combo()->currentText(), QStringLiteral("🏢 Клініка \"Усмішка\" №1"));
    QCOMPARE(s.refreshes, 1);
    QVERIFY(!s.dialog()->isVisible());
    QCOMPARE(s.view->grid()->model()->rowCount(), 1);  // the blank row, numbered 1
    QCOMPARE(s.view->grid()->model()->index(0, 0).data().toString(), QStringLiteral("1"));

    // Rename: the dialog opens with the shown name; "]" and quotes stay part of the name.
    QTest::mouseClick(s.view->grid()->findChild<QToolButton*>(QStringLiteral("rename_clinic_btn")),
                      Qt::LeftButton);
    QCOMPARE(s.dialog()->findChild<QLineEdit*>(QStringLiteral("dialog_field"))->text(),
             QStringLiteral("Клініка \"Усмішка\" №1"));
    // The new grid takes the old one's place as it shows: never two standing one above the other.
    QStringList standing;
    const QMetaObject::Connection shown =
        QObject::connect(s.view, &clinicdesk::DeskView::tab_shown, s.view, [&] {
            auto* area = s.view->findChild<QWidget*>(QStringLiteral("main_container"));
            int tabs = 0;
            for (QWidget* w : area->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                tabs += w->isVisibleTo(area);
            standing << QStringLiteral("%1 in the layout, %2 shown").arg(area->layout()->count()).arg(tabs);
        });
    s.type_and_submit(QStringLiteral("Нова \"Дента\"] 2"));
    const std::string renamed = "Нова_\"Дента\"]_2";
    QTRY_VERIFY(s.view->grid() && s.view->grid()->table_name() == renamed);
    QObject::disconnect(shown);
    QCOMPARE(standing, QStringList{QStringLiteral("1 in the layout, 1 shown")});
    QVERIFY(has_table(renamed));
    QVERIFY(!has_table(added));
    QCOMPARE(s.view->tab_names(), (std::vector<std::string>{"My_Info", renamed}));
    QCOMPARE(s.refreshes, 2);
    // Told by what it did, the names before and after: never the button's word with "Success".
    const std::string before = clinicdesk::shown_name_of(added);
    QCOMPARE(s.notice(), QStringLiteral("✅ ") + QString::fromStdString(phrasebook::get_t(
                                                    "clinicdesk_clinic_renamed", "en",
                                                    {{"old", before}, {"name", "Нова \"Дента\"] 2"}})));

    // Delete: the question names the clinic; afterwards the profile tab is shown.
    QTest::mouseClick(s.view->grid()->findChild<QToolButton*>(QStringLiteral("delete_clinic_btn")),
                      Qt::LeftButton);
    QCOMPARE(s.dialog()->findChild<QLabel*>(QStringLiteral("dialog_text"))->text(),
             en("confirm_delete_msg") + " 'Нова \"Дента\"] 2'? " + en("undone_warning"));
    QTest::mouseClick(s.dialog()->findChild<QPushButton*>(QStringLiteral("dialog_action")), Qt::LeftButton);
    QTRY_COMPARE(s.view->tab_names().size(), size_t(1));
    QTRY_VERIFY(s.view->findChild<QWidget*>(QStringLiteral("profile_tab")));
    QVERIFY(!has_table(renamed));
    QCOMPARE(s.refreshes, 3);
    QCOMPARE(s.dropdown()->combo()->count(), 1);
}

void TestClinicDesk::refused_names_and_store_errors_keep_the_dialog() {
    clinicdesk::create_clinic(database::Stores::from_config(), "Smile_Dent");
    Screen s;
    QVERIFY(s.ready());
    struct Case {
        QString typed;
        QString message;
    };
    const Case cases[] = {
        {QStringLiteral("   "), en("clinicdesk_name_empty")},
        {QStringLiteral("My Info"), en("clinicdesk_name_reserved").replace("{name}", "My Info")},
        {QStringLiteral("sqlite_x"), en("clinicdesk_name_sqlite").replace("{name}", "sqlite x")},
        {QStringLiteral("tech templates"),
         en("clinicdesk_name_reserved").replace("{name}", "tech templates")},
    };
    QTest::mouseClick(s.child<QToolButton>("add_clinic_btn"), Qt::LeftButton);
    for (const auto& c : cases) {
        s.type_and_submit(c.typed);
        QCOMPARE(s.notice(), c.message);
        QVERIFY(s.dialog()->isVisible());
        QVERIFY(s.given_back());
    }
    QCOMPARE(s.refreshes, 0);

    // A name of another case of an existing clinic opens that clinic (SQLite compares so).
    s.type_and_submit(QStringLiteral("smile dent"));
    QTRY_VERIFY(s.view->grid() && s.view->grid()->table_name() == "Smile_Dent");
    QCOMPARE(s.view->tab_names().size(), size_t(2));

    // Renaming to its own name: the store refuses; the dialog stays with its button given back.
    QTest::mouseClick(s.view->grid()->findChild<QToolButton*>(QStringLiteral("rename_clinic_btn")),
                      Qt::LeftButton);
    s.type_and_submit(QStringLiteral("Smile Dent"));
    QTRY_VERIFY(s.notice().startsWith(en("error_generic").section('{', 0, 0)));
    QVERIFY(s.dialog()->isVisible());
    QTRY_VERIFY(s.given_back());
    QCOMPARE(s.dialog()->findChild<QPushButton*>(QStringLiteral("dialog_action"))->text(),
             en("rename_btn").toUpper());
    QVERIFY(has_table("Smile_Dent"));

    // Deleting a clinic that another installation dropped already: the error shows, nothing else.
    s.dialog()->close();
    exec("DROP TABLE Smile_Dent");
    QTest::mouseClick(s.view->grid()->findChild<QToolButton*>(QStringLiteral("delete_clinic_btn")),
                      Qt::LeftButton);
    QTest::mouseClick(s.dialog()->findChild<QPushButton*>(QStringLiteral("dialog_action")), Qt::LeftButton);
    // Told in the window's words, SQLite's never.
    const QString gone =
        QString::fromStdString(phrasebook::get_t("store_no_table", "en", {{"table", "Smile Dent"}}));
    QTRY_VERIFY2(s.notice().contains(gone), qPrintable(s.notice()));
    QVERIFY2(!s.notice().contains(QStringLiteral("no such table")), qPrintable(s.notice()));
    QTRY_VERIFY(s.given_back());
    QCOMPARE(s.refreshes, 1);  // only the add

    // Choosing it again shows the store's reason in the tab area; the selection stays.
    s.dialog()->close();
    s.choose(0);
    QTRY_VERIFY(!s.view->grid());
    s.choose(1);
    QTRY_VERIFY(s.view->findChild<QLabel*>(QStringLiteral("tab_error")));
    QVERIFY(s.view->findChild<QLabel*>(QStringLiteral("tab_error"))
                ->text()
                .startsWith(QStringLiteral("Error: ")));
    QCOMPARE(s.dropdown()->combo()->currentIndex(), 1);
}

void TestClinicDesk::price_grid_is_edited_pasted_into_and_saved() {
    clinicdesk::create_clinic(database::Stores::from_config(), "Smile_Dent");
    exec(
        "INSERT INTO Smile_Dent VALUES (7, 'Crown', 120.0, 'Kyiv', 'Dr A', 'a@x.ua'), "
        "(12, 'Inlay', '12,5', 'Lviv', 'Dr B', NULL)");
    Screen s;
    auto* grid = s.show_clinic("Smile_Dent");
    QVERIFY(grid);
    auto* model = grid->model();
    QCOMPARE(model->rowCount(), 3);
    QCOMPARE(model->rows()[0], (GridRow{"1", "Crown", "120", "Kyiv", "Dr A", "a@x.ua"}));
    QCOMPARE(model->index(1, 0).data().toString(), QStringLiteral("2"));
    QCOMPARE(model->index(1, 2).data().toString(), QStringLiteral("12,5"));
    QVERIFY(!s.view->has_unsaved());

    // Typing into a cell.
    QTableView* table = grid->view();
    const QModelIndex doctor = model->index(0, 4);
    table->setCurrentIndex(doctor);
    table->edit(doctor);
    auto* editor = qobject_cast<QLineEdit*>(table->indexWidget(doctor));
    QVERIFY(editor);
    editor->selectAll();
    editor->insert(QStringLiteral("Др. Білик"));  // QTest types ASCII only
    QTest::keyClick(editor, Qt::Key_Return);
    QTRY_COMPARE(model->rows()[0][4], std::string("Др. Білик"));  // the delegate commits queued
    QVERIFY(s.view->has_unsaved());

    // Ctrl+V of a block with the price cell focused: only the cell editor pastes, the grid stays.
    quint64 stamp = QDateTime::currentMSecsSinceEpoch();
    auto send_paste = [&stamp](QWidget* target) {
        // One key press with its own time stamp: the page takes each key event once, by its time.
        QKeyEvent paste(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier, QStringLiteral("\x16"));
        paste.setTimestamp(++stamp);
        QApplication::sendEvent(target, &paste);
    };
    QApplication::clipboard()->setText(QStringLiteral("A\t1\nB\t2\nC\t3\nD\t4"));
    table->setCurrentIndex(model->index(1, 2));
    table->setFocus();
    send_paste(table);
    QCOMPARE(model->rowCount(), 3);
    // A one-line paste into the Work cell, asked for after that press, lands after anything the
    // press started: the four lines never arrive.
    QApplication::clipboard()->setText(QStringLiteral("Inlay\t9"));
    table->setCurrentIndex(model->index(1, 1));
    send_paste(table);
    QTRY_COMPARE(model->rows()[1][2], std::string("9"));
    QCOMPARE(model->rowCount(), 3);
    QCOMPARE(model->rows()[1][1], std::string("Inlay"));

    // Ctrl+V of a spreadsheet block in the Work cell of row 2 (the cell editor is open).
    QApplication::clipboard()->setText(
        QStringLiteral("Коронка E.max\t1 200,50\tignored\nВінір\t-30\r\nInlay\t\nЧетвертий\t5\n"));
    const QModelIndex work = model->index(1, 1);
    table->setCurrentIndex(work);
    table->edit(work);
    editor = qobject_cast<QLineEdit*>(table->indexWidget(work));
    QVERIFY(editor);
    editor->setFocus();
    QTRY_VERIFY(editor->hasFocus());
    send_paste(editor);
    QTRY_COMPARE(model->rowCount(), 5);
    QCOMPARE(model->rows()[1], (GridRow{"2", "Коронка E.max", "1200.50", "Lviv", "Dr B", ""}));
    QCOMPARE(model->rows()[2], (GridRow{"3", "Вінір", "30", "", "", ""}));
    QCOMPARE(model->rows()[3], (GridRow{"4", "Inlay", "0", "", "", ""}));
    QCOMPARE(model->rows()[4], (GridRow{"5", "Четвертий", "5", "", "", ""}));
    QCOMPARE(model->index(4, 0).data().toString(), QStringLiteral("5"));
    QVERIFY(!table->indexWidget(work));  // the editor's own paste was dropped

    // The bin deletes a row; the positions follow.
    const QRect bin = table->visualRect(model->index(2, clinicdesk::GridModel::DELETE_COLUMN));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, bin.center());
    QCOMPARE(model->rowCount(), 4);
    QCOMPARE(model->rows()[2][1], std::string("Inlay"));
    QCOMPARE(model->index(2, 0).data().toString(), QStringLiteral("3"));
    QTest::mouseClick(grid->findChild<QPushButton*>(QStringLiteral("add_row_btn")), Qt::LeftButton);
    QCOMPARE(model->rowCount(), 5);

    // Save: the table holds the grid's rows with their positions; the editor is told; back to "/".
    QTest::mouseClick(s.child("save_btn"), Qt::LeftButton);
    QVERIFY(!s.child("export_btn")->isVisible());
    QTRY_COMPARE(s.page.route(), QStringLiteral("/"));
    QCOMPARE(s.notice(), QStringLiteral("✅ ") + en("save_success_msg"));
    QVERIFY(!s.page.on_keyboard);
    QCOMPARE(s.refreshes, 1);
    QCOMPARE(rows("SELECT id, \"Work\", \"Unit Price (USD)\", \"Address\", \"Doctor\", \"Doctor Email\" FROM "
                  "Smile_Dent ORDER BY rowid"),
             (Rows{{1, "Crown", 120.0, "Kyiv", "Др. Білик", "a@x.ua"},
                   {2, "Коронка E.max", 1200.5, "Lviv", "Dr B", Value()},  // a NULL nobody typed over stays
                   {3, "Inlay", 0.0, "", "", ""},
                   {4, "Четвертий", 5.0, "", "", ""}}));
}

// The keyboard alone: End reaches the bin of the row, and each key of a row's action deletes it.
void TestClinicDesk::the_bin_deletes_its_row_by_keys() {
    clinicdesk::create_clinic(database::Stores::from_config(), "Smile_Dent");
    exec(
        "INSERT INTO Smile_Dent VALUES (1, 'A', 1, '', '', ''), (2, 'B', 2, '', '', ''), (3, 'C', 3, '', '', "
        "''), "
        "(4, 'D', 4, '', '', ''), (5, 'E', 5, '', '', ''), (6, 'F', 6, '', '', '')");
    Screen s;
    auto* grid = s.show_clinic("Smile_Dent");
    QVERIFY(grid);
    auto* model = grid->model();
    QTableView* table = grid->view();
    QCOMPARE(model->rowCount(), 7);
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers mods;
    } keys[] = {{Qt::Key_Space, {}},
                {Qt::Key_Return, {}},
                {Qt::Key_Delete, {}},
                {Qt::Key_Menu, {}},
                {Qt::Key_F10, Qt::ShiftModifier}};
    int rows = model->rowCount();
    for (const auto& k : keys) {
        table->setFocus();
        table->setCurrentIndex(model->index(0, 1));
        QTest::keyClick(table, Qt::Key_End);
        QCOMPARE(table->currentIndex().column(), int(clinicdesk::GridModel::DELETE_COLUMN));
        table->setCurrentIndex(model->index(0, clinicdesk::GridModel::DELETE_COLUMN));
        const std::string first = model->rows()[1][1];
        QTest::keyClick(table, k.key, k.mods);
        QCOMPARE(model->rowCount(), --rows);
        QCOMPARE(model->rows()[0][1], first);
        QVERIFY(!table->indexWidget(table->currentIndex()));
    }
    QVERIFY(s.view->has_unsaved());
    // The bin reads as its action to assistive tools.
    QCOMPARE(model->index(0, clinicdesk::GridModel::DELETE_COLUMN).data(Qt::AccessibleTextRole).toString(),
             model->index(0, clinicdesk::GridModel::DELETE_COLUMN).data(Qt::ToolTipRole).toString());
    const QString bin =
        model->index(0, clinicdesk::GridModel::DELETE_COLUMN).data(Qt::AccessibleTextRole).toString();
    QVERIFY(!bin.isEmpty());
    // An assistive tool runs the bin's deletion by its name.
    QAccessibleTableInterface* cells = QAccessible::queryAccessibleInterface(table)->tableInterface();
    QVERIFY(cells);
    QAccessibleInterface* cell = cells->cellAt(0, clinicdesk::GridModel::DELETE_COLUMN);
    QVERIFY(cell && cell->actionInterface());
    // Its action is named with the row's work.
    const QString named = bin + ": " + QString::fromStdString(model->rows()[0][1]);
    QCOMPARE(cell->actionInterface()->actionNames(), QStringList{named});
    QCOMPARE(cell->text(QAccessible::Name), bin);
    const std::string next = model->rows()[1][1];
    cell->actionInterface()->doAction(named);
    QCOMPARE(model->rowCount(), --rows);
    QCOMPARE(model->rows()[0][1], next);

    // The keyboard stays in the grid, on the bin of the row that took the removed one's place, and
    // goes on to the add button when no row is left there.
    QTest::mouseClick(s.child("add_row_btn"), Qt::LeftButton);
    QCOMPARE(model->rowCount(), 2);
    s.page.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&s.page));
    QVERIFY(testkit::with_focus(table));
    table->setCurrentIndex(model->index(0, clinicdesk::GridModel::DELETE_COLUMN));
    QTest::keyClick(table, Qt::Key_Delete);
    QCOMPARE(model->rowCount(), 1);
    QCOMPARE(QApplication::focusWidget(), table);
    QCOMPARE(table->currentIndex(), model->index(0, clinicdesk::GridModel::DELETE_COLUMN));
    QTest::keyClick(table, Qt::Key_Delete);
    QCOMPARE(model->rowCount(), 0);
    QCOMPARE(QApplication::focusWidget(), s.child<QWidget>("add_row_btn"));
}

void TestClinicDesk::a_price_that_is_no_number_saves_nothing() {
    clinicdesk::create_clinic(database::Stores::from_config(), "Smile_Dent");
    exec("INSERT INTO Smile_Dent VALUES (1, 'Crown', 120.0, NULL, NULL, NULL)");
    Screen s;
    QVERIFY(s.ready());
    auto* grid = s.open_clinic("Smile_Dent");
    QVERIFY(grid);
    // Typed, such a price is refused at the cell.
    QVERIFY(!grid->model()->setData(grid->model()->index(0, 2), QStringLiteral("1.200,50"), Qt::EditRole));
    // Stored as a text by another program, it stands in the grid as stored.
    exec("UPDATE Smile_Dent SET \"Unit Price (USD)\" = '1.200,50', \"Address\" = 'Kyiv'");
    s.choose(0);
    QTRY_VERIFY(!s.view->grid());
    grid = s.open_clinic("Smile_Dent");
    QVERIFY(grid);
    QVERIFY(grid->model()->setData(grid->model()->index(1, 1), QStringLiteral("Post"), Qt::EditRole));
    QVERIFY(grid->model()->setData(grid->model()->index(0, 3), QStringLiteral("Lviv"), Qt::EditRole));
    // Left as it stands, it goes back as stored: it is never read as some other number.
    QTest::mouseClick(s.child("save_btn"), Qt::LeftButton);
    QTRY_COMPARE(s.page.route(), QStringLiteral("/"));
    QCOMPARE(rows("SELECT \"Work\", \"Unit Price (USD)\", \"Address\" FROM Smile_Dent ORDER BY rowid"),
             (Rows{{"Crown", "1.200,50", "Lviv"}, {"Post", 0.0, ""}}));
    QCOMPARE(s.refreshes, 1);
}

void TestClinicDesk::profile_fields_are_saved_one_by_one() {
    Screen s;
    QVERIFY(s.ready());
    auto tile_value = [&](const char* column) {
        auto* tile = s.view->findChild<QPushButton*>(QStringLiteral("tile_") + column);
        return tile ? tile->findChild<QLabel*>(QStringLiteral("tile_value"))->text()
                    : QStringLiteral("<none>");
    };
    QTRY_COMPARE(tile_value("My Password"), QStringLiteral("********"));
    QCOMPARE(tile_value("My Name"), QStringLiteral("Lab"));
    QCOMPARE(tile_value("My Phone"), en("not_specified"));

    // The password's dialog masks the text and can reveal it.
    QTest::mouseClick(s.view->findChild<QPushButton*>(QStringLiteral("tile_My Password")), Qt::LeftButton);
    auto* field = s.dialog()->findChild<QLineEdit*>(QStringLiteral("dialog_field"));
    QCOMPARE(field->echoMode(), QLineEdit::Password);
    QCOMPARE(field->text(), QStringLiteral("secret"));
    auto* reveal = field->findChild<QAction*>(QStringLiteral("reveal_password"));
    QVERIFY(reveal);
    reveal->trigger();
    QCOMPARE(field->echoMode(), QLineEdit::Normal);
    // The keyboard reaches it too: Tab from the field stops on it, named; Space masks the text again.
    s.dialog()->activateWindow();
    if (QApplication::activeWindow() != s.dialog()) QApplication::setActiveWindow(s.dialog());
    QVERIFY(QTest::qWaitForWindowActive(s.dialog()));
    field->setFocus(Qt::TabFocusReason);
    QVERIFY(testkit::press_on_focus(Qt::Key_Tab));
    QWidget* shown = QApplication::focusWidget();
    QVERIFY(shown && shown->parentWidget() == field);
    QCOMPARE(shown->accessibleName(), en("show_password_name"));
    QVERIFY(testkit::press_on_focus(Qt::Key_Space));
    QCOMPARE(field->echoMode(), QLineEdit::Password);
    s.dialog()->close();

    // The workshop changes the roster meanwhile; a profile save must not undo that.
    exec("UPDATE My_Info SET technicians = 'Ivan'");
    QTest::mouseClick(s.view->findChild<QPushButton*>(QStringLiteral("tile_My Name")), Qt::LeftButton);
    field = s.dialog()->findChild<QLineEdit*>(QStringLiteral("dialog_field"));
    QCOMPARE(field->echoMode(), QLineEdit::Normal);
    QCOMPARE(field->text(), QStringLiteral("Lab"));
    field->setText(QStringLiteral("Лабораторія \"Дента\""));
    QTest::keyClick(field, Qt::Key_Return);
    QTRY_COMPARE(s.notice(), QStringLiteral("✅ ") + en("lab_name_label") + " " + en("saved_msg") + "!");
    QTRY_COMPARE(tile_value("My Name"), QStringLiteral("Лабораторія \"Дента\""));
    QVERIFY(!s.dialog()->isVisible());
    QCOMPARE(s.refreshes, 1);
    QCOMPARE(rows("SELECT \"My Name\", \"My Password\", smtp_port, technicians, language FROM My_Info"),
             (Rows{{"Лабораторія \"Дента\"", "secret", Value(), "Ivan",
                    "en"}}));  // only the changed field is written: a NULL port stays NULL
    QCOMPARE(tile_value("smtp_port"), en("not_specified"));

    // The toolbar's save on the profile tab writes nothing the tiles did not write, and returns to the
    // editor.
    exec("UPDATE My_Info SET technicians = 'Ivan, Olha'");
    QTest::mouseClick(s.child("save_btn"), Qt::LeftButton);
    QTRY_COMPARE(s.page.route(), QStringLiteral("/"));
    QCOMPARE(s.refreshes, 2);
    QCOMPARE(rows("SELECT \"My Name\", technicians FROM My_Info"),
             (Rows{{"Лабораторія \"Дента\"", "Ivan, Olha"}}));
}

void TestClinicDesk::a_failed_profile_save_is_shown_and_keeps_the_dialog() {
    exec(
        "CREATE TRIGGER profile_locked BEFORE UPDATE ON My_Info BEGIN SELECT RAISE(ABORT, 'profile locked'); "
        "END");
    Screen s;
    QVERIFY(s.ready());
    QTRY_VERIFY(s.view->findChild<QPushButton*>(QStringLiteral("tile_My Phone")));
    QTest::mouseClick(s.view->findChild<QPushButton*>(QStringLiteral("tile_My Phone")), Qt::LeftButton);
    s.type_and_submit(QStringLiteral("+380 44 000"));
    // A refusal of no known kind: told as one, the store's words on a detail line after it.
    QTRY_COMPARE(
        s.notice(),
        QStringLiteral("❌ Error: The laboratory's data could not be saved: ") + en("store_refused_other") +
            QLatin1Char('\n') +
            en("reason_detail").replace(QStringLiteral("{detail}"), QStringLiteral("profile locked")));
    QVERIFY(s.dialog()->isVisible());
    QTRY_VERIFY(s.given_back());
    QCOMPARE(s.dialog()->findChild<QLineEdit*>(QStringLiteral("dialog_field"))->text(),
             QStringLiteral("+380 44 000"));
    QCOMPARE(s.refreshes, 0);

    // The toolbar's save writes only fields the user changed, and none was: nothing to refuse.
    s.dialog()->close();
    QTest::mouseClick(s.child("save_btn"), Qt::LeftButton);
    QTRY_COMPARE(s.page.route(), QStringLiteral("/"));
    QCOMPARE(rows("SELECT \"My Phone\" FROM My_Info"), (Rows{{Value()}}));
}

void TestClinicDesk::back_asks_only_with_unsaved_edits() {
    clinicdesk::create_clinic(database::Stores::from_config(), "Smile_Dent");
    {
        Screen s;
        QVERIFY(s.ready());
        QVERIFY(s.page.on_keyboard);
        QTest::mouseClick(s.child<QToolButton>("back_btn"), Qt::LeftButton);
        QCOMPARE(s.page.route(), QStringLiteral("/"));
        QVERIFY(!s.page.on_keyboard);
    }
    Screen s;
    QVERIFY(s.ready());
    auto* grid = s.open_clinic("Smile_Dent");
    QVERIFY(grid);
    grid->model()->setData(grid->model()->index(0, 1), QStringLiteral("Crown"), Qt::EditRole);
    QTest::mouseClick(s.child<QToolButton>("back_btn"), Qt::LeftButton);
    QCOMPARE(s.page.route(), QStringLiteral("/clinicdesk"));
    QCOMPARE(s.dialog()->findChild<QLabel*>(QStringLiteral("dialog_title"))->text(), en("unsaved_warning"));
    // The text does not repeat the question: it says what will be lost.
    QCOMPARE(s.dialog()->findChild<QLabel*>(QStringLiteral("dialog_text"))->text(),
             en("clinicdesk_unsaved_lost"));
    QTest::mouseClick(s.dialog()->findChild<QPushButton*>(QStringLiteral("dialog_action")), Qt::LeftButton);
    QCOMPARE(s.page.route(), QStringLiteral("/"));
    QVERIFY(!s.page.on_keyboard);
}

void TestClinicDesk::grid_reads_and_saves_columns_by_name() {
    struct Case {
        std::string create;
        std::string insert;
        GridRow shown;
        std::string select;  // the stored row after the save, one price typed
        std::vector<Value> stored;
    };
    const Case cases[] = {
        // As a workbook import makes it: Doctor before Address, Technician and Notes between.
        {"(id INTEGER PRIMARY KEY, \"Work\" TEXT, \"Unit Price (USD)\" REAL, \"Doctor\" TEXT, \"Address\" "
         "TEXT, "
         "\"Technician\" TEXT, \"Doctor Email\" TEXT, \"Notes\" TEXT)",
         "(0, 'Crown', 120.0, 'Dr Petro', 'Lviv, Square 2', 'Bob', 'p@x.ua', 'rush')",
         {"1", "Crown", "120", "Lviv, Square 2", "Dr Petro", "p@x.ua"},
         "SELECT id, \"Work\", \"Unit Price (USD)\", \"Doctor\", \"Address\", \"Technician\", \"Doctor "
         "Email\", "
         "\"Notes\" FROM Mini_Lab",
         {1, "Crown", 150.0, "Dr Petro", "Lviv, Square 2", "Bob", "p@x.ua", "rush"}},
        // The price first.
        {"(id INTEGER, \"Unit Price (USD)\" REAL, \"Work\" TEXT, \"Address\" TEXT, \"Doctor\" TEXT, "
         "\"Doctor Email\" TEXT)",
         "(1, 99.5, 'Inlay', 'Kyiv', 'Dr Anna', 'a@x.ua')",
         {"1", "Inlay", "99.5", "Kyiv", "Dr Anna", "a@x.ua"},
         "SELECT id, \"Unit Price (USD)\", \"Work\", \"Address\", \"Doctor\", \"Doctor Email\" FROM Mini_Lab",
         {1, 150.0, "Inlay", "Kyiv", "Dr Anna", "a@x.ua"}},
        // Two columns, from a two-column sheet: the missing ones are added by the save.
        {"(\"Work\" TEXT, \"Unit Price (USD)\" REAL)",
         "('Scan', 20)",
         {"1", "Scan", "20", "", "", ""},
         "SELECT \"Work\", \"Unit Price (USD)\", id, \"Address\", \"Doctor\", \"Doctor Email\" FROM Mini_Lab",
         {"Scan", 150.0, 1, "", "", ""}},
    };
    for (const auto& c : cases) {
        exec("DROP TABLE IF EXISTS Mini_Lab");
        exec("CREATE TABLE Mini_Lab " + c.create);
        exec("INSERT INTO Mini_Lab VALUES " + c.insert);
        Screen s;
        auto* grid = s.show_clinic("Mini_Lab");
        QVERIFY(grid);
        QCOMPARE(grid->rows()[0], c.shown);
        s.type_in_cell(0, clinicdesk::PRICE_COLUMN, QStringLiteral("150"));
        QCOMPARE(grid->rows()[0][clinicdesk::PRICE_COLUMN], std::string("150"));
        QTest::mouseClick(s.child("save_btn"), Qt::LeftButton);
        QTRY_COMPARE(s.page.route(), QStringLiteral("/"));
        QCOMPARE(s.notice(), QStringLiteral("✅ ") + en("save_success_msg"));
        QCOMPARE(rows(c.select), Rows{c.stored});
    }
}

void TestClinicDesk::selector_add_and_rename_ask_before_dropping_edits() {
    clinicdesk::create_clinic(database::Stores::from_config(), "Alpha");
    clinicdesk::create_clinic(database::Stores::from_config(), "Beta");
    exec("INSERT INTO Alpha VALUES (1, 'Crown', 120.0, NULL, NULL, NULL)");
    Screen s;
    auto* grid = s.show_clinic("Alpha");
    QVERIFY(grid);
    s.type_in_cell(0, 1, QStringLiteral("Bridge"));
    QVERIFY(s.view->has_unsaved());

    // The selector: the question, titled with what the choice does, the shown clinic stays
    // selected; "cancel" keeps the edits.
    s.choose(2);
    QVERIFY(s.dialog() && s.dialog()->isVisible());
    QCOMPARE(s.dialog()->findChild<QLabel*>(QStringLiteral("dialog_title"))->text(),
             en("clinicdesk_switch_unsaved"));
    QCOMPARE(s.dialog()->findChild<QLabel*>(QStringLiteral("dialog_text"))->text(),
             en("inv_unsaved_discard"));
    QCOMPARE(s.dropdown()->value(), QStringLiteral("1"));
    QTest::mouseClick(s.dialog()->findChild<QPushButton*>(QStringLiteral("dialog_cancel")), Qt::LeftButton);
    QVERIFY(testkit::settle());  // a load of the other clinic would have arrived by now
    QCOMPARE(s.view->grid(), grid);
    QCOMPARE(grid->rows()[0][1], std::string("Bridge"));

    // "+": the question first; "yes" opens the add dialog, whose cancel keeps grid and question.
    QTest::mouseClick(s.child<QToolButton>("add_clinic_btn"), Qt::LeftButton);
    QCOMPARE(s.dialog()->objectName(), QStringLiteral("discard_dialog"));
    QTest::mouseClick(s.action(), Qt::LeftButton);
    QCOMPARE(s.dialog()->objectName(), QStringLiteral("field_dialog"));
    s.dialog()->close();
    QVERIFY(s.view->has_unsaved());

    // The rename of the clinic rebuilds its grid: asked too.
    QTest::mouseClick(grid->findChild<QToolButton*>(QStringLiteral("rename_clinic_btn")), Qt::LeftButton);
    QCOMPARE(s.dialog()->objectName(), QStringLiteral("discard_dialog"));
    s.dialog()->close();

    // The selector again, "yes": the other clinic is shown and nothing is left unsaved.
    s.choose(2);
    QTest::mouseClick(s.action(), Qt::LeftButton);
    QTRY_VERIFY(s.view->grid() && s.view->grid()->table_name() == "Beta");
    QCOMPARE(s.dropdown()->value(), QStringLiteral("2"));
    QVERIFY(!s.view->has_unsaved());
    QCOMPARE(rows("SELECT \"Work\" FROM Alpha"), Rows{{"Crown"}});
    // Without edits the selector switches at once.
    s.choose(1);
    QTRY_VERIFY(s.view->grid() && s.view->grid()->table_name() == "Alpha");
}

// At 1280x800 less a window frame, a notice at the bottom leaves the grid's "Add row" in sight.
void TestClinicDesk::add_row_stays_clear_of_a_notice_on_a_small_screen() {
    clinicdesk::create_clinic(database::Stores::from_config(), "Alpha");
    Screen s;
    s.page.resize(1276, 773);
    auto* grid = s.show_clinic("Alpha");
    QVERIFY(grid);
    auto* add = grid->findChild<QPushButton*>(QStringLiteral("add_row_btn"));
    QTRY_VERIFY(add->isVisible());
    for (const QString& text : {QStringLiteral("✅ Saved"), en("clinicdesk_paste_refused")}) {
        ui::Notice* notice = ui::show_notice(&s.page, text);
        QTRY_VERIFY(notice->isVisible());
        const QRect button(add->mapTo(&s.page, QPoint(0, 0)), add->size());
        QVERIFY2(button.bottom() < s.page.height() && !button.intersects(notice->geometry()),
                 qPrintable(QString("button %1..%2, notice from %3")
                                .arg(button.top())
                                .arg(button.bottom())
                                .arg(notice->geometry().top())));
    }
}

void TestClinicDesk::typed_and_pasted_prices_that_are_no_number_are_refused() {
    clinicdesk::create_clinic(database::Stores::from_config(), "Smile_Dent");
    exec("INSERT INTO Smile_Dent VALUES (1, 'Crown', 120.0, NULL, NULL, NULL)");
    Screen s;
    auto* grid = s.show_clinic("Smile_Dent");
    QVERIFY(grid);
    struct Case {
        QString typed;
        std::string kept;  // the cell afterwards
        bool refused;
    };
    const Case cases[] = {
        {QStringLiteral("1O0"), "120", true},  // a letter O
        {QStringLiteral("abc"), "120", true},
        {QStringLiteral("12,50"), "12,50", false},
        {QStringLiteral("1 200"), "1 200", false},
    };
    for (const auto& c : cases) {
        s.page.set_current_notice(nullptr);
        s.type_in_cell(0, clinicdesk::PRICE_COLUMN, c.typed);
        QCOMPARE(grid->rows()[0][clinicdesk::PRICE_COLUMN], c.kept);
        QCOMPARE(s.notice(),
                 c.refused ? en("clinicdesk_price_refused").replace("{price}", c.typed) : QString());
    }

    // A pasted price that is no number stands in red and keeps the save from storing anything.
    QApplication::clipboard()->setText(QStringLiteral("Inlay\tabc\nPost\t15"));
    const QModelIndex work = grid->model()->index(1, 1);
    grid->view()->setCurrentIndex(work);
    grid->view()->setFocus();
    QKeyEvent paste(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier, QStringLiteral("\x16"));
    paste.setTimestamp(QDateTime::currentMSecsSinceEpoch());
    QApplication::sendEvent(grid->view(), &paste);
    QTRY_COMPARE(grid->model()->rowCount(), 3);
    QCOMPARE(grid->rows()[1], (GridRow{"2", "Inlay", "abc", "", "", ""}));
    QCOMPARE(grid->rows()[2], (GridRow{"3", "Post", "15", "", "", ""}));
    QCOMPARE(grid->model()->index(1, 2).data(Qt::ForegroundRole).value<QColor>(), ui::color::RED_700.q());
    QCOMPARE(s.notice(), en("clinicdesk_paste_refused"));
    QTest::mouseClick(s.child("save_btn"), Qt::LeftButton);
    QCOMPARE(
        s.notice(),
        QString(en("error_generic"))
            .replace("{ex}", en("clinicdesk_bad_price").replace("{row}", "2").replace("{price}", "abc")));
    QCOMPARE(s.page.route(), QStringLiteral("/clinicdesk"));
    QCOMPARE(rows("SELECT \"Work\", \"Unit Price (USD)\" FROM Smile_Dent"), (Rows{{"Crown", 120.0}}));
    // Typing a number over it clears the mark; the save then stores every row.
    s.type_in_cell(1, clinicdesk::PRICE_COLUMN, QStringLiteral("30"));
    QCOMPARE(grid->model()->index(1, 2).data(Qt::ForegroundRole).value<QColor>(), ui::color::BLACK.q());
    QTest::mouseClick(s.child("save_btn"), Qt::LeftButton);
    QTRY_COMPARE(s.page.route(), QStringLiteral("/"));
    QCOMPARE(rows("SELECT \"Work\", \"Unit Price (USD)\" FROM Smile_Dent ORDER BY rowid"),
             (Rows{{"Crown", 1200.0}, {"Inlay", 30.0}, {"Post", 15.0}}));
}

void TestClinicDesk::a_cell_still_being_edited_is_saved_or_refused_never_dropped() {
    clinicdesk::create_clinic(database::Stores::from_config(), "Smile_Dent");
    exec("INSERT INTO Smile_Dent VALUES (1, 'Crown', 120.0, NULL, NULL, NULL)");
    const auto price = [] { return rows("SELECT \"Unit Price (USD)\" FROM Smile_Dent"); };
    {
        // "3O0" typed without Enter, then SAVE clicked: refused and named; nothing is stored and
        // no success is reported; the editor keeps the text to be mended.
        Screen s;
        QVERIFY(s.show_clinic("Smile_Dent"));
        QLineEdit* editor = s.type_without_enter(0, clinicdesk::PRICE_COLUMN, QStringLiteral("3O0"));
        QVERIFY(editor);
        QTest::mouseClick(s.child("save_btn"), Qt::LeftButton);
        QCOMPARE(s.notice(), en("clinicdesk_price_refused").replace("{price}", "3O0"));
        QVERIFY(testkit::settle());  // a save would have been written by now
        QCOMPARE(s.page.route(), QStringLiteral("/clinicdesk"));
        QCOMPARE(price(), (Rows{{120.0}}));
        QVERIFY(s.view->grid()->view()->indexWidget(s.view->grid()->model()->index(0, 2)));
        QCOMPARE(editor->text(), QStringLiteral("3O0"));
        // The same with an assistive tool's press.
        s.page.set_current_notice(nullptr);
        accessible_press(s.child("save_btn"));
        QTRY_COMPARE(s.notice(), en("clinicdesk_price_refused").replace("{price}", "3O0"));
        QCOMPARE(price(), (Rows{{120.0}}));
        // Mended, still without Enter: the click saves what the cell shows.
        editor->selectAll();
        QTest::keyClicks(editor, QStringLiteral("300"));
        QTest::mouseClick(s.child("save_btn"), Qt::LeftButton);
        QTRY_COMPARE(s.page.route(), QStringLiteral("/"));
        QCOMPARE(s.notice(), QStringLiteral("✅ ") + en("save_success_msg"));
        QCOMPARE(price(), (Rows{{300.0}}));
    }
    // A valid price typed without Enter and saved by an assistive tool's press, which moves no
    // focus, is stored too.
    Screen s;
    QVERIFY(s.show_clinic("Smile_Dent"));
    QVERIFY(s.type_without_enter(0, clinicdesk::PRICE_COLUMN, QStringLiteral("444")));
    accessible_press(s.child("save_btn"));
    QTRY_COMPARE(s.page.route(), QStringLiteral("/"));
    QCOMPARE(s.notice(), QStringLiteral("✅ ") + en("save_success_msg"));
    QCOMPARE(price(), (Rows{{444.0}}));
}

void TestClinicDesk::a_cell_still_being_edited_counts_as_an_unsaved_edit() {
    clinicdesk::create_clinic(database::Stores::from_config(), "Smile_Dent");
    exec("INSERT INTO Smile_Dent VALUES (1, 'Crown', 120.0, NULL, NULL, NULL)");
    // The question's title says what the click does.
    struct Case {
        const char* what;
        const char* button;
        const char* title;
    };
    const Case cases[] = {{"add", "add_clinic_btn", "clinicdesk_add_unsaved"},
                          {"rename", "rename_clinic_btn", "clinicdesk_rename_unsaved"},
                          {"back", "back_btn", "unsaved_warning"}};
    for (const Case& c : cases) {
        Screen s;
        QVERIFY2(s.show_clinic("Smile_Dent"), c.what);
        QVERIFY(s.type_without_enter(0, clinicdesk::PRICE_COLUMN, QStringLiteral("444")));
        QTest::mouseClick(s.child<QToolButton>(c.button), Qt::LeftButton);
        // The typed price is in the grid, and leaving it asks first.
        QCOMPARE(s.view->grid()->rows()[0][clinicdesk::PRICE_COLUMN], std::string("444"));
        QVERIFY2(s.view->has_unsaved(), c.what);
        QVERIFY2(s.dialog() && s.dialog()->isVisible(), c.what);
        QCOMPARE(s.dialog()->findChild<QLabel*>(QStringLiteral("dialog_title"))->text(), en(c.title));
        QCOMPARE(s.page.route(), QStringLiteral("/clinicdesk"));
        // A price that is no number is refused by name, and nothing else happens.
        s.dialog()->close();
        s.page.set_current_notice(nullptr);
        QVERIFY(s.type_without_enter(0, clinicdesk::PRICE_COLUMN, QStringLiteral("3O0")));
        QTest::mouseClick(s.child<QToolButton>(c.button), Qt::LeftButton);
        QCOMPARE(s.notice(), en("clinicdesk_price_refused").replace("{price}", "3O0"));
        QVERIFY2(!s.dialog() || !s.dialog()->isVisible(), c.what);
        QCOMPARE(s.page.route(), QStringLiteral("/clinicdesk"));
        QCOMPARE(rows("SELECT \"Unit Price (USD)\" FROM Smile_Dent"), (Rows{{120.0}}));
    }
}

void TestClinicDesk::the_keyboard_leaves_the_grid_for_save_add_row_and_back_data() {
    QTest::addColumn<bool>("forward");  // Tab, else Shift+Tab
    QTest::addColumn<bool>("ctrl");     // the first press with Ctrl held: out of the grid at once
    QTest::addColumn<QString>("target");
    QTest::newRow("Tab to Add row") << true << false << "add_row_btn";
    QTest::newRow("Tab round to SAVE") << true << false << "save_btn";
    QTest::newRow("Shift+Tab to SAVE") << false << false << "save_btn";
    QTest::newRow("Ctrl+Tab to Add row") << true << true << "add_row_btn";
    QTest::newRow("Ctrl+Shift+Tab to SAVE") << false << true << "save_btn";
    QTest::newRow("Ctrl+Shift+Tab to Back") << false << true << "back_btn";
}

// A price typed into the grid by the keyboard alone, its editor still open: the keys lead out of
// the grid to SAVE, "Add row" and Back, Space presses them, and SAVE stores the typed price.
void TestClinicDesk::the_keyboard_leaves_the_grid_for_save_add_row_and_back() {
    QFETCH(bool, forward);
    QFETCH(bool, ctrl);
    QFETCH(QString, target);
    clinicdesk::create_clinic(database::Stores::from_config(), "Smile_Dent");
    exec("INSERT INTO Smile_Dent VALUES (1, 'Crown', 120.0, NULL, NULL, NULL)");
    Screen s;
    clinicdesk::PriceGrid* grid = s.show_clinic("Smile_Dent");
    QVERIFY(grid);
    QTableView* table = grid->view();
    QTRY_VERIFY(table->isVisible());
    table->setFocus(Qt::TabFocusReason);
    table->setCurrentIndex(grid->model()->index(0, clinicdesk::PRICE_COLUMN));
    QVERIFY(testkit::press_on_focus(Qt::Key_F2));
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    QVERIFY(editor && table->isAncestorOf(editor));
    editor->selectAll();
    QVERIFY(testkit::type_on_focus(QStringLiteral("250")));
    if (ctrl) {
        QVERIFY(
            testkit::press_on_focus(forward ? Qt::Key_Tab : Qt::Key_Backtab,
                                    forward ? Qt::ControlModifier : Qt::ControlModifier | Qt::ShiftModifier));
        QWidget* focus = QApplication::focusWidget();
        QVERIFY(focus && focus != table && !table->isAncestorOf(focus));
    }
    auto* button = s.view->findChild<QAbstractButton*>(target);
    QVERIFY(button);
    if (QApplication::focusWidget() != button) QVERIFY(testkit::tab_to(button, forward));
    QCOMPARE(grid->model()->index(0, clinicdesk::PRICE_COLUMN).data().toString(), QStringLiteral("250"));
    const int count = grid->model()->rowCount();
    QVERIFY(testkit::press_on_focus(Qt::Key_Space));
    if (target == "add_row_btn") {
        QCOMPARE(grid->model()->rowCount(), count + 1);
    } else if (target == "back_btn") {
        QTRY_VERIFY(s.dialog());  // the typed price is not dropped unasked
        QCOMPARE(s.page.route(), QStringLiteral("/clinicdesk"));
    } else {
        QTRY_COMPARE(s.page.route(), QStringLiteral("/"));
        QCOMPARE(s.notice(), QStringLiteral("✅ ") + en("save_success_msg"));
        QCOMPARE(rows("SELECT \"Unit Price (USD)\" FROM Smile_Dent"), (Rows{{250.0}}));
    }
}

// Negative prices another program stored show with their minus; SAVE reached and pressed by the
// keyboard with nothing typed stores them as they were, not without the minus.
void TestClinicDesk::negative_prices_saved_untouched_by_keys_stay_as_stored() {
    clinicdesk::create_clinic(database::Stores::from_config(), "Smile_Dent");
    exec(
        "INSERT INTO Smile_Dent VALUES (1, 'Crown', -50, 'Kyiv', NULL, NULL), (2, 'Post', -0.5, NULL, NULL, "
        "NULL)");
    const std::string all =
        "SELECT \"Work\", \"Unit Price (USD)\", typeof(\"Unit Price (USD)\"), "
        "\"Address\", \"Doctor\" FROM Smile_Dent ORDER BY rowid";
    const Rows before = rows(all);
    Screen s;
    clinicdesk::PriceGrid* grid = s.show_clinic("Smile_Dent");
    QVERIFY(grid);
    QCOMPARE(grid->model()->index(0, clinicdesk::PRICE_COLUMN).data().toString(), QStringLiteral("-50"));
    QCOMPARE(grid->model()->index(1, clinicdesk::PRICE_COLUMN).data().toString(), QStringLiteral("-0.5"));
    QTableView* table = grid->view();
    QTRY_VERIFY(table->isVisible());
    table->setFocus(Qt::TabFocusReason);
    table->setCurrentIndex(grid->model()->index(0, clinicdesk::PRICE_COLUMN));
    QVERIFY(testkit::tab_to(s.child("save_btn"), true));
    QVERIFY(testkit::press_on_focus(Qt::Key_Space));
    QTRY_COMPARE(s.page.route(), QStringLiteral("/"));
    QCOMPARE(s.notice(), QStringLiteral("✅ ") + en("save_success_msg"));
    QCOMPARE(rows(all), before);
    QCOMPARE(before[0][1], Value(-50.0));
}

void TestClinicDesk::a_dialog_closed_by_escape_gives_the_focus_back_to_its_opener_data() {
    QTest::addColumn<QString>("opener");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("lang");
    QTest::newRow("rename, Space") << "rename_clinic_btn" << int(Qt::Key_Space) << "en";
    QTest::newRow("delete, Enter") << "delete_clinic_btn" << int(Qt::Key_Return) << "en";
    QTest::newRow("add clinic, Space") << "add_clinic_btn" << int(Qt::Key_Space) << "en";
    QTest::newRow("rename, Enter, Ukrainian") << "rename_clinic_btn" << int(Qt::Key_Return) << "uk";
}

void TestClinicDesk::a_dialog_closed_by_escape_gives_the_focus_back_to_its_opener() {
    QFETCH(QString, opener);
    QFETCH(int, key);
    QFETCH(QString, lang);
    exec("UPDATE My_Info SET language = ?", {lang.toStdString()});
    clinicdesk::create_clinic(database::Stores::from_config(), "Smile_Dent");
    Screen s;
    clinicdesk::PriceGrid* grid = s.show_clinic("Smile_Dent");
    QVERIFY(grid);
    QTRY_VERIFY(grid->view()->isVisible());
    auto* button = s.view->findChild<QAbstractButton*>(opener);
    QVERIFY(button);
    button->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button, Qt::Key(key));
    QTRY_VERIFY(s.dialog() && s.dialog()->isVisible());
    QDialog* dialog = s.dialog();
    // The dialog is activated as a window manager does; nothing gives the window its activation back.
    dialog->activateWindow();
    QTRY_VERIFY(QApplication::focusWidget() && QApplication::focusWidget()->window() == dialog);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QTRY_VERIFY(!s.dialog() || !s.dialog()->isVisible());
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(button));
}

void TestClinicDesk::back_gestures_ask_like_the_back_button() {
    clinicdesk::create_clinic(database::Stores::from_config(), "Smile_Dent");
    using Gesture = std::function<void(QWidget*)>;
    const std::vector<std::pair<const char*, Gesture>> gestures = {
        {"Alt+Left", [](QWidget* w) { QTest::keyClick(w, Qt::Key_Left, Qt::AltModifier); }},
        {"mouse back button", [](QWidget* w) { QTest::mouseClick(w, Qt::BackButton); }},
    };
    for (const auto& [name, gesture] : gestures) {
        Screen s;
        auto* grid = s.show_clinic("Smile_Dent");
        QVERIFY(grid);
        s.type_in_cell(0, 1, QStringLiteral("Crown"));
        gesture(grid->view()->viewport());
        QVERIFY2(s.dialog() && s.dialog()->isVisible(), name);
        QCOMPARE(s.dialog()->findChild<QLabel*>(QStringLiteral("dialog_title"))->text(),
                 en("unsaved_warning"));
        QCOMPARE(s.page.route(), QStringLiteral("/clinicdesk"));
        QCOMPARE(s.page.view_count(), 1);
        QCOMPARE(s.view->grid()->rows()[0][1], std::string("Crown"));
        QTest::mouseClick(s.action(), Qt::LeftButton);
        QCOMPARE(s.page.route(), QStringLiteral("/"));
        QVERIFY(!s.page.on_keyboard);
    }
    // Without edits the gesture leaves at once.
    Screen s;
    QVERIFY(s.ready());
    QTest::keyClick(s.dropdown()->combo(), Qt::Key_Left, Qt::AltModifier);
    QCOMPARE(s.page.route(), QStringLiteral("/"));
    QVERIFY(!s.page.dialog_tagged(QStringLiteral("clinicdesk_overlay")));
}

void TestClinicDesk::enter_in_each_dialog() {
    clinicdesk::create_clinic(database::Stores::from_config(), "Smile_Dent");
    Screen s;
    QVERIFY(s.ready());
    QVERIFY(QTest::qWaitForWindowActive(&s.page));
    auto enter = [&] {
        QVERIFY(QTest::qWaitForWindowExposed(s.dialog()));
        QWidget* focus = s.dialog()->focusWidget() ? s.dialog()->focusWidget() : s.dialog();
        QTest::keyClick(focus, Qt::Key_Return);
    };
    auto field = [&] { return s.dialog()->findChild<QLineEdit*>(QStringLiteral("dialog_field")); };

    // Add: a refused name keeps the dialog open with the message; a good one is created.
    QTest::mouseClick(s.child<QToolButton>("add_clinic_btn"), Qt::LeftButton);
    field()->setText(QStringLiteral("My Info"));
    enter();
    QCOMPARE(s.notice(), en("clinicdesk_name_reserved").replace("{name}", "My Info"));
    QVERIFY(s.dialog()->isVisible());
    field()->setText(QStringLiteral("Nova"));
    enter();
    QTRY_VERIFY(s.view->grid() && s.view->grid()->table_name() == "Nova");
    QVERIFY(!s.dialog()->isVisible());

    // Rename onto an existing clinic: the store refuses and the dialog stays.
    QTest::mouseClick(s.view->grid()->findChild<QToolButton*>(QStringLiteral("rename_clinic_btn")),
                      Qt::LeftButton);
    field()->setText(QStringLiteral("Smile Dent"));
    enter();
    QTRY_VERIFY(s.given_back());
    QVERIFY(s.dialog()->isVisible());
    field()->setText(QStringLiteral("Nova 2"));
    enter();
    QTRY_VERIFY(s.view->grid() && s.view->grid()->table_name() == "Nova_2");

    // Delete: Enter and Escape keep the clinic and its prices; Tab reaches the action.
    auto ask_delete = [&] {
        QTest::mouseClick(s.view->grid()->findChild<QToolButton*>(QStringLiteral("delete_clinic_btn")),
                          Qt::LeftButton);
        return s.dialog();
    };
    for (testkit::Answer keep : testkit::kKeepingAnswers) {
        QDialog* question = ask_delete();
        QCOMPARE(testkit::answer_by_keys(question, keep), 0);
        QTRY_VERIFY(!question->isVisible());
        QVERIFY2(has_table("Nova_2"), testkit::answer_name(keep));
    }
    QCOMPARE(testkit::answer_by_keys(ask_delete(), testkit::Answer::tab_enter), 1);
    QTRY_VERIFY(!has_table("Nova_2"));

    // A profile field: Enter saves it.
    QTRY_VERIFY(s.view->findChild<QPushButton*>(QStringLiteral("tile_My Phone")));
    QTest::mouseClick(s.view->findChild<QPushButton*>(QStringLiteral("tile_My Phone")), Qt::LeftButton);
    field()->setText(QStringLiteral("+380 44 000"));
    enter();
    QTRY_COMPARE(rows("SELECT \"My Phone\" FROM My_Info"), (Rows{{"+380 44 000"}}));

    // The workbook confirmations: Enter and Escape keep the stores and the workbook as they are;
    // Tab, Enter starts the run, whose failure dialog Enter closes.
    for (const char* button : {"import_btn", "export_btn"})
        for (testkit::Answer keep : testkit::kKeepingAnswers) {
            QTest::mouseClick(s.child(button), Qt::LeftButton);
            QDialog* question = s.dialog("clinicdesk_workbook");
            QCOMPARE(testkit::answer_by_keys(question, keep), 0);
            QTRY_VERIFY(!question->isVisible());
            QVERIFY2(s.dialog("clinicdesk_workbook") == question, button);  // no run, no log
            QVERIFY(has_table("Smile_Dent"));
        }
    QTest::mouseClick(s.child("import_btn"), Qt::LeftButton);
    QCOMPARE(testkit::answer_by_keys(s.dialog("clinicdesk_workbook"), testkit::Answer::tab_enter), 1);
    QTRY_VERIFY_WITH_TIMEOUT(s.dialog("clinicdesk_workbook") &&
                                 s.dialog("clinicdesk_workbook")->objectName() == "exchange_failed_dialog",
                             60000);
    QDialog* failed = s.dialog("clinicdesk_workbook");
    QVERIFY(QTest::qWaitForWindowExposed(failed));
    QTest::keyClick(failed, Qt::Key_Return);
    QVERIFY(!failed->isVisible());

    // The unsaved-edits question: Enter and Escape keep the edits on the screen; Tab, Enter leaves.
    auto* grid = s.open_clinic("Smile_Dent");
    QVERIFY(grid);
    s.type_in_cell(0, 1, QStringLiteral("Crown"));
    const QString here = s.page.route();
    for (testkit::Answer keep : testkit::kKeepingAnswers) {
        QTest::mouseClick(s.child<QToolButton>("back_btn"), Qt::LeftButton);
        QCOMPARE(testkit::answer_by_keys(s.dialog(), keep), 0);
        QCOMPARE(s.page.route(), here);
        QVERIFY(s.view->has_unsaved());
    }
    QTest::mouseClick(s.child<QToolButton>("back_btn"), Qt::LeftButton);
    QCOMPARE(testkit::answer_by_keys(s.dialog(), testkit::Answer::tab_enter), 1);
    QCOMPARE(s.page.route(), QStringLiteral("/"));
}

namespace {
// A clinic table whose name, shown, is the markup name.
std::string markup_table() { return testkit::markup_name().replace(' ', '_').toStdString(); }
}  // namespace

void TestClinicDesk::a_clinic_named_with_markup_is_shown_as_text() {
    exec("CREATE TABLE " + database::quote_identifier(markup_table()) +
         " (id INTEGER, \"Work\" TEXT, \"Unit Price (USD)\" REAL)");
    Screen s;
    QVERIFY(s.ready());
    clinicdesk::PriceGrid* grid = s.open_clinic(markup_table());
    QVERIFY(grid);
    const testkit::ShownText shown = testkit::labels_showing(grid);
    QVERIFY2(shown.as_markup.isEmpty(), qPrintable(shown.as_markup.join('\n')));
    QCOMPARE(shown.literal, 1);  // the grid's title
}

void TestClinicDesk::workbook_import_and_export_show_their_logs() {
    exec("CREATE TABLE Old_Clinic (id INTEGER, \"Work\" TEXT, \"Unit Price (USD)\" REAL)");
    // A clinic the workbook no longer has: the log names it, as text.
    exec("CREATE TABLE " + database::quote_identifier(markup_table()) +
         " (id INTEGER, \"Work\" TEXT, \"Unit Price (USD)\" REAL)");
    const nlohmann::json spec = nlohmann::json::parse(R"J({"sheets": [
        {"name": "Sheet1", "rows": []},
        {"name": "My Info", "rows": [["My Name", "My Address", "My Phone", "My Email", "Payment Method"],
                                     ["New Lab", "Kyiv", "123", "lab@x.ua", "IBAN"]]},
        {"name": "Клініка Усмішка", "rows": [["Work", "Unit Price", "Doctor", "Address", "Doctor Email"],
                                             ["Коронка", 1200.5, "Др. Білик", "Київ", "b@x.ua"],
                                             ["Вінір", -30, null, null, null]]}]})J");
    QProcess make;
    make.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral(QUORVEL_SOURCE_DIR "/importer/workbook/tests/xlsx_tool.py"),
                QStringLiteral("make"), QString::fromStdString(config::EXCEL_FILE_PATH())});
    make.write(QByteArray::fromStdString(spec.dump()));
    make.closeWriteChannel();
    QVERIFY(make.waitForFinished(60000));
    QCOMPARE(make.exitCode(), 0);

    Screen s;
    QVERIFY(s.ready());
    QTest::mouseClick(s.child("import_btn"), Qt::LeftButton);
    QDialog* confirm = s.dialog("clinicdesk_workbook");
    QVERIFY(confirm && confirm->isVisible());
    QTest::mouseClick(confirm->findChild<QPushButton*>(QStringLiteral("dialog_action")), Qt::LeftButton);
    // One run at a time: the toolbar waits for this one.
    QVERIFY(!s.child("import_btn")->isEnabled());
    QVERIFY(!s.child("export_btn")->isEnabled());
    QVERIFY(!s.child("save_btn")->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(s.dialog("clinicdesk_workbook") &&
                                 s.dialog("clinicdesk_workbook")->objectName() == "exchange_done_dialog",
                             60000);
    QDialog* done = s.dialog("clinicdesk_workbook");
    const QString log = done->findChild<QLabel*>(QStringLiteral("result_message"))->text();
    QVERIFY2(!log.isEmpty(), qPrintable(log));
    const testkit::ShownText shown = testkit::labels_showing(done);
    QVERIFY2(shown.as_markup.isEmpty() && shown.literal == 1, qPrintable(log));
    QCOMPARE(done->findChild<QWidget*>(QStringLiteral("result_box"))->size(), QSize(450, 300));
    QCOMPARE(s.view->tab_names(), (std::vector<std::string>{"My_Info", "Клініка_Усмішка"}));
    QCOMPARE(s.refreshes, 1);
    QVERIFY(s.child("import_btn")->isEnabled());
    QCOMPARE(rows("SELECT \"Work\", \"Unit Price (USD)\" FROM \"Клініка_Усмішка\" ORDER BY rowid"),
             (Rows{{"Коронка", 1200.5}, {"Вінір", -30.0}}));
    auto* grid = s.open_clinic("Клініка_Усмішка");
    QVERIFY(grid);
    QCOMPARE(grid->model()->rows()[1][2], std::string("-30"));
    QTest::mouseClick(done->findChild<QPushButton*>(QStringLiteral("result_close")), Qt::LeftButton);
    QVERIFY(!done->isVisible());

    // Export: the log and the formatting hint; nothing is reloaded and the editor is not told.
    done = s.exchange("export_btn", "exchange_done_dialog");
    QVERIFY(done);
    QVERIFY(done->findChild<QLabel*>(QStringLiteral("result_message"))->text().contains(QStringLiteral("2")));
    QCOMPARE(done->findChild<QLabel*>(QStringLiteral("result_hint"))->text(), en("export_formatting_hint"));
    QCOMPARE(done->findChild<QWidget*>(QStringLiteral("result_box"))->size(), QSize(450, 220));
    QCOMPARE(s.refreshes, 1);
    QProcess dump;
    dump.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral(QUORVEL_SOURCE_DIR "/importer/workbook/tests/xlsx_tool.py"),
                QStringLiteral("dump"), QString::fromStdString(config::EXCEL_FILE_PATH())});
    QVERIFY(dump.waitForFinished(60000));
    QVERIFY(QString::fromUtf8(dump.readAllStandardOutput()).contains(QStringLiteral("Коронка")));

    // An import without the workbook: the failure dialog with the details; no reload.
    QFile::remove(QString::fromStdString(config::EXCEL_FILE_PATH()));
    QDialog* failed = s.exchange("import_btn", "exchange_failed_dialog");
    QVERIFY(failed);
    const QString details =
        s.dialog("clinicdesk_workbook")->findChild<QLabel*>(QStringLiteral("result_message"))->text();
    QVERIFY2(details.startsWith(en("error_details") + ":\n") && details.contains(QStringLiteral(".xlsx")),
             qPrintable(details));
    QCOMPARE(s.refreshes, 1);
    QVERIFY(s.child("import_btn")->isEnabled());
}

namespace {
// Writes the workbook the import reads, with `sheets` (the JSON of xlsx_tool.py's "make").
bool make_workbook(const nlohmann::json& sheets) {
    QProcess make;
    make.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral(QUORVEL_SOURCE_DIR "/importer/workbook/tests/xlsx_tool.py"),
                QStringLiteral("make"), QString::fromStdString(config::EXCEL_FILE_PATH())});
    make.write(QByteArray::fromStdString(nlohmann::json{{"sheets", sheets}}.dump()));
    make.closeWriteChannel();
    return make.waitForFinished(60000) && make.exitCode() == 0;
}
}  // namespace

// A clinic named "SQLite" is a clinic like any other: the import takes its sheet, and an import
// whose workbook no longer holds it drops it; the program's own table of write marks stays.
void TestClinicDesk::a_clinic_named_sqlite_is_imported_and_dropped_as_any_clinic() {
    exec("CREATE TABLE sqlitequorvel_write_marks (token TEXT PRIMARY KEY, made INTEGER NOT NULL, result)");
    exec("CREATE TABLE \"SQLite\" (id INTEGER, \"Work\" TEXT, \"Unit Price (USD)\" REAL)");
    const nlohmann::json profile = nlohmann::json::parse(
        R"J({"name": "My Info", "rows": [["My Name", "My Address"], ["Lab", "Kyiv"]]})J");
    const nlohmann::json aurora =
        nlohmann::json::parse(R"J({"name": "Aurora", "rows": [["Work", "Unit Price"], ["Scan", 10]]})J");
    const nlohmann::json sqlite =
        nlohmann::json::parse(R"J({"name": "SQLite", "rows": [["Work", "Unit Price"], ["Crown", 100]]})J");
    const QString refused = en("import_protected_table").section('{', 0, 0);
    QVERIFY(make_workbook({profile, aurora, sqlite}));
    Screen s;
    QVERIFY(s.ready());
    QDialog* done = s.exchange("import_btn", "exchange_done_dialog");
    QVERIFY(done);
    QString log = done->findChild<QLabel*>(QStringLiteral("result_message"))->text();
    QVERIFY2(!log.contains(refused), qPrintable(log));
    QCOMPARE(rows("SELECT \"Work\", \"Unit Price (USD)\" FROM \"SQLite\""), (Rows{{"Crown", 100.0}}));
    QVERIFY(s.view->tab_names() == (std::vector<std::string>{"My_Info", "Aurora", "SQLite"}));
    QTest::mouseClick(done->findChild<QPushButton*>(QStringLiteral("result_close")), Qt::LeftButton);

    QVERIFY(make_workbook({profile, aurora}));
    done = s.exchange("import_btn", "exchange_done_dialog");
    QVERIFY(done);
    log = done->findChild<QLabel*>(QStringLiteral("result_message"))->text();
    QVERIFY2(log.contains(QStringLiteral("SQLite")), qPrintable(log));
    QVERIFY(!has_table("SQLite"));
    QVERIFY(has_table("sqlitequorvel_write_marks"));
    QVERIFY(s.view->tab_names() == (std::vector<std::string>{"My_Info", "Aurora"}));
}

void TestClinicDesk::the_screen_module_loads_from_the_screens_folder() {
    ui::ScreenModules modules(QStringLiteral(QUORVEL_SCREENS_DIR));
    ui::ScreenPlugin* plugin = modules.find(QStringLiteral("clinicdesk"));
    QVERIFY2(plugin, qPrintable(modules.error(QStringLiteral("clinicdesk"))));
    ui::Page page;
    int refreshes = 0;
    ui::ScreenContext context(database::Stores::from_config(), [&] { ++refreshes; });
    context.set_profile(database::get_my_info(context.stores().main()));  // as the shell reads it
    QWidget* view = plugin->create_view(&page, context);
    page.push_view(QStringLiteral("/clinicdesk"), view);
    page.refresh();
    QTRY_VERIFY(view->findChild<QLabel*>(QStringLiteral("clinicdesk_title")));
    QCOMPARE(view->findChild<QLabel*>(QStringLiteral("clinicdesk_title"))->text(), en("clinicdesk_title"));
    QVERIFY(page.on_keyboard);
}

// The screen speaks the language of the profile it is given (the window's reading), not the one
// the store holds now: the stored profile is English, the given one Ukrainian. The profile tab
// shows the stored row.
void TestClinicDesk::the_language_is_the_given_profiles() {
    ui::Page page;
    ui::ScreenContext context(database::Stores::from_config());
    database::LabProfile given = database::get_my_info(context.stores().main());
    QCOMPARE(given.language, std::string("en"));
    given.language = "uk";
    given.name = "Given Lab";
    context.set_profile(given);
    auto* view = new DeskView(&page, context);
    QCOMPARE(view->findChild<QLabel*>(QStringLiteral("loading_text"))->text(),
             QStringLiteral("Завантаження бази..."));
    QSignalSpy ready(view, &DeskView::content_ready);
    page.push_view(QStringLiteral("/clinicdesk"), view);
    page.refresh();
    QVERIFY(ready.wait(10000));
    QCOMPARE(view->findChild<QLabel*>(QStringLiteral("clinicdesk_title"))->text(),
             QString::fromStdString(phrasebook::get_t("clinicdesk_title", "uk")));
    auto* tile = view->findChild<QPushButton*>(QStringLiteral("tile_My Name"));
    QVERIFY(tile);
    QCOMPARE(tile->findChild<QLabel*>(QStringLiteral("tile_value"))->text(), QStringLiteral("Lab"));
}

// Another workstation saves the clinic's prices while this screen shows them: this screen's save
// writes nothing, says so, and shows the stored prices with the user's edit; saved again, both stay.
void TestClinicDesk::a_save_from_a_stale_grid_keeps_another_workstations_change() {
    clinicdesk::create_clinic(database::Stores::from_config(), "Smile_Dent");
    exec("INSERT INTO Smile_Dent VALUES (1, 'Crown', 100, 'Kyiv', '', ''), (2, 'Post', 50, 'Kyiv', '', '')");
    Screen s;
    auto* grid = s.show_clinic("Smile_Dent");
    QVERIFY(grid);
    const std::string other_connection_save = "UPDATE Smile_Dent SET \"Unit Price (USD)\" = 120 WHERE id = 1";
    exec(other_connection_save);
    s.type_in_cell(1, clinicdesk::PRICE_COLUMN, QStringLiteral("55"));
    QTest::mouseClick(s.child("save_btn"), Qt::LeftButton);
    QTRY_COMPARE(s.notice(), en("clinicdesk_prices_changed_elsewhere"));
    QCOMPARE(rows("SELECT \"Work\", \"Unit Price (USD)\" FROM Smile_Dent ORDER BY rowid"),
             (Rows{{"Crown", 120.0}, {"Post", 50.0}}));
    QCOMPARE(s.page.route(), QStringLiteral("/clinicdesk"));
    QCOMPARE(s.view->grid(), grid);
    QCOMPARE(grid->rows()[0][clinicdesk::PRICE_COLUMN], std::string("120"));
    QCOMPARE(grid->rows()[1][clinicdesk::PRICE_COLUMN], std::string("55"));
    QVERIFY(s.view->has_unsaved());
    QCOMPARE(s.refreshes, 0);

    QTest::mouseClick(s.child("save_btn"), Qt::LeftButton);
    QTRY_COMPARE(s.page.route(), QStringLiteral("/"));
    QCOMPARE(rows("SELECT \"Work\", \"Unit Price (USD)\" FROM Smile_Dent ORDER BY rowid"),
             (Rows{{"Crown", 120.0}, {"Post", 55.0}}));
}

// Another workstation sets the phone while this screen shows the profile: setting the e-mail here
// keeps that phone. A change of the phone itself here, from the value this screen read, writes
// nothing, says so, shows the stored phone and keeps the typed text in the dialog.
void TestClinicDesk::a_profile_field_changed_on_another_workstation_is_never_undone() {
    Screen s;
    QVERIFY(s.ready());
    auto tile_value = [&](const char* column) {
        return s.view->findChild<QPushButton*>(QStringLiteral("tile_") + column)
            ->findChild<QLabel*>(QStringLiteral("tile_value"))
            ->text();
    };
    QTRY_COMPARE(tile_value("My Phone"), en("not_specified"));
    exec("UPDATE My_Info SET \"My Phone\" = '+380 44 000'");

    auto type_into_field = [&](const char* column, const QString& text) {
        QTest::mouseClick(s.view->findChild<QPushButton*>(QStringLiteral("tile_") + column), Qt::LeftButton);
        auto* field = s.dialog()->findChild<QLineEdit*>(QStringLiteral("dialog_field"));
        field->selectAll();
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
        return field;
    };
    type_into_field("My Email", QStringLiteral("lab@x.ua"));
    QTRY_COMPARE(s.notice(), QStringLiteral("✅ ") + en("email_label") + " " + en("saved_msg") + "!");
    QCOMPARE(rows("SELECT \"My Phone\", \"My Email\" FROM My_Info"), (Rows{{"+380 44 000", "lab@x.ua"}}));
    QTRY_COMPARE(tile_value("My Phone"), QStringLiteral("+380 44 000"));

    exec("UPDATE My_Info SET \"My Phone\" = '+380 50 222'");
    auto* field = type_into_field("My Phone", QStringLiteral("+380 67 111"));
    QTRY_COMPARE(s.notice(),
                 QString::fromStdString(phrasebook::get_t("clinicdesk_profile_changed_elsewhere", "en",
                                                          {{"field", en("phone_label").toStdString()}})));
    QCOMPARE(rows("SELECT \"My Phone\" FROM My_Info"), (Rows{{"+380 50 222"}}));
    QTRY_COMPARE(tile_value("My Phone"), QStringLiteral("+380 50 222"));
    QVERIFY(s.dialog()->isVisible());
    QCOMPARE(field->text(), QStringLiteral("+380 67 111"));
    QCOMPARE(s.refreshes, 1);

    // Pressed again over the stored phone now shown, the change is written.
    QTRY_VERIFY(s.given_back());
    QTest::keyClick(field, Qt::Key_Return);
    QTRY_COMPARE(rows("SELECT \"My Phone\" FROM My_Info"), (Rows{{"+380 67 111"}}));
    QTRY_VERIFY(!s.dialog()->isVisible());

    // The toolbar's save writes only what the user changed, nothing here: the e-mail another
    // workstation set meanwhile stays.
    exec("UPDATE My_Info SET \"My Email\" = 'office@x.ua'");
    QTest::mouseClick(s.child("save_btn"), Qt::LeftButton);
    QTRY_COMPARE(s.page.route(), QStringLiteral("/"));
    QCOMPARE(rows("SELECT \"My Phone\", \"My Email\" FROM My_Info"), (Rows{{"+380 67 111", "office@x.ua"}}));
}

// A profile table of an older layout: smtp_port and smtp_use_ssl declared INTEGER, the phone and the
// port NULL. "0587" typed into the port's tile is stored as 587 and the tile shows what the store now
// holds, so the next save of that tile is no "changed elsewhere"; a dialog saved as shown and the
// toolbar's save write nothing, so the NULL columns stay NULL.
void TestClinicDesk::a_profile_of_an_older_layout_keeps_what_the_store_holds() {
    exec("DROP TABLE My_Info");
    exec(
        "CREATE TABLE My_Info (\"My Name\" TEXT, \"My Phone\" TEXT, smtp_port INTEGER, smtp_use_ssl INTEGER, "
        "language TEXT, technicians TEXT)");
    exec("INSERT INTO My_Info VALUES ('Lab', NULL, NULL, 1, 'en', 'Anna')");
    Screen s;
    QVERIFY(s.ready());
    auto tile = [&](const char* column) {
        return s.view->findChild<QPushButton*>(QStringLiteral("tile_") + column);
    };
    auto tile_value = [&](const char* column) {
        return tile(column) ? tile(column)->findChild<QLabel*>(QStringLiteral("tile_value"))->text()
                            : QString();
    };
    auto submit = [&](const char* column, const char* typed) {
        QTest::mouseClick(tile(column), Qt::LeftButton);
        auto* field = s.dialog()->findChild<QLineEdit*>(QStringLiteral("dialog_field"));
        field->setFocus();
        if (typed) {
            QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(field, typed);
        }
        QTest::keyClick(field, Qt::Key_Return);
    };
    const QString saved = QStringLiteral("✅ ") + en("port_label") + " " + en("saved_msg") + "!";
    QTRY_COMPARE(tile_value("smtp_port"), en("not_specified"));

    submit("smtp_port", "0587");
    QTRY_COMPARE(s.notice(), saved);
    QTRY_COMPARE(tile_value("smtp_port"), QStringLiteral("587"));
    QCOMPARE(rows("SELECT smtp_port FROM My_Info"), (Rows{{587}}));
    submit("smtp_port", "0465");
    QTRY_COMPARE(rows("SELECT smtp_port FROM My_Info"), (Rows{{465}}));
    QTRY_COMPARE(tile_value("smtp_port"), QStringLiteral("465"));
    QCOMPARE(s.notice(), saved);
    QVERIFY(!s.dialog() || !s.dialog()->isVisible());

    // Saved as shown: nothing is written, a NULL stays NULL.
    submit("My Phone", nullptr);
    QTRY_VERIFY(!s.dialog() || !s.dialog()->isVisible());
    submit("smtp_use_ssl", nullptr);
    QTRY_VERIFY(!s.dialog() || !s.dialog()->isVisible());
    QTest::mouseClick(s.child("save_btn"), Qt::LeftButton);
    QTRY_COMPARE(s.page.route(), QStringLiteral("/"));
    QCOMPARE(rows("SELECT \"My Name\", \"My Phone\", smtp_port, smtp_use_ssl, \"My Address\", \"My Email\", "
                  "smtp_server, technicians FROM My_Info"),
             (Rows{{"Lab", Value(), 465, 1, Value(), Value(), Value(), "Anna"}}));
    QCOMPARE(s.refreshes, 3);
}

// The screen could not read its store: it stands on the view that says so, with its way back. The
// window's back gestures leave that view as its button does.
void TestClinicDesk::back_gestures_leave_the_view_of_a_read_that_failed() {
    ui::ScreenContext context(database::Stores::from_config());
    context.set_profile(database::get_my_info(context.stores().main()));  // as the shell reads it
    database::close_kept_connections();
    {
        QFile store(QString::fromStdString(config::DB_PATH()));
        QVERIFY(store.open(QIODevice::WriteOnly | QIODevice::Truncate));
        store.write(QByteArray(8192, 'x'));
    }
    using Gesture = std::function<void(QWidget*)>;
    const std::vector<std::pair<const char*, Gesture>> gestures = {
        {"Alt+Left", [](QWidget* w) { QTest::keyClick(w, Qt::Key_Left, Qt::AltModifier); }},
        {"mouse back button", [](QWidget* w) { QTest::mouseClick(w, Qt::BackButton); }},
    };
    for (const auto& [name, gesture] : gestures) {
        ui::Page page;
        page.on_view_pop = [&page] {
            page.pop_view();
            page.go(QStringLiteral("/"));
        };
        auto* view = new DeskView(&page, context);
        page.push_view(QStringLiteral("/clinicdesk"), view);
        page.go(QStringLiteral("/clinicdesk"));
        page.refresh();
        page.resize(1366, 900);
        page.show();
        QVERIFY(QTest::qWaitForWindowActive(&page));
        auto* text = view->findChild<QLabel*>(QStringLiteral("loading_text"));
        QTRY_VERIFY2(text->text().contains(en("clinicdesk_read_failed").section('{', 0, 0)), name);
        auto* back = view->findChild<QPushButton*>(QStringLiteral("loading_back_btn"));
        QVERIFY2(back && back->isVisible(), name);
        // The keyboard stands on the way back, the one control of the view.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(back));
        gesture(back);
        QTRY_COMPARE(page.route(), QStringLiteral("/"));
    }
}

QTEST_MAIN(TestClinicDesk)
#include "test_clinicdesk.moc"
