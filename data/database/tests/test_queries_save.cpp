/*
 * Stores invoices with save_to_history and reads the tables back over a separate SQL connection.
 * One save writes a row in invoices, a row for each item, the technicians' jobs found in the
 * items' own lists, and an internal number, and either all of it is kept or none. Most tests start
 * from the sample built by full_invoice, change one part, and compare the stored rows. Passing a
 * fixed time to the save makes the time-based invoice number predictable. Direct SQL is also used
 * between saves to set up taken numbers, older layouts and emptied tables.
 */
#include <algorithm>
#include <cmath>
#include <functional>

#include "database/queries.h"
#include "test_queries_env.h"

using namespace queries_test;
using database::Value;
using Rows = std::vector<std::vector<Value>>;

namespace {

using Clock = std::chrono::system_clock;

// Passed as the clock of a save, so that a test can work out the invoice number and date
// beforehand.
const Clock::time_point SAVE_TIME = Clock::from_time_t(1709280000);  // 2024-03-01, any zone

// Expected texts go through local time just as the stored ones do, so the tests do not depend on
// the time zone of the machine.
std::string local_text(Clock::time_point t, const char* pattern) {
    return formats::format_date(formats::local_date_time(Clock::to_time_t(t)), pattern);
}

// Builds an invoice that covers several input forms at once: a doctor's name with extra spaces and
// a no-break space, no patient, no clinic address, and item totals given as a number, as text with
// a decimal comma and as plain text. The item totals add up to 100 + 50.5 + 0 = 150.5 against a
// total of 140.5, which is where the stored discount of 10.0 comes from.
database::NewInvoice full_invoice() {
    database::NewInvoice inv;
    inv.clinic_info = {{"name", "Smile Dent"}};
    inv.doctor = "  Dr.  John\u00a0 Smith ";
    inv.doctor_email = "dr@smile.ua";
    inv.patient = std::nullopt;
    inv.total = 140.5;
    inv.expenses = 12.0;
    inv.technician = "Іван";
    inv.notes = "rush";
    inv.currency = "₴";
    inv.date_received = "01.03.2024";
    inv.lab_notes = "inside";
    // Three jobs are spread over the items: two on the first, one on the second, none on the
    // third. Glaze has no price, and the later items leave out shade and teeth_dict, so the stored
    // fallbacks can be seen.
    inv.items = formats::json::parse(R"([
        {"name": "Crown", "teeth": "21, 11", "qty": 2, "price": 50.0, "total": 100,
         "shade": "{\"body\": \"A2\"}", "teeth_dict": {"21": "Cm", "11": "C"},
         "tech_data": [{"tech": "Іван", "proc": "Model", "qty": 2, "price": 10.5},
                       {"tech": "Olha", "proc": "Glaze", "qty": 2}]},
        {"name": "Inlay", "teeth": "36", "qty": 1, "price": 50.5, "total": "50,5",
         "tech_data": [{"tech": "Petro", "proc": "Mill", "qty": 1, "price": 7.0}]},
        {"name": "Consult", "teeth": "", "qty": 1, "price": 0, "total": "0"}])");
    // This list names one job while the items name three, so a test can tell which of the two the
    // job rows were made from.
    inv.tech_data = formats::json::parse(
        R"([{"tech": "Іван", "proc": "Model", "qty": 2, "price": 10.5, "service": "Crown", "item_idx": 0}])");
    return inv;
}

class SaveToHistory : public QueriesTest {};

