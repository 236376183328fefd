// Reads that grow with the store, taken in pages under the server's result cap.
#include <algorithm>
#include <optional>

#include "database/queries.h"

namespace database {

std::string result_bytes_sql(const std::vector<std::string>& columns) {
    std::string sql;
    for (const auto& column : columns)
        sql += (sql.empty() ? "(" : " + ") + std::string("8 + COALESCE(length(CAST(") + column +
               " AS BLOB)), 0)";
    return sql.empty() ? "0" : sql + ")";
}

std::size_t rows_that_fit(const std::vector<long long>& row_bytes, std::size_t bytes) {
    std::size_t used = 0, n = 0;
    for (long long b : row_bytes) {
        const std::size_t size = static_cast<std::size_t>(std::max(0LL, b));
        if (n > 0 && (size > bytes || used + size > bytes)) break;
        used += size;
        ++n;
    }
    return n;
}

void for_each_row_by_key(const Store& store, const KeyedQuery& query, const std::function<void(Row&&)>& sink,
                         const PageBounds& bounds) {
    const long long page_rows = std::max(1LL, bounds.rows);
    std::string columns = query.key;
    for (const auto& column : query.columns) columns += ", " + column;
    const std::string sized = "SELECT " + result_bytes_sql(query.columns) + " FROM " + query.from;
    const std::string read = "SELECT " + columns + " FROM " + query.from;
    // The first page has no key to start after.
    const std::string condition = query.where.empty() ? "" : "(" + query.where + ")";
    const std::string order = " ORDER BY " + query.key + " LIMIT ?";
    const std::string first_where = (condition.empty() ? "" : " WHERE " + condition) + order;
    const std::string next_where =
        " WHERE " + (condition.empty() ? "" : condition + " AND ") + query.key + " > ?" + order;
    std::optional<long long> last;
    for (;;) {
        std::vector<Row> page;
        bool more = false;
        get_safe_db_connection(store, [&](Connection& conn) {
            Params params = query.params;
            if (last) params.emplace_back(*last);
            params.emplace_back(page_rows);
            const std::string& tail = last ? next_where : first_where;
            std::vector<long long> sizes;
            conn.cursor().execute_each(sized + tail, params,
                                       [&](Row&& r) { sizes.push_back(r.at(0).int_or(0)); });
            const std::size_t fit = rows_that_fit(sizes, bounds.bytes);
            if (fit == 0) return;
            more = fit < sizes.size() || sizes.size() == static_cast<std::size_t>(page_rows);
            params.back() = static_cast<long long>(fit);
            page = conn.cursor().execute(read + tail, params).fetchall();
        });
        if (page.empty()) return;
        last = page.back().at(0).int_or(0);
        for (Row& row : page) sink(std::move(row));
        if (!more) return;
    }
}

}  // namespace database
