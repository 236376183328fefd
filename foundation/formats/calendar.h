// calendar: the calendar months and the pages of a list that the screens count with, one rule each.
#pragma once

#include <cstddef>

#include "formats/formats.h"

namespace formats {

// Days of `month` (1..12) in `year`, by the Gregorian rules.
int days_in_month(int year, int month);

// A span of days, both bounds included.
struct Period {
    DateTime start;  // first day
    DateTime end;    // last day
    bool operator==(const Period&) const = default;
};

// What the bounds of a month keep of the time of day they were made from.
enum class MonthBounds { midnight, time_of_now };
// The calendar month of `now`, from its first to its last day.
Period month_of(const DateTime& now, MonthBounds bounds);
// The whole month `delta` months away from the month of `start` (across year ends), at 00:00.
Period shift_month(const DateTime& start, int delta);

// Pages of `rows` rows at `page_size` a page: 1 for none, else rounded up.
int page_count(std::size_t rows, int page_size);

}  // namespace formats
