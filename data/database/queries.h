// The queries that several screens share: saving a new invoice, the laboratory profile, the clinics
// with their price lists, the technicians' processes, the financial summary of the history and the
// mail presets of public providers.
//
// Every query opens its own block of the connection context on the store it is given (the main store
// or the history store of a Stores) and works the same in local and client mode.
//
// Errors, one rule for every store API: a function either throws the store's error
// (database::DatabaseError, database::RemoteError) or is a neutral form that never fails, marked
// "Never fails" at its declaration. A neutral form prints one console line with a fixed prefix and
// returns a neutral value (an empty list, a default record). Beside each neutral reader `get_X`
// stands `read_X`, the same read that throws instead: a caller that can show a failure calls
// `read_X` and shows it; `get_X` is for the callers that want the neutral value. The neutral forms
// without a `read_X` serve only such callers: find_clinic_by_email here (an order's sender then names
// no clinic), and casestore's mark_as_sent (false, shown as a failed mark) and
// resolve_invoice_number (the external number printed instead).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/database.h"
#include "formats/formats.h"

namespace database {

// ---------------------------------------------------------------------------------------------
// Helpers for SQL built from data

// An SQL identifier between double quotes, embedded double quotes doubled: `A "B"` -> `"A ""B"""`.
std::string quote_identifier(std::string_view name);

// Whether SQLite's LIKE 'sqlite_%' takes `name` for one of SQLite's own: "sqlite", any one more
// character, then anything, in any letter case. The clinic list and the workbook export pass over
// such tables (the program's write marks among them), so the import keeps them; a table named
// "SQLite" or "sqlite", with nothing after it, is a clinic like any other.
bool named_like_sqlites_own(std::string_view name);

// Whether a table of the main store named `name` is a clinic's price table: false for SQLite's own
// names (beginning "sqlite" and one more character, in any letter case) and for the tables the
// program keeps for itself ("My_Info", "history", "invoices", "invoice_items", "internal_numbers",
// "outlays", "Tech_Processes", "Tech_Templates"), compared without regard to ASCII letter case as
// SQLite compares table names. get_all_clinics lists exactly the tables for which this is true;
// a screen that creates or renames a clinic refuses every other name.
bool is_clinic_table_name(std::string_view name);

// The column names of `table` in their order ("PRAGMA table_info"), empty when the table is missing.
std::vector<std::string> table_columns(Connection& conn, std::string_view table);

// The SQL expression that reads `column` (one of the program's own column names, written as it
// stands) lower-cased for a LIKE search against LOWER(?): the same rows match as with LOWER(column),
// but an ASCII value is compared as it stands, since LIKE already ignores ASCII letter case and the
// Unicode lower() costs far more per row.
std::string lowered_column(std::string_view column);

// ---------------------------------------------------------------------------------------------
// Reads that grow with the store

// The bounds of one page of a read that grows with the store (a period or all-time report, a
// salary over all time). The server refuses a statement whose result is larger than its cap
// (server::ServerLimits::max_result, 128 MiB by default), so such a read goes in pages well under
// it, each page a block of its own: the server and the client hold one page at a time, and other
// workstations' blocks run between two pages.
struct PageBounds {
    long long rows = 20'000;       // rows of one page at most
    std::size_t bytes = 8u << 20;  // the values a page aims at, counted as the server counts them
};

// The pages of one paged read, one after another. Each page asks for as many rows as the rows read
// so far say fit `bounds.bytes` (the first for a thousand at most); a page whose result the server
// refuses as larger than its cap is asked again, in the same block, for a quarter of its rows (down
// to a single row), and the later pages aim at a quarter of the bytes. So every page is under the cap
// whatever the rows hold, in one pass over the rows. A grouped page counts the runs of equal values
// of its first column instead of its rows (its LIMIT is on the groups).
class PagedRead {
  public:
    explicit PagedRead(const PageBounds& bounds = {});
    // Runs `sql` (a query ending in "LIMIT ?", or whose last parameter is that limit) with `params`
    // and the page's limit in a block of its own and returns its rows. Throws the store's error.
    std::vector<Row> next(const Store& store, const std::string& sql, const Params& params,
                          bool grouped = false);
    // The same, handing each row to `take` as it comes and keeping none: a local page straight from
    // the statement, inside its block (so `take` must not open a block on the same store), a client
    // page after its block has ended. Returns the page's rows. What `take` throws passes on.
    std::size_t next_each(const Store& store, const std::string& sql, const Params& params,
                          const std::function<void(Row&&)>& take, bool grouped = false);
    // Whether the last page came short of its limit: the read is at its end.
    bool ended() const { return ended_; }

