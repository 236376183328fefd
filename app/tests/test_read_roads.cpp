// Every road of the window that only reads, in client mode against the real server: each opens
// read-only sessions alone (the server counts its sessions by kind), never a session in the line of
// writers; and the history's cards over all time read over a slow link leave four other
// workstations' saves going on beside them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchroom/core/bench_core.h"
#include "benchroom_data/benchroom_data.h"
#include "casebook/core/documents.h"
#include "casebook/core/history_load.h"
#include "casestore/casestore.h"
#include "clinicdesk/core/desk_store.h"
#include "database/queries.h"
#include "invoicing/loading.h"
#include "invoicing/techwork.h"
#include "lossy_proxy/lossy_proxy.h"
#include "orderinbox/core/inbox_core.h"
#include "printwork/printwork.h"
#include "server/server.h"
#include "stockroom/core/stock_core.h"
#include "store_env/store_env.h"
#include "testkit/testkit.h"

using namespace casestore_test;

namespace {

using database::Stores;

// The stores as a first start leaves them, with a row or two in every table the roads read.
void seed(const StoreEnv& env) {
    // Gives both tests that walk the roads, and the slow link test, the same known rows. The ids
    // and names are fixed because read_roads asks for them literally: invoice 1, material 1, order
    // 7, clinic Smile, technician Ann and service Crown. Changing one here without changing it
    // there makes a road look for something that does not exist.
    const Stores stores = env.stores();
    // The setup calls come first because the raw inserts below need their tables, and because a
    // road that still had to prepare something while being measured could show up as a writer.
    casestore::init_casestore(stores.history(), true);
    // The reset has to come before get_my_info, so that the profile's layout is looked at for this
    // store and not taken as already checked by an earlier test in the same process.
    database::reset_my_info_schema_check();
    database::get_my_info(stores.main());
    database::save_app_settings(stores.main(), "₴", "uk", "ISO");
    benchroom_data::init_laboratory_db(stores.main(), true);
    benchroom::prepare_agenda_index(stores);
    Sql main(env.main_path());
    main.exec("INSERT INTO Tech_Processes (technician, process_name, price) VALUES ('Ann', 'Milling', 10.0)");
    main.exec(
        "INSERT INTO Tech_Templates (service_name, technician, process_name, qty, is_per_tooth) VALUES "
        "('Crown', 'Ann', 'Milling', 1, 1)");
    // A clinic is a table bearing its own name, so this table name is what the roads pass as
    // "Smile" and what the invoices carry in their clinic column.
    main.exec(
        "CREATE TABLE \"Smile\" (\"Work\" TEXT, \"Unit Price (USD)\" REAL, \"Doctor\" TEXT, \"Email\" TEXT, "
        "\"Address\" TEXT)");
    main.exec("INSERT INTO \"Smile\" VALUES ('Crown', 100.0, 'Dr. Lee', 'lee@smile.test', 'Kyiv')");
    Sql history(env.history_path());
    const auto columns = history.columns("invoice_items");
    // SQLite refuses to add a column that already exists, so the column list is consulted first
    // and the statement runs only when tech_data is absent.
    if (std::find(columns.begin(), columns.end(), "tech_data") == columns.end())
        history.exec("ALTER TABLE invoice_items ADD COLUMN tech_data TEXT");
    // The invoice is undelivered and was received on 01.01.2024, the day both agenda roads ask
    // for; the overdue road asks with 02.01.2024, one day later. Note the two date forms in one
    // row: date is year first with a time, date_received is day first.
    history.exec(
        "INSERT INTO invoices (id, invoice_num, date, clinic, doctor, total, paid, is_delivered, technician, "
        "date_received, lab_notes) VALUES (1, 'N1', '2024-01-01 09:00', 'Smile', 'Dr. Lee', 100.0, 0, 0, "
        "'Ann', '01.01.2024', 'note')");
    history.exec(
        "INSERT INTO invoice_items (invoice_id, work_type, tooth_numbers, price, quantity, total_item) "
        "VALUES "
        "(1, 'Crown', '21', 100.0, 1, 100.0)");
    history.exec(
        "INSERT INTO technician_jobs (invoice_id, tech_name, process, qty, price, is_paid_to_tech) VALUES "
        "(1, 'Ann', 'Milling', 1, 10.0, 0)");
    history.exec("INSERT INTO internal_numbers (invoice_id, internal_num) VALUES (1, 1)");
    // This 12.5 is also the first term of the outlay sum that the slow link test expects, so the
    // two must change together.
    history.exec("INSERT INTO outlays (date, purpose, amount) VALUES ('2024-01-02', 'Gypsum', 12.5)");
    history.exec("INSERT INTO inventory (id, name, unit, balance) VALUES (1, 'Gypsum', 'kg', 3.0)");
    history.exec(
        "INSERT INTO inventory_logs (item_id, date, action_type, quantity, new_balance) VALUES "
        "(1, '2024-01-02 10:00', 'ADD', 3.0, 3.0)");
    history.exec(
        "INSERT INTO received_orders (id, order_num, status, date_received, raw_json) VALUES "
        "(7, 'O-7', 'New', '2024-01-03', '{}')");
}

// One entry of the table of reads. The name only labels a failure; the function gets the stores at
// call time, so the same entry runs against a server or against local files.
struct ReadRoad {
    const char* name;
    // Whatever the read returns is dropped: the tests judge a road by its sessions, by whether it
    // throws and by whether it waits, not by its data.
    std::function<void(const Stores&)> read;
};

// Builds the list both road tests share, so a new reading function added here is checked in client
// mode and beside a local write block alike. Each entry must be a pure read that works on the rows
// of seed.
std::vector<ReadRoad> read_roads(const StoreEnv& env) {
    // Taken as a string and captured by value below, because the returned functions run after this
    // local is gone.
    const std::string data_dir = env.dir().string();
    return {
        {"the clinics' list", [](const Stores& s) { database::read_all_clinics(s.main()); }},
        {"a clinic's record",
         [](const Stores& s) { database::read_clinic_full_data(s.main(), "Smile", "$"); }},
        {"the technicians' processes", [](const Stores& s) { database::read_tech_processes_dict(s.main()); }},
        {"the laboratory profile", [](const Stores& s) { database::read_my_info(s.main()); }},
        {"a page of a paged read",
         [](const Stores& s) {
             // Only the lower bound is given, for the first placeholder; the one for LIMIT is left
             // to PagedRead. Starting from 0 takes in invoice 1.
             database::PagedRead().next(s.history(),
                                        "SELECT id FROM invoices WHERE id > ? ORDER BY id LIMIT ?", {0});
         }},
        {"the editor's templates", [](const Stores& s) { invoicing::fetch_all_templates(s.main()); }},
        {"the editor's technician prices",
         [](const Stores& s) {
             invoicing::TechPrices prices;
             invoicing::fetch_tech_prices(s.main(), prices);
         }},
        {"a service's template",
         [](const Stores& s) { invoicing::read_service_template(s.main(), "Crown"); }},
        {"an invoice", [](const Stores& s) { casestore::get_invoice(s.history(), 1); }},
        {"an invoice's items", [](const Stores& s) { casestore::get_invoice_items(s.history(), 1); }},
        {"an invoice's notes", [](const Stores& s) { casestore::read_lab_notes(s.history(), 1); }},
        {"an invoice's edit cells", [](const Stores& s) { casestore::read_edit_cells(s.history(), 1); }},
        {"internal numbers", [](const Stores& s) { casestore::get_internal_numbers(s.history(), {1}); }},
        {"the outlays",
         [](const Stores& s) { casestore::get_outlays(s.history(), std::nullopt, std::nullopt); }},
        {"a day's agenda", [](const Stores& s) { casestore::read_daily_agenda(s.history(), "01.01.2024"); }},
        {"the history's totals", [](const Stores& s) { casestore::get_history_totals(s.history(), {}); }},
        {"the history's cards", [](const Stores& s) { casebook::load_history_totals(s, {}); }},
        {"the history's first page",
         [data_dir](const Stores& s) { casebook::load_history_page(s, {}, 1, data_dir, 20); }},
        {"the work type sums",
         [](const Stores& s) { casebook::load_work_type_sums(s, std::nullopt, std::nullopt); }},
        {"an invoice's technician jobs",
         [](const Stores& s) { casebook::technician_jobs(s, 1, "Ann", "uk"); }},
        {"a report's work lines",
         [](const Stores& s) { printwork::read_period_work_lines(s.history(), {1}); }},
        {"the roster", [](const Stores& s) { benchroom::read_roster(s); }},
        {"a technician's prices", [](const Stores& s) { benchroom::load_prices(s, "Ann"); }},
        {"the services", [](const Stores& s) { benchroom::unique_services(s); }},
        {"the work templates", [](const Stores& s) { benchroom::load_templates(s); }},
        {"a template's stages", [](const Stores& s) { benchroom::template_stages(s, "Crown"); }},
        {"the overdue invoices",
         [](const Stores& s) { benchroom::fetch_overdue(s, "02.01.2024", std::nullopt, 10); }},
        {"the laboratory's agenda", [](const Stores& s) { benchroom::fetch_agenda(s, "01.01.2024"); }},
        {"the materials", [](const Stores& s) { stockroom::load_materials(s); }},
        {"a material's movements", [](const Stores& s) { stockroom::load_movements(s, 1); }},
        {"a clinic's price grid", [](const Stores& s) { clinicdesk::read_clinic_table(s, "Smile"); }},
        {"the received orders", [](const Stores& s) { orderinbox::load_orders(s, {.all_time = true}); }},
        {"a page of received orders",
         [](const Stores& s) { orderinbox::load_order_page(s, {.all_time = true}, "", 1); }},
        {"a received order", [](const Stores& s) { orderinbox::load_order_json(s, 7); }},
        {"an order to process", [](const Stores& s) { orderinbox::load_order_to_process(s, 7); }},
    };
}

TEST(ReadRoads, EveryRoadThatOnlyReadsOpensReadOnlySessionsAlone) {
    StoreEnv env{Mode::client};
    seed(env);
    const Stores stores = env.stores();
    // The start-up's own look at the profile's layout is upkeep, made once.
    database::read_my_info(stores.main());
    // The counters belong to the whole server, so the loop compares them before and after each
    // road, and nothing else may use the server meanwhile.
    server::App& server = shared_server();
    for (const ReadRoad& road : read_roads(env)) {
        SCOPED_TRACE(road.name);
        const server::App::SessionsBegun before = server.sessions_begun();
        ASSERT_NO_THROW(road.read(stores));
        const server::App::SessionsBegun after = server.sessions_begun();
        // Equality catches even one writing session: if writers went from 4 to 5 during a road,
        // that road fails under its traced name.
        EXPECT_EQ(after.writers, before.writers) << "sessions in the line of writers";
        // A road may open several sessions, so only growth is asked for. It also rules out a road
        // that passes merely because it never reached the server.
        EXPECT_GT(after.readers, before.readers) << "no read-only session";
    }
}

// On the files themselves the same roads read beside a write block of the process that holds both
// stores' write locks meanwhile: a read is a read transaction of its own, never in the writers' line.
TEST(ReadRoads, EveryRoadThatOnlyReadsGoesOnBesideALocalWriteBlock) {
    StoreEnv env{Mode::local};
    seed(env);
    const Stores stores = env.stores();
    // Done before the write blocks start, so the one-time look at the profile's layout is not left
    // for the first road to make while the locks are held.
    database::read_my_info(stores.main());
    std::atomic<bool> reads_done{false};
    // holding counts the blocks that have taken their lock, left those that have ended. Both
    // change in the two threads and are read in the test's own, hence atomics.
    std::atomic<int> holding{0}, left{0};
    // Starts a thread that keeps one store's write block open until reads_done is set. The store
    // is copied into the thread, which outlives this call; the flags are shared by reference, so
    // the threads must be joined before those go out of scope.
    auto hold = [&](const database::Store& store) {
        return std::thread([&, store] {
            database::get_safe_db_connection(store,
                                             [&](database::Connection& conn) {
                                                 // A real write inside the block, made before holding
                                                 // is raised, so that the main thread sees the block
                                                 // counted only once it has written.
                                                 conn.execute("CREATE TABLE IF NOT EXISTS held (n INTEGER)");
                                                 ++holding;
                                                 // Held until the reads are done (or for long enough that a
                                                 // read waiting for it shows as one that came after it).
                                                 testkit::eventually([&] { return reads_done.load(); },
                                                                     std::chrono::seconds(60));
                                             },
                                             {.write_lock = true, .writes = true});
            // Reached only after the block is over, so a nonzero value during the loop means a
            // read returned after a block had ended.
            ++left;
        });
    };
    std::thread main_held = hold(stores.main()), history_held = hold(stores.history());
    // Without this wait the first roads could run before the locks are taken and would prove
    // nothing.
    ASSERT_TRUE(testkit::eventually([&] { return holding == 2; }));
    for (const ReadRoad& road : read_roads(env)) {
        SCOPED_TRACE(road.name);
        EXPECT_NO_THROW(road.read(stores));
        EXPECT_EQ(left, 0) << "the read waited for the write block";
    }
    // Must precede the joins, as the blocks otherwise stay open until their 60 seconds run out.
    reads_done = true;
    main_held.join();
    history_held.join();
}

// The cards over all time (the sums of every invoice and of every outlay, whose rows alone are a
// few hundred kilobytes) read through a link of 16 KB/s, while four workstations record a payment
// every half second straight to the server: no save fails, and none waits for the read.
TEST(ReadRoads, SavesGoOnBesideTheCardsReadOverASlowLink) {
    // Sets the length of the slow read: at 16 KB/s each 100 KB takes about six seconds, time for
    // roughly a dozen half-second saves per workstation.
    constexpr int kOutlays = 2'500;
    StoreEnv env{Mode::client};
    seed(env);
    {
        Sql history(env.history_path());
        history.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(kOutlays) +
                     ") INSERT INTO outlays (date, purpose, amount) SELECT '2024-02-01', "
                     "'Gypsum and wax for the models of the week ' || i, 1.5 FROM n");
        // The recursion starts at 2 and stops at 5, giving four unpaid invoices beside the seeded
        // invoice 1, one for each workstation below.
        history.exec(
            "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 5) INSERT INTO "
            "invoices (id, invoice_num, date, clinic, total, paid, paid_amount) SELECT i, 'N' || i, "
            "'2024-01-01 09:00', 'Smile', 90.0, 0, 0.0 FROM n");
    }
    const Stores direct = env.stores();
    testing_proxy::LossyProxy link(shared_server_port(), "");
    link.set_rate(16 * 1024);
    // The same two stores as direct, but addressed through the link, so only the cards' read is
    // slowed while the saves keep the full speed.
    const Stores slow =
        Stores::client_of(env.main_path(), env.history_path(), link.url(), config::DEFAULT_API_TOKEN);

