/*
 * Checks, once for each store mode, how invoices, their items, technicians' jobs, internal numbers
 * and outlays are searched, paged, changed and deleted. A test puts rows into the history file of
 * its own StoreEnv, by raw SQL or by the editor's way of saving, and then calls the casestore
 * functions on the store that the configuration names, which is that same file. Results are
 * compared with literal values or with a plainer SQL query that serves as the reference. Tables
 * are created before each test body, so seeding can start at once, but it must come before the
 * read it is meant for.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "casestore/casestore.h"
#include "database/queries.h"
#include "store_env/store_env.h"

using namespace casestore_test;
using database::Value;
using Rows = std::vector<std::vector<Value>>;

namespace {

// One invoice and its internal number, filled by position, so the order of the fields matters. For
// example {2, "2024-03-31 23:59", "Petrenko", 0, -5.0, 12, "bridge 7"} is an unpaid invoice with a
// surcharge of 5 and internal number 12.
struct Seed {
    long long id;
    std::string date;
    std::string patient;
    int paid = 0;
    double discount = 0.0;
    // Tests that do not look at numbers leave this at 0 for all their rows, so seeded numbers need
    // not be distinct.
    long long internal_num = 0;
    std::string notes;
    std::string clinic = "Clinic";
};

class Records : public ::testing::TestWithParam<Mode> {
  protected:
    // The environment is a member and so already exists when this runs. The tables must be made
    // here, because seed() and the raw inserts of the tests write straight into them.
    void SetUp() override { casestore::init_casestore(database::Stores::from_config().history(), true); }

    void seed(const std::vector<Seed>& invoices) {
        Sql db(env.history_path());
        for (const auto& s : invoices) {
            // The constant columns are searched too: a term such as "dr" or "n/a" would match
            // every seeded row, so search cases must use terms that these constants do not
            // contain, unless all rows are meant to match.
            db.rows(
                "INSERT INTO invoices (id, invoice_num, date, clinic, patient, total, paid, discount, notes, "
                "doctor, doctor_email, technician) VALUES (?, ?, ?, ?, ?, 100, ?, ?, ?, 'Dr', 'dr@x.ua', "
                "'N/A')",
                {s.id, "N" + std::to_string(s.id), s.date, s.clinic, s.patient, s.paid, s.discount, s.notes});
            db.rows("INSERT INTO internal_numbers VALUES (?, ?)", {s.id, s.internal_num});
        }
    }

    // Keeps the order of the rows, so comparing two id lists checks the sorting as well as the
    // selection.
    static std::vector<long long> ids(const std::vector<casestore::HistoryRow>& rows) {
        std::vector<long long> out;
        for (const auto& r : rows) out.push_back(r.id);
        return out;
    }

    // An invoice stored the way the editor stores it, with two items and three technicians' jobs.
    long long save_invoice(const std::string& patient = "Ann") {
        database::NewInvoice inv;
        inv.clinic_info = {{"name", "Smile"}, {"address", "Main st"}};
        inv.patient = patient;
        inv.total = 150;
        inv.lab_notes = "check the bite";
        // The first item has two technicians' entries and the second has one, which gives the
        // three jobs that the deletion and outlay tests count. The amounts agree with the total: 2
        // x 50.0 + 1 x 50.0 = 150. The last entry has no price on purpose of showing that it is
        // stored as given.
        inv.items = formats::json::parse(R"([
            {"name": "Crown", "teeth": "11, 12", "qty": 2, "price": 50.0, "total": 100.0, "shade": "",
             "teeth_dict": {"11": "C", "12": "C"},
             "tech_data": [{"tech": "Ivan", "proc": "Model", "qty": 2, "price": 10.0},
                           {"tech": "Olha", "proc": "Glaze", "qty": 2, "price": 5.0}]},
            {"name": "Inlay", "teeth": "21", "qty": 1, "price": 50.0, "total": 50.0,
             "tech_data": [{"tech": "Ivan", "proc": "Wax", "qty": 1}]}])");
        auto saved = database::save_to_history(database::Stores::from_config().history(), inv);
        // A fatal gtest assertion cannot be used in a function that returns a value, so a failed
        // save ends the test by an exception.
        if (!saved) throw std::runtime_error("save failed");
        return *saved.id;
    }

    StoreEnv env{GetParam()};
};

TEST_P(Records, FilteredHistory) {
    // Rows 2 and 3 lie one minute apart on the two sides of the end of March. An end bound
    // compared as the bare text "2024-03-31" would lose row 2, whose time makes its text longer
    // and so greater.
    seed({{1, "2024-03-01 08:00", "ІВАНЕНКО ОЛЕГ", 1, 10.0, 7},
          {2, "2024-03-31 23:59", "Petrenko", 0, -5.0, 12, "bridge 7"},
          {3, "2024-04-01 00:00", "Sydorenko", 2, 0.0, 70, "", "Smile"},
          {4, "2024-02-10 12:00", "Олег Коваль", 0, 0.0, 1234}});
    using F = casestore::HistoryFilter;
    auto day = [](int y, int m, int d) { return formats::DateTime{y, m, d}; };
    struct Case {
        const char* what;
        F filter;
        std::vector<long long> expected;
    };
    // Filters are filled by position: first day, last day, search text, payment filter. Without a
    // filter the order follows the date and not the id: 3 (April), 2 and 1 (March), 4 (February).
    // A number matches only whole, plain or padded to three digits: "7" finds row 1 by its number
    // 7 and row 2 by its note, but not row 3, whose number is 70.
    const Case cases[] = {
        {"everything, newest first", F{}, {3, 2, 1, 4}},
        {"march, both ends inclusive", F{day(2024, 3, 1), day(2024, 3, 31)}, {2, 1}},
        {"one day", F{day(2024, 4, 1), day(2024, 4, 1)}, {3}},
        {"paid", F{{}, {}, {}, "paid"}, {1}},
        {"unpaid counts partly paid", F{{}, {}, {}, "unpaid"}, {3, 2, 4}},
        {"discount", F{{}, {}, {}, "discount"}, {1}},
        {"surcharge", F{{}, {}, {}, "surcharge"}, {2}},
        {"unknown filter", F{{}, {}, {}, "whatever"}, {3, 2, 1, 4}},
        {"cyrillic in small letters", F{{}, {}, "іваненко"}, {1}},
        {"cyrillic in either case", F{{}, {}, "ОЛЕГ"}, {1, 4}},
        {"only separators", F{{}, {}, " , ;  "}, {3, 2, 1, 4}},
        {"two terms must both match", F{{}, {}, "олег, 7"}, {1}},
        {"internal number padded", F{{}, {}, "007"}, {1}},
        {"internal number plain or text with 7", F{{}, {}, "7"}, {2, 1}},
        {"more zeros match nothing", F{{}, {}, "0007"}, {}},
        {"clinic ignoring case", F{{}, {}, "smile"}, {3}},
        {"bounds with search", F{day(2024, 3, 1), {}, "o"}, {3, 2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ids(casestore::get_filtered_history(database::Stores::from_config().history(), c.filter)),
                  c.expected)
            << c.what;

    auto row =
        casestore::get_filtered_history(database::Stores::from_config().history(), F{{}, {}, "Petrenko"})
            .at(0);
    EXPECT_EQ(row.invoice_num, "N2");
    EXPECT_EQ(row.date, "2024-03-31 23:59");
    EXPECT_EQ(row.discount, -5.0);
    EXPECT_EQ(row.notes, "bridge 7");
    // The seed sets neither the currency nor the try-in date, so these two lines fix what a row
    // reads as when they were left out.
    EXPECT_EQ(row.currency, "$");
    EXPECT_EQ(row.date_tryin, "");
}

// Invoices saved within the same minute come later-saved first, with or without a search or a
// period (the list is read from the date index or sorted, and both give one order).
TEST_P(Records, EqualTimesComeLaterSavedFirst) {
    // The rows of 10:00 go in as 2, 5, 3, so the expected 5, 3, 2 is neither the order of
    // insertion nor its reverse: equal times are settled by the higher id.
    seed({{2, "2024-03-05 10:00", "Anna"},
          {5, "2024-03-05 10:00", "Maria"},
          {3, "2024-03-05 10:00", "Olga"},
          {1, "2024-03-06 09:00", "Yana"},
          {4, "2024-03-04 09:00", "Sasha"}});
    using F = casestore::HistoryFilter;
    const formats::DateTime from{2024, 3, 1}, to{2024, 3, 31};
    // Each of these filters lets all five rows through (the names all contain an "a", the dates
    // are all in March and nothing is paid), so one expected list serves for them all.
    for (const F& filter : {F{}, F{from, to}, F{{}, {}, "a"}, F{from, to, "a"}, F{{}, {}, {}, "unpaid"}})
        EXPECT_EQ(ids(casestore::get_filtered_history(database::Stores::from_config().history(), filter)),
                  (std::vector<long long>{1, 5, 3, 2, 4}));
}

// A list read in pages of a few rows and bytes is the list read whole, in its order, for every kind
// of filter: pages end inside a run of equal times and between the rows with a date and those
// without one, and a row larger than a page's bytes comes alone. A read by key pages the same way.
TEST_P(Records, PagedReadsAreTheWholeReadInItsOrder) {
    std::vector<Seed> seeds;
    for (long long id = 1; id <= 40; ++id) {
        // The remainder by 6 spreads the 40 invoices over six days at one and the same hour, which
        // gives runs of six or seven equal times, longer than a page of three rows.
        Seed s{id, "2024-03-" + std::to_string(10 + id % 6) + " 10:00", id % 4 ? "Anna" : "Olga"};
        s.paid = static_cast<int>(id % 3);
        s.internal_num = 100 + id;
        if (id % 9 == 0) s.date.clear();  // stored as NULL below
        // These 5,000 characters exceed both byte limits used below, so this row has to come alone
        // in a page. It falls on 15 March, outside the period filter, but the other three filters
        // include it.
        if (id == 17) s.notes = std::string(5000, 'x');
        seeds.push_back(s);
    }
    seed(seeds);
    // A Seed holds its date as a string and cannot carry NULL, so the empty dates of invoices 9,
    // 18, 27 and 36 are turned into NULL here.
    Sql(env.history_path()).exec("UPDATE invoices SET date = NULL WHERE date = ''");
    const auto store = database::Stores::from_config().history();
    using F = casestore::HistoryFilter;
    const formats::DateTime from{2024, 3, 11}, to{2024, 3, 14};
    for (const F& filter : {F{}, F{from, to}, F{{}, {}, "ann"}, F{{}, {}, {}, "unpaid"}}) {
        // A single page of 1,000 rows holds all 40, so this read crosses no page border and can
        // serve as the reference.
        const auto whole = ids(casestore::get_history_page(store, filter, 0, 1000).rows);
        // Without this, a filter that matched nothing would pass by comparing empty lists.
        ASSERT_FALSE(whole.empty());
        for (const database::PageBounds bounds :
             {database::PageBounds{3, 4000}, database::PageBounds{7, 600}, database::PageBounds{}}) {
            SCOPED_TRACE(std::to_string(bounds.rows) + " rows, " + std::to_string(bounds.bytes) + " bytes");
            std::vector<long long> paged;
            // The form with a callback and the one that returns a vector are both compared with
            // the reference. As the lists must be equal, a row repeated or lost where two pages
            // meet would show.
            casestore::for_each_filtered_invoice(
                store, filter, [&](casestore::HistoryRow&& row) { paged.push_back(row.id); }, bounds);
            EXPECT_EQ(paged, whole);
            EXPECT_EQ(ids(casestore::get_filtered_history(store, filter, bounds)), whole);
        }
    }
    std::vector<long long> keys;
    // The request names the key, the further columns, the table, the condition with its values,
    // and the order inside a key, which is empty here because no two rows share an invoice.
    // Numbers are 100 + id, so the even numbers belong to the even ids: 102 for invoice 2, up to
    // 140 for invoice 40.
    database::for_each_row_by_key(
        store, {"invoice_id", {"internal_num"}, "internal_numbers", "internal_num % 2 = ?", {0}, ""},
        [&](database::Row&& row) {
            // The key comes first in the row and the requested columns follow it.
            EXPECT_EQ(row.at(1).int_or(0), row.at(0).int_or(0) + 100);
            keys.push_back(row.at(0).int_or(0));
        },
        {3, 50});
    std::vector<long long> even;
    for (long long id = 2; id <= 40; id += 2) even.push_back(id);
    EXPECT_EQ(keys, even);
}

// A read by a key that several rows share (the invoice of its jobs) in pages of a few keys and
// bytes is the read whole in the order of the key and then of the rows' own order: each page holds
// whole groups, a group larger than a page's bytes comes alone, and rows without a key are left out.
TEST_P(Records, ReadsByASharedKeyHoldWholeGroupsInOrder) {
    std::vector<Seed> seeds;
    for (long long id = 1; id <= 30; ++id) seeds.push_back({id, "2024-03-10 10:00", "Anna"});
    seed(seeds);
    Sql db(env.history_path());
    // Invoice i has i % 4 jobs of Ann (none for every fourth), inserted out of invoice order, and
    // one job of Ann without an invoice.
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
        "INSERT INTO technician_jobs (invoice_id, tech_name, process, qty, price, is_paid_to_tech) "
        "SELECT 1 + (i * 7) % 30, CASE WHEN i % 5 = 0 THEN 'Bob' ELSE 'Ann' END, "
        "CASE WHEN i = 33 THEN hex(zeroblob(1500)) ELSE 'Crown' END, 1, i, 0 FROM n "
        "WHERE (i * 7) % 30 % 4 <> 3");
    // The paged read below is given no condition on the missing key, while the reference query has
    // to exclude this row by IS NOT NULL. If the paged read gave it, the lists would differ.
    db.exec("INSERT INTO technician_jobs (invoice_id, tech_name, process) VALUES (NULL, 'Ann', 'Loose')");
    std::vector<std::pair<long long, long long>> whole;
    // Sorting by the invoice and then by the job's id is the order the paged read has to
    // reproduce.
    for (const auto& r : db.rows("SELECT invoice_id, id FROM technician_jobs WHERE tech_name = 'Ann' AND "
                                 "invoice_id IS NOT NULL ORDER BY invoice_id, id"))
        whole.emplace_back(r[0].as_int(), r[1].as_int());
    // The insert leaves Ann 72 jobs with an invoice: 18 invoices with four jobs each. One of them,
    // i = 33 on invoice 22, has a process of 3,000 characters, which makes its group far larger
    // than a page of 50 bytes.
    ASSERT_GT(whole.size(), 50u);
    const auto store = database::Stores::from_config().history();
    for (const database::PageBounds bounds :
         {database::PageBounds{3, 4000}, database::PageBounds{1, 50}, database::PageBounds{}}) {
        SCOPED_TRACE(std::to_string(bounds.rows) + " keys, " + std::to_string(bounds.bytes) + " bytes");
        std::vector<std::pair<long long, long long>> paged;
        // Here the last field is needed: several jobs share an invoice, and "id" settles their
        // order inside the group. The row limit counts keys in this read, so even a page of one
        // key must bring all four jobs of its invoice.
        database::for_each_row_by_key(
            store, {"invoice_id", {"id", "process"}, "technician_jobs", "tech_name = ?", {"Ann"}, "id"},
            [&](database::Row&& row) { paged.emplace_back(row.at(0).int_or(0), row.at(1).int_or(0)); },
            bounds);
        EXPECT_EQ(paged, whole);
    }
}

// The search folds letter case by the full Unicode mapping in every column, whatever form the
// query takes: each term's result is compared with the plain LOWER(column) LIKE LOWER(term) search.
TEST_P(Records, SearchAgreesWithThePlainUnicodeLowerCaseSearch) {
    Sql db(env.history_path());
    // One value for one column; the other searched columns of that invoice stay NULL, so a match
    // can be traced to a single column. The value is a Value and not a string, so that numbers and
    // NULL can be stored as such.
    struct Stored {
        const char* column;
        Value value;
        long long internal_num;
    };
    // The text with a NUL inside is given with its length of 5, since a plain literal would end at
    // "ab". The negative and zero numbers are there for the padded form: -1 is searched as "-01"
    // and 0 as "000".
    const Stored stored[] = {
        {"patient", "ІВАНЕНКО Олег", 7},
        {"patient", "Straße", 8},
        {"patient", "STRASSE", 9},
        {"clinic", "İstanbul Dent", 10},
        {"doctor", "\u212Aelvin", 11},
        {"doctor", "KELVIN", 12},
        {"notes", "ΣΟΦΊΑ", 13},
        {"technician", "tab\tName", 14},
        {"doctor_email", "Oleh@Smile.UA", 15},
        {"invoice_num", 240101, 1234},
        {"patient", Value(), -1},
        {"notes", "", 0},
        {"clinic", "50% OFF_x", 16},
        {"patient", "Коваль-SMITH Jr", 17},
        {"notes", 12.5, 18},
        {"technician", std::string("ab\0cd", 5), 19},
        {"notes", "x\uFFFFy", 20},
        {"clinic", "ΟΔΟΣ Σ", 21},
    };
    long long id = 0;
    for (const auto& s : stored) {
        ++id;
        // The position becomes the day of January, padded to two digits, so the 18 invoices have
        // different dates. The reference sorts by date alone, and a tie would leave its order
        // open.
        db.rows(std::string("INSERT INTO invoices (id, date, ") + s.column + ") VALUES (?, ?, ?)",
                {id, "2024-01-" + std::string(id < 10 ? "0" : "") + std::to_string(id) + " 10:00", s.value});
        db.rows("INSERT INTO internal_numbers VALUES (?, ?)", {id, s.internal_num});
    }
    // LIKE never matches a blob, whatever its bytes.
    db.exec("UPDATE invoices SET doctor = CAST('blob Kowal' AS BLOB) WHERE id = 1");
    // clang-format off
    const char* const terms[] = {
        "strasse", "STRASSE", "ß", "i", "İ", "istanbul", "kelvin", "\u212A", "σοφία", "іваненко", "ОЛЕГ",
        "%", "_", "50\%", "%off", "f_x", "oleh@smile.ua", "istanbul", "2401", "007", "7", "-1", "-01",
        "1234", "000", "0", "ь-smith", "КОВАЛЬ-s", "jr", "12.5", "2.5", "ab", "cd", "\uFFFD", "\uFFFF",
        "y", "ς", "σ", "Σ", "blob", "kowal"};
    // clang-format on
    const std::string reference =
        "SELECT id FROM invoices WHERE LOWER(patient) LIKE LOWER(?) OR LOWER(invoice_num) LIKE LOWER(?) OR "
        "LOWER(clinic) LIKE LOWER(?) OR LOWER(doctor) LIKE LOWER(?) OR LOWER(doctor_email) LIKE LOWER(?) OR "
        "LOWER(technician) LIKE LOWER(?) OR LOWER(notes) LIKE LOWER(?) OR EXISTS ( SELECT 1 FROM "
        "internal_numbers inn WHERE inn.invoice_id = invoices.id AND ( printf('%03d', inn.internal_num) = ? "
        "OR CAST(inn.internal_num AS TEXT) = ? ) ) ORDER BY date DESC";
    for (const char* term : terms) {
        // Seven patterns serve the seven text columns, and the two bare terms added below serve
        // the number: "007" equals the padded form of 7 and "7" the plain one. Wildcards in a term
        // are not escaped, so "_" stands for any one character here and the search must treat it
        // alike.
        database::Params params(7, Value("%" + std::string(term) + "%"));
        params.push_back(term);
        params.push_back(term);
        std::vector<long long> expected;
        // The reference runs on a connection to the store under test, so it sees the same rows by
        // the same road, the server included in client mode.
        database::get_safe_db_connection(database::Stores::from_config().history(),
                                         [&](database::Connection& conn) {
                                             for (const auto& r : conn.execute(reference, params).fetchall())
                                                 expected.push_back(r.at(0).as_int());
                                         });
        casestore::HistoryFilter f;
        f.search_query = term;
        EXPECT_EQ(ids(casestore::get_filtered_history(database::Stores::from_config().history(), f)),
                  expected)
            << term;
        // Only these find nothing: "İ" lowers to "i" followed by a combining dot, LIKE reads a text
        // up to a NUL character, and a blob is never matched.
        bool finds_nothing = std::string(term) == "istanbul" || std::string(term) == "cd" ||
                             std::string(term) == "blob" || std::string(term) == "kowal";
        // Guards the comparison itself: two searches that both found nothing would agree, so the
        // terms allowed to find nothing are named.
        EXPECT_EQ(expected.empty(), finds_nothing) << term;
    }
}

// The search function on values of every kind (numbers, NULL, blobs, mixed scripts) and on patterns
// that are not a plain "%term%" (empty, wildcards, none) matches as LOWER(value) LIKE LOWER(pattern).
TEST_P(Records, SearchFunctionAgreesWithLikeOnEveryKindOfValue) {
    // The values stand in the statement itself and no table is read, so each keeps its own SQLite
    // type, and i tells which of them matched.
    const std::string values =
        "WITH t(i, v) AS (VALUES (1, 12.5), (2, 7), (3, NULL), (4, x'4b6f76616c'), (5, 'Коваль-SMITH'), "
        "(6, 1e20), (7, -0.5), (8, ''), (9, 'STRASSE'), (10, 'Straße'), (11, 'ab_c%d')) SELECT i FROM t "
        "WHERE ";
    // A pattern without "%" must match the whole value, as "12.5" does the number 12.5 once it is
    // read as text. In "%2_5%" the underscore stands for the point of the same number.
    const char* const patterns[] = {"%%",  "%",     "%2.5%", "%7%",  "%kov%", "%ь-smith%", "%e+%",  "%-0.%",
                                    "%1%", "%2_5%", "12.5",  "%ss%", "%ß%",   "%_c%%",     "%b_c%", "ab_c%d"};
    for (const char* pattern : patterns) {
        // Runs the one statement with only the condition exchanged. Both conditions hold a single
        // placeholder, so the pattern is bound once in either case.
        auto ids_of = [&](const std::string& condition) {
            std::vector<long long> out;
            database::get_safe_db_connection(
                database::Stores::from_config().history(), [&](database::Connection& conn) {
                    for (const auto& r :
                         conn.execute(values + condition + " ORDER BY i", {pattern}).fetchall())
                        out.push_back(r.at(0).as_int());
                });
            return out;
        };
        EXPECT_EQ(ids_of("qv_search(?, v)"), ids_of("LOWER(v) LIKE LOWER(?)")) << pattern;
    }
}

// A period that ends on the last day the calendar writes with four digits still ends there.
TEST_P(Records, APeriodEndingOnTheLastFourDigitDay) {
    // The day after the end of this period has a year of five digits, and as text "10000-01-01"
    // sorts before "2024-03-01". An end bound written as the start of the next day would therefore
    // shut out both rows.
    seed({{1, "9999-12-31 23:59", "Last"}, {2, "2024-03-01 08:00", "First"}});
    casestore::HistoryFilter f;
    f.date_from = formats::DateTime{2024, 3, 1};
    f.date_to = formats::DateTime{9999, 12, 31};
    EXPECT_EQ(ids(casestore::get_filtered_history(database::Stores::from_config().history(), f)),
              (std::vector<long long>{1, 2}));
    // With both ends on the last day only the invoice of that day is left, which shows that the
    // start bound still works there too.
    f.date_from = formats::DateTime{9999, 12, 31};
    EXPECT_EQ(ids(casestore::get_filtered_history(database::Stores::from_config().history(), f)),
              (std::vector<long long>{1}));
}

TEST_P(Records, PaymentDeliveryNotesItemsAndSentMark) {
    long long id = save_invoice();
    // State 2 is a part payment, here 40 of the total of 150; both values are read back below.
    casestore::update_paid_status(database::Stores::from_config().history(), id, 2, 40.0);
    casestore::update_delivery_status(database::Stores::from_config().history(), id, 1);
    EXPECT_TRUE(casestore::mark_as_sent(database::Stores::from_config().history(), id));
    // The invoice saved above is the only one in the store, so the first row of the unfiltered
    // list is that one.
    auto row = casestore::get_filtered_history(database::Stores::from_config().history()).at(0);
    EXPECT_EQ(row.paid, 2);
    EXPECT_EQ(row.paid_amount, 40.0);
    EXPECT_EQ(row.is_delivered, 1);
    EXPECT_EQ(row.is_sent, 1);
    EXPECT_EQ(casestore::get_lab_notes(database::Stores::from_config().history(), id), "check the bite");
    // No invoice has this id. Missing notes read as empty text, so a caller cannot tell an unknown
    // invoice from one without notes.
    EXPECT_EQ(casestore::get_lab_notes(database::Stores::from_config().history(), id + 100), "");

    auto items = casestore::get_invoice_items(database::Stores::from_config().history(), id);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].work_type, Value("Crown"));
    EXPECT_EQ(items[0].tooth_numbers, Value("11, 12"));
    EXPECT_EQ(items[0].quantity, Value(2));
    // The nested parts come back as JSON text and are compared character by character: the space
    // after each colon and comma and the order of the keys are part of what is stored.
    EXPECT_EQ(items[0].teeth_dict, Value("{\"11\": \"C\", \"12\": \"C\"}"));
    EXPECT_EQ(items[1].tech_data, Value("[{\"tech\": \"Ivan\", \"proc\": \"Wax\", \"qty\": 1}]"));
    EXPECT_TRUE(casestore::get_invoice_items(database::Stores::from_config().history(), id + 100).empty());
}

// Items stored before the items' technicians' work column existed are still read.
TEST_P(Records, ItemsOfAStoreWithoutTheirTechniciansColumn) {
    Sql db(env.history_path());
    db.exec("INSERT INTO invoices (id, date) VALUES (1, '2024-01-01 10:00')");
    // Neither teeth_dict nor tech_data is named here. The first then reads as an empty JSON object
    // and the second as null, so code that uses the items has to expect both forms.
    db.exec("INSERT INTO invoice_items (invoice_id, work_type, quantity) VALUES (1, 'Crown', 1)");
    auto items = casestore::get_invoice_items(database::Stores::from_config().history(), 1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].work_type, Value("Crown"));
    EXPECT_EQ(items[0].teeth_dict, Value("{}"));
    EXPECT_TRUE(items[0].tech_data.is_null());
}

TEST_P(Records, DeletionTakesItemsJobsNumberAndFreesTheOrder) {
    long long keep = save_invoice("Keep");
    long long gone = save_invoice("Gone");
    Sql db(env.history_path());
    // The order is linked to the invoice that will be deleted and carries the mark of a saved
    // invoice, so that its release can be seen.
    db.rows(
        "INSERT INTO received_orders (order_num, status, invoice_saved, invoice_saved_at, linked_invoice_id) "
        "VALUES ('O-1', 'Processed', 1, '2024-01-01 10:00:00', ?)",
        {gone});
    // Shows that there are jobs to delete; without it the zero count afterwards would prove
    // nothing.
    ASSERT_EQ(db.value("SELECT COUNT(*) FROM technician_jobs WHERE invoice_id = ?", {gone}), Value(3));

    casestore::delete_invoice_record(database::Stores::from_config().history(), gone);
    // Each text is a table name with the beginning of its condition, completed by " = ?" below,
    // because the invoice's id is called "id" in its own table and "invoice_id" in the others.
    for (const char* table : {"invoices WHERE id", "invoice_items WHERE invoice_id",
                              "technician_jobs WHERE invoice_id", "internal_numbers WHERE invoice_id"})
        EXPECT_EQ(db.value(std::string("SELECT COUNT(*) FROM ") + table + " = ?", {gone}), Value(0)) << table;
    // The order itself outlives the invoice: it goes back to "New" and loses the saved mark, the
    // time and the link, so an invoice can be made from it again.
    EXPECT_EQ(
        db.rows("SELECT status, invoice_saved, invoice_saved_at, linked_invoice_id FROM received_orders"),
        (Rows{{"New", 0, nullptr, nullptr}}));
    // The other invoice keeps its three jobs and two items, so the deletion is limited to the
    // given id.
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM technician_jobs WHERE invoice_id = ?", {keep}), Value(3));
    EXPECT_EQ(casestore::get_invoice_items(database::Stores::from_config().history(), keep).size(), 2u);
}

TEST_P(Records, InternalNumbers) {
    EXPECT_TRUE(casestore::get_internal_numbers_map(database::Stores::from_config().history()).empty());
    // Asking for a number assigns one: invoice 50 has none yet, and no row in invoices either, and
    // gets the first. The second call finds the stored number, which is why the table holds one
    // row afterwards.
    EXPECT_EQ(casestore::get_internal_invoice_number(database::Stores::from_config().history(), 50), "001");
    EXPECT_EQ(casestore::get_internal_invoice_number(database::Stores::from_config().history(), 50), "001");
    Sql db(env.history_path());
    EXPECT_EQ(db.count("internal_numbers"), 1);

    // Deleting the highest number gives it out again; deleting a lower one does not.
    struct Case {
        long long deleted_number;
        const char* next;
    };
    // The next number is one more than the highest still stored. Without 3 the highest is 2, so
    // "003" is given again; without 2 the highest is still 3, so "004" follows and the gap stays.
    for (const Case& c : {Case{3, "003"}, Case{2, "004"}}) {
        // Each case starts from empty tables, or the number given to invoice 77 in the case before
        // would raise the highest one.
        db.exec("DELETE FROM internal_numbers");
        db.exec("DELETE FROM invoices");
        for (long long n : {1, 2, 3}) {
            db.rows("INSERT INTO invoices (id, date) VALUES (?, '2024-01-01 10:00')", {n});
            db.rows("INSERT INTO internal_numbers VALUES (?, ?)", {n, n});
        }
        casestore::delete_invoice_record(database::Stores::from_config().history(), c.deleted_number);
        EXPECT_EQ(casestore::get_internal_invoice_number(database::Stores::from_config().history(), 77),
                  c.next)
            << "after deleting " << c.deleted_number;
    }
    db.exec("INSERT INTO internal_numbers VALUES (500, 1234), (501, -5)");
    auto map = casestore::get_internal_numbers_map(database::Stores::from_config().history());
    EXPECT_EQ(map.at(500), "1234");
    // Left from the last case above, which deleted only invoice 2.
    EXPECT_EQ(map.at(1), "001");
    EXPECT_EQ(map.at(501), "-05");  // the width of three counts the sign, as in the search

    // The numbers of chosen invoices only, in pieces of a few hundred values per statement.
    std::vector<long long> ids{500, 1, 999};
    // Makes 1,203 ids, too many for one piece. Invoice 2100 gets its number below and lies near
    // the end of the list, so it is found only if the later pieces are read as well.
    for (long long id = 1000; id < 2200; ++id) ids.push_back(id);
    db.rows("INSERT INTO internal_numbers VALUES (2100, 42)");
    auto some = casestore::get_internal_numbers(database::Stores::from_config().history(), ids);
    // Ids without a number, such as 999, are simply absent from the map, with no placeholder and
    // no number assigned to them.
    EXPECT_EQ(some, (std::map<long long, std::string>{{1, "001"}, {500, "1234"}, {2100, "042"}}));
    EXPECT_TRUE(casestore::get_internal_numbers(database::Stores::from_config().history(), {}).empty());
}

TEST_P(Records, NumberModeChoosesTheShownNumber) {
    long long id = save_invoice();
    auto settings = env.dir() / "salary_settings.json";
    struct Case {
        const char* file;  // nullptr: no file
        std::string expected;
    };
    // Only the explicit "internal" mode shows the internal number. No file, a file without the key
    // and a file that is not JSON all fall back to the invoice number passed in.
    const Case cases[] = {{nullptr, "240101100000"},
                          {R"({"history_num_mode": "external"})", "240101100000"},
                          {R"({"other": 1})", "240101100000"},
                          {"not json", "240101100000"},
                          {R"({"history_num_mode": "internal"})", "001"}};
    for (const auto& c : cases) {
        // Takes away the file of the case before, so the case without a file really has none.
        // Removing a file that does not exist is no error.
        fs::remove(settings);
        if (c.file) StoreEnv::write_file(settings, c.file);
        EXPECT_EQ(
            casestore::resolve_invoice_number(database::Stores::from_config().history(), id, "240101100000"),
            c.expected)
            << (c.file ? c.file : "none");
    }
}

TEST_P(Records, OutlaysAndTheirJobs) {
    // Given with a time of day, which is not kept: the date reads back as "2024-05-07", and a
    // period of that one day finds the outlay.
    long long a = casestore::add_outlay(database::Stores::from_config().history(), {2024, 5, 7, 18, 30},
                                        "Salary Ivan", 300.0);
    long long b =
        casestore::add_outlay(database::Stores::from_config().history(), {2024, 5, 8}, "Gypsum", 20.5);
    long long c =
        casestore::add_outlay(database::Stores::from_config().history(), {2024, 4, 30}, "Rent", 1000);
    EXPECT_LT(a, b);
    auto day = casestore::get_outlays(database::Stores::from_config().history(),
                                      formats::DateTime{2024, 5, 7}, formats::DateTime{2024, 5, 7});
    ASSERT_EQ(day.size(), 1u);
    EXPECT_EQ(day[0].date, "2024-05-07");
    EXPECT_EQ(day[0].purpose, "Salary Ivan");
    EXPECT_EQ(day[0].amount, 300.0);
    auto all = casestore::get_outlays(database::Stores::from_config().history());
    ASSERT_EQ(all.size(), 3u);
    // The list is ordered by date with the newest first, not by insertion: 8 May, 7 May, 30 April,
    // although the April outlay was added last.
    EXPECT_EQ(all[0].id, b);
    EXPECT_EQ(all[2].id, c);

    long long inv = save_invoice();
    Sql db(env.history_path());
    // Marks the three jobs of this invoice as paid by the first outlay. The second invoice's jobs
    // are tied to the April outlay, so the deletion can be seen to touch only its own.
    db.rows("UPDATE technician_jobs SET is_paid_to_tech = 1, outlay_id = ? WHERE invoice_id = ?", {a, inv});
    long long other = save_invoice();
    db.rows("UPDATE technician_jobs SET is_paid_to_tech = 1, outlay_id = ? WHERE invoice_id = ?", {c, other});
    casestore::delete_outlay_record(database::Stores::from_config().history(), a);
    // Deleting an outlay takes the payment back: its jobs stay, but are unpaid again and linked to
    // no outlay, so they can be paid anew.
    EXPECT_EQ(db.rows("SELECT is_paid_to_tech, outlay_id FROM technician_jobs WHERE invoice_id = ?", {inv}),
              (Rows{{0, nullptr}, {0, nullptr}, {0, nullptr}}));
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM technician_jobs WHERE outlay_id = ?", {c}), Value(3));
    // An unknown id is accepted without an error and changes nothing: of the three outlays, the
    // two not deleted remain.
    casestore::delete_outlay_record(database::Stores::from_config().history(), 9999);
    EXPECT_EQ(casestore::get_outlays(database::Stores::from_config().history()).size(), 2u);
}

TEST_P(Records, DailyAgenda) {
    Sql db(env.history_path());
    // Row 1 qualifies by its try-in date alone and row 3 by its delivery date alone, with its
    // other dates NULL, so one matching date is enough and a missing one does not exclude the row.
    db.exec(
        "INSERT INTO invoices (id, patient, date_received, date_tryin, date_delivered, is_delivered) VALUES "
        "(1, 'Try-in today', '01.03.2024', '05.03.2024', NULL, 0), "
        "(2, 'Other days', '15.03.2024', '15.03.2024', '15.03.2024', 1), "
        "(3, 'Delivered today', NULL, NULL, '05.03.2024', 1), (4, 'No dates', NULL, NULL, NULL, 0)");
    auto agenda = casestore::get_daily_agenda(database::Stores::from_config().history(), "05.03.2024");
    std::vector<std::string> patients;
    for (const auto& e : agenda) patients.push_back(e.patient);
    // Sorted here because this test fixes which patients are listed, not the order in which they
    // come.
    std::sort(patients.begin(), patients.end());
    EXPECT_EQ(patients, (std::vector<std::string>{"Delivered today", "Try-in today"}));
    EXPECT_TRUE(casestore::get_daily_agenda(database::Stores::from_config().history(), "06.03.2024").empty());
}

// The queries that promise a neutral value give it when the store cannot be opened.
TEST_P(Records, NeutralValuesWhenTheStoreIsUnreadable) {
    fs::remove(env.history_path());
    // Removing the file alone would not do, since SQLite by default creates a missing database. A
    // directory under the same name cannot be opened as one.
    fs::create_directory(env.history_path());
    testing::internal::CaptureStdout();
    EXPECT_EQ(casestore::get_lab_notes(database::Stores::from_config().history(), 1), "");
    EXPECT_FALSE(casestore::mark_as_sent(database::Stores::from_config().history(), 1));
    EXPECT_TRUE(casestore::get_daily_agenda(database::Stores::from_config().history(), "05.03.2024").empty());
    EXPECT_EQ(casestore::get_internal_invoice_number(database::Stores::from_config().history(), 1), "???");
    EXPECT_TRUE(casestore::get_internal_numbers_map(database::Stores::from_config().history()).empty());
    StoreEnv::write_file(env.dir() / "salary_settings.json", R"({"history_num_mode": "internal"})");
    EXPECT_EQ(casestore::resolve_invoice_number(database::Stores::from_config().history(), 1, "240101100000"),
              "240101100000");
    std::string out = testing::internal::GetCapturedStdout();
    // Looks for each message anywhere in the output, so neither their order nor the error text
    // after them matters.
    for (const char* prefix :
         {"get_lab_notes error: ", "Error marking as sent: ", "Error fetching daily agenda: ",
          "Помилка генерації внутрішнього номера: ", "Помилка отримання мапи внутрішніх номерів: "})
        EXPECT_NE(out.find(prefix), std::string::npos) << prefix;
    // The filtered list has no neutral value: its error reaches the caller, who could otherwise
    // take a broken store for an empty one.
    EXPECT_THROW(casestore::get_filtered_history(database::Stores::from_config().history()), std::exception);
}

// Runs each test above once for each mode. The mode's name becomes part of the test's name, so it
// has to be unique and made of characters that gtest accepts there.
INSTANTIATE_TEST_SUITE_P(Modes, Records, ::testing::ValuesIn(modes()),
                         [](const auto& info) { return mode_name(info.param); });

}  // namespace
