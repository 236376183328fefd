#include "formats/typed_number.h"

#include <string>

#include "formats/formats.h"

namespace formats {

std::optional<double> read_decimal(std::string_view text, int decimals) {
    const std::string t = trim(text);
    int separators = 0, digits = 0, after = 0;
    std::string plain;
    for (char c : t) {
        if (c == ',' || c == '.') {
            ++separators;
            plain += '.';
        } else if (c >= '0' && c <= '9') {
            ++digits;
            if (separators) ++after;
            plain += c;
        } else {
            return std::nullopt;
        }
    }
    if (digits == 0 || separators > 1 || after > decimals) return std::nullopt;
    if (plain.front() == '.') plain.insert(plain.begin(), '0');
    if (plain.back() == '.') plain.pop_back();
    return parse_real(plain);
}

std::optional<int> read_port(std::string_view text) {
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
