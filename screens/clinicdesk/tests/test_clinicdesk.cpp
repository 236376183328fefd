// The clinics and price-list screen driven through its real widgets on a real main store: clinics
// added, renamed and deleted, a price grid edited, pasted into and saved, the profile form, the
// workbook import and export on a workbook made by openpyxl, and the editor's refresh callback.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <nlohmann/json.hpp>

#include "clinicdesk/desk_store.h"
#include "clinicdesk/desk_view.h"
#include "clinicdesk/price_grid.h"
#include "config/config.h"
#include "database/database.h"
#include "database/queries.h"
#include "phrasebook/phrasebook.h"
#include "testkit/shown_text.h"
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
    database::get_safe_db_connection(config::DB_PATH(),
                                     [&](database::Connection& c) { c.execute(sql, params); });
}

Rows rows(const std::string& sql) {
    return database::get_safe_db_connection(config::DB_PATH(), [&](database::Connection& c) {
        Rows out;
        for (const auto& r : c.execute(sql).fetchall()) out.push_back(r.values());
        return out;
    });
}

bool has_table(const std::string& name) {
    return database::get_safe_db_connection(config::DB_PATH(), [&](database::Connection& c) {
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
        view = new DeskView(&page, [this] { ++refreshes; });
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
    void type_and_submit(const QString& text) {
        auto* field = dialog()->findChild<QLineEdit*>(QStringLiteral("dialog_field"));
        field->setText(text);
        QTest::mouseClick(dialog()->findChild<QPushButton*>(QStringLiteral("dialog_action")), Qt::LeftButton);
    }
};

}  // namespace

class TestClinicDesk : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void clinic_with_quotes_and_cyrillic_is_added_renamed_and_deleted();
    void refused_names_and_store_errors_keep_the_dialog();
    void price_grid_is_edited_pasted_into_and_saved();
    void a_price_that_is_no_number_saves_nothing();
    void profile_fields_are_saved_one_by_one();
    void a_failed_profile_save_is_shown_and_keeps_the_dialog();
    void back_asks_only_with_unsaved_edits();
    void workbook_import_and_export_show_their_logs();
    void a_clinic_named_with_markup_is_shown_as_text();
    void the_screen_module_loads_from_the_screens_folder();

  private:
    std::unique_ptr<QTemporaryDir> dir_;
};

void TestClinicDesk::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    qputenv("QUORVEL_BASE_DIR", dir_->path().toLocal8Bit());
    config::reload();
    database::reset_my_info_schema_check();
    database::get_my_info();  // the profile table as the program makes it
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
    s.type_and_submit(QStringLiteral("Нова \"Дента\"] 2"));
    const std::string renamed = "Нова_\"Дента\"]_2";
    QTRY_VERIFY(s.view->grid() && s.view->grid()->table_name() == renamed);
    QVERIFY(has_table(renamed));
    QVERIFY(!has_table(added));
    QCOMPARE(s.view->tab_names(), (std::vector<std::string>{"My_Info", renamed}));
    QCOMPARE(s.refreshes, 2);
    QCOMPARE(s.notice(), QStringLiteral("✅ ") + en("rename_btn") + " " + en("success") + "!");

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
    clinicdesk::create_clinic("Smile_Dent");
    Screen s;
    QVERIFY(s.ready());
    struct Case {
        QString typed;
        QString message;
    };
    const Case cases[] = {
        {QStringLiteral("   "), en("clinicdesk_name_empty")},
        {QStringLiteral("My Info"), en("clinicdesk_name_reserved").replace("{name}", "My Info")},
        {QStringLiteral("sqlite_x"), en("clinicdesk_name_reserved").replace("{name}", "sqlite x")},
        {QStringLiteral("tech templates"),
         en("clinicdesk_name_reserved").replace("{name}", "tech templates")},
    };
    QTest::mouseClick(s.child<QToolButton>("add_clinic_btn"), Qt::LeftButton);
    for (const auto& c : cases) {
        s.type_and_submit(c.typed);
        QCOMPARE(s.notice(), c.message);
        QVERIFY(s.dialog()->isVisible());
        QVERIFY(s.dialog()->findChild<QPushButton*>(QStringLiteral("dialog_action"))->isEnabled());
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
    QTRY_VERIFY(s.dialog()->findChild<QPushButton*>(QStringLiteral("dialog_action"))->isEnabled());
    QCOMPARE(s.dialog()->findChild<QPushButton*>(QStringLiteral("dialog_action"))->text(),
             en("rename_btn").toUpper());
    QVERIFY(has_table("Smile_Dent"));

    // Deleting a clinic that another installation dropped already: the error shows, nothing else.
    s.dialog()->close();
    exec("DROP TABLE Smile_Dent");
    QTest::mouseClick(s.view->grid()->findChild<QToolButton*>(QStringLiteral("delete_clinic_btn")),
                      Qt::LeftButton);
    QTest::mouseClick(s.dialog()->findChild<QPushButton*>(QStringLiteral("dialog_action")), Qt::LeftButton);
    QTRY_VERIFY(s.notice().contains(QStringLiteral("no such table")));
    QTRY_VERIFY(s.dialog()->findChild<QPushButton*>(QStringLiteral("dialog_action"))->isEnabled());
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
    clinicdesk::create_clinic("Smile_Dent");
    exec(
        "INSERT INTO Smile_Dent VALUES (7, 'Crown', 120.0, 'Kyiv', 'Dr A', 'a@x.ua'), "
        "(12, 'Inlay', '12,5', 'Lviv', 'Dr B', NULL)");
    Screen s;
    QVERIFY(s.ready());
    QVERIFY(QTest::qWaitForWindowActive(&s.page));
    auto* grid = s.open_clinic("Smile_Dent");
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
    auto send_paste = [](QWidget* target) {
        // One key press with its own time stamp: the page takes each key event once, by its time.
        QKeyEvent paste(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier, QStringLiteral("\x16"));
        paste.setTimestamp(QDateTime::currentMSecsSinceEpoch());
        QApplication::sendEvent(target, &paste);
    };
    QApplication::clipboard()->setText(QStringLiteral("A\t1\nB\t2\nC\t3\nD\t4"));
    table->setCurrentIndex(model->index(1, 2));
    table->setFocus();
    send_paste(table);
    QTest::qWait(300);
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
    QCOMPARE(model->rows()[2], (GridRow{"3", "Вінір", "-30", "", "", ""}));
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
                   {2, "Коронка E.max", 1200.5, "Lviv", "Dr B", ""},
                   {3, "Inlay", 0.0, "", "", ""},
                   {4, "Четвертий", 5.0, "", "", ""}}));
}

