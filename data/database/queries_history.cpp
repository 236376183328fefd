// The shared queries on the history store: saving a new invoice and the financial summary.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "config/config.h"
#include "config/console.h"
#include "database/history_tables.h"
#include "database/queries.h"

namespace database {

namespace {

using namespace history_tables;

const std::pair<const char*, const char*> INVOICE_COLUMNS[] = {
    {"address", "TEXT"},
    {"paid", "INTEGER DEFAULT 0"},
    {"paid_amount", "REAL DEFAULT 0"},
    {"doctor_email", "TEXT"},
    {"is_sent", "INTEGER DEFAULT 0"},
    {"discount", "REAL DEFAULT 0"},
    {"currency", "TEXT DEFAULT '$'"},
    {"expenses", "REAL DEFAULT 0"},
    {"technician", "TEXT DEFAULT 'N/A'"},
    {"notes", "TEXT DEFAULT ''"},
    {"date_received", "TEXT"},
    {"date_tryin", "TEXT"},
    {"date_delivered", "TEXT"},
    {"is_delivered", "INTEGER DEFAULT 0"},
    {"tech_data", "TEXT DEFAULT ''"},
    {"lab_notes", "TEXT DEFAULT ''"},
};

bool contains(const std::vector<std::string>& names, std::string_view name) {
    for (const auto& n : names)
        if (n == name) return true;
    return false;
}

}  // namespace

Value stored_value(const formats::json& v) {
    if (v.is_null()) return nullptr;
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_unsigned()) return static_cast<long long>(v.get<unsigned long long>());
    if (v.is_number_float()) return v.get<double>();
    if (v.is_string()) return v.get<std::string>();
    return formats::json_compact(v);
}

namespace {

const formats::json& required(const formats::json& object, const char* key, const char* what) {
    if (!object.is_object()) throw std::runtime_error(std::string(what) + " is not an object");
    auto it = object.find(key);
    if (it == object.end()) throw std::runtime_error(std::string(what) + " lacks '" + key + "'");
    return *it;
}

// An item's total in its text form, "," read as the decimal point.
double item_total(const formats::json& total) {
    if (total.is_number()) return total.get<double>();
    if (total.is_string()) {
        std::string text = total.get<std::string>();
        for (char& c : text)
            if (c == ',') c = '.';
        if (auto v = formats::parse_real(text)) return *v;
        throw std::runtime_error("could not convert string to float: '" + total.get<std::string>() + "'");
    }
    throw std::runtime_error("item total is not a number: " + formats::json_compact(total));
}

// A difference below half a cent is no discount; -0.0 is stored as 0.0.
double rounded_discount(double items_sum, double total) {
    double d = formats::round2(items_sum - total);
    return d == 0.0 ? 0.0 : d;
}

void ensure_invoice_tables(Connection& conn, Cursor& cur) {
    cur.execute(CREATE_INVOICES);
    cur.execute(CREATE_ITEMS);
    auto item_cols = table_columns(conn, "invoice_items");
    if (!contains(item_cols, "tech_data")) cur.execute("ALTER TABLE invoice_items ADD COLUMN tech_data TEXT");
    if (!contains(item_cols, "teeth_dict"))
        cur.execute("ALTER TABLE invoice_items ADD COLUMN teeth_dict TEXT");
    cur.execute(CREATE_JOBS);
    auto invoice_cols = table_columns(conn, "invoices");
    for (const auto& [name, decl] : INVOICE_COLUMNS)
        if (!contains(invoice_cols, name))
            cur.execute(std::string("ALTER TABLE invoices ADD COLUMN ") + name + " " + decl);
}

// A span of seconds whose external numbers were all found taken: from `from` up to (not including)
// `next`.
struct TakenSeconds {
    long long from = 0;
    long long next = 0;
};

std::string number_of_second(long long s) {
    return formats::format_date(formats::local_date_time(s), "%y%m%d%H%M%S");
}

// The first second from `seconds` on whose external number no stored invoice carries, with that
// number. The numbers of the next 64 seconds are looked up at once (the usual case: the first one is
// free), then thousands at a time; the bounds hold every candidate even where local time steps back.
// `known`, when it holds `seconds`, lets the look-up start after a span found taken before, so that
// a burst of saves costs one statement each instead of reading every number given out before it
// (every statement is a request to the server in client mode). The span is trusted only while the
// numbers at both of its ends are still stored; otherwise (a store emptied or replaced meanwhile)
// `known` is reset and the look-up starts at `seconds`.
std::pair<long long, std::string> free_invoice_number(Cursor& cur, long long seconds,
                                                      std::optional<TakenSeconds>& known) {
    if (known && !(known->from <= seconds && seconds < known->next)) known.reset();
    bool check_ends = known.has_value();
    long long from = known ? known->next : seconds;
    for (long long window = 64;; from += window, window = 4096) {
        std::vector<std::string> candidates;
        for (long long i = 0; i < window; ++i) candidates.push_back(number_of_second(from + i));
        auto [low, high] = std::minmax_element(candidates.begin(), candidates.end());
        std::string sql = "SELECT invoice_num FROM invoices WHERE invoice_num BETWEEN ? AND ?";
        Params params = {*low, *high};
        std::string first_taken, last_taken;
        if (check_ends) {
            first_taken = number_of_second(known->from);
            last_taken = number_of_second(known->next - 1);
            sql += " OR invoice_num IN (?, ?)";
            params.insert(params.end(), {first_taken, last_taken});
        }
        std::set<std::string> taken;
        for (const Row& r : cur.execute(sql, params).fetchall()) taken.insert(r.at(0).text_or(""));
        if (check_ends && !(taken.count(first_taken) && taken.count(last_taken))) {
            known.reset();
            return free_invoice_number(cur, seconds, known);
        }
        check_ends = false;
        for (long long i = 0; i < window; ++i)
            if (!taken.count(candidates[i])) return {from + i, candidates[i]};
    }
}

// Inserts `rows` (each `columns` values wide) with as few statements as the bound-value limit of
// an older engine (999) allows: "INSERT INTO t (a, b) VALUES (?, ?), (?, ?), ...". The rows get
// their ids in list order, as one statement per row would give them.
void insert_rows(Cursor& cur, const std::string& head, std::size_t columns, const std::vector<Params>& rows) {
    const std::size_t per_statement = std::max<std::size_t>(1, 999 / columns);
    std::string one = "(";
    for (std::size_t c = 0; c < columns; ++c) one += c ? ", ?" : "?";
    one += ")";
    for (std::size_t first = 0; first < rows.size(); first += per_statement) {
        const std::size_t last = std::min(rows.size(), first + per_statement);
        std::string sql = head + " VALUES ";
        Params params;
        for (std::size_t r = first; r < last; ++r) {
            sql += r == first ? one : ", " + one;
            params.insert(params.end(), rows[r].begin(), rows[r].end());
        }
        cur.execute(sql, params);
    }
}

}  // namespace

