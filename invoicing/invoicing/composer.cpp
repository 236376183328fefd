/*
 * Carries out editor commands by reading the InvoiceDraft, working out the new state and writing
 * it back through the draft's setters. Clinic data goes from the store through to_clinic_context
 * into the draft. Commands that replace the composition also raise the generation, which makes
 * template lookups handed out earlier stale. Commands with several writes hold a Batch from before
 * the first write until they return.
 */
#include "invoicing/composer.h"

#include "config/console.h"
#include "database/queries.h"

namespace invoicing {

ClinicContext to_clinic_context(const std::string& name, const database::ClinicData& data) {
    ClinicContext context;
    context.name = name;
    for (const auto& [key, cell] : data.prices) {
        // A cell that is neither number nor text leaves the value a JSON null; its key is kept, so
        // the service is still offered.
        json value;
        if (cell.is_int())
            value = cell.as_int();
        else if (cell.is_real())
            value = cell.as_real();
        else if (cell.is_text())
            value = cell.as_text();
        context.prices.emplace_back(key, std::move(value));
    }
    context.doctors = data.doctors;
    context.emails = data.emails;
    context.address = data.address;
    return context;
}

ClinicContext read_clinic_context(const database::Store& main_store, const std::string& name,
                                  const std::string& currency) {
    try {
        return to_clinic_context(name, database::read_clinic_full_data(main_store, name, currency));
    } catch (const std::exception& e) {
        // Only a clinic whose table the store no longer holds is a clinic gone; a read that did not
        // get through says nothing of the clinic.
        if (!database::is_missing_table(e)) throw;
        console::line("Error fetching data for table of " + name + ": " + e.what());
        database::ClinicData gone;
        // The other fields keep their defaults, so the context carries the name and this address
        // but nothing from the store.
        gone.address = database::ADDRESS_CLINIC_GONE;
        return to_clinic_context(name, gone);
    }
}

void Composer::load_clinic(ClinicContext context) { draft_.set_clinic(std::move(context)); }

void Composer::select_clinic(ClinicContext context) {
    InvoiceDraft::Batch batch(draft_);
    // A template lookup started for the previous clinic must not apply its work to the new one.
    next_generation();
    discard_items();
    load_clinic(std::move(context));
}

void Composer::click_tooth(int row, const std::string& tooth, bool shift) {
    const ToothRows& rows = draft_.rows();
    // toggle_tooth changes its arguments in place, so it gets copies, which then go back through
    // the setters.
    ToothMap selection = draft_.selection();
    ChartAnchor anchor = draft_.anchor();
    toggle_tooth(selection, anchor, row == 0 ? rows.upper : rows.lower, row, tooth, draft_.active_type(),
                 shift);
    draft_.set_anchor(std::move(anchor));
    draft_.set_selection(std::move(selection));
}

void Composer::set_active_type(const std::string& code) { draft_.set_active_type(code); }

void Composer::show_all_teeth() {
    ToothMap merged;
    for (const InvoiceItem& item : draft_.items())
        for (const auto& [tooth, code] : item.teeth_dict) merged.set(tooth, code);
    // Merged last, so a tooth marked both in an item and in the selection keeps the selection's
    // type.
    for (const auto& [tooth, code] : draft_.selection()) merged.set(tooth, code);
    InvoiceDraft::Batch batch(draft_);
    // The rows are built from the merged map because the draft's own selection is not replaced
    // until the next line.
    draft_.show_hybrid_rows(get_hybrid_teeth_data(draft_.tooth_system(), merged));
    draft_.set_selection(std::move(merged));
}

void Composer::clear_all_teeth() {
    InvoiceDraft::Batch batch(draft_);
    draft_.set_selection({});
    draft_.rebuild_rows();
}

void Composer::switch_dentition() { draft_.set_primary_teeth(!draft_.primary_teeth()); }

bool Composer::remove_item(std::uint64_t id) { return draft_.remove_item(id); }

void Composer::reset_invoice() {
    InvoiceDraft::Batch batch(draft_);
    // Without this, a lookup still running could fill the emptied invoice with the old service's
    // work.
    next_generation();
    draft_.clear_items();
    draft_.set_taken_back(false);
    draft_.set_patient("");
    draft_.set_discount_text("");
    draft_.set_expenses("");
    draft_.set_notes("");
    draft_.set_lab_notes("");
    draft_.set_selected_service(std::nullopt);
    draft_.set_include_notes(false);
    for (Stage s : {Stage::received, Stage::tryin, Stage::delivered}) draft_.set_stage_date(s, "");
    draft_.set_selection({});
    draft_.set_anchor({});
    draft_.set_fixed_qty(false);
    // Drops the link to the stored invoice, so the next save is not taken for an edit of it.
    draft_.set_edited_invoice(std::nullopt);
    draft_.set_tech_work({}, "", false);
    draft_.set_shade("");
    draft_.set_technician("");
    draft_.set_primary_teeth(false);
}

TotalTexts Composer::totals() const {
    return total_texts(draft_.items(), draft_.discount_text(), draft_.currency());
}

}  // namespace invoicing
