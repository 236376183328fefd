// The pure rules of the history screen: stages, sums, texts, periods, paging and card values.
#include "casebook/core/rules.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <regex>

#include "config/config.h"
#include "phrasebook/phrasebook.h"
#include "phrasebook/shade_line.h"

namespace casebook {

namespace {

// Packs the calendar day into one number whose order is the order of days: 15 March 2024 becomes
// 20240315. The time of day is left out, so two moments of one day compare as equal.
int day_key(const DateTime& d) { return d.year * 10000 + d.month * 100 + d.day; }

// The first `n` characters (code points) of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
    // Each pass takes one byte and then the trail bytes behind it, so the cut never falls inside a
    // character. A text shorter than `n` characters comes back whole. The result is a view into
    // `text` and lives no longer than it does.
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        ++i;
        while (i < text.size() && U8_IS_TRAIL(text[i])) ++i;
    }
    return text.substr(0, i);
}

const std::string& t(std::string_view key, std::string_view lang) { return phrasebook::get_t(key, lang); }

// A number as Python's float() reads a JSON value: numbers as they are, numeric texts parsed.
std::optional<double> number_of(const formats::json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return formats::parse_real(v.get<std::string>());
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    return std::nullopt;
}

// A reader of the usual stored technicians' list: an array of flat objects whose strings hold no
// escapes. It reads only the numbers the cost needs and checks the rest of the text as the JSON
// parser would; whatever it does not read exactly that way (escapes, nested values, NaN, numbers a
// double cannot hold, a repeated "qty" or "price", anything not well formed) makes it give up, and
// the text is then read by the parser.
class CostScan {
  public:
    explicit CostScan(std::string_view text) : s_(text) {}

    // Walks the text once, from the opening bracket to the last byte. An empty result means only
    // that the scan gave up, not that the cost is zero: an empty list `[]` gives an actual 0.
    std::optional<double> run() {
        if (!skip_ws() || s_[i_] != '[') return std::nullopt;
        ++i_;
        long long sum = 0;   // whole kopecks, each job rounded once
        // Once cleared it stays cleared, but the walk goes on, because a text malformed further
        // along must still be refused as a whole. With qty 2 and price 10 in the first entry and a
        // null qty in the second, the result is 20 whatever a third entry holds.
        bool adding = true;  // the first entry that cannot be read ends the sum
        if (!skip_ws()) return std::nullopt;
        if (s_[i_] == ']') {
            ++i_;
        } else {
            for (;;) {
                if (!skip_ws() || s_[i_] != '{') return std::nullopt;
                ++i_;
                // A missing key counts as 0, so an entry with no price adds nothing and the sum
                // goes on. Only a key that is present with an unreadable value empties the
                // optional and ends the sum.
                std::optional<double> qty = 0.0, price = 0.0;
                bool seen_qty = false, seen_price = false;
                if (!skip_ws()) return std::nullopt;
                if (s_[i_] == '}') {
                    ++i_;
                } else {
                    for (;;) {
                        std::string_view key;
                        if (!skip_ws() || !string(key) || !skip_ws() || s_[i_] != ':') return std::nullopt;
                        ++i_;
                        // Values under other keys are read too, since their text has to be well
                        // formed, and then dropped.
                        std::optional<double> value;
                        if (!skip_ws() || !scalar(value)) return std::nullopt;
                        if (key == "qty") {
                            // Which of two equal keys counts is left to the parser, so that both
                            // ways of reading give one answer.
                            if (seen_qty) return std::nullopt;
                            seen_qty = true;
                            qty = value;
                        } else if (key == "price") {
                            if (seen_price) return std::nullopt;
                            seen_price = true;
                            price = value;
                        }
                        if (!skip_ws()) return std::nullopt;
                        if (s_[i_] == ',') {
                            ++i_;
                            // The next pass demands a quoted key, so a comma right before the
                            // closing brace makes the scan give up.
                            continue;
                        }
                        if (s_[i_] != '}') return std::nullopt;
                        ++i_;
                        break;
                    }
                }
                if (adding && qty && price)
                    sum += database::kopecks(*qty * *price);
                else
                    adding = false;
                // From here a comma must lead to another object and a closing bracket ends the
                // list; anything else is not a list this scan reads.
                if (!skip_ws()) return std::nullopt;
                if (s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                if (s_[i_] != ']') return std::nullopt;
                ++i_;
                break;
            }
        }
        // The result is ignored because the end of the text is what is hoped for here; the test
        // below refuses anything left after the list.
        skip_ws();
        if (i_ != s_.size()) return std::nullopt;
        return database::money_of(sum);
    }

  private:
    // Skips JSON white space; false at the end of the text.
    bool skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
        // After true, `s_[i_]` is within the text, which is why the callers index it directly only
        // behind this check.
        return i_ < s_.size();
    }
    // Gives 0 past the end. A zero byte inside the text looks the same, so wherever the difference
    // matters the position is compared with the size as well.
    unsigned char at(std::size_t k) const { return k < s_.size() ? static_cast<unsigned char>(s_[k]) : 0; }

