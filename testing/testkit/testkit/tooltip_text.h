// tooltip_text: what a tooltip shows a reader. Qt draws a tooltip that looks like markup as markup;
// this gives the words it then shows, to compare with the stored text. Widget tests only.
#pragma once

#include <QString>
#include <QTextDocument>
#include <QTextDocumentFragment>

namespace testkit {

inline QString tooltip_shows(const QString& tooltip) {
    return Qt::mightBeRichText(tooltip) ? QTextDocumentFragment::fromHtml(tooltip).toPlainText() : tooltip;
}

}  // namespace testkit
