// What keeping the shown discount costs the saves: every save road on the same history store in
// three forms, side by side in one run, each step taken in turn on the three (so that the machine's
// load touches them alike), medians of the runs:
//   before   - no figure kept: no column, no index, no triggers (the store of the build before);
//   merged   - the triggers as the first build that kept the figure made them: the whole figure
//              merged into one expression, which every statement firing them compiles anew;
//   now      - the triggers as init_casestore makes them now.
// The roads: a new invoice of 1, 10 and 40 items, the rewrite of an invoice of 40 items and a payment,
// locally and through the real server on loopback (each form's folder served by a server of its own);
// saves per second through the server by 1 and 8 clients at once; and the statements of an older
// peer that prepares each one anew on the file itself (an item's INSERT, an UPDATE of a total), with
// and without the upkeep. Prints the table; asserts nothing.
//
//   bench_save_upkeep [invoices] [runs]   (defaults 10k and 30)
#include <time.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "bench_store.h"
#include "casestore/casestore.h"
#include "database/database.h"
#include "database/queries.h"
#include "invoicing/saving.h"
#include "server/server.h"

namespace {

// ---- The three stores -------------------------------------------------------------------------

enum class Form { before, merged, now };
constexpr Form FORMS[] = {Form::before, Form::merged, Form::now};
const char* const FORM_NAMES[] = {"before", "merged", "now"};

// The processor time of the calling thread, in milliseconds.
double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A thread of its own that runs what it is handed, one at a time, as a save's worker does: it keeps
// its local connection between two saves (a thread keeps two), so each form's saves find theirs.
class Worker {
  public:
    Worker() : thread_([this] { serve(); }) {}
    ~Worker() {
        {
            std::lock_guard hold(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    // Runs `work` there and waits for it: its wall and processor milliseconds.
    std::pair<double, double> run(std::function<void()> work) {
        std::unique_lock hold(mutex_);
        work_ = std::move(work);
        wake_.notify_all();
        wake_.wait(hold, [&] { return !work_; });
        return timed_;
    }

  private:
    void serve() {
        std::unique_lock hold(mutex_);
        for (;;) {
            wake_.wait(hold, [&] { return done_ || work_; });
            if (done_) return;
            const auto t0 = bench::Clock::now();
            const double c0 = thread_cpu_ms();
            work_();
            timed_ = {bench::ms_since(t0), thread_cpu_ms() - c0};
            work_ = nullptr;
            wake_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<void()> work_;
    std::pair<double, double> timed_;
    bool done_ = false;
    std::thread thread_;
};

// One form's data folder, served by a server of its own.
struct Seat {
    bench::fs::path dir;
    database::Stores local, client;
    std::unique_ptr<server::App> app;
    std::thread serving;
    Worker worker;
    std::vector<long long> rewritten;  // invoices of 40 items for the rewrites
    long long paid_id = 0;
    ~Seat() {
        if (app) app->stop();
        if (serving.joinable()) serving.join();
    }
};

void drop_triggers(bench::Db& db) {
    for (const auto& [name, sql] : database::shown_discount_triggers())
        db.exec("DROP TRIGGER IF EXISTS " + name);
}

std::unique_ptr<Seat> make_seat(Form form, const bench::fs::path& store, const bench::fs::path& root) {
    auto seat = std::make_unique<Seat>();
    seat->dir = root / FORM_NAMES[static_cast<int>(form)];
    bench::fs::create_directories(seat->dir);
    const bench::fs::path history = seat->dir / "Invoices_history.db";
    bench::fs::copy_file(store, history);
    const std::string token = "bench-token";
    std::ofstream(seat->dir / "backup_settings.json")
        << R"({"database_mode": "local", "api_token": ")" << token << R"("})";
    seat->local = database::Stores::local((seat->dir / "Virure_zaz.db").string(), history.string());
    // The store as the program makes it current, whatever built the cached copy.
    casestore::init_casestore(seat->local.history(), true);
    {
        bench::Db db(history);
        if (form != Form::now) drop_triggers(db);
        if (form == Form::before) {
            db.exec("DROP INDEX idx_invoice_shown_discount");
            db.exec("ALTER TABLE invoices DROP COLUMN shown_discount");
        }
        if (form == Form::merged)
            for (const auto& [name, sql] : database::merged_shown_discount_triggers()) db.exec(sql);
    }
    server::ServerOptions options;
    options.db_root = seat->dir;
    options.settings_file = seat->dir / "backup_settings.json";
    options.console = [](const std::string&) {};
    seat->app = std::make_unique<server::App>(options);
    const int port = seat->app->bind("127.0.0.1", 0);
    if (port <= 0) {
        std::fprintf(stderr, "the server could not bind\n");
        std::exit(1);
    }
    seat->serving = std::thread([app = seat->app.get()] { app->serve(); });
    seat->client = database::Stores::client_of((seat->dir / "Virure_zaz.db").string(), history.string(),
                                               "http://127.0.0.1:" + std::to_string(port), token);
    return seat;
}

// ---- The saves --------------------------------------------------------------------------------

database::NewInvoice invoice(int items, const std::string& patient, double price = 100.0) {
    database::NewInvoice inv;
    inv.clinic_info = {{"name", "Smile Dent"}, {"address", "Kyiv, Main 1"}};
    inv.doctor = "Dr Oleh";
    inv.doctor_email = "oleh@smile.ua";
    inv.patient = patient;
    inv.items = formats::json::array();
    inv.tech_data = formats::json::array();
    for (int i = 0; i < items; ++i) {
        const formats::json job = {{"tech", "Ivan"}, {"proc", "Milling"}, {"qty", 1}, {"price", 20.0}};
        inv.items.push_back({{"name", "Crown"},
                             {"teeth", std::to_string(11 + i % 8)},
                             {"teeth_dict", {{std::to_string(11 + i % 8), "C"}}},
                             {"qty", 1},
                             {"price", price},
                             {"total", price},
                             {"shade", ""},
                             {"tech_data", formats::json::array({job})}});
        formats::json entry = job;
        entry["service"] = "Crown";
        entry["item_idx"] = i;
        inv.tech_data.push_back(entry);
    }
    inv.total = items * price - 5.0;
    inv.technician = "Ivan (Milling x1 @20.0)";
    return inv;
}

void save_new(const database::Store& store, int items, int i) {
    if (!database::save_to_history(store, invoice(items, "Bench " + std::to_string(i))).id) {
        std::fprintf(stderr, "a save failed\n");
        std::exit(2);
    }
}

// The peer's statement on the file, prepared anew and run inside a transaction left open for the
// run (rolled back at its end): milliseconds.
double peer_statement(bench::Db& db, const std::string& sql, long long id) {
    const auto t0 = bench::Clock::now();
    bench::Stmt statement(db, sql.c_str());
    statement.integer(1, id).run();
    return bench::ms_since(t0);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

struct Line {
    std::string what;
    double ms[3] = {0, 0, 0};
    bool per_second = false;
};

void print(const Line& line) {
    const char* unit = line.per_second ? "/s" : "ms";
    std::printf("  %-44s %9.2f %s %9.2f %s %9.2f %s   %6.2fx %8.2fx\n", line.what.c_str(), line.ms[0], unit,
                line.ms[1], unit, line.ms[2], unit, line.ms[0] > 0 ? line.ms[2] / line.ms[0] : 0.0,
                line.ms[0] > 0 ? line.ms[1] / line.ms[0] : 0.0);
    std::fflush(stdout);
}

// Saves through the server by `clients` threads at once, `saves` each: saves per second in all.
double saves_per_second(const database::Store& store, int clients, int saves) {
    const auto t0 = bench::Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            for (int i = 0; i < saves; ++i) save_new(store, 2, c * 100000 + i);
        });
    for (auto& t : threads) t.join();
    return clients * saves / (bench::ms_since(t0) / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
    database::set_up_process_memory();  // as the programs do
    const long long count = argc > 1 && bench::parse_size(argv[1]) > 0 ? bench::parse_size(argv[1]) : 10000;
    const int runs = argc > 2 ? std::max(3, std::atoi(argv[2])) : 30;
    const bench::fs::path store = bench::cached_history_store(count);
    const bench::fs::path root =
        bench::fs::temp_directory_path() / ("quorvel-bench-save-upkeep-" + std::to_string(::getpid()));
    bench::fs::remove_all(root);
    std::vector<std::unique_ptr<Seat>> seats;
    for (Form form : FORMS) seats.push_back(make_seat(form, store, root));

    // The invoices that the rewrites and the payments work on, and a first save of each road, which
    // checks the tables once.
    for (auto& seat : seats)
        seat->worker.run([&seat = *seat] {
            for (int i = 0; i < 4; ++i) {
                auto saved = database::save_to_history(seat.local.history(), invoice(40, "Rewritten"));
                seat.rewritten.push_back(*saved.id);
            }
            seat.paid_id = seat.rewritten.front();
            save_new(seat.client.history(), 1, 0);
        });

    std::printf("Saves on a history store of %s invoices, medians of %d runs taken in turns\n",
                bench::size_label(count).c_str(), runs);
    std::printf("  %-44s %12s %12s %12s   %7s %9s\n", "save", FORM_NAMES[0], FORM_NAMES[1], FORM_NAMES[2],
                "now/bef", "merged/bef");
    for (const bool client : {false, true}) {
        const char* where = client ? "client" : "local";
        auto store_of = [&](int f) {
            return client ? seats[f]->client.history() : seats[f]->local.history();
        };
        struct Road {
            std::string what;
            std::function<void(int form, int run)> step;
        };
        std::vector<Road> roads;
        for (int items : {1, 10, 40})
            roads.push_back({"new invoice, " + std::to_string(items) + " item(s), " + where,
                             [&, items](int f, int r) { save_new(store_of(f), items, r); }});
        roads.push_back({std::string("rewrite of 40 items, ") + where, [&](int f, int r) {
                             const auto& ids = seats[f]->rewritten;
                             invoicing::update_invoice_in_db(store_of(f), ids[r % ids.size()],
                                                             invoice(40, "Rewritten", 100.0 + r % 3));
                         }});
        roads.push_back({std::string("payment, ") + where, [&](int f, int r) {
                             casestore::record_payment(store_of(f), seats[f]->paid_id, 10.0 + r % 7);
                         }});
        for (const Road& road : roads) {
            std::vector<double> ms[3], cpu[3];
            for (int r = 0; r < runs; ++r)
                for (int k = 0; k < 3; ++k) {
                    const int f = (r + k) % 3;  // each form first as often as the others
                    const auto [wall, work] = seats[f]->worker.run([&] { road.step(f, r); });
                    ms[f].push_back(wall);
                    cpu[f].push_back(work);
                }
            Line line{road.what};
            Line work{"  (its own thread's processor time)"};
            for (int f = 0; f < 3; ++f) {
                line.ms[f] = median(ms[f]);
                work.ms[f] = median(cpu[f]);
            }
            print(line);
            // The commit's wait for the disk is most of a local save's time, and what moves most on a
            // shared machine; the work itself, beside it.
            if (!client) print(work);
        }
    }

    for (int clients : {1, 8}) {
        std::vector<double> rates[3];
        for (int rep = 0; rep < 5; ++rep)
            for (int k = 0; k < 3; ++k) {
                const int f = (rep + k) % 3;
                rates[f].push_back(saves_per_second(seats[f]->client.history(), clients, 20));
            }
        Line line{"saves per second, " + std::to_string(clients) + " client(s)"};
        line.per_second = true;
        for (int f = 0; f < 3; ++f) line.ms[f] = median(rates[f]);
        print(line);
    }

    // An older peer's writes on the file, each statement prepared anew as such a peer runs them, in a
    // transaction left open for the run (rolled back at its end): the statements of its new invoice
    // (the row, then an item's INSERT, timed alone) and of its rewrite (an UPDATE of the total of a
    // stored invoice, which the rewrite starts with).
    {
        std::vector<std::unique_ptr<bench::Db>> peers;
        for (auto& seat : seats) {
            peers.push_back(std::make_unique<bench::Db>(seat->dir / "Invoices_history.db"));
            peers.back()->exec("BEGIN IMMEDIATE");
        }
        const std::string new_row =
            "INSERT INTO invoices (invoice_num, date, clinic, patient, total, discount) VALUES ('peer', "
            "'2024-01-01 10:00', 'Smile Dent', 'Peer', ?, 0)";
        const std::string item =
            "INSERT INTO invoice_items (invoice_id, work_type, tooth_numbers, price, quantity, total_item) "
            "VALUES (?, 'Crown', '11', 100.0, 1, 100.0)";
        const std::string total = "UPDATE invoices SET total = total + 1 WHERE id = ?";
        std::mt19937 rng(5);
        std::vector<double> items[3], totals[3];
        for (int r = 0; r < runs * 10; ++r) {
            const long long id = 1 + static_cast<long long>(rng() % static_cast<unsigned>(count));
            for (int k = 0; k < 3; ++k) {
                const int f = (r + k) % 3;
                peer_statement(*peers[f], new_row, 100);
                items[f].push_back(
                    peer_statement(*peers[f], item, sqlite3_last_insert_rowid(peers[f]->get())));
                totals[f].push_back(peer_statement(*peers[f], total, id));
            }
        }
        Line item_line{"older peer: an item's INSERT (its new invoice)"};
        Line total_line{"older peer: an UPDATE of a total"};
        for (int f = 0; f < 3; ++f) {
            item_line.ms[f] = median(items[f]);
            total_line.ms[f] = median(totals[f]);
        }
        print(item_line);
        print(total_line);
        for (auto& peer : peers) peer->exec("ROLLBACK");
    }
    seats.clear();
    std::error_code ec;
    bench::fs::remove_all(root, ec);
    return 0;
}
