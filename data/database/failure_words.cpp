// The words a user is told of a store error: one place for every screen.
#include <locale.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <utility>

#include "config/settings_files.h"
#include "database/database.h"
#include "database/store_file.h"
#include "phrasebook/phrasebook.h"

namespace database {

namespace {

// The failures SQLite reports that a lab can act on, by their result code: SQLite's own words for
// each (sqlite3_errstr) are what a refusal carries, from a local file and from the server alike.
constexpr std::pair<int, const char*> kStoreReasons[] = {
    {SQLITE_FULL, "store_disk_full"},   {SQLITE_READONLY, "store_read_only"},
    {SQLITE_PERM, "store_read_only"},   {SQLITE_CANTOPEN, "store_cannot_open"},
    {SQLITE_BUSY, "store_file_busy"},   {SQLITE_LOCKED, "store_file_busy"},
    {SQLITE_IOERR, "store_disk_error"}, {SQLITE_CORRUPT, "store_damaged"},
    {SQLITE_NOTADB, "store_damaged"},
};

const char* store_reason_key(std::string_view words) {
    if (words.find(kNotOurStoreWords) != std::string_view::npos) return "store_not_ours";
    for (const auto& [code, key] : kStoreReasons)
        if (words.find(sqlite3_errstr(code)) != std::string_view::npos) return key;
    return nullptr;
}

// The first `most` bytes of `text` at most, ending on a whole letter.
std::string_view cut_whole(std::string_view text, std::size_t most) {
    if (text.size() <= most) return text;
    std::size_t end = most;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// The words after `label` in `words` up to the end of its line or a quote ("no such table: South"),
// at most 120 bytes: a name the reason shows.
std::string name_after(std::string_view words, std::string_view label) {
    const std::size_t at = words.find(label);
    if (at == std::string_view::npos) return {};
    std::string_view rest = words.substr(at + label.size());
    rest = rest.substr(0, rest.find_first_of("\"'\n\r}"));
    return std::string(cut_whole(rest, 120));
}

// A reason told by the store's, the server's, the system's or the backups' words (in English,
// whatever the window's language), in `lang`; empty when the words are not known.
std::string known_reason(std::string_view words, std::string_view lang) {
    if (const std::size_t at = words.find(kNotLookedAtWords); at != std::string_view::npos) {
        // The look's own failure: a file another program holds, else SQLite's words for it.
        std::string_view why = words.substr(at + std::string_view(kNotLookedAtWords).size());
        if (why.starts_with(": ")) why.remove_prefix(2);
        why = cut_whole(why.substr(0, why.find_first_of("\"\n\r}")), 120);
        const bool held = why.find(sqlite3_errstr(SQLITE_BUSY)) != std::string_view::npos ||
                          why.find(sqlite3_errstr(SQLITE_LOCKED)) != std::string_view::npos;
        return phrasebook::get_t(
            "store_not_looked_at", lang,
            {{"reason", held ? phrasebook::get_t("store_look_busy", lang) : std::string(why)}});
    }
    if (const char* key = store_reason_key(words)) return phrasebook::get_t(key, lang);
    const auto has = [&](std::string_view part) { return words.find(part) != std::string_view::npos; };
    if (has("no such table: ")) {
        // Named as the window shows a clinic: its table's name with spaces.
        std::string table = name_after(words, "no such table: ");
        if (table.starts_with("main.")) table.erase(0, 5);
        std::replace(table.begin(), table.end(), '_', ' ');
        return phrasebook::get_t("store_no_table", lang, {{"table", table}});
    }
    if (has("duplicate column name: "))
        return phrasebook::get_t("store_duplicate_column", lang,
                                 {{"column", name_after(words, "duplicate column name: ")}});
    if (has("ran longer than")) return phrasebook::get_t("store_ran_too_long", lang);
    if (has(sqlite3_errstr(SQLITE_INTERRUPT))) return phrasebook::get_t("store_interrupted", lang);
    if (has("database check failed")) return phrasebook::get_t("store_damaged", lang);
    if (has(sqlite3_errstr(SQLITE_CONSTRAINT))) return phrasebook::get_t("store_constraint", lang);
    if (has("Request body too large") || has("Request Entity Too Large") || has("Server Error 413"))
        return phrasebook::get_t("store_request_too_large", lang);
    if (has("Session not found")) return phrasebook::get_t("store_session_ended", lang);
    if (has("holds no database")) return phrasebook::get_t("backup_holds_no_database", lang);
    const std::pair<int, const char*> system[] = {
        {ENOENT, "reason_not_found"}, {ENOSPC, "reason_disk_full"},     {EDQUOT, "reason_disk_full"},
        {EROFS, "reason_read_only"},  {EACCES, "reason_no_permission"}, {EPERM, "reason_no_permission"},
        {EIO, "reason_disk_error"},   {ENOTDIR, "reason_in_the_way"},   {EISDIR, "reason_in_the_way"},
    };
    // The system's words as the process's locale has them, or in the C locale's English (a text a
    // program wrote itself, or one made before the locale was switched).
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    for (const auto& [code, key] : system)
        if (has(std::strerror(code)) || (c_locale && has(::strerror_l(code, c_locale))))
            return phrasebook::get_t(key, lang);
    return {};
}

// Whether `words` are already the window's words: a text of the program in Ukrainian holds Cyrillic
// letters; the libraries' and the system's words never do.
bool holds_cyrillic(std::string_view words) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        const auto lead = static_cast<unsigned char>(words[i]);
        if (lead == 0xD0 || lead == 0xD1 || lead == 0xD2 || lead == 0xD3) return true;
    }
    return false;
}

// `reason` with the library's own words as a detail line after it (at most 300 bytes of them), for
// whoever helps the lab.
std::string with_detail(std::string reason, std::string_view words, std::string_view lang) {
    const std::string_view detail = cut_whole(words, 300);
    if (detail.empty()) return reason;
    return reason + "\n" + phrasebook::get_t("reason_detail", lang, {{"detail", std::string(detail)}});
}

// The system's errors that a lab can act on (a file or folder that cannot be written).
const char* system_reason_key(const std::error_code& error) {
    const std::pair<std::errc, const char*> known[] = {
        {std::errc::no_space_on_device, "reason_disk_full"},
        {std::errc::read_only_file_system, "reason_read_only"},
        {std::errc::permission_denied, "reason_no_permission"},
        {std::errc::operation_not_permitted, "reason_no_permission"},
        {std::errc::no_such_file_or_directory, "reason_missing"},
        {std::errc::not_a_directory, "reason_in_the_way"},
        {std::errc::is_a_directory, "reason_in_the_way"},
        {std::errc::file_exists, "reason_in_the_way"},
        {std::errc::io_error, "reason_disk_error"},
    };
    for (const auto& [code, key] : known)
        if (error == code) return key;
    // A user's or a group's share of the disk used up: a full disk to the user.
    if (error.value() == EDQUOT &&
        (error.category() == std::generic_category() || error.category() == std::system_category()))
        return "reason_disk_full";
    return nullptr;
}

}  // namespace

