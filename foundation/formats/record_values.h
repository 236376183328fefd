// record_values: how a stored value (a cell of a store, a member of a stored JSON record such as a
// shade record or a technician entry) is shown and when it counts as given, one rule for the
// stores, the screens and the documents.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "formats/formats.h"

namespace formats {

// The text a member shows as: a text as it is, true/false as "True"/"False", null as "None",
// numbers in their float or integer text, lists and objects as compact JSON.
std::string text_form(const json& value);
// Whether a member counts as not given: null, false, 0, empty text, list or object.
bool is_empty_value(const json& value);

// A cell as a store holds it: NULL, INTEGER, REAL or TEXT (database::Value::variant()).
using StoredValue = std::variant<std::monostate, long long, double, std::string>;

// How a REAL cell reads: shortest round-trip with a point ("150.0", float_text), or `%.15g`
// ("150", g_text(v, 15)).
enum class RealForm { shortest, g15 };

// The text a cell shows as: a text as it is, an integer in digits, a real in `real` form, NULL as
// `null_text`.
std::string stored_text(const StoredValue& value, std::string_view null_text = {},
                        RealForm real = RealForm::shortest);

}  // namespace formats
