/*
 * Checks the text forms of numbers, dates, JSON, stored cells and pasted tables against literal
 * expectations. Most tests hold a local table of cases and loop over it, often streaming the input
 * into the failure message so that a broken row can be told from its neighbours. Where a form is
 * meant to be read back, the written text also goes through the matching reader and must give the
 * same value. The tests share no data; the locale test works on process-wide state, through a
 * scoped object made anew on each pass.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "formats/calendar.h"
#include "formats/formats.h"
#include "formats/record_values.h"
#include "formats/tsv.h"
#include "formats/typed_number.h"
#include "testkit/locale.h"

namespace {

using formats::json;

TEST(FloatText, ShortestRoundTripWithPoint) {
    struct Case {
        double v;
        const char* text;
    };
    // The rows sit on both sides of the switch to an exponent: 0.0001 is still positional and
    // 1e-05 is not; 9999999999999998.0, the last double below 1e16, is positional and 1e+16 is
    // not. 5e-324 is the smallest positive double.
    const Case cases[] = {
        {150.0, "150.0"},
        {12.5, "12.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-4, "0.0001"},
        {1e-5, "1e-05"},
        {-2.5e-7, "-2.5e-07"},
        {1e16, "1e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {123456789.125, "123456789.125"},
        {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"},
        {-99.5, "-99.5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formats::float_text(c.v), c.text) << c.text;
        // Zeros are left out because EXPECT_EQ compares doubles with ==, which takes -0.0 and 0.0
        // as equal; the sign of zero is pinned by the text comparison above.
        if (c.v != 0) {
            EXPECT_EQ(*formats::parse_real(formats::float_text(c.v)), c.v) << c.text;
        }
    }
}

// The positional form a field of typed digits can show a stored number in: no exponent, and read
// back by the typed rule (any number of decimals) as the same number.
TEST(PlainText, ShortestRoundTripWithoutExponent) {
    const struct {
        double v;
        const char* text;
    } cases[] = {
        {150.0, "150"},
        {12.555, "12.555"},
        {-5.0, "-5"},
        {1e-07, "0.0000001"},
        {1e16, "10000000000000000"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.0, "0"},
        {-2.842170943040401e-14, "-0.00000000000002842170943040401"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formats::plain_text(c.v), c.text) << c.text;
        // read_decimal refuses a minus as a wrong character, so a negative value is written
        // without its sign and compared by magnitude. The limit of 400 decimals keeps the length
        // of the fraction out of the check: the last row needs 29.
        const std::string digits = c.v < 0 ? formats::plain_text(-c.v) : formats::plain_text(c.v);
        EXPECT_EQ(formats::read_decimal(digits, 400), std::abs(c.v)) << c.text;
    }
}

TEST(NumberText, GFixedRoundingAndGrouping) {
    EXPECT_EQ(formats::g_text(0.0001), "0.0001");
    EXPECT_EQ(formats::g_text(1234567.0), "1.23457e+06");
    EXPECT_EQ(formats::g_text(1e-5), "1e-05");
    EXPECT_EQ(formats::g_text(2.5, 3), "2.5");
    EXPECT_EQ(formats::g_text(100.0), "100");

    // Rounding works on the exact binary value: 2.675 is stored just below, 0.125 and 0.375 are
    // exact ties that go to the even digit.
    struct Case {
        double v;
        double rounded;
        const char* fixed;
    };
    // 1.005 is also stored just below its decimal form, so it rounds down to 1.00 and not up to
    // 1.01. The two functions share the rows so that the number and its text cannot drift apart.
    const Case cases[] = {
        {2.675, 2.67, "2.67"},    {0.125, 0.12, "0.12"},    {0.375, 0.38, "0.38"},    {1.005, 1.0, "1.00"},
        {-0.125, -0.12, "-0.12"}, {120.0, 120.0, "120.00"}, {0.1 + 0.2, 0.3, "0.30"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formats::round2(c.v), c.rounded) << c.fixed;
        EXPECT_EQ(formats::fixed_text(c.v), c.fixed);
    }

    struct GroupCase {
        double v;
        int places;
        const char* text;
    };
    // Rounding comes before grouping: 999.999 becomes 1000.00 and only then gets its blank, "1
    // 000.00". With no places, ties go to the even digit, so 0.5 gives "0" and 1.5 gives "2".
    const GroupCase groups[] = {
        {1234567.891, 2, "1 234 567.89"},
        {-1234.5, 2, "-1 234.50"},
        {1500, 0, "1 500"},
        {-12000, 0, "-12 000"},
        {999.999, 2, "1 000.00"},
        {12, 2, "12.00"},
        {0.5, 0, "0"},
        {1.5, 0, "2"},
        {100000, 2, "100 000.00"},
    };
    for (const auto& g : groups) EXPECT_EQ(formats::grouped(g.v, g.places), g.text);

    EXPECT_EQ(formats::money(1234.5, "$"), "$ 1 234.50");
    EXPECT_EQ(formats::money(1234567.5, "₴"), "₴ 1 234 567.50");
    // Two blanks are right here: one is the comma of "грн," turned into a blank, the other
    // separates the currency from the amount.
    EXPECT_EQ(formats::money(-3, "грн,"), "грн  -3.00");
    // Negating a NaN sets its sign bit, which some C libraries print as "-nan"; the text has to be
    // the same without the sign.
    EXPECT_EQ(formats::fixed_text(-std::nan("")), "nan");
    EXPECT_EQ(formats::g_text(-std::nan("")), "nan");
}

// Machine text is the same whatever locale the process is in: the C one, a lab's own (where the C
// library writes 1.5 as "1,5" and reads "1.5" as 1) and the Turkish one (where it upper-cases "i"
// to "i").
TEST(MachineText, WrittenAndReadAlikeUnderEveryLocale) {
    const double inf = std::numeric_limits<double>::infinity();
    for (const char* name : testkit::machine_text_locales) {
        SCOPED_TRACE(name);
        testkit::ScopedLocale locale(name);
        // ASSERT leaves the whole test, so a locale that cannot be set fails it and the remaining
        // ones are not tried. Going on would compare texts made under some other locale and prove
        // nothing.
        ASSERT_TRUE(locale.made()) << locale.why_not();
        // The table is built inside the loop because its texts are produced while it is
        // initialised. Moved above the loop, they would all be made before any of the locales is
        // set.
        const struct {
            std::string got;
            const char* want;
        } written[] = {
            {formats::fixed_text(1141.97), "1141.97"},
            {formats::fixed_text(-0.125), "-0.12"},
            {formats::fixed_text(1e20, 0), "100000000000000000000"},
            {formats::g_text(1234567.0), "1.23457e+06"},
            {formats::g_text(0.1 + 0.2, 15), "0.3"},
            {formats::g_text(2.5, 0), "2"},
            {formats::float_text(0.03125), "0.03125"},
            {formats::grouped(1141.97), "1 141.97"},
            {formats::grouped(-1234567.891), "-1 234 567.89"},
            {formats::money(20, "UAH"), "UAH 20.00"},
            {formats::money(1234.5, "₴"), "₴ 1 234.50"},
            {formats::json_compact(json{{"total", 1141.97}, {"qty", 2}}), "{\"total\": 1141.97, \"qty\": 2}"},
            {formats::stored_text(0.1 + 0.2, "", formats::RealForm::g15), "0.3"},
            {formats::ascii_upper("create table if not exists; pragma foreign_keys"),
             "CREATE TABLE IF NOT EXISTS; PRAGMA FOREIGN_KEYS"},
            {formats::ascii_lower("TRANSFER-ENCODING: CHUNKED"), "transfer-encoding: chunked"},
            {formats::ascii_upper("i\xC4\xB1"), "I\xC4\xB1"},  // bytes above 0x7F stay as they are
            {formats::upper("insert"), "INSERT"},
        };
        for (const auto& w : written) EXPECT_EQ(w.got, w.want);

        EXPECT_EQ(formats::round2(2.675), 2.67);
        EXPECT_EQ(formats::round2(1141.9651), 1141.97);
        // std::from_chars reports overflow and underflow with the same error code, so the reader
        // has to tell them apart: 1e-400 becomes zero, 1.5e999 is refused. A zero mantissa stays
        // zero however large its exponent. The sign of -1e-400 is not checked, since -0.0 == 0.0.
        const struct {
            const char* text;
            std::optional<double> value;
        } reals[] = {{"1141.97", 1141.97}, {"1,5", {}},          {"1e-400", 0.0},
                     {"-1e-400", -0.0},    {"1.5e999", {}},      {"0.000e999999999999999999", 0.0},
                     {"2.5E+2", 250.0},    {"1e99999999999", {}}};
        for (const auto& r : reals) EXPECT_EQ(formats::parse_real(r.text), r.value) << r.text;
        EXPECT_EQ(formats::read_decimal("1141,97", 2), 1141.97);
        // JSON differs from parse_real here: a number too large for a double reads as an infinity
        // of its sign instead of failing the whole text.
        const auto parsed = formats::parse_json("[1.5e999, 2.5, -1e400, 1e-400, 7]");
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, json({inf, 2.5, -inf, 0.0, 7}));
        EXPECT_TRUE(formats::ascii_iequal("Transfer-Encoding", "TRANSFER-ENCODING"));
        EXPECT_FALSE(formats::ascii_iequal("chunked", "chunke"));
        EXPECT_TRUE(formats::ascii_istarts_with("ok [uidvalidity 7]", "OK [UIDVALIDITY "));
        // Under a single-byte code page 0xC1 can be a letter and 0xA0 the no-break blank; a
        // classification that asked the process locale would fail on these two.
        EXPECT_FALSE(formats::ascii_alpha('\xC1'));
        EXPECT_FALSE(formats::ascii_space('\xA0'));
    }
}

TEST(NumberReading, StrictIntegersAndReals) {
    struct IntCase {
        const char* text;
        std::optional<long long> value;
    };
    // Leading zeros do not mean octal: "0009000" is 9000. The last row has 20 digits, more than a
    // 64-bit integer holds, and must be refused rather than wrapped or clamped.
    const IntCase ints[] = {
        {"18", 18},    {" -7 ", -7},  {"+3", 3},   {"0009000", 9000}, {"", {}},
        {" ", {}},     {"-", {}},     {"1.0", {}}, {"1e3", {}},       {"0x1F", {}},
        {"1 000", {}}, {"1_000", {}}, {"abc", {}}, {"+-1", {}},       {"99999999999999999999", {}},
    };
    for (const auto& c : ints) EXPECT_EQ(formats::parse_int(c.text), c.value) << '"' << c.text << '"';

    struct RealCase {
        const char* text;
        std::optional<double> value;
    };
    // A number has to be complete and fill the whole text: "1e" lacks exponent digits, and
    // "12.5abc" is not read as its valid beginning 12.5.
    const RealCase reals[] = {
        {"12.5", 12.5},  {".5", 0.5},  {"5.", 5.0}, {"-1e-3", -0.001}, {"  150 ", 150.0},
        {"+2E2", 200.0}, {"", {}},     {".", {}},   {"1,5", {}},       {"inf", {}},
        {"nan", {}},     {"0x10", {}}, {"1e", {}},  {"1e999", {}},     {"12.5abc", {}},
    };
    for (const auto& c : reals) EXPECT_EQ(formats::parse_real(c.text), c.value) << '"' << c.text << '"';

    EXPECT_EQ(formats::json_to_int(json(9000)), 9000);
    EXPECT_EQ(formats::json_to_int(json(9000.9)), 9000);
    EXPECT_EQ(formats::json_to_int(json(-3.7)), -3);
    EXPECT_EQ(formats::json_to_int(json("9000")), 9000);
    // A string is taken whole or not at all, so this does not give the leading 90.
    EXPECT_EQ(formats::json_to_int(json("90a0")), std::nullopt);
    EXPECT_EQ(formats::json_to_int(json(nullptr)), std::nullopt);
    EXPECT_EQ(formats::json_to_int(json::array()), std::nullopt);
}

// What a field takes as typed: the value stored is the one read here, a refused text reads as none.
TEST(NumberReading, TypedDecimalsAndPorts) {
    using F = formats::DecimalFault;
    // Too many decimals are refused, not rounded: "12,555" fails with a limit of 2 and reads as
    // 12.555 with 3. Point and comma count together as separators, so "1.2,3" has one too many. A
    // mark with digits on just one side is enough, but a mark alone has no digits.
    const struct {
        const char* text;
        int decimals;
        std::optional<double> value;
        F fault;
    } decimals[] = {
        {"12,5", 2, 12.5, F::none},      {"12.5", 2, 12.5, F::none},
        {" 7,25 ", 2, 7.25, F::none},    {",5", 2, 0.5, F::none},
        {"12,", 2, 12.0, F::none},       {"0", 2, 0.0, F::none},
        {"12,555", 2, {}, F::decimals},  {"12,555", 3, 12.555, F::none},
        {"1,2,3", 2, {}, F::separators}, {"1.2,3", 2, {}, F::separators},
        {"", 2, {}, F::no_digits},       {",", 2, {}, F::no_digits},
        {"1e3", 2, {}, F::character},    {"-5", 2, {}, F::character},
        {"12 5", 2, {}, F::character},   {"10000000000000000", 2, 1e16, F::none},
    };
    // Both functions run over the same rows because they must agree: a value is present exactly
    // where the fault is none.
    for (const auto& c : decimals) {
        EXPECT_EQ(formats::read_decimal(c.text, c.decimals), c.value) << c.text;
        EXPECT_EQ(formats::decimal_fault(c.text, c.decimals), c.fault) << c.text;
    }
    // The accepted range is 1 to 65535, with both ends and their outer neighbours 0 and 65536 in
    // the table. Leading zeros pass, but white space does not: " 8000" is refused here although
    // parse_int ignores blanks around a number.
    const struct {
        const char* text;
        std::optional<int> port;
    } ports[] = {
        {"8000", 8000}, {"1", 1},      {"65535", 65535}, {"08000", 8000},
        {"", {}},       {"80a", {}},   {"0", {}},        {"99999", {}},
        {"65536", {}},  {" 8000", {}}, {"-1", {}},       {"99999999999999999999", {}},
    };
    for (const auto& c : ports) EXPECT_EQ(formats::read_port(c.text), c.port) << c.text;
}

TEST(JsonText, CompactEscapesEverythingOutsideAscii) {
    json v = json::object();
    // U+1F600 lies above U+FFFF, so it is escaped as a surrogate pair: less 0x10000 it is 0xF600,
    // whose upper ten bits 0x3D give d83d and lower ten 0x200 give de00. The DEL byte 0x7f is
    // ASCII but escaped all the same.
    v["b"] = "Київ \xF0\x9F\x98\x80 é\x7f\"\\\n\x01";
    v["a"] = json::array({1, 2.5, json::object()});
    v["c"] = nullptr;
    v["d"] = true;
    v["e"] = 1e16;
    v["f"] = 1e-5;
    v["g"] = json::array();
    v["h"] = 150.0;
    v["i"] = -42;
    // Keys come out in the order they were inserted, "b" before "a", because json is ordered_json.
    // A whole real keeps its point or exponent (150.0, 1e+16), so that it reads back as a real and
    // not as an integer.
    EXPECT_EQ(formats::json_compact(v),
              "{\"b\": \"\\u041a\\u0438\\u0457\\u0432 \\ud83d\\ude00 \\u00e9\\u007f\\\"\\\\\\n\\u0001\", "
              "\"a\": [1, 2.5, {}], \"c\": null, \"d\": true, \"e\": 1e+16, \"f\": 1e-05, \"g\": [], "
              "\"h\": 150.0, \"i\": -42}");
    EXPECT_EQ(formats::json_compact(json::object()), "{}");
    EXPECT_EQ(formats::json_compact(json("ß")), "\"\\u00df\"");
}

TEST(JsonText, IndentedKeepsUtf8AndOrder) {
    json v = json::object();
    v["z"] = json::array({1, 2.5, json::object()});
    v["b"] = "Київ\t😀";
    v["c"] = json::object({{"x", json::array()}});
    v["a"] = json::array({1, json::array({2})});
    // Empty lists and objects stay on one line as [] and {} at any level. Control characters are
    // escaped even in this form: the tab in "b" becomes \t while the letters and the emoji beside
    // it stay UTF-8.
    EXPECT_EQ(formats::json_indented(v),
              "{\n"
              "    \"z\": [\n"
              "        1,\n"
              "        2.5,\n"
              "        {}\n"
              "    ],\n"
              "    \"b\": \"Київ\\t😀\",\n"
              "    \"c\": {\n"
              "        \"x\": []\n"
              "    },\n"
              "    \"a\": [\n"
              "        1,\n"
              "        [\n"
              "            2\n"
              "        ]\n"
              "    ]\n"
              "}");
    EXPECT_EQ(formats::json_indented(json::object()), "{}");
}

TEST(JsonText, ParseRoundTripAndRefusals) {
    const std::string text = "{\"b\": \"\\u041a\\ud83d\\ude00\", \"a\": 1.0, \"n\": 7, \"l\": [true, null]}";
    auto v = formats::parse_json(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->begin().key(), "b");
    EXPECT_EQ((*v)["b"], "К😀");
    // 1.0 must stay a real and 7 an integer; if the types merged on reading, "a" would be written
    // back as 1.
    EXPECT_TRUE((*v)["a"].is_number_float());
    EXPECT_TRUE((*v)["n"].is_number_integer());
    EXPECT_EQ(formats::json_compact(*v), text);
    EXPECT_EQ(formats::parse_json(formats::json_indented(*v)), v);

    // The byte order mark is refused although nlohmann's parser would skip one. Invalid UTF-8
    // inside a string is an error when reading, whereas the writers replace such bytes.
    for (const char* bad : {"", "{", "{'a': 1}", "[1,]", "\xEF\xBB\xBF{}", "{\"a\": \"\xff\"}", "nul"})
        EXPECT_FALSE(formats::parse_json(bad)) << bad;
}

// NaN and the infinities are written as NaN, Infinity and -Infinity, so they must read back; a
// number too large for a double reads as infinity. Look-alikes stay refused.
TEST(JsonText, NonFiniteNumbersReadBack) {
    struct Case {
        const char* text;
        const char* compact;  // nullptr: refused
    };
    // The special words count outside strings only. An escaped quote does not end a string, so the
    // NaN in the first key of the second row is text; in the third row the backslash is itself
    // escaped, so the string does end and Infinity is a number. Overflowing numbers still obey the
    // JSON grammar: 01e999 and 1.e999 are refused. The integer -0 loses its sign, the real -0.0
    // keeps it.
    const Case cases[] = {
        {"[NaN, Infinity, -Infinity, 1e999, -1E400, 1e-400, 5, \"NaN\", 2.5]",
         "[NaN, Infinity, -Infinity, Infinity, -Infinity, 0.0, 5, \"NaN\", 2.5]"},
        {"{\"a\\\"NaN\": NaN, \"b\": [1, {\"c\": -Infinity}], \"d\": 1e999}",
         "{\"a\\\"NaN\": NaN, \"b\": [1, {\"c\": -Infinity}], \"d\": Infinity}"},
        {"{\"x\": \"\\\\\", \"y\": Infinity}", "{\"x\": \"\\\\\", \"y\": Infinity}"},
        {"NaN", "NaN"},
        {"[-0, -0.0, 1E5]", "[0, -0.0, 100000.0]"},
        {"-NaN", nullptr},
        {"nan", nullptr},
        {"[Infinit]", nullptr},
        {"[NaN1]", nullptr},
        {"[01e999]", nullptr},
        {"[1.e999]", nullptr},
        {"[1e999x]", nullptr},
        {"[Infinity", nullptr},
    };
    for (const auto& c : cases) {
        auto v = formats::parse_json(c.text);
        if (!c.compact) {
            EXPECT_FALSE(v) << c.text;
            continue;
        }
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(formats::json_compact(*v), c.compact) << c.text;
    }
    auto v = formats::parse_json(formats::json_indented(json::array({std::nan(""), -INFINITY, 1.5})));
    ASSERT_TRUE(v);
    // NaN is unequal to itself, so comparing the whole array with the original would fail even
    // when the reading is right; the elements are checked one at a time.
    EXPECT_TRUE(std::isnan((*v)[0].get<double>()));
    EXPECT_EQ((*v)[1].get<double>(), -INFINITY);
    EXPECT_EQ((*v)[2].get<double>(), 1.5);
}

TEST(Dates, FixedFormsWriteAndRead) {
    // Every field except the year has one digit, so a missing zero pad shows in the texts below.
    formats::DateTime dt{2024, 3, 7, 9, 5, 4};
    EXPECT_EQ(formats::format_date(dt, "%Y-%m-%d"), "2024-03-07");
    EXPECT_EQ(formats::format_date(dt, "%d.%m.%Y"), "07.03.2024");
    EXPECT_EQ(formats::format_date(dt, "%Y-%m-%d %H:%M"), "2024-03-07 09:05");
    EXPECT_EQ(formats::format_date(dt, "%y%m%d%H%M%S"), "240307090504");
    std::vector<std::string> months = {"січня", "лютого", "березня", "квітня", "травня",    "червня",
                                       "липня", "серпня", "вересня", "жовтня", "листопада", "грудня"};
    EXPECT_EQ(formats::format_date(dt, "%d %B %Y", months), "07 березня 2024");

    EXPECT_EQ(formats::parse_date("2024-03-07", "%Y-%m-%d"), (formats::DateTime{2024, 3, 7}));
    EXPECT_EQ(formats::parse_date("7.3.2024", "%d.%m.%Y"), (formats::DateTime{2024, 3, 7}));
    // With no separators, the one-or-two-digit fields must take two digits whenever they can: 24
    // 03 07 09 05 04. Taking one digit would shift all that follows.
    EXPECT_EQ(formats::parse_date("240307090504", "%y%m%d%H%M%S"), dt);
    EXPECT_EQ(formats::parse_date("2024-02-29 23:59", "%Y-%m-%d %H:%M"),
              (formats::DateTime{2024, 2, 29, 23, 59, 0}));
    // The rows cover a day and a month that do not exist, a two-digit year where %Y wants four, a
    // trailing blank, wrong separators and an empty text.
    for (const char* bad :
         {"2023-02-29", "2024-13-01", "2024-00-10", "24-03-07", "2024-03-07 ", "2024/03/07", ""})
        EXPECT_FALSE(formats::parse_date(bad, "%Y-%m-%d")) << bad;
    EXPECT_FALSE(formats::parse_date("2024-03-07 24:00", "%Y-%m-%d %H:%M"));
}

TEST(Calendar, DaysInMonth) {
    struct Case {
        // 2000 is a leap year because 400 divides it; 2100 is not, because 100 divides it and 400
        // does not.
        int year, month, days;
    } cases[] = {{2024, 1, 31}, {2024, 2, 29}, {2023, 2, 28}, {2000, 2, 29},
                 {2100, 2, 28}, {2025, 4, 30}, {2025, 12, 31}};
    for (const Case& c : cases)
        EXPECT_EQ(formats::days_in_month(c.year, c.month), c.days) << c.year << "-" << c.month;
}

TEST(Calendar, MonthsAndTheirShifts) {
    using formats::DateTime;
    using formats::MonthBounds;
    using formats::Period;
    const DateTime now{2024, 2, 10, 14, 30, 5};
    // The end is the last day itself at 00:00, not the first of the next month, so a moment later
    // on 29 February lies after it. With time_of_now both ends carry 14:30:05.
    EXPECT_EQ(formats::month_of(now, MonthBounds::midnight), (Period{{2024, 2, 1}, {2024, 2, 29}}));
    EXPECT_EQ(formats::month_of(now, MonthBounds::time_of_now),
              (Period{{2024, 2, 1, 14, 30, 5}, {2024, 2, 29, 14, 30, 5}}));
    // The start's day and time play no part: 31 January plus one month is the whole of February
    // and does not spill into March. Going back 15 months from March 2024 crosses two year ends:
    // twelve lead to March 2023, three more to December 2022.
    struct Case {
        DateTime start;
        int delta;
        Period month;
    } cases[] = {
        {{2024, 2, 10}, 0, {{2024, 2, 1}, {2024, 2, 29}}},
        {{2024, 1, 31}, 1, {{2024, 2, 1}, {2024, 2, 29}}},
        {{2024, 12, 5}, 1, {{2025, 1, 1}, {2025, 1, 31}}},
        {{2024, 1, 5}, -1, {{2023, 12, 1}, {2023, 12, 31}}},
        {{2024, 3, 5}, -15, {{2022, 12, 1}, {2022, 12, 31}}},
        {{2024, 3, 5, 23, 59}, 24, {{2026, 3, 1}, {2026, 3, 31}}},
    };
    for (const Case& c : cases) EXPECT_EQ(formats::shift_month(c.start, c.delta), c.month) << c.delta;
}

TEST(Calendar, PageCount) {
    // A started page counts as a page: 51 rows of 50 give 2. No rows still give one page, and so
    // does a page size of 0, which must not be divided by.
    struct Case {
        std::size_t rows;
        int page_size, pages;
    } cases[] = {{0, 50, 1},  {1, 50, 1},  {50, 50, 1}, {51, 50, 2},
                 {20, 20, 1}, {21, 20, 2}, {41, 20, 3}, {5, 0, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(formats::page_count(c.rows, c.page_size), c.pages) << c.rows << "/" << c.page_size;
}

TEST(UnicodeText, CaseMappingTrimAndSplit) {
    EXPECT_EQ(formats::upper("straße"), "STRASSE");
    EXPECT_EQ(formats::upper("ґанок їжак"), "ҐАНОК ЇЖАК");
    EXPECT_EQ(formats::lower("ПРИВІТ Ї"), "привіт ї");
    // The form of sigma depends on its place in the word, so lower-casing needs the whole text and
    // cannot go one character at a time.
    EXPECT_EQ(formats::lower("ΟΔΟΣ"), "οδος");  // final sigma

    EXPECT_EQ(formats::trim("\u00a0\u2003 Київ  \t\n\u3000"), "Київ");
    EXPECT_EQ(formats::trim("   "), "");
    EXPECT_EQ(formats::trim("a b"), "a b");
    // A run of mixed blanks separates once, and blanks at the ends give no empty parts.
    EXPECT_EQ(formats::split_ws("  Іван\u00a0 Петрович\tКоваль \n"),
              (std::vector<std::string>{"Іван", "Петрович", "Коваль"}));
    EXPECT_TRUE(formats::split_ws(" \u2003 ").empty());
}

// Text that is not valid UTF-8 is read byte by byte: each byte that does not start a complete,
// well-formed sequence stands for one U+FFFD, and the bytes after it are read afresh. The JSON
// writers print that character; trimming and splitting keep such bytes as they are.
TEST(UnicodeText, InvalidSequencesReadOneByteAtATime) {
    struct Case {
        std::string name, text, compact, indented;
    };
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
    // In "cut-short sequence before ASCII" E2 asks for two more bytes but z follows 82, so E2 and
    // 82 are replaced one by one and z survives. In "valid after invalid" the first C3 has no
    // continuation byte; the second joins A9 and reads as é.
    const Case cases[] = {
        {"lone continuation byte", "a\x80z", "\"a\\ufffdz\"", "\"a" + r + "z\""},
        {"cut-short sequence before ASCII", "a\xE2\x82z", "\"a\\ufffd\\ufffdz\"", "\"a" + r + r + "z\""},
        {"cut-short sequence at the end", "\xF0\x9F\x98", "\"\\ufffd\\ufffd\\ufffd\"",
         "\"" + r + r + r + "\""},
        {"overlong form", "\xC0\xAF", "\"\\ufffd\\ufffd\"", "\"" + r + r + "\""},
        {"overlong three bytes", "\xE0\x80\xAF", "\"\\ufffd\\ufffd\\ufffd\"", "\"" + r + r + r + "\""},
        {"surrogate", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\"", "\"" + r + r + r + "\""},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"",
         "\"" + r + r + r + r + "\""},
        {"lead byte F5", "\xF5\x80", "\"\\ufffd\\ufffd\"", "\"" + r + r + "\""},
        {"byte FF", "\xFF", "\"\\ufffd\"", "\"" + r + "\""},
        {"valid after invalid", "\xC3\xC3\xA9", "\"\\ufffd\\u00e9\"", "\"" + r + "\xC3\xA9\""},
        {"largest code point", "\xF4\x8F\xBF\xBF", "\"\\udbff\\udfff\"", "\"\xF4\x8F\xBF\xBF\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formats::json_compact(formats::json(c.text)), c.compact);
        EXPECT_EQ(formats::json_indented(formats::json(c.text)), c.indented);
        EXPECT_EQ(formats::trim(" " + c.text + "\u00a0"), c.text);
        // The separator's own first byte, E2, directly follows the bad bytes; a decoder that let a
        // cut-short sequence swallow it would miss the blank and return one part.
        EXPECT_EQ(formats::split_ws(c.text + "\u2003" + c.text), (std::vector<std::string>{c.text, c.text}));
    }
}

}  // namespace

// Nesting is refused beyond the fixed depth before any tree is built; brackets inside strings do
// not count.
TEST(JsonText, NestingBeyondTheLimitIsRefused) {
    auto nested = [](int levels, const std::string& open, const std::string& close) {
        std::string text;
        for (int i = 0; i < levels; ++i) text += open;
        text += "1";
        for (int i = 0; i < levels; ++i) text += close;
        return text;
    };
    struct Case {
        std::string text;
        bool read;
    };
    const int limit = formats::max_json_depth;
    // The limit itself is read and one level more is refused, for lists and objects alike. The
    // last two rows put 1000 brackets inside a string; the second starts it with an escaped quote,
    // so a depth count that ended the string there would wrongly refuse the text.
    const Case cases[] = {
        {nested(limit, "[", "]"), true},
        {nested(limit + 1, "[", "]"), false},
        {nested(limit, "{\"a\": ", "}"), true},
        {nested(limit + 1, "{\"a\": ", "}"), false},
        {"{\"order_num\": \"1\", \"x\": " + nested(30000, "[", "]") + "}", false},
        {nested(30000, "[", ""), false},  // cut short, far too deep all the same
        {"[\"" + std::string(1000, '[') + "\"]", true},
        {"[\"\\\"" + std::string(1000, '{') + "\"]", true},
    };
    for (const Case& c : cases) {
        std::string error;
        auto v = formats::parse_json(c.text, &error);
        EXPECT_EQ(v.has_value(), c.read) << c.text.substr(0, 80);
        // Just the two rows with 30000 levels are long enough to get here. One of them is never
        // closed, yet the error must name the depth, because the depth is counted before any
        // syntax is parsed.
        if (!c.read && c.text.size() > 1000)
            EXPECT_EQ(error, "nested deeper than " + std::to_string(limit) + " levels");
    }
    std::string error;
    EXPECT_FALSE(formats::parse_json("{\"a\": ", &error));
    // A shallow text with broken syntax passes the depth count and gets the parser's own message.
    EXPECT_NE(error.find("parse error"), std::string::npos) << error;
}

// A value built in memory may be deeper than anything read from outside: both writers walk it
// without recursion (the indented form only at a depth whose indentation fits in memory).
TEST(JsonText, WritersTakeAnyDepth) {
    auto build = [](int levels) {
        // The tree is built from the outside in with a moving pointer. Each container gets its one
        // child before the pointer steps into that child and is not touched again, so no later
        // insertion moves storage the pointer refers to.
        json deep = json::array();
        json* innermost = &deep;
        for (int i = 1; i < levels; ++i) {
            innermost->push_back(json::object());
            innermost = &(*innermost)[0];
            (*innermost)["k"] = json::array();
            innermost = &(*innermost)["k"];
        }
        innermost->push_back("ß");
        // The local is moved or elided on return, not copied; at this depth the library's
        // recursive copy could exhaust the stack.
        return deep;
    };
    const int levels = 200000;
    const std::string compact = formats::json_compact(build(levels));
    EXPECT_EQ(compact.size(), static_cast<size_t>(levels) * 2 + (levels - 1) * 7 + 8);
    EXPECT_EQ(compact.substr(0, 16), "[{\"k\": [{\"k\": [{");
    // The innermost list takes 10 characters, and after it come levels - 1 closing pairs of 2
    // each, which fixes its position counted from the end.
    EXPECT_EQ(compact.find("[\"\\u00df\"]}]"), compact.size() - (levels - 1) * 2 - 10);
    // Indentation grows with the square of the depth. At 400 levels the innermost text stands
    // behind 799 containers, or 3196 blanks; at 200000 levels that one line would need about 1.6
    // million.
    const std::string indented = formats::json_indented(build(400));
    EXPECT_EQ(indented.substr(0, 23), "[\n    {\n        \"k\": [\n");
    EXPECT_EQ(indented.substr(indented.size() - 8), "\n    }\n]");
    EXPECT_NE(indented.find("\"\u00df\""), std::string::npos);
}

TEST(Tsv, SplitsLinesAndCellsAsPasted) {
    using Lines = std::vector<std::vector<std::string>>;
    struct Case {
        const char* text;
        Lines want;
    };
    // Empty input still gives one line with one empty cell, and a blank line in the middle is
    // kept, so the rows after it hold their position.
    const Case cases[] = {
        {"", {{""}}},
        {"A", {{"A"}}},
        {"A\tB\nC\tD", {{"A", "B"}, {"C", "D"}}},
        {"A\tB\r\nC\r\n", {{"A", "B"}, {"C"}, {""}}},  // CR/LF ends a line; the last one adds an empty line
        {"A\r\rB", {{"AB"}}},                          // a lone CR ends nothing
        {"A\t\tC", {{"A", "", "C"}}},
        {"A\tB\t", {{"A", "B", ""}}},  // a trailing tab is a last empty cell
        {"\tB", {{"", "B"}}},
        {"A\n\nB", {{"A"}, {""}, {"B"}}},
        {"\"A\tB\"\tC", {{"\"A", "B\"", "C"}}},  // quotes are text
        {" A \t B ", {{" A ", " B "}}},          // nothing is trimmed
        {"Віск\tг", {{"Віск", "г"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(formats::split_tsv(c.text), c.want) << c.text;
}

TEST(StoredText, EachKindOfCellReadsAsShown) {
    using formats::RealForm;
    using formats::StoredValue;
    struct Case {
        StoredValue value;
        const char* null_text;
        RealForm real;
        const char* want;
    };
    // The null text applies to a NULL cell alone. 0.1 + 0.2 needs 17 digits to read back as the
    // same double; g15 keeps 15 and drops the trailing zeros, which leaves 0.3, a neighbouring but
    // different number.
    const Case cases[] = {
        {std::string("Crown"), "", RealForm::shortest, "Crown"},
        {std::string(""), "None", RealForm::shortest, ""},   // an empty text is no NULL
        {std::string("12.50"), "", RealForm::g15, "12.50"},  // a text keeps its form
        {42LL, "", RealForm::shortest, "42"},
        {-7LL, "", RealForm::g15, "-7"},
        {150.0, "", RealForm::shortest, "150.0"},
        {150.0, "", RealForm::g15, "150"},
        {0.1 + 0.2, "", RealForm::shortest, "0.30000000000000004"},
        {0.1 + 0.2, "", RealForm::g15, "0.3"},
        {1e16, "", RealForm::shortest, "1e+16"},
        {StoredValue{}, "", RealForm::shortest, ""},
        {StoredValue{}, "None", RealForm::shortest, "None"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formats::stored_text(c.value, c.null_text, c.real), c.want) << c.want;
}