    // A string without escapes, its UTF-8 well formed; `out` is its text.
    bool string(std::string_view& out) {
        // Needs `i_` within the text. On success `i_` stands just behind the closing quote; on
        // failure it stays where the trouble was, which does no harm because the whole scan is
        // then dropped.
        if (s_[i_] != '"') return false;
        const std::size_t from = ++i_;
        for (;;) {
            const unsigned char c = at(i_);
            // Covers a string that is never closed, raw control characters, which JSON forbids
            // inside strings, and the backslash that starts an escape.
            if (i_ >= s_.size() || c < 0x20 || c == '\\') return false;
            if (c == '"') break;
            if (c < 0x80) {
                ++i_;
                continue;
            }
            // The well-formed sequences: no overlong forms, no surrogates, nothing above U+10FFFF.
            const auto window = static_cast<int32_t>(std::min<std::size_t>(s_.size() - i_, U8_MAX_LENGTH));
            // `length` serves U8_NEXT as an offset from the current byte: it starts at 0 and ends
            // as the number of bytes taken. The window is capped at the longest UTF-8 sequence, so
            // the 32-bit count holds for a text of any size. An ill-formed sequence is reported as
            // a negative `cp`.
            int32_t length = 0;
            UChar32 cp = 0;
            U8_NEXT(s_.data() + i_, length, window, cp);
            if (cp < 0) return false;
            i_ += static_cast<std::size_t>(length);
        }
        // A view into the scanned text, not a copy.
        out = s_.substr(from, i_ - from);
        ++i_;
        return true;
    }

