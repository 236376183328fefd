// The client of the server against a hostile one on loopback: replies nested a million deep, a
// quarter of a gigabyte that never ends, refusals of that size. Each is refused with a short text
// and within a bound of memory, and the program goes on.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "database/database.h"
#include "testkit/hostile_http.h"
#include "testkit/memory.h"

using database::RemoteDatabaseConnection;
using database::RemoteError;
using database::RemoteTiming;
using testkit::HostileAnswer;

namespace {

// Far past the 32 levels that the expected errors name, so a reader that recursed once a level
// would run deep into its stack.
constexpr std::size_t kMillion = 1000000;
// 250 * 1048576 = 262144000 bytes: more than the 100 MiB of growth the first test allows, so a
// client that kept such a body whole would show in the peak.
constexpr std::size_t k250MB = 250u << 20;

const HostileAnswer kSession = HostileAnswer::body(R"({"session_id": "s1"})");
const HostileAnswer kCommitted = HostileAnswer::body(R"({"status": "committed"})");

// An answer nested `depth` levels deep, between `before` and `after`.
HostileAnswer nested(std::size_t depth, const std::string& before = "", const std::string& after = "") {
    // The brackets stand whole in the start and the end, and the repeated middle has a count of 0.
    // nested(2, "a", "b") gives a[[]]b, so the text is balanced and only its depth, or the place
    // of the value, can be refused.
    return HostileAnswer{200, before + std::string(depth, '['), 0, '[', std::string(depth, ']') + after};
}

// One hostile answer and the route it is given at. Only the start of the error is compared, since
// what follows may quote a part of the server's body.
struct Case {
    const char* what;
    const char* route;  // the request whose answer is hostile; the others behave
    HostileAnswer answer;
    const char* error_start;  // what the error's text starts with
};

// What the connection does at the hostile route: open, a statement or a commit.
std::string run(const Case& c, const std::string& url) {
    // The short delay keeps the run quick; the other timings stay at their defaults.
    RemoteTiming timing;
    timing.delay = 0.01;
    RemoteDatabaseConnection conn("/x/Virure_zaz.db", url, "t", timing);
    // The three steps fail with different openings ("API Server Connection Error", "Remote SQL
    // Execute Error", "Remote commit failed"), so the text returned also tells which step refused.
    // Only RemoteError is caught: any other exception, std::bad_alloc among them, leaves the
    // function and fails the test.
    try {
        conn.open();
        conn.execute("INSERT INTO t VALUES (1)");
        conn.commit();
    } catch (const RemoteError& e) {
        return e.what();
    }
    // Reached when all three steps went through; it matches no error_start, so a hostile answer
    // that is accepted fails its case.
    return "no error";
}

TEST(HostileReplies, AreRefusedWithAShortTextWithinABoundOfMemory) {
    // Left open inside the first row, so that a case can put its value there and close the row, or
    // never close it.
    const std::string row_start = R"({"columns": ["v"], "rows": [[)";
    // The little nesting shows that depth is not the only check: the object, the list of rows and
    // the row make 3 levels and nested(3) adds 3 more. That is 6, well under 32, so the reply
    // passes the depth limit and is refused for holding a list where a value belongs. With the
    // statuses 400, 500 and 503 the error quotes the start of the body as it came, whatever its
    // form.
    const Case cases[] = {
        {"a statement's reply nested a million deep", "/api/session/execute", nested(kMillion),
         "Remote SQL Execute Error: The server's reply is nested deeper than 32 levels and was refused"},
        {"a value nested a million deep in a row", "/api/session/execute",
         nested(kMillion, row_start, R"(]], "lastrowid": null, "rowcount": -1})"),
         "Remote SQL Execute Error: The server's reply is nested deeper than 32 levels and was refused"},
        {"a value nested a little in a row", "/api/session/execute",
         nested(3, row_start, R"(]], "lastrowid": null, "rowcount": -1})"),
         "Remote SQL Execute Error: unexpected value in the reply"},
        {"a begin's reply nested a million deep", "/api/session/begin",
         nested(kMillion, R"({"session_id": )", "}"),
         "API Server Connection Error: The server's reply is nested deeper than 32 levels and was refused"},
        {"a commit's reply nested a million deep", "/api/session/commit",
         nested(kMillion, R"({"status": )", "}"),
         "Remote commit failed: The server's reply is nested deeper than 32 levels and was refused"},
        {"a refusal nested a million deep", "/api/session/execute",
         HostileAnswer{503, R"({"detail": )" + std::string(kMillion, '['), 0, '[',
                       std::string(kMillion, ']') + "}"},
         "Remote SQL Execute Error: Server Error 503: {\"detail\": [[[["},
        {"a statement's reply of 250 MB that never ends", "/api/session/execute",
         HostileAnswer{200, row_start + "\"", k250MB, 'a', ""},
         "Remote SQL Execute Error: The server's reply holds a text longer than 50331648 bytes and was "
         "refused"},
        {"a statement's reply of 250 MB of one number", "/api/session/execute",
         HostileAnswer{200, row_start, k250MB, '1', ""},
         "Remote SQL Execute Error: The server's reply holds a run of more than 65536 bytes outside its "
         "texts and was refused"},
        {"a refusal of 250 MB", "/api/session/execute",
         HostileAnswer{400, "{\"detail\": \"", k250MB, 'x', "\"}"},
         "Remote SQL Execute Error: Server Error 400: {\"detail\": \"xxxx"},
        {"a begin's refusal of 250 MB", "/api/session/begin", HostileAnswer{500, "", k250MB, 'x', ""},
         "API Server Connection Error: Failed to start session: xxxx"},
        {"a begin's reply of 250 MB that is no JSON", "/api/session/begin",
         HostileAnswer{200, "{\"session_id\": \"s1\"} ", k250MB, 'x', ""},
         "API Server Connection Error: The server's reply holds a run of more than 65536 bytes outside its "
         "texts"},
    };
    for (const Case& c : cases) {
        testkit::HostileHttp server([&c](const std::string& path) {
            // Compared before the ordinary routes, so that a case can replace the begin's or the
            // commit's answer too.
            if (path == c.route) return c.answer;
            if (path == "/api/session/begin") return kSession;
            if (path == "/api/session/commit") return kCommitted;
            // A complete reply without rows: the commit case must get past its statement before it
            // reaches its hostile answer.
            return HostileAnswer::body(R"({"columns": [], "rows": [], "lastrowid": null, "rowcount": -1})");
        });
        // The peak is reset once the cases and the server exist, so the megabytes of the prepared
        // answers count in the idle figure and not as growth.
        ASSERT_TRUE(testkit::reset_peak_memory());
        const long idle = testkit::memory_kib("VmRSS");
        const std::string error = run(c, server.url());
        const long peak = testkit::memory_kib("VmHWM");
        // rfind with position 0 looks only at the very start, so a result of 0 means that the
        // error begins with the expected text; anything else gives npos.
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << c.what << ": " << error.substr(0, 400);
        // Matters most for the refusals, whose error quotes the body: a million brackets or 250 MB
        // must be cut down to a few hundred characters.
        EXPECT_LE(error.size(), 700u) << c.what;
        if (!testkit::sanitized) {  // a sanitizer holds back the freed blocks of the cut replies
            // Both figures are in KiB, so the bound is 100 MiB above idle.
            EXPECT_LT(peak - idle, 100 * 1024)
                << c.what << ": peak " << peak << " KiB, idle " << idle << " KiB";
        }
    }
}

// A long reply that is whole and well formed is read as before: the limits are on the form, not on
// the amount.
TEST(HostileReplies, LongTextsAndWideRowsWithinTheLimitsAreRead) {
    // 20 MiB is 20971520 bytes, under the limit of 50331648 for one text that the test above
    // meets.
    const std::size_t long_text = 20u << 20;
    testkit::HostileHttp server([&](const std::string& path) {
        if (path == "/api/session/begin") return kSession;
        if (path == "/api/session/commit") return kCommitted;
        return HostileAnswer{
            200, R"({"rowcount": -1, "extra": {"a": [[{"b": 1}]]}, "rows": [["x", ")", long_text, 'z',
            R"(", 2.5, null, 7, true]], "lastrowid": null, "columns": ["a", "b", "c", "d", "e", "f"]})"};
    });
    RemoteDatabaseConnection conn("/x/Virure_zaz.db", server.url(), "t");
    conn.open();
    database::Cursor cur = conn.execute("SELECT v FROM t");
    auto rows = cur.fetchall();
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 6u);
    EXPECT_EQ(rows[0][0].as_text(), "x");
    EXPECT_EQ(rows[0][1].as_text(), std::string(long_text, 'z'));
    EXPECT_EQ(rows[0][2].as_real(), 2.5);
    EXPECT_TRUE(rows[0][3].is_null());
    EXPECT_EQ(rows[0][4].as_int(), 7);
    // JSON true is read as the integer 1.
    EXPECT_EQ(rows[0][5].as_int(), 1);
    EXPECT_EQ(cur.description()->size(), 6u);
    EXPECT_EQ(cur.rowcount(), -1);
    // A null "lastrowid" gives an empty optional, not 0.
    EXPECT_FALSE(cur.lastrowid());
    conn.commit();
}

