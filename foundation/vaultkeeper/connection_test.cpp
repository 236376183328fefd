// The connection test: a plain request of its own (not the data access's pooled session).
#include "vaultkeeper/connection_test.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "phrasebook/phrasebook.h"
#include "vaultkeeper/settings.h"

namespace vaultkeeper {

namespace {

constexpr long kTimeoutMs = 5000;

struct Reply {
    long status = 0;
    std::string body;
};

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// One request; throws std::runtime_error with the HTTP client's text when it fails.
Reply request(const std::string& url, const std::string& token, bool post) {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
    if (post) {
        curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, 0L);
    }
    CURLcode rc = curl_easy_perform(curl.get());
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

std::string http_error(long status) { return "HTTP Error " + std::to_string(status); }

}  // namespace

std::pair<bool, std::string> test_api_connection(const std::string& ip, const std::string& port,
                                                 const std::string& token, std::string_view lang) {
    const std::string base = "http://" + ip + ":" + port;
    try {
        Reply ping = request(base + "/api/ping", token, false);
        if (ping.status != 200) return {false, http_error(ping.status)};
        nlohmann::json body = nlohmann::json::parse(ping.body);
        if (!body.is_object()) throw std::runtime_error("The reply is not a JSON object");
        auto status = body.find("status");
        if (status == body.end() || *status != "pong") return {false, http_error(ping.status)};

        // The ping takes no token; a session proves that the server accepts this one.
        Reply begin = request(base + "/api/session/begin?db_name=" + escape("Virure_zaz.db"), token, true);
        if (begin.status == 401) {
            std::string language = lang.empty() ? get_cached_language() : std::string(lang);
            return {false, phrasebook::get_t("server_token_rejected", language)};
        }
        if (begin.status != 200) return {false, http_error(begin.status)};
        std::string sid = nlohmann::json::parse(begin.body).at("session_id").get<std::string>();
        Reply end = request(base + "/api/session/rollback?session_id=" + escape(sid), token, true);
        if (end.status != 200) return {false, http_error(end.status)};
        return {true, ""};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

std::pair<bool, std::string> test_api_connection(const std::string& ip, int port, const std::string& token,
                                                 std::string_view lang) {
    return test_api_connection(ip, std::to_string(port), token, lang);
}

}  // namespace vaultkeeper
