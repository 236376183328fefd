// shade_line: a stored shade record ({"cervical": "A2", "body": "A3", "incisal": "B1",
// "transparency": "Так"}) as the one translated line that the editor, the history, the salaries
// screen and the documents show: "Cervical: A2 | Body: A3 | Incisal: B1 | Transparency: Yes".
#pragma once

#include <string>
#include <string_view>

namespace phrasebook {

struct ShadeLineOptions {
    // The transparency part shows the language's "yes" or "no"; off, the stored word as it is (the
    // internal work sheet).
    bool translate_transparency = true;
    // The documents' reading: only a text that begins with "{" is read as a record, and a text that
    // is none loses its "🎨" marks and its outer white space. Otherwise such a text comes back as it is.
    bool document_fallback = false;
};

// The line of `stored` in `lang`: the parts cervical, body, incisal and transparency in this order,
// each only when given (see formats::is_empty_value), joined by " | ". An empty text, or a record
// without any of the four, gives an empty line; a text that is no JSON object comes back as said
// in the options (an older shade text is shown as it was stored).
std::string shade_line(std::string_view stored, std::string_view lang, const ShadeLineOptions& options = {});

// Whether a stored transparency word means yes: "Так", "Yes" or `yes_text`, the current language's word.
bool is_yes_word(std::string_view value, std::string_view yes_text);

}  // namespace phrasebook
