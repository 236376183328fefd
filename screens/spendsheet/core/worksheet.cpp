// The internal work sheet of an invoice, written from the work-details dialog.
#include "config/config.h"
#include "database/queries.h"
#include "formats/record_values.h"
#include "phrasebook/phrasebook.h"
#include "printwork/printwork.h"
#include "spendsheet/core/salary_core.h"

namespace spendsheet {

namespace {

// Brings a column to text whatever type it was stored as, so the code below can test it for
// emptiness and parse it the same way for each field.
std::string value_text(const database::Value& v) {
    return formats::stored_text(v.variant(), {}, formats::RealForm::g15);
}

// Last source of work for the sheet. "Anna (Crown x2 @150.5) + Bob" gives Anna with Crown and
// quantity 2, while Bob, who has no process, gets the whole-invoice label and quantity 1. Prices
// are not carried over, and blank text or "N/A" gives no entries.
std::vector<printwork::TechEntry> from_technician_text(const std::string& text, std::string_view lang) {
    std::vector<printwork::TechEntry> out;
    auto trimmed = formats::trim(text);
    if (trimmed.empty() || trimmed == "N/A") return out;
    for (const auto& part : technician_parts(text)) {
        printwork::TechEntry e;
        e.tech = part.matched ? part.name : part.text;
        e.proc = part.matched ? part.process : phrasebook::get_t("full_invoice_percent", lang);
        e.qty = part.matched ? part.qty : "1";
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

// Technicians' work comes from the first source that yields an entry: the items' own lists, then
// the list on the invoice row, then its technician text. The sources are never mixed.
std::string write_internal_sheet(const database::Stores& stores, const casestore::HistoryRow& row,
                                 std::string_view lang, std::string_view tooth_system,
                                 const database::LabProfile& profile) {
    auto items = casestore::get_invoice_items(stores.history(), row.id);
    printwork::InternalArgs args;
    printwork::TeethMap teeth;
    std::vector<printwork::TechEntry> tech;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        std::string teeth_text = value_text(item.teeth_dict);
        // One map serves the whole invoice, so a tooth present in two items keeps the code of the
        // later one.
        if (!teeth_text.empty())
            if (auto parsed = formats::parse_json(teeth_text); parsed && parsed->is_object())
                for (const auto& [tooth, code] : printwork::teeth_from_json(*parsed)) teeth[tooth] = code;
        // Pushed before the work list is looked at, so an item without readable work is still
        // passed to the sheet.
        args.items.push_back(printwork::InvoiceItem{
            value_text(item.work_type), value_text(item.tooth_numbers), value_text(item.quantity), 0.0, 0.0,
            format_shade_phrasebook(value_text(item.shade), lang)});
        // An item whose list cannot be read adds the entries read before the fault.
        std::string tech_text = value_text(item.tech_data);
        if (tech_text.empty()) continue;
        auto parsed = formats::parse_json(tech_text);
        if (!parsed || !parsed->is_array()) continue;
        for (const auto& entry : *parsed) {
            if (!entry.is_object()) break;
            auto copy = entry;
            copy["service"] = value_text(item.work_type);
            // Each pass pushes exactly one item, so i is also this item's zero-based position in
            // args.items.
            copy["item_idx"] = static_cast<long long>(i);
            try {
                // Converted one at a time: if the second of three entries throws, the first is
                // already kept and the third is not tried.
                auto one = printwork::tech_entries_from_json(formats::json::array({copy}));
                tech.insert(tech.end(), one.begin(), one.end());
            } catch (const std::exception&) {
                break;
            }
        }
    }
    // Unlike the items' lists, this one is taken whole or not at all; a failure leaves tech empty,
    // which lets the technician text step in.
    if (tech.empty() && !row.tech_data.empty())
        if (auto parsed = formats::parse_json(row.tech_data); parsed && parsed->is_array()) try {
                tech = printwork::tech_entries_from_json(*parsed);
            } catch (const std::exception&) {
                tech.clear();
            }
    if (tech.empty()) tech = from_technician_text(row.technician, lang);

    // Only the day is parsed: "2025-03-01 09:00" is cut to "2025-03-01". A date that does not
    // parse is shown exactly as stored.
    auto day = formats::parse_date(row.date.substr(0, 10), "%Y-%m-%d");
    args.date_str = day ? format_date_for_display(day, lang, tooth_system) : row.date;
    args.output_path = config::get_temp_pdf_path("Internal_" + row.invoice_num);
    args.my_info = profile;
    args.clinic_info = {row.clinic, row.address};
    args.doctor = row.doctor;
    args.doctor_email = row.doctor_email;
    args.patient = row.patient;
    args.inv_num = row.invoice_num;
    // The sheet gets the profile's language, while the shades, date and whole-invoice label above
    // were already worded in lang.
    args.lang = profile.language.empty() ? "en" : profile.language;
    args.date_received = row.date_received;
    args.date_tryin = row.date_tryin;
    args.date_delivered = row.date_delivered;
    args.internal_num = casestore::get_internal_invoice_number(stores.history(), row.id);
    args.tech_data = tech;
    args.tech_teeth_data = teeth;
    args.lab_notes = casestore::get_lab_notes(stores.history(), row.id);
    printwork::PDFInvoice pdf;
    pdf.generate_internal(args);
    return args.output_path;
}

}  // namespace spendsheet
