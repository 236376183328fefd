// The workshop's rules (tables of cases) and its store work on real stores, in local mode and in
// client mode against the network server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "benchroom/core/bench_core.h"
#include "benchroom_data/benchroom_data.h"
#include "casestore/casestore.h"
#include "config/config.h"
#include "database/queries.h"
#include "formats/formats.h"
#include "server/server.h"
#include "store_env/store_env.h"

namespace {

using namespace benchroom;
using namespace std::chrono;
using casestore_test::Mode;
using casestore_test::StoreEnv;
using database::Value;

// ---------------------------------------------------------------------------------------------
// Rules

TEST(BenchRules, RosterTextSplitsTrimsAndJoins) {
    EXPECT_EQ(split_roster(" Anna ,Bob,, , Олена"), (std::vector<std::string>{"Anna", "Bob", "Олена"}));
    EXPECT_TRUE(split_roster("").empty());
    EXPECT_EQ(join_roster({"Anna", "Bob"}), "Anna, Bob");
    EXPECT_EQ(join_roster({}), "");
}

TEST(BenchRules, TechnicianNamesAreRefusedWhenTheyWouldBreakTheRoster) {
    const std::vector<std::string> roster = {"Anna", "Bob"};
    struct Case {
        const char* name;
        std::optional<std::string> old_name;
        const char* refusal;
    };
    const Case cases[] = {
        {"Carl", std::nullopt, ""},
        {"", std::nullopt, "-"},
        {"Anna", std::nullopt, "err_tech_name_exists"},
        {"anna", std::nullopt, ""},  // names compare exactly
        {"Carl, Dan", std::nullopt, "err_tech_name_comma"},
        {"Anna", "Anna", "-"},  // unchanged rename
        {"Bob", "Anna", "err_tech_name_exists"},
        {"A,", "Anna", "err_tech_name_comma"},
        {"Ann", "Anna", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(refuse_tech_name(roster, c.name, c.old_name), c.refusal) << c.name;
}

TEST(BenchRules, PricesShowAndReadByTheGridRule) {
    // Every number shows in a form the price rule reads back: never with an exponent.
    const std::pair<Value, const char*> shown[] = {
        {150.0, "150"}, {12.5, "12.5"},    {Value(7), "7"},       {"abc", "abc"},
        {Value(), ""},  {"20.50", "20.5"}, {1e-07, "0.0000001"},  {1e16, "10000000000000000"},
        {-50.0, "-50"}, {-0.5, "-0.5"},    {"1e-07", "0.0000001"}};
    for (const auto& [v, text] : shown) {
        EXPECT_EQ(price_cell_text(v), text);
        EXPECT_TRUE((v.is_text() && !formats::parse_real(v.as_text())) || is_price_text(text)) << text;
    }
    const std::pair<const char*, std::optional<double>> read[] = {
        {"1 200,50", 1200.5}, {"$ 99", 99.0}, {"", 0.0},         {"abc", 0.0},
        {"-5", 5.0},          {"1.2.3", {}},  {".", {}},         {".5", 0.5},
        {"5.", 5.0},          {"0", 0.0},     {"12,5 грн", 12.5}};
    for (const auto& [text, want] : read) EXPECT_EQ(read_price(text), want) << text;
    const std::pair<const char*, bool> typed[] = {{"1 200,50", true}, {"$ 99", true}, {"", true},
                                                  {"-5", true},       {"1O0", false}, {"abc", false},
                                                  {"1.2.3", false},   {"12-5", false}};
    for (const auto& [text, ok] : typed) EXPECT_EQ(is_price_text(text), ok) << text;
}

TEST(BenchRules, PastedBlockKeepsInnerBlankLines) {
    auto lines = pasted_lines("\r\nCrown\t150\r\n\nBridge\t1 200,5\tx\n  ");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], (std::vector<std::string>{"Crown", "150"}));
    EXPECT_EQ(lines[1], (std::vector<std::string>{""}));
    EXPECT_EQ(lines[2], (std::vector<std::string>{"Bridge", "1 200,5", "x"}));
}

// What each pasted block gives today: the block trimmed of white space (tabs too), cells as pasted.
TEST(BenchRules, PastedBlockCellsStayAsPasted) {
    using Lines = std::vector<std::vector<std::string>>;
    struct Case {
        const char* text;
        Lines want;
    };
    const Case cases[] = {
        {"\"Crown\t5\"\t7", {{"\"Crown", "5\"", "7"}}},  // quotes are text, a tab in them splits
        {"A\t1\r\nB\t2\r\n", {{"A", "1"}, {"B", "2"}}},
        {"A\t\t3", {{"A", "", "3"}}},
        {"A\t1\t", {{"A", "1"}}},
        {"\tB\nC\t", {{"B"}, {"C"}}},
        {"A\r\rB", {{"AB"}}},
        {" A \t 1 ", {{"A ", " 1"}}},
        {"", {{""}}},
    };
    for (const Case& c : cases) EXPECT_EQ(pasted_lines(c.text), c.want) << c.text;
}

// The grid of a stored list ends with an empty row; what each pasted block writes where.
TEST(BenchRules, PricesGridTakesStoredRowsAndPastedBlocks) {
    using Rows = std::vector<PriceRow>;
    EXPECT_EQ(price_rows({{Value("Wax-up"), Value(100.0)}, {Value(), Value("abc")}, {Value(7), Value(12.5)}}),
              (Rows{{"Wax-up", "100"}, {"", "abc"}, {"7", "12.5"}, {}}));
    EXPECT_EQ(price_rows({}), (Rows{{}}));

    const Rows grid = {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"", ""}};
    struct Case {
        int start;
        const char* text;
        int written;
        Rows want;
    };
    const Case cases[] = {
        {2, "Crown\t1 200,50", 1, {{"A", "1"}, {"B", "2"}, {"Crown", "1200.50"}, {"", ""}}},
        // Past the end rows are added; the grid then ends with the last pasted row.
        {3, "X\t1\nY\t2\nZ\t3", 3, {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"X", "1"}, {"Y", "2"}, {"Z", "3"}}},
        // A blank line empties the process and keeps the price; one cell keeps the price; a third
        // cell is ignored.
        {0, "P\t€ 45\n\nQ\nR\t-5\tx", 4, {{"P", "45"}, {"", "2"}, {"Q", "3"}, {"R", "5"}}},
        {1, "S\tabc\nT\t1,200.50", 2, {{"A", "1"}, {"S", "0"}, {"T", "1.200.50"}, {"", ""}}},
        {0, "\tB\t9", 1, {{"B", "9"}, {"B", "2"}, {"C", "3"}, {"", ""}}},  // the leading tab is trimmed
        {4, "X\t1", 0, grid},
        {-1, "X\t1", 0, grid},
    };
    for (const Case& c : cases) {
        Rows rows = grid;
        EXPECT_EQ(paste_price_lines(rows, c.start, c.text), c.written) << c.text;
        EXPECT_EQ(rows, c.want) << c.text;
    }
}

