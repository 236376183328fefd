// The internal work sheet for the bench: the invoice header, the tooth chart, the works without
// prices, the technicians' processes grouped by service, the lab notes and ruled lines.
#include <algorithm>

#include "formats/formats.h"
#include "printwork/printwork.h"
#include "printwork/sections.h"
#include "printwork/text_rules.h"

namespace printwork {

namespace {

// The lowest y, in millimetres, that a row of the technicians' table may reach. A 12 mm row
// starting at 262 would end at 274, so draw_tech_row moves it whole to a new page.
constexpr double row_break_y = 270;

void draw_service_heading(PdfDocument& pdf, const std::string& lang, const std::string& service) {
    pdf.set_font(true, 9);
    pdf.set_fill_color({240, 240, 240});
    pdf.set_text_color({50, 100, 150});
    // A lookup that gives back the key itself counts as a missing translation. The Ukrainian
    // heading then stands in; it is written in capitals already, so only a real translation goes
    // through upper.
    const std::string translated = tr("pdf_related_to", lang);
    const std::string related =
        translated == "pdf_related_to" ? std::string("ВІДНОСИТЬСЯ ДО:") : formats::upper(translated);
    pdf.cell(190, 6, " " + related + " " + formats::upper(service), "1", After::NextLine, Align::Left, true);
    // The rows after the heading set neither font nor text colour themselves, so both must be put
    // back here, or they would be drawn bold and blue.
    pdf.set_font(false, 9);
    pdf.set_text_color({0, 0, 0});
}

void draw_tech_row(PdfDocument& pdf, const TechEntry& td, bool fill) {
    // Counted on the texts as drawn (with their leading blank), so that a text the blank pushes
    // onto one more line still fits its row.
    const std::string tech = " " + td.tech.value_or("-");
    const std::string proc = " " + td.proc.value_or("-");
    const int n_tech = std::max(1, pdf.count_lines(50, tech));
    const int n_proc = std::max(1, pdf.count_lines(110, proc));
    const double row_h = std::max(6.0 * std::max(n_tech, n_proc), 6.0);
    // The break comes before the cursor is read: add_page moves it, and the columns below are all
    // placed from cx and cy.
    if (pdf.get_y() + row_h > row_break_y) pdf.add_page();
    const double cx = pdf.get_x();
    const double cy = pdf.get_y();
    // Each column fills the whole row: a text with fewer lines gets taller lines.
    pdf.multi_cell(50, row_h / n_tech, tech, "1", Align::Left, fill);
    // multi_cell leaves the cursor under its last line, so the next column has to be taken back to
    // the top of the row.
    pdf.set_xy(cx + 50, cy);
    pdf.multi_cell(110, row_h / n_proc, proc, "1", Align::Left, fill);
    pdf.set_xy(cx + 160, cy);
    pdf.cell(30, row_h, td.qty, "1", After::NextLine, Align::Center, fill);
    pdf.set_y(cy + row_h);
}

// The technicians' processes, a heading row before each service's (and item's) group.
void draw_tech_table(PdfDocument& pdf, const std::string& lang, const std::vector<TechEntry>& entries) {
    auto t = [&](const std::string& key) { return tr(key, lang); };
    pdf.ln(6);
    pdf.set_font(true, 11);
    pdf.cell(190, 8, formats::upper(t("dlg_distribute_title")), "", After::NextLine, Align::Center);
    pdf.set_line_width(PdfDocument::initial_line_width);
    pdf.set_fill_color({225, 235, 245});
    pdf.set_font(true, 9);
    pdf.cell(50, 7, t("technician_label"), "1", After::Right, Align::Center, true);
    pdf.cell(110, 7, t("col_tech_process"), "1", After::Right, Align::Center, true);
    pdf.cell(30, 7, t("col_qty_short"), "1", After::NextLine, Align::Center, true);
    pdf.set_font(false, 9);
    // Both start without a value, so the first entry that names a service gets a heading.
    std::optional<std::string> current_service;
    std::optional<std::string> current_idx;
    bool fill = false;
    for (const TechEntry& td : entries) {
        // Skipped before the shading is switched, so that a passed-over entry does not put two
        // rows of the same shade together.
        if (!td.record) continue;
        // A heading is drawn when the service or the item changes from the last heading, so the
        // entries must come already grouped: services A, B, A give three headings. The same
        // service under another item gets a heading of its own. An entry without a service stays
        // under the heading before it.
        if (td.service && !td.service->empty() &&
            (td.service != current_service || td.item_idx != current_idx)) {
            current_service = td.service;
            current_idx = td.item_idx;
            draw_service_heading(pdf, lang, *td.service);
            fill = false;
        }
        // A shaded row takes whatever fill colour was set last: the table head's blue until a
        // service heading is drawn, that heading's grey afterwards.
        draw_tech_row(pdf, td, fill);
        fill = !fill;
    }
}

// Notes of nothing but blanks leave out the whole section, its heading included.
void draw_lab_notes(PdfDocument& pdf, const std::string& lang, const std::string& notes) {
    if (formats::trim(notes).empty()) return;
    pdf.ln(10);
    // Checked before the heading, so that it is not left at the foot of a page with its notes on
    // the next.
    if (pdf.get_y() > 250) pdf.add_page();
    pdf.set_text_color({200, 0, 0});
    pdf.set_font(true, 11);
    pdf.cell(190, 7, tr("lab_notes_pdf_title", lang), "", After::NextLine);
    pdf.multi_cell(190, 6, formats::trim(notes));
    pdf.set_text_color({0, 0, 0});
}

// A heading and three ruled lines to write on by hand.
void draw_notes_lines(PdfDocument& pdf, const std::string& lang) {
    pdf.ln(10);
    // ln and line start no page themselves, so the room is made sure of here. From y 250 the
    // heading takes 8 mm and the last line falls 24 mm below it, at 282 on a page 297 mm high.
    if (pdf.get_y() > 250) pdf.add_page();
    pdf.set_font(true, 10);
    pdf.cell(190, 8, tr("pdf_internal_notes", lang), "", After::NextLine);
    pdf.set_draw_color({180, 180, 180});
    for (int i = 0; i < 3; ++i) {
        pdf.ln(8);
        pdf.line(10, pdf.get_y(), 200, pdf.get_y());
    }
}

}  // namespace

// Each section draws from where the one before left the cursor, so the order of the calls is the
// order on paper. output comes last because it ends the document, after which nothing more can be
// drawn.
void PDFInvoice::generate_internal(const InternalArgs& a) {
    const std::string lang = a.my_info.language;
    auto t = [&](const std::string& key) { return tr(key, lang); };
    // The clock is read once, so that the invoice number and the date text rest on the same
    // moment.
    const std::tm now = res_.now();
    const std::string invoice_number = invoice_number_text(a.inv_num, now);
    const std::string display_date = document_date_text(a.date_str, a.my_info.tooth_system, lang, now);

    std::string main_title = t("pdf_internal_title");
    if (a.internal_num && !a.internal_num->empty()) main_title += " #" + *a.internal_num;
    draw_header(
        *this, lang, a.my_info,
        {.title =
             {{main_title, 8},
              {"(" + t("pdf_invoice_upper") + " " + invoice_number + ")", 5, false, 10, {120, 120, 120}}},
         .rule_below = 2,
         .after_rule = 6,
         .lab_name = a.my_info.name,
         .lab_email = false,
         .column_heading = t("pdf_bill_to"),
         .column = bill_to_column(a, lang, display_date)});
    draw_tooth_chart_section(*this, a, 5, 10);
    const std::string patient_text = formats::upper(t("patient")) + ": " + formats::upper(a.patient);
    draw_patient_line(*this, patient_text, patient_text);
    // The widths add up to 190, the width of the other tables and headings of the sheet; a change
    // to one needs a change to another. No amount columns are given, which keeps prices off the
    // sheet.
    draw_items_table(*this, lang, a.items,
                     {.w_desc = 100,
                      .w_unit = 25,
                      .w_teeth = 65,
                      .heading_height = 8,
                      .heading_fill = {240, 240, 240},
                      .translate_transparency = false});
    // Missing or empty process data leaves out the table with its title and column heads.
    if (a.tech_data && !a.tech_data->empty()) draw_tech_table(*this, lang, *a.tech_data);
    draw_lab_notes(*this, lang, a.lab_notes);
    draw_notes_lines(*this, lang);
    output(a.output_path);
}

}  // namespace printwork
