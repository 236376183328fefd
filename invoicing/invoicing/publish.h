// publish: the save road of the editor's three save actions (store, number, document, mail, sent
// mark) as one call. It works on a snapshot of the draft taken when the button was pressed, never on
// the draft itself, so whatever the editor does meanwhile cannot change what is stored, and the
// outcome names the draft revision it belongs to. No widgets; run it on a worker.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "database/queries.h"
#include "invoicing/draft.h"
#include "printwork/printwork.h"

namespace invoicing {

// The three save buttons: store and write the document to open, store and mail the document, store
// only.
enum class SaveKind { document, mail, only };

// The step a running road is at, as the editor tells it.
enum class SaveStep { storing, document, sending };

// What one press saves, copied out of the draft.
struct SaveSnapshot {
    SaveKind kind = SaveKind::only;
    std::uint64_t revision = 0;  // the draft's revision at the press
    database::NewInvoice record;
    std::optional<EditedInvoice> edited;
    // The client document without its path, number, date and profile (the road fills them in);
    // unused by a save only.
    printwork::InvoiceArgs document;
    std::string language = "uk";
    // The received order this save completes (the one being processed at the press), marked
    // processed once the road has done all it was pressed for.
    std::optional<long long> order_id;
};

// A mark the road leaves once the invoice is stored: the invoice sent, the order processed.
struct MarkOutcome {
    // `unknown`: the store did not confirm the mark's commit and could not be asked afterwards.
    enum class State { not_run, marked, failed, unknown };
    State state = State::not_run;
    std::string error;  // why it failed, in the snapshot's language (empty when the store said none)
    // Set when `unknown`: asks the store again whether the mark is stored (a read; throws while the
    // store cannot be read). Marking again is harmless, so the answer only decides what is told.
    std::function<bool()> stored;
};

// Marks the received order `order_id` processed with the invoice `invoice_id`
// (mark_order_processed), telling the outcome in `language`. Never throws.
MarkOutcome mark_order_step(const database::Store& history_store, long long order_id, long long invoice_id,
                            const std::string& language);

// The snapshot of `draft` for `kind`: the record as stored_invoice_record gathers it (the doctor's
// address by the mail rule for a mail), and for the document buttons the document of the items as
// the editor shows them; `shade_line` gives an item shade's printed text. `language` is the
// interface language the mail is written in.
SaveSnapshot take_save_snapshot(const InvoiceDraft& draft, SaveKind kind, const std::string& language,
                                const std::function<std::string(const std::string&)>& shade_line);

// What the road did, step by step; a later step only ran when the one before succeeded.
struct SaveOutcome {
    // Whether the invoice is in the store. `unknown` when the store did not confirm the commit and
    // could not be asked afterwards either.
    enum class Store { stored, not_stored, unknown };

    SaveKind kind = SaveKind::only;
    std::uint64_t revision = 0;  // the snapshot's
    Store store = Store::not_stored;
    database::SavedInvoice saved;     // set when stored
    std::string store_error;          // why it is not (or not surely) stored, in the snapshot's language
    bool server_unreachable = false;  // not stored because the server (client mode) could not be reached
    // The commit's reply was lost but the store holds the invoice under the number it was given.
    bool confirmed_after_lost_reply = false;
    // Set when the store is `unknown`: asks the store again (a read; throws while it cannot be read)
    // and answers the invoice as stored, or nullopt when nothing of this save is in the store.
    std::function<std::optional<database::SavedInvoice>()> find_stored;
    std::string shown_number;
    std::string pdf_path;
    bool pdf_locked = false;                           // a viewer holds the document's file open
    std::string document_error;                        // stored, but the document could not be written
                                                       // (said in the snapshot's language)
    std::optional<std::pair<bool, std::string>> mail;  // the mailer's answer
    MarkOutcome sent_mark;                             // run once mailed
    MarkOutcome order_mark;                            // run once all the road's steps are done
    // Stored, but known only once the store answered again after the road had ended: its document
    // or mail did not run.
    bool steps_not_run = false;

    bool stored() const { return store == Store::stored; }
};

// Runs the road of `snapshot.kind` for `snapshot`: stores the invoice (a rewrite when it edits a
// stored one); then, for the document buttons, resolves the number to print, writes the document to
// the temporary folder with `profile`, and for a mail sends it from the profile's account and marks
// the invoice sent; when all of that is done, the order of `snapshot.order_id` is marked processed.
// When a new invoice's store step fails after it was given a number (a commit whose
// reply was lost), the store is asked whether that invoice exists before the failure is told: found,
// the road goes on with it; never is it stored a second time. `on_step` (optional) is called on the
// calling thread as each step begins. Never throws.
SaveOutcome save_and_publish(const database::Stores& stores, const SaveSnapshot& snapshot,
                             const database::LabProfile& profile,
                             const std::function<void(SaveStep)>& on_step = {});

}  // namespace invoicing
