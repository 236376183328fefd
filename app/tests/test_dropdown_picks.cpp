// Every dropdown of the window, its dialogs and every screen, in one table: an entry picked from the
// open list, by the pointer (a click on the box, a click on the entry's rectangle in the popup) and
// by the keys (Alt+Down, the arrows, Return), from a box that shows nothing and from one that shows
// a value, is taken: the box shows it, assistive tools read it as the box's value, the dropdown
// reports the choice once and the screen does what the choice asks. A temp data folder with a few
// rows in every store, the real screen modules, offscreen; only real clicks and keys pick.
// Run inside atspi_session.py, on a display with a real AT-SPI bus, the keys come from the
// display's keyboard and each pick is also read by a screen reader in another process: the box
// reads the picked entry there, and the reader, which hears every focus, ends its speech after the
// pick on the picked entry said as what was chosen.
#include <QAbstractItemView>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <functional>
#include <map>
#include <memory>

#include "config/config.h"
#include "database/database.h"
#include "database/history_tables.h"
#include "database/queries.h"
#include "invoicing/draft.h"
#include "mainwindow/editor.h"
#include "mainwindow/shell.h"
#include "seeded_window.h"
#include "store_env/store_env.h"
#include "testkit/atspi_bus.h"
#include "testkit/dropdown_pick.h"
#include "testkit/settle.h"
#include "ui/page.h"
#include "vaultkeeper/settings.h"

using realwindow::where;
using realwindow::Window;

namespace {

enum class Road { mouse, keys };

const char* road_name(Road road) { return road == Road::mouse ? "mouse" : "keys"; }

// The processes each technician of the seeded roster has prices for.
const std::map<QString, QStringList> kProcesses = {
    {QStringLiteral("Anna"), {QStringLiteral("Crown"), QStringLiteral("Model")}},
    {QStringLiteral("Bob"), {QStringLiteral("Glaze"), QStringLiteral("Polish")}},
};

// A clinic's doctor's address, by the clinic's table.
const std::map<QString, QString> kDoctorAddress = {
    {QStringLiteral("Bright_Smile"), QStringLiteral("hanna@bright.test")},
    {QStringLiteral("City_Dent"), QStringLiteral("oleh@city.test")},
};

// What `map` holds for `key` (a clinic may be named with blanks for its table's underscores).
template <class T>
T held(const std::map<QString, T>& map, QString key) {
    auto it = map.find(key);
    if (it == map.end()) it = map.find(key.replace(QLatin1Char(' '), QLatin1Char('_')));
    return it == map.end() ? T() : it->second;
}

void seed_stores() {
    casestore_test::Sql main(config::DB_PATH());
    main.exec(
        "DELETE FROM My_Info; INSERT INTO My_Info (\"My Name\", currency, language, tooth_system, "
        "technicians) "
        "VALUES ('Quorvel Lab', '$', 'en', 'ISO', 'Anna, Bob')");
    main.exec(
        "CREATE TABLE Tech_Processes (id INTEGER PRIMARY KEY AUTOINCREMENT, technician TEXT, process_name "
        "TEXT, "
        "price REAL);"
        "INSERT INTO Tech_Processes (technician, process_name, price) VALUES ('Anna', 'Crown', 150), "
        "('Anna', 'Model', 20), ('Bob', 'Glaze', 10), ('Bob', 'Polish', 5)");
    main.exec(
        "CREATE TABLE \"Bright_Smile\" (id INTEGER PRIMARY KEY, \"Work\" TEXT, \"Unit Price (USD)\" REAL, "
        "\"Address\" TEXT, \"Doctor\" TEXT, \"Doctor Email\" TEXT);"
        "INSERT INTO \"Bright_Smile\" (\"Work\", \"Unit Price (USD)\", \"Address\", \"Doctor\", \"Doctor "
        "Email\") "
        "VALUES ('Crown', 120, 'Lviv', 'Dr Hanna', 'hanna@bright.test'), "
        "('Inlay', 80, 'Lviv', 'Dr Petro', 'hanna@bright.test'), ('Scan', 10, 'Lviv', 'Dr Hanna', NULL)");
    main.exec(
        "CREATE TABLE \"City_Dent\" (id INTEGER PRIMARY KEY, \"Work\" TEXT, \"Unit Price (USD)\" REAL, "
        "\"Address\" TEXT, \"Doctor\" TEXT, \"Doctor Email\" TEXT);"
        "INSERT INTO \"City_Dent\" (\"Work\", \"Unit Price (USD)\", \"Address\", \"Doctor\", \"Doctor "
        "Email\") "
        "VALUES ('Veneer', 95, 'Kyiv', 'Dr Oleh', 'oleh@city.test'), ('Bridge', 300, 'Kyiv', 'Dr Iryna', "
        "NULL)");
    casestore_test::Sql history(config::DB_HISTORY_PATH());
    namespace t = database::history_tables;
    for (const char* create : {t::CREATE_INVOICES, t::CREATE_ITEMS, t::CREATE_OUTLAYS, t::CREATE_INVENTORY,
                               t::CREATE_INVENTORY_LOGS, t::CREATE_RECEIVED_ORDERS})
        history.exec(create);
    history.exec("INSERT INTO inventory (name, unit, balance) VALUES ('Zirconia', 'pcs', 5)");
    // Two backups of each store for the restore lists.
    const QDir backups(QString::fromStdString(vaultkeeper::get_backup_path().string()));
    QDir().mkpath(backups.path());
    for (const char* name :
         {"Backup_Invoices_history_2026-01-01_10-00-00.db", "Backup_Invoices_history_2026-02-01_10-00-00.db",
          "Backup_Virure_zaz_2026-01-01_10-00-00.db", "Backup_Virure_zaz_2026-02-01_10-00-00.db"}) {
        QFile file(backups.filePath(QString::fromLatin1(name)));
        file.open(QIODevice::WriteOnly);
        file.write("backup");
    }
}

}  // namespace

