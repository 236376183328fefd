// The history screen: layout, filters, reload and statistic cards.
#include "casebook/view/history_view.h"

#include <QActionGroup>
#include <QCheckBox>
#include <QDateTime>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <iostream>

#include "casebook/view/stats_dialog.h"
#include "casebook/view/widgets.h"
#include "config/config.h"
#include "config/console.h"
#include "phrasebook/phrasebook.h"
#include "ui/icons.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/pickers.h"
#include "ui/read_road.h"
#include "ui/row_table.h"
#include "ui/settings_outcome.h"
#include "ui/widgets.h"
#include "ui/worker.h"

namespace casebook {

namespace c = ui::color;

namespace {

// The pause restarts with each keystroke, so three letters typed 300 ms apart cause one reload,
// 800 ms after the last of them.
constexpr int SEARCH_PAUSE_MS = 800;

// One statistic card. All but the outlays card double as the payment filter's buttons.
struct CardSpec {
    // Used three ways: as the card's name, as its index in cards_ and, except for "outlays", as
    // the status given to set_payment_filter. Changing a key here changes all three.
    const char* key;
    // A phrasebook key, not a text: retranslate looks it up in the screen's language.
    const char* label;
    c::Rgb value_color;
    c::Rgb mark_background;
    c::Rgb mark_border;
};
// In the order of the row: paid, debt, discount, surcharge, total, outlays.
const CardSpec CARDS[] = {
    {"paid", "paid_stat", c::GREEN_700, c::GREEN_50, c::GREEN_400},
    {"unpaid", "debt_stat", c::RED_700, c::RED_50, c::RED_400},
    {"discount", "discount_stat", c::ORANGE_800, c::ORANGE_50, c::ORANGE_400},
    {"surcharge", "surcharge_stat", c::TEAL_700, c::TEAL_50, c::TEAL_400},
    {"all", "total_stat", c::BLUE_GREY_800, c::BLUE_GREY_50, c::BLUE_GREY_400},
    {"outlays", "outlays_card", c::PURPLE_700, c::WHITE, c::OUTLINE_VARIANT},
};

// Each pair is a stage name and the phrasebook key of its label. The name goes through
// stage_from_name when an entry is chosen and is compared with stage_name in retranslate, so the
// spellings must agree. "all" stands for no stage filter.
const char* const STAGE_MENU[][2] = {
    {"all", "filter_all_stages"}, {"pending", "filter_pending"},   {"received", "filter_received"},
    {"tryin", "filter_tryin"},    {"delivery", "filter_delivery"}, {"delivered", "filter_delivered"},
};

// A clock supplied in the options wins over the system's. The system clock is read once and then
// taken apart, because separate reads around midnight could join the old date to the new time.
DateTime clock_now(const HistoryView::Options& options) {
    if (options.now) return options.now();
    QDateTime t = QDateTime::currentDateTime();
    return DateTime{t.date().year(), t.date().month(),  t.date().day(),
                    t.time().hour(), t.time().minute(), t.time().second()};
}

}  // namespace

// session_ is initialised from options_, which has taken over the argument by then; this needs
// options_ to be declared before session_ in the class, as members are initialised in declaration
// order.
HistoryView::HistoryView(ui::Page* page, const ui::ScreenContext& context, Options options)
    : page_(page),
      context_(context),
      stores_(context.stores()),
      options_(std::move(options)),
      session_(clock_now(options_)) {
    setObjectName(QStringLiteral("history_view"));
    // The defaults are filled in before the first use of the directories: the security and
    // settings files below are found through base_dir.
    if (options_.data_dir.empty()) options_.data_dir = config::DATA_DIR();
    if (options_.base_dir.empty()) options_.base_dir = config::BASE_DIR();
    // The profile as the shell read it: the screen's language, currency and tooth system.
    session_.apply_profile(context_.profile());
    // Loaded before build(), which reads hidden_keys to lock the cards and to decide whether the
    // report button shows.
    security_ = load_security_settings(security_file(options_.base_dir));
    if (security_.older_password) {
        // The older layout's password is kept as a digest from now on: made and handed to the
        // settings writer on a worker, so that no visit waits for the digest or the file's lock.
        ui::run_async(
            this, [file = security_file(options_.base_dir)] { return keep_as_digest(file); },
            [](ui::WorkResult<SaveResult> r) {
                // There are two ways to fail: the worker itself failed and r.error tells why, or
                // it ran and the save was refused, with the reason in the result's message.
                // r.value is read only when r.ok(). Either way the failure goes to the console and
                // the screen carries on.
                if (!r.ok() || !r.value->ok)
                    console::line("[HISTORY] password not kept as a digest: ",
                                  r.ok() ? r.value->message : r.error);
            });
    }
    // Set before retranslate(), which chooses the number column's heading by this mode.
    session_.set_num_mode(
        num_mode_of(load_history_settings(config::salary_settings_file(options_.base_dir))));
    // The order matters: build() makes the widgets, retranslate() writes into them without null
    // checks, and set_payment_filter() marks the cards and starts the first reload.
    build();
    retranslate();
    set_payment_filter("all");
}

HistoryView::~HistoryView() = default;

DateTime HistoryView::now() const { return clock_now(options_); }

// ---- Layout ----------------------------------------------------------------------------------

void HistoryView::build() {
    // Qt style sheets write the "::" of a namespaced class as "--". Naming the class keeps the
    // background from spreading to the child widgets.
    setStyleSheet(QStringLiteral("casebook--HistoryView { background: %1; }").arg(c::GREY_50.css()));
    // Without this attribute a plain QWidget subclass does not paint the background its style
    // sheet gives it.
    setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(15);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    back_btn_ = ui::icon_button(QStringLiteral("ARROW_BACK_ROUNDED"), c::BLUE_900.q(), QString(), 22, this);
    back_btn_->setObjectName(QStringLiteral("back_btn"));
    connect(back_btn_, &QToolButton::clicked, this, [this] { page_->go(QStringLiteral("/")); });
    header->addWidget(back_btn_);
    header->addWidget(ui::icon_label(QStringLiteral("HISTORY_EDU_ROUNDED"), c::BLUE_900.q(), 28, this));
    title_ = ui::text_label(QString(), 22, true, c::BLUE_900.q(), this);
    title_->setObjectName(QStringLiteral("history_title"));
    header->addWidget(title_);
    header->addStretch(1);
    column->addLayout(header);

    column->addWidget(ui::divider(1, c::GREY_300.q()));
    column->addWidget(build_filter_bar());
    column->addWidget(build_cards());
    column->addWidget(ui::divider(1, c::GREY_300.q()));
    // The table area is the only entry with a stretch factor, so it takes the height the rows
    // above leave over.
    column->addWidget(build_table_area(), 1);

    // One dialog serves every opening; the period, language and currency are handed to it by
    // open_on each time.
    stats_dialog_ = new StatsDialog(stores_, this);
}

QWidget* HistoryView::build_filter_bar() {
    auto* bar = new QWidget(this);
    auto* rows = new QVBoxLayout(bar);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(15);

    auto* search_row = new QHBoxLayout;
    search_row->setSpacing(10);
    search_field_ = new QLineEdit(bar);
    search_field_->setObjectName(QStringLiteral("search_field"));
    search_field_->addAction(ui::icon(QStringLiteral("SEARCH"), c::BLUE_GREY_400.q(), 18),
                             QLineEdit::LeadingPosition);
    search_field_->setFixedHeight(35);
    search_field_->setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; border: 1px solid %2; border-radius: 10px;"
                       " padding: 0 10px; font-size: 14px; }")
            .arg(c::WHITE.css(), c::BLUE_GREY_200.css()));
    search_timer_ = new QTimer(this);
    // Single shot, so that one pause in the typing gives one reload and not a repeating one.
    search_timer_->setSingleShot(true);
    search_timer_->setInterval(SEARCH_PAUSE_MS);
    // The typed text is the session's at once (the outlays boxes and the cards follow it); the
    // list is read again after a pause in the typing.
    connect(search_field_, &QLineEdit::textChanged, this,
            [this](const QString& text) { session_.set_search_text(text.toStdString()); });
    // Starting a timer that is already running begins its interval again; this is what makes the
    // reload wait for the typing to stop. qOverload picks the start() without an argument.
    connect(search_field_, &QLineEdit::textChanged, search_timer_, qOverload<>(&QTimer::start));
    connect(search_timer_, &QTimer::timeout, this, &HistoryView::reload);
    search_row->addWidget(search_field_, 1);
    all_time_cb_ = new QCheckBox(bar);
    all_time_cb_->setObjectName(QStringLiteral("search_all_time_cb"));
    ui::name_after_tooltip(all_time_cb_);
    connect(all_time_cb_, &QCheckBox::toggled, this, &HistoryView::on_all_time_changed);
    search_row->addWidget(all_time_cb_);
    rows->addLayout(search_row);

    auto* period_row = new QHBoxLayout;
    period_row->setSpacing(10);
    period_bar_ = make_period_bar(QString(), 10, bar);
    // Set before the signal is connected: a reload at this point would reach the outlays boxes,
    // which build_cards() has yet to make.
    period_bar_->set_period(session_.period());
    connect(period_bar_, &ui::PeriodBar::changed, this, [this](const Period& period) {
        session_.set_period(period);
        reload();
    });
    reset_btn_ =
        ui::icon_button(QStringLiteral("RECYCLING_ROUNDED"), c::BLUE_GREY_400.q(), QString(), 22, bar);
    reset_btn_->setObjectName(QStringLiteral("reset_filters_btn"));
    connect(reset_btn_, &QToolButton::clicked, this, &HistoryView::reset_filters);

    stage_btn_ = new QToolButton(bar);
    stage_btn_->setObjectName(QStringLiteral("delivery_filter_btn"));
    stage_btn_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    stage_btn_->setFixedSize(140, 35);
    stage_btn_->setStyleSheet(
        QStringLiteral("QToolButton { background: %1; border: 1px solid %2; border-radius: 10px;"
                       " padding: 0 10px; color: %3; font-size: 13px; text-align: left; }"
                       " QToolButton::menu-indicator { image: none; width: 0; }")
            .arg(c::WHITE.css(), c::BLUE_GREY_200.css(), c::BLUE_GREY_700.css()));
    auto* stage_menu = new QMenu(stage_btn_);
    stage_menu->setObjectName(QStringLiteral("delivery_filter_menu"));
    // The filter in force is the one checked: the menu opens on it.
    auto* stages = new QActionGroup(stage_menu);
    for (const auto& item : STAGE_MENU) {
        QAction* action = stage_menu->addAction(QString());
        action->setCheckable(true);
        // The group is exclusive by default, so checking one entry in retranslate unchecks the one
        // before.
        stages->addAction(action);
        // The entry keeps its stage name as data and its label's key as a property, so that
        // retranslate can set both the check mark and the text without knowing the entry's place
        // in the menu.
        action->setData(QString::fromLatin1(item[0]));
        action->setProperty("label_key", QString::fromLatin1(item[1]));
        // Connected to triggered, not toggled: the setChecked calls in retranslate do not emit
        // triggered, so showing the filter in force does not set it again.
        connect(action, &QAction::triggered, this,
                [this, name = std::string(item[0])] { set_stage_filter(stage_from_name(name)); });
    }
    // Opened as the row menus are, heard on its first entry.
    ui::attach_button_menu(stage_btn_, stage_menu);

    stats_btn_ = new QPushButton(bar);
    stats_btn_->setObjectName(QStringLiteral("detailed_stats_btn"));
    stats_btn_->setIcon(ui::icon(QStringLiteral("PIE_CHART_ROUNDED"), c::BLUE_800.q(), 18));
    stats_btn_->setFixedHeight(35);
    stats_btn_->setCursor(Qt::PointingHandCursor);
    stats_btn_->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2;"
                       " border-radius: 8px; padding: 0 14px; }")
            .arg(c::BLUE_800.css(), c::BLUE_GREY_200.css()));
    // The session is asked at the click, so the dialog opens on the period chosen by then and not
    // on the one at build time.
    connect(stats_btn_, &QPushButton::clicked, this, [this] {
        stats_dialog_->open_on(session_.period(), session_.all_time(), lang_, currency_, tooth_system_);
    });

    for (QWidget* w : std::initializer_list<QWidget*>{period_bar_, reset_btn_, stage_btn_, stats_btn_})
        period_row->addWidget(w);
    period_row->addStretch(1);
    report_btn_ = new QPushButton(bar);
    report_btn_->setObjectName(QStringLiteral("generate_report_btn"));
    report_btn_->setIcon(ui::icon(QStringLiteral("PICTURE_AS_PDF_OUTLINED"), c::BLUE_800.q(), 18));
    report_btn_->setFixedHeight(35);
    report_btn_->setCursor(Qt::PointingHandCursor);
    // styleSheet() returns a copy, so the statistics button keeps its own look. The replacement
    // changes the radius alone because "8px" stands nowhere else in that sheet; another value of
    // 8px there would change too.
    report_btn_->setStyleSheet(
        stats_btn_->styleSheet().replace(QStringLiteral("8px"), QStringLiteral("10px")));
    connect(report_btn_, &QPushButton::clicked, this, &HistoryView::generate_report);
    // The state until the first totals arrive; from then on show_totals sets the visibility from
    // the session.
    report_btn_->setVisible(std::find(security_.hidden_keys.begin(), security_.hidden_keys.end(),
                                      "reportbtn") == security_.hidden_keys.end());
    period_row->addWidget(report_btn_);
    send_report_btn_ = new QPushButton(bar);
    send_report_btn_->setObjectName(QStringLiteral("send_report_btn"));
    send_report_btn_->setIcon(ui::icon(QStringLiteral("SEND"), c::GREEN_800.q(), 18));
    send_report_btn_->setFixedHeight(35);
    send_report_btn_->setMinimumWidth(60);
    send_report_btn_->setCursor(Qt::PointingHandCursor);
    send_report_btn_->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 10px;"
                       " padding: 0 14px; }")
            .arg(c::GREEN_50.css(), c::GREEN_800.css()));
    connect(send_report_btn_, &QPushButton::clicked, this, &HistoryView::send_report);
    // Stays hidden until show_totals finds that the session allows sending.
    send_report_btn_->hide();
    period_row->addWidget(send_report_btn_);
    rows->addLayout(period_row);
    return bar;
}

