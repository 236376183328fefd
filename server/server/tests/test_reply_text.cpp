// A statement's reply written straight from its values is, byte for byte, the text the JSON library
// writes for the same reply: over values of every kind, odd texts and broken UTF-8 among them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <memory>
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

struct Replies {
    std::string written;       // by the server's writer, from the rows where the statement holds them
    std::string through_tree;  // the same statement's values, written by the library
};

// `rows` stored in a table of their own and read back by one statement, its rows handed to the
// writer where they lie; the library writes the values the same statement gives.
Replies replies(const std::vector<std::string>& columns, const std::vector<std::vector<Value>>& rows,
                std::optional<long long> lastrowid, long long rowcount) {
    server::detail::StatementReplyWriter writer(columns);
    std::vector<std::vector<Value>> read_back;
    if (!rows.empty()) {
        sqlite3* db = nullptr;
        sqlite3_open(":memory:", &db);
        std::unique_ptr<sqlite3, decltype(&sqlite3_close)> held(db, sqlite3_close);
        std::string create = "CREATE TABLE t (", marks;
        for (std::size_t i = 0; i < rows.front().size(); ++i) {
            create += (i ? ", c" : "c") + std::to_string(i);
            marks += i ? ",?" : "?";
        }
        database::run_statement(db, create + ")", {});
        database::run_statement(db, "BEGIN", {});
        {
            database::PreparedStatement insert(db, "INSERT INTO t VALUES (" + marks + ")");
            for (const auto& row : rows) insert.run(row);
        }
        database::run_statement(db, "COMMIT", {});
        database::PreparedStatement select(db, "SELECT * FROM t ORDER BY rowid");
        read_back = select.run({}).rows;
        select.run_columns({}, 0, [&](const database::RowColumns& row) { writer.add_row(row); });
    }
    return {std::move(writer).finish(lastrowid, rowcount),
            through_a_tree(columns, read_back, lastrowid, rowcount)};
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
    Replies all = replies(columns, rows, std::nullopt, -1);
    EXPECT_EQ(all.written, all.through_tree);
    for (const Value& v : values) {
        SCOPED_TRACE(v.is_text() ? v.as_text() : "a number");
        Replies one = replies({"v"}, {{v}}, 7, 1);
        EXPECT_EQ(one.written, one.through_tree);
    }
    // No columns and no rows (a statement that changes rows).
    EXPECT_EQ(replies({}, {}, 12, 3).written, through_a_tree({}, {}, 12, 3));
    EXPECT_EQ(replies({}, {}, std::nullopt, -1).written,
              R"({"columns":[],"rows":[],"lastrowid":null,"rowcount":-1})");
    // A blob's bytes are written as a text, as a value read from it is.
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> held(db, sqlite3_close);
    database::PreparedStatement blobs(db, "SELECT x'41c3a9', x'ff00', x'', CAST('Zr' AS BLOB)");
    server::detail::StatementReplyWriter writer({"a", "b", "c", "d"});
    blobs.run_columns({}, 0, [&](const database::RowColumns& row) { writer.add_row(row); });
    EXPECT_EQ(std::move(writer).finish(std::nullopt, -1),
              through_a_tree({"a", "b", "c", "d"}, blobs.run({}).rows, std::nullopt, -1));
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
        const Replies one = replies({"t"}, {{text}}, std::nullopt, -1);
        ASSERT_EQ(one.written, one.through_tree) << "text of " << text.size() << " bytes";
    }
}

// A large reply goes on in batches written beside the statement's run: its text is still the
// library's, rows in order, whatever their width; a reply refused half way (larger than the cap)
// ends its helpers without a text.
TEST(ReplyText, ALargeReplyWrittenInBatchesIsTheLibrarysText) {
    std::mt19937 random(7);
    const std::vector<Value> kinds = {
        Value(), 42, -7, 12.5, 1e16, "Коронка «Zr»", "quote \" and \\", "\xff broken", std::string(300, 'x')};
    struct Case {
        const char* what;
        std::size_t columns, rows;
        bool long_texts = false;  // every value but the first a text of 300 bytes
    };
    for (const Case& c : {Case{"narrow rows", 1, 300'000}, Case{"report-wide rows", 22, 30'000},
                          Case{"rows wider than a batch", 2'000, 8, true}}) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<Value>> rows(c.rows);
        for (std::size_t r = 0; r < c.rows; ++r) {
            rows[r].push_back(static_cast<long long>(r));  // the order is seen in the text
            for (std::size_t i = 1; i < c.columns; ++i)
                rows[r].push_back(c.long_texts ? kinds.back() : kinds[random() % kinds.size()]);
        }
        std::vector<std::string> columns;
        for (std::size_t i = 0; i < c.columns; ++i) columns.push_back("c" + std::to_string(i));
        const Replies large = replies(columns, rows, std::nullopt, -1);
        ASSERT_GT(large.written.size(), std::size_t{2} << 20) << "large enough to go in batches";
        EXPECT_TRUE(large.written == large.through_tree);
    }
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> held(db, sqlite3_close);
    database::PreparedStatement many(db,
                                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT "
                                     "400000) SELECT i, 'yyyy' FROM n");
    server::detail::StatementReplyWriter refused({"i", "y"});
    EXPECT_THROW(many.run_columns({}, std::size_t{4} << 20,
                                  [&](const database::RowColumns& row) { refused.add_row(row); }),
                 database::DatabaseError);
}
