// The toolkit layer driven through real widgets: routing and the view stack, tagged dialogs,
// notices, workers, icons and the loading of a real screen module.
#include <QAbstractItemView>
#include <QAccessible>
#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QToolButton>
#include <QVBoxLayout>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "phrasebook/phrasebook.h"
#include "testkit/dropdown_pick.h"
#include "testkit/hostile_http.h"
#include "testkit/settle.h"
#include "testkit/shown_text.h"
#include "ui/cell_actions.h"
#include "ui/flow_layout.h"
#include "ui/icons.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/progress_ring.h"
#include "ui/read_road.h"
#include "ui/screen_modules.h"
#include "ui/screen_plugin.h"
#include "ui/settings_outcome.h"
#include "ui/widgets.h"
#include "ui/worker.h"
#include "ui/write_road.h"

class TestUi : public QObject {
    Q_OBJECT
  private slots:
    void go_runs_the_route_handler_and_keeps_the_route();
    void view_stack_owns_screens_and_borrows_the_editor();
    void tagged_dialog_replaces_its_namesake();
    void route_change_removes_alert_dialogs_only();
    void notice_shows_text_and_colour_and_replaces_the_previous();
    void a_held_notice_keeps_its_text_when_another_follows();
    void a_commit_asked_after_is_shown_until_its_outcome_is_known();
    void a_write_whose_outcome_was_unknown_is_told_once_it_is_known();
    void worker_delivers_on_the_ui_thread();
    void worker_result_is_dropped_when_the_context_is_gone();
    void worker_reports_exceptions();
    void a_read_refused_for_its_size_is_told_as_a_read_data();
    void a_read_refused_for_its_size_is_told_as_a_read();
    void settling_delivers_every_result_and_the_work_it_starts();
    void generation_marks_stale_results();
    void network_work_runs_while_every_store_worker_is_busy();
    void settings_writes_land_in_the_order_asked();
    void a_settings_write_tells_its_screen_or_else_the_window();
    void ligature_names_table();
    void icons_are_drawn_from_the_font();
    void screen_module_loads_and_builds_its_view();
    void missing_screen_module_is_reported();
    void flow_layout_wraps_and_centres();
    void back_gestures_ask_for_the_view_below();
    void back_gestures_go_through_the_screen_in_front();
    void enter_in_a_dialog_presses_its_main_action();
    void focus_returns_to_the_control_that_opened_a_dialog_data();
    void focus_returns_to_the_control_that_opened_a_dialog();
    void progress_ring_turns_while_shown();
    void fit_lines_table();
    void dropdown_menu_keeps_its_shape();
    void dropdown_shows_a_value_it_does_not_offer();
    void letters_find_an_option_by_its_name_past_its_emblem();
    void a_pick_from_the_open_list_is_taken_on_every_road();
    void made_controls_carry_their_accessible_names();
    void label_makers_show_stored_text_as_text();
    void a_table_read_before_its_actions_offers_them();
    void a_table_with_actions_names_the_cell_its_focus_and_selection_events_are_about();
    void a_tab_has_the_focus_only_while_its_bar_has_it();
};

void TestUi::go_runs_the_route_handler_and_keeps_the_route() {
    ui::Page page;
    QStringList seen;
    page.on_route_change = [&](const QString& r) { seen << r + "|" + page.route(); };
    page.go("/history");
    page.go("/history");
    page.go("/");
    QCOMPARE(seen, (QStringList{"/history|/history", "/history|/history", "/|/"}));
    QCOMPARE(page.route(), QString("/"));
}

void TestUi::view_stack_owns_screens_and_borrows_the_editor() {
    ui::Page page;
    QPointer<QWidget> editor = new QWidget;
    QPointer<QWidget> screen = new QWidget;
    page.push_view("/", editor, ui::Page::Ownership::borrowed);
    page.push_view("/history", screen);
    page.refresh();
    QCOMPARE(page.view_count(), 2);
    QCOMPARE(page.top_view(), screen.data());
    QCOMPARE(page.view_route(0), QString("/"));

    page.clear_views();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(page.view_count(), 0);
    QVERIFY(screen.isNull());   // owned: gone with the stack
    QVERIFY(!editor.isNull());  // borrowed: survives for the next "/"
    page.push_view("/", editor, ui::Page::Ownership::borrowed);
    page.refresh();
    QCOMPARE(page.top_view(), editor.data());
    page.clear_views();
    delete editor;
}

void TestUi::tagged_dialog_replaces_its_namesake() {
    ui::Page page;
    QPointer<QDialog> first = new QDialog;
    QPointer<QDialog> other = new QDialog;
    QPointer<QDialog> second = new QDialog;
    page.open_dialog(first, "settings_dlg");
    page.open_dialog(other, "shade_dlg");
    page.open_dialog(second, "settings_dlg");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(first.isNull());
    QCOMPARE(page.dialog_tagged("settings_dlg"), second.data());
    QCOMPARE(page.dialog_tagged("shade_dlg"), other.data());
    QCOMPARE(page.dialogs().size(), size_t(2));

    // Untagged dialogs accumulate: each opening is a new entry.
    page.open_dialog(new QDialog, QString());
    page.open_dialog(new QDialog, QString());
    QCOMPARE(page.dialogs().size(), size_t(4));
}

void TestUi::route_change_removes_alert_dialogs_only() {
    ui::Page page;
    QPointer<QDialog> alert = new QDialog;
    QPointer<QDialog> picker = new QDialog;
    page.open_dialog(alert, "a", true);
    page.open_dialog(picker, "p", false);
    page.remove_alert_dialogs();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(alert.isNull());
    QVERIFY(!picker.isNull());
    QCOMPARE(page.dialogs().size(), size_t(1));
}

