// The editor's technician area on real widgets and the real store: the choice from the profile,
// the work distribution dialog and the work display it leaves.
#include "window_fixture.h"

using namespace windowtest;

class TestTechnicianPanel : public QObject {
    Q_OBJECT
    QTemporaryDir base_;
    QTemporaryDir screens_dir_;

  private slots:
    void initTestCase() { QVERIFY(prepare_base(base_, screens_dir_)); }
    void distribution_dialog_and_work_display();
    void a_share_quantity_that_is_refused_keeps_its_row_and_says_why();
    void the_profile_read_at_start_and_on_reload_makes_the_technician_choice();
    void the_arrows_move_through_the_technicians_and_enter_chooses();
};

void TestTechnicianPanel::distribution_dialog_and_work_display() {
    make_workshop();
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    w.shell->context().profile.technicians = "Anna, ,Bob , Anna";
    auto* technicians = w.find<ui::Dropdown>("technician_dropdown");
    choose(technicians, "MULTIPLE");
    QTRY_VERIFY(w.page->dialog_tagged("dist_dlg"));
    QCOMPARE(technicians->value(), QString());
    QDialog* dlg = w.page->dialog_tagged("dist_dlg");
    auto rows = [&] {
        return dlg->findChild<QWidget*>("dist_rows")
            ->findChildren<QWidget*>("dist_row", Qt::FindDirectChildrenOnly);
    };
    QCOMPARE(rows().size(), 1);  // one empty row
    QWidget* first = rows()[0];
    auto* tech = first->findChild<ui::Dropdown*>("dist_tech");
    QCOMPARE(tech->options().size(), size_t(3));  // Anna, Bob, Anna
    choose(tech, "Anna");
    auto* proc = first->findChild<ui::Dropdown*>("dist_proc");
    QCOMPARE(proc->options().size(), size_t(2));
    choose(proc, "Crown");
    first->findChild<ui::TextField*>("dist_qty")->edit()->setText("2");
    QTest::mouseClick(dlg->findChild<QPushButton*>("dist_add"), Qt::LeftButton);
    QCOMPARE(rows().size(), 2);
    choose(rows()[1]->findChild<ui::Dropdown*>("dist_tech"), "Bob");
    choose(rows()[1]->findChild<ui::Dropdown*>("dist_proc"), "Glaze");
    // A third row without a process is dropped at saving.
    QTest::mouseClick(dlg->findChild<QPushButton*>("dist_add"), Qt::LeftButton);
    // Each row's delete is named by its row: its technician and process, else its position.
    const QString del = uk("delete") + ": ";
    QCOMPARE(rows()[0]->findChild<QWidget*>("dist_remove")->accessibleName(), del + "Anna Crown");
    QCOMPARE(rows()[1]->findChild<QWidget*>("dist_remove")->accessibleName(), del + "Bob Glaze");
    QCOMPARE(rows()[2]->findChild<QWidget*>("dist_remove")->accessibleName(), del + "3");
    choose(rows()[2]->findChild<ui::Dropdown*>("dist_tech"), "Anna");
    QCOMPARE(rows()[2]->findChild<QWidget*>("dist_remove")->accessibleName(), del + "Anna");
    QTest::mouseClick(dlg->findChild<QPushButton*>("dist_dlg_save"), Qt::LeftButton);
    const invoicing::InvoiceDraft& draft = w.shell->draft();
    QTRY_COMPARE(draft.tech_work().size(), size_t(2));
    QCOMPARE(draft.tech_work_summary(), std::string("Anna (Crown x2 @150.0) + Bob (Glaze x1)"));
    QVERIFY(draft.tech_work_manually_edited());

    // The work display replaces the choice: compact without prices, a click shows the table.
    auto* display = w.find<QFrame>("custom_work_display");
    QTRY_VERIFY(display->isVisible());
    QVERIFY(!technicians->isVisible());
    QCOMPARE(display->findChild<QLabel*>("work_summary")->text(),
             QString("Anna (Crown x2) + Bob (Glaze x1)"));
    QTest::mouseClick(display, Qt::LeftButton, {}, QPoint(2, 2));
    auto* table = display->findChild<QTableView*>("work_table");
    QVERIFY(table);
    QCOMPARE(table->model()->rowCount(), 2);
    QCOMPARE(table->model()->index(0, 2).data().toString(), QString("x2"));
    // The edit button reopens the dialog with the saved rows.
    QTest::mouseClick(display->findChild<QToolButton*>("work_edit"), Qt::LeftButton);
    QTRY_VERIFY(w.page->dialog_tagged("dist_dlg") && w.page->dialog_tagged("dist_dlg") != dlg);
    dlg = w.page->dialog_tagged("dist_dlg");
    QCOMPARE(rows().size(), 2);
    QCOMPARE(rows()[1]->findChild<ui::Dropdown*>("dist_proc")->value(), QString("Glaze"));
    w.page->remove_dialogs_tagged("dist_dlg");
    // Clearing brings the choice back, with no technician.
    QTest::mouseClick(display->findChild<QToolButton*>("work_clear"), Qt::LeftButton);
    QTRY_VERIFY(technicians->isVisible());
    QVERIFY(draft.tech_work().empty());
    QCOMPARE(technicians->value(), QString());

    // Prices that cannot be read: a red notice; the work is saved with the prices read so far.
    database::get_safe_db_connection(database::Stores::from_config().main(), [](database::Connection& conn) {
        conn.execute(
            "INSERT INTO Tech_Processes (technician, process_name, price) VALUES ('Cid', 'Scan', 'lots')");
    });
    choose(technicians, "MULTIPLE");
    QTRY_VERIFY(w.page->dialog_tagged("dist_dlg"));
    dlg = w.page->dialog_tagged("dist_dlg");
    choose(rows()[0]->findChild<ui::Dropdown*>("dist_tech"), "Anna");
    choose(rows()[0]->findChild<ui::Dropdown*>("dist_proc"), "Model");
    QTest::mouseClick(dlg->findChild<QPushButton*>("dist_dlg_save"), Qt::LeftButton);
    QTRY_COMPARE(draft.tech_work().size(), size_t(1));
    QCOMPARE(draft.tech_work_summary(), std::string("Anna (Model x1 @20.0)"));
    QVERIFY(w.notice().startsWith(uk("tech_prices_read_failed").section("{error}", 0, 0)));
    QCOMPARE(w.page->current_notice()->background(), ui::color::RED.q());
    make_workshop();
}

