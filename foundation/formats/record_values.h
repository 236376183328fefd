// record_values: how a member of a stored JSON record (a shade record, a technician entry) is shown
// and when it counts as given, one rule for the screens and the documents.
#pragma once

#include <string>

#include "formats/formats.h"

namespace formats {

// The text a member shows as: a text as it is, true/false as "True"/"False", null as "None",
// numbers in their float or integer text, lists and objects as compact JSON.
std::string text_form(const json& value);
// Whether a member counts as not given: null, false, 0, empty text, list or object.
bool is_empty_value(const json& value);

}  // namespace formats