// A save stores the rows with a process, trimmed; one mistyped price stores nothing.
TEST(BenchRules, PricesToSaveSkipEmptyProcessesAndRefuseMistypedPrices) {
    using Rows = std::vector<PriceRow>;
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    PricesToSave ok = prices_to_save(Rows{{" Crown ", " 1 200,50 "}, {"  ", "5"}, {"Crown", ""}, {"", ""}});
    EXPECT_EQ(ok.rows, (Pairs{{"Crown", "1 200,50"}, {"Crown", ""}}));
    EXPECT_FALSE(ok.refused_row);
    EXPECT_TRUE(prices_to_save(Rows{{"", "1O0"}, {}}).rows.empty());  // no process: not read
    EXPECT_FALSE(prices_to_save(Rows{{"", "1O0"}}).refused_row);

    PricesToSave bad = prices_to_save(Rows{{"Crown", "100"}, {"Glaze", "1O0"}, {"Post", "x"}});
    EXPECT_TRUE(bad.rows.empty());
    EXPECT_EQ(bad.refused_row, 1);
    EXPECT_EQ(bad.refused_price, "1O0");
}

// A price list save refused because another workstation saved the list meanwhile shows the stored
// list with the user's own edits made again on it; saved again, that grid writes every stored cell
// the user did not change back as stored, as a save of a grid just loaded does.
TEST(BenchRules, RefusedPriceSaveShowsTheStoredListWithTheUsersEdits) {
    using Rows = std::vector<PriceRow>;
    const Rows read = {{"Wax", "100"}, {"Glaze", "12.5"}, {"Polish", "5"}, {}};
    struct Case {
        const char* name;
        Rows stored, edited, shown;
        // When given: the stored cells (`stored` is then their grid) and what the save again writes.
        StoredPrices cells = {}, saved = {};
    };
    // Cells an older store or another program left, around the user's rows.
    const StoredPrices odd = {{"Wax", 100.0}, {"Crown", -50.0}, {"Post", -0.5}, {Value(), 7.0},
                              {"Pin", "n/a"}, {"Glaze", 12.5},  {"Polish", 5.0}};
    StoredPrices odd_saved = odd;
    odd_saved[5].second = Value(15.0);
    const StoredPrices odd_emptied = {{"Wax", 100.0}, {"Crown", -50.0}, {"Post", -0.5},
                                      {Value(), 7.0}, {"Pin", "n/a"},   {"Polish", 5.0}};
    const Case cases[] = {
        {"the other changed Wax, the user Glaze: both changes, in place",
         {{"Wax", "120"}, {"Glaze", "12.5"}, {"Polish", "5"}, {}},
         {{"Wax", "100"}, {"Glaze", "15"}, {"Polish", "5"}, {}},
         {{"Wax", "120"}, {"Glaze", "15"}, {"Polish", "5"}, {}}},
        {"the other added a row, the user deleted one and added one",
         {{"Wax", "100"}, {"Glaze", "12.5"}, {"Polish", "5"}, {"Scan", "20"}, {}},
         {{"Wax", "100"}, {"Polish", "5"}, {" Bridge ", "900 "}, {}},
         {{"Wax", "100"}, {}, {"Polish", "5"}, {"Scan", "20"}, {"Bridge", "900"}, {}}},
        {"both changed Wax: the stored price stays and the user's follows at the end",
         {{"Wax", "120"}, {"Glaze", "12.5"}, {"Polish", "5"}, {}},
         {{"Wax", "130"}, {"Glaze", "12.5"}, {"Polish", "5"}, {}},
         {{"Wax", "120"}, {"Glaze", "12.5"}, {"Polish", "5"}, {"Wax", "130"}, {}}},
        {"the other deleted the row the user changed: the user's row stays",
         {{"Wax", "100"}, {"Polish", "5"}, {}},
         {{"Wax", "100"}, {"Glaze", "15"}, {"Polish", "5"}, {}},
         {{"Wax", "100"}, {"Polish", "5"}, {"Glaze", "15"}, {}}},
        {"stored negative prices, a row without a process and a text price stay as stored",
         {},
         {{"Wax", "100"}, {"Glaze", "15"}, {"Polish", "5"}, {}},
         {{"Wax", "100"},
          {"Crown", "-50"},
          {"Post", "-0.5"},
          {"", "7"},
          {"Pin", "n/a"},
          {"Glaze", "15"},
          {"Polish", "5"},
          {}},
         odd,
         odd_saved},
        {"beside them, the row the user emptied is dropped and nothing else",
         {},
         {{"Wax", "100"}, {"", ""}, {"Polish", "5"}, {}},
         {{"Wax", "100"},
          {"Crown", "-50"},
          {"Post", "-0.5"},
          {"", "7"},
          {"Pin", "n/a"},
          {},
          {"Polish", "5"},
          {}},
         odd,
         odd_emptied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rows stored = c.cells.empty() ? c.stored : price_rows(c.cells);
        const Rows shown = rebase_prices(read, c.edited, stored);
        EXPECT_EQ(shown, c.shown);
        if (c.cells.empty()) continue;
        const PricesToSave again = prices_to_save(shown, c.cells);
        EXPECT_FALSE(again.refused_row) << again.refused_price;
        EXPECT_EQ(again.cells, c.saved);
    }
}

// The template stage's quantity: what the field takes is what the save stores.
TEST(BenchRules, StageQuantityIsAWholeNumberFromOneToTheLimit) {
    const std::pair<const char*, std::optional<long long>> cases[] = {
        {"1", 1},
        {"007", 7},
        {" 12 ", 12},
        {"1000000", 1000000},
        {"0", std::nullopt},
        {"", std::nullopt},
        {"1000001", std::nullopt},
        {"9999999", std::nullopt},
        {"1,000", std::nullopt},
        {"1 000", std::nullopt},
        {"1.5", std::nullopt},
        {"-3", std::nullopt},
        {"12345678901", std::nullopt},
        {"1\u00a0000", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(read_stage_qty(text), value) << text;
}

TEST(BenchRules, WeekStripRunsMondayToSundayAcrossYearEnds) {
    auto week = week_of(2025y / 1 / 1);  // a Wednesday
    ASSERT_EQ(week.size(), 7u);
    EXPECT_EQ(week.front(), 2024y / 12 / 30);
    EXPECT_EQ(week.back(), 2025y / 1 / 5);
    EXPECT_EQ(week_of(2025y / 3 / 2).front(), 2025y / 2 / 24);  // a Sunday is the week's last day
    EXPECT_EQ(day_text(2025y / 3 / 5), "05.03.2025");
}

TEST(BenchRules, WorkEntriesComeFromTheListOrTheTechnicianText) {
    struct Case {
        const char* tech_data;
        const char* technician;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {R"([{"tech": "Ivan", "proc": "Crown", "qty": 2, "service": "Crown 11"},
            {"tech": "Petro", "proc": "Glaze", "qty": 1, "service": ""}])",
         "ignored (A x1)",
         {"Ivan: Crown (x2) | Relates to: Crown 11", "Petro: Glaze (x1)"}},
        {"[]", "Ivan (Crown x2 @150.0) + Petro (Glaze x1)", {"Ivan: Crown (x2)", "Petro: Glaze (x1)"}},
        {"", "Ivan (Crown x2) + Petro", {"Ivan: Crown (x2)", "Petro: - (x1)"}},
        {"", "Ivan (Crown)", {"Ivan (Crown): - (x1)"}},
        {"", "Ivan + Petro", {"Ivan + Petro: - (x1)"}},
        {"not json", "Ivan", {"Ivan: - (x1)"}},
        {R"([{"tech": "A", "qty": 2.0}])", "", {"A: - (x2.0)"}},
        {"", "N/A", {}},
        {"", "", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines;
        for (const auto& e : work_entries(c.tech_data, c.technician))
            lines.push_back(work_line(e, "Relates to"));
        EXPECT_EQ(lines, c.lines) << c.technician;
    }
}

// A row of the invoices table as the agenda query gives it.
database::Row agenda_row(long long id, const char* received, const char* tryin, const char* delivered,
                         Value is_delivered, const char* saved = "2025-01-01 10:00") {
    static auto cols = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{
        "id", "date", "date_received", "date_tryin", "date_delivered", "is_delivered"});
    return database::Row(cols, {id, saved, received, tryin, delivered, is_delivered},
                         database::Row::Naming::local);
}

TEST(BenchRules, AgendaPlacesEachInvoiceInOneColumnByTheFirstRuleThatHolds) {
    const std::vector<database::Row> rows = {
        agenda_row(1, "", "", "02.03.2025", 0),                  // overdue
        agenda_row(2, "", "", "05.03.2025", 1),                  // delivered today, dimmed
        agenda_row(3, "", "", "01.03.2025", 1),                  // delivered earlier: not shown
        agenda_row(4, "", "05.03.2025", "05.03.2025", 0),        // delivery wins over try-in
        agenda_row(5, "05.03.2025", "05.03.2025 14:00", "", 0),  // try-in wins over received
        agenda_row(6, "05.03.2025", "", "09.03.2025", 0),        // received; delivery later
        agenda_row(7, "", "", "", 0, "2025-03-05 09:30"),        // saved today without stages
        agenda_row(8, "", "", "", 0, "2025-03-04 09:30"),        // saved another day
        agenda_row(9, "", "", "10.03.2025", 0),                  // future delivery only
        agenda_row(10, "", "", "bad date", 0),                   // unreadable: nowhere
        agenda_row(11, "05.03.2025", "", "", Value()),           // null counts as not delivered
    };
    Agenda a = place_agenda(rows, 2025y / 3 / 5);
    auto ids = [](const std::vector<AgendaCard>& cards) {
        std::vector<long long> out;
        for (const auto& c : cards) out.push_back(c.row["id"].as_int());
        return out;
    };
    EXPECT_EQ(ids(a.delivery), (std::vector<long long>{1, 2, 4}));
    EXPECT_EQ(ids(a.tryin), (std::vector<long long>{5}));
    EXPECT_EQ(ids(a.received), (std::vector<long long>{6, 7, 11}));
    EXPECT_TRUE(a.delivery[0].overdue);
    EXPECT_FALSE(a.delivery[1].overdue);
    EXPECT_TRUE(a.delivery[1].delivered);
    EXPECT_FALSE(a.received[2].delivered);
    // The overdue invoice stays overdue on later days and is not in delivery before its day.
    EXPECT_TRUE(place_agenda({rows[0]}, 2025y / 4 / 1).delivery.at(0).overdue);
    EXPECT_TRUE(place_agenda({rows[0]}, 2025y / 3 / 1).delivery.empty());
}

// ---------------------------------------------------------------------------------------------
// Stores, in both modes

class BenchStore : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override {
        database::reset_my_info_schema_check();
        database::get_my_info(database::Stores::from_config().main());  // creates My_Info
        main("INSERT INTO My_Info (technicians) VALUES (?)", {"Anna, Bob"});
        benchroom_data::init_laboratory_db(database::Stores::from_config().main(), true);
        casestore::init_casestore(database::Stores::from_config().history(), true);
    }
    void main(const std::string& sql, const database::Params& p = {}) { run(env.main_path(), sql, p); }
    void history(const std::string& sql, const database::Params& p = {}) { run(env.history_path(), sql, p); }
    // A data file at `path`, reached as config's mode says.
    static database::Store config_store(const std::string& path) {
        const database::Stores stores = database::Stores::from_config();
        return {path, stores.mode, stores.server};
    }
    static void run(const std::string& path, const std::string& sql, const database::Params& p) {
        database::get_safe_db_connection(config_store(path),
                                         [&](database::Connection& c) { c.execute(sql, p); });
    }
    std::vector<std::vector<Value>> rows(const std::string& path, const std::string& sql) {
        return database::get_safe_db_connection(config_store(path), [&](database::Connection& c) {
            std::vector<std::vector<Value>> out;
            for (const auto& r : c.execute(sql).fetchall()) out.push_back(r.values());
            return out;
        });
    }
    std::string stored_roster() {
        return rows(env.main_path(), "SELECT technicians FROM My_Info")[0][0].text_or("");
    }

    StoreEnv env{GetParam()};
};

