/*
 * Builds technicians' work entries from two sources: the rows of the distribution dialog and the
 * stored templates of a service. Both look up the unit price by technician and process and use 0
 * when there is none. The prices come from Tech_Processes through fill_prices, which the price
 * reads and the template read share.
 */
#include "invoicing/techwork.h"

#include <stdexcept>

#include "config/config.h"
#include "config/console.h"
#include "database/database.h"
#include "formats/formats.h"

namespace invoicing {

// Whole numbers are tested before reals so that they stay integers in the JSON.
json json_of(const database::Value& v) {
    if (v.is_int()) return v.as_int();
    if (v.is_real()) return v.as_real();
    if (v.is_text()) return v.as_text();
    return nullptr;
}

namespace {

// A stored price: a number, or a text that reads as one; throws otherwise.
double price_of(const database::Row& r) {
    // The query must select technician, process and price in this order; the first two are used
    // only for the error text.
    const database::Value& cell = r.at(2);
    if (cell.is_number()) return cell.as_real();
    if (auto v = formats::parse_real(formats::trim(cell.text_or("")))) return *v;
    throw std::runtime_error("the price of " + r.at(0).text_or("") + " / " + r.at(1).text_or("") +
                             " is no number");
}

// Writes straight into the caller's map, so the rows before an unreadable price stay in it when
// price_of throws.
void fill_prices(database::Cursor& cur, TechPrices& prices) {
    for (const database::Row& r :
         cur.execute("SELECT technician, process_name, price FROM Tech_Processes").fetchall())
        prices[{r.at(0).text_or(""), r.at(1).text_or("")}] = price_of(r);
}

}  // namespace

std::vector<std::string> profile_technicians(const std::string& technicians_text) {
    std::vector<std::string> names;
    std::size_t start = 0;
    // The "<=" allows one last empty piece after a trailing comma, which is then dropped: "A, ,B,"
    // gives A and B.
    while (start <= technicians_text.size()) {
        std::size_t end = technicians_text.find(',', start);
        if (end == std::string::npos) end = technicians_text.size();
        std::string name = formats::trim(std::string_view(technicians_text).substr(start, end - start));
        if (!name.empty()) names.push_back(std::move(name));
        start = end + 1;
    }
    return names;
}

TechPricesRead read_tech_prices(const database::Store& main_store) {
    TechPricesRead out;
    try {
        // Filling out.prices directly is what keeps a partial result when the read fails.
        fetch_tech_prices(main_store, out.prices);
    } catch (const std::exception& e) {
        out.error = e.what();
        console::line("Error loading tech prices: ", out.error);
    }
    return out;
}

void fetch_tech_prices(const database::Store& main_store, TechPrices& prices) {
    database::read_block(main_store, [&](database::Connection& conn) {
        database::Cursor cur = conn.cursor();
        fill_prices(cur, prices);
    });
}

std::optional<long long> share_quantity(const std::string& qty) {
    // The digit test comes before parsing, so signs, spaces and decimal points are refused
    // whatever parse_int accepts. Zeros alone, such as "00", fail the test for a value above 0.
    if (qty.empty() || qty.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const std::optional<long long> value = formats::parse_int(qty);
    if (!value || *value <= 0) return std::nullopt;
    return value;
}

std::vector<TechWorkEntry> distribution_work(const std::vector<DistributionRow>& rows,
                                             const TechPrices& prices) {
    std::vector<TechWorkEntry> entries;
    for (const DistributionRow& row : rows) {
        // An incomplete row is skipped without an error, and the remaining rows are still used.
        if (row.tech.empty() || row.proc.empty() || !share_quantity(row.qty)) continue;
        TechWorkEntry e;
        e.tech = row.tech;
        e.proc = row.proc;
        // The typed text is kept, not the parsed number, so "012" stays "012".
        e.qty = row.qty;
        auto price = prices.find({row.tech, row.proc});
        e.price = price == prices.end() ? 0.0 : price->second;
        e.is_pt = 0;
        e.base_qty = row.qty;
        entries.push_back(std::move(e));
    }
    return entries;
}

std::optional<std::vector<TechWorkEntry>> read_service_template(const database::Store& main_store,
                                                                const std::string& work_name) {
    return database::read_block(
        main_store, [&](database::Connection& conn) -> std::optional<std::vector<TechWorkEntry>> {
            database::Cursor cur = conn.cursor();
            std::vector<database::Row> rows = cur.execute(
                                                     "SELECT technician, process_name, qty, is_per_tooth "
                                                     "FROM Tech_Templates WHERE service_name = ?",
                                                     {work_name})
                                                  .fetchall();
            // Leaving before the prices are read means a service without a template does not fail
            // on an unreadable price.
            if (rows.empty()) return std::nullopt;
            TechPrices prices;
            // Loads the whole price table, so one price that is no number fails the template even
            // if it belongs to another technician.
            fill_prices(cur, prices);
            std::vector<TechWorkEntry> entries;
            for (const database::Row& r : rows) {
                // Kept in its stored form for base_qty, while qty gets the whole number as text.
                const json stored_qty = json_of(r.at(2));
                auto qty = formats::json_to_int(stored_qty);
                if (!qty)
                    throw std::runtime_error("the template quantity of " + work_name + " is no whole number");
                TechWorkEntry e;
                e.tech = r.at(0).text_or("");
                e.proc = r.at(1).text_or("");
                e.qty = std::to_string(*qty);
                auto price = prices.find({e.tech, e.proc});
                e.price = price == prices.end() ? 0.0 : price->second;
                // A flag that does not read as a whole number counts as 1, and any nonzero number
                // becomes 1, so only a 0 gives 0.
                e.is_pt = formats::json_to_int(json_of(r.at(3))).value_or(1) ? 1 : 0;
                e.base_qty = stored_qty;
                entries.push_back(std::move(e));
            }
            return entries;
        });
}

}  // namespace invoicing
