/*
 * Builds a settings screen with two tabs, one for where backups go and restoring them, one for the
 * data folder, the database mode and the built-in server, and carries out what the user does
 * there. Work that may wait for disks, drives or the network runs on a worker with its own copy of
 * the shared control object, and its result handler updates the widgets. One busy flag locks
 * restores, mode choice, connection fields and the server button together. Generation numbers drop
 * late answers, and typed fields are stored after a pause. Notices that arise during a server
 * action are queued until that action has told its own outcome.
 */
#include "vaultroom/view/vaultroom_view.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "config/config.h"
#include "config/folder_check.h"
#include "phrasebook/phrasebook.h"
#include "server_thread/server_thread.h"
#include "ui/confirm_dialog.h"
#include "ui/decimal_field.h"
#include "ui/icons.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/progress_ring.h"
#include "ui/settings_outcome.h"
#include "ui/styles.h"
#include "ui/widgets.h"
#include "vaultkeeper/backups.h"
#include "vaultkeeper/cloud.h"
#include "vaultkeeper/connection_test.h"
#include "vaultkeeper/settings.h"
#include "vaultroom/core/storage_control.h"
#include "vaultroom/core/vaultroom_core.h"

namespace vaultroom {

namespace {

using namespace ui::color;

QString q(const std::string& s) { return QString::fromStdString(s); }

// A row of an icon and a title, the head of every card.
QWidget* title_row(const char* icon, const QColor& icon_color, const QString& text, int px,
                   const QColor& color = QColor()) {
    auto* w = new QWidget;
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(ui::icon_label(icon, icon_color, 22));
    row->addWidget(ui::text_label(text, px, true, color));
    row->addStretch();
    return w;
}

// A card holding a column of `spacing`; the column is returned through `column`. The card's own
// object name is what gives it its white background, so `name` goes to its content.
QWidget* card_with_column(const char* name, int padding, int spacing, QVBoxLayout** column) {
    auto* content = new QWidget;
    content->setObjectName(QString::fromLatin1(name));
    auto* col = new QVBoxLayout(content);
    // The column has no margins of its own because the card adds the padding around it; margins
    // here would come on top of that.
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(spacing);
    *column = col;
    return ui::card(content, WHITE.q(), padding);
}

// Both colours enter the style sheet through QColor::name(), which writes #rrggbb, so a
// translucent colour would come out opaque. The icon is tinted with the same foreground as the
// text.
QPushButton* coloured_button(const QString& text, const char* icon, const QColor& background,
                             const QColor& foreground) {
    auto* b = new QPushButton(ui::icon(icon, foreground, 18), text);
    b->setCursor(Qt::PointingHandCursor);
    b->setMinimumHeight(40);
    b->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:%2;border:none;border-radius:8px;"
                                    "padding:0 16px;font-size:13px;}")
                         .arg(background.name(), foreground.name()));
    return b;
}

QLabel* wrapped(const QString& text, int px, const QColor& color, bool italic = false) {
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);  // folder paths are the user's and may hold anything
    l->setWordWrap(true);
    ui::style::set_text_look(l, px, false, color, italic);
    return l;
}

// Returns a dialog with a title row and a message but no buttons and no parent. The caller adds
// its buttons through button_row and then hands the dialog to page_->open_dialog.
QDialog* alert_dialog(const QString& object_name, const char* icon, const QColor& icon_color,
                      const QString& title, const QString& message) {
    auto* dialog = new QDialog;
    dialog->setObjectName(object_name);
    ui::style::set_look(dialog, ui::style::look::dialog);
    dialog->setWindowTitle(title);
    auto* col = new QVBoxLayout(dialog);
    col->setSpacing(15);
    col->addWidget(title_row(icon, icon_color, title, 16));
    auto* content = wrapped(message, 14, GREY_900.q());
    content->setObjectName("dialog_message");
    content->setMinimumWidth(420);
    col->addWidget(content);
    return dialog;
}

// The cast holds because alert_dialog gives its dialogs a QVBoxLayout; a dialog with another kind
// of layout must not be passed. Each call appends a new right-aligned row, so it is called once
// per dialog and the buttons go into the row it returns.
QHBoxLayout* button_row(QDialog* dialog) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    static_cast<QVBoxLayout*>(dialog->layout())->addLayout(row);
    return row;
}

}  // namespace

// Looks the text up in lang_ at each call, so lang_ has to be settled before the first use; the
// constructor does that before it makes any widget text.
QString VaultroomView::t(const char* key) const { return q(phrasebook::get_t(key, lang_)); }

// The order matters: hooks and language first, then the control that takes the language, then the
// cards, and last the tabs that hold them. A hook the caller left empty gets the real action,
// while a null hooks_.platform stays null and is resolved where it is used.
VaultroomView::VaultroomView(ui::Page* page, Hooks hooks, std::string lang)
    : page_(page), hooks_(std::move(hooks)), lang_(std::move(lang)) {
    setObjectName("vaultroom_view");
    if (!hooks_.pick_folder)
        hooks_.pick_folder = [](QWidget* parent, const QString& title, const QString& start) {
            return QFileDialog::getExistingDirectory(parent, title, start);
        };
    // The page is held by a QPointer, so a call of this hook after the page was destroyed does
    // nothing instead of using a dangling pointer.
    if (!hooks_.close_window)
        hooks_.close_window = [p = QPointer<ui::Page>(page)] {
            if (p) p->close();
        };
    if (!hooks_.open_url) hooks_.open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    if (lang_.empty()) lang_ = vaultkeeper::get_cached_language();
    // Shared ownership lets every worker task carry its own copy of the pointer: a copy or a
    // server start still under way keeps the control alive when the user leaves the screen and the
    // view is destroyed.
    control_ = std::make_shared<StorageControl>(lang_);

    // A QWidget subclass does not paint a style sheet background by itself; without this attribute
    // the grey set on the next line would not show.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(ui::style::background("vaultroom_view", GREY_50.q()));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->setSpacing(15);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    auto* back = ui::icon_button("ARROW_BACK_ROUNDED", BLUE_900.q(), QString());
    back->setObjectName("btn_back");
    back->setAccessibleName(t("tooltip_back"));
    connect(back, &QToolButton::clicked, this, [this] { page_->go("/"); });
    header->addWidget(back);
    header->addWidget(ui::icon_label("CLOUD_SYNC_ROUNDED", BLUE_900.q(), 28));
    auto* title = ui::text_label(t("backup_title"), 22, true, BLUE_900.q());
    title->setObjectName("backup_title");
    header->addWidget(title);
    header->addStretch();
    outer->addLayout(header);
    outer->addWidget(ui::divider(1, GREY_300.q()));

    // Puts cards into a scrolling column. The stretch at the end keeps them at the top at their
    // natural height when the window is taller than they are.
    auto page_of = [](std::initializer_list<QWidget*> cards, const QString& name) {
        auto* inner = new QWidget;
        auto* col = new QVBoxLayout(inner);
        col->setContentsMargins(10, 10, 10, 10);
        col->setSpacing(10);
        for (QWidget* c : cards) col->addWidget(c);
        col->addStretch();
        auto* scroll = new QScrollArea;
        scroll->setAccessibleName(name);  // a stop of Tab, named by the page it scrolls
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setStyleSheet(ui::style::slim_scroll_area());
        scroll->setWidget(inner);
        ui::keep_focus_in_view(scroll);
        return scroll;
    };
    // All cards are built before the status update after them, because update_server_status_ui
    // writes to labels and a button of the network card and reads the token that card loaded.
    QWidget* location = build_location_card();
    QWidget* restore = build_restore_card();
    QWidget* info = build_info_card();
    QWidget* db_folder = build_db_folder_card();
    QWidget* network = build_network_card();
    update_server_status_ui();

    tabs_ = new QTabWidget;
    tabs_->setObjectName("tabs_control");
    tabs_->setAccessibleName(t("backup_title"));
    // Qt takes a '&' in a tab's title as a shortcut mark, so the title goes through mnemonic_free,
    // while the accessible name of the scroll area gets the text as it is.
    tabs_->addTab(page_of({location, restore, info}, t("tab_backups")), ui::mnemonic_free(t("tab_backups")));
    tabs_->addTab(page_of({db_folder, network}, t("tab_network")), ui::mnemonic_free(t("tab_network")));
    tabs_->setCurrentIndex(0);
    outer->addWidget(tabs_, 1);
}

