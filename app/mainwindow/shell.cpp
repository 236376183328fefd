#include "mainwindow/shell.h"

#include <QApplication>
#include <QDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaMethod>
#include <QPushButton>
#include <QScreen>
#include <QTime>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "config/config.h"
#include "config/console.h"
#include "config/folder_check.h"
#include "database/database.h"
#include "database/store_file.h"
#include "mainwindow/chart_panel.h"
#include "mainwindow/folders.h"
#include "mainwindow/helpers.h"
#include "phrasebook/phrasebook.h"
#include "ui/icons.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/progress_ring.h"
#include "ui/read_road.h"
#include "ui/screen_modules.h"
#include "ui/screen_plugin.h"
#include "ui/styles.h"
#include "ui/worker.h"

namespace mainwindow {
namespace {
using namespace ui::color;

// The loading view: a ring above a grey text, centred, shown until the editor is built.
QWidget* loading_view(const QString& text, QLabel** label_out) {
    auto* w = new QWidget;
    w->setObjectName("loading_screen");
    auto* col = new QVBoxLayout(w);
    col->setSpacing(20);
    col->addStretch();
    auto* ring = new ui::ProgressRing(50, 4);
    ring->setObjectName("loading_ring");
    col->addWidget(ring, 0, Qt::AlignHCenter);
    auto* label = new QLabel(text);
    label->setObjectName("loading_text");
    label->setAlignment(Qt::AlignCenter);
    ui::style::set_text_look(label, 14, false, GREY.q());
    col->addWidget(label, 0, Qt::AlignHCenter);
    col->addStretch();
    *label_out = label;
    return w;
}

// The family the window is drawn in; the application ships its file.
const char* const kWindowFamily = "DejaVu Sans";

// Registers the application's own font files; later calls do nothing. Any thread.
void add_application_fonts() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const auto& font : {config::FONT_REGULAR(), config::FONT_BOLD()})
            // By their bytes: Qt would read a file name in a non-UTF-8 locale's bytes as UTF-8.
            if (const auto bytes = config::read_file_bytes(font, 64u << 20))
                QFontDatabase::addApplicationFontFromData(QByteArray::fromStdString(*bytes));
    });
}

// Whether the system's fonts hold the window's family. The list of families is read for the first
// text anyway; hasFamily would also run fontconfig's substitution rules for the name, which costs
// more than the list.
bool system_has_window_family() {
    const QString family = QString::fromLatin1(kWindowFamily);
    const QString with_foundry = family + QStringLiteral(" [");
    for (const QString& known : QFontDatabase::families())
        if (known == family || known.startsWith(with_foundry)) return true;
    return false;
}

// Runs `then` once, at the event loop's turn after the first paint of `widget`.
class AfterFirstPaint : public QObject {
  public:
    AfterFirstPaint(QWidget* widget, std::function<void()> then) : QObject(widget), then_(std::move(then)) {
        widget->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && then_) {
            QTimer::singleShot(0, parent(), std::exchange(then_, {}));
            deleteLater();
        }
        return false;
    }

  private:
    std::function<void()> then_;
};

}  // namespace

Shell::Shell(ui::Page* page, Services services, ui::ScreenModules* screens, ScreenTable table)
    : QObject(page),
      page_(page),
      services_(std::move(services)),
      screens_(screens),
      table_(std::move(table)),
      screen_context_(services_.stores) {
    context_.stores = services_.stores;
    hourly_.setInterval(3600 * 1000);
    connect(&hourly_, &QTimer::timeout, this, &Shell::hourly_backup_tick);
    // A save whose commit is asked after keeps its screen waiting for seconds: the window says so.
    ui::show_commit_asking(page_, [shell = QPointer<Shell>(this)] {
        return shell ? shell->context_.language : std::string("uk");
    });
}

Shell::~Shell() {
    // The page may be mid-destruction here (the shell is its child): only what the shell owns.
    delete offline_view_;
}

QString Shell::t(const char* key) const { return mainwindow::t(context_, key); }

void Shell::set_loading_text(const char* key) {
    if (loading_text_) loading_text_->setText(t(key));
}

