// Every screen and panel that shows what it reads, met in client mode while its server cannot be
// reached: the window says the read failed, in its language and the read's words; nothing on it
// passes an empty list, a zero or "none" off as the store's; and once the server answers, the store's
// data is shown without a click. Real window and screen modules, the real server on 127.0.0.1 and a
// proxy before it that stands for the way there (away, or losing the replies to one read).
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDate>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "casestore/casestore.h"
#include "config/config.h"
#include "database/database.h"
#include "database/queries.h"
#include "lossy_proxy/lossy_proxy.h"
#include "mainwindow/services.h"
#include "mainwindow/shell.h"
#include "phrasebook/phrasebook.h"
#include "server_thread/server_thread.h"
#include "store_env/store_env.h"
#include "testkit/testkit.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/screen_modules.h"
#include "ui/widgets.h"

namespace {

constexpr int kWait = 30000;  // a read's failure or its success: well past the pauses between tries

using Json = nlohmann::ordered_json;

void write_settings(const Json& settings) {
    std::ofstream out(config::SETTINGS_DIR() / "backup_settings.json", std::ios::trunc);
    out << settings.dump(4);
}

// The window of a client whose store reads go through `store_url` (the proxy); its start-up's
// connection test reaches the server itself, as one made just before the server went away.
struct Window {
    std::unique_ptr<ui::ScreenModules> screens;
    std::unique_ptr<ui::Page> page;
    mainwindow::Shell* shell = nullptr;

    explicit Window(const std::string& store_url) {
        mainwindow::Services services = mainwindow::default_services();
        services.stores.server->set(store_url, config::DEFAULT_API_TOKEN);
        screens = std::make_unique<ui::ScreenModules>(QStringLiteral(QUORVEL_SCREENS_DIR));
        page = std::make_unique<ui::Page>();
        shell = new mainwindow::Shell(page.get(), std::move(services), screens.get());
        page->resize(1400, 1000);
        page->show();
    }
    bool start() {
        QSignalSpy done(shell, &mainwindow::Shell::started);
        shell->run_startup();
        return done.wait(kWait);
    }
    // The shown widget of type T named `name` (the last one shown), or null.
    template <class T>
    T* shown(const QString& name, QWidget* under = nullptr) const {
        T* found = nullptr;
        for (T* t : (under ? under : static_cast<QWidget*>(page.get()))->findChildren<T*>(name))
            if (t->isVisible()) found = t;
        return found;
    }
    template <class T>
    T* wait_shown(const QString& name) const {
        T* found = nullptr;
        return QTest::qWaitFor([&] { return (found = shown<T>(name)) != nullptr; }, kWait) ? found : nullptr;
    }
    // Every text the window shows: its labels, the notice and the dialogs'.
    QStringList texts() const {
        QStringList out;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->isVisible())
                for (QLabel* label : top->findChildren<QLabel*>())
                    if (label->isVisible()) out << label->text();
        return out;
    }
    // The rows a shown list named `name` holds (-1 when none is shown).
    int rows(const QString& name) const {
        auto* view = shown<QAbstractItemView>(name);
        return view && view->model() ? view->model()->rowCount() : -1;
    }
    // Whether a shown list or grid has a cell reading `text`.
    bool shows_cell(const QString& text) const {
        for (QAbstractItemView* view : page->findChildren<QAbstractItemView*>()) {
            if (!view->isVisible() || !view->model()) continue;
            QAbstractItemModel* m = view->model();
            for (int r = 0; r < m->rowCount(); ++r)
                for (int c = 0; c < m->columnCount(); ++c)
                    if (m->index(r, c).data().toString() == text) return true;
        }
        return false;
    }
    // The dropdown named `name` (in the view named `view`), shown or in a tab behind.
    ui::Dropdown* dropdown(const QString& name, const char* view = nullptr) const {
        QWidget* under = view ? page->findChild<QWidget*>(QString::fromLatin1(view)) : page.get();
        const QList<ui::Dropdown*> found =
            under ? under->findChildren<ui::Dropdown*>(name) : QList<ui::Dropdown*>();
        return found.isEmpty() ? nullptr : found.last();
    }
    bool click(const QString& name) const {
        QAbstractButton* button = wait_shown<QAbstractButton>(name);
        if (!button) return false;
        QTest::mouseClick(button, Qt::LeftButton);
        return true;
    }
};

