// replace_file: the one way a file of the program is written anew (the workbook, the settings files,
// the documents, the backups and a restored store), so that a program killed at any instant leaves
// the old file or the new one whole, never a mix.
//
// The new content is written whole beside the file (beside the file a symbolic link leads to: the
// link stays and its target gets the content), synced, given the file's owner, group, mode, POSIX
// ACL and extended attributes, and renamed into place. Where a new file cannot carry them all (this
// user may not give the owner or an attribute, the folder takes no new files, the file has several
// names), the file is written over in place instead, under its writers' lock: a whole copy of its
// old bytes is synced to the journal folder first and removed only once the new bytes are synced,
// so that a write cut short is undone by recover() at the next start (or before the next in-place
// write). A file with no write permission for anybody, or that this user may not write, is refused.
//
// Failures are std::system_error of the generic category with the system's error number and the
// text "Cannot write <file>: ..."; EBUSY says that another writer held the file for longer than
// the wait. Nothing here is for the UI thread: every call waits for the disk.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace replace_file {

namespace fs = std::filesystem;

// How long a writer waits for another that holds the file by default.
inline constexpr std::chrono::seconds writer_wait{10};

// The turn of one writer of a file among those that take it (a flock on the file itself, followed
// through links, so that every name of a file with several names shares it): an update that reads
// the file and writes it again holds it over both, and a write over the file in place holds it
// while it writes. A turn is taken again when the file was replaced while this one waited, so that
// the holder holds the file its name names.
class Turn {
  public:
    // Waits at most `wait` for the holder; throws std::system_error (EBUSY) after it, or with the
    // system's error when the file cannot be opened. A file that does not exist yet gives an empty
    // turn (nothing to hold).
    static Turn take(const fs::path& file, std::chrono::milliseconds wait = writer_wait);

    Turn() = default;
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

    bool held() const { return fd_ >= 0; }
    // Whether this turn holds the file `dev`/`ino`.
    bool holds(dev_t dev, ino_t ino) const { return held() && dev_ == dev && ino_ == ino; }

  private:
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

struct Options {
    // The turn of the file that the caller already holds (an update's read and write), else one is
    // taken where the file is written in place.
    const Turn* turn = nullptr;
    // The mode of a file that did not exist yet, before the process's umask.
    mode_t new_mode = 0666;
    // The name of the temporary file beside `target` that becomes it (default: "." + its name + "."
    // + six letters or digits, see is_temporary_name).
    std::function<fs::path(const fs::path& target)> temporary_name;
};

// Replaces `file` with `bytes`.
void write(const fs::path& file, std::string_view bytes, const Options& options = {});

// Replaces `file` with what `fill` writes into a new, empty file: the path of that file (for a
// writer that opens it itself, as SQLite does) and a descriptor open on it for writing. `fill`
// throws to give up (the file then stays as it was and the exception reaches the caller).
using Fill = std::function<void(const fs::path& temporary, int fd)>;
void write_from(const fs::path& file, const Fill& fill, const Options& options = {});

// Whether `name` in the folder of `file` is one of the default temporary files of a write of it.
bool is_temporary_name(const fs::path& file, std::string_view name);

// The folder of the copies of old bytes that the writes in place keep until they are done (one
// for the program's user; the default is a folder of the system's temporary folder).
void set_journal_folder(const fs::path& folder);
fs::path journal_folder();

// Puts back the old bytes of every write in place that a killed program left unfinished, skipping
// those whose writer still runs. A file is put back only while it is as the killed write left it
// (old and new bytes, block by block): it then reads as before that write, with the times it had
// before it. One whose new bytes were all on disk is kept. One that another writer wrote since
// (or that this user may no longer write) is left as it is, and its old bytes are kept in a file
// "kept-<time>-<name>" of the journal folder, which recover() leaves to the lab. Never throws.
struct Recovery {
    std::size_t put_back = 0;
    struct Kept {
        fs::path file;  // the file left as another writer wrote it
        fs::path copy;  // its bytes before the killed write
    };
    std::vector<Kept> kept;
};
Recovery recover();

// Tests: called before each step that changes the disk ("temporary", "fsync", "rename", "renamed",
// "fsync folder", "journal", "journal kept", "write", "truncate", "written"), once for every piece
// of bytes written, so that a test can stop the writer at any of them or see their order. Not for
// use while writes run.
using StepHook = std::function<void(std::string_view step)>;
void set_step_hook(StepHook hook);

}  // namespace replace_file