void TestUi::notice_shows_text_and_colour_and_replaces_the_previous() {
    ui::Page page;
    page.resize(800, 600);
    page.show();
    QPointer<ui::Notice> first = ui::show_notice(&page, "first", ui::color::GREEN.q(), 60000);
    auto* second = ui::show_notice(&page, "Модуль History не знайдено", ui::color::RED.q(), 60000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(first.isNull());
    QCOMPARE(page.current_notice(), second);
    QCOMPARE(second->text(), QString("Модуль History не знайдено"));
    QCOMPARE(second->background(), ui::color::RED.q());
    QVERIFY(second->isVisible());
    QVERIFY(second->geometry().bottom() <= page.height());
    // It goes by itself when its time is up.
    QPointer<ui::Notice> brief = ui::show_notice(&page, "brief", ui::kNoticeDefault, 10);
    QTRY_VERIFY(brief.isNull());
}

// A notice that must be read is not replaced by the next one: the next joins it on a line of its own,
// and the bar goes only when the later text's time is up too.
void TestUi::a_held_notice_keeps_its_text_when_another_follows() {
    ui::Page page;
    page.resize(800, 600);
    page.show();
    QPointer<ui::Notice> held = ui::show_held_notice(&page, "Scan is gone", ui::color::ORANGE_800.q(), 60000);
    const int one_line = held->height();
    QCOMPARE(ui::show_notice(&page, "Saved", ui::color::GREEN.q(), 60000), held.data());
    QCOMPARE(page.current_notice(), held.data());
    QCOMPARE(held->text(), QString("Scan is gone\nSaved"));
    QCOMPARE(held->background(), ui::color::ORANGE_800.q());
    QVERIFY(held->height() > one_line);
    QVERIFY(held->geometry().bottom() <= page.height());
    // Once its time is up, the next notice is a bar of its own again.
    page.set_current_notice(nullptr);
    QPointer<ui::Notice> brief = ui::show_held_notice(&page, "gone soon", ui::kNoticeDefault, 10);
    QTRY_VERIFY(brief.isNull());
    auto* next = ui::show_notice(&page, "next", ui::kNoticeDefault, 60000);
    QCOMPARE(next->text(), QString("next"));
}

// A commit whose reply was lost keeps its worker asking for seconds: meanwhile the window says so,
// in its language, and the notice goes once the server has answered.
void TestUi::a_commit_asked_after_is_shown_until_its_outcome_is_known() {
    ui::Page page;
    page.resize(800, 600);
    page.show();
    std::string lang = "en";
    ui::show_commit_asking(&page, [&] { return lang; });
    std::atomic<int> commits{0};
    std::atomic<bool> answer{false};
    testkit::HostileHttp server([&](const std::string& path) {
        if (path == "/api/session/begin") return testkit::HostileAnswer::body(R"({"session_id": "s1"})");
        if (path == "/api/session/execute")
            return testkit::HostileAnswer::body(
                R"({"columns": [], "rows": [], "lastrowid": 1, "rowcount": 1})");
        // The first commit's reply comes after the client stopped waiting; later asks get no
        // answer until the test has seen the notice.
        const bool first = commits++ == 0;
        if (first || !answer) std::this_thread::sleep_for(std::chrono::milliseconds(first ? 600 : 1200));
        return testkit::HostileAnswer::body(R"({"status": "committed"})");
    });
    database::RemoteTiming timing;
    timing.session_timeout = 0.3;
    timing.commit_ask_first_pause = 0.01;
    std::atomic<bool> committed{false};
    std::thread worker([&] {
        try {
            database::RemoteDatabaseConnection conn("/x/Virure_zaz.db", server.url(), "t", timing);
            conn.open();
            conn.execute("INSERT INTO t VALUES (1)");  // a write: a read's end is never asked after
            conn.commit();
            committed = true;
        } catch (const std::exception& e) {
            qWarning("%s", e.what());
        }
    });
    struct Ending {  // a failed check still lets the worker end
        std::atomic<bool>& answer;
        std::thread& worker;
        ~Ending() {
            answer = true;
            if (worker.joinable()) worker.join();
            database::set_commit_asking_listener({});
        }
    } ending{answer, worker};
    QTRY_VERIFY_WITH_TIMEOUT(page.current_notice() && page.current_notice()->text().startsWith(
                                                          "The database server has not confirmed"),
                             20000);
    QVERIFY(!committed);
    answer = true;
    QTRY_VERIFY_WITH_TIMEOUT(committed, 20000);
    QTRY_VERIFY(!page.current_notice());
}

// A write told "may have been stored" whose store then answers: stored is told by the window, in
// its language, once; not stored is the screen's to tell (its failure words), never "stored". The
// store cannot be read at first: the question waits for it.
void TestUi::a_write_whose_outcome_was_unknown_is_told_once_it_is_known() {
    ui::Page page;
    page.resize(800, 600);
    page.show();
    for (const char* lang : {"uk", "en"}) {
        ui::show_commit_asking(&page, [lang] { return std::string(lang); });
        for (const bool stored : {true, false}) {
            page.set_current_notice(nullptr);
            auto asked = std::make_shared<std::atomic<int>>(0);
            std::optional<ui::WorkResult<int>> ended;
            int waited = 0;
            ui::run_write(
                &page,
                [asked, stored]() -> int {
                    throw database::PendingWrite<int>(
                        "commit not confirmed", [asked, stored]() -> std::optional<int> {
                            if (++*asked < 3) throw database::ServerUnreachable("the server is away");
                            return stored ? std::optional<int>(7) : std::nullopt;
                        });
                },
                [&](ui::WorkResult<int> r) { ended = std::move(r); },
                [&](const ui::WorkResult<int>& r) {
                    ++waited;
                    QCOMPARE(r.failure, database::FailureKind::unknown);
                });
            QTRY_VERIFY_WITH_TIMEOUT(ended.has_value(), 20000);
            QCOMPARE(waited, 1);
            QVERIFY(*asked >= 3);
            const QString told = QString::fromStdString(phrasebook::get_t("store_commit_stored_later", lang));
            if (stored) {
                QVERIFY(ended->ok());
                QCOMPARE(*ended->value, 7);
                QVERIFY(page.current_notice());
                QCOMPARE(page.current_notice()->text(), told);
            } else {
                QCOMPARE(ended->failure, database::FailureKind::not_stored);
                QVERIFY(!page.current_notice() || page.current_notice()->text() != told);
                QCOMPARE(QString::fromStdString(ui::failure_reason(*ended, lang)),
                         QString::fromStdString(phrasebook::get_t("store_commit_not_stored", lang)));
            }
        }
    }
    database::set_commit_asking_listener({});
}

void TestUi::worker_delivers_on_the_ui_thread() {
    QObject context;
    QThread* worker_thread = nullptr;
    std::optional<int> got;
    bool on_ui = false;
    ui::run_async(
        &context,
        [&] {
            worker_thread = QThread::currentThread();
            return 41 + 1;
        },
        [&](ui::WorkResult<int> r) {
            on_ui = QThread::currentThread() == qApp->thread();
            got = r.value;
        });
    QTRY_VERIFY(got.has_value());
    QCOMPARE(*got, 42);
    QVERIFY(on_ui);
    QVERIFY(worker_thread != qApp->thread());
}

void TestUi::worker_result_is_dropped_when_the_context_is_gone() {
    auto* context = new QObject;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    bool delivered = false;
    ui::run_async(
        context,
        [&finished, released] {
            released.wait();
            finished = true;
        },
        [&](ui::WorkResult<std::monostate>) { delivered = true; });
    delete context;
    release.set_value();
    QTRY_VERIFY(finished.load());
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QVERIFY(!delivered);
}

void TestUi::worker_reports_exceptions() {
    QObject context;
    std::optional<ui::WorkResult<int>> got;
    ui::run_async(
        &context, []() -> int { throw std::runtime_error("disk full"); },
        [&](ui::WorkResult<int> r) { got = std::move(r); });
    QTRY_VERIFY(got.has_value());
    QVERIFY(!got->ok());
    QCOMPARE(QString::fromStdString(got->error), QString("disk full"));
}

// A read refused for its size (the server's cap on a result, the workstation's on a reply) changed
// nothing: it is told as data too large to read, in the window's language without the server's
// English; on the road of a change, or for another refusal, the store's own words stay.
void TestUi::a_read_refused_for_its_size_is_told_as_a_read_data() {
    QTest::addColumn<QString>("words");
    QTest::addColumn<bool>("read");
    QTest::addColumn<bool>("too_large");
    const QString cap = QStringLiteral("SQL Execution Error: the result is larger than 256 MiB");
    const QString reply = QStringLiteral("The server's reply is larger than 268435456 bytes and was refused");
    QTest::newRow("read over the server's cap") << cap << true << true;
    QTest::newRow("read over the reply limit") << reply << true << true;
    QTest::newRow("change over the server's cap") << cap << false << false;
    QTest::newRow("read refused otherwise")
        << QStringLiteral("SQL Execution Error: near \"x\"") << true << false;
}

void TestUi::a_read_refused_for_its_size_is_told_as_a_read() {
    QFETCH(QString, words);
    QFETCH(bool, read);
    QFETCH(bool, too_large);
    for (const std::string lang : {"uk", "en"}) {
        QObject context;
        std::optional<ui::WorkResult<int>> got;
        auto work = [w = words.toStdString()]() -> int { throw database::RemoteError(w); };
        auto done = [&](ui::WorkResult<int> r) { got = std::move(r); };
        if (read)
            ui::run_read(&context, work, done);
        else
            ui::run_async(&context, work, done);
        QTRY_VERIFY(got.has_value());
        const QString told = QString::fromStdString(ui::failure_reason(*got, lang));
        const QString size = QString::fromStdString(phrasebook::get_t("store_read_too_large", lang));
        QVERIFY2((told == size) == too_large, qPrintable(told));
        if (too_large) QVERIFY2(!told.contains(QStringLiteral("larger than")), qPrintable(told));
    }
}

// The tests' wait for "every worker result has arrived": a result that starts more work, on the
// store pool and on the network pool, is waited for to the end of the chain, without an event loop.
void TestUi::settling_delivers_every_result_and_the_work_it_starts() {
    QObject context;
    std::vector<int> steps;
    ui::run_async(
        &context, [] { return 1; },
        [&](ui::WorkResult<int> first) {
            steps.push_back(*first.value);
            ui::run_network_async(
                &context, [] { return 2; },
                [&](ui::WorkResult<int> second) {
                    steps.push_back(*second.value);
                    ui::run_async(
                        &context, [] { return 3; },
                        [&](ui::WorkResult<int> third) { steps.push_back(*third.value); });
                });
        });
    QVERIFY(testkit::settle());
    QCOMPARE(steps, (std::vector<int>{1, 2, 3}));
    // Work that does not end keeps it waiting until its limit.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    QThreadPool::globalInstance()->start([released] { released.wait(); });
    QVERIFY(!testkit::settle(50));
    release.set_value();
    QVERIFY(testkit::settle());
}

// Slow mail servers never hold the store reads up, nor the other way round: network work has a
// pool of its own.
void TestUi::network_work_runs_while_every_store_worker_is_busy() {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    struct Release {
        std::promise<void>& gate;
        ~Release() {
            gate.set_value();
            QThreadPool::globalInstance()->waitForDone();
        }
    } guard{release};
    for (int i = 0; i < QThreadPool::globalInstance()->maxThreadCount(); ++i)
        QThreadPool::globalInstance()->start([released] { released.wait(); });
    QObject context;
    std::optional<ui::WorkResult<bool>> got;
    ui::run_network_async(
        &context, [] { return QThread::currentThread() != QCoreApplication::instance()->thread(); },
        [&](ui::WorkResult<bool> r) { got = std::move(r); });
    QTRY_VERIFY(got.has_value());
    QVERIFY(got->ok() && *got->value);
    QVERIFY(ui::network_pool() != QThreadPool::globalInstance());
    QVERIFY(ui::network_pool()->maxThreadCount() > 1);
}

// Each settings write runs off the UI thread, after the ones asked for before it.
void TestUi::settings_writes_land_in_the_order_asked() {
    std::mutex lock;
    std::vector<int> order;
    std::atomic<int> on_ui{0};
    // The first write holds until every write has been asked for: none of them passes it.
    std::promise<void> all_asked;
    std::shared_future<void> asked = all_asked.get_future().share();
    for (int i = 0; i < 50; ++i)
        ui::write_in_order([&, i, asked] {
            if (QThread::currentThread() == QCoreApplication::instance()->thread()) ++on_ui;
            if (i == 0) asked.wait();
            std::lock_guard guard(lock);
            order.push_back(i);
        });
    all_asked.set_value();
    QTRY_VERIFY([&] {
        std::lock_guard guard(lock);
        return order.size() == 50;
    }());
    std::vector<int> expected(50);
    std::iota(expected.begin(), expected.end(), 0);
    QCOMPARE(order, expected);
    QCOMPARE(on_ui.load(), 0);
}

// How a settings write ended reaches the screen that asked for it, on the UI thread: stored or
// the reason it was not, in the screen's language. A failure that ends after the screen is gone is
// said by the window.
void TestUi::a_settings_write_tells_its_screen_or_else_the_window() {
    ui::Page page;
    page.resize(800, 600);
    page.show();
    auto* screen = new QWidget(&page);
    std::vector<std::string> told;
    std::atomic<int> on_ui{0};
    auto settled = [&] {
        return ui::settled_on_ui(
            screen, &page, "en",
            [&](const std::string& error) {
                if (QThread::currentThread() == QCoreApplication::instance()->thread()) ++on_ui;
                told.push_back(error);
            },
            [](const std::string& error) {
                return QStringLiteral("Not stored: ") + QString::fromStdString(error);
            });
    };
    ui::write_in_order([] {}, settled());
    ui::write_in_order(
        [] { throw std::system_error(EACCES, std::generic_category(), "Cannot write s.json"); }, settled());
    QTRY_COMPARE(told.size(), size_t(2));
    QCOMPARE(told, (std::vector<std::string>{"", phrasebook::get_t("reason_no_permission", "en")}));
    QCOMPARE(on_ui.load(), 2);
    QVERIFY(!page.current_notice());

    // The screen is gone before its write fails: the window says it, in the screen's words.
    std::promise<void> gone;
    ui::write_in_order(
        [wait = gone.get_future().share()] {
            wait.wait();
            throw settings::HeldByAnother("Cannot write s.json: another program holds the settings file");
        },
        settled());
    delete screen;
    gone.set_value();
    QTRY_VERIFY(page.current_notice());
    QCOMPARE(
        page.current_notice()->text(),
        QStringLiteral("Not stored: ") + QString::fromStdString(phrasebook::get_t("settings_held", "en")));
    QCOMPARE(page.current_notice()->background(), ui::color::RED_700.q());
    QCOMPARE(told.size(), size_t(2));
}

void TestUi::generation_marks_stale_results() {
    ui::Generation gen;
    const int a = gen.next();
    const int b = gen.next();
    QVERIFY(!gen.is_current(a));
    QVERIFY(gen.is_current(b));
}

void TestUi::ligature_names_table() {
    const std::vector<std::pair<QString, QString>> cases = {
        {"MOVE_TO_INBOX", "move_to_inbox"},
        {"REFRESH_ROUNDED", "refresh"},
        {"EDIT_OUTLINED", "edit"},
        {"DELETE_OUTLINE", "delete_outline"},
        {"INVENTORY_2_ROUNDED", "inventory_2"},
        {"COLOR_LENS_OUTLINED", "color_lens"},
        {"settings", "settings"},
    };
    for (const auto& [in, out] : cases) QCOMPARE(ui::ligature_name(in), out);
}

void TestUi::icons_are_drawn_from_the_font() {
    QVERIFY(!ui::icon_font_family().isEmpty());
    // A drawn glyph covers a small part of the square; the ligature text as letters would be
    // a thin line of tiny glyphs across it. Both differ from an empty pixmap.
    for (const QString& name :
         {QString("MOVE_TO_INBOX"), QString("CLOUD_OFF_ROUNDED"), QString("SETTINGS")}) {
        QImage img = ui::icon_pixmap(name, Qt::black, 48).toImage();
        int inked = 0, min_x = 48, max_x = 0, min_y = 48, max_y = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (qAlpha(img.pixel(x, y)) > 128) {
                    ++inked;
                    min_x = std::min(min_x, x), max_x = std::max(max_x, x);
                    min_y = std::min(min_y, y), max_y = std::max(max_y, y);
                }
        QVERIFY2(inked > 100, qPrintable(name));
        // One glyph: its ink is roughly as tall as wide, not a line of text.
        QVERIFY2(max_y - min_y > (max_x - min_x) / 3, qPrintable(name));
    }
}

void TestUi::screen_module_loads_and_builds_its_view() {
    ui::ScreenModules modules(QUORVEL_TEST_SCREENS_DIR);
    ui::ScreenPlugin* plugin = modules.find("probe_screen");
    QVERIFY2(plugin, qPrintable(modules.error("probe_screen")));
    QCOMPARE(modules.find("probe_screen"), plugin);  // loaded once

    ui::Page page;
    int refreshed = 0;
    QStringList routes;
    page.on_route_change = [&](const QString& r) { routes << r; };
    page.push_view("/probe", plugin->create_view(&page, ui::ScreenContext({}, [&] { ++refreshed; })));
    page.refresh();
    auto* back = page.top_view()->findChild<QPushButton*>("probe_back");
    auto* reload = page.top_view()->findChild<QPushButton*>("probe_reload");
    QVERIFY(back && reload);
    QTest::mouseClick(reload, Qt::LeftButton);
    QTest::mouseClick(back, Qt::LeftButton);
    QCOMPARE(refreshed, 1);
    QCOMPARE(routes, QStringList{"/"});
}

void TestUi::missing_screen_module_is_reported() {
    ui::ScreenModules modules(QUORVEL_TEST_SCREENS_DIR);
    QVERIFY(modules.find("casebook_missing") == nullptr);
    QVERIFY(!modules.present("casebook_missing"));
    QVERIFY(!modules.error("casebook_missing").isEmpty());
}

void TestUi::flow_layout_wraps_and_centres() {
    // Five 40 px boxes, 4 apart: one line needs 216 px.
    struct Case {
        int width;
        bool centred;
        std::vector<int> lines;  // boxes per line
        int first_x;
    } cases[] = {
        {300, false, {5}, 0},
        {300, true, {5}, (300 - 216) / 2},
        {130, false, {3, 2}, 0},
        {130, true, {3, 2}, (130 - 128) / 2},
        {40, false, {1, 1, 1, 1, 1}, 0},
    };
    for (const Case& c : cases) {
        QWidget holder;
        auto* flow = new ui::FlowLayout(&holder, 4);
        if (c.centred) flow->setAlignment(Qt::AlignHCenter);
        std::vector<QWidget*> boxes;
        for (int i = 0; i < 5; ++i) {
            auto* box = new QWidget(&holder);
            box->setFixedSize(40, 20);
            flow->addWidget(box);
            boxes.push_back(box);
        }
        const int height = flow->heightForWidth(c.width);
        const int n_lines = static_cast<int>(c.lines.size());
        QCOMPARE(height, n_lines * 20 + (n_lines - 1) * 4);
        flow->setGeometry(QRect(0, 0, c.width, height));
        size_t index = 0;
        for (int line = 0; line < n_lines; ++line)
            for (int k = 0; k < c.lines[static_cast<size_t>(line)]; ++k, ++index)
                QCOMPARE(boxes[index]->geometry().y(), line * 24);
        QCOMPARE(boxes[0]->geometry().x(), c.first_x);
        QCOMPARE(flow->minimumSize(), QSize(40, 20));
    }
}

void TestUi::back_gestures_ask_for_the_view_below() {
    ui::Page page;
    auto* field = new QLineEdit;
    page.push_view("/", field, ui::Page::Ownership::owned);
    page.refresh();
    page.show();
    int backs = 0;
    page.on_view_pop = [&] { ++backs; };
    QTest::keyClick(field, Qt::Key_Left, Qt::AltModifier);
    QCOMPARE(backs, 1);
    QTest::keyClick(field, Qt::Key_Left, Qt::AltModifier);
    QCOMPARE(backs, 2);
    QTest::mouseClick(field, Qt::BackButton);
    QCOMPARE(backs, 3);
    // Plain keys and clicks are no back request; Backspace edits the field even where the
    // platform's bindings call it "Back".
    QTest::keyClick(field, Qt::Key_Left);
    QTest::mouseClick(field, Qt::LeftButton);
    field->setText("abc");
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Backspace);
    QCOMPARE(field->text(), QString("ab"));
    QCOMPARE(backs, 3);
}

