// The words a user is told of a store error: one place for every screen.
#include <cmath>

#include "database/database.h"
#include "phrasebook/phrasebook.h"

namespace database {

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
    return std::string(words);
}

std::string failure_reason(const std::exception& error, std::string_view lang) {
    return failure_reason(failure_kind(error), error.what(), lang);
}

std::string commit_asking_text(const CommitAsking& asking, std::string_view lang) {
    return phrasebook::get_t("store_commit_asking", lang,
                             {{"seconds", std::to_string(static_cast<int>(std::ceil(asking.waited)))},
                              {"most", std::to_string(static_cast<int>(std::ceil(asking.most)))}});
}

}  // namespace database
