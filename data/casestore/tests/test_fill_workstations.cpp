// The shown discounts of a large store worked out at a start (an older store that never kept them, or
// one whose triggers another version made) while another workstation saves and reads through the
// real network server: its saves go through all along, each within a few seconds (the bound is
// generous for a loaded machine: the fill hands the file on about every tenth of a second), and the
// sums it reads meanwhile are the store's.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "casestore/casestore.h"
#include "testkit/competitor.h"
#include "workstations.h"

namespace {

using namespace casestore_test;
using Clock = std::chrono::steady_clock;

// Invoices of 2-6 items of 100 each, a fifth of them with a discount and a tenth with a surcharge (in
// halves, so that their sums are exact in any order), and their internal numbers.
void seed(Sql& db, long long invoices) {
    const std::string n = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(invoices) + ") ";
    db.exec("BEGIN");
    db.exec(n +
            "INSERT INTO invoices (id, invoice_num, date, clinic, patient, total, discount, paid) SELECT i, "
            "'N' || i, '2024-01-01 10:00', 'Smile', 'P' || i, (2 + i % 5) * 100.0 - CASE WHEN i % 5 = 0 THEN "
            "(i % 40) / 2.0 WHEN i % 10 = 1 THEN -25.0 ELSE 0 END, 0, 0 FROM n");
    db.exec(n +
            "INSERT INTO invoice_items (invoice_id, work_type, tooth_numbers, price, quantity, total_item) "
            "SELECT i, 'Crown', '11', 100.0, 1, 100.0 FROM n, (SELECT 0 AS k UNION ALL SELECT 1 UNION ALL "
            "SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5) WHERE k <= i % 5 + 1");
    db.exec(n + "INSERT INTO internal_numbers (invoice_id, internal_num) SELECT i, i FROM n");
    db.exec("COMMIT");
}

// A new invoice without a discount: the sums of the discounts stay what the store held.
database::NewInvoice plain_invoice(int i) {
    database::NewInvoice inv;
    inv.clinic_info = {{"name", "Smile"}};
    inv.patient = "Other " + std::to_string(i);
    inv.total = 200.0;
    inv.items = formats::json::array(
        {{{"name", "Crown"}, {"teeth", "11"}, {"qty", 1}, {"price", 200.0}, {"total", 200.0}}});
    return inv;
}

TEST(ShownDiscountFill, AnotherWorkstationSavesAndReadsThroughoutTheFill) {
    enum class Store { older, other_rule };
    struct Case {
        const char* what;
        Store store;
        bool starts_as_client;  // the starting installation is a client of the server, else the server's own
        long long invoices;
    };
    const Case cases[] = {
        {"an older store, started by the serving installation", Store::older, false, 200'000},
        {"an older store, started by a client installation", Store::older, true, 200'000},
        {"triggers of another version, started by the serving installation", Store::other_rule, false,
         100'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StoreEnv env{Mode::local};
        const database::Stores serving = database::Stores::from_config();
        casestore::init_casestore(serving.history(), true);
        ServedFolder server(env.dir());
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
        const database::Stores other =
            database::Stores::client_of(env.main_path(), env.history_path(), url, config::DEFAULT_API_TOKEN);
        {
            // Seeded without the triggers, which would work every figure out row by row.
            Sql db(env.history_path());
            for (const auto& [name, sql] : database::shown_discount_triggers())
                db.exec("DROP TRIGGER " + name);
            seed(db, c.invoices);
            if (c.store == Store::older) {
                db.exec("DROP INDEX idx_invoice_shown_discount");
                db.exec("ALTER TABLE invoices DROP COLUMN shown_discount");
            } else {
                for (const auto& [name, sql] : database::shown_discount_triggers()) db.exec(sql);
            }
        }
        const double discounts =
            Sql(env.history_path())
                .value("SELECT SUM(MAX(" + database::shown_discount_sql() + ", 0.0)) FROM invoices")
                .as_real();
        ASSERT_GT(discounts, 0.0);
        if (c.store == Store::other_rule) {
            // The other workstation made the store current before (its figures worked out); then
            // another version's start made a trigger of its own rule.
            casestore::init_casestore(other.history(), true);
            Sql(env.history_path())
                .exec(
                    "DROP TRIGGER shown_discount_item_insert; CREATE TRIGGER shown_discount_item_insert "
                    "AFTER "
                    "INSERT ON invoice_items BEGIN UPDATE invoices SET shown_discount = NULL WHERE id = "
                    "NEW.invoice_id; END");
        }

        std::atomic<bool> filling{true};
        int saves = 0, failed = 0, wrong_sums = 0;
        double slowest = 0.0;
        std::thread workstation([&] {
            casestore::HistoryFilter all;
            for (int i = 0; filling; ++i) {
                const auto t0 = Clock::now();
                if (!database::save_to_history(other.history(), plain_invoice(i))) ++failed;
                slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - t0).count());
                ++saves;
                if (c.store == Store::other_rule &&
                    casestore::get_history_totals(other.history(), all).summary.discounts != discounts)
                    ++wrong_sums;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        const auto fill_start = Clock::now();
        casestore::init_casestore(c.starts_as_client ? other.history() : serving.history(), true);
        const double fill_s = std::chrono::duration<double>(Clock::now() - fill_start).count();
        filling = false;
        workstation.join();

        EXPECT_EQ(failed, 0);
        // A save that waited for the whole fill would wait as long as the fill.
        EXPECT_TRUE(testkit::went_on_beside(slowest, fill_s, 3.0))
            << "the slowest save took " << slowest << " s; the fill took " << fill_s << " s";
        EXPECT_EQ(wrong_sums, 0);
        EXPECT_GE(saves, 2);
        // Every figure of the store's invoices is worked out (the other workstation's saves, a client's,
        // leave theirs to the readers and the next start).
        Sql db(env.history_path());
        const std::string seeded = " WHERE id <= " + std::to_string(c.invoices);
        EXPECT_EQ(db.count("invoices" + seeded + " AND shown_discount IS NULL"), 0);
        EXPECT_EQ(db.value("SELECT SUM(MAX(shown_discount, 0.0)) FROM invoices" + seeded).as_real(),
                  discounts);
    }
}

// Figures kept by another version's rule, found by a start that is then closed before its clearing
// ran: the readers of that start already show the figures by this version's rule, the mark stays
// for the next start, and the next start clears and works out every figure.
TEST(ShownDiscountFill, ACutOffClearingOfAnotherRulesFiguresIsTakenUpByTheNextStart) {
    StoreEnv env{Mode::local};
    const database::Store history = database::Stores::from_config().history();
    casestore::init_casestore(history, true);
    {
        Sql db(env.history_path());
        for (const auto& [name, sql] : database::shown_discount_triggers()) db.exec("DROP TRIGGER " + name);
        seed(db, 2'000);
        for (const auto& [name, sql] : database::shown_discount_triggers()) db.exec(sql);
    }
    casestore::init_casestore(history, true);
    const double discounts =
        Sql(env.history_path())
            .value("SELECT SUM(MAX(" + database::shown_discount_sql() + ", 0.0)) FROM invoices")
            .as_real();
    ASSERT_GT(discounts, 0.0);
    // Another version's rule kept other figures, and its start made a trigger of its own.
    Sql(env.history_path())
        .exec(
            "UPDATE invoices SET shown_discount = 0.0; DROP TRIGGER shown_discount_item_insert; "
            "CREATE TRIGGER shown_discount_item_insert AFTER INSERT ON invoice_items BEGIN UPDATE invoices "
            "SET shown_discount = NULL WHERE id = NEW.invoice_id; END");
    const std::string marked =
        "sqlite_master WHERE type = 'table' AND name = 'sqlitequorvel_figures_to_clear'";

    casestore::hold_background_figures(true);
    casestore::init_casestore(history, true, casestore::FigureWork::behind);
    const double shown_meanwhile =
        casestore::get_history_totals(history, casestore::HistoryFilter{}).summary.discounts;
    casestore::stop_background_figures();
    casestore::hold_background_figures(false);
    EXPECT_EQ(shown_meanwhile, discounts);
    EXPECT_EQ(Sql(env.history_path()).count(marked), 1);

    casestore::init_casestore(history, true);
    Sql db(env.history_path());
    EXPECT_EQ(db.count(marked), 0);
    EXPECT_EQ(db.count("invoices WHERE shown_discount IS NULL"), 0);
    EXPECT_EQ(db.value("SELECT SUM(MAX(shown_discount, 0.0)) FROM invoices").as_real(), discounts);
}

}  // namespace
