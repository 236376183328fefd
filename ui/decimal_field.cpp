#include "ui/decimal_field.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QValidator>

#include "formats/typed_number.h"
#include "ui/palette.h"
#include "ui/widgets.h"

namespace ui {

namespace {

bool ascii_digit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }
bool separator(QChar c) { return c == QLatin1Char(',') || c == QLatin1Char('.'); }

// Takes only digits, separators and blanks. A text of those that does not read is Intermediate: it
// stays in the field as typed, so the hint can say what is wrong with it.
class DecimalValidator : public QValidator {
  public:
    DecimalValidator(int decimals, QObject* parent) : QValidator(parent), decimals_(decimals) {}
    State validate(QString& input, int&) const override {
        for (QChar c : input)
            if (!ascii_digit(c) && !separator(c) && !c.isSpace()) return Invalid;
        if (input.trimmed().isEmpty() || read_decimal(input, decimals_)) return Acceptable;
        return Intermediate;
    }

  private:
    int decimals_;
};

}  // namespace

std::optional<double> read_decimal(const QString& text, int decimals) {
    return formats::read_decimal(text.toStdString(), decimals);
}

QLabel* make_refusal_hint(QLineEdit* edit, const QString& hint, std::function<bool(const QString&)> refuses) {
    auto* label = ui::text_label(hint, 12, false, ui::color::RED_700.q(), edit->parentWidget());
    // Named after the field, or after the labelled field that holds it.
    QString name = edit->objectName();
    if (name.isEmpty() && edit->parentWidget()) name = edit->parentWidget()->objectName();
    label->setObjectName(name + QStringLiteral("_hint"));
    label->setWordWrap(true);
    label->hide();
    if (QWidget* parent = edit->parentWidget())
        if (auto* column = qobject_cast<QBoxLayout*>(parent->layout()))
            if (const int at = column->indexOf(edit); at >= 0) column->insertWidget(at + 1, label);
    auto show_refusal = [edit, label, refuses = std::move(refuses)](const QString& text) {
        const bool refused = refuses(text);
        label->setVisible(refused);
        edit->setAccessibleDescription(refused ? label->text() : QString());
    };
    QObject::connect(edit, &QLineEdit::textChanged, label, show_refusal);
    show_refusal(edit->text());
    return label;
}

QLabel* make_decimal_field(QLineEdit* edit, const QString& hint, int decimals) {
    edit->setValidator(new DecimalValidator(decimals, edit));
    return make_refusal_hint(edit, hint, [decimals](const QString& text) {
        return !text.trimmed().isEmpty() && !read_decimal(text, decimals);
    });
}

}  // namespace ui
