#include <chrono>
#include <iostream>

#include "casestore/casestore_internal.h"

namespace casestore::internal {

std::string quote(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

std::vector<std::string> table_columns(database::Connection& conn, std::string_view table) {
    std::vector<std::string> names;
    for (const auto& r : conn.execute("PRAGMA table_info(" + quote(table) + ")").fetchall())
        names.push_back(r.at(1).text_or(""));
    return names;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    for (const auto& n : names)
        if (n == name) return true;
    return false;
}

void console_line(const std::string& text) { std::cout << text + "\n" << std::flush; }

std::string day_text(const formats::DateTime& d) { return formats::format_date(d, "%Y-%m-%d"); }

std::string next_day_text(const formats::DateTime& d) {
    using namespace std::chrono;
    sys_days day = year_month_day{year{d.year}, month{static_cast<unsigned>(d.month)},
                                  std::chrono::day{static_cast<unsigned>(d.day)}};
    year_month_day next{day + days{1}};
    return day_text(
        formats::DateTime{int(next.year()), int(unsigned(next.month())), int(unsigned(next.day()))});
}

void append_day_bounds(std::string& sql, database::Params& params,
                       const std::optional<formats::DateTime>& from,
                       const std::optional<formats::DateTime>& to) {
    if (from) {
        sql += " AND date >= ? AND date(date) >= ?";
        params.push_back(day_text(*from));
        params.push_back(day_text(*from));
    }
    if (to) {
        // A day after 9999-12-31 has a five-digit year, which sorts before every stored date.
        if (to->year < 9999) {
            sql += " AND date < ?";
            params.push_back(next_day_text(*to));
        }
        sql += " AND date(date) <= ?";
        params.push_back(day_text(*to));
    }
}

std::vector<std::string> search_terms(const std::string& query) {
    std::vector<std::string> terms;
    std::string piece;
    auto flush = [&] {
        std::string term = formats::trim(piece);
        piece.clear();
        if (!term.empty()) terms.push_back(std::move(term));
    };
    for (char c : query) {
        if (c == ',' || c == ';')
            flush();
        else
            piece += c;
    }
    flush();
    return terms;
}

}  // namespace casestore::internal