  private:
    PageBounds bounds_;
    long long rows_;
    bool ended_ = false;
};

// A read in the order of an integer key: a table's row id, or (with `within`) a key that several
// rows share and keep when they are written again together (the invoice of its jobs).
struct KeyedQuery {
    std::string key;                   // the key column, as the query names it ("n.invoice_id")
    std::vector<std::string> columns;  // the columns read after the key
    std::string from;                  // the table, with its alias if any
    std::string where;                 // the condition; empty for every row
    Params params;                     // the condition's values
    std::string within;                // the order of the rows of one key; empty: the key is each row's own
};

// Hands every row of `query` (the key first, then the columns) to `sink` in ascending key order,
// read in one state of the store in slices as read_one_state reads them (a slice walks at most
// `bounds.rows` rows of the key, `within` set: keys), so a far key costs what a near one does. A group
// of rows that share a key (`within` set: rows that a save deletes and inserts again get new row ids,
// so they are read by a key they keep) is read whole by one slice, in the order `within`; rows whose
// key is NULL are left out. The rows reach `sink` once the read is known to show one state. Throws the
// store's error and StoreMoving; what `sink` throws passes on.
void for_each_row_by_key(const Store& store, const KeyedQuery& query, const std::function<void(Row&&)>& sink,
                         const PageBounds& bounds = {});

// Reads that walk a table and see one state of the store.
//
// Where the store grants a snapshot (a local file with the write-ahead log, a server that confirms a
// read-only session on such a file; see DbOptions::snapshot) the whole read is one block in it: it
// sees one state however long it runs and holds off no other workstation. Otherwise sessions on one
// data file take turns and a reader holds off every writer's commit, so a read over much of a large
// store walks its table in slices, each a block of its own of a bounded number of rows (a keyset on
// the walk's key, never a range of key values: a far key costs nothing), sized by the time the slices
// before it took. Each block also reads the file's change counter (qv_change_counter(), see
// prepare_connection); a slice read before another workstation's commit is read again, and several
// such slices that fit one short block are read again together, until every slice shows the same
// state. A read whose slices together take no longer than one short block is read again whole in one
// block; one that the store keeps changing faster than it can catch up is read once more in one block
// at its end, holding the others for its length. A server without qv_change_counter() (an older one)
// has the read made whole in one block, as it was made before.

// One walk of a read in short blocks: the rows of `from` in the order of `key`, a slice at a time.
struct Walk {
    std::string from;              // the table, with its alias if any ("invoices", "invoices h")
    std::vector<std::string> key;  // one column, or two of which the second is unique ("date", "id")
    bool descending = false;
    // What narrows the walk, served by the key's index (a period's day bounds); empty: every row.
    // Rows whose key is NULL are never walked. A filter that the index does not serve belongs in
    // the statement that `read` runs, so that a slice walks a bounded number of rows whatever it finds.
    std::string range;
    Params range_params;
    // Reads the slice numbered `slice` (from 0, in walk order) in the slice's block: `condition` (the
    // slice's bounds and the range, with the values `params`) goes first into the WHERE of its
    // statement, before any other condition on the key's columns (SQLite ranges an index by the
    // first bounds it meets).
    // A slice read again is handed its number again: what it read replaces what that slice read
    // before. What `read` throws passes on.
    std::function<void(Connection& conn, const std::string& condition, const Params& params,
                       std::size_t slice)>
        read;
    // Whether the slices read so far hold all that the read needs (the rows of a page): the walk
    // then stops early. Empty: the whole walk.
    std::function<bool()> enough;
    // The most rows a slice walks (a slice's rows stay far below the server's cap on a result). A
    // client's slice in a snapshot is bounded by its reply's bytes instead, until the server refuses
    // one as larger than its cap.
    long long most_rows = 10'000'000;
};

struct SliceBounds {
    long long first_rows = 5'000;  // rows the first slice of a walk walks
    double seconds = 0.2;          // what a slice aims to take
    double block = 0.6;            // the longest a block that reads slices again together may take
    // How long the read goes on reading changed slices again, as a multiple of its first pass (and
    // at least `least_catch_up` seconds), before it ends without one state.
    double catch_up = 2.0;
    double least_catch_up = 2.0;
};

// Runs `walks` one after another in slices, then reads again what another workstation's commit
// made stale, as above. True when every slice of every walk shows one state of the store (then the
// parts `read` kept are that state's); false when the store kept changing (each slice then holds
// what it read last). Throws the store's error; what `read` throws passes on.
bool read_in_one_state(const Store& store, std::vector<Walk>& walks, const SliceBounds& bounds = {});

// read_in_one_state, but a read that did not see one state throws StoreMoving.
void read_one_state(const Store& store, std::vector<Walk>& walks, const SliceBounds& bounds = {});

// What the slices of a read in short blocks keep: one part per slice of each walk, made anew when
// the slice is read again, handed on in walk order.
template <class Part>
class SliceParts {
  public:
    // The part of slice `slice` of walk `walk`, empty.
    Part& fresh(std::size_t walk, std::size_t slice) {
        if (parts_.size() <= walk) parts_.resize(walk + 1);
        std::vector<Part>& of_walk = parts_[walk];
        if (of_walk.size() <= slice) of_walk.resize(slice + 1);
        of_walk[slice] = Part{};
        return of_walk[slice];
    }
    // Every part in walk order.
    template <class F>
    void each(F&& f) {
        for (std::vector<Part>& of_walk : parts_)
            for (Part& part : of_walk) f(part);
    }

