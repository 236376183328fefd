// Queries on stored invoices: the filtered history, payment and delivery, deletion, items, notes and
// the sent mark.
#include "casestore/casestore.h"
#include "casestore/casestore_internal.h"
#include "config/config.h"
#include "config/console.h"
#include "database/queries.h"

namespace casestore {

using database::Connection;
using database::Row;
using database::Value;
using internal::text_of;

namespace {

int int_of(const Value& v) { return static_cast<int>(v.int_or(0)); }

// Whether `term` could be an internal number written as text (with or without leading zeros).
// Internal numbers are integers, so a term with any other character never equals one.
bool could_be_number_text(const std::string& term) {
    std::size_t digits_from = term[0] == '-' ? 1 : 0;
    if (digits_from >= term.size()) return false;
    for (std::size_t i = digits_from; i < term.size(); ++i)
        if (term[i] < '0' || term[i] > '9') return false;
    return true;
}

// The texts are moved out of the row's values: the whole history can be many thousand rows.
HistoryRow history_row(Row&& row) {
    std::vector<Value> v = std::move(row).release_values();
    v.resize(22);
    HistoryRow h;
    h.id = v[0].int_or(0);
    h.invoice_num = text_of(std::move(v[1]));
    h.date = text_of(std::move(v[2]));
    h.clinic = text_of(std::move(v[3]));
    h.address = text_of(std::move(v[4]));
    h.doctor = text_of(std::move(v[5]));
    h.doctor_email = text_of(std::move(v[6]));
    h.patient = text_of(std::move(v[7]));
    h.total = v[8].real_or(0.0);
    h.paid = int_of(v[9]);
    h.is_sent = int_of(v[10]);
    h.discount = v[11].real_or(0.0);
    h.expenses = v[12].real_or(0.0);
    h.technician = text_of(std::move(v[13]));
    h.notes = text_of(std::move(v[14]));
    h.currency = text_of(std::move(v[15]));
    h.date_received = text_of(std::move(v[16]));
    h.date_tryin = text_of(std::move(v[17]));
    h.date_delivered = text_of(std::move(v[18]));
    h.is_delivered = int_of(v[19]);
    h.tech_data = text_of(std::move(v[20]));
    h.paid_amount = v[21].real_or(0.0);
    return h;
}

// The columns of a HistoryRow, in its order.
constexpr const char* kHistoryColumns =
    "SELECT id, invoice_num, date, clinic, address, doctor, doctor_email, patient, total, paid, is_sent, "
    "discount, expenses, technician, notes, currency, date_received, date_tryin, date_delivered, "
    "is_delivered, tech_data, paid_amount FROM invoices";

std::optional<HistoryRow> one_invoice(const std::string& where, const database::Params& params) {
    return database::get_safe_db_connection(config::DB_HISTORY_PATH(), [&](Connection& conn) {
        auto row = conn.cursor().execute(std::string(kHistoryColumns) + where, params).fetchone();
        if (!row) return std::optional<HistoryRow>();
        return std::optional<HistoryRow>(history_row(std::move(*row)));
    });
}

}  // namespace

std::optional<HistoryRow> get_invoice(long long invoice_id) {
    return one_invoice(" WHERE id = ?", {invoice_id});
}

std::optional<HistoryRow> find_invoice_by_number(const std::string& invoice_num) {
    return one_invoice(" WHERE invoice_num = ? ORDER BY id DESC LIMIT 1", {invoice_num});
}

std::vector<HistoryRow> get_filtered_history(const HistoryFilter& filter) {
    std::string sql = " WHERE 1=1";
    database::Params params;
    const std::string& status = filter.payment_status;
    if (status == "paid")
        sql += " AND paid = 1";
    else if (status == "unpaid")
        sql += " AND paid IN (0, 2)";
    else if (status == "discount")
        sql += " AND discount > 0";
    else if (status == "surcharge")
        sql += " AND discount < 0";
    database::append_day_bounds(sql, params, filter.date_from, filter.date_to);
    if (filter.search_query) {
        for (const auto& term : database::search_terms(*filter.search_query)) {
            std::string clause = database::open_search_clause(term, params);
            // The lookup of the internal number costs one probe per row; only a term that can be
            // the text of a number can equal it.
            if (could_be_number_text(term)) {
                clause +=
                    " OR EXISTS ( SELECT 1 FROM internal_numbers inn WHERE inn.invoice_id = invoices.id AND "
                    "( printf('%03d', inn.internal_num) = ? OR CAST(inn.internal_num AS TEXT) = ? ) )";
                params.push_back(term);
                params.push_back(term);
            }
            sql += clause + " )";
        }
    }
    return database::get_safe_db_connection(config::DB_HISTORY_PATH(), [&](Connection& conn) {
        std::vector<HistoryRow> out;
        // Newest first, the later saved first among equal times. Without a search the date index
        // (which holds the id) gives that order as it is walked backwards, so nothing is sorted;
        // with one, "+date" keeps the planner from walking it, so the search scans the table in
        // storage order and sorts only what it found.
        const char* order =
            filter.search_query ? " ORDER BY +date DESC, id DESC" : " ORDER BY date DESC, id DESC";
        conn.cursor().execute_each(std::string(kHistoryColumns) + sql + order, params,
                                   [&](Row&& r) { out.push_back(history_row(std::move(r))); });
        return out;
    });
}

void update_paid_status(long long invoice_id, int new_status, double paid_amount) {
    database::get_safe_db_connection(config::DB_HISTORY_PATH(), [&](Connection& conn) {
        conn.cursor().execute("UPDATE invoices SET paid = ?, paid_amount = ? WHERE id = ?",
                              {new_status, paid_amount, invoice_id});
    });
}

void update_delivery_status(long long invoice_id, int new_status) {
    database::get_safe_db_connection(config::DB_HISTORY_PATH(), [&](Connection& conn) {
        conn.cursor().execute("UPDATE invoices SET is_delivered = ? WHERE id = ?", {new_status, invoice_id});
    });
}

void delete_invoice_record(long long invoice_id) {
    database::get_safe_db_connection(config::DB_HISTORY_PATH(), [&](Connection& conn) {
        auto cur = conn.cursor();
        cur.execute(
            "UPDATE received_orders SET status='New', invoice_saved=0, invoice_saved_at=NULL, "
            "linked_invoice_id=NULL WHERE linked_invoice_id = ?",
            {invoice_id});
        cur.execute("DELETE FROM invoices WHERE id = ?", {invoice_id});
        cur.execute("DELETE FROM internal_numbers WHERE invoice_id = ?", {invoice_id});
    });
}

std::vector<ItemRow> get_invoice_items(long long invoice_id) {
    return database::get_safe_db_connection(
        config::DB_HISTORY_PATH(),
        [&](Connection& conn) {
            std::vector<ItemRow> out;
            // The invoice writers add tech_data with their first item; items of a store that no
            // writer has touched since an upgrade read it as empty instead of failing.
            bool has_tech_data =
                internal::contains(database::table_columns(conn, "invoice_items"), "tech_data");
            auto rows =
                conn.cursor()
                    .execute(std::string("SELECT work_type, tooth_numbers, price, quantity, total_item, "
                                         "shade, teeth_dict, ") +
                                 (has_tech_data ? "tech_data" : "NULL AS tech_data") +
                                 " FROM invoice_items WHERE invoice_id = ?",
                             {invoice_id})
                    .fetchall();
            for (const Row& r : rows)
                out.push_back(
                    ItemRow{r.at(0), r.at(1), r.at(2), r.at(3), r.at(4), r.at(5), r.at(6), r.at(7)});
            return out;
        },
        {.named_rows = true});
}

std::string get_lab_notes(long long invoice_id) {
    try {
        return database::get_safe_db_connection(config::DB_HISTORY_PATH(), [&](Connection& conn) {
            auto row =
                conn.cursor().execute("SELECT lab_notes FROM invoices WHERE id = ?", {invoice_id}).fetchone();
            if (!row || !row->at(0).is_text()) return std::string();
            return row->at(0).as_text();
        });
    } catch (const std::exception& e) {
        console::line(std::string("get_lab_notes error: ") + e.what());
        return {};
    }
}

bool mark_as_sent(long long invoice_id) {
    try {
        database::get_safe_db_connection(config::DB_HISTORY_PATH(), [&](Connection& conn) {
            conn.cursor().execute("UPDATE invoices SET is_sent = 1 WHERE id = ?", {invoice_id});
        });
        return true;
    } catch (const std::exception& e) {
        console::line(std::string("Error marking as sent: ") + e.what());
        return false;
    }
}

}  // namespace casestore
