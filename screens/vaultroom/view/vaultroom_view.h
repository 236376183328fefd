// vaultroom_view: the storage and network settings screen ("/backup"): the backup location, the
// restore of a backup, the database folder, the database mode with the client connection and its
// test, and the start, stop and status of this installation's network server.
//
// How to call: make it with the page (the page takes the view with push_view); every visit builds a
// new view that reads the settings as stored at that moment. The view draws and forwards: what a
// click or typing does (the settings changes, the server's start and stop, the restore) is the
// core's StorageControl. Tests pass their own Hooks (folder picker, window close, browser, cloud-drive
// probe); a default Hooks uses the real ones.
// Errors: failures of the handlers are shown as notices; building the view does not throw on a
// damaged settings file (the getters give their defaults).
// Threads: UI thread only. Everything that waits runs on workers: the connection test, the server's
// start, stop and pause, the restore's copy, the settings writes, the cloud folder's listing and
// copy and the look at the mounted volumes; the controls such work would change are locked meanwhile.
#pragma once

#include <QButtonGroup>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QString>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/notice.h"
#include "ui/worker.h"

namespace vaultkeeper {
class PlatformProbe;
}
namespace ui {
class Page;
class Dropdown;
class TextField;
}  // namespace ui

namespace vaultroom {

class StorageControl;

struct Hooks {
    // Asks for a folder (title, initial folder); empty when cancelled. Default: the system's picker.
    std::function<QString(QWidget* parent, const QString& title, const QString& start)> pick_folder;
    // Closes the application window. Default: closes the page.
    std::function<void()> close_window;
    // Opens a web page in the default browser. Default: QDesktopServices.
    std::function<void(const QUrl&)> open_url;
    // The cloud-drive detection's view of the system; null: the real system.
    const vaultkeeper::PlatformProbe* platform = nullptr;
};

class VaultroomView : public QWidget {
    Q_OBJECT
  public:
    // `lang`: the window's language (the profile's); empty: the language cached in the settings.
    explicit VaultroomView(ui::Page* page, Hooks hooks = {}, std::string lang = {});
    // Stores the network fields still waiting for a pause in typing.
    ~VaultroomView() override;

    QString t(const char* key) const;

  private:
    QWidget* build_location_card();
    QWidget* build_restore_card();
    QWidget* build_info_card();
    QWidget* build_db_folder_card();
    QWidget* build_network_card();

    void refresh_dropdowns();
    // `opener` is the restore button that asked.
    void process_restore(const QString& backup_path, const QString& target_db, QWidget* opener);
    void confirm_restore(const QString& backup_path, const QString& target_db, QWidget* opener);
    // Gives the focus back to the restore button once the copy has unlocked it.
    void focus_restore_opener(QWidget* opener);
    void handle_location_change(const QString& selected);
    void open_directory_picker();
    void show_gdrive_install_dialog();
    void open_db_directory_picker();
    void reset_db_click();
    // Locks the database folder's buttons while its check and write run, or unlocks them.
    void set_db_folder_busy(bool busy);
    void show_exit_dialog(const QString& title, const QString& message, const char* icon,
                          const QColor& color);
    void on_db_mode_change(const QString& mode);
    // A change that was not stored: the radio group (or the client fields) show what is stored
    // again, and `why` is said.
    void show_stored_mode(const QString& why);
    void show_stored_fields(const QString& why);
    void show_stored_location(const QString& why);
    void apply_visibility(const QString& mode);
    void on_client_fields_change();
    void store_client_fields();
    // Locks what a server start, stop or restore would change and shows what runs (`status_key`),
    // or unlocks it again.
    void set_busy(bool busy, const char* status_key = nullptr);
    void show_restore_progress(bool running);
    void after_gdrive_check(std::function<void(bool installed)> then);
    void show_restart_snack();
    // Says `text`, unless a server start or stop is running: then it waits for that action's outcome
    // and is said after it, on the same bar (a later notice never takes the outcome's place).
    void tell(const QString& text, const QColor& background, int msecs);
    // Says the outcome of a server start or stop (`text` empty: nothing to say), then what waited.
    void tell_server_outcome(const QString& text, int msecs = ui::kReadNoticeMs);
    void on_test_connection_click();
    void on_start_stop_server_click();
    void update_server_status_ui();
    void set_location_radio(const QString& value);
    void set_mode_radio(const QString& value);

    ui::Page* page_;
    Hooks hooks_;
    std::string lang_;
    // What the clicks and typing do; the workers keep it alive until their work has ended.
    std::shared_ptr<StorageControl> control_;

    QLabel* path_label_ = nullptr;
    QButtonGroup* location_group_ = nullptr;
    ui::Dropdown* dd_history_ = nullptr;
    ui::Dropdown* dd_clinics_ = nullptr;
    QLabel* db_path_label_ = nullptr;
    QPushButton* btn_change_db_ = nullptr;
    QPushButton* btn_reset_db_ = nullptr;
    QButtonGroup* mode_group_ = nullptr;
    ui::TextField* ip_input_ = nullptr;
    ui::TextField* port_input_ = nullptr;
    ui::TextField* token_input_ = nullptr;
    QWidget* test_conn_row_ = nullptr;
    QLabel* test_status_text_ = nullptr;
    QWidget* server_control_row_ = nullptr;
    QPushButton* btn_start_stop_ = nullptr;
    QLabel* server_status_text_ = nullptr;
    QLabel* token_warning_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QPushButton* btn_restore_history_ = nullptr;
    QPushButton* btn_restore_clinics_ = nullptr;
    QWidget* restore_progress_ = nullptr;
    QTimer* fields_timer_ = nullptr;  // a pause in typing stores the network fields
    std::string stored_token_;        // the token last stored (or on its way to the file)
    int field_writes_ = 0;            // writes of the client fields not yet ended
    bool restart_snack_due_ = false;  // the fields were left: the restart is asked for once written
    bool fields_refused_ = false;     // the fields' last write failed: they show the stored values
    bool busy_ = false;
    bool server_action_ = false;  // a server start or stop runs: other notices wait for its outcome
    struct Waiting {
        QString text;
        QColor background;
        int msecs;
    };
    std::vector<Waiting> waiting_notices_;
    bool restore_allowed_ = true;
    ui::Generation test_generation_;
    ui::Generation list_generation_;
};

}  // namespace vaultroom
