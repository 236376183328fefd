/*
 * Turns an invoice draft into the record that is stored and writes that record. refused_field
 * tells whether the expenses and discount texts can be stored, stored_invoice_record then gathers
 * the record, and store_invoice either rewrites a stored invoice or hands a new one to
 * save_to_history. The check and the gathering share read_expenses and keeps_stored_discount, so
 * both decide alike whether a loaded figure is untouched. The rewrite and the order mark go
 * through write_once, each with a second callback that looks in the store for what the first one
 * wrote.
 */
#include "invoicing/saving.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <stdexcept>

#include "config/config.h"
#include "database/write_outcome.h"
#include "formats/typed_number.h"
#include "invoicing/totals.h"

namespace invoicing {

namespace {

// The whole text has to equal one of the words, so a longer address that merely contains "none" is
// kept. The argument must already be trimmed and lower-cased, as gathered_doctor_email does.
bool is_placeholder_address(const std::string& lowered) {
    for (const char* word : {"", "nan", "none", "email", "doctor_email", "doctor email"})
        if (lowered == word) return true;
    return false;
}

// A payment mark of one stored job.
struct JobMark {
    // May be null in an old row; the rewrite turns that into 0 when it hands the mark to a new
    // job.
    database::Value paid;
    database::Value outlay;
};
using MarkKey = std::pair<database::Value::Variant, database::Value::Variant>;

// The fallback stands in only for a missing key. A key that is present with a JSON null goes
// through stored_value and does not get the fallback.
database::Value entry_field(const json& entry, const char* key, database::Value fallback) {
    auto it = entry.find(key);
    return it == entry.end() ? fallback : database::stored_value(*it);
}

// The new payment state and paid amount by the old state, what was received and the new total.
std::pair<long long, double> carried_payment(long long old_state, double received, double total) {
    // A paid invoice follows the new total and ignores what was received: paid at 100 and
    // rewritten to 120 gives {1, 120}.
    if (old_state == 1) return {1, total};
    // With 80 received, a new total of 75 gives {1, 75} and a new total of 100 gives {2, 80}.
    // Equal amounts count as paid.
    if (old_state == 2) return received >= total ? std::pair{1LL, total} : std::pair{2LL, received};
    return {0, 0.0};
}

// The invoice's row and its items as stored, cell by cell (what a rewrite leaves).
std::vector<database::Params> read_rewritten(database::Connection& conn, long long db_id) {
    std::vector<database::Params> out;
    auto cur = conn.cursor();
    // Both queries take the same id. The columns are those the rewrite sets, so a column added to
    // the UPDATE or to the items belongs here too, or the later comparison will not notice it.
    // Item ids are used for the order but not selected, so only contents are compared.
    for (const char* sql :
         {"SELECT clinic, address, doctor, doctor_email, patient, total, discount, currency, expenses, "
          "technician, notes, date_received, date_tryin, date_delivered, tech_data, paid, paid_amount, "
          "lab_notes FROM invoices WHERE id=?",
          "SELECT work_type, tooth_numbers, quantity, price, total_item, shade, teeth_dict, tech_data "
          "FROM invoice_items WHERE invoice_id=? ORDER BY id"}) {
        for (const database::Row& r : cur.execute(sql, {db_id}).fetchall())
            out.push_back(database::Params(r.begin(), r.end()));
        // Keeps the two tables apart in the flat list: an invoice with one item gives its header,
        // an empty entry, the item and another empty entry.
        out.push_back({});  // the end of the table's rows
    }
    return out;
}

}  // namespace

std::string gathered_doctor_email(const ClinicContext& clinic, const std::string& doctor, EmailRule rule) {
    std::string address = formats::trim(email_of(clinic, doctor));
    std::string lowered = formats::lower(address);
    // The lower-cased copy is tested under both rules, so "NaN" counts as a placeholder even where
    // the address would be returned with its case kept.
    if (is_placeholder_address(lowered)) return "";
    return rule == EmailRule::mail ? lowered : address;
}

bool usable_mail_address(const std::string& address) {
    return !address.empty() && address.find('@') != std::string::npos;
}

std::optional<double> read_expenses(std::string_view text, const std::optional<EditedInvoice>& edited) {
    // The texts are compared, not whether the field was touched: typing something else and then
    // the shown text again brings the stored figure back.
    if (edited && edited->expenses && text == edited->expenses->shown) {
        // A stored text that is no number ("n/a") is written back as it is and counts as none.
        if (auto figure = read_amount(edited->expenses->stored)) return figure;
        // Returning 0 and not nullopt lets refused_field pass an untouched text that is no number.
        return 0.0;
    }
    return read_expenses(text);
}

bool keeps_stored_discount(std::string_view text, const std::optional<EditedInvoice>& edited) {
    return edited && edited->discount && text == edited->discount->shown;
}

RefusedField refused_field(const InvoiceDraft& draft) {
    // The expenses come first, so when both fields are refused the expenses are the ones reported.
    if (!read_expenses(draft.expenses(), draft.edited_invoice())) return RefusedField::expenses;
    if (!discount_reads(draft.discount_text()) &&
        !keeps_stored_discount(draft.discount_text(), draft.edited_invoice()))
        return RefusedField::discount;
    return RefusedField::none;
}

std::string refusal_reason_key(const InvoiceDraft& draft, RefusedField field) {
    auto decimal_key = [](formats::DecimalFault fault) -> std::string {
        switch (fault) {
            case formats::DecimalFault::decimals:
                return "refused_more_decimals";
            case formats::DecimalFault::separators:
                return "refused_separators";
            case formats::DecimalFault::no_digits:
                return "refused_no_digits";
            default:
                return "refused_character";
        }
    };
    // Expenses may have at most two decimals, while the discount's number further down has no such
    // limit.
    if (field == RefusedField::expenses) return decimal_key(formats::decimal_fault(draft.expenses(), 2));
    if (field != RefusedField::discount) return "";
    // Faults of the sign and the percent mark are settled first, because the stripping below looks
    // for them only at the two ends of the text.
    switch (discount_fault(draft.discount_text())) {
        case DiscountFault::sign_place:
            return "refused_sign_place";
        case DiscountFault::percent_place:
            return "refused_percent_place";
        default:
            break;
    }
    // The number between the sign and the "%": any number of decimals.
    std::string number = formats::trim(draft.discount_text());
    // One sign and one "%" are cut off, so "+1a%" reaches decimal_fault as "1a".
    if (!number.empty() && (number.front() == '+' || number.front() == '-')) number.erase(0, 1);
    if (!number.empty() && number.back() == '%') number.pop_back();
    return decimal_key(formats::decimal_fault(number, std::numeric_limits<int>::max()));
}

// Expects a draft that refused_field has passed. Expenses that do not read throw here, but the
// discount text is not tested again.
database::NewInvoice stored_invoice_record(const InvoiceDraft& draft, EmailRule rule) {
    database::NewInvoice inv;
    std::string doctor = draft.doctor().empty() ? "N/A" : draft.doctor();
    inv.clinic_info = json::object({{"name", draft.clinic().name}, {"address", draft.clinic().address}});
    inv.doctor = doctor;
    // The lookup uses the name after its replacement, so a draft without a doctor is looked up as
    // "N/A".
    inv.doctor_email = gathered_doctor_email(draft.clinic(), doctor, rule);
    inv.patient = draft.patient().empty() ? std::string("N/A") : config::fix_mangled_string(draft.patient());
    // A text the expenses field refuses is never stored, nor 0 in its place.
    const auto& edited = draft.edited_invoice();
    const std::optional<double> expenses = read_expenses(draft.expenses(), edited);
    if (!expenses) throw std::invalid_argument("expenses are no number: " + draft.expenses());
    inv.expenses = *expenses;
    // The kept value travels beside the figure: for an untouched "n/a" the record has 0 in
    // expenses and the stored text in kept_expenses, and the rewrite writes the latter.
    if (edited && edited->expenses && draft.expenses() == edited->expenses->shown)
        inv.kept_expenses = database::stored_value(edited->expenses->stored);
    // The total the editor shows is the one stored and printed: a discount above the subtotal gives 0.
    inv.total = std::max(0.0, get_final_total_value(draft.items(), draft.discount_text()));
    // While the items and the discount text are as loaded, the invoice's figures are the stored ones
    // (a total another workstation stored unrounded, one the stored discount does not explain).
    if (keeps_stored_discount(draft.discount_text(), edited) &&
        subtotal_of(draft.items()) == edited->subtotal) {
        // Dereferencing edited is fine here because keeps_stored_discount is false without an
        // edited invoice or a stored discount. If an item change moves the subtotal, this block is
        // skipped and the total calculated above stands.
        inv.kept_discount = database::stored_value(edited->discount->stored);
        inv.kept_total = database::stored_value(edited->stored_total);
        // The number is needed beside the kept cell because the rewrite works out the payment
        // state from inv.total. When the stored total has no number, the calculated one serves for
        // that.
        if (edited->total) inv.total = *edited->total;
    }
    inv.items = items_to_json(draft.items());

    json tech = json::array();
    std::string summaries;
    for (std::size_t i = 0; i < draft.items().size(); ++i) {
        const InvoiceItem& item = draft.items()[i];
        // Each entry is copied, so setting the service and index below leaves the draft's own
        // entries unchanged.
        for (TechWorkEntry entry : item.tech_data) {
            entry.service = item.name;
            // The index is the item's present position, counted from 0, so entries follow their
            // item after others were removed or moved.
            entry.item_idx = static_cast<long long>(i);
            tech.push_back(entry.to_json());
        }
        // Items without a summary add no separator: "A", "" and "B" give "A + B".
        if (!item.tech_summary.empty()) summaries += (summaries.empty() ? "" : " + ") + item.tech_summary;
    }
    // Work still being composed is used only when no item has entries. It is stored as it stands,
    // without a service or index set here.
    if (tech.empty())
        for (const TechWorkEntry& entry : draft.tech_work()) tech.push_back(entry.to_json());
    inv.tech_data = std::move(tech);
    // This choice depends on the summaries alone, not on which entries were taken above.
    inv.technician = summaries.empty() ? draft.tech_work_summary() : summaries;
    // A stored invoice whose work lives only in its technician text keeps that text while nobody
    // changed the technicians: rebuilding it from the items (which carry no work) would erase it.
    if (edited && !edited->technician_text.empty() && inv.tech_data.empty() && summaries.empty() &&
        draft.tech_work_summary().empty() && draft.technician().empty())
        inv.technician = edited->technician_text;
    inv.notes = draft.notes();
    inv.lab_notes = draft.lab_notes();
    inv.currency = draft.currency();
    inv.date_received = draft.stage_date(Stage::received);
    inv.date_tryin = draft.stage_date(Stage::tryin);
    inv.date_delivered = draft.stage_date(Stage::delivered);
    return inv;
}

// Everything that depends on the record alone is worked out first, then one savepoint covers the
// header, items and jobs. Old marks, payment and technician text must be read before the
// statements that overwrite or delete them.
void update_invoice_in_db(const database::Store& history_store, long long db_id,
                          const database::NewInvoice& inv) {
    // Worked out before the store is opened: an unreadable total fails with nothing written.
    const database::Value total = inv.kept_total ? *inv.kept_total : database::Value(inv.total);
    // Without a kept discount, the stored figure is derived from the items and the final total;
    // the discount text itself is not part of the record.
    database::Value discount = inv.kept_discount
                                   ? *inv.kept_discount
                                   : database::Value(database::invoice_discount(inv.items, inv.total));
    const database::Value expenses = inv.kept_expenses ? *inv.kept_expenses : database::Value(inv.expenses);
    // An empty list is stored as an empty text, not as "[]".
    std::string tech_text = inv.tech_data.is_array() && !inv.tech_data.empty()
                                ? formats::json_compact(inv.tech_data)
                                : std::string();
    // The UPDATE reads "name" with [] on a const object, which requires the key to exist. A
    // missing address, in contrast, is stored as an empty text.
    if (!inv.clinic_info.contains("name")) throw std::runtime_error("clinic_info lacks 'name'");
    database::Value address = "";
    if (auto it = inv.clinic_info.find("address"); it != inv.clinic_info.end())
        address = database::stored_value(*it);

    // What the rewrite leaves in the store, read at its end: a rewrite whose commit's outcome was
    // unknown is stored when the store holds exactly that.
    auto written = std::make_shared<std::vector<database::Params>>();
    // The first callback does the rewrite and the second looks for its result. They share the list
    // through `written`, and each run of the first replaces its whole content.
    database::write_once<void>(
        history_store,
        [&](database::Connection& conn) {
            conn.execute("PRAGMA foreign_keys = ON;");
            database::Cursor cur = conn.cursor();
            // One savepoint around everything (the column added included): all of it or nothing.
            cur.execute("SAVEPOINT update_invoice");

            // Old marks queue up by technician and process in id order, and must be collected
            // before the jobs are deleted. The keys are the raw cell values, so a null name is a
            // key of its own.
            std::map<MarkKey, std::deque<JobMark>> marks;
            for (const database::Row& r :
                 cur.execute("SELECT tech_name, process, is_paid_to_tech, outlay_id FROM technician_jobs "
                             "WHERE invoice_id=? ORDER BY id",
                             {db_id})
                     .fetchall())
                marks[{r.at(0).variant(), r.at(1).variant()}].push_back({r.at(2), r.at(3)});

            // Has to precede the UPDATE, which overwrites all three columns; the technician text
            // is compared further down to decide whether the jobs stay.
            auto old = cur.execute("SELECT paid, paid_amount, technician FROM invoices WHERE id=?", {db_id})
                           .fetchone();
            // An UPDATE of a missing id would change no row and raise no error, and the items
            // would then be written for an invoice that is not there.
            if (!old)
                throw std::runtime_error("the invoice " + std::to_string(db_id) + " is no longer stored");
            // Uses the number inv.total and not the `total` cell, which may be a kept text.
            auto [paid, paid_amount] =
                carried_payment(old->at(0).int_or(0), old->at(1).real_or(0.0), inv.total);

            // The values are bound by position and must stay in the order of the columns, with the
            // id last. A stage date that is not set is stored as an empty text.
            cur.execute(
                "UPDATE invoices SET clinic=?, address=?, doctor=?, doctor_email=?, patient=?, "
                "total=?, discount=?, currency=?, expenses=?, technician=?, notes=?, "
                "date_received=?, date_tryin=?, date_delivered=?, tech_data=?, "
                "paid=?, paid_amount=?, lab_notes=? WHERE id=?",
                {database::stored_value(inv.clinic_info["name"]), address,
                 database::clean_person_name(inv.doctor), inv.doctor_email,
                 database::clean_person_name(inv.patient), total, discount, inv.currency, expenses,
                 inv.technician, inv.notes, inv.date_received.value_or(""), inv.date_tryin.value_or(""),
                 inv.date_delivered.value_or(""), tech_text, paid, paid_amount, inv.lab_notes, db_id});

            // The column must exist before read_rewritten runs, since its item query names
            // tech_data.
            auto item_cols = database::table_columns(conn, "invoice_items");
            if (std::find(item_cols.begin(), item_cols.end(), "tech_data") == item_cols.end())
                cur.execute("ALTER TABLE invoice_items ADD COLUMN tech_data TEXT");
            cur.execute("DELETE FROM invoice_items WHERE invoice_id=?", {db_id});
            // The read after this line must follow both the UPDATE and these inserts, because it
            // records the state the second callback compares against.
            database::write_invoice_items(cur, db_id, inv.items);
            *written = read_rewritten(conn, db_id);

            // Without work entries and with its technician text unchanged, the invoice's work is still
            // what that text says: its stored jobs (what the salaries are worked out from) stay.
            const bool keeps_jobs = (!inv.tech_data.is_array() || inv.tech_data.empty()) &&
                                    !inv.technician.empty() && old->at(2).text_or("") == inv.technician;
            // An empty technician text does not keep the jobs, even when the stored text is empty
            // as well.
            if (!keeps_jobs) cur.execute("DELETE FROM technician_jobs WHERE invoice_id=?", {db_id});
            if (inv.tech_data.is_array() && !keeps_jobs) {
                for (const json& entry : inv.tech_data) {
                    // Throwing here skips the RELEASE at the end, so the changes made since the
                    // savepoint are not released.
                    if (!entry.is_object())
                        throw std::runtime_error("technician work entry is not an object");
                    database::Value tech = entry_field(entry, "tech", nullptr);
                    database::Value proc = entry_field(entry, "proc", nullptr);
                    // A job with no old counterpart starts unpaid and without an outlay.
                    JobMark mark{0, nullptr};
                    if (auto it = marks.find({tech.variant(), proc.variant()});
                        it != marks.end() && !it->second.empty()) {
                        // Each mark is used once. If the old jobs of a pair were paid and unpaid,
                        // three new ones get paid, unpaid and unpaid; a single new one gets the
                        // paid mark and the other is dropped.
                        mark = it->second.front();
                        it->second.pop_front();
                        if (mark.paid.is_null()) mark.paid = 0;
                    }
                    cur.execute(
                        "INSERT INTO technician_jobs (invoice_id, tech_name, process, qty, price, "
                        "is_paid_to_tech, "
                        "outlay_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
                        {db_id, tech, proc, entry_field(entry, "qty", nullptr),
                         entry_field(entry, "price", 0.0), mark.paid, mark.outlay});
                }
            }
            // Reached only when every step above succeeded. In SQLite, releasing the outermost
            // savepoint commits.
            cur.execute("RELEASE update_invoice");
        },
        [written, db_id](database::Connection& conn) -> std::optional<std::monostate> {
            // Any difference in a cell, a row or the order means the rewrite is not what the store
            // holds. The jobs are not compared; they were written under the same savepoint as the
            // rows that are.
            if (read_rewritten(conn, db_id) != *written) return std::nullopt;
            return std::monostate{};
        });
}

database::SavedInvoice store_invoice(const database::Store& history_store,
                                     const std::optional<EditedInvoice>& edited,
                                     const database::NewInvoice& invoice) {
    // An edited invoice with id 0 counts as not stored yet and is saved as a new one.
    if (edited && edited->id != 0) {
        update_invoice_in_db(history_store, edited->id, invoice);
        // The rewrite touches neither number nor date, so the loaded values are still right.
        return {edited->number, edited->date, edited->id};
    }
    return database::save_to_history(history_store, invoice);
}

void mark_order_processed(const database::Store& history_store, long long order_id, long long invoice_id,
                          std::chrono::system_clock::time_point now) {
    long long seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // The stamp is made once, outside the callbacks, so the write and the check use the same text.
    std::string stamp = formats::format_date(formats::local_date_time(seconds), "%Y-%m-%d %H:%M:%S");
    database::write_once<void>(
        history_store,
        [&](database::Connection& conn) {
            conn.execute(
                "UPDATE received_orders SET status='Processed', invoice_saved=1, invoice_saved_at=?, "
                "linked_invoice_id=? WHERE id=?",
                {stamp, invoice_id, order_id});
        },
        [order_id, invoice_id, stamp](database::Connection& conn) -> std::optional<std::monostate> {
            // The stamp and invoice id are part of the condition, so a mark set at another second
            // or for another invoice does not pass as this one.
            if (!conn.execute("SELECT 1 FROM received_orders WHERE id=? AND status='Processed' AND "
                              "invoice_saved=1 "
                              "AND invoice_saved_at IS ? AND linked_invoice_id IS ?",
                              {order_id, stamp, invoice_id})
                     .fetchone())
                return std::nullopt;
            return std::monostate{};
        });
}

}  // namespace invoicing
