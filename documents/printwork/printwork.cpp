// The writer object and what it reads from the rest of the program: fonts, tooth pictures and the
// QR picture through config, and the report's work lines through the connection context.
#include "printwork/printwork.h"

#include "config/config.h"

#include "database/database.h"

#include <chrono>
#include <ctime>

namespace printwork {

namespace {

std::tm local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm;
}

}  // namespace

Resources default_resources() {
    Resources r;
    r.fonts = {config::FONT_REGULAR().string(), config::FONT_BOLD().string()};
    r.tooth_image = [](const std::string& tooth, const std::string& system) {
        return config::get_tooth_image_path(std::string_view(tooth), system);
    };
    r.qr_path = [] { return config::get_qr_path(); };
    r.now = local_now;
    return r;
}

PDFInvoice::PDFInvoice() : PDFInvoice(default_resources()) {}

PDFInvoice::PDFInvoice(Resources resources) : PdfDocument(resources.fonts), res_(std::move(resources)) {
    if (!res_.now) res_.now = local_now;
}

std::vector<WorkLine> read_work_lines(const std::string& db_path, long long invoice_id) {
    std::vector<WorkLine> lines;
    database::get_safe_db_connection(
        db_path,
        [&](database::Connection& conn) {
            for (const database::Row& r :
                 conn.execute("SELECT work_type, tooth_numbers FROM invoice_items WHERE invoice_id = ?",
                              {invoice_id})
                     .fetchall()) {
                lines.push_back({r["work_type"].text_or(""), r["tooth_numbers"].text_or("")});
            }
        },
        {.named_rows = true});
    return lines;
}

}  // namespace printwork
