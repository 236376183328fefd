// The writer object and what it reads from the rest of the program: fonts, tooth pictures and the
// QR picture through config, and the report's work lines through the connection context.
#include "printwork/printwork.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "config/config.h"
#include "database/database.h"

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

std::map<long long, std::vector<WorkLine>> read_period_work_lines(const database::Store& store,
                                                                  const std::vector<long long>& invoice_ids) {
    std::map<long long, std::vector<WorkLine>> lines;
    if (invoice_ids.empty()) return lines;
    // The ids travel as one JSON list per statement. A period's items grow with the store, so they
    // are read a few thousand invoices at a time, each a block of its own: every result stays far
    // under the server's cap. Within an invoice the items come in the order of its own lookup by
    // invoice_id (the index keeps row order).
    constexpr std::size_t invoices_per_read = 2'000;
    for (std::size_t from = 0; from < invoice_ids.size(); from += invoices_per_read) {
        const std::size_t to = std::min(invoice_ids.size(), from + invoices_per_read);
        std::string ids = "[";
        for (std::size_t i = from; i < to; ++i) {
            if (ids.size() > 1) ids += ',';
            ids += std::to_string(invoice_ids[i]);
        }
        ids += ']';
        database::read_block(
            store,
            [&](database::Connection& conn) {
                conn.cursor().execute_each(
                    "SELECT invoice_id, work_type, tooth_numbers FROM invoice_items "
                    "WHERE invoice_id IN (SELECT value FROM json_each(?)) ORDER BY invoice_id, rowid",
                    {ids}, [&](database::Row&& r) {
                        lines[r["invoice_id"].int_or(0)].push_back(
                            {r["work_type"].text_or(""), r["tooth_numbers"].text_or("")});
                    });
            },
            {.named_rows = true});
    }
    return lines;
}

}  // namespace printwork
