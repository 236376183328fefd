#include "mainwindow/folders.h"
#include "config/console.h"

#include <QMessageBox>
#include <exception>


#include "config/config.h"
#include "mainwindow/helpers.h"
#include "phrasebook/phrasebook.h"

namespace mainwindow {
namespace {

QString folder_error_text(const QString& folder, const QString& reason) {
    const phrasebook::Args args = {{"folder", folder.toStdString()}, {"reason", reason.toStdString()}};
    return QString::fromStdString(phrasebook::get_t("startup_folder_error", "uk", args) + "\n\n" +
                                  phrasebook::get_t("startup_folder_error", "en", args));
}

}  // namespace

bool prepare_folders(QWidget* parent) {
    QString folder;
    QString reason;
    try {
        config::load();
        return true;
    } catch (const config::FolderError& e) {
        console::line("[STARTUP] ", e.what());
        folder = QString::fromStdString(e.folder().string());
        reason = QString::fromStdString(e.reason());
    } catch (const std::exception& e) {
        console::line("[STARTUP] ", e.what());
        reason = QString::fromStdString(e.what());
    }
    QMessageBox box(QMessageBox::Critical, window_title(), folder_error_text(folder, reason), QMessageBox::Ok,
                    parent);
    box.setObjectName(QStringLiteral("folder_error"));
    box.exec();
    return false;
}

}  // namespace mainwindow
