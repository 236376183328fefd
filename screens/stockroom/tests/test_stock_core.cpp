// The inventory's rules (tables of cases) and its store work on a real history store, in local mode
// and in client mode against the network server on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "casestore/casestore.h"
#include "lossy_proxy/lossy_proxy.h"
#include "stockroom/core/stock_core.h"
#include "store_env/store_env.h"

namespace {

using namespace stockroom;
using casestore_test::Mode;
using casestore_test::StoreEnv;

// ---------------------------------------------------------------------------------------------
// Rules

TEST(StockRules, ChangeQuantityIsReadOrRefusedWithItsMessage) {
    // An empty `error` marks a text that must be accepted; the refused ones have no value.
    struct Case {
        const char* text;
        std::optional<double> value;
        const char* error;
    };
    // The zeros and "0.0000001" share one message because the value is rounded before its sign is
    // checked. "1e999" exceeds a double's range and counts as invalid, not as too large.
    const Case cases[] = {
        {"5", 5.0, ""},
        {" 2 ", 2.0, ""},
        {"1,5", 1.5, ""},
        {"2.5", 2.5, ""},
        {"5.", 5.0, ""},
        {".5", 0.5, ""},
        {"0.1", 0.1, ""},
        {"", {}, "err_empty_qty"},
        {"   ", {}, "err_empty_qty"},
        {"0", {}, "err_positive_qty"},
        {"0.0", {}, "err_positive_qty"},
        {"000", {}, "err_positive_qty"},
        {"0.0000001", {}, "err_positive_qty"},
        {".", {}, "err_invalid_qty"},
        {"1.2.3", {}, "err_invalid_qty"},
        {"abc", {}, "err_invalid_qty"},
        {"1e999", {}, "err_invalid_qty"},
        {"inf", {}, "err_invalid_qty"},
        {"nan", {}, "err_invalid_qty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QuantityReading r = read_change_quantity(c.text);
        // Value and key are both checked, so a refusal can't carry a number and an accepted text
        // can't carry a message.
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.error_key, c.error);
    }
}

TEST(StockRules, OpeningQuantityReadsOrIsRefused) {
    // A blank text is a valid 0.0, while nullopt stands for a refusal; the two must not be mixed
    // up. "1.2345678" also pins the rounding to 1.234568, and "1 000" the refusal of a blank
    // between digits.
    const std::pair<const char*, std::optional<double>> cases[] = {{"2,5", 2.5},
                                                                   {"2.5", 2.5},
                                                                   {"0", 0.0},
                                                                   {"", 0.0},
                                                                   {"   ", 0.0},
                                                                   {" 7 ", 7.0},
                                                                   {",5", 0.5},
                                                                   {"5,", 5.0},
                                                                   {"1.2345678", 1.234568},
                                                                   {"1.2.3", std::nullopt},
                                                                   {",", std::nullopt},
                                                                   {".", std::nullopt},
                                                                   {"1,,", std::nullopt},
                                                                   {"2.5,1", std::nullopt},
                                                                   {"-3", std::nullopt},
                                                                   {"1e3", std::nullopt},
                                                                   {"12a", std::nullopt},
                                                                   {"1 000", std::nullopt}};
    for (const auto& [text, want] : cases) EXPECT_EQ(read_opening_quantity(text), want) << text;
}

TEST(StockRules, BalancesRoundToSixDecimalsAndShowAsG) {
    // The plain result is 0.09999999999999998. After rounding it must be the very double that 0.1
    // is, which is why the exact comparison holds.
    EXPECT_EQ(round_balance(0.3 - 0.1 - 0.1), 0.1);
    // The difference is about -1e-13, so a deduction that misses zero by this little still counts
    // as reaching it.
    EXPECT_EQ(round_balance(0.1 - 0.1000000000001), 0.0);
    // Comparing with 0.0 would not notice a negative zero, since the two are equal; only the sign
    // bit tells them apart.
    EXPECT_FALSE(std::signbit(round_balance(-0.0000000001)));
    EXPECT_EQ(round_balance(12.3456789), 12.345679);
    EXPECT_EQ(round_balance(1e12 + 0.5), 1e12 + 0.5);  // nothing left to round
    // The last three pairs show the limits of "%g": six significant digits, and an exponent from a
    // million up and below 0.0001.
    const std::pair<double, const char*> shown[] = {{0.0, "0"},
                                                    {5.0, "5"},
                                                    {12.0, "12"},
                                                    {0.25, "0.25"},
                                                    {2.5, "2.5"},
                                                    {12.3456789, "12.3457"},
                                                    {1234567.0, "1.23457e+06"},
                                                    {0.00001, "1e-05"}};
    for (const auto& [v, text] : shown) EXPECT_EQ(quantity_text(v), text);
}

// Reduces a list to its names, so the search and sort tests can compare both content and order in
// one step.
std::vector<std::string> names(const std::vector<Material>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.name);
    return out;
}

