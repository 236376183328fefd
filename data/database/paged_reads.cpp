// Reads that grow with the store, taken in pages under the server's result cap.
#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "database/queries.h"
#include "database/request_count.h"

namespace database {

namespace {

// What a row takes in a statement's result as the server counts it against its cap.
std::size_t row_bytes(const Row& row) {
    std::size_t bytes = 0;
    for (const Value& v : row) bytes += v.is_text() ? v.as_text().size() + 8 : 8;
    return bytes;
}

// Whether a statement failed because its result was larger than the server's cap.
bool larger_than_the_cap(const std::exception& e) {
    return std::string_view(e.what()).find("the result is larger than") != std::string_view::npos;
}

}  // namespace

PagedRead::PagedRead(const PageBounds& bounds)
    : bounds_(bounds), rows_(std::clamp(bounds.rows, 1LL, 1000LL)) {}

std::vector<Row> PagedRead::next(const Store& store, const std::string& sql, const Params& params,
                                 bool grouped) {
    std::vector<Row> page;
    next_each(
        store, sql, params, [&](Row&& row) { page.push_back(std::move(row)); }, grouped);
    return page;
}

std::size_t PagedRead::next_each(const Store& store, const std::string& sql, const Params& params,
                                 const std::function<void(Row&&)>& take, bool grouped) {
    std::size_t rows = 0, units = 0, bytes = 0;
    std::optional<Value> unit;
    auto count = [&](const Row& row) {
        ++rows;
        bytes += row_bytes(row);
        if (!grouped || !unit || row.at(0) != *unit) {
            ++units;
            if (grouped) unit = row.at(0);
        }
    };
    // A client page arrives whole anyway: it is handed on after its block has ended, so that `take`
    // may open a session of its own. A local page goes straight from the statement to `take`.
    std::vector<Row> reply = read_block(store, [&](Connection& conn) {
        for (;;) {
            Params with_limit = params;
            with_limit.emplace_back(rows_);
            if (!conn.is_remote()) {
                conn.cursor().execute_each(sql, with_limit, [&](Row&& row) {
                    count(row);
                    take(std::move(row));
                });
                return std::vector<Row>();
            }
            try {
                return conn.cursor().execute(sql, with_limit).fetchall();
            } catch (const RemoteError& e) {
                // The statement ran to its refusal: the session's transaction stays open.
                if (rows_ == 1 || !larger_than_the_cap(e)) throw;
                // A server whose cap is below the aim: the pages after this one aim lower too.
                rows_ = std::max(1LL, rows_ / 4);
                bounds_.bytes = std::max<std::size_t>(1, bounds_.bytes / 4);
            }
        }
    });
    for (Row& row : reply) {
        count(row);
        take(std::move(row));
    }
    ended_ = static_cast<long long>(units) < rows_;
    if (units > 0) {
        const long long per_unit = std::max<long long>(1, static_cast<long long>(bytes / units));
        rows_ =
            std::clamp(static_cast<long long>(bounds_.bytes) / per_unit, 1LL, std::max(1LL, bounds_.rows));
    }
    return rows;
}

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Where a slice begins or ends: the key's values of a row of the walk.
using Bound = std::vector<Value>;

// The condition that a row comes after `bound` in the walk (`after`), or not after it (up to and
// with it), on the key columns `key` walked ascending or descending; its values go to `params`. A key
// of two columns compares as a pair, written so that the first column's index serves the range.
std::string bound_condition(const Walk& walk, const Bound& bound, bool after, Params& params) {
    // After the bound: beyond it in the walk's direction; otherwise not beyond it.
    const bool up = after != walk.descending;
    const char* beyond = up ? " > ?" : " < ?";
    const char* within = up ? " >= ?" : " <= ?";  // the first column's range, the bound's own value with it
    const char* last = after ? beyond : (up ? " >= ?" : " <= ?");
    const std::string& k0 = walk.key.front();
    if (walk.key.size() == 1) {
        params.push_back(bound.at(0));
        return k0 + last;
    }
    const std::string& k1 = walk.key.at(1);
    params.insert(params.end(), {bound.at(0), bound.at(0), bound.at(1)});
    return k0 + within + " AND (" + k0 + beyond + " OR " + k1 + last + ")";
}

// The walk's own condition: its range, and every key column set.
std::string walk_condition(const Walk& walk, Params& params) {
    std::string sql;
    for (const std::string& k : walk.key) sql += (sql.empty() ? "" : " AND ") + k + " IS NOT NULL";
    if (!walk.range.empty()) {
        sql += " AND (" + walk.range + ")";
        params.insert(params.end(), walk.range_params.begin(), walk.range_params.end());
    }
    return sql;
}

// The condition of the slice after `lo` up to and with `hi` (none: the walk's start, its end). Its
// bounds come first: of several bounds on one column SQLite ranges its index by the first of each
// side it meets, and the slice's are the narrowest (the range's, or a statement's own filter on
// the key's column, come after them).
std::string slice_condition(const Walk& walk, const std::optional<Bound>& lo, const std::optional<Bound>& hi,
                            Params& params) {
    std::string sql;
    if (lo) sql += bound_condition(walk, *lo, true, params) + " AND ";
    if (hi) sql += bound_condition(walk, *hi, false, params) + " AND ";
    return sql + walk_condition(walk, params);
}

// The statement that reads the store's change counter and the key of the `rows`-th row of the
// walk after `lo` (none when fewer rows are left): where a slice of that many rows ends. It always
// gives one row; the walk's table is read in the same statement, so the counter is read inside the
// block's transaction.
std::string end_of_slice_sql(const Walk& walk, const std::optional<Bound>& lo, long long rows, Params& params,
                             bool counted = true) {
    std::string keys, order;
    for (const std::string& k : walk.key) {
        keys += (keys.empty() ? "" : ", ") + k;
        order += (order.empty() ? "" : ", ") + k + (walk.descending ? " DESC" : "");
    }
    std::string condition = lo ? bound_condition(walk, *lo, true, params) + " AND " : std::string();
    condition += walk_condition(walk, params);
    params.emplace_back(std::max(0LL, rows - 1));
    return std::string("SELECT ") + (counted ? "qv_change_counter()" : "0") +
           ", b.* FROM (SELECT 1) LEFT JOIN (SELECT " + keys + " FROM " + walk.from + " WHERE " + condition +
           " ORDER BY " + order + " LIMIT 1 OFFSET ?) AS b ON 1";
}

// The fewest rows a slice walks once sized by the time of the ones before it.
constexpr long long kFewestRows = 1'000;

// In a snapshot the read is one block however long it runs, and a client's slice costs two requests
// of its own: its slices aim at this many seconds, growing up to this many times from one to the
// next, so that a read over a whole large store goes in a few requests, each far below the server's
// time for a statement; a client's slice also stays near this many reply bytes, far below the
// server's cap on a result and what a client takes in memory.
constexpr double kSnapshotSliceSeconds = 2.0;
constexpr double kSnapshotSliceGrowth = 16.0;
constexpr double kSnapshotSliceBytes = 24.0 * (1 << 20);
constexpr long long kMostRowsInASnapshot = 10'000'000;

// The counter alone, read in the block's transaction.
constexpr const char* kChangeCounter = "SELECT qv_change_counter(), EXISTS (SELECT 1 FROM sqlite_master)";

// A server older than qv_change_counter() refuses the statement by its name.
bool without_change_counter(const std::exception& e) {
    return std::string_view(e.what()).find("no such function: qv_change_counter") != std::string_view::npos;
}

struct Slice {
    std::size_t walk = 0;
    std::size_t number = 0;  // within its walk
    std::optional<Bound> lo, hi;
    long long version = 0;
    double seconds = 0;  // what reading it took last
};

struct WalkState {
    std::optional<Bound> next;  // where the next slice begins (none: at the start)
    bool ended = false;
    long long rows = 0;       // rows the next slice walks
    long long most_rows = 0;  // the most a slice may walk: the walk's, or fewer after a refusal
    bool refused = false;     // the server refused a slice of the walk as larger than its cap
    std::size_t slices = 0;
};

// Stores found without snapshots (a file with a rollback journal, an older server): for a while
// their reads go in short blocks at once, without asking for a snapshot first.
struct WithoutSnapshots {
    std::mutex mutex;
    std::map<std::string, clock_type::time_point> until;
};

WithoutSnapshots& without_snapshots() {
    static auto* table = new WithoutSnapshots();
    return *table;
}

std::string snapshot_key(const Store& store) {
    return store.client() && store.server ? store.server->url() + "\n" + store.path : store.path;
}

constexpr std::chrono::seconds kSnapshotsAskedAgain{30};

bool snapshots_may_be_had(const Store& store) {
    WithoutSnapshots& table = without_snapshots();
    std::lock_guard guard(table.mutex);
    const auto it = table.until.find(snapshot_key(store));
    return it == table.until.end() || clock_type::now() >= it->second;
}

void note_snapshots(const Store& store, bool granted) {
    WithoutSnapshots& table = without_snapshots();
    std::lock_guard guard(table.mutex);
    if (granted)
        table.until.erase(snapshot_key(store));
    else
        table.until[snapshot_key(store)] = clock_type::now() + kSnapshotsAskedAgain;
}

class OneStateRead {
  public:
    OneStateRead(const Store& store, std::vector<Walk>& walks, const SliceBounds& bounds)
        : store_(store), walks_(walks), bounds_(bounds), states_(walks.size()) {
        for (std::size_t w = 0; w < walks_.size(); ++w) {
            states_[w].most_rows = std::max(1LL, walks_[w].most_rows);
            states_[w].rows = std::clamp(bounds_.first_rows, 1LL, states_[w].most_rows);
        }
    }

