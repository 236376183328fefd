#include "orderinbox/core/order_mail.h"

#include <gmime/gmime.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "formats/formats.h"
#include "phrasebook/phrasebook.h"

namespace orderinbox {

namespace {

std::string t(std::string_view key, const std::string& lang) { return phrasebook::get_t(key, lang); }
std::string megabytes(std::string_view key, std::size_t bytes, const std::string& lang) {
    return phrasebook::get_t(key, lang, {{"mb", static_cast<long long>(bytes / (1024 * 1024))}});
}
std::string too_many_parts(const std::string& lang) {
    return phrasebook::get_t("order_err_too_many_parts", lang,
                             {{"n", static_cast<long long>(max_mime_parts)}});
}

// A failure of the walk whose entry is already in the reader's language.
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void init_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

template <class T>
struct GUnref {
    T* p;
    explicit GUnref(T* ptr) : p(ptr) {}
    ~GUnref() {
        if (p) g_object_unref(p);
    }
    GUnref(const GUnref&) = delete;
    GUnref& operator=(const GUnref&) = delete;
};

// At most `limit` bytes of `text`, cut at a character boundary.
std::string cut_utf8(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && U8_IS_TRAIL(text[end])) --end;
    return text.substr(0, end) + "…";
}

// At least as many as the values that the JSON reader would make of `text`: the root, one for each
// member (":"), and one for each element of an array (its "[" and each ","); counted outside the
// texts. It bounds what the tree takes before the reader builds it.
std::size_t json_values(std::string_view text) {
    std::size_t n = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
        } else if (c == '[' || c == ',' || c == ':') {
            ++n;
        }
    }
    return n;
}

// Lines that begin with "--": every part of a multipart has one before it. Counted over the raw
// text so that a mail of a hundred thousand parts is refused before the parser builds them.
std::size_t delimiter_lines(std::string_view bytes) {
    std::size_t n = bytes.substr(0, 2) == "--" ? 1 : 0;
    for (std::size_t at = bytes.find("\n--"); at != std::string_view::npos; at = bytes.find("\n--", at + 3))
        ++n;
    return n;
}

bool ends_with(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether `value` holds both required members: an object as members, an array as elements, a
// text as parts of it; any other value is refused with a failure.
bool holds_required(const formats::json& value, const std::string& lang) {
    const char* keys[] = {"order_num", "patient_name"};
    if (value.is_object()) return value.contains(keys[0]) && value.contains(keys[1]);
    if (value.is_array()) {
        for (const char* k : keys)
            if (std::find(value.begin(), value.end(), formats::json(k)) == value.end()) return false;
        return true;
    }
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        return s.find(keys[0]) != std::string::npos && s.find(keys[1]) != std::string::npos;
    }
    throw Refusal(t("order_err_not_object", lang));
}

struct Walk {
    OrderMail& mail;
    const std::string& lang;
    int parts = 0;
    std::size_t kept = 0;    // bytes of the order files accepted so far
    std::size_t values = 0;  // their values, as json_values counts them
};

