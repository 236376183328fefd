// The statistic card, the period controls and the date popup of the history screen.
#include "casebook/view/widgets.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "phrasebook/phrasebook.h"
#include "ui/icons.h"
#include "ui/pickers.h"
#include "ui/widgets.h"

namespace casebook {

namespace c = ui::color;

// Turns phrasebook entries into Qt strings, sets up the period bar and draws the statistic card. A
// bar is built with a provisional language and can be given another at any time through the same
// function. A card is a header row, with a title between optional side slots, above a value; the
// slots are remembered as they are added, and the mouse handler later uses their places to tell a
// click on the card from one on its lock or box.
QString tr_key(std::string_view key, std::string_view lang) { return qs(phrasebook::get_t(key, lang)); }
QString tr_upper(std::string_view key, std::string_view lang) {
    return qs(formats::upper(phrasebook::get_t(key, lang)));
}

// ---- Period controls ----------------------------------------------------------------------------

void set_period_language(ui::PeriodBar* bar, const std::string& lang, const std::string& tooth_system) {
    // The formatter captures copies of both strings, because the bar keeps it after this call's
    // references have gone. For the locale, "uk" gives Ukrainian and any other code falls back to
    // English.
    bar->set_form(
        [lang, tooth_system](const QDate& d) {
            return qs(format_date_for_display({d.year(), d.month(), d.day()}, tooth_system, lang));
        },
        QLocale(lang == "uk" ? QLocale::Ukrainian : QLocale::English));
    bar->prev_button()->setAccessibleName(tr_key("prev_month", lang));
    bar->next_button()->setAccessibleName(tr_key("next_month", lang));
}

ui::PeriodBar* make_period_bar(const QString& prefix, int spacing, QWidget* parent) {
    ui::PeriodBarOptions options;
    // The prefix goes in front of the default names, so with "stats_" the four names begin with
    // "stats_" and differ from those of a bar made with another prefix.
    options.prev_name = prefix + options.prev_name;
    options.start_name = prefix + options.start_name;
    options.end_name = prefix + options.end_name;
    options.next_name = prefix + options.next_name;
    options.spacing = spacing;
    auto* bar = new ui::PeriodBar(options, parent);
    set_period_language(bar, "en", "US");
    return bar;
}

// ---- StatCard --------------------------------------------------------------------------------

StatCard::StatCard(const QString& key, const c::Rgb& value_color, QCheckBox* box, bool show_lock,
                   QWidget* parent)
    : QFrame(parent) {
    // A key of "total" gives the object name "total_card", while the card_key property holds the
    // bare "total".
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
    // Adds a fixed 25 by 20 holder to the header, left empty when there is no content. The order
    // of calls matters: the first holder is the left one, and the mouse handler looks for the lock
    // there.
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
        ui::make_pressable(lock_, [this] { emit lock_clicked(); });
        slot(lock_);
    } else if (box) {
        // An empty slot on the left balances the box on the right, 25 pixels each, so the title
        // stays centred.
        slot(nullptr);
    }
    title_ = new QLabel(this);
    title_->setAlignment(Qt::AlignCenter);
    title_->setStyleSheet(
        QStringLiteral("font-size: 11px; font-weight: bold; color: %1; background: transparent;")
            .arg(c::GREY_700.css()));
    header->addWidget(title_, 1);
    if (box) {
        // The card takes ownership of the box here, so the box is destroyed along with it.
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
    ui::make_pressable(this, [this] { emit clicked(); });
}

void StatCard::set_lock_name(const QString& name) {
    if (lock_) lock_->setAccessibleName(name);
}

void StatCard::set_marked(bool marked, const c::Rgb& background, const c::Rgb& border) {
    marked_ = marked;
    // The colours passed in count only for a marked card; an unmarked one goes back to white with
    // the plain outline, whatever the caller gave.
    const c::Rgb& bg = marked ? background : c::WHITE;
    const c::Rgb& line = marked ? border : c::OUTLINE_VARIANT;
    // Qt style sheets write the namespace separator as two hyphens, so this selector must follow
    // any change of the class name or namespace. Naming the class also keeps the border off the
    // labels inside.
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
    // The icon's name is stored beside the pixmap, so the state shown can be read back without
    // comparing images.
    lock_->setProperty("icon_name", name);
}

void StatCard::mouseReleaseEvent(QMouseEvent* event) {
    QPoint at = event->position().toPoint();
    bool in_slot = false;
    // The holders are children of the card, so their geometry and the event position share the
    // same coordinates.
    for (auto* holder : slots_) in_slot = in_slot || holder->geometry().contains(at);
    // A press dragged off the card still delivers its release here, with a position outside the
    // rectangle, and must not count as a click.
    if (event->button() == Qt::LeftButton && rect().contains(at) && !in_slot) emit clicked();
    // The front slot belongs to the lock only on a card built with one; with just a box it is the
    // empty filler, hence the test of lock_.
    if (event->button() == Qt::LeftButton && lock_ && !slots_.empty() &&
        slots_.front()->geometry().contains(at))
        emit lock_clicked();
    QFrame::mouseReleaseEvent(event);
}

}  // namespace casebook