TEST(StockRules, SearchIgnoresCaseInAnyScriptAndTheBlanksAround) {
    // Two Latin and two Cyrillic names differ in letter case, and the unit "pcs" occurs in no
    // name, so a search that looked at units would show up.
    std::vector<Material> ms = {{1, "Modelling Wax", "g", 1},
                                {2, "WAX SHEETS", "pcs", 2},
                                {3, "Гіпс супертвердий", "g", 3},
                                {4, "ГІПС", "g", 4},
                                {5, "Gloves", "pcs", 5}};
    struct Case {
        const char* query;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"wax", {"Modelling Wax", "WAX SHEETS"}},
        {"  Wax  ", {"Modelling Wax", "WAX SHEETS"}},
        {"гіпс", {"Гіпс супертвердий", "ГІПС"}},
        {"s s", {}},  // blanks inside take part
        {"g w", {"Modelling Wax"}},
        {"   ", {"Modelling Wax", "WAX SHEETS", "Гіпс супертвердий", "ГІПС", "Gloves"}},
        {"pcs", {}},  // the unit is not searched
    };
    // The comparison includes the order, so the search must also leave the materials in the order
    // it got them.
    for (const Case& c : cases) EXPECT_EQ(names(filtered(ms, c.query)), c.want) << c.query;
}

TEST(StockRules, SortIsStableInBothDirections) {
    // Built for ties: "віск" and "Віск" are equal once lower-cased, and the balances 5 and 1 each
    // occur twice.
    std::vector<Material> ms = {{1, "віск", "g", 5},
                                {2, "Гіпс", "g", 1},
                                {3, "акрил", "g", 5},
                                {4, "Віск", "g", 2},
                                {5, "Бор", "pcs", 1}};
    EXPECT_EQ(names(sorted(ms, SortColumn::none, false)), names(ms));
    // In this order and in the reversed one below, "віск" stays ahead of "Віск", as in the input.
    // Sorting upwards and then turning the list round would swap them.
    EXPECT_EQ(names(sorted(ms, SortColumn::name, false)),
              (std::vector<std::string>{"акрил", "Бор", "віск", "Віск", "Гіпс"}));
    EXPECT_EQ(names(sorted(ms, SortColumn::name, true)),
              (std::vector<std::string>{"Гіпс", "віск", "Віск", "Бор", "акрил"}));
    // The two materials with balance 1 come first in input order, then 2, then the two with 5,
    // again in input order.
    EXPECT_EQ(names(sorted(ms, SortColumn::balance, false)),
              (std::vector<std::string>{"Гіпс", "Бор", "Віск", "віск", "акрил"}));
    EXPECT_EQ(names(sorted(ms, SortColumn::balance, true)),
              (std::vector<std::string>{"віск", "акрил", "Віск", "Гіпс", "Бор"}));
    // Without lower-casing, "Gamma" would come before "beta", because capitals have the lower code
    // points.
    std::vector<Material> latin = {{1, "beta", "", 0}, {2, "Gamma", "", 0}, {3, "Alpha", "", 0}};
    EXPECT_EQ(names(sorted(latin, SortColumn::name, false)),
              (std::vector<std::string>{"Alpha", "beta", "Gamma"}));
}

