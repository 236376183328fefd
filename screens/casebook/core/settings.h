// casebook settings: the two small files the history screen keeps across runs.
//
// "sys_cache.ini" (config::BASE_DIR) holds the password that guards the hidden sums and the list of
// hidden items (card keys and "reportbtn"). Its layout is one line: random letters and digits, a
// 4-character password field, "@", the hidden keys joined by "_", "@", and a tail. Older versions
// kept the password itself in the field; this one writes the marker "$h1$" there and keeps a salted
// PBKDF2-SHA256 digest of the password in the tail ("<salt hex>.<digest hex>"), so the hidden keys
// still read the same for an older reader while the password is never stored in clear. A file with
// a plain password is rewritten in the digest form (keep_as_digest) when the screen first reads it.
//
// "salary_settings.json" (shared with the outlays screen and config) holds the number mode under
// "history_num_mode". The file is rewritten whole with the other keys kept; a file that exists but
// does not hold a JSON object is never overwritten. A UTF-8 byte-order mark is skipped.
//
// Both files are kept by the settings files' owner (config/settings_files.h): read once and again
// only after another program changed them, and written to a temporary file in the same folder,
// synced and renamed into place, so a failed write never leaves a truncated file. The save
// functions write before they return (for workers); their `_later` forms, for the UI thread, return
// at once: readers see the change at once and the settings writer writes it (a failed write goes
// to the console).
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings_files.h"
#include "formats/formats.h"

namespace casebook {

namespace fs = std::filesystem;

// The hidden-sums file "sys_cache.ini" in the program's base folder (config::BASE_DIR()). The
// number mode lives in config's shared settings file (config::salary_settings_file).
fs::path security_file(const fs::path& base_dir);

// A result pair: ok, or the reason in plain words (for a console line), with the error itself when
// the settings file could not be written (database::failure_reason says it in the window's language).
struct SaveResult {
    bool ok = true;
    std::string message;
    std::exception_ptr failure;
};

// ---------------------------------------------------------------------------------------------
// Hidden sums

struct SecuritySettings {
    // "<salt hex>.<digest hex>"; nullopt when no password is set.
    std::optional<std::string> password_digest;
    // The password of a file in the older layout, kept in memory only until the file holds its digest.
    std::optional<std::string> older_password;
    std::vector<std::string> hidden_keys;
    bool has_password() const { return password_digest.has_value() || older_password.has_value(); }
    // Whether `typed` is the stored password (false when none is set).
    bool matches(std::string_view typed) const;
};

// Reads the file: no file, a file too short or without its two "@", or unreadable text gives no
// password and no hidden keys (the file is then left as it is). A plain password of an older
// version is accepted as it is (older_password) and nothing is written: keep_as_digest turns the
// file into the digest form. Waits for no disk and no lock, and makes no digest: for the UI thread.
SecuritySettings load_security_settings(const fs::path& file);

// For a worker: when the file holds a plain password of an older version, makes its salted digest
// and leaves the rewrite in the digest form to the settings writer, which writes it only while the
// file still holds what was read (readers see the digest form at once; a write that is given up is
// said on the console, and the file stays as it was). Says why nothing was queued.
SaveResult keep_as_digest(const fs::path& file);

// Why a password cannot be stored, or nullopt when it can: an empty password, or one with white
// space or line breaks at either end (a blank typed by mistake would otherwise lock the user out).
std::optional<std::string> password_problem(std::string_view password);

// Writes the password (as a new salted digest) and the hidden keys. Refuses a password that
// password_problem names (nothing is written).
SaveResult save_security_settings(const fs::path& file, std::string_view password,
                                  const std::vector<std::string>& hidden_keys);
// Writes the hidden keys and keeps the stored digest (the user confirmed the current password).
SaveResult save_security_settings(const fs::path& file, const SecuritySettings& settings);
// The same for the UI thread: what is refused is told at once (nothing is queued); how the write
// ended is told to `settled` on the settings writer (empty when stored, else why not).
SaveResult save_security_settings_later(const fs::path& file, std::string_view password,
                                        const std::vector<std::string>& hidden_keys,
                                        settings::Settled settled = {});
SaveResult save_security_settings_later(const fs::path& file, const SecuritySettings& settings,
                                        settings::Settled settled = {});

// ---------------------------------------------------------------------------------------------
// Number mode

// The settings object as read: `object` is set when the file is missing (an empty object) or holds
// a JSON object; `damaged` when the file exists but could not be read or holds no JSON object.
struct HistorySettings {
    std::optional<formats::json> object;
    bool damaged = false;
};
HistorySettings load_history_settings(const fs::path& file);

// "history_num_mode" when it is a text, else "external".
std::string num_mode_of(const HistorySettings& settings);

// Reads the file anew, sets "history_num_mode" and writes the whole object back in its one-line
// form (keys in their order, a new key last, non-ASCII escaped). A damaged file is left untouched
// and the result says so.
SaveResult save_num_mode(const fs::path& file, std::string_view mode);
// The same for the UI thread: a damaged file is told at once (nothing is queued); how the write
// ended is told to `settled` on the settings writer (empty when stored, else why not).
SaveResult save_num_mode_later(const fs::path& file, std::string_view mode, settings::Settled settled = {});

}  // namespace casebook
