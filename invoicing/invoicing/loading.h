// loading: turning a stored invoice (the history's hand-off) or a received order (its JSON text)
// into the content of a draft, and the technicians' work that the service templates give an order's
// items. The content is built aside — reading the stores on a worker — and put into the draft in one
// step only when the whole load succeeded, so a failed load leaves the editor as it was.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/stores.h"
#include "invoicing/draft.h"
#include "phrasebook/phrasebook.h"

namespace invoicing {

// ---- technicians' work from the service templates ----

struct TemplateRow {
    std::string technician;
    std::string process;
    json qty;           // as stored
    json is_per_tooth;  // as stored
};

// All work templates by service name (exact text, rows in stored order) and the technicians'
// prices by (technician, process) (a later row wins).
struct TemplateBook {
    std::map<std::string, std::vector<TemplateRow>> templates_by_service;
    std::map<std::pair<std::string, std::string>, double> tech_prices;
};

// Reads Tech_Templates and Tech_Processes of the main store whole, in one block. Throws on any
// failure (a missing table, a price that reads as no number). Run it off the UI thread.
TemplateBook fetch_all_templates(const database::Store& main_store);

// The summary and the entries of the templates of `work_name` for an item of quantity `qty`: per
// tooth rows take the template quantity times `qty`, fixed rows the template quantity; the price is
// the technician's price of the process (0 when none). Empty for a service without templates.
// Throws for a template quantity that reads as no whole number.
std::pair<std::string, std::vector<TechWorkEntry>> build_tech_from_template(const TemplateBook& book,
                                                                            const std::string& work_name,
                                                                            long long qty);

// ---- the content a load puts into the draft ----

struct LoadedDraft {
    ClinicContext clinic;
    std::string doctor;
    std::string patient;
    std::string notes;
    std::string lab_notes;
    // As the fields show them, in a form they take: the expenses in their shortest text (positional
    // where that would take an exponent, a peer's text as stored); the discount "-10.0" a discount,
    // "+5.5" a surcharge, "" for a leftover below half a cent, a peer's "10,5%" as stored. The
    // cells as stored go with `edited` (StoredFigure) for a save that leaves the fields.
    std::string expenses;
    std::string discount;
    std::string stage_dates[3];
    std::vector<InvoiceItem> items;
    std::optional<EditedInvoice> edited;  // set for a stored invoice, none for an order
    bool clears_composition = false;      // a received order also clears the marked teeth and shade
};

// Puts `loaded` into the draft in one batch: the invoice fields, clinic, doctor, items, stage dates
// and the stored-invoice link; the item being composed loses its technicians' work and technician.
// A received order's load also clears the marked teeth and the shade; otherwise the selection and
// shade stay. The work type, dentition and the notes check box always stay.
void apply_loaded(InvoiceDraft& draft, const LoadedDraft& loaded);

// The fields of a stored invoice hand-off without any store read: "row" (at least 21 fields in
// history row order), "items" (stored item rows of 7 or 8 fields) and "tech_data" (the invoice's
// work list). The clinic is only named here (`clinic.name`, "_" read as a blank) and the lab notes
// left empty. When no item has entries of its own, each entry of the invoice's work list goes back
// to the item its "item_idx" names, and entries without one to the first item (which then keeps the
// stored technician text as its summary). nullopt for a hand-off of another shape.
std::optional<LoadedDraft> stored_invoice_content(const json& edit_data);

// The whole load of a stored invoice: the content above, the clinic's data when `known_clinics`
// holds it (else the stored clinic stays with its stored address and no price list), and the lab
// notes, total, discount and expenses as the store holds them (the hand-off's row holds the figures
// as numbers only, so a peer's TEXT would be lost). Reads the stores: run it off the UI thread. nullopt for a
// hand-off of another shape. Throws the store's error when the lab notes cannot be read (the edit's save
// writes them back); the clinic's data is read in its neutral form, as the editor's clinic choice reads it.
std::optional<LoadedDraft> read_stored_invoice(const database::Stores& stores, const json& edit_data,
                                               const std::vector<std::string>& known_clinics,
                                               const std::string& currency);

// A received order's load: either an error (the JSON reader's message, or no clinic), or the content
// and what the notice reports.
struct OrderLoad {
    enum class Outcome { loaded, unreadable, no_clinic };
    Outcome outcome = Outcome::loaded;
    std::string error;  // the reader's message for an unreadable order (in English)
    // What is wrong with an unreadable order that this program words itself: the phrasebook key of
    // its sentence (empty: `error` is the JSON reader's own message) and the sentence's values.
    std::string error_key;
    phrasebook::Args error_args;

    // The reason of an unreadable order in `lang`; the JSON reader's message as it is.
    std::string error_text(const std::string& lang) const;
    LoadedDraft content;
    std::string clinic_by_address;      // the clinic, when only the sender's address found it
    std::vector<std::string> unpriced;  // services the clinic's price list lacks, first-seen order
    std::string template_error;         // set when the templates could not be read (items then have none)
};

// The stage date of an order as the editor keeps it: "%d.%m.%Y" or "%Y-%m-%d" give "%d.%m.%Y"; empty
// stays empty; any other text stays as it is.
std::string order_stage_date(const std::string& text);

// Reads the order, finds its clinic (by the sender's address, else by its name among
// `known_clinics`), reads the clinic's data and the templates, and builds the items with the order's
// own quantity, unit price and total (the total is not recomputed, the price list never sets an
// amount; it only names the services it lacks). Reads the stores: run it off the UI thread.
OrderLoad read_received_order(const database::Store& main_store, const std::string& order_json,
                              const std::vector<std::string>& known_clinics, const std::string& currency);

}  // namespace invoicing
