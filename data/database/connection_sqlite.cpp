// The SQLite layer shared by local blocks and the network server's sessions: the Unicode case
// functions, the connection set-up and the running of one statement.
#include <sqlite3.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "config/host.h"
#include "database/connection_internal.h"
#include "formats/formats.h"

namespace database {

namespace detail {

void throw_sqlite(sqlite3* db, const std::string& prefix) {
    throw DatabaseError(prefix + (db ? sqlite3_errmsg(db) : "out of memory"));
}

std::atomic<bool> log_wanted{true};

namespace {

// The journal mode a statement of the "PRAGMA journal_mode" kind answers with; empty on a failure,
// whose code is in `rc`.
std::string journal_pragma(sqlite3* db, const char* sql, int& rc) {
    sqlite3_stmt* stmt = nullptr;
    std::string mode;
    rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            mode = formats::ascii_lower(text ? text : "");
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(stmt);
    return mode;
}

}  // namespace

bool settle_journal(sqlite3* db);

}  // namespace detail

bool in_write_ahead_log(sqlite3* db) {
    int rc = SQLITE_OK;
    return detail::journal_pragma(db, "PRAGMA main.journal_mode", rc) == "wal";
}

void use_write_ahead_log(bool use) { detail::log_wanted = use; }

void move_change_counter(sqlite3* db, bool changed) {
    if (!changed || sqlite3_txn_state(db, "main") != SQLITE_TXN_WRITE || !in_write_ahead_log(db)) return;
    sqlite3_stmt* stmt = nullptr;
    long long version = 0;
    int rc = sqlite3_prepare_v2(db, "PRAGMA main.user_version", -1, &stmt, nullptr);
    if (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        version = sqlite3_column_int64(stmt, 0);
        rc = SQLITE_OK;
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_OK) detail::throw_sqlite(db);
    const std::string again = "PRAGMA main.user_version=" + std::to_string(version);
    if (sqlite3_exec(db, again.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) detail::throw_sqlite(db);
}

namespace detail {

bool settle_journal(sqlite3* db) {
    const char* name = sqlite3_db_filename(db, "main");
    const std::string path = name ? name : "";
    int rc = SQLITE_OK;
    const std::string mode = journal_pragma(db, "PRAGMA main.journal_mode", rc);
    if (rc != SQLITE_OK) throw_sqlite(db);
    const bool want_log = log_wanted.load() && !path.empty() && !config::on_shared_file_system(path);
    if (want_log == (mode == "wal") && (want_log || mode == "truncate")) return want_log;
    // Leaving or entering the log needs the file to itself for a moment: while another connection
    // has it open the file keeps its mode, and a later connection tries again. A file this user may
    // only read keeps its mode too.
    sqlite3_busy_timeout(db, 0);
    const std::string now = journal_pragma(
        db, want_log ? "PRAGMA main.journal_mode=WAL" : "PRAGMA main.journal_mode=TRUNCATE", rc);
    const int code = rc & 0xFF;
    if (rc != SQLITE_OK && code != SQLITE_BUSY && code != SQLITE_LOCKED && code != SQLITE_READONLY &&
        code != SQLITE_CANTOPEN)
        throw_sqlite(db);
    return (rc == SQLITE_OK ? now : mode) == "wal";
}

}  // namespace detail

namespace {

// ASCII and the Cyrillic letters U+0400..U+045F, U+0490 and U+0491 map one to one and without
// context under the full mapping, so a text made only of them is mapped here directly; any other
// character (or a malformed sequence) leaves the whole text to ICU. False when not done here.
bool map_case_fast(std::string_view in, bool upper, std::string& out) {
    out.resize(in.size());
    for (std::size_t i = 0; i < in.size();) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) c ^= 0x20;
            out[i++] = static_cast<char>(c);
            continue;
        }
        if (c != 0xD0 && c != 0xD1 && c != 0xD2) return false;
        const auto window = static_cast<int32_t>(std::min<std::size_t>(in.size() - i, U8_MAX_LENGTH));
        int32_t length = 0;
        UChar32 cp = 0;
        U8_NEXT(in.data() + i, length, window, cp);
        if (cp < 0) return false;
        UChar32 m;
        if (cp >= 0x400 && cp <= 0x40F)
            m = upper ? cp : cp + 0x50;
        else if (cp >= 0x410 && cp <= 0x42F)
            m = upper ? cp : cp + 0x20;
        else if (cp >= 0x430 && cp <= 0x44F)
            m = upper ? cp - 0x20 : cp;
        else if (cp >= 0x450 && cp <= 0x45F)
            m = upper ? cp - 0x50 : cp;
        else if (cp == 0x490 || cp == 0x491)
            m = upper ? 0x490 : 0x491;
        else
            return false;
        // Every letter here and its case partner are two bytes long.
        int32_t written = 0;
        U8_APPEND_UNSAFE(out.data() + i, written, m);
        i += static_cast<std::size_t>(length);
    }
    return true;
}

