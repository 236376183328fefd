/*
 * Shows short messages in a bar at the bottom of a page, each removed by its own timer.
 * show_notice either adds a line to a held notice still on show or makes a new Notice and
 * registers it with the page. show_commit_asking remembers the page and its language for
 * tell_stored_later and installs a listener that shows the progress of a commit as such notices,
 * posting its work to the UI thread.
 */
#include "ui/notice.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <memory>

#include "database/database.h"
#include "phrasebook/phrasebook.h"
#include "ui/page.h"
#include "ui/worker.h"

namespace ui {

Notice::Notice(Page* page, const QString& text, const QColor& background, const QColor& foreground, int msecs)
    : QFrame(page), label_(new QLabel(this)), background_(background), timer_(new QTimer(this)) {
    // Notices quote names and server replies: shown as text, never as markup.
    label_->setTextFormat(Qt::PlainText);
    label_->setText(text);
    setObjectName(QStringLiteral("notice"));
    setStyleSheet(QStringLiteral("#notice{background:%1;border-radius:6px;} QLabel{color:%2;font-size:14px;}")
                      .arg(background.name(), foreground.name()));
    label_->setWordWrap(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(18, 12, 18, 12);
    layout->addWidget(label_);
    // After text, style sheet, word wrap and layout are set, since the height is measured from the
    // label.
    place();
    show();
    raise();
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, [this] {
        // Hidden at once, because deleteLater acts only when control is back in the event loop.
        hide();
        deleteLater();
    });
    timer_->start(msecs);
}

QString Notice::text() const { return label_->text(); }

int Notice::msecs() const { return timer_->interval(); }

void Notice::add_line(const QString& text, int msecs) {
    label_->setText(label_->text() + QLatin1Char('\n') + text);
    // The time is only ever lengthened: with 2000 ms left a line of 6000 restarts the timer at
    // 6000, with 8000 left it runs on.
    if (timer_->remainingTime() < msecs) timer_->start(msecs);
    place();
}

void Notice::place() {
    auto* page = parentWidget();
    if (!page) return;
    const int margin = 16;
    const int width = page->width() - 2 * margin;
    // 36 and 24 are the layout's margins, 18 on each side and 12 above and below. On a page 400
    // wide the bar is 368 and its text is measured at 332.
    const int height = std::max(label_->heightForWidth(width - 36) + 24, kNoticeBand - margin);
    setGeometry(margin, page->height() - height - margin, width, height);
}

namespace {
// Matches these exact reds only; another shade does not count as a failure.
bool tells_failure(const QColor& background) {
    for (const color::Rgb red : {color::RED, color::RED_400, color::RED_600, color::RED_700, color::RED_800})
        if (background == red.q()) return true;
    return false;
}
}  // namespace

// A failure stays for at least kReadNoticeMs, whatever time was asked for. A line added to a held
// notice takes on that notice's colours, and `background` then affects only the time.
Notice* show_notice(Page* page, const QString& text, const QColor& background, int msecs) {
    if (tells_failure(background)) msecs = std::max(msecs, kReadNoticeMs);
    if (Notice* shown = page->current_notice(); shown && shown->held() && !shown->isHidden()) {
        shown->add_line(text, msecs);
        return shown;
    }
    // Light colours get dark text; the usual green, red and default bars get white.
    const QColor fg = background.lightness() > 200 ? color::GREY_900.q() : color::WHITE.q();
    auto* notice = new Notice(page, text, background, fg, msecs);
    page->set_current_notice(notice);
    return notice;
}

Notice* show_held_notice(Page* page, const QString& text, const QColor& background, int msecs) {
    Notice* notice = show_notice(page, text, background, msecs);
    notice->hold();
    return notice;
}

namespace {
// Where a write's resolved outcome is told (the UI thread only).
struct OutcomePage {
    // Becomes null when the page is destroyed, which tell_stored_later checks before use.
    QPointer<Page> page;
    std::function<std::string()> lang;
};
OutcomePage& outcome_page() {
    static OutcomePage shown;
    return shown;
}
}  // namespace

void tell_stored_later() {
    const OutcomePage& where = outcome_page();
    if (!where.page || !where.lang) return;
    show_notice(where.page,
                QString::fromStdString(phrasebook::get_t("store_commit_stored_later", where.lang())),
                color::GREEN_800.q(), 6000);
}

void show_commit_asking(Page* page, std::function<std::string()> lang) {
    // There is one such place for the program, so the latest call decides which page is told.
    // `lang` is copied here because the listener below takes it by move.
    outcome_page() = {page, lang};
    QPointer<Page> guard(page);
    auto shown = std::make_shared<QPointer<Notice>>();  // the notice of the asking, on the UI thread
    database::set_commit_asking_listener(
        [guard, lang = std::move(lang), shown](const database::CommitAsking& a) {
            detail::post_to_ui([guard, lang, shown, a] {
                if (!guard) return;
                Notice* current = guard->current_notice();
                if (a.ended) {
                    // Removes the notice only if it is the asking's own and still current; one
                    // that has replaced it stays.
                    if (*shown && current == *shown) (*shown)->deleteLater();
                    return;
                }
                // show_notice would add a further line to a held notice at each report, so the
                // asking stays silent while one is on show.
                if (current && current->held() && !current->isHidden()) return;
                // With most 30 and waited 10 this gives 23000 ms, three seconds beyond the
                // remaining wait; the floor of 3000 below covers a wait already past its limit.
                const int msecs = static_cast<int>((a.most - a.waited + 3.0) * 1000.0);
                *shown = show_notice(guard, QString::fromStdString(database::commit_asking_text(a, lang())),
                                     color::ORANGE_800.q(), std::max(msecs, 3000));
            });
        });
}

}  // namespace ui
