// techwork: the technicians' work of the item being composed as the distribution dialog and the
// service work templates make it, and the main-store reads behind them (run those on a worker).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/database.h"
#include "invoicing/records.h"

namespace invoicing {

// A stored value as JSON: a number, a text, or null for anything else.
json json_of(const database::Value& v);

// The technicians named in the profile's "technicians" text: cut at ",", trimmed, empty pieces
// dropped, in text order (a name given twice stays twice).
std::vector<std::string> profile_technicians(const std::string& technicians_text);

// (technician, process) -> the technician's unit price.
using TechPrices = std::map<std::pair<std::string, std::string>, double>;

// The prices of Tech_Processes, a later row of the same pair winning. On a failure (no store, no
// table, a price that is no number) `error` holds its text and `prices` what was read before it.
struct TechPricesRead {
    TechPrices prices;
    std::string error;
};
TechPricesRead read_tech_prices(const database::Store& main_store);
// The same into `prices`, throwing the store's error (`prices` then holds what was read before it): a
// read that did not get through can be made again.
void fetch_tech_prices(const database::Store& main_store, TechPrices& prices);

// One share row of the distribution dialog, as its fields hold it.
struct DistributionRow {
    std::string tech;
    std::string proc;
    std::string qty;  // digits as typed
};

// The quantity of a share row: digits of a whole number above 0 that fits 64 bits ("3", "012");
// nullopt for any other text ("", "0", "1.5", twenty digits).
std::optional<long long> share_quantity(const std::string& qty);

// The work of the rows that are complete (technician, process and a share_quantity): entries
// with the quantity as typed in `qty` and `base_qty`, `is_pt` 0 and the pair's price (0 when
// unpriced). Empty when no row is complete.
std::vector<TechWorkEntry> distribution_work(const std::vector<DistributionRow>& rows,
                                             const TechPrices& prices);

// The template entries of the service `work_name` (rows of Tech_Templates in stored order, each
// with its technician's price), nullopt when the service has none. Throws on any read failure or
// on a template quantity that is no whole number.
std::optional<std::vector<TechWorkEntry>> read_service_template(const database::Store& main_store,
                                                                const std::string& work_name);

}  // namespace invoicing
