/*
 * Builds the labelled input fields and small styled widgets that forms and screens are put
 * together from. Each field class stacks a caption over one Qt input, and they share one style
 * sheet, so they differ only in text size, border and height. A dropdown keeps a key beside each
 * shown text and deals with its callers in keys, reporting a choice only when the user makes it.
 * The notes field recomputes its own height whenever its text or width changes. The free functions
 * return widgets ready to be placed in a layout.
 */
#include "mainwindow/widgets.h"

#include <QGraphicsDropShadowEffect>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/icons.h"

namespace mainwindow {
namespace {
using namespace ui::color;

// The first two arg calls fill %1 and %2 with the numbers; the last fills %3 to %5 in one pass.
// The focus border is 2px whatever `border_px` is, so a field with a 1px border shows a thicker
// one while focused.
QString field_style(int text_px, int border_px) {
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

QLabel* field_label(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setStyleSheet(QStringLiteral("font-size:13px; color:%1;").arg(BLUE_GREY_700.css()));
    return l;
}
}  // namespace

Dropdown::Dropdown(const QString& label, int text_px, int height, int border_px, QWidget* parent)
    : QWidget(parent), label_(field_label(label, this)), combo_(new QComboBox(this)) {
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(2);
    lay->addWidget(label_);
    lay->addWidget(combo_);
    combo_->setFixedHeight(height);
    combo_->setStyleSheet(field_style(text_px, border_px));
    // The width follows the minimum of 8 characters set below, not the longest entry, so a long
    // name cannot widen the form.
    combo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo_->setMinimumContentsLength(8);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // activated fires on a user's choice only, so set_value and set_options do not emit selected.
    connect(combo_, &QComboBox::activated, this,
            [this](int index) { emit selected(combo_->itemData(index).toString()); });
}

// Leaves nothing chosen: adding the first entry to an empty combo box selects it, hence the reset
// to -1. A caller that wants to keep the old choice reads value() before and calls set_value
// after.
void Dropdown::set_options(const Options& options) {
    QSignalBlocker block(combo_);
    combo_->clear();
    for (const auto& [key, text] : options) combo_->addItem(text, key);
    combo_->setCurrentIndex(-1);
}

Options Dropdown::options() const {
    Options out;
    for (int i = 0; i < combo_->count(); ++i)
        out.emplace_back(combo_->itemData(i).toString(), combo_->itemText(i));
    return out;
}

QString Dropdown::value() const {
    return combo_->currentIndex() < 0 ? QString() : combo_->currentData().toString();
}

// An unknown key gives index -1, which clears the choice, and value() is then empty.
void Dropdown::set_value(const QString& key) {
    QSignalBlocker block(combo_);
    combo_->setCurrentIndex(combo_->findData(key));
}

TextField::TextField(const QString& label, int text_px, QWidget* parent)
    : QWidget(parent), label_(field_label(label, this)), edit_(new QLineEdit(this)) {
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(2);
    lay->addWidget(label_);
    lay->addWidget(edit_);
    edit_->setFixedHeight(45);
    edit_->setStyleSheet(field_style(text_px, 1));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

NotesField::NotesField(const QString& label, QWidget* parent)
    : QWidget(parent), label_(field_label(label, this)), edit_(new QPlainTextEdit(this)) {
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(2);
    lay->addWidget(label_);
    lay->addWidget(edit_);
    edit_->setStyleSheet(field_style(13, 1));
    edit_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // At least two lines, and as many more as the text holds: the field grows with the notes.
    connect(edit_->document(), &QTextDocument::contentsChanged, this, &NotesField::fit_height);
    fit_height();
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The label must be polished first, or its size hint would be measured without the style sheet's
// 13px font.
int NotesField::box_top() const {
    label_->ensurePolished();
    return label_->sizeHint().height() + layout()->spacing();
}

int NotesField::lines() const {
    // The plain-text layout measures its document in lines (wrapped lines included).
    return std::max(2, static_cast<int>(edit_->document()->size().height()));
}

// With a line spacing of 16 and two lines the box is 2 * 16 + 24 = 56 pixels high; the 24 leaves
// room for padding and border.
void NotesField::fit_height() {
    edit_->ensurePolished();  // the style sheet's text size decides the line height
    const int line = edit_->fontMetrics().lineSpacing();
    edit_->setFixedHeight(lines() * line + 24);
}

void NotesField::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A new width wraps the text anew.
    QMetaObject::invokeMethod(this, &NotesField::fit_height, Qt::QueuedConnection);
}

void set_button_icon(QToolButton* button, const QString& icon_name, const QColor& color, int size) {
    button->setIcon(ui::icon(icon_name, color, size));
    button->setIconSize(QSize(size, size));
    button->setProperty("icon_name", icon_name);
    button->setProperty("icon_color", color);
}

QToolButton* icon_button(const QString& icon_name, const QColor& color, const QString& tooltip, int size,
                         QWidget* parent) {
    auto* b = new QToolButton(parent);
    set_button_icon(b, icon_name, color, size);
    b->setToolTip(tooltip);
    b->setAutoRaise(true);
    b->setCursor(Qt::PointingHandCursor);
    // A 24px icon with 6px padding on each side makes a 36px button, which the 18px radius rounds
    // to a circle.
    b->setStyleSheet(QStringLiteral("QToolButton{border:none;border-radius:18px;padding:6px;}"
                                    "QToolButton:hover{background:%1;}")
                         .arg(BLUE_50.css()));
    return b;
}

// Replaces the label's whole style sheet. An invalid `color` adds no colour rule, so the label
// keeps the one it would have anyway.
void style_label(QLabel* label, int px, bool bold, const QColor& color) {
    QString css = QStringLiteral("font-size:%1px;").arg(px);
    if (bold) css += QStringLiteral("font-weight:bold;");
    if (color.isValid()) css += QStringLiteral("color:%1;").arg(color.name());
    label->setStyleSheet(css);
}

QLabel* text_label(const QString& text, int px, bool bold, const QColor& color, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    style_label(l, px, bold, color);
    return l;
}

// The holder has no parent until the caller places it. HexArgb keeps the colour's alpha, so a
// translucent line stays translucent.
QWidget* divider(int height, const QColor& color, int thickness) {
    auto* holder = new QWidget;
    holder->setFixedHeight(height);
    auto* lay = new QVBoxLayout(holder);
    lay->setContentsMargins(0, 0, 0, 0);
    auto* line = new QFrame(holder);
    line->setFixedHeight(thickness);
    line->setStyleSheet(QStringLiteral("background:%1;border:none;").arg(color.name(QColor::HexArgb)));
    lay->addWidget(line, 0, Qt::AlignVCenter);
    return holder;
}

// Takes `content` over: the layout makes it a child of the frame, which the caller must place. The
// #card selector keeps the background off labels and other frames inside, since QLabel is a QFrame
// too.
QWidget* card(QWidget* content, const QColor& background, int padding) {
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("card"));
    frame->setStyleSheet(
        QStringLiteral("QFrame#card{background:%1;border-radius:12px;}").arg(background.name()));
    auto* shadow = new QGraphicsDropShadowEffect(frame);
    shadow->setBlurRadius(14);
    shadow->setOffset(0, 2);
    shadow->setColor(QColor(0, 0, 0, 50));
    frame->setGraphicsEffect(shadow);
    auto* lay = new QVBoxLayout(frame);
    lay->setContentsMargins(padding, padding, padding, padding);
    lay->addWidget(content);
    return frame;
}

}  // namespace mainwindow
