// Reading the server's replies under limits: a watch over the text as it arrives, a bounded tree
// reader for the small replies and a streaming reader for a statement's rows, which reads a large
// reply in pieces side by side.
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "database/connection_internal.h"

namespace database::detail {

namespace {

using json = nlohmann::json;

// What the allocator adds to each block it hands out, as counted against a reply's budget.
constexpr std::size_t kBlockOverhead = 16;

// The memory that the readers of one reply's pieces take together.
struct SharedBudget {
    std::atomic<long long> used{0};
};

// The streaming reader's handler: follows the fixed form of a statement's reply and puts each value
// where it belongs as it is read. Returns false (which ends the reading) at the first thing out of
// place, with the reason kept. Everything it builds is counted against the budget as it is built:
// a reply of many tiny rows takes many times its own size once unpacked.
class StatementHandler {
  public:
    StatementHandler(bool named, std::size_t budget, std::size_t held) : budget_(budget), used_(held) {
        if (named) shared_columns_ = std::make_shared<std::vector<std::string>>();
    }
    // A reader of one piece of a reply beside the readers of its other pieces, all counted against
    // one budget together (see `SharedBudget`): the first piece (the reply's object), or one of the
    // others (`rows_only`: a list of rows and nothing else, its rows plain).
    StatementHandler(bool named, std::size_t budget, SharedBudget& shared, bool rows_only)
        : budget_(budget), used_(0), shared_(&shared), rows_only_(rows_only) {
        if (named && !rows_only) shared_columns_ = std::make_shared<std::vector<std::string>>();
    }

    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    bool null() { return scalar(Value()); }
    bool boolean(bool v) { return scalar(Value(v)); }
    bool number_integer(number_integer_t v) { return scalar(Value(static_cast<long long>(v))); }
    bool number_unsigned(number_unsigned_t v) { return scalar(Value(static_cast<long long>(v))); }
    bool number_float(number_float_t v, const string_t&) { return scalar(Value(static_cast<double>(v))); }
    bool string(string_t& v) {
        // Copied rather than moved: the copy's block is no larger than the text (the reader's own
        // buffer grows by doubling and is kept for the next text).
        if (place_ == Place::columns) {
            std::vector<std::string>& columns = column_list();
            // A named result's names are held twice: shared by its rows and in the description.
            const std::size_t copies = shared_columns_ ? 2 : 1;
            if (!room_for_one(columns) || !charge(copies * (sizeof(std::string) + text_bytes(v))))
                return false;
            columns.emplace_back(v.data(), v.size());
            return true;
        }
        if (place_ == Place::row && !charge(text_bytes(v))) return false;
        return scalar(Value(std::string(v.data(), v.size())));
    }
    bool binary(binary_t&) { return fail("unexpected value in the reply"); }

    bool start_object(std::size_t) {
        if (!deeper()) return false;
        if (place_ == Place::skipping) return ++skip_depth_, true;
        if (place_ == Place::start && !rows_only_) return place_ = Place::top, true;
        if (place_ == Place::top_value && !is_known(key_)) return skip_one();
        return fail(place_ == Place::top_value ? "\"" + key_ + "\" is not of its kind"
                                               : std::string("unexpected value in the reply"));
    }
    bool end_object() {
        --depth_;
        if (place_ == Place::skipping) return end_skip();
        place_ = Place::done;
        return true;
    }
    bool start_array(std::size_t) {
        if (!deeper()) return false;
        switch (place_) {
            case Place::skipping:
                ++skip_depth_;
                return true;
            case Place::start:
                if (!rows_only_) break;
                seen_rows_ = true;
                place_ = Place::rows;
                return true;
            case Place::top_value:
                if (key_ == "columns") {
                    column_list().clear();
                    seen_columns_ = true;
                    place_ = Place::columns;
                    return true;
                }
                if (key_ == "rows") {
                    ++rows_lists_;
                    reply.rows.clear();
                    seen_rows_ = true;
                    place_ = Place::rows;
                    return true;
                }
                if (!is_known(key_)) return skip_one();
                return fail("\"" + key_ + "\" is not of its kind");
            case Place::rows:
                place_ = Place::row;
                return true;
            default:
                break;
        }
        return fail("unexpected value in the reply");
    }
    bool end_array() {
        --depth_;
        switch (place_) {
            case Place::skipping:
                return end_skip();
            case Place::row:
                place_ = Place::rows;
                return finish_row();
            default:  // the columns or the rows are complete
                place_ = Place::top;
                return true;
        }
    }
    bool key(string_t& k) {
        if (place_ == Place::skipping) return true;
        key_ = std::move(k);
        place_ = Place::top_value;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        return fail(e.what());
    }

