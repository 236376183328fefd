// The inventory screen driven as a user drives it, on a real history store in local mode and in
// client mode against the network server on 127.0.0.1.
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QTableView>
#include <QToolButton>
#include <QtTest>
#include <fstream>
#include <memory>
#include <thread>

#include "casestore/casestore.h"
#include "database/queries.h"
#include "lossy_proxy/lossy_proxy.h"
#include "phrasebook/phrasebook.h"
#include "server/server.h"
#include "stockroom/view/stock_grid.h"
#include "stockroom/view/stockroom_view.h"
#include "store_env/store_env.h"
#include "testkit/confirm_keys.h"
#include "testkit/hostile_http.h"
#include "testkit/keyboard.h"
#include "ui/page.h"
#include "ui/screen_context.h"
#include "ui/screen_modules.h"
#include "ui/screen_plugin.h"

using namespace stockroom;
using casestore_test::Mode;
using casestore_test::StoreEnv;

namespace {

// A store with the given materials (name, opening balance) and the screen open on it, in English.
class Screen {
  public:
    // `server_url`, when given, is where the screen reaches the server (a proxy before it). Unless
    // `read_at_once` is false, the screen is waited for until it shows the materials.
    Screen(Mode mode, const std::vector<std::pair<std::string, double>>& materials,
           const std::string& server_url = {}, bool read_at_once = true)
        : env(mode) {
        auto path = env.dir() / "backup_settings.json";
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto settings = *formats::parse_json(text);
        settings["language"] = "en";
        StoreEnv::write_file(path, formats::json_indented(settings));
        casestore::init_casestore(database::Stores::from_config().history(), true);
        database::reset_my_info_schema_check();
        std::vector<NewMaterial> added;
        for (const auto& [name, opening] : materials) added.push_back({name, "pcs", opening});
        save_materials(database::Stores::from_config(), added, {}, "2024-01-01 09:00:00");

        page = std::make_unique<ui::Page>();
        page->resize(1366, 970);
        page->show();
        ui::ScreenContext context(server_url.empty()
                                      ? database::Stores::from_config()
                                      : database::Stores::client_of(env.main_path(), env.history_path(),
                                                                    server_url, config::DEFAULT_API_TOKEN));
        context.set_profile(database::get_my_info(context.stores().main()));  // as the shell reads it
        view = new StockroomView(page.get(), context);
        page->push_view(QStringLiteral("/inventory"), view);
        page->refresh();
        QTRY_VERIFY(view->built());
        if (read_at_once) QTRY_COMPARE(model()->rowCount(), static_cast<int>(materials.size()) + 1);
    }

    InventoryModel* model() const { return view->model(); }
    QTableView* grid() const { return view->grid(); }

    int row_of(const QString& name) const {
        for (int r = 0; r < model()->rowCount(); ++r)
            if (model()->rows()[static_cast<std::size_t>(r)].name == name) return r;
        return -1;
    }
    QString cell(int row, int col) const { return model()->index(row, col).data().toString(); }
    void type(int row, int col, const QString& text) {
        model()->setData(model()->index(row, col), text, Qt::EditRole);
    }
    void click_action(int row, int action) {
        QModelIndex index = model()->index(row, InventoryModel::col_actions);
        grid()->scrollTo(index);
        QRect cell = grid()->visualRect(index);
        QTest::mouseClick(grid()->viewport(), Qt::LeftButton, {},
                          ActionsDelegate::button_rect(cell, action).center());
    }
    void click_header(int section) {
        QHeaderView* h = grid()->horizontalHeader();
        QTest::mouseClick(h->viewport(), Qt::LeftButton, {},
                          QPoint(h->sectionViewportPosition(section) + 5, 5));
    }
    QStringList names() const {
        QStringList out;
        for (const GridRow& r : model()->rows()) out << r.name;
        return out;
    }
    QString notice() const { return page->current_notice() ? page->current_notice()->text() : QString(); }
    QDialog* dialog(const char* name) const {
        QDialog* d = page->dialog_tagged(QStringLiteral("inventory_overlay"));
        return d && d->objectName() == QLatin1String(name) && d->isVisible() ? d : nullptr;
    }
    void press(QDialog* d, const char* button) { d->findChild<QPushButton*>(QLatin1String(button))->click(); }
    long long id_of(const QString& name) const {
        return *model()->rows()[static_cast<std::size_t>(row_of(name))].id;
    }
    void sql(const std::string& statement) {
        database::get_safe_db_connection(database::Stores::from_config().history(),
                                         [&](database::Connection& c) { c.execute(statement); });
    }

    StoreEnv env;
    std::unique_ptr<ui::Page> page;
    StockroomView* view = nullptr;
};

// A key press as the window delivers it, each with a time of its own (the page takes every
// event once, by its time).
void press_key(QWidget* target, int key, Qt::KeyboardModifiers modifiers, const QString& text = {}) {
    static quint64 time = 1000;
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    press.setTimestamp(++time);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    release.setTimestamp(++time);
    QApplication::sendEvent(target, &release);
}

void add_modes() {
    QTest::addColumn<int>("mode");
    for (Mode m : casestore_test::modes())
        QTest::newRow(casestore_test::mode_name(m).c_str()) << static_cast<int>(m);
}

Mode current_mode() {
    QFETCH(int, mode);
    return static_cast<Mode>(mode);
}

}  // namespace

class TestStockroom : public QObject {
    Q_OBJECT
  private slots:
    // The application finds the screen by its module name and gets its view.
    void plugin_builds_the_screen() {
        StoreEnv env(Mode::local);
        casestore::init_casestore(database::Stores::from_config().history(), true);
        ui::Page page;
        ui::ScreenModules modules(QStringLiteral(QUORVEL_SCREENS_DIR));
        ui::ScreenPlugin* plugin = modules.find(QStringLiteral("stockroom"));
        QVERIFY2(plugin, qPrintable(modules.error(QStringLiteral("stockroom"))));
        QWidget* view = plugin->create_view(&page, ui::ScreenContext(database::Stores::from_config()));
        page.push_view(QStringLiteral("/inventory"), view);
        QCOMPARE(view->objectName(), QStringLiteral("stockroom_view"));
        QTRY_VERIFY(view->findChild<QTableView*>(QStringLiteral("inventory_grid")));
        QTRY_COMPARE(view->findChild<QTableView*>(QStringLiteral("inventory_grid"))->model()->rowCount(), 1);
        QVERIFY(page.on_keyboard);
    }

    // The screen speaks the language of the profile it is given (the shell's reading), not the one
    // the store holds now: the stored profile and the settings are Ukrainian, the given one English.
    void the_language_is_the_given_profiles() {
        StoreEnv env(Mode::local);
        casestore::init_casestore(database::Stores::from_config().history(), true);
        database::reset_my_info_schema_check();
        QCOMPARE(database::get_my_info(database::Stores::from_config().main()).language, std::string("uk"));
        ui::Page page;
        ui::ScreenContext context(database::Stores::from_config());
        database::LabProfile profile;
        profile.language = "en";
        context.set_profile(profile);
        auto* view = new StockroomView(&page, context);
        page.push_view(QStringLiteral("/inventory"), view);
        QTRY_VERIFY(view->built());
        QCOMPARE(view->findChild<QLabel*>(QStringLiteral("title"))->text(),
                 QString::fromStdString(phrasebook::get_t("inventory_title", "en")));
    }

