// Times the history store's queries on stores of 10k, 100k and 1M invoices with realistic items and
// technicians' jobs: the filtered history (one month; all time with a search text), the financial
// summary, the internal numbers map and the save of one new invoice. Each figure stands beside the
// direct cost of the same work: the same rows read, or the same rows written, through the sqlite3
// C API on one connection that stays open (set up as the program sets up its connections), the two
// timed in turns so that the machine's load touches both alike.
//
//   bench_history_store [size...]   (sizes like 10k 100k 1M; default all three)
#include <thread>

#include "bench_store.h"
#include "database/database.h"
#include "database/queries.h"
#include "server/server.h"

namespace {

using bench::Db;
using bench::Stmt;

// Ends at the table name, so each direct query appends its own WHERE and ORDER BY.
const char* const HISTORY_COLUMNS =
    "SELECT id, invoice_num, date, clinic, address, doctor, doctor_email, patient, total, paid, is_sent, "
    "discount, expenses, technician, notes, currency, date_received, date_tryin, date_delivered, "
    "is_delivered, tech_data, paid_amount FROM invoices";

// Reads every value of every row, as the program's own reading does.
long long read_all(Stmt& s) {
    // Text is fetched through the C API for each row, while other columns only have their type
    // looked at. Nothing is kept, so the direct figure holds no cost of building result objects.
    return s.run([](sqlite3_stmt* st) {
        for (int i = 0, n = sqlite3_column_count(st); i < n; ++i)
            if (sqlite3_column_type(st, i) == SQLITE_TEXT) (void)sqlite3_column_text(st, i);
    });
}

// The items add up to the total, 500 + 450 = 950. Their two items and three jobs match the row
// counts that DirectSave writes, which keeps the two save figures comparable; change both
// together.
database::NewInvoice sample_invoice() {
    database::NewInvoice inv;
    inv.clinic_info = {{"name", "Smile Dent"}, {"address", "Kyiv"}};
    inv.doctor = "Dr Oleh";
    inv.patient = "Коваль Андрій";
    inv.total = 950;
    inv.items = formats::json::parse(R"([
        {"name": "Crown", "teeth": "11, 12", "qty": 2, "price": 250.0, "total": 500.0,
         "teeth_dict": {"11": "C", "12": "C"},
         "tech_data": [{"tech": "Іван", "proc": "Model", "qty": 2, "price": 10.0},
                       {"tech": "Ольга", "proc": "Glaze", "qty": 2, "price": 8.0}]},
        {"name": "Inlay", "teeth": "36", "qty": 1, "price": 450.0, "total": 450.0,
         "tech_data": [{"tech": "Петро", "proc": "Mill", "qty": 1, "price": 12.0}]}])");
    return inv;
}

// The rows a save writes, written directly: a free external number, the invoice, its internal
// number after the highest, two items and three jobs, in one transaction.
struct DirectSave {
    // The statements are set up once here and reused by each run(), so their preparation stays out
    // of the timed work. The Db is held by reference and must outlive this object.
    explicit DirectSave(Db& db)
        : db(db),
          free_num(db, "SELECT 1 FROM invoices WHERE invoice_num = ? LIMIT 1"),
          invoice(
              db,
              "INSERT INTO invoices (invoice_num, date, clinic, address, doctor, doctor_email, patient, "
              "total, "
              "discount, currency, expenses, technician, notes, paid, is_sent, date_received, date_tryin, "
              "date_delivered, is_delivered, tech_data, lab_notes) "
              "VALUES (?, ?, 'Smile Dent', 'Kyiv', 'Dr Oleh', NULL, 'Коваль Андрій', 950, 0, '₴', 0, '', '', "
              "0, 0, '', '', '', 0, '', '')"),
          max_num(db, "SELECT MAX(internal_num) FROM internal_numbers"),
          number(db, "INSERT OR IGNORE INTO internal_numbers (invoice_id, internal_num) VALUES (?, ?)"),
          item(
              db,
              "INSERT INTO invoice_items (invoice_id, work_type, tooth_numbers, quantity, price, total_item, "
              "shade, teeth_dict, tech_data) VALUES (?, ?, '11, 12', 2, 250.0, 500.0, '', '{}', '[]')"),
          job(db,
              "INSERT INTO technician_jobs (invoice_id, tech_name, process, qty, price, is_paid_to_tech) "
              "VALUES (?, ?, 'Model', 2, 10.0, 0)") {}
    void run() {
        db.exec("BEGIN");
        // The counter makes the numbers D1, D2 and so on, a new one for each run of this object.
        const std::string num = "D" + std::to_string(++n);
        // The answer of the lookup is not used; it is run for its cost, as part of finding a free
        // number.
        free_num.text(1, num).run();
        invoice.text(1, num).text(2, "2025-06-01 10:00").run();
        // The id must be read before the next insert on this connection, which could replace the
        // last rowid. The number, items and jobs below all refer to it.
        const long long id = sqlite3_last_insert_rowid(db.get());
        // MAX over an empty table yields one row holding NULL, which reads as 0, so the first
        // number is 1. With 41 as the highest, the next is 42.
        long long next = 1;
        max_num.run([&](sqlite3_stmt* s) { next = sqlite3_column_int64(s, 0) + 1; });
        number.integer(1, id).integer(2, next).run();
        for (const char* work : {"Crown", "Inlay"}) item.integer(1, id).text(2, work).run();
        for (const char* tech : {"Іван", "Ольга", "Петро"}) job.integer(1, id).text(2, tech).run();
        db.exec("COMMIT");
    }
    Db& db;
    Stmt free_num, invoice, max_num, number, item, job;
    long long n = 0;
};

