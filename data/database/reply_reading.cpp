// Reading the server's replies under limits: a watch over the text as it arrives, a bounded tree
// reader for the small replies and a streaming reader for a statement's rows.
#include <unicode/utf8.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "database/connection_internal.h"

namespace database::detail {

namespace {

using json = nlohmann::json;

// What the allocator adds to each block it hands out, as counted against a reply's budget.
constexpr std::size_t kBlockOverhead = 16;

// The streaming reader's handler: follows the fixed form of a statement's reply and puts each value
// where it belongs as it is read. Returns false (which ends the reading) at the first thing out of
// place, with the reason kept. Everything it builds is counted against the budget as it is built:
// a reply of many tiny rows takes many times its own size once unpacked.
class StatementHandler {
  public:
    StatementHandler(bool named, std::size_t budget, std::size_t held) : budget_(budget), used_(held) {
        if (named) shared_columns_ = std::make_shared<std::vector<std::string>>();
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
        if (place_ == Place::start) return place_ = Place::top, true;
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
            case Place::top_value:
                if (key_ == "columns") {
                    column_list().clear();
                    seen_columns_ = true;
                    place_ = Place::columns;
                    return true;
                }
                if (key_ == "rows") {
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
                return fail("unexpected value in the reply");
        }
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
        if (used_ <= budget_) return true;
        return fail("The server's reply would take more than " + std::to_string(budget_) +
                    " bytes in memory and was refused");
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
        used_ -= had == 0 ? 0 : had * sizeof(T) + kBlockOverhead;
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

    std::size_t budget_;
    std::size_t used_;
    std::shared_ptr<std::vector<std::string>> shared_columns_;  // set for named rows
    std::vector<Value> row_;                                    // the row being read
    Place place_ = Place::start;
    int depth_ = 0;
    int skip_depth_ = 0;
    std::string key_;
    bool seen_columns_ = false, seen_rows_ = false, seen_rowcount_ = false, seen_lastrowid_ = false;
};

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
            case '"':
                in_string_ = true;
                run_ = 0;
                break;
            default:
                if (++run_ > MAX_REPLY_TOKEN_BYTES)
                    return refuse("holds a run of more than " + std::to_string(MAX_REPLY_TOKEN_BYTES) +
                                  " bytes outside its texts");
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

StatementReply read_statement_reply(std::string_view text, bool named, std::size_t budget, std::size_t held) {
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

std::string cut_outside_text(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t cut = limit > 3 ? limit - 3 : 0;
    // Back to the first byte of a character, so that no half character is left.
    while (cut > 0 && U8_IS_TRAIL(text[cut])) --cut;
    return std::string(text.substr(0, cut)) + "...";
}

}  // namespace database::detail
