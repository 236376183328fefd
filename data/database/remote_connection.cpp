// The client side of the server's session protocol: a connection is one session, a cursor sends one
// request per statement and keeps the whole result of the last one.
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "database/connection_internal.h"

namespace database {

namespace {

using json = nlohmann::json;

std::mutex timing_mutex;
RemoteTiming current_timing;

json to_json(const Value& v) {
    if (v.is_null()) return nullptr;
    if (v.is_int()) return v.as_int();
    if (v.is_real()) return v.as_real();
    return v.as_text();
}

Value from_json(const json& j) {
    switch (j.type()) {
        case json::value_t::null:
            return Value();
        case json::value_t::number_integer:
            return Value(j.get<long long>());
        case json::value_t::number_unsigned:
            return Value(static_cast<long long>(j.get<unsigned long long>()));
        case json::value_t::number_float:
            return Value(j.get<double>());
        case json::value_t::string:
            return Value(j.get<std::string>());
        case json::value_t::boolean:
            return Value(j.get<bool>());
        default:
            throw std::runtime_error("unexpected value in the reply: " + j.dump());
    }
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
            throw RemoteError(std::string("Remote SQL Execute Error: ") + e.what());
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
            throw RemoteError("Server Error " + std::to_string(reply.status) + ": " + reply.body);

        json result = json::parse(reply.body);
        std::vector<std::string> columns = result.at("columns").get<std::vector<std::string>>();
        long long rowcount = result.at("rowcount").get<long long>();
        const json& last = result.at("lastrowid");
        std::optional<long long> lastrowid;
        if (!last.is_null()) lastrowid = last.get<long long>();

        bool named = conn_->named_rows();
        auto shared_columns = std::make_shared<const std::vector<std::string>>(columns);
        std::vector<Row> rows;
        for (const json& r : result.at("rows")) {
            std::vector<Value> values;
            for (const json& v : r) values.push_back(from_json(v));
            rows.emplace_back(named ? shared_columns : nullptr, std::move(values),
                              named ? Row::Naming::remote : Row::Naming::none);
        }
        description_ = std::move(columns);
        rowcount_ = rowcount;
        lastrowid_ = lastrowid;
        rows_ = std::move(rows);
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
        if (reply.status != 200) throw RemoteError("Failed to start session: " + reply.body);
        session_id_ = nlohmann::json::parse(reply.body).at("session_id").get<std::string>();
    } catch (const std::exception& e) {
        session_id_.reset();
        throw RemoteError(std::string("API Server Connection Error: ") + e.what());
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
        throw RemoteError(std::string("Remote commit failed: ") + e.what());
    }
    bool committed = false;
    if (reply.status == 200) {
        auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
        committed = parsed.is_object() && parsed.contains("status") && parsed["status"] == "committed";
    }
    if (!committed)
        throw RemoteError("Remote commit failed: Server Error " + std::to_string(reply.status) + ": " +
                          reply.body);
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