std::span<const std::pair<const char*, const char*>> invoice_added_columns() { return INVOICE_COLUMNS; }

namespace {
// Where one save looks for its external number and what it took: `known` is the span of seconds
// found taken before (reset when the save could not trust it); `tried_number` and `second` get the
// number the block chose and the second it stands for, so that a failure whose commit may still
// have run can be looked up.
struct NumberChoice {
    std::optional<TakenSeconds> known;
    std::string tried_number;
    long long second = 0;
};
// One save in one block; throws what the block throws.
SavedInvoice save_to_history_once(const Store& store, const NewInvoice& inv,
                                  std::chrono::system_clock::time_point now, bool check_tables,
                                  NumberChoice& choice);
}  // namespace

void append_day_bounds(std::string& sql, Params& params, const std::optional<formats::DateTime>& from,
                       const std::optional<formats::DateTime>& to) {
    auto day_text = [](const formats::DateTime& d) { return formats::format_date(d, "%Y-%m-%d"); };
    if (from) {
        sql += " AND date >= ? AND date(date) >= ?";
        params.push_back(day_text(*from));
        params.push_back(day_text(*from));
    }
    if (to) {
        // A day after 9999-12-31 has a five-digit year, which sorts before every stored date.
        if (to->year < 9999) {
            using namespace std::chrono;
            sys_days day = year_month_day{year{to->year}, month{static_cast<unsigned>(to->month)},
                                          std::chrono::day{static_cast<unsigned>(to->day)}};
            year_month_day next{day + days{1}};
            sql += " AND date < ?";
            params.push_back(day_text(
                formats::DateTime{int(next.year()), int(unsigned(next.month())), int(unsigned(next.day()))}));
        }
        sql += " AND date(date) <= ?";
        params.push_back(day_text(*to));
    }
}

