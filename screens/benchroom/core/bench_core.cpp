// The workshop's rules and store work; see bench_core.h.
#include "benchroom/core/bench_core.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <stdexcept>

#include "casestore/casestore.h"
#include "config/config.h"
#include "database/queries.h"
#include "database/write_outcome.h"
#include "formats/formats.h"
#include "formats/price_text.h"
#include "formats/record_values.h"
#include "formats/tsv.h"
#include "invoicing/handoff.h"
#include "phrasebook/phrasebook.h"
#include "printwork/printwork.h"

namespace benchroom {

using database::Connection;
using database::Row;
using database::Value;
namespace chr = std::chrono;

namespace {

std::string text_of(const Value& v) { return formats::stored_text(v.variant()); }

// A named column of an agenda row, or `fallback` when the row lacks it.
std::string column_text(const Row& row, std::string_view name, const std::string& fallback = {}) {
    // The check comes first so that a row selected without this column gives the fallback instead
    // of a lookup of a name it does not have.
    if (!row.has(name)) return fallback;
    return text_of(row[name]);
}

// Gives no day when the text does not parse. The callers take that as "no date": `place_agenda`
// passes over the comparison and `day_key_of` answers 0.
std::optional<chr::year_month_day> read_day(std::string_view text, std::string_view pattern) {
    auto dt = formats::parse_date(text, pattern);
    if (!dt) return std::nullopt;
    return chr::year_month_day{chr::year{dt->year}, chr::month{static_cast<unsigned>(dt->month)},
                               chr::day{static_cast<unsigned>(dt->day)}};
}

// An empty prefix matches nothing, although every text begins with it by the letter. A stage date
// with more after the day still matches: "05.03.2024 14:00" starts with "05.03.2024".
bool starts_with(const std::string& text, const std::string& prefix) {
    return !prefix.empty() && text.compare(0, prefix.size(), prefix) == 0;
}

// Reads one part of a technician text. "Ann (Milling x3 @12.5)" gives the groups "Ann", "Milling",
// "3" and "12.5"; the "@" group is optional and `sheet_work_entries` does not use it. The
// expression is compiled once, on the first call, and shared after that.
const std::regex& tech_part_pattern() {
    static const std::regex re(R"(^(.*?)\s*\((.*?)\s*x(\d+)(?:\s*@([\d\.]+))?\)$)");
    return re;
}

// The whole roster is one comma-separated cell. The subselect confines the write to a single row;
// without it every row of My_Info would take the text.
constexpr const char* kRosterSql =
    "UPDATE My_Info SET \"technicians\" = ? WHERE rowid = (SELECT rowid FROM My_Info LIMIT 1)";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Roster rules

std::vector<std::string> split_roster(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The bound is `<=` so that a text ending in a comma still gets its last, empty piece looked
    // at; the loop ends because the final piece sets `start` to size + 1. "Ann, ,Bo," gives "Ann"
    // and "Bo": empty pieces are dropped, while duplicates and the order are kept.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        std::string name = formats::trim(text.substr(start, end - start));
        if (!name.empty()) out.push_back(std::move(name));
        start = end + 1;
    }
    return out;
}

// The inverse of `split_roster` for trimmed, non-empty names without a comma. A comma inside a
// name would come back as two technicians, which is why `refuse_tech_name` turns it down.
std::string join_roster(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

// An empty result allows the name, "-" means there is nothing to do, and anything else is the key
// of a message. The unchanged name is tested before the duplicate search, because during a rename
// the old name is itself in the roster and would be reported as existing. Names are compared
// exactly, so "ann" and "Ann" are two technicians.
std::string refuse_tech_name(const std::vector<std::string>& roster, const std::string& name,
                             const std::optional<std::string>& old_name) {
    if (name.empty() || (old_name && name == *old_name)) return "-";
    if (name.find(',') != std::string::npos) return "err_tech_name_comma";
    if (std::find(roster.begin(), roster.end(), name) != roster.end()) return "err_tech_name_exists";
    return {};
}

// ---------------------------------------------------------------------------------------------
// Price rules

std::string price_cell_text(const Value& stored) {
    // A stored price may be a number or a text. Both go through a number first, so that a text
    // holding one is shown in the same form as a real number.
    if (stored.is_null()) return {};
    std::optional<double> num;
    if (stored.is_number())
        num = stored.as_real();
    else
        num = formats::parse_real(formats::trim(stored.as_text()));
    // A cell that holds no finite number is shown as it is stored, not blanked. The user sees what
    // is there, and `prices_to_save` can recognise the row as unchanged.
    if (!num || !std::isfinite(*num)) return text_of(stored);
    // Positional, never with an exponent: the form the price rule reads back (1e-07 shows
    // "0.0000001", 1e16 "10000000000000000").
    return formats::plain_text(*num);
}

std::string clean_price(std::string_view text) { return formats::price_digits(text); }

std::optional<double> read_price(std::string_view text) { return formats::price_value(text); }

bool is_price_text(std::string_view text) { return formats::is_price_text(text); }

std::vector<std::vector<std::string>> pasted_lines(std::string_view text) {
    return formats::split_tsv(formats::trim(text));
}

// Turns stored pairs into the grid's rows, one for one and in the same order, then adds an empty
// row for typing. `prices_to_save` relies on row n showing pair n, so no pair may be skipped here,
// not even one without a process.
std::vector<PriceRow> price_rows(const std::vector<std::pair<Value, Value>>& stored) {
    std::vector<PriceRow> rows;
    rows.reserve(stored.size() + 1);
    for (const auto& [process, price] : stored)
        rows.push_back({process.is_null() ? std::string() : process.text_or(price_cell_text(process)),
                        price_cell_text(price)});
    rows.emplace_back();
    return rows;
}

// Overwrites the grid from row `start` downwards and answers how many lines were taken; a start
// outside the grid changes nothing and gives 0. Three lines pasted at row 2 of a three-row grid
// replace row 2 and append rows 3 and 4. As the position grows by one each time, one new row per
// step is enough.
int paste_price_lines(std::vector<PriceRow>& rows, int start, std::string_view text) {
    if (start < 0 || start >= static_cast<int>(rows.size())) return 0;
    const auto lines = pasted_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t at = static_cast<std::size_t>(start) + i;
        if (at >= rows.size()) rows.emplace_back();
        rows[at].process = formats::trim(lines[i][0]);
        // A line with a single column changes only the process and leaves the row's price alone.
        // When the second column is there but cleans to nothing, the price becomes "0".
        if (lines[i].size() >= 2) {
            std::string price = clean_price(lines[i][1]);
            rows[at].price = price.empty() ? "0" : std::move(price);
        }
    }
    return static_cast<int>(lines.size());
}

// Sorts the grid into what a save must write. `cells` receives the complete new list, while `rows`
// receives the texts of the changed rows only. A changed row whose process is blank is left out of
// both, which is how a row gets deleted. `read` must be the list the grid was built from, since
// rows are matched to it by position.
PricesToSave prices_to_save(const std::vector<PriceRow>& rows, const StoredPrices& read) {
    PricesToSave out;
    // The stored pairs are shown again by the grid's own rule, so the comparison is between
    // displayed texts. A stored 1e-07 counts as unchanged while its cell reads "0.0000001", and
    // keeps its exact value.
    const std::vector<PriceRow> shown = price_rows(read);
    for (std::size_t at = 0; at < rows.size(); ++at) {
        // Grid row `at` shows stored pair `at` (rows are only ever added after them).
        const bool stored = at < read.size();
        const bool process_as_read = stored && rows[at].process == shown[at].process;
        const bool price_as_read = stored && rows[at].price == shown[at].price;
        // This test has to precede the blank-process test below: an untouched stored row without a
        // process would otherwise be dropped from the list by a save that had nothing to do with
        // it.
        if (process_as_read && price_as_read) {  // a row the user did not change goes back as stored
            out.cells.push_back(read[at]);
            continue;
        }
        std::string process = formats::trim(rows[at].process);
        if (process.empty()) continue;
        std::string price = formats::trim(rows[at].price);
        // A price whose digits would store another number ("1O0" as 10) saves nothing.
        if (!price_as_read && !is_price_text(price)) {
            // Both lists are emptied because a save replaces the technician's whole list: half a
            // list, if stored, would delete every row after the refused one. `refused_row` is the
            // zero-based grid row.
            out.rows.clear();
            out.cells.clear();
            out.refused_row = static_cast<int>(at);
            out.refused_price = std::move(price);
            return out;
        }
        // The value stays empty when the price is as read. It is dereferenced below only in the
        // other case, where the check that follows has made sure it is there.
        const std::optional<double> value = price_as_read ? std::nullopt : read_price(price);
        if (!price_as_read && !value) {  // two points, a lone point
            out.rows.clear();
            out.cells.clear();
            out.refused_row = static_cast<int>(at);
            out.refused_price = std::move(price);
            return out;
        }
        // Each half of the pair is decided by itself: renaming a process keeps the stored price
        // cell with its type and exact value, and a new price keeps the stored process cell.
        out.cells.emplace_back(process_as_read ? read[at].first : Value(process),
                               price_as_read ? read[at].second : Value(*value));
        out.rows.emplace_back(std::move(process), std::move(price));
    }
    return out;
}

// Replays the user's edits on a list that changed meanwhile. Read {A 10, B 20}, edited {A 12, B
// 20, C 5} and stored {A 10, B 25} give `removed` {A 10} and `added` {A 12, C 5}. A 12 then takes
// the place of A 10, the other workstation's B 25 stays, C 5 goes to the end, and an empty row
// closes the grid.
std::vector<PriceRow> rebase_prices(const std::vector<PriceRow>& read, const std::vector<PriceRow>& edited,
                                    const std::vector<PriceRow>& stored) {
    auto trimmed = [](const PriceRow& r) {
        return PriceRow{formats::trim(r.process), formats::trim(r.price)};
    };
    auto rows_of = [&](const std::vector<PriceRow>& rows) {
        std::vector<PriceRow> out;
        for (const PriceRow& r : rows) {
            PriceRow t = trimmed(r);
            if (!t.process.empty()) out.push_back(std::move(t));
        }
        return out;
    };
    const std::vector<PriceRow> was = rows_of(read);
    std::vector<PriceRow> added = rows_of(edited);
    std::vector<PriceRow> removed;
    for (const PriceRow& r : was) {
        // Only one equal row is struck out for each row read, so duplicates pair off one to one.
        // If the user deletes one of two identical rows, exactly one of them ends up in `removed`.
        auto it = std::find(added.begin(), added.end(), r);
        if (it != added.end())
            added.erase(it);  // unchanged
        else
            removed.push_back(r);
    }
    // The stored rows keep their places and their texts as shown (a row without a process too): a
    // save of this grid reads it by the same rule as one of a grid just loaded (prices_to_save), so
    // every cell the user did not change goes back as stored.
    std::vector<PriceRow> out(stored.begin(), stored.end());
    if (!out.empty() && out.back() == PriceRow{}) out.pop_back();  // the grid's empty row
    // Marks the stored rows already matched, so that two identical removed rows find two different
    // places instead of both hitting the first.
    std::vector<bool> taken(out.size(), false);
    for (const PriceRow& r : removed) {
        std::size_t at = 0;
        while (at < out.size() && (taken[at] || trimmed(out[at]) != r)) ++at;
        // The stored row stays as the other workstation left it. The user's own version, if there
        // is one, remains in `added` and is appended: 10 changed to 12 here and to 11 there leaves
        // both rows in the grid for the user to settle.
        if (at == out.size()) continue;  // changed or deleted on the other workstation too
        taken[at] = true;
        // A removed and an added row with the same process are taken as one edit of the price. A
        // renamed process finds no partner, so its old row is emptied and the new one goes to the
        // end.
        auto same = std::find_if(added.begin(), added.end(),
                                 [&](const PriceRow& a) { return a.process == r.process; });
        if (same != added.end()) {
            out[at] = *same;
            added.erase(same);
        } else {
            // Erasing the row would shift all later ones against the stored pairs, and
            // `prices_to_save` would compare them with the wrong originals.
            out[at] = PriceRow{};  // emptied in its place, as the user empties a row: the save drops it
        }
    }
    // The additions must come after the stored rows, since a row beyond the stored count is what
    // `prices_to_save` takes for a new one.
    out.insert(out.end(), added.begin(), added.end());
    out.emplace_back();
    return out;
}

// ---------------------------------------------------------------------------------------------
// Template rules

std::optional<long long> read_stage_qty(std::string_view text) {
    const std::string t = formats::trim(text);
    // Seven digits keep the sum at 9,999,999 at most, so the loop cannot overflow. The limit is on
    // characters, not on the value: "0000003" reads as 3, while the same number with one more zero
    // is refused.
    if (t.empty() || t.size() > 7) return std::nullopt;
    long long value = 0;
    for (char c : t) {
        // Digits only: a sign, a point or a space inside the text refuses the whole of it.
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > STAGE_QTY_MAX) return std::nullopt;
    return value;
}

// ---------------------------------------------------------------------------------------------
// Agenda rules

std::string day_text(chr::year_month_day day) {
    formats::DateTime dt;
    dt.year = static_cast<int>(day.year());
    dt.month = static_cast<int>(static_cast<unsigned>(day.month()));
    dt.day = static_cast<int>(static_cast<unsigned>(day.day()));
    return formats::format_date(dt, "%d.%m.%Y");
}

// Places each invoice at most once, testing delivery, then try-in, then received, then the day it
// was saved. An invoice that fits none of them is left out. With day 05.03.2024, an undelivered
// one due 03.03.2024 goes to delivery as overdue even if its try-in is on the 5th.
Agenda place_agenda(const std::vector<AgendaRow>& rows, chr::year_month_day day) {
    Agenda agenda;
    const std::string date_str = day_text(day);
    const chr::sys_days target{day};
    for (const Row& row : rows) {
        const std::string delivery = formats::trim(column_text(row, "date_delivered"));
        const std::string tryin = formats::trim(column_text(row, "date_tryin"));
        const std::string received = formats::trim(column_text(row, "date_received"));
        // Only a stored 1 counts as delivered; a missing column or a value that is not a number
        // leaves the card undelivered, and so able to become overdue.
        AgendaCard card{row, false, row.has("is_delivered") && row["is_delivered"].int_or(0) == 1};
        bool in_delivery = false;
        if (!delivery.empty()) {
            // Only the first ten characters are read, so anything after the date is ignored. A
            // text that is no date leaves `in_delivery` false and lets the try-in and received
            // dates decide.
            if (auto d = read_day(delivery.substr(0, 10), "%d.%m.%Y")) {
                if (chr::sys_days{*d} == target)
                    in_delivery = true;
                else if (chr::sys_days{*d} < target && !card.delivered)
                    in_delivery = card.overdue = true;
            }
        }
        if (in_delivery)
            agenda.delivery.push_back(std::move(card));
        else if (starts_with(tryin, date_str))
            agenda.tryin.push_back(std::move(card));
        else if (starts_with(received, date_str))
            agenda.received.push_back(std::move(card));
        else if (delivery.empty() && tryin.empty() && received.empty()) {
            // The saved day is the last resort, used only when all three stage texts are blank,
            // and it is written year first, unlike them. A delivery text that cannot be read still
            // counts as present and keeps the row from getting here.
            std::string saved = formats::trim(column_text(row, "date"));
            auto d = read_day(saved.substr(0, 10), "%Y-%m-%d");
            if (d && chr::sys_days{*d} == target) agenda.received.push_back(std::move(card));
        }
    }
    return agenda;
}

std::vector<chr::year_month_day> week_of(chr::year_month_day day) {
    chr::sys_days d{day};
    chr::weekday wd{d};
    // `c_encoding` counts from Sunday as 0, so adding 6 modulo 7 gives the days since Monday:
    // Monday 1 gives 0, Wednesday 3 gives 2, Sunday 0 gives 6. Sunday 10 March 2024 therefore
    // belongs to the week of Monday 4 March. Counting in `sys_days` carries over month and year
    // ends.
    chr::sys_days monday = d - chr::days{(wd.c_encoding() + 6) % 7};
    std::vector<chr::year_month_day> out;
    for (int i = 0; i < 7; ++i) out.emplace_back(monday + chr::days{i});
    return out;
}

// Strings are taken out directly because `dump` would put quotes around them. Null becomes an
// empty text; integers, booleans and nested values keep their JSON form, so 3 gives "3" and true
// gives "true".
std::string json_value_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_float()) return formats::float_text(v.get<double>());
    if (v.is_null()) return {};
    return v.dump();
}

