// The window as a screen reader in another process finds it over the AT-SPI bus: the program runs
// on the xcb platform with Qt's bridge, and atspi_client.py reads it and acts on it. Run by
// atspi_session.py, which gives the process a display and a private session bus of its own.
// A temp data folder, the real stores and screen modules.
#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCalendarWidget>
#include <QComboBox>
#include <QDate>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "config/config.h"
#include "config/folder_check.h"
#include "invoicing/records.h"
#include "mainwindow/editor.h"
#include "mainwindow/folders.h"
#include "mainwindow/screen_table.h"
#include "mainwindow/services.h"
#include "mainwindow/shell.h"
#include "phrasebook/phrasebook.h"
#include "real_window.h"
#include "store_env/store_env.h"
#include "testkit/atspi_bus.h"
#include "testkit/competitor.h"
#include "testkit/dropdown_pick.h"
#include "testkit/keyboard.h"
#include "testkit/settle.h"
#include "testkit/stand_in_opener.h"
#include "testkit/testkit.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/pickers.h"
#include "ui/row_table.h"
#include "ui/screen_modules.h"
#include "ui/widgets.h"
#include "vaultkeeper/backups.h"
#include "vaultkeeper/settings.h"

namespace {

QString tr_key(const char* key, const char* lang) {
    return QString::fromStdString(phrasebook::get_t(key, lang));
}

using testkit::Answer;
using testkit::ask_bus;
using testkit::every_focus;
using testkit::heard_place;
using testkit::start_reader;
using testkit::with_focus;

using realwindow::where;

QString pid() { return testkit::bus_pid(); }

// What a walk of the program's windows over the bus found: how many windows and controls, and the
// controls that carry no name (a window: no title of its own; a check box: another one's name).
struct Walk {
    bool ok = false;
    int controls = 0;
    int windows = 0;
    QStringList unnamed;
};

Walk walk_bus() {
    Walk walk;
    const Answer answer = ask_bus({QStringLiteral("names"), pid()});
    if (answer.status != 0) {
        walk.unnamed << QString::fromUtf8(answer.err);
        return walk;
    }
    const QJsonObject found = QJsonDocument::fromJson(answer.out).object();
    walk.ok = true;
    walk.controls = found.value("controls").toInt();
    walk.windows = found.value("windows").toInt();
    for (const QJsonValue fault : found.value("unnamed").toArray()) {
        const QJsonObject f = fault.toObject();
        // The widget under the fault's middle names it in this program's own terms.
        QString widget;
        const QJsonArray box = f.value("extents").toArray();
        if (box.size() == 4) {
            const QRect shape(box[0].toInt(), box[1].toInt(), box[2].toInt(), box[3].toInt());
            QWidget* at = QApplication::widgetAt(shape.center());
            while (at && QRect(at->mapToGlobal(QPoint(0, 0)), at->size()) != shape) at = at->parentWidget();
            widget = at ? where(at) : QStringLiteral("?");
        }
        walk.unnamed << QStringLiteral("%1 > %2 [%3] %4")
                            .arg(f.value("window").toString(), f.value("role").toString(), widget,
                                 f.value("where").toString());
    }
    return walk;
}

// What a screen reader that listens before `act` hears first take the focus: the object, its
// window, extents and actions (empty when nothing was heard); with `run`, it runs that action of the
// object at once; with `last`, the last object it hears before the focus rests (where its speech
// ends). `why` gets the tool's complaints.
QJsonObject next_focus(const std::function<void()>& act, const QString& run, QString* why,
                       bool last = false) {
    QProcess reader;
    QStringList args{last ? QStringLiteral("last-focus") : QStringLiteral("next-focus"), pid()};
    if (!run.isEmpty()) args << run;
    QByteArray said;
    if (!start_reader(reader, args, said)) return {};
    act();
    (void)QTest::qWaitFor([&] { return reader.state() == QProcess::NotRunning; }, 30000);
    said += reader.readAllStandardOutput();
    const QByteArray heard = said.mid(said.indexOf('\n') + 1);
    if (why) *why = QString::fromUtf8(heard + ' ' + reader.readAllStandardError());
    return QJsonDocument::fromJson(heard).object();
}

// What a walk of a popup over the bus found, as a screen reader meets it (by the focus it takes).
struct PopupWalk {
    bool ok = false;
    QString role;
    QString name;
    int controls = 0;
    QStringList unnamed;
};

// Walks the popup that `open` opens (and returns) as walk_bus walks the windows.
PopupWalk walk_popup(const std::function<QWidget*()>& open) {
    PopupWalk walk;
    QProcess reader;
    QByteArray said;
    if (!start_reader(reader, {QStringLiteral("popup-names"), pid()}, said)) return walk;
    QWidget* popup = open();
    if (!popup || !QTest::qWaitFor(
                      [&] { return (said += reader.readAllStandardOutput()).contains("heard\n"); }, 30000)) {
        walk.unnamed << QStringLiteral("no popup heard: ") +
                            QString::fromUtf8(said + reader.readAllStandardError());
        return walk;
    }
    const QPoint at = popup->mapToGlobal(QPoint(0, 0));
    reader.write(QStringLiteral("%1 %2 %3 %4\n")
                     .arg(at.x())
                     .arg(at.y())
                     .arg(popup->width())
                     .arg(popup->height())
                     .toLatin1());
    (void)QTest::qWaitFor([&] { return reader.state() == QProcess::NotRunning; }, 60000);
    said += reader.readAllStandardOutput();
    const QByteArray heard = said.mid(said.indexOf("heard\n") + 6);
    const QJsonObject found = QJsonDocument::fromJson(heard).object();
    if (found.isEmpty()) {
        walk.unnamed << QString::fromUtf8(heard + ' ' + reader.readAllStandardError());
        return walk;
    }
    walk.ok = true;
    walk.role = found.value("role").toString();
    walk.name = found.value("name").toString();
    walk.controls = found.value("controls").toInt();
    for (const QJsonValue fault : found.value("unnamed").toArray()) {
        const QJsonObject f = fault.toObject();
        walk.unnamed << QStringLiteral("%1 > %2 %3 '%4'")
                            .arg(walk.name, f.value("role").toString(), f.value("where").toString(),
                                 f.value("name").toString());
    }
    return walk;
}

using realwindow::Window;

// A dialog of the window, and how a user opens it (true once it stands open).
struct DialogCase {
    const char* route;
    const char* what;
    std::function<bool(Window&)> open;
    int windows = 2;                         // shown then: the window and the dialog
    std::function<void(Window&)> undo = {};  // puts back what opening changed
};

bool click(QWidget* widget) {
    if (!widget) return false;
    QTest::mouseClick(widget, Qt::LeftButton);
    return true;
}

// The control `name` of the window once it is shown and enabled (screens build after their reads).
QWidget* shown(const Window& w, const char* name) { return w.shown<QWidget>(name); }

// Clicks the control `name` once the screen shows it enabled.
bool click(const Window& w, const char* name) { return click(shown(w, name)); }

// The bound of every wait for what the program shows: a read's rows, a dialog it opens once its work is
// done (a save writes the store and its document first), a popup. A wait ends as soon as what it waits
// for stands; a machine kept busy by other work and a sanitizer build stretch the work before it.
constexpr int kWait = static_cast<int>(testkit::competitor_bound(testkit::kDisplayWait / 1000.0) * 1000);

// The dialog that stands open over the window, once it does (the page's or one of a screen's own).
QDialog* open_dialog(const Window&) {
    QDialog* found = nullptr;
    QTest::qWaitFor(
        [&] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<QDialog*>(top); d && d->isVisible()) found = d;
            return found != nullptr;
        },
        kWait);
    return found;
}

// A dialog that stands open over the window other than `other`, once one does.
QDialog* open_dialog_other_than(const QDialog* other) {
    QDialog* found = nullptr;
    QTest::qWaitFor(
        [&] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<QDialog*>(top); d && d->isVisible() && d != other) found = d;
            return found != nullptr;
        },
        kWait);
    return found;
}

// The dialog named one of `names`, once one stands open.
QDialog* dialog_named(const QStringList& names) {
    QDialog* found = nullptr;
    QTest::qWaitFor(
        [&] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<QDialog*>(top);
                    d && d->isVisible() && names.contains(d->objectName()))
                    found = d;
            return found != nullptr;
        },
        kWait);
    return found;
}

// The dialog named `name`, once it stands open.
QDialog* dialog_named(const QString& name) { return dialog_named(QStringList{name}); }

void close_dialogs(const Window& w) {
    for (QDialog* d : w.page->dialogs()) w.page->remove_dialogs_tagged(d->property("dialog_tag").toString());
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(top); d && d->isVisible()) d->close();
    QTest::qWaitFor([&] { return w.page->dialogs().empty(); }, 5000);
}

// The row of `view` that shows `text` in one of its cells; -1 for none.
int row_showing(const QTableView* view, const QString& text) {
    const QAbstractItemModel* model = view->model();
    for (int row = 0; row < model->rowCount(); ++row)
        for (int column = 0; column < model->columnCount(); ++column)
            if (model->index(row, column).data().toString() == text) return row;
    return -1;
}

// The shown table `name` once it lists a row showing `text`, and that row.
std::pair<QTableView*, int> table_row(const Window& w, const char* name, const QString& text) {
    QTableView* view = nullptr;
    int row = -1;
    QTest::qWaitFor(
        [&] {
            view = nullptr;
            for (auto* t : w.page->findChildren<QTableView*>(QString::fromLatin1(name)))
                if (t->isVisible()) view = t;
            row = view ? row_showing(view, text) : -1;
            return row >= 0;
        },
        kWait);

    return {row >= 0 ? view : nullptr, row};
}

// Opens the row menu of `row` with Enter, as a keyboard user does, and picks its entry `name`.
bool row_menu(std::pair<QTableView*, int> at, const char* name) {
    auto [view, row] = at;
    if (!view) return false;
    view->setFocus(Qt::TabFocusReason);
    view->setCurrentIndex(view->model()->index(row, 0));
    QTest::keyClick(view, Qt::Key_Return);
    QMenu* menu = nullptr;
    QTest::qWaitFor(
        [&] {
            menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            return menu && menu->isVisible();
        },
        5000);
    if (!menu) return false;
    for (QAction* action : menu->actions())
        if (action->objectName() == QLatin1String(name) && action->isEnabled()) {
            menu->setActiveAction(action);
            QTest::keyClick(menu, Qt::Key_Return);
            return true;
        }
    menu->close();
    return false;
}

// Clicks action `action` drawn in the action cell of `row`.
bool click_cell_action(std::pair<QTableView*, int> at, int action) {
    auto [view, row] = at;
    if (!view) return false;
    for (int column = 0; column < view->model()->columnCount(); ++column) {
        auto* cells = qobject_cast<ui::ActionCellDelegate*>(view->itemDelegateForColumn(column));
        if (!cells) cells = qobject_cast<ui::ActionCellDelegate*>(view->itemDelegate());
        if (!cells || cells->column() != column) continue;
        const QModelIndex index = view->model()->index(row, column);
        view->scrollTo(index);
        const QRect box = cells->action_rect(view->visualRect(index), view->font(), action);
        if (!box.isValid()) return false;
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, box.center());
        return true;
    }
    return false;
}

// Chooses `value` in the dropdown `name` as a user does (the choice is activated).
bool choose(const Window& w, const char* name, const QString& value) {
    auto* dropdown = qobject_cast<ui::Dropdown*>(shown(w, name));
    if (!dropdown) return false;
    QComboBox* combo = dropdown->combo();
    int at = -1;
    QTest::qWaitFor(
        [&] {
            at = combo->findData(value);
            for (int i = 0; at < 0 && i < combo->count(); ++i)
                if (combo->itemText(i).endsWith(value)) at = i;
            return at >= 0;
        },
        kWait);
    if (at < 0) return false;
    combo->setCurrentIndex(at);
    emit combo->activated(at);
    return true;
}

// The technicians' work dialog of the outlays screen, for the technician of the stored work.
QDialog* open_technicians_work(const Window& w, const QString& tech = {}) {
    if (!shown(w, "salary_header")) return nullptr;
    if (!w.find<QWidget>("salary_body")->isVisible()) click(w, "salary_header");
    auto* techs = qobject_cast<ui::Dropdown*>(shown(w, "tech_dropdown"));
    if (!techs || !QTest::qWaitFor([&] { return techs->combo()->count() > 0; }, kWait)) return nullptr;
    if (!choose(w, "tech_dropdown",
                !tech.isEmpty() ? tech : techs->combo()->itemData(techs->combo()->count() - 1).toString()) ||
        !click(w, "details_btn"))
        return nullptr;
    return dialog_named(QStringLiteral("tech_work_dlg"));
}

// The stored invoice of Olena Bus in the editor, taken there by its row's edit action.
bool invoice_in_editor(Window& w) {
    // An editor that already holds the invoice would pass for it before the load arrives.
    w.shell->editor()->reset_invoice(false);
    w.page->go(QStringLiteral("/history"));
    if (!row_menu(table_row(w, "history_table", QStringLiteral("Olena Bus")), "edit_btn")) return false;
    return QTest::qWaitFor(
        [&] {
            return w.page->route() == QLatin1String("/") && w.shell->draft().items().size() >= 2 &&
                   !w.shell->draft().taken_back();
        },
        kWait);
}

// Chooses the radio button `name` with the keyboard (Space on it).
bool choose_radio(const Window& w, const char* name) {
    QWidget* radio = shown(w, name);
    if (!radio) return false;
    radio->setFocus(Qt::TabFocusReason);
    QTest::keyClick(radio, Qt::Key_Space);
    return true;
}

// The laboratory's prices tab, with the technician Ivan Bus on its roster (added as a user does
// when missing).
bool technician_on_roster(Window& w) {
    w.page->go(QStringLiteral("/laboratory"));
    auto* tabs = qobject_cast<QTabWidget*>(shown(w, "benchroom_tabs"));
    if (!tabs) return false;
    tabs->setCurrentIndex(1);
    auto* roster = qobject_cast<ui::Dropdown*>(shown(w, "tech_dd"));
    if (!roster) return false;
    if (roster->combo()->findData(QStringLiteral("Ivan Bus")) >= 0) return true;
    QDialog* add = click(w, "btn_add_tech") ? dialog_named("roster_dialog_add") : nullptr;
    if (!add) return false;
    add->findChild<ui::TextField*>("tech_name_field")->edit()->setText(QStringLiteral("Ivan Bus"));
    click(add->findChild<QPushButton*>("roster_confirm"));
    return QTest::qWaitFor(
        [&] {
            auto* now = qobject_cast<ui::Dropdown*>(shown(w, "tech_dd"));
            return now && now->combo()->findData(QStringLiteral("Ivan Bus")) >= 0;
        },
        kWait);
}

const DialogCase DIALOGS[] = {
    {"/", "settings", [](Window& w) { return click(w, "nav_settings") && open_dialog(w); }},
    {"/", "shade", [](Window& w) { return click(w, "shade_display") && open_dialog(w); }},
    {"/", "work split",
     [](Window& w) {
         QComboBox* combo = w.find<ui::Dropdown>("technician_dropdown")->combo();
         const int at = combo->findData(QStringLiteral("MULTIPLE"));
         if (at < 0) return false;
         combo->setCurrentIndex(at);
         emit combo->activated(at);
         return open_dialog(w) != nullptr;
     }},
    // The save road's message dialog: nothing to save (a draft left by another case is cleared).
    {"/", "save road message",
     [](Window& w) {
         if (!w.shell->draft().items().empty()) {
             QDialog* ask = click(w, "btn_cancel_clear") ? dialog_named("clear_invoice_dialog") : nullptr;
             if (!ask || !click(ask->findChild<QPushButton*>("dialog_action"))) return false;
             if (!QTest::qWaitFor([&] { return w.shell->draft().items().empty(); }, 5000)) return false;
             close_dialogs(w);
         }
         return click(w, "btn_save_only") && dialog_named("error_dlg");
     }},
    {"/", "clear invoice",
     [](Window& w) {
         return invoice_in_editor(w) && click(w, "btn_cancel_clear") && dialog_named("clear_invoice_dialog");
     }},
    {"/", "missing address",
     [](Window& w) {
         return invoice_in_editor(w) && click(w, "btn_save_send") && dialog_named("missing_email_dlg");
     }},
    {"/", "saved",
     [](Window& w) {
         return invoice_in_editor(w) && click(w, "btn_save_only") && dialog_named("save_success_dlg");
     }},
    {"/clinicdesk", "add clinic", [](Window& w) { return click(w, "add_clinic_btn") && open_dialog(w); }},
    {"/clinicdesk", "profile field", [](Window& w) { return click(w, "tile_My Name") && open_dialog(w); }},
    {"/clinicdesk", "profile password",
     [](Window& w) { return click(w, "tile_My Password") && dialog_named("field_dialog"); }},
    {"/clinicdesk", "rename clinic",
     [](Window& w) {
         // A clinic to rename: added first when there is none.
         if (!QTest::qWaitFor([&] { return w.find<QWidget>("rename_clinic_btn") != nullptr; }, 1000)) {
             QDialog* add = click(w, "add_clinic_btn") ? open_dialog(w) : nullptr;
             if (!add) return false;
             add->findChild<QLineEdit*>("dialog_field")->setText(QStringLiteral("Bus Clinic"));
             click(add->findChild<QPushButton*>("dialog_action"));
             if (!QTest::qWaitFor([&] { return w.find<QWidget>("rename_clinic_btn") != nullptr; }, kWait))
                 return false;
             close_dialogs(w);
         }
         return click(w, "rename_clinic_btn") && open_dialog(w);
     }},
    {"/clinicdesk", "delete clinic",
     [](Window& w) {
         return choose(w, "clinic_dropdown", QStringLiteral("Bus Clinic")) && click(w, "delete_clinic_btn") &&
                open_dialog(w);
     }},
    {"/clinicdesk", "import", [](Window& w) { return click(w, "import_btn") && open_dialog(w); }},
    {"/clinicdesk", "export", [](Window& w) { return click(w, "export_btn") && open_dialog(w); }},
    {"/clinicdesk", "export done",
     [](Window& w) {
         QDialog* ask = click(w, "export_btn") ? open_dialog(w) : nullptr;
         if (!ask || !click(ask->findChild<QPushButton*>("dialog_action"))) return false;
         return dialog_named(QStringList{"exchange_done_dialog", "exchange_failed_dialog"}) != nullptr;
     }},
    {"/orders", "no clinic",
     [](Window& w) {
         return row_menu(table_row(w, "orders_table", QStringLiteral("Ira Bus")), "orders_process") &&
                dialog_named("no_clinic_dlg");
     }},
    {"/orders", "delete order",
     [](Window& w) {
         return row_menu(table_row(w, "orders_table", QStringLiteral("Ira Bus")), "orders_delete") &&
                dialog_named("delete_confirm_dlg");
     }},
    {"/orders", "price list",
     [](Window& w) { return click(w, "orders_send_price") && dialog_named("price_dlg"); }},
    {"/history", "statistics", [](Window& w) { return click(w, "detailed_stats_btn") && open_dialog(w); }},
    {"/history", "security", [](Window& w) { return click(w, "lock") && dialog_named("sec_dlg"); }},
    {"/history", "payment",
     [](Window& w) {
         return row_menu(table_row(w, "history_table", QStringLiteral("Olena Bus")), "paid_cb") &&
                dialog_named("paid_status_dlg");
     }},
    {"/history", "delivery",
     [](Window& w) {
         return row_menu(table_row(w, "history_table", QStringLiteral("Olena Bus")), "delivery_btn") &&
                dialog_named("delivery_ctx_dlg");
     }},
    {"/history", "technicians' work",
     [](Window& w) {
         return row_menu(table_row(w, "history_table", QStringLiteral("Olena Bus")), "tech_details_btn") &&
                dialog_named("tech_details_dlg");
     }},
    {"/history", "notes",
     [](Window& w) {
         return row_menu(table_row(w, "history_table", QStringLiteral("Olena Bus")), "notes_btn") &&
                dialog_named("notes_dlg");
     }},
    {"/history", "delete invoice",
     [](Window& w) {
         return row_menu(table_row(w, "history_table", QStringLiteral("Olena Bus")), "delete_btn") &&
                dialog_named("del_invoice_dlg");
     }},
    {"/history", "no address",
     [](Window& w) {
         return row_menu(table_row(w, "history_table", QStringLiteral("Olena Bus")), "email_btn") &&
                dialog_named("no_email_dlg");
     }},
    {"/history", "resend",
     [](Window& w) {
         return row_menu(table_row(w, "history_table", QStringLiteral("Petro Bus")), "email_btn") &&
                dialog_named("resend_dlg");
     }},
    {"/laboratory", "add technician",
     [](Window& w) {
         if (!QTest::qWaitFor([&] { return w.find<QTabWidget>("benchroom_tabs") != nullptr; }, kWait))
             return false;
         w.find<QTabWidget>("benchroom_tabs")->setCurrentIndex(1);
         return click(w, "btn_add_tech") && open_dialog(w);
     }},
    {"/laboratory", "rename technician",
     [](Window& w) {
         if (!technician_on_roster(w)) return false;
         return choose(w, "tech_dd", QStringLiteral("Ivan Bus")) && click(w, "btn_rename_tech") &&
                dialog_named("roster_dialog_rename");
     }},
    {"/laboratory", "delete technician",
     [](Window& w) {
         if (!technician_on_roster(w)) return false;
         return choose(w, "tech_dd", QStringLiteral("Ivan Bus")) && click(w, "btn_delete_tech") &&
                dialog_named("roster_dialog_delete");
     }},
    {"/inventory", "movements",
     [](Window& w) {
         return click_cell_action(table_row(w, "inventory_grid", QStringLiteral("Gypsum")), 2) &&
                dialog_named("history_dlg");
     }},
    {"/inventory", "delete material",
     [](Window& w) {
         return click_cell_action(table_row(w, "inventory_grid", QStringLiteral("Gypsum")), 3) &&
                dialog_named("dlg_delete");
     }},
    {"/outlays", "delete outlay",
     [](Window& w) { return click(w, "delete_outlay_btn") && dialog_named("del_outlay_dlg"); }},
    {"/outlays", "technician's work",
     [](Window& w) {
         // The salary panel opens on its header; its technicians are those of the stored work.
         if (!shown(w, "salary_header")) return false;
         if (!w.find<QWidget>("salary_body")->isVisible()) click(w, "salary_header");
         auto* techs = qobject_cast<ui::Dropdown*>(shown(w, "tech_dropdown"));
         if (!techs || techs->combo()->count() == 0) return false;
         return choose(w, "tech_dropdown",
                       techs->combo()->itemData(techs->combo()->count() - 1).toString()) &&
                click(w, "details_btn") && dialog_named("tech_work_dlg");
     }},
    {"/backup", "google drive",
     [](Window& w) { return choose_radio(w, "radio_backup_cloud") && dialog_named("gdrive_dlg"); }},
    {"/backup", "restore",
     [](Window& w) {
         auto* backups = qobject_cast<ui::Dropdown*>(shown(w, "dd_history"));
         if (!backups || !QTest::qWaitFor([&] { return backups->combo()->count() > 0; }, kWait)) return false;
         const QString backup = backups->combo()->itemData(backups->combo()->count() - 1).toString();
         return choose(w, "dd_history", backup) && click(w, "btn_restore_history") &&
                dialog_named("restore_dlg");
     }},
    {"/backup", "restored",
     [](Window& w) {
         auto* backups = qobject_cast<ui::Dropdown*>(shown(w, "dd_history"));
         if (!backups || !QTest::qWaitFor([&] { return backups->combo()->count() > 0; }, kWait)) return false;
         const QString backup = backups->combo()->itemData(backups->combo()->count() - 1).toString();
         QDialog* ask = choose(w, "dd_history", backup) && click(w, "btn_restore_history")
                            ? dialog_named("restore_dlg")
                            : nullptr;
         return ask && click(ask->findChild<QPushButton*>("btn_confirm_restore")) &&
                dialog_named("restore_success_dlg");
     }},
    // Not a dialog: the fields of a client, shown when that mode is chosen (and chosen back after).
    {"/backup", "client mode",
     [](Window& w) {
         auto* tabs = qobject_cast<QTabWidget*>(shown(w, "tabs_control"));
         if (!tabs) return false;
         tabs->setCurrentIndex(1);
         return choose_radio(w, "radio_mode_client") && shown(w, "client_token_input");
     },
     1, [](Window& w) { choose_radio(w, "radio_mode_local"); }},
    {"/backup", "exit",
     [](Window& w) {
         auto* tabs = qobject_cast<QTabWidget*>(shown(w, "tabs_control"));
         if (!tabs) return false;
         tabs->setCurrentIndex(1);
         return click(w, "btn_reset_db") && dialog_named("restart_dlg");
     }},
};

}  // namespace

