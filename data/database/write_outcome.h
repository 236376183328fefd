// write_outcome: a write block whose commit's outcome stays unknown (its reply lost, and the server
// away or no longer knowing the session) learns it by reading the store again, so that a stored
// write is never told "failed" and a write sent again is never stored twice.
//
//   long long id = database::write_once<long long>(
//       store,
//       [&](database::Connection& conn) { ...insert...; return new_id; },
//       [&](database::Connection& conn) -> std::optional<long long> { ...is it there?... });
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "database/database.h"

namespace database {

// A write whose commit's outcome is unknown and whose read of the store failed too (the server is
// away). stored() reads the store again: whether the write is in it (all of it, or nothing); it
// throws the store's error while the store cannot be read. A caller that can wait asks again once
// the server answers.
class PendingWriteBase : public CommitUnknown {
  public:
    using CommitUnknown::CommitUnknown;
    // The read as a value the caller may keep after the exception is gone.
    virtual std::function<bool()> stored_probe() const = 0;
};

// The same with the write's result: find() gives it when the write is stored, nullopt when nothing of
// it was.
template <class R>
class PendingWrite : public PendingWriteBase {
  public:
    PendingWrite(const std::string& what, std::function<std::optional<R>()> find)
        : PendingWriteBase(what),
          find_(std::make_shared<std::function<std::optional<R>()>>(std::move(find))) {}
    std::optional<R> find() const { return (*find_)(); }
    // The read as a value the caller may keep after the exception is gone.
    std::function<std::optional<R>()> finder() const {
        auto f = find_;
        return [f] { return (*f)(); };
    }
    std::function<bool()> stored_probe() const override {
        auto f = find_;
        return [f] { return (*f)().has_value(); };
    }

