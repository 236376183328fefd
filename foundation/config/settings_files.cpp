// The cache, the ordered writes and the listeners of the settings files.
#include "config/settings_files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/config_internal.h"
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

// A later change waiting for the writer: `make` runs again on the file as read under the programs'
// lock, so that what another program wrote meanwhile is kept.
struct Queued {
    Make make;
    std::string what;  // the console's prefix when it is not stored
    Settled settled;
};

// The ends of the later changes one pass took, told after the pass, outside every lock.
using Outcomes = std::vector<std::pair<Settled, std::exception_ptr>>;

void tell(const Outcomes& outcomes) {
    for (const auto& [settled, failure] : outcomes)
        if (settled) try {
                settled(failure);
            } catch (const std::exception& e) {
                console::line("[SETTINGS] a change's listener failed: ", e.what());
            }
}

struct Entry {
    // One change of the file at a time in this process: its `make`, the queue and the view it leaves.
    std::mutex change_lock;
    std::mutex write_lock;       // one write of the file at a time in this process
    std::vector<Queued> queued;  // later changes not yet on disk, oldest first (under change_lock)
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

std::system_error write_error(const fs::path& file, int err) {
    return std::system_error(err, std::generic_category(), "Cannot write " + file.string());
}

// How often a waiting change looks whether the lock is free: a waiter takes it within this of its
// release, and a pause so short costs nothing while it lasts (the wait is one flock call per step).
constexpr std::chrono::milliseconds LOCK_STEP{1};
// How long a program that handed the lock over to a waiter lets that waiter take it before it asks
// for it again: without this, a program that changes the file again at once would always be first.
constexpr std::chrono::milliseconds HAND_OVER{20};

// Per lock file of this process: when its lock was last released while another program waited for it.
std::mutex g_hand_over_lock;
std::map<std::string, std::chrono::steady_clock::time_point> g_handed_over;

// The lock that every program changing a settings file holds from its read of the file to the
// rename of the new text into place: an exclusive flock on "<file>.lock" beside it. The holder
// removes the lock file when it is done, so none stays in the folder; whoever then gets the lock of
// a removed file has none and locks the file the name names now.
//
// The lock file is a plain file of its own, opened for writing without following a link, so that
// whoever can put something at its name cannot have another file changed through it. It may be
// opened by the users who may write the settings file and by nobody else (read and write for each
// class of users the settings file lets write, never more): a user who may only read the folder
// cannot hold it. Anything else at its name (a link, a folder's other kind of file, a lock file
// this user may not open for writing) is another program's: the change waits for it to go, as for
// a held lock.
//
// The programs take it in turn: a waiter looks every LOCK_STEP (its wait never grows, so it is
// never behind a newcomer by more than one step), and at once when the holder lets the file go
// where the file system tells it (inotify), and marks the lock file as waited for (one byte);
// a holder that finds the mark lets a waiter take the next turn (HAND_OVER) before it asks again.
class ProgramsLock {
  public:
    explicit ProgramsLock(const fs::path& file) : path_(file.string() + ".lock") {
        const auto deadline = std::chrono::steady_clock::now() + lock_wait;
        let_the_waiter_go_first(deadline);
        const mode_t mode = lock_mode(file);
        auto held_elsewhere = [&] {
            return HeldByAnother("Cannot write " + file.string() +
                                 ": another program holds the settings file");
        };
        for (;;) {
            const int opened = open_lock(mode);
            if (opened == GONE || opened == NOT_OURS) {
                // Removed by its holder between the two opens, or not this user's to take: looked
                // at again until the deadline.
                if (std::chrono::steady_clock::now() >= deadline) throw held_elsewhere();
                if (opened == NOT_OURS) wait_for_release();
                continue;
            }
            if (opened != OPENED) throw write_error(file, opened);
            // A program stopped while it holds the lock would keep every other one waiting, the
            // flush at exit included: the wait is bounded, and the write fails after it.
            bool marked = false;
            while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
                const int err = errno;
                if (err == EINTR) continue;
                if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
                    ::close(fd_);
                    if (err == EWOULDBLOCK) throw held_elsewhere();
                    throw write_error(file, err);
                }
                if (!marked) marked = ::pwrite(fd_, "w", 1, 0) == 1;
                if (!watching_) watch_release();
                wait_for_release();
            }
            if (holds_the_named_file()) return;
            ::close(fd_);
            watching_ = false;
        }
    }
    ~ProgramsLock() {
        struct stat held {};
        const bool waited_for = ::fstat(fd_, &held) == 0 && held.st_size > 0;
        ::unlink(path_.c_str());
        ::close(fd_);  // which ends the lock
        std::lock_guard lock(g_hand_over_lock);
        if (waited_for)
            g_handed_over[path_] = std::chrono::steady_clock::now();
        else
            g_handed_over.erase(path_);
    }
    ProgramsLock(const ProgramsLock&) = delete;
    ProgramsLock& operator=(const ProgramsLock&) = delete;

  private:
    // After a release that another program waited for, the next lock file is that program's to
    // make (the released one is gone): this one waits until there is one (or HAND_OVER has passed)
    // and then queues behind its holder.
    void let_the_waiter_go_first(std::chrono::steady_clock::time_point deadline) const {
        std::chrono::steady_clock::time_point released;
        {
            std::lock_guard lock(g_hand_over_lock);
            auto it = g_handed_over.find(path_);
            if (it == g_handed_over.end()) return;
            released = it->second;
        }
        const auto until = std::min(released + HAND_OVER, deadline);
        struct stat named {};
        while (std::chrono::steady_clock::now() < until && ::lstat(path_.c_str(), &named) != 0)
            std::this_thread::sleep_for(LOCK_STEP);
    }

    // Read and write for each class of users that may write the settings file (its owner always).
    static mode_t lock_mode(const fs::path& file) {
        mode_t mode = S_IRUSR | S_IWUSR;
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0) {
            if (st.st_mode & S_IWGRP) mode |= S_IRGRP | S_IWGRP;
            if (st.st_mode & S_IWOTH) mode |= S_IROTH | S_IWOTH;
        }
        return mode;
    }

    // How a look at the lock file ended: it is open in fd_, it went between two looks, or what
    // stands at its name is not this user's to take; any other end is the error that refused it.
    static constexpr int OPENED = 0, GONE = -1, NOT_OURS = -2;

    // Opens the lock file into fd_, made with `mode` when there is none.
    int open_lock(mode_t mode) {
        const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        bool made = true;
        fd_ = ::open(path_.c_str(), flags | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
        if (fd_ < 0 && errno == EEXIST) {
            made = false;
            fd_ = ::open(path_.c_str(), flags);
            if (fd_ < 0 && errno == ENOENT) return GONE;
            if (fd_ < 0 && (errno == ELOOP || errno == EACCES || errno == EPERM || errno == ENXIO))
                return NOT_OURS;
        }
        if (fd_ < 0) return errno;
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
            ::close(fd_);
            return NOT_OURS;
        }
        // A lock file made here gets the permissions of the settings file's writers.
        if (made && mode != (S_IRUSR | S_IWUSR)) ::fchmod(fd_, mode);
        // One that gives more (an earlier version made it open to every user to read, or to write)
        // is never trusted: whoever could open it then may hold it still, through a descriptor a
        // narrower mode no longer refuses. It goes, and the next look makes a new one.
        if (!made && (st.st_mode & 0777 & ~mode) != 0) {
            struct stat named {};
            const bool same =
                ::lstat(path_.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino;
            ::close(fd_);
            if (same && ::unlink(path_.c_str()) != 0 && errno != ENOENT) return NOT_OURS;
            return GONE;
        }
        return OPENED;
    }

    // The holder's release (the removal and the close of the lock file it locked) wakes a waiter at
    // once instead of at its next look: a file system that cannot tell it leaves the look alone.
    // Each thread keeps one inotify descriptor for its life (closing one waits for the kernel's
    // grace period, milliseconds): a watch ends by itself with its lock file, which its holder
    // removes, and an event left from an earlier wait only makes one look early.
    static int release_watch() {
        thread_local const struct Watch {
            int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            ~Watch() {
                if (fd >= 0) ::close(fd);
            }
        } watch;
        return watch.fd;
    }

    void watch_release() {
        watching_ = true;
        if (release_watch() >= 0)
            ::inotify_add_watch(release_watch(), path_.c_str(), IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF);
    }

    static void wait_for_release() {
        const int fd = release_watch();
        if (fd < 0) return std::this_thread::sleep_for(LOCK_STEP);
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(LOCK_STEP.count())) > 0) {
            char events[4096];
            while (::read(fd, events, sizeof events) > 0) {
            }
        }
    }

    bool holds_the_named_file() const {
        struct stat held {};
        struct stat named {};
        return ::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
               held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    }

    std::string path_;
    int fd_ = -1;
    bool watching_ = false;  // the lock file now open is watched for its release
};

