#include "invoicing/loading.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <set>
#include <stdexcept>

#include "casestore/casestore.h"
#include "config/config.h"
#include "config/console.h"
#include "database/queries.h"
#include "invoicing/composer.h"
#include "invoicing/techwork.h"
#include "invoicing/totals.h"

namespace invoicing {

namespace {

std::string text_field(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    if (v.is_number_float()) return formats::float_text(v.get<double>());
    return formats::json_compact(v);
}

std::string underscores_to_blanks(std::string text) {
    std::replace(text.begin(), text.end(), '_', ' ');
    return text;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// A JSON text field of a stored item row decoded, or `fallback` when it is empty or does not decode.
json decoded(const json& row, std::size_t index, json fallback) {
    if (row.size() <= index) return fallback;
    const json& field = row[index];
    if (field.is_string()) {
        if (field.get<std::string>().empty()) return fallback;
        return formats::parse_json(field.get<std::string>()).value_or(fallback);
    }
    return field.is_null() ? fallback : field;
}

std::optional<InvoiceItem> stored_item(const json& row) {
    if (!row.is_array() || row.size() < 5) return std::nullopt;
    InvoiceItem item;
    item.name = text_field(row[0]);
    item.teeth = text_field(row[1]);
    auto price = read_amount(row[2]);
    auto qty = formats::json_to_int(row[3]);
    auto total = read_amount(row[4]);
    if (!price || !qty || !total) return std::nullopt;
    item.price = *price;
    item.qty = *qty;
    item.total = *total;
    item.shade = row.size() > 5 ? text_field(row[5]) : "";
    item.teeth_dict = ToothMap::from_json(decoded(row, 6, json::object()));
    json entries = decoded(row, 7, json::array());
    if (entries.is_array())
        for (const json& e : entries) item.tech_data.push_back(TechWorkEntry::from_json(e));
    // Whether the stored work was set by hand is not stored: it keeps its quantities.
    item.work_edited = true;
    return item;
}

void console_line(const std::string& text) { console::line(text); }

// The digits of `amount` (its absolute value) in positional form with at most `places` decimals,
// trailing zeros dropped.
std::string digits_of(double amount, int places) {
    std::string digits = formats::fixed_text(std::abs(amount), places);
    while (digits.find('.') != std::string::npos && digits.back() == '0') digits.pop_back();
    if (digits.back() == '.') digits.pop_back();
    return digits;
}

// Whether a stored total is the one a discount gives (`given`, the total before it is kept from
// going below 0): within a cent's rounding of it (a subtotal with parts below a cent can round the
// other way once the discount is cut to cents: 33.335 x 3 less 10%), or 0 for a discount above the
// subtotal.
bool explains(double given, double total) { return std::abs(std::max(0.0, given) - total) <= 0.0101; }

// The discount field's text for a stored discount: "-" a discount, "+" a surcharge, in a form the
// field reads back (no exponent) to the total the store holds. That total is the stored one whenever
// there is one; a discount above the subtotal (stored with the total 0, or without a total) gave the
// whole subtotal, which is what the field shows, as every reader of the history does (the cell keeps
// what was typed: a save that leaves the field writes it back). A stored total that the stored
// discount does not explain (an older store that got its discount column later holds 0 or NULL
// beside a total below the items) shows as the discount that gives it. A leftover below half a cent
// that changes no total (items' totals minus total, stored unrounded) is no discount. An invoice
// without items (`with_items` false, an older store's) shows its stored discount whatever its total,
// which no item explains.
std::string discount_field(double subtotal, double discount, std::optional<double> total, bool with_items) {
    auto text_of = [](double amount, const std::string& digits) {
        if (amount == 0.0) return std::string();
        return (amount > 0 ? "-" : "+") + digits;
    };
    if (!with_items) total.reset();
    const double given = formats::round2(subtotal - discount);
    const bool unexplained = total && !explains(given, *total);
    const double target = total && (*total > 0.0 || unexplained) ? *total
                          : with_items                           ? std::max(0.0, given)
                                                                 : given;
    if (std::abs(discount) < 0.005 && final_total(subtotal, "") == target) return "";
    std::string shortest = formats::float_text(std::abs(discount));
    if (shortest.find('e') != std::string::npos) shortest = formats::plain_text(std::abs(discount));
    std::vector<std::string> candidates{text_of(discount, shortest)};
    for (int places = 2; places <= 9; ++places)
        candidates.push_back(text_of(discount, digits_of(discount, places)));
    const double difference = subtotal - target;
    for (int places = 2; places <= 9; ++places)
        candidates.push_back(text_of(difference, digits_of(difference, places)));
    for (const std::string& text : candidates)
        if (final_total(subtotal, text) == target) return text;
    // A total below a cent's precision (287.445): the nearest text, of the stored discount when that
    // gives the total, else of the difference.
    if (!unexplained) return text_of(discount, shortest);
    std::string nearest = formats::float_text(std::abs(difference));
    if (nearest.find('e') != std::string::npos) nearest = formats::plain_text(std::abs(difference));
    return text_of(difference, nearest);
}

// Whether a stored cell holds no figure: NULL or an empty text.
bool no_figure(const json& v) { return v.is_null() || (v.is_string() && v.get<std::string>().empty()); }

// The expenses field's text for stored expenses: empty for none or 0; a number in its shortest
// text, in positional form where that would take an exponent (the field takes digits only); a peer's
// text as it is stored.
std::string expenses_field(const json& stored) {
    if (no_figure(stored)) return "";
    if (stored.is_string()) return stored.get<std::string>();
    const std::optional<double> value = read_amount(stored);
    if (!value || *value == 0.0) return value ? "" : text_field(stored);
    const std::string shortest = formats::float_text(*value);
    return shortest.find('e') == std::string::npos ? shortest : formats::plain_text(*value);
}

// Puts the stored total, discount and expenses of an invoice into its content (after the items):
// the fields' texts, and the cells as stored for a save that leaves the fields as they are. A
// discount stored as a text (a peer's "10,5%") shows as it is stored while it gives the stored
// total, else as the discount that gives it; a text that is no discount at all ("n/a") shows as it
// is stored.
void take_figures(LoadedDraft& out, const json& total, const json& discount, const json& expenses) {
    const double subtotal = subtotal_of(out.items);
    const std::optional<double> stored_total = read_amount(total);
    out.expenses = expenses_field(expenses);
    const bool with_items = !out.items.empty();
    if (no_figure(discount)) {
        out.discount = discount_field(subtotal, 0.0, stored_total, with_items);
    } else if (const std::optional<double> amount = read_amount(discount)) {
        out.discount = discount_field(subtotal, *amount, stored_total, with_items);
    } else {
        out.discount = text_field(discount);
        if (discount_reads(out.discount) && stored_total &&
            !explains(final_total(subtotal, out.discount), *stored_total))
            out.discount = discount_field(subtotal, subtotal - final_total(subtotal, out.discount),
                                          stored_total, with_items);
    }
    out.edited->expenses = StoredFigure{out.expenses, expenses};
    out.edited->discount = StoredFigure{out.discount, discount};
    out.edited->total = stored_total;
    out.edited->stored_total = total;
    out.edited->subtotal = subtotal;
}

// Something in the order that this program refuses, worded by a phrasebook sentence.
struct OrderRefusal : std::runtime_error {
    OrderRefusal(std::string sentence, phrasebook::Args values)
        : std::runtime_error(phrasebook::get_t(sentence, "en", values)),
          key(std::move(sentence)),
          args(std::move(values)) {}
    std::string key;
    phrasebook::Args args;
};

// Marks `load` refused by the sentence `key`; its error keeps the English form.
void refuse(OrderLoad& load, const std::string& key, const phrasebook::Args& args) {
    load.error = phrasebook::get_t(key, "en", args);
    load.error_key = key;
    load.error_args = args;
}

}  // namespace

// ---- templates -----------------------------------------------------------------------------------

TemplateBook fetch_all_templates(const database::Store& main_store) {
    return database::read_block(main_store, [](database::Connection& conn) {
        TemplateBook book;
        database::Cursor cur = conn.cursor();
        for (const database::Row& r :
             cur.execute(
                    "SELECT service_name, technician, process_name, qty, is_per_tooth FROM Tech_Templates")
                 .fetchall())
            book.templates_by_service[r.at(0).text_or("")].push_back(
                {r.at(1).text_or(""), r.at(2).text_or(""), json_of(r.at(3)), json_of(r.at(4))});
        for (const database::Row& r :
             cur.execute("SELECT technician, process_name, price FROM Tech_Processes").fetchall()) {
            auto price = r.at(2).is_number() ? std::optional<double>(r.at(2).as_real())
                                             : formats::parse_real(formats::trim(r.at(2).text_or("")));
            if (!price)
                throw std::runtime_error("could not convert the price of " + r.at(0).text_or("") + " / " +
                                         r.at(1).text_or("") + " to a number");
            book.tech_prices[{r.at(0).text_or(""), r.at(1).text_or("")}] = *price;
        }
        return book;
    });
}

std::pair<std::string, std::vector<TechWorkEntry>> build_tech_from_template(const TemplateBook& book,
                                                                            const std::string& work_name,
                                                                            long long qty) {
    std::vector<TechWorkEntry> entries;
    auto it = book.templates_by_service.find(work_name);
    if (it == book.templates_by_service.end()) return {"", entries};
    for (const TemplateRow& row : it->second) {
        auto base = formats::json_to_int(row.qty);
        if (!base)
            throw std::runtime_error("template quantity is no whole number: " +
                                     formats::json_compact(row.qty));
        bool per_tooth = formats::json_to_int(row.is_per_tooth).value_or(0) != 0;
        long long final_qty = per_tooth ? *base * qty : *base;
        TechWorkEntry entry;
        entry.tech = row.technician;
        entry.proc = row.process;
        entry.qty = std::to_string(final_qty);
        auto price = book.tech_prices.find({row.technician, row.process});
        entry.price = price == book.tech_prices.end() ? 0.0 : price->second;
        if (auto flag = formats::json_to_int(row.is_per_tooth)) entry.is_pt = static_cast<int>(*flag);
        entry.base_qty = *base;
        entries.push_back(std::move(entry));
    }
    return {tech_summary_text(entries), entries};
}

// ---- putting a load into the draft ---------------------------------------------------------------

void apply_loaded(InvoiceDraft& draft, const LoadedDraft& loaded) {
    InvoiceDraft::Batch batch(draft);
    draft.set_clinic(loaded.clinic);
    draft.set_doctor(loaded.doctor);
    draft.set_patient(loaded.patient);
    draft.set_notes(loaded.notes);
    draft.set_lab_notes(loaded.lab_notes);
    draft.set_expenses(loaded.expenses);
    draft.set_discount_text(loaded.discount);
    draft.set_stage_date(Stage::received, loaded.stage_dates[0]);
    draft.set_stage_date(Stage::tryin, loaded.stage_dates[1]);
    draft.set_stage_date(Stage::delivered, loaded.stage_dates[2]);
    draft.set_tech_work({}, "", draft.tech_work_manually_edited());
    draft.set_technician("");
    draft.set_taken_back(false);
    if (loaded.clears_composition) {
        draft.set_shade("");
        draft.set_selection({});
        draft.set_anchor({});
    }
    draft.clear_items();
    for (const InvoiceItem& item : loaded.items) draft.append_item(item);
    draft.set_edited_invoice(loaded.edited);
}

// ---- a stored invoice ----------------------------------------------------------------------------

std::optional<LoadedDraft> stored_invoice_content(const json& edit_data) {
    if (!edit_data.is_object()) return std::nullopt;
    auto row_it = edit_data.find("row");
    auto items_it = edit_data.find("items");
    if (row_it == edit_data.end() || items_it == edit_data.end() || !row_it->is_array() ||
        !items_it->is_array() || row_it->size() < 21)
        return std::nullopt;
    const json& row = *row_it;

    LoadedDraft out;
    auto id = formats::json_to_int(row[0]);
    if (!id) return std::nullopt;
    out.edited = EditedInvoice{*id, text_field(row[1]), text_field(row[2])};
    out.clinic.name = underscores_to_blanks(text_field(row[3]));
    out.clinic.address = text_field(row[4]);
    out.doctor = text_field(row[5]);
    out.patient = text_field(row[7]);

    out.notes = text_field(row[14]);
    for (int s = 0; s < 3; ++s) out.stage_dates[s] = text_field(row[16 + s]);

    for (const json& item_row : *items_it) {
        auto item = stored_item(item_row);
        if (!item) return std::nullopt;
        out.items.push_back(std::move(*item));
    }
    take_figures(out, row[8], row[11], row[12]);

    // The invoice-level list is read only when no item keeps its own work (older invoices, and
    // hand-offs without the items' work): each entry goes back to the item its "item_idx" names;
    // an entry without a usable one (the oldest invoices stored the work of the invoice alone)
    // belongs to the first item.
    std::vector<TechWorkEntry> invoice_work;
    if (auto it = edit_data.find("tech_data"); it != edit_data.end() && it->is_array())
        for (const json& e : *it) invoice_work.push_back(TechWorkEntry::from_json(e));
    bool any_own = std::any_of(out.items.begin(), out.items.end(),
                               [](const InvoiceItem& item) { return !item.tech_data.empty(); });
    if (!any_own && !invoice_work.empty() && !out.items.empty()) {
        bool all_placed = true;
        for (TechWorkEntry entry : invoice_work) {
            std::size_t index = 0;
            if (entry.item_idx && *entry.item_idx >= 0 &&
                *entry.item_idx < static_cast<long long>(out.items.size()))
                index = static_cast<std::size_t>(*entry.item_idx);
            else
                all_placed = false;
            entry.service.reset();
            entry.item_idx.reset();
            out.items[index].tech_data.push_back(std::move(entry));
        }
        // Work of the invoice alone keeps its stored technician text.
        if (!all_placed) out.items.front().tech_summary = text_field(row[13]);
    }
    for (InvoiceItem& item : out.items)
        if (!item.tech_data.empty() && item.tech_summary.empty())
            item.tech_summary = tech_summary_text(item.tech_data);
    // No work entry anywhere: the technicians' work is the stored text alone, kept for the save.
    if (std::all_of(out.items.begin(), out.items.end(),
                    [](const InvoiceItem& item) { return item.tech_data.empty(); }))
        out.edited->technician_text = text_field(row[13]);
    return out;
}

std::optional<LoadedDraft> read_stored_invoice(const database::Stores& stores, const json& edit_data,
                                               const std::vector<std::string>& known_clinics,
                                               const std::string& currency) {
    auto out = stored_invoice_content(edit_data);
    if (!out) return std::nullopt;
    if (contains(known_clinics, out->clinic.name))
        out->clinic = read_clinic_context(stores.main(), out->clinic.name, currency);
    // The notes are saved back with the edit: notes that cannot be read must stop the load, or the
    // save would store them empty. The figures are taken as stored: the history's row holds them
    // as numbers only.
    if (auto cells = casestore::read_edit_cells(stores.history(), out->edited->id)) {
        out->lab_notes = cells->lab_notes;
        take_figures(*out, json_of(cells->total), json_of(cells->discount), json_of(cells->expenses));
    }
    return out;
}

// ---- a received order ----------------------------------------------------------------------------

std::string order_stage_date(const std::string& text) {
    if (text.empty()) return "";
    for (const char* pattern : {"%d.%m.%Y", "%Y-%m-%d"})
        if (auto d = formats::parse_date(text, pattern)) return formats::format_date(*d, "%d.%m.%Y");
    return text;
}

std::string OrderLoad::error_text(const std::string& lang) const {
    return error_key.empty() ? error : phrasebook::get_t(error_key, lang, error_args);
}

OrderLoad read_received_order(const database::Store& main_store, const std::string& order_json,
                              const std::vector<std::string>& known_clinics, const std::string& currency) {
    OrderLoad load;
    // The order came from outside: read with the depth limit of every such JSON.
    std::optional<json> parsed = formats::parse_json(order_json, &load.error);
    if (parsed && !parsed->is_object()) refuse(load, "order_not_an_object", {});
    if (!parsed || !parsed->is_object()) {
        load.outcome = OrderLoad::Outcome::unreadable;
        return load;
    }
    const json order = std::move(*parsed);
    auto text_of = [&](const char* key, const char* fallback) {
        auto it = order.find(key);
        return it == order.end() || it->is_null() ? std::string(fallback) : text_field(*it);
    };

    std::string named = formats::trim(underscores_to_blanks(text_of("clinic_name", "")));
    std::string clinic = database::find_clinic_by_email(main_store, text_of("sender_email", "")).value_or("");
    if (!clinic.empty() && clinic != named) load.clinic_by_address = clinic;
    if (clinic.empty() && contains(known_clinics, named)) clinic = named;
    if (clinic.empty() || !contains(known_clinics, clinic)) {
        load.outcome = OrderLoad::Outcome::no_clinic;
        return load;
    }

    LoadedDraft& out = load.content;
    out.clears_composition = true;
    out.clinic = read_clinic_context(main_store, clinic, currency);
    out.patient = text_of("patient_name", "N/A");
    out.notes = text_of("notes", "");
    std::string doctor = text_of("doctor_name", "N/A");
    out.doctor = contains(out.clinic.doctors, doctor) ? doctor : "N/A";
    for (int s = 0; s < 3; ++s)
        out.stage_dates[s] = order_stage_date(text_of(s == 0   ? "date_received"
                                                      : s == 1 ? "date_tryin"
                                                               : "date_delivered",
                                                      ""));

    TemplateBook book;
    try {
        book = fetch_all_templates(main_store);
    } catch (const std::exception& e) {
        load.template_error = e.what();
        console_line(std::string("Помилка завантаження шаблонів при обробці направлення: ") + e.what());
    }

    // The clinic's price list only tells which services it lacks; the amounts are the order's.
    std::set<std::string> priced;
    for (const auto& entry : out.clinic.prices) priced.insert(service_name(entry.first));

    auto items_it = order.find("items");
    if (items_it != order.end() && items_it->is_array()) {
        try {
            for (const json& element : *items_it) {
                if (!element.is_object()) throw OrderRefusal("order_item_not_an_object", {});
                InvoiceItem item;
                auto field = [&](const char* key) -> const json* {
                    auto it = element.find(key);
                    return it == element.end() ? nullptr : &*it;
                };
                if (const json* td = field("teeth_dict"))
                    item.teeth_dict = ToothMap::from_json(
                        td->is_string() ? formats::parse_json(td->get<std::string>()).value_or(json::object())
                                        : *td);
                item.name = field("name") ? text_field(*field("name")) : "N/A";
                if (auto cut = item.name.find(" \u2014 "); cut != std::string::npos) item.name.resize(cut);
                item.qty = 1;
                if (const json* q = field("qty")) {
                    auto n = formats::json_to_int(*q);
                    if (!n) throw OrderRefusal("order_quantity_not_whole", {{"item", item.name}});
                    item.qty = *n;
                }
                item.teeth = field("teeth") ? text_field(*field("teeth")) : "";
                // The order's amounts as they stand: its total is not recomputed from quantity and
                // price, so a clinic's own discount or rounding survives.
                auto amount = [&](const char* key) {
                    const json* v = field(key);
                    std::optional<double> a = v ? read_amount(*v) : std::optional<double>(0.0);
                    if (!a)
                        throw OrderRefusal(std::string("order_") + key + "_not_a_number",
                                           {{"item", item.name}});
                    return *a;
                };
                item.price = amount("price");
                item.total = amount("total");
                if (!priced.count(item.name) && !contains(load.unpriced, item.name))
                    load.unpriced.push_back(item.name);
                item.shade = field("shade") ? text_field(*field("shade")) : "";
                std::tie(item.tech_summary, item.tech_data) =
                    build_tech_from_template(book, item.name, item.qty);
                out.items.push_back(std::move(item));
            }
        } catch (const OrderRefusal& e) {
            load.outcome = OrderLoad::Outcome::unreadable;
            refuse(load, e.key, e.args);
        } catch (const std::exception& e) {
            load.outcome = OrderLoad::Outcome::unreadable;
            load.error = e.what();
        }
    }
    return load;
}

}  // namespace invoicing