    bool run() {
        // In a snapshot the whole read is one block, whatever others commit meanwhile.
        if (read_in_snapshot()) return true;
        const auto started = clock_type::now();
        for (std::size_t w = 0; w < walks_.size() && !whole_; ++w) walk_on(w);
        if (whole_ || slices_.empty()) return true;
        const double first_pass = seconds_since(started);
        const double budget = std::max(bounds_.least_catch_up, bounds_.catch_up * first_pass);
        const auto catching_up = clock_type::now();
        for (;;) {
            std::vector<std::size_t> stale;
            for (std::size_t i = 0; i < slices_.size(); ++i)
                if (slices_[i].version != newest_) stale.push_back(i);
            if (stale.empty()) {
                // Slices read again may no longer hold enough for a walk that stopped early.
                bool walked = false;
                for (std::size_t w = 0; w < walks_.size(); ++w)
                    if (!states_[w].ended && walks_[w].enough && !walks_[w].enough()) {
                        walk_on(w);
                        walked = true;
                    }
                if (!walked) return true;
                continue;
            }
            if (seconds_since(catching_up) > budget) {
                // The store keeps changing faster than the read catches up: the read is made whole
                // in one block, holding the others for its length, rather than showing nothing.
                read_all_in_one_block();
                return true;
            }
            double all = 0;
            for (const Slice& s : slices_) all += s.seconds;
            if (all <= bounds_.block) {
                // The whole read fits one short block: read in one, it is one state by itself.
                std::vector<std::size_t> every(slices_.size());
                for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
                read_again(every);
                continue;
            }
            // The stale slices, a few that fit one short block at a time.
            std::vector<std::vector<std::size_t>> groups(1);
            double group_seconds = 0;
            for (std::size_t i : stale) {
                if (!groups.back().empty() && group_seconds + slices_[i].seconds > bounds_.block) {
                    groups.emplace_back();
                    group_seconds = 0;
                }
                groups.back().push_back(i);
                group_seconds += slices_[i].seconds;
            }
            for (const std::vector<std::size_t>& group : groups) read_again(group);
        }
    }

