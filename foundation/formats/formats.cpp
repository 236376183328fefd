/*
 * Turns numbers, JSON, dates and UTF-8 text into one another. Floating-point text goes through
 * std::to_chars and std::from_chars, so the process locale does not affect it. read_chars reports
 * out-of-range numbers as zero or infinity, and its callers decide what to accept. The JSON writer
 * emits NaN and Infinity as bare words and parse_json takes them back, so the two must change
 * together. Text is walked with next_code_point, which makes trimming, word splitting and JSON
 * strings treat malformed bytes alike. Nothing is kept between calls.
 */
#include "formats/formats.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "formats/calendar.h"

namespace formats {

namespace {

// `v` in `form` with `precision` digits, as printf writes it in the "C" locale ("%.*f", "%.*g").
std::string chars_text(double v, std::chars_format form, int precision) {
    std::string out(64, '\0');
    for (;;) {
        // A buffer that is too short makes to_chars return an error, and the text is written again
        // from the start after growth: 1e308 with 2 places needs 312 characters, so it passes 64
        // and 256 and succeeds at 1024.
        const auto res = std::to_chars(out.data(), out.data() + out.size(), v, form, precision);
        if (res.ec == std::errc()) {
            out.resize(static_cast<size_t>(res.ptr - out.data()));
            return out;
        }
        out.resize(out.size() * 4);  // a fixed form of a large value: up to 309 digits and the places
    }
}

// Whether a decimal text (digits, an optional point and fraction, an optional exponent) that
// std::from_chars found outside a double's range is too small for one rather than too large: its
// first significant digit stands below the units.
bool below_range(std::string_view t) {
    size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
    long long place = 0;  // the power of ten of the first significant digit
    bool found = false, fraction = false;
    long long int_digits = 0, leading_fraction_zeros = 0;
    for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
        if (t[i] == '.') {
            fraction = true;
        } else if (!found && t[i] == '0') {
            // Zeros ahead of the first significant digit count only after the point; in the
            // integer part they do not change its place.
            if (fraction) ++leading_fraction_zeros;
        } else if (!found) {
            found = true;
            // In "0.001" two zeros follow the point before the 1, so its place is -3, for 10^-3.
            if (fraction) place = -(leading_fraction_zeros + 1);
            int_digits = fraction ? 0 : 1;
        } else if (!fraction) {
            ++int_digits;
        }
    }
    if (found && int_digits > 0) place = int_digits - 1;
    long long exponent = 0;
    if (i < t.size()) {
        ++i;
        const bool negative = i < t.size() && t[i] == '-';
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
        // Stops reading once the exponent reaches 10^15, so a very long run of digits cannot
        // overflow it; by then its sign decides the result.
        for (; i < t.size() && exponent < 1000000000000000LL; ++i) exponent = exponent * 10 + (t[i] - '0');
        if (negative) exponent = -exponent;
    }
    // The sign of the sum is enough, because the text is already known not to fit a double:
    // "123e-400" gives 2 - 400, too small, while "0.001e400" gives -3 + 400, too large.
    return place + exponent < 0;
}

// The double a decimal text reads as (std::from_chars rules, nothing around it): a text too small
// for a double reads as a zero of its sign, one too large as an infinity of its sign.
std::optional<double> read_chars(std::string_view t) {
    std::string_view body = t;
    // from_chars takes a leading minus but not a leading plus.
    if (!body.empty() && body[0] == '+') body.remove_prefix(1);
    if (body.empty()) return std::nullopt;
    double value = 0;
    const auto res = std::from_chars(body.data(), body.data() + body.size(), value);
    // Tested before the error code, because from_chars moves the pointer past the whole number
    // even when it is out of range; trailing characters are thus refused in that case too.
    if (res.ptr != body.data() + body.size()) return std::nullopt;
    if (res.ec == std::errc::result_out_of_range) {
        const double sign = body[0] == '-' ? -1.0 : 1.0;
        // from_chars leaves value alone when the number is out of range, so the result is built
        // from the text's sign and size.
        return below_range(body) ? sign * 0.0 : sign * std::numeric_limits<double>::infinity();
    }
    if (res.ec != std::errc()) return std::nullopt;
    return value;
}

// Inserts a blank between groups of three digits of the integer part of a plain decimal text.
std::string group_digits(const std::string& plain) {
    size_t start = (!plain.empty() && (plain[0] == '-' || plain[0] == '+')) ? 1 : 0;
    size_t end = plain.find('.');
    if (end == std::string::npos) end = plain.size();
    for (size_t i = start; i < end; ++i)
        if (plain[i] < '0' || plain[i] > '9') return plain;  // inf, nan
    std::string out = plain.substr(0, start);
    size_t digits = end - start;
    for (size_t i = 0; i < digits; ++i) {
        // Groups are counted from the right by the digits still to come: for "-1234567.50" blanks
        // go before the second and fifth digits, giving "-1 234 567.50".
        if (i > 0 && (digits - i) % 3 == 0) out += ' ';
        out += plain[start + i];
    }
    out += plain.substr(end);
    return out;
}

// ---- UTF-8 ----

// Decodes one code point at `i`, advancing it; an invalid, overlong or cut-short sequence gives
// U+FFFD and advances by one byte (the bytes after it are read afresh).
char32_t next_code_point(std::string_view s, size_t& i) {
    // The caller must keep i below s.size(), because U8_NEXT reads the first byte before it looks
    // at the length. Capping the window at one sequence keeps the cast to int32_t in range for a
    // text of any size.
    const auto window = static_cast<int32_t>(std::min<size_t>(s.size() - i, U8_MAX_LENGTH));
    int32_t length = 0;
    UChar32 cp = 0;
    U8_NEXT(s.data() + i, length, window, cp);
    if (cp < 0) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<size_t>(length);
    return static_cast<char32_t>(cp);
}

void append_utf8(std::string& out, char32_t cp) {
    char bytes[U8_MAX_LENGTH];
    int32_t length = 0;
    // Checks nothing, so cp must be a valid code point; next_code_point yields only valid ones,
    // U+FFFD included.
    U8_APPEND_UNSAFE(bytes, length, cp);
    out.append(bytes, static_cast<size_t>(length));
}

// ---- JSON writer ----

void append_u_escape(std::string& out, unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFFu);
    out += buf;
}

