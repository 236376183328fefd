/*
 * Holds the SQL text of the history store's tables; nothing is run here. IF NOT EXISTS leaves a
 * table already there as it is, so a column changed in a statement reaches new stores only, and
 * existing ones need a migration. The ON DELETE CASCADE clauses act only on a connection with
 * SQLite's foreign_keys switched on.
 */
#include "database/history_tables.h"

namespace database::history_tables {

// AUTOINCREMENT keeps SQLite from handing out a deleted invoice's id again, so a row elsewhere
// that still holds it does not come to point at a newer invoice.
const char* const CREATE_INVOICES =
    "CREATE TABLE IF NOT EXISTS invoices (id INTEGER PRIMARY KEY AUTOINCREMENT, invoice_num TEXT, date TEXT, "
    "clinic TEXT, address TEXT, doctor TEXT, doctor_email TEXT, patient TEXT, total REAL, "
    "paid INTEGER DEFAULT 0, is_sent INTEGER DEFAULT 0, discount REAL DEFAULT 0, expenses REAL DEFAULT 0, "
    "technician TEXT DEFAULT 'N/A', currency TEXT DEFAULT '$', notes TEXT DEFAULT '')";
const char* const CREATE_OUTLAYS =
    "CREATE TABLE IF NOT EXISTS outlays (id INTEGER PRIMARY KEY AUTOINCREMENT, date TEXT, purpose TEXT, "
    "amount REAL)";
// The primary key allows one number per invoice; with no foreign key, deleting the invoice does
// not remove its row here.
const char* const CREATE_NUMBERS =
    "CREATE TABLE IF NOT EXISTS internal_numbers (invoice_id INTEGER PRIMARY KEY, internal_num INTEGER)";
const char* const CREATE_INVENTORY =
    "CREATE TABLE IF NOT EXISTS inventory (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
    "unit TEXT, balance REAL DEFAULT 0)";
const char* const CREATE_INVENTORY_LOGS =
    "CREATE TABLE IF NOT EXISTS inventory_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, item_id INTEGER, "
    "date TEXT, action_type TEXT, quantity REAL, new_balance REAL, "
    "FOREIGN KEY(item_id) REFERENCES inventory(id) ON DELETE CASCADE)";
const char* const CREATE_RECEIVED_ORDERS =
    "CREATE TABLE IF NOT EXISTS received_orders (id INTEGER PRIMARY KEY AUTOINCREMENT, order_num TEXT, "
    "date_received TEXT, doctor TEXT, clinic TEXT, patient TEXT, status TEXT DEFAULT 'New', raw_json TEXT, "
    "invoice_saved INTEGER DEFAULT 0, invoice_saved_at TEXT)";
const char* const CREATE_ITEMS =
    "CREATE TABLE IF NOT EXISTS invoice_items (id INTEGER PRIMARY KEY AUTOINCREMENT, invoice_id INTEGER, "
    "work_type TEXT, tooth_numbers TEXT, price REAL, quantity INTEGER, total_item REAL, shade TEXT DEFAULT "
    "'', "
    "teeth_dict TEXT DEFAULT '{}', FOREIGN KEY(invoice_id) REFERENCES invoices(id) ON DELETE CASCADE)";
// Unlike invoice_id, outlay_id is a plain integer: NULL until set, and not checked against
// outlays.
const char* const CREATE_JOBS =
    "CREATE TABLE IF NOT EXISTS technician_jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, invoice_id INTEGER, "
    "tech_name TEXT, process TEXT, qty INTEGER, price REAL DEFAULT 0, is_paid_to_tech INTEGER DEFAULT 0, "
    "outlay_id INTEGER, FOREIGN KEY(invoice_id) REFERENCES invoices(id) ON DELETE CASCADE)";

}  // namespace database::history_tables