TEST(StockRules, PastedBlockSplitsIntoLinesAndCells) {
    using Lines = std::vector<std::vector<std::string>>;
    struct Case {
        const char* text;
        Lines want;
    };
    // A blank line inside the block stays as one empty cell, while the line end after the last
    // line adds none. Blanks alone still give one line with one cell.
    const Case cases[] = {
        {"Gloves\tpcs\t100\nWax", {{"Gloves", "pcs", "100"}, {"Wax"}}},
        {"Gloves\tpcs\r\nWax\r\n", {{"Gloves", "pcs"}, {"Wax"}}},
        {"A\n\nB\n", {{"A"}, {""}, {"B"}}},
        {"   ", {{""}}},
        {" Wax sheet \t g ", {{"Wax sheet", "g"}}},
        {"\tg\nB", {{"", "g"}, {"B"}}},  // an empty first cell keeps its place
    };
    // The whole nested list is compared, so an extra empty line or cell fails as well as a wrong
    // text.
    for (const Case& c : cases) EXPECT_EQ(pasted_lines(c.text), c.want) << c.text;
}

// What each pasted block gives today: line ends and trailing tabs go at the block's edges, a
// leading tab stays, each cell is trimmed.
TEST(StockRules, PastedBlockEdgesAndCells) {
    using Lines = std::vector<std::vector<std::string>>;
    struct Case {
        const char* text;
        Lines want;
    };
    // A trailing tab goes only at the end of the block, so "A\t1\t" has two cells, while the empty
    // cell in the middle of "A\t\t3" stays.
    const Case cases[] = {
        {"\"Crown\t5\"\t7", {{"\"Crown", "5\"", "7"}}},  // quotes are text, a tab in them splits
        {"A\t1\r\nB\t2\r\n", {{"A", "1"}, {"B", "2"}}},
        {"A\t\t3", {{"A", "", "3"}}},
        {"A\t1\t", {{"A", "1"}}},
        {"\tB\nC\t", {{"", "B"}, {"C"}}},
        {"A\r\rB", {{"AB"}}},
        {" A \t 1 ", {{"A", "1"}}},
        {"", {{""}}},
    };
    for (const Case& c : cases) EXPECT_EQ(pasted_lines(c.text), c.want) << c.text;
}

TEST(StockRules, MovementReadsAsTheLogShowsIt) {
    struct Case {
        Movement m;
        const char* lang;
        bool is_add;
        const char* title;
        const char* date;
        const char* total;
    };
    // The cases cover a date without a time, which must come through uncut, and "add" in small
    // letters, which counts as a write-off because the match is exact. Quantity and total go
    // through the same six-digit form.
    const Case cases[] = {
        {{"2024-03-05 14:07:59", "ADD", 5.0, 12.5},
         "en",
         true,
         "Stock in: 5",
         "2024-03-05 14:07",
         "\u03A3 = 12.5"},
        {{"2024-03-05", "DEDUCT", 0.25, 0}, "en", false, "Stock out: 0.25", "2024-03-05", "\u03A3 = 0"},
        {{"2024-03-05 14:07:59", "add", 1234567, 12.3456789},
         "en",
         false,
         "Stock out: 1.23457e+06",
         "2024-03-05 14:07",
         "\u03A3 = 12.3457"},
        {{"2024-03-05 14:07:59", "ADD", 2, 2}, "uk", true, "Прихід: 2", "2024-03-05 14:07", "\u03A3 = 2"},
    };
    // The flag is checked apart from the title, since it is a separate field and doesn't follow
    // from the wording.
    for (const Case& c : cases) {
        MovementText t = movement_text(c.m, c.lang);
        EXPECT_EQ(t.is_add, c.is_add);
        EXPECT_EQ(t.title, c.title);
        EXPECT_EQ(t.date, c.date);
        EXPECT_EQ(t.total, c.total);
    }
}

TEST(StockRules, NowTextHasTheStoredForm) {
    std::string now = now_text();
    // Reads the text back with the stored pattern, as the clock's value can't be known beforehand.
    EXPECT_TRUE(formats::parse_date(now, "%Y-%m-%d %H:%M:%S").has_value()) << now;
    // Ten characters of date, a blank and eight of time. The fixed length keeps the zero padding
    // that sorting the log by its date text depends on.
    EXPECT_EQ(now.size(), 19u);
}