// Writes s as a quoted JSON string. Malformed UTF-8 comes out as U+FFFD, so the output is valid
// UTF-8 even when the input is not. Each continue in the switch goes on with the while loop and so
// skips the range tests after it.
void write_string(std::string& out, std::string_view s, bool ascii_only) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        char32_t cp = next_code_point(s, i);
        switch (cp) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            default:
                break;
        }
        if (cp < 0x20) {
            append_u_escape(out, cp);
        } else if (ascii_only && cp > 0x7E) {
            if (cp >= 0x10000) {
                char32_t v = cp - 0x10000;
                append_u_escape(out, 0xD800 + (v >> 10));
                append_u_escape(out, 0xDC00 + (v & 0x3FF));
            } else {
                append_u_escape(out, cp);
            }
        } else {
            append_utf8(out, cp);
        }
    }
    out += '"';
}

std::string json_float_text(double v) {
    // These spellings are not standard JSON and differ from float_text's "nan" and "inf";
    // parse_json looks for exactly these words.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    return float_text(v);
}

void write_scalar(std::string& out, const json& value, bool ascii_only) {
    switch (value.type()) {
        case json::value_t::null:
            out += "null";
            break;
        case json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case json::value_t::number_integer:
            out += std::to_string(value.get<long long>());
            break;
        // Kept apart from the signed case so that values above the long long maximum are not
        // written as negative numbers.
        case json::value_t::number_unsigned:
            out += std::to_string(value.get<unsigned long long>());
            break;
        case json::value_t::number_float:
            out += json_float_text(value.get<double>());
            break;
        case json::value_t::string:
            write_string(out, value.get_ref<const std::string&>(), ascii_only);
            break;
        // Arrays and objects are taken by write_json before this call, which leaves binary and
        // discarded values to be refused here.
        default:
            throw std::invalid_argument("formats: JSON value of this type cannot be written");
    }
}