    // Does not look at what follows the word. In `trueish` the word matches, and the caller then
    // finds `i` where only a comma or a closing brace may stand, and gives up.
    bool word(std::string_view w) {
        if (s_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }

    // A string, number, true, false or null; `value` is what the cost reads from it (nothing for
    // null, for a text that is not a number).
    bool scalar(std::optional<double>& value) {
        // Two outcomes must be kept apart: false gives up the scan, while true with an empty
        // `value` is a well-formed value that holds no number and merely ends the sum. An opening
        // brace or bracket falls through to `number`, which refuses it, so nested values go to the
        // parser.
        const char c = s_[i_];
        if (c == '"') {
            std::string_view text;
            if (!string(text)) return false;
            value = formats::parse_real(text);
            return true;
        }
        // The comma expression sets `value` only when the word has matched, and then yields true.
        if (c == 't') return word("true") && (value = 1.0, true);
        if (c == 'f') return word("false") && (value = 0.0, true);
        if (c == 'n') return word("null") && (value = std::nullopt, true);
        return number(value);
    }

    // A number as JSON writes it; whole numbers of up to 18 digits are read as integers (as the
    // parser reads them, so "-0" is 0), the others as the nearest double.
    bool number(std::optional<double>& value) {
        // Checks the JSON grammar by hand first and converts afterwards, because the conversion
        // routines accept forms that JSON does not.
        const std::size_t from = i_;
        const bool negative = at(i_) == '-';
        if (negative) ++i_;
        const std::size_t digits_from = i_;
        // A leading zero must stand alone. For `012` the number ends after the 0, and the caller
        // gives up on meeting the 1.
        if (at(i_) == '0') {
            ++i_;
        } else if (at(i_) >= '1' && at(i_) <= '9') {
            while (at(i_) >= '0' && at(i_) <= '9' && i_ < s_.size()) ++i_;
        } else {
            return false;
        }
        const std::size_t int_digits = i_ - digits_from;
        bool whole = true;
        if (at(i_) == '.' && i_ < s_.size()) {
            whole = false;
            ++i_;
            // JSON wants at least one digit after the point, so `5.` is refused; the exponent
            // below is held to the same rule.
            if (!(at(i_) >= '0' && at(i_) <= '9') || i_ >= s_.size()) return false;
            while (at(i_) >= '0' && at(i_) <= '9' && i_ < s_.size()) ++i_;
        }
        if ((at(i_) == 'e' || at(i_) == 'E') && i_ < s_.size()) {
            whole = false;
            ++i_;
            if ((at(i_) == '+' || at(i_) == '-') && i_ < s_.size()) ++i_;
            if (!(at(i_) >= '0' && at(i_) <= '9') || i_ >= s_.size()) return false;
            while (at(i_) >= '0' && at(i_) <= '9' && i_ < s_.size()) ++i_;
        }
        // Eighteen digits always fit a `long long`, so the loop below cannot overflow. A longer
        // whole number takes the floating-point way.
        if (whole && int_digits <= 18) {
            long long n = 0;
            for (std::size_t k = digits_from; k < i_; ++k) n = n * 10 + (s_[k] - '0');
            value = static_cast<double>(negative ? -n : n);
            return true;
        }
        double d = 0.0;
        // Starts at `from` so that the minus sign is included. `from_chars` pays no heed to the
        // locale, so the decimal point is a point everywhere.
        const auto res = std::from_chars(s_.data() + from, s_.data() + i_, d);
        // A number out of the range of a double, such as `1e999`, is reported through `ec` and
        // sends the text to the parser.
        if (res.ec != std::errc() || res.ptr != s_.data() + i_ || !std::isfinite(d)) return false;
        value = d;
        return true;
    }

    // Not owned: the scanned text must outlive the scan and the views taken from it.
    std::string_view s_;
    // The next byte to read. It only moves forward, so an object of this class serves for one run.
    std::size_t i_ = 0;
};

// The cost read from the parsed list: the reference for the scan above, and the reader of every
// text the scan leaves.
double tech_data_cost_parsed(std::string_view tech_data) {
    long long sum = 0;  // whole kopecks, each job rounded once
    if (tech_data.empty()) return 0.0;
    // Text that does not parse, or whose top value is not an array, costs 0 rather than being an
    // error.
    auto list = formats::parse_json(tech_data);
    if (!list || !list->is_array()) return 0.0;
    // The first entry that cannot be read ends the sum; what was added before it stays.
    for (const auto& entry : *list) {
        // An entry that is not an object ends the sum just as an unreadable number does.
        if (!entry.is_object()) break;
        // The defaults and the stopping rule match those of `CostScan::run`; a change to one must
        // be made in the other, or the cost would depend on which of them read the text.
        auto qty = entry.contains("qty") ? number_of(entry["qty"]) : std::optional<double>(0.0);
        auto price = entry.contains("price") ? number_of(entry["price"]) : std::optional<double>(0.0);
        if (!qty || !price) break;
        sum += database::kopecks(*qty * *price);
    }
    return database::money_of(sum);
}

// Tries the scan first and parses only when it gives up. The test is on the optional, not on the
// number, so a scanned sum of 0 is final and is not read a second time.
double tech_data_cost(std::string_view tech_data) {
    if (tech_data.empty()) return 0.0;
    if (auto sum = CostScan(tech_data).run()) return *sum;
    return tech_data_cost_parsed(tech_data);
}

// Reads the cost out of a written line such as `Name (crown x2 @150.5) + Name (inlay x1)`. The
// first part gives 2 × 150.5 = 301; the second has no price and adds nothing. Unlike the stored
// list, a part that cannot be read is skipped and the sum goes on.
double legacy_cost(std::string_view technician) {
    // Static, so the expression is compiled once and not for each row. Group 3 is the quantity and
    // group 4 the price, which is optional.
    static const std::regex part_form(R"(^(.*?)\s*\((.*?)\s*x(\d+)(?:\s*@([\d\.]+))?\)$)");
    long long sum = 0;  // whole kopecks, each job rounded once
    std::string text(technician);
    std::size_t from = 0;
    // `from` may equal the size when the text ends in the separator; the last part is then empty
    // and matches nothing.
    while (from <= text.size()) {
        std::size_t plus = text.find(" + ", from);
        std::string part =
            formats::trim(text.substr(from, plus == std::string::npos ? std::string::npos : plus - from));
        std::smatch m;
        if (std::regex_match(part, m, part_form) && m[4].matched) {
            auto qty = formats::parse_real(m[3].str());
            auto price = formats::parse_real(m[4].str());
            if (qty && price) sum += database::kopecks(*qty * *price);
        }
        if (plus == std::string::npos) break;
        // Steps over the three characters of the separator. A plus without a space on both sides
        // does not divide parts.
        from = plus + 3;
    }
    return database::money_of(sum);
}

}  // namespace

