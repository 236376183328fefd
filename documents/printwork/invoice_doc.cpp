// The client invoice: header with laboratory and clinic, the tooth chart, the items table, the
// totals, notes, payment details and the laboratory's QR picture.
#include "formats/formats.h"
#include "printwork/printwork.h"
#include "printwork/text_rules.h"

namespace printwork {

void draw_bill_to(PdfDocument& pdf, const std::string& lang, double top_y, const ClinicInfo& clinic,
                  const std::string& doctor, const std::optional<std::string>& doctor_email,
                  const std::string& display_date, const std::optional<std::string>& date_received,
                  const std::optional<std::string>& date_tryin,
                  const std::optional<std::string>& date_delivered) {
    auto t = [&](const std::string& key) { return tr(key, lang); };
    pdf.set_y(top_y);
    pdf.set_x(115);
    pdf.set_font(true, 11);
    pdf.cell(85, 6, t("pdf_bill_to"), "", After::NextLine);
    pdf.set_font(false, 10);
    pdf.set_x(115);
    pdf.cell(85, 6, t("clinic") + ": " + replace_text(clinic.name, "_", " "), "", After::NextLine);
    pdf.set_x(115);
    pdf.cell(85, 6, t("doctor") + ": " + doctor, "", After::NextLine);
    if (usable_email(doctor_email)) {
        pdf.set_x(115);
        pdf.cell(85, 5, "Email: " + *doctor_email, "", After::NextLine);
    }
    pdf.set_x(115);
    pdf.multi_cell(85, 5, t("address") + ": " + clinic.address);
    pdf.set_x(115);
    pdf.cell(85, 6, t("date") + ": " + display_date, "", After::NextLine);
    pdf.set_font(false, 9);
    pdf.set_text_color({80, 80, 80});
    const std::pair<const char*, const std::optional<std::string>*> stages[] = {
        {"date_received_hint", &date_received},
        {"date_tryin_hint", &date_tryin},
        {"date_delivered_hint", &date_delivered}};
    for (const auto& [key, value] : stages) {
        if (*value && !(*value)->empty()) {
            pdf.set_x(115);
            pdf.cell(85, 5, t(key) + ": " + **value, "", After::NextLine);
        }
    }
}

namespace {

// The profile's stored defaults ("Address not set", an example payment address) stand for fields
// the laboratory has not filled in: they are kept in the store, but a document never prints them.
bool filled_in(const std::string& value, const std::string& stored_default) {
    return value != stored_default;
}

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
    const std::optional<std::string> qr_file = res.qr_path ? res.qr_path() : std::nullopt;
    if (!qr_file) return;
    if (pdf.get_y() > break_limit) {
        pdf.add_page();
    } else {
        pdf.ln(feed);
    }
    const double y = pdf.get_y();
    pdf.image(*qr_file, 10, y, 50);
    pdf.set_y(y + 52);
}

}  // namespace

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

void draw_payment_section(PdfDocument& pdf, const std::string& heading, const database::LabProfile& info,
                          const Resources& res, double page_break, double qr_break, double qr_feed) {
    pdf.ln(10);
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
    draw_qr(pdf, res, qr_break, qr_feed);
}

