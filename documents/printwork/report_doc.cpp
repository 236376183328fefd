// The period report: the invoices the history screen shows, one row each with its work lines,
// then the summary figures, payment details and the QR picture.
#include <algorithm>
#include <tuple>

#include "config/console.h"
#include "database/queries.h"
#include "formats/formats.h"
#include "printwork/printwork.h"
#include "printwork/sections.h"
#include "printwork/text_rules.h"

namespace printwork {

namespace {

// std::tm counts years from 1900 and months from 0, so 2025-03-07 becomes tm_year 125, tm_mon 2,
// tm_mday 7. The other fields, the weekday among them, stay zero.
std::tm tm_of(const std::chrono::year_month_day& ymd) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(ymd.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    return tm;
}

// Turns a missing result of render_date into an exception. Nothing in the report code catches it,
// so it leaves generate_report before output is reached and no file is written.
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
    // The other two alternatives have returned above, so the variant must hold a string here and
    // std::get cannot throw.
    const std::string& text = std::get<std::string>(dt_val);
    if (text.empty()) return "";
    const std::optional<std::tm> date = parse_document_date(text);
    return date ? rendered(*date, system, lang) : text;
}

// Work type " Crown " with teeth "11, 12" gives "  • Crown  –  11, 12". When the teeth are empty
// or blank the dash is left out too.
std::string work_line_text(const WorkLine& line) {
    std::string text = "  • " + formats::trim(line.work_type);
    const std::string teeth = formats::trim(line.tooth_numbers);
    if (!teeth.empty()) text += "  –  " + teeth;
    return text;
}

// Lowest y in mm that the bottom of a row or work line may reach; one ending exactly at 270 stays
// on the page. It lies above auto_break_y (287) so that the table's own test acts first: that test
// draws the heading again on the new page, which an automatic break would not do.
constexpr double row_break_y = 270;

// The period the report covers: from its rows' dates when every row has one, else the dates it
// was asked for ("N/A" for an open end).
std::pair<std::string, std::string> period_text(const ReportArgs& a, const std::string& system,
                                                const std::string& lang) {
    // Starts false for an empty list, because the loop below would then find no bad date and leave
    // earliest and latest unset.
    bool period_from_rows = !a.invoices.empty();
    std::optional<std::tm> earliest;
    std::optional<std::tm> latest;
    for (const ReportRow& row : a.invoices) {
        // The first ten characters are the date part of "%Y-%m-%d %H:%M". A shorter or empty text
        // is passed on as it is, since substr only throws when its start lies past the end.
        auto d = formats::parse_date(row.date.substr(0, 10), "%Y-%m-%d");
        // One unreadable date gives up the whole range taken from the rows, since the printed
        // period could otherwise leave that invoice out.
        if (!d) {
            period_from_rows = false;
            break;
        }
        std::tm tm{};
        tm.tm_year = d->year - 1900;
        tm.tm_mon = d->month - 1;
        tm.tm_mday = d->day;
        // Tuples compare year first, then month, then day, so 31 January (125, 0, 31) sorts before
        // 1 February (125, 1, 1).
        auto key = [](const std::tm& x) { return std::tuple(x.tm_year, x.tm_mon, x.tm_mday); };
        if (!earliest || key(tm) < key(*earliest)) earliest = tm;
        if (!latest || key(tm) > key(*latest)) latest = tm;
    }
    // Both optionals are set here: the list was not empty and the first row that parsed filled
    // them both.
    if (period_from_rows) return {rendered(*earliest, system, lang), rendered(*latest, system, lang)};
    auto bound = [&](const DateValue& v) {
        // Empty text is caught here together with an absent value, because format_pdf_date would
        // turn either into "" and the period would show a blank instead of "N/A".
        const bool absent = std::holds_alternative<std::monostate>(v) ||
                            (std::holds_alternative<std::string>(v) && std::get<std::string>(v).empty());
        return absent ? std::string("N/A") : format_pdf_date(v, system, lang);
    };
    return {bound(a.start_date), bound(a.end_date)};
}

// Maps the filter to a phrasebook key, ignoring case. An unknown filter gets the "all_stat" label
// instead of an error.
std::string filter_label(const std::string& filter, const std::string& lang) {
    static const std::map<std::string, std::string> filter_keys = {{"all", "all_stat"},
                                                                   {"paid", "paid_stat"},
                                                                   {"unpaid", "debt_stat"},
                                                                   {"discount", "discount_stat"},
                                                                   {"surcharge", "surcharge_stat"}};
    auto it = filter_keys.find(formats::lower(filter));
    return tr(it == filter_keys.end() ? "all_stat" : it->second, lang);
}

// The filter is only named here, not applied: the rows arrive already chosen, and total_invoices
// is simply their number.
std::vector<ColumnLine> details_column(const ReportArgs& a, const std::string& system,
                                       const std::string& lang, const std::tm& now) {
    auto t = [&](const std::string& key) { return tr(key, lang); };
    const auto [first_day, last_day] = period_text(a, system, lang);
    return {{t("period") + ": " + first_day + " - " + last_day},
            {t("status_filter") + ": " + formats::upper(filter_label(a.current_payment_filter, lang))},
            {t("total_invoices") + ": " + std::to_string(a.invoices.size())},
            {t("generated_at") + ": " + rendered(now, system, lang)}};
}

// The work lines of the whole period come from one query; when it fails, each invoice reports it
// and the report goes on without work lines.
class WorkLines {
  public:
    // Runs the query only when there is a store and no replacement reader; with a reader, of()
    // asks it invoice by invoice. The object keeps a reference to the arguments, so they must
    // outlive it.
    explicit WorkLines(const ReportArgs& a) : a_(a) {
        if (!a.history_store || a.work_lines) return;
        std::vector<long long> ids;
        ids.reserve(a.invoices.size());
        for (const ReportRow& row : a.invoices) ids.push_back(row.id);
        // The error is kept as text because the constructor runs outside the try block of
        // draw_work_lines. Thrown from here it would end the report; thrown again by of(), it
        // costs only the work lines.
        try {
            stored_ = read_period_work_lines(*a.history_store, ids);
        } catch (const std::exception& e) {
            error_ = e.what();
        }
    }
    // Depends on the store alone, so a work_lines reader given without a history_store is never
    // called.
    bool wanted() const { return a_.history_store.has_value(); }
    std::vector<WorkLine> of(long long id) const {
        if (a_.work_lines) return a_.work_lines(id);
        if (error_) throw std::runtime_error(*error_);
        auto it = stored_.find(id);
        // An invoice without items has no entry in the map, so a missing id means an empty list
        // and not an error.
        return it == stored_.end() ? std::vector<WorkLine>{} : it->second;
    }