// ---- Stages ----------------------------------------------------------------------------------

std::string_view stage_name(DeliveryStage stage) {
    switch (stage) {
        case DeliveryStage::pending:
            return "pending";
        case DeliveryStage::received:
            return "received";
        case DeliveryStage::tryin:
            return "tryin";
        case DeliveryStage::delivery:
            return "delivery";
        case DeliveryStage::delivered:
            return "delivered";
    }
    // Reached only by a value outside the enumeration.
    return "pending";
}

// The reverse of `stage_name`, found by comparing with its results, so the spelling is kept in one
// place. The match is exact and case counts. A new stage has to be added to this list too, or its
// name will not be found.
std::optional<DeliveryStage> stage_from_name(std::string_view name) {
    for (auto s : {DeliveryStage::pending, DeliveryStage::received, DeliveryStage::tryin,
                   DeliveryStage::delivery, DeliveryStage::delivered})
        if (stage_name(s) == name) return s;
    return std::nullopt;
}

std::optional<DateTime> parse_stage_date(std::string_view text) {
    std::string trimmed = formats::trim(text);
    if (trimmed.empty()) return std::nullopt;
    // Ten characters are the length of both forms below, so a time after the date is cut off:
    // `2024-03-15 10:30` is read as 15 March 2024.
    std::string_view head = first_chars(trimmed, 10);
    if (auto d = formats::parse_date(head, "%d.%m.%Y")) return d;
    return formats::parse_date(head, "%Y-%m-%d");
}

// Tests the stages from the last to the first, so the furthest one reached wins. With today 15
// March, received on the 10th, try-in on the 15th and delivery on the 20th, the result is `tryin`.
// A delivery date that has passed gives `delivery` only; `delivered` comes from the flag alone.
DeliveryStage classify_delivery_stage(std::string_view date_received, std::string_view date_tryin,
                                      std::string_view date_delivered, int is_delivered,
                                      const DateTime& today) {
    if (is_delivered == 1) return DeliveryStage::delivered;
    auto reached = [&](std::string_view text) {
        auto d = parse_stage_date(text);
        // The day itself counts as reached. An empty or unreadable date never does, so the row
        // falls back to an earlier stage.
        return d && day_key(today) >= day_key(*d);
    };
    if (reached(date_delivered)) return DeliveryStage::delivery;
    if (reached(date_tryin)) return DeliveryStage::tryin;
    if (reached(date_received)) return DeliveryStage::received;
    return DeliveryStage::pending;
}

DeliveryStage stage_of(const HistoryRow& row, const DateTime& today) {
    return classify_delivery_stage(row.date_received, row.date_tryin, row.date_delivered, row.is_delivered,
                                   today);
}

bool stage_matches(const HistoryRow& row, const StageFilter& filter, const DateTime& today) {
    // An empty filter lets every row through without working out its stage.
    return !filter || stage_of(row, today) == *filter;
}

database::FinancialSummary summary_from_rows(const std::vector<HistoryRow>& rows, const StageFilter& filter,
                                             const DateTime& today) {
    // Whole kopecks of each amount, summed as integers, as the stores' sums are.
    long long paid = 0, unpaid = 0, discounts = 0, surcharges = 0;
    // Only rows passing the stage filter count. State 1 puts the whole total under paid, state 2
    // splits it, and any other value leaves it all unpaid. A total of 100 with 30 paid in state 2
    // adds 30 to paid and 70 to unpaid.
    for (const auto& row : rows) {
        if (!stage_matches(row, filter, today)) continue;
        const long long total = database::kopecks(row.total);
        if (row.paid == 1) {
            paid += total;
        } else if (row.paid == 2) {
            paid += database::kopecks(row.paid_amount);
            unpaid += total - database::kopecks(row.paid_amount);
        } else {
            unpaid += total;
        }
        // One field holds both kinds, told apart by sign: a discount of -50 is a surcharge and
        // adds 50 to `surcharges`. Discounts and surcharges therefore never cancel each other out.
        const long long discount = database::kopecks(row.discount);
        if (discount > 0)
            discounts += discount;
        else if (discount < 0)
            surcharges -= discount;
    }
    return {database::money_of(paid), database::money_of(unpaid), database::money_of(discounts),
            database::money_of(surcharges)};
}

