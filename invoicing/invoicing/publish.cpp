/*
 * Carries one press of a save button from a draft to its outcome. take_save_snapshot copies what
 * is needed out of the draft, and save_and_publish then works from that copy: store, document,
 * mail, marks. The steps share one SaveOutcome, which each fills in part, and the first step that
 * does not succeed returns it early with what was reached so far. The delicate part is the store
 * step, which separates a save that failed from one whose reply was lost, since the later steps
 * need an invoice known to be stored.
 */
#include "invoicing/publish.h"

#include "casestore/casestore.h"
#include "config/config.h"
#include "config/console.h"
#include "database/write_outcome.h"
#include "invoicing/saving.h"
#include "mailer/mailer.h"
#include "phrasebook/phrasebook.h"

namespace invoicing {

namespace {

// After a store step that failed once the invoice had its number: the invoice as the store holds
// it, when it holds this one. Throws when the store cannot be asked.
std::optional<casestore::HistoryRow> stored_after_all(const database::Store& history_store,
                                                      const database::NewInvoice& record,
                                                      const std::string& number) {
    // Nothing is caught here: a failed read reaches the caller, and store_step turns it into an
    // unknown outcome. A missing row is an answer, a throw is none.
    auto row = casestore::find_invoice_by_number(history_store, number);
    if (!row) return std::nullopt;
    // The number is unique, but a second workstation may have taken it when ours never committed.
    const json& clinic = record.clinic_info["name"];
    // A clinic name that is no string is compared by its compact JSON text, so the comparison
    // below still has a text to work with.
    const std::string clinic_name =
        clinic.is_string() ? clinic.get<std::string>() : formats::json_compact(clinic);
    // The patient goes through clean_person_name before the comparison. If our save tried number
    // 57 and the row under 57 names another patient or clinic, it counts as someone else's invoice
    // and ours as not found.
    if (row->patient != database::clean_person_name(record.patient) || row->clinic != clinic_name)
        return std::nullopt;
    return row;
}

// Settles `out.store`, which starts as not_stored, so the paths that only set an error text leave
// it so. A thrown PendingWrite means an unconfirmed rewrite, other exceptions a failed store. A
// returned `saved` that tests false may carry the number it tried, and with that number the store
// is asked once more.
void store_step(const database::Store& history_store, const SaveSnapshot& snap, SaveOutcome& out) {
    database::SavedInvoice saved;
    try {
        saved = store_invoice(history_store, snap.edited, snap.record);
    } catch (const database::PendingWrite<std::monostate>& unknown) {
        // A rewrite whose outcome is unknown and whose store could not be read either.
        out.store = SaveOutcome::Store::unknown;
        // Handled ahead of the general handler, which would leave the store at not_stored and so
        // report a failure that is not certain.
        out.store_error = database::failure_reason(unknown, snap.language);
        console::line("The store did not confirm the rewrite: ", unknown.what());
        // The probe owns copies of the finder and the edited invoice, because it may be called
        // after the snapshot is gone. The finder answers only yes or no, so number, date and id
        // come from the invoice being rewritten.
        out.find_stored = [find = unknown.finder(),
                           edited = *snap.edited]() -> std::optional<database::SavedInvoice> {
            if (!find()) return std::nullopt;
            return database::SavedInvoice{edited.number, edited.date, edited.id, {}};
        };
        return;
    } catch (const std::exception& e) {
        console::line("Invoice not rewritten: ", e.what());
        out.store_error = phrasebook::get_t("invoice_store_failed", snap.language,
                                            {{"ex", database::failure_reason(e, snap.language)}});
        // The pointer form of dynamic_cast gives null for other exception types instead of
        // throwing, so the flag is set for ServerUnreachable alone.
        out.server_unreachable = dynamic_cast<const database::ServerUnreachable*>(&e) != nullptr;
        return;
    }
    if (saved) {
        out.store = SaveOutcome::Store::stored;
        out.saved = std::move(saved);
        return;
    }
    // Set before the store is asked again: this text stands unless one of the branches below
    // learns more and replaces or clears it.
    out.store_error =
        saved.error.empty()
            ? phrasebook::get_t("invoice_not_stored", snap.language)
            : phrasebook::get_t(
                  "invoice_store_failed", snap.language,
                  {{"ex", database::failure_reason(saved.failure, saved.error, snap.language)}});
    out.server_unreachable = saved.server_unreachable;
    const bool unknown = saved.failure == database::FailureKind::unknown;
    // Without a tried number there is nothing to look up, so the road ends here with either a
    // plain failure or an unknown outcome.
    if (saved.tried_number.empty()) {
        // An outcome the store could not be asked about: told by its kind alone, never as "failed".
        if (unknown) {
            out.store = SaveOutcome::Store::unknown;
            out.store_error = database::failure_reason(saved.failure, saved.error, snap.language);
        }
        return;
    }
    try {
        if (auto row = stored_after_all(history_store, snap.record, saved.tried_number)) {
            console::line("The store did not confirm the save, but it holds invoice " + saved.tried_number);
            // The row turns the failure into a success. `saved` is rebuilt from the row, so the
            // later steps use the number, date and id the store holds, and the error text set
            // above is cleared.
            out.store = SaveOutcome::Store::stored;
            out.confirmed_after_lost_reply = true;
            out.saved = database::SavedInvoice{row->invoice_num, row->date, row->id, {}};
            out.store_error.clear();
        } else if (unknown) {
            // The store was read and does not hold it: not stored, and said so alone.
            out.store_error = phrasebook::get_t(
                "invoice_store_failed", snap.language,
                {{"ex", database::failure_reason(database::FailureKind::not_stored, {}, snap.language)}});
        }
    } catch (const std::exception& e) {
        // The second question failed too, so not_stored would claim more than is known; the
        // earlier text is replaced for the same reason.
        out.store = SaveOutcome::Store::unknown;
        console::line("The store did not confirm the save and could not be asked: ", e.what());
        out.store_error = phrasebook::get_t("store_commit_unknown", snap.language);
        // Store, record and number are captured by value so that the probe outlives this call. It
        // repeats the patient and clinic check, so a foreign invoice under the same number still
        // answers nullopt.
        out.find_stored = [history_store, record = snap.record,
                           number = saved.tried_number]() -> std::optional<database::SavedInvoice> {
            auto row = stored_after_all(history_store, record, number);
            if (!row) return std::nullopt;
            return database::SavedInvoice{row->invoice_num, row->date, row->id, {}};
        };
    }
}

std::string document_failure(const SaveSnapshot& snap, const std::exception& e) {
    return phrasebook::get_t("invoice_document_failed", snap.language,
                             {{"ex", database::failure_reason(e, snap.language)}});
}

// The mark of an invoice sent: stored, not stored, or unknown with the read that tells it later.
MarkOutcome sent_mark_step(const database::Store& history_store, long long invoice_id) {
    MarkOutcome mark;
    // Tells two negative answers apart: when mark_as_sent returns false, a filled `pending` means
    // the mark is unconfirmed and can be asked about later, an empty one that it failed.
    std::function<bool()> pending;
    if (casestore::mark_as_sent(history_store, invoice_id, &pending))
        mark.state = MarkOutcome::State::marked;
    else if (pending)
        mark = {MarkOutcome::State::unknown, {}, std::move(pending)};
    else
        mark.state = MarkOutcome::State::failed;
    return mark;
}

// The road's end: the order it completes marked processed.
SaveOutcome& completed(const database::Store& history_store, const SaveSnapshot& snap, SaveOutcome& out) {
    // An order id of 0 counts as no order, and order_mark then stays not_run. The saved id is read
    // without a check, so this may run only once the invoice is stored.
    if (snap.order_id && *snap.order_id != 0)
        out.order_mark = mark_order_step(history_store, *snap.order_id, *out.saved.id, snap.language);
    return out;
}

}  // namespace

// mark_order_processed tells its result by throwing: a normal return is a mark made,
// PendingWriteBase an unconfirmed one that keeps its probe for later, and other exceptions a
// failure with its reason.
MarkOutcome mark_order_step(const database::Store& history_store, long long order_id, long long invoice_id,
                            const std::string& language) {
    MarkOutcome mark;
    try {
        mark_order_processed(history_store, order_id, invoice_id);
        mark.state = MarkOutcome::State::marked;
    } catch (const database::PendingWriteBase& unknown) {
        console::line("The order's processed mark is not confirmed yet: ", unknown.what());
        mark = {MarkOutcome::State::unknown, {}, unknown.stored_probe()};
    } catch (const std::exception& e) {
        console::line("The order could not be marked processed: ", e.what());
        mark = {MarkOutcome::State::failed, database::failure_reason(e, language), {}};
    }
    return mark;
}

// Builds the stored record first and the printed document from it where both carry the same value,
// so that paper and store agree on doctor, patient, dates, currency and total.
SaveSnapshot take_save_snapshot(const InvoiceDraft& draft, SaveKind kind, const std::string& language,
                                const std::function<std::string(const std::string&)>& shade_line) {
    SaveSnapshot snap;
    snap.kind = kind;
    snap.revision = draft.revision();
    snap.language = language;
    snap.edited = draft.edited_invoice();
    snap.record = stored_invoice_record(draft, kind == SaveKind::mail ? EmailRule::mail : EmailRule::stored);
    // A save only prints nothing, so its document stays default-built.
    if (kind == SaveKind::only) return snap;

    printwork::InvoiceArgs& doc = snap.document;
    doc.clinic_info = {draft.clinic().name, draft.clinic().address};
    doc.doctor = *snap.record.doctor;
    doc.doctor_email = snap.record.doctor_email.value_or("");
    doc.patient = *snap.record.patient;
    printwork::TeethMap chart;
    for (const InvoiceItem& item : draft.items()) {
        // One chart gathers the teeth of all items. A tooth marked in two items takes the code of
        // the later one: 11 as "C" and then 11 as "V" leaves "V".
        for (const auto& [tooth, code] : item.teeth_dict) chart[tooth] = code;
        // Amounts become text here, so a quantity of 3 at 100 gives "3", "100.00" and "300.00".
        // Without a `shade_line` function the raw shade text is printed.
        doc.items.push_back({item.name, item.teeth, std::to_string(item.qty),
                             formats::fixed_text(item.price, 2), formats::fixed_text(item.total, 2),
                             shade_line ? shade_line(item.shade) : item.shade});
    }
    doc.tech_teeth_data = chart;
    doc.total_sum = formats::fixed_text(snap.record.total, 2);
    doc.discount_amount = database::invoice_discount(snap.record.items, snap.record.total);
    doc.currency = snap.record.currency;
    doc.date_received = snap.record.date_received;
    doc.date_tryin = snap.record.date_tryin;
    doc.date_delivered = snap.record.date_delivered;
    doc.notes = draft.include_notes() ? draft.notes() : std::string();
    return snap;
}

// Each early return leaves the order unmarked; only the exits through completed() mark it.
SaveOutcome save_and_publish(const database::Stores& stores, const SaveSnapshot& snap,
                             const database::LabProfile& profile,
                             const std::function<void(SaveStep)>& on_step) {
    // Calling an empty std::function would throw, so a missing callback is skipped here once for
    // all steps.
    auto step = [&](SaveStep s) {
        if (on_step) on_step(s);
    };
    SaveOutcome out;
    out.kind = snap.kind;
    out.revision = snap.revision;
    step(SaveStep::storing);
    store_step(stores.history(), snap, out);
    // An unknown store outcome stops here as well: no document is written or mailed for an invoice
    // that may not exist.
    if (!out.stored()) return out;
    if (snap.kind == SaveKind::only) return completed(stores.history(), snap, out);

    step(SaveStep::document);
    try {
        // Resolved first because the file path, the printed number and the mail all use it.
        out.shown_number =
            casestore::resolve_invoice_number(stores.history(), *out.saved.id, *out.saved.invoice_num);
        out.pdf_path = config::get_temp_pdf_path(out.shown_number);
        // The snapshot is const and lacks the path, profile, number and date, so they are filled
        // into a copy.
        printwork::InvoiceArgs doc = snap.document;
        doc.output_path = out.pdf_path;
        doc.my_info = profile;
        doc.inv_num = out.shown_number;
        // Keeps the date and drops the time: "YYYY-MM-DD HH:MM:SS" becomes "YYYY-MM-DD", and a
        // shorter text stays whole.
        doc.date_str = out.saved.date->substr(0, 10);
        printwork::PDFInvoice().generate(doc);
    } catch (const printwork::OutputError& e) {
        // A locked file sets only the flag and no error text, so the caller can tell it from other
        // document failures.
        if (e.locked())
            out.pdf_locked = true;
        else
            out.document_error = document_failure(snap, e);
        return out;
    } catch (const std::exception& e) {
        out.document_error = document_failure(snap, e);
        return out;
    }
    if (snap.kind != SaveKind::mail) return completed(stores.history(), snap, out);

    step(SaveStep::sending);
    try {
        out.mail =
            mailer::send_invoice_email(profile.email, profile.password, snap.record.doctor_email.value_or(""),
                                       snap.record.doctor.value_or(""), out.shown_number, out.pdf_path,
                                       profile.to_json(), snap.language, snap.record.patient.value_or(""));
    } catch (const std::exception& e) {
        // Takes the same shape as a refusal from the mailer, so the check below handles both.
        out.mail = std::pair<bool, std::string>{
            false,
            phrasebook::get_t("mail_settings_unusable", snap.language, {{"ex", std::string(e.what())}})};
    }
    if (!out.mail->first) return out;
    // The result of the sent mark is only recorded: the mail has gone out, so the order is marked
    // processed whatever became of this mark.
    out.sent_mark = sent_mark_step(stores.history(), *out.saved.id);
    return completed(stores.history(), snap, out);
}

}  // namespace invoicing
