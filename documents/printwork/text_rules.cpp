// The text rules the three documents share: dates, amounts, shades, payment details, and the
// adapters from the JSON records the callers hold.
#include "printwork/text_rules.h"

#include <cstdio>
#include <stdexcept>

#include "formats/formats.h"
#include "formats/record_values.h"
#include "phrasebook/phrasebook.h"
#include "phrasebook/shade_line.h"
#include "printwork/printwork.h"

namespace printwork {

namespace {

// Turns raw field values into the text the documents print, and JSON records into the structs the
// drawing code takes. The date path parses, then renders, and prints the caller's own text when
// either step fails. The JSON adapters are stricter: required fields go through member, which
// throws std::invalid_argument when one is absent, while optional fields keep their defaults.
// replace_all serves the money and payment texts; it resumes after each inserted piece, so a
// replacement that contains the search text cannot loop, and an empty search text changes nothing.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    if (from.empty()) return s;
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

}  // namespace

// Text is parsed at each call, so a malformed number shows up here as an empty result.
std::optional<double> Number::read() const {
    if (const double* d = std::get_if<double>(&v_)) return *d;
    return formats::parse_real(std::get<std::string>(v_));
}

double Number::value(const char* what) const {
    if (auto v = read()) return *v;
    // Reading the text alternative cannot fail here: a stored double has already been returned
    // above.
    throw std::invalid_argument(std::string(what) + " is not a number: \"" + std::get<std::string>(v_) +
                                "\"");
}

std::string tr(const std::string& key, const std::string& lang) { return phrasebook::get_t(key, lang); }

std::string replace_text(std::string s, std::string_view from, std::string_view to) {
    return replace_all(std::move(s), from, to);
}

std::optional<std::tm> parse_document_date(const std::string& text) {
    const std::string trimmed = formats::trim(text);
    // The cut drops a time after the date: "2025-03-07 14:30" is parsed as "2025-03-07". A shorter
    // text is passed whole.
    auto dt = formats::parse_date(trimmed.substr(0, 10), "%Y-%m-%d");
    if (!dt) dt = formats::parse_date(trimmed, "%m/%d/%Y");
    if (!dt) return std::nullopt;
    // Only year, month and day are filled in; the weekday and day of the year stay 0 and must not
    // be relied on.
    std::tm tm{};
    tm.tm_year = dt->year - 1900;
    tm.tm_mon = dt->month - 1;
    tm.tm_mday = dt->day;
    return tm;
}

std::optional<std::string> render_date(const std::tm& date, const std::string& system,
                                       const std::string& lang) {
    const bool us = system == "US";
    const std::vector<std::string>& months = phrasebook::get_list("months", us ? "en" : lang);
    // Guards the month lookup: the list must have exactly twelve names and the month must lie in 0
    // to 11.
    if (months.size() != 12 || date.tm_mon < 0 || date.tm_mon > 11) return std::nullopt;
    formats::DateTime dt;
    dt.year = date.tm_year + 1900;
    dt.month = date.tm_mon + 1;
    dt.day = date.tm_mday;
    return formats::format_date(dt, us ? "%b %d, %Y" : "%d %b %Y", months);
}

std::string document_date_text(const std::optional<std::string>& date_str, const std::string& system,
                               const std::string& lang, const std::tm& now) {
    std::optional<std::tm> date;
    if (date_str && !date_str->empty()) {
        date = parse_document_date(*date_str);
    } else {
        // An absent and an empty date both mean today, taken from the caller's clock.
        date = now;
    }
    std::optional<std::string> text;
    if (date) text = render_date(*date, system, lang);
    if (text) return *text;
    // Reached when the text did not parse or the month names were unusable. With no date text
    // either, the result is empty.
    return date_str.value_or("");
}

std::string default_invoice_number(const std::tm& now) {
    char buf[32];
    // Ten digits without a year: 7 March, 14:30:05 gives "0703143005". Two calls within the same
    // second give the same number.
    std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d", now.tm_mday, now.tm_mon + 1, now.tm_hour,
                  now.tm_min, now.tm_sec);
    return buf;
}

std::string invoice_number_text(const std::optional<std::string>& inv_num, const std::tm& now) {
    // Only the exact text "0" counts as zero; "00" is kept as a number of its own.
    if (!inv_num || inv_num->empty() || *inv_num == "0") return default_invoice_number(now);
    return *inv_num;
}

std::string amount_text(double v) { return formats::grouped(v, 2); }

