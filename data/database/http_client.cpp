// The HTTP client of the process: libcurl easy handles, one per thread and reused, each with its own
// kept-alive connections to the server, joined by a share of DNS results only. A connection is used
// and closed by its own thread alone: a block, whose requests all go from its thread, keeps its
// connection through the block whatever the process's other threads send meanwhile.
#include <curl/curl.h>

#include <array>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "database/connection_internal.h"
#include "database/request_count.h"
#include "vaultkeeper/connection_test.h"

namespace database {

namespace {

class SharedSession {
  public:
    SharedSession() {
        vaultkeeper::init_http_library();
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedSession::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedSession::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    // Lives until the process ends: easy handles of other threads may still point at it.

    CURLSH* share() const { return share_; }

  private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<SharedSession*>(self)->mutexes_[index(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<SharedSession*>(self)->mutexes_[index(data)].unlock();
    }
    static std::size_t index(curl_lock_data data) {
        auto i = static_cast<std::size_t>(data);
        return i < kLocks ? i : 0;
    }

    static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
    CURLSH* share_ = nullptr;
    std::array<std::mutex, kLocks> mutexes_;
};

SharedSession& http_session() {
    static auto* session = new SharedSession();
    return *session;
}

// One easy handle per thread, joined to the share once; every request sets all the options it uses.
// Its connections are the thread's own (the share holds no connections): another thread's request
// never takes one of them nor closes one that has aged, which would tell the server that a block's
// client, which keeps its connection through the block (keeps_connection=1), has gone.
struct ThreadHandle {
    CURL* curl = [] {
        CURL* c = curl_easy_init();
        if (c) curl_easy_setopt(c, CURLOPT_SHARE, http_session().share());
        return c;
    }();
    ~ThreadHandle() {
        if (curl) curl_easy_cleanup(curl);
    }
};

CURL* thread_handle() {
    thread_local ThreadHandle handle;
    return handle.curl;
}

// The reply's body, read under limits set before anything of it is kept, so that a broken or hostile
// server cannot fill the client's memory. A 200 reply is JSON and is watched as it arrives (see
// ReplyGuard); of any other reply only its head is kept: it serves as the error's text.
struct Body {
    CURL* curl = nullptr;
    std::string* text = nullptr;
    std::size_t limit = 0;
    std::size_t received = 0;
    long status = -1;  // learned with the first bytes
    detail::ReplyGuard guard;
    std::string refusal;  // why the transfer was ended; empty while it runs
};

// The most of a refusal's body that is kept: enough for the server's own detail.
constexpr std::size_t kKeptRefusalBytes = 64u << 10;

// Told of a reply's first bytes on this thread (detail::ReplyBegins).
thread_local std::function<void()>* reply_begins = nullptr;

size_t collect_body(char* data, size_t size, size_t count, void* out) {
    auto* body = static_cast<Body*>(out);
    const std::size_t n = size * count;
    if (body->status < 0) {
        curl_easy_getinfo(body->curl, CURLINFO_RESPONSE_CODE, &body->status);
        if (body->status == 200 && reply_begins && *reply_begins) (*reply_begins)();
    }
    body->received += n;
    if (body->received > body->limit) {
        body->refusal =
            "The server's reply is larger than " + std::to_string(body->limit) + " bytes and was refused";
        return 0;  // ends the transfer
    }
    if (body->status == 200 && body->text->empty()) {
        // One block of the announced size, rather than one that grows by doubling as it fills.
        curl_off_t announced = -1;
        curl_easy_getinfo(body->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced > 0 && static_cast<std::size_t>(announced) <= body->limit)
            body->text->reserve(static_cast<std::size_t>(announced));
    }
    if (body->status != 200) {
        if (body->text->size() < kKeptRefusalBytes)
            body->text->append(data, std::min(n, kKeptRefusalBytes - body->text->size()));
        return n;
    }
    if (!body->guard.feed(std::string_view(data, n))) {
        body->refusal = "The server's reply " + body->guard.why() + " and was refused";
        return 0;
    }
    body->text->append(data, n);
    return n;
}

// Whether the reply is the server's own 503: nothing ran, and trying again is safe.
bool server_busy(const HttpReply& reply) {
    if (reply.status != 503) return false;
    auto body = detail::parse_reply_json(reply.body);
    return body.is_object() && body.contains("detail") && body["detail"] == "busy";
}

enum class Outcome { reply, not_sent, maybe_sent, not_ours, other_failure };

// libcurl reuses a connection while its idle whole seconds are at most this.
constexpr long kMostIdleSecondsOfAKeptConnection = 0;

// The slowest link a workstation is expected to reach the server over, in bytes a second: a large
// body is given the time to cross it before its request counts as lost.
constexpr double kSlowestLinkBytesPerSecond = 1024.0;

// libcurl sends a request again by itself, on a fresh connection, when a kept connection closes
// before any byte of the reply: the server may have run the first one (the reply was lost, not the
// request). Each request is sent once; the caller's retry policy alone decides about another try.
struct SendCount {
    int sends = 0;
};

int allow_first_send_only(void* count, char*, char*, int, int) {
    return ++static_cast<SendCount*>(count)->sends == 1 ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

struct Attempt {
    Outcome outcome = Outcome::other_failure;
    HttpReply reply;
    std::string error;
};

std::string escape(CURL* curl, const std::string& text) {
    char* e = curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size()));
    std::string out = e ? e : "";
    curl_free(e);
    return out;
}

// What this thread's requests have cost so far.
thread_local PostCounts thread_posts;

Attempt post_once(const std::string& url, const std::map<std::string, std::string>& headers,
                  const std::map<std::string, std::string>& params, const std::optional<std::string>& body,
                  double timeout, std::size_t max_reply_bytes) {
    ++thread_posts.requests;
    Attempt attempt;
    CURL* curl = thread_handle();
    if (!curl) {
        attempt.error = "Failed to create an HTTP handle";
        return attempt;
    }

    std::string full_url = url;
    char sep = full_url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [k, v] : params) {
        full_url += sep;
        full_url += escape(curl, k) + "=" + escape(curl, v);
        sep = '&';
    }

