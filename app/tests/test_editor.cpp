// The editor as a whole on real widgets: its layout at common window sizes, stored text shown as
// text in the window's language, a reload (another screen's save) that keeps the invoice being
// composed, and the clear button that asks before it drops items.
#include <QAccessible>

#include "testkit/confirm_keys.h"
#include "testkit/tooltip_text.h"
#include "window_fixture.h"

using namespace windowtest;

class TestEditor : public QObject {
    Q_OBJECT
    QTemporaryDir base_;
    QTemporaryDir screens_dir_;

  private slots:
    void initTestCase() { QVERIFY(prepare_base(base_, screens_dir_)); }
    void a_reload_keeps_the_draft_and_says_what_it_took();
    void cancel_and_clear_asks_before_dropping_items();
    void the_clear_question_counts_items_and_shows_its_action_as_written();
    void stored_text_shows_as_text_in_the_windows_language();
    void the_editor_fits_common_window_sizes();
    void a_field_reached_by_tab_is_scrolled_into_view();
    void a_dialog_closed_by_escape_gives_the_focus_back_to_its_opener();
};

void TestEditor::a_reload_keeps_the_draft_and_says_what_it_took() {
    auto store = [](const std::string& sql) {
        database::get_safe_db_connection(database::Stores::from_config().main(),
                                         [&](database::Connection& conn) { conn.execute(sql); });
    };
    store(
        "CREATE TABLE \"Smile_Dent\" (\"Work\" TEXT, \"Unit Price (USD)\" REAL, \"Doctor\" TEXT, "
        "\"Doctor Email\" TEXT, \"Address\" TEXT)");
    store(
        "INSERT INTO \"Smile_Dent\" VALUES ('Crown', 100, 'Dr A', 'a@x.ua', 'Kyiv'), "
        "('Scan', 10, 'Dr B', 'b@x.ua', 'Kyiv')");
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    database::save_app_settings(database::Stores::from_config().main(), "₴", "uk",
                                "ISO");  // the profile's row
    store("UPDATE My_Info SET technicians = 'Anna, Bob'");
    invoicing::InvoiceDraft& draft = w.shell->draft();
    // The only clinic, chosen at start-up.
    QTRY_COMPARE(draft.clinic().doctors.size(), std::size_t(2));
    QCOMPARE(draft.clinic().name, std::string("Smile Dent"));
    choose(w.find<ui::Dropdown>("doctor_selector"), "Dr B");
    QCOMPARE(draft.doctor(), std::string("Dr B"));

    // An invoice being composed: items, teeth, shade, technician, the stored invoice it edits.
    for (const char* name : {"Crown", "Scan"}) {
        invoicing::InvoiceItem item;
        item.name = name;
        item.teeth = "11";
        item.price = item.total = 100;
        draft.append_item(item);
    }
    draft.set_patient("Olena");
    draft.set_edited_invoice(invoicing::EditedInvoice{12, "250101120000", "01.01.2026"});
    draft.set_technician("Anna");
    invoicing::ToothMap teeth;
    teeth.set("21", "C");
    draft.set_selection(teeth);
    draft.set_shade("A2");
    const auto items = draft.items();

    // Another screen saves (the laboratory's price list, the clinics' grid) and reloads the editor.
    QTest::mouseClick(w.nav("/clinicdesk"), Qt::LeftButton);
    auto reload = [&] {
        w.page->set_current_notice(nullptr);
        QTest::mouseClick(w.page->top_view()->findChild<QPushButton*>("probe_reload"), Qt::LeftButton);
        return QTest::qWaitFor([&] { return !w.notice().isEmpty(); }, 10000);
    };
    auto draft_is_kept = [&] {
        QCOMPARE(draft.items().size(), items.size());
        for (std::size_t i = 0; i < items.size(); ++i) QVERIFY(draft.items()[i].same_content(items[i]));
        QVERIFY(draft.edited_invoice().has_value());
        QCOMPARE(draft.patient(), std::string("Olena"));
        QCOMPARE(draft.technician(), std::string("Anna"));
        QCOMPARE(draft.selection(), teeth);
        QCOMPARE(draft.shade(), std::string("A2"));
        QCOMPARE(draft.clinic().name, std::string("Smile Dent"));
        QCOMPARE(QString::fromStdString(draft.doctor()), QString("Dr B"));
    };
    QVERIFY(reload());
    QCOMPARE(w.notice(), uk("db_reloaded"));
    draft_is_kept();
    QCOMPARE(w.find<ui::Dropdown>("technician_dropdown")->value(), QString("Anna"));

    // A priced service gone from the clinic's list: said, and its item stays with its price.
    store("DELETE FROM \"Smile_Dent\" WHERE \"Work\" = 'Scan'");
    QVERIFY(reload());
    QCOMPARE(w.notice(),
             uk("db_reloaded") + ". " +
                 uk("draft_services_gone").replace("{clinic}", "Smile Dent").replace("{services}", "Scan"));
    draft_is_kept();
    QCOMPARE(draft.clinic().prices.size(), std::size_t(1));
    // The screen that saved confirms its save right after the reload: the loss stays readable above.
    const QString loss = w.notice();
    ui::show_notice(w.page.get(), QStringLiteral("✅ ") + uk("save_success_msg"));
    QCOMPARE(w.notice(), loss + "\n✅ " + uk("save_success_msg"));

    // The clinic itself gone: said; the invoice keeps it and its items.
    store("DROP TABLE \"Smile_Dent\"");
    QVERIFY(reload());
    QVERIFY2(w.notice().contains(uk("draft_clinic_gone").replace("{clinic}", "Smile Dent")),
             qPrintable(w.notice()));
    draft_is_kept();
    QCOMPARE(w.find<ui::Dropdown>("clinic_dropdown")->value(), QString("Smile Dent"));
    draft.clear_items();
    draft.set_edited_invoice(std::nullopt);
    store("UPDATE My_Info SET technicians = ''");
}

