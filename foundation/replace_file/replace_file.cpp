// The write of a file anew: beside it and renamed into place, or over it in place behind a synced
// copy of its old bytes.
#include "replace_file/replace_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace replace_file {

namespace {

// The bytes written at once: a step of the writer's hook each.
constexpr std::size_t PIECE = std::size_t{64} << 10;
constexpr std::string_view ACL_ACCESS = "system.posix_acl_access";
constexpr std::size_t TEMPORARY_LETTERS = 6;

StepHook g_hook;
std::mutex g_folder_lock;
fs::path g_journal_folder;

void step(std::string_view name) {
    if (g_hook) g_hook(name);
}

std::system_error failure(const fs::path& file, int code) {
    return std::system_error(code, std::generic_category(), "Cannot write " + file.string());
}

// A descriptor closed with its scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Writes all of `bytes` at `at`, one piece after another, each announced as `name`; false with
// errno set when the disk refuses.
bool write_all(int fd, std::string_view bytes, off_t at, std::string_view name) {
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), PIECE);
        if (!name.empty()) step(name);
        std::size_t done = 0;
        while (done < n) {
            const ssize_t w = ::pwrite(fd, bytes.data() + done, n - done, at + static_cast<off_t>(done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (w == 0) errno = EIO;
                return false;
            }
            done += static_cast<std::size_t>(w);
        }
        bytes.remove_prefix(n);
        at += static_cast<off_t>(n);
    }
    return true;
}

// Reads `size` bytes at `at` into `out`; false with errno set when they cannot be read whole.
bool read_exactly(int fd, char* out, std::size_t size, off_t at) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, out + got, size - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Copies `size` bytes from `from` at `from_at` to `to` at `to_at`, announcing each piece as `name`.
bool copy_bytes(int from, off_t from_at, int to, off_t to_at, std::uint64_t size, std::string_view name) {
    std::vector<char> buffer(PIECE);
    while (size > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, PIECE));
        if (!read_exactly(from, buffer.data(), n, from_at)) return false;
        if (!write_all(to, std::string_view(buffer.data(), n), to_at, name)) return false;
        from_at += static_cast<off_t>(n);
        to_at += static_cast<off_t>(n);
        size -= n;
    }
    return true;
}

// FNV-1a of the first `size` bytes of `fd`; nullopt when they cannot be read.
std::optional<std::uint64_t> hash_of(int fd, std::uint64_t size) {
    std::uint64_t h = 1469598103934665603ull;
    std::vector<char> buffer(PIECE);
    for (off_t at = 0; size > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, PIECE));
        if (!read_exactly(fd, buffer.data(), n, at)) return std::nullopt;
        for (std::size_t i = 0; i < n; ++i)
            h = (h ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
        at += static_cast<off_t>(n);
        size -= n;
    }
    return h;
}

std::uint64_t hash_of(std::string_view bytes) {
    std::uint64_t h = 1469598103934665603ull;
    for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
}

// Every fsync and rename of the roads goes through these two, each announced to the step hook, so
// that a test sees their order: new bytes reach the disk before a name leads to them, and the
// folder's new entry after the rename.
int sync_file(int fd) {
    step("fsync");
    return ::fsync(fd);
}

int rename_file(const fs::path& from, const fs::path& to, std::string_view name) {
    step(name);
    return ::rename(from.c_str(), to.c_str());
}

void sync_folder(const fs::path& folder) {
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        step("fsync folder");
        ::fsync(dir);
        ::close(dir);
    }
}

fs::path folder_of(const fs::path& file) {
    return file.parent_path().empty() ? fs::path(".") : file.parent_path();
}

// The file a path names once its symbolic links are followed, also when the last one leads to a
// file not made yet; the path itself when it is no link.
fs::path followed(const fs::path& file) {
    fs::path path = file;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) break;
        const fs::path next = fs::read_symlink(path, ec);
        if (ec) break;
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return path;
}