// Prefers the structured list and falls back to the technician text only when that list yields no
// entry: it is empty, is no array, cannot be parsed or holds no objects. `missing_proc` stands in
// for the process a plain name does not carry.
std::vector<WorkEntry> work_entries(const std::string& tech_data, const std::string& technician,
                                    const std::string& missing_proc) {
    std::vector<WorkEntry> out;
    if (!tech_data.empty()) {
        if (auto parsed = formats::parse_json(tech_data); parsed && parsed->is_array()) {
            for (const json& e : *parsed) {
                if (!e.is_object()) continue;
                // The default applies to an absent key only. A key that is present with null gives
                // an empty text, through `json_value_text`.
                auto field = [&](const char* k, const char* dflt) {
                    return e.contains(k) ? json_value_text(e[k]) : std::string(dflt);
                };
                out.push_back(
                    {field("tech", "N/A"), field("proc", "-"), field("qty", "1"), field("service", "")});
            }
        }
    }
    const std::string trimmed = formats::trim(technician);
    if (!out.empty() || trimmed.empty() || trimmed == "N/A") return out;
    // A card reads a text without parts as one name, even one holding " + ".
    if (technician.find('(') == std::string::npos) {
        out.push_back({trimmed, missing_proc, "1", ""});
        return out;
    }
    return sheet_work_entries(technician, missing_proc);
}

