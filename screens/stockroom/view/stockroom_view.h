// stockroom_view: the materials inventory screen ("/inventory"). A grid of the stored materials
// with a blank row for a new one, searched (after a pause in typing) and sorted by name or balance;
// balances are added to or deducted from at once, names, units and new materials are stored by the
// save button, each material's latest movements are shown in a dialog, a material is deleted with
// its movements, and a block of rows copied from a spreadsheet is pasted into the grid.
//
//   auto* view = new stockroom::StockroomView(page);   // the page takes it as the route's view
//
// The screen reads the laboratory's language and then the materials on workers; every store
// operation runs on a worker and the grid is rebuilt from the store afterwards. Edits that are not
// saved are kept until a successful save: a rebuild that would drop them (a reload after a balance
// change or a deletion, a sort, a search) and leaving the screen ask first. Failures show a red
// notice. UI thread only.
#pragma once

#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/stores.h"
#include "stockroom/core/stock_core.h"
#include "ui/screen_context.h"
#include "ui/worker.h"

class QDialog;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTableView;
class QKeyEvent;

namespace ui {
class Notice;
class Page;
}  // namespace ui

namespace stockroom {

class InventoryModel;

class StockroomView : public QWidget {
    Q_OBJECT
  public:
    StockroomView(ui::Page* page, const ui::ScreenContext& context, QWidget* parent = nullptr);
    ~StockroomView() override;

    // --- what tests and the benchmark look at --------------------------------------------------
    bool built() const { return grid_ != nullptr; }
    bool has_unsaved() const { return has_unsaved_; }
    const std::string& language() const { return lang_; }
    InventoryModel* model() const { return model_; }
    QTableView* grid() const { return grid_; }
    int render_count() const { return render_count_; }
    // The search that a pause in typing starts, at once.
    void apply_search();
    // Rebuilds the grid from `materials` in the current sort order (the rendering of a load).
    void render(const std::vector<Material>& materials);

  signals:
    // The screen is built (its language known) and the first load is under way.
    void ready();
    // A load, a store operation or its reload has finished (successfully or not).
    void settled();

  private:
    QString t(const char* key) const;
    QString t(const char* key, const std::string& name, const std::string& value) const;
    void build();
    QWidget* build_header_row();
    void load();
    void toggle_sort(int column);
    void on_action(int row, int action);
    // The names of the actions of grid row `row` (none for a new row), in the order `on_action` takes.
    QStringList row_actions(int row) const;
    // Those names as assistive tools offer them, each with the row's material.
    QStringList row_action_names(int row) const;
    // The menu of a row's actions, opened by the keyboard at `global`; false when it has none.
    bool open_row_menu(int row, const QPoint& global);
    void change_balance(int row, int delta);
    void show_logs(long long id, const QString& name);
    // Deletes the material `id` shown on row `row`; the focus goes on from that row.
    void confirm_delete(long long id, int row);
    void save();
    // The first row whose opening quantity is refused, with the hint that says so; none when all read.
    std::optional<std::pair<int, QString>> refused_opening() const;
    // Shows or hides the hint below the grid as the first refused quantity says.
    void update_qty_hint();
    // Tells what another workstation stored meanwhile for rows this save would have written over.
    void tell_changed_elsewhere(const std::vector<StoredMaterial>& stored);
    void add_row();
    void go_back();
    void handle_key(const QKeyEvent& event);
    void paste_at(int start);
    // Runs `action` at once when nothing is unsaved; else asks, and runs it (dropping the edits)
    // only on the user's yes.
    void unless_unsaved(std::function<void()> action);
    QDialog* confirm_dialog(const QString& title, const QString& object_name, std::function<void()> on_yes);
    void notify_error(const QString& text);
    // What a write of the screen ended as told stored: a read's failure after it joins that bar.
    void tell_stored(const QString& text);
    std::optional<int> paste_start_row() const;

    QPointer<ui::Page> page_;
    ui::ScreenContext context_;
    database::Stores stores_;
    std::string lang_ = "uk";

    // state
    bool is_saving_ = false;
    bool has_unsaved_ = false;
    std::vector<Material> raw_data_;
    SortColumn sort_column_ = SortColumn::none;
    bool sort_reverse_ = false;
    ui::Generation load_gen_;
    // Run once when the current load has finished (with whether it read the store).
    std::function<void(bool loaded)> after_load_;
    ui::Generation log_gen_;
    int render_count_ = 0;

    // controls
    QProgressBar* loading_indicator_ = nullptr;
    QLineEdit* search_field_ = nullptr;
    QPushButton* btn_save_ = nullptr;
    QLabel* qty_hint_ = nullptr;
    QTableView* grid_ = nullptr;
    QLabel* unread_ = nullptr;  // stands in the grid's place while its read has not got through
    QPushButton* btn_add_row_ = nullptr;
    QPointer<ui::Notice> stored_bar_;  // the bar of the latest write told stored, while it stands
    InventoryModel* model_ = nullptr;
    QPointer<QDialog> history_dlg_;
    QPointer<QListWidget> history_list_;
    QTimer search_timer_;
};

}  // namespace stockroom