void Shell::run_startup() {
    if (starting_) return;
    starting_ = true;
    ++runs_;
    // 1. The network server of a serving installation (no second one while it runs).
    if (services_.start_server_auto) services_.start_server_auto();
    // 2-3. Size and the application's own fonts.
    page_->setMinimumSize(WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT);
    place_window();
    // A font file registered before the first text has been laid out costs the font database a
    // second reading of every system font. Where the system has the window's family, the first
    // paint does not need the files: they are registered on a worker once the window is shown.
    // Elsewhere the window needs them now, and they are registered after the database is read.
    fonts_later_ = system_has_window_family();
    if (!fonts_later_) add_application_fonts();
    QFont base(QString::fromLatin1(kWindowFamily));
    base.setPixelSize(14);
    QApplication::setFont(base);
    // 4-5. The language known before any data file, and a fresh window context.
    cached_lang_ = "uk";
    try {
        if (services_.get_cached_language) cached_lang_ = services_.get_cached_language();
    } catch (...) {
    }
    context_ = WindowContext{services_.stores, cached_lang_, {}, false};
    // 7-8. Title and loading view.
    page_->setWindowTitle(window_title());
    QLabel* text = nullptr;
    page_->set_controls(loading_view(t("loading_text"), &text));
    loading_text_ = text;
    page_->refresh();
    // 9-10. Window icon and centring.
    if (services_.apply_window_icon) services_.apply_window_icon(page_, page_->windowTitle());
    place_window();
    step_client_check();
}

namespace {

QMargins frame_of(const QWidget* window) {
    const QRect outer = window->frameGeometry(), inner = window->geometry();
    return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
            outer.bottom() - inner.bottom()};
}

}  // namespace

void Shell::place_window() {
    if (!frame_watched_) {
        frame_watched_ = true;
        page_->installEventFilter(this);
    }
    if (QWindow* handle = page_->windowHandle()) handle->installEventFilter(this);  // once per object
    QScreen* screen = page_->screen();
    if (!screen) return page_->resize(WINDOW_WIDTH, WINDOW_HEIGHT);
    // The frame is known once the window manager has framed the window; until then the content
    // fills the area, and follow_frame places it again.
    placed_frame_ = frame_of(page_);
    page_->setGeometry(fit_window_geometry(screen->availableGeometry(), placed_frame_));
}

void Shell::follow_frame() {
    if (page_->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)) return;
    if (!page_->isVisible() || frame_of(page_) == placed_frame_) return;
    place_window();
}

bool Shell::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::Expose:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::WindowActivate:
            if (watched == page_ || watched == page_->windowHandle()) follow_frame();
            break;
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

void Shell::step_client_check() {
    if (config::DATABASE_MODE() != "client") return step_prepare_stores();
    set_loading_text("connecting_db_server");
    auto probe = services_.test_api_connection;
    const std::string ip = config::SERVER_IP();
    const int port = config::SERVER_PORT();
    const std::string token = config::API_TOKEN();
    ui::run_network_async(
        this,
        [probe, ip, port, token]() -> std::pair<bool, std::string> {
            if (!probe) return {false, "connection test not available"};
            return probe(ip, port, token);
        },
        [this](ui::WorkResult<std::pair<bool, std::string>> r) {
            const bool connected = r.ok() && r.value->first;
            if (connected) return step_prepare_stores();
            show_offline(r.ok() ? r.value->second : r.error);
        });
}

namespace {

// The start-up's set-up of the history store: which local store files did not exist before it, and
// the local stores that failed (the data file, the error).
struct HistorySetup {
    std::vector<std::string> missing;
    std::vector<std::pair<std::string, std::exception_ptr>> failures;
};

}  // namespace

