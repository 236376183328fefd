// The client side of the server's session protocol: a connection is one session, a cursor sends one
// request per statement and keeps the whole result of the last one.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "database/connection_internal.h"
#include "database/request_count.h"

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

std::mutex asking_mutex;
std::function<void(const CommitAsking&)> asking_listener;

void tell_asking(const CommitAsking& asking) {
    std::function<void(const CommitAsking&)> listener;
    {
        std::lock_guard guard(asking_mutex);
        listener = asking_listener;
    }
    if (listener) listener(asking);
}

// The error's own kind with another text: the words change, what the caller may conclude does not.
[[noreturn]] void throw_same_kind(const std::exception& e, const std::string& text) {
    if (dynamic_cast<const ServerUnreachable*>(&e)) throw ServerUnreachable(text);
    if (dynamic_cast<const ServerBusy*>(&e)) throw ServerBusy(text);
    if (dynamic_cast<const ReplyLost*>(&e)) throw ReplyLost(text);
    if (dynamic_cast<const CommitUnknown*>(&e)) throw CommitUnknown(text);
    if (dynamic_cast<const TokenRefused*>(&e)) throw TokenRefused(text);
    if (dynamic_cast<const NotOurServer*>(&e)) throw NotOurServer(text);
    if (dynamic_cast<const SessionGone*>(&e)) throw SessionGone(text);
    if (dynamic_cast<const ReadFailed*>(&e)) throw ReadFailed(text);
    throw RemoteError(text);
}

// A failure of a session that only read: the kinds that say the request never ran keep their
// words; a reply lost, a session the server no longer knows, or an answer of something in between
// leaves the read without its data, a ReadFailed.
[[noreturn]] void throw_read_failure(const std::exception& e, const std::string& text) {
    if (dynamic_cast<const ServerUnreachable*>(&e) || dynamic_cast<const ServerBusy*>(&e) ||
        dynamic_cast<const TokenRefused*>(&e) || dynamic_cast<const NotOurServer*>(&e) ||
        dynamic_cast<const ReadFailed*>(&e))
        throw_same_kind(e, text);
    if (dynamic_cast<const ReplyLost*>(&e) || dynamic_cast<const SessionGone*>(&e) ||
        dynamic_cast<const CommitUnknown*>(&e))
        throw ReadFailed(text);
    throw_same_kind(e, text);
}

// Whether a reply came from something between the client and the server rather than the server
// itself: a gateway's 502, 503 or 504 (the server's own "busy" is tried again before this), or a
// page that is not the server's JSON.
bool from_between(const HttpReply& reply);

// Whether a reply's body is JSON at all: this program's server answers every request so (its
// refusals as {"detail": ...}); a web server's page or another program's text is not.
bool is_json_text(std::string_view body) {
    const std::size_t first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return false;
    return body[first] == '{' || body[first] == '[';
}

bool from_between(const HttpReply& reply) {
    const bool gateway = reply.status == 502 || reply.status == 503 || reply.status == 504;
    return gateway || (reply.status != 200 && !is_json_text(reply.body));
}

