// shell: the start-up of the main window, the router between the editor and the screens, the
// client-mode offline screen and the hourly backup. One Shell lives as long as its window.
#pragma once

#include <QDate>
#include <QLabel>
#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "mainwindow/editor.h"
#include "mainwindow/screen_table.h"
#include "mainwindow/services.h"
#include "ui/screen_context.h"
#include "ui/worker.h"

namespace ui {
class Page;
class ScreenModules;
class ScreenPlugin;
}  // namespace ui

namespace mainwindow {

class Shell : public QObject {
    Q_OBJECT
  public:
    // `table`: the screens the router and the header know (the program's own by default).
    Shell(ui::Page* page, Services services, ui::ScreenModules* screens,
          ScreenTable table = default_screen_table());
    ~Shell() override;

    // Runs the start-up from its first step. Returns at once; the steps that touch data files,
    // the network or copy files run on worker threads, and `started` fires when the editor (or
    // the offline card) is shown. A call while a start-up is running is ignored.
    void run_startup();
    bool starting() const { return starting_; }

    // The hourly backup check: a backup when the calendar date has changed since the last one.
    void hourly_backup_tick();
    void set_clock(std::function<QDate()> today) { today_ = std::move(today); }

    // The language, the laboratory profile and the Shift flag the editor and its dialogs read.
    WindowContext& context() { return context_; }
    // The invoice being composed; the editor is its view.
    invoicing::InvoiceDraft& draft() { return draft_; }
    Editor* editor() const { return editor_; }
    QWidget* offline_card() const { return error_container_; }
    QLabel* loading_text() const { return loading_text_; }
    int startup_runs() const { return runs_; }
    bool hourly_timer_active() const { return hourly_.isActive(); }

  signals:
    void started();       // the editor is routed
    void went_offline();  // the offline card is shown
    // The router's hand-offs to the editor, emitted on the next turn of the event loop: a stored
    // invoice to edit (from the history or the dashboard) and a received order to turn into one.
    void invoice_handed_over(const nlohmann::ordered_json& record);
    void order_handed_over(const std::string& order_json);

  private:
    void step_client_check();
    void step_prepare_stores();
    void step_prepare_screens();
    void step_profile();
    void step_backup();
    void start_days_backup();
    // Registers the application's font files on a worker after the window's first paint, when the
    // start-up left them for later.
    void add_fonts_after_first_paint();
    void step_clinics();
    void step_build_editor(std::vector<std::string> clinics);
    void show_offline(const std::string& message);
    // Gives the stores' server link the network values config now holds.
    void follow_network_values();
    void report_unreadable_main_store();
    // A local store whose set-up at start-up failed: told in the window with its folder and the
    // reason, and the store files this start made and left empty are removed.
    void report_store_setup_failures();
    void report_unusable_db_folder();
    void report_unusable_teeth_folder();
    void report_kept_old_bytes();
    void offline_route_change();
    void route_change();
    void view_pop();
    void show_screen(const ScreenEntry& screen);
    void soft_reboot();
    void set_loading_text(const char* key);
    // Sizes and centres the window on its screen's free area (fit_window_geometry).
    void place_window();
    // A window manager adds its frame only after the window is shown: the window is placed again
    // once the frame it was placed with is not the one it has.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void follow_frame();
    QString t(const char* key) const;

    ui::Page* page_;
    Services services_;
    ui::ScreenModules* screens_;
    ScreenTable table_;
    WindowContext context_;
    // What every screen is given: the stores, the profile and the hand-offs to the editor.
    ui::ScreenContext screen_context_;
    invoicing::InvoiceDraft draft_;
    invoicing::Composer composer_{draft_};
    std::string cached_lang_ = "uk";
    QPointer<QLabel> loading_text_;
    QPointer<QWidget> error_container_;
    QPointer<QWidget> offline_view_;
    Editor* editor_ = nullptr;
    std::vector<ui::ScreenPlugin*> preparing_;  // the modules loaded while the history store is checked
    // The local stores' set-ups that failed in this start-up run (the data file, the error), and the
    // local store files that did not exist before it.
    std::vector<std::pair<std::string, std::exception_ptr>> setup_failures_;
    std::vector<std::string> stores_missing_before_;
    QTimer hourly_;
    QDate last_backup_day_;
    ui::Generation reload_gen_;  // the editor's reload after another screen's save
    bool backup_running_ = false;
    std::function<QDate()> today_ = [] { return QDate::currentDate(); };
    bool starting_ = false;
    int clinics_generation_ = 0;  // the start-up's read of the clinics that is still wanted
    int profile_generation_ = 0;  // the start-up's read of the profile that is still wanted
    bool db_folder_reported_ = false;
    bool backup_due_ = false;
    bool fonts_later_ = false;
    int runs_ = 0;
    QMargins placed_frame_;  // the frame the window was last placed with
    bool frame_watched_ = false;
};

}  // namespace mainwindow