QWidget* HistoryView::build_cards() {
    cards_row_ = new QWidget(this);
    cards_grid_ = new QGridLayout(cards_row_);
    cards_grid_->setContentsMargins(0, 0, 0, 0);
    cards_grid_->setSpacing(12);
    auto outlays_box = [this](const char* name, OutlaysBox which) {
        auto* box = new QCheckBox(this);
        box->setObjectName(QString::fromLatin1(name));
        box->setChecked(true);  // both choices are made at the start
        // Connected after the initial tick, which would otherwise run on_outlays_box and start a
        // reload in the middle of the build.
        connect(box, &QCheckBox::toggled, this,
                [this, box, which](bool on) { on_outlays_box(box, which, on); });
        return box;
    };
    outlays_paid_cb_ = outlays_box("outlays_paid_cb", OutlaysBox::paid);
    outlays_total_cb_ = outlays_box("outlays_total_cb", OutlaysBox::total);
    for (const auto& spec : CARDS) {
        std::string key = spec.key;
        // Only the paid and the total card carry an outlays box; the others get a null pointer.
        QCheckBox* box = key == "paid" ? outlays_paid_cb_ : key == "all" ? outlays_total_cb_ : nullptr;
        auto* card =
            new StatCard(QString::fromLatin1(spec.key), spec.value_color, box, key == "all", cards_row_);
        // A single hidden key locks all the cards, not just the card it names.
        card->set_locked(!security_.hidden_keys.empty());
        // place_cards() and retranslate() look the cards up with at(), which throws for a missing
        // key, so each card must be entered before they run.
        cards_[key] = card;
        connect(card, &StatCard::lock_clicked, this, [this] { open_security_dialog(); });
        // The key is captured by value, since the loop's string is gone when the click comes. The
        // outlays card leads to its own page instead of filtering the list.
        connect(card, &StatCard::clicked, this, [this, key] {
            if (key == "outlays")
                page_->go(QStringLiteral("/outlays"));
            else
                set_payment_filter(key);
        });
    }
    place_cards();
    return cards_row_;
}

