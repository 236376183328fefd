// The history store's schema: tables, columns, indexes and the migrations of older layouts.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "casestore/casestore.h"
#include "casestore/casestore_internal.h"
#include "config/config.h"
#include "config/console.h"
#include "database/history_tables.h"
#include "database/write_outcome.h"

namespace casestore {

using database::Connection;
using database::Cursor;
using database::Row;

namespace {

// The history stores whose schema a run of this process has made current.
database::StoreFlags g_ready;

using namespace database::history_tables;

const std::pair<const char*, const char*> RECEIVED_ORDER_COLUMNS[] = {
    {"invoice_saved", "ALTER TABLE received_orders ADD COLUMN invoice_saved INTEGER DEFAULT 0"},
    {"invoice_saved_at", "ALTER TABLE received_orders ADD COLUMN invoice_saved_at TEXT"},
    {"linked_invoice_id", "ALTER TABLE received_orders ADD COLUMN linked_invoice_id INTEGER"},
};

const char* const INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS idx_invoice_date ON invoices(date)",
    "CREATE INDEX IF NOT EXISTS idx_invoice_paid ON invoices(paid)",
    "CREATE INDEX IF NOT EXISTS idx_invoice_patient ON invoices(patient)",
    "CREATE INDEX IF NOT EXISTS idx_invoice_doctor ON invoices(doctor)",
    "CREATE INDEX IF NOT EXISTS idx_invoice_clinic ON invoices(clinic)",
    "CREATE INDEX IF NOT EXISTS idx_invoice_technician ON invoices(technician)",
    "CREATE INDEX IF NOT EXISTS idx_invoice_discount ON invoices(discount)",
    "CREATE INDEX IF NOT EXISTS idx_invoice_num ON invoices(invoice_num)",
    "CREATE INDEX IF NOT EXISTS idx_outlay_date ON outlays(date)",
    "CREATE INDEX IF NOT EXISTS idx_invoice_delivered ON invoices(is_delivered)",
    "CREATE INDEX IF NOT EXISTS idx_invoice_received_date ON invoices(date_received)",
    "CREATE INDEX IF NOT EXISTS idx_invoice_tryin_date ON invoices(date_tryin)",
    "CREATE INDEX IF NOT EXISTS idx_invoice_delivered_date ON invoices(date_delivered)",
    "CREATE INDEX IF NOT EXISTS idx_items_invoice_id ON invoice_items(invoice_id)",
    "CREATE INDEX IF NOT EXISTS idx_jobs_invoice_id ON technician_jobs(invoice_id)",
    "CREATE INDEX IF NOT EXISTS idx_jobs_tech_name ON technician_jobs(tech_name)",
    "CREATE INDEX IF NOT EXISTS idx_inventory_name ON inventory(name)",
    "CREATE INDEX IF NOT EXISTS idx_inventory_logs_item ON inventory_logs(item_id)",
    "CREATE INDEX IF NOT EXISTS idx_received_orders_status ON received_orders(status)",
    "CREATE INDEX IF NOT EXISTS idx_received_orders_date ON received_orders(date_received)",
    // The highest internal number, read by every save and by the numbering, without a scan.
    "CREATE INDEX IF NOT EXISTS idx_internal_numbers_num ON internal_numbers(internal_num)",
};

// Whether some invoice may lack an internal number. Two counts (walks of the smallest b-trees) stand
// in for the anti-join over every invoice: fewer numbers than invoices means some invoice lacks one;
// more numbers than invoices means numbers of invoices that are gone, beside which an unnumbered
// invoice could hide, so only equal counts pass as "all numbered".
bool some_invoice_may_lack_a_number(Cursor& cur) {
    auto row = cur.execute("SELECT (SELECT COUNT(*) FROM invoices), (SELECT COUNT(*) FROM internal_numbers)")
                   .fetchone();
    return !row || row->at(0).int_or(0) != row->at(1).int_or(0);
}

// Numbers the invoices without an internal number after the highest one, oldest save time first
// and among equal times by id, in one statement.
void number_unnumbered_invoices(Cursor& cur) {
    if (!some_invoice_may_lack_a_number(cur)) return;
    cur.execute(
        "INSERT OR IGNORE INTO internal_numbers (invoice_id, internal_num) "
        "SELECT i.id, (SELECT IFNULL(MAX(internal_num), 0) FROM internal_numbers) "
        "+ ROW_NUMBER() OVER (ORDER BY i.date, i.id) "
        "FROM invoices i WHERE NOT EXISTS (SELECT 1 FROM internal_numbers n WHERE n.invoice_id = i.id)");
}

// Rebuilds `table` in the form of `create_sql` when its stored form lacks ON DELETE CASCADE. Columns
// of the old form that the new one lacks are added to it first, so no value is lost; rows whose
// invoice no longer exists (left behind before the cascade) cannot be carried under the foreign key.
void migrate_to_cascade(Connection& conn, Cursor& cur, const std::string& table, const char* create_sql) {
    auto row = cur.execute("SELECT sql FROM sqlite_master WHERE type='table' AND name=?", {table}).fetchone();
    if (!row || row->at(0).text_or("").find("ON DELETE CASCADE") != std::string::npos) return;
    console::line(" -> Migrating " + table + " to support ON DELETE CASCADE...");

    std::string old_name = table + "_old";
    auto old_info = cur.execute("PRAGMA table_info(" + database::quote_identifier(table) + ")").fetchall();
    cur.execute("ALTER TABLE " + database::quote_identifier(table) + " RENAME TO " +
                database::quote_identifier(old_name));
    cur.execute(create_sql);
    auto new_cols = database::table_columns(conn, table);
    std::string columns;
    for (const Row& c : old_info) {
        std::string name = c.at(1).text_or("");
        if (!internal::contains(new_cols, name)) {
            std::string type = c.at(2).text_or("");
            cur.execute("ALTER TABLE " + database::quote_identifier(table) + " ADD COLUMN " +
                        database::quote_identifier(name) + (type.empty() ? "" : " " + type));
        }
        if (!columns.empty()) columns += ", ";
        columns += database::quote_identifier(name);
    }
    const std::string carried = "invoice_id IS NULL OR invoice_id IN (SELECT id FROM invoices)";
    auto left_out = cur.execute("SELECT COUNT(*) FROM " + database::quote_identifier(old_name) +
                                " WHERE NOT (" + carried + ")")
                        .fetchone();
    cur.execute("INSERT INTO " + database::quote_identifier(table) + " (" + columns + ") SELECT " + columns +
                " FROM " + database::quote_identifier(old_name) + " WHERE " + carried);
    // The rows left behind are gone for good: say how many, so the loss is never silent.
    if (const long long n = left_out ? left_out->at(0).int_or(0) : 0; n > 0)
        console::line(" -> ",
                      table + ": " + std::to_string(n) + " row(s) left out, their invoice no longer exists");
    cur.execute("DROP TABLE " + database::quote_identifier(old_name));
}

void add_missing(Cursor& cur, const std::vector<std::string>& have, const char* column,
                 const std::string& sql) {
    if (!internal::contains(have, column)) cur.execute(sql);
}

using Triggers = std::map<std::string, std::string>;  // CREATE TRIGGER statements by name

Triggers by_name(std::vector<std::pair<std::string, std::string>> list) {
    Triggers out;
    for (auto& [name, sql] : list) out[name] = std::move(sql);
    return out;
}

// Makes the shown discount's triggers of the store (`stored`, ours by name) this version's: those
// missing or whose text differs are made anew, ours that this version does not make are dropped.
// Whether the figures they kept are right: every trigger was this version's or the first build's
// (which kept the same figure), none missing.
bool make_triggers_current(Cursor& cur, const Triggers& stored) {
    const Triggers current = by_name(database::shown_discount_triggers());
    if (stored == current) return true;
    const Triggers merged = by_name(database::merged_shown_discount_triggers());
    auto same_figure = [&](const std::string& name, const std::string& sql) {
        for (const Triggers* known : {&current, &merged})
            if (const auto it = known->find(name); it != known->end() && it->second == sql) return true;
        return false;
    };
    bool right = true;
    for (const auto& [name, sql] : stored) {
        right = right && same_figure(name, sql);
        if (const auto it = current.find(name); it == current.end() || it->second != sql)
            cur.execute("DROP TRIGGER " + database::quote_identifier(name));
    }
    for (const auto& [name, sql] : current) {
        const auto it = stored.find(name);
        right = right && it != stored.end();
        if (it == stored.end() || it->second != sql) cur.execute(sql);
    }
    return right;
}

// The mark of figures kept by another version's rule that are still to be cleared: the invoices after
// its id. Named "sqlite…" as SQLite's own and the program's write marks, which every reader of the
// store's tables passes over.
constexpr const char* kClearMark = "sqlitequorvel_figures_to_clear";

bool clear_mark_present(Cursor& cur) {
    return cur.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {kClearMark})
        .fetchone()
        .has_value();
}

