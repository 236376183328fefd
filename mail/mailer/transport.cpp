#include "mailer/transport.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gmime/gmime.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "formats/formats.h"
#include "vaultkeeper/connection_test.h"

namespace mailer::detail {
namespace {

// Only a backstop: the connection phase (TCP, TLS, greeting, EHLO, STARTTLS, login) is a chain of
// steps of up to a step limit each, which the idle watch below limits one by one.
constexpr long connection_phase_backstops = 8;  // step limits
constexpr size_t max_reply_shown = 300;
constexpr size_t max_line_length = 998;

bool is_printable_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

bool has_control_character(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

bool lines_fit(std::string_view text, size_t first_line_used) {
    size_t line = first_line_used;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            line = 0;
        } else if (++line > max_line_length) {
            return false;
        }
    }
    return true;
}

// Address parsing, the folding of plain header text and MIME parameters are GMime's.
void gmime_ready() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

struct GFree {
    void operator()(char* p) const { g_free(p); }
};
struct GObjectUnref {
    void operator()(void* p) const { g_object_unref(p); }
};
struct GStringFree {
    void operator()(GString* s) const { g_string_free(s, TRUE); }
};

std::string taken(char* text) {
    std::unique_ptr<char, GFree> owned(text);
    return text ? std::string(text) : std::string();
}

// GMime ends its lines with "\n"; a header value goes on the wire with CRLF before each fold and
// no line end of its own. Nothing but folds (a line break followed by a blank) may break a line,
// and no other control character than a tab may stand in it: anything else would let the text
// start a header of its own, and the value is refused.
std::optional<std::string> wire_value(std::string_view value) {
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\n') {
            if (i + 1 >= value.size() || (value[i + 1] != ' ' && value[i + 1] != '\t')) return std::nullopt;
            out += "\r\n";
        } else if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
            return std::nullopt;
        } else {
            out += c;
        }
    }
    return out;
}

// RFC 2047 encoded words in the "Q" form. Each word holds whole UTF-8 characters and fits a line
// of its own, so words are joined by folding white space (which readers drop between encoded
// words). Written here rather than by GMime's encoder: that one picks base64 for Cyrillic, and
// readers that join adjacent base64 words before decoding (GMime's own decoder among them) lose
// everything after the padding of the first.
std::string encoded_words(std::string_view text) {
    constexpr size_t max_payload = 52;  // a word of 64 characters: every line stays under 76
    static const char hex[] = "0123456789ABCDEF";
    std::vector<std::string> words;
    std::string payload;
    for (size_t i = 0; i < text.size();) {
        size_t length = 1;
        while (i + length < text.size() && U8_IS_TRAIL(text[i + length])) ++length;
        std::string chunk;
        for (char c : text.substr(i, length)) {
            auto u = static_cast<unsigned char>(c);
            if (c == ' ') {
                chunk += '_';
            } else if (formats::ascii_alnum(c) || std::strchr("!*+-/", c)) {
                chunk += c;
            } else {
                chunk += {'=', hex[u >> 4], hex[u & 15]};
            }
        }
        if (!payload.empty() && payload.size() + chunk.size() > max_payload)
            words.push_back(std::move(payload));
        payload += chunk;
        i += length;
    }
    if (!payload.empty()) words.push_back(std::move(payload));
    std::string out;
    for (const auto& word : words) {
        if (!out.empty()) out += "\r\n ";
        out += "=?utf-8?q?" + word + "?=";
    }
    return out;
}

// An unstructured header value (the subject): plain ASCII stays readable, folded by GMime at 78
// where a blank allows; anything else (text outside ASCII, control characters such as CR and LF,
// "=?", a word too long for a line) becomes encoded words, so typed text can never start a header
// of its own.
std::string unstructured_value(std::string_view name, std::string_view value) {
    if (is_printable_ascii(value) && value.find("=?") == std::string_view::npos) {
        const std::string prefix = std::string(name) + ": ";
        const std::string folded = taken(
            g_mime_utils_unstructured_header_fold(nullptr, nullptr, (prefix + std::string(value)).c_str()));
        if (folded.compare(0, prefix.size(), prefix) == 0) {
            std::optional<std::string> wire = wire_value(std::string_view(folded).substr(prefix.size()));
            if (wire && lines_fit(*wire, prefix.size())) return *wire;
        }
    }
    return encoded_words(value);
}

// An address list as the header carries it (display names outside ASCII as encoded words) and its
// bare addresses, the envelope's.
struct Addresses {
    std::string header;
    std::vector<std::string> mailboxes;
};

