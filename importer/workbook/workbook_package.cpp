#include "workbook/workbook_package.h"

#include <expat.h>
#include <fcntl.h>
#include <unicode/utf8.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

namespace workbook::detail {

namespace {

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

[[noreturn]] void fail_zip(std::string_view what, zip_error_t* error) {
    std::string text = what.empty() ? std::string(zip_error_strerror(error))
                                    : std::string(what) + ": " + zip_error_strerror(error);
    zip_error_fini(error);
    throw WorkbookError(text);
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// "_xHHHH_" at `pos`; its code unit or -1.
int escape_at(std::string_view text, std::size_t pos) {
    if (pos + 7 > text.size() || text[pos] != '_' || text[pos + 1] != 'x' || text[pos + 6] != '_') return -1;
    int value = 0;
    for (std::size_t i = pos + 2; i < pos + 6; ++i) {
        if (!is_hex(text[i])) return -1;
        value = value * 16 + hex_value(text[i]);
    }
    return value;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    char bytes[U8_MAX_LENGTH];
    int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, cp);
    out.append(bytes, static_cast<std::size_t>(length));
}

// Decodes one UTF-8 sequence at `pos`; returns its length, or 0 when the bytes are not valid UTF-8.
std::size_t utf8_at(std::string_view s, std::size_t pos, std::uint32_t& cp) {
    const auto window = static_cast<int32_t>(std::min<std::size_t>(s.size() - pos, U8_MAX_LENGTH));
    int32_t length = 0;
    UChar32 c = 0;
    U8_NEXT(s.data() + pos, length, window, c);
    if (c < 0) return 0;
    cp = static_cast<std::uint32_t>(c);
    return static_cast<std::size_t>(length);
}

void append_escape(std::string& out, std::uint32_t unit) {
    static const char* digits = "0123456789ABCDEF";
    out += "_x";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
    out += '_';
}

}  // namespace

namespace {

// A file that libzip cannot open as an archive is no package of parts.
[[noreturn]] void fail_archive(zip_error_t* error) {
    const std::string text = zip_error_strerror(error);
    zip_error_fini(error);
    throw WorkbookError::damaged(WorkbookError::Damage::package, {}, {}, text);
}

std::unique_ptr<zip_t, ArchiveCloser> open_archive(zip_source_t* source, zip_error_t& error) {
    if (!source) fail_archive(&error);
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) {
        zip_source_free(source);
        fail_archive(&error);
    }
    zip_error_fini(&error);
    return archive;
}

}  // namespace

WorkbookError part_too_large(const std::string& name, std::size_t size, std::size_t max_part_bytes,
                             WorkbookError::Limit limit, const std::string& sheet) {
    std::string what = limit == WorkbookError::Limit::sheet_bytes    ? "the sheet '" + sheet + "'"
                       : limit == WorkbookError::Limit::shared_bytes ? std::string("the shared strings")
                                                                     : "the part " + name;
    return WorkbookError::too_much(
        limit, sheet, max_part_bytes >> 20,
        what + " unpack" + (limit == WorkbookError::Limit::shared_bytes ? "" : "s") + " to " +
            std::to_string(size) + " bytes, more than " + std::to_string(max_part_bytes >> 20) + " MiB");
}

WorkbookError parts_too_large(std::size_t max_total_bytes) {
    return WorkbookError::too_much(
        WorkbookError::Limit::total_bytes, {}, max_total_bytes >> 20,
        "the parts unpack to more than " + std::to_string(max_total_bytes >> 20) + " MiB");
}

namespace {

// Told apart before the archive is opened: a file that cannot be opened, one that cannot be read (a
// folder), and one that is read but is no workbook.
void check_file(const fs::path& file) {
    const std::string name = file.filename().string();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw WorkbookError::of_system(WorkbookError::Kind::cannot_open, name, errno,
                                       "Cannot open the workbook '" + name + "'");
    char first = 0;
    const bool read = ::read(fd, &first, 1) >= 0;
    const int error = errno;
    ::close(fd);
    if (!read)
        throw WorkbookError::of_system(WorkbookError::Kind::cannot_read, name, error,
                                       "Cannot read the workbook '" + name + "'");
}

}  // namespace

int PartSource::find(std::string_view name) const {
    for (std::size_t i = 0; i < count(); ++i)
        if (iequals_ascii(this->name(i), name)) return static_cast<int>(i);
    return -1;
}

std::string PartSource::bytes(std::size_t index) const {
    std::string out;
    out.reserve(size(index));
    read(index, [&](std::string_view piece) { out.append(piece); });
    return out;
}

namespace {

// Parts of an open archive, read from it piece by piece.
class ZipSource : public PartSource {
  public:
    ZipSource(std::unique_ptr<zip_t, ArchiveCloser> archive,
              const std::function<bool(const std::string&)>& wanted)
        : archive_(std::move(archive)) {
        const zip_int64_t entries = zip_get_num_entries(archive_.get(), 0);
        for (zip_int64_t i = 0; i < entries; ++i) {
            zip_stat_t st;
            zip_stat_init(&st);
            if (zip_stat_index(archive_.get(), i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
                !(st.valid & ZIP_STAT_SIZE))
                throw WorkbookError::damaged(WorkbookError::Damage::package, {}, {},
                                             "unreadable archive entry");
            std::string name = st.name;
            if (name.empty() || name.back() == '/') continue;
            if (wanted && !wanted(name)) continue;
            if (find(name) >= 0) continue;  // the first of two entries of one name is the part
            entries_.push_back({std::move(name), static_cast<std::size_t>(st.size), i});
        }
    }
    std::size_t count() const override { return entries_.size(); }
    const std::string& name(std::size_t index) const override { return entries_.at(index).name; }
    std::size_t size(std::size_t index) const override { return entries_.at(index).size; }
    void read(std::size_t index, const std::function<void(std::string_view)>& piece) const override {
        const Entry& entry = entries_.at(index);
        std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive_.get(), entry.index, 0));
        if (!file) throw damaged(entry, "cannot open " + entry.name + ": " + zip_strerror(archive_.get()));
        std::vector<char> buffer(64u << 10);
        std::size_t got = 0;
        for (;;) {
            // Read to the end, so that libzip checks the entry's CRC.
            const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
            if (n < 0)
                throw damaged(entry, "cannot read " + entry.name + ": " + zip_file_strerror(file.get()));
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
            if (got > entry.size) throw damaged(entry, "bad part " + entry.name);
            piece(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        }
        if (got != entry.size) throw damaged(entry, "truncated part " + entry.name);
    }

