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

void sync_folder(const fs::path& folder) {
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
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

constexpr std::string_view JOURNAL_MAGIC = "quorvel journal 1\n";
constexpr std::string_view JOURNAL_SUFFIX = ".journal";
constexpr std::size_t MAX_JOURNAL_HEAD = 16 << 10;

struct JournalHead {
    std::uint64_t dev = 0, ino = 0, old_size = 0, new_size = 0, new_hash = 0;
    fs::path file;
    std::size_t length = 0;  // of the head; the old bytes follow it
};

std::string journal_head(const JournalHead& h) {
    const std::string path = h.file.string();
    return std::string(JOURNAL_MAGIC) + std::to_string(h.dev) + " " + std::to_string(h.ino) + " " +
           std::to_string(h.old_size) + " " + std::to_string(h.new_size) + " " + std::to_string(h.new_hash) +
           " " + std::to_string(path.size()) + "\n" + path + "\n";
}

std::optional<JournalHead> read_journal_head(int fd) {
    std::string head(MAX_JOURNAL_HEAD, '\0');
    ssize_t got = 0;
    do got = ::pread(fd, head.data(), head.size(), 0);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return std::nullopt;
    head.resize(static_cast<std::size_t>(got));
    if (!head.starts_with(JOURNAL_MAGIC)) return std::nullopt;
    std::string_view rest = std::string_view(head).substr(JOURNAL_MAGIC.size());
    JournalHead h;
    std::uint64_t path_length = 0;
    for (std::uint64_t* field : {&h.dev, &h.ino, &h.old_size, &h.new_size, &h.new_hash, &path_length}) {
        auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), *field);
        if (ec != std::errc() || p == rest.data() + rest.size()) return std::nullopt;
        rest.remove_prefix(static_cast<std::size_t>(p - rest.data()));
        if (rest.front() != ' ' && rest.front() != '\n') return std::nullopt;
        rest.remove_prefix(1);
    }
    if (path_length == 0 || path_length + 1 > rest.size() || rest[path_length] != '\n') return std::nullopt;
    h.file = fs::path(std::string(rest.substr(0, path_length)));
    h.length = head.size() - rest.size() + path_length + 1;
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

// Puts the old bytes of journal `journal` back into its file, unless the file holds the new bytes
// whole; removes the journal once its file is whole. `locked` is the file, open and locked by the
// caller, or -1. Returns whether old bytes were put back.
bool recover_journal(const fs::path& journal, int locked = -1) {
    Fd jfd(::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (jfd.fd < 0 || ::flock(jfd.fd, LOCK_EX | LOCK_NB) != 0) return false;  // its writer runs
    struct stat held {};
    struct stat named {};
    if (::fstat(jfd.fd, &held) != 0 || ::lstat(journal.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid())
        return false;
    const auto head = read_journal_head(jfd.fd);
    if (!head || static_cast<std::uint64_t>(held.st_size) != head->length + head->old_size) return false;
    Fd own;
    int fd = locked;
    if (fd < 0) {
        own.fd = ::open(head->file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (own.fd < 0) {
            // The file is gone, or another stands at its name: nothing of it to put back.
            if (errno == ENOENT || errno == ELOOP) ::unlink(journal.c_str());
            return false;
        }
        fd = own.fd;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (st.st_dev != head->dev || st.st_ino != head->ino) {
        ::unlink(journal.c_str());
        return false;
    }
    if (locked < 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    bool put_back = false;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const bool new_whole = size == head->new_size && hash_of(fd, size) == head->new_hash;
    if (!new_whole) {
        if (!copy_bytes(jfd.fd, static_cast<off_t>(head->length), fd, 0, head->old_size, {}) ||
            ::ftruncate(fd, static_cast<off_t>(head->old_size)) != 0 || ::fsync(fd) != 0)
            return false;  // kept for the next try
        put_back = true;
    }
    ::unlink(journal.c_str());
    sync_folder(journal.parent_path());
    return put_back;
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
    head.dev = st.st_dev;
    head.ino = st.st_ino;
    head.old_size = static_cast<std::uint64_t>(st.st_size);
    head.new_size = bytes.size();
    head.new_hash = hash_of(bytes);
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
        ::fsync(jfd.fd) != 0)
        throw give_up(kept, errno ? errno : EIO);
    step("journal kept");
    if (::rename(kept.c_str(), journal.c_str()) != 0) throw give_up(kept, errno);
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
        if (!ok || ::ftruncate(fd.fd, static_cast<off_t>(bytes.size())) != 0 || ::fsync(fd.fd) != 0)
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
    if (::fsync(fd.fd) != 0) throw failure(shown, errno);
    step("rename");
    if (::rename(temp.c_str(), target.c_str()) != 0) throw failure(shown, errno);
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

std::size_t recover() {
    std::size_t put_back = 0;
    const fs::path folder = journal_folder();
    if (!private_folder(folder)) return 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        const std::string name = p.filename().string();
        if (name.ends_with(JOURNAL_SUFFIX)) {
            if (recover_journal(p)) ++put_back;
            continue;
        }
        // A copy of old bytes not yet complete, or new bytes made for a write in place: the file
        // itself was not touched yet.
        Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.fd >= 0 && ::flock(fd.fd, LOCK_EX | LOCK_NB) == 0) ::unlink(p.c_str());
    }
    return put_back;
}

void set_step_hook(StepHook hook) { g_hook = std::move(hook); }

}  // namespace replace_file
