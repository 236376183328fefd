// pickers: the date controls every screen shares. A date button shows a day in the screen's form and
// opens a calendar under itself; a period bar is a month arrow on each side of two date buttons.
// The small differences between screens (object names, icon names, the button's look, the date's
// form and the calendar's language) are options. UI thread only; nothing here throws.
#pragma once

#include <QDate>
#include <QLocale>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <functional>

#include "formats/calendar.h"

class QAbstractButton;
class QAccessibleEvent;
class QCalendarWidget;
class QLabel;
class QToolButton;

namespace ui {

// How a date reads on its button.
using DateForm = std::function<QString(const QDate&)>;

struct DateButtonOptions {
    DateForm form;               // the shown text; ISO "yyyy-MM-dd" when empty
    QLocale locale = QLocale();  // of the calendar
    // The white pill (background, rounded, padded) or the plain push button of the platform.
    bool pill = true;
    int min_height = 0;  // 0: the look's own
};

// While one stands, the program's accessibility events reach nobody. For a calendar being built or
// set while hidden: it moves its grid of days to today and then to its day, which is no move of the
// keyboard, and a screen reader would say those days. UI thread only.
class QuietAccessibility {
  public:
    QuietAccessibility();
    ~QuietAccessibility();
    QuietAccessibility(const QuietAccessibility&) = delete;
    QuietAccessibility& operator=(const QuietAccessibility&) = delete;

  private:
    static void drop(QAccessibleEvent*);
    void (*before_)(QAccessibleEvent*);
};

// Names a calendar shown in a popup, which a screen reader meets only by the focus it takes: the
// popup by `purpose`, the grid of days by `purpose` and the chosen day, kept as the day changes.
// Call it again at each opening (a language change gives a new purpose).
void name_calendar(QWidget* popup, QCalendarWidget* calendar, const QString& purpose);

// A button that shows a date and opens a calendar under itself; the day clicked in the calendar is
// taken as it was clicked (no time zone, no clamping). The calendar has the keyboard: the arrows
// move the day, Page Up and Page Down the month, Enter takes the day and Escape closes it with the
// date unchanged; either way the focus is on the button again, as assistive tools hear it. The
// calendar is a child popup named "date_picker", its calendar "date_picker_calendar".
class DateButton : public QPushButton {
    Q_OBJECT
  public:
    explicit DateButton(DateButtonOptions options = {}, QWidget* parent = nullptr);
    QDate date() const { return date_; }
    void set_date(const QDate& date);  // shows it, emits nothing
    void pick(const QDate& date);      // what a click in the calendar does: shows it and emits picked
    // A new form of the date (a language change): the shown date is written anew.
    void set_form(DateForm form, const QLocale& locale);
    // Enabled in dark blue-grey, or disabled with a grey icon and text.
    void set_usable(bool usable);
    // What the date is of ("Period start"): the button then reads as "<purpose>: <shown date>", and
    // its calendar by that name. Empty: it reads as the shown date.
    void set_purpose(const QString& purpose);

  signals:
    void picked(const QDate& date);

  private:
    void open_calendar();
    DateButtonOptions options_;
    QDate date_;
    QString purpose_;
};

struct PeriodBarOptions {
    // Object names of the four buttons: previous month, start, end, next month.
    QString prev_name = QStringLiteral("prev_month_btn");
    QString start_name = QStringLiteral("start_date_btn");
    QString end_name = QStringLiteral("end_date_btn");
    QString next_name = QStringLiteral("next_month_btn");
    QString prev_icon = QStringLiteral("CHEVRON_LEFT_ROUNDED");
    QString next_icon = QStringLiteral("CHEVRON_RIGHT_ROUNDED");
    int spacing = 6;             // the layout's own when negative
    QString prev_tip, next_tip;  // the arrows' tooltips (and accessible names)
    // The phrasebook keys of what the two date buttons set, which they read as before their dates.
    const char* start_key = "period_start";
    const char* end_key = "period_end";
    DateButtonOptions dates;
    // A bar of whole months: the month's name written by this form stands between the arrows, in
    // place of the two date buttons.
    std::function<QString(int year, int month)> month_form;
};

// A month arrow on each side of the two date buttons ("start - end"), or of the month's name. An
// arrow moves to the whole month before or after the start's month; a picked day replaces that end
// of the period; either shows the new period and emits changed(). set_period shows a period
// without a signal.
class PeriodBar : public QWidget {
    Q_OBJECT
  public:
    explicit PeriodBar(PeriodBarOptions options = {}, QWidget* parent = nullptr);
    const formats::Period& period() const { return period_; }
    void set_period(const formats::Period& period);
    void set_form(DateForm form, const QLocale& locale);
    // Enabled in dark blue-grey, or disabled and greyed (while all time is chosen).
    void set_usable(bool usable);
    QToolButton* prev_button() const { return prev_; }
    QToolButton* next_button() const { return next_; }
    DateButton* start_button() const { return start_; }  // none in a bar of whole months
    DateButton* end_button() const { return end_; }      // none in a bar of whole months
    QLabel* month_label() const { return month_; }       // only in a bar of whole months

  signals:
    void changed(const formats::Period& period);

  private:
    void choose(const formats::Period& period);
    void name_ends(const QLocale& locale);

    formats::Period period_;
    std::function<QString(int, int)> month_form_;
    QToolButton* prev_;
    DateButton* start_ = nullptr;
    DateButton* end_ = nullptr;
    QLabel* month_ = nullptr;
    QToolButton* next_;
    const char* start_key_ = "period_start";
    const char* end_key_ = "period_end";
};

}  // namespace ui