void HistoryView::place_cards() {
    // Six cards on a line in a wide window, three in a medium one, two in a narrow one.
    int w = cards_row_->width();
    // A row 800 pixels wide gets three columns, so the fifth card (i = 4) goes to row 1, column 1;
    // at 1100 pixels and more it is in row 0, column 4.
    int columns = w >= 1100 ? 6 : w >= 700 ? 3 : 2;
    // A resize sends many events; the cards are laid out again only when the width crosses one of
    // the limits.
    if (columns == cards_columns_) return;
    cards_columns_ = columns;
    int i = 0;
    for (const auto& spec : CARDS) {
        StatCard* card = cards_.at(spec.key);
        // This takes the card out of its old cell only: the widget stays alive as a child of
        // cards_row_.
        cards_grid_->removeWidget(card);
        cards_grid_->addWidget(card, i / columns, i % columns);
        ++i;
    }
}

// build() places the cards before the row has its real width, so the number of columns is settled
// here.
void HistoryView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place_cards();
}

// Besides the language, this shows the session's stage filter and number mode, so it is also
// called when one of those changes. It starts no read, and every widget it touches must exist
// already.
void HistoryView::retranslate() {
    title_->setText(tr_key("history_title", lang_));
    back_btn_->setToolTip(tr_key("tooltip_back", lang_));
    search_field_->setPlaceholderText(tr_key("search_hint", lang_));
    ui::name_search_field(search_field_, tr_key("search_hint", lang_));
    all_time_cb_->setToolTip(tr_key("all_time", lang_));
    all_time_cb_->setText(tr_key("all_time", lang_));
    reset_btn_->setToolTip(tr_key("reset_filters", lang_));
    first_page_btn_->setAccessibleName(tr_key("first_page", lang_));
    prev_page_btn_->setAccessibleName(tr_key("prev_page", lang_));
    next_page_btn_->setAccessibleName(tr_key("next_page", lang_));
    last_page_btn_->setAccessibleName(tr_key("last_page", lang_));
    stage_btn_->setToolTip(tr_key("filter_tooltip", lang_));
    // The menu is found by the object name given in build_filter_bar; the two spellings must
    // match, or findChild returns null.
    for (QAction* action : stage_btn_->findChild<QMenu*>(QStringLiteral("delivery_filter_menu"))->actions())
        action->setText(tr_key(action->property("label_key").toString().toStdString(), lang_));
    // The label falls back to "all stages" when no entry matches. With "tryin" in force the loop
    // picks "filter_tryin", and the same name then checks that entry.
    std::string stage_key = "filter_all_stages";
    const std::string_view in_force = session_.stage() ? stage_name(*session_.stage()) : "all";
    for (const auto& item : STAGE_MENU)
        if (in_force == item[0]) stage_key = item[1];
    for (QAction* action : stage_btn_->findChild<QMenu*>(QStringLiteral("delivery_filter_menu"))->actions())
        action->setChecked(action->data().toString().toStdString() == in_force);
    // The button's style sheet hides Qt's menu indicator, so the arrow is part of the text.
    stage_btn_->setText(tr_key(stage_key, lang_) + QStringLiteral("  \u25BE"));
    stats_btn_->setText(tr_key("btn_detailed_stats", lang_));
    report_btn_->setText(tr_key("generate_pdf", lang_));
    // A disabled button keeps the text it shows; it is not overwritten with the usual label.
    if (send_report_btn_->isEnabled()) send_report_btn_->setText(tr_key("send_report", lang_));
    set_period_language(period_bar_, lang_, tooth_system_);
    outlays_paid_cb_->setToolTip(tr_key("include_outlays_cb", lang_));
    outlays_total_cb_->setToolTip(tr_key("include_outlays_cb", lang_));
    // One tooltip for both boxes; their names tell which sum each one changes.
    table_->setAccessibleName(tr_key("history_title", lang_));
    outlays_paid_cb_->setAccessibleName(tr_key("include_outlays_paid_name", lang_));
    outlays_total_cb_->setAccessibleName(tr_key("include_outlays_total_name", lang_));
    cards_.at("all")->setToolTip(QString());
    for (const auto& spec : CARDS) {
        cards_.at(spec.key)->set_title(tr_key(spec.label, lang_));
        cards_.at(spec.key)->set_lock_name(tr_key("security_title", lang_));
    }
    // In the order of HistoryColumn, with HISTORY_COLUMNS entries: a column added to the enum
    // needs its entry here, as the loop below reads by index. The number column's place is empty
    // because its heading depends on the number mode.
    const char* headers[] = {"table_paid",       "",
                             "table_date",       "table_clinic",
                             "table_doctor",     "table_patient",
                             "technician_label", "expenses_label",
                             "table_discount",   "table_total",
                             "table_actions"};
    std::vector<QString> texts;
    for (int col = 0; col < HISTORY_COLUMNS; ++col)
        texts.push_back(col == NUMBER_COLUMN ? tr_upper(number_header_key(session_.num_mode()), lang_)
                                             : tr_upper(headers[col], lang_));
    table_->rows()->set_headers(std::move(texts), tr_key("tooltip_toggle_num_mode", lang_));
    table_->horizontalHeader()->setAccessibleName(tr_key("tooltip_toggle_num_mode", lang_));
    update_cards();
}

