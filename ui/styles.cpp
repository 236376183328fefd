#include "ui/styles.h"

#include <QApplication>
#include <QFocusFrame>
#include <QLabel>
#include <QPalette>
#include <QPointer>
#include <QStyle>
#include <functional>

#include "ui/palette.h"

namespace ui::style {
using namespace ui::color;

namespace {

// The field's text sizes and outline widths that the window sheet offers.
constexpr int kFieldTextPx[] = {11, 12, 13, 14, 15, 16, 17, 18};
constexpr int kFieldBorderPx[] = {1, 2, 3};
// The backgrounds of cards that the window sheet offers.
constexpr Rgb kCardFills[] = {WHITE, GREY_50, GREY_100, BLUE_50};

QString field_rules() {
    const QString f = QStringLiteral("[qvStyle=\"field\"]");
    auto each = [&](const QString& suffix) {
        return QStringLiteral("QComboBox%1%2, QLineEdit%1%2, QPlainTextEdit%1%2").arg(f, suffix);
    };
    QString css =
        each(QString()) +
        QStringLiteral(
            "{ border:1px solid %1; border-radius:8px; padding:0 10px; background:white; color:%2; }")
            .arg(BLUE_400.css(), GREY_900.css());
    css += QStringLiteral("QPlainTextEdit%1{ padding:6px 6px; }").arg(f);
    for (int px : kFieldTextPx)
        css +=
            each(QStringLiteral("[qvTextPx=\"%1\"]").arg(px)) + QStringLiteral("{ font-size:%1px; }").arg(px);
    for (int px : kFieldBorderPx)
        css += each(QStringLiteral("[qvBorder=\"%1\"]").arg(px)) +
               QStringLiteral("{ border:%1px solid %2; }").arg(px).arg(BLUE_400.css());
    // Focus last: it wins over every outline width.
    css += each(QStringLiteral(":focus")) + QStringLiteral("{ border:2px solid %1; }").arg(BLUE_700.css());
    css += QStringLiteral("QComboBox%1::drop-down{ border:none; width:24px; }").arg(f);
    return css;
}

// The focus look of every control: one frame, drawn by the window sheet's focus rule, follows the
// focus around the window, whatever look the control itself has. Fields keep their own darker
// outline as well.
class FocusRing : public QObject {
  public:
    explicit FocusRing(QObject* parent) : QObject(parent) {}
    void follow(QWidget* now) {
        if (!now || now->isWindow() || !now->parentWidget()) {
            if (frame_) frame_->setWidget(nullptr);
            return;
        }
        if (!frame_) {
            frame_ = new QFocusFrame(now);
            frame_->setObjectName(QStringLiteral("focus_ring"));
        }
        frame_->setWidget(now);
        // Above its neighbours, which may stand close enough to cover the ring (the ring alone is
        // drawn: the frame's inside is masked out).
        frame_->raise();
    }

