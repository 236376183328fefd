/*
 * Draws the parts of a printed case document onto one PdfDocument, from the page head down to the
 * payment details and QR picture. The functions pass data to each other mainly through that
 * object's state: cursor, font and colours set by one step stay in force for the next. So the
 * order of calls decides the layout, and a section starts wherever the previous one left the
 * cursor. Text for the right column is prepared first as ColumnLine values, which draw_header then
 * places beside the laboratory block. Lengths are in millimetres.
 */
#include "printwork/sections.h"

#include <algorithm>

#include "formats/formats.h"
#include "printwork/text_rules.h"

namespace printwork {

namespace {

// The column ends at 115 + 85 = 200, the same right edge as the rule in draw_header.
constexpr double column_x = 115;
constexpr double column_w = 85;
// Limit for the bottom edge of a works row, not for its top.
constexpr double row_break_y = 270;

// The profile's stored defaults ("Address not set", an example payment address) stand for fields
// the laboratory has not filled in: they are kept in the store, but a document never prints them.
bool filled_in(const std::string& value, const std::string& stored_default) {
    // An exact comparison: a value that differs from the default by a single character counts as
    // filled in and is printed.
    return value != stored_default;
}

// The name is written before `text_color` is set, so it keeps the colour the caller left (black
// from draw_header), while the lines below it take `text_color`. The block sets no position for
// the name, so the cursor must already be at the left edge.
void draw_lab_block(PdfDocument& pdf, const std::string& lang, const database::LabProfile& info,
                    const std::string& name, Rgb text_color, bool with_email) {
    pdf.set_font(true, 12);
    pdf.cell(90, 6, formats::upper(name), "", After::NextLine);
    pdf.set_font(false, 10);
    pdf.set_text_color(text_color);
    const database::LabProfile defaults;
    if (filled_in(info.address, defaults.address)) pdf.multi_cell(90, 5, info.address);
    if (filled_in(info.phone, defaults.phone)) {
        pdf.set_x(10);
        pdf.cell(90, 5, tr("pdf_phone", lang) + ": " + info.phone, "", After::NextLine);
    }
    if (const std::string email = info.email; with_email && !email.empty()) {
        pdf.set_x(10);
        pdf.cell(90, 5, tr("pdf_email", lang) + ": " + email, "", After::NextLine);
    }
}

// Goes back up to `top_y`, because the laboratory block drawn before it has already moved the
// cursor down.
void draw_column(PdfDocument& pdf, double top_y, const std::string& heading,
                 const std::vector<ColumnLine>& lines) {
    pdf.set_y(top_y);
    pdf.set_x(column_x);
    pdf.set_font(true, 11);
    pdf.set_text_color({0, 0, 0});
    pdf.cell(column_w, 6, heading, "", After::NextLine);
    pdf.set_font(false, 10);
    // Turns true at the first hint line and is not reset, so any line after a hint would also come
    // out small and grey. Callers must therefore put hint lines last, as bill_to_column does.
    bool hints = false;
    for (const ColumnLine& line : lines) {
        if (line.hint && !hints) {
            hints = true;
            pdf.set_font(false, 9);
            pdf.set_text_color({80, 80, 80});
        }
        pdf.set_x(column_x);
        if (line.wraps) {
            pdf.multi_cell(column_w, line.height, line.text);
        } else {
            pdf.cell(column_w, line.height, line.text, "", After::NextLine);
        }
    }
}

// Expects the caller to have set the font and ruled out the stored default. An empty payment text
// leads to the line with the profile's e-mail instead.
void draw_payment_block(PdfDocument& pdf, const database::LabProfile& info) {
    const std::string pay_data = info.payment;
    if (!pay_data.empty()) {
        pdf.multi_cell(100, 5, payment_text(pay_data), "", Align::Left);
    } else {
        pdf.cell(90, 5, "Zelle: " + info.email, "", After::NextLine);
    }
}

void draw_qr(PdfDocument& pdf, const Resources& res, double break_limit, double feed) {
    pdf.ln(2);
    // Both an unset callback and an empty result mean that there is no picture; then only the 2 mm
    // step above remains.
    const std::optional<std::string> qr_file = res.qr_path ? res.qr_path() : std::nullopt;
    if (!qr_file) return;
    if (pdf.get_y() > break_limit) {
        pdf.add_page();
    } else {
        pdf.ln(feed);
    }
    // Read after the page break or feed, so that the picture and the step below it start from the
    // final position. With y = 100 the cursor ends at 152, wherever image() leaves it.
    const double y = pdf.get_y();
    pdf.image(*qr_file, 10, y, 50);
    pdf.set_y(y + 52);
}

// One row of the works table, at most as tall as its longest column.
void draw_item_row(PdfDocument& pdf, const std::string& lang, const InvoiceItem& item,
                   const ItemsTable& table, bool fill) {
    constexpr double line_height = 6;
    const std::string name_str = " " + item.name;
    const std::string shade = shade_text(item.shade, lang, table.translate_transparency);
    const std::string shade_line = "  " + tr("pdf_shade", lang) + ": " + shade;
    pdf.set_font(false, 10);
    // Line counts depend on the current font, so each text is measured in the size it is later
    // drawn in: 10 for name and teeth, 8 for the shade. Changing a size in one place only would
    // make the row height wrong.
    const int n_lines_name = std::max(1, pdf.count_lines(table.w_desc, name_str));
    int n_lines_shade = 0;
    if (!shade.empty()) {
        pdf.set_font(false, 8);
        n_lines_shade = pdf.count_lines(table.w_desc, shade_line);
        pdf.set_font(false, 10);
    }
    const int n_lines_teeth = std::max(1, pdf.count_lines(table.w_teeth, item.teeth));
    // Two name lines and one shade line give 2 * 6 + 1 * 5 = 17. With a single teeth line (6) the
    // row becomes 17 + 2 = 19 high, the 2 being padding.
    const double desc_h = n_lines_name * line_height + n_lines_shade * (line_height - 1);
    const double teeth_h = n_lines_teeth * line_height;
    const double row_h = std::max({desc_h, teeth_h, line_height}) + 2;
    // Fetched before the page break too, so an exception from the callback adds no page.
    const std::vector<std::string> amounts = table.amounts ? table.amounts(item) : std::vector<std::string>{};
    // The whole row moves to the new page rather than being split: a row 19 high still fits at y
    // 251 (251 + 19 = 270) but not lower.
    if (pdf.get_y() + row_h > row_break_y) pdf.add_page();
    // Taken after the possible page break; cells and texts are all placed from this one origin.
    const double curr_x = pdf.get_x();
    const double curr_y = pdf.get_y();

    // The ruled cells first, then the texts inside them.
    pdf.set_xy(curr_x, curr_y);
    // A filled cell painted after its text would cover it. The description and teeth cells stay
    // empty here because their texts may wrap and are written separately below.
    pdf.cell(table.w_desc, row_h, "", "1", After::Right, Align::Left, fill);
    pdf.set_xy(curr_x + table.w_desc, curr_y);
    pdf.cell(table.w_unit, row_h, item.qty, "1", After::Right, Align::Center, fill);
    const double teeth_x = curr_x + table.w_desc + table.w_unit;
    pdf.set_xy(teeth_x, curr_y);
    pdf.cell(table.w_teeth, row_h, "", "1", After::Right, Align::Left, fill);
    double x = teeth_x + table.w_teeth;
    // Stops at the shorter of the two lists, so a column without a text gets no cell in this row.
    for (std::size_t i = 0; i < table.amount_columns.size() && i < amounts.size(); ++i) {
        const double w = table.amount_columns[i].width;
        pdf.set_xy(x, curr_y);
        pdf.fitted_cell(w, row_h, amounts[i], "1", After::Right, Align::Center, fill);
        x += w;
    }

    // Starts 1 mm down, half of the row's 2 mm padding.
    pdf.set_xy(curr_x, curr_y + 1);
    pdf.set_font(false, 10);
    pdf.multi_cell(table.w_desc, line_height, name_str);
    if (!shade.empty()) {
        pdf.set_font(false, 8);
        pdf.set_text_color({100, 100, 100});
        pdf.set_x(curr_x);
        pdf.multi_cell(table.w_desc, line_height - 1, shade_line);
        pdf.set_font(false, 10);
        pdf.set_text_color({0, 0, 0});
    }
    // Centres the teeth text vertically: one line in a row 19 high starts (19 - 6) / 2 = 6.5 below
    // the top.
    pdf.set_xy(teeth_x, curr_y + (row_h - n_lines_teeth * line_height) / 2);
    pdf.multi_cell(table.w_teeth, line_height, item.teeth, "", Align::Center);
    // Sets the row's full height explicitly, since the teeth text above may end higher than the
    // row's bottom edge.
    pdf.set_y(curr_y + row_h);
}

}  // namespace

void draw_header(PdfDocument& pdf, const std::string& lang, const database::LabProfile& info,
                 const DocumentHeader& header) {
    pdf.add_page();
    for (const TitleLine& line : header.title) {
        pdf.set_font(line.bold, line.size_pt);
        pdf.set_text_color(line.color);
        pdf.cell(190, line.height, line.text, "", After::NextLine, Align::Center);
    }
    pdf.set_text_color({0, 0, 0});
    pdf.set_draw_color({180, 180, 180});
    // Drawing the rule does not advance the layout, so both distances count from the title's end:
    // if that is y 30, `rule_below` 2 and `after_rule` 8 put the rule at 32 and the blocks at 38.
    pdf.line(10, pdf.get_y() + header.rule_below, 200, pdf.get_y() + header.rule_below);
    pdf.ln(header.after_rule);
    const double top_y = pdf.get_y();
    draw_lab_block(pdf, lang, info, header.lab_name, header.lab_color, header.lab_email);
    // Must come after the laboratory block, as the cursor this call leaves is where the document
    // continues.
    draw_column(pdf, top_y, header.column_heading, header.column);
}

std::vector<ColumnLine> bill_to_column(const CaseDocumentArgs& a, const std::string& lang,
                                       const std::string& display_date) {
    auto t = [&](const std::string& key) { return tr(key, lang); };
    std::vector<ColumnLine> lines{{t("clinic") + ": " + replace_text(a.clinic_info.name, "_", " ")},
                                  {t("doctor") + ": " + a.doctor}};
    if (usable_email(a.doctor_email)) lines.push_back({"Email: " + *a.doctor_email, 5});
    lines.push_back({t("address") + ": " + a.clinic_info.address, 5, true});
    lines.push_back({t("date") + ": " + display_date});
    // Pointers avoid copying the optional dates; they point into `a`, which outlives the loop. The
    // order here is the printed order.
    const std::pair<const char*, const std::optional<std::string>*> stages[] = {
        {"date_received_hint", &a.date_received},
        {"date_tryin_hint", &a.date_tryin},
        {"date_delivered_hint", &a.date_delivered}};
    for (const auto& [key, value] : stages) {
        // A date that is set but empty is skipped like a missing one, so no label stands without a
        // value.
        if (*value && !(*value)->empty()) lines.push_back({t(key) + ": " + **value, 5, false, true});
    }
    return lines;
}

void draw_tooth_chart_section(PDFInvoice& pdf, const CaseDocumentArgs& a, double after_chart,
                              double without_chart) {
    if (a.tech_teeth_data && !a.tech_teeth_data->empty()) {
        // From a cursor at 80 the chart starts at 85 and the text continues at 85 + 42 = 127, plus
        // `after_chart` when that is positive.
        const double formula_y = pdf.get_y() + 5;
        pdf.draw_graphical_formula(formula_y, *a.tech_teeth_data, a.my_info.tooth_system);
        pdf.set_y(formula_y + 42);
        if (after_chart > 0) pdf.ln(after_chart);
    } else {
        pdf.ln(without_chart);
    }
}

void draw_patient_line(PdfDocument& pdf, const std::string& text, const std::string& measured) {
    pdf.set_font(true, 12);
    pdf.set_text_color({0, 0, 0});
    pdf.cell(190, 7, text, "", After::NextLine, Align::Center);
    pdf.ln(1);
    pdf.set_draw_color({200, 200, 200});
    // Measured in the bold 12 font set above, so the font must be chosen first. A text 60 wide
    // gives a rule of 80, from (210 - 80) / 2 = 65 to 145, centred on the 210 mm page width.
    const double line_w = pdf.string_width(measured) + 20;
    const double line_x = (210 - line_w) / 2;
    pdf.line(line_x, pdf.get_y(), line_x + line_w, pdf.get_y());
    pdf.ln(3);
}

void draw_items_table(PdfDocument& pdf, const std::string& lang, const std::vector<InvoiceItem>& items,
                      const ItemsTable& table) {
    // Its own line width, whatever the tooth chart left.
    pdf.set_line_width(PdfDocument::initial_line_width);
    pdf.set_draw_color({200, 200, 200});
    // Also the colour of the shaded rows, as draw_item_row sets no fill colour of its own.
    pdf.set_fill_color(table.heading_fill);
    pdf.set_font(true, 10);
    const double h = table.heading_height;
    pdf.cell(table.w_desc, h, tr("col_work", lang), "1", After::Right, Align::Center, true);
    pdf.cell(table.w_unit, h, tr("pdf_units", lang), "1", After::Right, Align::Center, true);
    // The last heading cell has to end the line, or the first row would start beside the heading;
    // without amount columns that cell is the teeth one.
    const bool last_is_teeth = table.amount_columns.empty();
    pdf.cell(table.w_teeth, h, tr("pdf_teeth", lang), "1", last_is_teeth ? After::NextLine : After::Right,
             Align::Center, true);
    for (std::size_t i = 0; i < table.amount_columns.size(); ++i) {
        const bool last = i + 1 == table.amount_columns.size();
        pdf.cell(table.amount_columns[i].width, h, table.amount_columns[i].heading, "1",
                 last ? After::NextLine : After::Right, Align::Center, true);
    }
    pdf.set_font(false, 10);
    // The first row is plain and the shading then alternates by item, continuing across page
    // breaks.
    bool fill = false;
    for (const InvoiceItem& item : items) {
        draw_item_row(pdf, lang, item, table, fill);
        fill = !fill;
    }
}

void draw_payment_section(PdfDocument& pdf, const std::string& heading, const database::LabProfile& info,
                          const Resources& res, double page_break, double qr_break, double qr_feed) {
    pdf.ln(10);
    // Tested after the 10 mm step, so `page_break` applies to where the heading would start.
    if (pdf.get_y() > page_break) pdf.add_page();
    pdf.set_x(10);
    pdf.set_text_color({0, 0, 0});
    // An example payment address is no payment detail: the heading goes with it.
    if (filled_in(info.payment, database::LabProfile{}.payment)) {
        pdf.set_font(true, 10);
        pdf.cell(90, 7, heading, "", After::NextLine);
        pdf.set_font(false, 9);
        draw_payment_block(pdf, info);
    }
    // Outside the condition above: the QR picture is printed even when the payment details are
    // left out.
    draw_qr(pdf, res, qr_break, qr_feed);
}

}  // namespace printwork
