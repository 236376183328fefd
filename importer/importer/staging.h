// The import's long writes in short blocks: the new price tables are built beside the clinics' own
// in staging tables, a block at a time, so that another workstation's save gets the store between
// two blocks; one short block then puts them all in place.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/stores.h"

namespace importer::staging {

// Every staging object of the import (its tables, the table that puts them in place and its
// triggers) is named so: "sqlite…" as SQLite's own tables and the program's write marks, which no
// clinic list, export or import takes for a clinic.
inline constexpr const char* kPrefix = "sqlitequorvel_import_";

// Runs steps on `store` in blocks of about `work` of their own time each (the wait for the file not
// counted), each block its own transaction that takes the write lock at its start. After each block
// it pauses a moment (locally, where another connection's SQLite asks for the file again only now
// and then; the server's line hands the file on in turn), so that a save waiting for the file gets
// it between two blocks. A step that throws ends its block unstored: every step of that block is
// rolled back, and the error passes on.
class Blocks {
  public:
    explicit Blocks(database::Store store,
                    std::chrono::duration<double> work = std::chrono::milliseconds(150));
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
    std::unique_ptr<database::DbBlock> block_;
    std::chrono::steady_clock::time_point started_;
};

// Drops every staging object a run left behind (a run that failed or was cut off, or the one just
// ended), in short blocks. Throws the store's error.
void clean_up(const database::Store& store);

// A new prefix for one run's staging objects: kPrefix and a random part of its own.
std::string run_prefix();

}  // namespace importer::staging
