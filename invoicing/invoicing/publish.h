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
};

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
    bool sent_mark_failed = false;                     // mailed, but the invoice could not be marked sent

    bool stored() const { return store == Store::stored; }
};

// Runs the road of `snapshot.kind` for `snapshot`: stores the invoice (a rewrite when it edits a
// stored one); then, for the document buttons, resolves the number to print, writes the document to
// the temporary folder with `profile`, and for a mail sends it from the profile's account and marks
// the invoice sent. When a new invoice's store step fails after it was given a number (a commit whose
// reply was lost), the store is asked whether that invoice exists before the failure is told: found,
// the road goes on with it; never is it stored a second time. `on_step` (optional) is called on the
// calling thread as each step begins. Never throws.
SaveOutcome save_and_publish(const database::Stores& stores, const SaveSnapshot& snapshot,
                             const database::LabProfile& profile,
                             const std::function<void(SaveStep)>& on_step = {});

}  // namespace invoicing
