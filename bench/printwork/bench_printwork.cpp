// Times the documents the users wait for: a 20-item client invoice with a tooth chart, and one
// month's period report with its work lines read from history stores of 10k, 100k and 1M invoices.
// The report stands beside its direct cost: the month's work lines read by one query on an open
// sqlite3 connection and the same texts written with a bare QPdfWriter, the two timed in turns.
// Usage: bench_printwork [size...] [--out folder]  (default: all three sizes, a temporary folder)
#include <QBuffer>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <cstdio>
#include <map>

#include "bench_store.h"
#include "casestore/casestore.h"
#include "database/database.h"
#include "printwork/printwork.h"

namespace {

printwork::Resources resources() {
    printwork::Resources r;
    r.fonts = {QUORVEL_SOURCE_DIR "/assets/DejaVuSans.ttf",
               QUORVEL_SOURCE_DIR "/assets/DejaVuSansMono-Bold.ttf"};
    // The shipped pictures are named by FDI number; the bench's chart uses FDI keys.
    r.tooth_image = [](const std::string& tooth, const std::string&) -> std::optional<std::string> {
        const std::string p = QUORVEL_SOURCE_DIR "/assets/teeth/" + tooth + ".png";
        if (QFile::exists(QString::fromStdString(p))) return p;
        return std::nullopt;
    };
    r.qr_path = [] { return std::optional<std::string>(); };
    return r;
}

database::LabProfile profile() {
    return {.name = "Bright Smile Lab",
            .address = "12 Main St, Springfield",
            .phone = "+1 555 0100",
            .email = "lab@example.com",
            .payment = "Bank of Test SWIFT: BOFTUS33 IBAN: US00 1234",
            .language = "uk",
            .tooth_system = "ISO"};
}

printwork::InvoiceArgs invoice(const std::string& path) {
    printwork::InvoiceArgs a;
    a.output_path = path;
    a.my_info = profile();
    a.clinic_info = {"Smile_Dent", "5 Clinic Rd"};
    a.doctor = "Dr. Ivanenko";
    a.doctor_email = "doc@clinic.com";
    a.patient = "Petrenko Olena";
    for (int i = 0; i < 20; ++i)
        a.items.push_back({"Zirconia crown on implant, anatomic, type " + std::to_string(i), "11, 12, 21, 22",
                           "4", 250.0, 1000.0, R"({"cervical": "A2", "body": "A3", "transparency": "Так"})"});
    a.total_sum = 19500.0;
    a.discount_amount = 500.0;
    a.date_str = "2025-03-07 14:30";
    a.date_received = "01.03.2025";
    a.notes = "Handle with care";
    a.tech_teeth_data = printwork::TeethMap{{"11", "C"}, {"12", "C"}, {"21", "X"}, {"22", "Br"}, {"46", "i"}};
    return a;
}

// The direct cost of the report: one query for the month's work lines on an open connection, then
// the same texts (row cells and work lines, 8 mm rows and 4.5 mm lines, a new page below 270 mm)
// drawn with QPdfWriter and QPainter in the documents' fonts, written to `path`.
void direct_report(bench::Stmt& lines_query, const std::vector<printwork::ReportRow>& rows,
                   const std::string& path) {
    std::map<long long, std::vector<std::string>> lines;
    lines_query.run([&](sqlite3_stmt* s) {
        const auto* work = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
        const auto* teeth = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
        std::string text = std::string("  • ") + (work ? work : "");
        if (teeth && *teeth) text += std::string("  –  ") + teeth;
        lines[sqlite3_column_int64(s, 0)].push_back(std::move(text));
    });
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setResolution(600);
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0),
                                     QPageLayout::Millimeter));
    QPainter p(&writer);
    const double px = 600 / 25.4;
    QFont regular(QStringLiteral("DejaVu Sans"));
    regular.setPointSizeF(10);
    QFont small = regular;
    small.setPointSizeF(8);
    double y = 60;
    auto room = [&](double h) {
        if (y + h > 270) {
            writer.newPage();
            y = 10;
        }
    };
    char total[32];
    for (const auto& row : rows) {
        room(8);
        p.setFont(regular);
        std::snprintf(total, sizeof total, "%.2f", row.total);
        const std::pair<double, const std::string*> cells[] = {
            {12, &row.date}, {37, &row.invoice_num}, {67, &row.doctor}, {122, &row.patient}};
        for (const auto& [x, text] : cells)
            p.drawText(QPointF(x * px, (y + 5.5) * px), QString::fromStdString(*text));
        p.drawText(QPointF(178 * px, (y + 5.5) * px), QString::fromLatin1(total));
        y += 8;
        p.setFont(small);
        for (const std::string& line : lines[row.id]) {
            room(4.5);
            p.drawText(QPointF(11 * px, (y + 3.2) * px), QString::fromStdString(line));
            y += 4.5;
        }
    }
    p.end();
    QFile out(QString::fromStdString(path));
    out.open(QIODevice::WriteOnly);
    out.write(buffer.data());
}

