// The stores of an installation, made from config once.
#include "database/stores.h"

#include <utility>

#include "config/config.h"

namespace database {

ServerLink::ServerLink(std::string url, std::string token) : url_(std::move(url)), token_(std::move(token)) {}

std::string ServerLink::url() const {
    // Returns a copy made under the lock, so the caller's string stays intact when set() replaces
    // the value later.
    std::lock_guard hold(mutex_);
    return url_;
}

std::string ServerLink::token() const {
    std::lock_guard hold(mutex_);
    return token_;
}

void ServerLink::set(std::string url, std::string token) {
    std::lock_guard hold(mutex_);
    url_ = std::move(url);
    token_ = std::move(token);
}

// The path counts as spelled: "a.db" gives "local|a.db" in local mode and "client|a.db" in client
// mode, while "./a.db" gives yet another key. The server's URL is not part of it.
std::string Store::key() const { return (client() ? "client|" : "local|") + path; }

Store Store::local(std::string path) { return {std::move(path), StoreMode::local, nullptr}; }

Stores Stores::from_config() {
    Stores stores;
    stores.main_path = config::DB_PATH();
    stores.history_path = config::DB_HISTORY_PATH();
    // Any value other than exactly "client" leaves the mode local and the server null.
    if (config::DATABASE_MODE() == "client") {
        stores.mode = StoreMode::client;
        stores.server = std::make_shared<ServerLink>(config::SERVER_URL(), config::API_TOKEN());
    }
    return stores;
}

Stores Stores::local(std::string main_path, std::string history_path) {
    // Filled by position, so the order must follow the members of Stores; swapped paths would
    // still compile.
    return {std::move(main_path), std::move(history_path), StoreMode::local, nullptr};
}

Stores Stores::client_of(std::string main_path, std::string history_path, std::string url,
                         std::string token) {
    return {std::move(main_path), std::move(history_path), StoreMode::client,
            std::make_shared<ServerLink>(std::move(url), std::move(token))};
}

bool StoreFlags::has(const Store& store) const {
    std::lock_guard hold(mutex_);
    return keys_.count(store.key()) > 0;
}

void StoreFlags::set(const Store& store, bool on) {
    std::lock_guard hold(mutex_);
    // Setting a flag twice or removing an absent one changes nothing.
    if (on)
        keys_.insert(store.key());
    else
        keys_.erase(store.key());
}

void StoreFlags::clear() {
    std::lock_guard hold(mutex_);
    keys_.clear();
}

}  // namespace database
