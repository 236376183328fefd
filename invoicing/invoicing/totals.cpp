#include "invoicing/totals.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "formats/typed_number.h"
#include "invoicing/records.h"

namespace invoicing {
namespace {

std::string comma_to_point(std::string text) {
    std::replace(text.begin(), text.end(), ',', '.');
    return text;
}

}  // namespace

std::optional<double> read_amount(const formats::json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return formats::parse_real(comma_to_point(value.get<std::string>()));
    return std::nullopt;
}

double subtotal_of(const std::vector<InvoiceItem>& items) {
    double sum = 0.0;
    for (const InvoiceItem& item : items) sum += item.total;
    return sum;
}

namespace {

// The parts of a discount text by its rule: the sign first, the "%" last, the number between.
struct DiscountParts {
    bool surcharge = false;
    bool percent = false;
    std::string number;
};

DiscountParts discount_parts(std::string_view discount_text) {
    DiscountParts parts;
    parts.number = formats::trim(discount_text);
    if (!parts.number.empty() && (parts.number.front() == '+' || parts.number.front() == '-')) {
        parts.surcharge = parts.number.front() == '+';
        parts.number.erase(0, 1);
    }
    if (!parts.number.empty() && parts.number.back() == '%') {
        parts.percent = true;
        parts.number.pop_back();
    }
    return parts;
}

// A discount's number may carry as many decimals as a stored figure needs.
constexpr int any_decimals = std::numeric_limits<int>::max();

// What the discount text changes the subtotal by (negative a discount), nullopt when it reads as no
// number. An empty text changes nothing.
std::optional<double> adjustment_of(double subtotal, std::string_view discount_text) {
    if (formats::trim(discount_text).empty()) return 0.0;
    const DiscountParts parts = discount_parts(discount_text);
    const std::optional<double> number = formats::read_decimal(parts.number, any_decimals);
    if (!number) return std::nullopt;
    // A percentage reads its number as an amount does: "10,5%" is 10.5 %.
    const double amount = parts.percent ? subtotal * (*number / 100.0) : *number;
    return parts.surcharge ? amount : -amount;
}

}  // namespace

DiscountFault discount_fault(std::string_view discount_text) {
    if (discount_reads(discount_text)) return DiscountFault::none;
    const DiscountParts parts = discount_parts(discount_text);
    if (parts.number.find_first_of("+-") != std::string::npos) return DiscountFault::sign_place;
    if (parts.number.find('%') != std::string::npos) return DiscountFault::percent_place;
    return DiscountFault::number;
}

bool discount_reads(std::string_view discount_text) { return adjustment_of(0.0, discount_text).has_value(); }

double final_total(double subtotal, std::string_view discount_text) {
    return formats::round2(subtotal + adjustment_of(subtotal, discount_text).value_or(0.0));
}

std::optional<double> read_expenses(std::string_view text) {
    if (formats::trim(text).empty()) return 0.0;
    return formats::read_decimal(text, 2);
}

double get_final_total_value(const std::vector<InvoiceItem>& items, std::string_view discount_text) {
    return final_total(subtotal_of(items), discount_text);
}

TotalTexts total_texts(double subtotal, double final, const std::string& currency) {
    TotalTexts out;
    out.shown_total = final > 0 ? final : 0.0;
    const double difference = formats::round2(out.shown_total - subtotal);
    out.subtotal = currency + " " + formats::fixed_text(subtotal, 2);
    if (difference > 0) {
        out.kind = Adjustment::surcharge;
        out.difference = "+ " + currency + " " + formats::fixed_text(difference, 2);
    } else if (difference < 0) {
        out.kind = Adjustment::discount;
        out.difference = "- " + currency + " " + formats::fixed_text(-difference, 2);
    } else {
        out.difference = currency + " 0.00";
    }
    out.total = currency + " " + formats::fixed_text(out.shown_total, 2);
    return out;
}

TotalTexts total_texts(const std::vector<InvoiceItem>& items, std::string_view discount_text,
                       const std::string& currency) {
    const double subtotal = subtotal_of(items);
    TotalTexts out = total_texts(subtotal, final_total(subtotal, discount_text), currency);
    if (!discount_reads(discount_text)) {
        // No figure is worked out from a discount that does not read: the two it would give show none.
        out.kind = Adjustment::none;
        out.difference = currency + " \u2014";
        out.total = currency + " \u2014";
    }
    return out;
}

}  // namespace invoicing
