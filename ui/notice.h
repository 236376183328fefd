// notice: the coloured bar at the bottom of the window that confirms or warns for a few seconds.
#pragma once

#include <QFrame>
#include <QString>

#include "ui/palette.h"

class QLabel;

namespace ui {

class Page;

class Notice : public QFrame {
    Q_OBJECT
  public:
    Notice(Page* page, const QString& text, const QColor& background, const QColor& foreground, int msecs);
    QString text() const;
    QColor background() const { return background_; }
    void place();  // keeps the bar at the window's bottom edge

  private:
    QLabel* label_;
    QColor background_;
};

// The default notice colours (dark bar, light text), as for a plain message.
inline const QColor kNoticeDefault = color::BLUE_GREY_800.q();

// Shows `text` on a bar of `background` for `msecs`, replacing the notice shown before.
// Returns the bar, which deletes itself when its time is up.
Notice* show_notice(Page* page, const QString& text, const QColor& background = kNoticeDefault,
                    int msecs = 4000);

}  // namespace ui