void TestEditor::cancel_and_clear_asks_before_dropping_items() {
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    invoicing::InvoiceDraft& draft = w.shell->draft();
    auto* clear = w.find<QToolButton>("btn_cancel_clear");
    // Nothing composed: cleared at once.
    draft.set_patient("Olena");
    QTest::mouseClick(clear, Qt::LeftButton);
    QCOMPARE(draft.patient(), std::string());
    QVERIFY(!w.page->dialog_tagged("clear_invoice"));

    invoicing::InvoiceItem item;
    item.name = "Crown";
    item.price = item.total = 100;
    draft.append_item(item);
    draft.set_patient("Olena");
    // Items composed: a question, and Enter keeps the draft.
    QTest::mouseClick(clear, Qt::LeftButton);
    QDialog* question = w.page->dialog_tagged("clear_invoice");
    QVERIFY(question && question->isVisible());
    QTRY_VERIFY(question->focusWidget());
    QTest::keyClick(question->focusWidget(), Qt::Key_Return);
    QTRY_VERIFY(!question->isVisible());
    QCOMPARE(draft.items().size(), std::size_t(1));
    QCOMPARE(draft.patient(), std::string("Olena"));
    // The second click, then the action: cleared.
    QTest::mouseClick(clear, Qt::LeftButton);
    question = w.page->dialog_tagged("clear_invoice");
    QVERIFY(question && question->isVisible());
    QTest::mouseClick(question->findChild<QPushButton*>("dialog_action"), Qt::LeftButton);
    QVERIFY(draft.items().empty());
    QCOMPARE(draft.patient(), std::string());
    QCOMPARE(w.notice(), uk("invoice_cleared"));
}

