#include "ui/page.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTimer>

#include "ui/notice.h"
#include "ui/styles.h"
#include "ui/widgets.h"

namespace ui {

Page::Page(QWidget* parent) : QMainWindow(parent), stack_(new QStackedWidget(this)), blank_(new QWidget) {
    stack_->addWidget(blank_);
    setCentralWidget(stack_);
    install_accessibility();
    style::install();
    qApp->installEventFilter(this);
}

Page::~Page() {
    qApp->removeEventFilter(this);
    for (View& v : views_) release(v);
    views_.clear();
}

void Page::go(const QString& route) {
    std::erase_if(left_focus_, [](const auto& left) { return !left.first || !left.second; });
    // Only the view of the route being left: after a back request the view below stands in front
    // already, with the focus its showing gave it.
    QWidget* front = top_view();
    QWidget* focus = QApplication::focusWidget();
    if (front && views_.back().route == route_ && route != route_ && focus && front->isAncestorOf(focus)) {
        std::erase_if(left_focus_, [front](const auto& left) { return left.first == front; });
        left_focus_.emplace_back(front, focus);
    }
    route_ = route;
    if (on_route_change) on_route_change(route);
}

void Page::request_back() {
    std::erase_if(back_handlers_, [](const BackHandler& b) { return !b.view; });
    if (QWidget* front = top_view())
        for (const BackHandler& b : back_handlers_)
            if (b.view == front) {
                // A copy: the handler may leave the screen and so end its own registration.
                const std::function<void()> handler = b.handler;
                return handler();
            }
    if (on_view_pop) on_view_pop();
}

void Page::set_back_handler(QWidget* view, std::function<void()> handler) {
    std::erase_if(back_handlers_, [view](const BackHandler& b) { return !b.view || b.view == view; });
    if (view && handler) back_handlers_.push_back(BackHandler{view, std::move(handler)});
}

void Page::push_view(const QString& route, QWidget* view, Ownership ownership) {
    views_.push_back(View{route, view, ownership});
    if (view && stack_->indexOf(view) < 0) stack_->addWidget(view);
}

QWidget* Page::view_host() const { return stack_; }

void Page::release(View& view) {
    if (!view.widget) return;
    QWidget* w = view.widget;
    stack_->removeWidget(w);
    if (view.ownership == Ownership::owned) {
        w->hide();
        // A screen's own back button may be the one asking; deleting later lets its click end.
        w->deleteLater();
    } else {
        w->setParent(nullptr);
    }
}

void Page::pop_view() {
    if (views_.empty()) return;
    View v = views_.back();
    views_.pop_back();
    // The same borrowed widget may still stand lower in the stack.
    bool still_used = false;
    for (const View& other : views_) still_used = still_used || other.widget == v.widget;
    if (!still_used) release(v);
}

void Page::clear_views() {
    while (!views_.empty()) pop_view();
}

QString Page::view_route(int index) const {
    if (index < 0 || index >= view_count()) return {};
    return views_[static_cast<size_t>(index)].route;
}

QWidget* Page::top_view() const { return views_.empty() ? nullptr : views_.back().widget.data(); }

void Page::set_controls(QWidget* controls) {
    clean();
    controls_ = controls;
    if (controls) stack_->addWidget(controls);
}

void Page::clean() {
    if (controls_) {
        stack_->removeWidget(controls_);
        controls_->hide();
        controls_->deleteLater();
    }
    controls_ = nullptr;
}

namespace {

// The first control of `screen` in Tab order that takes the focus.
QWidget* first_control(QWidget* screen) {
    for (QWidget* w = screen->nextInFocusChain(); w && w != screen; w = w->nextInFocusChain()) {
        if (!screen->isAncestorOf(w)) continue;
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(screen) && w->isEnabled() && !w->focusProxy())
            return w;
    }
    return nullptr;
}

}  // namespace

void Page::refresh() {
    QWidget* shown = top_view();
    if (!shown) shown = controls_ ? controls_.data() : blank_;
    if (stack_->indexOf(shown) < 0) stack_->addWidget(shown);
    const bool changed = stack_->currentWidget() != shown;
    stack_->setCurrentWidget(shown);
    if (notice_) notice_->raise();
    if (changed) focus_screen(shown);
}

void Page::focus_front() {
    activateWindow();
    if (QWidget* front = top_view()) focus_screen(front);
}

void Page::focus_screen(QWidget* screen) {
    // A new screen takes the focus onto its first control, unless a dialog holds it or the focus
    // already stands on the screen. A screen that builds its controls after a read gets the focus
    // when they stand.
    auto settle = [this, screen = QPointer<QWidget>(screen)] {
        if (!screen || stack_->currentWidget() != screen) return true;
        QWidget* focus = QApplication::focusWidget();
        if (focus && focus->isVisible() && (screen->isAncestorOf(focus) || focus->window() != window()))
            return true;
        QWidget* first = first_control(screen);
        if (!first) return false;
        first->setFocus(Qt::OtherFocusReason);
        return true;
    };
    // A view shown again: the control that held the focus when it was left takes it back (the
    // stack has given it to the view's first control meanwhile), unless a dialog holds it.
    for (auto it = left_focus_.begin(); it != left_focus_.end(); ++it)
        if (it->first == screen) {
            const QPointer<QWidget> held = it->second;
            left_focus_.erase(it);
            QWidget* focus = QApplication::focusWidget();
            if (held && held->isVisible() && held->isEnabled() && screen->isAncestorOf(held) &&
                (!focus || focus->window() == window())) {
                held->setFocus(Qt::OtherFocusReason);
                return;
            }
            break;
        }
    if (settle()) return;
    // Tried again a few times while the screen reads what it shows (at most 5 s), until the focus
    // moves by other means: a later try must not take it from where the user or a dialog put it.
    auto* tries = new QTimer(screen);
    tries->setInterval(50);
    connect(qApp, &QApplication::focusChanged, tries, [tries](QWidget*, QWidget* now) {
        if (now) tries->deleteLater();
    });
    connect(tries, &QTimer::timeout, tries, [tries, settle, left = 100]() mutable {
        if (settle() || --left <= 0) tries->deleteLater();
    });
    tries->start();
}