class TestAtspiBus : public QObject {
    Q_OBJECT
    QTemporaryDir base_;
    std::unique_ptr<Window> w_;

  private slots:
    void initTestCase();
    void cleanupTestCase() { w_.reset(); }
    void a_history_row_is_edited_through_its_action_on_the_bus();
    void every_screen_and_dialog_names_its_controls_on_the_bus();
    void a_dialog_closed_by_keyboard_gives_the_focus_back_to_its_opener();
    void a_date_picker_reaches_the_screen_reader_by_its_focus();
    // Before the cases that leave the folders or settings as a faulty start-up does.
    void back_from_a_screen_the_focus_stands_on_the_button_that_opened_it();
    void the_offline_card_and_its_settings_name_their_controls_on_the_bus();
    void cells_of_buttons_icons_and_editors_read_and_act_by_name_on_the_bus();
    void after_a_deletion_the_focus_goes_on_from_the_row_that_took_its_place();
    void a_tables_focus_event_names_the_cell_the_keyboard_is_on();
    void a_date_buttons_calendar_has_the_keyboard_on_the_bus();
    void a_dropdown_reads_its_shown_value_on_the_bus();
    void the_agendas_cards_and_their_details_read_by_their_invoice();
    void the_stock_rows_menu_is_heard_as_it_opens_and_closes();
    void a_dropdowns_list_is_heard_on_its_shown_entry_only_while_open();
    void every_rows_menu_is_heard_as_it_opens_and_closes();
    void a_calendar_is_heard_on_its_buttons_day_and_month();
    void the_agendas_details_tell_their_state_and_card();
    void every_popup_names_its_controls_on_the_bus();
    void the_agendas_details_stand_in_view_as_the_keyboard_reaches_them();
    void the_hidden_calendars_are_never_heard();
    void every_menu_is_heard_at_once_on_an_entry_named_by_what_it_does();
    void a_calendars_month_and_year_by_keys_are_heard_on_the_new_page();
    void every_dropdown_without_a_caption_reads_and_opens_by_one();
    void the_agendas_details_are_heard_as_they_open_and_close();
    void a_unit_picked_in_the_stock_grid_is_heard_in_its_cell();
    void a_dialog_from_a_rows_menu_is_heard_in_it_and_then_on_the_cell();
    void a_payment_confirmed_is_heard_on_its_rows_cell_with_nothing_gone();
    // Last: it leaves the settings and folders as a start-up after such a fault does.
    void the_start_up_message_boxes_name_their_controls_on_the_bus();
};

void TestAtspiBus::initTestCase() {
    if (qEnvironmentVariableIsEmpty("QUORVEL_ATSPI_SESSION"))
        QSKIP("needs the display and buses of atspi_session.py");
    QVERIFY(base_.isValid());
    qputenv("QUORVEL_BASE_DIR", base_.path().toLocal8Bit());
    config::reload();
    w_ = std::make_unique<Window>(QStringLiteral(QUORVEL_SCREENS_DIR));
    QVERIFY(w_->start());
    // What the dialogs act on: two invoices of this month (Olena Bus's is listed first, without a
    // doctor's address, with two items, a technician's work and notes; Petro Bus's already sent),
    // an outlay, a material, a received order of an unknown clinic, a technician and a backup.
    const std::string today = QDate::currentDate().toString(Qt::ISODate).toStdString();
    casestore_test::Sql history(config::DB_HISTORY_PATH());
    history.rows(
        "INSERT INTO invoices (invoice_num, date, clinic, doctor, doctor_email, patient, total, is_sent) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {std::string("B-18"), today, std::string("Smile"), std::string("Dr Sova"),
         std::string("sova@example.com"), std::string("Petro Bus"), 80.0, 1LL});
    history.rows(
        "INSERT INTO invoices (invoice_num, date, clinic, doctor, patient, total, technician, notes) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {std::string("A-17"), today, std::string("Smile"), std::string("Dr Bondar"), std::string("Olena Bus"),
         120.0, std::string("Ivan Bus"), std::string("Bus note")});
    const long long invoice = history.value("SELECT id FROM invoices WHERE invoice_num = 'A-17'").as_int();
    for (const char* work : {"Crown", "Inlay"})
        history.rows(
            "INSERT INTO invoice_items (invoice_id, work_type, tooth_numbers, price, quantity, total_item) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            {invoice, std::string(work), std::string("11"), 60.0, 1LL, 60.0});
    history.rows(
        "INSERT INTO technician_jobs (invoice_id, tech_name, process, qty, price) VALUES (?, ?, ?, ?, ?)",
        {invoice, std::string("Ivan Bus"), std::string("Crown"), 1LL, 10.0});
    history.rows("INSERT INTO outlays (date, purpose, amount) VALUES (?, ?, ?)",
                 {today, std::string("Bus plaster"), 15.0});
    history.rows("INSERT INTO inventory (name, unit, balance) VALUES (?, ?, ?)",
                 {std::string("Gypsum"), std::string("kg"), 5.0});
    history.rows(
        "INSERT INTO received_orders (order_num, date_received, doctor, clinic, patient, raw_json) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {std::string("O-1"), today, std::string("Dr Sova"), std::string("Nowhere"), std::string("Ira Bus"),
         std::string(R"({"clinic_name": "Nowhere", "doctor": "Dr Sova", "patient": "Ira Bus"})")});
    casestore_test::Sql main_store(config::DB_PATH());
    main_store.rows("INSERT INTO My_Info (\"technicians\") VALUES (?)", {std::string("Ivan Bus")});
    // A work template of Ivan Bus, and a clinic whose prices list thirteen works.
    main_store.exec(
        "INSERT INTO Tech_Templates (service_name, technician, process_name, qty, is_per_tooth) "
        "VALUES ('Bus Crown', 'Ivan Bus', 'Crown', 1, 1)");
    main_store.exec(
        "CREATE TABLE \"Bus_Grid\" (\"id\" INTEGER, \"Work\" TEXT, \"Unit Price (USD)\" REAL, \"Address\" "
        "TEXT, \"Doctor\" TEXT, \"Doctor Email\" TEXT)");
    for (int i = 0; i < 13; ++i)
        main_store.rows("INSERT INTO \"Bus_Grid\" VALUES (?, ?, 100, '', '', '')",
                        {static_cast<long long>(i + 1),
                         QStringLiteral("Row Work %1").arg(i, 2, 10, QLatin1Char('0')).toStdString()});
    // The window as a user starts it on these stores: its profile lists the technician.
    w_.reset();
    w_ = std::make_unique<Window>(QStringLiteral(QUORVEL_SCREENS_DIR));
    QVERIFY(w_->start());
    // The day's backups (the start-up's were taken before these rows) hold them.
    for (const auto& file : std::filesystem::directory_iterator(config::BACKUP_DIR()))
        std::filesystem::remove(file.path());
    vaultkeeper::manage_backups();
}

// The row's actions are offered over the bus under their own names, and running one there does
// what the button does: "Edit invoice" opens the invoice in the editor.
void TestAtspiBus::a_history_row_is_edited_through_its_action_on_the_bus() {
    Window& w = *w_;
    w.page->go(QStringLiteral("/history"));
    QTableView* table = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(
        (table = w.find<QTableView>("history_table")) && table->isVisible() && table->model()->rowCount() > 0,
        kWait);
    QVERIFY(testkit::settle());

    const Answer answer = ask_bus({QStringLiteral("act"), pid(), tr_key("edit_invoice", "uk")});
    QVERIFY2(answer.status == 0, answer.out.constData() + QByteArray(" ") + answer.err);
    const QJsonObject found = QJsonDocument::fromJson(answer.out).object();
    QCOMPARE(found.value("role").toString(), QStringLiteral("table cell"));
    QTRY_COMPARE_WITH_TIMEOUT(w.page->route(), QStringLiteral("/"), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(w.shell->draft().edited_invoice(), kWait);
    QCOMPARE(w.find<ui::TextField>("patient_input")->text(), QStringLiteral("Olena Bus"));
}

// Every screen and the dialogs a user opens there, in both languages, walked over the bus as a
// screen reader walks them: every shown, enabled control and every focus stop carries a name, and
// every window a title of its own. The counts are printed per screen and language.
void TestAtspiBus::every_screen_and_dialog_names_its_controls_on_the_bus() {
    Window& w = *w_;
    QElapsedTimer clock;
    clock.start();
    QStringList report;
    QStringList faults;
    QStringList unopened;
    int screens = 0;
    int dialogs = 0;
    int controls = 0;
    auto count = [&](const QString& where, int windows) {
        QVERIFY(testkit::settle());
        const Walk walk = walk_bus();
        QVERIFY2(walk.ok, qPrintable(walk.unnamed.join('\n')));
        QVERIFY2(walk.windows >= windows, qPrintable(where));
        report << QStringLiteral("%1: %2 controls, %3 unnamed")
                      .arg(where)
                      .arg(walk.controls)
                      .arg(walk.unnamed.size());

        controls += walk.controls;
        for (const QString& fault : walk.unnamed) faults << where + QStringLiteral(": ") + fault;
    };
    auto show = [&](const QString& route) {
        w.page->go(route);
        if (route == QLatin1String("/"))
            QTRY_VERIFY(w.page->top_view() == w.shell->editor()->view());
        else
            QTRY_VERIFY_WITH_TIMEOUT(w.page->top_view() && w.page->top_view() != w.shell->editor()->view() &&
                                         w.page->top_view()->isVisible(),
                                     kWait);
    };
    for (const char* lang : {"uk", "en"}) {
        if (QString::fromStdString(w.shell->context().language) != QLatin1String(lang))
            QVERIFY(w.switch_language(lang));
        show(QStringLiteral("/"));
        ++screens;
        count(QStringLiteral("%1 /").arg(lang), 1);
        for (const mainwindow::ScreenEntry& screen : mainwindow::default_screen_table()) {
            const QString route = QString::fromLatin1(screen.route);
            show(route);
            ++screens;
            count(QStringLiteral("%1 %2").arg(lang, route), 1);
            if (QTest::currentTestFailed()) return;
            w.page->remove_alert_dialogs();
        }
        for (const DialogCase& dialog : DIALOGS) {
            show(QString::fromLatin1(dialog.route));
            const QString where = QStringLiteral("%1 %2 %3").arg(lang, dialog.route, dialog.what);
            if (!dialog.open(w)) {
                unopened << where;
                close_dialogs(w);
                continue;
            }
            ++dialogs;
            count(where, dialog.windows);
            close_dialogs(w);
            if (dialog.undo) dialog.undo(w);
            if (QTest::currentTestFailed()) return;
        }
    }
    qInfo().noquote() << report.join('\n');
    qInfo().noquote() << QStringLiteral(
                             "%1 screens and %2 dialogs walked in two languages, %3 controls, %4 "
                             "unnamed, in %5 s")
                             .arg(screens)
                             .arg(dialogs)
                             .arg(controls)
                             .arg(faults.size())
                             .arg(clock.elapsed() / 1000.0, 0, 'f', 1);
    if (!faults.isEmpty()) qWarning().noquote() << faults.join('\n');
    QVERIFY2(unopened.isEmpty(), qPrintable(QStringLiteral("not opened: ") + unopened.join(", ")));
    QCOMPARE(faults.size(), 0);
}

// A dialog opened by Enter on the control that opens it and closed by the keyboard (Escape, or
// Enter on the button that keeps the data) leaves the focus on that control again: in the program
// and, as a screen reader follows it, on the bus.
void TestAtspiBus::a_dialog_closed_by_keyboard_gives_the_focus_back_to_its_opener() {
    Window& w = *w_;
    struct Case {
        const char* route;
        const char* opener;
        std::function<bool(Window&, QWidget*)> open;  // from the focused opener, by keys
        const char* dialog;
        Qt::Key close;
    };
    auto enter = [](Window&, QWidget* opener) {
        QTest::keyClick(opener, Qt::Key_Return);
        return true;
    };
    // A restore asks once a backup is chosen.
    auto restore = [](Window& win, QWidget* opener) {
        auto* backups = qobject_cast<ui::Dropdown*>(shown(win, "dd_clinics"));
        if (!backups || !QTest::qWaitFor([&] { return !backups->options().empty(); }, kWait)) return false;
        backups->set_value(backups->options().front().first);
        QTest::keyClick(opener, Qt::Key_Return);
        return true;
    };
    const Case cases[] = {
        {"/clinicdesk", "add_clinic_btn", enter, nullptr, Qt::Key_Escape},
        {"/", "btn_cancel_clear", enter, "clear_invoice_dialog", Qt::Key_Return},
        // The save's message comes after the road, which disables the button meanwhile.
        {"/", "btn_save_only", enter, "save_success_dlg", Qt::Key_Return},
        {"/", "btn_save_only", enter, "save_success_dlg", Qt::Key_Escape},
        // The import locks its button while it runs; the message it ends with is closed (it fails
        // without a workbook, and reads the one an export wrote).
        {"/clinicdesk", "import_btn",
         [](Window&, QWidget* opener) {
             QTest::keyClick(opener, Qt::Key_Return);
             QDialog* ask = open_dialog_other_than(nullptr);
             if (!ask) return false;
             ask->activateWindow();
             auto* confirm = ask->findChild<QPushButton*>(QStringLiteral("dialog_action"));
             if (!QTest::qWaitFor([&] { return ask->isAncestorOf(QApplication::focusWidget()); }, 5000) ||
                 !confirm)
                 return false;
             confirm->setFocus(Qt::TabFocusReason);
             QTest::keyClick(confirm, Qt::Key_Return);
             // The key reaches the button once the reader's bus has seen it.
             return QTest::qWaitFor([&] { return !ask->isVisible(); }, kWait);
         },
         nullptr, Qt::Key_Return},
        // A window of its own, kept between openings.
        {"/history", "detailed_stats_btn", enter, "stats_dlg", Qt::Key_Escape},
        // The restore question keeps the store, on a page of a tab widget.
        {"/backup", "btn_restore_clinics", restore, "restore_dlg", Qt::Key_Escape},
        {"/backup", "btn_restore_clinics", restore, "restore_dlg", Qt::Key_Return},
        {"/history", "history_table",
         [](Window&, QWidget* table) {
             // Enter opens the row's menu; Enter on its entry asks.
             QTest::keyClick(table, Qt::Key_Return);
             QMenu* menu = nullptr;
             if (!QTest::qWaitFor(
                     [&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }, 5000))
                 return false;
             for (QAction* action : menu->actions())
                 if (action->objectName() == QLatin1String("delete_btn")) menu->setActiveAction(action);
             QTest::keyClick(menu, Qt::Key_Return);
             return true;
         },
         "del_invoice_dlg", Qt::Key_Return},
    };
    for (const Case& c : cases) {
        const QString what = QString::fromLatin1(c.opener);
        if (QLatin1String(c.route) == QLatin1String("/")) QVERIFY2(invoice_in_editor(w), c.opener);
        w.page->go(QString::fromLatin1(c.route));
        QWidget* opener = shown(w, c.opener);
        QVERIFY2(opener, c.opener);
        if (auto* table = qobject_cast<QTableView*>(opener)) QTRY_VERIFY(table->model()->rowCount() > 0);
        w.page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.page.get()));
        opener->setFocus(Qt::TabFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), opener);
        QVERIFY2(c.open(w, opener), c.opener);
        QDialog* dialog = c.dialog ? dialog_named(QString::fromLatin1(c.dialog)) : open_dialog(w);
        if (!dialog) {
            // What stands instead: the dialogs open, the notice, the opener's state.
            QStringList open;
            for (QWidget* top : QApplication::topLevelWidgets())
                if (qobject_cast<QDialog*>(top) && top->isVisible()) open << top->objectName();
            QFAIL(qPrintable(
                QStringLiteral("%1: no dialog; open: [%2]; notice: \"%3\"; opener %4, keyboard on %5")
                    .arg(c.opener, open.join(", "), w.notice(), opener->isEnabled() ? "enabled" : "disabled",
                         QApplication::focusWidget() ? QApplication::focusWidget()->objectName()
                                                     : QStringLiteral("nothing"))));
        }
        // What a window manager does with a new window (the session may run none).
        dialog->activateWindow();
        QTRY_VERIFY2(
            QApplication::activeWindow() == dialog && dialog->isAncestorOf(QApplication::focusWidget()),
            c.opener);
        QTest::keyClick(QApplication::focusWidget(), c.close);
        QTRY_VERIFY2(!dialog->isVisible(), c.opener);
        QTRY_COMPARE(QApplication::focusWidget(), opener);
        // The bus says the same: the object that has the focus there lies on the opener.
        QVERIFY(testkit::settle());
        const QRect place(opener->mapToGlobal(QPoint(0, 0)), opener->size());
        QRect seen;
        QTRY_VERIFY2_WITH_TIMEOUT(
            [&] {
                const Answer answer = ask_bus({QStringLiteral("focused"), pid()});
                const QJsonArray box =
                    QJsonDocument::fromJson(answer.out).object().value(QStringLiteral("extents")).toArray();
                if (box.size() != 4) return false;
                seen = QRect(box[0].toInt(), box[1].toInt(), box[2].toInt(), box[3].toInt());
                return place.contains(seen.center());
            }(),
            qPrintable(what + QStringLiteral(" on the bus at %1,%2").arg(seen.x()).arg(seen.y())), kWait);
    }
}

