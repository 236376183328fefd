// Pieces that casestore's own files share. Not part of the interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"
#include "formats/formats.h"

namespace casestore::internal {

// An identifier between double quotes, embedded quotes doubled.
std::string quote(std::string_view name);

// Column names of a table in order; empty when it is missing.
std::vector<std::string> table_columns(database::Connection& conn, std::string_view table);

bool contains(const std::vector<std::string>& names, std::string_view name);

// One console line, written at once.
void console_line(const std::string& text);

// "%Y-%m-%d" of the day, and of the day after.
std::string day_text(const formats::DateTime& d);
std::string next_day_text(const formats::DateTime& d);

// Appends the clauses of inclusive day bounds on the "%Y-%m-%d %H:%M" column `date`. The plain
// text bounds let the date index narrow the range; date(date) keeps the meaning exact (a date text
// that the engine cannot read is left out as soon as a bound is given).
void append_day_bounds(std::string& sql, database::Params& params,
                       const std::optional<formats::DateTime>& from,
                       const std::optional<formats::DateTime>& to);

// The search terms of a query text: split at "," and ";", trimmed, empty pieces dropped.
std::vector<std::string> search_terms(const std::string& query);

}  // namespace casestore::internal
