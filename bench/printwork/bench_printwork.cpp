// Times the documents the users wait for: a 20-item client invoice with a tooth chart and a
// 500-invoice period report (work lines from a real history store when database is built).
// Usage: bench_printwork [output folder]  (default: a temporary folder, removed afterwards)
#include "printwork/printwork.h"

#include "database/database.h"

#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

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

printwork::Profile profile() {
    return {{"name", "Bright Smile Lab"},
            {"address", "12 Main St, Springfield"},
            {"phone", "+1 555 0100"},
            {"email", "lab@example.com"},
            {"payment", "Bank of Test SWIFT: BOFTUS33 IBAN: US00 1234"},
            {"language", "uk"},
            {"tooth_system", "ISO"}};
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

printwork::ReportArgs report(const std::string& path) {
    printwork::ReportArgs a;
    a.output_path = path;
    a.my_info = profile();
    for (int i = 1; i <= 500; ++i)
        a.invoices.push_back({i, "25010" + std::to_string(100000 + i), "2025-01-15 10:00", "Dr. Bondar",
                              "Patient " + std::to_string(i), 1000.0 + i, i % 3, i % 10 == 0 ? 50.0 : 0.0,
                              i % 3 == 2 ? 400.0 : 0.0});
    a.start_date = std::string("2025-01-01");
    a.end_date = std::string("2025-01-31");
    a.current_payment_filter = "all";
    a.currency = "₴";
    return a;
}

// The median of `runs` timed calls, in milliseconds.
double median_ms(int runs, const std::function<void()>& fn) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QTemporaryDir tmp;
    const std::string dir = argc > 1 ? argv[1] : tmp.path().toStdString();

    printwork::PDFInvoice(resources()).generate(invoice(dir + "/warmup.pdf"));  // fonts registered once
    const double inv =
        median_ms(15, [&] { printwork::PDFInvoice(resources()).generate(invoice(dir + "/invoice.pdf")); });
    std::printf("20-item invoice with tooth chart: %.1f ms (median of 15)\n", inv);

    printwork::ReportArgs plain = report(dir + "/report.pdf");
    const double rep = median_ms(5, [&] { printwork::PDFInvoice(resources()).generate_report(plain); });
    std::printf("500-invoice report without work lines: %.1f ms (median of 5)\n", rep);

    const std::string store = dir + "/Invoices_history.db";
    database::get_safe_db_connection(store, [](database::Connection& conn) {
        conn.execute(
            "CREATE TABLE IF NOT EXISTS invoice_items (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "invoice_id INTEGER, work_type TEXT, tooth_numbers TEXT)");
        conn.execute("DELETE FROM invoice_items");
        std::vector<database::Params> rows;
        for (int i = 1; i <= 500; ++i) {
            rows.push_back({i, "Zirconia crown", "11, 21"});
            rows.push_back({i, "Model", ""});
        }
        conn.executemany("INSERT INTO invoice_items (invoice_id, work_type, tooth_numbers) VALUES (?, ?, ?)",
                         rows);
    });
    printwork::ReportArgs with_lines = report(dir + "/report_lines.pdf");
    with_lines.db_path = store;
    const double rep_db =
        median_ms(5, [&] { printwork::PDFInvoice(resources()).generate_report(with_lines); });
    std::printf("500-invoice report with 1000 work lines from the history store: %.1f ms (median of 5)\n",
                rep_db);
    return 0;
}
