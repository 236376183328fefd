// The words a user is told of a store error: one place for every screen.
#include <sqlite3.h>

#include <cerrno>
#include <cmath>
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

std::string failure_reason(FailureKind kind, std::string_view words, std::string_view lang) {
    switch (kind) {
        case FailureKind::unreachable:
            return phrasebook::get_t("store_unreachable", lang);
        case FailureKind::busy:
            return phrasebook::get_t("store_busy", lang);
        case FailureKind::unknown:
            return phrasebook::get_t("store_commit_unknown", lang);
        case FailureKind::token_refused:
            return phrasebook::get_t("store_token_refused", lang);
        case FailureKind::not_server:
            return phrasebook::get_t("store_not_server", lang);
        case FailureKind::reply_lost:
            return phrasebook::get_t("store_reply_lost", lang);
        case FailureKind::session_gone:
            return phrasebook::get_t("store_session_gone", lang);
        case FailureKind::not_stored:
            return phrasebook::get_t("store_commit_not_stored", lang);
        case FailureKind::read_failed:
            return phrasebook::get_t("store_read_failed", lang);
        case FailureKind::moving:
            return phrasebook::get_t("store_kept_changing", lang);
        case FailureKind::refused:
            break;
    }
    if (const char* key = store_reason_key(words)) return phrasebook::get_t(key, lang);
    return std::string(words);
}

std::string failure_reason(const std::exception& error, std::string_view lang) {
    // An error that names what failed around the one that made it fail: the cause says why.
    if (const auto* wrapper = dynamic_cast<const std::nested_exception*>(&error))
        if (wrapper->nested_ptr() && failure_kind(error) == FailureKind::refused)
            return failure_reason(wrapper->nested_ptr(), lang);
    if (dynamic_cast<const settings::HeldByAnother*>(&error)) return phrasebook::get_t("settings_held", lang);
    if (dynamic_cast<const settings::Unusable*>(&error)) return phrasebook::get_t("settings_unusable", lang);
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        if (const char* key = system_reason_key(system->code())) return phrasebook::get_t(key, lang);
    return failure_reason(failure_kind(error), error.what(), lang);
}

std::string failure_reason(const std::exception_ptr& error, std::string_view lang) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return failure_reason(e, lang);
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
