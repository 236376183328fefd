// worker: runs blocking work (data files, network, file copies) on a worker thread and hands the
// result back on the UI thread to a context object. Workers take and return plain values and
// never touch widgets. When the context is gone by the time the result arrives, it is dropped.
#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "config/config.h"
#include "config/settings_files.h"
#include "database/database.h"

namespace ui {

// The outcome of a piece of work: its value, or the text of the exception that ended it, that
// exception's kind as a store error (a refusal for any other exception) and the exception itself.
template <class T>
struct WorkResult {
    std::optional<T> value;
    std::string error;
    database::FailureKind failure = database::FailureKind::refused;
    std::exception_ptr exception;
    // The work was a read (ui::run_read): a failure on the way to the server is told as data not
    // read, never as a change not stored.
    bool read = false;
    bool ok() const { return value.has_value(); }
};

namespace detail {
// A read the server (or the workstation's own reply limit) refused for its size, in `lang`; empty for
// any other refusal.
std::string read_refused_for_size(std::string_view words, std::string_view lang);
}  // namespace detail

// Why the work failed, for the user in `lang` (database::failure_reason): the phrasebook's words for
// the store's kinds of failure and for the reasons of the disk, the system and the settings files;
// else the error's own text. A read's failure (WorkResult::read) is told in a read's words, one refused
// for its size too.
template <class T>
std::string failure_reason(const WorkResult<T>& result, std::string_view lang) {
    const auto road = result.read ? database::Road::read : database::Road::change;
    if (result.read && result.failure == database::FailureKind::refused)
        if (std::string too_large = detail::read_refused_for_size(result.error, lang); !too_large.empty())
            return too_large;
    if (result.exception) return database::failure_reason(result.exception, lang, road);
    return database::failure_reason(result.failure, result.error, lang, road);
}

// The same for work that only read, however it was run.
template <class T>
std::string read_failure_reason(WorkResult<T> result, std::string_view lang) {
    result.read = true;
    return failure_reason(result, lang);
}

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
        result.failure = database::failure_kind(e);
        result.exception = std::current_exception();
    } catch (...) {
        result.error = "unknown error";
    }
    return result;
}

// Posts `fn` to the UI thread (the application object lives there for the whole run).
void post_to_ui(std::function<void()> fn);
}  // namespace detail

// The pool of blocking network work (SMTP, IMAP, connection tests): a slow mail server holds one
// of its threads, never one of the global pool that reads the stores.
QThreadPool* network_pool();

// Runs `work()` on a thread of `pool`; then calls `done(WorkResult)` on the UI thread if `context`
// still exists. Exceptions of `work` arrive as WorkResult::error.
template <class Work, class Done>
void run_async_on(QThreadPool* pool, QObject* context, Work work, Done done) {
    QPointer<QObject> guard(context);
    pool->start([guard, work = std::move(work), done = std::move(done)]() mutable {
        auto result = std::make_shared<WorkResult<detail::work_value_t<Work>>>(detail::run_guarded(work));
        auto deliver = std::make_shared<Done>(std::move(done));
        detail::post_to_ui([guard, result, deliver]() {
            if (guard) (*deliver)(std::move(*result));
        });
    });
}

// Store reads and other local work: the global pool.
template <class Work, class Done>
void run_async(QObject* context, Work work, Done done) {
    run_async_on(QThreadPool::globalInstance(), context, std::move(work), std::move(done));
}

// Work that waits on the network (SMTP, IMAP, a connection test): the network pool.
template <class Work, class Done>
void run_network_async(QObject* context, Work work, Done done) {
    run_async_on(network_pool(), context, std::move(work), std::move(done));
}

// Runs `write` (a settings file written and synced to disk) on a thread of its own, after every
// write asked for before it: the last value asked for is the one that stays. How it ended is told
// to `settled` on that thread: no failure when `write` returned, else what it threw
// (ui/settings_outcome.h brings it to the screen). Safe to call while a widget is being destroyed.
void write_in_order(std::function<void()> write, settings::Settled settled = {});

// For the program's end, once its window has closed: waits for every settings write asked for, gives
// up the store work not begun on the workers, and waits for the work under way until `until` at most.
// Returns whether all of it ended; when not, the process must end without waiting for it (std::_Exit),
// as a killed process does: a write under way commits or rolls back whole.
bool workers_ended_by(std::chrono::steady_clock::time_point until);

// Opens `path` (a document or a folder) with the desktop's default program without waiting for it,
// and calls `done` with the opener's outcome on the UI thread while `context` exists: a failure to
// start it or an early non-zero exit, or ok (config::open_file). Safe to call from any thread.
void open_document(QObject* context, const std::string& path, std::function<void(config::OpenResult)> done);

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
