// The shown discount's SQL (database::shown_discount_sql) rounds a figure to cents as formats::round2
// does, on the exact binary value with ties to even, in every band of its integer arithmetic and
// whatever the process's locale (the program runs under the user's, where a decimal point may be a
// comma).
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>
#include <vector>

#include "database/queries.h"
#include "store_env/store_env.h"

namespace {

using namespace casestore_test;

// The figures around every power of two the arithmetic's bands start at, with the exact ties of
// cents (.125, .375, ...), values just below and above a tie that is not exact (.005, .015, .675)
// and their neighbours, both signs.
std::vector<double> figures() {
    std::vector<double> out;
    for (int power = -9; power < 43; ++power) {
        const double base = std::ldexp(1.0, power);
        std::vector<double> near = {base};
        if (base >= 1.0)
            for (double fraction : {0.125, 0.375, 0.625, 0.875, 0.005, 0.015, 0.675, 0.995})
                near.push_back(base + fraction);
        for (double v : near)
            for (double x : {v, std::nextafter(v, 0.0), std::nextafter(v, 1e300)}) {
                out.push_back(x);
                out.push_back(-x);
            }
    }
    for (double v : {0.005, 0.015, 1.005, 2.675, 0.125, 0.375, 1234567.005, 8796093022207.99})
        for (double x : {v, std::nextafter(v, 0.0), std::nextafter(v, 1e300)}) {
            out.push_back(x);
            out.push_back(-x);
        }
    // Beyond 2^43, where cents no longer matter, a whole number stays as it is.
    out.push_back(1e13);
    out.push_back(-1e13);
    return out;
}

TEST(ShownDiscountFigure, CentsAreRound2OfTheExactValueInEveryBandAndLocale) {
    const fs::path dir = make_temp_dir();
    Sql db((dir / "figures.db").string());
    db.exec("CREATE TABLE invoices (id INTEGER PRIMARY KEY, total REAL, discount REAL)");
    db.exec("CREATE TABLE invoice_items (id INTEGER PRIMARY KEY, invoice_id INTEGER, total_item REAL)");
    // Invoices without items show their stored discount, rounded.
    const std::vector<double> values = figures();
    db.exec("BEGIN");
    for (std::size_t i = 0; i < values.size(); ++i)
        db.rows("INSERT INTO invoices (id, total, discount) VALUES (?, 0, ?)",
                {static_cast<long long>(i), values[i]});
    db.exec("COMMIT");
    const std::string kept = std::setlocale(LC_NUMERIC, nullptr);
    for (const char* locale : {"C", "uk_UA.UTF-8"}) {
        SCOPED_TRACE(locale);
        if (!std::setlocale(LC_NUMERIC, locale)) {
            ADD_FAILURE() << "the locale " << locale << " is missing";
            continue;
        }
        std::vector<std::vector<database::Value>> rows;
        try {
            rows = db.rows("SELECT id, " + database::shown_discount_sql() + " FROM invoices ORDER BY id");
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        std::setlocale(LC_NUMERIC, kept.c_str());
        ASSERT_EQ(rows.size(), values.size());
        int wrong = 0;
        for (const auto& row : rows) {
            const double v = values[static_cast<std::size_t>(row[0].as_int())];
            const double expected = std::abs(v) < 0.005 ? 0.0 : formats::round2(v);
            if (row[1].real_or(-1e300) != expected && ++wrong <= 5)
                ADD_FAILURE() << formats::float_text(v) << " shows "
                              << formats::float_text(row[1].real_or(-1e300)) << ", not "
                              << formats::float_text(expected);
        }
        EXPECT_EQ(wrong, 0) << "of " << rows.size();
    }
    fs::remove_all(dir);
}

}  // namespace