// ---- Texts -----------------------------------------------------------------------------------

std::string format_money(double value) {
    if (!std::isfinite(value)) return "0";
    // The form follows the kopecks the value holds, not the float's last bits.
    const long long kopecks = database::kopecks(value);
    // Catches amounts that round to nothing, such as -0.001, so that no minus sign is shown before
    // a zero.
    if (kopecks == 0) return "0";
    // 1500 is 150000 kopecks, divisible by 100, and is shown without decimals; 1500.5 is 150050
    // kopecks and gets two.
    return formats::grouped(database::money_of(kopecks), kopecks % 100 == 0 ? 0 : 2);
}

std::string format_date_for_display(const DateTime& date, std::string_view tooth_system,
                                    std::string_view lang) {
    // The year is written in full, never zero-filled.
    std::string year = std::to_string(date.year);
    // The US form puts the month first and takes its name from the English list whatever `lang`
    // is; the other form puts the day first and uses the names of `lang`.
    if (tooth_system == "US")
        return formats::format_date(date, "%b %d, ", phrasebook::get_list("months", "en")) + year;
    return formats::format_date(date, "%d %b ", phrasebook::get_list("months", lang)) + year;
}

std::string format_shade_phrasebook(std::string_view stored, std::string_view lang) {
    return phrasebook::shade_line(stored, lang);
}

// ---- Periods ---------------------------------------------------------------------------------

bool is_current_month(const Period& period, const DateTime& now) {
    // Both ends have to fall on the days of the month around `now`, so a shorter span within the
    // current month does not count. Times of day are ignored.
    Period month = month_of(now);
    return day_key(period.start) == day_key(month.start) && day_key(period.end) == day_key(month.end);
}

// ---- Paging ----------------------------------------------------------------------------------

int page_after(std::string_view action, int page, std::size_t rows, int page_size) {
    // Pages count from 1. An unknown action, or a step past either end, returns the page
    // unchanged.
    int total = page_count(rows, page_size);
    if (action == "first") return 1;
    if (action == "prev" && page > 1) return page - 1;
    if (action == "next" && page < total) return page + 1;
    if (action == "last") return total;
    return page;
}

std::string page_label(int page, std::size_t rows, int page_size) {
    return std::to_string(page) + " / " + std::to_string(page_count(rows, page_size));
}

// Gives a half-open range of row indexes. Page 3 of 45 rows with 20 to a page is 40 to 45. A page
// past the last gives an empty range at the end of the rows, and a page below 1 is taken as the
// first.
std::pair<std::size_t, std::size_t> page_slice(int page, std::size_t rows, int page_size) {
    std::size_t first = static_cast<std::size_t>(std::max(page - 1, 0)) * page_size;
    first = std::min(first, rows);
    return {first, std::min(first + page_size, rows)};
}

// ---- Table rows ------------------------------------------------------------------------------

std::optional<double> tech_list_cost_scanned(std::string_view tech_data) { return CostScan(tech_data).run(); }
// Passes the scan by. Wherever `tech_list_cost_scanned` yields a value, this must yield the same
// one.
double tech_list_cost_parsed(std::string_view tech_data) { return tech_data_cost_parsed(tech_data); }

// The written technician line is read only when the list comes to 0, which includes a list that is
// readable but has no prices.
double technicians_cost(std::string_view tech_data, std::string_view technician) {
    double cost = tech_data_cost(tech_data);
    if (cost == 0.0 && !technician.empty() && technician != "N/A") cost = legacy_cost(technician);
    return cost;
}

// Keeps what stands before the first parenthesis, so `Name (crown x2) + Name (inlay x1)` is shown
// as `Name`. Nothing before the parenthesis gives a dash.
std::string technician_text(std::string_view technician) {
    if (technician.empty()) return "-";
    if (auto paren = technician.find('('); paren != std::string_view::npos) {
        std::string name = formats::trim(technician.substr(0, paren));
        return name.empty() ? "-" : name;
    }
    return technician == "N/A" ? "-" : std::string(technician);
}