std::string detail_of(const HttpReply& reply) {
    auto parsed = detail::parse_reply_json(reply.body);
    if (!parsed.is_object()) return {};
    auto it = parsed.find("detail");
    return it != parsed.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A reply other than the server's success, as the error of its kind with `text` as its words: the
// server's refusal of the token, a session it no longer knows (`session_route`), something that is
// not this program's server, or a refusal of the server's own.
[[noreturn]] void throw_refusal(const HttpReply& reply, const std::string& text, bool session_route) {
    const bool gateway = reply.status == 502 || reply.status == 503 || reply.status == 504;
    if (reply.status == 401 && detail_of(reply).starts_with("Unauthorized")) throw TokenRefused(text);
    if (session_route && reply.status == 404 && detail_of(reply).starts_with("Session not found"))
        throw SessionGone(text);
    if (!gateway && !reply.body.empty() && !is_json_text(reply.body)) throw NotOurServer(text);
    throw RemoteError(text);
}

// A success (200) whose body is not JSON did not come from this program's server.
void check_json_success(const HttpReply& reply, const std::string& what) {
    if (!is_json_text(reply.body))
        throw NotOurServer(
            what + ": the reply is not the database server's: " + detail::cut_outside_text(reply.body));
}

void pause_for(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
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

// A statement's request body: its text and its values, as the server reads them.
std::string statement_body(std::string_view sql, const Params& params) {
    json body = json::object();
    body["sql"] = std::string(sql);
    json list = json::array();
    for (const Value& v : params) list.push_back(to_json(v));
    body["params"] = std::move(list);
    return body.dump();
}

// Sends one statement's request in session `session_id`.
HttpReply send_statement(const std::string& server_url, const std::string& token,
                         const std::optional<std::string>& session_id, const RemoteTiming& timing,
                         const std::string& body) {
    std::map<std::string, std::string> query;
    if (session_id) query["session_id"] = *session_id;
    // A statement that may have reached the server is never sent a second time: only a failed
    // connection or the server's own "busy" is tried again.
    return make_post_request(server_url + "/api/session/execute", {{"X-Token", token}}, query, body,
                             timing.statement_timeout, policy(timing, false, false));
}

// Passes a statement's success (200, a JSON body); throws for anything else, by its kind.
void check_statement_reply(const HttpReply& reply) {
    if (reply.status != 200) {
        const std::string text =
            "Server Error " + std::to_string(reply.status) + ": " + detail::cut_outside_text(reply.body);
        // Something between answered: the statement's own reply never came (the block is rolled
        // back, so nothing of it is stored).
        if (from_between(reply)) throw ReplyLost(text);
        throw_refusal(reply, text, true);
    }
    check_json_success(reply, "Server Error");
}

class RemoteCursor : public detail::BufferedCursor {
  public:
    explicit RemoteCursor(RemoteDatabaseConnection* conn) : conn_(conn) {}

    void execute(std::string_view sql, const Params& params) override {
        conn_->note_statement(sql);
        try {
            run(sql, params);
        } catch (const std::exception& e) {
            const std::string text =
                std::string("Remote SQL Execute Error: ") + detail::cut_outside_text(e.what(), kErrorLimit);
            if (!conn_->changed() && !conn_->writes()) throw_read_failure(e, text);
            throw_same_kind(e, text);
        }
    }

    void executemany(std::string_view sql, const std::vector<Params>& rows) override {
        for (const Params& p : rows) execute(sql, p);
    }

  private:
    void run(std::string_view sql, const Params& params) {
        const HttpReply reply = conn_->statement_reply(sql, params);
        check_statement_reply(reply);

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

namespace detail {

namespace {
thread_local AheadCounts ahead_counts;  // this thread's blocks' replies kept ahead
}

AheadCounts replies_kept_ahead() { return ahead_counts; }

// What a block asks ahead of itself: its jobs run one after another on a thread of their own, their
// requests in the block's session (on a connection of that thread's own, while the block's own
// thread waits on its own); a statement a job keeps is sent as the job returns, on a thread
// of its own, and its reply waits for the block's own request of the very same body. Kept statements
// go one after another: each once the server has run the one before (its reply's first bytes came),
// so that the server runs the next while the reply before is still on its way.
class AheadWorker : public AskAhead {
  public:
    AheadWorker(std::string server_url, std::string token, std::string session_id, RemoteTiming timing)
        : server_url_(std::move(server_url)),
          token_(std::move(token)),
          session_id_(std::move(session_id)),
          timing_(timing),
          thread_([this] { work(); }) {}
    ~AheadWorker() override { finish(); }
    AheadWorker(const AheadWorker&) = delete;
    AheadWorker& operator=(const AheadWorker&) = delete;

    // A job asked for by the block's statement that goes next: what the job keeps is sent once the
    // server has run that statement, or once it was found kept (see take).
    void push(std::function<void(AskAhead&)> job) {
        {
            std::lock_guard guard(mutex_);
            jobs_.push_back({requests_ + 1, std::move(job)});
        }
        changed_.notify_all();
    }

    // The server has run the block's own statement (its reply is arriving), or its request failed.
    void own_reply_begins() {
        {
            std::lock_guard guard(mutex_);
            run_ = requests_;
        }
        changed_.notify_all();
    }

    // The reply kept for a request of this body, waited for when it is still on its way; none when no
    // job keeps it, or when its own request failed (the block then sends the statement itself). Every
    // reply this takes or passes over is gone. The jobs asked for so far keep what they keep first: a
    // job waits only for the worker's request under way, which the server runs before this
    // request in any case, since one session runs one statement at a time.
    // A request the block sends itself goes to the server before anything its jobs kept: the server
    // runs a session's statements one at a time but in no set order, and a next slice run first
    // would keep the block waiting for both. What they kept goes once the block's reply arrives
    // (own_reply_begins), and the server runs it while the block reads that reply.
    std::optional<HttpReply> take(const std::string& body) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || (jobs_.empty() && !in_job_); });
        ++requests_;
        auto kept = std::find_if(kept_.begin(), kept_.end(), [&](const auto& k) { return k->body == body; });
        if (kept == kept_.end()) {
            // Kept for statements still to come, or for ones the block did not send after all: of
            // these only the newest few are kept waiting.
            while (kept_.size() > kMostKept && kept_.front()->done) pass_over(kept_.begin());
            return std::nullopt;
        }
        std::shared_ptr<Kept> found = *kept;
        // Sent before anything kept after it: the rest may follow it.
        run_ = requests_;
        changed_.notify_all();
        // What was kept before it was kept for statements the block did not send: it has moved on.
        while (kept_.front() != found) pass_over(kept_.begin());
        changed_.wait(lock, [&] { return found->done; });
        std::erase(kept_, found);
        if (found->reply) ++ahead_counts.taken;
        return std::move(found->reply);
    }

    // What the requests sent here cost since last asked, to be counted on the block's thread.
    PostCounts counts() {
        std::lock_guard guard(mutex_);
        return std::exchange(counts_, PostCounts{});
    }

    // The jobs not begun are dropped; the one under way, and the statements sent, end first.
    void finish() noexcept {
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
            jobs_.clear();
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        for (Sender& sender : senders_) sender.thread.join();
        senders_.clear();
        std::lock_guard guard(mutex_);
        ahead_counts.passed_over += kept_.size();
        kept_.clear();
    }

    std::vector<Row> rows(std::string_view sql, const Params& params) override {
        const HttpReply reply = send(statement_body(sql, params));
        check_statement_reply(reply);
        return read_statement_reply(reply.body, false, timing_.max_reply_memory, reply.body.capacity()).rows;
    }

    void keep(std::string sql, Params params) override {
        auto kept = std::make_shared<Kept>();
        kept->body = statement_body(sql, params);
        std::lock_guard guard(mutex_);
        kept->after = job_after_;
        kept_.push_back(kept);
        to_send_.push_back(std::move(kept));
    }

  private:
    struct Job {
        std::uint64_t after;  // the block's request that asked for it
        std::function<void(AskAhead&)> run;
    };
    struct Kept {
        std::string body;
        std::uint64_t after = 0;  // sent once the server has run the block's request of this number
        bool run = false;         // the server has run it (or its request has ended)
        bool done = false;
        std::optional<HttpReply> reply;  // none: its request failed
    };

    // The most replies kept waiting for statements still to come (a walk's next slice, read by one or
    // two statements): each may hold a slice's whole reply.
    static constexpr std::size_t kMostKept = 2;

    // Drops a reply kept for a statement the block did not send (the mutex held).
    void pass_over(std::vector<std::shared_ptr<Kept>>::iterator kept) {
        kept_.erase(kept);
        ++ahead_counts.passed_over;
    }

    HttpReply send(const std::string& body) {
        const PostCounts before = posts_of_this_thread();
        struct Count {
            AheadWorker& worker;
            PostCounts before;
            ~Count() {
                const PostCounts after = posts_of_this_thread();
                std::lock_guard guard(worker.mutex_);
                worker.counts_.requests += after.requests - before.requests;
                worker.counts_.reply_bytes += after.reply_bytes - before.reply_bytes;
            }
        } count{*this, before};
        return send_statement(server_url_, token_, session_id_, timing_, body);
    }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            in_job_ = true;
            job_after_ = job.after;
            lock.unlock();
            try {
                job.run(*this);
            } catch (...) {
                // A job's failure is its own: the block does that work itself.
            }
            lock.lock();
            in_job_ = false;
            changed_.notify_all();
            while (!to_send_.empty()) {
                changed_.wait(lock, [&] {
                    return stopping_ || (run_ >= to_send_.front()->after && (!last_sent_ || last_sent_->run));
                });
                std::shared_ptr<Kept> kept = std::move(to_send_.front());
                to_send_.pop_front();
                if (stopping_) {
                    // An ending block takes nothing more.
                    kept->run = kept->done = true;
                    changed_.notify_all();
                    continue;
                }
                last_sent_ = kept;
                // The senders whose requests have ended.
                std::erase_if(senders_, [](Sender& sender) {
                    if (!sender.kept->done) return false;
                    sender.thread.join();
                    return true;
                });
                try {
                    senders_.emplace_back();
                    senders_.back().kept = kept;
                    senders_.back().thread = std::thread([this, kept] { send_kept(kept); });
                } catch (...) {
                    // No thread for it: the block sends it itself.
                    if (!senders_.empty() && !senders_.back().thread.joinable()) senders_.pop_back();
                    kept->run = kept->done = true;
                    changed_.notify_all();
                }
            }
        }
    }

    // Sends a kept statement and keeps its reply (none when its request failed: the block sends it
    // itself, and learns of the failure then if it lasts).
    void send_kept(const std::shared_ptr<Kept>& kept) {
        auto ran = [&] {
            {
                std::lock_guard guard(mutex_);
                kept->run = true;
            }
            changed_.notify_all();
        };
        std::optional<HttpReply> reply;
        try {
            const ReplyBegins begins(ran);
            reply = send(kept->body);
        } catch (...) {
            // Told by the block's own request, should the failure last.
        }
        {
            std::lock_guard guard(mutex_);
            kept->reply = std::move(reply);
            kept->run = kept->done = true;
        }
        changed_.notify_all();
    }

    struct Sender {
        std::shared_ptr<Kept> kept;
        std::thread thread;
    };

    const std::string server_url_, token_;
    const std::optional<std::string> session_id_;
    const RemoteTiming timing_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    std::deque<std::shared_ptr<Kept>> to_send_;
    std::vector<std::shared_ptr<Kept>> kept_;
    PostCounts counts_;
    bool in_job_ = false;  // a job runs (what it keeps is not all known yet)
    // The block's requests so far (each one that take was asked for), the latest of them that the server
    // has run or that was found kept, and the request that asked for the job under way.
    std::uint64_t requests_ = 0, run_ = 0, job_after_ = 0;
    std::shared_ptr<Kept> last_sent_;  // the kept statement sent last
    std::vector<Sender> senders_;      // their threads (the job thread's own)
    bool stopping_ = false;
    std::thread thread_;  // last: it starts once everything it uses is there
};

}  // namespace detail