std::string map_case(std::string_view utf8, bool upper) {
    std::string fast;
    if (map_case_fast(utf8, upper, fast)) return fast;
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), utf8.size()));
    if (upper)
        s.toUpper(icu::Locale::getRoot());
    else
        s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

// lower(x) / upper(x): text by the full Unicode mapping; every other value back unchanged.
void sql_case_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    sqlite3_value* arg = argv[0];
    if (sqlite3_value_type(arg) != SQLITE_TEXT) {
        sqlite3_result_value(ctx, arg);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(arg));
    int bytes = sqlite3_value_bytes(arg);
    bool upper = sqlite3_user_data(ctx) != nullptr;
    std::string mapped = map_case(std::string_view(text ? text : "", static_cast<std::size_t>(bytes)), upper);
    sqlite3_result_text(ctx, mapped.data(), static_cast<int>(mapped.size()), SQLITE_TRANSIENT);
}

// ---- qv_search(pattern, value...) -------------------------------------------------------------
// One call per row in place of `CASE WHEN length(v) = length(CAST(v AS BLOB)) THEN v ELSE lower(v)
// END LIKE lower(pattern)` over each value, for a pattern "%term%" without other wildcards: both
// sides are folded by the same mapping as lower() and compared as bytes. On clean text (valid
// UTF-8, no NUL, no U+FFFE/U+FFFF) this agrees with LIKE character for character; anything else
// is rare and left to that very expression, run by the engine itself.

// Valid UTF-8 without NUL and without the two code points LIKE reads as U+FFFD.
bool is_clean_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c != 0 && c < 0x80) {
            ++i;
            continue;
        }
        const auto window = static_cast<int32_t>(std::min<std::size_t>(s.size() - i, U8_MAX_LENGTH));
        int32_t length = 0;
        UChar32 cp = 0;
        U8_NEXT(s.data() + i, length, window, cp);
        if (cp <= 0 || cp == 0xFFFE || cp == 0xFFFF) return false;
        i += static_cast<std::size_t>(length);
    }
    return true;
}

// The text folded as lower() folds it, into `out`; false when the text is not clean.
bool fold_clean(std::string_view in, std::string& out) {
    if (in.find('\0') != std::string_view::npos) return false;
    if (map_case_fast(in, false, out)) return true;
    if (!is_clean_utf8(in)) return false;
    out = map_case(in, false);
    return true;
}

struct SearchNeedle {
    bool exact = false;  // false: every value goes through the engine's own expression
    std::string folded;  // the lower-cased term between the two '%'
};

void delete_needle(void* p) { delete static_cast<SearchNeedle*>(p); }

// The value matched by the engine: the expression the search stands for, on this one value.
bool engine_like(sqlite3_context* ctx, sqlite3_value* pattern, sqlite3_value* value, bool& failed) {
    sqlite3* db = sqlite3_context_db_handle(ctx);
    sqlite3_stmt* stmt = nullptr;
    const char* sql =
        "SELECT (CASE WHEN length(?1) = length(CAST(?1 AS BLOB)) THEN ?1 ELSE lower(?1) END) LIKE lower(?2)";
    bool match = false;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_bind_value(stmt, 1, value) == SQLITE_OK &&
        sqlite3_bind_value(stmt, 2, pattern) == SQLITE_OK) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW)
            match = sqlite3_column_type(stmt, 0) != SQLITE_NULL && sqlite3_column_int(stmt, 0) != 0;
        else
            failed = true;
    } else {
        failed = true;
    }
    if (failed) sqlite3_result_error(ctx, sqlite3_errmsg(db), -1);
    sqlite3_finalize(stmt);
    return match;
}