// Splits the text on " + " and reads each part by `tech_part_pattern`. "Ann (Milling x3) + Bo"
// gives Ann, Milling, 3 and then Bo with `missing_proc` and quantity 1. The spaces belong to the
// separator, so "A+B" stays one name, and quantities remain text.
std::vector<WorkEntry> sheet_work_entries(const std::string& technician, const std::string& missing_proc) {
    std::vector<WorkEntry> out;
    const std::string trimmed = formats::trim(technician);
    if (trimmed.empty() || trimmed == "N/A") return out;
    std::size_t start = 0;
    while (true) {
        std::size_t end = technician.find(" + ", start);
        std::string part = formats::trim(
            technician.substr(start, end == std::string::npos ? std::string::npos : end - start));
        std::smatch m;
        if (std::regex_match(part, m, tech_part_pattern()))
            out.push_back({formats::trim(m[1].str()), formats::trim(m[2].str()), m[3].str(), ""});
        else
            out.push_back({part, missing_proc, "1", ""});
        if (end == std::string::npos) break;
        // Steps over the three characters of " + "; the search for the next separator must not
        // find the same one again.
        start = end + 3;
    }
    return out;
}

// Gives, for example, "Ann: Milling (x3)". With a service, " | ", the label in `relates_to`, a
// colon and the service follow.
std::string work_line(const WorkEntry& e, const std::string& relates_to) {
    std::string line = e.tech + ": " + e.proc + " (x" + e.qty + ")";
    if (!e.service.empty()) line += " | " + relates_to + ": " + e.service;
    return line;
}

// ---------------------------------------------------------------------------------------------
// Main store

std::vector<std::string> read_roster(const database::Stores& stores) {
    // A profile that cannot be read is told as such, never as a laboratory without technicians.
    return split_roster(database::read_my_info(stores.main()).technicians);
}

