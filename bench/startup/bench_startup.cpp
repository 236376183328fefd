// Measures the main window's start-up, from the first step to the routed editor, on data folders
// with 200 clinics and history stores of 10k, 100k and 1M invoices: the first start of the day (the
// day's backup still to make), a later start, and a start after an import of unnumbered invoices.
// Each start runs in a fresh process, as a user's start does, beside the direct cost of a bare Qt
// window in the same kind of process (the later start, to a usable editor and to the end of the
// editor's first paint, also beside a minimal window's first paint); the store checks stand beside the same
// work done directly through the sqlite3 C API. Prints the figures; asserts nothing.
//   bench_startup [size...] [--screenshot file.png] [--size WIDTHxHEIGHT]
//   bench_startup --offline [--screenshot file.png]   (client mode, no server: time to the offline card)
// Under valgrind --tool=callgrind --collect-atstart=no, a child (bench_startup --child start, with
// QUORVEL_BASE_DIR set) counts the instructions of its timed start alone (part 1) and of the
// editor's first paint after it (part 2).
#include <sqlite3.h>
#include <valgrind/callgrind.h>

#include <QApplication>
#include <QCalendarWidget>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QVBoxLayout>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench_store.h"
#include "casestore/casestore.h"
#include "config/config.h"
#include "database/database.h"
#include "mainwindow/editor.h"
#include "mainwindow/services.h"
#include "mainwindow/shell.h"
#include "mainwindow/teeth_row.h"
#include "ui/page.h"
#include "ui/screen_modules.h"
#include "ui/widgets.h"

namespace {

const char* const kNames[] = {"Дента_Плюс", "Усмішка", "Білий_Зуб", "Клініка_Ортодент", "Стоматологія_Люкс"};

void seed_clinics(int clinics) {
    bench::Db db(config::DB_PATH());
    db.exec("BEGIN");
    for (int c = 0; c < clinics; ++c) {
        const std::string name = c < 5 ? kNames[c] : "Клініка_" + std::to_string(1000 + c);
        db.exec("CREATE TABLE \"" + name +
                "\" (\"Work\" TEXT, \"Unit Price (USD)\" REAL, \"Doctor\" TEXT, "
                "\"Email\" TEXT, \"Address\" TEXT)");
        for (int w = 0; w < 20; ++w)
            db.exec("INSERT INTO \"" + name + "\" VALUES ('Коронка цирконієва " + std::to_string(w) + "', " +
                    std::to_string(50 + w * 5) + ", 'Др. Коваленко " + std::to_string(w % 3) + "', 'dr" +
                    std::to_string(w % 3) + "@clinic.ua', 'м. Київ, вул. Хрещатик, 22')");
    }
    db.exec("COMMIT");
}

// Shows the page and runs the shell's start-up; the milliseconds until `done` fired, -1 if it did not.
// `timer` runs from the start on.
template <class Signal>
qint64 timed_start(ui::Page& page, mainwindow::Shell* shell, Signal done, QElapsedTimer& timer) {
    page.show();
    timer.start();
    QSignalSpy spy(shell, done);
    // Under callgrind (--collect-atstart=no) the counts cover the timed start alone; elsewhere these
    // do nothing.
    CALLGRIND_START_INSTRUMENTATION;
    CALLGRIND_TOGGLE_COLLECT;
    shell->run_startup();
    const bool ended = spy.wait(120000) || spy.count() > 0;
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS;
    return ended ? timer.elapsed() : -1;
}

// Client mode towards a port where nothing listens: the probe fails and the offline card shows.
int run_offline(const QString& screenshot) {
    {
        std::ofstream out(config::SETTINGS_DIR() / "backup_settings.json");
        out << R"({"database_mode": "client", "server_ip": "127.0.0.1", "server_port": 9})";
    }
    config::reload();
    ui::ScreenModules screens(ui::default_screens_folder());
    ui::Page page;
    auto* shell = new mainwindow::Shell(&page, mainwindow::default_services(), &screens);
    QElapsedTimer timer;
    const qint64 ms = timed_start(page, shell, &mainwindow::Shell::went_offline, timer);
    if (ms < 0) {
        std::printf("the offline card did not show\n");
        return 1;
    }
    std::printf("start-up to the offline card: %lld ms\n", ms);
    if (!screenshot.isEmpty()) {
        QTest::qWait(300);
        page.grab().save(screenshot);
        std::printf("screenshot: %s\n", qPrintable(screenshot));
    }
    delete shell;
    return 0;
}

// A composition in progress, as a user would have it on screen, saved as a picture.
void screenshot_of(mainwindow::Shell* shell, ui::Page& page, const QString& file, QSize size) {
    // A composition in progress, as a user would have it on screen: three items, their teeth and
    // the teeth of the next one on the chart.
    invoicing::InvoiceDraft& draft = shell->draft();
    auto* service_choice = page.findChild<ui::Dropdown*>("service_dropdown");
    page.findChild<ui::TextField*>("patient_input")->edit()->setText(QStringLiteral("Шевченко Олена"));
    service_choice->combo()->setCurrentIndex(0);
    const char* const items[] = {
        R"J({"name": "Коронка цирконієва 3", "teeth": "12, 11, 21",
            "teeth_dict": {"21": "C", "11": "C", "12": "C"}, "qty": 3, "price": 100.0, "total": 300.0,
            "shade": "{\"cervical\": \"A2\", \"body\": \"A3\", \"transparency\": \"Так\"}",
            "tech_data": [{"tech": "Анна", "proc": "Моделювання", "qty": "3", "price": 150.0, "is_pt": 1,
                           "base_qty": 1},
                          {"tech": "Богдан", "proc": "Глазурування", "qty": "1", "price": 0.0, "is_pt": 0}],
            "tech_summary": "Анна (Моделювання x3 @150.0) + Богдан (Глазурування x1)"})J",
        R"J({"name": "Імплант", "teeth": "36", "teeth_dict": {"36": "i", "46": "X"}, "qty": 1,
            "price": 400.0, "total": 400.0, "shade": "", "tech_data": [],
            "tech_summary": "Ігор (Абатмент x1 @80.0)"})J",
        R"J({"name": "Вкладка", "teeth": "25, 26", "teeth_dict": {"25": "In", "26": "On"}, "qty": 2,
            "price": 85.5, "total": 171.0, "shade": "", "tech_data": [], "tech_summary": ""})J"};
    for (const char* item : items)
        draft.append_item(invoicing::InvoiceItem::from_json(invoicing::json::parse(item)));
    page.findChild<ui::TextField*>("discount_input")->edit()->setText("5%");
    page.findChild<ui::NotesField*>("notes_input")
        ->edit()
        ->setPlainText(QStringLiteral("Зуби 11, 21: цирконій, примірка у вівторок"));
    QTest::mouseClick(page.findChild<QToolButton*>("btn_show_all"), Qt::LeftButton);
    QTest::mouseClick(page.findChild<QToolButton*>("picker_V"), Qt::LeftButton);
    auto* lower = page.findChild<mainwindow::TeethRow*>("teeth_row2");
    QTest::mouseClick(lower->tooth_box("43"), Qt::LeftButton);
    QTest::mouseClick(lower->tooth_box("33"), Qt::LeftButton, Qt::ShiftModifier);
    emit page.findChild<QCalendarWidget*>("dp_received")->clicked(QDate::currentDate());
    if (size.isValid()) page.resize(size);
    QTest::qWait(300);
    page.grab().save(file);
    std::printf("screenshot: %s\n", qPrintable(file));
}

