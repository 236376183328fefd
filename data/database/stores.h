// stores: the two data files of this installation and how a block reaches them. The shell makes one
// Stores from config at start and hands it to every screen; every store function takes the store it
// works on as its first parameter, so that nothing below the shell looks up a data file's path.
//
//   database::Stores stores = database::Stores::from_config();   // once, in the shell
//   database::get_safe_db_connection(stores.main(), [&](database::Connection& conn) { ... });
//
// Tests make their own (Stores::local(main, history) on files in a temporary folder); two Stores in
// one process never share a file, a lock or a "tables ready" flag.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace database {

enum class StoreMode { local, client };

// Where a client-mode installation finds its network server: the server's URL and the access token.
// One link is shared by every copy of a Stores, since the network dialog of the offline screen may
// replace the values while the program runs; the next block uses the new ones. Thread-safe.
class ServerLink {
  public:
    ServerLink(std::string url, std::string token);
    std::string url() const;
    std::string token() const;
    void set(std::string url, std::string token);

  private:
    mutable std::mutex mutex_;
    std::string url_;
    std::string token_;
};

// One data file and how to reach it. In local mode a block opens `path` itself; in client mode it is
// a session on the server of `server`, which knows the file by the last component of `path`.
struct Store {
    std::string path;
    StoreMode mode = StoreMode::local;
    std::shared_ptr<ServerLink> server;  // set in client mode

    bool client() const { return mode == StoreMode::client; }
    // What tells this store from every other store of the process (mode and path): the key of the
    // per-store flags.
    std::string key() const;

    // A local file.
    static Store local(std::string path);
};

// The installation's two data files: the main store (profile, clinics, workshop, stock, orders) and
// the history store (invoices, outlays), both reached the same way.
struct Stores {
    std::string main_path;
    std::string history_path;
    StoreMode mode = StoreMode::local;
    std::shared_ptr<ServerLink> server;  // set in client mode

    bool client() const { return mode == StoreMode::client; }
    Store main() const { return {main_path, mode, server}; }
    Store history() const { return {history_path, mode, server}; }

    // Config's paths, mode and network values: the one place that reads them.
    static Stores from_config();
    // Two local files.
    static Stores local(std::string main_path, std::string history_path);
    // Two files of the server at `url` (the paths' last components name them there).
    static Stores client_of(std::string main_path, std::string history_path, std::string url,
                            std::string token);
};

// Flags kept per store, such as "its tables are made": a store is marked by its key, so that two
// stores of one process each get their own. Thread-safe.
class StoreFlags {
  public:
    bool has(const Store& store) const;
    void set(const Store& store, bool on);
    void clear();

  private:
    mutable std::mutex mutex_;
    std::set<std::string> keys_;
};

}  // namespace database
