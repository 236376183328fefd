// price_text: the one rule of a price typed or pasted into a price list (a clinic's price grid and
// a technician's price list alike): which texts are a price, and the number a price text stores.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace formats {

// The price part of a text: "," read as ".", only digits and points kept, in their order. Every
// other character goes, a minus too: "-5" stores 5.
// "1 200,50" -> "1200.50", "$15" -> "15", "-5" -> "5", "abc" -> "".
std::string price_digits(std::string_view text);

// The stored price of a text: price_digits read as a decimal number, 0.0 when nothing is left;
// nullopt when what is left is no number ("1.200.50", ".").
std::optional<double> price_value(std::string_view text);

// Whether a typed (or pasted) price is a number: blanks (also no-break ones) between digit groups,
// "," or "." as the one decimal mark, a minus in front, and one currency sign ("$", "€", "₴",
// "грн") before or after are accepted; an empty text is too (no price). "1O0" (a letter O),
// "abc", "1.200,50" and "12-5" are refused: their digits would store another number than the one
// meant.
bool is_price_text(std::string_view text);

}  // namespace formats
