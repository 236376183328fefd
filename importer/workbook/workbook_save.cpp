// Writing a saved package to its file, keeping what the file's owner gave it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "workbook/workbook_package.h"

namespace workbook::detail {

namespace {

WorkbookError cannot_write(const fs::path& file, int code) {
    return WorkbookError::of_system(WorkbookError::Kind::cannot_write, file.string(), code,
                                    "Cannot write the workbook: " + file.string());
}

bool write_all(int fd, std::string_view bytes, off_t at) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
        at += n;
    }
    return true;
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

// Writes over the file's own bytes: its room is taken before anything is written, so that a full
// disk refuses before the file changes, and its old bytes go back when a write fails halfway.
void write_in_place(const fs::path& shown, const fs::path& target, const std::string& bytes) {
    const int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw cannot_write(shown, errno);
    struct stat st {};
    std::string old;
    int error = 0;
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else {
        old.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < old.size()) {
            const ssize_t n = ::pread(fd, old.data() + got, old.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    if (!error && bytes.size() > old.size() &&
        ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes.size())) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS)
        error = errno;
    if (!error) {
        errno = 0;
        if (!write_all(fd, bytes, 0) || ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0 ||
            ::fsync(fd) != 0) {
            error = errno ? errno : EIO;
            write_all(fd, old, 0);
            if (::ftruncate(fd, static_cast<off_t>(old.size())) == 0) ::fsync(fd);
        }
    }
    ::close(fd);
    if (error) throw cannot_write(shown, error);
}

}  // namespace

void write_workbook_file(const fs::path& file, const std::string& bytes) {
    // A workbook that is a symbolic link (a file shared from elsewhere) is written where the link
    // leads, beside that file.
    const fs::path target = followed(file);
    struct stat was {};
    const bool exists = ::lstat(target.c_str(), &was) == 0;
    if (exists && !S_ISREG(was.st_mode))
        throw cannot_write(file, S_ISDIR(was.st_mode) ? EISDIR : S_ISLNK(was.st_mode) ? ELOOP : EINVAL);
    // A file of several names would keep its old bytes under the others.
    if (exists && was.st_nlink > 1) return write_in_place(file, target, bytes);

    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::random_device rd;
    const fs::path temp = folder / ("." + target.filename().string() + ".tmp-" + std::to_string(rd()));
    // A new file takes the usual mode (the umask applies); one that replaces a file takes its mode.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        const int error = errno;
        // A folder this user may not add to: the file itself may still be theirs to write.
        if (exists && (error == EACCES || error == EPERM)) return write_in_place(file, target, bytes);
        throw cannot_write(file, error);
    }
    auto discard = [&](int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        return cannot_write(file, error);
    };
    if (exists) {
        struct stat made {};
        if (::fstat(fd, &made) != 0) throw discard(errno);
        // The owner and the group of the file it replaces, or, when this user may not give them,
        // the file itself written over.
        if ((made.st_uid != was.st_uid || made.st_gid != was.st_gid) &&
            ::fchown(fd, was.st_uid, was.st_gid) != 0) {
            discard(errno);
            return write_in_place(file, target, bytes);
        }
        if (::fchmod(fd, was.st_mode & 07777) != 0) throw discard(errno);
    }
    errno = 0;
    if (!write_all(fd, bytes, 0) || ::fsync(fd) != 0) throw discard(errno ? errno : EIO);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        throw cannot_write(file, error);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        throw cannot_write(file, error);
    }
    // The rename itself reaches the disk with its folder.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace workbook::detail
