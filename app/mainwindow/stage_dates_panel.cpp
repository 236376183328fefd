// The editor's stage dates: the three date buttons of the invoice card (received, try-in,
// delivered) with their calendar pop-ups, drawn from the draft's stage flag.
#include "mainwindow/stage_dates_panel.h"

#include <QDialog>
#include <QVBoxLayout>

#include "ui/icons.h"
#include "ui/pickers.h"
#include "ui/widgets.h"

namespace mainwindow {
using namespace ui::color;

// Keeps three date buttons and their pop-up calendars in step with the stage dates held by the
// draft. build() must run first to create the widgets; a click on a button then goes through
// open_picker(), and the chosen day reaches the draft through on_picked(). The way back is
// redraw(), which calls show() to colour the buttons from the draft's text. Beside the draft,
// picked_ remembers a day for each calendar, so that a reopened pop-up starts where the user left
// it.
StageDatesPanel::StageDatesPanel(QWidget* page, invoicing::InvoiceDraft& draft, const WindowContext& context,
                                 QObject* parent)
    : QObject(parent), page_(page), draft_(draft), context_(context) {}

void StageDatesPanel::set_stage_look(QToolButton* button, const char* hint_key,
                                     const std::string& date_text) {
    // The icon's name is read back from the button's own property, so only the colour changes:
    // grey for an empty date, green for one that is set.
    ui::set_button_icon(button, button->property("icon_name").toString(),
                        date_text.empty() ? BLUE_GREY_400.q() : GREEN_700.q());
    button->setToolTip(stage_tooltip(context_, hint_key, date_text));
}

namespace {
struct StageKey {
    invoicing::Stage stage;
    const char* key;
    const char* hint;
};
// The order matters: show() pairs these entries by index with its own arrays of calendars and
// buttons.
constexpr StageKey kStages[] = {{invoicing::Stage::received, "date_received", "date_received_hint"},
                                {invoicing::Stage::tryin, "date_tryin", "date_tryin_hint"},
                                {invoicing::Stage::delivered, "date_delivered", "date_delivered_hint"}};
// Compares the text of the key, not its address, and returns null for an unknown key. The key
// itself must not be null.
const StageKey* stage_of(const char* key) {
    for (const StageKey& s : kStages)
        if (std::string_view(key) == s.key) return &s;
    return nullptr;
}
}  // namespace

void StageDatesPanel::show() {
    QCalendarWidget* pickers[] = {dp_received, dp_tryin, dp_delivered};
    QToolButton* buttons[] = {btn_received, btn_tryin, btn_delivered};
    for (int i = 0; i < 3; ++i) {
        const std::string& text = draft_.stage_date(kStages[i].stage);
        // A date cleared in the draft must also be forgotten here, or the calendar would reopen on
        // the old day.
        if (text.empty() && pickers[i]) picked_.erase(pickers[i]);
        if (buttons[i]) set_stage_look(buttons[i], kStages[i].hint, text);
    }
}

void StageDatesPanel::on_picked(const char* state_key, const QDate& day) {
    if (!day.isValid()) return;
    // Qt's calendar reports the day the user clicked; it is stored as it is.
    if (const StageKey* s = stage_of(state_key))
        draft_.set_stage_date(s->stage, stage_date_text(day).toStdString());
}

// The text goes to the draft as given, even when it is no date. "5.3.2024" makes the calendar open
// on 5 March, while "soon" is stored too but drops the remembered day. An unknown key changes
// nothing.
void StageDatesPanel::set_stage_date(const char* state_key, const std::string& text) {
    const StageKey* s = stage_of(state_key);
    if (!s) return;
    QCalendarWidget* picker = s->stage == invoicing::Stage::received ? dp_received
                              : s->stage == invoicing::Stage::tryin  ? dp_tryin
                                                                     : dp_delivered;
    // Day and month may come with or without their leading zero.
    const QDate day = QDate::fromString(QString::fromStdString(text), QStringLiteral("d.M.yyyy"));
    if (picker) {
        if (day.isValid())
            picked_[picker] = day;
        else
            picked_.erase(picker);
    }
    draft_.set_stage_date(s->stage, text);
}

// Gives an invalid QDate when no day is remembered, which open_picker() turns into today.
QDate StageDatesPanel::picked_date(QCalendarWidget* picker) const {
    auto it = picked_.find(picker);
    return it == picked_.end() ? QDate() : it->second;
}

void StageDatesPanel::open_picker(QCalendarWidget* picker) {
    QDialog* popup = picker_popups_[picker];
    if (!popup) return;
    const QDate current = picked_date(picker);
    {
        // Heard on its day as it takes the focus, not as the hidden grid moves there.
        const ui::QuietAccessibility quiet;
        // Selecting a day in code emits neither clicked nor activated, so showing today here does
        // not write it to the draft.
        picker->setSelectedDate(current.isValid() ? current : QDate::currentDate());
    }
    popup->open();
    // The arrows move through the days at once; Enter picks one.
    picker->setFocus(Qt::PopupFocusReason);
}

void StageDatesPanel::build() {
    // A second call would create another set of widgets and connections, so it returns once the
    // buttons exist.
    if (btn_received) return;
    const QLocale locale(QString::fromStdString(context_.language));
    struct Stage {
        const char* key;
        QCalendarWidget** picker;
        QToolButton** button;
        const char* icon;
        const char* hint;
        const char* name;
    };
    const Stage stages[] = {
        {"date_received", &dp_received, &btn_received, "MOVE_TO_INBOX", "date_received_hint", "received"},
        {"date_tryin", &dp_tryin, &btn_tryin, "RULE_ROUNDED", "date_tryin_hint", "tryin"},
        {"date_delivered", &dp_delivered, &btn_delivered, "OUTBOX", "date_delivered_hint", "delivered"}};
    for (const Stage& s : stages) {
        // The page owns the pop-up and the pop-up owns its calendar, so both are deleted along
        // with the page.
        auto* popup = new QDialog(page_, Qt::Popup);
        auto* lay = new QVBoxLayout(popup);
        lay->setContentsMargins(4, 4, 4, 4);
        QCalendarWidget* picker = nullptr;
        {
            // Built hidden: its grid's moves to today are nothing a screen reader should say.
            const ui::QuietAccessibility quiet;
            picker = new QCalendarWidget(popup);
            picker->setObjectName(QStringLiteral("dp_") + s.name);
            picker->setLocale(locale);
            picker->setGridVisible(false);
        }
        lay->addWidget(picker);
        // The handler outlives this loop, so it captures the key's pointer, which refers to a
        // string literal, and not the local entry.
        const char* key = s.key;
        // A click, or Enter on the day reached with the arrows.
        auto picked = [this, picker, popup, key](const QDate& day) {
            picked_[picker] = day;
            on_picked(key, day);
            popup->close();
        };
        connect(picker, &QCalendarWidget::clicked, this, picked);
        connect(picker, &QCalendarWidget::activated, this, picked);
        picker_popups_[picker] = popup;
        *s.picker = picker;
    }
    for (const Stage& s : stages) {
        auto* b = ui::icon_button(s.icon, BLUE_GREY_400.q(), t(s.hint));
        b->setObjectName(QStringLiteral("btn_") + s.name);
        QCalendarWidget* picker = *s.picker;
        connect(b, &QToolButton::clicked, this, [this, picker, b] {
            if (QDialog* popup = picker_popups_[picker]) {
                // Places the pop-up directly above the button: with the button's top at y 600 and
                // a height hint of 250, it starts at y 350.
                popup->move(b->mapToGlobal(QPoint(0, -popup->sizeHint().height())));
                ui::name_calendar(popup, picker, b->toolTip());
            }
            open_picker(picker);
        });
        *s.button = b;
    }
}

void StageDatesPanel::redraw(invoicing::InvoiceDraft::Changes what) {
    // The changes are a bit mask, so stages are redrawn even when other flags are set with them.
    if (what & invoicing::InvoiceDraft::Stages) show();
}

void StageDatesPanel::apply_translations() {
    // Renews the tooltips, whose text was made in the earlier language.
    show();
    const QLocale locale(QString::fromStdString(context_.language));
    const ui::QuietAccessibility quiet;  // the hidden calendars redraw their days
    for (QCalendarWidget* dp : {dp_received, dp_tryin, dp_delivered})
        if (dp) dp->setLocale(locale);
}

}  // namespace mainwindow
