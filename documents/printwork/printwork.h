// printwork: the laboratory's PDF documents: the client invoice (generate), the period report
// (generate_report) and the internal work sheet (generate_internal); the invoice and the work
// sheet carry the graphical tooth formula (draw_graphical_formula).
//
// Each document is written by a fresh PDFInvoice on which exactly one document method is called:
//   printwork::InvoiceArgs a;
//   a.output_path = path;
//   a.my_info = profile;
//   a.clinic_info = {"Smile_Dent", "Kyiv"};
//   a.items = items;
//   a.total_sum = 900.0;
//   printwork::PDFInvoice().generate(a);
// The method writes the file as its very last step and lets every error reach the caller:
// printwork::OutputError (locked() tells a file held open by a viewer apart from other write
// failures), std::invalid_argument for unusable data (a grand total that is not a number, a
// missing member in a JSON record), std::runtime_error for unreadable fonts or pictures.
// Texts come from the phrasebook in the profile's "language"; numbers and dates through formats.
// A QGuiApplication must exist (fonts). Objects share nothing; documents may be built on any
// thread, one object per thread.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "database/queries.h"
#include "printwork/pdf_document.h"

namespace printwork {

using json = nlohmann::ordered_json;

// Tooth key (FDI "11".."85", Universal "1".."32" or "A".."T") to tooth work type code.
using TeethMap = std::map<std::string, std::string>;

// An amount the callers hold either as a number or as its text.
class Number {
  public:
    Number(double v) : v_(v) {}
    Number(int v) : v_(static_cast<double>(v)) {}
    Number(long long v) : v_(static_cast<double>(v)) {}
    Number(std::string text) : v_(std::move(text)) {}
    Number(const char* text) : v_(std::string(text)) {}
    // The value, or nothing when it is text that does not read as a number.
    std::optional<double> read() const;
    // The value; throws std::invalid_argument naming `what` when it does not read as a number.
    double value(const char* what) const;

  private:
    std::variant<double, std::string> v_;
};

struct ClinicInfo {
    std::string name;  // "_" is printed as a blank
    std::string address;
};

// One invoice item. price and total are read only by the client invoice.
struct InvoiceItem {
    std::string name;
    std::string teeth;  // tooth numbers joined by ", "
    std::string qty;    // printed as given
    Number price = 0.0;
    Number total = 0.0;
    std::string shade;  // a shade record (JSON object text), older plain text, or empty
};

// The fields of one case that the client invoice and the internal work sheet both print.
struct CaseDocumentArgs {
    std::string output_path;
    database::LabProfile my_info;
    ClinicInfo clinic_info;
    std::string doctor;
    std::optional<std::string> doctor_email;
    std::string patient;
    std::vector<InvoiceItem> items;
    std::optional<std::string> inv_num;   // absent, empty or "0": a number from the current time
    std::optional<std::string> date_str;  // "%Y-%m-%d..." or "%m/%d/%Y"; absent: today
    std::string lang = "en";              // not read: the profile's "language" decides
    std::optional<std::string> date_received;
    std::optional<std::string> date_tryin;
    std::optional<std::string> date_delivered;
    std::optional<TeethMap> tech_teeth_data;
};

struct InvoiceArgs : CaseDocumentArgs {
    Number total_sum = 0.0;        // the grand total; must read as a number
    Number discount_amount = 0.0;  // > 0 discount, < 0 surcharge
    std::string currency = "$";
    std::string notes;
};

// A date argument of the report: absent, a text, or a calendar date.
using DateValue = std::variant<std::monostate, std::string, std::chrono::year_month_day>;

// The fields of a history row that the period report reads.
struct ReportRow {
    long long id = 0;
    std::string invoice_num;
    std::string date;  // "%Y-%m-%d %H:%M"
    std::string doctor;
    std::string patient;
    double total = 0;
    int paid = 0;                       // 0 unpaid, 1 paid, 2 partly paid
    std::optional<double> discount;     // absent for short rows; < 0 is a surcharge
    std::optional<double> paid_amount;  // absent for short rows
};

// The report's fields of a history row (any struct with the history store's field names).
template <class HistoryRowLike>
ReportRow to_report_row(const HistoryRowLike& r) {
    return {r.id, r.invoice_num, r.date, r.doctor, r.patient, r.total, r.paid, r.discount, r.paid_amount};
}

// One stored item of an invoice, as the report's work lines show it.
struct WorkLine {
    std::string work_type;
    std::string tooth_numbers;
};
// Reads the stored items of one invoice; may throw (the report then skips that invoice's lines).
using WorkLinesReader = std::function<std::vector<WorkLine>(long long invoice_id)>;

struct ReportArgs {
    std::string output_path;
    database::LabProfile my_info;
    std::vector<ReportRow> invoices;
    DateValue start_date;
    DateValue end_date;
    std::string current_payment_filter = "all";
    std::string currency = "$";
    std::string lang = "en";  // not read
    // The history store to read the work lines from; absent: no work lines.
    std::optional<database::Store> history_store;
    std::map<long long, std::string> internal_map;
    std::string num_mode = "external";
    // Replaces the history store query (same rows); used only when history_store is given.
    WorkLinesReader work_lines;
};

// One technician work entry as stored with an invoice.
struct TechEntry {
    std::optional<std::string> service;
    std::optional<std::string> item_idx;  // compared as text
    std::optional<std::string> tech;      // absent: "-"
    std::optional<std::string> proc;      // absent: "-"
    std::string qty;
    // False for a stored list element that is not an object: kept so that such a list still
    // gets its table heading, skipped when the rows are drawn.
    bool record = true;
};

struct InternalArgs : CaseDocumentArgs {
    std::optional<std::string> internal_num;
    std::optional<std::vector<TechEntry>> tech_data;
    std::string lab_notes;
};

// What a document reads besides its arguments. The defaults come from config (font files, the
// working tooth-picture folder, the laboratory's QR picture) and the local clock.
struct Resources {
    FontFiles fonts;
    // Path of a tooth's picture, or nothing when there is none.
    std::function<std::optional<std::string>(const std::string& tooth, const std::string& system)>
        tooth_image;
    // Path of the laboratory's QR picture, or nothing.
    std::function<std::optional<std::string>()> qr_path;
    // Local date and time.
    std::function<std::tm()> now;
};
Resources default_resources();

// Where the tooth formula drew one tooth (millimetres, page coordinates).
struct ToothCell {
    std::string tooth;
    double x = 0, y = 0, w = 0, h = 0;
    bool marked = false;
    std::string code;  // the work type code of a marked tooth
    bool picture = false;
};

// The document writer: one object, one document.
class PDFInvoice : public PdfDocument {
  public:
    PDFInvoice();
    explicit PDFInvoice(Resources resources);

