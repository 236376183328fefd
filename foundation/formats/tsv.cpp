/*
 * Splits a pasted block in two passes of one helper, first into lines and then each line into
 * cells, once the carriage returns are gone.
 */
#include "formats/tsv.h"

namespace formats {

namespace {

std::vector<std::string> split_at(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.emplace_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        // The piece after the last separator is stored before returning, so n separators give n +
        // 1 parts: "a\t" gives "a" and "".
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

}  // namespace

std::vector<std::vector<std::string>> split_tsv(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (c != '\r') clean.push_back(c);
    std::vector<std::vector<std::string>> lines;
    for (const std::string& line : split_at(clean, '\n')) lines.push_back(split_at(line, '\t'));
    return lines;
}

}  // namespace formats