// ---------------------------------------------------------------------------------------------
// Store, in both modes

class StockStore : public ::testing::TestWithParam<Mode> {
  protected:
    // Runs after `env` has been constructed, since members of the fixture come first, and prepares
    // the store's tables before each test body.
    void SetUp() override { casestore::init_casestore(database::Stores::from_config().history(), true); }

    // Direct SQL through the connection context, so that it reaches the server's file in client mode.
    void exec(const std::string& statement, const database::Params& params = {}) {
        database::get_safe_db_connection(database::Stores::from_config().history(),
                                         [&](database::Connection& c) { c.execute(statement, params); });
    }
    // Copies the values out inside the block, so the result can be used after the connection has
    // been given back.
    std::vector<std::vector<database::Value>> rows(const std::string& query) {
        return database::get_safe_db_connection(database::Stores::from_config().history(),
                                                [&](database::Connection& c) {
                                                    std::vector<std::vector<database::Value>> out;
                                                    for (const auto& r : c.execute(query).fetchall())
                                                        out.push_back(r.values());
                                                    return out;
                                                });
    }
    // Saves with an opening of 0 and sets the balance by SQL afterwards, so no log row is written
    // and a test counts only the movements it makes itself.
    long long add(const std::string& name, double balance) {
        save_materials(database::Stores::from_config(), {{name, "pcs", 0.0}}, {}, "2024-01-01 00:00:00");
        // The new material has the largest id because nothing else writes to the store between the
        // two statements.
        auto r = rows("SELECT MAX(id) FROM inventory");
        long long id = r[0][0].as_int();
        exec("UPDATE inventory SET balance = ? WHERE id = ?", {balance, id});
        return id;
    }
    // Reads the column itself, without the fallbacks of load_materials. The material must exist,
    // since the first row is taken unchecked.
    double balance(long long id) {
        return rows("SELECT balance FROM inventory WHERE id = " + std::to_string(id))[0][0].as_real();
    }
    // COUNT gives one row even when nothing matches, so this also works for a material that has
    // been deleted.
    long long log_count(long long id) {
        return rows("SELECT COUNT(*) FROM inventory_logs WHERE item_id = " + std::to_string(id))[0][0]
            .as_int();
    }

    // Constructed anew for each test in the mode the test is run with, so no test sees the rows of
    // another.
    StoreEnv env{GetParam()};
};

TEST_P(StockStore, SaveStoresNewMaterialsWithTheirOpeningAndRenamesStoredOnes) {
    long long old_id = add("Old", 4.0);
    // The two materials named "Wax" show that names need not be unique. The rename carries no read
    // values, so its name and unit are both written without a comparison.
    save_materials(database::Stores::from_config(),
                   {{"Gloves", "pcs", 2.5}, {"Wax", "g", 0.0}, {"Wax", "g", 0.1 + 0.2}},
                   {{"Renamed", "шт", old_id}}, "2024-05-06 07:08:09");

    auto ms = load_materials(database::Stores::from_config());
    // The checks below go by position: the renamed material has the lowest id, and the three new
    // ones follow in the order they were given.
    ASSERT_EQ(ms.size(), 4u);
    EXPECT_EQ(ms[0].name, "Renamed");
    EXPECT_EQ(ms[0].unit, "шт");
    EXPECT_EQ(ms[0].balance, 4.0);  // the balance is not the save's business
    EXPECT_EQ(ms[1].name, "Gloves");
    EXPECT_EQ(ms[1].balance, 2.5);
    EXPECT_EQ(ms[2].balance, 0.0);
    EXPECT_EQ(ms[3].balance, 0.3);  // stored rounded
    auto logs =
        rows("SELECT item_id, date, action_type, quantity, new_balance FROM inventory_logs ORDER BY id");
    // Three materials were added but only two log rows are due, so the second row belongs to
    // ms[3], not to ms[2].
    ASSERT_EQ(logs.size(), 2u);  // none for an opening of 0
    EXPECT_EQ(logs[0], (std::vector<database::Value>{ms[1].id, "2024-05-06 07:08:09", "ADD", 2.5, 2.5}));
    EXPECT_EQ(logs[1], (std::vector<database::Value>{ms[3].id, "2024-05-06 07:08:09", "ADD", 0.3, 0.3}));
}