// ---- Backup location ----------------------------------------------------------------------

QWidget* VaultroomView::build_location_card() {
    QVBoxLayout* col;
    QWidget* card = card_with_column("card_location", 15, 8, &col);
    col->addWidget(title_row("STORAGE", BLUE_700.q(), t("storage_location"), 14));
    col->addWidget(ui::divider(1, GREY_300.q()));
    location_group_ = new QButtonGroup(this);
    auto* local = new QRadioButton(t("local_folder"));
    local->setObjectName("radio_backup_local");
    // This property, not the visible text, identifies the choice: the click handler passes it on
    // and set_location_radio compares against it. The strings have to match the ones
    // handle_location_change tests.
    local->setProperty("value", "local");
    auto* cloud = new QRadioButton(t("cloud_folder"));
    cloud->setObjectName("radio_backup_cloud");
    cloud->setProperty("value", "cloud");
    for (QRadioButton* r : {local, cloud}) {
        r->setStyleSheet(ui::style::text(13));
        location_group_->addButton(r);
        col->addWidget(r);
    }
    (vaultkeeper::get_backup_mode() == "cloud" ? cloud : local)->setChecked(true);
    // buttonClicked comes from a click, not from setChecked(), so putting the radio back in code
    // does not start another change of location.
    connect(location_group_, &QButtonGroup::buttonClicked, this,
            [this](QAbstractButton* b) { handle_location_change(b->property("value").toString()); });
    QString path;
    // Reading the backup path can throw; the label then shows config::BACKUP_DIR(), the same
    // folder it gets after a switch to local backups.
    try {
        path = q(vaultkeeper::get_backup_path().string());
    } catch (const std::exception&) {
        path = q(config::BACKUP_DIR().string());
    }
    path_label_ = wrapped(t("current_path_label") + " " + path, 12, BLUE_GREY_500.q());
    path_label_->setObjectName("path_label");
    path_label_->setContentsMargins(30, 0, 0, 0);
    col->addWidget(path_label_);
    return card;
}

// Checking one button unchecks the other, as a QButtonGroup is exclusive by default. A value that
// matches neither button leaves the selection as it was.
void VaultroomView::set_location_radio(const QString& value) {
    for (QAbstractButton* b : location_group_->buttons())
        if (b->property("value").toString() == value) b->setChecked(true);
}

// Called after a failed change: the click has already moved the radio, so it is set back to what
// the settings hold. A stored mode other than "cloud" counts as local. The reason stays up for 10
// seconds.
void VaultroomView::show_stored_location(const QString& why) {
    set_location_radio(q(vaultkeeper::get_backup_mode()) == "cloud" ? QStringLiteral("cloud")
                                                                    : QStringLiteral("local"));
    ui::show_notice(page_, why, RED_600.q(), 10000);
}

// Calls `then` with true only when the check ran and found the drive; a check that failed counts
// as not installed. The worker keeps the platform pointer, so what it points at must live until
// the check has ended.
void VaultroomView::after_gdrive_check(std::function<void(bool installed)> then) {
    // The mounted volumes are read on a worker: a hung network mount must not stop the window.
    const vaultkeeper::PlatformProbe* platform = hooks_.platform;
    ui::run_async(
        this,
        [platform] {
            return vaultkeeper::is_gdrive_installed(platform ? *platform : vaultkeeper::system_platform());
        },
        [then = std::move(then)](ui::WorkResult<bool> r) { then(r.ok() && *r.value); });
}

// A local choice is stored at once, while a cloud choice stores nothing yet: it first leads
// through the installation check to the folder picker or the install dialog. A value other than
// these two is ignored.
void VaultroomView::handle_location_change(const QString& selected) {
    if (selected == "local") {
        // The parent of the radio buttons is the card's content, so this locks both choices
        // together and no second change can start before the first has ended.
        location_group_->buttons().front()->parentWidget()->setEnabled(false);
        ui::run_async(
            this, [control = control_] { return control->use_local_backups(); },
            [this](ui::WorkResult<StorageControl::Outcome> r) {
                // Unlocked before the outcome is looked at, so that the early return on failure
                // does not leave the card disabled.
                location_group_->buttons().front()->parentWidget()->setEnabled(true);
                // There are two levels of failure. If the worker's run itself failed, r.value must
                // not be read and the raw error goes through error_text; if it ran but the control
                // refused, the control's own message is shown as it is. The other handlers in this
                // class follow the same pattern.
                if (!r.ok() || !r.value->ok)
                    return show_stored_location(q(r.ok() ? r.value->error : error_text(r.error, lang_)));
                path_label_->setText(t("current_path_label") + " " + q(config::BACKUP_DIR().string()));
                refresh_dropdowns();
            });
    } else if (selected == "cloud") {
        after_gdrive_check([this](bool installed) {
            if (installed)
                open_directory_picker();
            else
                show_gdrive_install_dialog();
        });
    }
}