void read_leaf(GMimePart* part, Walk& walk) {
    OrderMail& mail = walk.mail;
    const char* raw_name = g_mime_part_get_filename(part);
    if (!raw_name || !*raw_name) {
        const char* ct_name = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "name");
        raw_name = ct_name;
    }
    if (!raw_name || !*raw_name) return;
    std::string name = formats::trim(raw_name);
    // GMime decodes RFC 2047 and 2231 names; a name left with encoded words is decoded here.
    if (name.find("=?") != std::string::npos) {
        char* decoded = g_mime_utils_header_decode_text(nullptr, name.c_str());
        if (decoded) {
            name = formats::trim(decoded);
            g_free(decoded);
        }
    }
    if (!ends_with(name, ".qvorder") && !ends_with(name, ".json")) return;
    ++mail.attachments;
    name = cut_utf8(name, max_entry_name_bytes);
    const std::string too_large =
        name + ": " + megabytes("order_err_file_too_large", max_attachment_bytes, walk.lang);

    std::string payload;
    if (GMimeDataWrapper* content = g_mime_part_get_content(part)) {
        // Beyond the encoded bound the decoded file cannot fit under the limit: not decoded at all.
        const gint64 encoded = g_mime_stream_length(g_mime_data_wrapper_get_stream(content));
        if (encoded > static_cast<gint64>(max_encoded_attachment_bytes)) {
            mail.errors.push_back(too_large);
            ++mail.size_refused;
            return;
        }
        GUnref<GMimeStream> out(g_mime_stream_mem_new());
        if (g_mime_data_wrapper_write_to_stream(content, out.p) < 0) {
            mail.errors.push_back(name + ": " + t("order_err_undecodable", walk.lang));
            return;
        }
        GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.p));
        if (bytes->len > max_attachment_bytes) {
            mail.errors.push_back(too_large);
            ++mail.size_refused;
            return;
        }
        if (walk.kept + bytes->len > max_kept_bytes_per_mail) {
            mail.errors.push_back(name + ": " +
                                  megabytes("order_err_files_too_large", max_kept_bytes_per_mail, walk.lang));
            ++mail.size_refused;
            return;
        }
        payload.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    }
    // A small file of many tiny values would take many times its size once read: refused as a file
    // too large is, before it is read.
    const std::size_t values = json_values(payload);
    if (walk.values + values > max_order_values_per_mail) {
        mail.errors.push_back(name + ": " +
                              phrasebook::get_t("order_err_too_many_values", walk.lang,
                                                {{"n", static_cast<long long>(max_order_values_per_mail)}}));
        ++mail.size_refused;
        return;
    }
    OrderFileReading r = read_order_file(payload, mail.from, walk.lang);
    if (r.order) {
        walk.values += values;
        walk.kept += payload.size();
        mail.orders.push_back(std::move(*r.order));
    } else {
        mail.errors.push_back(name + r.error);
    }
}

void read_part(GMimeObject* object, int depth, Walk& walk) {
    if (depth > max_mime_depth) throw Refusal(t("order_err_too_deep", walk.lang));
    if (++walk.parts > max_mime_parts) throw Refusal(too_many_parts(walk.lang));
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multi = GMIME_MULTIPART(object);
        int n = g_mime_multipart_get_count(multi);
        for (int i = 0; i < n; ++i) read_part(g_mime_multipart_get_part(multi, i), depth + 1, walk);
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner && inner->mime_part) read_part(inner->mime_part, depth + 1, walk);
    } else if (GMIME_IS_PART(object)) {
        read_leaf(GMIME_PART(object), walk);
    }
}

// One item of an IMAP response: a list, a string (quoted or literal), NIL, or an atom.
struct Item {
    bool list = false;
    bool nil = false;
    std::string text;
    std::vector<Item> items;
};

// Parses one item at `i`; nullopt on anything malformed or nested beyond the MIME depth cap.
std::optional<Item> parse_item(std::string_view s, std::size_t& i, int depth, int& count) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i >= s.size() || depth > 2 * max_mime_depth + 8 || ++count > 64 * max_mime_parts) return std::nullopt;
    Item item;
    if (s[i] == '(') {
        item.list = true;
        ++i;
        for (;;) {
            while (i < s.size() && s[i] == ' ') ++i;
            if (i >= s.size()) return std::nullopt;
            if (s[i] == ')') {
                ++i;
                return item;
            }
            auto child = parse_item(s, i, depth + 1, count);
            if (!child) return std::nullopt;
            item.items.push_back(std::move(*child));
        }
    }
    if (s[i] == '"') {
        for (++i; i < s.size() && s[i] != '"'; ++i) {
            if (s[i] == '\\' && i + 1 < s.size()) ++i;
            item.text += s[i];
        }
        if (i >= s.size()) return std::nullopt;
        ++i;
        return item;
    }
    if (s[i] == '{') {
        std::size_t end = s.find("}\r\n", i);
        if (end == std::string_view::npos || end - i > 13) return std::nullopt;
        std::size_t n = 0;
        for (std::size_t k = i + 1; k < end; ++k) {
            if (s[k] < '0' || s[k] > '9') return std::nullopt;
            n = n * 10 + static_cast<std::size_t>(s[k] - '0');
        }
        if (end + 3 + n > s.size()) return std::nullopt;
        item.text.assign(s.substr(end + 3, n));
        i = end + 3 + n;
        return item;
    }
    std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '(' && s[i] != ')') ++i;
    if (i == start) return std::nullopt;
    item.text.assign(s.substr(start, i - start));
    item.nil = item.text == "NIL" || item.text == "nil";
    return item;
}