  private:
    struct Entry {
        std::string name;
        std::size_t size;
        zip_int64_t index;
    };
    static WorkbookError damaged(const Entry& entry, const std::string& what) {
        return WorkbookError::damaged(WorkbookError::Damage::structure, entry.name, {}, what);
    }
    std::unique_ptr<zip_t, ArchiveCloser> archive_;
    std::vector<Entry> entries_;
};

class MemorySource : public PartSource {
  public:
    explicit MemorySource(const std::vector<Part>& parts) : parts_(parts) {}
    std::size_t count() const override { return parts_.size(); }
    const std::string& name(std::size_t index) const override { return parts_.at(index).name; }
    std::size_t size(std::size_t index) const override { return parts_.at(index).data.size(); }
    void read(std::size_t index, const std::function<void(std::string_view)>& piece) const override {
        piece(parts_.at(index).data);
    }

  private:
    const std::vector<Part>& parts_;
};

}  // namespace

std::unique_ptr<PartSource> zip_source(std::string_view data,
                                       const std::function<bool(const std::string&)>& wanted) {
    zip_error_t error;
    zip_error_init(&error);
    auto archive = open_archive(zip_source_buffer_create(data.data(), data.size(), 0, &error), error);
    return std::make_unique<ZipSource>(std::move(archive), wanted);
}

std::unique_ptr<PartSource> zip_file_source(const fs::path& file,
                                            const std::function<bool(const std::string&)>& wanted) {
    check_file(file);
    try {
        zip_error_t error;
        zip_error_init(&error);
        auto archive = open_archive(zip_source_file_create(file.c_str(), 0, -1, &error), error);
        return std::make_unique<ZipSource>(std::move(archive), wanted);
    } catch (const WorkbookError& e) {
        throw not_readable(file, e);
    }
}

std::unique_ptr<PartSource> memory_source(const std::vector<Part>& parts) {
    return std::make_unique<MemorySource>(parts);
}

namespace {

// The encoding that the XML declaration at the head of a part names, read as expat reads it: its
// pseudo-attributes one after another, each a name, "=" and a quoted value, whatever a value holds
// (a version of "1.0encoding" names no encoding); empty when it names none.
std::string_view declared_encoding(std::string_view head) {
    if (!head.starts_with("<?xml")) return {};
    head = head.substr(0, head.find("?>"));
    std::size_t i = 5;
    const auto blank = [&] {
        while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n'))
            ++i;
    };
    // version, encoding, standalone
    for (int pseudo = 0; pseudo < 3; ++pseudo) {
        blank();
        const std::size_t from = i;
        while (i < head.size() && head[i] != '=' && head[i] != ' ' && head[i] != '\t' && head[i] != '\r' &&
               head[i] != '\n')
            ++i;
        const std::string_view name = head.substr(from, i - from);
        blank();
        if (name.empty() || i >= head.size() || head[i] != '=') return {};
        ++i;
        blank();
        if (i >= head.size() || (head[i] != '"' && head[i] != '\'')) return {};
        const char quote = head[i++];
        const std::size_t end = head.find(quote, i);
        if (end == std::string_view::npos) return {};
        if (name == "encoding") return head.substr(i, end - i);
        i = end + 1;
    }
    return {};
}

// A part in UTF-16 or Latin-1 (the other encodings that parsers know without help) as UTF-8, its
// declaration saying so, so that one mending pass and the same bounds serve every part.
class Transcoder {
  public:
    enum class From { utf8, utf16le, utf16be, latin1, other };
    static From of(std::string_view head) {
        if (head.starts_with("\xFE\xFF") || head.starts_with(std::string_view("\0<", 2)))
            return From::utf16be;
        if (head.starts_with("\xFF\xFE") || head.starts_with(std::string_view("<\0", 2)))
            return From::utf16le;
        const std::string_view name = declared_encoding(head);
        if (name.empty() || iequals_ascii(name, "UTF-8") || iequals_ascii(name, "UTF8")) return From::utf8;
        for (std::string_view latin : {"ISO-8859-1", "ISO8859-1", "latin1", "US-ASCII", "ASCII"})
            if (iequals_ascii(name, latin)) return From::latin1;
        return From::other;
    }
    explicit Transcoder(From from) : from_(from) {}

    // Appends the UTF-8 of `piece` to `out`; a unit that the next piece completes is held back.
    void convert(std::string_view piece, bool last, std::string& out) {
        if (from_ == From::latin1) {
            for (char c : piece) append_utf8(out, static_cast<unsigned char>(c));
        } else {
            held_ += piece;
            std::size_t i = 0;
            if (!bom_checked_ && held_.size() >= 2) {
                bom_checked_ = true;
                if (held_.starts_with("\xFE\xFF") || held_.starts_with("\xFF\xFE")) i = 2;
            }
            for (; i + 2 <= held_.size(); i += 2) {
                const auto a = static_cast<unsigned char>(held_[i]),
                           b = static_cast<unsigned char>(held_[i + 1]);
                const std::uint32_t unit = from_ == From::utf16be ? (a << 8 | b) : (b << 8 | a);
                if (high_ != 0) {
                    const std::uint32_t high = high_;
                    high_ = 0;
                    if (unit >= 0xDC00 && unit <= 0xDFFF) {
                        append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
                        continue;
                    }
                    append_utf8(out, 0xFFFD);
                }
                if (unit >= 0xD800 && unit <= 0xDBFF)
                    high_ = unit;
                else
                    append_utf8(out, unit >= 0xDC00 && unit <= 0xDFFF ? 0xFFFD : unit);
            }
            held_.erase(0, i);
            if (last && (high_ != 0 || !held_.empty())) append_utf8(out, 0xFFFD);
        }
        if (!declaration_done_) rewrite_declaration(out, last);
    }