    StatementReply reply;
    std::string error;

    // The reply's parts once the reading is done: the description gets the column names.
    StatementReply take() {
        if (shared_columns_) reply.columns = *shared_columns_;
        return std::move(reply);
    }

    // How many members named "rows" the reply had.
    int rows_lists() const { return rows_lists_; }
    // The names a named result's rows share (none for plain rows).
    const std::shared_ptr<std::vector<std::string>>& shared_columns() const { return shared_columns_; }
    // What this reader has counted and not yet told the shared budget, told; false beyond it.
    bool settle() {
        if (!shared_ || pending_ == 0) return true;
        const long long total = shared_->used.fetch_add(pending_) + pending_;
        pending_ = 0;
        if (total <= static_cast<long long>(budget_)) return true;
        return fail("The server's reply would take more than " + std::to_string(budget_) +
                    " bytes in memory and was refused");
    }

    // The reason of a reading that ended early or a member that is missing; empty when all is well.
    std::string missing() const {
        if (!seen_columns_) return "key 'columns' not found";
        if (!seen_rowcount_) return "key 'rowcount' not found";
        if (!seen_lastrowid_) return "key 'lastrowid' not found";
        if (!seen_rows_) return "key 'rows' not found";
        return {};
    }

  private:
    enum class Place { start, top, top_value, columns, rows, row, skipping, done };

    static bool is_known(const std::string& k) {
        return k == "columns" || k == "rows" || k == "rowcount" || k == "lastrowid";
    }

    bool fail(std::string why) {
        if (error.empty()) error = std::move(why);
        return false;
    }

    std::vector<std::string>& column_list() { return shared_columns_ ? *shared_columns_ : reply.columns; }

    // Counts `bytes` more as held; false (the reading ends) beyond the budget.
    bool charge(std::size_t bytes) {
        used_ += bytes;
        if (shared_) {
            // Told to the shared budget in steps, so that the readers side by side do not take turns
            // at one counter for every value.
            pending_ += static_cast<long long>(bytes);
            if (pending_ >= kSettleBytes && !settle()) return false;
        }
        if (used_ <= budget_) return true;
        return fail("The server's reply would take more than " + std::to_string(budget_) +
                    " bytes in memory and was refused");
    }
    void uncharge(std::size_t bytes) {
        used_ -= bytes;
        if (shared_) pending_ -= static_cast<long long>(bytes);
    }

    // The block a text's copy takes beyond the string itself (none for a text kept inside it).
    static std::size_t text_bytes(const std::string& text) {
        static const std::size_t kept_inside = std::string().capacity();
        return text.size() <= kept_inside ? 0 : text.size() + 1 + kBlockOverhead;
    }

    // Makes room for one more element, counting a larger block while the old one is still held.
    template <class T>
    bool room_for_one(std::vector<T>& list) {
        const std::size_t had = list.capacity();
        if (list.size() < had) return true;
        const std::size_t next = std::max<std::size_t>(8, had * 2);
        if (!charge(next * sizeof(T) + kBlockOverhead)) return false;
        list.reserve(next);
        uncharge(had == 0 ? 0 : had * sizeof(T) + kBlockOverhead);
        return true;
    }

    // The row read so far becomes a row of the result, in a block of just its size.
    bool finish_row() {
        const std::size_t n = row_.size();
        if (!charge(n == 0 ? 0 : n * sizeof(Value) + kBlockOverhead) || !room_for_one(reply.rows))
            return false;
        std::vector<Value> values(std::make_move_iterator(row_.begin()), std::make_move_iterator(row_.end()));
        row_.clear();
        reply.rows.emplace_back(shared_columns_, std::move(values),
                                shared_columns_ ? Row::Naming::remote : Row::Naming::none);
        return true;
    }

    bool deeper() {
        if (++depth_ <= MAX_REPLY_DEPTH) return true;
        return fail("the reply is nested deeper than " + std::to_string(MAX_REPLY_DEPTH) + " levels");
    }

    // The value of a member this reader does not use, an array or an object, is passed over.
    bool skip_one() {
        place_ = Place::skipping;
        skip_depth_ = 1;
        return true;
    }
    bool end_skip() {
        if (--skip_depth_ == 0) place_ = Place::top;
        return true;
    }

