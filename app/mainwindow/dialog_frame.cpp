/*
 * Builds the common look of the editor's dialogs and decides which events count as a click. A
 * dialog gets one column with a heading row, the caller's content and a button row, either around
 * an existing dialog or around a new one made here. Cancel is wired to close the dialog, while the
 * main button is left for the caller to connect.
 */
#include "mainwindow/dialog_frame.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/icons.h"
#include "ui/styles.h"

namespace mainwindow {

void frame_dialog(QDialog* dialog, const char* name, const char* icon, const QColor& icon_color,
                  const QString& title, QWidget* content, const QString& cancel_text,
                  const QString& action_text, QPushButton* action) {
    // The name given here is also the stem of both button names: "x" leads to "x_cancel" and
    // "x_save".
    dialog->setObjectName(name);
    dialog->setWindowTitle(title);
    dialog->setStyleSheet(ui::style::dialog());
    // Installing the layout on the dialog makes the dialog the parent of the widgets added below,
    // so they are deleted with it, `content` and a given `action` included.
    auto* col = new QVBoxLayout(dialog);
    col->setContentsMargins(24, 20, 24, 16);
    col->setSpacing(15);
    auto* head = new QHBoxLayout;
    head->addWidget(ui::icon_label(icon, icon_color, 24));
    head->addWidget(ui::text_label(title, 18, false, ui::color::GREY_900.q()));
    head->addStretch();
    col->addLayout(head);
    col->addWidget(content);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = ui::flat_button(cancel_text);
    cancel->setObjectName(QString::fromLatin1(name) + "_cancel");
    // With an `action` from the caller, `action_text` is not used and the button keeps its own
    // text; its object name is still replaced below.
    if (!action) action = ui::primary_button(action_text);
    action->setObjectName(QString::fromLatin1(name) + "_save");
    buttons->addWidget(cancel);
    buttons->addWidget(action);
    col->addLayout(buttons);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::close);
}

QDialog* composition_dialog(const char* name, const char* icon, const QColor& icon_color,
                            const QString& title, QWidget* content, const QString& cancel_text,
                            const QString& action_text, QPushButton* action) {
    // The dialog has no parent, so whoever receives it must see to its deletion.
    auto* dialog = new QDialog;
    frame_dialog(dialog, name, icon, icon_color, title, content, cancel_text, action_text, action);
    return dialog;
}

ui::Dropdown* choice_field(const QString& label, int width, const ui::Options& options, const char* name) {
    auto* d = new ui::Dropdown(label);
    d->setObjectName(name);
    d->setFixedWidth(width);
    d->set_options(options);
    return d;
}

bool acts_as_click(const QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        // The event's type is tested before each cast, as it is what tells the event's class.
        // Return is the main key and Enter the one on the keypad.
        const int key = static_cast<const QKeyEvent*>(event)->key();
        return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
    }
    return event->type() == QEvent::MouseButtonRelease &&
           static_cast<const QMouseEvent*>(event)->button() == Qt::LeftButton;
}

}  // namespace mainwindow
