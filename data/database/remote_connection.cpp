// The client side of the server's session protocol: a connection is one session, a cursor sends one
// request per statement and keeps the whole result of the last one.
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "database/connection_internal.h"

namespace database {

namespace {

using json = nlohmann::json;

// The most of an error's text that passes on: our own words with a cut piece of the server's.
constexpr std::size_t kErrorLimit = 2 * detail::kOutsideTextLimit;

std::mutex timing_mutex;
RemoteTiming current_timing;

json to_json(const Value& v) {
    if (v.is_null()) return nullptr;
    if (v.is_int()) return v.as_int();
    if (v.is_real()) return v.as_real();
    return v.as_text();
}

RetryPolicy policy(const RemoteTiming& t, bool retry_after_timeout, bool retry_gateway) {
    return RetryPolicy{t.max_retries, t.delay, retry_after_timeout, retry_gateway, t.max_reply_bytes};
}

std::string file_name_of(const std::string& path) {
    // The last component whichever separator the path uses.
    std::size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

class RemoteCursor : public detail::BufferedCursor {
  public:
    explicit RemoteCursor(RemoteDatabaseConnection* conn) : conn_(conn) {}

    void execute(std::string_view sql, const Params& params) override {
        try {
            run(sql, params);
        } catch (const std::exception& e) {
            throw RemoteError(std::string("Remote SQL Execute Error: ") +
                              detail::cut_outside_text(e.what(), kErrorLimit));
        }
    }

    void executemany(std::string_view sql, const std::vector<Params>& rows) override {
        for (const Params& p : rows) execute(sql, p);
    }

  private:
    void run(std::string_view sql, const Params& params) {
        json body = json::object();
        body["sql"] = std::string(sql);
        json list = json::array();
        for (const Value& v : params) list.push_back(to_json(v));
        body["params"] = std::move(list);

        std::map<std::string, std::string> query;
        if (conn_->session_id()) query["session_id"] = *conn_->session_id();
        // A statement that may have reached the server is never sent a second time: only a failed
        // connection or the server's own "busy" is tried again.
        RetryPolicy retry = policy(conn_->timing(), false, false);
        HttpReply reply =
            make_post_request(conn_->server_url() + "/api/session/execute", {{"X-Token", conn_->token()}},
                              query, body.dump(), conn_->timing().statement_timeout, retry);
        if (reply.status != 200)
            throw RemoteError("Server Error " + std::to_string(reply.status) + ": " +
                              detail::cut_outside_text(reply.body));

        // Read straight into rows: the reply's text becomes no tree on the way, and the text and
        // what it unpacks to share one budget.
        detail::StatementReply result = detail::read_statement_reply(
            reply.body, conn_->named_rows(), conn_->timing().max_reply_memory, reply.body.capacity());
        description_ = std::move(result.columns);
        rowcount_ = result.rowcount;
        lastrowid_ = result.lastrowid;
        rows_ = std::move(result.rows);
        index_ = 0;
    }

    RemoteDatabaseConnection* conn_;
};

}  // namespace

void set_remote_timing(const RemoteTiming& timing) {
    std::lock_guard guard(timing_mutex);
    current_timing = timing;
}

RemoteTiming remote_timing() {
    std::lock_guard guard(timing_mutex);
    return current_timing;
}

RemoteDatabaseConnection::RemoteDatabaseConnection(std::string db_path, std::string server_url,
                                                   std::string token, RemoteTiming timing)
    : db_path_(std::move(db_path)),
      db_name_(file_name_of(db_path_)),
      server_url_(std::move(server_url)),
      token_(std::move(token)),
      timing_(timing) {}

RemoteDatabaseConnection::~RemoteDatabaseConnection() { close(); }

void RemoteDatabaseConnection::open() {
    try {
        RetryPolicy retry = policy(timing_, true, true);
        HttpReply reply =
            make_post_request(server_url_ + "/api/session/begin", {{"X-Token", token_}},
                              {{"db_name", db_name_}}, std::nullopt, timing_.session_timeout, retry);
        if (reply.status != 200)
            throw RemoteError("Failed to start session: " + detail::cut_outside_text(reply.body));
        session_id_ = detail::read_reply_json(reply.body).at("session_id").get<std::string>();
    } catch (const ServerUnreachable& e) {
        session_id_.reset();
        throw ServerUnreachable(std::string("API Server Connection Error: ") +
                                detail::cut_outside_text(e.what(), kErrorLimit));
    } catch (const std::exception& e) {
        session_id_.reset();
        throw RemoteError(std::string("API Server Connection Error: ") +
                          detail::cut_outside_text(e.what(), kErrorLimit));
    }
}

Cursor RemoteDatabaseConnection::cursor() {
    if (closed_) throw RemoteError("Connection is closed");
    return Cursor(std::make_shared<RemoteCursor>(this));
}

void RemoteDatabaseConnection::commit() {
    if (closed_ || !session_id_) return;
    std::string sid = *session_id_;
    session_id_.reset();
    // A commit that may have reached the server is not sent again; an unconfirmed commit is a failure
    // the caller must see, never a silent success.
    RetryPolicy retry = policy(timing_, false, false);
    HttpReply reply;
    try {
        reply = make_post_request(server_url_ + "/api/session/commit", {{"X-Token", token_}},
                                  {{"session_id", sid}}, std::nullopt, timing_.session_timeout, retry);
    } catch (const std::exception& e) {
        throw RemoteError(std::string("Remote commit failed: ") +
                          detail::cut_outside_text(e.what(), kErrorLimit));
    }
    bool committed = false;
    if (reply.status == 200) {
        auto parsed = detail::parse_reply_json(reply.body);
        committed = parsed.is_object() && parsed.contains("status") && parsed["status"] == "committed";
    }
    if (!committed)
        throw RemoteError("Remote commit failed: Server Error " + std::to_string(reply.status) + ": " +
                          detail::cut_outside_text(reply.body));
}

void RemoteDatabaseConnection::rollback() {
    if (closed_ || !session_id_) return;
    std::string sid = *session_id_;
    session_id_.reset();
    try {
        RetryPolicy retry = policy(timing_, true, true);
        make_post_request(server_url_ + "/api/session/rollback", {{"X-Token", token_}}, {{"session_id", sid}},
                          std::nullopt, timing_.session_timeout, retry);
    } catch (...) {
        // The server drops an abandoned session after its idle time-out.
    }
}

void RemoteDatabaseConnection::close() {
    if (closed_) return;
    if (session_id_) rollback();
    closed_ = true;
}

}  // namespace database
