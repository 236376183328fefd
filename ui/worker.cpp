#include "ui/worker.h"

#include <QMetaObject>
#include <algorithm>

#include "config/console.h"
#include "phrasebook/phrasebook.h"

namespace ui::detail {

std::string read_refused_for_size(std::string_view words, std::string_view lang) {
    // The server's words for a result over its cap, and the workstation's for a reply over its limit.
    for (std::string_view said : {"the result is larger than", "reply is larger than"})
        if (words.find(said) != std::string_view::npos)
            return phrasebook::get_t("store_read_too_large", lang);
    return {};
}

void post_to_ui(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

}  // namespace ui::detail

namespace ui {

QThreadPool* network_pool() {
    // Network work mostly waits: more threads than cores, so a few slow servers do not queue the rest.
    // The pool ends with the application object (waiting for its work, as the global pool does).
    static QPointer<QThreadPool> pool;
    if (!pool) {
        pool = new QThreadPool(QCoreApplication::instance());
        pool->setMaxThreadCount(16);
        pool->setObjectName(QStringLiteral("network"));
    }
    return pool;
}

namespace {

QPointer<QThreadPool>& settings_lane() {
    static QPointer<QThreadPool> lane;
    return lane;
}

}  // namespace

void write_in_order(std::function<void()> write, settings::Settled settled) {
    QPointer<QThreadPool>& lane = settings_lane();
    if (!lane) {
        lane = new QThreadPool(QCoreApplication::instance());
        lane->setMaxThreadCount(1);  // one thread: the writes land in the order they were asked for
        lane->setObjectName(QStringLiteral("settings writes"));
    }
    lane->start([write = std::move(write), settled = std::move(settled)] {
        std::exception_ptr failure;
        try {
            write();
        } catch (...) {
            failure = std::current_exception();
            console::line("[SETTINGS] not stored: ", settings::text_of(failure));
        }
        if (!settled) return;
        try {
            settled(failure);
        } catch (...) {
        }
    });
}

bool workers_ended_by(std::chrono::steady_clock::time_point until) {
    // The settings asked for are the user's and go to this computer's own files: all of them land.
    if (QThreadPool* lane = settings_lane()) lane->waitForDone();
    bool ended = true;
    for (QThreadPool* pool : {QThreadPool::globalInstance(), network_pool()}) {
        pool->clear();  // work not begun is given up
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        ended = pool->waitForDone(static_cast<int>(std::max<long long>(left.count(), 0))) && ended;
    }
    return ended;
}

void open_document(QObject* context, const std::string& path, std::function<void(config::OpenResult)> done) {
    QPointer<QObject> guard(context);
    auto deliver = std::make_shared<std::function<void(config::OpenResult)>>(std::move(done));
    config::open_file(path, [guard, deliver](config::OpenResult result) {
        detail::post_to_ui([guard, deliver, result = std::move(result)]() mutable {
            if (guard && *deliver) (*deliver)(std::move(result));
        });
    });
}

}  // namespace ui