// The date pickers are popups, which the bridge leaves out of the program's list of windows: a
// screen reader meets them by the focus they take. Opened by the keyboard, the day that has the
// focus is heard with its date, inside a window that says which date is being chosen.
void TestAtspiBus::a_date_picker_reaches_the_screen_reader_by_its_focus() {
    Window& w = *w_;
    const struct Case {
        const char* route;
        const char* unfold;  // the panel that holds the opener, when it is folded
        const char* opener;
    } cases[] = {{"/", nullptr, "btn_received"}, {"/outlays", "outlay_header", "date_btn"}};
    for (const Case& c : cases) {
        w.page->go(QString::fromLatin1(c.route));
        if (c.unfold) QVERIFY2(click(w, c.unfold), c.unfold);
        QWidget* opener = shown(w, c.opener);
        QVERIFY2(opener, c.opener);
        w.page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.page.get()));
        opener->setFocus(Qt::TabFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), opener);
        QVERIFY(testkit::settle());

        // The screen reader listens first, as it always does.
        QProcess reader;
        QByteArray said;
        QVERIFY(start_reader(reader, {QStringLiteral("next-focus"), pid()}, said));
        QTest::keyClick(opener, Qt::Key_Space);
        QTRY_VERIFY_WITH_TIMEOUT(reader.state() == QProcess::NotRunning, 30000);
        said += reader.readAllStandardOutput();
        const QByteArray heard = said.mid(said.indexOf('\n') + 1);
        const QJsonObject focus = QJsonDocument::fromJson(heard).object();
        QVERIFY2(!focus.isEmpty(), heard.constData() + QByteArray(" ") + reader.readAllStandardError());
        const QString name = focus.value(QStringLiteral("name")).toString();
        const QString window =
            focus.value(QStringLiteral("window")).toObject().value(QStringLiteral("name")).toString();
        qInfo().noquote() << c.opener << "heard:" << focus.value(QStringLiteral("role")).toString() << name
                          << "in" << window;
        QVERIFY2(!name.trimmed().isEmpty(), qPrintable(QString::fromUtf8(heard)));
        QVERIFY2(!window.trimmed().isEmpty() && window != QLatin1String("quorvel"),
                 qPrintable(QString::fromUtf8(heard)));
        QWidget* popup = QApplication::activePopupWidget();
        QVERIFY2(popup, c.opener);
        // Keys go to the popup while it stands open, as the window system sends them.
        QTest::keyClick(popup->focusWidget() ? popup->focusWidget() : popup, Qt::Key_Escape);
        QTRY_VERIFY(!QApplication::activePopupWidget());
    }
}

// A client whose server does not answer shows its offline card; its connection settings open in a
// dialog. Both walked in both languages, in a second window of this process (the first one hidden
// meanwhile), each started on settings that name the unreachable server. Then the message box of a
// start-up whose stored database folder cannot be used, likewise.
void TestAtspiBus::the_offline_card_and_its_settings_name_their_controls_on_the_bus() {
    QVERIFY(testkit::settle());
    w_->page->hide();
    const std::unique_ptr<QObject, std::function<void(QObject*)>> show_again(new QObject, [this](QObject* o) {
        w_->page->show();
        delete o;
    });
    testkit::PortHold hold;  // nothing answers there
    const QString settings_file =
        QString::fromStdString((config::SETTINGS_DIR() / config::SETTINGS_FILE_NAME).string());
    auto write_settings = [&](const QString& text) {
        QFile file(settings_file);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toUtf8());
    };
    QStringList faults;
    for (const char* lang : {"uk", "en"}) {
        write_settings(QStringLiteral(R"({"database_mode": "client", "server_ip": "127.0.0.1", )"
                                      R"("server_port": %1, "language": "%2"})")
                           .arg(hold.port())
                           .arg(QLatin1String(lang)));
        config::reload();
        Window offline(QStringLiteral(QUORVEL_SCREENS_DIR));
        QSignalSpy went(offline.shell, &mainwindow::Shell::went_offline);
        offline.shell->run_startup();
        QVERIFY(went.wait(30000));
        QCOMPARE(QString::fromStdString(offline.shell->context().language), QLatin1String(lang));
        QVERIFY(testkit::settle());
        Walk card = walk_bus();
        QVERIFY2(card.ok && card.windows >= 1, qPrintable(card.unnamed.join('\n')));
        QVERIFY(click(offline, "btn_network_settings"));
        QDialog* dialog = dialog_named(QStringLiteral("network_settings_dialog"));
        QVERIFY(dialog);
        QVERIFY(testkit::settle());
        Walk settings = walk_bus();
        QVERIFY2(settings.ok && settings.windows >= 2, qPrintable(settings.unnamed.join('\n')));
        qInfo().noquote() << QStringLiteral(
                                 "%1 offline card: %2 controls, %3 unnamed; its settings: %4 controls, "
                                 "%5 unnamed")
                                 .arg(lang)
                                 .arg(card.controls)
                                 .arg(card.unnamed.size())
                                 .arg(settings.controls)
                                 .arg(settings.unnamed.size());
        for (const QString& fault : card.unnamed + settings.unnamed)
            faults << QLatin1String(lang) + ": " + fault;
        close_dialogs(offline);
    }
    // A stored database folder that cannot be used: the start-up says so in a message box over the
    // backup screen.
    {
        const QString plain = base_.filePath(QStringLiteral("plain_db_file"));
        QFile file(plain);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        write_settings(
            QStringLiteral(R"({"database_mode": "local", "language": "en", "custom_db_path": "%1"})")
                .arg(plain));  // a file, not a folder
        config::reload();
        QVERIFY(config::UNUSABLE_DB_ROOT().has_value());
        Window unusable(QStringLiteral(QUORVEL_SCREENS_DIR));
        QVERIFY(unusable.start());
        QPointer<QWidget> box;
        QTRY_VERIFY_WITH_TIMEOUT(
            (box = unusable.page->findChild<QMessageBox*>(QStringLiteral("db_folder_unusable"))) &&
                box->isVisible(),
            kWait);
        QVERIFY(testkit::settle());
        const Walk walk = walk_bus();
        QVERIFY2(walk.ok && walk.windows >= 2, qPrintable(walk.unnamed.join('\n')));
        qInfo().noquote() << QStringLiteral("unusable database folder: %1 controls, %2 unnamed")
                                 .arg(walk.controls)
                                 .arg(walk.unnamed.size());
        for (const QString& fault : walk.unnamed) faults << QStringLiteral("unusable folder: ") + fault;
        // Closed by Enter, it leaves the focus on the storage screen it stands over.
        box->activateWindow();
        QTRY_VERIFY(box->isAncestorOf(QApplication::focusWidget()));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTRY_VERIFY(!box || !box->isVisible());
        QTRY_VERIFY2(unusable.page->top_view() && QApplication::activeWindow() == unusable.page.get() &&
                         unusable.page->top_view()->isAncestorOf(QApplication::focusWidget()),
                     qPrintable(QStringLiteral("the focus stands on ") + where(QApplication::focusWidget())));
    }
    write_settings(QStringLiteral(R"({"database_mode": "local", "language": "en"})"));
    config::reload();
    w_->page->show();
    if (!faults.isEmpty()) qWarning().noquote() << faults.join('\n');
    QCOMPARE(faults.size(), 0);
}

// The message boxes of the start-up (a damaged settings file, a folder that cannot be made), shown
// as the start-up shows them, waiting for the user: walked while they stand, then closed by Enter.
// Last: they leave the settings and folders as a start-up after such a fault does.
void TestAtspiBus::the_start_up_message_boxes_name_their_controls_on_the_bus() {
    Window& w = *w_;
    QVERIFY(testkit::settle());
    auto walk_box = [&](const QString& name, const std::function<void()>& show) {
        Walk walk;
        bool closed = false;
        QTimer::singleShot(0, w.page.get(), [&] {
            QMessageBox* box = nullptr;
            QTest::qWaitFor(
                [&] {
                    box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                    return box && box->isVisible();
                },
                kWait);
            if (!box) return;
            testkit::settle();
            walk = walk_bus();
            box->activateWindow();
            if (QTest::qWaitFor([&] { return QApplication::activeWindow() == box; }, 5000))
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            closed = QTest::qWaitFor([&] { return !box->isVisible(); }, 5000);
            if (!closed) box->done(0);
        });
        show();
        QVERIFY2(walk.ok, qPrintable(name + ": " + walk.unnamed.join('\n')));
        QVERIFY2(walk.windows >= 2, qPrintable(name));
        QVERIFY2(walk.unnamed.isEmpty(), qPrintable(name + ": " + walk.unnamed.join('\n')));
        QVERIFY2(closed, qPrintable(name));
        qInfo().noquote()
            << QStringLiteral("%1: %2 controls, %3 unnamed").arg(name).arg(walk.controls).arg(0);
    };

    // A folder that cannot be made: the data folder below a plain file.
    const QString plain = base_.filePath(QStringLiteral("plain_file"));
    QFile file(plain);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    qputenv("QUORVEL_BASE_DIR", (plain + QStringLiteral("/base")).toLocal8Bit());
    QVERIFY_THROWS_EXCEPTION(config::FolderError, config::reload());
    walk_box(QStringLiteral("folder error"), [&] { QVERIFY(!mainwindow::prepare_folders(w.page.get())); });
    qputenv("QUORVEL_BASE_DIR", base_.path().toLocal8Bit());
    config::reload();
    if (QTest::currentTestFailed()) return;

    // A settings file that is no JSON.
    QFile settings(QString::fromStdString(vaultkeeper::SETTINGS_FILE().string()));
    QVERIFY(settings.open(QIODevice::WriteOnly | QIODevice::Truncate));
    settings.write("{ not json");
    settings.close();
    walk_box(QStringLiteral("damaged settings"), [&] { QVERIFY(mainwindow::prepare_folders(w.page.get())); });
}

// Each screen of the navigation bar opened by Enter on its button and left by the window's back
// request (Alt+Left): the focus stands on that button again, in the program and on the bus.
void TestAtspiBus::back_from_a_screen_the_focus_stands_on_the_button_that_opened_it() {
    Window& w = *w_;
    close_dialogs(w);
    for (const mainwindow::ScreenEntry& screen : mainwindow::default_screen_table()) {
        if (!screen.icon) continue;
        const QString route = QString::fromLatin1(screen.route);
        w.page->go(QStringLiteral("/"));
        QTRY_VERIFY(w.page->top_view() == w.shell->editor()->view());
        QWidget* button = shown(w, qPrintable("nav_" + route.mid(1)));
        QVERIFY2(button, screen.route);
        w.page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.page.get()));
        button->setFocus(Qt::TabFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), button);
        QTest::keyClick(button, Qt::Key_Return);
        QTRY_VERIFY2_WITH_TIMEOUT(w.page->route() == route &&
                                      w.page->top_view() != w.shell->editor()->view() &&
                                      w.page->top_view()->isVisible(),
                                  screen.route, kWait);
        QVERIFY(testkit::settle());
        // The screen as read, past the view that stands while its first read is made.
        QTRY_VERIFY2_WITH_TIMEOUT(
            [&] {
                auto* loading = w.page->top_view()->findChild<QWidget*>(QStringLiteral("loading_back_btn"));
                return !loading || !loading->isVisible();
            }(),
            screen.route, 30000);
        QVERIFY(testkit::settle());
        QTRY_VERIFY2(
            QApplication::focusWidget() && w.page->top_view()->isAncestorOf(QApplication::focusWidget()),
            screen.route);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left, Qt::AltModifier);
        QTRY_VERIFY2_WITH_TIMEOUT(w.page->top_view() == w.shell->editor()->view(), screen.route, kWait);
        QVERIFY(testkit::settle());
        QTRY_VERIFY2(QApplication::focusWidget() == button,
                     qPrintable(route + QStringLiteral(": the focus stands on ") +
                                where(QApplication::focusWidget())));
        const QRect place(button->mapToGlobal(QPoint(0, 0)), button->size());
        QRect seen;
        QTRY_VERIFY2_WITH_TIMEOUT(
            [&] {
                const Answer answer = ask_bus({QStringLiteral("focused"), pid()});
                const QJsonArray box =
                    QJsonDocument::fromJson(answer.out).object().value(QStringLiteral("extents")).toArray();
                if (box.size() != 4) return false;
                seen = QRect(box[0].toInt(), box[1].toInt(), box[2].toInt(), box[3].toInt());
                return place.contains(seen.center());
            }(),
            qPrintable(route + QStringLiteral(" on the bus at %1,%2").arg(seen.x()).arg(seen.y())), kWait);
    }
}

// Cells that hold buttons or an icon, or an open editor, say what they are to a screen reader, and
// the buttons and drawn actions of a cell are run through it by their names.
void TestAtspiBus::cells_of_buttons_icons_and_editors_read_and_act_by_name_on_the_bus() {
    Window& w = *w_;
    const std::string lang = w.shell->context().language;
    auto t = [&](const char* key) { return tr_key(key, lang.c_str()); };
    const struct Case {
        const char* what;
        const char* route;
        std::function<bool(Window&)> open;  // brings the table up
        const char* action;                 // a phrase key
        const char* also;                   // another action the cell reads as
        std::function<bool(Window&)> acted;
        // The row whose action runs, which the action's name names; none: the action alone.
        std::function<QString(Window&)> row = {};
    } cases[] = {
        {"template", "/laboratory",
         [](Window& win) {
             auto* tabs = qobject_cast<QTabWidget*>(shown(win, "benchroom_tabs"));
             if (!tabs) return false;
             tabs->setCurrentIndex(2);
             auto* table = qobject_cast<QTableView*>(shown(win, "templates_table"));
             return table && QTest::qWaitFor([&] { return table->model()->rowCount() > 0; }, kWait);
         },
         "btn_edit", "delete",
         [](Window& win) {
             auto* service = win.find<ui::Dropdown>("service_dd");
             return QTest::qWaitFor([&] { return service && service->value() == QLatin1String("Bus Crown"); },
                                    kWait);
         },
         [](Window&) { return QStringLiteral("Bus Crown"); }},
        {"outlay", "/outlays",
         [](Window& win) {
             auto* table = qobject_cast<QTableView*>(shown(win, "outlays_table"));
             return table && QTest::qWaitFor([&] { return table->model()->rowCount() > 0; }, kWait);
         },
         "btn_delete", nullptr,
         [](Window&) { return dialog_named(QStringLiteral("del_outlay_dlg")) != nullptr; },
         [](Window& win) {
             auto* table = qobject_cast<QTableView*>(shown(win, "outlays_table"));
             return table ? table->model()->index(0, 1).data().toString() : QString();
         }},
        {"order", "/orders",
         [](Window& win) {
             return table_row(win, "orders_table", QStringLiteral("Ira Bus")).first != nullptr;
         },
         "btn_process", "delete",
         [](Window&) { return dialog_named(QStringLiteral("no_clinic_dlg")) != nullptr; }},
        // A material's actions cell reads as its four actions.
        {"material", "/inventory",
         [](Window& win) {
             return table_row(win, "inventory_grid", QStringLiteral("Gypsum")).first != nullptr;
         },
         "tooltip_history", "btn_del_row",
         [](Window&) { return dialog_named(QStringLiteral("history_dlg")) != nullptr; },
         [](Window&) { return QStringLiteral("Gypsum"); }},
    };
    for (const Case& c : cases) {
        w.page->go(QString::fromLatin1(c.route));
        QVERIFY2(c.open(w), c.what);
        QVERIFY(testkit::settle());
        // A row's action is named with its row.
        const QString action = c.row ? t(c.action) + QStringLiteral(": ") + c.row(w) : t(c.action);
        const Answer answer = ask_bus({QStringLiteral("act"), pid(), action});
        QVERIFY2(answer.status == 0, qPrintable(QLatin1String(c.what) + ' ' + answer.out + ' ' + answer.err));
        const QJsonObject found = QJsonDocument::fromJson(answer.out).object();
        QCOMPARE(found.value("role").toString(), QStringLiteral("table cell"));
        const QString name = found.value("name").toString();
        QVERIFY2(name.contains(t(c.action)), qPrintable(QLatin1String(c.what) + ": " + name));
        if (c.also) QVERIFY2(name.contains(t(c.also)), qPrintable(QLatin1String(c.what) + ": " + name));
        QVERIFY2(c.acted(w), c.what);
        close_dialogs(w);
    }

    // The paid cells of a technician's work: the first column of each row, after the row's header.
    w.page->go(QStringLiteral("/outlays"));
    QDialog* details = open_technicians_work(w);
    QVERIFY(details);
    auto* details_table = details->findChild<QTableView*>(QStringLiteral("details_table"));
    QTRY_VERIFY(details_table && details_table->model()->rowCount() > 0);
    QVERIFY(testkit::settle());
    const Answer walked = ask_bus({QStringLiteral("walk"), pid()});
    QVERIFY2(walked.status == 0, walked.err.constData());
    const int across = details_table->model()->columnCount() + 1;
    QStringList paid_cells;
    QJsonArray path_of_table;
    for (const QJsonValue v : QJsonDocument::fromJson(walked.out).array()) {
        const QJsonObject n = v.toObject();
        if (n.value("window").toString() != details->windowTitle()) continue;
        if (n.value("role").toString() == QLatin1String("table")) path_of_table = n.value("path").toArray();
        const QJsonArray path = n.value("path").toArray();
        if (n.value("role").toString() != QLatin1String("table cell") ||
            path.size() != path_of_table.size() + 1)
            continue;
        const int index = path.last().toInt();
        if (index / across >= 1 && index % across == 1) paid_cells << n.value("name").toString();
    }
    QVERIFY(!paid_cells.isEmpty());
    for (const QString& said : paid_cells) QVERIFY2(said == t("yes") || said == t("no"), qPrintable(said));
    close_dialogs(w);

    // A price cell opened by typing reads as its column.
    w.page->go(QStringLiteral("/clinicdesk"));
    QVERIFY(choose(w, "clinic_dropdown", QStringLiteral("Bus Grid")));
    QTableView* grid = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(
        (grid = qobject_cast<QTableView*>(shown(w, "grid_table"))) && grid->model()->rowCount() >= 13, kWait);
    w.page->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.page.get()));
    grid->setFocus(Qt::TabFocusReason);
    const int price = 2;
    grid->setCurrentIndex(grid->model()->index(0, price));
    QVERIFY(testkit::settle());
    QString why;
    const QJsonObject editor = next_focus([&] { QTest::keyClicks(grid, QStringLiteral("7")); }, {}, &why);
    QTRY_VERIFY(qobject_cast<QLineEdit*>(QApplication::focusWidget()));
    QVERIFY2(!editor.isEmpty(), qPrintable(why));
    QCOMPARE(editor.value("name").toString(), grid->model()->headerData(price, Qt::Horizontal).toString());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
}

