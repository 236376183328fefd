// A large statement's reply is read in pieces side by side: whatever the reply holds, the rows, the
// names, the counts and any error are those that one reader of the whole text gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "database/connection_internal.h"

namespace {

using database::detail::read_statement_reply;
using database::detail::replies_read_in_pieces;
using database::detail::reply_pieces;

constexpr std::size_t kBudget = database::MAX_REPLY_MEMORY;

// Rows as the server writes them, one after another, until the text has `bytes`; texts that look
// like the reply's own parts ("],[", "\"rows\":[", escaped quotes and back slashes) among them.
std::string rows_text(std::size_t bytes, const std::function<std::string(std::size_t)>& row) {
    std::string text;
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        if (i) text += ',';
        text += row(i);
    }
    return text;
}

std::string mixed_row(std::size_t i) {
    static const char* texts[] = {
        R"("Crown")",
        R"("a],[b")",
        R"("\"rows\":[[1],[2]]")",
        R"("back \\ slash\\")",
        R"("quote \" inside")",
        R"("Коронка металокераміка")",
        R"("tab\tnew\nline")",
        R"("\u0001")",
        R"("ends with ],[")",
        R"("[")",
    };
    return "[" + std::to_string(i) + ",-" + std::to_string(i * 7) + ",12.5,1e+16,null,true,false," +
           texts[i % 10] + "," + texts[(i * 3) % 10] + "]";
}

const std::string kColumns = R"("columns":["id","neg","price","big","none","yes","no","t1","t2"])";
const std::string kTail = R"("lastrowid":null,"rowcount":-1)";

std::string reply(const std::string& rows) {
    return "{" + kColumns + ",\"rows\":[" + rows + "]," + kTail + "}";
}

// What a reader gives: the rows as text, or the error's text.
struct Reading {
    std::string what;
    bool operator==(const Reading&) const = default;
};

Reading read(const std::string& text, bool named, bool in_pieces, std::size_t budget = kBudget) {
    try {
        database::detail::StatementReply r =
            read_statement_reply(text, named, budget, text.size(), in_pieces);
        std::string what = "columns";
        for (const std::string& c : r.columns) what += " " + c;
        what += "; rowcount " + std::to_string(r.rowcount) + "; lastrowid " +
                (r.lastrowid ? std::to_string(*r.lastrowid) : std::string("none")) + "; rows " +
                std::to_string(r.rows.size()) + "\n";
        for (const database::Row& row : r.rows) {
            what += row.named() ? "named:" : "plain:";
            for (const database::Value& v : row)
                what += v.is_null()   ? "|null"
                        : v.is_int()  ? "|i" + std::to_string(v.as_int())
                        : v.is_real() ? "|r" + std::to_string(v.as_real())
                                      : "|t" + v.as_text();
            what += "\n";
        }
        if (named && !r.rows.empty()) what += "last id by name " + r.rows.back()["id"].text_or("?") + "\n";
        return {what};
    } catch (const std::exception& e) {
        return {std::string("error: ") + e.what()};
    }
}