// Both JSON forms, with an explicit stack of open containers instead of recursion: compact (one
// line, non-ASCII escaped) or indented by four blanks per level (UTF-8 kept).
void write_json(std::string& out, const json& root, bool indented) {
    // A container whose opening bracket is written but whose closing one is not. Both members
    // point into the caller's tree, which must stay unchanged while writing.
    struct Open {
        const json* node;
        json::const_iterator next;
    };
    std::vector<Open> stack;
    const bool ascii_only = !indented;
    auto begin_value = [&](const json& v) {
        if (!v.is_structured()) {
            write_scalar(out, v, ascii_only);
        } else if (v.empty()) {
            // An empty container is written whole and never pushed, so the closing step below,
            // with its line break, sees only containers that had items.
            out += v.is_object() ? "{}" : "[]";
        } else {
            out += v.is_object() ? '{' : '[';
            if (indented) out += '\n';
            stack.push_back({&v, v.cbegin()});
        }
    };
    begin_value(root);
    while (!stack.empty()) {
        Open& top = stack.back();
        const bool is_object = top.node->is_object();
        if (top.next == top.node->cend()) {
            // Popped before the indentation is written, so that the closing bracket lines up with
            // the line that opened the container, one level further out than its items.
            stack.pop_back();
            if (indented) {
                out += '\n';
                out.append(stack.size() * 4, ' ');
            }
            out += is_object ? '}' : ']';
            continue;
        }
        // The separator goes ahead of each item but the first, so no comma is left before the
        // closing bracket.
        if (top.next != top.node->cbegin()) out += indented ? ",\n" : ", ";
        if (indented) out.append(stack.size() * 4, ' ');
        if (is_object) {
            write_string(out, top.next.key(), ascii_only);
            out += ": ";
        }
        const json& item = *top.next;
        ++top.next;  // before begin_value, which may grow the stack and move `top`
        begin_value(item);
    }
}

// A number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
    // The position i is shared with the digits lambda, which moves it past a run of digits and
    // returns how many it found.
    size_t i = 0;
    auto digits = [&] {
        size_t from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return i - from;
    };
    if (i < t.size() && t[i] == '-') ++i;
    // A leading zero stands alone: for "012" i stops after the 0 and the final length test fails.
    // This keeps parse_json from turning a malformed token such as "01e999" into an infinity, so
    // the parser still sees and refuses it.
    if (i < t.size() && t[i] == '0')
        ++i;
    else if (digits() == 0)
        return false;
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (digits() == 0) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == t.size();
}

// ---- Unicode white space ----

bool is_space(char32_t cp) {
    // Unicode White_Space plus the ASCII separators 0x1C-0x1F, which count as white space for
    // splitting typed text too.
    return (cp >= 0x1C && cp <= 0x1F) || u_isUWhiteSpace(static_cast<UChar32>(cp));
}

// ---- dates ----

bool read_digits(std::string_view text, size_t& i, int min_digits, int max_digits, int& out) {
    int n = 0;
    int value = 0;
    // Takes as many digits as allowed, then stops: with a maximum of 2, "123" gives 12 and leaves
    // the 3 for the next part of the pattern. On failure i may have moved, but out is untouched.
    // The callers' maximum of 4 keeps value far from overflow.
    while (n < max_digits && i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i] - '0');
        ++i;
        ++n;
    }
    if (n < min_digits) return false;
    out = value;
    return true;
}

std::string two_digits(int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

}  // namespace

// ---- numbers ----

