// desk_store: the main-store work of the clinics and price-list screen: the clinic list, one
// clinic's rows, the profile row, and the writes of the grid save, the profile save and the clinic
// table changes. Each call opens its own connection block on the main store it is given (local or client
// mode alike), so it blocks: call it on a worker thread, never from inside another block.
//
// Every table name is quoted with database::quote_identifier; every value is bound.
//
// Errors: the read and write calls throw what the connection block throws (database::DatabaseError,
// database::RemoteError), with the block rolled back; create_clinic, rename_clinic (its new name)
// and drop_clinic throw std::invalid_argument for a name that refused_name_key refuses, before
// touching the store. clinic_tables throws too: a store that cannot be read is no empty list.
#pragma once

#include <string>
#include <vector>

#include "clinicdesk/core/desk_rules.h"
#include "database/database.h"

namespace clinicdesk {

// The clinics' table names, sorted by their Unicode lower-case form (code points, stable), as
// database::read_all_clinics lists them.
std::vector<std::string> clinic_tables(const database::Stores& stores);

// Every row of the clinic table `table` with its rowid, and the table's column names.
ClinicTable read_clinic_table(const database::Stores& stores, const std::string& table);

// Makes sure My_Info exists with the columns of the form (created with them, missing ones added
// as TEXT), then reads its first row: NULL as the empty text, numbers as their text. Without a
// row, `fallback` is returned as it is.
ProfileValues read_profile(const database::Stores& stores, const ProfileValues& fallback);

// Writes the form's columns into the first row of My_Info, inserting a row first when the table
// has none; other columns ("technicians", "currency", ...) keep their values.
void write_profile(const database::Stores& stores, const ProfileValues& values);

// The first row of My_Info after a save of changed columns (save_profile_changes): `written` is false
// when a changed column no longer held what the screen read, and then nothing was written.
struct ProfileSave {
    bool written = false;
    ProfileValues stored;
};

// Writes only the columns in `changes` (a position in PROFILE_COLUMNS and its new text) into the first
// row of My_Info, and only when each of those columns still holds what the screen read (`read`, as
// read_profile gave it: "" for NULL or the empty text): another workstation's change of the same
// value after that read is never undone. One conditional UPDATE does the check and the write, its row
// count telling whether it wrote; a table without a row gets one with the changes. Other columns are
// not written (a NULL stays NULL). Returns the stored values afterwards, as the store now holds them
// (587 for a typed "0587" in a column an older layout declared INTEGER). No change writes nothing.
ProfileSave save_profile_changes(const database::Stores& stores, const ProfileValues& read,
                                 const std::vector<std::pair<std::size_t, std::string>>& changes);

// Replaces every row of the clinic table by `rows` (id, Work, price, Address, Doctor, Doctor Email),
// in one transaction: on an error the table keeps its old rows. The six columns are written by
// name; a standard column the table lacks is added first. A row whose `sources` entry names a
// stored rowid keeps that row's other columns (Technician, Notes, ...) as they stand at the write;
// a new row leaves them NULL. `sources` is empty or one per row.
void write_clinic_rows(const database::Stores& stores, const std::string& table,
                       const std::vector<database::Params>& rows,
                       const std::vector<std::optional<long long>>& sources = {});

// write_clinic_rows, but only while the table still holds the rows the screen read (`read`, the grid
// of the table as read: each row's rowid and its texts in grid form): the comparison and the writes
// are one block that holds the write lock from its start. Returns nothing when it wrote; else the
// grid of the table as stored now, and nothing was written (another workstation saved it meanwhile).
// A cell `as_read` marks (rows_to_store's, one entry per row) is written as its stored row holds it.
std::optional<ClinicGrid> save_clinic_rows(const database::Stores& stores, const std::string& table,
                                           const ClinicGrid& read, const std::vector<database::Params>& rows,
                                           const std::vector<std::optional<long long>>& sources,
                                           const std::vector<CellsAsRead>& as_read = {});

// The clinic table changes. create_clinic leaves a table of that name as it is.
void create_clinic(const database::Stores& stores, const std::string& table);
void rename_clinic(const database::Stores& stores, const std::string& old_table,
                   const std::string& new_table);
void drop_clinic(const database::Stores& stores, const std::string& table);

}  // namespace clinicdesk
