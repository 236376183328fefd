// The shared date button and period bar: the arrows' months (across year ends and short months),
// picked days taken as picked, the date's form and the calendar's language as given, and the
// greyed look while all time is chosen.
#include <QApplication>
#include <QCalendarWidget>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <vector>

#include "ui/pickers.h"

using formats::DateTime;
using formats::Period;

class TestPickers : public QObject {
    Q_OBJECT
  private slots:
    void period_bar_moves_and_picks();
    void date_button_opens_its_calendar_and_takes_the_day();
    void date_buttons_calendar_has_the_keyboard();
    void calendars_month_bar_is_gone_round_by_tab();
    void period_bar_greys_out_while_unusable();
    void month_bar_names_its_month();
};

void TestPickers::period_bar_moves_and_picks() {
    // The time of day a month was made with stays on the bound that was not touched.
    const Period march{{2025, 3, 14, 9, 30, 0}, {2025, 3, 31, 23, 59, 0}};
    enum class Act { prev, next, pick_start, pick_end };
    const struct {
        const char* name;
        Period from;
        Act act;
        QDate picked;
        Period want;
    } cases[] = {
        {"previous month is whole", march, Act::prev, {}, {{2025, 2, 1}, {2025, 2, 28}}},
        {"next month is whole", march, Act::next, {}, {{2025, 4, 1}, {2025, 4, 30}}},
        {"previous across the year",
         {{2025, 1, 20}, {2025, 1, 31}},
         Act::prev,
         {},
         {{2024, 12, 1}, {2024, 12, 31}}},
        {"next across the year",
         {{2024, 12, 1}, {2024, 12, 31}},
         Act::next,
         {},
         {{2025, 1, 1}, {2025, 1, 31}}},
        {"leap February", {{2024, 3, 1}, {2024, 3, 31}}, Act::prev, {}, {{2024, 2, 1}, {2024, 2, 29}}},
        {"picked start", march, Act::pick_start, QDate(2025, 1, 10), {{2025, 1, 10}, march.end}},
        {"picked end", march, Act::pick_end, QDate(2025, 6, 2), {march.start, {2025, 6, 2}}},
    };
    for (const auto& c : cases) {
        ui::PeriodBarOptions options;
        options.prev_name = "table_prev_btn";
        options.dates.form = [](const QDate& d) { return d.toString("dd.MM.yyyy"); };
        ui::PeriodBar bar(options);
        QSignalSpy changed(&bar, &ui::PeriodBar::changed);
        bar.set_period(c.from);
        QVERIFY2(changed.isEmpty(), c.name);  // showing a period is no change
        switch (c.act) {
            case Act::prev:
                QTest::mouseClick(bar.findChild<QToolButton*>("table_prev_btn"), Qt::LeftButton);
                break;
            case Act::next:
                QTest::mouseClick(bar.findChild<QToolButton*>("next_month_btn"), Qt::LeftButton);
                break;
            case Act::pick_start:
                bar.start_button()->pick(c.picked);
                break;
            case Act::pick_end:
                bar.end_button()->pick(c.picked);
                break;
        }
        QVERIFY2(bar.period() == c.want, c.name);
        QVERIFY2(changed.count() == 1, c.name);
        QVERIFY2(changed.at(0).at(0).value<Period>() == c.want, c.name);
        const QDate start(c.want.start.year, c.want.start.month, c.want.start.day);
        QVERIFY2(bar.findChild<ui::DateButton*>("start_date_btn")->text() == start.toString("dd.MM.yyyy"),
                 c.name);
    }
}