// Works in three steps: a worker looks for the drive's folder, the user picks a folder on the UI
// thread, and a second worker stores it. Nothing is changed before the third step, so a cancelled
// picker only has to put the radio right.
void VaultroomView::open_directory_picker() {
    const vaultkeeper::PlatformProbe* platform = hooks_.platform;
    ui::run_async(
        this,
        [platform] {
            return platform ? vaultkeeper::get_gdrive_path(*platform) : vaultkeeper::get_gdrive_path();
        },
        [this](ui::WorkResult<std::optional<std::string>> root) {
            // The first dereference takes the worker's value, the second the optional inside it. A
            // failed search and a search that found nothing both give an empty start folder, and
            // the picker opens all the same.
            const QString start = root.ok() && *root.value ? q(**root.value) : QString();
            const QString path = hooks_.pick_folder(this, t("select_gdrive_folder"), start);
            if (path.isEmpty()) {
                // Cancelling depends on what is stored. A user who already had cloud backups and
                // clicked the cloud choice to change the folder keeps it selected; one who came
                // from local goes back to local.
                if (vaultkeeper::get_backup_mode() != "cloud") set_location_radio("local");
                return;
            }
            // Storing the folder and copying both data files into it may take long on a cloud drive.
            QWidget* card = location_group_->buttons().front()->parentWidget();
            card->setEnabled(false);
            ui::run_async(
                this,
                [control = control_, folder = path.toStdString()] {
                    return control->use_cloud_backups(folder);
                },
                [this, card, path](ui::WorkResult<StorageControl::Outcome> r) {
                    card->setEnabled(true);
                    if (!r.ok() || !r.value->ok)
                        return show_stored_location(q(r.ok() ? r.value->error : error_text(r.error, lang_)));
                    path_label_->setText(t("current_path_label") + " " + path);
                    ui::show_notice(page_, t("backup_path_saved"), GREEN_600.q());
                    refresh_dropdowns();
                });
        });
}

// The download button leaves the dialog open, so the user can install the program and then check
// again from the same place. A check that finds the drive closes the dialog and goes on to the
// folder picker.
void VaultroomView::show_gdrive_install_dialog() {
    QDialog* dialog = alert_dialog("gdrive_dlg", "CLOUD_OFF", RED.q(), t("gdrive_not_found_title"),
                                   t("gdrive_not_found_msg"));
    auto* row = button_row(dialog);
    auto* download = ui::flat_button(t("download"));
    download->setObjectName("btn_download");
    auto* again = coloured_button(t("check_again"), "REFRESH", GREEN_600.q(), WHITE.q());
    again->setObjectName("btn_check_again");
    auto* cancel = ui::flat_button(t("cancel"));
    cancel->setObjectName("btn_cancel");
    for (QPushButton* b : {download, again, cancel}) row->addWidget(b);
    connect(download, &QPushButton::clicked, this,
            [this] { hooks_.open_url(QUrl(t("gdrive_download_url"))); });
    QPointer<QDialog> dlg(dialog);
    // The check's answer comes later, when the dialog may already be gone; the QPointer is null
    // then. A check that still finds nothing leaves the dialog open for another try.
    connect(again, &QPushButton::clicked, this, [this, dlg] {
        after_gdrive_check([this, dlg](bool installed) {
            if (!installed) {
                ui::show_notice(page_, t("gdrive_not_found_title"), RED_600.q());
                return;
            }
            if (dlg) dlg->close();
            open_directory_picker();
        });
    });
    connect(cancel, &QPushButton::clicked, this, [this, dlg] {
        if (dlg) dlg->close();
        set_location_radio("local");
    });
    page_->open_dialog(dialog, QStringLiteral("vaultroom_gdrive"), true, false);
}

// ---- Restore -------------------------------------------------------------------------------

QWidget* VaultroomView::build_restore_card() {
    QVBoxLayout* col;
    QWidget* card = card_with_column("card_restore", 20, 8, &col);
    col->addWidget(title_row("RESTORE", BLUE_700.q(), t("restore_section"), 16));
    col->addWidget(ui::divider(1, GREY_300.q()));
    // A client works on the server's data: a restore here would replace only this computer's files.
    const bool client = config::DATABASE_MODE() == MODE_CLIENT;
    if (client) {
        auto* note = wrapped(t("restore_client_mode_note"), 12, ORANGE_800.q(), true);
        note->setObjectName("restore_client_note");
        col->addWidget(note);
    }
    // Adds one labelled row of a dropdown and its restore button, and sets the caller's member
    // pointer through the reference. The click handler keeps `target` as a bare pointer, so only
    // text that lives as long as the program may be passed.
    auto add_row = [&](const char* label_key, ui::Dropdown*& dropdown, const char* dd_name,
                       const char* button_name, const char* target) {
        col->addWidget(ui::text_label(t(label_key), 12, true, BLUE_GREY_700.q()));
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        dropdown = new ui::Dropdown(t("select_backup"));
        dropdown->setObjectName(dd_name);
        row->addWidget(dropdown, 1);
        auto* button = coloured_button(t("restore_btn"), "RESTORE_PAGE_ROUNDED", RED_50.q(), RED_700.q());
        button->setObjectName(button_name);
        row->addWidget(button, 0, Qt::AlignBottom);
        col->addLayout(row);
        ui::Dropdown* dd = dropdown;
        // The dropdown is read when the button is clicked, not when the row is built, so the
        // handler gets the path chosen at that moment. The button passes itself along so that it
        // can take the focus back after the restore.
        connect(button, &QPushButton::clicked, this, [this, dd, target, button] {
            process_restore(dd->value(), QString::fromLatin1(target), button);
        });
        dropdown->setEnabled(!client);
        button->setEnabled(!client);
        return button;
    };
    // Remembered for set_busy: without it, the end of a server action would enable the restore
    // controls on a client computer too, although they were locked when the card was built.
    restore_allowed_ = !client;
    btn_restore_history_ = add_row("restore_casestore", dd_history_, "dd_history", "btn_restore_history",
                                   vaultkeeper::HISTORY_STORE_NAME);
    col->addSpacing(5);
    btn_restore_clinics_ = add_row("restore_clinics_db", dd_clinics_, "dd_clinics", "btn_restore_clinics",
                                   vaultkeeper::MAIN_STORE_NAME);
    // A restore runs for seconds: it says so under the buttons until it ends.
    restore_progress_ = new QWidget;
    restore_progress_->setObjectName("restore_progress");
    auto* progress_row = new QHBoxLayout(restore_progress_);
    progress_row->setContentsMargins(0, 5, 0, 0);
    progress_row->setSpacing(10);
    auto* ring = new ui::ProgressRing(18, 2);
    ring->set_color(BLUE_700.q());
    progress_row->addWidget(ring);
    auto* progress_text = wrapped(t("restore_running"), 12, BLUE_700.q(), true);
    progress_text->setObjectName("restore_progress_text");
    progress_row->addWidget(progress_text, 1);
    // Hidden explicitly from the start. The waiting notice in confirm_restore relies on this state
    // to tell whether a restore is under way.
    restore_progress_->hide();
    col->addWidget(restore_progress_);
    // Must come after both rows, since the answer fills both dropdowns.
    refresh_dropdowns();
    return card;
}

// The text is set back each time because a restore that had to wait replaces it with the waiting
// message; otherwise the next restore would begin with that old text.
void VaultroomView::show_restore_progress(bool running) {
    findChild<QLabel*>(QStringLiteral("restore_progress_text"))->setText(t("restore_running"));
    restore_progress_->setVisible(running);
}

