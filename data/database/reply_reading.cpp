// Reading the server's replies under limits: a watch over the text as it arrives, a bounded tree
// reader for the small replies and a streaming reader for a statement's rows.
#include <unicode/utf8.h>

#include <stdexcept>
#include <utility>

#include "database/connection_internal.h"

namespace database::detail {

namespace {

using json = nlohmann::json;

// The streaming reader's handler: follows the fixed form of a statement's reply and puts each value
// where it belongs as it is read. Returns false (which ends the reading) at the first thing out of
// place, with the reason kept.
class StatementHandler {
  public:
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
        if (place_ == Place::columns) {
            reply.columns.push_back(std::move(v));
            return true;
        }
        return scalar(Value(std::move(v)));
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
                    reply.columns.clear();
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
                reply.rows.emplace_back();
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
                return true;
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
                reply.rows.back().push_back(std::move(v));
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

StatementReply read_statement_reply(std::string_view text) {
    StatementHandler handler;
    const bool read = json::sax_parse(text, &handler, json::input_format_t::json, true);
    if (!read || !handler.error.empty())
        throw std::runtime_error(
            cut_outside_text(handler.error.empty() ? "the reply cannot be read" : handler.error));
    if (std::string missing = handler.missing(); !missing.empty()) throw std::runtime_error(missing);
    return std::move(handler.reply);
}

std::string cut_outside_text(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t cut = limit > 3 ? limit - 3 : 0;
    // Back to the first byte of a character, so that no half character is left.
    while (cut > 0 && U8_IS_TRAIL(text[cut])) --cut;
    return std::string(text.substr(0, cut)) + "...";
}

}  // namespace database::detail
