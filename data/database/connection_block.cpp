// The block: chooses local or client mode, holds the path's lock for a local block, and ends the
// connection by the commit / rollback / close rules.
#include "database/connection_internal.h"

namespace database {

namespace {

bool is_database_error(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const DatabaseError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

bool DbBlock::open_snapshot(const std::string& db_path, const DbOptions& options) {
    std::unique_ptr<Connection> conn = detail::open_local_connection(db_path, options.timeout);
    try {
        auto cursor = conn->cursor();
        cursor.execute("BEGIN");
        // The read transaction, and with it the snapshot, begins with the first read of the file.
        const auto mode = cursor.execute("PRAGMA main.journal_mode").fetchone();
        cursor.execute("SELECT count(*) FROM sqlite_master WHERE 0");
        if (!mode || !mode->at(0).is_text() || mode->at(0).as_text() != "wal") {
            conn->rollback();
            conn->close();
            return false;
        }
    } catch (...) {
        try {
            conn->rollback();
            conn->close();
        } catch (...) {
        }
        throw;
    }
    conn_ = std::move(conn);
    conn_->set_in_snapshot(true);
    return true;
}

DbBlock::DbBlock(const Store& store, DbOptions options) {
    const std::string& db_path = store.path;
    if (store.client()) {
        if (!store.server) throw RemoteError("API Server Connection Error: no server given for " + db_path);
        auto remote = std::make_unique<RemoteDatabaseConnection>(db_path, store.server->url(),
                                                                 store.server->token(), remote_timing());
        remote->set_writes(options.writes);
        remote->set_upkeep(options.upkeep);
        remote->set_reads_only(options.snapshot && !options.writes && !options.write_lock);
        remote->open();
        conn_ = std::move(remote);
    } else if (options.snapshot && !options.writes && !options.write_lock &&
               open_snapshot(db_path, options)) {
        // A read in the log's snapshot: beside the process's other blocks on the file.
    } else {
        std::shared_ptr<std::mutex> m = detail::path_lock(db_path);
        m->lock();
        lock_ = std::shared_ptr<void>(m.get(), [m](void*) { m->unlock(); });
        conn_ = detail::open_local_connection(db_path, options.timeout);
        if (options.write_lock || options.one_state) {
            try {
                conn_->cursor().execute(options.write_lock ? "BEGIN IMMEDIATE" : "BEGIN");
            } catch (...) {
                abort(std::current_exception());
                throw;
            }
        }
    }
    conn_->set_named_rows(options.named_rows);
}

DbBlock::~DbBlock() {
    if (done_) return;
    try {
        abort(nullptr);
    } catch (...) {
        // A destructor cannot report; the connection is closed and the lock given back regardless.
    }
}

void DbBlock::commit() {
    if (done_) return;
    try {
        conn_->commit();
    } catch (...) {
        abort(std::current_exception());
        throw;
    }
    close_and_release();
}

void DbBlock::abort(std::exception_ptr error) {
    if (done_) return;
    done_ = true;
    std::exception_ptr replacement;
    // A client session is always rolled back; a local connection only after a database error, since
    // closing it discards the open transaction anyway.
    if (conn_->is_remote() || !error || is_database_error(error)) {
        try {
            conn_->rollback();
        } catch (...) {
            replacement = std::current_exception();
        }
    }
    try {
        conn_->close();
    } catch (...) {
        if (!replacement) replacement = std::current_exception();
    }
    lock_.reset();
    if (replacement) std::rethrow_exception(replacement);
}

void DbBlock::close_and_release() {
    done_ = true;
    try {
        conn_->close();
    } catch (...) {
        lock_.reset();
        throw;
    }
    lock_.reset();
}

}  // namespace database
