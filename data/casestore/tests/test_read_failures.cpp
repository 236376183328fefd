// The two forms of the history store's neutral reads: `read_X` throws the store's error, `get_X`
// prints its line and gives its neutral value.
#include <gtest/gtest.h>

#include <functional>

#include "casestore/casestore.h"
#include "store_env/store_env.h"

using namespace casestore_test;

namespace {

class ReadFailures : public ::testing::TestWithParam<Mode> {
  protected:
    // Built anew for each test from the mode it runs in, so the file destroyed below belongs to
    // that test alone.
    StoreEnv env{GetParam()};
};

TEST_P(ReadFailures, EachReaderThrowsWhereItsNeutralFormPrintsAndGivesWay) {
    const auto history = env.stores().history();
    casestore::init_casestore(history, true);
    {
        // The handle lives only in this block, so it is gone before the file under it is replaced.
        Sql db(env.history_path());
        db.exec(
            "INSERT INTO invoices (id, invoice_num, date, clinic, patient, total, date_tryin, lab_notes) "
            "VALUES (4, 'N4', '2024-03-01 10:00', 'Smile', 'Ann', 100, '05.03.2024', 'check the bite')");
        db.exec("INSERT INTO internal_numbers VALUES (4, 7)");
    }
    // Readable: both forms give the same.
    EXPECT_EQ(casestore::read_lab_notes(history, 4), "check the bite");
    EXPECT_EQ(casestore::read_internal_numbers_map(history), (std::map<long long, std::string>{{4, "007"}}));
    EXPECT_EQ(casestore::read_internal_invoice_number(history, 4), "007");
    ASSERT_EQ(casestore::read_daily_agenda(history, "05.03.2024").size(), 1u);

    // The store is now a file of plain text: it exists, but SQLite cannot read it as a database.
    // This has to follow the readable checks, which need the real rows.
    fs::remove(env.history_path());
    StoreEnv::write_file(env.history_path(), "Invoices were kept in the blue folder until March.\n");

    struct Case {
        const char* name;
        std::function<void()> read;
        std::function<bool()> neutral;
        const char* line;
    };
    const Case cases[] = {
        {"lab notes", [&] { casestore::read_lab_notes(history, 4); },
         [&] { return casestore::get_lab_notes(history, 4).empty(); }, "get_lab_notes error: "},
        {"numbers map", [&] { casestore::read_internal_numbers_map(history); },
         [&] { return casestore::get_internal_numbers_map(history).empty(); },
         "Помилка отримання мапи внутрішніх номерів: "},
        {"internal number", [&] { casestore::read_internal_invoice_number(history, 4); },
         [&] { return casestore::get_internal_invoice_number(history, 4) == "???"; },
         "Помилка генерації внутрішнього номера: "},
        {"daily agenda", [&] { casestore::read_daily_agenda(history, "05.03.2024"); },
         [&] { return casestore::get_daily_agenda(history, "05.03.2024").empty(); },
         "Error fetching daily agenda: "},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(fails_with_store_error(c.read)) << c.name;
        // Capturing starts after the throwing form has run, so the output checked is that of the
        // neutral form alone.
        testing::internal::CaptureStdout();
        const bool neutral = c.neutral();
        // Capturing ends before the expectations, as their failure messages would otherwise be
        // swallowed with the output.
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(neutral) << c.name;
        // A result of 0 from rfind with position 0 means that the output starts with the line; the
        // error text after it is left open.
        EXPECT_EQ(out.rfind(c.line, 0), 0u) << c.name << ": " << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ReadFailures, ::testing::ValuesIn(modes()),
                         [](const auto& info) { return mode_name(info.param); });

}  // namespace