// The technician choice follows the profile in the store: as read at start-up, and as read again
// when a screen asks for a reload after the profile changed.
void TestTechnicianPanel::the_profile_read_at_start_and_on_reload_makes_the_technician_choice() {
    auto set_technicians = [](const std::string& names) {
        database::save_app_settings(database::Stores::from_config().main(), "₴", "uk", "ISO");
        database::get_safe_db_connection(
            database::Stores::from_config().main(),
            [&](database::Connection& conn) { conn.execute("UPDATE My_Info SET technicians = ?", {names}); });
        database::reset_my_info_schema_check();
    };
    set_technicians("Anna, Bob");
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    auto* technicians = w.find<ui::Dropdown>("technician_dropdown");
    auto keys = [&] {
        QStringList out;
        for (const auto& option : technicians->options()) out << option.first;
        return out;
    };
    QCOMPARE(keys(), QStringList({"", "MULTIPLE", "Anna", "Bob"}));
    set_technicians("Carl");
    QTest::mouseClick(w.nav("/clinicdesk"), Qt::LeftButton);
    QTest::mouseClick(w.page->top_view()->findChild<QPushButton*>("probe_reload"), Qt::LeftButton);
    QTRY_COMPARE(w.notice(), uk("db_reloaded"));
    QCOMPARE(keys(), QStringList({"", "MULTIPLE", "Carl"}));
    set_technicians("");
}