// An invoice's item, an outlay, a template and a material deleted by the keyboard: the reload replaces
// the control that held the focus, and the focus goes on from the row that took the deleted one's
// place (the list's first row here). Each item's delete reads as its item on the bus, and the reader
// hears the next item's delete take the focus, then the add button once no item is left.
void TestAtspiBus::after_a_deletion_the_focus_goes_on_from_the_row_that_took_its_place() {
    Window& w = *w_;
    {
        close_dialogs(w);
        w.page->go(QStringLiteral("/"));
        QTRY_VERIFY(w.page->top_view() == w.shell->editor()->view());
        w.shell->editor()->reset_invoice(false);
        invoicing::InvoiceDraft& draft = w.shell->draft();
        for (const char* item :
             {R"({"name": "Bus Crown", "teeth": "11", "qty": 1, "price": 65, "total": 65})",
              R"({"name": "Bus Bridge", "teeth": "21", "qty": 1, "price": 90, "total": 90})"})
            draft.append_item(invoicing::InvoiceItem::from_json(formats::json::parse(item)));
        auto removes = [&] {
            QList<QWidget*> shown_removes;
            for (QWidget* card : w.find<QWidget>("items_column")->findChildren<QWidget*>("item_card"))
                if (card->isVisible()) shown_removes << card->findChild<QWidget*>("item_remove");
            return shown_removes;
        };
        QTRY_COMPARE(removes().size(), 2);
        QVERIFY(testkit::settle());
        const std::string lang = w.shell->context().language;
        const QString del = tr_key("delete", lang.c_str());
        QStringList titles;
        for (QWidget* card : w.find<QWidget>("items_column")->findChildren<QWidget*>("item_card"))
            if (card->isVisible()) titles << card->findChild<QLabel*>("item_title")->text();
        const Answer walked = ask_bus({QStringLiteral("walk"), pid()});
        QVERIFY2(walked.status == 0, walked.err.constData());
        QStringList named;
        for (const QJsonValue v : QJsonDocument::fromJson(walked.out).array())
            if (v.toObject().value("role").toString() == QLatin1String("push button") &&
                v.toObject().value("name").toString().startsWith(del + QLatin1Char(':')))
                named << v.toObject().value("name").toString();
        for (const QString& title : titles)
            QVERIFY2(named.contains(del + QStringLiteral(": ") + title), qPrintable(named.join(" | ")));
        w.page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.page.get()));
        QVERIFY(with_focus(removes()[0]));
        QVERIFY(testkit::settle());
        QString why;
        const QJsonObject next = next_focus([] { testkit::press_on_focus(Qt::Key_Space); }, {}, &why);
        QTRY_COMPARE(draft.items().size(), size_t(1));
        QVERIFY2(!next.isEmpty(), qPrintable(why));
        QCOMPARE(next.value("name").toString(), del + QStringLiteral(": ") + titles[1]);
        QTRY_VERIFY(QApplication::focusWidget() == removes().value(0));
        const QJsonObject add = next_focus([] { testkit::press_on_focus(Qt::Key_Space); }, {}, &why);
        QTRY_VERIFY(draft.items().empty());
        QVERIFY2(!add.isEmpty(), qPrintable(why));
        QCOMPARE(add.value("name").toString(), tr_key("add_item_name", lang.c_str()));
        QTRY_VERIFY(QApplication::focusWidget() == w.find<QWidget>("add_button"));
    }
    {
        const std::string today = QDate::currentDate().toString(Qt::ISODate).toStdString();
        casestore_test::Sql history(config::DB_HISTORY_PATH());
        for (const char* purpose : {"Gone outlay", "Kept outlay"})
            history.rows("INSERT INTO outlays (date, purpose, amount) VALUES (?, ?, 5)",
                         {today, std::string(purpose)});
        for (const char* material : {"Aaa gone", "Aab kept"})
            history.rows("INSERT INTO inventory (name, unit, balance) VALUES (?, 'kg', 1)",
                         {std::string(material)});
        casestore_test::Sql main_store(config::DB_PATH());
        main_store.exec(
            "INSERT INTO Tech_Templates (service_name, technician, process_name, qty, is_per_tooth) "
            "VALUES ('Bus Zirconia', 'Ivan Bus', 'Crown', 1, 1)");
    }
    // Presses the button `name` of row 0's cell, by the keyboard.
    auto press_in_row = [](QTableView* view, int column, const char* name) {
        QWidget* held = view->indexWidget(view->model()->index(0, column));
        QWidget* button =
            held ? (held->objectName() == QLatin1String(name) ? held : held->findChild<QWidget*>(name))
                 : nullptr;
        if (!button) return false;
        button->setFocus(Qt::TabFocusReason);
        QTest::keyClick(button, Qt::Key_Space);
        return true;
    };
    const struct Case {
        const char* what;
        const char* route;
        std::function<bool(Window&)> open;
        const char* table;
        std::function<bool(QTableView*)> remove;  // deletes row 0 by the keyboard
        const char* confirm;                      // the question, confirmed by Tab and Enter
        int key;                                  // the column that tells the rows apart
    } cases[] = {
        {"outlay", "/outlays", [](Window&) { return true; }, "outlays_table",
         [&](QTableView* view) { return press_in_row(view, 3, "delete_outlay_btn"); }, "del_outlay_dlg", 1},
        {"template", "/laboratory",
         [](Window& win) {
             auto* tabs = qobject_cast<QTabWidget*>(shown(win, "benchroom_tabs"));
             if (tabs) tabs->setCurrentIndex(2);
             return tabs != nullptr;
         },
         "templates_table", [&](QTableView* view) { return press_in_row(view, 2, "template_delete"); },
         nullptr, 0},
        {"material", "/inventory", [](Window&) { return true; }, "inventory_grid",
         [](QTableView* view) {
             // The menu key on the actions cell opens the row's menu on its first entry; its last
             // entry deletes.
             view->setFocus(Qt::TabFocusReason);
             view->setCurrentIndex(view->model()->index(0, view->model()->columnCount() - 1));
             QTest::keyClick(view, Qt::Key_Menu);
             QMenu* menu = nullptr;
             if (!QTest::qWaitFor(
                     [&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }, 5000))
                 return false;
             for (int i = 0; i < 3; ++i) QTest::keyClick(menu, Qt::Key_Down);
             QTest::keyClick(menu, Qt::Key_Return);
             return true;
         },
         "dlg_delete", 1},
    };
    for (const Case& c : cases) {
        w.page->go(QString::fromLatin1(c.route));
        QVERIFY2(c.open(w), c.what);
        QTableView* view = nullptr;
        QTRY_VERIFY2_WITH_TIMEOUT(
            (view = qobject_cast<QTableView*>(shown(w, c.table))) && view->model()->rowCount() >= 2, c.what,
            kWait);
        QVERIFY(testkit::settle());
        w.page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.page.get()));
        const QString first = view->model()->index(0, c.key).data().toString();
        const QString next = view->model()->index(1, c.key).data().toString();
        QVERIFY2(c.remove(view), c.what);
        if (c.confirm) {
            QDialog* ask = dialog_named(QString::fromLatin1(c.confirm));
            QVERIFY2(ask, c.confirm);
            ask->activateWindow();
            QTRY_VERIFY(ask->isAncestorOf(QApplication::focusWidget()));
            // Enter keeps the data: the action is reached by Tab (here given the focus at once).
            QWidget* yes = nullptr;
            for (const char* name : {"confirm_delete_btn", "btn_yes"})
                if (!yes) yes = ask->findChild<QWidget*>(QString::fromLatin1(name));
            QVERIFY2(yes, c.confirm);
            yes->setFocus(Qt::TabFocusReason);
            QTest::keyClick(yes, Qt::Key_Return);
            QTRY_VERIFY2(!ask->isVisible(), c.what);
        }
        QTRY_VERIFY2_WITH_TIMEOUT(row_showing(view, first) < 0, c.what, kWait);
        QVERIFY(testkit::settle());
        QTRY_VERIFY2(QApplication::focusWidget() == view,
                     qPrintable(QLatin1String(c.what) + ": the focus stands on " +
                                where(QApplication::focusWidget())));
        QCOMPARE(view->currentIndex().row(), 0);
        QCOMPARE(view->model()->index(0, c.key).data().toString(), next);
    }
}

// In each table whose cells offer actions, the object a screen reader hears take the focus when the
// arrows move is the very cell the keyboard stands on, on the first row and past the tenth, and its
// action acts on that row. Thirteen more rows in each: invoices and materials here, a clinic's
// prices from the start.
void TestAtspiBus::a_tables_focus_event_names_the_cell_the_keyboard_is_on() {
    Window& w = *w_;
    constexpr int kRows = 13;
    const std::string today = QDate::currentDate().toString(Qt::ISODate).toStdString();
    {
        casestore_test::Sql history(config::DB_HISTORY_PATH());
        casestore_test::Sql main_store(config::DB_PATH());
        for (int i = 0; i < kRows; ++i) {
            const std::string n = QStringLiteral("%1").arg(i, 2, 10, QLatin1Char('0')).toStdString();
            history.rows(
                "INSERT INTO invoices (invoice_num, date, clinic, doctor, patient, total, technician) "
                "VALUES (?, ?, 'Smile', 'Dr Row', ?, 50, 'Ivan Bus')",
                {"R-" + n, today, "Row Patient " + n});
            const long long id = history.value("SELECT max(id) FROM invoices").as_int();
            history.rows(
                "INSERT INTO technician_jobs (invoice_id, tech_name, process, qty, price) "
                "VALUES (?, 'Ivan Bus', 'Crown', 1, 10)",
                {id});
            history.rows("INSERT INTO inventory (name, unit, balance) VALUES (?, 'kg', 5)",
                         {"Row Material " + n});
            history.rows("INSERT INTO outlays (date, purpose, amount) VALUES (?, ?, 7)",
                         {today, "Row Outlay " + n});
            history.rows(
                "INSERT INTO received_orders (order_num, date_received, doctor, clinic, patient, raw_json) "
                "VALUES (?, ?, 'Dr Row', 'Bus Grid', ?, ?)",
                {"RO-" + n, today, "Row Order " + n,
                 R"({"clinic_name": "Bus Grid", "doctor_name": "Dr Row", "patient_name": "Row Order )" + n +
                     R"("})"});
            main_store.rows(
                "INSERT INTO Tech_Templates (service_name, technician, process_name, qty, is_per_tooth) "
                "VALUES (?, 'Ivan Bus', 'Crown', 1, 1)",
                {"Row Service " + n});
        }
    }
    // The texts of a row, to know it again after the action.
    auto row_texts = [](const QTableView* view, int row) {
        QStringList texts;
        for (int column = 0; column < view->model()->columnCount(); ++column)
            texts << view->model()->index(row, column).data().toString();
        return texts;
    };
    struct Case {
        const char* what;
        const char* route;
        const char* table;
        std::function<bool(Window&)> open;  // brings the table up
        int act;                            // runs the cell's action of this place; -1: none
        const char* action_key;             // the action (a phrase key) that picks the column
        // Whether the action acted on the row that showed `texts`.
        std::function<bool(Window&, QTableView*, const QStringList& texts)> acted;
    };
    std::unique_ptr<testkit::StandInOpener> viewer;  // the desktop's viewer, anew for each action
    const Case cases[] = {
        {"stock", "/inventory", "inventory_grid", [](Window&) { return true; }, 2, nullptr,
         [](Window&, QTableView*, const QStringList& texts) {
             // The third action lists the material's movements under its name.
             QDialog* log = dialog_named(QStringLiteral("history_dlg"));
             auto* title = log ? log->findChild<QLabel*>(QStringLiteral("history_title")) : nullptr;
             const bool named =
                 title && QTest::qWaitFor([&] { return title->text().endsWith(texts[1]); }, kWait);
             if (log) log->close();
             return named;
         }},
        {"clinic prices", "/clinicdesk", "grid_table",
         [](Window& win) { return choose(win, "clinic_dropdown", QStringLiteral("Bus Grid")); }, 0, nullptr,
         [](Window&, QTableView* view, const QStringList& texts) {
             return QTest::qWaitFor([&] { return row_showing(view, texts[1]) < 0; }, kWait);  // its work
         }},
        // The work of the technician, each job of a row: pressing an invoice's cell writes and opens
        // that invoice's sheet.
        {"salary details", "/outlays", "details_table",
         [](Window& win) { return open_technicians_work(win, QStringLiteral("Ivan Bus")) != nullptr; }, 0,
         nullptr,
         [&viewer](Window&, QTableView*, const QStringList& texts) {
             return QTest::qWaitFor([&] { return viewer->started(); }, kWait) &&
                    QString::fromStdString(viewer->last_path()).contains(texts[1]);
         }},
        // The buttons of a row's cell, offered as its actions: an outlay's bin asks, and confirmed
        // removes that outlay; a template's edit puts its work in the editor's fields.
        {"outlays", "/outlays", "outlays_table", [](Window&) { return true; }, 0, "delete",
         [](Window&, QTableView* view, const QStringList& texts) {
             QDialog* ask = dialog_named(QStringLiteral("del_outlay_dlg"));
             auto* confirm =
                 ask ? ask->findChild<QPushButton*>(QStringLiteral("confirm_delete_btn")) : nullptr;
             if (!confirm) return false;
             confirm->click();
             return QTest::qWaitFor([&] { return row_showing(view, texts[1]) < 0; }, kWait);
         }},
        {"templates", "/laboratory", "templates_table",
         [](Window& win) {
             auto* tabs = qobject_cast<QTabWidget*>(shown(win, "benchroom_tabs"));
             if (!tabs) return false;
             tabs->setCurrentIndex(2);
             return true;
         },
         0, "btn_edit",
         [](Window& win, QTableView*, const QStringList& texts) {
             auto* service = win.find<ui::Dropdown>("service_dd");
             return QTest::qWaitFor([&] { return service && texts.contains(service->value()); }, kWait);
         }},
        // A received order's processing hands it to the editor.
        {"orders", "/orders", "orders_table", [](Window&) { return true; }, 0, "btn_process",
         [](Window& win, QTableView*, const QStringList& texts) {
             return QTest::qWaitFor(
                 [&] {
                     auto* patient = win.find<ui::TextField>("patient_input");
                     return win.page->route() == QLatin1String("/") && patient &&
                            patient->text().startsWith(QLatin1String("Row Order")) &&
                            texts.contains(patient->text());
                 },
                 kWait);
         }},
        {"history", "/history", "history_table", [](Window&) { return true; }, 0, "edit_invoice",
         [](Window& win, QTableView*, const QStringList& texts) {
             return QTest::qWaitFor(
                 [&] {
                     auto* patient = win.find<ui::TextField>("patient_input");
                     return win.page->route() == QLatin1String("/") && patient &&
                            !patient->text().isEmpty() && texts.contains(patient->text());
                 },
                 kWait);
         }},
    };
    for (const Case& c : cases) {
        const struct Move {
            int row;  // where the keyboard lands
            Qt::Key key;
        } moves[] = {{0, Qt::Key_Right}, {11, Qt::Key_Down}};
        for (const Move& m : moves) {
            const QString what = QStringLiteral("%1 row %2").arg(QLatin1String(c.what)).arg(m.row);
            // The table as the screen shows it now (an action may have left the screen).
            if (w.page->route() != QLatin1String(c.route) || m.row == 0) {
                close_dialogs(w);
                w.page->go(QString::fromLatin1(c.route));
                QVERIFY2(c.open(w), qPrintable(what));
            }
            QPointer<QTableView> view;
            QTRY_VERIFY2_WITH_TIMEOUT(
                [&] {
                    view = nullptr;
                    for (QWidget* top : QApplication::topLevelWidgets())
                        for (auto* t : top->findChildren<QTableView*>(QString::fromLatin1(c.table)))
                            if (t->isVisible() && t->model()->rowCount() >= kRows) view = t;
                    return view != nullptr;
                }(),
                qPrintable(what), kWait);
            QVERIFY(testkit::settle());
            // The column whose cells offer actions (the wanted one); the keyboard comes to it from the
            // left, and down it.
            QAccessibleInterface* table = QAccessible::queryAccessibleInterface(view);
            QVERIFY2(table && table->tableInterface(), qPrintable(what));
            const std::string lang = w.shell->context().language;
            const QString wanted = c.action_key ? tr_key(c.action_key, lang.c_str()) : QString();
            // The wanted action among a cell's, by itself or named with its row ("Delete: ...").
            auto wanted_of = [&](const QStringList& names) {
                for (const QString& name : names)
                    if (name == wanted || name.startsWith(wanted + QStringLiteral(": "))) return name;
                return QString();
            };
            int column = -1;
            for (int i = 1; column < 0 && i < view->model()->columnCount(); ++i)
                if (QAccessibleInterface* cell = table->tableInterface()->cellAt(0, i);
                    cell && cell->actionInterface() && !cell->actionInterface()->actionNames().isEmpty() &&
                    (wanted.isEmpty() || !wanted_of(cell->actionInterface()->actionNames()).isEmpty()) &&
                    !view->isColumnHidden(i) && !view->isColumnHidden(i - 1))
                    column = i;
            QVERIFY2(column > 0, qPrintable(what));
            QWidget* window = view->window();
            window->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(window));
            const QModelIndex start = m.key == Qt::Key_Right ? view->model()->index(m.row, column - 1)
                                                             : view->model()->index(m.row - 1, column);
            view->setCurrentIndex(start);
            view->setFocus(Qt::TabFocusReason);
            QTRY_VERIFY2(
                QApplication::focusWidget() == view.data(),
                qPrintable(what + QStringLiteral(": the focus is on ") + where(QApplication::focusWidget())));
            QVERIFY(testkit::settle());
            for (int i = 0; i < 5 && QApplication::activePopupWidget(); ++i)
                QApplication::activePopupWidget()->close();
            const QModelIndex from = view->currentIndex();
            QVERIFY2(view->isEnabled() && from == start,
                     qPrintable(what + QStringLiteral(": the keyboard starts on %1,%2 (%3)")
                                           .arg(from.row())
                                           .arg(from.column())
                                           .arg(view->isEnabled())));
            QVERIFY2(!QApplication::activePopupWidget(),
                     qPrintable(where(QApplication::activePopupWidget())));
            const QStringList offered =
                table->tableInterface()->cellAt(m.row, column)->actionInterface()->actionNames();
            const QString action = !wanted.isEmpty() ? wanted_of(offered)
                                   : c.act >= 0      ? offered.value(c.act)
                                                     : QString();
            const QStringList texts = row_texts(view, m.row);

            // Where the keyboard lands, taken at once: the action the reader runs may leave the screen.
            viewer.reset();  // each puts back the PATH it found
            viewer = std::make_unique<testkit::StandInOpener>(0);
            QModelIndex landed;
            QRect place;
            QString why;
            const QJsonObject focus = next_focus(
                [&] {
                    // The arrow key itself. While a reader listens for keys the bridge holds each
                    // key until the bus has answered, so the move comes a moment later.
                    QTest::keyClick(view, m.key);
                    QTest::qWaitFor([&] { return view->currentIndex() != from; }, kWait);
                    landed = view->currentIndex();
                    const QRect cell = view->visualRect(landed);
                    place = QRect(view->viewport()->mapToGlobal(cell.topLeft()), cell.size());
                },
                action, &why);
            QVERIFY2(landed.row() == m.row && landed.column() == column,
                     qPrintable(what + QStringLiteral(": the keyboard is on %1,%2, not %3,%4")
                                           .arg(landed.row())
                                           .arg(landed.column())
                                           .arg(m.row)
                                           .arg(column)));
            QVERIFY2(!focus.isEmpty(), qPrintable(what + QLatin1Char(' ') + why));
            QCOMPARE(focus.value(QStringLiteral("role")).toString(), QStringLiteral("table cell"));
            const QJsonArray box = focus.value(QStringLiteral("extents")).toArray();
            QVERIFY2(box.size() == 4, qPrintable(what));
            const QRect seen(box[0].toInt(), box[1].toInt(), box[2].toInt(), box[3].toInt());
            QVERIFY2(place.contains(seen.center()),
                     qPrintable(what + QStringLiteral(": heard at %1,%2, the cell is at %3,%4")
                                           .arg(seen.x())
                                           .arg(seen.y())
                                           .arg(place.x())
                                           .arg(place.y())));
            if (c.act < 0) continue;
            QVERIFY2(focus.value(QStringLiteral("done")).toBool(), qPrintable(what + QLatin1Char(' ') + why));
            QVERIFY2(c.acted(w, view, texts), qPrintable(what));
        }
        close_dialogs(w);
    }
}

