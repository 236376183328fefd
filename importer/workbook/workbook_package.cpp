#include "workbook/workbook_package.h"

#include <unicode/utf8.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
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

std::unique_ptr<zip_t, ArchiveCloser> open_archive(zip_source_t* source, zip_error_t& error) {
    if (!source) fail_zip("", &error);
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) {
        zip_source_free(source);
        fail_zip("", &error);
    }
    zip_error_fini(&error);
    return archive;
}

std::vector<Part> read_parts(zip_t* archive, std::size_t max_part_bytes, std::size_t max_total_bytes,
                             const std::function<bool(const std::string&)>& wanted);

}  // namespace

std::vector<Part> read_zip(std::string_view data, std::size_t max_part_bytes, std::size_t max_total_bytes,
                           const std::function<bool(const std::string&)>& wanted) {
    zip_error_t error;
    zip_error_init(&error);
    auto archive = open_archive(zip_source_buffer_create(data.data(), data.size(), 0, &error), error);
    return read_parts(archive.get(), max_part_bytes, max_total_bytes, wanted);
}

std::vector<Part> read_zip_file(const fs::path& file, std::size_t max_part_bytes, std::size_t max_total_bytes,
                                const std::function<bool(const std::string&)>& wanted) {
    const std::string name = file.filename().string();
    {
        // Told apart as before: a file that cannot be opened, one that cannot be read (a folder),
        // and one that is read but is no workbook.
        std::ifstream in(file, std::ios::binary);
        if (!in)
            throw WorkbookError(WorkbookError::Kind::cannot_open, name, {},
                                "Cannot open the workbook '" + name + "'");
        char first = 0;
        in.read(&first, 1);
        if (in.bad())
            throw WorkbookError(WorkbookError::Kind::cannot_read, name, {},
                                "Cannot read the workbook '" + name + "'");
    }
    try {
        zip_error_t error;
        zip_error_init(&error);
        auto archive = open_archive(zip_source_file_create(file.c_str(), 0, -1, &error), error);
        return read_parts(archive.get(), max_part_bytes, max_total_bytes, wanted);
    } catch (const WorkbookError& e) {
        throw not_readable(file, e);
    }
}

bool is_xml_part(const std::string& name) { return name.ends_with(".xml") || name.ends_with(".rels"); }

namespace {

std::vector<Part> read_parts(zip_t* archive, std::size_t max_part_bytes, std::size_t max_total_bytes,
                             const std::function<bool(const std::string&)>& wanted) {
    // Every size is checked before anything is unpacked, so that a package refused for what its
    // parts unpack to together costs nothing but its directory.
    std::size_t total = 0;
    std::vector<std::pair<zip_int64_t, std::string>> entries;
    zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
            !(st.valid & ZIP_STAT_SIZE))
            throw WorkbookError("unreadable archive entry");
        std::string name = st.name;
        if (name.empty() || name.back() == '/') continue;
        if (wanted && !wanted(name)) continue;
        if (st.size > max_part_bytes)
            throw WorkbookError("the part " + name + " unpacks to " + std::to_string(st.size) +
                                " bytes, more than " + std::to_string(max_part_bytes >> 20) + " MiB");
        total += static_cast<std::size_t>(st.size);
        if (total > max_total_bytes)
            throw WorkbookError("the parts unpack to more than " + std::to_string(max_total_bytes >> 20) +
                                " MiB");
        entries.emplace_back(i, std::move(name));
    }
    std::vector<Part> parts;
    for (auto& [i, name] : entries) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, i, 0, &st) != 0) throw WorkbookError("unreadable archive entry");
        std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive, i, 0));
        if (!file) throw WorkbookError("cannot open " + name + ": " + zip_strerror(archive));
        std::string bytes(static_cast<std::size_t>(st.size), '\0');
        std::size_t got = 0;
        while (got < bytes.size()) {
            zip_int64_t n = zip_fread(file.get(), bytes.data() + got, bytes.size() - got);
            if (n < 0) throw WorkbookError("cannot read " + name + ": " + zip_file_strerror(file.get()));
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got != bytes.size()) throw WorkbookError("truncated part " + name);
        // A read to the end makes libzip check the CRC of the entry.
        char probe;
        if (zip_fread(file.get(), &probe, 1) != 0) throw WorkbookError("bad part " + name);
        if (find_part(parts, name) < 0) parts.push_back({std::move(name), std::move(bytes)});
    }
    return parts;
}

}  // namespace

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