  private:
    // The declaration names the encoding the part had: it names UTF-8 now.
    void rewrite_declaration(std::string& out, bool last) {
        if (out.size() < 5 && !last) return;
        declaration_done_ = true;
        if (!out.starts_with("<?xml")) return;
        const std::string_view name = declared_encoding(out);
        if (name.empty()) return;
        out.replace(static_cast<std::size_t>(name.data() - out.data()), name.size(), "UTF-8");
    }

    From from_;
    std::string held_;
    std::uint32_t high_ = 0;
    bool bom_checked_ = false, declaration_done_ = false;
};

// The bytes at which each state of the mender (text, tag, attribute value, comment, CDATA section,
// processing instruction, declaration) stops to look at them alone: control characters, bytes
// beyond ASCII, and those that may end the state or need mending in it.
struct MendStops {
    bool at[7][256] = {};
    constexpr MendStops() {
        constexpr std::string_view own[] = {"&<>]", "\"'>", "\"'<&", "-", "]", "?", "\"'[]>"};
        for (int state = 0; state < 7; ++state)
            for (int c = 0; c < 256; ++c)
                at[state][c] =
                    c < 0x20 || c >= 0x80 || own[state].find(static_cast<char>(c)) != std::string_view::npos;
    }
};
constexpr MendStops MEND_STOPS{};

// Mends, on the way to expat, what XML forbids but the tree parser the workbooks were read with
// took as it came, so that such a workbook reads as before, and bounds what expat would hold whole
// before it holds it. In text, CDATA sections and attribute values a control character or
// U+FFFE/U+FFFF (raw, or as a character reference outside CDATA) becomes its "_xHHHH_" escape,
// which the cell text undoes again; a byte that is not UTF-8 becomes U+FFFD; outside CDATA an "&"
// that begins no reference becomes "&amp;", a "<" in an attribute value "&lt;", and "]]>" in text
// "]]&gt;". In a tag's names such a byte or character becomes "_" (a name no reader knows either
// way), and in a comment a "-" that does not end it becomes "_" (comments are never read). The
// text of CDATA sections passes as it is. A part in UTF-16 or Latin-1 is read as UTF-8 first; a
// part in another encoding is mended as UTF-8 (expat refuses it at its declaration). A character
// reference is read by its value however many leading zeros it has, up to MAX_REFERENCE bytes.
class Mender {
  public:
    Mender(const ReadLimits& limits, const std::string& what) : limits_(limits), what_(what) {}

    // The mended bytes of `piece`; a sequence that the next piece may complete is held back.
    std::string_view mend(std::string_view piece, bool last) {
        std::string head;
        if (!decided_) {
            head_ += piece;
            if (head_.size() < 256 && !last) return {};
            decided_ = true;
            // A part in an encoding of its own is mended and bounded as UTF-8 all the same: expat
            // refuses it at its declaration, and the bounds hold whatever the declaration says.
            const Transcoder::From from = Transcoder::of(head_);
            if (from != Transcoder::From::utf8 && from != Transcoder::From::other) transcoder_.emplace(from);
            head.swap(head_);
            piece = head;
        }
        if (transcoder_) {
            converted_.clear();
            transcoder_->convert(piece, last, converted_);
            piece = converted_;
        }
        if (!held_.empty()) {
            held_ += piece;
            piece = held_;
        }
        out_.clear();
        std::size_t i = 0;
        while (i < piece.size()) {
            const State before = state_;
            std::size_t used = plain_run(piece, i) - i;
            if (used > 0) {
                out_.append(piece.substr(i, used));
                if (state_ == State::text) brackets_ = 0;
            } else {
                used = mend_one(piece, i, last);
                if (used == 0) break;  // wait for the next piece
            }
            if (is_markup(before) || is_markup(state_)) count_markup(used);
            i += used;
        }
        std::string rest(piece.substr(i));
        held_ = std::move(rest);
        return out_;
    }

  private:
    // What expat holds whole (a tag, a comment, a processing instruction, a declaration), as
    // opposed to the text and CDATA sections that it hands on as they come.
    enum class State { text, tag, quoted, comment, cdata, pi, declaration };
    static bool is_markup(State s) { return s != State::text && s != State::cdata; }

    void count_markup(std::size_t bytes) {
        markup_ += bytes;
        if (markup_ > limits_.max_markup_bytes)
            throw WorkbookError::too_much(WorkbookError::Limit::xml_markup, {},
                                          limits_.max_markup_bytes >> 10,
                                          "a tag or comment of " + what_ + " is longer than " +
                                              std::to_string(limits_.max_markup_bytes >> 10) + " KiB");
    }

    // The end of the bytes from `i` on that pass as they are in the current state.
    std::size_t plain_run(std::string_view piece, std::size_t i) {
        const bool* stops = MEND_STOPS.at[static_cast<int>(state_)];
        const std::size_t from = i;
        while (i < piece.size() && !stops[static_cast<unsigned char>(piece[i])]) ++i;
        // A tag's attributes are its "=" outside the quoted values.
        if (state_ == State::tag) {
            attributes_ += static_cast<std::size_t>(std::count(piece.begin() + from, piece.begin() + i, '='));
            if (attributes_ > limits_.max_xml_attributes)
                throw WorkbookError::too_much(WorkbookError::Limit::xml_attributes, {},
                                              limits_.max_xml_attributes,
                                              "an element of " + what_ + " has more than " +
                                                  std::to_string(limits_.max_xml_attributes) + " attributes");
        }
        return i;
    }

