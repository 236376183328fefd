#include <gtest/gtest.h>

#include <map>

#include "casestore/casestore.h"
#include "database/queries.h"
#include "store_env/store_env.h"

using namespace casestore_test;

namespace {

class Schema : public ::testing::TestWithParam<Mode> {
  protected:
    StoreEnv env{GetParam()};
};

using Columns = std::vector<std::string>;

// The invoices table in the smaller form that a save creates before the store was prepared.
const char* const SMALL_INVOICES =
    "CREATE TABLE invoices (id INTEGER PRIMARY KEY AUTOINCREMENT, invoice_num TEXT, date TEXT, clinic TEXT, "
    "address TEXT, doctor TEXT, doctor_email TEXT, patient TEXT, total REAL, paid INTEGER DEFAULT 0, "
    "is_sent INTEGER DEFAULT 0, currency TEXT DEFAULT '$')";

TEST_P(Schema, NewStoreGetsEveryTableColumnAndIndex) {
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(casestore::init_casestore(database::Stores::from_config().history(), true));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    Sql db(env.history_path());
    const std::map<std::string, Columns> expected = {
        {"invoices",
         {"id",           "invoice_num",    "date",         "clinic",    "address",     "doctor",
          "doctor_email", "patient",        "total",        "paid",      "is_sent",     "discount",
          "expenses",     "technician",     "currency",     "notes",     "paid_amount", "date_received",
          "date_tryin",   "date_delivered", "is_delivered", "tech_data", "lab_notes",   "shown_discount"}},
        {"outlays", {"id", "date", "purpose", "amount"}},
        {"internal_numbers", {"invoice_id", "internal_num"}},
        {"inventory", {"id", "name", "unit", "balance"}},
        {"inventory_logs", {"id", "item_id", "date", "action_type", "quantity", "new_balance"}},
        {"received_orders",
         {"id", "order_num", "date_received", "doctor", "clinic", "patient", "status", "raw_json",
          "invoice_saved", "invoice_saved_at", "linked_invoice_id"}},
        {"invoice_items",
         {"id", "invoice_id", "work_type", "tooth_numbers", "price", "quantity", "total_item", "shade",
          "teeth_dict"}},
        {"technician_jobs",
         {"id", "invoice_id", "tech_name", "process", "qty", "price", "is_paid_to_tech", "outlay_id"}},
    };
    for (const auto& [table, cols] : expected) EXPECT_EQ(db.columns(table), cols) << table;

    Columns indexes;
    for (auto& r :
         db.rows("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY rowid"))
        indexes.push_back(r[0].as_text());
    EXPECT_EQ(indexes,
              (Columns{"idx_invoice_date",           "idx_invoice_paid",          "idx_invoice_patient",
                       "idx_invoice_doctor",         "idx_invoice_clinic",        "idx_invoice_technician",
                       "idx_invoice_discount",       "idx_invoice_num",           "idx_outlay_date",
                       "idx_invoice_delivered",      "idx_invoice_received_date", "idx_invoice_tryin_date",
                       "idx_invoice_delivered_date", "idx_items_invoice_id",      "idx_jobs_invoice_id",
                       "idx_jobs_tech_name",         "idx_inventory_name",        "idx_inventory_logs_item",
                       "idx_received_orders_status", "idx_received_orders_date",  "idx_internal_numbers_num",
                       "idx_invoice_shown_discount"}));
    EXPECT_EQ(db.count("internal_numbers"), 0);
    for (const char* t : {"invoice_items", "technician_jobs", "inventory_logs"})
        EXPECT_NE(
            db.value("SELECT sql FROM sqlite_master WHERE name = ?", {t}).as_text().find("ON DELETE CASCADE"),
            std::string::npos);

    // A complete store is left as it is by a forced run.
    auto schema = db.rows("SELECT sql FROM sqlite_master ORDER BY name");
    casestore::init_casestore(database::Stores::from_config().history(), true);
    EXPECT_EQ(db.rows("SELECT sql FROM sqlite_master ORDER BY name"), schema);
}

TEST_P(Schema, InvoicesWithoutNumberAreNumberedAfterTheHighestOldestFirst) {
    struct Case {
        bool with_old_number;
        std::map<long long, long long> expected;  // invoice id -> internal number
    };
    for (const Case& c : {Case{true, {{8, 42}, {9, 43}, {7, 44}}}, Case{false, {{8, 1}, {9, 2}, {7, 3}}}}) {
        StoreEnv fresh(GetParam());
        {
            Sql db(fresh.history_path());
            db.exec(SMALL_INVOICES);
            db.exec(
                "INSERT INTO invoices (id, date) VALUES (7, '2024-01-02 10:00'), (9, '2024-01-01 09:00'), "
                "(8, '2024-01-01 09:00')");
            if (c.with_old_number) {
                db.exec(
                    "CREATE TABLE internal_numbers (invoice_id INTEGER PRIMARY KEY, internal_num INTEGER)");
                db.exec("INSERT INTO invoices (id, date) VALUES (1, '2023-01-01 00:00')");
                db.exec("INSERT INTO internal_numbers VALUES (1, 41)");
            }
        }
        casestore::init_casestore(database::Stores::from_config().history(), true);
        Sql db(fresh.history_path());
        for (const auto& [id, num] : c.expected)
            EXPECT_EQ(db.value("SELECT internal_num FROM internal_numbers WHERE invoice_id = ?", {id}), num)
                << "invoice " << id << (c.with_old_number ? " after 41" : " from nothing");
    }
}

// An import of many unnumbered invoices beside numbered ones: one start numbers all of them after
// the highest number, by save time and then id, and a later start with every invoice numbered (or
// with numbers of vanished invoices beside an unnumbered one) behaves the same way.
TEST_P(Schema, AThousandUnnumberedInvoicesAreNumberedInSaveTimeThenIdOrder) {
    {
        Sql db(env.history_path());
        db.exec(SMALL_INVOICES);
        db.exec("CREATE TABLE internal_numbers (invoice_id INTEGER PRIMARY KEY, internal_num INTEGER)");
        db.exec(
            "INSERT INTO invoices (id, date) VALUES (5000, '2020-01-01 00:00'), (5001, '2030-01-01 00:00')");
        db.exec("INSERT INTO internal_numbers VALUES (5000, 7), (5001, 500)");
        // Ids in an order unlike the dates', ten invoices per date so that ties are broken by id.
        std::string values;
        for (int k = 0; k < 1000; ++k) {
            const int id = 1 + (k * 389) % 1000;
            const int day = 1 + (k * 7) % 100;
            values += std::string(values.empty() ? "" : ", ") + "(" + std::to_string(id) + ", '2024-" +
                      (day % 12 < 9 ? "0" : "") + std::to_string(day % 12 + 1) + "-" +
                      (day % 28 < 9 ? "0" : "") + std::to_string(day % 28 + 1) + " 10:00')";
        }
        db.exec("INSERT INTO invoices (id, date) VALUES " + values);
    }
    casestore::init_casestore(database::Stores::from_config().history(), true);
    Sql db(env.history_path());
    auto expected = db.rows("SELECT id FROM invoices WHERE id < 5000 ORDER BY date, id");
    ASSERT_EQ(expected.size(), 1000u);
    auto numbers = db.rows(
        "SELECT invoice_id, internal_num FROM internal_numbers WHERE invoice_id < 5000 "
        "ORDER BY internal_num");
    ASSERT_EQ(numbers.size(), 1000u);
    for (std::size_t k = 0; k < numbers.size(); ++k) {
        EXPECT_EQ(numbers[k][0], expected[k][0]) << "position " << k;
        EXPECT_EQ(numbers[k][1], static_cast<long long>(501 + k)) << "position " << k;
    }
    EXPECT_EQ(db.value("SELECT internal_num FROM internal_numbers WHERE invoice_id = 5001"), 500);

    // Everything numbered: a later start changes nothing.
    auto before = db.rows("SELECT invoice_id, internal_num FROM internal_numbers ORDER BY invoice_id");
    casestore::init_casestore(database::Stores::from_config().history(), true);
    EXPECT_EQ(db.rows("SELECT invoice_id, internal_num FROM internal_numbers ORDER BY invoice_id"), before);

    // Numbers left by invoices that are gone outnumber the one new invoice: it is numbered all the same.
    db.exec("INSERT INTO internal_numbers VALUES (9000, 1600), (9001, 1601)");
    db.exec("INSERT INTO invoices (id, date) VALUES (6000, '2025-01-01 10:00')");
    casestore::init_casestore(database::Stores::from_config().history(), true);
    EXPECT_EQ(db.value("SELECT internal_num FROM internal_numbers WHERE invoice_id = 6000"), 1602);
}

// Older stores: smaller table forms, item and job tables without ON DELETE CASCADE, orders without
// the later columns. Every row is kept with its id, and deleting an invoice then cascades.
TEST_P(Schema, OldLayoutsAreMigratedWithTheirRows) {
    {
        Sql db(env.history_path());
        db.exec(SMALL_INVOICES);
        db.exec(
            "INSERT INTO invoices (id, invoice_num, date, patient, total) VALUES "
            "(3, '240101100000', '2024-01-01 10:00', 'Ann', 100), (5, '240102100000', '2024-01-02 10:00', "
            "'Bo', 50)");
        db.exec(
            "CREATE TABLE invoice_items (id INTEGER PRIMARY KEY AUTOINCREMENT, invoice_id INTEGER, work_type "
            "TEXT, "
            "tooth_numbers TEXT, price REAL, quantity INTEGER, total_item REAL, tech_data TEXT, "
            "FOREIGN KEY(invoice_id) REFERENCES invoices(id))");
        db.exec(
            "INSERT INTO invoice_items (id, invoice_id, work_type, quantity, total_item, tech_data) VALUES "
            "(10, 3, 'Crown', 1, 100, '[{\"tech\": \"Ivan\"}]'), (11, 5, 'Inlay', 1, 50, '[]'), "
            "(12, 99, 'Orphan', 1, 1, '[]')");
        db.exec(
            "CREATE TABLE technician_jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, invoice_id INTEGER, "
            "tech_name TEXT, process TEXT, qty INTEGER, price REAL DEFAULT 0, is_paid_to_tech INTEGER "
            "DEFAULT 0, "
            "FOREIGN KEY(invoice_id) REFERENCES invoices(id))");
        db.exec(
            "INSERT INTO technician_jobs (id, invoice_id, tech_name, process, qty, price, is_paid_to_tech) "
            "VALUES "
            "(20, 3, 'Ivan', 'Model', 1, 10, 1), (21, 5, 'Olha', 'Glaze', 2, 5, 0), "
            "(22, 98, 'Lost', 'Model', 1, 1, 0), (23, 97, 'Lost', 'Glaze', 1, 1, 0)");
        db.exec(
            "CREATE TABLE received_orders (id INTEGER PRIMARY KEY AUTOINCREMENT, order_num TEXT, "
            "date_received TEXT, doctor TEXT, clinic TEXT, patient TEXT, status TEXT DEFAULT 'New', "
            "raw_json TEXT, invoice_saved INTEGER DEFAULT 0)");
    }
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(casestore::init_casestore(database::Stores::from_config().history(), true));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " -> Migrating invoice_items to support ON DELETE CASCADE...\n"
              " -> invoice_items: 1 row(s) left out, their invoice no longer exists\n"
              " -> Migrating technician_jobs to support ON DELETE CASCADE...\n"
              " -> technician_jobs: 2 row(s) left out, their invoice no longer exists\n");