// While it lives, this process may take no more address space than it has now and `more` bytes: a
// reader that unpacks without bound meets std::bad_alloc instead of the machine's whole memory.
class AddressLimit {
  public:
    // Each early return leaves set_ false and the limit as it was. Sanitizers reserve vast ranges
    // of addresses, so a limit on address space would not suit them.
    explicit AddressLimit(std::size_t more) {
        if (testkit::sanitized || getrlimit(RLIMIT_AS, &before_) != 0) return;
        rlimit lower = before_;
        // VmSize is in KiB, hence the 1024. Only the soft limit is lowered; the hard one is kept,
        // so the destructor may raise the soft one again without privileges.
        lower.rlim_cur = static_cast<rlim_t>(testkit::memory_kib("VmSize")) * 1024 + more;
        // A stricter limit already in force stays: this class never loosens one.
        if (before_.rlim_cur != RLIM_INFINITY && before_.rlim_cur < lower.rlim_cur) return;
        set_ = setrlimit(RLIMIT_AS, &lower) == 0;
    }
    ~AddressLimit() {
        // Puts back the limit that was read at construction, and only if it was really changed.
        if (set_) setrlimit(RLIMIT_AS, &before_);
    }
    // A copy would restore the old limit when it died, while the first object was still meant to
    // hold the lower one.
    AddressLimit(const AddressLimit&) = delete;
    AddressLimit& operator=(const AddressLimit&) = delete;