void TestUi::back_gestures_go_through_the_screen_in_front() {
    ui::Page page;
    auto* editor = new QLineEdit;
    auto* screen = new QLineEdit;
    page.push_view("/", editor, ui::Page::Ownership::owned);
    page.push_view("/screen", screen, ui::Page::Ownership::owned);
    page.refresh();
    page.show();
    int pops = 0, asked = 0;
    page.on_view_pop = [&] { ++pops; };
    page.set_back_handler(screen, [&] { ++asked; });
    // Every kind of back request reaches the screen's own answer, never the plain pop.
    QTest::keyClick(screen, Qt::Key_Left, Qt::AltModifier);
    QTest::mouseClick(screen, Qt::BackButton);
    page.request_back();
    QCOMPARE(asked, 3);
    QCOMPARE(pops, 0);
    // A screen that is not in front does not answer; a gone screen's answer ends with it.
    page.push_view("/other", new QLineEdit, ui::Page::Ownership::owned);
    page.request_back();
    QCOMPARE(pops, 1);
    page.pop_view();
    page.request_back();
    QCOMPARE(asked, 4);
    QPointer<QLineEdit> gone(screen);
    page.pop_view();  // deletes the screen (later)
    QTRY_VERIFY(!gone);
    page.push_view("/screen", new QLineEdit, ui::Page::Ownership::owned);
    page.request_back();
    QCOMPARE(asked, 4);
    QCOMPARE(pops, 2);
}