TEST_P(BenchStore, RosterChangesMoveThePriceRowsInTheSameTransaction) {
    save_prices(database::Stores::from_config(), "Anna", {{"Crown", "150"}, {"Glaze", "12,5"}});
    EXPECT_EQ(rename_technician(database::Stores::from_config(), "Anna", "Ann").roster,
              (std::vector<std::string>{"Ann", "Bob"}));
    EXPECT_EQ(stored_roster(), "Ann, Bob");
    EXPECT_EQ(load_prices(database::Stores::from_config(), "Ann").size(), 2u);
    EXPECT_TRUE(load_prices(database::Stores::from_config(), "Anna").empty());
    delete_technician(database::Stores::from_config(), "Ann");
    EXPECT_EQ(stored_roster(), "Bob");
    EXPECT_TRUE(load_prices(database::Stores::from_config(), "Ann").empty());
    add_technician(database::Stores::from_config(), "Carl");
    EXPECT_EQ(read_roster(database::Stores::from_config()), (std::vector<std::string>{"Bob", "Carl"}));

    // A failing price-list step leaves the stored roster as it was.
    main("DROP TABLE Tech_Processes");
    EXPECT_ANY_THROW(rename_technician(database::Stores::from_config(), "Bob", "Robert"));
    EXPECT_EQ(stored_roster(), "Bob, Carl");
}

