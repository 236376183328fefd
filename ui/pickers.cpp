#include "ui/pickers.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QCalendarWidget>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QSpinBox>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>

#include "phrasebook/phrasebook.h"
#include "ui/cell_actions.h"
#include "ui/icons.h"
#include "ui/palette.h"
#include "ui/row_table.h"
#include "ui/styles.h"
#include "ui/widgets.h"

namespace ui {
namespace {
using namespace ui::color;

const QString kCalendarIcon = QStringLiteral("CALENDAR_MONTH");

// The calendar of a date button, a popup that has the keyboard. It gives the focus back to its
// button as it closes by the keyboard (Escape leaves the date as it was), so that the keyboard and
// a screen reader are on the button again.
class CalendarPopup : public QFrame {
  public:
    explicit CalendarPopup(DateButton* button) : QFrame(button, Qt::Popup), button_(button) {
        setFrameShape(QFrame::StyledPanel);
    }

    void give_back() {
        // The focus moves before the popup goes: Qt gives it back to the button too, but then
        // only as a focus event of the widget, which assistive tools never hear.
        if (QApplication::focusWidget() != button_) {
            button_->setFocus(Qt::PopupFocusReason);
        } else if (QAccessible::isActive()) {
            QAccessibleEvent focus(button_, QAccessible::Focus);
            QAccessible::updateAccessibility(&focus);
        }
        close();
    }

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->matches(QKeySequence::Cancel)) {
            event->accept();
            give_back();
            return;
        }
        QFrame::keyPressEvent(event);
    }

  private:
    DateButton* button_;
};

formats::DateTime to_datetime(const QDate& d) { return {d.year(), d.month(), d.day()}; }
QDate to_qdate(const formats::DateTime& d) { return QDate(d.year, d.month, d.day); }

}  // namespace

