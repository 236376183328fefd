/*
 * Parses a stored shade record and joins its filled parts into one line with translated labels.
 * Text that is no JSON object is handed back, cleaned first when the document option is set.
 */
#include "phrasebook/shade_line.h"

#include "formats/formats.h"
#include "formats/record_values.h"
#include "phrasebook/phrasebook.h"

namespace phrasebook {
namespace {

std::string without_palette_marks(std::string_view text) {
    std::string out(text);
    static const std::string mark = "🎨";
    // Erases the mark's full UTF-8 length, then searches again until none is left.
    for (std::size_t at; (at = out.find(mark)) != std::string::npos;) out.erase(at, mark.size());
    return formats::trim(out);
}

}  // namespace

bool is_yes_word(std::string_view value, std::string_view yes_text) {
    return value == "Так" || value == "Yes" || value == yes_text;
}

std::string shade_line(std::string_view stored, std::string_view lang, const ShadeLineOptions& options) {
    if (stored.empty()) return {};
    auto as_stored = [&] {
        return options.document_fallback ? without_palette_marks(stored) : std::string(stored);
    };
    // The first character decides before any trimming, so a record with a leading space counts as
    // plain text here.
    if (options.document_fallback && stored.front() != '{') return as_stored();
    const auto record = formats::parse_json(stored);
    if (!record || !record->is_object()) return as_stored();
    std::string line;
    for (const char* member : {"cervical", "body", "incisal", "transparency"}) {
        const auto it = record->find(member);
        if (it == record->end() || formats::is_empty_value(*it)) continue;
        std::string value = formats::text_form(*it);
        const bool transparency = std::string_view(member) == "transparency";
        if (transparency && options.translate_transparency) {
            const std::string yes = get_t("yes", lang);
            // A transparency value that is not a string, such as a JSON true, reads as "no".
            value = it->is_string() && is_yes_word(value, yes) ? yes : get_t("no", lang);
        }
        // Skipped parts never reach this point, so the separator stands only between two written
        // parts.
        if (!line.empty()) line += " | ";
        line += get_t(std::string("shade_") + member, lang) + ": " + value;
    }
    return line;
}

}  // namespace phrasebook
