#include "ui/settings_outcome.h"

#include <QPointer>
#include <memory>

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

settings::Settled settled_on_ui(QObject* screen, Page* page,
                                std::function<void(const std::string& error)> done,
                                std::function<QString(const std::string& error)> failed) {
    auto target = std::make_shared<Target>(Target{screen, page, std::move(done), std::move(failed)});
    return [target](const std::string& error) {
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
