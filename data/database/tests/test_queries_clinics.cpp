/*
 * Runs the shared clinic and invoice-summary queries against small SQLite stores and compares the
 * results with worked values. The Clinics fixture fills the main store before each test, while
 * Summary starts without tables and its test creates the invoices itself. Rows go in as raw SQL
 * through Sql and come back through the database functions on Stores::from_config(), so both must
 * reach the folder of the same env. Failure cases put a directory where the database file was,
 * then check the neutral value and the printed line. The plain TEST cases at the end call helpers
 * that need no store.
 */
#include "database/queries.h"
#include "test_queries_env.h"

using namespace queries_test;
using database::Value;

namespace {

// Holds price tables of different shapes: a full one with untidy cells, one whose name needs
// quoting, one without address and e-mail columns, and one without rows. Expected values in the
// tests below are worked out from these rows, so a changed row changes several tests.
class Clinics : public QueriesTest {
  protected:
    void SetUp() override {
        Sql db(env.main_path());
        // Begins with a space because it is appended directly to a table name. The REAL column
        // matters: SQLite turns the integer 1500 into 1500.0 but keeps '12,5' as text, since that
        // is no number to it.
        const char* price_table = R"~( (id INTEGER PRIMARY KEY, "Work" TEXT, "Unit Price (USD)" REAL, )~"
                                  R"~("Address" TEXT, "Doctor" TEXT, "Doctor Email" TEXT))~";
        db.exec(std::string("CREATE TABLE Smile_Dent") + price_table);
        db.exec(
            R"~(INSERT INTO Smile_Dent ("Work", "Unit Price (USD)", "Address", "Doctor", "Doctor Email") VALUES )~"
            R"~((' Crown ', 1500.0, 'Kyiv, Main 1', 'Dr Oleh', 'oleh@smile.ua'), )~"
            R"~(('Inlay', 99.999, 'Other', 'dr bilyk', ' NaN '), ('Post', '12,5', NULL, ' nan ', 'x@y.ua'), )~"
            R"~(('Veneer', -12000, NULL, 'Dr Oleh', 'oleh@smile.ua'), ('Crown', 1500, NULL, 'Андрій', 'NaN'), )~"
            R"~(('Bridge', NULL, NULL, 'Ann', 'a@x.ua, b@x.ua'))~");
        // Inside a quoted identifier a doubled quote stands for one, so the stored name is
        // A_"B";_-- and it is shown as A "B"; -- with spaces for underscores.
        db.exec(std::string("CREATE TABLE \"A_\"\"B\"\";_--\"") + price_table);
        db.exec(
            R"~(INSERT INTO "A_""B"";_--" ("Work", "Unit Price (USD)", "Address", "Doctor", "Doctor Email") )~"
            R"~(VALUES ('Cap', 10.5, '', 'Dr Q', 'OLEH@smile.ua'))~");
        // Made from a workbook: no address, doctor or e-mail columns.
        db.exec(R"~(CREATE TABLE Alpha ("Work" TEXT, "Unit Price (USD)" REAL, "Doctor" TEXT))~");
        db.exec(R"~(INSERT INTO Alpha VALUES ('Scan', 20, 'Dr Alpha'))~");
        db.exec(R"~(CREATE TABLE "Бета" ("Work" TEXT, "Unit Price (USD)" REAL))~");
        // Names the program keeps for itself. They sit in the same store as the price tables, so
        // the listing test fails if one of them is taken for a clinic.
        for (const char* t : {"My_Info", "Tech_Templates", "invoices", "outlays"})
            db.exec(std::string("CREATE TABLE ") + t + " (x)");
        // SQLite accepts this name because it reserves only names that start with sqlite_
        // including the underscore, yet the listing leaves it out.
        db.exec("CREATE TABLE SQLITEx1 (x)");
    }

