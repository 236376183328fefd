// The laboratory screen's widgets; the rules and the store work are bench_core's.
#include "benchroom/view/benchroom_view.h"

#include <QAbstractItemDelegate>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>
#include <QValidator>
#include <algorithm>
#include <map>
#include <utility>

#include "benchroom/view/price_list_model.h"
#include "benchroom_data/benchroom_data.h"
#include "casestore/casestore.h"
#include "config/config.h"
#include "config/console.h"
#include "database/queries.h"
#include "formats/formats.h"
#include "phrasebook/phrasebook.h"
#include "printwork/printwork.h"
#include "ui/cell_actions.h"
#include "ui/confirm_dialog.h"
#include "ui/icons.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/palette.h"
#include "ui/read_road.h"
#include "ui/row_table.h"
#include "ui/styles.h"
#include "ui/widgets.h"
#include "ui/write_road.h"
#include "vaultkeeper/settings.h"

namespace benchroom {

namespace chr = std::chrono;
namespace c = ui::color;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& q) { return q.toStdString(); }

// The widgets of an agenda card that Tab stops on, in the order it goes through them.
QList<QWidget*> focus_stops(QWidget* card) {
    QList<QWidget*> stops;
    if (!card) return stops;
    for (const char* name : {"card_expand", "card_edit", "card_sheet"})
        if (auto* stop = card->findChild<QWidget*>(name)) stops << stop;
    return stops;
}

chr::year_month_day local_today() {
    auto now = chr::system_clock::to_time_t(chr::system_clock::now());
    std::tm tm{};
    localtime_r(&now, &tm);
    return chr::year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday;
}

// A template stage's quantity as read_stage_qty reads it. Keys other than digits are not taken; a text
// of digits that does not read stays, for the hint to say so.
class StageQtyValidator : public QValidator {
  public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override {
        if (input.size() > 9) return Invalid;
        for (QChar c : input)
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return Invalid;
        return read_stage_qty(input.toStdString()) ? Acceptable : Intermediate;
    }
};

// Empties `layout` with its nested layouts. Called only from worker results and from controls
// outside the layout, so the widgets can go at once.
void clear_layout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QLayout* inner = item->layout()) clear_layout(inner);
        delete item->widget();
        delete item;
    }
}

// The price column's cell editor. A typed price that is no number is refused by the grid's rows
// (the cell keeps its text and the notice names it), as the clinics' price grids refuse it; such an
// editor is not closed when the focus leaves it (a click on SAVE takes the focus before the button
// acts), so the save meets it and refuses it by name instead of storing the old price.
class PriceDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

  protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::FocusOut) {
            auto* line = qobject_cast<QLineEdit*>(object);
            if (line && !is_price_text(s(line->text()))) return false;
        }
        return QStyledItemDelegate::eventFilter(object, event);
    }
};

QString column_text(const database::Row& row, const char* name, const char* fallback = "") {
    if (!row.has(name)) return fallback;
    const auto& v = row[name];
    if (v.is_null()) return {};
    if (v.is_text()) return q(v.as_text());
    if (v.is_int()) return QString::number(v.as_int());
    return QString::number(v.as_real());
}

// The outcome of writing a work sheet on a worker: the path, or the error and whether a viewer
// holds the file open.
struct SheetResult {
    std::optional<std::string> path;
    std::string error;
    bool locked = false;
};

}  // namespace

BenchroomView::BenchroomView(ui::Page* page, const ui::ScreenContext& context, QWidget* parent)
    : QWidget(parent),
      page_(page),
      context_(context),
      stores_(context.stores()),
      clock_(local_today),
      day_(local_today()) {
    setObjectName("benchroom");
    auto* layout = new QVBoxLayout(this);
    // What stands until the first read got through: the loading text and, once it failed, why and
    // the way back.
    auto* waiting = new QWidget(this);
    auto* waiting_column = new QVBoxLayout(waiting);
    waiting_column->setContentsMargins(0, 0, 0, 0);
    auto* loading = ui::text_label(q(phrasebook::get_t("loading_text", context.profile().language)), 14,
                                   false, c::BLUE_GREY_600.q());
    loading->setObjectName("benchroom_loading");
    loading->setWordWrap(true);
    waiting_column->addWidget(loading);
    layout->addWidget(waiting);
    // The language is the profile's as the shell read it; the roster is the screen's own list and
    // is read as stored now (another workstation may have changed it since).
    const std::string lang = context_.profile().language;
    // The way back while the first read fails (the server may be away a while): shown with the
    // failure, with the keyboard on it.
    auto* leave = ui::flat_button(q(phrasebook::get_t("tooltip_back", lang.empty() ? "uk" : lang)));
    leave->setObjectName("loading_back_btn");
    leave->setAutoDefault(true);  // Enter presses it as Space does
    leave->hide();
    connect(leave, &QPushButton::clicked, this, [this] { page_->go("/"); });
    waiting_column->addWidget(leave, 0, Qt::AlignLeft);
    waiting_column->addStretch(1);
    // A read that did not get through to the server is said in place of the screen and made again
    // until it does: the screen is built then.
    ui::run_read(
        this,
        [stores = stores_] {
            benchroom_data::init_laboratory_db(stores.main());
            return read_roster(stores);
        },
        [this, waiting, loading, leave,
         lang = lang.empty() ? std::string("uk") : lang](ui::WorkResult<std::vector<std::string>> r) {
            // The keyboard of the window (not a dialog's) is the screen's while it stands in front.
            QWidget* focus = QApplication::focusWidget();
            const bool had_keyboard =
                page_->top_view() == this && (!focus || isAncestorOf(focus) || focus->window() == window());
            if (!r.ok()) {
                console::line("Помилка завантаження лабораторії: ", r.error);
                loading->setText(q(
                    phrasebook::get_t("benchroom_load_error", lang, {{"ex", ui::failure_reason(r, lang)}})));
                loading->setStyleSheet(loading->styleSheet() +
                                       QString("color:%1;").arg(c::RED_700.q().name()));
                leave->show();
                if (had_keyboard) leave->setFocus(Qt::OtherFocusReason);
                emit settled();
                return;
            }
            lang_ = lang;
            roster_ = std::move(*r.value);
            // The view that stood while the read was made goes; the keyboard on it goes on into the
            // screen, on its own way back.
            const bool on_leave = leave->hasFocus();
            delete waiting;
            start();
            if (on_leave)
                if (auto* back = findChild<QWidget*>("back_btn")) back->setFocus(Qt::OtherFocusReason);
        });
}

QString BenchroomView::t(const char* key) const { return q(phrasebook::get_t(key, lang_)); }

void BenchroomView::notice(const QString& text, const QColor& color) { ui::show_notice(page_, text, color); }

void BenchroomView::tell_unknown_outcome(const std::string& reason) {
    // Whether the write is stored is asked of the store until it answers; the write's end follows.
    notice(q(reason), c::RED_700.q());
}

QString BenchroomView::failure(const char* failed_key, const std::string& error) const {
    return q(phrasebook::get_t("error_generic", lang_,
                               {{"ex", phrasebook::get_t(failed_key, lang_, {{"ex", error}})}}));
}