    bool scalar(Value v) {
        switch (place_) {
            case Place::skipping:
                return true;
            case Place::row:
                if (!room_for_one(row_)) return false;
                row_.push_back(std::move(v));
                return true;
            case Place::top_value:
                place_ = Place::top;
                if (key_ == "rowcount") {
                    if (v.is_real())
                        reply.rowcount = static_cast<long long>(v.as_real());
                    else if (v.is_int())
                        reply.rowcount = v.as_int();
                    else
                        return fail("\"rowcount\" is not a number");
                    seen_rowcount_ = true;
                } else if (key_ == "lastrowid") {
                    if (v.is_null())
                        reply.lastrowid.reset();
                    else if (v.is_real())
                        reply.lastrowid = static_cast<long long>(v.as_real());
                    else if (v.is_int())
                        reply.lastrowid = v.as_int();
                    else
                        return fail("\"lastrowid\" is not a number");
                    seen_lastrowid_ = true;
                } else if (key_ == "columns" || key_ == "rows") {
                    return fail("\"" + key_ + "\" is not a list");
                }
                return true;
            case Place::columns:
                return fail("a column name that is not a text");
            default:
                return fail("unexpected value in the reply");
        }
    }

    // What a piece's reader counts before it tells the shared budget.
    static constexpr long long kSettleBytes = 256 << 10;

    std::size_t budget_;
    std::size_t used_;
    SharedBudget* shared_ = nullptr;
    bool rows_only_ = false;
    long long pending_ = 0;  // counted and not yet told the shared budget
    int rows_lists_ = 0;
    std::shared_ptr<std::vector<std::string>> shared_columns_;  // set for named rows
    std::vector<Value> row_;                                    // the row being read
    Place place_ = Place::start;
    int depth_ = 0;
    int skip_depth_ = 0;
    std::string key_;
    bool seen_columns_ = false, seen_rows_ = false, seen_rowcount_ = false, seen_lastrowid_ = false;
};

}  // namespace

namespace {

// The bytes outside a text that the guard marks (the rest make up runs): {, [, }, ], ",", ":" and
// the quote.
constexpr auto kMarks = [] {
    std::array<bool, 256> marks{};
    for (unsigned char c : {'{', '[', '}', ']', ',', ':', '"'}) marks[c] = true;
    return marks;
}();

}  // namespace

bool ReplyGuard::refuse(std::string why) {
    why_ = std::move(why);
    return false;
}

bool ReplyGuard::feed(std::string_view bytes) {
    if (!why_.empty()) return false;
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    while (p < end) {
        if (in_string_) {
            // The plain bytes of a string up to its next quote or backslash, in one step.
            const char* q = p;
            if (!escaped_) {
                while (q < end && *q != '"' && *q != '\\') ++q;
                run_ += static_cast<std::size_t>(q - p);
                if (run_ > MAX_REPLY_STRING_BYTES)
                    return refuse("holds a text longer than " + std::to_string(MAX_REPLY_STRING_BYTES) +
                                  " bytes");
                if (q == end) return true;
                ++run_;
                if (*q == '"') {
                    in_string_ = false;
                    run_ = 0;
                } else {
                    escaped_ = true;
                }
                p = q + 1;
            } else {
                escaped_ = false;
                ++run_;
                ++p;
            }
            continue;
        }
        // The bytes of a run up to the next mark, in one step.
        const char* q = p;
        while (q < end && !kMarks[static_cast<unsigned char>(*q)]) ++q;
        if (q != p) {
            run_ += static_cast<std::size_t>(q - p);
            if (run_ > MAX_REPLY_TOKEN_BYTES)
                return refuse("holds a run of more than " + std::to_string(MAX_REPLY_TOKEN_BYTES) +
                              " bytes outside its texts");
            p = q;
            if (p == end) break;
        }
        const char c = *p++;
        switch (c) {
            case '{':
            case '[':
                if (++depth_ > MAX_REPLY_DEPTH)
                    return refuse("is nested deeper than " + std::to_string(MAX_REPLY_DEPTH) + " levels");
                run_ = 0;
                break;
            case '}':
            case ']':
                --depth_;
                run_ = 0;
                break;
            case ',':
            case ':':
                run_ = 0;
                break;
            default:  // the quote
                in_string_ = true;
                run_ = 0;
                break;
        }
    }
    return true;
}

json read_reply_json(std::string_view text) {
    ReplyGuard guard;
    if (!guard.feed(text)) throw std::runtime_error("The server's reply " + guard.why());
    try {
        return json::parse(text);
    } catch (const std::exception& e) {
        throw std::runtime_error(cut_outside_text(e.what()));
    }
}

json parse_reply_json(std::string_view text) noexcept {
    try {
        ReplyGuard guard;
        if (!guard.feed(text)) return json(json::value_t::discarded);
        return json::parse(text, nullptr, false);
    } catch (...) {
        return json(json::value_t::discarded);
    }
}

namespace {

// Where a statement's reply is cut to be read in pieces side by side: between two rows of its
// "rows" list, about every `stride` bytes.
struct RowCuts {
    std::vector<std::size_t> rows;  // the '[' of each row that begins a piece (each after a ',')
    std::size_t close = 0;          // the ']' that ends the list
};

// The cuts of a reply written as the server writes it (no blanks between the parts of a row, the
// list of rows the value of a member "rows" of the reply's object); none for any other text, which
// is read whole. Texts are passed over to their closing quote: a bracket inside one cuts nothing.
std::optional<RowCuts> find_row_cuts(std::string_view text, std::size_t stride) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    RowCuts cuts;
    int depth = 0;
    bool in_list = false, found = false;
    std::size_t next = 0;                            // where the next cut may be
    std::size_t last_text = std::string_view::npos;  // where the last text passed over began
    for (const char* p = begin; p < end; ++p) {
        switch (*p) {
            case '"': {
                const char* q = p + 1;
                for (;;) {
                    q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
                    if (!q) return std::nullopt;
                    std::size_t slashes = 0;
                    for (const char* b = q - 1; b > p && *b == '\\'; --b) ++slashes;
                    if (slashes % 2 == 0) break;
                    ++q;
                }
                last_text = static_cast<std::size_t>(p - begin);
                p = q;
                break;
            }
            case '[': {
                const auto at = static_cast<std::size_t>(p - begin);
                ++depth;
                if (depth == 2 && at >= 7 && last_text == at - 7 && std::memcmp(p - 7, "\"rows\":", 7) == 0) {
                    if (found) return std::nullopt;  // a second list of rows: the whole reader's
                    found = in_list = true;
                    next = at + stride;
                } else if (depth == 3 && in_list && at >= next && p[-1] == ',') {
                    cuts.rows.push_back(at);
                    next = at + stride;
                }
                break;
            }
            case '{':
                ++depth;
                break;
            case ']':
            case '}':
                if (depth == 2 && in_list) {
                    cuts.close = static_cast<std::size_t>(p - begin);
                    in_list = false;
                }
                --depth;
                break;
            default:
                break;
        }
    }
    if (!found || in_list || depth != 0 || cuts.rows.empty()) return std::nullopt;
    return cuts;
}

// Up to three stretches of text read one after the other, as one text: a piece of a reply.
class Stretches {
  public:
    class iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;

