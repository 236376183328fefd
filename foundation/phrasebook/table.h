// Internal to phrasebook: the compiled-in text table of one language.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace phrasebook::detail {

// One text in the plural forms of a language, by plural category ("one", "few", "many", "other").
using PluralForms = std::vector<std::pair<const char*, const char*>>;

struct LanguageTable {
    std::vector<std::pair<const char*, const char*>> texts;
    std::vector<std::pair<const char*, std::vector<std::string>>> lists;
    std::vector<std::pair<const char*, PluralForms>> plurals;
};

const LanguageTable& ukrainian_table();
const LanguageTable& english_table();

}  // namespace phrasebook::detail