  private:
    rlimit before_{};
    bool set_ = false;
};

// A statement's reply is bounded by what it unpacks to, not only by its bytes: rows of one tiny
// value take many times their text. Within the budget such a reply is read; beyond it the statement
// fails with a short text, the program's peak stays within the budget and the connection goes on.
TEST(HostileReplies, AReplyIsBoundedByWhatItUnpacksTo) {
    constexpr std::size_t MiB = 1u << 20;
    const std::string rows_start = R"({"columns": ["v"], "lastrowid": null, "rowcount": -1, "rows": [)";
    const std::string columns_start = R"({"lastrowid": null, "rowcount": -1, "columns": [)";
    struct Unpacking {
        const char* what;
        HostileAnswer answer;
        std::size_t rows;  // the rows read; 0: refused
    };
    // Builds a reply that repeats `text` for about `bytes` bytes. The fill is rounded down to
    // whole repeats, since half a "[1]," would break the JSON, and it is computed before `text` is
    // moved from. `end` carries the last element, the one without a comma.
    auto repeated = [](std::string start, std::size_t bytes, std::string text, std::string end) {
        const std::size_t fill = bytes - bytes % text.size();
        return HostileAnswer{200, std::move(start), fill, std::move(text), std::move(end)};
    };
    // "[1]," takes 4 bytes, so 4 MiB hold 1048576 rows, and the "[1]" of the end makes one more.
    // The budget of 671088640 bytes leaves about 213 bytes for each of the 3145729 rows of the 12
    // MiB reply, which fits, but just under 40 for each of the 16777217 rows of the 64 MiB one,
    // which is refused.
    const Unpacking cases[] = {
        {"4 MiB of one-value rows", repeated(rows_start, 4 * MiB, "[1],", "[1]]}"), MiB + 1},
        {"12 MiB of one-value rows", repeated(rows_start, 12 * MiB, "[1],", "[1]]}"), 3 * MiB + 1},
        {"64 MiB of one-value rows", repeated(rows_start, 64 * MiB, "[1],", "[1]]}"), 0},
        {"200 MiB of one-value rows", repeated(rows_start, 200 * MiB, "[1],", "[1]]}"), 0},
        {"200 MiB of values in one row", repeated(rows_start + "[", 200 * MiB, "1,", "1]]}"), 0},
        {"200 MiB of texts of 20 letters",
         repeated(rows_start, 200 * MiB, R"(["abcdefghijklmnopqrst"],)", "[1]]}"), 0},
        {"200 MiB of column names", repeated(columns_start, 200 * MiB, R"("a",)", R"("a"], "rows": []})"), 0},
    };
    for (const Unpacking& c : cases) {
        std::atomic<int> statements{0};
        testkit::HostileHttp server([&c, &statements](const std::string& path) {
            if (path == "/api/session/begin") return kSession;
            if (path == "/api/session/commit") return kCommitted;
            // The count goes up only for statements, since && stops at another path. The first
            // gets the hostile answer; the later "SELECT 1" gets the ordinary one below.
            if (path == "/api/session/execute" && statements++ == 0) return c.answer;
            return HostileAnswer::body(R"({"columns": [], "rows": [], "lastrowid": null, "rowcount": -1})");
        });
        RemoteTiming timing;
        timing.delay = 0.01;
        RemoteDatabaseConnection conn("/x/Virure_zaz.db", server.url(), "t", timing);
        conn.open();
        malloc_trim(0);  // what earlier cases freed counts again when it is taken again
        // Taken after open(), so the measure covers the statement and its rows and not the start
        // of the session.
        ASSERT_TRUE(testkit::reset_peak_memory());
        const long idle = testkit::memory_kib("VmRSS");
        std::string error;
        std::size_t rows = 0;
        {
            // A backstop, wider than the measured bound: address space also counts what is
            // reserved and never touched, so the room is more than twice the budget of 640 MiB. It
            // ends with this block, before the later statement runs.
            AddressLimit limit(1536 * MiB);
            try {
                database::Cursor cur = conn.execute("SELECT v FROM t");
                auto got = cur.fetchall();
                rows = got.size();
                // back() on an empty vector is undefined, hence the test of rows first. The last
                // row is the one from the end of the reply, so its 1 shows that the reading went
                // to the end.
                EXPECT_TRUE(rows == 0 || got.back()[0].as_int() == 1) << c.what;
            } catch (const RemoteError& e) {
                error = e.what();
            }
        }
        const long peak = testkit::memory_kib("VmHWM");
        if (c.rows) {
            EXPECT_EQ(rows, c.rows) << c.what << ": " << error.substr(0, 300);
        } else {
            EXPECT_EQ(
                error.rfind("Remote SQL Execute Error: The server's reply would take more than 671088640 "
                            "bytes in memory and was refused",
                            0),
                0u)
                << c.what << ": " << error.substr(0, 300);
        }
        if (!testkit::sanitized) {
            // 700 MiB is the budget of 640 MiB and 60 MiB to spare for the rest of the program.
            EXPECT_LT(peak - idle, 700 * 1024)
                << c.what << ": peak " << peak << " KiB, idle " << idle << " KiB";
            std::printf("%s: %s, %ld MiB at the peak\n", c.what, c.rows ? "read" : "refused",
                        (peak - idle) / 1024);
        }
        // Runs on the same connection with no new open(), so a refused reply must not have spoiled
        // the session or left unread bytes in the way.
        EXPECT_NO_THROW(conn.execute("SELECT 1")) << c.what;  // the program and the session go on
        conn.commit();
    }
}

