// styles: the looks of the application, built from the palette, so that every screen draws its
// fields, buttons, boxes and dialogs alike. The common looks live in one window style sheet, set
// once on the application, whose rules match a widget's `qvStyle` property: a widget takes a look
// by setting that property (set_look), never by parsing a sheet of its own. The functions that
// return sheet texts are pure (any thread); install and set_look run on the UI thread.
#pragma once

#include <QColor>
#include <QString>
#include <functional>

class QLabel;
class QWidget;

namespace ui::style {

// The names of the window sheet's looks (values of the `qvStyle` property).
inline constexpr const char* kLookProperty = "qvStyle";
namespace look {
inline constexpr const char* field = "field";  // outlined input box, a darker 2 px outline while focused
inline constexpr const char* icon_button = "icon_button";  // flat round tool button, light blue hover
inline constexpr const char* primary = "primary";          // a dialog's filled main action
inline constexpr const char* flat = "flat";                // a dialog's flat Cancel
inline constexpr const char* card = "card";  // rounded card named "card" (see set_card_look)
inline constexpr const char* dialog = "dialog";            // the white dialog background
inline constexpr const char* date_button = "date_button";  // a white pill showing a date
}  // namespace look

// The one window style sheet: every look above as rules on `*[qvStyle="..."]`.
QString window_sheet();
// Adds the window sheet to the application's style sheet, once per application (later calls do
// nothing). The page and the widget makers call it; needs a QApplication.
void install();
// Gives `widget` the look `name` (one of look::...), re-polishing it when it was already polished so
// that a change at run time shows. Installs the window sheet first.
void set_look(QWidget* widget, const char* name);
// Extra matches of a look: the field's text size and outline width, as `qvTextPx`, `qvBorder`.
void set_field_look(QWidget* field, int text_px, int border_px);
// The rounded card look with `background` when the window sheet offers that background (white, grey
// 50 and 100, blue 50): names the widget "card"; false (nothing set) for another background, which
// then needs a box() sheet.
bool set_card_look(QWidget* card, const QColor& background);
// Runs `change` (a new font or palette of `widget` itself) so that the change outlives the widget's
// later polishes: without it, a widget polished before the change gets its old font and palette
// back whenever a sheet above it changes.
void change_own_look(QWidget* widget, const std::function<void()>& change);
// A label's text size, weight and colour set as its font and palette, with no sheet to parse; a
// colour that is not valid leaves the palette's. The colour stays when the label is disabled.
void set_text_look(QLabel* label, int px, bool bold = false, const QColor& color = QColor(),
                   bool italic = false);

// Text: pixel size, bold or not, colour (none when invalid), optionally italic.
QString text(int px, bool bold = false, const QColor& color = QColor(), bool italic = false);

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

// Dialogs: the white background (the dialog look is the same without a sheet of its own).
QString dialog();
// The wide pill buttons of a card: filled (the main action) or outlined.
QString pill_button(bool filled);

// A scroll area with a transparent background and a slim rounded vertical bar.
QString slim_scroll_area();
// A list whose items draw nothing themselves (their item widgets do).
QString bare_list();

}  // namespace ui::style