class TestDropdownPicks : public QObject {
    Q_OBJECT
    QTemporaryDir base_;
    std::unique_ptr<Window> w_;
    // On the bus: the screen reader that hears every focus, and what it said so far (a JSON line
    // each).
    QProcess reader_;
    QByteArray heard_;

    // A dropdown and how a user meets it.
    struct Case {
        const char* what;
        // Shows the box (the screen, its tab, the dialog, what must be chosen first) and gives it.
        std::function<QComboBox*(Road)> open;
        // A box that shows a value is made to show nothing by the screen's own controls (none: it
        // always shows one, or only a new place of it is empty, which open gives).
        std::function<void()> empty_it;
        // Empty when the screen did what the choice of (key, text) asks; else what it did not.
        std::function<QString(const QString& key, const QString& text)> reaction;
        std::function<void()> close = {};
        int first_row = 0;  // entries before it open a dialog of their own: picked elsewhere
    };

    invoicing::InvoiceDraft& draft() { return w_->shell->draft(); }
    QWidget* view() { return w_->page->top_view(); }

    // The screen of `route` shown, its reads done.
    bool show(const char* route) {
        if (w_->page->route() != QLatin1String(route)) w_->page->go(QString::fromLatin1(route));
        return QTest::qWaitFor([&] { return view() && view()->isVisible(); }, 15000) && testkit::settle();
    }
    // The shown combo box named `name` below `root`: a dropdown's box, or the combo box itself; the
    // last of its name (a new row's).
    static QComboBox* box_in(QWidget* root, const char* name) {
        QComboBox* found = nullptr;
        if (!root) return nullptr;
        for (auto* dropdown : root->findChildren<ui::Dropdown*>(QString::fromLatin1(name)))
            if (dropdown->isVisible()) found = dropdown->combo();
        for (auto* combo : root->findChildren<QComboBox*>(QString::fromLatin1(name)))
            if (combo->isVisible()) found = combo;
        return found;
    }
    // The box, once shown (a screen shows its controls when its reads are done).
    static QComboBox* shown_box(QWidget* root, const char* name) {
        QComboBox* found = nullptr;
        const bool shown =
            QTest::qWaitFor([&] { return (found = box_in(root, name)) != nullptr; }, testkit::kDisplayWait);
        return shown ? found : nullptr;
    }
    // A click on `widget` once it is shown and enabled (a screen enables its buttons when its reads
    // are done).
    static void click(QWidget* widget) {
        const QPointer<QWidget> target(widget);
        if (QTest::qWaitFor([&] { return target && target->isVisible() && target->isEnabled(); },
                            testkit::kDisplayWait))
            testkit::click_through_window(target, target->rect().center());
    }
    static bool pick(QComboBox* combo, int row, Road road) {
        if (road == Road::keys && testkit::on_bus()) return pick_by_display_keys(combo, row);
        return road == Road::mouse ? testkit::pick_by_mouse(combo, row) : testkit::pick_by_keys(combo, row);
    }
    // On the bus the keys come from the display's keyboard, through the window system as a user's
    // do: Alt+Down on the box with the focus, Down and Up to the entry `row`, Return. True once the
    // list has closed.
    static bool pick_by_display_keys(QComboBox* combo, int row) {
        if (!combo->isVisible() || !combo->isEnabled() || testkit::list_open(combo)) return false;
        if (QApplication::activeWindow() != combo->window()) {
            combo->window()->activateWindow();
            if (!QTest::qWaitForWindowActive(combo->window())) return false;
        }
        combo->setFocus(Qt::TabFocusReason);
        if (!testkit::press_on_display({QStringLiteral("Alt+Down")}) || !testkit::wait_list_shown(combo))
            return false;
        QAbstractItemView* list = combo->view();
        for (int steps = 0; steps <= combo->count() && list->currentIndex().row() != row; ++steps) {
            const QPersistentModelIndex was = list->currentIndex();
            const bool down = !was.isValid() || was.row() < row;
            if (!testkit::press_on_display({down ? QStringLiteral("Down") : QStringLiteral("Up")}))
                return false;
            (void)QTest::qWaitFor([&] { return list->currentIndex() != was; }, testkit::kDisplayWait);
        }
        if (list->currentIndex().row() != row) return false;
        const QPointer<QComboBox> box(combo);
        if (!testkit::press_on_display({QStringLiteral("Return")})) return false;
        return QTest::qWaitFor([box] { return !box || !testkit::list_open(box); }, testkit::kDisplayWait);
    }
    // The tab `index` of the screen's tab widget, clicked on its tab bar.
    void tab(int index) {
        QTabWidget* tabs = nullptr;
        if (!QTest::qWaitFor([&] { return (tabs = view()->findChild<QTabWidget*>()) && tabs->isVisible(); },
                             testkit::kDisplayWait))
            return;
        QTabBar* bar = tabs->tabBar();
        // The bar is clicked again while a click came before its layout.
        for (int i = 0; i < 5 && tabs->currentIndex() != index; ++i) {
            testkit::click_through_window(bar, bar->tabRect(index).center());
            if (QTest::qWaitFor([&] { return tabs->currentIndex() == index; }, 500)) break;
        }
        testkit::settle();
    }
    // The dialog tagged `tag`, once shown.
    QDialog* dialog(const char* tag) {
        QDialog* found = nullptr;
        const bool shown = QTest::qWaitFor(
            [&] {
                found = w_->page->dialog_tagged(QString::fromLatin1(tag));
                return found && found->isVisible();
            },
            testkit::kDisplayWait);
        if (!shown) return nullptr;
        // What a window manager does with a new window (a bus session may run none).
        if (QApplication::activeWindow() != found) {
            found->activateWindow();
            (void)QTest::qWaitFor([&] { return QApplication::activeWindow() == found; }, 5000);
        }
        return found;
    }
    // Escape on the dialog `tag` closes it.
    void close_dialog(const char* tag) {
        QDialog* open = w_->page->dialog_tagged(QString::fromLatin1(tag));
        if (!open || !open->isVisible()) return;
        QPointer<QDialog> guard(open);
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus && open->isAncestorOf(focus) ? focus : open, Qt::Key_Escape);
        if (!QTest::qWaitFor([&] { return !guard || !guard->isVisible(); }, testkit::kDisplayWait))
            qWarning("the dialog %s stays open after Escape", tag);
    }
    // A fault unless `holds` comes true within a few seconds.
    static QString unless(const std::function<bool()>& holds, const QString& fault) {
        return QTest::qWaitFor(holds, testkit::kDisplayWait) ? QString() : fault;
    }
    // The dropdown whose box is `combo` shows `key`.
    static QString shows_key(QComboBox* combo, const QString& key) {
        return combo && combo->currentData().toString() == key
                   ? QString()
                   : QStringLiteral("the box's key is not %1").arg(key);
    }

    std::vector<Case> cases();
    QString run(const Case& c, Road road, bool from_empty, QStringList& covered);
    QString read_on_bus(const QPointer<QComboBox>& box, const QString& text, qsizetype heard_from);

  private slots:
    void initTestCase();
    void cleanupTestCase();
    void every_dropdown_takes_a_pick_from_its_open_list();
};