namespace {
// The language of the program's texts a calendar in `locale` speaks.
const char* language_of(const QLocale& locale) {
    return locale.language() == QLocale::Ukrainian ? "uk" : "en";
}

QString text_of(const char* key, const QLocale& locale) {
    return QString::fromStdString(phrasebook::get_t(key, language_of(locale)));
}

// The current cell of the grid of days reads as its day; as the calendar opens, and after a move to
// another month (Page Up or Down, an arrow over the month's edge), as its day with the month and
// year, which the cell alone would not say.
void read_days_with_month(QCalendarWidget* calendar, QTableView* days) {
    QObject::connect(calendar, &QCalendarWidget::selectionChanged, days, [calendar, days] {
        const QDate before = days->property("calendar_shown_day").toDate();
        const QDate now = calendar->selectedDate();
        // A day set before the days have the keyboard (the calendar about to open) keeps the
        // opening's reading.
        if (days->hasFocus())
            days->setProperty("calendar_month_turned", before.isValid() && (before.month() != now.month() ||
                                                                            before.year() != now.year()));
        days->setProperty("calendar_shown_day", now);
    });
    auto none = [](int, int) { return QStringList(); };
    auto nothing = [](int, int, const QString&) {};
    ui::offer_cell_actions(days, {none, nothing, {}, [calendar, days](int row, int column) {
                                      const QModelIndex current = days->currentIndex();
                                      if (!days->property("calendar_month_turned").toBool() ||
                                          current.row() != row || current.column() != column)
                                          return QString();
                                      return calendar->locale().toString(calendar->selectedDate(),
                                                                         QStringLiteral("d MMMM yyyy"));
                                  }});
}
// Gives the keyboard back to the grid of days after the month's menu or the year's field chose
// a page: the day of the same number there (the month's last, when it has fewer) is chosen, so
// that Enter takes the day heard, and the reader hears its cell, with its month, in a grid named
// by it. Qt alone leaves the chosen day in the month left and the focus on the month bar.
void land_on_days(QCalendarWidget* calendar, QTableView* days) {
    {
        // The grid taking the focus, and its current cell moving to the day, would be heard
        // before the grid and the cell tell the new page: the day alone under the old month. The
        // year's field ends its editing as it loses the focus, which turns the page to its year.
        const QuietAccessibility quiet;
        days->setFocus(Qt::OtherFocusReason);
        const QDate first(calendar->yearShown(), calendar->monthShown(), 1);
        calendar->setSelectedDate(
            first.addDays(std::min(calendar->selectedDate().day(), first.daysInMonth()) - 1));
    }
    if (QAccessible::isActive()) {
        // The names that changed unheard: the grid's, and the month button's on a new month.
        QAccessibleEvent grid(days, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&grid);
        if (auto* month = calendar->findChild<QToolButton*>(QStringLiteral("qt_calendar_monthbutton"))) {
            QAccessibleEvent renamed(month, QAccessible::NameChanged);
            QAccessible::updateAccessibility(&renamed);
        }
    }
    announce_current_cell(days);
}

// The keys of a calendar's year field: Enter takes the year typed, Escape leaves the shown one;
// either way the keyboard is on the days again (Qt leaves it on the month bar's first button).
class YearKeys : public QObject {
  public:
    YearKeys(QSpinBox* year, QCalendarWidget* calendar, QTableView* days)
        : QObject(year), calendar_(calendar), days_(days) {
        year->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        auto* year = static_cast<QSpinBox*>(watched);
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool cancel = key->matches(QKeySequence::Cancel);
        if (!cancel && key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
        if (cancel) year->setValue(calendar_->yearShown());
        // The field ends its editing (the page turns to its year) as it loses the focus.
        land_on_days(calendar_, days_);
        return true;
    }

  private:
    QCalendarWidget* calendar_;
    QTableView* days_;
};

// A calendar's menu of months, heard on the shown month as it opens. A month chosen in it is heard
// as the keyboard lands on its day: the month button taking the focus back as the menu closes, and
// Qt's turn of the page (which moves the grid's current cell while it still tells the month left),
// say nothing.
class MonthMenu : public QObject {
  public:
    MonthMenu(QToolButton* button, QMenu* menu, QCalendarWidget* calendar, QTableView* days)
        : QObject(menu), calendar_(calendar) {
        menu->installEventFilter(this);
        // The button tells the month chosen after the menu has, and after Qt has turned the page.
        QObject::connect(button, &QToolButton::triggered, this, [this, days] {
            choosing_.reset();
            land_on_days(calendar_, days);
        });
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const bool choose = (event->type() == QEvent::KeyPress &&
                             [key = static_cast<QKeyEvent*>(event)->key()] {
                                 return key == Qt::Key_Return || key == Qt::Key_Enter ||
                                        key == Qt::Key_Space || key == Qt::Key_Select;
                             }()) ||
                            event->type() == QEvent::MouseButtonRelease;
        if (choose && !choosing_) {
            // Until the month is taken; a key or click that takes none is heard again at once.
            choosing_.emplace();
            QMetaObject::invokeMethod(
                this, [this] { choosing_.reset(); }, Qt::QueuedConnection);
        }
        if (event->type() != QEvent::Show) return false;
        auto* menu = static_cast<QMenu*>(watched);
        // Once the menu stands open: its opening chooses no entry of its own.
        QMetaObject::invokeMethod(
            menu,
            [menu, calendar = calendar_] {
                for (QAction* action : menu->actions())
                    if (action->data().toInt() == calendar->monthShown() && action->isEnabled()) {
                        menu->setActiveAction(action);
                        return;
                    }
            },
            Qt::QueuedConnection);
        return false;
    }