void Shell::step_prepare_stores() {
    auto casestore = services_.init_casestore;
    setup_failures_.clear();
    // The local stores, the history store last.
    std::vector<std::string> local;
    if (!services_.stores.client()) local = {services_.stores.main_path, services_.stores.history_path};
    // The history store's checks start on their worker at once: they read the whole store's counts,
    // which takes a while in a large one, and need no screen module. The modules load meanwhile, on
    // the UI thread; their own tables are prepared after the history store's, on the worker.
    ui::run_async(
        this,
        [casestore, local] {
            HistorySetup setup;
            for (const std::string& path : local) {
                std::error_code ec;
                if (!std::filesystem::exists(path, ec) && !ec) setup.missing.push_back(path);
                // Another program's file at a store's name is left byte for byte as it is: every
                // block on it is refused from now on, and the window names it.
                if (std::optional<std::string> refusal = database::refuse_if_not_ours(path)) {
                    console::line("[STARTUP] the store is left as it is: ", path + " (" + *refusal + ")");
                    setup.failures.emplace_back(path,
                                                std::make_exception_ptr(database::DatabaseError(*refusal)));
                    continue;
                }
                // A store SQLite can only read (another user's, as a start with sudo leaves it) takes
                // no invoice: said at once, though the set-up may find nothing to write there.
                if (const std::string problem = database::store_write_problem(path); !problem.empty()) {
                    console::line("[STARTUP] the store cannot be written: ", path + " (" + problem + ")");
                    setup.failures.emplace_back(path,
                                                std::make_exception_ptr(database::DatabaseError(problem)));
                }
            }
            try {
                if (casestore) casestore();
            } catch (const std::exception& e) {
                console::line("Failed to initialize history database: ", e.what());
                if (!local.empty()) setup.failures.emplace_back(local.back(), std::current_exception());
            }
            return setup;
        },
        [this](ui::WorkResult<HistorySetup> r) {
            if (r.ok()) {
                stores_missing_before_ = r.value->missing;
                setup_failures_ = r.value->failures;
            }
            step_prepare_screens();
        });
    // The tooth pictures are decoded meanwhile on a worker of their own, for the chart's first build.
    if (!editor_)
        ui::run_async(
            this, [] { read_tooth_pictures_ahead(); }, [](ui::WorkResult<std::monostate>) {});
    // Each screen prepares its own tables; a screen whose module cannot be loaded leaves them alone.
    preparing_.clear();
    if (screens_)
        for (const ScreenEntry& entry : table_)
            if (ui::ScreenPlugin* plugin = screens_->find(QString::fromLatin1(entry.module)))
                preparing_.push_back(plugin);
}

void Shell::step_prepare_screens() {
    ui::run_async(
        this,
        [screens = std::exchange(preparing_, {}), context = screen_context_] {
            std::vector<std::pair<std::string, std::exception_ptr>> failures;
            for (ui::ScreenPlugin* screen : screens) {
                try {
                    screen->prepare_stores(context);
                } catch (const database::SetupFailed& e) {
                    console::line(e.what());
                    failures.emplace_back(e.path(), std::current_exception());
                } catch (const std::exception& e) {
                    console::line(e.what());
                }
            }
            return failures;
        },
        [this](ui::WorkResult<std::vector<std::pair<std::string, std::exception_ptr>>> r) {
            if (r.ok() && !services_.stores.client())
                setup_failures_.insert(setup_failures_.end(), r.value->begin(), r.value->end());
            step_profile();
        });
}

void Shell::step_profile() {
    auto read = services_.get_my_info;
    auto first = std::make_shared<bool>(true);
    const int generation = ++profile_generation_;
    // The start goes on after the first answer. A profile that did not get through to the server is
    // read again until it does, and taken then (its figures and technicians; the window keeps the
    // language it started in).
    ui::run_read(
        this,
        [read]() -> std::optional<database::LabProfile> {
            if (!read) return std::nullopt;
            return read();
        },
        [this, first](ui::WorkResult<std::optional<database::LabProfile>> r) {
            if (!std::exchange(*first, false)) {
                if (!r.ok() || !*r.value) return;
                context_.profile = **r.value;
                screen_context_.set_profile(context_.profile);
                InvoiceDraft::Batch batch(draft_);
                draft_.set_currency(context_.profile.currency);
                draft_.set_tooth_system(context_.profile.tooth_system);
                if (editor_) editor_->reload_technicians();
                return;
            }
            if (!r.ok()) {
                console::line("Failed to load profile details on startup: ", r.error);
                return step_backup();
            }
            // Without a profile reader the cached language stays, with the default profile.
            const database::LabProfile info = r.value->value_or(database::LabProfile{});
            context_.profile = info;
            screen_context_.set_profile(info);
            if (*r.value) context_.language = info.language;
            InvoiceDraft::Batch batch(draft_);
            draft_.set_currency(info.currency);
            draft_.set_tooth_system(info.tooth_system);
            const std::string lang = *r.value ? info.language : std::string();
            // Written by the settings writer; a failure (told on the console) only costs the next
            // start its early language.
            if (!lang.empty() && services_.set_cached_language) try {
                    services_.set_cached_language(lang, {});
                } catch (const std::exception& e) {
                    console::line("[SETTINGS] language not cached: ", e.what());
                }
            step_backup();
        },
        [this, generation] { return generation == profile_generation_; });
}

