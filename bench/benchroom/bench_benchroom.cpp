// Times the day's agenda of the laboratory dashboard on a history store of 100,000 invoices (five
// years): the agenda query (every undelivered invoice and the day's stage dates), the internal
// numbers the cards show, and the placement into the three columns. Two states of the store: a
// laboratory that marks its work delivered (the last 300 invoices open), and the worst case in
// which no invoice was ever marked delivered. Each figure beside the direct cost of the query on a
// raw connection. Prints the figures.
//
//   bench_benchroom [sizes...]   (default 100k)
#include <cstdio>

#include "bench_store.h"
#include "benchroom/core/bench_core.h"
#include "casestore/casestore.h"
#include "database/database.h"

namespace {

using namespace std::chrono;

void run(long long count) {
    const auto dir = bench::data_folder_with_store(count, "benchroom");
    casestore::init_casestore(database::Stores::from_config().history(), true);
    // What the screen's module adds at start-up: its index, made once per store.
    const auto made = bench::Clock::now();
    benchroom::prepare_agenda_index(database::Stores::from_config());
    std::printf("the agenda's index made in %.0f ms (once per store)\n", bench::ms_since(made));
    const std::string path = config::DB_HISTORY_PATH();
    // The last day of the store holds the stage dates of its newest invoices.
    std::string last_date =
        casestore::get_filtered_history(database::Stores::from_config().history(), {}).front().date;
    const auto day = formats::parse_date(last_date.substr(0, 10), "%Y-%m-%d");
    const year_month_day target{year{day->year}, month{static_cast<unsigned>(day->month)},
                                std::chrono::day{static_cast<unsigned>(day->day)}};
    const std::string date_str = benchroom::day_text(target);

    auto measure = [&](const char* state) {
        std::size_t shown = 0, read = 0;
        const double query = bench::median_ms(9, [&] {
            auto agenda = benchroom::fetch_agenda(database::Stores::from_config(), date_str);
            read = agenda.rows.size() + agenda.overdue.rows.size();
        });
        const double whole = bench::median_ms(9, [&] {
            auto read = benchroom::fetch_agenda(database::Stores::from_config(), date_str);
            auto agenda = benchroom::place_agenda(read.rows, target);
            shown = agenda.received.size() + agenda.tryin.size() + agenda.delivery.size() +
                    read.overdue.rows.size();
        });
        // The next screenful of overdue cards, as the column is scrolled down.
        const auto first = benchroom::fetch_agenda(database::Stores::from_config(), date_str).overdue;
        const double next_page =
            first.next ? bench::median_ms(9,
                                          [&] {
                                              benchroom::fetch_overdue(database::Stores::from_config(),
                                                                       date_str, first.next);
                                          })
                       : 0.0;
        bench::Db db(path);
        // The direct cost: the LIKE form of the query on a raw connection.
        bench::Stmt direct(db,
                           "SELECT * FROM invoices WHERE is_delivered = 0 OR date_received LIKE ? OR "
                           "date_tryin LIKE ? OR date_delivered LIKE ?");
        const std::string pattern = date_str + "%";
        const double raw = bench::median_ms(9, [&] {
            direct.text(1, pattern).text(2, pattern).text(3, pattern);
            direct.run();
        });
        std::printf(" %s: %zu rows read, %zu cards shown\n", state, read, shown);
        bench::print_row("agenda query (stage-date ranges)", query, raw);
        bench::print_row("agenda (query, its internal numbers, placement)", whole, raw);
        if (first.next) bench::print_row("next page of overdue cards", next_page, raw);
    };

    std::printf("Day agenda of %s on %s invoices (local store)\n", date_str.c_str(),
                bench::size_label(count).c_str());
    {
        bench::Db db(path);
        db.exec("UPDATE invoices SET is_delivered = CASE WHEN id > " + std::to_string(count - 300) +
                " THEN 0 ELSE 1 END");
    }
    measure("delivered work marked (300 open)");
    {
        bench::Db db(path);
        db.exec("UPDATE invoices SET is_delivered = 0");
    }
    measure("nothing ever marked delivered");
    std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    database::set_up_process_memory();  // as the programs do
    for (long long n : bench::sizes_from(argc, argv)) {
        if (argc < 2 && n != 100000) continue;  // default: 100k only
        run(n);
    }
    return 0;
}
