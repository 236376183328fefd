// notice: the coloured bar at the bottom of the window that confirms or warns for a few seconds.
#pragma once

#include <QFrame>
#include <QString>
#include <functional>
#include <string>

#include "ui/palette.h"

class QLabel;
class QTimer;

namespace ui {

class Page;

class Notice : public QFrame {
    Q_OBJECT
  public:
    Notice(Page* page, const QString& text, const QColor& background, const QColor& foreground, int msecs);
    QString text() const;
    QColor background() const { return background_; }
    // How long the bar stands from its latest text.
    int msecs() const;
    void place();  // keeps the bar at the window's bottom edge

    // A held notice says something the user must read (what a change took away): a later notice
    // joins it instead of taking its place.
    bool held() const { return held_; }
    void hold() { held_ = true; }
    // Adds `text` on a line of its own under the bar's text; the bar stays at least `msecs` more.
    void add_line(const QString& text, int msecs);

  private:
    QLabel* label_;
    QColor background_;
    QTimer* timer_;
    bool held_ = false;
};

// The strip at the window's bottom that a one-line notice covers: a screen whose last control stands
// at the bottom edge keeps it above this strip.
inline constexpr int kNoticeBand = 60;

// The default notice colours (dark bar, light text), as for a plain message.
inline const QColor kNoticeDefault = color::BLUE_GREY_800.q();

// How long a notice that must be read stands at least: a held one, and one that tells a failure.
inline constexpr int kReadNoticeMs = 10000;

// Shows `text` on a bar of `background` for `msecs`, replacing the notice shown before; while a held
// notice is shown, the text joins that bar instead (Notice::add_line). A bar in a failure's red
// (color::RED, RED_400 to RED_800) says what did not happen: it stands kReadNoticeMs at least, long
// enough to be read out. Returns the bar, which deletes itself when its time is up.
Notice* show_notice(Page* page, const QString& text, const QColor& background = kNoticeDefault,
                    int msecs = 4000);
// The same for a notice that must be read: shown like show_notice, then held (Notice::hold).
Notice* show_held_notice(Page* page, const QString& text, const QColor& background,
                         int msecs = kReadNoticeMs);

// While a store commit whose reply was lost is asked after (on any worker), `page` shows a notice
// of how long it has been asked, in the language `lang` gives (called on the UI thread); the notice
// goes when the asking ends, and the screen that waits tells the outcome. A held notice is left as
// it is. A later call takes the place of an earlier one.
void show_commit_asking(Page* page, std::function<std::string()> lang);

// Tells on the page show_commit_asking was given, in its language, that a write whose outcome was
// unknown turned out stored (ui::run_write): once, as the outcome is known; the screen's own words
// for the write's end may follow. Nothing when no page was given. On the UI thread.
void tell_stored_later();

}  // namespace ui
