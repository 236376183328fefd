// records: the composition records — the tooth selection, the technician work entry, the invoice
// item — with their JSON forms (as the history store, the documents and the loaders read them)
// and the texts an item card shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/formats.h"

namespace invoicing {

using json = formats::json;

// Teeth to their work type code ("18" -> "C"), in the order the teeth were marked. The order is
// kept because a stored `teeth_dict` keeps it and the item's teeth are counted in it.
class ToothMap {
  public:
    using Entry = std::pair<std::string, std::string>;

    bool contains(const std::string& tooth) const;
    // The work type of `tooth`, or nullopt when it is not marked.
    std::optional<std::string> type_of(const std::string& tooth) const;
    // Marks `tooth` with `code`; a marked tooth keeps its place and takes the new code.
    void set(const std::string& tooth, const std::string& code);
    void erase(const std::string& tooth);
    void clear() { entries_.clear(); }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    const std::vector<Entry>& entries() const { return entries_; }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    bool operator==(const ToothMap&) const = default;

    json to_json() const;
    // An object of tooth -> code; members whose value is no text are skipped, anything that is no
    // object gives an empty map.
    static ToothMap from_json(const json& value);

  private:
    std::vector<Entry> entries_;
};

// One piece of a technician's work on one item.
struct TechWorkEntry {
    std::string tech;
    std::string proc;
    std::string qty;                     // a whole number as text; empty when the record had none
    double price = 0.0;                  // the technician's unit price; 0 when unpriced
    std::optional<int> is_pt;            // 1: per tooth, 0: as entered; absent counts as per tooth
    std::optional<json> base_qty;        // as stored: a whole number or a text holding one
    std::optional<std::string> service;  // in an invoice's stored list: the item's name
    std::optional<long long> item_idx;   // in an invoice's stored list: the item's position

    bool operator==(const TechWorkEntry&) const = default;

    // Members in the order tech, proc, qty, price, is_pt, base_qty, service, item_idx; the optional
    // ones only when present.
    json to_json() const;
    static TechWorkEntry from_json(const json& value);
};

// The single-technician entry: one technician chosen without distributed work.
TechWorkEntry single_technician_entry(const std::string& technician, long long item_qty);

// "Tech A (Milling x3 @40.0) + Tech B (Glazing x1)": the parts of the entries joined by " + "; a
// price above 0 is written as its shortest round-trip text.
std::string tech_summary_text(const std::vector<TechWorkEntry>& entries);

// A summary without its " @price" parts (and the blanks before them), as compact views show it.
std::string summary_without_prices(const std::string& summary);

// One item of the invoice being composed. `id` is given by the draft when the item joins it and
// names the item for as long as it is there; it is not part of the stored form.
struct InvoiceItem {
    std::uint64_t id = 0;
    std::string name;
    std::string teeth;  // counted teeth in chart order, joined by ", "
    ToothMap teeth_dict;
    long long qty = 1;
    double price = 0.0;
    double total = 0.0;
    std::string shade;  // a shade record text, empty for none
    std::vector<TechWorkEntry> tech_data;
    std::string tech_summary;
    // The technicians' work was set by hand (or comes from the store, where that is not known): its
    // quantities no longer follow the item's. Not part of the stored form.
    bool work_edited = false;

    // Equal content; the id is not compared.
    bool same_content(const InvoiceItem& other) const;

    // Members in the order name, teeth, teeth_dict, qty, price, total, shade, tech_data,
    // tech_summary.
    json to_json() const;
    // Reads an item as stored or handed over: a price or total may be a number or a text with
    // "." or "," as decimal mark (one that reads as no number counts 0); a quantity may be a
    // number or a text. The id stays 0.
    static InvoiceItem from_json(const json& value);
};

json items_to_json(const std::vector<InvoiceItem>& items);

// ---- What an item card shows ----

// "Crown (Teeth: 11, 21)": `teeth_label` is the translated label.
std::string item_title(const InvoiceItem& item, const std::string& teeth_label);
// "3 x ₴ 100.00 = ₴ 300.00".
std::string item_quantity_line(const InvoiceItem& item, const std::string& currency);

// One shown part of a shade: the translation key of its label ("shade_" + member), its value, and
// whether the value is a yes word (then the view shows its translated "yes" instead).
struct ShadePart {
    std::string label_key;
    std::string value;
    bool yes = false;
    bool operator==(const ShadePart&) const = default;
};
// The parts of a shade record in their stored order, leaving out members whose value is empty, 0,
// false, null or an empty list or object. nullopt when the text is no JSON object: the view then
// shows its one-line fallback. `yes_text` is the current language's word for yes ("Так" and
// "Yes" count as yes as well).
std::optional<std::vector<ShadePart>> shade_parts(const std::string& shade, const std::string& yes_text);

// The technician lines of a card: one per work entry (technician, process, "x" quantity), or,
// without entries, the summary line; nothing when both are empty.
struct TechLine {
    std::string tech;
    std::string proc;
    std::string qty;  // "x3"
};
struct TechLines {
    std::vector<TechLine> entries;
    std::string summary;  // only when there are no entries
};
TechLines item_tech_lines(const InvoiceItem& item);

}  // namespace invoicing
