// write_road: the one way a screen runs a write whose outcome may stay unknown (client mode, the
// commit's reply lost and the server away or no longer knowing the session). The write is made with
// database::write_once; while its outcome is unknown the screen is told so (by kind: "may have been
// stored", never "failed") and keeps the action busy, the store is asked again with growing pauses
// until the server answers, and then the screen gets the answer as any write's end: stored (its
// value, as if the commit had been confirmed) or not stored (nothing of it is in the store, so the
// same write may be sent again); the window tells "stored" itself (ui::tell_stored_later), a write
// not stored is told by the screen (write_failure_text). The UI thread never waits for it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "database/write_outcome.h"
#include "ui/notice.h"
#include "ui/worker.h"

namespace ui {

namespace detail {

// The pause before the n-th question (from 0): 0.25 s, doubled each time, at most 5 s.
inline int write_ask_pause_ms(int round) { return std::min(250 << std::min(round, 5), 5000); }

template <class T>
void ask_write_again(QPointer<QObject> guard, std::function<std::optional<T>()> find,
                     std::shared_ptr<std::function<void(WorkResult<T>)>> done, int round) {
    if (!guard) return;
    QTimer::singleShot(write_ask_pause_ms(round), guard.data(), [guard, find, done, round] {
        run_async(
            guard.data(), [find] { return find(); },
            [guard, find, done, round](WorkResult<std::optional<T>> answer) {
                WorkResult<T> end;
                if (!answer.ok() && answer.failure == database::FailureKind::unknown) {
                    // Stored, but what it made was changed since: told as it is, not asked again.
                    end.error = answer.error;
                    end.failure = answer.failure;
                    (*done)(std::move(end));
                    return;
                }
                if (!answer.ok()) {  // the store still cannot be read: ask again later
                    ask_write_again<T>(guard, find, done, round + 1);
                    return;
                }
                if (*answer.value) {
                    end.value = std::move(**answer.value);
                    tell_stored_later();  // "may have been stored" was said: now it is known
                } else {
                    end.error = "the store does not hold the change";
                    end.failure = database::FailureKind::not_stored;
                }
                (*done)(std::move(end));
            });
    });
}

}  // namespace detail

// Asks `find` (a read of the store: the write's result when stored, nullopt when not; it throws while
// the store cannot be read) on a worker, with growing pauses, until the store answers; then calls
// `done(WorkResult)` on the UI thread while `context` exists: the value when stored, else a
// FailureKind::not_stored failure. For a write road whose outcome stayed unknown.
template <class T>
void ask_until_answered(QObject* context, std::function<std::optional<T>()> find,
                        std::function<void(WorkResult<T>)> done) {
    detail::ask_write_again<T>(QPointer<QObject>(context), std::move(find),
                               std::make_shared<std::function<void(WorkResult<T>)>>(std::move(done)), 0);
}

// Runs `work()` (a store function that writes through database::write_once) on a worker and calls
// `done(WorkResult)` on the UI thread once the write's outcome is known, while `context` exists.
// When the outcome stays unknown, `waiting(result)` is called first (the result of kind
// FailureKind::unknown, for the screen to say so and show what it can read), and `done` follows when
// the store answers again. A write that is not stored ends as FailureKind::not_stored.
// run_write_on runs it on a thread of `pool` (the network pool for work that waits on a mail
// server as well).
template <class Work, class Done>
void run_write_on(QThreadPool* pool, QObject* context, Work work, Done done,
                  std::function<void(const WorkResult<detail::work_value_t<Work>>&)> waiting = {}) {
    using T = detail::work_value_t<Work>;
    auto pending = std::make_shared<std::function<std::optional<T>()>>();
    auto finish = std::make_shared<std::function<void(WorkResult<T>)>>(std::move(done));
    QPointer<QObject> guard(context);
    run_async_on(
        pool, context,
        [work = std::move(work), pending]() mutable -> T {
            try {
                if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
                    work();
                    return T{};
                } else {
                    return work();
                }
            } catch (const database::PendingWrite<T>& unknown) {
                *pending = unknown.finder();
                throw;
            }
        },
        [pending, finish, guard, waiting = std::move(waiting)](WorkResult<T> result) {
            if (!result.ok() && *pending) {
                if (waiting) waiting(result);
                detail::ask_write_again<T>(guard, *pending, finish, 0);
                return;
            }
            (*finish)(std::move(result));
        });
}

template <class Work, class Done>
void run_write(QObject* context, Work work, Done done,
               std::function<void(const WorkResult<detail::work_value_t<Work>>&)> waiting = {}) {
    run_write_on(QThreadPool::globalInstance(), context, std::move(work), std::move(done),
                 std::move(waiting));
}

// What a screen says of a write that did not end stored: a write whose outcome is unknown is told by
// its kind alone (it may be stored, so never after a "failed" or "not stored"); every other failure
// as `failed(reason)`, the screen's own sentence around the reason in `lang`.
template <class T, class Failed>
QString write_failure_text(const WorkResult<T>& result, std::string_view lang, Failed failed) {
    const std::string reason = failure_reason(result, lang);
    if (result.failure == database::FailureKind::unknown) return QString::fromStdString(reason);
    return failed(QString::fromStdString(reason));
}

}  // namespace ui
