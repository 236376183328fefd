/*
 * Turns the raw bytes of a mail into order objects and error entries. read_order_mail parses the
 * message and takes the sender first, because read_part then walks the parts and read_leaf hands
 * that sender with each order file to read_order_file. One Walk is passed by reference through the
 * recursion, so the limits on parts and kept bytes hold for the mail as a whole. A refused
 * attachment costs only itself, whereas an exception during the walk discards the orders of the
 * whole mail.
 */
#include "orderinbox/order_mail.h"

#include <gmime/gmime.h>

#include <mutex>
#include <stdexcept>

namespace orderinbox {

namespace {

// Both texts begin with ": " because read_leaf puts the attachment's name directly before them.
const char* const empty_payload = ": порожній payload";
const char* const missing_fields = ": відсутні поля order_num/patient_name";

void init_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Owns one GObject reference and drops it at the end of the scope. Use it only for objects this
// code created; borrowed ones, such as a part's content, must not be wrapped. Copying is disabled
// because two owners would drop the same reference twice.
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
    // Bytes of the form 10xxxxxx continue a character. If byte 200 is the second half of a letter
    // begun at 199, the cut moves back to 199.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end) + "…";
}

// Lines that begin with "--": every part of a multipart has one before it. Counted over the raw
// text so that a mail of a hundred thousand parts is refused before the parser builds them.
std::size_t delimiter_lines(std::string_view bytes) {
    // The loop needs a line break before the dashes, so a delimiter on the very first line is
    // counted here.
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
bool holds_required(const formats::json& value) {
    // For arrays and texts the answer only selects the error, as read_order_file refuses them
    // anyway: ["order_num"] gives the missing-fields entry, ["order_num", "patient_name"] the one
    // about no JSON object.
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
    throw std::runtime_error("the order file holds no JSON object");
}

struct Walk {
    OrderMail& mail;
    int parts = 0;
    std::size_t kept = 0;  // bytes of the order files accepted so far
};

void read_leaf(GMimePart* part, Walk& walk) {
    OrderMail& mail = walk.mail;
    const char* raw_name = g_mime_part_get_filename(part);
    if (!raw_name || !*raw_name) {
        const char* ct_name = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "name");
        raw_name = ct_name;
    }
    // A part with neither kind of name is ordinary content: it is not counted and gets no entry.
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
    // Counted before the checks below, so refused attachments are included.
    ++mail.attachments;
    // Shortened only after the ending was checked, since the cut can remove the extension.
    name = cut_utf8(name, max_entry_name_bytes);
    const std::string too_large = name + ": the attachment is larger than " +
                                  std::to_string(max_attachment_bytes / (1024 * 1024)) + " MB";

    // Stays empty when the part has no content, and read_order_file then reports the empty
    // payload.
    std::string payload;
    if (GMimeDataWrapper* content = g_mime_part_get_content(part)) {
        // Base64 takes 4 bytes for 3, plus its line breaks: beyond that bound the decoded file
        // cannot fit under the limit, so it is not decoded at all.
        const gint64 encoded = g_mime_stream_length(g_mime_data_wrapper_get_stream(content));
        // Integer steps from left to right give 5,242,880 / 3 * 4 * 80 / 76 + 4096 = 7,362,521
        // bytes. This is only a first filter; the decoded size is checked again below.
        if (encoded > static_cast<gint64>(max_attachment_bytes / 3 * 4 * 80 / 76 + 4096)) {
            mail.errors.push_back(too_large);
            return;
        }
        GUnref<GMimeStream> out(g_mime_stream_mem_new());
        if (g_mime_data_wrapper_write_to_stream(content, out.p) < 0) {
            mail.errors.push_back(name + ": the attachment cannot be decoded");
            return;
        }
        GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.p));
        if (bytes->len > max_attachment_bytes) {
            mail.errors.push_back(too_large);
            return;
        }
        // Only accepted files count towards the total: after one of 3 MB another of 3 MB is
        // refused, yet a later one of 1 MB still fits.
        if (walk.kept + bytes->len > max_kept_bytes_per_mail) {
            mail.errors.push_back(name + ": the mail's order files exceed " +
                                  std::to_string(max_kept_bytes_per_mail / (1024 * 1024)) + " MB in all");
            return;
        }
        // Copied because the byte array belongs to the stream, which is released at the end of
        // this block.
        payload.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    }
    OrderFileReading r = read_order_file(payload, mail.from);
    if (r.order) {
        walk.kept += payload.size();
        mail.orders.push_back(std::move(*r.order));
    } else {
        mail.errors.push_back(name + r.error);
    }
}