void PDFInvoice::generate(const InvoiceArgs& a) {
    const std::string lang = a.my_info.language;
    const std::string system = a.my_info.tooth_system;
    auto t = [&](const std::string& key) { return tr(key, lang); };
    const std::tm now = res_.now();

    // A grand total that cannot be read is refused before anything is drawn: printing 0.00 on a
    // client's invoice would be a wrong document, not a fallback.
    const double total_val = a.total_sum.value("the invoice total");
    const std::optional<double> discount_read = a.discount_amount.read();

    const std::string invoice_number = invoice_number_text(a.inv_num, now);
    const std::string display_date = document_date_text(a.date_str, system, lang, now);

    // Title
    add_page();
    set_font(true, 16);
    cell(190, 10, t("pdf_invoice_upper") + " " + invoice_number, "", After::NextLine, Align::Center);
    set_draw_color({180, 180, 180});
    line(10, get_y(), 200, get_y());
    ln(8);
    const double top_y = get_y();

    draw_lab_block(*this, lang, a.my_info, a.my_info.name, {0, 0, 0}, true);

    // Bill-to block; the document goes on below it, whatever the laboratory block's height.
    set_text_color({0, 0, 0});
    draw_bill_to(*this, lang, top_y, a.clinic_info, a.doctor, a.doctor_email, display_date, a.date_received,
                 a.date_tryin, a.date_delivered);

    // Tooth chart
    if (a.tech_teeth_data && !a.tech_teeth_data->empty()) {
        const double formula_y = get_y() + 5;
        draw_graphical_formula(formula_y, *a.tech_teeth_data, system);
        set_y(formula_y + 42);
    } else {
        ln(5);
    }

    // Patient line
    set_font(true, 12);
    set_text_color({0, 0, 0});
    const std::string patient_upper = formats::upper(a.patient);
    cell(190, 7, formats::upper(t("patient")) + ": " + patient_upper, "", After::NextLine, Align::Center);
    ln(1);
    set_draw_color({200, 200, 200});
    const double line_w = string_width("PATIENT: " + patient_upper) + 20;
    const double line_x = (210 - line_w) / 2;
    line(line_x, get_y(), line_x + line_w, get_y());
    ln(3);

    // Items table; its own line width, whatever the tooth chart left.
    const double w_desc = 70, w_unit = 15, w_teeth = 50, w_price = 25, w_total = 30;
    set_line_width(initial_line_width);
    set_draw_color({200, 200, 200});
    set_fill_color({235, 235, 235});
    set_font(true, 10);
    cell(w_desc, 10, t("col_work"), "1", After::Right, Align::Center, true);
    cell(w_unit, 10, t("pdf_units"), "1", After::Right, Align::Center, true);
    cell(w_teeth, 10, t("pdf_teeth"), "1", After::Right, Align::Center, true);
    cell(w_price, 10, t("col_price"), "1", After::Right, Align::Center, true);
    cell(w_total, 10, t("total"), "1", After::NextLine, Align::Center, true);
    set_font(false, 10);
    const double line_height = 6;
    bool fill = false;
    for (const InvoiceItem& item : a.items) {
        const std::string name_str = " " + item.name;
        const std::string shade = shade_text(item.shade, lang, true);
        const std::string shade_line = "  " + t("pdf_shade") + ": " + shade;
        set_font(false, 10);
        const int n_lines_name = std::max(1, count_lines(w_desc, name_str));
        int n_lines_shade = 0;
        if (!shade.empty()) {
            set_font(false, 8);
            n_lines_shade = count_lines(w_desc, shade_line);
            set_font(false, 10);
        }
        const int n_lines_teeth = std::max(1, count_lines(w_teeth, item.teeth));
        const double desc_h = n_lines_name * line_height + n_lines_shade * (line_height - 1);
        const double teeth_h = n_lines_teeth * line_height;
        const double row_h = std::max({desc_h, teeth_h, line_height}) + 2;
        // Amounts are read before the row is drawn so that a bad one leaves no half row.
        const std::string price_text = money_text(item.price.value("an item's price"), a.currency);
        const std::string total_text = money_text(item.total.value("an item's total"), a.currency);
        if (get_y() + row_h > 270) add_page();
        const double curr_x = get_x();
        const double curr_y = get_y();
        set_xy(curr_x, curr_y);
        cell(w_desc, row_h, "", "1", After::Right, Align::Left, fill);
        set_xy(curr_x + 70, curr_y);
        cell(w_unit, row_h, item.qty, "1", After::Right, Align::Center, fill);
        set_xy(curr_x + 85, curr_y);
        cell(w_teeth, row_h, "", "1", After::Right, Align::Left, fill);
        set_xy(curr_x + 135, curr_y);
        fitted_cell(w_price, row_h, price_text, "1", After::Right, Align::Center, fill);
        set_xy(curr_x + 160, curr_y);
        fitted_cell(w_total, row_h, total_text, "1", After::NextLine, Align::Center, fill);

        set_xy(curr_x, curr_y + 1);
        set_font(false, 10);
        multi_cell(w_desc, line_height, name_str);
        if (!shade.empty()) {
            set_font(false, 8);
            set_text_color({100, 100, 100});
            set_x(curr_x);
            multi_cell(w_desc, line_height - 1, shade_line);
            set_font(false, 10);
            set_text_color({0, 0, 0});
        }
        const double teeth_y_offset = (row_h - n_lines_teeth * line_height) / 2;
        set_xy(curr_x + 85, curr_y + teeth_y_offset);
        multi_cell(w_teeth, line_height, item.teeth, "", Align::Center);
        set_y(curr_y + row_h);
        fill = !fill;
    }

    // Totals
    ln(5);
    const double stat_x = 110;
    if (discount_read && *discount_read != 0) {
        const double discount_val = *discount_read;
        set_x(stat_x);
        set_font(true, 10);
        cell(50, 8, t("pdf_subtotal"), "", After::Right, Align::Right);
        fitted_cell(30, 8, money_text(total_val + discount_val, a.currency), "1", After::NextLine,
                    Align::Center);
        set_x(stat_x);
        if (discount_val > 0) {
            set_text_color({200, 0, 0});
            cell(50, 8, t("pdf_discount"), "", After::Right, Align::Right);
            fitted_cell(30, 8, "-" + money_text(discount_val, a.currency), "1", After::NextLine,
                        Align::Center);
        } else {
            set_text_color({0, 120, 0});
            cell(50, 8, t("pdf_surcharge"), "", After::Right, Align::Right);
            fitted_cell(30, 8, "+" + money_text(-discount_val, a.currency), "1", After::NextLine,
                        Align::Center);
        }
        set_text_color({0, 0, 0});
    }
    ln(2);
    set_x(stat_x);
    set_font(true, 12);
    cell(50, 10, t("pdf_grand_total"), "", After::Right, Align::Right);
    set_fill_color({235, 245, 255});
    fitted_cell(30, 10, money_text(total_val, a.currency), "1", After::NextLine, Align::Center, true);

    // Notes
    if (!formats::trim(a.notes).empty()) {
        ln(8);
        if (get_y() > 240) add_page();
        set_x(10);
        set_font(true, 10);
        set_text_color({0, 0, 0});
        cell(190, 6, formats::upper(t("notes_hint")) + ":", "", After::NextLine);
        set_font(true, 10);
        set_text_color({200, 0, 0});
        multi_cell(190, 5, a.notes);
        set_text_color({0, 0, 0});
    }

    draw_payment_section(*this, t("pdf_payment_method"), a.my_info, res_, 220, 235, 4);
    output(a.output_path);
}

}  // namespace printwork