TEST(ReplyPieces, AreReadAsOneReaderReadsTheWholeText) {
    constexpr std::size_t MiB = 1u << 20;
    const std::string mixed = rows_text(6 * MiB, mixed_row);
    struct Case {
        const char* what;
        std::string text;
        bool named;
        bool in_pieces;  // read in pieces (otherwise the whole reader reads it, as it always did)
        std::size_t budget = kBudget;
    };
    const Case cases[] = {
        {"mixed values, plain rows", reply(mixed), false, true},
        {"mixed values, named rows", reply(mixed), true, true},
        {"the rows before the names and the counts",
         "{\"rows\":[" + mixed + "]," + kTail + "," + kColumns + "}", true, true},
        {"rows of one value",
         reply(rows_text(6 * MiB, [](std::size_t i) { return "[" + std::to_string(i) + "]"; })), false, true},
        {"a second list of rows, which the whole reader takes",
         "{" + kColumns + ",\"rows\":[" + mixed + "],\"rows\":[[1],[2]]," + kTail + "}", false, false},
        {"a list of rows that is not the reply's rows",
         "{" + kColumns + ",\"rows\":[],\"other\":[" + mixed + "]," + kTail + "}", false, false},
        {"blanks between the parts, as another server may write",
         "{" + kColumns + ", \"rows\": [" + mixed + "], " + kTail + "}", false, false},
        {"a row broken near the end", reply(mixed + ",[1,tru]"), false, false},
        {"a value that is not a row near the end", reply(mixed + ",5,[1]"), false, false},
        {"a row nested in a row near the end", reply(mixed + ",[[1]]"), false, false},
        {"a text left open near the end", reply(mixed + ",[\"open]]}"), false, false},
        {"no row count", "{" + kColumns + ",\"rows\":[" + mixed + "],\"lastrowid\":null}", false, false},
        {"more than the budget", reply(mixed), false, false, 40 * MiB},
    };
    for (const Case& c : cases) {
        const std::uint64_t before = replies_read_in_pieces();
        const Reading pieces = read(c.text, c.named, true, c.budget);
        EXPECT_EQ(replies_read_in_pieces() - before, c.in_pieces ? 1u : 0u) << c.what;
        const Reading whole = read(c.text, c.named, false, c.budget);
        EXPECT_EQ(pieces.what.size(), whole.what.size()) << c.what;
        EXPECT_TRUE(pieces == whole) << c.what << "\npieces: " << pieces.what.substr(0, 300)
                                     << "\nwhole: " << whole.what.substr(0, 300);
        if (c.in_pieces) {
            EXPECT_GT(reply_pieces(c.text), 1u) << c.what;
        }
    }
}

// The same text whatever the cores: a large reply is cut only between rows, at most one piece a
// core, and a small one is read whole.
TEST(ReplyPieces, AreCutBetweenRowsOnly) {
    EXPECT_EQ(reply_pieces(reply(rows_text(1u << 20, mixed_row))), 1u);
    const std::size_t pieces = reply_pieces(reply(rows_text(32u << 20, mixed_row)));
    EXPECT_GT(pieces, 1u);
    EXPECT_LE(pieces, std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
}

}  // namespace

// The guard that watches a reply as it arrives holds its limits at their very bounds, however the
// reply is cut into the pieces it arrives in.
TEST(ReplyGuard, HoldsItsLimitsAtTheirBoundsHoweverTheReplyArrives) {
    using database::detail::MAX_REPLY_DEPTH;
    using database::detail::MAX_REPLY_TOKEN_BYTES;
    const std::string row_start = R"({"columns":["v"],"rows":[[)", row_end = R"(]],"rowcount":-1})";
    struct Case {
        const char* what;
        std::string text;
        bool kept;
    };
    const Case cases[] = {
        {"a number of the longest run", row_start + std::string(MAX_REPLY_TOKEN_BYTES, '7') + row_end, true},
        {"a number one byte longer", row_start + std::string(MAX_REPLY_TOKEN_BYTES + 1, '7') + row_end,
         false},
        {"runs of the longest between marks",
         row_start + std::string(MAX_REPLY_TOKEN_BYTES, '7') + "," + std::string(MAX_REPLY_TOKEN_BYTES, '8') +
             row_end,
         true},
        {"texts that hold marks and escapes",
         row_start + R"("a]b,c:d{e\"f\\",")" + std::string(MAX_REPLY_TOKEN_BYTES * 2, '[') + "\"" + row_end,
         true},
        {"the deepest nesting", std::string(MAX_REPLY_DEPTH, '[') + std::string(MAX_REPLY_DEPTH, ']'), true},
        {"one level deeper", std::string(MAX_REPLY_DEPTH + 1, '[') + std::string(MAX_REPLY_DEPTH + 1, ']'),
         false},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {c.text.size(), std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
            database::detail::ReplyGuard guard;
            bool kept = true;
            for (std::size_t at = 0; at < c.text.size() && kept; at += piece)
                kept = guard.feed(std::string_view(c.text).substr(at, piece));
            EXPECT_EQ(kept, c.kept) << c.what << ", in pieces of " << piece << ": " << guard.why();
        }
    }
}
