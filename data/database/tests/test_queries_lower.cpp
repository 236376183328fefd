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

}  // namespace
