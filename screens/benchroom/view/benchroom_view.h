// benchroom_view: the laboratory screen ("/laboratory"): the day's agenda (week strip, three
// columns of invoice cards that open the editor or write the internal work sheet), the
// technicians' price lists (roster dialogs, the price grid with clipboard paste and save) and the
// work templates. Every store read and write runs on a worker; the view reaches the editor only
// through the page's edit_invoice_data hand-off. UI thread only.
#pragma once

#include <QModelIndex>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "benchroom/core/bench_core.h"
#include "database/stores.h"
#include "ui/screen_context.h"
#include "ui/worker.h"

class QTableView;
class QTabWidget;
class QVBoxLayout;
class QHBoxLayout;
class QPushButton;
class QToolButton;
class QLabel;
class QScrollArea;

namespace ui {
class Page;
class Dropdown;
class TextTableModel;
}  // namespace ui

namespace benchroom {

class PriceListModel;

class BenchroomView : public QWidget {
    Q_OBJECT
  public:
    // `refresh` reloads the editor after the price list was saved (may be empty).
    BenchroomView(ui::Page* page, const ui::ScreenContext& context, QWidget* parent = nullptr);

    // The clock "today" is read from at each render (a dashboard left open past midnight moves its
    // mark); the local date unless set. Tests set it, or fix it to one day.
    void set_clock(std::function<std::chrono::year_month_day()> clock) { clock_ = std::move(clock); }
    void set_today(std::chrono::year_month_day today) {
        set_clock([today] { return today; });
    }
    void show_day(std::chrono::year_month_day day);
    std::chrono::year_month_day dashboard_day() const { return day_; }

    // Fills the grid from the focused process cell down with a tab-separated block.
    void paste_block(const QString& text);
    // Whether the price grid holds the stored list of the chosen technician.
    std::optional<std::string> prices_loaded_for() const { return loaded_for_; }

  signals:
    // After each finished step of store work (tests wait on it).
    void settled();

  private:
    QString t(const char* key) const;
    void notice(const QString& text, const QColor& color);
    // The generic error text around the sentence `failed_key`, whose "{ex}" the store's words fill.
    QString failure(const char* failed_key, const std::string& error) const;
    // A write whose outcome is unknown while the server is away: told by its kind alone.
    void tell_unknown_outcome(const std::string& reason);
    void start();

    // Dashboard
    void render_dashboard();
    QWidget* build_header();
    // `not_shown`: invoices of the column that were counted but not read yet (overdue ones that
    // come as the column is scrolled down).
    QWidget* build_column(const char* key, const QString& icon, const QColor& color,
                          const std::vector<AgendaCard>& cards, long long not_shown = 0);
    // Reads the next page of overdue cards when the delivery column is scrolled near its end (or
    // does not fill its height), one page at a time.
    // The next screenful of overdue invoices, once the column is scrolled down to the "+N" under
    // them, or `reached_by_keyboard` (the focus is on the last card read or after it).
    void load_more_overdue(bool reached_by_keyboard = false);
    QWidget* build_card(const AgendaCard& card);
    void open_in_editor(long long id);
    void write_sheet(long long id);

    // Prices
    void build_prices();
    void load_prices_of(const QString& tech);
    void save_prices_clicked();
    // Writes a cell still being edited into the grid, so that the save reads it. False when its
    // price is refused (the notice names it): the editor stays open with the typed text.
    bool commit_open_edit();
    // Writes the open editor of `at` through the same check as Enter; false when refused.
    bool write_edit(QWidget* editor, const QModelIndex& at);
    void roster_dialog(const QString& kind);
    void change_roster(const QString& kind, const std::string& old_name, const std::string& name,
                       QWidget* dialog);
    void on_key(const QKeyEvent& event);

    // Templates
    void build_templates();
    void add_stage_row(const Stage& stage = {}, bool blank = true);
    // Takes a stage row off the form, the keyboard kept on the tab.
    void remove_stage_row(QWidget* row);
    // Names each stage row's delete by its row.
    void name_stage_rows();
    // After a roster change: the stage rows offer the new roster; a renamed technician's stages
    // carry the new name, a deleted one's lose their technician; the stored templates are reread.
    void refresh_stage_technicians(const QString& kind, const std::string& old_name, const std::string& name);
    void load_stage_processes(QWidget* row, const QString& tech, const QString& preselect);
    void reload_templates();
    void edit_template(const std::string& service);
    void save_template_clicked();

    ui::Page* page_;
    ui::ScreenContext context_;
    database::Stores stores_;
    std::string lang_ = "uk";
    std::vector<std::string> roster_;
    QTabWidget* tabs_ = nullptr;

    std::function<std::chrono::year_month_day()> clock_;
    std::chrono::year_month_day day_;
    ui::Generation dashboard_gen_;
    QWidget* tab_dashboard_ = nullptr;
    QVBoxLayout* dashboard_layout_ = nullptr;
    QWidget* dashboard_body_ = nullptr;
    std::map<long long, std::string> internal_map_;
    // The delivery column's overdue cards: they stand first, longest waiting first, and the next
    // page goes in after the last one read.
    struct OverdueColumn {
        QPointer<QScrollArea> scroll;
        QPointer<QVBoxLayout> list;
        QPointer<QLabel> more;  // "+N", the overdue invoices not read yet
        int shown = 0;
        long long left = 0;
        std::optional<OverdueCursor> next;
        bool loading = false;
        QPointer<QLabel> unread;  // in place of the next page while its read fails
        int generation = 0;       // of the dashboard it belongs to
    } overdue_;

    QWidget* tab_prices_ = nullptr;
    ui::Dropdown* tech_dd_ = nullptr;
    QTableView* grid_ = nullptr;
    QLabel* prices_read_failed_ = nullptr;     // in place of the prices while their read fails
    QLabel* templates_read_failed_ = nullptr;  // over the templates while their read fails
    ui::Generation templates_gen_;
    PriceListModel* prices_ = nullptr;  // the grid's rows
    QPushButton* save_prices_btn_ = nullptr;
    ui::Generation prices_gen_;
    enum class GridState { none, pending, failed, loaded } grid_state_ = GridState::none;
    std::optional<std::string> loaded_for_;
    // The stored list the grid was read from: a save writes only while it stands.
    StoredPrices loaded_prices_;
    bool is_saving_ = false;

    QWidget* tab_templates_ = nullptr;
    ui::Dropdown* service_dd_ = nullptr;
    QLabel* works_read_failed_ = nullptr;  // under the works offered while their read fails
    QVBoxLayout* stages_layout_ = nullptr;
    QLabel* stages_read_failed_ = nullptr;  // in place of a template's stages while their read fails
    ui::Generation stages_gen_;             // the template being edited
    QTableView* templates_table_ = nullptr;
    int refocus_template_row_ = -1;  // the row whose template was deleted, until the list has reloaded
    ui::TextTableModel* templates_ = nullptr;
    // The stored stages of each work as this screen last read them: a template's save or deletion
    // writes only while they stand.
    std::map<std::string, std::vector<Stage>> templates_read_;
};

}  // namespace benchroom
