// The history list read as it was read before it went in short blocks in one state: pages of rows
// under the server's cap (database::PagedRead), each page a block of its own, entered in the date
// index at the last row handed on; first the invoices with a date, newest first, then those without
// one. For the benchmarks that time that road beside today's.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/queries.h"

namespace bench {

// Hands every row of `select` (a statement on invoices whose first column is the id and column
// `date_at` the date, ending in a WHERE clause) to `row` in the list's order, a fetched page at a time.
inline void list_pages_before(const database::Store& store, const std::string& select, std::size_t date_at,
                              const std::function<void(database::Row&&)>& row) {
    const std::string order = " ORDER BY date DESC, id DESC LIMIT ?";
    database::PagedRead pages;
    bool dated = true;
    std::optional<std::pair<database::Value, long long>> last;
    for (;;) {
        std::string tail;
        database::Params params;
        if (dated && last) {
            tail = " AND date <= ? AND (date < ? OR id < ?)";
            params = {last->first, last->first, last->second};
        } else if (dated) {
            tail = " AND date IS NOT NULL";
        } else {
            tail = " AND date IS NULL";
            if (last) {
                tail += " AND id < ?";
                params.push_back(last->second);
            }
        }
        std::vector<database::Row> page = pages.next(store, select + tail + order, params);
        for (database::Row& r : page) {
            last = std::make_pair(r.at(static_cast<long long>(date_at)), r.at(0).int_or(0));
            row(std::move(r));
        }
        if (page.empty() || pages.ended()) {
            if (!dated) return;
            dated = false;
            last.reset();
        }
    }
}

}  // namespace bench
