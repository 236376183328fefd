// phrasebook: every text the application shows, prints or mails, in Ukrainian ("uk", the default)
// and English ("en"), and the one lookup through which the rest of the program reads it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace phrasebook {

// A value to fill into a placeholder: text, an integer or a real (a real fills "{name:g}" the
// way printf's %g writes it, and "{name}" in its shortest form).
using Arg = std::variant<std::string, long long, double>;
using Args = std::vector<std::pair<std::string, Arg>>;

// The text of `key` in `lang`. A language without a table falls back to Ukrainian; a key that is
// missing yields the key itself. The reference stays valid for the life of the process.
const std::string& get_t(std::string_view key, std::string_view lang = "uk");

// The text of `key` in `lang` with its named placeholders ("{ex}", "{balance:g}", …) filled.
// Placeholders without a value are left as they are.
std::string get_t(std::string_view key, std::string_view lang, const Args& args);

// The text of the plural key `key` in `lang` for `count`: the form that the language's plural rules
// pick for the count (Ukrainian: 1 and 21 "one", 2 to 4 and 22 "few", 5, 11 and 25 "many"), the
// "other" form where the table holds no such form; "{count}" and the placeholders of `args` filled.
// A key that is missing yields the key itself.
std::string get_plural(std::string_view key, std::string_view lang, long long count, const Args& args = {});

// The list value of `months`, `months_short`, `months_long` or `week_days_short`; an empty list
// for any other key.
const std::vector<std::string>& get_list(std::string_view key, std::string_view lang = "uk");

// Whether the table of `lang` holds `key` (false for a language without a table).
bool has_key(std::string_view key, std::string_view lang);

// The language codes with a table, "uk" first.
std::vector<std::string> languages();

// Every key of the table of `lang` (text, plural and list keys, in no particular order); empty for a
// language without a table.
std::vector<std::string> keys(std::string_view lang);

}  // namespace phrasebook