    // A save the server did not take is not stored and the notice says why in the window's language:
    // the server stopped, a token it refuses, an address where a web server answers. Never the
    // HTTP library's words nor the raw reply (a JSON refusal, a web page).
    void a_save_with_the_server_stopped_says_why_in_the_windows_language() {
        StoreEnv env(Mode::local);  // the folder the server serves
        casestore::init_casestore(database::Stores::from_config().history(), true);
        database::reset_my_info_schema_check();
        testkit::HostileHttp web([](const std::string&) {
            return testkit::HostileAnswer::body("<!DOCTYPE html><html><body>It works!</body></html>");
        });
        enum class Wrong { token, web_server, stopped };  // the server is stopped last
        const std::pair<Wrong, const char*> cases[] = {{Wrong::token, "store_token_refused"},
                                                       {Wrong::web_server, "store_not_server"},
                                                       {Wrong::stopped, "store_unreachable"}};
        for (const std::string lang : {"uk", "en"}) {
            server::ServerOptions options;
            options.db_root = env.dir();
            options.settings_file = env.dir() / "backup_settings.json";
            options.console = [](const std::string&) {};
            server::App app(options);
            const int port = app.bind("127.0.0.1", 0);
            QVERIFY(port > 0);
            std::thread serving([&] { app.serve(); });
            const std::string url = "http://127.0.0.1:" + std::to_string(port);
            const database::Stores client = database::Stores::client_of(env.main_path(), env.history_path(),
                                                                        url, config::DEFAULT_API_TOKEN);
            ui::Page page;
            page.resize(1366, 970);
            page.show();
            ui::ScreenContext context(client);
            database::LabProfile profile;
            profile.language = lang;
            context.set_profile(profile);
            auto* view = new StockroomView(&page, context);
            page.push_view(QStringLiteral("/inventory"), view);
            page.refresh();
            QTRY_VERIFY(view->built());
            QTRY_COMPARE(view->model()->rowCount(), 1);
            view->model()->setData(view->model()->index(0, InventoryModel::col_name),
                                   QStringLiteral("Рукавички"), Qt::EditRole);
            for (const auto& [wrong, key] : cases) {
                switch (wrong) {
                    case Wrong::token:
                        client.server->set(url, "not-the-token");
                        break;
                    case Wrong::web_server:
                        client.server->set(web.url(), config::DEFAULT_API_TOKEN);
                        break;
                    case Wrong::stopped:
                        client.server->set(url, config::DEFAULT_API_TOKEN);
                        app.stop();
                        serving.join();
                        break;
                }
                page.set_current_notice(nullptr);
                QTest::mouseClick(view->findChild<QPushButton*>("btn_save"), Qt::LeftButton);
                const std::string reason = phrasebook::get_t(key, lang);
                const QString told = QString::fromStdString(phrasebook::get_t(
                    "error_generic", lang,
                    {{"ex", phrasebook::get_t("stock_save_failed", lang, {{"ex", reason}})}}));
                QTRY_COMPARE_WITH_TIMEOUT(page.current_notice() ? page.current_notice()->text() : QString(),
                                          told, 30000);
                QVERIFY(view->has_unsaved());
                QVERIFY(load_materials(database::Stores::from_config()).empty());
            }
            if (serving.joinable()) {
                app.stop();
                serving.join();
            }
        }
    }

