// saving: what the editor's save actions store — the stored-invoice record gathered from a draft,
// the rewrite of a stored invoice in place, the store step that picks between a new invoice and a
// rewrite, and the processed mark of a received order. No widgets; the store calls run on workers.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "database/queries.h"
#include "invoicing/draft.h"

namespace invoicing {

// How the doctor's address is gathered: as stored with a plain save (trimmed, case kept), or as the
// mail goes out (trimmed and lower-cased).
enum class EmailRule { stored, mail };

// The doctor's address for `doctor` from the clinic's map by `rule`; empty when the clinic has none
// or it is one of the placeholder words ("nan", "none", "email", "doctor_email", "doctor email").
std::string gathered_doctor_email(const ClinicContext& clinic, const std::string& doctor, EmailRule rule);

// Whether a mail can go to `address` (as gathered by EmailRule::mail): not empty and holding "@".
bool usable_mail_address(const std::string& address);

// The expenses a save stores for the expenses field's `text` of a draft that edits `edited`: the
// stored figure while the text is the one the load showed for it (12.555, -5, 1e16 or a peer's
// "12,555" as stored; 0 for a stored text that is no number, which the save writes back as it is),
// else read_expenses of the text. nullopt when neither reads.
std::optional<double> read_expenses(std::string_view text, const std::optional<EditedInvoice>& edited);

// Whether the discount field's `text` is the one the load of `edited` showed: the save then writes
// the stored discount back as it is, a text that reads as no discount ("n/a") included.
bool keeps_stored_discount(std::string_view text, const std::optional<EditedInvoice>& edited);

// The field of the draft whose text cannot be stored: the expenses when read_expenses refuses them,
// else the discount when it does not read (discount_reads) and is not the stored one as loaded. A
// save waits until both read.
enum class RefusedField { none, expenses, discount };
RefusedField refused_field(const InvoiceDraft& draft);

// The phrasebook key of what is wrong with the refused field's text ("refused_more_decimals",
// "refused_separators", "refused_character", "refused_no_digits", "refused_sign_place",
// "refused_percent_place"); empty for RefusedField::none.
std::string refusal_reason_key(const InvoiceDraft& draft, RefusedField field);

// The invoice record of the draft as the save actions store it: doctor ("N/A" when none), the
// doctor's address by `rule`, the patient (mended when mangled, "N/A" when empty), the expenses
// (read_expenses: an empty text 0; a refused text throws std::invalid_argument; a stored invoice's
// expenses left as loaded are kept as stored, and so are its discount and total while the discount
// text and the subtotal are the loaded ones), else the total as the editor
// shows it (never below 0), the items, the invoice's technicians' work (every item's entries with "service"
// and "item_idx"; the entries being composed when no item has any) and the technician text (the items'
// summaries joined by " + ", else the summary being composed; a stored invoice whose work lives only in its
// technician text keeps that text while no work and no technician is given), the clinic, notes, currency and
// stage dates.
database::NewInvoice stored_invoice_record(const InvoiceDraft& draft, EmailRule rule = EmailRule::stored);

// Rewrites the stored invoice `db_id` in place in one block on the history store: its header, its
// items and its technicians' jobs are replaced by `invoice`; its number, date, internal number and
// sent and delivered marks stay. The payment state carries over: a paid invoice stays paid with the
// new total as paid amount; a partly paid one becomes paid when what was received covers the new
// total, else stays partly paid with what was received; any other stays unpaid with 0. Each old job's
// payment mark (is_paid_to_tech, outlay_id) goes to one new job of the same technician and process,
// in stored order, so no paid job is doubled and no unpaid one becomes paid. An `invoice` without
// work entries whose technician text is the stored one keeps the stored jobs as they are. Adds the items'
// tech_data column when it is missing. Throws (and the store stays as it was) on any failure, among
// them an invoice that is no longer stored.
void update_invoice_in_db(const database::Store& history_store, long long db_id,
                          const database::NewInvoice& invoice);

// The store step of the save road: a draft that edits a stored invoice rewrites it and gives back its
// own id, number and date; otherwise a new invoice is stored by save_to_history (an empty result on
// its failure). Throws when the rewrite fails.
database::SavedInvoice store_invoice(const database::Store& history_store,
                                     const std::optional<EditedInvoice>& edited,
                                     const database::NewInvoice& invoice);

// Marks the received order `order_id` processed and linked to `invoice_id` ("Processed",
// invoice_saved 1, the time as "%Y-%m-%d %H:%M:%S"). Throws on a store failure; an id that no order
// has changes nothing.
void mark_order_processed(const database::Store& history_store, long long order_id, long long invoice_id,
                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace invoicing
