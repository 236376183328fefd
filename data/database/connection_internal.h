// Parts of the connection context that only its own files share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"

namespace database::detail {

// The lock of one path text (made on first use, never removed). Not re-entrant.
std::shared_ptr<std::mutex> path_lock(const std::string& db_path);

// Opens `db_path` for reading and writing (creating a missing file) with the given busy time-out and
// the shared set-up. Throws DatabaseError; a connection that fails its set-up is rolled back and
// closed first.
std::unique_ptr<Connection> open_local_connection(const std::string& db_path, double timeout);

// Puts the connection's file in the journal mode prepare_connection describes, as far as it can now;
// whether the file keeps the write-ahead log.
bool settle_journal(sqlite3* db);

// Has the connection's commits write beside its file's log what that log was begun on, when it is
// begun (see set_aside_foreign_log), and take its automatic checkpoint as SQLite's own would.
void record_log_owners(sqlite3* db);

// A DatabaseError carrying SQLite's current message for `db`.
[[noreturn]] void throw_sqlite(sqlite3* db, const std::string& prefix = {});

// A cursor that holds the whole result of its last statement, as both the local and the remote
// cursor do; subclasses run the statements and fill the protected members.
class BufferedCursor : public CursorImpl {
  public:
    // Runs the statement as execute does, then hands the rows on one by one.
    void execute_each(std::string_view sql, const Params& params,
                      const std::function<void(Row&&)>& sink) override {
        execute(sql, params);
        std::vector<Row> rows;
        rows.swap(rows_);
        index_ = 0;
        for (Row& row : rows) sink(std::move(row));
    }

    // A row is handed out once, so it is moved out rather than copied.
    std::optional<Row> fetchone() override {
        if (index_ >= rows_.size()) return std::nullopt;
        return std::move(rows_[index_++]);
    }

    std::vector<Row> fetchall() override {
        std::vector<Row> rest;
        if (index_ == 0) {
            rest.swap(rows_);
        } else {
            rest.assign(std::make_move_iterator(rows_.begin() + static_cast<std::ptrdiff_t>(index_)),
                        std::make_move_iterator(rows_.end()));
            rows_.clear();
        }
        index_ = 0;
        return rest;
    }

    std::optional<std::vector<std::string>> description() const override { return description_; }
    std::optional<long long> lastrowid() const override { return lastrowid_; }
    long long rowcount() const override { return rowcount_; }

  protected:
    std::vector<Row> rows_;
    std::size_t index_ = 0;
    std::optional<std::vector<std::string>> description_;
    std::optional<long long> lastrowid_;
    long long rowcount_ = -1;
};

// The deepest nesting of a reply's JSON that a client reads (the server's limit for requests).
inline constexpr int MAX_REPLY_DEPTH = 32;
// The longest string of a reply's JSON, in bytes as sent: three times the server's longest value
// (16 MiB), for the escapes a text may need.
inline constexpr std::size_t MAX_REPLY_STRING_BYTES = 48u << 20;
// The longest run of other bytes between two marks of a reply's JSON (numbers, words, blanks).
inline constexpr std::size_t MAX_REPLY_TOKEN_BYTES = 64u << 10;

// Watches a reply's JSON text as it arrives, without building anything: the nesting and the length
// of every string and of every other run of bytes between two marks ({ } [ ] , : and quotes) are
// checked against the limits above. Fed in pieces; once a limit is broken it stays so.
class ReplyGuard {
  public:
    // False once the text so far breaks a limit.
    bool feed(std::string_view bytes);
    // What was broken ("is nested deeper than 32 levels", ...); empty while nothing was.
    const std::string& why() const { return why_; }

  private:
    bool refuse(std::string why);
    int depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
    std::size_t run_ = 0;  // bytes of the current string or run
    std::string why_;
};

// A reply's JSON read as a tree, for the small replies (begin, commit, a refusal's detail). Throws
// std::runtime_error (its text cut short) when the text is not JSON or breaks a reply limit.
nlohmann::json read_reply_json(std::string_view text);
// The same, giving a discarded value (is_discarded()) in place of the error.
nlohmann::json parse_reply_json(std::string_view text) noexcept;

// A statement's reply ({"columns": [...], "rows": [[...], ...], "lastrowid": ..., "rowcount": ...})
// read by a streaming reader straight into rows (named ones when `named`): no tree is built, and
// nothing recurses on the text. The members may come in any order; others are skipped. What the
// rows, values and texts take is counted as they are made, after the `held` bytes of the text
// itself; beyond `budget` bytes in all the reading stops. Throws std::runtime_error (its text cut
// short) when the reply is not of this form, breaks a reply limit or would take more than the budget.
struct StatementReply {
    std::vector<std::string> columns;
    long long rowcount = -1;
    std::optional<long long> lastrowid;
    std::vector<Row> rows;
};
// A large reply written as the server writes it is read in pieces side by side, one a core (the
// same rows, the same budget); any other, or any that a piece finds out of the ordinary, by one
// reader, which tells what is wrong. `in_pieces` false: by one reader whatever the reply.
StatementReply read_statement_reply(std::string_view text, bool named, std::size_t budget, std::size_t held,
                                    bool in_pieces = true);
// The replies that this thread's blocks asked for ahead of themselves (Connection::ask_ahead) and
// took for their own statements, and those they passed over (kept for a statement not sent after all).
struct AheadCounts {
    std::uint64_t taken = 0;
    std::uint64_t passed_over = 0;
};
AheadCounts replies_kept_ahead();

// While one lives, the first bytes of a success to a request this thread sends (the server has
// answered: its statement has run) are told to `begins`, once a reply, before the reply is read.
class ReplyBegins {
  public:
    explicit ReplyBegins(std::function<void()> begins);
    ~ReplyBegins();
    ReplyBegins(const ReplyBegins&) = delete;
    ReplyBegins& operator=(const ReplyBegins&) = delete;

  private:
    std::function<void()> begins_;
    std::function<void()>* before_;
};

// How many pieces `text` would be read in (1: by one reader).
std::size_t reply_pieces(std::string_view text);
// How many replies this thread has read in pieces.
std::uint64_t replies_read_in_pieces();

// A text that came from outside (a reply's body, a parser's message quoting it), cut to at most
// `limit` bytes at a character boundary, "..." marking the cut.
inline constexpr std::size_t kOutsideTextLimit = 300;
std::string cut_outside_text(std::string_view text, std::size_t limit = kOutsideTextLimit);

}  // namespace database::detail
