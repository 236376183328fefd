// The searches fold letter case with the connection's SQL lower(); it must give the full Unicode
// mapping for every letter, the plain ASCII and Cyrillic ones as well as all the others.
#include "database/queries.h"
#include "test_queries_env.h"

using namespace queries_test;
using database::Value;

namespace {

std::string utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

TEST(SqlCaseFunctions, AgreeWithTheFullUnicodeMapping) {
    StoreEnv env(Mode::local);
    std::vector<std::string> texts = {"",
                                      "Іваненко ОЛЕГ Ґудзь їжак Є",
                                      "ЁЖИК ђЂ љЉ ѐЀ ѝЍ џЏ",
                                      "Straße ß",
                                      "İstanbul",
                                      "ΣΟΦΊΑ ΟΔΟΣ",
                                      "Ǆemal ǅ",
                                      "\u212Aelvin",
                                      "mixed Коваль Σ",
                                      "Ӏ ӏ Ѡ ѡ Ҋ ҋ"};
    // Every code point up to U+3000 and a sample above, each between an ASCII and a Cyrillic letter.
    for (char32_t cp = 1; cp < 0x3000; ++cp)
        if (cp < 0xD800) texts.push_back("a" + utf8(cp) + "Я");
    for (char32_t cp = 0x3000; cp < 0x110000; cp += 97)
        if (cp < 0xD800 || cp > 0xDFFF) texts.push_back("Z" + utf8(cp) + "ж");

    database::get_safe_db_connection(
        database::Stores::from_config().history(), [&](database::Connection& conn) {
            database::Cursor cur = conn.cursor();
            for (const auto& text : texts) {
                auto row = cur.execute("SELECT lower(?), upper(?)", {text, text}).fetchone();
                ASSERT_TRUE(row);
                ASSERT_EQ(row->at(0), Value(formats::lower(text))) << text;
                ASSERT_EQ(row->at(1), Value(formats::upper(text))) << text;
            }
            // Values that are not text come back unchanged.
            auto row = cur.execute("SELECT lower(12), upper(1.5), lower(NULL)").fetchone();
            EXPECT_EQ(row->values(), (std::vector<Value>{12, 1.5, Value()}));
        });
}

// Text that is not valid UTF-8 (kept by SQLite as given): the case functions give U+FFFD for the
// bad bytes and map the letters around them; qv_search agrees with the LIKE expression it stands
// for, whether the value or the pattern is clean or not.
TEST(SqlCaseFunctions, TextThatIsNotUtf8) {
    StoreEnv env(Mode::local);
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string text, lower, upper;
    };
    const Case cases[] = {
        {"Я\xD0", "я" + r, "Я" + r},
        {"A\xD0\x41", "a" + r + "a", "A" + r + "A"},
        {"Ж\xC0\xAF", "ж" + r + r, "Ж" + r + r},
        {"\xD1\xD1\x8F", r + "я", r + "Я"},
        {"Їж\xED\xA0\x80", "їж" + r + r + r, "ЇЖ" + r + r + r},
        {"ґ\xF4\x90\x80\x80", "ґ" + r + r + r + r, "Ґ" + r + r + r + r},
    };
    const std::string values[] = {
        "xAB\xFF",  "Ж\xC0\xAF", "КОВАЛЬ\xD0",         "коваль", "Коваль\xEF\xBF\xBE", "ab",
        "\xE2\x82", "ЖАБ",       "\xF0\x9F\x98\x80 ab"};
    const std::string patterns[] = {"%ab%", "%ж%", "%коваль%", "%\xFF%", "%\xD0%", "%\xEF\xBF\xBE%"};
    database::get_safe_db_connection(
        database::Store::local(env.history_path()), [&](database::Connection& conn) {
            database::Cursor cur = conn.cursor();
            for (const Case& c : cases) {
                auto row = cur.execute("SELECT lower(?), upper(?)", {c.text, c.text}).fetchone();
                ASSERT_TRUE(row);
                EXPECT_EQ(row->at(0), Value(c.lower)) << c.text;
                EXPECT_EQ(row->at(1), Value(c.upper)) << c.text;
            }
            for (const auto& pattern : patterns) {
                for (const auto& value : values) {
                    auto row = cur.execute(
                                      "SELECT qv_search(?, ?), CASE WHEN length(?) = length(CAST(? AS BLOB)) "
                                      "THEN ? ELSE lower(?) END LIKE lower(?)",
                                      {pattern, value, value, value, value, value, pattern})
                                   .fetchone();
                    ASSERT_TRUE(row);
                    EXPECT_EQ(row->at(0), row->at(1)) << pattern << " " << value;
                }
            }
        });
}

}  // namespace