std::string plain_text(double v) {
    if (!std::isfinite(v)) return float_text(v);
    // Catches negative zero too, which would otherwise be written "-0".
    if (v == 0) return "0";
    char buf[400];  // the longest fixed form of a double (5e-324, 1.8e308) fits
    // Without a precision, to_chars writes the fewest digits that read back as the same double, so
    // 0.1 stays "0.1".
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

// Writes the shortest digits that read back as v, marked as a float by a point or an exponent, so
// 5 becomes "5.0". The digits are taken from the scientific form and laid out again by the size of
// the exponent. JSON floats are written through here.
std::string float_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci is "[-]d[.ddd]e[+-]XX": split into sign, digits and the decimal exponent.
    std::string sign;
    size_t pos = 0;
    if (sci[0] == '-') {
        sign = "-";
        pos = 1;
    }
    size_t e_pos = sci.find('e');
    std::string mantissa = sci.substr(pos, e_pos - pos);
    // stoi accepts the explicit plus sign that the scientific form puts on exponents.
    int exponent = std::stoi(sci.substr(e_pos + 1));
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;

    // Plain notation covers exponents -4 to 15; outside it the exponent gets a sign and at least
    // two digits: 1e16 is written "1e+16" and 0.00001 "1e-05".
    if (exponent < -4 || exponent >= 16) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char ebuf[16];
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out + ebuf;
    }
    // For 0.00012 the exponent is -4 and the digits are "12", so three zeros follow the point.
    if (exponent < 0) return sign + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    size_t int_len = static_cast<size_t>(exponent) + 1;
    // Too few digits to reach the point are filled with zeros: 1500 has digits "15" and int_len 4,
    // giving "1500.0".
    if (digits.size() <= int_len) return sign + digits + std::string(int_len - digits.size(), '0') + ".0";
    // For 123.45 the exponent 2 makes int_len 3, which splits "12345" after the 3.
    return sign + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

// A NaN reads "nan" whatever its sign bit; printf would write "-nan" for some.
std::string g_text(double v, int precision) {
    // printf takes a precision of 0 for %g as 1.
    return std::isnan(v) ? "nan" : chars_text(v, std::chars_format::general, precision < 1 ? 1 : precision);
}

std::string fixed_text(double v, int places) {
    // A negative precision would count as not given and bring printf's default of six places, so
    // it is raised to 0.
    return std::isnan(v) ? "nan" : chars_text(v, std::chars_format::fixed, places < 0 ? 0 : places);
}

// Works on the stored binary value, not on the decimal a user typed: 2.675 is held slightly below
// that and gives 2.67, while 0.125 is an exact tie and gives 0.12. Infinities and NaN come back
// unchanged.
double round2(double v) {
    if (!std::isfinite(v)) return v;
    // The correctly rounded decimal text of the exact binary value, read back: ties go to even.
    return read_chars(fixed_text(v, 2)).value_or(v);
}

// Rounding comes before grouping, so a carry gets its own group: 999999.999 with 2 places becomes
// "1000000.00" and then "1 000 000.00".
std::string grouped(double v, int places) { return group_digits(fixed_text(v, places)); }

// For "EUR" and 1234.5 the text is "EUR 1 234.50". The blank after the currency is written even
// when the currency is empty.
std::string money(double v, std::string_view currency) {
    // The whole text has its commas written as blanks, those of the currency text included.
    std::string text = std::string(currency) + " " + grouped(v, 2);
    std::replace(text.begin(), text.end(), ',', ' ');
    return text;
}

std::optional<long long> parse_int(std::string_view text) {
    std::string t = trim(text);
    std::string_view s = t;
    size_t digits_from = 0;
    // The plus is dropped because from_chars refuses it, while the minus stays for from_chars to
    // read. As only one sign is passed over, "+-5" fails the digit test below.
    if (!s.empty() && s[0] == '+')
        s.remove_prefix(1);
    else if (!s.empty() && s[0] == '-')
        digits_from = 1;
    if (digits_from == s.size()) return std::nullopt;
    for (size_t i = digits_from; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    long long value = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), value);
    // With only digits left, what can still fail is the range: 9223372036854775808 is one too
    // large for a long long and gives nullopt.
    if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