// The question counts the items in the plural form of the window's language and shows its action's
// "&" as written; Enter keeps every item, Tab and Enter clear them.
void TestEditor::the_clear_question_counts_items_and_shows_its_action_as_written() {
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    invoicing::InvoiceDraft& draft = w.shell->draft();
    struct Case {
        const char* lang;
        int count;
        const char* text;
    };
    const Case cases[] = {
        {"uk", 1, "В інвойсі 1 позиція. Очищення видалить її, і цього не можна скасувати."},
        {"uk", 2, "В інвойсі 2 позиції. Очищення видалить їх, і цього не можна скасувати."},
        {"uk", 5, "В інвойсі 5 позицій. Очищення видалить їх, і цього не можна скасувати."},
        {"uk", 11, "В інвойсі 11 позицій. Очищення видалить їх, і цього не можна скасувати."},
        {"uk", 21, "В інвойсі 21 позиція. Очищення видалить її, і цього не можна скасувати."},
        {"uk", 22, "В інвойсі 22 позиції. Очищення видалить їх, і цього не можна скасувати."},
        {"en", 1, "The invoice holds 1 item. Clearing removes it, and this cannot be undone."},
        {"en", 2, "The invoice holds 2 items. Clearing removes them, and this cannot be undone."},
        {"en", 5, "The invoice holds 5 items. Clearing removes them, and this cannot be undone."},
        {"en", 11, "The invoice holds 11 items. Clearing removes them, and this cannot be undone."},
        {"en", 21, "The invoice holds 21 items. Clearing removes them, and this cannot be undone."},
        {"en", 22, "The invoice holds 22 items. Clearing removes them, and this cannot be undone."},
    };
    const std::map<std::string, QString> action_names = {{"uk", QStringLiteral("СКАСУВАТИ ТА ОЧИСТИТИ")},
                                                         {"en", QStringLiteral("CANCEL & CLEAR")}};
    std::string shown_lang;
    auto ask = [&] {
        QTest::mouseClick(w.find<QToolButton>("btn_cancel_clear"), Qt::LeftButton);
        return w.page->dialog_tagged("clear_invoice");
    };
    for (const Case& c : cases) {
        const QByteArray what = QByteArray(c.lang) + " " + QByteArray::number(c.count);
        if (shown_lang != c.lang) {
            QVERIFY(w.switch_language(c.lang));
            shown_lang = c.lang;
        }
        draft.clear_items();
        for (int i = 0; i < c.count; ++i) {
            invoicing::InvoiceItem item;
            item.name = "Crown " + std::to_string(i);
            item.price = item.total = 100;
            draft.append_item(item);
        }
        QDialog* question = ask();
        QVERIFY2(question && question->isVisible(), what);
        QCOMPARE(question->findChild<QLabel*>("dialog_text")->text(), QString::fromUtf8(c.text));
        auto* action = question->findChild<QPushButton*>("dialog_action");
        const QString name = action_names.at(c.lang);
        QCOMPARE(action->text(), QString(name).replace(QStringLiteral("&"), QStringLiteral("&&")));
        QVERIFY2(action->shortcut().isEmpty(), what);
        QCOMPARE(QAccessible::queryAccessibleInterface(action)->text(QAccessible::Name), name);
        QCOMPARE(testkit::answer_by_keys(question, testkit::Answer::enter), 0);
        QTRY_VERIFY(!question->isVisible());
        QCOMPARE(draft.items().size(), std::size_t(c.count));
    }
    QCOMPARE(testkit::answer_by_keys(ask(), testkit::Answer::tab_enter), 1);
    QVERIFY(draft.items().empty());
}

