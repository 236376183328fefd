// The internal work sheet for the bench: the invoice header, the tooth chart, the works without
// prices, the technicians' processes grouped by service, the lab notes and ruled lines.
#include <algorithm>

#include "formats/formats.h"
#include "printwork/printwork.h"
#include "printwork/text_rules.h"

namespace printwork {

void PDFInvoice::generate_internal(const InternalArgs& a) {
    const std::string lang = a.my_info.language;
    const std::string system = a.my_info.tooth_system;
    auto t = [&](const std::string& key) { return tr(key, lang); };
    const std::tm now = res_.now();
    const std::string invoice_number = invoice_number_text(a.inv_num, now);
    const std::string display_date = document_date_text(a.date_str, system, lang, now);

    // Title
    add_page();
    set_font(true, 16);
    std::string main_title = t("pdf_internal_title");
    if (a.internal_num && !a.internal_num->empty()) main_title += " #" + *a.internal_num;
    cell(190, 8, main_title, "", After::NextLine, Align::Center);
    set_font(false, 10);
    set_text_color({120, 120, 120});
    cell(190, 5, "(" + t("pdf_invoice_upper") + " " + invoice_number + ")", "", After::NextLine,
         Align::Center);
    set_text_color({0, 0, 0});
    set_draw_color({180, 180, 180});
    line(10, get_y() + 2, 200, get_y() + 2);
    ln(6);
    const double top_y = get_y();

    draw_lab_block(*this, lang, a.my_info, a.my_info.name, {0, 0, 0}, false);

    // Bill-to block; the sheet goes on below it, whatever the laboratory block's height.
    draw_bill_to(*this, lang, top_y, a.clinic_info, a.doctor, a.doctor_email, display_date, a.date_received,
                 a.date_tryin, a.date_delivered);

    // Tooth chart
    if (a.tech_teeth_data && !a.tech_teeth_data->empty()) {
        const double formula_y = get_y() + 5;
        draw_graphical_formula(formula_y, *a.tech_teeth_data, system);
        set_y(formula_y + 42);
        ln(5);
    } else {
        ln(5);
        ln(5);
    }

    // Patient line
    set_font(true, 12);
    set_text_color({0, 0, 0});
    const std::string patient_text = formats::upper(t("patient")) + ": " + formats::upper(a.patient);
    cell(190, 7, patient_text, "", After::NextLine, Align::Center);
    ln(1);
    set_draw_color({200, 200, 200});
    const double line_w = string_width(patient_text) + 20;
    const double line_x = (210 - line_w) / 2;
    line(line_x, get_y(), line_x + line_w, get_y());
    ln(3);

    // Works table; its own line width, whatever the tooth chart left.
    set_line_width(initial_line_width);
    set_fill_color({240, 240, 240});
    set_font(true, 10);
    cell(100, 8, t("col_work"), "1", After::Right, Align::Center, true);
    cell(25, 8, t("pdf_units"), "1", After::Right, Align::Center, true);
    cell(65, 8, t("pdf_teeth"), "1", After::NextLine, Align::Center, true);
    set_font(false, 10);
    bool fill = false;
    for (const InvoiceItem& item : a.items) {
        const std::string name_str = " " + item.name;
        const std::string shade = shade_text(item.shade, lang, false);
        const std::string shade_line = "  " + t("pdf_shade") + ": " + shade;
        set_font(false, 10);
        const int n_lines_name = std::max(1, count_lines(100, name_str));
        int n_lines_shade = 0;
        if (!shade.empty()) {
            set_font(false, 8);
            n_lines_shade = count_lines(100, shade_line);
            set_font(false, 10);
        }
        const int n_lines_teeth = std::max(1, count_lines(65, item.teeth));
        const double row_h =
            std::max({n_lines_name * 6.0 + n_lines_shade * 5.0, n_lines_teeth * 6.0, 6.0}) + 2;
        if (get_y() + row_h > 270) add_page();
        const double curr_x = get_x();
        const double curr_y = get_y();
        set_xy(curr_x, curr_y);
        cell(100, row_h, "", "1", After::Right, Align::Left, fill);
        set_xy(curr_x + 100, curr_y);
        cell(25, row_h, item.qty, "1", After::Right, Align::Center, fill);
        set_xy(curr_x + 125, curr_y);
        cell(65, row_h, "", "1", After::Right, Align::Left, fill);
        set_xy(curr_x, curr_y + 1);
        set_font(false, 10);
        multi_cell(100, 6, name_str);
        if (!shade.empty()) {
            set_font(false, 8);
            set_text_color({100, 100, 100});
            set_x(curr_x);
            multi_cell(100, 5, shade_line);
            set_font(false, 10);
            set_text_color({0, 0, 0});
        }
        set_xy(curr_x + 125, curr_y + (row_h - n_lines_teeth * 6.0) / 2);
        multi_cell(65, 6, item.teeth, "", Align::Center);
        set_y(curr_y + row_h);
        fill = !fill;
    }

    // Technicians' table
    if (a.tech_data && !a.tech_data->empty()) {
        ln(6);
        set_font(true, 11);
        cell(190, 8, formats::upper(t("dlg_distribute_title")), "", After::NextLine, Align::Center);
        set_line_width(initial_line_width);
        set_fill_color({225, 235, 245});
        set_font(true, 9);
        cell(50, 7, t("technician_label"), "1", After::Right, Align::Center, true);
        cell(110, 7, t("col_tech_process"), "1", After::Right, Align::Center, true);
        cell(30, 7, t("col_qty_short"), "1", After::NextLine, Align::Center, true);
        set_font(false, 9);
        std::optional<std::string> current_service;
        std::optional<std::string> current_idx;
        bool tfill = false;
        for (const TechEntry& td : *a.tech_data) {
            if (!td.record) continue;
            if (td.service && !td.service->empty() &&
                (td.service != current_service || td.item_idx != current_idx)) {
                current_service = td.service;
                current_idx = td.item_idx;
                set_font(true, 9);
                set_fill_color({240, 240, 240});
                set_text_color({50, 100, 150});
                const std::string translated = t("pdf_related_to");
                const std::string related = translated == "pdf_related_to" ? std::string("ВІДНОСИТЬСЯ ДО:")
                                                                           : formats::upper(translated);
                cell(190, 6, " " + related + " " + formats::upper(*td.service), "1", After::NextLine,
                     Align::Left, true);
                set_font(false, 9);
                set_text_color({0, 0, 0});
                tfill = false;
            }
            // Counted on the texts as drawn (with their leading blank), so that a text the blank
            // pushes onto one more line still fits its row.
            const std::string tech = " " + td.tech.value_or("-");
            const std::string proc = " " + td.proc.value_or("-");
            const int n_tech = std::max(1, count_lines(50, tech));
            const int n_proc = std::max(1, count_lines(110, proc));
            const double row_h = std::max(6.0 * std::max(n_tech, n_proc), 6.0);
            if (get_y() + row_h > 270) add_page();
            const double cx = get_x();
            const double cy = get_y();
            // Each column fills the whole row: a text with fewer lines gets taller lines.
            multi_cell(50, row_h / n_tech, tech, "1", Align::Left, tfill);
            set_xy(cx + 50, cy);
            multi_cell(110, row_h / n_proc, proc, "1", Align::Left, tfill);
            set_xy(cx + 160, cy);
            cell(30, row_h, td.qty, "1", After::NextLine, Align::Center, tfill);
            set_y(cy + row_h);
            tfill = !tfill;
        }
    }

    // Laboratory notes
    if (!formats::trim(a.lab_notes).empty()) {
        ln(10);
        if (get_y() > 250) add_page();
        set_text_color({200, 0, 0});
        set_font(true, 11);
        cell(190, 7, t("lab_notes_pdf_title"), "", After::NextLine);
        multi_cell(190, 6, formats::trim(a.lab_notes));
        set_text_color({0, 0, 0});
    }

    // Notes lines
    ln(10);
    if (get_y() > 250) add_page();
    set_font(true, 10);
    cell(190, 8, t("pdf_internal_notes"), "", After::NextLine);
    set_draw_color({180, 180, 180});
    for (int i = 0; i < 3; ++i) {
        ln(8);
        line(10, get_y(), 200, get_y());
    }
    output(a.output_path);
}

}  // namespace printwork
