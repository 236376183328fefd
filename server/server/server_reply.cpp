// A statement's reply written straight from its values to JSON text, without a tree on the way. The
// text is the very one the JSON library writes for the same reply (compact, UTF-8 kept, invalid
// UTF-8 replaced): the common texts are copied as they are, and a text that needs more than the
// short escapes is handed to the library itself.
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "server/server_internal.h"

namespace server::detail {

namespace {

// Whether `text` is well-formed UTF-8 (no overlong form, no surrogate, nothing above U+10FFFF): the
// texts the library writes unchanged.
bool well_formed_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int more = 0;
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
            return false;
        }
        if (end - p <= more) return false;
        if (p[1] < low || p[1] > high) return false;
        for (int i = 2; i <= more; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        p += more + 1;
    }
    return true;
}

}  // namespace

void append_json_text(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    bool ascii = true;
    for (unsigned char c : text)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (!ascii && !well_formed_utf8(text)) {
        // The library's own rule for what cannot be read as UTF-8.
        out += nlohmann::ordered_json(std::string(text))
                   .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        return;
    }
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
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
    }
    out.append(text.data() + run, text.size() - run);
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
