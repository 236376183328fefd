// bench_core: the laboratory workshop and its day agenda without a window. The rules of the
// laboratory screen (the roster text, a typed or pasted price, a pasted block, the work lines of an
// agenda card, the placement of the day's invoices in three columns, the week strip) and its store
// work on the main store (the roster in My_Info, Tech_Processes, Tech_Templates, the clinics'
// services) and on the history store (the agenda, the editor's hand-off, the internal work sheet).
//
//   auto read = benchroom::fetch_agenda("05.03.2025");                        // on a worker
//   auto agenda = benchroom::place_agenda(read.rows, {2025y, std::chrono::March, 5d});
//   agenda.received.size();                                                   // "Received (3)"
//
// Store functions open one block of the connection context each (config's DB_PATH or
// DB_HISTORY_PATH), so they work the same in local and client mode; they block and belong on a
// worker thread. They throw what the block throws (database::DatabaseError, RemoteError) and the
// errors named below. The rules never touch a store and never throw.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"
#include "database/queries.h"

namespace benchroom {

using json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Roster rules

// The profile's "technicians" text split at ",", each name trimmed, empty names dropped.
std::vector<std::string> split_roster(std::string_view text);
// The names joined by ", " (the stored form).
std::string join_roster(const std::vector<std::string>& names);

// Whether `name` (already trimmed) may join the roster, or replace `old_name` in it: the phrasebook
// key of the refusal, or "" when it may. An empty name and an unchanged rename give "-" (refused
// without a notice); a name holding "," gives "err_tech_name_comma" (it would split the stored
// roster); a name already in the roster gives "err_tech_name_exists".
std::string refuse_tech_name(const std::vector<std::string>& roster, const std::string& name,
                             const std::optional<std::string>& old_name = std::nullopt);

// ---------------------------------------------------------------------------------------------
// Price rules

// A stored price as the grid shows it: a number (or a text that reads as one) in its shortest
// positional form, never with an exponent (150, 12.5, -50, 0.0000001), so that the price rule
// reads it back; any other text unchanged, NULL as "".
std::string price_cell_text(const database::Value& stored);
// The price rule of every price list (formats/price_text.h), shared with the clinics' grids.
// A typed or pasted price cleaned: "," becomes ".", only digits and points stay (a minus goes).
std::string clean_price(std::string_view text);
// The price to store: the cleaned text read as a number, 0 when empty; nothing when it does not
// read (two points, a lone point).
std::optional<double> read_price(std::string_view text);
// Whether a typed price may be stored: a number as typed ("1 200,50", "$ 99", "-5", ""), not a
// text whose digits would store another number ("1O0" would store 10, "abc" 0).
bool is_price_text(std::string_view text);

// A pasted block: trimmed, "\r" dropped, one entry per line, each split at tabs.
std::vector<std::vector<std::string>> pasted_lines(std::string_view text);

// One row of a technician's price grid as the user left it: the process and the price as texts.
// A row's position (the grid's "#") is its place in the grid, counted from 0.
struct PriceRow {
    std::string process, price;
    bool operator==(const PriceRow&) const = default;
};

// The grid of a stored list: one row per stored pair, the price by price_cell_text (a NULL process
// empty), and the empty row after them.
std::vector<PriceRow> price_rows(const std::vector<std::pair<database::Value, database::Value>>& stored);

// Writes a pasted block (pasted_lines) into `rows` from row `start` down, one line a row, adding
// rows past the end: the first cell trimmed is the process, a second cell is the price cleaned
// (clean_price, "0" when nothing is left), later cells are ignored, and a line of one cell leaves
// the price as it was. Returns how many rows it wrote (0 when `start` lies outside `rows`).
int paste_price_lines(std::vector<PriceRow>& rows, int start, std::string_view text);

// A technician's stored rows (process_name, price) as a store holds them.
using StoredPrices = std::vector<std::pair<database::Value, database::Value>>;

// What a save of the grid stores: every row with a process, both texts trimmed, in grid order;
// or, when a row's price is no price text (is_price_text) or does not read, that row's position and
// price, and nothing is stored.
// `cells` are the cells the save writes (save_price_cells), by the list `read` the grid was read
// from (price_rows of it; grid row i shows stored pair i): a row whose process and price still show
// what was read is written back as stored, whatever it holds (-50, 1e-07, a text, NULL); of a row
// the user changed, a cell still as read is written as stored, a typed process as its trimmed text
// and a typed price as read_price reads it ("-5" stores 5). A price left as read is not checked.
struct PricesToSave {
    std::vector<std::pair<std::string, std::string>> rows;
    StoredPrices cells;
    std::optional<int> refused_row;
    std::string refused_price;
};
PricesToSave prices_to_save(const std::vector<PriceRow>& rows, const StoredPrices& read = {});

// The grid a save shows when it was refused because the technician's stored list is no longer the
// one the grid was read from (another workstation saved it meanwhile): the stored list's rows
// (`stored`, as price_rows gives them) with the user's own edits made again on them. The user's edits
// are what the grid `edited` changed against `read` (rows compared by their trimmed texts, rows
// without a process left out): a read row the user no longer has is emptied among the stored rows
// where they still hold it, or becomes the user's row of the same process when there is one; every
// other row of the user's goes at the end. The stored rows keep their places and texts (a row
// without a process too), so that the grid is saved against `stored` by the rule of a grid just
// loaded (prices_to_save). Ends with the empty row.
std::vector<PriceRow> rebase_prices(const std::vector<PriceRow>& read, const std::vector<PriceRow>& edited,
                                    const std::vector<PriceRow>& stored);

// ---------------------------------------------------------------------------------------------
// Template rules

// The quantity typed into a template stage: ASCII digits only (blanks around ignored), a whole
// number from 1 to STAGE_QTY_MAX; nothing for any other text ("", "0", "1,000", "1 000", "1000001").
inline constexpr long long STAGE_QTY_MAX = 1000000;
std::optional<long long> read_stage_qty(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Agenda rules

// One invoice row of the history store, every column readable by name.
using AgendaRow = database::Row;

struct AgendaCard {
    AgendaRow row;
    bool overdue = false;
    bool delivered = false;  // drawn dimmed
};

struct Agenda {
    std::vector<AgendaCard> received;
    std::vector<AgendaCard> tryin;
    std::vector<AgendaCard> delivery;
};

// "%d.%m.%Y" of a day.
std::string day_text(std::chrono::year_month_day day);

// Places the rows for `day`: a delivery day equal to it, or earlier for an undelivered invoice
// (overdue), goes to delivery; then a try-in, then a received date beginning with the day; an
// invoice without stage dates goes to received when it was saved that day; the rest is not shown.
Agenda place_agenda(const std::vector<AgendaRow>& rows, std::chrono::year_month_day day);

// The seven days, Monday first, of the week holding `day`.
std::vector<std::chrono::year_month_day> week_of(std::chrono::year_month_day day);

// One technician's share of an invoice as a card shows it.
struct WorkEntry {
    std::string tech, proc, qty, service;
};
// The entries of a card: the invoice's tech_data JSON list when it holds any, else the technician
// text read part by part ("Ivan (Crown x2 @150.0) + Petro"); `missing_proc` names the process of
// a part that does not match (the card's "-", the work sheet's full-invoice text).
std::vector<WorkEntry> work_entries(const std::string& tech_data, const std::string& technician,
                                    const std::string& missing_proc = "-");
// The work sheet's entries from the technician text: every " + " part is an entry, a bare name too
// ("Ivan + Petro" is two technicians who share the whole invoice); a part that does not match
// gets `missing_proc` and quantity 1.
std::vector<WorkEntry> sheet_work_entries(const std::string& technician, const std::string& missing_proc);
// "Ivan: Crown (x2) | <relates_to>: Crown 11".
std::string work_line(const WorkEntry& entry, const std::string& relates_to);

// A JSON value as a card shows it: text unchanged, 2 as "2", 2.0 as "2.0".
std::string json_value_text(const json& v);

// ---------------------------------------------------------------------------------------------
// Main store (blocking; run on a worker)

// The roster as stored in the profile.
std::vector<std::string> read_roster(const database::Stores& stores);

// A roster change of one technician, decided on the roster as stored (another workstation may have
// changed it since the screen read it): the roster is read and written back under the write lock,
// and the technician's price-list rows and template stages are renamed or deleted in the same
// block, so all change or none. `refused` is refuse_tech_name's key against the stored roster ("-"
// as well for a rename of a technician no longer stored), and then nothing is written; `roster` is
// the stored roster afterwards either way. Throws on failure (nothing changed).
struct RosterChange {
    std::vector<std::string> roster;
    std::string refused;
};
RosterChange add_technician(const database::Stores& stores, const std::string& name);
RosterChange rename_technician(const database::Stores& stores, const std::string& old_name,
                               const std::string& new_name);
// Deleting a technician no longer in the roster still deletes the rows left under the name.
RosterChange delete_technician(const database::Stores& stores, const std::string& name);

// A technician's stored rows (process_name, price), in stored order.
std::vector<std::pair<database::Value, database::Value>> load_prices(const database::Stores& stores,
                                                                     const std::string& tech);

// Replaces the technician's rows by `rows` (process, typed price) in one block. A price that is no
// price text (is_price_text) or does not read throws std::invalid_argument before anything is
// written.
void save_prices(const database::Stores& stores, const std::string& tech,
                 const std::vector<std::pair<std::string, std::string>>& rows);
// save_prices, but only while the technician's stored rows are still `read` (load_prices' answer
// the screen shows): the comparison and the writes are one block that holds the write lock from its
// start. `written` is false when they were not (another workstation saved the list meanwhile), and
// then nothing was written; `stored` is the stored list afterwards either way.
struct PricesSave {
    bool written = false;
    StoredPrices stored;
};
PricesSave save_prices(const database::Stores& stores, const std::string& tech, const StoredPrices& read,
                       const std::vector<std::pair<std::string, std::string>>& rows);
// The same conditional save of the cells prices_to_save gives, each written as it is.
PricesSave save_price_cells(const database::Stores& stores, const std::string& tech, const StoredPrices& read,
                            const StoredPrices& cells);

// The services of every clinic price table ("Work"), trimmed, unique, in code-point order, read in
// one block: the tables with a "Work" column, then their services SERVICES_PER_STATEMENT tables per
// statement (a union of their selects). A table that cannot be read is skipped; a store that cannot
// be read throws (the caller tells the failed read: an empty list would pass for a lab with no work).
inline constexpr std::size_t SERVICES_PER_STATEMENT = 400;
std::vector<std::string> unique_services(const database::Stores& stores);

// A template stage. A stage read from the store keeps its quantity and per-tooth cells as stored
// (`qty_cell`, `per_tooth_cell`: a 2.5, a NULL, a text an older program wrote); the save writes a
// kept cell back as it is and the number or the mark otherwise. Two stages are equal when their
// texts, numbers and marks are, and the cells too where both keep them.
struct Stage {
    std::string tech, proc;
    long long qty = 1;
    bool per_tooth = true;
    std::optional<database::Value> qty_cell{};
    std::optional<database::Value> per_tooth_cell{};
    bool operator==(const Stage& other) const {
        auto same_cell = [](const std::optional<database::Value>& a,
                            const std::optional<database::Value>& b) { return !a || !b || *a == *b; };
        return tech == other.tech && proc == other.proc && qty == other.qty && per_tooth == other.per_tooth &&
               same_cell(qty_cell, other.qty_cell) && same_cell(per_tooth_cell, other.per_tooth_cell);
    }
};
// The quantity a stage's field shows: its stored cell as the store holds it (an integer in digits,
// a real positional as plain_text writes it, a text as it is, NULL as ""), else its number.
std::string stage_qty_text(const Stage& stage);
struct WorkTemplate {
    std::string service;
    std::vector<Stage> stages;
};
// Every stored template, services in the order of their oldest stage, stages in stored order.
std::vector<WorkTemplate> load_templates(const database::Stores& stores);
std::vector<Stage> template_stages(const database::Stores& stores, const std::string& service);
void delete_template(const database::Stores& stores, const std::string& service);
// Replaces the service's template by `stages` in one block.
void save_template(const database::Stores& stores, const std::string& service,
                   const std::vector<Stage>& stages);
// save_template and delete_template, but only while the service's stored stages are still `read`
// (what the screen shows of it, none for a work without a template): the comparison and the writes
// are one block that holds the write lock from its start. Return nothing when they wrote; else the
// stored stages, and nothing was written (another workstation changed the template meanwhile).
std::optional<std::vector<Stage>> save_template(const database::Stores& stores, const std::string& service,
                                                const std::vector<Stage>& read,
                                                const std::vector<Stage>& stages);
std::optional<std::vector<Stage>> delete_template(const database::Stores& stores, const std::string& service,
                                                  const std::vector<Stage>& read);

// ---------------------------------------------------------------------------------------------
// History store (blocking; run on a worker)

// The overdue invoices read at a time: a screenful of cards; the column reads the next ones as it
// is scrolled down to them.
inline constexpr int AGENDA_OVERDUE_PAGE = 20;

// Where the next page of overdue invoices starts: after the invoice `id` of the delivery text
// `text`, whose day (y * 10000 + m * 100 + d) is `day`.
struct OverdueCursor {
    long long day = 0;
    database::Value text;
    long long id = 0;
    bool operator==(const OverdueCursor&) const = default;
};

// One page of the undelivered invoices whose delivery day lies before the agenda's day, the
// longest waiting first (earliest delivery day, then the delivery text, then the oldest id), with
// the shown internal numbers ("007") of those invoices by id; `next` is where the following page
// starts, none when this page holds the last of them.
struct OverduePage {
    std::vector<AgendaRow> rows;
    std::map<long long, std::string> numbers;
    std::optional<OverdueCursor> next;
};

// The page after `after` (the first page when none), at most `limit` invoices. Reads only the
// distinct delivery texts of the undelivered invoices and the page's own rows, however many
// invoices wait.
OverduePage fetch_overdue(const database::Stores& stores, const std::string& date_str,
                          const std::optional<OverdueCursor>& after, int limit = AGENDA_OVERDUE_PAGE);

// What the day's columns show: every invoice with a stage date beginning with `date_str`
// ("%d.%m.%Y") and every undelivered invoice saved that day, less the overdue ones (in stored
// order, with their shown internal numbers); the first page of the overdue invoices, and how many
// overdue invoices there are in all.
struct AgendaRead {
    std::vector<AgendaRow> rows;
    std::map<long long, std::string> numbers;
    OverduePage overdue;
    long long overdue_total = 0;
};
AgendaRead fetch_agenda(const database::Stores& stores, const std::string& date_str);

// Makes the history store's index by which the agenda counts the overdue invoices it does not read
// (undelivered ones by their delivery text), when the store lacks it. The agenda reads without it
// too, only slower. The screen's module calls it at start-up.
void prepare_agenda_index(const database::Stores& stores);

// The editor's hand-off of a stored invoice, the same record the history screen hands over
// (invoicing::editor_handoff); nothing when the invoice is gone.
std::optional<json> editor_handoff(const database::Stores& stores, long long invoice_id);

// Writes the internal work sheet of the invoice into the temporary folder
// ("Invoice_Internal_<number>.pdf") with the laboratory of `profile` and returns its path; nothing
// when the invoice is gone. The texts are in `lang`. Throws printwork's errors
// (OutputError::locked() for a file held open).
std::optional<std::string> write_work_sheet(const database::Stores& stores, long long invoice_id,
                                            const std::string& lang, const database::LabProfile& profile);

}  // namespace benchroom
