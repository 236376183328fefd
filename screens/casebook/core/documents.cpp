/*
 * Builds the client invoice or the work sheet of one stored invoice and can mail the invoice.
 * Stored items become printable lines, one tooth map and a work list; document_args fills what
 * both documents share, and invoice_args or work_sheet_args adds the rest. write_row_document
 * reads the store, runs that conversion and hands the result to the PDF writer, turning a failure
 * there into user text. mail_row_invoice builds on it: write first, mail only a written file, mark
 * as sent only after acceptance.
 */
#include "casebook/core/documents.h"

#include <regex>

#include "config/config.h"
#include "config/console.h"
#include "database/database.h"
#include "formats/record_values.h"
#include "invoicing/handoff.h"
#include "mailer/mailer.h"
#include "phrasebook/phrasebook.h"

namespace casebook {

namespace {

std::string stored_text(const database::Value& v) { return formats::stored_text(v.variant()); }

std::optional<std::string> or_none(const std::string& s) { return s; }

}  // namespace

// Gives one printable line per stored item, in the same order. Quantity goes out as stored text,
// while price and total are fixed to two decimals; one with no real value falls back to 0 and
// prints as "0.00".
std::vector<printwork::InvoiceItem> document_items(const std::vector<casestore::ItemRow>& items,
                                                   std::string_view lang) {
    std::vector<printwork::InvoiceItem> out;
    for (const auto& item : items) {
        printwork::InvoiceItem doc;
        doc.name = stored_text(item.work_type);
        doc.teeth = stored_text(item.tooth_numbers);
        doc.qty = stored_text(item.quantity);
        doc.price = formats::fixed_text(item.price.real_or(0.0), 2);
        doc.total = formats::fixed_text(item.total_item.real_or(0.0), 2);
        doc.shade = format_shade_phrasebook(item.shade.text_or(""), lang);
        out.push_back(std::move(doc));
    }
    return out;
}

// Assigning by tooth lets items add up: when item 0 has teeth 11 and 12 and item 1 has 12 again,
// the result keeps 11 from item 0 and takes 12 from item 1.
printwork::TeethMap merged_teeth(const std::vector<casestore::ItemRow>& items) {
    printwork::TeethMap merged;
    for (const auto& item : items) {
        std::optional<formats::json> map = formats::parse_json(item.teeth_dict.text_or(""));
        if (!map || !map->is_object()) continue;
        for (const auto& [tooth, code] : printwork::teeth_from_json(*map)) merged[tooth] = code;
    }
    return merged;
}

std::string document_date(const std::string& stored, std::string_view tooth_system, std::string_view lang) {
    // Only the first ten characters are parsed, so a time stored behind the date does not stop it
    // from being read as one. A shorter text is passed whole.
    std::optional<DateTime> date = formats::parse_date(stored.substr(0, 10), "%Y-%m-%d");
    return date ? format_date_for_display(*date, tooth_system, lang) : stored;
}

// Tries three sources in order and uses the first that serves: the entries of the items, the list
// stored on the invoice, the technician text. The sources are never mixed, so one usable item
// entry is enough to leave the other two out.
formats::json work_list(const HistoryRow& row, const std::vector<casestore::ItemRow>& items,
                        std::string_view lang) {
    formats::json list = formats::json::array();
    for (std::size_t idx = 0; idx < items.size(); ++idx) {
        std::optional<formats::json> entries = formats::parse_json(items[idx].tech_data.text_or(""));
        if (!entries || !entries->is_array()) continue;
        for (const auto& entry : *entries) {
            if (!entry.is_object()) break;  // the rest of this item is skipped
            formats::json copy = entry;
            copy["service"] = stored_text(items[idx].work_type);
            // The index counts all items, also those skipped above: if item 0 has no readable
            // list, the entries of item 1 still carry 1. Both keys are set on the copy and replace
            // any value the entry already had under them.
            copy["item_idx"] = static_cast<long long>(idx);
            list.push_back(std::move(copy));
        }
    }
    if (!list.empty()) return list;
    // Any stored array is taken, even an empty one; the technician text is read only when the
    // invoice has no array at all.
    if (std::optional<formats::json> stored = formats::parse_json(row.tech_data);
        stored && stored->is_array())
        return *stored;
    return jobs_from_technician_text(row.technician, lang);
}

// Splits the text at " + " and reads each piece by itself. "A (crown x2 @15.5) + B" gives A with
// "crown" and "2", then B with the full-invoice phrase and "1". Quantities stay text, as in the
// jobs read from the store.
formats::json jobs_from_technician_text(std::string_view technician, std::string_view lang) {
    formats::json list = formats::json::array();
    std::string all(technician);
    std::string text = formats::trim(all);
    if (text.empty() || text == "N/A") return list;
    // Static, so the costly building of the expression happens once. Groups 1 to 3 are technician,
    // process and quantity; an "@" part is accepted so that the piece still matches, but group 4
    // is not passed on.
    static const std::regex piece_form(R"(^(.*?)\s*\((.*?)\s*x(\d+)(?:\s*@([\d\.]+))?\)$)");
    std::size_t start = 0;
    while (true) {
        std::size_t end = all.find(" + ", start);
        std::string piece =
            formats::trim(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        std::smatch m;
        if (std::regex_search(piece, m, piece_form))
            list.push_back({{"tech", formats::trim(m[1].str())},
                            {"proc", formats::trim(m[2].str())},
                            {"qty", m[3].str()}});
        else
            list.push_back(
                {{"tech", piece}, {"proc", phrasebook::get_t("full_invoice_percent", lang)}, {"qty", "1"}});
        // The last piece has no separator behind it and is already in the list here, so the loop
        // ends after adding it. Otherwise the scan goes on past the three characters of " + ".
        if (end == std::string::npos) break;
        start = end + 3;
    }
    return list;
}

formats::json technician_jobs(const database::Stores& stores, long long invoice_id,
                              std::string_view technician, std::string_view lang) {
    formats::json jobs = formats::json::array();
    try {
        database::read_block(stores.history(), [&](database::Connection& conn) {
            for (const auto& r :
                 conn.cursor()
                     .execute("SELECT tech_name AS tech, process AS proc, qty FROM technician_jobs "
                              "WHERE invoice_id = ?",
                              {invoice_id})
                     .fetchall())
                jobs.push_back({{"tech", stored_text(r.at(0))},
                                {"proc", stored_text(r.at(1))},
                                {"qty", stored_text(r.at(2))}});
        });
    } catch (const std::exception& e) {
        // A history kept before the jobs were stored has no such table: its technician text tells
        // them. A read that failed otherwise is the caller's to tell, never the text passed off as
        // the stored jobs.
        if (!database::is_missing_table(e)) throw;
        console::line("Error fetching tech details: ", e.what());
    }
    // An empty list has two causes, no stored jobs or no jobs table, and both lead to the
    // technician text.
    return jobs.empty() ? jobs_from_technician_text(technician, lang) : jobs;
}

namespace {
// The members the client invoice and the work sheet share.
template <class Args>
Args document_args(const HistoryRow& row, const std::vector<casestore::ItemRow>& items,
                   const database::LabProfile& profile, std::string_view lang) {
    // Works for both argument types because they name these members alike. The numbers, the
    // invoice's total and the sheet's work list differ between the documents and are left to the
    // two callers.
    Args a;
    a.my_info = profile;
    a.clinic_info = {row.clinic, row.address};
    a.doctor = row.doctor;
    a.doctor_email = row.doctor_email;
    a.patient = row.patient;
    a.items = document_items(items, lang);
    a.date_str = document_date(row.date, profile.tooth_system, lang);
    a.date_received = or_none(row.date_received);
    a.date_tryin = or_none(row.date_tryin);
    a.date_delivered = or_none(row.date_delivered);
    a.tech_teeth_data = merged_teeth(items);
    return a;
}
}  // namespace

printwork::InvoiceArgs invoice_args(const HistoryRow& row, const std::vector<casestore::ItemRow>& items,
                                    const database::LabProfile& profile, const std::string& number,
                                    std::string_view lang) {
    auto a = document_args<printwork::InvoiceArgs>(row, items, profile, lang);
    // The printed sum is the total kept on the invoice row; the item lines are not added up again.
    a.total_sum = formats::fixed_text(row.total, 2);
    a.inv_num = number;
    a.discount_amount = row.discount;
    a.currency = row.currency.empty() ? "$" : row.currency;
    return a;
}

printwork::InternalArgs work_sheet_args(const HistoryRow& row, const std::vector<casestore::ItemRow>& items,
                                        const database::LabProfile& profile, const std::string& internal_num,
                                        const std::string& lab_notes, std::string_view lang) {
    auto a = document_args<printwork::InternalArgs>(row, items, profile, lang);
    a.inv_num = row.invoice_num;
    // The sheet's own language comes from the profile, with "en" when none is set. The `lang`
    // parameter serves the texts converted here: shades, dates and the phrases of the work list.
    a.lang = profile.language.empty() ? "en" : profile.language;
    a.internal_num = internal_num;
    a.tech_data = printwork::tech_entries_from_json(work_list(row, items, lang));
    a.lab_notes = lab_notes;
    return a;
}

DocumentResult write_row_document(const database::Stores& stores, const HistoryRow& row, RowDocument kind,
                                  const std::string& lang, const database::LabProfile& profile) {
    // This read stands before the try block, so its failure reaches the caller as an exception.
    // From here on a failure ends up in result.error.
    std::vector<casestore::ItemRow> items = casestore::get_invoice_items(stores.history(), row.id);
    DocumentResult result;
    try {
        printwork::PDFInvoice pdf;
        if (kind == RowDocument::invoice) {
            std::string number = casestore::resolve_invoice_number(stores.history(), row.id, row.invoice_num);
            result.number = number;
            // The path is filled in before the file is written, so a path alone does not prove
            // that a document exists; callers have to ask ok().
            result.path = config::get_temp_pdf_path(number);
            printwork::InvoiceArgs args = invoice_args(row, items, profile, number, lang);
            args.output_path = result.path;
            pdf.generate(args);
        } else {
            result.path = config::get_temp_pdf_path("Internal_" + row.invoice_num);
            // The work sheet leaves result.number empty: its file is named after the stored
            // invoice number, and the internal number is only printed.
            std::string internal = casestore::get_internal_invoice_number(stores.history(), row.id);
            printwork::InternalArgs args = work_sheet_args(
                row, items, profile, internal, casestore::get_lab_notes(stores.history(), row.id), lang);
            args.output_path = result.path;
            pdf.generate_internal(args);
        }
    } catch (const std::exception& e) {
        result.error = document_error(e, lang);
    }
    return result;
}

// The order of the tests matters. A locked file gets its own advice, a store error is worded by
// the database layer and set inside the create error, and everything else, including an output
// error without a lock, shows its own message.
std::string document_error(const std::exception& e, const std::string& lang) {
    auto* output = dynamic_cast<const printwork::OutputError*>(&e);
    if (output && output->locked()) return phrasebook::get_t("close_pdf_warning", lang);
    // A store that cannot be read is told as such inside the document's failure.
    if (dynamic_cast<const database::DatabaseError*>(&e) || dynamic_cast<const database::RemoteError*>(&e))
        return phrasebook::get_t(
            "pdf_create_error", lang,
            {{"e", phrasebook::get_t("sheet_data_read_failed", lang,
                                     {{"ex", database::failure_reason(e, lang, database::Road::read)}})}});
    return phrasebook::get_t("pdf_create_error", lang, {{"e", e.what()}});
}

void note_opening(DocumentResult& written, const config::OpenResult& opened, const std::string& lang) {
    // A result that already failed keeps its first error, since nothing was written that could be
    // opened.
    if (!written.ok()) return;
    // The document is written: a missing viewer is no failure to write it, so say where it is.
    if (!opened.ok)
        written.error =
            phrasebook::get_t("document_not_opened", lang, {{"ex", opened.message}, {"path", written.path}});
}

formats::json edit_record(const HistoryRow& row, const std::vector<casestore::ItemRow>& items) {
    return invoicing::editor_handoff(row, items);
}

bool missing_address(std::string_view email) {
    // Trimming and lowering come first, so " NaN " counts as missing as well.
    std::string lower = formats::lower(formats::trim(email));
    return lower.empty() || lower == "nan" || lower == "none";
}

MailOutcome mail_row_invoice(const database::Stores& stores, const HistoryRow& row, const std::string& lang,
                             const std::string& currency, const database::LabProfile& profile) {
    // A copy, so that the caller's row stays as it is. The row's own currency wins over the one
    // passed in; if both are empty, invoice_args prints "$".
    HistoryRow doc_row = row;
    if (doc_row.currency.empty()) doc_row.currency = currency;
    DocumentResult written = write_row_document(stores, doc_row, RowDocument::invoice, lang, profile);
    MailOutcome out;
    out.number = written.number;
    if (!written.ok()) {
        out.message = written.error;
        return out;
    }
    auto [sent, message] =
        mailer::send_invoice_email(profile.email, profile.password, row.doctor_email, row.doctor,
                                   written.number, written.path, profile.to_json(), lang, row.patient);
    out.sent = sent;
    out.message = message;
    // The mark is tried only after the mailer accepted the message. An outcome can therefore be
    // sent without being marked, and callers have to look at both flags before they offer to mail
    // again.
    if (sent) out.marked = casestore::mark_as_sent(stores.history(), row.id, &out.mark_pending);
    return out;
}

}  // namespace casebook