// A technician's template stages follow the roster: renamed with the technician, deleted with
// them, so no template ever hands work to a technician who is gone.
TEST_P(BenchStore, RosterChangesMoveTheTemplateStagesInTheSameTransaction) {
    save_template(database::Stores::from_config(), "Crown",
                  {{"Anna", "Glaze", 1, true}, {"Bob", "Casting", 2, true}});
    save_template(database::Stores::from_config(), "Bridge", {{"Bob", "Frame", 1, false}});
    auto techs = [](const std::string& service) {
        std::vector<std::string> out;
        for (const Stage& st : template_stages(database::Stores::from_config(), service))
            out.push_back(st.tech);
        return out;
    };
    rename_technician(database::Stores::from_config(), "Anna", "Ann");
    EXPECT_EQ(techs("Crown"), (std::vector<std::string>{"Ann", "Bob"}));
    delete_technician(database::Stores::from_config(), "Bob");
    EXPECT_EQ(techs("Crown"), (std::vector<std::string>{"Ann"}));
    EXPECT_TRUE(template_stages(database::Stores::from_config(), "Bridge").empty());
    ASSERT_EQ(load_templates(database::Stores::from_config()).size(), 1u);

    // A failing step leaves the roster and the stages as they were.
    main("DROP TABLE Tech_Processes");
    EXPECT_ANY_THROW(delete_technician(database::Stores::from_config(), "Ann"));
    EXPECT_EQ(stored_roster(), "Ann");
    EXPECT_EQ(techs("Crown"), (std::vector<std::string>{"Ann"}));
}

// Each change is decided on the roster as stored, which another workstation may have changed since
// the screen read it: a refusal writes nothing and tells the stored roster.
TEST_P(BenchStore, RosterChangesAreDecidedOnTheStoredRoster) {
    save_prices(database::Stores::from_config(), "Bob", {{"Crown", "150"}});
    struct Case {
        const char* what;
        std::function<RosterChange()> change;
        std::string refused;
        std::string stored;  // the roster afterwards (stored and told)
    };
    const Case cases[] = {
        {"added beside a name added elsewhere",
         [] { return add_technician(database::Stores::from_config(), "Dan"); }, "", "Anna, Bob, Carl, Dan"},
        {"a name added elsewhere", [] { return add_technician(database::Stores::from_config(), "Carl"); },
         "err_tech_name_exists", "Anna, Bob, Carl, Dan"},
        {"a name with a comma", [] { return add_technician(database::Stores::from_config(), "Eve, Fay"); },
         "err_tech_name_comma", "Anna, Bob, Carl, Dan"},
        {"renamed onto a stored name",
         [] { return rename_technician(database::Stores::from_config(), "Anna", "Carl"); },
         "err_tech_name_exists", "Anna, Bob, Carl, Dan"},
        {"renamed after it was deleted elsewhere",
         [] { return rename_technician(database::Stores::from_config(), "Zoe", "Zara"); }, "-",
         "Anna, Bob, Carl, Dan"},
        {"deleted", [] { return delete_technician(database::Stores::from_config(), "Anna"); }, "",
         "Bob, Carl, Dan"},
        {"deleted again", [] { return delete_technician(database::Stores::from_config(), "Anna"); }, "",
         "Bob, Carl, Dan"},
        {"renamed in place",
         [] { return rename_technician(database::Stores::from_config(), "Bob", "Robert"); }, "",
         "Robert, Carl, Dan"},
    };
    main("UPDATE My_Info SET technicians = 'Anna, Bob, Carl'");  // Carl added on another workstation
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RosterChange r = c.change();
        EXPECT_EQ(r.refused, c.refused);
        EXPECT_EQ(join_roster(r.roster), c.stored);
        EXPECT_EQ(stored_roster(), c.stored);
    }
    EXPECT_EQ(load_prices(database::Stores::from_config(), "Robert").size(), 1u);
}

