#include "phrasebook/phrasebook.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "phrasebook/table.h"

namespace phrasebook {

namespace {

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <typename V>
using Map = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

struct Language {
    std::string code;
    Map<std::string> texts;
    Map<std::vector<std::string>> lists;
};

Language build(std::string code, const detail::LanguageTable& source) {
    Language lang;
    lang.code = std::move(code);
    for (const auto& [key, text] : source.texts) lang.texts.emplace(key, text);
    for (const auto& [key, names] : source.lists) lang.lists.emplace(key, names);
    return lang;
}

// Built once on first use (thread-safe static initialisation) and only read afterwards.
const std::vector<Language>& all_languages() {
    static const std::vector<Language> table = [] {
        std::vector<Language> langs;
        langs.push_back(build("uk", detail::ukrainian_table()));
        langs.push_back(build("en", detail::english_table()));
        return langs;
    }();
    return table;
}

const Language* find_language(std::string_view code) {
    for (const auto& lang : all_languages())
        if (lang.code == code) return &lang;
    return nullptr;
}

// Any code without a table reads the Ukrainian one.
const Language& language_or_default(std::string_view code) {
    const Language* lang = find_language(code);
    return lang ? *lang : all_languages().front();
}

// Keys are handed back as the text of a missing row; interned so the reference stays valid.
const std::string& intern_key(std::string_view key) {
    static std::mutex guard;
    static Map<std::unique_ptr<std::string>> keys;
    std::lock_guard lock(guard);
    auto it = keys.find(key);
    if (it == keys.end()) it = keys.emplace(std::string(key), std::make_unique<std::string>(key)).first;
    return *it->second;
}

// printf's "%g" with six significant digits (what "{name:g}" asks for).
std::string general_form(double value) {
    std::array<char, 64> buf{};
    std::snprintf(buf.data(), buf.size(), "%g", value);
    return buf.data();
}

// Shortest text that reads back as the same double, always with a point or an exponent:
// 5.0 shows as "5.0", 0.1 as "0.1", 1e-05 and 1e+16 in scientific form.
std::string shortest_form(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::array<char, 64> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    std::string sci(buf.data(), res.ptr);
    std::string out;
    if (sci.front() == '-') {
        out = "-";
        sci.erase(0, 1);
    }
    const auto e_at = sci.find('e');
    const int exponent = std::stoi(sci.substr(e_at + 1));
    std::string digits;
    for (char c : sci.substr(0, e_at))
        if (c != '.') digits += c;
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) return out + "0." + std::string(-exponent - 1, '0') + digits;
        const size_t int_len = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= int_len) return out + digits + std::string(int_len - digits.size(), '0') + ".0";
        return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    const int magnitude = std::abs(exponent);
    out += exponent < 0 ? "e-" : "e+";
    if (magnitude < 10) out += "0";
    return out + std::to_string(magnitude);
}

std::string arg_text(const Arg& arg, bool general) {
    if (const auto* s = std::get_if<std::string>(&arg)) return *s;
    if (const auto* i = std::get_if<long long>(&arg)) {
        if (general) return general_form(static_cast<double>(*i));
        return std::to_string(*i);
    }
    const double d = std::get<double>(arg);
    return general ? general_form(d) : shortest_form(d);
}

}  // namespace

const std::string& get_t(std::string_view key, std::string_view lang) {
    const Language& table = language_or_default(lang);
    if (auto it = table.texts.find(key); it != table.texts.end()) return it->second;
    return intern_key(key);
}

std::string get_t(std::string_view key, std::string_view lang, const Args& args) {
    const std::string& text = get_t(key, lang);
    std::string out;
    out.reserve(text.size() + 32);
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t open = text.find('{', pos);
        if (open == std::string::npos) break;
        const size_t close = text.find('}', open + 1);
        if (close == std::string::npos) break;
        std::string_view inside(text.data() + open + 1, close - open - 1);
        std::string_view name = inside;
        bool general = false;
        if (const auto colon = inside.find(':'); colon != std::string_view::npos) {
            name = inside.substr(0, colon);
            general = inside.substr(colon + 1) == "g";
        }
        const Arg* value = nullptr;
        for (const auto& [arg_name, arg_value] : args)
            if (arg_name == name) value = &arg_value;
        out.append(text, pos, open - pos);
        if (value)
            out += arg_text(*value, general);
        else
            out.append(text, open, close - open + 1);
        pos = close + 1;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

const std::vector<std::string>& get_list(std::string_view key, std::string_view lang) {
    static const std::vector<std::string> empty;
    const Language& table = language_or_default(lang);
    if (auto it = table.lists.find(key); it != table.lists.end()) return it->second;
    return empty;
}

bool has_key(std::string_view key, std::string_view lang) {
    const Language* table = find_language(lang);
    return table && (table->texts.contains(key) || table->lists.contains(key));
}

std::vector<std::string> languages() {
    std::vector<std::string> codes;
    for (const auto& lang : all_languages()) codes.push_back(lang.code);
    return codes;
}

std::vector<std::string> keys(std::string_view lang) {
    std::vector<std::string> out;
    const Language* table = find_language(lang);
    if (!table) return out;
    for (const auto& [key, text] : table->texts) out.push_back(key);
    for (const auto& [key, names] : table->lists) out.push_back(key);
    return out;
}

}  // namespace phrasebook