void TestDropdownPicks::initTestCase() {
    QVERIFY(seededwindow::prepare(base_));
    seed_stores();
    QVERIFY((w_ = seededwindow::start()) != nullptr);
    if (testkit::on_bus()) {
        QVERIFY(testkit::start_reader(reader_, {QStringLiteral("focus-steps"), testkit::bus_pid()}, heard_));
        heard_.remove(0, heard_.indexOf('\n') + 1);
    }
}

void TestDropdownPicks::cleanupTestCase() {
    // The reader ends as its input closes.
    if (reader_.state() != QProcess::NotRunning) {
        reader_.closeWriteChannel();
        if (!QTest::qWaitFor([this] { return reader_.state() == QProcess::NotRunning; }, 5000)) {
            reader_.kill();
            reader_.waitForFinished(5000);
        }
    }
    w_.reset();
}

// A fault unless the screen reader reads the box `box` (null: gone with its pick) as `text` on the
// bus, and heard the pick: the last object it heard take the focus since `heard_from` of what it
// said is the box, or what stands in its place, saying `text`, not an entry of the open list.
QString TestDropdownPicks::read_on_bus(const QPointer<QComboBox>& box, const QString& text,
                                       qsizetype heard_from) {
    QString last;
    auto says_it = [&] {
        heard_ += reader_.readAllStandardOutput();
        const QList<QByteArray> lines = heard_.mid(heard_from).trimmed().split('\n');
        const QJsonObject at = QJsonDocument::fromJson(lines.last()).object();
        last = QString::fromUtf8(lines.last());
        if (at.value("role").toString() == QLatin1String("combo box"))
            return at.value("value").toArray() == QJsonArray{text};
        return at.value("role").toString() != QLatin1String("list item") &&
               at.value("name").toString().contains(text);
    };
    // A bus shared with a loaded machine may hand the events on seconds late.
    if (!QTest::qWaitFor(says_it, 20000))
        return QStringLiteral("the reader's speech ends on %1, not on \"%2\"").arg(last, text);
    if (!box) return {};
    const QRect place(box->mapToGlobal(QPoint(0, 0)), box->size());
    const testkit::Answer answer = testkit::ask_bus({QStringLiteral("combos"), testkit::bus_pid()});
    if (answer.status != 0) return QStringLiteral("the bus was not read: ") + QString::fromUtf8(answer.err);
    for (const QJsonValue v : QJsonDocument::fromJson(answer.out).array()) {
        const QJsonObject combo = v.toObject();
        const QJsonArray e = combo.value("extents").toArray();
        if (e.size() != 4 || QRect(e[0].toInt(), e[1].toInt(), e[2].toInt(), e[3].toInt()) != place) continue;
        if (combo.value("selected").toArray() == QJsonArray{text}) return {};
        return QStringLiteral("the bus reads the box '%1' as %2, not \"%3\"")
            .arg(combo.value("name").toString(),
                 QString::fromUtf8(
                     QJsonDocument(combo.value("selected").toArray()).toJson(QJsonDocument::Compact)),
                 text);
    }
    return QStringLiteral("no combo box stands on the bus at the box's place");
}

