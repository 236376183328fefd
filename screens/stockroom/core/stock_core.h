// stock_core: the materials inventory without a window. The rules of the inventory screen (reading
// typed quantities, the search, the sort, a pasted block, the text of a movement) and its store
// work on the history store's tables "inventory" and "inventory_logs".
//
//   auto materials = stockroom::load_materials();             // on a worker
//   auto shown = stockroom::sorted(stockroom::filtered(materials, "wax"), stockroom::SortColumn::name,
//   false); auto q = stockroom::read_change_quantity(" 2,5 ");          // q.value == 2.5
//   stockroom::change_balance(id, *q.value, -1, stockroom::now_text());
//
// Store functions open one block of the connection context on config's DB_HISTORY_PATH each, so
// they work the same in local and client mode; they block and belong on a worker thread. They
// throw what the block throws (database::DatabaseError, database::RemoteError) and the errors
// below; the rules never touch the store and never throw.
//
// Balances are kept to 6 decimals: every balance written is rounded so, and a deduction is
// compared with the rounded result, so 0.3 less three times 0.1 reaches exactly 0.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "database/stores.h"

namespace stockroom {

// One stored material, as the grid shows it (a name or unit stored as a number in its stored form,
// NULL as "").
struct Material {
    long long id = 0;
    std::string name;
    std::string unit;  // the unit's display text when it was picked ("pcs", "шт")
    double balance = 0.0;
};

// One movement of a material's log.
struct Movement {
    std::string date;         // "%Y-%m-%d %H:%M:%S", local time
    std::string action_type;  // "ADD" or "DEDUCT"
    double quantity = 0.0;    // the amount moved, without sign
    double new_balance = 0.0;
};

// A write-off below zero, refused before anything is written; `available` is the stored balance.
class InsufficientStockError : public std::runtime_error {
  public:
    explicit InsufficientStockError(double available)
        : std::runtime_error("insufficient stock"), available(available) {}
    double available;
};

// The material is no longer in the store (deleted by another installation meanwhile).
class MaterialMissingError : public std::runtime_error {
  public:
    MaterialMissingError() : std::runtime_error("Item not found in inventory") {}
};

// A save found stored materials whose name or unit another workstation changed, or that it deleted,
// after this screen read them; nothing of the save was written. `stored` holds each as stored now
// (a deleted one with its id alone and `deleted`).
struct StoredMaterial {
    Material material;
    bool deleted = false;
};
class MaterialsChangedError : public std::runtime_error {
  public:
    explicit MaterialsChangedError(std::vector<StoredMaterial> stored)
        : std::runtime_error("materials changed by another workstation"), stored(std::move(stored)) {}
    std::vector<StoredMaterial> stored;
};

// ---------------------------------------------------------------------------------------------
// Rules

// `v` rounded to 6 decimals (values too large for that are returned as they are).
double round_balance(double v);

// A quantity or a balance as the screen shows it: printf's "%g" (6 significant digits).
std::string quantity_text(double v);

// A typed quantity of an add or deduct button: "," reads as ".", blanks around are ignored.
// Either `value` (> 0, finite, rounded to 6 decimals) or `error_key`: "err_empty_qty",
// "err_invalid_qty" or "err_positive_qty".
struct QuantityReading {
    std::optional<double> value;
    std::string error_key;
};
QuantityReading read_change_quantity(std::string_view text);

// The opening balance typed into a new row: digits with at most one decimal separator ("," and "."
// alike), blanks around ignored, rounded to 6 decimals; a blank text is 0.0. nullopt for any other
// text ("1.2.3", ",", "-3", "1e3"): it is refused, never stored as a number.
std::optional<double> read_opening_quantity(std::string_view text);

// The materials whose name contains `query` (lower-cased and trimmed; empty matches all), ignoring
// letter case in any script, in their order.
std::vector<Material> filtered(const std::vector<Material>& materials, std::string_view query);

enum class SortColumn { none, name, balance };
// A stable sort: by the lower-cased name (code point order) or by the balance, descending when
// `reverse`; equal keys keep their order in both directions. `none` keeps the order.
std::vector<Material> sorted(std::vector<Material> materials, SortColumn column, bool reverse);

// A pasted block: trimmed, "\r" dropped, one entry per line ("\n"), each split at tabs into cells.
// Blank lines inside the block stay (as one empty cell). An empty or blank block gives one line
// with one empty cell.
std::vector<std::vector<std::string>> pasted_lines(std::string_view text);

// The present local time as the log stores it, "%Y-%m-%d %H:%M:%S".
std::string now_text();

// How one movement reads in the log dialog, in `lang`.
struct MovementText {
    bool is_add = false;  // "ADD" exactly; anything else is a write-off
    std::string title;    // "Stock in: 5"
    std::string date;     // the first 16 characters of the stored date
    std::string total;    // "Σ = 12.5"
};
MovementText movement_text(const Movement& movement, std::string_view lang);

// ---------------------------------------------------------------------------------------------
// Store (blocking; run on a worker)

// Every material, in the store's own order.
std::vector<Material> load_materials(const database::Stores& stores);

// Adds (`delta` 1) or deducts (`delta` -1) `quantity` (> 0) to the stored balance of `id` and logs
// the movement dated `now`, in one block that holds the store's write lock from before its read,
// so changes from other workstations wait for it and are never lost. Returns the new balance. Throws
// MaterialMissingError or InsufficientStockError before writing anything.
double change_balance(const database::Stores& stores, long long id, double quantity, int delta,
                      const std::string& now);

// What one save of the grid stores: new materials with their opening balance (and an "ADD" log
// row when it is above 0), and the names and units of stored materials. One block for all, which
// holds the write lock from its start. A renamed material that carries the name and unit its screen
// read is written only while the store still holds those; otherwise the save throws
// MaterialsChangedError and writes nothing. Of such a material only the cell that differs from what
// the screen read is written; the other stays as stored.
struct NewMaterial {
    std::string name;
    std::string unit;
    double opening = 0.0;
};
struct NamedMaterial {
    std::string name;
    std::string unit;
    long long id = 0;
    std::optional<std::string> read_name{};  // as the screen read them
    std::optional<std::string> read_unit{};
};
void save_materials(const database::Stores& stores, const std::vector<NewMaterial>& added,
                    const std::vector<NamedMaterial>& renamed, const std::string& now);

// The latest 100 movements of `id`, newest first.
std::vector<Movement> load_movements(const database::Stores& stores, long long id);

// Deletes the material; its movements go with it (the log's foreign key cascades).
void delete_material(const database::Stores& stores, long long id);

}  // namespace stockroom