  private:
    // Reads every walk in one block in the store's snapshot, when the store grants one (a local
    // file with the write-ahead log, a server that reads in snapshots). False when it does not:
    // nothing was read. A store found without snapshots is not asked again for a while.
    bool read_in_snapshot() {
        if (!snapshots_may_be_had(store_)) return false;
        bool granted = false;
        get_safe_db_connection(store_,
                               [&](Connection& conn) {
                                   granted = conn.in_snapshot();
                                   if (granted) read_all_here(conn);
                               },
                               {.one_state = true, .snapshot = true});
        note_snapshots(store_, granted);
        return granted;
    }

    // The whole read again in one ordinary block (a transaction of its own, in the line of writers):
    // every slice read so far, by the bounds it had, then what a walk that stops early still needs.
    void read_all_in_one_block() {
        get_safe_db_connection(store_,
                               [&](Connection& conn) {
                                   for (const Slice& slice : slices_) {
                                       Params params;
                                       const std::string condition =
                                           slice_condition(walks_[slice.walk], slice.lo, slice.hi, params);
                                       walks_[slice.walk].read(conn, condition, params, slice.number);
                                   }
                                   for (std::size_t w = 0; w < walks_.size(); ++w)
                                       while (!states_[w].ended && !(walks_[w].enough && walks_[w].enough()))
                                           read_slice(conn, w, false);
                               },
                               {.one_state = true});
    }

