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

// The value of a block that returns nothing.
template <class R>
using written_t = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// Runs `work(conn)` in a block on `store` that takes the write lock at its start (as
// get_safe_db_connection does) and returns its result. When the commit's outcome is unknown, `find`
// runs in a block of its own and says what the store holds: the work's result when the work is
// stored (returned as if the commit had been confirmed), nullopt when nothing of it is (thrown as
// CommitNotStored, database.h). `find` is kept beyond the call (captures by value); it may read what `work`
// noted in the block before its commit (the largest row id before an insert, say), which `work` keeps in
// state the two share. When that read fails too, PendingWrite<written_t<R>> is thrown, whose find() asks
// again later. Every other error passes on as get_safe_db_connection passes it.
template <class R, class Work, class Find>
written_t<R> write_once(const Store& store, Work work, Find find, DbOptions options = {}) {
    using V = written_t<R>;
    options.write_lock = true;
    auto finder = std::make_shared<std::function<std::optional<V>()>>(
        [store, find = std::move(find), options]() mutable -> std::optional<V> {
            DbOptions read_options = options;
            read_options.write_lock = false;
            return get_safe_db_connection(
                store, [&](Connection& conn) -> std::optional<V> { return find(conn); }, read_options);
        });
    try {
        if constexpr (std::is_void_v<R>) {
            get_safe_db_connection(store, work, options);
            return V{};
        } else {
            return get_safe_db_connection(store, work, options);
        }
    } catch (const CommitUnknown& unknown) {
        std::optional<V> found;
        try {
            found = (*finder)();
        } catch (const std::exception& e) {
            throw PendingWrite<V>(std::string(unknown.what()) + "; the store could not be read: " + e.what(),
                                  [finder] { return (*finder)(); });
        }
        if (found) return std::move(*found);
        throw CommitNotStored(std::string(unknown.what()) + "; the store does not hold the change");
    }
}

}  // namespace database