    static bool allowed(std::uint32_t cp) {
        return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
               (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    }

    // Whether `piece` from `i` on begins with `word`: 1 yes, 0 no, -1 not yet known (the piece ends
    // within a beginning of it).
    static int begins(std::string_view piece, std::size_t i, std::string_view word, bool last) {
        const std::string_view rest = piece.substr(i, word.size());
        if (rest.size() == word.size()) return rest == word ? 1 : 0;
        return !last && word.starts_with(rest) ? -1 : 0;
    }

    // Mends the character at `i`; returns the bytes it took, 0 when the piece ends within it.
    std::size_t mend_one(std::string_view piece, std::size_t i, bool last) {
        const auto c = static_cast<unsigned char>(piece[i]);
        const char quote = static_cast<char>(c);
        switch (state_) {
            case State::text:
                if (c == ']') {
                    ++brackets_;
                    out_ += ']';
                    return 1;
                }
                if (c == '>') {
                    out_ += brackets_ >= 2 ? "&gt;" : ">";
                    brackets_ = 0;
                    return 1;
                }
                brackets_ = 0;
                if (c == '<') return open_markup(piece, i, last);
                if (c == '&') return mend_reference(piece, i, last);
                break;
            case State::tag:
                if (c == '>') {
                    state_ = State::text;
                } else if (c == '"' || c == '\'') {
                    state_ = State::quoted;
                    quote_ = quote;
                }
                if (c >= 0x20 && c < 0x80) {
                    out_ += quote;
                    return 1;
                }
                return mend_in_name(piece, i, last);
            case State::quoted:
                if (c == '<') {
                    out_ += "&lt;";
                    return 1;
                }
                if (c == '&') return mend_reference(piece, i, last);
                if (quote == quote_) state_ = State::tag;
                if (c == '"' || c == '\'') {
                    out_ += quote;
                    return 1;
                }
                break;
            case State::comment:
                if (c == '-') return at_end_of(piece, i, last, "-->", '_');
                break;
            case State::cdata:
                if (c == ']') return at_end_of(piece, i, last, "]]>", ']');
                break;
            case State::pi:
                if (c == '?') return at_end_of(piece, i, last, "?>", '?');
                break;
            case State::declaration:
                if (c == '"' || c == '\'') {
                    if (!quote_)
                        quote_ = quote;
                    else if (quote_ == quote)
                        quote_ = 0;
                } else if (!quote_ && c == '[') {
                    ++nesting_;
                } else if (!quote_ && c == ']' && nesting_ > 0) {
                    --nesting_;
                } else if (!quote_ && c == '>' && nesting_ == 0) {
                    state_ = State::text;
                }
                if (c >= 0x20 && c < 0x80) {
                    out_ += quote;
                    return 1;
                }
                return mend_in_name(piece, i, last);
        }
        return mend_character(piece, i, last);
    }

    // At a character that may begin `end` (the end of a comment, a CDATA section or a processing
    // instruction): the end and back to text, or `instead` for the character alone.
    std::size_t at_end_of(std::string_view piece, std::size_t i, bool last, std::string_view end,
                          char instead) {
        const int found = begins(piece, i, end, last);
        if (found < 0) return 0;
        if (found == 0) {
            out_ += instead;
            return 1;
        }
        out_ += end;
        state_ = State::text;
        return end.size();
    }

    // A "<" in text: the markup it opens.
    std::size_t open_markup(std::string_view piece, std::size_t i, bool last) {
        markup_ = 0;
        attributes_ = 0;
        const int comment = begins(piece, i, "<!--", last), cdata = begins(piece, i, "<![CDATA[", last);
        if (comment < 0 || cdata < 0 || (i + 1 >= piece.size() && !last)) return 0;
        if (comment > 0) {
            state_ = State::comment;
            out_ += "<!--";
            return 4;
        }
        if (cdata > 0) {
            state_ = State::cdata;
            out_ += "<![CDATA[";
            return 9;
        }
        const char next = i + 1 < piece.size() ? piece[i + 1] : ' ';
        state_ = next == '?' ? State::pi : next == '!' ? State::declaration : State::tag;
        quote_ = 0;
        nesting_ = 0;
        out_ += '<';
        return 1;
    }

    // A character of a tag's or a declaration's names that XML does not allow there.
    std::size_t mend_in_name(std::string_view piece, std::size_t i, bool last) {
        const auto c = static_cast<unsigned char>(piece[i]);
        if (c < 0x80) {
            out_ += allowed(c) ? static_cast<char>(c) : '_';
            return 1;
        }
        const std::size_t length = 1 + static_cast<std::size_t>(U8_COUNT_TRAIL_BYTES(c));
        if (i + length > piece.size() && !last) return 0;
        std::uint32_t cp = 0;
        const std::size_t got = utf8_at(piece, i, cp);
        out_ += '_';
        return got == 0 ? 1 : got;
    }

    // A character of text, of a CDATA section, of an attribute value, of a comment or of a
    // processing instruction: as it is when XML allows it.
    std::size_t mend_character(std::string_view piece, std::size_t i, bool last) {
        const auto c = static_cast<unsigned char>(piece[i]);
        if (c < 0x80) {
            if (allowed(c))
                out_ += static_cast<char>(c);
            else
                append_escape(out_, c);
            return 1;
        }
        const std::size_t length = 1 + static_cast<std::size_t>(U8_COUNT_TRAIL_BYTES(c));
        if (i + length > piece.size() && !last) return 0;
        std::uint32_t cp = 0;
        const std::size_t got = utf8_at(piece, i, cp);
        if (got == 0) {
            append_utf8(out_, 0xFFFD);
            return 1;
        }
        if (allowed(cp))
            out_.append(piece.substr(i, got));
        else
            append_escape(out_, cp);
        return got;
    }

    std::size_t mend_reference(std::string_view piece, std::size_t i, bool last) {
        const std::size_t window = std::min(piece.size() - i, MAX_REFERENCE + 2);
        std::size_t end = piece.substr(i, window).find(';');
        if (end == std::string_view::npos && window < MAX_REFERENCE + 2 && !last) return 0;
        const std::string_view body =
            end == std::string_view::npos ? std::string_view() : piece.substr(i + 1, end - 1);
        if (end != std::string_view::npos) end += i;
        for (std::string_view known : {"lt", "gt", "amp", "quot", "apos"})
            if (body == known) {
                out_.append(piece.substr(i, end - i + 1));
                return end - i + 1;
            }
        if (body.size() >= 2 && body[0] == '#') {
            const bool hex = body[1] == 'x';
            std::string_view digits = body.substr(hex ? 2 : 1);
            const bool some = !digits.empty();
            while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
            std::uint32_t cp = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            if (some && ec == std::errc() && p == digits.data() + digits.size() && cp <= 0x10FFFF) {
                // Written again without its leading zeros, which expat need not count.
                if (allowed(cp))
                    out_ += "&#x" + hex_of(cp) + ";";
                else if (cp <= 0xFFFF)
                    append_escape(out_, cp);
                else
                    append_utf8(out_, 0xFFFD);
                return end - i + 1;
            }
            if (some && p == digits.data() + digits.size()) {  // beyond Unicode
                append_utf8(out_, 0xFFFD);
                return end - i + 1;
            }
        }
        out_ += "&amp;";
        return 1;
    }

    static std::string hex_of(std::uint32_t cp) {
        char text[8];
        auto [p, ec] = std::to_chars(text, text + sizeof text, cp, 16);
        return std::string(text, p);
    }

    // The longest character or entity reference read as one, with its "&" and ";".
    static constexpr std::size_t MAX_REFERENCE = 1024;

    const ReadLimits& limits_;
    const std::string& what_;
    bool decided_ = false;
    std::optional<Transcoder> transcoder_;
    State state_ = State::text;
    char quote_ = 0;
    int nesting_ = 0;             // of a declaration's brackets
    int brackets_ = 0;            // "]" just before in text
    std::size_t markup_ = 0;      // bytes of the markup being read
    std::size_t attributes_ = 0;  // of the tag being read
    std::string head_, held_, out_, converted_;
};

}  // namespace

namespace {

// One expat parser feeding XmlEvents; an error thrown by a handler stops the parse and is thrown
// again from feed(). What it is fed is mended first (unless it was already), and the elements open
// at once are bounded.
class ExpatParser {
  public:
    ExpatParser(const std::string& what, XmlEvents& events, const ReadLimits& limits, bool mended = false)
        : what_(what), events_(events), limits_(limits), mender_(limits, what), mended_(mended) {
        parser_ = XML_ParserCreate(nullptr);
        if (!parser_) throw std::bad_alloc();
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, on_start, on_end);
        XML_SetCharacterDataHandler(parser_, on_text);
        XML_SetStartDoctypeDeclHandler(parser_, on_doctype);
        XML_SetEntityDeclHandler(parser_, on_entity);
        XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    }
    ExpatParser(const ExpatParser&) = delete;
    ExpatParser& operator=(const ExpatParser&) = delete;
    ~ExpatParser() { XML_ParserFree(parser_); }

