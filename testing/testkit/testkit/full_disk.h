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

class FullDisk {
  public:
    // Mounts a small tmpfs at `at` (made when missing), lets `prepare` put files into folder(), and
    // fills it. Unmounted at the end.
    explicit FullDisk(const std::filesystem::path& at,
                      const std::function<void(const std::filesystem::path&)>& prepare = {})
        : at_(at) {
        std::error_code ec;
        std::filesystem::create_directories(at_, ec);
        if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,nr_inodes=64,mode=0755") !=
            0)
            return;
        mounted_ = true;
        std::filesystem::create_directory(folder(), ec);
        if (prepare) prepare(folder());
        const int fd = ::open((at_ / "filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) return;
        static const char block[4096] = {1};
        while (::write(fd, block, sizeof block) > 0) {
        }
        ::close(fd);
        struct statvfs room {};
        full_ = ::statvfs(at_.c_str(), &room) == 0 && room.f_bavail == 0 && room.f_favail > 0;
    }
    ~FullDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    // Whether the disk is there and full (mounting needs the superuser).
    bool made() const { return mounted_ && full_; }
    // A folder on the disk, empty but for what `prepare` put there.
    std::filesystem::path folder() const { return at_ / "folder"; }

  private:
    std::filesystem::path at_;
    bool mounted_ = false;
    bool full_ = false;
};

// A small file system mounted at `at`, filled by `prepare(folder())` and then made read-only.
// Unmounted at the end.
class ReadOnlyDisk {
  public:
    ReadOnlyDisk(const std::filesystem::path& at,
                 const std::function<void(const std::filesystem::path&)>& prepare)
        : at_(at) {
        std::error_code ec;
        std::filesystem::create_directories(at_, ec);
        if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0) return;
        mounted_ = true;
        std::filesystem::create_directory(folder(), ec);
        prepare(folder());
        read_only_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                             "size=1m,mode=0755") == 0;
    }
    ~ReadOnlyDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    ReadOnlyDisk(const ReadOnlyDisk&) = delete;
    ReadOnlyDisk& operator=(const ReadOnlyDisk&) = delete;

    // Whether the disk is there and read-only (mounting needs the superuser).
    bool made() const { return mounted_ && read_only_; }
    std::filesystem::path folder() const { return at_ / "folder"; }

  private:
    std::filesystem::path at_;
    bool mounted_ = false;
    bool read_only_ = false;
};

// A small file system mounted at `at`, filled by `prepare(folder())` and then by a filler file that
// leaves `free_bytes` (rounded down to whole blocks) free: a disk nearly full. Unmounted at the end.
class NearlyFullDisk {
  public:
    NearlyFullDisk(const std::filesystem::path& at, std::size_t free_bytes,
                   const std::function<void(const std::filesystem::path&)>& prepare)
        : at_(at) {
        std::error_code ec;
        std::filesystem::create_directories(at_, ec);
        if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0755") != 0) return;
        mounted_ = true;
        std::filesystem::create_directory(folder(), ec);
        prepare(folder());
        const int fd = ::open((at_ / "filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) return;
        static const char block[4096] = {1};
        off_t written = 0;
        for (ssize_t n; (n = ::write(fd, block, sizeof block)) > 0;) written += n;
        struct statvfs room {};
        const bool full = ::statvfs(at_.c_str(), &room) == 0 && room.f_bavail == 0;
        const off_t keep = written - static_cast<off_t>(free_bytes);
        made_ = full && keep > 0 && ::ftruncate(fd, keep) == 0 && ::fsync(fd) == 0;
        ::close(fd);
    }
    ~NearlyFullDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    NearlyFullDisk(const NearlyFullDisk&) = delete;
    NearlyFullDisk& operator=(const NearlyFullDisk&) = delete;

    // Whether the disk is there with the room asked for (mounting needs the superuser).
    bool made() const { return mounted_ && made_; }
    std::filesystem::path folder() const { return at_ / "folder"; }

  private:
    std::filesystem::path at_;
    bool mounted_ = false;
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
