// text: our texts are UTF-8 std::string; Qt's are QString. The one conversion the views share.
#pragma once

#include <QString>
#include <QTextDocument>
#include <string>

namespace ui {

inline QString qs(const std::string& s) { return QString::fromStdString(s); }

// A text from the stores or from outside made fit for a tooltip. Qt reads a tooltip that looks like
// markup as markup (a name "<h1>..." would show as a heading and could load a picture), so such a
// text is escaped into markup that shows its own characters, line breaks kept; any other text is
// left exactly as it is.
inline QString plain_tooltip(const QString& text) {
    if (!Qt::mightBeRichText(text)) return text;
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() +
           QStringLiteral("</p>");
}

}  // namespace ui