// The needle of a pattern: exact when the folded pattern is clean, within the LIKE pattern length
// limit, and "%term%" with no other wildcard.
SearchNeedle make_needle(sqlite3_context* ctx, sqlite3_value* pattern) {
    SearchNeedle needle;
    if (sqlite3_value_type(pattern) != SQLITE_TEXT) return needle;
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(pattern));
    std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(pattern)));
    std::string folded;
    int limit = sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
    // A pattern over the limit is left to LIKE, which refuses it.
    if (!fold_clean(text, folded) || folded.size() > static_cast<std::size_t>(limit)) return needle;
    if (folded.size() >= 2 && folded.front() == '%' && folded.back() == '%' &&
        folded.find_first_of("%_", 1) == folded.size() - 1) {
        needle.exact = true;
        needle.folded = folded.substr(1, folded.size() - 2);
    }
    return needle;
}

// 1 when any value matches, 0 otherwise (NULL values never match); an error when LIKE refuses.
void sql_search_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    SearchNeedle made;
    const auto* needle = static_cast<const SearchNeedle*>(sqlite3_get_auxdata(ctx, 0));
    bool fresh = needle == nullptr;
    if (fresh) {
        made = make_needle(ctx, argv[0]);
        needle = &made;
    }
    thread_local std::string folded;
    bool failed = false;
    bool match = false;
    for (int i = 1; i < argc && !match && !failed; ++i) {
        sqlite3_value* v = argv[i];
        int type = sqlite3_value_type(v);
        if (type == SQLITE_NULL) continue;
        if (needle->exact && type != SQLITE_BLOB) {
            // Numbers are seen in their text form, as lower() and LIKE see them.
            const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
            std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
            if (fold_clean(text, folded))
                match = std::string_view(folded).find(needle->folded) != std::string_view::npos;
            else
                match = engine_like(ctx, argv[0], v, failed);
        } else {
            match = engine_like(ctx, argv[0], v, failed);
        }
    }
    if (failed) return;
    sqlite3_result_int(ctx, match ? 1 : 0);
    // Kept for the next rows of the statement; SQLite may drop it (or free it at once) as it likes.
    if (fresh) sqlite3_set_auxdata(ctx, 0, new SearchNeedle(std::move(made)), delete_needle);
}

// The store's change counter: a number that every commit of a change moves, whichever connection,
// process or program made it, and that means the same on every connection, so reads made in
// several blocks can tell whether the store changed between them. Read only inside a transaction,
// where no commit is half-written.
//
// A file with a rollback journal keeps it in its header (the four bytes at offset 24; 0 for a file
// without a header yet). A file with a write-ahead log moves that number only when a commit writes
// the header's page, which the program's and the server's commits of a change do (see
// move_change_counter): it then moves as the log is folded into the file. Until then the commits are
// told by the log's index, whose header (the log's salts and its last committed frame) names the
// newest committed state; both together are the counter. That header is the state this transaction
// sees only while it holds the write lock (no commit can come between), as every session of the
// server's line holds it; a transaction that only reads is refused here, since it may see an older
// state than the header names (such reads see one state anyway: they run in the log's snapshot).
// Nothing here runs SQL: the server's sessions may run no pragma of their own.
bool read_file_header(sqlite3_context* ctx, sqlite3_file* file, long long& counter, bool& log) {
    unsigned char bytes[28] = {};
    const int rc = file->pMethods->xRead(file, bytes, sizeof bytes, 0);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) {
        sqlite3_result_error_code(ctx, rc);
        return false;
    }
    // The file format's write and read versions: 2 for a file with a write-ahead log.
    log = bytes[18] == 2 && bytes[19] == 2;
    counter = (static_cast<long long>(bytes[24]) << 24) | (bytes[25] << 16) | (bytes[26] << 8) |
              static_cast<long long>(bytes[27]);
    return true;
}