std::string shown_number(const HistoryRow& row, std::string_view num_mode,
                         const InternalNumbers* internal_numbers) {
    // Falls back to the invoice number in any other mode, when no table of internal numbers was
    // passed, and when the table has no entry for this row.
    if (num_mode == "internal" && internal_numbers) {
        auto it = internal_numbers->find(row.id);
        if (it != internal_numbers->end()) return casestore::format_internal_number(it->second);
    }
    return row.invoice_num;
}

RowTexts row_texts(const HistoryRow& row, const RowContext& cx) {
    RowTexts r;
    r.stage = stage_of(row, cx.today);
    r.number = shown_number(row, cx.num_mode, cx.internal_numbers);
    r.bold_number = row.is_delivered == 1;

    std::string_view date_head = first_chars(row.date, 10);
    auto invoice_day = formats::parse_date(date_head, "%Y-%m-%d");
    // A date that cannot be read is shown as its first ten characters instead of being lost.
    r.date = invoice_day ? format_date_for_display(*invoice_day, cx.tooth_system, cx.lang)
                         : std::string(date_head);
    // The pairs hold pointers to the row's texts, so nothing is copied. Dates that are empty or
    // unreadable leave no entry, hence `stage_dates` may hold from none to three, in the order of
    // the stages.
    for (auto [text, stage] : {std::pair{&row.date_received, DeliveryStage::received},
                               std::pair{&row.date_tryin, DeliveryStage::tryin},
                               std::pair{&row.date_delivered, DeliveryStage::delivery}})
        if (auto d = parse_stage_date(*text))
            r.stage_dates.emplace_back(stage, format_date_for_display(*d, cx.tooth_system, cx.lang));

    r.clinic = row.clinic;
    std::replace(r.clinic.begin(), r.clinic.end(), '_', ' ');
    r.doctor = row.doctor.empty() ? "-" : row.doctor;
    r.patient = config::fix_mangled_string(row.patient);
    r.technician = technician_text(row.technician);

    r.expenses = row.expenses > 0 ? format_money(row.expenses) : "-";
    // The sign picks the kind, as in `summary_from_rows`. The mark is written here, so a surcharge
    // is negated before formatting and does not get a second sign.
    if (row.discount > 0) {
        r.adjustment = Adjustment::discount;
        r.adjustment_text = "- " + format_money(row.discount);
    } else if (row.discount < 0) {
        r.adjustment = Adjustment::surcharge;
        r.adjustment_text = "+ " + format_money(-row.discount);
    } else {
        r.adjustment_text = "-";
    }
    r.total = format_money(row.total);

    double cost = technicians_cost(row.tech_data, row.technician);
    std::string tech_trimmed = formats::trim(row.technician);
    // A technician is named but no cost was found in the list or the line. The salary is then
    // shown as percent-based and the net profit as still to be calculated, rather than as a figure
    // that leaves the salary out.
    bool percent_based = cost == 0.0 && !tech_trimmed.empty() && tech_trimmed != "N/A" && tech_trimmed != "-";
    // The row's own currency goes before that of the screen.
    const std::string& cur = !row.currency.empty() ? row.currency : cx.currency;
    const std::string& lang = cx.lang;
    std::vector<std::string> lines{t("tooltip_invoice_total", lang) + " " + cur + " " + r.total};
    std::string expenses_line =
        t("tooltip_materials_exp", lang) + " -" + cur + " " + format_money(row.expenses);
    const std::string separator =
        "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500";
    if (percent_based) {
        lines.push_back(t("tooltip_tech_salary", lang) + " " + t("tooltip_percent_based", lang));
        if (row.expenses > 0) lines.push_back(expenses_line);
        lines.push_back(separator);
        lines.push_back(t("tooltip_net_profit", lang) + " " + t("tooltip_calc_required", lang));
    } else {
        lines.push_back(t("tooltip_tech_salary", lang) + " -" + cur + " " + format_money(cost));
        if (row.expenses > 0) lines.push_back(expenses_line);
        lines.push_back(separator);
        // The subtraction is done in whole kopecks, so the result carries no float error: 100 less
        // 30.50 less 9.25 is 10000 - 3050 - 925 = 6025, or 60.25. It may be negative.
        lines.push_back(
            t("tooltip_net_profit", lang) + " " + cur + " " +
            format_money(database::money_of(database::kopecks(row.total) - database::kopecks(cost) -
                                            database::kopecks(row.expenses))));
    }
    // The line break goes before each line but the first, so the tooltip does not end in an empty
    // line.
    for (const auto& line : lines) r.total_tooltip += (r.total_tooltip.empty() ? "" : "\n") + line;
    return r;
}