    // Every walk read in the block of `conn` (nothing read before), which sees one state: a local walk that
    // is read to its end in one statement, a client's or one that may stop early in slices (under the
    // server's cap on a result).
    void read_all_here(Connection& conn) {
        for (std::size_t w = 0; w < walks_.size(); ++w) {
            Walk& walk = walks_[w];
            WalkState& state = states_[w];
            if (!conn.is_remote() && !walk.enough && walk.most_rows >= 10'000'000) {
                Params params;
                const std::string condition = walk_condition(walk, params);
                walk.read(conn, condition, params, 0);
                state.ended = true;
                continue;
            }
            while (!state.ended && !(walk.enough && walk.enough())) read_slice(conn, w, false);
        }
    }

    // Reads the next slice of walk `w` in the block of `conn`; `counted`: with the store's change
    // counter, kept as the slice's version. What the slice read is walk.read's; the slice is noted.
    void read_slice(Connection& conn, std::size_t w, bool counted) {
        Walk& walk = walks_[w];
        WalkState& state = states_[w];
        Slice slice;
        slice.walk = w;
        slice.number = state.slices;
        slice.lo = state.next;
        const auto started = clock_type::now();
        const std::uint64_t bytes_before = posts_of_this_thread().reply_bytes;
        for (;;) {
            if (std::optional<std::optional<Bound>> end = end_asked_ahead(w, state.next)) {
                // Found ahead, in the same snapshot, while the slice before was read.
                slice.version = 0;
                slice.hi = std::move(*end);
            } else {
                Params params;
                const std::string sql = end_of_slice_sql(walk, state.next, state.rows, params, counted);
                std::optional<Row> row;
                try {
                    row = conn.cursor().execute(sql, params).fetchone();
                } catch (const RemoteError& e) {
                    if (!counted || !slices_.empty() || !without_change_counter(e)) throw;
                    read_whole(conn);
                    return;
                }
                slice.version = row->at(0).int_or(0);
                slice.hi.reset();
                if (!row->at(1).is_null()) slice.hi = Bound(row->values().begin() + 1, row->values().end());
            }
            Params read_params;
            const std::string condition = slice_condition(walk, slice.lo, slice.hi, read_params);
            // The statements of this slice are watched only while it is read.
            struct Unwatch {
                Connection& conn;
                ~Unwatch() { conn.watch_statements(nullptr); }
            } unwatch{conn};
            if (slice.hi && conn.is_remote() && !counted && slice.number >= 1 && !walk.enough)
                ask_for_the_next_slice(conn, w, condition, read_params, *slice.hi, state.rows);
            try {
                walk.read(conn, condition, read_params, slice.number);
                break;
            } catch (const RemoteError& e) {
                ahead_.reset();  // asked from this slice's end, which is no longer where it ends
                // The statement ran to the server's refusal, its session goes on: the slice is read
                // again in the same block with a quarter of its rows, and the walk's later slices
                // stay below it.
                if (state.rows == 1 || !larger_than_the_cap(e)) throw;
                state.rows = std::max(1LL, state.rows / 4);
                state.most_rows = state.rows;
                state.refused = true;
            }
        }
        slice.seconds = seconds_since(started);
        newest_ = slice.version;
        ++state.slices;
        state.ended = !slice.hi;
        state.next = slice.hi;
        // A block's own cost (a wait for another workstation's commit, a statement's preparing) says
        // nothing of its rows: a slice never shrinks below a thousand rows. In a snapshot (nothing is
        // read again, nobody waits for the block) a slice grows faster towards a longer aim: the
        // requests, not the rows, are what a client's read in slices costs beyond one statement.
        // A client's slice in a snapshot is bounded by its reply's bytes, far below the server's cap
        // on a result, rather than by the walk's rows, until the server refuses one.
        const bool snapshot = conn.in_snapshot();
        const bool by_bytes = snapshot && conn.is_remote();
        double scale = (snapshot ? kSnapshotSliceSeconds : bounds_.seconds) / std::max(slice.seconds, 1e-3);
        if (by_bytes) {
            const double bytes = static_cast<double>(posts_of_this_thread().reply_bytes - bytes_before);
            scale = std::min(scale, kSnapshotSliceBytes / std::max(bytes, 1.0));
        }
        scale = std::clamp(scale, 0.25, snapshot ? kSnapshotSliceGrowth : 4.0);
        const long long most = by_bytes && !state.refused ? kMostRowsInASnapshot : state.most_rows;
        state.rows = std::clamp(static_cast<long long>(static_cast<double>(state.rows) * scale),
                                std::min(kFewestRows, most), most);
        slices_.push_back(std::move(slice));
    }