void set_commit_asking_listener(std::function<void(const CommitAsking&)> listener) {
    std::lock_guard guard(asking_mutex);
    asking_listener = std::move(listener);
}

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
        // This client sends a block's requests on the connection it keeps (its thread's), so the server
        // may take that connection's close for the client gone; an older server passes over the field.
        std::map<std::string, std::string> fields{
            {"db_name", db_name_}, {"begin_id", new_begin_id()}, {"keeps_connection", "1"}};
        // A server that reads in snapshots confirms it in its reply; an older one passes over the field
        // and opens an ordinary session in the line of writers.
        if (reads_only_) fields.emplace("read_only", "1");
        HttpReply reply = make_post_request(server_url_ + "/api/session/begin", {{"X-Token", token_}}, fields,
                                            std::nullopt, timing_.session_timeout, retry);
        if (reply.status != 200)
            throw_refusal(reply, "Failed to start session: " + detail::cut_outside_text(reply.body), false);
        check_json_success(reply, "Failed to start session");
        const auto parsed = detail::parse_reply_json(reply.body);
        const auto sid = parsed.is_object() ? parsed.find("session_id") : parsed.end();
        if (!parsed.is_object() || sid == parsed.end() || !sid->is_string())
            throw NotOurServer("Failed to start session: the reply is not the database server's: " +
                               detail::cut_outside_text(reply.body));
        session_id_ = sid->get<std::string>();
        const auto snapshot = parsed.find("read_only");
        set_in_snapshot(reads_only_ && snapshot != parsed.end() && snapshot->is_boolean() &&
                        snapshot->get<bool>());
    } catch (const ServerUnreachable& e) {
        session_id_.reset();
        throw ServerUnreachable(std::string("API Server Connection Error: ") +
                                detail::cut_outside_text(e.what(), kErrorLimit));
    } catch (const std::exception& e) {
        session_id_.reset();
        const std::string text =
            std::string("API Server Connection Error: ") + detail::cut_outside_text(e.what(), kErrorLimit);
        if (!writes_) throw_read_failure(e, text);
        throw_same_kind(e, text);
    }
}