TEST_P(SaveToHistory, StoresInvoiceItemsJobsAndNumberInTheSystemsForm) {
    auto saved =
        database::save_to_history(database::Stores::from_config().history(), full_invoice(), SAVE_TIME);
    ASSERT_TRUE(saved);
    // The number is the local time of the save written as twelve digits, from the two-digit year
    // down to the second. The date stops at the minute.
    EXPECT_EQ(saved.invoice_num, local_text(SAVE_TIME, "%y%m%d%H%M%S"));
    EXPECT_EQ(saved.date, local_text(SAVE_TIME, "%Y-%m-%d %H:%M"));

    Sql db(env.history_path());
    EXPECT_EQ(
        db.rows("SELECT invoice_num, date, clinic, address, doctor, doctor_email, patient, total, discount, "
                "currency, expenses, technician, notes, paid, is_sent, date_received, date_tryin, "
                "is_delivered, tech_data, lab_notes FROM invoices WHERE id = ?",
                {*saved.id}),
        (Rows{{*saved.invoice_num,
               *saved.date,
               "Smile Dent",
               "No address",
               "Dr. John Smith",
               "dr@smile.ua",
               "N/A",
               140.5,
               10.0,
               "₴",
               12.0,
               "Іван",
               "rush",
               0,
               0,
               "01.03.2024",
               nullptr,
               0,
               R"([{"tech": "\u0406\u0432\u0430\u043d", "proc": "Model", "qty": 2, "price": 10.5, )"
               R"("service": "Crown", "item_idx": 0}])",
               "inside"}}));
    // The total "50,5" is stored as the text it came in, although the discount counts it as 50.5;
    // "0" reads back as 0.0. Missing shade, teeth_dict and tech_data become an empty text, {} and
    // [].
    EXPECT_EQ(
        db.rows("SELECT work_type, tooth_numbers, quantity, price, total_item, shade, teeth_dict, tech_data "
                "FROM invoice_items WHERE invoice_id = ? ORDER BY id",
                {*saved.id}),
        (Rows{{"Crown", "21, 11", 2, 50.0, 100.0, "{\"body\": \"A2\"}", R"({"21": "Cm", "11": "C"})",
               R"([{"tech": "\u0406\u0432\u0430\u043d", "proc": "Model", "qty": 2, "price": 10.5}, )"
               R"({"tech": "Olha", "proc": "Glaze", "qty": 2}])"},
              {"Inlay", "36", 1, 50.5, "50,5", "", "{}",
               R"([{"tech": "Petro", "proc": "Mill", "qty": 1, "price": 7.0}])"},
              {"Consult", "", 1, 0.0, 0.0, "", "{}", "[]"}}));
    // The jobs come from the items' own lists, item after item; a missing price is 0.0.
    EXPECT_EQ(
        db.rows("SELECT tech_name, process, qty, price, is_paid_to_tech FROM technician_jobs "
                "WHERE invoice_id = ? ORDER BY id",
                {*saved.id}),
        (Rows{{"Іван", "Model", 2, 10.5, 0}, {"Olha", "Glaze", 2, 0.0, 0}, {"Petro", "Mill", 1, 7.0, 0}}));
    // The first invoice in an empty store gets internal number 1.
    EXPECT_EQ(db.rows("SELECT invoice_id, internal_num FROM internal_numbers"), (Rows{{*saved.id, 1}}));

    // The next number follows the highest stored one.
    db.exec("INSERT INTO internal_numbers VALUES (1000, 41)");
    // With 41 now the highest number, this save has to get 42. It is made an hour later, so its
    // invoice number does not meet the first one.
    auto second = database::save_to_history(database::Stores::from_config().history(), full_invoice(),
                                            SAVE_TIME + std::chrono::hours(1));
    ASSERT_TRUE(second);
    EXPECT_EQ(db.value("SELECT internal_num FROM internal_numbers WHERE invoice_id = ?", {*second.id}),
              Value(42));
}

// The discount is the sum of the item totals less the invoice total, rounded to cents; a negative
// value is a surcharge. The same person is used as patient and doctor, so both names are checked
// against one expected text.
TEST_P(SaveToHistory, NamesAndDiscounts) {
    struct Case {
        std::optional<std::string> person;
        std::vector<formats::json> totals;
        double total;
        std::string stored_name;
        double discount;
    };
    // Runs of spaces shrink to one and the ends are trimmed. An empty or absent name becomes
    // "N/A", but a name of spaces only ends up as an empty text. For the amounts, 100 + 50.5 -
    // 160.5 gives -10.0, 10.004 - 10 = 0.004 rounds to 0.0, and 3 × 33.333 - 99 = 0.999 rounds to
    // 1.0.
    const Case cases[] = {
        {"  Olena   Koval  ", {100, "50,5"}, 140.5, "Olena Koval", 10.0},
        {"", {100, "50,5"}, 160.5, "N/A", -10.0},
        {std::nullopt, {}, 25.0, "N/A", -25.0},
        {"   ", {0.1, 0.2}, 0.3, "", 0.0},                    // a floating-point remainder is no surcharge
        {"Ann", {" 10,004 ", 0}, 10.0, "Ann", 0.0},           // below half a cent
        {"Ann", {33.333, 33.333, 33.333}, 99.0, "Ann", 1.0},  // rounded to cents
    };
    Sql db(env.history_path());
    for (const auto& c : cases) {
        auto inv = full_invoice();
        inv.patient = c.person;
        inv.doctor = c.person;
        inv.total = c.total;
        inv.items = formats::json::array();
        for (const auto& t : c.totals)
            inv.items.push_back({{"name", "S"}, {"teeth", ""}, {"qty", 1}, {"price", 1}, {"total", t}});
        auto saved = database::save_to_history(database::Stores::from_config().history(), inv);
        ASSERT_TRUE(saved);
        auto row = db.rows("SELECT patient, doctor, discount FROM invoices WHERE id = ?", {*saved.id}).at(0);
        EXPECT_EQ(row[0], Value(c.stored_name));
        EXPECT_EQ(row[1], Value(c.stored_name));
        EXPECT_EQ(row[2].as_real(), c.discount) << c.total;
        // -0.0 compares equal to 0.0, so the check above would let it pass; the sign bit is looked
        // at separately.
        if (c.discount == 0.0)
            EXPECT_FALSE(std::signbit(row[2].as_real())) << "no negative zero: " << c.total;
    }
}