namespace {

// Reads the stored roster, lets `change` edit it (a refusal key when it must not), and writes the
// result back with `rows`' work, all in one block holding the write lock from its start.
template <class Change, class Rows>
RosterChange change_stored_roster(const database::Stores& stores, Change&& change, Rows&& rows) {
    // What the block answered; a block that wrote is stored when the store holds its roster (the rows
    // it changed beside it are stored with it or not at all).
    auto answered = std::make_shared<RosterChange>();
    // Tells the check below whether the block got as far as writing. The state is held by shared
    // pointers which the check captures by value, so both callables see the same answer.
    auto wrote = std::make_shared<bool>(false);
    // The first callable does the work and gives the answer. The second looks in the store to tell
    // whether that answer stands: it returns the answer if so, and nothing if the store does not
    // hold what was written.
    return database::write_once<RosterChange>(
        stores.main(),
        [&](Connection& conn) {
            RosterChange out;
            auto row = conn.execute("SELECT \"technicians\" FROM My_Info LIMIT 1").fetchone();
            out.roster = split_roster(row ? text_of(row->at(0)) : std::string());
            // `change` works on a copy, so that a refusal still returns the roster as stored,
            // without a half-made edit.
            std::vector<std::string> roster = out.roster;
            out.refused = change(roster);
            // A refusal leaves before either statement that writes, so neither the roster nor the
            // technician's rows are touched.
            if (!out.refused.empty()) return *answered = out;
            conn.execute(kRosterSql, {join_roster(roster)});
            rows(conn);
            out.roster = std::move(roster);
            *wrote = true;
            return *answered = out;
        },
        [answered, wrote](Connection& conn) -> std::optional<RosterChange> {
            // A refused change wrote nothing, so there is nothing to look for in the store and the
            // answer stands as it is.
            if (!*wrote) return *answered;
            auto row = conn.execute("SELECT \"technicians\" FROM My_Info LIMIT 1").fetchone();
            // The names are compared rather than the raw cell, so a difference in spacing around
            // the commas does not count as a different roster.
            if (!row || split_roster(text_of(row->at(0))) != answered->roster) return std::nullopt;
            return *answered;
        });
}

}  // namespace

// The name is judged against the roster read inside the write block, not against the list on the
// screen, so a name another workstation has just added is refused as a duplicate.
RosterChange add_technician(const database::Stores& stores, const std::string& name) {
    return change_stored_roster(
        stores,
        [&](std::vector<std::string>& roster) {
            std::string refused = refuse_tech_name(roster, name);
            if (refused.empty()) roster.push_back(name);
            return refused;
        },
        [](Connection&) {});
}

RosterChange rename_technician(const database::Stores& stores, const std::string& old_name,
                               const std::string& new_name) {
    return change_stored_roster(
        stores,
        [&](std::vector<std::string>& roster) {
            auto it = std::find(roster.begin(), roster.end(), old_name);
            // The technician may have been renamed or deleted elsewhere since the screen was
            // filled. "-" then ends the change before the prices and templates are touched.
            if (it == roster.end()) return std::string("-");
            std::string refused = refuse_tech_name(roster, new_name, old_name);
            if (refused.empty()) *it = new_name;
            return refused;
        },
        [&](Connection& conn) {
            // Prices and template stages refer to a technician by name alone. They must change
            // together with the roster, in the same block, or they would be left under a name
            // nobody has.
            conn.execute("UPDATE Tech_Processes SET technician = ? WHERE technician = ?",
                         {new_name, old_name});
            conn.execute("UPDATE Tech_Templates SET technician = ? WHERE technician = ?",
                         {new_name, old_name});
        });
}

// Has no refusal: a name that is not in the roster leaves the list as it was, but its price and
// template rows are still cleared. All equal entries of the name are removed.
RosterChange delete_technician(const database::Stores& stores, const std::string& name) {
    return change_stored_roster(
        stores,
        [&](std::vector<std::string>& roster) {
            roster.erase(std::remove(roster.begin(), roster.end(), name), roster.end());
            return std::string();
        },
        [&](Connection& conn) {
            conn.execute("DELETE FROM Tech_Processes WHERE technician = ?", {name});
            // A template stage of a technician who is gone must never reach an invoice.
            conn.execute("DELETE FROM Tech_Templates WHERE technician = ?", {name});
        });
}

namespace {

// Checks every price before the caller writes anything. A bad one throws `std::invalid_argument`,
// so a list is either bound completely or not at all.
std::vector<database::Params> price_params(const std::string& tech,
                                           const std::vector<std::pair<std::string, std::string>>& rows) {
    std::vector<database::Params> params;
    for (const auto& [process, price] : rows) {
        // Digits picked out of "1O0" would store 10: a mistyped price is refused, not changed.
        if (!is_price_text(price)) throw std::invalid_argument("the price '" + price + "' is not a number");
        auto value = read_price(price);
        if (!value)
            throw std::invalid_argument("could not convert string to float: '" + clean_price(price) + "'");
        params.push_back({tech, process, *value});
    }
    return params;
}

// Returns the cells unconverted, because callers compare this result with an earlier one to notice
// a change. The vectors are compared pair by pair in order, so another column list or ordering
// here changes what counts as unchanged.
StoredPrices stored_prices(Connection& conn, const std::string& tech) {
    StoredPrices out;
    for (const Row& r :
         conn.execute("SELECT process_name, price FROM Tech_Processes WHERE technician = ?", {tech})
             .fetchall())
        out.emplace_back(r[0], r[1]);
    return out;
}

// Replaces the technician's whole list; `params` must therefore hold every row to be kept, and an
// empty one clears the list. The delete and the insert belong in one write block of the caller, or
// a failure between them would lose the old prices.
void write_prices(Connection& conn, const std::string& tech, const std::vector<database::Params>& params) {
    auto cur = conn.cursor();
    cur.execute("DELETE FROM Tech_Processes WHERE technician = ?", {tech});
    if (!params.empty())
        cur.executemany("INSERT INTO Tech_Processes (technician, process_name, price) VALUES (?, ?, ?)",
                        params);
}

}  // namespace

std::vector<std::pair<Value, Value>> load_prices(const database::Stores& stores, const std::string& tech) {
    return database::read_block(stores.main(), [&](Connection& conn) { return stored_prices(conn, tech); });
}

// Replaces the list whatever the store holds by now. The overload that takes `read` is the one
// that notices another workstation's change.
void save_prices(const database::Stores& stores, const std::string& tech,
                 const std::vector<std::pair<std::string, std::string>>& rows) {
    const auto params = price_params(tech, rows);
    // Holds the rows as read back after the write, not as bound: SQLite may convert a value to its
    // column's type when storing it, and a comparison with the bound values could then fail for a
    // list that was written correctly.
    auto after = std::make_shared<StoredPrices>();
    database::write_once<void>(
        stores.main(),
        [&](Connection& conn) {
            write_prices(conn, tech, params);
            *after = stored_prices(conn, tech);
        },
        [after, tech](Connection& conn) -> std::optional<std::monostate> {
            // Nothing means the store does not hold this list. The `monostate` only says "stored",
            // since this save has no result to give.
            if (stored_prices(conn, tech) != *after) return std::nullopt;
            return std::monostate{};
        });
}