// A hidden or disabled button cannot take the focus, so this has to be called after
// set_busy(false) has unlocked it. A null opener, such as one destroyed in the meantime, is
// ignored.
void VaultroomView::focus_restore_opener(QWidget* opener) {
    if (!opener || !opener->isVisible() || !opener->isEnabled()) return;
    // A window the user went on to in the meantime keeps the focus.
    const QWidget* active = QApplication::activeWindow();
    // When the program has no active window at all, or the active one is already hidden, the test
    // lets the call go on and the opener's window is brought forward.
    if (active && active->isVisible() && active != opener->window()) return;
    opener->setFocus(Qt::OtherFocusReason);
    // Asked even when the window looks active already: the question's closing may still take the
    // activation away from it after this.
    opener->window()->activateWindow();
}

// Called when the card is built, after a change of the backup location and after a restore, so two
// listings may overlap. Both lists travel in one result and replace the old options together.
void VaultroomView::refresh_dropdowns() {
    // The backup folder may be a cloud drive: it is listed on a worker.
    using Lists = std::pair<std::vector<vaultkeeper::BackupRecord>, std::vector<vaultkeeper::BackupRecord>>;
    // Taken before the worker starts. If listing 1 hangs on a slow cloud drive and a switch to
    // local starts listing 2, the answer to 1 is no longer current and is dropped, even when it
    // arrives last.
    const int generation = list_generation_.next();
    ui::run_async(
        this,
        [] {
            // The order of the pair is what ties each list to its dropdown: the first goes to
            // dd_history_ and the second to dd_clinics_ below.
            return Lists{vaultkeeper::get_available_backups("Backup_Invoices_history"),
                         vaultkeeper::get_available_backups("Backup_Virure_zaz")};
        },
        [this, generation](ui::WorkResult<Lists> r) {
            if (!list_generation_.is_current(generation)) return;
            // On failure the dropdowns keep their earlier options and choice; just the notice
            // tells the reason. The void cast lets the handler return from a call whose result it
            // does not use.
            if (!r.ok())
                return void(ui::show_notice(
                    page_,
                    q(error_text(phrasebook::get_t("vault_backups_list_failed", lang_, {{"ex", r.error}}),
                                 lang_)),
                    RED_600.q()));
            auto options_of = [](const std::vector<vaultkeeper::BackupRecord>& records) {
                ui::Options options;
                // The path is the option's value and the name is what the user sees;
                // process_restore later receives that path from dd->value().
                for (const auto& b : records) options.emplace_back(q(b.path), q(b.name));
                return options;
            };
            dd_history_->set_options(options_of(r.value->first));
            dd_clinics_->set_options(options_of(r.value->second));
            // Clears the choice after every new listing, so that a backup has to be picked again.
            // An empty value makes process_restore return at once.
            dd_history_->set_value(QString());
            dd_clinics_->set_value(QString());
        });
}

// Asks before anything is replaced; without a chosen backup it does nothing. Path and target are
// copied into the handler, so a later listing that resets the dropdown does not change what the
// user confirms.
void VaultroomView::process_restore(const QString& backup_path, const QString& target_db, QWidget* opener) {
    if (backup_path.isEmpty()) return;
    ui::ConfirmOptions o;
    o.title = t("restore_warning_title");
    o.text = t("restore_warning_msg");
    o.text_color = GREY_900.q();
    o.icon = QStringLiteral("WARNING_ROUNDED");
    o.icon_color = RED.q();
    o.action_text = t("restore_btn");
    o.action_icon = QStringLiteral("RESTORE_PAGE_ROUNDED");
    o.action_color = RED_600.q();
    o.cancel_text = t("cancel");
    o.min_width = 440;
    o.name = QStringLiteral("restore_dlg");
    o.text_name = QStringLiteral("dialog_message");
    o.action_name = QStringLiteral("btn_confirm_restore");
    o.cancel_name = QStringLiteral("btn_cancel");
    auto* dialog = new ui::ConfirmDialog(o);
    QPointer<QDialog> dlg(dialog);
    connect(dialog, &ui::ConfirmDialog::confirmed, this, [this, dlg, backup_path, target_db, opener] {
        if (dlg) dlg->setEnabled(false);  // one copy per confirmation
        // The restore is started before the question closes, so the restore buttons are locked by
        // the time it goes and a second restore cannot be asked for in between.
        confirm_restore(backup_path, target_db, opener);
        if (dlg) dlg->close();
    });
    page_->open_dialog(dialog, QStringLiteral("vaultroom_restore"), true, false);
}

// Returns at once while another restore or a server action runs, as both set busy_. Otherwise it
// locks the controls, starts the copy on a worker and leaves the rest to the result handler.
void VaultroomView::confirm_restore(const QString& backup_path, const QString& target_db, QWidget* opener) {
    if (busy_) return;
    const std::string path = backup_path.toStdString();
    const std::string target = target_db.toStdString();
    // Read here, at the moment of the confirmation, and handed to the worker, which then works on
    // exactly this folder.
    const std::filesystem::path root = config::DB_ROOT();
    // Both restores, the server's controls and the backup lists stay locked until the copy has ended.
    set_busy(true);
    show_restore_progress(true);
    // A copy that waits for another program's (or workstation's) write of the store says so, under
    // the buttons and on a bar, while it waits.
    QPointer<VaultroomView> view(this);
    // The control calls this from the worker, so it touches no widget itself: it posts to the UI
    // thread, and the QPointer is tested there, where the view is also destroyed.
    auto waiting = [view] {
        ui::detail::post_to_ui([view] {
            // isHidden() tells whether the row was hidden on purpose. isVisible() would be wrong
            // here: it is false as well when the user has gone to the other tab while the copy
            // still runs.
            if (!view || view->restore_progress_->isHidden()) return;  // the restore has ended
            const QString told = view->t("restore_waiting");
            view->findChild<QLabel*>(QStringLiteral("restore_progress_text"))->setText(told);
            ui::show_notice(view->page_, told, ORANGE_800.q(), ui::kReadNoticeMs);
        });
    };
    ui::run_async(
        this,
        [control = control_, path, target, root, waiting] {
            return control->restore(root, path, target, waiting);
        },
        [this, opener = QPointer<QWidget>(opener)](ui::WorkResult<StorageControl::Outcome> r) {
            show_restore_progress(false);
            set_busy(false);
            // The copy locked the button that asked for it while its question closed, so the focus
            // could not go back to it then: it takes the focus now, before the outcome's message,
            // which gives it back in turn.
            focus_restore_opener(opener);
            const bool ok = r.ok() && r.value->ok;
            if (!ok) {
                ui::show_notice(page_, q(r.ok() ? r.value->error : error_text(r.error, lang_)), RED_600.q());
                update_server_status_ui();
                return;
            }
            // Like the failure branch, this reads the server's state again, so the status line and
            // the button show what holds after the restore.
            update_server_status_ui();
            refresh_dropdowns();  // the store just replaced is offered among the backups
            QDialog* done = alert_dialog("restore_success_dlg", "CHECK_CIRCLE", GREEN.q(),
                                         t("restart_required"), t("restore_success"));
            auto* ok_button = ui::primary_button(t("ok"));
            ok_button->setObjectName("btn_ok");
            button_row(done)->addWidget(ok_button);
            // This button closes the window through the hook rather than just the message, since
            // the title tells the user that a restart is required.
            connect(ok_button, &QPushButton::clicked, this, [this] { hooks_.close_window(); });
            page_->open_dialog(done, QStringLiteral("vaultroom_restore"), true, false);
        });
}