void Shell::step_backup() {
    set_loading_text("creating_db_backup");
    // The copy of a large store takes seconds: it starts on its worker once the editor is shown, so
    // it neither keeps the user waiting nor slows the editor's building. It copies through SQLite,
    // so a save made meanwhile is never copied half-done.
    backup_due_ = config::DATABASE_MODE() != "client" && services_.manage_backups;
    step_clinics();
}

void Shell::add_fonts_after_first_paint() {
    if (!std::exchange(fonts_later_, false)) return;
    auto add = [] {
        ui::run_async(
            qApp, [] { add_application_fonts(); }, [](ui::WorkResult<std::monostate>) {});
    };
    QWidget* shown = page_->top_view();
    if (!shown) return add();
    new AfterFirstPaint(shown, add);
}

void Shell::start_days_backup() {
    if (!backup_due_) return;
    backup_due_ = false;
    auto backup = services_.manage_backups;
    ui::run_async(
        this, [backup] { backup(); },
        [](ui::WorkResult<std::monostate> r) {
            if (!r.ok()) console::line("Backup failed: ", r.error);
        });
}

void Shell::step_clinics() {
    // 16. One hourly check per window, whatever the number of start-up runs.
    if (!hourly_.isActive()) {
        last_backup_day_ = today_();
        hourly_.start();
    }
    auto clear = services_.clear_temp_folder;
    auto clinics = services_.get_all_clinics;
    auto cleared = std::make_shared<std::atomic<bool>>(false);
    const int generation = ++clinics_generation_;
    // The editor is built on the first answer. A list that did not get through to the server is
    // told as a read that failed (the clinic box says the clinics are not read, never that there
    // are none) and read again until it does; the editor takes it then.
    ui::run_read(
        this,
        [clear, clinics, cleared]() -> std::vector<std::string> {
            if (clear && !cleared->exchange(true)) clear();
            std::vector<std::string> names = clinics ? clinics() : std::vector<std::string>{};
            std::sort(names.begin(), names.end());
            return names;
        },
        [this](ui::WorkResult<std::vector<std::string>> r) {
            const bool built = editor_ && !starting_;
            context_.clinics_unread = !r.ok();
            if (!r.ok()) {
                console::line("Error reading the clinics: ", r.error);
                if (!built) step_build_editor({});
                ui::show_notice(page_,
                                QString::fromStdString(
                                    phrasebook::get_t("clinic_list_read_failed", context_.language,
                                                      {{"ex", ui::failure_reason(r, context_.language)}})),
                                RED.q(), 8000);
                if (built) editor_->set_clinics({});
                return;
            }
            if (!built) return step_build_editor(std::move(*r.value));
            // The list read at last: the editor offers it, and an editor without a clinic takes
            // the first, as at a start that read it at once.
            const bool without_clinic = draft_.clinic().name.empty();
            std::vector<std::string> names = std::move(*r.value);
            const std::string first = names.empty() ? std::string() : names.front();
            editor_->set_clinics(std::move(names));
            if (without_clinic && !first.empty()) editor_->update_ui_data(first);
        },
        [this, generation] { return generation == clinics_generation_; });
}