// ---- Filters ---------------------------------------------------------------------------------

void HistoryView::set_payment_filter(const std::string& status) {
    // The session comes first: card_marked below answers from the status set here.
    session_.set_payment(status);
    for (const auto& spec : CARDS) {
        // This card is a link and not a filter, so it is never marked.
        if (std::string_view(spec.key) == "outlays") continue;
        cards_.at(spec.key)->set_marked(session_.card_marked(spec.key), spec.mark_background,
                                        spec.mark_border);
    }
    reload();
}

// retranslate() is what brings the button's text and the menu's check mark in line with the new
// stage.
void HistoryView::set_stage_filter(const StageFilter& stage) {
    session_.set_stage(stage);
    retranslate();
    reload();
}

void HistoryView::on_all_time_changed(bool all_time) {
    session_.set_all_time(all_time);
    // With all time chosen the period has no say, so its bar cannot be used until the box is
    // cleared.
    period_bar_->set_usable(!all_time);
    reload();
}

void HistoryView::on_outlays_box(QCheckBox* box, OutlaysBox which, bool checked) {
    if (!session_.choose_outlays(which, checked)) {
        // Outlays are never subtracted from a searched sum: the tick is undone, the choice kept.
        QSignalBlocker quiet(box);
        // Without the blocker, clearing the tick would call this method again with checked =
        // false.
        box->setChecked(false);
        return;
    }
    reload();
}