    void feed(std::string_view data, bool last) {
        // Pieces of a megabyte at most (expat takes an int's worth).
        do {
            const std::size_t n = std::min<std::size_t>(data.size(), 1u << 20);
            const bool final_piece = last && n == data.size();
            const std::string_view piece =
                mended_ ? data.substr(0, n) : mender_.mend(data.substr(0, n), final_piece);
            if (!done_ &&
                XML_Parse(parser_, piece.data(), static_cast<int>(piece.size()), final_piece) !=
                    XML_STATUS_OK &&
                !done_)
                fail();
            data.remove_prefix(n);
        } while (!data.empty());
    }
    // Where the event being handled begins in the part, and how many bytes it takes.
    std::size_t position() const { return static_cast<std::size_t>(XML_GetCurrentByteIndex(parser_)); }
    std::size_t length() const { return static_cast<std::size_t>(XML_GetCurrentByteCount(parser_)); }

  private:
    template <typename Work>
    static void guarded(void* data, Work&& work) {
        auto* self = static_cast<ExpatParser*>(data);
        if (self->error_) return;
        try {
            work(self->events_);
        } catch (...) {
            self->error_ = std::current_exception();
            XML_StopParser(self->parser_, XML_FALSE);
        }
    }
    static void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
        auto* self = static_cast<ExpatParser*>(data);
        if (++self->depth_ > self->limits_.max_xml_depth)
            return guarded(data, [&](XmlEvents&) {
                throw WorkbookError::too_much(WorkbookError::Limit::xml_depth, {},
                                              self->limits_.max_xml_depth,
                                              self->what_ + " nests elements more than " +
                                                  std::to_string(self->limits_.max_xml_depth) + " deep");
            });
        guarded(data, [&](XmlEvents& e) { e.start(name, attributes); });
    }
    // What follows the root element is not read (the tree parser read only the first root too).
    static void XMLCALL on_end(void* data, const XML_Char* name) {
        guarded(data, [&](XmlEvents& e) { e.end(name); });
        auto* self = static_cast<ExpatParser*>(data);
        if (--self->depth_ == 0 && !self->error_) {
            self->done_ = true;
            XML_StopParser(self->parser_, XML_FALSE);
        }
    }
    static void XMLCALL on_text(void* data, const XML_Char* text, int length) {
        guarded(data,
                [&](XmlEvents& e) { e.text(std::string_view(text, static_cast<std::size_t>(length))); });
    }
    // A workbook's parts declare nothing: the declarations of a document type would add what no
    // spreadsheet program wrote (entities, default attributes) and cost what they declare.
    static void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*,
                                   int has_internal_subset) {
        auto* self = static_cast<ExpatParser*>(data);
        if (has_internal_subset)
            guarded(data,
                    [&](XmlEvents&) { throw WorkbookError(self->what_ + ": declares a document type"); });
    }
    static void XMLCALL on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                  const XML_Char*, const XML_Char*, const XML_Char*) {
        auto* self = static_cast<ExpatParser*>(data);
        guarded(data, [&](XmlEvents&) { throw WorkbookError(self->what_ + ": declares an entity"); });
    }
    [[noreturn]] void fail() {
        if (error_) std::rethrow_exception(error_);
        throw WorkbookError(what_ + ": " + XML_ErrorString(XML_GetErrorCode(parser_)) + " at line " +
                            std::to_string(XML_GetCurrentLineNumber(parser_)));
    }

    XML_Parser parser_ = nullptr;
    const std::string& what_;
    XmlEvents& events_;
    const ReadLimits& limits_;
    std::exception_ptr error_;
    Mender mender_;
    bool mended_;
    std::size_t depth_ = 0;
    bool done_ = false;
};

}  // namespace

