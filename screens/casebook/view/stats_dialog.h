// stats_dialog: the detailed statistics of the history screen: the invoice items of a period (or of
// all time) summed by work type, the largest amount first. Its period starts as the screen's at
// every opening and then moves by whole months, by the two date pickers or to all time. The sums
// are read on a worker; a newer read overtakes an older one, and a read that did not get through is
// said in the dialog and made again until it does.
#pragma once

#include <QDialog>
#include <QPointer>

#include "casebook/core/rules.h"
#include "database/stores.h"
#include "ui/worker.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTableView;
class QToolButton;

namespace ui {
class PeriodBar;
class TextTableModel;
}  // namespace ui

namespace casebook {

class StatsDialog : public QDialog {
    Q_OBJECT
  public:
    StatsDialog(database::Stores stores, QWidget* parent);

    // Shows the dialog on the screen's period (or all time) and reads its sums.
    void open_on(const Period& period, bool all_time, const std::string& lang, const std::string& currency,
                 const std::string& tooth_system);

  signals:
    // The table shows the sums of the current period.
    void refreshed();

  private:
    database::Stores stores_;
    void refresh();

    ui::Generation generation_;
    std::string lang_ = "en";
    std::string currency_ = "$";
    QLabel* title_;
    ui::PeriodBar* period_bar_;
    QCheckBox* all_time_cb_;
    QTableView* table_;
    ui::TextTableModel* sums_;
    QLabel* read_failed_;  // in place of the sums while their read fails
    QPushButton* close_btn_;
    QPointer<QWidget> opener_;  // the control that held the focus when the window opened
};

}  // namespace casebook