    // A client's walk in a snapshot asks for its next slice ahead of itself. When the first statement
    // that reads this slice goes (its text holds the slice's condition once, its values come first),
    // a job finds where the next slice ends, `rows` rows on from `hi`, and keeps the same statement
    // for that slice, which the server then runs while this thread reads this slice's replies; each
    // further statement of the slice is kept for the next one in the same way, after it. The next
    // slice takes what was kept only for the very same requests (see AskAhead).
    void ask_for_the_next_slice(Connection& conn, std::size_t w, const std::string& condition,
                                const Params& condition_params, const Bound& hi, long long rows) {
        // The walk's table, key and range, for the job's statements; what it reads stays here.
        Walk shape = walks_[w];
        shape.read = nullptr;
        shape.enough = nullptr;
        // Where the next slice ends, once the first job has found it: shared by the slice's jobs.
        auto next_end = std::make_shared<std::optional<std::shared_future<std::optional<Bound>>>>();
        conn.watch_statements([this, &conn, w, condition, condition_params, hi, rows, next_end,
                               shape = std::move(shape)](std::string_view sql, const Params& params) {
            const std::size_t at = sql.find(condition);
            if (at == std::string_view::npos || sql.find(condition, at + 1) != std::string_view::npos)
                return false;
            if (params.size() < condition_params.size() ||
                !std::equal(condition_params.begin(), condition_params.end(), params.begin()))
                return false;
            // The same statement for the next slice: its condition in place of this one's.
            auto keep_next =
                [before = std::string(sql.substr(0, at)),
                 after = std::string(sql.substr(at + condition.size())),
                 rest = Params(params.begin() + static_cast<std::ptrdiff_t>(condition_params.size()),
                               params.end()),
                 shape, hi](AskAhead& ahead, const std::optional<Bound>& next_hi) {
                    Params read_params;
                    const std::string next_condition = slice_condition(shape, hi, next_hi, read_params);
                    read_params.insert(read_params.end(), rest.begin(), rest.end());
                    ahead.keep(before + next_condition + after, std::move(read_params));
                };
            if (*next_end) {
                // A later statement of this slice: kept once the first job has found the next end.
                conn.ask_ahead(
                    [end = **next_end, keep_next](AskAhead& ahead) { keep_next(ahead, end.get()); });
                return false;
            }
            auto end = std::make_shared<std::promise<std::optional<Bound>>>();
            std::shared_future<std::optional<Bound>> found_end = end->get_future().share();
            const bool asked = conn.ask_ahead([shape, hi, rows, end, keep_next](AskAhead& ahead) {
                try {
                    Params end_params;
                    const std::vector<Row> found =
                        ahead.rows(end_of_slice_sql(shape, hi, rows, end_params, false), end_params);
                    if (found.size() != 1) throw std::runtime_error("no end of the slice");
                    std::optional<Bound> next_hi;
                    if (!found[0].at(1).is_null())
                        next_hi = Bound(found[0].values().begin() + 1, found[0].values().end());
                    keep_next(ahead, next_hi);
                    end->set_value(std::move(next_hi));
                } catch (...) {
                    end->set_exception(std::current_exception());
                }
            });
            if (!asked) return true;
            *next_end = found_end;
            ahead_ = Ahead{w, hi, found_end};
            return false;
        });
    }