std::optional<double> parse_real(std::string_view text) {
    // Holds the trimmed copy that s views, so it must live as long as s is used.
    std::string t = trim(text);
    std::string_view s = t;
    size_t i = 0;
    // The shape is checked by hand because from_chars would also take words such as "inf" and
    // "nan". One digit on either side of the point is enough, so ".5" and "5." pass, but "." and
    // "1e" do not.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t int_digits = 0, frac_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // Underflow reads as zero (as the stored files expect); overflow is refused.
    const std::optional<double> value = read_chars(s);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

std::optional<long long> json_to_int(const json& value) {
    switch (value.type()) {
        case json::value_t::number_integer:
            return value.get<long long>();
        case json::value_t::number_unsigned: {
            auto u = value.get<unsigned long long>();
            // Values above the signed maximum are refused rather than wrapped to negative numbers.
            if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
                return std::nullopt;
            return static_cast<long long>(u);
        }
        case json::value_t::number_float: {
            // The fraction is cut towards zero, so -2.9 gives -2. The limit of 9.2e18 lies just
            // inside the long long range, about 9.223e18, beyond which the cast would be
            // undefined; NaN and infinities are refused with it.
            double d = std::trunc(value.get<double>());
            if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
            return static_cast<long long>(d);
        }
        case json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case json::value_t::string:
            // Strings follow parse_int's rules, so " 42 " converts but "4.0" does not.
            return parse_int(value.get_ref<const std::string&>());
        default:
            return std::nullopt;
    }
}

// ---- JSON ----

std::string json_compact(const json& value) {
    std::string out;
    write_json(out, value, false);
    return out;
}

std::string json_indented(const json& value) {
    std::string out;
    write_json(out, value, true);
    return out;
}

// Works in two passes: a scan that limits nesting and builds the patched text, then the library's
// parser, which judges the syntax. On refusal the reason goes to error if that is not null; on
// success error is left untouched.
std::optional<json> parse_json(std::string_view text, std::string* error) {
    auto refuse = [&](std::string why) -> std::optional<json> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    // A byte-order mark is not JSON; files that start with one are treated as unreadable.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
        return refuse("the text starts with a byte-order mark");
    // The JSON texts this system writes may hold NaN, Infinity and -Infinity (see json_float_text),
    // and older files may hold numbers too large for a double, which read as infinity. The parser
    // refuses all of these, so they are handed to it as 0 and put back by their place among the
    // numbers of the text.
    std::vector<std::optional<double>> specials;  // one entry per number token, in order
    bool any_special = false;
    std::string patched;
    patched.reserve(text.size());
    int depth = 0;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '{' || c == '[') {
            // Checked during the scan, so a text nested too deeply is refused before json::parse
            // sees it. Brackets inside strings do not count, because strings are skipped whole
            // below.
            if (++depth > max_json_depth)
                return refuse("nested deeper than " + std::to_string(max_json_depth) + " levels");
        } else if (c == '}' || c == ']') {
            --depth;
        }
        if (c == '"') {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string. Copying strings whole also keeps words such as NaN inside them from being
            // replaced.
            size_t j = i + 1;
            while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
            // An unclosed string or a final backslash can carry j past the end; it is pulled back
            // and the parser reports the error.
            j = std::min(j + 1, text.size());
            patched.append(text.substr(i, j - i));
            i = j;
            continue;
        }
        auto word_at = [&](size_t at, std::string_view word) { return text.substr(at, word.size()) == word; };
        // Must come before the number branch, which would otherwise take the minus of -Infinity as
        // the start of a number token.
        if (word_at(i, "NaN") || word_at(i, "Infinity") || word_at(i, "-Infinity")) {
            double v = word_at(i, "NaN") ? std::numeric_limits<double>::quiet_NaN()
                                         : (c == '-' ? -1.0 : 1.0) * std::numeric_limits<double>::infinity();
            i += word_at(i, "NaN") ? 3 : c == '-' ? 9 : 8;
            specials.push_back(v);
            any_special = true;
            patched += '0';
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            // The whole token, letters included, so that "-NaN" or "1e999x" stay as written and
            // are refused by the parser.
            size_t j = i + 1;
            while (j < text.size() &&
                   (ascii_alnum(text[j]) || text[j] == '.' || text[j] == '+' || text[j] == '-'))
                ++j;
            std::string token(text.substr(i, j - i));
            // A token that is not valid JSON counts as 0.0 here, so it is copied as written. One
            // too small for a double reads as zero and is copied as well; only overflow is
            // replaced.
            double value = is_json_number(token) ? read_chars(token).value_or(0.0) : 0.0;
            if (std::isinf(value)) {
                specials.push_back(value);
                any_special = true;
                patched += '0';
            } else {
                // The empty entry keeps specials in step with the numbers of the text. For [1,
                // NaN, 2] the entries are empty, NaN, empty, and the patched text is [1, 0, 2].
                specials.emplace_back();
                patched += token;
            }
            i = j;
            continue;
        }
        patched += c;
        ++i;
    }
    json value;
    try {
        if (!any_special) {
            value = json::parse(text.begin(), text.end());  // nothing was replaced
        } else {
            size_t number_index = 0;
            json::parser_callback_t put_back = [&](int, json::parse_event_t event, json& parsed) {
                // The parser reports values in text order and object keys as a different event, so
                // counting numbers here matches the order of the scan. The counter must move for
                // ordinary numbers too, or later specials would land on the wrong values.
                if (event == json::parse_event_t::value && parsed.is_number()) {
                    if (number_index < specials.size() && specials[number_index])
                        parsed = *specials[number_index];
                    ++number_index;
                }
                // Returning false would drop the value from the result.
                return true;
            };
            value = json::parse(patched.begin(), patched.end(), put_back);
        }
    } catch (const json::exception& e) {
        return refuse(e.what());
    }
    return value;
}

