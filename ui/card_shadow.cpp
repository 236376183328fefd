#include "ui/card_shadow.h"

#include <QEvent>
#include <QHash>
#include <QMargins>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QWidget>
#include <cmath>
#include <vector>

// Qt's own blur, exported by Qt Widgets: the one its drop shadow effect runs, so that the shadow
// made here is the effect's to the grey level.
void qt_blurImage(QPainter* p, QImage& blurImage, qreal radius, bool quality, bool alphaOnly, int transposed);

namespace ui {
namespace {

// A shadow alone (premultiplied ARGB, device pixels) and where its top left corner lies from the
// card's.
struct ShadowPicture {
    QImage image;
    QPoint origin;
};

// Where the drop shadow effect's picture of a card of `card` lies, from the card's top left corner:
// the effect's bounding rectangle (the card and its shadow moved by `o` and grown by `b`), grown
// by the blur's reach `b` again.
QRect picture_rect(QSize card, int b, QPoint o) {
    const QRect s(QPoint(0, 0), card);
    return s.united(s.translated(o).adjusted(-b, -b, b, b)).adjusted(-b, -b, b, b);
}

// A card's shadow made whole, in device pixels, the way the drop shadow effect makes it: the
// card's outline drawn into a picture padded by the effect's bounding rectangle and the blur's
// reach, its alpha blurred, then filled with the colour.
ShadowPicture make_whole(QSize card, const ShadowLook& look, qreal dpr) {
    const int b = std::max(0, static_cast<int>(std::lround(look.blur_radius * dpr)));
    const QPoint o(static_cast<int>(std::lround(look.offset.x() * dpr)),
                   static_cast<int>(std::lround(look.offset.y() * dpr)));
    const QRect s(QPoint(0, 0), card);
    const QRect whole = picture_rect(card, b, o);
    QImage outline(whole.size(), QImage::Format_ARGB32_Premultiplied);
    outline.fill(0);
    {
        QPainter p(&outline);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.translate(o - whole.topLeft());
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
    return {shadow, whole.topLeft()};
}

QSize device_size(QSize logical, qreal dpr) {
    return {static_cast<int>(std::lround(logical.width() * dpr)),
            static_cast<int>(std::lround(logical.height() * dpr))};
}

// Past this distance from a corner (device pixels) the blurred outline is the same along a side,
// whatever the card's length. A large card's shadow is drawn from the picture of a card of twice
// this distance plus a stretch of `kSpan` pixels (of the same evenness as the card's size, which the
// blur's halving sees): its corners as they are, and its sides from that stretch, repeated.
constexpr int kReach = 64;
constexpr int kSpan = 64;

QSize made_size_for(QSize card) {
    const bool large = card.width() >= 2 * kReach + kSpan && card.height() >= 2 * kReach + kSpan;
    if (!large) return card;
    return {2 * kReach + kSpan + card.width() % 2, 2 * kReach + kSpan + card.height() % 2};
}

struct Key {
    int blur, ox, oy, corner;
    QRgb color;
    qreal dpr;
    int w, h;  // the size of the card the picture was made for
    bool operator==(const Key&) const = default;
};
size_t qHash(const Key& k, size_t seed = 0) {
    return qHashMulti(seed, k.blur, k.ox, k.oy, k.corner, k.color, k.dpr, k.w, k.h);
}

// The pictures made so far. A window has a few cards; small cards of many sizes are few too.
const ShadowPicture& picture_for(QSize made, const ShadowLook& look, qreal dpr) {
    static QHash<Key, ShadowPicture> pictures;
    const Key key{look.blur_radius,   look.offset.x(),   look.offset.y(),
                  look.corner_radius, look.color.rgba(), dpr,
                  made.width(),       made.height()};
    auto found = pictures.find(key);
    if (found != pictures.end()) return *found;
    if (pictures.size() > 64) pictures.clear();
    return *pictures.insert(key, make_whole(made, look, dpr));
}

// The spans (start and length in the picture, start in the target) that cover one direction: the
// part before the card's middle and the part after it as they are, the middle from the picture's
// stretch, repeated.
struct Span {
    int from, length, to;
};
std::vector<Span> spans(int whole, int mid, int extra) {
    std::vector<Span> out{{0, mid, 0}};
    int to = mid;
    for (int left = kSpan + extra; left > 0;) {
        const int n = std::min(left, kSpan);
        out.push_back({mid, n, to});
        to += n;
        left -= n;
    }
    out.push_back({mid + kSpan, whole - mid - kSpan, to});
    return out;
}

// Draws the shadow of a card of `card` device pixels whose top left corner lies at `at`. The part
// under the middle of a large card is left out: the card covers it.
void draw_shadow(QPainter& p, QPoint at, QSize card, const ShadowLook& look, qreal dpr) {
    const QSize made = made_size_for(card);
    const ShadowPicture& pic = picture_for(made, look, dpr);
    at += pic.origin;
    if (made == card) {
        p.drawImage(at, pic.image);
        return;
    }
    const QSize whole = pic.image.size();
    // Where the card's middle stretch begins in the picture.
    const QPoint mid = QPoint(kReach, kReach) - pic.origin;
    const auto columns = spans(whole.width(), mid.x(), card.width() - made.width());
    const auto rows = spans(whole.height(), mid.y(), card.height() - made.height());
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const bool inner = r > 0 && r + 1 < rows.size() && c > 0 && c + 1 < columns.size();
            if (inner) continue;
            const Span& col = columns[c];
            const Span& row = rows[r];
            if (col.length <= 0 || row.length <= 0) continue;
            p.drawImage(QPoint(at.x() + col.to, at.y() + row.to), pic.image,
                        QRect(col.from, row.from, col.length, row.length));
        }
}

// How far the shadow reaches out of the card on each side, in logical pixels.
QMargins reach_of(const ShadowLook& look) {
    const QRect r = picture_rect(QSize(1, 1), std::max(0, look.blur_radius), look.offset);
    return {-r.left(), -r.top(), r.right(), r.bottom()};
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

}  // namespace ui