void Shell::step_build_editor(std::vector<std::string> clinics) {
    page_->clean();
    auto finish = [this] {
        editor_->build_layout();
        page_->on_route_change = [this](const QString&) { route_change(); };
        page_->on_view_pop = [this] { view_pop(); };
        route_change();
        starting_ = false;
        start_days_backup();
        add_fonts_after_first_paint();
        emit started();
        report_unreadable_main_store();
        report_store_setup_failures();
        report_unusable_db_folder();
        report_unusable_teeth_folder();
        report_kept_old_bytes();
    };
    if (editor_) {
        // A start-up that already built the editor keeps it: the composition survives.
        return finish();
    }
    const std::string first = clinics.empty() ? std::string() : clinics.front();
    editor_ = new Editor(page_, context_, services_, std::move(clinics), composer_, table_);
    // The view is put together in the same turn of the event loop as the panels' widgets: each new
    // widget is polished at the loop's next turn, and one polished before it joins the view is
    // styled all over again as it joins. It is shown once the first clinic's data is read.
    editor_->build_layout();
    connect(this, &Shell::invoice_handed_over, editor_, &Editor::load_stored_invoice);
    connect(this, &Shell::order_handed_over, editor_, &Editor::load_received_order);
    // The screens built from now on see the settings the editor stored.
    connect(editor_, &Editor::profile_changed, this,
            [this] { screen_context_.set_profile(context_.profile); });
    if (first.empty()) return finish();
    editor_->update_ui_data(first, finish);
}

// An unreadable main store looks like an empty one in the editor: say so, naming the file, so that
// nobody takes the data for lost. The file itself is left untouched.
void Shell::report_unreadable_main_store() {
    auto probe = services_.main_store_problem;
    if (!probe) return;
    ui::run_async(
        this, [probe] { return probe(); },
        [this](ui::WorkResult<std::string> r) {
            if (!r.ok() || r.value->empty()) return;
            console::line("[STARTUP] main store cannot be read: ", *r.value);
            ui::show_notice(
                page_,
                t("main_store_unreadable")
                    .replace(QStringLiteral("{file}"), QString::fromStdString(services_.stores.main_path))
                    .replace(QStringLiteral("{reason}"),
                             QString::fromStdString(database::failure_reason(database::FailureKind::refused,
                                                                             *r.value, context_.language))),
                RED.q(), 15000);
        });
}

// A store that could not be set up takes no invoice: the window says so, naming the file, its folder
// and the reason in the window's language, rather than looking like an empty store. What this start
// made of the store files and left empty (a disk too full for its first page) goes again: a file
// that holds nothing loses nothing, and the folder is as it was once the cause is mended.
void Shell::report_store_setup_failures() {
    if (setup_failures_.empty()) return;
    auto failures = std::exchange(setup_failures_, {});
    ui::run_async(
        this,
        [made = std::exchange(stores_missing_before_, {})] {
            for (const std::string& path : made) {
                std::error_code ec;
                const auto status = std::filesystem::symlink_status(path, ec);
                if (ec || !std::filesystem::is_regular_file(status)) continue;
                if (std::filesystem::file_size(path, ec) != 0 || ec) continue;
                if (std::filesystem::remove(path, ec))
                    console::line("[STARTUP] removed the empty store file it could not set up: ", path);
            }
        },
        [this, failures](ui::WorkResult<std::monostate>) {
            std::vector<std::string> told;
            for (const auto& [path, error] : failures) {
                if (std::find(told.begin(), told.end(), path) != told.end()) continue;
                told.push_back(path);
                const std::filesystem::path file(path);
                const std::string text =
                    phrasebook::get_t("store_setup_failed", context_.language,
                                      {{"file", file.filename().string()},
                                       {"folder", file.parent_path().string()},
                                       {"reason", database::failure_reason(error, context_.language)}});
                // Another start-up report shown meanwhile (a damaged main store, the tooth pictures'
                // folder) stays: this one joins it.
                ui::Notice* shown = page_->current_notice();
                if (shown && !shown->isHidden() && shown->background() == RED.q()) {
                    shown->add_line(QString::fromStdString(text), 30000);
                    shown->hold();
                } else {
                    ui::show_held_notice(page_, QString::fromStdString(text), RED.q(), 30000);
                }
            }
        });
}