std::vector<std::string> search_terms(const std::string& query) {
    std::vector<std::string> terms;
    std::string piece;
    auto flush = [&] {
        std::string term = formats::trim(piece);
        piece.clear();
        if (!term.empty()) terms.push_back(std::move(term));
    };
    for (char c : query) {
        if (c == ',' || c == ';')
            flush();
        else
            piece += c;
    }
    flush();
    return terms;
}

std::string open_search_clause(const Store& store, const std::string& term, Params& params) {
    // A term without LIKE wildcards is a plain substring test: qv_search folds each value once and
    // looks for the folded term, the same rows as the LIKE form below at a fraction of its cost. A
    // server of another version may lack qv_search, so client blocks use the LIKE form only.
    if (term.find_first_of("%_") == std::string::npos && !store.client()) {
        params.push_back("%" + term + "%");
        return " AND ( qv_search(?, patient, invoice_num, clinic, doctor, doctor_email, technician, notes)";
    }
    std::string clause;
    for (const char* column :
         {"patient", "invoice_num", "clinic", "doctor", "doctor_email", "technician", "notes"}) {
        clause += clause.empty() ? " AND ( " : " OR ";
        clause += lowered_column(column) + " LIKE LOWER(?)";
        params.push_back("%" + term + "%");
    }
    return clause;
}

std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::vector<std::string> table_columns(Connection& conn, std::string_view table) {
    std::vector<std::string> names;
    for (const Row& r : conn.execute("PRAGMA table_info(" + quote_identifier(table) + ")").fetchall())
        names.push_back(r.at(1).text_or(""));
    return names;
}

std::string lowered_column(std::string_view column) {
    // Left unquoted on purpose: a missing column must fail, not read as a text literal. A text whose
    // length in characters equals its length in bytes is ASCII, whose Unicode lower case is its ASCII
    // lower case, which LIKE folds by itself; numbers and NULL are left unchanged by lower() anyway.
    std::string c(column);
    return "(CASE WHEN length(" + c + ") = length(CAST(" + c + " AS BLOB)) THEN " + c + " ELSE LOWER(" + c +
           ") END)";
}

std::string clean_person_name(const std::optional<std::string>& name) {
    if (!name || name->empty()) return "N/A";
    std::string out;
    for (const auto& part : formats::split_ws(*name)) {
        if (!out.empty()) out += ' ';
        out += part;
    }
    return out;
}

double invoice_discount(const formats::json& items, double total) {
    double items_sum = 0.0;
    if (!items.is_array()) throw std::runtime_error("items is not a list");
    for (const auto& item : items) items_sum += item_total(required(item, "total", "item"));
    return rounded_discount(items_sum, total);
}