// Chooses `key` in a dropdown as a user does (the menu's activation).
bool choose(ui::Dropdown* dropdown, const QString& key) {
    if (!dropdown) return false;
    const int index = dropdown->combo()->findData(key);
    if (index < 0) return false;
    dropdown->combo()->setCurrentIndex(index);
    emit dropdown->combo()->activated(index);
    return true;
}

QString said(const char* key, const std::string& lang) {
    return QString::fromStdString(phrasebook::get_t(key, lang));
}

// The failure's sentence up to its reason: what the window says first when `key` is told.
QString told_as(const char* key, const std::string& lang) { return said(key, lang).section('{', 0, 0); }

// One road of the screens' reads.
struct Road {
    const char* name;
    // With the server answering: the screen whose part is tried, opened and read.
    std::function<bool(Window&)> before;
    // The screen or part opened while its read cannot get through.
    std::function<bool(Window&)> open;
    const char* failed_key;  // the sentence that tells it
    // While the failure is told: what the screen passes off as the store's (empty: nothing).
    std::function<QString(Window&, const std::string& lang)> pretends;
    // The store's data, shown once the server answers.
    std::function<bool(Window&)> shown;
    // Only the replies to the requests holding this text are lost (the server answers the rest);
    // none: the server is away for every read.
    const char* lose = nullptr;
    bool away_at_start = false;  // the window itself starts while the server is away
};

// A shown text holding `what` while the read fails: what the screen passes off as the store's.
QString showing(Window& w, const QString& what) {
    for (const QString& text : w.texts())
        if (text.contains(what)) return "shows \"" + text + "\"";
    return {};
}

bool laboratory_built(Window& w) {
    w.page->go(QStringLiteral("/laboratory"));
    return w.wait_shown<QTabWidget>(QStringLiteral("benchroom_tabs")) != nullptr;
}

bool laboratory_tab(Window& w, int index) {
    auto* tabs = w.wait_shown<QTabWidget>(QStringLiteral("benchroom_tabs"));
    if (!tabs) return false;
    tabs->setCurrentIndex(index);
    return true;
}

// Chooses the first entry of a dropdown that stands for something (a key that is not empty).
bool choose_first(ui::Dropdown* dropdown) {
    if (!dropdown) return false;
    for (int i = 0; i < dropdown->combo()->count(); ++i)
        if (!dropdown->combo()->itemData(i).toString().isEmpty())
            return choose(dropdown, dropdown->combo()->itemData(i).toString());
    return false;
}

// Opens the history row of invoice `number` by the keyboard: the table's first row, Down to the row,
// the menu key, Down to the entry named `entry` and Enter, as a user without a mouse does.
bool row_menu_entry(Window& w, const QString& number, const QString& entry) {
    auto* table = w.shown<QAbstractItemView>(QStringLiteral("history_table"));
    if (!table || !table->model()) return false;
    int row = -1;
    for (int r = 0; r < table->model()->rowCount() && row < 0; ++r)
        for (int c = 0; c < table->model()->columnCount(); ++c)
            if (table->model()->index(r, c).data().toString() == number) row = r;
    if (row < 0) return false;
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Home, Qt::ControlModifier);
    for (int i = 0; i < row; ++i) QTest::keyClick(table, Qt::Key_Down);
    if (table->currentIndex().row() != row) return false;
    QTest::keyClick(table, Qt::Key_Menu);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return false;
    for (int i = 0; i < menu->actions().size(); ++i) {
        if (menu->activeAction() && menu->activeAction()->objectName() == entry) {
            QTest::keyClick(menu, Qt::Key_Return);
            return true;
        }
        QTest::keyClick(menu, Qt::Key_Down);
    }
    return false;
}

bool agenda_counts_two(Window& w) {
    auto* title = w.shown<QLabel>(QStringLiteral("col_received_title"));
    return title && title->text().endsWith(QStringLiteral("(2)"));
}