// Names and units an older layout (columns without a type) holds as numbers or NULL show in their
// stored form, and a save of a row the user changed writes only the changed cell: the other stays
// as stored.
TEST_P(StockStore, ASaveWritesOnlyTheChangedCellOfAStoredMaterial) {
    exec("DROP TABLE inventory");
    // A column without a type keeps 12345 as a number; a text column would turn it into text on
    // insert, and the test would have nothing to show.
    exec("CREATE TABLE inventory (id INTEGER PRIMARY KEY AUTOINCREMENT, name, unit, balance REAL DEFAULT 0)");
    exec(
        "INSERT INTO inventory (name, unit, balance) VALUES (12345, 'g', 1.5), ('Wax', NULL, 2), "
        "('Gypsum', 7.5, 3)");
    auto ms = load_materials(database::Stores::from_config());
    ASSERT_EQ(ms.size(), 3u);
    EXPECT_EQ(ms[0].name, "12345");
    EXPECT_EQ(ms[2].unit, "7.5");
    // The typeof columns are what matters here: they tell a kept number from the same digits
    // written back as text, and NULL from an empty text.
    const std::string all = "SELECT name, typeof(name), unit, typeof(unit) FROM inventory ORDER BY id";
    // Taken before the save and then changed in three cells only, so any other cell the save
    // touched makes the final comparison fail.
    auto expected = rows(all);
    // Each entry carries what was read and differs from it in one cell. The NULL unit of "Wax" was
    // read as "" and is passed back as "", so it counts as unchanged and must stay NULL.
    save_materials(database::Stores::from_config(), {},
                   {{ms[0].name, "pcs", ms[0].id, ms[0].name, ms[0].unit},
                    {"Wax 2", ms[1].unit, ms[1].id, ms[1].name, ms[1].unit},
                    {"Gypsum 2", ms[2].unit, ms[2].id, ms[2].name, ms[2].unit}},
                   now_text());
    expected[0][2] = database::Value("pcs");
    expected[1][0] = database::Value("Wax 2");
    expected[2][0] = database::Value("Gypsum 2");
    EXPECT_EQ(rows(all), expected);
}

TEST_P(StockStore, EmptySaveCommitsNothing) {
    // With both lists empty the save has nothing to compare or write, and it must still end
    // without an exception.
    save_materials(database::Stores::from_config(), {}, {}, now_text());
    EXPECT_TRUE(load_materials(database::Stores::from_config()).empty());
}

TEST_P(StockStore, BalanceChangesLogEveryMovementAndNeverGoBelowZero) {
    long long id = add("Gypsum", 5.0);
    // Taking out exactly what is there is allowed: the limit is a balance below 0, not 0 itself.
    EXPECT_EQ(change_balance(database::Stores::from_config(), id, 5.0, -1, "2024-01-02 10:00:00"), 0.0);
    EXPECT_EQ(balance(id), 0.0);
    auto logs = rows("SELECT action_type, quantity, new_balance FROM inventory_logs");
    // One row only, since the helper that made the material writes no log row.
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], (std::vector<database::Value>{"DEDUCT", 5.0, 0.0}));

    // Set by SQL, so the count of log rows stays at the one deduction made above.
    exec("UPDATE inventory SET balance = 5 WHERE id = ?", {id});
    // A plain try block instead of EXPECT_THROW, because the exception's `available` is checked
    // too: it must be the 5 in stock, not the -1 that was refused.
    try {
        change_balance(database::Stores::from_config(), id, 6.0, -1, "2024-01-02 10:01:00");
        FAIL() << "a write-off below zero was accepted";
    } catch (const InsufficientStockError& e) {
        EXPECT_EQ(e.available, 5.0);
    }
    EXPECT_EQ(balance(id), 5.0);
    // Still the one row of the first deduction: a refused write-off leaves neither a new balance
    // nor a movement.
    EXPECT_EQ(log_count(id), 1);

    exec("UPDATE inventory SET balance = 10 WHERE id = ?", {id});
    EXPECT_EQ(change_balance(database::Stores::from_config(), id, 2.5, 1, "2024-01-02 10:02:00"), 12.5);
    // Sorted by id rather than date, which gives the row written last whatever its date says.
    auto last =
        rows("SELECT action_type, quantity, new_balance FROM inventory_logs ORDER BY id DESC LIMIT 1");
    EXPECT_EQ(last[0], (std::vector<database::Value>{"ADD", 2.5, 12.5}));
}