void HistoryView::update_outlays_boxes() {
    const OutlaysBoxes& shown = session_.outlays_boxes();
    for (auto [box, checked] : {std::pair{outlays_paid_cb_, shown.paid_checked},
                                std::pair{outlays_total_cb_, shown.total_checked}}) {
        // The boxes show the session's state here and make no choice. Unblocked, a changed tick
        // would run on_outlays_box, which reloads, and a reload calls this method again.
        QSignalBlocker quiet(box);
        box->setChecked(checked);
        box->setEnabled(shown.usable);
    }
}

void HistoryView::reset_filters() {
    {
        // Clearing the field and the box would each send a signal leading to its own reload. Both
        // are kept quiet, and the session is told once, by its reset_filters below.
        QSignalBlocker quiet_search(search_field_);
        QSignalBlocker quiet_box(all_time_cb_);
        search_field_->clear();
        all_time_cb_->setChecked(false);
    }
    // A pause begun by earlier typing may still be running and would cause a second reload.
    search_timer_->stop();
    session_.reset_filters(now());
    // The box's toggled signal was blocked, so on_all_time_changed did not run and the period bar
    // must be released here.
    period_bar_->set_usable(true);
    period_bar_->set_period(session_.period());
    retranslate();
    // Comes last because it starts the reload, which takes its query from the session as it then
    // stands.
    set_payment_filter("all");
}

