// A statement's reply written straight from its values to JSON text, without a tree on the way. The
// text is the very one the JSON library writes for the same reply (compact, UTF-8 kept, invalid
// UTF-8 replaced): the common texts are copied as they are, and a text that needs more than the
// short escapes is handed to the library itself.
#include <array>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "server/server_internal.h"

namespace server::detail {

namespace {

// The length of the well-formed UTF-8 sequence (of more than one byte) at `p`, or 0: an overlong
// form, a surrogate, anything above U+10FFFF or a sequence cut short is not well-formed, and the
// library writes such a text otherwise.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = *p;
    std::size_t more = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        more = 2;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        more = 3;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) <= more) return 0;
    if (p[1] < low || p[1] > high) return 0;
    for (std::size_t i = 2; i <= more; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return more + 1;
}

// The bytes a text is written with as they are: printable ASCII but the quote and the back slash.
constexpr auto kAsIs = [] {
    std::array<bool, 256> as_is{};
    for (int c = 0x20; c < 0x80; ++c) as_is[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return as_is;
}();

}  // namespace

void append_json_text(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    // One pass: the runs written as they are are copied whole, the escapes written between them,
    // and a text found not to be well-formed UTF-8 is written again by the library's own rule.
    const std::size_t had = out.size();
    const auto* const first = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = first + text.size();
    const unsigned char* run = first;  // start of the bytes not yet copied
    out += '"';
    for (const unsigned char* p = first; p < end;) {
        const unsigned char c = *p;
        if (kAsIs[c]) {
            ++p;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence(p, end);
            if (n == 0) {
                out.resize(had);
                out += nlohmann::ordered_json(std::string(text))
                           .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
                return;
            }
            p += n;
            continue;
        }
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0x0F];
                break;
        }
        run = ++p;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
    out += '"';
}

namespace {

// A reply is written as its rows come until its text holds this many bytes; a smaller one never
// starts a thread.
constexpr std::size_t kWrittenAsTheyCome = std::size_t{1} << 20;
// A batch is handed on once it holds this many bytes of copied rows.
constexpr std::size_t kBatchBytes = 512 * 1024;
// The batches handed on that a helper has not begun, beyond which the statement's thread writes a
// batch itself.
constexpr std::size_t kWaitingBatchesPerHelper = 2;

void append_json_integer(std::string& out, long long value) {
    char buffer[24];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, r.ptr);
}

