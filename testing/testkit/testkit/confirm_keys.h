// confirm_keys: a screen's confirmation (ui::ConfirmDialog) answered by keys as a user answers it.
#pragma once

#include <QDialog>
#include <QSignalSpy>
#include <QTest>

#include "ui/confirm_dialog.h"

namespace testkit {

enum class Answer {
    enter,         // Return on what has the focus when it opens
    keypad_enter,  // Enter of the number block, likewise
    escape,
    tab_enter,  // Tab to the action, then Return
};

// The answers that keep the data: none of them may reach the action.
inline constexpr Answer kKeepingAnswers[] = {Answer::enter, Answer::keypad_enter, Answer::escape};

inline const char* answer_name(Answer a) {
    switch (a) {
        case Answer::enter:
            return "Enter";
        case Answer::keypad_enter:
            return "keypad Enter";
        case Answer::escape:
            return "Escape";
        case Answer::tab_enter:
            return "Tab, Enter";
    }
    return "?";
}

// Answers `dialog` with `answer`, pressed on its focused control once it is the active window.
// Returns how many times its action was confirmed (0 or 1), or -1 when `dialog` is no shown
// ui::ConfirmDialog that opened with Cancel focused, or Tab did not reach the action.
inline int answer_by_keys(QDialog* dialog, Answer answer) {
    auto* question = qobject_cast<ui::ConfirmDialog*>(dialog);
    if (!question || !QTest::qWaitForWindowActive(question)) return -1;
    if (question->focusWidget() != question->cancel()) return -1;
    QSignalSpy confirmed(question, &ui::ConfirmDialog::confirmed);
    switch (answer) {
        case Answer::enter:
            QTest::keyClick(question->focusWidget(), Qt::Key_Return);
            break;
        case Answer::keypad_enter:
            QTest::keyClick(question->focusWidget(), Qt::Key_Enter, Qt::KeypadModifier);
            break;
        case Answer::escape:
            QTest::keyClick(question->focusWidget(), Qt::Key_Escape);
            break;
        case Answer::tab_enter:
            QTest::keyClick(question->focusWidget(), Qt::Key_Tab);
            if (question->focusWidget() != question->action()) return -1;
            QTest::keyClick(question->focusWidget(), Qt::Key_Return);
            break;
    }
    return static_cast<int>(confirmed.count());
}

}  // namespace testkit
