// The clinics (one price table of the main store per clinic), the technicians' processes and the
// mail presets.
#include <algorithm>
#include <cmath>

#include "config/config.h"
#include "config/console.h"
#include "database/queries.h"
#include "formats/record_values.h"

namespace database {

namespace {

// Tables of the main store that are no clinic and must not be read as one.
const char* const REFUSED_TABLES[] = {"My_Info",          "history", "invoices",      "invoice_items",
                                      "internal_numbers", "outlays", "Tech_Processes"};

// Compares case-sensitively, so a column spelled "doctor" does not count as "Doctor".
bool contains(const std::vector<std::string>& names, std::string_view name) {
    for (const auto& n : names)
        if (n == name) return true;
    return false;
}

// Folds A-Z only and leaves other bytes, such as those of UTF-8 letters, as they are. SQLite
// compares table names and LIKE patterns the same way.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string replace_all(std::string text, char from, char to) {
    std::replace(text.begin(), text.end(), from, to);
    return text;
}

// A cell in its plain text form: numbers as written back by the reader ("12", "12.0"), null "None".
std::string cell_text(const Value& v) { return formats::stored_text(v.variant(), "None"); }

// Null, empty text and a numeric zero count as an empty cell.
bool empty_cell(const Value& v) {
    if (v.is_null()) return true;
    if (v.is_text()) return v.as_text().empty();
    // A value with no numeric reading falls back to 1.0 and so counts as filled. Text made only of
    // spaces is also filled, as the test above looks at its length alone.
    return v.real_or(1.0) == 0.0;
}

ClinicData fixed_record(std::string address) {
    ClinicData d;
    d.address = std::move(address);
    return d;
}

// A column reference, or NULL when the table lacks the column (so a missing column reads as an
// empty cell, never as the text of its own name).
std::string column_or_null(const std::vector<std::string>& cols, const char* name) {
    return contains(cols, name) ? quote_identifier(name) : std::string("NULL");
}

// Builds one clinic's record in a single pass over its table: prices first, then doctors with
// their mail, then the address. Columns may be missing, but a missing table throws.
ClinicData read_clinic(Connection& conn, const std::string& table, const std::string& currency) {
    ClinicData data;
    auto cols = table_columns(conn, table);
    // An empty column list is how a missing table shows itself. The throw lets
    // get_clinic_full_data answer with ADDRESS_CLINIC_GONE instead of an empty price list.
    if (cols.empty()) throw DatabaseError("no such table: " + table);
    std::string from = " FROM " + quote_identifier(table);
    Cursor cur = conn.cursor();

    // Both columns are always selected, as NULL if need be, so r.at(0) and r.at(1) exist whatever
    // the table holds.
    auto rows = cur.execute("SELECT " + column_or_null(cols, "Work") + ", " +
                            column_or_null(cols, "Unit Price (USD)") + from)
                    .fetchall();
    for (const Row& r : rows) {
        // The price is part of the key: work "Crown" at 80 with currency "$" gives "Crown — $ 80".
        // The same work at two prices therefore keeps two entries.
        std::string key = formats::trim(cell_text(r.at(0))) + " — " + currency + " " + price_text(r.at(1));
        // A linear search keeps the entries in the order the rows were read. Rows with an equal
        // key, such as the number 80 and the text "80", share one entry holding the later cell.
        auto it = std::find_if(data.prices.begin(), data.prices.end(),
                               [&](const auto& entry) { return entry.first == key; });
        if (it != data.prices.end())
            it->second = r.at(1);
        else
            data.prices.emplace_back(key, r.at(1));
    }

    if (contains(cols, "Doctor")) {
        // DISTINCT works on the pair, so a doctor with two addresses still yields two rows. The
        // row read last wins below, even when its address is blank.
        auto pairs = cur.execute("SELECT DISTINCT " + quote_identifier("Doctor") + ", " +
                                 column_or_null(cols, "Doctor Email") + from)
                         .fetchall();
        for (const Row& r : pairs) {
            const Value& doc = r.at(0);
            if (empty_cell(doc)) continue;
            std::string folded = formats::lower(formats::trim(cell_text(doc)));
            // Placeholder words left in the cells as text are not names. Real nulls were already
            // dropped by empty_cell.
            if (folded == "nan" || folded == "none" || folded == "n/a") continue;
            std::string name = formats::trim(cell_text(doc));
            const Value& mail = r.at(1);
            std::string email;
            // A doctor without a usable address is still listed, with an empty email that
            // find_clinic_by_email passes over.
            if (!empty_cell(mail)) {
                std::string lowered = formats::lower(cell_text(mail));
                if (lowered != "nan" && lowered != "none" && lowered != "email")
                    email = formats::trim(cell_text(mail));
            }
            auto it = std::find_if(data.emails.begin(), data.emails.end(),
                                   [&](const auto& entry) { return entry.first == name; });
            if (it != data.emails.end())
                it->second = email;
            else
                data.emails.emplace_back(name, email);
        }
    }
    // Doctors are taken from the emails list, so both hold the same unique names. Only this copy
    // is sorted; emails stay in reading order.
    for (const auto& entry : data.emails) data.doctors.push_back(entry.first);
    std::sort(data.doctors.begin(), data.doctors.end());

    // Stays in place when the column is missing, the table has no rows, or the first row's cell is
    // empty or "nan". Later rows are not consulted.
    data.address = ADDRESS_NOT_SPECIFIED;
    if (contains(cols, "Address")) {
        auto row = cur.execute("SELECT " + quote_identifier("Address") + from + " LIMIT 1").fetchone();
        if (row && !empty_cell(row->at(0)) && formats::lower(cell_text(row->at(0))) != "nan")
            data.address = cell_text(row->at(0));
    }
    return data;
}

}  // namespace

