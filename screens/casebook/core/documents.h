// casebook documents: the client invoice and the internal work sheet of one stored invoice, written
// from its history row, its stored items and the laboratory profile.
//
// The *_args functions only convert (tests reach them without a store); write_row_document reads
// the store, writes the PDF into the temporary folder and is meant for a worker thread (a
// QGuiApplication must exist for the fonts).
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "casebook/core/rules.h"
#include "config/config.h"
#include "database/stores.h"
#include "printwork/printwork.h"

namespace casebook {

// The items of the documents and the tooth map merged from their teeth maps (a later item wins a
// tooth; a map that is empty or no JSON object adds nothing).
std::vector<printwork::InvoiceItem> document_items(const std::vector<casestore::ItemRow>& items,
                                                   std::string_view lang);
printwork::TeethMap merged_teeth(const std::vector<casestore::ItemRow>& items);

// The date of a stored invoice as the documents print it; the stored text when it is no date.
std::string document_date(const std::string& stored, std::string_view tooth_system, std::string_view lang);

// The technicians' work of the work sheet: the items' own entries (with "service" and "item_idx"),
// else the invoice's list, else the pieces of the technician text. An item whose list cannot be
// read adds what it read before the fault.
formats::json work_list(const HistoryRow& row, const std::vector<casestore::ItemRow>& items,
                        std::string_view lang);

// The jobs of a technician text: {"tech", "proc", "qty"} per piece joined by " + "; a piece without
// "(process xN)" is a bare name doing the whole invoice. Empty for "", blanks and "N/A".
formats::json jobs_from_technician_text(std::string_view technician, std::string_view lang);

// The technicians' jobs of the details dialog: the invoice's stored jobs ({"tech", "proc", "qty"}), or
// when it has none (or the store has no jobs table, as an older history) the jobs of its technician
// text. A read that fails otherwise throws.
formats::json technician_jobs(const database::Stores& stores, long long invoice_id,
                              std::string_view technician, std::string_view lang);

printwork::InvoiceArgs invoice_args(const HistoryRow& row, const std::vector<casestore::ItemRow>& items,
                                    const database::LabProfile& profile, const std::string& number,
                                    std::string_view lang);
printwork::InternalArgs work_sheet_args(const HistoryRow& row, const std::vector<casestore::ItemRow>& items,
                                        const database::LabProfile& profile, const std::string& internal_num,
                                        const std::string& lab_notes, std::string_view lang);

enum class RowDocument { invoice, work_sheet };

// What writing a document gave: the path, or the user's text of the failure.
struct DocumentResult {
    std::string path;
    std::string number;  // the printed number (the client invoice)
    std::string error;   // empty on success
    bool ok() const { return error.empty(); }
};

// Reads the items, resolves the number (the invoice: by the number mode; the work sheet: the
// internal number, made when missing) and writes "Invoice_<number>.pdf" or
// "Invoice_Internal_<stored number>.pdf" into the temporary folder, with the laboratory of
// `profile` (the caller reads it from the main store at each click). A file held open by a viewer
// gives close_pdf_warning, any other failure pdf_create_error. `lang` is the screen's language.
DocumentResult write_row_document(const database::Stores& stores, const HistoryRow& row, RowDocument kind,
                                  const std::string& lang, const database::LabProfile& profile);
// The text of a document that could not be written: the locked-file warning or the create error.
std::string document_error(const std::exception& e, const std::string& lang);
// Takes in how the opening of a written document ended (config::open_file): a failure becomes the
// result's error, which says that the document was written and where it is.
void note_opening(DocumentResult& written, const config::OpenResult& opened, const std::string& lang);

// The hand-off record of a stored invoice to the editor: "row" (the 22 fields in their order),
// "items" (per stored item: work_type, tooth_numbers, price, quantity, total_item, shade,
// teeth_dict, tech_data as stored; a missing shade or tech_data is "", a missing teeth_dict "{}"),
// the three stage dates, and "tech_data" (the invoice's list decoded, [] when empty or no JSON).
formats::json edit_record(const HistoryRow& row, const std::vector<casestore::ItemRow>& items);

// Whether a stored doctor address counts as missing: empty, or "nan" / "none" in any case.
bool missing_address(std::string_view email);

// What mailing one invoice gave.
struct MailOutcome {
    bool sent = false;    // the server accepted the message
    std::string message;  // the mailer's text (success or refusal) or the document's failure
    std::string number;   // the number the invoice was printed and mailed with
    bool marked = false;  // the invoice was marked sent afterwards
    // Set when the mark's outcome stays unknown: whether the store holds it, read later (it throws
    // while the store cannot be read).
    std::function<bool()> mark_pending;
};

// Writes the client invoice of the row (as write_row_document does) and mails it to the row's doctor
// address from the mail account of `profile`; on acceptance marks the invoice sent. Blocks until the
// mail exchange ends: call it on a worker. Throws what the store throws.
MailOutcome mail_row_invoice(const database::Stores& stores, const HistoryRow& row, const std::string& lang,
                             const std::string& currency, const database::LabProfile& profile);

}  // namespace casebook
