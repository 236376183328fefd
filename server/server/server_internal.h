// The session table of the server: what the four session routes do, apart from HTTP.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "server/server.h"

struct sqlite3;

namespace server::detail {

// An error reply: status and the "detail" text.
struct HttpError {
    int status;
    std::string detail;
};

class SessionTable {
  public:
    explicit SessionTable(const ServerOptions& options) : options_(options) {}
    ~SessionTable();

    // Each throws HttpError for a refusal; callers hold the server's request lock.
    nlohmann::ordered_json begin_session(const std::string& db_name);
    nlohmann::ordered_json execute_sql(const std::string& session_id, const std::string& sql,
                                       const nlohmann::json& params);
    nlohmann::ordered_json commit_session(const std::string& session_id);
    nlohmann::ordered_json rollback_session(const std::string& session_id);
    void cleanup_inactive_sessions();
    // Rolls back and closes every open session (the server is stopping).
    void close_all();
    std::size_t size() const { return sessions_.size(); }

  private:
    struct Session {
        std::string id;
        sqlite3* conn = nullptr;
        double last_active = 0;
    };

    double now() const;
    void say(const std::string& line) const;
    std::vector<Session>::iterator find(const std::string& id);
    // Takes the session out of the table, runs `statement` (COMMIT or ROLLBACK) on its open
    // transaction and closes it; a failure answers 500 with `failure` and the error's text.
    nlohmann::ordered_json end_session(const std::string& session_id, const char* statement,
                                       const char* failure, const char* done, const char* status);

    const ServerOptions& options_;
    std::vector<Session> sessions_;  // in the order they began
};

}  // namespace server::detail
