// Pieces that casestore's own files share. Not part of the interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"
#include "database/queries.h"
#include "formats/formats.h"

namespace casestore::internal {

bool contains(const std::vector<std::string>& names, std::string_view name);

// A value's text: texts as they are, integers in decimal, reals in the shortest round-trip form,
// null as "".
std::string text_of(const database::Value& v);
// The same, moving a stored text out of `v` instead of copying it.
std::string text_of(database::Value&& v);

// Where the readers of `store` take the shown discount from (database::read_shown_discount_sql):
// the column alone once this process made the schema current and worked out every invoice's
// figure, the column and the expression once it made the schema current, else the expression.
database::DiscountSource shown_discount_source(const database::Store& store);

// "%Y-%m-%d" of the day.
std::string day_text(const formats::DateTime& d);

}  // namespace casestore::internal
