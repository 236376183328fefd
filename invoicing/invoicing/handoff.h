// handoff: the one record in which a screen hands a stored invoice to the editor (the page's
// edit_invoice_data). The history screen and the dashboard both build it here, from casestore's
// typed reader, so the editor receives the same fields whichever screen sent it.
#pragma once

#include <optional>
#include <vector>

#include "casestore/casestore.h"
#include "database/stores.h"
#include "invoicing/records.h"

namespace invoicing {

// The hand-off of `row` with its `items`: "row" (the 22 fields of the history row in their order),
// "items" (per stored item: work_type, tooth_numbers, price, quantity, total_item, shade,
// teeth_dict, tech_data as stored; a missing shade or tech_data is "", a missing teeth_dict "{}"),
// the three stage dates by name, and "tech_data" (the invoice's list decoded, [] when empty or no
// JSON).
json editor_handoff(const casestore::HistoryRow& row, const std::vector<casestore::ItemRow>& items);

// Reads the invoice `invoice_id` and its items and builds its hand-off; nullopt when no invoice has
// that id. Reads the history store: run it off the UI thread. Throws what the store throws.
std::optional<json> read_editor_handoff(const database::Store& history_store, long long invoice_id);

}  // namespace invoicing
