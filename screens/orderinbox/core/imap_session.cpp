/*
 * Opens a verified TLS connection through libcurl and speaks IMAP over it in strict
 * request-and-answer order. Sending goes from a public method through command to send_all. Answers
 * come back through fill into one shared buffer, from which lines and literals are cut while a
 * byte budget for the reply is counted down. A caller logs in and selects a mailbox before it
 * searches, fetches or deletes. A failure in the connection or protocol is thrown, while a plain
 * NO is mostly handed back as an empty result or false.
 */
#include "orderinbox/core/imap_session.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "formats/formats.h"
#include "vaultkeeper/connection_test.h"

namespace orderinbox {

namespace {

// Joins the UIDs with commas, so 4, 7 and 9 become "4,7,9". An empty list would give an empty set,
// which is not valid IMAP, so the callers return before they build a command from one.
std::string uid_set(const std::vector<long long>& uids) {
    std::string out;
    for (long long u : uids) {
        if (!out.empty()) out += ',';
        out += std::to_string(u);
    }
    return out;
}

ImapError too_large(const std::string& what) { return ImapError(what, ImapError::Kind::too_large); }

phrasebook::Args with_detail(phrasebook::Args args, const std::string& detail) {
    args.emplace_back("detail", detail);
    return args;
}

}  // namespace

// The base class is built first and still needs key and args, so they are copied for the sentence
// there and moved only into the members afterwards.
ImapError::ImapError(std::string key, phrasebook::Args args, std::string detail, Kind kind)
    : std::runtime_error(phrasebook::get_t(key, "en", with_detail(args, detail))),
      kind_(kind),
      key_(std::move(key)),
      args_(with_detail(std::move(args), detail)) {}

// An error built from ready text has no key, so its text is returned unchanged whatever the
// language.
std::string ImapError::told(const std::string& lang) const {
    return key_.empty() ? std::string(what()) : phrasebook::get_t(key_, lang, args_);
}

// A line break inside the text would end the command early and the server would read the remainder
// as another command, hence the throw. Quotes and backslashes are escaped: a"b becomes "a\"b" with
// its outer quotes.
std::string imap_quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == '\0') throw ImapError("imap_text_not_sendable", {}, {});
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

ImapSession::ImapSession(const std::string& host, long port, int timeout_seconds, Clock::time_point deadline)
    : timeout_seconds_(timeout_seconds), deadline_(deadline) {
    // Taken before the handle exists, so a deadline that has already passed throws with nothing to
    // release.
    const long connect_ms = wait_ms();
    vaultkeeper::init_http_library();
    CURL* h = curl_easy_init();
    if (!h) throw ImapError("imap_connection_not_started", {}, {});
    curl_ = h;
    char error[CURL_ERROR_SIZE] = {0};
    // The TLS connection only: the IMAP exchange is ours, so BODY.PEEK and UID commands are sent
    // exactly as written.
    const std::string url = "https://" + host + ":" + std::to_string(port) + "/";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    // With an https URL libcurl would otherwise offer HTTP protocol names in the handshake, which
    // mean nothing to a mail server.
    curl_easy_setopt(h, CURLOPT_SSL_ENABLE_ALPN, 0L);
    // The star matches every host, so proxy settings in the environment do not divert the
    // connection.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    const char* ca = std::getenv("QUORVEL_CA_FILE");
    if (ca && *ca) {
        // A file that cannot be read is told as such: the TLS library would fail the handshake and it
        // would read as the mail server's fault.
        const int fd = ::open(ca, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            const std::string why = std::string(ca) + ": " + std::strerror(errno);
            // A constructor that throws never has its destructor run, so the handle has to be
            // released here by hand.
            curl_easy_cleanup(h);
            curl_ = nullptr;
            throw ImapError(why, ImapError::Kind::certificate_file);
        }
        ::close(fd);
        curl_easy_setopt(h, CURLOPT_CAINFO, ca);
    }
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    // Keeps libcurl from using signals for its time-outs, which is not workable in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        std::string msg = error[0] ? error : curl_easy_strerror(rc);
        curl_easy_cleanup(h);
        curl_ = nullptr;
        // The connect limit is the smaller of the step time-out and the time left. With 15 s
        // allowed and 5 s left, the time-out at 5 s is the deadline's and is told as too_slow;
        // with 60 s left it counts as an unreachable server.
        if (rc == CURLE_OPERATION_TIMEDOUT && Clock::now() >= deadline_)
            throw ImapError("the mail server did not finish in time", ImapError::Kind::too_slow);
        // The file could be opened above but its content could not be loaded, so the fault lies
        // with the named file and not with the server's certificate.
        if (rc == CURLE_SSL_CACERT_BADFILE && ca && *ca)
            throw ImapError(msg, ImapError::Kind::certificate_file);
        const bool certificate = rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE ||
                                 rc == CURLE_SSL_ISSUER_ERROR || rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
        const bool unreachable = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                                 rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_URL_MALFORMAT;
        throw ImapError(msg, certificate   ? ImapError::Kind::certificate
                             : unreachable ? ImapError::Kind::unreachable
                                           : ImapError::Kind::exchange);
    }
    // The handle outlives this constructor but the error array does not; left set, a later failure
    // would write into dead stack memory.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    std::size_t budget = imap_default_reply_bytes;
    std::string greeting = read_response_line(Bounds{}, budget);
    if (!formats::ascii_istarts_with(greeting, "* OK"))
        throw ImapError("imap_unexpected_greeting", {}, greeting);
}

