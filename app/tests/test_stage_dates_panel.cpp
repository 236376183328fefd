// The editor's stage dates on real widgets: a picked day stored as the draft's text, the button's
// look and tooltip, and the dates taken from a loaded record.
#include "window_fixture.h"

using namespace windowtest;

// Tests that a stage date reads the same in three places: the draft's text under the stage's key,
// the button's tooltip and icon colour, and the day the editor reports for the calendar. Each test
// opens its own window and brings days in by a different way: the calendar's clicked signal, a
// text given to set_stage_date, or the keyboard alone. The second test also checks the tooth
// pictures and the list of shades, which need no window.
class TestStageDatesPanel : public QObject {
    Q_OBJECT
    QTemporaryDir base_;
    // A QTemporaryDir deletes its folder when destroyed, so both are members and outlast the
    // windows opened on them.
    QTemporaryDir screens_dir_;

  private slots:
    // Qt Test runs this once before the tests, and runs none of them if it fails.
    void initTestCase() { QVERIFY(prepare_base(base_, screens_dir_)); }
    void stage_dates_store_the_picked_day();
    void stage_dates_taken_from_a_loaded_record();
    void a_day_is_picked_with_the_arrows_and_enter();
};

// The steps share one window and build on each other: three picks, one replaced, the reset, then a
// change of language.
void TestStageDatesPanel::stage_dates_store_the_picked_day() {
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    auto* e = w.editor();
    const QString hint_uk = QString::fromStdString(phrasebook::get_t("date_received_hint", "uk"));
    QCOMPARE(w.find<QToolButton>("btn_received")->toolTip(), hint_uk);
    // The days sit near the ends of months and years, where a slip of one day shows most:
    // 28.02.2025 would turn into 01.03.2025.
    struct Pick {
        QCalendarWidget* picker;
        QToolButton* button;
        const char* key;
        QDate day;
        const char* text;
    } picks[] = {{w.find<QCalendarWidget>("dp_received"), w.find<QToolButton>("btn_received"),
                  "date_received", QDate(2025, 3, 5), "05.03.2025"},
                 {w.find<QCalendarWidget>("dp_tryin"), w.find<QToolButton>("btn_tryin"), "date_tryin",
                  QDate(2025, 2, 28), "28.02.2025"},
                 {w.find<QCalendarWidget>("dp_delivered"), w.find<QToolButton>("btn_delivered"),
                  "date_delivered", QDate(2024, 12, 31), "31.12.2024"}};
    for (const Pick& p : picks) {
        QTest::mouseClick(p.button, Qt::LeftButton);
        // The calendar reports the clicked day; it is stored unchanged.
        emit p.picker->clicked(p.day);
        // QCOMPARE looks once and does not wait, so the text must be stored by the time the emit
        // returns.
        QCOMPARE(QString::fromStdString(w.stage_date(p.key)), QString(p.text));
        QCOMPARE(p.button->property("icon_color").value<QColor>(), ui::color::GREEN_700.q());
        QVERIFY(p.button->toolTip().endsWith(QString(": ") + p.text));
        QCOMPARE(e->picked_date(p.picker), p.day);
    }
    // Picking again replaces only that stage.
    emit w.find<QCalendarWidget>("dp_received")->clicked(QDate(2025, 3, 6));
    QCOMPARE(w.stage_date("date_received"), std::string("06.03.2025"));
    QCOMPARE(w.stage_date("date_tryin"), std::string("28.02.2025"));
    // The reset clears all three.
    QTest::mouseClick(w.find<QToolButton>("btn_cancel_clear"), Qt::LeftButton);
    // The widget pointers gathered before the picks are used again, so the reset must keep the
    // same buttons and calendars.
    for (const Pick& p : picks) {
        QCOMPARE(w.stage_date(p.key), std::string());
        QCOMPARE(p.button->property("icon_color").value<QColor>(), ui::color::BLUE_GREY_400.q());
        QVERIFY(!e->picked_date(p.picker).isValid());
    }
    QCOMPARE(w.notice(), QString::fromStdString(phrasebook::get_t("invoice_cleared", "uk")));
    // A set date keeps its place in the tooltip after a change of language.
    emit w.find<QCalendarWidget>("dp_received")->clicked(QDate(2025, 3, 5));
    // The received day was picked again because the reset had emptied it; without a day the
    // tooltip would be the bare hint.
    w.shell->context().language = "en";
    e->apply_ui_translations();
    QCOMPARE(w.find<QToolButton>("btn_received")->toolTip(),
             QString::fromStdString(phrasebook::get_t("date_received_hint", "en")) + ": 05.03.2025");
    // The calendar takes its month and weekday names from its locale, so that has to follow the
    // language too.
    QCOMPARE(w.find<QCalendarWidget>("dp_received")->locale().language(), QLocale::English);
    w.shell->context().language = "uk";
}

