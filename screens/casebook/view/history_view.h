// history_view: the history screen ("/history"): the filter bar (search, period, all time, stage
// menu, filter reset, detailed statistics), six statistic cards, the invoice table with its pager,
// and the number-mode switch in the number column's header.
//
// Every store read runs on a worker thread (ui::run_async). A reload reads the first page and paints
// it, then the pager's count and the cards' sums (SQL aggregates; the cards show their loading look
// meanwhile); a page change reads that page alone. The screen's state (filters, shown page, pager,
// card sums, generations, write queue) is a HistorySession: it says what to read, drops a result
// that a newer reload (or page change) has overtaken and keeps the rest. A reload that fails shows
// a red notice, holds it over the list, keeps the rows shown before, shows no figure on the cards
// whose sums it could not read, and is made again until it gets through (ui::run_read). The rules and texts
// come from casebook_core; this class only paints them and wires the controls.
//
//   auto* view = new casebook::HistoryView(page);           // starts the first load at once
//   QObject::connect(view, &HistoryView::reloaded, ...);    // after each applied reload (page and cards)
//
// Threads: the UI thread only.
#pragma once

#include <QWidget>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "casebook/core/documents.h"
#include "casebook/core/history_load.h"
#include "casebook/core/history_session.h"
#include "casebook/core/settings.h"
#include "casebook/view/history_table.h"
#include "database/stores.h"
#include "ui/screen_context.h"
#include "ui/worker.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QToolButton;
class QGridLayout;

namespace ui {
class Page;
class PeriodBar;
}  // namespace ui

namespace casebook {

class StatCard;
class StatsDialog;

// The states the queued writes of each invoice expect to find stored, in queue order.
template <class State>
using ExpectedStates = std::map<long long, std::deque<std::shared_ptr<State>>>;

class HistoryView : public QWidget {
    Q_OBJECT
  public:
    struct Options {
        std::function<DateTime()> now;  // the local clock; the system's when empty
        // Runs on the worker before a card refresh reads the store (tests hold a refresh back
        // with it); nothing when empty.
        std::function<void()> before_card_sums;
        std::filesystem::path data_dir;  // patient folders; config::DATA_DIR() when empty
        std::filesystem::path base_dir;  // the two settings files; config::BASE_DIR() when empty
    };
    HistoryView(ui::Page* page, const ui::ScreenContext& context, Options options = {});
    ~HistoryView() override;

    // Reloads the table and the cards for the current filters (page 1 afterwards).
    void reload();
    // Writes the period report of the invoices the filters select now (read again) and opens it.
    void generate_report();
    void set_report_busy(bool busy);
    // Mails the period report of the invoices the filters select now (read again) to the one doctor
    // the send-report button promised; the outcome is told in a dialog tagged "report_dlg".
    void send_report();
    // The hidden-sums dialog (the lock of the total card opens it): creates the password the first
    // time, checks it afterwards, and stores the chosen hidden items.
    void open_security_dialog();

    // The rows of the shown page (period, search, payment and stage filter).
    const std::vector<HistoryRow>& dataset() const { return session_.rows(); }
    // The rows of the whole list (every page), as the last reload counted them.
    long long row_count() const { return session_.row_count(); }
    int current_page() const { return session_.page(); }
    const std::string& num_mode() const { return session_.num_mode(); }
    // Payment and delivery writes not applied yet (they run one after the other, in order).
    int pending_writes() const { return session_.pending_writes(); }

  signals:
    // A page of rows was painted (the first page of a reload, or the page a pager button chose).
    void page_shown();
    // A reload's result was applied (table, pager and cards show it).
    void reloaded();
    // A reload failed; the screen kept what it showed.
    void reload_failed(const QString& error);
    // A payment or delivery write ended; on failure the row shows its previous state again.
    void write_finished(bool ok);
    // A row's invoice or work sheet was written (and opened) at `path`, or failed (a notice says why).
    void document_written(const QString& path, bool ok);
    // A row's invoice mail ended: accepted by the server or not (a dialog tells the user).
    void mail_finished(bool sent);
    // A period report was written (or failed: ok false).
    void report_written(const QString& path, bool ok);
    // A send-report run ended with this ReportMailOutcome::Status (nothing: no invoice matched).
    void report_mailed(int status);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void build();
    void retranslate();
    QWidget* build_filter_bar();
    QWidget* build_cards();
    QWidget* build_table_area();
    void place_cards();

    DateTime now() const;
    // Draws what a reload's totals change: the pager, the cards and the report buttons.
    void show_totals();
    // The reload failed: the console line, the red notice and the signal.
    void tell_reload_failed(const std::string& error);
    // The sums shown were read while other workstations kept saving: they may not add up.
    void tell_sums_moving();
    void read_totals(const HistorySession::Reload& reload);
    void show_page(int page);
    void update_outlays_boxes();
    void update_cards();
    void update_pagination();
    void update_pager();
    RowContext row_context() const;
    ShownRow shown_row(const HistoryRow& row, const RowContext& cx) const;
    void render_rows();

