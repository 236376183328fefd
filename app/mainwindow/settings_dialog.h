// settings_dialog: the application settings dialog — currency, interface language and tooth
// numbering system, started from the window's context and the draft. Save tells the choice; the
// editor stores it, keeps the dialog busy meanwhile and closes it once the write has ended.
#pragma once

#include <QDialog>
#include <QPushButton>
#include <string>
#include <vector>

#include "invoicing/draft.h"
#include "mainwindow/helpers.h"

namespace mainwindow {

class SettingsDialog : public QDialog {
    Q_OBJECT
  public:
    SettingsDialog(const WindowContext& context, const invoicing::InvoiceDraft& draft);
    // While a choice is being stored: the choices and Save are locked and Save says so (Save
    // keeps the keyboard when it has it, taking no press).
    void set_busy(bool busy);

  signals:
    void chosen(const std::string& currency, const std::string& language, const std::string& tooth_system);

  private:
    std::vector<QWidget*> choices_;
    QPushButton* save_ = nullptr;
    QString save_text_, busy_text_;
    bool busy_ = false;
};

}  // namespace mainwindow
