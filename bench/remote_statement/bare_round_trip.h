// The floor of one request: a bare round trip of the same HTTP libraries the server and its client
// use (libmicrohttpd answering a fixed JSON reply from its own event thread, libcurl sending a small
// JSON body on one kept-alive connection), with nothing of ours on either side.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace bench {

// Runs libmicrohttpd on its own thread from construction to destruction and gives every request
// the same 200 JSON reply, whatever its path, method or body. Clients take the port from port(),
// since the system picks it.
class BareServer {
  public:
    BareServer() {
        // The 0 here is not what sets the port: MHD_OPTION_SOCK_ADDR overrides it, so the address
        // and port both come from loopback().
        daemon_ = MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_TURBO, 0, nullptr, nullptr,
                                   &BareServer::answer, nullptr, MHD_OPTION_LISTENING_ADDRESS_REUSE, 1,
                                   MHD_OPTION_SOCK_ADDR, loopback(), MHD_OPTION_END);
        if (!daemon_) throw std::runtime_error("the bare server did not start");
        // loopback() asks for port 0, so the port really bound has to be read back from the
        // daemon.
        port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
    }
    ~BareServer() { MHD_stop_daemon(daemon_); }
    int port() const { return port_; }

  private:
    static sockaddr* loopback() {
        // Static, so the pointer handed to the daemon stays valid after this function returns.
        static sockaddr_in a = [] {
            sockaddr_in s{};
            s.sin_family = AF_INET;
            s.sin_port = 0;
            s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return s;
        }();
        return reinterpret_cast<sockaddr*>(&a);
    }
    static MHD_Result answer(void*, MHD_Connection* connection, const char*, const char*, const char*,
                             const char*, std::size_t* upload_size, void** context) {
        // Only its address matters: a non-null mark that this request's first call has passed.
        static int request_mark;
        // The library calls this handler several times per request. A POST whose body arrives in
        // one piece takes three calls: headers only (context null), the body (size above 0), then
        // size 0, where the reply is queued.
        if (*context == nullptr) {
            *context = &request_mark;
            return MHD_YES;
        }
        // Setting the size to 0 reports the whole piece as consumed; the bytes themselves are
        // ignored.
        if (*upload_size != 0) {
            *upload_size = 0;
            return MHD_YES;
        }
        static const char reply[] =
            R"({"columns":["name","qty","price"],"rows":[["Crown",1,12.5]],"lastrowid":null,"rowcount":-1})";
        // Persistent mode neither copies nor frees the buffer, which suits a static array.
        MHD_Response* response = MHD_create_response_from_buffer(std::strlen(reply), const_cast<char*>(reply),
                                                                 MHD_RESPMEM_PERSISTENT);
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
        MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
        // Gives up this function's reference only; a queued response is kept by the connection
        // until sent.
        MHD_destroy_response(response);
        return queued;
    }

    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;
};

// Keeps one curl handle for its lifetime, so successive round_trip() calls can reuse the
// connection. The handle points at headers_ and reply_, so both must outlive its last transfer.
class BareClient {
  public:
    // Posts to `path` on 127.0.0.1:`port` with the extra `header` ("Name: value") when given.
    explicit BareClient(int port, const std::string& path = "/api/session/execute",
                        const std::string& header = "")
        : url_("http://127.0.0.1:" + std::to_string(port) + path) {
        curl_ = curl_easy_init();
        headers_ = curl_slist_append(headers_, "Content-Type: application/json");
        if (!header.empty()) headers_ = curl_slist_append(headers_, header.c_str());
        // A header name with no value makes libcurl leave that header out, so no request waits for
        // a 100 Continue.
        headers_ = curl_slist_append(headers_, "Expect:");
        curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &BareClient::collect);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply_);
    }
    ~BareClient() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(curl_);
    }
    // One POST of a statement's body; throws unless 200 came back.
    void round_trip() {
        static const std::string body =
            R"({"sql": "SELECT name, qty, price FROM bench WHERE id = ?", "params": [1]})";
        // collect() appends, so without this replies would pile up across calls.
        reply_.clear();
        // libcurl keeps this pointer without copying the body, which is why the string is static.
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        long status = 0;
        if (curl_easy_perform(curl_) != CURLE_OK ||
            curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
            throw std::runtime_error("the bare round trip failed");
    }

  private:
    // Returning any other count than the bytes received would make libcurl abort the transfer.
    static size_t collect(char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }
    std::string url_;
    CURL* curl_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::string reply_;
};

}  // namespace bench