Cursor RemoteDatabaseConnection::cursor() {
    if (closed_) throw RemoteError("Connection is closed");
    return Cursor(std::make_shared<RemoteCursor>(this));
}

void RemoteDatabaseConnection::commit() {
    end_ahead();
    if (closed_ || !session_id_) return;
    std::string sid = *session_id_;
    session_id_.reset();
    const std::string url = server_url_ + "/api/session/commit";
    HttpReply reply;
    if (!changed_) {
        // A read: what it read is in hand only when its end is confirmed; never asked after.
        try {
            reply = make_post_request(url, {{"X-Token", token_}}, {{"session_id", sid}}, std::nullopt,
                                      timing_.session_timeout, policy(timing_, false, false));
        } catch (const std::exception& e) {
            throw_read_failure(e,
                               "Remote read not ended: " + detail::cut_outside_text(e.what(), kErrorLimit));
        }
        if (reply.status == 200 && is_json_text(reply.body)) return;
        const std::string text = "Remote read not ended: Server Error " + std::to_string(reply.status) +
                                 ": " + detail::cut_outside_text(reply.body);
        if (reply.status == 200 || from_between(reply)) throw ReadFailed(text);
        try {
            throw_refusal(reply, text, true);
        } catch (const std::exception& e) {
            throw_read_failure(e, text);
        }
    }
    std::optional<std::string> lost;  // how the commit's own reply failed to come
    try {
        reply = make_post_request(url, {{"X-Token", token_}}, {{"session_id", sid}}, std::nullopt,
                                  timing_.session_timeout, policy(timing_, false, false));
        // Something between the workstation and the server answered in the server's place: the
        // commit may have run there all the same.
        if (from_between(reply) || (reply.status == 200 && !is_json_text(reply.body)))
            lost =
                "Server Error " + std::to_string(reply.status) + ": " + detail::cut_outside_text(reply.body);
    } catch (const ReplyLost& e) {
        lost = detail::cut_outside_text(e.what(), kErrorLimit);
    } catch (const std::exception& e) {
        throw_same_kind(e, "Remote commit failed: " + detail::cut_outside_text(e.what(), kErrorLimit));
    }
    if (lost) reply = ask_after_commit(sid, *lost);
    bool committed = false;
    if (reply.status == 200) {
        auto parsed = detail::parse_reply_json(reply.body);
        committed = parsed.is_object() && parsed.contains("status") && parsed["status"] == "committed";
    }
    if (committed) return;
    const std::string text = "Remote commit failed: Server Error " + std::to_string(reply.status) + ": " +
                             detail::cut_outside_text(reply.body);
    if (reply.status == 200) check_json_success(reply, "Remote commit failed");
    throw_refusal(reply, text, true);
}

