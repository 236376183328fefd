// inbox_view: the received-orders screen ("/orders"). The orders stored from the laboratory's
// mailbox, for one month or for all time, searched by number, doctor, clinic or patient and shown
// 20 to a page; each row hands its order to the invoice editor (PROCESS) or deletes it with its
// own mail. The screen shows the stored orders first and then synchronises the mailbox; the Sync
// button does it again on request (one sync at a time). The send-price-list button opens a dialog
// that mails one clinic's price-list file to a doctor's address (one send at a time).
//
//   auto* view = new orderinbox::InboxView(page);   // the page takes it as the route's view
//
// The table paints its rows (orders_table.h); the list reads the one page it shows, with the count
// for the pager, in the store (the search too), and PROCESS reads the one order it hands on.
//
// Store reads, the mailbox and the mail run on workers; a reload that overlaps an earlier one
// drops the earlier result. Failures show a red notice, never the success mark. UI thread only.
#pragma once

#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "database/stores.h"
#include "orderinbox/core/inbox_core.h"
#include "orderinbox/view/orders_table.h"
#include "ui/pickers.h"
#include "ui/screen_context.h"
#include "ui/worker.h"

class QCheckBox;
class QDialog;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace ui {
class Page;
}

namespace orderinbox {

class InboxView : public QWidget {
    Q_OBJECT
  public:
    // `endpoint`: the mailbox to use instead of the one the profile names (tests, benchmark).
    InboxView(ui::Page* page, const ui::ScreenContext& context,
              std::optional<Endpoint> endpoint = std::nullopt, QWidget* parent = nullptr);

    // --- what tests and the benchmark look at --------------------------------------------------
    bool built() const { return table_ != nullptr; }
    QLineEdit* search_field() const { return search_; }
    QCheckBox* all_time_box() const { return all_time_; }
    QToolButton* prev_month_button() const { return month_bar_->prev_button(); }
    QToolButton* next_month_button() const { return month_bar_->next_button(); }
    QToolButton* pager_button(int index) const { return pager_[index]; }  // first, prev, next, last
    QWidget* pager_row() const { return pager_row_; }
    QLabel* page_info() const { return page_info_; }
    QLabel* month_label() const { return month_bar_->month_label(); }
    QLabel* placeholder() const { return placeholder_; }
    OrdersTable* table() const { return table_; }
    int current_page() const { return current_page_; }
    long long total() const { return total_; }  // the orders the shown search matches
    // Loads the first page of the list for the current period (as every filter change does).
    void load();
    void shift_month(int delta);
    void sync(bool automatic);
    // The price-list dialog: filled on a worker with the clinics and the first clinic's doctor
    // address, then opened; sending runs on a worker with the header button disabled.
    QPushButton* send_price_button() const { return send_price_; }
    void open_price_dialog();
    bool sending_price() const { return sending_price_; }

  signals:
    void loaded();              // a read of the list has been drawn (or its failure shown)
    void synced();              // a sync has finished (successfully or not)
    void price_dialog_ready();  // the price-list dialog is open with its clinics
    void price_sent();          // a price-list send has finished (successfully or not)

  private:
    QString t(const char* key) const;
    // A failure notice: "❌", the error prefix and the sentence `failed_key` around the store's words.
    QString failure(const char* failed_key, const std::string& error) const;
    void build();
    // Reads page `page` (clamped to the last one) of the period and the search as they are now, then
    // draws it; a later read drops the answer of an earlier one.
    void read_page(int page);
    void render(OrderPage shown);
    void change_page(const QString& direction);
    void set_month_controls(bool enabled);
    // Lists the orders of `month` (a whole month), from its first page.
    void load_month(const formats::Period& month);
    void clear_filters();
    void run_action(int row, OrderAction action);
    void confirm_delete(long long id, const QString& order_num);
    void delete_order(long long id, const QString& order_num);
    void show_price_dialog(const std::vector<std::string>& clinics, const std::string& email);
    void send_price(QDialog* dlg, const QString& clinic, const QString& email);

    ui::Page* page_;
    ui::ScreenContext context_;
    database::Stores stores_;
    std::optional<Endpoint> endpoint_;
    std::string lang_ = "uk";
    SyncSettings settings_;
    ui::Generation generation_;
    bool syncing_ = false;
    bool last_load_failed_ = false;
    bool sending_price_ = false;
    bool opening_order_ = false;  // an order's stored form is being read for the editor
    ui::Generation price_generation_;
    bool all_time_on_ = false;
    int month_ = 1, year_ = 2000;
    int current_page_ = 1;  // the page drawn
    int target_page_ = 1;   // the page last asked for
    long long total_ = 0;   // the orders the drawn search matches
    static constexpr int page_size_ = 20;

    QLabel* sync_time_ = nullptr;
    QLabel* sync_error_ = nullptr;  // a failed sync's reason, until the next sync
    QLineEdit* search_ = nullptr;
    QCheckBox* all_time_ = nullptr;
    ui::PeriodBar* month_bar_ = nullptr;
    OrdersTable* table_ = nullptr;
    QLabel* placeholder_ = nullptr;
    QLabel* read_failed_ = nullptr;  // over the list while its read fails
    QWidget* pager_row_ = nullptr;
    QToolButton* pager_[4] = {};
    QLabel* page_info_ = nullptr;
    QProgressBar* loading_ = nullptr;
    QPushButton* send_price_ = nullptr;
};

}  // namespace orderinbox
