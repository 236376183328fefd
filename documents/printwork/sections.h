// The parts the three documents are built from (not part of printwork's interface): one header
// drawer (title, laboratory block, a column of facts beside it) and the sections the client invoice
// and the work sheet share (tooth chart, patient line, works table), with the closing payment
// section of the invoice and the report.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "printwork/printwork.h"

namespace printwork {

// One line of a document's title, centred across the page.
struct TitleLine {
    std::string text;
    double height = 10;
    bool bold = true;
    double size_pt = 16;
    Rgb color{0, 0, 0};
};

// One line of the header's right column. `hint` lines are the small grey ones at its end.
struct ColumnLine {
    std::string text;
    double height = 6;
    bool wraps = false;
    bool hint = false;
};

// The head of a document: a new page with the title lines and a rule below them, the laboratory
// block on the left (name in capitals, then its address, phone and, with `lab_email`, e-mail in
// `lab_color`) and, from the same top at x 115, the column heading and its lines.
struct DocumentHeader {
    std::vector<TitleLine> title;
    double rule_below = 0;  // the rule's distance below the title's last line
    double after_rule = 8;  // where the header's blocks start below the title's last line
    std::string lab_name;
    Rgb lab_color{0, 0, 0};
    bool lab_email = true;
    std::string column_heading;
    std::vector<ColumnLine> column;
};

// Draws the header; the document goes on below the right column's last line, whatever the
// laboratory block's height.
void draw_header(PdfDocument& pdf, const std::string& lang, const database::LabProfile& info,
                 const DocumentHeader& header);

// The bill-to column of the invoice and the work sheet: clinic, doctor, the doctor's e-mail when
// usable, clinic address, date and the stage dates that are set.
std::vector<ColumnLine> bill_to_column(const CaseDocumentArgs& a, const std::string& lang,
                                       const std::string& display_date);

// The tooth chart below the header when the case marks teeth (then `after_chart` mm more), else
// `without_chart` mm down.
void draw_tooth_chart_section(PDFInvoice& pdf, const CaseDocumentArgs& a, double after_chart,
                              double without_chart);

// The patient's name in capitals, centred, underlined by a rule as wide as `measured` (+20 mm).
void draw_patient_line(PdfDocument& pdf, const std::string& text, const std::string& measured);

// The works table of the invoice and the work sheet: description (name and shade line), units and
// teeth, then the amount columns (the invoice's price and total) whose texts `amounts` gives for
// each item before its row is drawn, so that an unreadable amount leaves no half row.
struct AmountColumn {
    double width = 0;
    std::string heading;
};
struct ItemsTable {
    double w_desc = 0, w_unit = 0, w_teeth = 0;
    std::vector<AmountColumn> amount_columns{};
    double heading_height = 10;
    Rgb heading_fill{235, 235, 235};
    bool translate_transparency = true;
    std::function<std::vector<std::string>(const InvoiceItem&)> amounts{};
};
void draw_items_table(PdfDocument& pdf, const std::string& lang, const std::vector<InvoiceItem>& items,
                      const ItemsTable& table);

// The closing payment section of the invoice and the report: 10 mm down (a new page when the
// cursor is below `page_break`), the heading, the payment details and then the QR picture (a new
// page for it when the cursor is below `qr_break`, else `qr_feed` mm down). A payment text that
// still holds the profile's stored default prints neither heading nor details.
void draw_payment_section(PdfDocument& pdf, const std::string& heading, const database::LabProfile& info,
                          const Resources& res, double page_break, double qr_break, double qr_feed);

}  // namespace printwork
