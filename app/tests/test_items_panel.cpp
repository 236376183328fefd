// The editor's item cards and totals on real widgets: adding, removing, the totals with a discount
// or surcharge, and taking an item back with its work template and the edit warning.
#include "testkit/keyboard.h"
#include "window_fixture.h"

using namespace windowtest;

class TestItemsPanel : public QObject {
    Q_OBJECT
    QTemporaryDir base_;
    QTemporaryDir screens_dir_;

  private slots:
    void initTestCase() { QVERIFY(prepare_base(base_, screens_dir_)); }
    void items_totals_and_removal();
    void an_item_removed_by_keys_leaves_the_keyboard_in_the_list_data();
    void an_item_removed_by_keys_leaves_the_keyboard_in_the_list();
    void template_add_take_back_and_edit_warning();
};

void TestItemsPanel::items_totals_and_removal() {
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    invoicing::InvoiceDraft& draft = w.shell->draft();
    const json items = json::parse(R"J([
        {"name": "Crown", "teeth": "11, 21", "qty": 2, "price": 65, "total": 130,
         "shade": "{\"cervical\": \"A1\", \"body\": \"\", \"transparency\": \"Так\"}",
         "tech_data": [{"tech": "Anna", "proc": "Milling", "qty": "2", "price": 40.0}], "tech_summary": "x"},
        {"name": "Implant", "teeth": "16", "qty": 1, "price": "400,00", "total": "400,00",
         "shade": "A2 | old", "tech_summary": "Tech A (Crown x2 @150.0) + Tech B (Model x1)"},
        {"name": "Model", "teeth": "", "qty": 3, "price": 100, "total": 300}])J");
    for (const json& item : items) draft.append_item(invoicing::InvoiceItem::from_json(item));
    auto cards = [&] { return w.find<QWidget>("items_column")->findChildren<QFrame*>("item_card"); };
    QTRY_COMPARE(cards().size(), 3);
    auto text_of = [](QWidget* card, const char* name) {
        auto* label = card->findChild<QLabel*>(name);
        return label ? label->text() : QString();
    };
    const QString teeth = QString::fromStdString(phrasebook::get_t("teeth_label", "uk"));
    // The cards: title, quantity line, shade parts, technician lines or the summary without prices.
    QCOMPARE(text_of(cards()[0], "item_title"), "Crown (" + teeth + ": 11, 21)");
    QCOMPARE(text_of(cards()[0], "item_qty_line"), QString("2 x ₴ 65.00 = ₴ 130.00"));
    const QString shade = text_of(cards()[0], "item_shade_line");
    QVERIFY(shade.contains(QString::fromStdString(phrasebook::get_t("shade_cervical", "uk"))));
    QVERIFY(shade.contains(QString::fromStdString(phrasebook::get_t("yes", "uk"))));
    QVERIFY(!shade.contains(QString::fromStdString(phrasebook::get_t("shade_body", "uk"))));
    auto lines = cards()[0]->findChildren<QWidget*>("item_tech_line");
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0]->findChildren<QLabel*>().last()->text(), QString("x2"));
    QCOMPARE(text_of(cards()[1], "item_qty_line"), QString("1 x ₴ 400.00 = ₴ 400.00"));
    QCOMPARE(text_of(cards()[1], "item_shade_line"), QString("A2 | old"));
    QCOMPARE(text_of(cards()[1], "item_summary_line"), QString("Tech A (Crown x2) + Tech B (Model x1)"));
    QCOMPARE(text_of(cards()[2], "item_title"), "Model (" + teeth + ": )");
    QCOMPARE(text_of(cards()[2], "item_qty_line"), QString("3 x ₴ 100.00 = ₴ 300.00"));
    QVERIFY(!cards()[2]->findChild<QLabel*>("item_shade_line"));

    auto* discount = w.find<ui::TextField>("discount_input");
    auto* difference = w.find<QLabel>("discount_amount_text");
    struct Case {
        const char* discount;
        const char* shown;
        QColor colour;
        const char* total;
    } cases[] = {
        {"", "₴ 0.00", ui::color::ORANGE_800.q(), "₴ 830.00"},
        {"5%", "- ₴ 41.50", ui::color::ORANGE_800.q(), "₴ 788.50"},
        {"-10%", "- ₴ 83.00", ui::color::ORANGE_800.q(), "₴ 747.00"},
        {"+10", "+ ₴ 10.00", ui::color::RED_700.q(), "₴ 840.00"},
        {" 50,5 ", "- ₴ 50.50", ui::color::ORANGE_800.q(), "₴ 779.50"},
        {"10,5%", "- ₴ 87.15", ui::color::ORANGE_800.q(), "₴ 742.85"},
        // A discount that does not read gives no figure: none is worked out from it.
        {"abc", "₴ \u2014", ui::color::ORANGE_800.q(), "₴ \u2014"},
        {"5x", "₴ \u2014", ui::color::ORANGE_800.q(), "₴ \u2014"},
        {"1000", "- ₴ 830.00", ui::color::ORANGE_800.q(), "₴ 0.00"},
    };
    for (const Case& c : cases) {
        discount->edit()->setText(c.discount);
        QTRY_COMPARE(difference->text(), QString(c.shown));
        QCOMPARE(w.find<QLabel>("subtotal_text")->text(), QString("₴ 830.00"));
        QCOMPARE(w.find<QLabel>("total_text")->text(), QString(c.total));
        QCOMPARE(difference->palette().color(QPalette::WindowText), c.colour);
    }
    discount->edit()->clear();

    // Removal acts on the card's own item: a second click before the redraw removes nothing more.
    auto* remove = cards()[0]->findChild<QToolButton*>("item_remove");
    remove->click();
    remove->click();
    // The clicks' removals are queued; a call queued after them runs once both have.
    bool after_clicks = false;
    QMetaObject::invokeMethod(
        qApp, [&] { after_clicks = true; }, Qt::QueuedConnection);
    QTRY_VERIFY(after_clicks);
    QTRY_COMPARE(cards().size(), 2);
    QCOMPARE(draft.items().size(), size_t(2));
    QCOMPARE(draft.items()[0].name, std::string("Implant"));
    QCOMPARE(w.find<QLabel>("subtotal_text")->text(), QString("₴ 700.00"));
    // Clearing items takes the question's action.
    QTest::mouseClick(w.find<QToolButton>("btn_cancel_clear"), Qt::LeftButton);
    QDialog* question = w.page->dialog_tagged("clear_invoice");
    QVERIFY(question && question->isVisible());
    QTest::mouseClick(question->findChild<QPushButton*>("dialog_action"), Qt::LeftButton);
    QTRY_COMPARE(cards().size(), 0);
    QCOMPARE(w.find<QLabel>("total_text")->text(), QString("₴ 0.00"));
}

