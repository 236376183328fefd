// Values, rows and the cursor/connection handles shared by local and remote connections.
#include <cmath>
#include <stdexcept>

#include "database/database.h"

namespace database {

namespace {

// Folds only the ASCII letters A to Z, byte by byte and without the locale: "Name" equals "NAME",
// while a non-ASCII letter in UTF-8 must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

const std::vector<std::string>& no_columns() {
    static const std::vector<std::string> empty;
    return empty;
}

// One static NULL for the whole process, so that a by-name lookup that finds nothing can still
// return a reference that stays valid.
const Value& null_value() {
    static const Value null;
    return null;
}

}  // namespace

double Value::as_real() const {
    if (is_int()) return static_cast<double>(std::get<long long>(v_));
    return std::get<double>(v_);
}

long long Value::int_or(long long fallback) const {
    if (is_int()) return std::get<long long>(v_);
    if (is_real()) {
        double d = std::get<double>(v_);
        // NaN and the infinities have no integer value and drop to the fallback; -2.7 gives -2.
        if (std::isfinite(d)) return static_cast<long long>(std::trunc(d));
    }
    return fallback;
}

double Value::real_or(double fallback) const { return is_number() ? as_real() : fallback; }

std::string Value::text_or(std::string fallback) const {
    // A stored text is copied out and leaves the value intact; the fallback, already this
    // function's own copy, is moved.
    return is_text() ? std::get<std::string>(v_) : std::move(fallback);
}

Row::Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values, Naming naming)
    : columns_(std::move(columns)), values_(std::move(values)), naming_(naming) {
    // Naming::none makes operator[] and has() stop before they dereference columns_, which is null
    // here.
    if (!columns_) naming_ = Naming::none;
}

const Value& Row::at(long long index) const {
    long long n = static_cast<long long>(values_.size());
    // With 3 values, -1 becomes 2, while -4 becomes -1 and is refused below. The size is made
    // signed first so that this sum can go negative.
    long long i = index < 0 ? index + n : index;
    if (i < 0 || i >= n) throw std::out_of_range("row index out of range");
    return values_[static_cast<std::size_t>(i)];
}

const Value& Row::operator[](std::string_view name) const {
    switch (naming_) {
        case Naming::none:
            throw std::logic_error("rows are read by position only; ask for named rows");
        case Naming::local: {
            // The two lists may differ in length; the shorter bounds the search, so a name without
            // a value counts as unknown.
            std::size_t n = std::min(columns_->size(), values_.size());
            // Scans forward, so the first of several matching columns wins, unlike the remote
            // case.
            for (std::size_t i = 0; i < n; ++i)
                if (ascii_iequals((*columns_)[i], name)) return values_[i];
            throw std::out_of_range("No item with that key: " + std::string(name));
        }
        case Naming::remote: {
            // Exact names; a later column of the same name wins.
            std::size_t n = std::min(columns_->size(), values_.size());
            // The test comes before the decrement, so the unsigned index visits 2, 1, 0 for n = 3
            // and nothing for n = 0.
            for (std::size_t i = n; i-- > 0;)
                if ((*columns_)[i] == name) return values_[i];
            return null_value();
        }
    }
    return null_value();
}

// Keeps the same bound and comparisons as operator[], so true means that a lookup by this name
// finds a value. Change them together.
bool Row::has(std::string_view name) const {
    if (naming_ == Naming::none) return false;
    std::size_t n = std::min(columns_->size(), values_.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& c = (*columns_)[i];
        if (naming_ == Naming::local ? ascii_iequals(c, name) : c == name) return true;
    }
    return false;
}

const std::vector<std::string>& Row::keys() const { return columns_ ? *columns_ : no_columns(); }

Cursor& Cursor::execute(std::string_view sql, const Params& params) {
    impl_->execute(sql, params);
    return *this;
}

Cursor& Cursor::execute_each(std::string_view sql, const Params& params,
                             const std::function<void(Row&&)>& sink) {
    impl_->execute_each(sql, params, sink);
    return *this;
}

Cursor& Cursor::executemany(std::string_view sql, const std::vector<Params>& rows) {
    impl_->executemany(sql, rows);
    return *this;
}

Cursor Connection::execute(std::string_view sql, const Params& params) {
    Cursor c = cursor();
    c.execute(sql, params);
    // The returned handle shares ownership of the implementation, so the result can still be
    // fetched after the local cursor is gone.
    return c;
}

Cursor Connection::executemany(std::string_view sql, const std::vector<Params>& rows) {
    Cursor c = cursor();
    c.executemany(sql, rows);
    return c;
}

}  // namespace database