// Notes the first paint of the editor's view (its own or a widget's inside it).
struct FirstPaint : QObject {
    mainwindow::Shell* shell = nullptr;
    bool painted = false;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (painted || event->type() != QEvent::Paint || !shell->editor()) return false;
        QWidget* view = shell->editor()->view();
        auto* widget = static_cast<QWidget*>(watched);
        painted = view && (widget == view || view->isAncestorOf(widget));
        return false;
    }
};

// One start in this process on the data folder that config points at. Prints "ms=<n>" (to the
// usable editor) and "paint_ms=<n>" (until the editor's first paint has ended).
int child_start(const QString& screenshot, QSize size) {
    ui::ScreenModules screens(ui::default_screens_folder());
    ui::Page page;
    mainwindow::Services services = mainwindow::default_services();
    // The history store's part of the start, printed beside the whole.
    auto init = services.init_casestore;
    services.init_casestore = [init] {
        const auto t0 = bench::Clock::now();
        init();
        std::printf("store_ms=%.1f\n", bench::ms_since(t0));
    };
    auto* shell = new mainwindow::Shell(&page, services, &screens);
    QElapsedTimer timer;
    FirstPaint paint;
    paint.shell = shell;
    qApp->installEventFilter(&paint);
    const qint64 ms = timed_start(page, shell, &mainwindow::Shell::started, timer);
    if (ms < 0) {
        std::printf("start-up did not finish\n");
        return 1;
    }
    std::printf("ms=%lld\n", ms);
    // The editor's first paint follows (or has run already, in the start's last turn). Under
    // callgrind its counts are a second part.
    CALLGRIND_TOGGLE_COLLECT;
    while (!paint.painted && timer.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 10);
    QApplication::processEvents();  // the rest of that paint
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS;
    qApp->removeEventFilter(&paint);
    std::printf("paint_ms=%lld\n", timer.elapsed());
    std::fflush(stdout);
    // Whatever still runs on its worker (the day's backup) ends before the process does.
    QThreadPool::globalInstance()->waitForDone();
    std::printf("workers_ms=%lld\n", timer.elapsed());
    if (!screenshot.isEmpty()) screenshot_of(shell, page, screenshot, size);
    delete shell;
    return 0;
}