void TestStageDatesPanel::stage_dates_taken_from_a_loaded_record() {
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    auto* e = w.editor();
    // A loader hands the record's texts over; the picker gets the parsed day, or none.
    struct Case {
        const char* key;
        std::string text;
        QCalendarWidget* picker;
        QToolButton* button;
        const char* hint;
        // An invalid QDate stands for no day: for the empty text, and for 31.02.2025, as that
        // February has 28 days.
        QDate day;
    } cases[] = {
        {"date_tryin", "05.03.2025", w.find<QCalendarWidget>("dp_tryin"), w.find<QToolButton>("btn_tryin"),
         "date_tryin_hint", QDate(2025, 3, 5)},
        {"date_received", "5.3.2025", w.find<QCalendarWidget>("dp_received"),
         w.find<QToolButton>("btn_received"), "date_received_hint", QDate(2025, 3, 5)},
        {"date_delivered", "", w.find<QCalendarWidget>("dp_delivered"), w.find<QToolButton>("btn_delivered"),
         "date_delivered_hint", QDate()},
        {"date_received", "31.02.2025", w.find<QCalendarWidget>("dp_received"),
         w.find<QToolButton>("btn_received"), "date_received_hint", QDate()},
    };
    // The cases run in order on one window. The received date is set twice, so 31.02.2025 must
    // also remove the day that 5.3.2025 left in the picker.
    for (const Case& c : cases) {
        e->set_stage_date(c.key, c.text);
        // The text is kept as it came: 5.3.2025 is not rewritten as 05.03.2025.
        QCOMPARE(w.stage_date(c.key), c.text);
        QCOMPARE(e->picked_date(c.picker), c.day);
        const QString hint = QString::fromStdString(phrasebook::get_t(c.hint, "uk"));
        // Tooltip and colour follow the text, not the parsed day: 31.02.2025 is shown on a green
        // button though the picker has no day.
        QCOMPARE(c.button->toolTip(), c.text.empty() ? hint : hint + ": " + QString::fromStdString(c.text));
        QCOMPARE(c.button->property("icon_color").value<QColor>(),
                 c.text.empty() ? ui::color::BLUE_GREY_400.q() : ui::color::GREEN_700.q());
    }
    // Pictures are named by the permanent FDI tooth: the Universal chart and primary teeth map to them.
    const int a_picture =
        config::PRIMARY_TO_PERMANENT_IMAGE_MAPPING().at(config::US_PRIMARY_TO_ISO_MAPPING().at("A"));
    // The same tooth has different numbers in the two charts: Universal 8 and ISO 11 both give
    // 11.png. An empty ending means that no picture is expected.
    const std::tuple<const char*, const char*, QString> pictures[] = {
        {"1", "US", "/18.png"},
        {"8", "US", "/11.png"},
        {"32", "US", "/48.png"},
        {"11", "ISO", "/11.png"},
        {"A", "US", QStringLiteral("/%1.png").arg(a_picture)},
        {"85", "ISO", QStringLiteral("/%1.png").arg(config::PRIMARY_TO_PERMANENT_IMAGE_MAPPING().at(85))},
        {"99", "ISO", ""}};
    for (const auto& [tooth, system, ending] : pictures) {
        const QString path = QString::fromStdString(mainwindow::tooth_picture(tooth, system));
        // The empty ending needs its own branch, since a real path also ends with an empty string
        // and would pass.
        if (ending.isEmpty())
            QVERIFY2(path.isEmpty(), tooth);
        else
            QVERIFY2(path.endsWith(ending) && QFile::exists(path),
                     qPrintable(QString(tooth) + " -> " + path));
    }
    // The empty choice comes first, so 43 entries are 42 shades, and index 4 is the fourth shade.
    QCOMPARE(int(mainwindow::vita_colors().size()), 43);
    QCOMPARE(mainwindow::vita_colors().front(), QString());
    QCOMPARE(mainwindow::vita_colors()[4], QString("A3.5"));
    QCOMPARE(mainwindow::vita_colors().back(), QString("5M3"));
}

// The keyboard alone: Enter on the stage button opens its calendar on today, the arrows move the
// day, Enter stores it and closes the calendar.
void TestStageDatesPanel::a_day_is_picked_with_the_arrows_and_enter() {
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    auto* button = w.find<QToolButton>("btn_tryin");
    auto* picker = w.find<QCalendarWidget>("dp_tryin");
    w.page->activateWindow();
    // Activation comes from the window system with a delay, and a widget gets keyboard focus only
    // in an active window.
    QVERIFY(QTest::qWaitForWindowActive(w.page.get()));
    button->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button, Qt::Key_Return);
    QWidget* popup = picker->window();
    QTRY_VERIFY(popup->isVisible());
    // The keys go to the calendar's days, the popup's focus.
    QWidget* days = popup->focusWidget();
    // The focus is on a child inside the calendar, not on the calendar itself, so the keys must be
    // sent to that child.
    QVERIFY(days && picker->isAncestorOf(days));
    // Read from the calendar, not the clock, so a midnight passing during the test does no harm.
    const QDate start = picker->selectedDate();
    QTest::keyClick(days, Qt::Key_Right);
    QTest::keyClick(days, Qt::Key_Down);
    // Right moves one day and Down one week, 1 + 7 = 8, also across a month's end: 27.02.2025
    // gives 07.03.2025.
    const QDate day = start.addDays(8);
    QCOMPARE(picker->selectedDate(), day);
    QTest::keyClick(days, Qt::Key_Return);
    QTRY_VERIFY(!popup->isVisible());
    // In QDate's format MM is the month, and dd and MM pad to two digits, as the stored text does.
    QCOMPARE(w.stage_date("date_tryin"), day.toString("dd.MM.yyyy").toStdString());
    QCOMPARE(w.editor()->picked_date(picker), day);
}

// Makes the main function with a QApplication, which widgets need. The moc file is included below
// because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_MAIN(TestStageDatesPanel)
#include "test_stage_dates_panel.moc"