namespace {

std::string amount_sql(const std::string& column) { return stored_amount_sql(column); }

// Ends a one-row subquery that the engine is to run as a step of its own. Merged into the query
// around it, as the engine merges a plain subquery, every use of one of its columns there becomes a
// copy of the expression behind it; the figure's steps use each other's columns many times over, so
// merged they come to some 17,000 instructions (milliseconds to compile into every statement that
// holds the figure) and run several times slower, where the steps take about 400. No engine version
// merges a subquery with an OFFSET.
const char* const OWN_STEP = " LIMIT 1 OFFSET 0";

// The cents of the exact binary value of the column d of `select` (one row), ties to even, as
// formats::round2 gives them, in integer arithmetic that every engine does alike (ROUND of some
// versions rounds a value just below its tie, 1.005, up). A value below half a cent is 0.0; one of
// 2^43 (about 8.8e12) or more, where cents no longer matter, is ROUND's. `own_steps`: each subquery a
// step of its own, the bands' bounds in integers (no text of the process's locale); else as the first
// build that kept the figure wrote it.
std::string exact_cents_sql(const std::string& select, bool own_steps) {
    // The value scaled by a power of two k to a whole number (exact: each band of three binades
    // from 2^L takes k = 2^(52 - L)), then its hundredfold m divided by k, rounded half to even;
    // every integer stays below 2^62.
    std::string band = "CASE";
    for (int low = -8; low < 43; low += 3) {
        const int high = low + 3;  // a < 2^high
        const std::string below = !own_steps  ? "a < " + formats::fixed_text(std::ldexp(1.0, high), 6)
                                  : high >= 0 ? "a < " + std::to_string(1LL << high)
                                              : "a * " + std::to_string(1LL << -high) + " < 1";
        band += " WHEN " + below + " THEN " + std::to_string(1LL << (52 - low));
    }
    band += " ELSE 1 END";
    const std::string step = own_steps ? OWN_STEP : "";
    return "(SELECT CASE WHEN a < 0.005 THEN 0.0 WHEN a >= 8796093022208.0 THEN ROUND(d, 2) ELSE (CASE WHEN "
           "d < 0 THEN -1 ELSE 1 END) * (m / k + (2 * (m % k) > k OR (2 * (m % k) = k AND (m / k) % 2 = 1))) "
           "/ 100.0 END FROM (SELECT d, a, k, CASE WHEN a >= 0.005 AND a < 8796093022208.0 THEN "
           "abs(CAST(d * k AS INTEGER)) * 100 ELSE 0 END AS m FROM (SELECT d, a, " +
           band + " AS k FROM (SELECT d, abs(d) AS a FROM (" + select + step + ")" + step + ")" + step + ")" +
           step + "))";
}

// The figure in its steps (`own_steps`), or merged into one expression as the first build that kept
// the figure wrote it into its triggers, with the items' sum and count read by two subqueries.
std::string figure_sql(bool with_items, bool own_steps) {
    const std::string sum = "TOTAL(" + amount_sql("ii.total_item") + ")";
    const std::string items =
        !with_items ? std::string("SELECT 0.0 AS s, 0 AS n")
        : own_steps
            ? "SELECT " + sum + " AS s, COUNT(*) AS n FROM invoice_items ii WHERE ii.invoice_id = invoices.id"
            : "SELECT (SELECT " + sum +
                  " FROM invoice_items ii WHERE ii.invoice_id = invoices.id) AS s, (SELECT COUNT(*) FROM "
                  "invoice_items ii WHERE ii.invoice_id = invoices.id) AS n";
    // Without items the stored discount; else the items less the stored total (never below 0),
    // else less the stored discount, else none.
    return exact_cents_sql("SELECT CASE WHEN n = 0 THEN COALESCE(" + amount_sql("invoices.discount") +
                               ", 0.0) ELSE s - MAX(0.0, COALESCE(" + amount_sql("invoices.total") +
                               ", CASE WHEN typeof(invoices.discount) IN ('integer', 'real') THEN s - "
                               "invoices.discount END, s)) END AS d FROM (" +
                               items + ")",
                           own_steps);
}

// The triggers of the first build that kept the figure: each worked `figure` (an expression over the
// row of invoices) out again, merged into one expression that every statement firing them compiled.
std::vector<std::pair<std::string, std::string>> triggers_working_out(const std::string& figure) {
    const std::string set = "UPDATE invoices SET shown_discount = COALESCE(" + figure + ", 0.0) ";
    auto trigger = [&](const std::string& name, const std::string& event, const std::string& rows) {
        return std::pair(
            name, "CREATE TRIGGER " + name + " AFTER " + event + " BEGIN " + set + "WHERE " + rows + "; END");
    };
    return {
        trigger("shown_discount_invoice_insert", "INSERT ON invoices", "id = NEW.id"),
        trigger("shown_discount_invoice_update", "UPDATE OF total, discount ON invoices", "id = NEW.id"),
        trigger("shown_discount_item_insert", "INSERT ON invoice_items", "id = NEW.invoice_id"),
        trigger("shown_discount_item_delete", "DELETE ON invoice_items", "id = OLD.invoice_id"),
        trigger("shown_discount_item_update", "UPDATE OF invoice_id, total_item ON invoice_items",
                "id IN (OLD.invoice_id, NEW.invoice_id)"),
    };
}

}  // namespace

// A number stored as a text reads with "," or "." as its decimal point; a text with any other
// character is no number.
std::string stored_amount_sql(const std::string& column) {
    return "CASE WHEN typeof(" + column + ") IN ('integer', 'real') THEN " + column + " WHEN typeof(" +
           column + ") = 'text' AND trim(" + column + ") GLOB '*[0-9]*' AND NOT trim(" + column +
           ") GLOB '*[^0-9.,+-]*' THEN CAST(replace(trim(" + column + "), ',', '.') AS REAL) END";
}