namespace {

// Writes `params` as `tech`'s list while the store still holds `read`, in one block under the write
// lock. What the block answered: a save that wrote is stored when the store holds the prices it left.
PricesSave save_price_params(const database::Stores& stores, const std::string& tech,
                             const StoredPrices& read, const std::vector<database::Params>& params) {
    auto answered = std::make_shared<PricesSave>();
    return database::write_once<PricesSave>(
        stores.main(),
        [&](Connection& conn) {
            PricesSave out;
            out.stored = stored_prices(conn, tech);
            // Someone else changed the list since it was read. Nothing is written, `written` stays
            // false and `stored` carries the current pairs back, so the caller can show or merge
            // them.
            if (out.stored != read) return *answered = out;
            write_prices(conn, tech, params);
            out.written = true;
            out.stored = stored_prices(conn, tech);
            return *answered = out;
        },
        [answered, tech](Connection& conn) -> std::optional<PricesSave> {
            // Only an answer that wrote has to be confirmed. One that reported a changed list left
            // the store alone and is returned as it is.
            if (answered->written && stored_prices(conn, tech) != answered->stored) return std::nullopt;
            return *answered;
        });
}

}  // namespace

// Takes typed values, such as the `cells` of `prices_to_save`, and binds them without a check of
// their text. Cells the user did not touch thus go back exactly as stored.
PricesSave save_price_cells(const database::Stores& stores, const std::string& tech, const StoredPrices& read,
                            const StoredPrices& cells) {
    std::vector<database::Params> params;
    params.reserve(cells.size());
    for (const auto& [process, price] : cells) params.push_back({tech, process, price});
    return save_price_params(stores, tech, read, params);
}

// Takes texts and validates them first: `price_params` throws before the store is asked for
// anything.
PricesSave save_prices(const database::Stores& stores, const std::string& tech, const StoredPrices& read,
                       const std::vector<std::pair<std::string, std::string>>& rows) {
    return save_price_params(stores, tech, read, price_params(tech, rows));
}

namespace {

// Whether a statement failed by itself (SQLite refused or could not run it; in client mode the
// server's 400 answer), rather than the connection to the store.
bool statement_refused(const std::exception& e) {
    // The remote case is recognised by the words "Server Error 400" in the message. If that
    // wording changes, a refused statement looks like a lost connection, and `unique_services`
    // gives up instead of going on with the other tables.
    if (dynamic_cast<const database::DatabaseError*>(&e)) return true;
    return dynamic_cast<const database::RemoteError*>(&e) &&
           std::string_view(e.what()).find("Server Error 400") != std::string_view::npos;
}

}  // namespace

std::vector<std::string> unique_services(const database::Stores& stores) {
    // The set both sorts the names and drops duplicates across groups of tables, which each
    // statement's UNION cannot see. Texts are trimmed before they go in, so "Crown" and "Crown "
    // count as one service.
    std::set<std::string> services;
    auto add_rows = [&](const std::vector<Row>& rows) {
        for (const Row& r : rows) {
            std::string s = formats::trim(text_of(r[0]));
            if (!s.empty()) services.insert(s);
        }
    };
    // A store that could not be read is the caller's to tell: no empty list stands for it.
    database::read_block(stores.main(), [&](Connection& conn) {
        // The clinic tables that have a "Work" column, found in one statement: a table without
        // one would fail the union of every table.
        std::vector<std::string> selects;
        for (const Row& r : conn.execute("SELECT m.name FROM sqlite_master AS m, pragma_table_info(m.name) "
                                         "AS p WHERE m.type = 'table' AND p.name = 'Work' ORDER BY m.name")
                                .fetchall()) {
            // Another kind of table may have a "Work" column too, so the name is tested. It is
            // quoted because a table name becomes part of the statement and cannot be bound as a
            // value.
            const std::string table = text_of(r[0]);
            if (database::is_clinic_table_name(table))
                selects.push_back("SELECT DISTINCT \"Work\" FROM " + database::quote_identifier(table));
        }
        // SQLite joins at most 500 selects in one compound statement: a few hundred at a time.
        for (std::size_t from = 0; from < selects.size(); from += SERVICES_PER_STATEMENT) {
            const std::size_t to = std::min(selects.size(), from + SERVICES_PER_STATEMENT);
            std::string union_sql;
            for (std::size_t i = from; i < to; ++i) union_sql += (i == from ? "" : " UNION ") + selects[i];
            try {
                add_rows(conn.execute(union_sql).fetchall());
            } catch (const std::exception& e) {
                // A lost connection is passed on at once. Going on table by table would only fail
                // again, and swallowing it would return a partial list as if it were complete.
                if (!statement_refused(e)) throw;
                // A table that cannot be read fails its whole group: its tables one by one.
                for (std::size_t i = from; i < to; ++i) {
                    try {
                        add_rows(conn.execute(selects[i]).fetchall());
                    } catch (const std::exception& one) {
                        // A table that is refused on its own is left out, and the rest of its
                        // group still contributes its services.
                        if (!statement_refused(one)) throw;
                    }
                }
            }
        }
    });
    return {services.begin(), services.end()};
}

namespace {

// A stored stage, its quantity and per-tooth cells kept as stored.
Stage stage_of(const Value& tech, const Value& proc, const Value& qty, const Value& per_tooth) {
    // Keeps each quantity and per-tooth cell twice: as a number to work with and as the cell to
    // write back. An unusable quantity reads as 0, and an unusable per-tooth cell as 1, which
    // means per tooth.
    return {text_of(tech), text_of(proc), qty.int_or(0), per_tooth.int_or(1) != 0, qty, per_tooth};
}

}  // namespace

std::string stage_qty_text(const Stage& stage) {
    // A stage without a stored cell shows its own `qty`. Otherwise the cell is shown, so a stored
    // 1.5 appears as "1.5" and not as the whole number in `qty`.
    if (!stage.qty_cell) return std::to_string(stage.qty);
    if (stage.qty_cell->is_real()) return formats::plain_text(stage.qty_cell->as_real());
    return text_of(*stage.qty_cell);
}

std::vector<WorkTemplate> load_templates(const database::Stores& stores) {
    return database::read_block(stores.main(), [&](Connection& conn) {
        std::vector<WorkTemplate> out;
        for (const Row& r :
             conn.execute("SELECT service_name, technician, process_name, qty, is_per_tooth FROM "
                          "Tech_Templates")
                 .fetchall()) {
            std::string service = text_of(r[0]);
            auto it = std::find_if(out.begin(), out.end(),
                                   [&](const WorkTemplate& t) { return t.service == service; });
            // Groups the rows by service in the order the services first appear. The iterator
            // returned by `insert` replaces the old one, which is no longer valid once the vector
            // grows.
            if (it == out.end()) it = out.insert(out.end(), WorkTemplate{service, {}});
            it->stages.push_back(stage_of(r[1], r[2], r[3], r[4]));
        }
        return out;
    });
}

