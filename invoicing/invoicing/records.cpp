/*
 * Converts the composition records to and from JSON and builds the texts an item card shows.
 * InvoiceItem::from_json reads an item and hands its nested parts to ToothMap and TechWorkEntry,
 * and the to_json methods go the other way. Reading is lenient: a value of the wrong shape gives
 * an empty or default record, and a missing member keeps its default. The card functions only read
 * the records, and summary_without_prices undoes the price part that tech_summary_text writes.
 */
#include "invoicing/records.h"

#include <algorithm>

#include "formats/formats.h"
#include "formats/record_values.h"
#include "invoicing/totals.h"
#include "phrasebook/shade_line.h"

namespace invoicing {
namespace {

// Gives a member as text whatever its JSON type: absent and null become empty, and a boolean, list
// or object becomes its JSON text.
std::string text_of(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    // Tested before is_number, which is true for integers too: 3 has to read "3", while 40.0 goes
    // through float_text and reads "40.0".
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    if (it->is_number()) return formats::float_text(it->get<double>());
    return it->dump();
}

// A stored amount member; 0 when absent or when it reads as no number.
double amount_of(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? 0.0 : read_amount(*it).value_or(0.0);
}

}  // namespace

// ---- ToothMap ---------------------------------------------------------------------------------

bool ToothMap::contains(const std::string& tooth) const { return type_of(tooth).has_value(); }

// A linear search, as the entries are kept in marking order and not sorted by tooth. contains()
// relies on it too.
std::optional<std::string> ToothMap::type_of(const std::string& tooth) const {
    for (const auto& [key, code] : entries_)
        if (key == tooth) return code;
    return std::nullopt;
}

void ToothMap::set(const std::string& tooth, const std::string& code) {
    for (auto& [key, c] : entries_)
        if (key == tooth) {
            c = code;
            return;
        }
    // Reached only when no entry has this tooth, which keeps each tooth unique in the list;
    // type_of depends on that, as it stops at the first match.
    entries_.emplace_back(tooth, code);
}

// A tooth that is not marked is no error. One erased and marked again goes to the end, unlike one
// that is only given a new code.
void ToothMap::erase(const std::string& tooth) {
    std::erase_if(entries_, [&](const Entry& e) { return e.first == tooth; });
}

json ToothMap::to_json() const {
    // Starts as an object because a default json is null, so an empty map is written as {}.
    json out = json::object();
    for (const auto& [key, code] : entries_) out[key] = code;
    return out;
}

ToothMap ToothMap::from_json(const json& value) {
    ToothMap map;
    if (!value.is_object()) return map;
    // Adds through set(), so the entries follow the order in which the object is walked.
    for (auto it = value.begin(); it != value.end(); ++it)
        if (it->is_string()) map.set(it.key(), it->get<std::string>());
    return map;
}

// ---- TechWorkEntry ----------------------------------------------------------------------------

json TechWorkEntry::to_json() const {
    json out = json::object();
    out["tech"] = tech;
    out["proc"] = proc;
    out["qty"] = qty;
    out["price"] = price;
    // Left out when absent, since a missing is_pt counts as per tooth and writing 0 would say the
    // opposite.
    if (is_pt) out["is_pt"] = *is_pt;
    if (base_qty) out["base_qty"] = *base_qty;
    if (service) out["service"] = *service;
    if (item_idx) out["item_idx"] = *item_idx;
    return out;
}

TechWorkEntry TechWorkEntry::from_json(const json& value) {
    TechWorkEntry e;
    if (!value.is_object()) return e;
    e.tech = text_of(value, "tech");
    e.proc = text_of(value, "proc");
    e.qty = text_of(value, "qty");
    e.price = amount_of(value, "price");
    if (auto it = value.find("is_pt"); it != value.end()) {
        // Any whole number other than 0 becomes 1, so 2 reads as per tooth; a value that reads as
        // no integer leaves the member absent.
        if (auto n = formats::json_to_int(*it)) e.is_pt = *n ? 1 : 0;
    }
    // Kept as raw JSON, so a number stays a number and a text stays a text when the entry is
    // written back. Null counts as absent.
    if (auto it = value.find("base_qty"); it != value.end() && !it->is_null()) e.base_qty = *it;
    if (auto it = value.find("service"); it != value.end() && it->is_string())
        e.service = it->get<std::string>();
    if (auto it = value.find("item_idx"); it != value.end()) {
        if (auto n = formats::json_to_int(*it)) e.item_idx = *n;
    }
    return e;
}

TechWorkEntry single_technician_entry(const std::string& technician, long long item_qty) {
    TechWorkEntry e;
    e.tech = technician;
    // A dash stands where the process would be, as none was chosen. With a quantity of 3 the
    // summary text reads "Tech A (— x3)", without a price part because the price is 0.
    e.proc = "\u2014";
    e.qty = std::to_string(item_qty);
    e.price = 0.0;
    e.is_pt = 0;
    return e;
}

std::string tech_summary_text(const std::vector<TechWorkEntry>& entries) {
    std::string out;
    for (const TechWorkEntry& e : entries) {
        if (!out.empty()) out += " + ";
        out += e.tech + " (" + e.proc + " x" + e.qty;
        if (e.price > 0) out += " @" + formats::float_text(e.price);
        out += ")";
    }
    return out;
}

std::string summary_without_prices(const std::string& summary) {
    // Removes every "\s*@[\d.]+": white space, "@", then at least one digit or point.
    std::string out;
    std::size_t i = 0;
    while (i < summary.size()) {
        // Looks ahead over blanks without consuming them. In "Milling x3 @40.0)" the scan from the
        // blank after "x3" finds the "@", runs over "40.0" and goes on at ")", giving "Milling
        // x3)".
        std::size_t j = i;
        while (j < summary.size() && formats::ascii_space(summary[j])) ++j;
        if (j < summary.size() && summary[j] == '@') {
            std::size_t k = j + 1;
            while (k < summary.size() && (formats::ascii_digit(summary[k]) || summary[k] == '.')) ++k;
            // Needs at least one digit or point after the "@", so a plain "@" in a name such as "a
            // @b" is kept together with its blank.
            if (k > j + 1) {
                i = k;
                continue;
            }
        }
        // No price starts here, so a single character is copied and the scan tries again from the
        // next; blanks that lead to no price survive this way.
        out += summary[i];
        ++i;
    }
    return out;
}

// ---- InvoiceItem ------------------------------------------------------------------------------

bool InvoiceItem::same_content(const InvoiceItem& o) const {
    // Besides the id, `work_edited` is left out. Amounts are compared exactly, and the same teeth
    // marked in another order count as different.
    return name == o.name && teeth == o.teeth && teeth_dict == o.teeth_dict && qty == o.qty &&
           price == o.price && total == o.total && shade == o.shade && tech_data == o.tech_data &&
           tech_summary == o.tech_summary;
}

json InvoiceItem::to_json() const {
    json out = json::object();
    out["name"] = name;
    out["teeth"] = teeth;
    out["teeth_dict"] = teeth_dict.to_json();
    out["qty"] = qty;
    out["price"] = price;
    out["total"] = total;
    out["shade"] = shade;
    json entries = json::array();
    for (const TechWorkEntry& e : tech_data) entries.push_back(e.to_json());
    out["tech_data"] = std::move(entries);
    out["tech_summary"] = tech_summary;
    return out;
}

// Reads each member on its own and does not recompute one from another: a stored total stays as it
// is even when it differs from quantity times price. `id` and `work_edited` keep their defaults,
// as neither is in the stored form.
InvoiceItem InvoiceItem::from_json(const json& value) {
    InvoiceItem item;
    if (!value.is_object()) return item;
    item.name = text_of(value, "name");
    item.teeth = text_of(value, "teeth");
    if (auto it = value.find("teeth_dict"); it != value.end()) {
        // Stored items keep the map as JSON text.
        if (it->is_string()) {
            // Text that does not parse leaves the tooth map empty and the rest of the item is
            // still read.
            if (auto parsed = formats::parse_json(it->get<std::string>()))
                item.teeth_dict = ToothMap::from_json(*parsed);
        } else {
            item.teeth_dict = ToothMap::from_json(*it);
        }
    }
    if (auto it = value.find("qty"); it != value.end()) {
        // A missing or unreadable quantity leaves the default of 1, not 0.
        if (auto n = formats::json_to_int(*it)) item.qty = *n;
    }
    item.price = amount_of(value, "price");
    item.total = amount_of(value, "total");
    item.shade = text_of(value, "shade");
    if (auto it = value.find("tech_data"); it != value.end()) {
        // Copied because a list kept as text is replaced by its parsed form on the next line.
        json list = *it;
        // Text that does not parse counts as an empty list. In a valid list an element that is no
        // object still adds an entry, a default one.
        if (list.is_string()) list = formats::parse_json(list.get<std::string>()).value_or(json::array());
        if (list.is_array())
            for (const json& e : list) item.tech_data.push_back(TechWorkEntry::from_json(e));
    }
    item.tech_summary = text_of(value, "tech_summary");
    return item;
}

json items_to_json(const std::vector<InvoiceItem>& items) {
    // An explicit array, so that no items are written as [] and not as null.
    json out = json::array();
    for (const InvoiceItem& item : items) out.push_back(item.to_json());
    return out;
}

// ---- item card texts --------------------------------------------------------------------------

std::string item_title(const InvoiceItem& item, const std::string& teeth_label) {
    return item.name + " (" + teeth_label + ": " + item.teeth + ")";
}

// Shows the item's own total, without multiplying quantity by price.
std::string item_quantity_line(const InvoiceItem& item, const std::string& currency) {
    return std::to_string(item.qty) + " x " + currency + " " + formats::fixed_text(item.price, 2) + " = " +
           currency + " " + formats::fixed_text(item.total, 2);
}

std::optional<std::vector<ShadePart>> shade_parts(const std::string& shade, const std::string& yes_text) {
    // No shade is a valid answer with no parts; nullopt is kept for text that cannot be read as an
    // object.
    if (shade.empty()) return std::vector<ShadePart>{};
    auto parsed = formats::parse_json(shade);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    std::vector<ShadePart> parts;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        if (formats::is_empty_value(*it)) continue;
        ShadePart part{"shade_" + it.key(), formats::text_form(*it), false};
        // Only this member can count as a yes word, and only when stored as text, so the same word
        // in another member is shown as it stands.
        if (it.key() == "transparency")
            part.yes = it->is_string() && phrasebook::is_yes_word(part.value, yes_text);
        parts.push_back(std::move(part));
    }
    return parts;
}

TechLines item_tech_lines(const InvoiceItem& item) {
    TechLines lines;
    // An entry without a quantity is shown as "x1". The price is not passed on, so these lines
    // agree with the summary below, whose prices are removed.
    for (const TechWorkEntry& e : item.tech_data)
        lines.entries.push_back({e.tech, e.proc, "x" + (e.qty.empty() ? std::string("1") : e.qty)});
    if (lines.entries.empty()) lines.summary = summary_without_prices(item.tech_summary);
    return lines;
}

}  // namespace invoicing