TEST_P(StockStore, ThreeDeductionsOfATenthEmptyThreeTenths) {
    long long id = add("Liquid", 0.3);
    // The stored balance goes 0.3, 0.2, 0.1, 0. Without the rounding at each step the third
    // deduction would end just below 0 and throw.
    for (int i = 0; i < 3; ++i)
        EXPECT_NO_THROW(change_balance(database::Stores::from_config(), id, 0.1, -1, now_text())) << i;
    EXPECT_EQ(balance(id), 0.0);
    // The balance is a true 0 by now, so even a tenth more must be refused.
    EXPECT_THROW(change_balance(database::Stores::from_config(), id, 0.1, -1, now_text()),
                 InsufficientStockError);
    EXPECT_EQ(log_count(id), 3);
}

TEST_P(StockStore, MissingMaterialWritesNothing) {
    // The store is empty, so no material has this id. The change is an addition, which rules out
    // too little stock as the reason for the exception.
    EXPECT_THROW(change_balance(database::Stores::from_config(), 4242, 1.0, 1, now_text()),
                 MaterialMissingError);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM inventory_logs")[0][0].as_int(), 0);
}

TEST_P(StockStore, BalanceNeverChangesWithoutItsLogRow) {
    long long id = add("Burs", 3.0);
    // Makes every insert into the log fail. change_balance has already updated the balance by
    // then, so the test shows that the update is undone with it.
    exec(
        "CREATE TRIGGER refuse_logs BEFORE INSERT ON inventory_logs BEGIN SELECT RAISE(ABORT, 'log "
        "refused'); END");
    EXPECT_ANY_THROW(change_balance(database::Stores::from_config(), id, 1.0, 1, now_text()));
    EXPECT_EQ(balance(id), 3.0);
    // A save whose log row fails stores no material either.
    EXPECT_ANY_THROW(save_materials(database::Stores::from_config(), {{"New", "pcs", 1.0}},
                                    {{"Renamed", "g", id}}, now_text()));
    // The new material's opening of 1 calls for a log row, which is what sets the trigger off;
    // with 0 the save would succeed. Neither the new row nor the rename may remain.
    auto ms = load_materials(database::Stores::from_config());
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(ms[0].name, "Burs");
}

TEST_P(StockStore, MovementsComeNewestFirstAtMostAHundred) {
    long long id = add("Wax", 0.0);
    long long other = add("Other", 0.0);
    // Day and month come from i % 28 and i / 28, so each date is valid and later than the one
    // before: the last, i = 149, is 10 June. The quantity equals i and so tells which row came
    // back.
    for (int i = 0; i < 150; ++i)
        exec(
            "INSERT INTO inventory_logs (item_id, date, action_type, quantity, new_balance) VALUES (?, ?, ?, "
            "?, ?)",
            {id, formats::format_date({2024, 1 + i / 28, 1 + i % 28, 8, 0, 0}, "%Y-%m-%d %H:%M:%S"), "ADD", i,
             i});
    // This row is later than all the others, so it would come first if the material's id were not
    // part of the query.
    exec(
        "INSERT INTO inventory_logs (item_id, date, action_type, quantity, new_balance) VALUES (?, "
        "'2030-01-01', 'ADD', 1, 1)",
        {other});
    auto ms = load_movements(database::Stores::from_config(), id);
    ASSERT_EQ(ms.size(), 100u);
    // The newest hundred of 150 are the quantities 149 down to 50; the first and last row pin both
    // the order and the cut.
    EXPECT_EQ(ms.front().quantity, 149.0);
    EXPECT_EQ(ms.back().quantity, 50.0);
    EXPECT_TRUE(load_movements(database::Stores::from_config(), 4242).empty());

    // Dated later than the rest, so that the row without a quantity falls within the latest
    // hundred and is actually read.
    exec(
        "INSERT INTO inventory_logs (item_id, date, action_type, quantity, new_balance) VALUES (?, "
        "'2031-01-01', 'ADD', NULL, 1)",
        {id});
    EXPECT_ANY_THROW(load_movements(database::Stores::from_config(), id));
}