    // A quantity typed key by key into its cell keeps a decimal comma as it keeps a point.
    void a_typed_quantity_keeps_its_decimal_separator() {
        for (const QString& typed : {QStringLiteral("2,5"), QStringLiteral("2.5")}) {
            Screen s(Mode::local, {});
            s.type(0, InventoryModel::col_name, QStringLiteral("Gloves"));
            const QModelIndex qty = s.model()->index(0, InventoryModel::col_qty);
            s.page->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(s.page.get()));
            s.grid()->setFocus();
            s.grid()->setCurrentIndex(qty);
            QTest::keyClick(s.grid(), Qt::Key_F2);
            auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
            QVERIFY(editor && editor->objectName() == QStringLiteral("qty_input"));
            editor->selectAll();
            QTest::keyClicks(editor, typed);
            QCOMPARE(editor->text(), typed);
            QTest::keyClick(editor, Qt::Key_Return);
            QTRY_COMPARE(s.cell(0, InventoryModel::col_qty), typed);  // committed once the key is handled
            QTest::mouseClick(s.view->findChild<QPushButton*>("btn_save"), Qt::LeftButton);
            QTRY_VERIFY(s.model()->rows()[0].id.has_value());
            QCOMPARE(s.cell(0, InventoryModel::col_balance), QStringLiteral("2.5"));
        }
    }

    // A new material's quantity typed key by key that is no number stays as typed, is refused in
    // words below the grid, and the save waits and says why: nothing is stored, neither 0 nor a
    // prefix. Once the text reads, the hint goes and the save stores what was typed.
    void a_refused_opening_quantity_is_never_stored() {
        Screen s(Mode::local, {});
        s.type(0, InventoryModel::col_name, QStringLiteral("Gloves"));
        auto* hint = s.view->findChild<QLabel*>("qty_hint");
        QVERIFY(hint);
        auto* save = s.view->findChild<QPushButton*>("btn_save");
        s.page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(s.page.get()));
        auto type_quantity = [&](const QString& typed) {
            s.grid()->setFocus();
            s.grid()->setCurrentIndex(s.model()->index(0, InventoryModel::col_qty));
            QTest::keyClick(s.grid(), Qt::Key_F2);
            auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
            QVERIFY(editor && editor->objectName() == QStringLiteral("qty_input"));
            editor->selectAll();
            QTest::keyClicks(editor, typed);
            QTest::keyClick(editor, Qt::Key_Return);
            QTRY_COMPARE(s.cell(0, InventoryModel::col_qty), typed);
        };
        for (const char* typed : {"1.2.3", ",", ".", "1,,", "2.5,1", ".,"}) {
            const QString text = QString::fromLatin1(typed);
            type_quantity(text);
            const QString why = QString::fromStdString(
                phrasebook::get_t("stock_qty_refused", "en", {{"row", 1LL}, {"text", std::string(typed)}}));
            QVERIFY2(hint->isVisible(), typed);
            QCOMPARE(hint->text(), why);
            QCOMPARE(save->accessibleDescription(), why);
            QTest::mouseClick(save, Qt::LeftButton);
            QCOMPARE(s.notice(), QStringLiteral("Not saved: ") + why);
            QVERIFY(save->isEnabled());
            QVERIFY(s.view->has_unsaved());
            QCOMPARE(s.cell(0, InventoryModel::col_qty), text);
            QVERIFY(load_materials(database::Stores::from_config()).empty());
        }
        type_quantity(QStringLiteral(",5"));
        QVERIFY(!hint->isVisible());
        QTest::mouseClick(save, Qt::LeftButton);
        QTRY_VERIFY(s.model()->rows()[0].id.has_value());
        const auto stored = load_materials(database::Stores::from_config());
        QCOMPARE(stored.size(), std::size_t(1));
        QCOMPARE(stored[0].balance, 0.5);
    }

    // Two workstations, both clients of one server, show the same materials. A save writes only the
    // rows its user changed, so renames of different materials both stay. When both rename the same
    // material, the later save stores nothing, keeps its edit, says what is stored now and shows
    // that balance; saved again, the edit is stored.
    void two_workstations_rename_materials() {
        Screen one(Mode::client, {{"Wax", 1}, {"Gypsum", 2}});
        ui::Page second_page;
        second_page.resize(1366, 970);
        second_page.show();
        ui::ScreenContext context(database::Stores::from_config());
        context.set_profile(database::get_my_info(context.stores().main()));
        auto* two = new StockroomView(&second_page, context);
        second_page.push_view(QStringLiteral("/inventory"), two);
        second_page.refresh();
        QTRY_VERIFY(two->built());
        QTRY_COMPARE(two->model()->rowCount(), 3);
        auto stored_names = [] {
            QStringList out;
            for (const Material& m : load_materials(database::Stores::from_config()))
                out << QString::fromStdString(m.name);
            return out;
        };
        auto rename = [](StockroomView* view, const QString& from, const QString& to) {
            const auto& rows = view->model()->rows();
            for (std::size_t at = 0; at < rows.size(); ++at)
                if (rows[at].name == from)
                    view->model()->setData(
                        view->model()->index(static_cast<int>(at), InventoryModel::col_name), to,
                        Qt::EditRole);
        };
        auto save = [](StockroomView* view) {
            QSignalSpy settled(view, &StockroomView::settled);
            QTest::mouseClick(view->findChild<QPushButton*>("btn_save"), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(settled.count() > 0, 20000);
            QTRY_VERIFY(view->findChild<QPushButton*>("btn_save")->isEnabled());
        };

        rename(one.view, "Wax", "Wax sheets");
        save(one.view);
        QCOMPARE(stored_names(), (QStringList{"Wax sheets", "Gypsum"}));
        rename(two, "Gypsum", "Gypsum IV");  // its grid still shows "Wax"
        save(two);
        QCOMPARE(stored_names(), (QStringList{"Wax sheets", "Gypsum IV"}));

        // The first still shows "Gypsum" and renames it too; another deduction moved its balance.
        change_balance(database::Stores::from_config(), one.id_of("Gypsum"), 0.5, -1, now_text());
        rename(one.view, "Gypsum", "Gypsum III");
        save(one.view);
        QCOMPARE(stored_names(), (QStringList{"Wax sheets", "Gypsum IV"}));
        const std::string list = phrasebook::get_t(
            "stock_stored_now", "en", {{"name", "Gypsum"}, {"stored", "Gypsum IV"}, {"unit", "pcs"}});
        QCOMPARE(one.notice(), QString::fromStdString(
                                   phrasebook::get_t("stock_changed_elsewhere", "en", {{"list", list}})));
        const int row = one.row_of("Gypsum III");
        QVERIFY(row >= 0);
        QVERIFY(one.view->has_unsaved());
        QCOMPARE(one.cell(row, InventoryModel::col_balance), QStringLiteral("1.5"));
        save(one.view);
        QCOMPARE(stored_names(), (QStringList{"Wax sheets", "Gypsum III"}));
        QVERIFY(!one.view->has_unsaved());

        // The second renames a material the other workstation deleted meanwhile: nothing is stored,
        // the edit stays as a new material, and saved again it is stored so. Its stale "Gypsum IV",
        // which it did not edit, is not written back.
        delete_material(database::Stores::from_config(), one.id_of("Wax sheets"));
        rename(two, "Wax sheets", "Wax pellets");
        save(two);
        QCOMPARE(stored_names(), (QStringList{"Gypsum III"}));
        const std::string deleted =
            phrasebook::get_t("stock_deleted_elsewhere", "en", {{"name", "Wax sheets"}});
        QCOMPARE(
            second_page.current_notice()->text(),
            QString::fromStdString(phrasebook::get_t("stock_changed_elsewhere", "en", {{"list", deleted}})));
        QVERIFY(two->has_unsaved());
        save(two);
        QCOMPARE(stored_names(), (QStringList{"Gypsum III", "Wax pellets"}));
    }

    // The reply to the COMMIT of a new material's save is lost and the server is away from then on:
    // the window says only that it may be stored, keeps SAVE busy, and once the server is back tells
    // it saved and gives the row its id; the material is stored once, and SAVE again adds nothing.
    void a_new_material_whose_outcome_is_unknown_is_stored_once() {
        // The server stays away for longer than a commit is asked after: its outcome stays unknown.
        const database::RemoteTiming kept_timing = database::remote_timing();
        database::RemoteTiming asked_briefly = kept_timing;
        asked_briefly.commit_ask_for = 1.0;
        database::set_remote_timing(asked_briefly);
        const auto restore_timing = qScopeGuard([kept_timing] { database::set_remote_timing(kept_timing); });
        testing_proxy::LossyProxy proxy(casestore_test::shared_server_port(), "/api/session/commit",
                                        "INSERT INTO inventory (");
        proxy.go_away_on_loss(true);
        Screen s(Mode::client, {}, proxy.url());
        s.page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(s.page.get()));
        s.grid()->setFocus();
        s.grid()->setCurrentIndex(s.model()->index(0, InventoryModel::col_name));
        QTest::keyClick(s.grid(), Qt::Key_F2);
        auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        QVERIFY(editor);
        QTest::keyClicks(editor, QStringLiteral("Gloves"));
        QTest::keyClick(editor, Qt::Key_Return);
        QTRY_COMPARE(s.cell(0, InventoryModel::col_name), QStringLiteral("Gloves"));
        auto* save = s.view->findChild<QPushButton*>("btn_save");
        save->setFocus();
        QTest::keyClick(save, Qt::Key_Space);
        const QString unknown =
            QString::fromStdString(database::failure_reason(database::FailureKind::unknown, "", "en"));
        QTRY_COMPARE(s.notice(), unknown);
        QVERIFY(proxy.lost());
        QVERIFY(!save->isEnabled());  // no second save while the outcome is asked
        proxy.set_away(false);
        QTRY_VERIFY_WITH_TIMEOUT(s.model()->rows()[0].id.has_value(), 30000);
        QTRY_VERIFY(save->isEnabled());
        QVERIFY(!s.view->has_unsaved());
        QCOMPARE(load_materials(database::Stores::from_config()).size(), std::size_t(1));
        save->setFocus();
        QTest::keyClick(save, Qt::Key_Space);
        QTRY_VERIFY(save->isEnabled());
        QCOMPARE(load_materials(database::Stores::from_config()).size(), std::size_t(1));
    }

    // The screen opened while the server cannot be reached says the stock could not be read, in the
    // grid's place (no empty grid, nothing to add to it) also once its notice is gone, and shows the
    // store's materials once the server answers, without a click.
    void the_stock_opened_while_the_server_is_away_is_shown_once_it_answers() {
        testing_proxy::LossyProxy proxy(casestore_test::shared_server_port(), "");
        proxy.set_away(true);
        Screen s(Mode::client, {{"Gloves", 10}, {"Wax", 2}, {"Gypsum", 5}}, proxy.url(), false);
        const QString failed =
            QString::fromStdString(phrasebook::get_t("error_loading", "en")).section('{', 0, 0);
        QTRY_VERIFY_WITH_TIMEOUT(s.notice().startsWith(failed), 30000);
        QCOMPARE(s.model()->rowCount(), 0);  // nothing read, nothing shown
        auto* unread = s.view->findChild<QLabel*>(QStringLiteral("read_failed"));
        QVERIFY(unread);
        const auto the_failure_stands = [&] {
            QVERIFY(unread->isVisible());
            QVERIFY2(unread->text().startsWith(failed), qPrintable(unread->text()));
            QVERIFY(!s.grid()->isVisible());
            QVERIFY(!s.view->findChild<QPushButton*>(QStringLiteral("btn_add_row"))->isEnabled());
        };
        the_failure_stands();
        delete s.page->current_notice();  // the bar that told it goes: the line stays
        the_failure_stands();
        proxy.set_away(false);
        QTRY_COMPARE_WITH_TIMEOUT(s.model()->rowCount(), 4, 30000);
        for (const char* name : {"Gloves", "Wax", "Gypsum"}) QVERIFY2(s.row_of(name) >= 0, name);
        QVERIFY(s.grid()->isVisible());
        QVERIFY(!unread->isVisible());
        QVERIFY(s.view->findChild<QPushButton*>(QStringLiteral("btn_add_row"))->isEnabled());
    }

    void add_materials_data() { add_modes(); }
    void add_materials() {
        Screen s(current_mode(), {});
        QCOMPARE(s.cell(0, InventoryModel::col_num), QStringLiteral("1"));
        QCOMPARE(s.cell(0, InventoryModel::col_qty), QStringLiteral("0"));
        QVERIFY(!s.view->has_unsaved());
        s.type(0, InventoryModel::col_name, QStringLiteral(" Gloves "));
        s.type(0, InventoryModel::col_qty, QStringLiteral("2,5"));
        QVERIFY(s.view->has_unsaved());
        QTest::mouseClick(s.view->findChild<QPushButton*>("btn_add_row"), Qt::LeftButton);
        s.type(1, InventoryModel::col_name, QStringLiteral("   "));  // a row without a name is not stored
        s.type(1, InventoryModel::col_qty, QStringLiteral("3"));
        QTest::mouseClick(s.view->findChild<QPushButton*>("btn_save"), Qt::LeftButton);

        QTRY_COMPARE(s.notice(), QStringLiteral("\u2705 Saved"));
        QTRY_COMPARE(s.model()->rowCount(), 2);
        QTRY_VERIFY(s.model()->rows()[0].id.has_value());
        QCOMPARE(s.cell(0, InventoryModel::col_name), QStringLiteral("Gloves"));
        QCOMPARE(s.cell(0, InventoryModel::col_unit), QStringLiteral("pcs"));
        QCOMPARE(s.cell(0, InventoryModel::col_balance), QStringLiteral("2.5"));
        QCOMPARE(s.cell(0, InventoryModel::col_qty), QStringLiteral("1"));
        QVERIFY(!s.view->has_unsaved());

        auto stored = load_materials(database::Stores::from_config());
        QCOMPARE(stored.size(), std::size_t(1));
        QCOMPARE(stored[0].name, std::string("Gloves"));
        QCOMPARE(stored[0].unit, std::string("pcs"));
        QCOMPARE(stored[0].balance, 2.5);
        auto logs = load_movements(database::Stores::from_config(), stored[0].id);
        QCOMPARE(logs.size(), std::size_t(1));
        QCOMPARE(logs[0].action_type, std::string("ADD"));
        QCOMPARE(logs[0].quantity, 2.5);
        QCOMPARE(logs[0].new_balance, 2.5);
    }

    // The save button comes back only once the reload has given the new rows their ids: a second
    // press the moment it is enabled again stores nothing twice.
    void second_save_press_stores_new_materials_once_data() { add_modes(); }
    void second_save_press_stores_new_materials_once() {
        Screen s(current_mode(), {});
        s.type(0, InventoryModel::col_name, QStringLiteral("Gloves"));
        s.type(0, InventoryModel::col_qty, QStringLiteral("4"));
        auto* save = s.view->findChild<QPushButton*>("btn_save");
        int presses = 0;
        // Pressed again the moment it is enabled, as an impatient user would; at most twice.
        QObject::connect(save, &QPushButton::clicked, save, [&] { ++presses; });
        struct Repress : QObject {
            QPushButton* button;
            int* presses;
            bool eventFilter(QObject*, QEvent* e) override {
                if (e->type() == QEvent::EnabledChange && button->isEnabled() && *presses == 1)
                    QMetaObject::invokeMethod(
                        button, [b = button] { b->click(); }, Qt::QueuedConnection);
                return false;
            }
        } repress;
        repress.button = save;
        repress.presses = &presses;
        save->installEventFilter(&repress);
        QTest::mouseClick(save, Qt::LeftButton);
        QTRY_COMPARE(presses, 2);
        QTRY_VERIFY(save->isEnabled());
        save->removeEventFilter(&repress);
        QTRY_VERIFY(s.model()->rows()[0].id.has_value());
        QCOMPARE(load_materials(database::Stores::from_config()).size(), std::size_t(1));
        QCOMPARE(load_movements(database::Stores::from_config(),
                                load_materials(database::Stores::from_config())[0].id)
                     .size(),
                 std::size_t(1));
    }

    // A failed save keeps the edits and the unsaved mark; leaving then asks, and "YES" leaves.
    void failed_save_keeps_unsaved_mark_data() { add_modes(); }
    void failed_save_keeps_unsaved_mark() {
        Screen s(current_mode(), {{"Wax", 1}});
        s.sql(
            "CREATE TRIGGER refuse BEFORE UPDATE ON inventory BEGIN SELECT RAISE(ABORT, 'store refused'); "
            "END");
        s.type(0, InventoryModel::col_name, QStringLiteral("Wax sheets"));
        QTest::mouseClick(s.view->findChild<QPushButton*>("btn_save"), Qt::LeftButton);
        QTRY_VERIFY(s.notice().startsWith(QStringLiteral("\u274C Error: ")));
        QVERIFY(s.notice().contains(QStringLiteral("store refused")));
        QTRY_VERIFY(s.view->findChild<QPushButton*>("btn_save")->isEnabled());
        QVERIFY(s.view->has_unsaved());
        QCOMPARE(s.cell(0, InventoryModel::col_name), QStringLiteral("Wax sheets"));

        s.page->go(QStringLiteral("/inventory"));
        s.view->findChild<QToolButton*>("btn_back")->click();
        QDialog* warning = s.dialog("dlg_warning");
        QVERIFY(warning);
        QCOMPARE(warning->findChild<QLabel*>("dialog_title")->text(),
                 QStringLiteral("You have unsaved changes. Exit without saving?"));
        s.press(warning, "btn_cancel");
        QCOMPARE(s.page->route(), QStringLiteral("/inventory"));
        QVERIFY(s.view->has_unsaved());
        s.view->findChild<QToolButton*>("btn_back")->click();
        s.press(s.dialog("dlg_warning"), "btn_yes");
        QCOMPARE(s.page->route(), QStringLiteral("/"));
        QVERIFY(!s.page->on_keyboard);
    }

    // The window's back gestures ask as the back button does; Tab, Enter in the question answers "yes".
    void back_gestures_ask_about_unsaved_edits() {
        Screen s(Mode::local, {{"Wax", 1}});
        s.page->on_view_pop = [&] {
            s.page->pop_view();
            s.page->go(QStringLiteral("/"));
        };
        s.page->go(QStringLiteral("/inventory"));
        s.type(0, InventoryModel::col_name, QStringLiteral("Wax sheets"));
        QVERIFY(s.view->has_unsaved());
        QTest::keyClick(s.grid(), Qt::Key_Left, Qt::AltModifier);
        QDialog* warning = s.dialog("dlg_warning");
        QVERIFY(warning);
        QCOMPARE(s.page->route(), QStringLiteral("/inventory"));
        s.press(warning, "btn_cancel");
        QTest::mouseClick(s.grid()->viewport(), Qt::BackButton);
        warning = s.dialog("dlg_warning");
        QVERIFY(warning && QTest::qWaitForWindowExposed(warning));
        QCOMPARE(s.page->route(), QStringLiteral("/inventory"));
        QCOMPARE(testkit::answer_by_keys(warning, testkit::Answer::tab_enter), 1);
        QCOMPARE(s.page->route(), QStringLiteral("/"));
    }

    // Each question of the screen (delete a material, drop unsaved edits, leave with them) is kept
    // by Enter, keypad Enter and Escape: the material stays stored, the edits stay on the screen.
    // Tab reaches the action, and Enter then takes it.
    void questions_keep_the_data_on_enter() {
        Screen s(Mode::local, {{"Gloves", 3}, {"Wax", 2}});
        s.page->go(QStringLiteral("/inventory"));
        auto stored = [] { return load_materials(database::Stores::from_config()).size(); };
        auto ask_delete = [&] {
            s.click_action(s.row_of("Gloves"), ActionsDelegate::remove);
            return s.dialog("dlg_delete");
        };
        for (testkit::Answer keep : testkit::kKeepingAnswers) {
            QCOMPARE(testkit::answer_by_keys(ask_delete(), keep), 0);
            QVERIFY(!s.dialog("dlg_delete"));
            QCOMPARE(stored(), std::size_t(2));
        }

        s.type(s.row_of("Wax"), InventoryModel::col_name, QStringLiteral("Wax edited"));
        for (testkit::Answer keep : testkit::kKeepingAnswers) {
            s.view->findChild<QToolButton*>("btn_back")->click();
            QCOMPARE(testkit::answer_by_keys(s.dialog("dlg_warning"), keep), 0);
            QCOMPARE(s.page->route(), QStringLiteral("/inventory"));
            QVERIFY(s.view->has_unsaved());

            QCOMPARE(testkit::answer_by_keys(ask_delete(), testkit::Answer::tab_enter), 1);
            QCOMPARE(testkit::answer_by_keys(s.dialog("dlg_discard"), keep), 0);
            QCOMPARE(stored(), std::size_t(2));
            QCOMPARE(s.cell(s.row_of("Wax edited"), InventoryModel::col_name), QStringLiteral("Wax edited"));
            QVERIFY(s.view->has_unsaved());
        }

        QCOMPARE(testkit::answer_by_keys(ask_delete(), testkit::Answer::tab_enter), 1);
        QCOMPARE(testkit::answer_by_keys(s.dialog("dlg_discard"), testkit::Answer::tab_enter), 1);
        QTRY_COMPARE(stored(), std::size_t(1));
        QTRY_COMPARE(s.names(), (QStringList{"Wax", ""}));

        s.type(s.row_of("Wax"), InventoryModel::col_name, QStringLiteral("Wax edited"));
        s.view->findChild<QToolButton*>("btn_back")->click();
        QCOMPARE(testkit::answer_by_keys(s.dialog("dlg_warning"), testkit::Answer::tab_enter), 1);
        QCOMPARE(s.page->route(), QStringLiteral("/"));
    }

    void deduct_data() { add_modes(); }
    void deduct() {
        Screen s(current_mode(), {{"Gypsum", 5}, {"Liquid", 0.3}});
        const int gypsum = s.row_of("Gypsum");
        s.type(gypsum, InventoryModel::col_qty, QStringLiteral("6"));
        QVERIFY(!s.view->has_unsaved());  // a stored row's quantity is nothing to save
        s.click_action(gypsum, ActionsDelegate::deduct);
        QTRY_COMPARE(s.notice(), QStringLiteral("Not enough in stock. Available: 5"));
        QCOMPARE(load_movements(database::Stores::from_config(), s.id_of("Gypsum")).size(), std::size_t(1));
        QCOMPARE(s.cell(gypsum, InventoryModel::col_qty), QStringLiteral("6"));  // kept after a refusal

        s.type(gypsum, InventoryModel::col_qty, QStringLiteral(""));
        s.click_action(gypsum, ActionsDelegate::deduct);
        QTRY_COMPARE(s.notice(), QStringLiteral("Enter quantity"));
        s.type(gypsum, InventoryModel::col_qty, QStringLiteral("1.2.3"));
        s.click_action(gypsum, ActionsDelegate::add);
        QTRY_COMPARE(s.notice(), QStringLiteral("Invalid number format"));

        s.type(gypsum, InventoryModel::col_qty, QStringLiteral("5"));
        s.click_action(gypsum, ActionsDelegate::deduct);
        QTRY_COMPARE(s.cell(s.row_of("Gypsum"), InventoryModel::col_balance), QStringLiteral("0"));
        auto logs = load_movements(database::Stores::from_config(), s.id_of("Gypsum"));
        QCOMPARE(logs.size(), std::size_t(2));
        QCOMPARE(logs[0].action_type, std::string("DEDUCT"));
        QCOMPARE(logs[0].quantity, 5.0);
        QCOMPARE(logs[0].new_balance, 0.0);

        // Three tenths, three deductions of a tenth: each one succeeds.
        for (int i = 0; i < 3; ++i) {
            QSignalSpy settled(s.view, &StockroomView::settled);
            const int liquid = s.row_of("Liquid");
            s.type(liquid, InventoryModel::col_qty, QStringLiteral("0.1"));
            s.click_action(liquid, ActionsDelegate::deduct);
            QTRY_VERIFY(settled.count() > 0);
        }
        QCOMPARE(s.cell(s.row_of("Liquid"), InventoryModel::col_balance), QStringLiteral("0"));
        QCOMPARE(load_movements(database::Stores::from_config(), s.id_of("Liquid")).size(), std::size_t(4));

        // A material deleted meanwhile by another installation gets its own message.
        const long long liquid_id = s.id_of("Liquid");
        delete_material(database::Stores::from_config(), liquid_id);
        s.click_action(s.row_of("Liquid"), ActionsDelegate::add);
        QTRY_COMPARE(
            s.notice(),
            QStringLiteral("This material is no longer in the inventory; the list has been reloaded."));
        QTRY_COMPARE(s.names(), (QStringList{"Gypsum", ""}));
    }

    void log_dialog_data() { add_modes(); }
    void log_dialog() {
        Screen s(current_mode(), {{"Gypsum", 7.5}, {"Wax", 0}});
        s.type(s.row_of("Gypsum"), InventoryModel::col_qty, QStringLiteral("5"));
        s.click_action(s.row_of("Gypsum"), ActionsDelegate::add);
        QTRY_COMPARE(s.cell(s.row_of("Gypsum"), InventoryModel::col_balance), QStringLiteral("12.5"));

        s.click_action(s.row_of("Gypsum"), ActionsDelegate::log);
        QDialog* dlg = nullptr;
        QTRY_VERIFY((dlg = s.dialog("history_dlg")));
        QCOMPARE(dlg->findChild<QLabel*>("history_title")->text(), QStringLiteral("History: Gypsum"));
        QListWidget* list = dlg->findChild<QListWidget*>("history_list");
        QTRY_COMPARE(dlg->findChildren<QWidget*>("movement").size(), 2);
        auto entry = [&](int i, const char* part) {
            return list->itemWidget(list->item(i))->findChild<QLabel*>(part)->text();
        };
        QCOMPARE(entry(0, "movement_title"), QStringLiteral("Stock in: 5"));
        QCOMPARE(entry(0, "movement_total"), QStringLiteral("\u03A3 = 12.5"));
        QCOMPARE(entry(1, "movement_title"), QStringLiteral("Stock in: 7.5"));
        QCOMPARE(entry(1, "movement_date"), QStringLiteral("2024-01-01 09:00"));

        s.click_action(s.row_of("Wax"), ActionsDelegate::log);
        QTRY_COMPARE(dlg->findChild<QLabel*>("history_title")->text(), QStringLiteral("History: Wax"));
        QTRY_VERIFY(dlg->findChildren<QWidget*>("movement").isEmpty());
        QTRY_VERIFY(!list->findChildren<QLabel*>().isEmpty());
        QCOMPARE(list->findChildren<QLabel*>().first()->text(), QStringLiteral("No history found"));
        dlg->findChild<QPushButton*>("btn_close")->click();
        QVERIFY(!dlg->isVisible());
    }

    void delete_with_cascade_data() { add_modes(); }
    void delete_with_cascade() {
        Screen s(current_mode(), {{"Gloves", 3}, {"Wax", 2}});
        const long long gloves = s.id_of("Gloves");
        for (int i = 0; i < 3; ++i) change_balance(database::Stores::from_config(), gloves, 1, 1, now_text());

        // With an unsaved edit, the deletion asks whether to drop it; "CANCEL" keeps everything.
        s.type(s.row_of("Wax"), InventoryModel::col_name, QStringLiteral("Wax edited"));
        s.click_action(s.row_of("Gloves"), ActionsDelegate::remove);
        QDialog* confirm = s.dialog("dlg_delete");
        QVERIFY(confirm);
        QCOMPARE(confirm->findChild<QLabel*>("dialog_title")->text(),
                 QStringLiteral("Are you sure you want to delete"));
        s.press(confirm, "btn_yes");
        QDialog* discard = s.dialog("dlg_discard");
        QVERIFY(discard);
        s.press(discard, "btn_cancel");
        QCOMPARE(load_movements(database::Stores::from_config(), gloves).size(), std::size_t(4));
        QCOMPARE(s.cell(1, InventoryModel::col_name), QStringLiteral("Wax edited"));

        s.click_action(s.row_of("Gloves"), ActionsDelegate::remove);
        s.press(s.dialog("dlg_delete"), "btn_yes");
        s.press(s.dialog("dlg_discard"), "btn_yes");
        QTRY_COMPARE(s.model()->rowCount(), 2);
        QCOMPARE(s.names(), (QStringList{"Wax", ""}));
        QCOMPARE(s.cell(0, InventoryModel::col_num), QStringLiteral("1"));
        QVERIFY(load_movements(database::Stores::from_config(), gloves).empty());
        QCOMPARE(load_materials(database::Stores::from_config()).size(), std::size_t(1));

        // A deletion that fails says so and leaves the row.
        s.sql("CREATE TRIGGER refuse BEFORE DELETE ON inventory BEGIN SELECT RAISE(ABORT, 'kept'); END");
        s.click_action(0, ActionsDelegate::remove);
        s.press(s.dialog("dlg_delete"), "btn_yes");
        QTRY_VERIFY(s.notice().startsWith(QStringLiteral("The material was not deleted: ")));
        QVERIFY(s.notice().contains(QStringLiteral("kept")));
        QCOMPARE(s.names(), (QStringList{"Wax", ""}));
    }

    void paste_data() { add_modes(); }
    void paste() {
        Screen s(current_mode(), {{"Gypsum", 1}, {"Burs", 2}});
        QApplication::clipboard()->setText(QStringLiteral("Gloves\tpcs\t100\r\nWax\r\n"));

        // The search field has the focus: nothing is pasted into the grid.
        QApplication::setActiveWindow(s.page.get());
        QVERIFY(QTest::qWaitForWindowActive(s.page.get()));
        s.grid()->setCurrentIndex(s.model()->index(2, InventoryModel::col_name));
        auto* search = s.view->findChild<QLineEdit*>("search_field");
        search->setFocus();
        const int renders = s.view->render_count();
        press_key(search, Qt::Key_V, Qt::ControlModifier);
        // The field takes the text and searches after the typing pause, well after a paste into the
        // grid would have landed; a grid with unsaved edits would have asked first instead.
        QTRY_COMPARE(s.view->render_count(), renders + 1);
        QVERIFY(search->text().startsWith(QStringLiteral("Gloves")));
        QVERIFY(!s.view->has_unsaved());
        search->clear();
        QTRY_COMPARE(s.view->render_count(), renders + 2);
        QCOMPARE(s.model()->rowCount(), 3);

        // The blank row's name has the focus.
        s.grid()->setFocus();
        s.grid()->setCurrentIndex(s.model()->index(2, InventoryModel::col_name));
        press_key(s.grid(), Qt::Key_V, Qt::ControlModifier);
        QTRY_COMPARE(s.model()->rowCount(), 5);
        QCOMPARE(s.names(), (QStringList{"Gypsum", "Burs", "Gloves", "Wax", ""}));
        QCOMPARE(s.cell(2, InventoryModel::col_unit), QStringLiteral("pcs"));
        QCOMPARE(s.cell(3, InventoryModel::col_unit), QStringLiteral("pcs"));
        QCOMPARE(s.cell(4, InventoryModel::col_num), QStringLiteral("5"));
        QCOMPARE(s.cell(2, InventoryModel::col_qty), QStringLiteral("0"));  // the 100 is not used
        QVERIFY(s.view->has_unsaved());

        // A stored row overwritten with a name and a unit as written; the save renames it.
        QApplication::clipboard()->setText(QStringLiteral("Plaster\tkg"));
        // Its name cell is being edited: the editor gives way, so the text is not pasted into it as well.
        s.grid()->setCurrentIndex(s.model()->index(0, InventoryModel::col_name));
        s.grid()->edit(s.model()->index(0, InventoryModel::col_name));
        QWidget* editor = QApplication::focusWidget();
        QVERIFY(editor && s.grid()->isAncestorOf(editor));
        press_key(editor, 0x041C, Qt::ControlModifier, QStringLiteral("\u043C"));  // the Ukrainian layout
        QTRY_COMPARE(s.cell(0, InventoryModel::col_name), QStringLiteral("Plaster"));
        QCOMPARE(s.cell(0, InventoryModel::col_unit), QStringLiteral("kg"));
        QTest::mouseClick(s.view->findChild<QPushButton*>("btn_save"), Qt::LeftButton);
        QTRY_COMPARE(s.notice(), QStringLiteral("\u2705 Saved"));
        QTRY_VERIFY(s.model()->rows()[2].id.has_value());  // the grid comes back from the store
        QCOMPARE(s.model()->rowCount(), 5);
        QCOMPARE(s.names(), (QStringList{"Plaster", "Burs", "Gloves", "Wax", ""}));
        QCOMPARE(s.cell(0, InventoryModel::col_balance), QStringLiteral("1"));

        // Every rendering clears the active cell: Ctrl+V right after it pastes nothing.
        QVERIFY(!s.grid()->currentIndex().isValid());
        s.grid()->setFocus();
        press_key(s.grid(), Qt::Key_V, Qt::ControlModifier);
        QVERIFY(!s.view->has_unsaved());
        // A paste from the blank row, asked for after that press, lands after anything it started,
        // and alone.
        QApplication::clipboard()->setText(QStringLiteral("Tray\tpcs"));
        s.grid()->setCurrentIndex(s.model()->index(4, InventoryModel::col_name));
        press_key(s.grid(), Qt::Key_V, Qt::ControlModifier);
        QTRY_COMPARE(s.model()->rowCount(), 6);
        QCOMPARE(s.names(), (QStringList{"Plaster", "Burs", "Gloves", "Wax", "Tray", ""}));
    }

    // The paste starts from the row of the last current cell, whichever column holds it, and also
    // when the focus has moved on to a button.
    void paste_from_any_cell_of_the_row() {
        Screen s(Mode::local, {{"Gypsum", 1}, {"Burs", 2}});
        QApplication::setActiveWindow(s.page.get());
        QVERIFY(QTest::qWaitForWindowActive(s.page.get()));
        struct Case {
            const char* what;
            int row, column;
            bool focus_on_button;
            QStringList names;
        };
        const Case cases[] = {
            {"the quantity cell of the blank row",
             2,
             InventoryModel::col_qty,
             false,
             {"Gypsum", "Burs", "Gloves", ""}},
            {"the unit cell of a stored row, then the save button",
             1,
             InventoryModel::col_unit,
             true,
             {"Gypsum", "Gloves", "Gloves", ""}},
        };
        for (const Case& c : cases) {
            QApplication::clipboard()->setText(QStringLiteral("Gloves\tbox"));
            s.grid()->setFocus();
            s.grid()->setCurrentIndex(s.model()->index(c.row, c.column));
            QWidget* target = s.grid();
            if (c.focus_on_button) {
                target = s.view->findChild<QPushButton*>("btn_save");
                target->setFocus();
            }
            press_key(target, Qt::Key_V, Qt::ControlModifier);
            QTRY_COMPARE(s.names(), c.names);
            QVERIFY2(s.view->has_unsaved(), c.what);
            QCOMPARE(s.cell(c.row, InventoryModel::col_unit), QStringLiteral("box"));
        }
    }

    void debounced_search_data() { add_modes(); }
    void debounced_search() {
        Screen s(current_mode(), {{"Modelling Wax", 1}, {"WAX SHEETS", 2}, {"Gloves", 3}});
        const int renders = s.view->render_count();
        auto* search = s.view->findChild<QLineEdit*>("search_field");
        QTest::keyClicks(search, QStringLiteral("wa"));
        QTest::keyClick(search, Qt::Key_X);
        QTRY_COMPARE(s.view->render_count(), renders + 1);
        QCOMPARE(s.names(), (QStringList{"Modelling Wax", "WAX SHEETS", ""}));
        QCOMPARE(s.cell(2, InventoryModel::col_num), QStringLiteral("3"));
        // A second burst is filtered after its own pause, after anything the first one started.
        QTest::keyClicks(search, QStringLiteral(" s"));
        QTRY_COMPARE(s.names(), (QStringList{"WAX SHEETS", ""}));
        QCOMPARE(s.view->render_count(), renders + 2);  // one filtering for each burst

        search->setText(QStringLiteral("   "));
        QTRY_COMPARE(s.model()->rowCount(), 4);
    }

    void cyrillic_sort_data() { add_modes(); }
    void cyrillic_sort() {
        Screen s(current_mode(), {{"віск", 5}, {"Гіпс", 1}, {"акрил", 5}, {"Віск", 2}, {"Бор", 1}});
        QVERIFY(s.model()->headerData(InventoryModel::col_name, Qt::Horizontal, Qt::DecorationRole).isNull());
        QCOMPARE(s.model()->headerData(InventoryModel::col_name, Qt::Horizontal, Qt::DisplayRole).toString(),
                 QStringLiteral("MATERIAL"));
        s.click_header(InventoryModel::col_name);
        QCOMPARE(s.names(), (QStringList{"акрил", "Бор", "віск", "Віск", "Гіпс", ""}));
        QVERIFY(
            !s.model()->headerData(InventoryModel::col_name, Qt::Horizontal, Qt::DecorationRole).isNull());
        s.click_header(InventoryModel::col_name);
        QCOMPARE(s.names(), (QStringList{"Гіпс", "віск", "Віск", "Бор", "акрил", ""}));
        s.click_header(InventoryModel::col_balance);
        QCOMPARE(s.names(), (QStringList{"Гіпс", "Бор", "Віск", "віск", "акрил", ""}));
        QVERIFY(s.model()->headerData(InventoryModel::col_name, Qt::Horizontal, Qt::DecorationRole).isNull());
        s.click_header(InventoryModel::col_unit);  // not a sort column
        QCOMPARE(s.names(), (QStringList{"Гіпс", "Бор", "Віск", "віск", "акрил", ""}));

        // An unsaved edit is not dropped by a sort without asking.
        s.type(0, InventoryModel::col_name, QStringLiteral("Гіпс білий"));
        s.click_header(InventoryModel::col_balance);
        s.press(s.dialog("dlg_discard"), "btn_cancel");
        QCOMPARE(s.names(), (QStringList{"Гіпс білий", "Бор", "Віск", "віск", "акрил", ""}));
        s.click_header(InventoryModel::col_balance);
        s.press(s.dialog("dlg_discard"), "btn_yes");
        QCOMPARE(s.names(), (QStringList{"віск", "акрил", "Віск", "Гіпс", "Бор", ""}));
        QVERIFY(!s.view->has_unsaved());
    }

    // A name typed into the new row by the keyboard alone: Tab and Shift+Tab walk the cells and
    // leave the grid past its ends, Ctrl+Tab and Ctrl+Shift+Tab at once; SAVE, "Add row" and Back
    // are reached and pressed with Space, and the typed name is what is saved.
    void the_keyboard_leaves_the_grid_for_save_add_row_and_back_data() {
        QTest::addColumn<bool>("forward");  // Tab, else Shift+Tab
        QTest::addColumn<bool>("ctrl");     // the first press with Ctrl held
        QTest::addColumn<QString>("target");
        QTest::newRow("Tab to Add row") << true << false << "btn_add_row";
        QTest::newRow("Shift+Tab to SAVE") << false << false << "btn_save";
        QTest::newRow("Ctrl+Tab to Add row") << true << true << "btn_add_row";
        QTest::newRow("Ctrl+Shift+Tab to SAVE") << false << true << "btn_save";
        QTest::newRow("Ctrl+Shift+Tab to Back") << false << true << "btn_back";
    }
    void the_keyboard_leaves_the_grid_for_save_add_row_and_back() {
        QFETCH(bool, forward);
        QFETCH(bool, ctrl);
        QFETCH(QString, target);
        Screen s(Mode::local, {{"Wax", 5.0}});
        QVERIFY(QTest::qWaitForWindowActive(s.page.get()));
        s.grid()->setFocus(Qt::TabFocusReason);
        s.grid()->setCurrentIndex(s.model()->index(1, InventoryModel::col_name));
        QVERIFY(testkit::type_on_focus(QStringLiteral("Gloves")));
        QWidget* editor = QApplication::focusWidget();
        QVERIFY(editor && s.grid()->isAncestorOf(editor));
        if (ctrl) {
            QVERIFY(testkit::press_on_focus(
                forward ? Qt::Key_Tab : Qt::Key_Backtab,
                forward ? Qt::ControlModifier : Qt::ControlModifier | Qt::ShiftModifier));
            QWidget* focus = QApplication::focusWidget();
            QVERIFY(focus && focus != s.grid() && !s.grid()->isAncestorOf(focus));
        }
        auto* button = s.view->findChild<QAbstractButton*>(target);
        QVERIFY(button);
        if (QApplication::focusWidget() != button) QVERIFY(testkit::tab_to(button, forward));
        QCOMPARE(s.cell(1, InventoryModel::col_name), QStringLiteral("Gloves"));
        QVERIFY(s.view->has_unsaved());
        const int rows = s.model()->rowCount();
        QVERIFY(testkit::press_on_focus(Qt::Key_Space));
        if (target == "btn_add_row") {
            QCOMPARE(s.model()->rowCount(), rows + 1);
        } else if (target == "btn_back") {
            QTRY_VERIFY(s.dialog("dlg_warning"));  // the typed name is not dropped unasked
        } else {
            QTRY_COMPARE(s.notice(), QStringLiteral("\u2705 Saved"));
            QStringList stored;
            for (const Material& m : load_materials(database::Stores::from_config()))
                stored << QString::fromStdString(m.name);
            stored.sort();
            QCOMPARE(stored, (QStringList{"Gloves", "Wax"}));
        }
    }

    // A stored row's actions are reached by the keyboard as by the mouse: the row's menu opens on
    // the menu key and Shift+F10 from any cell, on Enter and Space from the actions cell (on the
    // other cells they edit), and lists the actions the cell draws; its entry runs the action.
    // Assistive tools find the same actions on the actions cell and run them.
    void a_rows_actions_are_reached_by_the_keyboard_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("column");
        QTest::addColumn<bool>("opens");
        const int name = InventoryModel::col_name;
        const int actions = InventoryModel::col_actions;
        QTest::newRow("Menu on the name") << int(Qt::Key_Menu) << int(Qt::NoModifier) << name << true;
        QTest::newRow("Shift+F10 on the name") << int(Qt::Key_F10) << int(Qt::ShiftModifier) << name << true;
        QTest::newRow("Enter on the actions")
            << int(Qt::Key_Return) << int(Qt::NoModifier) << actions << true;
        QTest::newRow("Space on the actions") << int(Qt::Key_Space) << int(Qt::NoModifier) << actions << true;
        QTest::newRow("Space on the name edits")
            << int(Qt::Key_Space) << int(Qt::NoModifier) << name << false;
    }
    void a_rows_actions_are_reached_by_the_keyboard() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(int, column);
        QFETCH(bool, opens);
        Screen s(Mode::local, {{"Gypsum", 5}});
        const int gypsum = s.row_of("Gypsum");
        s.page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(s.page.get()));
        s.grid()->setFocus(Qt::TabFocusReason);
        s.grid()->setCurrentIndex(s.model()->index(gypsum, column));
        QVERIFY(testkit::press_on_focus(Qt::Key(key), Qt::KeyboardModifiers(modifiers)));
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QCOMPARE(menu != nullptr, opens);
        if (!opens) return;
        QStringList entries;
        for (QAction* action : menu->actions()) entries << action->text();
        const QStringList drawn{"Add to stock", "Deduct from stock", "Transaction history", "Delete row"};
        QCOMPARE(entries, drawn);
        // The first entry is active at once (a screen reader hears it); Enter takes it, and it adds
        // the typed quantity.
        QCOMPARE(menu->activeAction(), menu->actions().first());
        s.type(gypsum, InventoryModel::col_qty, QStringLiteral("2"));
        QTest::keyClick(menu, Qt::Key_Return);
        QTRY_COMPARE(s.cell(s.row_of("Gypsum"), InventoryModel::col_balance), QStringLiteral("7"));

        QAccessibleInterface* table = QAccessible::queryAccessibleInterface(s.grid());
        QAccessibleInterface* cell =
            table->tableInterface()->cellAt(s.row_of("Gypsum"), InventoryModel::col_actions);
        QVERIFY(cell && cell->actionInterface());
        // Each action is offered named with its material; the cell reads as its actions.
        QStringList named;
        for (const QString& action : drawn) named << action + QStringLiteral(": Gypsum");
        QCOMPARE(cell->actionInterface()->actionNames(), named);
        QCOMPARE(cell->text(QAccessible::Name), drawn.join(", "));
        cell->actionInterface()->doAction(QStringLiteral("Transaction history: Gypsum"));
        QTRY_VERIFY(s.dialog("history_dlg"));
        // A new row has no actions: its menu key opens nothing.
        s.page->remove_dialogs_tagged(QStringLiteral("inventory_overlay"));
        s.page->activateWindow();
        // The offscreen platform may leave no window active once the dialog has gone.
        if (QApplication::activeWindow() != s.page.get()) QApplication::setActiveWindow(s.page.get());
        QVERIFY(QTest::qWaitForWindowActive(s.page.get()));
        s.grid()->setFocus(Qt::TabFocusReason);
        s.grid()->setCurrentIndex(s.model()->index(s.model()->rowCount() - 1, InventoryModel::col_name));
        QVERIFY(testkit::press_on_focus(Qt::Key_Menu));
        QVERIFY(!QApplication::activePopupWidget());
    }
};

QTEST_MAIN(TestStockroom)
#include "test_stockroom_view.moc"
