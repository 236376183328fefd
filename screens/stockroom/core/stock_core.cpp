// The inventory's rules and its store work on the history store.
#include "stockroom/core/stock_core.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "config/config.h"
#include "database/database.h"
#include "database/write_outcome.h"
#include "formats/formats.h"
#include "formats/record_values.h"
#include "formats/tsv.h"
#include "phrasebook/phrasebook.h"

namespace stockroom {

using database::Connection;
using database::Row;
using database::Value;

namespace {

// Beyond this magnitude a double has no 6 decimals left to round.
constexpr double kRoundLimit = 1e9;

// A stored number that must be there (a balance, a moved quantity).
double stored_number(const Value& v, const char* what) {
    // A cell that holds no number ends the caller's work with an error that names the column.
    // Taking it as 0 would let change_balance store a new balance worked out from nothing.
    if (!v.is_number()) throw std::runtime_error(std::string("the stored ") + what + " is not a number");
    return v.as_real();
}

// Counts characters, not bytes: each round takes one byte and then the UTF-8 trail bytes behind
// it, so the cut never splits a character. A text shorter than `count` comes back whole.
std::string first_chars(const std::string& text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
        ++pos;
        while (pos < text.size() && U8_IS_TRAIL(text[pos])) ++pos;
    }
    return text.substr(0, pos);
}

// The tab is left out on purpose: at the front of a block it marks an empty first cell.
// pasted_lines strips it at the block's end only.
bool is_block_edge(char c) { return c == ' ' || c == '\n' || c == '\v' || c == '\f'; }

// Shared by change_balance and save_materials. The parameters bind by position, so both must pass
// them in the order item, date, action, quantity, new balance.
const char* const kLogInsert =
    "INSERT INTO inventory_logs (item_id, date, action_type, quantity, new_balance) VALUES (?, ?, ?, ?, ?)";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Rules

double round_balance(double v) {
    // Infinities and NaN pass through unchanged, so callers still have to check for them, as
    // change_balance does. At the limit the scaled value is 1e15, near the point where a double
    // stops holding each whole number.
    if (!std::isfinite(v) || std::fabs(v) >= kRoundLimit) return v;
    // For example 12.3456789 scales to 12345678.9, becomes 12345679 and comes back as 12.345679.
    double r = std::nearbyint(v * 1e6) / 1e6;
    // A result such as -1e-10 rounds to -0.0, which compares equal to 0.0 and is swapped here for
    // the positive zero.
    return r == 0.0 ? 0.0 : r;  // no "-0"
}

std::string quantity_text(double v) { return formats::g_text(v); }

QuantityReading read_change_quantity(std::string_view text) {
    std::string s(text);
    std::replace(s.begin(), s.end(), ',', '.');
    s = formats::trim(s);
    // Nothing typed gets its own message, so it is told apart before the text goes to the number
    // parser.
    if (s.empty()) return {std::nullopt, "err_empty_qty"};
    auto v = formats::parse_real(s);
    if (!v || !std::isfinite(*v)) return {std::nullopt, "err_invalid_qty"};
    // Rounding comes before the sign check: "0.0000001" becomes 0 and is refused as not positive,
    // instead of being logged as a movement that moves nothing.
    double q = round_balance(*v);
    if (q <= 0.0) return {std::nullopt, "err_positive_qty"};
    return {q, {}};
}

std::optional<double> read_opening_quantity(std::string_view text) {
    const std::string s = formats::trim(text);
    if (s.empty()) return 0.0;
    int digits = 0, separators = 0;
    // Only digits and the two separators get through, so a sign, an exponent or a blank between
    // digits ends the reading here and the result can't be negative.
    for (char c : s) {
        if (c >= '0' && c <= '9')
            ++digits;
        else if (c == ',' || c == '.')
            ++separators;
        else
            return std::nullopt;
    }
    // A lone "," has no digit, and "1,," has two separators; both are refused rather than read as
    // some nearby number.
    if (digits == 0 || separators > 1) return std::nullopt;
    std::string plain = s;
    std::replace(plain.begin(), plain.end(), ',', '.');
    // Gives the parser a plain form: ",5" turns into "0.5" and "5," into "5". At least one digit
    // is present by now, so front() and back() have a character to look at.
    if (plain.front() == '.') plain.insert(plain.begin(), '0');
    if (plain.back() == '.') plain.pop_back();
    auto v = formats::parse_real(plain);
    // A run of more than 308 digits passes the loop above yet can exceed the range of a double,
    // hence the check for a finite value.
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return round_balance(*v);
}

std::vector<Material> filtered(const std::vector<Material>& materials, std::string_view query) {
    // Lower-cased here once, while each name is lower-cased in the loop. Blanks inside the query
    // stay and must match, so "g w" finds "Modelling Wax".
    std::string q = formats::trim(formats::lower(query));
    if (q.empty()) return materials;
    std::vector<Material> out;
    for (const Material& m : materials)
        if (formats::lower(m.name).find(q) != std::string::npos) out.push_back(m);
    return out;
}

// Takes its list by value, so it can move materials about and the caller's list keeps its order.
std::vector<Material> sorted(std::vector<Material> materials, SortColumn column, bool reverse) {
    if (column == SortColumn::none) return materials;
    if (column == SortColumn::name) {
        // Lower-case once per material, not once per comparison.
        std::vector<std::pair<std::string, std::size_t>> keys;
        keys.reserve(materials.size());
        for (std::size_t i = 0; i < materials.size(); ++i)
            keys.emplace_back(formats::lower(materials[i].name), i);
        // Only the key is compared, not the index beside it, so stability alone decides between
        // equal names.
        std::stable_sort(keys.begin(), keys.end(), [reverse](const auto& a, const auto& b) {
            // Descending order swaps the operands instead of negating the result. A negated "less"
            // would call equal keys ordered both ways, which the sort doesn't allow.
            return reverse ? b.first < a.first : a.first < b.first;
        });
        std::vector<Material> out;
        out.reserve(materials.size());
        // Each index stands in `keys` exactly once, so no material is moved from twice.
        for (const auto& k : keys) out.push_back(std::move(materials[k.second]));
        return out;
    }
    std::stable_sort(materials.begin(), materials.end(), [reverse](const Material& a, const Material& b) {
        return reverse ? b.balance < a.balance : a.balance < b.balance;
    });
    return materials;
}

std::vector<std::vector<std::string>> pasted_lines(std::string_view text) {
    std::string s;
    s.reserve(text.size());
    // Dropping every "\r" turns "\r\n" into "\n"; a lone "\r" is no line end here, so "A\r\rB"
    // becomes "AB".
    for (char c : text)
        if (c != '\r') s.push_back(c);
    // The line end a spreadsheet adds goes; tabs stay, so an empty first cell keeps its place.
    std::size_t begin = 0, end = s.size();
    while (begin < end && is_block_edge(s[begin])) ++begin;
    while (end > begin && (is_block_edge(s[end - 1]) || s[end - 1] == '\t')) --end;
    auto lines = formats::split_tsv(std::string_view(s).substr(begin, end - begin));
    // Cells are trimmed only after the split, because trimming takes tabs' neighbours into
    // account: " A \t 1 " must first become two cells, then "A" and "1".
    for (auto& cells : lines)
        for (std::string& cell : cells) cell = formats::trim(cell);
    return lines;
}

std::string now_text() {
    // The fields run from year to second, so sorting these texts also sorts the times;
    // load_movements orders by them in SQL.
    return formats::format_date(formats::local_date_time(static_cast<long long>(std::time(nullptr))),
                                "%Y-%m-%d %H:%M:%S");
}

MovementText movement_text(const Movement& movement, std::string_view lang) {
    MovementText out;
    out.is_add = movement.action_type == "ADD";
    out.title = phrasebook::get_t(out.is_add ? "action_add" : "action_deduct", lang) + ": " +
                quantity_text(movement.quantity);
    // Sixteen characters end after the minutes: "2024-03-05 14:07:59" shows as "2024-03-05 14:07".
    // A date stored without a time shows whole.
    out.date = first_chars(movement.date, 16);
    out.total = "\u03A3 = " + quantity_text(movement.new_balance);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Store

namespace {

// A name or unit cell as the grid shows it: a text as it is, a number in its stored form, NULL as "".
std::string cell_text(const Value& v) { return formats::stored_text(v.variant()); }

}  // namespace

std::vector<Material> load_materials(const database::Stores& stores) {
    return database::read_block(stores.history(), [](Connection& conn) {
        std::vector<Material> out;
        // Reading is lenient here: an id or balance that can't be read falls back to 0, so one odd
        // row doesn't keep the whole list from loading. change_balance is strict about the same
        // balance.
        for (const Row& r : conn.cursor().execute("SELECT id, name, unit, balance FROM inventory").fetchall())
            out.push_back({r.at(0).int_or(0), cell_text(r.at(1)), cell_text(r.at(2)), r.at(3).real_or(0.0)});
        return out;
    });
}

double change_balance(const database::Stores& stores, long long id, double quantity, int delta,
                      const std::string& now) {
    const std::string action = delta > 0 ? "ADD" : "DEDUCT";
    // The largest movement id before the change: its movement above it tells a change whose
    // commit's outcome was unknown, and the balance it left.
    auto before = std::make_shared<long long>(0);
    // write_once gets the change itself and a second function that finds out whether the change
    // was stored. `before` is shared between them because the second captures it before the first
    // has filled it in; a copied number would stay 0.
    return database::write_once<double>(
        stores.history(),
        [&](Connection& conn) {
            auto cur = conn.cursor();
            *before =
                cur.execute("SELECT COALESCE(MAX(id), 0) FROM inventory_logs").fetchone()->at(0).int_or(0);
            auto row = cur.execute("SELECT balance FROM inventory WHERE id = ?", {id}).fetchone();
            if (!row) throw MaterialMissingError();
            double stored = stored_number(row->at(0), "balance");
            // Rounded before the test for below zero: taking 0.1 from 0.3 three times in plain
            // doubles ends near -2.8e-17, and the last deduction would be refused.
            double balance = round_balance(stored + quantity * (delta > 0 ? 1 : -1));
            // Comes before the next test, because a NaN is not below zero and would pass it, and a
            // negative infinity would be told as too little stock.
            if (!std::isfinite(balance)) throw std::runtime_error("the new balance is out of range");
            // Carries the balance before the deduction, which tells the caller how much there is
            // to take.
            if (balance < 0.0) throw InsufficientStockError(stored);
            cur.execute("UPDATE inventory SET balance = ? WHERE id = ?", {balance, id});
            cur.execute(kLogInsert, {id, now, action, quantity, balance});
            return balance;
        },
        [before, id, now, action, quantity](Connection& conn) -> std::optional<double> {
            // Takes the balance from the movement's own row, not from the material, whose balance
            // another workstation may have changed since.
            auto row =
                conn.cursor()
                    .execute(
                        "SELECT new_balance FROM inventory_logs WHERE id > ? AND item_id = ? AND date = ? "
                        "AND action_type = ? AND quantity = ? ORDER BY id LIMIT 1",
                        {*before, id, now, action, quantity})
                    .fetchone();
            if (!row) return std::nullopt;
            return stored_number(row->at(0), "balance");
        });  // the balance read decides the write: the block holds the write lock from its start
}

void save_materials(const database::Stores& stores, const std::vector<NewMaterial>& added,
                    const std::vector<NamedMaterial>& renamed, const std::string& now) {
    // The largest material id before the save: the first new material above it tells a save whose
    // commit's outcome was unknown (its rows are stored together or not at all); a save of renames
    // alone is stored when the store holds the new names.
    auto before = std::make_shared<long long>(0);
    database::write_once<void>(
        stores.history(),
        [&](Connection& conn) {
            auto cur = conn.cursor();
            *before = cur.execute("SELECT COALESCE(MAX(id), 0) FROM inventory").fetchone()->at(0).int_or(0);
            // What another workstation changed since the screen read it is not written over.
            std::vector<StoredMaterial> changed;
            // This pass only reads. It goes on after the first difference, so that the exception
            // lists all the materials in question at once.
            for (const NamedMaterial& m : renamed) {
                // Without either read value there is nothing to compare, and the entry's name and
                // unit are written whatever the store holds.
                if (!m.read_name && !m.read_unit) continue;
                auto row = cur.execute("SELECT id, name, unit, balance FROM inventory WHERE id = ?", {m.id})
                               .fetchone();
                if (!row) {
                    changed.push_back({{m.id, {}, {}, 0.0}, true});
                    continue;
                }
                Material stored{row->at(0).int_or(0), cell_text(row->at(1)), cell_text(row->at(2)),
                                row->at(3).real_or(0.0)};
                // Both sides are in the form the grid shows, so a name stored as the number 12345
                // equals the "12345" that was read.
                if ((m.read_name && stored.name != *m.read_name) ||
                    (m.read_unit && stored.unit != *m.read_unit))
                    changed.push_back({std::move(stored), false});
            }
            if (!changed.empty()) throw MaterialsChangedError(std::move(changed));
            for (const NewMaterial& m : added) {
                // Rounded once for both uses, so the material's balance and its log row hold the
                // same number.
                double opening = round_balance(m.opening);
                cur.execute("INSERT INTO inventory (name, unit, balance) VALUES (?, ?, ?)",
                            {m.name, m.unit, opening});
                // An opening of 0, also one that only rounds to 0, moves nothing and gets no log
                // row.
                if (opening > 0.0) {
                    auto id = cur.lastrowid();
                    if (!id) throw std::runtime_error("the store gave no id for the new material");
                    cur.execute(kLogInsert, {*id, now, "ADD", opening, opening});
                }
            }
            // Of a row the screen read, only the cell the user changed is written: the other stays
            // as stored (a NULL unit, a name an older program stored as a number).
            std::vector<database::Params> both, names, units;
            for (const NamedMaterial& m : renamed) {
                // A missing read value counts as changed. If both cells equal what was read, the
                // material lands in none of the lists and isn't written.
                const bool name = !m.read_name || m.name != *m.read_name;
                const bool unit = !m.read_unit || m.unit != *m.read_unit;
                if (name && unit)
                    both.push_back({m.name, m.unit, m.id});
                else if (name)
                    names.push_back({m.name, m.id});
                else if (unit)
                    units.push_back({m.unit, m.id});
            }
            if (!both.empty()) cur.executemany("UPDATE inventory SET name = ?, unit = ? WHERE id = ?", both);
            if (!names.empty()) cur.executemany("UPDATE inventory SET name = ? WHERE id = ?", names);
            if (!units.empty()) cur.executemany("UPDATE inventory SET unit = ? WHERE id = ?", units);
        },
        [before, added, renamed](Connection& conn) -> std::optional<std::monostate> {
            auto cur = conn.cursor();
            // The new rows and the renames share one block, so finding the first new material
            // shows that the whole save was stored.
            if (!added.empty()) {
                if (!cur.execute("SELECT 1 FROM inventory WHERE id > ? AND name = ? AND unit = ? LIMIT 1",
                                 {*before, added.front().name, added.front().unit})
                         .fetchone())
                    return std::nullopt;
                return std::monostate{};
            }
            for (const NamedMaterial& m : renamed)
                if (!cur.execute("SELECT 1 FROM inventory WHERE id = ? AND name = ? AND unit = ?",
                                 {m.id, m.name, m.unit})
                         .fetchone())
                    return std::nullopt;
            return std::monostate{};
        });  // the names read decide the write: the block holds the write lock from its start
}

std::vector<Movement> load_movements(const database::Stores& stores, long long id) {
    return database::read_block(stores.history(), [&](Connection& conn) {
        std::vector<Movement> out;
        auto rows = conn.cursor()
                        .execute(
                            "SELECT date, action_type, quantity, new_balance FROM inventory_logs "
                            "WHERE item_id = ? ORDER BY date DESC, id DESC LIMIT 100",
                            {id})
                        .fetchall();
        for (const Row& r : rows) {
            // The log is strict about date, quantity and balance: one bad row fails the whole list
            // rather than showing a made-up movement.
            if (!r.at(0).is_text()) throw std::runtime_error("a movement has no date");
            out.push_back({r.at(0).as_text(), r.at(1).text_or(""), stored_number(r.at(2), "quantity"),
                           stored_number(r.at(3), "balance")});
        }
        return out;
    });
}

void delete_material(const database::Stores& stores, long long id) {
    database::write_once<void>(
        stores.history(),
        [&](Connection& conn) { conn.cursor().execute("DELETE FROM inventory WHERE id = ?", {id}); },
        [id](Connection& conn) -> std::optional<std::monostate> {
            // Here the test is turned round: a row that is still there means the delete was not
            // stored. An id that was gone beforehand counts as deleted.
            if (conn.cursor().execute("SELECT 1 FROM inventory WHERE id = ?", {id}).fetchone())
                return std::nullopt;
            return std::monostate{};
        });
}

}  // namespace stockroom