void append_json_real(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The library's own shortest form ("12.5", "150.0", "1e+16").
    char buffer[64];
    char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

// A batch holds its rows as they lay: each row its count of values, then each value its kind's
// byte and its bytes (an integer's or a real's 8, a text's length's 8 and then the text).
template <class T>
void put_raw(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

template <class T>
T take_raw(const char*& p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    p += sizeof(T);
    return value;
}

// Hands the value at `i` of `row` to `f` as what it is: a long long, a double, a text's bytes or
// nullptr.
template <class F>
void visit(const database::RowColumns& row, int i, F&& f) {
    using Kind = database::RowColumns::Kind;
    switch (row.kind(i)) {
        case Kind::integer:
            f(row.integer(i));
            break;
        case Kind::real:
            f(row.real(i));
            break;
        case Kind::text:
            f(row.text(i));
            break;
        case Kind::null:
            f(nullptr);
            break;
    }
}

// Writes each value it is handed as JSON.
struct JsonValue {
    std::string& out;
    void operator()(long long value) const { append_json_integer(out, value); }
    void operator()(double value) const { append_json_real(out, value); }
    void operator()(std::string_view text) const { append_json_text(out, text); }
    void operator()(std::nullptr_t) const { out += "null"; }
};

// Copies each value it is handed into a batch: its kind's byte, then its bytes.
struct BatchValue {
    std::string& batch;
    void operator()(long long value) const { put(database::RowColumns::Kind::integer, value); }
    void operator()(double value) const { put(database::RowColumns::Kind::real, value); }
    void operator()(std::string_view text) const {
        put(database::RowColumns::Kind::text, static_cast<std::uint64_t>(text.size()));
        batch.append(text);
    }
    void operator()(std::nullptr_t) const { batch += static_cast<char>(database::RowColumns::Kind::null); }
    template <class T>
    void put(database::RowColumns::Kind kind, T value) const {
        batch += static_cast<char>(kind);
        put_raw(batch, value);
    }
};

void copy_row(std::string& batch, const database::RowColumns& row) {
    put_raw(batch, static_cast<std::uint32_t>(row.size()));
    for (int i = 0; i < row.size(); ++i) visit(row, i, BatchValue{batch});
}

void append_row(std::string& out, const database::RowColumns& row) {
    out += '[';
    for (int i = 0; i < row.size(); ++i) {
        if (i) out += ',';
        visit(row, i, JsonValue{out});
    }
    out += ']';
}

// The rows of a batch, each after a comma (they follow others).
void append_batch(std::string& out, const std::string& batch) {
    using Kind = database::RowColumns::Kind;
    out.reserve(out.size() + batch.size() + batch.size() / 4);
    const JsonValue write{out};
    const char* p = batch.data();
    const char* const end = p + batch.size();
    while (p < end) {
        const auto count = take_raw<std::uint32_t>(p);
        out += ",[";
        for (std::uint32_t i = 0; i < count; ++i) {
            if (i) out += ',';
            switch (static_cast<Kind>(*p++)) {
                case Kind::integer:
                    write(take_raw<long long>(p));
                    break;
                case Kind::real:
                    write(take_raw<double>(p));
                    break;
                case Kind::text: {
                    const auto size = static_cast<std::size_t>(take_raw<std::uint64_t>(p));
                    write(std::string_view(p, size));
                    p += size;
                    break;
                }
                case Kind::null:
                    write(nullptr);
                    break;
            }
        }
        out += ']';
    }
}

unsigned helper_count() {
    static const unsigned count = [] {
        const unsigned cores = std::thread::hardware_concurrency();
        return cores > 1 ? std::min(2U, cores - 1) : 0U;
    }();
    return count;
}

}  // namespace

// The threads that write a large reply's batches, and the texts they wrote, by the batch's place.
class StatementReplyWriter::Helpers {
  public:
    // Starts up to `count` threads; none when the system gives none (every batch is then written
    // by the statement's thread).
    explicit Helpers(unsigned count) {
        try {
            for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { serve(); });
        } catch (const std::system_error&) {
        }
    }

    ~Helpers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            waiting_.clear();
        }
        more_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    // Hands `batch` on; false (nothing taken) when the helpers are too far behind. Either way
    // `place` is the batch's place among the texts.
    bool hand(std::string& batch, std::size_t& place) {
        std::unique_lock lock(mutex_);
        place = texts_.size();
        texts_.emplace_back();
        if (threads_.empty() || waiting_.size() >= kWaitingBatchesPerHelper * threads_.size()) return false;
        waiting_.push_back({place, std::move(batch)});
        lock.unlock();
        more_.notify_one();
        return true;
    }

    // The text of the batch at `place`, written by the caller.
    void put(std::size_t place, std::string text) {
        std::lock_guard lock(mutex_);
        texts_[place] = std::move(text);
    }

    // Waits until every batch handed on is written, then gives their texts in order; rethrows what
    // a helper met.
    std::vector<std::string> texts() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return waiting_.empty() && writing_ == 0; });
        if (failure_) std::rethrow_exception(failure_);
        return std::move(texts_);
    }

  private:
    struct Batch {
        std::size_t place;
        std::string rows;
    };

    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            more_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
            if (stopping_) return;
            Batch batch = std::move(waiting_.front());
            waiting_.pop_front();
            ++writing_;
            lock.unlock();
            std::string text;
            std::exception_ptr failed;
            try {
                append_batch(text, batch.rows);
            } catch (...) {
                failed = std::current_exception();
            }
            lock.lock();
            if (failed && !failure_) failure_ = failed;
            texts_[batch.place] = std::move(text);
            --writing_;
            if (waiting_.empty() && writing_ == 0) done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable more_, done_;
    std::deque<Batch> waiting_;
    std::vector<std::string> texts_;  // by the batch's place
    std::size_t writing_ = 0;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> threads_;
};

StatementReplyWriter::StatementReplyWriter(const std::vector<std::string>& columns) {
    text_ = "{\"columns\":[";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i) text_ += ',';
        append_json_text(text_, columns[i]);
    }
    text_ += "],\"rows\":[";
}

StatementReplyWriter::~StatementReplyWriter() = default;

void StatementReplyWriter::add_row(const database::RowColumns& row) {
    if (batches_) {
        copy_row(batch_, row);
        if (batch_.size() >= kBatchBytes) hand_on_batch();
        return;
    }
    if (any_row_) text_ += ',';
    any_row_ = true;
    append_row(text_, row);
    if (text_.size() >= kWrittenAsTheyCome && helper_count() > 0) {
        batches_ = true;
        helpers_ = std::make_unique<Helpers>(helper_count());
    }
}

void StatementReplyWriter::hand_on_batch() {
    if (batch_.empty()) return;
    std::size_t place = 0;
    if (!helpers_->hand(batch_, place)) {
        std::string text;
        append_batch(text, batch_);
        helpers_->put(place, std::move(text));
    }
    batch_.clear();
}

std::string StatementReplyWriter::finish(std::optional<long long> lastrowid, long long rowcount) && {
    if (helpers_) {
        hand_on_batch();
        std::vector<std::string> texts = helpers_->texts();
        helpers_.reset();
        std::size_t size = text_.size();
        for (const std::string& t : texts) size += t.size();
        text_.reserve(size + 64);
        for (std::string& t : texts) {
            text_ += t;
            std::string().swap(t);
        }
    }
    text_ += "],\"lastrowid\":";
    if (lastrowid)
        append_json_integer(text_, *lastrowid);
    else
        text_ += "null";
    text_ += ",\"rowcount\":";
    append_json_integer(text_, rowcount);
    text_ += '}';
    return std::move(text_);
}

}  // namespace server::detail