const std::vector<Road>& roads() {
    static const std::vector<Road> all = {
        {"history list and cards", nullptr,
         [](Window& w) {
             w.page->go(QStringLiteral("/history"));
             return true;
         },
         "error_history_load",
         [](Window& w, const std::string&) {
             auto* value = w.shown<QLabel>(QStringLiteral("value"),
                                           w.page->findChild<QWidget*>(QStringLiteral("all_card")));
             return value && value->text() != QStringLiteral("\u2014")
                        ? "the total card shows " + value->text()
                        : QString();
         },
         [](Window& w) {
             auto* value = w.shown<QLabel>(QStringLiteral("value"),
                                           w.page->findChild<QWidget*>(QStringLiteral("all_card")));
             return w.rows(QStringLiteral("history_table")) == 3 && value &&
                    value->text().contains(QStringLiteral("445"));
         }},
        {"detailed statistics",
         [](Window& w) {
             w.page->go(QStringLiteral("/history"));
             return w.wait_shown<QWidget>(QStringLiteral("detailed_stats_btn")) != nullptr;
         },
         [](Window& w) { return w.click(QStringLiteral("detailed_stats_btn")); }, "stats_read_failed",
         [](Window& w, const std::string&) {
             const int rows = w.rows(QStringLiteral("stats_dlg_table"));
             return rows > 0 ? QString("the statistics show %1 rows").arg(rows) : QString();
         },
         [](Window& w) { return w.rows(QStringLiteral("stats_dlg_table")) == 2; }},
        {"a history row's technician details",
         [](Window& w) {
             // The list and its totals read: no read of the screen's own is left to meet the
             // server's absence.
             w.page->go(QStringLiteral("/history"));
             return QTest::qWaitFor(
                 [&] {
                     auto* value = w.shown<QLabel>(QStringLiteral("value"),
                                                   w.page->findChild<QWidget*>(QStringLiteral("all_card")));
                     return w.rows(QStringLiteral("history_table")) == 3 && value &&
                            value->text().contains(QStringLiteral("445"));
                 },
                 kWait);
         },
         [](Window& w) {
             return row_menu_entry(w, QStringLiteral("R-3"), QStringLiteral("tech_details_btn"));
         },
         "history_tech_read_failed",
         [](Window& w, const std::string&) {
             return w.page->dialog_tagged(QStringLiteral("tech_details_dlg"))
                        ? QStringLiteral("the dialog opened")
                        : QString();
         },
         [](Window& w) {
             QDialog* dialog = w.page->dialog_tagged(QStringLiteral("tech_details_dlg"));
             auto* jobs = dialog ? dialog->findChild<QAbstractItemView*>(QStringLiteral("tech_details_table"))
                                 : nullptr;
             return jobs && jobs->model()->rowCount() == 1 &&
                    jobs->model()->index(0, 1).data().toString() == QStringLiteral("Crown");
         }},
        {"received orders", nullptr,
         [](Window& w) {
             w.page->go(QStringLiteral("/orders"));
             return true;
         },
         "inbox_orders_read_failed",
         [](Window& w, const std::string& lang) {
             if (QString empty = showing(w, said("orders_no_data", lang)); !empty.isEmpty()) return empty;
             return showing(w, said("orders_no_results", lang));
         },
         [](Window& w) { return w.rows(QStringLiteral("orders_table")) == 3; }},
        {"clinics page", nullptr,
         [](Window& w) {
             w.page->go(QStringLiteral("/clinicdesk"));
             return true;
         },
         "clinicdesk_read_failed",
         [](Window& w, const std::string&) {
             // The way back stands beside the words while the screen waits.
             auto* back = w.shown<QPushButton>(QStringLiteral("loading_back_btn"));
             return back && back->isEnabled() ? QString() : QStringLiteral("no way back");
         },
         [](Window& w) {
             ui::Dropdown* clinics = w.dropdown(QStringLiteral("clinic_dropdown"), "clinicdesk_view");
             return clinics && clinics->combo()->findData(QStringLiteral("1")) >= 0;
         }},
        {"a clinic's prices",
         [](Window& w) {
             w.page->go(QStringLiteral("/clinicdesk"));
             return QTest::qWaitFor(
                 [&] { return w.dropdown(QStringLiteral("clinic_dropdown"), "clinicdesk_view") != nullptr; },
                 kWait);
         },
         [](Window& w) {
             return choose(w.dropdown(QStringLiteral("clinic_dropdown"), "clinicdesk_view"),
                           QStringLiteral("1"));
         },
         "clinicdesk_prices_read_failed",
         [](Window& w, const std::string&) {
             return w.shows_cell(QStringLiteral("Crown")) ? QStringLiteral("another tab's prices")
                                                          : QString();
         },
         [](Window& w) { return w.shows_cell(QStringLiteral("Crown")); }},
        {"laboratory: technicians tab and agenda", nullptr,
         [](Window& w) {
             w.page->go(QStringLiteral("/laboratory"));
             return true;
         },
         "benchroom_load_error",
         [](Window& w, const std::string& lang) {
             if (QString none = showing(w, said("no_technicians", lang)); !none.isEmpty()) return none;
             return showing(w, QStringLiteral("(0)"));
         },
         [](Window& w) {
             ui::Dropdown* techs = w.dropdown(QStringLiteral("tech_dd"));
             return agenda_counts_two(w) && techs && techs->combo()->findData(QStringLiteral("Anna")) >= 0;
         }},
        {"laboratory agenda of a day picked",
         [](Window& w) {
             return laboratory_built(w) && QTest::qWaitFor([&] { return agenda_counts_two(w); }, kWait);
         },
         [](Window& w) { return w.click(QStringLiteral("next_day")) && w.click(QStringLiteral("prev_day")); },
         "agenda_read_failed",
         [](Window& w, const std::string&) { return showing(w, QStringLiteral("(0)")); },
         [](Window& w) { return agenda_counts_two(w); }},
        {"a technician's prices",
         [](Window& w) {
             return laboratory_built(w) && laboratory_tab(w, 1) &&
                    QTest::qWaitFor([&] { return w.shows_cell(QStringLiteral("Crown")); }, kWait);
         },
         [](Window& w) { return choose(w.dropdown(QStringLiteral("tech_dd")), QStringLiteral("Bob")); },
         "tech_prices_unread",
         [](Window& w, const std::string&) {
             return w.shows_cell(QStringLiteral("Crown")) ? QStringLiteral("Anna's prices for Bob")
                                                          : QString();
         },
         [](Window& w) { return w.shows_cell(QStringLiteral("Glaze")); }},
        {"work templates", nullptr, [](Window& w) { return laboratory_built(w) && laboratory_tab(w, 2); },
         "templates_read_failed",
         [](Window& w, const std::string&) {
             const int rows = w.rows(QStringLiteral("templates_table"));
             return rows > 0 ? QString("%1 templates").arg(rows) : QString();
         },
         [](Window& w) { return w.rows(QStringLiteral("templates_table")) == 1; },
         "SELECT service_name, technician, process_name"},
        {"the works offered for a template", nullptr,
         [](Window& w) { return laboratory_built(w) && laboratory_tab(w, 2); }, "template_works_read_failed",
         [](Window&, const std::string&) { return QString(); },
         [](Window& w) {
             ui::Dropdown* works = w.dropdown(QStringLiteral("service_dd"));
             return works && works->combo()->findData(QStringLiteral("Crown")) >= 0;
         },
         "pragma_table_info(m.name)"},
        {"the editor's clinic list at start", nullptr, [](Window&) { return true; },
         "clinic_list_read_failed",
         [](Window& w, const std::string& lang) {
             ui::Dropdown* clinics = w.dropdown(QStringLiteral("clinic_dropdown"));
             if (!clinics) return QStringLiteral("no clinic box");
             const QString entry = clinics->combo()->itemText(0);
             return entry == said("clinics_unread", lang) ? QString()
                                                          : "the clinic box reads \"" + entry + "\"";
         },
         [](Window& w) {
             auto* address = w.shown<QLabel>(QStringLiteral("address_display"));
             return w.shell->draft().clinic().name == "Aurora" && address &&
                    address->text().contains(QStringLiteral("Kyiv"));
         },
         nullptr, true},
        {"salary",
         [](Window& w) {
             // The screen's own list read: the technician's is then the one read the server's
             // absence meets.
             w.page->go(QStringLiteral("/outlays"));
             return w.wait_shown<QAbstractItemView>(QStringLiteral("outlays_table")) != nullptr &&
                    w.dropdown(QStringLiteral("tech_dropdown")) != nullptr;
         },
         [](Window& w) {
             return choose(w.dropdown(QStringLiteral("tech_dropdown")), QStringLiteral("Anna"));
         },
         "salary_read_error",
         [](Window& w, const std::string&) {
             auto* sum = w.page->findChild<QLabel*>(QStringLiteral("work_sum_value"));
             return sum && sum->text() != QStringLiteral("\u2014") ? "the work sum reads " + sum->text()
                                                                   : QString();
         },
         [](Window& w) {
             auto* sum = w.page->findChild<QLabel*>(QStringLiteral("work_sum_value"));
             return sum && sum->text().contains(QStringLiteral("145"));
         }},
        {"the editor's work pick", nullptr,
         [](Window& w) { return choose_first(w.dropdown(QStringLiteral("service_dropdown"))); },
         "template_read_failed", [](Window&, const std::string&) { return QString(); },
         [](Window& w) { return !w.shell->draft().tech_work().empty(); }},
        {"the editor's work distribution dialog", nullptr,
         [](Window& w) {
             return choose(w.dropdown(QStringLiteral("technician_dropdown")), QStringLiteral("MULTIPLE"));
         },
         "tech_processes_read_failed",
         [](Window& w, const std::string&) {
             return w.page->dialog_tagged(QStringLiteral("dist_dlg")) ? QStringLiteral("the dialog opened")
                                                                      : QString();
         },
         [](Window& w) { return w.page->dialog_tagged(QStringLiteral("dist_dlg")) != nullptr; }},
        {"the editor's reload after the laboratory's save",
         [](Window& w) {
             return laboratory_built(w) && QTest::qWaitFor([&] { return agenda_counts_two(w); }, kWait) &&
                    laboratory_tab(w, 1) && w.wait_shown<QWidget>(QStringLiteral("btn_add_tech"));
         },
         [](Window& w) {
             if (!w.click(QStringLiteral("btn_add_tech"))) return false;
             QDialog* dialog = w.page->dialog_tagged(QStringLiteral("benchroom_roster"));
             auto* field =
                 dialog ? dialog->findChild<ui::TextField*>(QStringLiteral("tech_name_field")) : nullptr;
             if (!field) return false;
             static int added = 0;  // a name of its own for each run: the store is the same
             field->edit()->setText(QStringLiteral("Carl %1").arg(++added));
             return w.click(QStringLiteral("roster_confirm"));
         },
         "clinicdesk_read_failed", [](Window&, const std::string&) { return QString(); },
         [](Window& w) {
             // The window's word that it read the store again, after the technician's add.
             const QString shown = w.page->current_notice() ? w.page->current_notice()->text() : QString();
             return shown.contains(said("db_reloaded", "uk")) || shown.contains(said("db_reloaded", "en"));
         },
         "SELECT name FROM sqlite_master WHERE type='table'"},
        {"the laboratory's card opened in the editor",
         [](Window& w) {
             return laboratory_built(w) && QTest::qWaitFor([&] { return agenda_counts_two(w); }, kWait) &&
                    w.click(QStringLiteral("card_expand"));
         },
         [](Window& w) { return w.click(QStringLiteral("card_edit")); }, "history_edit_read_failed",
         [](Window& w, const std::string&) {
             return w.page->route() == QStringLiteral("/") ? QStringLiteral("the editor opened") : QString();
         },
         [](Window& w) {
             return w.page->route() == QStringLiteral("/") && w.shell->draft().edited_invoice().has_value();
         }},
        {"the inbox's price-list dialog",
         [](Window& w) {
             w.page->go(QStringLiteral("/orders"));
             // The screen's own check of the mailbox, begun once the orders are listed, ends while the
             // server answers: its own failure would otherwise be told over the dialog's.
             const QString checking_uk = said("orders_checking_mail", "uk"),
                           checking_en = said("orders_checking_mail", "en");
             return QTest::qWaitFor(
                 [&] {
                     if (w.rows(QStringLiteral("orders_table")) != 3) return false;
                     for (const QString& text : w.texts())
                         if (text.contains(checking_uk) || text.contains(checking_en)) return false;
                     return true;
                 },
                 kWait);
         },
         [](Window& w) { return w.click(QStringLiteral("orders_send_price")); }, "inbox_clinics_read_failed",
         [](Window&, const std::string&) { return QString(); },
         [](Window& w) { return w.page->dialog_tagged(QStringLiteral("price_dlg")) != nullptr; }},
    };
    return all;
}