TEST_P(SaveToHistory, TheInvoicesTechniciansWorkAndTheAddress) {
    struct Case {
        formats::json tech_data;
        formats::json clinic_info;
        const char* stored_tech_data;
        Value stored_address;
    };
    // No technicians' work and an empty list are both stored as an empty text, not as null or [].
    // An address key that is absent gives "No address", while one that is present but empty is
    // kept empty.
    const Case cases[] = {
        {nullptr, {{"name", "A"}}, "", "No address"},
        {formats::json::array(), {{"name", "A"}, {"address", ""}}, "", ""},
        {formats::json::parse(R"([{"tech": "Olha", "qty": 1}])"),
         {{"name", "A"}, {"address", "Kyiv"}},
         R"([{"tech": "Olha", "qty": 1}])",
         "Kyiv"},
    };
    Sql db(env.history_path());
    for (const auto& c : cases) {
        auto inv = full_invoice();
        inv.tech_data = c.tech_data;
        inv.clinic_info = c.clinic_info;
        auto saved = database::save_to_history(database::Stores::from_config().history(), inv);
        ASSERT_TRUE(saved);
        EXPECT_EQ(db.rows("SELECT tech_data, address FROM invoices WHERE id = ?", {*saved.id}),
                  (Rows{{c.stored_tech_data, c.stored_address}}))
            << formats::json_compact(c.tech_data);
        // Only the items' own lists make job rows.
        EXPECT_EQ(db.value("SELECT COUNT(*) FROM technician_jobs WHERE invoice_id = ?", {*saved.id}),
                  Value(3));
    }
}

TEST_P(SaveToHistory, NothingIsStoredWhenAnyPartFails) {
    // A good save comes first: it creates the tables the trigger needs and sets the counts that
    // must not move, namely one invoice, three items, three jobs and one internal number.
    ASSERT_TRUE(database::save_to_history(database::Stores::from_config().history(), full_invoice()));
    Sql db(env.history_path());
    // Makes the database itself refuse one particular job, so a save can also fail at an insert
    // and not just on bad input.
    db.exec(
        "CREATE TRIGGER refuse_job BEFORE INSERT ON technician_jobs WHEN NEW.tech_name = 'Refused' "
        "BEGIN SELECT RAISE(ABORT, 'job refused'); END");
    struct Case {
        const char* what;
        std::function<void(database::NewInvoice&)> spoil;
    };
    // A total may use a decimal comma but not carry a word, and an item must have its qty. The
    // refused job belongs to the second item, so the first item's jobs come before it in the list.
    const Case cases[] = {
        {"total with a currency word", [](auto& inv) { inv.items[1]["total"] = "50 грн"; }},
        {"item without qty", [](auto& inv) { inv.items[2].erase("qty"); }},
        {"clinic without name",
         [](auto& inv) {
             // Replaces the whole object, which drops the name. Unlike the address, the clinic's
             // name has no fallback.
             inv.clinic_info = {{"address", "x"}};
         }},
        {"a job the store refuses", [](auto& inv) { inv.items[1]["tech_data"][0]["tech"] = "Refused"; }},
    };
    for (const auto& c : cases) {
        auto inv = full_invoice();
        c.spoil(inv);
        testing::internal::CaptureStdout();
        auto saved = database::save_to_history(database::Stores::from_config().history(), inv);
        std::string out = testing::internal::GetCapturedStdout();
        // A failed save returns without any of its three values, so callers can test the result
        // before they use it.
        EXPECT_FALSE(saved.id || saved.invoice_num || saved.date) << c.what;
        EXPECT_EQ(out.rfind("CRITICAL ERROR in save_to_history: ", 0), 0u) << c.what << ": " << out;
        // One line break means the failure is reported once, on a single line.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.what;
        // The counts are those of the first save, so whatever the failed save had written before
        // the error was taken back.
        for (const char* table : {"invoices", "internal_numbers"}) EXPECT_EQ(db.count(table), 1) << c.what;
        EXPECT_EQ(db.count("invoice_items"), 3) << c.what;
        EXPECT_EQ(db.count("technician_jobs"), 3) << c.what;
    }
}

