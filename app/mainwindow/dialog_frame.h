// dialog_frame: the frame the editor's dialogs share — an icon and a title over the content, then a
// flat cancel button and the filled main action — the fixed-width choice field they use, and the
// click test of the editor's clickable boxes.
#pragma once

#include <QColor>
#include <QEvent>
#include <QString>

#include "ui/widgets.h"

class QDialog;
class QPushButton;
class QWidget;

namespace mainwindow {

// Frames `dialog` (named `name`) around `content`. The two buttons are found by `name` + "_cancel"
// and `name` + "_save"; `action` replaces the default main button when given. The cancel button
// closes the dialog.
void frame_dialog(QDialog* dialog, const char* name, const char* icon, const QColor& icon_color,
                  const QString& title, QWidget* content, const QString& cancel_text,
                  const QString& action_text, QPushButton* action = nullptr);

// A new dialog framed as above.
QDialog* composition_dialog(const char* name, const char* icon, const QColor& icon_color,
                            const QString& title, QWidget* content, const QString& cancel_text,
                            const QString& action_text, QPushButton* action = nullptr);

// A dropdown named `name` of `width` with `options`.
ui::Dropdown* choice_field(const QString& label, int width, const ui::Options& options, const char* name);

// Whether `event` on a clickable box counts as a click: a left-button release, or Enter, Return or
// Space while the box has the focus.
bool acts_as_click(const QEvent* event);

}  // namespace mainwindow