    void set_payment_filter(const std::string& status);
    void set_stage_filter(const StageFilter& stage);
    void on_all_time_changed(bool all_time);
    void on_outlays_box(QCheckBox* box, OutlaysBox which, bool checked);
    void reset_filters();
    void toggle_num_mode();
    // A number mode that was not stored: the stored mode shows again and `why` is said.
    void show_stored_num_mode(const QString& why);
    void change_page(std::string_view action);
    void open_patient_folder(const std::string& invoice_num, const std::string& patient);

    // Row actions (record_actions.cpp). Each handler catches what it raises and shows error_generic.
    void run_row_action(int table_row, RowAction action);
    // The actions a click on a cell runs (the actions column's six icons), as offered by name.
    std::vector<RowAction> cell_actions(int table_row, int column) const;
    // The menu of every action of a table row, opened at `global`.
    void open_row_menu(int table_row, const QPoint& global);
    // `typed`: the amount to show in the field instead of the prefilled one (a payment that another
    // workstation overtook comes back to its user this way).
    void open_payment_dialog(long long id, const std::optional<QString>& typed = std::nullopt);
    void open_delivery_dialog(long long id);
    void ask_delete(long long id);
    void show_notes(const std::string& notes);
    void open_document(long long id, RowDocument kind);
    // Opens a written document (or tells why it was not written) and then calls `told` with its
    // path and whether all went well.
    void show_written(DocumentResult written, std::function<void(const QString&, bool)> told);
    void send_email(long long id);
    void edit_invoice(long long id);
    void show_tech_details(long long id);
    void execute_send(const HistoryRow& row);
    // The e-mail icon of a shown row: on its way, or the stored sent mark.
    void set_mail_look(long long id, bool sending, bool sent);
    // A result dialog with its title row (icon and text), one text and one closing button, opened
    // with `tag`.
    struct ResultDialog {
        QString name, tag, icon;
        QColor icon_color;
        QString title, lead, text;  // `lead` (may be empty) stands above the text
        QColor text_color;
        QString button;
    };
    void show_result_dialog(const ResultDialog& spec);
    void set_send_report_busy(bool busy);
    void repaint_cached_row(long long id);
    void refresh_card_sums();
    // The red notice of a failed action: the sentence `failed_key` says what failed, `error` (the
    // store's or the library's words) fills its "{ex}".
    void show_error(const char* failed_key, const std::string& error);
    // The notice of a payment or delivery write that failed: the save error, then `reason` (already
    // in the screen's language) when there is one.
    QString failed_save_text(const std::string& reason) const;
    template <class F>
    void guarded(F&& handler);
    // Queues a store write behind the screen's earlier ones; `done` runs on the UI thread with the
    // error text (empty on success).
    void queue_write(std::function<void()> work, std::function<void(const std::string& error)> done);
    // Runs the write the session hands out next, if any (one at a time).
    void start_next_write();

    // What each queued payment or delivery write of an invoice expects to find stored, in queue
    // order. A write queued behind another of the same invoice expects what that one was to leave;
    // when that one fails, or the store decides another state, the later ones expect what the store
    // holds then: the user's own earlier write is no other workstation's change.
    ExpectedStates<casestore::PaymentState> paid_expected_;
    ExpectedStates<int> delivery_expected_;

    ui::Page* page_;
    ui::ScreenContext context_;
    database::Stores stores_;
    Options options_;

    // Screen state: the session holds what the screen shows and reads; the view keeps the hidden
    // sums' settings.
    HistorySession session_;
    // The profile's texts as the session holds them (the context's profile, taken at the build).
    const std::string& lang_ = session_.lang();
    const std::string& currency_ = session_.currency();
    const std::string& tooth_system_ = session_.tooth_system();
    SecuritySettings security_;

    // Controls.
    QLabel* title_ = nullptr;
    QToolButton* back_btn_ = nullptr;
    QLineEdit* search_field_ = nullptr;
    QTimer* search_timer_ = nullptr;
    QCheckBox* all_time_cb_ = nullptr;
    ui::PeriodBar* period_bar_ = nullptr;
    QToolButton* reset_btn_ = nullptr;
    QToolButton* stage_btn_ = nullptr;
    QPushButton* stats_btn_ = nullptr;
    QPushButton* report_btn_ = nullptr;
    QPushButton* send_report_btn_ = nullptr;
    QCheckBox* outlays_paid_cb_ = nullptr;
    QCheckBox* outlays_total_cb_ = nullptr;
    std::map<std::string, StatCard*> cards_;
    QWidget* cards_row_ = nullptr;
    QGridLayout* cards_grid_ = nullptr;
    int cards_columns_ = 0;
    QProgressBar* loading_ = nullptr;
    QLabel* read_failed_ = nullptr;    // over the list while its read fails
    QTimer* loading_delay_ = nullptr;  // the bar shows only for a reload that takes a while
    HistoryTable* table_ = nullptr;
    QWidget* pager_ = nullptr;
    QToolButton* first_page_btn_ = nullptr;
    QToolButton* prev_page_btn_ = nullptr;
    QToolButton* next_page_btn_ = nullptr;
    QToolButton* last_page_btn_ = nullptr;
    QLabel* page_info_ = nullptr;
    StatsDialog* stats_dialog_ = nullptr;
};

}  // namespace casebook