std::string kopecks_sql(const std::string& value) {
    // v = t + f: the whole part t (exact: CAST truncates) gives 100 t kopecks, and its fraction f
    // (exact too, |f| < 1) the rest, 100 f rounded. Only where 100 f lies within a millionth of a half
    // (a float's hundredfold errs by less than 1e-14 there) does the exact binary value decide: f
    // scaled by a power of two k to a whole number (three bands of |f| keep every integer below
    // 2^62), its hundredfold m divided by k, half to even. The parity of 100 t + c is that of c.
    const std::string v = "(" + value + ")";
    const std::string t = "CAST(" + v + " AS INTEGER)";
    const std::string f = "(" + v + " - " + t + ")";
    const std::string c = "(" + f + " * 100)";
    const std::string e = "(" + c + " - CAST(" + c + " AS INTEGER))";
    const std::string a = "abs(" + f + ")";
    const std::string k = "(CASE WHEN " + a + " >= 0.25 THEN " + std::to_string(1LL << 54) + " WHEN " + a +
                          " >= 0.03125 THEN " + std::to_string(1LL << 57) + " ELSE " +
                          std::to_string(1LL << 60) + " END)";
    const std::string m = "(CAST(" + a + " * " + k + " AS INTEGER) * 100)";
    const std::string exact = "(CASE WHEN " + v + " < 0 THEN -1 ELSE 1 END) * ((" + m + " + " + k +
                              " / 2 - 1 + (" + m + " / " + k + ") % 2) / " + k + ")";
    return "(CASE WHEN " + v + " > -8796093022208.0 AND " + v + " < 8796093022208.0 THEN 100 * " + t +
           " + CASE WHEN " + e + " * " + e + " BETWEEN 0.249999 AND 0.250001 THEN " + exact + " ELSE CAST(" +
           c + " + 0.5 - (" + v + " < 0) AS INTEGER) END ELSE " + v + " * 100 END)";
}

long long kopecks(double amount) {
    if (!std::isfinite(amount)) return 0;
    const double rounded = formats::round2(amount) * 100.0;
    if (std::fabs(rounded) >= 9.2e18)
        return rounded < 0 ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
    return std::llround(rounded);
}

long long kopecks_of(const Value& sum) {
    if (sum.is_int()) return sum.as_int();
    if (!sum.is_real() || !std::isfinite(sum.as_real())) return 0;
    const double whole = sum.as_real();  // a whole number: each part was one
    if (std::fabs(whole) >= 9.2e18)
        return whole < 0 ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
    return std::llround(whole);
}

std::string shown_discount_sql(bool with_items) { return figure_sql(with_items, true); }

std::string read_shown_discount_sql(DiscountSource source, bool with_items) {
    if (source == DiscountSource::kept) return "invoices.shown_discount";
    if (source == DiscountSource::expression) return shown_discount_sql(with_items);
    return "COALESCE(invoices.shown_discount, " + shown_discount_sql(true) + ")";
}

std::string shown_discount_condition_sql(DiscountSource source, const char* comparison) {
    const std::string op = comparison;
    if (source == DiscountSource::kept) return "invoices.shown_discount " + op + " 0";
    if (source == DiscountSource::expression) return "(" + shown_discount_sql(true) + " " + op + " 0)";
    // Two ranges of the figure's index: the kept figures, and those not worked out yet.
    return "(invoices.shown_discount " + op + " 0 OR (invoices.shown_discount IS NULL AND " +
           shown_discount_sql(true) + " " + op + " 0))";
}

std::vector<std::pair<std::string, std::string>> shown_discount_triggers() {
    // Only a write that changes the figure's inputs marks it, and only a figure still kept is written:
    // a statement that fires one compiles a few dozen instructions more, which an older peer, that
    // prepares every statement anew, pays at its every write. A new invoice's row has no figure yet.
    auto trigger = [](const std::string& name, const std::string& event, const std::string& rows) {
        return std::pair(name, "CREATE TRIGGER " + name + " AFTER " + event +
                                   " BEGIN UPDATE invoices SET shown_discount = NULL WHERE " + rows +
                                   " AND shown_discount IS NOT NULL; END");
    };
    return {
        trigger("shown_discount_invoice_update", "UPDATE OF total, discount ON invoices", "id = NEW.id"),
        trigger("shown_discount_item_insert", "INSERT ON invoice_items", "id = NEW.invoice_id"),
        trigger("shown_discount_item_delete", "DELETE ON invoice_items", "id = OLD.invoice_id"),
        trigger("shown_discount_item_update", "UPDATE OF invoice_id, total_item ON invoice_items",
                "id IN (OLD.invoice_id, NEW.invoice_id)"),
    };
}

std::vector<std::pair<std::string, std::string>> merged_shown_discount_triggers() {
    return triggers_working_out(figure_sql(true, false));
}