  private:
    const ReportArgs& a_;
    std::map<long long, std::vector<WorkLine>> stored_;
    std::optional<std::string> error_;
};

// The sums of the summary block.
// Each amount in whole kopecks, rounded once, summed as integers (as the stores' sums are).
struct Totals {
    long long sum = 0, discounts = 0, paid = 0, debt = 0;

    // Each branch keeps paid + debt equal to sum. A paid row of 100.50 and a partly paid one of
    // 200.00 with 50.00 received give sum 30050, paid 15050 and debt 15000. paid_amount counts
    // only for status 2; when it is absent there, the whole total is debt.
    void add(const ReportRow& row) {
        const long long total = database::kopecks(row.total);
        const long long paid_amount = database::kopecks(row.paid_amount.value_or(0));
        sum += total;
        // Signed on purpose: a discount of 5.00 and a surcharge of -2.00 leave 300, and the sign
        // of the final sum picks the summary's label.
        discounts += database::kopecks(row.discount.value_or(0));
        if (row.paid == 1) {
            paid += total;
        } else if (row.paid == 2) {
            paid += paid_amount;
            debt += total - paid_amount;
        } else {
            debt += total;
        }
    }
};

// The invoice table: its columns (a discount column only when a row has one), its heading drawn
// again on every new page, and one row per invoice with its work lines below it.
class InvoiceTable {
  public:
    InvoiceTable(PdfDocument& pdf, const ReportArgs& a, const std::string& system, const std::string& lang)
        : pdf_(pdf), a_(a), system_(system), lang_(lang) {
        // Rows with an absent or zero discount do not bring the column in; a surcharge does, as it
        // is a negative discount.
        has_discounts_ = std::any_of(a.invoices.begin(), a.invoices.end(),
                                     [](const ReportRow& r) { return r.discount && *r.discount != 0; });
        // Both layouts fill the 190 mm between the margins: 25 + 30 + 55 + 55 + 25 without the
        // discount column, 25 + 30 + 40 + 40 + 30 + 25 with it. A change to one width must be
        // balanced by another.
        w_doc_ = has_discounts_ ? 40 : 55;
        w_pat_ = has_discounts_ ? 40 : 55;
        w_disc_ = has_discounts_ ? 30 : 0;
        internal_numbers_ = a.num_mode == "internal" && !a.internal_map.empty();
    }

    bool has_discounts() const { return has_discounts_; }

