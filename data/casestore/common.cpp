#include <iostream>

#include "casestore/casestore_internal.h"

namespace casestore::internal {

bool contains(const std::vector<std::string>& names, std::string_view name) {
    for (const auto& n : names)
        if (n == name) return true;
    return false;
}

void console_line(const std::string& text) { std::cout << text + "\n" << std::flush; }

std::string day_text(const formats::DateTime& d) { return formats::format_date(d, "%Y-%m-%d"); }

}  // namespace casestore::internal