namespace {

std::vector<Stage> stored_stages(Connection& conn, const std::string& service) {
    std::vector<Stage> out;
    for (const Row& r : conn.execute("SELECT technician, process_name, qty, is_per_tooth FROM Tech_Templates "
                                     "WHERE service_name = ?",
                                     {service})
                            .fetchall())
        out.push_back(stage_of(r[0], r[1], r[2], r[3]));
    return out;
}

// Replaces all stages of the service; an empty list only deletes them. A stored cell takes
// precedence over `qty` and `per_tooth`, so whoever changes one of those must also clear or
// replace its cell, or the old value is written again.
void write_template(Connection& conn, const std::string& service, const std::vector<Stage>& stages) {
    std::vector<database::Params> rows;
    for (const Stage& s : stages)
        rows.push_back({service, s.tech, s.proc, s.qty_cell.value_or(Value(s.qty)),
                        s.per_tooth_cell.value_or(Value(s.per_tooth ? 1 : 0))});
    conn.execute("DELETE FROM Tech_Templates WHERE service_name = ?", {service});
    if (!rows.empty())
        conn.executemany(
            "INSERT INTO Tech_Templates (service_name, technician, process_name, qty, "
            "is_per_tooth) VALUES (?, ?, ?, ?, ?)",
            rows);
}

// Runs `write` only while the service's stored stages are `read`; else gives the stored ones.
template <class Write>
std::optional<std::vector<Stage>> if_template_unchanged(const database::Stores& stores,
                                                        const std::string& service,
                                                        const std::vector<Stage>& read, Write&& write) {
    // What the block answered: a write is stored when the store holds the stages it left.
    auto answered = std::make_shared<std::optional<std::vector<Stage>>>();
    // The stages as the store returns them after the write. The check compares against these
    // rather than against what was bound, whose form the store may have changed.
    auto after = std::make_shared<std::vector<Stage>>();
    return database::write_once<std::optional<std::vector<Stage>>>(
        stores.main(),
        [&](Connection& conn) -> std::optional<std::vector<Stage>> {
            std::vector<Stage> stored = stored_stages(conn, service);
            // The template was changed elsewhere. Its current stages are the answer, `write` is
            // not run, and the engaged `answered` tells the check that nothing has to be
            // confirmed.
            if (stored != read) return *answered = stored;
            write(conn);
            *after = stored_stages(conn, service);
            // Nothing in this return means the write was done; `answered` stays empty to match.
            return std::nullopt;
        },
        [answered, after, service](Connection& conn) -> std::optional<std::optional<std::vector<Stage>>> {
            if (*answered) return *answered;
            if (stored_stages(conn, service) != *after) return std::nullopt;
            // The outer optional is engaged and the inner one empty: "stored, with no conflict to
            // report". A bare `std::nullopt` here would say the opposite, that the store does not
            // hold the write.
            return std::optional<std::vector<Stage>>();
        });
}

}  // namespace

// The result is what `save_template` and `delete_template` expect as `read`: they act only while
// the store still gives the same stages.
std::vector<Stage> template_stages(const database::Stores& stores, const std::string& service) {
    return database::read_block(stores.main(),
                                [&](Connection& conn) { return stored_stages(conn, service); });
}

// Gives nothing when the stages were written, and the stages now stored when they differ from
// `read` and nothing was written.
std::optional<std::vector<Stage>> save_template(const database::Stores& stores, const std::string& service,
                                                const std::vector<Stage>& read,
                                                const std::vector<Stage>& stages) {
    return if_template_unchanged(stores, service, read,
                                 [&](Connection& conn) { write_template(conn, service, stages); });
}

std::optional<std::vector<Stage>> delete_template(const database::Stores& stores, const std::string& service,
                                                  const std::vector<Stage>& read) {
    return if_template_unchanged(stores, service, read, [&](Connection& conn) {
        conn.execute("DELETE FROM Tech_Templates WHERE service_name = ?", {service});
    });
}

// Saving no stages is a delete, as `write_template` clears the service and inserts nothing. This
// form and the three-argument save do not look for changes made elsewhere.
void delete_template(const database::Stores& stores, const std::string& service) {
    save_template(stores, service, std::vector<Stage>{});
}

void save_template(const database::Stores& stores, const std::string& service,
                   const std::vector<Stage>& stages) {
    auto after = std::make_shared<std::vector<Stage>>();
    database::write_once<void>(
        stores.main(),
        [&](Connection& conn) {
            write_template(conn, service, stages);
            *after = stored_stages(conn, service);
        },
        [after, service](Connection& conn) -> std::optional<std::monostate> {
            if (stored_stages(conn, service) != *after) return std::nullopt;
            return std::monostate{};
        });
}

// ---------------------------------------------------------------------------------------------
// History store

