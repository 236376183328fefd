// Internal invoice numbers: the laboratory's own running number of each invoice.
#include <algorithm>

#include "casestore/casestore.h"
#include "casestore/casestore_internal.h"
#include "config/config.h"
#include "config/console.h"
#include "database/write_outcome.h"

namespace casestore {

using database::Connection;

std::string format_internal_number(long long number) {
    // printf's "%03d": the width of three counts the sign (-5 -> "-05"), as the search compares it.
    std::string text = std::to_string(number);
    std::size_t sign = number < 0 ? 1 : 0;
    if (text.size() < 3) text.insert(sign, 3 - text.size(), '0');
    return text;
}

namespace {

// Adds every stored number to `numbers` as it is read; throws what the block throws, leaving what was
// read so far.
void fill_internal_numbers_map(const database::Store& store, std::map<long long, std::string>& numbers) {
    // Every invoice has a number: the map is built row by row, in key order (each one goes at the
    // end), in pages, since the table grows with the store.
    database::for_each_row_by_key(store, {"invoice_id", {"internal_num"}, "internal_numbers", "", {}, ""},
                                  [&](database::Row&& r) {
                                      numbers.insert_or_assign(numbers.end(), r.at(0).int_or(0),
                                                               format_internal_number(r.at(1).int_or(0)));
                                  });
}

}  // namespace

std::map<long long, std::string> read_internal_numbers_map(const database::Store& store) {
    std::map<long long, std::string> numbers;
    fill_internal_numbers_map(store, numbers);
    return numbers;
}

std::map<long long, std::string> get_internal_numbers_map(const database::Store& store) {
    std::map<long long, std::string> numbers;
    try {
        fill_internal_numbers_map(store, numbers);
    } catch (const std::exception& e) {
        console::line(std::string("Помилка отримання мапи внутрішніх номерів: ") + e.what());
    }
    return numbers;
}

std::map<long long, std::string> get_internal_numbers(const database::Store& store,
                                                      const std::vector<long long>& ids) {
    std::map<long long, std::string> numbers;
    if (ids.empty()) return numbers;
    // A few hundred values per statement: within every SQLite's limit of bound values.
    constexpr std::size_t CHUNK = 500;
    database::read_block(store, [&](Connection& conn) {
        for (std::size_t from = 0; from < ids.size(); from += CHUNK) {
            std::size_t to = std::min(ids.size(), from + CHUNK);
            std::string marks;
            database::Params params;
            for (std::size_t i = from; i < to; ++i) {
                marks += marks.empty() ? "?" : ", ?";
                params.emplace_back(ids[i]);
            }
            conn.cursor().execute_each(
                "SELECT invoice_id, internal_num FROM internal_numbers WHERE internal_num IS NOT NULL AND "
                "invoice_id IN (" +
                    marks + ")",
                params, [&](database::Row&& r) {
                    numbers[r.at(0).int_or(0)] = format_internal_number(r.at(1).int_or(0));
                });
        }
    });
    return numbers;
}

std::string read_internal_invoice_number(const database::Store& store, long long invoice_id) {
    // The invoice's number, once given, is found by the invoice: a block whose commit's outcome was
    // unknown is answered by it, and a block sent again gives no second one.
    return database::write_once<std::string>(
        store,
        [&](Connection& conn) {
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
        },
        [invoice_id](Connection& conn) -> std::optional<std::string> {
            auto row =
                conn.cursor()
                    .execute("SELECT internal_num FROM internal_numbers WHERE invoice_id = ?", {invoice_id})
                    .fetchone();
            if (!row) return std::nullopt;
            return format_internal_number(row->at(0).int_or(0));
        });  // the free number read must still be free when it is written: the block holds the lock
}

std::string get_internal_invoice_number(const database::Store& store, long long invoice_id) {
    try {
        return read_internal_invoice_number(store, invoice_id);
    } catch (const std::exception& e) {
        console::line(std::string("Помилка генерації внутрішнього номера: ") + e.what());
        return "???";
    }
}

std::string resolve_invoice_number(const database::Store& store, long long invoice_id,
                                   const std::string& external_num) {
    try {
        if (config::get_history_num_mode() == "internal") {
            std::string number = get_internal_invoice_number(store, invoice_id);
            if (!number.empty() && number != "???") return number;
        }
    } catch (const std::exception& e) {
        console::line(std::string("resolve_invoice_number error: ") + e.what());
    }
    return external_num;
}

}  // namespace casestore
