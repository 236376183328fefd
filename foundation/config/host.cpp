#include "config/host.h"

#include <signal.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace config {

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool process_gone(long pid) {
    return pid > 0 && pid != static_cast<long>(::getpid()) && ::kill(static_cast<pid_t>(pid), 0) != 0 &&
           errno == ESRCH;
}

bool on_shared_file_system(const std::string& path) {
    // Where the file is not yet, its folder tells.
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) {
        const std::size_t slash = path.find_last_of('/');
        const std::string folder = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : path.substr(0, slash);
        if (::statfs(folder.c_str(), &fs) != 0) return false;
    }
    // The file systems of other computers (NFS, SMB/CIFS in both forms, AFS, Coda, NCP, 9P, Ceph,
    // GFS2, OCFS2, Lustre) and those served by a user program (FUSE: sshfs among them).
    static constexpr unsigned long shared[] = {
        0x6969,     0x517B,     0xFF534D42, 0xFE534D42, 0x5346414F, 0x73757245, 0x564C,
        0x01021997, 0x00C36400, 0x01161970, 0x7461636F, 0x0BD00BD0, 0x65735546,
    };
    const auto type = static_cast<unsigned long>(static_cast<unsigned int>(fs.f_type));
    for (unsigned long t : shared)
        if (type == t) return true;
    return false;
}

}  // namespace config