    std::vector<std::unique_ptr<SavingWorkstation>> saving;
    // Each workstation pays its own invoice in full, 90.0 of 90.0. Stores and id are captured by
    // value because the saves go on after this loop has ended.
    for (long long id = 2; id <= 5; ++id)
        saving.push_back(std::make_unique<SavingWorkstation>(
            [direct, id] { casestore::update_paid_status(direct.history(), id, 1, 90.0); },
            std::chrono::milliseconds(500)));
    // The marks stand right around the read, so that saves made before or after it are not counted
    // as made beside it.
    for (auto& w : saving) w->read_begins();
    const casebook::CardSums sums = casebook::load_card_sums(slow, {});
    for (auto& w : saving) w->read_ends();
    // All workstations are stopped before any result is examined, so the records of saves and
    // failures no longer grow.
    for (auto& w : saving) w->stop();

    // 12.5 + 1.5 * 2500 = 3762.5, which shows the slow read came through whole. Outlays are the
    // sum to check, since the payments going on meanwhile do not touch them.
    EXPECT_DOUBLE_EQ(sums.outlays, 12.5 + 1.5 * kOutlays);
    for (auto& w : saving) {
        EXPECT_TRUE(w->failures().empty()) << w->story();
        // Guards against an empty success: with no save during the read, the absence of failures
        // would say nothing.
        EXPECT_GT(w->saves_during_read(), 0) << w->story();
        EXPECT_TRUE(w->went_on_beside_read(1.5)) << w->story();
    }
}

}  // namespace