  private:
    std::shared_ptr<std::function<std::optional<R>()>> find_;
};

// Throws the same unknown write again with its found result made another value (`map(result)`),
// for a caller that turns a store function's result into its own.
template <class U, class R, class Map>
[[noreturn]] void rethrow_pending_as(const PendingWrite<R>& unknown, Map map) {
    auto find = unknown.finder();
    throw PendingWrite<U>(unknown.what(), [find, map]() -> std::optional<U> {
        if (auto found = find()) return std::optional<U>(map(std::move(*found)));
        return std::nullopt;
    });
}

// A write whose mark says it is stored, while what it made has been changed since (by another
// workstation): its result cannot be read back, so it stays told as a change that may be stored (the
// screen shows what the store holds); asking again tells nothing more.
class StoredResultChanged : public CommitUnknown {
  public:
    using CommitUnknown::CommitUnknown;
};

// The value of a block that returns nothing.
template <class R>
using written_t = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// The table of write marks, of this program's own: a client write leaves a random mark (and its
// result, when a number) in it in the write's own transaction. Its name begins "sqlite" (not
// "sqlite_", which SQLite keeps for itself), so that older programs pass over it as they pass over
// SQLite's own tables: in their clinic lists and their workbook exports.
extern const char* const kWriteMarkTable;
// A new random mark.
std::string new_write_mark();
// Writes the mark `token` with `result` on `conn`, in the block of the write it marks: one statement,
// and at the process's first write to the store also the table made when missing and the marks of a
// week ago removed.
void leave_write_mark(const Store& store, Connection& conn, const std::string& token, const Value& result);
// What the store holds of a mark.
struct WriteMark {
    bool table = false;  // the store has a mark table
    bool found = false;  // the mark is in it: its write is stored
    Value result;        // the result written with it
};
WriteMark read_write_mark(Connection& conn, const std::string& token);

namespace detail {

// The work's result as the mark keeps it: a number, else NULL.
template <class V>
Value mark_value(const V& value) {
    if constexpr (std::is_same_v<V, bool>)
        return Value(value ? 1 : 0);
    else if constexpr (std::is_arithmetic_v<V>)
        return Value(value);
    else
        return Value();
}

// The result of a stored write from its mark, when the mark holds one of its kind.
template <class V>
std::optional<V> value_of_mark(const Value& kept) {
    if constexpr (std::is_same_v<V, std::monostate>) {
        return V{};
    } else if constexpr (std::is_same_v<V, bool>) {
        if (kept.is_int()) return kept.as_int() != 0;
        return std::nullopt;
    } else if constexpr (std::is_integral_v<V>) {
        if (kept.is_int()) return static_cast<V>(kept.as_int());
        return std::nullopt;
    } else if constexpr (std::is_floating_point_v<V>) {
        if (kept.is_number()) return static_cast<V>(kept.as_real());
        return std::nullopt;
    } else {
        return std::nullopt;
    }
}

}  // namespace detail

// Runs `work(conn)` in a block on `store` that takes the write lock at its start (as
// get_safe_db_connection does) and returns its result. A client block leaves a mark of its own in
// the same transaction (see kWriteMarkTable), with the result when it is a number. When the commit's
// outcome is unknown, a block of its own reads the mark: the write is stored when the mark is (its
// result the mark's, or what `find` reads), not stored when it is not (thrown as CommitNotStored,
// database.h): another workstation's write of the same values is never taken for this one. Only a
// store without the mark table at all (an older program removed it) is answered by `find` alone: the
// work's result when the work is stored, nullopt when nothing of it is. `find` is kept beyond the call
// (captures by value); it may read what `work` noted in the block before its commit (the largest row
// id before an insert, say), which `work` keeps in state the two share. When that read fails too,
// PendingWrite<written_t<R>> is thrown, whose find() asks again later. Every other error passes on as
// get_safe_db_connection passes it.
template <class R, class Work, class Find>
written_t<R> write_once(const Store& store, Work work, Find find, DbOptions options = {}) {
    using V = written_t<R>;
    options.write_lock = true;
    options.writes = true;
    const bool marked = store.client();
    const std::string token = marked ? new_write_mark() : std::string();
    auto finder = std::make_shared<std::function<std::optional<V>()>>(
        [store, find = std::move(find), options, marked, token]() mutable -> std::optional<V> {
            // A read in the line of writers, never in a snapshot: the commit asked after may still be
            // under way.
            DbOptions read_options = options;
            read_options.write_lock = false;
            read_options.writes = false;
            read_options.snapshot = false;
            return get_safe_db_connection(
                store,
                [&](Connection& conn) -> std::optional<V> {
                    if (!marked) return find(conn);
                    const WriteMark mark = read_write_mark(conn, token);
                    if (!mark.table) return find(conn);
                    if (!mark.found) return std::nullopt;
                    if (auto kept = detail::value_of_mark<V>(mark.result)) return kept;
                    if (auto found = find(conn)) return found;
                    // Stored, but what it made has been changed since: its result cannot be told.
                    throw StoredResultChanged("the change is stored, but what it made was changed since");
                },
                read_options);
        });
    auto marked_work = [&](Connection& conn) -> V {
        if constexpr (std::is_void_v<R>) {
            work(conn);
            if (marked) leave_write_mark(store, conn, token, Value());
            return V{};
        } else {
            V result = work(conn);
            if (marked) leave_write_mark(store, conn, token, detail::mark_value(result));
            return result;
        }
    };
    try {
        return get_safe_db_connection(store, marked_work, options);
    } catch (const CommitUnknown& unknown) {
        std::optional<V> found;
        try {
            found = (*finder)();
        } catch (const StoredResultChanged&) {
            throw;
        } catch (const std::exception& e) {
            throw PendingWrite<V>(std::string(unknown.what()) + "; the store could not be read: " + e.what(),
                                  [finder] { return (*finder)(); });
        }
        if (found) return std::move(*found);
        throw CommitNotStored(std::string(unknown.what()) + "; the store does not hold the change");
    }
}

// What a read that keeps up the layout on its way gives: what it read, and whether its upkeep is
// known to be stored.
template <class R>
struct KeptRead {
    R value;
    bool upkeep_stored = true;
};

// Runs `work(conn)`, a read that may first add what the layout lacks (statements the next block
// repeats until they are stored), in a block of the program's own upkeep (DbOptions::upkeep: its
// commit's asking is not told to the window). What it read stands when only its commit's outcome
// stays unknown: the data is the store's either way, and the upkeep is done again next time
// (upkeep_stored false). Every other error passes on as get_safe_db_connection passes it.
template <class Work>
auto read_keeping_layout(const Store& store, Work work, DbOptions options = {})
    -> KeptRead<std::invoke_result_t<Work&, Connection&>> {
    using R = std::invoke_result_t<Work&, Connection&>;
    options.upkeep = true;
    std::optional<R> read;
    try {
        get_safe_db_connection(
            store, [&](Connection& conn) { read.emplace(work(conn)); }, options);
    } catch (const CommitUnknown&) {
        if (!read) throw;
        return {std::move(*read), false};
    }
    return {std::move(*read), true};
}

}  // namespace database