void TestUi::focus_returns_to_the_control_that_opened_a_dialog_data() {
    QTest::addColumn<QString>("opener");  // "push" (a push button) or "tool" (an icon button)
    QTest::addColumn<int>("key");         // that opens the dialog
    QTest::addColumn<bool>("modal");
    QTest::addColumn<QString>("meanwhile");  // "" , "disabled" (the opener), "new dialog" (one more)
    QTest::newRow("push button, Space, modal") << "push" << int(Qt::Key_Space) << true << "";
    QTest::newRow("push button, Enter, not modal") << "push" << int(Qt::Key_Return) << false << "";
    QTest::newRow("icon button, Space, not modal") << "tool" << int(Qt::Key_Space) << false << "";
    QTest::newRow("icon button, Enter, modal") << "tool" << int(Qt::Key_Return) << true << "";
    QTest::newRow("opener disabled meanwhile") << "push" << int(Qt::Key_Space) << true << "disabled";
}

// A dialog opened by the keyboard on a screen of tabs and closed by Escape: the focus goes back to
// the control that opened it, where that control can still take it.
void TestUi::focus_returns_to_the_control_that_opened_a_dialog() {
    QFETCH(QString, opener);
    QFETCH(int, key);
    QFETCH(bool, modal);
    QFETCH(QString, meanwhile);
    ui::Page page;
    auto* screen = new QWidget;
    auto* column = new QVBoxLayout(screen);
    auto* tabs = new QTabWidget;
    auto* tab = new QWidget;
    auto* row = new QHBoxLayout(tab);
    auto* first = new QPushButton(QStringLiteral("First"));
    auto* push = new QPushButton(QStringLiteral("Open"));
    QToolButton* tool = ui::icon_button(QStringLiteral("edit"), Qt::blue, QStringLiteral("Rename"));
    row->addWidget(first);
    row->addWidget(push);
    row->addWidget(tool);
    tabs->addTab(tab, QStringLiteral("Prices"));
    tabs->addTab(new QWidget, QStringLiteral("Profile"));
    column->addWidget(tabs);
    page.push_view(QStringLiteral("/screen"), screen);
    page.refresh();
    page.resize(600, 400);
    page.show();
    QVERIFY(QTest::qWaitForWindowActive(&page));
    QAbstractButton* const button = opener == "push" ? static_cast<QAbstractButton*>(push) : tool;
    QPointer<QDialog> dialog;
    QObject::connect(button, &QAbstractButton::clicked, [&] {
        dialog = new QDialog;
        auto* lay = new QVBoxLayout(dialog);
        lay->addWidget(new QLineEdit);
        lay->addWidget(ui::primary_button(QStringLiteral("Save")));
        page.open_dialog(dialog, QStringLiteral("probe"), true, modal);
    });
    button->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button, Qt::Key(key));
    QVERIFY(dialog);
    // The dialog is activated as a window manager does; nothing gives the window its activation back.
    dialog->activateWindow();
    QTRY_VERIFY(QApplication::focusWidget() && QApplication::focusWidget()->window() == dialog);
    if (meanwhile == "disabled") button->setEnabled(false);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QVERIFY(!dialog->isVisible());
    if (meanwhile == "disabled") {
        QVERIFY(QApplication::focusWidget() != button);
        return;
    }
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(button));
    QVERIFY(page.isActiveWindow());
}