const std::string too_many_parts = "the message has more than " + std::to_string(max_mime_parts) + " parts";

// The root has depth 0, so depth 16 is still read and 17 throws. Multiparts and attached messages
// count as parts too, not just the leaves.
void read_part(GMimeObject* object, int depth, Walk& walk) {
    if (depth > max_mime_depth) throw std::runtime_error("the message is nested too deeply");
    if (++walk.parts > max_mime_parts) throw std::runtime_error(too_many_parts);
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

}  // namespace

// Failures inside the try become the error text, so a caller need only test whether order is set.
OrderFileReading read_order_file(std::string_view bytes, const std::string& sender) {
    OrderFileReading r;
    if (bytes.empty()) {
        r.error = empty_payload;
        return r;
    }
    try {
        std::string why;
        std::optional<formats::json> parsed = formats::parse_json(bytes, &why);
        if (!parsed) throw std::runtime_error(why);
        formats::json& value = *parsed;
        if (!holds_required(value)) {
            r.error = missing_fields;
            return r;
        }
        if (!value.is_object()) throw std::runtime_error("the order file holds no JSON object");
        for (const char* key : row_members) {
            auto it = value.find(key);
            if (it != value.end() && it->is_structured())
                throw std::runtime_error(std::string("\"") + key + "\" is neither a text nor a number");
        }
        // Replaces any "sender_email" the file itself carries, so the value is the address from
        // the mail's header.
        value["sender_email"] = sender;
        r.order = std::move(value);
    } catch (const std::exception& e) {
        r.error = std::string(": ") + e.what();
    }
    return r;
}

OrderMail read_order_mail(std::string_view message_bytes) {
    init_gmime();
    OrderMail mail;
    // The bound is 4 * 200 = 800 lines, looser than the part limit because closing delimiters and
    // ordinary text can begin with "--" too. read_part applies the exact limit.
    if (delimiter_lines(message_bytes) > 4 * static_cast<std::size_t>(max_mime_parts)) {
        mail.errors.push_back(too_many_parts);
        return mail;
    }
    GUnref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(message_bytes.data(), message_bytes.size()));
    GUnref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
    GUnref<GMimeMessage> message(g_mime_parser_construct_message(parser.p, nullptr));
    // Returns unreadable with no entry; scan then supplies its own text.
    if (!message.p || !message.p->mime_part) return mail;
    mail.readable = true;
    // Takes the first single mailbox and passes over address groups; with none, from stays empty.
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
        Walk walk{mail};
        read_part(message.p->mime_part, 0, walk);
    } catch (const std::exception& e) {
        mail.readable = false;
        // Orders read before the failure are dropped so that half a mail is not imported. The
        // reason goes in last, where scan looks for it.
        mail.orders.clear();
        mail.errors.push_back(e.what());
    }
    return mail;
}

std::string stored_form(const formats::json& order) { return formats::json_compact(order); }

// Uses GLib only, so it needs no init_gmime. The hex text is allocated by GLib and must be freed
// after the copy.
std::string content_hash(std::string_view bytes) {
    gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()),
                                             bytes.size());
    std::string out = hex ? hex : "";
    g_free(hex);
    return out;
}

}  // namespace orderinbox