// The value of `key` in a parameter list ("key" "value" ...); `complex` is set when the name is
// split or encoded by RFC 2231 (only GMime reads those).
std::string param(const Item& params, const std::string& key, bool& complex) {
    if (!params.list) return {};
    for (std::size_t k = 0; k + 1 < params.items.size(); k += 2) {
        const std::string name = formats::ascii_upper(params.items[k].text);
        if (name == key) return params.items[k + 1].text;
        if (name.rfind(key + "*", 0) == 0) complex = true;
    }
    return {};
}

struct Planner {
    OrderPartsPlan& plan;
    std::size_t budget;
    const std::string& lang;
    std::size_t planned = 0;
    int parts = 0;
};

// `header` names the section that holds the part's MIME header: "<section>.MIME", except for the
// body of an attached mail of one part, whose header is that mail's ("<mail section>.HEADER").
bool plan_body(const Item& body, const std::string& section, Planner& p, const std::string& header = "") {
    if (!body.list || body.items.empty() || ++p.parts > max_mime_parts) return false;
    if (body.items[0].list) {  // a multipart: its parts, then its subtype and extensions
        int k = 0;
        for (const Item& child : body.items) {
            if (!child.list) break;
            const std::string sub = (section.empty() ? "" : section + ".") + std::to_string(++k);
            if (!plan_body(child, sub, p)) return false;
        }
        return true;
    }
    if (section.empty() || body.items.size() < 7)
        return false;  // a mail of one part: read whole or not at all
    const std::string type = formats::ascii_upper(body.items[0].text);
    const std::string subtype = formats::ascii_upper(body.items[1].text);
    if (type == "MESSAGE" && subtype == "RFC822") {
        // An attached (forwarded) mail: its own structure follows its envelope, and its parts are
        // numbered under this one ("2.1", "2.2"), as the whole-mail reading walks into it.
        if (body.items.size() < 9 || !body.items[8].list || body.items[8].items.empty()) return false;
        const Item& inner = body.items[8];
        if (inner.items[0].list) return plan_body(inner, section, p);
        return plan_body(inner, section + ".1", p, section + ".HEADER");
    }
    const std::size_t disposition_at = 7 + (type == "TEXT" ? 1 : 0) + 1;
    bool complex = false;
    std::string name;
    if (body.items.size() > disposition_at && body.items[disposition_at].list &&
        body.items[disposition_at].items.size() >= 2)
        name = param(body.items[disposition_at].items[1], "FILENAME", complex);
    if (name.empty()) name = param(body.items[2], "NAME", complex);
    if (name.find("=?") != std::string::npos) {
        if (char* decoded = g_mime_utils_header_decode_text(nullptr, name.c_str())) {
            name = decoded;
            g_free(decoded);
        }
    }
    name = formats::trim(name);
    const bool order_name = ends_with(name, ".qvorder") || ends_with(name, ".json");
    if (!order_name && !complex) return true;
    const std::size_t size = static_cast<std::size_t>(std::max(0LL, std::atoll(body.items[6].text.c_str())));
    const std::string shown = cut_utf8(name.empty() ? "part " + section : name, max_entry_name_bytes);
    const bool too_big = size > max_encoded_attachment_bytes;
    if (too_big || p.planned + size > p.budget) {
        if (order_name) {
            ++p.plan.refused;
            p.plan.errors.push_back(shown + ": " +
                                    (too_big
                                         ? megabytes("order_err_file_too_large", max_attachment_bytes, p.lang)
                                         : megabytes("order_err_not_downloaded", p.budget, p.lang)));
        }
        return true;
    }
    p.planned += size;
    p.plan.sections.push_back(section);
    p.plan.headers.push_back(header.empty() ? section + ".MIME" : header);
    return true;
}

}  // namespace