void sql_change_counter_function(sqlite3_context* ctx, int, sqlite3_value**) {
    sqlite3* db = sqlite3_context_db_handle(ctx);
    const int state = sqlite3_txn_state(db, "main");
    if (state == SQLITE_TXN_NONE) {
        sqlite3_result_error(ctx, "qv_change_counter() is read only inside a transaction on the store", -1);
        return;
    }
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods) {
        sqlite3_result_error(ctx, "qv_change_counter(): the store's file cannot be read", -1);
        return;
    }
    long long counter = 0;
    bool log = false;
    if (!read_file_header(ctx, file, counter, log)) return;
    if (!log) {
        sqlite3_result_int64(ctx, counter);
        return;
    }
    if (state != SQLITE_TXN_WRITE) {
        sqlite3_result_error(
            ctx, "qv_change_counter() needs the write lock on a store with a write-ahead log", -1);
        return;
    }
    // The log's index is mapped by SQLite already (region 0, its header first); nothing is made here.
    volatile void* region = nullptr;
    if (file->pMethods->iVersion < 2 || !file->pMethods->xShmMap ||
        file->pMethods->xShmMap(file, 0, 32 * 1024, 0, &region) != SQLITE_OK || !region) {
        sqlite3_result_error(ctx, "qv_change_counter(): the store's log cannot be read", -1);
        return;
    }
    // The index header: change count (8), last committed frame (16), salts (32, 40 bytes in all).
    unsigned char header[40];
    std::memcpy(header, const_cast<const void*>(region), sizeof header);
    std::uint64_t h = 1469598103934665603ull ^ static_cast<std::uint64_t>(counter);
    for (unsigned char b : header) h = (h ^ b) * 1099511628211ull;
    // Positive, and never what a header counter of a file with a rollback journal could be.
    sqlite3_result_int64(ctx, static_cast<long long>((h >> 2) | (1ull << 61)));
}

// Skips blanks and SQL comments from `pos`.
std::size_t skip_blanks_and_comments(std::string_view sql, std::size_t pos) {
    while (pos < sql.size()) {
        if (formats::ascii_space(sql[pos])) {
            ++pos;
        } else if (sql.compare(pos, 2, "--") == 0) {
            std::size_t nl = sql.find('\n', pos);
            pos = nl == std::string_view::npos ? sql.size() : nl + 1;
        } else if (sql.compare(pos, 2, "/*") == 0) {
            std::size_t end = sql.find("*/", pos + 2);
            pos = end == std::string_view::npos ? sql.size() : end + 2;
        } else {
            break;
        }
    }
    return pos;
}

}  // namespace

RowColumns::Kind RowColumns::kind(int i) const {
    switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_INTEGER:
            return Kind::integer;
        case SQLITE_FLOAT:
            return Kind::real;
        case SQLITE_TEXT:
        case SQLITE_BLOB:
            return Kind::text;
        default:
            return Kind::null;
    }
}

long long RowColumns::integer(int i) const { return static_cast<long long>(sqlite3_column_int64(stmt_, i)); }

double RowColumns::real(int i) const { return sqlite3_column_double(stmt_, i); }

namespace {

// The bytes of the text or blob at `i` of a row whose type there is `type`, where they lie: the
// bytes first, then their length (SQLite's order for reading a value where it lies).
std::string_view bytes_of(sqlite3_stmt* stmt, int i, int type) {
    const char* p = type == SQLITE_BLOB ? static_cast<const char*>(sqlite3_column_blob(stmt, i))
                                        : reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
    return {p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))};
}

}  // namespace

std::string_view RowColumns::text(int i) const { return bytes_of(stmt_, i, sqlite3_column_type(stmt_, i)); }

Value RowColumns::value(int i) const {
    switch (const int type = sqlite3_column_type(stmt_, i)) {
        case SQLITE_INTEGER:
            return Value(integer(i));
        case SQLITE_FLOAT:
            return Value(real(i));
        case SQLITE_TEXT:
        case SQLITE_BLOB:
            return Value(std::string(bytes_of(stmt_, i, type)));
        default:
            return Value();
    }
}

namespace {

struct StmtGuard {
    sqlite3_stmt* stmt = nullptr;
    ~StmtGuard() {
        if (stmt) sqlite3_finalize(stmt);
    }
};

}  // namespace

std::string unicode_lower(std::string_view utf8) { return map_case(utf8, false); }
std::string unicode_upper(std::string_view utf8) { return map_case(utf8, true); }