// Three saves share one clock. The number moves on by a second each time, while the internal
// numbers run 1, 2, 3 without a gap.
TEST_P(SaveToHistory, ANumberTakenThisSecondGivesTheNextFreeOne) {
    auto first =
        database::save_to_history(database::Stores::from_config().history(), full_invoice(), SAVE_TIME);
    auto second =
        database::save_to_history(database::Stores::from_config().history(), full_invoice(), SAVE_TIME);
    auto third =
        database::save_to_history(database::Stores::from_config().history(), full_invoice(), SAVE_TIME);
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(*second.invoice_num, local_text(SAVE_TIME + std::chrono::seconds(1), "%y%m%d%H%M%S"));
    EXPECT_EQ(*third.invoice_num, local_text(SAVE_TIME + std::chrono::seconds(2), "%y%m%d%H%M%S"));
    EXPECT_EQ(first.date, third.date);
    Sql db(env.history_path());
    EXPECT_EQ(db.rows("SELECT internal_num FROM internal_numbers ORDER BY invoice_id"),
              (Rows{{1}, {2}, {3}}));
}

// Each case on a day of its own: the numbers already stored (seconds after the save's clock), the
// saves made at that clock, and the seconds whose numbers they get.
TEST_P(SaveToHistory, TakenNumbersAreSteppedOverToTheFirstFreeSecond) {
    // The numbers in stored and given are offsets in seconds from the case's clock, not invoice
    // numbers.
    struct Case {
        const char* what;
        std::vector<int> stored;
        int saves;
        std::vector<int> given;
    };
    // The window fills offsets 0 to 63, more than a minute, so the first free one is 64. The burst
    // stores nothing beforehand and expects its own 70 saves to take offsets 0 to 69 in turn.
    std::vector<int> first_window(64), burst(70);
    for (int i = 0; i < 64; ++i) first_window[i] = i;
    for (int i = 0; i < 70; ++i) burst[i] = i;
    // In the case with gaps, 0, 1 and 2 are taken, so the first save gets 3. The second finds 3
    // and 4 taken and gets 5; the third passes 5 and 6 and gets 7.
    const Case cases[] = {
        {"nothing stored", {}, 1, {0}},
        {"gaps between stored numbers", {0, 1, 2, 4, 6}, 3, {3, 5, 7}},
        {"the next minute all taken", first_window, 2, {64, 65}},
        {"a burst of saves in one second", {}, 70, burst},
    };
    // Creates the tables before rows are inserted directly. At 400 days back, its own number
    // cannot fall among those of the cases.
    ASSERT_TRUE(database::save_to_history(database::Stores::from_config().history(), full_invoice(),
                                          SAVE_TIME - std::chrono::days(400)));
    Sql db(env.history_path());
    int day = 0;
    for (const Case& c : cases) {
        // A case uses 70 seconds at most, so a day between them keeps their numbers apart although
        // the rows stay in the table.
        const auto now = SAVE_TIME + std::chrono::days(++day);
        auto number = [&](int offset) {
            // The offset is added to the time and not to the digits: 64 seconds after a full
            // minute ends in 0104, not in 0064.
            return local_text(now + std::chrono::seconds(offset), "%y%m%d%H%M%S");
        };
        // The invoice number is what makes a second count as taken, so these rows carry just that
        // and an empty date.
        for (int offset : c.stored)
            db.rows("INSERT INTO invoices (invoice_num, date) VALUES (?, '')", {number(offset)});
        std::vector<std::string> given, expected;
        for (int i = 0; i < c.saves; ++i) {
            auto saved =
                database::save_to_history(database::Stores::from_config().history(), full_invoice(), now);
            ASSERT_TRUE(saved) << c.what;
            given.push_back(*saved.invoice_num);
        }
        for (int offset : c.given) expected.push_back(number(offset));
        EXPECT_EQ(given, expected) << c.what;
    }
}

