// decimal_field: a text field for a real number (an amount, a percent) as people type it: digits with
// one decimal separator, the comma of a Ukrainian keyboard or the point. A text that is no such number
// stays as typed and is refused in words below the field; a separator is never dropped unseen.
// UI thread only.
#pragma once

#include <QString>
#include <functional>
#include <optional>

class QLabel;
class QLineEdit;

namespace ui {

// The value of `text`: digits with at most one separator ("," or "."), at most `decimals` digits
// after it, blanks around ignored ("12,5" and "12.5" give 12.5, ",5" 0.5, "12," 12). nullopt for an
// empty text and for any other ("1,2,3", "12.555" with two decimals, "1e3").
std::optional<double> read_decimal(const QString& text, int decimals = 2);

// Makes `edit` take a real number as read_decimal reads it. Keys other than digits, "," and "." are
// not taken. A text of those that is no number stays, and `hint` shows in red below the field (after
// it in its parent's layout) until the text reads or is emptied; the field's accessible description
// says the same meanwhile. Returns the hint label, named "<name>_hint" after the edit (or, when it has no
// name, after its parent: a ui::TextField), owned by the field's parent. Name the field first.
// A text that `kept` accepts (a stored value shown as it is stored, say "-5.0" or "12.555") is no
// refusal either; an edit of such a text may keep the characters it already holds ("-") but takes
// no new key other than those above.
QLabel* make_decimal_field(QLineEdit* edit, const QString& hint, int decimals = 2,
                           std::function<bool(const QString&)> kept = {});

// The same hint for a field of another form: `hint` shows in red below `edit` while `refuses` says
// its text is refused, and the field's accessible description says the same meanwhile. Named and
// placed as make_decimal_field's; the field's own keys are left as they are.
QLabel* make_refusal_hint(QLineEdit* edit, const QString& hint, std::function<bool(const QString&)> refuses);

}  // namespace ui
