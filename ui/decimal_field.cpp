#include "ui/decimal_field.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QValidator>
#include <algorithm>

#include "formats/typed_number.h"
#include "ui/palette.h"
#include "ui/widgets.h"

namespace ui {

namespace {

bool ascii_digit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }
bool separator(QChar c) { return c == QLatin1Char(',') || c == QLatin1Char('.'); }

bool typed_key(QChar c) { return ascii_digit(c) || separator(c) || c.isSpace(); }

qsizetype other_characters(const QString& text) {
    return std::count_if(text.begin(), text.end(), [](QChar c) { return !typed_key(c); });
}

// Takes only digits, separators and blanks. A text of those that does not read is Intermediate: it
// stays in the field as typed, so the hint can say what is wrong with it. A text the field was given
// with other characters (a stored "-5.0") may lose them or keep them while digits change, but gets no
// new one.
class DecimalValidator : public QValidator {
  public:
    DecimalValidator(int decimals, std::function<bool(const QString&)> kept, QLineEdit* edit)
        : QValidator(edit), decimals_(decimals), kept_(std::move(kept)), shown_(edit->text()) {
        // The text before a key: the edit's own text already holds the key's change when it asks.
        connect(edit, &QLineEdit::textChanged, this, [this](const QString& text) { shown_ = text; });
    }
    State validate(QString& input, int&) const override {
        if (kept_ && kept_(input)) return Acceptable;
        if (const qsizetype others = other_characters(input); others > 0 && others > other_characters(shown_))
            return Invalid;
        if (input.trimmed().isEmpty() || read_decimal(input, decimals_)) return Acceptable;
        return Intermediate;
    }

  private:
    int decimals_;
    std::function<bool(const QString&)> kept_;
    QString shown_;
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

QLabel* make_decimal_field(QLineEdit* edit, const QString& hint, int decimals,
                           std::function<bool(const QString&)> kept) {
    edit->setValidator(new DecimalValidator(decimals, kept, edit));
    return make_refusal_hint(edit, hint, [decimals, kept](const QString& text) {
        return !text.trimmed().isEmpty() && !read_decimal(text, decimals) && !(kept && kept(text));
    });
}

}  // namespace ui