TEST_P(BenchStore, PriceListSavesInGridOrderAndRefusesAnUnreadablePriceBeforeWriting) {
    save_prices(database::Stores::from_config(), "Anna",
                {{"Crown", "1 200,50"}, {"Glaze", ""}, {"Crown", "5"}});
    auto stored = load_prices(database::Stores::from_config(), "Anna");
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].first.as_text(), "Crown");
    EXPECT_EQ(stored[0].second.as_real(), 1200.5);
    EXPECT_EQ(stored[1].second.as_real(), 0.0);
    // A price that does not read, or whose digits would store another number than the one typed,
    // stores nothing; a minus is dropped, as the clinics' grids drop it.
    for (const char* refused : {"1.2.3", "1O0", "abc", "12-5"}) {
        EXPECT_THROW(
            save_prices(database::Stores::from_config(), "Anna", {{"Inlay", "7"}, {"Bridge", refused}}),
            std::invalid_argument)
            << refused;
        EXPECT_EQ(load_prices(database::Stores::from_config(), "Anna").size(), 3u) << refused;
    }
    save_prices(database::Stores::from_config(), "Anna", {{"Polish", "-5"}, {"Post", "$ 1 200,50"}});
    stored = load_prices(database::Stores::from_config(), "Anna");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].second.as_real(), 5.0);
    EXPECT_EQ(stored[1].second.as_real(), 1200.5);
    save_prices(database::Stores::from_config(), "Anna", {});
    EXPECT_TRUE(load_prices(database::Stores::from_config(), "Anna").empty());
}

// A list of cells an older store or another program left (negative prices, exponent forms, texts,
// NULL, a row without a process) goes back as stored from an untouched grid; a typed edit changes
// its own cell only ("-5" keeps the price rule: 5).
TEST_P(BenchStore, PriceCellsLeftAsReadAreSavedBackAsStored) {
    const auto stores = database::Stores::from_config();
    main(
        "INSERT INTO Tech_Processes (technician, process_name, price) VALUES ('Anna', 'Crown', -50), "
        "('Anna', 'Post', -0.5), ('Anna', 'Inlay', 1e-07), ('Anna', 'Veneer', 1e16), ('Anna', 'Pin', 'n/a'), "
        "('Anna', 'Glaze', '12,5'), ('Anna', 'Cap', NULL), ('Anna', NULL, 7), ('Anna', 'Wax', 120), "
        "('Anna', 42, 0.30000000000000004)");
    const std::string all =
        "SELECT process_name, typeof(process_name), price, typeof(price) FROM "
        "Tech_Processes WHERE technician = 'Anna' ORDER BY rowid";
    const auto before = rows(env.main_path(), all);
    const StoredPrices read = load_prices(stores, "Anna");
    const std::vector<PriceRow> shown = price_rows(read);
    EXPECT_EQ(shown[2].price, "0.0000001");
    EXPECT_EQ(shown[3].price, "10000000000000000");

    PricesToSave untouched = prices_to_save(shown, read);
    ASSERT_FALSE(untouched.refused_row) << untouched.refused_price;
    EXPECT_TRUE(save_price_cells(stores, "Anna", read, untouched.cells).written);
    EXPECT_EQ(rows(env.main_path(), all), before);

    const StoredPrices again = load_prices(stores, "Anna");
    std::vector<PriceRow> edited = price_rows(again);
    edited[0].process = "Crown 2";
    edited[1].price = "-5";
    edited[4].price = "8";
    PricesToSave typed = prices_to_save(edited, again);
    ASSERT_FALSE(typed.refused_row) << typed.refused_price;
    EXPECT_TRUE(save_price_cells(stores, "Anna", again, typed.cells).written);
    auto expected = before;
    expected[0][0] = Value("Crown 2");
    expected[1][2] = Value(5.0);
    expected[4][2] = Value(8.0);
    expected[4][3] = Value("real");
    EXPECT_EQ(rows(env.main_path(), all), expected);
    // A typed price that is no number still saves nothing.
    edited[5].price = "n/a";
    const PricesToSave refused = prices_to_save(edited, again);
    EXPECT_EQ(refused.refused_row, 5);
    EXPECT_TRUE(refused.cells.empty());
}

// Template stages an older program stored (a quantity of 2.5, a text, NULL; a per-tooth mark of
// NULL or 2) show their stored quantity and go back as stored from an untouched template; a typed
// quantity and a changed mark are written as the fields read them.
TEST_P(BenchStore, TemplateCellsLeftAsReadAreSavedBackAsStored) {
    const auto stores = database::Stores::from_config();
    main(
        "INSERT INTO Tech_Templates (service_name, technician, process_name, qty, is_per_tooth) VALUES "
        "('Crown', 'Anna', 'Wax', 2.5, NULL), ('Crown', 'Anna', 'Glaze', 'two', 2), ('Crown', 'Bob', "
        "'Frame', "
        "NULL, 0), ('Crown', 'Bob', 'Base', 3, 1)");
    const std::string all =
        "SELECT technician, process_name, qty, typeof(qty), is_per_tooth, "
        "typeof(is_per_tooth) FROM Tech_Templates WHERE service_name = 'Crown' ORDER BY id";
    const auto before = rows(env.main_path(), all);
    const std::vector<Stage> read = template_stages(stores, "Crown");
    ASSERT_EQ(read.size(), 4u);
    EXPECT_EQ(stage_qty_text(read[0]), "2.5");
    EXPECT_EQ(stage_qty_text(read[1]), "two");
    EXPECT_EQ(stage_qty_text(read[2]), "");
    EXPECT_EQ(stage_qty_text(read[3]), "3");
    EXPECT_EQ(load_templates(stores).at(0).stages, read);
    EXPECT_FALSE(save_template(stores, "Crown", read, read));
    EXPECT_EQ(rows(env.main_path(), all), before);

    std::vector<Stage> typed = read;
    typed[0].qty = 4;
    typed[0].qty_cell.reset();
    typed[1].per_tooth = false;
    typed[1].per_tooth_cell.reset();
    EXPECT_FALSE(save_template(stores, "Crown", read, typed));
    auto expected = before;
    expected[0][2] = Value(4);
    expected[0][3] = Value("integer");
    expected[1][4] = Value(0);
    EXPECT_EQ(rows(env.main_path(), all), expected);
    // A stored cell changed elsewhere is a change, however it reads as a number.
    const auto now = template_stages(stores, "Crown");
    main("UPDATE Tech_Templates SET qty = 3.25 WHERE process_name = 'Base'");
    EXPECT_TRUE(save_template(stores, "Crown", now, now));
}