// ---- dates ----

std::string format_date(const DateTime& dt, std::string_view pattern,
                        const std::vector<std::string>& month_names) {
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        // A percent sign at the very end has no directive after it and is written as it stands.
        if (c != '%' || i + 1 == pattern.size()) {
            out += c;
            continue;
        }
        char d = pattern[++i];
        switch (d) {
            case 'Y': {
                char buf[16];
                std::snprintf(buf, sizeof buf, "%04d", dt.year);
                out += buf;
                break;
            }
            case 'y':
                // The second remainder keeps the result in 0..99 for negative years, where % alone
                // gives a negative number: -5 becomes 95.
                out += two_digits(((dt.year % 100) + 100) % 100);
                break;
            case 'm':
                out += two_digits(dt.month);
                break;
            case 'd':
                out += two_digits(dt.day);
                break;
            case 'H':
                out += two_digits(dt.hour);
                break;
            case 'M':
                out += two_digits(dt.minute);
                break;
            case 'S':
                out += two_digits(dt.second);
                break;
            case 'B':
            case 'b':
                // Names are used only from a table of exactly twelve and for a month in range;
                // otherwise the month appears as two digits.
                if (month_names.size() == 12 && dt.month >= 1 && dt.month <= 12)
                    out += month_names[static_cast<size_t>(dt.month - 1)];
                else
                    out += two_digits(dt.month);
                break;
            case '%':
                out += '%';
                break;
            default:
                // An unknown directive is copied out unchanged, whereas parse_date throws on one.
                out += '%';
                out += d;
        }
    }
    return out;
}

