// The history screen's reads over much of a large store, through the real server, while another
// workstation records a payment every 50 ms: the statistics' sums by work type and the list's first
// page of a search that no invoice matches read in one snapshot of the store beside the line of
// writers, so the other workstation's payments go on all through the read instead of waiting for it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "casebook/core/history_load.h"
#include "casestore/casestore.h"
#include "store_env/store_env.h"

using namespace casestore_test;

namespace {

// A store of `count` invoices over two years, two items each, made by bulk SQL. The triggers that
// keep the shown discount are taken away while the rows go in (these reads do not show it), so
// that a store large enough to take the old road seconds is made in a few.
void fill(const std::string& history, long long count) {
    Sql db(history);
    std::vector<std::string> triggers;
    for (const auto& row : db.rows("SELECT name FROM sqlite_master WHERE type = 'trigger'"))
        triggers.push_back(row[0].as_text());
    for (const std::string& name : triggers) db.exec("DROP TRIGGER \"" + name + "\"");
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
        ") INSERT INTO invoices (id, invoice_num, date, clinic, doctor, patient, total, discount, paid, "
        "paid_amount, technician, notes) SELECT i, 'N' || i, strftime('%Y-%m-%d %H:%M', 1700000000 + i * 60, "
        "'unixepoch'), 'Smile', 'Dr. Lee', 'Patient ' || (i % 997), 20.0, 0, 0, 0.0, 'Ann', 'Shade A2' FROM "
        "n");
    db.exec(
        "INSERT INTO invoice_items (invoice_id, work_type, price, quantity, total_item) SELECT id, 'Crown', "
        "10.0, 1, 10.0 FROM invoices");
    db.exec(
        "INSERT INTO invoice_items (invoice_id, work_type, price, quantity, total_item) SELECT id, 'Inlay', "
        "5.0, 2, 10.0 FROM invoices");
}

constexpr long long kInvoices = 500'000;

struct LongRead {
    const char* what;
    // Runs the read; nullopt when it ended as it should, else what is wrong with it.
    std::function<std::optional<std::string>(const database::Stores&, const fs::path& dir)> run;
};

const LongRead kReads[] = {
    {"the sums by work type over all time",
     [](const database::Stores& stores, const fs::path&) -> std::optional<std::string> {
         try {
             const auto sums = casebook::load_work_type_sums(stores, std::nullopt, std::nullopt);
             if (sums.size() != 2 || sums[0].amount != 10.0 * kInvoices || sums[1].amount != 10.0 * kInvoices)
                 return "sums of no state";
         } catch (const database::StoreMoving&) {
             return "ended without figures";
         }
         return std::nullopt;
     }},
    {"the first page of a search no invoice matches",
     [](const database::Stores& stores, const fs::path& dir) -> std::optional<std::string> {
         casebook::HistoryQuery query;
         query.search = "Zebra Implant";
         if (!casebook::load_history_page(stores, query, 1, dir).rows.empty()) return "rows found";
         return std::nullopt;
     }},
};

TEST(HistoryLongReads, PaymentsOfAnotherWorkstationGoOnAllThroughTheRead) {
    for (const LongRead& read : kReads) {
        SCOPED_TRACE(read.what);
        StoreEnv env(Mode::client);
        const database::Stores stores = env.stores();
        casestore::init_casestore(database::Stores::local(env.main_path(), env.history_path()).history(),
                                  true);
        fill(env.history_path(), kInvoices);
        long long next = 0;
        SavingWorkstation other(
            [&] { casestore::update_paid_status(stores.history(), 1 + (next++ % kInvoices), 1, 20.0); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        other.read_begins();
        const std::optional<std::string> wrong = read.run(stores, env.dir());
        other.read_ends();
        other.stop();
        EXPECT_EQ(wrong, std::nullopt);
        EXPECT_TRUE(other.failures().empty()) << other.story();
        // A payment that waited for the whole read would wait as long as the read; the payments go
        // on beside it, each within about a second (bound at three for a loaded machine).
        EXPECT_LT(other.longest_during_read(), 3.0) << other.story();
    }
}

}  // namespace
