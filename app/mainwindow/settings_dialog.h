// settings_dialog: the application settings dialog — currency, interface language and tooth
// numbering system, started from the window's context and the draft. Saving closes it and tells
// the choice; the editor applies it.
#pragma once

#include <QDialog>
#include <string>

#include "invoicing/draft.h"
#include "mainwindow/helpers.h"

namespace mainwindow {

class SettingsDialog : public QDialog {
    Q_OBJECT
  public:
    SettingsDialog(const WindowContext& context, const invoicing::InvoiceDraft& draft);

  signals:
    void chosen(const std::string& currency, const std::string& language, const std::string& tooth_system);
};

}  // namespace mainwindow