void BenchroomView::start() {
    // The header: the way back to the editor and the screen's title.
    auto* header = new QWidget(this);
    header->setObjectName("benchroom_header");
    auto* h = new QHBoxLayout(header);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(10);
    auto* back = ui::icon_button("ARROW_BACK_ROUNDED", c::BLUE_900.q(), t("tooltip_back"), 24);
    back->setObjectName("back_btn");
    connect(back, &QToolButton::clicked, this, [this] { page_->go("/"); });
    h->addWidget(back);
    h->addWidget(ui::icon_label("SCIENCE_ROUNDED", c::BLUE_900.q(), 28));
    auto* title = ui::text_label(t("btn_laboratory"), 22, true, c::BLUE_900.q());
    title->setObjectName("benchroom_title");
    h->addWidget(title);
    h->addStretch(1);
    layout()->addWidget(header);

    tabs_ = new QTabWidget(this);
    tabs_->setObjectName("benchroom_tabs");
    tabs_->setAccessibleName(t("btn_laboratory"));
    tab_dashboard_ = new QWidget;
    dashboard_layout_ = new QVBoxLayout(tab_dashboard_);
    tab_prices_ = new QWidget;
    // The price grid's "Add row" ends the tab: it stays clear of the notices at the bottom.
    auto* prices_column = new QVBoxLayout(tab_prices_);
    const QMargins around = prices_column->contentsMargins();
    prices_column->setContentsMargins(around.left(), around.top(), around.right(), ui::kNoticeBand);
    tab_templates_ = new QWidget;
    new QVBoxLayout(tab_templates_);
    tabs_->addTab(tab_dashboard_, ui::mnemonic_free(t("tab_dashboard")));
    tabs_->addTab(tab_prices_, ui::mnemonic_free(t("tab_tech_prices")));
    tabs_->addTab(tab_templates_, ui::mnemonic_free(t("tab_templates")));
    layout()->addWidget(tabs_);
    page_->on_keyboard = [this](const QKeyEvent& e) { on_key(e); };
    build_prices();
    build_templates();
    render_dashboard();
}

// ---------------------------------------------------------------------------------------------
// Dashboard

void BenchroomView::show_day(chr::year_month_day day) {
    day_ = day;
    if (tabs_) render_dashboard();
}

void BenchroomView::render_dashboard() {
    const int gen = dashboard_gen_.next();
    const std::string date_str = day_text(day_);
    ui::run_read(
        this, [stores = stores_, date_str] { return fetch_agenda(stores, date_str); },
        [this, gen](ui::WorkResult<AgendaRead> r) {
            if (!r.ok()) {
                // No columns of zeros: the day's header and why its agenda is not shown; the read is
                // made again until it gets through.
                console::line("Помилка БД: ", r.error);
                overdue_ = OverdueColumn{};
                clear_layout(dashboard_layout_);
                dashboard_layout_->addWidget(build_header());
                QLabel* why = ui::read_failed_label();
                ui::tell_read_failed(why, failure("agenda_read_failed", ui::failure_reason(r, lang_)));
                dashboard_layout_->addWidget(why);
                dashboard_layout_->addStretch(1);
                emit settled();
                return;
            }
            const AgendaRead read = std::move(*r.value);
            internal_map_ = read.numbers;
            internal_map_.insert(read.overdue.numbers.begin(), read.overdue.numbers.end());
            Agenda agenda = place_agenda(read.rows, day_);
            // The overdue invoices first, longest waiting first, then the day's own deliveries.
            std::vector<AgendaCard> delivery;
            for (const AgendaRow& row : read.overdue.rows) delivery.push_back(AgendaCard{row, true, false});
            const int overdue_shown = static_cast<int>(delivery.size());
            delivery.insert(delivery.end(), agenda.delivery.begin(), agenda.delivery.end());
            const long long left = std::max(0LL, read.overdue_total - overdue_shown);
            clear_layout(dashboard_layout_);
            dashboard_layout_->addWidget(build_header());
            auto* row = new QWidget;
            row->setObjectName("agenda_columns");
            auto* h = new QHBoxLayout(row);
            h->setSpacing(15);
            h->addWidget(build_column("col_received", "move_to_inbox", c::GREEN_700.q(), agenda.received));
            h->addWidget(build_column("col_tryin", "rule", c::AMBER_700.q(), agenda.tryin));
            QWidget* column = build_column("col_delivery", "outbox", c::RED_700.q(), delivery, left);
            h->addWidget(column);
            dashboard_layout_->addWidget(row, 1);
            overdue_ = OverdueColumn{};
            overdue_.scroll = column->findChild<QScrollArea*>();
            overdue_.list = column->findChild<QVBoxLayout*>("col_delivery_list");
            overdue_.more = column->findChild<QLabel*>("col_delivery_not_shown");
            overdue_.shown = overdue_shown;
            overdue_.left = left;
            overdue_.next = read.overdue.next;
            overdue_.generation = gen;
            if (overdue_.scroll && overdue_.next) {
                QScrollBar* bar = overdue_.scroll->verticalScrollBar();
                connect(bar, &QScrollBar::valueChanged, this, [this] { load_more_overdue(); });
                connect(bar, &QScrollBar::rangeChanged, this, [this] { load_more_overdue(); });
                // The keyboard reads on as the mouse does: Tab onto the last overdue card read (or
                // past it) brings the next screenful, which takes its place in the Tab order.
                connect(qApp, &QApplication::focusChanged, overdue_.scroll, [this](QWidget*, QWidget* now) {
                    if (!now || !overdue_.list || !overdue_.list->parentWidget() ||
                        !overdue_.list->parentWidget()->isAncestorOf(now))
                        return;
                    QWidget* card = now;
                    while (card && card->parentWidget() != overdue_.list->parentWidget())
                        card = card->parentWidget();
                    if (card && overdue_.list->indexOf(card) >= overdue_.shown - 1) load_more_overdue(true);
                });
            }
            emit settled();
        },
        [this, gen] { return dashboard_gen_.is_current(gen); });  // a newer day was chosen meanwhile
}

void BenchroomView::load_more_overdue(bool reached_by_keyboard) {
    if (!overdue_.next || overdue_.loading || !overdue_.scroll || !overdue_.list || !overdue_.more) return;
    if (!dashboard_gen_.is_current(overdue_.generation)) return;
    // Scrolled down to the "+N" under the cards read so far (or the cards do not fill the column).
    QWidget* viewport = overdue_.scroll->viewport();
    if (!reached_by_keyboard && overdue_.more->mapTo(viewport, QPoint(0, 0)).y() >= viewport->height())
        return;
    overdue_.loading = true;
    const int gen = overdue_.generation;
    // A page that did not get through is said where it would stand and read again until it does;
    // no second read of it starts meanwhile.
    ui::run_read(
        this,
        [stores = stores_, date_str = day_text(day_), after = overdue_.next] {
            return fetch_overdue(stores, date_str, after);
        },
        [this, gen](ui::WorkResult<OverduePage> r) {
            if (!dashboard_gen_.is_current(gen) || gen != overdue_.generation || !overdue_.list) return;
            overdue_.loading = ui::read_goes_on(r);
            if (!r.ok()) {
                console::line("Помилка БД: ", r.error);
                const QString told = failure("bench_overdue_read_failed", ui::failure_reason(r, lang_));
                if (!overdue_.unread) {
                    overdue_.unread = ui::read_failed_label();
                    overdue_.list->insertWidget(overdue_.shown, overdue_.unread);
                }
                ui::tell_read_failed(overdue_.unread, told);
                notice(told, c::RED_700.q());
                emit settled();
                return;
            }
            if (overdue_.unread) delete overdue_.unread.data();
            internal_map_.insert(r.value->numbers.begin(), r.value->numbers.end());
            // Tab goes from the last card read on to the new ones, in the order they stand, and then
            // to the day's own deliveries under them.
            QLayoutItem* last_read = overdue_.shown > 0 ? overdue_.list->itemAt(overdue_.shown - 1) : nullptr;
            const QList<QWidget*> stops = focus_stops(last_read ? last_read->widget() : nullptr);
            QWidget* before = stops.isEmpty() ? nullptr : stops.last();
            for (const AgendaRow& row : r.value->rows) {
                QWidget* card = build_card(AgendaCard{row, true, false});
                overdue_.list->insertWidget(overdue_.shown++, card);
                for (QWidget* stop : focus_stops(card)) {
                    if (before) QWidget::setTabOrder(before, stop);
                    before = stop;
                }
                card->show();  // now, not a turn later: the column is laid out once, below
            }
            // The column grows to hold them before anything is drawn or read (a screen reader asking
            // where the focused card stands), not squeezed into its old height for a turn.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            overdue_.left = std::max(0LL, overdue_.left - static_cast<long long>(r.value->rows.size()));
            overdue_.next = r.value->next;
            if (overdue_.more) {
                overdue_.more->setText("+" + QString::number(overdue_.left));
                overdue_.more->setVisible(overdue_.next.has_value() && overdue_.left > 0);
            }
            emit settled();
            // Still near the end (a tall window): the next page at once.
            QMetaObject::invokeMethod(
                this, [this] { load_more_overdue(); }, Qt::QueuedConnection);
        },
        [this, gen] { return dashboard_gen_.is_current(gen) && gen == overdue_.generation; });
}