// The saves of a burst step over the numbers given out before them; a store emptied (or replaced by
// another file) behind the program starts at the clock's own second again.
TEST_P(SaveToHistory, AStoreEmptiedBehindTheProgramGivesTheClocksNumberAgain) {
    // These take the clock's second and the two after it. If the program relied on its memory of
    // them alone, the save after the DELETE would get the fourth second.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(
            database::save_to_history(database::Stores::from_config().history(), full_invoice(), SAVE_TIME));
    Sql db(env.history_path());
    db.exec("DELETE FROM invoices");
    auto saved =
        database::save_to_history(database::Stores::from_config().history(), full_invoice(), SAVE_TIME);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved.invoice_num, local_text(SAVE_TIME, "%y%m%d%H%M%S"));
    // The number just stored counts again, so stepping goes on as usual from the clock's second.
    auto next =
        database::save_to_history(database::Stores::from_config().history(), full_invoice(), SAVE_TIME);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next.invoice_num, local_text(SAVE_TIME + std::chrono::seconds(1), "%y%m%d%H%M%S"));
}

// The internal number follows the highest stored one as it reads: an INTEGER, a REAL cut to its
// whole part; none, or a value of another kind, gives 1.
TEST_P(SaveToHistory, TheInternalNumberFollowsTheHighestStoredOne) {
    struct Case {
        const char* what;
        // No value means the table stays empty for that case.
        std::optional<Value> highest;
        long long next;
    };
    // Cutting goes toward zero: 41.7 becomes 41 and gives 42, and -2.5 becomes -2 and gives -1,
    // where rounding down would have given -2. SQLite sorts text above numbers, so "x" is the
    // highest value even beside -10, and counting starts again at 1.
    const Case cases[] = {
        {"none stored", std::nullopt, 1},
        {"an integer", Value(41), 42},
        {"a real", Value(41.7), 42},
        {"a negative real", Value(-2.5), -1},
        {"a text sorts highest", Value("x"), 1},
    };
    ASSERT_TRUE(
        database::save_to_history(database::Stores::from_config().history(), full_invoice(), SAVE_TIME));
    Sql db(env.history_path());
    int hour = 0;
    for (const Case& c : cases) {
        // Removes the number that the save before this case added, which would otherwise compete
        // for the highest.
        db.exec("DELETE FROM internal_numbers");
        if (c.highest) {
            db.rows("INSERT INTO internal_numbers VALUES (100000, ?)", {*c.highest});
            // A lower number under a higher invoice id: taking the latest row in place of the
            // highest value would give -9.
            db.rows("INSERT INTO internal_numbers VALUES (100001, -10)");
        }
        // Each case saves at an hour of its own, so the invoice numbers do not collide.
        auto saved = database::save_to_history(database::Stores::from_config().history(), full_invoice(),
                                               SAVE_TIME + std::chrono::hours(++hour));
        ASSERT_TRUE(saved) << c.what;
        EXPECT_EQ(db.value("SELECT internal_num FROM internal_numbers WHERE invoice_id = ?", {*saved.id}),
                  Value(c.next))
            << c.what;
    }
}

// Many items and jobs are stored in as few statements as the engine allows, in list order.
TEST_P(SaveToHistory, AnInvoiceOfManyItemsKeepsTheirOrder) {
    // The expected rows are built in the same loop as the items, so list order and expected order
    // cannot drift apart. Sorting by id then shows the order in which the rows were inserted.
    database::NewInvoice inv = full_invoice();
    inv.items = formats::json::array();
    Rows items, jobs;
    for (int i = 0; i < 250; ++i) {
        const std::string name = "Work " + std::to_string(i);
        // The extra braces around tech_data make it a list holding one object. That job has
        // neither qty nor price, which a job may leave out, whereas an item without qty makes the
        // save fail.
        inv.items.push_back({{"name", name},
                             {"teeth", std::to_string(i)},
                             {"qty", 1},
                             {"price", 1.0},
                             {"total", 1.0},
                             {"tech_data", {{{"tech", "T" + std::to_string(i)}, {"proc", "P"}}}}});
        items.push_back({name, std::to_string(i)});
        jobs.push_back({"T" + std::to_string(i), "P"});
    }
    // 250 items at 1.0 each, so the total matches their sum.
    inv.total = 250.0;
    auto saved = database::save_to_history(database::Stores::from_config().history(), inv, SAVE_TIME);
    ASSERT_TRUE(saved);
    Sql db(env.history_path());
    EXPECT_EQ(db.rows("SELECT work_type, tooth_numbers FROM invoice_items WHERE invoice_id = ? ORDER BY id",
                      {*saved.id}),
              items);
    EXPECT_EQ(db.rows("SELECT tech_name, process FROM technician_jobs WHERE invoice_id = ? ORDER BY id",
                      {*saved.id}),
              jobs);
}

