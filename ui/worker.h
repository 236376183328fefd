// worker: runs blocking work (data files, network, file copies) on a worker thread and hands the
// result back on the UI thread to a context object. Workers take and return plain values and
// never touch widgets. When the context is gone by the time the result arrives, it is dropped.
#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace ui {

// The outcome of a piece of work: its value, or the text of the exception that ended it.
template <class T>
struct WorkResult {
    std::optional<T> value;
    std::string error;
    bool ok() const { return value.has_value(); }
};

namespace detail {
template <class Work>
using work_value_t = std::conditional_t<std::is_void_v<std::invoke_result_t<Work&>>, std::monostate,
                                        std::invoke_result_t<Work&>>;

template <class Work>
WorkResult<work_value_t<Work>> run_guarded(Work& work) {
    WorkResult<work_value_t<Work>> result;
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
            work();
            result.value.emplace();
        } else {
            result.value.emplace(work());
        }
    } catch (const std::exception& e) {
        result.error = e.what();
    } catch (...) {
        result.error = "unknown error";
    }
    return result;
}

// Posts `fn` to the UI thread (the application object lives there for the whole run).
void post_to_ui(std::function<void()> fn);
}  // namespace detail

// Runs `work()` on a pool thread; then calls `done(WorkResult)` on the UI thread if `context`
// still exists. Exceptions of `work` arrive as WorkResult::error.
template <class Work, class Done>
void run_async(QObject* context, Work work, Done done) {
    QPointer<QObject> guard(context);
    QThreadPool::globalInstance()->start([guard, work = std::move(work), done = std::move(done)]() mutable {
        auto result = std::make_shared<WorkResult<detail::work_value_t<Work>>>(detail::run_guarded(work));
        auto deliver = std::make_shared<Done>(std::move(done));
        detail::post_to_ui([guard, result, deliver]() {
            if (guard) (*deliver)(std::move(*result));
        });
    });
}

// Numbers the runs of a reload that may overlap itself: a result whose number is no longer the
// current one is stale and must be dropped.
class Generation {
  public:
    int next() { return ++current_; }
    bool is_current(int generation) const { return generation == current_; }
    int current() const { return current_; }

  private:
    int current_ = 0;
};

}  // namespace ui
