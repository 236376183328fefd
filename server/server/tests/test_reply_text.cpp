// A statement's reply written straight from its values is, byte for byte, the text the JSON library
// writes for the same reply: over values of every kind, odd texts and broken UTF-8 among them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "server/server_internal.h"

namespace {

using ordered_json = nlohmann::ordered_json;
using database::Value;

// The reply as the server wrote it before: a tree of the values, dumped.
std::string through_a_tree(const std::vector<std::string>& columns,
                           const std::vector<std::vector<Value>>& rows, std::optional<long long> lastrowid,
                           long long rowcount) {
    auto to_json = [](const Value& v) -> ordered_json {
        if (v.is_null()) return nullptr;
        if (v.is_int()) return v.as_int();
        if (v.is_real()) return v.as_real();
        return v.as_text();
    };
    ordered_json reply;
    reply["columns"] = columns;
    ordered_json list = ordered_json::array();
    for (const auto& row : rows) {
        ordered_json items = ordered_json::array();
        for (const auto& v : row) items.push_back(to_json(v));
        list.push_back(std::move(items));
    }
    reply["rows"] = std::move(list);
    reply["lastrowid"] = lastrowid ? ordered_json(*lastrowid) : ordered_json(nullptr);
    reply["rowcount"] = rowcount;
    return reply.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string written(const std::vector<std::string>& columns, const std::vector<std::vector<Value>>& rows,
                    std::optional<long long> lastrowid, long long rowcount) {
    server::detail::StatementReplyWriter writer(columns);
    for (const auto& row : rows) writer.add_row(row);
    return std::move(writer).finish(lastrowid, rowcount);
}

}  // namespace

TEST(ReplyText, EveryKindOfValueIsWrittenAsTheLibraryWritesIt) {
    const std::vector<Value> values = {
        Value(),
        0,
        -1,
        std::numeric_limits<long long>::max(),
        std::numeric_limits<long long>::min(),
        0.0,
        -0.0,
        150.0,
        12.5,
        0.1,
        1e-05,
        1e16,
        1.7976931348623157e308,
        5e-324,
        -123456.789,
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(),
        "",
        "Crown",
        "Коронка «Zr» 😀",
        "quote \" backslash \\ slash / tab \t nl \n cr \r ff \f bs \b",
        std::string("nul \0 inside", 12),
        "\x01\x1f\x7f",
        "\xc3\x28",                        // a lead byte without its continuation
        "\xe0\x80\xaf",                    // an overlong form
        "\xed\xa0\x80",                    // a surrogate
        "\xf4\x90\x80\x80",                // above U+10FFFF
        "\xf0\x9f\x98",                    // cut short at the end
        "ok \xff then \xc3\xa9 \xe2\x82",  // broken in several places
        "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",  // the edges
    };
    std::vector<std::vector<Value>> rows;
    for (const Value& v : values) rows.push_back({v, v});
    const std::vector<std::string> columns = {"a", "Пацієнт \"x\"\n"};
    EXPECT_EQ(written(columns, rows, std::nullopt, -1), through_a_tree(columns, rows, std::nullopt, -1));
    for (const Value& v : values) {
        SCOPED_TRACE(v.is_text() ? v.as_text() : "a number");
        EXPECT_EQ(written({"v"}, {{v}}, 7, 1), through_a_tree({"v"}, {{v}}, 7, 1));
    }
    // No columns and no rows (a statement that changes rows).
    EXPECT_EQ(written({}, {}, 12, 3), through_a_tree({}, {}, 12, 3));
    EXPECT_EQ(written({}, {}, std::nullopt, -1),
              R"({"columns":[],"rows":[],"lastrowid":null,"rowcount":-1})");
}

// Random texts of bytes of every value: the written text never differs from the library's.
TEST(ReplyText, RandomBytesAreWrittenAsTheLibraryWritesThem) {
    std::mt19937 random(46);
    const std::string pieces[] = {"a",    "\"",           "\\",       "\n",       "\x01", "\xc3",
                                  "\xa9", "\xe2\x82\xac", "\xf0\x9f", "\x98\x80", "\xed", "\xa0",
                                  "\xff", "\x7f",         "\xc0",     "\xf4"};
    for (int i = 0; i < 5000; ++i) {
        std::string text;
        const int n = static_cast<int>(random() % 12);
        for (int k = 0; k < n; ++k) text += pieces[random() % std::size(pieces)];
        ASSERT_EQ(written({"t"}, {{text}}, std::nullopt, -1),
                  through_a_tree({"t"}, {{text}}, std::nullopt, -1))
            << "text of " << text.size() << " bytes";
    }
}