void HistoryView::toggle_num_mode() {
    // The new mode shows while it is written; one that is not stored gives way to the stored mode
    // again, and the reason is said (by the main window when the screen is gone by then).
    auto failed = [lang = lang_](const std::string& error) {
        // The language is a captured copy, so the message can be made without the view.
        return qs(phrasebook::get_t("num_mode_not_saved", lang, {{"ex", error}}));
    };
    // The call to toggle_num_mode() switches the session and yields the mode to write. Failure can
    // come twice: at once in the returned result, or later through the callback.
    SaveResult saved =
        save_num_mode_later(config::salary_settings_file(options_.base_dir), session_.toggle_num_mode(),
                            ui::settled_on_ui(
                                this, page_, lang_,
                                [this, failed](const std::string& error) {
                                    // An empty error means that the mode was stored, and there is
                                    // nothing to undo.
                                    if (!error.empty()) show_stored_num_mode(failed(error));
                                },
                                failed));
    // Refused at once: the method leaves before the reload below, since show_stored_num_mode does
    // its own when one is needed.
    if (!saved.ok)
        return show_stored_num_mode(
            failed(saved.failure ? database::failure_reason(saved.failure, lang_) : saved.message));
    retranslate();
    reload();
}

void HistoryView::show_stored_num_mode(const QString& why) {
    // The file is read again instead of the mode being switched back. After two quick toggles the
    // session may already be in the stored mode; switching would then take it away from the file,
    // while the comparison leaves it and skips the reload.
    const std::string stored =
        num_mode_of(load_history_settings(config::salary_settings_file(options_.base_dir)));
    if (stored != session_.num_mode()) {
        session_.set_num_mode(stored);
        retranslate();
        reload();
    }
    ui::show_notice(page_, why, c::RED_700.q(), 10000);
}