std::string money_text(double v, const std::string& currency) {
    // Commas are replaced in the currency only, before the amount is added: "$" and 1234.5 give "$
    // 1 234.50".
    return replace_all(currency, ",", " ") + " " + formats::grouped(v, 2);
}

bool usable_email(const std::optional<std::string>& email) {
    return email && !formats::trim(*email).empty() && formats::lower(*email) != "none";
}

std::string shade_text(const std::string& shade, const std::string& lang, bool translate_transparency) {
    return phrasebook::shade_line(
        shade, lang, {.translate_transparency = translate_transparency, .document_fallback = true});
}

std::string payment_text(const std::string& payment) {
    static const char* const keywords[] = {"SWIFT",      "Receiver", "Account",   "Routing",
                                           "Zelle",      "МФО",      "ЄДРПОУ",    "ІПН",
                                           "ІПН/ЄДРПОУ", "IBAN",     "Отримувач", "Акціонерне"};
    std::string out = payment;
    // A keyword moves to a new line only after a space, so one at the very start adds no empty
    // line and one already moved is not moved again. Case matters, but the word need not end
    // there: " Accounting" breaks too.
    for (const char* kw : keywords) out = replace_all(out, std::string(" ") + kw, std::string("\n") + kw);
    return out;
}

std::string text_form(const json& v) { return formats::text_form(v); }

namespace {

// The result refers into record, so it is valid only while record lives unchanged. A field that is
// present but null is returned, not treated as missing.
const json& member(const json& record, const char* name) {
    if (!record.is_object()) throw std::invalid_argument("a record is not an object");
    auto it = record.find(name);
    if (it == record.end()) throw std::invalid_argument(std::string("the record has no \"") + name + "\"");
    return *it;
}

Number number_of(const json& v, const char* name) {
    if (v.is_number()) return Number(v.get<double>());
    // Text is stored unparsed, so "abc" passes here and fails only when the number is read. Null
    // and booleans throw at once.
    if (v.is_string()) return Number(v.get<std::string>());
    throw std::invalid_argument(std::string("\"") + name + "\" is not a number");
}

}  // namespace

InvoiceItem item_from_json(const json& item, bool with_prices) {
    InvoiceItem out;
    out.name = text_form(member(item, "name"));
    out.teeth = text_form(member(item, "teeth"));
    out.qty = text_form(member(item, "qty"));
    // Without prices the two amounts keep their defaults and the record need not have them.
    if (with_prices) {
        out.price = number_of(member(item, "price"), "price");
        out.total = number_of(member(item, "total"), "total");
    }
    // Calling find directly is fine because member has already thrown if item is not an object.
    if (auto it = item.find("shade"); it != item.end() && !it->is_null()) out.shade = text_form(*it);
    return out;
}

std::vector<TechEntry> tech_entries_from_json(const json& list) {
    std::vector<TechEntry> out;
    // Null means no work and gives an empty list; any other value that is not an array throws.
    if (list.is_null()) return out;
    if (!list.is_array()) throw std::invalid_argument("the technicians' work is not a list");
    for (const json& e : list) {
        if (!e.is_object()) {
            TechEntry skipped;
            // A placeholder stands in for the bad element, so output positions match the positions
            // in the source list.
            skipped.record = false;
            out.push_back(std::move(skipped));
            continue;
        }
        TechEntry te;
        if (auto it = e.find("service"); it != e.end() && !it->is_null()) {
            if (!it->is_string()) throw std::invalid_argument("a technician entry's service is not text");
            te.service = it->get<std::string>();
        }
        if (auto it = e.find("item_idx"); it != e.end() && !it->is_null()) te.item_idx = text_form(*it);
        if (auto it = e.find("tech"); it != e.end() && !it->is_null()) te.tech = text_form(*it);
        if (auto it = e.find("proc"); it != e.end() && !it->is_null()) te.proc = text_form(*it);
        // The one required field of an entry; if it is missing, the whole list is refused, not
        // just this entry.
        te.qty = text_form(member(e, "qty"));
        out.push_back(std::move(te));
    }
    return out;
}

TeethMap teeth_from_json(const json& object) {
    TeethMap out;
    // Unlike the other adapters, this one takes a wrong type as no teeth and does not throw.
    if (!object.is_object()) return out;
    for (auto it = object.begin(); it != object.end(); ++it) out[it.key()] = text_form(it.value());
    return out;
}

}  // namespace printwork
