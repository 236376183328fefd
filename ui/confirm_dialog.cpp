/*
 * Builds the dialog that asks one question before a screen acts, and runs its busy state while
 * that work goes on. ConfirmDialog lays out title, message and two buttons from its options, then
 * hands both buttons to a DialogWork, so they must exist first. A press of the action goes out as
 * confirmed() unless work is running, and closing is left to the receiver. set_busy passes from
 * the dialog to DialogWork and, for a filled action, on to ActionButton, which swaps its text for
 * a ring and a label.
 */
#include "ui/confirm_dialog.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

#include "ui/icons.h"
#include "ui/progress_ring.h"
#include "ui/styles.h"
#include "ui/widgets.h"

namespace ui {

// The text is kept in text_ as well as on the button, because set_busy empties the button's own
// text and needs it back afterwards.
ActionButton::ActionButton(const QString& text, const QColor& background, QWidget* parent)
    : QPushButton(ui::mnemonic_free(text), parent), text_(ui::mnemonic_free(text)) {
    setAccessibleName(text);
    setObjectName(QStringLiteral("dialog_action"));
    setMinimumHeight(34);
    // The [busy="true"] selector matches the dynamic property that set_busy sets, so busy and
    // disabled share one grey.
    setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; font-weight: bold; border: none; "
                       "border-radius: 6px; padding: 6px 16px; }"
                       "QPushButton:disabled, QPushButton[busy=\"true\"] { background: %2; }")
            .arg(background.name(), ui::color::BLUE_GREY_200.css()));
    // Ring and label lie in a layout on the button itself, centred where its text is drawn
    // otherwise; the layout makes them children of the button, which then owns them.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 0, 8, 0);
    row->setAlignment(Qt::AlignCenter);
    ring_ = new ProgressRing(16, 2);
    busy_label_ = new QLabel;
    busy_label_->setStyleSheet(QStringLiteral("color: white;"));
    row->addWidget(ring_);
    row->addWidget(busy_label_);
    ring_->hide();
    busy_label_->hide();
}

void ActionButton::set_busy(bool busy, const QString& busy_text) {
    busy_ = busy;
    setText(busy ? QString() : text_);
    busy_label_->setText(busy_text);
    ring_->setVisible(busy);
    busy_label_->setVisible(busy);
    // Greyed as a disabled one, but enabled: a disabled button hands the keyboard on.
    setProperty("busy", busy);
    // A style sheet's property selectors are not evaluated again when a property changes; without
    // this the old background would stay.
    style()->unpolish(this);
    style()->polish(this);
}

// As a child of the dialog it is destroyed with it, so the raw pointers to dialog and buttons need
// no clearing.
DialogWork::DialogWork(QDialog* dialog, QPushButton* action, QPushButton* cancel)
    : QObject(dialog), dialog_(dialog), action_(action), cancel_(cancel) {
    dialog->installEventFilter(this);
}

// May be called again with busy true to change the busy text; what was saved at the start stays
// until set_busy(false).
void DialogWork::set_busy(bool busy, const QString& busy_text) {
    auto* filled = qobject_cast<ActionButton*>(action_);
    if (busy) {
        // Only on the first call: a second one would save the busy text and name as the action's
        // own.
        if (!busy_) {
            text_ = action_->text();
            name_ = action_->accessibleName();
            QWidget* focus = dialog_->focusWidget();
            // Null when the action already had the keyboard, as there is then nowhere to return it
            // to.
            before_ = focus != action_ ? focus : nullptr;
        }
        busy_ = true;
        if (filled)
            filled->set_busy(true, busy_text);
        else if (!busy_text.isEmpty())
            action_->setText(mnemonic_free(busy_text));
        if (!busy_text.isEmpty()) action_->setAccessibleName(busy_text);
        // The keyboard on the action before Cancel is locked: a locked control that has the
        // keyboard hands it on to the next one, where a reader would be told that one.
        action_->setEnabled(true);
        action_->setFocus(Qt::OtherFocusReason);
        cancel_->setEnabled(false);
        return;
    }
    // Without a start there is nothing saved, and going on would overwrite the action's text and
    // name with empty ones.
    if (!busy_) return;
    busy_ = false;
    if (filled)
        filled->set_busy(false);
    else
        action_->setText(text_);
    action_->setAccessibleName(name_);
    // Before the focus is given back: Cancel may be the control in before_, and while disabled it
    // would fail the isEnabled() test below.
    cancel_->setEnabled(true);
    // The keyboard moves back only if it is still on the action; a focus that has gone elsewhere
    // meanwhile is left there.
    if (before_ && before_->isVisible() && before_->isEnabled() && dialog_->focusWidget() == action_)
        before_->setFocus(Qt::OtherFocusReason);
    before_ = nullptr;
}

