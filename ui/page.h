// page: the main window of the application. It knows the current route, holds the stack of views
// that the router builds, the dialogs laid over the window, the keyboard handler of the screen in
// front, and the hand-offs through which screens pass work to the invoice editor.
#pragma once

#include <QKeyEvent>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

class QDialog;
class QStackedWidget;

#include "ui/notice.h"

namespace ui {

class Page : public QMainWindow {
    Q_OBJECT
  public:
    explicit Page(QWidget* parent = nullptr);
    ~Page() override;

    // --- routing ---------------------------------------------------------------------------
    QString route() const { return route_; }
    // Makes `route` current and runs the route-change handler (also when the route is unchanged).
    // The control of the view in front that holds the focus takes it again when that view comes
    // back to the front (the navigation button that opened a screen, after its back).
    void go(const QString& route);
    // The window's back request (the mouse's back button, Alt+Left and the Back key ask for it
    // too). When the view in front answers it itself (set_back_handler), its handler runs, so that
    // the screen can ask about its unsaved edits first; otherwise the view-pop handler runs.
    void request_back();
    std::function<void(const QString& route)> on_route_change;
    std::function<void()> on_view_pop;
    // Makes `handler` the answer to the window's back request while `view` is in front: the same
    // way out as the screen's own back button. The registration ends with the view.
    void set_back_handler(QWidget* view, std::function<void()> handler);

    // --- view stack ------------------------------------------------------------------------
    // The page owns screen views (deleted when they leave the stack); a borrowed view (the
    // editor, kept for the whole run) is only detached.
    enum class Ownership { owned, borrowed };
    void push_view(const QString& route, QWidget* view, Ownership ownership = Ownership::owned);
    // The parent to build a view under, before it is pushed: a view whose widgets join it as they
    // are made is styled once; a tree built apart is styled again, all of it, when it is pushed.
    QWidget* view_host() const;
    void pop_view();
    void clear_views();
    int view_count() const { return static_cast<int>(views_.size()); }
    QString view_route(int index) const;
    QWidget* top_view() const;

    // --- page controls (shown while the view stack is empty: loading and reconnect rows) -----
    void set_controls(QWidget* controls);  // replaces (and deletes) the previous controls
    void clean();                          // removes the controls
    QWidget* controls() const { return controls_; }

    // Shows the top view, or the controls when the stack is empty.
    void refresh();
    // The window active again and the focus on the view in front (its first control, unless the
    // focus stands there already): after a message that the program opened by itself, which no
    // control can take the focus back from.
    void focus_front();

    // --- dialogs ---------------------------------------------------------------------------
    // Opens `dialog` (non-blocking) over the window; the page takes ownership. When `tag` is not
    // empty, every dialog carrying the same tag is closed and removed first. Alert dialogs are
    // removed by every route change (remove_alert_dialogs); others stay until closed. A modal
    // dialog blocks the window beneath it until it is closed. A dialog without an accessible name
    // gets its title as one. A dialog with no focused field opens with the focus on its default
    // button, so that Enter presses its main action. When it closes, the keyboard goes back to the
    // control that opened it: the one that had it, or the button whose click opens it (a button
    // that takes no focus by the pointer, such as an icon button).
    void open_dialog(QDialog* dialog, const QString& tag = {}, bool alert = true, bool modal = true);
    void remove_dialogs_tagged(const QString& tag);
    void remove_alert_dialogs();
    std::vector<QDialog*> dialogs() const;
    QDialog* dialog_tagged(const QString& tag) const;

    // --- keyboard --------------------------------------------------------------------------
    // The handler of the screen in front; empty for none. Gets every key press and release of
    // the window (Shift state for the tooth chart, paste shortcuts for the tables). Enter on a
    // focused button of the window or of its dialogs presses it, whatever the handler.
    std::function<void(const QKeyEvent& event)> on_keyboard;

    // --- notices ---------------------------------------------------------------------------
    Notice* current_notice() const { return notice_; }
    void set_current_notice(Notice* notice);

    // --- hand-offs to the editor -----------------------------------------------------------
    // A stored invoice to edit (null when none): set by the history screen and the dashboard.
    nlohmann::ordered_json edit_invoice_data;
    // A received order's JSON text to turn into an invoice (empty when none), and its row id,
    // which stays until a save of the editor marks the order processed.
    std::string prefilled_order_json;
    std::optional<long long> processing_order_id;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    // Gives the focus to the first control of a newly shown screen.
    void focus_screen(QWidget* screen);
    struct View {
        QString route;
        QPointer<QWidget> widget;
        Ownership ownership;
    };
    struct BackHandler {
        QPointer<QWidget> view;
        std::function<void()> handler;
    };
    struct Overlay {
        QPointer<QDialog> dialog;
        QString tag;
        bool alert;
    };
    void release(View& view);
    bool presses_focused_button(QObject* watched, const QKeyEvent* key);

    QString route_ = QStringLiteral("/");
    QStackedWidget* stack_;
    QWidget* blank_;
    QPointer<QWidget> controls_;
    std::vector<View> views_;
    std::vector<Overlay> overlay_;
    std::vector<BackHandler> back_handlers_;
    QPointer<Notice> notice_;
    // Per view left for another route, the control that held the focus there.
    std::vector<std::pair<QPointer<QWidget>, QPointer<QWidget>>> left_focus_;
    // The button a click of the pointer is being delivered to, until that click's work has run.
    QPointer<QWidget> clicked_;
    const QEvent* last_key_event_ = nullptr;
    quint64 last_key_time_ = 0;
    QEvent::Type last_key_type_ = QEvent::None;
};

}  // namespace ui
