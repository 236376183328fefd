// config's check of the folders: whether a folder can take files, the stored database folder that
// this run could not use, and the folder that stops the start-up. Apart from config.h so that its
// users alone depend on it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "config/config.h"

namespace config {

namespace fs = std::filesystem;

// A stored database folder ("custom_db_path") that exists but cannot be used: it cannot be
// written, or its "Data" or "Backups" folder cannot be made. The run then works in BASE_DIR, as if
// none were stored (the setting stays for the user to change).
struct UnusableFolder {
    fs::path folder;
    std::string reason;     // the system's words
    std::error_code error;  // what the system said, for a text in the window's language
};
const std::optional<UnusableFolder>& UNUSABLE_DB_ROOT();
// TEETH_DIR when this load could not make it or it takes no files: the tooth pictures are missing
// then, and the program goes on.
const std::optional<UnusableFolder>& UNUSABLE_TEETH_DIR();

// A file that another program wrote after a write of this program into it was cut short (a killed
// run): this load left it as the other program wrote it and kept its bytes from before the cut
// write in `copy` (a file of the journal folder), for the start to tell.
struct KeptOldBytes {
    fs::path file;
    fs::path copy;
};
const std::vector<KeptOldBytes>& KEPT_OLD_BYTES();

// Why `folder` cannot take files: empty when a probe file with one block of bytes could be written
// in it, synced and removed again, else the system's reason (also for a missing folder, one that is
// no folder, or a full disk). Waits for the disk: not for the UI thread.
std::string folder_write_error(const fs::path& folder);
// The same as the system's error: empty when the folder takes files.
std::error_code folder_write_failure(const fs::path& folder);

// The one sweeper of what writes of this program killed half-way left: removes each file of `folder`
// whose name `owner_of` reads a process id from (nullopt for any other name) when that process has
// ended; this process's own too when `own_too` (its writes of that kind run one at a time, none now).
// `told` (when not empty) is printed before each name removed. Nothing on a folder of other
// computers, where a process id is another computer's.
void remove_killed_leftovers(const fs::path& folder,
                             const std::function<std::optional<long>(const std::string&)>& owner_of,
                             bool own_too, std::string_view told);

// The FolderError that load() throws: a folder of this installation that cannot be created, or
// exists but cannot take files (folder_write_failure: read-only, a full disk). The settings folder,
// DATA_DIR, TEMP_DIR and BACKUP_DIR are checked so at every load.
class FolderProblem : public FolderError {
  public:
    FolderProblem(fs::path folder, std::error_code error, bool exists);
    // What the system said.
    const std::error_code& error() const { return error_; }
    // Whether the folder exists (and cannot take files), else it could not be created.
    bool exists() const { return exists_; }
    // The interface language the settings file names ("uk", "en"), when it could be read; empty
    // when not known.
    const std::string& language() const { return language_; }
    void set_language(std::string language) { language_ = std::move(language); }

  private:
    std::error_code error_;
    bool exists_ = false;
    std::string language_;
};

}  // namespace config