void stream_xml(const PartSource& source, std::size_t index, const std::string& what, XmlEvents& events,
                const ReadLimits& limits) {
    try {
        ExpatParser parser(what, events, limits);
        source.read(index, [&](std::string_view piece) { parser.feed(piece, false); });
        parser.feed({}, true);
    } catch (const WorkbookError& e) {
        throw e.in_part(WorkbookError::Damage::structure, source.name(index));
    }
}

void stream_xml(std::string_view data, const std::string& what, XmlEvents& events, const ReadLimits& limits) {
    ExpatParser parser(what, events, limits);
    parser.feed(data, true);
}

std::string_view local_of(std::string_view name) {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

const char* attribute_value(const char** attributes, std::string_view local) {
    for (const char** a = attributes; a && *a; a += 2) {
        if (std::string_view(*a).starts_with("xmlns")) continue;
        if (local_name(*a) == local) return a[1];
    }
    return nullptr;
}

std::string sheet_without_cells(const std::string& data, const std::string& part, const ReadLimits& limits) {
    // The rows and cells are checked as the tree of the whole sheet checks them, so that the same
    // sheets are refused, but only their place in the part is kept.
    struct Finder : XmlEvents {
        const std::string* part = nullptr;
        ExpatParser* parser = nullptr;
        int depth = 0, row_number = 0, column = 0;
        bool found = false, inside = false, in_row = false;
        std::size_t from = 0, to = 0;
        std::vector<bool> seen = std::vector<bool>(MAX_ROWS + 1, false);
        void start(std::string_view name, const char** attributes) override {
            const std::string_view local = local_of(name);
            ++depth;
            if (depth == 2 && !found && local == "sheetData") {
                found = inside = true;
                from = to = parser->position() + parser->length();
            } else if (inside && depth == 3 && local == "row") {
                in_row = true;
                column = 0;
                if (const char* r = attribute_value(attributes, "r")) {
                    std::string_view t = r;
                    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
                    int n = 0;
                    std::from_chars(t.data(), t.data() + t.size(), n);
                    row_number = n;
                } else {
                    ++row_number;
                }
                if (row_number < 1 || row_number > MAX_ROWS || seen[static_cast<std::size_t>(row_number)])
                    throw WorkbookError("bad row in " + *part);
                seen[static_cast<std::size_t>(row_number)] = true;
            } else if (in_row && depth == 4 && local == "c") {
                int cell_row = row_number;
                if (const char* ref = attribute_value(attributes, "r")) {
                    if (!parse_cell_ref(ref, cell_row, column) || cell_row != row_number)
                        throw WorkbookError("bad cell reference in " + *part);
                } else {
                    ++column;
                }
            }
        }
        void end(std::string_view) override {
            if (depth == 3) in_row = false;
            if (depth-- == 2 && inside) {
                inside = false;
                to = std::max(from, parser->position());
            }
        }
        void text(std::string_view) override {}
    } finder;
    finder.part = &part;
    // Positions are those of the mended bytes, which the tree parser is given too.
    Mender mender(limits, part);
    const std::string mended(mender.mend(data, true));
    ExpatParser parser(part, finder, limits, true);
    finder.parser = &parser;
    parser.feed(mended, true);
    if (finder.to <= finder.from) return mended;
    return mended.substr(0, finder.from) + mended.substr(finder.to);
}

namespace {

// Every part of `source`, its sizes checked against the limits before anything is unpacked, so
// that a package refused for what its parts unpack to together costs nothing but its directory.
std::vector<Part> unpack(const PartSource& source, std::size_t max_part_bytes, std::size_t max_total_bytes) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < source.count(); ++i) {
        if (source.size(i) > max_part_bytes)
            throw part_too_large(source.name(i), source.size(i), max_part_bytes);
        total += source.size(i);
        if (total > max_total_bytes) throw parts_too_large(max_total_bytes);
    }
    std::vector<Part> parts;
    for (std::size_t i = 0; i < source.count(); ++i) parts.push_back({source.name(i), source.bytes(i)});
    return parts;
}

}  // namespace

std::vector<Part> read_zip(std::string_view data, std::size_t max_part_bytes, std::size_t max_total_bytes,
                           const std::function<bool(const std::string&)>& wanted) {
    return unpack(*zip_source(data, wanted), max_part_bytes, max_total_bytes);
}

std::vector<Part> read_zip_file(const fs::path& file, std::size_t max_part_bytes, std::size_t max_total_bytes,
                                const std::function<bool(const std::string&)>& wanted) {
    auto source = zip_file_source(file, wanted);
    try {
        return unpack(*source, max_part_bytes, max_total_bytes);
    } catch (const WorkbookError& e) {
        throw not_readable(file, e);
    }
}

bool is_xml_part(const std::string& name) { return name.ends_with(".xml") || name.ends_with(".rels"); }