// ---- Information ---------------------------------------------------------------------------

QWidget* VaultroomView::build_info_card() {
    // Draws its own coloured frame instead of using card_with_column. The style is bound to the
    // object name, so the name set on the frame and the one passed to ui::style::box must stay the
    // same.
    auto* content = new QFrame;
    content->setObjectName("card_info");
    content->setStyleSheet(ui::style::box("card_info", BLUE_50.q(), 12, BLUE_200.q()));
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(20, 20, 20, 20);
    col->setSpacing(8);
    col->addWidget(title_row("INFO_OUTLINE_ROUNDED", BLUE_800.q(), t("info_title"), 14, BLUE_900.q()));
    col->addWidget(ui::divider(1, BLUE_100.q()));
    for (const char* key : {"info_p1", "info_p2", "info_p3", "info_p4"}) {
        auto* p = wrapped(t(key), 11, BLUE_GREY_800.q());
        p->setObjectName(key);
        col->addWidget(p);
    }
    return content;
}

// ---- Database folder -----------------------------------------------------------------------

QWidget* VaultroomView::build_db_folder_card() {
    QVBoxLayout* col;
    QWidget* card = card_with_column("db_settings_card", 20, 8, &col);
    col->addWidget(title_row("STORAGE_ROUNDED", BLUE_700.q(), t("db_settings_title"), 16, BLUE_900.q()));
    col->addWidget(ui::divider(1, BLUE_GREY_50.q()));
    col->addWidget(wrapped(t("db_path_desc"), 12, BLUE_GREY_700.q()));
    // No custom path means that the default folder is in use; the label then shows a phrase
    // instead of a path.
    const auto custom = vaultkeeper::get_custom_db_path();
    db_path_label_ =
        wrapped(t("current_db_label") + " " + (custom ? q(custom->string()) : t("db_default_folder")), 12,
                BLUE_GREY_500.q(), true);
    db_path_label_->setObjectName("db_path_label");
    col->addWidget(db_path_label_);
    auto* row = new QHBoxLayout;
    row->setSpacing(15);
    auto* change = coloured_button(t("btn_change_db"), "FOLDER_OPEN_ROUNDED", BLUE_700.q(), WHITE.q());
    change->setObjectName("btn_change_db");
    auto* reset = ui::flat_button(t("btn_reset_db"));
    reset->setIcon(ui::icon("RESTORE_ROUNDED", RED.q(), 18));
    reset->setObjectName("btn_reset_db");
    btn_change_db_ = change;
    btn_reset_db_ = reset;
    row->addWidget(change);
    row->addWidget(reset);
    row->addStretch();
    col->addLayout(row);
    // The zero timer lets the button's click finish before the picker opens, as a folder dialog
    // blocks in its own event loop. With the view as context, the call is dropped if the view is
    // destroyed first.
    connect(change, &QPushButton::clicked, this,
            [this] { QTimer::singleShot(0, this, [this] { open_db_directory_picker(); }); });
    connect(reset, &QPushButton::clicked, this, [this] { reset_db_click(); });
    return card;
}

// The common end of changing and resetting the data folder: it tells the outcome and offers to
// exit through the close_window hook.
void VaultroomView::show_exit_dialog(const QString& title, const QString& message, const char* icon,
                                     const QColor& color) {
    QDialog* dialog = alert_dialog("restart_dlg", icon, color, title, message);
    auto* exit = ui::primary_button(t("btn_exit_app"), "EXIT_TO_APP_ROUNDED");
    exit->setObjectName("btn_exit_app");
    button_row(dialog)->addWidget(exit);
    connect(exit, &QPushButton::clicked, this, [this] { hooks_.close_window(); });
    page_->open_dialog(dialog, QStringLiteral("vaultroom_exit"), true, true);
}

// A worker checks the folder, lists the data files it lacks and stores the setting; the handler
// then tells the first problem it finds. Missing files do not prevent the change: a writable
// folder without them is stored as well, and the closing dialog shows a warning icon instead of
// the check mark.
void VaultroomView::open_db_directory_picker() {
    const QString folder = hooks_.pick_folder(this, t("btn_change_db"), QString());
    if (folder.isEmpty()) return;
    // The folder's check (a probe file synced to disk) and the setting's write wait for disks and
    // for other programs' lock of the settings file: a worker does them.
    struct Chosen {
        std::string unwritable;  // why the folder cannot take files
        std::vector<std::string> missing;
        // Left at its default when the folder is not writable, because the worker returns before
        // storing. The handler therefore has to test `unwritable` before it reads this.
        StorageControl::Outcome stored;
    };
    set_db_folder_busy(true);
    ui::run_async(
        this,
        [control = control_, folder = std::filesystem::path(folder.toStdString())] {
            Chosen chosen;
            // A folder the program cannot write would lock it out at the next start: refused here.
            chosen.unwritable = config::folder_write_error(folder);
            if (!chosen.unwritable.empty()) return chosen;
            chosen.missing = missing_data_files(folder);
            chosen.stored = control->set_db_folder(folder);
            return chosen;
        },
        [this, folder](ui::WorkResult<Chosen> r) {
            set_db_folder_busy(false);
            // The raw error is wrapped twice: first into the sentence about the data folder, then
            // that sentence into the general error text.
            if (!r.ok()) {
                const std::string failed =
                    phrasebook::get_t("vault_db_folder_failed", lang_, {{"ex", r.error}});
                return void(ui::show_notice(
                    page_, q(phrasebook::get_t("error_generic", lang_, {{"ex", failed}})), RED_700.q()));
            }
            if (!r.value->unwritable.empty())
                return void(ui::show_notice(
                    page_,
                    q(phrasebook::get_t("db_folder_unwritable", lang_,
                                        {{"folder", folder.toStdString()}, {"reason", r.value->unwritable}})),
                    RED_700.q()));
            if (!r.value->stored.ok)
                return void(ui::show_notice(page_, q(r.value->stored.error), RED_700.q()));
            // The label already shows the new folder, while the dialog that follows asks for the
            // restart.
            db_path_label_->setText(t("current_db_label") + " " + folder);
            const auto& missing = r.value->missing;
            show_exit_dialog(t("restart_title"), q(db_change_message(missing, lang_)),
                             missing.empty() ? "CHECK_CIRCLE_ROUNDED" : "WARNING_AMBER_ROUNDED",
                             missing.empty() ? GREEN_600.q() : ORANGE.q());
        });
}