// Each ask is sent once. A server that keeps the outcomes of ended sessions answers as the first
// commit ended (committed, or its failure), one that had not received it commits now; while no
// answer comes (the reply lost again, the server away or busy), it is asked again after a pause
// that grows, for up to commit_ask_for seconds: a blip of a few seconds is outlasted. A server
// that no longer knows the session (restarted, or an older one) or one that stays away leaves the
// outcome unknown, which is said as such: never "failed" for a change that may be stored.
HttpReply RemoteDatabaseConnection::ask_after_commit(const std::string& sid, std::string lost) {
    using clock = std::chrono::steady_clock;
    const auto lost_at = clock::now();
    const double most = std::max(0.0, timing_.commit_ask_for);
    auto waited = [&] { return std::chrono::duration<double>(clock::now() - lost_at).count(); };
    // The program's own upkeep is asked after all the same, but not told: nobody waits on it.
    const bool told = !upkeep_;
    auto tell = [told](const CommitAsking& asking) {
        if (told) tell_asking(asking);
    };
    struct EndTold {
        double most;
        std::function<double()> waited;
        bool told;
        ~EndTold() {
            try {
                if (told) tell_asking({waited(), most, true});
            } catch (...) {
                // A listener that fails changes nothing of the outcome.
            }
        }
    } end_told{most, waited, told};
    tell({0.0, most, false});

    RetryPolicy once = policy(timing_, false, false);
    once.max_retries = 1;
    once.delay = 0.0;
    double pause = std::max(0.0, timing_.commit_ask_first_pause);
    while (true) {
        const double left = most - waited();
        if (left <= 0)
            throw CommitUnknown("Remote commit not confirmed: " + lost + "; no answer within " +
                                std::to_string(static_cast<int>(most)) + " s");
        pause_for(std::min(pause, left));
        pause = std::min(std::max(pause * 2, 0.01), std::max(timing_.commit_ask_longest_pause, 0.01));
        try {
            // A try never outlasts the asking by much, nor waits less than a second for its answer.
            const double wait = std::clamp(most - waited(), 1.0, std::max(1.0, timing_.session_timeout));
            HttpReply reply = make_post_request(server_url_ + "/api/session/commit", {{"X-Token", token_}},
                                                {{"session_id", sid}}, std::nullopt, wait, once);
            const std::string detail = detail_of(reply);
            // The outcome is known only from the server's own words: committed, or how the first
            // commit failed.
            if (reply.status == 200 && is_json_text(reply.body)) return reply;
            if (detail.starts_with("Failed to commit")) return reply;
            const std::string said =
                "Server Error " + std::to_string(reply.status) + ": " + detail::cut_outside_text(reply.body);
            if (reply.status == 404 && detail.starts_with("Session not found"))
                throw CommitUnknown("Remote commit not confirmed: " + lost +
                                    "; the server no longer knows the session");
            // Something else answers at the address for now (a gateway, a portal): asked again.
            // Any other word of the server (a token it no longer takes) tells nothing of the outcome.
            const bool elsewhere = reply.status == 502 || reply.status == 503 || reply.status == 504 ||
                                   !is_json_text(reply.body);
            if (!elsewhere) throw CommitUnknown("Remote commit not confirmed: " + lost + "; then: " + said);
            lost = said;
        } catch (const ServerUnreachable& e) {
            lost = detail::cut_outside_text(e.what(), kErrorLimit);
        } catch (const ServerBusy& e) {
            lost = detail::cut_outside_text(e.what(), kErrorLimit);
        } catch (const ReplyLost& e) {
            lost = detail::cut_outside_text(e.what(), kErrorLimit);
        } catch (const CommitUnknown&) {
            throw;
        } catch (const std::exception& e) {
            throw CommitUnknown("Remote commit not confirmed: " + lost +
                                "; then: " + detail::cut_outside_text(e.what(), kErrorLimit));
        }
        tell({waited(), most, false});
    }
}

