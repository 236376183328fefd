// shown_text: whether the labels of a widget tree show a stored text as its own characters or read
// it as markup. Widget tests only (needs Qt Widgets and an application object).
#pragma once

#include <QAccessible>
#include <QLabel>
#include <QStringList>
#include <QWidget>

namespace testkit {

// A name as a received order or a workbook may carry it: read as markup it becomes a big red
// heading and loads a local picture.
inline QString markup_name() {
    return QStringLiteral("<h1 style=\"color:red\">BIG NAME</h1><img src=\"/tmp/quorvel-test-icon.png\">");
}

struct ShownText {
    int literal = 0;        // labels that show `text` character for character
    QStringList as_markup;  // texts of the labels that read it as markup
};

// Looks at every label under `root` (and `root` itself) whose text holds `text`. A label reads as
// what it shows; one that takes its text for markup reads as the rendered words, without the tags.
inline ShownText labels_showing(const QWidget* root, const QString& text = markup_name()) {
    ShownText out;
    QList<QLabel*> labels = root->findChildren<QLabel*>();
    if (auto* self = qobject_cast<QLabel*>(const_cast<QWidget*>(root))) labels.prepend(self);
    for (QLabel* label : labels) {
        if (!label->text().contains(text)) continue;
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(label);
        const QString read = face ? face->text(QAccessible::Name) : QString();
        if (read.contains(text))
            ++out.literal;
        else
            out.as_markup << label->text();
    }
    return out;
}

}  // namespace testkit