    void draw_title() {
        pdf_.ln(10);
        pdf_.set_font(true, 14);
        const std::string table_title = tr("detailed_invoice_list", lang_);
        pdf_.cell(190, 10, table_title, "", After::NextLine, Align::Center);
        pdf_.set_draw_color({200, 200, 200});
        // Measured while bold 14 is still selected, since string_width uses the current font. A
        // title 60 mm wide gets its underline from x = 75 to x = 135, just under the centred text.
        const double title_w = pdf_.string_width(table_title);
        pdf_.line(10 + (190 - title_w) / 2, pdf_.get_y(), 200 - (190 - title_w) / 2, pdf_.get_y());
        pdf_.ln(5);
        pdf_.set_line_width(PdfDocument::initial_line_width);
    }

    // Also called in the middle of a row or work line after a page break. It leaves regular 10 pt
    // and its own fill and draw colours behind, so callers must set their colours after it, not
    // before.
    void draw_heading() {
        auto t = [&](const std::string& key) { return tr(key, lang_); };
        pdf_.set_font(true, 10);
        pdf_.set_fill_color({235, 235, 235});
        pdf_.set_draw_color({200, 200, 200});
        pdf_.cell(w_date_, 10, t("date"), "1", After::Right, Align::Center, true);
        pdf_.cell(w_inv_, 10, t("inv_no"), "1", After::Right, Align::Center, true);
        pdf_.cell(w_doc_, 10, t("doctor"), "1", After::Right, Align::Center, true);
        pdf_.cell(w_pat_, 10, t("patient"), "1", After::Right, Align::Center, true);
        if (has_discounts_)
            pdf_.cell(w_disc_, 10, t("table_discount"), "1", After::Right, Align::Center, true);
        pdf_.cell(w_tot_, 10, t("total"), "1", After::NextLine, Align::Center, true);
        pdf_.set_font(false, 10);
    }

    // Measures first, then breaks the page if needed, then draws, so a row is never started on one
    // page and continued on the next by this code. Cells are placed by explicit x and row_top, not
    // by where the previous cell left the cursor.
    void draw_row(const ReportRow& row, bool fill) {
        // Must come before count_lines, which breaks the text in the current font.
        pdf_.set_font(false, 10);
        const int doc_lines = pdf_.count_lines(w_doc_, row.doctor);
        const int pat_lines = pdf_.count_lines(w_pat_, row.patient);
        int n = std::max({1, doc_lines, pat_lines});
        // A partly paid total prints two lines of 5 and 4 mm, which do not fit in a single 8 mm
        // row.
        if (row.paid == 2) n = std::max(n, 2);
        const double row_h = 8.0 * n;
        // A doctor's name on three lines makes the row 24 mm high; at y = 250 it would end at 274,
        // so it moves to a new page.
        if (pdf_.get_y() + row_h > row_break_y) {
            pdf_.add_page();
            draw_heading();
        }
        pdf_.set_fill_color(fill ? Rgb{248, 248, 248} : Rgb{255, 255, 255});
        // Read only after the possible page break, which changes y.
        const double row_top = pdf_.get_y();
        double x = 10;
        pdf_.set_xy(x, row_top);
        pdf_.cell(w_date_, row_h, format_pdf_date(row.date, system_, lang_), "1", After::Right, Align::Center,
                  fill);
        x += w_date_;
        pdf_.set_xy(x, row_top);
        pdf_.cell(w_inv_, row_h, number_of(row), "1", After::Right, Align::Center, fill);
        x += w_inv_;
        // The line counts above hold here: the font is still regular 10.
        const std::tuple<double, const std::string*, int> text_columns[] = {
            {w_doc_, &row.doctor, doc_lines}, {w_pat_, &row.patient, pat_lines}};
        for (const auto& [w, text, lines] : text_columns) {
            pdf_.set_xy(x, row_top);
            // The frame is drawn as an empty cell of full row height, because multi_cell would
            // draw its borders only around its own lines. The text goes on top, centred: in a 24
            // mm row one line starts 9.5 mm down and three lines start 4.5 mm down.
            pdf_.cell(w, row_h, "", "1", After::Right, Align::Left, fill);
            const int k = std::max(1, lines);
            pdf_.set_xy(x, row_top + (row_h - 5.0 * k) / 2);
            pdf_.multi_cell(w, 5, *text);
            x += w;
        }
        if (has_discounts_) {
            pdf_.set_xy(x, row_top);
            draw_discount_cell(row.discount.value_or(0), row_h, fill);
            x += w_disc_;
        }
        pdf_.set_xy(x, row_top);
        draw_total_cell(row, x, row_top, row_h, fill);
        pdf_.set_text_color({0, 0, 0});
        // The total cell leaves the cursor in different places for partly paid and other rows, so
        // it is set here to the left margin just below the row.
        pdf_.set_y(row_top + row_h);
    }

