// casebook actions: the rules of the actions on one stored invoice of the history screen, without a
// window: reading the amount typed into the payment dialog, the payment state it gives, the patches
// of the screen's cached rows, the texts of the notes and of the details lines.
//
// Every function is synchronous, keeps no state and never throws.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "casebook/core/rules.h"

namespace casebook {

// The amount as the payment field shows it: a whole amount in plain digits ("1500"), any other with
// two decimals ("1234.50"). Not a finite number: "0".
std::string amount_text(double value);

// The amount typed into the payment field: blank text is 0; otherwise every "," is a decimal point
// and blanks are dropped, and the rest must read as a plain decimal number ("1.000,50" does not).
// nullopt for a text that is no number. A negative amount counts as 0, one above the total as the
// total (a total of 0 or less allows nothing but 0).
std::optional<double> parse_paid_amount(std::string_view typed, double total);

// The payment state an amount received gives (the store decides it against its stored total when
// the payment is recorded; the screen paints it at once with the total it shows).
using casestore::payment_state_for;
using casestore::PaymentState;

// The amount the payment field starts with: what was received so far for a partly paid invoice,
// else the total.
double prefilled_amount(int status, double paid_amount, double total);

// Patch the first cached row of the invoice; false when none matches (nothing changes).
// patch_paid also takes the total the payment was decided against, when the store told it.
bool patch_paid(std::vector<HistoryRow>& rows, long long id, const PaymentState& state,
                std::optional<double> total = std::nullopt);
bool patch_delivered(std::vector<HistoryRow>& rows, long long id, int is_delivered);
const HistoryRow* find_row(const std::vector<HistoryRow>& rows, long long id);

// The flag a delivery confirmation stores: 0 for a delivered invoice, 1 for any other flag.
int toggled_delivery(int is_delivered);

// Why a write of the screen failed, in `lang`: for a server that cannot be reached or is busy, or a
// commit whose outcome is unknown, the sentence of its kind; for a refusal, the sentence that the
// database did not take the change, then the store's own words.
std::string store_failure_reason(const std::exception& error, std::string_view lang);

// A clinic, doctor or patient as the details lines show it: "-" for none; a clinic's "_" as blanks.
std::string detail_text(std::string_view value, bool clinic = false);

// What the notes dialog shows: the notes as stored, or the "not specified" text when empty.
std::string notes_shown(std::string_view notes, std::string_view lang);

}  // namespace casebook