// A bare window of the editor's size, shown: the floor of any start. Prints "ms=<n>".
int child_bare() {
    QElapsedTimer timer;
    timer.start();
    QWidget w;
    w.resize(1366, 970);
    w.show();
    if (!QTest::qWaitForWindowExposed(&w)) return 1;
    QApplication::processEvents();
    std::printf("ms=%lld\n", timer.elapsed());
    return 0;
}

// A minimal window of the editor's size (a label, a field and a button) until its first paint has
// ended: the floor of a start that shows something. Prints "ms=<n>".
int child_minimal() {
    QElapsedTimer timer;
    timer.start();
    struct Window : QWidget {
        bool painted = false;
        void paintEvent(QPaintEvent* e) override {
            QWidget::paintEvent(e);
            painted = true;
        }
    } w;
    w.resize(1366, 970);
    auto* layout = new QVBoxLayout(&w);
    layout->addWidget(new QLabel(QStringLiteral("Quorvel")));
    layout->addWidget(new QLineEdit);
    layout->addWidget(new QPushButton(QStringLiteral("OK")));
    w.show();
    if (!QTest::qWaitForWindowExposed(&w)) return 1;
    while (!w.painted && timer.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 10);
    QApplication::processEvents();  // the children's paint follows the window's
    std::printf("ms=%lld\n", timer.elapsed());
    return w.painted ? 0 : 1;
}

// Runs this program as a child on `dir` and returns the figures it printed (ms, workers_ms).
struct ChildFigures {
    double ms = -1;          // to a usable editor
    double workers_ms = -1;  // until every worker of the start had ended
    double store_ms = -1;    // the history store's checks within the start
    double paint_ms = -1;    // until the editor's first paint had ended
};

ChildFigures in_child(const QString& mode, const bench::fs::path& dir, const QStringList& extra = {}) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUORVEL_BASE_DIR", QString::fromStdString(dir.string()));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QCoreApplication::applicationFilePath(), QStringList{"--child", mode} + extra);
    p.waitForFinished(600000);
    ChildFigures f;
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
        if (line.startsWith("ms=")) f.ms = line.mid(3).toDouble();
        if (line.startsWith("workers_ms=")) f.workers_ms = line.mid(11).toDouble();
        if (line.startsWith("store_ms=")) f.store_ms = line.mid(9).toDouble();
        if (line.startsWith("paint_ms=")) f.paint_ms = line.mid(9).toDouble();
        if (line.startsWith("screenshot:")) std::printf("  %s\n", line.constData());
    }
    return f;
}

// The medians of `runs` starts, each followed by a bare window's start and a minimal window's, so
// that a change of the machine's load touches the start and its floors alike; `before` runs ahead
// of each start.
struct StartFigures {
    ChildFigures start;
    double bare = -1;     // a bare window shown
    double minimal = -1;  // a minimal window's first paint
};

StartFigures median_of_alternated(int runs, const bench::fs::path& dir,
                                  const std::function<void()>& before = {}) {
    std::vector<double> ms, workers, store, paint, bare, minimal;
    for (int i = 0; i < runs; ++i) {
        if (before) before();
        const ChildFigures f = in_child("start", dir);
        ms.push_back(f.ms);
        workers.push_back(f.workers_ms);
        store.push_back(f.store_ms);
        paint.push_back(f.paint_ms);
        bare.push_back(in_child("bare", dir).ms);
        minimal.push_back(in_child("minimal", dir).ms);
    }
    for (auto* v : {&ms, &workers, &store, &paint, &bare, &minimal}) std::sort(v->begin(), v->end());
    const int m = runs / 2;
    return {{ms[m], workers[m], store[m], paint[m]}, bare[m], minimal[m]};
}

