// The laboratory's outlays and the agenda of one day.
#include "casestore/casestore.h"
#include "casestore/casestore_internal.h"
#include "config/config.h"
#include "config/console.h"
#include "database/write_outcome.h"

namespace casestore {

using database::Connection;
using database::Row;
using database::Value;
using internal::text_of;

// Stores, lists and deletes rows of the outlays table and finds the invoices that touch one day.
// Each write hands write_once two callbacks: the first makes the change, the second looks in the
// store for its result when the commit's outcome is unknown, and answers nullopt when the result
// isn't there. Reads run inside read_block. Adding an outlay first notes the highest id, so that
// the second callback can tell the new row from older ones with the same values.
std::optional<long long> outlay_stored_after(Connection& conn, long long before, const std::string& day,
                                             const std::string& purpose, double amount) {
    auto row = conn.cursor()
                   .execute(
                       "SELECT id FROM outlays WHERE id > ? AND date = ? AND purpose = ? AND amount = ? "
                       "ORDER BY id LIMIT 1",
                       {before, day, purpose, amount})
                   .fetchone();
    if (!row) return std::nullopt;
    return row->at(0).int_or(0);
}

// Returns the new row's id, from the insert itself or, after an unknown outcome, from
// outlay_stored_after. With 41 as the highest id before the insert, only a matching row with id 42
// or more counts, so an equal outlay entered earlier is not mistaken for this one.
long long add_outlay(const database::Store& store, const formats::DateTime& date, const std::string& purpose,
                     double amount) {
    const std::string day = internal::day_text(date);
    // The largest id before the insert: an outlay of these values above it is this write's.
    auto before = std::make_shared<long long>(0);
    // The second callback holds copies and shares ownership of the noted id, so it stays valid
    // even if it is run after this function has returned.
    return database::write_once<long long>(
        store,
        [&](Connection& conn) {
            // The highest id must be read before the insert; read afterwards, it would be the new
            // row's own id and the search above it would miss that row. COALESCE makes an empty
            // table give 0.
            auto cur = conn.cursor();
            *before = cur.execute("SELECT COALESCE(MAX(id), 0) FROM outlays").fetchone()->at(0).int_or(0);
            cur.execute("INSERT INTO outlays (date, purpose, amount) VALUES (?, ?, ?)",
                        {day, purpose, amount});
            auto id = cur.lastrowid();
            if (!id) throw database::DatabaseError("the outlay row got no id");
            return *id;
        },
        [before, day, purpose, amount](Connection& conn) -> std::optional<long long> {
            return outlay_stored_after(conn, *before, day, purpose, amount);
        });
}

std::vector<OutlayRow> get_outlays(const database::Store& store,
                                   const std::optional<formats::DateTime>& date_from,
                                   const std::optional<formats::DateTime>& date_to) {
    // An amount a peer stored as a text ("12,5") reads as the number it is, as the sums read it.
    std::string sql = "SELECT id, date, purpose, " + database::stored_amount_sql("amount") +
                      " AS amount FROM outlays WHERE 1=1";
    database::Params params;
    // The bounds are appended as further AND conditions, which is why the statement starts with
    // WHERE 1=1: with neither date given it is still valid and lists every outlay.
    database::append_day_bounds(sql, params, date_from, date_to);
    // Only the date is ordered, so outlays with an equal date come in no fixed order.
    sql += " ORDER BY date DESC";
    return database::read_block(store,
                                [&](Connection& conn) {
                                    std::vector<OutlayRow> out;
                                    // Cells are taken by position, so the order of the SELECT's
                                    // columns must match the indexes here.
                                    for (const Row& r : conn.cursor().execute(sql, params).fetchall())
                                        out.push_back(OutlayRow{r.at(0).int_or(0), text_of(r.at(1)),
                                                                text_of(r.at(2)), r.at(3).real_or(0.0)});
                                    return out;
                                },
                                {.named_rows = true});
}

// Also releases the technician jobs that this outlay paid: they become unpaid and lose their link,
// in the same block as the deletion. An id that doesn't exist changes no outlay and is no error.
void delete_outlay_record(const database::Store& store, long long outlay_id) {
    database::write_once<void>(
        store,
        [&](Connection& conn) {
            auto cur = conn.cursor();
            cur.execute(
                "UPDATE technician_jobs SET is_paid_to_tech = 0, outlay_id = NULL WHERE outlay_id = ?",
                {outlay_id});
            cur.execute("DELETE FROM outlays WHERE id = ?", {outlay_id});
        },
        [outlay_id](Connection& conn) -> std::optional<std::monostate> {
            // The test is reversed compared with an insert: a row still present means the deletion
            // is not stored, a missing one means it is.
            if (conn.cursor().execute("SELECT 1 FROM outlays WHERE id = ?", {outlay_id}).fetchone())
                return std::nullopt;
            return std::monostate{};
        });
}

std::vector<AgendaEntry> read_daily_agenda(const database::Store& store, const std::string& target_date_str) {
    return database::read_block(
        store,
        [&](Connection& conn) {
            // A prefix match, so a stored date followed by a time still counts for its day. An
            // empty argument gives "%", which matches any invoice with at least one non-NULL date.
            std::string pattern = target_date_str + "%";
            auto rows = conn.cursor()
                            .execute(
                                "SELECT id, invoice_num, clinic, doctor, patient, date_received, date_tryin, "
                                "date_delivered, is_delivered, technician, notes FROM invoices WHERE "
                                "date_received LIKE ? OR date_tryin LIKE ? OR date_delivered LIKE ?",
                                {pattern, pattern, pattern})
                            .fetchall();
            std::vector<AgendaEntry> out;
            // An invoice matching by several of its dates is listed once, since the OR tests a
            // single row. Without an ORDER BY, callers can't rely on the order.
            for (const Row& r : rows)
                out.push_back(AgendaEntry{
                    r["id"].int_or(0), text_of(r["invoice_num"]), text_of(r["clinic"]), text_of(r["doctor"]),
                    text_of(r["patient"]), text_of(r["date_received"]), text_of(r["date_tryin"]),
                    text_of(r["date_delivered"]), static_cast<int>(r["is_delivered"].int_or(0)),
                    text_of(r["technician"]), text_of(r["notes"])});
            return out;
        },
        {.named_rows = true});
}

// Logs a failed read and returns an empty list, which looks the same as a day without entries. A
// caller that must tell the two apart uses read_daily_agenda, which lets the exception through.
std::vector<AgendaEntry> get_daily_agenda(const database::Store& store, const std::string& target_date_str) {
    try {
        return read_daily_agenda(store, target_date_str);
    } catch (const std::exception& e) {
        console::line(std::string("Error fetching daily agenda: ") + e.what());
        return {};
    }
}

}  // namespace casestore