QWidget* BenchroomView::build_header() {
    auto* header = new QWidget;
    header->setObjectName("dashboard_header");
    auto* h = new QHBoxLayout(header);
    h->setSpacing(4);
    h->addStretch();
    auto step = [&](const char* name, const QString& icon, const QColor& color, const QString& tip,
                    int days) {
        auto* b = ui::icon_button(icon, color, tip, 24);
        b->setObjectName(name);
        // The day arrows have no tooltip: their name says where they go.
        if (tip.isEmpty()) b->setAccessibleName(t(name));
        connect(b, &QToolButton::clicked, this,
                [this, days] { show_day(chr::year_month_day{chr::sys_days{day_} + chr::days{days}}); });
        h->addWidget(b);
    };
    step("prev_week", "keyboard_double_arrow_left", c::BLUE_GREY_400.q(), t("tooltip_prev_week"), -7);
    step("prev_day", "chevron_left", c::BLUE_GREY_700.q(), {}, -1);
    const auto& names = phrasebook::get_list("week_days_short", lang_);
    const auto& months = phrasebook::get_list("months_short", lang_);
    const auto week = week_of(day_);
    const chr::year_month_day current = clock_();
    for (int i = 0; i < 7; ++i) {
        const auto d = week[i];
        const bool selected = d == day_, today = d == current;
        const QColor color = selected ? c::BLUE_900.q() : today ? c::ORANGE_700.q() : c::BLUE_GREY_600.q();
        auto* b = new QPushButton(q(names.at(i)) + "\n" + QString::number(static_cast<unsigned>(d.day())) +
                                  " " + q(months.at(static_cast<unsigned>(d.month()) - 1)));
        b->setObjectName(QString("day_%1").arg(i));
        b->setProperty("selected", selected);
        b->setProperty("today", today);
        b->setFixedSize(65, 45);
        b->setStyleSheet(
            QString("QPushButton{color:%1;background:%2;border:%3;border-radius:8px;font-size:11px;"
                    "font-weight:%4;}")
                .arg(color.name(), selected ? c::BLUE_100.q().name() : "transparent",
                     today ? "1px solid " + c::BLUE_400.q().name() : "none", selected ? "bold" : "normal"));
        connect(b, &QPushButton::clicked, this, [this, d] { show_day(d); });
        h->addWidget(b);
    }
    step("next_day", "chevron_right", c::BLUE_GREY_700.q(), {}, 1);
    step("next_week", "keyboard_double_arrow_right", c::BLUE_GREY_400.q(), t("tooltip_next_week"), 7);
    h->addStretch();
    return header;
}

QWidget* BenchroomView::build_column(const char* key, const QString& icon, const QColor& color,
                                     const std::vector<AgendaCard>& cards, long long not_shown) {
    auto* box = new QFrame;
    box->setObjectName(QString(key));
    box->setMinimumWidth(320);
    box->setStyleSheet(ui::style::box(key, c::WHITE.q(), 12, c::BLUE_GREY_100.q()));
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(10, 10, 10, 10);
    auto* title_row = new QHBoxLayout;
    title_row->addStretch();
    auto* mark = ui::icon_button(icon, color, {}, 20);
    mark->setAccessibleName(t(key));
    title_row->addWidget(mark);
    // The count covers the overdue invoices that were counted but not read.
    auto* title = ui::text_label(
        t(key) + " (" + QString::number(static_cast<long long>(cards.size()) + not_shown) + ")", 15, true,
        color);
    title->setObjectName(QString(key) + "_title");
    title_row->addWidget(title);
    title_row->addStretch();
    v->addLayout(title_row);
    v->addWidget(ui::divider(1, c::BLUE_GREY_50.q()));
    auto* list = new QWidget;
    auto* lv = new QVBoxLayout(list);
    lv->setObjectName(QString(key) + "_list");
    lv->setSpacing(10);
    for (const auto& card : cards) lv->addWidget(build_card(card));
    if (not_shown > 0) {
        auto* more = ui::text_label("+" + QString::number(not_shown), 13, true, c::RED_700.q());
        more->setObjectName(QString(key) + "_not_shown");
        more->setAlignment(Qt::AlignCenter);
        lv->addWidget(more);
    }
    lv->addStretch();
    auto* scroll = new QScrollArea;
    scroll->setAccessibleName(t(key));  // a stop of Tab, named by the column it scrolls
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(list);
    ui::keep_focus_in_view(scroll);
    v->addWidget(scroll, 1);
    return box;
}