void TestUi::enter_in_a_dialog_presses_its_main_action() {
    // Dialogs built the usual ways, Cancel first in the row: Enter in the field, or with the focus
    // on a check box, presses the action; Enter on a focused Cancel presses Cancel.
    enum class Build { helpers, own_buttons };
    for (Build build : {Build::helpers, Build::own_buttons}) {
        ui::Page page;
        page.show();
        auto* dialog = new QDialog;
        auto* column = new QVBoxLayout(dialog);
        auto* field = new QLineEdit;
        auto* check = new QCheckBox(QStringLiteral("per tooth"));
        column->addWidget(field);
        column->addWidget(check);
        auto* row = new QHBoxLayout;
        QPushButton* cancel = build == Build::helpers ? ui::flat_button("Cancel") : new QPushButton("Cancel");
        QPushButton* action =
            build == Build::helpers ? ui::primary_button("Create") : new QPushButton("Create");
        row->addWidget(cancel);
        row->addWidget(action);
        column->addLayout(row);
        if (build == Build::own_buttons) ui::make_default_action(action);
        int actions = 0, cancels = 0;
        QObject::connect(action, &QPushButton::clicked, [&] { ++actions; });
        QObject::connect(cancel, &QPushButton::clicked, [&] { ++cancels; });
        page.open_dialog(dialog, "probe", true, false);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(actions, 1);
        QCOMPARE(cancels, 0);
        QVERIFY(dialog->isVisible());
        // The focus passes over the buttons and back: the action stays the one Enter presses.
        action->setFocus();
        cancel->setFocus();
        QTest::keyClick(cancel, Qt::Key_Return);
        QCOMPARE(cancels, 1);
        QCOMPARE(actions, 1);
        check->setFocus();
        QTest::keyClick(check, Qt::Key_Enter);
        QCOMPARE(actions, 2);
        QVERIFY(!check->isChecked());
        // A busy (disabled) action is not pressed, and nothing else is instead.
        action->setEnabled(false);
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(actions, 2);
        QCOMPARE(cancels, 1);
    }

    // A question without a field opens with the focus on its action: Enter confirms.
    ui::Page page;
    page.show();
    auto* dialog = new QDialog;
    auto* row = new QHBoxLayout(dialog);
    auto* cancel = ui::flat_button("Cancel");
    auto* action = ui::primary_button("Delete");
    row->addWidget(cancel);
    row->addWidget(action);
    int actions = 0;
    QObject::connect(action, &QPushButton::clicked, [&] { ++actions; });
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::close);
    page.open_dialog(dialog, "probe");
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QCOMPARE(dialog->focusWidget(), action);
    QTest::keyClick(dialog->focusWidget(), Qt::Key_Return);
    QCOMPARE(actions, 1);
    QVERIFY(dialog->isVisible());
}

void TestUi::progress_ring_turns_while_shown() {
    ui::ProgressRing ring(50, 4);
    QCOMPARE(ring.size(), QSize(50, 50));
    QVERIFY(!ring.spinning());
    ring.show();
    QVERIFY(ring.spinning());
    // The arc is drawn: some pixels of the ring carry its colour.
    const QImage img = ring.grab().toImage();
    int inked = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) inked += img.pixelColor(x, y) == ui::color::BLUE_700.q();
    QVERIFY(inked > 20);
    ring.hide();
    QVERIFY(!ring.spinning());
}

