// The text of the PDF a received mail carries, read back by pdftotext (testkit::pdf_text): the
// attachment found by its ".pdf" name, its base64 body decoded into a temporary file. Empty when
// the mail carries none. Qt Core.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <string>

#include "testkit/testkit.h"

namespace testkit {

inline std::string attached_pdf_text(const std::string& mail) {
    const std::size_t name = mail.find(".pdf\"");
    if (name == std::string::npos) return {};
    const std::size_t start = mail.find("\r\n\r\n", name);
    if (start == std::string::npos) return {};
    const std::size_t end = mail.find("\r\n--", start + 4);
    const QByteArray pdf =
        QByteArray::fromBase64(QByteArray::fromStdString(mail.substr(start + 4, end - start - 4)));
    QTemporaryDir dir;
    const QString path = dir.filePath("attached.pdf");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size()) return {};
    file.close();
    return pdf_text(path.toStdString());
}

}  // namespace testkit