  private:
    QCalendarWidget* calendar_;
    std::optional<QuietAccessibility> choosing_;
};
}  // namespace

QuietAccessibility::QuietAccessibility() : before_(QAccessible::installUpdateHandler(&drop)) {}

QuietAccessibility::~QuietAccessibility() { QAccessible::installUpdateHandler(before_); }

void QuietAccessibility::drop(QAccessibleEvent*) {}

void name_calendar(QWidget* popup, QCalendarWidget* calendar, const QString& purpose) {
    popup->setWindowTitle(purpose);
    popup->setAccessibleName(purpose);
    calendar->setAccessibleName(purpose);
    // The month arrows are icons only: their names say where they go, in the calendar's language.
    const QLocale locale = calendar->locale();
    auto* prev = calendar->findChild<QToolButton*>(QStringLiteral("qt_calendar_prevmonth"));
    auto* next = calendar->findChild<QToolButton*>(QStringLiteral("qt_calendar_nextmonth"));
    if (prev) prev->setAccessibleName(text_of("prev_month", locale));
    if (next) next->setAccessibleName(text_of("next_month", locale));
    auto* days = calendar->findChild<QTableView*>(QStringLiteral("qt_calendar_calendarview"));
    auto* month = calendar->findChild<QToolButton*>(QStringLiteral("qt_calendar_monthbutton"));
    QMenu* months = month ? month->menu() : nullptr;
    auto* year = calendar->findChild<QSpinBox*>(QStringLiteral("qt_calendar_yearedit"));
    if (months) months->setAccessibleName(text_of("calendar_month", locale));
    if (year) year->setAccessibleName(text_of("calendar_year", locale));
    // The month bar is the keyboard's too: Tab goes round the previous month, the month's menu, the
    // year, the next month and the days, in the order they stand. A click on the bar leaves the
    // focus on the days, where the arrows go on moving the day.
    QWidget* round[] = {
        prev, month, calendar->findChild<QToolButton*>(QStringLiteral("qt_calendar_yearbutton")), next, days};
    QWidget* before = nullptr;
    for (QWidget* stop : round) {
        if (!stop) continue;
        if (stop != days) stop->setFocusPolicy(Qt::TabFocus);
        if (before) QWidget::setTabOrder(before, stop);
        before = stop;
    }
    if (!days) return;
    days->setProperty("calendar_purpose", purpose);
    auto name = [days, calendar] {
        days->setAccessibleName(days->property("calendar_purpose").toString() + QStringLiteral(": ") +
                                calendar->locale().toString(calendar->selectedDate(), QLocale::LongFormat));
    };
    name();
    // Each opening is heard on its day with the month and year.
    days->setProperty("calendar_shown_day", calendar->selectedDate());
    days->setProperty("calendar_month_turned", true);
    if (days->property("calendar_named").toBool()) return;
    days->setProperty("calendar_named", true);
    QObject::connect(calendar, &QCalendarWidget::selectionChanged, days, name);
    read_days_with_month(calendar, days);
    if (months) new MonthMenu(month, months, calendar, days);
    if (year) new YearKeys(year, calendar, days);
}

DateButton::DateButton(DateButtonOptions options, QWidget* parent)
    : QPushButton(parent), options_(std::move(options)) {
    setIcon(ui::icon(kCalendarIcon, BLUE_GREY_700.q(), 18));
    setIconSize(QSize(18, 18));
    setCursor(Qt::PointingHandCursor);
    setProperty("icon_name", kCalendarIcon);
    if (options_.pill) style::set_look(this, style::look::date_button);
    if (options_.min_height > 0) setMinimumHeight(options_.min_height);
    connect(this, &QPushButton::clicked, this, &DateButton::open_calendar);
}

void DateButton::set_date(const QDate& date) {
    date_ = date;
    setText(options_.form ? options_.form(date) : date.toString(Qt::ISODate));
    if (!purpose_.isEmpty()) setAccessibleName(purpose_ + QStringLiteral(": ") + text());
}

void DateButton::set_purpose(const QString& purpose) {
    purpose_ = purpose;
    setAccessibleName(purpose_.isEmpty() ? QString() : purpose_ + QStringLiteral(": ") + text());
}

void DateButton::pick(const QDate& date) {
    set_date(date);
    emit picked(date);
}

void DateButton::set_form(DateForm form, const QLocale& locale) {
    options_.form = std::move(form);
    options_.locale = locale;
    if (date_.isValid()) set_date(date_);
}

void DateButton::set_usable(bool usable) {
    setEnabled(usable);
    const QColor color = (usable ? BLUE_GREY_700 : BLUE_GREY_300).q();
    setIcon(ui::icon(kCalendarIcon, color, iconSize().width()));
    setProperty("icon_color", color);
    // The pill's text colour follows its :disabled rule; the plain button's follows its palette.
    if (!options_.pill) {
        ui::style::change_own_look(this, [&] {
            QPalette palette = this->palette();
            palette.setColor(QPalette::ButtonText, color);
            setPalette(palette);
        });
    }
}

void DateButton::open_calendar() {
    auto* popup = new CalendarPopup(this);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setObjectName(QStringLiteral("date_picker"));
    auto* lay = new QVBoxLayout(popup);
    lay->setContentsMargins(4, 4, 4, 4);
    QCalendarWidget* calendar = nullptr;
    {
        // The first day heard is the button's own, as the calendar takes the focus.
        const ui::QuietAccessibility quiet;
        calendar = new QCalendarWidget(popup);
        calendar->setObjectName(QStringLiteral("date_picker_calendar"));
        calendar->setLocale(options_.locale);
        if (date_.isValid()) calendar->setSelectedDate(date_);
        calendar->setGridVisible(false);
        lay->addWidget(calendar);
        ui::name_calendar(popup, calendar,
                          !toolTip().isEmpty()          ? toolTip()
                          : !accessibleName().isEmpty() ? accessibleName()
                                                        : text());
    }
    // A click, or Enter on the day reached with the arrows.
    auto picked = [this, popup](const QDate& d) {
        popup->give_back();
        pick(d);
    };
    connect(calendar, &QCalendarWidget::clicked, this, picked);
    connect(calendar, &QCalendarWidget::activated, this, picked);
    popup->move(mapToGlobal(QPoint(0, height())));
    popup->show();
    // The days take the arrows at once, Page Up and Page Down the months.
    calendar->setFocus(Qt::PopupFocusReason);
}

PeriodBar::PeriodBar(PeriodBarOptions options, QWidget* parent)
    : QWidget(parent), month_form_(std::move(options.month_form)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    if (options.spacing >= 0) row->setSpacing(options.spacing);
    prev_ = ui::icon_button(options.prev_icon, BLUE_GREY_700.q(), options.prev_tip, 22, this);
    next_ = ui::icon_button(options.next_icon, BLUE_GREY_700.q(), options.next_tip, 22, this);
    prev_->setObjectName(options.prev_name);
    next_->setObjectName(options.next_name);
    row->addWidget(prev_);
    if (month_form_) {
        month_ = ui::text_label(QString(), 13, false, BLUE_GREY_700.q(), this);
        row->addWidget(month_);
    } else {
        start_ = new DateButton(options.dates, this);
        end_ = new DateButton(options.dates, this);
        start_->setObjectName(options.start_name);
        end_->setObjectName(options.end_name);
        start_key_ = options.start_key;
        end_key_ = options.end_key;
        name_ends(options.dates.locale);
        row->addWidget(start_);
        row->addWidget(ui::text_label(QStringLiteral("-"), 13, true, QColor(), this));
        row->addWidget(end_);
        connect(start_, &DateButton::picked, this, [this](const QDate& d) {
            choose({to_datetime(d), period_.end});
        });
        connect(end_, &DateButton::picked, this, [this](const QDate& d) {
            choose({period_.start, to_datetime(d)});
        });
    }
    row->addWidget(next_);
    connect(prev_, &QToolButton::clicked, this, [this] { choose(formats::shift_month(period_.start, -1)); });
    connect(next_, &QToolButton::clicked, this, [this] { choose(formats::shift_month(period_.start, 1)); });
}

void PeriodBar::set_period(const formats::Period& period) {
    period_ = period;
    if (month_) month_->setText(month_form_(period.start.year, period.start.month));
    if (start_) start_->set_date(to_qdate(period.start));
    if (end_) end_->set_date(to_qdate(period.end));
}

void PeriodBar::set_form(DateForm form, const QLocale& locale) {
    if (!start_) return;
    start_->set_form(form, locale);
    end_->set_form(std::move(form), locale);
    name_ends(locale);
}

void PeriodBar::name_ends(const QLocale& locale) {
    if (!start_) return;
    start_->set_purpose(text_of(start_key_, locale));
    end_->set_purpose(text_of(end_key_, locale));
}

void PeriodBar::choose(const formats::Period& period) {
    set_period(period);
    emit changed(period_);
}

void PeriodBar::set_usable(bool usable) {
    const QColor color = (usable ? BLUE_GREY_700 : BLUE_GREY_300).q();
    for (QToolButton* arrow : {prev_, next_}) {
        arrow->setEnabled(usable);
        ui::set_button_icon(arrow, arrow->property("icon_name").toString(), color, arrow->iconSize().width());
    }
    if (start_) start_->set_usable(usable);
    if (end_) end_->set_usable(usable);
    if (month_) {
        month_->setEnabled(usable);
        ui::style::set_text_look(month_, 13, false, color);
    }
}

}  // namespace ui