    curl_slist* list = nullptr;
    for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    if (body) list = curl_slist_append(list, "Content-Type: application/json");
    list = curl_slist_append(list, "Expect:");  // no 100-continue round trip for larger bodies

    char errbuf[CURL_ERROR_SIZE] = {0};
    // A body takes the time its link needs: `timeout` is what the server may take besides, and the
    // body's sending is given the time of the slowest honest link (a remote site's VPN) on top.
    // (The body may sit in the sockets' buffers long before it reaches the server, so no pace of
    // the transfer is asked for.)
    const std::size_t body_bytes = body ? body->size() : 0;
    const double sending = static_cast<double>(body_bytes) / kSlowestLinkBytesPerSecond;
    const long timeout_ms = static_cast<long>((timeout + sending) * 1000.0);
    const long connect_timeout_ms = static_cast<long>(timeout * 1000.0);
    curl_easy_setopt(curl, CURLOPT_URL, full_url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body->c_str() : "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 10L);
    // A kept connection is used again only while it has been idle for less than a second (libcurl
    // counts whole seconds), well inside the server's keep-alive (2 s): a request never goes out on
    // a connection the server may be closing, where it would be lost without a word and could not
    // be told from one whose reply was lost.
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, kMostIdleSecondsOfAKeptConnection);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    Body body_sink;
    body_sink.curl = curl;
    body_sink.text = &attempt.reply.body;
    body_sink.limit = max_reply_bytes;
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body_sink);
    SendCount sends;
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, allow_first_send_only);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &sends);

    CURLcode rc = curl_easy_perform(curl);
    // The handle outlives this call: leave it no pointer into this frame or the freed header list.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, nullptr);
    curl_slist_free_all(list);
    thread_posts.reply_bytes += attempt.reply.body.size();
    if (rc == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &attempt.reply.status);
        attempt.outcome = Outcome::reply;
        return attempt;
    }
    attempt.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (!body_sink.refusal.empty()) {
        attempt.error = body_sink.refusal;
        attempt.outcome = Outcome::other_failure;
        return attempt;
    }
    if (sends.sends > 1) {
        attempt.error = "The connection closed before the server's reply; the request may have been run";
        attempt.outcome = Outcome::maybe_sent;
        return attempt;
    }
    long request_size = 0;
    curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &request_size);
    switch (rc) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            attempt.outcome = Outcome::not_sent;
            break;
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            // Nothing of the request left this side: safe to send again. Otherwise the server may
            // have run it.
            attempt.outcome = request_size == 0 ? Outcome::not_sent : Outcome::maybe_sent;
            break;
        case CURLE_UNSUPPORTED_PROTOCOL:  // "Received HTTP/0.9 when not allowed": not an HTTP service
        case CURLE_WEIRD_SERVER_REPLY:
            attempt.outcome = Outcome::not_ours;
            break;
        default:
            attempt.outcome = Outcome::other_failure;
            break;
    }
    return attempt;
}