void TestUi::fit_lines_table() {
    const QFont font(QStringLiteral("DejaVu Sans"), 10);
    const QFontMetrics metrics(font);
    const QString ellipsis(QChar(0x2026));
    const QString words =
        QStringLiteral("Zirconia crown on an implant abutment with a gingival mask and shade match");
    const QString one_word = QString(60, QChar('W'));
    struct Case {
        const char* what;
        QString text;
        int width, max_lines, lines;
        bool cut;
    } cases[] = {
        {"empty", QString(), 200, 2, 0, false},
        {"fits one line", QStringLiteral("Crown"), 200, 2, 1, false},
        {"two lines, nothing left", words, metrics.horizontalAdvance(words) / 2 + 40, 2, 2, false},
        {"long text cut on the second line", words, 120, 2, 2, true},
        {"one line allowed", words, 120, 1, 1, true},
        {"a word longer than a line breaks inside", one_word, 120, 2, 2, true},
        {"no width", words, 0, 2, 0, false},
    };
    for (const Case& c : cases) {
        const QStringList lines = ui::fit_lines(c.text, font, c.width, c.max_lines);
        QVERIFY2(lines.size() == c.lines, c.what);
        for (const QString& line : lines) QVERIFY2(metrics.horizontalAdvance(line) <= c.width, c.what);
        if (!lines.isEmpty()) QVERIFY2(lines.last().endsWith(ellipsis) == c.cut, c.what);
        if (!c.cut && !lines.isEmpty()) QCOMPARE(lines.join(' ').simplified(), c.text.simplified());
    }
}

void TestUi::dropdown_menu_keeps_its_shape() {
    ui::Dropdown dropdown(QStringLiteral("Work"));
    dropdown.resize(600, 70);
    dropdown.show();
    dropdown.set_menu_shape(300, 270, 2);
    const QString long_name =
        QString(20, QChar('x')) + QStringLiteral(" very long service name ").repeated(6);
    dropdown.set_options({{"a", "Crown"}, {"b", long_name}});
    dropdown.combo()->showPopup();
    QWidget* popup = dropdown.combo()->view()->window();
    QTRY_VERIFY(popup->isVisible());
    QCOMPARE(popup->width(), 300);  // not the combo's 600, not the long text's width
    QStyleOptionViewItem option;
    option.initFrom(dropdown.combo()->view());
    const QSize box =
        dropdown.combo()->view()->itemDelegate()->sizeHint(option, dropdown.combo()->model()->index(1, 0));
    QCOMPARE(box.width(), 270);
    dropdown.combo()->hidePopup();
}

// A value kept from older data stays the dropdown's value and its shown text without joining its
// options; the next value or option list drops it.
void TestUi::dropdown_shows_a_value_it_does_not_offer() {
    ui::Dropdown dd("Shade");
    const ui::Options offered = {{"", ""}, {"A1", "A1"}, {"A2", "A2"}};
    dd.set_options(offered);
    dd.show_value("XL9");
    QCOMPARE(dd.value(), QString("XL9"));
    QCOMPARE(dd.combo()->currentText(), QString("XL9"));
    QCOMPARE(dd.options(), offered);
    dd.show_value("A2");
    QCOMPARE(dd.value(), QString("A2"));
    QCOMPARE(dd.combo()->count(), 3);
    dd.show_value("XL9");
    dd.set_value("XL9");  // set_value offers only the options
    QCOMPARE(dd.value(), QString());
    QCOMPARE(dd.combo()->count(), 3);
    dd.show_value(QString());
    QCOMPARE(dd.value(), QString());
}

// Letters typed on a closed box whose options begin with an emblem find the option by its name, as
// they do by the text on a plain one: the value and a choice, once per letter that moves it.
void TestUi::letters_find_an_option_by_its_name_past_its_emblem() {
    ui::Dropdown dd("Clinic");
    dd.set_options({{"0", QStringLiteral("⚙️ Info")},
                    {"1", QStringLiteral("🏢 Aurora Dent")},
                    {"2", QStringLiteral("🏢 City Dent")},
                    {"3", QStringLiteral("🏢 Cosmo")}});
    dd.set_value("0");
    dd.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dd));
    QStringList chosen;
    QObject::connect(&dd, &ui::Dropdown::selected, &dd, [&](const QString& key) { chosen << key; });
    const struct Step {
        QString typed;
        QString value;
    } steps[] = {
        {"c", "2"},  // the first name past the shown one that begins so
        {"c", "3"},  // the same letter again: the next one
        {"a", "1"},  // later: a new search
        {"x", "1"},  // no name begins so: the box stays
    };
    QStringList wanted;
    for (const Step& step : steps) {
        QTest::qWait(QApplication::keyboardInputInterval() + 50);  // each letter a search of its own
        QTest::keyClicks(dd.combo(), step.typed);
        QCOMPARE(dd.value(), step.value);
        if (wanted.isEmpty() || wanted.last() != step.value) wanted << step.value;
    }
    QCOMPARE(chosen, wanted);
    // Letters typed one soon after another narrow the name.
    dd.set_value("0");
    QTest::qWait(QApplication::keyboardInputInterval() + 50);
    QTest::keyClicks(dd.combo(), "co");
    QCOMPARE(dd.value(), QString("3"));
}

