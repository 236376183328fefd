// config: the folders, data-file paths and network values of this installation, decided once at
// start, plus the tooth maps and small file and display utilities.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "formats/formats.h"

namespace config {

namespace fs = std::filesystem;

// The one built-in default access token (25 characters of ASCII letters, digits and "_").
// config, the settings accessors and the network server all use this value.
extern const char* const DEFAULT_API_TOKEN;

// Raised when a folder of this installation cannot be created; names the folder and the reason.
class FolderError : public std::runtime_error {
  public:
    FolderError(fs::path folder, std::string reason);
    const fs::path& folder() const { return folder_; }
    const std::string& reason() const { return reason_; }

  private:
    fs::path folder_;
    std::string reason_;
};

// Decides every folder and value once (thread-safe; later calls return at once).
// Throws FolderError when DATA_DIR, TEMP_DIR or BACKUP_DIR (or, when installed, the data home)
// cannot be created; a later call tries again.
void load();

// Runs the loading steps again. For tests, which point the folders elsewhere through the
// QUORVEL_BASE_DIR environment variable before calling it.
void reload();

// Folders and paths (each calls load() first).
const fs::path& BUNDLE_DIR();
const fs::path& BASE_DIR();
const fs::path& SETTINGS_DIR();
// The settings file's name in SETTINGS_DIR. Its path and its keys are vaultkeeper's
// (vaultkeeper::SETTINGS_FILE()); config reads only the network values from it.
extern const char* const SETTINGS_FILE_NAME;
const fs::path& DB_ROOT();
const std::string& DB_PATH();
const std::string& DB_HISTORY_PATH();
const fs::path& DATA_DIR();
const fs::path& TEMP_DIR();
const fs::path& BACKUP_DIR();
const fs::path& FONT_REGULAR();
const fs::path& FONT_BOLD();
const fs::path& INTERNAL_TEETH_DIR();
const fs::path& TEETH_DIR();
const fs::path& EXTERNAL_TEETH_DIR();  // the same folder as TEETH_DIR
const std::string& EXCEL_FILE_PATH();

// Network values. The offline screen's network dialog may replace them while the program runs,
// so they are returned by value and guarded internally.
std::string DATABASE_MODE();
std::string SERVER_IP();
int SERVER_PORT();
std::string API_TOKEN();
std::string SERVER_URL();
void set_network_values(const std::string& ip, int port, const std::string& token);

// The settings file read as JSON: the one reader of config, vaultkeeper and the network server, so
// that a byte-order mark or a NaN reads the same everywhere. It comes from the settings files' cache
// (config/settings_files.h): the file is read again only after it changed. `value` is set only for `ok` (any
// JSON value; callers check for an object). A leading byte-order mark (left by a text editor) is skipped. A
// file larger than MAX_SETTINGS_FILE_BYTES is not read at all (`too_large`, with its `size`).
struct SettingsFile {
    enum class State { missing, unreadable, invalid, too_large, ok };
    State state = State::missing;
    formats::json value;
    std::uintmax_t size = 0;  // the file's size in bytes, when it exists
};
inline constexpr std::uintmax_t MAX_SETTINGS_FILE_BYTES = std::uintmax_t{1} << 20;
SettingsFile read_settings_file(const fs::path& file);

// ---- The loading steps, callable on their own ----

// The database folder: "custom_db_path" of the settings file when it is non-empty and exists,
// else BASE_DIR. Any failure reading the file gives BASE_DIR; nothing is reported.
fs::path get_db_root();

// Mode, ip, port and token from the settings file, with the defaults "local", "127.0.0.1", 8000
// and DEFAULT_API_TOKEN. The first failure (unreadable file, no object, a port that does not
// convert) stops reading: values read before it are kept, the rest keep their defaults.
std::tuple<std::string, std::string, int, std::string> load_network_settings();

// Copies the shipped tooth pictures (INTERNAL_TEETH_DIR/*.png) into TEETH_DIR when the working
// copy is missing, older or not a whole picture (cut short by a full disk); each copy is made whole
// or not at all. Failures print "Notice: Teeth icons sync info: ..." and skip that picture.
void sync_teeth_icons();

// The first "*.xlsx" of `directory` in listing order whose name does not start with "~$", else
// `directory` / "Sample.xlsx" (which need not exist).
fs::path find_excel_file(const fs::path& directory);

// ---- Tooth numbering ----

// Universal permanent number (1-32) -> FDI number.
const std::map<int, int>& US_TO_ISO_MAPPING();
// Universal primary letter ("A"-"T") -> FDI number.
const std::map<std::string, int>& US_PRIMARY_TO_ISO_MAPPING();
// FDI primary number -> FDI number of the permanent tooth whose picture stands for it.
const std::map<int, int>& PRIMARY_TO_PERMANENT_IMAGE_MAPPING();

// The full path of the tooth's picture in TEETH_DIR, or nullopt when there is none. `tooth_number`
// is a number, a text holding a decimal number, or a Universal primary letter (any case);
// `system` is "US" (Universal numbers up to 32 are converted) or anything else (FDI numbers).
std::optional<std::string> get_tooth_image_path(long long tooth_number, std::string_view system = "US");
std::optional<std::string> get_tooth_image_path(std::string_view tooth_number,
                                                std::string_view system = "US");

// ---- File and display utilities ----

// The whole content of the file `path` (its name in the file system's own bytes, whatever the
// locale), or nullopt when it cannot be read or holds more than `limit` bytes (judged before the
// content is read). For what hands a file to Qt: Qt reads every file name as UTF-8, so a file is
// given to it as its content, never by its name.
std::optional<std::string> read_file_bytes(const fs::path& path, std::uintmax_t limit);

// The laboratory's QR picture DB_ROOT/"mycode" + .png/.jpg/.jpeg/.bmp/.PNG/.JPG (first that
// exists), or nullopt.
std::optional<std::string> get_qr_path();

// TEMP_DIR / ("Invoice_" + name + ".pdf"). Characters that could leave TEMP_DIR or are not
// allowed in file names (path separators, control characters, : * ? " < > |) become "_". Makes
// TEMP_DIR again when it was removed while the program runs (every document's path comes here).
std::string get_temp_pdf_path(std::string_view invoice_num = "preview");
std::string get_temp_pdf_path(long long invoice_num);

// Deletes the files of TEMP_DIR whose names start with "Invoice_"; a file that cannot be
// deleted is skipped. Throws std::filesystem::filesystem_error when the folder cannot be listed.
void clear_temp_folder();

// Opens `path` with the desktop's default program ("xdg-open") without waiting for it: the
// opener may stay until its viewer is closed. A path where nothing exists starts nothing.
// `done` (may be empty) is called exactly once, on a watcher thread or, when nothing was started,
// on the calling thread: ok=false with a message when the opener cannot be started or exits with a
// non-zero status within `OPEN_SETTLE_MS` (xdg-open exits 3 when no viewer exists); ok once it has
// exited 0 or is still running after that time. A later exit says nothing.
struct OpenResult {
    bool ok = true;
    std::string message;
};
using OpenDone = std::function<void(OpenResult)>;
inline constexpr int OPEN_SETTLE_MS = 3000;
void open_file(const fs::path& path, OpenDone done = {});

// Replaces the program that open_file starts (tests). The opener gets the path text and returns
// ok or the failure, which goes to `done` at once; passing an empty function restores the default.
using FileOpener = std::function<OpenResult(const std::string& path)>;
void set_file_opener(FileOpener opener);

// Replaces `file` with `text` through replace_file: whole at every instant, the file a symbolic link
// leads to written, a file of several names written in place behind a kept copy of its old bytes,
// its owner, group, mode, ACL and extended attributes kept (0644 for a new file). Throws
// std::system_error ("Cannot write <file>: ...") with the system's error.
void replace_file_text(const fs::path& file, const std::string& text);

// ---- The screens' shared settings object: "salary_settings.json" in the base folder ----
// It holds the history's number mode ("history_num_mode") and the salary choices ("salary_all_time",
// "salary_cond"). Every screen reads it through read_salary_settings and changes only its own keys
// through set_salary_setting, so no writer drops another's keys.

// The file in `base_dir` (BASE_DIR() when empty).
fs::path salary_settings_file(const fs::path& base_dir = {});

// The file is kept by the settings files' cache (config/settings_files.h): read once, and again
// only after another program changed it.

// The settings object: an empty object when the file does not exist; nullopt when it exists but
// cannot be read, is larger than settings::MAX_FILE_BYTES or holds no JSON object (writers then
// leave it alone).
std::optional<formats::json> read_salary_settings(const fs::path& file);

// Sets `key` to `value` in the object as the file holds it, read anew under the lock that other
// programs changing it take too (other keys keep their order, a new key comes last), and writes the
// object in its one-line form through a temporary file synced and renamed into place, before it
// returns. Writers of this process take turns. Returns no failure on success, else why nothing was
// written (settings::Unusable for a damaged file, which is left untouched; settings::HeldByAnother
// or std::system_error when the lock or the write failed).
std::exception_ptr set_salary_setting(const fs::path& file, const std::string& key,
                                      const formats::json& value);
// The same for a caller on the UI thread: readers see the value at once, the settings writer writes
// it (the last of quick changes wins). Returns at once; only a damaged file is told here (nothing
// is queued then). How the write ended is told to `settled` on the writer thread (settings::Settled:
// no failure when stored, else why not) and a failure goes to the console too.
std::exception_ptr set_salary_setting_later(
    const fs::path& file, const std::string& key, const formats::json& value,
    std::function<void(const std::exception_ptr& failure)> settled = {});
// Sets `key` to `value` as set_salary_setting does, but only when the file holds no such key: a
// default stored where none is, never over a value that another program stored meanwhile. Returns
// whether it was written, or why nothing could be (a damaged file is left untouched).
std::variant<bool, std::string> add_salary_setting(const fs::path& file, const std::string& key,
                                                   const formats::json& value);

// "history_num_mode" of the settings object, from the cache; "external" when the file, the key
// or a string value is missing or the file cannot be read.
std::string get_history_num_mode();

// Repairs a name whose UTF-8 bytes were shown through a DOS or Windows code page (it then holds
// "╨" or "╤"); returns `s` unchanged when no code page gives Ukrainian text.
std::string fix_mangled_string(std::string_view s);

}  // namespace config
