// technician_panel: the editor's technician area — the technician choice, or the technicians' work
// of the item being composed in its compact or table view — redrawn on the draft's work flag, and
// the work distribution dialog.
#pragma once

#include <QDialog>
#include <QFrame>
#include <QObject>
#include <functional>
#include <vector>

#include "database/queries.h"
#include "invoicing/composer.h"
#include "invoicing/techwork.h"
#include "mainwindow/helpers.h"
#include "ui/widgets.h"
#include "ui/worker.h"

namespace ui {
class Page;
}

namespace mainwindow {

class TechnicianPanel : public QObject {
    Q_OBJECT
  public:
    // `locked` tells whether the editor is locked (a save road runs): a click then changes nothing.
    TechnicianPanel(ui::Page* page, invoicing::Composer& composer, const WindowContext& context,
                    std::function<bool()> locked, QObject* parent);

    void redraw(invoicing::InvoiceDraft::Changes what);
    void apply_translations();
    // The choice made again from the context's profile (after the profile was reloaded); the
    // draft's technician stays chosen while the roster still holds that name.
    void reload();
    // Reads the technicians' processes on a worker, then opens the distribution dialog.
    void open_distribution_dialog();

    ui::Dropdown* technician_dropdown = nullptr;
    QWidget* custom_work_display = nullptr;
    QWidget* technician_area = nullptr;  // the choice and the work display, one at a time

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QString t(const char* key) const { return mainwindow::t(context_, key); }
    void on_select(const QString& key);
    void update_work_display();
    void show_work_view();
    void toggle_view();
    void show_distribution_dialog(const database::TechProcesses& processes);

    ui::Page* page_;
    invoicing::Composer& composer_;
    const WindowContext& context_;
    std::function<bool()> locked_;
    ui::Generation distribution_gen_;  // the distribution chosen last: its prices are the ones read
};

// The work of the item split among the profile's technicians: one row per technician, process and
// quantity, started from the draft's work (one empty row when there is none).
class DistributionDialog : public QDialog {
    Q_OBJECT
  public:
    DistributionDialog(const database::TechProcesses& processes,
                       const std::vector<invoicing::TechWorkEntry>& saved, const WindowContext& context);

  signals:
    void chosen(std::vector<invoicing::DistributionRow> shares);
};

}  // namespace mainwindow