// An entry picked from the open list, by the pointer or by the keys, is the dropdown's value, its
// choice and what assistive tools read, whatever the box showed before: nothing, an option, a value
// no option offers; on a dropdown of any shape.
void TestUi::a_pick_from_the_open_list_is_taken_on_every_road() {
    enum class Shown { nothing, option, kept_value };
    enum class Shape { plain, menu_shape, choose_on_enter, hint };
    struct Road {
        const char* name;
        std::function<bool(QComboBox*, int)> pick;
    };
    const Road roads[] = {
        {"mouse", [](QComboBox* c, int row) { return testkit::pick_by_mouse(c, row); }},
        {"Return",
         [](QComboBox* c, int row) { return testkit::pick_by_keys(c, row, testkit::Take::return_key); }},
        {"Enter", [](QComboBox* c, int row) { return testkit::pick_by_keys(c, row, testkit::Take::enter); }},
    };
    const ui::Options offered = {
        {"crown", "Crown"}, {"inlay", "Inlay"}, {"veneer", "Veneer"}, {"bridge", "Bridge"}};
    for (const Shape shape : {Shape::plain, Shape::menu_shape, Shape::choose_on_enter, Shape::hint})
        for (const Shown shown : {Shown::nothing, Shown::option, Shown::kept_value})
            for (const Road& road : roads)
                for (const int row : {0, 2, 3}) {
                    const QByteArray what = QByteArray("shape ") + QByteArray::number(int(shape)) +
                                            ", shown " + QByteArray::number(int(shown)) + ", " + road.name +
                                            ", entry " + QByteArray::number(row);
                    QWidget window;
                    window.resize(500, 300);
                    auto* dropdown = new ui::Dropdown(QStringLiteral("Work"), 13, 45, 1, &window);
                    dropdown->setGeometry(20, 20, 400, 70);
                    if (shape == Shape::menu_shape) dropdown->set_menu_shape(300, 270, 2);
                    if (shape == Shape::choose_on_enter) dropdown->choose_on_enter();
                    if (shape == Shape::hint) dropdown->set_hint(QStringLiteral("Select Work"));
                    dropdown->set_options(offered);
                    if (shown == Shown::option) dropdown->set_value(QStringLiteral("inlay"));
                    if (shown == Shown::kept_value) dropdown->show_value(QStringLiteral("old work"));
                    window.show();
                    QVERIFY2(QTest::qWaitForWindowActive(&window), what);
                    QSignalSpy chosen(dropdown, &ui::Dropdown::selected);
                    QComboBox* combo = dropdown->combo();
                    QVERIFY2(road.pick(combo, row), what);
                    QVERIFY2(dropdown->value() == offered[row].first, what);
                    QVERIFY2(chosen.count() == 1 && chosen.at(0).at(0).toString() == offered[row].first,
                             what);
                    QVERIFY2(combo->currentText() == offered[row].second, what);
                    QVERIFY2(testkit::accessible_value(combo) == offered[row].second, what);
                    // The next opening starts on the new value.
                    QVERIFY2(testkit::open_list_by_mouse(combo), what);
                    QVERIFY2(combo->view()->currentIndex().row() == row, what);
                    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
                    QVERIFY2(QTest::qWaitFor([combo] { return !testkit::list_open(combo); }, 2000), what);
                    QVERIFY2(dropdown->value() == offered[row].first, what);
                }
}

// A screen built from the makers is read by its captions and tooltips, also after they change.
void TestUi::made_controls_carry_their_accessible_names() {
    ui::Page page;
    auto* screen = new QWidget;
    auto* dropdown = new ui::Dropdown("Clinic", 13, 45, 1, screen);
    dropdown->set_options({{"a", "Alpha clinic"}});
    dropdown->set_value("a");
    auto* field = new ui::TextField("Patient Name", 13, screen);
    auto* notes = new ui::NotesField("Notes", screen);
    auto* button = ui::icon_button("SAVE_ROUNDED", Qt::blue, "Save", 22, screen);
    page.push_view("/", screen);
    page.refresh();
    page.show();
    auto name = [](QWidget* w) { return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name); };
    auto value = [](QWidget* w) {
        return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Value);
    };
    QCOMPARE(name(dropdown->combo()), QString("Clinic"));
    QCOMPARE(value(dropdown->combo()), QString("Alpha clinic"));
    QCOMPARE(name(field->edit()), QString("Patient Name"));
    QCOMPARE(name(notes->edit()), QString("Notes"));
    QCOMPARE(name(button), QString("Save"));
    // A new language: the captions and tooltips change, and with them the names.
    dropdown->set_label("Клініка");
    field->set_label("Пацієнт");
    button->setToolTip("Зберегти");
    QCOMPARE(name(dropdown->combo()), QString("Клініка"));
    QCOMPARE(name(field->edit()), QString("Пацієнт"));
    QCOMPARE(name(button), QString("Зберегти"));
    // A combo box without caption or name of its own still reads as its entry.
    auto* bare = new QComboBox(screen);
    bare->addItem("Only entry");
    QCOMPARE(name(bare), QString("Only entry"));
    // A dialog opened through the page is named by its title.
    auto* dialog = new QDialog;
    dialog->setWindowTitle("Settings");
    page.open_dialog(dialog, "settings", true, false);
    QCOMPARE(name(dialog), QString("Settings"));
    QCOMPARE(dialog->accessibleName(), QString("Settings"));
}

void TestUi::label_makers_show_stored_text_as_text() {
    // Every maker that may show a stored name shows it as its characters; only the maker asked for
    // markup renders it.
    const QString name = testkit::markup_name();
    ui::Page page;
    page.resize(800, 600);
    page.show();
    auto* screen = new QWidget;
    page.push_view("/", screen);
    auto* field = new ui::TextField(name, 13, screen);
    auto* notes = new ui::NotesField(name, screen);
    auto* dropdown = new ui::Dropdown(name, 13, 45, 1, screen);
    const struct {
        const char* maker;
        QWidget* root;
    } cases[] = {
        {"text_label", ui::text_label(name, 13, true, Qt::red, screen)},
        {"text field caption", field},
        {"notes field caption", notes},
        {"dropdown caption", dropdown},
        {"notice", ui::show_notice(&page, name, ui::kNoticeDefault, 60000)},
    };
    for (const auto& c : cases) {
        const testkit::ShownText shown = testkit::labels_showing(c.root, name);
        QVERIFY2(shown.as_markup.isEmpty(), c.maker);
        QVERIFY2(shown.literal == 1, c.maker);
    }
    // Plain text that looks like nothing special stays as it is too.
    QCOMPARE(ui::text_label("a < b & c", 13)->textFormat(), Qt::PlainText);
}

// A listening screen reader has Qt read a table as its construction goes (its model's events): the
// actions offered after that reach the reader all the same, and run.
void TestUi::a_table_read_before_its_actions_offers_them() {
    QStandardItemModel model(2, 2);
    model.setItem(1, 1, new QStandardItem(QStringLiteral("bin")));
    QTableView view;
    view.setModel(&model);
    QAccessibleInterface* early = QAccessible::queryAccessibleInterface(&view);
    QVERIFY(early);
    std::vector<std::pair<int, QString>> ran;
    ui::offer_cell_actions(&view, {[](int row, int column) {
                                       return row == 1 && column == 1
                                                  ? QStringList{QStringLiteral("Delete row")}
                                                  : QStringList{};
                                   },
                                   [&](int row, int, const QString& name) { ran.emplace_back(row, name); }});
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(&view);
    QVERIFY(table && table->tableInterface());
    QAccessibleInterface* cell = table->tableInterface()->cellAt(1, 1);
    QVERIFY(cell && cell->actionInterface());
    QCOMPARE(cell->actionInterface()->actionNames(), QStringList{QStringLiteral("Delete row")});
    cell->actionInterface()->doAction(QStringLiteral("Delete row"));
    QCOMPARE(ran, (std::vector<std::pair<int, QString>>{{1, QStringLiteral("Delete row")}}));
    QVERIFY(table->tableInterface()->cellAt(0, 0)->actionInterface()->actionNames().isEmpty());
}