void TestItemsPanel::an_item_removed_by_keys_leaves_the_keyboard_in_the_list_data() {
    QTest::addColumn<int>("removed");  // which of the two items goes first
    QTest::newRow("the first: onto the item that took its place") << 0;
    QTest::newRow("the last: onto the add button") << 1;
}

// Two items, Tab to one item's delete, Space: the keyboard stays in the invoice's list, on the delete
// of the item that took its place, else on the add button; the last item's delete does the same.
// Each delete is named by its item.
void TestItemsPanel::an_item_removed_by_keys_leaves_the_keyboard_in_the_list() {
    QFETCH(int, removed);
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    invoicing::InvoiceDraft& draft = w.shell->draft();
    for (const char* item : {R"({"name": "Crown", "teeth": "11", "qty": 1, "price": 65, "total": 65})",
                             R"({"name": "Bridge", "teeth": "21", "qty": 1, "price": 90, "total": 90})"})
        draft.append_item(invoicing::InvoiceItem::from_json(json::parse(item)));
    auto cards = [&] {
        QList<QWidget*> shown;
        for (QWidget* card : w.find<QWidget>("items_column")->findChildren<QFrame*>("item_card"))
            if (card->isVisible()) shown << card;
        return shown;
    };
    QTRY_COMPARE(cards().size(), 2);
    const QString del = uk("delete");
    for (QWidget* card : cards()) {
        const QString title = card->findChild<QLabel*>("item_title")->text();
        QCOMPARE(card->findChild<QWidget*>("item_remove")->accessibleName(), del + ": " + title);
    }
    auto* add = w.find<QToolButton>("add_button");
    QVERIFY(testkit::with_focus(add));
    QWidget* remove = cards()[removed]->findChild<QWidget*>("item_remove");
    QVERIFY(testkit::tab_to(remove, true));
    const QString stays = cards()[1 - removed]->findChild<QLabel*>("item_title")->text();
    QVERIFY(testkit::press_on_focus(Qt::Key_Space));
    QTRY_COMPARE(draft.items().size(), size_t(1));
    QTRY_COMPARE(cards().size(), 1);
    QCOMPARE(cards()[0]->findChild<QLabel*>("item_title")->text(), stays);
    QWidget* expected = removed == 0 ? cards()[0]->findChild<QWidget*>("item_remove") : add;
    QTRY_VERIFY2(QApplication::focusWidget() == expected,
                 qPrintable(QApplication::focusWidget() ? QApplication::focusWidget()->objectName()
                                                        : QStringLiteral("nothing")));
    if (removed == 0) {
        // The last item's delete by Space: the keyboard goes on to the list's add button.
        QVERIFY(testkit::press_on_focus(Qt::Key_Space));
        QTRY_VERIFY(draft.items().empty());
        QTRY_VERIFY(QApplication::focusWidget() == add);
    }
}

