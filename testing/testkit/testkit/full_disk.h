// full_disk: a small file system of a test's own with no free block left but free inodes, as a disk
// filled up by other files is: a file can still be made there, but no byte written to it. And one
// that is read-only (for the superuser too) with what the test put there before, one with only a few
// blocks free, and a single file made read-only.
//
//   testkit::FullDisk disk(dir / "disk");
//   if (!disk.made()) GTEST_SKIP() << "mounting needs the superuser";
//   use(disk.folder());   // a folder on it, made before it was filled
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <system_error>

namespace testkit {

// A small tmpfs of a test's own mounted at `at` (made when missing) with the mount `options`, and a
// folder on it that `prepare` fills first. Unmounted at the end. The disks below are made from it.
class ScratchDisk {
  public:
    ScratchDisk(const std::filesystem::path& at, const char* options,
                const std::function<void(const std::filesystem::path&)>& prepare)
        : at_(at) {
        std::error_code ec;
        std::filesystem::create_directories(at_, ec);
        if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) return;
        mounted_ = true;
        std::filesystem::create_directory(folder(), ec);
        if (prepare) prepare(folder());
    }
    ~ScratchDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    ScratchDisk(const ScratchDisk&) = delete;
    ScratchDisk& operator=(const ScratchDisk&) = delete;

    // Whether the disk is mounted (mounting needs the superuser).
    bool mounted() const { return mounted_; }
    const std::filesystem::path& at() const { return at_; }
    std::filesystem::path folder() const { return at_ / "folder"; }

    // Writes a filler file until the disk refuses a byte more; returns its open descriptor (-1 when it
    // cannot be made) and the bytes written.
    int fill(off_t& written) const {
        written = 0;
        const int fd = ::open((at_ / "filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) return fd;
        static const char block[4096] = {1};
        for (ssize_t n; (n = ::write(fd, block, sizeof block)) > 0;) written += n;
        return fd;
    }

  private:
    std::filesystem::path at_;
    bool mounted_ = false;
};

class FullDisk {
  public:
    // Mounts a small tmpfs at `at` (made when missing), lets `prepare` put files into folder(), and
    // fills it. Unmounted at the end.
    explicit FullDisk(const std::filesystem::path& at,
                      const std::function<void(const std::filesystem::path&)>& prepare = {})
        : disk_(at, "size=64k,nr_inodes=64,mode=0755", prepare) {
        if (!disk_.mounted()) return;
        off_t written = 0;
        const int fd = disk_.fill(written);
        if (fd < 0) return;
        ::close(fd);
        struct statvfs room {};
        full_ = ::statvfs(disk_.at().c_str(), &room) == 0 && room.f_bavail == 0 && room.f_favail > 0;
    }

    // Whether the disk is there and full (mounting needs the superuser).
    bool made() const { return disk_.mounted() && full_; }
    // A folder on the disk, empty but for what `prepare` put there.
    std::filesystem::path folder() const { return disk_.folder(); }

  private:
    ScratchDisk disk_;
    bool full_ = false;
};

// A small file system mounted at `at`, filled by `prepare(folder())` and then made read-only.
// Unmounted at the end.
class ReadOnlyDisk {
  public:
    ReadOnlyDisk(const std::filesystem::path& at,
                 const std::function<void(const std::filesystem::path&)>& prepare)
        : disk_(at, kOptions, prepare) {
        if (!disk_.mounted()) return;
        read_only_ = ::mount("tmpfs", disk_.at().c_str(), "tmpfs",
                             MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, kOptions) == 0;
    }

    // Whether the disk is there and read-only (mounting needs the superuser).
    bool made() const { return disk_.mounted() && read_only_; }
    std::filesystem::path folder() const { return disk_.folder(); }

  private:
    static constexpr const char* kOptions = "size=1m,mode=0755";
    ScratchDisk disk_;
    bool read_only_ = false;
};

// A small file system mounted at `at`, filled by `prepare(folder())` and then by a filler file that
// leaves `free_bytes` (rounded down to whole blocks) free: a disk nearly full. Unmounted at the end.
class NearlyFullDisk {
  public:
    NearlyFullDisk(const std::filesystem::path& at, std::size_t free_bytes,
                   const std::function<void(const std::filesystem::path&)>& prepare)
        : disk_(at, "size=4m,mode=0755", prepare) {
        if (!disk_.mounted()) return;
        off_t written = 0;
        const int fd = disk_.fill(written);
        if (fd < 0) return;
        struct statvfs room {};
        const bool full = ::statvfs(disk_.at().c_str(), &room) == 0 && room.f_bavail == 0;
        const off_t keep = written - static_cast<off_t>(free_bytes);
        made_ = full && keep > 0 && ::ftruncate(fd, keep) == 0 && ::fsync(fd) == 0;
        ::close(fd);
    }

    // Whether the disk is there with the room asked for (mounting needs the superuser).
    bool made() const { return disk_.mounted() && made_; }
    std::filesystem::path folder() const { return disk_.folder(); }

  private:
    ScratchDisk disk_;
    bool made_ = false;
};

// The file at `file` made read-only for everybody, the superuser too (a read-only bind mount of the
// file over itself), as a file of another user is to a program: it can be read, not written.
// Unmounted at the end.
class ReadOnlyFile {
  public:
    explicit ReadOnlyFile(const std::filesystem::path& file) : file_(file) {
        if (::mount(file_.c_str(), file_.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
        mounted_ = true;
        read_only_ = ::mount(nullptr, file_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }
    ~ReadOnlyFile() {
        if (mounted_) ::umount2(file_.c_str(), MNT_DETACH);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // Whether the file is read-only now (mounting needs the superuser).
    bool made() const { return mounted_ && read_only_; }

  private:
    std::filesystem::path file_;
    bool mounted_ = false;
    bool read_only_ = false;
};

}  // namespace testkit
