/*
 * Turns typed and stored values into what the payment, delivery, notes and details views show, and
 * copies recorded changes into rows already in memory. A typed amount is parsed and capped first;
 * the payment state made from it then goes to patch_paid, which finds the row by id and overwrites
 * its fields. The row vectors belong to the callers, so a pointer from find_row holds only until
 * its vector is resized or reordered.
 */
#include "casebook/core/actions.h"

#include <cmath>

#include "database/database.h"
#include "phrasebook/phrasebook.h"

namespace casebook {

std::string amount_text(double value) {
    if (!std::isfinite(value)) return "0";
    // Below 1e15 a whole double is exact and fits a long long, so the cast loses nothing: 1500.0
    // gives "1500". From 1e15 on, whole amounts take the two-decimal form as well.
    if (value == std::trunc(value) && std::fabs(value) < 1e15)
        return std::to_string(static_cast<long long>(value));
    return formats::fixed_text(value, 2);
}

std::optional<double> parse_paid_amount(std::string_view typed, double total) {
    if (formats::trim(typed).empty()) return 0.0;
    std::string cleaned;
    for (char ch : typed) {
        // "1 234,5" becomes "1234.5" here.
        if (ch == ',')
            cleaned += '.';
        else if (ch != ' ' && ch != '\t')
            cleaned += ch;
    }
    std::optional<double> amount = formats::parse_real(cleaned);
    if (!amount || !std::isfinite(*amount)) return std::nullopt;
    // With a total of 100, typing 120 gives 100 and -5 gives 0. A total of -20 makes the cap 0, so
    // a positive amount gives 0 too.
    double cap = total > 0 ? total : 0.0;
    if (*amount < 0) return 0.0;
    return *amount > cap ? cap : *amount;
}

double prefilled_amount(int status, double paid_amount, double total) {
    return status == 2 ? paid_amount : total;
}

namespace {
HistoryRow* find_mutable(std::vector<HistoryRow>& rows, long long id) {
    for (auto& row : rows)
        if (row.id == id) return &row;
    return nullptr;
}
}  // namespace

const HistoryRow* find_row(const std::vector<HistoryRow>& rows, long long id) {
    for (const auto& row : rows)
        if (row.id == id) return &row;
    return nullptr;
}

bool patch_paid(std::vector<HistoryRow>& rows, long long id, const PaymentState& state,
                std::optional<double> total) {
    HistoryRow* row = find_mutable(rows, id);
    if (!row) return false;
    // Without a total from the store the cached one stays; status and amount are overwritten
    // either way.
    if (total) row->total = *total;
    row->paid = state.status;
    row->paid_amount = state.amount;
    return true;
}

bool patch_delivered(std::vector<HistoryRow>& rows, long long id, int is_delivered) {
    HistoryRow* row = find_mutable(rows, id);
    if (!row) return false;
    row->is_delivered = is_delivered;
    return true;
}

int toggled_delivery(int is_delivered) { return is_delivered == 1 ? 0 : 1; }

std::string store_failure_reason(const std::exception& error, std::string_view lang) {
    // A server that cannot be reached or is busy, or a commit whose outcome is unknown, is told by
    // its kind alone; a refusal after the sentence, by its reason (a full disk, a busy file) or else
    // the store's own words.
    if (database::failure_kind(error) != database::FailureKind::refused)
        return database::failure_reason(error, lang);
    return phrasebook::get_t("history_store_refused", std::string(lang),
                             {{"ex", database::failure_reason(error, lang)}});
}

std::string detail_text(std::string_view value, bool clinic) {
    if (value.empty()) return "-";
    std::string text(value);
    if (clinic)
        for (char& ch : text)
            if (ch == '_') ch = ' ';
    return text;
}

std::string notes_shown(std::string_view notes, std::string_view lang) {
    return notes.empty() ? phrasebook::get_t("not_specified", std::string(lang)) : std::string(notes);
}

}  // namespace casebook