// The process's umask, read without changing it (umask() would change it for every thread).
mode_t process_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Umask:")) continue;
        std::string_view digits(line);
        digits.remove_prefix(6);
        while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) digits.remove_prefix(1);
        unsigned value = 0;
        if (std::from_chars(digits.data(), digits.data() + digits.size(), value, 8).ec == std::errc())
            return static_cast<mode_t>(value & 0777);
    }
    return 022;
}

std::string random_letters(std::size_t count) {
    static constexpr std::string_view letters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += letters[random() % letters.size()];
    return out;
}

fs::path default_temporary(const fs::path& target) {
    return folder_of(target) / ("." + target.filename().string() + "." + random_letters(TEMPORARY_LETTERS));
}

// Waits until `fd` holds its file's flock, at most until `deadline`; false with errno set (EBUSY
// when another holds it still).
bool lock_within(int fd, std::chrono::steady_clock::time_point deadline) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = EBUSY;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The temporary files that writers killed half-way left beside `target`: a writer holds its
// temporary file's flock until it is renamed, so one that can be locked has no writer.
void sweep_leftovers(const fs::path& target) {
    std::error_code ec;
    for (fs::directory_iterator it(folder_of(target), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (!is_temporary_name(target, p.filename().string())) continue;
        Fd fd(::open(p.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat held {};
        struct stat named {};
        if (fd.fd < 0 || ::fstat(fd.fd, &held) != 0 || !S_ISREG(held.st_mode)) continue;
        if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) continue;
        if (::lstat(p.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev)
            ::unlink(p.c_str());
    }
}

// ---- Extended attributes (the POSIX ACL among them) ----

using Attributes = std::vector<std::pair<std::string, std::string>>;

// The extended attributes of `file`; the error when they cannot be read (none on a file system
// that knows none).
int read_attributes(const fs::path& file, Attributes& out) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        ssize_t size = ::llistxattr(file.c_str(), nullptr, 0);
        if (size < 0) return errno == ENOTSUP ? 0 : errno;
        std::string names(static_cast<std::size_t>(size), '\0');
        size = ::llistxattr(file.c_str(), names.data(), names.size());
        if (size < 0) {
            if (errno == ERANGE) continue;  // grown meanwhile
            return errno == ENOTSUP ? 0 : errno;
        }
        names.resize(static_cast<std::size_t>(size));
        out.clear();
        bool again = false;
        for (std::size_t at = 0; at < names.size();) {
            const std::string name(names.c_str() + at);
            at += name.size() + 1;
            if (name.empty()) continue;
            ssize_t length = ::lgetxattr(file.c_str(), name.c_str(), nullptr, 0);
            if (length < 0) {
                if (errno == ENODATA) continue;
                return errno;
            }
            std::string value(static_cast<std::size_t>(length), '\0');
            length = ::lgetxattr(file.c_str(), name.c_str(), value.data(), value.size());
            if (length < 0) {
                if (errno == ENODATA) continue;
                if (errno == ERANGE) {
                    again = true;
                    break;
                }
                return errno;
            }
            value.resize(static_cast<std::size_t>(length));
            out.emplace_back(name, std::move(value));
        }
        if (!again) return 0;
    }
    return EAGAIN;
}

// Gives `fd` exactly the access ACL of `attributes` and every other one of them; the error of the
// first that it cannot take.
int give_attributes(int fd, const Attributes& attributes) {
    bool acl = false;
    for (const auto& [name, value] : attributes) {
        if (name == ACL_ACCESS) acl = true;
        if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return errno;
    }
    // A folder's default ACL gives the new file entries that the old one did not have.
    if (!acl && ::fremovexattr(fd, ACL_ACCESS.data()) != 0 && errno != ENODATA && errno != ENOTSUP)
        return errno;
    return 0;
}

// ---- The journal of the writes in place ----

// A journal of the first kind (an older version's) knows the new bytes only by their size and hash;
// one of the second also by the hash of each block of them, and the file's times before the write.
constexpr std::string_view JOURNAL_MAGIC = "quorvel journal 1\n";
constexpr std::string_view JOURNAL_MAGIC_2 = "quorvel journal 2\n";
constexpr std::string_view JOURNAL_SUFFIX = ".journal";
// The old bytes of a file that changed after a killed write, kept in the journal folder.
constexpr std::string_view KEPT_PREFIX = "kept-";
constexpr std::size_t MAX_JOURNAL_HEAD = 16 << 10;
// The page of the file system's cache: a writer killed half-way leaves whole pages of new bytes.
constexpr std::size_t BLOCK = 4096;

struct JournalHead {
    std::uint64_t dev = 0, ino = 0, old_size = 0, new_size = 0, new_hash = 0;
    // The second kind: the file's access and change times before the write, and the hash of each
    // BLOCK of the new bytes.
    bool second_kind = false;
    struct timespec atime {
    }, mtime{};
    std::vector<std::uint64_t> new_blocks;
    fs::path file;
    std::size_t length = 0;  // of the head; the old bytes follow it
};

std::uint64_t blocks_of(std::uint64_t size) { return (size + BLOCK - 1) / BLOCK; }

std::uint64_t as_number(std::int64_t value) { return static_cast<std::uint64_t>(value); }
std::int64_t as_signed(std::uint64_t value) { return static_cast<std::int64_t>(value); }

std::string journal_head(const JournalHead& h) {
    const std::string path = h.file.string();
    std::string text =
        std::string(JOURNAL_MAGIC_2) + std::to_string(h.dev) + " " + std::to_string(h.ino) + " " +
        std::to_string(h.old_size) + " " + std::to_string(h.new_size) + " " + std::to_string(h.new_hash) +
        " " + std::to_string(as_number(h.atime.tv_sec)) + " " + std::to_string(as_number(h.atime.tv_nsec)) +
        " " + std::to_string(as_number(h.mtime.tv_sec)) + " " + std::to_string(as_number(h.mtime.tv_nsec)) +
        " " + std::to_string(h.new_blocks.size()) + " " + std::to_string(path.size()) + "\n" + path + "\n";
    const std::size_t at = text.size();
    text.resize(at + h.new_blocks.size() * sizeof(std::uint64_t));
    if (!h.new_blocks.empty())
        std::memcpy(text.data() + at, h.new_blocks.data(), h.new_blocks.size() * sizeof(std::uint64_t));
    return text;
}

std::optional<JournalHead> read_journal_head(int fd) {
    std::string head(MAX_JOURNAL_HEAD, '\0');
    ssize_t got = 0;
    do got = ::pread(fd, head.data(), head.size(), 0);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return std::nullopt;
    head.resize(static_cast<std::size_t>(got));
    JournalHead h;
    h.second_kind = head.starts_with(JOURNAL_MAGIC_2);
    if (!h.second_kind && !head.starts_with(JOURNAL_MAGIC)) return std::nullopt;
    std::string_view rest = std::string_view(head).substr(JOURNAL_MAGIC.size());
    std::uint64_t path_length = 0, blocks = 0, times[4] = {};
    std::vector<std::uint64_t*> fields{&h.dev, &h.ino, &h.old_size, &h.new_size, &h.new_hash};
    if (h.second_kind)
        for (std::uint64_t* field : {&times[0], &times[1], &times[2], &times[3], &blocks})
            fields.push_back(field);
    fields.push_back(&path_length);
    for (std::uint64_t* field : fields) {
        auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), *field);
        if (ec != std::errc() || p == rest.data() + rest.size()) return std::nullopt;
        rest.remove_prefix(static_cast<std::size_t>(p - rest.data()));
        if (rest.front() != ' ' && rest.front() != '\n') return std::nullopt;
        rest.remove_prefix(1);
    }
    if (path_length == 0 || path_length + 1 > rest.size() || rest[path_length] != '\n') return std::nullopt;
    h.file = fs::path(std::string(rest.substr(0, path_length)));
    h.length = head.size() - rest.size() + path_length + 1;
    if (h.second_kind) {
        if (blocks != blocks_of(h.new_size)) return std::nullopt;
        h.atime = {static_cast<time_t>(as_signed(times[0])), static_cast<long>(times[1])};
        h.mtime = {static_cast<time_t>(as_signed(times[2])), static_cast<long>(times[3])};
        h.new_blocks.resize(static_cast<std::size_t>(blocks));
        if (!read_exactly(fd, reinterpret_cast<char*>(h.new_blocks.data()),
                          h.new_blocks.size() * sizeof(std::uint64_t), static_cast<off_t>(h.length)))
            return std::nullopt;
        h.length += h.new_blocks.size() * sizeof(std::uint64_t);
    }
    return h;
}