        iterator() = default;
        iterator(const Stretches* of, std::size_t part) : of_(of), part_(part) { settle(); }
        reference operator*() const { return *at_; }
        iterator& operator++() {
            if (++at_ == of_->parts_[part_].data() + of_->parts_[part_].size()) {
                ++part_;
                settle();
            }
            return *this;
        }
        iterator operator++(int) {
            iterator was = *this;
            ++*this;
            return was;
        }
        bool operator==(const iterator& o) const { return part_ == o.part_ && at_ == o.at_; }
        bool operator!=(const iterator& o) const { return !(*this == o); }

      private:
        // Onto the first byte of the next stretch that has any (none left: the end).
        void settle() {
            while (part_ < of_->count_ && of_->parts_[part_].empty()) ++part_;
            at_ = part_ < of_->count_ ? of_->parts_[part_].data() : nullptr;
        }
        const Stretches* of_ = nullptr;
        std::size_t part_ = 0;
        const char* at_ = nullptr;
    };

    Stretches(std::string_view a, std::string_view b, std::string_view c = {}) : parts_{a, b, c}, count_(3) {}
    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, count_); }

  private:
    std::string_view parts_[3];
    std::size_t count_;
};

thread_local std::uint64_t pieces_read = 0;  // the replies this thread has read in pieces

// Replies at least this large are read in pieces side by side, each at least this large.
constexpr std::size_t kLeastPieceBytes = 2u << 20;
constexpr unsigned kMostPieces = 8;

// Where `text` is cut to be read on this computer's cores: none when it is read whole.
std::optional<RowCuts> cuts_for_pieces(std::string_view text) {
    if (text.size() < 2 * kLeastPieceBytes) return std::nullopt;
    static const unsigned cores = std::min(std::thread::hardware_concurrency(), kMostPieces);
    if (cores < 2) return std::nullopt;
    return find_row_cuts(text, std::max(kLeastPieceBytes, text.size() / cores + 1));
}