FailureKind failure_kind(const std::exception& error) {
    if (dynamic_cast<const ServerUnreachable*>(&error)) return FailureKind::unreachable;
    if (dynamic_cast<const ServerBusy*>(&error)) return FailureKind::busy;
    if (dynamic_cast<const CommitUnknown*>(&error)) return FailureKind::unknown;
    if (dynamic_cast<const TokenRefused*>(&error)) return FailureKind::token_refused;
    if (dynamic_cast<const NotOurServer*>(&error)) return FailureKind::not_server;
    if (dynamic_cast<const ReplyLost*>(&error)) return FailureKind::reply_lost;
    if (dynamic_cast<const SessionGone*>(&error)) return FailureKind::session_gone;
    if (dynamic_cast<const CommitNotStored*>(&error)) return FailureKind::not_stored;
    if (dynamic_cast<const ReadFailed*>(&error)) return FailureKind::read_failed;
    if (dynamic_cast<const StoreMoving*>(&error)) return FailureKind::moving;
    return FailureKind::refused;
}

bool is_missing_table(const std::exception& error) {
    return failure_kind(error) == FailureKind::refused &&
           std::string_view(error.what()).find("no such table") != std::string_view::npos;
}

std::string failure_reason(FailureKind kind, std::string_view words, std::string_view lang, Road road) {
    const bool read = road == Road::read;
    switch (kind) {
        case FailureKind::unreachable:
            return phrasebook::get_t(read ? "store_unreachable_read" : "store_unreachable", lang);
        case FailureKind::busy:
            return phrasebook::get_t("store_busy", lang);
        case FailureKind::unknown:
            return phrasebook::get_t("store_commit_unknown", lang);
        case FailureKind::token_refused:
            return phrasebook::get_t("store_token_refused", lang);
        case FailureKind::not_server:
            return phrasebook::get_t("store_not_server", lang);
        case FailureKind::reply_lost:
            return phrasebook::get_t(read ? "store_read_failed" : "store_reply_lost", lang);
        case FailureKind::session_gone:
            return phrasebook::get_t(read ? "store_read_failed" : "store_session_gone", lang);
        case FailureKind::not_stored:
            return phrasebook::get_t("store_commit_not_stored", lang);
        case FailureKind::read_failed:
            return phrasebook::get_t("store_read_failed", lang);
        case FailureKind::moving:
            return phrasebook::get_t("store_kept_changing", lang);
        case FailureKind::refused:
            break;
    }
    if (std::string known = known_reason(words, lang); !known.empty()) return known;
    if (words.empty()) return phrasebook::get_t("unknown_error", lang);
    if (holds_cyrillic(words)) return std::string(words);
    return with_detail(phrasebook::get_t("store_refused_other", lang), words, lang);
}