// ---- Cards and filter decisions ------------------------------------------------------------------

std::map<std::string, std::string> card_texts(const CardInputs& in) {
    const auto& s = in.summary;
    // In whole kopecks, so that a card less the outlays is exact too.
    long long paid = database::kopecks(s.paid);
    // Taken before the outlays come off `paid`, or they would be subtracted twice. With 100 paid,
    // 50 unpaid, 30 of outlays and both options on, the cards show 70 and 120.
    long long total = paid + database::kopecks(s.unpaid);
    const long long outlays = database::kopecks(in.outlays);
    // With a search active the outlays are not subtracted, whatever the two options say.
    if (in.search_empty && in.subtract_from_paid) paid -= outlays;
    if (in.search_empty && in.subtract_from_total) total -= outlays;
    const std::pair<const char*, std::string> values[] = {
        {"paid", in.currency + " " + format_money(database::money_of(paid))},
        {"unpaid", in.currency + " " + format_money(s.unpaid)},
        {"discount", in.currency + " " + format_money(s.discounts)},
        {"surcharge", "+" + in.currency + " " + format_money(s.surcharges)},
        {"outlays", in.currency + " " + format_money(in.outlays)},
        {"all", in.currency + " " + format_money(database::money_of(total))},
    };
    std::map<std::string, std::string> out;
    for (const auto& [key, text] : values) {
        // A hidden card keeps its key and gets the mark in place of the amount, so the map has the
        // same six keys in every case.
        bool hidden = std::find(in.hidden_keys.begin(), in.hidden_keys.end(), key) != in.hidden_keys.end();
        out[key] = hidden ? HIDDEN_MARK : text;
    }
    return out;
}

bool outlays_boxes_usable(bool all_time, std::string_view search, const StageFilter& stage,
                          const Period& period, const DateTime& now) {
    // All four conditions must hold. A search of spaces alone counts as no search.
    return !all_time && formats::trim(search).empty() && !stage && is_current_month(period, now);
}

ReportButtons report_buttons(const std::vector<HistoryRow>& rows, const StageFilter& stage,
                             const std::vector<std::string>& hidden_keys, const DateTime& today) {
    ReportButtons b;
    b.report_visible = std::find(hidden_keys.begin(), hidden_keys.end(), "reportbtn") == hidden_keys.end();
    // Sets, so a name repeated over many rows counts once. Rows with an empty doctor or clinic add
    // no name and so do not spoil an otherwise single one.
    std::set<std::string> doctors, clinics;
    bool any = false;
    for (const auto& row : rows) {
        if (!stage_matches(row, stage, today)) continue;
        any = true;
        if (!row.doctor.empty()) doctors.insert(row.doctor);
        if (!row.clinic.empty()) clinics.insert(row.clinic);
    }
    // Sending needs one doctor and one clinic over all the rows that pass the filter, and is
    // offered only while the report button itself is visible. Otherwise both names keep their
    // defaults.
    if (b.report_visible && any && doctors.size() == 1 && clinics.size() == 1) {
        b.send_visible = true;
        b.doctor = *doctors.begin();
        b.clinic = *clinics.begin();
    }
    return b;
}

// The same decision from figures already gathered. No filter is applied here, so `rows` and the
// two names have to describe the filtered rows, and a name is to be given only when it is the sole
// one.
ReportButtons report_buttons(long long rows, const std::optional<std::string>& sole_doctor,
                             const std::optional<std::string>& sole_clinic,
                             const std::vector<std::string>& hidden_keys) {
    ReportButtons b;
    b.report_visible = std::find(hidden_keys.begin(), hidden_keys.end(), "reportbtn") == hidden_keys.end();
    if (b.report_visible && rows > 0 && sole_doctor && sole_clinic) {
        b.send_visible = true;
        b.doctor = *sole_doctor;
        b.clinic = *sole_clinic;
    }
    return b;
}

std::string_view number_header_key(std::string_view num_mode) {
    return num_mode == "internal" ? "table_inv_internal" : "table_inv";
}

// Anything but "external" turns into "external", so an unknown or empty mode lands on a known one.
std::string toggled_num_mode(std::string_view num_mode) {
    return num_mode == "external" ? "internal" : "external";
}

}  // namespace casebook