    Sql db(env.history_path());
    auto cols = db.columns("invoices");
    Columns added(cols.begin() + 12, cols.end());
    EXPECT_EQ(added, (Columns{"paid_amount", "discount", "expenses", "technician", "notes", "date_received",
                              "date_tryin", "date_delivered", "is_delivered", "tech_data", "lab_notes",
                              "shown_discount"}));
    EXPECT_EQ(
        db.rows("SELECT paid_amount, is_delivered, lab_notes, technician FROM invoices WHERE id = 3")[0],
        (std::vector<database::Value>{0.0, 0, "", "N/A"}));
    EXPECT_EQ(db.columns("received_orders").back(), "linked_invoice_id");
    EXPECT_EQ(db.columns("received_orders").size(), 11u);

    // Items keep their ids and their technicians' work; the orphans of long-deleted invoices are gone,
    // and the console said how many per table.
    EXPECT_EQ(db.rows("SELECT id, work_type, tech_data, shade, teeth_dict FROM invoice_items ORDER BY id"),
              (std::vector<std::vector<database::Value>>{{10, "Crown", "[{\"tech\": \"Ivan\"}]", "", "{}"},
                                                         {11, "Inlay", "[]", "", "{}"}}));
    EXPECT_EQ(
        db.rows("SELECT id, tech_name, is_paid_to_tech, outlay_id FROM technician_jobs ORDER BY id"),
        (std::vector<std::vector<database::Value>>{{20, "Ivan", 1, nullptr}, {21, "Olha", 0, nullptr}}));
    EXPECT_EQ(db.count("sqlite_master WHERE name LIKE '%_old'"), 0);
    EXPECT_EQ(db.rows("SELECT invoice_id, internal_num FROM internal_numbers ORDER BY invoice_id"),
              (std::vector<std::vector<database::Value>>{{3, 1}, {5, 2}}));