void wait_seconds(double s) {
    if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

}  // namespace

PostCounts posts_of_this_thread() { return thread_posts; }

detail::ReplyBegins::ReplyBegins(std::function<void()> begins)
    : begins_(std::move(begins)), before_(reply_begins) {
    reply_begins = &begins_;
}

detail::ReplyBegins::~ReplyBegins() { reply_begins = before_; }

void count_posts_here(const PostCounts& more) {
    thread_posts.requests += more.requests;
    thread_posts.reply_bytes += more.reply_bytes;
}

HttpReply make_post_request(const std::string& url, const std::map<std::string, std::string>& headers,
                            const std::map<std::string, std::string>& params,
                            const std::optional<std::string>& json_body, double timeout, RetryPolicy retry) {
    std::optional<std::string> last_transport_error;
    bool reached = false;     // some try got further than the connection
    bool maybe_run = false;   // some try may have reached the server without an answer
    bool last_busy = false;   // the last try was answered "busy"
    long gateway_status = 0;  // the status of the last answer of something between (a gateway)
    for (int attempt_no = 0; attempt_no < retry.max_retries; ++attempt_no) {
        Attempt a = post_once(url, headers, params, json_body, timeout, retry.max_reply_bytes);
        if (a.outcome != Outcome::not_sent) reached = true;
        last_busy = false;
        switch (a.outcome) {
            case Outcome::reply: {
                bool gateway = a.reply.status == 502 || a.reply.status == 503 || a.reply.status == 504;
                last_busy = server_busy(a.reply);
                if (gateway && !last_busy) gateway_status = a.reply.status;
                if (last_busy || (gateway && retry.retry_gateway)) {
                    wait_seconds(retry.delay);
                    continue;
                }
                return std::move(a.reply);
            }
            case Outcome::not_sent:
                last_transport_error = a.error;
                wait_seconds(retry.delay);
                continue;
            case Outcome::maybe_sent:
                if (!retry.retry_after_timeout) throw ReplyLost(a.error);
                maybe_run = true;
                last_transport_error = a.error;
                wait_seconds(retry.delay);
                continue;
            case Outcome::not_ours:
                throw NotOurServer("the address does not answer as the database server: " + a.error);
            case Outcome::other_failure:
                throw RemoteError(a.error);
        }
    }
    if (last_transport_error && !reached) throw ServerUnreachable(*last_transport_error);
    if (last_busy && !maybe_run) throw ServerBusy("Request failed after maximum retries");
    if (last_transport_error && maybe_run) throw ReplyLost(*last_transport_error);
    // Every try failed to connect or was answered by something between the workstation and the
    // server (a gateway's 502, 503 or 504 while the server behind it is away): the server's own
    // answer never came, and only a request that stores nothing is tried so.
    if (last_transport_error) throw ServerUnreachable(*last_transport_error);
    throw ServerUnreachable("Request failed after maximum retries: a gateway answered " +
                            std::to_string(gateway_status) + " in the server's place");
}

}  // namespace database