void TestPickers::date_button_opens_its_calendar_and_takes_the_day() {
    const struct {
        const char* name;
        QLocale locale;
        bool pill;
    } cases[] = {
        {"Ukrainian pill", QLocale(QLocale::Ukrainian), true},
        {"English plain", QLocale(QLocale::English), false},
    };
    for (const auto& c : cases) {
        ui::DateButtonOptions options;
        options.locale = c.locale;
        options.pill = c.pill;
        ui::DateButton button(options);
        button.set_date(QDate(2025, 3, 5));
        QCOMPARE(button.text(), QString("2025-03-05"));  // ISO without a form
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        QSignalSpy picked(&button, &ui::DateButton::picked);
        QTest::mouseClick(&button, Qt::LeftButton);
        auto* calendar = button.findChild<QCalendarWidget*>("date_picker_calendar");
        QVERIFY2(calendar, c.name);
        QVERIFY2(calendar->locale() == c.locale, c.name);
        QVERIFY2(calendar->selectedDate() == QDate(2025, 3, 5), c.name);
        emit calendar->clicked(QDate(2025, 3, 31));
        QVERIFY2(picked.count() == 1 && picked.at(0).at(0).toDate() == QDate(2025, 3, 31), c.name);
        QVERIFY2(button.date() == QDate(2025, 3, 31), c.name);
        QTRY_VERIFY2(!button.findChild<QWidget*>("date_picker"), c.name);  // the popup went away
        // A new language writes the shown date anew.
        button.set_form([](const QDate& d) { return d.toString("MMM dd, yyyy"); }, QLocale::English);
        QVERIFY2(button.text() == QDate(2025, 3, 31).toString("MMM dd, yyyy"), c.name);
    }
}

// Opened by the keyboard (Space; the window's Enter presses a button as Space does), the calendar takes the
// keys at once: the arrows move the day, Page Up and Page Down the month; Enter takes the day, Escape leaves
// the date as it was; either way the popup goes and the focus is on the button again.
void TestPickers::date_buttons_calendar_has_the_keyboard() {
    const struct {
        const char* name;
        std::vector<Qt::Key> keys;
        QDate shown;  // in the calendar before the last key
        QDate want;   // the button's date after it
    } cases[] = {
        {"Right Right Enter", {Qt::Key_Right, Qt::Key_Right, Qt::Key_Return}, {2025, 3, 7}, {2025, 3, 7}},
        {"Left Down Enter", {Qt::Key_Left, Qt::Key_Down, Qt::Key_Enter}, {2025, 3, 11}, {2025, 3, 11}},
        {"Page Down Page Down Up Enter",
         {Qt::Key_PageDown, Qt::Key_PageDown, Qt::Key_Up, Qt::Key_Return},
         {2025, 4, 28},
         {2025, 4, 28}},
        {"Page Up Escape", {Qt::Key_PageUp, Qt::Key_Escape}, {2025, 2, 5}, {2025, 3, 5}},
        {"Escape at once", {Qt::Key_Escape}, {2025, 3, 5}, {2025, 3, 5}},
    };
    for (const auto& c : cases) {
        QWidget window;
        auto* lay = new QVBoxLayout(&window);
        auto* before = new QPushButton("before", &window);
        auto* button = new ui::DateButton({}, &window);
        lay->addWidget(before);
        lay->addWidget(button);
        button->set_date(QDate(2025, 3, 5));
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        button->setFocus(Qt::TabFocusReason);
        QSignalSpy picked(button, &ui::DateButton::picked);
        QTest::keyClick(button, Qt::Key_Space);
        QWidget* popup = nullptr;
        QTRY_VERIFY2((popup = QApplication::activePopupWidget()), c.name);
        auto* calendar = popup->findChild<QCalendarWidget*>("date_picker_calendar");
        QVERIFY2(calendar && calendar->isAncestorOf(QApplication::focusWidget()), c.name);
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
            if (i + 1 == c.keys.size()) QVERIFY2(calendar->selectedDate() == c.shown, c.name);
            // The window system sends the keys to the popup's focused widget.
            QTest::keyClick(QApplication::focusWidget(), c.keys[i]);
        }
        QTRY_VERIFY2(!QApplication::activePopupWidget(), c.name);
        QVERIFY2(button->date() == c.want, c.name);
        QVERIFY2(picked.count() == (c.want != QDate(2025, 3, 5) ? 1 : 0), c.name);
        QVERIFY2(QApplication::focusWidget() == button, c.name);
    }
}