// A stored database folder that cannot be used: this run works in the default folder. The user is
// told why and taken to the storage screen to choose another folder, never locked out.
void Shell::report_unusable_db_folder() {
    const auto& unusable = config::UNUSABLE_DB_ROOT();
    if (!unusable || db_folder_reported_) return;
    db_folder_reported_ = true;
    console::line("[STARTUP] database folder cannot be used: ",
                  unusable->folder.string() + " (" + unusable->reason + ")");
    page_->go(QStringLiteral("/backup"));
    // The reason in the window's language where it is one the user can act on, else the system's words.
    const QString reason =
        QString::fromStdString(folder_reason(unusable->error, unusable->reason, context_.language));
    auto* box = new QMessageBox(
        QMessageBox::Warning, t("db_folder_unusable_title"),
        t("db_folder_unusable")
            .replace(QStringLiteral("{folder}"), QString::fromStdString(unusable->folder.string()))
            .replace(QStringLiteral("{reason}"), reason),
        QMessageBox::Ok, page_);
    box->button(QMessageBox::Ok)->setText(t("ok"));
    box->setObjectName(QStringLiteral("db_folder_unusable"));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Opened by no control: closed, it leaves the focus on the storage screen.
    connect(box, &QDialog::finished, page_, [page = page_] { page->focus_front(); });
    box->open();
}

// The folder of the tooth pictures' copies could not be made or takes no files: the chart shows
// may lack pictures until it can be written, which the user is told with the reason.
void Shell::report_unusable_teeth_folder() {
    const auto& unusable = config::UNUSABLE_TEETH_DIR();
    if (!unusable) return;
    console::line("[STARTUP] tooth pictures' folder cannot be used: ",
                  unusable->folder.string() + " (" + unusable->reason + ")");
    const QString reason =
        QString::fromStdString(folder_reason(unusable->error, unusable->reason, context_.language));
    ui::show_notice(
        page_,
        t("teeth_folder_unusable")
            .replace(QStringLiteral("{folder}"), QString::fromStdString(unusable->folder.string()))
            .replace(QStringLiteral("{reason}"), reason),
        RED.q(), 15000);
}

// A file another program wrote after a cut-short write of this program into it was left as the
// other program wrote it; its bytes from before the cut write were kept in the journal folder. The
// lab is told where, so that nothing is lost unseen.
void Shell::report_kept_old_bytes() {
    for (const config::KeptOldBytes& kept : config::KEPT_OLD_BYTES())
        ui::show_held_notice(
            page_,
            t("file_kept_beside")
                .replace(QStringLiteral("{file}"), QString::fromStdString(kept.file.string()))
                .replace(QStringLiteral("{copy}"), QString::fromStdString(kept.copy.string())),
            RED.q());
    // A log the start set aside (it did not belong to the store beside it: a copy put back after a
    // crash) is kept whole beside the store: the window names it.
    for (const std::string& log : database::logs_set_aside()) {
        const std::filesystem::path kept(log);
        const std::string name = kept.filename().string();
        const std::string store = name.substr(0, name.find("-wal.set-aside-"));
        ui::show_held_notice(
            page_,
            t("log_set_aside")
                .replace(QStringLiteral("{file}"), QString::fromStdString(store))
                .replace(QStringLiteral("{folder}"), QString::fromStdString(kept.parent_path().string()))
                .replace(QStringLiteral("{log}"), QString::fromStdString(name)),
            RED.q());
    }
}

