/*
 * Small lookup and text conversions, with the value and date formats left to `formats`.
 */
#include "casestore/casestore_internal.h"
#include "formats/record_values.h"

namespace casestore::internal {

bool contains(const std::vector<std::string>& names, std::string_view name) {
    for (const auto& n : names)
        if (n == name) return true;
    return false;
}

std::string text_of(const database::Value& v) { return formats::stored_text(v.variant()); }

std::string text_of(database::Value&& v) {
    // Only a text can be moved out; the named `v` is an lvalue, so this picks the copying
    // overload, not itself.
    if (!v.is_text()) return text_of(v);
    return std::get<std::string>(std::move(v).release());
}

std::string day_text(const formats::DateTime& d) { return formats::format_date(d, "%Y-%m-%d"); }

}  // namespace casestore::internal