fs::path journal_name(const fs::path& folder, dev_t dev, ino_t ino) {
    return folder / (std::to_string(dev) + "-" + std::to_string(ino) + std::string(JOURNAL_SUFFIX));
}

// Whether `folder` is this user's own folder that nobody else may enter: a journal elsewhere
// could be read, or planted, by another user.
bool private_folder(const fs::path& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

// The journal folder, made when missing; EACCES when it is not this user's own.
fs::path ready_journal_folder(const fs::path& shown) {
    const fs::path folder = journal_folder();
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);  // the settings folder, removed meanwhile
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw failure(shown, errno);
    if (!private_folder(folder)) throw failure(shown, EACCES);
    return folder;
}

// What a file with a journal holds now.
enum class Holds {
    new_bytes,   // the new bytes whole: the write was done
    as_left,     // what the killed write could have left: old bytes and new ones, block by block
    changed,     // anything else: another writer wrote it since
    unreadable,  // it could not be read
};

// Compares the file `fd` of `size` bytes with what the write of journal `jfd` could have left in
// it. The write put the new bytes in from the start, page by page, then cut the file to their size:
// every block of the file is the old bytes' or the new bytes' (the one where the new bytes end
// may hold both), and the file's size is the old bytes', the new bytes', or a whole number of
// blocks between them. A journal of the first kind knows no block of the new bytes: only a file
// of the old bytes is as its write left it.
Holds what_the_file_holds(int fd, std::uint64_t size, int jfd, const JournalHead& h) {
    if (size == h.new_size) {
        const auto hash = hash_of(fd, size);
        if (!hash) return Holds::unreadable;
        if (*hash == h.new_hash) return Holds::new_bytes;
    }
    const bool between = size > h.old_size && size < h.new_size && size % BLOCK == 0;
    if (size != h.old_size && size != h.new_size && !between) return Holds::changed;
    std::vector<char> now(BLOCK), old(BLOCK);
    for (std::uint64_t at = 0; at < size; at += BLOCK) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK, size - at));
        const std::uint64_t end = at + n;
        if (!read_exactly(fd, now.data(), n, static_cast<off_t>(at))) return Holds::unreadable;
        const std::size_t old_n =
            at < h.old_size ? static_cast<std::size_t>(std::min<std::uint64_t>(n, h.old_size - at)) : 0;
        if (old_n > 0 && !read_exactly(jfd, old.data(), old_n, static_cast<off_t>(h.length + at)))
            return Holds::unreadable;
        const std::string_view block(now.data(), n);
        if (end <= h.old_size && block == std::string_view(old.data(), n)) continue;
        const std::size_t index = static_cast<std::size_t>(at / BLOCK);
        if (index >= h.new_blocks.size()) return Holds::changed;
        if (end == std::min<std::uint64_t>(at + BLOCK, h.new_size) && hash_of(block) == h.new_blocks[index])
            continue;
        // Where the new bytes end inside a block, before the cut: new bytes, then old ones.
        if (at < h.new_size && h.new_size < end && end <= h.old_size) {
            const std::size_t cut = static_cast<std::size_t>(h.new_size - at);
            if (hash_of(block.substr(0, cut)) == h.new_blocks[index] &&
                block.substr(cut) == std::string_view(old.data() + cut, n - cut))
                continue;
        }
        return Holds::changed;
    }
    return Holds::as_left;
}