// Under the programs' lock no write of the file is under way: a temporary file of its writes is
// what a program killed half-way through one left behind.
void remove_leftovers(const fs::path& file) {
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (config::internal::is_temporary_file_of(file, p.filename().string())) {
            std::error_code gone;
            fs::remove(p, gone);
        }
    }
}

// What one pass over a file did: whether `own` made a change, and whether a queued change was
// dropped (its `make` refused the file as it now is).
struct Pass {
    bool changed = false;
    bool dropped = false;
};

// Changes the file under the programs' lock: reads it anew, runs the queued changes and then `own`
// (when given) on it, in order, makes the outcome what this process's readers see and writes it.
// What `own` throws is thrown with nothing written and the queue as it was; a failed write throws
// std::runtime_error, and readers then see the disk again. The ends of the queued changes it took
// are added to `outcomes`, for the caller to tell once the pass is over.
Pass change_on_disk(Entry& e, const fs::path& file, const Make* own, Outcomes& outcomes) {
    std::lock_guard turn(e.write_lock);
    Pass pass;
    {
        std::lock_guard change(e.change_lock);
        if (!own && e.queued.empty()) return pass;  // written by an earlier pass
    }
    std::uint64_t upto = 0;
    bool made = false;     // whether this pass made the view
    bool refused = false;  // whether `own` threw
    std::vector<Queued> taken;
    std::vector<std::exception_ptr> errors;  // of `taken`: what its `make` threw on the file as read
    try {
        ProgramsLock programs(file);
        remove_leftovers(file);
        const auto id = identity_of(file);
        const auto read_at = wall_now();
        std::shared_ptr<const Content> current = load(file, id);
        std::optional<std::string> text;
        {
            std::lock_guard change(e.change_lock);
            taken.swap(e.queued);
            errors.assign(taken.size(), nullptr);
            for (std::size_t i = 0; i < taken.size(); ++i) try {
                    if (auto t = taken[i].make(*current)) {
                        current = content_of_text(*t);
                        text = std::move(t);
                    }
                } catch (const std::exception& ex) {
                    console::line(taken[i].what + " not stored: ", ex.what());
                    errors[i] = std::current_exception();
                    pass.dropped = true;
                }
            if (own) {
                std::optional<std::string> t;
                try {
                    t = (*own)(*current);
                } catch (...) {
                    e.queued.insert(e.queued.begin(), std::make_move_iterator(taken.begin()),
                                    std::make_move_iterator(taken.end()));
                    taken.clear();
                    refused = true;
                    throw;
                }
                if (t) {
                    current = content_of_text(*t);
                    text = std::move(t);
                    pass.changed = true;
                }
            }
            std::lock_guard lock(g_lock);
            if (pass.changed) ++e.changes;
            upto = e.changes;
            e.cached = current;
            e.identity = !text && id && settled(*id, read_at) ? id : std::nullopt;
            ++e.version;
            made = true;
        }
        if (text) config::replace_file_text(file, *text);
    } catch (...) {
        if (refused) throw;
        const std::exception_ptr failure = std::current_exception();
        std::unique_lock change(e.change_lock, std::defer_lock);
        if (!made) {
            // The file could not be locked or read: an immediate change leaves the queue to the
            // writer, which fails the same way and drops it.
            if (own) throw;
            change.lock();
            taken.swap(e.queued);
            errors.assign(taken.size(), nullptr);
        }
        for (std::size_t i = 0; i < taken.size(); ++i)
            outcomes.emplace_back(std::move(taken[i].settled), errors[i] ? errors[i] : failure);
        std::lock_guard lock(g_lock);
        if (!made) upto = e.changes;
        e.settled_change = std::max(e.settled_change, upto);
        if (e.changes == upto) {
            e.cached.reset();
            e.identity.reset();
            ++e.version;
        }
        throw;
    }
    for (std::size_t i = 0; i < taken.size(); ++i)
        outcomes.emplace_back(std::move(taken[i].settled), std::move(errors[i]));
    const auto id = identity_of(file);
    std::lock_guard lock(g_lock);
    e.settled_change = std::max(e.settled_change, upto);
    // Our own file, renamed into place: trusted as any other once it has settled.
    if (e.changes == upto) e.identity = id && settled(*id, wall_now()) ? id : std::nullopt;
    return pass;
}