// A date button's calendar has the keyboard from its opening: an arrow moves the day and the reader
// hears the day it lands on, Page Down and Page Up move the month; Enter takes the day and Escape
// leaves the date as it was, and either way the reader hears the button take the focus again. The
// new outlay's date, the outlays list's period and the history's period.
void TestAtspiBus::a_date_buttons_calendar_has_the_keyboard_on_the_bus() {
    Window& w = *w_;
    close_dialogs(w);
    const struct Case {
        const char* route;
        const char* unfold;  // the panel that holds the button, when it is folded
        const char* opener;
        Qt::Key arrow;
        int days;  // where the arrow moves the day
        Qt::Key close;
    } cases[] = {
        {"/outlays", "outlay_header", "date_btn", Qt::Key_Right, 1, Qt::Key_Return},
        {"/outlays", nullptr, "table_start_date_btn", Qt::Key_Left, -1, Qt::Key_Escape},
        {"/history", nullptr, "start_date_btn", Qt::Key_Down, 7, Qt::Key_Escape},
    };
    for (const Case& c : cases) {
        w.page->go(QString::fromLatin1(c.route));
        QTRY_VERIFY2_WITH_TIMEOUT(w.page->route() == QLatin1String(c.route) && w.page->top_view() &&
                                      w.page->top_view()->isVisible(),
                                  c.opener, kWait);
        if (c.unfold) {
            QVERIFY2(shown(w, c.unfold), c.unfold);
            auto* folded = w.find<QWidget>(c.opener);
            if (!folded || !folded->isVisible()) QVERIFY2(click(w, c.unfold), c.unfold);
        }
        auto* button = qobject_cast<ui::DateButton*>(shown(w, c.opener));
        QVERIFY2(button, c.opener);
        const QDate before = button->date();
        const QDate day = before.addDays(c.days);
        w.page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.page.get()));
        button->setFocus(Qt::TabFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), button);
        QVERIFY(testkit::settle());
        QTest::keyClick(button, Qt::Key_Space);
        QWidget* popup = nullptr;
        QTRY_VERIFY2((popup = QApplication::activePopupWidget()), c.opener);
        auto* calendar = popup->findChild<QCalendarWidget*>(QStringLiteral("date_picker_calendar"));
        QVERIFY2(calendar, c.opener);
        QTRY_VERIFY2(calendar->isAncestorOf(QApplication::focusWidget()), c.opener);
        QVERIFY(testkit::settle());

        // The arrow at once: the day it lands on is heard. While a reader listens for keys the
        // bridge holds each key until the bus has answered, so the move comes a moment later.
        QString why;
        const QJsonObject moved = next_focus(
            [&] {
                QTest::keyClick(QApplication::focusWidget(), c.arrow);
                (void)QTest::qWaitFor([&] { return calendar->selectedDate() == day; }, kWait);
            },
            {}, &why);
        QVERIFY2(calendar->selectedDate() == day,
                 qPrintable(QLatin1String(c.opener) + ": " + calendar->selectedDate().toString(Qt::ISODate)));
        QVERIFY2(!moved.isEmpty(), qPrintable(QLatin1String(c.opener) + ' ' + why));
        QCOMPARE(moved.value("role").toString(), QStringLiteral("table cell"));
        // The day alone; with its month when the arrow crossed into another one.
        QCOMPARE(moved.value("name").toString(),
                 day.month() == before.month()
                     ? QString::number(day.day())
                     : calendar->locale().toString(day, QStringLiteral("d MMMM yyyy")));
        // A month on and back.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageDown);
        QTRY_COMPARE(calendar->selectedDate(), day.addMonths(1));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageUp);
        QTRY_COMPARE(calendar->selectedDate(), day.addMonths(1).addMonths(-1));
        QVERIFY(testkit::settle());

        // Enter takes the day, Escape leaves the date: the reader is on the button again.
        const QJsonObject back = next_focus(
            [&] {
                QTest::keyClick(QApplication::focusWidget(), c.close);
                (void)QTest::qWaitFor([&] { return !QApplication::activePopupWidget(); }, kWait);
            },
            {}, &why);
        QTRY_VERIFY2(!QApplication::activePopupWidget(), c.opener);
        QCOMPARE(QApplication::focusWidget(), button);
        QCOMPARE(button->date(), c.close == Qt::Key_Return ? day.addMonths(1).addMonths(-1) : before);
        QVERIFY2(!back.isEmpty(), qPrintable(QLatin1String(c.opener) + ' ' + why));
        const QJsonArray box = back.value("extents").toArray();
        QVERIFY2(box.size() == 4, c.opener);
        const QRect seen(box[0].toInt(), box[1].toInt(), box[2].toInt(), box[3].toInt());
        const QRect place(button->mapToGlobal(QPoint(0, 0)), button->size());
        QVERIFY2(place.contains(seen.center()),
                 qPrintable(QLatin1String(c.opener) +
                            QStringLiteral(": heard %1 '%2' at %3,%4")
                                .arg(back.value("role").toString(), back.value("name").toString())
                                .arg(seen.x())
                                .arg(seen.y())));
    }
}

// A dropdown whose value the program sets (an invoice taken into the editor, a template taken into
// its editor by its Edit action) reads that value on the bus as a value chosen by keys does: the
// selected entry of its option list.
void TestAtspiBus::a_dropdown_reads_its_shown_value_on_the_bus() {
    Window& w = *w_;
    close_dialogs(w);
    const std::string lang = w.shell->context().language;
    const struct Case {
        const char* what;
        std::function<bool(Window&)> show;
        const char* dropdown;
    } cases[] = {
        {"the editor's technician", [](Window& win) { return invoice_in_editor(win); },
         "technician_dropdown"},
        {"the template's work",
         [lang](Window& win) {
             win.page->go(QStringLiteral("/laboratory"));
             auto* tabs = qobject_cast<QTabWidget*>(shown(win, "benchroom_tabs"));
             if (!tabs) return false;
             tabs->setCurrentIndex(2);
             auto* table = qobject_cast<QTableView*>(shown(win, "templates_table"));
             if (!table || !QTest::qWaitFor([&] { return table->model()->rowCount() > 0; }, kWait))
                 return false;
             testkit::settle();
             // A template's Edit is named with its work.
             const QString edit = tr_key("btn_edit", lang.c_str()) + QStringLiteral(": ") +
                                  table->model()->index(0, 0).data().toString();
             if (ask_bus({QStringLiteral("act"), pid(), edit}).status != 0) return false;
             auto* service = win.find<ui::Dropdown>("service_dd");
             return QTest::qWaitFor([&] { return service && !service->value().isEmpty(); }, kWait);
         },
         "service_dd"},
    };
    for (const Case& c : cases) {
        QVERIFY2(c.show(w), c.what);
        ui::Dropdown* dropdown = nullptr;
        for (auto* d : w.page->findChildren<ui::Dropdown*>(QString::fromLatin1(c.dropdown)))
            if (d->isVisible()) dropdown = d;
        QVERIFY2(dropdown, c.what);
        const QString value = dropdown->combo()->currentText();
        const QString caption = dropdown->label();
        QVERIFY2(!value.isEmpty(), c.what);
        QVERIFY(testkit::settle());
        const Answer answer = ask_bus({QStringLiteral("combos"), pid()});
        QVERIFY2(answer.status == 0, answer.err.constData());
        QStringList read;
        bool found = false;
        for (const QJsonValue v : QJsonDocument::fromJson(answer.out).array()) {
            const QJsonObject combo = v.toObject();
            if (combo.value("name").toString() != caption) continue;
            found = true;
            for (const QJsonValue entry : combo.value("selected").toArray()) read << entry.toString();
        }
        QVERIFY2(found, qPrintable(QLatin1String(c.what) + ": no combo box '" + caption + "'"));
        QVERIFY2(read == QStringList{value},
                 qPrintable(QLatin1String(c.what) + ": '" + caption + "' reads [" + read.join(", ") +
                            "], it shows " + value));
    }
}

// The day's agenda: each card reads as its invoice (number and clinic, as its title shows them),
// and so does its Details button, so that a reader tells the buttons apart.
void TestAtspiBus::the_agendas_cards_and_their_details_read_by_their_invoice() {
    Window& w = *w_;
    close_dialogs(w);
    const std::string today = QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy")).toStdString();
    {
        casestore_test::Sql history(config::DB_HISTORY_PATH());
        for (const char* number : {"AG-1", "AG-2", "AG-3"})
            history.rows(
                "INSERT INTO invoices (invoice_num, date, clinic, doctor, patient, total, date_received, "
                "is_delivered) VALUES (?, ?, 'Smile', 'Dr Card', 'Card Patient', 10, ?, 0)",
                {std::string(number), QDate::currentDate().toString(Qt::ISODate).toStdString(), today});
    }
    w.page->go(QStringLiteral("/laboratory"));
    auto* tabs = qobject_cast<QTabWidget*>(shown(w, "benchroom_tabs"));
    QVERIFY(tabs);
    tabs->setCurrentIndex(0);
    // The agenda read anew: a day on and back.
    QVERIFY(click(w, "next_day"));
    QVERIFY(click(w, "prev_day"));
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            int cards = 0;
            for (auto* card : w.page->findChildren<QWidget*>(QStringLiteral("agenda_card")))
                if (card->isVisible()) ++cards;
            return cards >= 3;
        }(),
        kWait);
    QVERIFY(testkit::settle());
    const Answer walked = ask_bus({QStringLiteral("walk"), pid()});
    QVERIFY2(walked.status == 0, walked.err.constData());
    const QString details = tr_key("btn_details", w.shell->context().language.c_str());
    auto key = [](const QJsonArray& path) { return QJsonDocument(path).toJson(QJsonDocument::Compact); };
    std::map<QByteArray, QString> names;  // by path
    const QJsonArray nodes = QJsonDocument::fromJson(walked.out).array();
    for (const QJsonValue v : nodes)
        names[key(v.toObject().value("path").toArray())] = v.toObject().value("name").toString();
    QStringList heard;
    for (const QJsonValue v : nodes) {
        const QJsonObject n = v.toObject();
        if (n.value("role").toString() != QLatin1String("push button") ||
            !n.value("name").toString().startsWith(details))
            continue;
        QJsonArray parent = n.value("path").toArray();
        parent.removeLast();
        const QString card = names[key(parent)];
        QVERIFY2(!card.isEmpty(), qPrintable(n.value("name").toString() + ": an unnamed card"));
        QCOMPARE(n.value("name").toString(), details + QLatin1Char(' ') + card);
        heard << card;
    }
    for (const char* number : {"AG-1", "AG-2", "AG-3"})
        QVERIFY2(heard.contains(QStringLiteral("#%1 | Smile").arg(QLatin1String(number))),
                 qPrintable(heard.join(", ")));
    QCOMPARE(QSet<QString>(heard.begin(), heard.end()).size(), heard.size());  // no two alike
}

// The stock row's menu opened by the keyboard is heard at once on its first entry; Escape (after a
// move in it) puts the reader back on the cell it was opened from, not on the table.
void TestAtspiBus::the_stock_rows_menu_is_heard_as_it_opens_and_closes() {
    Window& w = *w_;
    close_dialogs(w);
    w.page->go(QStringLiteral("/inventory"));
    QTableView* view = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(
        (view = qobject_cast<QTableView*>(shown(w, "inventory_grid"))) && view->model()->rowCount() > 0,
        kWait);
    const int row = 0;  // a stored material (an earlier case may have deleted some)
    w.page->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.page.get()));
    view->setFocus(Qt::TabFocusReason);
    view->setCurrentIndex(view->model()->index(row, view->model()->columnCount() - 1));
    QTRY_COMPARE(QApplication::focusWidget(), view);
    QVERIFY(testkit::settle());
    QString why;
    QMenu* menu = nullptr;
    const QJsonObject opened = next_focus(
        [&] {
            QTest::keyClick(view, Qt::Key_Return);
            (void)QTest::qWaitFor(
                [&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }, kWait);
        },
        {}, &why, true);
    QVERIFY(menu);
    QVERIFY2(!opened.isEmpty(), qPrintable(why));
    QCOMPARE(opened.value("role").toString(), QStringLiteral("menu item"));
    QCOMPARE(opened.value("name").toString(), menu->actions().first()->text());
    QTest::keyClick(menu, Qt::Key_Down);
    QTRY_COMPARE(menu->activeAction(), menu->actions().at(1));
    QVERIFY(testkit::settle());
    const QRect cell = view->visualRect(view->currentIndex());
    const QRect place(view->viewport()->mapToGlobal(cell.topLeft()), cell.size());
    const QJsonObject back = next_focus(
        [&] {
            QTest::keyClick(menu, Qt::Key_Escape);
            (void)QTest::qWaitFor([&] { return !QApplication::activePopupWidget(); }, kWait);
        },
        {}, &why, true);
    QTRY_COMPARE(QApplication::focusWidget(), view);
    QVERIFY2(!back.isEmpty(), qPrintable(why));
    const QJsonArray box = back.value("extents").toArray();
    QVERIFY2(box.size() == 4, qPrintable(why));
    const QRect seen(box[0].toInt(), box[1].toInt(), box[2].toInt(), box[3].toInt());
    QVERIFY2(back.value("role").toString() == QLatin1String("table cell") && place.contains(seen.center()),
             qPrintable(QStringLiteral("heard %1 '%2' at %3,%4, the cell is at %5,%6")
                            .arg(back.value("role").toString(), back.value("name").toString())
                            .arg(seen.x())
                            .arg(seen.y())
                            .arg(place.x())
                            .arg(place.y())));
}

namespace {
// The language `lang` in the window, switched to when another one is shown.
bool in_language(Window& w, const char* lang) {
    if (QString::fromStdString(w.shell->context().language) == QLatin1String(lang)) return true;
    return w.switch_language(lang);
}

// The shown dropdown `name`'s combo box.
QComboBox* shown_combo(const Window& w, const char* name) {
    auto* dropdown = qobject_cast<ui::Dropdown*>(shown(w, name));
    return dropdown ? dropdown->combo() : nullptr;
}

// The entries the bus reads as selected in the combo box named `caption` (its value).
QStringList read_on_bus(const QString& caption) {
    const Answer answer = ask_bus({QStringLiteral("combos"), pid()});
    QStringList read;
    for (const QJsonValue v : QJsonDocument::fromJson(answer.out).array()) {
        const QJsonObject combo = v.toObject();
        if (combo.value("name").toString() != caption) continue;
        for (const QJsonValue entry : combo.value("selected").toArray()) read << entry.toString();
    }
    return read;
}

// Twelve invoices and twelve received orders of today, for rows past the first ones: numbered
// "<prefix>-NN" and "<prefix>O-NN", of the patients "<who> Patient NN" and "<who> Order NN".
void store_twelve_rows(const std::string& prefix, const std::string& who) {
    const std::string today = QDate::currentDate().toString(Qt::ISODate).toStdString();
    casestore_test::Sql history(config::DB_HISTORY_PATH());
    for (int i = 0; i < 12; ++i) {
        const std::string n = QStringLiteral("%1").arg(i, 2, 10, QLatin1Char('0')).toStdString();
        history.rows(
            "INSERT INTO invoices (invoice_num, date, clinic, doctor, patient, total) "
            "VALUES (?, ?, 'Smile', ?, ?, 30)",
            {prefix + "-" + n, today, "Dr " + who, who + " Patient " + n});
        history.rows(
            "INSERT INTO received_orders (order_num, date_received, doctor, clinic, patient, raw_json) "
            "VALUES (?, ?, ?, 'Smile', ?, '{}')",
            {prefix + "O-" + n, today, "Dr " + who, who + " Order " + n});
    }
}

// The heard objects as "role 'name'", for a failure's message.
QString told(const QJsonArray& heard) {
    QStringList out;
    for (const QJsonValue v : heard)
        out << v.toObject().value("role").toString() + " '" + v.toObject().value("name").toString() + "'";
    return out.join(", ");
}
}  // namespace

// A dropdown whose value the program sets (an invoice taken into the editor) changes what the box
// reads and moves no focus: no entry of a hidden list is heard. Opened with Alt+Down it is heard on
// its shown entry; the highlight moved and left with Escape, the box reads what it shows.
void TestAtspiBus::a_dropdowns_list_is_heard_on_its_shown_entry_only_while_open() {
    Window& w = *w_;
    for (const char* lang : {"uk", "en"}) {
        close_dialogs(w);
        QVERIFY(in_language(w, lang));
        w.page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.page.get()));
        QString why;
        bool taken = false;
        const QJsonArray heard = every_focus([&] { taken = invoice_in_editor(w); }, &why);
        QVERIFY2(taken, lang);
        for (const QJsonValue v : heard)
            QVERIFY2(v.toObject().value("role").toString() != QLatin1String("list item"),
                     qPrintable(QStringLiteral("%1: heard %2").arg(QLatin1String(lang), told(heard))));

        auto* dropdown = qobject_cast<ui::Dropdown*>(shown(w, "technician_dropdown"));
        QVERIFY(dropdown);
        QComboBox* combo = dropdown->combo();
        const QString shown_value = combo->currentText();
        QVERIFY2(!shown_value.isEmpty(), lang);
        combo->setFocus(Qt::TabFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), combo);
        QVERIFY(testkit::settle());
        const QJsonObject opened = next_focus(
            [&] {
                QTest::keyClick(combo, Qt::Key_Down, Qt::AltModifier);
                (void)QTest::qWaitFor([&] { return combo->view()->isVisible(); }, kWait);
            },
            {}, &why, true);
        QVERIFY2(combo->view()->isVisible(), lang);
        QVERIFY2(opened.value("role").toString() == QLatin1String("list item") &&
                     opened.value("name").toString() == shown_value,
                 qPrintable(QStringLiteral("%1: heard %2 '%3', the box shows '%4' %5")
                                .arg(QLatin1String(lang), opened.value("role").toString(),
                                     opened.value("name").toString(), shown_value, why)));

        // The highlight moved off the shown entry, then Escape.
        QWidget* list = combo->view();
        const int rows = combo->count();
        QVERIFY2(rows >= 2, lang);
        const Qt::Key away = combo->currentIndex() + 1 < rows ? Qt::Key_Down : Qt::Key_Up;
        QTest::keyClick(list, away);
        QTRY_VERIFY(combo->view()->currentIndex().row() != combo->currentIndex());
        QVERIFY(testkit::settle());
        QTest::keyClick(list, Qt::Key_Escape);
        QTRY_VERIFY(!combo->view()->isVisible());
        QCOMPARE(combo->currentText(), shown_value);
        QVERIFY(testkit::settle());
        const QStringList read = read_on_bus(dropdown->label());
        QVERIFY2(read == QStringList{shown_value},
                 qPrintable(QStringLiteral("%1: '%2' reads [%3], it shows %4")
                                .arg(QLatin1String(lang), dropdown->label(), read.join(", "), shown_value)));
    }
}

