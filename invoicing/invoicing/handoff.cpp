/*
 * Turns a stored invoice and its items into the JSON record the editor loads, either from rows
 * already at hand or by first reading them by invoice id.
 */
#include "invoicing/handoff.h"

#include "invoicing/techwork.h"

namespace invoicing {

json editor_handoff(const casestore::HistoryRow& row, const std::vector<casestore::ItemRow>& items) {
    // stored_invoice_content reads these by index (0 id, 8 total, 11 discount, 13 technician, 16
    // to 18 the stage dates) and rejects fewer than 21, so a field added in the middle would shift
    // the later ones.
    json fields = {row.id,        row.invoice_num,   row.date,       row.clinic,         row.address,
                   row.doctor,    row.doctor_email,  row.patient,    row.total,          row.paid,
                   row.is_sent,   row.discount,      row.expenses,   row.technician,     row.notes,
                   row.currency,  row.date_received, row.date_tryin, row.date_delivered, row.is_delivered,
                   row.tech_data, row.paid_amount};
    json item_rows = json::array();
    auto or_text = [](const database::Value& v, const char* fallback) {
        return v.is_null() ? json(fallback) : json_of(v);
    };
    // stored_item also reads by position: 5 is the shade, 6 the tooth map, 7 the work entries.
    for (const casestore::ItemRow& item : items)
        item_rows.push_back({json_of(item.work_type), json_of(item.tooth_numbers), json_of(item.price),
                             json_of(item.quantity), json_of(item.total_item), or_text(item.shade, ""),
                             or_text(item.teeth_dict, "{}"), or_text(item.tech_data, "")});
    std::optional<json> tech = row.tech_data.empty() ? std::nullopt : formats::parse_json(row.tech_data);
    json record = json::object();
    record["row"] = std::move(fields);
    record["items"] = std::move(item_rows);
    record["date_received"] = row.date_received;
    record["date_tryin"] = row.date_tryin;
    record["date_delivered"] = row.date_delivered;
    // Text that decodes to something other than a list, such as {"a":1}, also becomes []; "row"
    // still carries the raw text.
    record["tech_data"] = tech && tech->is_array() ? *tech : json::array();
    return record;
}

std::optional<json> read_editor_handoff(const database::Store& history_store, long long invoice_id) {
    auto row = casestore::get_invoice(history_store, invoice_id);
    // An unknown id ends here, before the items are queried.
    if (!row) return std::nullopt;
    return editor_handoff(*row, casestore::get_invoice_items(history_store, invoice_id));
}

}  // namespace invoicing
