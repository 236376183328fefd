// The composer's commands on the item being composed: adding it, its shade, its technicians'
// work and service template, taking an item back, and the reload after data changes.
#include <algorithm>
#include <stdexcept>

#include "invoicing/composer.h"

namespace invoicing {
namespace {

constexpr const char* MULTIPLE = "MULTIPLE";

// The teeth text of the counted teeth of `selection`: chart order of its hybrid rows, teeth that
// stand on no row after every charted one, equal ranks in selection order.
std::string counted_teeth_text(const std::vector<std::string>& counted, const std::string& system,
                               const ToothMap& selection) {
    const ToothRow order = chart_order(system, selection);
    auto rank = [&](const std::string& tooth) -> std::size_t {
        auto it = std::find(order.begin(), order.end(), tooth);
        return it == order.end() ? 999 : static_cast<std::size_t>(it - order.begin());
    };
    std::vector<std::string> sorted = counted;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
    std::string text;
    for (const std::string& tooth : sorted) text += (text.empty() ? "" : ", ") + tooth;
    return text;
}

// The unit price of a price list cell: its text without commas (as points), blanks, the currency
// and "$", read as a number; 0 when it reads as none.
double unit_price(const json& cell, const std::string& currency) {
    std::string text;
    if (cell.is_string())
        text = cell.get<std::string>();
    else if (cell.is_number_integer())
        text = std::to_string(cell.get<long long>());
    else if (cell.is_number())
        text = formats::float_text(cell.get<double>());
    else
        return 0.0;
    auto erase_all = [&](const std::string& what) {
        if (what.empty()) return;
        for (std::size_t at; (at = text.find(what)) != std::string::npos;) text.erase(at, what.size());
    };
    std::replace(text.begin(), text.end(), ',', '.');
    erase_all(" ");
    erase_all(currency);
    erase_all("$");
    return formats::parse_real(text).value_or(0.0);
}

// The base quantity of a work entry: `base_qty`, else `qty`, else 1, as a whole number.
long long base_quantity(const TechWorkEntry& e) {
    std::optional<long long> base;
    if (e.base_qty)
        base = formats::json_to_int(*e.base_qty);
    else if (!e.qty.empty())
        base = formats::parse_int(e.qty);
    else
        return 1;
    if (!base) throw QuantityError(e.tech, e.proc);
    return *base;
}

}  // namespace

void Composer::discard_items() {
    if (draft_.edited_invoice()) draft_.set_edited_invoice(std::nullopt);
    draft_.clear_items();
}

Composer::AddOutcome Composer::add_item() {
    const auto& service = draft_.selected_service();
    if (!service || service->empty()) return AddOutcome::no_service;

    // Teeth: those of type "E" stay in the tooth map but are not counted.
    const ToothMap selection = draft_.selection();
    std::vector<std::string> counted;
    for (const auto& [tooth, code] : selection)
        if (code != "E") counted.push_back(tooth);
    long long qty = 1;
    std::string teeth;
    if (!counted.empty()) {
        qty = draft_.fixed_qty() ? 1 : static_cast<long long>(counted.size());
        teeth = counted_teeth_text(counted, draft_.tooth_system(), selection);
    }

    // Work from a template counts per tooth until it is edited by hand. Computed aside so that a
    // bad quantity leaves the selection as it was.
    std::vector<TechWorkEntry> work = draft_.tech_work();
    std::string summary = draft_.tech_work_summary();
    if (!work.empty() && !draft_.tech_work_manually_edited()) {
        for (TechWorkEntry& e : work) {
            const long long base = base_quantity(e);
            e.qty = std::to_string(e.is_pt.value_or(1) ? base * qty : base);
        }
        summary = tech_summary_text(work);
    }

    const std::string name = service_name(*service);
    double price = 0.0;
    for (const auto& [key, cell] : draft_.clinic().prices)
        if (key == *service) {
            price = unit_price(cell, draft_.currency());
            break;
        }

    InvoiceDraft::Batch batch(draft_);
    next_generation();
    bool merged = false;
    if (counted.empty()) {
        for (const InvoiceItem& item : draft_.items()) {
            if (item.name != name || !item.teeth.empty() || item.shade != draft_.shade()) continue;
            InvoiceItem grown = item;
            grown.qty += 1;
            grown.total = static_cast<double>(grown.qty) * grown.price;
            // The technicians' work follows the quantity unless it was set by hand: the merged
            // item stands for that many tooth-less items, so per-item work of a template counts
            // once per item as well, as it would for items added one by one.
            if (!grown.work_edited && !grown.tech_data.empty()) {
                const bool written_summary = grown.tech_summary == tech_summary_text(grown.tech_data);
                for (TechWorkEntry& e : grown.tech_data) {
                    if (e.is_pt.value_or(1) || e.base_qty)
                        e.qty = std::to_string(base_quantity(e) * grown.qty);
                    else if (e == single_technician_entry(e.tech, item.qty))
                        e.qty = std::to_string(grown.qty);
                }
                if (written_summary) grown.tech_summary = tech_summary_text(grown.tech_data);
            }
            draft_.update_item(item.id, std::move(grown));
            merged = true;
            break;
        }
    }
    if (!merged) {
        InvoiceItem item;
        item.name = name;
        item.teeth = teeth;
        item.teeth_dict = selection;
        item.qty = qty;
        item.price = price;
        item.total = price * static_cast<double>(qty);
        item.shade = draft_.shade();
        const std::string& tech = draft_.technician();
        if (!summary.empty()) {
            item.tech_summary = summary;
            item.tech_data = work;
            item.work_edited = draft_.tech_work_manually_edited();
        } else if (!tech.empty() && tech != MULTIPLE) {
            item.tech_summary = tech;
            item.tech_data = {single_technician_entry(tech, qty)};
        }
        draft_.append_item(std::move(item));
    }

    draft_.set_shade("");
    draft_.set_selection({});
    draft_.set_fixed_qty(false);
    clear_custom_work();
    draft_.set_selected_service(std::nullopt);
    draft_.set_taken_back(false);
    return merged ? AddOutcome::merged : AddOutcome::added;
}

bool Composer::choose_technician(const std::string& value) {
    InvoiceDraft::Batch batch(draft_);
    next_generation();
    if (value == MULTIPLE) {
        draft_.set_technician("");
        return true;
    }
    draft_.set_tech_work({}, "", false);
    draft_.set_technician(value);
    return false;
}

void Composer::clear_custom_work() {
    InvoiceDraft::Batch batch(draft_);
    next_generation();
    draft_.set_tech_work({}, "", false);
    draft_.set_technician("");
}

void Composer::save_distribution(const std::vector<DistributionRow>& rows, const TechPrices& prices) {
    std::vector<TechWorkEntry> work = distribution_work(rows, prices);
    if (work.empty()) return clear_custom_work();
    InvoiceDraft::Batch batch(draft_);
    next_generation();
    std::string summary = tech_summary_text(work);
    draft_.set_tech_work(std::move(work), std::move(summary), true);
}

std::optional<Composer::TemplateLookup> Composer::choose_service(std::optional<std::string> key) {
    InvoiceDraft::Batch batch(draft_);
    next_generation();
    draft_.set_selected_service(key);
    if (!key || key->empty()) return std::nullopt;
    const std::string& tech = draft_.technician();
    const bool manual_single = !tech.empty() && tech != MULTIPLE;
    const bool manual_distribution = !draft_.tech_work().empty() && draft_.tech_work_manually_edited();
    if (manual_single || manual_distribution) return std::nullopt;
    return TemplateLookup{generation_, service_name(*key)};
}

bool Composer::apply_template(const TemplateLookup& lookup,
                              const std::optional<std::vector<TechWorkEntry>>& entries) {
    if (!is_current(lookup)) return false;
    InvoiceDraft::Batch batch(draft_);
    if (!entries) {
        draft_.set_tech_work({}, "", false);
        draft_.set_technician("");
        return true;
    }
    draft_.set_tech_work(*entries, tech_summary_text(*entries), false);
    // With this value no single technician is chosen, so the next service's template replaces it.
    draft_.set_technician(MULTIPLE);
    return true;
}

Composer::TakeBack Composer::take_back(std::uint64_t id) {
    const InvoiceItem* found = draft_.item(id);
    if (!found) return {};
    const InvoiceItem item = *found;
    InvoiceDraft::Batch batch(draft_);
    next_generation();

    for (const auto& [key, cell] : draft_.clinic().prices)
        if (service_name(key) == item.name) {
            draft_.set_selected_service(key);
            break;
        }
    bool primary = false;
    for (const auto& [tooth, code] : item.teeth_dict)
        if (is_primary_tooth(tooth)) {
            primary = true;
            break;
        }
    if (primary != draft_.primary_teeth()) draft_.set_primary_teeth(primary);
    draft_.set_selection(item.teeth_dict);
    draft_.remove_item(id);
    draft_.set_shade(item.shade);

    TakeBack out{true, std::nullopt};
    if (!item.tech_data.empty()) {
        // Work from the templates keeps counting per tooth when the teeth change; work set by hand
        // stays as it is.
        draft_.set_tech_work(item.tech_data, item.tech_summary, item.work_edited);
        draft_.set_technician(MULTIPLE);
    } else {
        draft_.set_tech_work({}, "", false);
        // A technician's name, shown even when the profile no longer lists it.
        draft_.set_technician(item.tech_summary);
        if (item.tech_summary.empty()) out.lookup = choose_service(draft_.selected_service());
    }
    draft_.set_taken_back(true);
    return out;
}

std::vector<std::string> Composer::reload(std::optional<ClinicContext> clinic) {
    InvoiceDraft::Batch batch(draft_);
    if (clinic) {
        const std::string doctor = draft_.doctor();
        const std::optional<std::string> service = draft_.selected_service();
        const bool same_clinic = clinic->name == draft_.clinic().name;
        draft_.set_clinic(std::move(*clinic));
        // The invoice's doctor stays with its clinic, also when the list no longer names them (the
        // editor shows such a doctor as an option of its own, as for a loaded invoice).
        if (same_clinic && !doctor.empty()) draft_.set_doctor(doctor);
        // The chosen service stays chosen under its key in the new list (its price may have changed).
        if (service)
            for (const auto& [key, price] : draft_.clinic().prices)
                if (service_name(key) == service_name(*service)) {
                    draft_.set_selected_service(key);
                    break;
                }
    }
    std::vector<std::string> gone;
    auto offered = [&](const std::string& name) {
        for (const auto& [key, price] : draft_.clinic().prices)
            if (service_name(key) == name) return true;
        return false;
    };
    for (const InvoiceItem& item : draft_.items())
        if (!offered(item.name) && std::find(gone.begin(), gone.end(), item.name) == gone.end())
            gone.push_back(item.name);
    return gone;
}

}  // namespace invoicing