std::string failure_reason(const std::exception& error, std::string_view lang, Road road) {
    // An error that names what failed around the one that made it fail: the cause says why.
    if (const auto* wrapper = dynamic_cast<const std::nested_exception*>(&error))
        if (wrapper->nested_ptr() && failure_kind(error) == FailureKind::refused)
            return failure_reason(wrapper->nested_ptr(), lang, road);
    if (dynamic_cast<const settings::HeldByAnother*>(&error)) return phrasebook::get_t("settings_held", lang);
    if (dynamic_cast<const settings::Unusable*>(&error)) return phrasebook::get_t("settings_unusable", lang);
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    if (system)
        if (const char* key = system_reason_key(system->code())) return phrasebook::get_t(key, lang);
    const FailureKind kind = failure_kind(error);
    // The store's and the server's refusals, and the system's: never the window's words.
    if (kind != FailureKind::refused || system || dynamic_cast<const DatabaseError*>(&error) ||
        dynamic_cast<const RemoteError*>(&error))
        return failure_reason(kind, error.what(), lang, road);
    // Any other error: its words when they are the program's own in the window's language (an
    // English window's own words cannot be told from a library's: only the known ones are put in
    // its words); the library's words in a Ukrainian window as a detail line after the program's.
    const std::string_view words = error.what();
    if (std::string known = known_reason(words, lang); !known.empty()) return known;
    if (words.empty()) return phrasebook::get_t("unknown_error", lang);
    if (lang != "uk" || holds_cyrillic(words)) return std::string(words);
    return with_detail(phrasebook::get_t("work_failed_other", lang), words, lang);
}

std::string failure_reason(const std::exception_ptr& error, std::string_view lang, Road road) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return failure_reason(e, lang, road);
    } catch (...) {
        return phrasebook::get_t("unknown_error", lang);
    }
}

std::string commit_asking_text(const CommitAsking& asking, std::string_view lang) {
    return phrasebook::get_t("store_commit_asking", lang,
                             {{"seconds", std::to_string(static_cast<int>(std::ceil(asking.waited)))},
                              {"most", std::to_string(static_cast<int>(std::ceil(asking.most)))}});
}

}  // namespace database