// One mailbox or group of a parsed list: appended to the header text and the envelope. False
// when it cannot be written safely.
bool add_address(InternetAddress* address, Addresses& out) {
    const char* name = internet_address_get_name(address);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
        InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address));
        Addresses inner;
        for (int i = 0; i < internet_address_list_length(members); ++i)
            if (!add_address(internet_address_list_get_address(members, i), inner)) return false;
        const std::string label = name ? name : "";
        if (!is_printable_ascii(label)) return false;
        out.header += (out.header.empty() ? "" : ", ") + label + ": " + inner.header + ";";
        out.mailboxes.insert(out.mailboxes.end(), inner.mailboxes.begin(), inner.mailboxes.end());
        return true;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(address)) return false;
    const char* addr = internet_address_mailbox_get_idn_addr(INTERNET_ADDRESS_MAILBOX(address));
    if (!addr || !*addr) return false;
    std::string text;
    if (name && *name && !is_printable_ascii(name)) {
        text = encoded_words(name) + " <" + addr + ">";
    } else {
        // Plain names are written by GMime, quoted where the address syntax asks for it.
        std::optional<std::string> plain =
            wire_value(taken(internet_address_to_string(address, nullptr, FALSE)));
        if (!plain || !is_printable_ascii(*plain)) return false;
        text = std::move(*plain);
    }
    out.header += (out.header.empty() ? "" : ", ") + text;
    out.mailboxes.emplace_back(addr);
    return true;
}

// Nothing when the text holds a control character (a line break would let it add headers) or when
// it names no address that can be written as a header.
std::optional<Addresses> parse_addresses(std::string_view value) {
    if (has_control_character(value)) return std::nullopt;
    std::unique_ptr<InternetAddressList, GObjectUnref> list(
        internet_address_list_parse(nullptr, std::string(value).c_str()));
    if (!list) return std::nullopt;
    Addresses out;
    for (int i = 0; i < internet_address_list_length(list.get()); ++i)
        if (!add_address(internet_address_list_get_address(list.get(), i), out)) return std::nullopt;
    return out;
}

// "; name=value" in MIME's parameter form (RFC 2231 for names outside plain ASCII).
std::string mime_parameter(const char* name, const std::string& value) {
    // A plain name keeps the quoted form that every reader takes; GMime writes the others.
    if (is_printable_ascii(value) && value.find_first_of("\"\\") == std::string::npos)
        return std::string("; ") + name + "=\"" + value + "\"";
    std::unique_ptr<GMimeParamList, GObjectUnref> list(g_mime_param_list_new());
    g_mime_param_list_set_parameter(list.get(), name, value.c_str());
    g_mime_param_set_charset(g_mime_param_list_get_parameter(list.get(), name), "utf-8");
    std::unique_ptr<GString, GStringFree> text(g_string_new(""));
    g_mime_param_list_encode(list.get(), nullptr, FALSE, text.get());
    return std::string(text->str, text->len);
}

std::string with_crlf(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (text[i] == '\n') {
            out += "\r\n";
        } else {
            out += text[i];
        }
    }
    return out;
}

// What the conversation showed so far. Outgoing lines are only looked at for "AUTH " and never
// kept: they carry the credentials.
struct Conversation {
    std::chrono::seconds step_limit = default_step_limit;
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    bool stalled = false;
    curl_off_t bytes_received = 0;
    curl_off_t bytes_sent = 0;
    bool auth_sent = false;
    bool logged_in = false;
    bool refused_without_login = false;
    std::string last_reply;
    std::string last_refusal;  // the last 4xx or 5xx reply: later ones (RSET, QUIT) may be 2xx
    // The message's own transfer: DATA answered with 354, the bytes of the message handed over, and
    // whether any reply came after them (the answer to the final ".").
    bool data_accepted = false;
    bool answered_after_data = false;
    curl_off_t upload_total = 0;
    curl_off_t upload_done = 0;

    bool message_handed_over() const {
        return data_accepted && !answered_after_data && upload_total > 0 && upload_done >= upload_total;
    }
};

int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* c = static_cast<Conversation*>(user);
    std::string_view text(data, size);
    if (type != CURLINFO_TEXT) c->last_activity = std::chrono::steady_clock::now();
    if (type == CURLINFO_HEADER_OUT) {
        if (formats::ascii_istarts_with(text, "AUTH ")) c->auth_sent = true;
    } else if (type == CURLINFO_HEADER_IN) {
        while (!text.empty()) {
            auto end = text.find('\n');
            std::string_view line = text.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!line.empty()) {
                // The server's words are shown to the user: a few hundred characters of them.
                c->last_reply = std::string(line.substr(0, max_reply_shown));
                if (line[0] == '4' || line[0] == '5') c->last_refusal = c->last_reply;
                if (c->auth_sent && line.substr(0, 3) == "235") c->logged_in = true;
                if (c->data_accepted) c->answered_after_data = true;
                if (line.substr(0, 3) == "354") c->data_accepted = true;
            }
            if (end == std::string_view::npos) break;
            text.remove_prefix(end + 1);
        }
    }
    return 0;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// Called about once a second in every phase: ends the exchange when nothing went over the network