OrderPartsPlan plan_order_parts(std::string_view bodystructure, std::size_t budget, const std::string& lang) {
    init_gmime();
    OrderPartsPlan plan;
    std::size_t i = 0;
    int count = 0;
    std::optional<Item> root = parse_item(bodystructure, i, 0, count);
    if (!root || !root->list || root->items.empty() || !root->items[0].list) return plan;  // not multipart
    Planner planner{plan, budget, lang};
    if (!plan_body(*root, "", planner)) return OrderPartsPlan{};
    plan.usable = true;
    return plan;
}

OrderMail read_order_parts(std::string_view header,
                           const std::vector<std::pair<std::string, std::string>>& parts,
                           const std::string& lang) {
    // One multipart mail of the fetched parts, under the mail's own From and Message-ID; base64
    // never holds "_", so the boundary cannot occur in an encoded part.
    const std::string boundary = "=_quorvel_order_parts_=";
    std::string head(header);
    while (head.size() >= 2 && head.compare(head.size() - 2, 2, "\r\n") == 0) head.resize(head.size() - 2);
    std::string message = head + "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" +
                          boundary + "\"\r\n\r\n";
    for (const auto& [mime, body] : parts) message += "--" + boundary + "\r\n" + mime + body + "\r\n";
    message += "--" + boundary + "--\r\n";
    return read_order_mail(message, lang);
}

OrderFileReading read_order_file(std::string_view bytes, const std::string& sender, const std::string& lang) {
    OrderFileReading r;
    if (bytes.empty()) {
        r.error = ": " + t("order_err_empty", lang);
        return r;
    }
    try {
        std::string why;
        std::optional<formats::json> parsed = formats::parse_json(bytes, &why);
        if (!parsed) throw std::runtime_error(why);
        formats::json& value = *parsed;
        if (!holds_required(value, lang)) {
            r.error = ": " + t("order_err_missing_fields", lang);
            return r;
        }
        if (!value.is_object()) throw Refusal(t("order_err_not_object", lang));
        for (const char* key : row_members) {
            auto it = value.find(key);
            if (it != value.end() && it->is_structured())
                throw Refusal(
                    phrasebook::get_t("order_err_member_type", lang, {{"member", std::string(key)}}));
        }
        value["sender_email"] = sender;
        r.order = std::move(value);
    } catch (const std::exception& e) {
        r.error = std::string(": ") + e.what();
    }
    return r;
}

OrderMail read_order_mail(std::string_view message_bytes, const std::string& lang) {
    init_gmime();
    OrderMail mail;
    if (delimiter_lines(message_bytes) > 4 * static_cast<std::size_t>(max_mime_parts)) {
        mail.errors.push_back(too_many_parts(lang));
        return mail;
    }
    GUnref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(message_bytes.data(), message_bytes.size()));
    GUnref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
    GUnref<GMimeMessage> message(g_mime_parser_construct_message(parser.p, nullptr));
    if (!message.p || !message.p->mime_part) return mail;
    mail.readable = true;
    if (InternetAddressList* from = g_mime_message_get_from(message.p)) {
        for (int i = 0; i < internet_address_list_length(from); ++i) {
            InternetAddress* a = internet_address_list_get_address(from, i);
            if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
                const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
                if (addr) mail.from = addr;
                break;
            }
        }
    }
    if (const char* id = g_mime_message_get_message_id(message.p)) mail.message_id = id;
    try {
        Walk walk{mail, lang};
        read_part(message.p->mime_part, 0, walk);
    } catch (const std::exception& e) {
        mail.readable = false;
        mail.orders.clear();
        mail.errors.push_back(e.what());
    }
    return mail;
}

std::string stored_form(const formats::json& order) { return formats::json_compact(order); }

std::string content_hash(std::string_view bytes) {
    gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()),
                                             bytes.size());
    std::string out = hex ? hex : "";
    g_free(hex);
    return out;
}

}  // namespace orderinbox
