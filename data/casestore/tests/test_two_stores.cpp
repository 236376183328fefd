// Two installations' stores in one process: each store function works on the store it is handed, and
// the "tables are made" flags of the history store, the workshop tables and the profile are kept per
// store, so that the first store's readiness never stands for the second's.
#include <gtest/gtest.h>

#include <filesystem>

#include "benchroom_data/benchroom_data.h"
#include "casestore/casestore.h"
#include "database/queries.h"
#include "database/stores.h"
#include "store_env/store_env.h"

using namespace casestore_test;

namespace {

namespace fs = std::filesystem;

struct Folder {
    fs::path dir = make_temp_dir();
    database::Stores stores =
        database::Stores::local((dir / "Virure_zaz.db").string(), (dir / "Invoices_history.db").string());
    ~Folder() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

std::vector<std::string> tables(const std::string& path) {
    Sql db(path);
    std::vector<std::string> out;
    for (auto& r : db.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
        out.push_back(r[0].as_text());
    return out;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(TwoStores, EachGetsItsOwnTablesAndKeepsItsOwnRows) {
    Folder a, b;
    // Each preparation on a store of its own: the second is not skipped because the first is done.
    for (Folder* f : {&a, &b}) {
        casestore::init_casestore(f->stores.history());
        benchroom_data::init_laboratory_db(f->stores.main());
    }
    for (Folder* f : {&a, &b}) {
        SCOPED_TRACE(f->dir.string());
        const auto history = tables(f->stores.history_path);
        for (const char* t : {"invoices", "invoice_items", "outlays", "internal_numbers", "received_orders"})
            EXPECT_TRUE(has(history, t)) << t;
        const auto main = tables(f->stores.main_path);
        EXPECT_TRUE(has(main, "Tech_Processes"));
        EXPECT_TRUE(has(main, "Tech_Templates"));
    }

    // What is written to one store is read from that store only.
    const formats::DateTime day = *formats::parse_date("2026-03-05", "%Y-%m-%d");
    casestore::add_outlay(a.stores.history(), day, "Gypsum", 12.5);
    EXPECT_EQ(casestore::get_outlays(a.stores.history()).size(), 1u);
    EXPECT_TRUE(casestore::get_outlays(b.stores.history()).empty());

    // The profile's table is made in each main store at its first read there.
    database::get_my_info(a.stores.main());
    database::get_my_info(b.stores.main());
    EXPECT_TRUE(has(tables(a.stores.main_path), "My_Info"));
    EXPECT_TRUE(has(tables(b.stores.main_path), "My_Info"));
    database::save_app_settings(b.stores.main(), "EUR", "en", "US");
    EXPECT_EQ(database::get_my_info(b.stores.main()).currency, "EUR");
    EXPECT_NE(database::get_my_info(a.stores.main()).currency, "EUR");
}

}  // namespace
