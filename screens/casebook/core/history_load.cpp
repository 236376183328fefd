// The store reads of one reload of the history screen.
#include "casebook/core/history_load.h"

#include "casebook/core/folders.h"

namespace casebook {

namespace {

casestore::HistoryFilter filter_of(const HistoryQuery& q, const casestore::PaymentFilter& payment) {
    casestore::HistoryFilter f;
    f.date_from = q.date_from;
    f.date_to = q.date_to;
    if (!q.search.empty()) f.search_query = q.search;
    f.payment_status = payment;
    return f;
}

}  // namespace

CardSums load_card_sums(const HistoryQuery& query, const std::vector<HistoryRow>* rows_all_payments) {
    CardSums sums;
    for (const auto& outlay : casestore::get_outlays(query.date_from, query.date_to)) sums.outlays += outlay.amount;
    if (rows_all_payments) {
        sums.summary = summary_from_rows(*rows_all_payments, query.stage, query.today);
    } else {
        sums.summary = summary_from_rows(casestore::get_filtered_history(filter_of(query, "all")), query.stage,
                                         query.today);
    }
    return sums;
}

HistoryLoad load_history(const HistoryQuery& query, const std::filesystem::path& data_dir) {
    HistoryLoad load;
    load.rows = casestore::get_filtered_history(filter_of(query, query.payment));
    load.internal_map = casestore::get_internal_numbers_map();
    load.media = invoices_with_media(data_dir);
    bool all_payments = query.payment == "all" || query.payment.empty();
    load.sums = load_card_sums(query, all_payments ? &load.rows : nullptr);
    return load;
}

}  // namespace casebook