// ---- Reload ----------------------------------------------------------------------------------

void HistoryView::reload() {
    // The returned value carries the query and identifies this reload: is_current() is asked with
    // it, so that an answer overtaken by a newer reload can be told apart.
    const HistorySession::Reload reload = session_.begin_reload(now());
    update_outlays_boxes();
    loading_delay_->start();
    // The work runs away from the UI thread, so it captures copies of the stores, the query and
    // the directory and not the view.
    std::filesystem::path data_dir = options_.data_dir;
    // The shown pager belongs to the list being replaced: it waits for the new first page.
    update_pager();
    // A read that did not get through to the server is told, then made again until it does: the
    // list and the cards show the store once the server answers.
    ui::run_read(
        this,
        [stores = stores_, query = reload.query, data_dir] {
            try {
                // Only CommitUnknown is swallowed here. Another exception leaves the function
                // before the page is read.
                casestore::init_casestore(stores.history(), false, casestore::FigureWork::behind);
            } catch (const database::CommitUnknown&) {
                // The program's own set-up, left unknown: made again by the next call; the list is
                // a read of its own and is told as one.
            }
            // A reload always reads page 1: under new filters the page shown before may not exist.
            return load_history_page(stores, query, 1, data_dir);
        },
        [this, reload](ui::WorkResult<HistoryPageLoad> result) {
            if (!result.ok()) {
                // The session learns of the failure before update_pager() redraws the pager from
                // it. The totals are not asked for, so the loading sign, which they would
                // otherwise take down, is removed here.
                session_.reload_page_failed(reload);
                loading_delay_->stop();
                loading_->hide();
                update_pager();
                tell_reload_failed(ui::failure_reason(result, lang_));
                return;
            }
            ui::clear_read_failed(read_failed_);
            // The aggregates are read while the page is painted. They wait for the page's read:
            // a local block holds its file, so read beside it they could hold up the page.
            read_totals(reload);
            // The page is moved into the session, so result.value must not be used after this.
            session_.apply_reload_page(reload, std::move(*result.value));
            update_pagination();
            emit page_shown();
        },
        [this, reload] { return session_.is_current(reload); });
}

