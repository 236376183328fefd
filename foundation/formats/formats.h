// formats: the one owner of the text forms of numbers, dates and JSON that the system writes and
// reads. Nothing else formats a number or a JSON text by hand.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace formats {

using json = nlohmann::ordered_json;

// Numbers
std::string float_text(double v);          // shortest round-trip, always with a point: "150.0", "1e-05"
std::string g_text(double v, int precision = 6);  // printf "%g"-style
std::string fixed_text(double v, int places = 2); // printf "%.2f"-style on the exact binary value
double round2(double v);                   // 2 places on the exact binary value, ties to even
std::string grouped(double v, int places = 2);    // "1 234 567.89" (blank between thousands)
std::string money(double v, std::string_view currency);  // grouped amount with the currency
std::optional<long long> parse_int(std::string_view text);  // strict
std::optional<double> parse_real(std::string_view text);    // strict

// JSON
std::string json_compact(const json& value);  // one line, ", " and ": ", non-ASCII as \uXXXX
std::string json_indented(const json& value); // 4-space indent, UTF-8 kept
std::optional<json> parse_json(std::string_view text);  // nullopt on any error

// Unicode text
std::string lower(std::string_view utf8);  // full case mapping
std::string upper(std::string_view utf8);  // full case mapping ("ß" -> "SS")
std::string trim(std::string_view utf8);   // Unicode white space
std::vector<std::string> split_ws(std::string_view utf8);

}  // namespace formats
