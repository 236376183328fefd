// The statistic card, the period controls and the date popup of the history screen.
#include "casebook/view/widgets.h"

#include <QCalendarWidget>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

#include "phrasebook/phrasebook.h"
#include "ui/icons.h"
#include "ui/widgets.h"

namespace casebook {

namespace c = ui::color;

QString tr_key(std::string_view key, std::string_view lang) { return qs(phrasebook::get_t(key, lang)); }
QString tr_upper(std::string_view key, std::string_view lang) {
    return qs(formats::upper(phrasebook::get_t(key, lang)));
}

void pick_date(QWidget* anchor, const DateTime& initial, std::string_view lang,
               std::function<void(const DateTime&)> picked) {
    auto* menu = new QMenu(anchor);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setObjectName(QStringLiteral("date_picker"));
    auto* calendar = new QCalendarWidget(menu);
    calendar->setObjectName(QStringLiteral("date_picker_calendar"));
    calendar->setLocale(QLocale(lang == "uk" ? QLocale::Ukrainian : QLocale::English));
    calendar->setSelectedDate(QDate(initial.year, initial.month, initial.day));
    calendar->setGridVisible(false);
    auto* action = new QWidgetAction(menu);
    action->setDefaultWidget(calendar);
    menu->addAction(action);
    QObject::connect(calendar, &QCalendarWidget::clicked, menu, [menu, picked](const QDate& d) {
        menu->close();
        picked(DateTime{d.year(), d.month(), d.day()});
    });
    menu->popup(anchor->mapToGlobal(QPoint(0, anchor->height())));
}

// ---- Period controls ----------------------------------------------------------------------------

namespace {

QPushButton* date_button(QWidget* parent) {
    auto* b = new QPushButton(parent);
    b->setIcon(ui::icon(QStringLiteral("CALENDAR_MONTH"), c::BLUE_GREY_700.q(), 18));
    b->setIconSize(QSize(18, 18));
    b->setCursor(Qt::PointingHandCursor);
    b->setProperty("icon_name", QStringLiteral("CALENDAR_MONTH"));
    b->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 16px;"
                       " padding: 6px 14px; } QPushButton:disabled { color: %3; }")
            .arg(c::WHITE.css(), c::BLUE_GREY_700.css(), c::BLUE_GREY_300.css()));
    return b;
}

}  // namespace

PeriodBar::PeriodBar(const QString& prefix, int spacing, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    auto* prev =
        ui::icon_button(QStringLiteral("CHEVRON_LEFT_ROUNDED"), c::BLUE_GREY_700.q(), QString(), 22, this);
    auto* start = date_button(this);
    auto* end = date_button(this);
    auto* next =
        ui::icon_button(QStringLiteral("CHEVRON_RIGHT_ROUNDED"), c::BLUE_GREY_700.q(), QString(), 22, this);
    prev->setObjectName(prefix + QStringLiteral("prev_month_btn"));
    start->setObjectName(prefix + QStringLiteral("start_date_btn"));
    end->setObjectName(prefix + QStringLiteral("end_date_btn"));
    next->setObjectName(prefix + QStringLiteral("next_month_btn"));
    auto* dash = ui::text_label(QStringLiteral("-"), 13, true, QColor(), this);
    for (QWidget* w : std::initializer_list<QWidget*>{prev, start, dash, end, next}) row->addWidget(w);
    buttons_ = {prev, start, end, next};
    connect(prev, &QToolButton::clicked, this, [this] { choose(shift_month(period_.start, -1)); });
    connect(next, &QToolButton::clicked, this, [this] { choose(shift_month(period_.start, 1)); });
    connect(start, &QPushButton::clicked, this, [this, start] {
        pick_date(start, period_.start, lang_, [this](const DateTime& d) { choose({d, period_.end}); });
    });
    connect(end, &QPushButton::clicked, this, [this, end] {
        pick_date(end, period_.end, lang_, [this](const DateTime& d) { choose({period_.start, d}); });
    });
}

void PeriodBar::set_period(const Period& period) {
    period_ = period;
    buttons_[1]->setText(qs(format_date_for_display(period_.start, tooth_system_, lang_)));
    buttons_[2]->setText(qs(format_date_for_display(period_.end, tooth_system_, lang_)));
}

