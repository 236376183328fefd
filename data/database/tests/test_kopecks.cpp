// The kopecks of an amount (database::kopecks_sql in the stores' sums, database::kopecks in the
// program): rounded once on the exact binary value, ties to even (formats::round2's rule), alike in
// SQL and in C++, whatever the process's locale; the amounts as older peers store them.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>
#include <vector>

#include "database/queries.h"
#include "formats/record_values.h"
#include "store_env/store_env.h"

namespace {

using namespace casestore_test;

// Amounts around every power of two up to 2^43, with the exact ties of kopecks (.125, .375, ...),
// values just below and above a tie that is not exact (.005, .015, .675, .285) and their
// neighbours, both signs; and a run of thousandths.
std::vector<double> amounts() {
    std::vector<double> out;
    auto with_neighbours = [&](double v) {
        for (double x : {v, std::nextafter(v, 0.0), std::nextafter(v, 1e300)}) {
            out.push_back(x);
            out.push_back(-x);
        }
    };
    for (int power = -9; power < 43; ++power) {
        const double base = std::ldexp(1.0, power);
        with_neighbours(base);
        for (double fraction : {0.125, 0.375, 0.625, 0.875, 0.005, 0.015, 0.675, 0.285, 0.995})
            if (base >= 1.0) with_neighbours(base + fraction);
    }
    for (double v : {0.005, 0.015, 1.005, 2.675, 1.115, 0.285, 12345.67, 1234567.005, 8796093022207.99})
        with_neighbours(v);
    for (int i = 0; i <= 20000; ++i) out.push_back(i / 1000.0 - 10.0);
    return out;
}

TEST(Kopecks, SqlAndProgramRoundEveryAmountOnceAlikeInEveryLocale) {
    const fs::path dir = make_temp_dir();
    Sql db((dir / "amounts.db").string());
    db.exec("CREATE TABLE amounts (id INTEGER PRIMARY KEY, amount)");
    const std::vector<double> values = amounts();
    db.exec("BEGIN");
    for (std::size_t i = 0; i < values.size(); ++i)
        db.rows("INSERT INTO amounts (id, amount) VALUES (?, ?)", {static_cast<long long>(i), values[i]});
    db.exec("COMMIT");
    const std::string sql = "SELECT id, " + database::kopecks_sql("v") + " FROM (SELECT id, " +
                            database::stored_amount_sql("amount") + " AS v FROM amounts" +
                            database::ROWS_STEP + ") ORDER BY id";
    const std::string kept = std::setlocale(LC_NUMERIC, nullptr);
    for (const char* locale : {"C", "uk_UA.UTF-8"}) {
        SCOPED_TRACE(locale);
        if (!std::setlocale(LC_NUMERIC, locale)) {
            ADD_FAILURE() << "the locale " << locale << " is missing";
            continue;
        }
        std::vector<std::vector<database::Value>> rows;
        try {
            rows = db.rows(sql);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        std::setlocale(LC_NUMERIC, kept.c_str());
        ASSERT_EQ(rows.size(), values.size());
        int wrong = 0;
        for (const auto& row : rows) {
            const double v = values[static_cast<std::size_t>(row[0].as_int())];
            if (!row[1].is_int() || row[1].as_int() != database::kopecks(v))
                if (++wrong <= 5)
                    ADD_FAILURE() << formats::float_text(v) << " gives "
                                  << formats::stored_text(row[1].variant()) << " kopecks, not "
                                  << database::kopecks(v);
        }
        EXPECT_EQ(wrong, 0) << "of " << rows.size();
    }
    fs::remove_all(dir);
}

// Stored amounts as this program and older peers wrote them, and the kopecks each counts for.
struct Stored {
    const char* literal;  // SQL
    std::optional<long long> kopecks;
};

TEST(Kopecks, StoredAmountsCountAsTheNumbersTheyReadAs) {
    const Stored cases[] = {
        {"12345.67", 1234567},
        {"0.125", 12},
        {"0.375", 38},
        {"2.675", 267},
        {"1.005", 100},
        {"0.005", 1},
        {"0.0049", 0},
        {"-0.625", -62},
        {"-2.675", -267},
        {"7", 700},
        {"'12,3449'", 1234},
        {"'12,34'", 1234},
        {"' 7.625 '", 762},
        {"'-1,5'", -150},
        {"'100'", 10000},
        {"NULL", std::nullopt},
        {"'abc'", std::nullopt},
        {"''", std::nullopt},
        {"'1e5'", std::nullopt},
        {"1000000000000.125", 100000000000012},
        {"8796093022207.875", 879609302220788},
    };
    const fs::path dir = make_temp_dir();
    Sql db((dir / "stored.db").string());
    for (const Stored& c : cases) {
        SCOPED_TRACE(c.literal);
        const database::Value got = db.value("SELECT " + database::kopecks_sql("v") + " FROM (SELECT " +
                                             database::stored_amount_sql("a") + " AS v FROM (SELECT " +
                                             c.literal + " AS a)" + database::ROWS_STEP + ")");
        if (!c.kopecks) {
            EXPECT_TRUE(got.is_null()) << formats::stored_text(got.variant());
            continue;
        }
        ASSERT_TRUE(got.is_int()) << formats::stored_text(got.variant());
        EXPECT_EQ(got.as_int(), *c.kopecks);
    }
    fs::remove_all(dir);
}

// A sum as the engine's TOTAL gives it (a REAL holding whole kopecks) reads back exactly; beyond 2^43
// an amount counts as its hundredfold.
TEST(Kopecks, SumsReadBackExactly) {
    EXPECT_EQ(database::kopecks_of(database::Value(370370100000.0)), 370370100000);
    EXPECT_EQ(database::kopecks_of(database::Value(370370100000LL)), 370370100000);
    EXPECT_EQ(database::kopecks_of(database::Value()), 0);
    EXPECT_EQ(database::money_of(370370223486), 3703702234.86);
    EXPECT_EQ(database::kopecks(1e13), 1000000000000000);
    EXPECT_EQ(database::kopecks(std::nan("")), 0);
}

}  // namespace
