// The cache, the ordered writes and the listeners of the settings files.
#include "config/settings_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/console.h"

namespace settings {

namespace {

// What tells one state of a file from another without reading it.
struct Identity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const Identity& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// nullopt when the file's state cannot be told (it is then read every time).
std::optional<Identity> identity_of(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Identity{};
        return std::nullopt;
    }
    return Identity{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

std::chrono::nanoseconds since_epoch(const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A file changed in place within one tick of the file system's clock keeps its times: a content read
// less than this after the file's last change is read again until the file is older.
constexpr std::chrono::seconds SETTLED{1};

bool settled(const Identity& id, std::chrono::nanoseconds read_at) {
    if (!id.exists) return true;
    const auto changed = std::max(since_epoch(id.mtime), since_epoch(id.ctime));
    return read_at - changed >= SETTLED;
}

std::chrono::nanoseconds wall_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
}

std::shared_ptr<Content> content_of_text(std::string text) {
    auto c = std::make_shared<Content>();
    c->state = Content::State::read;
    c->size = text.size();
    std::string_view body = text;
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);  // left by a text editor
    c->json = formats::parse_json(body);
    c->text = std::move(text);
    return c;
}

std::shared_ptr<Content> load(const fs::path& file, const std::optional<Identity>& id) {
    auto c = std::make_shared<Content>();
    if (!id) {
        c->state = Content::State::unreadable;
        return c;
    }
    if (!id->exists) return c;
    c->size = static_cast<std::uintmax_t>(id->size);
    if (c->size > MAX_FILE_BYTES) {
        c->state = Content::State::too_large;
        return c;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        c->state = Content::State::unreadable;
        return c;
    }
    std::string text;
    text.reserve(static_cast<std::size_t>(c->size));
    // The file may have grown since it was looked at: never more than the limit is taken in.
    char buffer[8192];
    while (in && text.size() <= MAX_FILE_BYTES) {
        in.read(buffer, sizeof buffer);
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
        c->state = Content::State::unreadable;
        return c;
    }
    if (text.size() > MAX_FILE_BYTES) {
        c->state = Content::State::too_large;
        c->size = text.size();
        return c;
    }
    auto read = content_of_text(std::move(text));
    read->size = read->text.size();
    return read;
}

struct Entry {
    std::mutex change_lock;     // one change of the file at a time: its read, its `make`, its new text
    std::mutex write_lock;      // one write of the file at a time
    std::uint64_t written = 0;  // the newest change on disk or failed (under write_lock)
    // Under g_lock:
    std::shared_ptr<const Content> cached;
    std::optional<Identity> identity;  // of the cached content, when it may be trusted
    std::uint64_t changes = 0;         // the newest change made
    std::uint64_t settled_change = 0;  // the newest change written or failed
    std::uint64_t version = 0;         // every replacement of `cached`
};

std::mutex g_lock;
std::map<std::string, std::shared_ptr<Entry>> g_entries;
std::map<int, std::shared_ptr<Listener>> g_listeners;
int g_next_listener = 0;

std::string key_of(const fs::path& file) { return file.lexically_normal().string(); }

std::shared_ptr<Entry> entry_of(const fs::path& file) {
    std::lock_guard lock(g_lock);
    auto& e = g_entries[key_of(file)];
    if (!e) e = std::make_shared<Entry>();
    return e;
}

void notify(const fs::path& file) {
    std::vector<std::shared_ptr<Listener>> listeners;
    {
        std::lock_guard lock(g_lock);
        for (auto& [id, l] : g_listeners) listeners.push_back(l);
    }
    for (auto& l : listeners) try {
            (*l)(file);
        } catch (const std::exception& e) {
            console::line("[SETTINGS] a listener failed: ", e.what());
        }
}

// Writes change `seq` of the file unless a newer one is on disk already. Throws when the write fails
// (the cache is then dropped unless a newer change replaced it).
void write(Entry& e, const fs::path& file, std::uint64_t seq, const std::string& text) {
    std::lock_guard turn(e.write_lock);
    if (seq <= e.written) return;
    e.written = seq;
    try {
        config::replace_file_text(file, text);
    } catch (...) {
        std::lock_guard lock(g_lock);
        e.settled_change = std::max(e.settled_change, seq);
        if (e.changes == seq) {
            e.cached.reset();
            e.identity.reset();
            ++e.version;
        }
        throw;
    }
    const auto id = identity_of(file);
    std::lock_guard lock(g_lock);
    e.settled_change = std::max(e.settled_change, seq);
    // Our own file, renamed into place: trusted as any other once it has settled.
    if (e.changes == seq) e.identity = id && settled(*id, wall_now()) ? id : std::nullopt;
}

struct Job {
    std::shared_ptr<Entry> entry;
    fs::path file;
    std::uint64_t seq = 0;
    std::string text;
    std::string what;
};

// The one thread that writes the later changes, in the order they were made.
class Writer {
  public:
    ~Writer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void push(Job job) {
        {
            std::lock_guard lock(mutex_);
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
            bool merged = false;
            for (Job& queued : queue_)
                if (queued.entry == job.entry) {  // only the newest text of a file is worth writing
                    queued = job;
                    merged = true;
                }
            if (!merged) queue_.push_back(std::move(job));
        }
        wake_.notify_all();
    }