// for a step limit. curl's own connect time-out would cover the whole connection phase at once.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t upload_total, curl_off_t sent) {
    auto* c = static_cast<Conversation*>(user);
    if (received != c->bytes_received || sent != c->bytes_sent) {
        c->bytes_received = received;
        c->bytes_sent = sent;
        c->last_activity = std::chrono::steady_clock::now();
    }
    if (upload_total > 0) c->upload_total = upload_total;
    c->upload_done = sent;
    if (std::chrono::steady_clock::now() - c->last_activity < c->step_limit) return 0;
    c->stalled = true;
    return 1;
}

// The first part's content, handed over only after a successful login: a server that offers no
// login must not get the message (the transfer is cut before its end, so nothing is delivered).
struct GuardedContent {
    const std::string* bytes = nullptr;
    size_t pos = 0;
    Conversation* conversation = nullptr;
};

size_t read_guarded(char* buffer, size_t size, size_t count, void* arg) {
    auto* g = static_cast<GuardedContent*>(arg);
    if (!g->conversation->logged_in) {
        g->conversation->refused_without_login = true;
        return CURL_READFUNC_ABORT;
    }
    size_t n = std::min(size * count, g->bytes->size() - g->pos);
    std::memcpy(buffer, g->bytes->data() + g->pos, n);
    g->pos += n;
    return n;
}

int seek_guarded(void* arg, curl_off_t offset, int origin) {
    auto* g = static_cast<GuardedContent*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > g->bytes->size())
        return CURL_SEEKFUNC_CANTSEEK;
    g->pos = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeFree {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct EasyCleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

void append(Slist& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) throw std::bad_alloc();
    list.release();
    list.reset(grown);
}

// Only a host name or an IP address may go into the URL: "/", "@", "?" or "#" in a typed server
// name would make curl read another host or path out of it.
bool is_host_name(std::string_view host) {
    if (host.empty()) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return formats::ascii_alnum(c) || u >= 0x80 || std::strchr(".-_:[]", c);
    });
}

std::string url_of(const ConnectionSettings& s) {
    std::string host = s.server;
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    return std::string(s.use_ssl == 1 ? "smtps://" : "smtp://") + host + ":" + std::to_string(s.port);
}

bool is_tls_fault(CURLcode rc) {
    switch (rc) {
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return true;
        default:
            return false;
    }
}

