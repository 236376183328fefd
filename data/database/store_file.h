// store_file: what the start-up asks of a local store file before it sets the store up.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace database {

// Why SQLite can only read the local store file at `path` (its words for a read-only database: the
// file or its disk is read-only, or another user of the computer owns it), or empty when it can be
// written or does not exist yet. Opens the file without creating or changing it. Never throws.
std::string store_write_problem(const std::string& path);

// The words every refusal of another program's file at a store's name begins with, from a local
// block and from the server alike; failure_reason tells them in the window's language.
inline constexpr const char* kNotOurStoreWords = "the file is not a data file of this program";

// The words every refusal of a store file that the start could not look at begins with (another
// program held it for longer than store_look_wait): the start never takes such a file for its own.
// SQLite's words for the failure follow them after ": ".
inline constexpr const char* kNotLookedAtWords = "the file could not be read to tell whose it is";

// How long the start's look at a store waits for another program that holds the file (a lab's
// colleague's tool, a copy being made) before it gives the file up for this start.
std::chrono::milliseconds store_look_wait();
// Tests: a shorter wait (zero: the default again).
void set_store_look_wait(std::chrono::milliseconds wait);

// Whether the SQLite file at `path` is another program's and no store of this system: it holds
// tables, and none of them is one this system makes (its profile, history, workshop, stock and
// order tables, or a clinic's price list, which has a "Work" column). A file that does not exist,
// holds no table yet (an empty new store), or that SQLite cannot read (told by the set-up itself)
// is not. Returns the other program's table names joined by ", " (cut to a few hundred
// characters), or nullopt. Opens the file read-only; never changes it. Never throws.
std::optional<std::string> foreign_store_tables(const std::string& path);

// Marks the store file at `path` as another program's for the rest of the process: every local
// block and every server session on it is refused from then on with kNotOurStoreWords, so that
// nothing writes into it. `tables` names what it holds, for the console and the refusal's words.
void refuse_store(const std::string& path, const std::string& tables);
// The refusal's words of a file marked by refuse_store, or nullopt. Thread-safe; cheap while no
// file is marked. A file the start could not look at is looked at again first (see
// refuse_if_not_ours).
std::optional<std::string> store_refusal(const std::string& path);

// A start's look at one store file: when it is another program's, or it could not be read for
// store_look_wait (another program holds it), marks it (refuse_store) and returns the refusal's
// words; else clears an earlier mark and returns nullopt. A file that could not be looked at is
// looked at again (briefly) whenever store_refusal is asked about it, until a look gets through: then
// it is taken as the system's, or marked as another program's. A file a start of
// this process already took as its store is not looked at again: the tables this process's own
// blocks and sessions made there since keep it the system's. Never throws.
std::optional<std::string> refuse_if_not_ours(const std::string& path);

}  // namespace database