QWidget* BenchroomView::build_card(const AgendaCard& card) {
    const auto& row = card.row;
    const long long id = row.has("id") ? row["id"].int_or(0) : 0;
    const bool od = card.overdue;
    auto* frame = new QFrame;
    frame->setObjectName("agenda_card");
    frame->setProperty("invoice_id", id);
    frame->setProperty("overdue", od);
    frame->setStyleSheet(ui::style::box("agenda_card", (od ? c::RED_50 : c::BLUE_50).q(), 8,
                                        (od ? c::RED_400 : c::BLUE_GREY_200).q()));
    auto* v = new QVBoxLayout(frame);
    v->setContentsMargins(10, 8, 10, 8);
    auto found = internal_map_.find(id);
    const QString number = found != internal_map_.end() ? q(found->second) : column_text(row, "invoice_num");
    QString clinic = column_text(row, "clinic");
    clinic.replace('_', ' ');
    auto* head = new QHBoxLayout;
    const QString invoice = "#" + number + " | " + clinic;
    // A reader tells the cards, and the buttons of each, by their invoice; one without a number by
    // its clinic and patient.
    const QString card_name =
        number.isEmpty() ? clinic + " | " + column_text(row, "patient", "N/A") : invoice;
    frame->setAccessibleName(card_name);
    auto* title = ui::text_label(invoice, 11, true, (od ? c::RED_800 : c::BLUE_900).q());
    title->setObjectName("card_title");
    head->addWidget(title);
    if (od) {
        auto* badge = ui::text_label(t("overdue_label") + " " + column_text(row, "date_delivered").left(10),
                                     9, true, c::RED_700.q());
        badge->setObjectName("overdue_badge");
        badge->setStyleSheet(badge->styleSheet() +
                             QString("background:white;border:1px solid %1;border-radius:4px;"
                                     "padding:2px 4px;")
                                 .arg(c::RED_100.q().name()));
        head->addWidget(badge);
    }
    head->addStretch();
    auto* expand = ui::icon_button("expand_more", (od ? c::RED_800 : c::BLUE_900).q(), {}, 20);
    expand->setObjectName("card_expand");
    expand->setAccessibleName(t("btn_details") + " " + card_name);
    head->addWidget(expand);
    v->addLayout(head);
    auto* sub = ui::text_label(t("doctor_label") + ": " + column_text(row, "doctor", "N/A") + "\n" +
                                   t("patient_label") + ": " + column_text(row, "patient", "N/A"),
                               11, false, (od ? c::RED_800 : c::BLUE_GREY_700).q());
    sub->setObjectName("card_subtitle");
    v->addWidget(sub);

    auto* details = new QWidget;
    details->setObjectName("card_details");
    auto* dv = new QVBoxLayout(details);
    dv->setContentsMargins(0, 0, 0, 0);
    dv->addWidget(ui::divider(1));
    const auto entries = work_entries(s(column_text(row, "tech_data")), s(column_text(row, "technician")));
    QStringList lines;
    for (const auto& e : entries) lines << q(work_line(e, s(t("relates_to"))));
    if (lines.isEmpty()) lines << t("technician_label") + ": " + column_text(row, "technician");
    for (const auto& line : lines) {
        auto* l = ui::text_label(line, 11, false, c::BLUE_GREY_600.q());
        l->setObjectName("work_line");
        dv->addWidget(l);
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* edit = ui::icon_button("edit", c::BLUE_600.q(), t("btn_edit"), 20);
    edit->setObjectName("card_edit");
    auto* sheet = ui::icon_button("assignment", c::BROWN_400.q(), t("btn_internal_invoice"), 20);
    sheet->setObjectName("card_sheet");
    edit->setAccessibleName(t("btn_edit") + " " + card_name);
    sheet->setAccessibleName(t("btn_internal_invoice") + " " + card_name);
    buttons->addWidget(edit);
    buttons->addWidget(sheet);
    dv->addLayout(buttons);
    details->setVisible(false);
    v->addWidget(details);
    ui::make_expander(expand, details);
    connect(expand, &QToolButton::clicked, details,
            [details] { details->setVisible(!details->isVisible()); });
    connect(edit, &QToolButton::clicked, this, [this, id] { open_in_editor(id); });
    connect(sheet, &QToolButton::clicked, this, [this, id] { write_sheet(id); });
    if (card.delivered) {
        auto* dim = new QGraphicsOpacityEffect(frame);
        dim->setOpacity(0.5);
        frame->setGraphicsEffect(dim);
    }
    return frame;
}

void BenchroomView::open_in_editor(long long id) {
    // Read again until it gets through while the screen stands: the invoice opens then.
    ui::run_read(
        this, [stores = stores_, id] { return editor_handoff(stores, id); },
        [this](ui::WorkResult<std::optional<json>> r) {
            if (!r.ok())
                notice(failure("history_edit_read_failed", ui::failure_reason(r, lang_)), c::RED_700.q());
            else if (*r.value) {
                page_->edit_invoice_data = **r.value;
                page_->go("/");
                return;  // this view is gone with the route change
            }
            emit settled();
        });
}

void BenchroomView::write_sheet(long long id) {
    // The store's data is a read: one that did not get through is told as such and made again
    // until it does (while the screen stands); the sheet is written then.
    ui::run_read(
        this,
        [stores = stores_, id, lang = lang_] {
            SheetResult r;
            try {
                // The laboratory as stored now: another workstation may have changed it.
                r.path = write_work_sheet(stores, id, lang, database::read_my_info(stores.main()));
            } catch (const printwork::OutputError& e) {
                r.error = database::failure_reason(e, lang);
                r.locked = e.locked();
            } catch (const database::DatabaseError&) {
                throw;  // the store's: told below as a read
            } catch (const database::RemoteError&) {
                throw;
            } catch (const std::exception& e) {
                r.error = database::failure_reason(e, lang);
            }
            return r;
        },
        [this](ui::WorkResult<SheetResult> r) {
            const SheetResult res =
                r.ok() ? *r.value
                       : SheetResult{std::nullopt,
                                     phrasebook::get_t("sheet_data_read_failed", lang_,
                                                       {{"ex", ui::failure_reason(r, lang_)}}),
                                     false};
            if (res.locked) {
                notice(t("close_pdf_warning"), c::RED_600.q());
            } else if (!res.error.empty()) {
                console::line("PDF creation error: ", res.error);
                notice(q(phrasebook::get_t("pdf_create_error", lang_, {{"e", res.error}})), c::RED_600.q());
            } else if (res.path) {
                // The viewer is started, never waited for; the sheet is written, so a failure to show
                // it says where it is.
                const std::string path = *res.path;
                return ui::open_document(this, path, [this, path](config::OpenResult opened) {
                    if (!opened.ok)
                        notice(q(phrasebook::get_t("document_not_opened", lang_,
                                                   {{"ex", opened.message}, {"path", path}})),
                               c::ORANGE_800.q());
                    emit settled();
                });
            }
            emit settled();
        });
}

// ---------------------------------------------------------------------------------------------
// Prices

void BenchroomView::build_prices() {
    auto* layout = tab_prices_->layout();
    clear_layout(layout);
    auto* top = new QHBoxLayout;
    tech_dd_ = new ui::Dropdown({});
    tech_dd_->setObjectName("tech_dd");
    // No caption stands above it: it reads as one, and so does its open list.
    tech_dd_->combo()->setAccessibleName(t("select_technician"));
    ui::Options options;
    for (const auto& n : roster_) options.emplace_back(q(n), q(n));
    if (options.empty()) options.emplace_back(QString(), t("no_technicians"));
    tech_dd_->set_options(options);
    tech_dd_->set_value(options.front().first);
    top->addWidget(tech_dd_, 1);
    auto* add = ui::icon_button("add_circle", c::BLUE_400.q(), t("add_tech_title"), 30);
    add->setObjectName("btn_add_tech");
    auto* rename = ui::icon_button("edit", c::BLUE_400.q(), t("rename_tech_title"), 25);
    rename->setObjectName("btn_rename_tech");
    auto* del = ui::icon_button("delete_forever", c::RED_400.q(), t("delete_btn"), 25);
    del->setObjectName("btn_delete_tech");
    save_prices_btn_ = ui::primary_button(t("save").toUpper(), "save");
    save_prices_btn_->setObjectName("btn_save_prices");
    for (QWidget* w : {static_cast<QWidget*>(add), static_cast<QWidget*>(rename), static_cast<QWidget*>(del),
                       static_cast<QWidget*>(save_prices_btn_)})
        top->addWidget(w);
    static_cast<QVBoxLayout*>(layout)->addLayout(top);
    // Only now, in the tab: a widget without a parent that is shown is a window of its own, which
    // a window manager would map and give the keyboard to for the moment it lives.
    rename->setVisible(!roster_.empty());
    del->setVisible(!roster_.empty());
    // The technician's own actions name the technician shown.
    auto name_actions = [this, rename, del] {
        for (QToolButton* b : {rename, del})
            b->setAccessibleName(ui::row_action_name(lang_, b->toolTip(), tech_dd_->combo()->currentText()));
    };
    connect(tech_dd_->combo(), &QComboBox::currentTextChanged, this, name_actions);
    name_actions();
    grid_ = new QTableView;
    grid_->setObjectName("price_grid");
    grid_->setAccessibleName(t("tab_tech_prices"));
    prices_ = new PriceListModel(grid_);
    prices_->set_heads({t("col_id"), t("col_tech_process"), t("col_price")});
    grid_->setModel(prices_);
    grid_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    grid_->verticalHeader()->hide();
    grid_->setItemDelegateForColumn(PriceListModel::PRICE_COLUMN, new PriceDelegate(grid_));
    connect(prices_, &PriceListModel::price_refused, this, [this](const QString& text) {
        notice(q(phrasebook::get_t("clinicdesk_price_refused", lang_, {{"price", s(text)}})), c::RED_700.q());
    });
    grid_->setEnabled(false);
    prices_read_failed_ = ui::read_failed_label();
    layout->addWidget(prices_read_failed_);
    // Tab moves on to "Add row" and SAVE past the last cell; a refused price stays open.
    ui::let_focus_go(grid_,
                     [this](QWidget* editor, const QModelIndex& at) { return write_edit(editor, at); });
    layout->addWidget(grid_);
    auto* add_row = ui::flat_button(t("btn_add_row"));
    add_row->setObjectName("btn_add_row");
    layout->addWidget(add_row);
    connect(add_row, &QPushButton::clicked, prices_, &PriceListModel::append_row);
    connect(tech_dd_, &ui::Dropdown::selected, this, [this](const QString& key) { load_prices_of(key); });
    connect(add, &QToolButton::clicked, this, [this] { roster_dialog("add"); });
    connect(rename, &QToolButton::clicked, this, [this] { roster_dialog("rename"); });
    connect(del, &QToolButton::clicked, this, [this] { roster_dialog("delete"); });
    connect(save_prices_btn_, &QPushButton::clicked, this, [this] { save_prices_clicked(); });
    grid_state_ = GridState::none;
    loaded_for_.reset();
    if (!roster_.empty()) load_prices_of(tech_dd_->value());
}

void BenchroomView::load_prices_of(const QString& tech) {
    if (tech.isEmpty()) return;
    const int gen = prices_gen_.next();
    grid_state_ = GridState::pending;
    loaded_for_.reset();
    grid_->setEnabled(false);
    const std::string name = s(tech);
    ui::run_read(
        this, [stores = stores_, name] { return load_prices(stores, name); },
        [this, name](ui::WorkResult<std::vector<std::pair<database::Value, database::Value>>> r) {
            if (!r.ok()) {
                // Another technician's rows must not pass for these: none are shown, and why.
                console::line("Помилка завантаження прайсів: ", r.error);
                grid_state_ = GridState::failed;
                prices_->set_rows({});
                ui::tell_read_failed(prices_read_failed_,
                                     failure("tech_prices_unread", ui::failure_reason(r, lang_)));
            } else {
                ui::clear_read_failed(prices_read_failed_);
                loaded_prices_ = *r.value;
                prices_->set_rows(price_rows(*r.value));
                grid_state_ = GridState::loaded;
                loaded_for_ = name;
                grid_->setEnabled(true);
            }
            emit settled();
        },
        [this, gen] { return prices_gen_.is_current(gen); });  // another technician was chosen meanwhile
}

void BenchroomView::on_key(const QKeyEvent& e) {
    if (e.type() != QEvent::KeyPress || !(e.modifiers() & (Qt::ControlModifier | Qt::MetaModifier))) return;
    const QString key = e.text().toLower();
    if (e.key() != Qt::Key_V && key != "v" && key != QString::fromUtf8("м")) return;
    if (tabs_->currentWidget() != tab_prices_ || !grid_ ||
        grid_->currentIndex().column() != PriceListModel::PROCESS_COLUMN)
        return;
    const QString text = QApplication::clipboard()->text();
    if (text.isEmpty() || !text.contains('\t')) return;
    // An open cell editor would take the whole block in as its text and write it back when it
    // closes: close it first without keeping its text.
    if (QWidget* editor = grid_->indexWidget(grid_->currentIndex()))
        emit grid_->itemDelegate()->closeEditor(editor, QAbstractItemDelegate::NoHint);
    paste_block(text);
}

void BenchroomView::paste_block(const QString& text) {
    const int start = grid_->currentIndex().row();
    if (start < 0 || grid_state_ != GridState::loaded) return;
    prices_->paste(start, s(text));
}

bool BenchroomView::commit_open_edit() {
    const QModelIndex at = grid_->currentIndex();
    QWidget* editor = at.isValid() ? grid_->indexWidget(at) : nullptr;
    if (!editor) return true;
    if (!write_edit(editor, at)) {
        editor->setFocus();
        return false;
    }
    emit grid_->itemDelegateForIndex(at)->closeEditor(editor, QAbstractItemDelegate::NoHint);
    return true;
}

bool BenchroomView::write_edit(QWidget* editor, const QModelIndex& at) {
    bool refused = false;
    const auto watch = connect(prices_, &PriceListModel::price_refused, this, [&refused] { refused = true; });
    grid_->itemDelegateForIndex(at)->setModelData(editor, prices_, at);
    disconnect(watch);
    return !refused;
}

void BenchroomView::save_prices_clicked() {
    if (is_saving_) return;
    const std::string tech = s(tech_dd_->value());
    // The grid must hold the stored list of the technician the save is for.
    if (grid_state_ != GridState::loaded || !loaded_for_ || *loaded_for_ != tech) {
        notice(t("err_prices_not_loaded"), c::RED_700.q());
        return;
    }
    // A cell still being edited (typed without Enter) is saved with the rest.
    if (!commit_open_edit()) return;
    PricesToSave to_save = prices_to_save(prices_->rows(), loaded_prices_);
    if (to_save.refused_row) {
        const std::string why = phrasebook::get_t(
            "clinicdesk_bad_price", lang_,
            {{"row", std::to_string(*to_save.refused_row)}, {"price", to_save.refused_price}});
        notice(q(phrasebook::get_t("error_generic", lang_, {{"ex", why}})), c::RED_700.q());
        return;
    }
    StoredPrices cells = std::move(to_save.cells);
    is_saving_ = true;
    const QString original = save_prices_btn_->text();
    save_prices_btn_->setEnabled(false);
    save_prices_btn_->setText(t("status_saving"));
    const int gen = prices_gen_.current();
    ui::run_write(
        this,
        [stores = stores_, tech, read = loaded_prices_, cells] {
            return save_price_cells(stores, tech, read, cells);
        },
        [this, original, gen, tech](ui::WorkResult<PricesSave> r) {
            // The grid now stands for the stored list it was saved as or refused by.
            const bool same_grid = prices_gen_.is_current(gen) && loaded_for_ == tech;
            if (r.ok() && !r.value->written) {
                // Another workstation saved this list meanwhile: nothing was written. The grid
                // shows the stored list with the user's edits made again.
                if (same_grid) {
                    prices_->set_rows(rebase_prices(price_rows(loaded_prices_), prices_->rows(),
                                                    price_rows(r.value->stored)));
                    loaded_prices_ = r.value->stored;
                }
                notice(t("bench_prices_changed_elsewhere"), c::RED_700.q());
            } else if (r.ok()) {
                if (same_grid) loaded_prices_ = r.value->stored;
                notice("✅ " + t("save_success_msg"), ui::kNoticeDefault);
                context_.refresh();
            } else {
                notice(ui::write_failure_text(r, lang_,
                                              [this](const QString& why) {
                                                  return failure("bench_prices_save_failed",
                                                                 why.toStdString());
                                              }),
                       ui::kNoticeDefault);
                console::line("ПОМИЛКА ЗБЕРЕЖЕННЯ: ", r.error);
            }
            is_saving_ = false;
            save_prices_btn_->setEnabled(true);
            save_prices_btn_->setText(original);
            emit settled();
        },
        [this](const ui::WorkResult<PricesSave>& r) { tell_unknown_outcome(ui::failure_reason(r, lang_)); });
}

void BenchroomView::roster_dialog(const QString& kind) {
    const std::string old_name = s(tech_dd_->value());
    if (kind != "add" && old_name.empty()) return;
    if (kind == "delete") {
        ui::ConfirmOptions o;
        o.title = t("confirm_delete_title");
        o.text = t("confirm_delete_msg") + " '" + q(old_name) + "'? " + t("undone_warning");
        o.text_px = 13;
        o.text_color = c::RED_700.q();
        o.look = ui::ConfirmOptions::Look::primary;
        o.action_text = t("delete_btn");
        o.cancel_text = t("cancel");
        o.min_width = 0;
        o.name = "roster_dialog_" + kind;
        o.action_name = QStringLiteral("roster_confirm");
        auto* dlg = new ui::ConfirmDialog(o);
        connect(dlg, &ui::ConfirmDialog::confirmed, dlg,
                [this, kind, old_name, dlg] { change_roster(kind, old_name, old_name, dlg); });
        page_->open_dialog(dlg, "benchroom_roster");
        return;
    }
    auto* dlg = new QDialog;
    dlg->setObjectName("roster_dialog_" + kind);
    dlg->setWindowTitle(t(kind == "add" ? "add_tech_title" : "rename_tech_title"));
    ui::style::set_look(dlg, ui::style::look::dialog);
    auto* v = new QVBoxLayout(dlg);
    v->addWidget(ui::text_label(dlg->windowTitle(), 16, true));
    auto* field = new ui::TextField(t(kind == "add" ? "tech_name_label" : "new_name_label"));
    field->setObjectName("tech_name_field");
    if (kind == "rename") field->edit()->setText(q(old_name));
    v->addWidget(field);
    QPushButton* ok = ui::primary_button(t(kind == "add" ? "create_btn" : "rename_btn"));
    ok->setObjectName("roster_confirm");
    auto* cancel = ui::flat_button(t("cancel"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    v->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, dlg, &QDialog::close);
    auto* work = new ui::DialogWork(dlg, ok, cancel);
    auto confirm = [this, kind, old_name, field, dlg, work] {
        if (work->busy()) return;
        const std::string name = formats::trim(s(field->text()));
        const std::string refusal =
            refuse_tech_name(roster_, name, kind == "rename" ? std::optional(old_name) : std::nullopt);
        if (refusal == "-") return;
        if (!refusal.empty()) {
            notice(t(refusal.c_str()), c::RED_700.q());
            return;
        }
        change_roster(kind, old_name, name, dlg);
    };
    // Enter presses `ok`, the dialog's default button (never Cancel), also from the name field.
    connect(ok, &QPushButton::clicked, dlg, confirm);
    page_->open_dialog(dlg, "benchroom_roster");
    field->edit()->setFocus();
}

void BenchroomView::change_roster(const QString& kind, const std::string& old_name, const std::string& name,
                                  QWidget* dialog) {
    // One change at a time: the dialog's action stays busy, with the keyboard, until the store answers.
    QPointer<ui::DialogWork> work = dialog->findChild<ui::DialogWork*>(QString(), Qt::FindDirectChildrenOnly);
    if (work) work->set_busy(true, t(kind == "delete" ? "status_deleting" : "status_saving"));
    QPointer<QWidget> dlg(dialog);
    // The store decides on the roster as stored: a technician added on another workstation since
    // this screen read it stays.
    ui::run_write(
        this,
        [stores = stores_, kind, old_name, name] {
            if (kind == "add") return add_technician(stores, name);
            if (kind == "rename") return rename_technician(stores, old_name, name);
            return delete_technician(stores, old_name);
        },
        [this, old_name, name, kind, dlg, work](ui::WorkResult<RosterChange> r) {
            if (!r.ok()) {
                console::line("Помилка збереження списку техніків: ", r.error);
                notice(ui::write_failure_text(r, lang_,
                                              [this](const QString& why) {
                                                  return failure("bench_roster_save_failed",
                                                                 why.toStdString());
                                              }),
                       c::RED_700.q());
                if (work) work->set_busy(false);
                emit settled();
                return;
            }
            const bool changed = r.value->refused.empty();
            const bool refused = !changed && r.value->refused != "-";
            roster_ = r.value->roster;
            if (refused) {
                // Refused by the stored roster (a name taken on another workstation): the dialog
                // stays for another name.
                notice(t(r.value->refused.c_str()), c::RED_700.q());
                if (work) work->set_busy(false);
            } else if (changed && kind == "delete") {
                // Held: the window's own word on the reload that follows joins it, not replaces it.
                ui::show_held_notice(page_,
                                     q(phrasebook::get_t("bench_tech_deleted", lang_, {{"name", old_name}})),
                                     c::GREEN_700.q());
            }
            // The roster is part of the profile: the window and the other screens read it again.
            if (changed) context_.refresh();
            // The stages' lists take the stored roster either way; a refused change moves none.
            refresh_stage_technicians(changed ? kind : QString("add"), old_name, name);
            build_prices();
            if (changed && kind != "delete" && tech_dd_->value() != q(name)) {
                tech_dd_->set_value(q(name));
                load_prices_of(q(name));
            }
            // The tab was made anew, the control that opened the dialog with it: the keyboard goes
            // back to the one of the same name (the technician box when the roster's last one went),
            // and the dialog closes only now, so nothing that is gone is handed to the keyboard.
            QWidget* opener = tab_prices_->findChild<QWidget*>(QStringLiteral("btn_%1_tech").arg(kind));
            if (!opener || (opener->isHidden() && opener->testAttribute(Qt::WA_WState_ExplicitShowHide)))
                opener = tech_dd_->combo();
            // Made anew in the shown tab, it would be shown a moment later: now, to take the keyboard.
            for (QWidget* w = opener; w && w != tab_prices_; w = w->parentWidget()) w->show();
            if (auto* dialog = qobject_cast<QDialog*>(dlg.data())) {
                ui::return_focus_on_close(dialog, opener);
                if (!refused) dialog->close();
            }
            emit settled();
        },
        [this](const ui::WorkResult<RosterChange>& r) {
            tell_unknown_outcome(ui::failure_reason(r, lang_));
        });
}

// ---------------------------------------------------------------------------------------------
// Templates

void BenchroomView::build_templates() {
    auto* layout = static_cast<QVBoxLayout*>(tab_templates_->layout());
    auto* header = new QHBoxLayout;
    header->addWidget(ui::text_label(t("title_create_template"), 18, true, c::BLUE_900.q()));
    header->addStretch();
    auto* save = ui::primary_button(t("save").toUpper(), "save");
    save->setObjectName("btn_save_template");
    header->addWidget(save);
    layout->addLayout(header);
    service_dd_ = new ui::Dropdown(t("select_work"));
    service_dd_->setObjectName("service_dd");
    layout->addWidget(service_dd_);
    works_read_failed_ = ui::read_failed_label();
    layout->addWidget(works_read_failed_);
    stages_read_failed_ = ui::read_failed_label();
    layout->addWidget(stages_read_failed_);
    auto* stages = new QWidget;
    stages_layout_ = new QVBoxLayout(stages);
    stages_layout_->setSpacing(10);
    layout->addWidget(stages);
    auto* add_stage = ui::flat_button("➕ " + t("btn_add_executor_stage"));
    add_stage->setObjectName("btn_add_stage");
    layout->addWidget(add_stage);
    layout->addWidget(ui::text_label(t("title_saved_templates"), 16, true, c::BLUE_GREY_800.q()));
    templates_table_ = new QTableView;
    templates_table_->setAccessibleName(t("title_saved_templates"));
    templates_ = new ui::TextTableModel(std::vector<ui::ColumnLook>(3), templates_table_);
    templates_->set_heads({t("col_work"), t("col_execution_template"), t("actions")});
    templates_table_->setModel(templates_);
    templates_table_->setObjectName("templates_table");
    templates_table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    templates_table_->verticalHeader()->hide();
    templates_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // A template's edit and delete buttons are its actions cell's actions for assistive tools.
    ui::offer_cell_buttons(templates_table_, 2);
    ui::let_focus_go(templates_table_);
    templates_read_failed_ = ui::read_failed_label();
    layout->addWidget(templates_read_failed_);
    layout->addWidget(templates_table_, 1);
    connect(add_stage, &QPushButton::clicked, this, [this] { add_stage_row(); });
    connect(save, &QPushButton::clicked, this, [this] { save_template_clicked(); });
    add_stage_row();
    // The works offered come from the clinics' price lists: a read that failed is said under the
    // list (never an empty list standing for the store's) and made again until it gets through.
    ui::run_read(
        this, [stores = stores_] { return unique_services(stores); },
        [this](ui::WorkResult<std::vector<std::string>> r) {
            if (!r.ok()) {
                console::line("Помилка читання робіт: ", r.error);
                ui::tell_read_failed(works_read_failed_,
                                     failure("template_works_read_failed", ui::failure_reason(r, lang_)));
                emit settled();
                return;
            }
            ui::clear_read_failed(works_read_failed_);
            ui::Options options;
            for (const auto& sv : *r.value) options.emplace_back(q(sv), q(sv));
            // A template opened for editing meanwhile stays the one edited, in a price list or not.
            const QString keep = service_dd_->value();
            if (!keep.isEmpty() &&
                std::none_of(options.begin(), options.end(), [&](const auto& o) { return o.first == keep; }))
                options.emplace_back(keep, keep);
            service_dd_->set_options(options);
            service_dd_->set_value(keep);
            emit settled();
        });
    reload_templates();
}

void BenchroomView::add_stage_row(const Stage& stage, bool blank) {
    auto* row = new QWidget;
    row->setObjectName("stage_row");
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto* tech = new ui::Dropdown(t("select_technician"));
    tech->setObjectName("stage_tech");
    tech->setFixedWidth(180);
    ui::Options options;
    for (const auto& n : roster_) options.emplace_back(q(n), q(n));
    tech->set_options(options);
    auto* proc = new ui::Dropdown(t("col_tech_process"));
    proc->setObjectName("stage_proc");
    auto* qty = new QLineEdit(blank ? "1" : q(stage_qty_text(stage)));
    // A stored stage's cells go back as stored while its fields show what was read.
    if (!blank) row->setProperty("read_stage", QVariant::fromValue(stage));
    qty->setObjectName("stage_qty");
    qty->setAccessibleName(t("col_qty"));
    qty->setValidator(new StageQtyValidator(qty));
    qty->setFixedWidth(70);
    qty->setAlignment(Qt::AlignCenter);
    // What the field refuses is said beside it, and the save refuses it too: never stored, never 0.
    auto* qty_hint = ui::text_label(t("bench_stage_qty_hint"), 12, false, c::RED_700.q());
    qty_hint->setObjectName("stage_qty_hint");
    // A stored quantity the field shows as read is no typed text: written back as it is.
    const QString as_read = blank ? QString() : qty->text();
    auto show_refusal = [qty, qty_hint, blank, as_read](const QString& text) {
        const bool refused = (blank || text != as_read) && !read_stage_qty(text.toStdString());
        qty_hint->setVisible(refused);
        qty->setAccessibleDescription(refused ? qty_hint->text() : QString());
    };
    connect(qty, &QLineEdit::textChanged, qty_hint, show_refusal);
    show_refusal(qty->text());
    auto* per_tooth = new QCheckBox(t("multiply_per_tooth"));
    per_tooth->setObjectName("stage_per_tooth");
    per_tooth->setChecked(blank || stage.per_tooth);
    auto* remove = ui::icon_button("delete", c::RED_400.q(), t("delete"), 20);
    remove->setObjectName("stage_remove");
    h->addWidget(tech);
    h->addWidget(proc, 1);
    h->addWidget(qty);
    h->addWidget(qty_hint);
    h->addWidget(per_tooth);
    h->addWidget(remove);
    // Tab goes through the row after the rows before it and on to the control that adds rows, not
    // past the tab's end (where a row made later would stand in the window's order).
    QWidget* before = service_dd_->combo();
    for (int i = stages_layout_->count() - 1; i >= 0; --i)
        if (QWidget* other = stages_layout_->itemAt(i)->widget())
            if (auto* last = other->findChild<QWidget*>("stage_remove")) {
                before = last;
                break;
            }
    stages_layout_->addWidget(row);
    for (QWidget* stop :
         {static_cast<QWidget*>(tech->combo()), static_cast<QWidget*>(proc->combo()),
          static_cast<QWidget*>(qty), static_cast<QWidget*>(per_tooth), static_cast<QWidget*>(remove)}) {
        QWidget::setTabOrder(before, stop);
        before = stop;
    }
    if (auto* add = tab_templates_->findChild<QWidget*>("btn_add_stage")) QWidget::setTabOrder(before, add);
    connect(remove, &QToolButton::clicked, this, [this, row] { remove_stage_row(row); });
    for (QComboBox* box : {tech->combo(), proc->combo()})
        connect(box, &QComboBox::currentTextChanged, this, [this] { name_stage_rows(); });
    connect(tech, &ui::Dropdown::selected, this,
            [this, row](const QString& key) { load_stage_processes(row, key, {}); });
    if (!blank && !stage.tech.empty()) {
        if (tech->value().isEmpty() && !roster_.empty()) tech->set_value(q(stage.tech));
        if (tech->value() != q(stage.tech)) {  // a technician no longer in the roster
            options.emplace_back(q(stage.tech), q(stage.tech));
            tech->set_options(options);
            tech->set_value(q(stage.tech));
        }
        load_stage_processes(row, q(stage.tech), q(stage.proc));
    }
    name_stage_rows();
}

void BenchroomView::name_stage_rows() {
    // A row reads as its technician and process, a row without them as its number.
    int number = 0;
    for (int i = 0; i < stages_layout_->count(); ++i) {
        QWidget* row = stages_layout_->itemAt(i)->widget();
        auto* remove = row ? row->findChild<QWidget*>("stage_remove") : nullptr;
        if (!remove) continue;
        ++number;
        QStringList said;
        for (const char* field : {"stage_tech", "stage_proc"})
            if (auto* box = row->findChild<ui::Dropdown*>(field);
                box && !box->combo()->currentText().isEmpty())
                said << box->combo()->currentText();
        remove->setAccessibleName(ui::row_action_name(
            lang_, t("delete"), said.isEmpty() ? QString::number(number) : said.join(QStringLiteral(" "))));
    }
}

void BenchroomView::remove_stage_row(QWidget* row) {
    const int at = stages_layout_->indexOf(row);
    if (at < 0) return;
    // The keyboard on the row stays on the tab: on the same control of the row that takes its place,
    // else on the control that adds rows. It moves before the row goes, so nothing hands it on to
    // the next control of the window (the way back) meanwhile.
    QList<QWidget*> rows;
    for (int i = 0; i < stages_layout_->count(); ++i)
        if (QWidget* other = stages_layout_->itemAt(i)->widget()) rows << other;
    ui::focus_past_row(rows, row, tab_templates_->findChild<QWidget*>("btn_add_stage"));
    stages_layout_->removeWidget(row);
    row->hide();
    row->deleteLater();
    name_stage_rows();
}

void BenchroomView::refresh_stage_technicians(const QString& kind, const std::string& old_name,
                                              const std::string& name) {
    ui::Options options;
    for (const auto& n : roster_) options.emplace_back(q(n), q(n));
    for (QWidget* row : tab_templates_->findChildren<QWidget*>("stage_row")) {
        auto* tech = row->findChild<ui::Dropdown*>("stage_tech");
        const QString chosen = tech->value();
        tech->set_options(options);
        if (kind == "rename" && chosen == q(old_name)) {
            tech->set_value(q(name));
        } else if (kind == "delete" && chosen == q(old_name)) {
            // A deleted technician's stage has nobody to do it: it is left out of the next save.
            row->findChild<ui::Dropdown*>("stage_proc")->set_options({});
        } else if (!chosen.isEmpty()) {
            tech->set_value(chosen);
            if (tech->value() != chosen) tech->show_value(chosen);  // kept from an older template
        }
    }
    // The stored templates followed the technician (renamed or deleted with it).
    if (kind != "add") reload_templates();
}

void BenchroomView::load_stage_processes(QWidget* row, const QString& tech, const QString& preselect) {
    QPointer<QWidget> guard(row);
    ui::run_read(
        this, [stores = stores_, name = s(tech)] { return load_prices(stores, name); },
        [this, guard, preselect](ui::WorkResult<std::vector<std::pair<database::Value, database::Value>>> r) {
            if (guard && r.ok()) {
                auto* proc = guard->findChild<ui::Dropdown*>("stage_proc");
                ui::Options options;
                for (const auto& p : *r.value)
                    if (p.first.is_text()) options.emplace_back(q(p.first.as_text()), q(p.first.as_text()));
                proc->set_options(options);
                proc->set_value(preselect);  // only when it is still among them
            }
            emit settled();
        });
}

void BenchroomView::reload_templates() {
    const int gen = templates_gen_.next();
    ui::run_read(
        this, [stores = stores_] { return load_templates(stores); },
        [this](ui::WorkResult<std::vector<WorkTemplate>> r) {
            if (!r.ok()) {
                templates_->set_rows({});
                templates_read_.clear();
                refocus_template_row_ = -1;
                console::line("Помилка завантаження шаблонів: ", r.error);
                ui::tell_read_failed(templates_read_failed_,
                                     failure("templates_read_failed", ui::failure_reason(r, lang_)));
                emit settled();
                return;
            }
            ui::clear_read_failed(templates_read_failed_);
            // The work and its stages as texts; the actions stay buttons of their own.
            std::vector<QStringList> rows;
            templates_read_.clear();
            for (const auto& tpl : *r.value) templates_read_[tpl.service] = tpl.stages;
            for (const auto& tpl : *r.value) {
                QStringList lines;
                for (const auto& st : tpl.stages)
                    lines << q(st.tech) + "  " + q(st.proc) + "  x" + q(stage_qty_text(st)) + "  " +
                                 t(st.per_tooth ? "badge_per_tooth" : "badge_fixed");
                rows.push_back({q(tpl.service), lines.join("\n")});
            }
            templates_->set_rows(std::move(rows));
            for (std::size_t at = 0; at < r.value->size(); ++at) {
                const WorkTemplate& tpl = (*r.value)[at];
                const int row = static_cast<int>(at);
                auto* actions = new QWidget;
                auto* h = new QHBoxLayout(actions);
                h->setContentsMargins(0, 0, 0, 0);
                auto* edit = ui::icon_button("edit", c::BLUE_700.q(), t("btn_edit"), 20);
                edit->setObjectName("template_edit");
                edit->setAccessibleName(ui::row_action_name(lang_, t("btn_edit"), q(tpl.service)));
                auto* del = ui::icon_button("delete", c::RED_700.q(), t("delete"), 20);
                del->setObjectName("template_delete");
                del->setAccessibleName(ui::row_action_name(lang_, t("delete"), q(tpl.service)));
                h->addWidget(edit);
                h->addWidget(del);
                templates_table_->setIndexWidget(templates_->index(row, 2), actions);
                const std::string service = tpl.service;
                connect(edit, &QToolButton::clicked, this, [this, service] { edit_template(service); });
                // The template as this row shows it is deleted, not one changed meanwhile elsewhere.
                connect(del, &QToolButton::clicked, this, [this, service, row, shown = tpl.stages] {
                    ui::run_write(
                        this,
                        [stores = stores_, service, shown] {
                            return delete_template(stores, service, shown);
                        },
                        [this, service, row](ui::WorkResult<std::optional<std::vector<Stage>>> d) {
                            if (!d.ok())
                                notice(ui::write_failure_text(d, lang_,
                                                              [this](const QString& why) {
                                                                  return failure(
                                                                      "bench_template_delete_failed",
                                                                      why.toStdString());
                                                              }),
                                       c::RED_700.q());
                            else if (*d.value)
                                notice(q(phrasebook::get_t("bench_template_changed_elsewhere", lang_,
                                                           {{"work", service}})),
                                       c::RED_700.q());
                            refocus_template_row_ = row;
                            reload_templates();
                        },
                        [this](const ui::WorkResult<std::optional<std::vector<Stage>>>& d) {
                            tell_unknown_outcome(ui::failure_reason(d, lang_));
                        });
                });
            }
            templates_table_->resizeRowsToContents();
            // The deleted template's button held the focus: the row that took its place takes it.
            if (refocus_template_row_ >= 0)
                ui::focus_row(templates_table_, std::exchange(refocus_template_row_, -1), 0,
                              service_dd_->combo());
            emit settled();
        },
        [this, gen] { return templates_gen_.is_current(gen); });  // a newer read took over
}

void BenchroomView::edit_template(const std::string& service) {
    ui::Options options = service_dd_->options();
    if (std::none_of(options.begin(), options.end(), [&](const auto& o) { return o.first == q(service); })) {
        options.emplace_back(q(service), q(service));
        service_dd_->set_options(options);
    }
    service_dd_->set_value(q(service));
    clear_layout(stages_layout_);
    const int gen = stages_gen_.next();
    // Stages that could not be read are said in their place and read again until they are, while
    // this work stays the one being edited.
    ui::run_read(
        this, [stores = stores_, service] { return template_stages(stores, service); },
        [this, service](ui::WorkResult<std::vector<Stage>> r) {
            if (!r.ok()) {
                console::line("Edit error: ", r.error);
                const QString told = q(phrasebook::get_t("template_read_failed", lang_,
                                                         {{"error", ui::failure_reason(r, lang_)}}));
                ui::tell_read_failed(stages_read_failed_, told);
                notice(told, c::RED_700.q());
            } else {
                ui::clear_read_failed(stages_read_failed_);
                clear_layout(stages_layout_);
                templates_read_[service] = *r.value;
                for (const auto& st : *r.value) add_stage_row(st, false);
            }
            emit settled();
        },
        [this, gen, service] { return stages_gen_.is_current(gen) && service_dd_->value() == q(service); });
}

void BenchroomView::save_template_clicked() {
    const std::string service = s(service_dd_->value());
    if (service.empty()) {
        notice(t("err_select_base_service"), c::RED_700.q());
        return;
    }
    std::vector<Stage> stages;
    int shown = 0;
    for (int i = 0; i < stages_layout_->count(); ++i) {  // display order
        QWidget* row = stages_layout_->itemAt(i)->widget();
        if (!row) continue;
        ++shown;
        Stage st;
        st.tech = s(row->findChild<ui::Dropdown*>("stage_tech")->value());
        st.proc = s(row->findChild<ui::Dropdown*>("stage_proc")->value());
        st.per_tooth = row->findChild<QCheckBox*>("stage_per_tooth")->isChecked();
        if (st.tech.empty() || st.proc.empty()) continue;
        auto* qty = row->findChild<QLineEdit*>("stage_qty");
        const QVariant was = row->property("read_stage");
        if (was.isValid()) {
            const Stage stored = was.value<Stage>();
            if (st.per_tooth == stored.per_tooth) st.per_tooth_cell = stored.per_tooth_cell;
            if (qty->text() == q(stage_qty_text(stored))) {  // not typed: written back as stored
                st.qty = stored.qty;
                st.qty_cell = stored.qty_cell;
                stages.push_back(st);
                continue;
            }
        }
        // The quantity is read by the field's own rule: a text it refuses stops the save.
        const auto read = read_stage_qty(s(qty->text()));
        if (!read) {
            notice(q(phrasebook::get_t("bench_stage_qty_refused", lang_,
                                       {{"row", std::to_string(shown)}, {"qty", s(qty->text())}})),
                   c::RED_700.q());
            qty->setFocus();
            return;
        }
        st.qty = *read;
        stages.push_back(st);
    }
    if (stages.empty()) {
        notice(t("err_add_at_least_one_stage"), c::RED_700.q());
        return;
    }
    const auto known = templates_read_.find(service);
    const std::vector<Stage> read = known != templates_read_.end() ? known->second : std::vector<Stage>{};
    ui::run_write(
        this,
        [stores = stores_, service, read, stages] { return save_template(stores, service, read, stages); },
        [this, service, stages](ui::WorkResult<std::optional<std::vector<Stage>>> r) {
            if (!r.ok()) {
                notice(ui::write_failure_text(r, lang_,
                                              [this](const QString& why) {
                                                  return failure("bench_template_save_failed",
                                                                 why.toStdString());
                                              }),
                       c::RED_700.q());
                reload_templates();
                emit settled();
                return;
            }
            if (*r.value) {
                // Changed on another workstation meanwhile: nothing was written. The stages stay
                // on the screen; the saved templates show the stored one.
                templates_read_[service] = **r.value;
                notice(q(phrasebook::get_t("bench_template_changed_elsewhere", lang_, {{"work", service}})),
                       c::RED_700.q());
                reload_templates();
                return;
            }
            templates_read_[service] = stages;
            notice(t("save_success_msg"), c::GREEN_700.q());
            ui::clear_read_failed(stages_read_failed_);
            service_dd_->set_value({});
            clear_layout(stages_layout_);
            add_stage_row();
            reload_templates();
        },
        [this](const ui::WorkResult<std::optional<std::vector<Stage>>>& r) {
            tell_unknown_outcome(ui::failure_reason(r, lang_));
        });
}

}  // namespace benchroom