XmlCount count_xml(std::string_view data) {
    XmlCount count;
    std::size_t& n = count.nodes;
    n = 1;  // the document
    std::size_t i = 0;
    auto skip_past = [&](std::string_view end) {
        const std::size_t at = data.find(end, i);
        i = at == std::string_view::npos ? data.size() : at + end.size();
    };
    while (i < data.size()) {
        if (data[i] != '<') {
            ++n;  // a text up to the next markup
            const std::size_t at = data.find('<', i);
            i = at == std::string_view::npos ? data.size() : at;
            continue;
        }
        const std::string_view rest = data.substr(i);
        ++n;
        if (rest.starts_with("<!--")) {
            skip_past("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skip_past("]]>");
        } else if (rest.starts_with("<?")) {
            skip_past("?>");
        } else {
            // A tag: its attributes are its "=" outside the quoted values.
            if (rest.starts_with("</")) {
                --n;
            } else {
                const std::size_t name_end = std::min(rest.find_first_of(" \t\r\n/>", 1), rest.size());
                std::string_view name = rest.substr(1, name_end - 1);
                if (const std::size_t colon = name.find(':'); colon != std::string_view::npos)
                    name = name.substr(colon + 1);
                if (name == "c" || name == "si") ++count.cells;
            }
            char quote = 0;
            for (++i; i < data.size(); ++i) {
                const char c = data[i];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '=') {
                    ++n;
                } else if (c == '>') {
                    ++i;
                    break;
                }
            }
        }
    }
    return count;
}

std::size_t xml_nodes(std::string_view data) { return count_xml(data).nodes; }

void parse_xml(pugi::xml_document& doc, const std::string& data, std::string_view part_name,
               std::size_t max_nodes) {
    const XmlCount count = count_xml(data);
    if (count.nodes > max_nodes)
        throw WorkbookError(std::string(part_name) + " holds more than " + std::to_string(max_nodes) +
                            " elements, texts and attributes");
    // What the part becomes decides what its tree may cost: its cells (or shared strings) up to the
    // cells the budget is made for, a few nodes each, and a fixed share for the rest of the part. So
    // a small part of millions of empty cells, or of one cell of a million pieces, is refused here,
    // before a tree of hundreds of megabytes is built for it.
    const std::size_t max_cells = max_nodes / XML_NODES_PER_CELL;
    if (count.cells > max_cells)
        throw WorkbookError(std::string(part_name) + " holds more than " + std::to_string(max_cells) +
                            " cells or strings");
    const std::size_t allowed =
        std::min(max_nodes, XML_NODES_BESIDE_CELLS + count.cells * XML_NODES_PER_CELL);
    if (count.nodes > allowed)
        throw WorkbookError(std::string(part_name) + " holds " + std::to_string(count.nodes) +
                            " elements, texts and attributes for " + std::to_string(count.cells) +
                            " cells or strings, more than the " + std::to_string(allowed) + " they may take");
    auto result = doc.load_buffer(data.data(), data.size(),
                                  pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata);
    if (!result) throw WorkbookError(std::string(part_name) + ": " + result.description());
}

std::string serialize_xml(const pugi::xml_document& doc) {
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

std::string element_text(pugi::xml_node node) {
    std::string out;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    return decode_escapes(out);
}

std::string string_item_text(pugi::xml_node item) {
    std::string out;
    for (pugi::xml_node c = item.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        auto name = local_name(c.name());
        if (name == "t") {
            out += element_text(c);
        } else if (name == "r") {
            if (auto t = child(c, "t")) out += element_text(t);
        }
    }
    return out;
}

std::string decode_escapes(std::string_view text) {
    if (text.find("_x") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        int unit = escape_at(text, i);
        if (unit < 0) {
            out += text[i++];
            continue;
        }
        append_utf8(out, (unit >= 0xD800 && unit <= 0xDFFF) ? 0xFFFD : static_cast<std::uint32_t>(unit));
        i += 7;
    }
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
    return WorkbookError(WorkbookError::Kind::not_readable, name, error.what(),
                         "'" + name + "' is not a readable workbook: " + error.what());
}

std::vector<Relationship> read_relationships(const std::vector<Part>& parts, std::string_view source) {
    std::vector<Relationship> out;
    std::string rels_name = rels_part_of(source);
    int index = find_part(parts, rels_name);
    if (index < 0) return out;
    pugi::xml_document doc;
    parse_xml(doc, parts[index].data, rels_name);
    for (pugi::xml_node r = doc.document_element().first_child(); r; r = r.next_sibling()) {
        if (r.type() != pugi::node_element || local_name(r.name()) != "Relationship") continue;
        Relationship rel{attribute(r, "Id").value(), attribute(r, "Type").value(), {}};
        if (std::string_view(attribute(r, "TargetMode").value()) != "External")
            rel.target = resolve_target(source, attribute(r, "Target").value());
        out.push_back(std::move(rel));
    }
    return out;
}

std::string workbook_part_name(const std::vector<Part>& parts) {
    for (const auto& rel : read_relationships(parts, ""))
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