// A text shown while a read fails that tells it in a change's words, or in the library's words
// outside the line of technical details.
QString misworded(const QStringList& texts, const std::string& lang) {
    const QString detail = said("reason_detail", lang).section('{', 0, 0);
    for (const QString& text : texts) {
        for (const char* change : {"store_unreachable", "store_reply_lost", "store_session_gone"})
            if (text.contains(said(change, lang))) return "a change's words: \"" + text + "\"";
        for (const QString& line : text.split('\n')) {
            if (line.startsWith(detail)) continue;
            for (const char* words : {"Connection Error", "Couldn't connect", "Remote SQL"})
                if (line.contains(QLatin1String(words))) return "the library's words: \"" + text + "\"";
        }
    }
    return {};
}

}  // namespace

class TestReadsServerAway : public QObject {
    Q_OBJECT
    QTemporaryDir base_;
    testkit::PortHold hold_;
    int port_ = 0;
    std::optional<server::ServerThread> server_;

    void seed();

  private slots:
    void initTestCase();
    void cleanupTestCase();
    void every_screen_tells_a_failed_read_and_reads_again_data();
    void every_screen_tells_a_failed_read_and_reads_again();
};

void TestReadsServerAway::initTestCase() {
    QVERIFY(base_.isValid());
    qputenv("QUORVEL_BASE_DIR", base_.path().toLocal8Bit());
    config::reload();
    seed();
    port_ = hold_.port();
    server_.emplace("127.0.0.1", port_);
    server_->start();
    QCOMPARE(server_->wait_bound(std::chrono::seconds(10)), std::optional<int>(0));
}

