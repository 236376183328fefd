#include "ui/styles.h"

#include "ui/palette.h"

namespace ui::style {
using namespace ui::color;

QString text(int px, bool bold, const QColor& color, bool italic) {
    QString css = QStringLiteral("font-size:%1px;").arg(px);
    if (bold) css += QStringLiteral("font-weight:bold;");
    if (italic) css += QStringLiteral("font-style:italic;");
    if (color.isValid()) css += QStringLiteral("color:%1;").arg(color.name());
    return css;
}

QString field(int text_px, int border_px) {
    return QStringLiteral(
               "QComboBox, QLineEdit, QPlainTextEdit { font-size:%1px; border:%2px solid %3; "
               "border-radius:8px;"
               " padding:0 10px; background:white; color:%4; }"
               "QPlainTextEdit { padding:6px 6px; }"
               "QComboBox:focus, QLineEdit:focus, QPlainTextEdit:focus { border:2px solid %5; }"
               "QComboBox::drop-down { border:none; width:24px; }")
        .arg(text_px)
        .arg(border_px)
        .arg(BLUE_400.css(), GREY_900.css(), BLUE_700.css());
}

QString field_label() { return QStringLiteral("font-size:13px; color:%1;").arg(BLUE_GREY_700.css()); }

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

QString dialog_primary_button() {
    return QStringLiteral(
               "QPushButton{background:%1;color:white;border:none;border-radius:18px;"
               "padding:8px 16px;}")
        .arg(BLUE_700.css());
}

QString dialog_flat_button() {
    return QStringLiteral("QPushButton{color:%1;border:none;padding:8px 12px;}").arg(BLUE_700.css());
}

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