struct Job {
    std::shared_ptr<Entry> entry;
    fs::path file;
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
            // One pass writes every change of the file queued until it starts.
            const bool waiting =
                std::any_of(queue_.begin(), queue_.end(), [&](const Job& j) { return j.entry == job.entry; });
            if (!waiting) queue_.push_back(std::move(job));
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
            std::string what = "[SETTINGS]";
            {
                std::lock_guard change(job.entry->change_lock);
                if (!job.entry->queued.empty()) what = job.entry->queued.back().what;
            }
            Outcomes outcomes;
            try {
                if (change_on_disk(*job.entry, job.file, nullptr, outcomes).dropped) notify(job.file);
            } catch (const std::exception& e) {
                console::line(what + " not stored: ", e.what());
                notify(job.file);
            }
            tell(outcomes);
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

}  // namespace

std::string text_of(const std::exception_ptr& failure) {
    if (!failure) return {};
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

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
    Outcomes outcomes;
    Pass pass;
    try {
        pass = change_on_disk(*e, file, &make, outcomes);
    } catch (...) {
        tell(outcomes);
        throw;
    }
    if (pass.changed || pass.dropped) notify(file);
    tell(outcomes);
}

bool change_later(const fs::path& file, const Make& make, const std::string& what, Settled settled) {
    auto e = entry_of(file);
    {
        std::lock_guard turn(e->change_lock);
        auto current = read(file);
        std::optional<std::string> text = make(*current);
        if (!text) return false;
        std::shared_ptr<const Content> next = content_of_text(std::move(*text));
        std::lock_guard lock(g_lock);
        ++e->changes;
        e->cached = std::move(next);
        e->identity.reset();
        ++e->version;
        e->queued.push_back(Queued{make, what, std::move(settled)});
    }
    writer().push(Job{e, file});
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