void prepare_connection(sqlite3* db) {
    static int upper_tag = 1;
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    // Pure functions: usable in the schema (an index on lower(x)) even where the schema is not trusted.
    const int case_flags = flags | SQLITE_INNOCUOUS;
    if (sqlite3_create_function_v2(db, "lower", 1, case_flags, nullptr, sql_case_function, nullptr, nullptr,
                                   nullptr) != SQLITE_OK)
        detail::throw_sqlite(db);
    if (sqlite3_create_function_v2(db, "upper", 1, case_flags, &upper_tag, sql_case_function, nullptr,
                                   nullptr, nullptr) != SQLITE_OK)
        detail::throw_sqlite(db);
    if (sqlite3_create_function_v2(db, "qv_search", -1, flags, nullptr, sql_search_function, nullptr, nullptr,
                                   nullptr) != SQLITE_OK)
        detail::throw_sqlite(db);
    // Not for the schema: a view or a trigger must not depend on when it runs.
    if (sqlite3_create_function_v2(db, "qv_change_counter", 0, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                   sql_change_counter_function, nullptr, nullptr, nullptr) != SQLITE_OK)
        detail::throw_sqlite(db);
    // The caller's wait for the file's locks holds while the journal is settled; every statement
    // afterwards waits up to 30 s.
    const auto run = [db](const char* pragma) {
        char* err = nullptr;
        if (sqlite3_exec(db, pragma, nullptr, nullptr, &err) != SQLITE_OK) {
            std::string message = err ? err : sqlite3_errmsg(db);
            sqlite3_free(err);
            throw DatabaseError(message);
        }
    };
    // Nothing has read the file yet: a log left beside it that is not its own is set aside before
    // the first read would replay it.
    set_aside_foreign_log(db);
    const char* name = sqlite3_db_filename(db, "main");
    const std::string path = name ? name : "";
    run("PRAGMA foreign_keys = ON;");
    const bool log = detail::settle_journal(db);
    // With the log a commit is synced as it ends, so one told stored survives a power cut too; with
    // the rollback journal the file is synced at every commit anyway.
    run(log ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=NORMAL;");
    run("PRAGMA busy_timeout=30000;");
    if (log) {
        // A log that grew while a long read held its checkpoint back is cut back to this size once
        // it is emptied again; the watch folds it soon after the program stops writing.
        run("PRAGMA journal_size_limit=4194304;");
        detail::record_log_owners(db);
        watch_log(path);
    }
}

namespace {

// The statement's first keyword in capitals (comments and blanks skipped).
std::string first_keyword(std::string_view sql) {
    std::size_t pos = skip_blanks_and_comments(sql, 0);
    std::size_t end = pos;
    while (end < sql.size() && formats::ascii_alpha(sql[end])) ++end;
    return formats::ascii_upper(sql.substr(pos, end - pos));
}

}  // namespace

bool is_data_change(std::string_view sql) {
    std::string word = first_keyword(sql);
    return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

bool changes_store(std::string_view sql) {
    const std::string word = first_keyword(sql);
    if (word == "SELECT" || word == "VALUES" || word == "EXPLAIN") return false;
    const std::string upper = formats::ascii_upper(sql);
    // A whole word of the text in capitals (a column named "updated" is not UPDATE).
    const auto has_word = [&upper](std::string_view w) {
        for (std::size_t at = upper.find(w); at != std::string::npos; at = upper.find(w, at + 1)) {
            const auto part_of_name = [](char c) { return formats::ascii_alnum(c) || c == '_'; };
            const bool starts = at == 0 || !part_of_name(upper[at - 1]);
            const bool ends = at + w.size() == upper.size() || !part_of_name(upper[at + w.size()]);
            if (starts && ends) return true;
        }
        return false;
    };
    if (word == "WITH")
        return has_word("INSERT") || has_word("UPDATE") || has_word("DELETE") || has_word("REPLACE");
    if (word == "PRAGMA") return upper.find('=') != std::string::npos && !has_word("FOREIGN_KEYS");
    if (word == "CREATE") return !(has_word("IF") && has_word("NOT") && has_word("EXISTS"));
    return true;
}

bool opens_write_work(std::string_view sql) {
    return is_data_change(sql) || first_keyword(sql) == "SAVEPOINT";
}

PreparedStatement::PreparedStatement(sqlite3* db, std::string_view sql) : db_(db) {
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail) != SQLITE_OK)
        detail::throw_sqlite(db);
    StmtGuard guard{stmt_};
    // Refuse a second statement after the first: one request, one statement.
    if (tail) {
        std::size_t offset = static_cast<std::size_t>(tail - sql.data());
        std::size_t rest = skip_blanks_and_comments(sql, offset);
        while (rest < sql.size() && sql[rest] == ';') rest = skip_blanks_and_comments(sql, rest + 1);
        if (rest < sql.size()) throw DatabaseError("You can only execute one statement at a time.");
    }
    changes_rows_ = is_data_change(sql);
    inserts_row_ = changes_rows_ && [&] {
        std::size_t pos = skip_blanks_and_comments(sql, 0);
        const char c = formats::ascii_upper(sql[pos]);
        return c == 'I' || c == 'R';
    }();
    guard.stmt = nullptr;
}

