// Times one save road of the invoice editor on a history store of 100,000 invoices: the store step
// of a new invoice and the rewrite of an edited one (the save-only road), and the same store step
// followed by the number lookup and the client document (the road of the document button).
// Local mode; prints the median and the slowest of the runs.
//
//   bench_save_road [invoices] [runs] [pause_ms]   (defaults 100000, 30 and 0)
// With a pause each save comes after the store stood idle that long (a lab's pace: the logs are
// folded into the files between saves); the pause is not timed.
#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "casestore/casestore.h"
#include "config/config.h"
#include "database/database.h"
#include "database/queries.h"
#include "invoicing/publish.h"
#include "invoicing/saving.h"
#include "printwork/printwork.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Fills the store in one statement per table: invoices over five years, two items and two
// technicians' jobs each, and their internal numbers.
void fill(int count) {
    database::get_safe_db_connection(database::Stores::from_config().history(), [&](database::Connection&
                                                                                        conn) {
        auto cur = conn.cursor();
        const std::string seq =
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) ";
        cur.execute("ALTER TABLE invoice_items ADD COLUMN tech_data TEXT");
        cur.execute(
            "INSERT INTO invoices (id, invoice_num, date, clinic, address, doctor, doctor_email, patient, "
            "total, discount, currency, expenses, technician, notes, paid, paid_amount, is_sent, "
            "is_delivered, tech_data, lab_notes) " +
                seq +
                "SELECT i, printf('2%011d', i), date('2021-01-01', '+' || (i % 1800) || ' days') || ' "
                "10:00', "
                "'Smile Dent', 'Kyiv', 'Dr Oleh', 'oleh@smile.ua', 'Patient ' || i, 300, 0, '$', 0, "
                "'Ivan (Milling x2)', '', i % 3, 0, 0, 0, '', '' FROM n",
            {count});
        cur.execute("INSERT INTO internal_numbers (invoice_id, internal_num) " + seq + "SELECT i, i FROM n",
                    {count});
        cur.execute(
            "INSERT INTO invoice_items (invoice_id, work_type, tooth_numbers, quantity, price, total_item, "
            "shade, teeth_dict, tech_data) " +
                seq + "SELECT (i + 1) / 2, 'Crown', '11, 21', 2, 75, 150, '', '{\"11\": \"C\"}', '[]' FROM n",
            {count * 2});
        cur.execute(
            "INSERT INTO technician_jobs (invoice_id, tech_name, process, qty, price, is_paid_to_tech) " +
                seq + "SELECT (i + 1) / 2, 'Ivan', 'Milling', 2, 40, i % 2 FROM n",
            {count * 2});
    });
}

database::NewInvoice sample_invoice(int i) {
    database::NewInvoice inv;
    inv.clinic_info = {{"name", "Smile Dent"}, {"address", "Kyiv, Main 1"}};
    inv.doctor = "Dr Oleh";
    inv.doctor_email = "oleh@smile.ua";
    inv.patient = "Bench Patient " + std::to_string(i);
    inv.total = 430;
    inv.items = formats::json::parse(R"~([
        {"name": "Crown", "teeth": "11, 21", "teeth_dict": {"11": "C", "21": "C"}, "qty": 2, "price": 150.0,
         "total": 300.0, "shade": "", "tech_data": [{"tech": "Ivan", "proc": "Milling", "qty": "2", "price": 40.0}],
         "tech_summary": "Ivan (Milling x2 @40.0)"},
        {"name": "Inlay", "teeth": "36", "teeth_dict": {"36": "In"}, "qty": 1, "price": 130.0, "total": 130.0,
         "shade": "", "tech_data": [], "tech_summary": ""}])~");
    inv.tech_data = formats::json::parse(
        R"([{"tech": "Ivan", "proc": "Milling", "qty": "2", "price": 40.0, "service": "Crown", "item_idx": 0}])");
    inv.technician = "Ivan (Milling x2 @40.0)";
    return inv;
}

// The road of the document button on the same invoice, as the editor runs it.
invoicing::SaveSnapshot document_snapshot(int i) {
    invoicing::SaveSnapshot snap;
    snap.kind = invoicing::SaveKind::document;
    snap.record = sample_invoice(i);
    printwork::InvoiceArgs& args = snap.document;
    args.clinic_info = {"Smile Dent", "Kyiv, Main 1"};
    args.doctor = *snap.record.doctor;
    args.doctor_email = snap.record.doctor_email;
    args.patient = *snap.record.patient;
    args.items = {{"Crown", "11, 21", "2", "150.00", "300.00", ""},
                  {"Inlay", "36", "1", "130.00", "130.00", ""}};
    args.total_sum = "430.00";
    args.tech_teeth_data = printwork::TeethMap{{"11", "C"}, {"21", "C"}, {"36", "In"}};
    return snap;
}

void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-44s median %7.2f ms   slowest %7.2f ms   (%zu runs)\n", what, ms[ms.size() / 2], ms.back(),
                ms.size());
}

int pause_ms = 0;

template <class F>
std::vector<double> time_runs(int runs, F f) {
    std::vector<double> out;
    for (int i = 0; i < runs; ++i) {
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        auto t0 = Clock::now();
        f(i);
        out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    database::set_up_process_memory();  // as the programs do
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 30;
    pause_ms = argc > 3 ? std::atoi(argv[3]) : 0;
    std::string tmpl = (fs::temp_directory_path() / "bench_save_road-XXXXXX").string();
    const fs::path base = mkdtemp(tmpl.data());
    setenv("QUORVEL_BASE_DIR", base.c_str(), 1);
    config::reload();
    casestore::init_casestore(database::Stores::from_config().history(), true);
    auto t0 = Clock::now();
    fill(count);
    std::printf("store of %d invoices filled in %.1f s\n", count,
                std::chrono::duration<double>(Clock::now() - t0).count());
    const database::LabProfile lab = database::get_my_info(database::Stores::from_config().main());

    report("save only, new invoice", time_runs(runs, [](int i) {
               if (!invoicing::store_invoice(database::Stores::from_config().history(), std::nullopt,
                                             sample_invoice(i)))
                   std::exit(2);
           }));
    report("save only, edited invoice (rewrite)", time_runs(runs, [&](int i) {
               invoicing::EditedInvoice edited{count / 2 + i, "x", "2024-01-01 10:00"};
               invoicing::store_invoice(database::Stores::from_config().history(), edited, sample_invoice(i));
           }));
    report("save with document, new invoice", time_runs(runs, [&](int i) {
               const invoicing::SaveSnapshot snap = document_snapshot(i);
               const invoicing::SaveOutcome out =
                   invoicing::save_and_publish(database::Stores::from_config(), snap, lab);
               if (!out.stored() || !out.document_error.empty()) std::exit(2);
           }));
    std::error_code ec;
    fs::remove_all(base, ec);
    return 0;
}