// Whole prices lose their decimals and others get two: 12.0 becomes "12", 12.5 becomes "12.50".
// Text that parses as a number is treated alike.
std::string price_text(const Value& cell) {
    std::optional<double> v;
    if (cell.is_number())
        v = cell.as_real();
    else if (cell.is_text())
        v = formats::parse_real(cell.as_text());
    // Infinity equals its own floor, so it must be caught before the whole-number test. Unparsable
    // text is returned unchanged and null as "None".
    if (!v || !std::isfinite(*v)) return cell_text(cell);
    if (*v == std::floor(*v)) return formats::grouped(*v, 0);
    return formats::grouped(*v, 2);
}

bool named_like_sqlites_own(std::string_view name) {
    // As "LIKE 'sqlite_%'" reads it: "_" stands for any one character.
    const std::string folded = ascii_lower(name);
    // At least one character must follow the six letters: "sqlite_sequence" and "sqliteX" match,
    // plain "sqlite" does not.
    return folded.size() > 6 && folded.compare(0, 6, "sqlite") == 0;
}

bool is_clinic_table_name(std::string_view name) {
    // Both sides are folded before comparing, so "INVOICES" is refused just like "invoices".
    const std::string folded = ascii_lower(name);
    if (named_like_sqlites_own(name)) return false;
    static const char* const PROGRAM_TABLES[] = {"My_Info",        "history",          "invoices",
                                                 "invoice_items",  "internal_numbers", "outlays",
                                                 "Tech_Processes", "Tech_Templates"};
    for (const char* table : PROGRAM_TABLES)
        if (folded == ascii_lower(table)) return false;
    return true;
}

// Lists the clinics by display name and lets store errors through; get_all_clinics is the variant
// that swallows them.
std::vector<std::string> read_all_clinics(const Store& store) {
    auto names = read_block(store, [](Connection& conn) {
        std::vector<std::string> out;
        auto rows = conn.cursor().execute("SELECT name FROM sqlite_master WHERE type='table'").fetchall();
        for (const Row& r : rows) {
            std::string name = r.at(0).text_or("");
            // "Smile_Dental" is listed as "Smile Dental"; read_clinic_full_data turns the spaces
            // back into underscores to find the table.
            if (is_clinic_table_name(name)) out.push_back(replace_all(name, '_', ' '));
        }
        return out;
    });
    // Sorted after the replacement, because a space and an underscore sort differently and the
    // order should follow the names as shown.
    std::sort(names.begin(), names.end());
    return names;
}

// A failed read gives an empty list, which looks the same as a store without clinics. Callers that
// must tell them apart need read_all_clinics.
std::vector<std::string> get_all_clinics(const Store& store) {
    try {
        return read_all_clinics(store);
    } catch (const std::exception& e) {
        console::line(std::string("Database sync notice (Clinics): ") + e.what());
        return {};
    }
}

// Returns null for any other address, so callers must test the result before using it.
const char* fixed_address_key(std::string_view address) {
    if (address == ADDRESS_NOT_SPECIFIED) return "not_specified";
    if (address == ADDRESS_ACCESS_DENIED) return "clinic_access_denied";
    if (address == ADDRESS_CLINIC_GONE) return "clinic_not_found";
    return nullptr;
}