void TestReadsServerAway::cleanupTestCase() {
    server_.reset();
    write_settings({{"database_mode", "local"}});
    config::reload();
}

// The lab's stores: three invoices of today (445 in all, two received today, two works), Anna's
// job on the delivered one, three received orders, the clinic Aurora with its prices, two technicians with
// their prices and one work template.
void TestReadsServerAway::seed() {
    using casestore_test::Sql;
    database::reset_my_info_schema_check();
    database::get_my_info(database::Stores::from_config().main());  // makes the profile table
    Sql main_store(config::DB_PATH());
    main_store.exec(
        "DELETE FROM My_Info; INSERT INTO My_Info (\"My Name\", currency, language, tooth_system, "
        "technicians) "
        "VALUES ('Quorvel Lab', '$', 'en', 'ISO', 'Anna, Bob');"
        "CREATE TABLE \"Aurora\" (id INTEGER, \"Work\" TEXT, \"Unit Price (USD)\" REAL, \"Address\" TEXT, "
        "\"Doctor\" TEXT, \"Doctor Email\" TEXT);"
        "INSERT INTO \"Aurora\" VALUES (0, 'Crown', 100, 'Kyiv, Khreshchatyk 1', 'Dr A', '');"
        "CREATE TABLE Tech_Processes (id INTEGER PRIMARY KEY, technician TEXT, process_name TEXT, price "
        "REAL);"
        "CREATE TABLE Tech_Templates (id INTEGER PRIMARY KEY, service_name TEXT, technician TEXT, "
        "process_name TEXT, qty INTEGER DEFAULT 1, is_per_tooth INTEGER DEFAULT 1);"
        "INSERT INTO Tech_Processes (technician, process_name, price) VALUES ('Anna', 'Crown', 50), "
        "('Bob', 'Glaze', 5);"
        "INSERT INTO Tech_Templates (service_name, technician, process_name, qty, is_per_tooth) VALUES "
        "('Crown', 'Anna', 'Crown', 1, 1)");
    Sql history(config::DB_HISTORY_PATH());
    history.create_history_tables();
    casestore::init_casestore(database::Stores::from_config().history());  // the stage columns
    const std::string today = QDate::currentDate().toString(Qt::ISODate).toStdString();
    const std::string received = QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy")).toStdString();
    // Two received today and waiting; the third delivered and paid, with Anna's job on it.
    const struct {
        const char* number;
        double total;
        bool received_today;
    } invoices[] = {{"R-1", 100.0, true}, {"R-2", 200.0, true}, {"R-3", 145.0, false}};
    for (const auto& invoice : invoices)
        history.rows(
            "INSERT INTO invoices (invoice_num, date, clinic, doctor, patient, total, technician, "
            "date_received, is_delivered, paid) VALUES (?, ?, 'Aurora', 'Dr A', 'Patient', ?, 'Anna', ?, ?, "
            "?)",
            {std::string(invoice.number), today, invoice.total,
             invoice.received_today ? database::Value(received) : database::Value(),
             invoice.received_today ? 0LL : 1LL, invoice.received_today ? 0LL : 1LL});
    const long long first = history.value("SELECT id FROM invoices WHERE invoice_num = 'R-1'").as_int();
    for (const char* work : {"Crown", "Inlay"})
        history.rows(
            "INSERT INTO invoice_items (invoice_id, work_type, tooth_numbers, price, quantity, total_item) "
            "VALUES (?, ?, '11', 50, 1, 50)",
            {first, std::string(work)});
    const long long delivered = history.value("SELECT id FROM invoices WHERE invoice_num = 'R-3'").as_int();
    history.rows(
        "INSERT INTO technician_jobs (invoice_id, tech_name, process, qty, price) VALUES (?, ?, ?, ?, ?)",
        {delivered, std::string("Anna"), std::string("Crown"), 2LL, 50.0});
    for (const char* number : {"O-1", "O-2", "O-3"})
        history.rows(
            "INSERT INTO received_orders (order_num, date_received, doctor, clinic, patient, raw_json) "
            "VALUES (?, ?, 'Dr A', 'Aurora', 'Patient', '{}')",
            {std::string(number), today});
}

