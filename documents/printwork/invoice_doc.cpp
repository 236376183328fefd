// The client invoice: header with laboratory and clinic, the tooth chart, the items table, the
// totals, notes, payment details and the laboratory's QR picture.
#include "formats/formats.h"
#include "printwork/printwork.h"
#include "printwork/sections.h"
#include "printwork/text_rules.h"

namespace printwork {

namespace {

// The subtotal and the discount (or surcharge) when there is one, then the grand total.
void draw_totals(PdfDocument& pdf, const std::string& lang, double total_val, std::optional<double> discount,
                 const std::string& currency) {
    auto t = [&](const std::string& key) { return tr(key, lang); };
    pdf.ln(5);
    const double stat_x = 110;
    // total_val already has the discount taken off, so the subtotal is found by adding it back: a
    // total of 900 with a discount of 100 shows 1000, -100 and 900. A negative discount is a
    // surcharge: 900 with -50 shows 850, +50 and 900. A missing or zero discount leaves just the
    // grand total.
    if (discount && *discount != 0) {
        const double discount_val = *discount;
        pdf.set_x(stat_x);
        pdf.set_font(true, 10);
        pdf.cell(50, 8, t("pdf_subtotal"), "", After::Right, Align::Right);
        // An amount too wide for its 30 mm box is drawn in smaller type, and the font size is
        // restored before the next label.
        pdf.fitted_cell(30, 8, money_text(total_val + discount_val, currency), "1", After::NextLine,
                        Align::Center);
        pdf.set_x(stat_x);
        if (discount_val > 0) {
            pdf.set_text_color({200, 0, 0});
            pdf.cell(50, 8, t("pdf_discount"), "", After::Right, Align::Right);
            pdf.fitted_cell(30, 8, "-" + money_text(discount_val, currency), "1", After::NextLine,
                            Align::Center);
        } else {
            pdf.set_text_color({0, 120, 0});
            pdf.cell(50, 8, t("pdf_surcharge"), "", After::Right, Align::Right);
            // The sign is turned for printing, so that a stored -50 reads as +50 and not as a plus
            // before a minus.
            pdf.fitted_cell(30, 8, "+" + money_text(-discount_val, currency), "1", After::NextLine,
                            Align::Center);
        }
        // Without this the grand total would be printed in the red or green of the row above.
        pdf.set_text_color({0, 0, 0});
    }
    pdf.ln(2);
    pdf.set_x(stat_x);
    pdf.set_font(true, 12);
    pdf.cell(50, 10, t("pdf_grand_total"), "", After::Right, Align::Right);
    pdf.set_fill_color({235, 245, 255});
    pdf.fitted_cell(30, 10, money_text(total_val, currency), "1", After::NextLine, Align::Center, true);
}

void draw_notes(PdfDocument& pdf, const std::string& lang, const std::string& notes) {
    // Trimming serves only this test; the notes themselves are drawn below as they were entered.
    if (formats::trim(notes).empty()) return;
    pdf.ln(8);
    // Leaves room for the heading and the first lines together, as the notes may start low on the
    // page after a long items table.
    if (pdf.get_y() > 240) pdf.add_page();
    pdf.set_x(10);
    pdf.set_font(true, 10);
    pdf.set_text_color({0, 0, 0});
    pdf.cell(190, 6, formats::upper(tr("notes_hint", lang)) + ":", "", After::NextLine);
    pdf.set_font(true, 10);
    pdf.set_text_color({200, 0, 0});
    pdf.multi_cell(190, 5, notes);
    pdf.set_text_color({0, 0, 0});
}

}  // namespace

// Reads the total first, then draws the sections downwards from the cursor each one leaves. The
// file is written only by output at the end, so an error thrown in a section leaves no half-made
// invoice at the target path.
void PDFInvoice::generate(const InvoiceArgs& a) {
    const std::string lang = a.my_info.language;
    const std::string system = a.my_info.tooth_system;
    auto t = [&](const std::string& key) { return tr(key, lang); };
    const std::tm now = res_.now();

    // A grand total that cannot be read is refused before anything is drawn: printing 0.00 on a
    // client's invoice would be a wrong document, not a fallback.
    const double total_val = a.total_sum.value("the invoice total");
    // Unlike the total, a discount without a value does not stop the invoice: draw_totals leaves
    // out the subtotal and discount rows.
    const std::optional<double> discount_read = a.discount_amount.read();

    const std::string invoice_number = invoice_number_text(a.inv_num, now);
    const std::string display_date = document_date_text(a.date_str, system, lang, now);

    draw_header(*this, lang, a.my_info,
                {.title = {{t("pdf_invoice_upper") + " " + invoice_number}},
                 .lab_name = a.my_info.name,
                 .column_heading = t("pdf_bill_to"),
                 .column = bill_to_column(a, lang, display_date)});
    draw_tooth_chart_section(*this, a, 0, 5);
    const std::string patient_upper = formats::upper(a.patient);
    // The rule under it is measured on the English label in every language.
    draw_patient_line(*this, formats::upper(t("patient")) + ": " + patient_upper,
                      "PATIENT: " + patient_upper);
    // The three text columns and the two amount columns add up to 190 mm (70 + 15 + 50 + 25 + 30),
    // so widening one means narrowing another.
    draw_items_table(*this, lang, a.items,
                     {.w_desc = 70,
                      .w_unit = 15,
                      .w_teeth = 50,
                      .amount_columns = {{25, t("col_price")}, {30, t("total")}},
                      .amounts = [&](const InvoiceItem& item) -> std::vector<std::string> {
                          // The price and the total are given in the order of amount_columns
                          // above, one text for each column.
                          return {money_text(item.price.value("an item's price"), a.currency),
                                  money_text(item.total.value("an item's total"), a.currency)};
                      }});
    draw_totals(*this, lang, total_val, discount_read, a.currency);
    draw_notes(*this, lang, a.notes);
    draw_payment_section(*this, t("pdf_payment_method"), a.my_info, res_, 220, 235, 4);
    output(a.output_path);
}

}  // namespace printwork