    // Where the slice of walk `w` after `lo` ends (none: at the walk's end), when it was found ahead;
    // nothing when it was not (or finding it failed: the slice's own statement finds it).
    std::optional<std::optional<Bound>> end_asked_ahead(std::size_t w, const std::optional<Bound>& lo) {
        if (!ahead_) return std::nullopt;
        Ahead asked = std::move(*ahead_);
        ahead_.reset();
        if (asked.walk != w || !lo || asked.lo != *lo) return std::nullopt;
        try {
            return asked.end.get();
        } catch (...) {
            return std::nullopt;
        }
    }

    // Reads the next slices of walk `w` until it ends or has enough.
    void walk_on(std::size_t w) {
        Walk& walk = walks_[w];
        WalkState& state = states_[w];
        while (!state.ended && !(walk.enough && walk.enough())) {
            get_safe_db_connection(store_, [&](Connection& conn) { read_slice(conn, w, true); },
                                   {.one_state = true});
            if (whole_) return;
        }
    }

    // A server without the change counter: every walk whole in this one block, as reads were made
    // before they went in slices.
    void read_whole(Connection& conn) {
        whole_ = true;
        for (std::size_t w = 0; w < walks_.size(); ++w) {
            Params params;
            const std::string condition = walk_condition(walks_[w], params);
            walks_[w].read(conn, condition, params, 0);
            states_[w].ended = true;
        }
    }

    // Reads the slices `which` again in one block.
    void read_again(const std::vector<std::size_t>& which) {
        const auto started = clock_type::now();
        long long version = 0;
        double before = 0;
        for (std::size_t i : which) before += slices_[i].seconds;
        get_safe_db_connection(store_,
                               [&](Connection& conn) {
                                   version =
                                       conn.cursor().execute(kChangeCounter).fetchone()->at(0).int_or(0);
                                   for (std::size_t i : which) {
                                       Slice& slice = slices_[i];
                                       Params params;
                                       const std::string condition =
                                           slice_condition(walks_[slice.walk], slice.lo, slice.hi, params);
                                       walks_[slice.walk].read(conn, condition, params, slice.number);
                                   }
                               },
                               {.one_state = true});
        const double took = seconds_since(started);
        for (std::size_t i : which) {
            slices_[i].version = version;
            slices_[i].seconds = before > 0 ? took * slices_[i].seconds / before : took / which.size();
        }
        newest_ = version;
    }