PreparedStatement::~PreparedStatement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

int PreparedStatement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string PreparedStatement::column_name(int index) const {
    const char* name = stmt_ ? sqlite3_column_name(stmt_, index) : nullptr;
    return name ? name : "";
}

namespace {

void refuse_beyond(std::size_t max_result_bytes, std::size_t bytes) {
    if (max_result_bytes && bytes > max_result_bytes)
        throw DatabaseError("the result is larger than " + std::to_string(max_result_bytes >> 20) + " MiB");
}

}  // namespace

template <class Each>
void PreparedStatement::step(const Params& params, StatementResult& result, Each&& each) {
    sqlite3_stmt* stmt = stmt_;
    int expected = stmt ? sqlite3_bind_parameter_count(stmt) : 0;
    if (static_cast<std::size_t>(expected) != params.size())
        throw DatabaseError("Incorrect number of bindings supplied. The current statement uses " +
                            std::to_string(expected) + ", and there are " + std::to_string(params.size()) +
                            " supplied.");
    if (!stmt) return;  // only blanks or comments
    // Whatever happens below, the statement is ready for the next run.
    struct Reset {
        sqlite3_stmt* stmt;
        ~Reset() {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
    } reset{stmt};

    for (std::size_t i = 0; i < params.size(); ++i) {
        int idx = static_cast<int>(i) + 1;
        const Value& v = params[i];
        int rc = SQLITE_OK;
        if (v.is_null())
            rc = sqlite3_bind_null(stmt, idx);
        else if (v.is_int())
            rc = sqlite3_bind_int64(stmt, idx, v.as_int());
        else if (v.is_real())
            rc = sqlite3_bind_double(stmt, idx, v.as_real());
        else
            rc = sqlite3_bind_text(stmt, idx, v.as_text().data(), static_cast<int>(v.as_text().size()),
                                   SQLITE_TRANSIENT);
        if (rc != SQLITE_OK)
            detail::throw_sqlite(db_, "Error binding parameter " + std::to_string(idx) + ": ");
    }

    result.changes_rows = changes_rows_;
    result.inserts_row = inserts_row_;
    const int ncols = sqlite3_column_count(stmt);
    for (int i = 0; i < ncols; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        result.columns.emplace_back(name ? name : "");
    }
    const RowColumns columns(stmt, ncols);
    for (;;) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            each(columns);
        } else if (rc == SQLITE_DONE) {
            break;
        } else {
            detail::throw_sqlite(db_);
        }
    }
    result.changes = sqlite3_changes64(db_);
    result.last_insert_rowid = sqlite3_last_insert_rowid(db_);
}

StatementResult PreparedStatement::run(const Params& params, std::size_t max_result_bytes) {
    return run(params, max_result_bytes, {});
}

StatementResult PreparedStatement::run(const Params& params, std::size_t max_result_bytes,
                                       const std::function<void(std::vector<Value>&&)>& sink) {
    StatementResult result;
    std::size_t bytes = 0;
    step(params, result, [&](const RowColumns& columns) {
        std::vector<Value> row;
        row.reserve(static_cast<std::size_t>(columns.size()));
        for (int i = 0; i < columns.size(); ++i) {
            row.push_back(columns.value(i));
            bytes += row.back().is_text() ? row.back().as_text().size() + 8 : 8;
        }
        refuse_beyond(max_result_bytes, bytes);
        if (sink)
            sink(std::move(row));
        else
            result.rows.push_back(std::move(row));
    });
    return result;
}

StatementResult PreparedStatement::run_columns(const Params& params, std::size_t max_result_bytes,
                                               const std::function<void(const RowColumns&)>& sink) {
    StatementResult result;
    std::size_t bytes = 0;
    // Counted as run() counts the values it makes: a text's bytes and 8, any other value 8.
    step(params, result, [&](const RowColumns& columns) {
        for (int i = 0; i < columns.size(); ++i) {
            const int type = sqlite3_column_type(stmt_, i);
            bytes += (type == SQLITE_TEXT || type == SQLITE_BLOB)
                         ? static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)) + 8
                         : 8;
        }
        refuse_beyond(max_result_bytes, bytes);
        sink(columns);
    });
    return result;
}

StatementResult run_statement(sqlite3* db, std::string_view sql, const Params& params,
                              std::size_t max_result_bytes) {
    return PreparedStatement(db, sql).run(params, max_result_bytes);
}

}  // namespace database
