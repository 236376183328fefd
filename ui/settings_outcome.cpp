#include "ui/settings_outcome.h"

#include <QPointer>
#include <memory>

#include "database/database.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/worker.h"

namespace ui {

namespace {

// Made and read on the UI thread only; the writer thread only passes it on.
struct Target {
    QPointer<QObject> screen;
    QPointer<Page> page;
    std::function<void(const std::string&)> done;
    std::function<QString(const std::string&)> failed;
};

}  // namespace

settings::Settled settled_on_ui(QObject* screen, Page* page, std::string lang,
                                std::function<void(const std::string& reason)> done,
                                std::function<QString(const std::string& reason)> failed) {
    auto target = std::make_shared<Target>(Target{screen, page, std::move(done), std::move(failed)});
    return [target, lang = std::move(lang)](const std::exception_ptr& failure) {
        // The words are made here, on the writer's thread: only the text travels to the UI thread.
        const std::string error = failure ? database::failure_reason(failure, lang) : std::string();
        detail::post_to_ui([target, error] {
            if (target->screen) {
                if (target->done) target->done(error);
            } else if (!error.empty() && target->page && target->failed) {
                show_held_notice(target->page, target->failed(error), color::RED_700.q());
            }
        });
    };
}

}  // namespace ui