std::string fill_shown_discounts_sql() {
    return "UPDATE invoices SET shown_discount = COALESCE(" + shown_discount_sql(true) +
           ", 0.0) WHERE id IN (SELECT id FROM invoices WHERE shown_discount IS NULL LIMIT ?)";
}

void write_invoice_items(Cursor& cur, long long invoice_id, const formats::json& items) {
    std::vector<Params> rows;
    for (const auto& item : items) {
        auto optional_json = [&](const char* key, formats::json fallback) {
            auto it = item.find(key);
            return formats::json_compact(it == item.end() ? fallback : *it);
        };
        Value shade = "";
        if (auto it = item.find("shade"); it != item.end()) shade = stored_value(*it);
        rows.push_back(
            {invoice_id, stored_value(required(item, "name", "item")),
             stored_value(required(item, "teeth", "item")), stored_value(required(item, "qty", "item")),
             stored_value(required(item, "price", "item")), stored_value(required(item, "total", "item")),
             shade, optional_json("teeth_dict", formats::json::object()),
             optional_json("tech_data", formats::json::array())});
    }
    insert_rows(cur,
                "INSERT INTO invoice_items (invoice_id, work_type, tooth_numbers, quantity, price, "
                "total_item, shade, teeth_dict, tech_data)",
                9, rows);
}

namespace {

// The history stores (by mode and path) whose invoice tables a save of this process has found
// complete. A save skips their check; a failed save forgets the store, so the next one checks
// again (a restored older file, a store replaced behind the program).
std::mutex g_checked_lock;
std::set<std::string> g_checked_stores;

bool tables_checked(const std::string& key) {
    std::lock_guard hold(g_checked_lock);
    return g_checked_stores.count(key) > 0;
}

void set_tables_checked(const std::string& key, bool checked) {
    std::lock_guard hold(g_checked_lock);
    if (checked)
        g_checked_stores.insert(key);
    else
        g_checked_stores.erase(key);
}

// The span of seconds whose external numbers the saves of this process found taken, by store (mode
// and path). A save whose clock lies in it starts looking for a free number after it.
std::map<std::string, TakenSeconds> g_taken_seconds;  // guarded by g_checked_lock

std::optional<TakenSeconds> known_taken(const std::string& key) {
    std::lock_guard hold(g_checked_lock);
    auto it = g_taken_seconds.find(key);
    if (it == g_taken_seconds.end()) return std::nullopt;
    return it->second;
}

// After a save with the clock at `seconds` took the number of `choice.second`: every second from
// the start of the span it trusted (or from `seconds`) up to that one is taken.
void remember_taken(const std::string& key, long long seconds, const NumberChoice& choice) {
    std::lock_guard hold(g_checked_lock);
    g_taken_seconds[key] = {choice.known ? choice.known->from : seconds, choice.second + 1};
}

void forget_taken(const std::string& key) {
    std::lock_guard hold(g_checked_lock);
    g_taken_seconds.erase(key);
}

// Whether a failed save may still be stored: its commit can have run with the reply lost on the
// way back. A save runs again only when the store says the number is not there; when the store
// cannot be asked, it is not run again, so an invoice is never stored twice.
bool may_be_stored(const Store& store, const std::string& invoice_num) {
    if (invoice_num.empty()) return false;
    try {
        // In the line of writers, never in a snapshot: the save's own commit may still be under way.
        return get_safe_db_connection(store, [&](Connection& conn) {
            return conn.cursor()
                .execute("SELECT 1 FROM invoices WHERE invoice_num = ? LIMIT 1", {invoice_num})
                .fetchone()
                .has_value();
        });
    } catch (const std::exception& e) {
        return std::string_view(e.what()).find("no such table") == std::string_view::npos;
    }
}

}  // namespace

SavedInvoice save_to_history(const Store& store, const NewInvoice& inv,
                             std::chrono::system_clock::time_point now) {
    const std::string key = store.key();
    const bool skip_check = tables_checked(key);
    const long long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    NumberChoice choice;
    choice.known = known_taken(key);
    auto saved_as = [&](SavedInvoice saved) {
        set_tables_checked(key, true);
        remember_taken(key, seconds, choice);
        return saved;
    };
    auto failed = [&](const std::exception& e) {
        console::line("CRITICAL ERROR in save_to_history: " + std::string(e.what()));
        SavedInvoice none;
        none.tried_number = std::move(choice.tried_number);
        none.error = e.what();
        none.server_unreachable = dynamic_cast<const ServerUnreachable*>(&e) != nullptr;
        none.failure = failure_kind(e);
        return none;
    };
    try {
        return saved_as(save_to_history_once(store, inv, now, !skip_check, choice));
    } catch (const std::exception& e) {
        set_tables_checked(key, false);
        forget_taken(key);
        if (skip_check && !may_be_stored(store, choice.tried_number)) {
            // The tables were taken as complete; the block rolled back, so the save runs again
            // with the check before it is called failed.
            choice = NumberChoice{};
            try {
                return saved_as(save_to_history_once(store, inv, now, true, choice));
            } catch (const std::exception& again) {
                return failed(again);
            }
        }
        return failed(e);
    }
}