TEST_P(BenchStore, TemplatesGroupByServiceAndASaveReplacesTheWholeTemplate) {
    EXPECT_TRUE(load_templates(database::Stores::from_config()).empty());
    save_template(database::Stores::from_config(), "Crown",
                  {{"Anna", "Wax", 1, true}, {"Bob", "Glaze", 2, false}});
    save_template(database::Stores::from_config(), "Bridge", {{"Bob", "Frame", 3, true}});
    save_template(database::Stores::from_config(), "Crown",
                  {{"Anna", "Wax", 7, true}, {"Anna", "Wax", 7, true}});
    auto all = load_templates(database::Stores::from_config());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].service, "Bridge");  // a saved-again service moves to the end
    EXPECT_EQ(all[1].service, "Crown");
    ASSERT_EQ(all[1].stages.size(), 2u);
    EXPECT_EQ(all[1].stages[0].qty, 7);
    auto bridge = template_stages(database::Stores::from_config(), "Bridge");
    ASSERT_EQ(bridge.size(), 1u);
    EXPECT_EQ(bridge[0].tech, "Bob");
    EXPECT_EQ(bridge[0].proc, "Frame");
    EXPECT_TRUE(bridge[0].per_tooth);
    delete_template(database::Stores::from_config(), "Crown");
    EXPECT_TRUE(template_stages(database::Stores::from_config(), "Crown").empty());
    EXPECT_EQ(load_templates(database::Stores::from_config()).size(), 1u);
}

TEST_P(BenchStore, ServicesComeFromEveryClinicTableWithQuotedNames) {
    EXPECT_TRUE(unique_services(database::Stores::from_config()).empty());
    main(R"(CREATE TABLE "Smile_Dent" ("Work" TEXT, "Price" REAL))");
    main(R"(CREATE TABLE "Dr_""Quote""" ("Work" TEXT, "Price" REAL))");
    main(R"(INSERT INTO "Smile_Dent" VALUES (' Crown ', 1), ('Bridge', 2), (NULL, 0), ('', 0))");
    main(R"(INSERT INTO "Dr_""Quote""" VALUES ('Crown', 1), ('Veneer', 2))");
    EXPECT_EQ(unique_services(database::Stores::from_config()),
              (std::vector<std::string>{"Bridge", "Crown", "Veneer"}));
    main(R"(CREATE TABLE "No_Work" ("Name" TEXT))");  // the union fails; tables are read one by one
    EXPECT_EQ(unique_services(database::Stores::from_config()),
              (std::vector<std::string>{"Bridge", "Crown", "Veneer"}));
}

// A store that cannot be read is told by its caller, never passed off as a lab with no work: a folder
// where the main file should be cannot be opened at all.
TEST(BenchServices, AStoreThatCannotBeReadThrows) {
    StoreEnv env{Mode::local};
    EXPECT_ANY_THROW(unique_services(database::Stores::local(env.dir().string(), env.history_path())));
}

// A laboratory of 1,200 clinics (more than SQLite's 500 selects of one compound statement): their
// services come back whole in client mode as locally, in one session of the server, a table without
// a "Work" column skipped.
TEST(BenchServices, TwelveHundredClinicsComeInOneSession) {
    StoreEnv env{Mode::local};
    std::set<std::string> expected = {"Crown"};
    {
        casestore_test::Sql db(env.main_path());
        db.exec("BEGIN");
        for (int i = 0; i < 1200; ++i) {
            const std::string table =
                database::quote_identifier("Clinic_" + std::to_string(i) + (i == 7 ? "\"Q\"" : ""));
            db.exec("CREATE TABLE " + table + " (\"Work\" TEXT, \"Price\" REAL)");
            db.exec("INSERT INTO " + table + " VALUES ('Crown', 1), (' Inlay " + std::to_string(i) +
                    " ', 2), (NULL, 0)");
            expected.insert("Inlay " + std::to_string(i));
        }
        db.exec(R"(CREATE TABLE "No_Work" ("Name" TEXT))");
        db.exec("COMMIT");
    }
    server::ServerOptions options;
    options.db_root = env.dir();
    options.settings_file = env.dir() / "backup_settings.json";
    std::atomic<int> sessions{0};
    options.console = [&](const std::string& line) {
        if (line.find(" started for ") != std::string::npos) ++sessions;
    };
    server::App app(options);
    const int port = app.bind("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    std::thread serving([&] { app.serve(); });
    struct Stop {
        server::App& app;
        std::thread& serving;
        ~Stop() {
            app.stop();
            serving.join();
        }
    } stop{app, serving};

    const std::vector<std::string> whole(expected.begin(), expected.end());
    EXPECT_EQ(unique_services(database::Stores::local(env.main_path(), env.history_path())), whole);
    EXPECT_EQ(unique_services(database::Stores::client_of(env.main_path(), env.history_path(),
                                                          "http://127.0.0.1:" + std::to_string(port),
                                                          config::DEFAULT_API_TOKEN)),
              whole);
    EXPECT_EQ(sessions.load(), 1);
}

TEST_P(BenchStore, AgendaReadsUndeliveredAndTheDaysInvoicesAndTheEditorGetsItsHandOff) {
    const char* insert =
        "INSERT INTO invoices (id, invoice_num, date, clinic, patient, technician, date_received, "
        "date_tryin, "
        "date_delivered, is_delivered, tech_data) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    history(insert, {1, "A1", "2025-03-01 10:00", "Smile_Dent", "P1", "Anna (Crown x2)", "05.03.2025", "", "",
                     1, R"([{"tech": "Anna", "proc": "Crown", "qty": 2}])"});
    history(insert, {2, "A2", "2025-02-01 10:00", "Smile_Dent", "P2", "N/A", "", "", "01.03.2025", 0, ""});
    history(insert, {3, "A3", "2025-02-01 10:00", "Smile_Dent", "P3", "N/A", "01.02.2025", "", "", 1, "bad"});
    history(
        "INSERT INTO invoice_items (invoice_id, work_type, tooth_numbers, price, quantity, total_item) "
        "VALUES (1, 'Crown', '11, 12', 100, 2, 200)");
    history(insert,
            {4, "A4", "2025-02-01 10:00", "Smile_Dent", "P4", "N/A", "", "05.03.2025 14:00", "", 1, ""});
    history(insert, {5, "A5", "2025-02-01 10:00", "Smile_Dent", "P5", "N/A", "", "", "05.03.20251", 1, ""});
    history(insert, {6, "A6", "2025-02-01 10:00", "Smile_Dent", "P6", "N/A", "", "", "05.03.2024", 1, ""});
    history("INSERT INTO internal_numbers (invoice_id, internal_num) VALUES (1, 7), (3, 9)");
    // The same rows as a LIKE on the day's prefix; the overdue one (2) comes with the overdue page.
    const auto read = fetch_agenda(database::Stores::from_config(), "05.03.2025");
    std::vector<long long> ids;
    for (const auto& r : read.rows) ids.push_back(r["id"].as_int());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<long long>{1, 4, 5}));
    EXPECT_EQ(read.numbers, (std::map<long long, std::string>{{1, "007"}}));  // only the agenda's
    ASSERT_EQ(read.overdue.rows.size(), 1u);
    EXPECT_EQ(read.overdue.rows[0]["id"].as_int(), 2);
    EXPECT_EQ(read.overdue_total, 1);
    std::vector<database::Row> rows = read.overdue.rows;
    for (const auto& r : read.rows)
        if (r["id"].as_int() <= 2) rows.push_back(r);
    Agenda a = place_agenda(rows, 2025y / 3 / 5);
    EXPECT_EQ(a.received.size(), 1u);
    ASSERT_EQ(a.delivery.size(), 1u);
    EXPECT_TRUE(a.delivery[0].overdue);
    EXPECT_EQ(a.delivery[0].row["clinic"].as_text(), "Smile_Dent");

    auto handoff = editor_handoff(database::Stores::from_config(), 1);
    ASSERT_TRUE(handoff);
    ASSERT_EQ((*handoff)["row"].size(), 22u);
    EXPECT_EQ((*handoff)["row"][3], "Smile_Dent");
    EXPECT_EQ((*handoff)["row"][20], R"([{"tech": "Anna", "proc": "Crown", "qty": 2}])");
    ASSERT_EQ((*handoff)["items"].size(), 1u);
    EXPECT_EQ((*handoff)["items"][0].size(), 8u);  // with the item's own technicians' work
    EXPECT_EQ((*handoff)["items"][0][0], "Crown");
    EXPECT_EQ((*handoff)["tech_data"][0]["tech"], "Anna");
    EXPECT_EQ(editor_handoff(database::Stores::from_config(), 3)->at("tech_data"),
              benchroom::json::array());  // unreadable list
    EXPECT_FALSE(editor_handoff(database::Stores::from_config(), 99));
}

