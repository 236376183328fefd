// spendsheet_view: the outlays and salaries screen ("/outlays"). The outlays of a period (or of all
// time) with their sum, the add panel, and the salary panel that computes a technician's unpaid
// salary, shows its work in the work-details dialog and posts it as an outlay.
//
// Every store read and write runs on a worker (ui::run_async); overlapping reloads carry a
// generation number and stale results are dropped. The rules are in salary_core. Make and use the
// view on the UI thread only; controls carry object names for tests.
#pragma once

#include <QDate>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <map>
#include <optional>
#include <string>

#include "database/stores.h"
#include "spendsheet/core/salary_core.h"
#include "ui/pickers.h"
#include "ui/screen_context.h"
#include "ui/worker.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QTableView;
class QToolButton;
class QDialog;

namespace ui {
class Notice;
class Page;
class TextTableModel;
class Dropdown;
class TextField;
}  // namespace ui

namespace spendsheet {

// The screen's date buttons are the shared ones (plain, 40 px high, dates in the screen's form).
using DateButton = ui::DateButton;

class SpendsheetView : public QWidget {
    Q_OBJECT
  public:
    SpendsheetView(ui::Page* page, const ui::ScreenContext& context, QWidget* parent = nullptr);
    bool built() const { return built_; }

  private:
    struct Profile {
        std::string lang = "uk", currency = "$", tooth_system = "US", technicians;
        SalarySettings settings;
    };
    void build(const Profile& profile);
    QWidget* build_outlay_panel();
    QWidget* build_table_bar();
    QWidget* build_salary_panel();
    void update_outlay_ui();
    void update_salary_ui();
    // The two arrows and two date buttons of a period, showing the current month; the buttons read
    // as what they set (phrasebook keys) before their dates.
    ui::PeriodBar* make_period_bar(const char* prev_name, const char* next_name, const char* start_name,
                                   const char* end_name, const char* start_key = "period_start",
                                   const char* end_key = "period_end");
    ui::DateButtonOptions date_options() const;

    // `after_write`: read after a write of the screen, whose told end its failure joins.
    void load_table(bool after_write = false);
    void add_record();
    // Asks, then deletes the outlay `id` shown on row `row`; the focus goes on from that row.
    void delete_outlay(long long id, int row);

    SalaryPeriod salary_period() const;
    QString tech() const;
    void calculate(bool after_write = false);
    void clear_salary();
    void post_salary();
    void show_details();
    void open_internal_sheet(const casestore::HistoryRow& row);
    // A salary choice (`key`) that was not stored: its control shows the stored choice again unless a
    // later write of the same choice is still on its way (that one tells how it ended), `why` is said.
    void show_stored_salary_choice(const std::string& key, const QString& why);
    void save_setting(const std::string& key, const formats::json& value);
    // Tells that nothing was posted because `field` holds a text that is no number.
    void refuse_posting(const char* field);

    QString t(const char* key) const;
    QString t(const char* key, const std::string& ex) const;
    QString money(double v) const;
    void notice(const QString& text, bool ok);
    // A failed read of what the screen shows, told in red; a read a write made after it (`after_write`)
    // is told under the bar of that write's end while it stands, so that what the write did stays said.
    void tell_read_failure(const QString& text, bool after_write = false);
    // What a write of the screen ended as (green when stored, else red).
    void tell_write_end(const QString& text, bool stored);

    ui::Page* page_;
    QPointer<ui::Notice> read_failure_bar_;  // the bar of the latest failed read told, while it stands
    QPointer<ui::Notice> write_bar_;         // the bar of the latest write's end told, while it stands
    ui::ScreenContext context_;
    database::Stores stores_;
    bool built_ = false;
    std::map<std::string, int> salary_writes_;  // per salary choice, its writes not yet ended
    Profile profile_;

    // add panel
    QWidget* outlay_display_ = nullptr;
    QWidget* outlay_body_ = nullptr;
    QPushButton* outlay_header_ = nullptr;
    bool outlay_expanded_ = false;
    bool outlay_saving_ = false;  // an outlay's write runs (or its outcome is asked)
    DateButton* date_btn_ = nullptr;
    ui::TextField* purpose_input_ = nullptr;
    ui::TextField* amount_input_ = nullptr;

    // table
    ui::PeriodBar* table_period_ = nullptr;
    QCheckBox* table_all_time_cb_ = nullptr;
    QLabel* table_total_sum_text_ = nullptr;
    QTableView* outlays_table_ = nullptr;
    QLabel* outlays_unread_ = nullptr;  // stands in the list's place while its read has not got through
    ui::TextTableModel* outlays_ = nullptr;
    QProgressBar* loading_indicator_ = nullptr;
    ui::Generation table_gen_;
    int refocus_row_ = -1;  // the row whose outlay was deleted, until the table has reloaded

    // salary panel
    QWidget* salary_display_ = nullptr;
    QWidget* salary_body_ = nullptr;
    QPushButton* salary_header_ = nullptr;
    bool salary_expanded_ = false;
    ui::Dropdown* tech_dropdown_ = nullptr;
    ui::Dropdown* salary_condition_dd_ = nullptr;
    QCheckBox* all_time_calc_cb_ = nullptr;
    ui::PeriodBar* salary_period_ = nullptr;
    QLineEdit* salary_input_ = nullptr;
    QLabel* work_sum_value_ = nullptr;
    double percent_ = 10.0;  // the work-details dialog's percent, as last read
    // The dialog's percent text while it does not read: shown again at the next opening, and no
    // salary is shown or posted until it reads.
    std::optional<QString> refused_percent_;
    ui::Generation salary_gen_;
    std::optional<PostingPlan> plan_;  // of the last successful calculation
    bool posting_ = false;
};

}  // namespace spendsheet
