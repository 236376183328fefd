/*
 * Converts a shade choice to the single text kept for an item and back. shade_record writes JSON;
 * read_shade_record tries JSON first and otherwise searches the text for labels with extract_val.
 * transparency_start then narrows a stored transparency to a word the dialog can offer.
 */
#include "invoicing/shade.h"

#include <vector>

#include "formats/formats.h"

namespace invoicing {
namespace {

using json = formats::json;

// A missing member and a null both give "". Text comes back without JSON quotes, and
// floating-point numbers have their own formatting.
std::string member_text(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_float()) return formats::float_text(it->get<double>());
    return formats::json_compact(*it);
}

// The value of the part "label: value" of an older record, "" when no part carries the label.
std::string extract_val(const std::string& text, const std::string& label) {
    const std::string prefix = label + ": ";
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(" | ", start);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(start, end - start);
        if (part.starts_with(prefix)) {
            // Removes every repeat of the label, not just the leading one: "Body: Body: A3" gives
            // "A3".
            for (std::size_t at; (at = part.find(prefix)) != std::string::npos;)
                part.erase(at, prefix.size());
            return formats::trim(part);
        }
        // Steps over the three characters of " | ". After the last part this passes the end of the
        // text and stops the loop.
        start = end + 3;
    }
    return {};
}

}  // namespace

std::string shade_record(const ShadeChoice& choice) {
    json object = json::object();
    const std::pair<const char*, const std::string*> fields[] = {{"cervical", &choice.cervical},
                                                                 {"body", &choice.body},
                                                                 {"incisal", &choice.incisal},
                                                                 {"transparency", &choice.transparency}};
    for (const auto& [key, value] : fields)
        if (!value->empty()) object[key] = *value;
    return object.empty() ? std::string() : formats::json_compact(object);
}

ShadeChoice read_shade_record(const std::string& text, const ShadeLabels& labels) {
    if (text.empty()) return {};
    // Valid JSON that is no object, such as a bare 5, is also read as labelled text.
    if (auto parsed = formats::parse_json(text); parsed && parsed->is_object())
        return {member_text(*parsed, "cervical"), member_text(*parsed, "body"),
                member_text(*parsed, "incisal"), member_text(*parsed, "transparency")};
    return {extract_val(text, labels.cervical), extract_val(text, labels.body),
            extract_val(text, labels.incisal), extract_val(text, labels.transparency)};
}

std::string transparency_start(const std::string& stored, const std::string& yes, const std::string& no) {
    return stored == yes || stored == no ? stored : std::string();
}

}  // namespace invoicing
