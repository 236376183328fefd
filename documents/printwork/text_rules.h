// Helpers shared by the document sources of printwork (not part of its interface).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "printwork/printwork.h"

namespace printwork {

// The phrasebook text of key in lang.
std::string tr(const std::string& key, const std::string& lang);
std::string replace_text(std::string s, std::string_view from, std::string_view to);
// "%Y-%m-%d" on the first 10 characters of the trimmed text, else "%m/%d/%Y" on all of it.
std::optional<std::tm> parse_document_date(const std::string& text);
// The two date layouts; nothing when the month names cannot be read.
std::optional<std::string> render_date(const std::tm& date, const std::string& system,
                                       const std::string& lang);
// "%d%m%H%M%S" of now.
std::string default_invoice_number(const std::tm& now);
// inv_num, or the default number when it is absent, empty or zero.
std::string invoice_number_text(const std::optional<std::string>& inv_num, const std::tm& now);
// A doctor's e-mail worth printing: present, not blank, not "none" in any case.
bool usable_email(const std::optional<std::string>& email);

// The laboratory name the period report prints when the profile's name is empty.
inline constexpr const char* default_lab_name = "Dental Laboratory";

}  // namespace printwork
