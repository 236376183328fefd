// Times every reader of the shown discount on a large laboratory's history (ten years, 2,000 clinics,
// 1-3 items per invoice, a fifth of the invoices with a discount and a tenth with a surcharge): the
// cards' sums over all time and over a month, each with the discount and the surcharge filter, the
// financial summary (the statistics), a page of the list, and the report's rows read in pages. Each
// beside the same statement over the stored discount column, locally and in client mode against the
// network server on 127.0.0.1. Also the once-only work of a store that gets the kept figures (the
// start of the first version that keeps them). The generated store is kept under the build folder,
// so that a rerun starts at once. Prints the figures.
//
//   bench_discount_reads [sizes...]   (default 1M)
#include <cstdio>
#include <optional>

#include "bench_store.h"
#include "casestore/casestore.h"
#include "database/database.h"
#include "database/queries.h"
#include "formats/record_values.h"
#include "store_env/store_env.h"

namespace {

using casestore::HistoryFilter;

// The history store of `count` invoices over ten years, built in one transaction through prepared
// statements on the program's schema without its indexes and triggers, then made current by the
// program (its indexes, and the kept figures worked out for every invoice, which is timed).
bench::fs::path discount_store(long long count) {
    const bench::fs::path cache = bench::fs::path(QUORVEL_BUILD_DIR) / "bench-cache";
    const bench::fs::path store = cache / ("discount-history-" + bench::size_label(count) + ".db");
    if (bench::fs::exists(store)) return store;
    const bench::fs::path work = cache / ("build-" + std::to_string(::getpid()));
    bench::fs::create_directories(work);
    setenv("QUORVEL_BASE_DIR", work.c_str(), 1);
    std::ofstream(work / "backup_settings.json") << "{}";
    config::reload();
    const auto t0 = bench::Clock::now();
    casestore::init_casestore(database::Stores::from_config().history(), true);
    {
        bench::Db db(config::DB_HISTORY_PATH());
        std::vector<std::string> drops;
        bench::Stmt names(db,
                          "SELECT type, name FROM sqlite_master WHERE (type = 'index' AND name LIKE 'idx_%') "
                          "OR type = 'trigger'");
        names.run([&](sqlite3_stmt* s) {
            drops.push_back(std::string("DROP ") + reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) +
                            " " + reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
        });
        for (const auto& sql : drops) db.exec(sql);
        db.exec("PRAGMA journal_mode=OFF");
        db.exec("PRAGMA synchronous=OFF");
        db.exec("ALTER TABLE invoice_items ADD COLUMN tech_data TEXT");
        db.exec("BEGIN");
        bench::Stmt inv(
            db,
            "INSERT INTO invoices (id, invoice_num, date, clinic, address, doctor, doctor_email, "
            "patient, total, paid, paid_amount, discount, currency, technician, notes, "
            "date_received, date_tryin, date_delivered, tech_data) VALUES (?, ?, ?, ?, 'Kyiv', ?, "
            "?, ?, ?, ?, ?, ?, '₴', ?, '', ?, ?, ?, '')");
        bench::Stmt item(db,
                         "INSERT INTO invoice_items (invoice_id, work_type, tooth_numbers, price, quantity, "
                         "total_item, shade, teeth_dict, tech_data) VALUES (?, ?, '11, 12', ?, 2, ?, '', "
                         "'{\"11\": \"C\", \"12\": \"C\"}', '[]')");
        bench::Stmt num(db, "INSERT INTO internal_numbers (invoice_id, internal_num) VALUES (?, ?)");
        std::mt19937 rng(11);
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        const long long start = 1451606400;  // 2016-01-01
        const long long span = 10LL * 365 * 86400;
        for (long long i = 1; i <= count; ++i) {
            const long long t = start + span * i / count;
            const auto dt = formats::local_date_time(t);
            const std::string stage = formats::format_date(dt, "%d.%m.%Y");
            const int items = 1 + pick(3);
            double sum = 0.0;
            for (int k = 0; k < items; ++k) {
                const double price = 125.0 * (1 + pick(16));
                item.integer(1, i).text(2, bench::SERVICES[pick(6)]).num(3, price).num(4, price * 2).run();
                sum += price * 2;
            }
            const int kind = pick(10);
            const double discount =
                kind < 2 ? formats::round2(sum * (1 + pick(20)) / 100.0) : (kind == 2 ? -50.0 : 0.0);
            const double total = sum - discount;
            const int paid = pick(3);
            char clinic[32];
            std::snprintf(clinic, sizeof clinic, "Clinic %04d", pick(2000));
            inv.integer(1, i)
                .text(2, formats::format_date(dt, "%y%m%d%H%M%S"))
                .text(3, formats::format_date(dt, "%Y-%m-%d %H:%M"))
                .text(4, clinic)
                .text(5, bench::DOCTORS[pick(6)])
                .text(6, "doctor" + std::to_string(pick(50)) + "@clinic.ua")
                .text(7, std::string(bench::PATIENTS[pick(10)]) + " " + std::to_string(i % 997))
                .num(8, total)
                .integer(9, paid)
                .num(10, paid == 2 ? total / 2 : (paid == 1 ? total : 0))
                .num(11, discount)
                .text(12, bench::TECHS[pick(4)])
                .text(13, stage)
                .text(14, stage)
                .text(15, stage)
                .run();
            num.integer(1, i).integer(2, i).run();
        }
        db.exec("COMMIT");
    }
    std::printf("filled %s invoices in %.1f s\n", bench::size_label(count).c_str(),
                bench::ms_since(t0) / 1000);
    const auto t1 = bench::Clock::now();
    casestore::init_casestore(database::Stores::from_config().history(), true);
    std::printf(
        "made the store current (indexes, the shown discounts of every invoice worked out) in %.1f s\n",
        bench::ms_since(t1) / 1000);
    bench::fs::rename(config::DB_HISTORY_PATH(), store);
    bench::fs::remove_all(work);
    return store;
}

const char* const ROW =
    "SELECT id, invoice_num, date, clinic, address, doctor, doctor_email, patient, total, paid, is_sent, "
    "discount, expenses, technician, notes, currency, date_received, date_tryin, date_delivered, "
    "is_delivered, tech_data, paid_amount";

// The condition of a payment filter over the stored column, as the list put it before.
std::string column_condition(const std::string& payment) {
    if (payment == "discount") return "discount > 0";
    if (payment == "surcharge") return "discount < 0";
    return {};
}

std::string column_where(const HistoryFilter& f, database::Params& params, bool with_payment) {
    std::string sql = " WHERE 1=1";
    const std::string payment = column_condition(f.payment_status);
    if (with_payment && !payment.empty()) sql += " AND " + payment;
    database::append_day_bounds(sql, params, f.date_from, f.date_to);
    return sql;
}

// The cards' sums as get_history_totals reads them, over the stored column.
void column_totals(const database::Store& store, const HistoryFilter& f) {
    database::Params params;
    const std::string payment = column_condition(f.payment_status);
    const std::string listed = payment.empty() ? "1" : "(" + payment + ")";
    auto sole = [&](const char* column) {
        std::string named = "CASE WHEN " + listed + " AND " + column + " <> '' THEN " + column + " END";
        return "MIN(" + named + "), MAX(" + named + ")";
    };
    const std::string sql =
        "SELECT SUM(CASE WHEN " + listed +
        " THEN 1 ELSE 0 END), SUM(CASE WHEN paid = 1 THEN total WHEN paid = 2 THEN IFNULL(paid_amount, 0) "
        "ELSE 0 END), SUM(CASE WHEN paid = 1 THEN 0 WHEN paid = 2 THEN total - IFNULL(paid_amount, 0) ELSE "
        "total END), SUM(MAX(discount, 0.0)), 0.0 - SUM(MIN(discount, 0.0)), " +
        sole("doctor") + ", " + sole("clinic") + " FROM invoices" + column_where(f, params, false);
    database::get_safe_db_connection(
        store, [&](database::Connection& c) { c.cursor().execute(sql, params).fetchone(); });
}

// The financial summary as read_financial_summary reads it, over the stored column.
void column_summary(const database::Store& store, const HistoryFilter& f) {
    database::Params params;
    const std::string sql =
        "SELECT SUM(CASE WHEN paid = 1 THEN total WHEN paid = 2 THEN paid_amount ELSE 0 END), SUM(CASE WHEN "
        "paid = 0 THEN total WHEN paid = 2 THEN (total - paid_amount) ELSE 0 END), SUM(MAX(discount, 0.0)), "
        "0.0 - SUM(MIN(discount, 0.0)) FROM invoices" +
        column_where(f, params, false);
    database::get_safe_db_connection(
        store, [&](database::Connection& c) { c.cursor().execute(sql, params).fetchone(); });
}

// The first page of the list as get_history_page reads it, over the stored column.
void column_page(const database::Store& store, const HistoryFilter& f) {
    database::Params params;
    const std::string sql =
        std::string(ROW) +
        ", (SELECT n.internal_num FROM internal_numbers n WHERE n.invoice_id = invoices.id) "
        "FROM invoices" +
        column_where(f, params, true) + " ORDER BY date DESC, id DESC LIMIT ? OFFSET ?";
    params.push_back(50LL);
    params.push_back(0LL);
    database::get_safe_db_connection(store, [&](database::Connection& c) {
        c.cursor().execute_each(sql, params, [](database::Row&& r) { (void)std::move(r).release_values(); });
    });
}

// The report's rows as for_each_filtered_invoice reads them (newest first, in pages, from the last
// row read), over the stored column; each row's values taken out as the list takes them.
long long column_rows(const database::Store& store, const HistoryFilter& f) {
    database::Params where_params;
    const std::string select = std::string(ROW) + " FROM invoices" + column_where(f, where_params, true);
    const std::string order = " ORDER BY date DESC, id DESC LIMIT ?";
    database::PagedRead pages;
    bool dated = true;
    std::optional<std::pair<database::Value, long long>> last;
    long long rows = 0;
    for (;;) {
        std::string tail;
        database::Params params = where_params;
        if (dated && last) {
            tail = " AND date <= ? AND (date < ? OR id < ?)";
            params.insert(params.end(), {last->first, last->first, last->second});
        } else if (dated) {
            tail = " AND date IS NOT NULL";
        } else {
            tail = " AND date IS NULL";
            if (last) params.push_back(last->second);
            if (last) tail += " AND id < ?";
        }
        const std::size_t n = pages.next_each(store, select + tail + order, params, [&](database::Row&& row) {
            std::vector<database::Value> v = std::move(row).release_values();
            last = std::make_pair(v[2], v[0].int_or(0));
            ++rows;
        });
        if (n == 0 || pages.ended()) {
            if (!dated) return rows;
            dated = false;
            last.reset();
        }
    }
}

struct Reader {
    std::string name;
    std::function<void(const database::Store&)> ours, column;
};

std::vector<Reader> readers() {
    HistoryFilter all;
    HistoryFilter month;
    month.date_from = formats::DateTime{2021, 6, 1};
    month.date_to = formats::DateTime{2021, 6, 30};
    std::vector<Reader> out;
    for (const auto& [span, base] : {std::pair{"all time", all}, std::pair{"a month", month}}) {
        for (const char* payment : {"all", "discount", "surcharge"}) {
            HistoryFilter f = base;
            f.payment_status = payment;
            const std::string filter =
                std::string(payment) == "all" ? "" : std::string(", ") + payment + " filter";
            out.push_back({std::string("cards' sums, ") + span + filter,
                           [f](const database::Store& s) { casestore::get_history_totals(s, f); },
                           [f](const database::Store& s) { column_totals(s, f); }});
            out.push_back({std::string("list, first page, ") + span + filter,
                           [f](const database::Store& s) { casestore::get_history_page(s, f, 0, 50); },
                           [f](const database::Store& s) { column_page(s, f); }});
            out.push_back({std::string("report rows in pages, ") + span + filter,
                           [f](const database::Store& s) {
                               casestore::for_each_filtered_invoice(s, f, [](casestore::HistoryRow&&) {});
                           },
                           [f](const database::Store& s) { column_rows(s, f); }});
        }
        out.push_back({std::string("financial summary (statistics), ") + span,
                       [base](const database::Store& s) {
                           database::read_financial_summary(s, base.date_from, base.date_to);
                       },
                       [base](const database::Store& s) { column_summary(s, base); }});
    }
    return out;
}

struct Row {
    bench::Paired local, client;
};

void run(casestore_test::Mode mode, const bench::fs::path& store, std::vector<Row>& rows, int runs) {
    casestore_test::StoreEnv env(mode);
    bench::fs::copy_file(store, env.history_path(), bench::fs::copy_options::overwrite_existing);
    const database::Stores stores = env.stores();
    casestore::init_casestore(stores.history(), true);
    const std::vector<Reader> list = readers();
    rows.resize(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const database::Store& s = stores.history();
        // A first run of each loads the file's pages; a quick read is timed more often, so that the
        // machine's other work moves its median less.
        const auto t0 = bench::Clock::now();
        list[i].ours(s);
        list[i].column(s);
        const int times = bench::ms_since(t0) < 400 ? runs * 5 : runs;
        const bench::Paired p = bench::paired_median_ms(
            times, [&] { list[i].ours(s); }, [&] { list[i].column(s); });
        (mode == casestore_test::Mode::local ? rows[i].local : rows[i].client) = p;
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    database::set_up_process_memory();  // as the programs do
    const std::vector<long long> sizes = bench::sizes_from(argc, argv, 1, {1000000});
    for (long long count : sizes) {
        const auto store = discount_store(count);
        const int runs = count >= 1000000 ? 3 : 5;
        std::printf(
            "The shown discount's readers on %s invoices (%.0f MB store), medians of %d runs (%d of a quick "
            "one),\neach beside the same statement over the stored discount column\n",
            bench::size_label(count).c_str(), bench::fs::file_size(store) / 1e6, runs, runs * 5);
        std::vector<Row> rows;
        run(casestore_test::Mode::local, store, rows, runs);
        run(casestore_test::Mode::client, store, rows, runs);
        const std::vector<Reader> list = readers();
        std::printf("  %-48s %10s %10s %6s   %10s %10s %6s\n", "reader", "local", "column", "x", "client",
                    "column", "x");
        for (std::size_t i = 0; i < list.size(); ++i) {
            const Row& r = rows[i];
            std::printf("  %-48s %8.1f ms %8.1f ms %5.2fx   %8.1f ms %8.1f ms %5.2fx\n", list[i].name.c_str(),
                        r.local.ours, r.local.direct,
                        r.local.direct > 0 ? r.local.ours / r.local.direct : 0.0, r.client.ours,
                        r.client.direct, r.client.direct > 0 ? r.client.ours / r.client.direct : 0.0);
        }
    }
    return 0;
}