// The reply read in pieces side by side, when it is large, written as the server writes it and the
// computer has more than one core: the same rows as the whole reader gives. None when it is not so
// read or any piece meets anything out of the ordinary: then the whole reader reads it and says
// what is wrong, as it always has.
std::optional<StatementReply> read_in_pieces(std::string_view text, bool named, std::size_t budget,
                                             std::size_t held) {
    std::optional<RowCuts> cuts = cuts_for_pieces(text);
    if (!cuts) return std::nullopt;
    const std::size_t pieces = cuts->rows.size() + 1;

    SharedBudget shared;
    shared.used = static_cast<long long>(held);
    // The first piece is the reply's own object with the rows before the first cut; the others are
    // lists of rows, each read by a reader of its own on a thread of its own.
    StatementHandler first(named, budget, shared, false);
    std::vector<std::unique_ptr<StatementHandler>> others;
    for (std::size_t i = 1; i < pieces; ++i)
        others.push_back(std::make_unique<StatementHandler>(false, budget, shared, true));
    std::vector<char> read(pieces, 0);  // each piece's own byte: its thread sets it
    auto read_piece = [&](std::size_t i) {
        try {
            if (i == 0) {
                const Stretches piece(text.substr(0, cuts->rows[0] - 1), text.substr(cuts->close));
                read[0] =
                    json::sax_parse(piece.begin(), piece.end(), &first, json::input_format_t::json, true) &&
                    first.settle();
                return;
            }
            const std::size_t from = cuts->rows[i - 1];
            const std::size_t to = i < cuts->rows.size() ? cuts->rows[i] - 1 : cuts->close;
            StatementHandler& reader = *others[i - 1];
            const Stretches piece("[", text.substr(from, to - from), "]");
            read[i] =
                json::sax_parse(piece.begin(), piece.end(), &reader, json::input_format_t::json, true) &&
                reader.settle();
        } catch (...) {
            read[i] = false;  // the whole reader tells what it was
        }
    };
    std::vector<std::thread> threads;
    try {
        for (std::size_t i = 1; i < pieces; ++i) threads.emplace_back(read_piece, i);
    } catch (...) {
        // No thread to be had: what started ends, and the whole reader reads the reply.
        for (std::thread& t : threads) t.join();
        return std::nullopt;
    }
    read_piece(0);
    for (std::thread& t : threads) t.join();

    const bool whole = std::all_of(read.begin(), read.end(), [](char r) { return r != 0; });
    if (!whole || !first.error.empty() || !first.missing().empty() || first.rows_lists() != 1)
        return std::nullopt;
    for (const auto& reader : others)
        if (!reader->error.empty()) return std::nullopt;
    // What every piece took, and the one list that all the rows end in, within the budget together.
    std::size_t rows = first.reply.rows.size();
    for (const auto& reader : others) rows += reader->reply.rows.size();
    const long long all = shared.used.load() + static_cast<long long>(rows * sizeof(Row) + kBlockOverhead);
    if (all > static_cast<long long>(budget)) return std::nullopt;
    std::shared_ptr<std::vector<std::string>> columns = first.shared_columns();
    StatementReply reply = first.take();
    ++pieces_read;
    reply.rows.reserve(rows);
    for (const auto& reader : others)
        for (Row& row : reader->reply.rows)
            reply.rows.push_back(columns ? Row(columns, std::move(row).release_values(), Row::Naming::remote)
                                         : std::move(row));
    return reply;
}

}  // namespace

StatementReply read_statement_reply(std::string_view text, bool named, std::size_t budget, std::size_t held,
                                    bool in_pieces) {
    if (in_pieces)
        if (std::optional<StatementReply> pieces = read_in_pieces(text, named, budget, held))
            return std::move(*pieces);
    StatementHandler handler(named, budget, held);
    const bool read = json::sax_parse(text, &handler, json::input_format_t::json, true);
    if (!read || !handler.error.empty())
        throw std::runtime_error(
            cut_outside_text(handler.error.empty() ? "the reply cannot be read" : handler.error));
    // Well-formed JSON without a statement's members: an HTTP service that is not this program's server.
    if (std::string missing = handler.missing(); !missing.empty())
        throw NotOurServer("the reply is not the database server's: " + missing);
    return handler.take();
}

std::uint64_t replies_read_in_pieces() { return pieces_read; }

std::size_t reply_pieces(std::string_view text) {
    const std::optional<RowCuts> cuts = cuts_for_pieces(text);
    return cuts ? cuts->rows.size() + 1 : 1;
}

std::string cut_outside_text(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t cut = limit > 3 ? limit - 3 : 0;
    // Back to the first byte of a character, so that no half character is left.
    while (cut > 0 && U8_IS_TRAIL(text[cut])) --cut;
    return std::string(text.substr(0, cut)) + "...";
}

}  // namespace database::detail