std::vector<TestDropdownPicks::Case> TestDropdownPicks::cases() {
    auto editor_box = [this](const char* name) {
        return [this, name](Road) { return show("/") ? box_in(view(), name) : nullptr; };
    };
    auto in_dialog = [this](const char* opener, const char* tag, const char* name) {
        return [this, opener, tag, name](Road) -> QComboBox* {
            if (!show("/")) return nullptr;
            click(w_->find<QWidget>(QString::fromLatin1(opener)));
            return box_in(dialog(tag), name);
        };
    };
    // The work split dialog, opened by the technician choice "several", its last row's box `name`
    // (the first row of a new split shows nothing).
    auto split_box = [this](const char* name) {
        return [this, name](Road road) -> QComboBox* {
            if (!show("/")) return nullptr;
            QComboBox* techs = box_in(view(), "technician_dropdown");
            if (!techs || !pick(techs, techs->findData(QStringLiteral("MULTIPLE")), road)) return nullptr;
            QDialog* split = dialog("dist_dlg");
            if (!split) return nullptr;
            if (QByteArray(name) == "dist_proc") {
                QComboBox* tech = box_in(split, "dist_tech");
                if (!tech || !testkit::pick_by_mouse(tech, tech->findData(QStringLiteral("Bob"))))
                    return nullptr;
            }
            return box_in(split, name);
        };
    };
    // A new stage of the laboratory's template form, its box `name`.
    auto stage_box = [this](const char* name) {
        return [this, name](Road) -> QComboBox* {
            if (!show("/laboratory")) return nullptr;
            tab(2);
            click(view()->findChild<QWidget*>(QStringLiteral("btn_add_stage")));
            if (QByteArray(name) == "stage_proc") {
                QComboBox* tech = box_in(view(), "stage_tech");
                if (!tech || !testkit::pick_by_mouse(tech, tech->findData(QStringLiteral("Anna"))))
                    return nullptr;
                testkit::settle();
            }
            return shown_box(view(), name);
        };
    };
    // A screen left for the editor: shown again, its lists are read anew and start empty.
    auto away = [this] { show("/"); };
    // The new stage removed by its delete button (the only button of its row).
    auto drop_stage = [this] {
        const auto rows = view()->findChildren<QWidget*>(QStringLiteral("stage_row"));
        if (!rows.isEmpty()) click(rows.last()->findChild<QToolButton*>());
        testkit::settle();
    };
    // The processes box next to the technician `tech` box shows the technician's processes.
    auto lists_processes = [](const char* proc_name) {
        return [proc_name](QComboBox* tech, const QString& key) {
            QWidget* row = tech ? tech->parentWidget()->parentWidget() : nullptr;
            return unless(
                [&] {
                    QComboBox* procs = row ? box_in(row, proc_name) : nullptr;
                    QStringList offered;
                    for (int i = 0; procs && i < procs->count(); ++i)
                        offered << procs->itemData(i).toString();
                    return offered == held(kProcesses, key);
                },
                QStringLiteral("the processes of %1 are not offered").arg(key));
        };
    };
    std::vector<Case> out = {
        {"editor: clinic",
         editor_box("clinic_dropdown"),
         {},
         [this](const QString&, const QString& text) {
             return unless([&] { return QString::fromStdString(draft().clinic().name) == text; },
                           QStringLiteral("the invoice's clinic is not %1").arg(text));
         }},
        {"editor: doctor",
         editor_box("doctor_selector"),
         {},
         [this](const QString& key, const QString&) {
             return unless([&] { return QString::fromStdString(draft().doctor()) == key; },
                           QStringLiteral("the invoice's doctor is not %1").arg(key));
         }},
        {"editor: technician",
         editor_box("technician_dropdown"),
         {},
         [this](const QString& key, const QString&) {
             return unless([&] { return QString::fromStdString(draft().technician()) == key; },
                           QStringLiteral("the invoice's technician is not %1").arg(key));
         },
         {},
         2},
        // The work: "+" adds it (a tooth marked first) and leaves the box empty for the next.
        {"editor: work", editor_box("service_dropdown"),
         [this] {
             click(w_->find<QWidget>(QStringLiteral("tooth_11")));
             click(w_->find<QWidget>(QStringLiteral("add_button")));
             testkit::settle();
         },
         [this](const QString& key, const QString&) {
             const auto chosen = draft().selected_service();
             if (!chosen || QString::fromStdString(*chosen) != key)
                 return QStringLiteral("the invoice's work is not %1").arg(key);
             testkit::settle();
             const std::size_t before = draft().items().size();
             click(w_->find<QWidget>(QStringLiteral("tooth_12")));
             click(w_->find<QWidget>(QStringLiteral("add_button")));
             return unless(
                 [&] {
                     return draft().items().size() == before + 1 &&
                            key.startsWith(QString::fromStdString(draft().items().back().name));
                 },
                 QStringLiteral("\"+\" does not add %1").arg(key));
         },
         [this] { w_->shell->editor()->reset_invoice(false); }},
        {"work split: technician",
         split_box("dist_tech"),
         {},
         [this, lists_processes](const QString& key, const QString&) {
             return lists_processes("dist_proc")(box_in(dialog("dist_dlg"), "dist_tech"), key);
         },
         [this] { close_dialog("dist_dlg"); }},
        {"work split: process",
         split_box("dist_proc"),
         {},
         [this](const QString& key, const QString&) {
             return shows_key(box_in(dialog("dist_dlg"), "dist_proc"), key);
         },
         [this] { close_dialog("dist_dlg"); }},
    };
    for (const char* name : {"dd_cervical", "dd_body", "dd_incisal", "dd_trans"})
        out.push_back({name,
                       in_dialog("shade_display", "shade_dlg", name),
                       {},
                       [this, name](const QString& key, const QString&) {
                           return shows_key(box_in(dialog("shade_dlg"), name), key);
                       },
                       [this] { close_dialog("shade_dlg"); }});
    for (const char* name : {"settings_currency", "settings_language", "settings_tooth_system"})
        out.push_back({name,
                       in_dialog("nav_settings", "settings_dlg", name),
                       {},
                       [this, name](const QString& key, const QString&) {
                           return shows_key(box_in(dialog("settings_dlg"), name), key);
                       },
                       [this] { close_dialog("settings_dlg"); }});
    // The laboratory: a box of its tab `index`.
    auto lab_box = [this](int index, const char* name) {
        return [this, index, name](Road) -> QComboBox* {
            if (!show("/laboratory")) return nullptr;
            tab(index);
            return shown_box(view(), name);
        };
    };
    // The prices' technician loads that technician's prices.
    out.push_back({"laboratory: prices' technician",
                   lab_box(1, "tech_dd"),
                   {},
                   [this](const QString& key, const QString&) {
                       QStringList shown;
                       return unless(
                           [&] {
                               auto* grid = view()->findChild<QTableView*>(QStringLiteral("price_grid"));
                               shown.clear();
                               // The grid ends with a blank row for a new price.
                               for (int r = 0; grid && r < grid->model()->rowCount(); ++r)
                                   if (const QString process = grid->model()->index(r, 1).data().toString();
                                       !process.isEmpty())
                                       shown << process;
                               return shown == held(kProcesses, key);
                           },
                           QStringLiteral("the prices of %1 are not shown: %2").arg(key, shown.join(", ")));
                   }});
    out.push_back({"laboratory: template's work",
                   lab_box(2, "service_dd"),
                   {},
                   [this](const QString& key, const QString&) {
                       return shows_key(box_in(view(), "service_dd"), key);
                   }});
    out.push_back({"laboratory: stage's technician",
                   stage_box("stage_tech"),
                   {},
                   [this, lists_processes](const QString& key, const QString&) {
                       return lists_processes("stage_proc")(box_in(view(), "stage_tech"), key);
                   },
                   drop_stage});
    out.push_back(
        {"laboratory: stage's process",
         stage_box("stage_proc"),
         {},
         [this](const QString& key, const QString&) { return shows_key(box_in(view(), "stage_proc"), key); },
         drop_stage});
    // The database screen: the clinic shown.
    out.push_back(
        {"database: clinic",
         [this](Road) { return show("/clinicdesk") ? shown_box(view(), "clinic_dropdown") : nullptr; },
         {},
         [this](const QString& key, const QString&) {
             return unless([&] { return !shows_key(box_in(view(), "clinic_dropdown"), key).size(); },
                           QStringLiteral("the desk does not stay on %1").arg(key));
         }});
    // The orders: the price list's clinic proposes its doctor's address.
    out.push_back({"orders: price list's clinic",
                   [this](Road) -> QComboBox* {
                       if (!show("/orders")) return nullptr;
                       click(view()->findChild<QWidget*>(QStringLiteral("orders_send_price")));
                       return box_in(dialog("price_dlg"), "clinics_dropdown");
                   },
                   {},
                   [this](const QString& key, const QString&) {
                       return unless(
                           [&] {
                               QDialog* d = dialog("price_dlg");
                               auto* mail =
                                   d ? d->findChild<ui::TextField*>(QStringLiteral("doctor_email_input"))
                                     : nullptr;
                               return mail && mail->text() == held(kDoctorAddress, key);
                           },
                           QStringLiteral("the address of %1 is not proposed").arg(key));
                   },
                   [this] { close_dialog("price_dlg"); }});
    // The outlays' salary panel.
    auto salary_box = [this](const char* name) {
        return [this, name](Road) -> QComboBox* {
            if (!show("/outlays")) return nullptr;
            // The panel's header once the screen stands; a click unfolds the panel.
            QWidget* header = nullptr;
            if (!QTest::qWaitFor(
                    [&] {
                        header = view()->findChild<QWidget*>(QStringLiteral("salary_header"));
                        return header && header->isVisible();
                    },
                    testkit::kDisplayWait))
                return nullptr;
            QWidget* body = view()->findChild<QWidget*>(QStringLiteral("salary_body"));
            if (!body || body->isHidden()) click(header);
            return shown_box(view(), name);
        };
    };
    for (const char* name : {"tech_dropdown", "salary_condition_dd"})
        out.push_back({name, salary_box(name), {}, [this, name](const QString& key, const QString&) {
                           return shows_key(box_in(view(), name), key);
                       }});
    // The backups to restore.
    for (const char* name : {"dd_history", "dd_clinics"})
        out.push_back(
            {name, [this, name](Road) { return show("/backup") ? shown_box(view(), name) : nullptr; }, away,
             [this, name](const QString& key, const QString&) {
                 return shows_key(box_in(view(), name), key);
             }});
    // The stock grid's unit, a cell editor opened by a double click (the pointer) or F2 (the keys):
    // its pick ends the edit, the cell shows the unit.
    out.push_back({"stock: unit cell",
                   [this](Road road) -> QComboBox* {
                       if (!show("/inventory")) return nullptr;
                       auto* grid = view()->findChild<QTableView*>(QStringLiteral("inventory_grid"));
                       if (!grid || !QTest::qWaitFor([grid] { return grid->model()->rowCount() > 0; },
                                                     testkit::kDisplayWait))
                           return nullptr;
                       const QModelIndex cell = grid->model()->index(0, 2);
                       const QPoint at = grid->visualRect(cell).center();
                       if (road == Road::mouse) {
                           QWidget* top = grid->viewport()->window();
                           QTest::mouseDClick(top->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                                              grid->viewport()->mapTo(top, at));
                       } else {
                           // The grid's first cell, then the unit's, reached by the keys.
                           grid->setFocus(Qt::TabFocusReason);
                           QTest::keyClick(grid, Qt::Key_Home, Qt::ControlModifier);
                           QTest::keyClick(grid, Qt::Key_Right);
                           QTest::keyClick(grid, Qt::Key_Right);
                           QTest::keyClick(grid, Qt::Key_F2);
                       }
                       const bool editing = QTest::qWaitFor(
                           [&] { return box_in(grid, "unit_menu") != nullptr; }, testkit::kDisplayWait);
                       return editing ? box_in(grid, "unit_menu") : nullptr;
                   },
                   {},
                   [this](const QString&, const QString& text) {
                       auto* grid = view()->findChild<QTableView*>(QStringLiteral("inventory_grid"));
                       return unless([&] { return grid->model()->index(0, 2).data().toString() == text; },
                                     QStringLiteral("the cell does not show %1").arg(text));
                   }});
    return out;
}

