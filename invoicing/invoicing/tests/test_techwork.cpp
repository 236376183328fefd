// The technicians' reads of the main store: a service's work template with its prices, and the
// prices the distribution dialog saves with, on a real SQLite file.
#include <gtest/gtest.h>

#include "invoicing/techwork.h"
#include "store_env/store_env.h"

using namespace invoicing;
using casestore_test::Mode;
using casestore_test::Sql;
using casestore_test::StoreEnv;

namespace {
// Creates and fills the two workshop tables at the given path. Anna's Crown is priced twice, Bob's
// Glaze costs 0 and Cid's Scan has no price row, so the tests meet a duplicate, a zero and an
// absent price.
void make_workshop(const std::string& path) {
    Sql db(path);
    db.exec(
        "CREATE TABLE Tech_Processes (id INTEGER PRIMARY KEY, technician TEXT, process_name TEXT, price "
        "REAL)");
    db.exec(
        "CREATE TABLE Tech_Templates (id INTEGER PRIMARY KEY, service_name TEXT, technician TEXT, "
        "process_name TEXT, qty INTEGER DEFAULT 1, is_per_tooth INTEGER DEFAULT 1)");
    db.exec(
        "INSERT INTO Tech_Processes (technician, process_name, price) VALUES "
        "('Anna', 'Crown', 100), ('Anna', 'Crown', 150), ('Bob', 'Glaze', 0)");
    // The last row's service name merely begins with "Crown". It must not turn up in the template
    // for "Crown", which therefore has three entries.
    db.exec(
        "INSERT INTO Tech_Templates (service_name, technician, process_name, qty, is_per_tooth) VALUES "
        "('Crown', 'Anna', 'Crown', 1, 1), ('Crown', 'Bob', 'Glaze', 2, 0), ('Crown', 'Cid', 'Scan', 1, 1), "
        "('Crown \u2014 x', 'Anna', 'Crown', 3, 1)");
}
}  // namespace

TEST(TechWorkStore, ServiceTemplateWithItsPrices) {
    StoreEnv env(Mode::local);
    make_workshop(env.main_path());
    auto entries = read_service_template(database::Stores::from_config().main(), "Crown");
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 3u);
    // Of Anna's two prices the later row, 150, is used. Bob's zero price and Cid's absent one both
    // leave out the "@" part.
    EXPECT_EQ(tech_summary_text(*entries), "Anna (Crown x1 @150.0) + Bob (Glaze x2) + Cid (Scan x1)");
    // The quantity is written as text, while base_qty keeps the same 2 as a number.
    EXPECT_EQ((*entries)[1].to_json().dump(),
              R"({"tech":"Bob","proc":"Glaze","qty":"2","price":0.0,"is_pt":0,"base_qty":2})");
    EXPECT_EQ((*entries)[0].is_pt, 1);
    // Scan is a process and not a service in the template table, so the result is empty rather
    // than a list without entries.
    EXPECT_FALSE(read_service_template(database::Stores::from_config().main(), "Scan"));
    EXPECT_EQ(read_service_template(database::Stores::from_config().main(), "Crown \u2014 x")->size(), 1u);

    auto prices = read_tech_prices(database::Stores::from_config().main());
    EXPECT_EQ(prices.error, "");
    // Prices are keyed by technician and process, so Anna's two rows fold into one entry. Bob's
    // zero is kept as a price.
    EXPECT_EQ(prices.prices, (TechPrices{{{"Anna", "Crown"}, 150.0}, {{"Bob", "Glaze"}, 0.0}}));
}

TEST(TechWorkStore, FailedReadsAreReported) {
    StoreEnv env(Mode::local);
    make_workshop(env.main_path());
    {
        Sql db(env.main_path());
        // SQLite keeps a text it can't convert even in a REAL column, so this row is stored and
        // fails only when its price is read.
        db.exec(
            "INSERT INTO Tech_Processes (technician, process_name, price) VALUES ('Cid', 'Scan', 'lots')");
    }
    // The template read fails as a whole; the prices keep what was read before the bad row.
    EXPECT_THROW(read_service_template(database::Stores::from_config().main(), "Crown"), std::exception);
    testing::internal::CaptureStdout();
    auto prices = read_tech_prices(database::Stores::from_config().main());
    EXPECT_TRUE(testing::internal::GetCapturedStdout().starts_with("Error loading tech prices: "));
    EXPECT_NE(prices.error, "");
    // Four rows are in the table, but Anna's two share a key and Cid's is the bad one, which
    // leaves Anna's and Bob's entries.
    EXPECT_EQ(prices.prices.size(), 2u);

    Sql(env.main_path()).exec("DROP TABLE Tech_Templates");
    EXPECT_THROW(read_service_template(database::Stores::from_config().main(), "Crown"), std::exception);
}

TEST(TechWork, ProfileTechnicians) {
    // Names are split at commas and trimmed, and blank parts are dropped. Order and repeats stay,
    // so Anna appears twice.
    EXPECT_EQ(profile_technicians("Anna, ,Bob  ,Anna"), (std::vector<std::string>{"Anna", "Bob", "Anna"}));
    EXPECT_EQ(profile_technicians("Anna, Boris, ,  ,"), (std::vector<std::string>{"Anna", "Boris"}));
    EXPECT_TRUE(profile_technicians("").empty());
}