// The row menus of the history and the orders, opened by the Menu key on rows 0 and 11, are heard
// at once on their first entry, and Escape (after a move in the menu) puts the reader back on the
// cell they were opened from, in both languages.
void TestAtspiBus::every_rows_menu_is_heard_as_it_opens_and_closes() {
    Window& w = *w_;
    store_twelve_rows("M", "Menu");
    const struct Case {
        const char* route;
        const char* table;
        int column;
    } cases[] = {{"/history", "history_table", 2}, {"/orders", "orders_table", 1}};
    for (const char* lang : {"uk", "en"}) {
        close_dialogs(w);
        QVERIFY(in_language(w, lang));
        for (const Case& c : cases) {
            for (const int row : {0, 11}) {
                const QString where =
                    QStringLiteral("%1 %2 row %3").arg(QLatin1String(lang), c.route).arg(row);
                w.page->go(QStringLiteral("/"));
                w.page->go(QString::fromLatin1(c.route));
                QTableView* view = nullptr;
                QTRY_VERIFY2_WITH_TIMEOUT(
                    (view = qobject_cast<QTableView*>(shown(w, c.table))) && view->model()->rowCount() > 11,
                    qPrintable(where), kWait);
                QVERIFY(testkit::settle());
                w.page->activateWindow();
                QVERIFY(QTest::qWaitForWindowActive(w.page.get()));
                view->setFocus(Qt::TabFocusReason);
                view->setCurrentIndex(view->model()->index(row, c.column));
                QTRY_COMPARE(QApplication::focusWidget(), view);
                QVERIFY(testkit::settle());
                QString why;
                QMenu* menu = nullptr;
                const QJsonObject opened = next_focus(
                    [&] {
                        QTest::keyClick(view, Qt::Key_Menu);
                        (void)QTest::qWaitFor(
                            [&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())); },
                            kWait);
                    },
                    {}, &why, true);
                QVERIFY2(menu, qPrintable(where));
                QVERIFY2(opened.value("role").toString() == QLatin1String("menu item") &&
                             opened.value("name").toString() == menu->actions().first()->text(),
                         qPrintable(QStringLiteral("%1: heard %2 '%3' %4")
                                        .arg(where, opened.value("role").toString(),
                                             opened.value("name").toString(), why)));
                QTest::keyClick(menu, Qt::Key_Down);
                QTRY_VERIFY(menu->activeAction() != menu->actions().first());
                QVERIFY(testkit::settle());
                const QRect cell = view->visualRect(view->currentIndex());
                const QRect place(view->viewport()->mapToGlobal(cell.topLeft()), cell.size());
                const QJsonObject back = next_focus(
                    [&] {
                        QTest::keyClick(menu, Qt::Key_Escape);
                        (void)QTest::qWaitFor([&] { return !QApplication::activePopupWidget(); }, kWait);
                    },
                    {}, &why, true);
                QTRY_COMPARE(QApplication::focusWidget(), view);
                QCOMPARE(view->currentIndex().row(), row);
                const QRect seen = heard_place(back);
                QVERIFY2(
                    back.value("role").toString() == QLatin1String("table cell") &&
                        place.contains(seen.center()),
                    qPrintable(QStringLiteral("%1: heard %2 '%3' at %4,%5, the cell is at %6,%7 %8")
                                   .arg(where, back.value("role").toString(), back.value("name").toString())
                                   .arg(seen.x())
                                   .arg(seen.y())
                                   .arg(place.x())
                                   .arg(place.y())
                                   .arg(why)));
            }
        }
    }
}

// A period's date buttons read as what they set ("Period start: 01 Dec 2026"), the list's apart
// from the salary's; a date button's calendar opens heard on the button's own day (not today's),
// and a move to another month by Page Down or Up is heard with the month.
void TestAtspiBus::a_calendar_is_heard_on_its_buttons_day_and_month() {
    Window& w = *w_;
    const struct Named {
        const char* route;
        const char* button;
        const char* key;  // what it sets
    } named[] = {{"/history", "start_date_btn", "period_start"},
                 {"/history", "end_date_btn", "period_end"},
                 {"/outlays", "table_start_date_btn", "period_start"},
                 {"/outlays", "start_date_btn", "salary_period_start"},
                 {"/outlays", "end_date_btn", "salary_period_end"}};
    for (const char* lang : {"uk", "en"}) {
        close_dialogs(w);
        QVERIFY(in_language(w, lang));
        for (const Named& n : named) {
            const QString where = QStringLiteral("%1 %2 %3").arg(QLatin1String(lang), n.route, n.button);
            w.page->go(QString::fromLatin1(n.route));
            if (QLatin1String(n.key).startsWith(QLatin1String("salary"))) {
                QVERIFY(shown(w, "salary_header"));
                if (!w.find<QWidget>("salary_body")->isVisible()) QVERIFY(click(w, "salary_header"));
            }
            // Shown, enabled or not (a period of all time greys the salary's).
            ui::DateButton* button = nullptr;
            QTRY_VERIFY2_WITH_TIMEOUT(
                [&] {
                    button = nullptr;
                    for (auto* b : w.page->findChildren<ui::DateButton*>(QString::fromLatin1(n.button)))
                        if (b->isVisible()) button = b;
                    return button != nullptr;
                }(),
                qPrintable(where), kWait);
            QVERIFY(testkit::settle());
            const QString name = tr_key(n.key, lang) + QStringLiteral(": ") + button->text();
            const Answer walked = ask_bus({QStringLiteral("walk"), pid()});
            QStringList buttons;
            for (const QJsonValue v : QJsonDocument::fromJson(walked.out).array())
                if (v.toObject().value("role").toString() == QLatin1String("push button"))
                    buttons << v.toObject().value("name").toString();
            QVERIFY2(buttons.contains(name),
                     qPrintable(where + ": no '" + name + "' among " + buttons.join(", ")));
        }

        // The history's start: the first of the month, not today (unless today is the first).
        w.page->go(QStringLiteral("/history"));
        auto* button = qobject_cast<ui::DateButton*>(shown(w, "start_date_btn"));
        QVERIFY(button);
        const QDate day = button->date();
        w.page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.page.get()));
        button->setFocus(Qt::TabFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), button);
        QVERIFY(testkit::settle());
        QString why;
        QCalendarWidget* calendar = nullptr;
        const QJsonObject opened = next_focus(
            [&] {
                QTest::keyClick(button, Qt::Key_Space);
                (void)QTest::qWaitFor(
                    [&] {
                        QWidget* popup = QApplication::activePopupWidget();
                        calendar = popup ? popup->findChild<QCalendarWidget*>() : nullptr;
                        return calendar && calendar->isAncestorOf(QApplication::focusWidget());
                    },
                    kWait);
            },
            {}, &why);
        QVERIFY2(calendar, lang);
        // The cell of the day said with its month and year, or the grid named by that day as it
        // takes the focus: never a bare number.
        const QString long_day = calendar->locale().toString(day, QLocale::LongFormat);
        QVERIFY2((opened.value("role").toString() == QLatin1String("table cell") &&
                  opened.value("name").toString() ==
                      calendar->locale().toString(day, QStringLiteral("d MMMM yyyy"))) ||
                     (opened.value("role").toString() == QLatin1String("table") &&
                      opened.value("name").toString().endsWith(QStringLiteral(": ") + long_day)),
                 qPrintable(QStringLiteral("%1: heard first %2 '%3', the button's day is %4 %5")
                                .arg(QLatin1String(lang), opened.value("role").toString(),
                                     opened.value("name").toString(), day.toString(Qt::ISODate), why)));
        QVERIFY(testkit::settle());
        const QLocale locale = calendar->locale();
        QDate expected = day;
        for (const Qt::Key key : {Qt::Key_PageDown, Qt::Key_PageUp}) {
            expected = expected.addMonths(key == Qt::Key_PageDown ? 1 : -1);
            const QJsonObject turned = next_focus(
                [&] {
                    QTest::keyClick(QApplication::focusWidget(), key);
                    (void)QTest::qWaitFor([&] { return calendar->selectedDate() == expected; }, kWait);
                },
                {}, &why, true);
            QCOMPARE(calendar->selectedDate(), expected);
            QCOMPARE(turned.value("name").toString(),
                     locale.toString(expected, QStringLiteral("d MMMM yyyy")));
        }
        // An arrow within the month reads the day alone.
        const QDate next = expected.addDays(expected.day() < 20 ? 1 : -1);
        const QJsonObject moved = next_focus(
            [&] {
                QTest::keyClick(QApplication::focusWidget(),
                                expected.day() < 20 ? Qt::Key_Right : Qt::Key_Left);
                (void)QTest::qWaitFor([&] { return calendar->selectedDate() == next; }, kWait);
            },
            {}, &why, true);
        QCOMPARE(moved.value("name").toString(), QString::number(next.day()));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!QApplication::activePopupWidget());
        QCOMPARE(button->date(), day);
    }
}

// The agenda's Details buttons tell whether their card is open (expanded or collapsed on the bus),
// the buttons they reveal read by their card, and cards without a number read apart.
void TestAtspiBus::the_agendas_details_tell_their_state_and_card() {
    Window& w = *w_;
    const std::string today = QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy")).toStdString();
    {
        casestore_test::Sql history(config::DB_HISTORY_PATH());
        for (const char* patient : {"Nameless One", "Nameless Two"})
            history.rows(
                "INSERT INTO invoices (invoice_num, date, clinic, doctor, patient, total, date_received, "
                "is_delivered) VALUES ('', ?, 'Smile', 'Dr Card', ?, 10, ?, 0)",
                {QDate::currentDate().toString(Qt::ISODate).toStdString(), std::string(patient), today});
    }
    for (const char* lang : {"uk", "en"}) {
        close_dialogs(w);
        QVERIFY(in_language(w, lang));
        w.page->go(QStringLiteral("/laboratory"));
        auto* tabs = qobject_cast<QTabWidget*>(shown(w, "benchroom_tabs"));
        QVERIFY(tabs);
        tabs->setCurrentIndex(0);
        QVERIFY(click(w, "next_day"));
        QVERIFY(click(w, "prev_day"));
        auto nameless = [&] {
            QList<QWidget*> found;
            for (auto* card : w.page->findChildren<QWidget*>(QStringLiteral("agenda_card")))
                if (card->isVisible() && card->accessibleName().contains(QLatin1String("Nameless")))
                    found << card;
            return found;
        };
        // Drawn once the day's reads have all come back.
        for (int round = 0; round < 5; ++round) {
            QTRY_VERIFY_WITH_TIMEOUT(nameless().size() == 2, kWait);
            QVERIFY(testkit::settle());
            if (nameless().size() == 2) break;
        }
        QList<QWidget*> cards = nameless();
        QCOMPARE(cards.size(), 2);
        // Two cards without a number read apart.
        QVERIFY2(cards[0]->accessibleName() != cards[1]->accessibleName(),
                 qPrintable(cards[0]->accessibleName()));
        QPointer<QWidget> card = cards[0];
        auto* expand = card->findChild<QAbstractButton*>(QStringLiteral("card_expand"));
        QVERIFY(expand);
        w.page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.page.get()));
        expand->setFocus(Qt::TabFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), expand);
        QVERIFY(testkit::settle());
        const QString details = tr_key("btn_details", lang) + QLatin1Char(' ') + card->accessibleName();
        auto states_of = [&] {
            const Answer walked = ask_bus({QStringLiteral("walk"), pid()});
            QStringList states;
            for (const QJsonValue v : QJsonDocument::fromJson(walked.out).array())
                if (v.toObject().value("name").toString() == details)
                    for (const QJsonValue st : v.toObject().value("states").toArray())
                        states << st.toString();
            return states;
        };
        QStringList states = states_of();
        QVERIFY2(states.contains("expandable") && !states.contains("expanded"), qPrintable(states.join(',')));
        QTest::keyClick(expand, Qt::Key_Space);
        QVERIFY2(card, "the agenda was drawn anew");
        auto* revealed = card->findChild<QWidget*>(QStringLiteral("card_details"));
        QTRY_VERIFY(revealed->isVisible());
        QVERIFY(testkit::settle());
        states = states_of();
        QVERIFY2(states.contains("expandable") && states.contains("expanded"), qPrintable(states.join(',')));
        // The revealed buttons read by their card, on the bus.
        const Answer walked = ask_bus({QStringLiteral("walk"), pid()});
        QStringList names;
        for (const QJsonValue v : QJsonDocument::fromJson(walked.out).array())
            names << v.toObject().value("name").toString();
        for (const char* key : {"btn_edit", "btn_internal_invoice"}) {
            const QString name = tr_key(key, lang) + QLatin1Char(' ') + card->accessibleName();
            QVERIFY2(names.contains(name), qPrintable(name));
        }
        QTest::keyClick(expand, Qt::Key_Space);
        QTRY_VERIFY(!revealed->isVisible());
    }
}

// Tab through the agenda's delivery column with a screen reader listening, each key pressed once
// the reader has heard the last stop: every Details button is heard whole inside its column as it
// takes the focus, every card in the order they stand (the overdue ones the column reads a
// screenful at a time included), in both languages and at two window sizes.
void TestAtspiBus::the_agendas_details_stand_in_view_as_the_keyboard_reaches_them() {
    Window& w = *w_;
    const QDate today = QDate::currentDate();
    {
        casestore_test::Sql history(config::DB_HISTORY_PATH());
        for (int i = 1; i <= 40; ++i)
            history.rows(
                "INSERT INTO invoices (invoice_num, date, clinic, doctor, patient, total, date_delivered, "
                "is_delivered) VALUES (?, ?, 'Late', 'Dr Late', ?, 10, ?, 0)",
                {QStringLiteral("LT-%1").arg(i).toStdString(),
                 today.addDays(-40).toString(Qt::ISODate).toStdString(),
                 QStringLiteral("Late Patient %1").arg(i).toStdString(),
                 today.addDays(-1 - i % 28).toString(QStringLiteral("dd.MM.yyyy")).toStdString()});
        for (int i = 1; i <= 18; ++i)
            history.rows(
                "INSERT INTO invoices (invoice_num, date, clinic, doctor, patient, total, date_delivered, "
                "is_delivered) VALUES (?, ?, 'Due', 'Dr Due', ?, 10, ?, 0)",
                {QStringLiteral("DU-%1").arg(i).toStdString(),
                 today.addDays(-5).toString(Qt::ISODate).toStdString(),
                 QStringLiteral("Due Patient %1").arg(i).toStdString(),
                 today.toString(QStringLiteral("dd.MM.yyyy")).toStdString()});
    }
    const QSize before = w.page->size();
    auto cards_in_order = [&](QWidget* column) {
        QList<QWidget*> out;
        auto* list = column->findChild<QVBoxLayout*>(QStringLiteral("col_delivery_list"));
        for (int i = 0; list && i < list->count(); ++i)
            if (QWidget* card = list->itemAt(i)->widget();
                card && card->objectName() == QLatin1String("agenda_card"))
                out << card;
        return out;
    };
    const struct Case {
        const char* lang;
        QSize size;
    } cases[] = {{"uk", QSize(1280, 800)}, {"en", QSize(1366, 970)}};
    for (const Case& c : cases) {
        close_dialogs(w);
        QVERIFY(in_language(w, c.lang));
        w.page->resize(c.size);
        w.page->go(QStringLiteral("/laboratory"));
        auto* tabs = qobject_cast<QTabWidget*>(shown(w, "benchroom_tabs"));
        QVERIFY(tabs);
        tabs->setCurrentIndex(0);
        QVERIFY(click(w, "next_day"));
        QVERIFY(click(w, "prev_day"));
        // Drawn once the day's reads have all come back (each day drawn anew replaces the columns).
        QPointer<QWidget> column;
        for (int round = 0; round < 5; ++round) {
            QTRY_VERIFY_WITH_TIMEOUT(
                (column = shown(w, "col_delivery")) && cards_in_order(column).size() >= 38, kWait);
            QVERIFY(testkit::settle());
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (column && cards_in_order(column).size() >= 38) break;
        }
        QVERIFY(column);
        w.page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.page.get()));
        QScrollArea* area = column->findChild<QScrollArea*>();
        QVERIFY(area);

        QProcess reader;
        QByteArray said;
        QVERIFY(start_reader(reader, {QStringLiteral("focus-steps"), pid()}, said));
        said.remove(0, 6);
        // What the reader says of the next stop, once it has said it.
        auto heard = [&]() -> QJsonObject {
            if (!QTest::qWaitFor([&] { return (said += reader.readAllStandardOutput()).contains('\n'); },
                                 20000))
                return {};
            const QByteArray line = said.left(said.indexOf('\n'));
            said.remove(0, line.size() + 1);
            return QJsonDocument::fromJson(line).object();
        };
        cards_in_order(column)
            .first()
            ->findChild<QWidget*>(QStringLiteral("card_expand"))
            ->setFocus(Qt::TabFocusReason);
        QJsonObject stop = heard();
        QStringList reached, faults;
        for (int press = 0; press < 200; ++press) {
            QWidget* focused = QApplication::focusWidget();
            if (!focused || !column->isAncestorOf(focused)) break;
            QVERIFY2(!stop.isEmpty(), qPrintable(QStringLiteral("nothing heard for %1").arg(where(focused))));
            if (focused->objectName() == QLatin1String("card_expand")) {
                QCOMPARE(stop.value("name").toString(), focused->accessibleName());
                reached << focused->accessibleName();
                const QJsonArray box = stop.value("extents").toArray();
                const QRect heard_at(box[0].toInt(), box[1].toInt(), box[2].toInt(), box[3].toInt());
                const QRect column_at(area->viewport()->mapToGlobal(QPoint(0, 0)), area->viewport()->size());
                if (!column_at.contains(heard_at))
                    faults << QStringLiteral("%1 heard at y %2..%3, the column shows %4..%5")
                                  .arg(focused->accessibleName())
                                  .arg(heard_at.top())
                                  .arg(heard_at.bottom())
                                  .arg(column_at.top())
                                  .arg(column_at.bottom());
            }
            // A screenful the keyboard asked for has come and stands laid out before the next key.
            QVERIFY(testkit::settle());
            for (int turn = 0; turn < 3; ++turn) QApplication::processEvents();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            stop = heard();
        }
        // It ends as its input closes; the event loop runs meanwhile, to answer what it still asks.
        reader.closeWriteChannel();
        QVERIFY(QTest::qWaitFor([&] { return reader.state() == QProcess::NotRunning; }, kWait));
        QStringList standing;
        for (QWidget* card : cards_in_order(column))
            standing << card->findChild<QWidget*>(QStringLiteral("card_expand"))->accessibleName();
        QVERIFY2(standing.size() >= 58, qPrintable(QString::number(standing.size())));
        QCOMPARE(reached, standing);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    }
    w.page->resize(before);
}

// The editor's stage-date calendars are built hidden with the window and follow its language; a
// screen reader hears none of their days then, only the control the keyboard is on.
void TestAtspiBus::the_hidden_calendars_are_never_heard() {
    QString why;
    const std::function<void()> acts[] = {
        [this] {  // the window as a user starts it
            w_.reset();
            w_ = std::make_unique<Window>(QStringLiteral(QUORVEL_SCREENS_DIR));
            QVERIFY(w_->start());
            w_->page->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(w_->page.get()));
        },
        [this] { QVERIFY(in_language(*w_, "en")); },
        [this] { QVERIFY(in_language(*w_, "uk")); },
    };
    for (const auto& act : acts) {
        // Then a Tab, whose stop the reader must hear: it listened all along.
        const QJsonArray heard = every_focus(
            [&] {
                act();
                QTest::keyClick(w_->page.get(), Qt::Key_Tab);
            },
            &why);
        QVERIFY2(!heard.isEmpty(), qPrintable(why));
        // The language is switched in the settings dialog, whose controls the keyboard may be on
        // (a window manager activates it): no other dialog is heard.
        const QStringList settings = {tr_key("settings_title", "uk"), tr_key("settings_title", "en")};
        for (const QJsonValue v : heard) {
            const QJsonObject stop = v.toObject();
            const QJsonObject window = stop.value("window").toObject();
            QVERIFY2(stop.value("role").toString() != QLatin1String("table cell") &&
                         (window.value("role").toString() != QLatin1String("dialog") ||
                          settings.contains(window.value("name").toString())),
                     qPrintable(told(heard)));
        }
    }
}

