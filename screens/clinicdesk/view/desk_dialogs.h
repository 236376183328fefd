// desk_dialogs: the two dialogs the clinics screen fills for each use: a one-field input dialog
// (clinic names, profile fields) and the shared confirmation dialog with the screen's filled action
// (deleting a clinic, leaving with unsaved edits, starting a workbook exchange). Both report the
// user's answer by signal and can show a busy state on their action button while the screen's work
// runs (ui::DialogWork: the action holds the keyboard and the dialog is not left meanwhile). UI thread
// only.
#pragma once

#include <QDialog>
#include <QString>

#include "ui/confirm_dialog.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace clinicdesk {

class FieldDialog : public QDialog {
    Q_OBJECT
  public:
    // `reveal_name` set: the field masks its text and offers a button so named that shows it.
    FieldDialog(const QString& title, const QString& label, const QString& value, const QString& reveal_name,
                const QString& action_text, const QString& cancel_text, QWidget* parent = nullptr);
    QLineEdit* field() const { return field_; }
    // Busy: the action button shows a progress ring with `busy_text` and holds the keyboard, Cancel
    // is locked (ui::DialogWork); Enter and the action do nothing meanwhile. Given back, the keyboard
    // is in the field again. Enter presses the action button, the dialog's default.
    void set_busy(bool busy, const QString& busy_text = {});
    bool busy() const { return work_->busy(); }

  signals:
    // The action button was pressed (by a click or Enter), with the field's text.
    void submitted(const QString& text);

  private:
    QLineEdit* field_;
    ui::ActionButton* action_;
    ui::DialogWork* work_;
};

// The screen's question: `icon` (a Material icon name, may be empty) before the title in
// `icon_color`; the confirming button filled with `action_color`.
ui::ConfirmDialog* confirm_dialog(const QString& title, const QString& text, const QString& action_text,
                                  const QString& cancel_text, const QColor& action_color,
                                  const QString& icon = {}, const QColor& icon_color = {});

// The text of a dialog button: the translation upper-cased, the fallback when that is empty.
QString button_text(const QString& translated, const QString& fallback);

}  // namespace clinicdesk