void TestClinicDesk::a_price_that_is_no_number_saves_nothing() {
    clinicdesk::create_clinic("Smile_Dent");
    exec("INSERT INTO Smile_Dent VALUES (1, 'Crown', 120.0, NULL, NULL, NULL)");
    Screen s;
    QVERIFY(s.ready());
    auto* grid = s.open_clinic("Smile_Dent");
    QVERIFY(grid);
    QVERIFY(grid->model()->setData(grid->model()->index(0, 2), QStringLiteral("1.200,50"), Qt::EditRole));
    QVERIFY(grid->model()->setData(grid->model()->index(1, 1), QStringLiteral("Post"), Qt::EditRole));
    QTest::mouseClick(s.child("save_btn"), Qt::LeftButton);
    QCOMPARE(s.notice(),
             QString(en("error_generic"))
                 .replace("{ex}",
                          en("clinicdesk_bad_price").replace("{row}", "1").replace("{price}", "1.200,50")));
    QCOMPARE(s.page.route(), QStringLiteral("/clinicdesk"));
    QVERIFY(s.child("save_btn")->isEnabled());
    QVERIFY(s.view->has_unsaved());
    QCOMPARE(rows("SELECT \"Work\", \"Unit Price (USD)\" FROM Smile_Dent"), (Rows{{"Crown", 120.0}}));
    QCOMPARE(s.refreshes, 0);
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
             (Rows{{"Лабораторія \"Дента\"", "secret", "", "Ivan",
                    "en"}}));  // a NULL port reads and goes back empty
    QCOMPARE(tile_value("smtp_port"), en("not_specified"));

    // The toolbar's save on the profile tab writes the form and returns to the editor.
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
    const QString failed = QString(en("error_generic")).replace("{ex}", "profile locked");
    QTRY_COMPARE(s.notice(), failed);
    QVERIFY(s.dialog()->isVisible());
    QTRY_VERIFY(s.dialog()->findChild<QPushButton*>(QStringLiteral("dialog_action"))->isEnabled());
    QCOMPARE(s.dialog()->findChild<QLineEdit*>(QStringLiteral("dialog_field"))->text(),
             QStringLiteral("+380 44 000"));
    QCOMPARE(s.refreshes, 0);

    // The toolbar's save fails the same way and stays on the screen with its buttons back.
    s.dialog()->close();
    QTest::mouseClick(s.child("save_btn"), Qt::LeftButton);
    QTRY_VERIFY(s.child("save_btn")->isEnabled());
    QCOMPARE(s.notice(), failed);
    QVERIFY(s.child("export_btn")->isVisible());
    QCOMPARE(s.page.route(), QStringLiteral("/clinicdesk"));
    QCOMPARE(rows("SELECT \"My Phone\" FROM My_Info"), (Rows{{Value()}}));
}

void TestClinicDesk::back_asks_only_with_unsaved_edits() {
    clinicdesk::create_clinic("Smile_Dent");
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
    s.choose(0);  // another tab keeps the question
    QTRY_VERIFY(!s.view->grid());
    QTest::mouseClick(s.child<QToolButton>("back_btn"), Qt::LeftButton);
    QCOMPARE(s.page.route(), QStringLiteral("/clinicdesk"));
    QCOMPARE(s.dialog()->findChild<QLabel*>(QStringLiteral("dialog_title"))->text(), en("unsaved_warning"));
    QTest::mouseClick(s.dialog()->findChild<QPushButton*>(QStringLiteral("dialog_action")), Qt::LeftButton);
    QCOMPARE(s.page.route(), QStringLiteral("/"));
    QVERIFY(!s.page.on_keyboard);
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

void TestClinicDesk::the_screen_module_loads_from_the_screens_folder() {
    ui::ScreenModules modules(QStringLiteral(QUORVEL_SCREENS_DIR));
    ui::ScreenPlugin* plugin = modules.find(QStringLiteral("clinicdesk"));
    QVERIFY2(plugin, qPrintable(modules.error(QStringLiteral("clinicdesk"))));
    ui::Page page;
    int refreshes = 0;
    QWidget* view = plugin->create_view(&page, [&] { ++refreshes; });
    page.push_view(QStringLiteral("/clinicdesk"), view);
    page.refresh();
    QTRY_VERIFY(view->findChild<QLabel*>(QStringLiteral("clinicdesk_title")));
    QCOMPARE(view->findChild<QLabel*>(QStringLiteral("clinicdesk_title"))->text(), en("clinicdesk_title"));
    QVERIFY(page.on_keyboard);
}

QTEST_MAIN(TestClinicDesk)
#include "test_clinicdesk.moc"
