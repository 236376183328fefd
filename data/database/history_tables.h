// history_tables: the history store's tables, defined once. The history store's start-up
// (casestore) creates them all and migrates older forms; a save into a store whose start-up has
// not run yet creates the invoice tables from the same statements.
//
// Each constant is one "CREATE TABLE IF NOT EXISTS ..." statement, safe to run again on a store
// that already has the table. Pure data: usable from any thread.
#pragma once

namespace database::history_tables {

extern const char* const CREATE_INVOICES;
extern const char* const CREATE_ITEMS;    // invoice_items, deleted with their invoice
extern const char* const CREATE_JOBS;     // technician_jobs, deleted with their invoice
extern const char* const CREATE_NUMBERS;  // internal_numbers
extern const char* const CREATE_OUTLAYS;
extern const char* const CREATE_INVENTORY;
extern const char* const CREATE_INVENTORY_LOGS;
extern const char* const CREATE_RECEIVED_ORDERS;

}  // namespace database::history_tables
