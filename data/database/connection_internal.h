// Parts of the connection context that only its own files share.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "database/database.h"

namespace database::detail {

// The lock of one path text (made on first use, never removed). Not re-entrant.
std::shared_ptr<std::mutex> path_lock(const std::string& db_path);

// Opens `db_path` for reading and writing (creating a missing file) with the given busy time-out and
// the shared set-up. Throws DatabaseError; a connection that fails its set-up is rolled back and
// closed first.
std::unique_ptr<Connection> open_local_connection(const std::string& db_path, double timeout);

// A DatabaseError carrying SQLite's current message for `db`.
[[noreturn]] void throw_sqlite(sqlite3* db, const std::string& prefix = {});

// A cursor that holds the whole result of its last statement, as both the local and the remote
// cursor do; subclasses run the statements and fill the protected members.
class BufferedCursor : public CursorImpl {
  public:
    // Runs the statement as execute does, then hands the rows on one by one.
    void execute_each(std::string_view sql, const Params& params,
                      const std::function<void(Row&&)>& sink) override {
        execute(sql, params);
        std::vector<Row> rows;
        rows.swap(rows_);
        index_ = 0;
        for (Row& row : rows) sink(std::move(row));
    }

    // A row is handed out once, so it is moved out rather than copied.
    std::optional<Row> fetchone() override {
        if (index_ >= rows_.size()) return std::nullopt;
        return std::move(rows_[index_++]);
    }

    std::vector<Row> fetchall() override {
        std::vector<Row> rest;
        if (index_ == 0) {
            rest.swap(rows_);
        } else {
            rest.assign(std::make_move_iterator(rows_.begin() + static_cast<std::ptrdiff_t>(index_)),
                        std::make_move_iterator(rows_.end()));
            rows_.clear();
        }
        index_ = 0;
        return rest;
    }

    std::optional<std::vector<std::string>> description() const override { return description_; }
    std::optional<long long> lastrowid() const override { return lastrowid_; }
    long long rowcount() const override { return rowcount_; }

  protected:
    std::vector<Row> rows_;
    std::size_t index_ = 0;
    std::optional<std::vector<std::string>> description_;
    std::optional<long long> lastrowid_;
    long long rowcount_ = -1;
};

}  // namespace database::detail