QString TestDropdownPicks::run(const Case& c, Road road, bool from_empty, QStringList& covered) {
    const QString what =
        QStringLiteral("%1 (%2, %3)").arg(c.what, road_name(road), from_empty ? "empty" : "with a value");
    QComboBox* combo = c.open(road);
    auto done = [&](const QString& fault) {
        if (c.close) c.close();
        return fault.isEmpty() ? QString() : what + QStringLiteral(": ") + fault;
    };
    if (!combo) return done(QStringLiteral("the box is not shown"));
    auto pickable = [&](int row) {
        return row >= c.first_row &&
               (combo->model()->flags(combo->model()->index(row, combo->modelColumn())) & Qt::ItemIsEnabled);
    };
    // The box brought to the state asked for, by the user's own means.
    if (from_empty && combo->currentIndex() >= 0) {
        if (!c.empty_it) return done({});  // it always shows a value
        c.empty_it();
        combo = c.open(road);  // the box again: the screen may have made it anew
        if (!combo || combo->currentIndex() >= 0)
            return done(QStringLiteral("the box shows a value after emptying"));
    }
    if (!from_empty && combo->currentIndex() < 0) {
        int first = c.first_row;
        while (first < combo->count() && !pickable(first)) ++first;
        if (first >= combo->count()) return done(QStringLiteral("nothing to pick"));
        if (!testkit::pick_by_mouse(combo, first) || combo->currentIndex() != first)
            return done(QStringLiteral("the box shows no value after a first pick"));
        testkit::settle();
    }
    const int before = combo->currentIndex();
    int row = -1;
    for (int r = 0; r < combo->count() && row < 0; ++r)
        if (r != before && pickable(r)) row = r;
    if (row < 0) return done(QStringLiteral("offers no other entry"));
    const QString key = combo->itemData(row).toString();
    const QString text = combo->itemText(row);
    const QPointer<QComboBox> box(combo);
    auto* dropdown = qobject_cast<ui::Dropdown*>(combo->parentWidget());
    QSignalSpy activated(combo, &QComboBox::activated);
    heard_ += reader_.readAllStandardOutput();
    const qsizetype heard_from = heard_.size();
    std::unique_ptr<QSignalSpy> chosen;
    if (dropdown) chosen = std::make_unique<QSignalSpy>(dropdown, &ui::Dropdown::selected);
    if (!pick(combo, row, road))
        return done(
            QStringLiteral("the open list did not take \"%1\" (box %2, list %3)")
                .arg(text, box ? "kept" : "gone", box && testkit::list_open(box) ? "open" : "closed"));
    if (box) {
        if (box->currentIndex() != row)
            return done(
                QStringLiteral("the box shows \"%1\", not the picked \"%2\"").arg(box->currentText(), text));
        if (testkit::accessible_value(box) != text)
            return done(
                QStringLiteral("read as \"%1\", not \"%2\"").arg(testkit::accessible_value(box), text));
        if (activated.count() != 1 || activated.at(0).at(0).toInt() != row)
            return done(
                QStringLiteral("the pick of \"%1\" was reported %2 times").arg(text).arg(activated.count()));
        if (chosen && (chosen->count() != 1 || chosen->at(0).at(0).toString() != key))
            return done(QStringLiteral("the dropdown chose \"%1\" %2 times").arg(key).arg(chosen->count()));
    }
    if (testkit::on_bus())
        if (const QString fault = read_on_bus(box, text, heard_from); !fault.isEmpty()) return done(fault);
    if (const QString fault = c.reaction(key, text); !fault.isEmpty()) return done(fault);
    covered << QStringLiteral("%1 %2").arg(road_name(road), before < 0 ? "empty" : "value");
    return done({});
}

void TestDropdownPicks::every_dropdown_takes_a_pick_from_its_open_list() {
    QStringList faults;
    for (const Case& c : cases()) {
        if (qEnvironmentVariableIsSet("ONLY") && !QString(c.what).contains(qEnvironmentVariable("ONLY")))
            continue;
        QStringList covered;
        for (const Road road : {Road::mouse, Road::keys})
            for (const bool from_empty : {true, false}) {
                const QString fault = run(c, road, from_empty, covered);
                if (!fault.isEmpty()) faults << fault;
                testkit::settle();
            }
        covered.removeDuplicates();
        qInfo().noquote() << c.what << ":" << covered.join(QStringLiteral(", "));
        // Every box takes a pick by both roads from a value; one that can show nothing from there too.
        for (const char* road : {"mouse", "keys"})
            for (const char* state : {"value", "empty"})
                if (!covered.contains(QStringLiteral("%1 %2").arg(road, state)) &&
                    (QByteArray(state) == "value" || c.empty_it))
                    faults << QStringLiteral("%1: no pick by %2 from %3").arg(c.what, road, state);
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
}

QTEST_MAIN(TestDropdownPicks)
#include "test_dropdown_picks.moc"
