// Internal invoice numbers: the laboratory's own running number of each invoice.

#include "casestore/casestore.h"
#include "casestore/casestore_internal.h"
#include "config/config.h"

namespace casestore {

using database::Connection;

std::string format_internal_number(long long number) {
    std::string digits = std::to_string(number < 0 ? -number : number);
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    return (number < 0 ? "-" : "") + digits;
}

std::map<long long, std::string> get_internal_numbers_map() {
    std::map<long long, std::string> numbers;
    try {
        database::get_safe_db_connection(config::DB_HISTORY_PATH(), [&](Connection& conn) {
            auto rows =
                conn.cursor().execute("SELECT invoice_id, internal_num FROM internal_numbers").fetchall();
            for (const auto& r : rows) numbers[r.at(0).int_or(0)] = format_internal_number(r.at(1).int_or(0));
        });
    } catch (const std::exception& e) {
        internal::console_line(std::string("Помилка отримання мапи внутрішніх номерів: ") + e.what());
    }
    return numbers;
}

std::string get_internal_invoice_number(long long invoice_id) {
    try {
        return database::get_safe_db_connection(config::DB_HISTORY_PATH(), [&](Connection& conn) {
            auto cur = conn.cursor();
            auto row =
                cur.execute("SELECT internal_num FROM internal_numbers WHERE invoice_id = ?", {invoice_id})
                    .fetchone();
            if (row) return format_internal_number(row->at(0).int_or(0));
            auto max_row = cur.execute("SELECT MAX(internal_num) FROM internal_numbers").fetchone();
            long long next = 1;
            if (max_row && !max_row->at(0).is_null()) next = max_row->at(0).int_or(0) + 1;
            cur.execute("INSERT INTO internal_numbers (invoice_id, internal_num) VALUES (?, ?)",
                        {invoice_id, next});
            return format_internal_number(next);
        });
    } catch (const std::exception& e) {
        internal::console_line(std::string("Помилка генерації внутрішнього номера: ") + e.what());
        return "???";
    }
}

std::string resolve_invoice_number(long long invoice_id, const std::string& external_num) {
    try {
        if (config::get_history_num_mode() == "internal") {
            std::string number = get_internal_invoice_number(invoice_id);
            if (!number.empty() && number != "???") return number;
        }
    } catch (const std::exception& e) {
        internal::console_line(std::string("resolve_invoice_number error: ") + e.what());
    }
    return external_num;
}

}  // namespace casestore
