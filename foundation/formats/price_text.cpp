/*
 * Reduces a typed price to its digits, reads those as a number, and separately judges whether the
 * raw text is a price at all. price_value parses whatever price_digits leaves, so it drops letters
 * instead of refusing them: "1O0" gives 10. A caller that must refuse such a text has to ask
 * is_price_text as well.
 */
#include "formats/price_text.h"

#include <cstring>

#include "formats/formats.h"

namespace formats {

std::string price_digits(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == ',') c = '.';
        if ((c >= '0' && c <= '9') || c == '.') out += c;
    }
    return out;
}

std::optional<double> price_value(std::string_view text) {
    const std::string digits = price_digits(text);
    if (digits.empty()) return 0.0;
    return parse_real(digits);
}

bool is_price_text(std::string_view text) {
    std::string t = trim(text);
    for (const char* blank : {" ", "\u00A0", "\u202F", "\u2009"})
        for (std::size_t at; (at = t.find(blank)) != std::string::npos;) t.erase(at, std::strlen(blank));
    if (t.empty()) return true;
    for (const char* sign : {"$", "€", "₴", "грн"}) {
        const std::size_t n = std::strlen(sign);
        // The text must be longer than the sign, so a lone "$" stays and the loop below refuses
        // it. One sign at most is removed: "$5$" fails on the second.
        if (t.size() > n && t.compare(0, n, sign) == 0) {
            t.erase(0, n);
            break;
        }
        if (t.size() > n && t.compare(t.size() - n, n, sign) == 0) {
            t.erase(t.size() - n);
            break;
        }
    }
    std::size_t i = t.starts_with('-') ? 1 : 0;
    bool digit = false, mark = false;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if ((c == '.' || c == ',') && !mark) {
            mark = true;
        } else {
            return false;
        }
    }
    return digit;
}

}  // namespace formats