// Whether some figure is still to be cleared or worked out; the figure's index answers the second.
bool figure_work_left(Cursor& cur) {
    return clear_mark_present(cur) ||
           cur.execute("SELECT 1 FROM invoices WHERE shown_discount IS NULL LIMIT 1").fetchone().has_value();
}

// Makes the store keep the shown discount of each invoice (database::read_shown_discount_sql): the
// column, its index and the triggers that mark a figure whose inputs changed. The figures kept until
// then are cleared, to be worked out again by fill_shown_discounts, unless the triggers that kept
// them kept this figure. Returns whether some invoice's figure is not worked out, asked of the
// figure's index (the statement that works the figures out takes a while to prepare, and is
// prepared only when there is work for it).
bool keep_shown_discounts(Connection& conn, Cursor& cur) {
    const bool added = !internal::contains(database::table_columns(conn, "invoices"), "shown_discount");
    if (added) cur.execute("ALTER TABLE invoices ADD COLUMN shown_discount REAL");
    cur.execute("CREATE INDEX IF NOT EXISTS idx_invoice_shown_discount ON invoices(shown_discount)");
    Triggers stored;
    for (const Row& r :
         cur.execute(
                "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name GLOB 'shown_discount_*'")
             .fetchall())
        stored[r.at(0).text_or("")] = r.at(1).text_or("");
    // Figures kept by another rule are cleared after the set-up, a short block at a time
    // (clear_foreign_figures): in one statement here, at a million invoices, the set-up would hold
    // every other workstation for seconds. The mark says so to every start until the clearing ends.
    if (!make_triggers_current(cur, stored) && !added) {
        cur.execute(std::string("CREATE TABLE IF NOT EXISTS ") + kClearMark + " (after_id INTEGER)");
        cur.execute(std::string("DELETE FROM ") + kClearMark);
        cur.execute(std::string("INSERT INTO ") + kClearMark +
                    " SELECT IFNULL(MIN(id), 0) - 1 FROM invoices");
    }
    return figure_work_left(cur);
}