// An empty optional stands for the default folder, so no folder is picked or checked here, and the
// label gets the default phrase once the setting is stored.
void VaultroomView::reset_db_click() {
    set_db_folder_busy(true);
    ui::run_async(
        this, [control = control_] { return control->set_db_folder(std::nullopt); },
        [this](ui::WorkResult<StorageControl::Outcome> r) {
            set_db_folder_busy(false);
            if (!r.ok() || !r.value->ok)
                return void(ui::show_notice(page_, q(r.ok() ? r.value->error : error_text(r.error, lang_)),
                                            RED_700.q()));
            db_path_label_->setText(t("current_db_label") + " " + t("db_default_folder"));
            show_exit_dialog(t("reset_title"), t("db_reset_success"), "INFO_ROUNDED", BLUE_600.q());
        });
}

// Both buttons write the same setting, so either action locks both until its worker has ended.
// This lock is separate from set_busy, which does not touch these two buttons.
void VaultroomView::set_db_folder_busy(bool busy) {
    for (QPushButton* b : {btn_change_db_, btn_reset_db_}) b->setEnabled(!busy);
}

// ---- Database mode, client connection and server -------------------------------------------

QWidget* VaultroomView::build_network_card() {
    QVBoxLayout* col;
    QWidget* card = card_with_column("network_settings_card", 20, 10, &col);
    col->addWidget(title_row("LAN_ROUNDED", BLUE_700.q(), t("tab_network"), 16, BLUE_900.q()));
    col->addWidget(ui::divider(1, BLUE_GREY_50.q()));
    col->addWidget(ui::text_label(t("db_mode_label"), 12, true, BLUE_GREY_700.q()));
    // Read once and used twice: for the radio buttons here and for the visible rows at the end of
    // the method.
    const QString mode = q(vaultkeeper::get_database_mode());
    mode_group_ = new QButtonGroup(this);
    for (auto [value, key] : {std::pair{MODE_LOCAL, "mode_local"}, std::pair{MODE_CLIENT, "mode_client"},
                              std::pair{MODE_SERVER, "mode_server"}}) {
        auto* r = new QRadioButton(t(key));
        r->setObjectName(QStringLiteral("radio_mode_") + value);
        r->setProperty("value", value);
        r->setStyleSheet(ui::style::text(13));
        mode_group_->addButton(r);
        col->addWidget(r);
    }
    set_mode_radio(mode);
    connect(mode_group_, &QButtonGroup::buttonClicked, this,
            [this](QAbstractButton* b) { on_db_mode_change(b->property("value").toString()); });
    col->addWidget(ui::divider(1, BLUE_GREY_50.q()));

    const auto settings = vaultkeeper::get_server_settings();
    // A copy of the token last handed to the settings. It lets update_server_status_ui judge the
    // built-in token warning without reading the settings again.
    stored_token_ = settings.token;
    // Typing is stored after a pause or when the field is left, on a worker: never a file write with
    // its sync to disk at every key.
    fields_timer_ = new QTimer(this);
    fields_timer_->setSingleShot(true);
    // Each accepted edit restarts the single shot: keys at 0, 200 and 400 ms lead to one store at
    // about 1000 ms.
    fields_timer_->setInterval(600);
    connect(fields_timer_, &QTimer::timeout, this, [this] { store_client_fields(); });
    auto field = [&](const char* key, const char* name, const QString& value, int width) {
        auto* f = new ui::TextField(t(key));
        f->setObjectName(name);
        f->edit()->setText(value);
        f->setFixedWidth(width);
        // textEdited comes from the user's typing and not from setText(), so filling the fields in
        // code, here or in show_stored_fields, does not start the timer.
        connect(f->edit(), &QLineEdit::textEdited, this, [this] { on_client_fields_change(); });
        connect(f->edit(), &QLineEdit::editingFinished, this, [this] {
            // An active timer means that typing is not stored yet; leaving the field stores it now
            // instead of waiting for the pause to run out.
            if (fields_timer_->isActive()) store_client_fields();
            // A window that is closing (or being destroyed) takes the field's focus away: no notice then.
            if (window()->isHidden()) return;
            // A change that was not stored has been said so: nothing asks for a restart to apply it.
            if (fields_refused_) return;
            // The restart is asked for once the fields are on disk: at once when they are, else when
            // their write ends (a failed one says why instead).
            if (field_writes_ == 0)
                show_restart_snack();
            else
                restart_snack_due_ = true;
        });
        col->addWidget(f);
        return f;
    };
    ip_input_ = field("server_ip_label", "client_ip_input", q(settings.ip), 250);
    port_input_ = field("server_port_label", "client_port_input", QString::number(settings.port), 120);
    // A port that does not read is said below the field; it is neither stored nor used.
    ui::make_refusal_hint(port_input_->edit(), t("port_hint"),
                          [](const QString& text) { return !port_from_text(text.toStdString()); });
    token_input_ = field("server_token_label", "client_token_input", q(settings.token), 300);
    ui::add_reveal_action(token_input_->edit(), BLUE_GREY_700.q(), t("show_hidden_text"));

    test_conn_row_ = new QWidget;
    test_conn_row_->setObjectName("test_conn_row");
    auto* test_row = new QHBoxLayout(test_conn_row_);
    test_row->setContentsMargins(0, 0, 0, 0);
    test_row->setSpacing(15);
    auto* test_button =
        coloured_button(t("btn_test_connection"), "CONNECT_WITHOUT_CONTACT_ROUNDED", BLUE_700.q(), WHITE.q());
    test_button->setObjectName("btn_test_conn");
    test_status_text_ = new QLabel;
    test_status_text_->setObjectName("test_status_text");
    test_status_text_->setWordWrap(true);
    test_row->addWidget(test_button);
    test_row->addWidget(test_status_text_, 1);
    connect(test_button, &QPushButton::clicked, this, [this] { on_test_connection_click(); });
    col->addWidget(test_conn_row_);

    server_control_row_ = new QWidget;
    server_control_row_->setObjectName("server_control_row");
    auto* server_col = new QVBoxLayout(server_control_row_);
    server_col->setContentsMargins(0, 0, 0, 0);
    auto* server_row = new QHBoxLayout;
    server_row->setSpacing(15);
    // Created without text, icon or colour: update_server_status_ui sets all three from the
    // server's state, and the constructor calls it once the cards exist.
    btn_start_stop_ = new QPushButton;
    btn_start_stop_->setObjectName("btn_start_stop_server");
    btn_start_stop_->setCursor(Qt::PointingHandCursor);
    btn_start_stop_->setMinimumHeight(40);
    server_status_text_ = new QLabel;
    server_status_text_->setObjectName("server_status_text");
    server_row->addWidget(btn_start_stop_);
    server_row->addWidget(server_status_text_, 1);
    server_col->addLayout(server_row);
    token_warning_ = wrapped(t("server_builtin_token_warning"), 12, RED_700.q());
    token_warning_->setObjectName("server_token_warning");
    server_col->addWidget(token_warning_);
    connect(btn_start_stop_, &QPushButton::clicked, this, [this] { on_start_stop_server_click(); });
    col->addWidget(server_control_row_);

    col->addWidget(ui::divider(1, BLUE_GREY_50.q()));
    col->addWidget(wrapped(t("network_concurrency_warning"), 12, ORANGE_800.q(), true));
    // Comes last because it touches every row made above. They all sit in the card by now, so
    // making them visible does not open them as windows of their own.
    apply_visibility(mode);
    return card;
}