void run_size(long long count) {
    const auto dir = bench::data_folder_with_store(count, "history");
    std::printf("%s invoices:\n", bench::size_label(count).c_str());
    Db direct(config::DB_HISTORY_PATH());
    // The search statement below calls qv_search, which is no SQLite built-in, so the connection
    // has to be set up before that statement is prepared.
    database::prepare_connection(direct.get());
    const int runs = 15;

    casestore::HistoryFilter month;
    month.date_from = formats::DateTime{2023, 3, 1};
    month.date_to = formats::DateTime{2023, 3, 31};
    size_t month_rows = 0;
    // The upper bound is the start of the next day after date_to. Dates are text with a time, so
    // '2023-03-31 18:00' is below '2023-04-01' and counts, while a comparison with <= '2023-03-31'
    // would drop it.
    Stmt month_direct(direct, (std::string(HISTORY_COLUMNS) +
                               " WHERE date >= '2023-03-01' AND date < '2023-04-01' ORDER BY date DESC")
                                  .c_str());
    const auto m = bench::paired_median_ms(
        runs,
        [&] {
            month_rows =
                casestore::get_filtered_history(database::Stores::from_config().history(), month).size();
        },
        [&] { read_all(month_direct); });
    bench::print_row("history, one month (" + std::to_string(month_rows) + " rows)", m.ours, m.direct);

    casestore::HistoryFilter search;
    search.search_query = "коваль";
    size_t search_rows = 0;
    // The plus sign in +date keeps SQLite from using an index on date for the order, so the
    // matching rows are found first and sorted afterwards. The pattern is already in lower case,
    // like the query given to the program.
    Stmt search_direct(direct,
                       (std::string(HISTORY_COLUMNS) +
                        " WHERE qv_search('%коваль%', patient, invoice_num, clinic, doctor, doctor_email, "
                        "technician, notes) ORDER BY +date DESC")
                           .c_str());
    const auto s = bench::paired_median_ms(
        5,
        [&] {
            search_rows =
                casestore::get_filtered_history(database::Stores::from_config().history(), search).size();
        },
        [&] { read_all(search_direct); });
    bench::print_row("history, all time, search \"коваль\" (" + std::to_string(search_rows) + " rows)",
                     s.ours, s.direct);

    // Paid state 1 counts the whole total as received, 0 as owed, and 2 splits it: a total of 950
    // with 200 paid adds 200 to the first sum and 750 to the second. Discounts are split by sign,
    // negative ones summed as positive amounts.
    Stmt sum_direct(direct,
                    "SELECT SUM(CASE WHEN paid = 1 THEN total WHEN paid = 2 THEN paid_amount ELSE 0 END), "
                    "SUM(CASE WHEN paid = 0 THEN total WHEN paid = 2 THEN (total - paid_amount) ELSE 0 END), "
                    "SUM(CASE WHEN discount > 0 THEN discount ELSE 0 END), "
                    "SUM(CASE WHEN discount < 0 THEN ABS(discount) ELSE 0 END) "
                    "FROM invoices WHERE date >= '2023-03-01' AND date < '2023-04-01'");
    const auto sum = bench::paired_median_ms(
        runs,
        [&] {
            database::get_financial_summary(database::Stores::from_config().history(), month.date_from,
                                            month.date_to);
        },
        [&] { read_all(sum_direct); });
    bench::print_row("financial summary, one month", sum.ours, sum.direct);

    Stmt map_direct(direct, "SELECT invoice_id, internal_num FROM internal_numbers");
    const auto map = bench::paired_median_ms(
        5, [&] { casestore::get_internal_numbers_map(database::Stores::from_config().history()); },
        [&] { read_all(map_direct); });
    bench::print_row("internal numbers map", map.ours, map.direct);

    // Built once outside the timed calls, so only the save itself is measured. Both sides add rows
    // to the history store, which therefore grows a little from round to round.
    const database::NewInvoice inv = sample_invoice();
    bool saved_ok = true;
    DirectSave direct_save(direct);
    const auto save = bench::paired_median_ms(
        runs,
        [&] {
            // The flag stays false after a first failure, and the short circuit then skips the
            // remaining saves. The row is marked FAILED, and its figure is no longer a time for
            // saving.
            saved_ok =
                saved_ok &&
                database::save_to_history(database::Stores::from_config().history(), inv).id.has_value();
        },
        [&] { direct_save.run(); });
    bench::print_row(std::string("save one invoice") + (saved_ok ? "" : " (FAILED)"), save.ours, save.direct);

    // The same through the network server on 127.0.0.1 (client mode); direct as above.
    server::ServerOptions options;
    // The server works on the same data root as the local runs, so the direct statements prepared
    // above still read the matching rows.
    options.db_root = config::DB_ROOT();
    options.settings_file = dir / "server_settings.json";
    options.console = [](const std::string&) {};
    // Lives on the heap because the detached thread goes on using it after this function returns;
    // a local object would be destroyed while serve() still runs.
    auto* app = new server::App(options);
    // If no port can be bound, the client mode rows are left out and the local figures stand
    // alone.
    if (int port = app->bind("127.0.0.1", 0); port > 0) {
        std::thread([app] { app->serve(); }).detach();
        // Written once the port is known. After the reload, the same from_config() calls as above
        // go through the server instead of opening the store directly.
        std::ofstream(dir / "backup_settings.json")
            << R"({"database_mode": "client", "server_ip": "127.0.0.1", "server_port": )" << port << "}";
        config::reload();
        const auto cm = bench::paired_median_ms(
            runs, [&] { casestore::get_filtered_history(database::Stores::from_config().history(), month); },
            [&] { read_all(month_direct); });
        bench::print_row("client mode: history, one month", cm.ours, cm.direct);
        const auto cs = bench::paired_median_ms(
            runs,
            [&] {
                database::get_financial_summary(database::Stores::from_config().history(), month.date_from,
                                                month.date_to);
            },
            [&] { read_all(sum_direct); });
        bench::print_row("client mode: financial summary, one month", cs.ours, cs.direct);
        const auto cv = bench::paired_median_ms(
            runs, [&] { database::save_to_history(database::Stores::from_config().history(), inv); },
            [&] { direct_save.run(); });
        bench::print_row("client mode: save one invoice", cv.ours, cv.direct);
        // Takes the client settings back, so that the configuration no longer points at this
        // server when the next size begins.
        std::ofstream(dir / "backup_settings.json") << "{}";
        config::reload();
    }
    std::error_code ec;
    // Only the presence of the variable counts: even an empty value keeps the folder. Otherwise it
    // is removed, and an error in doing so does not stop the remaining sizes.
    if (std::getenv("BENCH_KEEP"))
        std::printf("kept %s\n", dir.c_str());
    else
        bench::fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
    database::set_up_process_memory();  // as the programs do
    // The sizes run one after another in this process, each through its own call with its own
    // direct connection and statements.
    for (long long count : bench::sizes_from(argc, argv)) run_size(count);
    return 0;
}
