#include "ui/card_shadow.h"

#include <QEvent>
#include <QHash>
#include <QMargins>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QWidget>
#include <cmath>
#include <tuple>

// Qt's own blur, exported by Qt Widgets: the one its drop shadow effect runs, so that the shadow
// made here is the effect's to the grey level.
void qt_blurImage(QPainter* p, QImage& blurImage, qreal radius, bool quality, bool alphaOnly, int transposed);

namespace ui {
namespace {

// A card's shadow made whole, in device pixels, the way the drop shadow effect makes it: the
// card's outline drawn into a picture padded by the effect's bounding rectangle and the blur's
// reach, its alpha blurred, then filled with the colour.
ShadowPicture make_whole(QSize card, const ShadowLook& look, qreal dpr) {
    const int b = std::max(0, static_cast<int>(std::lround(look.blur_radius * dpr)));
    const QPoint o(static_cast<int>(std::lround(look.offset.x() * dpr)),
                   static_cast<int>(std::lround(look.offset.y() * dpr)));
    const QRect s(QPoint(0, 0), card);
    const QRect padded = s.united(s.translated(o).adjusted(-b, -b, b, b));
    QImage outline(padded.size() + QSize(2 * b, 2 * b), QImage::Format_ARGB32_Premultiplied);
    outline.fill(0);
    {
        QPainter p(&outline);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.translate(QPoint(b, b) + o - padded.topLeft());
        const qreal r = look.corner_radius * dpr;
        p.drawRoundedRect(QRectF(s), r, r);
    }
    QImage shadow(outline.size(), QImage::Format_ARGB32_Premultiplied);
    shadow.fill(0);
    {
        QPainter p(&shadow);
        qt_blurImage(&p, outline, b, false, true, 0);
    }
    {
        QPainter p(&shadow);
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(shadow.rect(), look.color);
    }
    return {shadow, padded.topLeft() - QPoint(b, b)};
}

QSize device_size(QSize logical, qreal dpr) {
    return {static_cast<int>(std::lround(logical.width() * dpr)),
            static_cast<int>(std::lround(logical.height() * dpr))};
}

// Past this distance from a corner (device pixels) the blurred outline is the same along a side,
// whatever the card's length: a picture of a card of twice this size (of the same evenness, which
// the blur's halving sees) holds every part of a larger card's shadow.
constexpr int kReach = 128;

struct Key {
    int blur, ox, oy, corner;
    QRgb color;
    qreal dpr;
    int w, h;  // the evenness of a large card's size, or a small card's size
    bool operator==(const Key&) const = default;
};
size_t qHash(const Key& k, size_t seed = 0) {
    return qHashMulti(seed, k.blur, k.ox, k.oy, k.corner, k.color, k.dpr, k.w, k.h);
}

// The pictures made so far. A window has a few cards; small cards of many sizes are few too.
const ShadowPicture& picture_for(QSize card, const ShadowLook& look, qreal dpr, bool* stretched) {
    static QHash<Key, ShadowPicture> made;
    const bool large = card.width() >= 2 * kReach && card.height() >= 2 * kReach;
    *stretched = large;
    const QSize made_size =
        large ? QSize(2 * kReach + card.width() % 2, 2 * kReach + card.height() % 2) : card;
    const Key key{look.blur_radius,   look.offset.x(),   look.offset.y(),
                  look.corner_radius, look.color.rgba(), dpr,
                  made_size.width(),  made_size.height()};
    auto found = made.find(key);
    if (found != made.end()) return *found;
    if (made.size() > 64) made.clear();
    return *made.insert(key, make_whole(made_size, look, dpr));
}

// Draws the shadow of a card of `card` device pixels whose top left corner lies at `at`:
// a large card's picture is cut in three columns and three rows around its middle line, and the
// middle stretched; the middle piece lies under the card and is left out.
void draw_shadow(QPainter& p, QPoint at, QSize card, const ShadowLook& look, qreal dpr) {
    bool stretched = false;
    const ShadowPicture& pic = picture_for(card, look, dpr, &stretched);
    at += pic.origin;
    if (!stretched) {
        p.drawImage(at, pic.image);
        return;
    }
    const QSize whole = pic.image.size();
    // The column and row of the picture that runs along the middle of the card's sides.
    const QPoint mid = QPoint(kReach, kReach) - pic.origin;
    const int extra_w = card.width() - (2 * kReach + card.width() % 2);
    const int extra_h = card.height() - (2 * kReach + card.height() % 2);
    // Source spans (start, length) and target spans of the three columns, then the three rows.
    const int sx[3][2] = {{0, mid.x()}, {mid.x(), 1}, {mid.x() + 1, whole.width() - mid.x() - 1}};
    const int tx[3][2] = {{0, mid.x()}, {mid.x(), 1 + extra_w}, {mid.x() + 1 + extra_w, sx[2][1]}};
    const int sy[3][2] = {{0, mid.y()}, {mid.y(), 1}, {mid.y() + 1, whole.height() - mid.y() - 1}};
    const int ty[3][2] = {{0, mid.y()}, {mid.y(), 1 + extra_h}, {mid.y() + 1 + extra_h, sy[2][1]}};
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) {
            if (row == 1 && col == 1) continue;
            const QRect target(at.x() + tx[col][0], at.y() + ty[row][0], tx[col][1], ty[row][1]);
            const QRect source(sx[col][0], sy[row][0], sx[col][1], sy[row][1]);
            if (target.isEmpty() || source.isEmpty()) continue;
            p.drawImage(target, pic.image, source);
        }
}

// How far the shadow reaches out of the card on each side, in logical pixels.
QMargins reach_of(const ShadowLook& look) {
    const ShadowPicture pic = make_whole(QSize(1, 1), look, 1.0);
    return {-pic.origin.x(), -pic.origin.y(), pic.image.width() - 1 + pic.origin.x(),
            pic.image.height() - 1 + pic.origin.y()};
}

// The widget that paints one card's shadow, right below the card in the card's parent; it follows
// the card through the card's own events and never takes a click or the focus.
class CardShadow : public QWidget {
  public:
    CardShadow(QWidget* card, const ShadowLook& look) : card_(card), look_(look), reach_(reach_of(look)) {
        setObjectName(QStringLiteral("card_shadow"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        card->installEventFilter(this);
        QObject::connect(card, &QObject::destroyed, this, [this] { delete this; });
        follow_parent();
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != card_) return false;
        switch (event->type()) {
            case QEvent::ParentChange:
                follow_parent();
                break;
            case QEvent::Move:
            case QEvent::Resize:
                place();
                break;
            case QEvent::Show:
            case QEvent::Hide:
                show_as_card();
                break;
            case QEvent::ZOrderChange:
                if (parentWidget()) stackUnder(card_);
                break;
            default:
                break;
        }
        return false;
    }

    void paintEvent(QPaintEvent*) override {
        if (!card_) return;
        const qreal dpr = devicePixelRatioF();
        QPainter p(this);
        if (dpr != 1.0) p.scale(1.0 / dpr, 1.0 / dpr);
        // This widget's corner lies `reach_` out of the card's, the picture's `origin` out of it.
        const QPoint corner(static_cast<int>(std::lround(reach_.left() * dpr)),
                            static_cast<int>(std::lround(reach_.top() * dpr)));
        draw_shadow(p, corner, device_size(card_->size(), dpr), look_, dpr);
    }

  private:
    void follow_parent() {
        QWidget* parent = card_->parentWidget();
        if (parent != parentWidget()) setParent(parent);  // hides this widget
        if (!parent) return hide();
        place();
        stackUnder(card_);
        show_as_card();
    }
    void place() { setGeometry(card_->geometry().marginsAdded(reach_)); }
    void show_as_card() {
        if (!parentWidget()) return;
        if (card_->isHidden()) return hide();
        place();
        stackUnder(card_);
        show();
    }

    QPointer<QWidget> card_;
    ShadowLook look_;
    QMargins reach_;
};

}  // namespace

ShadowLook card_shadow_look() { return {}; }

void add_card_shadow(QWidget* card, const ShadowLook& look) { new CardShadow(card, look); }

ShadowPicture card_shadow_picture(QSize size, const ShadowLook& look, qreal device_pixel_ratio) {
    const qreal dpr = device_pixel_ratio;
    const QSize card = device_size(size, dpr);
    bool stretched = false;
    const ShadowPicture& pic = picture_for(card, look, dpr, &stretched);
    const QSize made =
        stretched ? QSize(2 * kReach + card.width() % 2, 2 * kReach + card.height() % 2) : card;
    QImage image(card + pic.image.size() - made, QImage::Format_ARGB32_Premultiplied);
    image.fill(0);
    {
        QPainter p(&image);
        draw_shadow(p, -pic.origin, card, look, dpr);
    }
    image.setDevicePixelRatio(dpr);
    return {image, pic.origin};
}

}  // namespace ui