// The popups (calendars, a dropdown's list, the row menus) walked over the bus as a screen reader
// meets them, by their focus, in both languages: every control and the popup itself carry a name.
void TestAtspiBus::every_popup_names_its_controls_on_the_bus() {
    Window& w = *w_;
    struct Case {
        const char* route;
        const char* what;
        std::function<QWidget*(Window&)> opener;  // the control that opens it, with the focus
        Qt::Key key;                              // opens it
        Qt::KeyboardModifiers mods = {};
    };
    auto focused = [](QWidget* opener) -> QWidget* {
        if (!opener) return nullptr;
        opener->window()->activateWindow();
        if (!QTest::qWaitForWindowActive(opener->window())) return nullptr;
        opener->setFocus(Qt::TabFocusReason);
        return QTest::qWaitFor([&] { return QApplication::focusWidget() == opener; }, kWait) ? opener
                                                                                             : nullptr;
    };
    auto row_of = [focused](Window& win, const char* table) -> QWidget* {
        auto* view = qobject_cast<QTableView*>(shown(win, table));
        if (!view || !QTest::qWaitFor([&] { return view->model()->rowCount() > 0; }, kWait)) return nullptr;
        view->setCurrentIndex(view->model()->index(0, 1));
        return focused(view);
    };
    const Case cases[] = {
        {"/history", "period start calendar",
         [&](Window& win) { return focused(shown(win, "start_date_btn")); }, Qt::Key_Space},
        {"/outlays", "list period calendar",
         [&](Window& win) { return focused(shown(win, "table_start_date_btn")); }, Qt::Key_Space},
        {"/", "stage date calendar", [&](Window& win) { return focused(shown(win, "btn_received")); },
         Qt::Key_Space},
        {"/", "technician list",
         [&](Window& win) { return focused(shown_combo(win, "technician_dropdown")); }, Qt::Key_Down,
         Qt::AltModifier},
        {"/history", "row menu", [&](Window& win) { return row_of(win, "history_table"); }, Qt::Key_Menu},
        {"/orders", "row menu", [&](Window& win) { return row_of(win, "orders_table"); }, Qt::Key_Menu},
        {"/inventory", "row menu", [&](Window& win) { return row_of(win, "inventory_grid"); }, Qt::Key_Menu},
    };
    QStringList report;
    QStringList faults;
    int popups = 0;
    int controls = 0;
    for (const char* lang : {"uk", "en"}) {
        close_dialogs(w);
        QVERIFY(in_language(w, lang));
        for (const Case& c : cases) {
            const QString where = QStringLiteral("%1 %2 %3").arg(QLatin1String(lang), c.route, c.what);
            w.page->go(QString::fromLatin1(c.route));
            QTRY_VERIFY_WITH_TIMEOUT(w.page->route() == QLatin1String(c.route) && w.page->top_view() &&
                                         w.page->top_view()->isVisible(),
                                     kWait);
            QVERIFY(testkit::settle());
            QWidget* opener = c.opener(w);
            QVERIFY2(opener, qPrintable(where));
            QVERIFY(testkit::settle());
            const PopupWalk walk = walk_popup([&] {
                QTest::keyClick(opener, c.key, c.mods);
                QWidget* popup = nullptr;
                (void)QTest::qWaitFor([&] { return (popup = QApplication::activePopupWidget()) != nullptr; },
                                      kWait);
                // A dropdown's list stands on the bus for its popup, as the box's child.
                if (auto* combo = qobject_cast<QComboBox*>(opener); combo && popup)
                    return static_cast<QWidget*>(combo->view());
                return popup;
            });
            QVERIFY2(walk.ok, qPrintable(where + ": " + walk.unnamed.join('\n')));
            ++popups;
            controls += walk.controls;
            report << QStringLiteral("%1: %2 '%3', %4 controls, %5 unnamed")
                          .arg(where, walk.role, walk.name)
                          .arg(walk.controls)
                          .arg(walk.unnamed.size());
            for (const QString& fault : walk.unnamed) faults << where + QStringLiteral(": ") + fault;
            if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
            QTRY_VERIFY(!QApplication::activePopupWidget());
        }
    }
    qInfo().noquote() << report.join('\n');
    qInfo().noquote() << QStringLiteral("%1 popups walked in two languages, %2 controls, %3 unnamed")
                             .arg(popups)
                             .arg(controls)
                             .arg(faults.size());
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
}

namespace {
// The screen at `route`, shown.
bool on_screen(Window& w, const char* route) {
    w.page->go(QString::fromLatin1(route));
    return QTest::qWaitFor(
        [&] {
            return w.page->route() == QLatin1String(route) && w.page->top_view() &&
                   w.page->top_view()->isVisible();
        },
        kWait);
}

// Every popup closed, the innermost first.
void close_popups() {
    for (int i = 0; i < 5 && QApplication::activePopupWidget(); ++i) {
        QApplication::activePopupWidget()->close();
        QTest::qWait(50);
    }
}

// The calendar that Space on the date button `name` opens, its days with the focus.
QCalendarWidget* open_calendar(Window& w, const char* name) {
    QWidget* button = with_focus(shown(w, name));
    if (!button) return nullptr;
    QTest::keyClick(button, Qt::Key_Space);
    QCalendarWidget* calendar = nullptr;
    QTest::qWaitFor(
        [&] {
            QWidget* popup = QApplication::activePopupWidget();
            calendar = popup ? popup->findChild<QCalendarWidget*>() : nullptr;
            return calendar && calendar->isAncestorOf(QApplication::focusWidget());
        },
        kWait);
    return calendar;
}

// Opens a menu by `open` and, once it has stood open for `wait` ms (a reader has heard it by then),
// runs `in_menu` on it, which closes it. A menu a tool button opens runs in an event loop of its
// own, in which the key that opens it stays until it closes: this acts from within that loop.
// False when no menu opened.
bool in_open_menu(const std::function<void()>& open, const std::function<void(QMenu*)>& in_menu, int wait) {
    QTimer watch;
    watch.setInterval(50);
    QElapsedTimer since;
    QMenu* menu = nullptr;
    bool done = false;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto* now = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (done || !now) return;
        if (now != menu) {
            menu = now;
            since.start();
            return;
        }
        if (since.elapsed() < wait) return;
        done = true;
        watch.stop();
        in_menu(menu);
    });
    watch.start();
    open();
    return QTest::qWaitFor([&] { return done; }, kWait);
}

// What was heard: "role 'name'" in its holder, for a failure's message.
QString heard_text(const QJsonObject& heard, const QString& why = {}) {
    const QJsonArray chain = heard.value("chain").toArray();
    const QJsonObject holder = chain.isEmpty() ? QJsonObject() : chain.first().toObject();
    return QStringLiteral("heard %1 '%2' in %3 '%4' %5")
        .arg(heard.value("role").toString(), heard.value("name").toString(), holder.value("role").toString(),
             holder.value("name").toString(), why);
}

// The name of the holder of what was heard (the menu of an entry, the list of an item, the grid of
// a cell).
QString holder_name(const QJsonObject& heard) {
    const QJsonArray chain = heard.value("chain").toArray();
    return chain.isEmpty() ? QString() : chain.first().toObject().value("name").toString();
}
}  // namespace

// A menu opened by the keyboard is heard at once on an entry, in a menu that has a name, and the
// entry says what it does, in both languages: the history's stage filter (Space on its button, on
// its first stage), a calendar's month menu (Space on the month, on the shown month) and the
// history row's menu (its first entry changes the payment's status).
void TestAtspiBus::every_menu_is_heard_at_once_on_an_entry_named_by_what_it_does() {
    Window& w = *w_;
    const struct Case {
        const char* what;
        std::function<QWidget*(Window&)> opener;  // the control that opens the menu, with the focus
        Qt::Key key;
        std::function<QString(const char* lang, QWidget* opener)> entry;  // heard first
    } cases[] = {
        {"stage filter", [](Window& win) { return with_focus(shown(win, "delivery_filter_btn")); },
         Qt::Key_Space, [](const char* lang, QWidget*) { return tr_key("filter_all_stages", lang); }},
        {"calendar's months",
         [](Window& win) -> QWidget* {
             QCalendarWidget* calendar = open_calendar(win, "start_date_btn");
             return calendar ? with_focus(calendar->findChild<QToolButton*>("qt_calendar_monthbutton"))
                             : nullptr;
         },
         Qt::Key_Space,
         [](const char*, QWidget* opener) { return static_cast<QToolButton*>(opener)->text(); }},
        {"row menu",
         [](Window& win) -> QWidget* {
             auto* view = qobject_cast<QTableView*>(shown(win, "history_table"));
             if (!view || !QTest::qWaitFor([&] { return view->model()->rowCount() > 0; }, kWait))
                 return nullptr;
             view->setCurrentIndex(view->model()->index(0, 2));
             return with_focus(view);
         },
         Qt::Key_Menu, [](const char* lang, QWidget*) { return tr_key("change_payment_status", lang); }},
    };
    for (const char* lang : {"uk", "en"}) {
        close_dialogs(w);
        QVERIFY(in_language(w, lang));
        for (const Case& c : cases) {
            const QString where = QStringLiteral("%1 %2").arg(QLatin1String(lang), QLatin1String(c.what));
            QVERIFY2(on_screen(w, "/history"), qPrintable(where));
            QVERIFY(testkit::settle());
            QWidget* opener = c.opener(w);
            QVERIFY2(opener, qPrintable(where));
            QVERIFY(testkit::settle());
            QString why;
            QMenu* menu = nullptr;
            // The menu stands open until the reader has heard where its speech ends.
            const QJsonObject heard = next_focus(
                [&] {
                    (void)in_open_menu([&] { QTest::keyClick(opener, c.key); },
                                       [&](QMenu* open) {
                                           menu = open;
                                           QTest::keyClick(open, Qt::Key_Escape);
                                       },
                                       2500);
                },
                {}, &why, true);
            QVERIFY2(menu, qPrintable(where));
            const QString entry = c.entry(lang, opener);
            QVERIFY2(heard.value("role").toString() == QLatin1String("menu item") &&
                         heard.value("name").toString() == entry && !holder_name(heard).trimmed().isEmpty(),
                     qPrintable(where + QStringLiteral(": ") + heard_text(heard, why) +
                                QStringLiteral(", not '") + entry + QStringLiteral("' in a named menu")));
            close_popups();
            QTRY_VERIFY(!QApplication::activePopupWidget());
        }
    }
}

// A calendar's month and year chosen by keys give the keyboard back to the days, in both languages:
// a month taken from the month button's menu (Space, an arrow, Return) and a year typed in the year's
// field (Return) turn the page to it, and Escape in the field leaves the page shown. The reader hears
// the day's cell of the page then shown, in a grid named by that day, and no cell under another
// day's name; the year's field is heard by its name as it takes the keyboard.
void TestAtspiBus::a_calendars_month_and_year_by_keys_are_heard_on_the_new_page() {
    Window& w = *w_;
    enum class Way { month_menu, year_typed, year_left };
    const struct Case {
        const char* what;
        Way way;
    } cases[] = {{"month by keys", Way::month_menu},
                 {"year by Return", Way::year_typed},
                 {"year by Escape", Way::year_left}};
    // The calendars of the program: a date button's and a stage date's.
    const struct Opener {
        const char* route;
        const char* button;
    } openers[] = {{"/history", "start_date_btn"}, {"/", "btn_received"}};
    // The day of `day`'s number in the month of `year` and `month` (its last, when it has fewer).
    auto same_day_in = [](const QDate& day, int year, int month) {
        const QDate first(year, month, 1);
        return first.addDays(std::min(day.day(), first.daysInMonth()) - 1);
    };
    for (const char* lang : {"uk", "en"}) {
        close_dialogs(w);
        QVERIFY(in_language(w, lang));
        for (const Opener& o : openers)
            for (const Case& c : cases) {
                const QString where =
                    QStringLiteral("%1 %2 %3")
                        .arg(QLatin1String(lang), QLatin1String(o.button), QLatin1String(c.what));
                QVERIFY2(on_screen(w, o.route), qPrintable(where));
                QVERIFY(testkit::settle());
                auto* button = qobject_cast<ui::DateButton*>(shown(w, o.button));
                const QDate was = button ? button->date() : QDate();
                QCalendarWidget* calendar = open_calendar(w, o.button);
                QVERIFY2(calendar, qPrintable(where));
                auto* days = calendar->findChild<QTableView*>(QStringLiteral("qt_calendar_calendarview"));
                QVERIFY2(days, qPrintable(where));
                const QDate shown_day = calendar->selectedDate();
                QDate expected = shown_day;
                QString why;
                QJsonArray heard;
                // Until the page shows the day expected, with the keyboard on its grid.
                auto landed = [&] {
                    (void)QTest::qWaitFor(
                        [&] { return calendar->selectedDate() == expected && days->hasFocus(); }, kWait);
                };
                if (c.way == Way::month_menu) {
                    // The month before, or after January.
                    const bool back = shown_day.month() > 1;
                    expected = same_day_in(shown_day, shown_day.year(), shown_day.month() + (back ? -1 : 1));
                    QWidget* month = with_focus(calendar->findChild<QToolButton*>("qt_calendar_monthbutton"));
                    QVERIFY2(month, qPrintable(where));
                    QVERIFY(testkit::settle());
                    bool opened = false;
                    heard = every_focus(
                        [&] {
                            opened = in_open_menu([&] { QTest::keyClick(month, Qt::Key_Space); },
                                                  [&](QMenu* menu) {
                                                      QTest::keyClick(menu, back ? Qt::Key_Up : Qt::Key_Down);
                                                      QTest::keyClick(menu, Qt::Key_Return);
                                                  },
                                                  500);
                            landed();
                        },
                        &why);
                    QVERIFY2(opened, qPrintable(where));
                } else {
                    const bool typed = c.way == Way::year_typed;
                    if (typed) expected = same_day_in(shown_day, shown_day.year() - 1, shown_day.month());
                    QWidget* year_button =
                        with_focus(calendar->findChild<QToolButton*>("qt_calendar_yearbutton"));
                    auto* year = calendar->findChild<QSpinBox*>(QStringLiteral("qt_calendar_yearedit"));
                    QVERIFY2(year_button && year, qPrintable(where));
                    QVERIFY(testkit::settle());
                    const QJsonArray opened = every_focus(
                        [&] {
                            QTest::keyClick(year_button, Qt::Key_Space);
                            (void)QTest::qWaitFor([&] { return year->hasFocus(); }, kWait);
                        },
                        &why);
                    QVERIFY2(year->hasFocus(), qPrintable(where));
                    const QJsonObject field = opened.isEmpty() ? QJsonObject() : opened.last().toObject();
                    QVERIFY2(field.value("role").toString() == QLatin1String("spin button") &&
                                 field.value("name").toString() == tr_key("calendar_year", lang),
                             qPrintable(where + QStringLiteral(": the year's field heard as ") +
                                        told(opened) + why));
                    QTest::keyClicks(year, QString::number(shown_day.year() - 1));
                    heard = every_focus(
                        [&] {
                            QTest::keyClick(year, typed ? Qt::Key_Return : Qt::Key_Escape);
                            landed();
                        },
                        &why);
                }
                QVERIFY2(calendar->selectedDate() == expected && days->hasFocus(),
                         qPrintable(where + QStringLiteral(": on %1, not %2, the keyboard on %3")
                                                .arg(calendar->selectedDate().toString(Qt::ISODate),
                                                     expected.toString(Qt::ISODate),
                                                     realwindow::where(QApplication::focusWidget()))));
                const QLocale locale = calendar->locale();
                const QString grid = calendar->accessibleName() + QStringLiteral(": ") +
                                     locale.toString(expected, QLocale::LongFormat);
                // The keyboard rests on the day's cell in its grid, and every cell heard on the way is
                // that one: a day of a page turned to reads with its month, never alone.
                QStringList cell{locale.toString(expected, QStringLiteral("d MMMM yyyy"))};
                if (expected.month() == shown_day.month() && expected.year() == shown_day.year())
                    cell << QString::number(expected.day());
                const QJsonObject last = heard.isEmpty() ? QJsonObject() : heard.last().toObject();
                QVERIFY2(last.value("role").toString() == QLatin1String("table cell"),
                         qPrintable(where + QStringLiteral(": ") + heard_text(last, why) +
                                    QStringLiteral(", not the day's cell; heard ") + told(heard)));
                for (const QJsonValue v : heard)
                    QVERIFY2(v.toObject().value("role").toString() != QLatin1String("table cell") ||
                                 (cell.contains(v.toObject().value("name").toString()) &&
                                  holder_name(v.toObject()) == grid),
                             qPrintable(where + QStringLiteral(": ") + heard_text(v.toObject()) +
                                        QStringLiteral(", not '") + cell.join(QStringLiteral("' or '")) +
                                        QStringLiteral("' in '") + grid + QStringLiteral("'; heard ") +
                                        told(heard)));
                // Escape on the days closes the calendar, a date button's date as it was.
                QTest::keyClick(days, Qt::Key_Escape);
                QTRY_VERIFY2(!QApplication::activePopupWidget(), qPrintable(where));
                if (button) QCOMPARE(button->date(), was);
            }
    }
}

// The dropdowns that show no caption read as one and open a list named by it, in both languages:
// the clinic desk's clinic, the laboratory prices' technician and the work split's technician of a
// row. The box is heard by that name
// as it takes the focus, and Alt+Down is heard on an entry of the list that has the name.
void TestAtspiBus::every_dropdown_without_a_caption_reads_and_opens_by_one() {
    Window& w = *w_;
    const struct Case {
        const char* route;
        const char* what;
        std::function<QComboBox*(Window&)> box;  // shown
        const char* caption;
    } cases[] = {
        {"/clinicdesk", "clinic selector", [](Window& win) { return shown_combo(win, "clinic_dropdown"); },
         "clinic_label"},
        {"/laboratory", "technician selector",
         [](Window& win) -> QComboBox* {
             auto* tabs = qobject_cast<QTabWidget*>(shown(win, "benchroom_tabs"));
             if (!tabs) return nullptr;
             tabs->setCurrentIndex(1);
             return shown_combo(win, "tech_dd");
         },
         "select_technician"},
        {"/", "work split's technician",
         [](Window& win) -> QComboBox* {
             QComboBox* combo = shown_combo(win, "technician_dropdown");
             const int at = combo ? combo->findData(QStringLiteral("MULTIPLE")) : -1;
             if (at < 0) return nullptr;
             combo->setCurrentIndex(at);
             emit combo->activated(at);
             QDialog* split = open_dialog(win);
             auto* tech = split ? split->findChild<ui::Dropdown*>(QStringLiteral("dist_tech")) : nullptr;
             return tech ? tech->combo() : nullptr;
         },
         "technician_label"},
    };
    for (const char* lang : {"uk", "en"}) {
        QVERIFY(in_language(w, lang));
        for (const Case& c : cases) {
            close_dialogs(w);
            const QString where = QStringLiteral("%1 %2").arg(QLatin1String(lang), QLatin1String(c.what));
            const QString caption = tr_key(c.caption, lang);
            QVERIFY2(on_screen(w, c.route), qPrintable(where));
            QVERIFY(testkit::settle());
            QComboBox* box = c.box(w);
            QVERIFY2(box && box->count() > 0, qPrintable(where));
            QVERIFY(testkit::settle());
            // The box reads as its caption.
            const Answer answer = ask_bus({QStringLiteral("combos"), pid()});
            QVERIFY2(answer.status == 0, answer.err.constData());
            QStringList names;
            for (const QJsonValue v : QJsonDocument::fromJson(answer.out).array())
                names << v.toObject().value("name").toString();
            QVERIFY2(names.contains(caption),
                     qPrintable(where + QStringLiteral(": no box reads '") + caption +
                                QStringLiteral("' among ") + names.join(QStringLiteral(", "))));
            QVERIFY(with_focus(box));
            QVERIFY(testkit::settle());
            QString why;
            const QJsonObject heard = next_focus(
                [&] {
                    QTest::keyClick(box, Qt::Key_Down, Qt::AltModifier);
                    (void)QTest::qWaitFor([&] { return box->view()->isVisible(); }, kWait);
                },
                {}, &why, true);
            QVERIFY2(box->view()->isVisible(), qPrintable(where));
            QVERIFY2(
                heard.value("role").toString() == QLatin1String("list item") && holder_name(heard) == caption,
                qPrintable(where + QStringLiteral(": ") + heard_text(heard, why) +
                           QStringLiteral(", not in '") + caption + '\''));
            QTest::keyClick(box->view(), Qt::Key_Escape);
            QTRY_VERIFY(!box->view()->isVisible());
        }
    }
    close_dialogs(w);
}