void TestReadsServerAway::every_screen_tells_a_failed_read_and_reads_again_data() {
    QTest::addColumn<int>("road");
    QTest::addColumn<QString>("lang");
    for (std::size_t i = 0; i < roads().size(); ++i)
        for (const char* lang : {"uk", "en"})
            QTest::newRow(qPrintable(QString("%1, %2").arg(QString::fromLatin1(roads()[i].name), lang)))
                << static_cast<int>(i) << QString::fromLatin1(lang);
}

// The server away while the screen (or its part) opens, then back: the failure told as a read's in
// the window's language, nothing passed off as the store's meanwhile, the data shown once the server
// answers, without a click.
void TestReadsServerAway::every_screen_tells_a_failed_read_and_reads_again() {
    QFETCH(int, road);
    QFETCH(QString, lang);
    const Road& r = roads()[static_cast<std::size_t>(road)];
    const std::string language = lang.toStdString();
    casestore_test::Sql(config::DB_PATH()).rows("UPDATE My_Info SET language = ?", {language});
    write_settings({{"database_mode", "client"},
                    {"server_ip", "127.0.0.1"},
                    {"server_port", port_},
                    {"language", language}});
    config::reload();
    testing_proxy::LossyProxy proxy(port_, r.lose ? r.lose : "");
    auto away = [&](bool on) {
        if (r.lose)
            proxy.lose_for(on ? 1e9 : 0.0);
        else
            proxy.set_away(on);
    };
    if (r.away_at_start) away(true);
    Window w(proxy.url());
    QVERIFY(w.start());
    if (r.before) QVERIFY2(r.before(w), "the screen did not open with the server answering");

    away(true);
    QVERIFY2(r.open(w), "the screen or its part could not be opened");
    const QString failed = told_as(r.failed_key, language);
    QVERIFY(!failed.isEmpty());
    QStringList seen;  // every text shown while waiting, for the message of a fault
    const bool told = QTest::qWaitFor(
        [&] {
            seen = w.texts();
            for (const QString& text : seen)
                if (text.contains(failed)) return true;
            return false;
        },
        kWait);
    QVERIFY2(told, qPrintable("not told \"" + failed + "\"; the window shows: " + seen.join(" | ")));
    const QString worded = misworded(seen, language);
    QVERIFY2(worded.isEmpty(), qPrintable(worded));
    const QString fault = r.pretends(w, language);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));

    away(false);
    QVERIFY2(QTest::qWaitFor([&] { return r.shown(w); }, kWait),
             qPrintable("the data is not shown once the server answers; the window shows: " +
                        w.texts().join(" | ")));
    // Once read, the failure is no longer said over the data.
    QTRY_VERIFY_WITH_TIMEOUT(!w.shown<QLabel>(QStringLiteral("read_failed")), kWait);
}

QTEST_MAIN(TestReadsServerAway)
#include "test_reads_server_away.moc"
