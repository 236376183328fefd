// The client side of the server's session protocol: a connection is one session, a cursor sends one
// request per statement and keeps the whole result of the last one.
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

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

// The error's own kind with another text: the words change, what the caller may conclude does not.
[[noreturn]] void throw_same_kind(const std::exception& e, const std::string& text) {
    if (dynamic_cast<const ServerUnreachable*>(&e)) throw ServerUnreachable(text);
    if (dynamic_cast<const ServerBusy*>(&e)) throw ServerBusy(text);
    if (dynamic_cast<const ReplyLost*>(&e)) throw ReplyLost(text);
    if (dynamic_cast<const CommitUnknown*>(&e)) throw CommitUnknown(text);
    throw RemoteError(text);
}

// A begin's own name: a begin sent again after its reply was lost names the same one, and the
// server hands back the session the first one opened instead of opening a second.
std::string new_begin_id() {
    static std::mutex m;
    static std::random_device device;
    std::lock_guard guard(m);
    static const char* hex = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 4; ++i) {
        unsigned int r = device();
        for (int k = 0; k < 8; ++k, r >>= 4) id += hex[r & 0x0F];
    }
    return id;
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
            throw_same_kind(e, std::string("Remote SQL Execute Error: ") +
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
        HttpReply reply = make_post_request(server_url_ + "/api/session/begin", {{"X-Token", token_}},
                                            {{"db_name", db_name_}, {"begin_id", new_begin_id()}},
                                            std::nullopt, timing_.session_timeout, retry);
        if (reply.status != 200)
            throw RemoteError("Failed to start session: " + detail::cut_outside_text(reply.body));
        session_id_ = detail::read_reply_json(reply.body).at("session_id").get<std::string>();
    } catch (const ServerUnreachable& e) {
        session_id_.reset();
        throw ServerUnreachable(std::string("API Server Connection Error: ") +
                                detail::cut_outside_text(e.what(), kErrorLimit));
    } catch (const std::exception& e) {
        session_id_.reset();
        throw_same_kind(e, std::string("API Server Connection Error: ") +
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
    // Each try is sent once. When a try's reply is lost the commit is asked again: a server that
    // keeps the outcomes of ended sessions answers with the first one's outcome (committed, or its
    // failure), one that had not received it commits now, and one that no longer knows the session
    // (an older server) leaves the outcome unknown, which is said as such: never "failed" for a
    // change that may be stored.
    const RetryPolicy once = policy(timing_, false, false);
    std::optional<std::string> lost;  // why an earlier try's outcome is not known
    HttpReply reply;
    for (int round = 1;; ++round) {
        try {
            reply = make_post_request(server_url_ + "/api/session/commit", {{"X-Token", token_}},
                                      {{"session_id", sid}}, std::nullopt, timing_.session_timeout, once);
            break;
        } catch (const ReplyLost& e) {
            lost = detail::cut_outside_text(e.what(), kErrorLimit);
            if (round >= std::max(1, timing_.max_retries))
                throw CommitUnknown("Remote commit not confirmed: " + *lost);
        } catch (const std::exception& e) {
            const std::string why = detail::cut_outside_text(e.what(), kErrorLimit);
            if (lost) throw CommitUnknown("Remote commit not confirmed: " + *lost + "; then: " + why);
            throw_same_kind(e, "Remote commit failed: " + why);
        }
    }
    bool committed = false;
    if (reply.status == 200) {
        auto parsed = detail::parse_reply_json(reply.body);
        committed = parsed.is_object() && parsed.contains("status") && parsed["status"] == "committed";
    }
    if (committed) return;
    if (lost && reply.status == 404)
        throw CommitUnknown("Remote commit not confirmed: " + *lost +
                            "; the server no longer knows the session");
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