// ---- routing -------------------------------------------------------------------------------------
void Shell::route_change() {
    page_->on_keyboard = nullptr;
    page_->remove_alert_dialogs();
    page_->clear_views();
    page_->push_view("/", editor_->view(), ui::Page::Ownership::borrowed);
    const QString route = page_->route();
    if (route == "/") {
        page_->on_keyboard = [this](const QKeyEvent& e) {
            context_.shift_pressed = e.key() == Qt::Key_Shift ? e.type() == QEvent::KeyPress
                                                              : bool(e.modifiers() & Qt::ShiftModifier);
        };
        if (!page_->prefilled_order_json.empty()) {
            const std::string order = std::move(page_->prefilled_order_json);
            page_->prefilled_order_json.clear();
            if (isSignalConnected(QMetaMethod::fromSignal(&Shell::order_handed_over)))
                QMetaObject::invokeMethod(
                    this, [this, order] { emit order_handed_over(order); }, Qt::QueuedConnection);
            else
                console::line("[EDITOR] no loader for received orders in this build");
        }
        if (!page_->edit_invoice_data.is_null() && !page_->edit_invoice_data.empty()) {
            const json record = std::move(page_->edit_invoice_data);
            page_->edit_invoice_data = nullptr;
            if (isSignalConnected(QMetaMethod::fromSignal(&Shell::invoice_handed_over)))
                QMetaObject::invokeMethod(
                    this, [this, record] { emit invoice_handed_over(record); }, Qt::QueuedConnection);
            else
                console::line("[EDITOR] no loader for stored invoices in this build");
        }
    }
    if (const ScreenEntry* screen = find_screen(table_, route)) show_screen(*screen);
    page_->refresh();
}

void Shell::show_screen(const ScreenEntry& screen) {
    // The view below (the editor, or the offline card) stays: a screen that cannot be shown
    // leaves it in front with the reason, and a shown screen's back request returns to it.
    ui::ScreenPlugin* plugin = screens_ ? screens_->find(QString::fromLatin1(screen.module)) : nullptr;
    auto missing = [this, &screen] {
        ui::show_notice(
            page_,
            t("module_not_found").replace(QStringLiteral("{module}"), QString::fromLatin1(screen.name)));
    };
    if (!plugin) return missing();
    std::function<void()> refresh;
    if (screen.refreshes_editor && editor_) refresh = [this] { soft_reboot(); };
    try {
        QWidget* view = plugin->create_view(page_, screen_context_.with_refresh(std::move(refresh)));
        if (view) page_->push_view(page_->route(), view);
    } catch (const std::exception& e) {
        console::line("[ROUTER] ", std::string(screen.module) + ": " + e.what());
        if (screen.failure_is_missing) return missing();
        ui::show_notice(page_,
                        QString::fromStdString(
                            phrasebook::get_t("screen_open_failed", context_.language,
                                              {{"screen", t(screen.label_key).toStdString()},
                                               {"ex", database::failure_reason(e, context_.language)}})),
                        RED.q());
    }
}

void Shell::view_pop() {
    // The editor's view has no back control: a back request with it alone is ignored.
    if (page_->view_count() < 2) return;
    page_->pop_view();
    page_->go(page_->view_route(page_->view_count() - 1));
}