TEST_P(SaveToHistory, AnOlderLayoutGetsItsMissingColumnsFirst) {
    {
        // The old tables are in place before the first save, so the save finds existing tables
        // that lack columns and cannot simply create new ones.
        Sql db(env.history_path());
        db.exec(
            "CREATE TABLE invoices (id INTEGER PRIMARY KEY AUTOINCREMENT, invoice_num TEXT, date TEXT, "
            "clinic TEXT, doctor TEXT, patient TEXT, total REAL)");
        db.exec(
            "CREATE TABLE invoice_items (id INTEGER PRIMARY KEY AUTOINCREMENT, invoice_id INTEGER, "
            "work_type TEXT, tooth_numbers TEXT, price REAL, quantity INTEGER, total_item REAL, "
            "shade TEXT DEFAULT '')");
    }
    auto saved = database::save_to_history(database::Stores::from_config().history(), full_invoice());
    ASSERT_TRUE(saved);
    Sql db(env.history_path());
    auto cols = db.columns("invoices");
    // The old table has seven columns, id to total. They keep their places and the added ones
    // follow, which is why the comparison starts at position 7.
    EXPECT_EQ(
        std::vector<std::string>(cols.begin() + 7, cols.end()),
        (std::vector<std::string>{"address", "paid", "paid_amount", "doctor_email", "is_sent", "discount",
                                  "currency", "expenses", "technician", "notes", "date_received",
                                  "date_tryin", "date_delivered", "is_delivered", "tech_data", "lab_notes"}));
    EXPECT_EQ(db.columns("invoice_items").back(), "teeth_dict");
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM invoice_items WHERE invoice_id = ?", {*saved.id}), Value(3));
}

// The tables are checked at the first save of a store; a store replaced behind the program by one of
// an older layout (a restored file) makes the next save fail once inside, check again and succeed.
TEST_P(SaveToHistory, AStoreReplacedByAnOlderLayoutStillTakesTheNextSave) {
    // This save completes the check of the tables, so the next one starts out believing that the
    // layout is in order.
    ASSERT_TRUE(
        database::save_to_history(database::Stores::from_config().history(), full_invoice(), SAVE_TIME));
    {
        Sql db(env.history_path());
        // Takes away three whole tables and one column of a fourth, so the second check has to
        // create tables as well as add a column.
        db.exec("DROP TABLE technician_jobs");
        db.exec("DROP TABLE invoice_items");
        db.exec("DROP TABLE internal_numbers");
        db.exec("ALTER TABLE invoices DROP COLUMN lab_notes");
    }
    // The caller sees an ordinary success; the failed first try inside must leave no trace in the
    // result.
    auto saved = database::save_to_history(database::Stores::from_config().history(), full_invoice(),
                                           SAVE_TIME + std::chrono::hours(1));
    ASSERT_TRUE(saved);
    Sql db(env.history_path());
    // Exactly three items and three jobs show that the repeated attempt did not store anything
    // twice.
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM invoice_items WHERE invoice_id = ?", {*saved.id}), Value(3));
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM technician_jobs WHERE invoice_id = ?", {*saved.id}), Value(3));
    EXPECT_EQ(db.value("SELECT lab_notes FROM invoices WHERE id = ?", {*saved.id}), Value("inside"));
    // And the save after that, without the check, is whole too.
    auto third = database::save_to_history(database::Stores::from_config().history(), full_invoice(),
                                           SAVE_TIME + std::chrono::hours(2));
    ASSERT_TRUE(third);
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM internal_numbers WHERE invoice_id = ?", {*third.id}), Value(1));
}

// Runs the whole suite once for each mode that modes() returns, with mode_label naming the runs.
INSTANTIATE_TEST_SUITE_P(Modes, SaveToHistory, ::testing::ValuesIn(modes()), mode_label);

}  // namespace
