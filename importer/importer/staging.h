// The import's long writes in short blocks: the new price tables are built beside the clinics' own
// in staging tables, a block at a time, so that another workstation's save gets the store between
// two blocks; one short block then puts them all in place.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/stores.h"

namespace importer::staging {

// Every staging object of the import (its tables, the table that puts them in place and its
// triggers) is named so: "sqlite…" as SQLite's own tables and the program's write marks, which no
// clinic list, export or import takes for a clinic. A run's objects share a prefix of their own,
// kPrefix and a random part (run_prefix()).
inline constexpr const char* kPrefix = "sqlitequorvel_import_";

// A run that has not shown itself for this long (by the store's own clock) is gone, and what it
// staged may be dropped by another run. A live run shows itself at the start of every block it
// runs, and no block waits for the file longer than a minute.
inline constexpr std::chrono::seconds kGoneAfter{300};

// The table in which a run shows that it is still there: the store's time of its latest block.
std::string beat_table(const std::string& run_prefix);

// Runs steps on `store` in blocks of about `work` of their own time each (the wait for the file not
// counted), each block its own transaction that takes the write lock at its start. After each block
// it pauses a moment (locally, where another connection's SQLite asks for the file again only now
// and then; the server's line hands the file on in turn), so that a save waiting for the file gets
// it between two blocks. A step that throws ends its block unstored: every step of that block is
// rolled back, and the error passes on. With a run's prefix, every block first shows that the run
// is still there (in beat_table(prefix), made by the first block).
class Blocks {
  public:
    explicit Blocks(database::Store store,
                    std::chrono::duration<double> work = std::chrono::milliseconds(150),
                    std::optional<std::string> run_prefix = std::nullopt);
    ~Blocks();
    Blocks(const Blocks&) = delete;
    Blocks& operator=(const Blocks&) = delete;

    // Runs `step` in the open block (opening one first when none is), and ends the block once the
    // steps in it took their time.
    void run(const std::function<void(database::Connection&)>& step);
    // Commits the open block, if any.
    void finish();

  private:
    void end_block();

    database::Store store_;
    std::chrono::duration<double> work_;
    std::optional<std::string> run_prefix_;
    bool beating_ = false;
    std::unique_ptr<database::DbBlock> block_;
    std::chrono::steady_clock::time_point started_;
};

// Shows inside the caller's block that the run of `run_prefix` is still there.
void beat(database::Connection& conn, const std::string& run_prefix);

// Drops what runs that are gone left behind (runs that failed or were cut off), in short blocks,
// and never what a live run staged, nor the staging of the run `own_prefix`. A run is gone when it
// has not shown itself for kGoneAfter; staging that shows no run (left by an older program) is
// given one now, and is gone once that one is as old. Throws the store's error.
void sweep(const database::Store& store, const std::string& own_prefix);

// Drops every staging object of the run `run_prefix` (the run just ended), in short blocks. Throws
// the store's error.
void drop_run(const database::Store& store, const std::string& run_prefix);

// A new prefix for one run's staging objects: kPrefix, a random part of its own and "_".
std::string run_prefix();

}  // namespace importer::staging