void Shell::soft_reboot() {
    if (!editor_) return;
    struct Reload {
        database::LabProfile profile;
        std::vector<std::string> clinics;
        std::optional<invoicing::ClinicContext> clinic;  // none: the draft keeps its clinic context
        std::string clinic_error;
    };
    auto read = services_.get_my_info;
    auto list = services_.get_all_clinics;
    auto clinic_data = services_.get_clinic_full_data;
    const std::string currency = draft_.currency();
    const std::string own = draft_.clinic().name;
    // A draft with work in it keeps its clinic even when that clinic is gone from the list: its
    // items are priced for it. An empty one moves to the first clinic, as at start-up.
    const bool has_work = !draft_.items().empty() || draft_.edited_invoice().has_value();
    const int gen = reload_gen_.next();
    // A read that did not get through is told as a read and made again until it does; one whose
    // draft changed meanwhile (another clinic, work added) is made anew for the draft as it stands.
    auto still_wanted = [this, gen, own, has_work] {
        if (!reload_gen_.is_current(gen)) return false;
        const bool work_now = !draft_.items().empty() || draft_.edited_invoice().has_value();
        if (draft_.clinic().name == own && work_now == has_work) return true;
        QMetaObject::invokeMethod(
            this, [this] { soft_reboot(); }, Qt::QueuedConnection);
        return false;
    };
    ui::run_read(
        this,
        [read, list, clinic_data, currency, own, has_work] {
            Reload out;
            if (read) out.profile = read();
            out.clinics = list ? list() : std::vector<std::string>{};
            std::sort(out.clinics.begin(), out.clinics.end());
            const bool own_listed =
                !own.empty() && std::find(out.clinics.begin(), out.clinics.end(), own) != out.clinics.end();
            std::string name = own_listed                        ? own
                               : has_work || out.clinics.empty() ? std::string()
                                                                 : out.clinics.front();
            if (!name.empty()) {
                try {
                    out.clinic = clinic_data ? clinic_data(name, currency) : invoicing::ClinicContext{};
                    out.clinic->name = name;
                } catch (const std::exception& e) {
                    // A clinic whose data could not be read is no clinic without prices: the draft
                    // keeps the context it holds.
                    out.clinic_error = e.what();
                }
            }
            return out;
        },
        [this, own](ui::WorkResult<Reload> r) {
            // The draft moved to another clinic while the read was made again: it keeps its own.
            if (r.ok() && draft_.clinic().name != own) r.value->clinic.reset();
            if (!r.ok()) {
                // The editor keeps what it shows: a store that could not be read takes nothing away.
                console::line("Error updating UI data: ", r.error);
                ui::show_notice(page_,
                                QString::fromStdString(
                                    phrasebook::get_t("clinicdesk_read_failed", context_.language,
                                                      {{"ex", ui::failure_reason(r, context_.language)}})),
                                RED.q(), 8000);
                return;
            }
            context_.clinics_unread = false;
            if (!r.value->clinic_error.empty())
                console::line("Error updating UI data: ", r.value->clinic_error);
            const bool clinic_gone =
                !own.empty() &&
                std::find(r.value->clinics.begin(), r.value->clinics.end(), own) == r.value->clinics.end();
            context_.profile = std::move(r.value->profile);
            screen_context_.set_profile(context_.profile);
            editor_->reload_technicians();
            editor_->set_clinics(r.value->clinics);
            // The draft stays: the invoice being composed is the user's work, and another screen's
            // save is no reason to drop it. What the reload took from under it is said instead.
            const std::vector<std::string> services_gone = composer_.reload(std::move(r.value->clinic));
            const std::string clinic = draft_.clinic().name;
            QStringList lost;
            if (clinic_gone && draft_.clinic().name == own)
                lost << t("draft_clinic_gone")
                            .replace(QStringLiteral("{clinic}"), QString::fromStdString(own));
            if (!services_gone.empty()) {
                QStringList names;
                for (const std::string& name : services_gone) names << QString::fromStdString(name);
                lost << t("draft_services_gone")
                            .replace(QStringLiteral("{clinic}"), QString::fromStdString(clinic))
                            .replace(QStringLiteral("{services}"), names.join(QStringLiteral(", ")));
            }
            if (lost.isEmpty())
                ui::show_notice(page_, t("db_reloaded"));
            else  // the screen that saved confirms its save right after: it joins this bar
                ui::show_held_notice(page_,
                                     t("db_reloaded") + QStringLiteral(". ") + lost.join(QStringLiteral(" ")),
                                     ORANGE_800.q());
        },
        still_wanted);
}

void Shell::hourly_backup_tick() {
    // Only a date later than the last backup's counts: a clock set back makes none, and after days
    // without a check one backup is made, for the current date.
    const QDate today = today_();
    if (!(today > last_backup_day_) || !services_.manage_backups || backup_running_) return;
    backup_running_ = true;
    auto backup = services_.manage_backups;
    ui::run_async(
        this, [backup] { backup(); },
        [this, today](ui::WorkResult<std::monostate> r) {
            backup_running_ = false;
            if (!r.ok()) {
                // The date stays, so the next check tries again.
                console::line("Auto-backup failed: ", r.error);
                return;
            }
            last_backup_day_ = today;
            console::line("[" + QTime::currentTime().toString("HH:mm:ss").toStdString() + "] ",
                          "Auto-backup completed for " + today.toString(Qt::ISODate).toStdString());
        });
}

}  // namespace mainwindow
