// The statistic card, the date popup and the small painting helpers of the history screen.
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

QString tr_key(std::string_view key, std::string_view lang) { return qs(phrasebook::get_t(key, lang)); }
QString tr_upper(std::string_view key, std::string_view lang) {
    return qs(formats::upper(phrasebook::get_t(key, lang)));
}

// ---- Period controls ----------------------------------------------------------------------------

void set_period_language(ui::PeriodBar* bar, const std::string& lang, const std::string& tooth_system) {
    bar->set_form(
        [lang, tooth_system](const QDate& d) {
            return qs(format_date_for_display({d.year(), d.month(), d.day()}, tooth_system, lang));
        },
        QLocale(lang == "uk" ? QLocale::Ukrainian : QLocale::English));
}

ui::PeriodBar* make_period_bar(const QString& prefix, int spacing, QWidget* parent) {
    ui::PeriodBarOptions options;
    options.prev_name = prefix + options.prev_name;
    options.start_name = prefix + options.start_name;
    options.end_name = prefix + options.end_name;
    options.next_name = prefix + options.next_name;
    options.spacing = spacing;
    auto* bar = new ui::PeriodBar(options, parent);
    set_period_language(bar, "en", "US");
    return bar;
}

// ---- Payment marks of the table ------------------------------------------------------------------

PaymentPainted::PaymentPainted(int paid, QWidget* parent) : QWidget(parent), paid_(paid) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void PaymentPainted::set_paid(int paid) {
    paid_ = paid;
    update();
}

void PaidMark::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

void PaidMark::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF box(width() / 2.0 - 7.5, height() / 2.0 - 7.5, 15, 15);
    if (paid_ != 1 && paid_ != 2) {
        p.setPen(QPen(c::BLUE_GREY_400.q(), 1.5));
        p.drawRoundedRect(box, 2, 2);
        return;
    }
    QColor fill = paid_ == 1 ? c::GREEN_600.q() : c::BLUE_600.q();
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(box, 2, 2);
    p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (paid_ == 1)
        p.drawPolyline(QPolygonF({box.topLeft() + QPointF(3.5, 8), box.topLeft() + QPointF(6.5, 11),
                                  box.topLeft() + QPointF(12, 4.5)}));
    else
        p.drawLine(box.topLeft() + QPointF(3.5, 7.5), box.topLeft() + QPointF(11.5, 7.5));
}

TotalBadge::TotalBadge(const QString& text, int paid, QWidget* parent)
    : PaymentPainted(paid, parent), text_(text) {
    QFont f = font();
    f.setBold(true);
    f.setPixelSize(12);
    setFont(f);
}

void TotalBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const c::Rgb& bg = paid_ == 1 ? c::GREEN_50 : paid_ == 2 ? c::BLUE_50 : c::RED_50;
    const c::Rgb& border = paid_ == 1 ? c::GREEN_200 : paid_ == 2 ? c::BLUE_200 : c::RED_200;
    const c::Rgb& ink = paid_ == 1 ? c::GREEN_800 : paid_ == 2 ? c::BLUE_800 : c::RED_800;
    QFontMetrics fm(font());
    QRectF box(2.5, (height() - fm.height() - 6) / 2.0, fm.horizontalAdvance(text_) + 12, fm.height() + 6);
    p.setPen(QPen(border.q(), 1));
    p.setBrush(bg.q());
    p.drawRoundedRect(box, 6, 6);
    p.setPen(ink.q());
    p.drawText(box, Qt::AlignCenter, text_);
}

StageDates::StageDates(const std::vector<std::pair<DeliveryStage, std::string>>& lines, QWidget* parent)
    : QWidget(parent) {
    for (const auto& [stage, text] : lines) lines_.emplace_back(stage, qs(text));
    QFont f = font();
    f.setPixelSize(10);
    setFont(f);
    setAttribute(Qt::WA_TranslucentBackground);
}

QStringList StageDates::texts() const {
    QStringList out;
    for (const auto& line : lines_) out << line.second;
    return out;
}

void StageDates::paintEvent(QPaintEvent*) {
    static const QPixmap received =
        ui::icon_pixmap(QStringLiteral("MOVE_TO_INBOX"), c::BLUE_GREY_500.q(), 12);
    static const QPixmap tryin = ui::icon_pixmap(QStringLiteral("RULE_ROUNDED"), c::BLUE_GREY_500.q(), 12);
    static const QPixmap delivery = ui::icon_pixmap(QStringLiteral("OUTBOX"), c::BLUE_GREY_500.q(), 12);
    QPainter p(this);
    p.setPen(c::BLUE_GREY_800.q());
    const int line_height = 14;
    int total = static_cast<int>(lines_.size()) * line_height + (static_cast<int>(lines_.size()) - 1) * 2;
    int y = (height() - total) / 2;
    for (const auto& [stage, text] : lines_) {
        const QPixmap& icon = stage == DeliveryStage::received ? received
                              : stage == DeliveryStage::tryin  ? tryin
                                                               : delivery;
        p.drawPixmap(0, y + 1, icon);
        p.drawText(QRect(16, y, width() - 16, line_height), Qt::AlignLeft | Qt::AlignVCenter, text);
        y += line_height + 2;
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
