// The period report: the invoices the history screen shows, one row each with its work lines,
// then the summary figures, payment details and the QR picture.
#include <algorithm>
#include <tuple>

#include "config/console.h"
#include "formats/formats.h"
#include "printwork/printwork.h"
#include "printwork/text_rules.h"

namespace printwork {

namespace {

std::tm tm_of(const std::chrono::year_month_day& ymd) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(ymd.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    return tm;
}

std::string rendered(const std::tm& date, const std::string& system, const std::string& lang) {
    auto text = render_date(date, system, lang);
    if (!text) throw std::runtime_error("the month names cannot be read");
    return *text;
}

// A report date: "" when absent or empty, the text unchanged when it does not parse.
std::string format_pdf_date(const DateValue& dt_val, const std::string& system, const std::string& lang) {
    if (std::holds_alternative<std::monostate>(dt_val)) return "";
    if (const auto* ymd = std::get_if<std::chrono::year_month_day>(&dt_val))
        return rendered(tm_of(*ymd), system, lang);
    const std::string& text = std::get<std::string>(dt_val);
    if (text.empty()) return "";
    const std::optional<std::tm> date = parse_document_date(text);
    return date ? rendered(*date, system, lang) : text;
}

std::string work_line_text(const WorkLine& line) {
    std::string text = "  • " + formats::trim(line.work_type);
    const std::string teeth = formats::trim(line.tooth_numbers);
    if (!teeth.empty()) text += "  –  " + teeth;
    return text;
}

}  // namespace

void PDFInvoice::generate_report(const ReportArgs& a) {
    const std::string lang = a.my_info.language;
    const std::string system = a.my_info.tooth_system;
    auto t = [&](const std::string& key) { return tr(key, lang); };
    const std::tm now = res_.now();

    // Title
    add_page();
    set_font(true, 16);
    cell(190, 10, t("report_title"), "", After::NextLine, Align::Center);
    set_draw_color({180, 180, 180});
    line(10, get_y(), 200, get_y());
    ln(8);
    const double top_y = get_y();

    // An empty name counts as none here, unlike on the invoice and the work sheet.
    std::string lab_name = a.my_info.name;
    if (lab_name.empty()) lab_name = default_lab_name;
    draw_lab_block(*this, lang, a.my_info, lab_name, {50, 50, 50}, true);

    // Report details
    std::string first_day;
    std::string last_day;
    bool period_from_rows = !a.invoices.empty();
    std::optional<std::tm> earliest;
    std::optional<std::tm> latest;
    for (const ReportRow& row : a.invoices) {
        auto d = formats::parse_date(row.date.substr(0, 10), "%Y-%m-%d");
        if (!d) {
            period_from_rows = false;
            break;
        }
        std::tm tm{};
        tm.tm_year = d->year - 1900;
        tm.tm_mon = d->month - 1;
        tm.tm_mday = d->day;
        auto key = [](const std::tm& x) { return std::tuple(x.tm_year, x.tm_mon, x.tm_mday); };
        if (!earliest || key(tm) < key(*earliest)) earliest = tm;
        if (!latest || key(tm) > key(*latest)) latest = tm;
    }
    if (period_from_rows) {
        first_day = rendered(*earliest, system, lang);
        last_day = rendered(*latest, system, lang);
    } else {
        auto bound = [&](const DateValue& v) {
            const bool absent = std::holds_alternative<std::monostate>(v) ||
                                (std::holds_alternative<std::string>(v) && std::get<std::string>(v).empty());
            return absent ? std::string("N/A") : format_pdf_date(v, system, lang);
        };
        first_day = bound(a.start_date);
        last_day = bound(a.end_date);
    }
    static const std::map<std::string, std::string> filter_keys = {{"all", "all_stat"},
                                                                   {"paid", "paid_stat"},
                                                                   {"unpaid", "debt_stat"},
                                                                   {"discount", "discount_stat"},
                                                                   {"surcharge", "surcharge_stat"}};
    auto filter_it = filter_keys.find(formats::lower(a.current_payment_filter));
    const std::string filter_label = t(filter_it == filter_keys.end() ? "all_stat" : filter_it->second);

    set_y(top_y);
    set_x(115);
    set_font(true, 11);
    set_text_color({0, 0, 0});
    cell(85, 6, t("report_details"), "", After::NextLine);
    set_font(false, 10);
    set_x(115);
    cell(85, 6, t("period") + ": " + first_day + " - " + last_day, "", After::NextLine);
    set_x(115);
    cell(85, 6, t("status_filter") + ": " + formats::upper(filter_label), "", After::NextLine);
    set_x(115);
    cell(85, 6, t("total_invoices") + ": " + std::to_string(a.invoices.size()), "", After::NextLine);
    set_x(115);
    cell(85, 6, t("generated_at") + ": " + rendered(now, system, lang), "", After::NextLine);
    ln(10);

    // Table title
    set_font(true, 14);
    const std::string table_title = t("detailed_invoice_list");
    cell(190, 10, table_title, "", After::NextLine, Align::Center);
    set_draw_color({200, 200, 200});
    const double title_w = string_width(table_title);
    line(10 + (190 - title_w) / 2, get_y(), 200 - (190 - title_w) / 2, get_y());
    ln(5);

    // Table header
    const bool has_any_discounts = std::any_of(a.invoices.begin(), a.invoices.end(), [](const ReportRow& r) {
        return r.discount && *r.discount != 0;
    });
    const double w_date = 25, w_inv = 30, w_tot = 25;
    const double w_doc = has_any_discounts ? 40 : 55;
    const double w_pat = has_any_discounts ? 40 : 55;
    const double w_disc = has_any_discounts ? 30 : 0;
    auto draw_table_header = [&] {
        set_font(true, 10);
        set_fill_color({235, 235, 235});
        set_draw_color({200, 200, 200});
        cell(w_date, 10, t("date"), "1", After::Right, Align::Center, true);
        cell(w_inv, 10, t("inv_no"), "1", After::Right, Align::Center, true);
        cell(w_doc, 10, t("doctor"), "1", After::Right, Align::Center, true);
        cell(w_pat, 10, t("patient"), "1", After::Right, Align::Center, true);
        if (has_any_discounts) cell(w_disc, 10, t("table_discount"), "1", After::Right, Align::Center, true);
        cell(w_tot, 10, t("total"), "1", After::NextLine, Align::Center, true);
        set_font(false, 10);
    };
    set_line_width(initial_line_width);
    set_draw_color({200, 200, 200});
    set_fill_color({235, 235, 235});
    set_font(true, 10);
    draw_table_header();

    // The work lines of the whole period come from one query; when it fails, each invoice reports it
    // and the report goes on without work lines.
    std::map<long long, std::vector<WorkLine>> stored_lines;
    std::optional<std::string> stored_lines_error;
    if (a.history_store && !a.work_lines) {
        std::vector<long long> ids;
        ids.reserve(a.invoices.size());
        for (const ReportRow& row : a.invoices) ids.push_back(row.id);
        try {
            stored_lines = read_period_work_lines(*a.history_store, ids);
        } catch (const std::exception& e) {
            stored_lines_error = e.what();
        }
    }
    auto work_lines_of = [&](long long id) -> std::vector<WorkLine> {
        if (a.work_lines) return a.work_lines(id);
        if (stored_lines_error) throw std::runtime_error(*stored_lines_error);
        auto it = stored_lines.find(id);
        return it == stored_lines.end() ? std::vector<WorkLine>{} : it->second;
    };

    double total_sum = 0, total_discounts = 0, total_paid = 0, total_debt = 0;
    bool fill = false;
    const bool internal = a.num_mode == "internal" && !a.internal_map.empty();
    for (const ReportRow& row : a.invoices) {
        const double total = row.total;
        const double paid_amount = row.paid_amount.value_or(0);
        const double discount = row.discount.value_or(0);
        total_sum += total;
        total_discounts += discount;
        if (row.paid == 1) {
            total_paid += total;
        } else if (row.paid == 2) {
            total_paid += paid_amount;
            total_debt += total - paid_amount;
        } else {
            total_debt += total;
        }

        std::string number = row.invoice_num;
        if (internal) {
            if (auto it = a.internal_map.find(row.id); it != a.internal_map.end() && !it->second.empty())
                number = it->second;
        }

        set_font(false, 10);
        const int doc_lines = count_lines(w_doc, row.doctor);
        const int pat_lines = count_lines(w_pat, row.patient);
        int n = std::max({1, doc_lines, pat_lines});
        if (row.paid == 2) n = std::max(n, 2);
        const double row_h = 8.0 * n;
        if (get_y() + row_h > 270) {
            add_page();
            draw_table_header();
        }
        set_fill_color(fill ? Rgb{248, 248, 248} : Rgb{255, 255, 255});
        const double row_top = get_y();
        double x = 10;
        set_xy(x, row_top);
        cell(w_date, row_h, format_pdf_date(row.date, system, lang), "1", After::Right, Align::Center, fill);
        x += w_date;
        set_xy(x, row_top);
        cell(w_inv, row_h, number, "1", After::Right, Align::Center, fill);
        x += w_inv;
        // The counts of step 17 hold here: the font is still regular 10.
        const std::tuple<double, const std::string*, int> text_columns[] = {{w_doc, &row.doctor, doc_lines},
                                                                            {w_pat, &row.patient, pat_lines}};
        for (const auto& [w, text, lines] : text_columns) {
            set_xy(x, row_top);
            cell(w, row_h, "", "1", After::Right, Align::Left, fill);
            const int k = std::max(1, lines);
            set_xy(x, row_top + (row_h - 5.0 * k) / 2);
            multi_cell(w, 5, *text);
            x += w;
        }
        if (has_any_discounts) {
            set_xy(x, row_top);
            if (discount > 0) {
                set_text_color({200, 0, 0});
                fitted_cell(w_disc, row_h, "- " + amount_text(discount), "1", After::Right, Align::Right,
                            fill);
            } else if (discount < 0) {
                set_text_color({0, 120, 0});
                fitted_cell(w_disc, row_h, "+ " + amount_text(-discount), "1", After::Right, Align::Right,
                            fill);
            } else {
                set_text_color({0, 0, 0});
                cell(w_disc, row_h, "-", "1", After::Right, Align::Center, fill);
            }
            x += w_disc;
        }
        set_xy(x, row_top);
        if (row.paid == 2) {
            cell(w_tot, row_h, "", "1", After::Right, Align::Left, fill);
            set_xy(x, row_top + (row_h - 9) / 2);
            set_text_color({230, 140, 0});
            fitted_cell(w_tot - 1.5, 5, amount_text(total), "", After::Below, Align::Right);
            set_font(false, 7);
            set_text_color({0, 128, 0});
            set_x(x);
            fitted_cell(w_tot - 1.5, 4, t("paid_short") + " " + amount_text(paid_amount), "", After::Below,
                        Align::Right, false, 5);
            set_font(false, 10);
        } else {
            set_text_color(row.paid == 1 ? Rgb{0, 128, 0} : Rgb{200, 0, 0});
            fitted_cell(w_tot, row_h, amount_text(total), "1", After::NextLine, Align::Right, fill);
        }
        set_text_color({0, 0, 0});
        set_y(row_top + row_h);
        fill = !fill;

        if (!a.history_store) continue;
        try {
            const std::vector<WorkLine> lines = work_lines_of(row.id);
            for (size_t i = 0; i < lines.size(); ++i) {
                const std::string text = work_line_text(lines[i]);
                const double h = 4.5 * std::max(1, count_lines(190, text));
                if (get_y() + h > 270) {
                    add_page();
                    draw_table_header();
                }
                set_font(false, 8);
                set_text_color({70, 70, 70});
                set_fill_color({245, 246, 250});
                set_draw_color({200, 200, 200});
                set_x(10);
                multi_cell(190, 4.5, text, i == 0 ? "LRB" : "1", Align::Left, true);
                set_x(10);
            }
            set_font(false, 10);
            set_text_color({0, 0, 0});
        } catch (const std::exception& e) {
            console::line("[sub-items error] ", e.what());
        }
    }

    // Summary
    ln(5);
    set_font(true, 10);
    if (has_any_discounts && total_discounts != 0) {
        set_x(110);
        if (total_discounts > 0) {
            set_text_color({200, 0, 0});
            cell(50, 8, t("total_discounts_label"), "", After::Right, Align::Right);
            fitted_cell(30, 8, "-" + money_text(total_discounts, a.currency), "", After::NextLine,
                        Align::Right);
        } else {
            set_text_color({0, 120, 0});
            const std::string label = replace_text(
                replace_text(t("total_discounts_label"), "ЗНИЖКА", "НАДБАВКА"), "DISCOUNTS", "EXTRA");
            cell(50, 8, label, "", After::Right, Align::Right);
            fitted_cell(30, 8, "+" + money_text(-total_discounts, a.currency), "", After::NextLine,
                        Align::Right);
        }
    }
    set_x(110);
    set_text_color({0, 128, 0});
    cell(50, 8, t("total_paid_label"), "", After::Right, Align::Right);
    fitted_cell(30, 8, money_text(total_paid, a.currency), "", After::NextLine, Align::Right);
    set_x(110);
    set_text_color({200, 0, 0});
    cell(50, 8, t("total_debt_label"), "", After::Right, Align::Right);
    fitted_cell(30, 8, money_text(total_debt, a.currency), "", After::NextLine, Align::Right);
    set_draw_color({0, 0, 0});
    line(130, get_y() + 1, 200, get_y() + 1);
    ln(3);
    set_x(110);
    set_text_color({0, 0, 0});
    set_font(true, 12);
    cell(50, 10, t("pdf_grand_total"), "", After::Right, Align::Right);
    set_fill_color({230, 240, 255});
    fitted_cell(30, 10, money_text(total_sum, a.currency), "1", After::NextLine, Align::Center, true);

    draw_payment_section(*this, t("pdf_payment_method"), a.my_info, res_, 230, 230, 2);
    output(a.output_path);
}

}  // namespace printwork
