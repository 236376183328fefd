// Times the history screen's reload on the benchmark stores (five years of invoices, 10k, 100k and
// 1M by default): from the reload's start to the first page painted and to the cards filled, for one
// month, for all time and for an all-time search, each beside the direct cost of the same reads on
// one raw connection (the page: the first 50 rows by date; the cards: the aggregate over the same
// predicate; the aggregate also on a connection opened for it, as every read of the program opens
// one, so that its page cache starts empty). Then a page change, and the last page of the whole list. Prints
// the figures.
//
//   bench_casebook_reload [sizes...] [--screenshot file.png]
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSignalSpy>
#include <QTableView>
#include <QToolButton>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_store.h"
#include "casebook/view/history_view.h"
#include "casestore/casestore.h"
#include "config/config.h"
#include "database/database.h"
#include "ui/page.h"

namespace {

struct Timing {
    double page_ms = 0.0;
    double cards_ms = 0.0;
};

// Notes the first paint of the table's viewport after the view has put a new page in it.
struct PagePainted : QObject {
    PagePainted(casebook::HistoryView* view) : viewport(view->findChild<QTableView*>()->viewport()) {
        connect(view, &casebook::HistoryView::page_shown, this, [this] { shown = true; });
        viewport->installEventFilter(this);
        startTimer(100);  // wakes the wait below now and then, so that its limit holds
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (shown && watched == viewport && event->type() == QEvent::Paint) painted = true;
        return false;
    }
    // Runs the events until the viewport's paint of the new page has ended; false if none came.
    bool wait(const QElapsedTimer& timer) {
        while (!painted && timer.elapsed() < 120000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        return painted;  // the paint ends within the event that began it
    }
    QWidget* viewport;
    bool shown = false;
    bool painted = false;
};

// Milliseconds from the start of `action` to the end of the first page's paint and to the cards
// filled.
Timing time_reload(casebook::HistoryView* view, const std::function<void()>& action) {
    PagePainted page(view);
    QElapsedTimer timer;
    double cards_ms = -1;
    QObject context;
    QObject::connect(view, &casebook::HistoryView::reloaded, &context,
                     [&] { cards_ms = timer.nsecsElapsed() / 1e6; });
    timer.start();
    action();
    Timing t;
    if (!page.wait(timer)) {
        std::fprintf(stderr, "no page was painted\n");
        std::exit(1);
    }
    t.page_ms = timer.nsecsElapsed() / 1e6;
    while (cards_ms < 0 && timer.elapsed() < 240000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (cards_ms < 0) {
        std::fprintf(stderr, "the reload did not end\n");
        std::exit(1);
    }
    t.cards_ms = cards_ms;
    return t;
}

Timing median_reload(casebook::HistoryView* view, int runs, const std::function<void()>& first,
                     const std::function<void()>& again) {
    std::vector<double> page, cards;
    for (int i = 0; i < runs; ++i) {
        Timing t = time_reload(view, i == 0 ? first : again);
        page.push_back(t.page_ms);
        cards.push_back(t.cards_ms);
    }
    std::sort(page.begin(), page.end());
    std::sort(cards.begin(), cards.end());
    return {page[page.size() / 2], cards[cards.size() / 2]};
}

const char* const COLUMNS =
    "id, invoice_num, date, clinic, address, doctor, doctor_email, patient, total, paid, is_sent, discount, "
    "expenses, technician, notes, currency, date_received, date_tryin, date_delivered, is_delivered, "
    "tech_data, "
    "paid_amount";
const char* const SUMS =
    "COUNT(*), SUM(CASE WHEN paid = 1 THEN total WHEN paid = 2 THEN paid_amount ELSE 0 END), "
    "SUM(CASE WHEN paid = 1 THEN 0 WHEN paid = 2 THEN total - paid_amount ELSE total END), "
    "SUM(CASE WHEN discount > 0 THEN discount ELSE 0 END), SUM(CASE WHEN discount < 0 THEN -discount ELSE 0 "
    "END), "
    "MIN(doctor), MAX(doctor), MIN(clinic), MAX(clinic)";
const char* const SEARCH =
    "(patient LIKE '%smith%' OR invoice_num LIKE '%smith%' OR clinic LIKE '%smith%' OR doctor LIKE '%smith%' "
    "OR "
    "doctor_email LIKE '%smith%' OR technician LIKE '%smith%' OR notes LIKE '%smith%')";

struct DirectCosts {
    double page = 0.0, sums = 0.0;
    double sums_new_connection = 0.0;  // the aggregate on a connection opened for it, as each read opens one
};

// The direct cost of the page and of the aggregate for `where`, on a raw connection.
DirectCosts direct_costs(const std::string& path, const std::string& where) {
    const std::string sums_sql = std::string("SELECT ") + SUMS + " FROM invoices WHERE " + where;
    DirectCosts out;
    {
        bench::Db db(path);
        bench::Stmt page(db, (std::string("SELECT ") + COLUMNS +
                              ", (SELECT internal_num FROM internal_numbers n WHERE "
                              "n.invoice_id = invoices.id) FROM invoices WHERE " +
                              where + " ORDER BY date DESC, id DESC LIMIT 50")
                                 .c_str());
        bench::Stmt sums(db, sums_sql.c_str());
        out.page = bench::median_ms(5, [&] { page.run(); });
        out.sums = bench::median_ms(5, [&] { sums.run(); });
    }
    out.sums_new_connection = bench::median_ms(5, [&] {
        bench::Db db(path);
        bench::Stmt sums(db, sums_sql.c_str());
        sums.run();
    });
    return out;
}

void run(long long count, const QString& screenshot) {
    const auto dir = bench::data_folder_with_store(count, "casebook");
    casestore::init_casestore(database::Stores::from_config().history(), true);
    std::printf("History screen on %s invoices (local store)\n", bench::size_label(count).c_str());

    ui::Page page;
    page.resize(1366, 970);
    casebook::HistoryView::Options options;
    options.now = [] { return casebook::DateTime{2024, 12, 15, 10, 0, 0}; };
    ui::ScreenContext context(database::Stores::from_config());
    context.set_profile(database::get_my_info(context.stores().main()));  // as the shell reads it
    auto* view = new casebook::HistoryView(&page, context, options);
    QSignalSpy first(view, &casebook::HistoryView::reloaded);
    page.push_view("/history", view);
    page.refresh();
    page.show();
    first.wait(120000);

    auto* all_box = view->findChild<QCheckBox*>("search_all_time_cb");
    auto* search = view->findChild<QLineEdit*>("search_field");
    auto reload = [&] { view->reload(); };
    const std::string path = config::DB_HISTORY_PATH();
    const std::string month =
        "date >= '2024-12-01' AND date(date) >= '2024-12-01' AND date < '2025-01-01' AND date(date) <= "
        "'2024-12-31'";

    struct Case {
        const char* name;
        std::function<void()> enter;
        std::string where;
    } cases[] = {
        {"one month", reload, month},
        {"all time", [&] { all_box->setChecked(true); }, "1=1"},
        {"all-time search \"smith\"",
         [&] {
             {
                 QSignalBlocker quiet(search);
                 search->setText(QStringLiteral("smith"));
             }
             view->reload();
         },
         SEARCH},
    };
    // The page's read alone, by the store's function on one thread (as a worker reads it), beside
    // the same SQL on one open connection, in turns.
    {
        casestore::HistoryFilter filter;
        filter.date_from = formats::DateTime{2024, 12, 1};
        filter.date_to = formats::DateTime{2024, 12, 31};
        const database::Store history = database::Stores::from_config().history();
        bench::Db db(path);
        bench::Stmt direct(db, (std::string("SELECT ") + COLUMNS +
                                ", (SELECT internal_num FROM internal_numbers n WHERE "
                                "n.invoice_id = invoices.id) FROM invoices WHERE " +
                                month + " ORDER BY date DESC, id DESC LIMIT 50")
                                   .c_str());
        const bench::Paired p = bench::paired_median_ms(
            21, [&] { casestore::get_history_page(history, filter, 0, 50); }, [&] { direct.run(); });
        bench::print_row("page read by the store, one month (50 rows)", p.ours, p.direct);
    }
    for (const auto& c : cases) {
        Timing t = median_reload(view, 5, c.enter, reload);
        const DirectCosts direct = direct_costs(path, c.where);
        std::printf(" %s: %lld rows\n", c.name, view->row_count());
        bench::print_row(std::string("first page painted, ") + c.name, t.page_ms, direct.page);
        bench::print_row(std::string("cards filled, ") + c.name, t.cards_ms, direct.sums + direct.page);
        std::printf("  %-52s %9.2f ms\n", "  direct: the aggregate on a new connection",
                    direct.sums_new_connection);
    }

    // Milliseconds from a pager button's click to the end of its page's paint.
    auto page_ms = [&](QToolButton* button) {
        PagePainted painted(view);
        QElapsedTimer timer;
        timer.start();
        button->click();
        painted.wait(timer);
        return timer.nsecsElapsed() / 1e6;
    };

    // A page change reads and paints the next page of the all-time search.
    auto* next = view->findChild<QToolButton*>("next_page_btn");
    auto* prev = view->findChild<QToolButton*>("prev_page_btn");
    std::vector<double> paging;
    for (int i = 0; i < 5; ++i)
        for (auto* button : {next, prev}) paging.push_back(page_ms(button));
    std::sort(paging.begin(), paging.end());
    std::printf("  %-52s %9.2f ms\n", "page change (all-time search, 50 rows)", paging[paging.size() / 2]);

    // The far end of the whole list (all time, no search): the last page and back to the first,
    // beside the direct cost of reading that last page by its OFFSET and from the far end.
    time_reload(view, [&] {
        {
            QSignalBlocker quiet(search);
            search->clear();
        }
        view->reload();
    });
    auto* last = view->findChild<QToolButton*>("last_page_btn");
    auto* first_btn = view->findChild<QToolButton*>("first_page_btn");
    std::vector<double> far;
    for (int i = 0; i < 5; ++i) {
        far.push_back(page_ms(last));
        page_ms(first_btn);
    }
    std::sort(far.begin(), far.end());
    {
        bench::Db db(path);
        const long long rows = view->row_count();
        const long long tail = rows - (rows - 1) / 50 * 50;
        bench::Stmt by_offset(
            db, (std::string("SELECT ") + COLUMNS +
                 " FROM invoices ORDER BY date DESC, id DESC LIMIT 50 OFFSET " + std::to_string(rows - tail))
                    .c_str());
        bench::Stmt from_end(db, (std::string("SELECT ") + COLUMNS +
                                  " FROM invoices ORDER BY date ASC, id ASC LIMIT " + std::to_string(tail))
                                     .c_str());
        const double offset_ms = bench::median_ms(3, [&] { by_offset.run(); });
        const double end_ms = bench::median_ms(3, [&] { from_end.run(); });
        bench::print_row("last page of all time (" + std::to_string(rows) + " rows)", far[far.size() / 2],
                         end_ms);
        std::printf("  %-52s %9.2f ms\n", "  direct: the same page by OFFSET", offset_ms);
    }

    if (!screenshot.isEmpty()) {
        time_reload(view, [&] {
            {
                QSignalBlocker quiet(search);
                search->clear();
            }
            all_box->setChecked(false);
        });
        page.grab().save(screenshot);
        std::printf("screenshot: %s\n", qPrintable(screenshot));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    database::set_up_process_memory();  // as the programs do
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QString screenshot;
    std::vector<char*> sizes{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--screenshot" && i + 1 < argc)
            screenshot = QString::fromLocal8Bit(argv[++i]);
        else
            sizes.push_back(argv[i]);
    }
    for (long long n : bench::sizes_from(static_cast<int>(sizes.size()), sizes.data())) run(n, screenshot);
    return 0;
}