    const Store& store_;
    std::vector<Walk>& walks_;
    SliceBounds bounds_;
    std::vector<WalkState> states_;
    std::vector<Slice> slices_;  // in the order they were first read
    long long newest_ = 0;       // the version the block read last saw
    bool whole_ = false;
    // The next slice asked for ahead: its walk, where it begins, and where it ends once found.
    struct Ahead {
        std::size_t walk;
        Bound lo;
        std::shared_future<std::optional<Bound>> end;
    };
    std::optional<Ahead> ahead_;
};

}  // namespace

bool read_in_one_state(const Store& store, std::vector<Walk>& walks, const SliceBounds& bounds) {
    if (walks.empty()) return true;
    return OneStateRead(store, walks, bounds).run();
}

void read_one_state(const Store& store, std::vector<Walk>& walks, const SliceBounds& bounds) {
    if (!read_in_one_state(store, walks, bounds))
        throw StoreMoving("the store kept changing while it was read in short blocks");
}

std::vector<Walk> invoice_walks(const std::optional<formats::DateTime>& from,
                                const std::optional<formats::DateTime>& to, bool ordered, bool newest_first,
                                const std::string& alias) {
    const std::string prefix = alias.empty() ? "" : alias + ".";
    Walk dated;
    dated.from = alias.empty() ? "invoices" : "invoices " + alias;
    if (!from && !to && !ordered) {
        dated.key = {prefix + "id"};
        return {dated};
    }
    dated.key = {prefix + "date", prefix + "id"};
    dated.descending = newest_first;
    std::string range = "1=1";
    append_day_bounds(range, dated.range_params, from, to);
    if (!dated.range_params.empty()) dated.range = range;
    // Without a date an invoice is in no period; over all time it comes after those with one,
    // newest first (NULL sorts lowest).
    if (from || to) return {dated};
    Walk undated = dated;
    undated.key = {prefix + "id"};
    undated.range = prefix + "date IS NULL";
    if (newest_first) return {dated, undated};
    return {undated, dated};
}

void for_each_row_by_key(const Store& store, const KeyedQuery& query, const std::function<void(Row&&)>& sink,
                         const PageBounds& bounds) {
    std::string select = "SELECT " + query.key;
    for (const auto& column : query.columns) select += ", " + column;
    select += " FROM " + query.from + " WHERE ";
    const std::string order =
        " ORDER BY " + query.key + (query.within.empty() ? std::string() : ", " + query.within);
    std::vector<std::vector<Row>> parts;
    std::vector<Walk> walks(1);
    walks[0].from = query.from;
    walks[0].key = {query.key};
    walks[0].most_rows = std::max(1LL, bounds.rows);
    walks[0].read = [&](Connection& conn, const std::string& condition, const Params& params,
                        std::size_t slice) {
        if (parts.size() <= slice) parts.resize(slice + 1);
        std::vector<Row>& part = parts[slice];
        part.clear();
        Params all = params;
        all.insert(all.end(), query.params.begin(), query.params.end());
        const std::string where = query.where.empty() ? condition : condition + " AND (" + query.where + ")";
        conn.cursor().execute_each(select + where + order, all,
                                   [&](Row&& row) { part.push_back(std::move(row)); });
    };
    SliceBounds slices;
    slices.first_rows = std::min(slices.first_rows, std::max(1LL, bounds.rows));
    read_one_state(store, walks, slices);
    for (std::vector<Row>& part : parts)
        for (Row& row : part) sink(std::move(row));
}

}  // namespace database
