#include "importer/staging.h"

#include <random>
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

}  // namespace

Blocks::Blocks(database::Store store, std::chrono::duration<double> work)
    : store_(std::move(store)), work_(work) {}

// A block still open is rolled back as it goes.
Blocks::~Blocks() = default;

void Blocks::run(const std::function<void(database::Connection&)>& step) {
    if (!block_) {
        block_ = std::make_unique<database::DbBlock>(store_, block_options());
        started_ = Clock::now();
    }
    try {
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
    // A local writer waiting for the file asks again only every so often (up to a tenth of a second
    // apart once it has waited a while): the pause lets it in before the next block.
    std::this_thread::sleep_for(store_.client() ? std::chrono::milliseconds(20)
                                                : std::chrono::milliseconds(120));
}

void clean_up(const database::Store& store) {
    std::vector<std::string> names;
    database::get_safe_db_connection(store, [&](database::Connection& conn) {
        // The tables alone: dropping one drops the triggers on it.
        for (const auto& row : conn.execute("SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                            "substr(name, 1, ?) = ?",
                                            {static_cast<long long>(std::string(kPrefix).size()), kPrefix})
                                   .fetchall())
            names.push_back(row[0].text_or(""));
    });
    if (names.empty()) return;
    Blocks blocks(store);
    for (const auto& name : names)
        blocks.run([&](database::Connection& conn) {
            conn.execute("DROP TABLE IF EXISTS " + database::quote_identifier(name));
        });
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