  private:
    std::vector<std::vector<Part>> parts_;
};

// The walks of the invoices saved between two days (inclusive, each optional), by the date index.
// In the list's order (`ordered`: newest first, the later saved first among equal times; or oldest
// first with `newest_first` false), all time is a walk of the dated invoices and one of those without
// a date (after them newest first, before them oldest first); unordered, all time is one walk of every
// invoice by its id. `alias`: the invoices' alias in the statements of `read` (empty: none).
std::vector<Walk> invoice_walks(const std::optional<formats::DateTime>& from,
                                const std::optional<formats::DateTime>& to, bool ordered,
                                bool newest_first = true, const std::string& alias = "");

// ---------------------------------------------------------------------------------------------
// Clauses on the history store shared with casestore

// The invoices columns that a store of an older form may lack, with their declarations, in the
// order they are added ("address" -> "TEXT", "paid" -> "INTEGER DEFAULT 0", ...).
std::span<const std::pair<const char*, const char*>> invoice_added_columns();

// Appends the clauses of inclusive day bounds on the "%Y-%m-%d %H:%M" column `date`. The plain
// text bounds let the date index narrow the range; date(date) keeps the meaning exact (a date text
// that the engine cannot read is left out as soon as a bound is given).
void append_day_bounds(std::string& sql, Params& params, const std::optional<formats::DateTime>& from,
                       const std::optional<formats::DateTime>& to);

// The search terms of a query text: split at "," and ";", trimmed, empty pieces dropped.
std::vector<std::string> search_terms(const std::string& query);

// The opening of one search term's clause: " AND ( " and the term matched (LIKE, any letter case)
// in patient, invoice number, clinic, doctor, doctor's e-mail, technician and notes, joined by OR.
// The caller may add more alternatives and closes it with " )". Outside client mode a term without
// "%" or "_" is tested by the SQL function qv_search(pattern, value...) of every local connection;
// client blocks use only the LIKE form, which every version of the server offers. `store` is the
// store the clause will run on.
std::string open_search_clause(const Store& store, const std::string& term, Params& params);

// ---------------------------------------------------------------------------------------------
// Saving a new invoice

// A newly composed invoice. `items` is a JSON list of invoice items, each an object with "name",
// "teeth", "qty", "price" and "total" (required) and optionally "shade", "teeth_dict" and
// "tech_data" (a list of technician work entries: "tech", "proc", "qty", "price", ...). An item's
// "total" may be a number or a text with "," as the decimal point.
struct NewInvoice {
    formats::json clinic_info = formats::json::object();  // "name" (required), "address" (optional)
    std::optional<std::string> doctor;
    std::optional<std::string> doctor_email;
    std::optional<std::string> patient;
    double total = 0.0;
    formats::json items = formats::json::array();
    double expenses = 0.0;
    std::string technician = "N/A";
    std::string notes;
    std::string currency = "$";
    std::optional<std::string> date_received;
    std::optional<std::string> date_tryin;
    std::optional<std::string> date_delivered;
    formats::json tech_data = nullptr;  // the invoice's whole list of technician work entries, or null
    std::string lab_notes;
    // A rewrite of a stored invoice writes these cells as they are instead of `expenses`, the
    // discount it works out and `total` (which then is the kept total's figure), when set: the stored values
    // of fields the user left as they were loaded.
    std::optional<Value> kept_expenses{};
    std::optional<Value> kept_discount{};
    std::optional<Value> kept_total{};
};

// What save_to_history gives back: all three set after a commit, all three empty on failure.
struct SavedInvoice {
    std::optional<std::string> invoice_num;  // external number, "%y%m%d%H%M%S"
    std::optional<std::string> date;         // "%Y-%m-%d %H:%M"
    std::optional<long long> id;             // the invoices row id
    // On failure, the external number the invoice was being stored under (empty when the failure
    // came before one was chosen): a commit whose reply was lost may still have stored it.
    std::string tried_number{};
    // On failure, what the store said, and whether the server (in client mode) could not be reached.
    std::string error{};
    bool server_unreachable = false;
    FailureKind failure = FailureKind::refused;  // the kind of `error`, for the words a user is told
    explicit operator bool() const { return id.has_value(); }
};

// Stores `invoice` in the history store `store` in one block: the invoices row, its internal number, one
// invoice_items row per item and one technician_jobs row per work entry of each item. Either all of
// it is stored or nothing (then the console gets "CRITICAL ERROR in save_to_history: ..." and the
// result is empty). The external number is unique in the store: when the number of this second is
// taken, the next free second's number is used. `now` is the clock reading of the save.
SavedInvoice save_to_history(const Store& store, const NewInvoice& invoice,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A JSON value as it is stored: numbers and texts as they are, true/false as 1/0, null as NULL,
// a list or an object as its JSON text.
Value stored_value(const formats::json& v);

// The discount stored with an invoice: the items' totals (numbers, or texts with "," as the decimal
// point) summed, minus `total`, rounded to cents (positive a discount, negative a surcharge).
// Throws std::runtime_error for an item without a readable "total".
double invoice_discount(const formats::json& items, double total);

// The discount of an invoice as every reader shows it (lists, their filters, sums, documents,
// reports), by the editor's rule for a stored invoice: the figure its stored total implies, the
// items' totals (numbers, or texts with "," as the decimal point) summed less the total (never below
// 0), whatever the discount column holds (a REAL leftover, a peer's "10,5%", 0 or NULL beside a
// total it does not explain); without a total that reads as a number, the items less the stored
// discount when that is a number, else none; an invoice without items (older stores) shows its
// stored discount when that reads as a number, else none. Rounded to cents on the exact binary
// value, ties to even (formats::round2), and 0 below half a cent; > 0 a discount, < 0 a surcharge.
// An SQL expression over the row of `invoices` (named so, without an alias) in the statement it
// stands in, in plain SQL that every server runs, whatever its version. `with_items` false: for a
// store without the items' table. It reads the items of the invoice: a reader of many invoices
// reads the kept figure instead (below).
std::string shown_discount_sql(bool with_items = true);

// Money sums, one rule on every road (a local file, every server version): each amount is rounded
// to whole kopecks once, on its exact binary value, ties to even (formats::round2's rule), and the
// kopecks are summed as integers; a sum is shown from its kopecks. Never a float running sum.
//
// An amount as the stores hold it, written by this program or an older peer: an INTEGER or a REAL
// as it is, a TEXT with "," or "." as its decimal point as the number it reads as, NULL or any
// other text NULL. An SQL expression over `column`. A text is read by the engine's own conversion,
// which some versions round to the binary neighbour of the nearest value: a text with three or more
// decimals that lies exactly on half a kopeck ("12,345") may then count one kopeck apart.
std::string stored_amount_sql(const std::string& column);
// The whole kopecks of the number `value` (NULL stays NULL) as an SQL INTEGER, by the rule above, in
// plain SQL (no function of the program's own: an older server runs it too); beyond 2^43 (about
// 8.8e12), where kopecks no longer matter, the REAL hundredfold. `value` stands many times in the
// expression: give a column of a step of its own (a subquery ending in ROWS_STEP) rather than an
// expression, which the engine would work out at each of its places.
std::string kopecks_sql(const std::string& value);
// The end of a subquery in FROM that the engine is to run as a step of its own, row by row, rather
// than merge into the query around it (no engine version merges a subquery with an OFFSET).
inline constexpr const char* ROWS_STEP = " LIMIT -1 OFFSET 0";
// The kopecks of `amount` by the rule above; 0 for a value that is no finite number.
long long kopecks(double amount);
// The kopecks that the engine's TOTAL (or SUM) of kopecks_sql gave (an INTEGER, or a REAL holding a
// whole number); NULL is 0.
long long kopecks_of(const Value& sum);
// The amount of `kopecks` (the double nearest to it as a decimal).
inline double money_of(long long kopecks) { return static_cast<double>(kopecks) / 100.0; }

// Where a reader of many invoices takes the figure from. A history store whose schema the program
// made current keeps it in the column invoices.shown_discount, with an index for the discount and
// surcharge filters. Triggers in the store mark an invoice's figure as not worked out (NULL) at
// every change of its total or discount or of its items, whoever makes it (this program too, and an
// older peer); the history store's start works out those left NULL, and the readers work them out
// meanwhile (a day's saves, a few hundred invoices, beside the store's thousands).
enum class DiscountSource {
    expression,  // the expression above alone (a store without the column)
    // The column, and the expression for a row whose figure is not worked out (NULL: written by a
    // peer that does not work it out, or the column was just added).
    kept_or_expression,
    kept,  // the column alone: every invoice's figure is worked out
};
std::string read_shown_discount_sql(DiscountSource source, bool with_items = true);
// The condition that the shown figure compares by `comparison` ("<" or ">") to 0, in a form that
// the figure's index serves from a kept source.
std::string shown_discount_condition_sql(DiscountSource source, const char* comparison);
// The triggers that mark invoices.shown_discount as not worked out, by name: their CREATE TRIGGER
// statements as the store keeps their text.
std::vector<std::pair<std::string, std::string>> shown_discount_triggers();
// The triggers as the first build that kept the figure made them (one more, on a new invoice's row):
// each worked the same figure out again, merged into one expression that every statement firing
// them took milliseconds to compile, an older peer's too. Their store's figures are right.
std::vector<std::pair<std::string, std::string>> merged_shown_discount_triggers();
// An UPDATE that works out the figure of at most `?` invoices whose figure is NULL.
std::string fill_shown_discounts_sql();

// Writes one invoice_items row per item of `items` for the invoice `invoice_id` (the nine columns,
// shade "" / teeth_dict "{}" / tech_data "[]" when missing). Throws for an item that lacks "name",
// "teeth", "qty", "price" or "total"; the table must have its tech_data and teeth_dict columns.
void write_invoice_items(Cursor& cur, long long invoice_id, const formats::json& items);

// The text a cleaned doctor's or patient's name is stored as: null or empty -> "N/A"; otherwise
// split at runs of Unicode white space and joined with single blanks (only blanks -> "").
std::string clean_person_name(const std::optional<std::string>& name);

// ---------------------------------------------------------------------------------------------
// Laboratory profile (table My_Info of the main store)

struct LabProfile {
    std::string name = "Quorvel Dental Lab";
    std::string address = "Address not set";
    std::string phone = "Phone not set";
    std::string email;
    std::string password;
    std::string payment = "Zelle: billing@quorvel-lab.com";
    std::string currency = "₴";
    std::string language = "uk";
    std::string tooth_system = "ISO";
    std::string smtp_server = "smtp.gmail.com";
    int smtp_port = 465;
    int smtp_use_ssl = 1;
    std::string technicians;

    // The record as an ordered JSON object with its thirteen keys in order.
    formats::json to_json() const;
};

// The columns of My_Info in the table's layout: the one list of them for every reader and writer
// of the profile table.
inline constexpr std::array<const char*, 13> PROFILE_COLUMNS = {
    "My Name",  "My Address",   "My Phone",    "My Email",  "My Password",  "Payment Method", "currency",
    "language", "tooth_system", "smtp_server", "smtp_port", "smtp_use_ssl", "technicians"};

// Makes My_Info current inside the caller's block: created in the layout when missing; a table
// without "My Name" rebuilt in the layout with the values of the columns both share (its rows kept);
// any other missing column added (currency, language, tooth_system and technicians with their
// defaults, the rest as empty TEXT). Throws what the statements throw.
void ensure_profile_layout(Connection& conn);

// The laboratory profile of the main store `store` with a default for every value. Creates or
// completes My_Info the first time a call on that store succeeds in this process (an old layout keeps its
// rows). Throws.
LabProfile read_my_info(const Store& store);
// Never fails: read_my_info, but a failure prints "[Error] Reading My_Info in database: ..." and
// returns the defaults (the language that vaultkeeper last cached).
LabProfile get_my_info(const Store& store);

// For tests: makes the next get_my_info of every store check the table's layout again.
void reset_my_info_schema_check();

// Writes the interface settings into the profile: the first My_Info row when there is one, else a
// new row holding only these three values. One block of the connection context on `store` (local
// or through the server); throws what the block throws (the store is then unchanged).
void save_app_settings(const Store& store, const std::string& currency, const std::string& language,
                       const std::string& tooth_system);

// ---------------------------------------------------------------------------------------------
// Clinics (one price table of the main store per clinic)

// A clinic's data: price options (shown text -> the price cell as stored), doctors (sorted),
// each doctor's e-mail and the address (or one of the fixed texts "No clinic selected",
// "Access Denied", "Data not found or clinic deleted", "Address not specified").
struct ClinicData {
    std::vector<std::pair<std::string, Value>> prices;
    std::vector<std::string> doctors;
    std::vector<std::pair<std::string, std::string>> emails;
    std::string address;
};

// The shown names of all clinics, sorted by character codes. Throws.
std::vector<std::string> read_all_clinics(const Store& store);
// Never fails: read_all_clinics, but a failure prints "Database sync notice (Clinics): ..." and
// gives an empty list.
std::vector<std::string> get_all_clinics(const Store& store);

// The fixed address texts, kept as they are in the data (documents and stored invoices carry them).
inline constexpr const char* ADDRESS_NOT_SPECIFIED = "Address not specified";
inline constexpr const char* ADDRESS_ACCESS_DENIED = "Access Denied";
inline constexpr const char* ADDRESS_CLINIC_GONE = "Data not found or clinic deleted";

// The phrasebook key that says one of the fixed address texts above in the window's language;
// nullptr for an address of the clinic's own.
const char* fixed_address_key(std::string_view address);

// One clinic's data by its shown name (blanks stand for "_" of the table name). An empty name gives
// the record "No clinic selected" and a name of the program's own tables "Access Denied", neither
// reading the store. Throws, for a clinic whose table is gone too.
ClinicData read_clinic_full_data(const Store& store, const std::string& clinic_name,
                                 const std::string& currency_symbol = "$");
// Never fails: read_clinic_full_data, but a failure (a table gone included) prints "Error fetching
// data for table <table>: ..." and gives the record "Data not found or clinic deleted".
ClinicData get_clinic_full_data(const Store& store, const std::string& clinic_name,
                                const std::string& currency_symbol = "$");

// The shown name of the first clinic (in get_all_clinics order) one of whose doctors has this
// e-mail (compared lower-cased and trimmed), or nullopt. Never fails: it reads through the two
// neutral forms above, so a store that cannot be read finds no clinic.
std::optional<std::string> find_clinic_by_email(const Store& store, const std::string& email_addr);

// The shown text of a price cell: "1 500" for a whole number, "1 234.50" otherwise, the cell's own
// text when it reads as no number ("None" for null).
std::string price_text(const Value& cell);

// ---------------------------------------------------------------------------------------------
// Technicians' processes, financial summary, mail presets

// Technician -> processes, in the order the rows name them (nulls kept as nullopt).
using TechProcesses =
    std::vector<std::pair<std::optional<std::string>, std::vector<std::optional<std::string>>>>;

// Every technician's processes from Tech_Processes of the main store; empty when the table is
// missing. Throws.
TechProcesses read_tech_processes_dict(const Store& store);
// Never fails: read_tech_processes_dict, but a failure prints "Error reading tech processes: ..."
// and returns what was read before it.
TechProcesses get_tech_processes_dict(const Store& store);

struct FinancialSummary {
    double paid = 0.0;
    double unpaid = 0.0;
    double discounts = 0.0;
    double surcharges = 0.0;
    bool operator==(const FinancialSummary&) const = default;
};

// The sums of the invoices saved between the two days (inclusive, each optional) that match every
// term of `search_query` (terms separated by "," or ";"), read in short blocks in one state
// (read_one_state). Throws (a store without invoices too; StoreMoving when other workstations kept
// changing the store under the read).
FinancialSummary read_financial_summary(const Store& store,
                                        const std::optional<formats::DateTime>& date_from = std::nullopt,
                                        const std::optional<formats::DateTime>& date_to = std::nullopt,
                                        const std::optional<std::string>& search_query = std::nullopt);
// Never fails: read_financial_summary, but a failure prints "Критична помилка SQL у
// get_financial_summary: ..." and gives all zeros.
FinancialSummary get_financial_summary(const Store& store,
                                       const std::optional<formats::DateTime>& date_from = std::nullopt,
                                       const std::optional<formats::DateTime>& date_to = std::nullopt,
                                       const std::optional<std::string>& search_query = std::nullopt);

struct SmtpPreset {
    std::string smtp_server;
    int smtp_port = 0;
    int smtp_use_ssl = 0;
    bool operator==(const SmtpPreset&) const = default;
};

// The outgoing-mail settings of the provider of `email` (Gmail, Outlook, Hotmail, iCloud, Yahoo),
// or nullopt.
std::optional<SmtpPreset> get_smtp_presets(std::string_view email);

}  // namespace database
