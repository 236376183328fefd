// Times the inventory screen on a store of 5,000 materials: opening the screen until the grid shows
// them all (language read, store read on a worker, grid built), rebuilding the grid from the loaded
// list, and a search over them (filter, sort, grid rebuilt and painted). Local mode, and client
// mode against the network server on 127.0.0.1 when its library is built. Prints the figures.
//
//   bench_stockroom [materials]   (default 5000)
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTableView>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "casestore/casestore.h"
#include "database/database.h"
#include "database/queries.h"
#include "stockroom/view/stock_grid.h"
#include "stockroom/view/stockroom_view.h"
#include "store_env/store_env.h"
#include "ui/page.h"

using namespace stockroom;

namespace {

const char* const KINDS[] = {"Гіпс супертвердий", "Віск моделювальний", "Gloves nitrile", "Бор алмазний",
                             "Composite A2",      "Пластмаса базисна",  "Alginate",       "Диски цирконієві"};
const char* const UNITS[] = {"pcs", "g", "ml", "шт"};

double ms(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void run(casestore_test::Mode mode, int count) {
    casestore_test::StoreEnv env(mode);
    casestore::init_casestore(database::Stores::from_config().history(), true);
    database::reset_my_info_schema_check();
    std::vector<NewMaterial> added;
    for (int i = 0; i < count; ++i)
        added.push_back(
            {std::string(KINDS[i % 8]) + " " + std::to_string(i), UNITS[i % 4], (i * 37 % 1000) / 4.0});
    save_materials(database::Stores::from_config(), added, {}, now_text());

    ui::Page page;
    page.resize(1366, 970);
    page.show();
    // The first opening of a process also pays for Qt's first painting of the window and its fonts.
    ui::ScreenContext context(database::Stores::from_config());
    context.set_profile(database::get_my_info(context.stores().main()));  // as the shell reads it
    auto open_screen = [&page, &context, count] {
        page.clear_views();
        QElapsedTimer t;
        t.start();
        auto* v = new StockroomView(&page, context);
        page.push_view(QStringLiteral("/inventory"), v);
        page.refresh();
        while (!v->built() || v->model()->rowCount() != count + 1)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        v->grid()->viewport()->repaint();
        return std::make_pair(v, ms(t));
    };
    const double first_open_ms = open_screen().second;
    std::vector<double> opens;
    StockroomView* view = nullptr;
    for (int i = 0; i < 3; ++i) {
        auto [v, took] = open_screen();
        view = v;
        opens.push_back(took);
    }
    const double open_ms = median(opens);

    const auto materials = load_materials(database::Stores::from_config());
    std::vector<double> renders;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer t;
        t.start();
        view->render(materials);
        view->grid()->viewport()->repaint();
        renders.push_back(ms(t));
    }

    auto* search = view->findChild<QLineEdit*>(QStringLiteral("search_field"));
    struct Query {
        const char* text;
        double ms = 0;
        int shown = 0;
    };
    std::vector<Query> queries = {{"гіпс"}, {"ВІСК"}, {"4999"}, {"zzz"}, {""}};
    for (Query& q : queries) {
        std::vector<double> runs;
        for (int i = 0; i < 5; ++i) {
            search->blockSignals(true);  // the pause in typing is not measured
            search->setText(QString::fromUtf8(q.text));
            search->blockSignals(false);
            QElapsedTimer t;
            t.start();
            view->apply_search();
            view->grid()->viewport()->repaint();
            runs.push_back(ms(t));
        }
        q.ms = median(runs);
        q.shown = view->model()->rowCount() - 1;
    }

    std::printf("%s mode, %d materials:\n", casestore_test::mode_name(mode).c_str(), count);
    std::printf(
        "  open the screen until the grid shows them all: %8.1f ms (aim < 300); first in the process %.1f "
        "ms\n",
        open_ms, first_open_ms);
    std::printf("  rebuild the grid from the loaded list (median): %7.1f ms\n", median(renders));
    for (const Query& q : queries)
        std::printf("  search %-8s -> %5d shown: %8.2f ms (aim < 50)\n",
                    ("\"" + std::string(q.text) + "\"").c_str(), q.shown, q.ms);
    page.clear_views();
}

}  // namespace

int main(int argc, char** argv) {
    database::set_up_process_memory();  // as the programs do
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
    for (casestore_test::Mode mode : casestore_test::modes()) run(mode, count);
    return 0;
}
