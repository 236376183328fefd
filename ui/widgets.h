// widgets: the fields every screen uses (label above an outlined box, 13 px text, 45 px high, blue
// border, rounded corners), the button and label makers and the dialog buttons, so every control
// of every screen looks alike. The looks come from the named styles of "ui/styles.h".
// Widgets: make and use them on the UI thread only. Nothing here throws.
#pragma once

#include <QComboBox>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QToolButton>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class QAbstractButton;
class QAction;

#include "ui/palette.h"

class QAbstractItemView;
class QDialog;
class QKeyEvent;
class QScrollArea;

namespace ui {

using Options = std::vector<std::pair<QString, QString>>;  // (key, shown text)

// A dropdown with its label; options carry a key (the item's data) and a shown text.
class Dropdown : public QWidget {
    Q_OBJECT
  public:
    Dropdown(const QString& label, int text_px = 13, int height = 45, int border_px = 1,
             QWidget* parent = nullptr);
    void set_label(const QString& text);
    QString label() const { return label_->text(); }
    void set_options(const Options& options);
    Options options() const;
    QString value() const;               // key of the current option; empty when none
    void set_value(const QString& key);  // no option selected when the key is not offered
    // Shows `key` as the value also when no option offers it (a value kept from older data): it
    // stands as one extra entry, not among options(), until the next value or options.
    void show_value(const QString& key);
    void set_hint(const QString& text) { combo_->setPlaceholderText(text); }
    QComboBox* combo() const { return combo_; }
    // The open menu `menu_width` wide whatever its texts; each option a box `option_width` wide
    // that wraps its text onto at most `max_lines` lines, the last one cut with an ellipsis.
    void set_menu_shape(int menu_width, int option_width, int max_lines);
    // Enter on the closed box chooses its shown option again (`selected`), and browsing() tells a
    // move by the arrow or letter keys from a choice in the open menu or by Enter: for a dropdown
    // whose choice opens a dialog, which only a choice should do.
    void choose_on_enter();
    bool browsing() const { return browsing_; }

  signals:
    void selected(const QString& key);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void name_list();
    // Letters typed on the closed box find the option whose name begins with them when the options'
    // texts begin with an emblem ("🏢 Aurora"), which Qt's own search would have to be typed first.
    bool type_ahead(const QKeyEvent& key);
    QLabel* label_;
    QComboBox* combo_;  // a MenuComboBox
    bool choose_on_enter_ = false;
    bool browsing_ = false;  // a key press of the closed box is moving through the options
    QString typed_;          // the letters typed so far, while they come one soon after another
    qint64 typed_at_ = 0;    // when the last of them came (ms)
};

// A combo box as the dropdowns have it, without their caption and look (a cell editor's, whose
// pick ends the edit): it and its open list read as `name`, the list opens heard on its shown
// entry; the box is heard again as the list closes only when no pick has ended the edit.
QComboBox* menu_combo(const QString& name, QWidget* parent = nullptr);

// `text` wrapped at word boundaries (anywhere inside a word longer than a line) into lines no wider
// than `width` in `font`; when more than `max_lines` would be needed, the last kept line holds the
// rest cut with an ellipsis. Empty text gives no lines.
QStringList fit_lines(const QString& text, const QFont& font, int width, int max_lines);

// A one-line text field with its label.
class TextField : public QWidget {
    Q_OBJECT
  public:
    TextField(const QString& label, int text_px = 13, QWidget* parent = nullptr);
    void set_label(const QString& text) { label_->setText(text); }
    QString label() const { return label_->text(); }
    QLineEdit* edit() const { return edit_; }
    QString text() const { return edit_->text(); }

