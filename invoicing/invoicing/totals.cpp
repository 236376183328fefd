#include "invoicing/totals.h"

#include <algorithm>
#include <cmath>

#include "formats/typed_number.h"
#include "invoicing/records.h"

namespace invoicing {
namespace {

std::string without(std::string text, char c) {
    text.erase(std::remove(text.begin(), text.end(), c), text.end());
    return text;
}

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

// What the discount text changes the subtotal by (negative a discount), nullopt when it reads as no
// number. An empty text changes nothing.
std::optional<double> adjustment_of(double subtotal, std::string_view discount_text) {
    const std::string text = formats::trim(discount_text);
    if (text.empty()) return 0.0;
    const bool surcharge = text.front() == '+';
    const std::string clean = formats::trim(without(without(text, '+'), '-'));
    std::optional<double> amount;
    // A percentage reads its number as an amount does: "10,5%" is 10.5 %.
    if (clean.find('%') != std::string::npos) {
        if (auto p = formats::parse_real(formats::trim(comma_to_point(without(clean, '%')))))
            amount = subtotal * (*p / 100.0);
    } else {
        amount = formats::parse_real(comma_to_point(clean));
    }
    if (!amount) return std::nullopt;
    return surcharge ? *amount : -*amount;
}

}  // namespace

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