ImapSession::~ImapSession() {
    if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

// Gives the smaller of the step time-out and the time left, rounded up: 4.2 ms left gives 5, so a
// wait does not end just short of the deadline. The floor of 1 matters because libcurl takes 0 as
// its own default time-out and poll takes a negative number as no limit.
int ImapSession::wait_ms() {
    const Clock::time_point now = Clock::now();
    if (now >= deadline_)
        throw ImapError("the mail server did not finish in time", ImapError::Kind::too_slow);
    long long ms = timeout_seconds_ * 1000LL;
    if (deadline_ != Clock::time_point::max())
        ms = std::min<long long>(ms, std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count());
    return static_cast<int>(std::max<long long>(ms, 1));
}

// Each call starts the step time-out afresh, so a server that trickles bytes is stopped only by
// the session deadline or the size bounds of the reply.
void ImapSession::wait_socket(short events, const char* timeout_key) {
    curl_socket_t fd = CURL_SOCKET_BAD;
    curl_easy_getinfo(static_cast<CURL*>(curl_), CURLINFO_ACTIVESOCKET, &fd);
    pollfd p{static_cast<int>(fd), events, 0};
    if (poll(&p, 1, wait_ms()) <= 0) {
        wait_ms();  // the deadline, when that is what ended the wait
        throw ImapError(timeout_key, {}, {});
    }
}

// libcurl may accept only part of the bytes, so the loop goes on from what was taken until nothing
// is left.
void ImapSession::send_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t n = 0;
        CURLcode rc = curl_easy_send(static_cast<CURL*>(curl_), bytes.data() + done, bytes.size() - done, &n);
        if (rc == CURLE_AGAIN) {
            wait_socket(POLLOUT, "imap_no_answer_sending");
            continue;
        }
        if (rc != CURLE_OK) throw ImapError("imap_sending_failed", {}, curl_easy_strerror(rc));
        done += n;
    }
}

// Reads first and waits only when told to try again: the TLS layer may already hold decrypted
// bytes that poll on the socket would not report. Zero bytes with a good result mean that the
// server closed the connection.
void ImapSession::fill() {
    char chunk[16384];
    for (;;) {
        std::size_t n = 0;
        CURLcode rc = curl_easy_recv(static_cast<CURL*>(curl_), chunk, sizeof chunk, &n);
        if (rc == CURLE_AGAIN) {
            wait_socket(POLLIN, "imap_no_answer");
            continue;
        }
        if (rc != CURLE_OK) throw ImapError("imap_receiving_failed", {}, curl_easy_strerror(rc));
        if (n == 0) throw ImapError("imap_connection_closed", {}, {});
        buffer_.append(chunk, n);
        return;
    }
}

