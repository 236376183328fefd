// safe_update: refreshes UI controls without failing on controls that have left the page.
// Header-only: a template over any control type.
#pragma once

#include <QMetaObject>
#include <QPointer>
#include <QWidget>
#include <cstddef>
#include <exception>

#include "config/console.h"

namespace ui {

namespace safe_update_detail {

inline void refresh(QWidget* widget) {
    if (!widget) return;  // null, or a QPointer whose control is gone: silently skipped
    try {
        // Queued to the control's own thread when called from a worker; direct on the UI thread.
        QPointer<QWidget> guard(widget);
        QMetaObject::invokeMethod(
            widget,
            [guard] {
                if (guard) guard->update();
            },
            Qt::AutoConnection);
    } catch (const std::exception& e) {
        console::line("[UI UPDATE ERROR] ", e.what());
    }
}

inline void refresh(std::nullptr_t) {}

template <typename T>
void refresh(const QPointer<T>& control) {
    refresh(static_cast<QWidget*>(control.data()));
}

}  // namespace safe_update_detail

// Refreshes each given control in order. Pass QPointer for controls that may have been deleted;
// nulls and deleted controls are skipped, any other failure prints "[UI UPDATE ERROR] ..." and the
// next control is still refreshed.
template <typename... Controls>
void safe_update(const Controls&... controls) {
    (safe_update_detail::refresh(controls), ...);
}

}  // namespace ui
