/*
 * Reads typed numbers strictly. One scan both normalises a decimal text and names its fault, so
 * the value reader and the fault reporter agree on what is refused; ports go through their own
 * digit loop, without trimming.
 */
#include "formats/typed_number.h"

#include <string>

#include "formats/formats.h"

namespace formats {

namespace {

// The text's digits with "." for its separator, or why it is refused.
DecimalFault plain_digits(std::string_view text, int decimals, std::string& plain) {
    const std::string t = trim(text);
    int separators = 0, digits = 0, after = 0;
    for (char c : t) {
        if (c == ',' || c == '.') {
            ++separators;
            plain += '.';
        } else if (c >= '0' && c <= '9') {
            ++digits;
            if (separators) ++after;
            plain += c;
        } else {
            // Ends the scan at once, so this fault outranks the others: "1,2,x" is reported as
            // character, not separators.
            return DecimalFault::character;
        }
    }
    if (separators > 1) return DecimalFault::separators;
    if (digits == 0) return DecimalFault::no_digits;
    if (after > decimals) return DecimalFault::decimals;
    return DecimalFault::none;
}

}  // namespace

std::optional<double> read_decimal(std::string_view text, int decimals) {
    std::string plain;
    if (plain_digits(text, decimals, plain) != DecimalFault::none) return std::nullopt;
    // An accepted text holds a digit, so front() and back() are valid here; ",5" becomes "0.5" and
    // "12," becomes "12".
    if (plain.front() == '.') plain.insert(plain.begin(), '0');
    if (plain.back() == '.') plain.pop_back();
    return parse_real(plain);
}

DecimalFault decimal_fault(std::string_view text, int decimals) {
    std::string plain;
    return plain_digits(text, decimals, plain);
}

std::optional<int> read_port(std::string_view text) {
    // Five digits keep the value at 99999 or less, so the int cannot overflow before the range
    // test.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return value;
}

}  // namespace formats