// With many invoices never marked delivered the agenda reads the day's invoices and the first
// screenful of overdue ones, the longest waiting first (earliest delivery day, then its text, then
// the oldest id), and counts them all; the pages that follow bring every other one, each once.
// An invoice both overdue and on the day's try-in comes once, with the overdue ones.
TEST_P(BenchStore, AgendaReadsTheLongestWaitingFirstAndEveryOverdueInvoicePageByPage) {
    const char* insert =
        "INSERT INTO invoices (id, invoice_num, date, clinic, patient, technician, date_received, "
        "date_tryin, date_delivered, is_delivered) VALUES (?, ?, ?, 'Smile_Dent', 'P', 'N/A', ?, ?, ?, ?)";
    const int overdue = 3 * AGENDA_OVERDUE_PAGE;
    struct Waiting {
        int day;
        std::string text;
        long long id;
        bool operator<(const Waiting& o) const {
            return std::tie(day, text, id) < std::tie(o.day, o.text, o.id);
        }
    };
    std::vector<Waiting> want;
    for (int id = 1; id <= overdue; ++id) {
        // Days out of id order, in two text forms; the newest ids wait longest.
        const int d = 1 + (overdue - id) % 27;
        std::string text =
            id % 3 ? std::to_string(d) + ".2.2025" : (d < 10 ? "0" : "") + std::to_string(d) + ".02.2025";
        history(insert,
                {id, "O" + std::to_string(id), "2025-01-01 10:00", "", id == 3 ? "05.03.2025" : "", text, 0});
        want.push_back({d, text, id});
    }
    std::sort(want.begin(), want.end());
    history(insert, {500, "F", "2025-01-01 10:00", "", "", "06.03.2025", 0});        // due later: not shown
    history(insert, {501, "D", "2025-01-01 10:00", "", "", "01.03.2025", 1});        // delivered: not shown
    history(insert, {502, "S", "2025-03-05 09:00", "", "", "", 0});                  // saved that day
    history(insert, {503, "T", "2025-03-05 09:00", "", "", "2025-03-01", 0});        // not a day of the form
    history(insert, {504, "N", "2025-01-01 10:00", "", "05.03.2025", "", nullptr});  // no delivered mark
    history("INSERT INTO internal_numbers (invoice_id, internal_num) VALUES (3, 3), (502, 12), (1, 1)");
    auto ids_of = [](const std::vector<AgendaRow>& rows) {
        std::vector<long long> ids;
        for (const auto& r : rows) ids.push_back(r["id"].as_int());
        return ids;
    };
    // The same agenda before the screen's module made its index and after.
    const std::pair<const char*, bool> passes[] = {{"without the agenda's index", false},
                                                   {"with the agenda's index", true}};
    for (const auto& [index, with_index] : passes) {
        SCOPED_TRACE(index);
        if (with_index) prepare_agenda_index(database::Stores::from_config());
        const auto read = fetch_agenda(database::Stores::from_config(), "05.03.2025");
        EXPECT_EQ(ids_of(read.rows), (std::vector<long long>{502, 503, 504}));
        EXPECT_EQ(read.numbers, (std::map<long long, std::string>{{502, "012"}}));
        EXPECT_EQ(read.overdue_total, overdue);
        std::vector<long long> paged = ids_of(read.overdue.rows);
        EXPECT_EQ(paged.size(), static_cast<std::size_t>(AGENDA_OVERDUE_PAGE));
        std::map<long long, std::string> numbers = read.overdue.numbers;
        std::optional<OverdueCursor> next = read.overdue.next;
        for (int pages = 1; next; ++pages) {
            ASSERT_LT(pages, overdue);
            const auto page = fetch_overdue(database::Stores::from_config(), "05.03.2025", next);
            EXPECT_LE(page.rows.size(), static_cast<std::size_t>(AGENDA_OVERDUE_PAGE));
            for (long long id : ids_of(page.rows)) paged.push_back(id);
            numbers.insert(page.numbers.begin(), page.numbers.end());
            next = page.next;
        }
        std::vector<long long> want_ids;
        for (const auto& w : want) want_ids.push_back(w.id);
        EXPECT_EQ(paged, want_ids);
        EXPECT_EQ(numbers, (std::map<long long, std::string>{{1, "001"}, {3, "003"}}));
        // Every overdue card is placed in delivery as overdue.
        Agenda a = place_agenda(read.overdue.rows, 2025y / 3 / 5);
        EXPECT_EQ(a.delivery.size(), read.overdue.rows.size());
        EXPECT_TRUE(
            std::all_of(a.delivery.begin(), a.delivery.end(), [](const AgendaCard& c) { return c.overdue; }));
        EXPECT_EQ(place_agenda(read.rows, 2025y / 3 / 5).received.size(), 1u);
        EXPECT_EQ(place_agenda(read.rows, 2025y / 3 / 5).tryin.size(), 1u);
    }
    EXPECT_EQ(rows(env.history_path(),
                   "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_invoice_undelivered_date'")[0][0],
              Value(1));
    prepare_agenda_index(database::Stores::from_config());  // again at the next start: nothing to do
}