std::string ImapSession::read_line(std::size_t limit) {
    for (;;) {
        // Only the bytes that came since the last look are searched (one back, for a split CRLF).
        const std::size_t pos = buffer_.find("\r\n", line_scanned_ > 0 ? line_scanned_ - 1 : 0);
        if (pos != std::string::npos) {
            if (pos > limit)
                throw too_large("the server sent a line longer than " + std::to_string(limit) + " bytes");
            std::string line = buffer_.substr(0, pos);
            buffer_.erase(0, pos + 2);
            line_scanned_ = 0;
            return line;
        }
        // If "* OK\r" has arrived, 5 is stored and the next search starts at 4, so the CR is seen
        // together with an LF that comes later.
        line_scanned_ = buffer_.size();
        // Checked before more is read, so an endless line cannot grow the buffer beyond the limit
        // by more than one chunk.
        if (buffer_.size() > limit)
            throw too_large("the server sent a line longer than " + std::to_string(limit) + " bytes");
        fill();
    }
}

// Counts bytes and ignores line ends, since a literal may contain CRLF. The caller must have
// checked n against the bounds, because this reads until that many bytes are held.
std::string ImapSession::read_bytes(std::size_t n) {
    line_scanned_ = 0;
    while (buffer_.size() < n) fill();
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
}

// Each line costs its length plus 2 for the CRLF, and each literal its size. "* 1 FETCH (BODY[]
// {5}" takes 23 from the budget, its literal 5 and the closing ")" another 3, so 31 in all. The
// caller passes the same budget for every response of one command.
std::string ImapSession::read_response_line(const Bounds& bounds, std::size_t& budget) {
    const std::string refused =
        "the server's reply is larger than " + std::to_string(bounds.reply) + " bytes";
    std::string out;
    for (;;) {
        std::string line = read_line(std::min(imap_max_line_bytes, budget));
        if (line.size() + 2 > budget) throw too_large(refused);
        budget -= line.size() + 2;
        out += line;
        // A line ending in {N} is followed by N bytes of literal, then the rest of the response. N is
        // weighed before a byte of the literal is read.
        if (line.size() >= 3 && line.back() == '}') {
            std::size_t open = line.rfind('{');
            if (open != std::string::npos) {
                std::string digits = line.substr(open + 1, line.size() - open - 2);
                if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
                    // Drops leading zeros but keeps one digit: "0007" becomes "7" and "000"
                    // becomes "0".
                    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
                    // More than 12 digits become the largest size, which the literal bound then
                    // refuses, so stoull never meets a number it cannot hold.
                    const std::size_t n = digits.size() > 12 ? SIZE_MAX : std::stoull(digits);
                    if (n > bounds.literal)
                        throw too_large("the server announced " + digits + " bytes where at most " +
                                        std::to_string(bounds.literal) + " were expected");
                    // Must come before the subtraction: the budget is unsigned and would wrap
                    // round to a huge value.
                    if (n > budget) throw too_large(refused);
                    budget -= n;
                    // The line end that read_line removed is put back, because the fetch methods
                    // look for "}\r\n" to find where the literal's bytes begin.
                    out += "\r\n";
                    out += read_bytes(n);
                    continue;
                }
            }
        }
        return out;
    }
}

ImapSession::Reply ImapSession::command(const std::string& line) { return command(line, Bounds{}); }

// Numbers the commands Q1, Q2 and so on, then reads until the line with this command's tag
// arrives. Untagged lines are collected without their "* ", so callers see "SEARCH 4 7" or "12
// FETCH (...". BAD throws here, so callers only have to tell OK from other answers such as NO.
ImapSession::Reply ImapSession::command(const std::string& line, Bounds bounds) {
    const std::string tag = "Q" + std::to_string(++tag_);
    send_all(tag + " " + line + "\r\n");
    Reply reply;
    std::size_t budget = bounds.reply;
    std::size_t lines = 0;
    for (;;) {
        std::string response = read_response_line(bounds, budget);
        if (++lines > imap_max_untagged_lines)
            throw too_large("the server sent more than " + std::to_string(imap_max_untagged_lines) +
                            " lines in reply to one command");
        if (response.rfind("* ", 0) == 0) {
            reply.untagged.push_back(response.substr(2));
            continue;
        }
        if (response.rfind(tag + " ", 0) != 0) continue;  // continuation requests are not used
        std::string rest = response.substr(tag.size() + 1);
        std::size_t sp = rest.find(' ');
        reply.status = rest.substr(0, sp);
        reply.text = sp == std::string::npos ? "" : rest.substr(sp + 1);
        reply.status = formats::ascii_upper(reply.status);
        if (reply.status == "BAD") throw ImapError("imap_command_refused", {}, reply.text);
        return reply;
    }
}

