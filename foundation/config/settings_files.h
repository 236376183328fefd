// settings_files: the one owner of the program's small settings files (the backup and network
// settings, the screens' shared salary settings, the history's hidden-sums file, the order sync
// state). Each file is read once and kept; a later read only looks at the file's identity (inode,
// size, times) and reads it again when another program changed it. A change is made under a lock
// that every program changing the file takes (a flock on "<file>.lock" beside it, removed again by
// its holder; a plain file opened without following links, which only the users who may write the
// settings file may open; one that gives more is removed and made anew), on the file as read anew
// under that lock, so two programs never lose each other's changes; it is written whole through
// replace_file (a temporary file synced to disk and renamed into place, the file a link leads to,
// or in place behind a kept copy of the old bytes for a file of two names), and
// told to the listeners. Temporary files that a program killed half-way through a write left behind go at the
// next write.
//
// The typed accessors of each file (vaultkeeper's settings, config's salary settings, the history
// screen's and the order screen's files) are built on this; they decide their file's format and
// what a file that cannot be used does. This module only keeps bytes: it never decides to write
// over a file, its callers' `make` does.
//
// Threads: every function may be called from any thread. `change_now` writes on the calling thread
// (a worker); `change_later` returns at once and leaves the write to the module's writer thread, in
// the order of the calls, so that a UI thread never waits for a disk. The writer drains its queue
// before the process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "formats/formats.h"

namespace settings {

namespace fs = std::filesystem;

// The largest settings file that is read at all; a larger one counts as damaged.
inline constexpr std::uintmax_t MAX_FILE_BYTES = std::uintmax_t{1} << 20;

// The longest a change waits for another program that holds the file's lock; the change then fails
// saying that another program holds the settings file. Programs that change the file at once take
// it in turn, each holding it for one write: only a holder that stopped keeps another waiting so long.
inline constexpr std::chrono::seconds lock_wait{5};

// A settings file as read.
struct Content {
    enum class State { missing, unreadable, too_large, read };
    State state = State::missing;
    std::uintmax_t size = 0;  // the size in bytes, when the file exists
    std::string text;         // the bytes as stored (`read` only)
    // The text parsed as JSON after a leading byte-order mark, when it is valid JSON (any value).
    std::optional<formats::json> json;

    bool is_object() const { return json && json->is_object(); }
};

// The file's content: from the cache when the file has not changed since it was read (or since
// this process changed it), else read now. Never throws.
std::shared_ptr<const Content> read(const fs::path& file);

// Computes a change from the content: the new text of the whole file, or nullopt to write nothing.
// It may throw to refuse the change (nothing is written; the exception reaches the caller).
using Make = std::function<std::optional<std::string>(const Content& current)>;

// Changes the file: `make` runs on the content as read anew under the programs' lock (after any
// change of this process still waiting for the writer), one change of the file at a time in this
// process; its text becomes what every reader sees and is written to disk before the call returns.
// Throws what `make` throws, HeldByAnother or std::system_error when the lock or the write fails
// (the file then stays as it was and is read again next time).
void change_now(const fs::path& file, const Make& make);

// A change given up because another program held the file's lock for longer than `lock_wait`:
// nothing was written. The other failures of the lock or the write are std::system_error with the
// system's error (a full disk, a read-only folder), so that a window can say them in its language.
class HeldByAnother : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A change refused because the file as stored cannot be used by it (it cannot be read, or holds no
// settings object): the file is left as it is. Thrown by the typed accessors' `make`.
class Unusable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// How a change left to the writer ended, told once on the writer thread (or on the thread whose
// immediate change of the same file wrote it first): no failure when it is on disk, else why it
// was given up (what `make` threw on the file as read under the lock, or why the lock or the write
// failed; the file is then as it was). It must not wait, nor change a settings file itself.
using Settled = std::function<void(const std::exception_ptr& failure)>;

// A failure's own text, for the console (empty for none).
std::string text_of(const std::exception_ptr& failure);

// The same, but the write is left to the writer thread: `make` runs at once on the content as this
// process knows it, and its text is what every reader sees; the writer later runs `make` again on
// the file as read under the programs' lock, so `make` is kept until then and must own what it
// captures. What `make` throws here is thrown and nothing is queued. Quick changes of one file that
// queue up are written together, in one write. A change that `make` refuses on the writer, or a
// failed write, is told on the console with `what` as its prefix and to `settled`, the file is read
// again next time and the listeners hear of it. Returns whether a change was queued (`settled` is
// called only then).
bool change_later(const fs::path& file, const Make& make, const std::string& what = "[SETTINGS]",
                  Settled settled = {});

// Waits until every change queued so far is on disk (or has failed). Not for the UI thread.
void flush();

// Forgets what was read of `file` (or of every file when empty): the next read reads it anew.
void forget(const fs::path& file = {});

// Listeners hear the path of a file that changed in this process, on the thread that changed it
// (for a failed later write, the writer thread), after the change is visible to readers. A
// listener must not change a settings file itself.
using Listener = std::function<void(const fs::path& file)>;
class Subscription {
  public:
    Subscription() = default;
    explicit Subscription(int id) : id_(id) {}
    Subscription(Subscription&& other) noexcept : id_(other.id_) { other.id_ = 0; }
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    // Stops listening.
    ~Subscription();

  private:
    int id_ = 0;
};
[[nodiscard]] Subscription subscribe(Listener listener);

}  // namespace settings