// Writes the old bytes of journal `jfd` to a new file "kept-<time>-<name>" of the journal folder,
// synced; its path, or empty when it could not be written whole.
fs::path keep_old_bytes(int jfd, const JournalHead& h, const fs::path& folder) {
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    for (int n = 1; n < 100; ++n) {
        const std::string name = std::string(KEPT_PREFIX) + stamp + (n > 1 ? "-" + std::to_string(n) : "") +
                                 "-" + h.file.filename().string();
        const fs::path copy = folder / name;
        Fd out(::open(copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.fd < 0) {
            if (errno == EEXIST) continue;
            return {};
        }
        if (!copy_bytes(jfd, static_cast<off_t>(h.length), out.fd, 0, h.old_size, {}) ||
            sync_file(out.fd) != 0) {
            ::unlink(copy.c_str());
            return {};
        }
        return copy;
    }
    return {};
}

// What became of a journal.
struct Outcome {
    enum class What { nothing, put_back, kept } what = What::nothing;
    fs::path file, copy;
};

// Puts the old bytes of journal `journal` back into its file, with the file's times before the
// write, where the file is as the killed write left it; keeps them beside in the journal folder
// where the file was written since (or can no longer be written), and leaves the file as it is;
// removes the journal once its old bytes are safe. `locked` is the file, open and locked by the
// caller, or -1.
Outcome recover_journal(const fs::path& journal, int locked = -1) {
    Outcome outcome;
    Fd jfd(::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (jfd.fd < 0 || ::flock(jfd.fd, LOCK_EX | LOCK_NB) != 0) return outcome;  // its writer runs
    struct stat held {};
    struct stat named {};
    if (::fstat(jfd.fd, &held) != 0 || ::lstat(journal.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid())
        return outcome;
    const auto head = read_journal_head(jfd.fd);
    if (!head || static_cast<std::uint64_t>(held.st_size) != head->length + head->old_size) return outcome;
    outcome.file = head->file;
    const auto done = [&](Outcome::What what) {
        ::unlink(journal.c_str());
        sync_folder(journal.parent_path());
        outcome.what = what;
        return outcome;
    };
    const auto keep = [&]() {
        outcome.copy = keep_old_bytes(jfd.fd, *head, journal.parent_path());
        if (outcome.copy.empty()) return outcome;  // the journal keeps them for the next try
        return done(Outcome::What::kept);
    };
    Fd own;
    int fd = locked;
    if (fd < 0) {
        own.fd = ::open(head->file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (own.fd < 0) {
            // The file is gone, or another stands at its name: nothing of it to put back.
            if (errno == ENOENT || errno == ELOOP) return done(Outcome::What::nothing);
            // One that this user may no longer write is left as it is, its old bytes kept.
            if (errno == EACCES || errno == EPERM || errno == EROFS) return keep();
            return outcome;
        }
        fd = own.fd;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return outcome;
    if (st.st_dev != head->dev || st.st_ino != head->ino) return done(Outcome::What::nothing);
    if (locked < 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) return outcome;
    switch (what_the_file_holds(fd, static_cast<std::uint64_t>(st.st_size), jfd.fd, *head)) {
        case Holds::unreadable:
            return outcome;
        case Holds::new_bytes:
            return done(Outcome::What::nothing);
        case Holds::changed:
            return keep();
        case Holds::as_left:
            break;
    }
    if (!copy_bytes(jfd.fd, static_cast<off_t>(head->length), fd, 0, head->old_size, {}) ||
        ::ftruncate(fd, static_cast<off_t>(head->old_size)) != 0)
        return outcome;  // kept for the next try
    // The file's times before the write: a put-back is no change of the file's own.
    if (head->second_kind) {
        const struct timespec times[2] = {head->atime, head->mtime};
        ::futimens(fd, times);
    }
    if (sync_file(fd) != 0) return outcome;
    return done(Outcome::What::put_back);
}

using Source = std::string_view;

// Writes `bytes` over `target` itself, behind a synced copy of its old bytes in the journal.
void write_in_place(const fs::path& shown, const fs::path& target, Source bytes, const Options& options) {
    Fd fd(::open(target.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) throw failure(shown, errno);
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) throw failure(shown, errno);
    if (!S_ISREG(st.st_mode)) throw failure(shown, EINVAL);
    if (!(options.turn && options.turn->holds(st.st_dev, st.st_ino)) &&
        !lock_within(fd.fd, std::chrono::steady_clock::now() + writer_wait))
        throw failure(shown, errno);

    const fs::path folder = ready_journal_folder(shown);
    const fs::path journal = journal_name(folder, st.st_dev, st.st_ino);
    // A write of this file that a killed program left unfinished is undone first.
    recover_journal(journal, fd.fd);
    if (::fstat(fd.fd, &st) != 0) throw failure(shown, errno);

    JournalHead head;
    head.second_kind = true;
    head.dev = st.st_dev;
    head.ino = st.st_ino;
    head.old_size = static_cast<std::uint64_t>(st.st_size);
    head.new_size = bytes.size();
    head.new_hash = hash_of(bytes);
    head.atime = st.st_atim;
    head.mtime = st.st_mtim;
    head.new_blocks.reserve(static_cast<std::size_t>(blocks_of(bytes.size())));
    for (std::size_t at = 0; at < bytes.size(); at += BLOCK)
        head.new_blocks.push_back(hash_of(bytes.substr(at, BLOCK)));
    head.file = fs::absolute(target);
    const std::string head_text = journal_head(head);
    head.length = head_text.size();

    const fs::path kept = folder / (journal.filename().string() + "." + random_letters(TEMPORARY_LETTERS));
    Fd jfd(::open(kept.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (jfd.fd < 0) throw failure(shown, errno);
    ::flock(jfd.fd, LOCK_EX);
    auto give_up = [&](const fs::path& remove, int error) {
        ::unlink(remove.c_str());
        return failure(shown, error);
    };
    errno = 0;
    if (!write_all(jfd.fd, head_text, 0, "journal") ||
        !copy_bytes(fd.fd, 0, jfd.fd, static_cast<off_t>(head.length), head.old_size, "journal") ||
        sync_file(jfd.fd) != 0)
        throw give_up(kept, errno ? errno : EIO);
    if (rename_file(kept, journal, "journal kept") != 0) throw give_up(kept, errno);
    sync_folder(folder);

    // Room for the new bytes first: a full disk refuses before the file changes.
    int error = 0;
    if (bytes.size() > head.old_size &&
        ::fallocate(fd.fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes.size())) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS)
        error = errno;
    if (!error) {
        errno = 0;
        bool ok = write_all(fd.fd, bytes, 0, "write");
        if (ok) step("truncate");
        if (!ok || ::ftruncate(fd.fd, static_cast<off_t>(bytes.size())) != 0 || sync_file(fd.fd) != 0)
            error = errno ? errno : EIO;
    }
    if (error) {
        // The old bytes go back now; where even that fails, the journal keeps them for the next start.
        if (copy_bytes(jfd.fd, static_cast<off_t>(head.length), fd.fd, 0, head.old_size, {}) &&
            ::ftruncate(fd.fd, static_cast<off_t>(head.old_size)) == 0 && ::fsync(fd.fd) == 0)
            ::unlink(journal.c_str());
        throw failure(shown, error);
    }
    step("written");
    ::unlink(journal.c_str());
    sync_folder(folder);
}

// The outcome of a write beside the file: done, or the file must be written in place.
enum class Beside { done, in_place };

Beside write_beside(const fs::path& shown, const fs::path& target, const struct stat* was,
                    const std::function<void(const fs::path&, int)>& fill, const Options& options) {
    fs::path temp;
    Fd fd;
    for (int attempt = 0; attempt < 100 && fd.fd < 0; ++attempt) {
        temp = options.temporary_name ? options.temporary_name(target) : default_temporary(target);
        fd.fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd.fd < 0 && (errno != EEXIST || options.temporary_name)) break;
    }
    if (fd.fd < 0) {
        const int error = errno;
        // A folder this user may not add to: the file itself may still be theirs to write.
        if (was && (error == EACCES || error == EPERM)) return Beside::in_place;
        throw failure(shown, error);
    }
    // Held until the rename, so that no sweep takes it for a killed writer's.
    ::flock(fd.fd, LOCK_EX);
    bool renamed = false;
    struct Remove {
        const fs::path& temp;
        const bool& renamed;
        ~Remove() {
            if (!renamed) ::unlink(temp.c_str());
        }
    } remove{temp, renamed};

    if (was) {
        struct stat made {};
        if (::fstat(fd.fd, &made) != 0) throw failure(shown, errno);
        // The owner and group of the file it replaces, its extended attributes and ACL, or, when
        // this user may not give them, the file itself written over.
        if ((made.st_uid != was->st_uid || made.st_gid != was->st_gid) &&
            ::fchown(fd.fd, was->st_uid, was->st_gid) != 0)
            return Beside::in_place;
        Attributes attributes;
        if (read_attributes(target, attributes) != 0 || give_attributes(fd.fd, attributes) != 0)
            return Beside::in_place;
        if (::fchmod(fd.fd, was->st_mode & 07777) != 0) throw failure(shown, errno);
    } else {
        // A new file keeps what its folder's default ACL gives it.
        if (::fchmod(fd.fd, options.new_mode & ~process_umask() & 07777) != 0) throw failure(shown, errno);
    }
    fill(temp, fd.fd);
    if (sync_file(fd.fd) != 0) throw failure(shown, errno);
    if (rename_file(temp, target, "rename") != 0) throw failure(shown, errno);
    renamed = true;
    step("renamed");
    // The rename itself reaches the disk with its folder.
    sync_folder(folder_of(target));
    return Beside::done;
}

// A file the write may go over: refused when nobody may write it, or this user may not.
void check_writable(const fs::path& shown, const fs::path& target, const struct stat& was) {
    if (!S_ISREG(was.st_mode))
        throw failure(shown, S_ISDIR(was.st_mode) ? EISDIR : S_ISLNK(was.st_mode) ? ELOOP : EINVAL);
    if ((was.st_mode & 0222) == 0) throw failure(shown, EACCES);
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) throw failure(shown, errno);
}

// What `fill` makes, as bytes, for a write in place: made in a file of the journal folder.
std::string made_by(const fs::path& shown, const Fill& fill) {
    const fs::path folder = ready_journal_folder(shown);
    const fs::path scratch = folder / ("new." + random_letters(TEMPORARY_LETTERS));
    Fd fd(::open(scratch.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd < 0) throw failure(shown, errno);
    ::flock(fd.fd, LOCK_EX);  // not taken for a leftover by recover()
    struct Remove {
        const fs::path& file;
        ~Remove() { ::unlink(file.c_str()); }
    } remove{scratch};
    fill(scratch, fd.fd);
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) throw failure(shown, errno);
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    if (!read_exactly(fd.fd, bytes.data(), bytes.size(), 0)) throw failure(shown, errno);
    return bytes;
}

void replace(const fs::path& file, std::string_view* bytes, const Fill* fill, const Options& options) {
    // A file that is a symbolic link (one shared from elsewhere) is written where the link leads.
    const fs::path target = followed(file);
    struct stat was {};
    const bool exists = ::lstat(target.c_str(), &was) == 0;
    if (!exists && errno != ENOENT) throw failure(file, errno);
    if (exists) check_writable(file, target, was);
    sweep_leftovers(target);
    // A file of several names would keep its old bytes under the others.
    if (!exists || was.st_nlink <= 1) {
        const auto through = [&](const fs::path& temp, int fd) {
            if (!bytes) return (*fill)(temp, fd);
            errno = 0;
            if (!write_all(fd, *bytes, 0, "temporary")) throw failure(file, errno ? errno : EIO);
        };
        if (write_beside(file, target, exists ? &was : nullptr, through, options) == Beside::done) return;
    }
    if (bytes) return write_in_place(file, target, *bytes, options);
    const std::string made = made_by(file, *fill);
    write_in_place(file, target, made, options);
}

}  // namespace

Turn Turn::take(const fs::path& file, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == EACCES) fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) return Turn{};
            throw failure(file, errno);
        }
        Turn turn;
        turn.fd_ = fd;
        struct stat held {};
        if (::fstat(fd, &held) != 0) throw failure(file, errno);
        if (!S_ISREG(held.st_mode)) throw failure(file, EINVAL);
        if (!lock_within(fd, deadline)) throw failure(file, errno);
        struct stat named {};
        // Replaced while this one waited: the turn is the file's that the name names now.
        if (::stat(file.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            turn.dev_ = held.st_dev;
            turn.ino_ = held.st_ino;
            return turn;
        }
    }
}

