// Internal to phrasebook: the compiled-in text table of one language.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace phrasebook::detail {

struct LanguageTable {
    std::vector<std::pair<const char*, const char*>> texts;
    std::vector<std::pair<const char*, std::vector<std::string>>> lists;
};

const LanguageTable& ukrainian_table();
const LanguageTable& english_table();

}  // namespace phrasebook::detail