// Space on an agenda card's Details opens the card and again closes it; each time the reader
// hears the button anew, expanded, then collapsed, in both languages.
void TestAtspiBus::the_agendas_details_are_heard_as_they_open_and_close() {
    Window& w = *w_;
    {
        casestore_test::Sql history(config::DB_HISTORY_PATH());
        history.rows(
            "INSERT INTO invoices (invoice_num, date, clinic, doctor, patient, total, date_received, "
            "is_delivered) VALUES ('EX-1', ?, 'Smile', 'Dr Card', 'Expander Patient', 10, ?, 0)",
            {QDate::currentDate().toString(Qt::ISODate).toStdString(),
             QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy")).toStdString()});
    }
    for (const char* lang : {"uk", "en"}) {
        close_dialogs(w);
        QVERIFY(in_language(w, lang));
        QVERIFY(on_screen(w, "/laboratory"));
        auto* tabs = qobject_cast<QTabWidget*>(shown(w, "benchroom_tabs"));
        QVERIFY(tabs);
        tabs->setCurrentIndex(0);
        QVERIFY(click(w, "next_day"));
        QVERIFY(click(w, "prev_day"));
        QPointer<QWidget> card;
        for (int round = 0; round < 5 && !card; ++round) {
            QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    for (auto* c : w.page->findChildren<QWidget*>(QStringLiteral("agenda_card")))
                        if (c->isVisible() && c->accessibleName().contains(QLatin1String("EX-1"))) card = c;
                    return card != nullptr;
                }(),
                kWait);
            QVERIFY(testkit::settle());
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        QVERIFY(card);
        auto* expand = card->findChild<QAbstractButton*>(QStringLiteral("card_expand"));
        auto* revealed = card->findChild<QWidget*>(QStringLiteral("card_details"));
        QVERIFY(expand && revealed);
        QVERIFY(with_focus(expand));
        QVERIFY(testkit::settle());
        for (const bool open : {true, false}) {
            QString why;
            const QJsonObject heard = next_focus(
                [&] {
                    QTest::keyClick(expand, Qt::Key_Space);
                    (void)QTest::qWaitFor([&] { return revealed->isVisible() == open; }, kWait);
                },
                {}, &why, true);
            QCOMPARE(revealed->isVisible(), open);
            QStringList states;
            for (const QJsonValue v : heard.value("states").toArray()) states << v.toString();
            QVERIFY2(heard.value("name").toString() == expand->accessibleName() &&
                         states.contains(QStringLiteral("expanded")) == open,
                     qPrintable(QStringLiteral("%1 %2: %3 [%4]")
                                    .arg(QLatin1String(lang), open ? "opened" : "closed",
                                         heard_text(heard, why), states.join(','))));
        }
    }
}

namespace {
// The column of `view` whose header reads `title`; -1 for none.
int column_titled(const QTableView* view, const QString& title) {
    for (int column = 0; column < view->model()->columnCount(); ++column)
        if (view->model()
                ->headerData(column, Qt::Horizontal)
                .toString()
                .compare(title, Qt::CaseInsensitive) == 0)
            return column;
    return -1;
}

// Where the cell of `view` at `index` stands on the screen.
QRect cell_place(const QTableView* view, const QModelIndex& index) {
    const QRect cell = view->visualRect(index);
    return {view->viewport()->mapToGlobal(cell.topLeft()), cell.size()};
}

// Whether `heard` is a table cell standing at `place`.
bool is_cell_at(const QJsonObject& heard, const QRect& place) {
    return heard.value("role").toString() == QLatin1String("table cell") &&
           place.contains(heard_place(heard).center());
}

// Whether any of `heard` is a table heard as a whole, none of its cells named.
bool heard_bare_table(const QJsonArray& heard) {
    for (const QJsonValue v : heard)
        if (v.toObject().value("role").toString() == QLatin1String("table")) return true;
    return false;
}
}  // namespace

// The stock grid's unit cell editor, opened by F2 on a Unit cell, is heard as a box named by its
// column with the cell's unit; Alt+Down opens its list under the same name, on that unit; a unit
// picked there by Down and Return is heard as the cell with the new unit, never as the table
// alone, and SAVE stores it. In both languages.
void TestAtspiBus::a_unit_picked_in_the_stock_grid_is_heard_in_its_cell() {
    Window& w = *w_;
    {
        casestore_test::Sql history(config::DB_HISTORY_PATH());
        history.exec("INSERT INTO inventory (name, unit, balance) VALUES ('Unit Wax', 'kg', 3)");
    }
    for (const char* lang : {"uk", "en"}) {
        close_dialogs(w);
        QVERIFY(in_language(w, lang));
        w.page->go(QStringLiteral("/"));
        QVERIFY(on_screen(w, "/inventory"));
        const auto [view, row] = table_row(w, "inventory_grid", QStringLiteral("Unit Wax"));
        QVERIFY2(view, lang);
        const QString caption = tr_key("col_unit", lang);
        const int column = column_titled(view, caption);
        QVERIFY2(column >= 0, lang);
        QVERIFY(testkit::settle());
        const QModelIndex cell = view->model()->index(row, column);
        view->setCurrentIndex(cell);
        QVERIFY(with_focus(view));
        QVERIFY(testkit::settle());
        const QString before = cell.data().toString();

        // F2: the box, by its column's name, with the cell's unit. Alt+Down: its list, by the same
        // name, on that unit; Escape there gives the box back, heard as at first; Alt+Down again.
        QPointer<QComboBox> editor;
        QString why;
        auto check_box = [&](const QJsonObject& heard, const char* key) {
            QStringList read;
            for (const QJsonValue v : heard.value("selected").toArray()) read << v.toString();
            QVERIFY2(editor && editor->hasFocus() &&
                         heard.value("role").toString() == QLatin1String("combo box") &&
                         heard.value("name").toString() == caption && read == QStringList{before},
                     qPrintable(QStringLiteral("%1 %2: %3 reading [%4], not '%5' with '%6'")
                                    .arg(QLatin1String(lang), QLatin1String(key), heard_text(heard, why),
                                         read.join(", "), caption, before)));
        };
        auto open_list = [&] {
            const QJsonObject heard = next_focus(
                [&] {
                    QTest::keyClick(editor, Qt::Key_Down, Qt::AltModifier);
                    (void)QTest::qWaitFor([&] { return editor && editor->view()->isVisible(); }, kWait);
                },
                {}, &why, true);
            QVERIFY2(editor && editor->view()->isVisible(), lang);
            QVERIFY2(
                heard.value("role").toString() == QLatin1String("list item") &&
                    heard.value("name").toString() == before && holder_name(heard) == caption,
                qPrintable(QLatin1String(lang) + QStringLiteral(" Alt+Down: ") + heard_text(heard, why)));
        };
        QJsonObject heard = next_focus(
            [&] {
                QTest::keyClick(view, Qt::Key_F2);
                (void)QTest::qWaitFor(
                    [&] {
                        for (auto* box : view->findChildren<QComboBox*>(QStringLiteral("unit_menu")))
                            if (box->hasFocus()) editor = box;
                        return editor != nullptr;
                    },
                    kWait);
            },
            {}, &why, true);
        check_box(heard, "F2");
        if (QTest::currentTestFailed()) return;
        open_list();
        if (QTest::currentTestFailed()) return;
        QVERIFY(testkit::settle());
        heard = next_focus(
            [&] {
                QTest::keyClick(editor->view(), Qt::Key_Escape);
                (void)QTest::qWaitFor([&] { return editor && !editor->view()->isVisible(); }, kWait);
            },
            {}, &why, true);
        check_box(heard, "Escape");
        if (QTest::currentTestFailed()) return;
        open_list();
        if (QTest::currentTestFailed()) return;

        // Down and Return: the next unit, taken; the reader on the cell with it.
        QAbstractItemView* list = editor->view();
        const int from = list->currentIndex().row();
        QVERIFY2(from + 1 < editor->count(), lang);
        QTest::keyClick(list, Qt::Key_Down);
        QTRY_COMPARE(list->currentIndex().row(), from + 1);
        const QString unit = list->currentIndex().data().toString();
        QVERIFY(testkit::settle());
        const QJsonArray steps = every_focus(
            [&] {
                QTest::keyClick(list, Qt::Key_Return);
                (void)QTest::qWaitFor([&] { return cell.data().toString() == unit && view->hasFocus(); },
                                      kWait);
            },
            &why);
        QCOMPARE(cell.data().toString(), unit);
        QTRY_COMPARE(QApplication::focusWidget(), view);
        // Only the cell, with the unit picked: not the table alone, nor the box, gone by the time a
        // reader reads it (the tool tells an object it could not read).
        bool only_the_cell = !steps.isEmpty() && !why.contains(QLatin1String("atspi_client: "));
        for (const QJsonValue v : steps)
            only_the_cell = only_the_cell && is_cell_at(v.toObject(), cell_place(view, cell)) &&
                            v.toObject().value("name").toString() == unit;
        QVERIFY2(only_the_cell, qPrintable(QStringLiteral("%1: heard %2, not the cell '%3' alone %4")
                                               .arg(QLatin1String(lang), told(steps), unit, why)));

        // By the pointer: a double click opens the editor, a click its list, heard on its unit; the
        // pointer goes to another unit and clicks it. Heard likewise: the cell with that unit, and
        // nothing gone by the time it is read.
        QVERIFY(testkit::settle());
        QPointer<QComboBox> pointed;
        {
            QWidget* top = view->viewport()->window();
            QTest::mouseDClick(top->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                               view->viewport()->mapTo(top, view->visualRect(cell).center()));
        }
        QTRY_VERIFY2(
            [&] {
                for (auto* box : view->findChildren<QComboBox*>(QStringLiteral("unit_menu")))
                    if (box->isVisible()) pointed = box;
                return pointed != nullptr;
            }(),
            lang);
        const QJsonObject listed =
            next_focus([&] { (void)testkit::open_list_by_mouse(pointed); }, {}, &why, true);
        QVERIFY2(pointed && testkit::list_open(pointed) &&
                     listed.value("role").toString() == QLatin1String("list item") &&
                     listed.value("name").toString() == unit,
                 qPrintable(QLatin1String(lang) + QStringLiteral(", the list by the pointer: ") +
                            heard_text(listed, why)));
        int other = -1;
        for (int i = 0; i < pointed->count() && other < 0; ++i)
            if (pointed->itemText(i) != unit) other = i;
        QVERIFY2(other >= 0, lang);
        const QString by_pointer = pointed->itemText(other);
        const QJsonArray clicked = every_focus(
            [&] {
                (void)testkit::pick_by_mouse(pointed, other);
                (void)QTest::qWaitFor(
                    [&] { return cell.data().toString() == by_pointer && view->hasFocus(); }, kWait);
            },
            &why);
        QCOMPARE(cell.data().toString(), by_pointer);
        bool the_cell = !clicked.isEmpty() && !why.contains(QLatin1String("atspi_client: "));
        for (const QJsonValue v : clicked)
            the_cell = the_cell && (v.toObject().value("role").toString() == QLatin1String("list item") ||
                                    (is_cell_at(v.toObject(), cell_place(view, cell)) &&
                                     v.toObject().value("name").toString() == by_pointer));
        QVERIFY2(the_cell && is_cell_at(clicked.last().toObject(), cell_place(view, cell)),
                 qPrintable(QStringLiteral(
                                "%1, by the pointer: heard %2, not the cell '%3' last and nothing gone %4")
                                .arg(QLatin1String(lang), told(clicked), by_pointer, why)));

        // SAVE stores it.
        QVERIFY(click(w, "btn_save"));
        QTRY_VERIFY2_WITH_TIMEOUT(casestore_test::Sql(config::DB_HISTORY_PATH())
                                          .value("SELECT unit FROM inventory WHERE name = 'Unit Wax'")
                                          .as_text() == by_pointer.toStdString(),
                                  lang, kWait);
    }
}

// A dialog opened from a row's menu by the keyboard (the Menu key, arrows, Return) takes the
// focus without the table being heard as a whole meanwhile; Escape in it puts the reader first on
// the cell the menu was opened from. The history's notes and deletion, the orders' deletion and
// the stock's "Add to stock" with an edit unsaved (which asks first), on rows 0 and 11, in both
// languages.
void TestAtspiBus::a_dialog_from_a_rows_menu_is_heard_in_it_and_then_on_the_cell() {
    Window& w = *w_;
    store_twelve_rows("D", "Dialog");
    {
        casestore_test::Sql history(config::DB_HISTORY_PATH());
        for (int i = 0; i < 12; ++i)
            history.rows("INSERT INTO inventory (name, unit, balance) VALUES (?, 'g', 4)",
                         {QStringLiteral("Dialog Wax %1").arg(i, 2, 10, QLatin1Char('0')).toStdString()});
    }
    const struct Case {
        const char* route;
        const char* table;
        int column;          // the cell the menu is opened from
        const char* entry;   // the menu entry's object name; empty: the first entry
        const char* dialog;  // its object name
        bool edit_first;     // an edit of the row's name is left unsaved first
    } cases[] = {
        {"/history", "history_table", 2, "notes_btn", "notes_dlg", false},
        {"/history", "history_table", 2, "delete_btn", "del_invoice_dlg", false},
        {"/orders", "orders_table", 1, "orders_delete", "delete_confirm_dlg", false},
        {"/inventory", "inventory_grid", 1, "", "dlg_discard", true},
    };
    for (const char* lang : {"uk", "en"}) {
        QVERIFY(in_language(w, lang));
        for (const Case& c : cases) {
            for (const int row : {0, 11}) {
                close_dialogs(w);
                const QString where =
                    QStringLiteral("%1 %2 %3 row %4")
                        .arg(QLatin1String(lang), QLatin1String(c.route), QLatin1String(c.dialog))
                        .arg(row);
                w.page->go(QStringLiteral("/"));
                QVERIFY2(on_screen(w, c.route), qPrintable(where));
                QTableView* view = nullptr;
                QTRY_VERIFY2_WITH_TIMEOUT(
                    (view = qobject_cast<QTableView*>(shown(w, c.table))) && view->model()->rowCount() > 11,
                    qPrintable(where), kWait);
                QVERIFY(testkit::settle());
                view->setCurrentIndex(view->model()->index(row, c.column));
                QVERIFY(with_focus(view));
                if (c.edit_first) {
                    QTest::keyClick(view, Qt::Key_F2);
                    QLineEdit* name = nullptr;
                    QTRY_VERIFY2((name = qobject_cast<QLineEdit*>(QApplication::focusWidget())),
                                 qPrintable(where));
                    QTest::keyClick(name, Qt::Key_End);
                    QTest::keyClicks(name, QStringLiteral(" x"));
                    QTest::keyClick(name, Qt::Key_Return);
                    QTRY_VERIFY2(view->currentIndex().data().toString().endsWith(QLatin1String(" x")) &&
                                     view->hasFocus(),
                                 qPrintable(where));
                }
                QCOMPARE(view->currentIndex().row(), row);
                QVERIFY(testkit::settle());
                const QModelIndex current = view->currentIndex();
                const QRect place = cell_place(view, current);

                // The menu by the Menu key, its entry by arrows.
                QTest::keyClick(view, Qt::Key_Menu);
                QMenu* menu = nullptr;
                QTRY_VERIFY2((menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())),
                             qPrintable(where));
                QVERIFY(testkit::settle());
                for (int i = 0;
                     i < menu->actions().size() && *c.entry &&
                     (!menu->activeAction() || menu->activeAction()->objectName() != QLatin1String(c.entry));
                     ++i) {
                    const QAction* was = menu->activeAction();
                    QTest::keyClick(menu, Qt::Key_Down);
                    QTRY_VERIFY2(menu->activeAction() != was, qPrintable(where));
                }
                QVERIFY2(menu->activeAction() &&
                             (!*c.entry || menu->activeAction()->objectName() == QLatin1String(c.entry)),
                         qPrintable(where));
                QVERIFY(testkit::settle());

                // Return: the dialog takes the focus, the table is never heard alone meanwhile.
                QString why;
                QPointer<QDialog> dialog;
                const QJsonArray opening = every_focus(
                    [&] {
                        QTest::keyClick(menu, Qt::Key_Return);
                        (void)QTest::qWaitFor(
                            [&] {
                                for (QDialog* d : w.page->dialogs())
                                    if (d->isVisible() && d->objectName() == QLatin1String(c.dialog) &&
                                        d != dialog) {
                                        dialog = d;
                                        // What a window manager does with a new window (the session may
                                        // run none).
                                        dialog->activateWindow();
                                    }
                                return dialog && dialog->isActiveWindow() &&
                                       dialog->isAncestorOf(QApplication::focusWidget());
                            },
                            kWait);
                    },
                    &why);
                QVERIFY2(dialog, qPrintable(where));
                const QJsonObject in_dialog = opening.isEmpty() ? QJsonObject() : opening.last().toObject();
                QVERIFY2(!heard_bare_table(opening) &&
                             in_dialog.value("window").toObject().value("role").toString() ==
                                 QLatin1String("dialog"),
                         qPrintable(where + QStringLiteral(" opened: heard ") + told(opening) + ' ' + why));

                // Escape: the cell the menu was opened from, first.
                QVERIFY(testkit::settle());
                const QJsonArray closing = every_focus(
                    [&] {
                        QTest::keyClick(dialog->focusWidget() ? dialog->focusWidget() : dialog.data(),
                                        Qt::Key_Escape);
                        (void)QTest::qWaitFor(
                            [&] { return (!dialog || !dialog->isVisible()) && view->hasFocus(); }, kWait);
                    },
                    &why);
                QVERIFY2(!dialog || !dialog->isVisible(), qPrintable(where));
                QTRY_COMPARE(QApplication::focusWidget(), view);
                QCOMPARE(view->currentIndex(), current);
                const QJsonObject back = closing.isEmpty() ? QJsonObject() : closing.first().toObject();
                QVERIFY2(
                    is_cell_at(back, place) && back.value("name").toString() == current.data().toString(),
                    qPrintable(where + QStringLiteral(" closed: heard ") + told(closing) +
                               QStringLiteral(", not first the cell '") + current.data().toString() +
                               QStringLiteral("' ") + why));
            }
        }
    }
    close_dialogs(w);
    w.page->go(QStringLiteral("/"));
}

// The history's payment confirmed by the keyboard (the row's menu, its payment entry, Enter in the
// amount): the reader is back on the row's cell, and nothing it was told of is gone by the time it
// reads it, in both languages.
void TestAtspiBus::a_payment_confirmed_is_heard_on_its_rows_cell_with_nothing_gone() {
    Window& w = *w_;
    for (const char* lang : {"uk", "en"}) {
        close_dialogs(w);
        QVERIFY(in_language(w, lang));
        w.page->go(QStringLiteral("/"));
        QVERIFY(on_screen(w, "/history"));
        const auto [view, row] = table_row(w, "history_table", QStringLiteral("Olena Bus"));
        QVERIFY2(view, lang);
        QVERIFY(testkit::settle());
        view->setCurrentIndex(view->model()->index(row, 2));
        QVERIFY(with_focus(view));
        QVERIFY(testkit::settle());
        const QModelIndex current = view->currentIndex();
        const QRect place = cell_place(view, current);
        QTest::keyClick(view, Qt::Key_Menu);
        QMenu* menu = nullptr;
        QTRY_VERIFY2((menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())), lang);
        for (int i = 0;
             i < menu->actions().size() &&
             (!menu->activeAction() || menu->activeAction()->objectName() != QLatin1String("paid_cb"));
             ++i) {
            const QAction* was = menu->activeAction();
            QTest::keyClick(menu, Qt::Key_Down);
            QTRY_VERIFY2(menu->activeAction() != was, lang);
        }
        QVERIFY2(menu->activeAction() && menu->activeAction()->objectName() == QLatin1String("paid_cb"),
                 lang);
        QTest::keyClick(menu, Qt::Key_Return);
        QDialog* dialog = dialog_named(QStringLiteral("paid_status_dlg"));
        QVERIFY2(dialog, lang);
        dialog->activateWindow();  // what a window manager does with a new window
        QTRY_VERIFY2(dialog->isActiveWindow() && dialog->isAncestorOf(QApplication::focusWidget()), lang);
        QVERIFY(testkit::settle());
        QString why;
        const QJsonArray heard = every_focus(
            [&] {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
                (void)QTest::qWaitFor([&] { return !dialog->isVisible() && view->hasFocus(); }, kWait);
            },
            &why);
        QVERIFY2(!dialog->isVisible(), lang);
        QTRY_COMPARE(QApplication::focusWidget(), view);
        const QJsonObject back = heard.isEmpty() ? QJsonObject() : heard.first().toObject();
        QVERIFY2(is_cell_at(back, place) && !why.contains(QLatin1String("atspi_client: ")),
                 qPrintable(QLatin1String(lang) + QStringLiteral(": heard ") + told(heard) +
                            QStringLiteral(", not first the row's cell with nothing gone ") + why));
    }
    close_dialogs(w);
    w.page->go(QStringLiteral("/"));
}

QTEST_MAIN(TestAtspiBus)
#include "test_atspi_bus.moc"