// Both texts are quoted before anything is sent, so one that cannot be quoted throws without
// reaching the server. Only a refusal gets the login kind; a BAD answer is thrown by command as an
// exchange failure.
void ImapSession::login(const std::string& user, const std::string& password) {
    Reply r = command("LOGIN " + imap_quote(user) + " " + imap_quote(password));
    if (r.status != "OK") throw ImapError("imap_login_refused", {}, r.text, ImapError::Kind::login);
}

long long ImapSession::select(const std::string& mailbox) {
    Reply r = command("SELECT " + imap_quote(mailbox));
    if (r.status != "OK") throw ImapError("imap_select_refused", {}, r.text);
    for (const std::string& u : r.untagged) {
        const std::string key = "OK [UIDVALIDITY ";
        // For "OK [UIDVALIDITY 38505] ..." reading starts at offset 16 and stops at the bracket,
        // giving 38505. UIDs remembered from earlier are comparable only while this number is
        // unchanged.
        if (formats::ascii_istarts_with(u, key)) return std::atoll(u.c_str() + key.size());
    }
    return 0;
}

// "SEARCH 4 7" gives 4 and 7, and several SEARCH lines are joined. No match gives an empty list,
// which is distinct from the nullopt of a refused search.
std::optional<std::vector<long long>> ImapSession::uid_search(const std::string& criteria) {
    Reply r = command("UID SEARCH " + criteria);
    if (r.status != "OK") return std::nullopt;
    std::vector<long long> out;
    for (const std::string& u : r.untagged) {
        if (!formats::ascii_istarts_with(u, "SEARCH")) continue;
        std::string_view rest = std::string_view(u).substr(6);
        std::size_t i = 0;
        while (i < rest.size()) {
            while (i < rest.size() && rest[i] == ' ') ++i;
            std::size_t j = i;
            while (j < rest.size() && formats::ascii_digit(rest[j])) ++j;
            if (j > i) out.push_back(std::atoll(std::string(rest.substr(i, j - i)).c_str()));
            // Steps over a character that is neither space nor digit; without it the loop would
            // stand still.
            if (j == i) ++j;
            i = j;
        }
    }
    return out;
}

// A refusal gives an empty map, which read_inbox treats like mails that are gone. "12 FETCH (UID 7
// RFC822.SIZE 2048)" is stored as 2048 under 7, and a line that lacks either number is passed
// over.
std::map<long long, long long> ImapSession::uid_sizes(const std::vector<long long>& uids) {
    std::map<long long, long long> sizes;
    if (uids.empty()) return sizes;
    Reply r = command("UID FETCH " + uid_set(uids) + " (RFC822.SIZE)");
    if (r.status != "OK") return sizes;
    // "<n> FETCH (UID <uid> RFC822.SIZE <size>)", the two items in either order.
    auto number_after = [](const std::string& u, std::string_view key) -> std::optional<long long> {
        for (std::size_t at = u.find(key); at != std::string::npos; at = u.find(key, at + 1)) {
            // The name must start an item, so a match at the tail of a longer word is not taken
            // for it.
            if (at > 0 && u[at - 1] != '(' && u[at - 1] != ' ') continue;
            std::size_t digits = at + key.size();
            if (digits < u.size() && formats::ascii_digit(u[digits])) return std::atoll(u.c_str() + digits);
        }
        return std::nullopt;
    };
    for (const std::string& u : r.untagged) {
        if (u.find(" FETCH ") == std::string::npos) continue;
        auto uid = number_after(u, "UID ");
        auto size = number_after(u, "RFC822.SIZE ");
        if (uid && size) sizes[*uid] = *size;
    }
    return sizes;
}

std::optional<std::string> ImapSession::uid_fetch_peek(long long uid, std::size_t size) {
    // The size asked before, with room for a server that only estimates it.
    const std::size_t literal = size + size / 4 + 64 * 1024;
    Reply r =
        command("UID FETCH " + std::to_string(uid) + " (BODY.PEEK[])", Bounds{literal, literal + 64 * 1024});
    if (r.status != "OK") return std::nullopt;
    for (const std::string& u : r.untagged) {
        // "<n> FETCH (UID <uid> BODY[] {size}\r\n<bytes>)"
        std::size_t fetch = u.find(" FETCH ");
        if (fetch == std::string::npos) continue;
        std::size_t body = u.find("BODY[] {", fetch);
        if (body == std::string::npos) continue;
        std::size_t close = u.find("}\r\n", body);
        if (close == std::string::npos) continue;
        std::size_t start = body + 8;
        // This size is the length the server announced for the literal and hides the parameter of
        // the same name. The message is cut by it, so brackets or line ends inside the mail do not
        // matter.
        std::size_t size = std::stoull(u.substr(start, close - start));
        if (close + 3 + size > u.size()) continue;
        return u.substr(close + 3, size);
    }
    return std::nullopt;
}

