// The cards' shadow: it looks as the drop shadow effect that cards carried before drew it (within
// two grey levels, at every size, in a parent that clips it), it follows the card (a later parent,
// a move, a hide), and a change inside a card repaints only what changed, not the whole card.
#include <QApplication>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include "ui/card_shadow.h"
#include "ui/palette.h"
#include "ui/styles.h"
#include "ui/widgets.h"

namespace {
using namespace ui::color;

// The card as it was made before: the card look and the drop shadow effect.
QFrame* card_with_effect(QWidget* parent) {
    auto* frame = new QFrame(parent);
    ui::style::set_card_look(frame, WHITE.q());
    auto* shadow = new QGraphicsDropShadowEffect(frame);
    shadow->setBlurRadius(14);
    shadow->setOffset(0, 2);
    shadow->setColor(QColor(0, 0, 0, 50));
    frame->setGraphicsEffect(shadow);
    return frame;
}

// A page-coloured holder of `size` with one card at `place`, made by `make`, grabbed once shown and
// after `then` has run on the shown card.
QImage picture(QSize size, QRect place, const std::function<QWidget*(QWidget*)>& make,
               const std::function<void(QWidget*)>& then = {}) {
    QWidget window;
    window.resize(size + QSize(40, 40));
    auto* holder = new QWidget(&window);
    holder->setGeometry(QRect(QPoint(20, 20), size));
    holder->setAutoFillBackground(true);
    QPalette palette = holder->palette();
    palette.setColor(QPalette::Window, BLUE_GREY_50.q());
    holder->setPalette(palette);
    QWidget* card = make(holder);
    if (card) card->setGeometry(place);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return {};
    QCoreApplication::processEvents();
    if (then && card) {
        then(card);
        QCoreApplication::processEvents();
    }
    return holder->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The largest difference of one colour channel between two pictures of one size, -1 when the sizes
// differ.
int largest_difference(const QImage& a, const QImage& b) {
    if (a.size() != b.size() || a.isNull()) return -1;
    int most = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            most = std::max({most, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                             std::abs(qBlue(p) - qBlue(q))});
        }
    return most;
}

// Counts the paints of one widget.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

}  // namespace

class TestCardShadow : public QObject {
    Q_OBJECT
  private slots:
    void looks_as_the_effect_drew_it_data();
    void looks_as_the_effect_drew_it();
    void follows_its_card();
    void a_change_inside_repaints_only_what_changed();
};

void TestCardShadow::looks_as_the_effect_drew_it_data() {
    QTest::addColumn<QSize>("holder");
    QTest::addColumn<QRect>("place");
    // Large cards (their picture stretched along the sides) of even and odd sizes, small ones (a
    // picture of their own), a card against its holder's edges (the shadow cut there).
    QTest::newRow("editor's form card") << QSize(700, 760) << QRect(4, 4, 680, 740);
    QTest::newRow("odd width and height") << QSize(500, 420) << QRect(30, 30, 401, 333);
    QTest::newRow("odd width, even height") << QSize(500, 420) << QRect(31, 29, 399, 300);
    QTest::newRow("just large") << QSize(300, 300) << QRect(40, 40, 192, 193);
    QTest::newRow("just small") << QSize(300, 500) << QRect(40, 40, 191, 400);
    QTest::newRow("small") << QSize(300, 200) << QRect(40, 40, 120, 80);
    QTest::newRow("narrow and tall") << QSize(200, 600) << QRect(40, 30, 90, 500);
    QTest::newRow("wide and low") << QSize(800, 160) << QRect(40, 30, 700, 60);
    QTest::newRow("against the edges") << QSize(400, 300) << QRect(2, 0, 396, 299);
}

void TestCardShadow::looks_as_the_effect_drew_it() {
    QFETCH(QSize, holder);
    QFETCH(QRect, place);
    const QImage bare = picture(holder, place, [](QWidget* parent) {
        auto* frame = new QFrame(parent);
        ui::style::set_card_look(frame, WHITE.q());
        return frame;
    });
    const QImage before = picture(holder, place, card_with_effect);
    const QImage now = picture(holder, place, [](QWidget* parent) {
        QFrame* frame = ui::card_frame(WHITE.q(), 14, parent);
        return frame;
    });
    // The effect's shadow shows (a darker ring than the card alone)...
    QVERIFY(largest_difference(before, bare) >= 8);
    // ...and the card's own shadow is the same within two grey levels.
    const int most = largest_difference(before, now);
    QVERIFY2(most >= 0 && most <= 2, qPrintable(QString::number(most)));
}

void TestCardShadow::follows_its_card() {
    const QSize holder(420, 320);
    const QRect place(50, 40, 300, 220);
    const QImage before = picture(holder, place, card_with_effect);
    // A card made without a parent and put into a layout later, as screens make theirs.
    const QImage later = picture(holder, place, [&](QWidget* parent) {
        QWidget* card = ui::card(new QLabel, WHITE.q(), 14);
        card->setParent(parent);
        card->show();
        return card;
    });
    QVERIFY2(largest_difference(before, later) <= 2,
             qPrintable(QString::number(largest_difference(before, later))));
    // Moved and resized after it was shown.
    const QImage moved = picture(
        holder, QRect(10, 10, 100, 100),
        [](QWidget* parent) { return ui::card_frame(WHITE.q(), 14, parent); },
        [&](QWidget* card) { card->setGeometry(place); });
    QVERIFY2(largest_difference(before, moved) <= 2,
             qPrintable(QString::number(largest_difference(before, moved))));
    // Hidden: nothing of it stays on the holder.
    const QImage empty = picture(holder, place, [](QWidget*) { return nullptr; });
    const QImage hidden = picture(
        holder, place, [](QWidget* parent) { return ui::card_frame(WHITE.q(), 14, parent); },
        [](QWidget* card) { card->hide(); });
    QCOMPARE(largest_difference(empty, hidden), 0);
    // Gone with its card.
    QWidget parent;
    QFrame* card = ui::card_frame(WHITE.q(), 14, &parent);
    QVERIFY(parent.findChild<QWidget*>("card_shadow"));
    delete card;
    QVERIFY(!parent.findChild<QWidget*>("card_shadow"));
}

void TestCardShadow::a_change_inside_repaints_only_what_changed() {
    QWidget window;
    window.resize(600, 400);
    auto* lay = new QVBoxLayout(&window);
    auto* content = new QWidget;
    auto* inside = new QVBoxLayout(content);
    auto* changing = new QLabel(QStringLiteral("12:00"));
    auto* still = new QLabel(QStringLiteral("Шевченко Олена"));
    inside->addWidget(changing);
    inside->addWidget(still);
    lay->addWidget(ui::card(content, WHITE.q(), 14));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCoreApplication::processEvents();
    PaintCounter counter;
    still->installEventFilter(&counter);
    // A clock's text, a blinking cursor: one small widget of the card repaints.
    for (int i = 0; i < 3; ++i) {
        changing->setText(QStringLiteral("12:0%1").arg(i + 1));
        changing->repaint();
        QCoreApplication::processEvents();
    }
    QCOMPARE(counter.paints, 0);
}

QTEST_MAIN(TestCardShadow)
#include "test_card_shadow.moc"
