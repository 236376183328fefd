#include "importer/staging.h"

#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "database/queries.h"

namespace importer::staging {

namespace {

using Clock = std::chrono::steady_clock;

database::DbOptions block_options() {
    database::DbOptions options;
    options.timeout = 60;
    options.write_lock = true;
    options.writes = true;
    // The program's own work toward the import, not the change itself: an unknown end of one of
    // these blocks fails the run before anything is put in place.
    options.upkeep = true;
    return options;
}

const std::size_t kPrefixSize = std::string(kPrefix).size();

// The staging tables whose names begin with `prefix`.
std::vector<std::string> tables_of(database::Connection& conn, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& row : conn.execute("SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                        "substr(name, 1, ?) = ?",
                                        {static_cast<long long>(prefix.size()), prefix})
                               .fetchall())
        names.push_back(row[0].text_or(""));
    return names;
}

// The run a staging table belongs to: its name up to the "_" after the run's random part.
std::string run_of(const std::string& table) {
    const std::size_t end = table.find('_', kPrefixSize);
    return end == std::string::npos ? table + "_" : table.substr(0, end + 1);
}

// Drops the tables (and with them their triggers) in the caller's block.
void drop_all(database::Connection& conn, const std::vector<std::string>& tables) {
    for (const auto& name : tables) conn.execute("DROP TABLE IF EXISTS " + database::quote_identifier(name));
}

}  // namespace

std::string beat_table(const std::string& run_prefix) { return run_prefix + "run"; }

void beat(database::Connection& conn, const std::string& run_prefix) {
    conn.execute("INSERT OR REPLACE INTO " + database::quote_identifier(beat_table(run_prefix)) +
                 " VALUES (1, julianday('now'))");
}

Blocks::Blocks(database::Store store, std::chrono::duration<double> work,
               std::optional<std::string> run_prefix)
    : store_(std::move(store)), work_(work), run_prefix_(std::move(run_prefix)) {}

// A block still open is rolled back as it goes.
Blocks::~Blocks() = default;

void Blocks::run(const std::function<void(database::Connection&)>& step) {
    try {
        if (!block_) {
            block_ = std::make_unique<database::DbBlock>(store_, block_options());
            started_ = Clock::now();
            if (run_prefix_) {
                if (!beating_)
                    block_->connection().execute("CREATE TABLE IF NOT EXISTS " +
                                                 database::quote_identifier(beat_table(*run_prefix_)) +
                                                 " (id INTEGER PRIMARY KEY, seen REAL)");
                beat(block_->connection(), *run_prefix_);
            }
        }
        step(block_->connection());
    } catch (...) {
        block_.reset();  // rolled back and closed; the step's own error is the one to tell
        throw;
    }
    if (Clock::now() - started_ >= work_) end_block();
}

void Blocks::finish() {
    if (block_) end_block();
}

void Blocks::end_block() {
    auto block = std::move(block_);
    block->commit();
    beating_ = beating_ || run_prefix_.has_value();
    // A local writer waiting for the file asks again only every so often (up to a tenth of a second
    // apart once it has waited a while): the pause lets it in before the next block.
    std::this_thread::sleep_for(store_.client() ? std::chrono::milliseconds(20)
                                                : std::chrono::milliseconds(120));
}

void sweep(const database::Store& store, const std::string& own_prefix) {
    std::set<std::string> runs;
    database::read_block(store, [&](database::Connection& conn) {
        for (const auto& name : tables_of(conn, kPrefix))
            if (!name.starts_with(own_prefix)) runs.insert(run_of(name));
    });
    if (runs.empty()) return;
    Blocks blocks(store);
    for (const auto& run : runs)
        // Judged and dropped in one block, which holds the write lock: the run cannot show itself
        // between the two.
        blocks.run([&](database::Connection& conn) {
            const std::vector<std::string> tables = tables_of(conn, run);
            if (tables.empty()) return;  // ended meanwhile
            const std::string beat = database::quote_identifier(beat_table(run));
            bool shown = false;
            for (const auto& name : tables) shown = shown || name == beat_table(run);
            if (!shown) {
                // An older program's run, or what it left: seen for the first time now.
                conn.execute("CREATE TABLE " + beat + " (id INTEGER PRIMARY KEY, seen REAL)");
                staging::beat(conn, run);
                return;
            }
            const auto age =
                conn.execute("SELECT (julianday('now') - MAX(seen)) * 86400.0 FROM " + beat).fetchone();
            const double seconds = age ? age->at(0).real_or(1e9) : 1e9;  // none shown: gone
            if (seconds > static_cast<double>(kGoneAfter.count())) drop_all(conn, tables);
        });
    blocks.finish();
}

void drop_run(const database::Store& store, const std::string& run_prefix) {
    std::vector<std::string> tables;
    database::read_block(store, [&](database::Connection& conn) { tables = tables_of(conn, run_prefix); });
    if (tables.empty()) return;
    Blocks blocks(store);
    // The beat last: until the rest is gone, no other run takes what is left for a gone run's.
    std::stable_partition(tables.begin(), tables.end(),
                          [&](const std::string& name) { return name != beat_table(run_prefix); });
    for (const auto& name : tables) blocks.run([&](database::Connection& conn) { drop_all(conn, {name}); });
    blocks.finish();
}

std::string run_prefix() {
    std::random_device device;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string part;
    for (int i = 0; i < 8; ++i) part += "0123456789abcdef"[digit(device)];
    return std::string(kPrefix) + part + "_";
}

}  // namespace importer::staging
