// settle: waits until the work handed to worker threads has ended and what it handed back to the
// UI thread has been delivered, work started by those deliveries included.
//
//   QVERIFY(testkit::settle());   // every worker result asked for so far has arrived
//
// For a check that something did not happen after a worker's result: the result that could have
// made it happen has arrived by then. Work that waits on purpose (a held lock, a test's gate)
// keeps it waiting until the limit, and it returns false.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThreadPool>
#include <algorithm>
#include <vector>

namespace testkit {

// The global pool and the pools the application object owns (the network work, the settings
// writes).
inline std::vector<QThreadPool*> worker_pools() {
    std::vector<QThreadPool*> pools{QThreadPool::globalInstance()};
    if (QCoreApplication* app = QCoreApplication::instance())
        for (QThreadPool* pool : app->findChildren<QThreadPool*>(Qt::FindDirectChildrenOnly))
            pools.push_back(pool);
    return pools;
}

inline bool settle(int limit_ms = 10000) {
    const QDeadlineTimer deadline(limit_ms);
    for (;;) {
        for (QThreadPool* pool : worker_pools())
            if (!pool->waitForDone(static_cast<int>(std::max<qint64>(0, deadline.remainingTime()))))
                return false;
        // The results were posted to the UI thread; delivered, they may start work of their own.
        QCoreApplication::sendPostedEvents();
        const auto pools = worker_pools();
        if (std::all_of(pools.begin(), pools.end(),
                        [](QThreadPool* p) { return p->activeThreadCount() == 0; }))
            return true;
        if (deadline.hasExpired()) return false;
    }
}

}  // namespace testkit