void TestEditor::stored_text_shows_as_text_in_the_windows_language() {
    const QString name = testkit::markup_name();
    // The workshop's tables: the order's items find their (empty) work templates.
    make_workshop();
    // A clinic with neither doctors nor an address.
    database::get_safe_db_connection(database::Stores::from_config().main(), [](database::Connection& conn) {
        conn.execute("CREATE TABLE \"Plain_Dent\" (\"Work\" TEXT, \"Unit Price (USD)\" REAL)");
        conn.execute("INSERT INTO \"Plain_Dent\" VALUES ('Crown', 120)");
    });
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    QVERIFY(w.switch_language("uk"));
    auto uk = [](const char* key) { return QString::fromStdString(phrasebook::get_t(key, "uk")); };

    // A received order whose patient is named with markup: the notice quotes the name as text.
    w.editor()->load_received_order(
        json{{"clinic_name", "Plain Dent"}, {"patient_name", name.toStdString()}}.dump());
    QTRY_VERIFY(w.notice().contains(name));
    const testkit::ShownText notice = testkit::labels_showing(w.page->current_notice(), name);
    QVERIFY2(notice.as_markup.isEmpty(), qPrintable(notice.as_markup.join(" | ")));
    QCOMPARE(notice.literal, 1);
    // The data's "no address" and "no doctor" said in Ukrainian.
    QCOMPARE(w.find<QLabel>("address_display")->text(), uk("address") + ": " + uk("not_specified"));
    QCOMPARE(w.find<ui::Dropdown>("doctor_selector")->combo()->currentText(), uk("not_specified"));

    // An item named with markup: its card shows the name as text.
    w.shell->draft().append_item(invoicing::InvoiceItem::from_json(
        json{{"name", name.toStdString()}, {"teeth", "11"}, {"qty", 1}, {"price", 120}, {"total", 120}}));
    QTRY_COMPARE(w.find<QWidget>("items_column")->findChildren<QFrame*>("item_card").size(), 1);
    const testkit::ShownText card =
        testkit::labels_showing(w.find<QWidget>("items_column")->findChildren<QFrame*>("item_card")[0], name);
    QVERIFY2(card.as_markup.isEmpty(), qPrintable(card.as_markup.join(" | ")));
    QCOMPARE(card.literal, 1);

    // A shade, a technician's work and an item's work named with markup: every tooltip that carries
    // the name shows it as its own characters.
    invoicing::TechWorkEntry work;
    work.tech = name.toStdString();
    work.proc = name.toStdString();
    work.qty = "1";
    w.shell->draft().set_tech_work({work}, name.toStdString(), true);
    w.shell->draft().set_shade(name.toStdString());
    QApplication::processEvents();
    int tooltips = 0;
    for (QWidget* widget : w.page->findChildren<QWidget*>()) {
        const QString tip = widget->toolTip();
        if (!tip.contains(name) && !tip.contains(name.toHtmlEscaped())) continue;
        ++tooltips;
        QVERIFY2(testkit::tooltip_shows(tip).contains(name), qPrintable(widget->objectName() + ": " + tip));
    }
    QVERIFY2(tooltips >= 2, qPrintable(QString::number(tooltips)));
    database::get_safe_db_connection(database::Stores::from_config().main(), [](database::Connection& conn) {
        conn.execute("DROP TABLE \"Plain_Dent\"");
    });
}

void TestEditor::the_editor_fits_common_window_sizes() {
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    // The distinct tops of `widgets`: one when they stand on one line.
    auto lines = [](const QList<QWidget*>& widgets) {
        std::set<int> tops;
        for (QWidget* widget : widgets) tops.insert(widget->mapTo(widget->window(), QPoint(0, 0)).y());
        return tops.size();
    };
    auto* items = w.find<QWidget>("items_column");
    int items_width_at_1280 = 0;
    for (const char* lang : {"uk", "en"}) {
        QVERIFY(w.switch_language(lang));
        for (const QSize size : {QSize(1280, 800), QSize(1920, 1080)}) {
            w.page->resize(size);
            QTRY_COMPARE(w.page->size(), size);
            QApplication::processEvents();
            const QString where = QString("%1 at %2x%3: ").arg(lang).arg(size.width()).arg(size.height());
            for (const char* name : {"teeth_row1", "teeth_row2"}) {
                auto* row = w.find<mainwindow::TeethRow>(name);
                QList<QWidget*> boxes;
                for (const std::string& tooth : row->tooth_numbers()) boxes << row->tooth_box(tooth);
                QVERIFY2(lines(boxes) == 1,
                         qPrintable(where + name +
                                    QString(" %1 of %2, form %3 needs %4")
                                        .arg(row->width())
                                        .arg(row->minimumWidth())
                                        .arg(w.find<QWidget>("form_scroll")->width())
                                        .arg(w.find<QWidget>("form_scroll")->minimumSizeHint().width())));
            }
            QList<QWidget*> pickers;
            for (QToolButton* picker : w.find<QWidget>("type_pickers_row")->findChildren<QToolButton*>())
                pickers << picker;
            QCOMPARE(pickers.size(), 18);
            QVERIFY2(lines(pickers) == 1, qPrintable(where + "work type pickers"));
            // Everything of the form within the window: no part behind a horizontal scroll.
            auto* form = w.find<QScrollArea>("form_scroll");
            QVERIFY2(!form->horizontalScrollBar()->isVisible(),
                     qPrintable(where +
                                QString("form %1, viewport %2, content needs %3")
                                    .arg(form->width())
                                    .arg(form->viewport()->width())
                                    .arg(form->widget()->minimumSizeHint().width()) +
                                QString(", invoice needs %1")
                                    .arg(w.find<QWidget>("invoice_content")->minimumSizeHint().width())));
            QVERIFY2(w.find<QWidget>("btn_clear_teeth")->mapTo(w.page.get(), QPoint(0, 0)).x() +
                             w.find<QWidget>("btn_clear_teeth")->width() <=
                         w.page->width(),
                     qPrintable(where));
            if (size.width() == 1280) items_width_at_1280 = items->width();
            // A wide window gives its width to the invoice's texts.
            if (size.width() == 1920) QVERIFY2(items->width() > items_width_at_1280 + 200, qPrintable(where));
        }
    }
}