// Qt sends the focus and selection events of a table view by the number of the cell among the
// table's children, counting the header row and each row's header whether shown or not, as its own
// table interface numbers them. The table with actions gives the cell Qt's own table gives for each
// number, the arrows on the first row and past the tenth included, whose actions act on its row;
// and it reports the selection that the cells' states show.
void TestUi::a_table_with_actions_names_the_cell_its_focus_and_selection_events_are_about() {
    const struct Case {
        const char* what;
        bool column_headers;
        bool row_headers;
        QAbstractItemView::SelectionBehavior selecting;
        int from_row;
    } cases[] = {
        {"headers shown, row 0", true, false, QAbstractItemView::SelectItems, 0},
        {"headers shown, row 11", true, false, QAbstractItemView::SelectItems, 11},
        {"header row hidden, row 0", false, false, QAbstractItemView::SelectRows, 0},
        {"header row hidden, row 12", false, false, QAbstractItemView::SelectRows, 12},
        {"both headers shown, row 10", true, true, QAbstractItemView::SelectItems, 10},
    };
    for (const Case& c : cases) {
        QStandardItemModel model(15, 3);
        QTableView plain;  // read through Qt's own table interface
        QTableView view;
        for (QTableView* v : {&plain, &view}) {
            v->setModel(&model);
            v->horizontalHeader()->setVisible(c.column_headers);
            v->verticalHeader()->setVisible(c.row_headers);
            v->setSelectionBehavior(c.selecting);
            v->setSelectionMode(QAbstractItemView::SingleSelection);
        }
        std::vector<int> acted;
        ui::offer_cell_actions(&view,
                               {[](int row, int) { return QStringList{QStringLiteral("Open %1").arg(row)}; },
                                [&](int row, int, const QString&) { acted.push_back(row); }});
        view.resize(400, 300);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QAccessibleInterface* table = QAccessible::queryAccessibleInterface(&view);
        QAccessibleInterface* qt_table = QAccessible::queryAccessibleInterface(&plain);
        QVERIFY2(table && table->tableInterface() && qt_table && qt_table->tableInterface(), c.what);
        QCOMPARE(table->childCount(), qt_table->childCount());

        // The keyboard: Right, then Down.
        view.setCurrentIndex(model.index(c.from_row, 0));
        QTest::keyClick(&view, Qt::Key_Right);
        QTest::keyClick(&view, Qt::Key_Down);
        const QModelIndex now = view.currentIndex();
        QCOMPARE(now, model.index(c.from_row + 1, 1));
        for (const QModelIndex& at : {model.index(c.from_row, 1), now}) {
            const int number =
                qt_table->indexOfChild(qt_table->tableInterface()->cellAt(at.row(), at.column()));
            QAccessibleInterface* cell = table->child(number);
            QVERIFY2(cell && cell->tableCellInterface(), c.what);
            QVERIFY2(cell->tableCellInterface()->rowIndex() == at.row() &&
                         cell->tableCellInterface()->columnIndex() == at.column(),
                     qPrintable(QStringLiteral("%1: child %2 is (%3,%4)")
                                    .arg(QLatin1String(c.what))
                                    .arg(number)
                                    .arg(cell->tableCellInterface()->rowIndex())
                                    .arg(cell->tableCellInterface()->columnIndex())));
            QCOMPARE(table->indexOfChild(cell), number);
        }
        QAccessibleTableInterface* t = table->tableInterface();
        QAccessibleInterface* cell = t->cellAt(now.row(), now.column());
        QVERIFY2(cell && cell->state().selected, c.what);
        QVERIFY2(t->selectedCells().contains(cell), c.what);
        const bool rows = c.selecting == QAbstractItemView::SelectRows;
        QCOMPARE(t->isRowSelected(now.row()), rows);
        QCOMPARE(t->selectedRows(), rows ? QList<int>{now.row()} : QList<int>{});
        QCOMPARE(t->selectedCellCount(), rows ? 3 : 1);
        cell->actionInterface()->doAction(QStringLiteral("Open %1").arg(now.row()));
        QVERIFY2(acted == std::vector<int>{now.row()}, c.what);
    }
}

// A tab says it has the focus only while its bar has it: with the keyboard on a control of the
// page, the control is the one focused object. Otherwise the tabs read and act as Qt's own: named
// without shortcut marks, the current one selected, numbered as the bar's focus events number them.
void TestUi::a_tab_has_the_focus_only_while_its_bar_has_it() {
    ui::Page page;  // the window's accessibility factories
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* tabs = new QTabWidget;
    auto* button = new QPushButton(QStringLiteral("Restore"));
    auto* first = new QWidget;
    (new QVBoxLayout(first))->addWidget(button);
    tabs->addTab(first, QStringLiteral("Backups && Restore"));
    tabs->addTab(new QWidget, QStringLiteral("&Network"));
    layout->addWidget(tabs);
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTabBar* bar = tabs->tabBar();
    QAccessibleInterface* tab_bar = QAccessible::queryAccessibleInterface(bar);
    QVERIFY(tab_bar);
    QCOMPARE(tab_bar->role(), QAccessible::PageTabList);
    QCOMPARE(tab_bar->text(QAccessible::Name), QStringLiteral("Backups & Restore"));  // its current tab
    QCOMPARE(tab_bar->childCount(), 4);  // the two tabs, then the two scroll buttons
    QAccessibleInterface* tab0 = tab_bar->child(0);
    QAccessibleInterface* tab1 = tab_bar->child(1);
    QVERIFY(tab0 && tab1);
    QCOMPARE(tab0->text(QAccessible::Name), QStringLiteral("Backups & Restore"));
    QCOMPARE(tab1->text(QAccessible::Name), QStringLiteral("Network"));
    QCOMPARE(tab_bar->indexOfChild(tab1), 1);
    QCOMPARE(tab_bar->child(0), tab0);  // the same object each time it is asked
    QCOMPARE(tab0->parent(), tab_bar);

    // Every focused object below the window: what a screen reader finds asking for the focus.
    auto focused = [&] {
        QList<QAccessibleInterface*> found;
        std::function<void(QAccessibleInterface*)> visit = [&](QAccessibleInterface* node) {
            if (!node) return;
            if (node->state().focused) found << node;
            for (int i = 0; i < node->childCount(); ++i) visit(node->child(i));
        };
        visit(QAccessible::queryAccessibleInterface(&window));
        return found;
    };
    button->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(button->hasFocus());
    QCOMPARE(focused(), QList<QAccessibleInterface*>{QAccessible::queryAccessibleInterface(button)});
    QVERIFY(tab0->state().selected && !tab1->state().selected);
    QCOMPARE(tab_bar->focusChild(), nullptr);

    bar->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(bar->hasFocus());
    // The bar and the tab widget whose focus it holds say so too; the tab is the deepest.
    QCOMPARE(focused().last(), tab0);
    QVERIFY(!focused().contains(tab1));
    QCOMPARE(tab_bar->focusChild(), tab0);
    // The keyboard moves to the next tab: the bar's focus event names the tab that took it.
    QTest::keyClick(bar, Qt::Key_Right);
    QCOMPARE(tabs->currentIndex(), 1);
    QCOMPARE(focused().last(), tab1);
    QVERIFY(!focused().contains(tab0));
    // The press of a tab shows its page.
    tab0->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(tabs->currentIndex(), 0);
}

QTEST_MAIN(TestUi)
#include "test_ui.moc"