    // The invoice's work lines, small and grey below its row; a failed read leaves them out.
    void draw_work_lines(const WorkLines& work_lines, long long invoice_id) {
        try {
            const std::vector<WorkLine> lines = work_lines.of(invoice_id);
            for (size_t i = 0; i < lines.size(); ++i) {
                const std::string text = work_line_text(lines[i]);
                const double h = 4.5 * std::max(1, pdf_.count_lines(190, text));
                if (pdf_.get_y() + h > row_break_y) {
                    pdf_.add_page();
                    draw_heading();
                }
                pdf_.set_font(false, 8);
                pdf_.set_text_color({70, 70, 70});
                pdf_.set_fill_color({245, 246, 250});
                pdf_.set_draw_color({200, 200, 200});
                pdf_.set_x(10);
                // The first line leaves out its top border because the row or heading directly
                // above has already drawn that edge.
                pdf_.multi_cell(190, 4.5, text, i == 0 ? "LRB" : "1", Align::Left, true);
                pdf_.set_x(10);
            }
            pdf_.set_font(false, 10);
            // The next row's date and number cells set no text colour of their own and would
            // otherwise print in grey.
            pdf_.set_text_color({0, 0, 0});
        } catch (const std::exception& e) {
            console::line("[sub-items error] ", e.what());
        }
    }

  private:
    // Falls back to the invoice's own number when the map has no entry for it or an empty one, so
    // internal and external numbers can stand in the same table.
    std::string number_of(const ReportRow& row) const {
        if (internal_numbers_) {
            if (auto it = a_.internal_map.find(row.id); it != a_.internal_map.end() && !it->second.empty())
                return it->second;
        }
        return row.invoice_num;
    }

    // The sign is written as text and the amount is made positive: -50 prints as "+ 50.00" in
    // green, 50 as "- 50.00" in red. Zero, which also stands for an absent discount, prints a
    // centred "-".
    void draw_discount_cell(double discount, double row_h, bool fill) {
        if (discount > 0) {
            pdf_.set_text_color({200, 0, 0});
            pdf_.fitted_cell(w_disc_, row_h, "- " + amount_text(discount), "1", After::Right, Align::Right,
                             fill);
        } else if (discount < 0) {
            pdf_.set_text_color({0, 120, 0});
            pdf_.fitted_cell(w_disc_, row_h, "+ " + amount_text(-discount), "1", After::Right, Align::Right,
                             fill);
        } else {
            pdf_.set_text_color({0, 0, 0});
            pdf_.cell(w_disc_, row_h, "-", "1", After::Right, Align::Center, fill);
        }
    }

    // Paid in green, unpaid in red; a partly paid total in orange with the paid amount below it.
    void draw_total_cell(const ReportRow& row, double x, double row_top, double row_h, bool fill) {
        if (row.paid == 2) {
            pdf_.cell(w_tot_, row_h, "", "1", After::Right, Align::Left, fill);
            // 9 is the height of the two text lines, 5 + 4, so in a 16 mm row they start 3.5 mm
            // below its top.
            pdf_.set_xy(x, row_top + (row_h - 9) / 2);
            pdf_.set_text_color({230, 140, 0});
            pdf_.fitted_cell(w_tot_ - 1.5, 5, amount_text(row.total), "", After::Below, Align::Right);
            pdf_.set_font(false, 7);
            pdf_.set_text_color({0, 128, 0});
            pdf_.set_x(x);
            // Starts from 7 pt, so it passes 5 as the smallest size; the default limit of 6 would
            // leave little room to shrink.
            pdf_.fitted_cell(w_tot_ - 1.5, 4,
                             tr("paid_short", lang_) + " " + amount_text(row.paid_amount.value_or(0)), "",
                             After::Below, Align::Right, false, 5);
            pdf_.set_font(false, 10);
        } else {
            // Any status other than 1 or 2 is shown as unpaid, matching the last branch of
            // Totals::add.
            pdf_.set_text_color(row.paid == 1 ? Rgb{0, 128, 0} : Rgb{200, 0, 0});
            pdf_.fitted_cell(w_tot_, row_h, amount_text(row.total), "1", After::NextLine, Align::Right, fill);
        }
    }