void TestItemsPanel::template_add_take_back_and_edit_warning() {
    make_workshop();
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    invoicing::InvoiceDraft& draft = w.shell->draft();
    invoicing::Composer(draft).load_clinic(crown_clinic());
    auto* services = w.find<ui::Dropdown>("service_dropdown");
    const QString crown = QString::fromStdString(crown_clinic().prices[0].first);

    // No service: the add button refuses with a red notice.
    QTest::mouseClick(w.find<QToolButton>("add_button"), Qt::LeftButton);
    QCOMPARE(w.notice(), uk("select_service_first"));

    // The template, read on a worker, becomes the work of the selection.
    choose(services, crown);
    QTRY_COMPARE(w.notice(), uk("template_applied").replace("{name}", "Crown"));
    QCOMPARE(draft.tech_work_summary(), std::string("Anna (Crown x2 @150.0) + Bob (Glaze x1)"));
    invoicing::ToothMap teeth;
    for (const char* t : {"21", "11", "12"}) teeth.set(t, "C");
    draft.set_selection(teeth);
    QTest::mouseClick(w.find<QToolButton>("add_button"), Qt::LeftButton);
    QCOMPARE(draft.items().size(), size_t(1));
    const invoicing::InvoiceItem item = draft.items()[0];
    QCOMPARE(item.teeth, std::string("12, 11, 21"));
    QCOMPARE(item.tech_summary, std::string("Anna (Crown x6 @150.0) + Bob (Glaze x1)"));
    QVERIFY(services->value().isEmpty());
    QVERIFY(w.find<ui::Dropdown>("technician_dropdown")->isVisible());

    // A click on the card takes the item back; adding it again restores it.
    auto cards = [&] { return w.find<QWidget>("items_column")->findChildren<QFrame*>("item_card"); };
    QTRY_COMPARE(cards().size(), 1);
    QTest::mouseClick(cards()[0], Qt::LeftButton, {}, QPoint(5, 5));
    QTRY_VERIFY(draft.items().empty());
    QCOMPARE(services->value(), crown);
    QCOMPARE(draft.selection(), item.teeth_dict);
    QVERIFY(w.find<QFrame>("custom_work_display")->isVisible());
    QTest::mouseClick(w.find<QToolButton>("add_button"), Qt::LeftButton);
    QCOMPARE(draft.items().size(), size_t(1));
    QVERIFY(draft.items()[0].same_content(item));

    // The keyboard does the same: Tab reaches the card, Enter takes it back.
    QTRY_VERIFY(cards().size() == 1 && cards()[0]->isVisible());
    w.page->activateWindow();
    if (QApplication::activeWindow() != w.page.get()) QApplication::setActiveWindow(w.page.get());
    QVERIFY(QTest::qWaitForWindowActive(w.page.get()));
    cards()[0]->findChild<QWidget*>("item_remove")->setFocus(Qt::TabFocusReason);
    QVERIFY(testkit::tab_to(cards()[0], true, Qt::NoModifier, 200));
    QVERIFY(testkit::press_on_focus(Qt::Key_Return));
    QTRY_VERIFY(draft.items().empty());
    QCOMPARE(services->value(), crown);
    QTest::mouseClick(w.find<QToolButton>("add_button"), Qt::LeftButton);
    QCOMPARE(draft.items().size(), size_t(1));

    // With a service chosen, a click on a card asks first; cancel changes nothing, overwrite takes it.
    choose(services, QString::fromStdString(crown_clinic().prices[1].first));
    QTRY_COMPARE(cards().size(), 1);
    QTest::mouseClick(cards()[0], Qt::LeftButton, {}, QPoint(5, 5));
    QTRY_VERIFY(w.page->dialog_tagged("edit_warn_dlg"));
    QTest::mouseClick(w.page->dialog_tagged("edit_warn_dlg")->findChild<QPushButton*>("edit_warn_dlg_cancel"),
                      Qt::LeftButton);
    QCOMPARE(draft.items().size(), size_t(1));
    QTest::mouseClick(cards()[0], Qt::LeftButton, {}, QPoint(5, 5));
    QTRY_VERIFY(w.page->dialog_tagged("edit_warn_dlg") &&
                w.page->dialog_tagged("edit_warn_dlg")->isVisible());
    QTest::mouseClick(w.page->dialog_tagged("edit_warn_dlg")->findChild<QPushButton*>("edit_warn_dlg_save"),
                      Qt::LeftButton);
    QTRY_VERIFY(draft.items().empty());
    QVERIFY(draft.taken_back());

    // A template that cannot be read: a red notice, the work stays.
    w.shell->draft().set_tech_work({}, "", false);
    database::get_safe_db_connection(database::Stores::from_config().main(), [](database::Connection& conn) {
        conn.execute("DROP TABLE Tech_Templates");
    });
    choose(services, crown);
    QTRY_VERIFY(w.notice().startsWith(uk("template_read_failed").section("{error}", 0, 0)));
    QCOMPARE(w.page->current_notice()->background(), ui::color::RED.q());
    QVERIFY(draft.tech_work().empty());

    // The clear button empties the editor.
    QTest::mouseClick(w.find<QToolButton>("btn_cancel_clear"), Qt::LeftButton);
    QVERIFY(!draft.taken_back());
    QVERIFY(draft.selection().empty());
    QCOMPARE(w.notice(), uk("invoice_cleared"));
    make_workshop();
}

QTEST_MAIN(TestItemsPanel)
#include "test_items_panel.moc"
