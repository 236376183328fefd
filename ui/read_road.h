// read_road: the one way a screen reads what it shows while the server (client mode) may be away. A
// read that failed because the server could not be reached, was busy or its answer never came is told
// as the read that failed, and then made again with growing pauses until it gets through: a screen that
// read nothing while the server was away shows what the store holds once the server answers, without a
// click. The UI thread never waits for it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>
#include <utility>

#include "ui/worker.h"
#include "ui/write_road.h"

namespace ui {

namespace detail {

// Failures that say nothing of the store, only of the way to it: the same read later may get through.
inline bool read_may_get_through_later(database::FailureKind kind) {
    return kind == database::FailureKind::unreachable || kind == database::FailureKind::busy ||
           kind == database::FailureKind::read_failed;
}

template <class Work, class Done>
void read_until_through(QPointer<QObject> guard, std::shared_ptr<Work> work, std::shared_ptr<Done> done,
                        std::function<bool()> wanted, int round) {
    if (!guard) return;
    run_async(
        guard.data(), [work] { return (*work)(); },
        [guard, work, done, wanted, round](WorkResult<work_value_t<Work>> result) {
            if (wanted && !wanted()) return;
            result.read = true;
            const bool again = !result.ok() && read_may_get_through_later(result.failure);
            // The first failure is told; the reads made again are told only once they get through
            // (or fail otherwise).
            if (round == 0 || !again) (*done)(std::move(result));
            if (!again || !guard) return;
            QTimer::singleShot(write_ask_pause_ms(round), guard.data(), [guard, work, done, wanted, round] {
                if (wanted && !wanted()) return;
                read_until_through(guard, work, done, wanted, round + 1);
            });
        });
}

}  // namespace detail

// Whether run_read makes a failed read again by itself (the failure was on the way to the server):
// its `done` is then called once more, when the read gets through or fails otherwise.
template <class T>
bool read_goes_on(const WorkResult<T>& result) {
    return !result.ok() && detail::read_may_get_through_later(result.failure);
}

// Runs `work()` (a read of the stores) on a worker and calls `done(WorkResult)` on the UI thread while
// `context` exists. When the read failed on the way to the server (it could not be reached, was busy,
// or its answer never came), `done` gets that failure, and the read is made again with growing pauses
// (0.25 s doubling to 5 s) until it gets through or fails otherwise, which `done` gets too. `wanted`
// (optional) says whether the read is still the screen's (a newer one of the same list took over):
// nothing more is read or handed on once it says no.
template <class Work, class Done>
void run_read(QObject* context, Work work, Done done, std::function<bool()> wanted = {}) {
    detail::read_until_through(QPointer<QObject>(context), std::make_shared<Work>(std::move(work)),
                               std::make_shared<Done>(std::move(done)), std::move(wanted), 0);
}

}  // namespace ui
