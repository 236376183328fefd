// The connection test: a plain request of its own (not the data access's pooled session).
#include "vaultkeeper/connection_test.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <unicode/utf8.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "config/console.h"
#include "phrasebook/phrasebook.h"
#include "vaultkeeper/settings.h"

namespace vaultkeeper {

void init_http_library() {
    static std::once_flag init;
    std::call_once(init, [] {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

namespace {

constexpr long kTimeoutMs = 5000;
// The most of a reply that is read: a ping's answer is a few dozen bytes, a session's not much more.
// Whatever answers at a wrong address is not read beyond this.
constexpr std::size_t kPingReplyBytes = 4096;
constexpr std::size_t kSessionReplyBytes = 64u << 10;
// The most of an error's text taken from the reply.
constexpr std::size_t kErrorTextLimit = 300;

struct Reply {
    long status = 0;
    std::string body;
};

struct Sink {
    CURL* curl;
    std::string* body;
    std::size_t limit;
    bool too_large = false;
    bool passed_over = false;  // a reply of another status than 200, whose body is not read
};

size_t collect(char* data, size_t size, size_t count, void* out) {
    auto* sink = static_cast<Sink*>(out);
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        sink->passed_over = true;
        return 0;  // ends the transfer: only the status is used
    }
    if (sink->body->size() + size * count > sink->limit) {
        sink->too_large = true;
        return 0;  // ends the transfer
    }
    sink->body->append(data, size * count);
    return size * count;
}

// A text that came from outside, cut at a character boundary.
std::string cut_short(std::string_view text) {
    if (text.size() <= kErrorTextLimit) return std::string(text);
    std::size_t cut = kErrorTextLimit - 3;
    while (cut > 0 && U8_IS_TRAIL(text[cut])) --cut;
    return std::string(text.substr(0, cut)) + "...";
}

// Something answers at the address, but not as the database server does.
class NotTheServer : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One request; throws std::runtime_error with the HTTP client's text when it fails (NotTheServer when
// what answers does not speak HTTP).
Reply request(const std::string& url, const std::string& token, bool post, std::size_t max_bytes) {
    init_http_library();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw std::runtime_error("Failed to create an HTTP handle");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        // "Name;" is curl's way to send a header with an empty value ("Name:" would drop it).
        curl_slist_append(nullptr, (token.empty() ? std::string("X-Token;") : "X-Token: " + token).c_str()),
        curl_slist_free_all);
    Reply reply;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, kTimeoutMs);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    Sink sink{curl.get(), &reply.body, max_bytes};
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    if (post) {
        curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, 0L);
    }
    CURLcode rc = curl_easy_perform(curl.get());
    if (sink.passed_over) {
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
        reply.body.clear();
        return reply;
    }
    if (sink.too_large)
        throw NotTheServer("The reply is larger than " + std::to_string(max_bytes) +
                           " bytes and was refused");
    if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_WEIRD_SERVER_REPLY)
        throw NotTheServer(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    if (rc != CURLE_OK) throw std::runtime_error(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

std::string escape(const std::string& text) {
    char* e = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    std::string out = e ? e : "";
    curl_free(e);
    return out;
}

// An answer of another status than the server's: a gateway whose server is away (502, 503, 504), or
// something else answering at the address.
std::string http_error(long status, const std::string& address, std::string_view lang) {
    if (status == 502 || status == 503 || status == 504)
        return phrasebook::get_t("server_behind_gateway", lang, {{"address", address}});
    return phrasebook::get_t("server_http_error", lang,
                             {{"address", address}, {"status", static_cast<long long>(status)}});
}

}  // namespace

std::pair<bool, std::string> test_api_connection(const std::string& ip, const std::string& port,
                                                 const std::string& token, std::string_view lang) {
    const std::string address = ip + ":" + port;
    const std::string base = "http://" + address;
    const auto language = [&] { return lang.empty() ? get_cached_language() : std::string(lang); };
    // Every failure is said in the window's language, never in a foreign service's or the HTTP
    // library's words: those go to the console.
    const auto failed = [&](const std::string& why, std::string told) -> std::pair<bool, std::string> {
        console::line("[CONNECTION TEST] " + address + ": ", why);
        return {false, std::move(told)};
    };
    const auto not_the_server = [&](const std::string& why) {
        return failed(why, phrasebook::get_t("store_not_server", language()));
    };
    const auto refused = [&](long status) {
        return failed("HTTP status " + std::to_string(status), http_error(status, address, language()));
    };
    try {
        Reply ping = request(base + "/api/ping", token, false, kPingReplyBytes);
        if (ping.status != 200) return refused(ping.status);
        nlohmann::json body = nlohmann::json::parse(ping.body, nullptr, false);
        if (!body.is_object()) return not_the_server("the ping's reply is not a JSON object");
        auto status = body.find("status");
        if (status == body.end() || *status != "pong")
            return not_the_server("the ping is not answered \"pong\"");

        // The ping takes no token; a session proves that the server accepts this one.
        Reply begin = request(base + "/api/session/begin?db_name=" + escape("Virure_zaz.db"), token, true,
                              kSessionReplyBytes);
        if (begin.status == 401) return {false, phrasebook::get_t("server_token_rejected", language())};
        if (begin.status != 200) return refused(begin.status);
        const nlohmann::json began = nlohmann::json::parse(begin.body, nullptr, false);
        const auto sid_at = began.is_object() ? began.find("session_id") : began.end();
        if (!began.is_object() || sid_at == began.end() || !sid_at->is_string())
            return not_the_server("the session's reply holds no session");
        const std::string sid = sid_at->get<std::string>();
        Reply end = request(base + "/api/session/rollback?session_id=" + escape(sid), token, true,
                            kSessionReplyBytes);
        if (end.status != 200) return refused(end.status);
        return {true, ""};
    } catch (const NotTheServer& e) {
        return not_the_server(cut_short(e.what()));
    } catch (const std::exception& e) {
        // The connection failed, timed out or broke: nothing answers there as a server does.
        return failed(cut_short(e.what()),
                      phrasebook::get_t("server_not_answering", language(), {{"address", address}}));
    }
}

std::pair<bool, std::string> test_api_connection(const std::string& ip, int port, const std::string& token,
                                                 std::string_view lang) {
    return test_api_connection(ip, std::to_string(port), token, lang);
}

}  // namespace vaultkeeper
