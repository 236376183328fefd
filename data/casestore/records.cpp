// Queries on stored invoices: the filtered history, payment and delivery, deletion, items, notes and
// the sent mark.
#include <algorithm>

#include "casestore/casestore.h"
#include "casestore/casestore_internal.h"
#include "config/config.h"
#include "config/console.h"
#include "database/queries.h"
#include "database/write_outcome.h"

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
HistoryRow history_row(std::vector<Value>&& v) {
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

// The columns of a list row. The discount column is the one every reader shows
// (database::read_shown_discount_sql), not the cell.
std::string row_columns(const database::Store& store) {
    return "SELECT id, invoice_num, date, clinic, address, doctor, doctor_email, patient, total, paid, "
           "is_sent, " +
           database::read_shown_discount_sql(internal::shown_discount_source(store)) +
           ", expenses, technician, notes, currency, date_received, date_tryin, date_delivered, "
           "is_delivered, tech_data, paid_amount";
}

// The condition of a payment filter, empty for one that filters nothing.
std::string payment_condition(const database::Store& store, const PaymentFilter& status) {
    if (status == "paid") return "paid = 1";
    if (status == "unpaid") return "paid IN (0, 2)";
    const database::DiscountSource source = internal::shown_discount_source(store);
    if (status == "discount") return database::shown_discount_condition_sql(source, ">");
    if (status == "surcharge") return database::shown_discount_condition_sql(source, "<");
    return {};
}

// The WHERE clause of the list: the period, the search terms and the stage; the payment filter
// only when `with_payment`. The one owner of what the list, its pages and its sums select.
std::string list_where(const database::Store& store, const HistoryFilter& filter, database::Params& params,
                       bool with_payment, bool fold = false) {
    std::string sql = " WHERE 1=1";
    if (with_payment) {
        std::string payment = payment_condition(store, filter.payment_status);
        if (!payment.empty()) sql += " AND " + payment;
    }
    database::append_day_bounds(sql, params, filter.date_from, filter.date_to);
    if (filter.search_query) {
        for (const auto& term : database::search_terms(*filter.search_query)) {
            std::string clause =
                database::open_search_clause(fold ? database::Store::local(store.path) : store, term, params);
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
    if (filter.stage) sql += stage_filter_clause(*filter.stage, filter.today, params);
    if (filter.work_of) {
        // As the salary reads a technicians' text: the name anywhere in it (a text that is no text
        // read as its text form; none as empty, which holds only an empty name).
        sql +=
            " AND (EXISTS (SELECT 1 FROM technician_jobs j WHERE j.invoice_id = invoices.id AND "
            "j.tech_name = ?) OR instr(IFNULL(technician, ''), ?) > 0 OR ? = '')";
        params.insert(params.end(), {*filter.work_of, *filter.work_of, *filter.work_of});
    }
    return sql;
}

// The list's WHERE clause after a slice's own condition (whose bounds come first): " AND " and the
// clause of list_where, whose values follow the slice's.
std::string after_slice(const std::string& where) {
    static const std::string lead = " WHERE ";
    return " AND " + (where.starts_with(lead) ? where.substr(lead.size()) : where);
}

// The list's filter after a slice's own condition, in the two forms a block may run: a client's
// ordinary block searches by LIKE (an older server may lack qv_search); a local block, and a client's
// block in a snapshot (every server that reads in snapshots offers qv_search), fold by qv_search.
class ListFilter {
  public:
    ListFilter(const database::Store& store, const HistoryFilter& filter, bool with_payment) {
        plain_.clause = after_slice(list_where(store, filter, plain_.params, with_payment));
        if (store.client())
            folded_.clause = after_slice(list_where(store, filter, folded_.params, with_payment, true));
    }
    // The clause and its values for a block on `conn`.
    const std::string& clause(const Connection& conn) const { return of(conn).clause; }
    const database::Params& params(const Connection& conn) const { return of(conn).params; }

  private:
    struct Form {
        std::string clause;
        database::Params params;
    };
    const Form& of(const Connection& conn) const {
        return conn.is_remote() && conn.in_snapshot() && !folded_.clause.empty() ? folded_ : plain_;
    }
    Form plain_, folded_;
};

// One invoice by the condition `where`, nullopt when none matches.
std::optional<HistoryRow> one_invoice(const database::Store& store, const std::string& where,
                                      const database::Params& params) {
    return database::read_block(store, [&](Connection& conn) {
        auto row = conn.cursor().execute(row_columns(store) + " FROM invoices" + where, params).fetchone();
        if (!row) return std::optional<HistoryRow>();
        return std::optional<HistoryRow>(history_row(std::move(*row).release_values()));
    });
}

// Whether `sql` (a SELECT of one row) finds a row: what the answer of a write's unknown outcome is.
std::optional<std::monostate> holds(Connection& conn, const std::string& sql,
                                    const database::Params& params) {
    if (!conn.cursor().execute(sql, params).fetchone()) return std::nullopt;
    return std::monostate{};
}

}  // namespace

// The day's text cut and read in nested selects, so each step is worked out once per row.
std::string stage_day_sql(std::string_view column, bool year_first_too) {
    // Unicode White_Space and the separators 0x1C-0x1F, as the screen trims typed text.
    static const std::string spaces =
        "char(9, 10, 11, 12, 13, 28, 29, 30, 31, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, "
        "8198, "
        "8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)";
    static const std::string dmy =
        "(t GLOB '[0-9].[0-9].[0-9][0-9][0-9][0-9]' OR t GLOB '[0-9][0-9].[0-9].[0-9][0-9][0-9][0-9]' OR "
        "t GLOB '[0-9].[0-9][0-9].[0-9][0-9][0-9][0-9]' OR t GLOB "
        "'[0-9][0-9].[0-9][0-9].[0-9][0-9][0-9][0-9]')";
    static const std::string all_ymd =
        "(t GLOB '[0-9][0-9][0-9][0-9]-[0-9]-[0-9]' OR t GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9]' OR "
        "t GLOB '[0-9][0-9][0-9][0-9]-[0-9]-[0-9][0-9]' OR t GLOB "
        "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]')";
    const std::string ymd = year_first_too ? all_ymd : std::string("0");
    return "(SELECT CASE WHEN y >= 1 AND m BETWEEN 1 AND 12 AND d >= 1 AND d <= CASE WHEN m = 2 THEN 28 + "
           "((y % 4 = 0 AND y % 100 <> 0) OR y % 400 = 0) WHEN m IN (4, 6, 9, 11) THEN 30 ELSE 31 END "
           "THEN y * 10000 + m * 100 + d END FROM (SELECT "
           "CASE WHEN dmy THEN CAST(substr(t, length(t) - 3) AS INTEGER) WHEN ymd THEN CAST(substr(t, 1, 4) "
           "AS "
           "INTEGER) END AS y, "
           "CASE WHEN dmy THEN CAST(substr(t, instr(t, '.') + 1) AS INTEGER) WHEN ymd THEN CAST(substr(t, 6) "
           "AS "
           "INTEGER) END AS m, "
           "CASE WHEN dmy THEN CAST(t AS INTEGER) WHEN ymd THEN CAST(substr(t, 6 + instr(substr(t, 6), '-')) "
           "AS "
           "INTEGER) END AS d "
           "FROM (SELECT t, " +
           dmy + " AS dmy, " + ymd + " AS ymd FROM (SELECT substr(trim(" + std::string(column) + ", " +
           spaces + "), 1, 10) AS t))))";
}

std::string stage_filter_clause(std::string_view stage, const formats::DateTime& today,
                                database::Params& params) {
    long long today_key = today.year * 10000LL + today.month * 100LL + today.day;
    auto reached = [&](const char* column) {
        params.push_back(today_key);
        return "COALESCE(" + stage_day_sql(column) + " <= ?, 0)";
    };
    // An integer 1 or a real whose whole part is 1, as the screen reads the flag.
    std::string sql =
        " AND (CASE WHEN typeof(is_delivered) IN ('integer', 'real') AND CAST(is_delivered AS INTEGER) = 1 "
        "THEN 'delivered'";
    sql += " WHEN " + reached("date_delivered") + " THEN 'delivery'";
    sql += " WHEN " + reached("date_tryin") + " THEN 'tryin'";
    sql += " WHEN " + reached("date_received") + " THEN 'received'";
    sql += " ELSE 'pending' END) = ?";
    params.push_back(std::string(stage));
    return sql;
}

std::optional<HistoryRow> get_invoice(const database::Store& store, long long invoice_id) {
    return one_invoice(store, " WHERE id = ?", {invoice_id});
}

std::optional<HistoryRow> find_invoice_by_number(const database::Store& store,
                                                 const std::string& invoice_num) {
    return one_invoice(store, " WHERE invoice_num = ? ORDER BY id DESC LIMIT 1", {invoice_num});
}

std::vector<HistoryRow> get_filtered_history(const database::Store& store, const HistoryFilter& filter,
                                             const database::PageBounds& bounds) {
    std::vector<HistoryRow> out;
    for_each_filtered_invoice(
        store, filter, [&](HistoryRow&& row) { out.push_back(std::move(row)); }, bounds);
    return out;
}

namespace {

// The list's order within a slice, newest or oldest first: the order of the walk.
const char* const NEWEST_FIRST = " ORDER BY date DESC, id DESC";
const char* const OLDEST_FIRST = " ORDER BY date ASC, id ASC";

}  // namespace

void add_filtered_invoice_walks(const database::Store& store, const HistoryFilter& filter,
                                std::vector<database::Walk>& walks, InvoiceParts& parts, long long most_rows,
                                const SliceRead& also) {
    const std::string select = row_columns(store) + " FROM invoices WHERE ";
    const auto list = std::make_shared<const ListFilter>(store, filter, true);
    std::size_t index = 0;
    for (database::Walk& walk : database::invoice_walks(filter.date_from, filter.date_to, true)) {
        walk.most_rows = std::max(1LL, most_rows);
        walk.read = [&parts, select, list, index, also](Connection& conn, const std::string& condition,
                                                        const database::Params& bounds, std::size_t slice) {
            if (also) also(conn, condition, bounds, index, slice);
            std::vector<HistoryRow>& rows = parts.fresh(index, slice);
            database::Params params = bounds;
            params.insert(params.end(), list->params(conn).begin(), list->params(conn).end());
            // Each row becomes an invoice as it is read: locally straight from the statement.
            conn.cursor().execute_each(
                select + condition + list->clause(conn) + NEWEST_FIRST, params,
                [&](Row&& row) { rows.push_back(history_row(std::move(row).release_values())); });
        };
        walks.push_back(std::move(walk));
        ++index;
    }
}

void for_each_filtered_invoice(const database::Store& store, const HistoryFilter& filter,
                               const std::function<void(HistoryRow&&)>& sink,
                               const database::PageBounds& bounds) {
    InvoiceParts parts;
    std::vector<database::Walk> walks;
    add_filtered_invoice_walks(store, filter, walks, parts, bounds.rows);
    database::SliceBounds slices;
    slices.first_rows = std::min(slices.first_rows, std::max(1LL, bounds.rows));
    database::read_one_state(store, walks, slices);
    parts.each([&](std::vector<HistoryRow>& rows) {
        for (HistoryRow& row : rows) sink(std::move(row));
    });
}

namespace {

// The rows of one slice of a page read, with their internal numbers.
struct PagePart {
    std::vector<HistoryRow> rows;
    std::vector<Value> dates;  // each row's date as stored, for the page's keys
    std::map<long long, long long> internal_numbers;
};

// The walks of the list from `start` on (none: from its first row), newest first or oldest first.
std::vector<database::Walk> list_walks(const HistoryFilter& filter, bool newest_first,
                                       const std::optional<HistoryKey>& start) {
    std::vector<database::Walk> walks =
        database::invoice_walks(filter.date_from, filter.date_to, true, newest_first);
    if (!start) return walks;
    // The walk the key stands in starts after it; those before it in the list's order are left out.
    const bool key_dated = !start->date.is_null();
    std::vector<database::Walk> rest;
    bool reached = false;
    for (database::Walk& walk : walks) {
        const bool of_dated = walk.key.size() == 2;
        if (!reached && of_dated != key_dated) continue;  // a walk the key's row is not in, before it
        if (!reached) {
            reached = true;
            std::string after;
            if (of_dated) {
                after = newest_first ? "date <= ? AND (date < ? OR id < ?)"
                                     : "date >= ? AND (date > ? OR id > ?)";
                walk.range_params.insert(walk.range_params.end(), {start->date, start->date, start->id});
            } else {
                after = newest_first ? "id < ?" : "id > ?";
                walk.range_params.push_back(start->id);
            }
            walk.range = walk.range.empty() ? after : "(" + walk.range + ") AND " + after;
        }
        rest.push_back(std::move(walk));
    }
    return rest;
}

// The first `offset` + `limit` rows of the list along `walks`, less the first `offset`: read in short
// blocks in one state, each slice reading at most the rows still wanted, the walk stopping once the
// page is full. The rows in walk order; `reverse` turns them round (a walk oldest first).
HistoryPage read_page(const database::Store& store, const HistoryFilter& filter,
                      std::vector<database::Walk> walks, bool newest_first, long long offset, long long limit,
                      bool reverse) {
    offset = std::max(0LL, offset);
    limit = std::max(0LL, limit);
    const long long wanted = offset + limit;
    const std::string select =
        row_columns(store) +
        ", (SELECT n.internal_num FROM internal_numbers n WHERE n.invoice_id = invoices.id) FROM invoices "
        "WHERE ";
    const ListFilter list(store, filter, true);
    database::SliceParts<PagePart> parts;
    for (std::size_t w = 0; w < walks.size(); ++w) {
        walks[w].read = [&, w](Connection& conn, const std::string& condition, const database::Params& bounds,
                               std::size_t slice) {
            PagePart& part = parts.fresh(w, slice);
            database::Params params = bounds;
            params.insert(params.end(), list.params(conn).begin(), list.params(conn).end());
            params.emplace_back(wanted);
            conn.cursor().execute_each(select + condition + list.clause(conn) +
                                           (newest_first ? NEWEST_FIRST : OLDEST_FIRST) + " LIMIT ?",
                                       params, [&](Row&& r) {
                                           std::vector<Value> v = std::move(r).release_values();
                                           Value number = v.size() > 22 ? std::move(v[22]) : Value();
                                           part.dates.push_back(v[2]);
                                           HistoryRow row = history_row(std::move(v));
                                           if (!number.is_null())
                                               part.internal_numbers[row.id] = number.int_or(0);
                                           part.rows.push_back(std::move(row));
                                       });
        };
        walks[w].enough = [&] {
            long long found = 0;
            parts.each([&](PagePart& part) { found += static_cast<long long>(part.rows.size()); });
            return found >= wanted;
        };
    }
    HistoryPage page;
    if (limit == 0) return page;
    // A page, as every page of a list is read at a moment of its own, shows each slice as it was read:
    // slices another workstation's commit made stale are not read again.
    database::SliceBounds slices;
    slices.catch_up = 0;
    slices.least_catch_up = 0;
    database::read_in_one_state(store, walks, slices);
    long long skipped = 0;
    parts.each([&](PagePart& part) {
        for (std::size_t i = 0; i < part.rows.size(); ++i) {
            if (skipped < offset) {
                ++skipped;
                continue;
            }
            if (static_cast<long long>(page.rows.size()) >= limit) return;
            const long long id = part.rows[i].id;
            if (auto n = part.internal_numbers.find(id); n != part.internal_numbers.end())
                page.internal_numbers[id] = n->second;
            if (!page.first) page.first = HistoryKey{part.dates[i], id};
            page.last = HistoryKey{part.dates[i], id};
            page.rows.push_back(std::move(part.rows[i]));
        }
    });
    if (reverse) {
        std::reverse(page.rows.begin(), page.rows.end());
        std::swap(page.first, page.last);
    }
    return page;
}

}  // namespace

HistoryPage get_history_page(const database::Store& store, const HistoryFilter& filter, long long offset,
                             long long limit) {
    // The date index walked backwards gives the order, searched or not: a page stops as soon as it is
    // full, and a search that finds few rows walks the index a slice at a time. The internal number
    // is read for the page's rows only.
    return read_page(store, filter, list_walks(filter, true, std::nullopt), true, offset, limit, false);
}

HistoryPage get_history_page_next_to(const database::Store& store, const HistoryFilter& filter,
                                     const HistoryKey& key, bool after, long long limit) {
    // The list runs newest first and ends with the rows that have no date (NULL sorts lowest). Before
    // the key the list is read oldest first from the key, then turned around.
    return read_page(store, filter, list_walks(filter, after, key), after, 0, limit, !after);
}

HistoryPage get_history_tail(const database::Store& store, const HistoryFilter& filter, long long limit) {
    return read_page(store, filter, list_walks(filter, false, std::nullopt), false, 0, limit, true);
}

HistoryTotals get_history_totals(const database::Store& store, const HistoryFilter& filter) {
    std::string payment = payment_condition(store, filter.payment_status);
    std::string listed = payment.empty() ? "1" : "(" + payment + ")";
    const std::string shown = database::read_shown_discount_sql(internal::shown_discount_source(store));
    auto named = [&](const char* column) {
        return "CASE WHEN " + listed + " AND " + column + " <> '' THEN " + column + " END";
    };
    // Each invoice's amounts in whole kopecks, summed as integers (database::kopecks_sql).
    const std::string sums =
        "SELECT SUM(l), TOTAL(CASE WHEN p = 1 THEN kt WHEN p = 2 THEN kq ELSE 0 END), TOTAL(CASE WHEN p = 1 "
        "THEN 0 WHEN p = 2 THEN kt - kq ELSE kt END), TOTAL(MAX(ks, 0)), 0 - TOTAL(MIN(ks, 0)), MIN(dn), "
        "MAX(dn), MIN(cn), MAX(cn) FROM (SELECT l, p, dn, cn, " +
        database::kopecks_sql("t") + " AS kt, IFNULL(" + database::kopecks_sql("q") + ", 0) AS kq, " +
        database::kopecks_sql("s") + " AS ks FROM (";
    const std::string sql = "SELECT CASE WHEN " + listed + " THEN 1 ELSE 0 END AS l, paid AS p, " +
                            database::stored_amount_sql("total") + " AS t, " +
                            // Only a part payment reads its amount: the others skip its kopecks.
                            "CASE WHEN paid = 2 THEN " + database::stored_amount_sql("paid_amount") +
                            " END AS q, " + shown + " AS s, " + named("doctor") + " AS dn, " +
                            named("clinic") + " AS cn FROM invoices WHERE ";
    const std::string step = std::string(database::ROWS_STEP) + ")" + database::ROWS_STEP + ")";
    // The filter follows each slice's own condition, whose bounds on the date come first.
    const ListFilter list(store, filter, false);
    // The one doctor and clinic: the text of every named one of the rows read, when they agree.
    struct Sole {
        bool seen = false, agree = true;
        std::string text;
        void add(const database::Value& low, const database::Value& high) {
            if (low.is_null()) return;  // no named row here
            const std::string one = text_of(low);
            agree = agree && one == text_of(high) && (!seen || one == text);
            seen = true;
            text = one;
        }
        std::optional<std::string> value() const {
            return seen && agree ? std::optional(text) : std::nullopt;
        }
    };
    // One slice's figures: its row as the statement gave it.
    database::SliceParts<std::optional<Row>> parts;
    // A period reads by the date index, all time every invoice by its id: a slice at a time, so that
    // saves of other workstations go on.
    std::vector<database::Walk> walks = database::invoice_walks(filter.date_from, filter.date_to, false);
    for (std::size_t w = 0; w < walks.size(); ++w)
        walks[w].read = [&, w](Connection& conn, const std::string& condition, const database::Params& bounds,
                               std::size_t slice) {
            database::Params all = bounds;
            all.insert(all.end(), list.params(conn).begin(), list.params(conn).end());
            parts.fresh(w, slice) =
                conn.cursor().execute(sums + sql + condition + list.clause(conn) + step, all).fetchone();
        };
    HistoryTotals totals;
    totals.moved = !database::read_in_one_state(store, walks);
    Sole doctor, clinic;
    long long paid = 0, unpaid = 0, discounts = 0, surcharges = 0;
    parts.each([&](std::optional<Row>& row) {
        if (!row) return;
        totals.count += row->at(0).int_or(0);
        paid += database::kopecks_of(row->at(1));
        unpaid += database::kopecks_of(row->at(2));
        discounts += database::kopecks_of(row->at(3));
        surcharges += database::kopecks_of(row->at(4));
        doctor.add(row->at(5), row->at(6));
        clinic.add(row->at(7), row->at(8));
    });
    totals.summary = {database::money_of(paid), database::money_of(unpaid), database::money_of(discounts),
                      database::money_of(surcharges)};
    totals.sole_doctor = doctor.value();
    totals.sole_clinic = clinic.value();
    return totals;
}

void update_paid_status(const database::Store& store, long long invoice_id, int new_status,
                        double paid_amount) {
    database::write_once<void>(
        store,
        [&](Connection& conn) {
            conn.cursor().execute("UPDATE invoices SET paid = ?, paid_amount = ? WHERE id = ?",
                                  {new_status, paid_amount, invoice_id});
        },
        [invoice_id, new_status, paid_amount](Connection& conn) -> std::optional<std::monostate> {
            return holds(conn, "SELECT 1 FROM invoices WHERE id = ? AND paid = ? AND paid_amount = ?",
                         {invoice_id, new_status, paid_amount});
        });
}

PaymentState payment_state_for(double amount, double total) {
    if (amount <= 0) return {0, 0.0};
    if (amount >= total) return {1, total};
    return {2, amount};
}

std::optional<RecordedPayment> record_payment(const database::Store& store, long long invoice_id,
                                              double amount, const std::optional<PaymentState>& as_read) {
    // What the block answered: a block that wrote nothing answers the same whatever its commit's
    // outcome; one that wrote is stored when the store holds its state.
    auto answered = std::make_shared<std::optional<RecordedPayment>>();
    auto wrote = std::make_shared<bool>(false);
    return database::write_once<std::optional<RecordedPayment>>(
        store,
        [&](Connection& conn) -> std::optional<RecordedPayment> {
            auto row =
                conn.execute("SELECT total, paid, paid_amount FROM invoices WHERE id = ?", {invoice_id})
                    .fetchone();
            if (!row) return std::nullopt;
            RecordedPayment out;
            out.total = row->at(0).real_or(0.0);
            const PaymentState stored{int_of(row->at(1)), row->at(2).real_or(0.0)};
            if (as_read && stored != *as_read) {
                out.state = stored;
                out.changed_elsewhere = true;
                *answered = out;
                return out;
            }
            out.state = payment_state_for(amount, out.total);
            conn.execute("UPDATE invoices SET paid = ?, paid_amount = ? WHERE id = ?",
                         {out.state.status, out.state.amount, invoice_id});
            *answered = out;
            *wrote = true;
            return out;
        },
        [answered, wrote, invoice_id](Connection& conn) -> std::optional<std::optional<RecordedPayment>> {
            if (!*wrote) return *answered;
            const RecordedPayment& out = **answered;
            if (!holds(conn, "SELECT 1 FROM invoices WHERE id = ? AND paid = ? AND paid_amount = ?",
                       {invoice_id, out.state.status, out.state.amount}))
                return std::nullopt;
            return *answered;
        });  // the stored state decides the write: the block holds the write lock from its start
}

std::optional<MarkedDelivery> mark_delivery(const database::Store& store, long long invoice_id, int as_read,
                                            int new_status) {
    // What the block answered when it wrote nothing (the invoice gone, or its mark changed elsewhere):
    // the same whatever its commit's outcome.
    auto answered = std::make_shared<std::optional<std::optional<MarkedDelivery>>>();
    return database::write_once<std::optional<MarkedDelivery>>(
        store,
        [&](Connection& conn) -> std::optional<MarkedDelivery> {
            auto row =
                conn.execute("SELECT is_delivered FROM invoices WHERE id = ?", {invoice_id}).fetchone();
            if (!row) {
                *answered = std::optional<MarkedDelivery>();
                return std::optional<MarkedDelivery>();
            }
            const int stored = int_of(row->at(0));
            if (stored != as_read) {
                *answered = std::optional<MarkedDelivery>(MarkedDelivery{stored, true});
                return std::optional<MarkedDelivery>(MarkedDelivery{stored, true});
            }
            conn.execute("UPDATE invoices SET is_delivered = ? WHERE id = ?", {new_status, invoice_id});
            return MarkedDelivery{new_status, false};
        },
        [answered, invoice_id, new_status](Connection& conn) -> std::optional<std::optional<MarkedDelivery>> {
            if (*answered) return *answered;
            if (!holds(conn, "SELECT 1 FROM invoices WHERE id = ? AND is_delivered = ?",
                       {invoice_id, new_status}))
                return std::nullopt;
            return std::optional<MarkedDelivery>(MarkedDelivery{new_status, false});
        });  // the stored mark decides the write: the block holds the write lock from its start
}

void update_delivery_status(const database::Store& store, long long invoice_id, int new_status) {
    database::write_once<void>(
        store,
        [&](Connection& conn) {
            conn.cursor().execute("UPDATE invoices SET is_delivered = ? WHERE id = ?",
                                  {new_status, invoice_id});
        },
        [invoice_id, new_status](Connection& conn) -> std::optional<std::monostate> {
            return holds(conn, "SELECT 1 FROM invoices WHERE id = ? AND is_delivered = ?",
                         {invoice_id, new_status});
        });
}

void delete_invoice_record(const database::Store& store, long long invoice_id) {
    database::write_once<void>(
        store,
        [&](Connection& conn) {
            auto cur = conn.cursor();
            cur.execute(
                "UPDATE received_orders SET status='New', invoice_saved=0, invoice_saved_at=NULL, "
                "linked_invoice_id=NULL WHERE linked_invoice_id = ?",
                {invoice_id});
            cur.execute("DELETE FROM invoices WHERE id = ?", {invoice_id});
            cur.execute("DELETE FROM internal_numbers WHERE invoice_id = ?", {invoice_id});
        },
        [invoice_id](Connection& conn) -> std::optional<std::monostate> {
            if (holds(conn, "SELECT 1 FROM invoices WHERE id = ?", {invoice_id})) return std::nullopt;
            return std::monostate{};
        });
}

std::vector<ItemRow> get_invoice_items(const database::Store& store, long long invoice_id) {
    return database::read_block(
        store,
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

std::string read_lab_notes(const database::Store& store, long long invoice_id) {
    return database::read_block(store, [&](Connection& conn) {
        auto row =
            conn.cursor().execute("SELECT lab_notes FROM invoices WHERE id = ?", {invoice_id}).fetchone();
        if (!row || !row->at(0).is_text()) return std::string();
        return row->at(0).as_text();
    });
}

std::optional<EditCells> read_edit_cells(const database::Store& store, long long invoice_id) {
    return database::read_block(store, [&](Connection& conn) -> std::optional<EditCells> {
        auto row = conn.cursor()
                       .execute("SELECT lab_notes, total, discount, expenses FROM invoices WHERE id = ?",
                                {invoice_id})
                       .fetchone();
        if (!row) return std::nullopt;
        EditCells cells;
        if (row->at(0).is_text()) cells.lab_notes = row->at(0).as_text();
        cells.total = row->at(1);
        cells.discount = row->at(2);
        cells.expenses = row->at(3);
        return cells;
    });
}

std::string get_lab_notes(const database::Store& store, long long invoice_id) {
    try {
        return read_lab_notes(store, invoice_id);
    } catch (const std::exception& e) {
        console::line(std::string("get_lab_notes error: ") + e.what());
        return {};
    }
}

bool mark_as_sent(const database::Store& store, long long invoice_id, std::function<bool()>* pending) {
    try {
        // A mark whose commit's outcome was unknown is asked of the store: marked is marked.
        database::write_once<void>(
            store,
            [&](Connection& conn) {
                conn.cursor().execute("UPDATE invoices SET is_sent = 1 WHERE id = ?", {invoice_id});
            },
            [invoice_id](Connection& conn) -> std::optional<std::monostate> {
                return holds(conn, "SELECT 1 FROM invoices WHERE id = ? AND is_sent = 1", {invoice_id});
            });
        return true;
    } catch (const database::PendingWriteBase& unknown) {
        console::line(std::string("Marking as sent not confirmed yet: ") + unknown.what());
        if (pending) *pending = unknown.stored_probe();
        return false;
    } catch (const std::exception& e) {
        console::line(std::string("Error marking as sent: ") + e.what());
        return false;
    }
}

}  // namespace casestore