std::optional<std::string> ImapSession::uid_bodystructure(long long uid) {
    Reply r = command("UID FETCH " + std::to_string(uid) + " (BODYSTRUCTURE)");
    if (r.status != "OK") return std::nullopt;
    for (const std::string& u : r.untagged) {
        if (u.find(" FETCH ") == std::string::npos) continue;
        std::size_t at = u.find("BODYSTRUCTURE (");
        // The offset 14 skips the word and its space but keeps the list's opening bracket. The
        // text runs to the end of the response, so the bracket that closes FETCH is still on it.
        if (at != std::string::npos) return u.substr(at + 14);
    }
    return std::nullopt;
}

std::optional<std::map<std::string, std::string>> ImapSession::uid_fetch_sections(
    long long uid, const std::vector<std::string>& sections, std::size_t section_bytes,
    std::size_t total_bytes) {
    std::map<std::string, std::string> out;
    if (sections.empty()) return out;
    std::string items;
    // Sections "2.MIME" and "2" give "BODY.PEEK[2.MIME] BODY.PEEK[2]". The server answers with
    // BODY[...] without PEEK, which is the form searched for below.
    for (const std::string& s : sections) items += (items.empty() ? "BODY.PEEK[" : " BODY.PEEK[") + s + "]";
    Reply r =
        command("UID FETCH " + std::to_string(uid) + " (" + items + ")", Bounds{section_bytes, total_bytes});
    if (r.status != "OK") return std::nullopt;
    for (const std::string& u : r.untagged) {
        if (u.find(" FETCH ") == std::string::npos) continue;
        // The items one after the other: "BODY[<section>] {n}\r\n<n bytes>", or NIL; a literal's
        // bytes are stepped over whole, so nothing inside one is read as an item.
        std::size_t at = 0;
        while ((at = u.find("BODY[", at)) != std::string::npos) {
            std::size_t close = u.find(']', at);
            if (close == std::string::npos) break;
            const std::string section = u.substr(at + 5, close - at - 5);
            at = close + 1;
            // An item without a literal, such as NIL, is skipped and the search goes on behind its
            // bracket; the final check then finds the section missing.
            if (u.compare(at, 2, " {") != 0) continue;
            std::size_t end = u.find("}\r\n", at);
            if (end == std::string::npos) break;
            const std::string digits = u.substr(at + 2, end - at - 2);
            // Without a usable length there is no telling where the bytes end and the next item
            // starts, so the rest of this response is given up.
            if (digits.empty() || digits.size() > 12 ||
                digits.find_first_not_of("0123456789") != std::string::npos)
                break;
            const std::size_t size = std::stoull(digits);
            if (end + 3 + size > u.size()) break;
            // The key is the name as the server wrote it. The check at the end compares exactly,
            // so a name echoed in another spelling counts as left out.
            out[section] = u.substr(end + 3, size);
            at = end + 3 + size;
        }
    }
    // A section the server left out (or sent as NIL) is not read as an empty part.
    for (const std::string& s : sections)
        if (!out.count(s)) return std::nullopt;
    return out;
}

// An empty list succeeds without a command, as there is nothing to flag. The flag alone removes
// nothing; uid_expunge has to follow.
bool ImapSession::uid_store_deleted(const std::vector<long long>& uids) {
    if (uids.empty()) return true;
    return command("UID STORE " + uid_set(uids) + " +FLAGS.SILENT (\\Deleted)").status == "OK";
}

// A server that answers BAD to this command causes a throw from command; false stands for answers
// such as NO.
bool ImapSession::uid_expunge(const std::vector<long long>& uids) {
    if (uids.empty()) return true;
    return command("UID EXPUNGE " + uid_set(uids)).status == "OK";
}

// Waits for the tagged answer, so it throws when the server hangs up before sending it. A caller
// whose work is already finished has to catch that, as scan does.
void ImapSession::logout() { command("LOGOUT"); }

}  // namespace orderinbox
