// desk_view: the clinics and price-list screen (route "/clinicdesk"). It shows a loading view, then
// the header (back, title, Export, Import, Save), the selector of the laboratory profile and the
// clinics with the button that adds a clinic, and the selected tab: the profile form or one
// clinic's price grid. It adds, renames and deletes clinics, pastes spreadsheet blocks into the
// grid, saves the shown tab, and exchanges the price lists with the workbook.
//
// Every store read and write runs on a worker (ui::run_async); results come back to this view and
// are dropped when it is gone. Overlapping tab loads carry a generation number. After each change
// of the main store the `refresh` callback (the editor's reload of its profile and clinic list) is
// called on the UI thread. The view reaches the editor only through the page (route "/", keyboard
// handler) and that callback. UI thread only.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clinicdesk/core/desk_rules.h"
#include "database/stores.h"
#include "ui/screen_context.h"
#include "ui/worker.h"

class QDialog;
class QKeyEvent;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace ui {
class Dropdown;
class Page;
class Notice;
}  // namespace ui

namespace clinicdesk {

class PriceGrid;
class FieldDialog;

class DeskView : public QWidget {
    Q_OBJECT
  public:
    DeskView(ui::Page* page, const ui::ScreenContext& context, QWidget* parent = nullptr);
    ~DeskView() override;

    // The text of `key` in the profile's language; `fallback` when that text is empty.
    QString t(const char* key, const char* fallback = "") const;
    const std::string& language() const { return lang_; }

    bool has_unsaved() const { return has_unsaved_; }
    // The grid of the clinic tab shown, or nullptr on the profile tab.
    PriceGrid* grid() const;
    // The table names of the selector's entries; entry 0 is the profile ("My_Info").
    const std::vector<std::string>& tab_names() const { return tab_names_; }
    // Whether a workbook exchange or a grid save is running.
    bool busy() const { return workbook_running_ || saving_; }

  signals:
    void content_ready();
    // The tab of selector entry `index` is shown (or its error text).
    void tab_shown(int index);

  private:
    struct Loaded {
        std::vector<std::string> clinics;
        ProfileValues profile;
    };

    void build_content();
    // Reads the clinic list and the profile, rebuilds the selector and shows the profile tab, then
    // runs `then`; a failed read is shown as show_clinics_unread shows it, and made again until it
    // gets through.
    void reload_tabs(std::function<void()> then = {});
    // The clinics could not be read: the selector offers none of them and `told` stands in the tab.
    void show_clinics_unread(const QString& told);
    void apply_loaded(const Loaded& loaded);
    // Rebuilds the selector's entries from the clinic list (the profile entry selected).
    void set_clinics(const std::vector<std::string>& clinics);
    void change_tab(int index);
    void show_profile_tab();
    void show_tab_widget(QWidget* widget, int index);
    void select_entry(int index);
    int entry_of(const std::string& table) const;

    void edit_profile_field(int field);
    void handle_key(const QKeyEvent& event);
    // Runs `action` at once when the grid holds no unsaved edit; else asks, under the title
    // `title_key` that says what the action does, whether to drop the edits, and runs it (the edits
    // given up) only on "yes". A cell still being edited is committed first (commit_open_edit); when
    // its price is refused, nothing runs.
    void unless_unsaved(const char* title_key, std::function<void()> action);
    // Writes a grid cell still being edited into the grid, through the check of Enter; false when
    // its price is refused (the refusal is shown and the editor stays open).
    bool commit_open_edit();
    void safe_go_back();
    void leave();
    void save_current();
    void finish_save(bool ok, const QString& error);
    void notify_change();

    // Clinics (desk_clinics.cpp).
    void add_clinic_click();
    void rename_clinic_click(const std::string& old_table);
    void delete_clinic_click(const std::string& table);
    // After a clinic was dropped: its question closed, the lists read again (the keyboard goes on
    // from the clinic box, as the clinic's tab with the button that asked goes).
    void clinic_dropped(QDialog* question);
    // The refused-name check of add and rename: shows the message and gives false.
    bool accept_name(const std::string& table);
    // Opens `dialog`; its submitted name, when accepted, goes to `change` on a worker (create or
    // rename); once stored, `done_notice(table)` is told, then the selector is rebuilt, that clinic
    // shown and the editor told. A failure keeps the dialog open with its button given back.
    void name_clinic(FieldDialog* dialog, const char* console_prefix,
                     std::function<void(const std::string&)> change,
                     std::function<QString(const std::string&)> done_notice);
    // Reads the clinic list (again until the read gets through) and shows `table`'s tab; a read that
    // failed is shown as show_clinics_unread shows it.
    void show_clinics_with(const std::string& table);
    // Tells a clinic change stored, on a held bar in place of the screen's bar before.
    void tell_stored(const QString& text);
    // The screen's held bar of a change told stored goes: what the screen says next takes its place.
    void release_stored_bar();

    // Workbook (desk_workbook.cpp).
    void run_import_click();
    void run_export_click();
    void confirm_exchange(bool import);
    void run_exchange(bool import);
    void show_exchange_result(bool import, bool ok, const std::string& message);
    void set_workbook_running(bool running);
    // Unlocks the buttons after an exchange; the focus goes back to the one pressed.
    void end_exchange();

    // A red notice bar; show_failure shows `error` in the generic error text.
    void show_error(const QString& text);
    void show_failure(const std::string& error);
    // A failed store action: the sentence `failed_key` says what failed, the store's words fill its
    // "{ex}"; shown as show_failure does, or as the text that takes a tab's place.
    void show_store_failure(const char* failed_key, const std::string& error);
    static QString store_failure_text(const std::string& lang, const char* failed_key,
                                      const std::string& error);
    QString tab_failure(const char* failed_key, const std::string& error) const;
    ui::Page* page_;
    ui::ScreenContext context_;
    database::Stores stores_;
    std::string lang_ = "uk";
    ui::Generation tab_generation_;
    ui::Generation reload_generation_;  // the clinics' list read again after a delete or an import

    QVBoxLayout* root_;
    QWidget* loading_ = nullptr;
    QLabel* loading_text_ = nullptr;
    QPushButton* btn_export_ = nullptr;
    QPushButton* btn_import_ = nullptr;
    QPushButton* btn_save_ = nullptr;
    ui::Dropdown* clinic_dropdown_ = nullptr;
    QWidget* main_container_ = nullptr;
    // The held bar that told a clinic change stored, while it stands: the screen's next word takes its
    // place rather than joining it (the window's own word on its reload joins it).
    QPointer<ui::Notice> stored_bar_;
    QPointer<QWidget> tab_widget_;
    QPointer<PriceGrid> grid_;

    std::vector<std::string> tab_names_{"My_Info"};
    ProfileValues info_values_ = default_profile();
    bool has_unsaved_ = false;
    int shown_index_ = 0;  // the selector entry whose tab is shown
    bool saving_ = false;
    bool workbook_running_ = false;
    QPointer<QWidget> exchange_opener_;  // held the focus when the running exchange began
};

}  // namespace clinicdesk
