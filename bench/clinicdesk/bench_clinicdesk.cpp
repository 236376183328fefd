// Times the clinics screen's price grid on a clinic of 2,000 services: reading the table and
// building the grid, reading the grid back and saving it, and pasting a block of 1,000 rows copied
// from a spreadsheet; also the whole screen's switch to that clinic (worker read and grid build).
// Prints the figures (median and best of the runs).
//
//   bench_clinicdesk [services] [pasted rows] [runs]   (defaults 2000 1000 7)
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "clinicdesk/core/desk_rules.h"
#include "clinicdesk/core/desk_store.h"
#include "clinicdesk/view/desk_view.h"
#include "clinicdesk/view/price_grid.h"
#include "config/config.h"
#include "database/database.h"
#include "database/queries.h"
#include "ui/page.h"
#include "ui/widgets.h"

namespace {

using Clock = std::chrono::steady_clock;

// The seeding and the paste block pick from these names with a literal `% 6`, and from the doctors
// below with `% 4`, so a change in either list's length needs the same change there.
const char* const SERVICES[] = {"Коронка E.max", "Crown zirconia",   "Вінір",
                                "Inlay",         "Імплант абатмент", "Bridge"};
const char* const DOCTORS[] = {"Др. Білик", "Dr Oleh", "Др. Кравець", "Dr Adams"};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its own copy of the times to sort, and needs at least one. Of 7 runs the median is the
// fourth smallest; of an even number, the upper of the two middle ones.
void report(const char* what, std::vector<double> times) {
    std::sort(times.begin(), times.end());
    std::printf("%-52s median %8.1f ms   best %8.1f ms\n", what, times[times.size() / 2], times.front());
}

// Each run returns its own time instead of being timed here, so it can keep preparation and
// clean-up out of the figure.
std::vector<double> repeat(int runs, const std::function<double()>& run) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) times.push_back(run());
    return times;
}

// Stands in for the translator the grid expects: it ignores the key and gives back the fallback
// text.
QString t(const char*, const char* fallback) { return QString::fromUtf8(fallback); }

}  // namespace

int main(int argc, char** argv) {
    database::set_up_process_memory();  // as the programs do
    // Qt chooses its platform when QApplication is constructed, so this must come first. A
    // platform already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int services = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int pasted = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 7;

    QTemporaryDir dir;
    // The folder must be in the environment before the reload, so that the stores taken from
    // config afterwards lie in the temporary folder, which is deleted at the end.
    qputenv("QUORVEL_BASE_DIR", dir.path().toLocal8Bit());
    config::reload();
    database::get_my_info(database::Stores::from_config().main());
    // Double quotes and Cyrillic letters in the name make the timed reads and writes work with a
    // name that SQL has to escape.
    const std::string table = "Клініка_\"Усмішка\"";
    clinicdesk::create_clinic(database::Stores::from_config(), table);
    std::vector<database::Params> seed;
    for (int i = 0; i < services; ++i)
        seed.push_back({i + 1, std::string(SERVICES[i % 6]) + " " + std::to_string(i + 1), 100.0 + i * 0.5,
                        "Київ, вул. Хрещатик " + std::to_string(i % 50), DOCTORS[i % 4],
                        "doc" + std::to_string(i % 4) + "@x.ua"});
    clinicdesk::write_clinic_rows(database::Stores::from_config(), table, seed);
    std::printf("Price grid of %d services, paste of %d rows, %d runs each\n", services, pasted, runs);

    report("load: read the table and build the grid", repeat(runs, [&] {
               auto start = Clock::now();
               auto* grid = new clinicdesk::PriceGrid(table,
                                                      clinicdesk::grid_rows(clinicdesk::read_clinic_table(
                                                          database::Stores::from_config(), table)),
                                                      t, "uk");
               grid->resize(1300, 700);
               grid->show();
               // Showing only queues the layout and painting; handling the events here brings them
               // into the time. The grid has no parent, so it is deleted by hand, after the clock
               // is read.
               QApplication::processEvents();
               double ms = ms_since(start);
               delete grid;
               return ms;
           }));

    // One grid serves both the save and the paste runs. The saves come first, while it still holds
    // just the seeded services.
    clinicdesk::PriceGrid grid(
        table, clinicdesk::grid_rows(clinicdesk::read_clinic_table(database::Stores::from_config(), table)),
        t, "uk");
    grid.resize(1300, 700);
    grid.show();
    QApplication::processEvents();
    report("save: read the grid back and rewrite the table", repeat(runs, [&] {
               auto start = Clock::now();
               auto stored = clinicdesk::rows_to_store(grid.rows(), "en", grid.model()->sources());
               // A grid that doesn't convert ends the program, so a refused save is never counted
               // as a fast one.
               if (!stored.ok()) std::abort();
               clinicdesk::write_clinic_rows(database::Stores::from_config(), table, stored.rows,
                                             stored.sources);
               return ms_since(start);
           }));

    std::string block;
    // Tab-separated cells with CRLF line ends, as spreadsheets copy them. Row 5 reads "Bridge
    // (копія 5)", "1 105,50", "ignored". `100 + i % 900` stays within 100 to 999, so the digits
    // after the thousands space are always three.
    for (int i = 0; i < pasted; ++i)
        block += std::string(SERVICES[i % 6]) + " (копія " + std::to_string(i) + ")\t1 " +
                 std::to_string(100 + i % 900) + ",50\tignored\r\n";
    report("paste: read the block and write it into the grid", repeat(runs, [&] {
               auto start = Clock::now();
               // The row count is read anew in each run, so the paste starts at the row that is
               // last by then.
               grid.paste(grid.model()->rowCount() - 1, clinicdesk::paste_lines(block));
               QApplication::processEvents();
               return ms_since(start);
           }));

    // The whole screen: choosing the clinic in the selector until its grid stands (worker read included).
    ui::Page page;
    ui::ScreenContext context(database::Stores::from_config());
    context.set_profile(database::get_my_info(context.stores().main()));  // as the shell reads it
    auto* view = new clinicdesk::DeskView(&page, context);
    page.push_view(QStringLiteral("/clinicdesk"), view);
    page.refresh();
    page.resize(1366, 900);
    page.show();
    // qWaitFor keeps the event loop running while it waits, which a plain sleep would not, so the
    // view can go on to create its selector.
    QTest::qWaitFor(
        [&] { return view->findChild<ui::Dropdown*>(QStringLiteral("clinic_dropdown")) != nullptr; }, 10000);
    QComboBox* dropdown = view->findChild<ui::Dropdown*>(QStringLiteral("clinic_dropdown"))->combo();
    auto choose = [&](int index) {
        dropdown->setCurrentIndex(index);
        // QComboBox emits `activated` only for a user's choice, not for setCurrentIndex, so it is
        // emitted by hand.
        emit dropdown->activated(index);
    };
    report("screen: choose the clinic until its grid is shown", repeat(runs, [&] {
               choose(0);
               // The old grid has to be gone before the clock starts; otherwise the wait after
               // choose(1) would find it and end at once.
               QTest::qWaitFor([&] { return view->grid() == nullptr; }, 10000);
               auto start = Clock::now();
               choose(1);
               QTest::qWaitFor([&] { return view->grid() != nullptr; }, 10000);
               QApplication::processEvents();
               return ms_since(start);
           }));
    return 0;
}
