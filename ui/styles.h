// styles: the named style sheets of the application, built from the palette, so that every screen
// draws its fields, buttons, boxes and dialogs alike. Each function returns the sheet text to pass
// to QWidget::setStyleSheet; none touches a widget. Call from the UI thread or any other (pure).
#pragma once

#include <QColor>
#include <QString>

namespace ui::style {

// Text: pixel size, bold or not, colour (none when invalid), optionally italic.
QString text(int px, bool bold = false, const QColor& color = QColor(), bool italic = false);

// The outlined input box of combo boxes, line and text edits: rounded, blue border of
// `border_px`, a thicker darker border while focused.
QString field(int text_px, int border_px);
// The small label above a field.
QString field_label();

// A flat tool button with no border that shows `hover` under the mouse.
QString flat_tool_button(int radius_px, const QString& padding, const QColor& hover);
// A tool button with a thin outline of `border` and `hover` under the mouse.
QString outlined_tool_button(int radius_px, const QColor& border, const QColor& hover);

// A box found by object name: background, rounded corners and, when `border` is valid, a 1 px
// outline.
QString box(const char* object_name, const QColor& background, int radius_px,
            const QColor& border = QColor());
// Only a background for the widget of that object name.
QString background(const char* object_name, const QColor& color);

// Dialogs: the white background, and the two buttons of their button row.
QString dialog();
QString dialog_primary_button();  // filled blue pill (Save)
QString dialog_flat_button();     // blue text without a frame (Cancel)
// The wide pill buttons of a card: filled (the main action) or outlined.
QString pill_button(bool filled);

// A scroll area with a transparent background and a slim rounded vertical bar.
QString slim_scroll_area();
// A list whose items draw nothing themselves (their item widgets do).
QString bare_list();

}  // namespace ui::style