ClinicData read_clinic_full_data(const Store& store, const std::string& clinic_name,
                                 const std::string& currency_symbol) {
    // This text has no key in fixed_address_key, unlike the other fixed addresses.
    if (clinic_name.empty()) return fixed_record("No clinic selected");
    std::string table = replace_all(clinic_name, ' ', '_');
    // Checked before the store is opened, so a refused name never reaches a query.
    for (const char* refused : REFUSED_TABLES)
        if (table == refused) return fixed_record(ADDRESS_ACCESS_DENIED);
    return read_block(store, [&](Connection& conn) { return read_clinic(conn, table, currency_symbol); });
}

ClinicData get_clinic_full_data(const Store& store, const std::string& clinic_name,
                                const std::string& currency_symbol) {
    try {
        return read_clinic_full_data(store, clinic_name, currency_symbol);
    } catch (const std::exception& e) {
        console::line("Error fetching data for table " + replace_all(clinic_name, ' ', '_') + ": " +
                      e.what());
        // Every failure ends here, not just a missing table; the printed line carries the actual
        // cause.
        return fixed_record(ADDRESS_CLINIC_GONE);
    }
}

std::optional<std::string> find_clinic_by_email(const Store& store, const std::string& email_addr) {
    if (email_addr.empty()) return std::nullopt;
    std::string target = formats::trim(formats::lower(email_addr));
    // Clinics come in sorted order and the first match wins, so an address used in two clinics
    // finds the earlier name. Each clinic tried costs a full read of its data.
    for (const auto& clinic : get_all_clinics(store)) {
        // A clinic that cannot be read comes back without emails, so the search simply moves on to
        // the next one.
        ClinicData data = get_clinic_full_data(store, clinic);
        for (const auto& [doctor, email] : data.emails) {
            // Needed because an address of spaces alone trims to an empty target, which would
            // otherwise match the first doctor without an email.
            if (email.empty()) continue;
            if (formats::trim(formats::lower(email)) == target) return clinic;
        }
    }
    return std::nullopt;
}

namespace {

// Adds every technician's processes to `result` as they are read; throws what the block throws,
// leaving what was read so far.
void fill_tech_processes(const Store& store, TechProcesses& result) {
    // Keeps a null cell apart from a cell holding the text "None".
    auto text_or_null = [](const Value& v) -> std::optional<std::string> {
        if (v.is_null()) return std::nullopt;
        return cell_text(v);
    };
    read_block(store, [&](Connection& conn) {
        Cursor cur = conn.cursor();
        // A store without this table yields no processes rather than an error from the next query.
        if (!cur.execute("SELECT name FROM sqlite_master WHERE type='table' AND name='Tech_Processes'")
                 .fetchone())
            return;
        for (const Row& r : cur.execute("SELECT technician, process_name FROM Tech_Processes").fetchall()) {
            auto tech = text_or_null(r.at(0));
            // Two null technicians compare equal, so their processes gather under one entry.
            // Technicians keep the order in which they first appear.
            auto it =
                std::find_if(result.begin(), result.end(), [&](const auto& e) { return e.first == tech; });
            if (it == result.end()) {
                result.emplace_back(tech, std::vector<std::optional<std::string>>{});
                // The search left this iterator at the end, so it must point to the new entry
                // before the process is added through it.
                it = std::prev(result.end());
            }
            it->second.push_back(text_or_null(r.at(1)));
        }
    });
}

}  // namespace

// All or nothing: an error passes to the caller and the partly filled result is lost.
TechProcesses read_tech_processes_dict(const Store& store) {
    TechProcesses result;
    fill_tech_processes(store, result);
    return result;
}

TechProcesses get_tech_processes_dict(const Store& store) {
    // Declared outside the try so that the processes read before an error are still returned.
    TechProcesses result;
    try {
        fill_tech_processes(store, result);
    } catch (const std::exception& e) {
        console::line(std::string("Error reading tech processes: ") + e.what());
    }
    return result;
}

std::optional<SmtpPreset> get_smtp_presets(std::string_view email) {
    if (email.empty()) return std::nullopt;
    // The last "@" marks the domain, and an address without one has no preset.
    auto at = email.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    std::string domain = formats::trim(formats::lower(email.substr(at + 1)));
    static const std::pair<const char*, SmtpPreset> PRESETS[] = {
        {"gmail.com", {"smtp.gmail.com", 465, 1}},
        {"outlook.com", {"smtp-mail.outlook.com", 587, 0}},
        {"hotmail.com", {"smtp-mail.outlook.com", 587, 0}},
        {"icloud.com", {"smtp.mail.me.com", 587, 0}},
        {"yahoo.com", {"smtp.mail.yahoo.com", 465, 1}},
    };
    // The whole domain must match; a subdomain such as "mail.yahoo.com" finds nothing.
    for (const auto& [d, preset] : PRESETS)
        if (domain == d) return preset;
    return std::nullopt;
}

}  // namespace database