void run_size(long long count, const QStringList& screenshot_args) {
    const auto dir = bench::data_folder_with_store(count, "startup");
    seed_clinics(200);
    std::printf("%s invoices, 200 clinics:\n", bench::size_label(count).c_str());
    const auto backups = config::BACKUP_DIR();
    const int runs = 5;

    // The first start of the day: no backup of today yet.
    // The previous start's backup copy is on disk before the next start is timed, as it is by the
    // time a user starts the program again.
    auto settle = [] { ::sync(); };
    const StartFigures first_run = median_of_alternated(3, dir, [&] {
        bench::fs::remove_all(backups);
        settle();
    });
    const ChildFigures& first = first_run.start;
    bench::print_row("first start of the day, to a usable editor", first.ms, first_run.bare);
    std::printf("  %-52s %9.2f ms\n", "  (its history store checks)", first.store_ms);
    std::printf("  %-52s %9.2f ms\n", "  (the day's backup done on its worker after)", first.workers_ms);
    const StartFigures later_run = median_of_alternated(runs, dir, settle);
    const ChildFigures& later = later_run.start;
    const double bare = later_run.bare, minimal = later_run.minimal;
    bench::print_row("later start-up, to a usable editor", later.ms, bare);
    bench::print_row("  the same beside a minimal window's first paint", later.ms, minimal);
    bench::print_row("later start-up, to the editor's first paint", later.paint_ms, minimal);
    std::printf("  %-52s %9.2f ms\n", "  (its history store checks)", later.store_ms);

    // The store checks of every start, beside the same counts on an open connection.
    bench::Db direct(config::DB_HISTORY_PATH());
    database::prepare_connection(direct.get());
    bench::Stmt counts(direct,
                       "SELECT (SELECT COUNT(*) FROM invoices), (SELECT COUNT(*) FROM internal_numbers)");
    const auto checks = bench::paired_median_ms(
        runs, [] { casestore::init_casestore(database::Stores::from_config().history(), true); },
        [&] { counts.run(); });
    bench::print_row("history store checks (all numbered)", checks.ours, checks.direct);

    // An import of unnumbered invoices: every tenth invoice loses its number.
    const long long unnumbered = count / 10;
    auto forget_numbers = [&] { direct.exec("DELETE FROM internal_numbers WHERE invoice_id % 10 = 0"); };
    forget_numbers();
    auto t0 = bench::Clock::now();
    casestore::init_casestore(database::Stores::from_config().history(), true);
    const double numbering = bench::ms_since(t0);
    forget_numbers();
    bench::Stmt fill(
        direct,
        "INSERT OR IGNORE INTO internal_numbers (invoice_id, internal_num) "
        "SELECT i.id, (SELECT IFNULL(MAX(internal_num), 0) FROM internal_numbers) "
        "+ ROW_NUMBER() OVER (ORDER BY i.date, i.id) "
        "FROM invoices i WHERE NOT EXISTS (SELECT 1 FROM internal_numbers n WHERE n.invoice_id = i.id)");
    t0 = bench::Clock::now();
    direct.exec("BEGIN");
    fill.run();
    direct.exec("COMMIT");
    const double numbering_direct = bench::ms_since(t0);
    bench::print_row("numbering " + std::to_string(unnumbered) + " unnumbered invoices", numbering,
                     numbering_direct);
    forget_numbers();
    const ChildFigures after_import = in_child("start", dir);
    bench::print_row("start after an import of " + std::to_string(unnumbered) + " unnumbered",
                     after_import.ms, bare);
    std::printf("  %-52s %9.2f ms\n", "  (its history store checks and numbering)", after_import.store_ms);

    if (!screenshot_args.isEmpty()) in_child("start", dir, screenshot_args);
    std::error_code ec;
    bench::fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
    database::set_up_process_memory();  // as the programs do
    QApplication app(argc, argv);
    QString screenshot;
    QSize size;
    QString child;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--screenshot") screenshot = argv[i + 1];
        if (arg == "--child") child = argv[i + 1];
        if (arg == "--size") {
            const QStringList wh = QString(argv[i + 1]).split('x');
            if (wh.size() == 2) size = QSize(wh[0].toInt(), wh[1].toInt());
        }
    }
    if (child == "bare") return child_bare();
    if (child == "minimal") return child_minimal();
    if (child == "start") {
        config::reload();
        return child_start(screenshot, size);
    }
    bool offline = false;
    for (int i = 1; i < argc; ++i) offline = offline || std::string(argv[i]) == "--offline";
    if (offline) {
        QTemporaryDir base;
        qputenv("QUORVEL_BASE_DIR", base.path().toLocal8Bit());
        config::reload();
        return run_offline(screenshot);
    }

    QStringList screenshot_args;
    if (!screenshot.isEmpty()) screenshot_args << "--screenshot" << screenshot;
    if (size.isValid()) screenshot_args << "--size" << QString("%1x%2").arg(size.width()).arg(size.height());
    std::vector<long long> sizes;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--screenshot" || arg == "--size") {
            ++i;
            continue;
        }
        if (long long n = bench::parse_size(arg); n > 0) sizes.push_back(n);
    }
    if (sizes.empty()) sizes = {10000, 100000, 1000000};
    for (long long count : sizes) run_size(count, screenshot_args);
    return 0;
}