namespace {

// The agenda's day as the stage-date form compares it (y * 10000 + m * 100 + d); 0 for no day.
long long day_key_of(const std::optional<chr::year_month_day>& day) {
    if (!day) return 0;
    // 5 March 2024 becomes 20240305, so comparing two keys as numbers compares the days. The key 0
    // lies before every such day, and with it no invoice counts as overdue.
    return static_cast<int>(day->year()) * 10000LL + static_cast<unsigned>(day->month()) * 100LL +
           static_cast<unsigned>(day->day());
}

// Overdue as the placement reads it: undelivered, with a delivery day ("%d.%m.%Y") before the
// agenda's day (bound as its day key).
std::string overdue_condition() {
    // Holds one "?" for the day key, which the caller has to bind in its place. A delivery text
    // without a readable day makes the comparison NULL, and COALESCE turns that into "not
    // overdue".
    return "(is_delivered = 0 AND COALESCE(" + casestore::stage_day_sql("date_delivered", false) +
           " < ?, 0))";
}

// The shown internal numbers of `rows` (not the whole table).
void read_numbers(Connection& conn, const std::vector<Row>& rows, std::map<long long, std::string>& out) {
    // One mark and one bound id are added for each row, so the two always match in number. With no
    // rows the query is skipped.
    std::string marks;
    database::Params ids;
    for (const Row& r : rows) {
        marks += marks.empty() ? "?" : ", ?";
        ids.emplace_back(r["id"].int_or(0));
    }
    if (ids.empty()) return;
    conn.cursor().execute_each(
        "SELECT invoice_id, internal_num FROM internal_numbers WHERE invoice_id IN (" + marks + ")", ids,
        [&](Row&& r) {
            // An invoice without an internal number gets no entry in the map, so a reader must
            // allow for a missing key.
            if (!r[1].is_null()) out[r[0].int_or(0)] = casestore::format_internal_number(r[1].int_or(0));
        });
}

OverduePage read_overdue_page(Connection& conn, long long day_key, const std::optional<OverdueCursor>& after,
                              int limit) {
    OverduePage page;
    // A page of no rows has no last row from which a cursor could be made, so the case is answered
    // here, without `next`.
    if (limit <= 0) return page;
    // The distinct delivery texts of the undelivered invoices, walked in the index that
    // prepare_agenda_index makes, each read as a day once; those before the agenda's day, from the
    // cursor's on, in waiting order.
    const OverdueCursor from = after.value_or(OverdueCursor{-1, database::Value(), 0});
    // The recursive part fetches the smallest text, then the next greater one, until NULL: one
    // index lookup for each distinct text rather than a pass over every invoice. Without a cursor,
    // day -1 lets every earlier day through and the NULL text equals none. The bound values follow
    // the marks: text, day, day key, day, day, text.
    auto texts = conn.execute(
                         "WITH RECURSIVE v(date_delivered) AS (SELECT MIN(date_delivered) FROM invoices "
                         "WHERE is_delivered = 0 UNION ALL SELECT (SELECT MIN(date_delivered) FROM invoices "
                         "WHERE is_delivered = 0 AND date_delivered > v.date_delivered) FROM v WHERE "
                         "v.date_delivered IS NOT NULL), d(t, day) AS (SELECT v.date_delivered, " +
                             casestore::stage_day_sql("v.date_delivered", false) +
                             " FROM v WHERE v.date_delivered IS NOT NULL) "
                             "SELECT t, day, COALESCE(t = ? AND day = ?, 0) FROM d WHERE day < ? AND "
                             "(day > ? OR (day = ? AND t >= ?)) ORDER BY day, t",
                         {from.text, from.day, day_key, from.day, from.day, from.text})
                     .fetchall();
    const std::size_t wanted = static_cast<std::size_t>(limit) + 1;  // one more tells that more follow
    std::vector<std::pair<long long, database::Value>> keys;         // day and text of each row read
    for (const Row& t : texts) {
        if (page.rows.size() >= wanted) break;
        // Only the text where the last page stopped resumes after the cursor's id. Every other
        // text starts from the lowest possible id, since ids are ordered only within one text.
        const bool cursor_text = t[2].int_or(0) != 0;
        // Each text's invoices in id order (the index keeps them so).
        conn.cursor().execute_each(
            "SELECT * FROM invoices WHERE is_delivered = 0 AND date_delivered = ? AND id > ? ORDER BY id "
            "LIMIT ?",
            {t[0], cursor_text ? from.id : std::numeric_limits<long long>::min(),
             static_cast<long long>(wanted - page.rows.size())},
            [&](Row&& r) {
                page.rows.push_back(std::move(r));
                keys.emplace_back(t[1].int_or(0), t[0]);
            });
    }
    // The extra row only proves that more follow, so it is dropped and the cursor names the last
    // row kept. With limit 2 and ids 7, 9, 12 of one text, the page shows 7 and 9, and the next
    // one asks for ids above 9. `keys` must shrink together with the rows.
    if (page.rows.size() == wanted) {
        page.rows.pop_back();
        keys.pop_back();
        page.next = OverdueCursor{keys.back().first, keys.back().second, page.rows.back()["id"].int_or(0)};
    }
    // Comes after the extra row is removed, so numbers are read only for the rows shown.
    read_numbers(conn, page.rows, page.numbers);
    return page;
}

}  // namespace

OverduePage fetch_overdue(const database::Stores& stores, const std::string& date_str,
                          const std::optional<OverdueCursor>& after, int limit) {
    // A `date_str` that is no date gives the key 0 and so an empty page. The rows are asked for
    // with names because the reading below uses `r["id"]`.
    const long long day_key = day_key_of(read_day(date_str, "%d.%m.%Y"));
    return database::read_block(
        stores.history(), [&](Connection& conn) { return read_overdue_page(conn, day_key, after, limit); },
        {.named_rows = true});
}

AgendaRead fetch_agenda(const database::Stores& stores, const std::string& date_str) {
    // A stage date begins with the day exactly when it lies in [day, day with its last character
    // raised): the same rows as "LIKE 'day%'" for a day made of digits and points, but the
    // stage-date indexes answer it instead of a scan of every invoice.
    std::string upper = date_str;
    // "05.03.2024" becomes "05.03.2025" as plain text, and "05.03.2029" becomes "05.03.202:".
    // Neither is used as a date: the result only bounds the texts that begin with the day.
    if (!upper.empty()) ++upper.back();
    const auto day = read_day(date_str, "%d.%m.%Y");
    std::string saved_from, saved_to;
    if (day) {
        // The saved date is compared as year-first text in a half-open range: for 29 February
        // 2024, from "2024-02-29" up to but not including "2024-03-01". A time after the date
        // stays inside it, and `sys_days` takes care of the month's end.
        chr::year_month_day next{chr::sys_days{*day} + chr::days{1}};
        auto iso = [](chr::year_month_day d) {
            char text[16];
            std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()),
                          static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
            return std::string(text);
        };
        saved_from = iso(*day);
        saved_to = iso(next);
    }
    const long long day_key = day_key_of(day);
    // The day's invoices; the overdue ones among them come with the overdue pages, in their order.
    const std::string of_day =
        " WHERE ((date_received >= ? AND date_received < ?) OR (date_tryin >= ? AND date_tryin < ?) OR "
        "(date_delivered >= ? AND date_delivered < ?) OR (+is_delivered = 0 AND date >= ? AND date < ?)) "
        "AND NOT COALESCE(" +
        overdue_condition() + ", 0)";
    // Follows the marks in `of_day`: a pair for each of the three stage dates, the pair for the
    // saved date, then the key for the overdue condition. The plus before `is_delivered` in that
    // text keeps SQLite from using an index on the column for this term.
    const database::Params day_params = {date_str, upper,      date_str, upper,  date_str,
                                         upper,    saved_from, saved_to, day_key};
    return database::read_block(
        stores.history(),
        [&](Connection& conn) {
            AgendaRead out;
            std::map<long long, Row> rows;  // by id: stored order, each invoice once
            // The id is read before the row is moved: `std::move` is only a cast here, and the row
            // itself is taken inside `emplace`.
            conn.cursor().execute_each("SELECT * FROM invoices" + of_day, day_params,
                                       [&](Row&& r) { rows.emplace(r["id"].int_or(0), std::move(r)); });
            for (auto& [id, r] : rows) out.rows.push_back(std::move(r));
            read_numbers(conn, out.rows, out.numbers);
            out.overdue = read_overdue_page(conn, day_key, std::nullopt, AGENDA_OVERDUE_PAGE);
            // Without a next page the first one holds every overdue invoice, so its size is the
            // total and the longer count below is spared.
            if (!out.overdue.next) {
                out.overdue_total = static_cast<long long>(out.overdue.rows.size());
                return out;
            }
            // The overdue ones are every undelivered invoice less those whose delivery text reads
            // as no day before the agenda's: the distinct texts are walked in the agenda's index,
            // each read as a day once, and only the invoices of the texts that are not overdue (a
            // few, as a rule) are counted one by one.
            auto all = conn.execute(
                               "WITH RECURSIVE v(date_delivered) AS (SELECT MIN(date_delivered) FROM "
                               "invoices WHERE is_delivered = 0 UNION ALL SELECT (SELECT MIN(date_delivered) "
                               "FROM invoices WHERE is_delivered = 0 AND date_delivered > v.date_delivered) "
                               "FROM v WHERE v.date_delivered IS NOT NULL) "
                               "SELECT (SELECT COUNT(*) FROM invoices WHERE is_delivered = 0) - "
                               "(SELECT COUNT(*) FROM invoices WHERE is_delivered = 0 AND date_delivered IS "
                               "NULL) - (SELECT COALESCE(SUM((SELECT COUNT(*) FROM invoices i WHERE "
                               "i.is_delivered = 0 AND i.date_delivered = v.date_delivered)), 0) FROM v "
                               "WHERE v.date_delivered IS NOT NULL AND NOT COALESCE(" +
                                   casestore::stage_day_sql("v.date_delivered", false) + " < ?, 0))",
                               {day_key})
                           .fetchone();
            // The statement subtracts rather than counting the overdue ones directly: 40
            // undelivered, 3 without a delivery date and 5 whose date is not overdue give 32.
            out.overdue_total = all ? (*all)[0].int_or(0) : 0;
            return out;
        },
        {.named_rows = true});
}