  private:
    QLabel* label_;
    QLineEdit* edit_;
};

// A multi-line text field with its label, at least two lines high and growing with its text.
class NotesField : public QWidget {
    Q_OBJECT
  public:
    explicit NotesField(const QString& label, QWidget* parent = nullptr);
    void set_label(const QString& text) { label_->setText(text); }
    QString label() const { return label_->text(); }
    QPlainTextEdit* edit() const { return edit_; }
    // The lines the field shows: two at least, more when the notes need them.
    int lines() const;
    // Where the outlined box begins below the field's top (the label stands above it).
    int box_top() const;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void fit_height();
    QLabel* label_;
    QPlainTextEdit* edit_;
};

// Assistive technology. The controls made here carry accessible names: a field reads as its caption
// (linked as the label's buddy), an icon button as its tooltip. Every combo box of the program is
// named by its own accessible name or its caption, and its current entry is its value (Qt reads a
// combo box on this platform as its current entry). Installed once, after the QApplication exists;
// the field makers and the page call it.
void install_accessibility();

// The accessible name of `widget` follows its tooltip from now on (controls whose only text is
// their tooltip: icon buttons, bare check boxes). An empty tooltip leaves the name empty.
void name_after_tooltip(QWidget* widget);

// Makes a widget that acts on a click (a card, a picture) a control of the keyboard and of
// assistive tools: Tab reaches it, Enter and Space run `press`, and assistive tools read it as a
// button named by its accessible name, with the press action. Its focus shows as every control's.
void make_pressable(QWidget* widget, std::function<void()> press);

// A button that shows and hides `revealed` (a card's details): assistive tools read it as
// expandable, expanded while `revealed` is not hidden, and hear each change. Call it as the button
// is made, before assistive tools first read it.
void make_expander(QAbstractButton* button, QWidget* revealed);

// A control inside `area` that takes the keyboard focus is scrolled into view, wherever the focus
// came from (Tab from outside the area included). A focus taken by a mouse press moves nothing:
// the pointer is on what it sees, and the press must still end on it.
void keep_focus_in_view(QScrollArea* area);

// When `dialog` closes, the focus goes back to `opener` (the control that opened it) and its window
// is active again, where that control still stands shown and enabled and no other dialog (one
// that the closing dialog's action opened) stands shown.
void return_focus_on_close(QDialog* dialog, QWidget* opener);

// After a row of `view` was removed, the keyboard goes on from the row that took its place: the
// focus goes to `view` on row `row`, at `column`. Where no row stands there (the last one went),
// it goes to `add`, the list's own add control, when given and shown; else to the view's last
// row, or to `view` alone when it has no row left.
void focus_row(QAbstractItemView* view, int row, int column = 0, QWidget* add = nullptr);

// Where the keyboard stands in a list of rows made of widgets (one widget a row), taken before a
// row goes or the rows are made anew, so that focus_rows can keep it in the list.
struct RowFocus {
    int row = -1;     // the row that held it; -1 when none did
    QVariant key;     // that row's "row_key" property (what it shows, e.g. an item's id), if any
    QString control;  // the object name of the named control it was in; empty: the row itself
};

// Which of `rows` (in their order) holds the keyboard, and in which of its controls.
RowFocus row_focus(const QList<QWidget*>& rows);

// The keyboard stays in a list whose rows went or were made anew: on the control of the same name
// in the row of the same key, else in the row that now stands where the one that held it stood (the
// next one), else on `add`, the list's own add control, when no row is left there. `rows` are the
// rows that stay, in their order. Nothing moves when `was` held no row. Call it before the row that
// went is hidden: Qt hands the keyboard of a hidden control on to whatever follows in the window.
void focus_rows(const QList<QWidget*>& rows, const RowFocus& was, QWidget* add);

// Before `going`, one of `rows` (a list's rows in their order), is taken away: when the keyboard
// is in it, it goes on as focus_rows says (the same control of the next row, else `add`).
void focus_past_row(const QList<QWidget*>& rows, const QWidget* going, QWidget* add);

// The accessible name of an action of one row of a list, which names the row: "Delete: Crown 11"
// (the action alone for a row without a name).
QString row_action_name(const std::string& lang, const QString& action, const QString& row);

// A search field reads as `name`, and so does the search icon it shows.
void name_search_field(QLineEdit* field, const QString& name);

// Masks the text of `field` and shows an eye at its end that shows and hides it (checked while the
// text shows; named "reveal_password"). The eye is a stop of Tab after the field, named `name`:
// Space presses it as a click does.
QAction* add_reveal_action(QLineEdit* field, const QColor& icon_color, const QString& name);

// Whether `event` asks a table for the actions of its current row (the menu key, Shift+F10, Enter or
// Space): the keys by which the tables that paint their row actions open a row's action menu.
bool opens_row_menu(const QKeyEvent* event);

// A flat button showing a Material icon; `icon_name` stays readable as a property. Its accessible
// name follows its tooltip.
QToolButton* icon_button(const QString& icon_name, const QColor& color, const QString& tooltip, int size = 22,
                         QWidget* parent = nullptr);
void set_button_icon(QToolButton* button, const QString& icon_name, const QColor& color, int size = 22);

// The two buttons of a dialog's button row: the filled main action (with an optional white
// Material icon) and the flat one that closes without acting. In a dialog, Enter presses the main
// action wherever the focus stands (a field, a check box), unless a button has the focus: then
// that button is pressed. A flat button never takes Enter over from the main action.
QPushButton* primary_button(const QString& text, const QString& icon_name = QString());
QPushButton* flat_button(const QString& text);

// Makes `action` the button that Enter presses in its dialog, and keeps every other push button of
// that dialog from taking Enter over when it is not focused. Call it once `action` stands in the
// dialog (for dialogs whose buttons are not made by primary_button and flat_button).
void make_default_action(QPushButton* action);

// A text label with pixel size, weight and colour. The text is shown as it is, never read as
// markup: names and notes from the stores, mail and workbooks pass through here.
QLabel* text_label(const QString& text, int px, bool bold = false, const QColor& color = QColor(),
                   QWidget* parent = nullptr);
void style_label(QLabel* label, int px, bool bold, const QColor& color);

// The line where a screen says that what it shows could not be read (named "read_failed", red,
// plain text, hidden until told): it stands in place of the data while the read is made again, so
// that an empty list or a zero never passes for what the store holds. `tell_read_failed` shows it
// with `text`; `clear_read_failed` hides it once a read got through.
QLabel* read_failed_label(QWidget* parent = nullptr);
void tell_read_failed(QLabel* line, const QString& text);
void clear_read_failed(QLabel* line);

// `text` for a control that reads "&" as a mnemonic mark (tabs, push buttons, check boxes): every
// "&" doubled, so it shows and reads as itself ("Database & Network").
QString mnemonic_free(const QString& text);

// A horizontal line `height` tall with a `thickness` line of `color` in its middle.
QWidget* divider(int height, const QColor& color = ui::color::GREY_300.q(), int thickness = 1);

// A white card with a soft shadow.
QWidget* card(QWidget* content, const QColor& background, int padding);
// The same card, empty, under `parent`: its content is added to its layout (a QVBoxLayout) after.
// A tree built from its root down this way is styled once, not again at each level it joins.
QFrame* card_frame(const QColor& background, int padding, QWidget* parent = nullptr);

}  // namespace ui
