// A statement's reply written straight from its values to JSON text, without a tree on the way. The
// text is the very one the JSON library writes for the same reply (compact, UTF-8 kept, invalid
// UTF-8 replaced): the common texts are copied as they are, and a text that needs more than the
// short escapes is handed to the library itself.
#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "server/server_internal.h"

namespace server::detail {

namespace {

// The length of the well-formed UTF-8 sequence (of more than one byte) at `p`, or 0: an overlong
// form, a surrogate, anything above U+10FFFF or a sequence cut short is not well-formed, and the
// library writes such a text otherwise.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = *p;
    std::size_t more = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        more = 2;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        more = 3;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) <= more) return 0;
    if (p[1] < low || p[1] > high) return 0;
    for (std::size_t i = 2; i <= more; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return more + 1;
}

// The bytes a text is written with as they are: printable ASCII but the quote and the back slash.
constexpr auto kAsIs = [] {
    std::array<bool, 256> as_is{};
    for (int c = 0x20; c < 0x80; ++c) as_is[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return as_is;
}();

}  // namespace

void append_json_text(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    // One pass: the runs written as they are are copied whole, the escapes written between them,
    // and a text found not to be well-formed UTF-8 is written again by the library's own rule.
    const std::size_t had = out.size();
    const auto* const first = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = first + text.size();
    const unsigned char* run = first;  // start of the bytes not yet copied
    out += '"';
    for (const unsigned char* p = first; p < end;) {
        const unsigned char c = *p;
        if (kAsIs[c]) {
            ++p;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence(p, end);
            if (n == 0) {
                out.resize(had);
                out += nlohmann::ordered_json(std::string(text))
                           .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
                return;
            }
            p += n;
            continue;
        }
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0x0F];
                break;
        }
        run = ++p;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
    out += '"';
}

void append_json_value(std::string& out, const database::Value& v) {
    char buffer[64];
    switch (v.variant().index()) {
        case 0:
            out += "null";
            return;
        case 1: {
            auto r = std::to_chars(buffer, buffer + sizeof buffer, v.as_int());
            out.append(buffer, r.ptr);
            return;
        }
        case 2: {
            const double x = std::get<double>(v.variant());
            if (!std::isfinite(x)) {
                out += "null";
                return;
            }
            // The library's own shortest form ("12.5", "150.0", "1e+16").
            char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, x);
            out.append(buffer, end);
            return;
        }
        default:
            append_json_text(out, v.as_text());
            return;
    }
}

StatementReplyWriter::StatementReplyWriter(const std::vector<std::string>& columns) {
    text_ = "{\"columns\":[";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i) text_ += ',';
        append_json_text(text_, columns[i]);
    }
    text_ += "],\"rows\":[";
}

void StatementReplyWriter::add_row(const std::vector<database::Value>& row) {
    if (rows_++) text_ += ',';
    text_ += '[';
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i) text_ += ',';
        append_json_value(text_, row[i]);
    }
    text_ += ']';
}

std::string StatementReplyWriter::finish(std::optional<long long> lastrowid, long long rowcount) && {
    text_ += "],\"lastrowid\":";
    append_json_value(text_, lastrowid ? database::Value(*lastrowid) : database::Value());
    text_ += ",\"rowcount\":";
    append_json_value(text_, rowcount);
    text_ += '}';
    return std::move(text_);
}

}  // namespace server::detail