// The calendar's month bar is the keyboard's too: Tab goes from the days round the previous
// month, the month's menu, the year and the next month back to the days; Space on an arrow turns
// the month; a click on an arrow leaves the focus on the days; Escape from the bar leaves the date.
void TestPickers::calendars_month_bar_is_gone_round_by_tab() {
    QWidget window;
    auto* lay = new QVBoxLayout(&window);
    auto* button = new ui::DateButton({}, &window);
    lay->addWidget(button);
    button->set_date(QDate(2025, 3, 5));
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    button->setFocus(Qt::TabFocusReason);
    QSignalSpy picked(button, &ui::DateButton::picked);
    QTest::keyClick(button, Qt::Key_Space);
    QWidget* popup = nullptr;
    QTRY_VERIFY((popup = QApplication::activePopupWidget()));
    auto* calendar = popup->findChild<QCalendarWidget*>("date_picker_calendar");
    QVERIFY(calendar);
    QCOMPARE(QApplication::focusWidget()->objectName(), QString("qt_calendar_calendarview"));
    QStringList round;
    for (int i = 0; i < 5; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        round << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(round, QStringList({"qt_calendar_prevmonth", "qt_calendar_monthbutton", "qt_calendar_yearbutton",
                                 "qt_calendar_nextmonth", "qt_calendar_calendarview"}));
    auto* next = calendar->findChild<QToolButton*>("qt_calendar_nextmonth");
    QTest::mouseClick(next, Qt::LeftButton);
    QCOMPARE(calendar->monthShown(), 4);
    QCOMPARE(QApplication::focusWidget()->objectName(), QString("qt_calendar_calendarview"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), next);
    QTest::keyClick(next, Qt::Key_Space);
    QCOMPARE(calendar->monthShown(), 5);
    QTest::keyClick(next, Qt::Key_Escape);
    QTRY_VERIFY(!QApplication::activePopupWidget());
    QCOMPARE(button->date(), QDate(2025, 3, 5));
    QCOMPARE(picked.count(), 0);
    QCOMPARE(QApplication::focusWidget(), button);
}

void TestPickers::period_bar_greys_out_while_unusable() {
    for (bool pill : {true, false}) {
        ui::PeriodBarOptions options;
        options.dates.pill = pill;
        ui::PeriodBar bar(options);
        bar.set_period({{2025, 3, 1}, {2025, 3, 31}});
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        QSignalSpy changed(&bar, &ui::PeriodBar::changed);
        for (bool usable : {false, true}) {
            bar.set_usable(usable);
            const QColor want = usable ? QColor(0x45, 0x5A, 0x64) : QColor(0x90, 0xA4, 0xAE);
            for (QAbstractButton* b : std::initializer_list<QAbstractButton*>{
                     bar.prev_button(), bar.start_button(), bar.end_button(), bar.next_button()}) {
                QCOMPARE(b->isEnabled(), usable);
                QCOMPARE(b->property("icon_color").value<QColor>(), want);
            }
            if (!pill) {  // the plain button's text greys with it, also after a repolish
                bar.setStyleSheet(usable ? QStringLiteral("#a{}") : QStringLiteral("#b{}"));
                QCOMPARE(bar.start_button()->palette().color(QPalette::ButtonText), want);
            }
            // A click on a greyed arrow changes nothing.
            QTest::mouseClick(bar.prev_button(), Qt::LeftButton);
            QCOMPARE(changed.count(), usable ? 1 : 0);
        }
    }
}

void TestPickers::month_bar_names_its_month() {
    ui::PeriodBarOptions options;
    options.prev_tip = "Previous month";
    options.month_form = [](int year, int month) { return QString("%1/%2").arg(month).arg(year); };
    ui::PeriodBar bar(options);
    QVERIFY(!bar.start_button() && !bar.end_button() && bar.month_label());
    QCOMPARE(bar.prev_button()->accessibleName(), QString("Previous month"));
    bar.set_period(formats::shift_month({2025, 1, 1}, 0));
    const struct {
        QToolButton* arrow;
        const char* shown;
    } steps[] = {{bar.prev_button(), "12/2024"},
                 {bar.prev_button(), "11/2024"},
                 {bar.next_button(), "12/2024"},
                 {bar.next_button(), "1/2025"}};
    QSignalSpy changed(&bar, &ui::PeriodBar::changed);
    for (const auto& step : steps) {
        QTest::mouseClick(step.arrow, Qt::LeftButton);
        QCOMPARE(bar.month_label()->text(), QString(step.shown));
    }
    QCOMPARE(changed.count(), 4);
    QVERIFY(bar.period() == (Period{{2025, 1, 1}, {2025, 1, 31}}));
    bar.set_usable(false);
    QVERIFY(!bar.month_label()->isEnabled());
    QCOMPARE(bar.month_label()->palette().color(QPalette::Disabled, QPalette::WindowText),
             QColor(0x90, 0xA4, 0xAE));
}

QTEST_MAIN(TestPickers)
#include "test_pickers.moc"