    void flush() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and everything is written
            Job job = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            lock.unlock();
            try {
                write(*job.entry, job.file, job.seq, job.text);
            } catch (const std::exception& e) {
                console::line(job.what + " not stored: ", e.what());
                notify(job.file);
            }
            lock.lock();
            busy_ = false;
            if (queue_.empty()) idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<Job> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

Writer& writer() {
    static Writer w;
    return w;
}

// Runs `make` on the current content and makes its text the cached one. Returns the change's number
// and text, or nullopt when `make` wrote nothing.
std::optional<std::pair<std::uint64_t, std::string>> make_change(Entry& e, const fs::path& file,
                                                                 const Make& make) {
    std::lock_guard turn(e.change_lock);
    auto current = read(file);
    std::optional<std::string> text = make(*current);
    if (!text) return std::nullopt;
    std::shared_ptr<const Content> next = content_of_text(*text);
    std::lock_guard lock(g_lock);
    const std::uint64_t seq = ++e.changes;
    e.cached = std::move(next);
    e.identity.reset();
    ++e.version;
    return std::pair{seq, std::move(*text)};
}

}  // namespace

std::shared_ptr<const Content> read(const fs::path& file) {
    auto e = entry_of(file);
    std::uint64_t version = 0;
    {
        std::lock_guard lock(g_lock);
        // A change of this process on its way to disk is what the file will hold.
        if (e->cached && e->changes > e->settled_change) return e->cached;
        version = e->version;
    }
    const auto id = identity_of(file);
    {
        std::lock_guard lock(g_lock);
        if (e->cached && id && e->identity && *e->identity == *id) return e->cached;
    }
    const auto read_at = wall_now();
    std::shared_ptr<const Content> content = load(file, id);
    std::lock_guard lock(g_lock);
    if (e->version == version) {
        e->cached = content;
        e->identity = id && settled(*id, read_at) ? id : std::nullopt;
        ++e->version;
    }
    return content;
}

void change_now(const fs::path& file, const Make& make) {
    auto e = entry_of(file);
    auto change = make_change(*e, file, make);
    if (!change) return;
    write(*e, file, change->first, change->second);
    notify(file);
}

bool change_later(const fs::path& file, const Make& make, const std::string& what) {
    auto e = entry_of(file);
    auto change = make_change(*e, file, make);
    if (!change) return false;
    writer().push(Job{e, file, change->first, std::move(change->second), what});
    notify(file);
    return true;
}

void flush() { writer().flush(); }

void forget(const fs::path& file) {
    std::lock_guard lock(g_lock);
    for (auto& [key, e] : g_entries) {
        if (!file.empty() && key != key_of(file)) continue;
        if (e->changes > e->settled_change) continue;  // a change on its way stays what readers see
        e->cached.reset();
        e->identity.reset();
        ++e->version;
    }
}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        Subscription gone(id_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

Subscription::~Subscription() {
    if (id_ == 0) return;
    std::lock_guard lock(g_lock);
    g_listeners.erase(id_);
}

Subscription subscribe(Listener listener) {
    std::lock_guard lock(g_lock);
    const int id = ++g_next_listener;
    g_listeners.emplace(id, std::make_shared<Listener>(std::move(listener)));
    return Subscription(id);
}

}  // namespace settings
