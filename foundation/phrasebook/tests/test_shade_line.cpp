// The one shade line of the editor, the history, the salaries screen and the documents, with the
// documents' two differences as options.
#include <gtest/gtest.h>

#include "phrasebook/shade_line.h"

namespace {

using phrasebook::ShadeLineOptions;

const ShadeLineOptions kScreen{};
const ShadeLineOptions kDocument{.translate_transparency = true, .document_fallback = true};
const ShadeLineOptions kWorkSheet{.translate_transparency = false, .document_fallback = true};

TEST(ShadeLine, Cases) {
    struct Case {
        const char* stored;
        const char* lang;
        ShadeLineOptions options;
        const char* line;
    } cases[] = {
        {"", "en", kScreen, ""},
        {R"({"cervical": "A1", "body": "", "incisal": "B2", "transparency": "Так"})", "en", kScreen,
         "Cervical: A1 | Incisal: B2 | Transparency: Yes"},
        // The fixed order, whatever the stored one.
        {R"({"transparency": "Yes", "incisal": "C1", "cervical": "A2", "body": "A3"})", "en", kScreen,
         "Cervical: A2 | Body: A3 | Incisal: C1 | Transparency: Yes"},
        {R"({"transparency": "No"})", "uk", kScreen, "Прозорість: Ні"},
        {R"({"transparency": "maybe"})", "en", kScreen, "Transparency: No"},
        // The language's own yes counts as yes; a yes that is no text does not.
        {R"({"transparency": "Так"})", "uk", kScreen, "Прозорість: Так"},
        {R"({"transparency": true})", "en", kScreen, "Transparency: No"},
        // Not given: null, false, 0, empty text, list or object; numbers show in their text form.
        {R"({"cervical": null, "body": false, "incisal": 0, "transparency": []})", "en", kScreen, ""},
        {R"({"body": 2.5, "incisal": {}})", "en", kScreen, "Body: 2.5"},
        {"{}", "en", kScreen, ""},
        {R"({"other": "x"})", "en", kScreen, ""},
        // Not a record: the screens show it as it was stored.
        {R"(["A1"])", "en", kScreen, R"(["A1"])"},
        {"Cervical: A1 | Body: A2", "en", kScreen, "Cervical: A1 | Body: A2"},
        {" 🎨 A2 ", "en", kScreen, " 🎨 A2 "},
        {"{broken", "en", kScreen, "{broken"},
        // The documents: only text beginning with "{" is read; the rest loses its marks and blanks.
        {R"({"cervical": "A1", "transparency": "Так"})", "en", kDocument, "Cervical: A1 | Transparency: Yes"},
        {R"( {"cervical": "A1"})", "en", kDocument, R"({"cervical": "A1"})"},
        {" 🎨 A2 ", "en", kDocument, "A2"},
        {"{broken 🎨", "en", kDocument, "{broken"},
        {R"(["A1"])", "en", kDocument, R"(["A1"])"},
        // The internal work sheet prints the stored transparency word.
        {R"({"body": "A3", "transparency": "Так"})", "en", kWorkSheet, "Body: A3 | Transparency: Так"},
        {R"({"transparency": "maybe"})", "en", kWorkSheet, "Transparency: maybe"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(phrasebook::shade_line(c.stored, c.lang, c.options), c.line) << c.stored << " / " << c.lang;
}

TEST(ShadeLine, YesWords) {
    struct Case {
        const char* value;
        const char* yes;
        bool is_yes;
    } cases[] = {{"Так", "Yes", true},  {"Yes", "Так", true}, {"Oui", "Oui", true},
                 {"yes", "Yes", false}, {"Ні", "Так", false}, {"", "Так", false}};
    for (const Case& c : cases) EXPECT_EQ(phrasebook::is_yes_word(c.value, c.yes), c.is_yes) << c.value;
}

}  // namespace