void HistoryView::tell_reload_failed(const std::string& error) {
    console::line("[HISTORY] reload failed: ", error);
    const QString told = qs(phrasebook::get_t("error_history_load", lang_, {{"error", error}}));
    ui::show_notice(page_, told, c::RED_700.q());
    // Held over the list while the read is made again: the list and the cards are not the store's.
    ui::tell_read_failed(read_failed_, told);
    // Listeners get the bare reason, not the translated sentence shown on the screen.
    emit reload_failed(qs(error));
}

void HistoryView::tell_sums_moving() {
    ui::show_notice(page_, qs(phrasebook::get_t("history_sums_moving", lang_)), c::AMBER_700.q());
}

// The second half of a reload, started once its page has been read and bound to the same reload.
// It also ends the loading sign that reload() started.
void HistoryView::read_totals(const HistorySession::Reload& reload) {
    for (const auto& [key, card] : cards_) card->set_loading(true);
    ui::run_read(
        this, [stores = stores_, query = reload.query] { return load_history_totals(stores, query); },
        [this, reload](ui::WorkResult<HistoryTotalsLoad> result) {
            loading_delay_->stop();
            loading_->hide();
            for (const auto& [key, card] : cards_) card->set_loading(false);
            if (!result.ok()) {
                // The page already shown stays; only the cards are redrawn, from what the session
                // holds after the failure.
                session_.totals_failed(reload);
                update_cards();
                tell_reload_failed(ui::failure_reason(result, lang_));
                return;
            }
            ui::clear_read_failed(read_failed_);
            session_.apply_totals(reload, *result.value, security_.hidden_keys);
            show_totals();
            // Said after the sums are on the cards: they are shown all the same, and the notice
            // qualifies them.
            if (result.value->sums.moved) tell_sums_moving();
            // page_shown comes when the rows are in place, reloaded only when the sums are too;
            // code that needs the totals must wait for this one.
            emit reloaded();
        },
        [this, reload] { return session_.is_current(reload); });
}

// Turns to another page of the same list. The totals are not read again, as they do not depend on
// the page.
void HistoryView::show_page(int page) {
    std::optional<HistorySession::PageRead> read = session_.begin_page(page);
    if (!read) return;  // the list shown is being replaced
    std::filesystem::path data_dir = options_.data_dir;
    // A page that did not get through is said over the list and read again until it does.
    ui::run_read(
        this,
        [stores = stores_, query = read->query, request = read->request, data_dir] {
            return load_history_page(stores, query, request, data_dir);
        },
        [this, read = *read](ui::WorkResult<HistoryPageLoad> result) {
            // Asked before the result is looked at, so a page that is no longer wanted leaves no
            // error message either.
            if (!session_.is_current(read)) return;
            if (!result.ok()) {
                // The console gets the raw error, the user the reason in the screen's language.
                console::line("[HISTORY] page not read: ", result.error);
                const QString told = qs(phrasebook::get_t("error_history_load", lang_,
                                                          {{"error", ui::failure_reason(result, lang_)}}));
                ui::show_notice(page_, told, c::RED_700.q());
                ui::tell_read_failed(read_failed_, told);
                return;
            }
            ui::clear_read_failed(read_failed_);
            session_.apply_page(read, std::move(*result.value));
            update_pagination();
            emit page_shown();
        },
        [this, read = *read] { return session_.is_current(read); });
}

// Runs after apply_totals, since the pager, the cards and both report buttons are drawn from the
// session.
void HistoryView::show_totals() {
    update_pager();
    update_cards();
    const ReportButtons& buttons = session_.report_buttons();
    report_btn_->setVisible(buttons.report_visible);
    send_report_btn_->setVisible(buttons.send_visible);
}

// The session decides what a hidden card shows, which is why it is given the hidden keys. Each key
// it returns must have a card in CARDS, or at() throws.
void HistoryView::update_cards() {
    for (const auto& [key, text] : session_.card_values(security_.hidden_keys))
        cards_.at(key)->set_value(qs(text));
}

}  // namespace casebook