void Page::open_dialog(QDialog* dialog, const QString& tag, bool alert, bool modal) {
    // The control that opens the dialog takes the focus back when it closes: the button being
    // clicked (an icon button keeps no focus of the pointer's), else the control with the focus.
    QWidget* opener = clicked_ && clicked_->isVisible() ? clicked_.data() : QApplication::focusWidget();
    if (opener) return_focus_on_close(dialog, opener);
    if (!tag.isEmpty()) remove_dialogs_tagged(tag);
    dialog->setParent(this, dialog->windowFlags() | Qt::Dialog);
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->setProperty("dialog_tag", tag);
    // Assistive technology announces the dialog by its title.
    if (dialog->accessibleName().isEmpty()) dialog->setAccessibleName(dialog->windowTitle());
    overlay_.push_back(Overlay{dialog, tag, alert});
    if (modal) {
        dialog->open();
    } else {
        dialog->setModal(false);
        dialog->show();
    }
    // Enter presses the focused button: a dialog without a focused field opens with the focus on
    // its default button (its main action), not on the first button of its row (Cancel).
    if (!dialog->focusWidget())
        for (QPushButton* button : dialog->findChildren<QPushButton*>())
            if (button->isDefault() && button->window() == dialog) {
                button->setFocus();
                break;
            }
}

void Page::remove_dialogs_tagged(const QString& tag) {
    for (auto it = overlay_.begin(); it != overlay_.end();) {
        if (it->tag == tag) {
            if (it->dialog) {
                it->dialog->close();
                it->dialog->deleteLater();
            }
            it = overlay_.erase(it);
        } else {
            ++it;
        }
    }
}

void Page::remove_alert_dialogs() {
    for (auto it = overlay_.begin(); it != overlay_.end();) {
        if (it->alert || !it->dialog) {
            if (it->dialog) {
                it->dialog->close();
                it->dialog->deleteLater();
            }
            it = overlay_.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<QDialog*> Page::dialogs() const {
    std::vector<QDialog*> out;
    for (const Overlay& o : overlay_)
        if (o.dialog) out.push_back(o.dialog);
    return out;
}

QDialog* Page::dialog_tagged(const QString& tag) const {
    for (const Overlay& o : overlay_)
        if (o.dialog && o.tag == tag) return o.dialog;
    return nullptr;
}

void Page::set_current_notice(Notice* notice) {
    if (notice_ && notice_ != notice) {
        notice_->hide();
        notice_->deleteLater();
    }
    notice_ = notice;
}

bool Page::eventFilter(QObject* watched, QEvent* event) {
    // The desktop's back gestures (the mouse's back button, Alt+Left, the Back key) are the
    // window's back request.
    const bool in_window = watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == this;
    if (in_window && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::BackButton) {
        request_back();
        return true;
    }
    // A button whose click may open a dialog, remembered while the click is handled.
    if (event->type() == QEvent::MouseButtonRelease && qobject_cast<QAbstractButton*>(watched) &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        clicked_ = static_cast<QWidget*>(watched);
        QMetaObject::invokeMethod(
            this, [this] { clicked_ = nullptr; }, Qt::QueuedConnection);
    }
    // Some platforms' key bindings count Backspace as "Back"; here it always edits the field in
    // front, so typing never leaves the screen.
    if (in_window && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Back) &&
        static_cast<QKeyEvent*>(event)->key() != Qt::Key_Backspace) {
        request_back();
        return true;
    }
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) && on_keyboard &&
        watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == this) {
        // An unhandled key event travels up the widget tree as the same object: take it once.
        auto* key = static_cast<QKeyEvent*>(event);
        if (key != last_key_event_ || key->timestamp() != last_key_time_ || key->type() != last_key_type_) {
            last_key_event_ = key;
            last_key_time_ = key->timestamp();
            last_key_type_ = key->type();
            on_keyboard(*key);
        }
    }
    if (event->type() == QEvent::KeyPress && presses_focused_button(watched, static_cast<QKeyEvent*>(event)))
        return true;
    return QMainWindow::eventFilter(watched, event);
}

bool Page::presses_focused_button(QObject* watched, const QKeyEvent* key) {
    // Enter presses the focused button of the window or of one of its dialogs, tool buttons and
    // drawn buttons included (Qt lets only a dialog's push buttons take it); a check box keeps to
    // Space, as everywhere.
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
    auto* button = qobject_cast<QAbstractButton*>(watched);
    if (!button || button != QApplication::focusWidget() || !button->isEnabled()) return false;
    if (qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button)) return false;
    QWidget* window = button->window();
    bool ours = window == this;
    for (const Overlay& o : overlay_) ours = ours || (o.dialog && o.dialog == window);
    if (!ours) return false;
    button->click();
    return true;
}

void Page::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    if (notice_) notice_->place();
}

}  // namespace ui