  private:
    QPointer<QFocusFrame> frame_;
};

}  // namespace

// Most widgets of a window are labels: no rule here names QLabel or its base QFrame by type, so a
// label's polish finds nothing to match (cards are found by their object name instead).
QString window_sheet() {
    QString css = field_rules();
    css += QStringLiteral(
               "QToolButton[qvStyle=\"icon_button\"]{ border:none; border-radius:18px; padding:6px; }"
               "QToolButton[qvStyle=\"icon_button\"]:hover{ background:%1; }")
               .arg(BLUE_50.css());
    css +=
        QStringLiteral(
            "QPushButton[qvStyle=\"primary\"]{ background:%1; color:white; border:none; border-radius:18px;"
            " padding:8px 16px; }"
            "QPushButton[qvStyle=\"flat\"]{ color:%1; border:none; padding:8px 12px; }")
            .arg(BLUE_700.css());
    css +=
        QStringLiteral(
            "QPushButton[qvStyle=\"date_button\"]{ background:%1; color:%2; border:none; border-radius:16px;"
            " padding:6px 14px; }"
            "QPushButton[qvStyle=\"date_button\"]:disabled{ color:%3; }")
            .arg(WHITE.css(), BLUE_GREY_700.css(), BLUE_GREY_300.css());
    for (const Rgb& fill : kCardFills)
        css += QStringLiteral("QFrame#card[qvFill=\"%1\"]{ background:%1; border-radius:12px; }")
                   .arg(fill.css());
    css += QStringLiteral("QDialog[qvStyle=\"dialog\"]{ background:white; }");
    // The one focus look of the window's controls.
    css += QStringLiteral("QFocusFrame{ border:2px solid %1; border-radius:4px; }").arg(BLUE_700.css());
    return css;
}

void install() {
    Q_ASSERT(qApp);
    // A later application object (after this one is gone) gets the sheet again.
    static QPointer<QCoreApplication> installed_on;
    if (installed_on == QCoreApplication::instance()) return;
    installed_on = QCoreApplication::instance();
    qApp->setStyleSheet(qApp->styleSheet() + window_sheet());
    auto* ring = new FocusRing(qApp);
    QObject::connect(qApp, &QApplication::focusChanged, ring,
                     [ring](QWidget*, QWidget* now) { ring->follow(now); });
    ring->follow(QApplication::focusWidget());
}

void set_look(QWidget* widget, const char* name) {
    install();
    if (widget->property(kLookProperty).toString() == QLatin1String(name)) return;
    widget->setProperty(kLookProperty, QString::fromLatin1(name));
    // A polished widget keeps the rules it matched until it is polished again.
    if (widget->testAttribute(Qt::WA_WState_Polished)) {
        widget->style()->unpolish(widget);
        widget->style()->polish(widget);
    }
}

void set_field_look(QWidget* field, int text_px, int border_px) {
    field->setProperty("qvTextPx", QString::number(text_px));
    field->setProperty("qvBorder", QString::number(border_px));
    if (field->property(kLookProperty).toString() == QLatin1String(look::field) &&
        field->testAttribute(Qt::WA_WState_Polished)) {
        field->style()->unpolish(field);
        field->style()->polish(field);
    }
    set_look(field, look::field);
}

bool set_card_look(QWidget* card, const QColor& background) {
    for (const Rgb& fill : kCardFills)
        if (fill.q() == background) {
            card->setObjectName(QStringLiteral("card"));
            card->setProperty("qvFill", fill.css());
            set_look(card, look::card);
            return true;
        }
    return false;
}

void change_own_look(QWidget* widget, const std::function<void()>& change) {
    // The style-sheet style keeps the font and palette a widget had when it was polished and puts
    // them back at every later polish: a polished widget is unpolished first and polished again
    // after, so that what it keeps is the new look.
    const bool polished = widget->testAttribute(Qt::WA_WState_Polished);
    if (polished) {
        widget->style()->unpolish(widget);
        // The font it keeps is recorded in this property at the first polish only.
        widget->setProperty("_q_styleSheetWidgetFont", QVariant());
    }
    change();
    if (polished) widget->style()->polish(widget);
}

void set_text_look(QLabel* label, int px, bool bold, const QColor& color, bool italic) {
    change_own_look(label, [&] {
        QFont font = label->font();
        font.setPixelSize(px);
        font.setBold(bold);
        font.setItalic(italic);
        label->setFont(font);
        if (color.isValid()) {
            // Every colour group (disabled too), and every role a label may write with: inside a
            // button its text takes the button's text role.
            QPalette palette = label->palette();
            for (QPalette::ColorRole role :
                 {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, label->foregroundRole()})
                palette.setColor(role, color);
            label->setPalette(palette);
        }
    });
}

QString text(int px, bool bold, const QColor& color, bool italic) {
    QString css = QStringLiteral("font-size:%1px;").arg(px);
    if (bold) css += QStringLiteral("font-weight:bold;");
    if (italic) css += QStringLiteral("font-style:italic;");
    if (color.isValid()) css += QStringLiteral("color:%1;").arg(color.name());
    return css;
}

QString flat_tool_button(int radius_px, const QString& padding, const QColor& hover) {
    QString css =
        QStringLiteral("QToolButton{border:none;border-radius:%1px;padding:%2;}").arg(radius_px).arg(padding);
    if (hover.isValid()) css += QStringLiteral("QToolButton:hover{background:%1;}").arg(hover.name());
    return css;
}

QString outlined_tool_button(int radius_px, const QColor& border, const QColor& hover) {
    return QStringLiteral(
               "QToolButton{background:transparent;border:1px solid %1;border-radius:%2px;}"
               "QToolButton:hover{background:%3;}")
        .arg(border.name())
        .arg(radius_px)
        .arg(hover.name());
}

QString box(const char* object_name, const QColor& background, int radius_px, const QColor& border) {
    const QString fill = background.alpha() == 0 ? QStringLiteral("transparent") : background.name();
    QString css = QStringLiteral("#%1{background:%2;border-radius:%3px;")
                      .arg(QString::fromLatin1(object_name), fill)
                      .arg(radius_px);
    if (border.isValid()) css += QStringLiteral("border:1px solid %1;").arg(border.name());
    return css + QLatin1Char('}');
}

QString background(const char* object_name, const QColor& color) {
    return QStringLiteral("#%1{background:%2;}").arg(QString::fromLatin1(object_name), color.name());
}

QString dialog() { return QStringLiteral("QDialog{background:white;}"); }

QString pill_button(bool filled) {
    return filled ? QStringLiteral(
                        "QPushButton{background:%1;color:white;border:none;border-radius:22px;"
                        "font-size:14px;}")
                        .arg(BLUE_700.css())
                  : QStringLiteral(
                        "QPushButton{background:white;color:%1;border:1px solid %2;"
                        "border-radius:22px;font-size:14px;}")
                        .arg(BLUE_700.css(), GREY_400.css());
}

QString slim_scroll_area() {
    return QStringLiteral(
               "QScrollArea{background:transparent;} QScrollArea > QWidget > QWidget{background:transparent;}"
               "QScrollBar:vertical{background:transparent;width:8px;margin:0;}"
               "QScrollBar::handle:vertical{background:%1;border-radius:4px;min-height:40px;}"
               "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;}"
               "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:none;}")
        .arg(BLUE_GREY_200.css());
}

QString bare_list() {
    return QStringLiteral(
        "QListWidget{background:transparent;} QListWidget::item{background:transparent;border:none;}");
}

}  // namespace ui::style