std::string write_zip(const std::vector<const Part*>& parts) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!target) fail_zip("Cannot build the workbook", &error);
    zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    if (!archive) {
        zip_source_free(target);
        fail_zip("Cannot build the workbook", &error);
    }
    zip_error_fini(&error);
    zip_source_keep(target);
    std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keep(target, zip_source_free);

    for (const Part* part : parts) {
        zip_source_t* data = zip_source_buffer(archive, part->data.data(), part->data.size(), 0);
        if (!data || zip_file_add(archive, part->name.c_str(), data, ZIP_FL_ENC_UTF_8) < 0) {
            if (data) zip_source_free(data);
            std::string text = std::string("Cannot build the workbook: ") + zip_strerror(archive);
            zip_discard(archive);
            throw WorkbookError(text);
        }
    }
    if (zip_close(archive) != 0) {
        std::string text = std::string("Cannot build the workbook: ") + zip_strerror(archive);
        zip_discard(archive);
        throw WorkbookError(text);
    }

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(target, &st) != 0 || zip_source_open(target) != 0)
        throw WorkbookError("Cannot build the workbook");
    std::string out(static_cast<std::size_t>(st.size), '\0');
    zip_int64_t n = zip_source_read(target, out.data(), out.size());
    zip_source_close(target);
    if (n < 0 || static_cast<std::size_t>(n) != out.size()) throw WorkbookError("Cannot build the workbook");
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

namespace {

std::uint32_t fold_letter(std::uint32_t cp) {
    if (cp >= 'A' && cp <= 'Z') return cp + 32;
    if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 32;                       // Latin-1
    if ((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177)) return cp | 1;  // Latin Ext-A pairs
    if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) return cp + (cp & 1);
    if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) return cp + 32;                    // Greek
    if (cp >= 0x400 && cp <= 0x40F) return cp + 80;                                   // Ѐ-Џ, with Є І Ї
    if (cp >= 0x410 && cp <= 0x42F) return cp + 32;                                   // А-Я
    if ((cp >= 0x460 && cp <= 0x481) || (cp >= 0x48A && cp <= 0x4BF)) return cp | 1;  // Ґ and other pairs
    return cp;
}

}  // namespace

bool iequals_sheet_name(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        std::uint32_t ca, cb;
        std::size_t la = utf8_at(a, i, ca), lb = utf8_at(b, j, cb);
        if (la == 0 || lb == 0) return a.substr(i) == b.substr(j);
        if (fold_letter(ca) != fold_letter(cb)) return false;
        i += la;
        j += lb;
    }
    return i == a.size() && j == b.size();
}

int find_part(const std::vector<Part>& parts, std::string_view name) {
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (parts[i].name == name) return static_cast<int>(i);
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (iequals_ascii(parts[i].name, name)) return static_cast<int>(i);
    return -1;
}

std::string folder_of(std::string_view part) {
    auto slash = part.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

std::string resolve_target(std::string_view source, std::string_view target) {
    std::string joined = (!target.empty() && target.front() == '/') ? std::string(target.substr(1))
                                                                    : folder_of(source) + std::string(target);
    std::vector<std::string> segments;
    std::string segment;
    std::istringstream in(joined);
    while (std::getline(in, segment, '/')) {
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
            continue;
        }
        segments.push_back(segment);
    }
    std::string out;
    for (const auto& s : segments) out += (out.empty() ? "" : "/") + s;
    return out;
}

std::string rels_part_of(std::string_view part) {
    auto folder = folder_of(part);
    return folder + "_rels/" + std::string(part.substr(folder.size())) + ".rels";
}

std::string_view local_name(const char* qualified) {
    std::string_view q(qualified);
    auto colon = q.find(':');
    return colon == std::string_view::npos ? q : q.substr(colon + 1);
}

std::string_view prefix_of(const char* qualified) {
    std::string_view q(qualified);
    auto colon = q.find(':');
    return colon == std::string_view::npos ? std::string_view() : q.substr(0, colon + 1);
}

pugi::xml_node child(pugi::xml_node node, std::string_view local) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && local_name(c.name()) == local) return c;
    return {};
}

pugi::xml_attribute attribute(pugi::xml_node node, std::string_view local) {
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        std::string_view name(a.name());
        if (name.starts_with("xmlns")) continue;
        if (local_name(a.name()) == local) return a;
    }
    return {};
}

std::optional<std::string> prefix_for_namespace(pugi::xml_node root, std::string_view ns) {
    for (pugi::xml_attribute a = root.first_attribute(); a; a = a.next_attribute()) {
        std::string_view name(a.name());
        if (name.starts_with("xmlns:") && ns == a.value()) return std::string(name.substr(6)) + ":";
    }
    return std::nullopt;
}

TreeCost tree_cost(std::string_view data) {
    // What pugixml allocates: a node for the document, each element, text, comment and the like,
    // one for each attribute, and a copy of the bytes it parses in place.
    constexpr std::size_t NODE = 64, ATTRIBUTE = 40;
    std::size_t nodes = 1, attributes = 0, depth = 0;
    TreeCost cost;
    std::size_t i = 0;
    auto skip_past = [&](std::string_view end) {
        const std::size_t at = data.find(end, i);
        i = at == std::string_view::npos ? data.size() : at + end.size();
    };
    while (i < data.size()) {
        if (data[i] != '<') {
            ++nodes;  // a text up to the next markup
            const std::size_t at = data.find('<', i);
            i = at == std::string_view::npos ? data.size() : at;
            continue;
        }
        const std::string_view rest = data.substr(i);
        ++nodes;
        if (rest.starts_with("<!--")) {
            skip_past("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skip_past("]]>");
        } else if (rest.starts_with("<?")) {
            skip_past("?>");
        } else {
            // A tag: its attributes are its "=" outside the quoted values.
            const bool closing = rest.starts_with("</");
            if (closing) {
                --nodes;
                if (depth > 0) --depth;
            }
            std::size_t own = 0;
            char quote = 0, last = 0;
            for (++i; i < data.size(); ++i) {
                const char c = data[i];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '=') {
                    ++own;
                } else if (c == '>') {
                    ++i;
                    break;
                }
                if (!quote && c != ' ' && c != '\t' && c != '\n' && c != '\r') last = c;
            }
            attributes += own;
            cost.attributes = std::max(cost.attributes, own);
            if (!closing && last != '/' && !rest.starts_with("<!"))
                cost.depth = std::max(cost.depth, ++depth);
        }
    }
    cost.bytes = nodes * NODE + attributes * ATTRIBUTE + data.size();
    return cost;
}