void run_size(long long count, const std::string& out_dir) {
    const auto dir = bench::data_folder_with_store(count, "printwork");
    casestore::HistoryFilter month;
    month.date_from = formats::DateTime{2023, 3, 1};
    month.date_to = formats::DateTime{2023, 3, 31};
    printwork::ReportArgs args;
    args.my_info = profile();
    for (const auto& h : casestore::get_filtered_history(database::Stores::from_config().history(), month))
        args.invoices.push_back(printwork::to_report_row(h));
    args.start_date = std::string("2023-03-01");
    args.end_date = std::string("2023-03-31");
    args.currency = "₴";
    args.history_store = database::Stores::from_config().history();
    args.output_path = out_dir + "/report-" + bench::size_label(count) + ".pdf";
    std::printf("%s invoices, one month of %zu invoices:\n", bench::size_label(count).c_str(),
                args.invoices.size());

    const int runs = count >= 1000000 ? 3 : 5;
    bench::Db db(config::DB_HISTORY_PATH());
    database::prepare_connection(db.get());
    bench::Stmt lines(
        db,
        "SELECT i.invoice_id, i.work_type, i.tooth_numbers FROM invoice_items i JOIN invoices v "
        "ON v.id = i.invoice_id WHERE v.date >= '2023-03-01' AND v.date < '2023-04-01' "
        "ORDER BY i.invoice_id, i.rowid");
    const std::string direct_path = out_dir + "/direct-" + bench::size_label(count) + ".pdf";
    const auto report = bench::paired_median_ms(
        runs, [&] { printwork::PDFInvoice(resources()).generate_report(args); },
        [&] { direct_report(lines, args.invoices, direct_path); });
    bench::print_row("period report with work lines", report.ours, report.direct);
    std::error_code ec;
    bench::fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
    database::set_up_process_memory();  // as the programs do
    QGuiApplication app(argc, argv);
    QTemporaryDir tmp;
    std::string dir = tmp.path().toStdString();
    std::vector<std::string> size_args;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--out" && i + 1 < argc)
            dir = argv[++i];
        else
            size_args.push_back(argv[i]);
    }
    QFontDatabase::addApplicationFont(QUORVEL_SOURCE_DIR "/assets/DejaVuSans.ttf");

    printwork::PDFInvoice(resources()).generate(invoice(dir + "/warmup.pdf"));  // fonts registered once
    // The invoice beside the same invoice without its chart, in turns: what the chart and its
    // pictures add.
    printwork::InvoiceArgs no_chart = invoice(dir + "/invoice-text.pdf");
    no_chart.tech_teeth_data = std::nullopt;
    const auto inv = bench::paired_median_ms(
        15, [&] { printwork::PDFInvoice(resources()).generate(invoice(dir + "/invoice.pdf")); },
        [&] { printwork::PDFInvoice(resources()).generate(no_chart); });
    std::printf(
        "20-item invoice with tooth chart: %.1f ms, without the chart %.1f ms (x%.1f, medians of 15)\n",
        inv.ours, inv.direct, inv.direct > 0 ? inv.ours / inv.direct : 0.0);

    std::vector<char*> sizes_argv{argv[0]};
    for (auto& s : size_args) sizes_argv.push_back(s.data());
    for (long long count : bench::sizes_from(static_cast<int>(sizes_argv.size()), sizes_argv.data()))
        run_size(count, dir);
    return 0;
}