// An exclusive group does not let its checked button be unchecked, so exclusivity is lifted while
// each button is set. With a stored mode that matches none of the three, no button ends up
// checked.
void VaultroomView::set_mode_radio(const QString& value) {
    mode_group_->setExclusive(false);
    for (QAbstractButton* b : mode_group_->buttons()) b->setChecked(b->property("value").toString() == value);
    mode_group_->setExclusive(true);
}

void VaultroomView::apply_visibility(const QString& mode) {
    const NetworkRows rows = rows_for_mode(mode.toStdString());
    ip_input_->setVisible(rows.ip);
    port_input_->setVisible(rows.port);
    token_input_->setVisible(rows.token);
    test_conn_row_->setVisible(rows.test);
    server_control_row_->setVisible(rows.server);
}

void VaultroomView::on_db_mode_change(const QString& mode) {
    // The choice shows while it is written; the restart is asked for once it is on disk, and a write
    // that fails puts the stored mode back on the radio group with the reason.
    const std::string lang = lang_;
    // Two callbacks are handed over: the first updates this view, while the second only builds the
    // failure text. The second captures a copy of the language and not the view, so that it can
    // still be used when the screen is gone.
    auto stored = control_->set_database_mode(
        mode.toStdString(),
        ui::settled_on_ui(
            this, page_, lang,
            [this, mode](const std::string& error) {
                if (!error.empty())
                    return show_stored_mode(
                        q(phrasebook::get_t("vault_mode_save_failed", lang_, {{"ex", error}})));
                // The user may have clicked on while the write was under way. If client was chosen
                // and then server, the end of the client write finds server checked and stays
                // silent; the server write asks for the restart.
                if (mode_group_->checkedButton() && mode_group_->checkedButton()->property("value") == mode)
                    show_restart_snack();
            },
            [lang](const std::string& error) {
                return q(phrasebook::get_t("vault_mode_save_failed", lang, {{"ex", error}}));
            }));
    // A refusal known at once ends here and puts the stored mode back; a write that fails later
    // does the same through the callback above.
    if (!stored.ok) return show_stored_mode(q(stored.error));
    if (mode == MODE_LOCAL || mode == MODE_CLIENT || mode == MODE_SERVER) apply_visibility(mode);
}

// Reads the stored mode again and sets radio buttons and rows from the same value, so that the two
// agree after a failure.
void VaultroomView::show_stored_mode(const QString& why) {
    const QString stored = q(vaultkeeper::get_database_mode());
    set_mode_radio(stored);
    apply_visibility(stored);
    ui::show_notice(page_, why, RED_700.q(), 10000);
}

// Ends a refused or failed store. A restart hint that was still due is withdrawn, and
// fields_refused_ keeps new ones back until a later store is accepted.
void VaultroomView::show_stored_fields(const QString& why) {
    restart_snack_due_ = false;
    fields_refused_ = true;
    // Typing that is still to be stored is left alone: its own write tells how it ended.
    if (!fields_timer_->isActive()) {
        const auto stored = vaultkeeper::get_server_settings();
        ip_input_->edit()->setText(q(stored.ip));
        port_input_->edit()->setText(QString::number(stored.port));
        token_input_->edit()->setText(q(stored.token));
        // Has to follow the token field, because the status update after it decides on the
        // built-in token warning from this copy.
        stored_token_ = stored.token;
        update_server_status_ui();
    }
    tell(why, RED_700.q(), ui::kReadNoticeMs);
}

// Runs at every edit of the three fields. They are stored together, so an unacceptable token holds
// back the address and the port too, until an edit finds the token acceptable again.
void VaultroomView::on_client_fields_change() {
    // A running server checks every session against the stored token: an empty one would lock out
    // every client, so it is not stored while the server runs (and is said at once).
    if (!token_acceptable(token_input_->text().toStdString())) {
        fields_timer_->stop();
        ui::show_notice(page_, t("server_token_empty"), RED_700.q());
        return;
    }
    fields_timer_->start();
}

void VaultroomView::store_client_fields() {
    // Stopped first, so that leaving the field or destroying the view right afterwards does not
    // store the same typing a second time.
    fields_timer_->stop();
    const std::string token = token_input_->text().toStdString();
    // Tested again although the edit was tested already, because the server may have been started
    // between the typing and this call.
    if (!token_acceptable(token)) return;
    // Set before the write has ended; if the write fails, show_stored_fields replaces it with what
    // the settings hold.
    stored_token_ = token;
    // Readers see the fields at once; the settings writer writes the last of quick changes, and a
    // write it gives up puts the stored fields back with the reason (the main window tells it when
    // the screen is gone by then).
    const std::string lang = lang_;
    auto failed = [lang](const std::string& error) {
        return q(phrasebook::get_t("server_settings_save_failed", lang, {{"ex", error}}));
    };
    auto stored =
        control_->set_server_fields(ip_input_->text().toStdString(), port_input_->text().toStdString(), token,
                                    ui::settled_on_ui(
                                        this, page_, lang,
                                        [this, failed](const std::string& error) {
                                            // Counted down before the error is looked at, so a
                                            // failed write does not leave the count too high and
                                            // block later restart hints.
                                            --field_writes_;
                                            if (!error.empty()) return show_stored_fields(failed(error));
                                            if (field_writes_ == 0 && restart_snack_due_) {
                                                restart_snack_due_ = false;
                                                show_restart_snack();
                                            }
                                        },
                                        failed));
    if (!stored.ok) return show_stored_fields(q(stored.error));
    fields_refused_ = false;
    // Counts a write that was accepted; the callback above takes it off again. With two writes
    // under way the count is 2, and a due restart hint waits until the second has ended.
    ++field_writes_;
    update_server_status_ui();
}

// This body runs before QWidget's destructor deletes the child widgets, so the fields can still be
// read. How the write ends can then no longer be shown by this view.
VaultroomView::~VaultroomView() {
    // Leaving the screen while typing: the last value is stored all the same.
    if (fields_timer_ && fields_timer_->isActive()) store_client_fields();
}

// Locks or unlocks everything that must not run beside a restore or a server action. The optional
// status text is not taken back by set_busy(false), so the callers call update_server_status_ui
// after it.
void VaultroomView::set_busy(bool busy, const char* status_key) {
    busy_ = busy;
    btn_start_stop_->setEnabled(!busy);
    for (QAbstractButton* b : mode_group_->buttons()) b->setEnabled(!busy);
    for (ui::TextField* f : {ip_input_, port_input_, token_input_}) f->setEnabled(!busy);
    // Needs both conditions: on a client, ending an action gives !busy = true but restore_allowed_
    // = false, and the restore controls stay disabled.
    for (QWidget* w : std::initializer_list<QWidget*>{btn_restore_history_, btn_restore_clinics_, dd_history_,
                                                      dd_clinics_})
        w->setEnabled(!busy && restore_allowed_);
    if (busy && status_key) {
        server_status_text_->setText(t(status_key));
        ui::style::set_text_look(server_status_text_, 12, false, BLUE_700.q(), true);
    }
}