// Replies that are not of a statement's form are told apart, in short.
TEST(HostileReplies, RepliesOfAnotherFormAreRefused) {
    // A reply and the start of its error, given without the "Remote SQL Execute Error: " that is
    // put before it in the comparison.
    struct Form {
        std::string body;
        const char* error;
    };
    // Each of the first three leaves out one key and is otherwise whole, so the key named in the
    // error must be the absent one. The last is a text of 5000 letters that is never closed: the
    // parser's message may not carry it all, or the bound of 700 characters below fails.
    const Form forms[] = {
        {R"({"rows": [], "lastrowid": null, "rowcount": -1})",
         "the reply is not the database server's: key 'columns' not found"},
        {R"({"columns": [], "lastrowid": null, "rowcount": -1})",
         "the reply is not the database server's: key 'rows' not found"},
        {R"({"columns": [], "rows": [], "rowcount": -1})",
         "the reply is not the database server's: key 'lastrowid' not found"},
        {R"({"columns": [1], "rows": [], "lastrowid": null, "rowcount": -1})",
         "a column name that is not a text"},
        {R"({"columns": [], "rows": [1], "lastrowid": null, "rowcount": -1})",
         "unexpected value in the reply"},
        {R"({"columns": [], "rows": [[{}]], "lastrowid": null, "rowcount": -1})",
         "unexpected value in the reply"},
        {R"({"columns": [], "rows": [], "lastrowid": "x", "rowcount": -1})", "\"lastrowid\" is not a number"},
        {R"([1, 2])", "unexpected value in the reply"},
        {R"({"columns": [], "rows": [], "lastrowid": null, "rowcount": -1} trailing)",
         "[json.exception.parse_error"},
        {"{\"columns\": [\"" + std::string(5000, 'q'), "[json.exception.parse_error"},
    };
    for (const Form& f : forms) {
        testkit::HostileHttp server([&](const std::string& path) {
            if (path == "/api/session/begin") return kSession;
            // Every request but the begin gets this body, so open() succeeds and the statement is
            // the first to meet it.
            return HostileAnswer::body(f.body);
        });
        RemoteTiming timing;
        timing.delay = 0.01;
        RemoteDatabaseConnection conn("/x/Virure_zaz.db", server.url(), "t", timing);
        // Outside the try block, so that a failure to open is not taken for the refusal under
        // test.
        conn.open();
        try {
            conn.execute("SELECT 1");
            // Reached only if the statement was accepted; it records the failure and lets the
            // remaining forms run.
            ADD_FAILURE() << f.body.substr(0, 100);
        } catch (const RemoteError& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind(std::string("Remote SQL Execute Error: ") + f.error, 0), 0u) << text;
            EXPECT_LE(text.size(), 700u);
        }
    }
}

}  // namespace
