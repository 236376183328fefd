/*
 * Builds the clinics screen's dialogs and leaves the work behind them to the caller. A press of
 * the field dialog's action emits the typed text; the receiver checks it, marks the dialog busy,
 * runs its write, then either closes the dialog or gives the buttons back. Closing is thus the
 * receiver's part, as a press alone leaves the dialog open. The confirmation dialog is only filled
 * here and answers by its own signal.
 */
#include "clinicdesk/view/desk_dialogs.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/icons.h"
#include "ui/palette.h"
#include "ui/progress_ring.h"
#include "ui/styles.h"
#include "ui/widgets.h"

namespace clinicdesk {

namespace color = ui::color;

namespace {

QPushButton* cancel_button(const QString& text, QDialog* dialog) {
    auto* cancel = new QPushButton(text);
    cancel->setObjectName(QStringLiteral("dialog_cancel"));
    cancel->setFlat(true);
    cancel->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; padding: 6px 12px; }").arg(color::BLUE_700.css()));
    // Cancel only closes the dialog: no submitted signal goes out, so nothing is written.
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::close);
    return cancel;
}

QLabel* title_label(const QString& text) {
    auto* title = new QLabel(text);
    title->setObjectName(QStringLiteral("dialog_title"));
    ui::style_label(title, 16, true, QColor());
    return title;
}

}  // namespace

// "Save" gives "SAVE"; an empty translation gives the fallback exactly as passed, so callers write
// it in capitals already.
QString button_text(const QString& translated, const QString& fallback) {
    const QString upper = translated.toUpper();
    return upper.isEmpty() ? fallback : upper;
}

FieldDialog::FieldDialog(const QString& title, const QString& label, const QString& value,
                         const QString& reveal_name, const QString& action_text, const QString& cancel_text,
                         QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("field_dialog"));
    ui::style::set_look(this, ui::style::look::dialog);
    setWindowTitle(title);
    setMinimumWidth(380);
    auto* column = new QVBoxLayout(this);
    column->addWidget(title_label(title));
    auto* caption = new QLabel(label);
    caption->setObjectName(QStringLiteral("field_label"));
    caption->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(color::BLUE_GREY_500.css()));
    column->addWidget(caption);
    field_ = new QLineEdit(value);
    field_->setObjectName(QStringLiteral("dialog_field"));
    field_->setAccessibleName(label);
    caption->setBuddy(field_);
    field_->setMinimumHeight(36);
    field_->setStyleSheet(
        QStringLiteral("QLineEdit { border: 1px solid %1; border-radius: 6px; padding: 0 8px; }")
            .arg(color::BLUE_400.css()));
    // Callers pass an empty name for clinic names and for profile fields that are not passwords,
    // which leaves the text readable.
    if (!reveal_name.isEmpty()) ui::add_reveal_action(field_, color::BLUE_GREY_400.q(), reveal_name);
    column->addWidget(field_);
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    QPushButton* cancel = cancel_button(cancel_text, this);
    actions->addWidget(cancel);
    action_ = new ui::ActionButton(action_text, color::BLUE_600.q());
    actions->addWidget(action_);
    column->addLayout(actions);
    // Takes both buttons, so it is made after them; the click handler below and set_busy rely on
    // it.
    work_ = new ui::DialogWork(this, action_, cancel);
    // Enter in the field presses the action (the dialog's default button), never Cancel.
    ui::make_default_action(action_);
    connect(action_, &QPushButton::clicked, this, [this] {
        // The busy check keeps a second press from starting a second write. The text goes out as
        // typed, neither trimmed nor checked, even when empty.
        if (!work_->busy()) emit submitted(field_->text());
    });
    field_->setFocus();
}

// After a failed write callers pass false: the typed text is still in the field for another try.
void FieldDialog::set_busy(bool busy, const QString& busy_text) { work_->set_busy(busy, busy_text); }

// The dialog comes back without a parent and not yet shown; callers hand it to the page's
// open_dialog and connect to its confirmed signal.
ui::ConfirmDialog* confirm_dialog(const QString& title, const QString& text, const QString& action_text,
                                  const QString& cancel_text, const QColor& action_color, const QString& icon,
                                  const QColor& icon_color) {
    ui::ConfirmOptions o;
    o.title = title;
    o.text = text;
    o.action_text = action_text;
    o.cancel_text = cancel_text;
    o.action_color = action_color;
    o.icon = icon;
    o.icon_color = icon_color;
    return new ui::ConfirmDialog(o);
}

}  // namespace clinicdesk