void VaultroomView::show_restart_snack() { tell(t("restart_warning_net"), BLUE_GREY_600.q(), 4000); }

// While a server action runs, the notice is queued instead of shown, so that it cannot cover the
// action's outcome; tell_server_outcome shows the queue.
void VaultroomView::tell(const QString& text, const QColor& background, int msecs) {
    if (server_action_) return waiting_notices_.push_back({text, background, msecs});
    ui::show_notice(page_, text, background, msecs);
}

// Ends the server action for the notices. It has to be called on every path after server_action_
// was set, also on success with an empty text, or later notices would stay in the queue.
void VaultroomView::tell_server_outcome(const QString& text, int msecs) {
    server_action_ = false;
    std::vector<Waiting> waiting;
    waiting.swap(waiting_notices_);
    // The action's own outcome comes first and is held: what the fields' writes or a restart hint
    // say, now or later, joins its bar instead of replacing it.
    ui::Notice* bar = text.isEmpty() ? nullptr : ui::show_held_notice(page_, text, RED_700.q(), msecs);
    // With a failure shown, each queued notice becomes a line of its bar: a grey restart hint
    // keeps its 4000 ms, while a red one gets at least kReadNoticeMs. Without a failure the first
    // queued notice opens the bar and the others join it.
    for (const Waiting& w : waiting) {
        if (bar)
            bar->add_line(w.text,
                          w.background == RED_700.q() ? std::max(w.msecs, ui::kReadNoticeMs) : w.msecs);
        else
            bar = ui::show_notice(page_, w.text, w.background, w.msecs);
    }
}

// Tests the values as they stand in the fields, whether stored or not. They are copied before the
// worker starts, so typing during the test does not affect it.
void VaultroomView::on_test_connection_click() {
    test_status_text_->setText(t("connection_test_waiting"));
    ui::style::set_text_look(test_status_text_, 12, false, BLUE_500.q(), true);
    const int generation = test_generation_.next();
    const std::string ip = ip_input_->text().toStdString();
    const std::string port = port_input_->text().toStdString();
    const std::string token = token_input_->text().toStdString();
    const std::string lang = lang_;
    ui::run_network_async(
        this, [ip, port, token, lang] { return vaultkeeper::test_api_connection(ip, port, token, lang); },
        [this, generation](ui::WorkResult<std::pair<bool, std::string>> r) {
            // The button stays enabled during a test, so a second click can overtake the first;
            // just the newest test may write the status text.
            if (!test_generation_.is_current(generation)) return;
            const bool ok = r.ok() && r.value->first;
            test_status_text_->setText(
                q(connection_result_text(ok, r.ok() ? r.value->second : r.error, lang_)));
            ui::style::set_text_look(test_status_text_, 12, false, (ok ? GREEN_600 : RED).q(), true);
        });
}

// One button for both directions, chosen by the control's state and not by the button's text. A
// running server is stopped; in other states a start is tried with the fields as typed.
void VaultroomView::on_start_stop_server_click() {
    if (busy_) return;
    if (control_->server_state() == StorageControl::ServerState::running) {
        set_busy(true, "server_stopping");
        // Set before the worker starts, so that field writes that end during the action already
        // find it and queue their notices.
        server_action_ = true;
        ui::run_async(
            this, [control = control_] { return control->stop_server(); },
            [this](ui::WorkResult<StorageControl::Outcome> r) {
                set_busy(false);
                QString failure;
                if (!r.ok() || !r.value->ok) {
                    failure = q(r.ok() ? r.value->error : r.error);
                    // A failed stop leaves the mode open, so it is read from the settings; a
                    // successful one shows local mode directly.
                    const QString stored = q(vaultkeeper::get_database_mode());
                    set_mode_radio(stored);
                    apply_visibility(stored);
                } else {
                    set_mode_radio(MODE_LOCAL);
                    apply_visibility(MODE_LOCAL);
                }
                update_server_status_ui();
                tell_server_outcome(failure);
            });
        return;
    }
    // Checked before anything is locked, so an unreadable port can simply return, with the hint
    // shown and the focus put on the field.
    const std::optional<int> typed_port = port_from_text(port_input_->text().toStdString());
    if (!typed_port) {
        ui::show_notice(page_, t("port_hint"), RED_700.q());
        port_input_->edit()->setFocus();
        return;
    }
    const int port = *typed_port;
    const std::string ip = ip_input_->text().toStdString();
    const std::string token = token_input_->text().toStdString();
    fields_timer_->stop();  // the start stores the same fields
    // An empty field does not replace the copy, so the built-in token warning goes on judging the
    // last known token.
    if (!token.empty()) stored_token_ = token;
    set_busy(true, "server_starting");
    server_action_ = true;
    // The server binds its port inside its thread; the worker waits for that, and a port that cannot
    // be used is told with its reason.
    ui::run_async(
        this, [control = control_, ip, port, token] { return control->start_server(ip, port, token); },
        [this](ui::WorkResult<StorageControl::Start> r) {
            set_busy(false);
            QString failure;
            // There are three ways to fail. If the run failed or the settings were not stored, the
            // mode on screen stays as it was. If they were stored but the server did not start,
            // server mode is shown together with the reason. An empty failure means success.
            if (!r.ok()) {
                failure = q(phrasebook::get_t("server_start_error", lang_, {{"ex", r.error}}));
            } else if (!r.value->stored) {
                failure = q(r.value->error);
            } else {
                set_mode_radio(MODE_SERVER);
                apply_visibility(MODE_SERVER);
                if (!r.value->started) failure = q(r.value->error);
            }
            // The lock's "starting" text is replaced by the real state before the outcome is told,
            // so the status line and the notice agree.
            update_server_status_ui();
            tell_server_outcome(failure);
        });
}

// Reads the port once and derives text, colours, icon and token warning from it, so they cannot
// contradict each other. No port means that the server is not running.
void VaultroomView::update_server_status_ui() {
    const auto port = control_->server_port();
    const bool running = port.has_value();
    // The local address is looked up just for a running server; otherwise the text function gets
    // an empty address and port 0.
    server_status_text_->setText(q(server_status_text(
        running, running ? server::get_local_ip() : std::string(), port.value_or(0), lang_)));
    ui::style::set_text_look(server_status_text_, 12, false, (running ? GREEN_600 : RED).q(), true);
    btn_start_stop_->setText(t(running ? "btn_stop_server" : "btn_start_server"));
    btn_start_stop_->setIcon(ui::icon(running ? "STOP_ROUNDED" : "PLAY_ARROW_ROUNDED", WHITE.q(), 18));
    btn_start_stop_->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:white;border:none;"
                                                  "border-radius:8px;padding:0 16px;font-size:13px;}")
                                       .arg((running ? RED_600 : GREEN_600).q().name()));
    // Anyone who knows the built-in token (every installation has it) can use a server that keeps it.
    token_warning_->setVisible(running && uses_builtin_token(stored_token_));
}

}  // namespace vaultroom