    // Gives the price labels in the order d.prices holds them, so a comparison checks order as
    // well as text.
    static std::vector<std::string> keys(const database::ClinicData& d) {
        std::vector<std::string> out;
        for (const auto& [k, v] : d.prices) out.push_back(k);
        return out;
    }
};

// Order follows character codes: the space in A "B"; -- comes before the l of Alpha, and Cyrillic
// comes after Latin.
TEST_P(Clinics, ListedByShownNameInCodeOrder) {
    EXPECT_EQ(database::get_all_clinics(database::Stores::from_config().main()),
              (std::vector<std::string>{"A \"B\"; --", "Alpha", "Smile Dent", "Бета"}));
}

TEST_P(Clinics, PriceOptionsDoctorsEmailsAndAddress) {
    auto d = database::get_clinic_full_data(database::Stores::from_config().main(), "Smile Dent", "₴");
    // Six rows give five labels: ' Crown ' is trimmed, so both Crown rows at 1500 become the same
    // label. 99.999 is no whole number, so it is rounded to cents as 100.00, while the text price
    // and the NULL still get a label.
    EXPECT_EQ(keys(d), (std::vector<std::string>{"Crown — ₴ 1 500", "Inlay — ₴ 100.00", "Post — ₴ 12,5",
                                                 "Veneer — ₴ -12 000", "Bridge — ₴ None"}));
    EXPECT_EQ(d.prices[0].second, Value(1500.0));  // the later equal row replaced it in place
    EXPECT_EQ(d.prices[2].second, Value("12,5"));
    EXPECT_EQ(d.prices[4].second, Value());
    // Sorted by character code, so capital D comes before small d. Dr Oleh's two rows count once,
    // and the doctor ' nan ' is dropped as an empty cell.
    EXPECT_EQ(d.doctors, (std::vector<std::string>{"Ann", "Dr Oleh", "dr bilyk", "Андрій"}));
    // Unlike the doctors, these pairs keep the order of first appearance in the rows. A cell that
    // is exactly NaN becomes empty, but ' NaN ' is only trimmed and stays as NaN.
    EXPECT_EQ(
        d.emails,
        (std::vector<std::pair<std::string, std::string>>{
            {"Dr Oleh", "oleh@smile.ua"}, {"dr bilyk", "NaN"}, {"Андрій", ""}, {"Ann", "a@x.ua, b@x.ua"}}));
    // The first row's address wins over 'Other' in the second. The clinic is found by its shown
    // name and by its table name alike.
    EXPECT_EQ(d.address, "Kyiv, Main 1");
    EXPECT_EQ(database::get_clinic_full_data(database::Stores::from_config().main(), "Smile_Dent").address,
              "Kyiv, Main 1");
}

TEST_P(Clinics, NamesWithQuotesAndTablesWithoutColumnsAreReadSafely) {
    auto q = database::get_clinic_full_data(database::Stores::from_config().main(), "A \"B\"; --");
    // With no currency argument the label uses the dollar sign.
    EXPECT_EQ(keys(q), (std::vector<std::string>{"Cap — $ 10.50"}));
    EXPECT_EQ(q.address, "Address not specified");  // an empty first address
    EXPECT_EQ(q.doctors, (std::vector<std::string>{"Dr Q"}));

    auto a = database::get_clinic_full_data(database::Stores::from_config().main(), "Alpha");
    EXPECT_EQ(keys(a), (std::vector<std::string>{"Scan — $ 20"}));
    // A doctor is still listed with an empty e-mail when the table has no e-mail column.
    EXPECT_EQ(a.emails, (std::vector<std::pair<std::string, std::string>>{{"Dr Alpha", ""}}));
    EXPECT_EQ(a.address, "Address not specified");

    auto b = database::get_clinic_full_data(database::Stores::from_config().main(), "Бета");
    EXPECT_TRUE(b.prices.empty() && b.doctors.empty());
    EXPECT_EQ(b.address, "Address not specified");
    // The name containing "; -- was read as one identifier: the neighbouring table still has its
    // six rows.
    EXPECT_EQ(Sql(env.main_path()).count("Smile_Dent"), 6);
}

// The refusal goes by name, not by what the store holds: Tech Processes is denied although the
// fixture creates no such table. Only the missing clinic reaches a failing read and prints a line.
TEST_P(Clinics, FixedAddressTexts) {
    struct Case {
        const char* name;
        const char* address;
    };
    for (const auto& c : {Case{"", "No clinic selected"}, Case{"Tech Processes", "Access Denied"},
                          Case{"My Info", "Access Denied"}, Case{"invoices", "Access Denied"},
                          Case{"Gone Clinic", "Data not found or clinic deleted"}}) {
        testing::internal::CaptureStdout();
        auto d = database::get_clinic_full_data(database::Stores::from_config().main(), c.name);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(d.address, c.address) << c.name;
        EXPECT_TRUE(d.prices.empty() && d.doctors.empty() && d.emails.empty()) << c.name;
        // Only the start of the line is compared, because the store's own error text follows it.
        // The line names the table, Gone_Clinic, not the shown name.
        if (std::string(c.address) == "Data not found or clinic deleted")
            EXPECT_EQ(out.rfind("Error fetching data for table Gone_Clinic: ", 0), 0u) << out;
        else
            EXPECT_EQ(out, "") << c.name;
    }
    // Not a clinic in the list, yet readable like a price table.
    EXPECT_EQ(
        database::get_clinic_full_data(database::Stores::from_config().main(), "Tech Templates").address,
        "Address not specified");
}

TEST_P(Clinics, ClinicByDoctorsEmail) {
    EXPECT_EQ(database::find_clinic_by_email(database::Stores::from_config().main(), "  OLEH@Smile.UA "),
              "A \"B\"; --");  // first in the list wins
    // The cell is compared as a whole, so one address out of a list of two does not match, while
    // the full list does.
    EXPECT_EQ(database::find_clinic_by_email(database::Stores::from_config().main(), "a@x.ua"), std::nullopt);
    EXPECT_EQ(database::find_clinic_by_email(database::Stores::from_config().main(), "a@x.ua, b@x.ua"),
              "Smile Dent");
    // An empty search finds nothing, even though Alpha's doctor reads as having an empty e-mail.
    EXPECT_EQ(database::find_clinic_by_email(database::Stores::from_config().main(), ""), std::nullopt);
}

// A missing table counts as no processes and prints nothing. Once it exists, repeated processes
// are kept, a NULL process stays as an empty entry, and rows without a technician are grouped
// under an empty key.
TEST_P(Clinics, TechniciansProcesses) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(database::get_tech_processes_dict(database::Stores::from_config().main()).empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    Sql db(env.main_path());
    db.exec(
        "CREATE TABLE Tech_Processes (id INTEGER PRIMARY KEY, technician TEXT, process_name TEXT, price "
        "REAL)");
    db.exec(
        "INSERT INTO Tech_Processes (technician, process_name) VALUES ('Olha', 'Glaze'), ('Ivan', 'Model'), "
        "('Olha', 'Glaze'), (NULL, 'Wax'), ('Ivan', NULL)");
    using P = std::vector<std::optional<std::string>>;
    EXPECT_EQ(
        database::get_tech_processes_dict(database::Stores::from_config().main()),
        (database::TechProcesses{
            {"Olha", P{"Glaze", "Glaze"}}, {"Ivan", P{"Model", std::nullopt}}, {std::nullopt, P{"Wax"}}}));
}

// A directory at the database path cannot be opened as a database, which forces the failure in
// each mode.
TEST_P(Clinics, ListingFailureGivesAnEmptyList) {
    fs::remove(env.main_path());
    fs::create_directory(env.main_path());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(database::get_all_clinics(database::Stores::from_config().main()).empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Database sync notice (Clinics): ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, Clinics, ::testing::ValuesIn(modes()), mode_label);

class Summary : public QueriesTest {};

TEST_P(Summary, PaidUnpaidDiscountsAndSurcharges) {
    Sql db(env.history_path());
    EXPECT_EQ(database::get_financial_summary(database::Stores::from_config().history()),
              database::FinancialSummary{});  // no table: zeros
    db.exec(
        "CREATE TABLE invoices (id INTEGER PRIMARY KEY, invoice_num TEXT, date TEXT, clinic TEXT, doctor "
        "TEXT, "
        "doctor_email TEXT, patient TEXT, technician TEXT, notes TEXT, total REAL, paid INTEGER, "
        "paid_amount REAL, discount REAL)");
    // An existing table without rows is a case of its own: SQL's SUM gives NULL over no rows, and
    // the result must still be zeros.
    EXPECT_EQ(database::get_financial_summary(database::Stores::from_config().history()),
              database::FinancialSummary{});
    db.exec(
        "INSERT INTO invoices (date, patient, total, paid, paid_amount, discount) VALUES "
        "('2024-03-01 08:00', 'ІВАНЕНКО', 100, 1, 100, 10), "  // paid, discount
        "('2024-03-31 23:59', 'Petrenko', 100, 2, 30, -15), "  // partly paid, surcharge
        "('2024-04-01 00:00', 'Koval', 50, 0, 0, 0), "         // unpaid
        "('2024-03-15 12:00', 'Odd', 70, 5, 0, 2.5), "         // unknown state: only its discount
        "('2024-03-20 12:00', 'NullPaid', 80, 2, NULL, 0)");   // partly paid without amount
    using S = database::FinancialSummary;
    // Gives a day without a time. As an end date it must still cover that whole day, up to the row
    // at 23:59.
    auto day = [](int m, int d) { return formats::DateTime{2024, m, d}; };
    struct Case {
        const char* what;
        std::optional<formats::DateTime> from, to;
        std::optional<std::string> search;
        S expected;
    };
    // Expected values are paid, unpaid, discounts and surcharges. For all rows: paid 100 + 30 =
    // 130; unpaid 70 + 50 = 120, where the NULL amount adds nothing to either; discounts 10 + 2.5
    // = 12.5; the discount of -15 counts as a surcharge of 15. March leaves out Koval, dated
    // midnight on 1 April. "o; k" needs both letters, which only Petrenko and Koval have. For
    // 9999-12-31 an end bound on the following day would have a five-digit year, which sorts
    // before 2024 as text.
    const Case cases[] = {
        {"all", {}, {}, {}, S{130.0, 120.0, 12.5, 15.0}},
        {"march", day(3, 1), day(3, 31), {}, S{130.0, 70.0, 12.5, 15.0}},
        {"one day whatever the time", day(3, 31), day(3, 31), {}, S{30.0, 70.0, 0.0, 15.0}},
        {"april", day(4, 1), {}, {}, S{0.0, 50.0, 0.0, 0.0}},
        {"empty period", day(5, 1), day(5, 31), {}, S{}},
        {"cyrillic in small letters", {}, {}, "іваненко", S{100.0, 0.0, 10.0, 0.0}},
        {"latin in capitals", {}, {}, "PETRENKO", S{30.0, 70.0, 0.0, 15.0}},
        {"a period ending on the last four-digit day",
         day(4, 1),
         formats::DateTime{9999, 12, 31},
         {},
         S{0.0, 50.0, 0.0, 0.0}},
        {"two terms both required", {}, {}, "o; k", S{30.0, 120.0, 0.0, 15.0}},
        {"only separators", {}, {}, " ,; ", S{130.0, 120.0, 12.5, 15.0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(database::get_financial_summary(database::Stores::from_config().history(), c.from, c.to,
                                                  c.search),
                  c.expected)
            << c.what;

    fs::remove(env.history_path());
    fs::create_directory(env.history_path());
    testing::internal::CaptureStdout();
    EXPECT_EQ(database::get_financial_summary(database::Stores::from_config().history()),
              database::FinancialSummary{});
    EXPECT_EQ(
        testing::internal::GetCapturedStdout().rfind("Критична помилка SQL у get_financial_summary: ", 0),
        0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, Summary, ::testing::ValuesIn(modes()), mode_label);

TEST(SmtpPresets, ByTheAddressDomain) {
    using P = database::SmtpPreset;
    struct Case {
        const char* email;
        std::optional<P> expected;
    };
    const Case cases[] = {
        {"lab@Gmail.COM  ", P{"smtp.gmail.com", 465, 1}},
        {"a@b@outlook.com", P{"smtp-mail.outlook.com", 587, 0}},
        {"x@hotmail.com", P{"smtp-mail.outlook.com", 587, 0}},
        {"x@icloud.com", P{"smtp.mail.me.com", 587, 0}},
        {"x@yahoo.com", P{"smtp.mail.yahoo.com", 465, 1}},
        {"x@ukr.net", std::nullopt},
        {"gmail.com", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(database::get_smtp_presets(c.email), c.expected) << c.email;
}

// Numbers are grouped by thousands, and cents appear only if there is a fraction: 1234.5 gives 1
// 234.50. Text is trimmed but not parsed, so "12,5" keeps its comma, and an empty value reads
// None.
TEST(PriceText, WholeNumbersGroupedOthersWithCents) {
    struct Case {
        Value cell;
        const char* text;
    };
    const Case cases[] = {
        {1500.0, "1 500"}, {-12000, "-12 000"}, {1234.5, "1 234.50"}, {1234567.891, "1 234 567.89"},
        {" 7 ", "7"},      {"12,5", "12,5"},    {Value(), "None"}};
    for (const auto& c : cases) EXPECT_EQ(database::price_text(c.cell), c.text);
}

// Plain names are quoted too, so callers can put the result into SQL without checking the name
// first.
TEST(QuoteIdentifier, DoublesEmbeddedQuotes) {
    EXPECT_EQ(database::quote_identifier("A \"B\"; --"), "\"A \"\"B\"\"; --\"");
    EXPECT_EQ(database::quote_identifier("Smile_Dent"), "\"Smile_Dent\"");
}

}  // namespace

namespace {

// Program names are compared whole and without regard to case: my_info is refused, My_Info2 is a
// clinic. The sqlite cases behave like the LIKE pattern sqlite_%, where the underscore stands for
// any one character: SQLITEx1 is refused, but sqlite has no seventh character and passes.
TEST(ClinicTableName, ProgramAndSqliteTablesAreNoClinics) {
    struct Case {
        const char* name;
        bool clinic;
    };
    const Case cases[] = {
        {"Smile_Dent", true},       {"Клініка \"Усмішка\"", true},
        {"sqlite", true},           {"a]b", true},
        {"sqlite_sequence", false}, {"SQLITEx1", false},
        {"sqlite_", false},         {"My_Info", false},
        {"my_info", false},         {"MY_INFO", false},
        {"history", false},         {"invoices", false},
        {"invoice_items", false},   {"internal_numbers", false},
        {"outlays", false},         {"Tech_Processes", false},
        {"tech_templates", false},  {"My_Info2", true},
        {"Мy_Info", true},  // Cyrillic "М"
    };
    for (const auto& c : cases) EXPECT_EQ(database::is_clinic_table_name(c.name), c.clinic) << c.name;
}

}  // namespace