bool RemoteDatabaseConnection::ask_ahead(std::function<void(AskAhead&)> job) {
    if (closed_ || !session_id_ || !in_snapshot()) return false;
    if (!ahead_) {
        try {
            ahead_ = std::make_unique<detail::AheadWorker>(server_url_, token_, *session_id_, timing_);
        } catch (...) {
            return false;  // no thread to be had: the block does the work itself
        }
    }
    ahead_->push(std::move(job));
    return true;
}

HttpReply RemoteDatabaseConnection::statement_reply(std::string_view sql, const Params& params) {
    if (watch_ && watch_(sql, params)) watch_ = nullptr;
    const std::string body = statement_body(sql, params);
    if (ahead_) {
        std::optional<HttpReply> kept = ahead_->take(body);
        count_posts_here(ahead_->counts());
        if (kept) return std::move(*kept);
        // What the jobs keep is sent once this reply begins to arrive (or this request failed).
        struct Release {
            detail::AheadWorker& ahead;
            ~Release() { ahead.own_reply_begins(); }
        } release{*ahead_};
        const detail::ReplyBegins begins([&] { ahead_->own_reply_begins(); });
        return send_statement(server_url_, token_, session_id_, timing_, body);
    }
    return send_statement(server_url_, token_, session_id_, timing_, body);
}

void RemoteDatabaseConnection::end_ahead() noexcept {
    watch_ = nullptr;
    if (!ahead_) return;
    ahead_->finish();
    count_posts_here(ahead_->counts());
    ahead_.reset();
}

void RemoteDatabaseConnection::rollback() {
    end_ahead();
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
    end_ahead();
    if (closed_) return;
    if (session_id_) rollback();
    closed_ = true;
}

}  // namespace database