void parse_xml(pugi::xml_document& doc, const std::string& data, std::string_view part_name,
               const ReadLimits& limits, std::size_t& budget) {
    // A tree costs tens of bytes a node: a part of millions of tiny elements is refused before it
    // is built, and so are the trees that would take too much together.
    using Limit = WorkbookError::Limit;
    const std::string part(part_name);
    const TreeCost cost = tree_cost(data);
    if (cost.depth > limits.max_xml_depth)
        throw WorkbookError::too_much(
            Limit::xml_depth, {}, limits.max_xml_depth,
            part + " nests elements more than " + std::to_string(limits.max_xml_depth) + " deep");
    if (cost.attributes > limits.max_xml_attributes)
        throw WorkbookError::too_much(Limit::xml_attributes, {}, limits.max_xml_attributes,
                                      "an element of " + part + " has more than " +
                                          std::to_string(limits.max_xml_attributes) + " attributes");
    if (cost.bytes > budget)
        throw WorkbookError::too_much(Limit::tree_bytes, {}, limits.max_tree_bytes >> 20,
                                      "the parts of the workbook to update, " + part +
                                          " with them, take more than " +
                                          std::to_string(limits.max_tree_bytes >> 20) + " MiB");
    budget -= cost.bytes;
    auto result = doc.load_buffer(data.data(), data.size(),
                                  pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata);
    if (!result)
        throw WorkbookError::damaged(WorkbookError::Damage::structure, part, {},
                                     part + ": " + result.description());
}

std::string serialize_xml(const pugi::xml_document& doc) {
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

std::size_t decode_escapes_into(std::string_view text, std::size_t stop, std::string& out) {
    std::size_t i = 0;
    while (i < stop) {
        int unit = escape_at(text, i);
        if (unit < 0) {
            out += text[i++];
            continue;
        }
        append_utf8(out, (unit >= 0xD800 && unit <= 0xDFFF) ? 0xFFFD : static_cast<std::uint32_t>(unit));
        i += 7;
    }
    return i;
}

std::string decode_escapes(std::string_view text) {
    if (text.find("_x") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    decode_escapes_into(text, text.size(), out);
    return out;
}

std::string encode_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp;
        std::size_t len = utf8_at(text, i, cp);
        if (len == 0) {
            append_utf8(out, 0xFFFD);
            ++i;
            continue;
        }
        if ((cp < 0x20 && cp != '\t' && cp != '\n') || cp == 0xFFFE || cp == 0xFFFF) {
            append_escape(out, cp);
        } else if (cp == '_' && escape_at(text, i) >= 0) {
            append_escape(out, '_');
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

bool parse_cell_ref(std::string_view ref, int& row, int& column) {
    std::size_t i = 0;
    long col = 0;
    while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
        col = col * 26 + (lower_ascii(ref[i]) - 'a' + 1);
        if (col > MAX_COLUMNS) return false;
        ++i;
    }
    if (i == 0 || i == ref.size()) return false;
    long r = 0;
    for (; i < ref.size(); ++i) {
        if (ref[i] < '0' || ref[i] > '9') return false;
        r = r * 10 + (ref[i] - '0');
        if (r > MAX_ROWS) return false;
    }
    if (r < 1) return false;
    row = static_cast<int>(r);
    column = static_cast<int>(col);
    return true;
}

WorkbookError not_readable(const fs::path& file, const WorkbookError& error) {
    const std::string name = file.filename().string();
    return error.of_file(name, error.what(), "'" + name + "' is not a readable workbook: " + error.what());
}

std::vector<Relationship> read_relationships(const PartSource& parts, std::string_view source,
                                             const ReadLimits& limits) {
    // The children "Relationship" of the root, read as a stream: a part of millions of other
    // elements costs nothing.
    struct Reader : XmlEvents {
        std::string_view source;
        std::vector<Relationship> out;
        int depth = 0;
        void start(std::string_view name, const char** attributes) override {
            if (++depth != 2 || local_of(name) != "Relationship") return;
            auto value = [&](std::string_view local) {
                const char* v = attribute_value(attributes, local);
                return std::string(v ? v : "");
            };
            Relationship rel{value("Id"), value("Type"), {}};
            if (value("TargetMode") != "External") rel.target = resolve_target(source, value("Target"));
            out.push_back(std::move(rel));
        }
        void end(std::string_view) override { --depth; }
        void text(std::string_view) override {}
    } reader;
    reader.source = source;
    const std::string rels_name = rels_part_of(source);
    const int index = parts.find(rels_name);
    if (index < 0) return {};
    stream_xml(parts, static_cast<std::size_t>(index), rels_name, reader, limits);
    return std::move(reader.out);
}

std::string workbook_part_name(const PartSource& parts, const ReadLimits& limits) {
    for (const auto& rel : read_relationships(parts, "", limits))
        if (rel.type == REL_OFFICE_DOCUMENT && !rel.target.empty()) return rel.target;
    return "xl/workbook.xml";
}

Value number_value(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    bool whole = !digits.empty() && digits.size() <= 19 &&
                 digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (whole) {
        long long v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec == std::errc() && end == text.data() + text.size()) return v;
    }
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc() && end == text.data() + text.size() && std::isfinite(d)) return d;
    return std::string(text);
}

}  // namespace workbook::detail