    void generate(const InvoiceArgs& args);
    void generate_report(const ReportArgs& args);
    void generate_internal(const InternalArgs& args);

    // Draws the two jaw rows of the tooth chart from start_y (35 mm high) on the current page.
    void draw_graphical_formula(double start_y, const TeethMap& teeth_data, const std::string& system = "US");
    // The cells of the last tooth formula drawn, upper row first.
    const std::vector<ToothCell>& formula_cells() const { return formula_cells_; }

  private:
    Resources res_;
    std::vector<ToothCell> formula_cells_;
};

// ---- Shared text rules (exposed for the callers' previews and for tests) ----

// The printed date of a document: "Mar 07, 2025" (US, always English months) or
// "07 бер 2025" (other systems, months in lang); date_str unchanged when it does not parse;
// today when absent or empty.
std::string document_date_text(const std::optional<std::string>& date_str, const std::string& system,
                               const std::string& lang, const std::tm& now);
// "1 234.50"
std::string amount_text(double v);
// "$ 1 234.50"
std::string money_text(double v, const std::string& currency);
// The shade line of an item; `translate_transparency` false prints the stored value unchanged.
std::string shade_text(const std::string& shade, const std::string& lang, bool translate_transparency = true);
// The payment details with a line break before each bank keyword.
std::string payment_text(const std::string& payment);

// ---- Adapters from the JSON records the editor and the history screen hold ----

// The text form of a JSON value as documents print it ("2", "2.5", "text", "None", "True").
std::string text_form(const json& v);
// An invoice item record; throws std::invalid_argument when "name", "teeth" or "qty" is missing
// (and "price"/"total" when `with_prices`).
InvoiceItem item_from_json(const json& item, bool with_prices = true);
// A stored technician work list: elements that are not objects become entries with record false
// (the sheet skips them); an entry without "qty", or with a "service" that is not text, throws
// std::invalid_argument.
std::vector<TechEntry> tech_entries_from_json(const json& list);
TeethMap teeth_from_json(const json& object);

// The work lines of the given invoices from the history store `store`, through the connection
// context, a few thousand invoices per block: invoice id -> its items in stored order (invoices
// without items are absent).
// Throws when the store cannot be read.
std::map<long long, std::vector<WorkLine>> read_period_work_lines(const database::Store& store,
                                                                  const std::vector<long long>& invoice_ids);

}  // namespace printwork