// A page's worth of overdue invoices or fewer: all come on the first page with nothing after it,
// and an undelivered invoice without a delivery day before the agenda's is not among them; one
// more overdue, and a page follows with exactly that one.
TEST_P(BenchStore, AgendaPagesEndWithTheLastOverdueInvoice) {
    prepare_agenda_index(database::Stores::from_config());
    const char* insert =
        "INSERT INTO invoices (id, invoice_num, date, clinic, patient, technician, date_delivered, "
        "is_delivered) "
        "VALUES (?, ?, '2025-01-01 10:00', 'Smile_Dent', 'P', 'N/A', ?, 0)";
    for (int id = 1; id <= AGENDA_OVERDUE_PAGE; ++id)
        history(insert, {id, "O" + std::to_string(id), "01.03.2025"});
    history(insert, {900, "X", "31.02.2025"});  // no such day: not overdue
    history(insert, {902, "N", nullptr});       // no delivery day at all
    history(insert, {903, "E", ""});
    history(insert, {904, "L", "07.03.2025"});  // due later
    auto read = fetch_agenda(database::Stores::from_config(), "05.03.2025");
    EXPECT_EQ(read.overdue_total, AGENDA_OVERDUE_PAGE);
    EXPECT_EQ(read.overdue.rows.size(), static_cast<std::size_t>(AGENDA_OVERDUE_PAGE));
    EXPECT_FALSE(read.overdue.next);
    history(insert, {901, "Y", "01.03.2025"});
    read = fetch_agenda(database::Stores::from_config(), "05.03.2025");
    EXPECT_EQ(read.overdue_total, AGENDA_OVERDUE_PAGE + 1);
    ASSERT_TRUE(read.overdue.next);
    const auto last = fetch_overdue(database::Stores::from_config(), "05.03.2025", read.overdue.next);
    ASSERT_EQ(last.rows.size(), 1u);
    EXPECT_EQ(last.rows[0]["id"].as_int(), 901);
    EXPECT_FALSE(last.next);
}

// Two workstations (in client mode two sessions of the real server) read one technician's list and
// one work's template, then save one after the other: the later save writes nothing and gives the
// stored state back; made again on that state, it keeps both changes.
TEST_P(BenchStore, ASaveFromAStaleScreenNeverUndoesAnotherWorkstationsSave) {
    const auto stores = database::Stores::from_config();
    save_prices(stores, "Anna", {{"Wax", "100"}, {"Glaze", "12.5"}});
    const StoredPrices one = load_prices(stores, "Anna");
    const StoredPrices two = load_prices(stores, "Anna");
    const auto first = save_prices(stores, "Anna", one, {{"Wax", "120"}, {"Glaze", "12.5"}});
    EXPECT_TRUE(first.written);
    EXPECT_EQ(first.stored, load_prices(stores, "Anna"));  // what the screen now stands for
    const auto refused = save_prices(stores, "Anna", two, {{"Wax", "100"}, {"Glaze", "15"}});
    ASSERT_FALSE(refused.written);
    EXPECT_EQ(refused.stored, first.stored);
    auto prices = [&] {
        return rows(
            env.main_path(),
            "SELECT process_name, price FROM Tech_Processes WHERE technician = 'Anna' ORDER BY rowid");
    };
    EXPECT_EQ(prices(), (std::vector<std::vector<Value>>{{"Wax", 120.0}, {"Glaze", 12.5}}));
    const auto shown =
        rebase_prices(price_rows(two), {{"Wax", "100"}, {"Glaze", "15"}, {}}, price_rows(refused.stored));
    PricesToSave again = prices_to_save(shown);
    EXPECT_TRUE(save_prices(stores, "Anna", refused.stored, again.rows).written);
    EXPECT_EQ(prices(), (std::vector<std::vector<Value>>{{"Wax", 120.0}, {"Glaze", 15.0}}));

    save_template(stores, "Crown", {{"Anna", "Wax", 1, true}});
    const auto read = template_stages(stores, "Crown");
    EXPECT_FALSE(save_template(stores, "Crown", read, {{"Anna", "Wax", 2, true}}));
    const std::vector<Stage> stored = {{"Anna", "Wax", 2, true}};
    EXPECT_EQ(save_template(stores, "Crown", read, {{"Bob", "Glaze", 1, false}}), stored);
    EXPECT_EQ(delete_template(stores, "Crown", read), stored);
    EXPECT_EQ(template_stages(stores, "Crown"), stored);
    // A work without a template on the screen: a template stored meanwhile is not replaced.
    EXPECT_EQ(save_template(stores, "Crown", {}, {{"Bob", "Glaze", 1, false}}), stored);
    EXPECT_FALSE(save_template(stores, "Bridge", {}, {{"Bob", "Frame", 1, false}}));
    EXPECT_FALSE(delete_template(stores, "Crown", stored));
    EXPECT_TRUE(template_stages(stores, "Crown").empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, BenchStore, ::testing::ValuesIn(casestore_test::modes()),
                         [](const auto& info) { return casestore_test::mode_name(info.param); });

}  // namespace
