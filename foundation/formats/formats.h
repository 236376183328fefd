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

// Numbers. Every form below is written and read without the process locale (std::to_chars and
// std::from_chars): a lab's desktop under uk_UA writes 1.5 as "1,5" through printf and reads "1.5"
// as 1 through strtod.
std::string float_text(double v);  // shortest round-trip, always with a point: "150.0", "1e-05"
// Shortest round-trip in positional notation, never with an exponent and without a point for a
// whole number: "150", "12.555", "0.0000001", "10000000000000000", "-5". The form a field for typed
// digits can show a stored number in; non-finite values as float_text writes them.
std::string plain_text(double v);
std::string g_text(double v, int precision = 6);         // printf "%g"-style
std::string fixed_text(double v, int places = 2);        // printf "%.2f"-style on the exact binary value
double round2(double v);                                 // 2 places on the exact binary value, ties to even
std::string grouped(double v, int places = 2);           // "1 234 567.89" (blank between thousands)
std::string money(double v, std::string_view currency);  // "$ 1 234.50"; every "," becomes a blank
std::optional<long long> parse_int(std::string_view text);  // strict
std::optional<double> parse_real(std::string_view text);    // strict
// Strict reading, as used for every typed or stored number:
// - parse_int: Unicode white space around is ignored; then an optional "+" or "-" and decimal
//   digits only. "18", " -7 ", "+3" are read; "", "1.0", "1e3", "0x1F", "1 000", "1_000" and
//   values outside the 64-bit range are refused.
// - parse_real: white space around is ignored; then an optional sign, digits with an optional
//   "." and fraction (either side may be empty, not both), an optional exponent "e"/"E" with
//   optional sign and digits. "12.5", ".5", "5.", "-1e-3" are read; "", ".", "1,5", "inf",
//   "nan", "0x10" and results that overflow to infinity are refused.

// A JSON value as an integer, the way the settings files store ports: an integer as it is, a
// real truncated toward zero, true/false as 1/0, a string that parse_int accepts. Anything else
// (null, arrays, objects, other strings, non-finite or out-of-range reals) gives nullopt.
std::optional<long long> json_to_int(const nlohmann::ordered_json& value);

// JSON
// The writers keep their own stack, so a value of any depth is written without recursion.
std::string json_compact(const json& value);   // one line, ", " and ": ", non-ASCII as \uXXXX
std::string json_indented(const json& value);  // 4-space indent, UTF-8 kept
// Objects and arrays nested deeper than this are refused by parse_json: the depth is counted over
// the text before the parser builds anything, so no hostile input ever becomes a deep tree (which
// the library's copy and compare would walk recursively).
inline constexpr int max_json_depth = 64;
// nullopt on any error; `error`, when given, then receives what was wrong.
std::optional<json> parse_json(std::string_view text, std::string* error = nullptr);

// Dates and times in the fixed forms the stored data use: "%Y-%m-%d", "%d.%m.%Y",
// "%Y-%m-%d %H:%M", "%y%m%d%H%M%S" (and any pattern built from the directives below).
struct DateTime {
    int year = 1970;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    bool operator==(const DateTime&) const = default;
};

// Writes `dt` by `pattern`. Directives: %Y (4 digits), %y (2 digits), %m, %d, %H, %M, %S
// (2 digits each), %B (full month name) and %b (short month name) taken from `month_names`
// (12 entries, January first; the caller passes the translated names), %%. Any other character
// is copied. A %B/%b without a 12-entry list writes the month number.
std::string format_date(const DateTime& dt, std::string_view pattern,
                        const std::vector<std::string>& month_names = {});

// Reads `text` by `pattern` strictly: the whole text must match; %Y takes 4 digits, %y 2 digits
// (69-99 -> 19xx, 00-68 -> 20xx), %m %d %H %M %S take 1 or 2 digits; the date must exist on
// the calendar (no 30 February) and the time must be valid. Gives nullopt otherwise.
std::optional<DateTime> parse_date(std::string_view text, std::string_view pattern);

// The local date and time of a point in time (for callers that inject their clock).
DateTime local_date_time(long long seconds_since_epoch);

// Machine words (SQL keywords, header names, IMAP replies, MIME types, tooth letters) are classed
// and case-mapped in ASCII alone, byte by byte, whatever the process locale: the C library's own
// functions upper-case "i" to "i" under tr_TR and take bytes above 0x7F for letters or blanks under
// a single-byte code page.
constexpr bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool ascii_alnum(char c) { return ascii_alpha(c) || ascii_digit(c); }
constexpr bool ascii_xdigit(char c) {
    return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);
bool ascii_iequal(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view text, std::string_view prefix);

// Unicode text
std::string lower(std::string_view utf8);  // full case mapping
std::string upper(std::string_view utf8);  // full case mapping ("ß" -> "SS")
std::string trim(std::string_view utf8);   // Unicode white space
std::vector<std::string> split_ws(std::string_view utf8);

}  // namespace formats