bool is_local_fault(CURLcode rc) {
    switch (rc) {
        case CURLE_OUT_OF_MEMORY:
        case CURLE_FAILED_INIT:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_UNKNOWN_OPTION:
        case CURLE_NOT_BUILT_IN:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string Outcome::told(std::string_view lang) const {
    if (note.empty()) return text;
    phrasebook::Args args = note_args;
    args.emplace_back("detail", text);
    return phrasebook::get_t(note, lang, args);
}

Outcome deliver(const ConnectionSettings& settings, const std::string& password, const Letter& letter,
                std::chrono::seconds step_limit) {
    const long step_seconds = std::max(1L, static_cast<long>(step_limit.count()));
    vaultkeeper::init_http_library();

    if (!is_host_name(settings.server))
        return {Failure::connection, {}, "mail_bad_server_name", {{"server", settings.server}}};
    if (settings.port < 1 || settings.port > 65535)
        return {Failure::connection, {}, "mail_bad_port", {{"port", static_cast<long long>(settings.port)}}};

    gmime_ready();
    if (has_control_character(letter.from)) return {Failure::other, {}, "mail_sender_control_character", {}};
    if (has_control_character(letter.to)) return {Failure::other, {}, "mail_recipient_control_character", {}};
    const std::optional<Addresses> from = parse_addresses(letter.from);
    if (!from || from->mailboxes.empty())
        return {Failure::other, {}, "mail_no_sender_address", {{"address", letter.from}}};
    // Without a recipient curl would not send mail at all but run a HELP command and report
    // success, so a message that went nowhere would count as sent.
    const std::optional<Addresses> to = parse_addresses(letter.to);
    if (!to || to->mailboxes.empty())
        return {Failure::refused, {}, "mail_no_recipient_address", {{"address", letter.to}}};

    // Freed in reverse order: the handle (whose cleanup says QUIT) goes before the data it sends.
    Slist headers;
    Slist recipients;
    std::unique_ptr<curl_mime, MimeFree> mime;
    Conversation conversation;
    conversation.step_limit = std::chrono::seconds(step_seconds);
    const std::string body = with_crlf(letter.body);
    GuardedContent guarded{&body, 0, &conversation};
    char error[CURL_ERROR_SIZE] = {};
    std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
    if (!curl) return {Failure::other, {}, "mail_client_not_started", {}};
    CURL* h = curl.get();

    // Spelled as mail readers write it (curl's own form would read "Mime-Version").
    append(headers, "MIME-Version: 1.0");
    append(headers, "From: " + from->header);
    append(headers, "To: " + to->header);
    append(headers, "Subject: " + unstructured_value("Subject", letter.subject));
    for (const auto& address : to->mailboxes) append(recipients, address);

    mime.reset(curl_mime_init(h));
    if (!mime) throw std::bad_alloc();
    curl_mimepart* text_part = curl_mime_addpart(mime.get());
    const bool ascii_body = std::all_of(body.begin(), body.end(), [](char c) { return (c & 0x80) == 0; });
    curl_mime_data_cb(text_part, static_cast<curl_off_t>(body.size()), read_guarded, seek_guarded, nullptr,
                      &guarded);
    curl_mime_type(text_part,
                   ascii_body ? "text/plain; charset=\"us-ascii\"" : "text/plain; charset=\"utf-8\"");
    curl_mime_encoder(text_part, ascii_body && lines_fit(body, 0) ? "7bit" : "base64");

    curl_mimepart* pdf = curl_mime_addpart(mime.get());
    curl_mime_data(pdf, letter.attachment.data(), letter.attachment.size());
    curl_mime_type(pdf,
                   ("application/octet-stream" + mime_parameter("Name", letter.attachment_name)).c_str());
    curl_mime_encoder(pdf, "base64");
    Slist disposition;
    append(disposition,
           "Content-Disposition: attachment" + mime_parameter("filename", letter.attachment_name));
    curl_mime_headers(pdf, disposition.release(), 1);

    curl_easy_setopt(h, CURLOPT_URL, url_of(settings).c_str());
    if (settings.use_ssl != 1) curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    // Certificates and host names are always checked; tests trust their own authority this way. A
    // file that cannot be read is told as such before any server is reached: the TLS library would
    // fail the handshake and it would read as the server's fault.
    if (const char* ca = std::getenv("QUORVEL_CA_FILE"); ca && *ca) {
        const int fd = ::open(ca, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return {Failure::certificate_file, std::string(ca) + ": " + std::strerror(errno), {}, {}};
        ::close(fd);
        curl_easy_setopt(h, CURLOPT_CAINFO, ca);
    }
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_USERNAME, letter.from.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, from->mailboxes.front().c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connection_phase_backstops * step_seconds);
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, step_seconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, step_seconds);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    // Whatever a server might send back as content goes nowhere (never to the program's output).
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &conversation);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &conversation);

    conversation.last_activity = std::chrono::steady_clock::now();
    const CURLcode rc = curl_easy_perform(h);
    // The server has accepted the message once perform succeeds; QUIT follows when the handle is
    // cleaned up, and an unanswered QUIT does not undo the delivery.
    if (rc == CURLE_OK) return {};
    if (conversation.refused_without_login) return {Failure::refused, {}, "mail_no_login_offered", {}};
    const std::string text = error[0] ? error : curl_easy_strerror(rc);
    // The server has the whole message and said nothing about it: it may deliver it. Sending it
    // again could give the doctor two, so this is no failure to reach the server.
    const phrasebook::Args seconds{{"seconds", static_cast<long long>(step_seconds)}};
    if (conversation.message_handed_over()) {
        if (conversation.stalled) return {Failure::unconfirmed, {}, "mail_unconfirmed_no_answer", seconds};
        return {Failure::unconfirmed, text, "mail_unconfirmed_detail", {}};
    }
    if (conversation.stalled) return {Failure::connection, {}, "mail_no_answer", seconds};

    Outcome out{Failure::connection, text, {}, {}};
    const auto& reply = conversation.last_reply;
    if (!reply.empty() && (reply[0] == '4' || reply[0] == '5') && text.find(reply) == std::string::npos) {
        out.note = "mail_detail_with_reply";
        out.note_args = {{"reply", reply}};
    }
    if (rc == CURLE_LOGIN_DENIED && conversation.auth_sent)
        out.failure = Failure::login_refused;
    else if (rc == CURLE_SSL_CACERT_BADFILE)
        out.failure = Failure::certificate_file;
    else if (is_local_fault(rc))
        out.failure = Failure::other;
    else if (is_tls_fault(rc))
        out.failure = Failure::secure_channel;
    // A server that answered and then said no was reached: its refusal is no connection fault.
    else if (!conversation.last_refusal.empty())
        out.failure = Failure::refused;
    return out;
}

}  // namespace mailer::detail
