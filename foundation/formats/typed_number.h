// typed_number: the numbers people type into a field, read by one rule that the field that takes
// the text and the code that stores its value share: a real number (an amount, a percent) with the
// comma of a Ukrainian keyboard or the point, and a network port.
#pragma once

#include <optional>
#include <string_view>

namespace formats {

// The value of `text`: ASCII digits with at most one separator ("," or "."), at most `decimals`
// digits after it, white space around ignored ("12,5" and "12.5" give 12.5, ",5" 0.5, "12," 12).
// nullopt for an empty text and for any other ("1,2,3", "12.555" with two decimals, "1e3", "-5").
std::optional<double> read_decimal(std::string_view text, int decimals = 2);

// Why read_decimal refuses a text: nothing to read (empty, or no digit), a character other than a
// digit or separator, more than one separator, more digits after it than allowed.
enum class DecimalFault { none, no_digits, character, separators, decimals };
DecimalFault decimal_fault(std::string_view text, int decimals = 2);

// A network port: ASCII digits only, 1 to 65535 ("8000", "08000"). nullopt for an empty text and
// for any other ("80a", " 80", "0", "99999", "-1").
std::optional<int> read_port(std::string_view text);

}  // namespace formats