    PdfDocument& pdf_;
    const ReportArgs& a_;
    const std::string& system_;
    const std::string& lang_;
    bool has_discounts_ = false;
    bool internal_numbers_ = false;
    const double w_date_ = 25, w_inv_ = 30, w_tot_ = 25;
    double w_doc_ = 55, w_pat_ = 55, w_disc_ = 0;
};

void draw_summary(PdfDocument& pdf, const std::string& lang, const Totals& totals, bool has_discounts,
                  const std::string& currency) {
    auto t = [&](const std::string& key) { return tr(key, lang); };
    pdf.ln(5);
    pdf.set_font(true, 10);
    // Discounts and surcharges can cancel out, for example 50 and -50. The table then has its
    // discount column, but the summary prints no line for it.
    if (has_discounts && totals.discounts != 0) {
        pdf.set_x(110);
        if (totals.discounts > 0) {
            pdf.set_text_color({200, 0, 0});
            pdf.cell(50, 8, t("total_discounts_label"), "", After::Right, Align::Right);
            pdf.fitted_cell(30, 8, "-" + money_text(database::money_of(totals.discounts), currency), "",
                            After::NextLine, Align::Right);
        } else {
            pdf.set_text_color({0, 120, 0});
            // There is no separate phrase for surcharges here: the label is made by swapping the
            // capitalised word inside the translated discount label, so rewording that phrase can
            // stop the swap from working.
            const std::string label = replace_text(
                replace_text(t("total_discounts_label"), "ЗНИЖКА", "НАДБАВКА"), "DISCOUNTS", "EXTRA");
            pdf.cell(50, 8, label, "", After::Right, Align::Right);
            pdf.fitted_cell(30, 8, "+" + money_text(database::money_of(-totals.discounts), currency), "",
                            After::NextLine, Align::Right);
        }
    }
    pdf.set_x(110);
    pdf.set_text_color({0, 128, 0});
    pdf.cell(50, 8, t("total_paid_label"), "", After::Right, Align::Right);
    pdf.fitted_cell(30, 8, money_text(database::money_of(totals.paid), currency), "", After::NextLine,
                    Align::Right);
    pdf.set_x(110);
    pdf.set_text_color({200, 0, 0});
    pdf.cell(50, 8, t("total_debt_label"), "", After::Right, Align::Right);
    pdf.fitted_cell(30, 8, money_text(database::money_of(totals.debt), currency), "", After::NextLine,
                    Align::Right);
    pdf.set_draw_color({0, 0, 0});
    pdf.line(130, pdf.get_y() + 1, 200, pdf.get_y() + 1);
    pdf.ln(3);
    pdf.set_x(110);
    pdf.set_text_color({0, 0, 0});
    pdf.set_font(true, 12);
    pdf.cell(50, 10, t("pdf_grand_total"), "", After::Right, Align::Right);
    pdf.set_fill_color({230, 240, 255});
    pdf.fitted_cell(30, 10, money_text(database::money_of(totals.sum), currency), "1", After::NextLine,
                    Align::Center, true);
}

}  // namespace

void PDFInvoice::generate_report(const ReportArgs& a) {
    const std::string lang = a.my_info.language;
    const std::string system = a.my_info.tooth_system;
    const std::tm now = res_.now();

    // An empty name counts as none here, unlike on the invoice and the work sheet.
    const std::string lab_name = a.my_info.name.empty() ? std::string(default_lab_name) : a.my_info.name;
    draw_header(*this, lang, a.my_info,
                {.title = {{tr("report_title", lang)}},
                 .lab_name = lab_name,
                 .lab_color = {50, 50, 50},
                 .column_heading = tr("report_details", lang),
                 .column = details_column(a, system, lang, now)});

    InvoiceTable table(*this, a, system, lang);
    table.draw_title();
    table.draw_heading();
    // Built once before the loop, so that the stored items of the whole period are read together
    // and not once per row.
    const WorkLines work_lines(a);
    Totals totals;
    bool fill = false;
    for (const ReportRow& row : a.invoices) {
        totals.add(row);
        table.draw_row(row, fill);
        // Shading alternates per invoice; work lines have their own fill and do not affect it.
        fill = !fill;
        if (work_lines.wanted()) table.draw_work_lines(work_lines, row.id);
    }
    draw_summary(*this, lang, totals, table.has_discounts(), a.currency);
    draw_payment_section(*this, tr("pdf_payment_method", lang), a.my_info, res_, 230, 230, 2);
    // Comes last, so an exception from any earlier step leaves an existing file at this path as it
    // was.
    output(a.output_path);
}

}  // namespace printwork
