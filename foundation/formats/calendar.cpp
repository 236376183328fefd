/*
 * Builds calendar months and page counts. Month ends come from days_in_month, and shift_month
 * moves a zero-based month index before handing over to month_of.
 */
#include "formats/calendar.h"

namespace formats {
namespace {

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

int days_in_month(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

Period month_of(const DateTime& now, MonthBounds bounds) {
    DateTime first = bounds == MonthBounds::midnight ? DateTime{now.year, now.month, 1} : now;
    first.day = 1;
    DateTime last = first;
    last.day = days_in_month(now.year, now.month);
    return {first, last};
}

Period shift_month(const DateTime& start, int delta) {
    const int k = start.month - 1 + delta;
    // The negative branch rounds down, so months before January borrow a year: January with delta
    // -1 gives k = -1, year - 1 and month 12.
    const int year = start.year + (k >= 0 ? k / 12 : -((11 - k) / 12));
    const int month = ((k % 12) + 12) % 12 + 1;
    return month_of(DateTime{year, month, 1}, MonthBounds::midnight);
}

int page_count(std::size_t rows, int page_size) {
    if (rows == 0 || page_size <= 0) return 1;
    return static_cast<int>((rows + page_size - 1) / page_size);
}

}  // namespace formats
