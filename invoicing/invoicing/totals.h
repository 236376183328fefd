// totals: the invoice total after the discount field, and the three texts of the invoice card
// (subtotal, discount or surcharge, total).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/formats.h"

namespace invoicing {

struct InvoiceItem;

// An amount as stored or typed: a number, or a text with "." or "," as decimal mark; nullopt for
// anything else.
std::optional<double> read_amount(const formats::json& value);

// The sum of the items' totals, not rounded.
double subtotal_of(const std::vector<InvoiceItem>& items);

// The total after the discount text, rounded to cents (ties to even on the binary value). The text
// reads by one rule: white space around ignored; an empty text is no discount; else an optional
// sign first ("+" a surcharge, "-" or none a discount), then a number as formats::read_decimal reads
// it (digits with one "," or ".", any number of decimals, no exponent), then an optional "%" last (a
// share of the subtotal, else an amount). Text that does not read counts as none here (see
// discount_reads: the editor refuses to store it). The result may be below 0 (a discount larger
// than the subtotal).
double final_total(double subtotal, std::string_view discount_text);
double get_final_total_value(const std::vector<InvoiceItem>& items, std::string_view discount_text);
// Whether the discount text reads as final_total reads it: empty, or an amount or a percentage.
// "abc", "5x", "1,2,3", "+" alone, "5-3", "1e3", "10%5" are refused.
bool discount_reads(std::string_view discount_text);

// Why a discount text does not read: a "+" or "-" elsewhere than first, a "%" elsewhere than last,
// or what formats::decimal_fault says of its number.
enum class DiscountFault { none, sign_place, percent_place, number };
DiscountFault discount_fault(std::string_view discount_text);

// The expenses of an invoice typed into the editor: an empty text is 0, else the number of
// formats::read_decimal with two decimals, the rule of the expenses field; nullopt when the field
// refuses the text.
std::optional<double> read_expenses(std::string_view text);

// The card's three texts; a discount text that does not read gives no difference and no total
// (a dash after the currency). The difference between the shown total (the final total, 0 when it is
// below) and the subtotal is rounded to cents before its sign decides the kind, so a sum with a
// floating-point remainder shows the zero text.
enum class Adjustment { none, discount, surcharge };
struct TotalTexts {
    std::string subtotal;    // "₴ 150.00"
    std::string difference;  // "- ₴ 15.00", "+ ₴ 15.00" or "₴ 0.00"
    Adjustment kind = Adjustment::none;
    std::string total;  // "₴ 135.00"
    double shown_total = 0.0;
};
TotalTexts total_texts(double subtotal, double final, const std::string& currency);
TotalTexts total_texts(const std::vector<InvoiceItem>& items, std::string_view discount_text,
                       const std::string& currency);

}  // namespace invoicing