bool DialogWork::eventFilter(QObject* watched, QEvent* event) {
    if (!busy_ || watched != dialog_) return false;
    // Escape, on its way up from the focused control, and the window's close button: the work goes
    // on, and so does the dialog. The screen's own close is no spontaneous event.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->matches(QKeySequence::Cancel)) {
        // Returning true keeps the key from QDialog, which would reject the dialog on it.
        event->accept();
        return true;
    }
    if (event->type() == QEvent::Close && event->spontaneous()) {
        event->ignore();
        return true;
    }
    return false;
}

ConfirmDialog::ConfirmDialog(const ConfirmOptions& o, QWidget* parent) : QDialog(parent) {
    setObjectName(o.name);
    style::set_look(this, style::look::dialog);
    setWindowTitle(o.window_title.isEmpty() ? o.title : o.window_title);
    setMinimumWidth(o.min_width);
    auto* column = new QVBoxLayout(this);
    if (o.spacing >= 0) column->setSpacing(o.spacing);
    if (!o.title.isEmpty()) {
        auto* head = new QHBoxLayout;
        if (!o.icon.isEmpty()) head->addWidget(ui::icon_label(o.icon, o.icon_color, 24));
        QLabel* title = o.title_bold ? ui::text_label(o.title, 16, true)
                                     : ui::text_label(o.title, 16, false, ui::color::BLACK.q());
        title->setObjectName(o.title_name);
        title->setWordWrap(true);
        head->addWidget(title, 1);
        column->addLayout(head);
    }
    if (!o.text.isEmpty()) {
        QLabel* body = ui::text_label(o.text, o.text_px, false, o.text_color);
        body->setObjectName(o.text_name);
        body->setWordWrap(true);
        column->addWidget(body);
    }
    switch (o.look) {
        case ConfirmOptions::Look::filled:
            action_ = new ActionButton(o.action_text, o.action_color);
            break;
        case ConfirmOptions::Look::primary:
            action_ = ui::primary_button(ui::mnemonic_free(o.action_text));
            break;
        case ConfirmOptions::Look::red_text:
            action_ = ui::flat_button(ui::mnemonic_free(o.action_text));
            action_->setStyleSheet(
                QStringLiteral("color:%1;font-weight:bold;").arg(ui::color::RED_600.css()));
            break;
    }
    // The icon is drawn white for a coloured background, so the flat red_text button gets none.
    if (!o.action_icon.isEmpty() && o.look != ConfirmOptions::Look::red_text)
        action_->setIcon(ui::icon(o.action_icon, ui::color::WHITE.q(), 18));
    action_->setObjectName(o.action_name);
    action_->setAccessibleName(o.action_text);
    cancel_ = ui::flat_button(ui::mnemonic_free(o.cancel_text));
    cancel_->setObjectName(o.cancel_name);
    cancel_->setAccessibleName(o.cancel_text);
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    actions->addWidget(o.action_first ? action_ : cancel_);
    actions->addWidget(o.action_first ? cancel_ : action_);
    column->addLayout(actions);
    // The default button takes Enter and the first focus; the other keeps taking Enter while it
    // has the focus (Tab to the action, Enter acts).
    ui::make_default_action(o.enter_keeps ? cancel_ : action_);
    action_->setAutoDefault(true);
    cancel_->setAutoDefault(true);
    // Only the filled look gives DialogWork an ActionButton to find; for the others it changes the
    // plain button text.
    work_ = new DialogWork(this, action_, cancel_);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    // The action stays enabled while busy, so clicks still arrive here and are dropped by this
    // test.
    connect(action_, &QPushButton::clicked, this, [this] {
        if (!work_->busy()) emit confirmed();
    });
}

void ConfirmDialog::set_busy(bool busy, const QString& busy_text) { work_->set_busy(busy, busy_text); }

}  // namespace ui
