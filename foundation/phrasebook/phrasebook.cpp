/*
 * Turns the compiled-in tables into hash maps on first use and answers every lookup from them.
 * Text, plural and list lookups fall back to Ukrainian for an unknown language code, while has_key
 * and keys look for the exact code and report nothing for it. A text found for a key is returned
 * by reference, or copied through the placeholder filler when arguments are given. The language
 * maps are read without a lock because they no longer change; the store of missing keys does
 * change, and has a mutex.
 */
#include "phrasebook/phrasebook.h"

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "formats/formats.h"
#include "phrasebook/table.h"

namespace phrasebook {

namespace {

// The is_transparent mark, together with std::equal_to<> in Map, lets find and contains take a
// string_view without building a std::string for each lookup.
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
    Map<Map<std::string>> plurals;  // key -> plural category -> text
};

Language build(std::string code, const detail::LanguageTable& source) {
    Language lang;
    lang.code = std::move(code);
    for (const auto& [key, text] : source.texts) lang.texts.emplace(key, text);
    for (const auto& [key, names] : source.lists) lang.lists.emplace(key, names);
    // operator[] creates the inner map at a key's first form; emplace keeps the first text if a
    // category is repeated.
    for (const auto& [key, forms] : source.plurals)
        for (const auto& [category, text] : forms) lang.plurals[key].emplace(category, text);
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
    // Null tells the caller that no table has this exact code, which lets has_key and keys differ
    // from the lookups that fall back.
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
    // The lock covers both the search and the insertion, as threads may ask for the same missing
    // key at once. Entries are never erased or altered, so the returned string can be read after
    // the lock is released; each distinct missing key stays in memory until the process ends.
    std::lock_guard lock(guard);
    auto it = keys.find(key);
    if (it == keys.end()) it = keys.emplace(std::string(key), std::make_unique<std::string>(key)).first;
    return *it->second;
}

std::string arg_text(const Arg& arg, bool general) {
    if (const auto* s = std::get_if<std::string>(&arg)) return *s;
    if (const auto* i = std::get_if<long long>(&arg)) {
        // An integer goes through double so that "{name:g}" is written by the same rule for
        // integers and reals.
        if (general) return formats::g_text(static_cast<double>(*i));
        return std::to_string(*i);
    }
    const double d = std::get<double>(arg);
    return general ? formats::g_text(d) : formats::float_text(d);
}

std::string filled(const std::string& text, const Args& args) {
    std::string out;
    out.reserve(text.size() + 32);
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t open = text.find('{', pos);
        // Without a complete pair of braces the loop stops, and the append after it copies the
        // remainder unchanged.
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
        // The loop runs on after a match, so the last argument of a name wins. get_plural relies
        // on this: the count it appends overrides a "count" given by the caller.
        for (const auto& [arg_name, arg_value] : args)
            if (arg_name == name) value = &arg_value;
        out.append(text, pos, open - pos);
        if (value)
            out += arg_text(*value, general);
        else
            out.append(text, open, close - open + 1);
        // The search resumes in the source text, not in the output, so braces brought in by a
        // value are never filled.
        pos = close + 1;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

// The plural category ("one", "few", "many", "other", …) of `count` under the rules of `lang`.
std::string plural_category(const std::string& lang, long long count) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(icu::Locale(lang.c_str()), status));
    if (U_FAILURE(status) || !rules) return "other";
    std::string category;
    rules->select(static_cast<double>(count)).toUTF8String(category);
    return category;
}

}  // namespace

const std::string& get_t(std::string_view key, std::string_view lang) {
    const Language& table = language_or_default(lang);
    if (auto it = table.texts.find(key); it != table.texts.end()) return it->second;
    return intern_key(key);
}

std::string get_t(std::string_view key, std::string_view lang, const Args& args) {
    return filled(get_t(key, lang), args);
}

std::string get_plural(std::string_view key, std::string_view lang, long long count, const Args& args) {
    const Language& table = language_or_default(lang);
    const auto forms = table.plurals.find(key);
    if (forms == table.plurals.end()) return std::string(key);
    // The rules follow table.code, not lang, so that form and text belong to one language: "sv"
    // with 2 reads the Ukrainian table and needs its "few" form.
    auto form = forms->second.find(plural_category(table.code, count));
    if (form == forms->second.end()) form = forms->second.find("other");
    if (form == forms->second.end()) return std::string(key);
    Args all = args;
    all.emplace_back("count", count);
    return filled(form->second, all);
}

const std::vector<std::string>& get_list(std::string_view key, std::string_view lang) {
    // Static because the function returns a reference, which must outlive the call when no list is
    // found.
    static const std::vector<std::string> empty;
    const Language& table = language_or_default(lang);
    if (auto it = table.lists.find(key); it != table.lists.end()) return it->second;
    return empty;
}

bool has_key(std::string_view key, std::string_view lang) {
    const Language* table = find_language(lang);
    return table &&
           (table->texts.contains(key) || table->lists.contains(key) || table->plurals.contains(key));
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
    for (const auto& [key, forms] : table->plurals) out.push_back(key);
    return out;
}

}  // namespace phrasebook
