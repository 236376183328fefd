// Reads that grow with the store, taken in pages under the server's result cap.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

#include "database/queries.h"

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
    std::vector<Row> reply = get_safe_db_connection(store, [&](Connection& conn) {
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

void for_each_key_slice(
    const Store& store, const std::string& table, const std::string& key,
    const std::function<void(Connection& conn, const std::string& condition, const Params& bounds)>& read,
    const SliceBounds& bounds) {
    using clock = std::chrono::steady_clock;
    constexpr long long kFewestKeys = 1'000;
    constexpr long long kMostKeys = 10'000'000;
    long long width = std::clamp(bounds.first_keys, kFewestKeys, kMostKeys);
    std::optional<long long> from;  // the first key of the next slice; none before the first slice
    std::optional<long long> last;  // the largest key when the read began
    for (;;) {
        const auto started = clock::now();
        const bool more = get_safe_db_connection(store, [&](Connection& conn) {
            if (!from) {
                auto row = conn.cursor()
                               .execute("SELECT MIN(" + key + "), MAX(" + key + ") FROM " + table)
                               .fetchone();
                if (!row || row->at(0).is_null()) {
                    read(conn, "1", {});  // an empty table: one slice, for the figures of nothing
                    return false;
                }
                from = row->at(0).int_or(0);
                last = row->at(1).int_or(0);
            }
            // The last slice is open above: what was saved since the read began is in it.
            const bool final = *from > *last || static_cast<unsigned long long>(*last) -
                                                        static_cast<unsigned long long>(*from) <
                                                    static_cast<unsigned long long>(width);
            if (final) {
                read(conn, key + " >= ?", {*from});
                return false;
            }
            read(conn, key + " >= ? AND " + key + " < ?", {*from, *from + width});
            return true;
        });
        if (!more) return;
        *from += width;
        const double took = std::chrono::duration<double>(clock::now() - started).count();
        const double scale = std::clamp(bounds.seconds / std::max(took, 1e-3), 0.25, 4.0);
        width =
            std::clamp(static_cast<long long>(static_cast<double>(width) * scale), kFewestKeys, kMostKeys);
    }
}

void for_each_row_by_key(const Store& store, const KeyedQuery& query, const std::function<void(Row&&)>& sink,
                         const PageBounds& bounds) {
    std::string read = "SELECT " + query.key;
    for (const auto& column : query.columns) read += ", " + column;
    read += " FROM " + query.from;
    // The first page has no key to start after.
    const std::string condition = query.where.empty() ? "" : "(" + query.where + ")";
    std::string first, next;
    const bool grouped = !query.within.empty();
    if (!grouped) {
        const std::string order = " ORDER BY " + query.key + " LIMIT ?";
        first = read + (condition.empty() ? "" : " WHERE " + condition) + order;
        next = read + " WHERE " + (condition.empty() ? "" : condition + " AND ") + query.key + " > ?" + order;
    } else {
        // A page is the rows of the next keys, read by one statement: every group in one state.
        const std::string keys = "SELECT DISTINCT " + query.key + " FROM " + query.from + " WHERE " +
                                 (condition.empty() ? "" : condition + " AND ") + query.key + " IS NOT NULL";
        const std::string order = " ORDER BY " + query.key + " LIMIT ?)";
        const std::string outer =
            read + " WHERE " + (condition.empty() ? "" : condition + " AND ") + query.key + " IN (" + keys;
        const std::string rows_order = " ORDER BY " + query.key + ", " + query.within;
        first = outer + order + rows_order;
        next = outer + " AND " + query.key + " > ?" + order + rows_order;
    }
    PagedRead pages(bounds);
    std::optional<long long> last;
    for (;;) {
        Params params = query.params;
        if (grouped) params.insert(params.end(), query.params.begin(), query.params.end());
        if (last) params.emplace_back(*last);
        std::vector<Row> page = pages.next(store, last ? next : first, params, grouped);
        if (page.empty()) return;
        last = page.back().at(0).int_or(0);
        for (Row& row : page) sink(std::move(row));
        if (pages.ended()) return;
    }
}

}  // namespace database