namespace {

SavedInvoice save_to_history_once(const Store& store, const NewInvoice& inv,
                                  std::chrono::system_clock::time_point now, bool check_tables,
                                  NumberChoice& choice) {
    return get_safe_db_connection(
        store,
        [&](Connection& conn) {
            // A client block is one transaction of the server's session from its begin, all of it
            // committed or none; a local block takes the write lock and opens its transaction with
            // the savepoint. In a transaction the foreign-keys pragma does nothing (the server's
            // session set it when it began), so a client block leaves it and the savepoint out: each
            // statement is a request to the server.
            const bool local = !conn.is_remote();
            if (local) conn.execute("PRAGMA foreign_keys = ON;");
            Cursor cur = conn.cursor();
            if (local) cur.execute("SAVEPOINT save_to_history");
            if (check_tables) ensure_invoice_tables(conn, cur);

            long long seconds =
                std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
            std::string date_text = formats::format_date(formats::local_date_time(seconds), "%Y-%m-%d %H:%M");

            double discount = invoice_discount(inv.items, inv.total);

            auto [second, invoice_num] = free_invoice_number(cur, seconds, choice.known);
            choice.tried_number = invoice_num;
            choice.second = second;
            const formats::json& clinic_name = required(inv.clinic_info, "name", "clinic_info");
            Value address = "No address";
            if (auto it = inv.clinic_info.find("address"); it != inv.clinic_info.end())
                address = stored_value(*it);
            std::string tech_text = inv.tech_data.is_array() && !inv.tech_data.empty()
                                        ? formats::json_compact(inv.tech_data)
                                        : std::string();

            cur.execute(
                "INSERT INTO invoices (invoice_num, date, clinic, address, doctor, doctor_email, patient, "
                "total, "
                "discount, currency, expenses, technician, notes, paid, is_sent, date_received, date_tryin, "
                "date_delivered, is_delivered, tech_data, lab_notes) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?, ?, ?, 0, ?, ?)",
                {invoice_num, date_text, stored_value(clinic_name), address, clean_person_name(inv.doctor),
                 inv.doctor_email, clean_person_name(inv.patient), inv.total, discount, inv.currency,
                 inv.expenses, inv.technician, inv.notes, inv.date_received, inv.date_tryin,
                 inv.date_delivered, tech_text, inv.lab_notes});
            std::optional<long long> id = cur.lastrowid();
            if (!id) throw std::runtime_error("the invoice row got no id");

            // The next internal number follows the highest stored one (an INTEGER, or a REAL cut to its
            // whole part; 1 when there is none or it is neither), read in the statement that stores it.
            if (check_tables) cur.execute(CREATE_NUMBERS);
            cur.execute(
                "INSERT OR IGNORE INTO internal_numbers (invoice_id, internal_num) SELECT ?, CASE "
                "WHEN typeof(m) = 'integer' THEN m + 1 "
                "WHEN typeof(m) = 'real' AND abs(m) < 9.2e18 THEN CAST(m AS INTEGER) + 1 ELSE 1 END "
                "FROM (SELECT MAX(internal_num) AS m FROM internal_numbers)",
                {*id});

            write_invoice_items(cur, *id, inv.items);

            std::vector<Params> jobs;
            for (const auto& item : inv.items) {
                auto it = item.find("tech_data");
                if (it == item.end() || !it->is_array()) continue;
                for (const auto& entry : *it) {
                    if (!entry.is_object())
                        throw std::runtime_error("technician work entry is not an object");
                    auto field = [&](const char* key, Value fallback) {
                        auto f = entry.find(key);
                        return f == entry.end() ? fallback : stored_value(*f);
                    };
                    jobs.push_back({*id, field("tech", nullptr), field("proc", nullptr),
                                    field("qty", nullptr), field("price", 0.0), 0});
                }
            }
            insert_rows(
                cur,
                "INSERT INTO technician_jobs (invoice_id, tech_name, process, qty, price, is_paid_to_tech)",
                6, jobs);

            if (local) cur.execute("RELEASE save_to_history");
            return SavedInvoice{invoice_num, date_text, *id};
        },
        {.writes = true});
}

}  // namespace

