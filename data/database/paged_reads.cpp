// Reads that grow with the store, taken in pages under the server's result cap.
#include <algorithm>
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

std::vector<Row> PagedRead::next(const Store& store, const std::string& sql, const Params& params) {
    std::vector<Row> page = get_safe_db_connection(store, [&](Connection& conn) {
        for (;;) {
            Params with_limit = params;
            with_limit.emplace_back(rows_);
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
    ended_ = static_cast<long long>(page.size()) < rows_;
    std::size_t bytes = 0;
    for (const Row& row : page) bytes += row_bytes(row);
    if (!page.empty()) {
        const long long per_row = std::max<long long>(1, static_cast<long long>(bytes / page.size()));
        rows_ = std::clamp(static_cast<long long>(bounds_.bytes) / per_row, 1LL, std::max(1LL, bounds_.rows));
    }
    return page;
}

void for_each_row_by_key(const Store& store, const KeyedQuery& query, const std::function<void(Row&&)>& sink,
                         const PageBounds& bounds) {
    std::string read = "SELECT " + query.key;
    for (const auto& column : query.columns) read += ", " + column;
    read += " FROM " + query.from;
    // The first page has no key to start after.
    const std::string condition = query.where.empty() ? "" : "(" + query.where + ")";
    const std::string order = " ORDER BY " + query.key + " LIMIT ?";
    const std::string first = read + (condition.empty() ? "" : " WHERE " + condition) + order;
    const std::string next =
        read + " WHERE " + (condition.empty() ? "" : condition + " AND ") + query.key + " > ?" + order;
    PagedRead pages(bounds);
    std::optional<long long> last;
    for (;;) {
        Params params = query.params;
        if (last) params.emplace_back(*last);
        std::vector<Row> page = pages.next(store, last ? next : first, params);
        if (page.empty()) return;
        last = page.back().at(0).int_or(0);
        for (Row& row : page) sink(std::move(row));
        if (pages.ended()) return;
    }
}

}  // namespace database
