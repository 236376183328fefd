// vaultroom_view: the storage and network settings screen ("/backup"): the backup location, the
// restore of a backup, the database folder, the database mode with the client connection and its
// test, and the start, stop and status of this installation's network server.
//
// How to call: make it with the page (the page takes the view with push_view); every visit builds a
// new view that reads the settings as stored at that moment. Settings changes are stored at once
// through vaultkeeper. Tests pass their own Hooks (folder picker, window close, browser, cloud-drive
// probe); a default Hooks uses the real ones.
// Errors: failures of the handlers are shown as notices; building the view does not throw on a
// damaged settings file (the getters give their defaults).
// Threads: UI thread only. The connection test and the restore's copy run on workers.
#pragma once

#include <QButtonGroup>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QString>
#include <QTabWidget>
#include <QUrl>
#include <QWidget>
#include <functional>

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
    explicit VaultroomView(ui::Page* page, Hooks hooks = {});

    QString t(const char* key) const;

  private:
    QWidget* build_location_card();
    QWidget* build_restore_card();
    QWidget* build_info_card();
    QWidget* build_db_folder_card();
    QWidget* build_network_card();

    void refresh_dropdowns();
    void process_restore(const QString& backup_path, const QString& target_db);
    void confirm_restore(const QString& backup_path, const QString& target_db);
    void handle_location_change(const QString& selected);
    void open_directory_picker();
    void show_gdrive_install_dialog();
    bool gdrive_installed() const;
    void open_db_directory_picker();
    void reset_db_click();
    void show_exit_dialog(const QString& title, const QString& message, const char* icon,
                          const QColor& color);
    void on_db_mode_change(const QString& mode);
    void apply_visibility(const QString& mode);
    void on_client_fields_change();
    void show_restart_snack();
    void on_test_connection_click();
    void on_start_stop_server_click();
    void update_server_status_ui();
    void set_location_radio(const QString& value);
    void set_mode_radio(const QString& value);

    ui::Page* page_;
    Hooks hooks_;
    std::string lang_;

    QLabel* path_label_ = nullptr;
    QButtonGroup* location_group_ = nullptr;
    ui::Dropdown* dd_history_ = nullptr;
    ui::Dropdown* dd_clinics_ = nullptr;
    QLabel* db_path_label_ = nullptr;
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
    ui::Generation test_generation_;
};

}  // namespace vaultroom