void PeriodBar::set_language(const std::string& lang, const std::string& tooth_system) {
    lang_ = lang;
    tooth_system_ = tooth_system;
    set_period(period_);
}

void PeriodBar::choose(const Period& period) {
    set_period(period);
    emit changed(period);
}

void PeriodBar::set_usable(bool usable) {
    const c::Rgb& color = usable ? c::BLUE_GREY_700 : c::BLUE_GREY_300;
    for (auto* b : buttons_) {
        b->setEnabled(usable);
        QString name = b->property("icon_name").toString();
        int size = b->iconSize().width();
        if (auto* tool = qobject_cast<QToolButton*>(b)) {
            ui::set_button_icon(tool, name, color.q(), size);
        } else {
            b->setIcon(ui::icon(name, color.q(), size));
            b->setProperty("icon_color", color.q());
        }
    }
}

// ---- StatCard --------------------------------------------------------------------------------

StatCard::StatCard(const QString& key, const c::Rgb& value_color, QCheckBox* box, bool show_lock,
                   QWidget* parent)
    : QFrame(parent) {
    setObjectName(key + QStringLiteral("_card"));
    setProperty("card_key", key);
    setFixedHeight(65);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(5, 5, 5, 5);
    column->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setSpacing(0);
    auto slot = [&](QWidget* content) {
        auto* holder = new QWidget(this);
        holder->setFixedSize(25, 20);
        auto* l = new QHBoxLayout(holder);
        l->setContentsMargins(0, 0, 0, 0);
        if (content) l->addWidget(content, 0, Qt::AlignCenter);
        header->addWidget(holder);
        slots_.push_back(holder);
    };
    if (show_lock) {
        lock_ = ui::icon_label(QStringLiteral("LOCK_OPEN_ROUNDED"), c::BLUE_GREY_400.q(), 14, this);
        lock_->setObjectName(QStringLiteral("lock"));
        slot(lock_);
    } else if (box) {
        slot(nullptr);
    }
    title_ = new QLabel(this);
    title_->setAlignment(Qt::AlignCenter);
    title_->setStyleSheet(
        QStringLiteral("font-size: 11px; font-weight: bold; color: %1; background: transparent;")
            .arg(c::GREY_700.css()));
    header->addWidget(title_, 1);
    if (box) {
        box->setParent(this);
        slot(box);
    }
    column->addLayout(header);
    value_ = new QLabel(this);
    value_->setObjectName(QStringLiteral("value"));
    value_->setAlignment(Qt::AlignCenter);
    value_->setStyleSheet(
        QStringLiteral("font-size: 15px; font-weight: bold; color: %1; background: transparent;")
            .arg(value_color.css()));
    column->addWidget(value_);
    set_marked(false);
}

void StatCard::set_marked(bool marked, const c::Rgb& background, const c::Rgb& border) {
    marked_ = marked;
    const c::Rgb& bg = marked ? background : c::WHITE;
    const c::Rgb& line = marked ? border : c::OUTLINE_VARIANT;
    setStyleSheet(
        QStringLiteral("casebook--StatCard { background: %1; border: %2px solid %3; border-radius: 10px; }")
            .arg(bg.css())
            .arg(marked ? 2 : 1)
            .arg(line.css()));
}

void StatCard::set_locked(bool locked) {
    if (!lock_) return;
    QString name = locked ? QStringLiteral("LOCK_OUTLINE") : QStringLiteral("LOCK_OPEN_ROUNDED");
    lock_->setPixmap(ui::icon_pixmap(name, c::BLUE_GREY_400.q(), 14));
    lock_->setProperty("icon_name", name);
}

void StatCard::mouseReleaseEvent(QMouseEvent* event) {
    QPoint at = event->position().toPoint();
    bool in_slot = false;
    for (auto* holder : slots_) in_slot = in_slot || holder->geometry().contains(at);
    if (event->button() == Qt::LeftButton && rect().contains(at) && !in_slot) emit clicked();
    if (event->button() == Qt::LeftButton && lock_ && !slots_.empty() && slots_.front()->geometry().contains(at))
        emit lock_clicked();
    QFrame::mouseReleaseEvent(event);
}

}  // namespace casebook