TEST_P(StockStore, DeletingAMaterialTakesItsMovementsAlong) {
    long long id = add("Gloves", 0.0);
    long long keep = add("Wax", 0.0);
    // These additions can fall within the same second and so share one date; each still has to be
    // logged as its own movement.
    for (int i = 0; i < 10; ++i) change_balance(database::Stores::from_config(), id, 1.0, 1, now_text());
    change_balance(database::Stores::from_config(), keep, 1.0, 1, now_text());
    delete_material(database::Stores::from_config(), id);
    auto ms = load_materials(database::Stores::from_config());
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(ms[0].id, keep);
    // No code deletes the movements by itself, so this depends on the store's foreign key being
    // enforced on the connection used, in either mode.
    EXPECT_EQ(log_count(id), 0);
    EXPECT_EQ(log_count(keep), 1);
    // The statement matches no row and the material is absent afterwards, which is the state asked
    // for.
    EXPECT_NO_THROW(delete_material(database::Stores::from_config(), id));  // already gone: nothing to do
}

// The reply to the change's COMMIT is lost on its way back (client mode): the change is stored once
// and told stored, so that pressing "Add to stock" again is never invited.
TEST(StockLostReply, AChangeWhoseCommitReplyIsLostIsStoredOnceAndToldStored) {
    StoreEnv env{Mode::client};
    // Reaches the server without the proxy. It sets the material up before the loss and reads the
    // store afterwards, so neither step can be disturbed by it.
    const database::Stores direct = env.stores();
    casestore::init_casestore(direct.history(), true);
    // The opening of 10 writes a log row of its own, which the count at the end includes.
    save_materials(direct, {{"Gloves", "pcs", 10.0}}, {}, "2024-01-01 00:00:00");
    const long long id = load_materials(direct).at(0).id;
    testing_proxy::LossyProxy proxy(casestore_test::shared_server_port(), "/api/session/commit",
                                    "INSERT INTO inventory_logs");
    // The same two store files, but reached through the proxy's address, so only work done with
    // `via` can lose its reply.
    const database::Stores via = database::Stores::client_of(env.main_path(), env.history_path(), proxy.url(),
                                                             config::DEFAULT_API_TOKEN);
    double balance = 0;
    // The lost reply must not surface as an error: the change finds its own movement in the log
    // and returns the balance stored there.
    EXPECT_NO_THROW(balance = change_balance(via, id, 1.0, 1, "2024-01-02 10:00:00"));
    // Makes sure that a reply really was lost. Without it the checks below would also pass on an
    // undisturbed change and show nothing.
    ASSERT_TRUE(proxy.lost());
    // 11 is the opening 10 and the one added; 12 would mean that the change had been run a second
    // time.
    EXPECT_EQ(balance, 11.0);
    EXPECT_EQ(load_materials(direct).at(0).balance, 11.0);
    // Opens the history file itself, past both server and proxy, to see what was really stored.
    casestore_test::Sql db(env.history_path());
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM inventory_logs WHERE item_id = ?", {id}).as_int(), 2)
        << "the opening and the one change";
}

// Runs every test of the fixture once per mode and puts the mode's name into the test's name, so a
// failure shows which mode it came from.
INSTANTIATE_TEST_SUITE_P(Modes, StockStore, ::testing::ValuesIn(casestore_test::modes()),
                         [](const auto& info) { return casestore_test::mode_name(info.param); });

}  // namespace