// The figures' work behind the set-up: held by a test, stopped as the program closes.
struct FigureWorkGate {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool held = false;
};

FigureWorkGate& gate() {
    static FigureWorkGate g;
    return g;
}

// Waits `pause` and then while a test holds the work; false when a stop came meanwhile.
bool pause_between_blocks(std::stop_token stop, std::chrono::milliseconds pause) {
    FigureWorkGate& g = gate();
    std::unique_lock lock(g.mutex);
    g.changed.wait_for(lock, stop, pause, [] { return false; });
    g.changed.wait(lock, stop, [&] { return !g.held; });
    return !stop.stop_requested();
}

// The stores whose figures this process works out with expression alone: those whose set-up found
// figures of another rule still to be cleared, until the clearing ends.
database::StoreFlags g_clearing;

// Clears the figures that another version's rule kept, in blocks of their own aimed at a tenth of a
// second with a pause after each, from the mark's id on; the last block drops the mark. Another
// start doing the same meanwhile shares the work. Returns whether the clearing ended.
bool clear_foreign_figures(const database::Store& store, std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    const double block_seconds = 0.1;
    long long rows = 20'000;
    for (;;) {
        if (!pause_between_blocks(stop, std::chrono::milliseconds(0))) return false;
        double took = 0.0;
        database::DbOptions options;
        options.write_lock = true;
        options.writes = true;
        options.upkeep = true;
        const bool ended = database::get_safe_db_connection(
            store,
            [&](Connection& conn) {
                Cursor cur = conn.cursor();
                if (!clear_mark_present(cur)) return true;
                const auto mark = cur.execute(std::string("SELECT after_id FROM ") + kClearMark).fetchone();
                const long long after = mark ? mark->at(0).int_or(0) : std::numeric_limits<long long>::min();
                const long long upto = after > std::numeric_limits<long long>::max() - rows
                                           ? std::numeric_limits<long long>::max()
                                           : after + rows;
                const auto started = Clock::now();
                cur.execute(
                    "UPDATE invoices SET shown_discount = NULL WHERE id > ? AND id <= ? AND "
                    "shown_discount IS NOT NULL",
                    {after, upto});
                took = std::chrono::duration<double>(Clock::now() - started).count();
                if (cur.execute("SELECT 1 FROM invoices WHERE id > ? LIMIT 1", {upto}).fetchone()) {
                    cur.execute(std::string("UPDATE ") + kClearMark + " SET after_id = ?", {upto});
                    return false;
                }
                cur.execute(std::string("DROP TABLE ") + kClearMark);
                return true;
            },
            options);
        if (ended) return true;
        const double scale = std::min(4.0, block_seconds / std::max(took, 1e-3));
        rows = std::clamp(static_cast<long long>(static_cast<double>(rows) * scale), 1'000LL, 1'000'000LL);
        if (!pause_between_blocks(stop, std::chrono::milliseconds(150))) return false;
    }
}

// Works out the figures not kept yet, in blocks of their own, each aimed at a tenth of a second (the
// first of a few hundred invoices, the next sized by the ones before), with a pause after each:
// another workstation waiting for the file gets it between two blocks (its SQLite asks again at
// least every tenth of a second; the server's line hands the file to the next session in turn), so
// however large the store, nobody waits for the fill much longer than one block.
void fill_shown_discounts(const database::Store& store, std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    const double block_seconds = 0.1;
    const auto pause = std::chrono::milliseconds(150);
    const std::string sql = database::fill_shown_discounts_sql();
    long long rows = 500;
    for (;;) {
        if (!pause_between_blocks(stop, std::chrono::milliseconds(0))) return;
        // The block's own work, without its wait for the file (a slow reader ahead of it does
        // not make the blocks smaller). A block whose outcome was unknown is left to the next
        // block, which works out whatever is still missing.
        double took = 0.0;
        const long long changed = database::write_once<long long>(
            store,
            [&](Connection& conn) {
                Cursor cur = conn.cursor();
                const bool local = !conn.is_remote();
                if (local) cur.execute("SAVEPOINT fill_shown_discounts");
                const auto started = Clock::now();
                cur.execute(sql, {rows});
                took = std::chrono::duration<double>(Clock::now() - started).count();
                const long long filled = cur.rowcount();
                if (local) cur.execute("RELEASE fill_shown_discounts");
                return filled;
            },
            [&](Connection&) -> std::optional<long long> { return rows; }, {.upkeep = true});
        if (changed < rows) return;
        const double scale = std::min(4.0, block_seconds / std::max(took, 1e-3));
        rows = std::clamp(static_cast<long long>(static_cast<double>(rows) * scale), 100LL, 50'000LL);
        if (!pause_between_blocks(stop, pause)) return;
    }
}

// The figures' work after a set-up: the clearing of another rule's figures first, then the fill. A
// failure leaves the rest (the readers work out the missing figures themselves) for the next start.
void work_out_figures(const database::Store& store, std::stop_token stop) {
    try {
        if (g_clearing.has(store)) {
            if (!clear_foreign_figures(store, stop)) return;
            g_clearing.set(store, false);
        }
        fill_shown_discounts(store, stop);
    } catch (const std::exception& e) {
        console::line(" -> shown discounts not worked out yet: ", e.what());
    }
}

// The figures' work behind the set-ups of this process, one thread a store at most.
struct BackgroundRun {
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
};

struct BackgroundRuns {
    std::mutex mutex;
    std::condition_variable run_ended;  // a run's `ended` was set (under `mutex`)
    std::map<std::string, BackgroundRun> runs;
};

BackgroundRuns& background() {
    gate();  // made first, so that it outlives the runs joined as the process ends
    static BackgroundRuns b;
    return b;
}

void start_background_figures(const database::Store& store) {
    BackgroundRuns& b = background();
    std::lock_guard lock(b.mutex);
    auto it = b.runs.find(store.key());
    if (it != b.runs.end()) {
        if (!it->second.ended->load()) return;  // the run under way works out these too
        b.runs.erase(it);                       // joins the thread that has ended
    }
    BackgroundRun run;
    run.thread = std::jthread([store, ended = run.ended](std::stop_token stop) {
        work_out_figures(store, stop);
        BackgroundRuns& runs = background();
        {
            std::lock_guard ending(runs.mutex);
            ended->store(true);
        }
        runs.run_ended.notify_all();
    });
    b.runs.emplace(store.key(), std::move(run));
}

// Whether the store holds the layout the set-up makes: every table, and every column it adds.
bool layout_complete(Connection& conn) {
    for (const char* table : {"invoices", "outlays", "internal_numbers", "inventory", "inventory_logs",
                              "received_orders", "invoice_items", "technician_jobs"})
        if (database::table_columns(conn, table).empty()) return false;
    auto has_all = [&](const char* table, const auto& names) {
        const std::vector<std::string> have = database::table_columns(conn, table);
        for (const auto& name : names)
            if (!internal::contains(have, name)) return false;
        return true;
    };
    std::vector<std::string> invoice_columns{"shown_discount"}, order_columns;
    for (const auto& [name, decl] : database::invoice_added_columns()) invoice_columns.push_back(name);
    for (const auto& [name, sql] : RECEIVED_ORDER_COLUMNS) order_columns.push_back(name);
    return has_all("invoices", invoice_columns) && has_all("received_orders", order_columns) &&
           has_all("technician_jobs", std::vector<std::string>{"outlay_id"}) &&
           has_all("invoice_items", std::vector<std::string>{"shade", "teeth_dict"});
}

}  // namespace

void init_casestore(const database::Store& store, bool force, FigureWork figures) {
    if (g_ready.has(store) && !force) return;
    // A failed run leaves the store as it was and not ready, so the next call runs again.
    g_ready.set(store, false);
    // The program's own set-up: a commit whose outcome was unknown is read by the layout it leaves,
    // and is never told as a change of the user's.
    bool clearing = false;
    const bool work_left = database::write_once<bool>(
        store,
        [&](Connection& conn) {
            Cursor cur = conn.cursor();
            // One savepoint makes the whole schema work one transaction in local mode too.
            cur.execute("SAVEPOINT init_casestore");
            cur.execute(CREATE_INVOICES);
            cur.execute(CREATE_OUTLAYS);
            cur.execute(CREATE_NUMBERS);
            number_unnumbered_invoices(cur);

            cur.execute(CREATE_INVENTORY);
            cur.execute(CREATE_INVENTORY_LOGS);
            cur.execute(CREATE_RECEIVED_ORDERS);
            auto order_cols = database::table_columns(conn, "received_orders");
            for (const auto& [name, sql] : RECEIVED_ORDER_COLUMNS) add_missing(cur, order_cols, name, sql);

            cur.execute(CREATE_ITEMS);
            migrate_to_cascade(conn, cur, "invoice_items", CREATE_ITEMS);
            cur.execute(CREATE_JOBS);
            migrate_to_cascade(conn, cur, "technician_jobs", CREATE_JOBS);

            auto invoice_cols = database::table_columns(conn, "invoices");
            for (const auto& [name, decl] : database::invoice_added_columns())
                add_missing(cur, invoice_cols, name,
                            std::string("ALTER TABLE invoices ADD COLUMN ") + name + " " + decl);

            add_missing(cur, database::table_columns(conn, "technician_jobs"), "outlay_id",
                        "ALTER TABLE technician_jobs ADD COLUMN outlay_id INTEGER");
            auto item_cols = database::table_columns(conn, "invoice_items");
            add_missing(cur, item_cols, "shade",
                        "ALTER TABLE invoice_items ADD COLUMN shade TEXT DEFAULT ''");
            add_missing(cur, item_cols, "teeth_dict",
                        "ALTER TABLE invoice_items ADD COLUMN teeth_dict TEXT DEFAULT '{}'");

            for (const char* sql : INDEXES) cur.execute(sql);
            const bool left = keep_shown_discounts(conn, cur);
            clearing = clear_mark_present(cur);
            cur.execute("RELEASE init_casestore");
            return left;
        },
        [&](Connection& conn) -> std::optional<bool> {
            if (!layout_complete(conn)) return std::nullopt;
            Cursor cur = conn.cursor();
            clearing = clear_mark_present(cur);
            return figure_work_left(cur);
        },
        {.upkeep = true});
    // Ready before the figures' work: the readers read the kept figures, and work out one not kept
    // yet themselves, while it goes on (all of them themselves while figures of another rule are
    // still to be cleared).
    g_clearing.set(store, clearing);
    g_ready.set(store, true);
    if (!work_left) return;
    if (figures == FigureWork::behind)
        start_background_figures(store);
    else
        work_out_figures(store, {});
}

void stop_background_figures() {
    BackgroundRuns& b = background();
    std::map<std::string, BackgroundRun> runs;
    {
        std::lock_guard lock(b.mutex);
        runs.swap(b.runs);
    }
    for (auto& [key, run] : runs) run.thread.request_stop();
    runs.clear();  // joins each
}

bool stop_background_figures(std::chrono::steady_clock::time_point until) {
    BackgroundRuns& b = background();
    std::map<std::string, BackgroundRun> runs;
    bool all_ended = false;
    {
        std::unique_lock lock(b.mutex);
        for (auto& [key, run] : b.runs) run.thread.request_stop();
        all_ended = b.run_ended.wait_until(lock, until, [&] {
            return std::all_of(b.runs.begin(), b.runs.end(),
                               [](const auto& entry) { return entry.second.ended->load(); });
        });
        runs.swap(b.runs);
    }
    // A run still in its block (a server that does not answer) is left to the process's end: its
    // block commits or rolls back as a killed process's would, and the next start goes on.
    for (auto& [key, run] : runs)
        if (!run.ended->load()) run.thread.detach();
    runs.clear();  // joins those that ended
    return all_ended;
}

bool background_figures_running(const database::Store& store) {
    BackgroundRuns& b = background();
    std::lock_guard lock(b.mutex);
    const auto it = b.runs.find(store.key());
    return it != b.runs.end() && !it->second.ended->load();
}

void hold_background_figures(bool held) {
    FigureWorkGate& g = gate();
    {
        std::lock_guard lock(g.mutex);
        g.held = held;
    }
    g.changed.notify_all();
}

database::DiscountSource internal::shown_discount_source(const database::Store& store) {
    // The kept figure with the expression beside it for one not worked out yet, however complete the
    // store was when this process made it current: another installation may clear the figures to
    // work them out again by its rule (a version whose triggers differ), and a reader shows the
    // right figure meanwhile.
    return g_ready.has(store) && !g_clearing.has(store) ? database::DiscountSource::kept_or_expression
                                                        : database::DiscountSource::expression;
}

}  // namespace casestore
