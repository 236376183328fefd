// confirm_dialog: the one question every screen asks before it acts ("Delete this order?"): a title,
// a message, Cancel and the action. A question that guards data opens with Cancel focused and as its
// default: Enter and Escape keep the data, the action is reached by Tab (or a click). While the
// screen's work runs the action is busy: it says so, holds the keyboard and takes no press, and the
// dialog cannot be left until the screen ends it. The looks and names that differ between screens are
// options. UI thread only.
#pragma once

#include <QColor>
#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QString>

#include "ui/palette.h"

class QLabel;

namespace ui {

class ProgressRing;

// A dialog's main action with a busy look: greyed, a small progress ring and a busy text, which is
// also its name for assistive tools. It stays enabled meanwhile, so that the keyboard can stay on it
// (DialogWork); its owner takes no press while busy() holds.
class ActionButton : public QPushButton {
    Q_OBJECT
  public:
    // A filled button of `background` with white bold text.
    ActionButton(const QString& text, const QColor& background, QWidget* parent = nullptr);
    void set_busy(bool busy, const QString& busy_text = {});
    bool busy() const { return busy_; }

  private:
    QString text_;
    ProgressRing* ring_;
    QLabel* busy_label_;
    bool busy_ = false;
};

// The work a dialog's action started, as the dialog shows it while it runs: the action says it is
// working (an ActionButton its busy look, another button the busy text) and holds the keyboard, so a
// reader stays on it and a second press lands nowhere else; Cancel is locked, and Escape and the
// window's close button do nothing, since the work is not stopped half-way. The screen ends it: it
// closes the dialog (closing by the program is never refused) or gives it back with set_busy(false),
// the keyboard then where it stood before. Presses of the action while busy() holds are the owner's
// to drop. A child of the dialog (its one DialogWork child is found as ui::DialogWork).
class DialogWork : public QObject {
    Q_OBJECT
  public:
    DialogWork(QDialog* dialog, QPushButton* action, QPushButton* cancel);
    void set_busy(bool busy, const QString& busy_text = {});
    bool busy() const { return busy_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QDialog* dialog_;
    QPushButton* action_;
    QPushButton* cancel_;
    QString text_;  // the action's own text and name, for after the work
    QString name_;
    QPointer<QWidget> before_;  // where the keyboard stood when the work started
    bool busy_ = false;
};

struct ConfirmOptions {
    enum class Look {
        filled,    // the action filled with `action_color`, rounded corners (can show busy)
        primary,   // the blue pill of ui::primary_button
        red_text,  // the action a flat button in bold red text
    };
    QString title;        // the question, bold 16 px (plain 16 px black when !title_bold); none when empty
    QString text;         // the message below it; none when empty
    QString action_text;  // as shown ("&" is shown as written, never taken for a mnemonic)
    QString cancel_text;  // as shown, likewise
    // Whether Enter (with no other button focused) and the first focus go to Cancel. True for every
    // action that removes or replaces data; false only where the action loses nothing (a resend).
    bool enter_keeps = true;
    Look look = Look::filled;
    QColor action_color = ui::color::BLUE_700.q();
    QString action_icon;  // a white Material icon on the filled or primary action; none when empty
    QColor text_color;    // of the message; the palette's when not valid
    int text_px = 14;     // of the message
    bool title_bold = true;
    bool action_first = false;  // the action before Cancel in the row
    QString icon;               // a Material icon before the title; none when empty
    QColor icon_color;
    QString window_title;  // the title when empty
    int min_width = 400;
    int spacing = -1;  // between the rows; the style's when negative
    // Object names of the dialog and its parts.
    QString name = QStringLiteral("confirm_dialog");
    QString title_name = QStringLiteral("dialog_title");
    QString text_name = QStringLiteral("dialog_text");
    QString action_name = QStringLiteral("dialog_action");
    QString cancel_name = QStringLiteral("dialog_cancel");
};

// The question: Cancel closes it (reject); the action emits confirmed() and leaves closing to the
// screen (it may show busy first: DialogWork). Escape closes it too, unless it is busy.
class ConfirmDialog : public QDialog {
    Q_OBJECT
  public:
    explicit ConfirmDialog(const ConfirmOptions& options, QWidget* parent = nullptr);
    QPushButton* action() const { return action_; }
    QPushButton* cancel() const { return cancel_; }
    // While the screen's work runs (DialogWork): the action says `busy_text`, holds the keyboard and
    // takes no press; Cancel, Escape and the close button are not offered.
    void set_busy(bool busy, const QString& busy_text = {});
    bool busy() const { return work_->busy(); }

  signals:
    void confirmed();

  private:
    QPushButton* action_;
    QPushButton* cancel_;
    DialogWork* work_;
};

}  // namespace ui