    casestore::delete_invoice_record(database::Stores::from_config().history(), 3);
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM invoice_items WHERE invoice_id = 3"), 0);
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM technician_jobs WHERE invoice_id = 3"), 0);
    EXPECT_EQ(db.count("technician_jobs"), 1);
}

TEST_P(Schema, AFailedRunLeavesTheStoreAsItWasAndIsRetried) {
    {
        Sql db(env.history_path());
        db.exec(SMALL_INVOICES);
        db.exec("INSERT INTO invoices (id, date) VALUES (1, '2024-01-01 10:00')");
        db.exec(
            "CREATE TABLE invoice_items (id INTEGER PRIMARY KEY AUTOINCREMENT, invoice_id INTEGER, "
            "work_type TEXT, FOREIGN KEY(invoice_id) REFERENCES invoices(id))");
        db.exec("INSERT INTO invoice_items (invoice_id, work_type) VALUES (1, 'Crown')");
        db.exec("CREATE TABLE technician_jobs (id INTEGER PRIMARY KEY, invoice_id INTEGER)");
        // A name in the way of the jobs table's rebuild makes the run fail after the items' rebuild.
        db.exec("CREATE VIEW technician_jobs_old AS SELECT 1");
    }
    Sql db(env.history_path());
    auto before = db.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    testing::internal::CaptureStdout();
    EXPECT_ANY_THROW(casestore::init_casestore(database::Stores::from_config().history(), true));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(db.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"), before);
    EXPECT_EQ(db.rows("SELECT id, invoice_id, work_type FROM invoice_items"),
              (std::vector<std::vector<database::Value>>{{1, 1, "Crown"}}));

    // Not marked ready: once the obstacle is gone, a call without force runs again.
    db.exec("DROP VIEW technician_jobs_old");
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(casestore::init_casestore(database::Stores::from_config().history()));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(db.count("internal_numbers"), 1);
    EXPECT_NE(
        db.value("SELECT sql FROM sqlite_master WHERE name = 'technician_jobs'").as_text().find("CASCADE"),
        std::string::npos);
}

// The shown discount the store keeps for its readers equals what the expression works out from the
// invoice and its items, or is marked as not worked out (NULL, which the readers work out
// themselves): for the invoices of a store that had no such column, and after every kind of write
// made straight in the file, as an older peer makes them; a trigger of another text is made anew and
// the figures worked out again, unless it is one of the first build's, which kept the same figure.
TEST_P(Schema, ShownDiscountsAreKeptWhoeverWrites) {
    {
        Sql db(env.history_path());
        db.exec(SMALL_INVOICES);
        db.exec("ALTER TABLE invoices ADD COLUMN discount REAL DEFAULT 0");
        db.exec(
            "CREATE TABLE invoice_items (id INTEGER PRIMARY KEY AUTOINCREMENT, invoice_id INTEGER, "
            "total_item REAL, FOREIGN KEY(invoice_id) REFERENCES invoices(id) ON DELETE CASCADE)");
        for (int id = 1; id <= 12; ++id) {
            db.rows(
                "INSERT INTO invoices (id, date, total, discount) VALUES (?, '2024-01-01 10:00', ?, ?)",
                {id, 300.0 - id * 7.125, id % 3 == 0 ? database::Value("5,5") : database::Value(id * 1.005)});
            if (id % 4 != 0)
                db.rows("INSERT INTO invoice_items (invoice_id, total_item) VALUES (?, 100), (?, '200')",
                        {id, id});
        }
    }
    Sql db(env.history_path());
    const std::string compare =
        "SELECT id, shown_discount, " + database::shown_discount_sql() + " FROM invoices ORDER BY id";
    auto expect_kept = [&](const char* when) {
        SCOPED_TRACE(when);
        const auto rows = db.rows(compare);
        ASSERT_FALSE(rows.empty());
        for (const auto& r : rows)
            if (!r[1].is_null()) EXPECT_EQ(r[1], r[2]) << "invoice " << r[0].int_or(0);
    };
    testing::internal::CaptureStdout();
    casestore::init_casestore(database::Stores::from_config().history(), true);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(db.count("invoices WHERE shown_discount IS NULL"), 0);
    expect_kept("worked out for a store without the column");

    db.exec("UPDATE invoices SET total = 250 WHERE id = 1");
    db.exec("UPDATE invoices SET discount = 400, total = 0 WHERE id = 2");
    db.exec("INSERT INTO invoice_items (invoice_id, total_item) VALUES (4, 90)");
    db.exec("DELETE FROM invoice_items WHERE invoice_id = 5 AND total_item = 100");
    db.exec("UPDATE invoice_items SET total_item = 150 WHERE invoice_id = 6 AND total_item = 100");
    db.exec("UPDATE invoice_items SET invoice_id = 7 WHERE invoice_id = 9");
    db.exec("INSERT INTO invoices (id, date, total, discount) VALUES (20, '2024-02-01 10:00', 100, 1.005)");
    db.exec("DELETE FROM invoice_items WHERE invoice_id = 10");
    expect_kept("after writes straight in the file");

    db.exec("DROP TRIGGER shown_discount_item_insert");
    db.exec(
        "CREATE TRIGGER shown_discount_item_insert AFTER INSERT ON invoice_items BEGIN UPDATE invoices SET "
        "shown_discount = 1 WHERE id = NEW.invoice_id; END");
    db.exec("INSERT INTO invoice_items (invoice_id, total_item) VALUES (11, 5)");
    casestore::init_casestore(database::Stores::from_config().history(), true);
    db.exec("INSERT INTO invoice_items (invoice_id, total_item) VALUES (12, 5)");
    expect_kept("after a trigger of another text was made anew");

    // The triggers of the first build that kept the figure keep the same figure: they are made anew
    // and the figures stay as they were, none worked out again.
    for (const auto& [name, sql] : database::merged_shown_discount_triggers())
        db.exec("DROP TRIGGER IF EXISTS " + name + "; " + sql);
    db.exec("UPDATE invoices SET shown_discount = 777 WHERE id = 3");
    casestore::init_casestore(database::Stores::from_config().history(), true);
    for (const auto& [name, sql] : database::shown_discount_triggers())
        EXPECT_EQ(db.value("SELECT sql FROM sqlite_master WHERE name = ?", {name}), database::Value(sql));
    EXPECT_EQ(db.value("SELECT shown_discount FROM invoices WHERE id = 3"), database::Value(777.0));
    db.exec("UPDATE invoices SET total = total WHERE id = 3");
    db.exec("INSERT INTO invoice_items (invoice_id, total_item) VALUES (12, 7.125)");
    expect_kept("after the first build's triggers were made anew");
}

// A save's invoice shows its discount at once, worked out by the readers, and the next start keeps
// its figure.
TEST_P(Schema, ASavesFigureIsShownAndKeptByTheNextStart) {
    const database::Store store = database::Stores::from_config().history();
    casestore::init_casestore(store, true);
    database::NewInvoice saved;
    saved.clinic_info = {{"name", "Smile"}};
    saved.total = 187.5;
    saved.items = formats::json::array(
        {{{"name", "Crown"}, {"teeth", "11"}, {"qty", 1}, {"price", 150.0}, {"total", 150.0}},
         {{"name", "Inlay"}, {"teeth", "36"}, {"qty", 1}, {"price", 50.0}, {"total", "50,0"}}});
    const auto id = database::save_to_history(store, saved).id;
    ASSERT_TRUE(id);
    EXPECT_EQ(casestore::get_invoice(store, *id)->discount, 12.5);
    casestore::init_casestore(store, true);
    EXPECT_EQ(Sql(env.history_path()).value("SELECT shown_discount FROM invoices WHERE id = ?", {*id}),
              database::Value(12.5));
}

// Every statement that fires the triggers compiles their bodies into its own program, and a peer
// that prepares each statement anew (an older version) compiles them at every write: each such
// program stays in the hundreds of instructions, as a write's own are, not the tens of thousands a
// figure merged into one expression took.
TEST(SchemaUpkeep, StatementsFiringTheTriggersCompileSmall) {
    StoreEnv env{Mode::local};
    casestore::init_casestore(database::Stores::from_config().history(), true);
    Sql db(env.history_path());
    db.exec("INSERT INTO invoices (id, date, total, discount) VALUES (1, '2024-01-01 10:00', 90, 10)");
    db.exec("INSERT INTO invoice_items (invoice_id, total_item) VALUES (1, 100)");
    const char* const statements[] = {
        "INSERT INTO invoices (date, total, discount) VALUES ('2024-01-02 10:00', 50, 0)",
        "UPDATE invoices SET total = 80, discount = 20 WHERE id = 1",
        "INSERT INTO invoice_items (invoice_id, work_type, total_item) VALUES (1, 'Crown', 100)",
        "UPDATE invoice_items SET total_item = 120 WHERE invoice_id = 1",
        "DELETE FROM invoice_items WHERE invoice_id = 1",
    };
    for (const char* sql : statements) {
        SCOPED_TRACE(sql);
        EXPECT_LT(db.rows(std::string("EXPLAIN ") + sql).size(), 1000u);
    }
}

TEST_P(Schema, AfterASuccessOnlyForceRunsAgain) {
    casestore::init_casestore(database::Stores::from_config().history(), true);
    fs::remove(env.history_path());
    casestore::init_casestore(database::Stores::from_config().history());
    EXPECT_FALSE(fs::exists(env.history_path()));
    casestore::init_casestore(database::Stores::from_config().history(), true);
    EXPECT_EQ(Sql(env.history_path()).count("sqlite_master WHERE type='table' AND name='invoices'"), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, Schema, ::testing::ValuesIn(modes()),
                         [](const auto& info) { return mode_name(info.param); });

}  // namespace
