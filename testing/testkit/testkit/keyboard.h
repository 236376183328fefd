// keyboard: keys pressed as a user presses them, on the widget that holds the focus, in the form
// the window system sends them (Shift+Tab arrives as Backtab with Shift held).
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTest>
#include <QWidget>

#include "testkit/competitor.h"

namespace testkit {

// The longest a window may take to become active and a control to take the focus: on a busy machine
// with a window manager, seconds. A wait ends as soon as the state is there.
inline constexpr int kFocusWait = static_cast<int>(competitor_bound(30.0) * 1000);

// `control` with the keyboard focus, its window active (a popup's control: the popup has the
// keyboard); null when it cannot take it. The window is asked again each second while it is not
// active: a window manager may let a request go that came while a popup closed or another window had
// just been given the keyboard.
inline QWidget* with_focus(QWidget* control) {
    if (!control) return nullptr;
    const QPointer<QWidget> held(control);
    const bool popup = control->window()->windowType() == Qt::Popup;
    QElapsedTimer asked;
    const bool got = QTest::qWaitFor(
        [&] {
            if (!held) return false;
            QWidget* window = held->window();
            if (!popup && QApplication::activeWindow() != window) {
                if (!asked.isValid() || asked.hasExpired(1000)) {
                    window->activateWindow();
                    asked.start();
                }
                return false;
            }
            if (QApplication::focusWidget() != held) held->setFocus(Qt::TabFocusReason);
            return QApplication::focusWidget() == held;
        },
        kFocusWait);
    return got ? control : nullptr;
}

// One press of `key` on the focused widget; false when nothing holds the focus.
inline bool press_on_focus(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* focus = QApplication::focusWidget();
    if (!focus) return false;
    QTest::keyClick(focus, key, modifiers);
    return true;
}

// `text` (Latin-1) typed key by key, each key on the widget that holds the focus then.
inline bool type_on_focus(const QString& text) {
    for (const QChar ch : text) {
        QWidget* focus = QApplication::focusWidget();
        if (!focus) return false;
        QTest::keyClick(focus, ch.toLatin1());
    }
    return true;
}

// Tab (Shift+Tab when !forward) pressed on the focused widget until `target` holds the focus, at most
// `limit` times; `first` is held with the first press only (Ctrl for Ctrl+Tab). True when reached.
inline bool tab_to(const QWidget* target, bool forward, Qt::KeyboardModifiers first = Qt::NoModifier,
                   int limit = 80) {
    for (int i = 0; i < limit; ++i) {
        Qt::KeyboardModifiers modifiers = i == 0 ? first : Qt::NoModifier;
        if (!forward) modifiers |= Qt::ShiftModifier;
        if (!press_on_focus(forward ? Qt::Key_Tab : Qt::Key_Backtab, modifiers)) return false;
        if (QApplication::focusWidget() == target) return true;
    }
    return false;
}

}  // namespace testkit
