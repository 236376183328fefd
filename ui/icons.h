// icons: Material Icons drawn from the icon font by ligature name, in any colour and size.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

class QLabel;
class QWidget;

namespace ui {

// Registers the icon font once (the copy beside the program, else the system's Debian font) and
// returns its family name; empty when neither file could be loaded.
QString icon_font_family();

// The ligature of a Material constant name: "MOVE_TO_INBOX" -> "move_to_inbox",
// "REFRESH_ROUNDED" -> "refresh" (the font has one style, so style suffixes are dropped).
QString ligature_name(const QString& name);

// The icon `name` (constant name or ligature) drawn in `color`, `size` logical pixels square.
QPixmap icon_pixmap(const QString& name, const QColor& color, int size = 24);
QIcon icon(const QString& name, const QColor& color, int size = 24);

// A label showing the icon; `name` is kept as the label's "icon_name" property for tests.
QLabel* icon_label(const QString& name, const QColor& color, int size = 24, QWidget* parent = nullptr);

}  // namespace ui