// The form scrolled to one end, the keyboard comes into it from outside (Tab from the navigation
// bar, Shift+Tab from the stage buttons): the field that takes the focus is scrolled into view.
void TestEditor::a_field_reached_by_tab_is_scrolled_into_view() {
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    w.page->resize(1280, 600);
    QVERIFY(QTest::qWaitForWindowActive(w.page.get()));
    auto* form = w.find<QScrollArea>("form_scroll");
    QScrollBar* bar = form->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 200);
    struct Case {
        const char* from;  // the control outside the form the keyboard starts on
        bool forward;      // Tab, else Shift+Tab
        bool scrolled_down;
        QWidget* to;
    };
    const Case cases[] = {
        {"nav_settings", true, true, w.find<ui::Dropdown>("clinic_dropdown")->combo()},
        {"btn_received", false, false, w.find<ui::NotesField>("lab_notes_input")->edit()},
    };
    for (const Case& c : cases) {
        bar->setValue(c.scrolled_down ? bar->maximum() : 0);
        // The form scrolls up and down only: the field's top and bottom lie within the viewport.
        auto shown = [&] {
            const int top = c.to->mapTo(form->viewport(), QPoint(0, 0)).y();
            return top >= 0 && top + c.to->height() <= form->viewport()->height();
        };
        QVERIFY2(!shown(), c.from);
        auto* from = w.find<QWidget>(c.from);
        from->setFocus(Qt::TabFocusReason);
        QCOMPARE(QApplication::focusWidget(), from);
        QTest::keyClick(from, c.forward ? Qt::Key_Tab : Qt::Key_Backtab,
                        c.forward ? Qt::NoModifier : Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), c.to);
        QVERIFY2(shown(), c.from);
    }
}

// The settings dialog opened by Enter on its navigation button and closed by Escape: the focus is
// back on that button.
void TestEditor::a_dialog_closed_by_escape_gives_the_focus_back_to_its_opener() {
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    QVERIFY(QTest::qWaitForWindowActive(w.page.get()));
    for (const char* lang : {"uk", "en"}) {
        if (QString::fromLatin1(lang) != "uk") QVERIFY(w.switch_language(lang));
        w.page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.page.get()));
        auto* opener = w.nav("settings");
        opener->setFocus(Qt::TabFocusReason);
        QTest::keyClick(opener, Qt::Key_Return);
        QDialog* dialog = w.page->dialog_tagged("settings_dlg");
        QVERIFY(dialog);
        // The dialog is activated as a window manager does; nothing gives the window its activation
        // back.
        dialog->activateWindow();
        QTRY_VERIFY(QApplication::focusWidget() && QApplication::focusWidget()->window() == dialog);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!dialog->isVisible());
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(opener));
    }
}

QTEST_MAIN(TestEditor)
#include "test_editor.moc"