// Makes the index that the overdue walks of `read_overdue_page` and `fetch_agenda` step through.
// `is_delivered` comes first because those queries fix it to 0 and then move along
// `date_delivered`. The call may be repeated, as an existing index is left alone.
void prepare_agenda_index(const database::Stores& stores) {
    database::get_safe_db_connection(stores.history(), [](Connection& conn) {
        conn.execute(
            "CREATE INDEX IF NOT EXISTS idx_invoice_undelivered_date ON invoices(is_delivered, "
            "date_delivered)");
    });
}

std::optional<json> editor_handoff(const database::Stores& stores, long long invoice_id) {
    return invoicing::read_editor_handoff(stores.history(), invoice_id);
}

std::optional<std::string> write_work_sheet(const database::Stores& stores, long long invoice_id,
                                            const std::string& lang, const database::LabProfile& profile) {
    // An unknown invoice ends here with no path and no file. Otherwise the sheet is gathered from
    // the invoice and its items, written as a PDF, and its path returned.
    const std::optional<casestore::HistoryRow> invoice = casestore::get_invoice(stores.history(), invoice_id);
    if (!invoice) return std::nullopt;
    const auto items = casestore::get_invoice_items(stores.history(), invoice_id);

    printwork::InternalArgs args;
    printwork::TeethMap teeth;
    std::vector<printwork::TechEntry> tech;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& it = items[i];
        // The teeth of all items go into one map, so when two items name the same tooth, the later
        // one's value stays.
        if (auto parsed = formats::parse_json(text_of(it.teeth_dict)); parsed && parsed->is_object())
            for (auto& [k, v] : parsed->items()) teeth[k] = json_value_text(v);
        args.items.push_back({text_of(it.work_type), text_of(it.tooth_numbers), text_of(it.quantity), 0.0,
                              0.0, text_of(it.shade)});
        auto parsed = formats::parse_json(text_of(it.tech_data));
        if (!parsed || !parsed->is_array()) continue;
        for (const json& e : *parsed) {
            // Something other than an object ends this item's list; the entries already taken from
            // it are kept.
            if (!e.is_object()) break;
            // An absent key stays distinct from an empty text: the first gives no value, the
            // second an empty string.
            auto opt = [&](const char* k) {
                return e.contains(k) ? std::optional<std::string>(json_value_text(e[k])) : std::nullopt;
            };
            tech.push_back({text_of(it.work_type), std::to_string(i), opt("tech"), opt("proc"),
                            e.contains("qty") ? json_value_text(e["qty"]) : std::string()});
        }
    }
    // The invoice's own list and its technician text are used only if no item brought a single
    // entry, so work recorded with the items is not listed twice.
    if (tech.empty()) {
        // The invoice's own list, else its technician text.
        std::string technician = invoice->technician;
        if (auto parsed = formats::parse_json(invoice->tech_data);
            parsed && parsed->is_array() && !parsed->empty()) {
            // The list replaces the technician text. Clearing it makes `sheet_work_entries` below
            // return nothing, or the same work would be added a second time.
            technician.clear();
            for (const json& e : *parsed) {
                if (!e.is_object()) {
                    tech.push_back({std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", false});
                    continue;
                }
                auto opt = [&](const char* k) {
                    return e.contains(k) ? std::optional<std::string>(json_value_text(e[k])) : std::nullopt;
                };
                tech.push_back({opt("service"), opt("item_idx"), opt("tech"), opt("proc"),
                                e.contains("qty") ? json_value_text(e["qty"]) : std::string()});
            }
        }
        // Entries read from the text know neither their service nor their item, so both stay
        // without a value. A part that gives no process gets the phrase in the sheet's language.
        for (const WorkEntry& e :
             sheet_work_entries(technician, phrasebook::get_t("full_invoice_percent", lang)))
            tech.push_back({std::nullopt, std::nullopt, e.tech, e.proc, e.qty});
    }

    // The date is shown with the month names of `lang`, read from the first ten characters. If
    // they are no date, the stored text is printed as it is.
    std::string date = invoice->date;
    if (auto d = formats::parse_date(date.substr(0, std::min<std::size_t>(10, date.size())), "%Y-%m-%d"))
        date = formats::format_date(*d, "%d %b %Y", phrasebook::get_list("months", lang));

    const std::string path = config::get_temp_pdf_path("Internal_" + invoice->invoice_num);
    args.output_path = path;
    args.my_info = profile;
    args.clinic_info = {invoice->clinic, invoice->address};
    args.doctor = invoice->doctor;
    args.doctor_email = invoice->doctor_email;
    args.patient = invoice->patient;
    args.inv_num = invoice->invoice_num;
    args.date_str = date;
    args.lang = lang;
    args.date_received = invoice->date_received;
    args.date_tryin = invoice->date_tryin;
    args.date_delivered = invoice->date_delivered;
    args.internal_num = casestore::get_internal_invoice_number(stores.history(), invoice_id);
    // `tech` and `teeth` are moved from here on and must not be read again in this function.
    args.tech_data = std::move(tech);
    args.tech_teeth_data = std::move(teeth);
    args.lab_notes = casestore::get_lab_notes(stores.history(), invoice_id);
    printwork::PDFInvoice pdf;
    // The path is returned only after the sheet has been generated; an exception from this call
    // reaches the caller instead of a path.
    pdf.generate_internal(args);
    return path;
}

}  // namespace benchroom
