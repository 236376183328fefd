// evidence: what a failed test leaves behind to be read afterwards. A test that removes its folder at
// its end keeps a copy of it first when it failed, under the build's test folder
// (QUORVEL_TEST_EVIDENCE_DIR, set by the test's CMakeLists; the system's temporary folder without it):
//
//   void TearDown() override {
//       if (HasFailure()) std::cerr << "kept in " << testkit::keep_evidence(dir, "Suite.Name") << "\n";
//       fs::remove_all(dir);
//   }
//
//   testkit::copy_store(db, dir / "as_left");   // the store with its -wal, as the writers left it
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

namespace testkit {

// The folder under which failed tests keep their evidence.
inline std::filesystem::path evidence_root() {
#ifdef QUORVEL_TEST_EVIDENCE_DIR
    return QUORVEL_TEST_EVIDENCE_DIR;
#else
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    return (ec ? std::filesystem::path("/tmp") : temp) / "quorvel-test-evidence";
#endif
}

// Copies `dir` (everything in it) to a new folder named after `test`, the time and this process
// under evidence_root(); that folder, or an empty path when nothing could be copied. Several
// processes may keep evidence of one test at once: the names never meet.
inline std::filesystem::path keep_evidence(const std::filesystem::path& dir, const std::string& test) {
    namespace fs = std::filesystem;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const fs::path kept =
        evidence_root() / (test + "-" + std::to_string(now) + "-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::create_directories(kept, ec);
    if (ec) return {};
    fs::copy(dir, kept, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    return kept;
}

// Copies the SQLite store `db` and whatever of its -wal and -shm exists into the folder `into`
// (made when missing): the store as its writers left it, before a reader's close folds the log in.
inline void copy_store(const std::filesystem::path& db, const std::filesystem::path& into) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(into, ec);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const fs::path from = db.string() + suffix;
        if (fs::exists(from, ec))
            fs::copy_file(from, into / from.filename(), fs::copy_options::overwrite_existing, ec);
    }
}

}  // namespace testkit