std::optional<DateTime> parse_date(std::string_view text, std::string_view pattern) {
    // Fields that the pattern does not mention keep DateTime's defaults, and the range test at the
    // end applies to them too.
    DateTime dt;
    size_t i = 0;
    for (size_t p = 0; p < pattern.size(); ++p) {
        char c = pattern[p];
        if (c != '%' || p + 1 == pattern.size()) {
            // Literals must match exactly, blanks included; nothing is skipped or compared without
            // regard to case.
            if (i >= text.size() || text[i] != c) return std::nullopt;
            ++i;
            continue;
        }
        char d = pattern[++p];
        bool ok = true;
        switch (d) {
            case 'Y':
                ok = read_digits(text, i, 4, 4, dt.year);
                break;
            case 'y': {
                int yy = 0;
                ok = read_digits(text, i, 2, 2, yy);
                // Two-digit years split at 69: "69" reads as 1969 and "68" as 2068.
                dt.year = yy >= 69 ? 1900 + yy : 2000 + yy;
                break;
            }
            case 'm':
                ok = read_digits(text, i, 1, 2, dt.month);
                break;
            case 'd':
                ok = read_digits(text, i, 1, 2, dt.day);
                break;
            case 'H':
                ok = read_digits(text, i, 1, 2, dt.hour);
                break;
            case 'M':
                ok = read_digits(text, i, 1, 2, dt.minute);
                break;
            case 'S':
                ok = read_digits(text, i, 1, 2, dt.second);
                break;
            case '%':
                // The comma expression steps over the percent sign and yields true, so i moves
                // only on a match.
                ok = i < text.size() && text[i] == '%' && (++i, true);
                break;
            default:
                // An error in the pattern rather than in the text, hence an exception instead of
                // nullopt. It is reached only if the text has matched up to this directive.
                throw std::invalid_argument("formats: unsupported date directive");
        }
        if (!ok) return std::nullopt;
    }
    // Text left over after the pattern is a mismatch, not something to ignore.
    if (i != text.size()) return std::nullopt;
    // The month must be tested before days_in_month runs, since that uses it as a table index.
    // Hours, minutes and seconds need no lower bound because read_digits accepts no sign.
    if (dt.year < 1 || dt.month < 1 || dt.month > 12 || dt.day < 1 ||
        dt.day > days_in_month(dt.year, dt.month) || dt.hour > 23 || dt.minute > 59 || dt.second > 61)
        return std::nullopt;
    return dt;
}

DateTime local_date_time(long long seconds_since_epoch) {
    std::time_t t = static_cast<std::time_t>(seconds_since_epoch);
    std::tm tm{};
    localtime_r(&t, &tm);
    // localtime_r uses the process's time zone and counts years from 1900 and months from 0, hence
    // the two corrections.
    return DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// ---- Unicode text ----

std::string lower(std::string_view utf8) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    // The root locale keeps the result the same on each machine; under Turkish rules, for example,
    // "I" would become a dotless i.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string upper(std::string_view utf8) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    // Full case mapping can change the length of the text: "ß" becomes "SS".
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string trim(std::string_view utf8) {
    size_t begin = 0;
    size_t end = utf8.size();
    // Forward: skip leading white space.
    while (begin < end) {
        size_t next = begin;
        if (!is_space(next_code_point(utf8, next))) break;
        begin = next;
    }
    // Backward: find the last code point that is not white space.
    size_t last_end = begin;
    size_t i = begin;
    // Runs forward because next_code_point cannot step back. last_end moves to the end of each
    // code point that is not white space, so blanks inside the text are kept and only the trailing
    // run is cut. Text that is all white space leaves begin at the end and gives an empty string.
    while (i < end) {
        size_t next = i;
        char32_t cp = next_code_point(utf8, next);
        if (!is_space(cp)) last_end = next;
        i = next;
    }
    return std::string(utf8.substr(begin, last_end - begin));
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    // The argument is a char, so this picks the overload for one character and does not call
    // itself.
    for (char& c : out) c = ascii_upper(c);
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    // With equal lengths, a prefix match covers the whole text. Testing the size first rules out
    // longer texts that merely start with b.
    return a.size() == b.size() && ascii_istarts_with(a, b);
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
    // Also keeps the loop from reading past the end of text; an empty prefix matches everything.
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
    return true;
}

std::vector<std::string> split_ws(std::string_view utf8) {
    std::vector<std::string> parts;
    std::string current;
    bool in_word = false;
    size_t i = 0;
    while (i < utf8.size()) {
        size_t start = i;
        char32_t cp = next_code_point(utf8, i);
        if (is_space(cp)) {
            // Pushed only when a word is open, so leading, trailing and repeated blanks give no
            // empty parts: " a  b " yields "a" and "b".
            if (in_word) parts.push_back(std::move(current));
            // A moved-from string has no guaranteed content, so it is emptied before the next
            // word.
            current.clear();
            in_word = false;
        } else {
            // Copies the original bytes rather than the decoded code point, so malformed bytes
            // pass through unchanged.
            current.append(utf8.substr(start, i - start));
            in_word = true;
        }
    }
    // The last word has no white space after it to trigger the push in the loop.
    if (in_word) parts.push_back(std::move(current));
    return parts;
}

}  // namespace formats