Turn::Turn(Turn&& other) noexcept : fd_(std::exchange(other.fd_, -1)), dev_(other.dev_), ino_(other.ino_) {}

Turn& Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        dev_ = other.dev_;
        ino_ = other.ino_;
    }
    return *this;
}

Turn::~Turn() {
    if (fd_ >= 0) ::close(fd_);
}

void write(const fs::path& file, std::string_view bytes, const Options& options) {
    replace(file, &bytes, nullptr, options);
}

void write_from(const fs::path& file, const Fill& fill, const Options& options) {
    replace(file, nullptr, &fill, options);
}

bool is_temporary_name(const fs::path& file, std::string_view name) {
    const std::string prefix = "." + file.filename().string() + ".";
    if (name.size() != prefix.size() + TEMPORARY_LETTERS || !name.starts_with(prefix)) return false;
    for (char c : name.substr(prefix.size()))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

void set_journal_folder(const fs::path& folder) {
    std::lock_guard lock(g_folder_lock);
    g_journal_folder = folder;
}

fs::path journal_folder() {
    std::lock_guard lock(g_folder_lock);
    if (!g_journal_folder.empty()) return g_journal_folder;
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    return temp / ("quorvel-unfinished-writes-" + std::to_string(::geteuid()));
}

Recovery recover() {
    Recovery report;
    const fs::path folder = journal_folder();
    if (!private_folder(folder)) return report;
    std::error_code ec;
    std::vector<fs::path> journals;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        const std::string name = p.filename().string();
        if (name.starts_with(KEPT_PREFIX)) continue;  // the lab's to look at
        if (name.ends_with(JOURNAL_SUFFIX)) {
            journals.push_back(p);
            continue;
        }
        // A copy of old bytes not yet complete, or new bytes made for a write in place: the file
        // itself was not touched yet.
        Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.fd >= 0 && ::flock(fd.fd, LOCK_EX | LOCK_NB) == 0) ::unlink(p.c_str());
    }
    for (const fs::path& journal : journals) {
        const Outcome outcome = recover_journal(journal);
        if (outcome.what == Outcome::What::put_back) ++report.put_back;
        if (outcome.what == Outcome::What::kept) report.kept.push_back({outcome.file, outcome.copy});
    }
    return report;
}

void set_step_hook(StepHook hook) { g_hook = std::move(hook); }

}  // namespace replace_file
