/*
 * Renders JSON members and store cells as text and decides which members count as empty. Each
 * function tests the held type in turn; reals go to the number writers of formats.h, and lists and
 * objects to json_compact.
 */
#include "formats/record_values.h"

namespace formats {

std::string text_form(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_null()) return "None";
    // is_number_integer is true for unsigned values as well, so this test has to come first: read
    // as long long, 18446744073709551615 would print as -1.
    if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number_float()) return float_text(v.get<double>());
    return json_compact(v);
}

bool is_empty_value(const json& v) {
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() == 0;
    if (v.is_number_float()) return v.get<double>() == 0.0;
    if (v.is_string()) return v.get<std::string>().empty();
    return v.empty();
}

std::string stored_text(const StoredValue& v, std::string_view null_text, RealForm real) {
    if (const auto* text = std::get_if<std::string>(&v)) return *text;
    if (const auto* number = std::get_if<long long>(&v)) return std::to_string(*number);
    if (const auto* number = std::get_if<double>(&v))
        return real == RealForm::g15 ? g_text(*number, 15) : float_text(*number);
    return std::string(null_text);
}

}  // namespace formats