FinancialSummary read_financial_summary(const Store& store, const std::optional<formats::DateTime>& date_from,
                                        const std::optional<formats::DateTime>& date_to,
                                        const std::optional<std::string>& search_query) {
    // Each invoice's amounts in whole kopecks, summed as integers (kopecks_sql).
    const std::string sums =
        "SELECT TOTAL(CASE WHEN p = 1 THEN kt WHEN p = 2 THEN kq ELSE 0 END), TOTAL(CASE WHEN p = 0 THEN kt "
        "WHEN p = 2 THEN kt - kq ELSE 0 END), TOTAL(MAX(ks, 0)), 0 - TOTAL(MIN(ks, 0)) FROM (SELECT p, " +
        kopecks_sql("t") + " AS kt, " + kopecks_sql("q") + " AS kq, " + kopecks_sql("s") + " AS ks FROM (";
    const std::string sql = "SELECT paid AS p, " + stored_amount_sql("total") + " AS t, " +
                            "CASE WHEN paid = 2 THEN " + stored_amount_sql("paid_amount") +
                            " END AS q, %1 AS s FROM invoices WHERE ";
    // The filter follows each slice's own condition, whose bounds on the date come first.
    std::string filter = "1=1";
    Params params;
    append_day_bounds(filter, params, date_from, date_to);
    if (search_query)
        for (const auto& term : search_terms(*search_query))
            filter += open_search_clause(store, term, params) + " )";
    SliceParts<std::optional<Row>> parts;
    auto add = [&](Connection& conn, const std::string& condition, const Params& bounds, std::size_t slice) {
        // A store whose figures are all kept reads the column alone; one without the items' table
        // holds only the discounts as stored.
        const Row schema =
            *conn.cursor()
                 .execute(
                     "SELECT EXISTS (SELECT 1 FROM pragma_table_info('invoices') WHERE name = "
                     "'shown_discount'), EXISTS (SELECT 1 FROM pragma_table_info('invoice_items'))")
                 .fetchone();
        DiscountSource source = DiscountSource::expression;
        if (schema.at(0).int_or(0) != 0)
            source = conn.cursor()
                             .execute("SELECT 1 FROM invoices WHERE shown_discount IS NULL LIMIT 1")
                             .fetchone()
                         ? DiscountSource::kept_or_expression
                         : DiscountSource::kept;
        const std::string shown = read_shown_discount_sql(source, schema.at(1).int_or(0) != 0);
        std::string read = sums + sql + condition + " AND " + filter + ROWS_STEP + ")" + ROWS_STEP + ")";
        for (std::size_t at = read.find("%1"); at != std::string::npos; at = read.find("%1", at))
            read.replace(at, 2, shown);
        Params all = bounds;
        all.insert(all.end(), params.begin(), params.end());
        parts.fresh(0, slice) = conn.cursor().execute(read, all).fetchone();
    };
    // A period by the date index, all time by the invoices' ids: in short blocks, so that saves of
    // others go on between them, and in one state.
    std::vector<Walk> walks = invoice_walks(date_from, date_to, false);
    walks.front().read = add;
    read_one_state(store, walks);
    long long paid = 0, unpaid = 0, discounts = 0, surcharges = 0;
    parts.each([&](std::optional<Row>& row) {
        if (!row) return;
        paid += kopecks_of(row->at(0));
        unpaid += kopecks_of(row->at(1));
        discounts += kopecks_of(row->at(2));
        surcharges += kopecks_of(row->at(3));
    });
    return {money_of(paid), money_of(unpaid), money_of(discounts), money_of(surcharges)};
}

FinancialSummary get_financial_summary(const Store& store, const std::optional<formats::DateTime>& date_from,
                                       const std::optional<formats::DateTime>& date_to,
                                       const std::optional<std::string>& search_query) {
    try {
        return read_financial_summary(store, date_from, date_to, search_query);
    } catch (const std::exception& e) {
        console::line(std::string("Критична помилка SQL у get_financial_summary: ") + e.what());
        return {};
    }
}

}  // namespace database
