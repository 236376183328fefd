// shade: the shade record of an item — the text form every equal choice shares (items merge on
// equal shade texts) and the values a shade dialog opens with.
#pragma once

#include <string>

namespace invoicing {

// The four fields of a shade choice; an empty field is not chosen.
struct ShadeChoice {
    std::string cervical;
    std::string body;
    std::string incisal;
    std::string transparency;
    bool operator==(const ShadeChoice&) const = default;
};

// The record text: "" when no field is chosen, else the compact JSON object of the chosen fields
// in the order cervical, body, incisal, transparency, with ", " and ": " separators and every
// character outside ASCII as a \uXXXX escape.
std::string shade_record(const ShadeChoice& choice);

// The label texts of the current language, as the older plain-text records carry them
// ("Шийка: A2 | Тіло: A3").
struct ShadeLabels {
    std::string cervical;
    std::string body;
    std::string incisal;
    std::string transparency;
};

// The choice a shade dialog opens with. A JSON object gives its members as text; any other text
// is read in the older form "label: value | ...", where only labels of the current language are
// found. The transparency is kept as stored: the dialog offers it only when it is `yes` or `no`.
ShadeChoice read_shade_record(const std::string& text, const ShadeLabels& labels);

// The transparency a dialog starts with: the stored value when it is this language's yes or no
// word, else "" (a record saved in another language starts empty).
std::string transparency_start(const std::string& stored, const std::string& yes, const std::string& no);

}  // namespace invoicing