// No keyboard trap: Down and Up move through the technicians without opening the distribution
// dialog; Enter chooses the one reached.
void TestTechnicianPanel::the_arrows_move_through_the_technicians_and_enter_chooses() {
    make_workshop();
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    w.shell->context().profile.technicians = "Anna, Bob";
    auto* technicians = w.find<ui::Dropdown>("technician_dropdown");
    technicians->set_options({{"", "-"}, {"MULTIPLE", "Several"}, {"Anna", "Anna"}, {"Bob", "Bob"}});
    technicians->set_value(QString());
    QComboBox* combo = technicians->combo();
    w.page->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.page.get()));
    combo->setFocus(Qt::TabFocusReason);
    QTest::keyClick(combo, Qt::Key_Down);
    QCOMPARE(technicians->value(), QString("MULTIPLE"));
    QTest::keyClick(combo, Qt::Key_Down);
    QCOMPARE(w.shell->draft().technician(), std::string("Anna"));
    QTest::keyClick(combo, Qt::Key_Up);
    QCOMPARE(technicians->value(), QString("MULTIPLE"));
    QCOMPARE(w.shell->draft().technician(), std::string());
    QVERIFY(!w.page->dialog_tagged("dist_dlg"));
    QCOMPARE(QApplication::focusWidget(), combo);
    QTest::keyClick(combo, Qt::Key_Return);
    QTRY_VERIFY(w.page->dialog_tagged("dist_dlg"));
    w.page->remove_dialogs_tagged("dist_dlg");
}

// A row with its technician and process whose quantity is no whole number above 0 is never
// dropped unseen: the save waits with the hint below the rows and the focus on that quantity, and
// the hint goes once the quantity reads. Typed as a person types, without Enter.
void TestTechnicianPanel::a_share_quantity_that_is_refused_keeps_its_row_and_says_why() {
    make_workshop();
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    w.shell->context().profile.technicians = "Anna, Bob";
    const invoicing::InvoiceDraft& draft = w.shell->draft();
    const struct {
        const char* typed;
        bool refused;
    } cases[] = {{"0", true}, {"", true}, {"12345678901234567890", true}, {"000", true}, {"3", false}};
    for (const auto& c : cases) {
        choose(w.find<ui::Dropdown>("technician_dropdown"), "MULTIPLE");
        QTRY_VERIFY(w.page->dialog_tagged("dist_dlg"));
        QDialog* dlg = w.page->dialog_tagged("dist_dlg");
        QWidget* row = dlg->findChild<QWidget*>("dist_row");
        choose(row->findChild<ui::Dropdown*>("dist_tech"), "Anna");
        choose(row->findChild<ui::Dropdown*>("dist_proc"), "Crown");
        QLineEdit* qty = row->findChild<ui::TextField*>("dist_qty")->edit();
        qty->setFocus();
        QTest::keyClick(qty, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(qty, Qt::Key_Delete);
        QTest::keyClicks(qty, c.typed);
        auto* save = dlg->findChild<QPushButton*>("dist_dlg_save");
        save->setFocus();
        QTest::keyClick(save, Qt::Key_Space);
        auto* hint = dlg->findChild<QLabel*>("dist_qty_hint");
        if (!c.refused) {
            QTRY_COMPARE(draft.tech_work().size(), size_t(1));
            QCOMPARE(draft.tech_work()[0].qty, std::string(c.typed));
            break;
        }
        QVERIFY2(dlg->isVisible(), c.typed);
        QVERIFY2(hint->isVisible(), c.typed);
        QCOMPARE(hint->text(), uk("dist_qty_hint"));
        QCOMPARE(qty->accessibleDescription(), uk("dist_qty_hint"));
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(qty));
        QVERIFY(draft.tech_work().empty());
        // Typing a quantity that reads takes the hint away at once.
        QTest::keyClick(qty, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(qty, "2");
        QVERIFY2(!hint->isVisible(), c.typed);
        w.page->remove_dialogs_tagged("dist_dlg");
    }
}

QTEST_MAIN(TestTechnicianPanel)
#include "test_technician_panel.moc"
