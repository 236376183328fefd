// The screen's rules without a window: clinic names, grid texts, the price rule, pasted blocks and
// the rows a grid save stores.
#include <gtest/gtest.h>

#include "clinicdesk/core/desk_rules.h"
#include "phrasebook/phrasebook.h"

using clinicdesk::GridRow;
using database::Value;

namespace {

// Trimming comes first, then inner spaces turn into underscores one for one, so the two spaces in
// "a_b  c" give "a_b__c". The way back is not exact: "a b" and "a_b" share one table name, and the
// underscores checked here come back as spaces.
TEST(ClinicNames, TypedNameBecomesTableNameAndBack) {
    struct Case {
        const char* typed;
        const char* table;
    };
    const Case cases[] = {
        {"  Smile Dent  ", "Smile_Dent"},
        {"Клініка \"Усмішка\" №1", "Клініка_\"Усмішка\"_№1"},
        {"\u00A0\tNova]Dent\n", "Nova]Dent"},  // Unicode white space trimmed, "]" kept
        {"a_b  c", "a_b__c"},
        {"   ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(clinicdesk::table_name_of(c.typed), c.table) << c.typed;
    EXPECT_EQ(clinicdesk::shown_name_of("Smile_Dent_\"Плюс\""), "Smile Dent \"Плюс\"");
}

// The check takes the table name, not the typed one, so a typed name has to go through
// table_name_of first; a name of mere spaces then arrives as "" and is refused as empty. Letter
// case does not matter: "SQLite_x" and "my_info" are refused like their usual spellings. No key
// means the name may be used.
TEST(ClinicNames, EmptySqliteAndProgramNamesAreRefused) {
    struct Case {
        const char* table;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"", "clinicdesk_name_empty"},
        {"sqlite_master", "clinicdesk_name_sqlite"},
        {"SQLite_x", "clinicdesk_name_sqlite"},
        {"Sqlite_Clinic", "clinicdesk_name_sqlite"},
        {"My_Info", "clinicdesk_name_reserved"},
        {"my_info", "clinicdesk_name_reserved"},
        {"Tech_Templates", "clinicdesk_name_reserved"},
        {"history", "clinicdesk_name_reserved"},
        {"Smile_Dent", std::nullopt},
        {"Клініка_\"Усмішка\"", std::nullopt},
        {"a]b", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(clinicdesk::refused_name_key(c.table), c.key) << c.table;
    // Keys are plain strings, so the compiler cannot notice one that lacks a phrase. The loop asks
    // for a text in both languages, also for the price message that belongs to the save rather
    // than to names.
    for (const char* key : {"clinicdesk_name_empty", "clinicdesk_name_reserved", "clinicdesk_name_sqlite",
                            "clinicdesk_bad_price"})
        for (const char* lang : {"uk", "en"}) EXPECT_TRUE(phrasebook::has_key(key, lang)) << key << lang;
}

// The column decides the form: 120.0 shows as "120" in column 2 but as "120.0" in column 1. Text
// that reads as a number is reshaped too in column 2, "100.50" to "100.5", while "12,5" with its
// comma stays as stored.
TEST(PriceGrid, StoredValuesShowInTheirGridForm) {
    struct Case {
        Value value;
        int column;
        const char* text;
    };
    // Exponents are written out, since the price rule refuses text such as "1e3"; 1e-07 therefore
    // shows as "0.0000001". Negative zero loses its sign, and an empty value shows as an empty
    // cell.
    const Case cases[] = {
        {120.0, 2, "120"},       {12.5, 2, "12.5"},
        {"100.50", 2, "100.5"},  {"12,5", 2, "12,5"},
        {Value(), 2, ""},        {0.00001, 2, "0.00001"},
        {1e-07, 2, "0.0000001"}, {"1e-07", 2, "0.0000001"},
        {-0.0, 2, "0"},          {1e20, 2, "100000000000000000000"},
        {-12000, 2, "-12000"},   {"doc@x.ua", 5, "doc@x.ua"},
        {"  7 ", 5, "7"},        {"Crown", 1, "Crown"},
        {120.0, 1, "120.0"},     {15, 3, "15"},
        {Value(), 4, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(clinicdesk::cell_text(c.value, c.column), c.text) << c.text;
    // A stored price shows in a form the grid's price rule takes, and a save stores it as it was.
    for (const double stored : {1e-07, 0.00001, 12.5, 1e20, 0.1 + 0.2, 1234.5678}) {
        const std::string text = clinicdesk::cell_text(stored, clinicdesk::PRICE_COLUMN);
        EXPECT_TRUE(clinicdesk::is_price_text(text)) << text;
        // The comparison is exact, so the text needs enough digits to give back the same double.
        // 0.1 + 0.2 is slightly more than 0.3, and a text rounded to "0.3" would fail here.
        EXPECT_EQ(clinicdesk::price_value(text), stored) << text;
    }
}

// A grid row has six cells in a fixed order: position, work, price, address, doctor, email. Cells
// are found by column name whatever its letter case, and a column the table lacks gives an empty
// cell. The stored id is not shown: ids 7 and 30 become positions 1 and 2.
TEST(PriceGrid, RowsAreNumberedByPositionAndReadByColumnName) {
    struct Case {
        std::vector<std::string> columns;
        std::vector<std::vector<Value>> stored;
        std::vector<GridRow> expected;
    };
    // The first stored row has six values for eight columns, which works because the two absent
    // ones belong to columns the grid does not show.
    const Case cases[] = {
        {{"id", "Work", "Unit Price (USD)", "Address", "Doctor", "Doctor Email", "extra", "more"},
         {{7, "Crown", 120.0, "Kyiv", "Dr A", "a@x.ua"},
          {30, "Post", 5, "Lviv", "Dr B", "b@x.ua", "x", 99.0}},
         {{"1", "Crown", "120", "Kyiv", "Dr A", "a@x.ua"}, {"2", "Post", "5", "Lviv", "Dr B", "b@x.ua"}}},
        // A workbook's order: Doctor before Address, other columns between.
        {{"id", "Work", "Unit Price (USD)", "Doctor", "Address", "Technician", "Doctor Email", "Notes"},
         {{0, "Crown", 120.0, "Dr Petro", "Lviv, Square 2", "Bob", "p@x.ua", "rush"}},
         {{"1", "Crown", "120", "Lviv, Square 2", "Dr Petro", "p@x.ua"}}},
        // The price first; names in another letter case.
        {{"id", "Unit Price (USD)", "work", "DOCTOR"},
         {{1, 150.0, "Inlay", "Dr A"}},
         {{"1", "Inlay", "150", "", "Dr A", ""}}},
        // Two columns only.
        {{"Work", "Unit Price (USD)"}, {{"Scan", "12,5"}}, {{"1", "Scan", "12,5", "", "", ""}}},
    };
    for (const auto& c : cases) {
        clinicdesk::ClinicTable table{c.columns, {}, c.stored};
        // Rowids start at 41 so that they differ from the positions and from the stored ids;
        // mixing up any two of these would fail the test. The table needs one rowid per stored
        // row, in the same order.
        for (std::size_t i = 0; i < c.stored.size(); ++i)
            table.rowids.push_back(static_cast<long long>(i) + 41);
        auto grid = clinicdesk::grid_rows(table);
        EXPECT_EQ(grid.rows, c.expected) << c.columns[1];
        EXPECT_EQ(grid.rowids, table.rowids);
    }
}

// A comma becomes a point, and what is neither digit nor point is dropped. No digits or points
// left means 0.0, so "abc" gives a price of zero here; telling such text from a real price is the
// work of is_price_text. Leftovers that do not parse, such as "1.200.50" or ".", give no value.
TEST(Prices, DigitsAndPointsAreKeptAndTheMinusDropped) {
    struct Case {
        const char* text;
        const char* digits;
        std::optional<double> value;
    };
    const Case cases[] = {
        {"12,50", "12.50", 12.5},
        {"1 200", "1200", 1200.0},
        {"$15", "15", 15.0},
        {"abc", "", 0.0},
        {"", "", 0.0},
        {"-5", "5", 5.0},
        {" -1 200,50 грн", "1200.50", 1200.5},
        {"1\u00A0200,50", "1200.50", 1200.5},
        {"-", "", 0.0},
        {"$-15", "15", 15.0},
        {"5.", "5.", 5.0},
        {"1.200,50", "1.200.50", std::nullopt},
        {".", ".", std::nullopt},
        {"-.", ".", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clinicdesk::price_digits(c.text), c.digits) << c.text;
        EXPECT_EQ(clinicdesk::price_value(c.text), c.value) << c.text;
    }
}

TEST(Paste, SpreadsheetBlockBecomesWorkAndPriceLines) {
    using Lines = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // This view leaves out price_refused, so the "abc" below looks like any other price; the flags
    // are checked at the end of the test.
    auto lines = [](std::string_view text) {
        Lines out;
        for (const auto& l : clinicdesk::paste_lines(text)) out.emplace_back(l.work, l.price);
        return out;
    };
    struct Case {
        const char* text;
        Lines expected;
    };
    // An absent price and an empty one differ. "Inlay\t\tKyiv" has an empty second cell and gives
    // "0", but a tab at the very end of the block is trimmed before splitting, so "Inlay" has no
    // second cell and no price. A blank line inside the block keeps its place as an empty line,
    // and a single cell such as "one word" gives no lines.
    const Case cases[] = {
        {"Crown\t1 200,50\nInlay\t\tKyiv\nPost E.max\t-30\r\n",
         {{"Crown", "1200.50"}, {"Inlay", "0"}, {"Post E.max", "30"}}},
        {"Crown\t1 200,50\r\nInlay\t", {{"Crown", "1200.50"}, {"Inlay", std::nullopt}}},  // last tab trimmed
        {"\tCrown\t15\nInlay\t$20", {{"Crown", "15"}, {"Inlay", "20"}}},                  // first tab trimmed
        {"A\t1\n\nB\tabc\n\n", {{"A", "1"}, {"", std::nullopt}, {"B", "abc"}}},           // refused, kept
        {"  Вінір  \t 1 500 грн ", {{"Вінір", "1500"}}},
        {"one word", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(lines(c.text), c.expected) << c.text;
    // Pasted prices that are no number keep their text and are marked refused; the others are not.
    const auto pasted = clinicdesk::paste_lines("A\t1O0\nB\t1 200,50\nC\t\nD\tabc\nE\t$15");
    // "1O0" holds the letter O. Keeping just its digits would turn it into 10, so the text stays
    // as pasted and is flagged instead.
    std::vector<bool> refused;
    for (const auto& l : pasted) refused.push_back(l.price_refused);
    EXPECT_EQ(refused, (std::vector<bool>{true, false, false, true, false}));
    EXPECT_EQ(pasted[0].price, "1O0");
}

// What each pasted block gives today: the block trimmed of white space (tabs too), the first two
// cells read, a price that is no number kept as pasted (trimmed) and refused.
TEST(Paste, PastedBlockCells) {
    // The defaulted comparison lets whole vectors be compared, flag included, and the default for
    // refused lets the accepted cases leave it out.
    struct Want {
        std::string work;
        std::optional<std::string> price;
        bool refused = false;
        bool operator==(const Want&) const = default;
    };
    struct Case {
        const char* text;
        std::vector<Want> want;
    };
    // A carriage return alone does not end a line: "1\r\r2" stays one cell and its digits join to
    // "12". Cells after the second are ignored, so "A\t\t3" takes its price from the empty second
    // cell and not from the 3.
    const Case cases[] = {
        {"\"Crown\t5\"\t7", {{"\"Crown", "5\"", true}}},  // quotes are text, a tab in them splits
        {"A\t1\r\nB\t2\r\n", {{"A", "1"}, {"B", "2"}}},
        {"A\t\t3", {{"A", "0"}}},
        {"A\t1\t", {{"A", "1"}}},
        {"\tB\nC\t", {{"B", std::nullopt}, {"C", std::nullopt}}},
        {"A\t1\r\r2", {{"A", "12"}}},
        {" A \t 1 ", {{"A", "1"}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::vector<Want> got;
        for (const auto& l : clinicdesk::paste_lines(c.text))
            got.push_back({l.work, l.price, l.price_refused});
        EXPECT_EQ(got, c.want) << c.text;
    }
}

// This rule is stricter than price_digits, which would read "12-5" as 125 and "1e3" as 13. One
// leading minus, spaces and a currency mark on either side are accepted. Empty text is accepted
// and counts as zero, but a lone "-" or "$" is not.
TEST(Prices, TypedPriceIsANumberOrRefused) {
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"150", true},       {"12,50", true}, {"12.5", true}, {"1 200", true}, {"1\u00A0200,50", true},
        {"-5", true},        {" 7 ", true},   {"", true},     {"$15", true},   {"15 грн", true},
        {"₴ 1 500", true},   {"5.", true},    {",5", true},   {"1O0", false},  {"abc", false},
        {"1.200,50", false}, {"12-5", false}, {".", false},   {"-", false},    {"1e3", false},
        {"$", false},        {"15$$", false}, {"--5", false}, {"0x10", false}, {"12 abc", false},
    };
    for (const auto& c : cases) EXPECT_EQ(clinicdesk::is_price_text(c.text), c.accepted) << c.text;
}

// The position is read from the first cell and not counted anew, so leaving out row 3 stores
// positions 1, 2 and 4. Positions need not be unique: "x" falls back to 1, which the first row
// already has. Texts are trimmed and an empty price is stored as 0.0.
TEST(GridSave, RowsWithWorkAreStoredWithTheirPositions) {
    std::vector<GridRow> grid = {
        {"1", " Crown ", "1 200,50", " Kyiv ", "Dr A", "a@x.ua"},
        {"2", "Inlay", "", "", "", ""},
        {"3", "", "50", "Lviv", "", ""},  // no Work: left out
        {"4", "Post", "-5", "", "", ""},
        {"5", "", "", "", "", ""},
        {"x", "Veneer", "7", "", "", ""},  // a position that is no number stores 1
    };
    auto stored = clinicdesk::rows_to_store(grid, "en");
    ASSERT_TRUE(stored.ok()) << stored.error;
    const std::vector<database::Params> expected = {
        {1, "Crown", 1200.5, "Kyiv", "Dr A", "a@x.ua"},
        {2, "Inlay", 0.0, "", "", ""},
        {4, "Post", 5.0, "", "", ""},
        {1, "Veneer", 7.0, "", "", ""},
    };
    EXPECT_EQ(stored.rows, expected);
    // Each stored row keeps the stored row it came from; a new one has none.
    stored = clinicdesk::rows_to_store(grid, "en", {11, 12, 13, std::nullopt, 15, std::nullopt});
    EXPECT_EQ(stored.rows, expected);
    // Sources run parallel to the grid rows and are filtered with them: 13 and 15 vanish along
    // with their rows without Work, and the remaining entries still line up with stored.rows.
    EXPECT_EQ(stored.sources, (std::vector<std::optional<long long>>{11, 12, std::nullopt, std::nullopt}));
}

// One bad price stops the whole save. Row 1 is valid, yet rows and sources both come back empty,
// so a caller cannot store half a grid. The message is compared word for word, so rewording the
// English phrase means changing this test.
TEST(GridSave, PriceThatIsNoNumberStoresNothing) {
    for (const char* price : {"1.200,50", "abc", "1O0"}) {
        std::vector<GridRow> grid = {{"1", "Crown", "10", "", "", ""}, {"2", "Inlay", price, "", "", ""}};
        auto stored = clinicdesk::rows_to_store(grid, "en", {7, 8});
        EXPECT_FALSE(stored.ok());
        EXPECT_TRUE(stored.rows.empty());
        EXPECT_TRUE(stored.sources.empty());
        EXPECT_EQ(stored.error,
                  "Row 2: the price '" + std::string(price) + "' is not a number. Nothing was saved.");
    }
}

// A save refused because another workstation saved the clinic meanwhile shows the stored rows with
// the user's own edits made again on them.
TEST(GridSave, RefusedSaveShowsStoredRowsWithTheUsersEdits) {
    using Sources = std::vector<std::optional<long long>>;
    // The position cell is left empty here and the address is the same throughout, so the cases
    // differ in work and price alone.
    auto row = [](const char* work, const char* price) { return GridRow{"", work, price, "Kyiv", "", ""}; };
    auto grid = [](std::vector<GridRow> rows, std::vector<long long> rowids) {
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i][0] = std::to_string(i + 1);
        return clinicdesk::ClinicGrid{std::move(rows), std::move(rowids)};
    };
    // This is the common starting point of both sides: the grid as the user read it. An edit is a
    // difference between it and the edited rows, and another workstation's change is a difference
    // between it and the stored rows.
    const auto read = grid({row("Crown", "100"), row("Post", "50"), row("Inlay", "70")}, {1, 2, 3});
    struct Case {
        const char* name;
        clinicdesk::ClinicGrid stored;
        std::vector<GridRow> edited;
        Sources sources;
        std::vector<GridRow> shown;
        Sources shown_sources;
    };
    // Sources name the read row each edited row came from, so a read rowid missing there means the
    // user deleted that row, as with 2 in the second case. Edited rows carry empty positions while
    // read ones are numbered, so a position alone must not count as an edit. In the fourth case
    // rowid 2 was Post when read and is Inlay now; matching by rowid alone would put the user's
    // Post edit on the wrong row.
    const Case cases[] = {
        {"the other changed row 1, the user row 2: both changes",
         grid({row("Crown", "120"), row("Post", "50"), row("Inlay", "70")}, {1, 2, 3}),
         {row("Crown", "100"), row("Post", "55"), row("Inlay", "70"), GridRow{}},
         {1, 2, 3, std::nullopt},
         {row("Crown", "120"), row("Post", "55"), row("Inlay", "70")},
         {1, 2, 3}},
        {"the other added a row, the user deleted one",
         grid({row("Crown", "100"), row("Post", "50"), row("Inlay", "70"), row("Veneer", "300")},
              {1, 2, 3, 4}),
         {row("Crown", "100"), row("Inlay", "70")},
         {1, 3},
         {row("Crown", "100"), row("Inlay", "70"), row("Veneer", "300")},
         {1, 3, 4}},
        {"both changed one row: the stored one stays, the user's follows at the end",
         grid({row("Crown", "120"), row("Post", "50"), row("Inlay", "70")}, {1, 2, 3}),
         {row("Crown", "130"), row("Post", "50"), row("Inlay", "70")},
         {1, 2, 3},
         {row("Crown", "120"), row("Post", "50"), row("Inlay", "70"), row("Crown", "130")},
         {1, 2, 3, std::nullopt}},
        {"the other deleted a row the user changed; rowids were given anew",
         grid({row("Crown", "100"), row("Inlay", "70")}, {1, 2}),
         {row("Crown", "100"), row("Post", "55"), row("Inlay", "70")},
         {1, 2, 3},
         {row("Crown", "100"), row("Inlay", "70"), row("Post", "55")},
         {1, 2, std::nullopt}},
        {"a row the user added goes at the end, blank rows do not",
         grid({row("Crown", "100"), row("Post", "50"), row("Inlay", "70"), row("Scan", "20")}, {1, 2, 3, 4}),
         {row("Crown", "100"), row("Post", "50"), row("Inlay", "70"), row("Bridge", "900"), GridRow{}},
         {1, 2, 3, std::nullopt, std::nullopt},
         {row("Crown", "100"), row("Post", "50"), row("Inlay", "70"), row("Scan", "20"),
          row("Bridge", "900")},
         {1, 2, 3, 4, std::nullopt}},
    };
    for (const Case& c : cases) {
        auto shown = clinicdesk::rebase_grid(read, c.edited, c.sources, c.stored);
        // Numbering the expected rows through the helper also checks that the merged grid is
        // renumbered from 1. A user's row that went to the end has no source, as a newly added row
        // has none.
        EXPECT_EQ(shown.rows, grid(c.shown, {}).rows) << c.name;
        EXPECT_EQ(shown.sources, c.shown_sources) << c.name;
    }
}

// Profile values are reached by the index of their name, and an unknown name throws instead of
// giving an index that would read the wrong value.
TEST(Profile, DefaultsAndTileTexts) {
    auto values = clinicdesk::default_profile();
    EXPECT_EQ(values[clinicdesk::profile_index("smtp_port")], "465");
    EXPECT_EQ(values[clinicdesk::profile_index("smtp_use_ssl")], "1");
    EXPECT_FALSE(values[clinicdesk::profile_index("smtp_server")].empty());
    EXPECT_EQ(values[clinicdesk::profile_index("My Name")], "");
    EXPECT_THROW(clinicdesk::profile_index("technicians"), std::out_of_range);
    // The mask has a fixed length, eight stars for both "secret" and "x", so it does not give away
    // how long the value is. An empty secret shows the placeholder instead, which lets the user
    // see that none is set.
    EXPECT_EQ(clinicdesk::tile_text("secret", true, "-"), "********");
    EXPECT_EQ(clinicdesk::tile_text("x", true, "-"), "********");
    EXPECT_EQ(clinicdesk::tile_text("", true, "Not specified"), "Not specified");
    EXPECT_EQ(clinicdesk::tile_text("Lab", false, "-"), "Lab");
}

}  // namespace
